/*
 * Checks what the connector log writes, character for character, both to its log files and to the
 * database. The base fixture gives a test a log sink, the connector "smsc1" with one instance, and
 * a clock that stands still, so expected lines can be spelled out in full. Tests call the logging
 * functions and read the sink back; its text grows during a test, so later checks must allow for
 * earlier lines. The database fixture builds on the first one: it creates prefixed tables, points
 * globalprofile at a profile for them, and reads the rows back through a separate client.
 */
#include "connector/connectorlog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/pool.h"
#include "connector/cclog.h"
#include "daemon/run.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "model/conffile.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/mariadb.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;
using zektest::LogSink;

// The variable exists for its initialiser: running it registers the environment before the tests
// start.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

constexpr const char* kStamp = "2024-03-05 06:07:08.000009";
// 05:07:08 UTC on the day of kStamp, so the two name the same second when the stamp is read as
// local time one hour ahead of UTC. Change them together.
constexpr time_t kNow = 1709615228;

// Stands in for the log's clock. The stamp buffer must hold at least 27 bytes, the 26 characters
// of kStamp and the terminator, and 27 is also the value returned. A caller that needs no seconds
// may pass a null now.
int fixed_clock(char* stamp, time_t* now)
{
    std::strcpy(stamp, kStamp);
    if (now != nullptr)
        *now = kNow;
    return static_cast<int>(std::strlen(kStamp)) + 1;
}

/* A connector "smsc1" at level INFO with instance 2 and a log sink. */
class ConnectorLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock hook outlives the fixture object, so TearDown has to take fixed_clock out
        // again or later tests would log with the frozen time.
        connectorlog_set_clock(fixed_clock);
        c_->loglevel = LOG_INFO;
    }
    void TearDown() override
    {
        connectorlog_set_clock(nullptr);
        // The database fixture sets this global to its own profile. Clearing it here also gives
        // tests without a database a known state: no default profile.
        globalprofile = nullptr;
    }
    std::string lines() const { return sink_.text("connector.smsc1"); }

    // Declaration order matters: cc_ is built from c_, and destruction runs in reverse, so the
    // instance goes before its connector and the sink goes last.
    LogSink sink_;
    Connector c_{"smsc1"};
    Instance cc_{c_, 2};
};

/* An entry with a source and a destination; its other options are those
 * every new entry has (MSGTYPE, STATUS, QPRIORITY). */
struct Submit {
    Entry qe;
    Submit()
    {
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4711");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4912345");
    }
};

// Options of a Submit as they end an event line, in key:value form with three-digit keys. The
// first two are the addresses set by Submit, the other three the defaults of a new entry. The
// leading space lets the text be appended directly to the event part.
constexpr const char* kEntryOptions = " 002:4711 008:4912345 025:1 061:8 118:3";

