// HLR look-ups over HTTP: the error and success documents (XML read back
// by xmllint, JSON by jq), the decision by a report's status and reason,
// and the hand-over of a report to the waiting request: a response
// reaches its own request, a request that waited too long answers
// nothing and drops the late report, and many requests waiting at once
// each get their own answer.
#include "internet/http/hlrlookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internet/http/httpclient.h"
#include "model/xlpkeys.h"
#include "support/connectors.h"
#include "support/frontchecks.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

zektest::RunResult through(const std::string& program, const std::vector<std::string>& args, const std::string& doc)
{
    zektest::TempDir dir("zek-hlr");
    dir.write("doc", doc);
    std::string cmd = program;
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    return zektest::run_program({"/bin/sh", "-c", cmd + " < '" + dir.file("doc") + "'"});
}

/* A response option set as a report gives it; NULL texts are left out. */
xlp_oh_t* response(int status, int reason, const char* mcc, const char* mnc, const char* msc)
{
    xlp_oh_t* oh = xlp_options_alloc(8);
    xlp_option_replaceint(oh, XLP_KEY_STATUS, status);
    xlp_option_replaceint(oh, XLP_KEY_REASON, reason);
    if (mcc != nullptr)
        xlp_option_replace(oh, XLP_KEY_MCC, mcc);
    if (mnc != nullptr)
        xlp_option_replace(oh, XLP_KEY_MNC, mnc);
    if (msc != nullptr)
        xlp_option_replace(oh, XLP_KEY_MSC, msc);
    return oh;
}

/* The answer document of a response for msisdn in the reply type. */
std::string answer(int type, const xlp_oh_t* oh, const char* msisdn = "46701234567", const char* balance = "")
{
    http_request_t* req = http_request_create();
    req->response_contenttype = type;
    hlrlookup_write_answer(req, msisdn, oh, balance);
    std::string out = text_of(&req->statustext);
    http_request_free(req);
    return out;
}

TEST(HlrErrors, EveryCodeHasItsTextInTheXmlDocument)
{
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {1, "Unknown subscriber"}, {2, "Invalid user credentials"}, {3, "Lookup failed"},
        {4, "Out of credits"},     {5, "Absent subscriber"},        {6, "Invalid MSISDN"},
        {7, "Lookup timed out"},   {8, "Call barred"},              {9, "Unknown error"},
        {0, "Unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        http_request_t* req = http_request_create();
        req->response_contenttype = HTTP_CONTENTTYPE_JSON;
        http_hlrlookup_set_error(req, c.code);
        EXPECT_EQ(text_of(&req->statustext), "<lookupResponse>\n <error>\n  <errorcode>" + std::to_string(c.code) +
                                                 "</errorcode>\n  <errtext>" + c.text +
                                                 "</errtext>\n </error>\n</lookupResponse>\n");
        /* Errors are XML also where JSON was asked for. */
        EXPECT_EQ(req->response_contenttype, HTTP_CONTENTTYPE_XML);
        http_request_free(req);
    }
}

