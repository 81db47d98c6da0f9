// Fuzz target of the CIMD2 and SMSCI frame parsers: the first input byte
// chooses the framing, the rest is one header and body as they follow the
// start byte (CIMD2: 7 header bytes; SMSCI: up to the first TAB). The
// parsers must never read outside their input; a record they accept must
// encode, and that frame must parse again and encode to the same bytes.
// The log text of every record is made too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/vbuf.h"
#include "model/xlp.h"
#include "smsc/cimd2/cimd2.h"
#include "support/records.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

using Record = zektest::OpRecord<cimd2_op_t, CIMD2_READ_SIZE, cimd2_op_init, cimd2_op_clear>;

using zektest::Buf;

// Header and body each copied to a block of its own size, so that a read
// past either is caught.
int parse(Record& rec, int sub, const char* p, size_t n)
{
    size_t headlen = 0;
    if (sub == SUBPROTOCOL_SMSCI) {
        const void* tab = std::memchr(p, '\t', n);
        if (tab == nullptr)
            return -1;
        headlen = static_cast<size_t>(static_cast<const char*>(tab) - p);
    } else {
        if (n < 7)
            return -1;
        headlen = 7;
    }
    std::unique_ptr<char[]> head(new char[headlen > 0 ? headlen : 1]);
    std::memcpy(head.get(), p, headlen);
    if (headlen > 0 && cimd2_parse_header(nullptr, head.get(), static_cast<int>(headlen), sub, &rec.op) != 0)
        return -1;
    size_t skip = sub == SUBPROTOCOL_SMSCI ? headlen + 1 : headlen;
    size_t len = n - skip;
    std::unique_ptr<char[]> body(new char[len > 0 ? len : 1]);
    std::memcpy(body.get(), p + skip, len);
    return cimd2_parse_data(nullptr, body.get(), static_cast<int>(len), sub, &rec.op);
}

// A record's frame without its start byte and end bytes.
std::string encode(const Record& rec, int sub)
{
    Buf out;
    cimd2_encode_pdu(&rec.op, &out.v, sub);
    std::string frame = out.str();
    size_t tail = sub == SUBPROTOCOL_SMSCI ? 2 : 1;
    if (frame.size() < 1 + tail)
        unstable();
    return frame.substr(1, frame.size() - 1 - tail);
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
    if (size < 1 || size > CIMD2_MAX_BODY)
        return 0;
    int sub = (data[0] & 1) != 0 ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;

    Record first;
    int rc = parse(first, sub, p, n);
    Buf op, trn, fields;
    cimd2_pdulog_text(&first.op, &op.v, &trn.v, &fields.v);
    if (rc != 0)
        return 0;
    std::string once = encode(first, sub);
    Record second;
    if (parse(second, sub, once.data(), once.size()) != 0)
        unstable();
    if (encode(second, sub) != once)
        unstable();
    return 0;
}
