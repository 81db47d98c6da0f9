/*
 * Checks the queue entry itself: how options are written, read, replaced, deleted, walked and
 * copied, and how entries are ordered, locked, shared, printed as XML and released. The tests
 * typically build an Entry, change it through the option functions, then compare what the readers
 * and the walk show, often again after qe_settle and after a copy. An option may live in the
 * packed block, in a plain member, in the message header or in the side record, and the tests
 * cover each of these places. Release hooks count into a shared record that the fixture clears
 * before each test.
 */
#include "model/queuetype.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <functional>
#include <memory>
#include <thread>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/dns.h"
#include "base/mem.h"
#include "model/qeutil.h"
#include "model/queuesettle.h"
#include "store/qerecordfixture.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

/* Whether a settled entry's option block is fitted to its records: no
 * larger than what the allocator gives for that many bytes, and with no
 * linked older blocks. */
bool fitted(const QE* e)
{
    // malloc may hand out more than was asked for, so equality with optslen would be too strict. A
    // probe of the same size asks the allocator for its rounding: with glibc on 64 bits a request
    // for 30 bytes has 40 usable, and the block must then have 40 as well.
    void* probe = std::malloc(e->optslen);
    size_t fit = malloc_usable_size(probe);
    std::free(probe);
    return !e->optslinked && malloc_usable_size(e->opts) == fit;
}

constexpr int SUBJECT = 111;    /* a holder key with a keyword */
constexpr int UNNAMED = 7;      /* a valid key without keyword */
constexpr int PASSWORD = 23;    /* a system keyword */
// A second holder key, placed among other options to show that its neighbours' changes leave it
// alone.
constexpr int MESSAGEIDIN = 163;

/* What the installed releases saw. */
struct Released {
    int store_removes = 0;
    int mms = 0;
    int entryinfo = 0;
};
// File scope is needed because the hooks are plain function pointers: their lambdas capture
// nothing and can reach only statics.
Released released;

struct QueueEntry : ::testing::Test {
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        xlp_init_options();
        qe_hooks_t hooks = {};
        // The store hook only counts, since no store is attached. The two hooks below also free
        // what they are given, so each release must come exactly once: twice would be a double
        // free.
        hooks.store_remove = [](QE*) { released.store_removes++; };
        hooks.mms_destroy = [](void* p) {
            released.mms++;
            zek_free(p);
        };
        hooks.entryinfo_free = [](void* p) {
            released.entryinfo++;
            zek_free(p);
        };
        qe_hooks_install(&hooks);
    }
    static void TearDownTestSuite()
    {
        qe_hooks_install(nullptr);
        xlp_options_shutdown();
        vbuf_cleanup();
    }
    void SetUp() override { released = Released(); }
};

using zektest::Entry;

std::string text(const QE* qe, int key)
{
    int len = 0;
    const char* p = qe_option_get2(qe, key, &len);
    // Built with the length, so a text with zero bytes inside is returned whole.
    return p ? std::string(p, len) : std::string("(absent)");
}

/* Holder entries of a key: present ones, and all. */
int holder_count(QE* qe, int key, bool present_only = true)
{
    struct Count {
        int key;
        int n;
    } count{key, 0};
    // One counting callback serves two walks. The keyed walk gives the present holder entries; the
    // general walk with 1 gives the deleted ones and not the present ones, so the sum is all of
    // them.
    auto counter = [](xlp_option_t* o, void* arg) {
        auto* c = static_cast<Count*>(arg);
        if (o->key == c->key)
            c->n++;
    };
    qe_foreach_keyed_option(qe, key, counter, &count);
    if (!present_only)
        qe_foreach_option2(qe, counter, &count, 1);
    return count.n;
}

/* Every present holder entry, as it would be after a store wrote it. */
void mark_saved(QE* qe)
{
    // Tests call this before a delete. Deleting an option in state NEW removes it, but a saved one
    // must stay in the entry, marked deleted, so that a store can learn of it.
    qe_foreach_oh_option(
        qe,
        [](xlp_option_t* o, void*) {
            if (o->key > 0)
                xlp_option_setstate(o, XLP_STATE_SAVED);
        },
        nullptr);
}

/* The texts of the present holder entries of a key, in order. */
std::vector<std::string> holder_texts(QE* qe, int key)
{
    std::vector<std::string> texts;
    qe_foreach_keyed_option(
        qe, key,
        [](xlp_option_t* o, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->emplace_back(vbuf_tostring(&o->vbuf),
                                                                      vbuf_length(&o->vbuf));
        },
        &texts);
    return texts;
}

/* The state of the first option of a key in the walk; 0 when none. */
int state_of(QE* qe, int key, int deleted = 0)
{
    struct Find {
        int key;
        int state;
    } find{key, 0};
    qe_foreach_option2(
        qe,
        [](xlp_option_t* o, void* arg) {
            auto* f = static_cast<Find*>(arg);
            // State 0 in the result means not found yet, so only the first match is taken even
            // when the key is repeated.
            if (o->key == f->key && f->state == 0)
                f->state = o->state;
        },
        &find, deleted);
    return find.state;
}

std::vector<int> walk_keys(QE* qe, int deleted = 0)
{
    std::vector<int> keys;
    qe_foreach_option2(
        qe, [](xlp_option_t* o, void* arg) { static_cast<std::vector<int>*>(arg)->push_back(o->key); }, &keys, deleted);
    return keys;
}

bool contains(const std::vector<int>& keys, int key)
{
    for (int k : keys)
        if (k == key)
            return true;
    return false;
}

TEST_F(QueueEntry, NewEntryDefaults)
{
    Entry e;
    // Where a held value is expected, the default passed differs from it, so a missing option
    // cannot pass as a correct one. The unset deferral reads as its stored -1, whereas the unset
    // end time falls back to the caller's 9.
    EXPECT_EQ(qe_option_getint(e, QE_KEY_MSGTYPE, 0), 1);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_STATUS, 0), 8);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_QPRIORITY, 0), 3);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_PRIORITY, 9), 0);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_MESSAGEMODE, 9), -1);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_INSTANCE, 9), -1);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_DELTIME, 9), -1);
    EXPECT_EQ(qe_option_gettime(e, QE_KEY_ENDSECS, 9), 9);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_ENDMSECS, 9), 9);
    EXPECT_EQ(qe_option_get(e, QE_KEY_MSGTYPE), nullptr) << "integer members are not readable as text";
    EXPECT_STREQ(qe_id_s(e), "");
    EXPECT_EQ(qe_id_i(e), 0);
    EXPECT_EQ(qe_holduntil_secs(e), 1000);
    // Priority 0 and message mode -1 are held from the start but are resting values, which the
    // walk leaves out; the other three creation numbers show.
    EXPECT_EQ(walk_keys(e), (std::vector<int>{QE_KEY_MSGTYPE, QE_KEY_STATUS, QE_KEY_QPRIORITY}))
        << "no holder entry";
    EXPECT_STREQ(qe_id_s(nullptr), "");
    EXPECT_EQ(qe_option_getint(nullptr, QE_KEY_MSGTYPE, 7), 7);
}

/* Every entry starts alike, yet owns each of its texts: what one entry is
 * given, short or long, never shows in another, and each is freed alone. */
TEST_F(QueueEntry, NewEntriesShareNothing)
{
    const std::string long_text(200, 'x');
    Entry first, second;
    qe_option_add(first, QE_KEY_DESTADDR, "4670");
    qe_option_add(first, QE_KEY_MESSAGE, long_text.c_str());
    qe_option_replaceint(first, QE_KEY_QPRIORITY, 1);
    qe_option_add(first, QE_KEY_REMOTEIP, "127.0.0.1");
    qe_option_add(second, QE_KEY_DESTADDR, "4671");
    EXPECT_EQ(text(first, QE_KEY_DESTADDR), "4670");
    EXPECT_EQ(text(second, QE_KEY_DESTADDR), "4671");
    EXPECT_EQ(text(first, QE_KEY_MESSAGE), long_text);
    EXPECT_EQ(text(second, QE_KEY_MESSAGE), "(absent)");
    EXPECT_EQ(text(second, QE_KEY_REMOTEIP), "(absent)");
    EXPECT_EQ(qe_option_getint(second, QE_KEY_QPRIORITY, 0), 3);
    // Locks are made on first use, so each entry has to be locked once before the two can be
    // compared.
    qe_lock(first);
    qe_lock(second);
    EXPECT_NE(qe_extra_of(first)->lock, qe_extra_of(second)->lock);
    qe_lock_release(second);
    qe_lock_release(first);
    EXPECT_NE(first->opts, second->opts);
    // Created after the others were changed: whatever new entries are initialised from must still
    // hold the original values, priority 3 among them.
    Entry third;
    EXPECT_EQ(text(third, QE_KEY_DESTADDR), "(absent)");
    EXPECT_EQ(qe_option_getint(third, QE_KEY_QPRIORITY, 0), 3);
    EXPECT_EQ(qe_option_getint(third, QE_KEY_MSGTYPE, 0), 1);
}

TEST_F(QueueEntry, SettingFromText)
{
    // Each row sets one option from text in a fresh entry and reads it back in four ways. Numbers
    // follow the C prefixes, so 0x05 is 5 and 010 is 8. An unknown character set falls back to 3.
    // Message length is refused as input and reads 0, because it is worked out from the message,
    // which is missing here.
    struct Case {
        const char* label;
        int key;
        const char* value;
        const char* as_text; /* qe_option_get, "(absent)" for NULL */
        int as_int;          /* qe_option_getint with default -77 */
        int in_holder;       /* present holder entries of the key */
        int type;            /* qe_option_gettype */
    } cases[] = {
        {"text member", QE_KEY_SOURCEADDR, "4670", "4670", -77, 0, XLP_TYPE_STRING},
        {"integer member, hexadecimal", QE_KEY_SOURCEADDRTON, "0x05", "(absent)", 5, 0, XLP_TYPE_INT},
        {"integer member, octal", QE_KEY_DESTADDRNPI, "010", "(absent)", 8, 0, XLP_TYPE_INT},
        {"integer member, no number", QE_KEY_SOURCEADDRTON, "abc", "(absent)", -77, 0, XLP_TYPE_INT},
        {"message type from empty text", QE_KEY_MSGTYPE, "", "(absent)", 1, 0, XLP_TYPE_INT},
        {"character set by name", QE_KEY_CHARCODE, "UCS-2", "(absent)", 4, 0, XLP_TYPE_INT},
        {"unknown character set", QE_KEY_CHARCODE, "klingon", "(absent)", 3, 0, XLP_TYPE_INT},
        {"port creates the header", QE_KEY_DESTPORT, "9200", "(absent)", 9200, 0, XLP_TYPE_INT},
        {"deferral held twice", QE_KEY_DELTIME, "1700000000", "1700000000", 1700000000, 1, XLP_TYPE_INT},
        {"instance held twice", QE_KEY_INSTANCE, "2", "2", 2, 1, XLP_TYPE_INT},
        {"remote address buffer", QE_KEY_REMOTEIP, "10.0.0.1", "10.0.0.1", -77, 0, XLP_TYPE_STRING},
        {"holder key", SUBJECT, "hello", "hello", -77, 1, XLP_TYPE_STRING},
        {"holder number", SUBJECT, "42", "42", 42, 1, XLP_TYPE_STRING},
        {"end seconds", QE_KEY_ENDSECS, "100", "(absent)", 100, 0, XLP_TYPE_INT},
        {"end milliseconds", QE_KEY_ENDMSECS, "250", "(absent)", 250, 0, XLP_TYPE_INT},
        {"queue priority", QE_KEY_QPRIORITY, "1", "(absent)", 1, 0, XLP_TYPE_INT},
        {"message length refused", QE_KEY_MESSAGELEN, "5", "(absent)", 0, 0, XLP_TYPE_INT},
    };
    for (const auto& c : cases) {
        Entry e;
        qe_option_add(e, c.key, c.value);
        EXPECT_EQ(text(e, c.key), c.as_text) << c.label;
        EXPECT_EQ(qe_option_getint(e, c.key, -77), c.as_int) << c.label;
        EXPECT_EQ(holder_count(e, c.key), c.in_holder) << c.label;
        EXPECT_EQ(qe_option_gettype(e, c.key), c.type) << c.label;
    }
}

TEST_F(QueueEntry, IdFromTextIsRewrittenAsDecimal)
{
    Entry e;
    // The prefix selects base 16, so 0x10 becomes 16, and the decimal form replaces the text that
    // was given. Both readers then agree on one id.
    qe_option_add(e, QE_KEY_ID, "0x10");
    EXPECT_EQ(qe_id_i(e), 16);
    EXPECT_STREQ(qe_id_s(e), "16");
    EXPECT_EQ(text(e, QE_KEY_ID), "16");
    qe_option_add(e, QE_KEY_ID, "not a number");
    EXPECT_STREQ(qe_id_s(e), "16") << "text without a number leaves the id";
    // Fourteen digits do not fit an int, so the id must be held in 64 bits.
    qe_option_addint64(e, QE_KEY_ID, 12345678901234LL);
    EXPECT_STREQ(qe_id_s(e), "12345678901234");
}

/* The id's text lives in the entry while it fits and in the side record
 * when it does not; the text reads the same through qe_id_s, the ID
 * option and the walk either way, and the number is kept beside it. */
