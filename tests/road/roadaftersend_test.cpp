// The end of a send: the status a sent entry ends with, and the key its
// report record is matched by.
#include "road/roadaftersend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connectorsend.h"
#include "connector/sendfixture.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "store/dlrdb.h"
#include "support/routelogstore.h"
#include "support/testsupport.h"

namespace {

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* Report records in memory and the route log, for one test. */
class AfterSendTest : public zektest::SendFixture {
protected:
    AfterSendTest()
    {
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_state_create();
    }
    ~AfterSendTest() override
    {
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
    }
    /* The key the record of message id was given; "<none>": no key,
     * "<no record>": no record. */
    static std::string record_key(const char* id)
    {
        dlr_t* dlr = dlr_extractbyid(id);
        if (dlr == nullptr)
            return "<no record>";
        std::string key = dlr->keyword != nullptr ? dlr->keyword : "<none>";
        dlr_release(dlr);
        return key;
    }
    zektest::RouteLogStore route_log;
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
        EXPECT_EQ(connector_xlp_status_after_send(ct_, row.flags), row.status);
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
        const char* key; /* NULL: the entry's own id */
    } rows[] = {
        {"plain", 0, nullptr, nullptr, XLP_STATUS_DELIVERED, nullptr},
        {"centre's id", 0, nullptr, "c-1", XLP_STATUS_DELIVERED, "c-1"},
        {"stamp before id", CONNECTOR_FLAGBIT_DLR_SUPPORT, "260101120000", "c-1", XLP_STATUS_RELAYED,
         "260101120000"},
    };
    /* A connector whose centre sends no reports gives the record the
     * message key once the entry is sent. */
    set_flags(0, CONNECTOR_FLAGBIT_NODLR);
    int id = 901;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string key = row.key != nullptr ? row.key : std::to_string(id);
        set_flags(1, row.flags2);
        QE* qe = message("hello", CHARCODE_GSM7);
        qe_option_replace(qe, QE_KEY_ID, std::to_string(id).c_str());
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        dlr_add(cc_, qe, 1);
        if (row.scts != nullptr)
            qe_option_replace(qe, QE_KEY_SCTS, row.scts);
        if (row.smscid != nullptr)
            qe_option_replace(qe, QE_KEY_SMSCID, row.smscid);
        connector_after_send(ct_, qe, 0x04, 0, nullptr, AFTERSEND_FLAG_OK);
        EXPECT_EQ(route_log.status(std::to_string(id)), row.ended);
        EXPECT_EQ(record_key(std::to_string(id).c_str()), key);
        id++;
    }
}

}  // namespace
