/*
 * Checks base-64, hexadecimal and quoted-printable converters in two ways: against tables of fixed
 * inputs and results, and against what base64, xxd and Perl print for the same data. For the
 * second way, seeded generators make the data, tool_output runs the tool on a file that holds it,
 * and replace_all evens out the line breaks before the texts are compared. Small wrappers turn the
 * four converters that append to a vbuf_t into functions from string to string, and check on the
 * way that the returned int equals the buffer's length. The tests share no changing state, so
 * their order does not matter, but the comparisons need the tools on the PATH.
 */
#include "base/encode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

/* Reproducible bytes of every value. */
std::string random_bytes(size_t n, unsigned seed)
{
    // The C++ standard fixes the output of mt19937 for a given seed, so a failure comes back with
    // the same bytes on every platform.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen() & 0xFF);
    return s;
}

/* Mail-like text: lines of random lengths (some beyond a mail line) with
 * the characters quoted-printable must treat with care. */
std::string random_text(size_t lines, unsigned seed)
{
    // "F", "rom" and " " are there beside "From " so that the phrase also arises from separate
    // pieces. The bytes \xe9 and \xc3\xa9 put high bytes into the text, and "\r" gives carriage
    // returns with no line feed after them.
    static const std::vector<std::string> words = {
        "word", " ", "\t", "=", ".", "From ", "F", "rom", "\xe9t\xe9", "\x01", "\r", "~", "caf\xc3\xa9", "x"};
    std::mt19937 gen(seed);
    std::string s;
    for (size_t l = 0; l < lines; l++) {
        // Between 0 and 39 pieces, so empty lines occur too; the longest pieces have 5 bytes,
        // which allows lines of up to 195 bytes.
        size_t pieces = gen() % 40;
        for (size_t i = 0; i < pieces; i++)
            s += words[gen() % words.size()];
        // A remainder of 1 or 2 gives a bare line feed and 0 gives CRLF, so about a third of the
        // lines end in CRLF and one text mixes both kinds.
        s += gen() % 3 ? "\n" : "\r\n";
    }
    return s;
}

/* What an independent tool prints for a file that holds data; the tool,
 * found on the PATH, gets the file's name last. */
std::string tool_output(std::vector<std::string> args, const std::string& data)
{
    zektest::TempDir dir;
    dir.write("data", data);
    // env looks the tool up on the PATH, so run_program gets a full path whatever directory the
    // tool is in.
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.file("data"));
    zektest::RunResult r = zektest::run_program(argv);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the output is still returned and the caller's comparison goes on.
    // args must hold at least the tool's name.
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
}

// Copies by length and not up to a terminator, so zero bytes in decoded data are kept and
// compared.
std::string str(const vbuf_t* b) { return std::string(b->ptr, b->len); }

std::string to64(const std::string& in)
{
    vbuf_t b;
    vbuf_init0(&b);
    int len = xsto64(in.data(), int(in.size()), &b);
    // The converter returns the length of the whole buffer, not of what it added; the two agree
    // here because the buffer starts empty.
    EXPECT_EQ(len, int(b.len));
    // The copy has to be made before vbuf_freeptr releases the bytes.
    std::string s = str(&b);
    vbuf_freeptr(&b);
    return s;
}

std::string from64(const std::string& in)
{
    vbuf_t b;
    vbuf_init0(&b);
    // The decoder takes no length, so it sees the input only up to the first zero byte. Encoded
    // text has none.
    int len = xsfrom64(in.c_str(), &b);
    EXPECT_EQ(len, int(b.len));
    std::string s = str(&b);
    vbuf_freeptr(&b);
    return s;
}

std::string toqp(const std::string& in)
{
    vbuf_t b;
    vbuf_init0(&b);
    // Unlike the decoder, the encoder is given a length, so the input may contain zero bytes.
    int len = xtoqp(in.data(), int(in.size()), &b);
    EXPECT_EQ(len, int(b.len));
    std::string s = str(&b);
    vbuf_freeptr(&b);
    return s;
}