TEST_F(QueueEntry, IdTextsInTheEntryAndInTheSideRecord)
{
    const char* uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    // Fifty characters are more than an id may have; the last row expects the first QE_ID_SIZE -
    // 1, leaving room for the ending zero.
    std::string overlong(50, '7');
    struct Case {
        const char* label;
        bool as_option; /* through the ID option, else qe_set_id_text */
        int64_t number;
        const char* text; /* for qe_set_id_text; NULL: the decimal form */
        std::string expected;
        bool side; /* the text needs the side record */
    } cases[] = {
        {"one digit", true, 7, nullptr, "7", false},
        {"fifteen digits", true, 123456789012345LL, nullptr, "123456789012345", false},
        {"nineteen digits", true, INT64_MAX, nullptr, "9223372036854775807", true},
        {"negative nineteen digits", false, -1234567890123456789LL, nullptr, "-1234567890123456789", true},
        {"the number 0 given as the id", true, 0, nullptr, "0", false},
        {"the number 0 by the setter", false, 0, nullptr, "0", false},
        {"an empty text is the decimal form", false, 99, "", "99", false},
        {"a UUID with its number", false, 42, uuid, uuid, true},
        {"a key that is no decimal id", false, 0, "msg-7", "msg-7", false},
        {"cut to what a store key holds", false, 5, overlong.c_str(), overlong.substr(0, QE_ID_SIZE - 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Entry e;
        EXPECT_STREQ(qe_id_s(e), "");
        EXPECT_EQ(qe_option_isset(e, QE_KEY_ID), 0);
        // Kept as a lambda because the id is given twice: once for reading and rewriting, and once
        // more before the clear, so the clear meets an id in its original place and not the short
        // 12.
        auto give = [&] {
            if (c.as_option)
                qe_option_addint64(e, QE_KEY_ID, c.number);
            else
                qe_set_id_text(e, c.number, c.text);
        };
        give();
        EXPECT_EQ(qe_id_s(e), c.expected);
        EXPECT_EQ(qe_id_i(e), c.number);
        EXPECT_EQ(text(e, QE_KEY_ID), c.expected);
        EXPECT_EQ(qe_option_isset(e, QE_KEY_ID), 1);
        // The side record is made on demand, so its mere presence tells where the text went:
        // fifteen digits stay in the entry, nineteen do not.
        EXPECT_EQ(qe_extra_of(e) != nullptr, c.side);
        std::string walked;
        qe_foreach_option(
            e,
            [](xlp_option_t* o, void* arg) {
                if (o->key == QE_KEY_ID)
                    *static_cast<std::string*>(arg) = vbuf_tostring(&o->vbuf);
            },
            &walked);
        EXPECT_EQ(walked, c.expected);

        /* Written again from its own text, then with a short one: the
         * side record's text goes (the sanitizer build sees a leak or a
         * use after free). */
        qe_set_id_text(e, qe_id_i(e), qe_id_s(e));
        EXPECT_EQ(qe_id_s(e), c.expected);
        qe_set_id_text(e, 12, nullptr);
        EXPECT_STREQ(qe_id_s(e), "12");
        // The side record itself may stay once it was made; what must be gone is the long text it
        // held, as 12 fits in the entry.
        if (qe_extra_of(e)) {
            EXPECT_EQ(qe_extra_of(e)->id_text, nullptr);
        }

        give();
        qe_clear_id(e);
        EXPECT_STREQ(qe_id_s(e), "");
        EXPECT_EQ(qe_id_i(e), 0);
        EXPECT_EQ(qe_option_get(e, QE_KEY_ID), nullptr);
        EXPECT_EQ(qe_option_isset(e, QE_KEY_ID), 0);
        EXPECT_EQ(state_of(e, QE_KEY_ID), 0) << "the walk shows no id";
    }
}

/* A copy of an entry never shares its source's id text: qe_duplicate and
 * qe_share give no id (the copy draws its own), and a text copied with
 * the setter stays right once the source is gone. */
TEST_F(QueueEntry, CopiesOwnTheirIdText)
{
    const char* uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    QE* source = qe_create_at(1000);
    qe_set_id_text(source, 77, uuid);
    qe_option_add(source, QE_KEY_DESTADDR, "4670000001");
    Entry copy(qe_duplicate(source));
    Entry shared(qe_create_at(1000));
    qe_share(shared, source);
    Entry given(qe_create_at(1000));
    qe_set_id_text(given, qe_id_i(source), qe_id_s(source));
    // Freed before any copy is read, so a text still pointing into the source would show. The 0
    // releases the entry without removing it from a store.
    qe_free2(source, 0);

    EXPECT_STREQ(qe_id_s(copy), "");
    EXPECT_EQ(qe_id_i(copy), 0);
    EXPECT_EQ(text(copy, QE_KEY_DESTADDR), "4670000001");
    EXPECT_STREQ(qe_id_s(shared), "");
    EXPECT_STREQ(qe_id_s(given), uuid);
    EXPECT_EQ(qe_id_i(given), 77);

    qe_set_id_text(copy, 78, uuid);
    Entry again(qe_duplicate(copy));
    EXPECT_STREQ(qe_id_s(again), "");
    EXPECT_STREQ(qe_id_s(copy), uuid) << "the source keeps its own";
}

/* The hold time is one number of microseconds: it gives back the seconds
 * and microseconds it was made with, including times past 2038, and a
 * copy keeps it. */
TEST_F(QueueEntry, HoldTimeKeepsSecondsAndMicroseconds)
{
    // 4102444800 lies beyond the largest signed 32-bit time, 2147483647, and 999999 is the last
    // microsecond before a carry. Seconds and microseconds must come back apart, without one
    // spilling into the other.
    struct Case {
        time_t secs;
        int usecs;
    } cases[] = {{0, 0}, {1000, 0}, {1700000000, 999999}, {4102444800LL, 1}, {1, 500000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.secs) + "." + std::to_string(c.usecs));
        Entry e(qe_create_at2(c.secs, c.usecs));
        struct timeval tv;
        qe_holduntil(e, &tv);
        EXPECT_EQ(tv.tv_sec, c.secs);
        EXPECT_EQ(tv.tv_usec, c.usecs);
        EXPECT_EQ(qe_holduntil_secs(e), c.secs);
        Entry copy(qe_duplicate(e));
        qe_holduntil(copy, &tv);
        EXPECT_EQ(tv.tv_sec, c.secs);
        EXPECT_EQ(tv.tv_usec, c.usecs);
        qe_set_holduntil(e, c.secs + 1, c.usecs);
        qe_holduntil(e, &tv);
        EXPECT_EQ(tv.tv_sec, c.secs + 1);
        EXPECT_EQ(tv.tv_usec, c.usecs);
    }
    /* A damaged spool file's time, however far, is held as the nearest
     * time a word of microseconds holds (the sanitizer build traps an
     * overflow). */
    Entry far(qe_create_at2(0, 0));
    // In microseconds this would overflow 64 bits, so the seconds are held to INT64_MAX / 1000000
    // - 1, which is 9223372036853. The one second taken off leaves room for the microseconds part,
    // and the negative end mirrors it.
    qe_set_holduntil(far, static_cast<time_t>(INT64_MAX), 0);
    EXPECT_EQ(qe_holduntil_secs(far), INT64_MAX / 1000000 - 1);
    qe_set_holduntil(far, static_cast<time_t>(INT64_MIN), 0);
    EXPECT_EQ(qe_holduntil_secs(far), -(INT64_MAX / 1000000 - 1));
}

TEST_F(QueueEntry, IntegerWritersKeepTheirValues)
{
    // Five thousand million exceeds an int. Read through the int reader, a deferral gives the low
    // 32 bits, 5000000000 - 4294967296 = 705032704, while the other rows that use it are clamped
    // to INT_MAX. The 64-bit reader returns the whole number in each case.
    constexpr int64_t BIG = 5000000000LL;
    struct Case {
        const char* label;
        std::function<void(QE*)> write;
        int key;
        int64_t as_int64;
        int as_int;
        // Counts the holder copies. Deferral and instance have one besides their member, so a
        // writer has to change both or the text reader and the number reader would disagree.
        int in_holder;
    } cases[] = {
        {"addint on a holder key", [](QE* q) { qe_option_addint(q, SUBJECT, 7); }, SUBJECT, 7, 7, 1},
        {"addint64 beyond int", [](QE* q) { qe_option_addint64(q, SUBJECT, BIG); }, SUBJECT, BIG, INT_MAX, 1},
        {"replaceint64 keeps 64 bits in the holder",
         [](QE* q) {
             qe_option_addint(q, SUBJECT, 1);
             qe_option_replaceint64(q, SUBJECT, BIG);
         },
         SUBJECT, BIG, INT_MAX, 1},
        {"replaceint64 keeps 64 bits in a member", [](QE* q) { qe_option_replaceint64(q, QE_KEY_VP, BIG); },
         QE_KEY_VP, BIG, INT_MAX, 0},
        {"replaceint64 of a deferral", [](QE* q) { qe_option_replaceint64(q, QE_KEY_DELTIME, BIG); },
         QE_KEY_DELTIME, BIG, static_cast<int>(static_cast<uint32_t>(BIG)), 1},
        {"replaceint64 within int", [](QE* q) { qe_option_replaceint64(q, SUBJECT, -5); }, SUBJECT, -5, -5, 1},
        {"replaceint sets the first holder entry",
         [](QE* q) {
             // The instance is set twice; the second write must change the holder entry in place
             // and leave the count at one.
             qe_option_addint(q, QE_KEY_INSTANCE, 1);
             qe_option_replaceint(q, QE_KEY_INSTANCE, 4);
         },
         QE_KEY_INSTANCE, 4, 4, 1},
        {"addtime of start seconds", [](QE* q) { qe_option_addtime(q, QE_KEY_STARTSECS, 1234); },
         QE_KEY_STARTSECS, 1234, 1234, 0},
        {"addtime of a holder key", [](QE* q) { qe_option_addtime(q, SUBJECT, 99); }, SUBJECT, 99, 99, 1},
        {"replacetime of a deferral", [](QE* q) { qe_option_replacetime(q, QE_KEY_DELTIME, 777); },
         QE_KEY_DELTIME, 777, 777, 1},
        {"addint on a port", [](QE* q) { qe_option_addint(q, QE_KEY_SOURCEPORT, 5000); }, QE_KEY_SOURCEPORT,
         5000, 5000, 0},
        {"addint of message length refused", [](QE* q) { qe_option_addint(q, QE_KEY_MESSAGELEN, 9); },
         QE_KEY_MESSAGELEN, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Entry e;
        c.write(e);
        EXPECT_EQ(qe_option_getint64(e, c.key, -1), c.as_int64) << c.label;
        EXPECT_EQ(qe_option_getint(e, c.key, -1), c.as_int) << c.label;
        EXPECT_EQ(holder_count(e, c.key), c.in_holder) << c.label;
    }
}

TEST_F(QueueEntry, AddingTakesOverOptionObjects)
{
    Entry e;
    // qe_option_add0 takes ownership of the option object, so nothing is released here. That also
    // covers the refused message length: its object is consumed though it leaves no option behind.
    qe_option_add0(e, xlp_option_create_int(QE_KEY_DLR, 3));
    qe_option_add0(e, xlp_option_create_string(QE_KEY_DESTADDR, "123", -1));
    // A string object for an integer key is converted on the way in and reads back as the number
    // 2.
    qe_option_add0(e, xlp_option_create_string(QE_KEY_SOURCEADDRTON, "2", -1));
    qe_option_add0(e, xlp_option_create_int(QE_KEY_DELTIME, 50));
    qe_option_add0(e, xlp_option_create_string(SUBJECT, "s", -1));
    qe_option_add0(e, xlp_option_create_int(QE_KEY_MESSAGELEN, 50));
    EXPECT_EQ(qe_option_getint(e, QE_KEY_DLR, 0), 3);
    EXPECT_EQ(text(e, QE_KEY_DESTADDR), "123");
    EXPECT_EQ(state_of(e, QE_KEY_DESTADDR), XLP_STATE_NEW);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_SOURCEADDRTON, -1), 2);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_DELTIME, -1), 50);
    EXPECT_EQ(holder_count(e, QE_KEY_DELTIME), 1);
    EXPECT_EQ(text(e, SUBJECT), "s");
    EXPECT_EQ(holder_count(e, QE_KEY_MESSAGELEN), 0);
    // The previous value is dropped and one entry remains, deleted ones included.
    qe_option_replace0(e, xlp_option_create_string(SUBJECT, "t", -1));
    EXPECT_EQ(text(e, SUBJECT), "t");
    EXPECT_EQ(holder_count(e, SUBJECT, false), 1);
}

TEST_F(QueueEntry, DeletingOptions)
{
    struct Case {
        const char* label;
        int key;
        const char* value;
        int after_int; /* qe_option_getint with default -77 */
        const char* after_text;
        // Whether the walk still shows the key afterwards. Only the message type does, because
        // deleting it puts back the normal type 1.
        bool walked;
    } cases[] = {
        {"text member", QE_KEY_SOURCEADDR, "4670", -77, "(absent)", false},
        {"integer member", QE_KEY_DLR, "1", -77, "(absent)", false},
        {"message type resets to normal", QE_KEY_MSGTYPE, "5", 1, "(absent)", true},
        {"deferral", QE_KEY_DELTIME, "1700000000", -1, "(absent)", false},
        {"instance", QE_KEY_INSTANCE, "3", -1, "(absent)", false},
        {"end seconds", QE_KEY_ENDSECS, "10", -77, "(absent)", false},
        {"end milliseconds", QE_KEY_ENDMSECS, "10", -77, "(absent)", false},
        {"remote address", QE_KEY_REMOTEIP, "10.0.0.1", -77, "(absent)", false},
        {"holder key", SUBJECT, "x", -77, "(absent)", false},
        {"destination port", QE_KEY_DESTPORT, "9200", -77, "(absent)", false},
        {"concatenation reference", QE_KEY_CONCATSMSREF, "42", -77, "(absent)", false},
    };
    for (const auto& c : cases) {
        Entry e;
        qe_option_add(e, c.key, c.value);
        mark_saved(e); /* as after a store wrote the entry */
        qe_option_delete(e, c.key);
        // Deferral and instance read -1 after the delete, their stored mark for none, and so the
        // default -77 is not returned for them.
        EXPECT_EQ(qe_option_getint(e, c.key, -77), c.after_int) << c.label;
        EXPECT_EQ(text(e, c.key), c.after_text) << c.label;
        EXPECT_EQ(holder_count(e, c.key), 0) << c.label;
        EXPECT_EQ(contains(walk_keys(e), c.key), c.walked) << c.label;
    }
}

TEST_F(QueueEntry, DeletedPortIsNoneAndNeverPortZero)
{
    Entry e;
    qe_option_addint(e, QE_KEY_DESTPORT, 9200);
    qe_option_addint(e, QE_KEY_SOURCEPORT, 9201);
    ASSERT_NE(e->udh, nullptr);
    qe_option_delete(e, QE_KEY_DESTPORT);
    qe_option_delete(e, QE_KEY_SOURCEPORT);
    ASSERT_NE(e->udh, nullptr) << "the header stays";
    // Port 0 would be a number that can be written into a header, so a deleted port goes back to
    // -1; the length of 0 below confirms that no element is produced for it.
    EXPECT_EQ(e->udh->destport, -1);
    EXPECT_EQ(e->udh->sourceport, -1);
    EXPECT_EQ(udh_length(e->udh), 0) << "no port element is generated";
    EXPECT_FALSE(contains(walk_keys(e), QE_KEY_UDH));
}

