/*
 * Checks, byte for byte, how the store writes its records and how it reads them back, whole, cut
 * short or damaged. A round trip packs a filled value, loads the bytes into a fresh one and packs
 * that again, so one comparison of two records covers the stored fields together; hand-written
 * byte strings cover the layouts and the limits. The fixture starts the buffer and option code and
 * installs the connector hooks once for the suite, since packing and loading a session's targets
 * goes through those hooks. The hooks work on two variables shared by the tests: the connectors a
 * target may point to, and the names asked for, which are cleared before each test.
 */
#include "store/storage.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/mem.h"
#include "qerecordfixture.h"
#include "store/kwsessiondb.h"

// The connector framework's record, as far as these tests need one.
struct connector_t {
    // One hook hands this name out and the other looks a connector up by it, so names have to be
    // unique within the list below.
    const char* name;
};

namespace {

// A repeated option under this key collapses to its last value when an entry is loaded, whereas
// SUBJECT keeps every occurrence; QueueEntryRecordReading tests the two side by side.
constexpr int MESSAGEIDIN = 163;
// 111 is 0x6F, the byte that appears as an option key in the hand-written keyword session record
// further down.
constexpr int SUBJECT = 111;

std::string bytes(const vbuf_t& v)
{
    // Built from pointer and length, so zero bytes inside a record are kept; building from the
    // pointer alone would stop at the first one.
    return std::string(v.ptr, v.len);
}

std::string hex(const std::string& s)
{
    std::string out;
    // Two digits, the space and the terminating zero: exactly four bytes per call.
    char b[4];
    // The bytes are taken as unsigned: a signed 0xFF would be widened to a negative int and print
    // as FFFFFFFF instead of FF.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    // An empty record gives an empty string, from which no trailing space may be removed.
    if (!out.empty())
        out.pop_back();
    return out;
}

// A buffer released at the end of the test.
struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    // With this operator &b is the vbuf_t inside, so a Buf can be handed straight to the store
    // functions. It also means that & does not give the address of the Buf itself.
    vbuf_t* operator&() { return &v; }
    std::string str() const { return bytes(v); }
};

// Every prefix of a record copied to a block of its exact size, so that
// any read past the end of the record is caught by the address checker.
void each_prefix(const std::string& record, const std::function<void(const char*, int)>& read)
{
    // Runs from the empty prefix up to and including the whole record, so a record of 50 bytes
    // gives 51 calls.
    for (size_t n = 0; n <= record.size(); n++) {
        std::vector<char> block(record.begin(), record.begin() + static_cast<long>(n));
        // data() of an empty vector may be null, so the empty prefix is passed as a valid pointer
        // with length 0.
        read(n > 0 ? block.data() : "", static_cast<int>(n));
    }
}

// Targets keep pointers to these elements, so the vector must not grow or shrink while a target is
// alive.
std::vector<connector_t> connectors = {{"smsc-a"}, {"smsc-b"}};
// Names the target_addout hook was called with, in call order, including a name that matches no
// connector.
std::vector<std::string> added;

class StorageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Buffers come first, then options, then the hooks; TearDownTestSuite undoes the three
        // steps in reverse order.
        vbuf_init_cache();
        xlp_init_options();
        storerecord_hooks_t hooks = {};
        // The hooks are plain function pointers, which is why the lambdas capture nothing and
        // reach their data through the variables above.
        hooks.connector_name = [](const connector_t* c) { return c->name; };
        // The name is noted before the search, so a test can see what a record asked for even when
        // no connector matches; in that case the target gets nothing added.
        hooks.target_addout = [](routetarget_t* target, const char* name, const char*) {
            added.push_back(name);
            for (auto& c : connectors)
                if (strcmp(c.name, name) == 0)
                    pbuf_append(target->outs, &c);
        };
        storerecord_hooks_install(&hooks);
    }
    static void TearDownTestSuite()
    {
        storerecord_hooks_install(nullptr);
        xlp_options_shutdown();
        vbuf_cleanup();
    }
    void SetUp() override { added.clear(); }
};

// Key, type and text of every present option of an entry, in walk order.
std::vector<std::string> options_of(QE* qe)
{
    // An item reads "key/type=text". The slash right after the key matters to QueueEntryRoundTrip,
    // which filters by it: "1/" matches key 1 but not key 111.
    std::vector<std::string> out;
    // The callback takes no captures, so the result vector travels through the untyped argument
    // and is cast back inside.
    qe_foreach_option(
        qe,
        [](xlp_option_t* o, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(std::to_string(o->key) + "/" +
                                                                   std::to_string(o->valuetype) + "=" +
                                                                   bytes(o->vbuf));
        },
        &out);
    return out;
}

// Keys up to 254 take one byte. From 255 on, the byte FF announces four more with the highest byte
// first: 300 is 0x012C, hence FF 00 00 01 2C. The key 255 needs the long form itself, because a
// lone FF would be taken for the announcement.
TEST_F(StorageTest, FieldKeys)
{
    struct Case {
        int key;
        const char* encoded;
    } cases[] = {
        {0, "00"}, {254, "FE"}, {255, "FF 00 00 00 FF"}, {300, "FF 00 00 01 2C"}, {70000, "FF 00 01 11 70"},
    };
    for (const auto& c : cases) {
        Buf b;
        storage_addfieldkey(&b, c.key);
        EXPECT_EQ(hex(b.str()), c.encoded) << c.key;
        // A one-byte key is refused when nothing follows it, so one byte of body is added. The
        // reader must then stop right before that byte, at end - 1.
        std::string record = b.str() + "x";
        // Neither a key from the table nor the -1 that marks a failed read, so a reader that
        // leaves the key unset is noticed.
        int key = -2;
        const char* end = record.data() + record.size();
        EXPECT_EQ(storage_getfieldkey(record.data(), end, &key), end - 1) << c.key;
        EXPECT_EQ(key, c.key);
    }
}

TEST_F(StorageTest, UnreadableKeysAreMinusOne)
{
    // Records with zero bytes in them are built with an explicit length, as the literal would
    // otherwise end at the first zero. In the last case the four key bytes are 0x80000000, one
    // more than an int can hold.
    struct Case {
        const char* label;
        std::string record;
    } cases[] = {
        {"empty", ""},
        {"short key as the last byte", std::string("\x05", 1)},
        {"long key cut short", std::string("\xFF\x00\x00\x01", 4)},
        {"long key beyond the int range", std::string("\xFF\x80\x00\x00\x00\x01", 6)},
    };
    for (const auto& c : cases) {
        // Starts at a plausible key, so the test shows that failure writes -1 rather than leaving
        // the old value.
        int key = 7;
        EXPECT_EQ(storage_getfieldkey(c.record.data(), c.record.data() + c.record.size(), &key), nullptr) << c.label;
        EXPECT_EQ(key, -1) << c.label;
    }
    // Unlike the short form, a long key is accepted as the very end of the record. The check for a
    // following body is therefore left to whatever reads the body.
    std::string five("\xFF\x00\x00\x01\x2C", 5);
    int key = -1;
    EXPECT_NE(storage_getfieldkey(five.data(), five.data() + 5, &key), nullptr) << "a long key needs only its bytes";
    EXPECT_EQ(key, 300);
}

