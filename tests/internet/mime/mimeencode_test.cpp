// The MIME encoder: the rules of each protocol for charset, transfer
// encoding, disposition and ids, and documents read back by python3's
// email package into the same tree, types, dispositions and bytes.
#include "internet/mime/mimeencode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/charset.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "internet/mms/mmsbody.h"
#include "support/testsupport.h"
#include "support/roadtexts.h"

namespace {

// The parameters put name before id, while mimepart_create takes the id first, so the two swap
// places in the call. A null type makes an untyped part, which the protocol tests use to see the
// default the encoder fills in.
mimepart_t* leaf(const char* type, const std::string& body, const char* name = nullptr, const char* id = nullptr)
{
    // The body goes in with its explicit size, so a test body may hold any byte, NUL included, as
    // the 300-byte image further down does.
    return mimepart_create(type, id, name, nullptr, nullptr, vbuf_createbuf2(body.data(), static_cast<int>(body.size())),
                           nullptr);
}

// Builds a node that has children and no body. A null type leaves the choice of multipart type to
// the encoder, and start is stored as the part's start value, which turns the default from mixed
// to related.
mimepart_t* multi(const char* type, std::initializer_list<mimepart_t*> children, const char* start = nullptr)
{
    mimepart_t* p = mimepart_create(type, nullptr, nullptr, start, nullptr, nullptr, nullptr);
    // The list gets mimemail_freepart as its element destructor, so the children belong to the
    // tree. Tests release the top part and must not free a child themselves.
    p->parts = pbuf_create(16, 0, mimemail_freepart);
    for (mimepart_t* c : children)
        pbuf_append(p->parts, c);
    return p;
}

// An instance of a connector of the given protocol, as the encoder sees it.
struct Instance {
    // Both structures are zeroed first, so a field that the constructor does not set reads as 0 or
    // null in the encoder.
    connector_t connector = {};
    connectorchild_t cc = {};
    Instance(protocol_t protocol, int subprotocol = 0, int charcode = 0)
    {
        connector.protocol = protocol;
        connector.subprotocol = static_cast<subprotocol_t>(subprotocol);
        connector.mms_charcode = charcode;
        // cc points into the same object, so a copied Instance would still refer to the connector
        // of the original. Tests keep each Instance as a local variable and hand out the address
        // of its cc, which must stay valid during encode().
        cc.connector = &connector;
    }
};

struct Document {
    std::string headers, body;
};

// Runs the encoder with a fixed boundary base, so the expected text can be written out in full:
// base "B" gives the delimiter "B.1" for the top multipart and "B.2" for one nested in it. A null
// cc stands for encoding without a connector.
Document encode(mimepart_t* top, connectorchild_t* cc, const char* base = "B")
{
    vbuf_t headers, body, boundary;
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_init0(&boundary);
    // The base has to be in the buffer before mime_encodepart runs, since the encoder takes it
    // from info and derives the boundary of each depth from it.
    mms_set_boundary(&boundary, base);
    mimeinfo_t info = {0, &headers, &body, &boundary, cc};
    mime_encodepart(top, &info);
    // Both results are copied by pointer and length before the buffers are freed, so encoded
    // binary bodies with NUL bytes arrive whole.
    Document d{std::string(vbuf_tostring(&headers), vbuf_length(&headers)),
               std::string(vbuf_tostring(&body), vbuf_length(&body))};
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    vbuf_freeptr(&boundary);
    return d;
}

// The leaves' sections of a one-level document: what follows each
// delimiter line of depth 1 up to the next.
std::vector<std::string> sections(const std::string& body)
{
    std::vector<std::string> out;
    // The CRLF in front of the dashes belongs to the delimiter, so a section ends with the last
    // byte of its body and not with a line break.
    const std::string delim = "\r\n--B.1";
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        size_t start = pos + delim.size();
        // "--B.1--" closes the multipart. Without this stop the closing line would be returned as
        // one more section.
        if (body.compare(start, 2, "--") == 0)
            break;
        // Skips the CRLF that ends the delimiter line, so a section starts at its first header
        // field.
        start += 2;
        size_t next = body.find(delim, start);
        // If no further delimiter follows, next is npos and the length becomes huge; substr then
        // clamps it to the end of the text, and the loop ends because pos is npos.
        out.push_back(body.substr(start, next - start));
        pos = next;
    }
    return out;
}

