// Delivery of queued messages to an XLP client, pulled (GETFIRSTMESSAGE,
// CONFIRMMESSAGE) and pushed (REQUESTMESSAGE): what is held, when a
// confirmation is refused, how the client's verdict ends the message, and
// that a message held by a session that ends reaches the next one once.
#include "extension/xlp/xlpdeliver.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/charset.h"
#include "connector/connectorrequeue.h"
#include "extension/xlp/xlpserver.h"
#include "extension/xlp/xlptest.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

using zektest::recorder;
using zektest::XlpReply;

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class XlpDeliverTest : public zektest::XlpHandlerFixture {
protected:
    XlpReply get_first() { return call(xlp_handle_get_first_message, {}); }
    XlpReply confirm(const std::vector<std::pair<int, std::string>>& options)
    {
        return call([](connectorthread_t* t, const xlp_oh_t* r) { xlp_handle_confirm_message(t, nullptr, r); },
                    options);
    }
    // The messages still queued on the XLP connector, put back.
    int queued() { return connector_queuesize(xlp, 0, 0); }
    void TearDown() override
    {
        xlpdeliver_answer_wait = XLP_READ_TIMEOUT;
        XlpHandlerFixture::TearDown();
    }
    /* The final status the road logged for message id; -1: not ended. */
    int ended(const char* id) const
    {
        int status = route_log.status(id);
        return status == XLP_STATUS_QUEUED ? -1 : status;
    }
    zektest::RouteLogStore route_log;
};

TEST_F(XlpDeliverTest, NothingQueuedGivesZeroAndHoldsNothing)
{
    XlpReply r = get_first();
    EXPECT_EQ(r.op, 129);
    EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(r[XLP_KEY_QUEUESIZE], "0");
    EXPECT_FALSE(r.has(XLP_KEY_ID));
    EXPECT_FALSE(holds());
    /* Nothing held: a confirmation is not valid now. */
    EXPECT_EQ(confirm({{XLP_KEY_ID, "1"}, {XLP_KEY_RETCODE, "0"}})[XLP_KEY_RETCODE], "6");
}

