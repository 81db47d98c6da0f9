// The road's parsers of connector keys: prefix replacement lists with
// escapes, masquerade keys, the accepted-destination expression.
#include "road/roadkeys.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/mem.h"
#include "connector/connector.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::label_name;
using zektest::ValueList;

// Runs three parsers on setting texts and compares what they build with expected values.
// Replacement rows become a value list, and collect_rule copies the parsed rules into plain string
// pairs so that they can be compared in order. Key and expression tests read the result from the
// connector's fields or from the returned matcher, and refused input must yield null.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct ReplaceCase {
    const char* label;
    std::vector<const char*> values;
    std::vector<std::pair<std::string, std::string>> rules;
};

// In the first row the plain comma ends the rule 0046 to 0, while the escaped one belongs to the
// old text, giving ,x to y. In "1/2/3/4" the second slash closes the new part, so 3 opens another
// rule.
const ReplaceCase kReplacements[] = {
    {"escaped comma", {"0046/0,\\,x/y"}, {{"0046", "0"}, {",x", "y"}}},
    {"blanks dropped", {" 00 46 / 0 "}, {{"0046", "0"}}},
    {"escaped blank and slash", {"a\\ b/c\\/d"}, {{"a b", "c/d"}}},
    {"trailing backslash dropped", {"12/34\\"}, {{"12", "34"}}},
    {"lone trailing backslash", {"\\"}, {}},
    {"item without slash ignored", {"abc,1/2"}, {{"1", "2"}}},
    {"slash ends the new part", {"1/2/3/4"}, {{"1", "2"}, {"3", "4"}}},
    {"empty old part", {"/46"}, {{"", "46"}}},
    {"parents first", {"1/2", "3/4"}, {{"1", "2"}, {"3", "4"}}},
    {"nothing complete", {"abc"}, {}},
};

class Replacements : public ::testing::TestWithParam<ReplaceCase> {};

// Copies by length into strings of its own, so the pairs outlive the list, which is cleared before
// they are compared.
void collect_rule(void* item, void* arg)
{
    auto* r = static_cast<replace_t*>(item);
    static_cast<std::vector<std::pair<std::string, std::string>>*>(arg)->emplace_back(
        std::string(vbuf_notnull(&r->oldstr), vbuf_length(&r->oldstr)),
        std::string(vbuf_notnull(&r->newstr), vbuf_length(&r->newstr)));
}

TEST_P(Replacements, Rules)
{
    const ReplaceCase& p = GetParam();
    Connector c("out");
    ValueList values(std::initializer_list<const char*>{});
    for (const char* v : p.values)
        pbuf_append(values.list, vbuf_createbuf(v));
    list_t* list = connector_parse_replacements(c, values.list);
    std::vector<std::pair<std::string, std::string>> rules;
    if (list != nullptr) {
        list_foreach(list, collect_rule, &rules);
        connector_clear_replacements(list);
        list_destroy(list);
    }
    EXPECT_EQ(rules, p.rules);
    // Without a complete rule the parser must return null; the comparison above would also accept
    // an empty list.
    EXPECT_EQ(list == nullptr, p.rules.empty());
}

INSTANTIATE_TEST_SUITE_P(Values, Replacements, ::testing::ValuesIn(kReplacements),
                         [](const auto& info) { return label_name(info.param.label); });

struct MasqCase {
    const char* text;
    int rc;
    const char* key;
    int prefix;
};

TEST(Masquerade, KeyAndPrefix)
{
    // In "abcde:4" the key is abcde and the prefix length 4. Empty text is no error but sets no
    // key.
    const MasqCase cases[] = {
        {"abcde", 0, "abcde", 0}, {"abcde:4", 0, "abcde", 4}, {"abcd", -1, nullptr, 0},
        {"abcde:x", -1, nullptr, 0}, {"abcde:", -1, nullptr, 0}, {"", 0, nullptr, 0},
    };
    for (const MasqCase& m : cases) {
        Connector c("out");
        EXPECT_EQ(connector_parse_masquerade(c, m.text), m.rc) << m.text;
        if (m.key != nullptr) {
            EXPECT_STREQ(c->masqkey, m.key) << m.text;
        } else {
            EXPECT_EQ(c->masqkey, nullptr) << m.text;
        }
        EXPECT_EQ(c->prefixlength, m.prefix) << m.text;
    }
}

TEST(RegexpList, JoinedAndAnchored)
{
    Connector c("in");
    ValueList values{"46[0-9]+", "47[0-9]+"};
    // Starts at 1 so that the 0 expected below must have been written by the call.
    int failed = 1;
    regexp_matcher_t* m = connector_compile_regexplist(c, values.list, &failed);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(matcher_test(m, "4712345", -1, 0), 1);
    EXPECT_EQ(matcher_test(m, "4812345", -1, 0), 0);
    // 4612 occurs inside this number but not at its start, so a match would mean the anchoring is
    // lost.
    EXPECT_EQ(matcher_test(m, "994612", -1, 0), 0);
    matcher_destroy(m);
    zek_free(m);

    ValueList bad{"46(["};
    EXPECT_EQ(connector_compile_regexplist(c, bad.list, &failed), nullptr);
    EXPECT_EQ(failed, 1);
}

}  // namespace
