// The UCP/EMI frames the codec encodes, read by an independently written
// decoder: Wireshark's UCP dissector (Debian tshark). Every operation and
// result the driver writes is shown with its operation type and kind and
// without a malformed mark; a frame one field short is marked, which shows
// that the check can fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/vbuf.h"
#include "smsc/ucp/ucp.h"
#include "support/connectors.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/tshark.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct Record {
    char buf[4096];
    ucp_op_t op;
    Record() { ucp_op_init(&op, buf, sizeof buf); }
    ~Record() { ucp_op_clear(&op); }
};

void set(vbuf_t* b, const char* text)
{
    vbuf_init(b);
    vbuf_append(b, text);
}

// A record of the operation filled as the driver fills one.
std::string encoded(int trn, int operation, char a_or_n)
{
    Record rec;
    ucp_op_t* op = &rec.op;
    op->header = {trn, 0, a_or_n != 0 ? 'R' : 'O', operation};
    op->a_or_n = a_or_n;
    if (a_or_n == 'N') {
        op->field_ec = 4;
        set(&op->field_sm, "refused");
    }
    set(&op->field_adc, operation == UCP_OP_MT_ALERT ? "0" : "46709876543");
    if (operation == UCP_OP_MT_ALERT) {
        set(&op->field_npid, "0539");
    } else if (operation == UCP_OP_SESSION_MANAGEMENT) {
        set(&op->field_oadc, "12345");
        set(&op->field_oton, "6");
        set(&op->field_onpi, "5");
        op->field_styp = 1;
        set(&op->field_pwd, "736563726574");
        set(&op->field_vers, "0100");
    } else {
        set(&op->field_oadc, "46701234567");
        set(&op->field_scts, "141226120000");
        op->field_mt = 3;
        op->field_nb = 16;
        set(&op->field_msg, "4869");
        if (operation >= 50) {
            op->field_nrq = 1;
            op->field_nt = 3;
            set(&op->field_otoa, "1139");
            set(&op->field_xser, "020100");
        }
        if (operation == UCP_OP_DELIVERY_NOTIFICATION) {
            op->field_dst = 0;
            set(&op->field_rsn, "000");
            set(&op->field_dscts, "141226120100");
        }
    }
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(op, &out, a_or_n != 0 ? 1 : 0);
    std::string frame(out.ptr, out.len);
    vbuf_freeptr(&out);
    return frame;
}

struct Shown {
    std::string operation;
    std::string o_r;
    bool malformed;
};

// What tshark shows of each frame, in order.
std::vector<Shown> dissect(const std::vector<std::string>& frames)
{
    std::vector<Shown> out;
    for (const auto& row : zektest::tshark_fields(frames, "ucp", {"ucp.hdr.OT", "ucp.hdr.O_R", "_ws.malformed"}))
        out.push_back({row[0], row[1], row[2].find("alformed") != std::string::npos});
    return out;
}

TEST(UcpTshark, EncodedFramesDecodeWithoutFault)
{
    struct Case {
        int operation;
        char a_or_n;
    };
    std::vector<Case> cases = {{1, 0},  {3, 0},  {30, 0}, {31, 0},  {51, 0},  {52, 0},  {53, 0},  {54, 0},
                               {55, 0}, {56, 0}, {57, 0}, {58, 0},  {60, 0},  {1, 'A'}, {31, 'A'}, {51, 'A'},
                               {52, 'A'}, {53, 'A'}, {55, 'A'}, {60, 'A'}, {51, 'N'}, {60, 'N'}};
    std::vector<std::string> frames;
    for (size_t i = 0; i < cases.size(); i++)
        frames.push_back(encoded(static_cast<int>(i % 99) + 1, cases[i].operation, cases[i].a_or_n));
    std::vector<Shown> shown = dissect(frames);
    ASSERT_EQ(shown.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(std::to_string(cases[i].operation) + (cases[i].a_or_n != 0 ? std::string(1, cases[i].a_or_n) : ""));
        EXPECT_EQ(shown[i].operation, std::to_string(cases[i].operation));
        EXPECT_EQ(shown[i].o_r, cases[i].a_or_n != 0 ? "'R'" : "'O'");
        EXPECT_FALSE(shown[i].malformed);
    }
}

TEST(UcpTshark, AFrameOneFieldShortIsMarked)
{
    std::string whole = encoded(1, 51, 0);
    // Drop the last field: its '/' and the checksum go, then a new LEN,
    // checksum and ETX.
    std::string text = whole.substr(1, whole.size() - 4);
    text.pop_back();
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", text.size() + 2);
    text.replace(3, 5, len);
    unsigned sum = 0;
    for (unsigned char c : text)
        sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    std::string cut = "\x02" + text + digits + "\x03";
    std::vector<Shown> shown = dissect({cut});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].malformed);
}

}  // namespace
