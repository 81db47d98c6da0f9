/*
 * Checks the helpers that work on a whole queue entry: copying it, stamping its end time,
 * converting between message class, character code and DCS byte, and printing it as a block of
 * key, tab, value lines. The helpers reach their connector through an installed table of
 * functions, so the tests install a fake table that reads and writes a FakeThread passed as the
 * opaque handle. Settings flow from that struct into the helper, and log lines flow back into it.
 * The fixture prepares buffers and options once and reinstalls the table before each test, because
 * one test removes it.
 */
#include "model/qeutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "support/qeentry.h"

namespace {

constexpr int SUBJECT = 111;
constexpr int PASSWORD = 23;
constexpr int NEWPASSWORD = 24;
constexpr int SERVICETYPE = 41;

/* A connector instance as the framework would describe it. */
struct FakeThread {
    // Positional initialisers: the name comes first and turns up in the log lines the tests match.
    // The values leave no DCS forced, protocol 0 and no flags; each test then assigns what it
    // needs by name.
    qe_ctsettings_t settings = {"test[0]", 0, -1, -1, 0, 0, 0};
    std::vector<std::string> log;
};

// The handle is a FakeThread in disguise. The cast is valid only for pointers made by as_thread,
// so the code under test must pass the handle on without looking inside.
FakeThread* fake(connectorthread_t* ct) { return reinterpret_cast<FakeThread*>(ct); }

connectorthread_t* as_thread(FakeThread* f) { return reinterpret_cast<connectorthread_t*>(f); }

// The table is filled by position, so the order of the functions must follow the declaration of
// qe_ctservices_t. The address functions answer 5 and -1 for the source but 1 and 1 for the
// destination, which lets the block test tell the two sides apart.
const qe_ctservices_t fake_services = {
    [](connectorthread_t* ct, qe_ctsettings_t* s) { *s = fake(ct)->settings; },
    [](connectorthread_t* ct, int, const char* fmt, va_list ap) {
        char line[4096];
        std::vsnprintf(line, sizeof line, fmt, ap);
        fake(ct)->log.push_back(line);
    },
    [](connectorthread_t*, QE* qe, int* keylen) -> char* {
        /* This connector rewrites every keyword to upper case. */
        int len = 0;
        const char* kw = qe_option_get2(qe, QE_KEY_KEYWORD, &len);
        if (!kw)
            return nullptr;
        // Upper-casing works in place, so it is done on a copy and the keyword held by the entry
        // stays as given. An entry without keyword returns above and leaves keylen untouched.
        char* out = xstrndup(kw, static_cast<size_t>(len));
        xtoupper(out, out);
        *keylen = len;
        return out;
    },
    [](connectorthread_t*, QE*, int sourcedest, int, const char*) { return sourcedest ? 1 : 5; },
    [](connectorthread_t*, QE*, int sourcedest, int, const char*) { return sourcedest ? 1 : -1; },
    [](connectorthread_t*, QE* qe, const vbuf_t*, const vbuf_t*) { return qe_option_getint(qe, QE_KEY_DLR, 0); },
    [](connectorthread_t*, QE*, int defval) { return defval; },
    [](connectorthread_t*, QE* qe) {
        // INT_MIN means that no VP was given and is handed on unchanged; a given VP is capped at
        // 3600, so 86400 comes back as 3600.
        int vp = qe_option_getint(qe, QE_KEY_VP, INT_MIN);
        return vp == INT_MIN ? vp : std::min(vp, 3600);
    },
    [](connectorthread_t*, QE* qe) { return qe_option_getint(qe, QE_KEY_CHARCODE, CHARCODE_LATIN1); },
    [](connectorthread_t*, QE* qe, int src, int* dest, vbuf_t* out) {
        vbuf_init(out);
        int len = 0;
        const char* text = qe_get_message(qe, &len, nullptr);
        xstrcharset2(text, len, src, CHARCODE_GSM7, out);
        *dest = CHARCODE_GSM7;
    },
};

struct QueueEntryHelpers : ::testing::Test {
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        xlp_init_options();
    }
    static void TearDownTestSuite()
    {
        qe_ctservices_install(nullptr);
        xlp_options_shutdown();
        vbuf_cleanup();
    }
    void SetUp() override { qe_ctservices_install(&fake_services); }
};

