// Message text of a connector: conversion on the way in and out, quoted
// replies, substitutions, forced values, and the keyword to send; the
// validity period and the credit check.
#include "road/roadtext.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/charset.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "connector/connectorinstall.h"
#include "road/roaddlr.h"
#include "model/qeutil.h"
#include "road/roadrecode.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;
using zektest::LogSink;

// Runs message text through a connector and compares the exact bytes and the reported charcode.
// Most tests share the TextTest fixture: SetUp puts one connector into a known state, a test
// changes a few of its settings or flags, and send() formats an entry's text into the shared
// buffer that out() reads. Received text goes the other way, from raw bytes into the entry's
// options. Two tests install the connector services first, because qe_print and qe_calculate_dcs
// get a thread record and reach the connector through its instance.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string message(QE* qe)
{
    // The length is passed along because UCS-2 and binary bodies hold zero bytes, and "<absent>"
    // keeps a missing option apart from an empty one.
    int len = 0;
    const char* m = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    return m != nullptr ? std::string(m, static_cast<size_t>(len)) : "<absent>";
}

/* An SMPP-like connector: output mask 0x31, GSM as the soft default of
 * received text, nothing forced. */
class TextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // INT_MIN stands for "not set" in the forced and default values below, since 0 is a usable
        // charcode and validity period. For max_vp the unset value is -1; 0 there is a real limit.
        c_->supported_output_encodings = 0x31;
        c_->default_charcode_text_in_soft = CHARCODE_GSM7;
        c_->force_charcode = INT_MIN;
        c_->force_vp = INT_MIN;
        c_->default_vp = INT_MIN;
        c_->max_vp = -1;
        c_->loglevel = LOG_INFO;
        vbuf_init0(&out_);
    }
    void TearDown() override
    {
        vbuf_freeptr(&out_);
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    void set_flags(int flags, int flags2)
    {
        // Both flag words are replaced whole, so set_flags(0, 0) clears what an earlier call in
        // the same test set.
        mutex_guard guard(c_->flaglock);
        c_->flags = flags;
        c_->flags2 = flags2;
    }
    /* Sends the entry's UTF-8 MESSAGE; the charcode sent. */
    int send(QE* qe)
    {
        int charcode = -1;
        // The same buffer serves repeated sends, and the tests compare it whole, so each call has
        // to replace the previous text and not append to it.
        connector_formatmessage_out(cc_, qe, CHARCODE_UTF8, &charcode, &out_);
        return charcode;
    }
    std::string out() const { return std::string(out_.ptr, out_.len); }

    // Declared before the connector, so it is constructed first and destroyed last and covers the
    // connector's whole lifetime.
    LogSink sink_;
    Connector c_{"smpp"};
    // Built from c_, so it has to stay declared after it.
    Instance cc_{c_, 0};
    vbuf_t out_;
};

// The mask and the text together choose the encoding. With 0x31, the two braces each become an
// escape pair, so 7 characters give 9 bytes; U+00E7 fits one Latin-1 byte, E7; U+041F needs UCS-2,
// 04 1F. The same Cyrillic letter under 0x28 stays UTF-8.
TEST_F(TextTest, SentPerMask)
{
    struct Case {
        const char* label;
        uint32_t mask;
        const char* utf8;
        int want_charcode;
        // A std::string with an explicit length where needed: the UCS-2 form of U+00E7 begins with
        // a zero byte, which would end a C string at once.
        std::string want;
    } cases[] = {
        {"SMPP, GSM letters only", 0x31, "Hej {x}", CHARCODE_GSM7, "Hej \x1b(x\x1b)"},
        {"SMPP, outside GSM inside Latin-1", 0x31, "\xc3\xa7", CHARCODE_LATIN1, "\xe7"},
        {"SMPP, Cyrillic", 0x31, "\xd0\x9f", CHARCODE_UCS2, std::string("\x04\x1f", 2)},
        {"HTTP, Cyrillic", 0x28, "\xd0\x9f", CHARCODE_UTF8, "\xd0\x9f"},
        {"GSM modem, Latin-1 text", 0x12, "\xc3\xa7", CHARCODE_UCS2, std::string("\x00\xe7", 2)},
        {"binary only keeps text it cannot carry", 0x100, "abc", CHARCODE_UTF8, "abc"},
    };
    for (const auto& c : cases) {
        c_->supported_output_encodings = c.mask;
        Entry qe;
        qe_option_replace(qe, QE_KEY_MESSAGE, c.utf8);
        EXPECT_EQ(send(qe), c.want_charcode) << c.label;
        EXPECT_EQ(out(), c.want) << c.label;
    }
}

