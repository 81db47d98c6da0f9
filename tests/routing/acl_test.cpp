// Address access lists: list files read into entries and looked up, and
// the screening of one address against the connector's and the global
// black and white lists with the line it logs.
#include "routing/acl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mem.h"
#include "base/periodic.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

constexpr int S = ACL_USER_SOURCEADDR;
constexpr int D = ACL_USER_DESTADDR;
constexpr int NONE = ACL_ACCESS_NONE;
constexpr int OK = ACL_ACCESS_OK;
constexpr int LOG = ACL_ACCESS_LOG;
constexpr int REJECT = ACL_ACCESS_REJECT;

struct Lookup {
    const char* address;
    int usertype;
    int action;
};

struct FileCase {
    const char* label;
    int type;
    const char* text;
    std::vector<Lookup> lookups;
    const char* logged; // a line the reading writes, or nullptr
};

const FileCase kFiles[] = {
    {"black entry without action rejects", ACL_TYPE_BLACK, "4670123\t\n", {{"4670123", S, REJECT}, {"4670124", S, NONE}},
     nullptr},
    {"white entry without action admits", ACL_TYPE_WHITE, "4670123\t\n", {{"4670123", S, OK}, {"4670124", S, NONE}},
     nullptr},
    {"bare address line", ACL_TYPE_BLACK, "4670123\n", {{"4670123", S, REJECT}}, nullptr},
    {"wildcard before exact wins", ACL_TYPE_BLACK, "4670*\tLOG\n4670123\tREJECT\n",
     {{"4670123", S, LOG}, {"4670999", S, LOG}, {"4671", S, NONE}}, nullptr},
    {"exact before wildcard wins", ACL_TYPE_BLACK, "4670123\tREJECT\n4670*\tLOG\n",
     {{"4670123", S, REJECT}, {"4670999", S, LOG}}, nullptr},
    {"only receivers accept every sender", ACL_TYPE_WHITE, "4670123\tOK destaddr\n",
     {{"999", S, OK}, {"4670123", D, OK}, {"999", D, NONE}}, nullptr},
    {"only senders accept every receiver", ACL_TYPE_BLACK, "4670123\tREJECT\n", {{"4670123", D, OK}}, nullptr},
    {"type in any case", ACL_TYPE_BLACK, "111\tREJECT DestAddr\n222\tLOG SOURCEADDR\n",
     {{"111", D, REJECT}, {"222", S, LOG}, {"111", S, NONE}}, nullptr},
    {"OK in a black list is forced to REJECT", ACL_TYPE_BLACK, "111\tOK\n", {{"111", S, REJECT}},
     "Invalid action `OK' for address `111' forcing REJECT"},
    {"REJECT in a white list is kept and logged", ACL_TYPE_WHITE, "111\tREJECT\n", {{"111", S, REJECT}},
     "Invalid action `REJECT' for address `111' forcing REJECT"},
    {"unknown type is forced to senders", ACL_TYPE_BLACK, "111\tLOG receiver\n", {{"111", S, LOG}, {"111", D, OK}},
     "Invalid usertype `receiver' for address `111' forcing SOURCEADDR"},
    {"word after the tab that is no action is ignored", ACL_TYPE_BLACK, "111\tmaybe\n", {{"111", S, REJECT}},
     nullptr},
    {"line starting with a tab ends the reading", ACL_TYPE_BLACK, "111\tLOG\n\tREJECT\n222\tLOG\n",
     {{"111", S, LOG}, {"222", S, NONE}}, "not read in full"},
    {"repeated exact address takes the later action", ACL_TYPE_BLACK, "111\tLOG\n222\tLOG\n111\tREJECT\n",
     {{"111", S, REJECT}, {"222", S, LOG}}, nullptr},
    {"comments and empty lines", ACL_TYPE_BLACK, "# numbers\n\n111\tLOG # old\n", {{"111", S, LOG}}, nullptr},
    {"address with blanks up to the tab", ACL_TYPE_BLACK, "a b\tLOG\n", {{"a b", S, LOG}, {"a", S, NONE}}, nullptr},
    {"character set pattern", ACL_TYPE_BLACK, "46[79]?\tREJECT\n",
     {{"4671", S, REJECT}, {"4691", S, REJECT}, {"4681", S, NONE}, {"467", S, NONE}}, nullptr},
    {"patterns compared from their literal start", ACL_TYPE_BLACK, "4690*\tLOG\n12]\tREJECT\n?5*\tLOG\n",
     {{"4690", S, LOG}, {"469", S, NONE}, {"12]", S, REJECT}, {"12", S, NONE}, {"151", S, LOG}, {"46", S, NONE}},
     nullptr},
    {"empty file matches nothing", ACL_TYPE_WHITE, "", {{"111", S, NONE}, {"111", D, NONE}}, nullptr},
};

class AclFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(AclFileTest, LinesBecomeEntries)
{
    const FileCase& c = GetParam();
    zektest::LogSink log(LOG_DEBUG);
    zektest::TempDir dir("zek-acl");
    dir.write("list.txt", c.text);
    acl_t* acl = acl_load(dir.file("list.txt").c_str(), c.type);
    ASSERT_NE(acl, nullptr);
    for (const Lookup& l : c.lookups)
        EXPECT_EQ(xacl_get(acl, l.address, l.usertype), l.action) << l.address << " type " << l.usertype;
    if (c.logged != nullptr) {
        EXPECT_NE(log.text("debug").find(c.logged), std::string::npos) << log.text("debug");
    }
    acl_destroy(acl);
}

INSTANTIATE_TEST_SUITE_P(Files, AclFileTest, ::testing::ValuesIn(kFiles), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(AclFile, MissingFileGivesAnEmptyListAndNoNameNone)
{
    acl_t* acl = acl_load("/nonexistent/zek/list.txt", ACL_TYPE_WHITE);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(xacl_get(acl, "111", S), NONE);
    acl_destroy(acl);
    EXPECT_EQ(acl_load(nullptr, ACL_TYPE_BLACK), nullptr);
    EXPECT_EQ(xacl_get(nullptr, "111", S), NONE);
}

TEST(AclFile, ALongRunOfExactNumbersIsOneEntry)
{
    acl_t* acl = acl_create(ACL_TYPE_BLACK);
    for (int i = 0; i < 1000; i++)
        acl_add(acl, std::to_string(46700000 + i).c_str(), REJECT, S);
    acl_add(acl, "4680*", LOG, S);
    acl_add(acl, "46800001", OK, S);
    EXPECT_EQ(pbuf_size(acl->sourceaddrlist), 3);
    EXPECT_EQ(xacl_get(acl, "46700999", S), REJECT);
    EXPECT_EQ(xacl_get(acl, "46800001", S), LOG);
    EXPECT_EQ(xacl_get(acl, "46701000", S), NONE);
    acl_destroy(acl);
}

// One configured list per step of the screening, written as lines.
struct Lists {
    const char* connector_black = nullptr;
    const char* global_black = nullptr;
    const char* connector_white = nullptr;
    const char* global_white = nullptr;
};

struct ScreenCase {
    const char* label;
    Lists lists;
    const char* remoteip;
    int usertype;
    int result;
    std::vector<const char*> lines; // the lines the screening notes
};

const ScreenCase kScreens[] = {
    {"no list accepts", {}, "10.0.0.1", S, OK, {}},
    {"connector black rejects with remote IP", {.connector_black = "111\n"}, "10.0.0.1", S, REJECT,
     {"Sender 111 from IP 10.0.0.1 acccessing connector screen rejected by the Connector Blacklist"}},
    {"global black rejects a receiver without IP", {.global_black = "111\tREJECT destaddr\n"}, "", D, REJECT,
     {"Receiver 111 acccessing connector screen rejected by the General Blacklist"}},
    {"connector black LOG passes", {.connector_black = "1*\tLOG\n"}, "", S, OK,
     {"Sender 111 acccessing connector screen logged by the Connector Blacklist"}},
    {"black LOG then global white LOG names the white list",
     {.connector_black = "111\tLOG\n", .global_white = "111\tLOG\n"}, "", S, OK,
     {"Sender 111 acccessing connector screen logged by the General Whitelist"}},
    {"black LOG then global white OK names the black list",
     {.connector_black = "111\tLOG\n", .global_white = "111\n"}, "", S, OK,
     {"Sender 111 acccessing connector screen logged by the Connector Blacklist"}},
    {"connector white without the address rejects", {.connector_white = "222\n"}, "", S, REJECT,
     {"Sender 111 acccessing connector screen rejected by the Connector Whitelist"}},
    {"empty connector white list rejects", {.connector_white = ""}, "", D, REJECT,
     {"Receiver 111 acccessing connector screen rejected by the Connector Whitelist"}},
    {"global white of receivers accepts every sender", {.global_white = "222\tOK destaddr\n"}, "", S, OK, {}},
    {"global white without the address rejects", {.global_white = "222\n"}, "", S, REJECT,
     {"Sender 111 acccessing connector screen rejected by the General Whitelist"}},
    {"black rejection ends the walk before a white OK", {.global_black = "111\n", .connector_white = "111\n"}, "", S,
     REJECT, {"rejected by the General Blacklist"}},
    {"logged and then rejected writes both lines", {.connector_black = "111\tLOG\n", .global_black = "111\n"}, "", S,
     REJECT, {"logged by the Connector Blacklist", "rejected by the General Blacklist"}},
    {"both whites admit", {.connector_white = "111\n", .global_white = "1*\n"}, "", S, OK, {}},
};

class ScreenTest : public ::testing::TestWithParam<ScreenCase> {
protected:
    void SetUp() override { periodic_init(); }
    void TearDown() override
    {
        acl_cleanup_global();
        periodic_clear();
    }
};

acl_t* list_of(const zektest::TempDir& dir, const char* name, const char* text, int type)
{
    if (text == nullptr)
        return nullptr;
    dir.write(name, text);
    return acl_load(dir.file(name).c_str(), type);
}

TEST_P(ScreenTest, ListsDecideInOrder)
{
    const ScreenCase& c = GetParam();
    zektest::TempDir dir("zek-screen");
    zektest::ConfBuilder conf;
    if (c.lists.global_black != nullptr) {
        dir.write("gblack", c.lists.global_black);
        conf.text(CONF_BLACKLIST, dir.file("gblack").c_str());
    }
    if (c.lists.global_white != nullptr) {
        dir.write("gwhite", c.lists.global_white);
        conf.text(CONF_WHITELIST, dir.file("gwhite").c_str());
    }
    acl_refresh_global(conf.get());
    zektest::Connector connector("screen");
    /* The connector record releases its lists with the module's own release. */
    connector->aclblack = list_of(dir, "cblack", c.lists.connector_black, ACL_TYPE_BLACK);
    connector->aclblack_free = acl_destroy;
    connector->aclwhite = list_of(dir, "cwhite", c.lists.connector_white, ACL_TYPE_WHITE);
    connector->aclwhite_free = acl_destroy;
    zektest::Instance cc(connector, 0);
    cc->remoteip = xstrdup(c.remoteip);

    zektest::LogSink log(LOG_DEBUG);
    EXPECT_EQ(security_docheck(cc, "111", c.usertype), c.result);
    EXPECT_EQ(security_docheck(cc, "", c.usertype), OK);
    std::string written = log.text("debug");
    for (const char* line : c.lines)
        EXPECT_EQ(log.count(line, "debug"), 1) << line << "\n" << written;
    if (c.lines.empty()) {
        EXPECT_EQ(written.find("acccessing connector"), std::string::npos) << written;
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ScreenTest, ::testing::ValuesIn(kScreens), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(Screening, PlugInCheckReadsTheEntrysAddresses)
{
    zektest::Connector connector("plugin");
    connector->aclblack = acl_create(ACL_TYPE_BLACK);
    connector->aclblack_free = acl_destroy;
    acl_add(connector->aclblack, "111", REJECT, D);
    zektest::Instance cc(connector, 0);
    QE* qe = qe_create();
    qe_option_replace(qe, QE_KEY_SOURCEADDR, "111");
    qe_option_replace(qe, QE_KEY_DESTADDR, "111");
    EXPECT_EQ(security_check(cc, qe, S), OK);
    EXPECT_EQ(security_check(cc, qe, D), REJECT);
    EXPECT_EQ(security_check(cc, qe, 2), OK);
    qe_free(qe);
}

// A refresh replaces the global lists while sessions screen: each
// screening sees one whole pair, old or new, and no list is read after it
// was freed.
TEST(Screening, RefreshReplacesGlobalListsWhileThreadsScreen)
{
    zektest::TempDir dir("zek-refresh");
    dir.write("a", "111\n");
    dir.write("b", "222\n");
    zektest::ConfBuilder first, second;
    first.text(CONF_BLACKLIST, dir.file("a").c_str());
    second.text(CONF_BLACKLIST, dir.file("b").c_str());
    acl_refresh_global(first.get());
    zektest::Connector connector("refresh");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> checks{0};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<zektest::Instance>> instances;
    for (int t = 0; t < 4; t++)
        instances.push_back(std::make_unique<zektest::Instance>(connector, t));
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, cc = instances[t]->cc] {
            while (!stop.load()) {
                int a = security_docheck(cc, "111", S);
                int b = security_docheck(cc, "333", S);
                if (b != OK || (a != OK && a != REJECT))
                    wrong++;
                checks++;
            }
        });
    for (int i = 0; i < 200; i++)
        acl_refresh_global(i % 2 == 0 ? second.get() : first.get());
    while (checks.load() < 1000)
        std::this_thread::yield();
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    acl_refresh_global(second.get());
    zektest::Instance cc(connector, 9);
    EXPECT_EQ(security_docheck(cc, "222", S), REJECT);
    EXPECT_EQ(security_docheck(cc, "111", S), OK);
    acl_cleanup_global();
    EXPECT_EQ(security_docheck(cc, "222", S), OK);
}

}  // namespace
