// SMPP delivery receipts: the status maps, the err field, every receipt
// layout written and read back by our parser, receipt dates across a
// daylight-saving change, the fixed-width layout, the receipt TLVs
// written, and received receipts matched with the records of their
// messages (ids, addresses, TLVs the report owns, HLR results,
// unrecognised receipts, proxied sessions).
#include "smsc/smpp/smppdlr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/periodic.h"
#include "connector/connectorsend.h"
#include "connector/roadhooks.h"
#include "extension/plugin/pluginhook.h"
#include "model/xlpkeys.h"
#include "base/mem.h"
#include "connector/connectorentry.h"
#include "road/roadproxytype.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "smsc/smpp/smppsession.h"
#include "smpptest.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/pinnedzone.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using smpptest::Buf;
using smpptest::Op;
using smpptest::str;

// Initialised at namespace scope, so the registration happens before main runs the tests.
// Initialisers within one file run from top to bottom, which puts this environment ahead of the
// pattern environment below.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// The receipt pattern, compiled once for the whole program.
class PatternEnvironment : public ::testing::Environment {
public:
    void SetUp() override { smpp_initialize_regexps(); }
    void TearDown() override { smpp_cleanup(); }
};
const auto* const patterns = zektest::add_environment(new PatternEnvironment);

constexpr int kFlagHexId = 0x400000;
constexpr int kFlagRevDlrIn = 0x20000000;
constexpr int kFlag2ErrHex = 0x2;
// The literal has bit 31 set and does not fit a signed int, hence the unsigned literal and the
// cast. The result is negative, so it has to be tested as a bit, not compared by size.
constexpr int kFlag2IgnoreReceiptedId = static_cast<int>(0x80000000u);

using zektest::PinnedZone;

// Owns one set of parsed receipt fields: initialised before a parser fills them, freed at the end
// of the scope even when an ASSERT leaves the test early. Copying is deleted because two copies
// would free the same fields.
struct Fields {
    smpp_dlr_fields_t f;
    Fields() { smpp_dlr_fields_init(&f); }
    ~Fields() { smpp_dlr_fields_free(&f); }
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;
};

// The maps are not inverses of each other. Our status 7 is written as DELETED with state 4, and
// state 4 reads back as 4; our 10 is written as state 1, which reads back as 2. Codes without an
// entry of their own (0, 9 and 11 here) become UNKNOWN with state 7 on the way out, and states 0
// and 9 become 11 on the way in.
TEST(SmppDlrStatus, MapsBothWays)
{
    struct {
        int xlp;
        const char* text;
        int state;
    } const out[] = {{1, "DELIVRD", 2}, {2, "UNKNOWN", 1}, {3, "UNDELIV", 5}, {4, "DELETED", 4},
                     {5, "EXPIRED", 3}, {6, "REJECTD", 8}, {7, "DELETED", 4}, {8, "UNKNOWN", 1},
                     {10, "BUFFERD", 1}, {9, "UNKNOWN", 7}, {11, "UNKNOWN", 7}, {0, "UNKNOWN", 7}};
    for (const auto& c : out) {
        SCOPED_TRACE(c.xlp);
        EXPECT_STREQ(smpp_statustextfromxlp(c.xlp), c.text);
        EXPECT_EQ(smpp_statusfromxlp(c.xlp), c.state);
    }
    const int in[][2] = {{1, 2}, {2, 1}, {3, 5}, {4, 4}, {5, 3}, {6, 10}, {7, 3}, {8, 6}, {0, 11}, {9, 11}};
    for (const auto& c : in)
        EXPECT_EQ(smpp_statustoxlp(c[0]), c[1]) << c[0];
    // The second argument of smpp_statustext_toxlp selects the column: 0 for text, 1 for fixed.
    // They differ for UNKNOWN, BUFFERD and ACCEPTD, which give a status in the first and 0 in the
    // second. 0 means not recognised; the comparison is case-sensitive, so "delivrd" gives 0 as
    // well.
    struct {
        const char* stat;
        int text, fixed;
    } const texts[] = {{"DELIVRD", 1, 1}, {"UNDELIV", 3, 3}, {"FAILED", 3, 3}, {"UNKNOWN", 3, 0},
                       {"EXPIRED", 5, 5}, {"DELETED", 4, 4}, {"REJECTD", 6, 6}, {"BUFFERD", 10, 0},
                       {"ACCEPTD", 10, 0}, {"ENROUTE", 10, 10}, {"delivrd", 0, 0}, {"", 0, 0}};
    for (const auto& c : texts) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(smpp_statustext_toxlp(c.stat, 0), c.text);
        EXPECT_EQ(smpp_statustext_toxlp(c.stat, 1), c.fixed);
    }
}

