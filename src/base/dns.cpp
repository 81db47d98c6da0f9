/*
 * Finds the addresses to which mail for a domain is delivered and keeps count of how much may be
 * sent there. dns_setup builds a list of domain records, a request queue and worker threads. A
 * caller gets a record from dns_getlockeddomain and asks dns_lookup, which answers from the
 * record's cached hosts or queues a request and waits while a worker queries MX, AAAA, A and CNAME
 * records. A record's cache and counters are guarded by its own lock, which is taken after the
 * list's lock when both are needed. dns_shutdown has to come before dns_destroy, because workers
 * use the domain list.
 */
#include "base/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/listtype.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/timeutil.h"

namespace {

constexpr int MX_TTL_LIMIT = 3600;        /* MX hosts are trusted an hour */
constexpr int PLAIN_HOST_VALIDITY = 900;  /* a domain used as its own host */
// Seven days for the host, against one day for its address below. When the address runs out first,
// lookup_domain clears it and dns_lookupa adds it again from the host name, without asking a name
// server.
constexpr int LITERAL_HOST_VALIDITY = 604800;
constexpr int LITERAL_ADDR_VALIDITY = 86400;
// The first name has depth 0 and a depth above 10 is refused, so a chain may go through ten
// aliases. This is also what ends a loop of aliases that point at each other.
constexpr int MAX_CNAME_DEPTH = 10;
constexpr int PURGE_EVERY = 101;
constexpr int WORKER_WAIT_MSECS = 1000;

/* The "*" section. */
struct domain_defaults {
    int sessions = 1;
    // 0 means no limit, here and for mailsperminute: dns_throttleok tests these two only when they
    // are above 0.
    int mailspersession = 0;
    int mailsperminute = 0;
    int retrytime = 300;
    int port = 25;
};

list_t* domains = nullptr;
// Null again after dns_shutdown, while the domain list stays until dns_destroy. In between,
// dns_lookup can still answer from cached addresses but returns -1 where it would have to queue a
// request.
list_t* dnsqueue = nullptr;
pbuf_t* workers = nullptr;
// Read by domaininfo_create, so these values also apply to records made on demand long after
// dns_setup has returned.
domain_defaults defaults;
/* A worker that did not stop at shutdown may still touch its own record,
 * the queue and the domain list; they are then kept, reachable from here,
 * for the rest of the process. */
bool worker_left_running = false;
pbuf_t* kept = nullptr;

void keep(void* p)
{
    if (!kept)
        kept = pbuf_create(4, 8, PBUF_NOTOWNED);
    pbuf_append(kept, p);
}

// Null means the system resolver. It is atomic because the workers load it for every query while
// dns_set_query_func may store another one.
std::atomic<dns_query_func_t> query_func{nullptr};

time_t now_secs() { return xgetsecs2(__func__); }

int run_query(res_state state, const char* name, int type, unsigned char* answer, int anslen)
{
    dns_query_func_t func = query_func.load();
    if (func)
        return func(state, name, ns_c_in, type, answer, anslen);
    return res_nsearch(state, name, ns_c_in, type, answer, anslen);
}

/* Addresses are compared by family and address: connecting writes the
 * port into the caller's copy. */
bool same_address(const zek_ipaddr_t* a, const zek_ipaddr_t* b)
{
    if (a->addr.sa.sa_family != b->addr.sa.sa_family)
        return false;
    if (a->addr.sa.sa_family == AF_INET)
        return memcmp(&a->addr.sin.sin_addr, &b->addr.sin.sin_addr, sizeof(struct in_addr)) == 0;
    if (a->addr.sa.sa_family == AF_INET6)
        return memcmp(&a->addr.sin6.sin6_addr, &b->addr.sin6.sin6_addr, sizeof(struct in6_addr)) == 0;
    return false;
}

// bytes holds four bytes in network order, as they stand in record data or in a struct in_addr.
// The structure is zeroed first, so the port handed on is 0.
void set_ipv4(zek_ipaddr_t* addr, const void* bytes)
{
    zek_sockaddr_t sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin.sin_family = AF_INET;
    memcpy(&sa.sin.sin_addr, bytes, 4);
    ipaddr_set(addr, &sa, sizeof(sa.sin));
}

void set_ipv6(zek_ipaddr_t* addr, const void* bytes)
{
    zek_sockaddr_t sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6.sin6_family = AF_INET6;
    memcpy(&sa.sin6.sin6_addr, bytes, 16);
    ipaddr_set(addr, &sa, sizeof(sa.sin6));
}

const char* address_text(const zek_ipaddr_t* addr, char* buf, int size)
{
    ipaddr_name(addr, buf, size, 1);
    return buf;
}

/* A name of digits and dots only. */
bool is_numeric(const char* name)
{
    // This tests the characters, not the shape: "10.1" and "1..2" pass too. Callers therefore pair
    // it with parse_ipv4, which accepts nothing but four complete decimal parts.
    return *name && strspn(name, "0123456789.") == strlen(name);
}

bool parse_ipv4(const char* name, struct in_addr* in) { return inet_pton(AF_INET, name, in) == 1; }

/* Records. */

void mxrecord_free(void* p)
{
    auto* mx = static_cast<mxrecord_t*>(p);
    if (!mx)
        return;
    zek_free(mx->hostname);
    pbuf_free(mx->addresses);
    zek_free(mx);
}

// The new host belongs to d->records: the returned pointer is good until that list is cleared or
// the entry removed. The caller holds the record's lock, or is the only one to know the record.
mxrecord_t* mxrecord_add(domaininfo_t* d, const char* hostname, int prio, time_t vp)
{
    auto* mx = static_cast<mxrecord_t*>(zek_calloc(1, sizeof(mxrecord_t)));
    mx->hostname = xstrdup(hostname);
    mx->prio = prio;
    mx->vp = vp;
    mx->addresses = pbuf_create(4, 8, nullptr);
    pbuf_append(d->records, mx);
    return mx;
}

void mxrecord_addaddr(mxrecord_t* mx, const zek_ipaddr_t* addr, time_t vp)
{
    auto* a = static_cast<dnsaddr_t*>(zek_calloc(1, sizeof(dnsaddr_t)));
    a->vp = vp;
    ipaddr_copy(&a->addr, addr);
    pbuf_append(mx->addresses, a);
}

bool mxrecord_hasaddr(const mxrecord_t* mx, const zek_ipaddr_t* addr)
{
    for (int i = 0; i < pbuf_size(mx->addresses); i++) {
        auto* a = static_cast<dnsaddr_t*>(pbuf_getat(mx->addresses, i));
        if (a && same_address(&a->addr, addr))
            return true;
    }
    return false;
}

// The check for a duplicate is needed because lookup_addresses asks for AAAA and then for A, and a
// host that is itself an address comes through here both times.
void add_literal_ipv4(mxrecord_t* mx, const struct in_addr* in, time_t vp)
{
    zek_ipaddr_t addr;
    set_ipv4(&addr, in);
    if (!mxrecord_hasaddr(mx, &addr))
        mxrecord_addaddr(mx, &addr, vp);
}

// A setting comes from c when it is given there, else from the defaults; c is null for a domain
// without a configuration entry. The port has one step more: a port asked for by the caller wins
// over the configured one, which wins over the default.
domaininfo_t* domaininfo_create(const char* name, const dnsdomainconf_t* c, const vbuf_t* port)
{
    auto* d = static_cast<domaininfo_t*>(zek_calloc(1, sizeof(domaininfo_t)));
    d->domainname = xstrdup(name);
    d->lock = mutex_create2();
    d->records = pbuf_create(4, 8, mxrecord_free);
    auto pick = [](int value, int dflt) { return value == DNSCONF_UNSET ? dflt : value; };
    d->maxsessions = pick(c ? c->sessions : DNSCONF_UNSET, defaults.sessions);
    d->mailspersession = pick(c ? c->mailspersession : DNSCONF_UNSET, defaults.mailspersession);
    d->mailsperminute = pick(c ? c->mailsperminute : DNSCONF_UNSET, defaults.mailsperminute);
    d->retrytime = pick(c ? c->retrytime : DNSCONF_UNSET, defaults.retrytime);
    // The filter covers 60 seconds and exists only with a limit, which is the same condition under
    // which dns_throttleok consults it.
    if (d->mailsperminute > 0)
        d->minute_filter = error_filter_create(60, d->mailsperminute);
    vbuf_init0(&d->port);
    if (port && vbuf_length(port) > 0)
        vbuf_appendbuf(&d->port, port);
    else
        vbuf_appendint(&d->port, pick(c ? c->port : DNSCONF_UNSET, defaults.port));
    return d;
}

void domaininfo_free(void* p)
{
    auto* d = static_cast<domaininfo_t*>(p);
    if (!d)
        return;
    zek_free(d->domainname);
    mutex_destroy(d->lock);
    pbuf_free(d->records);
    error_filter_free(d->minute_filter);
    vbuf_freeptr(&d->port);
    zek_free(d);
}

/* List order: least recently requested first, then fewer sessions, then
 * records that may be purged before configured ones. */
int domain_compare(const void* pa, const void* pb)
{
    const auto* a = static_cast<const domaininfo_t*>(pa);
    const auto* b = static_cast<const domaininfo_t*>(pb);
    if (a->lookup != b->lookup)
        return a->lookup < b->lookup ? -1 : 1;
    // The session count itself changes while the record is in the list, which would upset the
    // order of a tree. The comparison uses this copy instead, which dns_getlockeddomain renews
    // while the record is taken out.
    if (a->listed_sessions != b->listed_sessions)
        return a->listed_sessions < b->listed_sessions ? -1 : 1;
    return (a->flags & DOMAININFO_CONFIGURED) - (b->flags & DOMAININFO_CONFIGURED);
}

struct domain_key {
    const char* name;
    const vbuf_t* port;
};

int domain_matches(const void* item, const void* arg)
{
    const auto* d = static_cast<const domaininfo_t*>(item);
    const auto* key = static_cast<const domain_key*>(arg);
    // The comparison is case-sensitive, so "Example.org" and "example.org" get separate records. A
    // null or empty port in the key matches a record on whatever port it has.
    if (strcmp(d->domainname, key->name) != 0)
        return 0;
    return !key->port || vbuf_length(key->port) == 0 || vbuf_compare(&d->port, key->port) == 0;
}

/* Takes an unused, unconfigured record's lock and keeps it for the purge;
 * never waits, as it runs under the list's operation lock. */
int domain_purgeable(const void* item, const void*)
{
    auto* d = const_cast<domaininfo_t*>(static_cast<const domaininfo_t*>(item));
    if (d->flags & DOMAININFO_CONFIGURED)
        return 0;
    if (pthread_mutex_trylock(&d->lock->mutex) != 0)
        return 0;
    // Each of the three counts stands for someone who still holds a pointer to the record: a
    // running session, an entry counted by dns_usedomain, or a request that request_free has not
    // yet given back.
    if (d->sessions == 0 && d->entries == 0 && d->requests == 0)
        return 1;
    mutex_unlock(d->lock);
    return 0;
}

/* Host names. */

bool valid_chars_and_shape(std::string_view name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (alnum)
            continue;
        if (c != '.' && c != '-')
            return false;
        // A dot or hyphen at the end is refused, so "example.org." with its final dot is no valid
        // name here. The test also keeps name[i + 1] below within the name.
        if (i + 1 == name.size())
            return false;
        bool label_start = i == 0 || name[i - 1] == '.';
        if (label_start)
            return false;
        char next = name[i + 1];
        /* A label may hold "--" (as the A-labels of international names
         * do) but never begins or ends with "-", and is never empty. */
        if (next == '.' || (c == '.' && next == '-'))
            return false;
    }
    return true;
}

