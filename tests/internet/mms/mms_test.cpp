// The MMS record and the MM1 encapsulation: PDUs decoded into a record and
// its queue entry, the status a malformed PDU gets, single fields and
// addresses written byte for byte.
#include "internet/mms/mms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/mem.h"
#include "model/xlp.h"
#include "support/roadtexts.h"

namespace {

using namespace std::string_literals;

// Byte strings stand for PDUs here, often with zero bytes inside, so they are built as std::string
// with a known length. Decoded runs one PDU through mms_decode into a fresh queue entry and keeps
// the record, the status and the error text together until its destructor frees them. The writing
// tests catch the output of a single encoder call with written and compare bytes, or pass what was
// encoded to Decoded and compare the values. The record is null after a failed decode, so tests
// check it before they look inside.
struct Decoded {
    QE* qe = qe_create();
    mms_t* mms = nullptr;
    int status = 0;
    vbuf_t text;
    explicit Decoded(const std::string& pdu)
    {
        vbuf_init0(&text);
        mms = mms_decode(qe, reinterpret_cast<const unsigned char*>(pdu.data()), static_cast<int>(pdu.size()),
                         &status, &text);
    }
    ~Decoded()
    {
        mms_destroy(mms);
        qe_free0(qe);
        vbuf_freeptr(&text);
    }
    std::string statustext() const { return vbuf_notnull(&text); }
    // Collects the fields that the decoder stored unparsed in the entry, in the order the entry
    // lists them. The values contain zero bytes, so they are copied by length.
    std::vector<std::string> headers() const
    {
        std::vector<std::string> out;
        qe_foreach_keyed_option(
            qe, QE_KEY_HEADER,
            [](xlp_option_t* o, void* arg) {
                int len = 0;
                const char* v = xlp_option_get2(o, &len);
                static_cast<std::vector<std::string>*>(arg)->emplace_back(v, len);
            },
            &out);
        return out;
    }
};

// The parameter is a plain function pointer, so the lambdas passed to it cannot capture anything.
std::string written(void (*write)(vbuf_t*))
{
    vbuf_t out;
    vbuf_init0(&out);
    write(&out);
    std::string s(vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    return s;
}

// Four bytes: the field code 0x18 with its high bit set, the two characters and the terminating
// zero, which the s suffix keeps in the string.
const std::string kTid = "\x98" "t1\0"s;

TEST(MmsDecode, StatusOfEachFormatError)
{
    // The pair 0x8C 0x80 opens a send request, message type 128. Lengths are the main subject:
    // 0x1F announces a length as a uintvar, and 8F FF FF FF 7F is 4294967295, far past the end. In
    // the relative time the value has two bytes, but its integer claims three. Those bytes do
    // exist in the PDU, yet lie outside the value, so the field is corrupt. The part count 87 69
    // is 7 * 128 + 105 = 1001.
    struct Case {
        const char* label;
        std::string pdu;
        int status;
        std::string text;
    } cases[] = {
        {"too short", "\x8c", 131, "Message too short"},
        {"no message type first", "\x98t\0\x8c\x80"s, 131, "Missing initial Message-Type header"},
        {"send request without transaction id", "\x8c\x80", 131,
         "Header Transaction-ID: missing for message type 128"},
        {"a second message type", "\x8c\x80"s + kTid + "\x8c\x80", 131,
         "Header Message-Type: must be the first field in the message"},
        {"unknown byte in From", "\x8c\x80"s + kTid + "\x89\x01\x85", 129, ""},
        {"text without its end", "\x8c\x80\x98t1", 131, "Header Transaction-Id: corrupt or cut short"},
        {"long integer longer than the PDU", "\x8c\x80"s + kTid + "\x85\x04\x01\x02", 131,
         "Header Date: corrupt or cut short"},
        {"value length past the end", "\x8c\x80"s + kTid + "\x97\x1f\x8f\xff\xff\xff\x7f", 131,
         "Header To: corrupt or cut short"},
        {"uintvar of six bytes", "\x8c\x80"s + kTid + "\x97\x1f\x81\x81\x81\x81\x81\x01", 131,
         "Header To: corrupt or cut short"},
        {"relative time reads no further than its value", "\x8c\x80"s + kTid + "\x88\x02\x81\x03\x01\x02\x03",
         131, "Header Expiry: corrupt or cut short"},
        {"media code 0x7F, outside the table", "\x8c\x80"s + kTid + "\x84\xff\x01", 131,
         "Header Content-Type: unknown media type"},
        {"media code 0x70 in a retrieved message", "\x8c\x84\x84\xf0\x01", 131,
         "Header Content-Type: unknown media type"},
        {"a body announcing 1001 parts", "\x8c\x80"s + kTid + "\x84\xa3\x87\x69", 131,
         "Message has more than 1000 parts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Decoded d(c.pdu);
        EXPECT_EQ(d.mms, nullptr);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.statustext(), c.text);
    }
}

TEST(MmsDecode, FieldsFillTheRecordAndTheEntry)
{
    const std::string ct = "\x84\xb3"s;
    // Field codes work with the high bit clear too, as 0x0C and 0x18 show. From has 7 bytes: the
    // address token 0x80, a length of 5, the charset 0xEA, the quote 0x7F, which is dropped, two
    // bytes of text and the zero. The expiry 0E 10 is 3600 seconds. The unknown code 0x99 is
    // passed over as a single byte, so the next one starts the Content-Type, and what follows that
    // is the body.
    Decoded d("\x0c\x80"s + "\x18t1\0"s + "\x8d\x90\x97+4612\0\x82\x05\xea" "c@d\0"
              "\x89\x07\x80\x05\xea\x7f\xc3\xa4\0\x96Hi\0\x8f\x82\x86\x80\x88\x04\x81\x02\x0e\x10"s +
              "\x99" + ct + "\x01\x02");
    ASSERT_NE(d.mms, nullptr) << d.statustext();
    EXPECT_EQ(d.status, 128);
    EXPECT_STREQ(d.mms->transactionid, "t1");
    ASSERT_EQ(pbuf_size(d.mms->to), 1);
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(d.mms->to, 0)), "+4612");
    ASSERT_EQ(pbuf_size(d.mms->cc), 1);
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(d.mms->cc, 0)), "c@d");
    EXPECT_STREQ(d.mms->from, "\xc3\xa4");
    EXPECT_STREQ(qe_option_get(d.qe, QE_KEY_SUBJECT), "Hi");
    EXPECT_EQ(qe_option_getint(d.qe, QE_KEY_PRIORITY, -1), 1);
    EXPECT_EQ(qe_option_getint(d.qe, QE_KEY_DLR, 0), 1);
    EXPECT_EQ(d.mms->dlr, 1);
    int vp = qe_option_getint(d.qe, QE_KEY_VP, 0);
    // The validity depends on the clock, so a difference of one second is accepted.
    EXPECT_TRUE(vp == 3600 || vp == 3601) << vp;
    EXPECT_EQ(qe_option_getint(d.qe, QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_MMS);
    EXPECT_EQ(qe_option_getint(d.qe, QE_KEY_MSGSUBTYPE, 0), 128);
    EXPECT_STREQ(d.mms->body->content_type, "application/vnd.wap.multipart.related");
    EXPECT_EQ(std::string(vbuf_notnull(d.mms->body->body), vbuf_length(d.mms->body->body)), "\x01\x02");
    int len = 0;
    const char* message = qe_option_get2(d.qe, QE_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(message, len), "\x01\x02");
    // Fields stored raw keep the exact bytes received, including the clear high bit of 0x18.
    EXPECT_EQ(d.headers(), (std::vector<std::string>{"\x18t1\0"s, "\x8d\x90"s, ct}));
}

