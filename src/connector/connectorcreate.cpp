#include "connector/connectorcreate.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/pipelog.h"
#include "base/ssl.h"
#include "base/url.h"
#include "base/util.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorparse.h"
#include "connector/connectorpause.h"
#include "connector/connectorregistry.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorstate.h"
#include "connector/connectorthreads.h"
#include "connector/proxystate.h"
#include "connector/roadhooks.h"
#include "daemon/run.h"
#include "model/conffile.h"
#include "model/logconf.h"

char* routedlr = nullptr;
int connectorlogdb = 0;

namespace {

/* What a pass remembers of the connectors it found: the instances each
 * ran with, so that a known connector whose section fails keeps them. */
std::map<connector_t*, int> previous_instances;
/* The known connectors whose section the pass has not read yet. They
 * are marked removed only once every section is read: threads a reload
 * does not pause (routing workers, receipt workers) look connectors up
 * meanwhile, and must not find a kept one gone. */
std::set<connector_t*> unseen;

std::string vformat(const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    return text;
}

/* Why the section being read failed: the key and line of the first
 * failure this module found, else the last error line the record logged
 * (a failure found by a driver's or a layer's own key reader). */
struct SectionFault {
    conf_name_t key = CONF_NO_NAME;
    std::string line;
    std::string last_error;
};
SectionFault fault;

/* A configuration error of the section at key: logged, and the section
 * fails. */
__attribute__((format(printf, 4, 5))) void fail(creation_t* cr, conf_name_t key, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    connector_conflog(cr->connector, level, "%s", text.c_str());
    cr->rc = -1;
    if (fault.line.empty()) {
        fault.key = key;
        fault.line = text;
    }
}

/* A check that only fails the section in the verify mode. */
void fail_in_test(creation_t* cr)
{
    if (cr->test)
        cr->rc = -1;
}

bool failed(const creation_t* cr) { return cr->rc != 0; }

const char* name_or_empty(const char* text) { return text != nullptr ? text : ""; }

/* A section's text value; empty when absent. */
std::string section_text(conf_section_t* section, conf_name_t key, int* found = nullptr)
{
    vbuf_t* value = nullptr;
    int present = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &value, &present);
    std::string text = vbuf_length(value) > 0 ? std::string(vbuf_tostring(value), vbuf_length(value)) : "";
    vbuf_destroy(value);
    if (found != nullptr)
        *found = present;
    return text;
}

std::string global_text(dynconf3_t* dc3, conf_name_t key)
{
    vbuf_t* value = nullptr;
    dynconf3_get_string_value(dc3, key, &value);
    std::string text = vbuf_length(value) > 0 ? std::string(vbuf_tostring(value), vbuf_length(value)) : "";
    vbuf_destroy(value);
    return text;
}

void set_vbuf(vbuf_t** target, const std::string& text)
{
    vbuf_setvbuf(target, text.data(), static_cast<int>(text.size()));
}

void set_text(char*& member, const char* text)
{
    zek_free(member);
    member = text != nullptr ? xstrdup(text) : nullptr;
}

bool is_incoming(const connector_t* c) { return c->type == CONNECTOR_TYPE_INCOMING; }
bool is_outgoing(const connector_t* c) { return c->type == CONNECTOR_TYPE_OUTGOING; }
bool has(int protocol, std::initializer_list<int> set)
{
    return std::find(set.begin(), set.end(), protocol) != set.end();
}

std::vector<connector_t*> all_connectors()
{
    std::vector<connector_t*> list;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &list);
    return list;
}

/* PROTOCOL values. */
struct ProtocolName {
    const char* name;
    protocol_t protocol;
    subprotocol_t subprotocol;
    bool tls;
    const char* mm7version;
};

constexpr ProtocolName kProtocols[] = {
    {"XLP", PROTOCOL_XLP, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, true, nullptr},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, false, nullptr},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY, false, nullptr},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, false, nullptr},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR, false, nullptr},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR, false, nullptr},
    {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, false, nullptr},
    {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, false, nullptr},
    {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"EBE", PROTOCOL_EBE, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, false, "REL-5-MM7-1-2"},
    {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, false, "REL-5-MM7-1-3"},
    {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, false, nullptr},
    {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT, false, nullptr},
    {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, false, nullptr},
};

const ProtocolName* find_protocol(const std::string& name)
{
    for (const auto& p : kProtocols)
        if (name == p.name)
            return &p;
    return nullptr;
}

/* The protocols whose driver set-up runs as soon as the record is made;
 * HTTP's runs on every pass. */
bool setup_at_creation(int protocol)
{
    return has(protocol, {PROTOCOL_EBE, PROTOCOL_SMTP, PROTOCOL_CIMD2, PROTOCOL_SMPP, PROTOCOL_UCP, PROTOCOL_OIS,
                          PROTOCOL_GSM, PROTOCOL_DLL});
}

/* 1 when this program has the driver of the protocol. */
bool driver_available(int protocol)
{
    if (protocol == PROTOCOL_ROUTE)
        return true;
    return protocol > 0 && connector_driver_of(protocol)->setup != nullptr;
}

/* What one section's reading knows beyond the record. */
struct SectionState {
    connector_t* live = nullptr; /* the known record; NULL for a new one */
    bool tls_asked = false;
};

/* Step 3: the start values of every (re)configuration. The flag words
 * keep HOLD, FORCED_CLOSE and the CSM choice; the caller holds flaglock. */
void set_start_values(connector_t* c)
{
    c->flags = CONNECTOR_FLAGS_START | (c->flags & CONNECTOR_FLAGBIT_HOLD);
    c->flags2 = CONNECTOR_FLAGS2_START | (c->flags2 & CONNECTOR_FLAGBIT_FORCED_CLOSE);
    c->flags3 = CONNECTOR_FLAGS3_START | (c->flags3 & CONNECTOR_FLAGBIT_CSM);
    c->billing_prefix = static_cast<char>(128);
    c->default_msgtype = static_cast<xlp_msgtype_t>(1);
    c->dlrminmatchlength = 0;
    c->dlr_text_format = 0;
    c->error_limit_interval = 0;
    c->error_limit_maxcount = 0;
    c->holduntil = {0, 0};
    c->idletimeout = 10;
    c->keepalive = 0;
    c->longmode = XLP_LONGMODE_TRUNCATE;
    c->maxmessagelength = -1;
    c->messagelength = 160;
    c->messages_per_request = 1;
    c->mode = 3;
    c->opsmaxexpired = 0;
    c->opsmaxoutstanding = 1;
    c->opsmaxpending = 1;
    c->opsmaxpersession = -1;
    c->prefixlength = 0;
    c->force_vp = INT_MIN;
    c->smscop = static_cast<xlp_operation_t>(1);
    c->esmclass_clearmask = 0;
    c->maxqueuesize = -1;
    c->maxqueuesize_soft = -1;
    c->default_charcode_text_in = INT_MIN;
    c->default_charcode_text_in_soft = INT_MIN;
    c->default_charcode_text_out = INT_MIN;
    c->replace_if_present = -1;
    c->routelist = nullptr;
    c->redirect_routelist = nullptr;
    /* The record's own defaults, which the readers that keep the current
     * value when a key is absent start from. */
    c->retrytime = 30;
    c->maxfailedconnects = 3;
    c->maxfailedsleep = 60;
    c->opsentexpires = 30;
    c->qpriority = 3;
    c->longmessage = 4;
    c->first_trn = 1;
    c->force_dcs = -1;
    c->force_dcs_text = -1;
    c->force_charcode = INT_MIN;
    c->default_vp = INT_MIN;
    c->max_vp = -1;
    c->force_dlr_in = static_cast<dlrvalue_t>(-1);
    c->force_dlr_out = static_cast<dlrvalue_t>(-1);
    connector_clear(c, 0);
    set_text(c->separator, " ");
}