/* The resolver. */

/* One answer in a buffer of its own. A truncated answer, or one that
 * claims more bytes than the buffer holds, is a failure: only the bytes
 * read may be parsed. */
struct dns_answer {
    // On the heap, since query_addresses keeps its answer alive while it follows an alias: a long
    // chain holds one such buffer for each level. msg points into the buffer, so parsed records
    // are good only as long as this object lives.
    std::unique_ptr<unsigned char[]> buf{new unsigned char[DNS_ANSWER_SIZE]};
    ns_msg msg;

    /* The name exists but has no record of the type asked for. */
    bool nodata = false;

    bool query(res_state state, const char* name, int type, const char* caller)
    {
        // The state is reused for many queries. Without the reset, a NO_DATA left by an earlier
        // name could make a later failure look like a domain that exists without MX records.
        state->res_h_errno = NETDB_SUCCESS;
        int len = run_query(state, name, type, buf.get(), DNS_ANSWER_SIZE);
        if (len < 0 && state->res_h_errno == NO_DATA)
            nodata = true;
        // Covers the resolver's -1 as well as an answer too short to hold a header, so the header
        // field read below lies within the bytes received.
        if (len < HFIXEDSZ)
            return false;
        if (len > DNS_ANSWER_SIZE || reinterpret_cast<const HEADER*>(buf.get())->tc) {
            xlog(LOG_WARNING, "%s: truncated DNS answer for %s (%d bytes), ignored\n", caller, name, len);
            return false;
        }
        return ns_initparse(buf.get(), len, &msg) == 0;
    }
    int count(ns_sect section) const { return ns_msg_count(msg, section); }
    int length() const { return (int)ns_msg_size(msg); }
    /* The name at data within this answer, or false. */
    bool expand(const unsigned char* data, char* name, int size) const
    {
        // Names in an answer may be compressed, with pointers back to earlier parts of the
        // message. That is why the start and end of the whole message are passed and not just the
        // record's data.
        return dn_expand(ns_msg_base(msg), ns_msg_end(msg), data, name, size) >= 0;
    }
};

