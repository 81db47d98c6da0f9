// Submission of XLP option sets on the receive path of an incoming
// connector "in" routed to "out1": which client options reach the entry
// under which settings and permissions, the refusals of bad hexadecimal,
// headers and empty texts, and delivery reports, which skip the credit
// check and are tried twice when they match no record.
#include "extension/xlp/xlpsubmit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/mem.h"
#include "connector/connectorflags.h"
#include "connector/receivetest.h"
#include "model/xlpkeys.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

// Builds XLP option sets, submits them through job_to_queue and inspects the return code and the
// entry that reaches a queue. The fixture's submit() does both steps, so a case only names its
// fields, connector flags and user permissions. The pause between attempts is replaced by a
// recorder, which makes retries visible as numbers without waiting. MMS requests leave by another
// way: a hook installed by the last test records them instead of a queue.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using Fields = std::vector<std::pair<int, std::string>>;

// CONNECTOR_FLAG supplies both members, the index of the flag word and the bit in it, as
// connector_setflags takes them.
struct Flag {
    int word;
    int bit;
};
constexpr Flag kAllowRoute{CONNECTOR_FLAG(ALLOWROUTE)};
constexpr Flag kCustomOptions{CONNECTOR_FLAG(ALLOW_CUSTOM_OPTIONS_IN)};
constexpr Flag kRejectEmpty{CONNECTOR_FLAG(REJECT_EMPTY)};
constexpr Flag kInject{CONNECTOR_FLAG(ALLOW_INJECT_DLR)};

/* "hello" as XLP carries MESSAGE. */
const char* const kHello = "68656C6C6F";

// Filled by a lambda without captures, which can reach the list only at namespace scope; SetUp
// empties it for each test.
std::vector<unsigned> pauses;

class XlpSubmitTest : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        in->protocol = PROTOCOL_XLP;
        in->route = vbuf_createbuf("out1");
        pauses.clear();
        xlpsubmit_set_pause([](unsigned ms) { pauses.push_back(ms); });
    }
    void TearDown() override
    {
        // The recorder is taken out before the base fixture is torn down, so it does not stay
        // installed for other tests.
        xlpsubmit_set_pause(nullptr);
        ReceiveFixture::TearDown();
    }
    // Adds a flag to those already set; a test that needs a known state has to clear the words
    // first.
    void set(Flag f) { connector_setflags(in, f.word, f.bit); }
    /* Submits fields (MESSAGE in hexadecimal) and takes the queued entry
     * out of target when it was accepted. */
    int submit(const Fields& fields, QE** queued_qe = nullptr, connector_t* target = nullptr)
    {
        xlp_oh_t oh;
        xlp_oh_init(&oh, 8);
        // The length is passed along with the value, so an empty value is still added as an
        // option.
        for (const auto& [key, value] : fields)
            xlp_option_add2(&oh, key, value.data(), static_cast<int>(value.size()));
        qeid_t id;
        int rc = job_to_queue(session->cc, &oh, &id, 1);
        xlp_oh_destroy(&oh);
        // The id is used only after code 0. A caller that asks for the entry owns it and must free
        // it; without the pointer the entry stays in the queue.
        if (rc == 0 && queued_qe != nullptr) {
            EXPECT_NE(id.s[0], '\0');
            *queued_qe = queued(target != nullptr ? target : out1, id);
        }
        return rc;
    }
};

