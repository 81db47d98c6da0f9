// Fuzz target of the UCP/EMI frame parser: the input is one frame after
// its STX (14 header characters, then data, checksum and ETX). The parser
// must never read outside the frame; a frame it accepts must encode, and
// that encoding must parse and encode again to the same bytes (the format
// is stable after one round). The log text of every record is made too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/vbuf.h"
#include "model/xlp.h"
#include "smsc/ucp/ucp.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

struct Record {
    char buf[4096];
    ucp_op_t op;
    Record() { ucp_op_init(&op, buf, sizeof buf); }
    ~Record() { ucp_op_clear(&op); }
};

struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    std::string str() const { return std::string(v.ptr, v.len); }
};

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
    std::string once = encode(first);
    Record second;
    if (parse(second, once.data(), once.size()) != 0)
        unstable();
    if (encode(second) != once)
        unstable();
    return 0;
}