TEST_F(QueueEntry, DeletedDeferralDoesNotComeBackFromTheStore)
{
    Entry e;
    qe_option_add(e, QE_KEY_DELTIME, "1700000000");
    mark_saved(e);
    qe_option_delete(e, QE_KEY_DELTIME);
    EXPECT_EQ(qe_option_gettime(e, QE_KEY_DELTIME, 0), -1);
    // The walk for deleted options must still list it: the deferral's member has been reset, but
    // the stored copy would otherwise survive and bring the old time back on the next load.
    EXPECT_TRUE(contains(walk_keys(e, 1), QE_KEY_DELTIME)) << "the store learns of the deletion";

    /* What a store would write and read back. */
    xlp_oh_t saved;
    xlp_oh_init(&saved, 0);
    qe_copy_to_oh(e, &saved);
    Entry reloaded;
    // Each option is duplicated because qe_option_add0 takes its argument over while saved still
    // owns the originals and releases them afterwards.
    for (int i = 0; i < saved.noptions; i++)
        qe_option_add0(reloaded, xlp_option_dup(saved.options[i]));
    xlp_oh_destroy(&saved);
    EXPECT_EQ(qe_option_gettime(reloaded, QE_KEY_DELTIME, 0), -1);

    qe_option_add(e, QE_KEY_DELTIME, "1800000000");
    EXPECT_EQ(holder_count(e, QE_KEY_DELTIME, false), 1) << "the deleted entry is reused";
    EXPECT_EQ(text(e, QE_KEY_DELTIME), "1800000000");
}

TEST_F(QueueEntry, NotPersistedMessageShadowsMessageForReaders)
{
    Entry e;
    qe_option_add(e, QE_KEY_MESSAGE, "stored");
    qe_option_add(e, QE_KEY_MESSAGE_NOT_PERSISTED, "secret");
    EXPECT_EQ(text(e, QE_KEY_MESSAGE), "secret");
    int flags = 0, len = 0;
    EXPECT_STREQ(qe_get_message(e, &len, &flags), "secret");
    // Bit 0 of the flags tells the caller that the text came from the option that is not
    // persisted.
    EXPECT_EQ(flags & 1, 1);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_MESSAGELEN, -1), 6);
    // Readers see one message, yet the walk shows both, so code that walks the entry to store it
    // has to tell the two keys apart.
    std::vector<int> keys = walk_keys(e);
    EXPECT_TRUE(contains(keys, QE_KEY_MESSAGE));
    EXPECT_TRUE(contains(keys, QE_KEY_MESSAGE_NOT_PERSISTED));
}

TEST_F(QueueEntry, MessageLengthCannotBeSet)
{
    Entry e;
    qe_option_add(e, QE_KEY_MESSAGE, "abc");
    qe_option_add(e, QE_KEY_MESSAGELEN, "99");
    // The length follows from the message, 3 for abc, and 0 once it is deleted. All three ways of
    // writing it have to be ignored without touching the message.
    qe_option_replaceint(e, QE_KEY_MESSAGELEN, 99);
    qe_option_replace(e, QE_KEY_MESSAGELEN, "99");
    EXPECT_EQ(qe_option_getint(e, QE_KEY_MESSAGELEN, -1), 3);
    EXPECT_EQ(text(e, QE_KEY_MESSAGE), "abc");
    qe_option_delete(e, QE_KEY_MESSAGE);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_MESSAGELEN, -1), 0);
}

TEST_F(QueueEntry, ReplaceAndBufferWriters)
{
    Entry e;
    qe_option_add(e, SUBJECT, "one");
    qe_option_add(e, SUBJECT, "two");
    qe_option_replace(e, SUBJECT, "three");
    EXPECT_EQ(holder_count(e, SUBJECT), 1);
    EXPECT_EQ(text(e, SUBJECT), "three");
    // Replacing with null works as a delete.
    qe_option_replace(e, SUBJECT, nullptr);
    EXPECT_EQ(holder_count(e, SUBJECT), 0);

    vbuf_t value;
    vbuf_init0(&value);
    qe_option_add(e, QE_KEY_ROUTE, "r1");
    qe_option_set_vbuf(e, QE_KEY_ROUTE, &value);
    EXPECT_EQ(text(e, QE_KEY_ROUTE), "r1") << "an empty buffer changes nothing";
    vbuf_append(&value, "r2");
    qe_option_set_vbuf(e, QE_KEY_ROUTE, &value);
    EXPECT_EQ(text(e, QE_KEY_ROUTE), "r2");
    // The buffer already holds r2. The result is r2 and not r2r2, so the call replaces what the
    // buffer contains.
    qe_option_to_vbuf(e, QE_KEY_ROUTE, &value);
    EXPECT_STREQ(vbuf_tostring(&value), "r2");
    vbuf_freeptr(&value);

    qe_option_add2(e, QE_KEY_ROUTE, "ignored", -1);
    EXPECT_EQ(text(e, QE_KEY_ROUTE), "r2") << "a negative length is ignored";
}

TEST_F(QueueEntry, MessageFromHexadecimal)
{
    struct Case {
        const char* label;
        const char* hex;
        const char* message;
    } cases[] = {
        {"upper case", "48454C4C4F", "HELLO"},
        {"lower case", "68690a", "hi\n"},
        {"odd count changes nothing", "484", "old"},
        {"no hexadecimal digit changes nothing", "4G", "old"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        Entry e;
        // The old message is there to show what a refused input leaves behind. Decoding is all or
        // nothing: 4G starts with a valid digit, yet nothing of it is stored. An empty input is
        // valid and empties the message.
        qe_option_add(e, QE_KEY_MESSAGE, "old");
        qe_set_message_from_hex(e, c.hex, static_cast<int>(std::string(c.hex).size()));
        EXPECT_EQ(text(e, QE_KEY_MESSAGE), c.message) << c.label;
    }
}

TEST_F(QueueEntry, CustomOptions)
{
    Entry e;
    qe_option_add_custom(e, "color", 5, "red", 3);
    qe_option_add_int_custom(e, 0x1403, "ab", 2);
    qe_option_add_int_custom(e, 0x1404, "", 0);
    // The key length is stored in a single byte in front of the key, so 255 is the limit and a key
    // of 256 is refused. The empty value above is not stored either, which leaves two options.
    std::string long_key(256, 'k');
    qe_option_add_custom(e, long_key.c_str(), 256, "v", 1);
    ASSERT_EQ(holder_count(e, QE_KEY_CUSTOM_OPTION), 2);
    // The stored form is length byte, key, value: color has 5 characters, and the number 0x1403 is
    // written as a text of 6. The length byte is a literal of its own, because a hexadecimal
    // escape would swallow the digits that follow it.
    EXPECT_EQ(holder_texts(e, QE_KEY_CUSTOM_OPTION),
              (std::vector<std::string>{std::string("\x05") + "colorred", std::string("\x06") + "0x1403ab"}));
}

TEST_F(QueueEntry, DeletingNonSystemOptions)
{
    Entry e;
    qe_option_add(e, QE_KEY_DESTADDR, "1");
    qe_option_add(e, QE_KEY_MESSAGE, "m");
    qe_option_add(e, QE_KEY_CHARGE, "5");
    qe_option_add(e, QE_KEY_USERNAME, "u");
    qe_option_add(e, SUBJECT, "s");
    qe_option_add(e, UNNAMED, "x");
    qe_option_add(e, PASSWORD, "p");
    // Removes from the members only a fixed list, here seen with address, message and charge,
    // while the holder loses whatever is not a system keyword, named or not.
    qe_delete_nonsystem(e);
    EXPECT_EQ(text(e, QE_KEY_DESTADDR), "(absent)");
    EXPECT_EQ(text(e, QE_KEY_MESSAGE), "(absent)");
    EXPECT_EQ(text(e, QE_KEY_CHARGE), "(absent)");
    EXPECT_EQ(text(e, QE_KEY_USERNAME), "u") << "members other than the listed ones stay";
    EXPECT_EQ(text(e, SUBJECT), "(absent)");
    EXPECT_EQ(text(e, UNNAMED), "(absent)");
    EXPECT_EQ(text(e, PASSWORD), "p") << "system keywords stay";
}

TEST_F(QueueEntry, WalkOrder)
{
    // The options are set in a different order from the one expected, so the walk's order cannot
    // come from the order of writing. Holder entries are the exception: they come last and in the
    // order they were added, the subject before the instance.
    Entry e;
    qe_option_add(e, SUBJECT, "s");
    qe_option_add(e, QE_KEY_ROUTE, "r");
    qe_option_add(e, QE_KEY_ID, "5");
    qe_option_add(e, QE_KEY_MESSAGE, "m");
    qe_option_add(e, QE_KEY_DESTADDR, "d");
    qe_option_add(e, QE_KEY_SOURCEADDR, "s");
    qe_option_add(e, QE_KEY_REMOTEIP, "ip");
    qe_option_addint(e, QE_KEY_DESTPORT, 80);
    qe_option_addint(e, QE_KEY_ENDSECS, 10);
    // 0 is a valid number of milliseconds, so the option is set and must be walked.
    qe_option_addint(e, QE_KEY_ENDMSECS, 0);
    qe_option_add(e, QE_KEY_XUSERNAME, "x");
    qe_option_addint(e, QE_KEY_INSTANCE, 2);
    std::vector<int> expected = {QE_KEY_ID,       QE_KEY_SOURCEADDR, QE_KEY_DESTADDR,  QE_KEY_UDH,
                                 QE_KEY_MESSAGE,  QE_KEY_MSGTYPE,    QE_KEY_REMOTEIP, QE_KEY_ROUTE,
                                 QE_KEY_STATUS,   QE_KEY_ENDSECS,    QE_KEY_ENDMSECS, QE_KEY_QPRIORITY,
                                 QE_KEY_XUSERNAME, SUBJECT,          QE_KEY_INSTANCE};
    EXPECT_EQ(walk_keys(e), expected);

    qe_option_addint(e, QE_KEY_PRIORITY, 1);
    qe_option_addint(e, QE_KEY_MESSAGEMODE, 2);
    std::vector<int> keys = walk_keys(e);
    EXPECT_TRUE(contains(keys, QE_KEY_PRIORITY));
    EXPECT_TRUE(contains(keys, QE_KEY_MESSAGEMODE));
    // Back to the resting values of a new entry, which the walk treats as nothing to show.
    qe_option_addint(e, QE_KEY_PRIORITY, 0);
    qe_option_addint(e, QE_KEY_MESSAGEMODE, -1);
    keys = walk_keys(e);
    EXPECT_FALSE(contains(keys, QE_KEY_PRIORITY)) << "normal priority is not walked";
    EXPECT_FALSE(contains(keys, QE_KEY_MESSAGEMODE));

    std::vector<int> holder;
    qe_foreach_oh_option(
        e, [](xlp_option_t* o, void* arg) { static_cast<std::vector<int>*>(arg)->push_back(o->key); }, &holder);
    EXPECT_EQ(holder, (std::vector<int>{SUBJECT, QE_KEY_INSTANCE}));
}

TEST_F(QueueEntry, WalkWritesBackTheHeaderState)
{
    Entry e;
    qe_option_addint(e, QE_KEY_DESTPORT, 80);
    EXPECT_EQ(e->udh_state, XLP_STATE_NEW);
    // The walk makes an option object from the header for the callback. The state the callback
    // leaves on that object must be carried back to udh_state, or the header would still count as
    // new.
    qe_foreach_option(
        e, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); }, nullptr);
    EXPECT_EQ(e->udh_state, XLP_STATE_SAVED);
}

TEST_F(QueueEntry, DeletedWalkListsDeletedAndAbsentGeneratedOptions)
{
    Entry e;
    qe_option_add(e, QE_KEY_SOURCEADDR, "s");
    qe_option_add(e, SUBJECT, "x");
    mark_saved(e);
    qe_option_delete(e, QE_KEY_SOURCEADDR);
    qe_option_delete(e, SUBJECT);
    std::vector<int> keys = walk_keys(e, 1);
    // The id, header, remote address and end time were not set here at all, yet they are listed,
    // so a store that walks the deletions can clear any it still holds for this entry.
    for (int key : {QE_KEY_ID, QE_KEY_SOURCEADDR, QE_KEY_UDH, QE_KEY_REMOTEIP, QE_KEY_ENDSECS, SUBJECT})
        EXPECT_TRUE(contains(keys, key)) << key;
    EXPECT_FALSE(contains(keys, QE_KEY_MSGTYPE));
}

TEST_F(QueueEntry, HeaderUpdateStates)
{
    // A header for ports: 6 bytes follow, element 5 with 4 bytes of data, destination 0x23F4 =
    // 9204, source 0. With the length byte itself that is 7 bytes used.
    const unsigned char ports[] = {6, 5, 4, 0x23, 0xF4, 0, 0};
    // Announces 6 bytes but ends after 3 of them.
    const unsigned char broken[] = {6, 5, 4, 0x23};
    Entry e;
    int len = 0;
    EXPECT_EQ(qe_update_udh(e, ports, &len, sizeof ports, 0), 0);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(e->udh_state, XLP_STATE_NEW);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_DESTPORT, -1), 9204);
    // Pretends that a store wrote the header. An update then moves a saved header to UPDATED,
    // while the first one above was NEW.
    e->udh_state = XLP_STATE_SAVED;
    EXPECT_EQ(qe_update_udh(e, ports, &len, sizeof ports, 0), 0);
    EXPECT_EQ(e->udh_state, XLP_STATE_UPDATED);
    EXPECT_EQ(qe_update_udh(e, broken, &len, sizeof broken, 0), -1);
    // A header that cannot be parsed is dropped altogether, also the good one that was there
    // before, and the generated flag is set.
    EXPECT_EQ(e->udh, nullptr);
    EXPECT_EQ(e->udh_flags & QE_UDH_GENERATED, QE_UDH_GENERATED);
}

TEST_F(QueueEntry, ExpiryAndSmallHelpers)
{
    Entry e;
    EXPECT_EQ(qe_expire_at(e), 0);
    qe_option_addint(e, QE_KEY_STARTSECS, 1000);
    EXPECT_EQ(qe_expire_at(e), 0) << "no VP";
    // Expiry is start plus validity: 1000 + 60 = 1060. It stays 0, meaning none, while either part
    // is missing or the validity is 0.
    qe_option_addint(e, QE_KEY_VP, 60);
    EXPECT_EQ(qe_expire_at(e), 1060);
    qe_option_addint(e, QE_KEY_VP, 0);
    EXPECT_EQ(qe_expire_at(e), 0);

    qe_setmerging(e, 1);
    EXPECT_EQ(qe_ismerging(e), 1);
    qe_setmerging(e, 0);
    EXPECT_EQ(qe_ismerging(e), 0);
    EXPECT_EQ(qe_ismerging(nullptr), 0);
    EXPECT_EQ(qe_statusok(XLP_STATUS_DELIVERED), 1);
    EXPECT_EQ(qe_statusok(XLP_STATUS_RELAYED), 1);
    EXPECT_EQ(qe_statusok(XLP_STATUS_FAILED), 0);
    EXPECT_EQ(qe_lock(e), 1);
    qe_lock_release(e);
}