/* Step 4. */
void read_loglevels(conf_section_t* section, connector_t* c)
{
    ZEK_RELAXED_STORE(c->loglevel, static_cast<int>(dynconf3_section_get_long_value(
                                       section, CONF_CONNECTOR_LOGLEVEL, ZEK_RELAXED_LOAD(cc_loglevel))));
    ZEK_RELAXED_STORE(c->dlr_loglevel, static_cast<int>(dynconf3_section_get_long_value(
                                           section, CONF_CONNECTOR_DLR_LOGLEVEL, ZEK_RELAXED_LOAD(dlr_loglevel))));
}

/* Step 5. */
void read_rotatelogs(conf_section_t* section, creation_t* cr)
{
    connector_t* c = cr->connector;
    *c->rotate_params = rotate_params_t{};
    std::string text = section_text(section, CONF_CONNECTOR_ROTATELOGS);
    if (text.empty())
        return;
    vbuf_t* value = vbuf_createbuf(text.c_str());
    if (log_parse_rotate_values("ROTATELOGS", value, c->rotate_params) != 0) {
        *c->rotate_params = rotate_params_t{};
        connector_conflog(c, LOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n", "connector_createone", c->name,
             text.c_str());
        fail_in_test(cr);
    }
    vbuf_destroy(value);
}

/* The mask of a LOGDB_EVENTS value; 0 when it names nothing known. */
int logdb_events_mask(const std::string& text)
{
    int mask = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        std::string_view item(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        if (item.starts_with("CONNECT"))
            mask |= LOGDB_MASK_CONNECT;
        else if (item.starts_with("LOGIN"))
            mask |= LOGDB_MASK_LOGIN;
        else if (item.starts_with("MESSAGE"))
            mask |= LOGDB_MASK_MESSAGE;
        else if (item.starts_with("ALL"))
            mask = -1;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return mask;
}

/* Step 6. */
void read_logdb(conf_section_t* section, creation_t* cr)
{
    connector_t* c = cr->connector;
    c->logdb_mask = 0;
    if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_CONNECTORLOGDB, connectorlogdb) > 0)
        c->logdb_mask = -1;
    int found = 0;
    std::string text = section_text(section, CONF_CONNECTOR_LOGDB_EVENTS, &found);
    if (!found && vbuf_length(cr->logdb_events) > 0)
        text = vbuf_tostring(cr->logdb_events);
    if (!text.empty()) {
        int mask = logdb_events_mask(text);
        if (mask != 0) {
            connector_conflog(c, LOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n", "connector_createone", c->name,
                 static_cast<unsigned>(mask));
            c->logdb_mask = mask;
        } else {
            connector_conflog(c, LOG_ERROR, "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n",
                 "connector_createone", c->name, text.c_str());
            fail_in_test(cr);
            c->logdb_mask = -1;
        }
    }
    connector_set_flag(section, CONF_CONNECTOR_LOG_NAMES, &c->flags3, CONNECTOR_FLAGBIT_LOG_NAMES);
}

/* Step 8 for a new record: PROTOCOL and TYPE. */
void read_protocol(conf_section_t* section, creation_t* cr, SectionState& st)
{
    connector_t* c = cr->connector;
    std::string name = section_text(section, CONF_CONNECTOR_PROTOCOL);
    if (name == "HTTP-WS")
        return fail(cr, CONF_CONNECTOR_PROTOCOL, LOG_ERROR,
                    "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. Consider using "
                    "PROTOCOL=DLL instead.\n",
                    "connector_createone", c->name);
    if (name.empty())
        return fail(cr, CONF_CONNECTOR_PROTOCOL, LOG_ERROR,
                    "%s: PROTOCOL is missing, connectorname %s, exiting\n", "connector_createone",
                    c->name);
    const ProtocolName* p = find_protocol(name);
    if (p == nullptr)
        return fail(cr, CONF_CONNECTOR_PROTOCOL, LOG_ERROR,
                    "%s: Invalid protocol %s, connectorname %s, exiting\n", "connector_createone",
                    name.c_str(), c->name);
    c->protocol = p->protocol;
    c->subprotocol = p->subprotocol;
    st.tls_asked = st.tls_asked || p->tls;
    if (p->mm7version != nullptr)
        set_text(c->interfaceversion_str, p->mm7version);
    if (setup_at_creation(c->protocol) && connector_driver_setup(c) != 0)
        return fail(cr, CONF_CONNECTOR_PROTOCOL, LOG_ERROR,
                    "%s: driver set-up of protocol %s failed, connectorname %s, exiting\n",
                    "connector_createone", name.c_str(), c->name);
    if (c->protocol == PROTOCOL_ROUTE) {
        c->type = CONNECTOR_TYPE_OUTGOING;
        return;
    }
    std::string type = section_text(section, CONF_CONNECTOR_TYPE);
    if (type == "INCOMING")
        c->type = CONNECTOR_TYPE_INCOMING;
    else if (type == "OUTGOING")
        c->type = CONNECTOR_TYPE_OUTGOING;
    else if (!type.empty())
        fail(cr, CONF_CONNECTOR_TYPE, LOG_ERROR,
             "%s: unknown TYPE %s, connectorname %s, exiting\n", "connector_createone", type.c_str(),
             c->name);
    else if (c->instances > 0)
        fail(cr, CONF_CONNECTOR_TYPE, LOG_ERROR,
             "%s: TYPE is missing, connectorname %s, exiting\n", "connector_createone", c->name);
    else
        c->type = 0;
}

const char* protocol_name(const connector_t* c) { return name_or_empty(connector_getprotocolstr(c->protocol)); }

