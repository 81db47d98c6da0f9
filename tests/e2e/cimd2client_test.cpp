// A scripted CIMD2 client against a real zekd's incoming CIMD2 connector,
// whose messages wait in the queue of a message centre that never
// answers: nothing but LOGIN, LOGOUT and ALIVE is served before login;
// two submissions to one number get different ids; an enquiry finds the
// user's queued message, another user's enquiry and cancel do not reach
// it, the owner's cancel deletes it (a later enquiry tells so); a delivery request counts what waits;
// a malformed frame is dropped unanswered and the session goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;

std::string frame(int operation, int trn, const std::string& params)
{
    char head[16];
    std::snprintf(head, sizeof head, "%02d:%03d\t", operation, trn);
    std::string text = "\x02" + std::string(head) + params;
    unsigned sum = 0;
    for (unsigned char c : text)
        sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    return text + digits + "\x03";
}

// One answer: its operation, number and parameters by number.
struct Answer {
    int operation = -1;
    int trn = -1;
    std::map<std::string, std::string> params;
    std::string get(const std::string& number) const
    {
        auto it = params.find(number);
        return it == params.end() ? "" : it->second;
    }
};

class Client {
public:
    explicit Client(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return connected_; }

    void send(const std::string& bytes) const
    {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next frame, or operation -1 when none comes within wait_ms.
    Answer read(int wait_ms = 10000)
    {
        Answer a;
        std::string raw;
        while (raw.empty() || raw.back() != '\x03') {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) != 1)
                return a;
            char c;
            if (::read(fd_, &c, 1) != 1)
                return a;
            if (raw.empty() && c != '\x02')
                continue;
            raw.push_back(c);
        }
        a.operation = std::stoi(raw.substr(1, 2));
        a.trn = std::stoi(raw.substr(4, 3));
        size_t at = 8;
        for (size_t tab; (tab = raw.find('\t', at)) != std::string::npos; at = tab + 1) {
            std::string p = raw.substr(at, tab - at);
            if (p.size() > 4 && p[3] == ':')
                a.params[p.substr(0, 3)] = p.substr(4);
        }
        return a;
    }
    Answer ask(int operation, const std::string& params)
    {
        trn_ = (trn_ + 2) % 256;
        send(frame(operation, trn_, params));
        Answer a = read();
        EXPECT_EQ(a.operation, operation + 50) << operation;
        EXPECT_EQ(a.trn, trn_);
        return a;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    int trn_ = 255;
};

class Cimd2Client : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = zektest::free_port();
        server.dir().write("users", "alice secret\nbob bobpw\n");
        server.configure("CONNECTOR cimdin <\nPROTOCOL=CIMD2\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(port) +
                         "\nUSERS=users\nROUTE=smsc\nSAVE_SMSCIDS_IN=1\n>\n"
                         "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(zektest::free_port()) + "\nUSERNAME=zek\nPASSWORD=pw\n>\n");
        ASSERT_TRUE(server.start()) << server.output();
    }
    void TearDown() override
    {
        EXPECT_EQ(server.stop(), 0);
        expect_clean_output(server);
    }

    zektest::Zekd server;
    int port = 0;
};

TEST_F(Cimd2Client, EnquiriesAndCancelsReachOnlyTheUsersOwnMessages)
{
    Client alice(port);
    ASSERT_TRUE(alice.connected());
    // Before login only ALIVE (and LOGIN, LOGOUT) is served.
    EXPECT_EQ(alice.ask(40, "").get("900"), "");
    EXPECT_EQ(alice.ask(4, "021:4670\t060:261214101010\t").get("900"), "1");
    EXPECT_EQ(alice.ask(6, "059:0\t021:4670\t").get("900"), "1");
    EXPECT_EQ(alice.ask(3, "021:4670\t033:early\t").get("900"), "1");
    EXPECT_EQ(alice.ask(1, "010:alice\t011:wrong\t").get("900"), "100");
    EXPECT_EQ(alice.ask(1, "010:alice\t011:secret\t").get("900"), "");

    Answer one = alice.ask(3, "021:4670\t033:one\t");
    Answer two = alice.ask(3, "021:4670\t033:two\t");
    ASSERT_EQ(one.get("900"), "");
    ASSERT_EQ(two.get("900"), "");
    EXPECT_EQ(one.get("021"), "4670");
    ASSERT_EQ(one.get("060").size(), 12u);
    EXPECT_NE(one.get("060"), two.get("060"));
    const std::string first = "021:4670\t060:" + one.get("060") + "\t";
    const std::string second = "021:4670\t060:" + two.get("060") + "\t";
    EXPECT_EQ(alice.ask(4, first).get("061"), "1");
    EXPECT_EQ(alice.ask(5, "068:0\t").get("066"), "0");

    Client bob(port);
    ASSERT_TRUE(bob.connected());
    EXPECT_EQ(bob.ask(1, "010:bob\t011:bobpw\t").get("900"), "");
    EXPECT_EQ(bob.ask(4, first).get("900"), "7");
    EXPECT_EQ(bob.ask(6, "059:2\t" + first).get("900"), "");
    EXPECT_EQ(alice.ask(4, first).get("061"), "1");

    // A frame with letters for header digits is dropped unanswered; the
    // session serves the next one.
    alice.send("\x02" "0x:001\t021:4670\t00\x03");
    EXPECT_EQ(alice.ask(40, "").operation, 90);

    EXPECT_EQ(alice.ask(6, "059:2\t" + first).get("900"), "");
    Answer gone = alice.ask(4, first);
    EXPECT_EQ(gone.get("900"), "");
    EXPECT_EQ(gone.get("061"), "8") << server.log("general");
    EXPECT_EQ(alice.ask(4, second).get("061"), "1");
    EXPECT_EQ(alice.ask(2, "").operation, 52);
    EXPECT_EQ(bob.ask(2, "").operation, 52);
}

}  // namespace
