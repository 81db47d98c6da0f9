/*
 * Rewrites, checks and stores the source and destination addresses of queue entries, and works out
 * their TON and NPI values. For an outgoing entry, connector_getaddresses reads both addresses,
 * passes them through the pool hooks, then formats and checks the destination before the source;
 * the first failure ends the call with a code. For an incoming one,
 * connector_setformattedaddresses runs the pools and writes the result back into the entry.
 * Formatting is one fixed chain of steps in connector_formataddr, driven by the connector's
 * options and rule lists. TON and NPI share one look-up, which a small table of keys steers.
 */
#include "connector/connectoraddress.h"

#include <cstring>

#include "base/log.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/masquerade.h"
#include "model/xlp.h"

namespace {

/* Room of an address buffer on the stack; longer ones grow on the heap. */
constexpr int kAddressRoom = 64;

/* An address buffer on the stack. */
struct AddressBuf {
    char storage[kAddressRoom];
    vbuf_t b;
    AddressBuf() { vbuf_initbuf(&b, storage, sizeof storage); }
    explicit AddressBuf(const char* text) : AddressBuf() { vbuf_append(&b, text); }
    ~AddressBuf() { vbuf_freeptr(&b); }
    // b points into the storage of its own object, so a memberwise copy would refer to another
    // object's stack room.
    AddressBuf(const AddressBuf&) = delete;
    AddressBuf& operator=(const AddressBuf&) = delete;
};

bool nonempty(const char* text) { return text != nullptr && *text != '\0'; }

bool starts_with(const vbuf_t* b, const char* prefix, size_t n)
{
    return b->len >= n && std::memcmp(b->ptr, prefix, n) == 0;
}

const char* address_of(const connector_t* c, int kind, int sourcedest, int inout)
{
    return c->addressinfo[kind][sourcedest][inout].address;
}

/* Applies one prefix replacement rule to the address (list_foreach). */
void apply_replacement(void* item, void* arg)
{
    auto* rule = static_cast<const replace_t*>(item);
    auto* address = static_cast<vbuf_t*>(arg);
    if (rule->oldstr.len == 0) {
        vbuf_insertbuf(address, &rule->newstr);
        return;
    }
    // Only the head is compared: a rule from `00' to `+' turns `0049170' into `+49170' but leaves
    // `4900' alone.
    if (starts_with(address, rule->oldstr.ptr, rule->oldstr.len))
        vbuf_replacehead(address, static_cast<int>(rule->oldstr.len), &rule->newstr);
}

void remove_prefix(const connector_t* c, int key, vbuf_t* address)
{
    // A negative key turns the step off. The prefix comes off once: with `00', `000049' becomes
    // `0049'.
    const char* prefix = key >= 0 ? connector_option_get(c, key) : nullptr;
    if (nonempty(prefix) && starts_with(address, prefix, std::strlen(prefix)))
        vbuf_truncatehead(address, static_cast<int>(std::strlen(prefix)));
}

void require_prefix(const connector_t* c, int key, vbuf_t* address)
{
    const char* prefix = key >= 0 ? connector_option_get(c, key) : nullptr;
    if (nonempty(prefix) && !starts_with(address, prefix, std::strlen(prefix)))
        vbuf_insert(address, prefix);
}

void substitute(sublist_t* substitutions, vbuf_t* address)
{
    if (substitutions == nullptr)
        return;
    // The result goes to a buffer of its own because sublist_exec reads the address while it
    // writes; the address is replaced only when the returned count is above 0.
    AddressBuf result;
    if (sublist_exec(substitutions, vbuf_tostring(address), &result.b) > 0) {
        vbuf_init(address);
        vbuf_appendbuf(address, &result.b);
    }
}

/* Message types that need no destination when sent (with the MMS
 * notify-response). */
bool destination_optional_out(const QE* qe, int msgtype)
{
    switch (msgtype) {
    case XLP_MSGTYPE_QUERY:
    case XLP_MSGTYPE_DELETE:
    case XLP_MSGTYPE_MODIFY:
    case XLP_MSGTYPE_LOGIN: return true;
    case XLP_MSGTYPE_NORMAL:
        return qe_option_getint(qe, ADDR_KEY_MSGSUBTYPE, -1) == ADDR_MSGSUBTYPE_MMS_NOTIFYRESP;
    default: return false;
    }
}

int entry_msgtype(const QE* qe) { return qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL); }