/* Step 9. The directions a protocol cannot take are the protocol
 * table's: a section is refused alike whichever drivers the program has.
 * The protocol's own defaults are its driver's. */
void set_protocol_defaults(creation_t* cr)
{
    connector_t* c = cr->connector;
    c->supported_output_encodings = 0x138;
    if (is_outgoing(c)) {
        if (c->protocol == PROTOCOL_XLP)
            return fail(cr, CONF_CONNECTOR_TYPE, LOG_ERROR,
                        "%s: Protocol %s cannot be OUTGOING, connectorname %s\n", "connector_createone",
                        protocol_name(c), c->name);
    } else if (is_incoming(c)) {
        c->idletimeout = 60;
        if (has(c->protocol, {PROTOCOL_GSM, PROTOCOL_EBE, PROTOCOL_FAX, PROTOCOL_DLL}))
            return fail(cr, CONF_CONNECTOR_TYPE, LOG_ERROR,
                        "%s: Protocol %s cannot be INCOMING, connectorname %s\n", "connector_createone",
                        protocol_name(c), c->name);
    }
    if (auto defaults = connector_driver_of(c->protocol)->defaults; defaults != nullptr)
        defaults(c);
    connector_conflog(c, LOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", "connector_createone", c->name,
         is_incoming(c) ? "incoming" : "outgoing", protocol_name(c));
}

/* Step 10. */
void set_address_defaults(connector_t* c)
{
    c->tonnpi_values[TONNPI_SHORTCODE_TON] = 3;
    c->tonnpi_values[TONNPI_SHORTCODE_NPI] = 0;
    c->tonnpi_values[TONNPI_ALPHA_TON] = 5;
    c->tonnpi_values[TONNPI_ALPHA_NPI] = 0;
    if (auto address_defaults = connector_driver_of(c->protocol)->address_defaults; address_defaults != nullptr)
        address_defaults(c);
}

/* Step 11: the protocol's settings, its driver's. */
void set_protocol_settings(creation_t* cr)
{
    connector_t* c = cr->connector;
    auto settings = connector_driver_of(c->protocol)->settings;
    if (settings != nullptr && settings(c) != 0)
        cr->rc = -1;
}

bool uses_url_path(int protocol)
{
    return has(protocol, {PROTOCOL_HTTP, PROTOCOL_DLL, PROTOCOL_MM1, PROTOCOL_EAIF, PROTOCOL_MM7, PROTOCOL_PAP,
                          PROTOCOL_CMGPAP});
}

std::string url_text(const vbuf_t& text) { return vbuf_length(&text) > 0 ? vbuf_tostring(&text) : ""; }

/* The parts of an address URL the record keeps beside it: path, host,
 * default credentials and whether it asks for TLS. */
void apply_url_parts(connector_t* c, const url_t* url, SectionState& st)
{
    if (url->ssl)
        st.tls_asked = true;
    set_text(c->url, url_text(url->path).c_str());
    set_text(c->urlhost, url_text(url->host).c_str());
    if (vbuf_length(&url->username) > 0)
        connector_option_add(c, QE_KEY_USERNAME, vbuf_tostring(&url->username));
    if (vbuf_length(&url->password) > 0)
        connector_option_add(c, QE_KEY_PASSWORD, vbuf_tostring(&url->password));
}

