// The XLP query and management operations on the connector framework's
// real queues: holding, moving, force-closing and rescheduling, the queue
// listings and the connector table, and the permission each needs.
#include "extension/xlp/xlpmanage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/threadtype.h"
#include "base/util.h"
#include "model/conffile.h"
#include "road/roadadmin.h"
#include "extension/xlp/xlpserver.h"
#include "extension/xlp/xlptest.h"
#include "model/spooldir.h"
#include "routing/routelog.h"
#include "store/qeinfodb.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::XlpReply;

// Initialised before main runs, so the environment is registered by the time the tests start.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using Options = std::vector<std::pair<int, std::string>>;

using XlpManageTest = zektest::XlpHandlerFixture;

// Every operation runs with a permission value that lacks its bit and must answer 10 under its own
// reply number. The state of out1 is checked afterwards, because a refusal that still acted would
// give the same answer.
TEST_F(XlpManageTest, EachOperationAsksForItsPermission)
{
    const struct {
        const char* label;
        void (*handler)(connectorthread_t*, const xlp_oh_t*);
        Options options;
        int reply_op;
    } cases[] = {
        {"CONNECTORHOLD", xlp_handle_connector_hold, {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_STATUS, "1"}}, 127},
        {"MOVEMESSAGE", xlp_handle_move_message, {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_OUTCONNECTOR, "out2"}}, 133},
        {"FORCECLOSE", xlp_handle_force_close, {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_MODE, "1"}}, 134},
        {"DBREQUEST", xlp_handle_db_request, {{XLP_KEY_DBNAME, "db"}, {XLP_KEY_DBSQL, "DELETE FROM x"}}, 128},
    };
    // Gives MOVEMESSAGE something to move, so that the queue size of 1 below proves the refusal.
    queue(out1, 1, "alice");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        session->permission = 0x27;
        XlpReply r = call(c.handler, c.options);
        EXPECT_EQ(r.op, c.reply_op);
        EXPECT_EQ(r[XLP_KEY_RETCODE], "10");
    }
    // The mask joins the two bits the later tests read separately: 0x10 for held and 0x1000 for
    // force-closed.
    EXPECT_EQ(connector_getstate(out1) & 0x1010, 0) << "neither held nor force-closed";
    EXPECT_EQ(connector_queuesize(out1, 0, 0), 1) << "nothing moved";
    // The reload takes the session's connection and the reply number instead of options, so it
    // does not fit the table, and its answer is read with reply().
    xlp_do_reload(session->cc, 0, 132);
    XlpReply reload = reply();
    EXPECT_EQ(reload.op, 132);
    EXPECT_EQ(reload[XLP_KEY_RETCODE], "10");
}

TEST_F(XlpManageTest, HoldAndReleaseAConnector)
{
    session->permission = XLP_PERM_HOLD;
    const struct {
        const char* label;
        Options options;
        const char* retcode;
        const char* status;
        bool held;
    } steps[] = {
        {"without connector", {{XLP_KEY_STATUS, "1"}}, "2", "<none>", false},
        {"an unknown connector", {{XLP_KEY_CONNECTOR, "nosuch"}, {XLP_KEY_STATUS, "1"}}, "5", "<none>", false},
        {"hold", {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_STATUS, "1"}}, "0", "1", true},
        {"release by default", {{XLP_KEY_CONNECTOR, "out1"}}, "0", "0", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        XlpReply r = call(xlp_handle_connector_hold, s.options);
        EXPECT_EQ(r[XLP_KEY_RETCODE], s.retcode);
        EXPECT_EQ(r[XLP_KEY_STATUS], s.status);
        EXPECT_EQ((connector_getstate(out1) & 0x10) != 0, s.held);
    }
}