// Order of choice: a delivered message gives 000 whatever else is set, then the buffered status
// counts, then the message error. The value is clamped to what three digits hold, 0 to 999 in
// decimal and 0 to fff (4095) in hex, so 5000 becomes 999 or fff. Hex digits are lower case and
// padded: 26 becomes 01a.
TEST(SmppDlrText, ErrFieldIsThreeDigitsWithinItsRange)
{
    struct {
        const char* label;
        int status, buffered, error, hex;
        const char* err;
    } const cases[] = {
        {"delivered", 1, 5, 7, 0, "000"},
        {"neither value", 3, -1, -1, 0, "000"},
        {"neither value, hex", 3, -1, -1, 1, "000"},
        {"message error", 3, -1, 1, 0, "001"},
        {"message error, hex", 3, -1, 1, 1, "001"},
        {"message error 26, hex", 3, -1, 26, 1, "01a"},
        {"buffered status first", 2, 42, 7, 0, "042"},
        {"clamped high", 3, -1, 5000, 0, "999"},
        {"clamped high, hex", 3, -1, 5000, 1, "fff"},
        {"clamped low", 3, -1, -20, 0, "000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = qe_create();
        qe_option_replaceint(qe, XLP_KEY_STATUS, c.status);
        // A value of -1 in the table leaves the key out of the entry, which is a different case
        // from a stored 0. The -20 of the "clamped low" row is stored, so there it is the clamping
        // that yields 000.
        if (c.buffered >= 0)
            qe_option_replaceint(qe, XLP_KEY_BUFFEREDSTATUS, c.buffered);
        if (c.error != -1)
            qe_option_replaceint(qe, XLP_KEY_MESSAGE_ERROR, c.error);
        // Three digits and the terminating NUL; a wider field would overrun this buffer.
        char err[4];
        smpp_dlr_err(qe, c.hex, err);
        EXPECT_STREQ(err, c.err);
        qe_free(qe);
    }
}

// Each layout is compared with its exact text and then parsed again, so writer and parser cannot
// drift apart unnoticed. Fields that a layout leaves out must come back empty. Layout 8 is
// expected to give the same text as layout 0.
TEST(SmppDlrText, EveryLayoutReadsBack)
{
    PinnedZone zone("UTC");
    // 2026-01-02 03:04:05 and 2026-01-02 03:09:59.
    const time_t submit = 1767323045;
    const time_t done = 1767323399;
    // The dates come in as SMPP absolute times, YYMMDDhhmmss followed by tenths and a UTC offset.
    // Most layouts keep the first ten digits (2601020304); layout 7 keeps the seconds and writes a
    // four-digit year (20260102030405). The text has 32 characters, of which the receipt keeps 20:
    // "Hello, a text longer".
    const smpp_dlr_text_t fields = {"12345", "260102030405000+", "260102030959000+", "DELIVRD", "000",
                                    "Hello, a text longer than twenty", 32};
    struct {
        int layout;
        const char* text;
        bool has_submit, has_err, has_text;
    } const cases[] = {
        {0,
         "id:12345 sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000 "
         "text:Hello, a text longer",
         true, true, true},
        {1, "id:12345 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000", true, true, false},
        {2, "id:12345 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000 text:Hello, a text longer",
         true, true, true},
        {3, "id:12345 submit date:2601020304 done date:2601020309 stat:DELIVRD", true, false, false},
        {4, "id:12345 submit date:2601020304 done date:2601020309 stat:DELIVRD text:Hello, a text longer", true, false,
         true},
        {5, "id:12345 sub:001 dlvrd:001 done date:2601020309 stat:DELIVRD err:000", false, true, false},
        {6, "id:12345 sub:001 dlvrd:001 done date:2601020309 stat:DELIVRD err:000 text:Hello, a text longer", false,
         true, true},
        {7, "id:12345 submit date:20260102030405 done date:20260102030959 stat:DELIVRD err:000", true, true, false},
        {8, "id:12345 sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000 "
            "text:Hello, a text longer",
         true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        Buf out;
        smpp_format_dlr_text(c.layout, &fields, &out.v);
        EXPECT_EQ(out.str(), c.text);
        Fields back;
        ASSERT_EQ(smpp_match_dlr_text(out.v.ptr, vbuf_length(&out.v), &back.f), 1);
        EXPECT_EQ(str(&back.f.id), "12345");
        EXPECT_EQ(str(&back.f.stat), "DELIVRD");
        EXPECT_EQ(str(&back.f.err), c.has_err ? "000" : "");
        EXPECT_EQ(str(&back.f.text), c.has_text ? "Hello, a text longer" : "");
        // Only layout 7 carries seconds. The others lose them, so the expected instant is rounded
        // down to the minute: done is 1767323399, its remainder by 60 is 59, and 1767323340 comes
        // back.
        time_t precision = c.layout == 7 ? 1 : 60;
        EXPECT_EQ(smpp_parsedate(vbuf_tostring(&back.f.donedate)), done - done % precision);
        if (c.has_submit)
            EXPECT_EQ(smpp_parsedate(vbuf_tostring(&back.f.submitdate)), submit - submit % precision);
        else
            EXPECT_EQ(vbuf_length(&back.f.submitdate), 0);
    }
}

// The parser needs less than our own layouts write: id, done date and stat are enough, and a text
// without a done date is refused. An err of two digits is passed on as it stands, "12" and not
// "012". After a refusal the fields checked here are still empty.
TEST(SmppDlrText, ReceiptTextsFromOtherCentres)
{
    struct {
        const char* label;
        std::string text;
        int matched;
        const char* id;
        const char* submit;
        const char* stat;
        const char* err;
        const char* text_field;
        const char* mcc;
    } const cases[] = {
        {"layout 0", "id:12345 sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000 text:Hello",
         1, "12345", "2601020304", "DELIVRD", "000", "Hello", ""},
        {"only id, done date and stat", "id:77 done date:2601020309 stat:ACCEPTD", 1, "77", "", "ACCEPTD", "", "", ""},
        {"capital Submit and Text", "id:8 Submit date:2601020304 done date:2601020309 stat:UNDELIV err:12 Text:x y", 1,
         "8", "2601020304", "UNDELIV", "12", "x y", ""},
        {"network data", "id:9 done date:2601020309 stat:DELIVRD err:000 MCC:262 MNC:01 IMSI:26201123", 1, "9", "",
         "DELIVRD", "000", "", "262"},
        {"no done date", "id:1 stat:DELIVRD", 0, "", "", "", "", "", ""},
        {"not a receipt", "hello", 0, "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fields f;
        // The text is passed with its length, so the parser has to stop at the given size and
        // cannot count on a terminator.
        EXPECT_EQ(smpp_match_dlr_text(c.text.data(), static_cast<int>(c.text.size()), &f.f), c.matched);
        EXPECT_EQ(str(&f.f.id), c.id);
        EXPECT_EQ(str(&f.f.submitdate), c.submit);
        EXPECT_EQ(str(&f.f.stat), c.stat);
        EXPECT_EQ(str(&f.f.err), c.err);
        EXPECT_EQ(str(&f.f.text), c.text_field);
        EXPECT_EQ(str(&f.f.mcc), c.mcc);
    }
}

// The columns are id 10, sub 3, dlvrd 3, submit date 10, done date 10, stat 7 and err 3, together
// 46. Dropping the leading zero of the id gives 45 characters, which are refused. The row with the
// six-letter FAILED adds up to 10+3+3+10+10+6+3+2 = 47 and is accepted. Length alone does not
// suffice: 46 characters with letters in the id are refused.
TEST(SmppDlrText, FixedWidthLayoutNeedsMoreThan45Characters)
{
    const std::string text46 = "0000012345" "001" "001" "2601020304" "2601020309" "DELIVRD" "000";
    ASSERT_EQ(text46.size(), 46u);
    struct {
        const char* label;
        std::string text;
        int read;
    } const cases[] = {
        {"46 characters", text46, 1},
        {"45 characters", text46.substr(1), 0},
        {"short stat", "0000012345" "001" "001" "2601020304" "2601020309" "FAILED" "012" "xx", 1},
        {"letters in the id", "00000123AB" "001" "001" "2601020304" "2601020309" "DELIVRD" "000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fields f;
        EXPECT_EQ(smpp_scan_dlr_fixedwidth(c.text.data(), static_cast<int>(c.text.size()), &f.f), c.read);
        // Checked for refused texts too: a failed scan must leave no submit date behind.
        EXPECT_EQ(str(&f.f.submitdate), c.read ? "2601020304" : "");
    }
}

// The receipt dates carry no zone, so writing and parsing have to apply the same offset for the
// same instant. A mistake about summer time would shift the result by 3600 seconds, far more than
// the rounding to a minute allowed for below.
TEST(SmppDlrText, DatesKeepTheirInstantAcrossDaylightSaving)
{
    PinnedZone zone("Europe/Berlin");
    // Around the change of 2026-03-29 01:00 UTC (02:00 CET to 03:00 CEST).
    const time_t instants[] = {1774743000, 1774745400, 1774747800, 1792630800};
    for (time_t t : instants) {
        SCOPED_TRACE(t);
        zektest::Connector conn("smsc");
        zektest::Instance cc(conn, 0);
        QE* qe = qe_create();
        qe_option_replaceint(qe, XLP_KEY_STATUS, 1);
        qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, "5");
        qe_option_replacetime(qe, XLP_KEY_SUBMITTS, t);
        // 61 seconds more puts the done date into the next minute with one second over. The
        // instants are whole minutes, so layout 0 must give t + 60 and layout 7 must give t + 61.
        qe_option_replacetime(qe, XLP_KEY_DONETS, t + 61);
        for (int layout : {0, 7}) {
            conn->dlr_text_format = layout;
            // Created anew for each layout, after dlr_text_format has been set on the connector.
            connectorthread_t* ct = connectorthread_create(cc);
            Buf out;
            smpp_build_dlr_text(ct, qe, &out.v);
            Fields f;
            ASSERT_EQ(smpp_match_dlr_text(out.v.ptr, vbuf_length(&out.v), &f.f), 1) << out.str();
            time_t precision = layout == 7 ? 1 : 60;
            EXPECT_EQ(smpp_parsedate(vbuf_tostring(&f.f.submitdate)), t - t % precision) << out.str();
            EXPECT_EQ(smpp_parsedate(vbuf_tostring(&f.f.donedate)), (t + 61) - (t + 61) % precision) << out.str();
            connectorthread_free(ct);
        }
        qe_free(qe);
    }
}

// What a before-report plug-in of the centre's connector saw of the
// report the matching was handed.
struct Seen {
    int calls = 0;
    std::string source, dest, keyword, err, infotext, mess, mcc, mnc, imsi, service_type;
    int status = 0, network_error = 0;
    time_t sdate = 0, ddate = 0;
    std::string custom_tlv;
};
Seen seen;

// The report entries the matching handed on to the road.
std::vector<QE*> handed_on;

// Stands in for the road. The entry is not freed here: from now on handed_on holds it, and either
// the test or the fixture's destructor has to free it, once.
int take_entry(connectorchild_t*, QE* qe, qeid_t*)
{
    handed_on.push_back(qe);
    return 0;
}

// Plays the plug-in: copies what the tests compare, frees the request and returns an empty
// response. Other functions, and requests without dlrinfo, are answered in the same way but not
// counted.
int before_dlr(pluginusage_t*, pluginrequest_t* request, pluginresponse_t** response)
{
    const dlrinfo_t* info = request->dlrinfo;
    if (request->function == PLUGIN_FUNC_BEFORE_DLR && info != nullptr) {
        seen.calls++;
        seen.source = str(&info->sourceaddr);
        seen.dest = str(&info->destaddr);
        seen.keyword = str(&info->keyword);
        seen.err = str(&info->err);
        seen.infotext = str(&info->infotext);
        seen.mess = std::string(info->mess, static_cast<size_t>(info->messlen));
        seen.mcc = str(&info->mcc);
        seen.mnc = str(&info->mnc);
        seen.imsi = str(&info->imsi);
        seen.service_type = str(&info->service_type);
        seen.status = info->status;
        seen.network_error = info->network_error;
        seen.sdate = info->sdate;
        seen.ddate = info->ddate;
        int len = 0;
        // The TLV value comes with a length, so the string is built from both and does not rely on
        // a terminator. An absent TLV and a missing option list both end as an empty string.
        const char* v = info->oh != nullptr ? xlp_oh_get2(info->oh, 0x1500, &len) : nullptr;
        seen.custom_tlv = v != nullptr ? std::string(v, static_cast<size_t>(len)) : "";
    }
    // Everything needed from info has been copied by now; nothing may read through the request
    // after this line.
    pluginrequest_free(request);
    *response = pluginresponse_create();
    return 0;
}

// An absent key and an empty value both give "", so a comparison with "" cannot tell them apart.
std::string option(const QE* qe, int key) { return qe_option_get(qe, key) != nullptr ? qe_option_get(qe, key) : ""; }

// The centre's connector "smsc" with one instance, report records of
// messages sent through it (no store), a before-report plug-in, and the
// road's receive half replaced by a list of what it was handed.
class SmppDlr : public ::testing::Test {
protected:
    // Builds the surroundings in the order in which they are used: the hooks first, then the
    // plug-in list of the connector, then the receipt state, whose settings (no backend, no
    // persistence, no delay) are made before dlr_state_create.
    SmppDlr() : conn("smsc"), cc(conn, 0)
    {
        cc->interfaceversion = 34;
        connector_road_hooks_t events = {};
        events.entry_received = take_entry;
        connector_install_road_hooks(&events);
        // Static because the hooks are given its address, which has to stay valid after the
        // constructor returns. The first function asks for before-report calls only, the second
        // handles them, the third gives the name.
        static const connector_plugins_t watcher = pluginhook_registry(
            [](const pluginusage_t*, int function) { return function == PLUGIN_FUNC_BEFORE_DLR ? 1 : 0; }, before_dlr,
            [](const pluginusage_t*) { return "watcher"; });
        connector_hooks_t plugins = {};
        plugins.plugins = &watcher;
        connector_install_hooks(&plugins);
        conn->plugins = pbuf_create(1, 0, PBUF_NOTOWNED);
        // An int can take the place of a plug-in here because the three functions above ignore
        // their plug-in argument and the slot only has to be a distinct address. It is a member of
        // the fixture, hence PBUF_NOTOWNED: the list must not free it.
        pbuf_append(conn->plugins, &plugin_slot);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_settings.delay_usecs = 0;
        dlr_state_create();
        seen = Seen{};
        handed_on.clear();
    }
    // Undoes the constructor: frees the entries that a test left in handed_on, then the state,
    // then puts the changed settings back for tests that run later in the same program.
    ~SmppDlr() override
    {
        for (QE* qe : handed_on)
            qe_free2(qe, 0);
        handed_on.clear();
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
        dlr_settings.delay_usecs = 1000000;
        pbuf_free(conn->plugins);
        // conn is a member and is destroyed after this body, so it must not be left with a pointer
        // to the freed list.
        conn->plugins = nullptr;
        zektest::clear_extension_hooks();
        zektest::clear_road_receive_hooks();
    }
    // The tests set flags, layout, version and proxy state on the connector or its instance before
    // they call this, and the update then brings the thread's view up to that state. The caller
    // frees the result.
    connectorthread_t* view()
    {
        connectorthread_t* ct = connectorthread_create(cc);
        ct_update2(ct, CT_UPDATE_STATE);
        return ct;
    }
    // The record of message id, sent through "smsc" to dest and answered
    // with the centre's key smscid; it wants every report.
    static void record(const char* id, const char* smscid, const char* dest)
    {
        dlr_t* dlr = dlr_create();
        dlr->id = xstrdup(id);
        // Both bits are needed: the cases include the intermediate status 10 (ACCEPTD) as well as
        // final ones.
        dlr->status = DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE;
        // The centre's key is kept in keyword, while id is our own message id. A receipt is looked
        // up by the former, and its report entry names the latter as QE_KEY_ORIGID.
        dlr->keyword = xstrdup(smscid);
        dlr->sourceaddr = xstrdup("4900");
        dlr->destaddr = xstrdup(dest);
        dlr->connectorname = xstrdup("in");
        dlr->connectorout = xstrdup("smsc");
        dlr->created = 1000;
        dlr->expires = 1000000;
        // The record is handed over here and not freed by this function; its strings are heap
        // copies, so they do not depend on the caller's arguments.
        dlr_cache(dlr);
    }
    // The one report entry the road was handed, else none.
    QE* report_entry() const { return handed_on.size() == 1 ? handed_on[0] : nullptr; }
    // Declared before cc, which is built from it; members are destroyed in reverse order, so the
    // instance goes before its connector.
    zektest::Connector conn;
    zektest::Instance cc;
    int plugin_slot = 0;
};

// Neither a submit nor a done time is set, so both dates come from XLP_KEY_STARTSECS: 1767323045
// is written as 2601020304 twice. With the hex flag the id 31 becomes 1F in upper case, whereas
// the hex err is lower case (26 becomes 01a). Without an id the field stays, empty.
TEST_F(SmppDlr, ReceiptTextOfAReportEntry)
{
    struct {
        const char* label;
        int flags, flags2, layout;
        std::string id;
        int status, error;
        const char* expected;
    } const cases[] = {
        {"decimal id", 0, 0, 3, "31", 1, -1, "id:31 submit date:2601020304 done date:2601020304 stat:DELIVRD"},
        {"hex id on the wire", kFlagHexId, 0, 3, "31", 1, -1,
         "id:1F submit date:2601020304 done date:2601020304 stat:DELIVRD"},
        {"hex error", 0, kFlag2ErrHex, 5, "7", 3, 26, "id:7 sub:001 dlvrd:001 done date:2601020304 stat:UNDELIV err:01a"},
        {"no id, unknown status", 0, 0, 1, "", 11, -1,
         "id: submit date:2601020304 done date:2601020304 stat:UNKNOWN err:000"},
    };
    PinnedZone zone("UTC");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        conn->flags = c.flags;
        conn->flags2 = c.flags2;
        conn->dlr_text_format = c.layout;
        QE* qe = qe_create();
        qe_option_replacetime(qe, XLP_KEY_STARTSECS, 1767323045);
        qe_option_replaceint(qe, XLP_KEY_STATUS, c.status);
        if (!c.id.empty())
            qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, c.id.c_str());
        if (c.error >= 0)
            qe_option_replaceint(qe, XLP_KEY_MESSAGE_ERROR, c.error);
        connectorthread_t* ct = view();
        Buf out;
        smpp_build_dlr_text(ct, qe, &out.v);
        EXPECT_EQ(out.str(), c.expected);
        connectorthread_free(ct);
        qe_free(qe);
    }
}

// The limit applies to the receipt text as a whole. The 400-digit id alone exceeds it, so the
// output must end one character short of SMPP_DLR_TEXT_SIZE instead of running over.
TEST_F(SmppDlr, ALongIdIsCutAt255Characters)
{
    QE* qe = qe_create();
    qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, std::string(400, '9').c_str());
    connectorthread_t* ct = view();
    Buf out;
    smpp_build_dlr_text(ct, qe, &out.v);
    EXPECT_EQ(vbuf_length(&out.v), SMPP_DLR_TEXT_SIZE - 1);
    connectorthread_free(ct);
    qe_free(qe);
}