TEST_F(TextTest, DisableUcs2DowngradeKeepsUnicode)
{
    set_flags(0, CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE);
    Entry qe;
    qe_option_replace(qe, QE_KEY_MESSAGE, "plain");
    // The flag alone is not enough: "plain" would fit GSM, and it stays UCS-2, 5 characters in 10
    // bytes, because the entry also records that it arrived that way.
    qe_option_replaceint(qe, QE_KEY_ORIGINAL_CHARCODE, CHARCODE_UCS2);
    EXPECT_EQ(send(qe), CHARCODE_UCS2);
    EXPECT_EQ(out(), std::string("\0p\0l\0a\0i\0n", 10));
    qe_option_replaceint(qe, QE_KEY_ORIGINAL_CHARCODE, CHARCODE_GSM7);
    EXPECT_EQ(send(qe), CHARCODE_GSM7) << "only text that came in as Unicode";
}

TEST_F(TextTest, ForceCharcodeChangesOnlyTheReportedCode)
{
    c_->force_charcode = CHARCODE_8BIT;
    Entry qe;
    qe_option_replace(qe, QE_KEY_MESSAGE, "abc");
    EXPECT_EQ(send(qe), CHARCODE_8BIT);
    EXPECT_EQ(out(), "abc");
}

TEST_F(TextTest, QuotedReplyInTheBodysEncoding)
{
    Entry qe;
    qe_option_replace(qe, QE_KEY_MESSAGE, "\xd0\x9f");
    qe_option_replace(qe, QE_KEY_QUOTEDREPLY, "hi \xc3\xa9");
    connector_option_add(c_, TEXT_KEY_QUOTEDREPLY_SEPARATOR, "--");
    EXPECT_EQ(send(qe), CHARCODE_UCS2);
    // The Cyrillic body pulls the whole text into UCS-2: body, two newlines, separator, newline,
    // quote. That is 10 characters, so 20 bytes, with the quote's last letter re-encoded from C3
    // A9 to 00 E9.
    std::string want("\x04\x1f\0\n\0\n\0-\0-\0\n\0h\0i\0 \0\xe9", 20);
    EXPECT_EQ(out(), want);

    // Without the option the built-in separator applies. The body now fits GSM, where the quote's
    // last letter is the single byte 05.
    connector_option_delete(c_, TEXT_KEY_QUOTEDREPLY_SEPARATOR);
    qe_option_replace(qe, QE_KEY_MESSAGE, "ok");
    EXPECT_EQ(send(qe), CHARCODE_GSM7);
    EXPECT_EQ(out(), std::string("ok\n\n") + TEXT_QUOTEDREPLY_SEPARATOR + "\nhi \x05");
}

TEST_F(TextTest, SubstitutionsAndForcedMessage)
{
    sublist_append(&c_->regexp_message, "s/secret/******/g", -1);
    Entry qe;
    qe_option_replace(qe, QE_KEY_MESSAGE, "a secret and a secret");
    EXPECT_EQ(send(qe), CHARCODE_GSM7);
    EXPECT_EQ(out(), "a ****** and a ******");

    sublist_free(c_->regexp_message);
    // sublist_append works through this pointer, so it must be null after the free or the next
    // rule would be added to freed memory.
    c_->regexp_message = nullptr;
    sublist_append(&c_->regexp_message, "s/(x)/$7/", -1);
    EXPECT_EQ(send(qe), CHARCODE_GSM7);
    EXPECT_EQ(out(), "a secret and a secret") << "a failing rule never empties the body";

    // The connector's forced option wins over the entry's own MESSAGE, which still holds the
    // earlier text.
    connector_foption_add(c_, QE_KEY_MESSAGE, "Forced");
    c_->default_charcode_text_out = CHARCODE_LATIN1;
    EXPECT_EQ(send(qe), CHARCODE_UTF8) << "the target code of UTF-8 text";
    EXPECT_EQ(out(), "Forced");
}

