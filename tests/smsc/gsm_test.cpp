// GSM septets, octet readers, alphanumeric addresses and TPDUs: packing
// vectors, header septets and fill bits, decoding of SMS-DELIVER and
// SMS-SUBMIT fixtures (made with the npm package node-pdu) and of a
// status report, refusal of malformed TPDUs, and the SMS-SUBMIT encoder.
#include "smsc/gsm.h"

#include <gtest/gtest.h>

#include <string>

#include "base/charset.h"
#include "model/xlpkeys.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "smsc/gsmtest.h"
#include "smsc/smpp/smpptest.h"

namespace {

using smpptest::Buf;
using zektest::hex;

// The variable exists so that the environment is registered during static initialisation, before
// the test runner starts; googletest then sets it up ahead of the first test and owns the object.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

constexpr int kNoScaIn = 0x20;

// Builds the string from pointer and length, so zero bytes inside UCS-2 or septet text survive. An
// option that is not set comes back as an empty string, so a comparison with "" does not tell
// unset from empty.
std::string option(const QE* qe, int key)
{
    int len = 0;
    const char* v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : std::string();
}

// One packing vector. With n characters and `align` fill bits in front, 7n + align bits are
// packed: "hello" has 35 bits, hence 9 semi-octets and 5 octets. The hex text is still written in
// whole octets, 10 digits here.
struct PackCase {
    const char* label;
    std::string text;
    int align;
    const char* hex;
    int semioctets;
    int octets;
};

TEST(GsmSeptets, PackAndUnpackBothForms)
{
    const PackCase cases[] = {
        {"hello", "hello", 0, "E8329BFD06", 9, 5},
        {"bit 7 ignored", "\xE8\xE5", 0, "E832", 4, 2},
        {"one fill bit", "Hello world", 1, "906536FB0DBABFE56C32", 20, 10},
        {"eight characters fill seven octets", "abcdefgh", 0, "61F1985C369FD1", 14, 7},
        {"no characters, fill bits only", "", 3, "00", 1, 1},
        {"nothing at all", "", 0, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int count = static_cast<int>(c.text.size());
        std::string out(static_cast<size_t>(GSM_PACKED_HEXLEN(count, c.align)), '\0');
        EXPECT_EQ(gsm_encode(c.text.c_str(), out.data(), count, c.align), c.semioctets);
        EXPECT_STREQ(out.c_str(), c.hex);
        unsigned char octets[64] = {};
        EXPECT_EQ(gsm_encode2(c.text.c_str(), octets, count, c.align), c.octets);
        // Compared by explicit length because packed data may hold zero octets; the row with fill
        // bits only yields the single octet 00.
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(octets), static_cast<size_t>(c.octets))), c.hex);
        // Nothing to unpack without characters; decoding with a count of 0 is checked after the
        // loop.
        if (count == 0)
            continue;
        std::string back(static_cast<size_t>(count) + 1, 'x');
        EXPECT_EQ(gsm_decode(c.hex, back.data(), count, c.align), count);
        std::string low7;
        // Packing drops bit 7, so the text that comes back is the input masked to 7 bits: E8 E5
        // returns as 68 65, "he".
        for (char ch : c.text)
            low7 += static_cast<char>(ch & 0x7F);
        EXPECT_EQ(back.substr(0, static_cast<size_t>(count)), low7);
        EXPECT_EQ(gsm_decode2(octets, back.data(), count, c.align), count);
        EXPECT_EQ(back.substr(0, static_cast<size_t>(count)), low7);
    }
    // The two directions differ on empty input: decoding 0 characters leaves the buffer untouched,
    // while encoding a null text writes an empty string and returns 0 even though a count of 5 is
    // passed.
    char untouched[2] = {'x', 'x'};
    EXPECT_EQ(gsm_decode("E8", untouched, 0, 0), 0);
    EXPECT_EQ(untouched[0], 'x');
    char empty[2] = {'x', 'x'};
    EXPECT_EQ(gsm_encode(nullptr, empty, 5, 0), 0);
    EXPECT_STREQ(empty, "");
}

