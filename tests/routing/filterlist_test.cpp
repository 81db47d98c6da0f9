// Condition lists (grammar, comparisons by option type, custom protocol
// options, parse errors) and filter lists (price lists loaded on first
// use, refused while broken, read again after a refresh).
#include "routing/filterlist.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "model/xlp.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

// Prepares the vbuf cache and the option dictionary for the whole test run, since the parser turns
// names such as DESTADDR into keys through it.
class Dictionary : public ::testing::Environment {
public:
    void SetUp() override
    {
        vbuf_init_cache();
        xlp_init_options();
    }
    // The lists go before the options, the reverse of the set-up. They are freed only here, so a
    // list that one test finds by name stays registered through the later tests.
    void TearDown() override
    {
        filterlists_cleanup();
        xlp_options_shutdown();
    }
};
const auto* const dictionary = zektest::add_environment(new Dictionary);

// A null pointer or a zero leaves the option out of the entry altogether, which is how the rows
// about missing options are made.
struct Message {
    const char* dest;
    const char* source;
    int msgtype; // 0: not set
    std::vector<const char*> custom;
};

void fill(QE* e, const Message& m)
{
    if (m.dest != nullptr)
        qe_option_add(e, QE_KEY_DESTADDR, m.dest);
    if (m.source != nullptr)
        qe_option_add(e, QE_KEY_SOURCEADDR, m.source);
    if (m.msgtype != 0)
        qe_option_replaceint(e, QE_KEY_MSGTYPE, m.msgtype);
    // Each custom option is added under the same key and none replaces another, so an entry can
    // carry several. The row with three of them finds its match in the last.
    for (const char* c : m.custom)
        qe_option_add(e, QE_KEY_SMPPOPTION, c);
}

struct MatchCase {
    const char* label;
    const char* conditions;
    Message message;
    int expect;
};

// Tags compare as numbers: 0x1400 is 5120, so either spelling finds the other. Strings compare by
// bytes, so "abc" is less than "b" although it is longer. Integers compare by value for "less",
// where 9 is below 10 although the text "9" sorts after "10", but as text for "begins with", where
// 13 begins with 1.
const MatchCase kMatches[] = {
    {"prefix and type hold", "DESTADDR^46,MSGTYPE=1", {"4670123", nullptr, 1, {}}, 1},
    {"prefix holds, type differs", "DESTADDR^46,MSGTYPE=1", {"4670123", nullptr, 3, {}}, 0},
    {"expression anywhere", "DESTADDR~^46(70|73)", {"46701234", nullptr, 1, {}}, 1},
    {"expression fails", "DESTADDR~^46(70|73)", {"46721234", nullptr, 1, {}}, 0},
    {"missing option equals empty value", "SOURCEADDR=abc", {"1", nullptr, 1, {}}, 1},
    {"missing option is not less", "SOURCEADDR<abc", {"1", nullptr, 1, {}}, 0},
    {"missing option and an expression of the empty text", "SOURCEADDR~^$", {"1", nullptr, 1, {}}, 1},
    {"string less by bytes", "SOURCEADDR<b", {"1", "abc", 1, {}}, 1},
    {"string greater by bytes", "SOURCEADDR>b", {"1", "abc", 1, {}}, 0},
    {"equal needs equal length", "DESTADDR=467", {"4670", nullptr, 1, {}}, 0},
    {"ends with", "DESTADDR$99", {"4670099", nullptr, 1, {}}, 1},
    {"integer less by value", "MSGTYPE<10", {"1", nullptr, 9, {}}, 1},
    {"integer begins as text", "MSGTYPE^1", {"1", nullptr, 13, {}}, 1},
    {"integer refuses an expression", "MSGTYPE~1", {"1", nullptr, 1, {}}, 0},
    {"key by number", "8^46", {"4670", nullptr, 1, {}}, 1},
    {"blanks around the operator", "DESTADDR = 46 70", {"46 70", nullptr, 1, {}}, 1},
    {"custom option equals", "0x1400=abc", {"1", nullptr, 1, {"0x1400:abc"}}, 1},
    {"custom option of another tag", "0x1400=abc", {"1", nullptr, 1, {"0x1401:abc"}}, 0},
    {"custom option among several", "5120^ab", {"1", nullptr, 1, {"5121:abc", "0x1400:zz", "5120:abd"}}, 1},
    {"custom option tag in decimal", "0x1400=abc", {"1", nullptr, 1, {"5120:abc"}}, 1},
    {"custom option absent", "0x1400=", {"1", nullptr, 1, {}}, 1},
    {"custom option absent with value", "0x1400=x", {"1", nullptr, 1, {}}, 0},
    {"custom option without colon", "0x1400=abc", {"1", nullptr, 1, {"0x1400abc"}}, 0},
};