int setaddress(conf_section_t* section, creation_t* cr, SectionState& st)
{
    connector_t* c = cr->connector;
    int found = 0;
    std::string address = section_text(section, CONF_CONNECTOR_ADDRESS, &found);
    std::string subaddress = section_text(section, CONF_CONNECTOR_SUBADDRESS);
    if (address.empty()) {
        if (has(c->protocol, {PROTOCOL_GSM, PROTOCOL_DLL, PROTOCOL_ROUTE}))
            return 0;
        fail(cr, CONF_CONNECTOR_ADDRESS, LOG_ERROR,
             "%s: ADDRESS is missing, connectorname %s, exiting\n", "connector_setaddress", c->name);
        return -1;
    }
    bool mx = address == "MX" || address == "#MX";
    if (mx) {
        if (!connector_outok(c, "ADDRESS=#MX") ||
            !connector_validprotocol(cr, c, "ADDRESS=#MX", (1 << PROTOCOL_SMTP) | (1 << PROTOCOL_HTTP) |
                                                               (1 << PROTOCOL_CIMD2) | (1 << PROTOCOL_UCP) |
                                                               (1 << PROTOCOL_SMPP) | (1 << PROTOCOL_OIS),
                                     "SMTP, HTTP, CIMD2, UCP, SMPP and OIS")) {
            cr->rc = -1;
            return -1;
        }
        c->flags |= CONNECTOR_FLAGBIT_MX;
        url_free(c->full_url);
        c->full_url = url_create("localhost:25");
    }
    /* The protocol's own reading: a sub-address it keeps, an address
     * that is no URL. */
    auto own = connector_driver_of(c->protocol)->address;
    bool taken = own != nullptr && own(c, address.c_str(), subaddress.c_str()) != 0;
    if (mx || taken)
        return 0;
    url_t* url = url_create(address.c_str());
    if (url == nullptr) {
        fail(cr, CONF_CONNECTOR_ADDRESS, LOG_ERROR,
             "%s: %s invalid address format `%s'\n", "connector_setaddress", c->name, address.c_str());
        return -1;
    }
    url_free(c->full_url);
    c->full_url = url;
    bool by_subaddress = false;
    if (uses_url_path(c->protocol)) {
        if (!subaddress.empty() && c->protocol != PROTOCOL_DLL)
            connector_conflog(c, LOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", "connector_setaddress", c->name);
        apply_url_parts(c, url, st);
        by_subaddress = is_outgoing(c) && c->protocol != PROTOCOL_DLL && !subaddress.empty();
    }
    if (by_subaddress) {
        url_t* sub = url_create(subaddress.c_str());
        if (sub == nullptr) {
            fail(cr, CONF_CONNECTOR_SUBADDRESS, LOG_ERROR,
                 "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n",
                 "connector_setaddress", c->name);
            return -1;
        }
        apply_url_parts(c, sub, st);
        connector_conflog(c, LOG_DEBUG2, "%s: %s using path `%s'\n", "connector_setaddress", c->name, name_or_empty(c->url));
        url_free(sub);
    } else if (url_text(url->port).empty() && c->protocol != PROTOCOL_DLL) {
        fail(cr, CONF_CONNECTOR_ADDRESS, LOG_ERROR,
             "%s: ADDRESS is missing port number, connectorname %s, exiting\n", "connector_setaddress",
             c->name);
        return -1;
    }
    return 0;
}

/* Step 12. A known incoming connector keeps the address it listens on:
 * its parts are taken from that address again. */
bool read_address(conf_section_t* section, creation_t* cr, SectionState& st)
{
    connector_t* c = cr->connector;
    connector_set_flag2(section, cr, CONF_CONNECTOR_DSN, 1, 1 << PROTOCOL_SMTP, &c->flags, CONNECTOR_FLAGBIT_DSN);
    if (st.live != nullptr && is_incoming(st.live)) {
        set_text(c->address, st.live->address);
        set_text(c->subaddress, st.live->subaddress);
        if (st.live->full_url != nullptr && uses_url_path(c->protocol))
            apply_url_parts(c, st.live->full_url, st);
        else if (st.live->full_url != nullptr && st.live->full_url->ssl)
            st.tls_asked = true;
        return true;
    }
    if (setaddress(section, cr, st) != 0 || failed(cr))
        return false;
    if (is_incoming(c) && c->full_url != nullptr && geteuid() != 0) {
        int port = atoi(url_text(c->full_url->port).c_str());
        if (port > 0 && port < 1024)
            connector_conflog(c, LOG_WARNING, "%s: Only super-user can bind to ports < 1024, connector %s\n",
                 "connector_createone", c->name);
    }
    return true;
}

/* TLS of SMTP: a number, "ALLOW" (1) or "FORCE" (2). */
int tls_type(const std::string& text)
{
    if (text == "ALLOW")
        return 1;
    if (text == "FORCE")
        return 2;
    return static_cast<int>(strtol(text.c_str(), nullptr, 0));
}

/* Step 13. */
bool read_tls(conf_section_t* section, creation_t* cr, SectionState& st)
{
    connector_t* c = cr->connector;
    if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL, 0) > 0)
        st.tls_asked = true;
    std::string keyfile = section_text(section, CONF_CONNECTOR_SSL_KEYFILE);
    int found = 0;
    std::string password = section_text(section, CONF_CONNECTOR_SSL_PASSWORD, &found);
    if (!found)
        password = vbuf_length(cr->ssl_password) > 0 ? vbuf_tostring(cr->ssl_password) : "";
    std::string cafile = section_text(section, CONF_CONNECTOR_SSL_CAFILE);
    /* The key's password stays out of every log. */
    connector_conflog(c, LOG_DEBUG2, "%s: using keyfile `%s' and %s\n", "connector_createone", keyfile.c_str(),
         password.empty() ? "no password" : "a password");
    if (st.tls_asked || !keyfile.empty()) {
        if (keyfile.empty() && vbuf_length(cr->ssl_keyfile) > 0)
            keyfile = vbuf_tostring(cr->ssl_keyfile);
        if (is_incoming(c) && keyfile.empty()) {
            fail(cr, CONF_CONNECTOR_SSL_KEYFILE, LOG_ERROR,
                 "%s: %s Can't use SSL without SSL_KEYFILE\n", "connector_createone", c->name);
            return false;
        }
        long min_proto = dynconf3_section_get_long_value(
            section, CONF_CONNECTOR_SSL_MIN_PROTO, dynconf3_get_long_value(cr->dc3, CONF_SSL_MIN_PROTO, 0));
        c->sslinfo = ssl_init(keyfile.empty() ? nullptr : keyfile.c_str(), password.empty() ? nullptr : password.c_str(),
                              cafile.empty() ? nullptr : cafile.c_str(), static_cast<int>(min_proto));
        if (c->sslinfo == nullptr) {
            fail(cr, CONF_CONNECTOR_SSL_KEYFILE, LOG_ERROR,
                 "%s: SSL configuration was not ok, skipping %s\n", "connector_createone", c->name);
            return false;
        }
    }
    std::string tls = section_text(section, CONF_CONNECTOR_TLS, &found);
    if (!found)
        return true;
    c->tls = tls_type(tls);
    if (c->tls != 1 && c->tls != 2) {
        fail(cr, CONF_CONNECTOR_TLS, LOG_ERROR,
             "%s: %s TLS type `%s' invalid\n", "connector_createone", c->name, tls.c_str());
        return false;
    }
    if (c->sslinfo == nullptr) {
        fail(cr, CONF_CONNECTOR_TLS, LOG_ERROR,
             "%s: %s Can't use TLS without SSL_KEYFILE\n", "connector_createone", c->name);
        return false;
    }
    return true;
}

bool option_set(const connector_t* c, int key)
{
    const char* v = connector_option_get(c, key);
    return v != nullptr && *v != '\0';
}

bool section_has(conf_section_t* section, conf_name_t key)
{
    int found = 0;
    section_text(section, key, &found);
    return found != 0;
}

bool has_users(conf_section_t* section)
{
    return section_has(section, CONF_CONNECTOR_USERS) || section_has(section, CONF_CONNECTOR_USERDB) ||
           section_has(section, CONF_CONNECTOR_USERS_FORCE) || section_has(section, CONF_CONNECTOR_USERDB_FORCE);
}

void disable(creation_t* cr)
{
    cr->connector->instances = 0;
    fail_in_test(cr);
}

/* Step 15: authentication towards the peer and of the peer. */
void check_authentication(conf_section_t* section, creation_t* cr)
{
    connector_t* c = cr->connector;
    const char* f = "connector_createone";
    bool xauthuser = c->authusername != nullptr && *c->authusername != '\0';
    bool xauthpassword = c->authpassword != nullptr && *c->authpassword != '\0';
    const connector_driver_t* driver = connector_driver_of(c->protocol);
    bool xauth = c->xauth != nullptr && (*c->xauth != '\0' || driver->empty_xauth_is_set);
    if (is_outgoing(c)) {
        if (xauth && xauthuser && !xauthpassword) {
            connector_conflog(c, LOG_ERROR, "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector disabled.\n",
                 f, c->name);
            disable(cr);
        }
        if (xauthuser && option_set(c, QE_KEY_PASSWORD)) {
            connector_conflog(c, LOG_WARNING, "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n", f,
                 c->name);
            fail_in_test(cr);
        }
        if (xauth && !xauthuser && !option_set(c, QE_KEY_USERNAME) && !option_set(c, QE_KEY_PASSWORD)) {
            connector_conflog(c, LOG_ERROR,
                 "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when XAUTH present. Connector "
                 "disabled.\n",
                 f, c->name);
            disable(cr);
        }
        if (!xauth && driver->without_xauth != nullptr)
            driver->without_xauth(cr, 0);
        return;
    }
    if (!is_incoming(c))
        return;
    bool users = has_users(section);
    if (!xauth) {
        if (driver->without_xauth != nullptr)
            driver->without_xauth(cr, users ? 1 : 0);
    } else if (!users) {
        connector_conflog(c, LOG_ERROR, "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n", f, c->name);
        disable(cr);
    }
}

