#include "road/roaddomain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "connector/connectorrequeue.h"
#include "store/qedb.h"

namespace {

/* The destination domain of an entry and its port (empty: any). */
struct EntryDomain {
    std::string name;
    vbuf_t port;
    EntryDomain() { vbuf_init0(&port); }
    ~EntryDomain() { vbuf_freeptr(&port); }
    EntryDomain(const EntryDomain&) = delete;
    EntryDomain& operator=(const EntryDomain&) = delete;
};

bool ipv4_refused(const struct in_addr& in)
{
    uint32_t a = ntohl(in.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 0 || (a >> 16) == 0xA9FE;
}

bool ipv6_refused(const struct in6_addr& in6)
{
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
        struct in_addr in;
        std::memcpy(&in.s_addr, &in6.s6_addr[12], 4);
        return ipv4_refused(in);
    }
    return IN6_IS_ADDR_LOOPBACK(&in6) || IN6_IS_ADDR_UNSPECIFIED(&in6) || IN6_IS_ADDR_LINKLOCAL(&in6);
}

/* The host of an SMTP destination: after its at sign, else the
 * connector's DOMAIN option. */
bool smtp_domain(connector_t* c, const char* address, EntryDomain* out)
{
    const char* at = std::strrchr(address, '@');
    const char* domain = at != nullptr ? at + 1 : connector_option_get(c, QE_KEY_DOMAIN);
    if (domain == nullptr || domain[0] == '\0') {
        xlog(LOG_DEBUG, "%s: %s no mail domain for `%s'\n", __func__, c->name, address);
        return false;
    }
    out->name = domain;
    return true;
}

/* The host and port of the entry's DLRADDRESS, parsed once and kept. */
bool url_domain(connectorchild_t* cc, QE* qe, EntryDomain* out)
{
    bool fresh = false;
    if (qe_url(qe) == nullptr) {
        const char* address = qe_option_get(qe, QE_KEY_DLRADDRESS);
        if (address == nullptr)
            return false;
        qe_set_url(qe, url_create(address));
        if (qe_url(qe) == nullptr) {
            xlog(LOG_INFO, "%s: %s qe `%s' has a DLRADDRESS that does not parse\n", __func__, cc->nameno, qe_id_s(qe));
            return false;
        }
        fresh = true;
    }
    const char* host = vbuf_notnull(&qe_url(qe)->host);
    if (!connector_domain_host_ok(host)) {
        if (fresh)
            xlog(LOG_WARNING, "%s: %s qe `%s' names host `%s', which is not acceptable\n", __func__, cc->nameno,
                 qe_id_s(qe), host);
        return false;
    }
    out->name = host;
    vbuf_appendbuf(&out->port, &qe_url(qe)->port);
    return true;
}

bool entry_domain(connectorchild_t* cc, QE* qe, EntryDomain* out)
{
    connector_t* c = cc->connector;
    const char* address = c->subaddress != nullptr ? c->subaddress : qe_option_get(qe, QE_KEY_DESTADDR);
    if (address == nullptr)
        return false;
    if (c->protocol == PROTOCOL_SMTP)
        return smtp_domain(c, address, out);
    return url_domain(cc, qe, out);
}

/* Whether the entry belongs to the instance's current domain. */
bool of_domain(connectorchild_t* cc, QE* qe, domaininfo_t* current)
{
    if (qe_domaininfo(qe) != nullptr)
        return qe_domaininfo(qe) == current;
    EntryDomain d;
    if (!entry_domain(cc, qe, &d) || strcasecmp(d.name.c_str(), current->domainname) != 0)
        return false;
    return vbuf_length(&d.port) == 0 || std::strcmp(vbuf_notnull(&d.port), vbuf_notnull(&current->port)) == 0;
}

/* Gives back the session reserved for a remembered entry. */
void forget_remembered(qe_match_t* match)
{
    dns_domainrelease(match->result.domaininfo);
    match->result.domaininfo = nullptr;
    match->result.anotherdomain = nullptr;
}

/* The entry's domain record, locked; looked up (and counted) once. */
domaininfo_t* locked_record(connectorchild_t* cc, QE* qe)
{
    if (qe_domaininfo(qe) != nullptr) {
        dns_domainlock(qe_domaininfo(qe));
        return qe_domaininfo(qe);
    }
    EntryDomain d;
    if (!entry_domain(cc, qe, &d))
        return nullptr;
    domaininfo_t* record = dns_getlockeddomain(d.name.c_str(), &d.port);
    if (record == nullptr)
        return nullptr;
    qe_set_domaininfo(qe, record);
    dns_usedomain(record);
    return record;
}

int check_pred(const void* item, const void* arg)
{
    return checkmailqe(static_cast<QE*>(const_cast<void*>(item)), static_cast<qe_match_t*>(const_cast<void*>(arg)));
}

/* With nothing in the list: the store's entries one at a time. An entry
 * neither accepted nor given a reservation goes back unchanged: a skip
 * costs no try and no hold. The walk ends when the store hands back an
 * entry it gave before. */
QE* from_store(connectorchild_t* cc, qe_match_t* match)
{
    std::set<std::string> seen;
    for (QE* qe; (qe = qe_db_next(match)) != nullptr;) {
        if (connector_domainok(match, qe) || match->result.anotherdomain == qe)
            return qe;
        bool again = !seen.insert(qe_id_s(qe)).second;
        connector_addqe(cc->connector, qe);
        if (again)
            break;
    }
    return nullptr;
}

}  // namespace

