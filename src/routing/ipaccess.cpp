/*
 * Decides whether a peer's address is admitted, by comparing its leading bits with lists of
 * address prefixes. List text is split into items, each host is resolved by getaddrinfo, and each
 * address found becomes one entry. ipaccess_peer_allowed joins the parts: the global deny list
 * first, then the global allow list, then the connector's own list. The global lists and the
 * localhost switch are set by ipaccess_refresh, which frees the old lists at once, so no thread
 * may be reading them then.
 */
#include "routing/ipaccess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"
#include "base/vbuf.h"

namespace {

/* The global lists: replaced only by ipaccess_refresh while the
 * instances are paused, read by session threads without a lock. */
pbuf_t* ip_deny = nullptr;
pbuf_t* ip_allow = nullptr;
// Above 0 admits the local host. Accessed with relaxed loads and stores, as it guards no other
// data.
int permit_localhost = 0;

// freeaddrinfo releases the whole chain, so one owner of the first node is enough.
struct addrinfo_deleter {
    void operator()(struct addrinfo* ai) const { freeaddrinfo(ai); }
};

/* The numeric text of an address, for log lines. */
std::string ipaddr_text(const zek_ipaddr_t* addr)
{
    // Stays empty for a family other than IPv4 and IPv6, so such an address equals no numeric
    // text.
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->addr.sa.sa_family == AF_INET)
        inet_ntop(AF_INET, &addr->addr.sin.sin_addr, text, sizeof text);
    else if (addr->addr.sa.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &addr->addr.sin6.sin6_addr, text, sizeof text);
    return text;
}

/* The raw address bytes of a socket address and their count (4 or 16). */
const unsigned char* ipaddr_bytes(const zek_ipaddr_t* addr, int* len)
{
    // The pointer leads into addr and lives only as long as it does. The bytes are in network
    // order, so byte 0 holds the leading bits a prefix compares first.
    if (addr->addr.sa.sa_family == AF_INET) {
        *len = 4;
        return reinterpret_cast<const unsigned char*>(&addr->addr.sin.sin_addr);
    }
    if (addr->addr.sa.sa_family == AF_INET6) {
        *len = 16;
        return reinterpret_cast<const unsigned char*>(&addr->addr.sin6.sin6_addr);
    }
    *len = 0;
    return nullptr;
}

/* Appends one entry for a resolved address; -1 when width is wider than
 * the family's address (the entry would otherwise compare past it). */
int ipaccess_append(pbuf_t* list, const struct sockaddr* sa, socklen_t salen, int width, const char* host)
{
    int maxwidth = sa->sa_family == AF_INET ? 32 : 128;
    if (width > maxwidth) {
        xlog(LOG_ERROR, "%s: prefix width %d of `%s' is wider than its address (%d bits)\n", "ipaccess_add", width,
             host, maxwidth);
        return -1;
    }
    ipaccess_t* entry = static_cast<ipaccess_t*>(zek_calloc(1, sizeof(ipaccess_t)));
    memcpy(&entry->addr.addr, sa, salen);
    entry->addr.addrlen = salen;
    // A negative width becomes the full 32 or 128 bits. Width 0 is kept and matches every address
    // of the same family.
    entry->ipwidth = static_cast<unsigned>(width < 0 ? maxwidth : width);
    pbuf_append(list, entry);
    return 0;
}

