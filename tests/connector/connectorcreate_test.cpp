// Creating connectors from the configuration: the pass over the CONNECTOR
// sections, protocol choice and defaults, addresses, TLS, driver
// libraries, reloads of known connectors, the reference check and the
// start of the instance threads.
#include "connector/connectorcreate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/ssl.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorkeys.h"
#include "connector/connectorpause.h"
#include "connector/proxystate.h"
#include "connector/sessiontest.h"
#include "extension/dll.h"
#include "extension/extensionkeys.h"
#include "extension/protodriver.h"
#include "internet/internetkeys.h"
#include "model/conffile.h"
#include "road/roadkeys.h"
#include "road/roadretry.h"
#include "routing/routingkeys.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/setupdriver.h"
#include "support/testsupport.h"

namespace {

using zektest::LogSink;

// The initialiser runs before main, so the session environment is registered before any test
// starts; the variable is there to give that call a place at namespace scope.
const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

/* The number of instances running for a connector. */
int running(connector_t* c)
{
    // The list belongs to the caller and goes back through pbuf_free, while the instances in it
    // are left alone. An instance counts as running in any state but DEAD, so one that is still
    // starting or already ending is counted too.
    pbuf_t* children = connector_get_children(c);
    int n = 0;
    for (int i = 0; i < pbuf_size(children); i++)
        n += cc_getstate(static_cast<connectorchild_t*>(pbuf_getat(children, i))) != ZEKTHREADSTATE_DEAD ? 1 : 0;
    pbuf_free(children);
    return n;
}

/* Tells every instance of c to end and waits until their threads are gone. */
void stop_instances(connector_t* c)
{
    pbuf_t* children = connector_get_children(c);
    for (int i = 0; i < pbuf_size(children); i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(children, i));
        // The flag is set before the signal, so an instance woken from its wait finds the reason
        // already there. In the other order it could wake, see nothing to do and wait again.
        cc_setflags(cc, CC_FLAG_TERMINATE);
        zekcond_signal(cc->cond);
    }
    pbuf_free(children);
    // Each poll fetches a new list, since the one signalled above shows only who was there at that
    // moment. The connector has stopped once a fresh list is empty, and the threads are joined
    // after that. A timeout is recorded as a failure, but the join below still runs.
    EXPECT_TRUE(zektest::poll_until([c] {
        pbuf_t* left = connector_get_children(c);
        int n = pbuf_size(left);
        pbuf_free(left);
        return n == 0;
    }));
    zekthread_joinzombies();
}

// The drivers each test starts with. ROUTE connectors keep their instances without an entry here,
// while MM1, EAIF and MM7 are left out on purpose: the tests that configure them install those
// drivers themselves, or check what happens without them.
constexpr int kAllDrivers[] = {PROTOCOL_XLP, PROTOCOL_HTTP, PROTOCOL_SMTP, PROTOCOL_UCP, PROTOCOL_CIMD2,
                               PROTOCOL_SMPP, PROTOCOL_OIS, PROTOCOL_GSM, PROTOCOL_EBE, PROTOCOL_DLL};

class CreateTest : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-create"};
    LogSink log{LOG_DEBUG};

    void SetUp() override
    {
        /* Each case reads its configuration into an empty registry, as the
         * start does: a pass marks every record its text lacks as removed
         * and reroutes its queue, so records other tests left behind would
         * show up among this case's reroutes. */
        connector_registry_clear();
        dynconf3_init();
        // Whatever an earlier test installed goes first, so that setupdriver_calls and the checks
        // for a lacking driver start from the same state in each test.
        zektest::setupdriver_remove_all();
        for (int p : kAllDrivers)
            zektest::setupdriver_install({p});
        connector_hooks_t hooks = {};
        // Static because the hooks hold only a pointer to this table, and it is needed long after
        // SetUp has returned. The opener also hands back the matching close function, so whoever
        // keeps the handle can release it without knowing dll_close.
        static const connector_libraries_t libraries = {[](const char* path, void (**close)(void*)) {
                                                            *close = dll_close;
                                                            return dll_open(path);
                                                        },
                                                        nullptr, nullptr, protodriver_unload};
        hooks.libraries = &libraries;
        /* A removed or force-closed connector's queue moves on the road. */
        hooks.outcome = road_outcome;
        connector_install_hooks(&hooks);
        /* ACCESS, LOCALIPS and TRUSTED_PROXIES are read by the access
         * layer's readers, REPLACEPREFIX_IN by the road's. */
        connector_key_readers_clear();
        // Registration comes after the readers were cleared, so a reader that one test puts in for
        // a key, as the release test does for WHITELIST and USERS, does not carry over into the
        // next test.
        routing_keys_register();
        road_keys_register();
        /* LIBRARY is read by the extensions' reader, XAUTH by the
         * internet layer's. */
        extension_keys_register();
        internet_keys_register();
    }

    void TearDown() override
    {
        // The connectors go first, while the drivers, readers and configurations they were made
        // with still exist. A test that started threads has to end them with stop_instances before
        // this point, because nothing here waits for an instance.
        connector_registry_clear();
        connector_key_readers_clear();
        zektest::setupdriver_remove_all();
        for (dynconf3_t* conf : confs_)
            dynconf3_free(conf);
    }

    /* A configuration read from text, as the file reader reads one; kept
     * until the end of the test, since records point into none of it. */
    dynconf3_t* conf(const std::string& text)
    {
        // Each call overwrites the same server.cfg, which is harmless because the text is parsed
        // at once and the parsed form is what the test keeps. A parse error is reported with its
        // text but does not end the test, so the object is still stored and freed.
        dir.write("server.cfg", text);
        dynconf3_t* c = dc3_create();
        EXPECT_EQ(dynconf3_parsefile(c, dir.file("server.cfg").c_str(), 0), 0) << text;
        confs_.push_back(c);
        return c;
    }

    // With update 1 the text is read as a reload of the connectors already in the registry; with 0
    // it is read as at the start. With test 1 the pass runs in verify mode, where a bad section
    // makes the result 1. Outside that mode the result is 0 even when sections were dropped.
    int pass(const std::string& text, int update = 0, int test = 0)
    {
        return connector_createall(conf(text), update, test);
    }

    std::string clog(const std::string& name) const { return log.text("connector." + name); }
    /* The connectors whose queues went elsewhere, in order. */
    std::vector<std::string> rerouted() const
    {
        // The name is what stands between the mark and the next space, so a line
        // "connector_reroute_queue: b ..." gives "b". A connector rerouted twice is listed twice,
        // which lets a test check the number of reroutes as well as the names.
        std::vector<std::string> names;
        const std::string text = log.text();
        const std::string mark = "connector_reroute_queue: ";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            size_t from = at + mark.size();
            names.push_back(text.substr(from, text.find(' ', from) - from));
        }
        return names;
    }

    /* Every log file's text. */
    std::string all_logs() const
    {
        // ZEKLOGDIR has to be set, since a std::string cannot be made from a null pointer. Every
        // entry of the directory is read, not just the connector logs, so a search through the
        // result covers the general logs too.
        std::string all;
        std::string logdir = std::getenv("ZEKLOGDIR");
        for (const auto& e : std::filesystem::directory_iterator(logdir))
            all += zektest::read_file(e.path());
        return all;
    }