int connector_domain_host_ok(const char* host)
{
    if (host == nullptr || host[0] == '\0')
        return 0;
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    while (!h.empty() && h.back() == '.')
        h.pop_back();
    const std::string local = "localhost";
    if (strcasecmp(h.c_str(), local.c_str()) == 0)
        return 0;
    if (h.size() > local.size() && strcasecmp(h.c_str() + h.size() - local.size() - 1, ".localhost") == 0)
        return 0;
    struct in_addr in;
    if (inet_aton(h.c_str(), &in) != 0)
        return ipv4_refused(in) ? 0 : 1;
    struct in6_addr in6;
    if (inet_pton(AF_INET6, h.c_str(), &in6) == 1)
        return ipv6_refused(in6) ? 0 : 1;
    return 1;
}

int connector_domain_addr_ok(const zek_ipaddr_t* addr)
{
    if (addr == nullptr)
        return 0;
    if (addr->addr.sa.sa_family == AF_INET)
        return ipv4_refused(addr->addr.sin.sin_addr) ? 0 : 1;
    if (addr->addr.sa.sa_family == AF_INET6)
        return ipv6_refused(addr->addr.sin6.sin6_addr) ? 0 : 1;
    return 0;
}

int connector_domainok(qe_match_t* match, QE* qe)
{
    connectorchild_t* cc = match->cc;
    domaininfo_t* current = cc->domaininfo;
    if (current != nullptr && of_domain(cc, qe, current)) {
        if (!dns_throttleok(current, 1))
            return 0;
        forget_remembered(match);
        return 1;
    }
    if (match->result.anotherdomain != nullptr)
        return 0;
    domaininfo_t* record = locked_record(cc, qe);
    if (record == nullptr)
        return 0;
    if (record->sessions < record->maxsessions && dns_throttleok(record, 0)) {
        match->result.anotherdomain = qe;
        record->sessions++;
        match->result.domaininfo = record;
    }
    dns_domainunlock(record);
    return 0;
}

int checkmailqe(QE* qe, qe_match_t* match)
{
    return qe_oktosend(qe, match) && connector_domainok(match, qe) ? 1 : 0;
}

QE* connector_getmailqe_match(connectorchild_t* cc, list_t* list, qe_match_t* match)
{
    QE* qe = nullptr;
    if (list != nullptr) {
        list_lock(list);
        qe = static_cast<QE*>(list_extractbyfunc(list, check_pred, match));
        if (qe == nullptr && match->result.anotherdomain != nullptr)
            qe = static_cast<QE*>(list_extract(list, match->result.anotherdomain));
        list_unlock(list);
    }
    bool empty = list == nullptr || (qe == nullptr && match->result.anotherdomain == nullptr);
    if (empty && (match->flags & QE_MATCH_NOSTORE) == 0)
        qe = from_store(cc, match);
    if (qe != nullptr)
        xlog(LOG_DEBUG, "%s: %s returning qe `%s'%s\n", __func__, cc->nameno, qe_id_s(qe),
             qe == match->result.anotherdomain ? " for another domain" : "");
    return qe;
}

QE* connector_getmailqe(connectorchild_t* cc, list_t* list, domaininfo_t** domain, const struct timeval* now,
                        int flags, struct timeval* next)
{
    qe_match_t match;
    qe_match_init(&match, cc, flags, now);
    match.next = next;
    QE* qe = connector_getmailqe_match(cc, list, &match);
    if (qe != nullptr && qe == match.result.anotherdomain && domain != nullptr)
        *domain = match.result.domaininfo;
    else
        dns_domainrelease(match.result.domaininfo);
    qe_match_free(&match);
    return qe;
}

int connector_domain_fd_ok(IoData* FD)
{
    BUFF* fb = FD != nullptr ? fd_fb_get(FD) : nullptr;
    zek_ipaddr_t peer = {};
    peer.addrlen = sizeof peer.addr;
    bool known = fb != nullptr && fb->fd >= 0 && getpeername(fb->fd, &peer.addr.sa, &peer.addrlen) == 0;
    if (FD != nullptr)
        fd_fb_release(FD, fb);
    return known && connector_domain_addr_ok(&peer) != 0 ? 1 : 0;
}

int connector_domain_peer_ok(connectorchild_t* cc)
{
    return cc != nullptr ? connector_domain_fd_ok(cc->FD) : 0;
}
