/*
 * Checks the text matching helpers: shell-like wildcards, anchored regular expressions with
 * numbered results, and sed-style substitution rules applied singly or as a list. A matcher is set
 * up by a built-in grammar or an expression, then matched, then asked for its groups, which stay
 * those of the last kept match. Substitution results are compared with the output of the real sed,
 * after translating the rule. Null arguments, expressions that do not compile and runaway
 * backtracking must end in a return code rather than a crash or a hang.
 */
#include "base/matcher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

// The less obvious rules: a ']' directly after '[' or '[!' is a member of the set, a '-' at the
// end stands for itself, and a set that is never closed makes the match fail. A backslash is an
// ordinary character, so the pattern \* matches the text \x. Case matters, and the whole string
// must match.
TEST(Wildcard, Table)
{
    struct Case {
        const char* pattern;
        const char* str;
        int expect;
    } cases[] = {
        {"a*c", "abc", 1},
        {"a*c", "ac", 1},
        {"a*c", "abd", 0},
        {"a*c", "abcbc", 1},
        {"a?c", "ac", 0},
        {"a?c", "abc", 1},
        {"[!0-9]*", "x123", 1},
        {"[!0-9]*", "1abc", 0},
        {"[!0-9]*", "", 0},
        {"[]]", "]", 1},
        {"[]]", "a", 0},
        {"[!]]", "a", 1},
        {"[!]]", "]", 0},
        {"[a-]", "-", 1},
        {"[a-]", "a", 1},
        {"[a-]", "b", 0},
        {"[z-a]", "-", 1},
        {"[z-a]", "m", 0},
        {"[0-9][0-9]", "42", 1},
        {"[0-9][0-9]", "4x", 0},
        {"*", "", 1},
        {"*", "anything", 1},
        {"abc***", "abc", 1},
        {"", "", 1},
        {"", "a", 0},
        {"abc", "ABC", 0},
        {"46*", "46701234567", 1},
        {"*7", "46701234567", 1},
        {"*0*", "46701234567", 1},
        {"a*b*c*d", "aXbYcZd", 1},
        {"a*b*c*d", "aXbYcZ", 0},
        {"[abc", "a", 0},
        {"x*[abc", "x", 0},
        {"a[", "a", 0},
        {"\\*", "\\x", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.str), c.expect) << c.pattern << " on " << c.str;
    // Null on either side is no match, unlike an empty pattern with an empty string, which does
    // match.
    EXPECT_EQ(xstr_wildcardmatch(nullptr, "a"), 0);
    EXPECT_EQ(xstr_wildcardmatch("a", nullptr), 0);
}

TEST(Wildcard, PathologicalPatternEndsQuickly)
{
    // The final 'b' cannot match, so a matcher that tried every way of sharing 5000 letters among
    // 50 stars would not finish. No time is measured; a slow one shows as a test that hangs.
    std::string str(5000, 'a');
    std::string pattern;
    for (int i = 0; i < 50; i++)
        pattern += "*a";
    pattern += "b";
    EXPECT_EQ(xstr_wildcardmatch(pattern.c_str(), str.c_str()), 0);
}

TEST(Wildcard, ContainsWildcard)
{
    EXPECT_EQ(xstr_containswildcard("46*"), 1);
    // A lone closing bracket counts, so the answer says that a wildcard character occurs, not that
    // the text is a valid pattern.
    EXPECT_EQ(xstr_containswildcard("a]"), 1);
    EXPECT_EQ(xstr_containswildcard("plain-name"), 0);
    EXPECT_EQ(xstr_containswildcard(nullptr), 0);
    // The std::string keeps the terminating NUL of the literal out of the loop. '!' and '-' below
    // have a meaning only within brackets and do not count.
    for (char c : std::string("*?[]"))
        EXPECT_EQ(xstr_iswildcardchar(c), 1) << c;
    EXPECT_EQ(xstr_iswildcardchar('!'), 0);
    EXPECT_EQ(xstr_iswildcardchar('-'), 0);
}

