// The MIME parser: a corpus written by python3's email package must parse
// into the same tree, types, names, ids and decoded bodies as python
// reads; the rules for odd mails, the charset table, the option headers
// and the three searches over a part tree.
#include "internet/mime/mimemail.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/charset.h"
#include "model/xlpkeys.h"
#include "support/testsupport.h"

namespace {

// The option setup runs once, before the first test of the suite. Tests that parse whole mails use
// this fixture; those that call the charset and search functions directly are plain tests and do
// without it.
class MimeParse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xlp_init_options(); }
};

// Owns the parsed mail and frees it on leaving the scope. mail is null when the parser refuses the
// text, so a test checks it before it uses body(), subject() or another field. The object must not
// be copied, as both copies would free the same mail.
struct Mail {
    mimemail_t* mail = nullptr;
    // By default the parser gets the 8-bit target and a maxsize of 0, with which the texts in
    // these tests come through uncut.
    Mail(const std::string& text, int flags = MIMEFLAG_8BIT, int maxsize = 0)
        : mail(mime_parse(text.c_str(), static_cast<int>(text.size()), maxsize, flags, nullptr))
    {
    }
    ~Mail() { mimemail_free(mail); }
    // Taken by length, since a body in UCS-2 contains zero bytes. The subject can be read as a C
    // string because the parser delivers it in UTF-8.
    std::string body() const { return std::string(vbuf_tostring(mail->body), vbuf_length(mail->body)); }
    std::string subject() const { return vbuf_tostring(&mail->subject); }
    mimepart_t* part(int i) const { return static_cast<mimepart_t*>(pbuf_getat(mail->parts, i)); }
};

std::string lower(std::string s)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

// Appends one line per part, indented by two spaces per depth, and descends into multiparts. The
// text has to match the .tree files of the corpus script byte by byte, so a change of the format
// must be made in both places.
void render(const pbuf_t* parts, int depth, std::string& out)
{
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto* p = static_cast<const mimepart_t*>(pbuf_getat(parts, i));
        const rfc822_headerfield_t* disposition = rfc822_findheader(p->headers, "Content-Disposition");
        // Reduced below to the bare value: "Attachment; filename=x" becomes "attachment". Without
        // a semicolon find returns npos and substr keeps the whole value, and a part without the
        // header gives an empty field.
        std::string dispvalue = disposition ? lower(disposition->value) : "";
        out += std::string(2 * depth, ' ') + lower(p->content_type ? p->content_type : "") + "|" +
               (p->name ? p->name : "") + "|" + (p->id ? p->id : "") + "|" +
               dispvalue.substr(0, dispvalue.find(';')) + "|" + (p->related_start ? p->related_start : "");
        // A multipart ends its line after the start field, while a leaf adds one more bar and its
        // decoded body in hex. An empty leaf therefore still differs from a multipart by that bar.
        if (p->parts) {
            out += "\n";
            render(p->parts, depth + 1, out);
        } else {
            out += "|" + zektest::hex_of(std::string(vbuf_tostring(p->body), vbuf_length(p->body))) + "\n";
        }
    }
}

