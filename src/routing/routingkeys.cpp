/*
 * Reads the connector keys that need routing's own types: users, access lists, address pools,
 * routing tables, charging, flood filters and notifiers. routing_keys_register hands one reader
 * per key to the connector framework, which calls it with the key and a Reader holding the
 * connector and its section. A reader stores its result in the connector and answers KEY_OK or
 * KEY_FAIL, or leaves the choice to r.soft_fail() where a bad value may be tolerated. Readers
 * share state through the connector and r.users, which read_users sets and read_access tests.
 */
#include "routing/routingkeys.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"
#include "db/db.h"
#include "model/map.h"
#include "routing/accesstype.h"
#include "routing/acl.h"
#include "routing/filterlist.h"
#include "routing/flood.h"
#include "routing/ipaccess.h"
#include "routing/notifier.h"
#include "routing/routelisttype.h"
#include "routing/satpool.h"
#include "routing/userdb.h"

// Points the connector's user holder at a database profile. The profile is looked up before the
// holder is touched, so an unknown name returns -1 and leaves the present users as they were.
int connector_set_userdb(connector_t* connector, const char* profile)
{
    dbprofile_t* db = db_findprofile(profile);
    if (db == nullptr) {
        xlog(LOG_ERROR, "%s: connector %s: USERDB profile `%s' not found\n", __func__, connector->name,
             profile);
        return -1;
    }
    // A connector may already have a holder, which is emptied and used again. A new one is stored
    // together with its free function, so that the connector can release it without knowing the
    // type.
    if (connector->auh == nullptr) {
        connector->auh = accessuserholder_create();
        connector->auh_free = accessuserholder_free;
    } else
        accessuserholder_clear(connector->auh);
    // The name is copied because the caller's text may be short-lived: read_users passes a string
    // that ends with its own call.
    connector->auh->dbname = xstrdup(profile);
    connector->auh->dbprofile = db;
    return 0;
}

