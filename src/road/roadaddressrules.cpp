/*
 * Turns the addresses of a message into the form a connector wants and settles their TON and NPI.
 * connector_formataddr saves the original text, passes the caller's buffer through the helper
 * steps and logs the difference at the end. The TON and NPI functions share one look-up and one
 * store, which differ only in the constant key set they are given, so both values follow the same
 * precedence. Throughout, -1 stands for "not set" and 0 is an ordinary value.
 */
#include "road/roadaddressrules.h"

#include <cstring>

#include "base/log.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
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
    // Not copyable, because b is set up over this object's own storage: a copied b would still
    // refer to the other object, and both destructors would release it.
    AddressBuf(const AddressBuf&) = delete;
    AddressBuf& operator=(const AddressBuf&) = delete;
};

bool nonempty(const char* text) { return text != nullptr && *text != '\0'; }

bool starts_with(const vbuf_t* b, const char* prefix, size_t n)
{
    // The length is compared first, so memcmp never reads past the end of a short address.
    return b->len >= n && std::memcmp(b->ptr, prefix, n) == 0;
}

/* Applies one prefix replacement rule to the address (list_foreach). */
void apply_replacement(void* item, void* arg)
{
    auto* rule = static_cast<const replace_t*>(item);
    auto* address = static_cast<vbuf_t*>(arg);
    // An empty old prefix fits any address, so the new string goes in front: newstr "46" turns
    // "701" into "46701".
    if (rule->oldstr.len == 0) {
        vbuf_insertbuf(address, &rule->newstr);
        return;
    }
    // Each rule sees what the rules before it left. With "0" to "46" followed by "46" to "0046",
    // the address "0701" becomes "46701" and then "0046701", so the order of the list matters.
    if (starts_with(address, rule->oldstr.ptr, rule->oldstr.len))
        vbuf_replacehead(address, static_cast<int>(rule->oldstr.len), &rule->newstr);
}

void remove_prefix(const connector_t* c, int key, vbuf_t* address)
{
    const char* prefix = key >= 0 ? connector_option_get(c, key) : nullptr;
    // The prefix is taken off once, not repeatedly: "00" turns "000046" into "0046".
    if (nonempty(prefix) && starts_with(address, prefix, std::strlen(prefix)))
        vbuf_truncatehead(address, static_cast<int>(std::strlen(prefix)));
}

void require_prefix(const connector_t* c, int key, vbuf_t* address)
{
    const char* prefix = key >= 0 ? connector_option_get(c, key) : nullptr;
    // An address that already has the prefix is left alone, so "+46" stays as it is under "+",
    // while "46" becomes "+46".
    if (nonempty(prefix) && !starts_with(address, prefix, std::strlen(prefix)))
        vbuf_insert(address, prefix);
}