int is_numeric_host(const char* host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

/* 1 when addr lies in the entry's prefix. */
int ipaccess_findaccess(const ipaccess_t* entry, const zek_ipaddr_t* addr)
{
    // An IPv4 entry does not match an address held as AF_INET6, even an IPv4-mapped one.
    if (entry->addr.addr.sa.sa_family != addr->addr.sa.sa_family)
        return 0;
    int len = 0;
    const unsigned char* want = ipaddr_bytes(&entry->addr, &len);
    const unsigned char* have = ipaddr_bytes(addr, &len);
    if (want == nullptr)
        return 0;
    unsigned whole = entry->ipwidth / 8;
    unsigned rest = entry->ipwidth % 8;
    xlog(LOG_DEBUG, "%s: Comparing %d bytes from ip %s (family %d) with %s/%u (family %d)\n", "ipaccess_findaccess",
         static_cast<int>(whole), ipaddr_text(addr).c_str(), addr->addr.sa.sa_family,
         ipaddr_text(&entry->addr).c_str(), entry->ipwidth, entry->addr.addr.sa.sa_family);
    if (whole > static_cast<unsigned>(len) || memcmp(want, have, whole) != 0)
        return 0;
    // Needed before the masked compare: with a full width such as /32, want[whole] would lie past
    // the last address byte.
    if (rest == 0)
        return 1;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (want[whole] & mask) == (have[whole] & mask);
}

/* The prefix width of an item ("addr/bits"), -1 without one; -2 when the
 * bits are not a decimal number of at most three digits. */
int item_width(std::string_view bits)
{
    // Three digits cannot overflow the int. A number such as 999 passes here and is refused later
    // against the address family. An item ending in "/" has empty bits and is refused.
    if (bits.empty() || bits.size() > 3)
        return -2;
    int width = 0;
    for (char c : bits) {
        if (c < '0' || c > '9')
            return -2;
        width = width * 10 + (c - '0');
    }
    return width;
}

/* Adds one item of an IP list text; -1 when it is refused. */
int accessaddr_add_item(pbuf_t* list, std::string_view item)
{
    std::string host(item.substr(0, item.find('/')));
    int width = -1;
    if (item.find('/') != std::string_view::npos) {
        width = item_width(item.substr(item.find('/') + 1));
        if (width == -2) {
            xlog(LOG_ERROR, "%s: invalid number of bits in %.*s\n", "accessaddr_parse_to_pbuf",
                 static_cast<int>(item.size()), item.data());
            return -1;
        }
    }
    xlog(LOG_DEBUG, "%s: addr=%s bits=%d\n", "accessaddr_parse_to_pbuf", host.c_str(), width);
    if (ipaccess_add(list, host.c_str(), width) != 0) {
        xlog(LOG_ERROR, "%s: Invalid format: %.*s.\n", "accessaddr_parse_to_pbuf", static_cast<int>(item.size()),
             item.data());
        return -1;
    }
    return 0;
}

// Gathers all values of the key into one list. The slot stays NULL when the key has no value.
// Items that are refused are logged and left out, and the refresh goes on.
void replace_list(pbuf_t** slot, dynconf3_t* conf, conf_name_t key)
{
    pbuf_free(*slot);
    *slot = nullptr;
    pbuf_t* values = pbuf_create(4, 4, [](void* v) { vbuf_destroy(static_cast<vbuf_t*>(v)); });
    dynconf3_append_pbuf(conf, key, CONF_TYPE_STRING, values);
    for (int i = 0; i < pbuf_size(values); i++)
        accessaddr_parse_to_pbuf(vbuf_tostring(static_cast<vbuf_t*>(pbuf_getat(values, i))), slot);
    pbuf_free(values);
}

}  // namespace

int ipaccess_add(pbuf_t* list, const char* host, int width)
{
    if (list == nullptr || host == nullptr)
        return -1;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may return the same address once per type, and the list
    // would hold duplicates.
    hints.ai_socktype = SOCK_STREAM;
    /* A numeric address needs no configured interface of its family. */
    hints.ai_flags = is_numeric_host(host) ? AI_NUMERICHOST : (AI_ALL | AI_ADDRCONFIG);
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    // Takes ownership before the result is checked, so every return below frees the chain; on
    // failure found is still NULL.
    std::unique_ptr<struct addrinfo, addrinfo_deleter> guard(found);
    if (rc != 0) {
        xlog(LOG_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", "ipaccess_add", host, errno, rc,
             gai_strerror(rc));
        return -1;
    }
    // One refused address does not stop the loop. A name with an IPv4 and an IPv6 address and
    // width 64 gains its IPv6 entry and still returns -1.
    int result = 0;
    for (struct addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        if (ipaccess_append(list, ai->ai_addr, ai->ai_addrlen, width, host) != 0)
            result = -1;
    }
    return result;
}