TEST(MmsDecode, EdgeCasesOfTheFieldTable)
{
    // A retrieved message is accepted without a transaction id, which a send request must have.
    // Without a Content-Type there is no body, so the entry gets no message.
    Decoded retrieve("\x8c\x84");
    ASSERT_NE(retrieve.mms, nullptr);
    EXPECT_EQ(retrieve.status, 128);
    EXPECT_EQ(qe_option_get(retrieve.qe, QE_KEY_MESSAGE), nullptr);

    Decoded notification("\x8c\x82"s + kTid + "\x85\x01\x05\x8e\x01\x10");
    ASSERT_NE(notification.mms, nullptr);
    EXPECT_EQ(notification.mms->date, -1) << "a Date in a notification is skipped";
    EXPECT_EQ(notification.mms->messagesize, 16);

    // Message class 0x83 is automatic. It overrides the request for a delivery report that follows
    // it, and neither report field is kept among the raw headers.
    Decoded automatic("\x8c\x80"s + kTid + "\x8a\x83\x86\x80\x90\x80");
    ASSERT_NE(automatic.mms, nullptr);
    EXPECT_EQ(automatic.mms->dlr, 0);
    EXPECT_EQ(qe_option_getint(automatic.qe, QE_KEY_DLR, 0), 0);
    EXPECT_EQ(automatic.headers(), (std::vector<std::string>{kTid, "\x8a\x83"s}));

    // 87 68 is 7 * 128 + 104 = 1000, the highest count accepted. The count is checked as
    // announced, before any parts are there.
    Decoded most_parts("\x8c\x80"s + kTid + "\x84\xa3\x87\x68");
    EXPECT_NE(most_parts.mms, nullptr) << "a body may announce 1000 parts";

    Decoded status("\x8c\x86\x95\x81");
    ASSERT_NE(status.mms, nullptr);
    EXPECT_EQ(qe_option_getint(status.qe, QE_KEY_STATUS, 0), XLP_STATUS_DELIVERED);
}

