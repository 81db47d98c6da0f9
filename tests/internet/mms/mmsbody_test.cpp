// MMS multipart bodies: entries written byte for byte, bodies read back
// into parts, cut or lying bodies read no further than their data, and
// MIME mails turned into the body of a queue entry.
#include "internet/mms/mmsbody.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/charset.h"
#include "model/xlp.h"
#include "support/roadtexts.h"

namespace {

using namespace std::string_literals;

// The result is copied by length, not as a C string, because an entry holds NUL bytes both as
// string ends and inside the data. Passing a null id gives an entry without Content-ID and name
// headers.
std::string part_bytes(const std::string& data, const char* id, const char* type)
{
    vbuf_t out;
    vbuf_init0(&out);
    mms_append_part(&out, data.data(), static_cast<int>(data.size()), id, type);
    std::string s(vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    return s;
}

// Returns the whole Content-Type header of a message: the 0x84 field byte, then the value. The
// related and start arguments may be null, which leaves those parameters out.
std::string contenttype_bytes(const char* type, const char* related, const char* start)
{
    vbuf_t out;
    vbuf_init0(&out);
    mms_append_contenttype(&out, type, related, start);
    std::string s(vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    return s;
}

// Holds plain copies of what was read, so a Part outlives the mms_t it came from. The defaulted
// comparison lets a whole vector of parts be checked in one EXPECT_EQ.
struct Part {
    std::string name, type, data;
    bool operator==(const Part&) const = default;
};

// GoogleTest finds this by argument lookup when a comparison fails. It prints the size of the data
// instead of its bytes, since parts may be binary.
void PrintTo(const Part& p, std::ostream* os) { *os << p.name << " " << p.type << " " << p.data.size(); }

/* The parts a body reads back as. */
std::vector<Part> read_back(const std::string& body)
{
    // The body goes into the record as raw bytes and the parser fills the parts list from it. The
    // parser's result is not looked at: for a damaged body, the parts that were still read are
    // what the tests compare.
    mms_t* mms = mms_create();
    vbuf_append2(mms->body->body, body.data(), static_cast<int>(body.size()));
    mms_parse_binarybody(mms);
    std::vector<Part> parts;
    for (int i = 0; i < pbuf_size(mms->body->parts); i++) {
        auto* p = static_cast<mimepart_t*>(pbuf_getat(mms->body->parts, i));
        // A missing name or type becomes an empty string, because std::string must not be built
        // from a null pointer. Everything is copied here, before mms_destroy ends the life of the
        // record.
        parts.push_back({p->name != nullptr ? p->name : "", p->content_type != nullptr ? p->content_type : "",
                         std::string(vbuf_notnull(p->body), vbuf_length(p->body))});
    }
    mms_destroy(mms);
    return parts;
}

TEST(MmsBody, EntriesAreWrittenByteForByte)
{
    // An entry is the length of its headers, the length of its data, the headers, then the data.
    // In the first row 0x15 is 21: 4 bytes of content type with charset, 10 of Content-ID (0xc0, a
    // quote, "<a.txt>", NUL) and 7 of name (0x8e, "a.txt", NUL). A name starting with a high byte
    // gets 0x7f in front; the Content-ID needs none because its quote comes first. Literals are
    // split after an escape where the next letter, such as "a", would otherwise be read as another
    // hex digit.
    struct Case {
        const char* label;
        std::string bytes, expected;
    } cases[] = {
        {"text/plain with a content id", part_bytes("hello", "a.txt", "text/plain"),
         "\x15\x05\x03\x83\x81\x83\xc0\x22<a.txt>\0\x8e" "a.txt\0hello"s},
        {"a well-known type in upper case", part_bytes("hello", "a.txt", "IMAGE/JPEG"),
         "\x12\x05\x9e\xc0\x22<a.txt>\0\x8e" "a.txt\0hello"s},
        {"a type outside the table", part_bytes("x", nullptr, "application/smil"), "\x11\x01" "application/smil\0x"s},
        {"a type a reader would take for a length", part_bytes("x", nullptr, "\x0a/x"),
         "\x19\x01" "application/octet-stream\0x"s},
        {"a content id beginning with a high byte", part_bytes("x", "\xe4", "image/gif"),
         "\x0b\x01\x9d\xc0\x22<\xe4>\0\x8e\x7f\xe4\0x"s},
        {"the related message type with start and type",
         contenttype_bytes("application/vnd.wap.multipart.related", "application/smil", "s.smil"),
         "\x84\x1d\xb3\x8a<s.smil>\0\x89" "application/smil\0"s},
        {"the mixed message type", contenttype_bytes("application/vnd.wap.multipart.mixed", nullptr, nullptr),
         "\x84\xa3"},
        {"a message type outside the table", contenttype_bytes("multipart/x", nullptr, nullptr),
         "\x84multipart/x\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.bytes, c.expected);
    }
}

TEST(MmsBody, ThreePartsReadBack)
{
    // The leading byte is the entry count, which part_bytes does not write. The 200 data bytes of
    // the second part are more than a single uintvar byte can express (127), so this also covers a
    // length of several bytes.
    std::string body = "\x03"s + part_bytes("hello", "a.txt", "text/plain") +
                       part_bytes(std::string(200, '\xff'), "b.jpg", "image/jpeg") +
                       part_bytes("<smil/>", "s.smil", "application/smil");
    EXPECT_EQ(read_back(body), (std::vector<Part>{{"a.txt", "text/plain", "hello"},
                                                  {"b.jpg", "image/jpeg", std::string(200, '\xff')},
                                                  {"s.smil", "application/smil", "<smil/>"}}));
}

TEST(MmsBody, CutOrLyingBodiesKeepThePartsBeforeTheFault)
{
    std::string one = part_bytes("hello", "a.txt", "text/plain");
    // The first row promises 4 header and 127 data bytes but has only 3 bytes left. The five-byte
    // length 8f ff ff ff 7f is 4294967295, which would be -1 in a signed 32-bit integer. In the
    // next row the headers are the two bytes 05 b3: the content type claims 5 bytes while one
    // remains inside the headers, although more bytes follow in the body.
    struct Case {
        const char* label;
        std::string body;
        size_t parts;
    } cases[] = {
        {"first entry claims more data than there is", "\x01\x04\x7f\x83zz"s, 0},
        {"second entry cut short", "\x02"s + one + one.substr(0, one.size() - 1), 1},
        {"more entries counted than written", "\x05"s + one, 1},
        {"a headers length of five uintvar bytes", "\x02"s + one + "\x8f\xff\xff\xff\x7f\x00"s, 1},
        {"a content type running past its headers", "\x01\x02\x01\x05\xb3\x00" "x"s, 0},
        {"no count", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_back(c.body).size(), c.parts);
    }
}

/* Every prefix of a valid body reads no byte past its end (the sanitizer
 * watches the copy) and yields at most the whole body's parts. */
TEST(MmsBody, EveryPrefixStaysInsideItsBytes)
{
    std::string body = "\x02"s + part_bytes("hello", "a.txt", "text/plain") + part_bytes("<smil/>", "s.smil",
                                                                                          "application/smil");
    // The loop includes n equal to the size, so the complete body is tried too, and n = 0 gives
    // the empty one.
    for (size_t n = 0; n <= body.size(); n++) {
        SCOPED_TRACE(n);
        std::vector<Part> parts = read_back(body.substr(0, n));
        // Any shorter prefix lacks at least the last byte of the second entry, so that entry must
        // be dropped whole and not returned with short data.
        EXPECT_LE(parts.size(), n == body.size() ? 2u : 1u);
    }
}

// Owns a parsed mail and a new queue entry, and frees both at the end of the scope, also when an
// ASSERT leaves the test early. It must not be copied, since two destructors would then free the
// same pointers. The mail pointer may be null after parsing, so tests check it before use.
struct Mail {
    mimemail_t* mail;
    QE* qe = qe_create();
    explicit Mail(const std::string& text)
        : mail(mime_parse(text.c_str(), static_cast<int>(text.size()), 0, MIMEFLAG_LATIN1, nullptr))
    {
    }
    ~Mail()
    {
        mimemail_free(mail);
        qe_free0(qe);
    }
    // Reads the value with its length because encoded bodies contain NUL bytes. An option that is
    // not set and one that is empty both come back as "".
    std::string option(int key) const
    {
        int len = 0;
        const char* v = qe_option_get2(qe, key, &len);
        return v != nullptr ? std::string(v, len) : "";
    }
};

TEST(MmsBody, MailsBecomeTheBodyOfAnEntry)
{
    // In the second mail the octet-stream type of photo.JPG gives way to the one for its
    // extension, while x.bin has no listed extension and keeps it. The clip.bmp part has no
    // Content-Type line and still comes out as text/plain: here the extension is not consulted.
    // The fourth, empty part yields no entry, so three are expected. In the last mail the SMIL
    // part's name becomes the start parameter of the message type.
    struct Case {
        const char* label;
        std::string mail;
        std::string contenttype;
        std::vector<Part> parts; /* "" name: a generated one, checked by its end */
    } cases[] = {
        {"alternative gives its first part",
         "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nplain\n--b\n"
         "Content-Type: text/html\n\n<p>html</p>\n--b--\n",
         "\x84\xa3", {{".txt", "text/plain", "plain"}}},
        {"types from extensions",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream; "
         "name=photo.JPG\n\nJPEG\n--b\nContent-Disposition: attachment; filename=clip.bmp\n\nBMP\n"
         "--b\nContent-Type: application/octet-stream; name=x.bin\n\nBIN\n--b\n\n\n--b--\n",
         "\x84\xa3",
         {{"photo.JPG", "image/jpeg", "JPEG"}, {"clip.bmp", "text/plain", "BMP"},
          {"x.bin", "application/octet-stream", "BIN"}}},
        {"a SMIL part makes the message related",
         "Content-Type: multipart/related; boundary=b\n\n--b\nContent-Type: application/smil; name=s.smil\n\n"
         "<smil/>\n--b\nContent-Type: text/plain\n\nhi\n--b--\n",
         "\x84\x1d\xb3\x8a<s.smil>\0\x89" "application/smil\0"s,
         {{"s.smil", "application/smil", "<smil/>"}, {".txt", "text/plain", "hi"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Mail m(c.mail);
        ASSERT_NE(m.mail, nullptr);
        // Encoding writes two options of the entry: the message's Content-Type header to
        // QE_KEY_HEADER, and the counted entries to QE_KEY_MESSAGE, which is what read_back can
        // parse.
        mms_encodebody(m.mail->parts, m.qe);
        EXPECT_EQ(m.option(QE_KEY_HEADER), c.contenttype);
        std::vector<Part> parts = read_back(m.option(QE_KEY_MESSAGE));
        // This has to stop the test on a mismatch, as the loop below uses one index for both
        // vectors.
        ASSERT_EQ(parts.size(), c.parts.size());
        for (size_t i = 0; i < parts.size(); i++) {
            SCOPED_TRACE(i);
            // A leading dot in the expected name marks a generated one. Only its "part-" start and
            // its extension are checked; what lies between is left open.
            if (c.parts[i].name[0] == '.') {
                EXPECT_EQ(parts[i].name.rfind("part-", 0), 0u) << parts[i].name;
                EXPECT_TRUE(parts[i].name.ends_with(c.parts[i].name)) << parts[i].name;
            } else {
                EXPECT_EQ(parts[i].name, c.parts[i].name);
            }
            EXPECT_EQ(parts[i].type, c.parts[i].type);
            // Only as many bytes as expected are compared, so extra bytes after the text, such as
            // a line end, do not fail the row.
            EXPECT_EQ(parts[i].data.substr(0, c.parts[i].data.size()), c.parts[i].data);
        }
    }
}

/* The one text part of a body read back: its charcode and text. */
std::pair<int, std::string> text_read_back(const std::string& body)
{
    mms_t* mms = mms_create();
    vbuf_append2(mms->body->body, body.data(), static_cast<int>(body.size()));
    mms_parse_binarybody(mms);
    // The pair stays at -1 and "" unless the body gives exactly one part, so a lost or doubled
    // part shows up as a failed comparison in the caller.
    std::pair<int, std::string> text{-1, ""};
    if (pbuf_size(mms->body->parts) == 1) {
        auto* p = static_cast<mimepart_t*>(pbuf_getat(mms->body->parts, 0));
        text = {p->charset, std::string(vbuf_notnull(p->body), vbuf_length(p->body))};
    }
    mms_destroy(mms);
    return text;
}

// Makes Latin-1 test data from UTF-8 literals: "d\xC3\xA9j\xC3\xA0" with its 6 bytes becomes the 4
// bytes 64 E9 6A E0.
std::string latin1_of(const std::string& utf8)
{
    vbuf_t out;
    vbuf_init0(&out);
    conv_utf8_to_latin1(utf8.data(), static_cast<int>(utf8.size()), &out, '?');
    std::string s(vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    return s;
}

TEST(MmsBody, TextPartsKeepTheirCharset)
{
    // The 8bit transfer encoding puts the UTF-8 bytes into the mail unchanged. The text must come
    // back byte for byte, without the line end that precedes the closing boundary.
    for (const zektest::RoadText& row : zektest::road_texts()) {
        SCOPED_TRACE(row.label);
        Mail m("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; charset=\"UTF-8\"\n"
               "Content-Transfer-Encoding: 8bit\n\n" +
               row.utf8 + "\n--b--\n");
        ASSERT_NE(m.mail, nullptr);
        mms_encodebody(m.mail->parts, m.qe);
        std::pair<int, std::string> read = text_read_back(m.option(QE_KEY_MESSAGE));
        EXPECT_EQ(read.first, CHARCODE_UTF8);
        EXPECT_EQ(read.second, row.utf8);
    }
    // A charset reaches the encoder in one of two ways: declared in a Content-Type field, or set
    // as a charcode on the part. Latin-1 and UTF-8 text keeps its bytes, and the other charsets
    // are converted to UTF-8. The UCS-2 row is big-endian: 04 1F 00 41 is U+041F and "A", which
    // gives D0 9F 41.
    struct Case {
        const char* label;
        std::string declared; /* "" : a part built with the charcode */
        int charcode;
        std::string data;
        int read_charcode;
        std::string read;
    } cases[] = {
        {"latin-1 stays latin-1", "iso-8859-1", 0, latin1_of("d\xC3\xA9j\xC3\xA0"), CHARCODE_LATIN1,
         latin1_of("d\xC3\xA9j\xC3\xA0")},
        {"windows-1251 becomes UTF-8", "windows-1251", 0, "\xCF\xF0\xE8", CHARCODE_UTF8,
         "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"shift_jis becomes UTF-8", "Shift_JIS", 0, "\x82\xA0", CHARCODE_UTF8, "\xE3\x81\x82"},
        {"built UCS-2 becomes UTF-8", "", CHARCODE_UCS2, "\x04\x1F\x00\x41"s, CHARCODE_UTF8, "\xD0\x9F" "A"},
        {"built UTF-8", "", CHARCODE_UTF8, "\xE2\x82\xAC", CHARCODE_UTF8, "\xE2\x82\xAC"},
        {"undeclared ASCII", "", 0, "plain", CHARCODE_LATIN1, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        pbuf_t* headers = nullptr;
        if (!c.declared.empty())
            rfc822_addfield(&headers, "Content-Type", ("text/plain; charset=" + c.declared).c_str());
        // The data buffer is handed to the part and goes away with mimemail_freepart. The header
        // list stays with the test, which frees it before encoding, so the part cannot rely on
        // that list later.
        mimepart_t* part = mimepart_create("text/plain", nullptr, "t.txt", nullptr, nullptr,
                                           vbuf_createbuf2(c.data.data(), static_cast<int>(c.data.size())),
                                           headers);
        pbuf_free(headers);
        // For the declared rows this stores 0, so the encoder has to work out the charset from
        // what the part kept of its Content-Type field.
        part->charset = c.charcode;
        vbuf_t out;
        vbuf_init0(&out);
        // appendmmspart returns the number of entries it wrote and adds no count of its own, so
        // the test puts the count byte in front before reading the body back.
        EXPECT_EQ(appendmmspart(part, &out), 1);
        std::string body = "\x01"s + std::string(vbuf_notnull(&out), vbuf_length(&out));
        vbuf_freeptr(&out);
        mimemail_freepart(part);
        std::pair<int, std::string> read = text_read_back(body);
        EXPECT_EQ(read.first, c.read_charcode);
        EXPECT_EQ(read.second, c.read);
    }
}

/* A mail of n text parts "x". */
std::string mail_of_parts(int n)
{
    std::string mail = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < n; i++)
        mail += "--b\nContent-Type: text/plain\n\nx\n";
    return mail + "--b--\n";
}

TEST(MmsBody, PartsBeyondTheLimitAreRefused)
{
    // Tries both sides of the limit. A mail with exactly MMS_MAX_PARTS parts is encoded; one more
    // gives -1 and leaves both options of the entry unset or empty, so no shortened message is
    // stored.
    for (int n : {MMS_MAX_PARTS, MMS_MAX_PARTS + 1}) {
        SCOPED_TRACE(n);
        Mail m(mail_of_parts(n));
        ASSERT_NE(m.mail, nullptr);
        bool fits = n <= MMS_MAX_PARTS;
        EXPECT_EQ(mms_encodebody(m.mail->parts, m.qe), fits ? 0 : -1);
        EXPECT_EQ(m.option(QE_KEY_HEADER).empty(), !fits);
        EXPECT_EQ(m.option(QE_KEY_MESSAGE).empty(), !fits);
    }
    /* A stored body that announces more is read up to the limit. */
    std::string body = "\x8f\x50"s;
    // The count 8f 50 is 15 * 128 + 80 = 2000, and as many entries really follow, so the limit
    // ends the reading and not a lack of data. Each entry has one header byte, the type 0x83, and
    // no data. The reader counts such empty parts, although the encoder leaves empty leaves out.
    for (int i = 0; i < 2000; i++)
        body += "\x01\x00\x83"s;
    EXPECT_EQ(read_back(body).size(), static_cast<size_t>(MMS_MAX_PARTS));
}

TEST(MmsBody, LeavesWithoutAUsableTypeTakeOneFromTheirName)
{
    // The type is chosen in steps: a usable one is kept, a null, empty or octet-stream one is
    // looked up by the name's extension regardless of case, and text/plain is the last resort for
    // a part without type. In the other direction, a part without name gets a generated one whose
    // extension follows its type, as ".gif" for image/gif.
    struct Case {
        const char* label;
        const char* name;
        const char* type;
        std::string data;
        size_t entries;
        std::string read_name; /* beginning with '.': a generated name with that end */
        std::string read_type;
    } cases[] = {
        {"octet-stream with a listed extension", "photo.JPG", "application/octet-stream", "J", 1, "photo.JPG",
         "image/jpeg"},
        {"no type, a bitmap name", "clip.bmp", nullptr, "B", 1, "clip.bmp", "image/vnd.wap.wbmp"},
        {"an empty type counts as none", "p.png", "", "P", 1, "p.png", "image/png"},
        {"no type, an unlisted extension", "x.bin", nullptr, "X", 1, "x.bin", "text/plain"},
        {"neither name nor type", nullptr, nullptr, "T", 1, ".txt", "text/plain"},
        {"a type without name", nullptr, "image/gif", "G", 1, ".gif", "image/gif"},
        {"an empty leaf is left out", "e.txt", "text/plain", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mimepart_t* part = mimepart_create(c.type, nullptr, c.name, nullptr, nullptr,
                                           vbuf_createbuf2(c.data.data(), static_cast<int>(c.data.size())),
                                           nullptr);
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_EQ(appendmmspart(part, &out), static_cast<int>(c.entries));
        // The count byte says 1 even for the empty leaf, where no entry follows it; the reader
        // then finds no part, which matches the expected 0.
        std::string body = "\x01"s + std::string(vbuf_notnull(&out), vbuf_length(&out));
        vbuf_freeptr(&out);
        mimemail_freepart(part);
        std::vector<Part> parts = read_back(body);
        ASSERT_EQ(parts.size(), c.entries);
        // Without an entry there is no parts[0] to look at.
        if (c.entries == 0)
            continue;
        if (c.read_name[0] == '.')
            EXPECT_TRUE(parts[0].name.starts_with("part-") && parts[0].name.ends_with(c.read_name)) << parts[0].name;
        else
            EXPECT_EQ(parts[0].name, c.read_name);
        EXPECT_EQ(parts[0].type, c.read_type);
        EXPECT_EQ(parts[0].data, c.data);
    }
}

}  // namespace