TEST_F(StorageTest, ByteVectors)
{
    // Fixes the stored layout. After its key an option carries a type byte, 0 int, 1 string, 2
    // time, 3 int64, and then the value with the lowest byte first. Long texts have a four-byte
    // length, also lowest byte first, while short texts have a two-byte length with the highest
    // byte first: "ab" under key 0 is 00 00 02 61 62. Records already stored depend on these
    // bytes.
    struct Case {
        const char* label;
        std::function<void(vbuf_t*)> pack;
        const char* encoded;
    } cases[] = {
        {"int option",
         [](vbuf_t* v) {
             xlp_option_t* o = xlp_option_create_int(19, 1);
             storage_packoption(v, o);
             xlp_option_free(o);
         },
         "13 00 01 00 00 00"},
        {"string option",
         [](vbuf_t* v) {
             xlp_option_t* o = xlp_option_create_string(2, "12", 2);
             storage_packoption(v, o);
             xlp_option_free(o);
         },
         "02 01 02 00 00 00 31 32"},
        {"time option",
         [](vbuf_t* v) {
             xlp_option_t* o = xlp_option_create_time(95, 0x0102030405LL);
             storage_packoption(v, o);
             xlp_option_free(o);
         },
         "5F 02 05 04 03 02 01 00 00 00"},
        {"int64 option",
         [](vbuf_t* v) {
             xlp_option_t* o = xlp_option_create_int64(300, -2);
             storage_packoption(v, o);
             xlp_option_free(o);
         },
         "FF 00 00 01 2C 03 FE FF FF FF FF FF FF FF"},
        {"short text", [](vbuf_t* v) { storage_addfield(v, 0, "ab"); }, "00 00 02 61 62"},
        {"long text", [](vbuf_t* v) { storage_packbuf(v, 5, "ab"); }, "05 02 00 00 00 61 62"},
        {"int field", [](vbuf_t* v) { storage_packint(v, 61, -1); }, "3D FF FF FF FF"},
        {"time field", [](vbuf_t* v) { storage_packtime(v, 93, 1); }, "5D 01 00 00 00 00 00 00 00"},
        {"empty texts are left out",
         [](vbuf_t* v) {
             // Empty and null texts and a null option add no bytes at all, so a reader cannot tell
             // an empty text from one that was never set.
             storage_addfield(v, 0, "");
             storage_addfield(v, 0, nullptr);
             storage_packbuf(v, 1, "");
             storage_packbuf(v, 1, nullptr);
             storage_packbuf2(v, 1, "x", 0);
             storage_packoption(v, nullptr);
         },
         ""},
        {"connector state 5",
         [](vbuf_t* v) {
             connectorstate_t s = {5};
             storage_pack_connectorstate(v, &s);
         },
         "00 05 00 00 00"},
        {"connector state 0 is empty",
         [](vbuf_t* v) {
             // State 0 is stored as no bytes, so the reading side has to begin with the flags it
             // wants for an empty record; see ConnectorStateRecord.
             connectorstate_t s = {0};
             storage_pack_connectorstate(v, &s);
         },
         ""},
        {"keyword-store terminator",
         [](vbuf_t* v) {
             // With dlr below 0 this entry has no field to store, which leaves just the
             // terminator: key 0, length 1 and the letter X (0x58). The entry's own key "a-b" is
             // not part of the bytes.
             kwentry_t* e = kwentry_create_with_key("a-b");
             e->dlr = -1;
             storage_pack_kwentry(v, e);
             kwentry_free(e);
         },
         "00 01 00 00 00 58"},
    };
    for (const auto& c : cases) {
        Buf b;
        c.pack(&b);
        EXPECT_EQ(hex(b.str()), c.encoded) << c.label;
    }
}

TEST_F(StorageTest, ShortTextsUpTo65535Bytes)
{
    std::string longest(STORAGE_L16_MAX, 'a');
    // A zero byte in the middle shows that the given length counts, not the first terminator.
    longest[100] = '\0';
    Buf b;
    storage_addfield2(&b, 9, longest.data(), static_cast<int>(longest.size()));
    // One key byte and two length bytes come before the text, 3 + 65535 = 65538 in all.
    ASSERT_EQ(b.v.len, 3u + STORAGE_L16_MAX);
    vbuf_t read;
    vbuf_init0(&read);
    const char* end = b.v.ptr + b.v.len;
    int key = -1;
    const char* p = storage_getfieldkey(b.v.ptr, end, &key);
    EXPECT_EQ(storage_unpack_vbuf_64k(p, end, &read), end);
    EXPECT_EQ(bytes(read), longest);
    vbuf_freeptr(&read);

    // One byte more than 16 bits can count. Cut to 16 bits the length would read as 0, and the
    // text itself would then be taken for further fields; so the field is left out whole and the
    // buffer stays empty.
    std::string too_long(STORAGE_L16_MAX + 1, 'b');
    Buf refused;
    storage_addfield2(&refused, 9, too_long.data(), static_cast<int>(too_long.size()));
    EXPECT_EQ(refused.v.len, 0u) << "a length the field cannot hold is not written";
}

TEST_F(StorageTest, ReadersNeverPassTheEnd)
{
    // The lengths are signed 32-bit numbers with the lowest byte first: FF FF FF FF is -1, and 10
    // 00 00 00 asks for 16 bytes where 3 follow. The literals are split before "abc" because a, b
    // and c are hex digits and would otherwise be drawn into the escape.
    struct Case {
        const char* label;
        std::string body; // after the key
        bool option;      // read as an option, else as an L32 body
    } cases[] = {
        {"negative length", std::string("\xFF\xFF\xFF\xFF" "abc", 7), false},
        {"length beyond the record", std::string("\x10\x00\x00\x00" "abc", 7), false},
        {"length cut short", std::string("\x01\x00", 2), false},
        {"string option with negative length", std::string("\x01\xFE\xFF\xFF\xFF" "abc", 8), true},
        {"string option beyond the record", std::string("\x01\x04\x00\x00\x00" "abc", 8), true},
        {"int option cut short", std::string("\x00\x01\x00", 3), true},
        {"time option cut short", std::string("\x02\x01\x00\x00\x00", 5), true},
        {"unknown value type", std::string("\x07\x01\x00\x00\x00", 5), true},
        {"no type byte", std::string("", 0), true},
    };
    for (const auto& c : cases) {
        std::vector<char> block(c.body.begin(), c.body.end());
        const char* p = block.data();
        const char* end = p + block.size();
        if (c.option) {
            // An option reader starts at the key, so key 2 is put in front of the body. For the
            // empty body this leaves a lone key byte, which the key reader refuses before a type
            // is looked for.
            std::vector<char> rec(1, '\x02');
            rec.insert(rec.end(), block.begin(), block.end());
            // A non-null marker that is never followed: it shows that a failed read sets the
            // pointer to null, so a caller cannot go on to use or free an old option.
            xlp_option_t* o = reinterpret_cast<xlp_option_t*>(1);
            EXPECT_EQ(storage_extractoption(rec.data(), rec.data() + rec.size(), &o), nullptr) << c.label;
            EXPECT_EQ(o, nullptr) << c.label;
        } else {
            vbuf_t v;
            vbuf_init0(&v);
            EXPECT_EQ(storage_extractvbuf(p, end, &v), nullptr) << c.label;
            vbuf_t* created = nullptr;
            EXPECT_EQ(storage_extractvbufp(p, end, &created), nullptr) << c.label;
            EXPECT_EQ(created, nullptr) << c.label;
            vbuf_freeptr(&v);
        }
    }
}

