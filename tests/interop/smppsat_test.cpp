// Conversations through a source-address pool, between independently
// written peers of the npm package "smpp" and the built zekd server: a
// client's message leaves for the npm message centre from a pool address,
// and the partner's reply to that address comes back to the client at its
// own address, also after a restart of the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

class SmppPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_NPM_PEERS();
        centre = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"node", kPeers + "smppsat_centre.js", replies.path()});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        ASSERT_EQ(centre_port.size(), 1u) << centre->out() << centre->err();
        port = zektest::free_port();
        server.dir().write("users", "demo demopass ROUTESAT=in\nother otherpass ROUTESAT=in\n");
        server.configure("SATPOOL lent <\nADDRESSRANGE=4600-4601\n>\n"
                         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                         std::to_string(port) + "\nUSERS=users\nROUTE=centre\n>\n"
                         "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\nSATPOOL_CREATE=lent\nSATPOOL_LOOKUP_IN=lent\n>\n");
        ASSERT_TRUE(server.start()) << server.output();
    }

    /* A client that submits one message and waits for one deliver_sm. */
    std::unique_ptr<zektest::Peer> client(const std::string& user, const std::string& password,
                                          const std::string& source, const std::string& text)
    {
        return std::make_unique<zektest::Peer>(std::vector<std::string>{
            "node", kPeers + "smppsat_client.js", std::to_string(port), user, password, source, kPartner, text});
    }

    /* The source the centre saw on the submit_sm with that text. */
    std::string lent_for(const std::string& text)
    {
        std::string found;
        zektest::poll_until(
            [&] {
                for (const std::string& line : lines_with(centre->out(), "got submit_sm ")) {
                    auto f = fields_of(line);
                    if (f["text"] == text)
                        found = f["src"];
                }
                return !found.empty();
            },
            zektest::kPatience);
        return found;
    }

    /* A reply from the partner (or another party) to a pool address; the
     * centre's answer status. */
    std::string reply(const std::string& name, const std::string& to, const std::string& text,
                      const std::string& from = "4670000001")
    {
        /* Written under another name and renamed, so the centre, which
         * polls for reply files, never reads one half written. */
        replies.write("draft-" + name, R"({"source_addr":")" + from + R"(","destination_addr":")" + to +
                                           R"(","text":")" + text + R"("})");
        std::filesystem::rename(replies.file("draft-" + name), replies.file("reply-" + name));
        std::vector<std::string> answered = centre->wait_for("reply " + name + " answered ", 1,
                                                             zektest::kPatience);
        return answered.empty() ? "none" : answered[0];
    }

    /* The deliver_sm the client got. */
    static std::map<std::string, std::string> delivered(const zektest::Peer& peer)
    {
        peer.wait_for("deliver ", 1, zektest::kPatience);
        std::vector<std::string> lines = lines_with(peer.out(), "deliver ");
        return lines.empty() ? std::map<std::string, std::string>{} : fields_of(lines[0]);
    }

    const std::string kPartner = "4670000001";
    zektest::TempDir replies{"zek-smppsat"};
    std::unique_ptr<zektest::Peer> centre;
    zektest::Zekd server;
    int port = 0;
};

TEST_F(SmppPool, RepliesToAPoolAddressFindTheirSender)
{
    auto first = client("demo", "demopass", "4612345", "hello");
    std::string a = lent_for("hello");
    ASSERT_TRUE(a == "4600" || a == "4601") << centre->out();

    auto second = client("other", "otherpass", "4654321", "hi");
    std::string b = lent_for("hi");
    EXPECT_TRUE(b == "4600" || b == "4601") << centre->out();
    EXPECT_NE(a, b) << "two senders to one partner get two addresses";

    EXPECT_EQ(reply("1", a, "welcome"), "0");
    auto got = delivered(*first);
    EXPECT_EQ(got["src"], kPartner) << first->out();
    EXPECT_EQ(got["dest"], "4612345") << first->out();
    EXPECT_EQ(got["text"], "welcome") << first->out();
    EXPECT_NE(first->wait(zektest::kPatience), -1);

    /* A reply from a party the pool never wrote to is refused on the
     * centre's link. */
    EXPECT_NE(reply("2", a, "stray", "4670000077"), "0");

    /* After a restart the second conversation still finds its way. */
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
    ASSERT_TRUE(server.start()) << server.output();
    auto again = std::make_unique<zektest::Peer>(std::vector<std::string>{
        "node", kPeers + "smppsat_client.js", std::to_string(port), "other", "otherpass", "4654321", "4670000009",
        "later"});
    ASSERT_FALSE(centre->wait_for("got submit_sm src=", 3, zektest::kPatience).empty()) << centre->out();
    EXPECT_EQ(reply("3", b, "still here"), "0");
    bool found = zektest::poll_until(
        [&] {
            for (const std::string& line : lines_with(again->out(), "deliver "))
                if (fields_of(line)["dest"] == "4654321" && line.find("text=still here") != std::string::npos)
                    return true;
            return false;
        },
        zektest::kPatience);
    EXPECT_TRUE(found) << again->out() << centre->out();
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

}  // namespace
