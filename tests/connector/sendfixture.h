// An outgoing connector and one instance as the send path sees them: the
// message length, part limit and output encodings of a plain SMSC
// connector, nothing forced, reports not requested, logging to a
// temporary directory.
#ifndef ZEK_TESTS_CONNECTOR_SENDFIXTURE_H
#define ZEK_TESTS_CONNECTOR_SENDFIXTURE_H

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/mutex.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsplit.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"

namespace zektest {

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
    }
    ~SendFixture() override
    {
        connector_install_hooks(nullptr);
        connectorqueue_install_hooks(nullptr);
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

    LogSink sink_{LOG_DEBUG2};
    Connector c_{"out"};
    Instance cc_{c_, 0};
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