TEST(HlrOutcome, StatusAndReasonDecideTheAnswer)
{
    const struct {
        int status, reason, error;
    } cases[] = {
        {1, 0, 0}, {3, 1, 5}, {3, 61, 8}, {3, 9, 6}, {3, 0, 6}, {5, 0, 7}, {6, 0, 8}, {11, 0, 3}, {2, 0, 3}, {4, 1, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hlrlookup_outcome(c.status, c.reason), c.error) << c.status << "/" << c.reason;
}

TEST(HlrAnswers, XmlDocumentsHaveOnlyTheKnownParts)
{
    const struct {
        const char *label, *mcc, *mnc, *msc, *balance, *expected;
    } cases[] = {
        {"everything", "240", "01", "msc1", "12.5",
         "<lookupResponse>\n <subscriber>\n  <msisdn>46701234567</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mcc>240</mcc>\n  <mnc>01</mnc>\n </hlr>\n <location>\n  <msc>msc1</msc>\n </location>\n"
         " <credits>12.5</credits>\n</lookupResponse>\n"},
        {"no MSC", "240", "01", nullptr, "",
         "<lookupResponse>\n <subscriber>\n  <msisdn>46701234567</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mcc>240</mcc>\n  <mnc>01</mnc>\n </hlr>\n</lookupResponse>\n"},
        {"MNC only", nullptr, "01", nullptr, "",
         "<lookupResponse>\n <subscriber>\n  <msisdn>46701234567</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mnc>01</mnc>\n </hlr>\n</lookupResponse>\n"},
        {"nothing known", nullptr, nullptr, nullptr, "",
         "<lookupResponse>\n <subscriber>\n  <msisdn>46701234567</msisdn>\n </subscriber>\n</lookupResponse>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        xlp_oh_t* oh = response(1, 0, c.mcc, c.mnc, c.msc);
        EXPECT_EQ(answer(HTTP_CONTENTTYPE_XML, oh, "46701234567", c.balance), c.expected);
        xlp_options_free(oh);
    }
}

TEST(HlrAnswers, JsonDocumentsParseAndCarryNoBalance)
{
    const struct {
        const char *label, *mcc, *mnc, *msc, *expected;
    } cases[] = {
        {"everything", "240", "01", "msc1",
         "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"46701234567\"\n\t\t},"
         "\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"240\",\n\t\t\t\"mnc\": \"01\"\n\t\t},"
         "\n\t\t\"location\": {\n\t\t\t\"msc\": \"msc1\"\n\t\t}\n\t}\n}"},
        {"MCC only", "240", nullptr, nullptr,
         "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"46701234567\"\n\t\t},"
         "\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"240\"\n\t\t}\n\t}\n}"},
        {"nothing known", nullptr, nullptr, nullptr,
         "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"46701234567\"\n\t\t}\n\t}\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        xlp_oh_t* oh = response(1, 0, c.mcc, c.mnc, c.msc);
        std::string doc = answer(HTTP_CONTENTTYPE_JSON, oh, "46701234567", "12.5");
        EXPECT_EQ(doc, c.expected);
        zektest::RunResult jq = through("jq", {"-c", "."}, doc);
        EXPECT_EQ(jq.status, 0) << jq.err;
        xlp_options_free(oh);
    }
}

/* A provider's or client's text with markup stays text in both forms. */
TEST(HlrAnswers, HostileTextsStayText)
{
    xlp_oh_t* oh = response(1, 0, "2<4", "0\"1", "a&b</msc>");
    std::string xml = answer(HTTP_CONTENTTYPE_XML, oh, "467<x>");
    zektest::RunResult lint = through("xmllint", {"--xpath", "string(//msc)", "-"}, xml);
    EXPECT_EQ(lint.status, 0) << lint.err << xml;
    EXPECT_EQ(lint.out, "a&b</msc>\n") << xml;
    std::string json = answer(HTTP_CONTENTTYPE_JSON, oh, "467\"x");
    zektest::RunResult jq = through("jq", {"-r", ".lookupResponse.hlr.mnc"}, json);
    EXPECT_EQ(jq.status, 0) << jq.err << json;
    EXPECT_EQ(jq.out, "0\"1\n");
    xlp_options_free(oh);
}

TEST(HlrAnswers, AFailedReportAnswersItsError)
{
    xlp_oh_t* oh = response(3, 61, "240", "01", nullptr);
    EXPECT_NE(answer(HTTP_CONTENTTYPE_JSON, oh).find("<errorcode>8</errorcode>"), std::string::npos);
    xlp_options_free(oh);
}

/* The map and its lock as an HTTP connector's set-up makes them; the
 * waits put back afterwards. */
class HlrWait : public ::testing::Test {
protected:
    void SetUp() override { http_shared_setup(); }
    void TearDown() override
    {
        hlrlookup_tunables = saved;
        EXPECT_EQ(tcmaprnum(hlrmap), 0u) << "a registration was left behind";
        http_cleanup();
    }
    /* The report entry of the look-up id. */
    static QE* report(const char* id, int status, const char* reason, const char* mcc)
    {
        QE* qe = qe_create_at2(1000, 0);
        qe_option_replace(qe, QE_KEY_MESSAGEIDIN, id);
        qe_option_replaceint(qe, QE_KEY_STATUS, status);
        if (reason != nullptr)
            qe_option_replace(qe, QE_KEY_REASONTEXT, reason);
        if (mcc != nullptr)
            qe_option_replace(qe, QE_KEY_MCC, mcc);
        return qe;
    }
    hlrlookup_tunables_t saved = hlrlookup_tunables;
};

TEST_F(HlrWait, AReportReachesTheRequestOfItsId)
{
    list_t* mine = hlrlookup_register(nullptr, "Q1");
    list_t* other = hlrlookup_register(nullptr, "Q2");
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(other, nullptr);
    /* One id, one waiting request. */
    EXPECT_EQ(hlrlookup_register(nullptr, "Q1"), nullptr);
    /* A report that comes before the request waits is kept for it. */
    hlrlookup_reply(nullptr, report("Q1", XLP_STATUS_FAILED, "61", "240"));
    xlp_oh_t* got = hlrlookup_wait(nullptr, nullptr, mine, "Q1");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(xlp_oh_getint(got, XLP_KEY_STATUS, 0), XLP_STATUS_FAILED);
    EXPECT_EQ(xlp_oh_getint(got, XLP_KEY_REASON, 0), 61);
    EXPECT_STREQ(xlp_oh_get(got, XLP_KEY_MCC), "240");
    EXPECT_EQ(xlp_oh_get(got, XLP_KEY_MSC), nullptr);
    xlp_options_free(got);
    /* A refused hand-over takes its registration back at once. */
    hlrlookup_unregister(other, "Q2");
}

TEST_F(HlrWait, AReportWithoutReasonHasReasonZero)
{
    list_t* queue = hlrlookup_register(nullptr, "Q3");
    hlrlookup_reply(nullptr, report("Q3", XLP_STATUS_DELIVERED, nullptr, nullptr));
    xlp_oh_t* got = hlrlookup_wait(nullptr, nullptr, queue, "Q3");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(xlp_oh_getint(got, XLP_KEY_STATUS, 0), XLP_STATUS_DELIVERED);
    EXPECT_EQ(xlp_oh_getint(got, XLP_KEY_REASON, -1), 0);
    EXPECT_EQ(xlp_oh_get(got, XLP_KEY_MCC), nullptr);
    xlp_options_free(got);
}

/* The waits shortened: nothing came, the request gives up, and the
 * report that comes later finds nobody and is freed (the sanitizer would
 * name a leak or a use of the destroyed queue). */
TEST_F(HlrWait, ARequestThatWaitedTooLongDropsTheLateReport)
{
    hlrlookup_tunables = {2, 10};
    list_t* queue = hlrlookup_register(nullptr, "Q4");
    EXPECT_EQ(hlrlookup_wait(nullptr, nullptr, queue, "Q4"), nullptr);
    hlrlookup_reply(nullptr, report("Q4", XLP_STATUS_DELIVERED, nullptr, "240"));
    /* A report for an id nobody ever asked for is freed as well. */
    hlrlookup_reply(nullptr, report("nobody", XLP_STATUS_DELIVERED, nullptr, nullptr));
}

/* Fifty requests wait at once while reports come in from other threads
 * in another order: each request gets the answer to its own id. */
TEST_F(HlrWait, ConcurrentLookupsEachGetTheirOwnAnswer)
{
    constexpr int kRequests = 50;
    hlrlookup_tunables = {200, 100};
    std::atomic<int> registered{0};
    std::atomic<int> right{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < kRequests; i++) {
        requests.emplace_back([i, &registered, &right] {
            std::string id = "L" + std::to_string(i);
            list_t* queue = hlrlookup_register(nullptr, id.c_str());
            registered++;
            xlp_oh_t* got = hlrlookup_wait(nullptr, nullptr, queue, id.c_str());
            if (got != nullptr && xlp_oh_get(got, XLP_KEY_MCC) == std::to_string(i))
                right++;
            xlp_options_free(got);
        });
    }
    ASSERT_TRUE(zektest::poll_until([&] { return registered.load() == kRequests; }, std::chrono::seconds(30)));
    std::vector<std::thread> reporters;
    for (int half = 0; half < 2; half++) {
        reporters.emplace_back([half] {
            for (int i = kRequests - 1 - half; i >= 0; i -= 2) {
                std::string id = "L" + std::to_string(i);
                hlrlookup_reply(nullptr, report(id.c_str(), XLP_STATUS_DELIVERED, nullptr, std::to_string(i).c_str()));
            }
        });
    }
    for (auto& t : reporters)
        t.join();
    for (auto& t : requests)
        t.join();
    EXPECT_EQ(right.load(), kRequests);
}

/* An authorised look-up still passes the front of the road: slowed, and
 * its user's look-up credit checked. */
class HlrAdmit : public ::testing::Test {
protected:
    zektest::Connector c{"http-in"};
    zektest::Instance cc{c, 0};
    zektest::FrontChecks front{cc};

    void SetUp() override
    {
        ZEK_REQUIRE_MARIADB(front.server());
        ASSERT_TRUE(front.open());
    }
};

TEST_F(HlrAdmit, EveryLookupIsSlowedAndACreditlessUserIsRefused)
{
    struct Case {
        const char* label;
        int credit;
        int status;
        const char* error; // in the body; empty: no body
    } cases[] = {
        {"with credit", 0, 200, ""},
        {"out of credits", 16, 402, "<errorcode>4</errorcode>"},
        {"any other refusal: the user is locked", 10, 200, "<errorcode>3</errorcode>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        front.credit(k.credit);
        front.clear();
        http_request_t* req = http_request_create();
        req->cc = cc;
        req->status = 200;
        EXPECT_EQ(hlrlookup_admit(req), k.credit);
        EXPECT_EQ(front.steps(), "throttle credit 1 creditslookup ");
        EXPECT_EQ(req->status, k.status);
        std::string body = text_of(&req->statustext);
        if (*k.error == '\0')
            EXPECT_EQ(body, "");
        else
            EXPECT_NE(body.find(k.error), std::string::npos) << body;
        http_request_free(req);
    }
}

}  // namespace
