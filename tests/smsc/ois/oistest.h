// Helpers of the OIS tests: frames built byte by byte from their wire
// layout, independently of the codec under test, and a record over a
// stack buffer as the reader makes one.
#ifndef ZEK_TESTS_SMSC_OIS_OISTEST_H
#define ZEK_TESTS_SMSC_OIS_OISTEST_H

#include <cstdint>
#include <string>

#include "smsc/ois/ois.h"
#include "support/records.h"

namespace oistest {

inline std::string le(uint32_t value, int size)
{
    std::string out;
    for (int i = 0; i < size; i++)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

inline std::string byte(int value) { return std::string(1, static_cast<char>(value & 0xFF)); }

// An address: length byte, TON byte 0x80 | ton << 4, NPI byte, digits.
inline std::string address(const std::string& digits, int ton = 1, int npi = 1)
{
    return byte(static_cast<int>(digits.size()) + 2) + byte(0x80 | (ton << 4)) + byte(npi) + digits;
}

// A whole frame: header with the body's length, then the body.
inline std::string frame(uint32_t trn, int flag, int operation, const std::string& body)
{
    return le(trn, 4) + byte(flag) + byte(operation) + le(0, 2) + le(static_cast<uint32_t>(body.size()), 2) + body;
}

// A SUBMITSM body: the given destination, source, validity group and text
// (SMTEXTSIZEC and the length byte from the text unless given).
inline std::string submit_body(const std::string& text, const std::string& validity = byte(0),
                               const std::string& dest = address("4670123"), const std::string& orig = address("12345"),
                               int priority = 1, int options = 0x08, int sizec = -1)
{
    int n = static_cast<int>(text.size());
    return dest + byte(2) + le(7, 4) + byte(priority) + orig + validity + byte(0) + byte(0) + byte(0) + byte(options) +
           byte(sizec >= 0 ? sizec : n) + byte(n) + text + le(0, 2);
}

using Op = zektest::OpRecord<ois_op_t, OIS_RECEIVE_STORAGE, ois_op_init, ois_op_clear>;

using zektest::Buf;
using zektest::str;
using zektest::set;

// Parses a whole frame as the reader does: header, then the body.
inline int parse(const std::string& whole, ois_op_t* op)
{
    if (whole.size() < OIS_HEADER_SIZE)
        return -1;
    int rc = ois_parse_header(nullptr, whole.data(), op);
    if (rc != 0)
        return rc;
    set(&op->data, whole.substr(OIS_HEADER_SIZE));
    return ois_parse_data(nullptr, op);
}

}  // namespace oistest

#endif
