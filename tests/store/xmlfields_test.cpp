// The field lines of the XML export: what is left out, what is escaped,
// what goes in hexadecimal, and 64-bit times.
#include "store/xmlfields.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FieldCase {
    const char* label;
    // A std::string and not a C string, so that a case can hold a zero byte.
    std::string text;
    const char* line; /* expected; "" when nothing is written */
};

class XmlFieldsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vbuf_init_cache();
        vbuf_init0(&buf);
    }
    void TearDown() override { vbuf_freeptr(&buf); }
    // Built from the buffer's length, so a stray zero byte in the output would show up in the
    // comparison and not cut it short.
    std::string written() const { return std::string(vbuf_tostring(&buf), static_cast<size_t>(vbuf_length(&buf))); }

    vbuf_t buf;
};

TEST_F(XmlFieldsTest, TextsAreEscapedOrWrittenInHexadecimal)
{
    // One byte that cannot stay text turns the whole value into hexadecimal, its plain characters
    // included: "a" followed by byte 1 gives 6101. Tab, line feed and carriage return are the
    // control characters that stay text, as character references.
    const FieldCase cases[] = {
        {"empty is left out", "", ""},
        {"plain", "4670001", " <f>4670001</f>\n"},
        {"markup characters", "<a href='x'>&\"", " <f>&lt;a href=&apos;x&apos;&gt;&amp;&quot;</f>\n"},
        {"tab, line feed and carriage return stay text", "a\tb\nc\rd", " <f>a&#x9;b&#xA;c&#xD;d</f>\n"},
        {"a control byte", "a\x01", " <f encoding='hex'>6101</f>\n"},
        {"DEL", "\x7f", " <f encoding='hex'>7F</f>\n"},
        {"a high byte", "caf\xc3\xa9", " <f encoding='hex'>636166C3A9</f>\n"},
        {"a zero byte", std::string("a\0b", 3), " <f encoding='hex'>610062</f>\n"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Empties the buffer between cases, since the append functions add to what is there.
        vbuf_init(&buf);
        persist_appendxml_bytes(&buf, "f", c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(written(), c.line);
    }
}

TEST_F(XmlFieldsTest, NumbersAndTimesAreDecimalAndZeroIsLeftOut)
{
    persist_appendxml_int(&buf, "zero", 0);
    persist_appendxml_int(&buf, "n", -12);
    // The value is above 2147483647, the largest signed 32-bit number, so a time narrowed on its
    // way would not print as it went in.
    persist_appendxml_time(&buf, "t", static_cast<time_t>(4102444800LL));
    // Null pointers are left out like zero, without an empty element.
    persist_appendxml_string(&buf, "none", nullptr);
    persist_appendxml_vbuf_hex(&buf, "empty", nullptr);
    EXPECT_EQ(written(), " <n>-12</n>\n <t>4102444800</t>\n");
}

TEST_F(XmlFieldsTest, BinaryValuesAreAlwaysHexadecimal)
{
    vbuf_t value;
    vbuf_init0(&value);
    vbuf_append(&value, "AB");
    // The same two letters go through both functions: here A and B become 41 and 42 although they
    // are printable, while the plain variant below keeps them as text.
    persist_appendxml_vbuf_hex(&buf, "message", &value);
    persist_appendxml_vbuf(&buf, "text", &value);
    vbuf_freeptr(&value);
    EXPECT_EQ(written(), " <message encoding='hex'>4142</message>\n <text>AB</text>\n");
}

}  // namespace
