// The GSM modem driver against a scripted modem on a pseudo-terminal:
// preparing the modem (echo, message storage, PDU mode), listing and
// deleting stored messages, received messages through the receive front
// half (what is deleted from the modem and what stays), and sending PDUs
// with the modem's answers.
#include "smsc/modem/gsmmodem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "connector/connectorflags.h"
#include "connector/connectorsend.h"
#include "road/roadaddressrules.h"
#include "connector/receivetest.h"
#include "road/roadsplit.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "smsc/modem/modemtest.h"
#include "support/roadoutcome.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

// The tests run gsm_init, gsm_poll and gsm_send against a FakeModem, whose script answers each
// command from its own thread, and then compare the commands it recorded with the expected list.
// GsmModem covers the driver's dialogue on a bare connector: preparing, listing, deleting and
// sending. GsmReceive puts the same driver on a session of the receive fixture, so that a listed
// message passes the receiving checks and ends in the queue of "out1" or not. Both change global
// tunables, which their TearDown restores.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using zektest::results;
using Commands = std::vector<std::string>;

// What the modem sees whenever the line is opened, before the driver's own commands; expected
// lists start with it.
const Commands kOpen = {"AT", "AT&F&C1&D2Q0E0"};

Commands operator+(Commands a, const Commands& b)
{
    // a is a copy, so kOpen stays unchanged when a case's commands are added to it.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class GsmModem : public zektest::ModemFixture {
protected:
    void SetUp() override
    {
        ModemFixture::SetUp();
        // The tunables are global to the test program, so the old values are kept and go back in
        // TearDown.
        saved_gsm_ = gsm_tunables;
        gsm_tunables = {300, 300, 300, 300, 300, 50};
        connector()->protocol = PROTOCOL_GSM;
        gsm_func_setup(connector());
        ct_ = connectorthread_create(cc());
        /* As in the server: closing a modem connector's session hangs up. */
        static const connector_modem_t hang_up = {nullptr, nullptr, nullptr, [](connectorchild_t* cc, int keepopen) {
                                                      modem_disconnect(cc, keepopen);
                                                  }};
        connector_hooks_t hooks = {};
        // Only the address of the table is stored here, which is why hang_up is static: it has to
        // outlive SetUp.
        hooks.modem = &hang_up;
        connector_install_hooks(&hooks);
        zektest::install_road_outcome();
    }
    void TearDown() override
    {
        // The view goes first and the hooks are cleared before the base fixture, so none of them
        // stays installed for a later test.
        connectorthread_free(ct_);
        zektest::clear_extension_hooks();
        zektest::clear_framework_hooks();
        ModemFixture::TearDown();
        gsm_tunables = saved_gsm_;
    }
    // A modem that answers OK to everything the script leaves alone
    // (empty answer), with or without echoing every command first.
    void start_modem(std::function<std::string(const std::string&)> script, bool echo = false)
    {
        // The lambda holds script and echo by value, because the modem's thread calls it long
        // after start_modem has returned.
        start([script, echo](const std::string& cmd) {
            std::string answer = script(cmd);
            if (answer.empty())
                answer = results({"OK"});
            // Silence needs a mark of its own, since an empty answer already means OK. The order
            // matters: clearing "-" before the test above would turn silence into OK.
            if (answer == "-")
                answer.clear();
            // With echo on, each command comes back ahead of its answer, even after ATE0, so the
            // driver has to skip its own words while it waits for a result.
            return echo ? cmd + "\r" + answer : answer;
        });
    }
    static std::string none(const std::string&) { return ""; }

    connectorthread_t* ct_ = nullptr;
    gsm_tunables_t saved_gsm_ = {};
};