TEST_F(QueueEntry, QueueOrder)
{
    // What the comparison looks at. Equal ids settle it at once as 0; otherwise queue priority
    // decides, then hold time, then retry offset, and the id breaks the remaining ties. The second
    // row shows the precedence: priority 1 wins although its hold time is later and its id larger.
    struct Side {
        int64_t id;
        int qpriority; /* -1: absent */
        long secs, usecs;
        int64_t retry_offset;
    };
    struct Case {
        const char* label;
        Side a, b;
        int expected;
    } cases[] = {
        {"same id", {5, 1, 10, 0, 0}, {5, 3, 1, 0, 0}, 0},
        {"lower queue priority first", {2, 1, 50, 0, 0}, {1, 2, 10, 0, 0}, -1},
        {"absent priority counts as 3", {1, -1, 10, 0, 0}, {2, 2, 10, 0, 0}, 1},
        {"earlier hold time first", {2, 3, 10, 0, 0}, {1, 3, 11, 0, 0}, -1},
        {"microseconds decide", {1, 3, 10, 9, 0}, {2, 3, 10, 8, 0}, 1},
        {"never retried first", {2, 3, 10, 0, 0}, {1, 3, 10, 0, 4}, -1},
        {"smaller retry offset first", {1, 3, 10, 0, 7}, {2, 3, 10, 0, 6}, 1},
        {"then the id", {1, 3, 10, 0, 0}, {2, 3, 10, 0, 0}, -1},
    };
    auto make = [](const Side& s) {
        QE* qe = qe_create_at2(s.secs, static_cast<int>(s.usecs));
        qe_option_addint64(qe, QE_KEY_ID, s.id);
        // A new entry already has priority 3, so the option must be deleted to test an absent one,
        // which the table expects to weigh the same as 3.
        if (s.qpriority < 0)
            qe_option_delete(qe, QE_KEY_QPRIORITY);
        else
            qe_option_addint(qe, QE_KEY_QPRIORITY, s.qpriority);
        qe->retry_offset = s.retry_offset;
        return qe;
    };
    for (const auto& c : cases) {
        Entry a(make(c.a)), b(make(c.b));
        EXPECT_EQ(queuecompare(a.qe, b.qe), c.expected) << c.label;
        // Swapping the arguments must flip the sign, which a sorted queue relies on; 0 stays 0.
        EXPECT_EQ(queuecompare(b.qe, a.qe), -c.expected) << c.label;
    }
}

TEST_F(QueueEntry, ReleasesGoThroughTheInstalledHooks)
{
    QE* stored = qe_create();
    // Marks the entry as held by a store; this is what makes qe_free call store_remove. The entry
    // further down with the other store flag is freed with 0 and so is not removed.
    stored->flags |= QE_FLAG_STORED_LEVELDB;
    qe_set_mms(stored, zek_malloc(8));
    qe_set_entryinfo(stored, zek_malloc(8));
    /* The entry holds one use of its mail domain. */
    domaininfo_t domain = {};
    // A literal is enough for the name, since the entry only counts itself out of the domain and
    // must not free it. The count falls from 1 to 0, and the mutex is destroyed by the test.
    domain.domainname = const_cast<char*>("example.com");
    domain.lock = mutex_create2();
    domain.entries = 1;
    qe_set_domaininfo(stored, &domain);
    qe_set_dlr_proxydata(stored, zek_malloc(8));
    qe_set_parts(stored, pbuf_create(2, 0, nullptr));
    pbuf_append(qe_parts(stored), zek_malloc(4));
    qe_free(stored);
    EXPECT_EQ(released.store_removes, 1);
    EXPECT_EQ(released.mms, 1);
    EXPECT_EQ(released.entryinfo, 1);
    EXPECT_EQ(domain.entries, 0);
    mutex_destroy(domain.lock);

    QE* kept = qe_create();
    kept->flags |= QE_FLAG_STORED_TC;
    qe_free2(kept, 0);
    QE* unstored = qe_create();
    qe_free(unstored);
    EXPECT_EQ(released.store_removes, 1) << "kept in the store, or never stored";
    qe_free(nullptr);
}

TEST_F(QueueEntry, SharedObjectsAreReleasedOnceByTheLastHolder)
{
    static int proxydata_releases = 0;
    // Reset by hand because a static outlives the test when the suite is repeated in one process.
    proxydata_releases = 0;
    QE* source = qe_create();
    qe_set_proxydata(source, zek_malloc(16));
    qe_set_proxydata_free(source, [](void* p) {
        proxydata_releases++;
        zek_free(p);
    });
    qe_set_entryinfo(source, zek_malloc(8));
    QE* copy = qe_create();
    qe_share(copy, source);
    QE* second = qe_create();
    qe_share(second, source);
    // The creator goes first and the copies follow; nothing may be released until the last of the
    // three holders goes. Had the source kept sole ownership, the copies would now point at freed
    // memory.
    qe_free(source);
    EXPECT_EQ(proxydata_releases, 0);
    qe_free(copy);
    EXPECT_EQ(proxydata_releases, 0);
    EXPECT_EQ(released.entryinfo, 0);
    qe_free(second);
    EXPECT_EQ(proxydata_releases, 1);
    EXPECT_EQ(released.entryinfo, 1);
}

/* A program found on the search path, as a shell would find it. */
std::string program_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Takes the directories in order, so the first match wins as in a shell. On the last directory
    // find returns npos, which makes substr run to the end of the text, and the loop is left by
    // the check below.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Nothing executable was found on the path, so the bare name is passed on.
    return name;
}

/* The XML form of an entry, written to a temporary file. */
std::string xml_of(QE* qe)
{
    FILE* fp = std::tmpfile();
    queue_printxml(fp, qe);
    std::string out;
    // Required between writing and reading the same stream, and it moves back to the start. The
    // temporary file disappears when it is closed.
    std::rewind(fp);
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
        out.append(chunk, n);
    std::fclose(fp);
    return out;
}

TEST_F(QueueEntry, XmlForm)
{
    Entry e;
    qe_set_holduntil(e, 1700000000, 0);
    e->tries = 2;
    qe_option_add(e, QE_KEY_ID, "17");
    // The message is written in hexadecimal, 61 3C 62 26, so its markup characters need no
    // escaping; the user name is written as text and its apostrophe becomes an entity. Key 7 has
    // no keyword and gets the element name num_7.
    qe_option_add(e, QE_KEY_MESSAGE, "a<b&");
    qe_option_add(e, QE_KEY_USERNAME, "o'neil");
    qe_option_add(e, UNNAMED, "x");
    std::string xml = xml_of(e);
    EXPECT_EQ(xml.rfind("<qe>\n <id>17</id>\n", 0), 0u) << xml;
    EXPECT_NE(xml.find(" <message encoding='hex'>613C6226</message>\n"), std::string::npos) << xml;
    EXPECT_NE(xml.find(" <username>o&apos;neil</username>\n"), std::string::npos) << xml;
    EXPECT_NE(xml.find(" <num_7>x</num_7>\n"), std::string::npos) << xml;
    EXPECT_NE(xml.find(" <holduntil>1700000000</holduntil>\n <tries>2</tries>\n</qe>\n"), std::string::npos) << xml;

    // Hold time 0 and no tries count as nothing to report, so both elements are left out.
    Entry fresh(qe_create_at2(0, 0));
    std::string bare = xml_of(fresh);
    EXPECT_EQ(bare.find("holduntil"), std::string::npos);
    EXPECT_EQ(bare.find("tries"), std::string::npos);
}

TEST_F(QueueEntry, XmlFormOfHostileTextsIsWellFormed)
{
    struct Case {
        const char* label;
        // A std::string so that a zero byte can be part of the value. One literal is split after
        // its escape, because the b that follows is itself a hexadecimal digit and would join it.
        // A control byte, a zero or the lone Latin-1 byte turns the whole element into
        // hexadecimal; tab and line feed become character references.
        std::string value;
        const char* line;
    } cases[] = {
        {"control byte", std::string("a\x01" "b"), " <subject encoding='hex'>610162</subject>\n"},
        {"escape byte", std::string("\x1b[0m"), " <subject encoding='hex'>1B5B306D</subject>\n"},
        {"zero byte", std::string("a\0b", 3), " <subject encoding='hex'>610062</subject>\n"},
        {"Latin-1 byte", std::string("caf\xe9"), " <subject encoding='hex'>636166E9</subject>\n"},
        {"tab and line feed stay text", std::string("a\tb\nc"), " <subject>a&#x9;b&#xA;c</subject>\n"},
        {"markup stays text", std::string("</subject><x>"), " <subject>&lt;/subject&gt;&lt;x&gt;</subject>\n"},
    };
    zektest::TempDir dir;
    // The entries are gathered under one root element, so a single run of xmllint judges all of
    // the forms together.
    std::string doc = "<zek>\n";
    for (const auto& c : cases) {
        Entry e;
        qe_option_add2(e, SUBJECT, c.value.data(), static_cast<int>(c.value.size()));
        std::string xml = xml_of(e);
        EXPECT_NE(xml.find(c.line), std::string::npos) << c.label << "\n" << xml;
        doc += xml;
    }
    doc += "</zek>\n";
    dir.write("zek.xml", doc);
    zektest::RunResult r = zektest::run_program({program_path("xmllint"), "--noout", dir.file("zek.xml")});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

/* Every option an entry walks, as key=type:text lines, and the deleted
 * walk's keys: what the stores, XLP and the logs see of an entry. */
std::string everything(QE* qe)
{
    std::string out;
    // Two walks, first the present options and then the deleted ones, so the line of a deleted
    // option stands after those of the present ones.
    for (int deleted : {0, 1})
        qe_foreach_option2(
            qe,
            [](xlp_option_t* o, void* arg) {
                auto& s = *static_cast<std::string*>(arg);
                // One line per option: key, value type, state, a d when marked deleted, then the
                // text. An integer 007 of state 1 ends up as the key followed by =0:1:007. The
                // state is included so that a change of state alone shows in a comparison.
                s += std::to_string(o->key) + "=" + std::to_string(o->valuetype) + ":" + std::to_string(o->state) +
                     (xlp_option_isdeleted(o) ? "d:" : ":") + std::string(vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf)) +
                     "\n";
            },
            &out, deleted);
    return out;
}

}  // namespace

/* The numbers every entry is created with change one at a time: writing
 * one (to the value it has or another), marking it through the walk or
 * deleting it leaves the others' values and states as they were, and the
 * changed one reads, walks and copies as any option does. */
TEST_F(QueueEntry, CreationNumbersChangeOneAtATime)
{
    struct Number {
        int key;
        int created;
        int other; /* a value the walk shows */
    } const numbers[] = {{QE_KEY_QPRIORITY, 3, 5},
                         {QE_KEY_MSGTYPE, 1, 2},
                         {QE_KEY_STATUS, 8, 0},
                         {QE_KEY_MESSAGEMODE, -1, 1},
                         {QE_KEY_PRIORITY, 0, 2}};
    /* The walk's line of a key, "" when the walk does not show it. */
    auto line_of = [](QE* e, int key) {
        std::string all = everything(e);
        std::string head = std::to_string(key) + "=";
        // Moves from line start to line start, so a key of one digit cannot match the tail of a
        // longer one. Each option's line ends with a line feed, which makes the step after the
        // last line land on the size and end the loop.
        for (size_t at = 0; at < all.size(); at = all.find('\n', at) + 1)
            if (all.compare(at, head.size(), head) == 0)
                return all.substr(at, all.find('\n', at) - at);
        return std::string();
    };
    enum class Op { same, other, delete_it, saved_then_other, walk_deletes };
    for (Op op : {Op::same, Op::other, Op::delete_it, Op::saved_then_other, Op::walk_deletes})
        for (const Number& changed : numbers) {
            SCOPED_TRACE(std::to_string(changed.key) + " op " + std::to_string(static_cast<int>(op)));
            Entry e;
            qe_option_add(e, QE_KEY_DESTADDR, "4670");
            if (op == Op::saved_then_other)
                qe_foreach_option(e, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); },
                                  nullptr);
            // Taken after the optional saving, so the later comparison covers values and states as
            // they stood right before the one change.
            std::map<int, std::string> before;
            for (const Number& n : numbers)
                before[n.key] = line_of(e, n.key);
            switch (op) {
            case Op::same:
                // Writes the value already held. This must count as no change, so the line, state
                // included, has to stay the same.
                qe_option_replaceint(e, changed.key, changed.created);
                break;
            case Op::other:
            case Op::saved_then_other:
                qe_option_replaceint(e, changed.key, changed.other);
                break;
            case Op::delete_it:
                qe_option_delete(e, changed.key);
                break;
            case Op::walk_deletes: {
                int key = changed.key;
                qe_foreach_option2(
                    e,
                    [](xlp_option_t* o, void* arg) {
                        // Deletes from inside the walk by marking the option object, as opposed to
                        // calling qe_option_delete. The entry has to pick the mark up after the
                        // callback returns.
                        if (o->key == *static_cast<int*>(arg))
                            xlp_option_setdeleted(o, 1);
                    },
                    &key, 0);
                break;
            }
            }
            for (const Number& n : numbers) {
                if (n.key == changed.key)
                    continue;
                EXPECT_EQ(qe_option_getint(e, n.key, -77), n.created) << n.key;
                EXPECT_EQ(line_of(e, n.key), before[n.key]) << n.key;
            }
            int value = qe_option_getint(e, changed.key, -77);
            std::string line = line_of(e, changed.key);
            switch (op) {
            case Op::same:
                EXPECT_EQ(value, changed.created);
                EXPECT_EQ(line, before[changed.key]);
                break;
            case Op::other:
                EXPECT_EQ(value, changed.other);
                EXPECT_EQ(line, std::to_string(changed.key) + "=0:" + std::to_string(XLP_STATE_NEW) + ":" +
                                    std::to_string(changed.other));
                break;
            case Op::saved_then_other:
                EXPECT_EQ(value, changed.other);
                /* A number the walk did not show was never marked saved. */
                EXPECT_EQ(line, std::to_string(changed.key) + "=0:" +
                                    std::to_string(before[changed.key].empty() ? XLP_STATE_NEW : XLP_STATE_UPDATED) +
                                    ":" + std::to_string(changed.other));
                break;
            case Op::delete_it:
            case Op::walk_deletes:
                // The two ways of deleting differ for the message type: qe_option_delete puts the
                // normal type back, whereas a mark made in the walk leaves the option absent,
                // which the checks below expect.
                if (changed.key == QE_KEY_MSGTYPE && op == Op::delete_it) {
                    EXPECT_EQ(value, XLP_MSGTYPE_NORMAL) << "a deleted message type is a normal one";
                    break;
                }
                /* The walk marks only what it shows. */
                EXPECT_EQ(qe_option_isset(e, changed.key), before[changed.key].empty() && op == Op::walk_deletes);
                if (changed.key != QE_KEY_MESSAGEMODE) {
                    EXPECT_EQ(value, qe_option_isset(e, changed.key) ? changed.created : -77);
                }
                break;
            }
            const std::string shown = everything(e);
            qe_settle(e);
            EXPECT_EQ(everything(e), shown);
            Entry copy;
            // The copy target is itself a new entry with the creation values. A deleted number has
            // to be deleted there too, or the copy would show the value it was created with.
            qe_copy_options(copy, e);
            for (const Number& n : numbers)
                EXPECT_EQ(qe_option_getint(copy, n.key, -77), qe_option_getint(e, n.key, -77)) << n.key;
        }
}