/* The caller holds the record's lock. */
void add_plain_host(domaininfo_t* d, time_t now)
{
    xlog(LOG_DEBUG, "%s: Trying a plain A lookup for domain %s\n", __func__, d->domainname);
    // The host gets no addresses yet, which makes lookup_domain resolve it next. Existing records
    // are not cleared here: mx_search calls this with an empty list.
    mxrecord_add(d, d->domainname, 0, now + PLAIN_HOST_VALIDITY);
}

// Fills the empty record list with the domain's mail hosts, best first. True means that at least
// one host is there, if need be the domain itself; false means that the query or the parsing
// failed and the list is empty.
bool mx_search(res_state state, domaininfo_t* d)
{
    xlog(LOG_DEBUG2, "%s: Look for MX records for %s\n", __func__, d->domainname);
    dns_answer ans;
    time_t now = now_secs();
    if (!ans.query(state, d->domainname, ns_t_mx, __func__)) {
        /* The resolver reports an answer without MX records as a failure;
         * such a domain takes mail at its own address. */
        if (!ans.nodata)
            return false;
        add_plain_host(d, now);
        return true;
    }
    int answers = ans.count(ns_s_an);
    xlog(LOG_DEBUG2, "%s: Got dns header: %d bytes, %d queries, %d answers\n", __func__, ans.length(),
         ans.count(ns_s_qd), answers);
    if (answers == 0) {
        add_plain_host(d, now);
        return true;
    }
    pbuf_clear(d->records);
    for (int i = 0; i < answers; i++) {
        ns_rr rr;
        // One record that cannot be parsed discards the whole answer, so a half-read list is never
        // taken for the domain's full set of hosts.
        if (ns_parserr(&ans.msg, ns_s_an, i, &rr) != 0) {
            pbuf_clear(d->records);
            return false;
        }
        xlog(LOG_DEBUG2, "%s: Got type %d, xclass %d, ttl %ld, length %d\n", __func__, ns_rr_type(rr),
             ns_rr_class(rr), (long)ns_rr_ttl(rr), ns_rr_rdlen(rr));
        if (ns_rr_type(rr) != ns_t_mx)
            continue;
        char host[NS_MAXDNAME];
        // The data of an MX record is a two-byte preference followed by the host name, which takes
        // at least one byte: hence the minimum of 3 and the offset of 2.
        if (ns_rr_rdlen(rr) < 3 || !ans.expand(ns_rr_rdata(rr) + 2, host, sizeof(host))) {
            pbuf_clear(d->records);
            return false;
        }
        int pref = ns_get16(ns_rr_rdata(rr));
        if (!validhostname(host)) {
            xlog(LOG_DEBUG, "%s: Domain %s has invalid MX record %s, ignoring.\n", __func__, d->domainname, host);
            continue;
        }
        // The limit only shortens: a TTL of 86400 gives now + 3600, while a TTL of 300 gives now +
        // 300.
        long ttl = std::min<long>((long)ns_rr_ttl(rr), MX_TTL_LIMIT);
        mxrecord_t* mx = mxrecord_add(d, host, pref, now + ttl);
        xlog(LOG_DEBUG2, "%s: Got MX result pref=%d, len=%d: %s, nrecords=%d\n", __func__, pref,
             (int)strlen(host), host, pbuf_size(d->records));
        struct in_addr in;
        // With its address already in place, such a host is usable at once and lookup_domain need
        // not call dns_lookupa for it. The numeric form is known to parse, as validhostname has
        // refused the others.
        if (is_numeric(host) && parse_ipv4(host, &in))
            add_literal_ipv4(mx, &in, now + LITERAL_ADDR_VALIDITY);
    }
    int found = pbuf_size(d->records);
    xlog(LOG_DEBUG2, "%s: found %d mx records for %s\n", __func__, found, d->domainname);
    if (found == 0) {
        add_plain_host(d, now);
        return true;
    }
    // The lowest preference goes first, and the stable sort keeps equal ones in the order of the
    // answer: 20 a, 10 b, 10 c becomes b, c, a. lookup_domain depends on this, since it works on
    // entry 0.
    std::stable_sort(d->records->ptr, d->records->ptr + found, [](void* a, void* b) {
        return static_cast<mxrecord_t*>(a)->prio < static_cast<mxrecord_t*>(b)->prio;
    });
    return true;
}