// Frees the matcher at the end of the scope, also when an ASSERT leaves the test early. The zero
// initialisation lets the destructor run even if set-up never happened.
struct Matcher {
    regexp_matcher_t m{};
    ~Matcher() { matcher_destroy(&m); }
};

// The expected count is the highest group that took part plus one, since group 0 is the whole
// match. An ACL entry with action and reason gives 6, for groups 0 to 5, while "4670*" alone gives
// 2.
TEST(Matcher, BuiltinGrammars)
{
    struct Case {
        const char* label;
        regexp_matcher_pattern_t id;
        const char* subject;
        int count;
        std::vector<std::pair<int, const char*>> groups;
    } cases[] = {
        {"acl entry with action", REGEXP_MATCHER_ACLENTRY, "10.0.0.0/8\tREJECT why", 6,
         {{1, "10.0.0.0/8"}, {3, "REJECT"}, {5, "why"}}},
        {"acl entry alone", REGEXP_MATCHER_ACLENTRY, "4670*", 2, {{1, "4670*"}, {3, ""}}},
        {"acl empty line", REGEXP_MATCHER_ACLENTRY, "", 1, {{0, ""}}},
        {"acl blanks are an entry", REGEXP_MATCHER_ACLENTRY, "  ", 2, {{1, "  "}}},
        {"mapping entry", REGEXP_MATCHER_MAPPING_ENTRY, "ae  \xe4", 3, {{1, "ae"}, {2, "\xe4"}}},
        {"mapping blank line", REGEXP_MATCHER_MAPPING_ENTRY, "", 1, {{0, ""}, {1, ""}}},
        {"mapping direction", REGEXP_MATCHER_MAPPING_ENTRY, "> ", 1, {{0, "> "}}},
        {"route prefix", REGEXP_MATCHER_ROUTE_PREFIX, "> 4670", 3, {{1, ">"}, {2, "4670"}}},
        {"route list", REGEXP_MATCHER_ROUTE_LIST, "@4670 smpp1,smpp2 PRIORITY=1", 5,
         {{1, "@"}, {2, "4670"}, {3, "smpp1,smpp2"}, {4, "PRIORITY=1"}}},
        {"user list", REGEXP_MATCHER_USERLIST, "alice secret ROUTE=smpp1", 4,
         {{1, "alice"}, {2, "secret"}, {3, "ROUTE=smpp1"}}},
        {"word word", REGEXP_MATCHER_WORD_WORD, "12 value", 3, {{1, "12"}, {2, "value"}}},
        {"word rest", REGEXP_MATCHER_WORD_REST, "key the rest of it", 3, {{1, "key"}, {2, "the rest of it"}}},
        {"key eq value", REGEXP_MATCHER_KEY_EQ_VALUE, "  status = 0 ok  ", 3, {{1, "status"}, {2, "0 ok"}}},
        {"content type params", REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "charset=utf-8; boundary=x", 5,
         {{1, "charset"}, {2, "utf-8"}, {4, "boundary=x"}}},
        {"list head", REGEXP_MATCHER_LIST_HEAD, " smpp1, smpp2", 2, {{1, "smpp1"}, {0, " smpp1, "}}},
        {"content type", REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain; charset=utf-8", 4,
         {{1, "text/plain"}, {3, "charset=utf-8"}}},
    };
    for (const auto& c : cases) {
        Matcher m;
        ASSERT_EQ(matcher_init(&m.m, c.id), 0) << c.label;
        EXPECT_EQ(matcher_match(&m.m, c.subject), c.count) << c.label;
        // A group that took no part reads as an empty text, not null, as group 3 does for an ACL
        // entry without an action.
        for (const auto& [i, text] : c.groups)
            EXPECT_STREQ(matcher_result(&m.m, i), text) << c.label << " group " << i;
        // An index far beyond the groups of these grammars also gives an empty text.
        EXPECT_STREQ(matcher_result(&m.m, 29), "") << c.label;
    }
}

