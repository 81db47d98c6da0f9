// Fuzz target of the OIS frame parser: the input is one whole frame (10
// header bytes, then the body). The parser must never read outside the
// body; a frame it accepts must encode, the encoding must parse again as
// the same operation and transaction, and the PDU log text of every record
// is made too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/vbuf.h"
#include "model/xlp.h"
#include "smsc/ois/ois.h"
#include "support/records.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

using Record = zektest::OpRecord<ois_op_t, OIS_RECEIVE_STORAGE, ois_op_init, ois_op_clear>;

using zektest::Buf;

// Parses a whole frame into rec; the parse result. The body is copied to
// a block of its own size, as the header tells it, so that a read past it
// is caught.
int parse(Record& rec, const char* p, size_t n)
{
    int rc = ois_parse_header(nullptr, p, &rec.op);
    if (rc != 0)
        return rc;
    size_t len = n - OIS_HEADER_SIZE;
    if (len > rec.op.header.datalen)
        len = rec.op.header.datalen;
    std::unique_ptr<char[]> body(new char[len > 0 ? len : 1]);
    std::memcpy(body.get(), p + OIS_HEADER_SIZE, len);
    vbuf_init(&rec.op.data);
    vbuf_append2(&rec.op.data, body.get(), static_cast<int>(len));
    rec.op.header.datalen = static_cast<uint16_t>(len);
    return ois_parse_data(nullptr, &rec.op);
}

void log_text(const Record& rec)
{
    Buf op, trn, fields;
    ois_pdulog_text(&rec.op, &op.v, &trn.v, &fields.v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        vbuf_init_cache();
        xlp_init_options();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        return true;
    }();
    (void)ready;
    if (size < OIS_HEADER_SIZE || size > OIS_HEADER_SIZE + 65535)
        return 0;
    const char* p = reinterpret_cast<const char*>(data);

    Record first;
    int rc = parse(first, p, size);
    log_text(first);
    if (rc != 0) {
        if (rc != -1)
            unstable();
        return 0;
    }
    Buf once;
    ois_encode_pdu(&first.op, &once.v);
    std::string encoded = once.str();
    if (encoded.size() < OIS_HEADER_SIZE)
        unstable();
    Record second;
    parse(second, encoded.data(), encoded.size());
    log_text(second);
    if (second.op.header.zek_op != first.op.header.zek_op || second.op.header.trn != first.op.header.trn)
        unstable();
    return 0;
}
