/*
 * Tests how parts of a long message are collected and joined. A part enters through
 * connector_merge, either directly or by way of the queue and select(). A null result means it is
 * held in the connector's parts table, which all instances of that connector share, under a key of
 * addresses, reference and total. The last missing part yields a new joined entry that refers to
 * its parts, and expiry or a second copy gives held parts back unjoined. Whatever comes back
 * belongs to the test, which frees a joined entry together with its parts.
 */
#include "road/roadmerge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/timeutil.h"
#include "base/tree.h"
#include "connector/orphans.h"
#include "road/roadqueuefile.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

// The variable exists for its initialiser, which registers the environment before the tests start.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Serves both ways: make_part leaves the option off for it, and reading the option back with it as
// default shows that none was set.
const int kNoCharcode = -1;

/* A part of message ref from 111 to 222. */
QE* make_part(long long id, int seq, int total, int ref, const std::string& body, int charcode = kNoCharcode)
{
    QE* qe = make_entry(id);
    qe_option_replace(qe, QE_KEY_SOURCEADDR, "111");
    qe_option_replace(qe, QE_KEY_DESTADDR, "222");
    qe->udh = udh_create(0);
    qe->udh->concatref = ref;
    qe->udh->concatmax = total;
    qe->udh->concatseq = seq;
    // The length is passed because bodies may hold zero bytes: "A" in UCS-2 is 00 41.
    qe_option_replace2(qe, QE_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
    if (charcode != kNoCharcode)
        qe_option_replaceint(qe, QE_KEY_CHARCODE, charcode);
    return qe;
}

std::string body_of(const QE* qe)
{
    int len = 0;
    const char* text = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    return text != nullptr ? std::string(text, static_cast<size_t>(len)) : std::string();
}

// Writes the high byte first, so "AB" becomes 00 41 00 42. A character outside the 16-bit range is
// two units and takes four bytes.
std::string ucs2(const std::u16string& text)
{
    std::string out;
    for (char16_t ch : text) {
        out += static_cast<char>(ch >> 8);
        out += static_cast<char>(ch & 0xFF);
    }
    return out;
}

/* Frees a joined entry with the parts it refers to. */
void free_joined(QE* joined)
{
    // The parts go first, since the list that names them is reached through the joined entry.
    for (int i = 0; i < pbuf_size(qe_parts(joined)); i++)
        qe_free2(static_cast<QE*>(pbuf_getat(qe_parts(joined), i)), 0);
    qe_free2(joined, 0);
}

class MergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        // The expiry test moves the clock, so the offset is put back both here and in TearDown.
        set_time_offset(0);
        out = zektest::registered("out", CONNECTOR_TYPE_OUTGOING);
        // Without this flag connector_merge hands a part straight back and nothing would be held.
        connector_setflags(out, 1, CONNECTOR_FLAGBIT_MERGE);
        cc = std::make_unique<FakeInstance>(out, 0);
    }
    void TearDown() override
    {
        // Held parts and queues are emptied while the connector still exists, and the instance
        // built on it goes before the registry is cleared.
        zektest::drop_held(out);
        zektest::drop_queues(out);
        cc.reset();
        orphans_cleanup();
        connector_registry_clear();
        set_time_offset(0);
        zekd.persistfiles = 1;
    }
    QE* select()
    {
        // The clock is read anew on each call, so a changed time offset takes effect at the next
        // select().
        struct timeval now = {xgetsecs2(nullptr), 0};
        struct timeval next = {now.tv_sec + 1, 0};
        return connector_getqeorwait(cc->cc, 0, nullptr, &now, nullptr, &next);
    }
    void queue(QE* qe) { ASSERT_EQ(0, connector_add_to_user(out, qe, 0, 1)); }
    // Null means the part is held, the same pointer that it passes unjoined, and another pointer
    // is a joined entry or an earlier copy pushed out of its slot.
    QE* merge(QE* qe) { return connector_merge(cc->cc, qe, xgetsecs2(nullptr)); }
    // Counts messages being joined, not parts: two held parts of one message count as 1.
    int records() { return tree_count(out->parts); }

    connector_t* out = nullptr;
    std::unique_ptr<FakeInstance> cc;
};

