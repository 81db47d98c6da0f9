// Helpers of the SMPP codec tests: octet vectors built by their wire
// layout, independently of the codec under test, and a record over a stack
// buffer as the reader makes one.
#ifndef ZEK_TESTS_SMSC_SMPP_SMPPTEST_H
#define ZEK_TESTS_SMSC_SMPP_SMPPTEST_H

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "smsc/smpp/smpp.h"
#include "support/records.h"

namespace smpptest {

struct Octets {
    std::string s;
    Octets& u8(int v)
    {
        s.push_back(static_cast<char>(v & 0xFF));
        return *this;
    }
    Octets& u16(unsigned v) { return u8(static_cast<int>(v >> 8)).u8(static_cast<int>(v)); }
    Octets& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    Octets& cstr(const std::string& text)
    {
        s += text;
        return u8(0);
    }
    Octets& raw(const std::string& bytes)
    {
        s += bytes;
        return *this;
    }
    Octets& tlv(unsigned tag, const std::string& value)
    {
        u16(tag).u16(static_cast<unsigned>(value.size()));
        return raw(value);
    }
    Octets& tlv8(unsigned tag, int v) { return u16(tag).u16(1).u8(v); }
    Octets& tlv16(unsigned tag, unsigned v) { return u16(tag).u16(2).u16(v); }
    Octets& tlv32(unsigned tag, uint32_t v) { return u16(tag).u16(4).u32(v); }
    operator std::string() const { return s; }
};

// A whole PDU: header with command_length = 16 + body, then the body.
inline std::string pdu(uint32_t command_id, uint32_t status, uint32_t seq, const std::string& body = "")
{
    return Octets().u32(static_cast<uint32_t>(16 + body.size())).u32(command_id).u32(status).u32(seq).raw(body);
}

using Op = zektest::OpRecord<smpp_op_t, 1024, smpp_op_init, smpp_op_clear>;

using zektest::Buf;
using zektest::set;
using zektest::str;

// The next whole PDU a session wrote to the other end fd of its socket
// pair, "" when none comes within wait_ms.
inline std::string next_pdu(int fd, int wait_ms)
{
    std::string out;
    size_t want = SMPP_HEADER_SIZE;
    while (out.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1)
            return "";
        char buf[4096];
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
        if (n <= 0)
            return "";
        out.append(buf, static_cast<size_t>(n));
        if (out.size() == SMPP_HEADER_SIZE) {
            smpp_header_t h;
            smpp_parse_header(out.data(), &h);
            want = SMPP_HEADER_SIZE + static_cast<size_t>(h.datalen);
        }
    }
    return out;
}

} // namespace smpptest

#endif
