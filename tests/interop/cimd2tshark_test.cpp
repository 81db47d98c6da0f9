// The CIMD2 frames the codec encodes, read by an independently written
// decoder: Wireshark's CIMD dissector (Debian tshark). Every operation the
// driver writes shows its operation code and packet number, and no
// invalid checksum in the Info column; a frame with a wrong checksum is
// marked there, which shows that the check can fail. Text written in the
// CIMD2 text alphabet is read back whole, as the dissector decodes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/vbuf.h"
#include "smsc/cimd2/cimd2.h"
#include "support/connectors.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/tshark.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct Record {
    char buf[CIMD2_READ_SIZE];
    cimd2_op_t op;
    Record() { cimd2_op_init(&op, buf, sizeof buf); }
    ~Record() { cimd2_op_clear(&op); }
};

void set(vbuf_t* b, const char* text)
{
    vbuf_init(b);
    vbuf_append(b, text);
}

// A record of the operation filled as the driver fills one.
std::string encoded(int trn, int operation)
{
    Record rec;
    cimd2_op_t* op = &rec.op;
    op->header = {trn, static_cast<cimd2_op_no_t>(operation)};
    set(&op->field_useridentity, "zek");
    set(&op->field_password, "pw");
    set(&op->field_destaddr, "46709876543");
    set(&op->field_origaddr, "46701234567");
    set(&op->field_userdata, "Hello");
    set(&op->field_scts, "261214120000");
    set(&op->field_dischargetime, "261214120100");
    op->field_status_report_req = 62;
    op->field_vprel = 167;
    op->field_statuscode = 4;
    op->field_statuserrorcode = 0;
    op->field_dlrmode = 1;
    op->field_cancelmode = 2;
    if (operation == CIMD2_OP_SUBMIT_MESSAGE_RESP) {
        op->field_errorcode = 9;
        set(&op->field_errortext, "Not enough credits");
    }
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(op, &out, SUBPROTOCOL_DEFAULT);
    std::string frame(out.ptr, out.len);
    vbuf_freeptr(&out);
    return frame;
}

struct Shown {
    std::string opcode;
    std::string pnumber;
    std::string info;
};

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// What tshark shows of each frame, in order.
std::vector<Shown> dissect(const std::vector<std::string>& frames)
{
    std::vector<Shown> out;
    for (const auto& row : zektest::tshark_fields(frames, "cimd", {"cimd.opcode", "cimd.pnumber", "_ws.col.Info"}))
        out.push_back({row[0], row[1], row[2]});
    return out;
}

TEST(Cimd2Tshark, EncodedFramesDecodeWithValidChecksums)
{
    const int operations[] = {1,  2,  3,  4,  5,  6,  20, 23, 40, 51, 52,
                              53, 54, 55, 56, 70, 73, 90, 53};
    std::vector<std::string> frames;
    for (size_t i = 0; i < std::size(operations); i++)
        frames.push_back(encoded(static_cast<int>(i * 2 + 1), operations[i]));
    std::vector<Shown> shown = dissect(frames);
    ASSERT_EQ(shown.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(std::to_string(operations[i]));
        EXPECT_EQ(std::stoi(shown[i].opcode.empty() ? "-1" : shown[i].opcode), operations[i]) << shown[i].info;
        EXPECT_EQ(std::stoi(shown[i].pnumber.empty() ? "-1" : shown[i].pnumber), static_cast<int>(i * 2 + 1));
        EXPECT_EQ(lower(shown[i].info).find("checksum"), std::string::npos) << shown[i].info;
    }
}

TEST(Cimd2Tshark, AWrongChecksumIsMarked)
{
    std::string frame = encoded(1, CIMD2_OP_ALIVE);
    frame[frame.size() - 2] = frame[frame.size() - 2] == '0' ? '1' : '0';
    std::vector<Shown> shown = dissect({frame});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(lower(shown[0].info).find("checksum"), std::string::npos) << shown[0].info;
}

// GSM "$" and the yen sign are the octets STX and ETX: in the CIMD2 text
// alphabet the frame stays whole, the text after them included.
TEST(Cimd2Tshark, MobileOriginatedTextIsOneWholeFrame)
{
    Record rec;
    cimd2_op_t* op = &rec.op;
    op->header = {2, CIMD2_OP_DELIVER_MESSAGE};
    set(&op->field_destaddr, "46709876543");
    set(&op->field_origaddr, "46701234567");
    const std::string gsm = "\x02\x03 and more";
    vbuf_init(&op->field_userdata);
    ASSERT_EQ(conv_text_to_cimd2(gsm.data(), static_cast<int>(gsm.size()), CHARCODE_GSM7, 0, &op->field_userdata), 0);
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(op, &out, SUBPROTOCOL_DEFAULT);
    std::string frame(out.ptr, out.len);
    vbuf_freeptr(&out);
    std::vector<std::string> frames = {frame, encoded(4, CIMD2_OP_ALIVE)};
    auto rows = zektest::tshark_fields(frames, "cimd", {"cimd.opcode", "cimd.pnumber", "cimd.ud", "_ws.col.Info"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "20") << rows[0][3];
    EXPECT_EQ(rows[0][1], "2");
    // The dissector shows the yen sign as its Latin-1 octet.
    EXPECT_EQ(rows[0][2], "$\xA5 and more") << rows[0][3];
    EXPECT_EQ(lower(rows[0][3]).find("checksum"), std::string::npos) << rows[0][3];
    EXPECT_EQ(rows[1][0], "40") << rows[1][3];
}

}  // namespace
