#include "model/conffile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/pbuf.h"
#include "base/util.h"
#include "support/testsupport.h"

/* The environment the store reads; the server's entry point keeps it. */
extern "C" {
char** zek_envp = nullptr;
}

namespace {

std::string fixture(const std::string& name)
{
    return zektest::read_file(std::string(ZEK_FIXTURES) + "/conf/" + name);
}

std::string host_name()
{
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    return std::string(name, std::strcspn(name, "."));
}

/* A store, an installation directory and an environment per test. */
class ConfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_zekdir_ = zekdir;
        zekdir = const_cast<char*>(dir_.path().c_str());
        /* Log lines are echoed on standard output, where build() reads
         * them beside what the reader prints on standard error. */
        setenv("ZEKLOGDIR", dir_.path().c_str(), 1);
        logserver_alloc();
        ZEK_RELAXED_STORE(logstdout, 1);
        dynconf3_init();
    }
    void TearDown() override
    {
        dynconf3_destroy();
        ZEK_RELAXED_STORE(logstdout, 0);
        logserver_free();
        unsetenv("ZEKLOGDIR");
        zekdir = saved_zekdir_;
        zek_envp = nullptr;
        ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
    }

    void set_environment(const std::vector<std::string>& lines)
    {
        env_ = lines;
        envp_.clear();
        for (std::string& line : env_)
            envp_.push_back(line.data());
        envp_.push_back(nullptr);
        zek_envp = envp_.data();
    }

    /* dynconf3_new, with what it printed on the standard error stream. */
    dynconf3_t* build(std::string* err = nullptr)
    {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        dynconf3_t* conf = dynconf3_new();
        std::string printed = testing::internal::GetCapturedStdout();
        printed += testing::internal::GetCapturedStderr();
        if (err != nullptr)
            *err = printed;
        return conf;
    }

    static std::string text(conf_section_t* section, conf_name_t key)
    {
        vbuf_t* vp = nullptr;
        dynconf3_section_get_string_value(section, key, &vp);
        std::string out = vp != nullptr ? vbuf_tostring(vp) : "<none>";
        vbuf_destroy(vp);
        return out;
    }
    static std::string global_text(dynconf3_t* conf, conf_name_t key)
    {
        vbuf_t* vp = nullptr;
        dynconf3_get_string_value(conf, key, &vp);
        std::string out = vbuf_tostring(vp);
        vbuf_destroy(vp);
        return out;
    }
    /* Every value of a key as text, in reading order. */
    static std::vector<std::string> texts(const pbuf_t* values, conf_name_t key)
    {
        std::vector<std::string> out;
        auto* list = static_cast<pbuf_t*>(pbuf_getat(values, key));
        for (int i = 0; i < pbuf_size(list); i++) {
            auto* value = static_cast<conf_value_t*>(pbuf_getat(list, i));
            out.push_back(value->string_value != nullptr ? vbuf_tostring(value->string_value)
                                                         : std::to_string(value->long_value));
        }
        return out;
    }

    zektest::TempDir dir_;
    char* saved_zekdir_ = nullptr;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
};