// An entry released at the end of the test.
struct Entry {
    // Entries of a round trip start from the same argument, so a difference between them comes
    // from the record.
    QE* qe = qe_create_at(1000);
    ~Entry() { qe_free0(qe); }
};

TEST_F(StorageTest, QueueEntryRoundTrip)
{
    Entry in;
    qe_option_add(in.qe, QE_KEY_ID, "4711");
    qe_option_add(in.qe, QE_KEY_SOURCEADDR, "+4670123");
    qe_option_add(in.qe, QE_KEY_DESTADDR, "+4670999");
    // The length is given because the text has a zero byte inside, which must survive storing.
    qe_option_add2(in.qe, QE_KEY_MESSAGE, "bin\0ary", 7);
    qe_option_addint(in.qe, QE_KEY_DLR, 1);
    qe_option_addint(in.qe, QE_KEY_DESTPORT, 5000);
    qe_option_add(in.qe, QE_KEY_CONNECTOR, "smsc-a");
    qe_option_addtime(in.qe, QE_KEY_ENDSECS, 1700000000);
    // Stored as an int on purpose: further down it is read through the time getter, which has to
    // accept an int option as well.
    qe_option_addint(in.qe, QE_KEY_DELTIME, 1700000100);
    qe_option_add(in.qe, SUBJECT, "hello");
    // The key needs the five-byte form and the value is wider than 32 bits, so both long encodings
    // pass through a whole entry.
    qe_option_addint64(in.qe, 300, 0x123456789LL);
    qe_option_add(in.qe, QE_KEY_XUSERNAME, "alice");
    qe_option_add(in.qe, QE_KEY_MESSAGE_NOT_PERSISTED, "secret copy");

    Buf b;
    storage_pack_qe(&b, in.qe);
    ASSERT_GE(b.v.len, 4u);
    // A queue entry record begins with four zero bytes that are not part of the options, so the
    // caller of qe_unpack_options skips them.
    EXPECT_EQ(b.str().substr(0, 4), std::string(4, '\0'));

    Entry out;
    ASSERT_EQ(qe_unpack_options(out.qe, b.v.ptr + 4, static_cast<int>(b.v.len) - 4), 0);
    std::vector<std::string> expected = options_of(in.qe);
    // Two options are left out of the record by design, the id and the message copy marked as not
    // persisted, so they are dropped from the expected list. rfind with position 0 tests for a
    // prefix.
    std::erase_if(expected, [](const std::string& s) {
        return s.rfind("1/", 0) == 0 || s.rfind("212/", 0) == 0;
    });
    EXPECT_EQ(options_of(out.qe), expected);
    EXPECT_STREQ(qe_id_s(out.qe), "") << "the id travels as the store key";
    EXPECT_EQ(qe_option_get(out.qe, QE_KEY_MESSAGE_NOT_PERSISTED), nullptr);
    EXPECT_EQ(qe_option_getint(out.qe, QE_KEY_DESTPORT, 0), 5000);
    EXPECT_EQ(qe_option_gettime(out.qe, QE_KEY_DELTIME, 0), 1700000100);
    EXPECT_EQ(qe_option_getint64(out.qe, 300, 0), 0x123456789LL);
}

TEST_F(StorageTest, QueueEntryRecordReading)
{
    Entry empty;
    EXPECT_EQ(qe_unpack_options(empty.qe, "", 0), 0) << "the four zero bytes alone";
    EXPECT_EQ(options_of(empty.qe).size(), 3u) << "MSGTYPE, STATUS and QPRIORITY of a new entry only";

    Buf b;
    // Offsets at which the record ends on a whole option. An option takes 6 bytes plus its text
    // here: key, type and four length bytes. The five options end at 11, 23, 34, 42 and 50, and 0
    // stands for the empty record.
    std::vector<int> boundaries = {0};
    auto add = [&](const char* text, int key) {
        xlp_option_t* o = xlp_option_create_string(key, text, -1);
        storage_packoption(&b, o);
        xlp_option_free(o);
        boundaries.push_back(static_cast<int>(b.v.len));
    };
    for (const char* id : {"first", "second", "third"})
        add(id, MESSAGEIDIN);
    for (const char* s : {"s1", "s2"})
        add(s, SUBJECT);
    Entry e;
    ASSERT_EQ(qe_unpack_options(e.qe, b.v.ptr, static_cast<int>(b.v.len)), 0);
    xlp_oh_t holder;
    xlp_oh_init(&holder, 8);
    qe_copy_holder(e.qe, &holder);
    // The list merely borrows the options' texts from the holder, so it is freed before the holder
    // is destroyed.
    pbuf_t* found = pbuf_create(4, 4, PBUF_NOTOWNED);
    EXPECT_EQ(xlp_option_getpbuf(&holder, MESSAGEIDIN, found), 1) << "the last MESSAGEIDIN wins";
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(found, 0)), "third");
    // Without clearing, the one MESSAGEIDIN found above would be counted with the two subjects.
    pbuf_clear(found);
    EXPECT_EQ(xlp_option_getpbuf(&holder, SUBJECT, found), 2) << "other keys keep every occurrence";
    pbuf_free(found);
    xlp_oh_destroy(&holder);

    std::string record = b.str();
    each_prefix(record, [&](const char* p, int n) {
        Entry partial;
        int r = qe_unpack_options(partial.qe, p, n);
        // A cut between two options cannot be told from a shorter record and loads with 0; a cut
        // anywhere else must give -1.
        bool whole_options = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
        EXPECT_EQ(r, whole_options ? 0 : -1) << n;
    });
    EXPECT_EQ(qe_unpack_options(empty.qe, nullptr, 4), -1);
}