void set_address_option(QE* qe, int key, const vbuf_t* address)
{
    // An empty address removes the option, so that an old value does not stay behind in the entry.
    if (address->len > 0)
        qe_option_replace2(qe, key, address->ptr, static_cast<int>(address->len));
    else
        qe_option_delete(qe, key);
}

/* The pools of one direction, restore then create; the first non-zero
 * code of those the caller heeds. */
int apply_pools(connectorchild_t* cc, QE* qe, int incoming, vbuf_t* source, vbuf_t* dest)
{
    const connector_access_hooks_t* h = connector_get_access_hooks();
    if (h->sat_restore != nullptr) {
        int rc = h->sat_restore(cc, qe, incoming, source, dest);
        // A non-zero code from the restore step stops only incoming entries; for outgoing ones it
        // is dropped and the create step still runs. The code of the create step counts in both
        // directions.
        if (rc != 0 && incoming)
            return rc;
    }
    return h->sat_create != nullptr ? h->sat_create(cc, qe, incoming, source, dest) : 0;
}

/* The pieces of a TON or NPI look-up. */
struct TypeKeys {
    bool npi;       /* the NPI, else the TON */
    int source_key; /* the entry's option for a source */
    int dest_key;   /* ... and for a destination */
    int alpha, shortcode, other; /* indexes into tonnpi_values */
};

constexpr TypeKeys kTon = {false, QE_KEY_SOURCEADDRTON, QE_KEY_DESTADDRTON, TONNPI_ALPHA_TON, TONNPI_SHORTCODE_TON,
                           TONNPI_DEFAULT_TON};
constexpr TypeKeys kNpi = {true, QE_KEY_SOURCEADDRNPI, QE_KEY_DESTADDRNPI, TONNPI_ALPHA_NPI, TONNPI_SHORTCODE_NPI,
                           TONNPI_DEFAULT_NPI};

bool valid_index(int sourcedest, int inout)
{
    return (sourcedest == ADDR_SOURCE || sourcedest == ADDR_DEST) && (inout == ADDR_RECEIVED || inout == ADDR_SENT);
}

int info_value(const connector_t* c, const TypeKeys& keys, int kind, int sourcedest, int inout)
{
    const addressinfo_t& info = c->addressinfo[kind][sourcedest][inout];
    return keys.npi ? static_cast<int>(info.npi) : static_cast<int>(info.ton);
}

// The first source that gives a value wins: the forced setting, the entry's own option, the
// automatic type (source addresses only), then the default. With -1 forced and 5 in the entry, the
// answer is 5 and the address is not looked at.
int get_type(connector_t* c, QE* qe, int sourcedest, int inout, const char* address, const TypeKeys& keys)
{
    if (c == nullptr || !valid_index(sourcedest, inout))
        return -1;
    int forced = info_value(c, keys, ADDRESSINFO_FORCED, sourcedest, inout);
    if (forced != -1)
        return forced;
    int own = qe_option_getint(qe, sourcedest == ADDR_SOURCE ? keys.source_key : keys.dest_key, -1);
    if (own != -1)
        return own;
    if (sourcedest == ADDR_SOURCE && (connector_getflags(c, 0) & CONNECTOR_FLAGBIT_AUTOMATICTONNPI)) {
        // A NULL address is typed as an empty one, which connector_automatictype calls a short
        // code. The switch below returns in every case, so the default setting is not reached for
        // such a connector's sources.
        const char* a = address != nullptr ? address : "";
        switch (connector_automatictype(a, static_cast<int>(std::strlen(a)))) {
        case ADDR_TYPE_ALPHANUMERIC: return c->tonnpi_values[keys.alpha];
        case ADDR_TYPE_SHORTCODE: return c->tonnpi_values[keys.shortcode];
        default: return c->tonnpi_values[keys.other];
        }
    }
    return info_value(c, keys, ADDRESSINFO_DEFAULT, sourcedest, inout);
}