using zektest::Entry;

struct Buffer {
    vbuf_t b;
    Buffer() { vbuf_init0(&b); }
    explicit Buffer(const char* s) { vbuf_init0(&b); vbuf_append(&b, s); }
    ~Buffer() { vbuf_freeptr(&b); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string str() const { return std::string(vbuf_tostring(&b), vbuf_length(&b)); }
};

std::string text(const QE* qe, int key)
{
    int len = 0;
    const char* p = qe_option_get2(qe, key, &len);
    // The marker keeps a missing option apart from one that holds an empty text.
    return p ? std::string(p, len) : std::string("(absent)");
}

std::vector<std::string> lines_of(const std::string& block)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Expects every line to end with a line feed, as the printed block does. The feed is dropped
    // and start moves past it, so two such lines give two pieces and no empty third.
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        lines.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST_F(QueueEntryHelpers, CopyIsIndependent)
{
    static int op_copies = 0;
    Entry source;
    qe_option_add(source, QE_KEY_ID, "17");
    qe_option_add(source, QE_KEY_DESTADDR, "4670");
    qe_option_add(source, QE_KEY_MESSAGE, "hello");
    qe_option_addint(source, QE_KEY_DESTPORT, 9200);
    qe_option_add(source, QE_KEY_REMOTEIP, "10.0.0.1");
    qe_option_add(source, SUBJECT, "kept");
    qe_option_add(source, SERVICETYPE, "gone");
    // Marking the holder options as saved matters for the delete that follows: a saved option is
    // kept and marked deleted, so the source really holds a deleted record that the copy must
    // leave out.
    qe_foreach_oh_option(
        source, [](xlp_option_t* o, void*) { xlp_option_setstate(o, XLP_STATE_SAVED); }, nullptr);
    qe_option_delete(source, SERVICETYPE);
    qe_option_addint(source, QE_KEY_DELTIME, 500);
    source->tries = 3;
    source->retry_offset = 9;
    qe_set_url(source, url_create("http://example.org/"));
    qe_set_mms(source, zek_malloc(4));
    qe_set_op(source, zek_malloc(4));
    // The installed duplicator is a plain function pointer, so the lambda captures nothing and
    // counts in a static. It gives the copy its own op, which is why the pointers differ below.
    qe_set_op_dup(source, [](void*) -> void* {
        op_copies++;
        return zek_malloc(4);
    });
    qe_set_proxydata(source, zek_malloc(4));

    Entry copy(qe_duplicate(source));
    EXPECT_EQ(qe_id_i(copy), 0);
    EXPECT_STREQ(qe_id_s(copy), "");
    EXPECT_EQ(qe_mms(copy), nullptr);
    EXPECT_EQ(qe_url(copy), nullptr);
    EXPECT_EQ(qe_domaininfo(copy), nullptr);
    EXPECT_EQ(text(copy, QE_KEY_DESTADDR), "4670");
    qe_foreach_option(
        copy, [](xlp_option_t* o, void*) { EXPECT_EQ(o->state, XLP_STATE_NEW) << o->key; }, nullptr);
    EXPECT_EQ(text(copy, QE_KEY_MESSAGE), "hello");
    EXPECT_EQ(text(copy, QE_KEY_REMOTEIP), "10.0.0.1");
    EXPECT_EQ(qe_option_getint(copy, QE_KEY_DESTPORT, -1), 9200);
    EXPECT_NE(copy->udh, source->udh);
    EXPECT_EQ(text(copy, SUBJECT), "kept");
    std::vector<int> deleted;
    qe_foreach_option2(
        copy, [](xlp_option_t* o, void* arg) { static_cast<std::vector<int>*>(arg)->push_back(o->key); }, &deleted,
        1);
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), SERVICETYPE), 0) << "deleted entries are not copied";
    EXPECT_EQ(qe_option_getint(copy, QE_KEY_DELTIME, -1), 500);
    EXPECT_EQ(copy->tries, 3);
    EXPECT_EQ(copy->retry_offset, 9);
    // The copy inherits the hold time the source entry was created with; the DELTIME option of 500
    // does not alter it.
    EXPECT_EQ(qe_holduntil_secs(copy), 1000);
    EXPECT_EQ(op_copies, 1);
    EXPECT_NE(qe_op(copy), qe_op(source));
    EXPECT_EQ(qe_proxydata(copy), qe_proxydata(source)) << "proxy data is shared";
    // An entry gets its lock from the first qe_lock, so both must be taken before the two pointers
    // can be compared.
    qe_lock(source);
    qe_lock(copy);
    EXPECT_NE(qe_extra_of(copy)->lock, qe_extra_of(source)->lock);
    qe_lock_release(copy);
    qe_lock_release(source);

    qe_option_replace(copy, QE_KEY_DESTADDR, "4671");
    qe_option_replace(copy, SUBJECT, "changed");
    qe_option_addint(copy, QE_KEY_DESTPORT, 1);
    EXPECT_EQ(text(source, QE_KEY_DESTADDR), "4670");
    EXPECT_EQ(text(source, SUBJECT), "kept");
    EXPECT_EQ(qe_option_getint(source, QE_KEY_DESTPORT, -1), 9200);
    EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