// A valid text message with the case's fields appended, so that a difference in the outcome comes
// from those fields alone.
Fields message_with(Fields extra)
{
    Fields f = {{XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_SOURCEADDR, "4612345"}, {XLP_KEY_MESSAGE, kHello}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

std::string option(QE* qe, int key)
{
    const char* v = qe_option_get(qe, key);
    return v != nullptr ? v : "<none>";
}

TEST_F(XlpSubmitTest, ClientOptionsReachTheEntryByTheRules)
{
    // The flags and permissions are the complete setting for the case, not additions to the case
    // before. A null check means that arrival in the right queue is the whole proof.
    struct Case {
        const char* label;
        std::vector<Flag> flags;
        int perms;
        Fields extra;
        bool to_out2;
        std::function<void(QE*)> check;
    };
    // Several options appear twice, without and with the flag or permission that admits them. An
    // option that is not admitted is dropped silently: the submission still succeeds with code 0.
    const Case cases[] = {
        {"text decoded from hexadecimal", {}, 0x27, {}, false,
         [](QE* qe) { EXPECT_EQ(option(qe, QE_KEY_MESSAGE), "hello"); }},
        {"system keywords never reach the entry", {}, 0x27, {{XLP_KEY_ID, "999"}, {XLP_KEY_STATUS, "3"}}, false,
         [](QE* qe) {
             // The id and status are the system's own, so the entry must carry values other than
             // those the client sent.
             EXPECT_STRNE(qe_id_s(qe), "999");
             EXPECT_NE(qe_option_getint(qe, QE_KEY_STATUS, -1), 3);
         }},
        {"ROUTE without ALLOWROUTE is dropped", {}, 0x27, {{XLP_KEY_ROUTE, "out2"}}, false, nullptr},
        {"ROUTE with ALLOWROUTE is taken", {kAllowRoute}, 0x27, {{XLP_KEY_ROUTE, "out2"}}, true, nullptr},
        {"XUSERNAME without right is dropped", {}, 0x27, {{XLP_KEY_XUSERNAME, "bob"}}, false,
         [](QE* qe) { EXPECT_EQ(option(qe, QE_KEY_XUSERNAME), "<none>"); }},
        {"XUSERNAME with permission 0x400", {}, 0x27 | 0x400, {{XLP_KEY_XUSERNAME, "bob"}}, false,
         [](QE* qe) { EXPECT_EQ(option(qe, QE_KEY_XUSERNAME), "bob"); }},
        {"XUSERNAME with ALLOWROUTE", {kAllowRoute}, 0x27, {{XLP_KEY_XUSERNAME, "bob"}}, false,
         [](QE* qe) { EXPECT_EQ(option(qe, QE_KEY_XUSERNAME), "bob"); }},
        {"QPRIORITY without permission 0x800 is ignored", {}, 0x27, {{XLP_KEY_QPRIORITY, "7"}}, false,
         [](QE* qe) { EXPECT_NE(qe_option_getint(qe, QE_KEY_QPRIORITY, -1), 7); }},
        {"QPRIORITY with permission 0x800", {}, 0x27 | 0x800, {{XLP_KEY_QPRIORITY, "7"}}, false,
         [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_QPRIORITY, -1), 7); }},
        {"MESSAGEIDIN only on queries", {}, 0x27, {{XLP_KEY_MESSAGEIDIN, "m1"}}, false,
         [](QE* qe) { EXPECT_EQ(option(qe, QE_KEY_MESSAGEIDIN), "<none>"); }},
        {"SINGLESHOT becomes message mode 2", {}, 0x27, {{XLP_KEY_SINGLESHOT, "1"}}, false,
         [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_MESSAGEMODE, -1), 2); }},
        {"DLR is taken", {}, 0x27, {{XLP_KEY_DLR, "1"}}, false,
         [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_DLR, -1), 1); }},
        {"a key without keyword is dropped", {}, 0x27, {{900, "x"}}, false,
         [](QE* qe) { EXPECT_EQ(qe_option_get(qe, QE_KEY_CUSTOM_OPTION), nullptr); }},
        {"a key without keyword as a custom option", {kCustomOptions}, 0x27, {{900, "x"}}, false,
         [](QE* qe) {
             int len = 0;
             // The length is fetched too, because the stored value starts with a binary length
             // byte and is not plain text.
             const char* v = qe_option_get2(qe, QE_KEY_CUSTOM_OPTION, &len);
             ASSERT_NE(v, nullptr);
             // Key 900 is 0x384 in hexadecimal. Its name "0x384" has five characters, hence the
             // leading byte 5, then the name and the value "x". The literal is split because
             // "\x05" followed directly by "0" would be read as one longer escape.
             EXPECT_EQ(std::string(v, static_cast<size_t>(len)), std::string("\x05") + "0x384x");
         }},
        {"an empty custom value is dropped", {kCustomOptions}, 0x27, {{900, ""}}, false,
         [](QE* qe) { EXPECT_EQ(qe_option_get(qe, QE_KEY_CUSTOM_OPTION), nullptr); }},
        {"a header in UDH", {}, 0x27, {{XLP_KEY_UDH, "050003AA0201"}}, false,
         [](QE* qe) { EXPECT_NE(qe->udh, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The mask -1 clears all bits of each of the three flag words, so no flag of an earlier
        // case carries over.
        connector_clearflags(in, 0, -1);
        connector_clearflags(in, 1, -1);
        connector_clearflags(in, 2, -1);
        for (Flag f : c.flags)
            set(f);
        user->perms = c.perms;
        QE* qe = nullptr;
        // A case with to_out2 set looks for its entry in out2; the others must find it in out1
        // even when they sent a ROUTE.
        ASSERT_EQ(submit(message_with(c.extra), &qe, c.to_out2 ? out2 : out1), 0);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(option(qe, QE_KEY_DESTADDR), "4670000001");
        // Calling an empty std::function would throw, so the cases without a check are passed
        // over.
        if (c.check)
            c.check(qe);
        qe_free(qe);
    }
}

TEST_F(XlpSubmitTest, BadRequestsAreRefusedWithTheirCode)
{
    // The plug-in counts its calls, which shows how far a request got before it was refused.
    zektest::FakePlugin plugin;
    plugin.function = PLUGIN_FUNC_BEFORE_RECEIVE;
    set_plugins({&plugin});
    set(kRejectEmpty);
    // Code 11 stands for content that cannot be read or is missing, 15 for a bad header. "ABC"
    // fails for its odd number of digits. In "FF00" the first byte announces a header of 255 bytes
    // while only one byte follows.
    const struct {
        const char* label;
        Fields fields;
        int rc;
    } cases[] = {
        {"odd hexadecimal in MESSAGE", {{XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_MESSAGE, "ABC"}}, 11},
        {"no hexadecimal in MESSAGE", {{XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_MESSAGE, "hello!"}}, 11},
        {"a header indicated that does not parse",
         {{XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_UDHI, "1"}, {XLP_KEY_MESSAGE, "FF00"}}, 15},
        {"bad hexadecimal in UDH", {{XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_MESSAGE, kHello}, {XLP_KEY_UDH, "0G"}},
         11},
        {"bad hexadecimal in XSER_EXTRA",
         {{XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_MESSAGE, kHello}, {XLP_KEY_XSER_EXTRA, "123"}}, 11},
        {"no text on a REJECT_EMPTY connector", {{XLP_KEY_DESTADDR, "4670000001"}}, 11},
        {"an MMS this build cannot read", {{XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_MSGTYPE, "7"}, {XLP_KEY_MESSAGE, "00"}},
         11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(submit(c.fields), c.rc);
    }
    // The refusals come before the plug-in is asked, and none of them leaves an entry behind.
    EXPECT_EQ(plugin.calls, 0);
    EXPECT_TRUE(zektest::take_queued(out1).empty());

    /* With a text the plug-in is asked, and its negative answer denies. */
    plugin.result = -1;
    // The same connector and plug-in with a readable text: now the plug-in is reached, and its -1
    // turns into code 10.
    EXPECT_EQ(submit(message_with({})), 10);
    EXPECT_EQ(plugin.calls, 1);
}

TEST_F(XlpSubmitTest, ReportsSkipTheCreditAndAreTriedTwiceWhenUnmatched)
{
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    credit.answer(zektest::SessionCredit::kNoCredit);
    // An ordinary message is refused with 16, which proves that the credit check is active before
    // the reports are seen to pass it.
    EXPECT_EQ(submit(message_with({})), 16);
    const Fields report = {{XLP_KEY_MSGTYPE, "5"}, {XLP_KEY_ORIGID, "C42"}, {XLP_KEY_MESSAGESTATE, "DELIVERED"},
                           {XLP_KEY_BUFFEREDSTATUS, "5"}, {XLP_KEY_SOURCEADDR, "4670000001"},
                           {XLP_KEY_DESTADDR, "4612345"}};
    /* Not allowed: only logged, never tried. */
    EXPECT_EQ(submit(report), 0);
    EXPECT_TRUE(pauses.empty());

    set(kInject);
    xlpsubmit_tunables.inject_retry_ms = 250;
    EXPECT_EQ(submit(report), 0);
    // One recorded pause means two attempts, the second after the 250 ms set above; a third would
    // have added another number.
    EXPECT_EQ(pauses, std::vector<unsigned>{250u});
    // The tunable is global, so the short value must not stay for later tests.
    xlpsubmit_tunables.inject_retry_ms = 1000;

    /* A report no record takes goes to DLR_FAILOVER, with its fields, and
     * is not tried again. */
    pauses.clear();
    // With a failover route set, the unmatched report is passed on after the first attempt, so no
    // pause is recorded.
    in->dlr_failover = xstrdup("out2");
    EXPECT_EQ(submit(report), 0);
    EXPECT_TRUE(pauses.empty());
    std::vector<QE*> passed = zektest::take_queued(out2);
    ASSERT_EQ(passed.size(), 1u);
    QE* qe = passed[0];
    // The report's fields arrive translated: ORIGID becomes MESSAGEIDIN and the word "DELIVERED"
    // becomes the numeric status. BUFFEREDSTATUS and both addresses keep their values, source and
    // destination not being swapped.
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, -1), XLP_MSGTYPE_TUNNEL_DLR);
    EXPECT_EQ(option(qe, QE_KEY_MESSAGEIDIN), "C42");
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_STATUS, -1), XLP_STATUS_DELIVERED);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_BUFFEREDSTATUS, -1), 5);
    EXPECT_EQ(option(qe, QE_KEY_SOURCEADDR), "4670000001");
    EXPECT_EQ(option(qe, QE_KEY_DESTADDR), "4612345");
    qe_free(qe);
}

}  // namespace

