// The front half of receiving: what each refusal answers (with and
// without a driver's table of answers), how the header is read from the
// text or apart from it, and what reaches the entry of the fields that
// drivers fill in different ways.
#include "road/roadaccept.h"
#include "road/roaddlr.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "base/charset.h"
#include "road/roadaddressrules.h"
#include "connector/connectorchild.h"
#include "road/roadreceive.h"
#include "connector/receivetest.h"
#include "model/xlp.h"
#include "support/frontchecks.h"
#include "support/logsink.h"

namespace zektest {
namespace {

// A concatenation header: reference 0x12, part 1 of 2.
const std::string kUdh6("\x05\x00\x03\x12\x02\x01", 6);

// A table whose every answer differs from the step's own code.
constexpr accept_refusals_t kAnswers = {101, 102, 103, 104, 105, 106, 107, 108};

// Holds one valid request in f and lets each test spoil or extend it. f carries plain pointers
// into text and udh, so those strings must stay alive and unmodified until road_accept has
// returned. plugin and udh are not reset by SetUp, so a test that uses them sets the values it
// depends on.
class AcceptTest : public ReceiveFixture {
public:
    // Also called by hand from tests that loop over cases, so everything a case may change in f
    // has to be put back here. The base fixture goes first because it provides the session and
    // connector.
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        xlp_init_options(); // system keywords are known by their table
        accept_fields_init(&f);
        f.destaddr = "4670000001";
        f.sourceaddr = "4612345";
        text = "hello";
        f.message = text.data();
        f.message_len = static_cast<int>(text.size());
        // The list is only prepared here; f.options is left alone, so a test that wants further
        // options has to attach the list itself.
        xlp_oh_init(&options, 4);
    }
    void TearDown() override
    {
        xlp_oh_destroy(&options);
        ReceiveFixture::TearDown();
    }
    // Replaces the text together with the pointer and length in f. Assigning to text alone could
    // move its buffer and leave f.message dangling, and message_len would keep the old size. The
    // length comes from size(), so texts with zero octets go through whole.
    void set_text(const std::string& t)
    {
        text = t;
        f.message = text.data();
        f.message_len = static_cast<int>(text.size());
    }
    // Reads the text by its length and not up to a NUL, so binary content compares correctly. An
    // entry without a message gives an empty string, which relies on len staying 0 in that case.
    static std::string message_of(const QE* qe)
    {
        int len = 0;
        const char* m = qe_get_message(qe, &len, nullptr);
        return std::string(m != nullptr ? m : "", static_cast<size_t>(len));
    }

