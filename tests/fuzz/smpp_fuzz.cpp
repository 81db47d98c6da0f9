// Fuzz target of the SMPP body parser: the first byte picks the session's
// interface version (even: 3.4, odd: 3.3), the rest is one whole PDU. The
// parser must never read outside the body; a body it accepts must encode,
// and that encoding must parse and encode again to the same octets (the
// format is stable after one round). The log text of every record is made
// too.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/vbuf.h"
#include "smsc/smpp/smpp.h"
#include "support/records.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

using Record = zektest::OpRecord<smpp_op_t, 1024, smpp_op_init, smpp_op_clear>;

using zektest::Buf;

// Parses a whole PDU into rec; the parse result.
int parse(Record& rec, const char* p, size_t n, int version)
{
    smpp_parse_header(p, &rec.op.header);
    vbuf_append2(&rec.op.data, p + SMPP_HEADER_SIZE, static_cast<int>(n - SMPP_HEADER_SIZE));
    return smpp_parse_data("fuzz", version, &rec.op);
}

void log_text(const Record& rec)
{
    Buf op, status, fields;
    smpp_pdulog_text(&rec.op.header, &rec.op, 0, &op.v, &status.v, &fields.v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        vbuf_init_cache();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        return true;
    }();
    (void)ready;
    if (size < 1 + SMPP_HEADER_SIZE)
        return 0;
    int version = data[0] % 2 ? 33 : 34;
    const char* p = reinterpret_cast<const char*>(data) + 1;
    size_t n = size - 1;

    Record first;
    int rc = parse(first, p, n, version);
    log_text(first);
    if (rc != 0) {
        if (rc != SMPP_STATUS_INVCMDLEN && rc != SMPP_STATUS_INVOPTPARSTREAM)
            unstable();
        return 0;
    }
    Buf once;
    if (smpp_op_encode(&first.op, &once.v, version) != 0)
        unstable();
    Record second;
    if (parse(second, once.v.ptr, once.v.len, version) != 0)
        unstable();
    Buf twice;
    if (smpp_op_encode(&second.op, &twice.v, version) != 0 || once.str() != twice.str())
        unstable();
    return 0;
}
