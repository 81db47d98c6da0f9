/*
 * Rewrites and screens message addresses in both directions. For a received message,
 * connector_setaddresses formats the source, then the destination, and stores the pair only when
 * both pass; for a sent one, connector_getaddresses reads the entry's addresses into the caller's
 * buffers and works there. Both directions share connector_formataddr for the rewriting and
 * connector_check_address for the lists, and the lists are asked after the rewriting, so they
 * judge the address that results. The first refusal ends the work.
 */
#include "road/roadaddress.h"

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "model/xlp.h"
#include "road/roadaddressrules.h"
#include "road/roadmasquerade.h"
#include "routing/accesstype.h"
#include "routing/acl.h"
#include "routing/routing.h"
#include "routing/satpool.h"

namespace {

/* A vbuf_t freed when it goes out of scope. */
struct OwnedBuf {
    // Copying is deleted because two owners would free the same buffer. A NULL text gives a valid
    // empty buffer, so callers can pass missing addresses straight in.
    vbuf_t b;
    explicit OwnedBuf(const char* text = nullptr)
    {
        vbuf_init0(&b);
        if (text != nullptr)
            vbuf_append(&b, text);
    }
    ~OwnedBuf() { vbuf_freeptr(&b); }
    OwnedBuf(const OwnedBuf&) = delete;
    OwnedBuf& operator=(const OwnedBuf&) = delete;
};

bool nonempty(const char* text) { return text != nullptr && *text != '\0'; }

const char* address_in(const connector_t* c, int kind, int sourcedest)
{
    return c->addressinfo[kind][sourcedest][ADDRESSINFO_IN].address;
}

const char* address_out(const connector_t* c, int kind, int sourcedest)
{
    return c->addressinfo[kind][sourcedest][ADDRESSINFO_OUT].address;
}

/* A received destination passes VALID_DESTADDR_IN: one of its
 * expressions matches at the start. An expression that did not compile
 * refuses every destination rather than dropping the check. */
bool valid_destination(connectorchild_t* cc, const vbuf_t* dest)
{
    const regexp_matcher_t* valid = cc->connector->valid_destaddr_in;
    if (valid == nullptr)
        return true;
    // Only a result of exactly 1 accepts, so an error from the matcher refuses just as a mismatch
    // does.
    if (matcher_test(valid, vbuf_tostring(dest), -1, 1) == 1)
        return true;
    xlog_cb(connectorchild_logcheck, cc, cc->connector->rotate_params, LOG_INFO,
            "%s: %s destination `%s' is not a valid destination\n", "connector_formatdest", cc->nameno,
            vbuf_tostring(dest));
    return false;
}

/* Queries and deletions name no recipient. */
bool destination_optional(int msgtype) { return msgtype == XLP_MSGTYPE_QUERY || msgtype == XLP_MSGTYPE_DELETE; }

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
        // The default of -1 makes a normal message without a subtype need a destination.
        return qe_option_getint(qe, ADDR_KEY_MSGSUBTYPE, -1) == ADDR_MSGSUBTYPE_MMS_NOTIFYRESP;
    default: return false;
    }
}

}  // namespace

int connector_check_address(connectorchild_t* cc, const char* address, int sourcedest)
{
    if (security_docheck(cc, address, sourcedest) == ACL_ACCESS_OK)
        return 0;
    return connector_address_refused(cc, address);
}

int connector_formatsource(connectorchild_t* cc, vbuf_t* source, int msgtype, int* forced_source)
{
    if (forced_source != nullptr)
        *forced_source = 0;
    if (cc == nullptr || cc->connector == nullptr || source == nullptr)
        return 9;
    connector_t* c = cc->connector;
    {
        // The lock is held from the lookup of the forced source to the user's validation, so both
        // steps see the same user.
        mutex_guard guard(cc->userlock);
        OwnedBuf forced;
        if (cc->au != nullptr)
            user_forced_source(cc->au, &forced.b);
        // The connector's forced source is only a fallback: if the user forces 111 and the
        // connector 222, the source becomes 111.
        if (forced.b.len == 0)
            vbuf_append(&forced.b, address_in(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE));
        if (forced.b.len > 0 && forced_source != nullptr)
            *forced_source = 1;
        // The two -1 stand where the sent direction names its prefix option keys; no such key
        // applies to a received address.
        connector_formataddr(c, msgtype, vbuf_tostring(&forced.b), address_in(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE),
                             source, -1, c->replacements_source_in, -1, c->regexp_sourceaddr_in);
        if (cc->au != nullptr)
            au_validate_source(cc->au, source);
    }
    // Asked after the lock is released, and any refusal by the lists becomes 9.
    return connector_check_address(cc, vbuf_tostring(source), ADDR_SOURCE) == 0 ? 0 : 9;
}