// Two conditions are crossed here. On 3.4 a deliver_sm gets state, id and network error, a
// submit_sm only the network error; on 3.3 a data_sm still gets all three and a deliver_sm none.
// Status 3 becomes state 5, and the hex flag turns id 300 into 12C.
TEST_F(SmppDlr, ReceiptTlvsByCommandAndVersion)
{
    struct {
        const char* label;
        unsigned command;
        int version, flags;
        int state;
        // The expected id includes its terminating NUL, so the string is built with an explicit
        // length of 4; from a plain literal it would end before the NUL and the comparison would
        // fail.
        std::string receipted;
        std::string network;
    } const cases[] = {
        {"deliver_sm", SMPP_DELIVER_SM, 34, 0, 5, std::string("300\0", 4), std::string("\x03\x01\x02", 3)},
        {"deliver_sm, hex id", SMPP_DELIVER_SM, 34, kFlagHexId, 5, std::string("12C\0", 4),
         std::string("\x03\x01\x02", 3)},
        {"data_sm on 3.3", SMPP_DATA_SM, 33, 0, 5, std::string("300\0", 4), std::string("\x03\x01\x02", 3)},
        {"submit_sm", SMPP_SUBMIT_SM, 34, 0, 0, "", std::string("\x03\x01\x02", 3)},
        {"deliver_sm on 3.3", SMPP_DELIVER_SM, 33, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        conn->flags = c.flags;
        cc->interfaceversion = c.version;
        QE* qe = qe_create();
        qe_option_replaceint(qe, XLP_KEY_STATUS, 3);
        qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, "300");
        qe_option_replaceint(qe, XLP_KEY_MESSAGE_ERROR, 7);
        // Written as three octets: a type octet of 3, then the error with the high octet first, so
        // 0x102 becomes 03 01 02. The message error 7 set above does not appear in this TLV.
        qe_option_replaceint(qe, XLP_KEY_NETWORK_ERROR, 0x102);
        connectorthread_t* ct = view();
        Op op;
        smpp_add_dlr_optionals(ct, qe, c.command, &op.op);
        EXPECT_EQ(op.op.message_state2, c.state);
        EXPECT_EQ(str(&op.op.receipted_message_id), c.receipted);
        EXPECT_EQ(str(&op.op.network_error_code), c.network);
        connectorthread_free(ct);
        qe_free(qe);
    }
}