/* A protocol whose driver this program lacks is read and checked, then
 * left without instances. */
void check_driver(creation_t* cr)
{
    connector_t* c = cr->connector;
    if (driver_available(c->protocol))
        return;
    /* An incoming connector whose sessions a server of a later layer
     * answers needs nothing else. */
    if (is_incoming(c) && c->protocol > 0 && connector_driver_of(c->protocol)->session_server != nullptr)
        return;
    connector_conflog(c, LOG_ERROR, "%s: Connector %s uses protocol %s, which this build does not have. Connector disabled.\n",
         "connector_createone", c->name, protocol_name(c));
    disable(cr);
}

/* Step 16: the URL handlers read into the record join the list of the
 * record that keeps them. */
bool attach_urlhandlers(connector_t* reading, connector_t* keeper)
{
    pbuf_t* fresh = reading->urlhandlers;
    reading->urlhandlers = nullptr;
    auto merge = connector_get_hooks()->set_pluginconfigs;
    if (merge != nullptr)
        return merge(keeper, &keeper->urlhandlers, fresh) == 0;
    pbuf_free(keeper->urlhandlers);
    keeper->urlhandlers = fresh;
    return true;
}

/* Steps 3 to 15 into cr->connector; false when the section fails. */
bool read_section(conf_section_t* section, creation_t* cr, SectionState& st)
{
    connector_t* c = cr->connector;
    set_start_values(c);
    read_loglevels(section, c);
    read_rotatelogs(section, cr);
    read_logdb(section, cr);
    c->instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_CONNECTOR_INSTANCES, 0));
    if (st.live == nullptr)
        read_protocol(section, cr, st);
    else if (section_text(section, CONF_CONNECTOR_PROTOCOL) == "HTTPS" && c->protocol == PROTOCOL_HTTP)
        st.tls_asked = true;
    /* An MM1 connector that its centre made EAIF speaks MM1 again once
     * its section is applied again. */
    else if (section_text(section, CONF_CONNECTOR_PROTOCOL) == "MM1" && c->protocol == PROTOCOL_MM1)
        __atomic_store_n(&c->mm1_speaks_eaif, 0, __ATOMIC_RELEASE);
    if (failed(cr))
        return false;
    set_protocol_defaults(cr);
    if (failed(cr))
        return false;
    set_address_defaults(c);
    set_protocol_settings(cr);
    if (failed(cr) || !read_address(section, cr, st) || !read_tls(section, cr, st))
        return false;
    if (auto addressed = connector_driver_of(c->protocol)->addressed; addressed != nullptr)
        addressed(c);
    if (connector_readkeys(section, cr) != 0 || failed(cr))
        return false;
    check_authentication(section, cr);
    check_driver(cr);
    return !failed(cr);
}

/* Step 17 for every record. */
void finish_values(connector_t* c)
{
    /* Protocols without a length limit hold INT_MAX: the product stays
     * at that limit instead of overflowing. */
    if (c->maxmessagelength == -1) {
        long long total = static_cast<long long>(c->longmessage) * c->messagelength;
        c->maxmessagelength = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }
}

/* One member of the connector record, as bytes. */
struct Member {
    size_t at;
    size_t size;
    bool incoming_only; /* run-time state only on an incoming connector */
};

#define ZEK_MEMBER(m) Member{offsetof(connector_t, m), sizeof(connector_t::m), false}

/* What stays with the live record when a scratch record's settings move
 * into it: its identity, its instances, queues, locks, counters, its
 * listening sockets (with the address they listen on), log rotation state
 * and its user holder, whose records logged-in sessions hold. */
constexpr Member kRuntime[] = {
    ZEK_MEMBER(name),
    ZEK_MEMBER(current_instances),
    ZEK_MEMBER(inuse),
    ZEK_MEMBER(maxinuse),
    Member{offsetof(connector_t, full_url), sizeof(connector_t::full_url), true},
    ZEK_MEMBER(fd),
    ZEK_MEMBER(listen_errno),
    ZEK_MEMBER(listen_failures),
    ZEK_MEMBER(listen_retry_at),
    ZEK_MEMBER(gate),
    ZEK_MEMBER(auh),
    ZEK_MEMBER(auh_free),
    ZEK_MEMBER(sessions),
    ZEK_MEMBER(sessions_lock),
    ZEK_MEMBER(urlhandlers),
    ZEK_MEMBER(rotate_params),
    ZEK_MEMBER(queue),
    ZEK_MEMBER(queues),
    ZEK_MEMBER(unrouted),
    ZEK_MEMBER(parts),
    ZEK_MEMBER(merge_in_entries),
    ZEK_MEMBER(merge_in_entries_free),
    ZEK_MEMBER(queue_size),
    ZEK_MEMBER(recount_at),
    ZEK_MEMBER(retry_offset),
    ZEK_MEMBER(expire_at),
    ZEK_MEMBER(oldest),
    ZEK_MEMBER(expire_merge_after),
    ZEK_MEMBER(last_reroute),
    ZEK_MEMBER(children),
    ZEK_MEMBER(deathrow),
    ZEK_MEMBER(dummychild),
    ZEK_MEMBER(qstats),
    ZEK_MEMBER(flaglock),
    ZEK_MEMBER(lock),
    ZEK_MEMBER(childlock),
    ZEK_MEMBER(mergelock),
    ZEK_MEMBER(queuelock),
    ZEK_MEMBER(queuesizelock),
    ZEK_MEMBER(registerlock),
    ZEK_MEMBER(reroutelock),
    ZEK_MEMBER(retry_offset_lock),
    ZEK_MEMBER(expire_at_lock),
    ZEK_MEMBER(merge_in_lock),
    /* Read without a lock: moved with atomic stores. */
    ZEK_MEMBER(loglevel),
    ZEK_MEMBER(dlr_loglevel),
    ZEK_MEMBER(flags),
    ZEK_MEMBER(flags2),
    ZEK_MEMBER(flags3),
};

#undef ZEK_MEMBER

/* Which bytes of the record are run-time state. */
std::vector<bool> runtime_bytes(bool keep_url)
{
    std::vector<bool> runtime(sizeof(connector_t), false);
    for (const Member& m : kRuntime)
        if (!m.incoming_only || keep_url)
            std::fill_n(runtime.begin() + static_cast<std::ptrdiff_t>(m.at), m.size, true);
    return runtime;
}

/* Copies from `from` to `to` the run-time members (runtime true) or
 * everything else (false). Only those bytes of `to` are written: an
 * instance waiting on a lock of the live record reads the member
 * meanwhile. */