TEST(Conditions, MatchTable)
{
    for (const auto& c : kMatches) {
        pbuf_t* list = conditions_parse(c.conditions);
        // A null list counts as holding, so without this stop a refused text could pass for a
        // match in the rows that expect 1.
        ASSERT_NE(list, nullptr) << c.label;
        zektest::Entry e;
        fill(e, c.message);
        EXPECT_EQ(conditions_match(list, e), c.expect) << c.label;
        pbuf_free(list);
    }
}

struct ParseCase {
    const char* label;
    const char* text;
    int conditions; // -1: refused
    const char* logged;
};

// Positions count from 0 in the whole text: DESTADDR takes 0 to 7, so a bad operator is at 8, and
// the "?" after "DESTADDR=1," is at 11. The position in a regexp error counts within the
// expression instead. An empty value makes a condition before a comma but none at the end of the
// text.
const ParseCase kParses[] = {
    {"two items", "DESTADDR^46,MSGTYPE=1", 2, nullptr},
    {"trailing comma", "DESTADDR=1,", 1, nullptr},
    {"comma and blanks at the end", "DESTADDR=1,  ", 1, nullptr},
    {"empty value at the end", "DESTADDR=", 0, nullptr},
    {"empty value before a comma", "DESTADDR=,MSGTYPE=1", 2, nullptr},
    {"leading blank", " DESTADDR=1", -1, "parse error at pos 0"},
    {"empty text", "", -1, "parse error at pos 0"},
    {"key at the end", "DESTADDR", -1, "unknown operator at pos 8"},
    {"bad operator", "DESTADDR!1", -1, "unknown operator at pos 8"},
    {"unknown key", "NOSUCHKEY=1", -1, "unknown key at pos 0"},
    {"underscore in a name", "DEST_ADDR=1", -1, "unknown key at pos 0"},
    {"key beyond int", "99999999999=1", -1, "unknown key at pos 0"},
    {"broken expression", "DESTADDR~(46", -1, "regexp `(46' error at 3"},
    {"second item broken", "DESTADDR=1,?", -1, "parse error at pos 11"},
};

TEST(Conditions, ParseTable)
{
    for (const auto& c : kParses) {
        // A new sink for each row keeps the counts apart, as neighbouring rows can expect the same
        // message.
        zektest::LogSink log;
        pbuf_t* list = conditions_parse(c.text);
        if (c.conditions < 0) {
            EXPECT_EQ(list, nullptr) << c.label;
        } else {
            ASSERT_NE(list, nullptr) << c.label;
            EXPECT_EQ(pbuf_size(list), c.conditions) << c.label;
        }
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged), 1) << c.label << "\n" << log.text();
        }
        pbuf_free(list);
    }
}

// Without conditions there is nothing to fail, so even a null entry passes; one condition is
// enough to refuse it.
TEST(Conditions, EmptyListsHoldAndNullEntriesFail)
{
    EXPECT_EQ(conditions_match(nullptr, nullptr), 1);
    pbuf_t* list = conditions_parse("DESTADDR=1");
    EXPECT_EQ(conditions_match(list, nullptr), 0);
    pbuf_free(list);
}

// Gives the result text of the line that matched, or "none", which covers a list without a
// matching line as well as one that could not be loaded.
std::string price(filterlist_t* list, const char* dest)
{
    zektest::Entry e;
    fill(e, {dest, nullptr, 1, {}});
    vbuf_t out;
    vbuf_init0(&out);
    // The std::string takes its own copy of the text before the buffer is freed below.
    std::string result = filterlist_match(list, e, &out) == 1 ? vbuf_tostring(&out) : "none";
    vbuf_freeptr(&out);
    return result;
}