// One received receipt and what must come of it. The first part fills the PDU and the connector's
// flags, the second is compared with what the plug-in saw and with the report entry.
struct ReceiptCase {
    const char* label;
    std::string text;
    int flags, flags2;
    int message_state;
    std::string receipted;
    std::string network;
    const char* destaddr;
    // Expected.
    int status;
    // Serves twice, as does dest: the test stores the record under these values and later expects
    // them in the report. If the matching took another id from the receipt, it would miss the
    // record.
    const char* keyword;
    const char* source;
    const char* dest;
    // -1 stands for no network error, the default used when the entry is read.
    int network_error;
};

// Each receipt finds the record of its message (the centre's key and, with
// DLRMINMATCHLENGTH, the recipient's address must agree) and its report
// entry goes on to the road.
TEST_F(SmppDlr, ReceivedReceiptsFindTheirRecords)
{
    const std::string layout0 =
        "id:12345 sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000 text:Hello";
    const ReceiptCase cases[] = {
        {"layout 0", layout0, 0, 0, 0, "", "", "4911", 1, "12345", "4911", "4922", -1},
        {"UNKNOWN fails", "id:5 done date:2601020309 stat:UNKNOWN", 0, 0, 0, "", "", "4911", 3, "5", "4911", "4922",
         -1},
        {"message_state decides", "id:5 done date:2601020309 stat:UNKNOWN", 0, 0, 2, "", "", "4911", 1, "5", "4911",
         "4922", -1},
        {"ACCEPTD without submit date", "id:77 done date:2601020309 stat:ACCEPTD", 0, 0, 0, "", "", "4911", 10, "77",
         "4911", "4922", -1},
        {"receipted_message_id wins", layout0, 0, 0, 0, "999", "", "4911", 1, "999", "4911", "4922", -1},
        {"receipted_message_id ignored", layout0, 0, kFlag2IgnoreReceiptedId, 0, "999", "", "4911", 1, "12345", "4911",
         "4922", -1},
        {"hex ids: the receipt's id as it stands", "id:8001 done date:2601020309 stat:DELIVRD", kFlagHexId, 0, 0, "",
         "", "4911", 1, "8001", "4911", "4922", -1},
        {"hex ids: receipted_message_id as it stands", layout0, kFlagHexId, 0, 0, "8001", "", "4911", 1, "8001", "4911",
         "4922", -1},
        {"reversed addresses", layout0, kFlagRevDlrIn, 0, 0, "", "", "4911", 1, "12345", "4922", "4911", -1},
        {"network error of 3 octets", layout0, 0, 0, 0, "", std::string("\x03\x01\x02", 3), "4911", 1, "12345", "4911",
         "4922", 0x102},
        {"network error of 2 octets ignored", layout0, 0, 0, 0, "", std::string("\x01\x02", 2), "4911", 1, "12345",
         "4911", "4922", -1},
        {"network error of 4 octets ignored", layout0, 0, 0, 0, "", std::string("\x03\x01\x02\x03", 4), "4911", 1,
         "12345", "4911", "4922", -1},
        {"fixed width", "0000012345" "001" "001" "2601020304" "2601020309" "EXPIRED" "000", 0, 0, 0, "", "", "4911", 5,
         "0000012345", "4911", "4922", -1},
    };
    PinnedZone zone("UTC");
    conn->dlrminmatchlength = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh state for each case, so that it holds only the record added next and no earlier
        // case can supply a match.
        dlr_state_destroy();
        dlr_state_create();
        record("m1", c.keyword, c.dest);
        seen = Seen{};
        conn->flags = c.flags;
        conn->flags2 = c.flags2;
        connectorthread_t* ct = view();
        Op op, resp;
        op.op.header.command_id = SMPP_DELIVER_SM;
        op.op.header.trn = 17;
        smpptest::set(&op.op.shortmessage, c.text);
        // The receipt comes from the recipient of the message, so the PDU's source 4922 becomes
        // the report's dest and its destination 4911 the source. With the flag for reversed
        // addresses they are taken as they stand, and the record is then stored for 4911.
        smpptest::set(&op.op.sourceaddr, "4922");
        smpptest::set(&op.op.destaddr, c.destaddr);
        smpptest::set(&op.op.service_type, "CMT");
        smpptest::set(&op.op.receipted_message_id, c.receipted);
        smpptest::set(&op.op.network_error_code, c.network);
        op.op.message_state2 = c.message_state;
        xlp_option_add2(&op.op.oh, 0x1500, "custom", 6);
        // No callback and no proxy data are passed: the session is not proxied, so the answer is
        // complete when the call returns, which 0 signals.
        EXPECT_EQ(smpp_handle_dlr(ct, &op.op, &resp.op, nullptr, nullptr), 0);
        EXPECT_EQ(resp.op.header.command_status, 0);
        // What the report said, as a before-report plug-in sees it.
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.keyword, c.keyword);
        EXPECT_EQ(seen.source, c.source);
        EXPECT_EQ(seen.dest, c.dest);
        EXPECT_EQ(seen.network_error, c.network_error);
        EXPECT_EQ(seen.mess, c.text);
        EXPECT_EQ(seen.service_type, "CMT");
        // The report carried the PDU's own TLVs, moved out of the record.
        EXPECT_EQ(seen.custom_tlv, "custom");
        EXPECT_EQ(xlp_oh_get(&op.op.oh, 0x1500), nullptr);
        // The record was found, and its report entry went on.
        QE* entry = report_entry();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(option(entry, QE_KEY_ORIGID), "m1");
        EXPECT_EQ(qe_option_getint(entry, QE_KEY_STATUS, 0), c.status);
        EXPECT_EQ(option(entry, QE_KEY_MESSAGE), c.text);
        EXPECT_EQ(qe_option_getint(entry, QE_KEY_NETWORK_ERROR, -1), c.network_error);
        // No answer is being held back for this entry, unlike in the proxied case further down.
        EXPECT_EQ(qe_post_response(entry), nullptr);
        // Freed here and taken off the list, so that the next case again finds exactly one entry
        // and the destructor does not free this one twice. Should an ASSERT end the test earlier,
        // the destructor frees it.
        qe_free2(entry, 0);
        handed_on.clear();
        connectorthread_free(ct);
    }
}