private:
    // Owns the parsed configurations of the test, one for each call of conf; TearDown frees them
    // after the registry has been cleared.
    std::vector<dynconf3_t*> confs_;
};

// The body has to end with a newline so that the closing bracket stands on its own line:
// section("a", "PROTOCOL=ROUTE\n") gives "CONNECTOR a <", "PROTOCOL=ROUTE" and ">" as three lines.
// Results can be joined with + to form a configuration of several connectors.
std::string section(const std::string& name, const std::string& body)
{
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

/* Sections that fail, and the line their connector log then holds. */
TEST_F(CreateTest, FailingSectionsAreDroppedWithTheirLine)
{
    // In the expected line, {} marks where the connector's name belongs, because the name is made
    // up only in the loop below.
    struct Case {
        const char* label;
        const char* body;
        const char* line;
    } cases[] = {
        {"unknown protocol", "PROTOCOL=NOSUCH\nTYPE=OUTGOING\n",
         "connector_createone: Invalid protocol NOSUCH, connectorname {}, exiting\n"},
        {"no protocol", "TYPE=OUTGOING\n", "connector_createone: PROTOCOL is missing, connectorname {}, exiting\n"},
        {"HTTP-WS", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\n",
         "connector_createone: Connector {} uses protocol HTTP-WS, which is no longer supported. Consider using "
         "PROTOCOL=DLL instead.\n"},
        {"no TYPE with instances", "PROTOCOL=UCP\nINSTANCES=1\nADDRESS=127.0.0.1:5000\n",
         "connector_createone: TYPE is missing, connectorname {}, exiting\n"},
        {"unknown TYPE", "PROTOCOL=UCP\nTYPE=SIDEWAYS\nADDRESS=127.0.0.1:5000\n",
         "connector_createone: unknown TYPE SIDEWAYS, connectorname {}, exiting\n"},
        {"outgoing XLP", "PROTOCOL=XLP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:5000\n",
         "connector_createone: Protocol XLP cannot be OUTGOING, connectorname {}\n"},
        {"incoming GSM", "PROTOCOL=GSM\nTYPE=INCOMING\n",
         "connector_createone: Protocol GSM cannot be INCOMING, connectorname {}\n"},
        {"no address", "PROTOCOL=UCP\nTYPE=OUTGOING\n",
         "connector_setaddress: ADDRESS is missing, connectorname {}, exiting\n"},
        {"no port", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1\n",
         "connector_setaddress: ADDRESS is missing port number, connectorname {}, exiting\n"},
        {"incoming TLS without key", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:5000\nSSL=1\n",
         "connector_createone: {} Can't use SSL without SSL_KEYFILE\n"},
        {"SMTP TLS without key", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\nTLS=ALLOW\n",
         "connector_createone: {} Can't use TLS without SSL_KEYFILE\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        /* Each case its own connector, so each its own log file. */
        std::string name = "c" + std::to_string(++n);
        std::string line = c.line;
        // The search starts from the beginning after each replacement and ends because the name
        // holds no braces itself. For the second case, "connectorname {}, exiting" becomes
        // "connectorname c2, exiting".
        for (size_t at = line.find("{}"); at != std::string::npos; at = line.find("{}"))
            line.replace(at, 2, name);
        EXPECT_EQ(pass(section(name, c.body)), 0) << "outside the verify mode a pass never fails";
        // With 1 as its second argument the look-up also finds connectors flagged as removed, so
        // null here means that no record is left at all, not that one is merely hidden.
        EXPECT_EQ(connector_getbyname2(name.c_str(), 1), nullptr);
        std::string text = clog(name);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_NE(text.find("connector_createone: removing incorrect connector `" + name + "'\n"), std::string::npos);
        // The same section is read a second time, now in verify mode. The log was checked before
        // this, so the lines found above come from the ordinary pass.
        EXPECT_EQ(pass(section(name, c.body), 0, 1), 1) << "the verify mode fails the pass";
    }
}

TEST_F(CreateTest, ProtocolChoiceAndDefaults)
{
    // MM7 is not among the drivers SetUp installs, and without it the mm7 connector would count as
    // one this program cannot run, which fails a verify pass.
    zektest::setupdriver_install({PROTOCOL_MM7});
    // Running in verify mode makes the single result cover all six sections: one refused section
    // would turn the 0 into 1. The checks below can then look at the values each record was given.
    ASSERT_EQ(pass(section("route", "PROTOCOL=ROUTE\nINSTANCES=1\n") +
                   section("smpp", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:2775\n") +
                   section("smsci", "PROTOCOL=SMSCI\nTYPE=INCOMING\nADDRESS=127.0.0.1:7000\n") +
                   section("idle", "PROTOCOL=UCP\nADDRESS=127.0.0.1:5000\n") +
                   section("mm7", "PROTOCOL=MM7-TMOBILE\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:80/mm7\n") +
                   section("template", "VIRTUAL=1\nPROTOCOL=UCP\n"),
               0, 1),
              0);
    connector_t* route = connector_getbyname("route");
    ASSERT_NE(route, nullptr);
    // The section gives no TYPE although it asks for an instance. For UCP that is an error, as the
    // case table above shows, but a ROUTE connector is simply taken as outgoing.
    EXPECT_EQ(route->type, CONNECTOR_TYPE_OUTGOING);
    connector_t* smpp = connector_getbyname("smpp");
    ASSERT_NE(smpp, nullptr);
    /* What the SMPP driver itself gives its connectors is the smsc
     * layer's (tests/smsc/smsc_test.cpp). */
    EXPECT_EQ(smpp->supported_output_encodings, 0x138u) << "a driver without creation steps: the framework's";
    // Neither key is in the section, so both factors are defaults: 4 parts of 160 make 640.
    EXPECT_EQ(smpp->maxmessagelength, 4 * 160) << "LONGMESSAGE times MESSAGELENGTH";
    // The driver is set up once for the connector, not once for each of its two instances.
    EXPECT_EQ(zektest::setupdriver_calls(PROTOCOL_SMPP), 1);
    connector_t* smsci = connector_getbyname("smsci");
    ASSERT_NE(smsci, nullptr);
    EXPECT_EQ(smsci->subprotocol, SUBPROTOCOL_SMSCI);
    EXPECT_EQ(smsci->idletimeout, 60);
    connector_t* idle = connector_getbyname("idle");
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->type, 0) << "no instances, no TYPE";
    connector_t* mm7 = connector_getbyname("mm7");
    ASSERT_NE(mm7, nullptr);
    EXPECT_STREQ(mm7->interfaceversion_str, "REL-5-MM7-1-3");
    EXPECT_STREQ(mm7->url, "/mm7");
    EXPECT_EQ(connector_getbyname("template"), nullptr) << "a VIRTUAL section makes no connector";
}

/* The creation steps of a driver's record, each at its point among the
 * framework's: what each sees of the record tells where it ran. */
std::vector<std::string> steps_seen;

void steps_defaults(connector_t* c)
{
    // The idle timeout shows that TYPE and its defaults were applied before this step: the SMTP
    // cases see 10 when outgoing and 60 when incoming.
    steps_seen.push_back("defaults idle " + std::to_string(c->idletimeout));
    // A value unlike the framework's own default, so that the check at the end of each case can
    // tell whether the driver's choice survived the rest of the creation.
    c->supported_output_encodings = 0x11;
}

void steps_address_defaults(connector_t* c)
{
    steps_seen.push_back("address_defaults alpha ton " + std::to_string(c->tonnpi_values[TONNPI_ALPHA_TON]));
}

int steps_settings(connector_t* c)
{
    steps_seen.push_back("settings");
    // INSTANCES=7 is how a case asks this step to fail. The -1 refuses the section, and none of
    // the later steps may run after it.
    return c->instances == 7 ? -1 : 0;
}

int steps_address(connector_t* c, const char* address, const char* subaddress)
{
    steps_seen.push_back(std::string("address ") + address + " sub '" + subaddress + "' mx " +
                         ((c->flags & CONNECTOR_FLAGBIT_MX) ? "1" : "0"));
    // A result of 1 says that the driver has taken the address itself, so the framework does not
    // parse "program" as a URL and the next step sees no full_url. With 0 the framework goes on
    // with the address as usual.
    return std::string(address) == "program" ? 1 : 0;
}

void steps_addressed(connector_t* c)
{
    // Whether full_url is set tells that this step runs after the framework's own handling of the
    // address, and also whether that handling was skipped.
    steps_seen.push_back(std::string("addressed url ") + (c->full_url != nullptr ? "1" : "0"));
}

void steps_without_xauth(creation_t* creation, int users)
{
    (void)creation;
    steps_seen.push_back("without_xauth users " + std::to_string(users));
}

TEST_F(CreateTest, DriverCreationStepsRunAtTheirPoints)
{
    // Static for the same reason as the library table in SetUp: the hooks keep its address. The
    // first entry is a set-up that always succeeds, so a failing case fails through one of the
    // creation steps or the framework's checks and not through the driver's set-up.
    static const connector_driver_t steps = {[](connector_t*) { return 0; }, nullptr, nullptr, nullptr, steps_defaults,
                                             steps_address_defaults, steps_settings, steps_address, steps_addressed,
                                             1, steps_without_xauth};
    connector_hooks_t hooks = {};
    hooks.driver[PROTOCOL_SMTP] = &steps;
    connector_install_hooks(&hooks);
    // The list in seen must match in content, order and length, so a step that runs too early,
    // twice or not at all fails the case. The two failing cases end after "settings": one because
    // that step refuses, the other because the missing ADDRESS is found before the driver's
    // address step is called.
    struct Case {
        const char* label;
        const char* body;
        int rc;
        std::vector<std::string> seen;
    } cases[] = {
        {"outgoing", "TYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:25\nSUBADDRESS=relay\n", 0,
         {"defaults idle 10", "address_defaults alpha ton 5", "settings", "address 127.0.0.1:25 sub 'relay' mx 0",
          "addressed url 1", "without_xauth users 0"}},
        {"incoming taken address", "TYPE=INCOMING\nINSTANCES=1\nADDRESS=program\n", 0,
         {"defaults idle 60", "address_defaults alpha ton 5", "settings", "address program sub '' mx 0",
          "addressed url 0", "without_xauth users 0"}},
        {"MX", "TYPE=OUTGOING\nADDRESS=#MX\nDOMAIN=example.com\n", 0,
         {"defaults idle 10", "address_defaults alpha ton 5", "settings", "address #MX sub '' mx 1",
          "addressed url 1", "without_xauth users 0"}},
        {"an empty XAUTH is set for this protocol", "TYPE=OUTGOING\nADDRESS=127.0.0.1:25\nXAUTH=\nUSERNAME=u\n", 0,
         {"defaults idle 10", "address_defaults alpha ton 5", "settings", "address 127.0.0.1:25 sub '' mx 0",
          "addressed url 1"}},
        {"failing settings", "TYPE=OUTGOING\nINSTANCES=7\nADDRESS=127.0.0.1:25\n", -1,
         {"defaults idle 10", "address_defaults alpha ton 5", "settings"}},
        {"no address", "TYPE=OUTGOING\n", -1, {"defaults idle 10", "address_defaults alpha ton 5", "settings"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        steps_seen.clear();
        // Without this the next case would meet the record of the previous one under the same
        // name, and the check that a refused section leaves no connector would find the old one.
        connector_registry_clear();
        // The case's rc is 0 or -1 as a creation step would answer, while a verify pass answers 0
        // or 1, hence the translation.
        EXPECT_EQ(pass(section("c", std::string("PROTOCOL=SMTP\n") + k.body), 0, 1), k.rc == 0 ? 0 : 1);
        EXPECT_EQ(steps_seen, k.seen) << clog("c");
        connector_t* c = connector_getbyname("c");
        EXPECT_EQ(c != nullptr, k.rc == 0);
        if (c != nullptr) {
            EXPECT_EQ(c->supported_output_encodings, 0x11u);
        }
    }
}

TEST_F(CreateTest, LogdbEventsMask)
{
    // CONNECT and MESSAGE together leave out just the two LOGIN bits of the low fourteen: 0x3FFF
    // minus 0xC is 0x3FF3. ALL is -1, which has every bit set, and an unknown word falls back to
    // the same value.
    struct Case {
        const char* label;
        const char* value;
        int mask;
    } cases[] = {
        {"connect and message", "CONNECT, MESSAGE", 0x3FF3},
        {"login", "LOGIN", 0xC},
        {"all", "ALL", -1},
        {"unknown", "NOTHING", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The result is not checked here, because outside verify mode a pass gives 0 anyway. What
        // counts is that even the unknown word leaves a connector behind, whose mask is then
        // compared.
        pass(section("c", std::string("PROTOCOL=ROUTE\nLOGDB_EVENTS=") + c.value + "\n"));
        connector_t* conn = connector_getbyname("c");
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->logdb_mask, c.mask);
    }
    EXPECT_NE(clog("c").find("connector_createone: connector c has unknown LOGDB_EVENTS NOTHING, default to ALL\n"),
              std::string::npos);
    // The fallback to ALL is only for running: in verify mode the unknown word fails the pass, so
    // a spelling mistake is noticed before the configuration is put to use.
    EXPECT_EQ(pass(section("c", "PROTOCOL=ROUTE\nLOGDB_EVENTS=NOTHING\n"), 1, 1), 1);
}

/* A protocol whose driver this program lacks is read and checked, then
 * left without instances; the verify mode fails it. */
TEST_F(CreateTest, ProtocolWithoutDriverIsDisabled)
{
    zektest::setupdriver_remove_all();
    std::string text = section("ucp", "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:5000\n");
    ASSERT_EQ(pass(text), 0);
    connector_t* c = connector_getbyname("ucp");
    ASSERT_NE(c, nullptr);
    // The section asked for two instances. The record stays and can be found by name, but with its
    // count at 0 no thread would be started for it.
    EXPECT_EQ(c->instances, 0);
    EXPECT_NE(clog("ucp").find("Connector ucp uses protocol UCP, which this build does not have. Connector "
                               "disabled.\n"),
              std::string::npos);
    // The verify pass below is an ordinary first read and not a reload, so it gets an empty
    // registry to create the connector in again.
    connector_registry_clear();
    EXPECT_EQ(pass(text, 0, 1), 1);
}

TEST_F(CreateTest, DropAndReviveKeepTheRecord)
{
    // Two ROUTE connectors with different instance counts, so that a mix-up between the two
    // records would show in the counts checked below.
    std::string both = section("a", "PROTOCOL=ROUTE\nINSTANCES=1\n") + section("b", "PROTOCOL=ROUTE\nINSTANCES=3\n");
    ASSERT_EQ(pass(both), 0);
    connector_t* b = connector_getbyname("b");
    ASSERT_NE(b, nullptr);

    ASSERT_EQ(pass(section("a", "PROTOCOL=ROUTE\nINSTANCES=1\n"), 1), 0);
    EXPECT_EQ(connector_getbyname("b"), nullptr) << "a dropped section hides its connector";
    // The record itself stays in the registry, flagged as removed, and only the plain look-up
    // passes over it. Pointers to it held elsewhere therefore remain valid, which is what lets the
    // test read b after the section has gone.
    EXPECT_EQ(connector_getbyname2("b", 1), b);
    EXPECT_EQ(b->instances, 0);
    EXPECT_EQ(rerouted(), std::vector<std::string>{"b"}) << "its queue goes elsewhere";
    EXPECT_NE(clog("b").find("connector_reroute_if_gone: b connector removed from config\n"), std::string::npos);

    ASSERT_EQ(pass(both, 1), 0);
    EXPECT_EQ(connector_getbyname("b"), b) << "a returning section revives the same record";
    EXPECT_EQ(b->instances, 3);

    // The passes only set the wanted counts; the threads start here. They come up in their own
    // time, so the numbers are polled for, and they are stopped again before TearDown clears the
    // records they use.
    connector_start_threads();
    connector_t* a = connector_getbyname("a");
    EXPECT_TRUE(zektest::poll_until([&] { return running(a) == 1 && running(b) == 3; }));
    for (connector_t* c : {a, b})
        stop_instances(c);
}

/* A thread the reload does not pause (a routing or receipt worker) looks
 * two connectors up through reloads that keep one and drop, then revive,
 * the other: it never finds the kept one gone or flagged removed while a
 * pass reads the sections, and the dropped one is gone once the pass is
 * over. */
TEST_F(CreateTest, AReloadNeverHidesAKeptConnectorFromThreadsItDoesNotPause)
{
    std::string kept = section("a", "PROTOCOL=ROUTE\nINSTANCES=1\n");
    std::string both = kept + section("b", "PROTOCOL=ROUTE\nINSTANCES=1\n");
    ASSERT_EQ(pass(both), 0);
    connector_t* a = connector_getbyname("a");
    ASSERT_NE(a, nullptr);
    // These are shared with the watcher thread without a lock, so they have to be atomic; plain
    // variables would be a data race of the test's own making.
    std::atomic<bool> done{false};
    std::atomic<long> looks{0}, missed{0};
    std::thread watcher([&] {
        while (!done.load()) {
            bool found = connector_getbyname("a") == a;
            // The flags are read through the pointer kept from the first pass, so this also
            // catches a pass that flags every record as removed and clears the flag again once it
            // has found the section, even when the look-up just before succeeded.
            bool flagged = (connector_getflags(a, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0;
            missed += !found || flagged ? 1 : 0;
            looks++;
        }
    });
    // One round drops b, revives it, reloads with nothing changed, drops it again and revives it.
    // Twenty rounds make 100 reloads, 40 of which drop b, and a is in every one of them.
    struct Step {
        const std::string* config;
        bool b_gone;
    } steps[] = {{&kept, true}, {&both, false}, {&both, false}, {&kept, true}, {&both, false}};
    for (int round = 0; round < 20; round++) {
        for (const Step& step : steps) {
            ASSERT_EQ(pass(*step.config, 1), 0);
            EXPECT_EQ(connector_getbyname("b") == nullptr, step.b_gone) << "round " << round;
        }
    }
    // Zero misses would prove nothing if the watcher had hardly run, so at least 1000 looks are
    // required before it is told to stop.
    ASSERT_TRUE(zektest::poll_until([&] { return looks.load() > 1000; }));
    done = true;
    // The thread captures the test's locals by reference, so it has to be gone before they are,
    // and its counts are final only after the join.
    watcher.join();
    EXPECT_EQ(missed.load(), 0) << "of " << looks.load() << " looks";
    connector_t* b = connector_getbyname2("b", 1);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(pass(kept, 1), 0);
    EXPECT_EQ(b->instances, 0) << "a dropped connector keeps no instances";
}

TEST_F(CreateTest, ReloadKeepsIncomingAddressAndTakesOutgoingOne)
{
    // Both connectors take the same port from one argument, so the second pass moves both from
    // 6000 to 6001 and only their direction can explain a different outcome.
    auto config = [](int port) {
        std::string p = std::to_string(port);
        return section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + p + "\n") +
               section("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + p + "\n");
    };
    ASSERT_EQ(pass(config(6000)), 0);
    connector_t* in = connector_getbyname("in");
    connector_t* out = connector_getbyname("out");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(pass(config(6001), 1), 0);
    EXPECT_EQ(connector_getbyname("in"), in);
    EXPECT_STREQ(vbuf_tostring(&in->full_url->port), "6000") << "an incoming connector keeps its listening port";
    EXPECT_STREQ(vbuf_tostring(&out->full_url->port), "6001");
}

/* What the layers above hang on a connector while its keys are read,
 * counted by the release each record came with. */
enum Hung { kWhite, kBlack, kFlood, kUsers, kHungCount };
// Global because a release is a plain function pointer with no room for context; the template
// argument K picks the counter instead. The test sets them to zero at its start.
int hung_releases[kHungCount];

template <typename T, int K>
void release_hung(T* record)
{
    // The white and black lists are both of type acl_t, so the type alone would give them one
    // common function. K makes two, and a record released by the other one's function would show
    // up in the wrong counter.
    hung_releases[K]++;
    zek_free(record);
}

template <typename T, int K>
T* hang(T*& member, void (*&release)(T*))
{
    // Sixteen zeroed bytes serve as the record whatever T is, so the code under test may carry the
    // pointer around and release it but must not read fields from it. hang frees nothing it finds
    // in the member: letting an earlier record go is up to the reload.
    member = static_cast<T*>(zek_calloc(1, 16));
    release = release_hung<T, K>;
    return member;
}

/* A reload hangs fresh records on the kept connector and lets the ones
 * they replace go, each by its own function and once; with no release
 * slot in any table. */
TEST_F(CreateTest, AReloadReleasesTheReplacedRecordsByTheirOwnFunctions)
{
    std::fill(std::begin(hung_releases), std::end(hung_releases), 0);
    connector_key_reader_register(CONF_CONNECTOR_WHITELIST, [](connector_keyreader_t& r, conf_name_t, int, int) {
        hang<acl_t, kWhite>(r.c->aclwhite, r.c->aclwhite_free);
        return CONNECTOR_KEY_OK;
    });
    connector_key_reader_register(CONF_CONNECTOR_BLACKLIST, [](connector_keyreader_t& r, conf_name_t, int, int) {
        hang<acl_t, kBlack>(r.c->aclblack, r.c->aclblack_free);
        return CONNECTOR_KEY_OK;
    });
    connector_key_reader_register(CONF_CONNECTOR_FLOOD, [](connector_keyreader_t& r, conf_name_t, int, int) {
        hang<flood_filter_t, kFlood>(r.c->flood_filter, r.c->flood_filter_free);
        return CONNECTOR_KEY_OK;
    });
    connector_key_reader_register(CONF_CONNECTOR_USERS, [](connector_keyreader_t& r, conf_name_t key, int, int) {
        // A users record is hung only when the key has a text, whereas the three readers above
        // hang one at each call and never look at the value.
        if (r.text(key))
            hang<accessuserholder_t, kUsers>(r.c->auh, r.c->auh_free);
        return CONNECTOR_KEY_OK;
    });
    // Empty files are enough, since the readers above do not open them; they only give the paths
    // in the configuration something to point to.
    for (const char* file : {"white.txt", "black.txt", "users.txt"})
        dir.write(file, "");
    const std::string text =
        section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:6000\nWHITELIST=" + dir.file("white.txt") +
                          "\nBLACKLIST=" + dir.file("black.txt") + "\nFLOOD=60:10\nUSERS=" + dir.file("users.txt") + "\n");
    ASSERT_EQ(pass(text), 0) << log.text();
    connector_t* c = connector_getbyname("in");
    ASSERT_NE(c, nullptr);
    // Kept as plain addresses to compare with. After the reload the first records are freed, so
    // these pointers must not be followed any more.
    const void* first[kHungCount] = {c->aclwhite, c->aclblack, c->flood_filter, c->auh};
    for (int k = 0; k < kHungCount; k++)
        ASSERT_NE(first[k], nullptr) << k;

    ASSERT_EQ(pass(text, 1), 0) << log.text();
    ASSERT_EQ(connector_getbyname("in"), c);
    const void* now[kHungCount] = {c->aclwhite, c->aclblack, c->flood_filter, c->auh};
    for (int k = 0; k < kHungCount; k++) {
        // Exactly 1 rules out both a leak (0) and a double release (2). That the addresses differ
        // also relies on the fresh record being allocated while the old one still exists, since a
        // freed block's address may be handed out again.
        EXPECT_EQ(hung_releases[k], 1) << k << ": the replaced record is released";
        EXPECT_NE(now[k], nullptr) << k;
        EXPECT_NE(now[k], first[k]) << k << ": the connector holds the fresh record";
    }
    EXPECT_EQ(c->auh_free, (release_hung<accessuserholder_t, kUsers>)) << "the users came with their release";

    connector_registry_clear();
    for (int k = 0; k < kHungCount; k++)
        EXPECT_EQ(hung_releases[k], 2) << k << ": the fresh record goes with its connector";
}

/* An MM1 connector its centre switched to EAIF speaks MM1 again after a
 * reload; a connector configured as EAIF stays EAIF. */
TEST_F(CreateTest, ReloadGivesAnMM1ConnectorMM1Again)
{
    zektest::setupdriver_install({PROTOCOL_MM1, PROTOCOL_EAIF});
    std::string config = section("mm1", "PROTOCOL=MM1\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:80/mm1\n") +
                         section("eaif", "PROTOCOL=EAIF\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:80/eaif\n");
    ASSERT_EQ(pass(config), 0);
    connector_t* mm1 = connector_getbyname("mm1");
    connector_t* eaif = connector_getbyname("eaif");
    ASSERT_NE(mm1, nullptr);
    ASSERT_NE(eaif, nullptr);
    // Set by hand here, in place of the centre's answer that would do it while the connector runs.
    // The protocol field is left alone, so the flag alone marks the switch, and the reload has to
    // clear it.
    mm1->mm1_speaks_eaif = 1;
    ASSERT_EQ(pass(config, 1), 0);
    EXPECT_EQ(connector_getbyname("mm1"), mm1);
    EXPECT_EQ(mm1->protocol, PROTOCOL_MM1);
    EXPECT_EQ(mm1->mm1_speaks_eaif, 0);
    EXPECT_EQ(eaif->protocol, PROTOCOL_EAIF);
}

/* HOLD, FORCED_CLOSE and the state-machine choice outlive a reload; a
 * force-closed connector has its queue rerouted at every reload. */
TEST_F(CreateTest, ReloadKeepsHoldForcedCloseAndCsm)
{
    auto config = [](int csm) {
        return section("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:6000\nCSM=" +
                                  std::to_string(csm) + "\n");
    };
    ASSERT_EQ(pass(config(1)), 0);
    connector_t* out = connector_getbyname("out");
    ASSERT_NE(out, nullptr);
    // The second argument chooses one of the connector's flag words: HOLD is in word 0,
    // FORCED_CLOSE in word 1 and CSM in word 2. Testing a flag against the wrong word would look
    // at an unrelated bit.
    ASSERT_TRUE(connector_getflags(out, 2) & CONNECTOR_FLAGBIT_CSM);
    connector_setflags(out, 0, CONNECTOR_FLAGBIT_HOLD);
    connector_setflags(out, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);

    // The new text asks for CSM=0 and does not mention the other two flags, so all three would be
    // lost if the reload rebuilt the flag words from the configuration alone.
    ASSERT_EQ(pass(config(0), 1), 0);
    EXPECT_TRUE(connector_getflags(out, 0) & CONNECTOR_FLAGBIT_HOLD);
    EXPECT_TRUE(connector_getflags(out, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE);
    EXPECT_TRUE(connector_getflags(out, 2) & CONNECTOR_FLAGBIT_CSM) << "chosen when the connector was created";
    EXPECT_NE(clog("out").find("out CSM cannot be changed at runtime, so it will stay enabled\n"), std::string::npos);
    // There was one reload, so there is one reroute. Setting the flag directly above did not move
    // the queue.
    EXPECT_EQ(rerouted(), std::vector<std::string>{"out"});
}

/* A reload that goes on while an instance of an incoming connector has
 * not reached its pause point leaves that connector's settings as they
 * were, since the instance reads them while it runs (writing them in
 * place is a data race; freeing the previous ones a use after free); a
 * later pass that paused every instance takes the new ones. */
TEST_F(CreateTest, PreviousSettingsOutliveAReloadThatInstancesRanThrough)
{
    auto config = [](const std::string& rule) {
        return section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:6000\nREPLACEPREFIX_IN=" +
                                 rule + "\n");
    };
    ASSERT_EQ(pass(config("46/0")), 0);
    connector_t* in = connector_getbyname("in");
    ASSERT_NE(in, nullptr);
    list_t* previous = in->replacements_in;
    ASSERT_NE(previous, nullptr);
    /* An instance without a thread never reaches its pause point. */
    connector_children_create(in);
    // Created without starting a thread, so nothing will ever answer a request to pause. Within
    // this test the name hides the running() helper.
    connectorchild_t* running = connector_createchild(in);
    ASSERT_NE(running, nullptr);
    // The tunables are global, so they are saved here and put back below. One poll of 1 ms lets
    // connector_lockall give up almost at once on the instance that never pauses, instead of
    // waiting for its normal time.
    const connectorpause_tunables_t saved = connectorpause_tunables;
    connectorpause_tunables.lockall_polls = 1;
    connectorpause_tunables.lockall_poll_ms = 1;
    pbuf_t* instances = nullptr;
    ASSERT_EQ(connector_lockall(nullptr, &instances), 1);
    EXPECT_EQ(connector_pause_incomplete(), 1);
    // The reload has to run between lockall and unlockall, while the pause still counts as
    // incomplete; that state is what tells the pass to leave this connector's settings alone.
    ASSERT_EQ(pass(config("47/0"), 1), 0);
    // The same pointer shows that the list was not replaced, and its size of 1 shows that the new
    // rule was not added to it in place either.
    EXPECT_EQ(in->replacements_in, previous) << "the rules the instance may be reading stay in force";
    EXPECT_EQ(list_size(previous), 1);
    EXPECT_EQ(in->instances, 1);
    EXPECT_EQ(connector_getbyname("in"), in) << "still configured";
    // Unlocking takes the list that lockall filled in, and only then may the list be freed.
    // Afterwards no incomplete pause is on record, so a later reload is judged afresh.
    connector_unlockall(nullptr, instances);
    pbuf_free(instances);
    connectorpause_tunables = saved;
    EXPECT_EQ(connector_pause_incomplete(), 0);
    EXPECT_NE(clog("in").find("in instances still run: its new settings wait for a reload that pauses every "
                              "instance"),
              std::string::npos)
        << clog("in");

    // With the instance gone there is nobody left who could be reading the rules, so the next pass
    // may replace them. It brings 48/0; the 47/0 of the skipped reload never came into force.
    connector_removechild(running);
    ASSERT_EQ(pass(config("48/0"), 1), 0);
    EXPECT_NE(in->replacements_in, previous) << "a reload that paused every instance takes the new settings";
    EXPECT_EQ(list_size(in->replacements_in), 1);
}

// Every log check of every instance reads its connector's levels, with no
// lock, while a reload may set them: the check sees the reload's levels.
TEST_F(CreateTest, AReloadSetsTheLogLevelsAndFlagsTheInstancesRead)
{
    auto config = [](const char* level, const char* dlr_level, const char* reject_empty) {
        return section("out", std::string("PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:6000\n") +
                                  "LOGLEVEL=" + level + "\nDLR_LOGLEVEL=" + dlr_level + "\nREJECT_EMPTY=" +
                                  reject_empty + "\n");
    };
    ASSERT_EQ(pass(config("WARNING", "INFO", "0")), 0);
    connector_t* out = connector_getbyname("out");
    ASSERT_NE(out, nullptr);
    int dlr = 0;
    // The general level is the return value, and the level for delivery reports comes back through
    // the second argument.
    EXPECT_EQ(connector_get_loglevels(out, &dlr), LOG_WARNING);
    EXPECT_EQ(dlr, LOG_INFO);
    EXPECT_EQ(connector_getflags(out, 0) & CONNECTOR_FLAGBIT_REJECT_EMPTY, 0);
    /* What every step of a message reads while the reload writes it: the
     * levels, the flag words and the look-up by name. */
    std::atomic<bool> stop{false};
    std::atomic<long> lost{0};
    std::thread checks([&] {
        while (!stop.load()) {
            // The results of this call and the next are dropped on purpose: they are here to read
            // the levels and the flag words while the reload writes them, which a race detector
            // can then observe. Only the look-up by name is counted.
            connector_logcheck(out, LOG_DEBUG | LOGFACILITY_DLR);
            int words[3];
            connector_get_all_flags(out, words);
            if (connector_getbyname2("out", 1) != out)
                lost++;
        }
    });
    // Each of the three values differs from the first configuration, so the checks after the join
    // prove that this pass wrote them.
    ASSERT_EQ(pass(config("DEBUG2", "DEBUG", "1"), 1), 0);
    stop = true;
    checks.join();
    EXPECT_EQ(lost.load(), 0) << "a kept connector's record is found by name throughout its reload";
    EXPECT_EQ(connector_get_loglevels(out, &dlr), LOG_DEBUG2);
    EXPECT_EQ(dlr, LOG_DEBUG);
    // Under the first configuration's INFO a DEBUG message about delivery reports would be below
    // the level; with DLR_LOGLEVEL=DEBUG the check lets it through.
    EXPECT_EQ(connector_logcheck(out, LOG_DEBUG | LOGFACILITY_DLR), 1);
    EXPECT_NE(connector_getflags(out, 0) & CONNECTOR_FLAGBIT_REJECT_EMPTY, 0);
    EXPECT_EQ(connector_getflags(out, 1) & CONNECTOR_FLAGBIT_REMOVED, 0);
}

TEST_F(CreateTest, BrokenSectionKeepsThePreviousSettings)
{
    ASSERT_EQ(pass(section("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:6000\n"
                                  "LOGDB_EVENTS=LOGIN\n") +
                   section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:6001\n"
                                 "ACCESS=10.1.0.0/16\n")),
              0);
    connector_t* out = connector_getbyname("out");
    connector_t* in = connector_getbyname("in");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    pbuf_t* access = in->aah;
    ASSERT_NE(access, nullptr);
    // Each section mixes valid changes with one error: out has an ADDRESS without a port beside
    // new INSTANCES and LOGDB_EVENTS, and in has TLS=NEVER beside a new ACCESS. The valid ones
    // must not be taken, or a connector would run on half of each configuration.
    ASSERT_EQ(pass(section("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=5\nADDRESS=127.0.0.1\n"
                                  "LOGDB_EVENTS=ALL\n") +
                       section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:6001\n"
                                     "ACCESS=0.0.0.0/0\nTLS=NEVER\n"),
                   1),
              0);
    EXPECT_EQ(connector_getbyname("out"), out) << "still configured";
    EXPECT_EQ(out->instances, 2);
    EXPECT_EQ(out->logdb_mask, 0xC) << "nothing of the broken section is taken";
    EXPECT_STREQ(vbuf_tostring(&out->full_url->port), "6000");
    EXPECT_NE(clog("out").find("connector_createone: out section has errors, keeping the previous settings\n"),
              std::string::npos);
    EXPECT_EQ(connector_getbyname("in"), in);
    EXPECT_EQ(in->aah, access) << "the old ACCESS list stays in force, not the one of the broken section";
    // A section with errors is still present in the configuration. Were it treated like a dropped
    // one, its waiting messages would be moved to other connectors because of a typing mistake.
    EXPECT_TRUE(rerouted().empty());
}

TEST_F(CreateTest, MissingTargetsAreReported)
{
    std::string text = section("a", "PROTOCOL=ROUTE\nINSTANCES=1\n") +
                       section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:6000\n");
    ASSERT_EQ(pass(text), 0);
    connector_t* a = connector_getbyname("a");
    // A heap copy, because the string is released with free further down before the second name
    // takes its place. Setting the field directly tries the check on a connector that already
    // exists, without another pass.
    a->failover = strdup("nowhere");
    int rc = 0;
    connectors_check_references(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(clog("a").find("connector_isok: a FAILOVER target `nowhere' not found\n"), std::string::npos);
    free(a->failover);
    a->failover = strdup("in");
    // The check reports a missing target by setting rc to -1, so the variable has to be put back
    // to 0 or the earlier failure would be seen again. The target this time is an incoming
    // connector, which is accepted because it exists.
    rc = 0;
    connectors_check_references(&rc);
    EXPECT_EQ(rc, 0);
}

/* Keys made by the openssl tool: a plain one and one under a password. */
class TlsTest : public CreateTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, so that the registry, drivers and key readers are ready
        // before the key files are made.
        CreateTest::SetUp();
        // -nodes leaves the private key unencrypted; the second call passes -passout instead, so
        // that key can be loaded only with its password.
        make_key("plain.pem", {"-nodes"});
        make_key("locked.pem", {"-passout", "pass:Tr0ub4dor"});
    }

    void make_key(const std::string& name, const std::vector<std::string>& protection)
    {
        // Makes a self-signed certificate for localhost that is valid for one day, with a new RSA
        // key. Both calls reuse the same temporary files, so their contents are joined into the
        // named PEM file, certificate first, before the next call overwrites them.
        std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "1", "-subj",
                                         "/CN=localhost", "-keyout", dir.file("key.tmp"), "-out", dir.file("cert.tmp")};
        argv.insert(argv.end(), protection.begin(), protection.end());
        zektest::RunResult r = zektest::run_program(argv, {}, std::chrono::seconds(60));
        ASSERT_EQ(r.status, 0) << r.err;
        dir.write(name, zektest::read_file(dir.file("cert.tmp")) + zektest::read_file(dir.file("key.tmp")));
    }
};

TEST_F(TlsTest, KeyWithPasswordBuildsTheContext)
{
    // LOGLEVEL=DEBUG2 makes the connector log in great detail, which gives the search for the
    // password at the end something to look through.
    std::string text = section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:6000\nSSL=1\nSSL_KEYFILE=" +
                                         dir.file("locked.pem") + "\nSSL_PASSWORD=Tr0ub4dor\nLOGLEVEL=DEBUG2\n");
    ASSERT_EQ(pass(text, 0, 1), 0);
    connector_t* in = connector_getbyname("in");
    ASSERT_NE(in, nullptr);
    EXPECT_NE(in->sslinfo, nullptr);
    // A reload builds the context again from the file, so it needs the password a second time; a
    // pass that had used it up or wiped it would fail here.
    ASSERT_EQ(pass(text, 1, 1), 0) << "and again on a reload";
    EXPECT_NE(in->sslinfo, nullptr);
    EXPECT_NE(clog("in").find("using keyfile `" + dir.file("locked.pem") + "' and a password"), std::string::npos);
    EXPECT_EQ(all_logs().find("Tr0ub4dor"), std::string::npos) << "no log holds the key's password";
}