// Runs the cases on one connector and one instance, so a case that changes a connector setting
// must put it back before it returns, or the lines of the later cases change too.
TEST_F(ConnectorLogTest, EventLines)
{
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas cannot capture anything and get the fixture's
        // connector and instance as arguments.
        void (*log)(connector_t* c, connectorchild_t* cc);
        // What follows the stamp, hence the space at the start of each text. The loop adds kStamp
        // in front and the line feed behind.
        std::string want;
    } cases[] = {
        {"refused submit with code and reason",
         [](connector_t*, connectorchild_t* cc) {
             Submit s;
             connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, s.qe, logdata_create2(0, 11, "Rejected"));
         },
         std::string(" (2) RECEIVE ERR (info=\"11 Rejected\")") + kEntryOptions},
        {"second of three PDUs sent",
         [](connector_t*, connectorchild_t* cc) {
             Submit s;
             // The total comes from the entry and the position from the PDU: seqno 2 with a
             // maximum of 3 gives "pdu=2/3". The option is still listed among the others, as
             // "133:3".
             qe_option_replaceint(s.qe, QE_KEY_PDUSEQMAX, 3);
             qepdu_t pdu = {};
             pdu.seqno = 2;
             pdu.qe = s.qe;
             connector_log_qepdu(cc, &pdu, logdata_create1(LOGDATA_FLAG_OK, 0));
         },
         std::string(" (2) SEND OK (pdu=2/3)") + kEntryOptions + " 133:3"},
        {"error without reason gives the code only",
         [](connector_t*, connectorchild_t* cc) { connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(0, 5)); },
         " (2) LOGIN ERR (info=\"5\")"},
        {"a peer's line feeds and other control characters escaped",
         [](connector_t*, connectorchild_t* cc) {
             Submit s;
             // Both the entry's address and the reason carry control characters. Each must come
             // out as \x and two upper-case digits, CR LF as \x0D\x0A, because a raw line feed
             // would split one event into two lines, the second looking like an event of its own.
             qe_option_replace(s.qe, QE_KEY_SOURCEADDR, "46\r\n701");
             connector_log_qe(cc, CONNECTOR_EVENT_LOGIN, s.qe,
                              logdata_create2(0, 3, "user\n2026-12-14 00:00:00 (1) LOGIN OK\x1b"));
         },
         " (2) LOGIN ERR (info=\"3 user\\x0A2026-12-14 00:00:00 (1) LOGIN OK\\x1B\") 002:46\\x0D\\x0A701 "
         "008:4912345 025:1 061:8 118:3"},
        {"success without reason gives no info",
         [](connector_t*, connectorchild_t* cc) {
             connector_log(LOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_FLAG_OK, 0, ""));
         },
         " (2) CONNECT OK"},
        {"orphaned report",
         [](connector_t*, connectorchild_t* cc) {
             Entry qe;
             // The "dlr" note follows from the message type, as no flag asks for it, while
             // "orphaned" comes from its flag. The code 9 does not show up: on success without a
             // reason there is no info part, unlike the failed login above that prints its code
             // alone.
             qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
             connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe,
                              logdata_create1(LOGDATA_FLAG_OK | LOGDATA_FLAG_ORPHANED, 9));
         },
         " (2) RECEIVE OK (dlr,orphaned) 025:5 061:8 118:3"},
        {"every note in order",
         [](connector_t*, connectorchild_t* cc) {
             connector_log(LOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                           logdata_create2(0x2FF, 1, "x"));
         },
         " (2) QUERY OK (begin,end,query,delete,modify,dlr,notification,orphaned,info=\"1 x\")"},
        {"body not printed with LOGMESSAGE 0",
         [](connector_t*, connectorchild_t* cc) {
             Submit s;
             qe_option_replace(s.qe, QE_KEY_MESSAGE, "ABCDEFGHIJ");
             connector_log_qe(cc, CONNECTOR_EVENT_SEND, s.qe, logdata_create1(LOGDATA_FLAG_OK, 0));
         },
         std::string(" (2) SEND OK") + kEntryOptions},
        {"four bytes of the body with LOGMESSAGE 4",
         [](connector_t* c, connectorchild_t* cc) {
             // The limit applies to the body and not to its reported length: of the ten bytes
             // "ABCDEFGHIJ" the line shows 41424344, the first four in hexadecimal, and still
             // 017:10. With limit 0, as in the case before, neither key appears.
             c->logmessage = 4;
             Submit s;
             qe_option_replace(s.qe, QE_KEY_MESSAGE, "ABCDEFGHIJ");
             connector_log_qe(cc, CONNECTOR_EVENT_SEND, s.qe, logdata_create1(LOGDATA_FLAG_OK, 0));
             c->logmessage = 0;
         },
         " (2) SEND OK 002:4711 008:4912345 016:41424344 017:10 025:1 061:8 118:3"},
        {"names with LOG_NAMES",
         [](connector_t* c, connectorchild_t* cc) {
             // Same entry as kEntryOptions, with key names in place of numbers. The flag is
             // cleared afterwards because the remaining cases expect numbers.
             c->flags3 |= CONNECTOR_FLAGBIT_LOG_NAMES;
             Submit s;
             connector_log_qe(cc, CONNECTOR_EVENT_SEND, s.qe, logdata_create1(LOGDATA_FLAG_OK, 0));
             c->flags3 &= ~CONNECTOR_FLAGBIT_LOG_NAMES;
         },
         " (2) SEND OK SOURCEADDR:4711 DESTADDR:4912345 MSGTYPE:1 STATUS:8 QPRIORITY:3"},
        {"secrets masked",
         [](connector_t*, connectorchild_t* cc) {
             Entry qe;
             // The mask has a fixed width: values of three and of four characters all become four
             // asterisks, so the line does not give away their length. The masked keys come after
             // the plain ones, although their numbers are lower.
             qe_option_replace(qe, QE_KEY_PASSWORD, "pw1");
             qe_option_replace(qe, QE_KEY_NEWPASSWORD, "pw2");
             qe_option_replace(qe, QE_KEY_AUTHCODE, "1234");
             qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_LOGIN);
             connector_log_qe(cc, CONNECTOR_EVENT_LOGIN, qe, logdata_create1(LOGDATA_FLAG_OK, 0));
         },
         " (2) LOGIN OK 025:18 061:8 118:3 023:**** 024:**** 029:****"},
        {"binary keys in hexadecimal, HEADER left out",
         [](connector_t*, connectorchild_t* cc) {
             Entry qe;
             qe_option_replace(qe, QE_KEY_KEYWORD, "ab");
             qe_option_replace(qe, QE_KEY_HEADER, "X-A: b");
             connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_FLAG_OK, 0));
         },
         " (2) RECEIVE OK 025:1 061:8 118:3 116:6162"},
        {"dummy instance",
         [](connector_t* c, connectorchild_t*) {
             // The connector's dummy child stands for work that belongs to no real session, and
             // its lines carry instance number -1.
             connector_log(LOG_INFO, CONNECTOR_EVENT_EXPIRE, c->dummychild, logdata_create1(LOGDATA_FLAG_OK, 0));
         },
         " (-1) EXPIRE OK"},
    };
    std::string want;
    for (const auto& k : cases) {
        k.log(c_, cc_);
        want += std::string(kStamp) + k.want + "\n";
        EXPECT_EQ(lines(), want) << k.label;
        // Continue from the actual text, so that one wrong line fails its own case and not every
        // case after it.
        want = lines();
    }
}