    accept_fields_t f{};
    std::string text;
    std::string udh;
    xlp_oh_t options{};
    FakePlugin plugin;
};

struct RefusalCase {
    const char* label;
    std::function<void(AcceptTest&)> arrange;
    int code;   // without a table
    int answer; // with kAnswers
};

const RefusalCase kRefusals[] = {
    {"no destination", [](AcceptTest& t) { t.f.destaddr = ""; }, 8, 104},
    {"a header that does not parse where one is indicated",
     [](AcceptTest& t) {
         t.f.udh_indicated = 1;
         // The first octet announces 9 octets of header but only the 5 of "hello" follow, so the
         // header would run past the end of the text.
         t.set_text("\x09hello");
     },
     15, 106},
    {"a separate header that does not parse",
     [](AcceptTest& t) {
         // Assignment from a literal ends at its NUL, so udh holds the single octet 9 and udh_len
         // is 1: nine octets are announced and none follow.
         t.udh = "\x09\x00";
         t.f.udh = t.udh.data();
         t.f.udh_len = static_cast<int>(t.udh.size());
     },
     15, 106},
    {"a CDMA header indicated in a text too short for one",
     [](AcceptTest& t) {
         t.f.udh_form = ACCEPT_UDH_CDMA;
         t.f.udh_indicated = 1;
         // Two octets, with the indication set. The same "hi" without the indication is accepted
         // as plain text in kTexts, so it is the indication that turns a short text into a
         // refusal.
         t.set_text("hi");
     },
     15, 106},
    {"an empty text on a REJECT_EMPTY connector",
     [](AcceptTest& t) {
         connector_setflags(t.in, 0, CONNECTOR_FLAGBIT_REJECT_EMPTY);
         t.set_text("");
     },
     11, 107},
    {"no octets as given on a REJECT_EMPTY connector",
     [](AcceptTest& t) {
         connector_setflags(t.in, 0, CONNECTOR_FLAGBIT_REJECT_EMPTY);
         // Taking the octets as given does not lift the ban on empty texts: the code and the
         // answer are the same as in the case before.
         t.f.message_as_given = 1;
         t.set_text("");
     },
     11, 107},
    {"a negative answer of a receive plug-in",
     [](AcceptTest& t) {
         t.plugin.function = PLUGIN_FUNC_BEFORE_RECEIVE;
         // A negative result is returned as it is without a table, and replaced by the table's
         // answer when there is one. The positive 42 in the next case passes through in both runs.
         t.plugin.result = -3;
         t.set_plugins({&t.plugin});
         t.f.before_receive = 1;
     },
     -3, 108},
    {"a positive answer of a receive plug-in is always its own",
     [](AcceptTest& t) {
         t.plugin.function = PLUGIN_FUNC_BEFORE_RECEIVE;
         t.plugin.result = 42;
         t.set_plugins({&t.plugin});
         t.f.before_receive = 1;
     },
     42, 42},
};

// Runs each case with and without the driver's table and checks two things: the code returned, and
// that the caller's entry pointer is null afterwards.
TEST_F(AcceptTest, EachRefusalAnswersByItsCauseAndLeavesNoEntry)
{
    for (const RefusalCase& c : kRefusals) {
        for (bool table : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (table ? ", driver's answers" : ", own codes"));
            // The framework has already called SetUp before the body and calls TearDown after it,
            // so the pair runs in this order to stay balanced. Rebuilding keeps the flags,
            // plug-ins and fields of one case out of the next.
            TearDown();
            SetUp();
            c.arrange(*this);
            // Has to follow SetUp, which resets f and would drop the table again.
            if (table)
                f.refusals = &kAnswers;
            // A deliberately non-null start value that is never dereferenced here. With nullptr
            // instead, the check below would pass even if road_accept left the pointer untouched
            // on a refusal.
            QE* qe = reinterpret_cast<QE*>(this);
            EXPECT_EQ(table ? c.answer : c.code, road_accept(session->cc, &f, &qe));
            EXPECT_EQ(nullptr, qe);
        }
    }
}

/* A user the credit check refuses is refused with the check's own code
 * (no credit left, or locked), or the driver's answer for a credit
 * refusal, and leaves no entry. */
TEST_F(AcceptTest, AUserTheCreditCheckRefusesLeavesNoEntry)
{
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    for (int code : {SessionCredit::kNoCredit, SessionCredit::kLocked}) {
        credit.answer(code);
        for (bool table : {false, true}) {
            SCOPED_TRACE(std::to_string(code) + (table ? ", driver's answers" : ", own codes"));
            // The fixture is not rebuilt in these loops, so the table is set or cleared in every
            // round; otherwise the second credit code would start with the table of the first.
            f.refusals = table ? &kAnswers : nullptr;
            QE* qe = reinterpret_cast<QE*>(this);
            EXPECT_EQ(table ? kAnswers.credit : code, road_accept(session->cc, &f, &qe));
            EXPECT_EQ(nullptr, qe);
        }
    }
}

/* The order of the credit check and the receive speed is the driver's to
 * choose; a session slowed first is slowed even when it has no credit. */
struct OrderCase {
    const char* label;
    int throttle_first;
    // Both the answer the credit check is made to give and the result expected of road_accept, as
    // an accepted request returns the same value as a user with credit.
    int credit;
    // The steps in the order they ran, each followed by a space; the number after "credit" is the
    // count of entries asked for.
    const char* steps;
};

const OrderCase kOrders[] = {
    {"credits first", 0, SessionCredit::kHasCredit, "credit 1 throttle "},
    {"credits first, no credit: never slowed", 0, SessionCredit::kNoCredit, "credit 1 "},
    {"speed first", 1, SessionCredit::kHasCredit, "throttle credit 1 "},
    {"speed first, no credit: slowed all the same", 1, SessionCredit::kNoCredit, "throttle credit 1 "},
};