TEST_F(GsmModem, PreparingTheModem)
{
    struct Case {
        const char* label;
        const char* store;
        bool echo;
        std::function<std::string(const std::string&)> script;
        // The result of gsm_init, 0 or -1. The cases show two ways of failing: ATE0 is sent four
        // times before the driver gives up, while AT+CMGF=0 is sent once and a second result line
        // in the same answer may still turn an ERROR into success.
        int rc;
        Commands sent; /* after the line's own init */
    } cases[] = {
        {"plain", nullptr, false, none, 0, {"ATE0", "AT+CMGF=0"}},
        {"echo on until ATE0", nullptr, true, none, 0, {"ATE0", "AT+CMGF=0"}},
        {"storage ME", "ME", false,
         [](const std::string& cmd) {
             // Selecting "ME" names two storages, and the modem reports their use in a line of its
             // own before OK. That line must not be taken for the result.
             return cmd.rfind("AT+CPMS", 0) == 0 ? results({"+CPMS: 1,20,1,20", "OK"}) : "";
         },
         0, {"ATE0", "AT+CPMS=\"ME\",\"ME\"", "AT+CMGF=0"}},
        {"storage SM", "SM", false, none, 0, {"ATE0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0"}},
        {"another storage selects none", "MT", false, none, 0, {"ATE0", "AT+CMGF=0"}},
        {"PDU mode answered ERROR then OK", nullptr, false,
         [](const std::string& cmd) { return cmd == "AT+CMGF=0" ? results({"ERROR", "OK"}) : ""; }, 0,
         {"ATE0", "AT+CMGF=0"}},
        {"PDU mode refused", nullptr, false,
         [](const std::string& cmd) { return cmd == "AT+CMGF=0" ? results({"ERROR", "ERROR"}) : ""; }, -1,
         {"ATE0", "AT+CMGF=0"}},
        {"echo never switched off", nullptr, false,
         [](const std::string& cmd) { return cmd == "ATE0" ? results({"ERROR", "ERROR"}) : ""; }, -1,
         {"ATE0", "ATE0", "ATE0", "ATE0"}},
        {"unsolicited lines between results", nullptr, false,
         [](const std::string& cmd) {
             // Lines a modem may send at any moment come before the OK; none of them may end the
             // wait or count as a refusal.
             return cmd == "ATE0" ? results({"RING", "+CMTI: \"SM\",3", "^BOOT:1", "OK"}) : "";
         },
         0, {"ATE0", "AT+CMGF=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The connector owns this string, so the old one is freed and the new one is a copy, never
        // the literal from the table.
        zek_free(connector()->gsmstore);
        connector()->gsmstore = c.store != nullptr ? xstrdup(c.store) : nullptr;
        start_modem(c.script, c.echo);
        EXPECT_EQ(gsm_init(ct_), c.rc);
        // The whole list is compared, so a command too many fails the case just as a missing one
        // does.
        EXPECT_EQ(modem_->commands(), kOpen + c.sent);
        if (c.rc == 0) {
            EXPECT_EQ(cc()->FD->refcount, 1);
        } else {
            // The failure closed the session: line and lock are gone.
            EXPECT_EQ(cc()->FD->fb, nullptr);
            EXPECT_EQ(get_lock_pid(cc()->FD->line), -1);
        }
        // Closing the line and setting the state back to idle by hand give the next case a session
        // that has to open and prepare the modem again.
        modem_disconnect(cc(), 0);
        cc_setstate(cc(), ZEKTHREADSTATE_IDLE);
    }
}

// A listing of stored messages: each entry a header and a PDU line.
struct Stored {
    std::string header;
    std::string pdu;
};

std::string listing(const std::vector<Stored>& entries, const std::string& between = "")
{
    std::string out = "\r\n";
    // The text in between goes after the header and before its PDU, so it must bring its own line
    // ends. One entry gives the header line, the extra lines if any, and the PDU line; a single OK
    // closes the whole listing.
    for (const Stored& e : entries)
        out += e.header + "\r\n" + between + e.pdu + "\r\n";
    return out + "\r\nOK\r\n";
}

Commands deletes(const Commands& sent)
{
    Commands out;
    // The order of the commands is kept, so a comparison also checks in which order the messages
    // were deleted.
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(out),
                 [](const std::string& c) { return c.rfind("AT+CMGD=", 0) == 0; });
    return out;
}

TEST_F(GsmModem, ListedMessagesAreDeletedByTheirOwnIndex)
{
    std::vector<Stored> many;
    // One entry more than a poll handles: index 101 is listed but must not appear among the
    // deletions.
    for (int i = 1; i <= 101; i++)
        many.push_back({"+CMGL: " + std::to_string(i) + ",3,,20", "0011000B914971263254F70000A705E8329BFD06"});
    Commands first100;
    for (int i = 1; i <= 100; i++)
        first100.push_back("AT+CMGD=" + std::to_string(i));
    struct Case {
        const char* label;
        std::string list;
        Commands deleted;
    } cases[] = {
        {"stored sent and unsent entries",
         listing({{"+CMGL: 4,3,,20", "0011000B914971263254F70000A705E8329BFD06"},
                  {"+CMGL: 7,2,,20", "0011000B914971263254F70000A705E8329BFD06"}}),
         {"AT+CMGD=4", "AT+CMGD=7"}},
        {"index without a blank", listing({{"+CMGL:3,3,,20", "0011000B914971263254F70000A705E8329BFD06"}}),
         {"AT+CMGD=3"}},
        {"an undecodable received message is deleted", listing({{"+CMGL: 9,0,,5", "ZZZZ"}}), {"AT+CMGD=9"}},
        {"unsolicited lines inside the listing",
         listing({{"+CMGL: 2,3,,20", "0011000B914971263254F70000A705E8329BFD06"}}, "RING\r\n+CMTI: \"SM\",5\r\n"),
         {"AT+CMGD=2"}},
        {"headers without two commas or a number are skipped",
         listing({{"+CMGL: 5", "00"}, {"+CMGL: x,3,", "00"}, {"+CMGL: 6,3,,20", "00"}}), {"AT+CMGD=6"}},
        {"an error ends the listing", "\r\nERROR\r\n", {}},
        {"at most 100 per poll", listing(many), first100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string list = c.list;
        // The argument 4 asks a modem in PDU mode for the messages of every status, which is why
        // sent and unsent entries turn up next to received ones.
        start_modem([list](const std::string& cmd) { return cmd == "AT+CMGL=4" ? list : ""; });
        // There is no gsm_init before this: the poll opens and prepares the line itself.
        gsm_poll(ct_, nullptr);
        // The index is the number in the entry's header, not its place in the list. Header
        // "6,3,,20" is deleted even with the PDU "00", whereas "5" without commas and "x,3,"
        // without a number lead to no command.
        EXPECT_EQ(deletes(modem_->commands()), c.deleted);
        EXPECT_EQ(cc()->FD->refcount, 1);
        modem_disconnect(cc(), 0);
    }
}

// A listed received message on the receiving session "in" of the road's
// test fixture (user alice, routed to "out1"), polled from a scripted
// modem on that session's line.
class GsmReceive : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        saved_lock_dir_ = modemlock_tunables.lock_dir;
        saved_modem_ = modem_tunables;
        saved_gsm_ = gsm_tunables;
        // The lock directory is a bare pointer into locks_, a member that lives until after
        // TearDown has put the old pointer back.
        modemlock_tunables.lock_dir = locks_.path().c_str();
        modem_tunables = {300, 100, 2000, 2000, 100, 100};
        gsm_tunables = {300, 300, 300, 300, 300, 50};
        in->route = vbuf_createbuf("out1");
        in->conntype = CONNECTOR_CONNTYPE_MODEM;
        in->modem_bps = 9600;
        in->protocol = PROTOCOL_GSM;
        gsm_func_setup(in);
        ct_ = connectorthread_create(session->cc);
        // Done last, once route, protocol and line type are set on the connector, so that the view
        // takes them in.
        ct_update2(ct_, CT_UPDATE_STATE);
    }
    void TearDown() override
    {
        // A test may end without an open line, and then there is nothing to hang up. An open one
        // is closed while the modem still exists; the modem itself is destroyed below.
        if (session->cc->FD->fb != nullptr)
            modem_disconnect(session->cc, 0);
        connectorthread_free(ct_);
        modem_.reset();
        for (QE* qe : zektest::take_queued(out1))
            qe_free2(qe, 0);
        modemlock_tunables.lock_dir = saved_lock_dir_;
        modem_tunables = saved_modem_;
        gsm_tunables = saved_gsm_;
        ReceiveFixture::TearDown();
    }
    // Polls a modem that lists one received message at index 4.
    void poll(const std::string& pdu)
    {
        // The listing holds one entry with index 4 and status 0, a received message not yet read,
        // so the only deletion to expect is AT+CMGD=4.
        std::string list = "\r\n+CMGL: 4,0,,36\r\n" + pdu + "\r\n\r\nOK\r\n";
        modem_ = std::make_unique<zektest::FakeModem>([list](const std::string& cmd) {
            return cmd == "AT+CMGL=4" ? list : results({"OK"});
        });
        ASSERT_FALSE(modem_->device().empty());
        zek_free(session->cc->FD->line);
        session->cc->FD->line = xstrdup(modem_->device().c_str());
        zek_free(in->modem);
        // Skipping five characters drops "/dev/": "/dev/pts/3" becomes "pts/3", the form in which
        // a connector names its modem, while the session's line keeps the full path.
        in->modem = xstrdup(modem_->device().c_str() + 5);
        gsm_poll(ct_, nullptr);
    }

    zektest::TempDir locks_;
    std::unique_ptr<zektest::FakeModem> modem_;
    connectorthread_t* ct_ = nullptr;
    const char* saved_lock_dir_ = nullptr;
    modem_tunables_t saved_modem_ = {};
    gsm_tunables_t saved_gsm_ = {};
    zektest::FakePlugin plugin_;
};