TEST(MmsDecode, ContentTypeParameters)
{
    // The number used includes the length byte, so a value of 5 bytes gives 6. In the second row
    // the charset is a two byte integer, 0x03E8 = 1000, for UCS-2. The last value has 3 bytes,
    // which leaves the zero that ends its type parameter outside, and the result is -1 even though
    // the byte is present in the buffer.
    struct Case {
        const char* label;
        std::string value;
        int used;
        const char* type;
        int charset;
        const char* related_type;
    } cases[] = {
        {"UTF-8 and an empty type", "\x05\xb3\x81\xea\x89\x00"s, 6, "application/vnd.wap.multipart.related",
         CHARCODE_UTF8, ""},
        {"UCS-2 in two bytes", "\x05\x83\x81\x02\x03\xe8"s, 6, "text/plain", CHARCODE_UCS2, nullptr},
        {"a text media type", "image/x\0"s, 8, "image/x", 0, nullptr},
        {"a parameter past its value", "\x03\xb3\x89\x61\x00"s, -1, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mimepart_t* part = mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        int used = mms_parse_contenttype(reinterpret_cast<const unsigned char*>(c.value.data()),
                                         static_cast<int>(c.value.size()), part);
        EXPECT_EQ(used, c.used);
        if (used > 0) {
            EXPECT_STREQ(part->content_type, c.type);
            EXPECT_EQ(part->charset, c.charset);
            EXPECT_STREQ(part->related_type, c.related_type);
        }
        mimemail_freepart(part);
    }
}

TEST(MmsAddress, TypeAndLengthBeforeTheSuffix)
{
    // The length covers the address in front of the suffix: 5 for "12345/TYPE=PLMN". The suffix is
    // matched in any case. A suffix with an unknown type, as in "1/TYPE=X25", is counted as part
    // of the address and gives all 10 characters.
    struct Case {
        const char* address;
        int type, len;
    } cases[] = {
        {"12345/TYPE=PLMN", XLP_ADDRTYPE_PN, 5}, {"a@b.c", XLP_ADDRTYPE_EMAIL, 5}, {"555", XLP_ADDRTYPE_PN, 3},
        {"x/y", XLP_ADDRTYPE_NONE, 1},           {"1/type=ipv6", XLP_ADDRTYPE_IPV6, 1},
        {"1/TYPE=X25", XLP_ADDRTYPE_NONE, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        int type = 0, len = 0;
        mms_getaddrtype(c.address, &type, &len);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(len, c.len);
    }
}

TEST(MmsEncode, FieldsAreWrittenByteForByte)
{
    // Lengths are nested. For the IPv4 address the inner one is 0x13 = 19: the charset byte, 17
    // characters and the zero. The outer one is 0x15 = 21, which adds the token 0x80 and the inner
    // length byte. Seven days are 604800 = 0x093A80, written in three bytes. A value or field
    // without a code writes nothing at all, not even the field byte, so the PDU stays readable.
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"To a phone number", written([](vbuf_t* o) { mms_encode_address(o, MMS_FN_TO, "555"); }),
         "\x97\x0f\x84" "555/TYPE=PLMN\0"s},
        {"To a mail address", written([](vbuf_t* o) { mms_encode_address(o, MMS_FN_TO, "a@b"); }),
         "\x97\x05\x84" "a@b\0"s},
        {"From an IPv4 address", written([](vbuf_t* o) { mms_encode_address(o, MMS_FN_FROM, "1.2.3.4/TYPE=IPV4"); }),
         "\x89\x15\x80\x13\x84" "1.2.3.4/TYPE=IPV4\0"s},
        {"From without address", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_FROM, nullptr, 0); }),
         "\x89\x01\x81"},
        {"expiry of seven days", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_EXPIRY, nullptr, 604800); }),
         "\x88\x05\x81\x03\x09\x3a\x80"},
        {"priority high", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_PRIORITY, nullptr, 1); }), "\x8f\x82"},
        {"priority without a code", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_PRIORITY, nullptr, 7); }), ""},
        {"status delivered", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_STATUS, nullptr, 1); }), "\x95\x81"},
        {"status queued", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_STATUS, nullptr, 8); }), "\x95\x83"},
        {"status without a code", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_STATUS, nullptr, 2); }), ""},
        {"a code without writer", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_BCC, "x", 1); }), ""},
        {"transaction id", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_TRANSACTION_ID, "abc", -1); }),
         "\x98" "abc\0"s},
        {"empty content location", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_CONTENT_LOCATION, "", 0); }),
         "\x83\0"s},
        {"message size", written([](vbuf_t* o) { mms_encode_tag(o, MMS_FN_MESSAGE_SIZE, nullptr, 255); }),
         "\x8e\x01\xff"},
        {"encoded string with a long charset",
         written([](vbuf_t* o) { mms_encode_encoded_string_value(o, "\xe4", -1, 1000); }),
         "\x06\x02\x03\xe8\x7f\xe4\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.bytes, c.expected);
    }
}