std::string read_file(const std::string& path)
{
    // Opened as binary so that no byte is translated. A file that cannot be opened gives an empty
    // string, which the caller has to check.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A record an earlier build wrote, with every kind of option, loads into
// an entry that reads exactly as the entry that build loaded from it, and
// is written again byte for byte.
TEST_F(StorageTest, QueueEntryRecordOfAnEarlierBuildLoads)
{
    const std::string record = read_file(std::string(ZEK_FIXTURES) + "/store/qe-record.bin");
    const std::string expected = read_file(std::string(ZEK_FIXTURES) + "/store/qe-record.txt");
    // Stops the test when the fixture is absent or far too short; the length minus 4 below would
    // otherwise go negative.
    ASSERT_GT(record.size(), 1000u);
    ASSERT_FALSE(expected.empty());
    QE* loaded = qe_create_at(1797408689);
    ASSERT_EQ(qe_unpack_options(loaded, record.data() + 4, static_cast<int>(record.size()) - 4), 0);
    EXPECT_EQ(qerecordfixture::dump(loaded), expected);
    Buf again;
    storage_pack_qe(&again, loaded);
    EXPECT_EQ(again.str(), record) << "the loaded entry is stored as it was";
    qe_free2(loaded, 0);

    // The same entry built by the setters writes the same record.
    QE* built = qe_create_at(1797408689);
    // Fills the entry through the setters, starting from the same creation argument as the loaded
    // one, so the comparison covers packing without any help from loading.
    qerecordfixture::fill(built);
    Buf fresh;
    storage_pack_qe(&fresh, built);
    EXPECT_EQ(fresh.str(), record);
    qe_free2(built, 0);
}

dlr_t* new_dlr()
{
    // Zeroed memory, so texts start as null and numbers as 0. Loading replaces a text that is
    // already there, so a pointer with a random value would not do.
    auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
    return d;
}

// A record with every field set.
dlr_t* full_dlr()
{
    dlr_t* d = new_dlr();
    d->status = 3;
    d->flags = 0x1200;
    d->created = 1700000000;
    d->expires = 1700086400;
    d->submitted = 1700000005;
    dlr_set_donets(d, -1);
    // The texts are heap copies because the record owns them and releases them in dlr_free.
    d->sourceaddr = xstrdup("+4670123");
    d->sourceaddrin = xstrdup("070123");
    d->sourceaddrton = 2;
    d->sourceaddrnpi = 1;
    d->destaddr = xstrdup("+4670999");
    d->destaddrin = xstrdup("070999");
    d->destaddrton = 1;
    d->destaddrnpi = 9;
    d->keyword = xstrdup("SMSC-77");
    d->keywordin = xstrdup("in-77");
    d->connectorname = xstrdup("smsc-a");
    d->route = xstrdup("route-1");
    d->xusername = xstrdup("alice");
    dlr_set_dlraddress(d, "http://x/dlr");
    dlr_set_dlrpid(d, "0");
    dlr_set_delay(d, 2, 500000);
    dlr_extra_t* extra = dlr_extra_make(d);
    extra->parts = pbuf_create(4, 4, nullptr);
    pbuf_append(extra->parts, xstrdup("101"));
    pbuf_append(extra->parts, xstrdup("102"));
    d->remoteip = xstrdup("10.0.0.1");
    d->connectorout = xstrdup("smsc-b");
    extra->options = xlp_options_alloc(8);
    xlp_option_add(extra->options, SUBJECT, "report");
    xlp_option_addint(extra->options, 19, 7);
    return d;
}

std::string pack(const dlr_t* d)
{
    Buf b;
    storage_pack_dlr(&b, d);
    return b.str();
}

TEST_F(StorageTest, DeliveryReportRoundTrip)
{
    dlr_t* in = full_dlr();
    std::string record = pack(in);
    dlr_t* out = new_dlr();
    ASSERT_EQ(storage_unpack_dlr(out, record.data(), static_cast<int>(record.size())), 0);
    // Comparing packed bytes covers the stored fields at once, but a field that packing forgets
    // would be absent from both sides. The checks that follow therefore look at values one by one.
    EXPECT_EQ(pack(out), record) << "everything stored comes back";
    EXPECT_EQ(out->flags, 0x1200);
    EXPECT_EQ(dlr_donets(out), -1);
    EXPECT_STREQ(out->destaddrin, "070999");
    EXPECT_EQ(out->destaddrnpi, 9);
    EXPECT_EQ(dlr_delay(out).tv_sec, 2);
    EXPECT_EQ(dlr_delay(out).tv_usec, 500000);
    ASSERT_EQ(pbuf_size(dlr_parts(out)), 2);
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(dlr_parts(out), 1)), "102");
    EXPECT_STREQ(xlp_oh_get(dlr_options(out), SUBJECT), "report");
    EXPECT_EQ(xlp_oh_getint(dlr_options(out), 19, 0), 7);
    EXPECT_STREQ(out->connectorout, "smsc-b");
    dlr_free(out);

    // Loads into a record that already has its texts, so the old ones have to be released and
    // replaced instead of added to or leaked.
    dlr_t* again = full_dlr();
    ASSERT_EQ(storage_unpack_dlr(again, record.data(), static_cast<int>(record.size())), 0);
    EXPECT_STREQ(again->keyword, "SMSC-77") << "a text read again replaces the earlier value";
    dlr_free(again);
    dlr_free(in);
}

/* A record packed into one block keeps every value, stores the same bytes,
 * reads back and packs again the same; texts written after packing live
 * apart and are released with the record (the sanitizer build reports a
 * bad or missing release otherwise). */
