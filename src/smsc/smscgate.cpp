#include "smsc/smscgate.h"

#include <cstring>

namespace {

/* The longest first frames: an SMPP bind is under 100 bytes, a UCP 60 or
 * CIMD2 login under 300, an OIS login under 50; the rest is room for
 * optional fields. */
constexpr int kSmppBudget = 256;
constexpr int kStxEtxBudget = 512;
constexpr int kOisBudget = 256;

constexpr int kSmppHeader = 16;
constexpr int kOisHeader = 10;
constexpr char kStx = 0x02;
constexpr char kSmsciStart = '<';

unsigned byte_at(const char* bytes, int i) { return static_cast<unsigned char>(bytes[i]); }

}  // namespace

int smpp_first_frame(const char* bytes, int len)
{
    if (len < kSmppHeader)
        return 0;
    unsigned long length = byte_at(bytes, 0) << 24 | byte_at(bytes, 1) << 16 | byte_at(bytes, 2) << 8 | byte_at(bytes, 3);
    /* A length the gate cannot hold is the driver's to answer (with a
     * generic_nack when it is no length at all) once the header is there. */
    if (length < kSmppHeader || length > kSmppBudget)
        return 1;
    return static_cast<unsigned long>(len) >= length ? 1 : 0;
}

int cimd2_first_frame(const char* bytes, int len)
{
    for (int i = 0; i < len; i++) {
        if (bytes[i] == kStx)
            return gate_stx_etx_frame(bytes + i, len - i);
        if (bytes[i] == kSmsciStart)
            return std::memchr(bytes + i, '\n', static_cast<size_t>(len - i)) != nullptr ? 1 : 0;
    }
    return 0;
}

int ois_first_frame(const char* bytes, int len)
{
    if (len < kOisHeader)
        return 0;
    if (byte_at(bytes, 4) > 1 || byte_at(bytes, 5) >= 100)
        return -1;
    int body = static_cast<int>(byte_at(bytes, 8) | byte_at(bytes, 9) << 8);
    if (kOisHeader + body > kOisBudget)
        return -1;
    return len >= kOisHeader + body ? 1 : 0;
}

const gate_row_t smpp_gate_row = {kSmppBudget, smpp_first_frame, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const gate_row_t ucp_gate_row = {kStxEtxBudget, gate_stx_etx_frame, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const gate_row_t cimd2_gate_row = {kStxEtxBudget, cimd2_first_frame, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const gate_row_t ois_gate_row = {kOisBudget, ois_first_frame, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