// The brackets around an IPv6 address are not part of the host, and a port may be a service name.
TEST(Matcher, HostAndPort)
{
    struct Case {
        const char* subject;
        const char* host;
        const char* port;
    } cases[] = {
        {"[::1]:8080", "::1", "8080"},
        {"smsc.example.net", "smsc.example.net", nullptr},
        {"10.1.2.3:smpp", "10.1.2.3", "smpp"},
        {"[fe80::1%eth0]", "fe80::1%eth0", nullptr},
    };
    for (const auto& c : cases) {
        Matcher m;
        ASSERT_EQ(matcher_init(&m.m, REGEXP_MATCHER_HOST_PORT), 0);
        EXPECT_GT(matcher_match(&m.m, c.subject), 0) << c.subject;
        EXPECT_STREQ(matcher_result_host(&m.m), c.host) << c.subject;
        // An absent port is null rather than empty, so a caller can tell when to use its default.
        if (c.port == nullptr)
            EXPECT_EQ(matcher_result_port(&m.m), nullptr) << c.subject;
        else
            EXPECT_STREQ(matcher_result_port(&m.m), c.port) << c.subject;
    }
}

TEST(Matcher, ResultsOfTheLastMatchOnly)
{
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, "(a)(b)?"), 0);
    EXPECT_EQ(matcher_match(&m.m, "ab"), 3);
    EXPECT_STREQ(matcher_result(&m.m, 2), "b");
    // The second match leaves out the optional group, and the "b" of the first must not shine
    // through. A failed match clears the results as well.
    EXPECT_EQ(matcher_match(&m.m, "a"), 2);
    EXPECT_STREQ(matcher_result(&m.m, 2), "");
    EXPECT_LT(matcher_match(&m.m, "xab"), 0) << "anchored at the start";
    EXPECT_STREQ(matcher_result(&m.m, 1), "");
    EXPECT_EQ(matcher_match(&m.m, "abxyz"), 3) << "not anchored at the end";
}

TEST(Matcher, TestKeepsNoResults)
{
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, "(46|47)"), 0);
    ASSERT_EQ(matcher_match(&m.m, "4670"), 2);
    // The arguments after the subject are its length, with -1 for the whole string, and whether
    // the match must begin at the start. "0046" holds "46" at offset 2 and so fails when anchored.
    EXPECT_EQ(matcher_test(&m.m, "4770", -1, 1), 1);
    EXPECT_STREQ(matcher_result(&m.m, 1), "46") << "the last kept match is untouched";
    EXPECT_EQ(matcher_test(&m.m, "0046", -1, 1), 0) << "anchored at the start";
    EXPECT_EQ(matcher_test(&m.m, nullptr, -1, 1), 0);
    // A matcher that was never set up matches nothing.
    regexp_matcher_t inert{};
    EXPECT_EQ(matcher_test(&inert, "46", -1, 1), 0);
}

TEST(Matcher, RefusedSetUps)
{
    regexp_matcher_t m{};
    // 12 and -1 lie outside the known grammars; the id has to be checked before it selects one.
    EXPECT_EQ(matcher_init(&m, static_cast<regexp_matcher_pattern_t>(12)), -1);
    EXPECT_EQ(matcher_init(&m, static_cast<regexp_matcher_pattern_t>(-1)), -1);
    EXPECT_EQ(matcher_init_regexp(&m, "(unclosed"), -1);
    // After a failed compile the pointer stays null, which makes the later match return -1 and
    // lets matcher_destroy run on it.
    EXPECT_EQ(m.regexp, nullptr);
    EXPECT_EQ(matcher_init_regexp(&m, nullptr), -1);
    EXPECT_EQ(matcher_init_regexp(nullptr, "a"), -1);
    EXPECT_EQ(matcher_match(&m, "a"), -1);
    EXPECT_EQ(matcher_match(nullptr, "a"), -1);
    EXPECT_EQ(matcher_result(nullptr, 0), nullptr);
    matcher_destroy(&m);
    matcher_destroy(nullptr);
}