/* A line without an instance keeps the general log's levels: a report
 * path that logs with no session at hand must not write its debug lines
 * at every message. */
TEST_F(ConnectorLogTest, LinesWithoutAnInstanceKeepTheGlobalLevels)
{
    // dlr_loglevel is shared by the whole process. It is put back before the checks, so later
    // tests see the old value whatever the outcome.
    int saved_dlr = ZEK_RELAXED_LOAD(dlr_loglevel);
    ZEK_RELAXED_STORE(dlr_loglevel, LOG_INFO);
    connectorchild_t* none = nullptr;
    CCLOG(none, LOG_DEBUG, "a debug line\n");
    CCLOG(none, LOG_INFO, "an info line\n");
    CCLOG_DLR(none, LOG_DEBUG, "a report debug line\n");
    CCLOG_DLR(none, LOG_INFO, "a report info line\n");
    ZEK_RELAXED_STORE(dlr_loglevel, saved_dlr);
    // The three files are searched together, so the test does not depend on which of them a line
    // lands in, and an unwanted debug line is found in each of them.
    std::string all;
    for (const char* file : {"general", "debug", "dlr"})
        all += sink_.text(file);
    // With no instance to name, a dash stands before the text.
    EXPECT_EQ(sink_.count(": - an info line"), 1) << all;
    EXPECT_NE(all.find("a report info line"), std::string::npos) << all;
    EXPECT_EQ(all.find("a debug line"), std::string::npos) << all;
    EXPECT_EQ(all.find("a report debug line"), std::string::npos) << all;
}

// Goes through the reasons for dropping an event: a level above the connector's, a tunnelled
// report, a protocol driver that opts out, no instance, and no log data. The sink must still be
// empty after all of them.
TEST_F(ConnectorLogTest, SuppressedEventsWriteNothing)
{
    connector_log(LOG_DEBUG, CONNECTOR_EVENT_SEND, cc_, logdata_create1(LOGDATA_FLAG_OK, 0));
    Entry tunnelled;
    qe_option_replaceint(tunnelled, QE_KEY_MSGTYPE, XLP_MSGTYPE_TUNNEL_DLR);
    connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, tunnelled, logdata_create1(LOGDATA_FLAG_OK, 0));
    protodriver_t nolog = {};
    nolog.flags = PROTODRIVER_FLAG_NOLOG;
    c_->protodriver = &nolog;
    // LOG_ERROR is well within the connector's level, so only the driver's flag can hold this line
    // back.
    connector_log(LOG_ERROR, CONNECTOR_EVENT_SEND, cc_, logdata_create1(LOGDATA_FLAG_OK, 0));
    // nolog lives on this function's stack while c_ is destroyed after the test body, so the
    // connector must not keep pointing to it.
    c_->protodriver = &protodriver_none;
    connector_log(LOG_INFO, CONNECTOR_EVENT_SEND, nullptr, logdata_create1(LOGDATA_FLAG_OK, 0));
    connector_log(LOG_INFO, CONNECTOR_EVENT_SEND, cc_, nullptr);
    EXPECT_EQ(lines(), "");
}