TEST(MmsEncode, WrittenFieldsDecodeBack)
{
    vbuf_t pdu;
    vbuf_init0(&pdu);
    mms_init(&pdu, -1, nullptr, 0, nullptr, 0);
    mms_encode_address(&pdu, MMS_FN_FROM, "46700");
    mms_encode_address(&pdu, MMS_FN_TO, "a@b");
    mms_encode_tag(&pdu, MMS_FN_DELIVERY_TIME, nullptr, 200);
    mms_encode_tag(&pdu, MMS_FN_SUBJECT, "s", -1);
    std::string bytes(vbuf_notnull(&pdu), vbuf_length(&pdu));
    vbuf_freeptr(&pdu);
    // Taken after encoding and before decoding. The Date was written slightly earlier, hence the
    // second of tolerance below, while the relative delivery time is added to the clock during
    // decoding and must lie between the two readings.
    time_t before = time(nullptr);
    Decoded d(bytes);
    ASSERT_NE(d.mms, nullptr) << d.statustext();
    EXPECT_STREQ(d.mms->transactionid, "0123456789");
    EXPECT_STREQ(d.mms->from, "46700/TYPE=PLMN");
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(d.mms->to, 0)), "a@b");
    EXPECT_GE(d.mms->date, before - 1);
    time_t deltime = qe_option_gettime(d.qe, QE_KEY_DELTIME, 0);
    EXPECT_GE(deltime, before + 200);
    EXPECT_LE(deltime, time(nullptr) + 200);
    EXPECT_STREQ(qe_option_get(d.qe, QE_KEY_SUBJECT), "s");
}

// Appends the field as raw bytes to the headers that mms_init writes, so a test can use charsets
// and forms that the encoder would not choose.
std::string m_send_with_subject(const std::string& subject_field)
{
    vbuf_t pdu;
    vbuf_init0(&pdu);
    mms_init(&pdu, -1, nullptr, 0, nullptr, 0);
    vbuf_append2(&pdu, subject_field.data(), static_cast<int>(subject_field.size()));
    std::string bytes(vbuf_notnull(&pdu), vbuf_length(&pdu));
    vbuf_freeptr(&pdu);
    return bytes;
}

TEST(MmsSubject, EveryTextIsWrittenWithItsCharsetAndReadBack)
{
    for (const zektest::RoadText& row : zektest::road_texts()) {
        SCOPED_TRACE(row.label);
        vbuf_t field;
        vbuf_init0(&field);
        mms_encode_tag(&field, MMS_FN_SUBJECT, row.utf8.c_str(), -1);
        std::string bytes(vbuf_notnull(&field), vbuf_length(&field));
        vbuf_freeptr(&field);
        bool ascii = std::all_of(row.utf8.begin(), row.utf8.end(), [](char c) { return (c & 0x80) == 0; });
        /* 0x96, the value length (one byte, or 0x1F and a uintvar), then
         * the MIBenum as a short integer: 0xEA is UTF-8, 0x84 ISO-8859-1. */
        size_t at = 2;
        // A length over 30 is written as 0x1F and a uintvar, whose bytes have the high bit set
        // except the last. With 1F 81 10 the loop reads positions 2 and 3 and stops at 4, where
        // the charset is.
        if (bytes[1] == 0x1F)
            while (static_cast<unsigned char>(bytes[at++]) & 0x80) {
            }
        EXPECT_EQ(static_cast<unsigned char>(bytes[at]), ascii ? 0x84 : 0xEA);
        Decoded d(m_send_with_subject(bytes));
        ASSERT_NE(d.mms, nullptr) << d.statustext();
        EXPECT_EQ(qe_option_get(d.qe, QE_KEY_SUBJECT), row.utf8);
    }
}