TEST(Matcher, TooManyGroupsKeepsThoseThatFit)
{
    // 40 groups and the whole match need 41 pairs, more than are kept. The match still succeeds,
    // reports MATCHER_MAX_PAIRS, and the last index that fits can be read.
    std::string expression, subject;
    for (int i = 0; i < 40; i++) {
        expression += "(x)";
        subject += "x";
    }
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, expression.c_str()), 0);
    EXPECT_EQ(matcher_match(&m.m, subject.c_str()), MATCHER_MAX_PAIRS);
    EXPECT_STREQ(matcher_result(&m.m, MATCHER_MAX_PAIRS - 1), "x");
}

/* Configured expressions run against text from outside: one that
 * backtracks without end must stop at the match limit. */
TEST(Matcher, CatastrophicPatternStopsAtTheLimit)
{
    // The '!' keeps '$' from matching, so the expression tries to divide 40 letters among the
    // nested repeats in every way, 2^39 of them.
    std::string subject(40, 'a');
    subject += "!";
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, "(a+)+$"), 0);
    EXPECT_EQ(matcher_match(&m.m, subject.c_str()), PCRE2_ERROR_MATCHLIMIT);

    // Substitution needs the same limit on its own path. There the PCRE2 code is not passed on;
    // the caller just sees -1.
    subst_t* rule = subst_create("s/(x+x+)+$/z/", -1);
    ASSERT_NE(rule, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    std::string body(40, 'x');
    body += "!";
    EXPECT_EQ(subst_exec(rule, body.c_str(), &out), -1);
    vbuf_freeptr(&out);
    subst_free(rule);
}

TEST(Matcher, TestAnchoredOrAnywhereKeepsNoGroups)
{
    regexp_matcher_t m{};
    // The places for error text and offset may be null when the caller does not want them.
    ASSERT_EQ(matcher_compile(&m, "4670(1|3)", nullptr, nullptr), 0);
    struct {
        const char* subject;
        int len, anchored, expect;
    } cases[] = {{"46701", -1, 1, 1}, {"0046701", -1, 1, 0}, {"0046701", -1, 0, 1},
                 {"46701", 4, 0, 0},  {"4670",    -1, 0, 0}, {"x46703y", -1, 0, 1}};
    // A length cuts the subject: "46701" with length 4 is seen as "4670", which lacks the final
    // digit the expression asks for.
    for (const auto& c : cases)
        EXPECT_EQ(matcher_test(&m, c.subject, c.len, c.anchored), c.expect) << c.subject << " " << c.len;
    EXPECT_EQ(matcher_result(&m, 0), std::string());
    EXPECT_EQ(matcher_test(nullptr, "x", -1, 0), 0);
    matcher_destroy(&m);

    regexp_matcher_t bad{};
    vbuf_t error;
    vbuf_init0(&error);
    long offset = -1;
    EXPECT_EQ(matcher_compile(&bad, "ab(c", &error, &offset), -1);
    // Offset 4 is the end of "ab(c", where the compiler notices that the parenthesis was never
    // closed.
    EXPECT_EQ(offset, 4);
    EXPECT_NE(std::string(vbuf_tostring(&error)).find("missing closing parenthesis"), std::string::npos);
    vbuf_freeptr(&error);
    matcher_destroy(&bad);
}

TEST(Matcher, LimitsLeaveRoomForLongMessages)
{
    // Reaches 60000 characters, or 12000 words, each one a round of the repeated group. The limits
    // that stop a runaway expression must still let this through.
    std::string body;
    while (body.size() < 60000)
        body += "word and more words ";
    body += "END";
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, "(([a-z]+ )+)(END)"), 0);
    EXPECT_EQ(matcher_match(&m.m, body.c_str()), 4);
    EXPECT_STREQ(matcher_result(&m.m, 3), "END");
    body.resize(body.size() - 3);
    // Without "END" the search has to fail in the ordinary way, so even the failing case must
    // finish within the limits.
    EXPECT_EQ(matcher_match(&m.m, body.c_str()), PCRE2_ERROR_NOMATCH);
}

