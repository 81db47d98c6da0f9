// Reads one CONNECTOR section's keys into a connector record as the
// creation pass does, for the tests of the layers' key readers.
#ifndef ZEK_TESTS_SUPPORT_KEYREADING_H
#define ZEK_TESTS_SUPPORT_KEYREADING_H

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "model/conffile.h"
#include "model/dynconf3.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"

namespace zektest {

/* The start values the creation pass gives a record before its keys. */
inline void start_key_values(connector_t* c, protocol_t protocol, int type)
{
    c->protocol = protocol;
    c->type = type;
    c->flags = CONNECTOR_FLAGS_START;
    c->flags2 = CONNECTOR_FLAGS2_START;
    c->flags3 = CONNECTOR_FLAGS3_START;
    c->force_vp = INT_MIN;
    c->default_charcode_text_in = c->default_charcode_text_in_soft = c->default_charcode_text_out = INT_MIN;
    c->messagelength = 160;
    c->longmessage = 4;
    c->maxmessagelength = -1;
    c->messages_per_request = 1;
    c->default_msgtype = static_cast<xlp_msgtype_t>(1);
    c->idletimeout = 10;
    c->opsmaxpending = c->opsmaxoutstanding = 1;
    c->supported_output_encodings = protocol == PROTOCOL_UCP ? 0x11 : (protocol == PROTOCOL_SMPP ? 0x31 : 0x28);
    for (auto& kind : c->addressinfo)
        for (auto& addr : kind)
            for (auto& info : addr) {
                info.ton = static_cast<xlp_addrton_t>(-1);
                info.npi = static_cast<xlp_addrnpi_t>(-1);
            }
}

/* The key table, made for one test and released after it with every
 * reader registered meanwhile. */
struct KeyTable {
    KeyTable() { dynconf3_init(); }
    ~KeyTable()
    {
        connector_key_readers_clear();
        dynconf3_destroy();
    }
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
};

/* A layer's reader that takes its key and does nothing with it. */
inline int take_key(connector_keyreader_t&, conf_name_t, int, int)
{
    return CONNECTOR_KEY_OK;
}

/* Reads the CONNECTOR section name of conf into c, with the flag lock
 * held, through *creation (made afresh, its test mode set): what
 * connector_readkeys returned. */
inline int read_keys(creation_t* creation, dynconf3_t* conf, connector_t* c, const char* name, int test)
{
    *creation = creation_t{};
    creation->dc3 = conf;
    creation->connector = c;
    creation->test = test;
    conf_section_t* section = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, name);
    mutex_lock(c->flaglock);
    int rc = connector_readkeys(section, creation);
    mutex_unlock(c->flaglock);
    return rc;
}

/* One case of a table of key readings: a protocol and direction, the
 * section's values, the mode, and what must hold afterwards. */
struct KeyCase {
    const char* label;
    protocol_t protocol;
    int type;
    int test; /* verify mode */
    std::function<void(ConfBuilder&)> values;
    int rc;          /* of connector_readkeys */
    int creation_rc; /* creation->rc afterwards */
    std::function<void(connector_t*)> check;
    const char* logged; /* in the connector's log, or nullptr */
};

/* A test that reads CONNECTOR sections of its own configuration; the
 * layers' readers it needs are registered by the test. */
class KeyReadingTest : public ::testing::Test {
protected:
    int read(connector_t* c, const char* name, int test = 0) { return read_from(conf, c, name, test); }
    int read_from(ConfBuilder& from, connector_t* c, const char* name, int test = 0)
    {
        return read_keys(&creation_, from.get(), c, name, test);
    }
    /* Reads the case's section "keys" and checks what it says. */
    void read_case(const KeyCase& k)
    {
        LogSink log(LOG_DEBUG);
        Connector c("keys");
        start_key_values(c, k.protocol, k.type);
        conf.section(CONF_SECTION_CONNECTOR, "keys");
        k.values(conf);
        conf.end();
        EXPECT_EQ(read(c, "keys", k.test), k.rc);
        EXPECT_EQ(creation_.rc, k.creation_rc);
        k.check(c);
        if (k.logged != nullptr) {
            EXPECT_NE(log.text("connector.keys").find(k.logged), std::string::npos) << log.text("connector.keys");
        }
    }

    KeyTable table_; /* before conf, which names its keys */
    ConfBuilder conf;
    creation_t creation_{};
};

}  // namespace zektest

#endif
