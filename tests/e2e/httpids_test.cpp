// The message ids of HTTP send requests of many recipients at IDWINDOW 1
// on a built zekd: each answer names a distinct id for every recipient,
// the counter file on disk lies above every id when its answer arrives,
// and after the server is killed (SIGKILL) and started again, the ids of
// the next request lie above every id answered before.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/httpapi.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

constexpr int kRecipients = 8;

/* The ids an answer of the send API names: an entry a recipient, its
 * first line the id. */
std::vector<long long> answered_ids(const std::string& answer)
{
    std::vector<long long> ids;
    size_t at = 0;
    while (at < answer.size()) {
        size_t end = answer.find("\r\n", at);
        if (end == std::string::npos)
            end = answer.size();
        std::string entry = answer.substr(at, end - at);
        if (!entry.empty() && entry.find_first_not_of("0123456789", 0) == entry.find('\n'))
            ids.push_back(std::stoll(entry.substr(0, entry.find('\n'))));
        at = end + 2;
    }
    return ids;
}

/* The further recipients of a request, as "&DESTADDR=..." parameters. */
std::string more_recipients(int first)
{
    std::string more;
    for (int i = 1; i < kRecipients; i++)
        more += "&DESTADDR=467000" + std::to_string(first + i);
    return more;
}

TEST(HttpIds, EveryRecipientsIdIsOnDiskBeforeTheAnswerAndAcrossACrash)
{
    zektest::Zekd server;
    std::map<std::string, int> ports = zektest::configure_example(server);
    ASSERT_FALSE(ports.empty());
    std::string config = zektest::read_file(server.dir().file("server.cfg"));
    const std::string window = "IDWINDOW=1000";
    ASSERT_NE(config.find(window), std::string::npos);
    config.replace(config.find(window), window.size(), "IDWINDOW=1");
    server.dir().write("server.cfg", config);
    server.dir().write("httpusers", "demo demopass\n");
    ASSERT_TRUE(server.start()) << server.output();
    const int port = ports["8080"];

    std::set<long long> answered;
    for (int request = 0; request < 5; request++) {
        std::string answer = zektest::api_submit(port, "467000" + std::to_string(request * 100),
                                                 "hello", more_recipients(request * 100));
        std::vector<long long> ids = answered_ids(answer);
        ASSERT_EQ(ids.size(), static_cast<size_t>(kRecipients)) << answer;
        const std::string counter = zektest::read_file(server.dir().file("spool/seqno2"));
        const long long stored = counter.empty() ? 0 : std::stoll(counter);
        EXPECT_GT(stored, *std::max_element(ids.begin(), ids.end()))
            << "the answer came before the counter on disk covered its ids";
        answered.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(5 * kRecipients)) << "no id is answered twice";

    EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(server.start()) << server.output();
    std::string answer = zektest::api_submit(port, "46700099000", "again", more_recipients(99000));
    std::vector<long long> after = answered_ids(answer);
    ASSERT_EQ(after.size(), static_cast<size_t>(kRecipients)) << answer;
    EXPECT_GT(*std::min_element(after.begin(), after.end()), *answered.rbegin())
        << "an id answered before the crash is handed out again";
    server.stop();
    zektest::expect_clean_output(server);
}

}  // namespace