void substitute(sublist_t* substitutions, vbuf_t* address)
{
    if (substitutions == nullptr)
        return;
    // The result is built in a buffer of its own, since the rules read the address while they
    // write. It is copied back only for a positive return.
    AddressBuf result;
    if (sublist_exec(substitutions, vbuf_tostring(address), &result.b) > 0) {
        vbuf_init(address);
        vbuf_appendbuf(address, &result.b);
    }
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

// Guards the array subscripts in info_value, which does no check itself; get_type and set_type
// must call this first.
bool valid_index(int sourcedest, int inout)
{
    return (sourcedest == ADDR_SOURCE || sourcedest == ADDR_DEST) && (inout == ADDR_RECEIVED || inout == ADDR_SENT);
}

int info_value(const connector_t* c, const TypeKeys& keys, int kind, int sourcedest, int inout)
{
    const addressinfo_t& info = c->addressinfo[kind][sourcedest][inout];
    return keys.npi ? static_cast<int>(info.npi) : static_cast<int>(info.ton);
}

int get_type(connector_t* c, QE* qe, int sourcedest, int inout, const char* address, const TypeKeys& keys)
{
    if (c == nullptr || !valid_index(sourcedest, inout))
        return -1;
    int forced = info_value(c, keys, ADDRESSINFO_FORCED, sourcedest, inout);
    // A forced 0 is returned like any other forced value; only -1 lets the search go on.
    if (forced != -1)
        return forced;
    int own = qe_option_getint(qe, sourcedest == ADDR_SOURCE ? keys.source_key : keys.dest_key, -1);
    if (own != -1)
        return own;
    // Only a source is classed by its text. Each case below returns, so the connector's default is
    // not consulted once this branch is entered.
    if (sourcedest == ADDR_SOURCE && (connector_getflags(c, 0) & CONNECTOR_FLAGBIT_AUTOMATICTONNPI)) {
        // A missing address counts as empty and therefore gets the short code value.
        const char* a = address != nullptr ? address : "";
        switch (connector_automatictype(a, static_cast<int>(std::strlen(a)))) {
        case ADDR_TYPE_ALPHANUMERIC: return c->tonnpi_values[keys.alpha];
        case ADDR_TYPE_SHORTCODE: return c->tonnpi_values[keys.shortcode];
        default: return c->tonnpi_values[keys.other];
        }
    }
    return info_value(c, keys, ADDRESSINFO_DEFAULT, sourcedest, inout);
}

void set_type(connector_t* c, QE* qe, int sourcedest, int inout, int value, const TypeKeys& keys)
{
    if (c == nullptr || qe == nullptr || !valid_index(sourcedest, inout))
        return;
    int v = info_value(c, keys, ADDRESSINFO_FORCED, sourcedest, inout);
    // A value of -1 means the peer gave none. With forced -1, value 1 and default 0, the entry
    // gets 1; with value -1 it gets 0.
    if (v == -1)
        v = value;
    if (v == -1)
        v = info_value(c, keys, ADDRESSINFO_DEFAULT, sourcedest, inout);
    if (v != -1)
        qe_option_replaceint(qe, sourcedest == ADDR_SOURCE ? keys.source_key : keys.dest_key, v);
}

}  // namespace

void connector_formataddr(connector_t* c, int msgtype, const char* forced, const char* dflt, vbuf_t* address,
                          int removeprefix, list_t* replacements, int requireprefix, sublist_t* substitutions)
{
    if (c == nullptr || address == nullptr)
        return;
    AddressBuf before;
    vbuf_appendbuf(&before.b, address);
    if (nonempty(forced)) {
        vbuf_init(address);
        vbuf_append(address, forced);
    } else if (address->len == 0 && nonempty(dflt)) {
        vbuf_append(address, dflt);
    }
    // Stopping here keeps the prefix steps from making an address out of a prefix alone.
    if (address->len == 0)
        return;
    // Cut before the prefix and replacement steps, so that they work on the part in front of the
    // '@'.
    if (msgtype == XLP_MSGTYPE_EMAIL && c->default_msgtype == XLP_MSGTYPE_NORMAL)
        vbuf_cuton(address, '@');
    remove_prefix(c, removeprefix, address);
    require_prefix(c, requireprefix, address);
    if (replacements != nullptr)
        list_foreach(replacements, apply_replacement, address);
    substitute(substitutions, address);
    // Compares the first and last text only, so a change that a later rule undoes is not logged.
    if (vbuf_compare(&before.b, address) != 0)
        xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n", __func__,
                c->name, vbuf_tostring(&before.b), vbuf_tostring(address));
}

int connector_address_refused(connectorchild_t* cc, const char* address)
{
    AddressBuf text(address);
    {
        // The lock covers only the copying of the client's IP into the text; the log call comes
        // after its release.
        mutex_guard guard(cc->userlock);
        if (nonempty(cc->remoteip)) {
            vbuf_appendbyte(&text.b, ' ');
            vbuf_append(&text.b, cc->remoteip);
        }
    }
    connector_log(LOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, vbuf_tostring(&text.b)));
    return -1;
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
    // A '+' is accepted at any position and counts towards the length: "+1234" has 5 characters
    // and is a short code, "+12345" has 6 and is not.
    for (int i = 0; i < len; i++) {
        char ch = address[i];
        if ((ch < '0' || ch > '9') && ch != '+')
            return ADDR_TYPE_ALPHANUMERIC;
    }
    return len < 6 ? ADDR_TYPE_SHORTCODE : ADDR_TYPE_OTHER;
}
