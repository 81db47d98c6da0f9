/* SMPP octets built by hand, for tests that send what no SMPP library
 * would (a wrong command_length, a cut field) over a raw socket, and the
 * reader of the headers the server answers with. */
#ifndef ZEK_TESTS_SUPPORT_SMPPOCTETS_H
#define ZEK_TESTS_SUPPORT_SMPPOCTETS_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/zekd.h"

namespace zektest {

inline std::string u32(uint32_t v)
{
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

/* A PDU with the body; length, when not 0, overrides command_length. */
inline std::string pdu(uint32_t command, uint32_t seq, const std::string& body, uint32_t length = 0)
{
    return u32(length != 0 ? length : static_cast<uint32_t>(16 + body.size())) + u32(command) + u32(0) + u32(seq) +
           body;
}

/* A C-octet string field. */
inline std::string cstr(const std::string& s) { return s + std::string(1, '\0'); }

/* The header of a PDU the server sent. */
struct Header {
    uint32_t length = 0, command = 0, status = 0, seq = 0;
    bool operator==(const Header&) const = default;
};

/* Reads the next PDU the server sends: its header, and its body (when
 * wanted) into body; false when none came in time. */
inline bool read_header(int fd, Header* h, std::string* body = nullptr)
{
    std::string got = read_exactly(fd, 16);
    if (got.size() != 16)
        return false;
    auto word = [&](int i) {
        uint32_t n;
        std::memcpy(&n, got.data() + 4 * i, 4);
        return ntohl(n);
    };
    *h = {word(0), word(1), word(2), word(3)};
    std::string rest = h->length > 16 ? read_exactly(fd, h->length - 16) : std::string();
    if (body != nullptr)
        *body = rest;
    return true;
}

} // namespace zektest

#endif