namespace {

/* What the MMS layer was handed. */
struct MmsHandOver {
    int calls = 0;
    std::string pdu, source, dest, route;
    int rc = 0;
};
// At namespace scope because record_mms is a plain function and has no other place to leave what
// it saw.
MmsHandOver mms_handover;

// Takes over the entry, as the real receiver of the hook must: whatever is wanted from it is
// copied first, and then it is freed. The result is whatever the test put in rc.
int record_mms(connectorchild_t*, QE* qe, const char* pdu, int len, const char* source, const char* dest)
{
    mms_handover.calls++;
    mms_handover.pdu.assign(pdu, static_cast<size_t>(len));
    mms_handover.source = source != nullptr ? source : "<none>";
    mms_handover.dest = dest != nullptr ? dest : "<none>";
    // Read before the entry is freed; option() returns a copy, so the string stays valid.
    mms_handover.route = option(qe, QE_KEY_ROUTE);
    qe_free(qe);
    return mms_handover.rc;
}

/* An MMS (type 7) goes to the MMS layer with its PDU decoded from
 * hexadecimal, the request's addresses and the options a client may set;
 * its answer is the result. */
TEST_F(XlpSubmitTest, MmsGoesToTheMmsLayer)
{
    /* The other services installed earlier stay. */
    static connector_internet_t internet;
    // Static, so that the address given to the hooks does not end with the test body. Starting
    // from the installed table keeps its other functions, and only the MMS one is replaced.
    internet = *connector_internet();
    internet.mms_submit_pdu = record_mms;
    connector_hooks_t hooks = {};
    hooks.internet = &internet;
    connector_install_hooks(&hooks);
    mms_handover = {};
    set(kAllowRoute);
    // "8C80" has to arrive as the two bytes 0x8C and 0x80. ROUTE is among the options handed over
    // because ALLOWROUTE is set, and the missing SOURCEADDR arrives as a null pointer.
    EXPECT_EQ(submit({{XLP_KEY_MSGTYPE, "7"}, {XLP_KEY_DESTADDR, "4670000001"}, {XLP_KEY_MESSAGE, "8C80"},
                      {XLP_KEY_ROUTE, "out2"}}),
              0);
    EXPECT_EQ(mms_handover.calls, 1);
    EXPECT_EQ(mms_handover.pdu, "\x8C\x80");
    EXPECT_EQ(mms_handover.source, "<none>");
    EXPECT_EQ(mms_handover.dest, "4670000001");
    EXPECT_EQ(mms_handover.route, "out2");
    mms_handover.rc = 8;
    // The recorder's 8 comes back unchanged as the result of the submission, here without a
    // destination address.
    EXPECT_EQ(submit({{XLP_KEY_MSGTYPE, "7"}, {XLP_KEY_MESSAGE, "8C80"}}), 8);
    // Three digits make no whole bytes, so this is refused with 11 before the MMS layer is called,
    // and the count stays at the two earlier calls.
    EXPECT_EQ(submit({{XLP_KEY_MSGTYPE, "7"}, {XLP_KEY_MESSAGE, "8C8"}}), 11);
    EXPECT_EQ(mms_handover.calls, 2);
    // Removes the recorder, which would otherwise go on receiving the MMS submissions of later
    // tests.
    zektest::clear_extension_hooks();
}

}  // namespace