TEST_F(MimeParse, SameTreeAsPythonEmail)
{
    zektest::TempDir dir("zek-mime-corpus");
    // The script gets a directory and fills it with pairs of files: a mail in NAME.eml and
    // python's reading of it in NAME.tree.
    auto r = zektest::run_program(
        {"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/mime/mime_corpus.py", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Keeps the names that end in ".eml" and have something before it, which also skips the
        // directory entries "." and "..".
        if (n.size() > 4 && n.substr(n.size() - 4) == ".eml")
            names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
    // Guards the loop below, which would pass without checking anything if the script wrote no
    // mails. The number has to follow when a mail is added to the corpus.
    EXPECT_EQ(names.size(), 14u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Mail m(zektest::read_file(dir.file(name + ".eml")));
        ASSERT_NE(m.mail, nullptr);
        // The subject comes first, in hex, so that line breaks and non-ASCII characters in it
        // cannot disturb the line format.
        std::string ours = "subject:" + zektest::hex_of(m.subject()) + "\n";
        render(m.mail->parts, 0, ours);
        EXPECT_EQ(ours, zektest::read_file(dir.file(name + ".tree")));
        // Corpus mails whose names begin with "related" also serve the searches. The SMIL part and
        // the text part must be found in a parsed tree, and the text part must be marked as UCS-2.
        if (name.rfind("related", 0) == 0) {
            mimepart_t* smil = mime_findsmil(m.mail->parts);
            ASSERT_NE(smil, nullptr);
            EXPECT_STREQ(smil->name, "pres.smil");
            mimepart_t* text = mime_findpart(m.mail->parts, "text");
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text->name, "text.txt");
            EXPECT_EQ(text->charset, CHARCODE_UCS2);
        }
    }
}

// Each row checks three results of one parse: the collected text, the decoded leaves and the
// subject. Collected text and leaves can differ: CRLF becomes LF in the first and stays in the
// second, and an HTML leaf adds nothing to the collected text. In the row "two parts" the texts
// "a" and "b" join to "ab", since the CRLF before a delimiter belongs to the delimiter.
TEST_F(MimeParse, OddMails)
{
    struct Case {
        const char* label;
        std::string text;
        std::string body;      // the collected message text
        std::string leaves;    // the decoded leaves, joined by "|"
        std::string subject;
    } cases[] = {
        {"no MIME fields", "Subject: hi\r\n\r\nhello", "hello", "hello", "hi"},
        {"two parts", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\na\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nb\r\n--b--\r\n",
         "ab", "a|b", ""},
        {"empty header block of a later part",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nfirst\r\n--b\r\n\r\nsecond line\r\n--b--\r\n",
         "firstsecond line", "first|second line", ""},
        {"bare line feeds", "Subject: x\n\nhello\n", "hello\n", "hello\n", "x"},
        {"bare line feeds in a multipart",
         "Content-Type: multipart/mixed; boundary=b\n\npreamble\n--b\nContent-Type: text/plain\n\none\n--b\n\ntwo\n"
         "--b--\nepilogue\n",
         "onetwo", "one|two", ""},
        {"no empty line", "A: 1\r\nno colon\r\nB: 2", "", "", ""},
        {"missing delimiter keeps the rest",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nall the rest\r\n--c--\r\n",
         "all the rest\n--c--\n", "all the rest\r\n--c--\r\n", ""},
        {"first delimiter never found", "Content-Type: multipart/mixed; boundary=b\r\n\r\nno parts\r\n", "", "", ""},
        {"the space between two encoded words is no text",
         "Subject: =?utf-8?B?aMOkbGzDtg==?= =?ISO-8859-1?Q?w=F6rld_x?=\r\n\r\n", "", "", "hällöwörld x"},
        {"unknown encoding letter", "Subject: a =?utf-8?x?abc?= b\r\n\r\n", "", "", "a  b"},
        {"unclosed word dropped", "Subject: a =?utf-8?q?abc\r\n\r\n", "", "", "a "},
        {"UTF-8 outside Latin-1", "Subject: =?utf-8?b?4pyTIG9r?=\r\n\r\n", "", "", "✓ ok"},
        {"UTF-8 word with a euro", "Subject: =?UTF-8?Q?H=C3=A9llo_=E2=82=AC?=\r\n\r\n", "", "", "Héllo €"},
        {"Shift_JIS word", "Subject: =?Shift_JIS?B?k/qWe4zq?=\r\n\r\n", "", "", "日本語"},
        {"ISO-2022-JP word", "Subject: =?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=\r\n\r\n", "", "", "日本"},
        {"KOI8-R word", "Subject: =?koi8-r?Q?=F0=D2=C9=D7=C5=D4?=\r\n\r\n", "", "", "Привет"},
        {"word in an unknown charset kept as written", "Subject: =?x-none?q?abc?= d\r\n\r\n", "", "",
         "=?x-none?q?abc?= d"},
        {"raw Latin-1 outside words", "Subject: caf\xe9\r\n\r\n", "", "", "café"},
        {"raw UTF-8 outside words", "Subject: café\r\n\r\n", "", "", "café"},
        {"over-long word kept", "Subject: =?utf-8?q?" + std::string(1100, 'a') + "?=\r\n\r\n", "", "",
         "=?utf-8?q?" + std::string(1100, 'a') + "?="},
        {"subject cut at semicolon", "Subject: \"quoted\" one; two\r\n\r\n", "", "", "quoted one"},
        {"text/html in koi8-r is stored", "Content-Type: text/html; charset=koi8-r\r\n\r\n<p>", "", "<p>", ""},
        {"quoted-printable", "Content-Transfer-Encoding: Quoted-Printable\r\n\r\na=3Db=\r\nc_d", "a=bc_d",
         "a=bc_d", ""},
        {"octet stream drops carriage returns", "Content-Type: application/octet-stream\r\n\r\nx\r\ny", "x\ny",
         "x\r\ny", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Mail m(c.text);
        // Even the rows with a broken structure expect a mail. A multipart whose first delimiter
        // is missing gives an empty one and is not refused.
        ASSERT_NE(m.mail, nullptr);
        EXPECT_EQ(m.body(), c.body);
        std::string leaves;
        std::vector<const pbuf_t*> todo = {m.mail->parts};
        // A std::function and not auto, because the lambda has to name itself to descend into
        // nested multiparts.
        std::function<void(const pbuf_t*)> walk = [&](const pbuf_t* parts) {
            for (int i = 0; i < pbuf_size(parts); i++) {
                auto* p = static_cast<const mimepart_t*>(pbuf_getat(parts, i));
                // Multiparts add nothing of their own. The separator is put in front of a leaf
                // once some text has been collected, so an empty first leaf leaves no trace in the
                // result.
                if (p->parts)
                    walk(p->parts);
                else
                    leaves += (leaves.empty() ? "" : "|") + std::string(vbuf_tostring(p->body), vbuf_length(p->body));
            }
        };
        walk(m.mail->parts);
        EXPECT_EQ(leaves, c.leaves);
        EXPECT_EQ(m.subject(), c.subject);
    }
}

/* Mails as common mail programs write them: subjects folded into encoded
 * words, texts in several charsets with CRLF line ends, flowed texts. The
 * text as its writer meant it, lines ending in LF whatever the charset. */
TEST_F(MimeParse, TextAsItsClientWroteIt)
{
    // Some rules behind the rows: a fold between two encoded words vanishes, while a fold in plain
    // text becomes one space. In flowed text a line ending in a space joins the next, so "This is
    // a long " and "sentence." become one line, and DelSp=yes also removes that space, giving
    // "Dienstag". The signature line "-- " ends in a space too but is not joined.
    struct Case {
        const char* label;
        std::string text;
        std::string body; // Latin-1
        std::string subject;
    } cases[] = {
        {"subject folded into B words (python, Thunderbird, Gmail)",
         "Subject: =?utf-8?b?TcO2dGUgbsOkc3RhIHRpc2RhZyBvbSBwcm9qZWt0ZXQgb2No?=\r\n"
         " =?utf-8?b?IERpZW5zdGFnIC8gzqPPhc69zqzOvc+EzrfPg863IGY=?=\r\n"
         "\t=?utf-8?b?w7ZyIGFsbGEgZGVsdGFnYXJlIGkgZ3J1cHBlbg==?=\r\n\r\nhi",
         "hi", "Möte nästa tisdag om projektet och Dienstag / Συνάντηση för alla deltagare i gruppen"},
        {"a word cut in two by a fold", "Subject: =?UTF-8?Q?Tr=C3=A4ffen_am_Diensta?=\r\n =?UTF-8?Q?g?=\r\n\r\n", "",
         "Träffen am Dienstag"},
        {"a folded plain subject keeps its space", "Subject: Meeting on\r\n Tuesday\r\n\r\n", "", "Meeting on Tuesday"},
        {"text after a word keeps its space", "Subject: =?utf-8?q?caf=C3=A9?= at noon\r\n\r\n", "", "café at noon"},
        {"UTF-8 lines", "Content-Type: text/plain; charset=utf-8\r\n\r\nline one\r\nl\xc3\xa4ne two\r\n",
         "line one\nl\xe4ne two\n", ""},
        {"us-ascii lines", "Content-Type: text/plain; charset=us-ascii\r\n\r\nline one\r\nline two\r\n",
         "line one\nline two\n", ""},
        {"ISO-8859-1 lines", "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nline one\r\nl\xe4ne two\r\n",
         "line one\nl\xe4ne two\n", ""},
        {"quoted-printable UTF-8 lines",
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "a=C3=A4\r\nb\r\n",
         "a\xe4\nb\n", ""},
        {"flowed text joined",
         "Content-Type: text/plain; charset=utf-8; format=flowed\r\n\r\nThis is a long \r\nsentence.\r\n\r\n"
         "New para.\r\n",
         "This is a long sentence.\n\nNew para.\n", ""},
        {"flowed with DelSp=yes",
         "Content-Type: text/plain; charset=\"UTF-8\"; format=flowed; delsp=yes\r\n\r\nDienst \r\nag comes\r\n",
         "Dienstag comes\n", ""},
        {"flowed quotes, stuffing and signature",
         "Content-Type: text/plain; format=flowed\r\n\r\n> quoted \r\n> text\r\n From here\r\n-- \r\nsig\r\n",
         "> quoted text\nFrom here\n-- \nsig\n", ""},
        {"flowed into a line of another quote depth stops",
         "Content-Type: text/plain; format=flowed\r\n\r\n> one \r\ntwo\r\n", "> one \ntwo\n", ""},
        {"a fixed text keeps its trailing spaces", "Content-Type: text/plain\r\n\r\nkeep \r\nthis\r\n",
         "keep \nthis\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With Latin-1 as target each character of the body is one byte, so UTF-8 C3 A4 is
        // expected as E4. The subject stays UTF-8 whatever the target.
        Mail m(c.text, MIMEFLAG_LATIN1);
        ASSERT_NE(m.mail, nullptr);
        // Compared in hex, so that a failure shows the differing bytes and not unprintable text.
        EXPECT_EQ(zektest::hex_of(m.body()), zektest::hex_of(c.body)) << m.body();
        EXPECT_EQ(m.subject(), c.subject);
    }
}

TEST_F(MimeParse, TopLevelFields)
{
    Mail m("From: \"A Sender\" <a@example.com>\r\nTo: b@example.com; x=1\r\nX-Priority: 1\r\n"
           "Message-Id: <id@host>\r\nReferences: <r@host>\r\n\r\nbody");
    ASSERT_NE(m.mail, nullptr);
    // The quotes around the display name are removed and the address stays in angle brackets. The
    // recipient below is cut at the semicolon, so "; x=1" is lost.
    EXPECT_STREQ(m.mail->from, "A Sender <a@example.com>");
    EXPECT_STREQ(m.mail->to, "b@example.com");
    // Priority is a flag here: "1" and "High" both give 1, and "3" gives 0.
    EXPECT_EQ(m.mail->priority, 1);
    // Message-Id and References are stored as options of the mail, with their angle brackets.
    EXPECT_STREQ(xlp_oh_get(&m.mail->oh, XLP_KEY_MESSAGEID), "<id@host>");
    EXPECT_STREQ(xlp_oh_get(&m.mail->oh, XLP_KEY_REFERENCES), "<r@host>");
    // The field was sent as "X-Priority", so the lookup ignores case. Fields the parser has
    // evaluated stay in the header list, which is why the count below is all five.
    ASSERT_NE(rfc822_findheader(m.mail->headers, "x-priority"), nullptr);
    EXPECT_EQ(pbuf_size(m.mail->headers), 5);
    Mail high("X-Priority: High\r\n\r\n");
    EXPECT_EQ(high.mail->priority, 1);
    Mail normal("X-Priority: 3\r\n\r\n");
    EXPECT_EQ(normal.mail->priority, 0);
}

TEST_F(MimeParse, MailEntryKeepsTheTextAfterTheHeader)
{
    std::string text = "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n";
    // For the e-mail message type the parser stops after the header and keeps the rest unparsed.
    // The charcode 0 at the end leads to the 8-bit flag in mimeflags.
    mimemail_t* mail =
        mime_parse2(text.c_str(), static_cast<int>(text.size()), 0, XLP_MSGTYPE_EMAIL, 1, 1, nullptr, 0);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->parts, nullptr);
    // The body begins with the CRLF of the empty line that ends the header, and the delimiters
    // after it stay as they came.
    EXPECT_STREQ(vbuf_tostring(mail->body), "\r\n--b\r\n\r\nx\r\n--b--\r\n");
    EXPECT_STREQ(vbuf_tostring(&mail->subject), "s");
    EXPECT_EQ(mail->mimeflags, MIMEFLAG_HEADERONLY | MIMEFLAG_8BIT);
    mimemail_free(mail);
    // The same text with message type 1 and a Latin-1 charcode gives other flags: subject and
    // sender are requested, and the header-only flag is gone.
    mail = mime_parse2(text.c_str(), static_cast<int>(text.size()), 0, 1, 1, 1, nullptr, CHARCODE_LATIN1);
    EXPECT_EQ(mail->mimeflags, MIMEFLAG_SUBJECT | MIMEFLAG_SENDER | MIMEFLAG_LATIN1);
    mimemail_free(mail);
}

// Option headers of the top level and of a part below it end up in the one option set of the mail.
// The prefix is matched without regard to case, as the part writes it in small letters.
TEST_F(MimeParse, OptionHeadersOfAnyPart)
{
    Mail m("X-ZEK-Option-ROUTE: smsc1\r\nX-ZEK-Option-DESTADDR: 123\r\nX-ZEK-Option-USERNAME: root\r\n"
           "X-ZEK-Option-SOURCEADDR: 456\r\nX-ZEK-Option-NOSUCHKEY: 1\r\nX-ZEK-Option-MSGTYPE: 2\r\n"
           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nx-zek-option-DLR: 1\r\n\r\ntext\r\n--b--\r\n");
    ASSERT_NE(m.mail, nullptr);
    EXPECT_STREQ(xlp_oh_get(&m.mail->oh, XLP_KEY_ROUTE), "smsc1");
    EXPECT_STREQ(xlp_oh_get(&m.mail->oh, XLP_KEY_DLR), "1");
    EXPECT_STREQ(xlp_oh_get(&m.mail->oh, XLP_KEY_MSGTYPE), "2");
    // These three keys are known to the program but are not accepted from a mail, so the lookup
    // must find nothing.
    EXPECT_EQ(xlp_oh_get(&m.mail->oh, XLP_KEY_DESTADDR), nullptr);
    EXPECT_EQ(xlp_oh_get(&m.mail->oh, XLP_KEY_USERNAME), nullptr);
    EXPECT_EQ(xlp_oh_get(&m.mail->oh, XLP_KEY_SOURCEADDR), nullptr);
    // ROUTE, MSGTYPE and DLR remain. The unknown key is skipped without making the parser refuse
    // the mail.
    EXPECT_EQ(m.mail->oh.noptions, 3);
}

TEST_F(MimeParse, TextInAnUnknownCharsetIsLeftOutNotTheMail)
{
    /* A mail that is nothing but such a text has nothing left to deliver. */
    Mail m("Content-Type: text/plain; charset=x-unknown\r\n\r\ntext");
    EXPECT_EQ(m.mail, nullptr);
    Mail nested("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; "
                "charset=utf-8\r\n\r\nok\r\n--b\r\nContent-Type: text/plain; charset=x-unknown\r\n\r\nbad\r\n"
                "--b--\r\n");
    ASSERT_NE(nested.mail, nullptr);
    // The text of the unreadable part is missing and that of its neighbour is kept. The length 4
    // is needed because the literal starts with a zero byte and would otherwise give an empty
    // string.
    EXPECT_EQ(nested.body(), std::string("\0o\0k", 4));
    EXPECT_EQ(nested.mail->charset, CHARCODE_UCS2);
}

TEST_F(MimeParse, OnlyTheTextPartSetsTheMailCharset)
{
    /* What every mail program sends: a UTF-8 text part and its UTF-8 HTML
     * alternative. */
    Mail m("Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\npl\xc3\xa1\r\n--b\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n<p>pl\xc3\xa1</p>\r\n--b--\r\n");
    ASSERT_NE(m.mail, nullptr);
    // Three characters in two bytes each. The text of the HTML part is not appended, and its
    // charset does not affect the code of the mail.
    EXPECT_EQ(m.body(), std::string("\0p\0l\0\xe1", 6));
    EXPECT_EQ(m.mail->charset, CHARCODE_UCS2);
}

/* The text parts of one mail in different character sets make one text
 * in one code that holds every character of each: UCS-2 where a part
 * needs it, else GSM for a GSM target, else Latin-1. Texts of one code
 * are joined as they are. */
TEST_F(MimeParse, TextPartsOfDifferentCharsetsMakeOneText)
{
    // Both arguments are complete parts, header block included, so a row can also pass a part with
    // a transfer encoding of its own, as the UCS-2 row does.
    auto mail_of = [](const std::string& first, const std::string& second) {
        return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + first + "\r\n--b\r\n" + second +
               "\r\n--b--\r\n";
    };
    // A null charset leaves the parameter out altogether, which is a different case from naming
    // us-ascii.
    auto text = [](const char* charset, const std::string& body) {
        return std::string("Content-Type: text/plain") + (charset ? std::string("; charset=") + charset : "") +
               "\r\n\r\n" + body;
    };
    // Its line break is CRLF here and LF in the expected texts, because the parser drops the
    // carriage return in each of the rows that use it.
    const std::string footer = "-- \r\nlist@example.org";
    // Two rows show how the common code is chosen: GSM byte 04 is "è", which Latin-1 has, so the
    // mail becomes Latin-1; GSM byte 10 is a Greek delta, which it lacks, so the mail becomes
    // UCS-2. Some literals are split before a digit, because the compiler would otherwise read the
    // digit as part of the hex escape.
    struct Case {
        const char* label;
        int flags;
        std::string mail;
        int charcode;
        std::string utf8; // the whole text
    } cases[] = {
        {"UTF-8 body and us-ascii footer", MIMEFLAG_8BIT,
         mail_of(text("utf-8", "Ahoj sv\xc4\x9bte "), text("us-ascii", footer)), CHARCODE_UCS2,
         "Ahoj sv\xc4\x9bte -- \nlist@example.org"},
        {"UTF-8 body and footer without charset", MIMEFLAG_8BIT,
         mail_of(text("utf-8", "\xce\xa3 "), text(nullptr, footer)), CHARCODE_UCS2, "\xce\xa3 -- \nlist@example.org"},
        {"Latin-1 then UTF-8", MIMEFLAG_8BIT, mail_of(text("iso-8859-1", "caf\xe9 "), text("utf-8", "\xe2\x82\xac" "5")),
         CHARCODE_UCS2, "caf\xc3\xa9 \xe2\x82\xac" "5"},
        {"UCS-2 then us-ascii", MIMEFLAG_8BIT,
         mail_of("Content-Type: text/plain; charset=ucs-2\r\nContent-Transfer-Encoding: base64\r\n\r\nA6MAIA==",
                 text("us-ascii", "ok")),
         CHARCODE_UCS2, "\xce\xa3 ok"},
        {"GSM then Latin-1 that holds both", MIMEFLAG_8BIT, mail_of(text("gsm-7", "x\x04 "), text("iso-8859-1", "\xe9")),
         CHARCODE_LATIN1, "x\xc3\xa8 \xc3\xa9"},
        {"GSM with Greek then Latin-1", MIMEFLAG_8BIT, mail_of(text("gsm-7", "\x10 "), text("iso-8859-1", "\xe9")),
         CHARCODE_UCS2, "\xce\x94 \xc3\xa9"},
        {"for GSM: UTF-8 body and footer without charset", MIMEFLAG_GSM,
         mail_of(text("utf-8", "\xce\xa3 "), text(nullptr, footer)), CHARCODE_GSM7,
         "\xce\xa3 -- \nlist@example.org"},
        {"one charset: us-ascii twice", MIMEFLAG_8BIT, mail_of(text("us-ascii", "a "), text("us-ascii", "b")),
         CHARCODE_LATIN1, "a b"},
        {"one charset: UTF-8 twice", MIMEFLAG_8BIT, mail_of(text("utf-8", "\xc4\x9b "), text("utf-8", "\xce\xa3")),
         CHARCODE_UCS2, "\xc4\x9b \xce\xa3"},
        {"one byte sets alike: no charset and Latin-1", MIMEFLAG_8BIT,
         mail_of(text(nullptr, "a "), text("iso-8859-1", "\xe9")), CHARCODE_LATIN1, "a \xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Mail m(c.mail, c.flags);
        ASSERT_NE(m.mail, nullptr);
        EXPECT_EQ(m.mail->charset, c.charcode);
        vbuf_t utf8;
        vbuf_init0(&utf8);
        // Converting from the code the mail claims tests the label and the bytes together: a right
        // text with a wrong charset would come out garbled. It also lets all rows be written in
        // UTF-8.
        xstrcharset2(vbuf_notnull(m.mail->body), vbuf_length(m.mail->body), m.mail->charset, CHARCODE_UTF8, &utf8);
        EXPECT_EQ(std::string(vbuf_notnull(&utf8), vbuf_length(&utf8)), c.utf8) << zektest::hex_of(m.body());
        vbuf_freeptr(&utf8);
    }
}

// Under the same 8-bit target the result depends on the charset of the part: the windows-1252 row
// stays in single bytes and is labelled Latin-1, while the other rows become UCS-2.
TEST_F(MimeParse, TextPartsInSetsOfTheSystemConverter)
{
    struct Case {
        const char* label;
        const char* charset;
        std::string bytes;
        std::string body;
        int charcode;
    } cases[] = {
        {"Shift_JIS", "Shift_JIS", "\x93\xfa\x96\x7b", std::string("\x65\xe5\x67\x2c", 4), CHARCODE_UCS2},
        {"ISO-2022-JP", "iso-2022-jp", "\x1b$BF|K\\\x1b(B", std::string("\x65\xe5\x67\x2c", 4), CHARCODE_UCS2},
        {"ISO-8859-15 euro", "iso-8859-15", "\xa4", std::string("\x20\xac", 2), CHARCODE_UCS2},
        {"windows-1252 keeps Latin-1", "windows-1252", "caf\xe9", "caf\xe9", CHARCODE_LATIN1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The bytes are put into the mail raw, without a transfer encoding, so the parser must
        // pass escape characters and bytes above 127 on to the converter.
        Mail m(std::string("Content-Type: text/plain; charset=") + c.charset + "\r\n\r\n" + c.bytes);
        ASSERT_NE(m.mail, nullptr);
        EXPECT_EQ(zektest::hex_of(m.body()), zektest::hex_of(c.body));
        EXPECT_EQ(m.mail->charset, c.charcode);
    }
}

TEST_F(MimeParse, DeepNestingStops)
{
    std::string text;
    // Opens 40 multiparts inside each other and closes none of them. The number has to stay above
    // MIME_MAXDEPTH, or the limit would not be reached.
    for (int i = 0; i < 40; i++)
        text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
                "\r\n";
    text += "Content-Type: text/plain\r\n\r\nleaf\r\n";
    Mail m(text);
    ASSERT_NE(m.mail, nullptr);
    int depth = 0;
    const pbuf_t* parts = m.mail->parts;
    const mimepart_t* p = nullptr;
    // Follows the first child downwards and counts the levels that have children. On leaving the
    // loop p is the first part without a list of its own, or null if a list was empty, which the
    // assertion below catches.
    while ((p = static_cast<const mimepart_t*>(pbuf_getat(parts, 0))) && p->parts) {
        depth++;
        parts = p->parts;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(depth, MIME_MAXDEPTH);
    // The multipart at the limit is kept as a leaf: its type still says multipart, but its content
    // is left unparsed, so the text of the innermost part is found in its body.
    EXPECT_STREQ(p->content_type, "multipart/mixed");
    EXPECT_NE(std::string(vbuf_tostring(p->body)).find("leaf"), std::string::npos);
}

/* Parts of any kind count, empty ones and multiparts too: a mail of one
 * multipart holding n - 1 empty parts has n. */
TEST_F(MimeParse, PartsBeyondTheLimitFail)
{
    // Tests both sides of the limit, so an error by one in either direction shows.
    for (int n : {MIME_MAXPARTS, MIME_MAXPARTS + 1}) {
        SCOPED_TRACE(n);
        std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
        // Starts at 1 because the enclosing multipart counts as a part itself; the loop adds the
        // other n - 1.
        for (int i = 1; i < n; i++)
            text += "--b\r\n\r\n\r\n";
        Mail m(text + "--b--\r\n");
        // One part too many makes the whole parse fail with null. The mail is not delivered with
        // the surplus parts cut off.
        EXPECT_EQ(m.mail != nullptr, n <= MIME_MAXPARTS);
    }
}

TEST_F(MimeParse, LongBoundaryUsesItsFirst250Characters)
{
    std::string b(300, 'q');
    // The opening delimiter carries the first 250 of the 300 characters and the closing one
    // carries all of them. Both must be recognised, so the comparison covers the first 250 and
    // ignores what follows.
    std::string text = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b.substr(0, 250) +
                       "\r\n\r\none\r\n--" + b + "--\r\n";
    Mail m(text);
    ASSERT_NE(m.mail, nullptr);
    EXPECT_EQ(m.body(), "one");
}

// Calls the converter directly, without a parsed mail around it. A row names the charset of the
// input and the target flag, and states the return value, the converted bytes and the charcode
// reported back.
TEST(MimeCharset, Table)
{
    // A value that no row expects as a charcode. If it is still there after the call, the
    // converter did not write to its output argument.
    constexpr int unchanged = -7;
    struct Case {
        const char* charset;
        std::string in;
        // Becomes the mimeflags of the mail. With 0, no target at all, the result depends on the
        // input: a Latin-1 "é" stays one Latin-1 byte with code 3, while the same letter in UTF-8
        // becomes GSM with code 1.
        int target;
        // 0 also covers rows where nothing is appended, such as UCS-2 input for a GSM target. The
        // rows with an unknown charset expect -1, and they leave buffer and code untouched.
        int result;
        // A character the target lacks is replaced by "?", as the check mark in the Latin-1 row
        // shows. Carriage returns are dropped from converted text, but in gsm-7 input for a GSM or
        // 8-bit target the byte 0D is kept.
        std::string out;
        int code;
    } cases[] = {
        {nullptr, "a\r\nb", MIMEFLAG_GSM, 0, "a\nb", unchanged},
        {nullptr, "a\r\nb", MIMEFLAG_UCS2, 0, "a\nb", unchanged},
        {"ISO-8859-1", "\xe9", MIMEFLAG_GSM, 0, "\x05", 1},
        {"latin1", "\xe9", MIMEFLAG_LATIN1, 0, "\xe9", 3},
        {"iso-8859-15", "\xe9", MIMEFLAG_UCS2, 0, std::string("\0\xe9", 2), 4},
        {"latin-1", "\xe9\r", MIMEFLAG_8BIT, 0, "\xe9", 3},
        {"latin1", "\xe9", 0, 0, "\xe9", 3},
        {"us-ascii", "ab", MIMEFLAG_GSM, 0, "ab", 1},
        {"windows-1252", "ab", MIMEFLAG_LATIN1, 0, "ab", 3},
        {"iso-8859-2", "ab", MIMEFLAG_UCS2, 0, std::string("\0a\0b", 4), 4},
        {"us-ascii", "ab", MIMEFLAG_8BIT, 0, "ab", 3},
        {"utf-8", "\xc3\xa9", MIMEFLAG_GSM, 0, "\x05", 1},
        {"UTF8", "\xc3\xa9\xe2\x9c\x93", MIMEFLAG_LATIN1, 0, "\xe9?", 3},
        {"utf-8", "\xc3\xa9", MIMEFLAG_UCS2, 0, std::string("\0\xe9", 2), 4},
        {"utf-8", "\xc3\xa9", MIMEFLAG_8BIT, 0, std::string("\0\xe9", 2), 4},
        {"utf-8", "\xc3\xa9", 0, 0, "\x05", 1},
        {"utf-8", "a\r\nb", MIMEFLAG_GSM, 0, "a\nb", 1},
        {"utf-8", "a\r\nb", MIMEFLAG_UCS2, 0, std::string("\0a\0\n\0b", 6), 4},
        {"utf-8", "a\r\nb", MIMEFLAG_LATIN1, 0, "a\nb", 3},
        {"iso-8859-1", "a\r\nb", MIMEFLAG_GSM, 0, "a\nb", 1},
        {"iso-8859-1", "a\r\nb", MIMEFLAG_UCS2, 0, std::string("\0a\0\n\0b", 6), 4},
        {"us-ascii", "a\r\nb", MIMEFLAG_GSM, 0, "a\nb", 1},
        {"ucs-2", std::string("\0A", 2), MIMEFLAG_GSM, 0, "", unchanged},
        {"UCS2", std::string("\0A", 2), MIMEFLAG_LATIN1, 0, "", unchanged},
        {"ISO-10646-UCS-2", std::string("\0A", 2), MIMEFLAG_UCS2, 0, "", unchanged},
        {"ucs-2", std::string("\0A", 2), MIMEFLAG_8BIT, 0, std::string("\0A", 2), 4},
        {"ucs-2", std::string("\0A", 2), 0, 0, "", unchanged},
        {"ucs2", std::string("\x01\x0d\x0d\x05\0\r\0\n", 8), MIMEFLAG_8BIT, 0,
         std::string("\x01\x0d\x0d\x05\0\n", 6), 4},
        {"8bit", "\x01\x02", MIMEFLAG_GSM, 0, "", unchanged},
        {"8bit", "\x01\x02", MIMEFLAG_8BIT, 0, "\x01\x02", 2},
        {"8bit", "\x01\x02", 0, 0, "", unchanged},
        {"gsm-7", "\x05\r", MIMEFLAG_GSM, 0, "\x05\r", 1},
        {"IA5", "\x05", MIMEFLAG_LATIN1, 0, "\xe9", 3},
        {"ia5", "\x05", MIMEFLAG_UCS2, 0, std::string("\0\xe9", 2), 4},
        {"gsm-7", "\x05\r", MIMEFLAG_8BIT, 0, "\x05\r", 1},
        {"koi8-r", "\xf0", MIMEFLAG_UCS2, 0, std::string("\x04\x1f", 2), 4},
        {"x-no-such-charset", "x", MIMEFLAG_GSM, -1, "", unchanged},
        {"x-no-such-charset", "x", MIMEFLAG_8BIT, -1, "", unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset ? c.charset : "(none)") + " to " + std::to_string(c.target));
        // Each row gets a fresh mail and buffer, so that no charset or text of an earlier row can
        // influence it.
        mimemail_t* mail = mimemail_create();
        mail->mimeflags = c.target;
        vbuf_t out;
        vbuf_init0(&out);
        int code = unchanged;
        EXPECT_EQ(mime_append_converted(&out, mail, c.in.data(), static_cast<int>(c.in.size()), c.charset, &code),
                  c.result);
        EXPECT_EQ(std::string(vbuf_tostring(&out), vbuf_length(&out)), c.out);
        EXPECT_EQ(code, c.code);
        vbuf_freeptr(&out);
        mimemail_free(mail);
    }
}

/* Two-byte text loses its carriage-return characters only: "č" (U+010D),
 * a U+0Dxx character and CRLF line ends arrive as the same text labelled
 * utf-16 (big-endian, with its byte-order mark) does. */
TEST_F(MimeParse, TwoByteTextKeepsEveryCharacterButTheCarriageReturns)
{
    // Six characters in twelve bytes. Removing each byte 0D would destroy both 010D and 0D05 and
    // shift all that follows, so the filter must look at whole two-byte units. The explicit length
    // keeps the zero bytes.
    const std::string expected("\x01\x0d\0\n\x0d\x05\0\n\0o\0k", 12);
    struct Case {
        const char* charset;
        const char* base64;
    } cases[] = {
        {"utf-16", "/v8BDQANAAoNBQANAAoAbwBr"},
        {"ucs-2", "AQ0ADQAKDQUADQAKAG8Aaw=="},
        {"UCS2", "AQ0ADQAKDQUADQAKAG8Aaw=="},
        {"ISO-10646-UCS-2", "AQ0ADQAKDQUADQAKAG8Aaw=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        // The text is sent in base64 because its bytes 0D and 0A would otherwise look like line
        // ends of the mail.
        Mail m(std::string("Content-Type: text/plain; charset=") + c.charset +
               "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + c.base64 + "\r\n");
        ASSERT_NE(m.mail, nullptr);
        EXPECT_EQ(zektest::hex_of(m.body()), zektest::hex_of(expected));
        EXPECT_EQ(m.mail->charset, CHARCODE_UCS2);
    }
}

TEST(MimeCharset, GsmInputCutAtMaxsize)
{
    mimemail_t* mail = mimemail_create();
    mail->mimeflags = MIMEFLAG_GSM;
    // With a limit of 2 the four input characters are cut to "ab". The call still returns 0, so a
    // cut text does not count as an error.
    mail->maxsize = 2;
    vbuf_t out;
    vbuf_init0(&out);
    // The last argument may be null when the caller does not need the resulting charcode.
    EXPECT_EQ(mime_append_converted(&out, mail, "abcd", 4, "latin1", nullptr), 0);
    EXPECT_STREQ(vbuf_tostring(&out), "ab");
    vbuf_freeptr(&out);
    mimemail_free(mail);
}

// The pairs are plain numbers and not constants, so a change in the value of a flag or charcode
// shows up here. Charcodes 1, 2 and 32 share the flag 16.
TEST(MimeCharset, FlagOfCharcode)
{
    struct {
        int charcode, flag;
    } cases[] = {{0, 128}, {1, 16}, {2, 16}, {3, 32}, {4, 64}, {32, 16}};
    for (auto c : cases)
        EXPECT_EQ(mime_charcode2flag(c.charcode), c.flag) << c.charcode;
}

// Part trees built by hand for the searches.
mimepart_t* leaf(const char* type, const char* name = nullptr, const char* id = nullptr)
{
    // The searches look at type, name and id, so an empty buffer is enough as body. As in
    // mimepart_create, and unlike in this helper, the id comes before the name.
    return mimepart_create(type, id, name, nullptr, nullptr, vbuf_create(8, 0), nullptr);
}

mimepart_t* multi(const char* type, std::initializer_list<mimepart_t*> children)
{
    mimepart_t* p = mimepart_create(type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The destructor passed here makes the children part of the tree, so they are released
    // together with the list that holds the top parts.
    p->parts = pbuf_create(16, 0, mimemail_freepart);
    for (mimepart_t* c : children)
        pbuf_append(p->parts, c);
    return p;
}

// Gives the searches what they take, a bare list of parts as in a parsed mail. It owns its parts,
// and each test frees it with pbuf_free.
pbuf_t* list_of(std::initializer_list<mimepart_t*> parts)
{
    pbuf_t* l = pbuf_create(16, 0, mimemail_freepart);
    for (mimepart_t* p : parts)
        pbuf_append(l, p);
    return l;
}

// The rows fix the order of preference. A part of SMIL type at the top level wins, even over a
// nested one that comes earlier; then a nested one, the later of two; and last the first part
// whose name ends in ".smil" in any case.
TEST(MimeSearch, Smil)
{
    struct Case {
        const char* label;
        pbuf_t* parts;
        const char* found;  // name of the part found, or nullptr
    } cases[] = {
        {"top-level SMIL first", list_of({multi("multipart/mixed", {leaf("application/smil", "deep")}),
                                          leaf("text/plain"), leaf("application/smil", "top"),
                                          leaf("APPLICATION/SMIL", "second")}),
         "top"},
        {"nested SMIL, the later one", list_of({multi("multipart/mixed", {leaf("application/smil", "one")}),
                                                multi("multipart/mixed", {leaf("application/smil", "two")})}),
         "two"},
        {"nested SMIL beats an earlier name", list_of({leaf("text/plain", "p.smil"),
                                                       multi("multipart/related", {leaf("application/smil", "r")})}),
         "r"},
        {"first .smil name", list_of({leaf("text/plain", "a.SMIL"), leaf("text/plain", "b.smil")}), "a.SMIL"},
        {"none", list_of({leaf("text/plain", "smil"), leaf("image/gif", "x.smil.gif")}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mimepart_t* found = mime_findsmil(c.parts);
        if (!c.found) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->name, c.found);
            // Holds for a part found by its name too: "a.SMIL" was built as text/plain, so the
            // search changes the type of the part it returns. A caller that needs the original
            // type must read it before the search.
            EXPECT_STREQ(lower(found->content_type).c_str(), "application/smil");
        }
        pbuf_free(c.parts);
    }
}

// The key is compared with ids and names without regard to case, and angle brackets around an id
// do not matter. An id may also be a prefix of the key: "abcdef" finds the id "abc", while the
// shorter key "ab" does not.
TEST(MimeSearch, PartByName)
{
    pbuf_t* parts = list_of({multi("multipart/related", {leaf("text/plain", "a.txt", "<mmsbody>"),
                                                         leaf("image/gif", "Photo.GIF"), leaf("text/plain", "z", "abc")})});
    struct {
        const char* name;
        const char* found;
    } cases[] = {{"mmsbody", "a.txt"},     {"<MMSBODY>", "a.txt"}, {"photo.gif", "Photo.GIF"},
                 {"abcdef", "z"},          {"ab", nullptr},        {"none", nullptr}};
    for (auto c : cases) {
        mimepart_t* found = mime_findpart(parts, c.name);
        if (!c.found)
            EXPECT_EQ(found, nullptr) << c.name;
        else
            EXPECT_STREQ(found ? found->name : "(nothing)", c.found) << c.name;
    }
    pbuf_free(parts);
}

// In the first row the text, the alternative as a whole and the image make 1 + 1 + 1 = 3. Other
// multiparts are descended into and not counted themselves, so the nested row gives 2 + 1 = 3.
TEST(MimeSearch, CountLeaves)
{
    struct Case {
        const char* label;
        pbuf_t* parts;
        int count;
    } cases[] = {
        {"alternative counts once",
         list_of({multi("multipart/mixed", {leaf("text/plain"),
                                            multi("multipart/alternative", {leaf("text/plain"), leaf("text/html")}),
                                            leaf("image/gif")})}),
         3},
        {"empty alternative counts nothing", list_of({multi("multipart/alternative", {})}), 0},
        {"nested mixed descended",
         list_of({multi("multipart/mixed", {multi("multipart/mixed", {leaf("a/b"), leaf("a/c")}), leaf("a/d")})}), 3},
        {"no parts", nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mime_countnamedleafs(c.parts), c.count) << c.label;
        // The last row has a null list, so both the count and this release must accept null.
        pbuf_free(c.parts);
    }
}

}  // namespace
