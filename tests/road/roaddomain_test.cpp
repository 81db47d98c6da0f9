#include "road/roaddomain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/threadtype.h"
#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/testsupport.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* The thread registry the DNS workers are started through. */
class Threads : public ::testing::Environment {
public:
    void SetUp() override { zekthread_init(); }
    void TearDown() override { zekthread_shutdown(); }
};
const auto* threads = zektest::add_environment(new Threads);

dnsdomainconf_t domain_conf(const char* name, int sessions, int mailspersession)
{
    return {name, sessions, mailspersession, DNSCONF_UNSET, DNSCONF_UNSET, DNSCONF_UNSET};
}

/* Entries the store hands out when the lists are empty. */
std::vector<QE*> store_entries;
int store_asked = 0;

QE* store_next(qe_match_t*)
{
    store_asked++;
    if (store_entries.empty())
        return nullptr;
    QE* qe = store_entries.front();
    store_entries.erase(store_entries.begin());
    return qe;
}

class DomainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        static const dnsdomainconf_t configured[] = {domain_conf("a.example", 2, 1)};
        dnsconf_t conf = {1, domain_conf("*", 2, 0), configured, 1};
        dns_setup(&conf);
        out = zektest::registered("out", CONNECTOR_TYPE_OUTGOING);
        out->protocol = PROTOCOL_SMTP;
        connector_setflags(out, 0, CONNECTOR_FLAGBIT_MX);
        cc = std::make_unique<FakeInstance>(out, 0);
        store = *qe_db_backend;
        store.next = store_next;
        saved_backend = qe_db_backend;
        qe_db_backend = &store;
        store_entries.clear();
        store_asked = 0;
    }
    void TearDown() override
    {
        qe_db_backend = saved_backend;
        for (QE* qe : store_entries)
            qe_free2(qe, 0);
        store_entries.clear();
        zektest::drop_queues(out);
        cc.reset();
        orphans_cleanup();
        connector_registry_clear();
        dns_shutdown();
        dns_destroy();
        zekd.persistfiles = 1;
    }
    domaininfo_t* record(const char* name, const char* port = "")
    {
        vbuf_t p;
        vbuf_init0(&p);
        vbuf_append(&p, port);
        domaininfo_t* d = dns_getlockeddomain(name, &p);
        vbuf_freeptr(&p);
        if (d != nullptr)
            dns_domainunlock(d);
        return d;
    }
    QE* mail(long long id, const char* dest)
    {
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_DESTADDR, dest);
        return qe;
    }
    QE* http(long long id, const char* dlraddress)
    {
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670");
        qe_option_replace(qe, QE_KEY_DLRADDRESS, dlraddress);
        return qe;
    }
    void queue(QE* qe) { ASSERT_EQ(0, connector_add_to_user(out, qe, 0, 1)); }
    list_t* list()
    {
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, QUEUE_SHARED_KEY);
        list_t* l = connector_getqueue_for(out, &key, 1);
        vbuf_freeptr(&key);
        return l;
    }
    /* One selection; the id taken ("" for none) and the domain handed on. */
    std::string select(domaininfo_t** domain)
    {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timeval next = {now.tv_sec + 1, now.tv_usec};
        QE* qe = connector_getmailqe(cc->cc, list(), domain, &now, 0, &next);
        std::string id = qe != nullptr ? qe_id_s(qe) : "";
        qe_free2(qe, 0);
        return id;
    }

    connector_t* out = nullptr;
    std::unique_ptr<FakeInstance> cc;
    qe_db_ops_t store = {};
    const qe_db_ops_t* saved_backend = nullptr;
};

TEST_F(DomainTest, InstanceStaysOnItsDomainAndGivesBackTheReservation)
{
    domaininfo_t* a = record("a.example");
    domaininfo_t* b = record("b.example");
    cc->cc->domaininfo = a;
    queue(mail(1, "x@b.example"));
    queue(mail(2, "y@a.example"));
    domaininfo_t* domain = nullptr;
    EXPECT_EQ("2", select(&domain));
    EXPECT_EQ(nullptr, domain) << "no switch";
    EXPECT_EQ(0, b->sessions) << "the reservation made for b is given back";
    EXPECT_EQ(1, list_size(list()));
}

TEST_F(DomainTest, ThrottledDomainSwitchesToAnotherWithAFreeSession)
{
    domaininfo_t* a = record("a.example");
    a->mailsthissession = 1;
    cc->cc->domaininfo = a;
    queue(mail(1, "y@a.example"));
    queue(mail(2, "x@b.example"));
    domaininfo_t* domain = nullptr;
    EXPECT_EQ("2", select(&domain));
    domaininfo_t* b = record("b.example");
    EXPECT_EQ(b, domain);
    EXPECT_EQ(1, b->sessions) << "one session reserved for the switch";
}

TEST_F(DomainTest, TwoEntriesOfOneDomainReserveOneSession)
{
    queue(mail(1, "x@b.example"));
    queue(mail(2, "z@b.example"));
    domaininfo_t* domain = nullptr;
    EXPECT_EQ("1", select(&domain));
    ASSERT_NE(nullptr, domain);
    EXPECT_STREQ("b.example", domain->domainname);
    EXPECT_EQ(1, domain->sessions);
}

/* The instance's selection reaches this choice through the road's record
 * of waiting entries: the switch and its reservation come out of the
 * framework's own selection. */
