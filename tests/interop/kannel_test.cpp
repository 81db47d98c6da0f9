// zekd against Kannel (Debian's bearerbox and smsbox), an independently
// written SMS gateway. Kannel is the EMI, CIMD2 or SMPP client of zekd's
// incoming connector "kin" (user alice): its smsbox takes messages over
// HTTP (sendsms) and hands them to its bearerbox, which submits them to
// zekd; their reports come back to the dlr-url, and messages zekd
// delivers to the session reach the sms-service's get-url. Both URLs are
// served by tests/interop/kannel_counter.py, which prints each request.
// Kannel also plays the EMI receiver of zekd's outgoing UCP connector
// (its receive-port). Every process runs in the foreground on loopback
// ports the test draws, with its store and logs in the test's directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::url_encoded;

using zektest::fields_of;
using zektest::hex_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* Skips the test (fails it under CI) when Kannel is not installed. */
#define REQUIRE_KANNEL()                                                                      \
    do {                                                                                      \
        if (access("/usr/sbin/bearerbox", X_OK) != 0 || access("/usr/sbin/smsbox", X_OK) != 0) { \
            if (std::getenv("CI") != nullptr)                                                 \
                FAIL() << "Kannel is not installed (scripts/deps)";                           \
            GTEST_SKIP() << "Kannel is not installed (scripts/deps)";                         \
        }                                                                                     \
    } while (0)

std::string unhex(const std::string& digits)
{
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

/* The protocols Kannel speaks to zekd's incoming connector: zekd's
 * PROTOCOL and Kannel's smsc group for the port. */
struct Protocol {
    const char* label;
    const char* zekd;
    std::string (*smsc)(int port, const std::string& password);
};

std::string emi_smsc(int port, const std::string& password)
{
    return "smsc = emi\nhost = 127.0.0.1\nport = " + std::to_string(port) +
           "\nsmsc-username = alice\nsmsc-password = " + password +
           "\nkeepalive = 30\nwait-ack = 60\nwait-ack-expire = 3\nreconnect-delay = 1\n";
}

std::string smpp_smsc(int port, const std::string& password)
{
    return "smsc = smpp\nhost = 127.0.0.1\nport = " + std::to_string(port) +
           "\ntransceiver-mode = true\nsmsc-username = alice\nsmsc-password = " + password +
           "\nsystem-type = \"\"\ninterface-version = 34\nenquire-link-interval = 30\nmax-pending-submits = 100\n"
           "reconnect-delay = 1\n";
}

/* Kannel's CIMD2 client looks at the packets it has buffered only when
 * its socket has more to read or when it sends a request of its own: a
 * request from zekd that arrived in one read with the answer Kannel was
 * waiting for sits unanswered until then, and zekd ends the session when
 * it expires. A keep-alive well inside that expiry makes Kannel take it
 * within seconds. */
std::string cimd2_smsc(int port, const std::string& password)
{
    return "smsc = cimd2\nhost = 127.0.0.1\nport = " + std::to_string(port) +
           "\nsmsc-username = alice\nsmsc-password = " + password + "\nkeepalive = 3\nreconnect-delay = 1\n";
}

const Protocol kEmi = {"EMI", "UCP", emi_smsc};
const Protocol kSmpp = {"SMPP", "SMPP", smpp_smsc};
const Protocol kCimd2 = {"CIMD2", "CIMD2", cimd2_smsc};

/* Kannel's two boxes with one smsc group, a sendsms user and a catch-all
 * sms-service whose get-url is the counter's. */
class Kannel {
public:
    Kannel() : dir_("zek-kannel") {}
    ~Kannel() { stop(); }

    /* Writes the configuration and starts bearerbox, then smsbox; false
     * when either ended at once. */
    bool start(const std::string& smsc_group, int counter_port)
    {
        admin_port_ = zektest::free_port();
        box_port_ = zektest::free_port();
        sendsms_port_ = zektest::free_port();
        mkdir(dir_.file("store").c_str(), 0700);
        std::string counter = "http://127.0.0.1:" + std::to_string(counter_port);
        dir_.write("kannel.conf",
                   "group = core\nadmin-port = " + std::to_string(admin_port_) +
                       "\nadmin-password = adminpw\nstatus-password = adminpw\nadmin-interface = 127.0.0.1\n"
                       "smsbox-port = " + std::to_string(box_port_) + "\nsmsbox-interface = 127.0.0.1\n"
                       "log-file = \"" + dir_.file("bearerbox.log") + "\"\nlog-level = 0\n"
                       "store-type = file\nstore-location = \"" + dir_.file("store/kannel.store") + "\"\n"
                       "dlr-storage = internal\nsms-incoming-queue-limit = -1\n\n"
                       "group = smsc\nsmsc-id = zek\n" + smsc_group +
                       "\ngroup = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " + std::to_string(box_port_) +
                       "\nsendsms-port = " + std::to_string(sendsms_port_) + "\nsendsms-interface = 127.0.0.1\n"
                       "log-file = \"" + dir_.file("smsbox.log") + "\"\nlog-level = 0\nmo-recode = false\n\n"
                       "group = sendsms-user\nusername = tester\npassword = testerpw\n"
                       "concatenation = false\n\n"
                       "group = sms-service\nkeyword = default\ncatch-all = true\nmax-messages = 0\n"
                       "get-url = \"" + counter + "/mo?from=%p&to=%P&coding=%c&text=%b\"\n");
        bearerbox_ = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"/usr/sbin/bearerbox", "-v", "0", dir_.file("kannel.conf")});
        /* smsbox gives up when the bearerbox does not listen yet. */
        int fd = zektest::connect_loopback_port(box_port_, zektest::kPatience);
        if (fd < 0)
            return false;
        close(fd);
        smsbox_ = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"/usr/sbin/smsbox", "-v", "0", dir_.file("kannel.conf")});
        return bearerbox_->pid() > 0 && smsbox_->pid() > 0;
    }

    /* Waits until the bearerbox reports its smsc online and smsbox takes
     * sendsms requests. */
    bool online(std::chrono::milliseconds limit = zektest::kPatience) const
    {
        if (!zektest::poll_until([&] { return status().find("(online") != std::string::npos; }, limit))
            return false;
        int fd = zektest::connect_loopback_port(sendsms_port_, limit);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }

    std::string status() const
    {
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("curl"), "-sS", "--max-time", "5",
             "http://127.0.0.1:" + std::to_string(admin_port_) + "/status.txt?password=adminpw"});
        return r.out;
    }

    /* Hands messages to smsbox's sendsms at once (in parallel), each
     * "from to text" with the extra parameters; the answers. */
    std::string send(const std::vector<std::string>& queries) const
    {
        std::vector<std::string> argv = {zektest::find_program("python3"), kPeers + "kannel_counter.py", "send"};
        for (const std::string& q : queries)
            argv.push_back("http://127.0.0.1:" + std::to_string(sendsms_port_) +
                           "/cgi-bin/sendsms?username=tester&password=testerpw&" + q);
        zektest::RunResult r = zektest::run_program(argv, {}, std::chrono::seconds(90));
        return r.out + r.err;
    }

    std::string log() const { return zektest::read_file(dir_.file("bearerbox.log")); }

    void stop()
    {
        if (smsbox_)
            smsbox_->stop();
        if (bearerbox_)
            bearerbox_->stop();
    }