TEST_F(QueueEntryHelpers, EndTimeFollowsTheClock)
{
    Entry e;
    time_t before = xgetsecs2(__func__);
    qe_addendtime(e);
    time_t after = xgetsecs2(__func__);
    EXPECT_GE(qe_option_gettime(e, QE_KEY_ENDSECS, 0), before);
    EXPECT_LE(qe_option_gettime(e, QE_KEY_ENDSECS, 0), after);
    int msecs = qe_option_getint(e, QE_KEY_ENDMSECS, -1);
    EXPECT_GE(msecs, 0);
    EXPECT_LT(msecs, 1000);
}

TEST_F(QueueEntryHelpers, DcsForSending)
{
    struct Case {
        const char* label;
        int protocol;
        // -1 turns a forced value off, while 0 is a DCS that can be forced, as the first row
        // shows: it overrides the entry's own DCS 8 and class 2.
        int force_dcs, force_dcs_text, flags;
        int dcs_option;  /* -1: none */
        int msgclass;    /* -1: none */
        int charcode;
        // A class is combined with the alphabet in the low bits: UCS-2 with class 3 gives 0x10 +
        // 0x08 + 3 = 0x1B, and 8-bit with class 2 gives 0xF0 + 0x04 + 2 = 0xF6. Without a class,
        // 8-bit data goes out as 0xF5, the byte of class 1.
        int expected;
    } cases[] = {
        {"forced for every entry", 0, 0, -1, 0, 8, 2, CHARCODE_UCS2, 0},
        {"entry's own DCS", 0, -1, -1, 0, 8, -1, CHARCODE_LATIN1, 8},
        {"UCS-2 without class", 0, -1, -1, 0, -1, -1, CHARCODE_UCS2, 8},
        {"UCS-2 class 0", 0, -1, -1, 0, -1, 0, CHARCODE_UCS2, 0x18},
        {"UCS-2 class 3", 0, -1, -1, 0, -1, 3, CHARCODE_UCS2, 0x1B},
        {"8-bit without class", 0, -1, -1, 0, -1, -1, CHARCODE_8BIT, 0xF5},
        {"8-bit class 2", 0, -1, -1, 0, -1, 2, CHARCODE_8BIT, 0xF6},
        {"8-bit with DCS 4 flag", 0, -1, -1, QE_CT_USE_DCS4_FOR_8BIT, -1, 2, CHARCODE_8BIT, 4},
        {"8-bit on CDMA", 0, -1, -1, QE_CT_CDMA, -1, -1, CHARCODE_8BIT, 4},
        {"sub-unit drops the class", 0, -1, -1, QE_CT_USESUBUNIT, -1, 0, CHARCODE_UCS2, 8},
        {"text class 1", 0, -1, -1, 0, -1, 1, CHARCODE_GSM7, 0},
        {"text class 0", 0, -1, -1, 0, -1, 0, CHARCODE_GSM7, 0xF0},
        {"forced text DCS", 0, -1, 3, 0, -1, -1, CHARCODE_GSM7, 3},
        {"SMPP IA5 base", PROTOCOL_SMPP, -1, -1, 0, -1, -1, CHARCODE_GSM7, 1},
        {"SMPP Latin-1 base", PROTOCOL_SMPP, -1, -1, 0, -1, -1, CHARCODE_LATIN1, 3},
        {"CIMD2 Latin-1 base", PROTOCOL_CIMD2, -1, -1, 0, -1, -1, CHARCODE_LATIN1, 3},
        {"base only for SMPP and CIMD2", PROTOCOL_UCP, -1, -1, 0, -1, -1, CHARCODE_LATIN1, 0},
        {"other character code", PROTOCOL_SMPP, -1, -1, 0, -1, -1, CHARCODE_UTF8, 0},
    };
    for (const auto& c : cases) {
        FakeThread ct;
        ct.settings.protocol = c.protocol;
        ct.settings.force_dcs = c.force_dcs;
        ct.settings.force_dcs_text = c.force_dcs_text;
        ct.settings.dcs_for_ia5 = 1;
        ct.settings.dcs_for_latin1 = 3;
        ct.settings.flags = c.flags;
        Entry e;
        if (c.dcs_option >= 0)
            qe_option_addint(e, QE_KEY_DCS, c.dcs_option);
        if (c.msgclass >= 0)
            qe_option_addint(e, QE_KEY_MSGCLASS, c.msgclass);
        EXPECT_EQ(qe_calculate_dcs(as_thread(&ct), e, c.charcode), c.expected) << c.label;
        ASSERT_FALSE(ct.log.empty()) << c.label;
        EXPECT_EQ(ct.log.back().rfind("qe_calculate_dcs: test[0] ", 0), 0u) << ct.log.back();
    }
    FakeThread ct;
    EXPECT_EQ(qe_calculate_dcs(as_thread(&ct), nullptr, CHARCODE_GSM7), -1);
}