TEST_F(TextTest, NoUcs2MappingStopsBeforeSubstitutions)
{
    sublist_append(&c_->regexp_message, "s/a/b/", -1);
    set_flags(CONNECTOR_FLAGBIT_NOUCS2MAPPING, 0);
    Entry qe;
    qe_option_replace(qe, QE_KEY_MESSAGE, "aa");
    EXPECT_EQ(send(qe), CHARCODE_GSM7);
    EXPECT_EQ(out(), "aa");
    // With the flag gone the same entry reaches the rule, which has no g and so changes just the
    // first letter: "aa" becomes "ba".
    set_flags(0, 0);
    send(qe);
    EXPECT_EQ(out(), "ba");
}

TEST_F(TextTest, Received)
{
    struct Case {
        const char* label;
        int charcode; /* CHARCODE of the entry, -1 none */
        std::string text;
        int want_charcode;
        std::string want;
    } cases[] = {
        {"unknown code read as GSM and kept", -1, std::string("\x1b\x65" "a", 3), CHARCODE_GSM7,
         std::string("\x1b\x65" "a", 3)},
        {"UCS-2 kept, cut to even length", CHARCODE_UCS2, std::string("\x04\x1f\x00", 3), CHARCODE_UCS2,
         std::string("\x04\x1f", 2)},
        {"UTF-8 kept", CHARCODE_UTF8, "\xd0\x9f", CHARCODE_UTF8, "\xd0\x9f"},
        {"binary kept", CHARCODE_8BIT, std::string("\x00\xff", 2), CHARCODE_8BIT, std::string("\x00\xff", 2)},
        {"numeric text kept rather than emptied", CHARCODE_NUMERIC, "123", CHARCODE_NUMERIC, "123"},
    };
    for (const auto& c : cases) {
        Entry qe;
        // With -1 the option stays absent, so the soft default from SetUp, GSM, decides.
        if (c.charcode >= 0)
            qe_option_replaceint(qe, QE_KEY_CHARCODE, c.charcode);
        // The return value is the length kept, not the length given: the 3-byte UCS-2 row returns
        // 2, as half a character is dropped.
        int len = connector_formatmessage_in(cc_, qe, c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(len, static_cast<int>(c.want.size())) << c.label;
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_CHARCODE, -1), c.want_charcode) << c.label;
        EXPECT_EQ(message(qe), c.want) << c.label;
    }
}

TEST_F(TextTest, KeywordAndCharcode)
{
    Entry qe;
    // Starts at -1 to show that the call writes 0 even when there is no keyword.
    int len = -1;
    EXPECT_EQ(connector_getkeyword(c_, qe, &len), nullptr);
    EXPECT_EQ(len, 0);
    qe_option_replace(qe, QE_KEY_KEYWORD, "stop");
    sublist_append(&c_->regexp_keyword, "s/stop/STOP/", -1);
    char* keyword = connector_getkeyword(c_, qe, &len);
    ASSERT_NE(keyword, nullptr);
    EXPECT_EQ(std::string(keyword, static_cast<size_t>(len)), "STOP");
    // The keyword is handed over as an allocated string that the caller frees.
    zek_free(keyword);

    EXPECT_EQ(connector_getcharcode(c_, qe), 0) << "the global default, unset";
    qe_option_replaceint(qe, QE_KEY_CHARCODE, CHARCODE_UCS2);
    EXPECT_EQ(connector_getcharcode(c_, qe), CHARCODE_UCS2);
}

TEST_F(TextTest, ValidityPeriodToSend)
{
    Entry qe;
    EXPECT_EQ(connector_get_vp(c_, qe), INT_MIN);
    qe_option_replaceint(qe, QE_KEY_VP, 7200);
    EXPECT_EQ(connector_get_vp(c_, qe), 7200);
    // The limit only lowers the value: 7200 becomes 3600. A limit of 0 gives 0, unlike -1, which
    // let 7200 through.
    c_->max_vp = 3600;
    EXPECT_EQ(connector_get_vp(c_, qe), 3600);
    c_->max_vp = 0;
    EXPECT_EQ(connector_get_vp(c_, qe), 0);
}