/* Each kind of option the entry packs: set, read, set again longer and
 * shorter, deleted and set once more, with the neighbours untouched. */
TEST_F(QueueEntry, PackedOptionsOfEveryKind)
{
    const std::string long_subject(300, 'h');
    struct Case {
        const char* label;
        int key;
        const char* first;
        const char* longer;
        const char* shorter;
    } cases[] = {
        {"text member", QE_KEY_DESTADDR, "4670", "467012345678901234567890", "4"},
        {"integer member", QE_KEY_DLR, "1", "2147483647", "0"},
        {"plain text", QE_KEY_XUSERNAME, "bob", "a-much-longer-user-name-than-before", "b"},
        {"holder text", SUBJECT, "hello", long_subject.c_str(), ""},
        {"holder text of an unnamed key", UNNAMED, "x", "yyyyyyyyyyyyyyyyyyyyyyyyyy", "z"},
        {"long key", 70000, "a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "c"},
        {"deferral", QE_KEY_DELTIME, "5", "1700000000", "7"},
    };
    for (const auto& c : cases) {
        Entry e;
        // Two neighbours are written before the option under test and one after it, so a resize
        // that shifts the records wrongly damages at least one of them.
        qe_option_add(e, QE_KEY_SOURCEADDR, "before");
        qe_option_add(e, MESSAGEIDIN, "middle");
        qe_option_add(e, c.key, c.first);
        qe_option_add(e, QE_KEY_ORIGDESTADDR, "after");
        const std::string around = text(e, QE_KEY_SOURCEADDR) + text(e, MESSAGEIDIN) + text(e, QE_KEY_ORIGDESTADDR);
        // Goes from the first value to the longest, then down to the shortest, then back to the
        // first, so the record has to change size in both directions.
        for (const char* value : {c.longer, c.shorter, c.first}) {
            qe_option_replace(e, c.key, value);
            bool numeric = qe_option_gettype(e, c.key) == XLP_TYPE_INT;
            if (numeric) {
                EXPECT_EQ(qe_option_getint64(e, c.key, -1), std::strtoll(value, nullptr, 0)) << c.label << " " << value;
            } else if (value[0] != '\0' || c.key == SUBJECT) {
                EXPECT_EQ(text(e, c.key), value) << c.label;
            }
            EXPECT_EQ(text(e, QE_KEY_SOURCEADDR) + text(e, MESSAGEIDIN) + text(e, QE_KEY_ORIGDESTADDR), around)
                << c.label;
        }
        qe_option_delete(e, c.key);
        EXPECT_EQ(text(e, c.key), "(absent)") << c.label;
        EXPECT_EQ(qe_option_getint(e, c.key, -77), c.key == QE_KEY_DELTIME ? -1 : -77) << c.label;
        qe_option_add(e, c.key, c.first);
        EXPECT_EQ(qe_option_getint(e, c.key, -77) == -77 ? text(e, c.key) : c.first, c.first) << c.label;
        EXPECT_EQ(text(e, QE_KEY_SOURCEADDR) + text(e, MESSAGEIDIN) + text(e, QE_KEY_ORIGDESTADDR), around)
            << c.label;
        // Taken after the option was deleted and written anew, so settling has leftovers to
        // squeeze out of the block, which fitted() then verifies.
        std::string before = everything(e);
        qe_settle(e);
        EXPECT_EQ(everything(e), before) << c.label << ": settling changes nothing the entry shows";
        EXPECT_TRUE(fitted(e)) << c.label;
    }
}

/* A waiting entry keeps no header that holds nothing (the one every
 * accepted message is given, or one whose fields were all deleted), and
 * reads as it did; any header that holds something stays as it was. */
TEST_F(QueueEntry, SettlingDropsOnlyAnEmptyHeader)
{
    struct Case {
        const char* label;
        std::function<void(QE*)> shape;
        // Whether the header survives settling. Of the shapes listed only the plain header and the
        // one with just the always-concatenate flag are dropped: that flag alone carries no
        // content, while the 16-bit mark does count.
        bool kept;
    };
    const Case cases[] = {
        {"as accepted", [](QE*) {}, false},
        {"made by a field, field deleted", [](QE* qe) { qe->udh->flags = UDH_FLAG_ALWAYS_CONCAT; }, false},
        {"a destination port", [](QE* qe) { qe->udh->destport = 9200; }, true},
        {"a concatenation reference", [](QE* qe) { qe->udh->concatref = 7; }, true},
        {"a 16-bit reference mark", [](QE* qe) { qe->udh->flags = UDH_FLAG_CONCAT16; }, true},
        {"the 8-bit port element", [](QE* qe) { qe->udh->port_tag = 4; }, true},
        {"a locking shift table", [](QE* qe) { qe->udh->locking_table = 1; }, true},
        {"a kept element",
         [](QE* qe) {
             // Three bytes follow: element 0x70 with one byte of data, 0x55. The header has to
             // keep such an element even though no port or reference is set.
             const unsigned char bytes[] = {0x03, 0x70, 0x01, 0x55};
             qe->udh = udh_parse(qe->udh, bytes, nullptr, sizeof bytes);
         },
         true},
    };
    for (const Case& c : cases) {
        Entry e;
        e->udh = udh_create(0);
        c.shape(e);
        ASSERT_NE(e->udh, nullptr) << c.label;
        vbuf_t before;
        vbuf_init0(&before);
        // The bytes generated before and after settling are compared. This also works once the
        // header is gone: a dropped header generated nothing before, so a null one must generate
        // nothing either.
        udh_generate(e->udh, &before);
        const std::string walked = everything(e);
        qe_settle(e);
        EXPECT_EQ(e->udh != nullptr, c.kept) << c.label;
        vbuf_t after;
        vbuf_init0(&after);
        udh_generate(e->udh, &after);
        EXPECT_EQ(std::string(vbuf_notnull(&after), static_cast<size_t>(vbuf_length(&after))),
                  std::string(vbuf_notnull(&before), static_cast<size_t>(vbuf_length(&before))))
            << c.label;
        EXPECT_EQ(everything(e), walked) << c.label << ": the entry shows the same";
        vbuf_freeptr(&before);
        vbuf_freeptr(&after);
    }
    Entry e;
    e->udh = udh_create(0);
    qe_settle(e);
    ASSERT_EQ(e->udh, nullptr);
    // Reading a port must cope with the missing header and give the default.
    EXPECT_EQ(qe_option_getint(e, QE_KEY_SOURCEPORT, -7), -7);
    qe_option_addint(e, QE_KEY_DESTPORT, 9200);
    ASSERT_NE(e->udh, nullptr) << "a field set later makes the header again";
    EXPECT_EQ(e->udh->destport, 9200);
    EXPECT_GT(udh_length(e->udh), 0);
}

/* Holder entries of all value types, repeated keys, the largest values and
 * a block grown far past its first size read back as they were set. */
TEST_F(QueueEntry, PackedOptionsGrowAndKeepTheLargestValues)
{
    Entry e;
    // One mebibyte, 1048576 bytes, makes the block outgrow its first size in one step; the 500
    // keys below then make it grow by many small additions.
    const std::string big(1 << 20, '\x7f');
    qe_option_add2(e, QE_KEY_MESSAGE, big.data(), static_cast<int>(big.size()));
    qe_option_addint(e, SUBJECT, INT_MIN);
    qe_option_addint(e, SUBJECT, INT_MAX);
    qe_option_addint64(e, 300, INT64_MIN);
    qe_option_addint64(e, 301, INT64_MAX);
    // -1 is a legal time here, kept with its own type and read back as -1, not as the default 0.
    qe_option_addtime(e, 302, static_cast<time_t>(-1));
    qe_option_add(e, INT_MAX, "the largest key");
    qe_option_addint64(e, QE_KEY_VP, INT64_MAX);
    // Key 1000 + i gets a text of i letters, so lengths run from 0 to 499 and cross the point
    // where a length needs a second byte.
    for (int i = 0; i < 500; i++)
        qe_option_add(e, 1000 + i, std::string(static_cast<size_t>(i), 'a' + i % 26).c_str());
    int len = 0;
    const char* message = qe_option_get2(e, QE_KEY_MESSAGE, &len);
    ASSERT_EQ(len, static_cast<int>(big.size()));
    EXPECT_EQ(std::string(message, static_cast<size_t>(len)), big);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_MESSAGELEN, 0), 1 << 20);
    EXPECT_EQ(holder_texts(e, SUBJECT), (std::vector<std::string>{"-2147483648", "2147483647"}));
    EXPECT_EQ(qe_option_getint(e, SUBJECT, 0), INT_MIN) << "the first of a repeated key";
    EXPECT_EQ(qe_option_getint64(e, 300, 0), INT64_MIN);
    EXPECT_EQ(qe_option_getint64(e, 301, 0), INT64_MAX);
    EXPECT_EQ(qe_option_getint(e, 301, 0), INT_MAX) << "clamped to an int";
    EXPECT_EQ(qe_option_gettime(e, 302, 0), static_cast<time_t>(-1));
    EXPECT_EQ(qe_option_gettype(e, 300), XLP_TYPE_INT64);
    EXPECT_EQ(qe_option_gettype(e, 302), XLP_TYPE_TIME);
    EXPECT_EQ(text(e, INT_MAX), "the largest key");
    EXPECT_EQ(qe_option_getint64(e, QE_KEY_VP, 0), INT64_MAX);
    // Samples every 37th key, 14 of the 500.
    for (int i = 0; i < 500; i += 37)
        EXPECT_EQ(text(e, 1000 + i), std::string(static_cast<size_t>(i), 'a' + i % 26)) << i;
    std::string before = everything(e);
    qe_settle(e);
    EXPECT_EQ(everything(e), before);
    EXPECT_TRUE(fitted(e));
    // Comparing the address shows that a block already fitted is not allocated anew.
    const unsigned char* settled = e->opts;
    qe_settle(e);
    EXPECT_EQ(e->opts, settled) << "settling a settled entry again leaves its block";
    xlp_oh_t copy;
    xlp_oh_init(&copy, 0);
    qe_copy_holder(e, &copy);
    // 2 for the repeated subject, 3 for keys 300 to 302, 1 for the largest key and 500 from the
    // loop, 506 in all. The message and VP are members, not holder entries.
    EXPECT_EQ(copy.noptions, 2 + 3 + 1 + 500);
    xlp_oh_destroy(&copy);
}

/* The integer keys that are never read as text keep their values as
 * numbers in the block: every value, however set, reads back and walks
 * (as the stores and XLP see it) as the same number and text, through a
 * walk that marks it saved, the entry settling, a copy and a rewrite of
 * another size, with a text beside it untouched. */
TEST_F(QueueEntry, IntegerKeysKeptAsNumbersReadAndWalkAsSet)
{
    struct Case {
        const char* label;
        int key;
        std::function<void(QE*)> set;
        int64_t value;
        // For these keys the type follows the size of the value, not the function that wrote it: 1
        // << 40 reads as INT64, and replacing it with 2 turns the option back to INT.
        int type;
        const char* walked;
    } cases[] = {
        {"small", QE_KEY_DLR, [](QE* e) { qe_option_addint(e, QE_KEY_DLR, 1); }, 1, XLP_TYPE_INT, "1"},
        {"negative", QE_KEY_DCS, [](QE* e) { qe_option_addint(e, QE_KEY_DCS, -1); }, -1, XLP_TYPE_INT, "-1"},
        {"smallest int", QE_KEY_VP, [](QE* e) { qe_option_addint(e, QE_KEY_VP, INT_MIN); }, INT_MIN, XLP_TYPE_INT,
         "-2147483648"},
        {"largest int", QE_KEY_CHARCODE, [](QE* e) { qe_option_addint(e, QE_KEY_CHARCODE, INT_MAX); }, INT_MAX,
         XLP_TYPE_INT, "2147483647"},
        {"seconds", QE_KEY_STARTSECS, [](QE* e) { qe_option_addint(e, QE_KEY_STARTSECS, 1797408689); }, 1797408689,
         XLP_TYPE_INT, "1797408689"},
        {"beyond an int", QE_KEY_STARTSECS, [](QE* e) { qe_option_addint64(e, QE_KEY_STARTSECS, int64_t{1} << 40); },
         int64_t{1} << 40, XLP_TYPE_INT64, "1099511627776"},
        {"smallest int64", QE_KEY_STARTSECS, [](QE* e) { qe_option_addint64(e, QE_KEY_STARTSECS, INT64_MIN); },
         INT64_MIN, XLP_TYPE_INT64, "-9223372036854775808"},
        {"largest int64", QE_KEY_STARTMSECS, [](QE* e) { qe_option_addint64(e, QE_KEY_STARTMSECS, INT64_MAX); },
         INT64_MAX, XLP_TYPE_INT64, "9223372036854775807"},
        {"zero", QE_KEY_DLR, [](QE* e) { qe_option_addint(e, QE_KEY_DLR, 0); }, 0, XLP_TYPE_INT, "0"},
        {"ten", QE_KEY_DLR, [](QE* e) { qe_option_addint(e, QE_KEY_DLR, 10); }, 10, XLP_TYPE_INT, "10"},
        {"eleven", QE_KEY_DLR, [](QE* e) { qe_option_addint(e, QE_KEY_DLR, 11); }, 11, XLP_TYPE_INT, "11"},
        {"minus two", QE_KEY_DCS, [](QE* e) { qe_option_addint(e, QE_KEY_DCS, -2); }, -2, XLP_TYPE_INT, "-2"},
        {"small but beyond an int's type", QE_KEY_STARTSECS,
         [](QE* e) {
             qe_option_addint64(e, QE_KEY_STARTSECS, int64_t{1} << 40);
             qe_option_replaceint64(e, QE_KEY_STARTSECS, 2);
         },
         2, XLP_TYPE_INT, "2"},
        {"from text with zeros", QE_KEY_DLR, [](QE* e) { qe_option_add(e, QE_KEY_DLR, "007"); }, 7, XLP_TYPE_INT,
         "7"},
        {"an option object", QE_KEY_SOURCEADDRTON,
         [](QE* e) {
             // A prepared option object must end up in the same number form as a plain setter
             // gives; it is taken over by the call.
             xlp_option_t* o = xlp_option_create(QE_KEY_SOURCEADDRTON);
             xlp_option_setint(o, 5);
             qe_option_add0(e, o);
         },
         5, XLP_TYPE_INT, "5"},
    };
    auto line = [](int key, int type, int state, const char* walked) {
        return std::to_string(key) + "=" + std::to_string(type) + ":" + std::to_string(state) + ":" + walked + "\n";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Entry e;
        qe_option_add(e, QE_KEY_SOURCEADDR, "4670111");
        c.set(e);
        const char* source = qe_option_get(e, QE_KEY_SOURCEADDR);
        EXPECT_EQ(qe_option_getint64(e, c.key, 0), c.value);
        EXPECT_EQ(qe_option_get(e, c.key), nullptr) << "not readable as text";
        EXPECT_NE(everything(e).find(line(c.key, c.type, XLP_STATE_NEW, c.walked)), std::string::npos) << everything(e);

        qe_foreach_option(e, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); }, nullptr);
        qe_settle(e);
        EXPECT_NE(everything(e).find(line(c.key, c.type, XLP_STATE_SAVED, c.walked)), std::string::npos)
            << everything(e);
        EXPECT_EQ(qe_option_getint64(e, c.key, 0), c.value) << "the saved mark leaves the number alone";

        Entry copy;
        qe_copy_options(copy, e);
        EXPECT_NE(everything(copy).find(line(c.key, c.type, XLP_STATE_NEW, c.walked)), std::string::npos)
            << everything(copy);

        // Read again because settling may move the block, and a text read before it is no longer
        // valid.
        source = qe_option_get(e, QE_KEY_SOURCEADDR);
        // 3 is written in its place, or 300000 if the value were 3 already, so the rewrite changes
        // the value in each row.
        qe_option_replaceint64(e, c.key, c.value == 3 ? 300000 : 3);
        EXPECT_EQ(qe_option_getint64(e, c.key, 0), c.value == 3 ? 300000 : 3);
        EXPECT_STREQ(source, "4670111") << "a text read before the rewrite";
        EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "4670111");
        qe_option_delete(e, c.key);
        EXPECT_EQ(qe_option_isset(e, c.key), 0);
        qe_settle(e);
        EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "4670111");
    }
}