TEST_F(TlsTest, WrongPasswordFailsTheSection)
{
    EXPECT_EQ(pass(section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:6000\nSSL=1\nSSL_KEYFILE=" +
                                     dir.file("locked.pem") + "\nSSL_PASSWORD=wrong\n"),
                   0, 1),
              1);
    EXPECT_NE(clog("in").find("connector_createone: SSL configuration was not ok, skipping in\n"), std::string::npos);
}

// The section itself names no key file, which is refused for incoming TLS in the table of failing
// sections. Here the SSL_KEYFILE ahead of the first section fills the gap.
TEST_F(TlsTest, GlobalKeyFileServesIncomingTls)
{
    ASSERT_EQ(pass("SSL_KEYFILE=" + dir.file("plain.pem") + "\n" +
                       section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:6000\nSSL=1\n"),
                   0, 1),
              0);
    EXPECT_NE(connector_getbyname("in")->sslinfo, nullptr);
}

/* A DLL connector's driver library. */
TEST_F(CreateTest, DriverLibraryIsLoadedAndClosedNextPass)
{
    std::string text = section("dll", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                          ZEK_TEST_DRIVER + "\nLIBRARY_CONFIG=1\n");
    ASSERT_EQ(pass(text), 0);
    connector_t* c = connector_getbyname("dll");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->dllhandle, nullptr);
    // Kept separately because the pass below clears the record's own handle, and the use count is
    // asked for by handle.
    void* first = c->dllhandle;
    // The test library answers driver_setup with the number given in LIBRARY_CONFIG, so the
    // configuration decides the flags: 1 here, with bit 0 set, which brings in the library's own
    // transport functions.
    EXPECT_EQ(c->protodriver->flags, 1) << "what driver_setup answered";
    EXPECT_NE(c->protodriver->encodelogin, nullptr);
    EXPECT_EQ(c->protodriver->funcexists[27], 1);
    EXPECT_EQ(c->protodriver->funcexists[28], 1);
    EXPECT_EQ(c->protodriver->funcexists[29], 0) << "no driver_encodepoll";
    EXPECT_EQ(c->protodriver->funcexists[33], 1) << "transport_init, with flags bit 0";
    EXPECT_EQ(c->protodriver->funcexists[36], 1) << "transport_write2";
    EXPECT_EQ(c->protodriver->funcexists[35], 0);
    EXPECT_EQ(dll_usecount(first), 1);

    // The dll section is missing from this reload, so its connector is removed. The record remains
    // in the registry, which is why c can still be read, but its handle and function table are
    // emptied together so that no pointer into the closed library is left.
    ASSERT_EQ(pass(section("other", "PROTOCOL=ROUTE\n"), 1), 0);
    EXPECT_EQ(dll_usecount(first), 0) << "the next pass closes the library";
    EXPECT_EQ(c->dllhandle, nullptr);
    EXPECT_EQ(c->protodriver->encodelogin, nullptr);
}