TEST_F(AcceptTest, TheDriverChoosesWhetherCreditsOrSpeedComeFirst)
{
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    SpeedMarks speed(user);
    FrontLog front;
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.label);
        credit.answer(c.credit);
        // The log gathers steps across calls, so it is emptied to compare this round's steps
        // alone.
        front.clear();
        f.throttle_first = c.throttle_first;
        QE* qe = nullptr;
        EXPECT_EQ(c.credit, road_accept(session->cc, &f, &qe));
        EXPECT_EQ(c.steps, front.steps());
        // In the rounds without credit qe is null here, so the free has to accept a null entry.
        qe_free2(qe, 0);
    }
}

/* A protocol-neutral message is slowed before its credit is checked, as
 * the drivers that hand one over expect. */
TEST_F(AcceptTest, ANeutralMessageIsSlowedBeforeItsCreditIsChecked)
{
    SpeedMarks speed(user);
    FrontLog front;
    message_t* m = message_create();
    vbuf_append(&m->destaddr, "4670000001");
    vbuf_append(&m->message, "hello");
    accept_fields_t fields;
    // The order expected below comes from what this call puts into fields; the test does not set
    // throttle_first itself.
    road_message_fields(m, &fields);
    QE* qe = nullptr;
    EXPECT_EQ(0, road_accept(session->cc, &fields, &qe));
    EXPECT_EQ("throttle credit 1 ", front.steps());
    qe_free2(qe, 0);
    // Released only after road_accept is done with the fields that were filled from it.
    message_free(m);
}

/* A request that becomes several entries pays for each. */
TEST_F(AcceptTest, CreditIsCountedForEveryEntryTheRequestBecomes)
{
    FrontLog front;
    // A count of 0 is charged like 1, so a driver that leaves entries unset still pays for one
    // message; 3 is asked for as 3 in a single check.
    for (const auto& [entries, counted] : {std::pair{0, "credit 1 "}, {1, "credit 1 "}, {3, "credit 3 "}}) {
        SCOPED_TRACE(entries);
        front.clear();
        f.entries = entries;
        EXPECT_EQ(0, road_accept_user(session->cc, &f));
        EXPECT_EQ(counted, front.steps());
    }
}

/* An entry the caller made and addressed takes the validity rules and
 * the receive plug-ins, and keeps its addresses and text. */
TEST_F(AcceptTest, AnEntryOfTheCallersTakesValidityAndPlugIns)
{
    in->force_vp = 600;
    plugin.function = PLUGIN_FUNC_BEFORE_RECEIVE;
    set_plugins({&plugin});
    for (int answer : {0, 5}) {
        SCOPED_TRACE(answer);
        plugin.result = answer;
        plugin.calls = 0;
        QE* qe = received("4670000009");
        f.before_receive = 1;
        // Unlike road_accept, a refusal here leaves the entry with the caller: after the answer 5
        // it is still read and then freed by the test.
        EXPECT_EQ(answer, road_accept_entry(session->cc, &f, qe));
        EXPECT_EQ(1, plugin.calls);
        EXPECT_EQ(600, qe_option_getint(qe, QE_KEY_VP, INT_MIN));
        // f still names 4670000001 from SetUp, so this value shows that the entry's own address
        // was not overwritten from the fields.
        EXPECT_STREQ("4670000009", qe_option_get(qe, QE_KEY_DESTADDR));
        EXPECT_EQ("hello", message_of(qe));
        qe_free2(qe, 0);
    }
}

// The plug-in would refuse with 5 if it ran. As f.before_receive is not set, the request is
// accepted and the call count stays 0.
TEST_F(AcceptTest, PlugInsRunOnlyWhenAsked)
{
    plugin.function = PLUGIN_FUNC_BEFORE_RECEIVE;
    plugin.result = 5;
    set_plugins({&plugin});
    QE* qe = nullptr;
    ASSERT_EQ(0, road_accept(session->cc, &f, &qe));
    EXPECT_EQ(0, plugin.calls);
    qe_free(qe);
}