// A receipt about another recipient than the record's (DLRMINMATCHLENGTH)
// finds nothing: it is answered 0 and nothing reaches the road.
TEST_F(SmppDlr, AReceiptForAnotherRecipientFindsNoRecord)
{
    conn->dlrminmatchlength = 4;
    record("m1", "12345", "4911");
    connectorthread_t* ct = view();
    Op op, resp;
    op.op.header.command_id = SMPP_DELIVER_SM;
    smpptest::set(&op.op.shortmessage, "id:12345 done date:2601020309 stat:DELIVRD");
    smpptest::set(&op.op.sourceaddr, "4933");
    smpptest::set(&op.op.destaddr, "4900");
    EXPECT_EQ(smpp_handle_dlr(ct, &op.op, &resp.op, nullptr, nullptr), 0);
    EXPECT_EQ(resp.op.header.command_status, 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(handed_on.empty());
    connectorthread_free(ct);
}

// The receipt text arrives in message_payload here and short_message stays unset. The HLR TLV
// 26201 is split into MCC 262 and MNC 01, and the err field reaches the entry as reason text with
// its zeros, 007. Both dates have minute precision, hence 1767323040 for 03:04:00.
TEST_F(SmppDlr, ReceiptFieldsAndHlrResults)
{
    PinnedZone zone("UTC");
    record("m4", "4", "4922");
    connectorthread_t* ct = view();
    Op op, resp;
    smpptest::set(&op.op.message_payload,
                  "id:4 submit date:2601020304 done date:2601020304 stat:DELIVRD err:007 text:abc");
    smpptest::set(&op.op.sourceaddr, "4922");
    smpptest::set(&op.op.destaddr, "HLR");
    xlp_option_add2(&op.op.oh, SMPP_TLV_HLR_MCCMNC, "26201", 5);
    xlp_option_add2(&op.op.oh, SMPP_TLV_HLR_IMSI, "262011234567890", 15);
    smpp_handle_dlr(ct, &op.op, &resp.op, nullptr, nullptr);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.err, "007");
    EXPECT_EQ(seen.infotext, "abc");
    EXPECT_EQ(seen.sdate, 1767323040);
    EXPECT_EQ(seen.ddate, 1767323040);
    // The report entry carries what the receipt told.
    QE* entry = report_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(option(entry, QE_KEY_ORIGID), "m4");
    EXPECT_EQ(option(entry, QE_KEY_REASONTEXT), "007");
    EXPECT_EQ(option(entry, QE_KEY_SMPP_DLR_TEXT), "abc");
    EXPECT_EQ(qe_option_gettime(entry, QE_KEY_SUBMITTS, 0), 1767323040);
    EXPECT_EQ(qe_option_gettime(entry, QE_KEY_DONETS, 0), 1767323040);
    EXPECT_EQ(option(entry, QE_KEY_MCC), "262");
    EXPECT_EQ(option(entry, QE_KEY_MNC), "01");
    EXPECT_EQ(option(entry, QE_KEY_IMSI), "262011234567890");
    connectorthread_free(ct);
}