/* Short texts and small numbers take fewer bytes in the block than
 * others: a value on either side of those limits, changed into any other,
 * reads, walks, keeps its state marks, copies, settles and deletes as
 * any value does, and leaves its neighbours and the texts read from them
 * as they were. */
TEST_F(QueueEntry, ValuesOnEitherSideOfTheirShortFormsChangeAlike)
{
    // Lengths come in pairs around the limits: 10 and 11 for short texts, 127 and 128 for a length
    // that fits one byte or needs two. The numbers do the same with -1 and -2, and with 10 and 11.
    // Trying each value against each gives 36 changes per text key and 49 for the number.
    const std::vector<std::string> texts = {"", "a", std::string(10, 'b'), std::string(11, 'c'), std::string(127, 'd'),
                                            std::string(128, 'e')};
    const std::vector<std::string> numbers = {"-2", "-1", "0", "9", "10", "11", "1000"};
    struct Case {
        const char* label;
        int key;
        const std::vector<std::string>& values;
    } cases[] = {
        {"text member", QE_KEY_DESTADDR, texts},
        {"holder text", SUBJECT, texts},
        {"original address", QE_KEY_ORIGSOURCEADDR, texts},
        {"integer member", QE_KEY_DLR, numbers},
    };
    auto value_of = [](QE* e, int key, bool numeric) {
        return numeric ? std::to_string(qe_option_getint64(e, key, -77)) : text(e, key);
    };
    for (const Case& c : cases) {
        // The rows refer to one of two vectors, so the address tells whether this row holds
        // numbers.
        bool numeric = &c.values == &numbers;
        for (const std::string& from : c.values)
            for (const std::string& to : c.values) {
                SCOPED_TRACE(std::string(c.label) + ": " + std::to_string(from.size()) + " " +
                             (numeric ? from : "") + " -> " + std::to_string(to.size()) + " " + (numeric ? to : ""));
                Entry e;
                qe_option_add(e, QE_KEY_SOURCEADDR, "a");
                qe_option_add(e, c.key, from.c_str());
                qe_option_add(e, MESSAGEIDIN, "after");
                const std::string read = value_of(e, c.key, numeric);
                // An empty text given to a member may be kept or treated as absent; only the
                // holder key is held to reading back as empty. In the other case the value read is
                // compared with itself.
                EXPECT_EQ(read, from.empty() && c.key != SUBJECT ? read : from);
                qe_foreach_option(e, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); }, nullptr);
                EXPECT_EQ(state_of(e, c.key), XLP_STATE_SAVED);
                EXPECT_EQ(value_of(e, c.key, numeric), read) << "the saved mark leaves the value alone";
                const char* source = qe_option_get(e, QE_KEY_SOURCEADDR);
                const char* after = qe_option_get(e, MESSAGEIDIN);

                if (numeric)
                    qe_option_replaceint(e, c.key, std::stoi(to));
                else
                    qe_option_replace(e, c.key, to.c_str());
                const std::string now = value_of(e, c.key, numeric);
                EXPECT_EQ(now, to.empty() && c.key != SUBJECT ? now : to);
                // Writing the value that is already there keeps the saved mark, so a store need
                // not write it again; any other value makes it UPDATED.
                EXPECT_EQ(state_of(e, c.key), from == to ? XLP_STATE_SAVED : XLP_STATE_UPDATED);
                EXPECT_STREQ(source, "a");
                EXPECT_STREQ(after, "after");
                EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "a");
                EXPECT_EQ(text(e, MESSAGEIDIN), "after");

                const std::string shown = everything(e);
                qe_settle(e);
                EXPECT_EQ(everything(e), shown) << "settling changes nothing the entry shows";
                Entry copy;
                qe_copy_options(copy, e);
                EXPECT_EQ(value_of(copy, c.key, numeric), now);

                qe_option_delete(e, c.key);
                EXPECT_EQ(qe_option_isset(e, c.key), 0);
                EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "a");
                EXPECT_EQ(text(e, MESSAGEIDIN), "after");
            }
    }
}

/* A holder entry of an integer key keeps a small number without its text
 * and gives readers the same text as one kept as text would: exactly what
 * was written, whatever its form. */
TEST_F(QueueEntry, HolderIntegersReadAsTheTextWritten)
{
    // 0, -1 and 10 have the short number form. 007 and +3 are numbers whose text differs from what
    // printing the number would give, so their text has to be kept.
    const char* const texts[] = {"0", "-1", "10", "11", "-2", "007", "+3", "2147483647"};
    for (const char* written : texts) {
        SCOPED_TRACE(written);
        Entry e;
        /* As a store or a peer gives it: an integer option with its text. */
        xlp_option_t* o = xlp_option_create(QE_KEY_ORIGINAL_DCS);
        xlp_option_setstring(o, written, static_cast<int>(std::strlen(written)));
        // Type and value are set after the text, so the object ends as an integer that still
        // carries the text as written, 007 beside 7.
        o->valuetype = XLP_TYPE_INT;
        o->u.value = static_cast<int>(std::strtol(written, nullptr, 10));
        qe_option_add0(e, o);
        qe_option_add(e, QE_KEY_SOURCEADDR, "4670111");
        ASSERT_EQ(qe_option_gettype(e, QE_KEY_ORIGINAL_DCS), XLP_TYPE_INT);
        int len = -1;
        const char* read = qe_option_get2(e, QE_KEY_ORIGINAL_DCS, &len);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read, static_cast<size_t>(len)), written);
        EXPECT_STREQ(read, written);
        EXPECT_EQ(qe_option_getint64(e, QE_KEY_ORIGINAL_DCS, -77), std::strtoll(written, nullptr, 10));
        const std::string shown = everything(e);
        EXPECT_NE(shown.find(std::to_string(QE_KEY_ORIGINAL_DCS) + "=0:1:" + written + "\n"), std::string::npos)
            << shown;
        qe_settle(e);
        EXPECT_EQ(everything(e), shown);
        Entry copy;
        qe_copy_options(copy, e);
        EXPECT_EQ(text(copy, QE_KEY_ORIGINAL_DCS), written);
        // Fetched again because the settle above ended the life of the earlier text.
        read = qe_option_get(e, QE_KEY_ORIGINAL_DCS);
        EXPECT_STREQ(read, written) << "once settled";
        qe_option_replace(e, QE_KEY_ORIGINAL_DCS, "5");
        EXPECT_STREQ(read, written) << "a text read before the rewrite";
        EXPECT_EQ(text(e, QE_KEY_ORIGINAL_DCS), "5");
        EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "4670111");
    }
}

/* An original address equal to the address it was copied from leaves its
 * text to that address, and nothing shows it: both read, walk, copy and
 * settle as before; a text read from either stays as it was read when
 * the other is rewritten, in place or not; deleting one leaves the other. */
TEST_F(QueueEntry, OriginalAddressesEqualToTheAddressesReadAsTheirOwn)
{
    struct Case {
        int address;
        int original;
    } cases[] = {{QE_KEY_SOURCEADDR, QE_KEY_ORIGSOURCEADDR}, {QE_KEY_DESTADDR, QE_KEY_ORIGDESTADDR}};
    for (const Case& c : cases)
        for (bool original_first : {false, true}) {
            SCOPED_TRACE(std::to_string(c.original) + (original_first ? ", original written first and settled" : ""));
            Entry e;
            if (original_first) {
                qe_option_add(e, c.original, "4670");
                qe_option_add(e, c.address, "4670");
                qe_option_add(e, SUBJECT, "after");
                // Both start as 4670 and are replaced by the same longer text one after the other,
                // original first, so there is no equal address to share with when the original is
                // written. The drop in optslen shows that settling found them equal.
                qe_option_replace(e, c.original, "4612345");
                qe_option_replace(e, c.address, "4612345");
                const std::string before = everything(e);
                const uint32_t len = e->optslen;
                qe_settle(e);
                EXPECT_EQ(everything(e), before) << "settling changes nothing the entry shows";
                EXPECT_LT(e->optslen, len) << "the original shares its address's text once settled";
            } else {
                qe_option_add(e, c.address, "4612345");
                qe_option_add(e, c.original, "4612345");
                qe_option_add(e, SUBJECT, "after");
            }
            // Read while the original may have no text of its own, so the reader has to give the
            // address's text for it.
            const char* original = qe_option_get(e, c.original);
            EXPECT_STREQ(original, "4612345");

            // Same length, so the address can be changed in place. The original must get a text of
            // its own first, or it would change with it.
            qe_option_replace(e, c.address, "4612346");
            EXPECT_STREQ(original, "4612345") << "read before the address was rewritten in place";
            EXPECT_EQ(text(e, c.original), "4612345");
            EXPECT_EQ(text(e, c.address), "4612346");
            qe_option_replace(e, c.original, "4612346");
            const char* address = qe_option_get(e, c.address);
            // This text is longer, so the address cannot stay in place; the text read just before
            // has to survive the move.
            qe_option_replace(e, c.address, "4670000001");
            EXPECT_STREQ(address, "4612346") << "read before the address grew";
            EXPECT_EQ(text(e, c.original), "4612346");
            // The new value points into the entry being written, so it must be read before the
            // block is rearranged.
            qe_option_replace(e, c.address, qe_option_get(e, c.original));
            EXPECT_EQ(text(e, c.address), "4612346") << "an address set from its original";
            EXPECT_EQ(text(e, SUBJECT), "after");
            qe_settle(e);
            EXPECT_EQ(text(e, c.original), "4612346");

            // Marks the owner of the shared text and its user in one walk; both options must keep
            // a state of their own although they hold one text.
            qe_foreach_option(e, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); }, nullptr);
            std::string saved = everything(e);
            EXPECT_NE(saved.find(std::to_string(c.original) + "=" + std::to_string(XLP_TYPE_STRING) + ":" +
                                 std::to_string(XLP_STATE_SAVED) + ":4612346\n"),
                      std::string::npos)
                << saved;
            Entry copy;
            qe_copy_options(copy, e);
            EXPECT_NE(everything(copy).find(std::to_string(c.original) + "=" + std::to_string(XLP_TYPE_STRING) + ":" +
                                            std::to_string(XLP_STATE_NEW) + ":4612346\n"),
                      std::string::npos);
            EXPECT_EQ(text(copy, c.original), "4612346");
            EXPECT_EQ(text(copy, c.address), "4612346");

            // The address that lends its text goes, so the original has to take the text over
            // first.
            qe_option_delete(e, c.address);
            EXPECT_EQ(text(e, c.address), "(absent)");
            EXPECT_EQ(text(e, c.original), "4612346") << "the original outlives its address";
            qe_option_replace(e, c.address, "4699");
            EXPECT_EQ(text(e, c.original), "4612346");
            qe_option_delete(e, c.original);
            EXPECT_EQ(text(e, c.original), "(absent)");
            EXPECT_EQ(text(e, c.address), "4699");
            qe_settle(e);
            EXPECT_EQ(text(e, c.address), "4699");
        }
    // Same length but a different last digit: settling must compare the whole text and not share
    // by length or by beginning.
    Entry unequal;
    qe_option_add(unequal, QE_KEY_ORIGDESTADDR, "4670000001");
    qe_option_add(unequal, QE_KEY_DESTADDR, "4670000002");
    qe_settle(unequal);
    EXPECT_EQ(text(unequal, QE_KEY_ORIGDESTADDR), "4670000001");
    qe_option_replace(unequal, QE_KEY_DESTADDR, "4699");
    EXPECT_EQ(text(unequal, QE_KEY_ORIGDESTADDR), "4670000001");
}

/* A text read from an entry stays readable through later writes of other
 * keys, however the block is reshaped, until the entry settles. */