// A nonzero inheader selects the header rules, under which an underscore stands for a blank.
std::string fromqp(const std::string& in, int inheader = 0)
{
    vbuf_t b;
    vbuf_init0(&b);
    int len = xfromqp(in.c_str(), &b, inheader);
    EXPECT_EQ(len, int(b.len));
    std::string s = str(&b);
    vbuf_freeptr(&b);
    return s;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so replacing "\n" by "\r\n" does not find its
    // own line feed again. from must not be empty: it would match at each position and the loop
    // would not end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A line holds 18 groups of 4 characters, that is 54 bytes of input. The CRLF comes as soon as the
// line is full, even when nothing follows: 54 bytes end in a line break, while 55 bytes end in
// "TQ==" without one.
TEST(Base64, LinesOfSeventyTwo)
{
    struct Case {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"one group", "Man", "TWFu"},
        {"two bytes pad once", "Ma", "TWE="},
        {"one byte pads twice", "M", "TQ=="},
        {"empty", "", ""},
        {"54 bytes fill one line", std::string(54, 'M'), replace_all(std::string(18, 'X'), "X", "TU1N") + "\r\n"},
        {"55 bytes", std::string(55, 'M'), replace_all(std::string(18, 'X'), "X", "TU1N") + "\r\nTQ=="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to64(c.in), c.out) << c.label;
}

TEST(Base64, SameAsCoreutilsBase64)
{
    // 0 to 3 cover each kind of padding, 53 to 55 lie around one full line, and 108 and 109 around
    // two.
    for (size_t len : {0, 1, 2, 3, 53, 54, 55, 108, 109, 1000, 4096}) {
        std::string data = random_bytes(len, unsigned(len) + 3);
        std::string tool = tool_output({"base64", "-w", "72"}, data);
        /* The tool breaks lines with a line feed and always ends the last. */
        std::string ours = replace_all(to64(data), "\r\n", "\n");
        // Our text ends in a line break only if its last line is full, as with 54 or 108 bytes;
        // otherwise one is added to match the tool. Empty data stays empty on both sides.
        if (!ours.empty() && ours.back() != '\n')
            ours += '\n';
        EXPECT_EQ(ours, tool) << len << " bytes";
        EXPECT_EQ(from64(tool), data) << len << " bytes, the tool's text decoded";
        EXPECT_EQ(from64(to64(data)), data) << len << " bytes, round trip";
    }
}

// Characters outside the alphabet are dropped wherever they stand, even inside a group. An
// unfinished group still yields its whole bytes: three characters carry 18 bits and give 2 bytes,
// two carry 12 bits and give 1, and a single one has only 6 bits and gives none.
TEST(Base64, DecodingSkipsWhatIsNotInTheAlphabet)
{
    struct Case {
        const char* label;
        const char* in;
        std::string out;
    } cases[] = {
        {"line break between groups", "TWFu\r\nTWFu", "ManMan"},
        {"line break inside a group", "TW\r\nFu", "Man"},
        {"line feed alone inside a group", "T\nWFu", "Man"},
        {"blanks and tabs anywhere", " T W\tF u ", "Man"},
        {"other junk", "T*W-F.u\xc3\xa9", "Man"},
        {"equals as third character", "TQ==", "M"},
        {"equals as fourth character", "TWE=", "Ma"},
        {"decoding stops at the first equals", "TQ==TWFu", "M"},
        {"partial group of three", "TWE", "Ma"},
        {"partial group of two", "TQ", "M"},
        {"a single character completes nothing", "T", ""},
        {"only junk", "\r\n\r\n", ""},
        {"empty", "", ""},
        {"all bits", "////", "\xff\xff\xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(from64(c.in), c.out) << c.label;
}

TEST(Base64, DecodingAppendsAndAcceptsNull)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "x:");
    // Two bytes are already in the buffer and three are decoded, hence 5. The null inputs below
    // add nothing and so return the same 5.
    EXPECT_EQ(xsfrom64("TWFu", &b), 5);
    EXPECT_EQ(xsfrom64(nullptr, &b), 5);
    EXPECT_EQ(str(&b), "x:Man");
    EXPECT_EQ(xsto64(nullptr, 3, &b), 5);
    vbuf_freeptr(&b);
    // Without a buffer to append to, both directions return 0.
    EXPECT_EQ(xsfrom64("TWFu", nullptr), 0);
    EXPECT_EQ(xsto64("Man", 3, nullptr), 0);
}

TEST(Base64, CharacterValues)
{
    // '-' and '_' belong to the URL variant of base-64 and are refused here. 0xFF and -1 are the
    // same byte read as unsigned and as signed char, and both must give -1.
    struct Case {
        int c;
        int value;
    } cases[] = {{'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61}, {'+', 62}, {'/', 63},
                 {'=', -1}, {'-', -1}, {'_', -1}, {' ', -1}, {0, -1}, {0x80, -1}, {0xFF, -1}, {-1, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(char64(c.c), c.value) << "character " << c.c;
}

TEST(Hex, EncodeAndDecodeEdges)
{
    char out[16];
    EXPECT_EQ(hex_encode2(out, "\x00\xff", 2), 4);
    EXPECT_STREQ(out, "00FF");
    // Three characters for each byte less the blank after the last one: 2 bytes give 5 characters,
    // and 1 byte gives 2. The count leaves out the terminator.
    EXPECT_EQ(hex_encode3(out, "\x00\xff", 2), 5);
    EXPECT_STREQ(out, "00 FF");
    EXPECT_EQ(hex_encode3(out, "\x7a", 1), 2);
    EXPECT_STREQ(out, "7A");
    // With no source or no bytes the encoder still writes a terminator, which clears the "7A" left
    // from the call before.
    EXPECT_EQ(hex_encode2(out, nullptr, 3), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(hex_encode2(out, "ab", 0), 0);
    EXPECT_STREQ(out, "");

    // An invalid pair keeps its place as a zero byte and is counted, so "0G41" gives 2 bytes. In
    // "414" the last digit has no partner and is dropped, which leaves only 0x41.
    struct Case {
        const char* label;
        const char* text;
        int len;
        int count;
        std::string bytes; /* count -1: nothing may be written */
    } cases[] = {
        {"pairs in either case", "00fFa5", 6, 3, std::string("\x00\xff\xa5", 3)},
        {"invalid pair as a zero byte", "0G41", 4, 2, std::string("\x00\x41", 2)},
        {"odd length writes nothing", "ABC", 3, -1, ""},
        {"negative length writes nothing", "AB", -2, -1, ""},
        {"NULL text gives an empty result", nullptr, 4, 0, ""},
        {"text shorter than len ends there", "41", 6, 1, "A"},
        {"text ending inside a pair", "414", 4, 1, "A"},
    };
    for (const auto& c : cases) {
        // The marks tell two results of 0 apart: null text writes a terminator over the first one,
        // while an odd or negative length leaves it in place.
        std::memset(out, '#', sizeof out);
        int n = hex_decode2(c.text, out, c.len);
        if (c.count < 0) {
            EXPECT_EQ(n, 0) << c.label;
            EXPECT_EQ(out[0], '#') << c.label << ": nothing written";
            continue;
        }
        EXPECT_EQ(n, c.count) << c.label;
        EXPECT_EQ(std::string(out, size_t(n)), c.bytes) << c.label;
        EXPECT_EQ(out[n], '\0') << c.label;
    }
    EXPECT_EQ(hex_decode2("AB", nullptr, 2), 0);
    // hex_decode takes no length and works to the end of the text: 4a is 'J' and 4B is 'K'.
    EXPECT_EQ(hex_decode("4a4B", out), 2);
    EXPECT_STREQ(out, "JK");
    EXPECT_EQ(hex_decode(nullptr, out), 0);
    EXPECT_STREQ(out, "");
}

TEST(Hex, OneByte)
{
    // Bad input gives 0 just as "00" does, so the result alone does not tell them apart. " 1"
    // gives 0 because a leading blank is not skipped.
    struct Case {
        const char* two;
        int byte;
    } cases[] = {{"00", 0}, {"ff", 255}, {"Ff", 255}, {"7A", 0x7A}, {"G0", 0}, {"0G", 0}, {"A", 0}, {"", 0}, {" 1", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(hex_decode_one(c.two), c.byte) << '"' << c.two << '"';
    EXPECT_EQ(hex_decode_one(nullptr), 0);
}

TEST(Hex, OneDigitAndItsNeighbours)
{
    // The refused characters from '/' to 'g' stand directly before or after the three ranges of
    // digits in ASCII, where a comparison that is off by one would show. '\xff' arrives as a
    // negative int where char is signed.
    struct Case {
        int c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
                 {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {0, -1},   {'\xff', -1}};
    for (const auto& c : cases)
        EXPECT_EQ(hex_digit(c.c), c.value) << c.c;
}

TEST(Hex, ValidMessage)
{
    // Null and empty texts count as valid. A blank does not, so what hex_encode3 writes for two or
    // more bytes is refused.
    struct Case {
        const char* text;
        int valid;
    } cases[] = {{nullptr, 1}, {"", 1}, {"00FF", 1}, {"abCD", 1}, {"ABC", 0}, {"0G", 0}, {"00 FF", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(valid_hexmessage(c.text), c.valid) << (c.text ? c.text : "NULL");
}

TEST(Hex, SameAsXxd)
{
    // xxd -p prints 30 bytes to a line, so 30 and 31 lie on either side of its first line break.
    for (size_t len : {0, 1, 30, 31, 1000}) {
        std::string data = random_bytes(len, unsigned(len) + 11);
        std::string tool = replace_all(tool_output({"xxd", "-p"}, data), "\n", "");
        // The tool's own lower-case text is kept for decoding below; only this copy is raised to
        // match our encoder.
        std::string upper = tool;
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));

        // The extra byte is for the terminator, and it also gives the vector an element when len
        // is 0.
        std::vector<char> out(2 * len + 1);
        EXPECT_EQ(hex_encode2(out.data(), data.data(), int(len)), int(2 * len));
        EXPECT_EQ(std::string(out.data()), upper) << len << " bytes";

        vbuf_t b;
        vbuf_init0(&b);
        vbuf_appendhex2(&b, data.data(), int(len));
        EXPECT_EQ(str(&b), upper) << len << " bytes, the byte buffer's appender";
        vbuf_freeptr(&b);

        std::vector<char> back(len + 1);
        EXPECT_EQ(hex_decode(tool.c_str(), back.data()), int(len));
        // Compared by length, because random bytes may include zeros; the hex text above can be
        // read as a C string.
        EXPECT_EQ(std::string(back.data(), len), data) << len << " bytes, the tool's lower case decoded";
        EXPECT_EQ(valid_hexmessage(tool.c_str()), 1);
    }
}

// A positive width writes that many characters and a terminator. A negative one writes as many
// without a terminator, so -3 turns "XXXXXX" into "00FXXX". Width 0 takes the length of the string
// already there: four dots give "00AB".
TEST(Hex, Xitox)
{
    struct Case {
        const char* label;
        unsigned value;
        int digits;
        char fill;
        const char* before;
        const char* after;
    } cases[] = {
        {"two digits", 0x2A, 2, '0', "", "2A"},
        {"padded", 5, 2, '0', "", "05"},
        {"low 16 bits only", 0x12345, 4, '0', "", "2345"},
        {"wide field", 0x12345, 6, ' ', "", "  2345"},
        {"zero", 0, 3, ' ', "", "  0"},
        {"narrow field keeps the low digits", 0xABC, 2, '0', "", "BC"},
        {"negative width leaves the rest", 0xF, -3, '0', "XXXXXX", "00FXXX"},
        {"width from the current string", 0xAB, 0, '0', "....", "00AB"},
    };
    for (const auto& c : cases) {
        char a[16];
        // With an empty starting string the digits overwrite its only zero byte, so if xitox wrote
        // no terminator the Zs behind them would show in the comparison.
        std::memset(a, 'Z', sizeof a);
        std::strcpy(a, c.before);
        xitox(c.value, a, c.digits, c.fill);
        EXPECT_STREQ(a, c.after) << c.label;
    }
    // Nothing can be compared here; the call only has to return.
    xitox(1, nullptr, 2, '0');
}

// Text that does not end in a line break gets a closing "=", so that decoding adds no break. A
// blank or tab before a line break is followed by a soft break, so "abc \ndef" becomes "abc =", an
// empty line and "def=". After 73 characters the soft break already closes the text and no second
// "=" follows.
TEST(QuotedPrintable, Encoding)
{
    struct Case {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "abc", "abc="},
        {"ends with a line break", "abc\n", "abc\r\n"},
        {"line feeds become CRLF", "a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
        {"equals and high bytes", "a=b\xe9", "a=3Db=E9="},
        {"controls but tab", "\x01\tx\x7f", "=01\tx=7F="},
        {"lone carriage return", "a\rb\r", "a=0Db=0D="},
        {"From at a line start", "x\nFrom me\n", "x\r\n=46rom me\r\n"},
        {"From at the start of the text", "From me", "=46rom me="},
        {"From inside a line stays", "x From me", "x From me="},
        {"Fro alone stays", "x\nFrom", "x\r\nFrom="},
        {"full stop at a line start", ".\n..\nx.", "=2E\r\n=2E.\r\nx.="},
        {"blank before a line feed", "abc \ndef", "abc =\r\n\r\ndef="},
        {"tab before CRLF", "abc\t\r\ndef", "abc\t=\r\n\r\ndef="},
        {"73 characters get a soft break", std::string(73, 'a'), std::string(73, 'a') + "=\r\n"},
        {"72 characters do not", std::string(72, 'a'), std::string(72, 'a') + "="},
        {"72 characters and CRLF stay one line", std::string(72, 'a') + "\r\nb", std::string(72, 'a') + "\r\nb="},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toqp(c.in), c.out) << c.label;
}

/* Every encoded line is one a mail transport carries unchanged. */
void expect_transport_safe(const std::string& qp, const std::string& label)
{
    size_t start = 0;
    while (start < qp.size()) {
        size_t end = qp.find("\r\n", start);
        std::string line = qp.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // 76 characters is the limit quoted-printable sets for a line, counting a closing "=" but
        // not the CRLF.
        EXPECT_LE(line.size(), 76u) << label << ": " << line;
        // The text was split at CRLF pairs, so a CR or LF still in the line stands alone.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << label << ": bare CR or LF in " << line;
        // rfind with position 0 tests only the start of the line. Mailbox files often get a ">"
        // put before "From ", and in SMTP a line with a lone full stop ends the message.
        EXPECT_NE(line.rfind("From ", 0), 0u) << label << ": " << line;
        EXPECT_NE(line.rfind(".", 0), 0u) << label << ": " << line;
        // The test for an empty line must come first, since back() needs at least one character.
        EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << label << ": trailing white space";
        for (unsigned char c : line)
            EXPECT_TRUE(c == '\t' || (c >= 0x20 && c <= 0x7E)) << label << ": byte " << int(c);
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
}

TEST(QuotedPrintable, PerlDecodesOurText)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::string text = random_text(40, seed);
        std::string qp = toqp(text);
        expect_transport_safe(qp, "seed " + std::to_string(seed));
        // -0777 makes Perl read the whole file as one string, so soft breaks are decoded within a
        // single call.
        std::string tool = tool_output({"perl", "-MMIME::QuotedPrint", "-0777", "-ne", "print decode_qp($_)"}, qp);
        /* Line breaks are CRLF in the encoding; Perl gives them back as
         * line feeds, our decoder as they are. */
        std::string lf = replace_all(text, "\r\n", "\n");
        EXPECT_EQ(tool, lf) << "seed " << seed;
        // Starting from lf avoids doubled carriage returns: "a\r\nb\n" first becomes "a\nb\n" and
        // then "a\r\nb\r\n".
        EXPECT_EQ(fromqp(qp), replace_all(lf, "\n", "\r\n")) << "seed " << seed << ", our own decoder";
    }
}

TEST(QuotedPrintable, WeDecodePerlsText)
{
    for (size_t len : {1, 100, 5000}) {
        std::string data = random_bytes(len, unsigned(len) + 5);
        /* Binary mode: line breaks of the data are encoded too. */
        std::string tool = tool_output(
            {"perl", "-MMIME::QuotedPrint", "-0777", "-ne", "print encode_qp($_, qq(\\r\\n), 1)"}, data);
        EXPECT_EQ(fromqp(tool), data) << len << " bytes";
    }
    std::string text = random_text(30, 99);
    // Here Perl leaves line feeds as they are and writes a carriage return as =0D, so a CRLF in
    // the text travels as "=0D\n" and must come back as the same two bytes.
    std::string tool = tool_output({"perl", "-MMIME::QuotedPrint", "-0777", "-ne", "print encode_qp($_)"}, text);
    EXPECT_EQ(fromqp(tool), text) << "text mode with line feeds";
}

// A soft break disappears whether it is CRLF, LF or CR. An escape cut off by the end of the text
// is dropped with its digit, while one with invalid digits is used up whole and leaves a zero
// byte; that result needs an explicit length of 3.
TEST(QuotedPrintable, Decoding)
{
    struct Case {
        const char* label;
        const char* in;
        int inheader;
        std::string out;
    } cases[] = {
        {"escaped equals", "=3D", 0, "="},
        {"lower-case digits", "caf=e9", 0, "caf\xe9"},
        {"soft break CRLF", "ab=\r\ncd", 0, "abcd"},
        {"soft break LF", "ab=\ncd", 0, "abcd"},
        {"soft break CR", "ab=\rcd", 0, "abcd"},
        {"equals at the very end", "ab=", 0, "ab"},
        {"escape cut short", "ab=4", 0, "ab"},
        {"invalid digits give a zero byte", "a=G1b", 0, std::string("a\0b", 3)},
        {"underscore in a header", "a_b", 1, "a b"},
        {"underscore in a body", "a_b", 0, "a_b"},
        {"hard line breaks kept", "a\r\nb", 0, "a\r\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromqp(c.in, c.inheader), c.out) << c.label;
}

} // namespace