// Here the forced setting beats the caller's value, and the default fills in only when both are
// -1. If all three are -1 the entry keeps whatever option it had.
void set_type(connector_t* c, QE* qe, int sourcedest, int inout, int value, const TypeKeys& keys)
{
    if (c == nullptr || qe == nullptr || !valid_index(sourcedest, inout))
        return;
    int v = info_value(c, keys, ADDRESSINFO_FORCED, sourcedest, inout);
    if (v == -1)
        v = value;
    if (v == -1)
        v = info_value(c, keys, ADDRESSINFO_DEFAULT, sourcedest, inout);
    if (v != -1)
        qe_option_replaceint(qe, sourcedest == ADDR_SOURCE ? keys.source_key : keys.dest_key, v);
}

}  // namespace

// The steps build on each other: removing `00' and then requiring `+' turns `0049170' into `49170'
// and then `+49170'. The replacement rules and the substitutions therefore see the address with
// its required prefix, and changing the order changes the results.
void connector_formataddr(connector_t* c, int msgtype, const char* forced, const char* dflt, vbuf_t* address,
                          int removeprefix, list_t* replacements, int requireprefix, sublist_t* substitutions)
{
    if (c == nullptr || address == nullptr)
        return;
    AddressBuf before;
    vbuf_appendbuf(&before.b, address);
    // A forced address replaces even a filled one; the default only fills an empty one.
    if (nonempty(forced)) {
        vbuf_init(address);
        vbuf_append(address, forced);
    } else if (address->len == 0 && nonempty(dflt)) {
        vbuf_append(address, dflt);
    }
    // Without this return, an empty address would come out of require_prefix as a bare prefix and
    // look like a real one.
    if (address->len == 0)
        return;
    if (msgtype == XLP_MSGTYPE_EMAIL && c->default_msgtype == XLP_MSGTYPE_NORMAL)
        vbuf_cuton(address, '@');
    remove_prefix(c, removeprefix, address);
    require_prefix(c, requireprefix, address);
    if (replacements != nullptr)
        list_foreach(replacements, apply_replacement, address);
    substitute(substitutions, address);
    if (vbuf_compare(&before.b, address) != 0)
        xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n", __func__,
                c->name, vbuf_tostring(&before.b), vbuf_tostring(address));
}

int connector_check_address(connectorchild_t* cc, const char* address, int sourcedest)
{
    auto check = connector_get_access_hooks()->security_docheck;
    // Only the answer 1 accepts the address. Without an instance or a hook nothing is tested and
    // the result is 0.
    if (cc == nullptr || check == nullptr || check(cc, address, sourcedest) == 1)
        return 0;
    return connector_address_refused(cc, address);
}

int connector_address_refused(connectorchild_t* cc, const char* address)
{
    AddressBuf text(address);
    {
        // userlock is held just while remoteip is copied into the text, so the logging below runs
        // without it.
        mutex_guard guard(cc->userlock);
        if (nonempty(cc->remoteip)) {
            vbuf_appendbyte(&text.b, ' ');
            vbuf_append(&text.b, cc->remoteip);
        }
    }
    connector_log(LOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, vbuf_tostring(&text.b)));
    return -1;
}

int connector_setformattedaddresses(connectorchild_t* cc, QE* qe, vbuf_t* source, vbuf_t* dest)
{
    if (cc == nullptr || qe == nullptr || source == nullptr || dest == nullptr)
        return 8;
    int rc = apply_pools(cc, qe, 1, source, dest);
    if (rc != 0)
        return rc;
    set_address_option(qe, QE_KEY_SOURCEADDR, source);
    set_address_option(qe, QE_KEY_DESTADDR, dest);
    xlog_cb(connectorchild_logcheck, cc, cc->connector->rotate_params, LOG_DEBUG,
            "%s: %s saving source `%s' dest `%s'\n", __func__, cc->nameno, vbuf_tostring(source),
            vbuf_tostring(dest));
    return 0;
}

