// The end of a send: the status a sent entry ends with, and the key its
// report record is matched by.
#include "road/roadaftersend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connectorsend.h"
#include "connector/reportevents.h"
#include "connector/sendfixture.h"
#include "support/testsupport.h"

namespace {

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct Told {
    std::vector<std::string> keys; /* what the report record was given */
    std::vector<int> endings;      /* final statuses */
};
Told told;

class AfterSendTest : public zektest::SendFixture {
protected:
    AfterSendTest()
    {
        told = {};
        report_events_t events = {};
        events.entry_answered = [](connectorchild_t*, QE*, const qepdu_t* pdu, int, const char* key) {
            if (pdu == nullptr)
                told.keys.emplace_back(key != nullptr ? key : "<none>");
        };
        events.entry_ended = [](connectorchild_t*, QE*, int status, int, const char*, int) {
            told.endings.push_back(status);
        };
        report_events_install(nullptr);
        report_events_install(&events);
    }
    ~AfterSendTest() override { report_events_install(nullptr); }
};

TEST_F(AfterSendTest, StatusAfterSend)
{
    struct Row {
        int flags2, flags;
        xlp_status_t status;
    } rows[] = {
        {0, 0, XLP_STATUS_FAILED},
        {CONNECTOR_FLAGBIT_DLR_SUPPORT, 0, XLP_STATUS_FAILED},
        {0, AFTERSEND_FLAG_OK, XLP_STATUS_DELIVERED},
        {CONNECTOR_FLAGBIT_DLR_SUPPORT, AFTERSEND_FLAG_OK, XLP_STATUS_RELAYED},
    };
    for (const Row& row : rows) {
        set_flags(1, row.flags2);
        EXPECT_EQ(road_xlp_status_after_send(ct_, row.flags), row.status);
    }
}

/* A sent entry ends as delivered, or relayed where reports follow, and
 * its record learns the centre's stamp, else its id, else the entry's. */
TEST_F(AfterSendTest, ASentEntryEndsWithItsStatusAndKey)
{
    struct Row {
        const char* label;
        int flags2;
        const char* scts;
        const char* smscid;
        xlp_status_t ended;
        const char* key;
    } rows[] = {
        {"plain", 0, nullptr, nullptr, XLP_STATUS_DELIVERED, "901"},
        {"centre's id", 0, nullptr, "c-1", XLP_STATUS_DELIVERED, "c-1"},
        {"stamp before id", CONNECTOR_FLAGBIT_DLR_SUPPORT, "260101120000", "c-1", XLP_STATUS_RELAYED,
         "260101120000"},
    };
    for (const Row& row : rows) {
        told = {};
        set_flags(1, row.flags2);
        QE* qe = message("hello", CHARCODE_GSM7);
        qe_option_replace(qe, QE_KEY_ID, "901");
        if (row.scts != nullptr)
            qe_option_replace(qe, QE_KEY_SCTS, row.scts);
        if (row.smscid != nullptr)
            qe_option_replace(qe, QE_KEY_SMSCID, row.smscid);
        road_after_send(ct_, qe, 0x04, 0, nullptr, AFTERSEND_FLAG_OK);
        EXPECT_EQ(told.endings, std::vector<int>{row.ended}) << row.label;
        EXPECT_EQ(told.keys, std::vector<std::string>{row.key}) << row.label;
    }
}

}  // namespace