TEST(FilterList, PriceListBrokenFixedAndReloaded)
{
    zektest::TempDir dir;
    // The first line that holds wins: 46701234 satisfies both and costs 0.05, while 4912345 fails
    // the prefix and falls through to 0.10. The remark and the blank line add no results, hence
    // "found 2".
    const std::string good = "0.05\tDESTADDR^46  # Sweden\n\n0.10\tDESTADDR=\n";
    // The steps run in order on one list. The broken ones follow a good load and expect "none"
    // even for 46701234, whose own line is intact: one bad line refuses the whole file, and the
    // earlier prices are not kept.
    struct {
        const char* label;
        std::string contents;
        const char* swedish;
        const char* other;
        const char* logged;
    } steps[] = {
        {"first load", good, "0.05", "0.10", "found 2 conditional results"},
        {"line without tab", "0.05\tDESTADDR^46\n0.10 DESTADDR=\n", "none", "none", "missing Tab on line 2"},
        {"nothing after the tab", "0.05\tDESTADDR^46\n0.10\t\n", "none", "none", "missing Tab on line 2"},
        {"blank after the tab", "0.05\tDESTADDR^46\n0.10\t DESTADDR=\n", "none", "none", "parse error at pos 0"},
        {"fixed", good, "0.05", "0.10", "found 2 conditional results"},
    };
    std::string path = dir.file("prices");
    filterlist_t* list = filterlist_findbyname(path.c_str());
    EXPECT_EQ(filterlist_findbyname(path.c_str()), list);
    for (const auto& s : steps) {
        zektest::LogSink log;
        dir.write("prices", s.contents);
        // The refresh only makes the list due for reading; the load and its log messages come with
        // the first price call below, so the sink must already exist.
        filterlists_refresh();
        EXPECT_EQ(price(list, "46701234"), s.swedish) << s.label;
        EXPECT_EQ(price(list, "4912345"), s.other) << s.label;
        // At least once, because two lookups are made and the test leaves open whether the second
        // reads a broken file again.
        EXPECT_GE(log.count(s.logged), 1) << s.label << "\n" << log.text();
    }
    // Without a refresh an edit of the file is not seen.
    dir.write("prices", "0.99\tDESTADDR=\n");
    EXPECT_EQ(price(list, "46701234"), "0.05");
}

TEST(FilterList, MissingFileFindsNothingUntilItAppears)
{
    zektest::TempDir dir;
    zektest::LogSink log;
    std::string path = dir.file("later");
    filterlist_t* list = filterlist_findbyname(path.c_str());
    EXPECT_EQ(price(list, "46"), "none");
    EXPECT_EQ(log.count("can't open"), 1);
    dir.write("later", "1\tDESTADDR^4\n");
    // No refresh is needed here, unlike after an edit of a loaded file: a list whose file could
    // not be opened tries again at the next lookup.
    EXPECT_EQ(price(list, "46"), "1");
    // A null filter list finds nothing, the opposite of a null condition list, which holds.
    EXPECT_EQ(filterlist_match(nullptr, nullptr, nullptr), 0);
}

// 4670 satisfies both lines, so a lookup that met a list emptied or half loaded by a refresh would
// show as "none" or 0.10 instead of 0.05.
TEST(FilterList, ThreadsMatchWhileRefreshesRun)
{
    zektest::TempDir dir;
    dir.write("shared", "0.05\tDESTADDR^46\n0.10\tDESTADDR=\n");
    filterlist_t* list = filterlist_findbyname(dir.file("shared").c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([list] {
            for (int i = 0; i < 200; i++)
                EXPECT_EQ(price(list, "4670"), "0.05");
        });
    for (int i = 0; i < 50; i++)
        filterlists_refresh();
    // The threads must end before dir goes, since a lookup after a refresh reads the file again.
    for (auto& t : threads)
        t.join();
}

}  // namespace