TEST_F(ConfTest, ValidFileOverlayAndEnvironment)
{
    dir_.write("server.cfg", fixture("server.cfg"));
    dir_.write("server.cfg." + host_name(), fixture("overlay.cfg"));
    set_environment({
        "ZEK_LOGLEVEL=DEBUG2",
        "ZEK_CONNECTOR_my_DASH_smsc__ADDRESS=smpp://192.0.2.1:2775",
        "ZEK_DB_main__PASSWORD=env-db-secret",
        "ZEK_NODEID=not-a-number",
        "ZEK_FOO_x__Y=1",
        "ZEK_NO_SUCH_KEY=1",
        "ZEKDIR=/elsewhere",
        "PATH=/bin",
    });
    std::string err;
    dynconf3_t* conf = build(&err);
    ASSERT_NE(conf, nullptr) << err;

    EXPECT_EQ(texts(conf->values, CONF_LOGLEVEL), std::vector<std::string>{"6"})
        << "the environment wins, file values are ignored";
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, -1), 3) << "a refused variable is dropped";
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(conf, CONF_DLR_DELAY, 0), 2.5);
    EXPECT_EQ(global_text(conf, CONF_DLR_DELAY), "2.5");
    EXPECT_EQ(global_text(conf, CONF_SPOOLDIR), "spool/") << "a STRING key is kept as written";
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_PERMIT_LOCALHOST, 0), 1);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_SSL_MIN_PROTO, 0), 0x303);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_STATUS, 0), 1);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DEFAULT_CHARCODE_TEXT, -1), 32);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE, 0), 256);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_EXPIRE_INTERVAL, 0), 8) << "a leading 0 is octal";
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_SHMKEY, 0), -5);
    EXPECT_EQ(texts(conf->values, CONF_PDULOG), (std::vector<std::string>{"1", "0"})) << "LOGPDU and PDULOG";
    EXPECT_EQ(pbuf_getat(conf->values, CONF_EBE_SOCKET_DIRECTORY), nullptr) << "an unused key stores nothing";

    conf_section_t* out = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smpp-out");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(texts(out->values, CONF_CONNECTOR_ADDRESS),
              (std::vector<std::string>{"smpp://10.0.0.1:2775", "smpp://10.0.0.2:2775", "smpp://10.0.0.3:2775"}));
    EXPECT_NE(dynconf3_section_get_url_value(out, CONF_CONNECTOR_ADDRESS), nullptr);
    EXPECT_EQ(texts(out->values, CONF_CONNECTOR_PDULOG), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(texts(out->values, CONF_CONNECTOR_DCS_FOR_IA5), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(text(out, CONF_CONNECTOR_DEFAULT_PROTOCOLID), "abc");
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, -1), 5);
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, -1), 1);
    EXPECT_EQ(text(out, CONF_CONNECTOR_NOTE), "first#second");
    EXPECT_EQ(text(out, CONF_CONNECTOR_SUBJECT), "hello world");
    EXPECT_EQ(text(out, CONF_CONNECTOR_PASSWORD), "connector-secret");
    EXPECT_EQ(text(out, CONF_CONNECTOR_XAUTH), "") << "an optional string without value";
    EXPECT_EQ(text(out, CONF_CONNECTOR_SYSTEMTYPE), "") << "an empty value is a value";
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, -1), 3);
    EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_MAXTRIES, -1), 7) << "the section continued";
    EXPECT_EQ(text(out, CONF_CONNECTOR_FAILOVER), "smpp-in") << "from the overlay";
    EXPECT_EQ(pbuf_getat(out->values, CONF_CONNECTOR_MSGRETRYTIME), nullptr);

    conf_section_t* in = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smpp-in");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(dynconf3_section_get_long_value(in, CONF_CONNECTOR_INSTANCES, -1), 4)
        << "the overlay starts in the section the file ended in";
    EXPECT_EQ(texts(conf->values, CONF_LOGLEVEL).size(), 1u) << "nor does the overlay override the environment";

    conf_section_t* env = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "my-smsc");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(text(env, CONF_CONNECTOR_ADDRESS), "smpp://192.0.2.1:2775");

    conf_section_t* db = dynconf3_find_section(conf, CONF_SECTION_DB, "main");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(texts(db->values, CONF_DB_PASSWORD), std::vector<std::string>{"env-db-secret"});
    EXPECT_EQ(dynconf3_section_get_long_value(db, CONF_DB_PORT, 0), 3306);
    EXPECT_EQ(text(db, CONF_DB_TYPE), "mysql");

    conf_section_t* pool = dynconf3_find_section(conf, CONF_SECTION_SATPOOL, "pool1");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(dynconf3_section_get_long_value(pool, CONF_SAT_RANDOM, 0), 1);
    EXPECT_EQ(dynconf3_section_get_long_value(pool, CONF_SAT_EXPIRE, 0), 3600);
    EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_SERVICE, "store"), nullptr);
    EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_DOMAIN, "example.com"), nullptr);
    EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_CONNECTORGROUP, "all"), nullptr);
    dynconf3_free(conf);
}