TEST_F(MergeTest, PartsOutOfOrderAreJoinedInSequence)
{
    queue(make_part(1, 1, 3, 17, "AB"));
    // The middle part comes last, so joining by order of arrival would give ABEFCD.
    queue(make_part(2, 3, 3, 17, "EF"));
    queue(make_part(3, 2, 3, 17, "CD"));
    QE* joined = select();
    ASSERT_NE(nullptr, joined);
    EXPECT_EQ("ABCDEF", body_of(joined));
    EXPECT_STRNE("", qe_id_s(joined)) << "the joined entry has an id of its own";
    EXPECT_NE(std::string("1"), qe_id_s(joined));
    EXPECT_STREQ("111", qe_option_get(joined, QE_KEY_SOURCEADDR));
    EXPECT_STREQ("222", qe_option_get(joined, QE_KEY_DESTADDR));
    ASSERT_NE(nullptr, joined->udh);
    EXPECT_EQ(-1, joined->udh->concatmax) << "no longer concatenated";
    EXPECT_EQ(-1, joined->udh->concatseq);
    ASSERT_EQ(3, pbuf_size(qe_parts(joined)));
    // The list of parts follows the sequence too, although they arrived as 1, 3, 2.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(i + 1, static_cast<QE*>(pbuf_getat(qe_parts(joined), i))->udh->concatseq);
    EXPECT_EQ(0, records()) << "a completed record leaves the table";
    free_joined(joined);
}

TEST_F(MergeTest, IncompleteMessageIsReleasedPartByPartAfterMergeExpires)
{
    queue(make_part(1, 1, 3, 17, "AB"));
    queue(make_part(2, 3, 3, 17, "EF"));
    EXPECT_EQ(nullptr, select()) << "both parts are held";
    EXPECT_EQ(1, records());
    time_t now = xgetsecs2(nullptr);
    // One second before the limit nothing may be released yet.
    EXPECT_EQ(nullptr, connector_merge_expired(cc->cc, now + MERGE_EXPIRES_DEFAULT - 1));

    set_time_offset(MERGE_EXPIRES_DEFAULT + 1);
    QE* first = select();
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("1", qe_id_s(first));
    // A released part must lose its merging mark, as it now goes out as an ordinary entry.
    EXPECT_FALSE(qe_ismerging(first));
    QE* second = select();
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ("2", qe_id_s(second));
    EXPECT_EQ(0, records()) << "an emptied record is removed";
    EXPECT_EQ(nullptr, select());
    qe_free2(first, 0);
    qe_free2(second, 0);
}

TEST_F(MergeTest, PartSeenTwiceSendsTheEarlierCopyAsItIs)
{
    // The odd body "old" would show up in the joined text if the earlier copy kept its slot.
    ASSERT_EQ(nullptr, merge(make_part(1, 2, 3, 17, "old")));
    QE* older = merge(make_part(2, 2, 3, 17, "CD"));
    ASSERT_NE(nullptr, older);
    EXPECT_STREQ("1", qe_id_s(older));
    EXPECT_FALSE(qe_ismerging(older));
    qe_free2(older, 0);
    ASSERT_EQ(nullptr, merge(make_part(3, 1, 3, 17, "AB")));
    QE* joined = merge(make_part(4, 3, 3, 17, "EF"));
    ASSERT_NE(nullptr, joined);
    EXPECT_EQ("ABCDEF", body_of(joined)) << "joining goes on with the second copy";
    free_joined(joined);
}

TEST_F(MergeTest, InvalidOrUnjoinablePartsPassAsTheyAre)
{
    // Joining needs a total above 1 and a sequence from 1 to that total; the first three rows fall
    // just outside these bounds.
    struct Case {
        const char* label;
        int seq;
        int total;
        bool merge_flag;
    } cases[] = {
        {"sequence 0", 0, 3, true},
        {"sequence beyond the total", 4, 3, true},
        {"single part", 1, 1, true},
        {"connector without MERGE", 1, 3, false},
    };
    long long id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The flag is not set again afterwards, so the row that clears it has to stay last.
        if (!c.merge_flag)
            connector_clearflags(out, 1, CONNECTOR_FLAGBIT_MERGE);
        QE* part = make_part(id++, c.seq, c.total, 17, "AB");
        // The very same entry must come back, neither copied nor kept, so the test can free it.
        EXPECT_EQ(part, merge(part));
        EXPECT_FALSE(qe_ismerging(part));
        qe_free2(part, 0);
    }
    QE* plain = make_entry(99);
    EXPECT_EQ(plain, merge(plain)) << "no header";
    qe_free2(plain, 0);
    EXPECT_EQ(0, records());
}