int connector_getaddresses(connectorchild_t* cc, QE* qe, vbuf_t* source, vbuf_t* dest)
{
    // source may be NULL, which prepares the destination alone: the pools, the source check and
    // the masquerading are then skipped. Code 8 stands for a missing argument or a destination
    // that is absent or refused, 9 for a refused source; a pool's own code is passed on.
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr || dest == nullptr)
        return 8;
    connector_t* c = cc->connector;
    if (source != nullptr)
        qe_option_to_vbuf(qe, QE_KEY_SOURCEADDR, source);
    const char* mmsdest = c->protocol == PROTOCOL_PAP ? qe_option_get(qe, ADDR_KEY_MMSDESTADDR) : nullptr;
    if (mmsdest != nullptr) {
        vbuf_init(dest);
        vbuf_append(dest, mmsdest);
    } else {
        qe_option_to_vbuf(qe, QE_KEY_DESTADDR, dest);
    }
    xlog_cb(connectorchild_logcheck, cc, c->rotate_params, LOG_DEBUG, "%s: %s preparing source `%s' dest `%s'\n",
            __func__, cc->nameno, source != nullptr ? vbuf_tostring(source) : "", vbuf_tostring(dest));
    if (source != nullptr) {
        int rc = apply_pools(cc, qe, 0, source, dest);
        if (rc != 0)
            return rc;
    }
    int msgtype = entry_msgtype(qe);
    connector_formataddr(c, msgtype, address_of(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST, ADDRESSINFO_OUT), nullptr,
                         dest, ADDR_KEY_REMOVEPREFIX, c->replacements, ADDR_KEY_REQUIREPREFIX, c->regexp_destaddr);
    // Tested after formatting, since a forced destination may have filled an empty one. No default
    // is passed for destinations, so an empty one can get this far.
    if (dest->len == 0 && !destination_optional_out(qe, msgtype))
        return 8;
    if (connector_check_address(cc, vbuf_tostring(dest), ADDR_DEST) != 0)
        return 8;
    if (source == nullptr)
        return 0;
    connector_formataddr(c, msgtype, address_of(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT),
                         address_of(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT), source,
                         ADDR_KEY_REMOVEPREFIX_SOURCEADDR, c->replacements_source, ADDR_KEY_REQUIREPREFIX_SOURCEADDR,
                         c->regexp_sourceaddr);
    if (connector_check_address(cc, vbuf_tostring(source), ADDR_SOURCE) != 0)
        return 9;
    // Masquerading follows the check, so the security hook is given the address from before this
    // step.
    qe_masq(c, source);
    return 0;
}

int connector_getaddrton(connector_t* connector, QE* qe, int sourcedest, int inout, const char* address)
{
    return get_type(connector, qe, sourcedest, inout, address, kTon);
}

int connector_getaddrnpi(connector_t* connector, QE* qe, int sourcedest, int inout, const char* address)
{
    return get_type(connector, qe, sourcedest, inout, address, kNpi);
}

void connector_setaddrton(connector_t* connector, QE* qe, int sourcedest, int inout, int value)
{
    set_type(connector, qe, sourcedest, inout, value, kTon);
}

void connector_setaddrnpi(connector_t* connector, QE* qe, int sourcedest, int inout, int value)
{
    set_type(connector, qe, sourcedest, inout, value, kNpi);
}

int connector_automatictype(const char* address, int len)
{
    if (address == nullptr || len < 0)
        len = 0;
    // A `+' passes at any position and counts towards the length: `12345' is a short code,
    // `+49170' with 6 characters is ADDR_TYPE_OTHER, and one letter makes the whole address
    // alphanumeric.
    for (int i = 0; i < len; i++) {
        char ch = address[i];
        if ((ch < '0' || ch > '9') && ch != '+')
            return ADDR_TYPE_ALPHANUMERIC;
    }
    return len < 6 ? ADDR_TYPE_SHORTCODE : ADDR_TYPE_OTHER;
}