TEST_F(ConfTest, SecretValuesNeverReachTheLog)
{
    dir_.write("server.cfg", fixture("server.cfg"));
    set_environment({"ZEK_DB_main__PASSWORD=env-db-secret", "ZEK_CONNECTOR_c__AUTHCODE=env-auth-secret"});
    ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
    std::string err;
    dynconf3_t* conf = build(&err);
    ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
    ASSERT_NE(conf, nullptr) << err;
    for (const char* secret : {"env-db-secret", "env-auth-secret", "db-secret", "connector-secret", "global-key-secret"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
    EXPECT_NE(err.find("set `PASSWORD' (key " + std::to_string(CONF_DB_PASSWORD) + ") to `****'"), std::string::npos)
        << err;
    dynconf3_free(conf);
}

TEST_F(ConfTest, AddressPasswordsAreMaskedInTheLog)
{
    struct Case {
        const char* label;
        const char* address;
        const char* shown; /* the line that must appear */
    } cases[] = {
        {"malformed bracketed host", "mysql://zek:pw-secret@[::1",
         "option `ADDRESS' has invalid address `mysql://zek:****@[::1'"},
        {"malformed after the bracket", "mysql://zek:pw-secret@[::1]x/db",
         "option `ADDRESS' has invalid address `mysql://zek:****@[::1]x/db'"},
        {"valid address", "mysql://zek:pw-secret@db.example:3306/zek", "to `mysql://zek:****@db.example:3306/zek'"},
        {"alternatives", "mysql://|zek:pw-secret@a:1|zek:pw-secret@[::1", "to `mysql://|zek:****@a:1|zek:****@[::1'"},
    };
    ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
    for (const auto& c : cases) {
        dynconf3_t* conf = dc3_create();
        dc3_start_section(conf, CONF_SECTION_DB, "d");
        testing::internal::CaptureStdout();
        EXPECT_EQ(dc3_add_value(conf, "ADDRESS", c.address, 0), 0) << c.label;
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("pw-secret"), std::string::npos) << c.label << ":\n" << printed;
        EXPECT_NE(printed.find(c.shown), std::string::npos) << c.label << ":\n" << printed;
        dynconf3_free(conf);
    }
}

TEST_F(ConfTest, NodeAddressesMayCarryOptions)
{
    ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
    testing::internal::CaptureStdout();
    dynconf3_t* conf = dc3_create();
    EXPECT_EQ(dc3_add_value(conf, "VELTRUM_ME", "127.0.0.1:7000, rsa=keys/node1.pem", 0), 0);
    EXPECT_EQ(dc3_add_value(conf, "VELTRUM_PEER", "[::1]:7001,rsa=keys/node2.pub", 0), 0);
    EXPECT_EQ(dc3_add_value(conf, "VELTRUM_PEER", "[::1, rsa=x", 0), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("`VELTRUM_ME' has invalid address"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("`VELTRUM_PEER' has invalid address `[::1]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("`VELTRUM_PEER' has invalid address `[::1, rsa=x'"), std::string::npos)
        << "a bad address before the options is still reported:\n" << printed;
    vbuf_t* me = nullptr;
    dynconf3_get_string_value(conf, CONF_VELTRUM_ME, &me);
    EXPECT_STREQ(vbuf_tostring(me), "127.0.0.1:7000, rsa=keys/node1.pem");
    vbuf_destroy(me);
    dynconf3_free(conf);
    ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
}

TEST_F(ConfTest, SecretKeysOfTheKeyTable)
{
    std::set<conf_name_t> secret;
    for (int key = 0; key < CONF_NAME_COUNT; key++)
        if (dc3_key_is_secret(static_cast<conf_name_t>(key)))
            secret.insert(static_cast<conf_name_t>(key));
    std::set<conf_name_t> expect = {CONF_SSL_PASSWORD, CONF_CONNECTOR_PASSWORD, CONF_CONNECTOR_AUTHCODE,
                                    CONF_CONNECTOR_SSL_PASSWORD, CONF_CONNECTOR_XAUTHPASSWORD, CONF_DB_PASSWORD,
                                    CONF_WAP_PROV_PIN};
    EXPECT_EQ(secret, expect);
    EXPECT_EQ(dc3_key_is_secret(CONF_NAME_COUNT), 0);
}

/* The table as the keyword maps hold it: every keyword of every section
 * type, the second keywords of a key, and the names a key is known by. */
TEST_F(ConfTest, KeyTableCounts)
{
    struct Row {
        const char* keyword;
        int section;
    };
#define ROW(name, section, keyword, type, importance, secrecy) {keyword, CONF_SECTION_##section},
#define ALIAS(name, section, keyword) {keyword, CONF_SECTION_##section},
    constexpr Row rows[] = {CONF_KEYS(ROW) CONF_KEY_ALIASES(ALIAS)};
#undef ROW
#undef ALIAS
    int per_section[CONF_SECTION_COUNT] = {};
    int keyword_rows = 0;
    for (const Row& row : rows) {
        if (row.keyword == nullptr)
            continue;
        keyword_rows++;
        per_section[row.section]++;
        EXPECT_NE(dc3_find_key(static_cast<conf_section_no_t>(row.section), row.keyword), CONF_NO_NAME) << row.keyword;
    }
    EXPECT_EQ(keyword_rows, 445);
    const int expect[CONF_SECTION_COUNT] = {96, 310, 2, 14, 5, 9, 7, 2};
    for (int s = 0; s < CONF_SECTION_COUNT; s++)
        EXPECT_EQ(per_section[s], expect[s]) << "section type " << s;
    EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DEFAULT_PROTOCOLID), "REPLACEPID");
    EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DCS_FOR_IA5), "DCS_FOR_GSM7");
    EXPECT_STREQ(dynconf3_get_keyname(CONF_PDULOG), "PDULOG");
    EXPECT_STREQ(dynconf3_get_keyname(CONF_GENERAL_CONNECTOR_LOGLEVEL), "CONNECTOR_LOGLEVEL");
    EXPECT_EQ(dynconf3_get_keyname(CONF_DB_REPLICANAME), nullptr);
    EXPECT_EQ(dc3_get_entry(CONF_CONNECTOR_MSGRETRYTIME)->importance, CONF_UNUSED);
    EXPECT_EQ(dc3_get_entry(CONF_SAT_ADDRESSRANGE)->importance, CONF_MANDATORY);
    EXPECT_EQ(dc3_get_entry(CONF_CONNECTOR_INHERIT)->type, CONF_TYPE_CONNECTOR_NAME);
}

TEST_F(ConfTest, OneLineAtATime)
{
    dir_.write("exists.txt", "x\n");
    struct Case {
        const char* label;
        const char* section; /* a CONNECTOR section to read in, or NULL */
        const char* line;
        int rc;
        conf_name_t key;
        const char* stored; /* text of the first value, NULL: none stored */
    } cases[] = {
        {"value and comment", nullptr, "SMPPTZ=04+ # comment", 0, CONF_SMPPTZ, "04+"},
        {"hash inside the value", nullptr, "SMPPTZ=a#b", 0, CONF_SMPPTZ, "a#b"},
        {"boolean without value", nullptr, "DEBUG", 0, CONF_DEBUG, "1"},
        {"boolean zero", nullptr, "DEBUG=0", 0, CONF_DEBUG, "0"},
        {"boolean anything else", nullptr, "DEBUG=no", 0, CONF_DEBUG, "1"},
        {"integer without value", nullptr, "NODEID", -1, CONF_NODEID, nullptr},
        {"integer without value, comment", nullptr, "NODEID # c", -1, CONF_NODEID, nullptr},
        {"integer empty", nullptr, "NODEID=", 0, CONF_NODEID, "0"},
        {"string empty", nullptr, "SMPPTZ=", 0, CONF_SMPPTZ, ""},
        {"hexadecimal", nullptr, "NODEID=0x1f", 0, CONF_NODEID, "31"},
        {"integer with junk", nullptr, "NODEID=5x", -1, CONF_NODEID, nullptr},
        {"blank before equals", nullptr, "NODEID = 1", -1, CONF_NODEID, nullptr},
        {"unknown section type", nullptr, "FOO x <", -1, CONF_NO_NAME, nullptr},
        {"connector key outside", nullptr, "PROTOCOL=SMPP", -1, CONF_NO_NAME, nullptr},
        {"suffix adds a value", "c", "ADDRESS_2=smpp://h:1", 0, CONF_CONNECTOR_ADDRESS, "smpp://h:1"},
        {"signed suffix", "c", "ADDRESS_-1=smpp://h:1", 0, CONF_CONNECTOR_ADDRESS, "smpp://h:1"},
        {"bare underscore", "c", "ADDRESS_=smpp://h:1", 0, CONF_CONNECTOR_ADDRESS, "smpp://h:1"},
        {"suffix not a number", "c", "ADDRESS_x=smpp://h:1", -1, CONF_CONNECTOR_ADDRESS, nullptr},
        {"suffix not octal", "c", "ADDRESS_08=smpp://h:1", -1, CONF_CONNECTOR_ADDRESS, nullptr},
        {"unused key", "c", "PREFIX=46", 0, CONF_CONNECTOR_PREFIX, nullptr},
        {"ton in range", "c", "FORCE_DESTADDRTON=255", 0, CONF_CONNECTOR_FORCE_DESTADDRTON, "255"},
        {"ton out of range", "c", "FORCE_DESTADDRTON=256", -1, CONF_CONNECTOR_FORCE_DESTADDRTON, nullptr},
        {"npi negative", "c", "FORCE_DESTADDRNPI=-1", -1, CONF_CONNECTOR_FORCE_DESTADDRNPI, nullptr},
        {"non-negative", "c", "MAXTRIES=-1", -1, CONF_CONNECTOR_MAXTRIES, nullptr},
        {"non-zero", nullptr, "SHMKEY=0", -1, CONF_SHMKEY, nullptr},
        {"report records without limit", nullptr, "DLRSSIZE=-1", 0, CONF_DLRSSIZE, "-1"},
        {"overflow", nullptr, "NODEID=99999999999999999999", -1, CONF_NODEID, nullptr},
        {"float range", nullptr, "DLR_DELAY=1e999", -1, CONF_DLR_DELAY, nullptr},
        {"float with rest", nullptr, "DLR_DELAY=1.5s", 0, CONF_DLR_DELAY, "1.5s"},
        {"port number", "c", "TCPSOURCEPORT=2775", 0, CONF_CONNECTOR_TCPSOURCEPORT, "2775"},
        {"loglevel", nullptr, "LOGLEVEL=DEBUG", 0, CONF_LOGLEVEL, "5"},
        {"loglevel unknown", nullptr, "LOGLEVEL=debug", 0, CONF_LOGLEVEL, "3"},
        {"charcode name", nullptr, "DEFAULT_CHARCODE_TEXT=UCS-2", 0, CONF_DEFAULT_CHARCODE_TEXT, "4"},
        {"charcode unknown", nullptr, "DEFAULT_CHARCODE_TEXT=klingon", 0, CONF_DEFAULT_CHARCODE_TEXT, "0"},
        {"status unknown", nullptr, "DLR_EXPIRES_STATUS=later", 0, CONF_DLR_EXPIRES_STATUS, "11"},
        {"ssl version", nullptr, "SSL_MIN_PROTO=TLS1_3", 0, CONF_SSL_MIN_PROTO, "772"},
        {"ssl version refused", nullptr, "SSL_MIN_PROTO=tls1_3", -1, CONF_SSL_MIN_PROTO, nullptr},
        {"file relative", "c", "ROUTING=exists.txt", 0, CONF_CONNECTOR_ROUTING, "<dir>/exists.txt"},
        {"file missing", "c", "ROUTING=missing.txt", -1, CONF_CONNECTOR_ROUTING, nullptr},
        {"unused directory key", nullptr, "EBE_SOCKET_DIR=x", 0, CONF_EBE_SOCKET_DIRECTORY, nullptr},
        {"invalid address still stored", "c", "ADDRESS=[::1", 0, CONF_CONNECTOR_ADDRESS, "[::1"},
        {"comment only", nullptr, "# SMPPTZ=x", 0, CONF_SMPPTZ, nullptr},
        {"blanks and a comment", nullptr, "    # SMPPTZ=x", 0, CONF_SMPPTZ, nullptr},
        {"key empty", nullptr, "=value", 0, CONF_NO_NAME, nullptr},
        {"key of blanks", nullptr, "  =value", -1, CONF_NO_NAME, nullptr},
        {"section end with junk", "c", "> whatever", 0, CONF_NO_NAME, nullptr},
        {"section end outside", nullptr, ">", 0, CONF_NO_NAME, nullptr},
        {"binary junk", nullptr, "\x01\x02\xff=\xfe", -1, CONF_NO_NAME, nullptr},
    };
    for (const auto& c : cases) {
        dynconf3_t* conf = dc3_create();
        if (c.section != nullptr)
            dc3_start_section(conf, CONF_SECTION_CONNECTOR, c.section);
        vbuf_t* line = vbuf_createbuf(c.line);
        EXPECT_EQ(dc3_read_line(conf, line, 1), c.rc) << c.label;
        vbuf_destroy(line);
        if (c.key != CONF_NO_NAME) {
            std::vector<std::string> values =
                texts(c.section != nullptr ? conf->current_section->values : conf->values, c.key);
            if (c.stored == nullptr) {
                EXPECT_TRUE(values.empty()) << c.label;
            } else {
                std::string expect = c.stored;
                if (expect.rfind("<dir>", 0) == 0)
                    expect = dir_.path() + expect.substr(5);
                ASSERT_EQ(values.size(), 1u) << c.label;
                EXPECT_EQ(values[0], expect) << c.label;
            }
        }
        dynconf3_free(conf);
    }
}

TEST_F(ConfTest, DirectoryAndPortValues)
{
    dynconf3_t* conf = dc3_create();
    dc3_start_section(conf, CONF_SECTION_DB, "d");
    EXPECT_EQ(dc3_add_value(conf, "PORT", "smtp", 0), 0);
    EXPECT_EQ(dc3_add_value(conf, "PORT", "no-such-service", 0), -1);
    EXPECT_EQ(dc3_add_value(conf, "PORT", "", 0), -1);
    EXPECT_EQ(texts(conf->current_section->values, CONF_DB_PORT), std::vector<std::string>{"25"});
    dc3_start_section(conf, CONF_SECTION_PLUGIN, "p");
    dir_.write("run.sh", "#!/bin/sh\n");
    chmod(dir_.file("run.sh").c_str(), 0755);
    dir_.write("data.txt", "x\n");
    EXPECT_EQ(dc3_add_value(conf, "SERVER", "run.sh", 0), 0);
    EXPECT_EQ(dc3_add_value(conf, "SERVER", "data.txt", 0), -1) << "not executable";
    EXPECT_EQ(dc3_add_value(conf, "SERVER", "/no/such/program", 0), -1);
    EXPECT_EQ(texts(conf->current_section->values, CONF_PLUGIN_SERVER), std::vector<std::string>{dir_.file("run.sh")});
    dynconf3_free(conf);
}

/* O_NOATIME is refused (EPERM) on files the server's user does not own;
 * such a file must still be accepted. Root may use O_NOATIME everywhere,
 * so under root the check runs in a child that has become "nobody". */
TEST_F(ConfTest, FileNotOwnedByTheServerUser)
{
    const char* foreign = "/etc/passwd";
    struct stat st;
    ASSERT_EQ(stat(foreign, &st), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        if (st.st_uid == geteuid())
            _exit(2);
        int fd = open(foreign, O_RDONLY | O_NOATIME);
        if (fd >= 0 || errno != EPERM)
            _exit(2);
        dynconf3_t* conf = dc3_create();
        int rc = dc3_add_value(conf, "BLACKLIST", foreign, 0);
        dynconf3_free(conf);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no way to be a user that does not own " << foreign;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfTest, BrokenFilesNameTheirRow)
{
    struct Case {
        const char* file;
        int row;
        const char* line;
    } cases[] = {
        {"blank-before-equals.cfg", 2, "NODEID = 1"},
        {"integer-without-value.cfg", 3, "NODEID"},
        {"unknown-section-type.cfg", 2, "FOO x <"},
        {"connector-key-outside.cfg", 1, "PROTOCOL=SMPP"},
        {"suffix-not-a-number.cfg", 2, "ADDRESS_x=smpp://h:1"},
        {"missing-file.cfg", 2, "ROUTING=no-such-file.txt"},
        {"negative.cfg", 2, "MAXTRIES=-1"},
        {"ton-range.cfg", 2, "FORCE_DESTADDRTON=256"},
        {"zero.cfg", 1, "SHMKEY=0"},
        {"overflow.cfg", 1, "NODEID=99999999999999999999999"},
        {"ssl-version.cfg", 1, "SSL_MIN_PROTO=TLS2"},
        {"not-executable.cfg", 2, "SERVER=notrunnable.sh"},
        {"port.cfg", 2, "PORT=no-such-service"},
        {"binary.cfg", 2, "\x01\x02\xff=\xfe"},
    };
    dir_.write("notrunnable.sh", "#!/bin/sh\n");
    chmod(dir_.file("notrunnable.sh").c_str(), 0644);
    for (const auto& c : cases) {
        dir_.write("server.cfg", fixture(std::string("broken/") + c.file));
        std::string err;
        dynconf3_t* conf = build(&err);
        EXPECT_EQ(conf, nullptr) << c.file;
        dynconf3_free(conf);
        std::string expect = "Parse failed on row " + std::to_string(c.row) + " in file " + dir_.file("server.cfg") +
                             ": `" + c.line + "'";
        EXPECT_NE(err.find(expect), std::string::npos) << c.file << " printed:\n" << err;
    }
}

/* A port is a decimal number from 1 to 65535, in an address (its
 * alternatives' included) and in a PORT key: anything else stops the file
 * at its row, with the port named; the resolver never sees it. */
TEST_F(ConfTest, PortsOutsideOneTo65535StopTheFileAtTheirRow)
{
    struct Case {
        const char* label;
        const char* file;
        int row;
        const char* reason; /* nullptr: the file builds */
    } cases[] = {
        {"above 65535", "CONNECTOR smpp <\nADDRESS=127.0.0.1:92636\n>\n", 2, "invalid port `92636' in address"},
        {"far above", "CONNECTOR smpp <\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:99999999999\n>\n", 3,
         "invalid port `99999999999'"},
        {"zero", "CONNECTOR smpp <\nADDRESS=:0\n>\n", 2, "invalid port `0'"},
        {"service name", "CONNECTOR smpp <\nADDRESS=127.0.0.1:smpp\n>\n", 2, "invalid port `smpp'"},
        {"sign", "CONNECTOR smpp <\nADDRESS=127.0.0.1:+2775\n>\n", 2, "invalid port `+2775'"},
        {"in a URL", "PLUGIN p <\nURL=http://127.0.0.1:65536/hook\n>\n", 2, "invalid port `65536'"},
        {"in an alternative", "CONNECTOR smpp <\nADDRESS=|127.0.0.1:2775|127.0.0.1:68311|\n>\n", 2,
         "invalid port `68311'"},
        {"node address", "VELTRUM_ME=10.0.0.1:70000, rsa=keys/node1.pem\n", 1, "invalid port `70000'"},
        {"PORT key", "DB d <\nTYPE=MYSQL\nPORT=70000\n>\n", 3, "invalid port `70000' (a number from 1 to 65535)"},
        {"highest", "CONNECTOR smpp <\nADDRESS=127.0.0.1:65535\nADDRESS_2=http://h:1/x\n>\n", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir_.write("server.cfg", c.file);
        std::string err;
        dynconf3_t* conf = build(&err);
        if (c.reason == nullptr) {
            EXPECT_NE(conf, nullptr) << err;
        } else {
            EXPECT_EQ(conf, nullptr);
            std::string expect = "Parse failed on row " + std::to_string(c.row) + " in file " + dir_.file("server.cfg");
            EXPECT_NE(err.find(expect), std::string::npos) << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        }
        dynconf3_free(conf);
    }
}

TEST_F(ConfTest, MandatoryKeysAndMissingFiles)
{
    std::string err;
    EXPECT_EQ(build(&err), nullptr) << "server.cfg must exist";

    dir_.write("server.cfg", fixture("broken/db-without-type.cfg"));
    EXPECT_EQ(build(&err), nullptr) << "DB sections without TYPE";

    dir_.write("server.cfg", "DEBUG\n");
    dynconf3_t* conf = build();
    ASSERT_NE(conf, nullptr) << "the overlay may be missing";
    EXPECT_EQ(dynconf3_parsefile(conf, "dbconfig/none.cfg", 1), 0);
    EXPECT_EQ(dynconf3_parsefile(conf, "dbconfig/none.cfg", 0), -1);
    dir_.write("more.cfg", "NODEID=9\nCONNECTOR x <\nPROTOCOL=HTTP\n");
    EXPECT_EQ(dynconf3_parsefile(conf, dir_.file("more.cfg").c_str(), 0), 0);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, 0), 9);
    EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "x"), nullptr);
    dynconf3_free(conf);

    dir_.write("server.cfg." + host_name(), "NODEID\n");
    EXPECT_EQ(build(&err), nullptr) << "a broken overlay fails the build";
}