// Declared ahead because the two functions call each other: query_addresses follows an alias by
// calling lookup_addresses one level deeper, which comes back with queries for the new name.
bool lookup_addresses(res_state state, mxrecord_t* mx, const char* host, int depth);

/* One query of type for host, adding what it answers to mx. */
bool query_addresses(res_state state, mxrecord_t* mx, const char* host, int type, int depth)
{
    if (depth > MAX_CNAME_DEPTH)
        return false;
    xlog(LOG_DEBUG, "%s: Looking for the ip address of %s, type %d\n", __func__, host, type);
    // Addresses are about to be added to the list, so the rotation starts over at its first entry.
    mx->current = 0;
    time_t now = now_secs();
    struct in_addr in;
    /* Names that are addresses already need no name server. */
    if (strcmp(host, "localhost") == 0 || (is_numeric(host) && parse_ipv4(host, &in))) {
        if (strcmp(host, "localhost") == 0)
            inet_pton(AF_INET, "127.0.0.1", &in);
        add_literal_ipv4(mx, &in, now + LITERAL_ADDR_VALIDITY);
        return true;
    }
    dns_answer ans;
    if (!ans.query(state, host, type, __func__))
        return false;
    int answers = ans.count(ns_s_an);
    xlog(LOG_DEBUG2, "%s: got dns header: %d bytes, %d queries, %d answers\n", __func__, ans.length(),
         ans.count(ns_s_qd), answers);
    // Holds the first valid alias of the answer. It is followed only when the answer left mx
    // without an address, since a resolver commonly sends the alias together with the addresses of
    // its target.
    char cname[NS_MAXDNAME] = "";
    for (int i = 0; i < answers; i++) {
        ns_rr rr;
        if (ns_parserr(&ans.msg, ns_s_an, i, &rr) != 0)
            return false;
        int rtype = ns_rr_type(rr);
        int rdlen = ns_rr_rdlen(rr);
        xlog(LOG_DEBUG2, "%s: Got type %d, xclass %d, ttl %ld, length %d\n", __func__, rtype, ns_rr_class(rr),
             (long)ns_rr_ttl(rr), rdlen);
        char text[INET6_ADDRSTRLEN];
        zek_ipaddr_t addr;
        // The length is checked along with the type because set_ipv6 copies 16 bytes, and set_ipv4
        // below 4, without looking at the size of the record data.
        if (rtype == ns_t_aaaa && rdlen == 16) {
            set_ipv6(&addr, ns_rr_rdata(rr));
            // The TTL of an address is used as it is, without the limit set for MX hosts. A TTL of
            // 0 still lets the address serve within the same second, as expiry is tested with vp
            // >= now.
            mxrecord_addaddr(mx, &addr, now + (time_t)ns_rr_ttl(rr));
            xlog(LOG_DEBUG2, "%s: Got AAAA result %s\n", __func__, address_text(&addr, text, sizeof(text)));
        } else if (rtype == ns_t_a && rdlen == 4) {
            set_ipv4(&addr, ns_rr_rdata(rr));
            mxrecord_addaddr(mx, &addr, now + (time_t)ns_rr_ttl(rr));
            xlog(LOG_DEBUG2, "%s: Got A result %s\n", __func__, address_text(&addr, text, sizeof(text)));
        } else if (rtype == ns_t_cname && !cname[0]) {
            char name[NS_MAXDNAME];
            if (!ans.expand(ns_rr_rdata(rr), name, sizeof(name)))
                return false;
            if (validhostname(name)) {
                xlog(LOG_DEBUG, "%s: Host %s has cname %s\n", __func__, host, name);
                snprintf(cname, sizeof(cname), "%s", name);
            } else {
                xlog(LOG_DEBUG, "%s: Host %s has invalid cname %s, ignored\n", __func__, host, name);
            }
        }
    }
    xlog(LOG_DEBUG2, "%s: Found %d addresses for host %s\n", __func__, pbuf_size(mx->addresses), host);
    // Counts what earlier queries for the same mx have added too: once AAAA has found something,
    // an answer to A that holds just an alias does not lead to a second walk along the chain.
    if (pbuf_size(mx->addresses) > 0)
        return true;
    if (!cname[0])
        return false;
    if (is_numeric(cname) && parse_ipv4(cname, &in)) {
        add_literal_ipv4(mx, &in, now + LITERAL_ADDR_VALIDITY);
        return true;
    }
    return lookup_addresses(state, mx, cname, depth + 1);
}

/* The addresses of host into mx: AAAA, then A, else through its canonical
 * name. */
bool lookup_addresses(res_state state, mxrecord_t* mx, const char* host, int depth)
{
    // The result is not used on purpose: A is asked in either case, so a host with both families
    // gets both. What this query finds is appended ahead of what the A query adds.
    query_addresses(state, mx, host, ns_t_aaaa, depth);
    if (query_addresses(state, mx, host, ns_t_a, depth))
        return true;
    /* A host with IPv6 addresses only is still reachable. */
    if (pbuf_size(mx->addresses) > 0)
        return true;
    // The last resort, for a name whose alias did not come with the answers to the address
    // queries.
    return query_addresses(state, mx, host, ns_t_cname, depth);
}

bool dns_lookupa(res_state state, mxrecord_t* mx)
{
    pbuf_clear(mx->addresses);
    return lookup_addresses(state, mx, mx->hostname, 0);
}