// Runs the list on one subject and returns the text, with the number of rules that succeeded in
// *count. The result is copied by length before the buffer is released.
std::string apply(sublist_t* list, const std::string& subject, int* count)
{
    vbuf_t out;
    vbuf_init0(&out);
    *count = sublist_exec(list, subject.c_str(), &out);
    std::string result(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return result;
}

/* The same rule in sed's syntax: \N for $N and ${N}, $ for $$. */
std::string as_sed(const std::string& rule)
{
    std::string out;
    for (size_t i = 0; i < rule.size(); i++) {
        if (rule[i] != '$') {
            out += rule[i];
        } else if (i + 1 < rule.size() && rule[i + 1] == '$') {
            // "$$" becomes one '$', and the extra step skips the second one.
            out += '$';
            i++;
        } else if (i + 1 < rule.size() && rule[i + 1] == '{') {
            // Takes the digits between the braces: "${2}" becomes "\2", and i moves to the brace
            // so that the loop goes on after it. The closing brace must be there.
            size_t close = rule.find('}', i);
            out += "\\" + rule.substr(i + 2, close - i - 2);
            i = close;
        } else if (i + 1 < rule.size() && isdigit(static_cast<unsigned char>(rule[i + 1]))) {
            // Only the '$' is replaced; the digit follows in the next round, so "$2" becomes "\2".
            out += '\\';
        } else {
            // A '$' followed by none of these is the end anchor, as in "s/$/-suffix/", and stays.
            out += '$';
        }
    }
    return out;
}

TEST(Substitution, AgreesWithSed)
{
    struct Case {
        const char* rule;
        const char* subject;
    } cases[] = {
        {"s/^0/46/", "0701234567"},
        {"s/^0/46/", "46701234567"},
        {"s/0/X/", "1000"},
        {"s/0/X/g", "1000"},
        {"s,^\\+,00,", "+46701234567"},
        {"s:^(00|\\+)?46:0:", "0046701234567"},
        {"s/([0-9]{2})([0-9]+)/$2-$1/", "46701234567"},
        {"s/(a)(b)/${2}${1}/g", "ababab"},
        {"s/hello/bye/i", "HeLLo world"},
        {"s/o/0/gi", "fOo bOOk"},
        {"s/^/prefix-/", "text"},
        {"s/$/-suffix/", "text"},
        {"s/[aeiou]//g", "a long piece of text"},
        {"s/x*/-/g", "abc"},
        {"s/price/$$5/", "the price"},
        {"s/(.)/$1$1$1$1$1$1$1$1/g", "output longer than thirty-one bytes"},
    };
    zektest::TempDir dir;
    for (const auto& c : cases) {
        // sed works on lines, so the subject gets a newline, which is cut off again from the
        // output below.
        dir.write("in", std::string(c.subject) + "\n");
        auto sed = zektest::run_program({"/bin/sed", "-E", "-e", as_sed(c.rule), dir.file("in")});
        ASSERT_EQ(sed.status, 0) << c.rule << ": " << sed.err;
        std::string expect = sed.out.substr(0, sed.out.size() - 1);
        sublist_t* list = nullptr;
        // The first append creates the list, since the pointer starts as null.
        sublist_append(&list, c.rule, -1);
        int count;
        EXPECT_EQ(apply(list, c.subject, &count), expect) << c.rule << " on " << c.subject;
        EXPECT_EQ(count, 1) << c.rule;
        sublist_free(list);
    }
}

// Parsing and compiling are separate outcomes. Text that is not a rule gives null, whereas a
// well-formed rule with a bad expression gives an object whose code is null and which still has to
// be freed.
TEST(Substitution, RuleGrammar)
{
    struct Case {
        const char* label;
        const char* rule;
        int len;
        bool parses;
        bool compiles;
        uint32_t options;
        const char* replacement;
    } cases[] = {
        {"slash with flags", "s/a/b/g", -1, true, true, PCRE2_SUBSTITUTE_GLOBAL, "b"},
        {"comma without trailing delimiter", "s,a,b", -1, true, true, 0, "b"},
        {"colon with trailing delimiter", "s:a:b:", -1, true, true, 0, "b"},
        {"unknown flags ignored", "s/a/b/xyzg", -1, true, true, PCRE2_SUBSTITUTE_GLOBAL, "b"},
        {"length cuts the flags", "s/a/b/g", 6, true, true, 0, "b"},
        {"expression that does not compile", "s/(a/b/", -1, true, false, 0, "b"},
        {"another letter", "y/a/b/", -1, false, false, 0, nullptr},
        {"mixed delimiters", "s/a,b,", -1, false, false, 0, nullptr},
        {"one part only", "s/a", -1, false, false, 0, nullptr},
        {"empty", "", -1, false, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        // The length limits what is read: the first 6 characters of "s/a/b/g" are "s/a/b/", so the
        // global flag is not seen.
        subst_t* rule = subst_create(c.rule, c.len);
        EXPECT_EQ(rule != nullptr, c.parses) << c.label;
        if (rule == nullptr)
            continue;
        EXPECT_EQ(rule->code != nullptr, c.compiles) << c.label;
        EXPECT_EQ(rule->options, c.options) << c.label;
        EXPECT_STREQ(vbuf_tostring(&rule->replacement), c.replacement) << c.label;
        subst_free(rule);
    }
    EXPECT_EQ(subst_create(nullptr, -1), nullptr);
}

TEST(Substitution, ListAppliesRulesInOrder)
{
    sublist_t* list = nullptr;
    sublist_append(&list, "s/^0/46/", -1);
    // Not a substitution rule, so it is left out and the list has three entries, not four.
    sublist_append(&list, "x/skipped/", -1);
    sublist_append(&list, "s/^4670/4671/", -1);
    sublist_append(&list, "s/999$/000/", -1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(pbuf_size(&list->subs), 3);
    int count;
    // Each rule works on the result of the one before: 0701234567 becomes 46701234567, then
    // 46711234567, and the last rule finds no 999 to replace.
    EXPECT_EQ(apply(list, "0701234567", &count), "46711234567");
    EXPECT_EQ(count, 3) << "a rule that does not match still succeeds";
    sublist_free(list);
}

TEST(Substitution, FailingRulesKeepTheWorkingText)
{
    sublist_t* list = nullptr;
    sublist_append(&list, "s/^0/46/", -1);
    // This rule parses but does not compile, and the next one refers to a group its expression
    // does not have. Both are passed over and the text from the first rule stands.
    sublist_append(&list, "s/(/never/", -1);
    sublist_append(&list, "s/7/$9/", -1);
    int count;
    EXPECT_EQ(apply(list, "0701234567", &count), "46701234567");
    EXPECT_EQ(count, 1);

    sublist_t* inert = nullptr;
    sublist_append(&inert, "s/(/never/", -1);
    // When no rule succeeds the output is empty, not the original text, so a caller has to look at
    // the count before using it.
    EXPECT_EQ(apply(inert, "abc", &count), "");
    EXPECT_EQ(count, 0);
    sublist_free(inert);
    sublist_free(list);
    EXPECT_EQ(sublist_exec(nullptr, "a", nullptr), 0);
    sublist_free(nullptr);
}

TEST(Substitution, ExecErrors)
{
    vbuf_t out;
    vbuf_init0(&out);
    // Old content in the buffer shows that a call clears it, even one that fails.
    vbuf_append(&out, "old");
    EXPECT_EQ(subst_exec(nullptr, "a", &out), -1);
    subst_t* rule = subst_create("s/(a)/$2/", -1);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(subst_exec(rule, "a", &out), -1) << "a missing group";
    EXPECT_EQ(vbuf_length(&out), 0);
    // The bad reference to group 2 does not matter here, because without a match the replacement
    // is never built.
    EXPECT_EQ(subst_exec(rule, "b", &out), 0) << "no match copies the text";
    EXPECT_STREQ(vbuf_tostring(&out), "b");
    subst_free(rule);
    vbuf_freeptr(&out);
}

}  // namespace
