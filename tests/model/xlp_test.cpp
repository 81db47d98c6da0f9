/*
 * Checks the option model without a network: the keyword dictionary, single options, holders of
 * options, and their printed forms. Tests of fixture Xlp run between xlp_init_options and
 * xlp_options_shutdown, because they look up keywords; the XlpOption, XlpHolder and XlpPrint tests
 * use plain key numbers and do without the dictionary. An option carries a key, a typed value, a
 * state (NEW, SAVED or UPDATED) and a deleted mark, and the holder tests show how state and mark
 * together decide what a delete, a replace or a read does. Most tests walk a table of cases, so a
 * new case is usually one more row. Buffer and Holder release what they embed when they go out of
 * scope, also when an ASSERT leaves the test early.
 */
#include "model/xlp.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Key numbers as the dictionary has them. They are written out here rather than looked up, so a
// changed number in the dictionary makes the tests fail.
constexpr int ID = 1, DESTADDR = 8, UDH = 14, MESSAGE = 16, DLR = 19, USERNAME = 22, STATUS = 61;
constexpr int ROUTE = 38, XUSERNAME = 119, CHARGE = 191, CHARGE_COST = 192, CHARGE_PRICE_ID = 193;
constexpr int CHARGE_RESELLER = 201, CUSTOM_OPTION = 199;
// Number 7 lies in the range of keys but has no row, so lookups of its name give null while
// options with this key can still be stored and printed.
constexpr int UNNAMED = 7; /* a valid key without keyword */

/* The dictionary exists for the whole program, as in the server. */
struct Xlp : ::testing::Test {
    static void SetUpTestSuite() { xlp_init_options(); }
    static void TearDownTestSuite() { xlp_options_shutdown(); }
};