// One way of handing over a header, and what the entry must then hold. Each case starts from the
// request of SetUp.
struct TextCase {
    const char* label;
    std::function<void(AcceptTest&)> arrange;
    std::string message;
    std::string original_udh; // empty: none kept
    int concatref;            // of the entry's header; -1: not looked at
};

const TextCase kTexts[] = {
    {"a header where one is indicated is cut off and kept",
     [](AcceptTest& t) {
         t.f.udh_indicated = 1;
         // 14 octets go in: the first 6 are expected back as the original header, the last 8 as
         // the message, and the parsed reference is 0x12.
         t.set_text(kUdh6 + "part one");
     },
     "part one", kUdh6, 0x12},
    {"without the indication the octets are all text",
     [](AcceptTest& t) { t.set_text(kUdh6 + "part one"); }, kUdh6 + "part one", "", -1},
    {"a separate header leaves the text whole and is not kept as received",
     [](AcceptTest& t) {
         // The reference 0x12 still reaches the entry's parsed header, although the text stays
         // "hello" and no original header is stored.
         t.udh = kUdh6;
         t.f.udh = t.udh.data();
         t.f.udh_len = static_cast<int>(t.udh.size());
     },
     "hello", "", 0x12},
    {"a CDMA text too short for a port prefix and not indicated is text",
     [](AcceptTest& t) {
         t.f.udh_form = ACCEPT_UDH_CDMA;
         t.set_text("hi");
     },
     "hi", "", -1},
    {"an empty text without REJECT_EMPTY is accepted", [](AcceptTest& t) { t.set_text(""); }, "", "", -1},
};

// Checks the stored text, the header kept as received and, where a case names one, the
// concatenation reference that was parsed from it.
TEST_F(AcceptTest, TheHeaderIsReadWhereTheFieldsSay)
{
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        c.arrange(*this);
        QE* qe = nullptr;
        ASSERT_EQ(0, road_accept(session->cc, &f, &qe));
        ASSERT_NE(nullptr, qe);
        EXPECT_EQ(c.message, message_of(qe));
        int len = 0;
        const char* original = qe_option_get2(qe, QE_KEY_ORIGINAL_UDH, &len);
        // A missing option and an empty one both compare equal to "", which is how a case says
        // that no header was kept.
        EXPECT_EQ(c.original_udh, std::string(original != nullptr ? original : "", static_cast<size_t>(len)));
        if (c.concatref >= 0) {
            ASSERT_NE(nullptr, qe->udh);
            EXPECT_EQ(c.concatref, qe->udh->concatref);
        }
        qe_free(qe);
    }
}

// Binary octets (an MMS body) as given are stored byte for byte: no
// header is read from them and no charcode or text rule touches them.
TEST_F(AcceptTest, OctetsAsGivenAreStoredUnchanged)
{
    // The length is given because the second octet is zero. The first six octets are the same as
    // in kUdh6, so they would be cut off as a header if the indication set below were followed.
    const std::string body("\x05\x00\x03\x12\x02\x01\x80\xff\r\n\x1b", 11);
    set_text(body);
    f.message_as_given = 1;
    f.udh_indicated = 1;
    f.charcode = CHARCODE_LATIN1;
    QE* qe = nullptr;
    ASSERT_EQ(0, road_accept(session->cc, &f, &qe));
    int len = 0;
    const char* stored = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    EXPECT_EQ(body, std::string(stored != nullptr ? stored : "", static_cast<size_t>(len)));
    EXPECT_EQ(nullptr, qe_option_get(qe, QE_KEY_ORIGINAL_UDH));
    // INT_MIN comes back only as the default for a missing option, so the Latin-1 charcode given
    // in f was not stored.
    EXPECT_EQ(INT_MIN, qe_option_getint(qe, QE_KEY_CHARCODE, INT_MIN));
    qe_free(qe);
}

// The connector forces 600 in both rounds while the request asks for 60. Only with vp_as_given
// does the 60 survive.
TEST_F(AcceptTest, ValidityAsGivenSkipsTheConnectorsRules)
{
    in->force_vp = 600;
    for (bool as_given : {false, true}) {
        SCOPED_TRACE(as_given ? "as given" : "by the connector");
        f.vp = 60;
        f.vp_as_given = as_given ? 1 : 0;
        QE* qe = nullptr;
        ASSERT_EQ(0, road_accept(session->cc, &f, &qe));
        EXPECT_EQ(as_given ? 60 : 600, qe_option_getint(qe, QE_KEY_VP, INT_MIN));
        qe_free(qe);
    }
}