TEST_F(MergeTest, DifferentReferencesAreJoinedSeparately)
{
    vbuf_t key;
    vbuf_init0(&key);
    QE* probe = make_part(1, 1, 3, 17, "");
    // The total is part of the key, so parts that agree on addresses and reference but not on the
    // total are kept apart.
    connector_build_mergekey(cc->cc, probe, &key);
    EXPECT_STREQ("111/222/17/3", vbuf_tostring(&key));
    vbuf_freeptr(&key);
    qe_free2(probe, 0);

    ASSERT_EQ(nullptr, merge(make_part(1, 1, 2, 1, "a1")));
    ASSERT_EQ(nullptr, merge(make_part(2, 1, 2, 2, "b1")));
    EXPECT_EQ(2, records());
    // The second message completes first, while part 1 of the other one is still held and must not
    // be mixed in.
    QE* b = merge(make_part(3, 2, 2, 2, "b2"));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ("b1b2", body_of(b));
    QE* a = merge(make_part(4, 2, 2, 1, "a2"));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("a1a2", body_of(a));
    free_joined(a);
    free_joined(b);
}

TEST_F(MergeTest, PartLeavingTheQueueLeavesItsRecord)
{
    QE* part = make_part(1, 1, 2, 17, "AB");
    ASSERT_EQ(nullptr, merge(part));
    // Has the same key and sequence as the held part, so a removal that went by those values would
    // take out the wrong entry.
    QE* stranger = make_part(2, 1, 2, 17, "AB");
    connector_unmerge(cc->cc, stranger);
    EXPECT_EQ(1, records()) << "only the held entry itself leaves its slot";
    // This was the only held part, so its record goes with it. The entry itself is not freed and
    // stays with the test.
    connector_unmerge(cc->cc, part);
    EXPECT_EQ(0, records());
    qe_free2(part, 0);
    qe_free2(stranger, 0);
}

// The parts stand in sequence order, and their number is used as the total.
struct CharcodeCase {
    const char* label;
    std::vector<std::pair<std::string, int>> parts; /* body, charcode */
    int default_out;                                /* 0: unset */
    bool disable_downgrade;
    int charcode;     /* kNoCharcode: none set */
    std::string body; /* expected bytes */
};

const std::string kLatinE = "\xE9";

// One 8-bit or unknown part keeps all bodies raw. Otherwise mixed text is brought to one charcode:
// GSM "AB" and UCS-2 00 E9 become 41 42 E9 in Latin-1. The split rows need the bytes put together
// before any conversion: the surrogate pair D83D DE00 is cut after D8, so neither part can be
// converted alone.
const CharcodeCase kCharcodes[] = {
    {"UCS-2 then GSM shrinks to GSM", {{ucs2(u"AB"), CHARCODE_UCS2}, {"CD", CHARCODE_GSM7}}, 0, false,
     CHARCODE_GSM7, "ABCD"},
    {"UCS-2 then GSM keeps UCS-2 when a character does not fit",
     {{ucs2(u"\u4e2d"), CHARCODE_UCS2}, {"CD", CHARCODE_GSM7}}, 0, false, CHARCODE_UCS2, ucs2(u"\u4e2dCD")},
    {"GSM then UCS-2 takes DEFAULT_CHARCODE_TEXT_OUT",
     {{"AB", CHARCODE_GSM7}, {ucs2(u"\u00e9"), CHARCODE_UCS2}}, CHARCODE_LATIN1, false, CHARCODE_LATIN1,
     "AB" + kLatinE},
    {"DISABLE_UCS2_DOWNGRADE keeps UCS-2", {{"AB", CHARCODE_GSM7}, {ucs2(u"C"), CHARCODE_UCS2}}, 0, true,
     CHARCODE_UCS2, ucs2(u"ABC")},
    {"8-bit first part joins raw bytes", {{"\x01\x02", CHARCODE_8BIT}, {"\xff", CHARCODE_GSM7}}, 0, false,
     CHARCODE_8BIT, "\x01\x02\xff"},
    {"a later 8-bit part also keeps every body raw", {{"AB", CHARCODE_LATIN1}, {"\x80\x81", CHARCODE_8BIT}}, 0,
     false, CHARCODE_8BIT, "AB\x80\x81"},
    {"unknown charcode keeps the bodies raw", {{"AB", CHARCODE_LATIN1}, {"\xe9", CHARCODE_UNKNOWN}}, 0, false,
     CHARCODE_UNKNOWN, "AB\xe9"},
    {"no charcodes at all", {{"AB", kNoCharcode}, {"CD", kNoCharcode}}, 0, false, kNoCharcode, "ABCD"},
    {"UTF-8 character split between parts is joined whole",
     {{"x\xc3", CHARCODE_UTF8}, {"\xa9y", CHARCODE_UTF8}}, 0, false, CHARCODE_UTF8, "x\xc3\xa9y"},
    {"UCS-2 surrogate pair split between parts is joined whole",
     {{ucs2(u"a") + "\xd8", CHARCODE_UCS2}, {std::string("\x3d\xde\x00", 3), CHARCODE_UCS2}}, 0, true, CHARCODE_UCS2,
     ucs2(u"a\U0001F600")},
    {"GSM escape split between parts is joined whole", {{"A\x1b", CHARCODE_GSM7}, {"\x65", CHARCODE_GSM7}}, 0,
     false, CHARCODE_GSM7, "A\x1b\x65"},
};