void copy_part(connector_t* to, const connector_t& from, bool runtime, bool keep_url)
{
    std::vector<bool> kind = runtime_bytes(keep_url);
    auto* dest = reinterpret_cast<unsigned char*>(to);
    const auto* src = reinterpret_cast<const unsigned char*>(&from);
    size_t at = 0;
    while (at < kind.size()) {
        size_t end = at;
        while (end < kind.size() && kind[end] == kind[at])
            end++;
        if (kind[at] == runtime)
            std::memcpy(dest + at, src + at, end - at);
        at = end;
    }
}

/* Moves the settings read into scratch into live; scratch is left with
 * live's previous settings and its own run-time parts, to be freed. */
void move_settings(connector_t* live, connector_t* scratch)
{
    bool keep_url = is_incoming(live);
    mutex_guard flags(live->flaglock);
    connector_t before = *live;
    connector_t read = *scratch;
    /* Logged-in sessions hold records of the live user holder: the users
     * just read replace its records in place, and whatever is not kept
     * is freed there, records in use excepted. */
    auto replace_users = connector_get_hooks()->accessuserholder_replace;
    accessuserholder_t* users = replace_users != nullptr ? replace_users(before.auh, read.auh) : read.auh;
    auto users_free = users == read.auh ? read.auh_free : before.auh_free;
    /* The live record's run-time parts are never written: instances that
     * take its locks or walk its queues meanwhile never see the scratch
     * record's, which are freed with it. */
    copy_part(live, read, false, keep_url);
    ZEK_RELAXED_STORE(live->loglevel, read.loglevel);
    ZEK_RELAXED_STORE(live->dlr_loglevel, read.dlr_loglevel);
    ZEK_RELEASE_STORE(live->flags, read.flags);
    ZEK_RELEASE_STORE(live->flags2, read.flags2);
    ZEK_RELEASE_STORE(live->flags3, read.flags3);
    if (live->auh != users)
        live->auh = users;
    live->auh_free = users_free;
    *scratch = before;
    copy_part(scratch, read, true, keep_url);
    scratch->auh = replace_users != nullptr ? nullptr : before.auh;
    scratch->auh_free = before.auh_free;
    *live->rotate_params = *read.rotate_params;
}

/* The fixed parts of a known connector that a scratch record starts
 * with. */
void copy_fixed(connector_t* scratch, const connector_t* live)
{
    scratch->protocol = live->protocol;
    scratch->subprotocol = live->subprotocol;
    scratch->type = live->type;
    scratch->flags = live->flags;
    scratch->flags2 = live->flags2;
    scratch->flags3 = live->flags3;
    set_text(scratch->interfaceversion_str, live->interfaceversion_str);
    /* A built-in driver's table; a loaded one went with its library at
     * the start of the pass and comes again with LIBRARY. */
    scratch->protodriver = live->protodriver;
}

void free_scratch(connector_t* scratch)
{
    /* The queues it was made with are empty and its own. */
    connector_free(scratch);
}

/* The reason of a failure line for the terminal: without the name of
 * the function that logged it, the connector's name and the word
 * "exiting" (the server goes on without the connector). */
std::string plain_reason(std::string line, const char* name)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    size_t colon = line.find(": ");
    if (colon != std::string::npos && line.find(' ') > colon)
        line.erase(0, colon + 2);
    const std::string named = ", connectorname " + std::string(name);
    if (size_t at = line.find(named); at != std::string::npos)
        line.erase(at, named.size());
    const std::string exiting = ", exiting";
    if (line.size() >= exiting.size() && line.compare(line.size() - exiting.size(), exiting.size(), exiting) == 0)
        line.erase(line.size() - exiting.size());
    return line;
}

/* Why the section failed, with the key (and its value, unless secret)
 * where the failure was at one key. */
std::string fault_reason(conf_section_t* section, const char* name)
{
    std::string why = plain_reason(!fault.line.empty() ? fault.line : fault.last_error, name);
    if (why.empty())
        why = "its section has errors (the log connector." + std::string(name) + " says which)";
    const char* keyword = fault.key != CONF_NO_NAME ? dynconf3_get_keyname(fault.key) : nullptr;
    if (keyword == nullptr)
        return why;
    int found = 0;
    std::string value = section_text(section, fault.key, &found);
    if (found && !value.empty())
        return "`" + std::string(keyword) + "=" + (dc3_key_is_secret(fault.key) ? "****" : value) + "': " + why;
    if (why.find(keyword) != std::string::npos)
        return why;
    return std::string(keyword) + ": " + why;
}

/* A section that fails is said where the operator looks, on the terminal
 * and in the general log, not only in the connector's own log: a new
 * connector is left out, a known one keeps its previous settings. */
void tell_failed_section(const char* name, conf_section_t* section, const creation_t* cr, bool known)
{
    std::string why = fault_reason(section, name);
    if (known)
        xlog_tell(LOG_ERROR, "zekd: connector %s keeps its previous settings: %s\n", name, why.c_str());
    else if (cr->test)
        xlog_tell(LOG_ERROR, "zekd: connector %s would not start: %s\n", name, why.c_str());
    else
        xlog_tell(LOG_ERROR, "zekd: connector %s is not started: %s\n", name, why.c_str());
}

/* A section that passed but whose checks disabled its connector (it asks
 * for instances and has none left) is said as a failed one is, with the
 * error line that disabled it. */
void tell_if_disabled(connector_t* c, conf_section_t* section, bool known)
{
    int instances;
    {
        mutex_guard guard(c->flaglock);
        instances = c->instances;
    }
    if (instances > 0 || dynconf3_section_get_long_value(section, CONF_CONNECTOR_INSTANCES, 0) <= 0 ||
        fault.last_error.empty())
        return;
    std::string why = plain_reason(fault.last_error, c->name);
    if (known)
        xlog_tell(LOG_ERROR, "zekd: connector %s is disabled: %s\n", c->name, why.c_str());
    else
        xlog_tell(LOG_ERROR, "zekd: connector %s is not started: %s\n", c->name, why.c_str());
}

void create_new(const char* name, conf_section_t* section, creation_t* cr)
{
    connector_t* c = connector_create(name);
    cr->connector = c;
    connector_conflog_watch(c, &fault.last_error);
    SectionState st;
    bool ok;
    {
        mutex_guard guard(c->flaglock);
        ok = read_section(section, cr, st) && attach_urlhandlers(c, c);
        if (ok)
            finish_values(c);
    }
    connector_conflog_watch(nullptr, nullptr);
    if (!ok) {
        connector_conflog(c, LOG_WARNING, "%s: removing incorrect connector `%s'\n", "connector_createone", name);
        tell_failed_section(name, section, cr, false);
        connector_free(c);
        cr->connector = nullptr;
        cr->rc = -1;
        return;
    }
    tell_if_disabled(c, section, false);
    connectorstate_load(c);
    connector_add(c);
}