TEST_F(AcceptTest, ARequestWithoutRecipientByItsKindTakesTheForcedOneOrNone)
{
    struct Case {
        const char* label;
        int optional;
        const char* forced; // the connector's forced received destination
        bool refuse_source;
        int rc;
        const char* dest; // stored; NULL: none
    } cases[] = {
        {"a recipient is wanted", 0, nullptr, false, 8, nullptr},
        {"none named, none forced", 1, nullptr, false, 0, nullptr},
        {"the forced one", 1, "4670000009", false, 0, "4670000009"},
        {"a refused source is refused all the same", 1, nullptr, true, 9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        // Bound after SetUp, so that it refers to the connector this round uses.
        auto& forced = in->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_DEST][ADDRESSINFO_IN].address;
        forced = c.forced != nullptr ? xstrdup(c.forced) : nullptr;
        if (c.refuse_source)
            refuse_sources();
        // Null, not empty: the request names no recipient at all. Without recipient_optional this
        // gives 8, the same code as an empty destination.
        f.destaddr = nullptr;
        f.recipient_optional = c.optional;
        QE* qe = nullptr;
        ASSERT_EQ(c.rc, road_accept(session->cc, &f, &qe));
        if (qe != nullptr) {
            EXPECT_STREQ("4612345", qe_option_get(qe, QE_KEY_SOURCEADDR));
            if (c.dest == nullptr)
                EXPECT_EQ(nullptr, qe_option_get(qe, QE_KEY_DESTADDR));
            else
                EXPECT_STREQ(c.dest, qe_option_get(qe, QE_KEY_DESTADDR));
        }
        qe_free(qe);
    }
}

// Zero is a real value for a report request and must be told apart from none. The default passed
// when reading is -1, so a lost 0 would show up as -1, while a request of -1 has to leave the
// option out or equal to it.
TEST_F(AcceptTest, AReportRequestOfZeroIsKeptAndNoneIsAbsent)
{
    for (int dlr : {-1, 0, 3}) {
        SCOPED_TRACE(dlr);
        f.dlr = dlr;
        QE* qe = nullptr;
        ASSERT_EQ(0, road_accept(session->cc, &f, &qe));
        EXPECT_EQ(dlr, qe_option_getint(qe, QE_KEY_DLR, -1));
        qe_free(qe);
    }
}

// Repeated keys are treated differently: both SMPP options survive side by side, whereas the
// second service type replaces the first.
TEST_F(AcceptTest, FurtherOptionsKeepRepeatedCustomTagsAndNeverSystemKeys)
{
    xlp_option_add(&options, QE_KEY_SMPPOPTION, "5120:41");
    xlp_option_add(&options, QE_KEY_SMPPOPTION, "5121:42");
    xlp_option_add(&options, QE_KEY_SOURCEPORT, "16");
    xlp_option_add(&options, QE_KEY_SERVICETYPE, "first");
    xlp_option_add(&options, QE_KEY_SERVICETYPE, "second");
    // The message type is a system key, so it must not get in through the options. Were it let
    // through, the entry would read as a report instead of falling back to XLP_MSGTYPE_NORMAL
    // below.
    xlp_option_addint(&options, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
    f.options = &options;
    f.username = "bob";
    QE* qe = nullptr;
    ASSERT_EQ(0, road_accept(session->cc, &f, &qe));
    int smppoptions = 0;
    // The callback can't capture, since it is passed as a plain function with an argument, so the
    // counter travels through that pointer.
    qe_foreach_keyed_option(
        qe, QE_KEY_SMPPOPTION, [](xlp_option_t*, void* arg) { (*static_cast<int*>(arg))++; }, &smppoptions);
    EXPECT_EQ(2, smppoptions);
    EXPECT_EQ(16, qe_option_getint(qe, QE_KEY_SOURCEPORT, -1));
    EXPECT_STREQ("second", qe_option_get(qe, QE_KEY_SERVICETYPE));
    EXPECT_EQ(XLP_MSGTYPE_NORMAL, qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL));
    EXPECT_STREQ("bob", qe_option_get(qe, QE_KEY_USERNAME));
    qe_free(qe);
}