TEST_F(MergeTest, JoinedBodyCharcodes)
{
    long long id = 1;
    int ref = 1;
    for (const auto& c : kCharcodes) {
        SCOPED_TRACE(c.label);
        // All rows use the same connector, so the default and the flag are set for every row, or
        // one row's settings would carry over to the next.
        out->default_charcode_text_out = c.default_out;
        if (c.disable_downgrade)
            connector_setflags(out, 1, CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE);
        else
            connector_clearflags(out, 1, CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE);
        int total = static_cast<int>(c.parts.size());
        QE* joined = nullptr;
        for (int seq = 1; seq <= total; seq++) {
            const auto& p = c.parts[static_cast<size_t>(seq - 1)];
            // Keeps the last return value alone: the parts before it are held and give null, the
            // final one gives the joined entry.
            joined = merge(make_part(id++, seq, total, ref, p.first, p.second));
        }
        // A fresh reference keeps a row from joining with parts that a failed row left behind.
        ref++;
        ASSERT_NE(nullptr, joined);
        EXPECT_EQ(c.charcode, qe_option_getint(joined, QE_KEY_CHARCODE, kNoCharcode));
        EXPECT_EQ(c.body, body_of(joined));
        free_joined(joined);
    }
}

TEST_F(MergeTest, InstancesShareTheJoiningTable)
{
    constexpr int kMessages = 200;
    constexpr int kParts = 3;
    std::vector<QE*> parts;
    // Parts are listed from the last sequence to the first. The ids stay unique: message 0 uses 1
    // to 3, message 1 uses 4 to 6.
    for (int m = 0; m < kMessages; m++)
        for (int seq = kParts; seq >= 1; seq--)
            parts.push_back(make_part(m * kParts + seq, seq, kParts, m, "p" + std::to_string(seq)));
    std::vector<std::unique_ptr<FakeInstance>> instances;
    for (int i = 1; i <= 4; i++)
        instances.push_back(std::make_unique<FakeInstance>(out, i));
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<QE*> joined;
    std::vector<std::thread> workers;
    for (auto& instance : instances) {
        // Copied into the lambda by value, because a reference to this loop variable would dangle
        // once the iteration ends.
        connectorchild_t* worker_cc = instance->cc;
        workers.emplace_back([&, worker_cc] {
            // The atomic increment gives an index to one worker only, so no part is merged twice,
            // and the parts of one message may land on different instances.
            for (size_t i; (i = next++) < parts.size();) {
                QE* got = connector_merge(worker_cc, parts[i], 1000);
                if (got == nullptr)
                    continue;
                // Guards the result vector alone. The merge call stays outside, so that the
                // workers really meet in the shared table.
                std::lock_guard<std::mutex> guard(lock);
                joined.push_back(got);
            }
        });
    }
    // All workers must have ended before the results are read without the lock.
    for (auto& w : workers)
        w.join();
    // 600 parts in groups of three give 200 results; a lost or doubled join changes this number.
    EXPECT_EQ(static_cast<size_t>(kMessages), joined.size()) << "each message is joined once";
    for (QE* qe : joined) {
        EXPECT_EQ("p1p2p3", body_of(qe));
        free_joined(qe);
    }
    EXPECT_EQ(0, records());
}

TEST_F(MergeTest, StopSavesAndEmptiesHeldParts)
{
    ASSERT_EQ(nullptr, merge(make_part(1, 1, 2, 17, "AB")));
    // Compared as a difference, so saves recorded earlier do not matter.
    int saves = recorder().saves;
    queues_flush(1);
    EXPECT_EQ(saves + 1, recorder().saves.load()) << "the held part is saved when the queues are flushed";
    // The flush takes the held part out of the table as well, and the test has no pointer left to
    // free.
    EXPECT_EQ(0, records());
}

}  // namespace
