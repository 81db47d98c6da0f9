// WSP value encoders, WBXML pieces and WAP push PDUs: the bytes each form
// must give (tests/interop/waptshark_test.cpp reads pushes back with
// independent decoders).
#include "internet/wap/wap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internet/wap/waptest.h"
#include "support/testsupport.h"

namespace {

using waptest::Push;
using waptest::written;

using Bytes = std::vector<int>;

std::string octets(const Bytes& bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

struct EncodeCase {
    const char* label;
    std::function<void(vbuf_t*)> fill;
    std::string expected;
};

TEST(Wap, ValuesAreEncodedInTheirWspForms)
{
    const EncodeCase cases[] = {
        {"short integer", [](vbuf_t* b) { wap_encode_short_integer(b, 5); }, octets({0x85})},
        {"short length", [](vbuf_t* b) { wap_encode_short_length(b, 0x85); }, octets({0x05})},
        {"uintvar 0", [](vbuf_t* b) { wap_encode_uintvar_integer(b, 0); }, octets({0x00})},
        {"uintvar 127", [](vbuf_t* b) { wap_encode_uintvar_integer(b, 127); }, octets({0x7F})},
        {"uintvar 128", [](vbuf_t* b) { wap_encode_uintvar_integer(b, 128); }, octets({0x81, 0x00})},
        {"uintvar 16384", [](vbuf_t* b) { wap_encode_uintvar_integer(b, 16384); }, octets({0x81, 0x80, 0x00})},
        {"uintvar largest", [](vbuf_t* b) { wap_encode_uintvar_integer(b, 0xFFFFFFFFu); },
         octets({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
        {"long integer 0", [](vbuf_t* b) { wap_encode_long_integer(b, 0); }, octets({0x01, 0x00})},
        {"long integer 604800", [](vbuf_t* b) { wap_encode_long_integer(b, 604800); },
         octets({0x03, 0x09, 0x3A, 0x80})},
        {"long integer of 8 bytes", [](vbuf_t* b) { wap_encode_long_integer(b, 0x0102030405060708ull); },
         octets({0x08, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"value length 30", [](vbuf_t* b) { wap_encode_value_length(b, 30); }, octets({0x1E})},
        {"value length 31", [](vbuf_t* b) { wap_encode_value_length(b, 31); }, octets({0x1F, 0x1F})},
        {"value length 200", [](vbuf_t* b) { wap_encode_value_length(b, 200); }, octets({0x1F, 0x81, 0x48})},
        {"text string empty", [](vbuf_t* b) { wap_encode_text_string(b, "", -1); }, octets({0x00})},
        {"text string absent", [](vbuf_t* b) { wap_encode_text_string(b, nullptr, -1); }, octets({0x00})},
        {"text string", [](vbuf_t* b) { wap_encode_text_string(b, "abc", -1); }, "abc" + octets({0})},
        {"text string of given length", [](vbuf_t* b) { wap_encode_text_string(b, "abcdef", 2); },
         "ab" + octets({0})},
        {"text string with a high first byte", [](vbuf_t* b) { wap_encode_text_string(b, "\xE4x", -1); },
         octets({0x7F, 0xE4, 'x', 0})},
        {"quoted string with a high first byte", [](vbuf_t* b) { wap_encode_quoted_string(b, "\xE4", -1); },
         octets({0x22, 0xE4, 0})},
        {"quoted string", [](vbuf_t* b) { wap_encode_quoted_string(b, "a", -1); }, octets({'a', 0})},
        {"parameter empty", [](vbuf_t* b) { wap_encode_parameter_value_empty(b); }, octets({0x00})},
        {"parameter text absent", [](vbuf_t* b) { wap_encode_parameter_value_text_value(b, nullptr, -1); },
         octets({0x00})},
        {"parameter text", [](vbuf_t* b) { wap_encode_parameter_value_text_value(b, "ab", -1); },
         octets({'a', 'b', 0})},
        {"parameter integer 127", [](vbuf_t* b) { wap_encode_parameter_value_integer_value(b, 127); },
         octets({0xFF})},
        {"parameter integer 128", [](vbuf_t* b) { wap_encode_parameter_value_integer_value(b, 128); },
         octets({0x01, 0x80})},
    };
    for (const EncodeCase& c : cases)
        EXPECT_EQ(zektest::hex(written(c.fill)), zektest::hex(c.expected)) << c.label;
}

TEST(Wap, AUintvarReadsBackAndThePositionMovesPastIt)
{
    for (unsigned int value : {0u, 1u, 127u, 128u, 16383u, 16384u, 0x12345678u, 0xFFFFFFFFu}) {
        std::string bytes = written([&](vbuf_t* b) { wap_encode_uintvar_integer(b, value); }) + "Z";
        const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
        EXPECT_EQ(wap_decode_varint(&at), value);
        EXPECT_EQ(*at, 'Z') << value;
    }
    // A run of continuation bytes stops after five.
    std::string endless(8, '\xFF');
    const auto* at = reinterpret_cast<const unsigned char*>(endless.data());
    wap_decode_varint(&at);
    EXPECT_EQ(at - reinterpret_cast<const unsigned char*>(endless.data()), 5);
}

TEST(Wap, MultibyteTakesTheFewestBytes)
{
    struct Case {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}}, {0xFF, {0xFF}}, {0x100, {0x01, 0x00}}, {0xFFFFFFFFFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        unsigned char out[8];
        int n = wap_encode_multibyte(c.value, out);
        EXPECT_EQ(zektest::hex(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n))),
                  zektest::hex(octets(c.bytes)));
    }
}

TEST(Wap, AnHrefTakesTheTokenOfItsFirstKnownPrefix)
{
    struct Case {
        const char* href;
        int base;
        Bytes token;
        const char* rest;
    } cases[] = {
        {"https://www.x.org", WAP_SI_HREF, {0x0F}, "x.org"},
        {"https://x", WAP_SI_HREF, {0x0E}, "x"},
        {"http://www.x.org", WAP_SI_HREF, {0x0D}, "x.org"},
        {"http://x", WAP_SI_HREF, {0x0C}, "x"},
        {"ftp://x.org/f", WAP_SI_HREF, {0x0B}, "ftp://x.org/f"},
        {"http://www.a", WAP_SL_HREF, {0x0A}, "a"},
        {"https://x", WAP_SL_HREF, {0x0B}, "x"},
        // One token only: a second would make the attribute malformed.
        {"https://http://x", WAP_SI_HREF, {0x0E}, "http://x"},
    };
    for (const Case& c : cases) {
        std::string expected = octets(c.token) + octets({WBXML_STR_I}) + c.rest + octets({0});
        EXPECT_EQ(zektest::hex(written([&](vbuf_t* b) { wap_appendhref(b, c.href, c.base); })),
                  zektest::hex(expected))
            << c.href;
    }
    EXPECT_EQ(written([](vbuf_t* b) { wap_appendhref(b, nullptr, WAP_SI_HREF); }), "");
    EXPECT_EQ(written([](vbuf_t* b) {
                  EXPECT_STREQ(wap_addattrib(b, "http://a", "https://", WAP_SI_HREF, 3), "http://a");
              }),
              "");
}

TEST(Wap, DatesAreOpaqueDigitPairs)
{
    struct Case {
        const char* label;
        const char* text;
        int length;
        Bytes bytes;
    } cases[] = {
        {"a date", "2024-05-01T12:00:00Z", -1, {0xC3, 0x05, 0x20, 0x24, 0x05, 0x01, 0x12}},
        {"every field", "2024-05-01T12:34:56Z", -1, {0xC3, 0x07, 0x20, 0x24, 0x05, 0x01, 0x12, 0x34, 0x56}},
        {"a lone last digit", "123", -1, {0xC3, 0x01, 0x12}},
        {"no digits", "none", -1, {0xC3, 0x00}},
        {"a given length", "20240501", 4, {0xC3, 0x02, 0x20, 0x24}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zektest::hex(written([&](vbuf_t* b) { wap_addopaque2(b, c.text, c.length); })),
                  zektest::hex(octets(c.bytes)))
            << c.label;
    EXPECT_EQ(written([](vbuf_t* b) { wap_addopaque(b, nullptr); }), "");
}

TEST(Wap, PushesHaveTheirHeadAndDocument)
{
    Push si(WAP_PUSHTYPE_SI, "https://x");
    si.data->id = 1;
    EXPECT_EQ(zektest::hex(si.pdu()), zektest::hex(octets({0x01, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA, 0x02, 0x05,
                                                            0x04, 0x00, 0x45, 0xC6, 0x0E, 0x03, 'x', 0x00, 0x01,
                                                            0x01, 0x01})));

    Push sl(WAP_PUSHTYPE_SL, "http://www.a");
    sl.data->id = 2;
    sl.data->action = 0x06;
    EXPECT_EQ(zektest::hex(sl.pdu()), zektest::hex(octets({0x02, 0x06, 0x04, 0x03, 0xB0, 0x81, 0xEA, 0x02, 0x06,
                                                            0x04, 0x00, 0x85, 0x06, 0x0A, 0x03, 'a', 0x00, 0x01})));

    // An SI body under the MMS content type, and a type without document.
    Push mms(WAP_PUSHTYPE_MMS_SI, "http://x");
    std::string pdu = mms.pdu();
    EXPECT_EQ(zektest::hex(pdu.substr(0, 9)), zektest::hex(octets({0x00, 0x06, 0x04, 0x03, 0xBE, 0x81, 0xEA, 0x04,
                                                                    0x05})));
    Push other(9, "http://x");
    EXPECT_EQ(zektest::hex(other.pdu()), zektest::hex(octets({0x00, 0x06, 0x04, 0x03, 0xFF, 0x81, 0xEA, 0x01, 0x09,
                                                               0x04, 0x00, 0x01})));
}

TEST(Wap, APushHeadTakesItsContentTypeAsCodeOrText)
{
    EXPECT_EQ(zektest::hex(written([](vbuf_t* b) {
                  wsp_buildheader_push(b, 7, WSP_CONTENTTYPE_SIC, nullptr, 0, nullptr, 0, nullptr);
              })),
              zektest::hex(octets({0x07, 0x06, 0x01, 0xAE})));
    const unsigned char params[] = {0x81, 0xEA};
    const unsigned char headers[] = {0xAF, 0x84};
    EXPECT_EQ(zektest::hex(written([&](vbuf_t* b) {
                  wsp_buildheader_push(b, 1, 0, "text/x", 2, params, 2, headers);
              })),
              zektest::hex(octets({0x01, 0x06, 0x0C, 0x09, 't', 'e', 'x', 't', '/', 'x', 0x00, 0x81, 0xEA, 0xAF,
                                   0x84})));
}

TEST(Wap, TheCharsetFollowsTheCharacterCode)
{
    for (auto [charcode, charset] : {std::pair{0, WAP_CHARSET_LATIN1}, {32, WAP_CHARSET_UTF8}, {1, WAP_CHARSET_LATIN1}}) {
        wapdata_t* data = wapdata_create2(charcode);
        EXPECT_EQ(data->charset, charset);
        EXPECT_EQ(data->action, -1);
        wapdata_free(data);
    }
    wapdata_free(nullptr);
}

}  // namespace
