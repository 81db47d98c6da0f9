// Mail composition: delivery reports as text and as RFC 3464 notifications,
// the quoted subject, and header values that cannot add header lines.
#include "internet/smtp/smtpmail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/mem.h"
#include "internet/mms/mmsbody.h"
#include "model/queuetype.h"
#include "support/connectors.h"
#include "support/roadtexts.h"
#include "support/testsupport.h"

namespace {

// Composes mails and reports in memory and checks them in two ways: short results byte by byte,
// whole MMS mails and headers by what python's email package reads from them. For an MMS, mm1_body
// builds the stored body, mms_mail turns it into a mail and python_tree gives the mail back as
// text to compare. Options go into the queue entry before the composing call, and results are
// copied out of a vbuf_t before it is freed.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Copies by length and not up to a zero byte: mm1_body and mms_mail pass binary parts through
// here.
std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

TEST(QuotedSubject, SplitsOnlyABracketedStart)
{
    const struct {
        const char* label;
        const char* quoted;
        // The code decides whether and how the text is read: the rows with 2 are never split,
        // those with 3 turn Latin-1 into UTF-8, and the one with 32 keeps its UTF-8.
        int charcode;
        const char* text;
        // Byte offset in the input just after the closing bracket, or -1 when nothing is split.
        // "[Hi] there" gives 4, so the blank stays with the body. The Latin-1 row gives 6 because
        // its four letters are one byte each in the input, although the subject grows to six
        // bytes.
        int bodystart;
        const char* subject;
    } cases[] = {
        {"bracketed word", "[]", 3, "[Hi] there", 4, "Hi"},
        {"no closing bracket", "[]", 3, "[Hi there", -1, ""},
        {"8-bit data never split", "[]", 2, "[Hi] there", -1, ""},
        {"too short", "[]", 3, "[]", -1, ""},
        {"not at the start", "[]", 3, "x[Hi] there", -1, ""},
        {"no setting", nullptr, 3, "[Hi] there", -1, ""},
        {"Latin-1 subject as UTF-8", "[]", 3, "[Gr\xFC\xDF] x", 6, "Gr\xC3\xBC\xC3\x9F"},
        {"UTF-8 subject as it is", "[]", 32, "[\xCE\xA3] x", 4, "\xCE\xA3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vbuf_t subject;
        vbuf_init0(&subject);
        EXPECT_EQ(smtp_quotedsubject(c.quoted, c.charcode, c.text, static_cast<int>(std::strlen(c.text)), &subject),
                  c.bodystart);
        EXPECT_EQ(text_of(&subject), c.subject);
        vbuf_freeptr(&subject);
    }
}

TEST(HeaderValue, LineBreaksBecomeSpaces)
{
    vbuf_t out;
    vbuf_init0(&out);
    // CR and LF are replaced one by one, so CRLF leaves two blanks and a lone LF one. The Bcc text
    // thus stays inside the value and cannot start a header line. With -1 as the length the whole
    // string is taken.
    smtp_append_headervalue(&out, "a\r\nBcc: x@y\nz", -1);
    EXPECT_EQ(text_of(&out), "a  Bcc: x@y z");
    vbuf_freeptr(&out);
}

TEST(AppendNonDefault, LeavesOutDefaultsAndUnset)
{
    vbuf_t out;
    vbuf_init0(&out);
    smtp_appendnondefault(&out, "DLR", 0, 0);
    // INT_MIN differs from the default of -1 and still writes nothing, because it marks an option
    // that is not set.
    smtp_appendnondefault(&out, "DCS", INT_MIN, -1);
    smtp_appendnondefault(&out, "DLR", 1, 0);
    // The line break comes before the option, so the text can be appended to a header whose last
    // line is still open.
    EXPECT_EQ(text_of(&out), "\r\nX-ZEK-Option-DLR: 1");
    vbuf_freeptr(&out);
}

struct Report {
    int status;
    // With a DLR address the readable part names it and an Original-Recipient line appears.
    // Without one the readable part names the destination address and that line is left out.
    // Final-Recipient is the destination address in both cases.
    bool dlraddress;
    const char* subject;
    const char* body;
};

TEST(DeliveryReport, NotificationBytes)
{
    const Report cases[] = {
        {1, true, "Delivery notification (success)",
         "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nYour message (id QE42) was successfully delivered "
         "to\r\nrfc822;me@x.\r\n\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
         "\r\nOriginal-Envelope-ID: QE42\r\n\r\nOriginal-Recipient: rfc822;me@x\r\nFinal-Recipient: "
         "rfc822;4512345678\r\nAction: delivered (1)\r\n\r\n--abc--\r\n"},
        {5, false, "Delivery notification (failure)",
         "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nYour message (id QE42) could not be delivered "
         "to\r\n4512345678.\r\n\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
         "\r\nOriginal-Envelope-ID: QE42\r\n\r\nFinal-Recipient: rfc822;4512345678\r\nAction: failed (5)\r\n\r\n"
         "--abc--\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        zektest::Connector conn("smtpout");
        // This flag selects the multipart notification; PlainTextWithoutDsn leaves it off and gets
        // two plain lines instead.
        conn->flags |= CONNECTOR_FLAGBIT_DSN;
        zektest::Instance cc(conn, 0);
        QE* qe = qe_create();
        // Status 1 must come out as delivered and success, status 5 as failed and failure.
        qe_option_replaceint(qe, XLP_KEY_STATUS, c.status);
        qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, "QE42");
        qe_option_replace(qe, XLP_KEY_DESTADDR, "4512345678");
        if (c.dlraddress)
            qe_option_replace(qe, XLP_KEY_DLRADDRESS, "rfc822;me@x");
        vbuf_t body, subject;
        vbuf_init0(&body);
        vbuf_init0(&subject);
        smtp_builddlr(cc, qe, &body, &subject);
        EXPECT_EQ(text_of(&subject), c.subject);
        EXPECT_EQ(text_of(&body), c.body);
        vbuf_freeptr(&body);
        vbuf_freeptr(&subject);
        qe_free(qe);
    }
}

TEST(DeliveryReport, PlainTextWithoutDsn)
{
    zektest::Connector conn("smtpout");
    zektest::Instance cc(conn, 0);
    QE* qe = qe_create();
    qe_option_replaceint(qe, XLP_KEY_STATUS, 1);
    // The line break inside the id must come out as two blanks, or "X: y" would stand as a line of
    // its own in the report.
    qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, "QE7\r\nX: y");
    vbuf_t body, subject;
    vbuf_init0(&body);
    vbuf_init0(&subject);
    smtp_builddlr(cc, qe, &body, &subject);
    EXPECT_EQ(text_of(&subject), "Delivery receipt");
    EXPECT_EQ(text_of(&body), "Message: QE7  X: y\r\nStatus: 1\r\n");
    vbuf_freeptr(&body);
    vbuf_freeptr(&subject);
    qe_free(qe);
}

// An MMS entry as the incoming side stores it: its MM1 body of entries.
struct MmsPart {
    const char* type;
    const char* name;
    // A std::string, since the data may hold zero bytes.
    std::string data;
};

std::string mm1_body(const std::vector<MmsPart>& parts)
{
    vbuf_t b;
    vbuf_init0(&b);
    // The body opens with the number of entries in one byte. That is enough for the short lists
    // here; a count of 128 or more would need a longer form.
    vbuf_appendbyte(&b, static_cast<int>(parts.size()));
    // Mind the order: the struct has type before name, the call takes name before type, and a swap
    // would still compile.
    for (const auto& p : parts)
        mms_append_part(&b, p.data.data(), static_cast<int>(p.data.size()), p.name, p.type);
    std::string out = text_of(&b);
    vbuf_freeptr(&b);
    return out;
}

// A null boundary leaves the connector's setting untouched, and the mail then gets a generated one
// that starts with "zekpart.".
std::string mms_mail(const std::string& body, const char* boundary)
{
    zektest::Connector conn("smtpout");
    if (boundary != nullptr)
        conn->mimeboundary = xstrdup(boundary);
    zektest::Instance cc(conn, 0);
    QE* qe = qe_create();
    qe_option_replaceint(qe, XLP_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    // Stored with an explicit length so that zero bytes in the parts do not cut the message short.
    qe_option_replace2(qe, XLP_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
    vbuf_t out;
    vbuf_init0(&out);
    smtp_mmstomime(&out, cc, qe, "4511111111@gw.example", "someone@example.org", "Holiday", 0);
    std::string mail = text_of(&out);
    vbuf_freeptr(&out);
    qe_free(qe);
    return mail;
}

// python3's email package reads the mail: one line per part, indented by
// depth: type|name|content-id|disposition|start, and for a leaf |decoded
// bytes in hex.
std::string python_tree(const std::string& mail)
{
    zektest::TempDir dir("zek-smtp-mms");
    dir.write("mail.eml", mail);
    auto r = zektest::run_program({"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/mime/mime_corpus.py",
                                   "--tree", dir.file("mail.eml")});
    // Does not stop the test: a failed run shows python's error text here, and the caller's
    // comparison still follows.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The src names are those of the parts that the test adds next to this presentation.
const char kSmil[] = "<smil><body><par><img src=\"p.gif\"/><text src=\"t.txt\"/></par></body></smil>";

TEST(MmsAsMail, PartsOfTheBodyReadBackByPython)
{
    // Holds each byte value from 0 to 255 once, so zero, CR, LF and 8-bit bytes must all survive
    // the transfer encoding.
    std::string image;
    for (int i = 0; i < 256; i++)
        image += static_cast<char>(i);
    std::string mail = mms_mail(mm1_body({{"application/smil", "s.smil", kSmil},
                                          {"text/plain", "t.txt", "Greetings from Rome\r\n"},
                                          {"image/gif", "p.gif", image}}),
                                "bnd");
    size_t end = mail.find("\r\n\r\n");
    // Has to be fatal: npos + 2 wraps round to 1, and the header would be cut to a single
    // character.
    ASSERT_NE(end, std::string::npos);
    // The two extra bytes keep the line break of the last header line, which the searches below
    // expect after each line.
    std::string header = mail.substr(0, end + 2);
    EXPECT_NE(header.find("From: 4511111111@gw.example\r\nTo: someone@example.org\r\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\r\nSubject: Holiday\r\n"), std::string::npos) << header;
    // The configured boundary "bnd" appears with ".1" added. The SMIL part makes the mail
    // multipart/related, while bodies without one come out as multipart/mixed.
    EXPECT_NE(header.find("\r\nMime-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"bnd.1\"; "
                          "type=\"application/smil\"; start=\"s.smil\"\r\n"),
              std::string::npos)
        << header;
    EXPECT_EQ(python_tree(mail), "multipart/related||||s.smil\n"
                                 "  application/smil|s.smil||attachment||" + zektest::hex_of(kSmil) + "\n"
                                 "  text/plain|t.txt||||" + zektest::hex_of("Greetings from Rome\r\n") + "\n"
                                 "  image/gif|p.gif||||" + zektest::hex_of(image) + "\n");
}

// A subject and a full name of every script, and one in ISO-8859-1 as a
// client of the old kind sets it, read back by python3's email package
// as the characters they are: the header carries them as encoded words.
// (An ASCII full name goes as it is, so the row with a comma has none;
// python's address parser puts a blank between the encoded words of a
// name, which RFC 2047 does not, so only names of one word are set.)
TEST(BasicHeader, SubjectsAndNamesOfEveryScriptReadBack)
{
    std::vector<std::pair<std::string, std::string>> texts;  // as set, as read
    for (const zektest::RoadText& t : zektest::road_texts())
        texts.emplace_back(t.utf8, t.utf8);
    // The literals are split before the last e because a hex escape takes all hex digits that
    // follow, and "\xE9e" would be read as one number.
    texts.emplace_back("Cr\xE8me br\xFBl\xE9" "e", "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e");
    zektest::TempDir dir("zek-smtp-subject");
    for (const auto& [set, read] : texts) {
        SCOPED_TRACE(read.substr(0, 40));
        zektest::Connector conn("smtpout");
        zektest::Instance cc(conn, 0);
        // A name is set only if it has a non-ASCII byte and at most 45 bytes. In Base64, 45 bytes
        // take 60 characters, and 12 more for the UTF-8 encoded-word frame give 72, under the
        // limit of 75 for one word.
        bool named = set.size() <= 45 && !std::all_of(set.begin(), set.end(), [](char c) { return (c & 0x80) == 0; });
        QE* qe = qe_create();
        if (named)
            qe_option_replace2(qe, XLP_KEY_SOURCEFULLNAME, set.data(), static_cast<int>(set.size()));
        vbuf_t out;
        vbuf_init0(&out);
        smtp_genbasicheader(&out, cc, qe, "4511111111@gw.example", "someone@example.org", set.c_str(), 0);
        qe_free(qe);
        std::string header = text_of(&out);
        vbuf_freeptr(&out);
        // Only the lines before Message-ID are checked for 8-bit bytes; if that line is absent,
        // find returns npos and the whole header is checked.
        std::string shown = header.substr(0, header.find("\r\nMessage-ID:"));
        // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative
        // and pass the comparison.
        for (unsigned char c : shown)
            EXPECT_LT(c, 0x80) << shown;
        // The generated header ends without a line break, so the first CRLF closes its last line
        // and the second makes the blank line before the body.
        dir.write("mail.eml", header + "\r\n\r\nbody\r\n");
        auto r = zektest::run_program(
            {"/usr/bin/python3", "-c",
             "import email, email.policy, sys\n"
             "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
             "print(str(m['subject']).encode().hex()); print(m['from'].addresses[0].display_name.encode().hex())\n",
             dir.file("mail.eml")});
        // Python prints the subject and then the display name, in hex to keep the output ASCII.
        // Rows without a name expect an empty second line. The exit status needs no check of its
        // own, as a failed script prints too little to match.
        EXPECT_EQ(r.out, zektest::hex_of(read) + "\n" + zektest::hex_of(named ? read : "") + "\n") << r.err << header;
    }
}

TEST(MmsAsMail, BodiesThatDoNotReadToTheEnd)
{
    std::string good = mm1_body({{"text/plain", "t.txt", "kept"}});
    // A second entry whose data length runs past the end of the body.
    std::string cut = good;
    // Raises the count from 1 to 2, so that the reader goes on to the damaged entry.
    cut[0] = 2;
    // The second byte, 0x7f, announces 127 bytes of data where hardly anything is left. The
    // explicit length 3 takes exactly the three bytes given.
    cut += std::string("\x02\x7f\x83", 3) + "x";
    const struct {
        const char* name;
        std::string body;
        // The cut entry is dropped and the first one kept, so the tree equals that of the whole
        // body. A count of 5 with nothing behind it reads like an empty body.
        std::string tree;
    } cases[] = {
        {"whole", good, "multipart/mixed||||\n  text/plain|t.txt||||" + zektest::hex_of("kept") + "\n"},
        {"second entry cut", cut, "multipart/mixed||||\n  text/plain|t.txt||||" + zektest::hex_of("kept") + "\n"},
        // No part at all: a multipart without delimiters, which python
        // reads as its bare line break.
        {"empty", "", "multipart/mixed|||||0d0a\n"},
        {"count without entries", std::string("\x05", 1), "multipart/mixed|||||0d0a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mail = mms_mail(c.body, nullptr);
        // Only the start of the generated boundary is compared; the tree does not contain it.
        EXPECT_NE(mail.find("\r\nContent-Type: multipart/mixed; boundary=\"zekpart."), std::string::npos) << mail;
        EXPECT_EQ(python_tree(mail), c.tree);
    }
}

}  // namespace