TEST(GsmSeptets, HeaderSeptetsAndFillBits)
{
    // The header length counts its own length octet. Septets are the header bits rounded up to a
    // multiple of 7, and fill is the remainder: 6 octets are 48 bits, so 7 septets (49 bits) and 1
    // fill bit; 7 octets are 56 bits, exactly 8 septets.
    struct {
        int udhlen, septets, fill;
    } const cases[] = {{6, 7, 1}, {7, 8, 0}, {5, 6, 2}, {14, 16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.udhlen);
        EXPECT_EQ(gsm_udh_septets(c.udhlen), c.septets);
        EXPECT_EQ(gsm_udh_fillbits(c.udhlen), c.fill);
    }
}

TEST(GsmOctets, ValuesAndSwappedDigits)
{
    // The swapped form drops an F only when it ends up last, where it is the filler of an odd
    // digit count: "F7" gives "7", but "1F" gives "F1". A lone digit is read as if F followed it
    // in swapped order, and the pointer moves by 1 instead of 2.
    struct {
        const char* in;
        int value;
        const char* swapped;
        int advance;
    } const cases[] = {
        {"1F", 31, "F1", 2}, {"a0", 160, "0a", 2}, {"94", 148, "49", 2}, {"F7", 247, "7", 2}, {"5", 5 * 16 - 55, "F5", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        int value = -1;
        // Only two-digit input goes through the value reader; for "5" just the swapped form and
        // the advance are compared.
        if (c.in[1] != '\0') {
            EXPECT_EQ(get_octet_val(c.in, &value), c.in + 2);
            EXPECT_EQ(value, c.value);
        }
        char out[3];
        EXPECT_EQ(get_octet_str_swapped(c.in, out), c.in + c.advance);
        EXPECT_STREQ(out, c.swapped);
    }
}

TEST(GsmAddress, AlphanumericAddressIsCountedInSemiOctets)
{
    // The leading octet counts the semi-octets in use, not characters: "Test" is 28 bits, so 07,
    // although four octets follow. "Zek Test" fills 56 bits, so 0E.
    struct {
        const char* address;
        const char* form;
    } const cases[] = {{"Test", "07D4F29C0E"}, {"", "00"}, {"Zek Test", "0EDAF21A442DCFE9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Buf in, out;
        vbuf_append(&in.v, c.address);
        // The buffer starts non-empty to show that the encoder appends and keeps what is already
        // there.
        vbuf_append(&out.v, ">");
        encode_alphanumeric_address(&in.v, &out.v);
        EXPECT_EQ(out.str(), std::string(">") + c.form);
    }
}

// Gives each test its own connector and instance, set to read TPDUs without a service-centre
// field. `conn` has to stay declared before `cc`, since members are built in declaration order and
// `cc` is constructed from it.
class GsmTpdu : public ::testing::Test {
protected:
    GsmTpdu() : conn("gsm"), cc(conn, 0) { noscain(true); }
    /* GSMNOSCA_IN: the TPDU starts without a service-centre field. */
    void noscain(bool on)
    {
        if (on)
            connector_setflags(conn, 2, kNoScaIn);
        else
            connector_clearflags(conn, 2, kNoScaIn);
    }
    // The length passed is in hex digits, not octets. A non-null result belongs to the caller and
    // needs qe_free. The parameter hides the hex() helper inside this function.
    QE* unpack(const std::string& hex) { return gsm_unpack_tpdu(cc, hex.c_str(), static_cast<int>(hex.size())); }
    zektest::Connector conn;
    zektest::Instance cc;
};

struct DecodeCase {
    const char* label;
    const char* tpdu;
    int sca; /* with a service-centre field */
    const char* source;
    const char* dest;
    int charcode;
    const char* text; /* as hex */
    // All three are -1 when the message is expected to carry no user data header.
    int concatref, concatmax, concatseq;
    int dlr;
};

TEST_F(GsmTpdu, DecodesDeliverAndSubmit)
{
    // In the 7-bit rows the user data length counts header septets plus characters: 0x12 is 7 +
    // 11, and 0x2D is 8 + 37. The report request is bit 0x20 of the first octet, set in 31 and
    // clear in 11. The status report's octets 01 02 unpack to the septets 01 and 04, because the
    // second one starts at bit 7.
    const DecodeCase cases[] = {
        // Made with node-pdu: a 6-octet concatenation header, 7 header
        // septets, the text after one fill bit.
        {"6-octet header", "400D91947116325476F800006210203040500012050003A30201906536FB0DBABFE56C32", 0, "4917612345678",
         "", 0, "48656C6C6F20776F726C64", 0xA3, 2, 1, 0},
        // A 7-octet header (16-bit reference): 8 septets, no fill bit.
        {"7-octet header",
         "400D91947116325476F80000621020304050002D060804449D0202E4B2F98C4EABC3E231B96C3EA3D3EAB0784C2E9BCFE8B43A2C1E93CB"
         "E6333AAD06",
         0, "4917612345678", "", 0,
         "6465666768696A6162636465666768696A6162636465666768696A6162636465666768696A", 0x449D, 2, 2, 0},
        {"UCS-2 outside the BMP", "000D91947116325476F8000862102030405000100047007200FC00DF00650020D83DDE00", 0,
         "4917612345678", "", CHARCODE_UCS2, "0047007200FC00DF00650020D83DDE00", -1, -1, -1, 0},
        {"submit with service centre and report request", "07919471060040F031000B914971263254F70000A705E8329BFD06", 1,
         "", "94176223457", 0, "68656C6C6F", -1, -1, -1, 1},
        {"8-bit octets", "11000B914971263254F70004A703DEADBE", 0, "", "94176223457", CHARCODE_8BIT, "DEADBE", -1, -1,
         -1, 0},
        // A status report: after the first octet the decoder reads PID,
        // DCS, UDL and user data, no address or time stamp.
        {"status report", "060000020102", 0, "", "", 0, "0104", -1, -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The flag stays on the connector between rows, so each row sets or clears it before
        // decoding.
        noscain(!c.sca);
        QE* qe = unpack(c.tpdu);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(option(qe, XLP_KEY_SOURCEADDR), c.source);
        EXPECT_EQ(option(qe, XLP_KEY_DESTADDR), c.dest);
        EXPECT_EQ(qe_option_getint(qe, XLP_KEY_CHARCODE, 0), c.charcode);
        EXPECT_EQ(hex(option(qe, XLP_KEY_MESSAGE)), c.text);
        EXPECT_EQ(qe_option_getint(qe, XLP_KEY_DLR, 0), c.dlr);
        int ref = qe->udh != nullptr ? qe->udh->concatref : -1;
        EXPECT_EQ(ref, c.concatref);
        EXPECT_EQ(qe->udh != nullptr ? qe->udh->concatmax : -1, c.concatmax);
        EXPECT_EQ(qe->udh != nullptr ? qe->udh->concatseq : -1, c.concatseq);
        qe_free(qe);
    }
}

// Address length 0E means 14 semi-octets, thus 7 packed octets. Reading it as a character count
// would move every later field, so the correct message text also proves where the address ended.
// The type octet D1 carries number type 5 in bits 4 to 6.
TEST_F(GsmTpdu, AlphanumericOriginatorIsReadAsSemiOctets)
{
    QE* qe = unpack("000ED1DAF21A442DCFE900006210203040500008C834888E2ECBCB");
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, XLP_KEY_SOURCEADDRTON, -1), 5);
    EXPECT_EQ(option(qe, XLP_KEY_MESSAGE), "Hi there");
    qe_free(qe);
}

TEST_F(GsmTpdu, MalformedInputIsRefusedWithAWarning)
{
    // Offsets and "bytes" in the warnings count hex digits. In the cut address, 8 digits are
    // consumed and 11 address digits round up to 12, with only 6 left. The header is measured in
    // the unit of the user data length: the same 6-octet header counts as 7 for septets and 6 for
    // octets.
    struct {
        const char* label;
        const char* tpdu;
        const char* warning;
    } const cases[] = {
        {"odd length", "0011000", "tpdu length is odd (7)"},
        {"not hex", "0011000B914971263254F70000A705E8329BFDZZ", "no hex digit"},
        {"cut address", "11000B91497126", "parse error at offset 8 in `11000B91497126', wanted 12 more bytes"},
        {"text beyond the input", "11000B914971263254F70000A705E8329B", "wanted 10 more bytes"},
        {"user data length below the header", "400D91947116325476F800006210203040500003050003A30201906536FB",
         "header length of 7 exceeds 3"},
        {"octet header beyond its user data", "400D91947116325476F800046210203040500003050003A30201AABB",
         "header length of 6 exceeds 3"},
        {"header beyond the input", "400D91947116325476F800006210203040500012050003A3", "parse error"},
        {"empty", "", "parse error at offset 0"},
        {"service centre beyond its area", "FF91", "service-centre length of 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The label selects the mode: a row whose label contains "service" is parsed with a
        // service-centre field, so rewording a label can change what the row tests.
        bool sca = std::string(c.label).find("service") != std::string::npos;
        noscain(!sca);
        // Created afresh for each row, so a warning logged by an earlier row cannot satisfy this
        // one.
        zektest::LogSink log;
        EXPECT_EQ(unpack(c.tpdu), nullptr);
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    }
}

struct EncodeCase {
    const char* label;
    std::string dest;
    std::string text;
    int charcode;
    int replypath;
    int concat; /* header with reference 7, 2 parts, part 1 */
    const char* tpdu;
};

TEST_F(GsmTpdu, EncodesSmsSubmit)
{
    // The expected strings are split by field. The first octet is 11, plus 80 for the reply path
    // or 40 for a header. An odd digit count is padded with F, as in 121F3 for "123". The length
    // before the header covers both parts: 12 is 7 + 11 septets, 08 is 6 + 2 octets.
    const EncodeCase cases[] = {
        {"11 digits", "49171234567", "hello", 0, 0, 0, "1100" "0B919471214365F7" "0000A7" "05E8329BFD06"},
        {"reply path", "123", "hi", 0, 1, 0, "9100" "039121F3" "0000A7" "02E834"},
        {"header and fill bit", "12", "Hello world", 0, 0, 1, "5100" "029121" "0000A7" "12" "050003070201"
                                                                   "906536FB0DBABFE56C32"},
        {"8-bit with header", "12", "\x01\x02", CHARCODE_8BIT, 0, 1, "5100" "029121" "00F5A7" "08" "050003070201" "0102"},
    };
    const gsmtest::Concat header = {7, 2, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Buf out;
        vbuf_append(&out.v, "07");
        int n = gsmtest::encode_submit(cc, &out.v, c.dest, c.text, c.charcode, c.replypath != 0,
                                       c.concat ? &header : nullptr);
        EXPECT_EQ(out.str(), std::string("07") + c.tpdu);
        // The return value is the number of hex digits appended, so the two digits put in
        // beforehand are subtracted.
        EXPECT_EQ(n, static_cast<int>(out.str().size()) - 2);
    }
}

TEST_F(GsmTpdu, UserDataAbove140OctetsAppendsNothing)
{
    // The limit applies after packing: 160 septets are 1120 bits, exactly 140 octets, while 161
    // need 141. For the other two codings the text length is already in octets.
    struct {
        const char* label;
        int charcode;
        int textlen;
        bool fits;
    } const cases[] = {
        {"160 septets fit", 0, 160, true},
        {"161 septets do not", 0, 161, false},
        {"140 octets fit", CHARCODE_8BIT, 140, true},
        {"141 octets do not", CHARCODE_UCS2, 141, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Buf out;
        int n = gsmtest::encode_submit(cc, &out.v, "123", std::string(c.textlen, 'a'), c.charcode, false, nullptr);
        EXPECT_EQ(n > 0, c.fits);
        // Covers both outcomes: the return equals the appended length, so a refused message must
        // return 0 and leave the buffer empty.
        EXPECT_EQ(vbuf_length(&out.v), n);
    }
}

// Encoder output can be fed straight to the decoder because, with the fixture's settings, neither
// side uses a service-centre field. The 13-digit number also takes the F filler through both
// directions.
TEST_F(GsmTpdu, EncodedSubmitDecodesBack)
{
    QE* qe = qe_create();
    qe_option_replace(qe, XLP_KEY_DESTADDR, "4917612345678");
    qe_option_replace(qe, XLP_KEY_MESSAGE, "round trip");
    Buf out;
    ASSERT_GT(gsm_encode_qe(&out.v, cc, qe), 0);
    QE* back = unpack(out.str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(option(back, XLP_KEY_DESTADDR), "4917612345678");
    EXPECT_EQ(option(back, XLP_KEY_MESSAGE), "round trip");
    qe_free(back);
    qe_free(qe);
}

}  // namespace