// An SMS-DELIVER from 4917612345678, "Grüße" and an emoji in UCS-2,
// after an empty service-centre part.
const char kDeliver[] = "00000D91947116325476F8000862102030405000100047007200FC00DF00650020D83DDE00";

TEST_F(GsmReceive, EveryMessageTakesTheFrontHalfAndOnlyWhatItTookOrRefusedForGoodIsDeleted)
{
    struct Case {
        const char* label;
        // Runs after the fixture is set up and before the poll, to arrange what will refuse the
        // message.
        std::function<void(GsmReceive&)> arrange;
        size_t queued;
        bool deleted;
    } cases[] = {
        {"accepted", [](GsmReceive&) {}, 1, true},
        {"the source is refused by the lists", [](GsmReceive& t) { t.refuse_sources(); }, 0, true},
        {"a receive plug-in refuses it",
         [](GsmReceive& t) {
             t.plugin_.function = PLUGIN_FUNC_BEFORE_RECEIVE;
             // An ordinary refusal code is final, so the message is deleted. RECEIVE_REFUSED_FULL
             // in the next case is only for now: the message has to stay in the modem, where a
             // later poll can find it again.
             t.plugin_.result = 42;
             t.set_plugins({&t.plugin_});
         },
         0, true},
        {"the queues are full for now",
         [](GsmReceive& t) {
             t.plugin_.function = PLUGIN_FUNC_BEFORE_RECEIVE;
             t.plugin_.result = RECEIVE_REFUSED_FULL;
             t.set_plugins({&t.plugin_});
         },
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh connector and session. The first TearDown matches the SetUp made
        // by googletest, and the last SetUp is matched by googletest's own TearDown. Members such
        // as plugin_ are not rebuilt, so a case that uses it sets both of its fields.
        TearDown();
        SetUp();
        c.arrange(*this);
        poll(kDeliver);
        std::vector<QE*> queued = zektest::take_queued(out1);
        EXPECT_EQ(queued.size(), c.queued);
        for (QE* qe : queued) {
            // The number stands in the PDU with the digits of each octet swapped: 94 71 16 32 54
            // 76 F8 reads 49 17 61 23 45 67 8, and the F only fills up the odd thirteenth digit.
            EXPECT_STREQ(qe_option_get(qe, XLP_KEY_SOURCEADDR), "4917612345678");
            qe_free2(qe, 0);
        }
        EXPECT_EQ(deletes(modem_->commands()), c.deleted ? Commands{"AT+CMGD=4"} : Commands{});
    }
}

/* A user without credit is refused for good: nothing is queued and the
 * message is deleted from the modem. */
TEST_F(GsmReceive, AMessageOfAUserWithoutCreditIsRefusedForGoodAndDeleted)
{
    ZEK_REQUIRE_MARIADB(credit.server());
    ASSERT_TRUE(credit.open(session->cc));
    credit.answer(zektest::SessionCredit::kNoCredit);
    // The message is the one accepted in the test above, so only the missing credit can make the
    // difference.
    poll(kDeliver);
    EXPECT_TRUE(zektest::take_queued(out1).empty());
    EXPECT_EQ(deletes(modem_->commands()), Commands{"AT+CMGD=4"});
}

// One exchange: prompt answers the AT+CMGS command and answer the PDU, an empty one meaning that
// the modem stays silent. The expected rc is 0 or 13, and an empty pdu_start says that no PDU may
// be written at all.
struct SendCase {
    const char* label;
    const char* sca; /* SCAADDR, NULL: none */
    bool nosca;
    std::string prompt, answer;
    int rc;
    std::string pdu_start; /* of the PDU written */
};

TEST_F(GsmModem, SendingOnePdu)
{
    const SendCase cases[] = {
        {"own service centre", nullptr, false, "\r\n> ", results({"+CMGS: 12", "OK"}), 0, "0011000B91"},
        {"no service centre part", nullptr, true, "\r\n> ", results({"+CMGS: 12", "OK"}), 0, "11000B91"},
        {"eleven-digit service centre", "46701234567", false, "\r\n> ", results({"+CMGS: 3", "OK"}), 0,
         "07916407214365F7"},
        {"modem error", nullptr, false, "\r\n> ", results({"+CMS ERROR: 500"}), 13, "00"},
        {"command refused", nullptr, false, results({"ERROR"}), "", 13, ""},
        {"no answer to the PDU", nullptr, false, "\r\n> ", "", 13, "00"},
        {"error after the reference", nullptr, false, "\r\n> ", results({"+CMGS: 3", "ERROR"}), 13, "00"},
        {"a service centre that is no number", "12AB", false, "", "", 13, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Options stay on the connector between cases, so the service centre of an earlier one is
        // removed before this one adds its own, if it has any.
        for (int key : {XLP_KEY_SCAADDR, XLP_KEY_SCAADDRTON, XLP_KEY_SCAADDRNPI})
            connector_option_delete(connector(), key);
        if (c.sca != nullptr) {
            // With type and plan both 1 the type octet is 91. The eleven digits of 46701234567
            // fill six swapped octets, 64 07 21 43 65 F7, so the length is 1 + 6 = 7 and the PDU
            // starts with 07 91.
            connector_option_add(connector(), XLP_KEY_SCAADDR, c.sca);
            connector_option_addint(connector(), XLP_KEY_SCAADDRTON, 1);
            connector_option_addint(connector(), XLP_KEY_SCAADDRNPI, 1);
        }
        if (c.nosca)
            connector_setflags(connector(), CONNECTOR_FLAG(GSMNOSCA));
        else
            connector_clearflags(connector(), CONNECTOR_FLAG(GSMNOSCA));
        std::string prompt = c.prompt, answer = c.answer;
        start_modem([prompt, answer](const std::string& cmd) {
            if (cmd.rfind("AT+CMGS=", 0) == 0)
                return prompt.empty() ? std::string("-") : prompt;
            // The fake modem marks a PDU, which ends with Ctrl-Z and not CR, by a trailing "^Z";
            // that tells it from a command here.
            if (cmd.size() > 2 && cmd.substr(cmd.size() - 2) == "^Z")
                return answer.empty() ? std::string("-") : answer;
            return std::string();
        });
        ASSERT_EQ(gsm_init(ct_), 0);
        QE* qe = qe_create();
        qe_option_replaceint(qe, XLP_KEY_DESTADDRTON, 1);
        qe_option_replaceint(qe, XLP_KEY_DESTADDRNPI, 1);
        qepdu_t* pdu = qepdu_create(qe);
        vbuf_append(&pdu->destaddr, "94176223457");
        vbuf_append(&pdu->msg, "hello");
        int rc = gsm_send(ct_, pdu);
        EXPECT_EQ(rc, c.rc);
        // Ownership depends on the result: after a success the PDU is no longer the test's to
        // free, after a failure it still is.
        if (rc != 0)
            qepdu_free(pdu);
        qe_free(qe);
        Commands sent = modem_->commands();
        auto cmgs = std::find_if(sent.begin(), sent.end(), [](const std::string& s) { return s.rfind("AT+CMGS=", 0) == 0; });
        if (c.pdu_start.empty()) {
            // Two outcomes fit: the command was never sent, as with the unusable service centre,
            // or it was the last thing sent, as when the modem refuses it.
            EXPECT_TRUE(cmgs == sent.end() || cmgs + 1 == sent.end());
        } else {
            ASSERT_NE(cmgs, sent.end());
            ASSERT_NE(cmgs + 1, sent.end());
            std::string written = *(cmgs + 1);
            ASSERT_GT(written.size(), 2u);
            // Takes off the "^Z" mark, which is not part of the PDU's hex digits and would spoil
            // the octet count.
            written.resize(written.size() - 2);
            EXPECT_EQ(written.substr(0, c.pdu_start.size()), c.pdu_start);
            // AT+CMGS counts the octets of the TPDU, not the service centre.
            int sca_octets = std::stoi(written.substr(0, 2), nullptr, 16);
            // Two hex digits make one octet. The service centre part is its length octet plus as
            // many octets as that says: 07 takes off 8 and 00 takes off 1. With GSMNOSCA the PDU
            // begins with the TPDU itself and nothing is taken off.
            int tpdu_octets = static_cast<int>(written.size()) / 2 - (c.nosca ? 0 : 1 + sca_octets);
            EXPECT_EQ(*cmgs, "AT+CMGS=" + std::to_string(tpdu_octets));
        }
        // The line stays open after a failed sending too, so one bad message does not cost the
        // session its modem.
        EXPECT_EQ(cc()->FD->refcount, 1);
        modem_disconnect(cc(), 0);
    }
}

TEST_F(GsmModem, SendWithoutLineFails)
{
    QE* qe = qe_create();
    qepdu_t* pdu = qepdu_create(qe);
    // gsm_init was not called, so the session has no open line. The failure code is the same as
    // for a modem error, and the PDU stays with the caller.
    EXPECT_EQ(gsm_send(ct_, pdu), 13);
    qepdu_free(pdu);
    qe_free(qe);
}

TEST(GsmLines, UnsolicitedLinesAreIgnored)
{
    struct Case {
        const char* text;
        int ignored;
    } cases[] = {
        {"RING", 1}, {"CONNECTED", 1}, {"+CMTI: \"SM\",1", 1}, {"^RSSI:3", 1},
        {"OK", 0},   {"RINGING", 0},   {"+CMGL: 1,0,,20", 0}, {"", 0},
    };
    // "RINGING" shows that beginning with RING is not enough. "+CMGL" has to get through although
    // it starts with a plus sign like "+CMTI", because it is the answer to the driver's own
    // listing command.
    for (const auto& c : cases)
        EXPECT_EQ(should_be_ignored(c.text), c.ignored) << c.text;
}

}  // namespace