// The message model prints an entry for a sending instance through the
// services the connector layer and the road install: the VP shown is the
// one the connector limits it to, not the one the entry asked for.
TEST_F(TextTest, EntryPrintAsksTheInstancesConnector)
{
    connector_ctservices_install();
    road_text_install();
    connectorthread_t ct{};
    ct.cc = cc_;
    Entry qe;
    qe_option_replaceint(qe, QE_KEY_VP, 7200);
    c_->max_vp = 3600;
    vbuf_t* out = vbuf_create(0, 0);
    qe_print(&ct, qe, out, nullptr, nullptr);
    std::string text(vbuf_tostring(out), vbuf_length(out));
    vbuf_destroy(out);
    // The services are installed for the whole process, so they are removed before another test
    // runs.
    qe_ctservices_install(nullptr);
    c_->max_vp = 0;
    // The tab and newline pin the whole value, so 13600 or 36000 would not match.
    EXPECT_NE(text.find(std::to_string(QE_KEY_VP) + "\t3600\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(QE_KEY_VP) + "\t7200\n"), std::string::npos) << text;
}

/* Text is sent with the data coding its connector names for it: on SMPP
 * DCS_FOR_IA5 for GSM text and DCS_FOR_LATIN1 for Latin-1 text, at their
 * defaults or as set; FORCE_DCS and FORCE_DCS_TEXT before them. */
TEST_F(TextTest, TextIsSentWithTheDataCodingOfItsConnector)
{
    connector_ctservices_install();
    road_text_install();
    connectorthread_t ct{};
    ct.cc = cc_;
    struct Case {
        const char* label;
        // For the two force fields -1 means not forced, while 0 is a real data coding: with
        // force_dcs 0, Latin-1 text goes out as 0 although latin1 is 3.
        int protocol, ia5, latin1, force_dcs, force_dcs_text, charcode, expected;
    };
    const Case cases[] = {
        {"GSM text, default", PROTOCOL_SMPP, 0, 3, -1, -1, CHARCODE_GSM7, 0},
        {"Latin-1 text, default", PROTOCOL_SMPP, 0, 3, -1, -1, CHARCODE_LATIN1, 3},
        {"GSM text, set", PROTOCOL_SMPP, 1, 3, -1, -1, CHARCODE_GSM7, 1},
        {"Latin-1 text, set", PROTOCOL_SMPP, 1, 0xF3, -1, -1, CHARCODE_LATIN1, 0xF3},
        {"UCS-2 text", PROTOCOL_SMPP, 1, 3, -1, -1, CHARCODE_UCS2, 8},
        {"FORCE_DCS", PROTOCOL_SMPP, 1, 3, 0, -1, CHARCODE_LATIN1, 0},
        {"FORCE_DCS_TEXT", PROTOCOL_SMPP, 1, 3, -1, 0, CHARCODE_GSM7, 0},
        {"not SMPP", PROTOCOL_UCP, 1, 3, -1, -1, CHARCODE_LATIN1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c_->protocol = static_cast<protocol_t>(c.protocol);
        c_->dcs_for_ia5 = c.ia5;
        c_->dcs_for_latin1 = c.latin1;
        c_->force_dcs = c.force_dcs;
        c_->force_dcs_text = c.force_dcs_text;
        // A fresh entry for each row, so the result rests on the connector settings and the
        // charcode alone.
        Entry qe;
        EXPECT_EQ(qe_calculate_dcs(&ct, qe, c.charcode), c.expected);
    }
    qe_ctservices_install(nullptr);
}

TEST(DisplayNames, Type)
{
    EXPECT_STREQ(connector_gettypestr(1), "IN");
    EXPECT_STREQ(connector_gettypestr(2), "OUT");
    EXPECT_STREQ(connector_gettypestr(0), "UNK");
    EXPECT_STREQ(connector_getprotocolstr(12), "cdr");
    EXPECT_STREQ(connector_getstatestr(8), "BOUND");
    // A state without a name gives an empty string, not null, whereas an unknown type gives "UNK".
    EXPECT_STREQ(connector_getstatestr(5), "");
}

}  // namespace