TEST_F(AcceptTest, TheDataCodingDecidesTheCharcodeOverTheGivenOne)
{
    // Data coding 8 means UCS-2 in the GSM alphabet standard, which contradicts the Latin-1 set on
    // the next line; the data coding has to win. The text is "hi" in two-octet characters, with an
    // explicit length because of its zero octets.
    f.dcs = 8;
    f.charcode = CHARCODE_LATIN1;
    set_text(std::string("\x00h\x00i", 4));
    QE* qe = nullptr;
    ASSERT_EQ(0, road_accept(session->cc, &f, &qe));
    EXPECT_EQ(CHARCODE_UCS2, qe_option_getint(qe, QE_KEY_ORIGINAL_CHARCODE, 0));
    qe_free(qe);
}

// Calls the validity step directly. A forced value beats the request, the request beats the
// default, and the user's limits then raise or lower the result: 60 with a minimum of 600 becomes
// 600, 7200 with a maximum of 3600 becomes 3600. INT_MIN stands for no value, so a forced 0 counts
// as one, while a limit of 0 sets no limit.
TEST_F(AcceptTest, ValidityPeriods)
{
    struct Case {
        const char* label;
        int force_vp;
        int default_vp;
        int min_vp, max_vp;
        int request;
        int want; /* INT_MIN: no VP */
    } cases[] = {
        {"the request's", INT_MIN, INT_MIN, 0, 0, 60, 60},
        {"FORCE_VP given empty removes it", CONNECTOR_FORCE_VP_CLEAR, 100, 0, 0, 60, INT_MIN},
        {"forced wins", 300, 100, 0, 0, 60, 300},
        {"default fills", INT_MIN, 100, 0, 0, INT_MIN, 100},
        {"none stays none", INT_MIN, INT_MIN, 0, 0, INT_MIN, INT_MIN},
        {"user minimum raises", INT_MIN, INT_MIN, 600, 0, 60, 600},
        {"user minimum fills none", INT_MIN, INT_MIN, 600, 0, INT_MIN, 600},
        {"user maximum lowers", INT_MIN, INT_MIN, 0, 3600, 7200, 3600},
        {"forced 0 is a value", 0, INT_MIN, 0, 0, 60, 0},
    };
    for (const auto& c : cases) {
        // Every case sets all four limits, so nothing carries over and the fixture need not be
        // rebuilt.
        in->force_vp = c.force_vp;
        in->default_vp = c.default_vp;
        user->min_vp = c.min_vp;
        user->max_vp = c.max_vp;
        QE* qe = connector_createqe(session->cc);
        // A stale period is planted first. It must be overwritten or, where INT_MIN is wanted,
        // removed; a step that merely left the option alone would show 12345.
        qe_option_replaceint(qe, QE_KEY_VP, 12345);
        EXPECT_EQ(connector_checkvp(session->cc, qe, c.request), 0);
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_VP, INT_MIN), c.want) << c.label;
        qe_free2(qe, 0);
    }
}

/* A refused credit check is logged with the user's name. */
TEST_F(AcceptTest, CreditRefusalIsLogged)
{
    ZEK_REQUIRE_MARIADB(credit.server());
    // Created before the check, so that the refusal's line is caught.
    LogSink sink;
    ASSERT_TRUE(credit.open(session->cc));
    credit.answer(SessionCredit::kNoCredit);
    EXPECT_EQ(cc_check_credits_for_pdus(session->cc, 1, nullptr), 16);
    std::string lines = sink.text("connector.in");
    EXPECT_NE(lines.find("RECEIVE ERR (info=\"16 alice\")"), std::string::npos) << lines;
    // From here on the same session is checked without the credit answer set up above, and the
    // same call that gave 16 has to give 0.
    credit.release();
    EXPECT_EQ(cc_check_credits_for_pdus(session->cc, 1, nullptr), 0) << "a user of a users file always has credit";
}

}  // namespace
}  // namespace zektest