/* Connectors loading one library with the same driver flags share one
 * table; other flags make another. Each connector's table outlives the
 * removal of another connector of the same library. */
TEST_F(CreateTest, DriverLibraryTableIsSharedPerLibrary)
{
    auto dll = [](const std::string& name, const char* flags) {
        return section(name, std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") + ZEK_TEST_DRIVER +
                                 "\nLIBRARY_CONFIG=" + flags + "\n");
    };
    // Flags 1, 1 and 3 give two tables from a single library: a and b share one, c has its own.
    // The use count still goes by connector and is therefore 3.
    ASSERT_EQ(pass(dll("a", "1") + dll("b", "1") + dll("c", "3")), 0);
    connector_t* a = connector_getbyname("a");
    connector_t* b = connector_getbyname("b");
    connector_t* c = connector_getbyname("c");
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    EXPECT_EQ(a->protodriver, b->protodriver) << "one table for one library and flags";
    EXPECT_NE(a->protodriver, c->protodriver);
    EXPECT_EQ(c->protodriver->flags, 3);
    EXPECT_EQ(dll_usecount(a->dllhandle), 3);

    // a and c are dropped while b is reloaded, so the count falls from 3 to the 1 that b holds.
    // The table b uses was shared with a, and removing a must not empty it.
    ASSERT_EQ(pass(dll("b", "1"), 1), 0);
    ASSERT_EQ(b, connector_getbyname("b"));
    ASSERT_NE(b->dllhandle, nullptr);
    EXPECT_EQ(b->protodriver->flags, 1);
    EXPECT_NE(b->protodriver->encodelogin, nullptr) << "the kept connector's table is whole";
    EXPECT_EQ(b->protodriver->funcexists[PROTODRIVER_FUNC_TRANSPORT_WRITE2], 1);
    EXPECT_EQ(dll_usecount(b->dllhandle), 1) << "the removed connectors closed their uses";
    // A removed connector points at the common empty table and not at null, so code that looks a
    // function up through protodriver still has a table to read.
    EXPECT_EQ(a->protodriver, &protodriver_none);
    EXPECT_EQ(a->dllhandle, nullptr);
}