TEST_F(ConnectorLogTest, LevelChecks)
{
    // The two levels are set apart on purpose: LOG_DEBUG passes for the report facility and fails
    // for another one, which shows which level was used.
    c_->loglevel = LOG_WARNING;
    c_->dlr_loglevel = LOG_DEBUG;
    struct Case {
        const char* label;
        const void* obj;
        bool instance;
        // Level and facility in one value, joined with OR. Without a facility the connector's own
        // level applies.
        int flags;
        int want;
    } cases[] = {
        {"within the level", nullptr, false, LOG_WARNING, 1},
        {"above the level", nullptr, false, LOG_INFO, 0},
        {"report facility uses its own level", nullptr, false, LOGFACILITY_DLR | LOG_DEBUG, 1},
        {"report facility above its level", nullptr, false, LOGFACILITY_DLR | LOG_DEBUG2, 0},
        {"other facility uses the connector level", nullptr, false, LOGFACILITY_PDU | LOG_DEBUG, 0},
        {"instance within", nullptr, true, LOG_ERROR, 1},
        {"instance above", nullptr, true, LOG_INFO, 0},
    };
    for (const auto& k : cases) {
        int got = k.instance ? connectorchild_logcheck(cc_.cc, k.flags) : connector_logcheck(c_.c, k.flags);
        EXPECT_EQ(got, k.want) << k.label;
    }
    // With no object to ask, both checks say yes, even to LOG_DEBUG2. Code that logs without an
    // instance therefore needs the global levels to hold its lines back, as CCLOG does in the test
    // above.
    EXPECT_EQ(connector_logcheck(nullptr, LOG_DEBUG2), 1);
    EXPECT_EQ(connectorchild_logcheck(nullptr, LOG_DEBUG2), 1);
    int dlr = 0;
    EXPECT_EQ(connector_get_loglevels(c_, &dlr), LOG_WARNING);
    EXPECT_EQ(dlr, LOG_DEBUG);
    EXPECT_EQ(connector_get_loglevels(nullptr, &dlr), 1);
}

/* 16 upper-case hexadecimal digits and a line feed. */
bool is_thread_id_line(const std::string& rest)
{
    // Checking the length first keeps back() from running on an empty string and keeps the indexes
    // of the loop in range.
    if (rest.size() != 17 || rest.back() != '\n')
        return false;
    for (size_t i = 0; i < 16; i++)
        if (!std::isdigit(static_cast<unsigned char>(rest[i])) && (rest[i] < 'A' || rest[i] > 'F'))
            return false;
    return true;
}