TEST_F(StorageTest, PackedDeliveryReportRecordRoundTrip)
{
    dlr_t* in = full_dlr();
    dlr_set_pluginarg(in, "arg");
    std::string record = pack(in);
    dlr_pack_texts(in);
    ASSERT_NE(in->texts, nullptr);
    EXPECT_EQ(pack(in), record) << "packing changes no stored byte";
    EXPECT_STREQ(dlr_pluginarg(in), "arg");
    EXPECT_STREQ(dlr_dlraddress(in), "http://x/dlr");
    EXPECT_STREQ(dlr_keyword_without_0(in), "SMSC-77");
    EXPECT_STREQ(in->sourceaddrin, "070123");
    EXPECT_EQ(in->sourceaddrton, 2);
    EXPECT_EQ(in->destaddrnpi, 9);
    // After packing, the texts point into the one block at in->texts. full_dlr sets no id, so
    // sourceaddr is checked in its place. malloc_usable_size may exceed the size asked for, so the
    // upper bound is a loose one.
    for (const void* p : {static_cast<const void*>(in->id == nullptr ? in->sourceaddr : in->id),
                          static_cast<const void*>(in->sourceaddrin), static_cast<const void*>(in->destaddrin),
                          static_cast<const void*>(in->connectorout)})
        EXPECT_TRUE(p >= static_cast<const void*>(in->texts) &&
                    p < static_cast<const void*>(in->texts + malloc_usable_size(in->texts)));

    dlr_t* out = new_dlr();
    ASSERT_EQ(storage_unpack_dlr(out, record.data(), static_cast<int>(record.size())), 0);
    dlr_pack_texts(out);
    EXPECT_EQ(pack(out), record) << "a packed loaded record stores what it was loaded from";

    // Once packed, a text can no longer be freed by itself, so dlr_set_text has to tell texts
    // inside the block from separate ones. The three calls replace a packed text, clear one and
    // replace another.
    dlr_set_text(in, &in->keyword, "SMSC-78");
    dlr_set_text(in, &in->route, nullptr);
    dlr_set_text(in, &in->remoteip, "10.0.0.2");
    EXPECT_STREQ(in->keyword, "SMSC-78");
    EXPECT_EQ(in->route, nullptr);
    // The second write to remoteip replaces a separate text rather than a packed one. The old
    // address is kept just for comparison, and what it pointed to is not read again.
    char* written = in->remoteip;
    dlr_set_text(in, &in->remoteip, "10.0.0.3");
    EXPECT_NE(in->remoteip, written);
    // Now the texts come from two places, the earlier block and separate copies, and both have to
    // be copied into the new block before the old ones are released.
    dlr_pack_texts(in);
    EXPECT_STREQ(in->keyword, "SMSC-78") << "packed again after later writes";
    EXPECT_STREQ(in->remoteip, "10.0.0.3");
    EXPECT_STREQ(in->destaddr, "+4670999");
    EXPECT_EQ(dlr_keyword_without_0(in), in->keyword);

    /* Equal texts share one copy: the id a client knows is mostly the
     * record's id, the address as received the address. A later write
     * to one leaves the others alone. */
    dlr_t* same = new_dlr();
    same->id = xstrdup("4711");
    same->keywordin = xstrdup("4711");
    same->sourceaddr = xstrdup("111");
    same->sourceaddrin = xstrdup("111");
    same->destaddr = xstrdup("4670999");
    same->destaddrin = xstrdup("4670999");
    // The fourth different text among seven. With their terminators the block holds 5 + 4 + 8 + 3
    // = 20 bytes, and this last one starts at offset 17, which the address check below works out
    // from both ends.
    same->connectorname = xstrdup("in");
    std::string stored = pack(same);
    dlr_pack_texts(same);
    EXPECT_EQ(pack(same), stored);
    EXPECT_EQ(same->keywordin, same->id);
    EXPECT_EQ(same->sourceaddrin, same->sourceaddr);
    EXPECT_EQ(same->destaddrin, same->destaddr);
    /* Four texts, each once, one after another. */
    EXPECT_EQ(same->connectorname + sizeof "in",
              same->texts + sizeof "4711" + sizeof "111" + sizeof "4670999" + sizeof "in");
    EXPECT_EQ(same->extra, nullptr) << "no side record for texts the record does not carry";
    // sourceaddr and sourceaddrin share one copy at this point, so the setter has to give
    // sourceaddrin a new text without changing or releasing the shared one.
    dlr_set_sourceaddrin(same, "0111", 1, 2);
    EXPECT_STREQ(same->sourceaddr, "111") << "the shared text stays with the address";
    EXPECT_STREQ(same->sourceaddrin, "0111");
    EXPECT_EQ(same->sourceaddrton, 1);
    // Clearing a value that was never set must not create the side record just to hold a null.
    dlr_set_pluginarg(same, nullptr);
    EXPECT_EQ(same->extra, nullptr);
    dlr_set_text(same, &same->keywordin, "client-1");
    EXPECT_STREQ(same->id, "4711");
    EXPECT_STREQ(same->keywordin, "client-1");
    // Packs once more after two shared pairs have been split, so the formerly equal texts must now
    // keep a copy of their own.
    dlr_pack_texts(same);
    EXPECT_STREQ(same->id, "4711");
    EXPECT_STREQ(same->keywordin, "client-1");
    EXPECT_STREQ(same->sourceaddrin, "0111");
    EXPECT_EQ(same->sourceaddrnpi, 2);
    dlr_free(same);

    dlr_t* bare = new_dlr();
    // A record without texts, and below it a null pointer, are both accepted by dlr_pack_texts.
    dlr_pack_texts(bare);
    EXPECT_EQ(bare->sourceaddrin, nullptr);
    dlr_free(bare);
    dlr_pack_texts(nullptr);
    dlr_free(out);
    dlr_free(in);
}

TEST_F(StorageTest, DeliveryReportRecordReading)
{
    dlr_t* empty_source = new_dlr();
    // Set without an address: the address field is left out for want of text, yet the numbers are
    // still written as keys 11 and 12, here 5 and 0. They follow the 48-byte header directly.
    empty_source->sourceaddrton = 5;
    std::string record = pack(empty_source);
    EXPECT_EQ(hex(record.substr(48, 10)), "0B 05 00 00 00 0C 00 00 00 00")
        << "no key 0 or 1 field, still keys 11 and 12";
    dlr_free(empty_source);

    dlr_t* d = new_dlr();
    // Every header byte is 1, so a four-byte field reads as 0x01010101 in either byte order.
    std::string header(48, '\x01');
    EXPECT_EQ(storage_unpack_dlr(d, header.data(), 48), 0) << "the header alone";
    EXPECT_EQ(d->status, 0x01010101);
    EXPECT_EQ(storage_unpack_dlr(d, header.data(), 47), -1) << "a header cut short";

    // Texts in this record use the two-byte length, highest byte first: 04 00 02 "k1" is key 4
    // with two bytes. Key 0x15 is 21 and ends reading with success, so the "k2" stored after it
    // under key 5 never reaches keywordin.
    std::string with_21 = header;
    with_21 += std::string("\x04\x00\x02" "k1", 5);
    with_21 += std::string("\x14\x00\x01" "z", 4);
    with_21 += std::string("\x15\x00\x01" "y", 4);
    with_21 += std::string("\x05\x00\x02" "k2", 5);
    ASSERT_EQ(storage_unpack_dlr(d, with_21.data(), static_cast<int>(with_21.size())), 0);
    EXPECT_STREQ(d->keyword, "k1");
    EXPECT_STREQ(d->connectorout, "z") << "key 20: the connector the message was sent through";
    EXPECT_EQ(d->keywordin, nullptr) << "a key above 20 ends the record";
    dlr_free(d);

    dlr_t* full = full_dlr();
    std::string whole = pack(full);
    dlr_free(full);
    each_prefix(whole, [](const char* p, int n) {
        dlr_t* part = new_dlr();
        int r = storage_unpack_dlr(part, p, n);
        // A cut between two fields passes as a shorter record, so both results are allowed; a cut
        // inside the header has to be refused.
        EXPECT_TRUE(r == 0 || r == -1);
        if (n < 48) {
            EXPECT_EQ(r, -1) << n;
        }
        dlr_free(part);
    });
}

/* The report's hold-back is one word of microseconds in memory: a stored
 * record's seconds and microseconds read back as written, and a damaged
 * record's values, however large, as the nearest the word holds. */