TEST_F(XlpDeliverTest, AFetchedMessageIsHeldUntilItsConfirmation)
{
    queue_for_alice(1001);
    queue_for_alice(1002);
    XlpReply first = get_first();
    EXPECT_EQ(first[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(first[XLP_KEY_ID], "1001");
    EXPECT_EQ(first[XLP_KEY_DESTADDR], "4670000001");
    EXPECT_EQ(first[XLP_KEY_MESSAGE], "68656C6C6F") << "hello, in hexadecimal on the wire";
    EXPECT_EQ(first[XLP_KEY_QUEUESIZE], "1");
    EXPECT_TRUE(holds());

    const struct {
        const char* label;
        std::vector<std::pair<int, std::string>> options;
        const char* retcode;
        bool still_held;
    } steps[] = {
        {"a second fetch while one is held", {}, "6", true},
        {"a confirmation of another id keeps the hold", {{XLP_KEY_ID, "1002"}, {XLP_KEY_RETCODE, "0"}}, "7", true},
        {"a confirmation without id keeps the hold", {{XLP_KEY_RETCODE, "0"}}, "7", true},
        {"the right id ends it", {{XLP_KEY_ID, "1001"}, {XLP_KEY_RETCODE, "0"}}, "0", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        XlpReply r = s.options.empty() ? get_first() : confirm(s.options);
        EXPECT_EQ(r[XLP_KEY_RETCODE], s.retcode);
        EXPECT_EQ(holds(), s.still_held);
    }
    EXPECT_EQ(ended("1001"), XLP_STATUS_DELIVERED);
    EXPECT_EQ(ended("1002"), -1);
    /* The next message comes after the confirmation. */
    EXPECT_EQ(get_first()[XLP_KEY_ID], "1002");
}

// The text goes in the charcode it is converted to, and CHARCODE names
// that one, not the entry's: UCS-2 text the connector sends as UTF-8 is
// labelled UTF-8, GSM text sent as ISO-8859-1 is labelled ISO-8859-1.
TEST_F(XlpDeliverTest, TheCharcodeNamesTheTextAsSent)
{
    const struct {
        const char* label;
        int charcode;
        std::string text;
        const char* sent_charcode;
        const char* sent_hex;
    } cases[] = {
        {"UCS-2 Greek", CHARCODE_UCS2, std::string("\x03\xA3\x03\xA9", 4), "32", "CEA3CEA9"},
        {"GSM e grave", CHARCODE_GSM7, std::string("\x04", 1), "3", "E8"},
    };
    /* An XLP connector as created: it sends in UTF-8, UCS-2, ISO-8859-1
     * and 8-bit data, and forces no charcode. */
    xlp->supported_output_encodings = 0x138;
    xlp->force_charcode = INT_MIN;
    long long id = 2001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = for_alice(id);
        qe_option_replace2(qe, QE_KEY_MESSAGE, c.text.data(), static_cast<int>(c.text.size()));
        qe_option_replaceint(qe, QE_KEY_CHARCODE, c.charcode);
        ASSERT_EQ(connector_addqe(xlp, qe), 0);
        XlpReply r = get_first();
        EXPECT_EQ(r[XLP_KEY_CHARCODE], c.sent_charcode);
        EXPECT_EQ(r[XLP_KEY_MESSAGE], c.sent_hex);
        EXPECT_EQ(confirm({{XLP_KEY_ID, std::to_string(id++)}, {XLP_KEY_RETCODE, "0"}})[XLP_KEY_RETCODE], "0");
    }
}

TEST_F(XlpDeliverTest, AConfirmationWithoutVerdictRetriesTheMessage)
{
    queue_for_alice(1001);
    ASSERT_EQ(get_first()[XLP_KEY_ID], "1001");
    EXPECT_EQ(confirm({{XLP_KEY_ID, "1001"}})[XLP_KEY_RETCODE], "0");
    EXPECT_FALSE(holds());
    EXPECT_EQ(ended("1001"), -1) << "a retry does not end the message";
    EXPECT_EQ(queued(), 1);
}

TEST_F(XlpDeliverTest, AHeldMessageGoesToTheNextSessionOnce)
{
    queue_for_alice(1001);
    ASSERT_EQ(get_first()[XLP_KEY_ID], "1001");
    /* The session ends: the framework gives the held message back. */
    connector_clearcurrent(session->cc, nullptr);
    EXPECT_FALSE(holds());
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(ended("1001"), -1);
    /* A later session of the same user, after any retry delay. */
    ct->now.tv_sec += 86400;
    XlpReply again = get_first();
    EXPECT_EQ(again[XLP_KEY_ID], "1001");
    EXPECT_EQ(confirm({{XLP_KEY_ID, "1001"}, {XLP_KEY_RETCODE, "0"}})[XLP_KEY_RETCODE], "0");
    XlpReply none = get_first();
    EXPECT_FALSE(none.has(XLP_KEY_ID)) << "delivered once";
    EXPECT_EQ(ended("1001"), XLP_STATUS_DELIVERED);
}

TEST_F(XlpDeliverTest, APushedMessageEndsByTheClientsAnswer)
{
    queue_for_alice(1001);
    /* The client's answer is on the wire before the push reads it. */
    send(102, {{XLP_KEY_RETCODE, "0"}});
    XlpReply r = call(xlp_handle_request_message, {{XLP_KEY_QUEUESIZE, "1"}});
    EXPECT_EQ(r.op, 126);
    EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(r[XLP_KEY_QUEUESIZE], "0");
    XlpReply pushed = reply();
    EXPECT_EQ(pushed.op, 2);
    EXPECT_EQ(pushed.options.front().first, XLP_KEY_RETCODE);
    EXPECT_EQ(pushed[XLP_KEY_ID], "1001");
    EXPECT_EQ(pushed[XLP_KEY_MESSAGE], "68656C6C6F");
    EXPECT_EQ(ended("1001"), XLP_STATUS_DELIVERED);
    EXPECT_EQ(queued(), 0);
}

TEST_F(XlpDeliverTest, AnUnansweredPushIsRetried)
{
    xlpdeliver_answer_wait = 1;
    queue_for_alice(1001);
    XlpReply r = call(xlp_handle_request_message, {{XLP_KEY_QUEUESIZE, "5"}});
    EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(reply()[XLP_KEY_ID], "1001");
    EXPECT_EQ(ended("1001"), -1);
    EXPECT_EQ(queued(), 1);
}

TEST_F(XlpDeliverTest, ARequestWithoutRoomTakesNothing)
{
    queue_for_alice(1001);
    XlpReply r = call(xlp_handle_request_message, {});
    EXPECT_EQ(r[XLP_KEY_RETCODE], "0");
    EXPECT_EQ(r[XLP_KEY_QUEUESIZE], "1");
    EXPECT_EQ(reply(5).op, -1) << "nothing pushed";
    EXPECT_EQ(queued(), 1);
}

}  // namespace