TEST_F(XlpManageTest, MoveMessagesBetweenConnectors)
{
    session->permission = ADMIN_PERMISSION_ALL;
    for (long long id : {1, 2, 3})
        queue(out1, id, "bob");
    // QUEUESIZE in the answer counts the messages moved by that request, not the length of a
    // queue: the last step answers 2 although out2 then holds 3. The two failing steps come first
    // and must leave all three messages in out1, or the counts 1 and 2 would not come out.
    const struct {
        const char* label;
        Options options;
        const char* retcode;
        const char* moved;
    } steps[] = {
        {"an unknown target", {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_OUTCONNECTOR, "nosuch"}}, "5", "<none>"},
        {"no source", {{XLP_KEY_OUTCONNECTOR, "out2"}}, "5", "<none>"},
        {"one by id", {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_OUTCONNECTOR, "out2"}, {XLP_KEY_ID, "2"}}, "0", "1"},
        {"the rest", {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_OUTCONNECTOR, "out2"}}, "0", "2"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        XlpReply r = call(xlp_handle_move_message, s.options);
        EXPECT_EQ(r[XLP_KEY_RETCODE], s.retcode);
        EXPECT_EQ(r[XLP_KEY_QUEUESIZE], s.moved);
    }
    EXPECT_EQ(connector_queuesize(out1, 0, 0), 0);
    EXPECT_EQ(connector_queuesize(out2, 0, 0), 3);
}