TEST_F(ConfTest, EnvironmentIsCapturedOnceAndAppliedToEveryBuild)
{
    dir_.write("server.cfg", "NODEID=1\n");
    set_environment({"ZEK_NODEID=2", "ZEK_CONNECTOR_a_DASH_b_DASH_c__INSTANCES=3", "ZEK_CONNECTOR_y__SHMKEY=1"});
    dynconf3_t* first = build();
    ASSERT_NE(first, nullptr);
    set_environment({"ZEK_NODEID=7"});
    dynconf3_t* second = build();
    ASSERT_NE(second, nullptr);
    for (dynconf3_t* conf : {first, second}) {
        EXPECT_EQ(texts(conf->values, CONF_NODEID), std::vector<std::string>{"2"});
        conf_section_t* section = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a-b-c");
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(dynconf3_section_get_long_value(section, CONF_CONNECTOR_INSTANCES, 0), 3);
        EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "y"), nullptr)
            << "the section exists though its key was refused";
    }
    dynconf3_free(first);
    dynconf3_free(second);

    dc3_files_destroy();
    dynconf3_t* third = build();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(texts(third->values, CONF_NODEID), std::vector<std::string>{"7"}) << "captured anew";
    dynconf3_free(third);
}

TEST_F(ConfTest, UrlCredentialsNeverReachTheLog)
{
    struct Case {
        const char* label;
        const char* config;
        const char* secret;
        const char* logged; /* the value as the debug line shows it */
    } cases[] = {
        {"database address", "DB main <\nTYPE=mysql\nADDRESS=mysql://user:dbpw@host/db\n>\n", "dbpw",
         "to `mysql://user:****@host/db'"},
        {"connector address with alternatives", "CONNECTOR c <\nADDRESS=|a:pw1@h1:1|http://b:pw2@h2:2|RR\n>\n",
         "pw", "to `|a:****@h1:1|http://b:****@h2:2|RR'"},
        {"address that does not parse", "CONNECTOR c <\nADDRESS=u:badpw@[::1\n>\n", "badpw",
         "invalid address `u:****@[::1'"},
        {"plain string holding a URL", "SMPPTZ=http://u:strpw@h/\n", "strpw", "to `http://u:****@h/'"},
    };
    for (const auto& c : cases) {
        dir_.write("server.cfg", c.config);
        ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
        std::string err;
        dynconf3_t* conf = build(&err);
        ZEK_RELAXED_STORE(xloglevel, LOG_INFO);
        EXPECT_NE(conf, nullptr) << c.label << ":\n" << err;
        EXPECT_EQ(err.find(c.secret), std::string::npos) << c.label << ":\n" << err;
        EXPECT_NE(err.find(c.logged), std::string::npos) << c.label << ":\n" << err;
        dynconf3_free(conf);
    }
}