TEST_F(SmppDlr, UnrecognisedReceiptsAreLoggedOnceCountedAndAnswered)
{
    // Key and address would match the receipts below, so if nothing is reported the cause is the
    // unknown status and not a missing record.
    record("m5", "5", "4922");
    zektest::LogSink log(LOG_DEBUG);
    ZEK_RELAXED_STORE(dlr_loglevel, LOG_DEBUG);
    periodic_init();
    connectorthread_t* ct = view();
    // The counter runs on for the whole program, so the test compares the difference and not the
    // absolute value.
    long before = smpp_dlr_unrecognised_count();
    for (int i = 0; i < 3; i++) {
        Op op, resp;
        smpptest::set(&op.op.shortmessage, "id:5 done date:2601020309 stat:WEIRD");
        smpptest::set(&op.op.sourceaddr, "4922");
        // Preset to something other than 0, so that the check after the call proves the handler
        // wrote the status itself.
        resp.op.header.command_status = 99;
        EXPECT_EQ(smpp_handle_dlr(ct, &op.op, &resp.op, nullptr, nullptr), 0);
        EXPECT_EQ(resp.op.header.command_status, 0);
    }
    // Neither the plug-ins nor the record heard of them.
    EXPECT_EQ(seen.calls, 0);
    EXPECT_TRUE(handed_on.empty());
    EXPECT_EQ(smpp_dlr_unrecognised_count() - before, 3);
    // Makes the summary of the suppressed lines come out now; the counts below depend on this call
    // coming first.
    periodic_clear();
    // The first one at once, the other two in one summary.
    const std::string line = "unrecognized status \"WEIRD\" in DLR on connector \"smsc\"";
    // The summary contains the same line, so three receipts give two hits: the first message and
    // the summary for the other two.
    EXPECT_EQ(log.count(line, "debug"), 2) << log.text("debug");
    EXPECT_EQ(log.count(line + ", 2 more times", "debug"), 1) << log.text("debug");
    zektest::reset_log_settings();
    {
        // idmap is read under its lock. The inner block releases the lock before the fixture's
        // destructor destroys the state that contains it.
        mutex_guard guard(dlr_state->id_lock);
        EXPECT_EQ(dlr_state->idmap.count("m5"), 1u);
    }
    connectorthread_free(ct);
}