private:
    zektest::TempDir dir_;
    int admin_port_ = 0, box_port_ = 0, sendsms_port_ = 0;
    std::unique_ptr<zektest::Peer> bearerbox_;
    std::unique_ptr<zektest::Peer> smsbox_;
};

/* One run: the counter, zekd with "kin" (the protocol's incoming
 * connector for alice), "http" (zekd's HTTP API for alice, routed to kin:
 * what it takes reaches Kannel) and what the test adds, then Kannel. */
class KannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_KANNEL();
        counter = std::make_unique<zektest::Peer>(std::vector<std::string>{"python3", kPeers + "kannel_counter.py"});
        /* A python start on a loaded machine may take far longer than a
         * fixed few seconds. */
        std::vector<std::string> port = counter->wait_for("port ", 1, zektest::kPatience);
        ASSERT_EQ(port.size(), 1u) << counter->err();
        counter_port = std::stoi(port[0]);
    }

    /* kin routes to route; general and sections go into zekd's
     * configuration. */
    bool start(const Protocol& p, const std::string& route, const std::string& general = "",
               const std::string& sections = "", const std::string& password = "alicepw",
               const std::string& kannel_extra = "")
    {
        kin_port = zektest::free_port();
        http_port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "alice alicepw\n");
        server->configure(general + "CONNECTOR kin <\nPROTOCOL=" + p.zekd +
                              "\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(kin_port) +
                              "\nUSERS=users\nROUTE=" + route + "\nPDULOG=1\n>\n"
                              "CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                              std::to_string(http_port) + "\nUSERS=users\nROUTE=" + http_route + "\n>\n" + sections,
                          "INFO");
        if (!server->start())
            return false;
        kannel = std::make_unique<Kannel>();
        return kannel->start(p.smsc(kin_port, password) + kannel_extra, counter_port);
    }

    /* The counter's requests on path, as their fields. */
    std::vector<std::map<std::string, std::string>> requests(const std::string& path) const
    {
        std::vector<std::map<std::string, std::string>> found;
        for (const std::string& line : lines_with(counter->out(), "req path=" + path + " "))
            found.push_back(fields_of(line));
        return found;
    }

    /* Only a hung run bounds the wait: on a loaded machine Kannel passes
     * reports on slowly, and a fault shows as a count that never arrives. */
    bool wait_requests(const std::string& path, size_t count,
                       std::chrono::milliseconds limit = zektest::kPatience) const
    {
        return zektest::poll_until([&] { return requests(path).size() >= count; }, limit);
    }

    /* As wait_requests, counting the requests with different values of
     * field: a message sent again after its session ended unanswered
     * (Kannel took it, but its answer came too late) is counted once. */
    bool wait_distinct(const std::string& path, const std::string& field, size_t count,
                       std::chrono::milliseconds limit = zektest::kPatience) const
    {
        return zektest::poll_until(
            [&] {
                std::set<std::string> seen;
                for (const auto& r : requests(path))
                    if (r.count(field) != 0)
                        seen.insert(r.at(field));
                return seen.size() >= count;
            },
            limit);
    }

    /* Submits text to dest through zekd's HTTP API as alice. */
    std::string api_submit(const std::string& dest, const std::string& text, const std::string& more = "") const
    {
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("curl"), "-sS", "--max-time", "20",
             "http://127.0.0.1:" + std::to_string(http_port) + "/bin/send?USERNAME=alice&PASSWORD=alicepw&SOURCEADDR=46700099&DESTADDR=" +
                 dest + "&MESSAGE=" + url_encoded(text) + more});
        return r.out + r.err;
    }

    void stop()
    {
        kannel->stop();
        EXPECT_EQ(server->stop(), 0);
        zektest::expect_clean_output(*server);
    }

    std::string diagnosis() const
    {
        return (kannel ? kannel->log().substr(0, 20000) + dropped() : std::string()) +
               (server ? server->log("connector.kin") + server->output() : std::string());
    }

    /* Kannel's lines on what it took and dropped: a report it could not
     * match to a message it sent, or a request it took for a repeat of
     * the one before because it had the same number. */
    std::string dropped() const
    {
        std::string lines = "\nKannel dropped:\n";
        const std::string log = kannel->log();
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos)
                end = log.size();
            std::string line = log.substr(at, end - at);
            if (line.find("> not found.") != std::string::npos ||
                line.find("same sequence number as previous") != std::string::npos)
                lines += line + "\n";
        }
        return lines;
    }

    std::string http_route = "kin"; /* where zekd's HTTP API routes */
    std::unique_ptr<zektest::Peer> counter;
    std::unique_ptr<zektest::Zekd> server;
    std::unique_ptr<Kannel> kannel;
    int counter_port = 0;
    int kin_port = 0;
    int http_port = 0;
};