/* The worker's look-up of one domain, under the record's lock. */
int lookup_domain(res_state state, domaininfo_t* d, zek_ipaddr_t* result)
{
    // Allows one MX search per call. Cached hosts are tried first; if they all fail, the list runs
    // empty and one search refills it. If those hosts fail as well, the domain is put on hold
    // instead of being searched again. With a retry time of 300, dns_throttleok then refuses it
    // for the next 300 seconds.
    bool searched = false;
    for (;;) {
        if (pbuf_size(d->records) == 0) {
            if (searched || !mx_search(state, d)) {
                d->holduntil = now_secs() + d->retrytime;
                return -1;
            }
            searched = true;
        }
        auto* mx = static_cast<mxrecord_t*>(pbuf_getat(d->records, 0));
        for (;;) {
            // Cached addresses count only while the host entry itself is valid. Otherwise
            // dns_lookupa clears them and resolves the host name afresh, and a host that yields
            // nothing is dropped below.
            bool usable = (mx->vp >= now_secs() && pbuf_size(mx->addresses) > 0) || dns_lookupa(state, mx);
            if (!usable) {
                pbuf_clearat(d->records, 0);
                // Closes the gap left by the removed host, so that the next best one moves to
                // entry 0, where the outer loop looks for it.
                pbuf_compress(d->records);
                break;
            }
            if (mx->current >= pbuf_size(mx->addresses))
                mx->current = 0;
            auto* a = static_cast<dnsaddr_t*>(pbuf_getat(mx->addresses, mx->current));
            if (a->vp >= now_secs()) {
                // Takes the host's addresses in turn: with three of them and current at 2, entry 2
                // is returned and current becomes (2 + 1) % 3 = 0 for the next request.
                mx->current = (mx->current + 1) % pbuf_size(mx->addresses);
                ipaddr_copy(result, &a->addr);
                return 0;
            }
            xlog(LOG_DEBUG, "%s: An address for mx record %s expired.\n", __func__, mx->hostname);
            // One expired address discards the others of that host too. The inner loop then finds
            // the list empty and resolves the host again.
            pbuf_clear(mx->addresses);
        }
    }
}

/* The purge itself, on the list the caller names: a worker purges the
 * list it was started on. */
void purge_domains(list_t* list)
{
    if (!list)
        return;
    list_lock(list);
    while (list_size(list) > DNS_MAXDOMAINS) {
        auto* d = static_cast<domaininfo_t*>(list_extractbyfunc(list, domain_purgeable, nullptr));
        // Records in use, configured or locked at this moment are passed over, so the list may
        // stay above DNS_MAXDOMAINS until a later purge.
        if (!d)
            break;
        xlog(LOG_DEBUG, "%s: Purge domain info for `%s'\n", __func__, d->domainname);
        // domain_purgeable returned with this lock held. It has to be released before
        // domaininfo_free destroys it; nobody can find the record in between, as it has left the
        // list.
        mutex_unlock(d->lock);
        domaininfo_free(d);
    }
    list_unlock(list);
}

/* Requests. */

void request_free(dnsrequest_t* req)
{
    {
        mutex_guard guard(req->domaininfo->lock);
        // Once the count is given back and the lock released, a purge may free the record, so
        // nothing after this block may touch req->domaininfo.
        req->domaininfo->requests--;
    }
    zekcond_free(req->response);
    zek_free(req);
}

/* Gives the answer to the waiting caller, or frees a request whose caller
 * has left. */
void request_answer(dnsrequest_t* req, int rc, const zek_ipaddr_t* addr)
{
    zekcond_lock(req->response);
    req->rc = rc;
    if (rc == 0 && addr)
        ipaddr_copy(&req->addr, addr);
    req->answered = 1;
    // answered and abandoned are both set and tested under the response's lock, so one side alone
    // frees the request: the worker if the caller has left, otherwise the caller once it has read
    // the result.
    if (req->abandoned) {
        zekcond_unlock(req->response);
        request_free(req);
        return;
    }
    // The signal has to come before the unlock: as soon as the lock is free, the caller may wake,
    // take the result and free both the request and its response.
    zekcond_signal_locked(req->response);
    zekcond_unlock(req->response);
}

int is_request(const void* item, const void* arg) { return item == arg; }

/* Workers. */

bool stop_requested(dnsthread_t* self)
{
    mutex_guard guard(self->lock);
    return (self->state & ZEKTHREADSTATE_STOP) != 0;
}

void answer_one(res_state state, dnsrequest_t* req)
{
    domaininfo_t* d = req->domaininfo;
    xlog(LOG_DEBUG2, "%s: request for %s at %p, response at %p\n", __func__, d->domainname, (void*)req,
         (void*)req->response);
    zek_ipaddr_t addr;
    memset(&addr, 0, sizeof(addr));
    int rc;
    {
        mutex_guard guard(d->lock);
        rc = lookup_domain(state, d, &addr);
        xlog(LOG_DEBUG2, "%s: request for %s complete, waking up %p\n", __func__, d->domainname, (void*)req);
    }
    // Called after the record's lock is released, because request_free takes that lock again for
    // an abandoned request. From here on req may be gone and must not be used.
    request_answer(req, rc, &addr);
}