/* A driver without a transport of its own (flag bit 0 clear) speaks over
 * the HTTP transport of the extension layer: without it the section is
 * refused, with it the library's own transport is not taken. */
TEST_F(CreateTest, DriverLibraryWithoutItsOwnTransportNeedsTheHttpTransport)
{
    std::string text = section("dll", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                          ZEK_TEST_DRIVER + "\nLIBRARY_CONFIG=0\n");
    // Verify mode shows the refusal in the result, and the look-up that includes removed records
    // confirms that nothing was kept.
    EXPECT_EQ(pass(text, 0, 1), 1);
    EXPECT_EQ(connector_getbyname2("dll", 1), nullptr);
    EXPECT_NE(clog("dll").find(std::string("connector `dll' uses LIBRARY ") + ZEK_TEST_DRIVER +
                               " without a transport of its own, which this build does not support\n"),
              std::string::npos);

    connector_registry_clear();
    connector_hooks_t hooks = {};
    // The function does nothing to the table; that it is installed is enough for the section to be
    // accepted. The transport entry stays 0 because neither this function nor the library fills it
    // in.
    hooks.protodriver_http_transport = [](protodriver_t*) {};
    connector_install_hooks(&hooks);
    ASSERT_EQ(pass(text), 0);
    connector_t* c = connector_getbyname("dll");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->protodriver->funcexists[PROTODRIVER_FUNC_TRANSPORT_WRITE2], 0)
        << "without flag bit 0 the library's own transport is not taken";
}