TEST_F(QueueEntryHelpers, ReceivedDcs)
{
    struct Case {
        const char* label;
        int dcs;
        int charcode;
        // Class 1 is read as the ordinary case and adds no option: 0x15 yields the 8-bit code
        // alone, while 0x16 also yields class 2.
        int msgclass; /* -1: not added */
        int dcs_option;
    } cases[] = {
        {"UCS-2", 0x08, CHARCODE_UCS2, -1, -1},
        {"IA5", 0x01, CHARCODE_GSM7, -1, -1},
        {"Latin-1", 0x03, CHARCODE_LATIN1, -1, -1},
        {"binary", 0x04, CHARCODE_8BIT, -1, -1},
        {"default alphabet", 0x00, 0, -1, -1},
        {"GSM 7-bit class 1", 0x11, CHARCODE_GSM7, -1, -1},
        {"GSM 7-bit class 0", 0x10, CHARCODE_GSM7, 0, -1},
        {"8-bit class 1", 0x15, CHARCODE_8BIT, -1, -1},
        {"8-bit class 2", 0x16, CHARCODE_8BIT, 2, -1},
        {"UCS-2 class 1", 0x19, CHARCODE_UCS2, -1, -1},
        {"UCS-2 class 2", 0x1A, CHARCODE_UCS2, 2, -1},
        {"reserved alphabet", 0x1D, 0, -1, -1},
        {"data coding group 8-bit class 2", 0xF6, CHARCODE_8BIT, 2, -1},
        {"message waiting", 0xC8, 0, 0, 0xC8},
    };
    for (const auto& c : cases) {
        Entry e;
        EXPECT_EQ(qe_parsedcs(e, c.dcs), c.charcode) << c.label;
        EXPECT_EQ(qe_option_getint(e, QE_KEY_MSGCLASS, -1), c.msgclass) << c.label;
        EXPECT_EQ(qe_option_getint(e, QE_KEY_DCS, -1), c.dcs_option) << c.label;
        EXPECT_EQ(qe_option_getint(e, QE_KEY_ORIGINAL_DCS, -1), c.dcs) << c.label;
        EXPECT_EQ(qe_option_getint(e, QE_KEY_CHARCODE, -1), c.charcode ? c.charcode : -1) << c.label;
        EXPECT_EQ(qe_option_getint(e, QE_KEY_ORIGINAL_CHARCODE, -1), c.charcode ? c.charcode : -1) << c.label;
    }
    Entry e;
    // A DCS is one byte, so 300 and -1 lie outside 0 to 255 and are refused before anything is
    // stored.
    EXPECT_EQ(qe_parsedcs(e, 300), 0);
    EXPECT_EQ(qe_parsedcs(e, -1), 0);
    EXPECT_EQ(qe_option_getint(e, QE_KEY_ORIGINAL_DCS, -1), -1) << "values that are no byte change nothing";
}