// Covers the wording of connection lines. The sign of the error picks the text: 0 is success, -111
// reads "errno 111" and 12 reads "XLP error 12". An address with colons is put in brackets, and a
// null port leaves out the colon as well.
TEST_F(ConnectorLogTest, ConnectionLines)
{
    c_->flags |= CONNECTOR_FLAGBIT_PDULOG;
    struct Case {
        const char* label;
        connector_event_t event;
        int incoming, error;
        const char *addr, *port, *tls;
        const char* want;  /* the text after the instance name */
        bool thread;       /* followed by ", handled by thread " and its id */
    } cases[] = {
        {"IPv6 peer accepted with TLS", CONNECTOR_EVENT_CONNECT, 1, 0, "::1", "2775", "TLSv1.3",
         "Incoming connection from [::1]:2775 accepted, using SSL protocol `TLSv1.3'", true},
        {"outgoing failure with errno", CONNECTOR_EVENT_CONNECT, 0, -111, "10.0.0.1", "5000", nullptr,
         "Connection to 10.0.0.1:5000 failed with errno 111", true},
        {"incoming refusal with XLP error", CONNECTOR_EVENT_CONNECT, 1, 12, "10.0.0.2", nullptr, nullptr,
         "Incoming connection from 10.0.0.2 rejected with XLP error 12", true},
        {"outgoing success", CONNECTOR_EVENT_CONNECT, 0, 0, "host", "1", nullptr, "Connected to host:1", true},
        {"disconnect", CONNECTOR_EVENT_DISCONNECT, 0, 0, "::1", "2775", nullptr, "Disconnected from [::1]:2775",
         false},
        {"disconnect without address", CONNECTOR_EVENT_DISCONNECT, 1, 0, nullptr, nullptr, nullptr, "Disconnected",
         false},
    };
    for (const auto& k : cases) {
        connector_logpdu_connection(cc_, k.event, k.incoming, k.error, k.addr, k.port, k.tls);
        std::string text = sink_.text("pdu.smsc1");
        // The log holds the lines of earlier cases too, so the last match is the newest line. The
        // marker is ten characters long, which is the offset used below.
        size_t last = text.rfind("(smsc1,2) ");
        ASSERT_NE(last, std::string::npos) << k.label;
        std::string line = text.substr(last + 10);
        std::string head = std::string(k.want) + (k.thread ? ", handled by thread " : "\n");
        // This has to be an ASSERT: once the head matches, the line is at least that long, and the
        // substr below cannot throw.
        ASSERT_EQ(line.substr(0, head.size()), head) << k.label;
        if (k.thread)
            EXPECT_TRUE(is_thread_id_line(line.substr(head.size()))) << k.label << ": " << line;
        else
            EXPECT_EQ(line.size(), head.size()) << k.label;
    }
    // A login is no connection event and must add nothing, so the count stays at one line for each
    // of the six cases.
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_LOGIN, 0, 0, "host", nullptr, nullptr);
    EXPECT_EQ(sink_.count("(smsc1,2)", "pdu.smsc1"), 6);
}

// Either the debug level or the PDULOG flag is enough to turn on the PDU file. The level goes back
// to LOG_INFO before the flag is tried, so each is tested alone.
TEST_F(ConnectorLogTest, PduLogChoice)
{
    EXPECT_EQ(connector_logpdu(cc_), 0);
    c_->loglevel = LOG_DEBUG;
    EXPECT_EQ(connector_logpdu(cc_), LOGPDU_FILE);
    c_->loglevel = LOG_INFO;
    c_->flags |= CONNECTOR_FLAGBIT_PDULOG;
    EXPECT_EQ(connector_logpdu(cc_), LOGPDU_FILE);
    EXPECT_EQ(connector_logpdu(nullptr), 0);
}

// globalprofile is null here. The first call logs the complaint and clears the PDULOGDB bit, so
// the second call no longer meets the condition and stays quiet. Both fall back to the file, which
// the PDULOG flag asks for.
TEST_F(ConnectorLogTest, PduLogDbWithoutProfileWarnsOnceAndSwitchesOff)
{
    c_->flags2 |= CONNECTOR_FLAGBIT_PDULOGDB;
    c_->flags |= CONNECTOR_FLAGBIT_PDULOG;
    EXPECT_EQ(connector_logpdu(cc_), LOGPDU_FILE);
    EXPECT_EQ(connector_logpdu(cc_), LOGPDU_FILE);
    EXPECT_EQ(c_->flags2 & CONNECTOR_FLAGBIT_PDULOGDB, 0);
    EXPECT_EQ(sink_.count("smsc1 LOGPDUDB requires a default DB profile"), 1);
}

TEST_F(ConnectorLogTest, RotationWalkNamesConnectorsWithoutOwnPeriod)
{
    connector_t* plain = connector_create("plain");
    connector_t* own = connector_create("own");
    // A rotation period of its own takes this connector out of the walk, so neither of its logs
    // may be named.
    own->rotate_params->secs = 3600;
    connector_add(plain);
    connector_add(own);
    // The callback is a lambda without captures and can reach only static storage. The vector
    // therefore survives the test and must be emptied for a repeated run in the same process.
    static std::vector<std::string> named;
    named.clear();
    // Other tests of the program leave their connectors in the registry:
    // only these two are looked at.
    connector_log_rotate_walk([](int facility, const char* name) {
        if (std::string(name) == "plain" || std::string(name) == "own")
            named.push_back(std::to_string(facility) + ":" + name);
    });
    connector_registry_clear();
    // A connector is reported once per log, the connector log first and then the PDU log.
    std::vector<std::string> want = {std::to_string(LOGFACILITY_CONNECTOR) + ":plain",
                                     std::to_string(LOGFACILITY_PDU) + ":plain"};
    EXPECT_EQ(named, want);
}