/* A known connector that keeps what it had: its instances and its place
 * among the configured connectors. */
void hold_previous(connector_t* live)
{
    auto it = previous_instances.find(live);
    live->instances = it != previous_instances.end() ? it->second : live->instances;
    ZEK_RELEASE_STORE(live->flags2, live->flags2 & ~CONNECTOR_FLAGBIT_REMOVED);
}

/* A known connector whose section fails keeps what it had. */
void keep_previous(connector_t* live, creation_t* cr)
{
    mutex_guard guard(live->flaglock);
    hold_previous(live);
    if (live->protocol == PROTOCOL_DLL && live->dllhandle == nullptr && live->instances > 0) {
        /* Its driver library was closed for this pass. */
        live->instances = 0;
        connector_conflog(live, LOG_ERROR, "%s: %s has no driver library until its section is mended, connector disabled\n",
             "connector_createone", live->name);
    }
    connector_conflog(live, LOG_ERROR, "%s: %s section has errors, keeping the previous settings\n", "connector_createone",
         live->name);
    cr->rc = -1;
}

/* A kept connector's driver set-up runs again: what it made for the
 * previous settings (such as a built-in error map) went with them. */
void setup_kept_driver(connector_t* live)
{
    if (!setup_at_creation(live->protocol) || live->protocol == PROTOCOL_DLL)
        return;
    if (connector_driver_setup(live) != 0)
        connector_conflog(live, LOG_ERROR, "%s: driver set-up of %s failed after reading its section\n",
                          "connector_createone", live->name);
}

void reread_known(connector_t* live, conf_section_t* section, creation_t* cr)
{
    connector_t* scratch = connector_create(live->name);
    {
        mutex_guard guard(live->flaglock);
        copy_fixed(scratch, live);
    }
    cr->connector = scratch;
    connector_conflog_watch(scratch, &fault.last_error);
    SectionState st;
    st.live = live;
    bool ok;
    {
        mutex_guard guard(scratch->flaglock);
        ok = read_section(section, cr, st);
        if (ok)
            finish_values(scratch);
    }
    ok = ok && attach_urlhandlers(scratch, live);
    connector_conflog_watch(nullptr, nullptr);
    cr->connector = live;
    if (ok && is_incoming(live) && connector_pause_incomplete() != 0) {
        /* Instances of incoming connectors that did not reach their pause
         * point read the settings while they run: those are not written
         * under them. */
        {
            mutex_guard guard(live->flaglock);
            hold_previous(live);
        }
        connector_conflog(live, LOG_WARNING, "%s: %s instances still run: its new settings wait for a reload that "
                          "pauses every instance\n", "connector_createone", live->name);
        free_scratch(scratch);
    } else if (ok) {
        move_settings(live, scratch);
        tell_if_disabled(live, section, true);
        setup_kept_driver(live);
        connector_resetretry(live);
        free_scratch(scratch);
    } else {
        keep_previous(live, cr);
        tell_failed_section(live->name, section, cr, true);
        free_scratch(scratch);
    }
}

void createone_callback(const char* name, conf_section_t* section, void* arg)
{
    auto* cr = static_cast<creation_t*>(arg);
    /* A stop asked during start-up leaves the remaining connectors
     * uncreated. A refresh always goes through: a section it skipped
     * would count as removed. */
    if (!cr->update && zekd_stop_requested())
        return;
    connector_createone(name, section, cr);
}

/* Step 2 on the passes after the first. */
void mark_known_connectors()
{
    previous_instances.clear();
    unseen.clear();
    for (connector_t* c : all_connectors()) {
        mutex_guard guard(c->flaglock);
        previous_instances[c] = c->instances;
        unseen.insert(c);
    }
    for (connector_t* c : all_connectors())
        connector_unload_plugins(c);
}

/* The known connectors no section named are removed. */
void remove_unseen()
{
    for (connector_t* c : unseen) {
        mutex_guard guard(c->flaglock);
        c->instances = 0;
        ZEK_RELEASE_STORE(c->flags2, c->flags2 | CONNECTOR_FLAGBIT_REMOVED);
    }
    unseen.clear();
}

/* Step 3. */
void read_globals(creation_t* cr)
{
    dynconf3_t* dc3 = cr->dc3;
    zek_free(routedlr);
    std::string text = global_text(dc3, CONF_ROUTEDLR);
    routedlr = text.empty() ? nullptr : xstrdup(text.c_str());
    connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0 ? 1 : 0;
    set_vbuf(&cr->logdb_events, global_text(dc3, CONF_LOGDB_EVENTS));
    set_vbuf(&cr->smpptz, global_text(dc3, CONF_SMPPTZ));
    set_vbuf(&cr->perl_server, global_text(dc3, CONF_PERL_SERVER));
    set_vbuf(&cr->ucp_merr_to_mers_map, global_text(dc3, CONF_UCP_MERR_TO_MERS_MAP));
    set_vbuf(&cr->ssl_keyfile, global_text(dc3, CONF_SSL_KEYFILE));
    set_vbuf(&cr->ssl_password, global_text(dc3, CONF_SSL_PASSWORD));
    cr->pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0 ? 1 : 0;
    cr->pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0 ? 1 : 0;
    cr->disable_messagebody = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0) > 0 ? 1 : 0;
    cr->disable_messageoption = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0) > 0 ? 1 : 0;
    if (cr->disable_messagebody)
        xlog(LOG_DEBUG, "%s: disabling db logging of messagebody\n", "connector_createall");
    if (cr->disable_messageoption)
        xlog(LOG_DEBUG, "%s: disabling db logging of messageoption\n", "connector_createall");
    xlog(LOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", "connector_createall", name_or_empty(routedlr),
         connectorlogdb ? "yes" : "no");
}

void free_creation(creation_t* cr)
{
    for (vbuf_t** b : {&cr->smpptz, &cr->perl_server, &cr->logdb_events, &cr->ucp_merr_to_mers_map,
                       &cr->ssl_keyfile, &cr->ssl_password, &cr->vbuf}) {
        vbuf_destroy(*b);
        *b = nullptr;
    }
}

/* A target name is known as a connector still configured or a group. */
bool target_known(const char* name)
{
    if (connector_getbyname(name) != nullptr)
        return true;
    auto group = connector_groups()->get;
    return group != nullptr && group(name) != nullptr;
}