TEST_F(QueueEntryHelpers, DcsReadBackAsWritten)
{
    /* Whatever the calculation writes, the reading gives back the class
     * and the character code it was written for; GSM 7-bit text goes out
     * in the default alphabet, which implies no character code. */
    for (int charcode : {CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_UCS2}) {
        for (int msgclass : {-1, 0, 1, 2, 3}) {
            FakeThread ct;
            Entry sent;
            if (msgclass >= 0)
                qe_option_addint(sent, QE_KEY_MSGCLASS, msgclass);
            int dcs = qe_calculate_dcs(as_thread(&ct), sent, charcode);
            Entry received;
            int read = qe_parsedcs(received, dcs);
            std::string label = "charcode " + std::to_string(charcode) + " class " + std::to_string(msgclass) +
                                " dcs " + std::to_string(dcs);
            EXPECT_EQ(read, charcode == CHARCODE_GSM7 ? 0 : charcode) << label;
            // Class 1 does not survive the trip. An 8-bit message without class is written as
            // 0xF5, whose class bits say 1, and reading drops class 1, so both cases come back
            // without a class.
            int expected_class = msgclass == 1 ? -1 : msgclass;
            EXPECT_EQ(qe_option_getint(received, QE_KEY_MSGCLASS, -1), expected_class) << label;
        }
    }
}