/* An embedded buffer released at the end of the test. */
struct Buffer {
    vbuf_t b;
    Buffer() { vbuf_init0(&b); }
    ~Buffer() { vbuf_freeptr(&b); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // Built with the explicit length, so zero bytes inside the buffer survive the comparison; a
    // plain C string would end at the first one.
    std::string str() const { return std::string(vbuf_tostring(&b), vbuf_length(&b)); }
};

/* A holder released at the end of the test. */
struct Holder {
    xlp_oh_t oh;
    explicit Holder(int size = 0) { xlp_oh_init(&oh, size); }
    ~Holder() { xlp_oh_destroy(&oh); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // Reads the array directly instead of through the readers, so entries marked as deleted show
    // up too. The tests use this to tell a marked entry from a removed one.
    std::vector<int> keys() const
    {
        std::vector<int> out;
        for (int i = 0; i < oh.noptions; i++)
            out.push_back(oh.options[i]->key);
        return out;
    }
};

// Takes the length from xlp_option_get2 to keep embedded zero bytes, and returns "(absent)" for a
// null so that a missing value differs from an empty text.
std::string text_of(const xlp_option_t* option)
{
    int len = 0;
    const char* p = xlp_option_get2(option, &len);
    return p ? std::string(p, len) : std::string("(absent)");
}

// A text is tried as a keyword and as a number whose prefix sets the base: 0x13 is 16 + 3 = 19 and
// 023 is 2 * 8 + 3 = 19, both DLR. Text that is neither, or has a tail as in 19abc, gives 0. A
// number too large for an int gives -1: 4294967296 is 2^32 and would otherwise wrap to 0, the
// answer for "no key".
TEST_F(Xlp, KeysFromKeywordsAndNumbers)
{
    struct Case {
        const char* text;
        int key;
    } cases[] = {
        {"DLR", DLR},
        {"19", DLR},
        {"0x13", DLR},
        {"023", DLR},
        {"ORIGINAL_DLR", 228},
        {"229", 229},
        {"dlr", 0},
        {"NOSUCHKEYWORD", 0},
        {"", 0},
        {"19abc", 0},
        {"99999999999999999999", -1},
        {"4294967296", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xlp_getkey(c.text), c.key) << c.text;
        EXPECT_EQ(xlp_option_key_get(c.text), c.key) << c.text;
    }
    EXPECT_EQ(xlp_getkey(nullptr), 0);
}

// Finding a row is stricter than finding a key: "7" is a usable key number, but without a row the
// answer is null. The numbers -1 and 300 must give null as well, not an access outside the table.
TEST_F(Xlp, RowsFromTextAreCaseSensitive)
{
    struct Case {
        const char* text;
        int key; /* 0: no row */
    } cases[] = {
        {"DLR", DLR}, {"0x13", DLR}, {"dlr", 0}, {"7", 0}, {"0", 0}, {"-1", 0}, {"300", 0},
    };
    for (const auto& c : cases) {
        xlp_kwh_t* kwh = xlp_getkwh(c.text);
        if (c.key == 0)
            EXPECT_EQ(kwh, nullptr) << c.text;
        else
            EXPECT_EQ(kwh ? kwh->key : -1, c.key) << c.text;
    }
    EXPECT_EQ(xlp_getkwh(nullptr), nullptr);
}

TEST_F(Xlp, EveryRowIsFoundByKeyAndByKeyword)
{
    int rows = 0;
    // The scan starts below 0 and runs past the last key on purpose, so the bounds checks of
    // xlp_getkwhfromkey are exercised at both ends.
    for (int key = -5; key < 300; key++) {
        xlp_kwh_t* kwh = xlp_getkwhfromkey(key);
        if (!kwh)
            continue;
        rows++;
        EXPECT_EQ(kwh->key, key);
        // Compares row addresses, not names. If two rows shared a keyword, the lookup by text
        // could return only one of them and the other would fail here.
        EXPECT_EQ(xlp_getkwh(kwh->keyword), kwh) << kwh->keyword;
        EXPECT_STREQ(xlp_getkeyword(key), kwh->keyword);
    }
    // The exact number of rows, so adding or removing a keyword in the dictionary means changing
    // this count as well.
    EXPECT_EQ(rows, 205);
}

// The two flags are independent: ID has both, USERNAME only the system flag, SOURCEADDR only the
// column flag and DESTADDR neither. A null row answers 0 to both questions.
TEST_F(Xlp, RowFlags)
{
    struct Case {
        int key;
        const char* keyword;
        int system, dbcolumn;
    } cases[] = {
        {ID, "ID", 1, 1},           {2, "SOURCEADDR", 0, 1},     {DESTADDR, "DESTADDR", 0, 0},
        {USERNAME, "USERNAME", 1, 0}, {STATUS, "STATUS", 1, 1}, {129, "DESTADDRTYPE", 1, 0},
        {128, "SOURCEADDRTYPE", 0, 0}, {226, "ORIGINAL_CHARCODE", 1, 0},
    };
    for (const auto& c : cases) {
        xlp_kwh_t* kwh = xlp_getkwhfromkey(c.key);
        ASSERT_NE(kwh, nullptr) << c.keyword;
        EXPECT_STREQ(kwh->keyword, c.keyword);
        EXPECT_EQ(xlp_issystemkwh(kwh), c.system) << c.keyword;
        EXPECT_EQ(xlp_isdbcolumnkwh(kwh), c.dbcolumn) << c.keyword;
    }
    EXPECT_EQ(xlp_issystemkwh(nullptr), 0);
    EXPECT_EQ(xlp_isdbcolumnkwh(nullptr), 0);
}

// With a keyword, the name is returned and also copied into the buffer if there is one. Without a
// keyword, the key is written in hexadecimal, which needs the buffer: 0xE5 gives "0xe5", and a
// null buffer leaves nothing to return but null.
TEST_F(Xlp, KeywordOrNumberIntoCallersBuffer)
{
    char name[XLP_KEYWORD_MAX];
    EXPECT_STREQ(xlp_getkeyword2(DLR, name), "DLR");
    EXPECT_STREQ(name, "DLR");
    EXPECT_STREQ(xlp_getkeyword2(DLR, nullptr), "DLR");
    EXPECT_EQ(xlp_getkeyword2(0xE5, name), name);
    EXPECT_STREQ(name, "0xe5");
    EXPECT_EQ(xlp_getkeyword2(UNNAMED, nullptr), nullptr);
    EXPECT_EQ(xlp_getkeyword(UNNAMED), nullptr);
}

TEST_F(Xlp, OptionsAPlugInAnswerMaySet)
{
    struct Case {
        int key;
        int settable;
    } cases[] = {
        {DESTADDR, 1}, {CHARGE_PRICE_ID, 1}, {ROUTE, 1},     {XUSERNAME, 1}, {CHARGE, 1},
        {CHARGE_COST, 1}, {CHARGE_RESELLER, 1}, {ID, 0}, {USERNAME, 0}, {STATUS, 0}, {59, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xlp_is_user_settable(xlp_getkwhfromkey(c.key)), c.settable) << xlp_getkeyword(c.key);
    // A null row counts as settable, so the check refuses only options the dictionary knows and
    // excludes. Callers that want to refuse unknown keys have to test for the null themselves.
    EXPECT_EQ(xlp_is_user_settable(nullptr), 1);
}

// Numbers outside 0 to 10 read as UNKNOWN. In the other direction names match in any case, unlike
// keywords, and a number is taken over without checking that a name exists for it, as 99 shows.
TEST_F(Xlp, StatusNames)
{
    // The index is the status number. The last two entries stand for 11 and 12, just past the last
    // named status.
    const char* names[] = {"UNKNOWN", "DELIVERED", "INPROCESS", "FAILED", "DELETED", "EXPIRED", "REJECTED",
                           "CANCELED", "QUEUED", "ORPHANED", "RELAYED", "UNKNOWN", "UNKNOWN"};
    for (int status = 0; status <= 12; status++)
        EXPECT_STREQ(xlp_getstatusstr(status), names[status]) << status;
    EXPECT_STREQ(xlp_getstatusstr(-1), "UNKNOWN");

    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"delivered", XLP_STATUS_DELIVERED}, {"Expired", XLP_STATUS_EXPIRED}, {"RELAYED", XLP_STATUS_RELAYED},
        {"unknown", XLP_STATUS_UNKNOWN},     {"99", 99},                      {"3", XLP_STATUS_FAILED},
        {"", XLP_STATUS_NOT_SET},            {"-1", XLP_STATUS_NOT_SET},      {"QUEUED ", XLP_STATUS_NOT_SET},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xlp_getstatus(c.text), c.status) << "'" << c.text << "'";
    EXPECT_EQ(xlp_getstatus(nullptr), XLP_STATUS_UNKNOWN);
}

// A response has the number of its request plus 100: 1 and 101, 38 and 138. Gaps carry over, so 15
// and 115 are both UNKNOWN, and so is 100, the would-be response to 0. The rule applies once only:
// 201 is not a response to 101.
TEST_F(Xlp, OperationNames)
{
    struct Case {
        int op;
        const char* name;
    } cases[] = {
        {1, "LOGON"},          {101, "LOGON_RESP"},     {14, "GETROUTELOG"},        {20, "PBCREATE"},
        {38, "GETVELTRUMINFO"}, {138, "GETVELTRUMINFO_RESP"}, {0, "UNKNOWN"},       {15, "UNKNOWN"},
        {100, "UNKNOWN"},      {115, "UNKNOWN"},        {139, "UNKNOWN"},           {201, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(xlp_opname(c.op), c.name) << c.op;
}

// An option created with just a key has no value and reports itself as deleted until something is
// stored. The readers then hand back the caller's default, which differs per call here so that a
// mixed-up default would show.
TEST(XlpOption, FreshOptionIsAbsent)
{
    xlp_option_t* option = xlp_option_create(DLR);
    EXPECT_EQ(option->valuetype, XLP_TYPE_NONE);
    EXPECT_EQ(option->state, XLP_STATE_NEW);
    EXPECT_EQ(xlp_option_isdeleted(option), 1);
    EXPECT_EQ(xlp_option_get(option), nullptr);
    // Starts at -1 to prove that xlp_option_get2 writes the length even when it returns null.
    int len = -1;
    EXPECT_EQ(xlp_option_get2(option, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(xlp_option_getint(option, -7), -7);
    EXPECT_EQ(xlp_option_getint64(option, -8), -8);
    EXPECT_EQ(xlp_option_gettime(option, 9), 9);
    xlp_option_setint(option, 1);
    EXPECT_EQ(xlp_option_isdeleted(option), 0);
    EXPECT_STREQ(xlp_option_get(option), "1");
    xlp_option_free(option);
    xlp_option_free(nullptr);
    EXPECT_EQ(xlp_option_isdeleted(nullptr), 0);
}

// Numbers are rendered as decimal text on reading while the value type stays what it was. INT_MIN
// is the longest int with its sign and ten digits, and 1 << 40 needs the 64-bit path.
TEST(XlpOption, EveryValueReadsAsText)
{
    struct Case {
        const char* label;
        xlp_option_t* option;
        xlp_type_t type;
        std::string text;
    } cases[] = {
        {"int", xlp_option_create_int(DLR, -42), XLP_TYPE_INT, "-42"},
        {"int minimum", xlp_option_create_int(DLR, INT_MIN), XLP_TYPE_INT, "-2147483648"},
        {"int64", xlp_option_create_int64(ID, int64_t(1) << 40), XLP_TYPE_INT64, "1099511627776"},
        {"time", xlp_option_create_time(21, 1700000000), XLP_TYPE_TIME, "1700000000"},
        {"string with a zero byte", xlp_option_create_string(MESSAGE, "ab\0cd", 5), XLP_TYPE_STRING,
         std::string("ab\0cd", 5)},
        {"string of the text's length", xlp_option_create_string(MESSAGE, "hello", -1), XLP_TYPE_STRING, "hello"},
        {"string without bytes", xlp_option_create_string(MESSAGE, nullptr, 0), XLP_TYPE_STRING, ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.option->valuetype, c.type) << c.label;
        EXPECT_EQ(text_of(c.option), c.text) << c.label;
        EXPECT_EQ(c.option->state, XLP_STATE_NEW) << c.label;
        xlp_option_free(c.option);
    }
}

// Narrowing depends on the stored type. An int64 or a number in a text is clamped to the int
// range, while a time is cut to its low 32 bits, so 2^32 + 5 reads as 5 and not as INT_MAX. Text
// is read like strtol does: leading blanks skipped, the tail ignored, and the default returned if
// no digits are found.
TEST(XlpOption, ReadersConvertBetweenTypes)
{
    struct Case {
        const char* label;
        xlp_option_t* option;
        int as_int;
        int64_t as_int64;
    } cases[] = {
        {"int64 above the int range", xlp_option_create_int64(ID, int64_t(INT_MAX) + 5), INT_MAX,
         int64_t(INT_MAX) + 5},
        {"int64 below the int range", xlp_option_create_int64(ID, int64_t(INT_MIN) - 5), INT_MIN,
         int64_t(INT_MIN) - 5},
        {"time keeps its low 32 bits as int", xlp_option_create_time(21, (time_t(1) << 32) + 5), 5,
         (int64_t(1) << 32) + 5},
        {"int widened", xlp_option_create_int(DLR, -3), -3, -3},
        {"leading number of a text", xlp_option_create_string(DLR, "  42abc", -1), 42, 42},
        {"negative text", xlp_option_create_string(DLR, "-7", -1), -7, -7},
        {"text without number", xlp_option_create_string(DLR, "abc", -1), -99, -99},
        {"text beyond 64 bits saturates", xlp_option_create_string(ID, "99999999999999999999", -1), INT_MAX,
         INT64_MAX},
        {"text beyond the int range", xlp_option_create_string(ID, "-3000000000", -1), INT_MIN, -3000000000LL},
    };
    for (auto& c : cases) {
        EXPECT_EQ(xlp_option_getint(c.option, -99), c.as_int) << c.label;
        EXPECT_EQ(xlp_option_getint64(c.option, -99), c.as_int64) << c.label;
        EXPECT_EQ(xlp_option_gettime(c.option, -99), static_cast<time_t>(c.as_int64)) << c.label;
        xlp_option_free(c.option);
    }
}

// The state tells what still has to be stored. It moves from SAVED to UPDATED when a store changes
// the value or its type, and a NEW option remains NEW since it has not been saved in any form yet.
// The steps build on each other, so their order matters.
TEST(XlpOption, StateFollowsTheStores)
{
    xlp_option_t* option = xlp_option_create_int(DLR, 1);
    xlp_option_setint(option, 2);
    EXPECT_EQ(option->state, XLP_STATE_NEW) << "a NEW option stays NEW when changed";
    // Asking for UPDATED on a NEW option has no effect; otherwise an option that was never saved
    // would look like one that was.
    xlp_option_setstate(option, XLP_STATE_UPDATED);
    EXPECT_EQ(option->state, XLP_STATE_NEW);

    // SAVED is accepted from NEW as well as from UPDATED. The test returns to it before most
    // steps, so that the next store starts from a state in which a change is visible.
    xlp_option_setstate(option, XLP_STATE_SAVED);
    xlp_option_setdeleted(option, 1);
    xlp_option_setint(option, 2);
    EXPECT_EQ(option->state, XLP_STATE_SAVED) << "the same value changes nothing";
    EXPECT_EQ(xlp_option_isdeleted(option), 0) << "but the deleted mark goes";

    xlp_option_setint64(option, 2);
    EXPECT_EQ(option->state, XLP_STATE_UPDATED) << "another type is a change";
    xlp_option_setstate(option, XLP_STATE_SAVED);
    // The text "2" reads the same as the number 2 stored before, yet it counts as a change because
    // the type differs.
    xlp_option_setstring(option, "2", 1);
    EXPECT_EQ(option->state, XLP_STATE_UPDATED);

    xlp_option_setstate(option, XLP_STATE_SAVED);
    xlp_option_setstring(option, "2", 1);
    EXPECT_EQ(option->state, XLP_STATE_SAVED);
    xlp_option_setstring(option, nullptr, 1);
    EXPECT_EQ(option->state, XLP_STATE_SAVED) << "no bytes and the same length empties quietly";
    EXPECT_EQ(text_of(option), "");
    // The value is already empty, but this call still counts as a change: the length passed in
    // takes part in the comparison even when there are no bytes.
    xlp_option_setstring(option, nullptr, 4);
    EXPECT_EQ(option->state, XLP_STATE_UPDATED);

    xlp_option_setstate(option, XLP_STATE_SAVED);
    xlp_option_settime(option, 100);
    EXPECT_EQ(option->state, XLP_STATE_UPDATED);
    xlp_option_setstate(option, XLP_STATE_SAVED);
    xlp_option_settime(option, 100);
    EXPECT_EQ(option->state, XLP_STATE_SAVED);
    xlp_option_free(option);
}

// There are two ways to copy. xlp_option_dup allocates a new option and takes the state along;
// xlp_option_init_from fills an option the caller owns and starts it as NEW. In both, the copy has
// its own bytes.
TEST(XlpOption, CopiesAreDeep)
{
    // The text has 34 characters, so it needs memory outside the option itself. A copy that merely
    // shared this memory would be damaged by the later change or release of its source.
    xlp_option_t* option = xlp_option_create_string(MESSAGE, "a text longer than the inline area", -1);
    xlp_option_setstate(option, XLP_STATE_SAVED);
    xlp_option_t* copy = xlp_option_dup(option);
    xlp_option_setstring(option, "changed", -1);
    EXPECT_EQ(text_of(copy), "a text longer than the inline area");
    EXPECT_EQ(copy->state, XLP_STATE_SAVED);
    EXPECT_EQ(copy->key, MESSAGE);

    // Lives on the stack, so it is emptied with xlp_option_clear and must not go to
    // xlp_option_free.
    xlp_option_t embedded;
    xlp_option_init_from(&embedded, copy);
    EXPECT_EQ(embedded.key, MESSAGE);
    EXPECT_EQ(embedded.state, XLP_STATE_NEW);
    EXPECT_EQ(text_of(&embedded), "a text longer than the inline area");
    xlp_option_clear(&embedded);
    EXPECT_EQ(vbuf_length(&embedded.vbuf), 0);
    // A cleared option can be filled again. That is why a second clear follows: the new value has
    // to be released too.
    xlp_option_setint(&embedded, 5);
    EXPECT_EQ(text_of(&embedded), "5");
    xlp_option_clear(&embedded);

    xlp_option_t absent;
    xlp_option_t* fresh = xlp_option_create(DLR);
    // Copying an option without a value gives one without a value, not one with an empty text.
    xlp_option_init_from(&absent, fresh);
    EXPECT_EQ(xlp_option_get(&absent), nullptr);
    xlp_option_clear(&absent);
    xlp_option_free(fresh);
    xlp_option_free(option);
    xlp_option_free(copy);
    EXPECT_EQ(xlp_option_dup(nullptr), nullptr);
}

// The smallest capacity is 8, even if 3 is asked for. A new size is the old one plus half plus 2:
// 8 + 4 + 2 = 14, then 14 + 7 + 2 = 23. The array grows one entry before it is full, on the 8th
// and the 14th append, so one slot stays free.
TEST(XlpHolder, GrowsByHalfPlusTwo)
{
    Holder h(3);
    EXPECT_EQ(h.oh.maxoptions, 8);
    std::vector<int> capacity;
    for (int i = 1; i <= 15; i++) {
        xlp_option_addint(&h.oh, DLR, i);
        capacity.push_back(h.oh.maxoptions);
    }
    EXPECT_EQ(capacity, (std::vector<int>{8, 8, 8, 8, 8, 8, 8, 14, 14, 14, 14, 14, 14, 23, 23}));
    EXPECT_EQ(h.oh.noptions, 15);
    // A negative size is refused with null, not raised to the minimum.
    EXPECT_EQ(xlp_options_alloc(-1), nullptr);
}

TEST(XlpHolder, ZeroedHolderGetsItsArrayOnFirstAppend)
{
    // Zeroed memory is a valid empty holder: no call of xlp_oh_init comes first, so the append has
    // to cope with a null array and a capacity of 0.
    xlp_oh_t oh = {};
    xlp_option_add(&oh, DLR, "1");
    EXPECT_GE(oh.maxoptions, 8);
    EXPECT_STREQ(xlp_oh_get(&oh, DLR), "1");
    xlp_oh_destroy(&oh);
}

// Appending does not look for an existing entry, so a key may occur several times in the order of
// the calls. Readers return the first entry that is not deleted, or the default. Keys of 0 or less
// and a null holder are refused with null.
TEST(XlpHolder, AppendersKeepEveryEntryAndReadersTakeTheFirst)
{
    Holder h;
    EXPECT_EQ(xlp_option_add(&h.oh, 0, "x"), nullptr);
    EXPECT_EQ(xlp_option_addint(&h.oh, -1, 1), nullptr);
    EXPECT_EQ(xlp_option_add(nullptr, DLR, "x"), nullptr);
    xlp_option_add(&h.oh, DESTADDR, "4670001");
    // The length limits what is taken: 7 of the 10 bytes, so the value becomes 4670002.
    xlp_option_add2(&h.oh, DESTADDR, "4670002xyz", 7);
    vbuf_t buf;
    vbuf_init0(&buf);
    vbuf_append(&buf, "from a buffer");
    xlp_option_addbuf(&h.oh, MESSAGE, &buf);
    // Released before the value is read back, which works only because the option holds its own
    // copy of the bytes.
    vbuf_freeptr(&buf);
    xlp_option_addint(&h.oh, DLR, 1);
    xlp_option_addint64(&h.oh, ID, INT64_MAX);
    xlp_option_addtime(&h.oh, 21, 12345);
    // A null text is stored as an empty value. The entry exists and reads as "", unlike a key that
    // was not added, which reads as null.
    xlp_option_add(&h.oh, 97, nullptr);
    EXPECT_EQ(h.keys(), (std::vector<int>{DESTADDR, DESTADDR, MESSAGE, DLR, ID, 21, 97}));

    EXPECT_STREQ(xlp_oh_get(&h.oh, DESTADDR), "4670001");
    // With the first DESTADDR marked, the reader below has to pass over it and find the second.
    xlp_option_setdeleted(xlp_option_get0(&h.oh, DESTADDR), 1);
    int len = 0;
    EXPECT_STREQ(xlp_oh_get2(&h.oh, DESTADDR, &len), "4670002");
    EXPECT_EQ(len, 7);
    EXPECT_STREQ(xlp_oh_get(&h.oh, MESSAGE), "from a buffer");
    EXPECT_EQ(xlp_oh_getint(&h.oh, DLR, -1), 1);
    EXPECT_EQ(xlp_oh_getint64(&h.oh, ID, -1), INT64_MAX);
    EXPECT_EQ(xlp_oh_gettime(&h.oh, 21, -1), 12345);
    EXPECT_STREQ(xlp_oh_get(&h.oh, 97), "");
    EXPECT_EQ(xlp_oh_get(&h.oh, UNNAMED), nullptr);
    EXPECT_EQ(xlp_oh_getint(&h.oh, UNNAMED, -5), -5);
    EXPECT_EQ(xlp_oh_getint(nullptr, DLR, -5), -5);

    // The last argument of xlp_option_getraw says whether deleted entries count: 1 finds the
    // marked first entry, 0 goes on to the next live one.
    EXPECT_EQ(xlp_option_getraw(&h.oh, DESTADDR, 1), h.oh.options[0]);
    EXPECT_EQ(xlp_option_getraw(&h.oh, DESTADDR, 0), h.oh.options[1]);
    EXPECT_EQ(xlp_oh_get_deleted(&h.oh, DESTADDR), h.oh.options[0]);
    EXPECT_EQ(xlp_oh_get_deleted(&h.oh, MESSAGE), nullptr);
}

// Breaks the time down with localtime_r, so the result matches only if xlp_option_addtm takes the
// fields as local time too. Going through the machine's own zone keeps the test independent of
// where it runs.
TEST(XlpHolder, LocalTimeIsConverted)
{
    time_t t = 1700000000;
    struct tm local;
    localtime_r(&t, &local);
    Holder h;
    xlp_option_addtm(&h.oh, 21, &local);
    EXPECT_EQ(xlp_oh_gettime(&h.oh, 21, 0), t);
}

// A replace writes into the first entry of its key even if that is marked as deleted, and clears
// the mark. Reusing the entry keeps it SAVED or UPDATED, so the stored value can be updated
// instead of being added a second time. Without an entry of the key, it appends.
TEST(XlpHolder, ReplacersReuseTheFirstEntryEvenWhenDeleted)
{
    Holder h;
    xlp_option_add(&h.oh, DESTADDR, "a");
    xlp_option_add(&h.oh, DESTADDR, "b");
    // The entries must be SAVED before the delete. As NEW ones they would be removed, and there
    // would be no marked entry left to reuse.
    xlp_oh_saved(&h.oh);
    xlp_option_delete(&h.oh, DESTADDR);
    ASSERT_EQ(xlp_oh_get(&h.oh, DESTADDR), nullptr);

    xlp_option_t* first = h.oh.options[0];
    EXPECT_EQ(xlp_option_replace(&h.oh, DESTADDR, "c"), first);
    EXPECT_STREQ(xlp_oh_get(&h.oh, DESTADDR), "c");
    EXPECT_EQ(first->state, XLP_STATE_UPDATED);
    // Only the first entry is revived; the second DESTADDR keeps its deleted mark.
    EXPECT_EQ(xlp_option_isdeleted(h.oh.options[1]), 1);

    // DLR is not there yet, so this call appends at index 2. The next two calls rewrite that same
    // entry, which ends with the type of the last store.
    EXPECT_EQ(xlp_option_replaceint(&h.oh, DLR, 3), h.oh.options[2]);
    xlp_option_replaceint64(&h.oh, DLR, 4);
    xlp_option_replacetime(&h.oh, DLR, 5);
    xlp_option_replace2(&h.oh, MESSAGE, "xyz", 2);
    EXPECT_EQ(h.keys(), (std::vector<int>{DESTADDR, DESTADDR, DLR, MESSAGE}));
    EXPECT_EQ(h.oh.options[2]->valuetype, XLP_TYPE_TIME);
    EXPECT_STREQ(xlp_oh_get(&h.oh, MESSAGE), "xy");

    // Hands a finished option over to the holder, which is why the test does not free it. It takes
    // the place of an existing DLR; with UNNAMED, which has no entry yet, it goes to the end.
    xlp_oh_replace0(&h.oh, xlp_option_create_int(DLR, 9));
    EXPECT_EQ(xlp_oh_getint(&h.oh, DLR, 0), 9);
    xlp_oh_replace0(&h.oh, xlp_option_create_int(UNNAMED, 1));
    EXPECT_EQ(h.keys(), (std::vector<int>{DESTADDR, DESTADDR, DLR, MESSAGE, UNNAMED}));
    // Replaces an entry with itself. Freeing the old option before storing the new one would leave
    // a dangling pointer here.
    xlp_oh_replace0(&h.oh, h.oh.options[4]);
    EXPECT_EQ(xlp_oh_getint(&h.oh, UNNAMED, 0), 1);

    // A null text means delete, so there is no option to return. Compare xlp_option_add, where a
    // null text gives an empty value.
    EXPECT_EQ(xlp_option_replace(&h.oh, MESSAGE, nullptr), nullptr);
    EXPECT_EQ(xlp_oh_get(&h.oh, MESSAGE), nullptr);
    xlp_oh_replace0(nullptr, xlp_option_create_int(DLR, 1));
}

// Entries that were never saved disappear from the array, while saved ones stay with a mark so
// that the deletion can still be carried out where they are stored. Of three DESTADDR entries one
// was saved, so one remains; the MESSAGE between the two NEW ones checks that removal during the
// scan skips nothing.
TEST(XlpHolder, DeleteRemovesNewEntriesAndMarksStoredOnes)
{
    Holder h;
    xlp_option_add(&h.oh, DESTADDR, "saved");
    xlp_option_add(&h.oh, DLR, "1");
    xlp_oh_saved(&h.oh);
    xlp_option_add(&h.oh, DESTADDR, "new");
    xlp_option_add(&h.oh, MESSAGE, "m");
    xlp_option_add(&h.oh, DESTADDR, "new too");
    xlp_option_delete(&h.oh, DESTADDR);
    EXPECT_EQ(h.keys(), (std::vector<int>{DESTADDR, DLR, MESSAGE}));
    EXPECT_EQ(xlp_option_isdeleted(h.oh.options[0]), 1);
    EXPECT_EQ(xlp_oh_get(&h.oh, DESTADDR), nullptr);
    // The mark hides the value from the readers, but the bytes remain in the buffer, as the next
    // check shows.
    EXPECT_EQ(text_of(xlp_oh_get_deleted(&h.oh, DESTADDR)), "(absent)");
    EXPECT_STREQ(vbuf_tostring(&xlp_oh_get_deleted(&h.oh, DESTADDR)->vbuf), "saved");
    // Key 0 and a null holder are ignored; neither may act as a wildcard that touches other
    // entries.
    xlp_option_delete(&h.oh, 0);
    xlp_option_delete(nullptr, DLR);
    EXPECT_EQ(h.oh.noptions, 3);
}

TEST(XlpHolder, TextsOfAKeyAndArraysOfOptions)
{
    Holder h;
    xlp_option_add(&h.oh, DESTADDR, "1");
    xlp_option_add(&h.oh, DLR, "x");
    xlp_option_add(&h.oh, DESTADDR, "2");
    xlp_option_add(&h.oh, DESTADDR, "3");
    xlp_oh_saved(&h.oh);
    xlp_option_setdeleted(h.oh.options[2], 1);
    // Not owned: the array only borrows the texts, which belong to the options, so freeing it
    // leaves the holder intact.
    pbuf_t* texts = pbuf_create(4, 0, PBUF_NOTOWNED);
    EXPECT_EQ(xlp_option_getpbuf(&h.oh, DESTADDR, texts), 2);
    ASSERT_EQ(pbuf_size(texts), 2);
    // Compares pointers, proving that the texts are not copied. They are good only as long as
    // their options stay unchanged.
    EXPECT_EQ(pbuf_getat(texts, 0), xlp_option_get(h.oh.options[0]));
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(texts, 1)), "3");
    pbuf_free(texts);

    pbuf_t* options = nullptr;
    // The array is created by the first call that has a text to add. A null text adds nothing and
    // leaves the pointer null.
    xlp_option_add2pbuf(&options, DESTADDR, nullptr);
    EXPECT_EQ(options, nullptr);
    xlp_option_add2pbuf(&options, DESTADDR, "46700");
    // Seven bytes: five letters, a zero byte and an x. The explicit length carries the part after
    // the zero byte.
    xlp_option_add2pbuf2(&options, MESSAGE, "bytes\0x", 7);
    ASSERT_EQ(pbuf_size(options), 2);
    EXPECT_EQ(text_of(static_cast<xlp_option_t*>(pbuf_getat(options, 1))), std::string("bytes\0x", 7));
    pbuf_free(options);
}

TEST(XlpHolder, DuplicateCopySortAndSaved)
{
    Holder h;
    xlp_option_add(&h.oh, MESSAGE, "m");
    xlp_option_add(&h.oh, DESTADDR, "d1");
    xlp_option_add(&h.oh, DLR, "1");
    xlp_option_add(&h.oh, DESTADDR, "d2");
    xlp_oh_saved(&h.oh);
    // DLR is SAVED at this point, so it stays as a marked entry. The duplicate, copy and sort
    // checks below all depend on it.
    xlp_option_delete(&h.oh, DLR);
    h.oh.flags = XLP_OH_PERSISTED;
    EXPECT_EQ(xlp_oh_persisted(&h.oh), 1);
    EXPECT_EQ(xlp_oh_persisted(nullptr), 0);

    xlp_oh_t* dup = xlp_oh_duplicate(&h.oh);
    ASSERT_NE(dup, nullptr);
    ASSERT_EQ(dup->noptions, 4);
    EXPECT_EQ(xlp_option_isdeleted(dup->options[2]), 1) << "deleted entries are copied too";
    EXPECT_NE(dup->options[0], h.oh.options[0]);
    xlp_options_free(dup);
    EXPECT_EQ(xlp_oh_duplicate(nullptr), nullptr);

    // xlp_oh_copy differs from xlp_oh_duplicate: it puts the given id in front as option ID and
    // leaves deleted entries out, so DLR is missing. The states are carried over.
    Holder copy;
    xlp_oh_copy("12345", &h.oh, &copy.oh);
    EXPECT_EQ(copy.keys(), (std::vector<int>{ID, MESSAGE, DESTADDR, DESTADDR}));
    EXPECT_STREQ(xlp_oh_get(&copy.oh, ID), "12345");
    EXPECT_EQ(copy.oh.options[1]->state, XLP_STATE_SAVED);

    // Sorts by key number, here 8, 8, 16, 19, and moves the deleted DLR along with the rest.
    xlp_oh_sort(&h.oh);
    EXPECT_EQ(h.keys(), (std::vector<int>{DESTADDR, DESTADDR, MESSAGE, DLR}));
    EXPECT_STREQ(xlp_oh_get(&h.oh, DESTADDR), "d1") << "equal keys keep their order";

    xlp_option_add(&h.oh, UNNAMED, "new");
    // Marks the NEW entry as SAVED but does not purge deleted ones: DLR is still there with its
    // mark afterwards.
    xlp_oh_saved(&h.oh);
    EXPECT_EQ(xlp_option_get0(&h.oh, UNNAMED)->state, XLP_STATE_SAVED);
    EXPECT_EQ(xlp_option_getraw(&h.oh, DLR, 1)->state, XLP_STATE_SAVED);
    EXPECT_EQ(xlp_option_isdeleted(xlp_option_getraw(&h.oh, DLR, 1)), 1);
}

TEST(XlpPrint, OneOptionInEachForm)
{
    // A custom option packs name and value into one string: the first byte is the length of the
    // name, here 7 for X-Extra, and what follows the name is the value.
    std::string custom = std::string("\x07") + "X-Extra" + "a b/c&<";
    struct Case {
        const char* label;
        std::string value;
        int flags;
        std::string printed;
    } cases[] = {
        {"as it is", "a b\x01", 0, "a b\x01"},
        {"hexadecimal", "\x0b\x84z", XLP_FLAG_HEX, "0B847A"},
        {"hexadecimal wins", "a b", XLP_FLAG_HEX | XLP_FLAG_URLENCODED, "612062"},
        {"URL encoded", "a b/c_d\xE9", XLP_FLAG_URLENCODED, "a+b%2Fc_d%E9"},
        {"XML text", "<a&'b\">\n\xE9", XLP_FLAG_CDATAENCODED, "&lt;a&amp;&apos;b&quot;&gt;&#xA;&#xE9;"},
        {"custom option", custom, XLP_FLAG_CUSTOM_OPTION, "X-Extra=a+b%2Fc%26%3C"},
        {"custom option for mail", custom, XLP_FLAG_CUSTOM_OPTION | XLP_FLAG_CUSTOM_OPTION_FOR_MIME,
         "X-Extra: a b/c&<"},
        {"custom option with an empty value", std::string("\x01") + "N", XLP_FLAG_CUSTOM_OPTION, "N="},
        {"custom option with a name too long", std::string("\x09") + "short", XLP_FLAG_CUSTOM_OPTION, ""},
        {"empty custom option", "", XLP_FLAG_CUSTOM_OPTION, ""},
    };
    for (const auto& c : cases) {
        // All cases use the same key, so the form printed follows from the flags alone.
        xlp_option_t* option =
            xlp_option_create_string(CUSTOM_OPTION, c.value.data(), static_cast<int>(c.value.size()));
        Buffer out;
        // Existing content shows that printing appends to the buffer and does not overwrite it.
        vbuf_append(&out.b, "|");
        xlp_option_print(option, &out.b, c.flags);
        EXPECT_EQ(out.str(), "|" + c.printed) << c.label;
        xlp_option_free(option);
    }
    Buffer out;
    xlp_option_print(nullptr, &out.b, 0);
    EXPECT_EQ(out.str(), "");
}

// Items are joined by single blanks. Deleted entries and key 0 give no item, and a key without
// keyword appears as ? and its number, with the value in hexadecimal whether listed or not: the
// text 5 becomes 35.
TEST_F(Xlp, SetPrintedAsNameColonValue)
{
    Holder h;
    xlp_option_add(&h.oh, DESTADDR, "46701");
    xlp_option_add2(&h.oh, MESSAGE, "Hi\n", 3);
    xlp_option_addint(&h.oh, UNNAMED, 5);
    xlp_option_add(&h.oh, DLR, "gone");
    xlp_oh_saved(&h.oh);
    xlp_option_delete(&h.oh, DLR);
    // Goes in through xlp_oh_add0 because the appenders refuse key 0.
    xlp_oh_add0(&h.oh, xlp_option_create_int(0, 1));
    xlp_option_add2(&h.oh, UDH, "\x05\x00", 2);
    // Keys whose values are printed in hexadecimal, ended by -1. With a null list, as in the
    // second half, the bytes of keys with a keyword are written as they are.
    const int binary[] = {MESSAGE, UDH, -1};

    Buffer out;
    xlp_print(&h.oh, &out.b, xlp_getkeyword, binary);
    EXPECT_EQ(out.str(), "DESTADDR:46701 MESSAGE:48690A ?7:35 UDH:0500");

    // The buffer already has text, so the first item needs a blank before it too; in the empty
    // buffer above it had none.
    Buffer after;
    vbuf_append(&after.b, "frame");
    xlp_print(&h.oh, &after.b, xlp_getkeyword, nullptr);
    EXPECT_EQ(after.str(), "frame DESTADDR:46701 MESSAGE:Hi\n ?7:35 UDH:" + std::string("\x05\x00", 2));
}

// Unlike xlp_print, these helpers put a blank before every item, even in an empty buffer. Without
// a keyword a buffer value is forced to hexadecimal, while an int stays decimal.
TEST_F(Xlp, DriverDumpItems)
{
    Buffer out;
    xlp_print_int(&out.b, -12, DLR, xlp_getkeyword);
    xlp_print_int(&out.b, 3, UNNAMED, xlp_getkeyword);
    vbuf_t value;
    vbuf_init0(&value);
    // An empty value prints nothing at all, not even its name, so the output has just one
    // DESTADDR:ab.
    xlp_print_vbuf(&out.b, &value, DESTADDR, xlp_getkeyword, 0);
    vbuf_append(&value, "ab");
    xlp_print_vbuf(&out.b, &value, DESTADDR, xlp_getkeyword, 0);
    xlp_print_vbuf(&out.b, &value, DESTADDR, xlp_getkeyword, XLP_FLAG_HEX);
    xlp_print_vbuf(&out.b, &value, UNNAMED, xlp_getkeyword, 0);
    vbuf_freeptr(&value);
    EXPECT_EQ(out.str(), " DLR:-12 ?7:3 DESTADDR:ab DESTADDR:6162 ?7:6162");
}

} // namespace