/* Against the private MariaDB: the connectorlog and pdulog tables under a
 * table prefix of the test's own, in profile "p". */
class ConnectorLogDbTest : public ConnectorLogTest {
protected:
    void SetUp() override
    {
        ConnectorLogTest::SetUp();
        db_ = zektest::MariaDb::from_env();
        ZEK_REQUIRE_MARIADB(db_);
        dynconf3_init();
        db_add_registrar(0, "MYSQL", db_mysql_register);
        prefix_ = zektest::table_for_current_test() + "_";
        // Removes tables that an aborted earlier run of the same test may have left, as the prefix
        // comes from the test and the CREATE statements below would fail on them.
        drop();
        client("CREATE TABLE " + prefix_ +
               "connectorlog (logid INT AUTO_INCREMENT PRIMARY KEY, aclentrywhoid INT, aclentrywhereid INT, "
               "connector VARCHAR(64), deltime INT, destaddr VARCHAR(64), destaddrton INT, destaddrnpi INT, "
               "endmsecs INT, endsecs INT, id BIGINT, imsi VARCHAR(32), instance INT, messagelen INT, "
               "messageidin VARCHAR(64), msgtype INT, origid BIGINT, pduseq INT, pduseqmax INT, qpriority INT, "
               "reason VARCHAR(1024), remoteip VARCHAR(64), retcode INT, scts DATETIME, senderts INT, "
               "smscid VARCHAR(64), smscop INT, sourceaddr VARCHAR(64), sourceaddrton INT, sourceaddrnpi INT, "
               "startmsecs INT, startsecs INT, username VARCHAR(64), vlr VARCHAR(32))");
        client("CREATE TABLE " + prefix_ +
               "pdulog (id INT AUTO_INCREMENT PRIMARY KEY, created DATETIME, msecs INT, rw CHAR(1), "
               "connector VARCHAR(64), instance INT, operation VARCHAR(255), trn INT, status INT, pdu TEXT)");
        // Must be the prefix used in the CREATE statements, since the logging code finds its
        // tables through this setting.
        conf_.text(CONF_TABLE_PREFIX, prefix_.c_str());
        conf_.section(CONF_SECTION_DB, "p")
            .text(CONF_DB_TYPE, "MYSQL")
            .text(CONF_DB_USERNAME, db_.user.c_str())
            .text(CONF_DB_PASSWORD, db_.password.c_str())
            .text(CONF_DB_DBNAME, db_.database.c_str())
            .text(CONF_DB_HOST, db_.host.c_str())
            .number(CONF_DB_PORT, std::stol(db_.port))
            .number(CONF_DB_INSTANCES, 1)
            .end();
        ASSERT_EQ(db_createall(conf_.get()), 0);
        globalprofile = db_findprofile("p");
        ASSERT_NE(globalprofile, nullptr);
    }
    void TearDown() override
    {
        // Comes first because it clears globalprofile, which must not point to a profile once
        // db_destroy has run.
        ConnectorLogTest::TearDown();
        // TearDown runs even when SetUp stopped early. Without a server there are no tables or
        // profiles to undo, and drop() would have nothing to talk to.
        if (!db_.available)
            return;
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        drop();
    }
    void drop() const
    {
        client("DROP TABLE IF EXISTS " + prefix_ + "connectorlog, " + prefix_ + "pdulog");
    }
    // Does not use the profile's handle, so a session setting made by on_handle has no effect on
    // these statements. A failed statement marks the test as failed, but the output is still
    // returned and the test goes on.
    std::string client(const std::string& sql) const
    {
        zektest::RunResult r = db_.client(sql);
        EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
        return r.out;
    }
    /* Runs a statement on the profile's only handle, so that a session
     * setting holds for the statements that follow. */
    void on_handle(const char* sql) const
    {
        DBH* dbh = dbh_fetch(globalprofile);
        // Leaves only this helper when it fails; the calling test carries on.
        ASSERT_NE(dbh, nullptr);
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, sql);
        dbh_run_sql(dbh, &text);
        vbuf_freeptr(&text);
        // The handle has to go back before the next logging call, which needs this same one.
        dbh_release(dbh);
    }

    zektest::MariaDb db_;
    zektest::ConfBuilder conf_;
    std::string prefix_;
};