int dns_work(void* arg, zekthread_t* record)
{
    auto* self = static_cast<dnsthread_t*>(arg);
    /* Set-up holds the list lock until every worker is started. */
    list_lock(self->domains);
    list_unlock(self->domains);
    {
        mutex_guard guard(self->lock);
        // The stop bit is carried over, so a stop asked for before the worker got this far is not
        // lost when it reports itself idle.
        self->state = (thread_state_t)(ZEKTHREADSTATE_IDLE | (self->state & ZEKTHREADSTATE_STOP));
    }
    xlog(LOG_DEBUG, "%s: started DNS thread %d\n", __func__, self->instance);

    struct __res_state state;
    memset(&state, 0, sizeof(state));
    res_ninit(&state);
    // Queries go over TCP, and the connection stays open from one query to the next until
    // res_nclose. The state belongs to this worker alone, so the workers do not share a
    // connection.
    state.options |= RES_USEVC | RES_STAYOPEN;
    /* The registry's own shutdown also ends the worker. */
    zekthread_set_wakeup(record, zekthread_wake_list, self->queue);
    int answered = 0;
    while (!stop_requested(self) && !zekthread_stop_requested(record)) {
        auto* req = static_cast<dnsrequest_t*>(list_extractfirst(self->queue));
        if (req) {
            answer_one(&state, req);
            // A busy worker never reaches the idle purge below, so it also purges after answers
            // 101, 202 and so on.
            if (++answered % PURGE_EVERY == 0 && !stop_requested(self))
                purge_domains(self->domains);
            continue;
        }
        /* The extraction consumes a wake-up: a stop asked for since the
         * check above is seen here, and one asked for later ends the wait. */
        if (stop_requested(self) || zekthread_stop_requested(record))
            break;
        list_timedwait(self->queue, WORKER_WAIT_MSECS);
        if (list_size(self->queue) == 0 && !stop_requested(self))
            purge_domains(self->domains);
    }
    // Taken back before the state says DEAD, because dns_shutdown may destroy the queue that the
    // wake-up refers to once the workers have ended.
    zekthread_set_wakeup(record, nullptr, nullptr);
    res_nclose(&state);
    xlog(LOG_DEBUG, "%s: stopped\n", __func__);
    mutex_guard guard(self->lock);
    // The last use of the worker's own record apart from releasing its lock: dns_shutdown frees
    // the record when it reads DEAD.
    self->state = ZEKTHREADSTATE_DEAD;
    return 1;
}

dnsthread_t* dnsthread_create(int instance)
{
    auto* t = static_cast<dnsthread_t*>(zek_calloc(1, sizeof(dnsthread_t)));
    t->instance = instance;
    t->lock = mutex_create2();
    // The worker keeps its own pointers to the queue and the list, since dns_shutdown and
    // dns_destroy set the global ones to null while a worker that did not stop may still be using
    // them.
    t->queue = dnsqueue;
    t->domains = domains;
    return t;
}

void dnsthread_free(void* p)
{
    auto* t = static_cast<dnsthread_t*>(p);
    mutex_destroy(t->lock);
    zek_free(t);
}

void answer_queued_with_failure()
{
    while (auto* req = static_cast<dnsrequest_t*>(list_extractfirst(dnsqueue)))
        request_answer(req, -1, nullptr);
}

} // namespace

int validhostname(const char* name)
{
    if (!name || !valid_chars_and_shape(name))
        return 0;
    struct in_addr in;
    if (is_numeric(name) && !parse_ipv4(name, &in))
        return 0;
    return 1;
}

void dns_setup(const dnsconf_t* conf)
{
    // Calling this again has no effect, and a new configuration is not read, until dns_destroy has
    // reset the pointer.
    if (domains)
        return;
    domains = list_create2(LISTTYPE_AVL, domain_compare, domaininfo_free, __func__);
    // Unlike the domain list, the queue does not own its items: a request is freed by its caller
    // or by the worker that took it.
    dnsqueue = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    workers = pbuf_create(4, 8, PBUF_NOTOWNED);
    worker_left_running = false;
    list_lock(domains);
    defaults = domain_defaults{};
    if (conf) {
        const dnsdomainconf_t& star = conf->defaults;
        auto take = [](int value, int& into) {
            if (value != DNSCONF_UNSET)
                into = value;
        };
        take(star.sessions, defaults.sessions);
        take(star.mailspersession, defaults.mailspersession);
        take(star.mailsperminute, defaults.mailsperminute);
        take(star.retrytime, defaults.retrytime);
        take(star.port, defaults.port);
    }
    xlog(LOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n", __func__,
         defaults.sessions, defaults.mailspersession, defaults.mailsperminute, defaults.retrytime, defaults.port);
    for (int i = 0; conf && i < conf->ndomains; i++) {
        const dnsdomainconf_t* c = &conf->domains[i];
        // The "*" entry has no record of its own; its values come through conf->defaults, which
        // must be applied before this loop since domaininfo_create reads them.
        if (!c->name || strcmp(c->name, "*") == 0)
            continue;
        domaininfo_t* d = domaininfo_create(c->name, c, nullptr);
        d->flags |= DOMAININFO_CONFIGURED;
        list_insert(domains, d);
    }
    int threads = conf && conf->threads > 0 ? conf->threads : 1;
    xlog(LOG_DEBUG, "%s: Starting %d dns threads\n", __func__, threads);
    for (int i = 0; i < threads; i++) {
        dnsthread_t* t = dnsthread_create(i + 1);
        if (zekthread_create(dns_work, t) != 0) {
            xlog(LOG_WARNING, "%s: Could not create DNS thread %d\n", __func__, i);
            dnsthread_free(t);
            // Setup goes on with the workers started so far. With none at all, requests stay in
            // the queue until their callers run out of time and take them back.
            break;
        }
        pbuf_append(workers, t);
    }
    list_unlock(domains);
}

void dns_shutdown(void)
{
    int n = pbuf_size(workers);
    if (n == 0) {
        xlog(LOG_DEBUG, "%s: No DNS threads running.\n", __func__);
    } else {
        xlog(LOG_DEBUG, "%s: Signal all %d thread%s...\n", __func__, n, n == 1 ? "" : "s");
        for (int i = 0; i < n; i++) {
            auto* t = static_cast<dnsthread_t*>(pbuf_getat(workers, i));
            thread_stopone(t->lock, &t->state, dnsqueue);
        }
        for (int i = 0; i < n; i++) {
            auto* t = static_cast<dnsthread_t*>(pbuf_getat(workers, i));
            bool dead;
            {
                mutex_guard guard(t->lock);
                dead = t->state == ZEKTHREADSTATE_DEAD;
            }
            if (dead) {
                dnsthread_free(t);
                continue;
            }
            /* Still inside the resolver, most likely: it will read its own
             * record and the queue once it comes back. */
            xlog(LOG_WARNING, "%s: DNS thread %d did not stop, keeping its state\n", __func__, t->instance);
            keep(t);
            worker_left_running = true;
        }
    }
    pbuf_free(workers);
    workers = nullptr;
    // Callers may still be waiting for requests that no worker took. They get -1 now instead of
    // waiting out their time, and this has to happen while the queue still exists.
    answer_queued_with_failure();
    if (worker_left_running)
        keep(dnsqueue);
    else
        list_destroy(dnsqueue);
    dnsqueue = nullptr;
    if (n > 0)
        xlog(LOG_DEBUG, "%s: done\n", __func__);
}