TEST_F(QueueEntry, TextsReadBeforeAWriteStayReadableUntilTheEntrySettles)
{
    Entry e;
    qe_option_add(e, QE_KEY_SOURCEADDR, "4670111");
    qe_option_add(e, SUBJECT, "subject");
    const char* source = qe_option_get(e, QE_KEY_SOURCEADDR);
    const char* subject = qe_option_get(e, SUBJECT);
    // 200 more keys force the block to grow. The old blocks have to be kept, linked to the entry,
    // until it settles, because the two pointers read above may still refer to them.
    for (int i = 0; i < 200; i++)
        qe_option_add(e, 2000 + i, "grow the block");
    qe_option_delete(e, 2000);
    qe_option_replace(e, QE_KEY_DESTADDR, std::string(100, 'd').c_str());
    // The pointer still refers to text held by the same entry, which makes this a copy from the
    // entry to itself.
    qe_option_replace(e, QE_KEY_ORIGSOURCEADDR, source);
    EXPECT_STREQ(source, "4670111");
    EXPECT_STREQ(subject, "subject");
    EXPECT_EQ(text(e, QE_KEY_ORIGSOURCEADDR), "4670111");
    qe_option_replace(e, QE_KEY_SOURCEADDR, qe_option_get(e, QE_KEY_SOURCEADDR));
    EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "4670111") << "a key set from its own text";
    qe_settle(e);
    EXPECT_EQ(text(e, SUBJECT), "subject");
    qe_settle(nullptr);
}

/* The state a walk's callback leaves is kept, as a store's marking of what
 * it wrote; later changes move saved options to UPDATED, and deleting a
 * saved holder entry only marks it. */
TEST_F(QueueEntry, WalkKeepsTheStateItsCallbackLeaves)
{
    Entry e;
    qe_option_add(e, QE_KEY_DESTADDR, "4670");
    qe_option_addint(e, QE_KEY_DLR, 1);
    qe_option_add(e, SUBJECT, "s");
    qe_option_add(e, UNNAMED, "u");
    qe_foreach_option(e, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); }, nullptr);
    EXPECT_EQ(state_of(e, QE_KEY_DESTADDR), XLP_STATE_SAVED);
    EXPECT_EQ(state_of(e, QE_KEY_DLR), XLP_STATE_SAVED);
    EXPECT_EQ(state_of(e, SUBJECT), XLP_STATE_SAVED);
    qe_option_add(e, QE_KEY_DESTADDR, "4671");
    qe_option_addint(e, QE_KEY_DLR, 1);
    EXPECT_EQ(state_of(e, QE_KEY_DESTADDR), XLP_STATE_UPDATED);
    EXPECT_EQ(state_of(e, QE_KEY_DLR), XLP_STATE_SAVED) << "the same value changes nothing";
    qe_option_delete(e, SUBJECT);
    EXPECT_EQ(holder_count(e, SUBJECT), 0);
    EXPECT_EQ(holder_count(e, SUBJECT, false), 1) << "a saved entry is only marked";
    // The deleted walk gives the state the option had when it was deleted, SAVED, so a store can
    // tell that there is something to remove.
    EXPECT_EQ(state_of(e, SUBJECT, 1), XLP_STATE_SAVED);
    qe_option_add(e, SUBJECT, "again");
    EXPECT_EQ(holder_count(e, SUBJECT, false), 1) << "the marked entry is reused";
    EXPECT_EQ(text(e, SUBJECT), "again");
    // An option the store has not seen needs no mark, so deleting it removes it completely.
    qe_option_add(e, MESSAGEIDIN, "new");
    qe_option_delete(e, MESSAGEIDIN);
    EXPECT_EQ(holder_count(e, MESSAGEIDIN, false), 0) << "a NEW entry goes";
    EXPECT_EQ(text(e, UNNAMED), "u");
}

/* The options an entry keeps in plain members of its own, which
 * qe_copy_options leaves to its caller. */
bool outside_the_block(int key)
{
    // These four are excluded from the comparison of source and copy, which covers the options of
    // the block only.
    return key == QE_KEY_ID || key == QE_KEY_UDH || key == QE_KEY_ENDSECS || key == QE_KEY_ENDMSECS;
}

/* A copy owns its options: freeing the source leaves it whole, and the
 * copy is freed alone. */
TEST_F(QueueEntry, CopiedOptionsOutliveTheirSource)
{
    QE* source = qe_create_at(1000);
    qerecordfixture::fill(source);
    qe_option_add(source, SUBJECT, "gone");
    // Makes the subject's later delete leave a marked entry behind, for the copy to skip. The
    // route behaves differently: it is a cached option, and its deletion is carried over to the
    // copy.
    qe_foreach_oh_option(source, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); }, nullptr);
    qe_option_delete(source, SUBJECT);
    qe_option_delete(source, QE_KEY_ROUTE);
    std::string shown;
    qe_foreach_option(
        source,
        [](xlp_option_t* o, void* arg) {
            if (!outside_the_block(o->key))
                *static_cast<std::string*>(arg) += std::to_string(o->key) + "=" +
                                                   std::string(vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf)) + "\n";
        },
        &shown);
    QE* copy = qe_create_at(1000);
    qe_copy_options(copy, source);
    // The source is gone before the copy is walked, so any text shared between them would be read
    // after its release.
    qe_free2(source, 0);
    std::string copied;
    qe_foreach_option(
        copy,
        [](xlp_option_t* o, void* arg) {
            EXPECT_EQ(o->state, XLP_STATE_NEW) << o->key;
            if (!outside_the_block(o->key))
                *static_cast<std::string*>(arg) += std::to_string(o->key) + "=" +
                                                   std::string(vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf)) + "\n";
        },
        &copied);
    EXPECT_EQ(copied, shown);
    EXPECT_EQ(holder_count(copy, SUBJECT, false), 0) << "deleted holder entries are not copied";
    EXPECT_TRUE(contains(walk_keys(copy, 1), QE_KEY_ROUTE)) << "a deleted cached option stays deleted";
    // A copy is made fitted from the start, without a call of qe_settle.
    EXPECT_TRUE(fitted(copy));
    qe_free2(copy, 0);
}

/* Keys that fall on the same key bit are still told apart: a key the
 * entry lacks reads as absent whatever else it holds. */
/* A look-up steps over every record before the one it wants by the
 * record's size alone: each record is found, and reads as set, behind
 * records of every form (texts whose length takes one byte and two, short
 * texts, small and long numbers, an original sharing its address's text,
 * a deleted record, a key past the one-byte keys, the creation numbers). */
TEST_F(QueueEntry, EveryRecordIsFoundBehindRecordsOfEveryForm)
{
    const std::string long_text(300, 'l');
    struct Case {
        const char* label;
        int key;
        std::function<void(QE*)> set;
        std::string text;   /* as read back as text, or empty for a number */
        int64_t number = 0; /* as read back as a number */
    } cases[] = {
        {"long text", SUBJECT, [&](QE* e) { qe_option_add(e, SUBJECT, long_text.c_str()); }, long_text},
        {"short text", UNNAMED, [](QE* e) { qe_option_add(e, UNNAMED, "abc"); }, "abc"},
        {"empty short text", MESSAGEIDIN, [](QE* e) { qe_option_add(e, MESSAGEIDIN, ""); }, ""},
        {"ten-byte text", QE_KEY_XUSERNAME, [](QE* e) { qe_option_add(e, QE_KEY_XUSERNAME, "0123456789"); },
         "0123456789"},
        {"small number", QE_KEY_DLR, [](QE* e) { qe_option_addint(e, QE_KEY_DLR, 1); }, "", 1},
        {"negative small number", QE_KEY_DCS, [](QE* e) { qe_option_addint(e, QE_KEY_DCS, -1); }, "", -1},
        {"smallest int", QE_KEY_VP, [](QE* e) { qe_option_addint(e, QE_KEY_VP, INT_MIN); }, "", INT_MIN},
        {"largest int64", QE_KEY_STARTMSECS, [](QE* e) { qe_option_addint64(e, QE_KEY_STARTMSECS, INT64_MAX); }, "",
         INT64_MAX},
        {"address", QE_KEY_DESTADDR, [](QE* e) { qe_option_add(e, QE_KEY_DESTADDR, "46701234567"); }, "46701234567"},
        {"original sharing the address's text", QE_KEY_ORIGDESTADDR,
         [](QE* e) { qe_option_add(e, QE_KEY_ORIGDESTADDR, "46701234567"); }, "46701234567"},
        {"long key", 70000, [](QE* e) { qe_option_add(e, 70000, "far"); }, "far"},
        {"after a deleted record", QE_KEY_SOURCEADDR,
         [](QE* e) {
             // Written and deleted at once to put a deleted record in front of the address, which
             // the look-up has to step over.
             qe_option_add(e, 66, "gone");
             qe_option_delete(e, 66);
             qe_option_add(e, QE_KEY_SOURCEADDR, "4670");
         },
         "4670"},
    };
    Entry e;
    // All rows are set in one entry before any is read, so each look-up passes the records of the
    // rows before it.
    for (const auto& c : cases)
        c.set(e);
    for (const auto& c : cases) {
        // A row is read as a number only when it has a number and no text. The empty short text
        // has neither and goes to the text check, where an empty result differs from (absent).
        if (c.text.empty() && c.number != 0)
            EXPECT_EQ(qe_option_getint64(e, c.key, 77), c.number) << c.label;
        else
            EXPECT_EQ(text(e, c.key), c.text) << c.label;
    }
    EXPECT_EQ(text(e, 66), "(absent)");
    EXPECT_EQ(qe_option_getint(e, QE_KEY_QPRIORITY, 77), 3) << "the creation numbers stay first";
    EXPECT_EQ(qe_option_getint(e, QE_KEY_PRIORITY, 77), 0);
    EXPECT_EQ(text(e, 130), "(absent)") << "a key no record holds, sharing the deleted record's key bit";
}

/* What the walk gives for each key, as text. */
std::map<int, std::string> walked_texts(QE* qe, std::function<void(xlp_option_t*)> also = nullptr)
{
    struct Walk {
        std::map<int, std::string> texts;
        std::function<void(xlp_option_t*)> also;
    } walk{{}, std::move(also)};
    qe_foreach_option2(
        qe,
        [](xlp_option_t* o, void* arg) {
            auto* w = static_cast<Walk*>(arg);
            // emplace keeps the first text given for a key and ignores a repeat. The text is
            // copied, so the result stays readable after the walk has ended.
            w->texts.emplace(o->key, std::string(vbuf_notnull(&o->vbuf), static_cast<size_t>(vbuf_length(&o->vbuf))));
            // Runs after the text was recorded, so a change made by the hook shows only in what
            // the walk gives later.
            if (w->also)
                w->also(o);
        },
        &walk, 0);
    return walk.texts;
}

TEST_F(QueueEntry, TheWalkGivesEachMemberAsTheEntryHoldsIt)
{
    const std::string long_text(300, 'l');
    Entry e;
    qe_option_add(e, 66, "gone");
    qe_option_delete(e, 66);
    qe_option_add(e, QE_KEY_SOURCEADDR, "4670");
    qe_option_add(e, QE_KEY_DESTADDR, "46701234567");
    qe_option_add(e, QE_KEY_ORIGDESTADDR, "46701234567");
    qe_option_add(e, QE_KEY_MESSAGE, long_text.c_str());
    qe_option_addint(e, QE_KEY_DLR, 1);
    qe_option_addint(e, QE_KEY_DCS, -1);
    qe_option_addint(e, QE_KEY_VP, INT_MIN);
    qe_option_addint64(e, QE_KEY_STARTMSECS, INT64_MAX);
    qe_option_add(e, QE_KEY_ROUTE, "0123456789");
    // Changes one of the creation numbers, to show that the walk reads the current value and not
    // the one from creation.
    qe_option_replaceint(e, QE_KEY_QPRIORITY, 2);
    auto texts = walked_texts(e);
    const std::pair<int, std::string> members[] = {
        {QE_KEY_SOURCEADDR, "4670"},   {QE_KEY_DESTADDR, "46701234567"},
        {QE_KEY_ORIGDESTADDR, "46701234567"}, {QE_KEY_MESSAGE, long_text},
        {QE_KEY_DLR, "1"},             {QE_KEY_DCS, "-1"},
        {QE_KEY_VP, std::to_string(INT_MIN)}, {QE_KEY_STARTMSECS, std::to_string(INT64_MAX)},
        {QE_KEY_ROUTE, "0123456789"},  {QE_KEY_QPRIORITY, "2"},
        {QE_KEY_MSGTYPE, std::to_string(qe_option_getint(e, QE_KEY_MSGTYPE, -77))},
        {QE_KEY_STATUS, std::to_string(qe_option_getint(e, QE_KEY_STATUS, -77))},
    };
    for (const auto& [key, value] : members)
        EXPECT_EQ(texts.count(key) ? texts[key] : "(not walked)", value) << "key " << key;
    EXPECT_EQ(texts.count(QE_KEY_SMSCOP), 0u) << "a member the entry does not hold is not walked";
}

TEST_F(QueueEntry, TheWalkSeesWhatItsCallbackChangedInTheEntry)
{
    struct Case {
        const char* label;
        std::function<void(QE*)> change; /* made when the walk gives SOURCEADDR */
        std::string route;               /* ROUTE as the walk gives it after that */
    } cases[] = {
        {"a later member made longer", [](QE* e) { qe_option_replace(e, QE_KEY_ROUTE, "a much longer route name"); },
         "a much longer route name"},
        {"a later member made as long", [](QE* e) { qe_option_replace(e, QE_KEY_ROUTE, "ROUTE-B"); }, "ROUTE-B"},
        {"an earlier member made shorter", [](QE* e) { qe_option_replace(e, QE_KEY_SOURCEADDR, "1"); }, "route-a"},
        {"a later member deleted", [](QE* e) { qe_option_delete(e, QE_KEY_ROUTE); }, "(not walked)"},
    };
    for (const auto& c : cases) {
        Entry e;
        qe_option_add(e, QE_KEY_SOURCEADDR, "4670123");
        qe_option_add(e, QE_KEY_DESTADDR, "46701234567");
        qe_option_add(e, QE_KEY_ROUTE, "route-a");
        QE* qe = e;
        // The change happens while the walk stands at the source address, with the destination and
        // the route still to come. A position remembered across the callback would be stale when
        // the block was rebuilt or a record resized, so the later members must be looked up in the
        // entry as it is now.
        auto texts = walked_texts(qe, [&](xlp_option_t* o) {
            if (o->key == QE_KEY_SOURCEADDR)
                c.change(qe);
        });
        EXPECT_EQ(texts.count(QE_KEY_ROUTE) ? texts[QE_KEY_ROUTE] : "(not walked)", c.route) << c.label;
        // The neighbour between the two must come through each of the changes.
        EXPECT_EQ(texts[QE_KEY_DESTADDR], "46701234567") << c.label;
    }
}