TEST_F(QueueEntryHelpers, ChoosingACharacterCode)
{
    // A text character code of 0 keeps the first code, as in 1,0. The rows also fix that the
    // choice is not symmetric: 1,3 gives 3, whereas 2,3 and 4,3 keep the first.
    struct Case {
        int charcode, text_charcode, expected;
    } cases[] = {
        {1, 3, 3}, {4, 32, 32}, {32, 4, 4}, {2, 3, 2}, {1, 0, 1}, {0, 4, 4}, {4, 3, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(charcode_other(c.charcode, c.text_charcode), c.expected) << c.charcode << "," << c.text_charcode;
}

TEST_F(QueueEntryHelpers, TextBlock)
{
    FakeThread ct;
    Entry e;
    qe_option_add(e, QE_KEY_ID, "17");
    qe_option_add(e, QE_KEY_CONNECTOR, "smpp1");
    qe_option_add(e, SUBJECT, "hi");
    qe_option_add(e, SERVICETYPE, "CMT");
    qe_option_add(e, QE_KEY_KEYWORD, "stop");
    qe_option_add(e, QE_KEY_DESTADDR, "ignored: the formatted address is written");
    qe_option_addint(e, QE_KEY_DLR, 1);
    qe_option_addint(e, QE_KEY_VP, 86400);
    qe_option_add(e, QE_KEY_USERNAME, "alice");
    qe_option_add(e, QE_KEY_MESSAGE, "Hi");
    qe_option_addint(e, QE_KEY_CHARCODE, CHARCODE_LATIN1);
    qe_option_add(e, PASSWORD, "hidden");
    Buffer source("4612345"), dest("4670");
    Buffer block;
    qe_print(as_thread(&ct), e, &block.b, &source.b, &dest.b);
    // Each expected line follows from a service or a setter: the upper-cased STOP appears in
    // hexadecimal as 53544F50, VP 86400 is capped to 3600, and Hi becomes 4869. The source gets
    // only key 3 with value 5, because its other address function returns -1 and that writes no
    // line. The password is missing because system options are off.
    std::vector<std::string> expected = {
        "1\t17",      "25\t1",     "59\tsmpp1", "41\tCMT",    "111\thi", "116\t53544F50",
        "2\t4612345", "3\t5",      "8\t4670",   "9\t1",       "10\t1",   "19\t1",
        "22\talice",  "18\t3600",  "61\t8",     "118\t3",     "28\t1",   "113\t0",
        "16\t4869",
    };
    EXPECT_EQ(lines_of(block.str()), expected) << block.str();
    EXPECT_EQ(block.str().back(), '\n');
    ASSERT_FALSE(ct.log.empty());
    EXPECT_EQ(ct.log.back().rfind("qe_print: test[0] QE block: `1\t17\n", 0), 0u) << ct.log.back();
}

TEST_F(QueueEntryHelpers, TextBlockWithSystemAndCustomOptions)
{
    FakeThread ct;
    ct.settings.flags = QE_CT_SYSTEM_OPTIONS | QE_CT_ALLOW_CUSTOM_OPTIONS_OUT;
    Entry e;
    qe_option_add(e, PASSWORD, "hidden");
    qe_option_add(e, NEWPASSWORD, "new");
    // Key and value are given with explicit lengths. In the block a space in the value is written
    // as a plus sign, so this pair reads a b=x+y.
    qe_option_add_custom(e, "a b", 3, "x y", 3);
    qe_option_add(e, QE_KEY_SMPPOPTION, "opt");
    Buffer block;
    qe_print(as_thread(&ct), e, &block.b, nullptr, nullptr);
    std::string s = block.str();
    EXPECT_NE(s.find("\n23\thidden\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\n178\topt\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\n199\ta b=x+y\n"), std::string::npos) << s;
    ASSERT_FALSE(ct.log.empty());
    EXPECT_EQ(ct.log.back().find("hidden"), std::string::npos) << "secrets are masked in the log";
    EXPECT_EQ(ct.log.back().find("\tnew"), std::string::npos);
    EXPECT_NE(ct.log.back().find("\n23\t****\n24\t****\n"), std::string::npos) << ct.log.back();

    // The same buffer is printed into again. The first block must be gone from it, or the search
    // for the password line would still find the old one.
    ct.settings.flags = 0;
    qe_print(as_thread(&ct), e, &block.b, nullptr, nullptr);
    s = block.str();
    EXPECT_EQ(s.find("\n23\t"), std::string::npos) << "system keywords only with SYSTEM_OPTIONS";
    EXPECT_NE(s.find("\n178\t\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\n199\t\n"), std::string::npos) << s;
}

TEST_F(QueueEntryHelpers, TextBlockNeverForgesLines)
{
    FakeThread ct;
    Entry e;
    qe_option_add(e, QE_KEY_ID, "5");
    // The value carries a line feed followed by what would pass for a message line. Printed raw, a
    // reader of the block would see a second key 16.
    qe_option_add(e, SUBJECT, "x\n16\t41414141");
    qe_option_add(e, SERVICETYPE, "a\rb");
    qe_option_add(e, QE_KEY_ROUTE, "r\t1");
    qe_option_add(e, QE_KEY_USERNAME, "bob\n22\tadmin");
    qe_option_add(e, QE_KEY_SOURCESUBADDRESS, "\n\t");
    qe_option_add(e, QE_KEY_KEYWORD, "k\nw");
    qe_option_add(e, QE_KEY_MESSAGE, "line1\nline2");
    Buffer source("46\n1\t99"), dest("4670");
    Buffer block;
    qe_print(as_thread(&ct), e, &block.b, &source.b, &dest.b);
    std::vector<std::string> lines = lines_of(block.str());
    int messages = 0;
    for (const auto& line : lines) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        EXPECT_EQ(line.find('\t', tab + 1), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        if (line.rfind("16\t", 0) == 0)
            messages++;
        EXPECT_NE(line, "22\tadmin");
        EXPECT_NE(line, "1\t99");
    }
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(lines.front(), "1\t5");
    EXPECT_NE(block.str().find("\n5\t0A09\n"), std::string::npos) << "binary keys stay hexadecimal";
    EXPECT_NE(block.str().find("\n116\t4B0A57\n"), std::string::npos);
    EXPECT_NE(block.str().find("\n8\t4670\n"), std::string::npos);
    EXPECT_EQ(block.str().find("\n2\t"), std::string::npos) << "the source address is left out";
}

TEST_F(QueueEntryHelpers, TextBlockLeavesTheEntryAsItWas)
{
    FakeThread ct;
    ct.settings.flags = QE_CT_PRESERVESAR;
    Entry e;
    qe_option_add(e, SUBJECT, "s");
    qe_option_add(e, SERVICETYPE, "t");
    // Reference 7, one part, sequence 1 should yield the header 05 00 03 07 01 01: five bytes
    // follow, element 0 has three data bytes, then the three numbers. The block shows it as key
    // 14.
    qe_option_addint(e, QE_KEY_CONCATSMSREF, 7);
    qe_option_addint(e, QE_KEY_CONCATSMSMAX, 1);
    qe_option_addint(e, QE_KEY_CONCATSMSSEQ, 1);
    // Cleared so that a flag set on the header while printing and not taken back would show up in
    // the check at the end.
    e->udh->flags = 0;
    Buffer block;
    qe_print(as_thread(&ct), e, &block.b, nullptr, nullptr);
    std::vector<int> holder;
    qe_foreach_oh_option(
        e, [](xlp_option_t* o, void* arg) { static_cast<std::vector<int>*>(arg)->push_back(o->key); }, &holder);
    // The block lists 41 before 111, so a print that sorted the holder itself would reverse these
    // two.
    EXPECT_EQ(holder, (std::vector<int>{SUBJECT, SERVICETYPE})) << "the holder keeps its order";
    EXPECT_EQ(e->udh->flags, 0);
    EXPECT_NE(block.str().find("\n14\t050003070101\n"), std::string::npos) << block.str();
}

TEST_F(QueueEntryHelpers, TextBlockWithoutConnectorServices)
{
    qe_ctservices_install(nullptr);
    Entry e;
    qe_option_add(e, QE_KEY_ID, "9");
    qe_option_add(e, QE_KEY_KEYWORD, "stop");
    qe_option_addint(e, QE_KEY_DESTADDRTON, 1);
    qe_option_add(e, QE_KEY_MESSAGE, "AB");
    Buffer dest("4670");
    Buffer block;
    qe_print(nullptr, e, &block.b, nullptr, &dest.b);
    // Without services the entry's own values are used: the keyword stays lower case, and the
    // destination type 1 comes from the option.
    std::vector<std::string> expected = {"1\t9", "25\t1", "116\t73746F70", "8\t4670", "9\t1",
                                         "61\t8", "118\t3", "28\t0", "113\t0", "16\t4142"};
    EXPECT_EQ(lines_of(block.str()), expected) << block.str();
}

TEST_F(QueueEntryHelpers, BlockLineHelpers)
{
    Buffer block;
    qe_appendnotnull(&block.b, 22, "");
    qe_appendnotnull(&block.b, 22, nullptr);
    qe_appendnotnull(&block.b, 22, "u");
    // A value with a line feed is left out as a whole line, so key 38 does not appear. The helpers
    // put the separator in front of a later line, hence no line feed at the end of the result.
    qe_appendnotnull(&block.b, 38, "a\nb");
    qe_appendnotdefault(&block.b, 18, -1, -1);
    qe_appendnotdefault(&block.b, 18, 60, -1);
    EXPECT_EQ(block.str(), "22\tu\n18\t60");
}

}  // namespace