namespace {

// Accepts the characters of IPv4 and IPv6 addresses, hex digits included. This is a first sieve
// that serves to locate an error: "1..2" passes it and is left to the add function to judge.
bool is_ip_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

/* Adds one LOCALIPS item; -1 logged when it is refused. */
int add_local_ip(connector_t* c, const char* text, std::string_view item, pbuf_t* list, connector_ipadd_fn add)
{
    size_t slash = item.find('/');
    std::string_view address = item.substr(0, slash);
    size_t bad = 0;
    // Stops at the first character that cannot belong to an address, or at address.size() when
    // there is none.
    while (bad < address.size() && is_ip_char(address[bad]))
        bad++;
    int width = slash == std::string_view::npos ? -1 : connector_parse_decimal(item.substr(slash + 1));
    if (bad < address.size() || address.empty() || (slash != std::string_view::npos && width < 0)) {
        size_t pos = static_cast<size_t>(item.data() - text) + (bad < address.size() ? bad : address.size());
        connector_conflog(c, LOG_ERROR, "%s: Parse error at pos %d in `%s'\n", "connector_parseips",
                          static_cast<int>(pos), text);
        return -1;
    }
    // A string_view has no terminating zero, and add expects a C string.
    std::string host(address);
    if (add == nullptr || add(list, host.c_str(), width) != 0) {
        connector_conflog(c, LOG_ERROR, "%s: Can't parse address %s\n", "connector_parseips", host.c_str());
        return -1;
    }
    return 0;
}

constexpr int KEY_OK = CONNECTOR_KEY_OK;
constexpr int KEY_FAIL = CONNECTOR_KEY_FAIL;

using Reader = connector_keyreader_t;
using Values = connector_keyvalues_t;


/* USERS, USERDB and their _FORCE forms: a forced form cancels the other
 * kind, also an inherited one; USERDB_FORCE is read last and wins. */
int read_users(Reader& r, conf_name_t, int, int)
{
    std::optional<std::string> users = r.text(CONF_CONNECTOR_USERS);
    std::optional<std::string> userdb = r.text(CONF_CONNECTOR_USERDB);
    // Without a forced form both values may stay set, which is the conflict reported further down.
    // USERS with USERDB_FORCE, for example, ends with the database alone.
    if (std::optional<std::string> forced = r.text(CONF_CONNECTOR_USERS_FORCE)) {
        users = forced;
        userdb.reset();
    }
    if (std::optional<std::string> forced = r.text(CONF_CONNECTOR_USERDB_FORCE)) {
        userdb = forced;
        users.reset();
    }
    // Validity is checked under the key that is really in effect, USERS taking precedence when
    // both are set.
    conf_name_t key = users ? CONF_CONNECTOR_USERS : CONF_CONNECTOR_USERDB;
    // This check comes before the conflict test, so a section in which the key is not valid gets
    // no conflict error.
    if ((!users && !userdb) || !r.valid(key, CONNECTOR_KEY_IN, 0))
        return KEY_OK;
    if (users && userdb) {
        connector_conflog(r.c, LOG_ERROR, "%s: Can't use both USERS and USERDB in connector <%s>\n",
                          "connector_readkeys", r.c->name);
        return KEY_FAIL;
    }
    // Set before anything is loaded: if soft_fail tolerates a broken users file, read_access still
    // treats the connector as one with users and does not replace its access rule. read_users must
    // therefore run before read_access.
    r.users = true;
    if (userdb)
        return connector_set_userdb(r.c, userdb->c_str()) == 0 ? KEY_OK : KEY_FAIL;
    // A users file with errors may be tolerated by soft_fail, whereas a missing database profile
    // above fails the section outright.
    if (accessuser_load(r.c, users->c_str()) != 0) {
        connector_conflog(r.c, LOG_ERROR, "%s: Errors when loading the users file %s for connector %s\n",
                          "connector_readkeys", users->c_str(), r.c->name);
        return r.soft_fail();
    }
    return KEY_OK;
}

/* ACCESS, then the check of an incoming connector without users: without
 * an ACCESS list it admits loopback peers only, so that a connector
 * configured without any protection is not open to the network. */
int read_access(Reader& r, conf_name_t key, int, int)
{
    Values values(r, key);
    if (values.size() > 0 && r.valid(key, CONNECTOR_KEY_IN, 0)) {
        // The results are collected with |=, so a bad entry does not keep the later ones from
        // being parsed.
        int refused = 0;
        for (int i = 0; i < values.size(); i++)
            refused |= accessaddr_parse_to_pbuf(values.at(i), &r.c->aah) != 0;
        // When soft_fail tolerates the bad entries, reading goes on with the list as it stands,
        // and the check below still applies if aah is null.
        if (refused && r.soft_fail() != KEY_OK)
            return KEY_FAIL;
    }
    // Outgoing connectors and those with users need no default list.
    if (r.c->type != CONNECTOR_TYPE_INCOMING || r.users)
        return KEY_OK;
    if (r.c->aah != nullptr) {
        connector_conflog(r.c, LOG_INFO,
                          "%s: Connector %s has neither USERS nor USERDB set, access does not require authentication.\n",
                          "connector_readkeys", r.c->name);
        return KEY_OK;
    }
    r.c->aah = ipaccess_loopback_list();
    connector_conflog(r.c, LOG_WARNING,
                      "%s: Connector %s has neither USERS nor USERDB set, access does not require authentication. "
                      "Consider restricting access using the ACCESS option. Until then only loopback peers "
                      "(127.0.0.0/8, ::1) are admitted.\n",
                      "connector_readkeys", r.c->name);
    return KEY_OK;
}

/* WHITELIST (type 1) and BLACKLIST (0): the address list of the file. */
int read_acl(Reader& r, conf_name_t key, int, int)
{
    // An absent or empty value returns early and leaves the lists already in the connector alone.
    std::optional<std::string> file = r.text(key);
    if (!file || file->empty())
        return KEY_OK;
    acl_t* acl = acl_load(file->c_str(), key == CONF_CONNECTOR_WHITELIST ? 1 : 0);
    // The key picks the pair of fields. acl_destroy is stored beside the list as the function that
    // releases it.
    bool white = key == CONF_CONNECTOR_WHITELIST;
    (white ? r.c->aclwhite : r.c->aclblack) = acl;
    (white ? r.c->aclwhite_free : r.c->aclblack_free) = acl_destroy;
    return KEY_OK;
}

/* LOCALDOMAINS and LOCALIPS are read together: both or neither. */
int read_local(Reader& r, conf_name_t, int inout, int mask)
{
    std::optional<std::string> domains = r.text(CONF_CONNECTOR_LOCALDOMAINS);
    std::optional<std::string> ips = r.text(CONF_CONNECTOR_LOCALIPS);
    if (!domains && !ips)
        return KEY_OK;
    // Uses the key that is present, so that a section with LOCALIPS alone is judged under
    // LOCALIPS.
    conf_name_t key = domains ? CONF_CONNECTOR_LOCALDOMAINS : CONF_CONNECTOR_LOCALIPS;
    if (!r.valid(key, inout, mask))
        return KEY_OK;
    if (!domains || !ips) {
        connector_conflog(r.c, LOG_ERROR, "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n",
                          "connector_readkeys", r.c->name);
        return KEY_FAIL;
    }
    // The domains are stored first and stay in the connector even if the addresses then fail the
    // section.
    r.c->localdomains = connector_parsedomains(r.c, domains->c_str());
    return connector_parseips(r.c, ips->c_str(), &r.c->localips, ipaccess_add) == 0 ? KEY_OK : KEY_FAIL;
}

/* TRUSTED_PROXIES: only an incoming HTTP connector reads forwarded
 * addresses. */
int read_trusted_proxies(Reader& r, conf_name_t key, int inout, int mask)
{
    std::optional<std::string> ips = r.text(key);
    if (!ips || !r.valid(key, inout, mask))
        return KEY_OK;
    return connector_parseips(r.c, ips->c_str(), &r.c->trusted_proxies, ipaccess_add) == 0 ? KEY_OK : KEY_FAIL;
}

int read_satpool_create(Reader& r, conf_name_t key, int, int)
{
    std::optional<std::string> name = r.text(key);
    if (!name || name->empty())
        return KEY_OK;
    // An unknown pool fails the section here, unlike in read_satpool_lookup, which logs it and
    // carries on.
    satpool_t* pool = satpool_find(name->c_str());
    if (pool == nullptr) {
        connector_conflog(r.c, LOG_ERROR, "%s: Connector %s, can't find satpool %s\n", "connector_readkeys",
                          r.c->name, name->c_str());
        return KEY_FAIL;
    }
    (key == CONF_CONNECTOR_SATPOOL_CREATE ? r.c->satpool_create : r.c->satpool_create_in) = pool;
    return KEY_OK;
}

/* An unknown pool keeps an empty place, so positions stay meaningful. */
int read_satpool_lookup(Reader& r, conf_name_t key, int, int)
{
    Values values(r, key);
    if (values.size() == 0)
        return KEY_OK;
    // The list borrows its pools: PBUF_NOTOWNED keeps them alive when the list is freed, as
    // satpool_find returns shared ones.
    pbuf_t* list = pbuf_create(values.size(), 4, PBUF_NOTOWNED);
    for (int i = 0; i < values.size(); i++) {
        satpool_t* pool = satpool_find(values.at(i));
        if (pool == nullptr)
            connector_conflog(r.c, LOG_INFO, "%s: %s can't find SAT pool %s\n", "connector_readkeys", r.c->name,
                              values.at(i));
        pbuf_append(list, pool);
    }
    (key == CONF_CONNECTOR_SATPOOL_LOOKUP ? r.c->satpool_lookup : r.c->satpool_lookup_in) = list;
    return KEY_OK;
}

/* ROUTING and REDIRECT_ROUTING: the routing table kept for the file. */
int read_routing(Reader& r, conf_name_t key, int, int)
{
    std::optional<std::string> file = r.text(key);
    if (!file || file->empty())
        return KEY_OK;
    // A reference to the connector's own pointer, so one statement serves both tables. The present
    // table is passed to routelist_load and then replaced by the result, also when that is null
    // and the section fails.
    routelist_t*& list = key == CONF_CONNECTOR_ROUTING ? r.c->routelist : r.c->redirect_routelist;
    list = routelist_load(list, file->c_str());
    return list != nullptr ? KEY_OK : KEY_FAIL;
}

/* CHARGES: the filter list of that name, for messages sent. */
int read_charges(Reader& r, conf_name_t key, int inout, int mask)
{
    std::optional<std::string> name = r.text(key);
    if (!name || name->empty() || !r.valid(key, inout, mask))
        return KEY_OK;
    r.c->charges = filterlist_findbyname(name->c_str());
    return KEY_OK;
}

/* NOCHARGEFAILED and CHARGE_SENT_PDUS: flags that only change what an
 * ended message is charged. */
int read_charging_flag(Reader& r, conf_name_t key, int inout, int mask)
{
    const bool failed = key == CONF_CONNECTOR_NOCHARGEFAILED;
    const int index = failed ? CONNECTOR_FLAGWORD_NOCHARGEFAILED : CONNECTOR_FLAGWORD_CHARGE_SENT_PDUS;
    const int bit = failed ? CONNECTOR_FLAGBIT_NOCHARGEFAILED : CONNECTOR_FLAGBIT_CHARGE_SENT_PDUS;
    // The index names the flag word that holds the bit: 0 is flags, 1 is flags2 and anything else
    // flags3.
    int* word = index == 0 ? &r.c->flags : (index == 1 ? &r.c->flags2 : &r.c->flags3);
    // A key bound to a direction or a protocol mask goes through the variant that checks them;
    // with both 0 there is nothing to check.
    if (inout != 0 || mask != 0)
        connector_set_flag2(r.section, r.creation, key, inout, mask, word, bit);
    else
        connector_set_flag(r.section, key, word, bit);
    return KEY_OK;
}

/* FLOOD: the flood filter of "interval:count"; a value the filter refuses
 * fails the section. */
int read_flood(Reader& r, conf_name_t key, int, int)
{
    std::optional<std::string> value = r.text(key);
    if (!value || value->empty())
        return KEY_OK;
    r.c->flood_filter = flood_from_string(value->c_str());
    // The free function is set even when the filter was refused; the null test on the next line
    // decides the result.
    r.c->flood_filter_free = flood_free;
    return r.c->flood_filter != nullptr ? KEY_OK : KEY_FAIL;
}

/* ERRORCODE_MAP: the centre's error codes that the report matching maps;
 * a map that does not load leaves them as they come. */
int read_errorcode_map(Reader& r, conf_name_t key, int, int)
{
    std::optional<std::string> file = r.text(key);
    if (!file || file->empty())
        return KEY_OK;
    // The map is read into a local and attached once it has loaded in full, so the connector never
    // holds a half-read one. On failure it is freed here, as nobody else knows it.
    map_t* map = map_create(MAP_INT);
    if (map_read(map, file->c_str()) != 0) {
        map_free(map);
        return r.soft_fail();
    }
    r.c->errorcode_map = map;
    return KEY_OK;
}

/* DLR_EXPIRES_STATUS: the status of the report made when a report record
 * expires; absent, the record's default stays. */
int read_dlr_expires_status(Reader& r, conf_name_t key, int, int)
{
    // The helper writes through an int pointer, but the field is an enum, hence the local. It
    // starts with the present value, so an absent key writes the same value back.
    int value = r.c->dlr_expires_status;
    connector_update_if_set(r.section, key, &value);
    r.c->dlr_expires_status = static_cast<xlp_status_t>(value);
    return KEY_OK;
}

/* DLR_TO_SAME_IP: reports go back over a session from the peer address
 * the message came from, which only the state machine's sessions know. */
int read_dlr_to_same_ip(Reader& r, conf_name_t key, int, int)
{
    // The bit is cleared first, so that one already set does not survive an absent key, a value of
    // 0 or the refusal below.
    r.c->flags3 &= ~CONNECTOR_FLAGBIT_DLR_TO_SAME_IP;
    if (r.number_or(key, 0) <= 0)
        return KEY_OK;
    // CONNECTOR_FLAGBIT_CSM must already have its final value when this reader runs.
    if (r.c->flags3 & CONNECTOR_FLAGBIT_CSM) {
        r.c->flags3 |= CONNECTOR_FLAGBIT_DLR_TO_SAME_IP;
        return KEY_OK;
    }
    // Both branches refuse the key; they differ in telling whether setting CSM would help or the
    // protocol rules it out.
    if (connector_csm_eligible(r.c))
        connector_conflog(r.c, LOG_WARNING, "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n",
                          "connector_readkeys", r.c->name);
    else
        connector_conflog(r.c, LOG_WARNING,
                          "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported for %s\n",
                          "connector_readkeys", r.c->name, connector_getprotocolstr(r.c->protocol));
    return r.soft_fail();
}

/* NOTIFY: an invalid rule leaves the connector without notifiers. */
int read_notify(Reader& r, conf_name_t key, int, int)
{
    Values values(r, key);
    if (values.size() == 0)
        return KEY_OK;
    // The list borrows the strings of values, so freeing it below releases the list alone. The
    // cast drops const because a pbuf_t holds plain pointers.
    pbuf_t* texts = pbuf_create(values.size(), 4, PBUF_NOTOWNED);
    for (int i = 0; i < values.size(); i++)
        pbuf_append(texts, const_cast<char*>(values.at(i)));
    r.c->notifiers = notifier_create_from_list(texts);
    pbuf_free(texts);
    return KEY_OK;
}

}  // namespace

