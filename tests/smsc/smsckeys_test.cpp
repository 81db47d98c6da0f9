// The protocol drivers' CONNECTOR keys, read where the key table places
// them: SMPP's HEXID, CDMA, SMPPTZ, BILLING_PREFIX, USSD_SERVICE_OP and
// DLR_TEXT_FORMAT, the modem line's INITSTRING and MODEM_BPS; their
// refusals, the verify mode, and the section that fails without them.
#include "smsc/smsckeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/keyreading.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using zektest::KeyCase;
using zektest::label_name;

// Defined at namespace scope for the sake of its initializer, which registers the environment
// before the tests run; the pointer itself is not used again.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

constexpr int IN = CONNECTOR_TYPE_INCOMING, OUT = CONNECTOR_TYPE_OUTGOING;

// Puts the drivers' key readers in place before each test, next to a plain reader for ACCESS. The
// configuration and the creation record that the tests fill, conf and creation_, are inherited
// from the base class.
class SmscKeysTest : public zektest::KeyReadingTest {
protected:
    void SetUp() override
    {
        smsc_keys_register();
        /* An incoming connector without users is limited by an access
         * list, which the access layer reads. */
        connector_key_reader_register(CONF_CONNECTOR_ACCESS, zektest::take_key);
    }
};

// Most keys appear both accepted and refused. The rows whose fourth value is 1 run in verify mode,
// where a bad value must end in -1; the same value with 0 there is only logged and both expected
// results stay 0. USSD_SERVICE_OP 256 shows the pair: 0 and 0 with a log line, then -1 and -1.
// Refused values are mostly checked with EXPECT_NE, which proves that the value was not stored
// without fixing what the default is.
const KeyCase kCases[] = {
    {"HEXID present sets flags2 0x40", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_HEXID, 0); }, 0,
     0,
     [](connector_t* c) {
         // HEXID is given here with the value 0, so the value bit stays clear while the presence
         // bit is set. The two are kept apart so that an explicit no can be told from a section
         // that does not mention the key.
         EXPECT_FALSE(c->flags & 0x400000);
         EXPECT_TRUE(c->flags2 & 0x40);
     },
     nullptr},
    {"HEXID yes sets the flag", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_HEXID, 1); }, 0, 0,
     [](connector_t* c) {
         EXPECT_TRUE(c->flags & CONNECTOR_FLAGBIT_HEXID);
         EXPECT_TRUE(c->flags2 & CONNECTOR_FLAGBIT_HEXID_PRESENT);
     },
     nullptr},
    {"HEXID on UCP refused", PROTOCOL_UCP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_HEXID, 1); }, 0, 0,
     [](connector_t* c) {
         // A refusal must leave no trace: neither the value nor the mark that the key was present,
         // or the connector would look configured for an option its protocol lacks.
         EXPECT_FALSE(c->flags & CONNECTOR_FLAGBIT_HEXID);
         EXPECT_FALSE(c->flags2 & CONNECTOR_FLAGBIT_HEXID_PRESENT);
     },
     "connector `keys' has option `HEXID', which can only be used with the protocols SMPP"},
    {"CDMA sends headers as TLVs", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_CDMA, 1); }, 0, 0,
     [](connector_t* c) {
         // One key sets two bits: CDMA also switches on the sending of headers as optional
         // parameters.
         EXPECT_TRUE(c->flags & CONNECTOR_FLAGBIT_CDMA);
         EXPECT_TRUE(c->flags & CONNECTOR_FLAGBIT_UDHVIAOPTIONAL);
     },
     nullptr},
    {"CDMA on CIMD2 refused", PROTOCOL_CIMD2, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_CDMA, 1); }, 0, 0,
     [](connector_t* c) { EXPECT_FALSE(c->flags & CONNECTOR_FLAGBIT_CDMA); },
     "connector `keys' has option `CDMA', which can only be used with the protocols SMPP"},
    {"CDMA on CIMD2 fails verify", PROTOCOL_CIMD2, OUT, 1, [](auto& b) { b.number(CONF_CONNECTOR_CDMA, 1); }, 0, -1,
     [](connector_t*) {}, nullptr},
    {"SMPPTZ on SMPP", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_SMPPTZ, "+0100"); }, 0, 0,
     [](connector_t* c) { EXPECT_STREQ(c->tz, "+0100"); }, nullptr},
    {"SMPPTZ elsewhere left alone", PROTOCOL_UCP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_SMPPTZ, "+0100"); }, 0,
     0, [](connector_t* c) { EXPECT_EQ(c->tz, nullptr); }, nullptr},
    {"BILLING_PREFIX", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_BILLING_PREFIX, '#'); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->billing_prefix, '#'); }, nullptr},
    {"BILLING_PREFIX on UCP refused", PROTOCOL_UCP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_BILLING_PREFIX, '#'); }, 0, 0,
     [](connector_t* c) { EXPECT_NE(c->billing_prefix, '#'); },
     "connector `keys' has option `BILLING_PREFIX', which can only be used with the protocols SMPP"},
    {"USSD_SERVICE_OP 17 taken", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_USSD_SERVICE_OP, 17); },
     0, 0, [](connector_t* c) { EXPECT_EQ(c->smpp_ussd_service_op, 17); }, nullptr},
    {"USSD_SERVICE_OP 256 refused", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_USSD_SERVICE_OP, 256); }, 0, 0,
     [](connector_t* c) { EXPECT_NE(c->smpp_ussd_service_op, 256); },
     "keys Value 256 for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n"},
    {"USSD_SERVICE_OP 256 fails verify", PROTOCOL_SMPP, OUT, 1,
     [](auto& b) { b.number(CONF_CONNECTOR_USSD_SERVICE_OP, 256); }, -1, -1, [](connector_t*) {}, nullptr},
    {"USSD_SERVICE_OP on incoming refused", PROTOCOL_SMPP, IN, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_USSD_SERVICE_OP, 17); }, 0, 0,
     [](connector_t* c) { EXPECT_NE(c->smpp_ussd_service_op, 17); },
     "connector `keys' has option `USSD_SERVICE_OP', which can only be used with outgoing connectors"},
    {"DLR_TEXT_FORMAT 7 taken", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_DLR_TEXT_FORMAT, 7); },
     0, 0, [](connector_t* c) { EXPECT_EQ(c->dlr_text_format, 7); }, nullptr},
    {"DLR_TEXT_FORMAT 8 refused", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_DLR_TEXT_FORMAT, 8); },
     0, 0, [](connector_t* c) { EXPECT_EQ(c->dlr_text_format, 0); }, "DLR_TEXT_FORMAT 8"},
    {"DLR_TEXT_FORMAT 8 fails verify", PROTOCOL_SMPP, OUT, 1,
     [](auto& b) { b.number(CONF_CONNECTOR_DLR_TEXT_FORMAT, 8); }, -1, -1, [](connector_t*) {}, nullptr},
    {"INITSTRING of a modem line", PROTOCOL_UCP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_MODEM, "/dev/ttyS0").text(CONF_CONNECTOR_INITSTRING, "ATZ"); }, 0, 0,
     [](connector_t* c) {
         // The MODEM key is what makes this a modem line, and INITSTRING is accepted only on such
         // a line. The following rows give INITSTRING alone and expect it to be refused, with
         // initstring left null.
         EXPECT_EQ(c->conntype, CONNECTOR_CONNTYPE_MODEM);
         EXPECT_STREQ(c->initstring, "ATZ");
     },
     nullptr},
    {"INITSTRING without a modem refused", PROTOCOL_UCP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_INITSTRING, "ATZ"); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->initstring, nullptr); },
     "keys INITSTRING only supported for MODEM connectors\n"},
    {"INITSTRING without a modem fails verify", PROTOCOL_UCP, OUT, 1,
     [](auto& b) { b.text(CONF_CONNECTOR_INITSTRING, "ATZ"); }, -1, -1, [](connector_t*) {}, nullptr},
    {"MODEM_BPS 9600", PROTOCOL_GSM, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_MODEM_BPS, 9600); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->modem_bps, 9600); }, nullptr},
    {"MODEM_BPS of no line speed refused", PROTOCOL_GSM, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_MODEM_BPS, 12345); }, 0, 0,
     [](connector_t* c) { EXPECT_NE(c->modem_bps, 12345); },
     "keys has invalid MODEM_BPS value 12345, using the default"},
    {"MODEM_BPS of no line speed fails verify", PROTOCOL_GSM, OUT, 1,
     [](auto& b) { b.number(CONF_CONNECTOR_MODEM_BPS, 12345); }, -1, -1, [](connector_t*) {}, nullptr},
    {"MODEM_BPS on SMPP refused", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_MODEM_BPS, 9600); },
     0, 0, [](connector_t* c) { EXPECT_NE(c->modem_bps, 9600); },
     "connector `keys' has option `MODEM_BPS', which can only be used with the protocols GSM"},
};