TEST_F(ConnectorLogDbTest, LogdbEventsLoginStoresOnlyLoginAndLogout)
{
    c_->logdb_mask = LOGDB_MASK_LOGIN;
    cc_->remoteip = xstrdup("10.1.2.3");
    Submit s;
    for (connector_event_t event : {CONNECTOR_EVENT_CONNECT, CONNECTOR_EVENT_LOGIN, CONNECTOR_EVENT_SEND,
                                    CONNECTOR_EVENT_LOGOUT, CONNECTOR_EVENT_DISCONNECT})
        connector_log_qe(cc_, event, s.qe, logdata_create2(LOGDATA_FLAG_OK, 0, "fine"));
    // Of the five events, two leave a row, with smscop 2 for the login and 3 for the logout. The
    // reason column holds the log line only up to the info part: the LIKE pattern has no wildcard
    // at its end, so options behind the closing bracket would make it 0.
    EXPECT_EQ(client("SELECT smscop, instance, connector, remoteip, sourceaddr, destaddr, msgtype, retcode, "
                     "scts IS NOT NULL, reason LIKE '% (2) LOGIN OK (info=\"0 fine\")' FROM " +
                     prefix_ + "connectorlog ORDER BY logid"),
              "2\t2\tsmsc1\t10.1.2.3\t4711\t4912345\t1\t0\t1\t1\n"
              "3\t2\tsmsc1\t10.1.2.3\t4711\t4912345\t1\t0\t1\t0\n");
}

TEST_F(ConnectorLogDbTest, PduRowOfNameWithQuotesReadsBackIntact)
{
    // Under ANSI_QUOTES the server reads double quotes as marking an identifier, so a statement
    // that put its strings in double quotes would break there. The name holds both kinds of quotes
    // and a final backslash, which could otherwise swallow the closing quote.
    for (const char* mode : {"", "ANSI_QUOTES"}) {
        on_handle((std::string("SET SESSION sql_mode='") + mode + "'").c_str());
        Connector c("it's \"odd\"\\");
        Instance cc(c, 1);
        connector_logpdu_db(cc, 1, 7, 0, "submit_sm", "00 01 'x'");
        // -1 for the transaction number and the status, and a null PDU, are stored as NULL and
        // read back as "-". The status 0 of the row before is a real value and stays 0.
        connector_logpdu_db(cc, 0, -1, -1, "Connected", nullptr);
    }
    EXPECT_EQ(client("SELECT rw, connector, instance, operation, IFNULL(trn, '-'), IFNULL(status, '-'), "
                     "IFNULL(pdu, '-') FROM " +
                     prefix_ + "pdulog ORDER BY id"),
              std::string("R\tit's \"odd\"\\\\\t1\tsubmit_sm\t7\t0\t00 01 'x'\n"
                          "W\tit's \"odd\"\\\\\t1\tConnected\t-\t-\t-\n")
                  .append("R\tit's \"odd\"\\\\\t1\tsubmit_sm\t7\t0\t00 01 'x'\n"
                          "W\tit's \"odd\"\\\\\t1\tConnected\t-\t-\t-\n"));
}

// With a profile in place, PDULOGDB works without the PDULOG flag and replaces the file: the
// connection text lands in the operation column, with no transaction number or PDU, and the PDU
// file stays empty.
TEST_F(ConnectorLogDbTest, ConnectionGoesToPduTableWhenAsked)
{
    c_->flags2 |= CONNECTOR_FLAGBIT_PDULOGDB;
    EXPECT_EQ(connector_logpdu(cc_), LOGPDU_DB);
    connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 0, 0, "10.0.0.9", "80", nullptr);
    EXPECT_EQ(client("SELECT rw, connector, operation, trn IS NULL, pdu IS NULL FROM " + prefix_ + "pdulog"),
              "W\tsmsc1\tDisconnected from 10.0.0.9:80\t1\t1\n");
    EXPECT_EQ(sink_.text("pdu.smsc1"), "");
}

}  // namespace