TEST_F(StorageTest, DeliveryReportDelayReadsBackOrIsCut)
{
    // One second below the quotient leaves room for the fraction: 9223372036853 seconds and 999999
    // microseconds still fit into 64 bits when counted in microseconds.
    constexpr int64_t kMaxSecs = INT64_MAX / 1000000 - 1;
    struct Case {
        const char* label;
        int64_t secs;
        int32_t usecs;
        int64_t want_secs;
        int64_t want_usecs;
        bool aside; /* beyond the record's own word: in the side record */
    };
    // The record's own word has 32 bits: 2147 s and 483647 us make 2147483647, its maximum. At the
    // other end -2148 s and 516353 us make -2147483647, while -2147483648 already goes to the side
    // record. Microseconds above 999999 are cut, not carried into the seconds, but negative ones
    // borrow a second: -3 s and -250000 us become -4 s and 750000 us.
    const Case cases[] = {
        {"as written", 2, 500000, 2, 500000, false},
        {"none", 0, 0, 0, 0, false},
        {"the most the record's word holds", 2147, 483647, 2147, 483647, false},
        {"a microsecond more", 2147, 483648, 2147, 483648, true},
        {"an hour", 3600, 0, 3600, 0, true},
        {"the least the record's word holds", -2148, 516353, -2148, 516353, false},
        {"a microsecond less", -2148, 516352, -2148, 516352, true},
        {"the largest seconds", INT64_MAX, 999999, kMaxSecs, 999999, true},
        {"the smallest seconds", INT64_MIN, 0, -kMaxSecs, 0, true},
        {"the smallest seconds and less", INT64_MIN, -999999, -kMaxSecs, 0, true},
        {"microseconds past a second", 1, 5000000, 1, 999999, false},
        {"microseconds before a second", -3, -250000, -4, 750000, false},
    };
    for (const Case& c : cases) {
        Buf fields;
        // Seconds are stored as key 15 in eight bytes and microseconds as key 16 in four, behind a
        // header whose content does not matter here.
        storage_packtime(&fields, 15, static_cast<time_t>(c.secs));
        storage_packint(&fields, 16, c.usecs);
        const std::string record = std::string(48, '\x01') + fields.str();
        dlr_t* d = new_dlr();
        ASSERT_EQ(storage_unpack_dlr(d, record.data(), static_cast<int>(record.size())), 0) << c.label;
        EXPECT_EQ(dlr_delay(d).tv_sec, c.want_secs) << c.label;
        EXPECT_EQ(dlr_delay(d).tv_usec, c.want_usecs) << c.label;
        // When the value is kept in the side record, the word holds a marker instead of a delay,
        // so delays are read through dlr_delay and not from the field.
        EXPECT_EQ(d->delay_us == DLR_DELAY_ASIDE, c.aside) << c.label;
        // What was cut is saved as cut: saved and read again, it stays.
        Buf saved;
        storage_pack_dlr(&saved.v, d);
        dlr_free(d);
        dlr_t* again = new_dlr();
        ASSERT_EQ(storage_unpack_dlr(again, saved.v.ptr, static_cast<int>(saved.v.len)), 0) << c.label;
        EXPECT_EQ(dlr_delay(again).tv_sec, c.want_secs) << c.label;
        EXPECT_EQ(dlr_delay(again).tv_usec, c.want_usecs) << c.label;
        /* A later hold-back that fits takes the record's word again. */
        dlr_set_delay(again, 1, 0);
        EXPECT_EQ(dlr_delay(again).tv_sec, 1) << c.label;
        EXPECT_EQ(dlr_delay(again).tv_usec, 0) << c.label;
        dlr_free(again);
    }
}

/* A report record keeps the types of number and numbering plans of the
 * addresses as received in 16 bits each: what 16 bits hold reads back as
 * stored, a damaged record's larger value as the nearest, which is then
 * saved and read again the same. */
