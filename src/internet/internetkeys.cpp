/*
 * Turns values from a connector's configuration section into fields of its connector_t.
 * internet_keys_register hands the rows of kKeys to the key table; a reader called from there
 * fetches its value through the Reader r, checks it and leaves a heap copy or a compiled matcher
 * in r.c. The readers that use r.text take an absent key as KEY_OK and leave the field as it was.
 * A bad value gives KEY_FAIL or, where a substitute is stored in its place, the result of
 * r.soft_fail().
 */
#include "internet/internetkeys.h"

#include <string.h>
#include <strings.h>

#include <optional>
#include <string>

#include "base/log.h"
#include "base/matcher.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "connector/connectorcreate.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"

namespace {

constexpr int KEY_OK = CONNECTOR_KEY_OK;
constexpr int KEY_FAIL = CONNECTOR_KEY_FAIL;
constexpr int OUT = CONNECTOR_KEY_OUT;

using Reader = connector_keyreader_t;

constexpr int P(protocol_t protocol)
{
    return CONNECTOR_PROTOBIT(protocol);
}

constexpr int kMmsProtocols =
    P(PROTOCOL_MM1) | P(PROTOCOL_EAIF) | P(PROTOCOL_MM7) | P(PROTOCOL_PAP) | P(PROTOCOL_CMGPAP);

bool has_protocol(const connector_t* c, int mask)
{
    // The range test has to come first: P must not be given a protocol outside the table, and such
    // a connector simply matches no mask.
    return c->protocol >= 0 && c->protocol < PROTOCOL_COUNT && (mask & P(c->protocol)) != 0;
}

int read_quotedsubject(Reader& r, conf_name_t key, int inout, int mask)
{
    std::optional<std::string> value = r.text(key);
    if (!value || !r.valid(key, inout, mask))
        return KEY_OK;
    // The length is counted in bytes and checked before the old value is freed, so a refusal
    // leaves the field untouched: "()" is taken, "(" and "(()" are refused.
    if (value->size() != 2) {
        connector_conflog(r.c, LOG_ERROR, "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n",
                          "connector_readkeys");
        return KEY_FAIL;
    }
    zek_free(r.c->quotedsubject);
    r.c->quotedsubject = xstrdup(value->c_str());
    return KEY_OK;
}

/* MIME documents append "." and the nesting depth to the boundary, and
 * every delimiter line must stay within the length mail allows. */
constexpr size_t kMaxMimeBoundary = 77;

// The value is stored first and measured afterwards, so a refused boundary is already in the
// connector when KEY_FAIL is returned. A length of 77 passes, 78 fails.
int read_mimeboundary(Reader& r, conf_name_t key, int inout, int mask)
{
    connector_set_string2(r.section, r.creation, key, inout, mask, &r.c->mimeboundary);
    if (r.c->mimeboundary == nullptr || strlen(r.c->mimeboundary) <= kMaxMimeBoundary)
        return KEY_OK;
    connector_conflog(r.c, LOG_ERROR, "%s: connector `%s' has a MIMEBOUNDARY of %zu characters; at most %zu are allowed\n",
                      "connector_readkeys", r.c->name, strlen(r.c->mimeboundary), kMaxMimeBoundary);
    return KEY_FAIL;
}

// The protocols for which BASIC is the one XAUTH that can be stored.
constexpr int kXauthHttpLike = P(PROTOCOL_HTTP) | P(PROTOCOL_DLL) | kMmsProtocols;

// The old string is freed before the copy is made, so value must not point into r.c->xauth. The
// KEY_OK result lets callers return the call directly; those that substitute a value ignore it.
int set_xauth(Reader& r, const char* value)
{
    zek_free(r.c->xauth);
    r.c->xauth = xstrdup(value);
    return KEY_OK;
}

// The protocol decides, not the inout and mask arguments, which stay unnamed. A connector outside
// both groups below fails and keeps its xauth.
int read_xauth(Reader& r, conf_name_t key, int, int)
{
    std::optional<std::string> value = r.text(key);
    if (!value)
        return KEY_OK;
    connector_conflog(r.c, LOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n", "connector_readkeys", r.c->name,
                      value->c_str());
    if (has_protocol(r.c, kXauthHttpLike)) {
        // Any spelling is stored in capitals here: "basic" becomes "BASIC".
        if (value->empty() || strcasecmp(value->c_str(), "BASIC") == 0)
            return set_xauth(r, "BASIC");
        connector_conflog(r.c, LOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n",
                          "connector_readkeys", value->c_str(), r.c->name);
        // The substitute is stored before soft_fail, so a connector that goes on after the warning
        // has a mechanism to use.
        set_xauth(r, "BASIC");
        return r.soft_fail();
    }
    if (r.c->protocol == PROTOCOL_SMTP) {
        connector_conflog(r.c, LOG_DEBUG, "%s: %s Using xauth `%s'\n", "connector_readkeys", r.c->name,
                          value->c_str());
        // Names match without regard to case, but the spelling of the configuration is what gets
        // stored: "login" stays "login".
        for (const char* known : {"", "PLAIN", "LOGIN", "CRAM-MD5"})
            if (strcasecmp(value->c_str(), known) == 0)
                return set_xauth(r, value->c_str());
        connector_conflog(r.c, LOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n",
                          "connector_readkeys", value->c_str(), r.c->name);
        set_xauth(r, "CRAM-MD5");
        return r.soft_fail();
    }
    connector_conflog(r.c, LOG_ERROR, "%s: %s Invalid xauth %s\n", "connector_readkeys", r.c->name, value->c_str());
    return KEY_FAIL;
}

// Serves both the user name and the password; key tells which one. The checks use OUT and a mask
// of 0 rather than the arguments of the call.
int read_xauth_login(Reader& r, conf_name_t key, int, int)
{
    bool user = key == CONF_CONNECTOR_XAUTHUSERNAME;
    std::optional<std::string> value = r.text(key);
    if (!value || !r.valid(key, OUT, 0))
        return KEY_OK;
    // HTTP Basic joins name and password with a colon and the peer splits at the first one, so
    // name "a:b" with password "c" would arrive as name "a". A password may hold colons.
    if (user && value->find(':') != std::string::npos) {
        connector_conflog(r.c, LOG_DEBUG, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n",
                          "connector_readkeys", value->c_str(), r.c->name);
        return KEY_FAIL;
    }
    // A reference to the pointer itself, so that the free and the assignment below both act on the
    // chosen field.
    char*& member = user ? r.c->authusername : r.c->authpassword;
    zek_free(member);
    member = xstrdup(value->c_str());
    // A mechanism that is already set is kept, and an XAUTH read later still replaces what is set
    // here.
    if (r.c->xauth == nullptr)
        set_xauth(r, "");
    return KEY_OK;
}

/* Compiles the URL finder into *slot; false logged when it fails. */
bool compile_url_finder(Reader& r, const char* expression, regexp_matcher_t** slot)
{
    // Starts zeroed and belongs to this function until the compile succeeds; then *slot takes it
    // over. On failure it is freed and *slot is not written.
    regexp_matcher_t* matcher = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    vbuf_t error;
    vbuf_init0(&error);
    long offset = 0;
    bool ok = matcher_compile(matcher, expression, &error, &offset) == 0;
    if (ok) {
        *slot = matcher;
    } else {
        connector_conflog(r.c, LOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n",
                          "connector_readkeys", vbuf_notnull(&error), offset);
        zek_free(matcher);
    }
    vbuf_freeptr(&error);
    return ok;
}

/* AUTOWAPPUSH_IN: finds URLs in received texts, once for byte texts and
 * once for UTF-8; the push is built by the WAP layer, without which the
 * key fails the section. */
int read_autowappush(Reader& r, conf_name_t key, int, int)
{
    // 0 and negative numbers mean off: no matcher is compiled.
    if (r.number_or(key, 0) <= 0)
        return KEY_OK;
    if (connector_internet()->wap_push_si == nullptr)
        return r.unsupported(key);
    // Group 1 is the white space or text start before the link, group 2 the link up to the next
    // white space. A link glued to the preceding word is not found, and a full stop directly after
    // a link counts as part of it.
    static constexpr const char* kFinder = "(\\s|^)(https?://[\\S]+)";
    // The (*UTF) mark works only at the very start of a pattern, hence the prefix. If the first
    // compile fails, the second is not tried.
    bool ok = compile_url_finder(r, kFinder, &r.c->wap_regexp_in) &&
              compile_url_finder(r, (std::string("(*UTF)") + kFinder).c_str(), &r.c->wap_regexp_in_utf8);
    return ok ? KEY_OK : KEY_FAIL;
}

/* The keys and their readers, in the order of the key table. */
const struct {
    // Passed on to the reader as well, which is how the two login keys can share one function.
    conf_name_t key;
    connector_key_reader_fn read;
} kKeys[] = {
    {CONF_CONNECTOR_QUOTEDSUBJECT, read_quotedsubject},
    {CONF_CONNECTOR_MIMEBOUNDARY, read_mimeboundary},
    {CONF_CONNECTOR_XAUTH, read_xauth},
    {CONF_CONNECTOR_XAUTHUSERNAME, read_xauth_login},
    {CONF_CONNECTOR_XAUTHPASSWORD, read_xauth_login},
    {CONF_CONNECTOR_AUTOWAPPUSH_IN, read_autowappush},
};

}  // namespace

void internet_keys_register(void)
{
    for (const auto& row : kKeys)
        connector_key_reader_register(row.key, row.read);
}