TEST_F(DomainTest, InstanceSelectionSwitchesThroughTheRoadsRecord)
{
    ASSERT_EQ(connector_getmailqe_match, connector_road_queues()->mail_entry);
    domaininfo_t* a = record("a.example");
    a->mailsthissession = 1;
    cc->cc->domaininfo = a;
    queue(mail(1, "y@a.example"));
    queue(mail(2, "x@b.example"));
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timeval next = {now.tv_sec + 1, now.tv_usec};
    domaininfo_t* domain = nullptr;
    QE* qe = connector_getqeorwait(cc->cc, 0, &domain, &now, nullptr, &next);
    ASSERT_NE(nullptr, qe);
    EXPECT_STREQ("2", qe_id_s(qe));
    qe_free2(qe, 0);
    domaininfo_t* b = record("b.example");
    EXPECT_EQ(b, domain);
    EXPECT_EQ(1, b->sessions) << "one session reserved for the switch";
    EXPECT_EQ(1, list_size(list())) << "a's entry waits";
}

TEST_F(DomainTest, ReservationWithoutTakerIsGivenBack)
{
    queue(mail(1, "x@b.example"));
    EXPECT_EQ("1", select(nullptr));
    EXPECT_EQ(0, record("b.example")->sessions);
}

TEST_F(DomainTest, SmtpAddressWithoutDomainWaitsForTheConnectorsDomain)
{
    queue(mail(1, "nobody"));
    domaininfo_t* domain = nullptr;
    EXPECT_EQ("", select(&domain));
    EXPECT_EQ(1, list_size(list())) << "the entry stays queued";
    connector_option_add(out, QE_KEY_DOMAIN, "c.example");
    EXPECT_EQ("1", select(&domain));
    ASSERT_NE(nullptr, domain);
    EXPECT_STREQ("c.example", domain->domainname);
}

TEST_F(DomainTest, UrlEntriesAreGroupedByHostAndPort)
{
    out->protocol = PROTOCOL_HTTP;
    domaininfo_t* current = record("h.example", "8080");
    cc->cc->domaininfo = current;
    queue(http(1, "http://h.example:9090/a"));
    queue(http(2, "http://h.example:8080/b"));
    domaininfo_t* domain = nullptr;
    EXPECT_EQ("2", select(&domain));
    EXPECT_EQ(nullptr, domain);
    EXPECT_EQ("1", select(&domain)) << "the other port is another domain";
    ASSERT_NE(nullptr, domain);
    EXPECT_NE(current, domain);
    EXPECT_STREQ("9090", vbuf_notnull(&domain->port));
}

TEST_F(DomainTest, ReportAddressOfThisMachineIsRefused)
{
    out->protocol = PROTOCOL_HTTP;
    const char* refused[] = {"http://127.0.0.1/r",     "http://localhost:80/r", "http://[::1]/r",
                             "http://169.254.1.1/r",   "http://0.0.0.0/r",      "http://127.1/r",
                             "http://LOCALHOST./r",    "http://[::ffff:127.0.0.1]/r", "http://[fe80::1]/r"};
    long long id = 1;
    for (const char* address : refused)
        queue(http(id++, address));
    domaininfo_t* domain = nullptr;
    EXPECT_EQ("", select(&domain));
    EXPECT_EQ(static_cast<int>(std::size(refused)), list_size(list())) << "nothing is lost";
    queue(http(id, "http://example.net/r"));
    EXPECT_EQ(std::to_string(id), select(&domain));
}

TEST_F(DomainTest, HostAndAddressChecks)
{
    struct Case {
        const char* host;
        int ok;
    } hosts[] = {{"example.net", 1}, {"10.1.2.3", 1}, {"2001:db8::1", 1}, {"127.0.0.2", 0},
                 {"a.localhost", 0}, {"", 0},         {"::", 0},          {"[::1]", 0}};
    for (const auto& c : hosts)
        EXPECT_EQ(c.ok, connector_domain_host_ok(c.host)) << c.host;
    zek_ipaddr_t addr = {};
    addr.addr.sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.addr.sin.sin_addr);
    EXPECT_EQ(0, connector_domain_addr_ok(&addr));
    inet_pton(AF_INET, "192.0.2.7", &addr.addr.sin.sin_addr);
    EXPECT_EQ(1, connector_domain_addr_ok(&addr));
    zek_ipaddr_t addr6 = {};
    addr6.addr.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::2", &addr6.addr.sin6.sin6_addr);
    EXPECT_EQ(0, connector_domain_addr_ok(&addr6));
    EXPECT_EQ(connector_domain_addr_ok, connector_road_queues()->domain_addr_ok)
        << "the framework's connect asks the same check";
}

TEST_F(DomainTest, StoreEntryThatDoesNotFitGoesBackUnchanged)
{
    domaininfo_t* full = record("full.example");
    full->sessions = full->maxsessions;
    QE* skipped = mail(1, "x@full.example");
    skipped->tries = 2;
    store_entries = {skipped};
    domaininfo_t* domain = nullptr;
    EXPECT_EQ("", select(&domain));
    std::vector<QE*> back;
    for (QE* qe; (qe = static_cast<QE*>(list_extractfirst(list()))) != nullptr;)
        back.push_back(qe);
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(2, back[0]->tries) << "a skip costs no try";
    EXPECT_EQ(1000, qe_holduntil_secs(back[0])) << "and no hold";
    qe_free2(back[0], 0);

    store_entries = {mail(2, "x@b.example")};
    EXPECT_EQ("2", select(&domain)) << "a store entry that got a reservation is taken";
    EXPECT_STREQ("b.example", domain->domainname);
}

}  // namespace
