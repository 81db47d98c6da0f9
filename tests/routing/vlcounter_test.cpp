// The bookkeeping of shared counters between two nodes, without a network:
// what goes out to a peer, what a received value raises and confirms.
#include "routing/vlcounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/logsink.h"

namespace {

// Drives one node's counter list by hand and checks what it would send and how it takes in a
// peer's records. Store wraps the list: set stores a value, merge feeds in a received field, and
// out collects what is due in a given second. Time is just the number passed to out, so a test
// picks its own seconds. Order matters, since the calls share one list: a matching merge stops the
// repeats and a later set starts them again.
constexpr nodeid_t kOwn = 1;
constexpr nodeid_t kPeer = 2;

std::string u32(uint32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// Lays out 24 bytes in host order: node id at 0, flags at 4, p at 8, n at 16. Store::out relies on
// the same offsets, so both must change together.
std::string record(nodeid_t node, uint32_t flags, double p, double n)
{
    std::string r = u32(node) + u32(flags);
    r.append(reinterpret_cast<const char*>(&p), 8);
    r.append(reinterpret_cast<const char*>(&n), 8);
    return r;
}

struct Store {
    vl_pns_t* pns = vl_pns_create();
    ~Store() { vl_pns_free(pns); }
    void set(nodeid_t node, double p, double n, uint32_t flags = 0)
    {
        vl_counter_value_t v{"c", node, flags, p, n};
        vl_pns_set(pns, kOwn, &v);
    }
    // Puts the counter name and its NUL before the records and returns how many records were read,
    // raised or not. The callback's node ids go to raised unless it is null.
    int merge(const std::string& records, std::vector<std::string>* raised = nullptr)
    {
        std::string value = std::string("c") + '\0' + records;
        return vl_pns_merge(
            pns, kPeer, kOwn, reinterpret_cast<const unsigned char*>(value.data()), value.size(),
            [](void* arg, const vl_counter_value_t* v) {
                if (arg != nullptr)
                    static_cast<std::vector<std::string>*>(arg)->push_back(std::to_string(v->nodeid));
            },
            raised);
    }
    // The records that go to the peer in second now (flags of each).
    std::vector<uint32_t> out(time_t now)
    {
        vbuf_t msg;
        vbuf_init0(&msg);
        vl_pns_append(pns, kPeer, now, &msg);
        std::vector<uint32_t> flags;
        std::string m(msg.ptr != nullptr ? msg.ptr : "", msg.len);
        vbuf_freeptr(&msg);
        if (m.size() < 10)
            return flags;
        // The first record starts at 10, after an 8-byte field header and the name c with its NUL.
        // This holds only for a single field with a one-letter name.
        for (size_t at = 8 + 2; at + 24 <= m.size(); at += 24) {
            uint32_t f;
            std::memcpy(&f, m.data() + at + 4, 4);
            flags.push_back(f);
        }
        return flags;
    }
};

TEST(VlCounters, LocalValueGoesOutOncePerSecondUntilConfirmed)
{
    Store s;
    s.set(kOwn, 10, 2);
    EXPECT_EQ(s.out(100), std::vector<uint32_t>{0});
    EXPECT_TRUE(s.out(100).empty()) << "not twice in one second";
    EXPECT_EQ(s.out(101), std::vector<uint32_t>{0}) << "repeated while unconfirmed";
    s.merge(record(kOwn, 0, 10, 2));
    EXPECT_TRUE(s.out(102).empty()) << "confirmed";
    s.set(kOwn, 10, 2);
    EXPECT_EQ(s.out(103), std::vector<uint32_t>{0}) << "an unchanged local value still goes out again";
}

TEST(VlCounters, AValueToBeSentNowGoesOutAgainInTheSameSecond)
{
    Store s;
    s.set(kOwn, 10, 2);
    EXPECT_EQ(s.out(100), std::vector<uint32_t>{0});
    s.set(kOwn, 10, 3);
    EXPECT_TRUE(s.out(100).empty()) << "a change waits for the next second";
    // The flags expected below are still 0, so the request to send now stays local and is not part
    // of the record.
    s.set(kOwn, 10, 4, VL_COUNTER_SEND_NOW);
    EXPECT_EQ(s.out(100), std::vector<uint32_t>{0}) << "unless it is to be sent now";
    EXPECT_TRUE(s.out(100).empty()) << "once";
}

TEST(VlCounters, ReceivedRecordsTable)
{
    struct Case {
        const char* label;
        double p, n;
        uint32_t flags;
        bool confirmed_before;
        bool raised;
        std::vector<uint32_t> answer; // what goes back at the next send
    };
    const Case cases[] = {
        {"equal, first time: confirms, no answer", 5, 1, 0, false, false, {}},
        {"equal, already confirmed: answered once", 5, 1, 0, true, false, {1}},
        {"equal answer, already confirmed: quiet", 5, 1, 1, true, false, {}},
        {"lower p: no confirmation, ours again", 4, 1, 0, false, false, {0}},
        {"higher: raised and answered", 6, 1, 0, false, true, {1}},
        {"within 5e-5: equal", 5.00004, 1, 0, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Store s;
        s.set(kPeer, 5, 1); // a value of the peer's node, not yet from the peer
        s.out(10);
        // Flag 1 marks an answer, which confirms our value without calling for an answer in
        // return.
        if (c.confirmed_before)
            s.merge(record(kPeer, 1, 5, 1));
        // Takes what is due in second 11. In unconfirmed rows our value comes up again at 12
        // unless the tested record confirms it.
        s.out(11);
        std::vector<std::string> raised;
        EXPECT_EQ(s.merge(record(kPeer, c.flags, c.p, c.n), &raised), 1);
        EXPECT_EQ(!raised.empty(), c.raised);
        EXPECT_EQ(s.out(12), c.answer);
    }
}

TEST(VlCounters, BadFieldsChangeNothing)
{
    zektest::LogSink log;
    Store s;
    EXPECT_EQ(s.merge(""), 0);
    EXPECT_EQ(s.merge(record(kPeer, 0, 1, 1).substr(0, 23)), 0) << "a short tail is not read";
    EXPECT_EQ(s.merge(record(kPeer, 0, 1, 1) + "xyz"), 1);
    EXPECT_EQ(log.count("Merge credits", "veltrum"), 1);
    // With no name in front, the node id's bytes 02 00 stand where name and NUL belong, leaving 22
    // bytes, too few for a record.
    std::string noname = record(kPeer, 0, 1, 1);
    EXPECT_EQ(vl_pns_merge(s.pns, kPeer, kOwn, reinterpret_cast<const unsigned char*>(noname.data()), noname.size(),
                           nullptr, nullptr),
              0);
    double p = 0, n = 0;
    s.set(kOwn, 3, 0);
    // The result 1 means the record was read; it does not mean that 300 was taken over.
    EXPECT_EQ(s.merge(record(kOwn, 0, 300, 0)), 1);
    ASSERT_EQ(vl_pns_get(s.pns, "c", kOwn, &p, &n), 1);
    EXPECT_EQ(p, 3) << "our own totals are never raised from outside";
}

}  // namespace
