// The internet protocols' CONNECTOR keys, read where the key table places
// them: QUOTEDSUBJECT, MIMEBOUNDARY, XAUTH and its log-in; their
// refusals, the verify mode, and the section that fails without them.
#include "internet/internetkeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connector/connector.h"
#include "connector/connectorkeys.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/keyreading.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using zektest::KeyCase;
using zektest::label_name;

// Reads the internet layer's connector keys from small configuration sections and checks the value
// stored in the connector, the result and the logged line. The rows of kCases run one by one
// through read_case, with the layer's readers registered by SetUp. The last test drives the
// reading itself, because it has to run the same section both with and without those readers.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

constexpr int IN = CONNECTOR_TYPE_INCOMING, OUT = CONNECTOR_TYPE_OUTGOING;

class InternetKeysTest : public zektest::KeyReadingTest {
protected:
    void SetUp() override
    {
        // The readers must be registered before a section is read: without one, the section that
        // gives the key fails, as the last test shows.
        internet_keys_register();
        /* An incoming connector without users is limited by an access
         * list, which the access layer reads. */
        connector_key_reader_register(CONF_CONNECTOR_ACCESS, zektest::take_key);
    }
};

// A row gives label, protocol, direction, verify mode, the keys to set, the expected results, a
// check of the connector and the expected log line. A key used with the wrong protocol or
// direction is refused: it is logged and left unset, but the result stays 0. A bad value for
// QUOTEDSUBJECT or MIMEBOUNDARY fails with -1; 77 and 78 characters mark the limit of the latter.
// An unsuitable XAUTH is replaced, by BASIC on MM7 and CRAM-MD5 on SMTP, while verify mode makes
// it an error, and SMPP accepts no fallback.
const KeyCase kCases[] = {
    {"MIMEBOUNDARY over 77 characters fails", PROTOCOL_SMTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_MIMEBOUNDARY, std::string(78, 'b').c_str()); }, -1, -1,
     [](connector_t*) {}, "connector `keys' has a MIMEBOUNDARY of 78 characters; at most 77 are allowed"},
    {"MIMEBOUNDARY of 77 characters", PROTOCOL_SMTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_MIMEBOUNDARY, std::string(77, 'b').c_str()); }, 0, 0,
     [](connector_t* c) { EXPECT_STREQ(c->mimeboundary, std::string(77, 'b').c_str()); }, nullptr},
    {"MIMEBOUNDARY on MM7", PROTOCOL_MM7, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_MIMEBOUNDARY, "mm7-part"); }, 0,
     0, [](connector_t* c) { EXPECT_STREQ(c->mimeboundary, "mm7-part"); }, nullptr},
    {"MIMEBOUNDARY on incoming SMTP refused", PROTOCOL_SMTP, IN, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_MIMEBOUNDARY, "part"); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->mimeboundary, nullptr); },
     "connector `keys' has option `MIMEBOUNDARY', which can only be used with outgoing connectors"},
    {"QUOTEDSUBJECT of two characters", PROTOCOL_SMTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_QUOTEDSUBJECT, "[]"); }, 0, 0,
     [](connector_t* c) { EXPECT_STREQ(c->quotedsubject, "[]"); }, nullptr},
    {"QUOTEDSUBJECT of three characters fails", PROTOCOL_SMTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_QUOTEDSUBJECT, "[[]"); }, -1, -1,
     [](connector_t* c) { EXPECT_EQ(c->quotedsubject, nullptr); },
     "Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n"},
    {"QUOTEDSUBJECT on HTTP refused", PROTOCOL_HTTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_QUOTEDSUBJECT, "[]"); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->quotedsubject, nullptr); },
     "connector `keys' has option `QUOTEDSUBJECT', which can only be used with the protocols SMTP"},
    {"XAUTH empty on HTTP is BASIC", PROTOCOL_HTTP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_XAUTH, ""); }, 0, 0,
     [](connector_t* c) { EXPECT_STREQ(c->xauth, "BASIC"); }, nullptr},
    {"XAUTH DIGEST on MM7 forced to BASIC", PROTOCOL_MM7, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_XAUTH, "DIGEST"); }, 0, 0,
     [](connector_t* c) { EXPECT_STREQ(c->xauth, "BASIC"); },
     "Invalid XAUTH=DIGEST for connector keys, forcing BASIC\n"},
    {"XAUTH DIGEST on HTTP fails verify", PROTOCOL_HTTP, OUT, 1,
     [](auto& b) { b.text(CONF_CONNECTOR_XAUTH, "DIGEST"); }, -1, -1, [](connector_t*) {}, nullptr},
    {"XAUTH LOGIN on SMTP kept as given", PROTOCOL_SMTP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_XAUTH, "login"); },
     0, 0, [](connector_t* c) { EXPECT_STREQ(c->xauth, "login"); }, nullptr},
    {"XAUTH NTLM on SMTP forced to CRAM-MD5", PROTOCOL_SMTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_XAUTH, "NTLM"); }, 0, 0,
     [](connector_t* c) { EXPECT_STREQ(c->xauth, "CRAM-MD5"); },
     "Invalid XAUTH=NTLM for connector keys, forcing CRAM-MD5\n"},
    {"XAUTH on SMPP fails", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_XAUTH, "BASIC"); }, -1, -1,
     [](connector_t*) {}, "keys Invalid xauth BASIC\n"},
    {"XAUTHUSERNAME turns XAUTH on", PROTOCOL_HTTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_XAUTHUSERNAME, "ann").text(CONF_CONNECTOR_XAUTHPASSWORD, "pw"); }, 0, 0,
     [](connector_t* c) {
         EXPECT_STREQ(c->authusername, "ann");
         EXPECT_STREQ(c->authpassword, "pw");
         // Empty, not null: giving a user name switches the log-in on without naming a method, and
         // a null pointer would mean that it is off.
         EXPECT_STREQ(c->xauth, "");
     },
     nullptr},
    {"XAUTHUSERNAME with a colon fails", PROTOCOL_HTTP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_XAUTHUSERNAME, "a:b"); }, -1, -1,
     [](connector_t* c) { EXPECT_EQ(c->authusername, nullptr); }, nullptr},
    {"XAUTHPASSWORD on incoming refused", PROTOCOL_HTTP, IN, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_XAUTHPASSWORD, "pw"); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->authpassword, nullptr); },
     "connector `keys' has option `XAUTHPASSWORD', which can only be used with outgoing connectors"},
};