/* A refused line keeps its row and key in the message; a value that may
 * be a secret is shown as "****", any other with URL credentials masked. */
TEST_F(ConfTest, RefusedLinesShowNoSecret)
{
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"PASSWORD =secret", "PASSWORD =****"},
        {"password=secret", "password=****"},
        {"PASSWORD secret", "PASSWORD ****"},
        {"MY_PASSWORD_FILE=secret", "MY_PASSWORD_FILE=****"},
        {"AUTHCODE=secret", "AUTHCODE=****"},
        {" authcode =secret # note", " authcode =****"},
        {"ADDRESS=mysql://user:secret@host/db", "ADDRESS=mysql://user:****@host/db"},
        {"NODEID=12x", "NODEID=12x"},
        {"FOO x <", "FOO x <"},
    };
    for (const auto& c : cases) {
        dir_.write("server.cfg", std::string("NODEID=1\n") + c.line + "\n");
        std::string err;
        dynconf3_t* conf = build(&err);
        EXPECT_EQ(conf, nullptr) << c.line;
        dynconf3_free(conf);
        std::string expect = "Parse failed on row 2 in file " + dir_.file("server.cfg") + ": `" + c.shown + "'";
        EXPECT_NE(err.find(expect), std::string::npos) << c.line << " printed:\n" << err;
        EXPECT_EQ(err.find("secret"), std::string::npos) << c.line << " printed:\n" << err;
    }
}