TEST_F(QueueEntry, KeysSharingAKeyBitAreToldApart)
{
    Entry e;
    // Keys share a bit when they are equal modulo 64: 66, 130 and 194 all leave 2. A set bit
    // therefore says only that the key may be there, and the record has to be looked for.
    qe_option_add(e, 66, "sixty-six");
    qe_option_add(e, 130, "one-thirty");
    EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "(absent)") << "2 shares its bit with 66 and 130";
    EXPECT_EQ(holder_count(e, 194), 0);
    qe_option_add(e, QE_KEY_SOURCEADDR, "4670");
    EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "4670");
    EXPECT_EQ(text(e, 66), "sixty-six");
    EXPECT_EQ(text(e, 130), "one-thirty");
    qe_option_delete(e, 66);
    EXPECT_EQ(text(e, 66), "(absent)");
    EXPECT_EQ(text(e, 130), "one-thirty");
    EXPECT_EQ(text(e, QE_KEY_SOURCEADDR), "4670");
}

/* An entry that only waits in a queue has no lock, nor the side record
 * that keeps it; the first qe_lock makes both, and threads that race to
 * take the lock of a new entry all get the same one: their increments
 * under it are never lost, and the losers' side records and locks are
 * released (the sanitizer build reports a leak otherwise). */
TEST_F(QueueEntry, LockIsMadeByTheFirstTakerOnly)
{
    Entry waiting;
    qe_option_add(waiting, QE_KEY_DESTADDR, "4670");
    qe_settle(waiting);
    EXPECT_EQ(qe_extra_of(waiting), nullptr);

    constexpr int kEntries = 64;
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    for (int i = 0; i < kEntries; i++) {
        // A new entry each round, since the race for making the lock can happen only once per
        // entry.
        Entry e;
        // A plain int that only the entry's lock protects. If two threads had got different locks,
        // increments could be lost and the total would fall short of 4 * 50 = 200.
        int counted = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&] {
                for (int r = 0; r < kRounds; r++) {
                    // In a thread a failed ASSERT leaves only this lambda; the count after the
                    // join then reveals the missing rounds.
                    ASSERT_EQ(qe_lock(e), 1);
                    counted++;
                    qe_lock_release(e);
                }
            });
        for (auto& t : threads)
            t.join();
        ASSERT_NE(qe_extra_of(e), nullptr);
        ASSERT_NE(qe_extra_of(e)->lock, nullptr);
        ASSERT_EQ(counted, kThreads * kRounds) << "entry " << i;
    }
    EXPECT_EQ(qe_lock(nullptr), 0);
}

/* How many members of the entry's side record are set; 0 without one. */
int side_members_set(const QE* qe)
{
    const qe_extra_t* extra = qe_extra_of(qe);
    if (!extra)
        return 0;
    // The count below treats everything in front of deltime as an array of pointers. The assertion
    // stops the build when the size of that front part is no multiple of a pointer, so new members
    // that are not pointers belong behind it.
    static_assert(offsetof(qe_extra_t, deltime) % sizeof(void*) == 0, "pointers up to the times");
    void* members[offsetof(qe_extra_t, deltime) / sizeof(void*)];
    // Copied as bytes, so object and function pointers can be examined alike; a null pointer is
    // taken as unset.
    std::memcpy(members, extra, sizeof members);
    int set = 0;
    for (void* member : members)
        set += member != nullptr;
    // The three times have their own marks for unset: -1, -1 and INT_MIN, and 0 milliseconds
    // counts as a real value.
    return set + (qe_deltime(qe) != -1) + (qe_endsecs(qe) != -1) + (qe_endmsecs(qe) != INT_MIN);
}

/* A plain message as it waits in a queue sets none of the rarely used
 * members: it has no side record, nor do its copies, and writing NULL to
 * one of them (as an answered request's callbacks do) makes none. */
TEST_F(QueueEntry, PlainEntryHasNoSideRecord)
{
    Entry plain(qe_create());
    qe_option_add(plain, QE_KEY_ID, "4711");
    qe_option_add(plain, QE_KEY_SOURCEADDR, "4612345");
    qe_option_add(plain, QE_KEY_DESTADDR, "4670000001");
    qe_option_add(plain, QE_KEY_MESSAGE, "hello");
    qe_option_addint(plain, QE_KEY_DLR, 1);
    qe_settle(plain);
    EXPECT_EQ(qe_extra_of(plain), nullptr);
    EXPECT_EQ(qe_post_response(plain), nullptr);
    EXPECT_EQ(qe_mms(plain), nullptr);
    EXPECT_EQ(qe_domaininfo(plain), nullptr);

    qe_set_post_response(plain, nullptr);
    qe_set_proxydata(plain, nullptr);
    qe_set_merged_parts(plain, nullptr);
    EXPECT_EQ(qe_extra_of(plain), nullptr) << "writing NULL makes no side record";

    // The copies need no side record either: neither call may create one just to find nothing to
    // put in it.
    Entry copy(qe_duplicate(plain));
    Entry shared(qe_create());
    qe_share(shared, plain);
    EXPECT_EQ(qe_extra_of(copy), nullptr);
    EXPECT_EQ(qe_extra_of(shared), nullptr);
}

/* Each rarely used member, written alone: it lives in a side record that
 * its write makes, the other members read NULL, a copy (qe_duplicate,
 * which shares through qe_share) carries it exactly as before, and the
 * entry and its copy release it once (the sanitizer build reports leaks
 * and double frees). */
TEST_F(QueueEntry, SideMembersSurviveCopyShareAndFree)
{
    static int op_frees = 0;
    static int proxydata_frees = 0;
    op_frees = 0;
    proxydata_frees = 0;
    static domaininfo_t domain = {};
    // One domain serves the whole test. The domaininfo row sets its use count to 1, and the
    // release has to bring it back to 0.
    domain.domainname = const_cast<char*>("example.com");
    domain.lock = mutex_create2();
    dlr_post_response_t* report_answer = [](connectorchild_t*, QE*, xlp_status_t) {};
    post_response_t* answer = [](connectorchild_t*, QE*, int) {};
    pbuf_func_free_t op_free = [](void* p) {
        op_frees++;
        zek_free(p);
    };
    pbuf_func_free_t proxydata_free = [](void* p) {
        proxydata_frees++;
        zek_free(p);
    };
    // Returns no object, so a copy of the row that sets only this function has the function but no
    // op of its own.
    zek_func_dup_t op_dup = [](void*) -> void* { return nullptr; };
    struct Case {
        const char* label;
        std::function<void(QE*)> write;
        std::function<bool(const QE*)> holds; /* the member is what write set */
        bool copied;                          /* a copy carries it */
        int hook_releases = 0;                /* through the installed hooks */
    };
    /* Values written, so that holds() can compare them. */
    static void* dlr_proxydata;
    // Static, because several writers below capture nothing and the checker needs the pointer
    // after the writer has returned.
    static void* entryinfo;
    static void* mms;
    static void* proxydata;
    static void* op;
    static pbuf_t* merged_parts;
    static pbuf_t* parts;
    static pbuf_t* preferredroute;
    static url_t* url;
    const Case cases[] = {
        {"domaininfo",
         [](QE* q) {
             // Set in the writer, so the entry starts with one use to give back when it is freed;
             // the copy does not take the domain and gives back nothing.
             domain.entries = 1;
             qe_set_domaininfo(q, &domain);
         },
         [](const QE* q) { return qe_domaininfo(q) == &domain; }, false},
        {"dlr_post_response", [&](QE* q) { qe_set_dlr_post_response(q, report_answer); },
         [&](const QE* q) { return qe_dlr_post_response(q) == report_answer; }, true},
        {"post_response", [&](QE* q) { qe_set_post_response(q, answer); },
         [&](const QE* q) { return qe_post_response(q) == answer; }, true},
        {"dlr_proxydata", [](QE* q) { qe_set_dlr_proxydata(q, dlr_proxydata = zek_malloc(8)); },
         [](const QE* q) { return qe_dlr_proxydata(q) == dlr_proxydata; }, true},
        {"entryinfo", [](QE* q) { qe_set_entryinfo(q, entryinfo = zek_malloc(8)); },
         [](const QE* q) { return qe_entryinfo(q) == entryinfo; }, true, 1},
        {"mms", [](QE* q) { qe_set_mms(q, mms = zek_malloc(8)); }, [](const QE* q) { return qe_mms(q) == mms; },
         false, 1},
        {"proxydata", [](QE* q) { qe_set_proxydata(q, proxydata = zek_malloc(8)); },
         [](const QE* q) { return qe_proxydata(q) == proxydata; }, true},
        {"proxydata_free", [&](QE* q) { qe_set_proxydata_free(q, proxydata_free); },
         [&](const QE* q) { return qe_proxydata_free(q) == proxydata_free; }, true},
        {"op", [](QE* q) { qe_set_op(q, op = zek_malloc(8)); }, [](const QE* q) { return qe_op(q) == op; }, false},
        {"op_free", [&](QE* q) { qe_set_op_free(q, op_free); },
         [&](const QE* q) { return qe_op_free(q) == op_free; }, true},
        {"op_dup", [&](QE* q) { qe_set_op_dup(q, op_dup); }, [&](const QE* q) { return qe_op_dup(q) == op_dup; },
         true},
        {"merged_parts",
         [](QE* q) {
             // The list owns entries, so it is created with a release function that frees each
             // part as an entry, without touching a store.
             merged_parts = pbuf_create(2, 0, [](void* part) { qe_free2(static_cast<QE*>(part), 0); });
             pbuf_append(merged_parts, qe_create());
             qe_set_merged_parts(q, merged_parts);
         },
         [](const QE* q) { return qe_merged_parts(q) == merged_parts; }, true},
        {"fetched_for", [](QE* q) { qe_set_fetched_for(q, xstrdup("smsc-a")); },
         [](const QE* q) { return qe_fetched_for(q) != nullptr && std::string(qe_fetched_for(q)) == "smsc-a"; },
         false},
        {"parts",
         [](QE* q) {
             parts = pbuf_create(2, 0, nullptr);
             pbuf_append(parts, zek_malloc(4));
             qe_set_parts(q, parts);
         },
         [](const QE* q) { return qe_parts(q) == parts; }, true},
        {"preferredroute",
         [](QE* q) {
             /* The connectors are not the entry's: only the list is released. */
             static int connector;
             // The element is the address of a static, so a release that also freed the elements
             // would hand the allocator memory it does not own.
             preferredroute = pbuf_create(2, 0, nullptr);
             pbuf_append(preferredroute, &connector);
             qe_set_preferredroute(q, preferredroute);
         },
         [](const QE* q) { return qe_preferredroute(q) == preferredroute; }, false},
        {"url", [](QE* q) { qe_set_url(q, url = url_create("http://example.org/")); },
         [](const QE* q) { return qe_url(q) == url; }, false},
        {"deltime", [](QE* q) { qe_option_addtime(q, QE_KEY_DELTIME, 1797408689); },
         [](const QE* q) { return qe_deltime(q) == 1797408689 && qe_option_gettime(q, QE_KEY_DELTIME, 0) == 1797408689; },
         true},
        {"endsecs", [](QE* q) { qe_option_addtime(q, QE_KEY_ENDSECS, 1797408690); },
         [](const QE* q) { return qe_option_gettime(q, QE_KEY_ENDSECS, 0) == 1797408690; }, true},
        {"endmsecs", [](QE* q) { qe_option_addint(q, QE_KEY_ENDMSECS, 0); },
         [](const QE* q) { return qe_option_getint(q, QE_KEY_ENDMSECS, -5) == 0; }, true},
    };
    /* Every member but the lock, which only qe_lock makes, and the id
     * text, which only the id writers make (their own tests). */
    ASSERT_EQ(std::size(cases) + 2, offsetof(qe_extra_t, deltime) / sizeof(void*) + 3) << "a case for every member";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        released = Released();
        QE* qe = qe_create();
        c.write(qe);
        ASSERT_NE(qe_extra_of(qe), nullptr);
        EXPECT_TRUE(c.holds(qe));
        // Exactly one member may be set: the write must not fill others, and the count looks at
        // the pointers in the record directly.
        EXPECT_EQ(side_members_set(qe), 1);
        QE* copy = qe_duplicate(qe);
        EXPECT_EQ(c.holds(copy), c.copied);
        EXPECT_EQ(side_members_set(copy), c.copied ? 1 : 0);
        // The original is freed first, so a shared member has to live on with the copy; only the
        // copy's release ends it. The hook count after both shows one release, not two.
        qe_free(qe);
        EXPECT_EQ(c.holds(copy), c.copied) << "the copy keeps what it shares";
        qe_free(copy);
        EXPECT_EQ(released.mms + released.entryinfo, c.hook_releases);
    }
    EXPECT_EQ(domain.entries, 0) << "the entry's use of its mail domain was released";
    mutex_destroy(domain.lock);
    released = Released();

    /* The releases that go through the side record's own functions. */
    QE* with_op = qe_create();
    // Here each of these two pointers has its release function beside it, so freeing the entry
    // must call each function exactly once. In the loop above a row set either the pointer or its
    // function, not both.
    qe_set_op(with_op, zek_malloc(8));
    qe_set_op_free(with_op, op_free);
    qe_set_proxydata(with_op, zek_malloc(8));
    qe_set_proxydata_free(with_op, proxydata_free);
    qe_set_mms(with_op, zek_malloc(8));
    qe_set_entryinfo(with_op, zek_malloc(8));
    qe_free(with_op);
    EXPECT_EQ(op_frees, 1);
    EXPECT_EQ(proxydata_frees, 1);
    EXPECT_EQ(released.mms, 1);
    EXPECT_EQ(released.entryinfo, 1);
}

/* An instance's worker and reader may both write a member of a fresh
 * entry at once: both writes land in the one side record, and the
 * record a loser made is released. */
TEST_F(QueueEntry, SideRecordIsMadeOnceWhenWritersRace)
{
    post_response_t* answer = [](connectorchild_t*, QE*, int) {};
    dlr_post_response_t* report_answer = [](connectorchild_t*, QE*, xlp_status_t) {};
    for (int i = 0; i < 200; i++) {
        // A fresh entry has no side record, so each round repeats the race of two threads making
        // one. If the later record simply replaced the earlier, one of the two writes would be
        // missing after the joins.
        Entry e;
        std::thread a([&] { qe_set_post_response(e, answer); });
        std::thread b([&] { qe_set_dlr_post_response(e, report_answer); });
        a.join();
        b.join();
        ASSERT_EQ(qe_post_response(e), answer) << "round " << i;
        ASSERT_EQ(qe_dlr_post_response(e), report_answer) << "round " << i;
    }
}