// Adds the parameter to the existing fixture through WithParamInterface, so the plain TEST_F tests
// below can share SmscKeysTest without having a parameter themselves.
class DriverKeys : public SmscKeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DriverKeys, ReadInOrder)
{
    read_case(GetParam());
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name and wants each
// name once, so the labels pass through label_name and must still differ afterwards.
INSTANTIATE_TEST_SUITE_P(Keys, DriverKeys, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return label_name(info.param.label); });

/* A section's SMPPTZ overrides the global one, which every SMPP
 * connector without its own takes. */
TEST_F(SmscKeysTest, SmppConnectorsTakeTheGlobalSmpptz)
{
    conf.section(CONF_SECTION_CONNECTOR, "own").text(CONF_CONNECTOR_SMPPTZ, "+0200").end();
    conf.section(CONF_SECTION_CONNECTOR, "plain").end();
    for (const auto& [name, tz] : {std::pair{"own", "+0200"}, std::pair{"plain", "-0300"}}) {
        SCOPED_TRACE(name);
        zektest::Connector c(name);
        zektest::start_key_values(c, PROTOCOL_SMPP, OUT);
        // Starts from an empty record in each pass, so that nothing read for "own" can reach
        // "plain".
        creation_ = creation_t{};
        creation_.dc3 = conf.get();
        creation_.connector = c;
        // The global time zone, which only "plain" may end up with. The test owns this buffer and
        // destroys it before looking at c->tz, so the value checked must not depend on the buffer
        // being alive.
        creation_.smpptz = vbuf_createbuf("-0300");
        // The keys are read with the connector's flaglock held; it is released before the checks,
        // so a failing one cannot leave it locked.
        mutex_lock(c->flaglock);
        int rc = connector_readkeys(dynconf3_find_section(conf.get(), CONF_SECTION_CONNECTOR, name), &creation_);
        mutex_unlock(c->flaglock);
        vbuf_destroy(creation_.smpptz);
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(c->tz, tz);
    }
}