TEST(MmsSubject, DeclaredCharsetsAreReadIntoUtf8)
{
    // Without a declared charset the bytes decide: valid UTF-8 is kept, and other text is
    // converted from Latin-1. The long integer 08 24 is 2084, the number of KOI8-R. For an unknown
    // number the text is taken over unchanged instead of failing the message.
    struct Case {
        const char* label;
        std::string field;
        std::string subject;
    };
    const Case cases[] = {
        {"latin1 declared", "\x96\x05\x84Gr\xFC\0"s, "Gr\xC3\xBC"},
        {"utf8 declared", "\x96\x06\xEAGr\xC3\xBC\0"s, "Gr\xC3\xBC"},
        {"plain latin1", "\x96Gr\xFC\0"s, "Gr\xC3\xBC"},
        {"plain utf8", "\x96Gr\xC3\xBC\0"s, "Gr\xC3\xBC"},
        {"koi8-r as a long integer", "\x96\x07\x02\x08\x24\xF0\xD2\xC9\0"s, "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"unknown set keeps its bytes", "\x96\x04\xF0\x41\x42\0"s, "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Decoded d(m_send_with_subject(c.field));
        ASSERT_NE(d.mms, nullptr) << d.statustext();
        EXPECT_EQ(qe_option_get(d.qe, QE_KEY_SUBJECT), c.subject);
    }
}

/* Every prefix of a valid PDU fails or decodes without reading past its
 * end (the sanitizer watches the reads of a copy of exactly that size). */
TEST(MmsDecode, EveryPrefixStaysInsideItsBytes)
{
    // The fields are chosen for their nested lengths, so that the cut falls inside each kind: a
    // uintvar length, relative times, an encoded string and a Content-Type with a parameter. The
    // body is the single last byte.
    const std::string pdu = "\x8c\x80"s + kTid +
                            "\x8d\x90\x85\x04\x01\x02\x03\x04\x89\x07\x80\x05\xea\x7f\xc3\xa4\0\x97\x1f\x03\x84"
                            "a\0\x88\x04\x81\x02\x0e\x10\x87\x03\x81\x01\x05\x84\x1f\x06\xb3\x8a<s>\0\x01"s;
    Decoded whole(pdu);
    ASSERT_NE(whole.mms, nullptr) << whole.statustext();
    for (size_t n = 0; n < pdu.size(); n++) {
        SCOPED_TRACE(n);
        // A copy is needed because a shorter length on the original string would leave readable
        // bytes behind the cut, and an overrun would go unnoticed.
        std::vector<unsigned char> copy(pdu.begin(), pdu.begin() + static_cast<long>(n));
        QE* qe = qe_create();
        int status = 0;
        mms_t* mms = mms_decode(qe, copy.data(), static_cast<int>(n), &status, nullptr);
        EXPECT_TRUE(mms != nullptr || status == 131 || status == 129);
        mms_destroy(mms);
        qe_free0(qe);
    }
}

TEST(MmsDump, ValuesOutsideTheNameTablesPrintAsNumbers)
{
    // The status 0x99 and priority 0x7F have no names and print as 153 and 127, while class 0x83
    // prints as "auto". The length given to mms_add_name cuts "555xx" to "555".
    mms_t* mms = mms_create();
    mms->messagetype = 0x80;
    mms->transactionid = xstrdup("t1");
    mms->status = 0x99;
    mms->messageclass = 0x83;
    mms->priority = 0x7F;
    mms_add_name(mms->to, "555xx", 3);
    testing::internal::CaptureStdout();
    mms_dump(mms, 2);
    std::string out = testing::internal::GetCapturedStdout();
    mms_destroy(mms);
    EXPECT_EQ(out,
              "  X-Mms-Message-Type: M-Send.req\n  X-Mms-Transaction-ID: t1\n  X-Mms-MMS-Version: 1\nTo: 555\n"
              "  X-Mms-Priority: 127\n  X-Mms-Status: 153\n  X-Mms-Message-Class: auto\n  \n");
}

TEST(MmsDump, FieldNames)
{
    // The table is indexed by the code without its high bit. Both 0 and 0x19, the code after
    // TRANSACTION_ID, give a text instead of null.
    EXPECT_STREQ(mms_getfield(0x18), "TRANSACTION_ID");
    EXPECT_STREQ(mms_getfield(0x01), "BCC");
    EXPECT_STREQ(mms_getfield(0x19), "UNKNOWN");
    EXPECT_STREQ(mms_getfield(0), "UNKNOWN");
}

}  // namespace
