// The EEI codec: exact bytes of what the server sends, what it reads back
// from a peer, and refusal of what a hostile peer sends. python3's cbor2,
// an independent CBOR implementation, reads our bytes and writes replies.
#include "extension/eei/eeidata.h"

#include <cbor.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connector.h"
#include "routing/connectorgroup.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"
#include "support/connectors.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

// Checks the codec in both directions: records are filled by hand and their bytes compared with
// hand-built CBOR, and byte strings are decoded and the resulting record inspected. The expected
// bytes come from octets, text_key and one_member, while encode turns a record into a string that
// can be compared through hex. Data holds the records made or decoded here, so they are released
// when their scope ends. The python helper hands bytes to cbor2, or takes them from it, through
// files in a temporary directory, so a mistake shared by encoder and decoder still shows.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using zektest::hex;

struct Eei : ::testing::Test {
};

// Owns one record and frees it at the end of the scope, also when an ASSERT leaves the test early.
// Copying is deleted because two owners would free the same record. After a refused decode d is
// null, so tests look at d.d before they use the arrow.
struct Data {
    eei_data_t* d;
    explicit Data(eei_data_t* p) : d(p) {}
    ~Data() { eei_data_free(d); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    eei_data_t* operator->() const { return d; }
};

/* The encoding as octets, "" when it failed. */
std::string encode(const eei_data_t* d, bool* ok = nullptr)
{
    size_t len = 0;
    // A null return means the record could not be encoded. The ok flag reports that apart from the
    // bytes, since a record with nothing set still gives the two octets BF FF.
    uint8_t* bytes = eei_serialize(d, &len);
    if (ok != nullptr)
        *ok = bytes != nullptr;
    // The length is forced to 0 on failure so that nothing is read through the null pointer. The
    // octets are copied before zek_free releases the buffer.
    std::string out(reinterpret_cast<char*>(bytes), bytes != nullptr ? len : 0);
    zek_free(bytes);
    return out;
}

// Builds the short form of a CBOR text string, where the head octet is 0x60 plus the length: "cmd"
// becomes 63 63 6D 64. This form ends at 23 octets, so longer keys must not be passed.
std::string text_key(const std::string& key) { return std::string(1, static_cast<char>(0x60 + key.size())) + key; }

/* A message of one member, as the server writes it. */
std::string one_member(const std::string& key, const std::string& value)
{
    // 0xBF opens a map of indefinite length and 0xFF closes it, so no count of pairs appears in
    // the head.
    return "\xBF" + text_key(key) + value + "\xFF";
}

std::string octets(std::initializer_list<int> bytes)
{
    std::string s;
    // Taking integers lets the tables mix octets such as 0xC8 with characters such as 'c'. It also
    // keeps zero octets, at which a plain C string would end.
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Pins the width of each top-level member. A status of 200 takes one octet after its head (18 C8),
// result and error_code take four even for small values, and function_mask takes eight. A peer
// with a simple parser may count on these widths, so a shorter encoding of the same number fails
// here.
TEST_F(Eei, MembersHaveFixedWidths)
{
    struct Case {
        const char* label;
        void (*fill)(eei_data_t*);
        std::string expected;
    };
    // CBOR stores a negative number v as -1 - v under major type 1, so -1 is 3A followed by four
    // zero octets. Error code 300 is 0x12C and ends in 01 2C.
    const Case cases[] = {
        {"cmd 4", [](eei_data_t* d) { d->cmd = EEI_CMD_CALL; }, one_member("cmd", octets({0x04}))},
        {"status above 23", [](eei_data_t* d) { d->status = 200; }, one_member("status", octets({0x18, 0xC8}))},
        {"result -1", [](eei_data_t* d) { d->result = -1; }, one_member("result", octets({0x3A, 0, 0, 0, 0}))},
        {"result 7", [](eei_data_t* d) { d->result = 7; }, one_member("result", octets({0x1A, 0, 0, 0, 7}))},
        {"error_code 300", [](eei_data_t* d) { d->error_code = 300; },
         one_member("error_code", octets({0x1A, 0, 0, 1, 0x2C}))},
        {"function mask", [](eei_data_t* d) { d->function_mask = 0x6; },
         one_member("function_mask", octets({0x1B, 0, 0, 0, 0, 0, 0, 0, 6}))},
        {"route text", [](eei_data_t* d) { vbuf_append(&d->route, "smpp1"); }, one_member("route", "\x65smpp1")},
        {"empty record", [](eei_data_t*) {}, "\xBF\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // EEI_CMD_NOOP is not written, as the empty record row shows, so each expected message
        // holds the one member that fill has set.
        Data d(eei_data_create(EEI_CMD_NOOP));
        c.fill(d.d);
        EXPECT_EQ(hex(encode(d.d)), hex(c.expected));
    }
}

// Integers inside a named list follow another rule than the top-level members. From zero up the
// width grows with the value: 23 fits in the head, 255 needs one more octet, 256 two, 65536 four
// and 4294967296 eight. Negative values are expected in eight octets, even -2.
TEST_F(Eei, NamedIntegersTakeTheNarrowestWidth)
{
    struct Case {
        int64_t value;
        std::string expected;
    };
    // The rows sit on the borders between widths. The last one is the lowest value an int64_t
    // holds: -1 - 0x7FFFFFFFFFFFFFFF is INT64_MIN.
    const Case cases[] = {
        {0, octets({0x00})},
        {23, octets({0x17})},
        {255, octets({0x18, 0xFF})},
        {256, octets({0x19, 0x01, 0x00})},
        {65536, octets({0x1A, 0, 1, 0, 0})},
        {4294967296LL, octets({0x1B, 0, 0, 0, 1, 0, 0, 0, 0})},
        {-2, octets({0x3B, 0, 0, 0, 0, 0, 0, 0, 1})},
        {INT64_MIN, octets({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Data d(eei_data_create(EEI_CMD_NOOP));
        // The -1 is the key length and stands for a key that ends at its terminator; the expected
        // bytes hold the one-letter key "n".
        eei_append_int(&d->args, "n", -1, c.value);
        EXPECT_EQ(hex(encode(d.d)), hex(one_member("args", "\xBF" + text_key("n") + c.expected + "\xFF")));
        // Both temporaries live until the end of this declaration, so pointer and size stay valid
        // during the call. They come from two encodings of the same unchanged record and therefore
        // agree.
        Data back(eei_deserialize(encode(d.d).data(), encode(d.d).size()));
        ASSERT_NE(back.d, nullptr);
        ASSERT_EQ(pbuf_size(back->args), 1);
        EXPECT_EQ(static_cast<eei_named_value_t*>(pbuf_getat(back->args, 0))->int64value, c.value);
    }
}

// Separates three outcomes: an empty string is dropped, an empty map is kept as BF FF, and a value
// without a type makes the whole encoding fail.
TEST_F(Eei, EmptyValuesAreLeftOutAndNoneFailsTheMessage)
{
    Data d(eei_data_create(EEI_CMD_CALL));
    eei_append_string(&d->args, "empty", -1, "", 0);
    eei_named_value_t* array = eei_named_value_create_array("list", -1);
    // Creating a string from empty text gives null, so the ?: operator falls back to the integer 1
    // and the list becomes 81 01. A null pointer is thus never appended here.
    pbuf_append(&array->values, eei_named_value_create_string(nullptr, "", 0) ?: eei_named_value_create_int("", 1));
    eei_append_pair(&d->args, array);
    eei_append_pair(&d->args, eei_named_value_create_map("inner", -1));
    // "args": {"list": [1], "inner": {}} with the empty string left out.
    EXPECT_EQ(hex(encode(d.d)), hex("\xBF" + text_key("cmd") + octets({4}) + text_key("args") + "\xBF" +
                                    text_key("list") + octets({0x81, 0x01}) + text_key("inner") + "\xBF\xFF" +
                                    "\xFF\xFF"));
    // A list whose values are all dropped must vanish together with its key; otherwise an empty
    // "connector" map would follow cmd.
    Data blank(eei_data_create(EEI_CMD_CALL));
    eei_append_string(&blank->connector, "note", -1, "", 0);
    EXPECT_EQ(hex(encode(blank.d)), hex(one_member("cmd", octets({4})))) << "a list of empty values is left out";
    // This pair has neither key nor value set. It goes into the record that encoded well above, so
    // the failure below can come from this pair alone.
    eei_append_pair(&d->args, eei_named_value_create());
    bool ok = true;
    encode(d.d, &ok);
    EXPECT_FALSE(ok);
}

/* Runs a python3 snippet with cbor2; its standard output. */
std::string python(const std::string& script, const std::vector<std::string>& args = {})
{
    // After -c python puts the extra arguments in sys.argv from index 1 on, which is where the
    // snippets look for their file names.
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    zektest::RunResult r = zektest::run_program(argv);
    // EXPECT is needed because ASSERT returns without a value and does not compile in a function
    // that returns a string. After a failure the caller goes on with whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Encodes a message entry and lets cbor2 read it. Options that may repeat are gathered in one
// array, an option without a name uses its number in hex as key (4000 is 0xfa0), and CHARCODE
// appears as 0 although it was not set.
TEST_F(Eei, QueueEntryEncodesWithCollectedArrays)
{
    zektest::Entry qe;
    qe_option_replaceint(qe, XLP_KEY_MSGCLASS, 0);
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "4711");
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "4712");
    qe_option_add(qe, XLP_KEY_DESTADDR, "123");
    qe_option_addint64(qe, 4000, 1LL << 40);
    // A UCS-2 text is no UTF-8: it must travel as a byte string.
    qe_option_add2(qe, XLP_KEY_MESSAGE, "\x00h\xd8\x00", 4);
    // Declared after qe, the record is destroyed first, while the entry it points to still exists.
    Data d(eei_data_create(EEI_CMD_CALL));
    d->qe_client = qe.qe;
    bool ok = false;
    std::string bytes = encode(d.d, &ok);
    ASSERT_TRUE(ok);
    zektest::TempDir dir;
    dir.write("m.cbor", bytes);
    std::string out = python(R"(
import cbor2, sys
m = cbor2.loads(open(sys.argv[1], 'rb').read())
qe = m['qe']
print(m['cmd'], qe['MSGCLASS'], qe['CHARCODE'], qe['EXTRA_DESTADDR'], qe['DESTADDR'], qe['0xfa0'], qe['MESSAGE'].hex())
)",
                             {dir.file("m.cbor")});
    EXPECT_EQ(out, "4 0 0 ['4711', '4712'] 123 1099511627776 0068d800\n");
    // Only MSGCLASS 0 and two EXTRA_DESTADDR: the map holds the defaults
    // and the array, not one member per address.
    EXPECT_EQ(bytes.find(text_key("EXTRA_DESTADDR") + "\x9F"), bytes.rfind(text_key("EXTRA_DESTADDR")));
}

// Reads a reply in the forms cbor2 chooses, which differ from those the server writes: maps with a
// count, integers in their shortest width, and route as a byte string. The integer key 7 and the
// member "unknown" must be passed over without losing the rest.
TEST_F(Eei, RepliesOfAnotherImplementationDecode)
{
    zektest::TempDir dir;
    python(R"(
import cbor2, sys
open(sys.argv[1], 'wb').write(cbor2.dumps({
  'cmd': 5, 'status': 0, 'result': -5, 'error_code': 300, 'function_mask': 0x8000000000000006,
  'error_message': 'no', 'route': b'smpp2', 'qe': {'DESTADDR': '123', 'PART_ID': [1, 2], 7: 'skipped'},
  'dbprofile': {'host': 'db', 'port': 3306}, 'unknown': [1.5]}))
)",
           {dir.file("r.cbor")});
    std::string bytes = zektest::read_file(dir.file("r.cbor"));
    Data d(eei_deserialize(bytes.data(), bytes.size()));
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(d->cmd, EEI_CMD_CALL_RESP);
    EXPECT_EQ(d->result, -5);
    EXPECT_EQ(d->error_code, 300);
    EXPECT_EQ(d->function_mask, 0x8000000000000006ULL);
    EXPECT_STREQ(vbuf_tostring(&d->error_message), "no");
    EXPECT_STREQ(vbuf_tostring(&d->route), "smpp2");
    // Three pairs were sent and two remain, because the pair with the integer key is dropped.
    // Those left keep the order of the python dict, which the index access below relies on.
    ASSERT_EQ(pbuf_size(d->qe_server), 2);
    auto* dest = static_cast<eei_named_value_t*>(pbuf_getat(d->qe_server, 0));
    EXPECT_STREQ(vbuf_tostring(&dest->key), "DESTADDR");
    EXPECT_STREQ(vbuf_tostring(&dest->strvalue), "123");
    auto* parts = static_cast<eei_named_value_t*>(pbuf_getat(d->qe_server, 1));
    EXPECT_EQ(parts->valuetype, EEI_TYPE_ARRAY);
    EXPECT_EQ(pbuf_size(&parts->values), 2);
    ASSERT_NE(d->dbprofile, nullptr);
    EXPECT_EQ(d->dbprofile->valuetype, EEI_TYPE_MAP);
    EXPECT_EQ(pbuf_size(&d->dbprofile->values), 2);
}

// Uses extreme values so that a sign or width lost on the way shows: INT32_MIN for result and all
// 64 bits for function_mask, which must be read as unsigned.
TEST_F(Eei, RoundTripKeepsEveryMember)
{
    Data d(eei_data_create(EEI_CMD_CALL_DLL_FUNC));
    d->status = 3;
    d->result = INT32_MIN;
    d->error_code = -7;
    d->function_mask = ~0ULL;
    vbuf_append(&d->filename, "x.pl");
    vbuf_append(&d->tpdu, "\x01\x02");
    eei_named_value_t* nested = eei_named_value_create_map("conn", -1);
    // A decimal travels as text with two places, so 1.5 comes back as the string "1.50" and not as
    // a number.
    pbuf_append(&nested->values, eei_named_value_create_decimal("avg", 1.5));
    eei_append_pair(&d->connectors, nested);
    std::string bytes = encode(d.d);
    Data back(eei_deserialize(bytes.data(), bytes.size()));
    ASSERT_NE(back.d, nullptr);
    EXPECT_EQ(back->cmd, EEI_CMD_CALL_DLL_FUNC);
    EXPECT_EQ(back->status, 3);
    EXPECT_EQ(back->result, INT32_MIN);
    EXPECT_EQ(back->error_code, -7);
    EXPECT_EQ(back->function_mask, ~0ULL);
    EXPECT_STREQ(vbuf_tostring(&back->filename), "x.pl");
    EXPECT_EQ(vbuf_length(&back->tpdu), 2);
    ASSERT_EQ(pbuf_size(back->connectors), 1);
    auto* conn = static_cast<eei_named_value_t*>(pbuf_getat(back->connectors, 0));
    auto* avg = static_cast<eei_named_value_t*>(pbuf_getat(&conn->values, 0));
    EXPECT_STREQ(vbuf_tostring(&avg->strvalue), "1.50");
    // Encoding the decoded record again must give identical bytes, which also covers what the
    // checks above do not look at, such as the type and order of nested values.
    EXPECT_EQ(bytes, encode(back.d));
}

// For each input the table states whether a record comes back at all. Malformed or oversized input
// gives null, while well-formed input with an unexpected type or value gives a record without that
// item.
TEST_F(Eei, HostileInputIsRefused)
{
    struct Case {
        const char* label;
        std::string bytes;
        bool record;
    };
    // The length claims far exceed the octets present, so the decoder has to fail on them and not
    // reserve what they announce. In the row below INT64_MIN, 3B 80 followed by seven zeros is -1
    // - 2^63, one less than an int64_t can hold.
    const Case cases[] = {
        {"array at the top", octets({0x82, 0x01, 0x02}), false},
        {"integer at the top", octets({0x05}), false},
        {"truncated map", "\xBF" + text_key("cmd"), false},
        {"truncated string", octets({0xA1, 0x63, 'c', 'm'}), false},
        {"map claiming 2^32 pairs", octets({0xBB, 0, 0, 0, 1, 0, 0, 0, 0}), false},
        {"string claiming 2^62 bytes", octets({0xA1, 0x61, 'x', 0x5B, 0x40, 0, 0, 0, 0, 0, 0, 0}), false},
        {"trailing bytes", octets({0xA0, 0x00}), false},
        {"reserved additional info", octets({0xA1, 0x61, 'x', 0x1C}), false},
        {"stray break", octets({0xA1, 0x61, 'x', 0xFF}), false},
        {"odd indefinite map", octets({0xBF, 0x61, 'x', 0xFF}), false},
        {"bad chunk in indefinite text", octets({0xA1, 0x61, 'x', 0x7F, 0x41, 'a', 0xFF}), false},
        {"negative below INT64_MIN", octets({0xA1, 0x64, 'a', 'r', 'g', 's', 0xA1, 0x61, 'n', 0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}), false},
        {"cmd as text is ignored", octets({0xA1, 0x63, 'c', 'm', 'd', 0x61, '4'}), true},
        {"unknown cmd", octets({0xA1, 0x63, 'c', 'm', 'd', 0x18, 0xC8}), true},
        {"result -5", octets({0xA1, 0x66, 'r', 'e', 's', 'u', 'l', 't', 0x24}), true},
        {"float in args is skipped", octets({0xA1, 0x64, 'a', 'r', 'g', 's', 0xA1, 0x61, 'f', 0xF9, 0x3C, 0x00}), true},
        {"tagged value is skipped", octets({0xA1, 0x64, 'a', 'r', 'g', 's', 0xA1, 0x61, 't', 0xC1, 0x01}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Data d(eei_deserialize(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(d.d != nullptr, c.record);
    }
    // 0x81 is the head of an array with one element, so this is 200 arrays inside each other
    // around the integer 0. The bytes are complete CBOR; the nesting and the array at the top are
    // what must be turned down.
    std::string deep(200, '\x81');
    deep += '\x00';
    Data d(eei_deserialize(deep.data(), deep.size()));
    EXPECT_EQ(d.d, nullptr);
    // Nine octets: the map head, the key head, six letters and 0x24, which is -1 - 4 = -5. A short
    // negative is accepted although the server itself writes four octets after the head.
    Data r(eei_deserialize("\xA1\x66result\x24", 9));
    ASSERT_NE(r.d, nullptr);
    EXPECT_EQ(r->result, -5);
}

// Each group member becomes a pair of its own, and the pairs share the group's name as key. The
// encoder has to write both and must not merge or drop equal keys.
TEST_F(Eei, GroupMembersBecomeMapsNamedByTheGroup)
{
    connector_t* a = connector_create("smsc-a");
    connector_t* b = connector_create("smsc-b");
    connectoritem_t items[] = {{3, a}, {1, b}};
    pbuf_t members;
    // The items live on the stack, so the buffer must not own them; otherwise destroying it would
    // free memory that was never allocated.
    pbuf_init(&members, 2, 0, PBUF_NOTOWNED);
    pbuf_append(&members, &items[0]);
    pbuf_append(&members, &items[1]);
    vbuf_t name;
    vbuf_init0(&name);
    vbuf_append(&name, "grp");
    Data d(eei_data_create(EEI_CMD_CALL));
    eei_add_group(&name, &members, &d->groups);
    ASSERT_EQ(pbuf_size(d->groups), 2);
    std::string bytes = encode(d.d);
    zektest::TempDir dir;
    dir.write("m.cbor", bytes);
    std::string out = python("import cbor2, sys; print(cbor2.loads(open(sys.argv[1], 'rb').read())['groups'])",
                             {dir.file("m.cbor")});
    // Two members of one name: cbor2 keeps the last, the bytes hold both.
    EXPECT_EQ(out, "{'grp': {'name': b'smsc-b', 'weight': 1}}\n");
    EXPECT_NE(bytes.find("smsc-a"), std::string::npos);
    // The record still exists here and is freed at the end of the scope, after the connectors are
    // gone. The encoding had to be done before this point.
    vbuf_freeptr(&name);
    pbuf_destroy(&members);
    connector_free(a);
    connector_free(b);
}

TEST_F(Eei, NamedValueHelpers)
{
    // The list starts as null and the first append creates it, which is why the append functions
    // take the address of the pointer.
    pbuf_t* list = nullptr;
    eei_append_string(&list, "n", -1, "42", 2);
    eei_append_int(&list, "m", -1, 7);
    // An empty map is not added by eei_append_list, so the size stays 2. With eei_append_pair, as
    // used further up, an empty map is kept.
    eei_append_list(&list, eei_named_value_create_map("empty", -1));
    ASSERT_EQ(pbuf_size(list), 2);
    auto* n = static_cast<eei_named_value_t*>(pbuf_getat(list, 0));
    // The value is the text "42"; reading it as an integer parses it. Text that is no number, such
    // as "abc" below, gives the default passed in.
    EXPECT_EQ(eei_named_value_get_int(n, -1), 42);
    // The replacement changes the existing element in place, type included, so the pointer n taken
    // earlier stays valid and sees the 9.
    eei_named_value_map_replace_int(list, "n", 9);
    EXPECT_EQ(n->valuetype, EEI_TYPE_INT64);
    EXPECT_EQ(eei_named_value_get_int(n, -1), 9);
    EXPECT_EQ(eei_named_value_create_string("k", "", -1), nullptr);
    eei_named_value_t* word = eei_named_value_create_string("k", "abc", -1);
    EXPECT_EQ(eei_named_value_get_int(word, -1), -1);
    eei_named_value_free(word);
    pbuf_free(list);
}

TEST_F(Eei, BinaryTextMembersTravelAsByteStrings)
{
    // A binary TPDU or a message in another character set is no UTF-8: as
    // a text string it would be refused by strict readers, this one too.
    struct Case {
        const char* label;
        // A pointer to member lets one loop fill and read back a different field of the record for
        // each row.
        vbuf_t eei_data_t::*field;
        const char* key;
        std::string value;
        int head; // 0x60: text string, 0x40: byte string
    };
    // 0xFF never occurs in UTF-8, and 0xE4 would need continuation octets where 'i' follows, so
    // these two rows travel as byte strings. C3 A4 is a valid pair, so that route stays text.
    const Case cases[] = {
        {"binary tpdu", &eei_data_t::tpdu, "tpdu", octets({0x00, 0xFF, 0x80}), 0x40},
        {"latin-1 error text", &eei_data_t::error_message, "error_message", "f\xE4il", 0x40},
        {"utf-8 route", &eei_data_t::route, "route", "r\xC3\xA4tt", 0x60},
        {"ascii tpdu", &eei_data_t::tpdu, "tpdu", "\x01\x02", 0x60},
    };
    zektest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Data d(eei_data_create(EEI_CMD_NOOP));
        vbuf_append2(&(d.d->*c.field), c.value.data(), static_cast<int>(c.value.size()));
        std::string bytes = encode(d.d);
        // The head octet is the type plus the length: three octets of TPDU give 0x43, the five
        // octets of the route give 0x65. Values must stay below 24 octets for this sum to hold.
        EXPECT_EQ(hex(bytes),
                  hex(one_member(c.key, std::string(1, static_cast<char>(c.head + c.value.size())) + c.value)));
        Data back(eei_deserialize(bytes.data(), bytes.size()));
        ASSERT_NE(back.d, nullptr);
        const vbuf_t& got = back.d->*c.field;
        // The length is passed along because the binary TPDU starts with a zero octet, at which a
        // C string would already end.
        EXPECT_EQ(std::string(vbuf_notnull(&got), static_cast<size_t>(vbuf_length(&got))), c.value);
        dir.write("m.cbor", bytes);
        EXPECT_EQ(python("import cbor2, sys; v = cbor2.loads(open(sys.argv[1], 'rb').read())[sys.argv[2]]; "
                         "print((v if isinstance(v, bytes) else v.encode()).hex().upper())",
                         {dir.file("m.cbor"), c.key}),
                  hex(c.value) + "\n");
    }
}

// Rebuilds a message step by step from the item functions and compares it with what eei_serialize
// wrote. Bytes are compared, not meaning, so members must be added in the same order as in the
// message.
TEST_F(Eei, ItemFunctionsWriteWhatTheMessageHolds)
{
    zektest::Entry qe;
    qe_option_add(qe, XLP_KEY_DESTADDR, "123");
    qe_option_add(qe, XLP_KEY_EXTRA_DESTADDR, "4711");
    qe_option_addint64(qe, 4000, -(1LL << 40));
    qe_option_add(qe, XLP_KEY_PART_ID, "p1");
    qe_option_replaceint(qe, XLP_KEY_CHARCODE, 2);
    Data d(eei_data_create(EEI_CMD_NOOP));
    d->qe_client = qe.qe;
    eei_append_int(&d->args, "n", -1, 70000);
    eei_named_value_t* list = eei_named_value_create_array("l", -1);
    pbuf_append(&list->values, eei_named_value_create_string(nullptr, "x", -1));
    eei_append_pair(&d->args, list);
    std::string expected = encode(d.d);

    struct Serialized {
        std::string bytes;
        explicit Serialized(const cbor_item_t* item)
        {
            unsigned char* buffer = nullptr;
            size_t size = 0;
            // The return value is the number of octets written, while size receives the size of
            // the buffer; only the former may be used as length.
            size_t n = cbor_serialize_alloc(item, &buffer, &size);
            bytes.assign(reinterpret_cast<char*>(buffer), n);
            std::free(buffer);
        }
    };
    // The whole message from the item functions.
    cbor_item_t* map = cbor_new_indefinite_map();
    ASSERT_EQ(eei_cbor_add_qe(qe, map), 1);
    ASSERT_EQ(eei_map_add_pbuf(map, d->args, "args"), 1);
    EXPECT_EQ(hex(Serialized(map).bytes), hex(expected));
    cbor_decref(&map);

    // The per-option step with its collected arrays gives the same qe map.
    cbor_item_t* root = cbor_new_indefinite_map();
    // The option walk fills root directly, but keeps the message class, the character code and the
    // repeating options in info. These are added afterwards, since their final values are known
    // only once the walk has ended.
    eei_qe_info_t info{true, root, 1, 0, nullptr, nullptr, nullptr, nullptr};
    qe_foreach_option(qe, eei_cbor_add_qe_option, &info);
    ASSERT_TRUE(info.success);
    cbor_item_t* msgclass = eei_build_cbor_int(info.msgclass);
    cbor_item_t* charcode = eei_build_cbor_int(info.charcode);
    // cbor_map_add takes its own reference to key and value. cbor_move gives up the one held here
    // without freeing the item, so root ends up as the sole owner.
    ASSERT_TRUE(cbor_map_add(root, {cbor_move(cbor_build_string("MSGCLASS")), cbor_move(msgclass)}));
    ASSERT_TRUE(cbor_map_add(root, {cbor_move(cbor_build_string("CHARCODE")), cbor_move(charcode)}));
    for (auto [name, array] : {std::pair{"SMPPOPTION", info.smpp_option}, {"EXTRA_DESTADDR", info.extra_destaddr},
                               {"PART_ID", info.part_id}, {"CUSTOM_OPTION", info.custom_option}}) {
        // An array that no option needed is still null, and adding it must count as success. For
        // the others the reference held here remains after the call and is dropped below.
        EXPECT_EQ(eei_cbor_add_array(root, name, array), 1);
        if (array != nullptr)
            cbor_decref(&array);
    }
    std::string qe_map = Serialized(root).bytes;
    EXPECT_NE(expected.find(text_key("qe") + qe_map), std::string::npos) << hex(qe_map);
    cbor_decref(&root);

    // And a list read back from an item is the list that was written.
    cbor_item_t* args = nullptr;
    ASSERT_EQ(eei_pbuf_to_cbor(d->args, &args), 1);
    // Goes from list to item and back to a list, which then becomes the args of a fresh record.
    // Equal bytes show that neither direction loses a value.
    pbuf_t* back = eei_cbor_to_pbuf(args);
    ASSERT_NE(back, nullptr);
    Data again(eei_data_create(EEI_CMD_NOOP));
    again->args = back;
    EXPECT_EQ(hex(encode(again.d)), hex(one_member("args", Serialized(args).bytes)));
    cbor_decref(&args);
    cbor_item_t* number = eei_build_cbor_int(256);
    EXPECT_EQ(hex(Serialized(number).bytes), "190100");
    cbor_decref(&number);
}

// Draws the line between input that costs the whole message and input that costs one value. Broken
// UTF-8, unassigned simple values and tags, and integers beyond int64_t refuse the message;
// floats, false, known tags and odd keys are skipped.
TEST_F(Eei, PeerRepliesReadAsBefore)
{
    // What a reply may hold beyond the plain members, and what the record
    // makes of it.
    const std::string args = text_key("args");
    struct Case {
        const char* label;
        std::string bytes;
        bool record;
        int args;            // elements of args, -1: no list
        std::string route;   // the route read
    };
    // In the split row C3 and A9 form one character together, but each chunk has to be valid UTF-8
    // by itself. ED A0 80 would be the surrogate U+D800, which UTF-8 excludes.
    const Case cases[] = {
        {"invalid UTF-8 text value", octets({0xA1, 0x61, 'x', 0x62, 0xC3, 0x28}), false, -1, ""},
        {"invalid UTF-8 key", octets({0xA1, 0x62, 0xC3, 0x28, 0x01}), false, -1, ""},
        {"UTF-8 split across chunks", "\xA1" + args + octets({0xA1, 0x61, 'x', 0x7F, 0x61, 0xC3, 0x61, 0xA9, 0xFF}),
         false, -1, ""},
        {"surrogate in text", "\xA1" + args + octets({0xA1, 0x61, 'x', 0x63, 0xED, 0xA0, 0x80}), false, -1, ""},
        {"unassigned simple value", "\xA1" + args + octets({0xA1, 0x61, 'x', 0xE0}), false, -1, ""},
        {"simple value in its own byte", "\xA1" + args + octets({0xA1, 0x61, 'x', 0xF8, 0x20}), false, -1, ""},
        {"false is skipped", "\xA1" + args + octets({0xA2, 0x61, 'x', 0xF4, 0x61, 'y', 0x01}), true, 1, ""},
        {"double is skipped", "\xA1" + args + octets({0xA1, 0x61, 'x', 0xFB, 0, 0, 0, 0, 0, 0, 0, 0}), true, 0, ""},
        {"unassigned tag", "\xA1" + args + octets({0xA1, 0x61, 'x', 0xD2, 0x00}), false, -1, ""},
        {"tag of a tag is skipped", "\xA1" + args + octets({0xA1, 0x61, 'x', 0xC1, 0xC1, 0x01}), true, 0, ""},
        {"chunked byte string", "\xA1" + args + octets({0xA1, 0x61, 'x', 0x5F, 0x41, 'a', 0x40, 0x41, 'b', 0xFF}),
         true, 1, ""},
        {"keys that are no definite text", "\xA1" + args +
         octets({0xA3, 0x01, 0x02, 0xA0, 0x03, 0x7F, 0x61, 'x', 0xFF, 0x04}), true, 0, ""},
        {"args that is no map", octets({0xBF, 0x64, 'a', 'r', 'g', 's', 0x9F, 0x01, 0xFF, 0xFF}), true, -1, ""},
        {"later route wins", octets({0xA2, 0x65, 'r', 'o', 'u', 't', 'e', 0x61, 'a', 0x65, 'r', 'o', 'u', 't', 'e',
                                     0x42, 'b', 'c'}), true, -1, "bc"},
        {"route that is no string is empty", octets({0xA2, 0x65, 'r', 'o', 'u', 't', 'e', 0x61, 'a', 0x65, 'r', 'o',
                                                     'u', 't', 'e', 0x01}), true, -1, ""},
        {"integer above INT64_MAX", "\xA1" + args + octets({0xA1, 0x61, 'x', 0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0}), false,
         -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Data d(eei_deserialize(c.bytes.data(), c.bytes.size()));
        ASSERT_EQ(d.d != nullptr, c.record);
        if (d.d == nullptr)
            continue;
        // An args map whose pairs were all skipped leaves an empty list and counts 0. If args was
        // no map there is no list, which counts as -1.
        EXPECT_EQ(d->args != nullptr ? pbuf_size(d->args) : -1, c.args);
        EXPECT_EQ(std::string(vbuf_notnull(&d->route)), c.route);
    }
    // A dbprofile that is no named value leaves none; a command as a huge
    // negative number is none.
    std::string profiles = "\xA2" + text_key("dbprofile") + "\x01" + text_key("dbprofile") + "\xF5";
    Data db(eei_deserialize(profiles.data(), profiles.size()));
    ASSERT_NE(db.d, nullptr);
    EXPECT_EQ(db->dbprofile, nullptr);
    // The number is -1 - 2^63, as in the refused args row above, yet as cmd it only leaves the
    // command at EEI_CMD_NOOP. The 14 octets are the map head, four for the key, one integer head
    // and eight for the value.
    Data cmd(eei_deserialize(octets({0xA1, 0x63, 'c', 'm', 'd', 0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}).data(), 14));
    ASSERT_NE(cmd.d, nullptr);
    EXPECT_EQ(cmd->cmd, EEI_CMD_NOOP);
}

}  // namespace
