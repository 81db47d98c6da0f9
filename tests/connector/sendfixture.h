// An outgoing connector and one instance as the send path sees them: the
// message length, part limit and output encodings of a plain SMSC
// connector, nothing forced, reports not requested, logging to a
// temporary directory.
#ifndef ZEK_TESTS_CONNECTOR_SENDFIXTURE_H
#define ZEK_TESTS_CONNECTOR_SENDFIXTURE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/mutex.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "road/road.h"
#include "road/roadmerge.h"
#include "road/roadsplit.h"
#include "store/qedb.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/hookclear.h"

namespace zektest {

// The peer's side of the connection: every PDU the instance wrote, in
// order; a write fails with fail_errno while it is not 0.
struct Wire {
    std::mutex lock;
    std::vector<std::string> written;
    int fail_errno = 0;

    static Wire& get()
    {
        static Wire wire;
        return wire;
    }
    static int write(connectorchild_t*, vbuf_t* data)
    {
        Wire& w = get();
        std::lock_guard<std::mutex> guard(w.lock);
        if (w.fail_errno != 0) {
            errno = w.fail_errno;
            return -1;
        }
        w.written.emplace_back(data->ptr, data->len);
        return 0;
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(written);
        return out;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return written.size();
    }
};

class SendFixture : public ::testing::Test {
protected:
    SendFixture()
    {
        connector_init();
        c_->protocol = PROTOCOL_SMPP;
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->messagelength = 160;
        c_->longmessage = 3;
        c_->supported_output_encodings = 0x39;
        c_->force_charcode = INT_MIN;
        c_->force_dlr_out = -1;
        c_->force_vp = INT_MIN;
        c_->default_vp = INT_MIN;
        c_->max_vp = -1;
        c_->opsmaxoutstanding = 1;
        c_->loglevel = LOG_DEBUG2;
        driver_.flags = PROTODRIVER_FLAG_TRANSPORT;
        driver_.write = Wire::write;
        c_->protodriver = &driver_;
        road_install_steps();
        Wire::get().take();
        Wire::get().fail_errno = 0;
        ct_ = connectorthread_create(cc_);
        ct_->flags = CT_FLAG_READER | CT_FLAG_WRITER;
        ct_->state = ZEKTHREADSTATE_CONNECTED;
        ct_->opsmaxoutstanding = 1;
    }
    ~SendFixture() override
    {
        connectorthread_free(ct_);
        zektest::clear_framework_hooks();
        zektest::clear_road_queue_hooks();
        qe_db_set_id_source(nullptr);
    }
    void set_flags(int index, int bits)
    {
        mutex_guard guard(c_->flaglock);
        int* words[] = {&c_->flags, &c_->flags2, &c_->flags3};
        *words[index] = bits;
    }
    // A queued message to 4711 with this body and charcode.
    QE* message(const std::string& body, int charcode)
    {
        QE* qe = qe_create_at2(1000, 0);
        qe_option_add(qe, QE_KEY_SOURCEADDR, "12345");
        qe_option_add(qe, QE_KEY_DESTADDR, "4711");
        qe_option_add2(qe, QE_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
        qe_option_replaceint(qe, QE_KEY_CHARCODE, charcode);
        return qe;
    }

    // A request of qe's PDU (may be NULL) with this trn, as a driver
    // encodes it.
    static oppending_t* request(int trn, qepdu_t* pdu, int flags = OP_FLAG_MESSAGE | OP_FLAG_REQUEST)
    {
        oppending_t* op = oppending_create(flags, trn, 0x04, pdu);
        vbuf_append(&op->vbuf, ("PDU " + std::to_string(trn)).c_str());
        return op;
    }
    int pending_requests()
    {
        mutex_guard guard(cc_->pending_messages_lock);
        return pbuf_size(cc_->pending_messages);
    }

    LogSink sink_{LOG_DEBUG2};
    /* The driver table of c_, its transport writing to the Wire. */
    protodriver_t driver_ = {};
    Connector c_{"out"};
    Instance cc_{c_, 0};
    connectorthread_t* ct_ = nullptr;
};

// The bytes of a PDU.
inline std::string pdu_text(const qepdu_t* pdu) { return std::string(pdu->msg.ptr, pdu->msg.len); }

// An array of PDUs freed with them at the end of its scope.
struct Pdus {
    pbuf_t* p = pbuf_create(4, 0, PBUF_NOTOWNED);
    ~Pdus()
    {
        for (int i = 0; i < pbuf_size(p); i++)
            qepdu_free(static_cast<qepdu_t*>(pbuf_getat(p, i)));
        pbuf_free(p);
    }
    Pdus() = default;
    Pdus(const Pdus&) = delete;
    Pdus& operator=(const Pdus&) = delete;
    int size() const { return pbuf_size(p); }
    qepdu_t* at(int i) const { return static_cast<qepdu_t*>(pbuf_getat(p, i)); }
};

}  // namespace zektest

#endif