// Each case wraps one leaf in an untyped multipart and compares its whole section, so the order of
// the header fields counts as well as their values. A new rule for a protocol needs a row here
// with the complete expected text.
TEST(MimeEncode, LeafRulesPerProtocol)
{
    // mm7utf8 and mm7 differ in mms_charcode alone: byte E9 becomes =C3=A9 with a charset
    // parameter for the first and stays =E9 without one for the second. ppg and pap share a
    // protocol, and the subprotocol decides whether the body is sent raw or quoted-printable.
    Instance mm7utf8(PROTOCOL_MM7, 0, CHARCODE_UTF8), mm7(PROTOCOL_MM7), ppg(PROTOCOL_PAP, SUBPROTOCOL_PPG),
        cmg(PROTOCOL_CMGPAP), pap(PROTOCOL_PAP);
    struct Case {
        const char* label;
        connectorchild_t* cc;
        const char* type;
        // A null name leaves out the name parameter. Quotes and line breaks are dropped from a
        // name, so a"<CR><LF>X becomes aX and cannot begin a header field of its own.
        const char* name;
        std::string body;
        std::string section;
    } cases[] = {
        {"text without connector", nullptr, "text/plain", nullptr, "caf\xe9\r\nend",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9\r\nend"},
        {"image without connector", nullptr, "image/jpeg", nullptr, "\xff\xd8",
         "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n\r\n/9g="},
        {"application gets attachment", nullptr, "application/vnd.wap.xhtml+xml", "x.xhtml", "<a/>",
         "Content-Type: application/vnd.wap.xhtml+xml; name=\"x.xhtml\"\r\nContent-Disposition: attachment\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nPGEvPg=="},
        {"application/xml", nullptr, "application/xml", nullptr, "<a/>",
         "Content-Type: application/xml\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<a/>"},
        {"no type without connector", nullptr, nullptr, nullptr, "x",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nx"},
        {"MM7 UTF-8 text", &mm7utf8.cc, "text/plain", "a.txt", "caf\xe9",
         "Content-Type: text/plain; charset=UTF-8; name=\"a.txt\"\r\nContent-Location: a.txt\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\nContent-Id: <a.txt>\r\n\r\ncaf=C3=A9"},
        {"MM7 other text, 8-bit", &mm7.cc, "text/plain", "a.txt", "caf\xe9",
         "Content-Type: text/plain; name=\"a.txt\"\r\nContent-Location: a.txt\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\nContent-Id: <a.txt>\r\n\r\ncaf=E9"},
        {"MM7 other text, ASCII", &mm7.cc, "text/plain", "a.txt", "cafe",
         "Content-Type: text/plain; name=\"a.txt\"\r\nContent-Location: a.txt\r\n"
         "Content-Transfer-Encoding: 7bit\r\nContent-Id: <a.txt>\r\n\r\ncafe"},
        {"MM7 untyped UTF-8 text", &mm7utf8.cc, nullptr, "u.txt", "\xe9",
         "Content-Type: text/plain; charset=UTF-8; name=\"u.txt\"\r\nContent-Location: u.txt\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\nContent-Id: <u.txt>\r\n\r\n=C3=A9"},
        {"MM7 text/xml", &mm7.cc, "text/xml", "d.xml", "<\xe9/>",
         "Content-Type: text/xml; charset=UTF-8; name=\"d.xml\"\r\nContent-Transfer-Encoding: binary\r\n"
         "Content-Id: <d.xml>\r\n\r\n<\xc3\xa9/>"},
        {"MM7 SMIL", &mm7.cc, "application/smil", "s.smil", "<smil/>",
         "Content-Type: application/smil; name=\"s.smil\"\r\nContent-Disposition: attachment\r\n"
         "Content-Transfer-Encoding: binary\r\nContent-Id: <s.smil>\r\n\r\n<smil/>"},
        {"PPG leaf", &ppg.cc, "application/vnd.wap.sic", "si", "\x02\x05",
         "Content-Type: application/vnd.wap.sic; name=\"si\"\r\n\r\n\x02\x05"},
        {"PAP leaf", &pap.cc, "text/plain", nullptr, "t",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nt"},
        {"CMG PAP image", &cmg.cc, "image/gif", "i.gif", "GIF",
         "Content-Type: image/gif; name=\"i.gif\"\r\nContent-Disposition: inline; filename=\"i.gif\"\r\n"
         "Content-Transfer-Encoding: binary\r\n\r\nGIF"},
        {"CMG PAP text", &cmg.cc, "text/plain", nullptr, "t",
         "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nt"},
        {"CMG PAP application", &cmg.cc, "application/octet-stream", nullptr, "t",
         "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nt"},
        {"name with line break and quote", nullptr, "image/gif", "a\"\r\nX-Evil: 1.gif", "G",
         "Content-Type: image/gif; name=\"aX-Evil: 1.gif\"\r\nContent-Transfer-Encoding: base64\r\n\r\nRw=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mimepart_t* top = multi(nullptr, {leaf(c.type, c.body, c.name)});
        Document d = encode(top, c.cc);
        // The top part's type is written to the headers buffer and not to the body, and it comes
        // out the same for all the protocols in the table.
        EXPECT_EQ(d.headers, "Content-Type: multipart/mixed; boundary=\"B.1\"\r\n");
        std::vector<std::string> s = sections(d.body);
        // ASSERT leaves the test here if the section is missing, because s[0] below would read
        // past the end of an empty vector.
        ASSERT_EQ(s.size(), 1u) << d.body;
        EXPECT_EQ(s[0], c.section);
        mimemail_freepart(top);
    }
}

// An MM7 leaf without name and id still needs a Content-Id, so the encoder makes one up and stores
// it in the part, where this test reads it after encoding.
TEST(MimeEncode, MM7LeafWithoutNameGetsAnId)
{
    Instance mm7(PROTOCOL_MM7);
    mimepart_t* top = multi(nullptr, {leaf("image/gif", "G")});
    Document d = encode(top, &mm7.cc);
    auto* child = static_cast<mimepart_t*>(pbuf_getat(top->parts, 0));
    ASSERT_NE(child->id, nullptr);
    // rfind with position 0 can match at the start and nowhere else, so a result of 0 means that
    // the id begins with "0x".
    EXPECT_EQ(std::string(child->id).rfind("0x", 0), 0u);
    EXPECT_NE(d.body.find("Content-Id: <" + std::string(child->id) + ">\r\n"), std::string::npos);
    // The first tree must stay alive until the comparison below, since child->id points into it.
    // Two leaves with the same content must still get different ids.
    mimepart_t* other = multi(nullptr, {leaf("image/gif", "G")});
    encode(other, &mm7.cc);
    EXPECT_STRNE(static_cast<mimepart_t*>(pbuf_getat(other->parts, 0))->id, child->id);
    mimemail_freepart(top);
    mimemail_freepart(other);
}

TEST(MimeEncode, TopLevelTypeAndNesting)
{
    // The start value alone makes the untyped top part multipart/related, and it is repeated in
    // the header with its angle brackets.
    mimepart_t* related = multi(nullptr, {leaf("text/plain", "a")}, "<s>");
    EXPECT_EQ(encode(related, nullptr).headers,
              "Content-Type: multipart/related; boundary=\"B.1\"; start=\"<s>\"\r\n");
    mimemail_freepart(related);

    Instance mm7(PROTOCOL_MM7);
    mimepart_t* inner = multi("multipart/alternative", {leaf("image/gif", "C", "c")});
    // multi() takes no id, so it is set here. The two encodings below treat it differently:
    // without a connector the inner multipart is written without Content-Id, although the leaf "a"
    // gets one.
    inner->id = xstrdup("inner");
    mimepart_t* top = multi(nullptr, {leaf("text/plain", "A", nullptr, "a"), inner});
    Document plain = encode(top, nullptr);
    EXPECT_EQ(plain.body,
              "\r\n--B.1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
              "Content-Id: <a>\r\n\r\nA"
              "\r\n--B.1\r\nContent-Type: multipart/alternative; boundary=\"B.2\"\r\n"
              "\r\n--B.2\r\nContent-Type: image/gif; name=\"c\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQw=="
              "\r\n--B.2--\r\n"
              "\r\n--B.1--\r\n");
    // The same tree is encoded a second time, so an encoding must leave the tree usable. For MM7
    // the nested multipart also gets a transfer encoding and its id.
    Document withmm7 = encode(top, &mm7.cc);
    EXPECT_NE(withmm7.body.find("boundary=\"B.2\"\r\nContent-Transfer-Encoding: binary\r\nContent-Id: <inner>\r\n"
                                "\r\n--B.2\r\n"),
              std::string::npos);
    mimemail_freepart(top);
}

// An '=' at the very end of a body would join with the CRLF of the delimiter into a soft line
// break, and a reader would lose the delimiter. The texts cover a short line, one of 200
// characters that has to be broken, a trailing space and a literal '='.
TEST(MimeEncode, QuotedPrintableEndsWithoutSoftBreak)
{
    for (const std::string& text : {std::string("no final line break"), std::string(200, 'x'), std::string("a "),
                                    std::string("=")}) {
        mimepart_t* top = multi(nullptr, {leaf("text/plain", text)});
        std::vector<std::string> s = sections(encode(top, nullptr).body);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_NE(s[0].back(), '=') << text;
        mimemail_freepart(top);
    }
}

TEST(MimeEncode, BoundaryBase)
{
    vbuf_t b;
    vbuf_init0(&b);
    mms_set_boundary(&b, "conf");
    EXPECT_STREQ(vbuf_tostring(&b), "conf");
    // A null base makes the function generate one. The check for position 0 below also shows that
    // the buffer is replaced and not appended to, since "conf" was in it.
    mms_set_boundary(&b, nullptr);
    // Copied into a string, because the next call overwrites the buffer that the comparison needs.
    std::string first = vbuf_tostring(&b);
    EXPECT_EQ(first.rfind("zekpart." + std::to_string(getpid()) + "_", 0), 0u);
    mms_set_boundary(&b, nullptr);
    EXPECT_NE(first, vbuf_tostring(&b));
    vbuf_freeptr(&b);
}

// python3 reads a document: one line per part, indented by depth:
// type|name|content-id|disposition|start, and for a leaf |decoded bytes in
// hex.
std::string python_tree(const std::string& document)
{
    zektest::TempDir dir("zek-mime-encode");
    dir.write("doc.eml", document);
    auto r = zektest::run_program({"/usr/bin/python3", std::string(ZEK_SOURCE_DIR) + "/tests/internet/mime/mime_corpus.py",
                                   "--tree", dir.file("doc.eml")});
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a string. After a failure the caller's comparison fails too.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string hex(const std::string& s) { return zektest::hex_of(s); }

TEST(MimeEncode, ReadBackByPython)
{
    std::string binary;
    // The counter runs past 255, so the cast wraps and the data holds each byte value at least
    // once, followed by 0 to 43 again. It is also longer than one line of base64.
    for (int i = 0; i < 300; i++)
        binary += static_cast<char>(i);
    // Puts the hard cases of quoted-printable in one text: a run of 100 letters that exceeds the
    // line limit, a byte above 127, a space right before a line break and a literal '='.
    std::string longtext = std::string(100, 'l') + " caf\xe9 \r\n= end";
    mimepart_t* top = multi(nullptr, {leaf("text/plain", longtext, "t.txt"),
                                      multi("multipart/alternative",
                                            {leaf("text/plain", "plain\r\n"), leaf("text/html", "<p>h</p>")}),
                                      leaf("image/png", binary, "p.png"), leaf("application/pdf", "%PDF", "d.pdf"),
                                      leaf("application/xml", "<x/>")});
    Document d = encode(top, nullptr, "zekpart.1_2");
    std::string expected = "multipart/mixed||||\n"
                           "  text/plain|t.txt||||" + hex(longtext) + "\n"
                           "  multipart/alternative||||\n"
                           "    text/plain|||||" + hex("plain\r\n") + "\n"
                           "    text/html|||||" + hex("<p>h</p>") + "\n"
                           "  image/png|p.png||||" + hex(binary) + "\n"
                           "  application/pdf|d.pdf||attachment||" + hex("%PDF") + "\n"
                           "  application/xml|||||" + hex("<x/>") + "\n";
    // The headers buffer ends after its last field, so the empty line that closes the header block
    // is added here. The CRLF that opens the body belongs to the first delimiter.
    EXPECT_EQ(python_tree(d.headers + "\r\n" + d.body), expected);
    mimemail_freepart(top);
}

TEST(MimeEncode, MmsAsMailReadBackByPython)
{
    mms_t* mms = mms_create();
    mms->body->parts = pbuf_create(16, 0, mimemail_freepart);
    pbuf_append(mms->body->parts, leaf("text/plain", "hello \xe9", "t.txt"));
    pbuf_append(mms->body->parts, leaf("application/smil", "<smil/>", "pres.smil"));
    pbuf_append(mms->body->parts, leaf("image/gif", "GIF89a\x01\x02", "i.gif"));
    vbuf_t out;
    vbuf_init0(&out);
    // Unlike encode() above, this call writes headers and body into one buffer, including the
    // empty line between them.
    mms_encodemime(&out, mms, nullptr);
    std::string doc(vbuf_tostring(&out), vbuf_length(&out));
    EXPECT_EQ(doc.rfind("Content-Type: multipart/related; boundary=\"zekpart.", 0), 0u) << doc;
    // Type and start come from the SMIL part although it is the second in the list. It has no id,
    // so its name serves as start.
    EXPECT_NE(doc.find("; type=\"application/smil\"; start=\"pres.smil\"\r\n\r\n"), std::string::npos);
    std::string expected = "multipart/related||||pres.smil\n"
                           "  text/plain|t.txt||||" + hex("hello \xe9") + "\n"
                           "  application/smil|pres.smil||attachment||" + hex("<smil/>") + "\n"
                           "  image/gif|i.gif||||" + hex("GIF89a\x01\x02") + "\n";
    EXPECT_EQ(python_tree(doc), expected);

    mms_t* plain = mms_create();
    // out still holds the first document and the check below compares the whole buffer, so it has
    // to be empty before it is used again.
    vbuf_init(&out);
    mms_encodemime(&out, plain, "conf");
    // A message without parts still gives a complete multipart with its closing delimiter, and
    // without a SMIL part the type is mixed.
    EXPECT_STREQ(vbuf_tostring(&out), "Content-Type: multipart/mixed; boundary=\"conf.1\"\r\n\r\n\r\n--conf.1--\r\n");
    vbuf_freeptr(&out);
    mms_destroy(mms);
    mms_destroy(plain);
}

/* python3's email package reads the text of every text/plain part as
 * characters; one line per part, the text in UTF-8 in hexadecimal. */
std::string python_texts(const std::string& document)
{
    zektest::TempDir dir("zek-mime-texts");
    dir.write("doc.eml", document);
    auto r = zektest::run_program(
        {"/usr/bin/python3", "-c",
         "import sys, email, email.policy\n"
         "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
         "for p in m.walk():\n"
         "    if p.get_content_type() == 'text/plain': print(p.get_content().encode('utf-8').hex())\n",
         dir.file("doc.eml")});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string ucs2_of(const std::string& utf8)
{
    // UCS-2 text holds a zero byte for each ASCII letter, so the result is taken by length and not
    // as a C string.
    vbuf_t out;
    vbuf_init0(&out);
    conv_utf8_to_ucs2(utf8.data(), static_cast<int>(utf8.size()), &out);
    std::string s(vbuf_tostring(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    return s;
}

TEST(MimeEncode, TextOfEveryScriptReadsBackInMailAndMM7)
{
    Instance mm7(PROTOCOL_MM7);
    Instance mm7utf8(PROTOCOL_MM7, 0, CHARCODE_UTF8);
    // A null connector gives the rules of mail. The two MM7 entries differ in whether the
    // connector asks for UTF-8 text.
    const std::pair<const char*, connectorchild_t*> targets[] = {
        {"mail", nullptr}, {"MM7", &mm7.cc}, {"MM7 with UTF-8 text", &mm7utf8.cc}};
    for (const auto& [target, cc] : targets) {
        for (const zektest::RoadText& row : zektest::road_texts()) {
            SCOPED_TRACE(std::string(target) + " " + row.label);
            mimepart_t* utf8 = leaf("text/plain", row.utf8, "u.txt");
            // leaf() sets no charset, so the code of the body bytes must be stated here and for
            // the UCS-2 leaf below. Both leaves hold the same text, and python must read the same
            // characters from each.
            utf8->charset = CHARCODE_UTF8;
            mimepart_t* ucs2 = leaf("text/plain", ucs2_of(row.utf8), "w.txt");
            ucs2->charset = CHARCODE_UCS2;
            mimepart_t* top = multi(nullptr, {utf8, ucs2});
            Document d = encode(top, cc);
            EXPECT_EQ(python_texts(d.headers + "\r\n" + d.body), hex(row.utf8) + "\n" + hex(row.utf8) + "\n");
            mimemail_freepart(top);
        }
    }
}

}  // namespace