int connector_formatdest(connectorchild_t* cc, vbuf_t* dest, int msgtype)
{
    if (cc == nullptr || cc->connector == nullptr || dest == nullptr)
        return 8;
    connector_t* c = cc->connector;
    // Unmasking comes first so that the rewriting rules and the lists work on the real address and
    // not on its masked form.
    qe_unmasq(c, dest);
    connector_formataddr(c, msgtype, address_in(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST), nullptr, dest, -1,
                         c->replacements_in, -1, c->regexp_destaddr_in);
    if (!valid_destination(cc, dest))
        return 8;
    // Tested after the rewriting, so a forced destination can fill in for a missing one. Only
    // queries and deletions may remain without.
    if (dest->len == 0 && !destination_optional(msgtype))
        return 8;
    return connector_check_address(cc, vbuf_tostring(dest), ADDR_DEST) == 0 ? 0 : 8;
}

int connector_setaddresses(connectorchild_t* cc, QE* qe, const char* source, const char* dest, int* forced_source)
{
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr)
        return 8;
    // Stored before any rule runs, so the entry keeps the addresses as received even if a later
    // step refuses them.
    if (nonempty(source))
        qe_option_replace(qe, QE_KEY_ORIGSOURCEADDR, source);
    if (nonempty(dest))
        qe_option_replace(qe, QE_KEY_ORIGDESTADDR, dest);
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    // The rules rewrite these copies; the caller's strings stay untouched.
    OwnedBuf s(source), d(dest);
    // The source is judged first, so a request with both addresses bad answers 9 and not 8.
    // *forced_source is already set when the destination is refused.
    int rc = connector_formatsource(cc, &s.b, msgtype, forced_source);
    if (rc == 0)
        rc = connector_formatdest(cc, &d.b, msgtype);
    if (rc == 0)
        rc = connector_setformattedaddresses(cc, qe, &s.b, &d.b);
    return rc;
}

int connector_getaddresses(connectorchild_t* cc, QE* qe, vbuf_t* source, vbuf_t* dest)
{
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr || dest == nullptr)
        return 8;
    connector_t* c = cc->connector;
    if (source != nullptr)
        qe_option_to_vbuf(qe, QE_KEY_SOURCEADDR, source);
    // Only a PAP connector looks for the MMS destination, and it falls back to DESTADDR when the
    // entry has none.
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
        // The pools get both addresses and run before the rewriting, so the connector's rules
        // apply to what the pools leave. Their code is returned unchanged, which is why callers
        // can see values other than 8 and 9.
        int rc = sat_apply(cc, qe, 0, source, dest);
        if (rc != 0)
            return rc;
    }
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    connector_formataddr(c, msgtype, address_out(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST), nullptr,
                         dest, ADDR_KEY_REMOVEPREFIX, c->replacements, ADDR_KEY_REQUIREPREFIX, c->regexp_destaddr);
    // Checked once a forced destination has had its chance to fill the gap.
    if (dest->len == 0 && !destination_optional_out(qe, msgtype))
        return 8;
    if (connector_check_address(cc, vbuf_tostring(dest), ADDR_DEST) != 0)
        return 8;
    // A caller that wants only the destination stops here, after that address has been fully
    // checked.
    if (source == nullptr)
        return 0;
    connector_formataddr(c, msgtype, address_out(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE),
                         address_out(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE), source,
                         ADDR_KEY_REMOVEPREFIX_SOURCEADDR, c->replacements_source, ADDR_KEY_REQUIREPREFIX_SOURCEADDR,
                         c->regexp_sourceaddr);
    if (connector_check_address(cc, vbuf_tostring(source), ADDR_SOURCE) != 0)
        return 9;
    // Masked after the list check, because the lists have to see the real source. A refused source
    // is therefore left unmasked in the caller's buffer.
    qe_masq(c, source);
    return 0;
}