// Splits the text into a list of domain names, each a copy of its own. The result is null for a
// null text and also for one without items, so a caller must be ready for null.
pbuf_t* connector_parsedomains(connector_t* connector, const char* text)
{
    if (text == nullptr)
        return nullptr;
    pbuf_t* list = nullptr;
    connector_foreach_item(text, [&](std::string_view item) {
        connector_conflog(connector, LOG_DEBUG, "%s: Add local domain %.*s\n", __func__, static_cast<int>(item.size()),
                          item.data());
        // Created at the first item, which is what makes "no domains" a null and not an empty
        // list.
        if (list == nullptr)
            list = pbuf_create(4, 4, nullptr);
        // The item is a view into text without a terminating zero; the temporary string supplies
        // one for xstrdup.
        pbuf_append(list, xstrdup(std::string(item).c_str()));
        return true;
    });
    return list;
}

// Adds the addresses in text to *list, creating the list if needed. A null text succeeds and
// changes nothing, while a text without items leaves an empty list, not a null one. The add
// function decides how an address is stored, so read_local and read_trusted_proxies share this
// code.
int connector_parseips(connector_t* connector, const char* text, pbuf_t** list, connector_ipadd_fn add)
{
    if (text == nullptr)
        return 0;
    connector_conflog(connector, LOG_DEBUG2, "%s: parsing local ips `%s'\n", __func__, text);
    if (*list == nullptr)
        *list = pbuf_create(4, 4, nullptr);
    int rc = 0;
    connector_foreach_item(text, [&](std::string_view item) {
        rc = add_local_ip(connector, text, item, *list, add);
        // Returning false ends the walk at the first refused item, so one error is logged per
        // call.
        return rc == 0;
    });
    // All or nothing: a refused item discards the whole list, including entries it held before
    // this call, and the pointer is cleared so that it does not dangle.
    if (rc != 0) {
        pbuf_free(*list);
        *list = nullptr;
    }
    return rc;
}