// A session in a bind proxy answers the centre only when its client has
// answered the report entry: the entry carries the held answer (its
// command's sequence number); a receipt without record is answered at
// once with 12.
TEST_F(SmppDlr, AProxiedSessionAnswersMatchedReceiptsLater)
{
    struct {
        const char* label;
        bool has_record;
        int delayed;
        int status;
    } const cases[] = {{"matched", true, 1, 0}, {"unmatched", false, 0, 0x0C}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dlr_state_destroy();
        dlr_state_create();
        if (c.has_record)
            record("m5", "5", "4922");
        cc->proxy_state = PROXY_CONNECTED;
        connectorthread_t* ct = view();
        Op op, resp;
        op.op.header.command_id = SMPP_DELIVER_SM;
        op.op.header.trn = 23;
        smpptest::set(&op.op.shortmessage, "id:5 done date:2601020309 stat:DELIVRD");
        smpptest::set(&op.op.sourceaddr, "4922");
        // Remembers command and sequence number 23 for the late answer. In the matched case the
        // entry carries it, as the check of trn below shows.
        void* pd = smpp_pd_create(ct->cc, SMPP_DELIVER_SM, 23);
        EXPECT_EQ(smpp_handle_dlr(ct, &op.op, &resp.op, smpp_post_response, pd), c.delayed);
        EXPECT_EQ(resp.op.header.command_status, c.status);
        if (c.has_record) {
            QE* entry = report_entry();
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(qe_post_response(entry), smpp_post_response);
            ASSERT_NE(qe_proxydata(entry), nullptr);
            EXPECT_EQ(static_cast<smpp_pd_t*>(qe_proxydata(entry))->trn, 23);
            // The client's answer disposes of the record and lets the
            // held answer go.
            qe_dlr_post_response(entry)(cc, entry, XLP_STATUS_DELIVERED);
            // The entry must no longer refer to the proxy data once the answer has gone out, since
            // the entry itself is freed only further down.
            EXPECT_EQ(qe_proxydata(entry), nullptr);
            // Held to the end of this branch only, so it is released before the next case destroys
            // and recreates the state.
            mutex_guard guard(dlr_state->id_lock);
            EXPECT_EQ(dlr_state->idmap.count("m5"), 0u);
        } else {
            EXPECT_TRUE(handed_on.empty());
        }
        for (QE* qe : handed_on)
            qe_free2(qe, 0);
        handed_on.clear();
        // Reset for each case, so that the instance is no longer marked as proxied when the
        // fixture takes it down.
        cc->proxy_state = PROXY_FREE;
        connectorthread_free(ct);
    }
}

}  // namespace