/* Without the drivers' readers (a build without the drivers) a section
 * that gives one of their keys fails with one line naming it. */
TEST_F(SmscKeysTest, TheDriversKeysFailTheirSectionWithoutTheDrivers)
{
    // Each protocol is one its key may be used with, so that a failure can only come from the
    // absent reader and not from a protocol mismatch. A new driver key needs a row here, with its
    // name spelled as in the log line.
    const struct {
        conf_name_t key;
        const char* name;
        protocol_t protocol;
    } rows[] = {
        {CONF_CONNECTOR_HEXID, "HEXID", PROTOCOL_SMPP},
        {CONF_CONNECTOR_INITSTRING, "INITSTRING", PROTOCOL_UCP},
        {CONF_CONNECTOR_CDMA, "CDMA", PROTOCOL_SMPP},
        {CONF_CONNECTOR_SMPPTZ, "SMPPTZ", PROTOCOL_SMPP},
        {CONF_CONNECTOR_MODEM_BPS, "MODEM_BPS", PROTOCOL_GSM},
        {CONF_CONNECTOR_BILLING_PREFIX, "BILLING_PREFIX", PROTOCOL_SMPP},
        {CONF_CONNECTOR_USSD_SERVICE_OP, "USSD_SERVICE_OP", PROTOCOL_SMPP},
        {CONF_CONNECTOR_DLR_TEXT_FORMAT, "DLR_TEXT_FORMAT", PROTOCOL_SMPP},
    };
    for (const auto& row : rows) {
        for (bool drivers : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (drivers ? " with the drivers" : " without them"));
            // SetUp and the previous pass have left readers registered, so they are cleared before
            // each pass; without this the "without them" half would still find the drivers. It
            // drops the ACCESS reader as well, which matters to incoming connectors, while these
            // are outgoing.
            connector_key_readers_clear();
            if (drivers)
                smsc_keys_register();
            // A new sink for each pass makes the count below cover this pass alone.
            zektest::LogSink log(LOG_DEBUG);
            zektest::ConfBuilder section;
            section.section(CONF_SECTION_CONNECTOR, "missing").text(row.key, "1").end();
            zektest::Connector c("missing");
            zektest::start_key_values(c, row.protocol, OUT);
            // A key without a reader fails the whole section, unlike a bad value outside verify
            // mode. With the drivers the result is 0 even where the value 1 is refused, as for
            // INITSTRING on a line that is no modem.
            EXPECT_EQ(zektest::read_keys(&creation_, section.get(), c, "missing", 0), drivers ? 0 : -1);
            const std::string refusal =
                std::string("connector `missing' uses ") + row.name + ", which this build does not support\n";
            // The line must appear exactly once, and not at all with the drivers. Other refusals
            // may be logged then, so only this text is counted.
            EXPECT_EQ(log.count(refusal, "connector.missing"), drivers ? 0 : 1) << log.text("connector.missing");
        }
    }
}

}  // namespace