// A class of its own, because TEST_P needs the parameter interface while the TEST_F below uses the
// plain fixture, and GoogleTest wants one fixture class per suite.
class InternetKeys : public InternetKeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(InternetKeys, ReadInOrder)
{
    read_case(GetParam());
}

// The labels contain blanks and other characters that GoogleTest does not allow in test names, so
// label_name turns each into a usable one. The results must stay unique.
INSTANTIATE_TEST_SUITE_P(Keys, InternetKeys, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return label_name(info.param.label); });

/* Without the internet layer's readers a section that gives one of its
 * keys fails with one line naming it. */
TEST_F(InternetKeysTest, TheKeysFailTheirSectionWithoutTheLayer)
{
    // The values are ones an outgoing SMTP connector accepts, so with the layer present each row
    // reads with result 0 and a failure can only come from the missing reader.
    const struct {
        conf_name_t key;
        const char* name;
        const char* value;
    } rows[] = {
        {CONF_CONNECTOR_QUOTEDSUBJECT, "QUOTEDSUBJECT", "[]"},
        {CONF_CONNECTOR_MIMEBOUNDARY, "MIMEBOUNDARY", "part"},
        {CONF_CONNECTOR_XAUTH, "XAUTH", "PLAIN"},
        {CONF_CONNECTOR_XAUTHUSERNAME, "XAUTHUSERNAME", "ann"},
        {CONF_CONNECTOR_XAUTHPASSWORD, "XAUTHPASSWORD", "pw"},
    };
    for (const auto& row : rows) {
        for (bool layer : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (layer ? " with the layer" : " without it"));
            // SetUp has already registered the layer's readers, and the round before may have done
            // so too. Without this clearing the round without the layer would still find them.
            connector_key_readers_clear();
            if (layer)
                internet_keys_register();
            // A new sink for each round, so the count below starts at zero and does not include
            // lines of earlier rounds.
            zektest::LogSink log(LOG_DEBUG);
            zektest::ConfBuilder section;
            section.section(CONF_SECTION_CONNECTOR, "missing").text(row.key, row.value).end();
            // The connector is new in each round as well, so no value read with the layer present
            // carries over to the next key.
            zektest::Connector c("missing");
            zektest::start_key_values(c, PROTOCOL_SMTP, OUT);
            EXPECT_EQ(zektest::read_keys(&creation_, section.get(), c, "missing", 0), layer ? 0 : -1);
            // The connector name in this text is the one given to the section, to the connector
            // and to read_keys; the log category checked below ends in it too.
            const std::string refusal =
                std::string("connector `missing' uses ") + row.name + ", which this build does not support\n";
            // Exactly one line without the layer, so the refusal is neither swallowed nor
            // repeated, and none with it.
            EXPECT_EQ(log.count(refusal, "connector.missing"), layer ? 0 : 1) << log.text("connector.missing");
        }
    }
}

}  // namespace
