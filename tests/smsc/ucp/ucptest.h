// Helpers of the UCP/EMI tests: frames built from their wire layout,
// independently of the codec under test, and a record over a stack buffer
// as the reader makes one.
#ifndef ZEK_TESTS_SMSC_UCP_UCPTEST_H
#define ZEK_TESTS_SMSC_UCP_UCPTEST_H

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "smsc/ucp/ucp.h"
#include "support/records.h"

namespace ucptest {

// The checksum of a frame's text: the byte sum modulo 256 in two
// upper-case hexadecimal digits.
inline std::string checksum(const std::string& text)
{
    unsigned sum = 0;
    for (unsigned char c : text)
        sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    return digits;
}

// A whole frame: STX, header with the right LEN, data, checksum, ETX.
inline std::string frame(int trn, char o_r, int operation, const std::string& data)
{
    char head[48];
    std::snprintf(head, sizeof head, "%02d/%05d/%c/%02d/", trn, static_cast<int>(data.size()) + 16, o_r, operation);
    std::string text = std::string(head) + data;
    return "\x02" + text + checksum(text) + "\x03";
}

// A data part of count fields, each ended by '/': the given values at
// their positions (1 for the first field), the others empty.
inline std::string fields(int count, std::initializer_list<std::pair<int, std::string>> values)
{
    std::string out;
    for (int i = 1; i <= count; i++) {
        for (const auto& v : values)
            if (v.first == i)
                out += v.second;
        out += '/';
    }
    return out;
}

// Operation 60 with OAdC, STYP and PWD (12 fields).
inline std::string login_fields(const std::string& oadc, const std::string& styp, const std::string& pwd)
{
    return fields(12, {{1, oadc}, {4, styp}, {5, pwd}});
}

using Op = zektest::OpRecord<ucp_op_t, 4096, ucp_op_init, ucp_op_clear>;

using zektest::Buf;
using zektest::set;
using zektest::str;

// Parses a whole frame (STX to ETX) as the reader would: 0, -1 or -2.
inline int parse(const std::string& whole, ucp_op_t* op)
{
    if (whole.size() < 1 + UCP_HEADER_SIZE)
        return -1;
    int rc = ucp_parse_header(nullptr, whole.data() + 1, op);
    if (rc != 0)
        return rc;
    std::string rest = whole.substr(1 + UCP_HEADER_SIZE);
    return ucp_parse_data(nullptr, op, rest.data(), static_cast<int>(rest.size()));
}

}  // namespace ucptest

#endif