void connector_isok(connector_t* c, int* rc)
{
    if (c->proxies != nullptr) {
        for (int i = 0; i < pbuf_size(c->proxies->entries); i++) {
            auto* entry = static_cast<proxyentry_t*>(pbuf_getat(c->proxies->entries, i));
            connector_t* target = entry->connector != nullptr ? entry->connector : connector_getbyname(entry->name);
            if (target == nullptr || target->type == CONNECTOR_TYPE_OUTGOING)
                continue;
            logserver_flush();
            connector_conflog(c, LOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n", "connector_isok", c->name,
                 entry->name);
            *rc = -1;
        }
    }
    const struct {
        const char* key;
        const char* target;
    } targets[] = {{"FAILOVER", c->failover},
                   {"FAILOVER_ALL", c->failover_all},
                   {"DLR_FAILOVER", c->dlr_failover},
                   {"REDIRECT", c->redirect},
                   {"COPY_TO", c->copy_to}};
    for (const auto& t : targets) {
        if (t.target == nullptr || *t.target == '\0' || target_known(t.target))
            continue;
        logserver_flush();
        connector_conflog(c, LOG_WARNING, "%s: %s %s target `%s' not found\n", "connector_isok", c->name, t.key, t.target);
        *rc = -1;
    }
}

bool is_removed(connector_t* c)
{
    return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0;
}

}  // namespace

void connector_createone(const char* name, conf_section_t* section, creation_t* creation)
{
    if (name == nullptr || section == nullptr || creation == nullptr)
        return;
    connector_t* known = connector_getbyname2(name, 1);
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0) {
        if (known != nullptr)
            connector_conflog(known, LOG_WARNING, "%s: added keyword VIRTUAL to existing connector %s is not supported\n",
                 "connector_createone", name);
        return;
    }
    if (known != nullptr)
        unseen.erase(known);
    /* Each section counts its own failures; the pass keeps the sum. */
    int rc = creation->rc;
    creation->rc = 0;
    fault = SectionFault{};
    if (known == nullptr)
        create_new(name, section, creation);
    else
        reread_known(known, section, creation);
    creation->connector = nullptr;
    if (creation->rc == 0)
        creation->rc = rc;
}

int connector_createall(dynconf3_t* dc3, int update, int test)
{
    xlog(LOG_DEBUG2, "%s: enter\n", "connector_createall");
    creation_t cr = {};
    cr.update = update;
    cr.test = test;
    cr.now = time(nullptr);
    cr.dc3 = dc3;
    mark_known_connectors();
    read_globals(&cr);
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, createone_callback, &cr);
    remove_unseen();
    connector_pass_steps_run(&cr);
    previous_instances.clear();
    for (connector_t* c : all_connectors())
        connector_reroute_if_gone(c);
    if (auto create_groups = connector_groups()->create_all; create_groups != nullptr && create_groups(dc3, test) != 0)
        cr.rc = -1;
    connectors_check_references(&cr.rc);
    free_creation(&cr);
    if (cr.rc == -1 && test) {
        if (update)
            xlog(LOG_ERROR, "Could not create one or more connectors.\nCheck your configuration for errors, "
                            "\"zekd -verify\".\n");
        else
            xlog(LOG_ERROR, "Could not create one or more connectors.\nServer not started.\nCheck your configuration "
                            "for errors, \"zekd -verify\".\nCould it be that zekd is already running?\n");
        xlog(LOG_CRITICAL, "zekd: Not able to create connectors.\n");
        return 1;
    }
    hook_call_void(connector_road_queues()->reroute_orphans);
    return 0;
}

void connector_start_threads(void)
{
    for (connector_t* c : all_connectors()) {
        if (is_removed(c))
            continue;
        connector_conflog(c, LOG_DEBUG2, "%s: %s enter\n", "connector_start_threads", c->name);
        connector_children_create(c);
        if ((connector_getflags(c, CONNECTOR_FLAGWORD_BEFORE_ROUTE) & CONNECTOR_FLAGBIT_BEFORE_ROUTE) && c->unrouted == nullptr)
            c->unrouted = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, "connector_start_threads");
        connector_conflog(c, LOG_DEBUG2, "%s: %s Creating threads for %d children (%d exists)\n", "connector_start_threads",
             c->name, c->instances - c->current_instances, pbuf_size(c->children));
        int (*start)(connector_t*) = nullptr;
        if (c->type == CONNECTOR_TYPE_OUTGOING)
            start = connector_register_outgoing;
        else if (c->type == CONNECTOR_TYPE_INCOMING)
            start = connector_register_incoming;
        else {
            connector_conflog(c, LOG_ERROR, "%s: %s Invalid type %d\n", "connector_start_threads", c->name, c->type);
            continue;
        }
        if (start(c) != 0)
            connector_conflog(c, LOG_ERROR, "%s: Connector %s could not be registered\n", "connector_start_threads", c->name);
    }
}

void connectors_check_references(int* rc)
{
    std::vector<connector_t*> list = all_connectors();
    std::sort(list.begin(), list.end(),
              [](connector_t* a, connector_t* b) { return connector_order_by_name(a, b) < 0; });
    for (connector_t* c : list)
        connector_isok(c, rc);
}

void connector_reroute_if_gone(connector_t* connector)
{
    if (connector == nullptr)
        return;
    int flags2 = connector_getflags(connector, 1);
    if (!(flags2 & (CONNECTOR_FLAGBIT_REMOVED | CONNECTOR_FLAGBIT_FORCED_CLOSE)))
        return;
    connector_conflog(connector, LOG_WARNING, "%s: %s connector removed from config\n", "connector_reroute_if_gone",
         connector->name);
    {
        mutex_guard guard(connector->reroutelock);
        connector->last_reroute = 0;
    }
    connector_outcome_reroute(connector, 1);
}

void connector_reroute_if_needed(void)
{
    for (connector_t* c : all_connectors())
        connector_reroute_if_gone(c);
}

void connector_resetretry(connector_t* connector)
{
    if (connector == nullptr || connector->children == nullptr)
        return;
    mutex_guard guard(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(connector->children, i));
        if (cc == nullptr)
            continue;
        connector_conflog(connector, LOG_DEBUG2, "%s: %s level %d command %d error %d\n", "connector_resetretry",
             connector->name, cc->lastlevel, static_cast<int>(cc->lastcommand), cc->lasterror);
        int failedconnects = ZEK_RELAXED_LOAD(cc->failedconnects);
        connector_outcome_retries(cc, cc->lastlevel, cc->lastcommand, cc->lasterror);
        ZEK_RELAXED_STORE(cc->failedconnects, failedconnects);
        error_filter_free(cc->error_limit);
        cc->error_limit = nullptr;
        if (connector->error_limit_interval > 0 && connector->error_limit_maxcount > 0)
            cc->error_limit = error_filter_create(connector->error_limit_interval, connector->error_limit_maxcount);
    }
}

int connector_setaddress(conf_section_t* section, creation_t* creation)
{
    if (section == nullptr || creation == nullptr || creation->connector == nullptr)
        return -1;
    SectionState st;
    return setaddress(section, creation, st);
}