int accessaddr_parse_to_pbuf(const char* text, pbuf_t** list)
{
    if (text == nullptr || list == nullptr)
        return 0;
    // Created before any item is read, so a text whose items are all refused gives an empty list,
    // not NULL. ipaccess_peer_allowed treats NULL as no restriction, while an empty list matches
    // nobody.
    if (*list == nullptr)
        *list = pbuf_create(16, 16, nullptr);
    int result = 0;
    std::string_view rest(text);
    static constexpr std::string_view separators = " \t\r\n,";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(separators);
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(separators);
        std::string_view item = rest.substr(0, end);
        if (accessaddr_add_item(*list, item) != 0)
            result = -1;
        // Removes only the item; the separator after it is skipped by the next round, and at the
        // end of the text rest becomes empty and the loop stops.
        rest.remove_prefix(item.size());
    }
    return result;
}

namespace {

/* Whether PERMIT_LOCALHOST admits addr: it is 127.0.0.1 or ::1. */
bool localhost_permitted(const zek_ipaddr_t* addr)
{
    if (ZEK_RELAXED_LOAD(permit_localhost) <= 0)
        return false;
    std::string text = ipaddr_text(addr);
    xlog(LOG_DEBUG2, "%s: check ip address `%s'\n", "ipaccess_isok", text.c_str());
    return text == "127.0.0.1" || text == "::1";
}

}  // namespace

int ipaccess_isok(const pbuf_t* list, const zek_ipaddr_t* addr)
{
    if (addr == nullptr)
        return 0;
    if (localhost_permitted(addr))
        return 1;
    return ipaccess_listed(list, addr);
}

// Entries are tried in order and the first match ends the search. All entries only add addresses,
// so their order does not change the answer.
int ipaccess_listed(const pbuf_t* list, const zek_ipaddr_t* addr)
{
    if (addr == nullptr)
        return 0;
    for (int i = 0; i < pbuf_size(list); i++)
        if (ipaccess_findaccess(static_cast<const ipaccess_t*>(pbuf_getat(list, i)), addr))
            return 1;
    return 0;
}

/* PERMIT_LOCALHOST admits the local host whatever IP_DENY says: a deny
 * list is asked whether an address is on it, and "permitted" is not. */
int ipaccess_globally_denied(const zek_ipaddr_t* addr)
{
    if (addr == nullptr || localhost_permitted(addr))
        return 0;
    return ipaccess_listed(ip_deny, addr);
}

int ipaccess_globally_allowed(const zek_ipaddr_t* addr)
{
    return ipaccess_isok(ip_allow, addr);
}

// The order decides conflicts: an address on both global lists is refused, and one on the global
// allow list gets in even if the connector's list lacks it.
int ipaccess_peer_allowed(const pbuf_t* list, const zek_ipaddr_t* addr)
{
    if (ipaccess_globally_denied(addr))
        return 0;
    if (ipaccess_globally_allowed(addr))
        return 1;
    return list == nullptr || ipaccess_isok(list, addr) ? 1 : 0;
}

void ipaccess_refresh(dynconf3_t* conf)
{
    // A configuration without the key stores 0, which switches the localhost exception off.
    ZEK_RELAXED_STORE(permit_localhost, static_cast<int>(dynconf3_get_long_value(conf, CONF_PERMIT_LOCALHOST, 0)));
    replace_list(&ip_deny, conf, CONF_IP_DENY);
    replace_list(&ip_allow, conf, CONF_IP_ALLOW);
}

void ipaccess_cleanup(void)
{
    pbuf_free(ip_deny);
    pbuf_free(ip_allow);
    // Cleared so that a later refresh or cleanup does not free the old lists again.
    ip_deny = nullptr;
    ip_allow = nullptr;
}

// The caller owns the new list. Both items are numeric, so no name look-up is made; they become a
// /8 entry and a full 128-bit one.
pbuf_t* ipaccess_loopback_list(void)
{
    pbuf_t* list = nullptr;
    accessaddr_parse_to_pbuf("127.0.0.0/8 ::1", &list);
    return list;
}