// Registers the readers. USERDB, the two _FORCE keys and LOCALIPS have no row, because read_users
// and read_local fetch them along with their main key; a row for them would do the work twice. A
// function listed under several keys tells them apart by its key argument.
void routing_keys_register(void)
{
    const struct {
        conf_name_t key;
        connector_key_reader_fn read;
    } kReaders[] = {
        {CONF_CONNECTOR_USERS, read_users},
        {CONF_CONNECTOR_ACCESS, read_access},
        {CONF_CONNECTOR_WHITELIST, read_acl},
        {CONF_CONNECTOR_BLACKLIST, read_acl},
        {CONF_CONNECTOR_LOCALDOMAINS, read_local},
        {CONF_CONNECTOR_TRUSTED_PROXIES, read_trusted_proxies},
        {CONF_CONNECTOR_SATPOOL_CREATE, read_satpool_create},
        {CONF_CONNECTOR_SATPOOL_CREATE_IN, read_satpool_create},
        {CONF_CONNECTOR_SATPOOL_LOOKUP, read_satpool_lookup},
        {CONF_CONNECTOR_SATPOOL_LOOKUP_IN, read_satpool_lookup},
        {CONF_CONNECTOR_ROUTING, read_routing},
        {CONF_CONNECTOR_REDIRECT_ROUTING, read_routing},
        {CONF_CONNECTOR_CHARGES, read_charges},
        {CONF_CONNECTOR_NOCHARGEFAILED, read_charging_flag},
        {CONF_CONNECTOR_CHARGE_SENT_PDUS, read_charging_flag},
        {CONF_CONNECTOR_FLOOD, read_flood},
        {CONF_CONNECTOR_NOTIFY, read_notify},
        {CONF_CONNECTOR_ERRORCODE_MAP, read_errorcode_map},
        {CONF_CONNECTOR_DLR_EXPIRES_STATUS, read_dlr_expires_status},
        {CONF_CONNECTOR_DLR_TO_SAME_IP, read_dlr_to_same_ip},
    };
    for (const auto& reader : kReaders)
        connector_key_reader_register(reader.key, reader.read);
}