void dns_destroy(void)
{
    xlog(LOG_DEBUG, "%s: enter, clearing %d domains\n", __func__, list_size(domains));
    // The flag is set by dns_shutdown, which must therefore have run before. A worker still inside
    // a look-up uses a record of this list, so the list is then kept.
    if (worker_left_running) {
        xlog(LOG_WARNING, "%s: a DNS thread did not stop, keeping the domains\n", __func__);
        keep(domains);
    } else {
        list_destroy(domains);
    }
    domains = nullptr;
    xlog(LOG_DEBUG, "%s: done\n", __func__);
}

// Returns the record for a domain with its lock held, creating it if there is none; the caller
// gives the lock back with dns_domainunlock. It waits for the record's lock while holding the
// list's lock, so a thread that already holds a record's lock must not call it: the two could wait
// for each other.
domaininfo_t* dns_getlockeddomain(const char* domainname, const vbuf_t* port)
{
    if (!validhostname(domainname)) {
        xlog(LOG_WARNING, "%s: Invalid hostname `%s'\n", __func__, xgetnotnull(domainname));
        return nullptr;
    }
    if (!domains)
        return nullptr;
    xlog(LOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", __func__, domainname, vbuf_notnull(port));
    list_lock(domains);
    domain_key key = {domainname, port};
    // The record is taken out and inserted again below because its sort keys change in between.
    // Asking for a configured domain on another port finds no match, and creates a separate record
    // with the default settings and that port.
    auto* d = static_cast<domaininfo_t*>(list_extractbyfunc(domains, domain_matches, &key));
    if (d) {
        xlog(LOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", __func__, domainname, vbuf_notnull(&d->port));
    } else {
        d = domaininfo_create(domainname, nullptr, port);
        xlog(LOG_DEBUG, "%s: Created entry for domain %s\n", __func__, domainname);
    }
    mutex_lock(d->lock);
    time_t now = now_secs();
    d->lookup = now;
    d->listed_sessions = d->sessions;
    list_insert(domains, d);
    list_unlock(domains);

    if (pbuf_size(d->records) == 0) {
        struct in_addr in;
        bool literal = is_numeric(domainname) && parse_ipv4(domainname, &in);
        bool local = strcmp(domainname, "localhost") == 0;
        if (local)
            inet_pton(AF_INET, "127.0.0.1", &in);
        // An address or "localhost" gets its host and address here, so dns_lookup finds them in
        // the cache and no worker is involved. This happens again whenever the list has run empty,
        // for instance after dns_failedaddr.
        if (literal || local) {
            mxrecord_t* mx = mxrecord_add(d, literal ? domainname : "127.0.0.1", 1, now + LITERAL_HOST_VALIDITY);
            add_literal_ipv4(mx, &in, now + LITERAL_ADDR_VALIDITY);
        }
    }
    xlog(LOG_DEBUG2, "%s: Looking for entry for domain %s done\n", __func__, domainname);
    return d;
}

void dns_domainlock(const domaininfo_t* domaininfo)
{
    if (domaininfo)
        mutex_lock(domaininfo->lock);
}

void dns_domainunlock(const domaininfo_t* domaininfo)
{
    if (domaininfo)
        mutex_unlock(domaininfo->lock);
}

void dns_usedomain(domaininfo_t* domaininfo)
{
    if (domaininfo)
        domaininfo->entries++;
}

void dns_releasedomain(domaininfo_t* domaininfo)
{
    if (!domaininfo)
        return;
    mutex_guard guard(domaininfo->lock);
    if (--domaininfo->entries == 0)
        xlog(LOG_DEBUG, "%s: No more entries for domain %s\n", __func__, domaininfo->domainname);
}

void dns_domainrelease(domaininfo_t* domaininfo)
{
    if (!domaininfo)
        return;
    mutex_guard guard(domaininfo->lock);
    // The count does not go below 0. The mail count is reset when the last session ends, so with
    // overlapping sessions the limit per session applies to their mails together.
    if (domaininfo->sessions > 0 && --domaininfo->sessions == 0)
        domaininfo->mailsthissession = 0;
}

int dns_throttleok(domaininfo_t* domaininfo, int lock)
{
    if (!domaininfo)
        return 0;
    // With lock 0 the guard gets no mutex, and the caller must already hold the record's lock. The
    // tests below change no counter; a sent mail is counted by dns_mailsent.
    mutex_guard guard(lock ? domaininfo->lock : nullptr);
    time_t now = now_secs();
    int ok = 1;
    if (now < domaininfo->holduntil) {
        xlog(LOG_DEBUG2, "%s: Domain %s locked for another %d seconds\n", __func__, domaininfo->domainname,
             (int)(domaininfo->holduntil - now));
        ok = 0;
    } else if (domaininfo->mailspersession > 0 && domaininfo->mailsthissession >= domaininfo->mailspersession) {
        xlog(LOG_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", __func__,
             domaininfo->domainname, domaininfo->mailspersession, domaininfo->mailsthissession == 1 ? "" : "s");
        ok = 0;
    } else if (domaininfo->mailsperminute > 0) {
        if (error_filter_above_limit(domaininfo->minute_filter, now)) {
            xlog(LOG_INFO, "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n",
                 __func__, domaininfo->domainname, domaininfo->mailsperminute);
            ok = 0;
        } else {
            xlog(LOG_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n", __func__,
                 domaininfo->domainname);
        }
    }
    return ok;
}

void dns_mailsent(domaininfo_t* domaininfo, time_t now)
{
    if (!domaininfo)
        return;
    mutex_guard guard(domaininfo->lock);
    domaininfo->mailsthissession++;
    error_filter_mark(domaininfo->minute_filter, now);
}

void dns_pause(domaininfo_t* domaininfo)
{
    if (!domaininfo)
        return;
    mutex_guard guard(domaininfo->lock);
    domaininfo->holduntil = now_secs() + domaininfo->retrytime;
}

// Removes a failed address from every host of the domain. With hosts a {1} and b {1, 2}, a failure
// of 1 drops a and leaves b with {2}, and the result is 0. If no host is left, the domain is put
// on hold and the result is -1.
int dns_failedaddr(domaininfo_t* domaininfo, zek_ipaddr_t* addr)
{
    if (!domaininfo || !addr)
        return -1;
    mutex_guard guard(domaininfo->lock);
    int hosts = pbuf_size(domaininfo->records);
    if (hosts == 0)
        return 0;
    char text[INET6_ADDRSTRLEN];
    xlog(LOG_DEBUG2, "%s: Clearing address %s from %d mx records\n", __func__, address_text(addr, text, sizeof(text)),
         hosts);
    for (int i = 0; i < pbuf_size(domaininfo->records); i++) {
        auto* mx = static_cast<mxrecord_t*>(pbuf_getat(domaininfo->records, i));
        int removed = 0;
        for (int k = pbuf_size(mx->addresses) - 1; k >= 0; k--) {
            auto* a = static_cast<dnsaddr_t*>(pbuf_getat(mx->addresses, k));
            if (a && same_address(&a->addr, addr)) {
                pbuf_clearat(mx->addresses, k);
                removed++;
            }
        }
        if (removed == 0)
            continue;
        pbuf_compress(mx->addresses);
        // The remaining addresses have moved up, so the old position may point elsewhere or past
        // the end.
        mx->current = 0;
        if (pbuf_size(mx->addresses) == 0)
            pbuf_clearat(domaininfo->records, i);
    }
    pbuf_compress(domaininfo->records);
    int rc = 0;
    if (pbuf_size(domaininfo->records) == 0) {
        domaininfo->holduntil = now_secs() + domaininfo->retrytime;
        rc = -1;
    }
    return rc;
}

// Gives the next address for the domain: 0 with addr set, -1 on failure or timeout,
// DNS_LOOKUP_STOPPED when stopfunc ended the wait. It takes the record's lock itself. The caller
// needs its own hold on the record, such as an entry, because the record is still read after the
// request has been given back.
int dns_lookup(domaininfo_t* domaininfo, zek_ipaddr_t* addr, int timeout, zek_func_stop_t stopfunc, void* obj)
{
    if (!addr)
        return -1;
    memset(addr, 0, sizeof(*addr));
    if (!domaininfo)
        return -1;
    xlog(LOG_DEBUG, "%s: find mx address for domain %s\n", __func__, domaininfo->domainname);
    char text[INET6_ADDRSTRLEN];
    mutex_guard guard(domaininfo->lock);
    auto* mx = static_cast<mxrecord_t*>(pbuf_getat(domaininfo->records, 0));
    time_t now = now_secs();
    if (mx && mx->vp >= now && pbuf_size(mx->addresses) > 0) {
        if (mx->current >= pbuf_size(mx->addresses))
            mx->current = 0;
        auto* a = static_cast<dnsaddr_t*>(pbuf_getat(mx->addresses, mx->current));
        if (a->vp >= now) {
            mx->current = (mx->current + 1) % pbuf_size(mx->addresses);
            ipaddr_copy(addr, &a->addr);
            guard.unlock();
            xlog(LOG_DEBUG, "%s: Found cached address %s for domain %s\n", __func__,
                 address_text(addr, text, sizeof(text)), domaininfo->domainname);
            return 0;
        }
    }
    if (!dnsqueue)
        return -1;
    // Counted before the lock is released: from then on this count keeps a purge from freeing the
    // record while the request refers to it.
    domaininfo->requests++;
    guard.unlock();

    auto* req = static_cast<dnsrequest_t*>(zek_calloc(1, sizeof(dnsrequest_t)));
    req->domaininfo = domaininfo;
    req->response = zekcond_create();
    req->rc = -1;
    // Locked before the request is queued, so a worker that finishes at once cannot post its
    // answer until the wait below has released the lock.
    zekcond_lock(req->response);
    list_insertx(dnsqueue, req);
    xlog(LOG_DEBUG2, "%s: request for %s at %p, response at %p\n", __func__, domaininfo->domainname, (void*)req,
         (void*)req->response);
    int rc = -1;
    bool stopped = false;
    // Waits in steps of a second, and only a step that ran out counts: a timeout of 30 means about
    // 30 seconds, with stopfunc asked after each step. Other wake-ups just test answered again. A
    // timeout of 0 does not wait at all.
    for (int waited = 0; !req->answered && waited < timeout;) {
        if (zekcond_wait(req->response, 1000) != ETIMEDOUT)
            continue;
        waited++;
        if (!req->answered && stopfunc && stopfunc(obj)) {
            stopped = true;
            break;
        }
    }
    if (req->answered) {
        rc = req->rc;
        if (rc == 0)
            ipaddr_copy(addr, &req->addr);
        zekcond_unlock(req->response);
        request_free(req);
    } else if (list_extractbyfunc(dnsqueue, is_request, req)) {
        // The request was still in the queue, so no worker has seen it and the caller can free it
        // directly.
        zekcond_unlock(req->response);
        request_free(req);
    } else {
        /* A worker holds it: the worker frees it when it is done. */
        req->abandoned = 1;
        zekcond_unlock(req->response);
    }
    if (stopped)
        rc = DNS_LOOKUP_STOPPED;
    xlog(LOG_DEBUG, "%s: Searched for domain `%s', got rc %d, address %s port %s\n", __func__,
         domaininfo->domainname, rc, rc == 0 ? address_text(addr, text, sizeof(text)) : "none",
         vbuf_notnull(&domaininfo->port));
    return rc;
}

void dns_purgedomains(void) { purge_domains(domains); }

// Takes effect with the next query of each worker; null brings back the system resolver.
void dns_set_query_func(dns_query_func_t func) { query_func.store(func); }