TEST_F(StorageTest, DeliveryReportAddressNumbersReadBackOrAreCut)
{
    struct Case {
        int32_t stored;
        int want;
    };
    // Values outside -32768 to 32767 go to the nearer limit; plain truncation would turn 70000
    // into 4464 and 32768 into -32768.
    const Case cases[] = {{0, 0}, {1, 1}, {255, 255}, {-1, -1}, {32767, 32767}, {32768, 32767},
                          {70000, 32767}, {-32768, -32768}, {INT32_MIN, -32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Buf fields;
        for (int key : {11, 12, 13, 14})
            storage_packint(&fields, key, key == 12 ? 9 : c.stored);
        // Keys 11 to 14 are the two source numbers followed by the two destination numbers. Key 12
        // gets 9 in every case, so a value put into its neighbour's field shows up.
        const std::string record = std::string(48, '\0') + fields.str();
        dlr_t* d = new_dlr();
        ASSERT_EQ(storage_unpack_dlr(d, record.data(), static_cast<int>(record.size())), 0);
        EXPECT_EQ(d->sourceaddrton, c.want);
        EXPECT_EQ(d->sourceaddrnpi, 9) << "each number in its own place";
        EXPECT_EQ(d->destaddrton, c.want);
        EXPECT_EQ(d->destaddrnpi, c.want);
        // The first save already holds the cut values, so a second load and save must reproduce it
        // exactly.
        std::string saved = pack(d);
        dlr_free(d);
        dlr_t* again = new_dlr();
        ASSERT_EQ(storage_unpack_dlr(again, saved.data(), static_cast<int>(saved.size())), 0);
        EXPECT_EQ(pack(again), saved);
        EXPECT_EQ(again->destaddrnpi, c.want);
        // The setter applies the same limits as loading: 70000 becomes 32767 and -70000 becomes
        // -32768.
        dlr_set_destaddrin(again, "4670999", 70000, -70000);
        EXPECT_EQ(again->destaddrton, 32767);
        EXPECT_EQ(again->destaddrnpi, -32768);
        EXPECT_STREQ(again->destaddrin, "4670999");
        dlr_free(again);
    }
}

satentry_t* full_sat()
{
    satentry_t* e = satentry_create();
    e->expire = 1700003600;
    e->origmessage_charset = 32;
    // Some fields are pointers to buffers, filled with vbuf_setvbuf, which takes the field's
    // address and leaves the buffer there. Others are buffers inside the entry and are appended to
    // directly. A pointer field that is never filled stays null.
    vbuf_setvbuf(&e->destfullname, "Dest Name", -1);
    vbuf_append(&e->messageid, "m-1");
    vbuf_append(&e->destaddr, "+4670999");
    vbuf_setvbuf(&e->origmessage, "original text", -1);
    vbuf_append(&e->reference, "ref");
    vbuf_setvbuf(&e->references, "r1 r2", -1);
    vbuf_setvbuf(&e->route, "smsc-b", -1);
    vbuf_append(&e->sat_sourceaddr, "+4670500");
    vbuf_append(&e->sourceaddr, "+4670123");
    vbuf_setvbuf(&e->sourcefullname, "Source Name", -1);
    vbuf_setvbuf(&e->subject, "subject", -1);
    vbuf_append(&e->username, "bob");
    return e;
}

std::string pack(const satentry_t* e, const char* list, const char* pool)
{
    Buf b;
    // The address list and the pool name are not kept in the entry, so they are passed beside it
    // here and come back through two buffers of their own on loading.
    storage_pack_sat(&b, e, list, pool);
    return b.str();
}

TEST_F(StorageTest, SourceAddressSessionRoundTrip)
{
    satentry_t* in = full_sat();
    std::string record = pack(in, "+4670999", "pool1");
    Buf pool, list;
    satentry_t* out = storage_unpack_sat(record.data(), static_cast<int>(record.size()), &pool, &list);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(pool.str(), "pool1");
    EXPECT_EQ(list.str(), "+4670999");
    EXPECT_EQ(pack(out, "+4670999", "pool1"), record);
    satentry_free(out);
    satentry_free(in);
}

TEST_F(StorageTest, SourceAddressSessionRecordReading)
{
    // Eight bytes of expiry and four of character set, lowest byte first: 0x10 gives 16 and 0x03
    // gives 3. These 12 bytes are the shortest record that loads.
    std::string header("\x10\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00", 12);
    Buf pool, list;
    satentry_t* e = storage_unpack_sat(header.data(), 12, &pool, &list);
    ASSERT_NE(e, nullptr) << "expiry and character set only";
    EXPECT_EQ(e->expire, 16);
    EXPECT_EQ(e->origmessage_charset, 3);
    EXPECT_EQ(e->subject, nullptr);
    satentry_free(e);
    EXPECT_EQ(storage_unpack_sat(header.data(), 11, &pool, &list), nullptr);

    // The ends differ in kind. A key above 13 (0x0E is 14), or a key with fewer than four bytes
    // after it, finishes the record and keeps what was read. A lone key byte is refused, because
    // the key reader itself fails on it.
    struct Case {
        const char* label;
        std::string tail;
        bool accepted;
    } cases[] = {
        {"key above 13 stops", std::string("\x0E\x05\x00\x00\x00" "hello", 10), true},
        {"fewer than 4 bytes after a key", std::string("\x02\x01\x00", 3), true},
        {"negative length", std::string("\x02\xFF\xFF\xFF\xFF" "abcd", 9), false},
        {"length beyond the record", std::string("\x02\x09\x00\x00\x00" "abcd", 9), false},
        {"a key that cannot be read", std::string("\x02", 1), false},
    };
    for (const auto& c : cases) {
        std::string record = header + c.tail;
        std::vector<char> block(record.begin(), record.end());
        satentry_t* s = storage_unpack_sat(block.data(), static_cast<int>(block.size()), &pool, &list);
        EXPECT_EQ(s != nullptr, c.accepted) << c.label;
        // The refused cases arrive here with null, which satentry_free has to accept, as it does
        // in the loop over prefixes below.
        satentry_free(s);
    }

    satentry_t* full = full_sat();
    std::string whole = pack(full, "+4670999", "pool1");
    satentry_free(full);
    each_prefix(whole, [&](const char* p, int n) { satentry_free(storage_unpack_sat(p, n, &pool, &list)); });
}

kwsession_t* full_session()
{
    kwsession_t* s = kwsession_create0();
    s->expires = 1700007200;
    s->lifetime = 3600;
    vbuf_append(&s->destaddr, "+4670999");
    vbuf_append(&s->sourceaddr, "+4670123");
    s->target = routetarget_create();
    s->target->lb = 1;
    vbuf_append(&s->target->username, "carol");
    // The targets point to the shared connectors and do not own them; what the record stores is
    // their names.
    for (auto& c : connectors)
        pbuf_append(s->target->outs, &c);
    pbuf_append(s->target->options, xlp_option_create_string(SUBJECT, "kw", -1));
    pbuf_append(s->target->options, xlp_option_create_int(QE_KEY_DLR, 1));
    return s;
}

std::string pack(const kwsession_t* s)
{
    Buf b;
    storage_pack_kwsession(&b, s);
    return b.str();
}

TEST_F(StorageTest, KeywordSessionRoundTrip)
{
    kwsession_t* in = full_session();
    std::string record = pack(in);
    kwsession_t* out = storage_unpack_kwsession(record.data(), static_cast<int>(record.size()));
    ASSERT_NE(out, nullptr);
    // Holds because SetUp emptied the list: the names are those of this one load, in the order in
    // which they were stored.
    EXPECT_EQ(added, (std::vector<std::string>{"smsc-a", "smsc-b"})) << "connectors are added by name";
    // Equal bytes also show that the hook found the connectors, as their names are taken from the
    // target's outs when packing.
    EXPECT_EQ(pack(out), record);
    EXPECT_EQ(out->target->lb, 1);
    EXPECT_EQ(out->lifetime, 3600);
    kwsession_free(out);
    kwsession_free(in);
}

TEST_F(StorageTest, KeywordSessionRecordReading)
{
    // Sixteen bytes is the least that loads, so one byte less is refused and the header alone
    // gives a usable session.
    std::string header(16, '\0');
    EXPECT_EQ(storage_unpack_kwsession(header.data(), 15), nullptr);
    // Here a lone key byte just ends the record, while the source address session refuses it.
    // Inside key 1 lies a whole option with a key of its own: 6F is 111, and type 9 is unknown, so
    // the session is refused.
    struct Case {
        const char* label;
        std::string tail;
        bool accepted;
    } cases[] = {
        {"header only", "", true},
        {"key above 4 stops", std::string("\x05\x02\x00\x00\x00" "ab", 7), true},
        {"a key that cannot be read stops", std::string("\x00", 1), true},
        {"text beyond the record", std::string("\x00\x05\x00\x00\x00" "ab", 7), false},
        {"option with unknown type", std::string("\x01\x6F\x09\x00\x00\x00\x00", 7), false},
    };
    for (const auto& c : cases) {
        std::string record = header + c.tail;
        std::vector<char> block(record.begin(), record.end());
        kwsession_t* s = storage_unpack_kwsession(block.data(), static_cast<int>(block.size()));
        EXPECT_EQ(s != nullptr, c.accepted) << c.label;
        if (s != nullptr) {
            // Even a session loaded from the bare header has a target, so a caller may use it
            // without a check.
            EXPECT_NE(s->target, nullptr) << c.label;
        }
        kwsession_free(s);
    }
    kwsession_t* full = full_session();
    std::string whole = pack(full);
    kwsession_free(full);
    each_prefix(whole, [](const char* p, int n) { kwsession_free(storage_unpack_kwsession(p, n)); });
}

TEST_F(StorageTest, MessageStatusRecord)
{
    qeinfo_t in;
    qeinfo_init(&in);
    in.status = XLP_STATUS_DELIVERED;
    in.startsecs = 1700000000;
    vbuf_append(&in.username, "dave");
    Buf b;
    storage_pack_qeinfo(&b, &in);
    // Packing null must add nothing; otherwise the bytes after the first record would disturb the
    // load below.
    storage_pack_qeinfo(&b, nullptr);
    qeinfo_t out;
    qeinfo_init(&out);
    ASSERT_EQ(storage_unpack_qeinfo(&out, b.v.ptr, static_cast<int>(b.v.len)), 0);
    EXPECT_EQ(out.status, XLP_STATUS_DELIVERED);
    EXPECT_EQ(out.startsecs, 1700000000);
    EXPECT_EQ(bytes(out.username), "dave");
    EXPECT_EQ(storage_unpack_qeinfo(nullptr, b.v.ptr, static_cast<int>(b.v.len)), -1);

    // 3D is key 61, the status, with the value 2. Key 7 is not part of this record and ends
    // reading with success, so the status read before it is kept.
    std::string other = std::string("\x3D\x02\x00\x00\x00", 5) + std::string("\x07\x09\x00\x00\x00", 5);
    qeinfo_t partial;
    qeinfo_init(&partial);
    EXPECT_EQ(storage_unpack_qeinfo(&partial, other.data(), static_cast<int>(other.size())), 0)
        << "another key ends the record";
    EXPECT_EQ(partial.status, 2);
    // Three bytes hold the key and two of the status's four value bytes, which is an error and not
    // an early end.
    EXPECT_EQ(storage_unpack_qeinfo(&partial, other.data(), 3), -1) << "a field cut short";
    std::string whole = b.str();
    // The result is ignored because a cut between fields is valid; what counts is that no byte
    // past the block is read. The destroy call is needed after a failed load too, since the user
    // name may have been filled by then.
    each_prefix(whole, [](const char* p, int n) {
        qeinfo_t q;
        qeinfo_init(&q);
        storage_unpack_qeinfo(&q, p, n);
        qeinfo_destroy(&q);
    });
    qeinfo_destroy(&partial);
    qeinfo_destroy(&out);
    qeinfo_destroy(&in);
}

TEST_F(StorageTest, ConnectorStateRecord)
{
    // The flags start at -7, so a value still -7 afterwards means the reader did not touch them.
    // That holds on failure, but also for an empty record, which succeeds with 0.
    struct Case {
        const char* label;
        std::string record;
        int result;
        int flags;
    } cases[] = {
        {"flags 5", std::string("\x00\x05\x00\x00\x00", 5), 0, 5},
        {"empty", "", 0, -7},
        {"another key ends it", std::string("\x01\x05\x00\x00\x00", 5), 0, -7},
        {"cut short", std::string("\x00\x05\x00", 3), -1, -7},
        {"a key that cannot be read", std::string("\x00", 1), -1, -7},
    };
    for (const auto& c : cases) {
        // For the empty case data() may be null, so the reader has to cope with a null pointer
        // when the length is 0.
        std::vector<char> block(c.record.begin(), c.record.end());
        connectorstate_t s = {-7};
        EXPECT_EQ(storage_unpack_connectorstate(block.data(), static_cast<int>(block.size()), &s), c.result)
            << c.label;
        EXPECT_EQ(s.flags, c.flags) << c.label;
    }
}

kwentry_t* entry(const char* qeid, const char* kw, int dlr, time_t sent)
{
    kwentry_t* e = kwentry_create_with_key("src-dst");
    // Bounded by the size of the array, so an id that is too long is cut instead of running into
    // the next field.
    snprintf(e->qeid_s, sizeof e->qeid_s, "%s", qeid);
    vbuf_setvbuf(&e->kw, kw, -1);
    vbuf_setvbuf(&e->source_out, "+4670123", -1);
    vbuf_setvbuf(&e->dest_out, "+4670999", -1);
    vbuf_setvbuf(&e->kw_out, "far-1", -1);
    e->dlr = dlr;
    e->sent_at = sent;
    return e;
}

TEST_F(StorageTest, KeywordStoreEntries)
{
    Buf b;
    kwentry_t* first = entry("1001", "in-1", 1, 1700000000);
    kwentry_t* second = entry("1002", "in-2", -1, 0);
    // Entries stand one after another in a single stored value, each closed by its terminator, so
    // adding an entry is a plain append without a count to update.
    storage_pack_kwentry(&b, first);
    storage_pack_kwentry(&b, second);
    size_t two = b.v.len;
    storage_pack_kwentry(&b, first);

    // Ten bytes of the third entry are included, too few to reach its terminator, and an entry
    // joins the list only when the terminator is read. The key is handed in because the stored
    // bytes do not carry it.
    pbuf_t* list = storage_unpack_kwstore_entries(b.v.ptr, static_cast<int>(two + 10), "src-dst");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 2) << "the third entry is not complete";
    auto* a = static_cast<kwentry_t*>(pbuf_getat(list, 0));
    auto* c = static_cast<kwentry_t*>(pbuf_getat(list, 1));
    EXPECT_STREQ(a->key, "src-dst");
    EXPECT_STREQ(a->qeid_s, "1001");
    EXPECT_EQ(bytes(*a->kw), "in-1");
    EXPECT_EQ(bytes(*a->kw_out), "far-1");
    EXPECT_EQ(a->dlr, 1);
    EXPECT_EQ(a->sent_at, 1700000000);
    EXPECT_EQ(c->dlr, 0) << "a dlr below 0 is not stored";
    EXPECT_EQ(c->sent_at, 0);
    pbuf_free(list);

    EXPECT_EQ(storage_unpack_kwstore_entries(b.v.ptr, 0, "k"), nullptr) << "an empty value gives no list";
    // A field, key 1 with the text "77", but no terminator. The result is an empty list, as
    // opposed to the null for a value of length 0.
    std::string unterminated("\x01\x02\x00\x00\x00" "77", 7);
    pbuf_t* none = storage_unpack_kwstore_entries(unterminated.data(), 7, "k");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(pbuf_size(none), 0);
    pbuf_free(none);

    // 0x63 is 99, a key this record does not know. It is passed over by its length, unlike in the
    // other records, where an unknown key ends reading; the terminator behind it then completes an
    // entry without fields.
    std::string unknown = std::string("\x63\x02\x00\x00\x00" "zz", 7) + std::string("\x00\x01\x00\x00\x00X", 6);
    pbuf_t* skipped = storage_unpack_kwstore_entries(unknown.data(), static_cast<int>(unknown.size()), "k");
    EXPECT_EQ(pbuf_size(skipped), 1) << "keys not in the table are skipped";
    pbuf_free(skipped);

    std::string whole = b.str();
    // The empty prefix gives null and the longer ones a list, so pbuf_free is called with both.
    each_prefix(whole, [](const char* p, int n) { pbuf_free(storage_unpack_kwstore_entries(p, n, "k")); });
    kwentry_free(first);
    kwentry_free(second);
}

}  // namespace