TEST_F(CreateTest, DriverLibraryWithoutSetupIsRefused)
{
    // This library has no driver_setup, the function that tells the flags, so the section is
    // refused and the log names the library's path.
    std::string text = section("dll", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                          ZEK_TEST_DRIVER_NOSETUP + "\n");
    EXPECT_EQ(pass(text, 0, 1), 1);
    EXPECT_EQ(connector_getbyname2("dll", 1), nullptr);
    EXPECT_NE(clog("dll").find(std::string("Can't find driver_setup: ") + ZEK_TEST_DRIVER_NOSETUP + "\n"),
              std::string::npos);
}

}  // namespace

namespace {

/* An incoming connector whose sessions a server of a later layer answers
 * (the MMS connectors run on the HTTP server) needs no driver set-up;
 * without that server, or outgoing, it is disabled. */
TEST_F(CreateTest, IncomingConnectorWithASessionServerIsEnabled)
{
    zektest::setupdriver_remove_all();
    // Both connectors use MM1 and ask for two instances, so direction is what separates them in
    // the second half of the test.
    const std::string in = section("mm1in", "PROTOCOL=MM1\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:5000\n");
    const std::string out = section("mm1out", "PROTOCOL=MM1\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=http://127.0.0.1:80/\n");
    ASSERT_EQ(pass(in), 0);
    EXPECT_EQ(connector_getbyname("mm1in")->instances, 0);
    connector_registry_clear();
    connector_hooks_t hooks = {};
    // There is no set-up function in the first slot, only the session function in the third. That
    // is enough to keep the incoming connector's two instances, while the outgoing one, which has
    // no server to answer for it, is set to 0.
    static const connector_driver_t mm1 = {nullptr, nullptr, [](connectorthread_t*) {}, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, 0, nullptr};
    hooks.driver[PROTOCOL_MM1] = &mm1;
    connector_install_hooks(&hooks);
    ASSERT_EQ(pass(in + out), 0);
    EXPECT_EQ(connector_getbyname("mm1in")->instances, 2);
    EXPECT_EQ(connector_getbyname("mm1out")->instances, 0);
    EXPECT_NE(clog("mm1out").find("uses protocol MM1, which this build does not have"), std::string::npos);
    zektest::setupdriver_remove_all();
}

}  // namespace
