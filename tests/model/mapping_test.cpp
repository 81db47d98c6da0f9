/*
 * Checks two ways of working on message text: replacing byte sequences by tables from a mapping
 * file, and splitting a message into option fields along a template of names. The first tests load
 * a file with mapping_load and run text through mapping_apply, mostly by way of apply(). The later
 * ones read single template names with parse_getkeyword and whole templates with parse_message,
 * whose options parse() lists as strings. The template tests need the option tables that
 * KeywordParsing sets up.
 */
#include "model/mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/charset.h"

namespace {

std::string fixture(const char* name) { return std::string(ZEK_FIXTURES) + "/mapping/" + name; }

struct Buffer {
    vbuf_t b;
    Buffer() { vbuf_init0(&b); }
    explicit Buffer(const std::string& s)
    {
        vbuf_init0(&b);
        vbuf_append2(&b, s.data(), static_cast<int>(s.size()));
    }
    ~Buffer() { vbuf_freeptr(&b); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string str() const { return std::string(vbuf_tostring(&b), vbuf_length(&b)); }
};

// Owns what mapping_load returned. m is null when the file was refused, and mapping_free accepts
// that.
struct Mapping {
    mapping_t* m;
    explicit Mapping(const char* file) : m(mapping_load(fixture(file).c_str())) {}
    ~Mapping() { mapping_free(m); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
};

/* mapping_apply's output, or "-1" when it refused. */
std::string apply(const mapping_t* m, int type, const std::string& text)
{
    Buffer source(text), target;
    int len = mapping_apply(m, type, &source.b, &target.b);
    if (len < 0)
        return "-1";
    // The result is the length of the whole target, which equals the mapped text here only because
    // target starts empty.
    EXPECT_EQ(len, vbuf_length(&target.b));
    return target.str();
}

// Source and replacement may differ in length: A is dropped from BAnAnA, leaving Bnn, and the two
// bytes C3 A9 become a single e. Bytes without an entry are copied as they are.
TEST(TextMapping, Applying)
{
    struct Case {
        const char* label;
        const char* file;
        int type;
        std::string text;
        std::string expected;
    } cases[] = {
        {"hex and quoted entries", "in.map", MAPPINGTYPE_IN, "Axa", "Byza"},
        {"no table of that direction", "in.map", MAPPINGTYPE_OUT, "Axa", "-1"},
        {"another type", "in.map", MAPPINGTYPE_NONE, "Axa", "-1"},
        {"output is not mapped again", "in.map", MAPPINGTYPE_IN, "AAB", "BBB"},
        {"empty target deletes", "delete.map", MAPPINGTYPE_IN, "BAnAnA", "Bnn"},
        {"the first entry wins", "first-wins.map", MAPPINGTYPE_IN, "AB", "1B"},
        {"a source beyond the end does not match", "both.map", MAPPINGTYPE_IN, "xab", "xab"},
        {"the later IN block replaced the first", "both.map", MAPPINGTYPE_IN, "Aabc", "AX"},
        {"hash given in hexadecimal", "both.map", MAPPINGTYPE_OUT, "1#2", "1hash2"},
        {"hexadecimal with quoted text", "both.map", MAPPINGTYPE_OUT, "x ab y", "x y"},
        {"bytes of UTF-8", "both.map", MAPPINGTYPE_OUT, "caf\xC3\xA9", "cafe"},
        {"text after the closing quote", "both.map", MAPPINGTYPE_OUT, "q", "Q"},
        {"empty text", "in.map", MAPPINGTYPE_IN, "", ""},
    };
    for (const auto& c : cases) {
        Mapping m(c.file);
        // This has to stop the test: apply() returns "-1" for a null mapping too, so the rows
        // expecting a refusal would pass without their file.
        ASSERT_NE(m.m, nullptr) << c.label;
        EXPECT_EQ(apply(m.m, c.type, c.text), c.expected) << c.label;
    }
    EXPECT_EQ(apply(nullptr, MAPPINGTYPE_IN, "A"), "-1");
}

// The return value counts the text already in the target: 5 bytes of "kept:" plus 1 for B make 6.
TEST(TextMapping, ApplyingAppends)
{
    Mapping m("in.map");
    Buffer source("A"), target("kept:");
    EXPECT_EQ(mapping_apply(m.m, MAPPINGTYPE_IN, &source.b, &target.b), 6);
    EXPECT_EQ(target.str(), "kept:B");
}

// One bad row refuses the whole file, so no partial mapping is returned. Rows with 0 must fail
// without the message that names a row.
TEST(TextMapping, BrokenFilesYieldNoMapping)
{
    struct Case {
        const char* file;
        int row; /* the row the reader names; 0: no such message */
    } cases[] = {
        {"unclosed.map", 0},     {"close-first.map", 1}, {"one-digit.map", 2},  {"three-digits.map", 2},
        {"empty-source.map", 2}, {"one-token.map", 2},   {"lower-case.map", 1}, {"open-quote.map", 2},
        {"no-such.map", 0},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        mapping_t* m = mapping_load(fixture(c.file).c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m, nullptr) << c.file;
        // Normally null; it matters only if a broken file was accepted after all, since EXPECT_EQ
        // does not end the test.
        mapping_free(m);
        if (c.row)
            EXPECT_NE(err.find("Parse failed on row " + std::to_string(c.row) + " in file "), std::string::npos)
                << c.file << ": " << err;
        else
            EXPECT_EQ(err.find("Parse failed"), std::string::npos) << c.file << ": " << err;
    }
    EXPECT_EQ(mapping_load(nullptr), nullptr);
    mapping_free(nullptr);
}

// One call copies one name, stores the character that ended it and returns null when the template
// is used up. For #X the name is empty, yet the result is not null because text follows the
// separator.
TEST(TextMapping, TemplateNames)
{
    struct Case {
        const char* pos;
        const char* name;
        char separator;
        bool more;
    } cases[] = {
        {"KEYWORD MESSAGE", "KEYWORD", ' ', true},
        {"MESSAGE", "MESSAGE", '\0', false},
        {"16,8", "16", ',', true},
        {"", "", '\0', false},
        {"#X", "", '#', true},
    };
    for (const auto& c : cases) {
        char name[PARSE_KEYWORD_MAX + 1];
        // A value no row expects, so the '\0' at the end of a template must really be written.
        char separator = 'z';
        const char* next = parse_getkeyword(c.pos, name, &separator);
        EXPECT_STREQ(name, c.name) << c.pos;
        EXPECT_EQ(separator, c.separator) << c.pos;
        EXPECT_EQ(next != nullptr, c.more) << c.pos;
    }
    std::string long_name(300, 'A');
    char name[PARSE_KEYWORD_MAX + 1];
    char separator;
    // The result points into a temporary string that ends with this statement, so it is compared
    // at once and not kept.
    EXPECT_EQ(parse_getkeyword((long_name + " x").c_str(), name, &separator) != nullptr, true);
    EXPECT_EQ(std::string(name).size(), static_cast<size_t>(PARSE_KEYWORD_MAX));
}

// The option tables are set up once before the first template test and shut down after the last
// one.
struct KeywordParsing : ::testing::Test {
    static void SetUpTestSuite() { xlp_init_options(); }
    static void TearDownTestSuite() { xlp_options_shutdown(); }
};

/* The options parse_message sets, as "KEY=value" in set order. */
std::vector<std::string> parse(const char* tmpl, const std::string& text, int kwmax = 140, int charcode = 3)
{
    xlp_oh_t oh;
    xlp_oh_init(&oh, 0);
    parse_message(&oh, tmpl, text.data(), static_cast<int>(text.size()), kwmax, charcode);
    std::vector<std::string> out;
    for (int i = 0; i < oh.noptions; i++) {
        // A key without a name gives null, from which a std::string must not be built.
        const char* kw = xlp_getkeyword(oh.options[i]->key);
        out.push_back(std::string(kw ? kw : "?") + "=" +
                      std::string(vbuf_tostring(&oh.options[i]->vbuf), vbuf_length(&oh.options[i]->vbuf)));
    }
    xlp_oh_destroy(&oh);
    return out;
}

using Options = std::vector<std::string>;

// Only the keyword is repeated in the message, and in its cut form: with a maximum of 3, HELLO
// world gives KEYWORD=HEL and MESSAGE=HEL world. Other fields are taken out of the text. ORIGIN
// uses up "web" without setting an option, whereas the unknown FOO uses up nothing, so HELLO still
// goes to KEYWORD.
TEST_F(KeywordParsing, Templates)
{
    struct Case {
        const char* label;
        const char* tmpl;
        // Held with its length, because one row starts with a zero byte, which is @ in the GSM
        // alphabet.
        std::string text;
        int kwmax;
        // In these rows 3 stands for Latin-1 and 1 for GSM; it also decides which characters end a
        // field.
        int charcode;
        Options expected;
    } cases[] = {
        {"keyword stays in front", "KEYWORD MESSAGE", "HELLO world", 140, 3,
         {"KEYWORD=HELLO", "MESSAGE=HELLO world"}},
        {"keyword cut to the maximum", "KEYWORD MESSAGE", "HELLO world", 3, 3, {"KEYWORD=HEL", "MESSAGE=HEL world"}},
        {"other fields are not kept in the message", "DESTADDR MESSAGE", "4670 hello", 140, 3,
         {"DESTADDR=4670", "MESSAGE=hello"}},
        {"nothing after the keyword", "KEYWORD MESSAGE", "HELLO ", 140, 3, {"KEYWORD=HELLO"}},
        {"unknown names take no field", "FOO KEYWORD MESSAGE", "HELLO world", 140, 3,
         {"KEYWORD=HELLO", "MESSAGE=HELLO world"}},
        {"keys by number", "116,16", "stop,now", 140, 3, {"KEYWORD=stop", "MESSAGE=stop,now"}},
        {"origin is consumed", "ORIGIN SUBJECT MESSAGE", "web hi there", 140, 3, {"SUBJECT=hi", "MESSAGE=there"}},
        {"a tab ends a Latin-1 field", "KEYWORD MESSAGE", "HELLO\tworld", 140, 3,
         {"KEYWORD=HELLO", "MESSAGE=HELLO\tworld"}},
        {"a control character ends a Latin-1 field", "SUBJECT,MESSAGE", "a\x01" "b", 140, 3,
         {"SUBJECT=a", "MESSAGE=b"}},
        {"a line feed ends a GSM field", "KEYWORD MESSAGE", "HI\nthere", 140, 1, {"KEYWORD=HI", "MESSAGE=HI\nthere"}},
        {"a tab does not end a GSM field", "KEYWORD MESSAGE", "HI\tthere you", 140, 1,
         {"KEYWORD=HI\tthere", "MESSAGE=HI\tthere you"}},
        {"fields are converted to Latin-1", "SUBJECT MESSAGE", std::string("\x00\x11 x", 4), 140, 1,
         {"SUBJECT=@_", "MESSAGE=x"}},
        {"the last name takes the rest", "KEYWORD", "one two", 140, 3, {"KEYWORD=one two"}},
        {"later names are ignored after MESSAGE", "MESSAGE SUBJECT", "all of it", 140, 3, {"MESSAGE=all of it"}},
        {"empty template", "", "text", 140, 3, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.tmpl, c.text, c.kwmax, c.charcode), c.expected) << c.label;
    // Called directly because parse() takes a std::string and cannot pass null text. The length
    // stays 1, so the pointer itself has to be checked.
    xlp_oh_t oh;
    xlp_oh_init(&oh, 0);
    parse_message(&oh, nullptr, "x", 1, 140, 3);
    parse_message(&oh, "MESSAGE", nullptr, 1, 140, 3);
    EXPECT_EQ(oh.noptions, 0);
    xlp_oh_destroy(&oh);
}

}  // namespace