/* Messages each way with reports, at DLR_DELAY 0 and 1: Kannel's
 * messages go to a centre (tests/interop/ucp_centre.py) that takes each
 * at once, and zekd reports each one delivered as soon as it did; Kannel
 * matches each report by the id the answer gave it, so a report written
 * before that answer is lost. Messages for alice through zekd's HTTP API
 * reach Kannel's sms-service. */
struct TrafficCase {
    const Protocol* protocol;
    const char* dlr_delay;
    int messages; /* at DLR_DELAY 0 enough that Kannel keeps its window full */
};

class KannelTraffic : public KannelTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(KannelTraffic, MessagesAndReportsBothWays)
{
    const TrafficCase& c = GetParam();
    const int kMessages = c.messages;
    zektest::Peer centre({"python3", kPeers + "ucp_centre.py"});
    std::vector<std::string> centre_port = centre.wait_for("port ", 1, zektest::kPatience);
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    ASSERT_TRUE(start(*c.protocol, "centre", std::string("DLR_DELAY=") + c.dlr_delay + "\n",
                      "CONNECTOR centre <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          centre_port[0] + "\nDLR_SUPPORT=0\nWINDOWSIZE=99\n>\n"))
        << diagnosis();
    ASSERT_TRUE(kannel->online()) << kannel->status() << diagnosis();

    std::vector<std::string> queries;
    for (int i = 0; i < kMessages; i++)
        queries.push_back("from=4611&to=46700" + std::to_string(10000 + i) + "&text=mt" + std::to_string(i) +
                          "&dlr-mask=3&dlr-url=" +
                          url_encoded("http://127.0.0.1:" + std::to_string(counter_port) + "/dlr?n=" +
                                      std::to_string(i) + "&type=%d"));
    std::string answers = kannel->send(queries);
    EXPECT_EQ(zektest::Zekd::occurrences(answers, "Accepted for delivery"), static_cast<size_t>(kMessages)) << answers;
    EXPECT_EQ(centre.wait_for("got 51 ", kMessages, zektest::kPatience).size(), static_cast<size_t>(kMessages))
        << centre.out() << diagnosis();
    EXPECT_TRUE(wait_distinct("/dlr", "n", kMessages)) << counter->out() << diagnosis();
    std::map<std::string, int> delivered;
    for (const auto& r : requests("/dlr")) {
        EXPECT_EQ(unhex(r.at("type")), "1") << "delivered";
        delivered[unhex(r.at("n"))]++;
    }
    EXPECT_EQ(delivered.size(), static_cast<size_t>(kMessages)) << "one report a message";

    for (int i = 0; i < kMessages; i++)
        EXPECT_NE(api_submit("4611", "mo" + std::to_string(i)).find("OK"), std::string::npos);
    EXPECT_TRUE(wait_distinct("/mo", "text", kMessages)) << counter->out() << diagnosis();
    std::map<std::string, int> texts;
    for (const auto& r : requests("/mo"))
        texts[unhex(r.at("text"))]++;
    EXPECT_EQ(texts.size(), static_cast<size_t>(kMessages)) << counter->out();
    EXPECT_EQ(texts.count("mo0"), 1u) << counter->out();
    stop();
}

INSTANTIATE_TEST_SUITE_P(Kannel, KannelTraffic,
                         ::testing::Values(TrafficCase{&kEmi, "0", 300}, TrafficCase{&kEmi, "1", 50},
                                           TrafficCase{&kSmpp, "0", 300}, TrafficCase{&kSmpp, "1", 50},
                                           TrafficCase{&kCimd2, "0", 300}, TrafficCase{&kCimd2, "1", 50}),
                         [](const ::testing::TestParamInfo<TrafficCase>& info) {
                             return std::string(info.param.protocol->label) + "_DlrDelay" + info.param.dlr_delay;
                         });

/* The GSM 03.38 table (all but the escape) and its extension table, and
 * a text only UCS-2 carries, from Kannel to zekd and back to Kannel:
 * kin routes alice's messages to her own session. Kannel says the
 * alphabet of each message it hands on as the coding of the get-url. */
struct AlphabetCase {
    const char* label;
    const Protocol* protocol;
    const char* coding; /* sendsms's: 0 GSM, 2 UCS-2 */
    std::string text;   /* UTF-8 */
};

const std::string kGsmTable =
    "@\xC2\xA3$\xC2\xA5\xC3\xA8\xC3\xA9\xC3\xB9\xC3\xAC\xC3\xB2\xC3\x87\n\xC3\x98\xC3\xB8\r\xC3\x85\xC3\xA5"
    "\xCE\x94_\xCE\xA6\xCE\x93\xCE\x9B\xCE\xA9\xCE\xA0\xCE\xA8\xCE\xA3\xCE\x98\xCE\x9E\xC3\x86\xC3\xA6\xC3\x9F"
    "\xC3\x89 !\"#\xC2\xA4%&'()*+,-./0123456789:;<=>?\xC2\xA1" "ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3\x84\xC3\x96\xC3\x91"
    "\xC3\x9C\xC2\xA7\xC2\xBF" "abcdefghijklmnopqrstuvwxyz\xC3\xA4\xC3\xB6\xC3\xB1\xC3\xBC\xC3\xA0"
    "^{}\\[~]|\xE2\x82\xAC";
const std::string kUcs2Text = "\xE4\xB8\xAD\xE6\x96\x87 \xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC \xE2\x9C\x93";

/* Kannel hands UCS-2 messages to the get-url as UTF-16BE octets: the
 * hexadecimal of UTF-8 text (of the basic plane) in that form. */
std::string utf16be_hex(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int extra = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned point = extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
        for (int k = 1; k <= extra; k++)
            point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04x", point);
        out += digits;
        i += 1 + extra;
    }
    return out;
}

class KannelAlphabet : public KannelTest, public ::testing::WithParamInterface<AlphabetCase> {};

TEST_P(KannelAlphabet, TextCrossesBothWaysUnchanged)
{
    const AlphabetCase& c = GetParam();
    ASSERT_TRUE(start(*c.protocol, "kin")) << diagnosis();
    ASSERT_TRUE(kannel->online()) << kannel->status() << diagnosis();
    std::string answers = kannel->send({std::string("from=4611&to=4670000001&charset=UTF-8&coding=") + c.coding +
                                        "&text=" + url_encoded(c.text)});
    EXPECT_NE(answers.find("Accepted for delivery"), std::string::npos) << answers;
    ASSERT_TRUE(wait_requests("/mo", 1)) << counter->out() << diagnosis();
    std::map<std::string, std::string> mo = requests("/mo")[0];
    EXPECT_EQ(unhex(mo.at("coding")), c.coding);
    EXPECT_EQ(mo.at("text"), std::string(c.coding) == "2" ? utf16be_hex(c.text) : hex_of(c.text))
        << unhex(mo.at("text"));
    stop();
}

INSTANTIATE_TEST_SUITE_P(Kannel, KannelAlphabet,
                         ::testing::Values(AlphabetCase{"EMI_Gsm", &kEmi, "0", kGsmTable},
                                           AlphabetCase{"EMI_Ucs2", &kEmi, "2", kUcs2Text},
                                           AlphabetCase{"SMPP_Gsm", &kSmpp, "0", kGsmTable},
                                           AlphabetCase{"SMPP_Ucs2", &kSmpp, "2", kUcs2Text},
                                           AlphabetCase{"CIMD2_Gsm", &kCimd2, "0", kGsmTable}),
                         [](const ::testing::TestParamInfo<AlphabetCase>& info) { return info.param.label; });

/* A wrong password is refused: Kannel never gets its link online and
 * zekd takes no session for alice. */
class KannelLogin : public KannelTest, public ::testing::WithParamInterface<const Protocol*> {};

TEST_P(KannelLogin, AWrongPasswordIsRefused)
{
    ASSERT_TRUE(start(*GetParam(), "kin", "", "", "wrongpw")) << diagnosis();
    EXPECT_TRUE(server->wait_log("connector.kin", "CONNECT OK", 1, std::chrono::seconds(30))) << diagnosis();
    EXPECT_TRUE(server->wait_log("connector.kin", "LOGIN ", 1, std::chrono::seconds(30))) << diagnosis();
    EXPECT_FALSE(kannel->online(std::chrono::seconds(3))) << kannel->status();
    EXPECT_EQ(server->log("connector.kin").find("LOGIN OK"), std::string::npos) << diagnosis();
    stop();
}

INSTANTIATE_TEST_SUITE_P(Kannel, KannelLogin, ::testing::Values(&kEmi, &kSmpp, &kCimd2),
                         [](const ::testing::TestParamInfo<const Protocol*>& info) { return info.param->label; });

/* zekd's outgoing UCP connector "kout" connects to the EMI receive-port
 * of Kannel's smsc and hands it the messages of zekd's HTTP API as
 * deliveries (operation 52, the one that port takes); they reach Kannel's
 * sms-service. */
TEST_F(KannelTest, AnOutgoingUcpConnectorDeliversToKannelsReceivePort)
{
    int receive_port = zektest::free_port();
    http_route = "kout";
    ASSERT_TRUE(start(kEmi, "kin", "",
                      "CONNECTOR kout <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(receive_port) +
                          /* Kannel starts after zekd: the connects refused
                           * before it listens are tried again a second
                           * later. */
                          "\nDLR_SUPPORT=0\nDEFAULT_SMSCOP=2\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n>\n",
                      "alicepw", "receive-port = " + std::to_string(receive_port) + "\n"))
        << diagnosis();
    ASSERT_TRUE(kannel->online()) << kannel->status() << diagnosis();
    for (int i = 0; i < 5; i++)
        EXPECT_NE(api_submit("4611", "to kannel " + std::to_string(i)).find("OK"), std::string::npos);
    EXPECT_TRUE(wait_requests("/mo", 5)) << counter->out() << diagnosis() << server->log("connector.kout");
    std::map<std::string, int> texts;
    for (const auto& r : requests("/mo"))
        texts[unhex(r.at("text"))]++;
    EXPECT_EQ(texts.size(), 5u) << counter->out();
    EXPECT_EQ(texts.count("to kannel 0"), 1u) << counter->out();
    stop();
}

}  // namespace