/* Long values are read whole and in linear time; a line beyond the
 * reader's cap is refused, whether or not it holds "=". */
TEST_F(ConfTest, LongLines)
{
    const std::string value(60000, 'v');
    struct Case {
        const char* label;
        std::string line;
        int rc;
        const char* stored; /* NULL: no value of SMPPTZ; "<value>": the long value */
    } cases[] = {
        {"long value", "SMPPTZ=" + value, 0, "<value>"},
        {"long value and a comment", "SMPPTZ=" + value + "   # note", 0, "<value>"},
        {"long value with blanks inside", "SMPPTZ=a " + value, 0, "a <value>"},
        {"long key without value", std::string(60000, 'K'), -1, nullptr},
        {"long blanks before a comment", "SMPPTZ=x" + std::string(60000, ' ') + "#", 0, "x"},
    };
    for (const auto& c : cases) {
        dynconf3_t* conf = dc3_create();
        vbuf_t* line = vbuf_createbuf(c.line.c_str());
        EXPECT_EQ(dc3_read_line(conf, line, 1), c.rc) << c.label;
        vbuf_destroy(line);
        std::vector<std::string> values = texts(conf->values, CONF_SMPPTZ);
        if (c.stored == nullptr) {
            EXPECT_TRUE(values.empty()) << c.label;
        } else {
            std::string expect = c.stored;
            if (size_t at = expect.find("<value>"); at != std::string::npos)
                expect.replace(at, 7, value);
            ASSERT_EQ(values.size(), 1u) << c.label;
            EXPECT_EQ(values[0], expect) << c.label;
        }
        dynconf3_free(conf);
    }

    for (const std::string& line : {std::string(8 << 20, 'K'), "SMPPTZ=" + std::string(1 << 20, 'v')}) {
        dir_.write("server.cfg", "NODEID=1\n" + line + "\n");
        std::string err;
        dynconf3_t* conf = build(&err);
        EXPECT_EQ(conf, nullptr) << line.substr(0, 10);
        dynconf3_free(conf);
        EXPECT_NE(err.find("Parse failed on row 2 in file " + dir_.file("server.cfg") + ": line longer than"),
                  std::string::npos)
            << err.substr(0, 500);
    }
}

TEST_F(ConfTest, NullArguments)
{
    EXPECT_EQ(dc3_add_value(nullptr, "NODEID", "1", 0), -1);
    EXPECT_EQ(dc3_read_line(nullptr, nullptr, 1), 0);
    EXPECT_EQ(dynconf3_parsefile(nullptr, "x", 0), -1);
    EXPECT_EQ(dc3_read_default_files(nullptr), -1);
    dc3_load_env_entry(nullptr, "ZEK_NODEID=1");
    dc3_load_environment(nullptr);
}

}  // namespace
