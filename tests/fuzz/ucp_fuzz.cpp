// Fuzz target of the UCP/EMI frame parser: the input is one frame after
// its STX (14 header characters, then data, checksum and ETX). The parser
// must never read outside the frame; a frame it accepts must encode, and
// that encoding must parse and encode again to the same bytes (the format
// is stable after one round). The log text of every record is made too.
// The XSer and Msg of an accepted operation are read into an entry as a
// client session reads them: no element may be read past its list.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/vbuf.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucpsession.h"
#include "support/records.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

using Record = zektest::OpRecord<ucp_op_t, 4096, ucp_op_init, ucp_op_clear>;

using zektest::Buf;

// Parses a frame without its STX into rec; the parse result. The data is
// copied to a block of its own size, so that a read past it is caught.
int parse(Record& rec, const char* p, size_t n)
{
    int rc = ucp_parse_header(nullptr, p, &rec.op);
    if (rc != 0)
        return rc;
    size_t len = n - UCP_HEADER_SIZE;
    std::unique_ptr<char[]> data(new char[len > 0 ? len : 1]);
    std::memcpy(data.get(), p + UCP_HEADER_SIZE, len);
    return ucp_parse_data(nullptr, &rec.op, data.get(), static_cast<int>(len));
}

void log_text(const Record& rec)
{
    Buf op, trn, fields;
    ucp_pdulog_text(&rec.op, &op.v, &trn.v, &fields.v);
}

// Encodes a parsed record as it was read: a result as a result.
std::string encode(Record& rec)
{
    Buf out;
    ucp_op_encode(&rec.op, &out.v, rec.op.header.o_r == 'R' ? 1 : 0);
    if (out.v.len < 1)
        unstable();
    return out.str().substr(1);
}

// The session the XSer and Msg are read on: an incoming UCP connector.
connectorchild_t* session()
{
    static connectorchild_t* cc = [] {
        connector_t* c = connector_create("fuzz");
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_UCP;
        ucp_func_setup(c);
        return connectorchild_create(c, 0);
    }();
    return cc;
}

// XSer and Msg of an operation that carries a message, read into an
// entry; the data is copied to blocks of their own sizes.
void read_message(const Record& rec)
{
    if (rec.op.header.o_r != 'O' || vbuf_length(&rec.op.field_xser) + vbuf_length(&rec.op.field_msg) == 0)
        return;
    QE* qe = qe_create();
    ucp_parse_xser_and_msg(session(), qe, &rec.op);
    qe_free2(qe, 0);
    int len = vbuf_length(&rec.op.field_xser);
    std::unique_ptr<char[]> xser(new char[len > 0 ? len : 1]);
    std::memcpy(xser.get(), vbuf_notnull(&rec.op.field_xser), static_cast<size_t>(len));
    QE* other = qe_create();
    int dcs_seen = 0;
    ucp_xser_parse(session(), other, xser.get(), len, &dcs_seen);
    qe_free2(other, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        vbuf_init_cache();
        xlp_init_options();
        dynconf3_init();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        return true;
    }();
    (void)ready;
    if (size < UCP_HEADER_SIZE || size > UCP_MAX_LEN)
        return 0;
    const char* p = reinterpret_cast<const char*>(data);

    Record first;
    int rc = parse(first, p, size);
    log_text(first);
    if (rc != 0) {
        if (rc != -1 && rc != -2)
            unstable();
        return 0;
    }
    read_message(first);
    std::string once = encode(first);
    Record second;
    if (parse(second, once.data(), once.size()) != 0)
        unstable();
    if (encode(second) != once)
        unstable();
    return 0;
}