TEST_F(XlpManageTest, ForceCloseReopenAndBounce)
{
    session->permission = XLP_PERM_FORCECLOSE;
    // The closed state is checked after every step, so a failing request must leave the connector
    // open as well. Mode 2 needs an instance that exists: 7 is refused, while 0 is the session's
    // own instance and is bounced without setting the force-closed bit.
    const struct {
        const char* label;
        Options options;
        const char* retcode;
        bool closed;
    } steps[] = {
        {"an unknown connector", {{XLP_KEY_CONNECTOR, "nosuch"}, {XLP_KEY_MODE, "1"}}, "5", false},
        {"no mode", {{XLP_KEY_CONNECTOR, "xlp"}}, "5", false},
        {"mode 1 closes", {{XLP_KEY_CONNECTOR, "xlp"}, {XLP_KEY_MODE, "1"}}, "0", true},
        {"mode 0 reopens", {{XLP_KEY_CONNECTOR, "xlp"}, {XLP_KEY_MODE, "0"}}, "0", false},
        {"mode 2 of a missing instance", {{XLP_KEY_CONNECTOR, "xlp"}, {XLP_KEY_MODE, "2"}, {XLP_KEY_INSTANCE, "7"}},
         "5", false},
        {"mode 2 bounces and keeps it open",
         {{XLP_KEY_CONNECTOR, "xlp"}, {XLP_KEY_MODE, "2"}, {XLP_KEY_INSTANCE, "0"}},
         "0",
         false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        XlpReply r = call(xlp_handle_force_close, s.options);
        EXPECT_EQ(r.op, 134);
        EXPECT_EQ(r[XLP_KEY_RETCODE], s.retcode);
        EXPECT_EQ((connector_getstate(xlp) & 0x1000) != 0, s.closed);
    }
}

TEST_F(XlpManageTest, RescheduleHoldsTheMessageFromTheSessionsClock)
{
    queue(out1, 1, "alice");
    queue(out1, 2, "bob");
    // A fixed clock far from the real one shows which time the handler uses: a delay of 600 must
    // give exactly 2000000600.
    ct->now.tv_sec = 2000000000;
    const struct {
        const char* label;
        Options options;
        const char* retcode;
    } steps[] = {
        {"without id", {}, "7"},
        {"another user's message", {{XLP_KEY_ID, "2"}, {XLP_KEY_DELTIME, "60"}}, "7"},
        {"an own message", {{XLP_KEY_ID, "1"}, {XLP_KEY_DELTIME, "600"}, {XLP_KEY_CONNECTOR, "out1"}}, "0"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(call(xlp_handle_reschedule_message, s.options)[XLP_KEY_RETCODE], s.retcode);
    }
    // Takes the entries out of the queue, so the loop has to free each of them.
    for (QE* qe : zektest::take_queued(out1)) {
        if (std::string(qe_id_s(qe)) == "1") {
            EXPECT_EQ(qe_holduntil_secs(qe), 2000000000 + 600);
        } else {
            // Had the refused request for bob's message taken effect, its hold would be
            // 2000000060. Any value below the session's clock shows that it did not.
            EXPECT_LT(qe_holduntil_secs(qe), 2000000000);
        }
        qe_free2(qe, 0);
    }
}

TEST_F(XlpManageTest, ListingsGiveAtMostTheAskedNumber)
{
    session->permission = ADMIN_PERMISSION_LIST;
    // Ids 1000 to 1149 make 150 messages, more than the default limit of 100. Odd ids go to alice
    // and even ones to bob, 75 each.
    for (long long id = 1000; id < 1150; id++)
        queue(out1, id, id % 2 ? "alice" : "bob");
    const struct {
        const char* label;
        Options options;
        const char* retcode;
        size_t listed;
    } cases[] = {
        {"without connector", {}, "2", 0},
        {"the default of 100", {{XLP_KEY_CONNECTOR, "out1"}}, "0", 100},
        {"a given limit", {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_QUEUESIZE, "7"}}, "0", 7},
        {"an empty connector", {{XLP_KEY_CONNECTOR, "out2"}}, "0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The handler has an additional middle parameter, passed as null here. A lambda without
        // captures converts to the plain function pointer that call takes for the other handlers.
        XlpReply r = call([](connectorthread_t* t, const xlp_oh_t* q) { xlp_handle_get_connector_queue(t, nullptr, q); },
                          c.options);
        EXPECT_EQ(r.op, 108);
        EXPECT_EQ(r[XLP_KEY_RETCODE], c.retcode);
        EXPECT_EQ(r.all(XLP_KEY_ID).size(), c.listed);
        // Only a successful answer carries the count, and it gives the number listed, not the
        // number queued: 7 with a limit of 7, although out1 holds 150.
        if (std::string(c.retcode) == "0") {
            EXPECT_EQ(r[XLP_KEY_QUEUESIZE], std::to_string(c.listed));
        }
    }
    /* Without the listing bit a user sees its own only. */
    session->permission = 0x27;
    // The limit of 1000 is above the 150 queued messages, so the 75 listed come from the filter on
    // the user and not from the limit.
    XlpReply own = call([](connectorthread_t* t, const xlp_oh_t* q) { xlp_handle_get_connector_queue(t, nullptr, q); },
                        {{XLP_KEY_CONNECTOR, "out1"}, {XLP_KEY_QUEUESIZE, "1000"}});
    EXPECT_EQ(own.all(XLP_KEY_ID).size(), 75u);
    for (const std::string& user : own.all(XLP_KEY_USERNAME))
        EXPECT_EQ(user, "alice");
}

TEST_F(XlpManageTest, OrphansAreListed)
{
    // Both orphans carry the session's own user name, and the listing is expected in the order
    // they were added.
    for (long long id : {1, 2}) {
        QE* qe = zektest::make_entry(id);
        qe_option_replace(qe, QE_KEY_USERNAME, "alice");
        orphan_add(qe, 0);
    }
    XlpReply r = call(xlp_handle_get_orphans, {});
    EXPECT_EQ(r.op, 109);
    EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(r.all(XLP_KEY_ID), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r[XLP_KEY_QUEUESIZE], "2");
}

TEST_F(XlpManageTest, TheConnectorTableIsInNameOrderWithoutIdleInstances)
{
    // Two instances of out2 that differ in state: instance 0 is idle and must be left out,
    // instance 1 is bound and must be shown.
    FakeInstance idle(out2, 0);
    cc_setstate2(idle.cc, ZEKTHREADSTATE_IDLE, nullptr);
    FakeInstance busy(out2, 1);
    cc_setstate2(busy.cc, ZEKTHREADSTATE_BOUND, nullptr);
    cc_setbindtype(busy.cc, BINDTYPE_TRX);
    queue(out1, 1, "alice");
    XlpReply all = call([](connectorthread_t* t, const xlp_oh_t* q) { xlp_handle_get_connector_info(t, nullptr, q); }, {});
    EXPECT_EQ(all.op, 106);
    // A successful table has no RETCODE at all; only a failure, such as the unknown connector at
    // the end, carries one.
    EXPECT_FALSE(all.has(XLP_KEY_RETCODE));
    EXPECT_EQ(all.all(XLP_KEY_CONNECTOR), (std::vector<std::string>{"out1", "out2", "xlp"}));
    /* out2 shows instance 1 only, bound as transceiver; xlp its session. */
    EXPECT_EQ(all.all(XLP_KEY_INSTANCE), (std::vector<std::string>{"1", "0"}));
    // Two instances are listed but only one MODE, the one of the bound instance of out2; the XLP
    // session has none.
    EXPECT_EQ(all.all(XLP_KEY_MODE), (std::vector<std::string>{"3"}));
    // The connectors come in name order, so the first size belongs to out1, which holds the one
    // queued message.
    EXPECT_EQ(all.all(XLP_KEY_QUEUESIZE).front(), "1");
    EXPECT_EQ(all[XLP_KEY_QSTATS1], "0.00");
    EXPECT_EQ(all.all(XLP_KEY_USERNAME), (std::vector<std::string>{"alice"}));

    XlpReply one = call([](connectorthread_t* t, const xlp_oh_t* q) { xlp_handle_get_connector_info(t, nullptr, q); },
                        {{XLP_KEY_CONNECTOR, "out1"}});
    EXPECT_EQ(one.all(XLP_KEY_CONNECTOR), (std::vector<std::string>{"out1"}));
    XlpReply none = call([](connectorthread_t* t, const xlp_oh_t* q) { xlp_handle_get_connector_info(t, nullptr, q); },
                         {{XLP_KEY_CONNECTOR, "nosuch"}});
    EXPECT_EQ(none[XLP_KEY_RETCODE], "5");
}

/* Raw database requests on the private MariaDB, checked against what the
 * mariadb client prints. */
class XlpDbRequestTest : public zektest::XlpDbFixture {
protected:
    // DBNAME in the request names a database profile, not a database. The permission is set on
    // each run, so that a failing statement is never mistaken for a refused one.
    XlpReply run(const std::string& profile, const std::string& sql)
    {
        session->permission = XLP_PERM_DBREQUEST;
        return call(xlp_handle_db_request, {{XLP_KEY_DBNAME, profile}, {XLP_KEY_DBSQL, sql}});
    }
    // Turns each pair of digits into one byte, so "C3A5" gives the two bytes C3 and A5. An empty
    // string stays empty, and a single digit left at the end is ignored. Text that does not start
    // with a hexadecimal digit makes std::stoi throw.
    static std::string unhex(const std::string& hex)
    {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    }
};

TEST_F(XlpDbRequestTest, StatementsAnswerTheirIdOrTheirRowsInHexadecimal)
{
    std::string t = prefix + "t";
    client("CREATE TABLE " + t + " (id INTEGER AUTO_INCREMENT PRIMARY KEY, a VARCHAR(20), b VARCHAR(20))");
    // These two rows take the ids 1 and 2, so the insert through XLP below must answer 3.
    client("INSERT INTO " + t + " (a, b) VALUES ('x', 'y'), ('p q', 'r')");

    // The escapes are the two UTF-8 bytes of one letter, which must come back unchanged in the
    // select; the NULL covers the empty cell.
    XlpReply insert = run("p", "INSERT INTO " + t + " (a, b) VALUES ('\xC3\xA5', NULL)");
    EXPECT_EQ(insert.op, 128);
    EXPECT_EQ(insert[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(insert[XLP_KEY_ID], "3") << "the new row";

    XlpReply select = run("p", "SELECT a, b FROM " + t + " ORDER BY id");
    EXPECT_EQ(select[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(select[XLP_KEY_ID], "0");
    // In this answer DBNAME carries the column names, one option for each column, whereas in the
    // request it carries the profile.
    EXPECT_EQ(select.all(XLP_KEY_DBNAME), (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> cells = select.all(XLP_KEY_DBDATA);
    // Three rows of two columns, sent row by row. The size has to be certain before cells[5], the
    // second column of the third row, is read.
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_EQ(cells[5], "") << "a NULL cell is empty";
    std::string printed;
    // Rebuilds the client's output: a cell with an odd index is the second column, so it gets a
    // tab before it and a line end after it. Cells 0 and 1 become "x", tab, "y", line end. The
    // NULL is put in by hand, because the client prints the word where XLP sends an empty cell.
    for (size_t i = 0; i < cells.size(); i++)
        printed += (i % 2 ? "\t" : "") + (i == 5 ? std::string("NULL") : unhex(cells[i])) + (i % 2 ? "\n" : "");
    EXPECT_EQ(printed, client("SELECT a, b FROM " + t + " ORDER BY id"));
}

TEST_F(XlpDbRequestTest, FailuresAnswerTheirCode)
{
    // Code 5 stands for a request that lacks a known profile or a statement, code 14 for a
    // statement the database refused.
    const struct {
        const char* label;
        std::string profile;
        std::string sql;
        const char* retcode;
    } cases[] = {
        {"an unknown profile", "nosuch", "SELECT 1", "5"},
        {"no statement", "p", "", "5"},
        /* The database layer makes no result of a failing statement. */
        {"a missing table", "p", "SELECT * FROM no_such_table_here", "14"},
        {"a syntax error", "p", "SELEKT 1", "14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        XlpReply r = run(c.profile, c.sql);
        EXPECT_EQ(r.op, 128);
        EXPECT_EQ(r[XLP_KEY_RETCODE], c.retcode);
    }
}

TEST_F(XlpDbRequestTest, TheDatabaseTableShowsEveryHandle)
{
    XlpReply all = call(xlp_handle_get_db_info, {});
    EXPECT_EQ(all.op, 131);
    EXPECT_FALSE(all.has(XLP_KEY_RETCODE));
    EXPECT_EQ(all[XLP_KEY_NAME], "p");
    EXPECT_EQ(all[XLP_KEY_TYPE], "MYSQL");
    EXPECT_EQ(all[XLP_KEY_DBNAME], db.database);
    EXPECT_EQ(all[XLP_KEY_INSTANCES], "2");
    /* A busy handle is shown once it comes back. */
    DBH* busy = dbh_fetch(globalprofile);
    // Must hold before the thread starts, as the thread releases this handle.
    ASSERT_NE(busy, nullptr);
    // The release runs on a second thread because the request occupies this one while it waits for
    // the busy handle. The result is the same whichever of the two comes first.
    std::thread release([busy] { dbh_release(busy); });
    XlpReply with_busy = call(xlp_handle_get_db_info, {{XLP_KEY_DBNAME, "p"}});
    // Joined before the checks, since destroying a std::thread that is still joinable ends the
    // program.
    release.join();
    // INSTANCE appears once for each listed handle, unlike INSTANCES, which gave 2 for the profile
    // above.
    EXPECT_EQ(with_busy.all(XLP_KEY_INSTANCE).size(), 1u);
    EXPECT_EQ(with_busy[XLP_KEY_STATE], "1");
    EXPECT_EQ(call(xlp_handle_get_db_info, {{XLP_KEY_DBNAME, "nosuch"}})[XLP_KEY_RETCODE], "5");
}

/* Queries: the route log first, then the queues, each with the mended
 * visibility: a logged message without user only for the listing bit. */
class XlpQueryTest : public zektest::XlpHandlerFixture {
protected:
    void SetUp() override
    {
        XlpHandlerFixture::SetUp();
        zekthread_init();
        // The two directories are globals shared with the rest of the process, so the old pointers
        // are kept for TearDown to put back.
        saved_spool_ = spooldir;
        saved_zekdir_ = zekdir;
        spooldir = const_cast<char*>(spool_.path().c_str());
        zekdir = const_cast<char*>(install_.path().c_str());
        qeinfo_db_setbackend(BACKEND_LEVELDB);
        dynconf3_init();
        conf_ = dc3_create();
        conf_value_t* v = dc3_value_create(0);
        // The route log size has to be in the configuration before routelog_init is handed it.
        v->long_value = 100;
        ASSERT_EQ(dc3_append_value(conf_, CONF_ROUTELOGSIZE, v), 0);
        ASSERT_EQ(routelog_init(conf_), 0);
        ASSERT_EQ(routelog_load(), 0);
    }
    // Takes things down against the order of SetUp: the route log goes before the configuration it
    // was set up with, and the globals are restored while the temporary directories still exist.
    // The base fixture goes last, as it was set up first.
    void TearDown() override
    {
        routelog_destroy();
        dynconf3_free(conf_);
        dynconf3_destroy();
        spooldir = saved_spool_;
        zekdir = saved_zekdir_;
        zekthread_shutdown();
        XlpHandlerFixture::TearDown();
    }
    // Writes one relayed message to the route log. A null user leaves USERNAME out of the entry,
    // which gives the message without user. The entry is still the test's own after routelog_add
    // and is freed here.
    static void logged(const char* id, const char* user)
    {
        QE* qe = zektest::make_entry(std::stoll(id));
        if (user != nullptr)
            qe_option_replace(qe, QE_KEY_USERNAME, user);
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        routelog_add(qe, XLP_STATUS_RELAYED, "out1", 0, 0);
        qe_free(qe);
    }
    // A null id sends the request without any ID option, which is different from sending an empty
    // one.
    XlpReply query(const char* id)
    {
        return call([](connectorthread_t* t, const xlp_oh_t* r) { xlp_handle_query_message(t, nullptr, r); },
                    id != nullptr ? Options{{XLP_KEY_ID, id}} : Options{});
    }

    zektest::TempDir spool_{"zek-xlpq-spool"};
    zektest::TempDir install_{"zek-xlpq-install"};
    char* saved_spool_ = nullptr;
    char* saved_zekdir_ = nullptr;
    dynconf3_t* conf_ = nullptr;
};

TEST_F(XlpQueryTest, AMessageIsShownToItsOwnerOrWithTheListingBit)
{
    logged("501", "alice");
    logged("502", "bob");
    logged("503", nullptr);
    // These two are queued but not logged, so a query can find them only by going on from the
    // route log to the queues.
    queue(out1, 504, "alice");
    queue(out1, 505, "bob");
    routelog_flush();
    // The two places refuse differently: another user's logged message answers 10, another user's
    // queued one answers 7, the same as an unknown id. The permission belongs to each row, so 502
    // and 503 can be asked for with and without the listing bit.
    const struct {
        const char* label;
        const char* id;
        int permission;
        const char* retcode;
    } cases[] = {
        {"without id", nullptr, 0x27, "7"},
        {"an own logged message", "501", 0x27, "0"},
        {"another user's logged message", "502", 0x27, "10"},
        {"a logged message without user", "503", 0x27, "10"},
        {"the listing bit sees another user's", "502", ADMIN_PERMISSION_LIST, "0"},
        {"the listing bit sees one without user", "503", ADMIN_PERMISSION_LIST, "0"},
        {"an own queued message", "504", 0x27, "0"},
        {"another user's queued message", "505", 0x27, "7"},
        {"an unknown message", "999", ADMIN_PERMISSION_LIST, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        session->permission = c.permission;
        XlpReply r = query(c.id);
        EXPECT_EQ(r.op, 110);
        EXPECT_EQ(r[XLP_KEY_RETCODE], c.retcode);
        if (std::string(c.retcode) == "0") {
            EXPECT_EQ(r[XLP_KEY_ID], c.id);
            // Comparing the ids as text works because all of them have three digits: "501" to
            // "503" sort below "504" and are the logged ones, the rest are queued.
            EXPECT_EQ(r[XLP_KEY_STATUS], std::string(c.id) < "504" ? std::to_string(XLP_STATUS_RELAYED)
                                                                   : std::to_string(XLP_STATUS_QUEUED));
        }
        // Checked for refusals as well as for successes, since it stands outside the condition
        // above.
        EXPECT_EQ(r.options.back().first, XLP_KEY_RETCODE) << "RETCODE comes last";
    }
    // Both the query that showed 504 and the one refused for 505 must leave the queue as it was.
    EXPECT_EQ(connector_queuesize(out1, 0, 0), 2) << "a queried message goes back";
}

}  // namespace
