/*
 * Turns a request that a protocol driver has read into a queue entry, or into a refusal code.
 * road_accept runs the gates that need no entry first, then creates one and sends it through
 * addresses, text, and last validity, options and plug-ins; the first non-zero answer stops the
 * run and the entry is freed. road_accept_user, road_accept_text and road_accept_entry run single
 * stretches of the same path for callers that own their entry. What the session's user contributes
 * here is read under cc->userlock, held only long enough to copy it out.
 */
#include "road/roadaccept.h"

#include <climits>

#include "base/mutex.h"
#include "base/throttle.h"
#include "connector/cclog.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "model/qeutil.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "road/roadreceive.h"
#include "road/roadtext.h"
#include "routing/accesstype.h"
#include "routing/credit.h"
#include "routing/satpool.h"

namespace {

/* The refusal in the caller's terms: the table's answer, else the code. */
int refuse(const accept_fields_t* f, int accept_refusals_t::*cause, int code)
{
    // An entry of 0 cannot be used as an answer, since callers take 0 for acceptance. An empty
    // text gives 11 without a table, and 64 with a table whose empty is 64.
    if (f->refusals == nullptr || f->refusals->*cause == 0)
        return code;
    return f->refusals->*cause;
}

// Both text paths ask this only once the text has turned out empty, so ordinary messages never
// read the flags.
bool rejects_empty(connectorchild_t* cc, const accept_fields_t* f)
{
    int word = CONNECTOR_FLAGWORD_REJECT_EMPTY;
    int flags = f->ct != nullptr ? f->ct->connector_flags[word] : connector_getflags(cc->connector, word);
    return (flags & CONNECTOR_FLAGBIT_REJECT_EMPTY) != 0;
}

/* A request without recipient that no forced destination names: the
 * source alone, by the connector's rules; 0 or 9. */
int take_source_only(connectorchild_t* cc, const accept_fields_t* f, QE* qe, int* forced)
{
    // The source starts again from the request, because connector_setaddresses rewrote a copy of
    // its own. A NULL source leaves the buffer empty, which a forced or default source can still
    // fill; none stays empty and stands for the destination.
    vbuf_t source;
    vbuf_t none;
    vbuf_init0(&source);
    vbuf_init0(&none);
    if (f->sourceaddr != nullptr)
        vbuf_append(&source, f->sourceaddr);
    // This sets *forced anew, and take_addresses relies on it when it chooses the source's types.
    int rc = connector_formatsource(cc, &source, qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL), forced);
    if (rc == 0)
        rc = connector_setformattedaddresses(cc, qe, &source, &none);
    vbuf_freeptr(&source);
    vbuf_freeptr(&none);
    return rc;
}

int take_addresses(connectorchild_t* cc, const accept_fields_t* f, QE* qe)
{
    int forced = 0;
    int rc = connector_setaddresses(cc, qe, f->sourceaddr, f->destaddr, &forced);
    // The full run comes first so that a forced destination can supply the recipient. Only after
    // its 8, and only when the request gave no destination, is the source taken alone; a
    // destination that was given and refused stays refused.
    if (rc == 8 && f->recipient_optional && (f->destaddr == nullptr || *f->destaddr == '\0'))
        rc = take_source_only(cc, f, qe, &forced);
    if (rc != 0) {
        CCLOG(cc, LOG_INFO, "addresses refused with %d\n", rc);
        if (rc == 8)
            return refuse(f, &accept_refusals_t::destination, rc);
        if (rc == 9)
            return refuse(f, &accept_refusals_t::source, rc);
        // Codes other than 8 and 9, such as one from a source-address pool, share a single table
        // entry.
        return refuse(f, &accept_refusals_t::address, rc);
    }
    connector_t* c = cc->connector;
    // The received types describe the received source. With a forced source they would label a
    // different address, so a request with TON 1 passes -1 then, and 1 otherwise.
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_RECEIVED, forced ? -1 : f->sourceaddr_ton);
    connector_setaddrnpi(c, qe, ADDR_SOURCE, ADDR_RECEIVED, forced ? -1 : f->sourceaddr_npi);
    connector_setaddrton(c, qe, ADDR_DEST, ADDR_RECEIVED, f->destaddr_ton);
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_RECEIVED, f->destaddr_npi);
    return 0;
}

/* A header received apart from the text; false when it does not parse. */
bool take_separate_udh(const accept_fields_t* f, QE* qe)
{
    if (f->udh == nullptr || f->udh_len <= 0)
        return true;
    int used = 0;
    // Parsing must succeed and also leave a header on the entry; either one alone counts as a
    // failure.
    return qe_update_udh(qe, f->udh, &used, f->udh_len, 0) == 0 && qe->udh != nullptr;
}

/* A header at the start of the text: its length in *udhlen; false when
 * one is indicated or begun and does not parse. */
bool take_inline_udh(connectorchild_t* cc, const accept_fields_t* f, QE* qe, int len, int* udhlen)
{
    *udhlen = 0;
    int rc = 0;
    // The CDMA form is tried whether or not the request indicates a header, so a failure here is
    // not yet a refusal.
    if (f->udh_form == ACCEPT_UDH_CDMA) {
        rc = qe_update_udh(qe, f->message, udhlen, len, 1);
        CCLOG(cc, LOG_DEBUG2, "cdma udhlen=%d\n", *udhlen);
    } else if (f->udh_indicated) {
        rc = qe_update_udh(qe, f->message, udhlen, len, 0);
        CCLOG(cc, LOG_DEBUG2, "udhlen=%d\n", *udhlen);
    }
    // A failed read without an indication and with *udhlen 0 passes, and the whole message is then
    // text. A failure after a header was indicated or begun refuses. A length beyond the message,
    // such as 7 octets of 5, refuses even when rc is 0, because take_text subtracts it from len.
    if ((rc != 0 && (f->udh_indicated || *udhlen > 0)) || *udhlen > len) {
        CCLOG(cc, LOG_INFO, "bad user data header (%d octets of %d)\n", *udhlen, len);
        return false;
    }
    return true;
}

/* Data coding, header and text; 0 or the refusal. */
int take_text(connectorchild_t* cc, const accept_fields_t* f, QE* qe)
{
    if (f->message_as_given) {
        // A NULL message or a negative length counts as length 0, so the lines below need no
        // further checks.
        int len = f->message != nullptr && f->message_len > 0 ? f->message_len : 0;
        if (len == 0 && rejects_empty(cc, f)) {
            CCLOG(cc, LOG_INFO, "rejecting empty message\n");
            return refuse(f, &accept_refusals_t::empty, 11);
        }
        qe_option_replace2(qe, QE_KEY_MESSAGE, len > 0 ? f->message : "", len);
        return 0;
    }
    // A dcs of 0 is a real coding, so only a negative one counts as unset. The coding is put on
    // the entry before the text is formatted, and charcode is used only when there is no dcs.
    if (f->dcs >= 0)
        qe_parsedcs(qe, f->dcs);
    else if (f->charcode != 0)
        qe_option_replaceint(qe, QE_KEY_CHARCODE, f->charcode);
    if (!take_separate_udh(f, qe))
        return refuse(f, &accept_refusals_t::udh, 15);
    int len = f->message != nullptr && f->message_len > 0 ? f->message_len : 0;
    int udhlen = 0;
    if (!take_inline_udh(cc, f, qe, len, &udhlen))
        return refuse(f, &accept_refusals_t::udh, 15);
    if (udhlen > 0)
        qe_option_replace2(qe, QE_KEY_ORIGINAL_UDH, f->message, udhlen);
    // With 20 octets and a header of 6, the text is the 14 octets from offset 6. A header that
    // fills the message leaves an empty text of length 0; the length cannot go negative, since
    // take_inline_udh refused any longer header.
    const char* text = len > udhlen ? f->message + udhlen : "";
    int stored = connector_formatmessage_in(cc, qe, text, len - udhlen);
    // The result of formatting decides, not the received length, so a message that is nothing but
    // a header is refused too.
    if (stored <= 0 && rejects_empty(cc, f)) {
        CCLOG(cc, LOG_INFO, "rejecting empty message\n");
        return refuse(f, &accept_refusals_t::empty, 11);
    }
    return 0;
}

bool is_header_key(int key)
{
    return key == QE_KEY_SOURCEPORT || key == QE_KEY_DESTPORT || key == QE_KEY_CONCATSMSREF ||
           key == QE_KEY_CONCATSMSSEQ || key == QE_KEY_CONCATSMSMAX;
}

bool is_system_key(int key)
{
    // A key the keyword table does not know is no system key, so take_options lets it through.
    const xlp_kwh_t* kwh = xlp_getkwhfromkey(key);
    return kwh != nullptr && xlp_issystemkwh(kwh);
}

/* Keys of which an entry carries several. */
bool is_repeated_key(int key) { return key == QE_KEY_SMPPOPTION || key == QE_KEY_CUSTOM_OPTION; }

void take_options(const xlp_oh_t* oh, QE* qe)
{
    if (oh == nullptr)
        return;
    for (int i = 0; i < oh->noptions; i++) {
        const xlp_option_t* o = oh->options[i];
        if (o == nullptr || o->key <= 0 || xlp_option_isdeleted(o))
            continue;
        // Tested first, so these keys are stored even if the table marks them as system keywords.
        // The other branches store duplicates, because the option list stays the caller's.
        if (is_header_key(o->key))
            qe_option_replaceint(qe, o->key, xlp_option_getint(o, -1));
        else if (is_repeated_key(o->key))
            qe_option_add0(qe, xlp_option_dup(o));
        else if (!is_system_key(o->key))
            qe_option_replace0(qe, xlp_option_dup(o));
    }
}

/* Raises a VP below the user's min_vp (or none) and lowers one above its
 * max_vp; bounds of 0 or less are unset. */
void apply_user_bounds(connectorchild_t* cc, int* vp, const char** source)
{
    int min_vp = 0, max_vp = 0;
    {
        // The lock covers only the reading of the limits; the comparison below works on local
        // copies. Without a user the VP stays as it was.
        mutex_guard guard(cc->userlock);
        if (cc->au == nullptr)
            return;
        user_vp_limits(cc->au, &min_vp, &max_vp);
    }
    // With a minimum of 3600, both a VP of 600 and a missing one become 3600.
    if (min_vp > 0 && (*vp == INT_MIN || *vp < min_vp)) {
        *vp = min_vp;
        *source = "user minimum";
    }
    // Applied after the minimum, so the maximum wins when the two conflict: minimum 600, maximum
    // 300 and VP 100 give 600, then 300. A missing VP is not lowered and stays missing.
    if (max_vp > 0 && *vp != INT_MIN && *vp > max_vp) {
        *vp = max_vp;
        *source = "user maximum";
    }
}

/* Everything after the entry exists; 0 or the refusal. */
/* Validity, report request, options, user name and the plug-ins; 0 or
 * the refusal. */
int finish(connectorchild_t* cc, const accept_fields_t* f, QE* qe)
{
    // INT_MIN leaves nothing to keep as given, so that case goes through the connector's rules and
    // may receive a default.
    if (f->vp_as_given && f->vp != INT_MIN)
        qe_option_replaceint(qe, QE_KEY_VP, f->vp);
    else
        connector_checkvp(cc, qe, f->vp);
    if (f->dlr >= 0)
        qe_option_replaceint(qe, QE_KEY_DLR, f->dlr);
    // The options follow the VP and the report request, so a non-system option with the same key
    // replaces what was just stored. The user name comes later still and wins over an option.
    take_options(f->options, qe);
    if (f->username != nullptr && *f->username != '\0')
        qe_option_replace(qe, QE_KEY_USERNAME, f->username);
    if (!f->before_receive)
        return 0;
    // The plug-ins run last so that they see the entry complete. Without a plug-in runner the
    // entry is accepted.
    auto run = connector_plugins()->run;
    int rc = run != nullptr ? run(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr) : 0;
    if (rc < 0)
        return refuse(f, &accept_refusals_t::plugin_negative, rc);
    return rc;
}

/* Everything after the entry exists; 0 or the refusal. */
int fill(connectorchild_t* cc, const accept_fields_t* f, QE* qe)
{
    if (int rc = take_addresses(cc, f, qe); rc != 0)
        return rc;
    if (int rc = take_text(cc, f, qe); rc != 0)
        return rc;
    return finish(cc, f, qe);
}

}  // namespace

int road_accept_entry(connectorchild_t* cc, const accept_fields_t* fields, QE* qe)
{
    // A refusal can leave the entry with its VP, options and user name already changed; it is not
    // rolled back.
    return finish(cc, fields, qe);
}

int road_accept_text(connectorchild_t* cc, const accept_fields_t* fields, QE* qe)
{
    return take_text(cc, fields, qe);
}

void accept_fields_init(accept_fields_t* fields)
{
    *fields = accept_fields_t{};
    // Zeroing is not enough for these fields, because 0 is a value a request can really carry in
    // them.
    fields->sourceaddr_ton = -1;
    fields->sourceaddr_npi = -1;
    fields->destaddr_ton = -1;
    fields->destaddr_npi = -1;
    fields->dcs = -1;
    fields->udh_form = ACCEPT_UDH_GSM;
    fields->vp = INT_MIN;
    fields->dlr = -1;
}

int road_accept_user(connectorchild_t* cc, const accept_fields_t* fields)
{
    if (fields->throttle_first)
        throttle_control_cc(cc);
    // A count of 0 or less is charged as one entry; 3 recipients need credit for 3.
    int npdus = fields->entries > 1 ? fields->entries : 1;
    if (int rc = cc_check_credits_for_pdus(cc, npdus, fields->credits_column); rc != 0)
        return refuse(fields, &accept_refusals_t::credit, rc);
    if (!fields->throttle_first)
        throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(cc->connector, fields->ct))
        return refuse(fields, &accept_refusals_t::queues, 17);
    return 0;
}

int road_accept(connectorchild_t* cc, const accept_fields_t* fields, QE** qe)
{
    *qe = nullptr;
    if (int rc = road_accept_user(cc, fields); rc != 0)
        return rc;
    QE* entry = connector_createqe(cc);
    if (int rc = fill(cc, fields, entry); rc != 0) {
        // fill never frees the entry, so this is the one place that releases a refused one. *qe is
        // set only after success, so the caller never holds a half-made entry.
        qe_free2(entry, 0);
        return rc;
    }
    *qe = entry;
    return 0;
}

void throttle_control_cc(connectorchild_t* cc)
{
    accessuser_throttle_receive(cc);
    connector_t* c = cc->connector;
    if (c != nullptr && c->throttle != nullptr)
        throttle_control(c->throttle, THROTTLETYPE_RECEIVE, c->name);
}

int connector_checkvp(connectorchild_t* cc, QE* qe, int vp)
{
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr)
        return 0;
    connector_t* c = cc->connector;
    // Clearing comes before everything else, so not even a user minimum puts a VP back.
    if (c->force_vp == CONNECTOR_FORCE_VP_CLEAR) {
        qe_option_delete(qe, QE_KEY_VP);
        xlog_cb(connectorchild_logcheck, cc, c->rotate_params, LOG_DEBUG, "%s: %s Clearing the VP\n", __func__,
                cc->nameno);
        return 0;
    }
    const char* source = "message";
    // A forced VP skips the user's bounds: forced to 60, it stays 60 under a user minimum of 3600.
    if (c->force_vp >= 0) {
        vp = c->force_vp;
        source = "forced";
    } else {
        // The default is filled in before the bounds, so it is held to them too: a default of
        // 86400 under a maximum of 3600 becomes 3600.
        if (vp == INT_MIN && c->default_vp >= 0) {
            vp = c->default_vp;
            source = "default";
        }
        apply_user_bounds(cc, &vp, &source);
    }
    if (vp == INT_MIN) {
        // Deleting, rather than leaving the key alone, also removes a VP the entry already had.
        qe_option_delete(qe, QE_KEY_VP);
        return 0;
    }
    qe_option_replaceint(qe, QE_KEY_VP, vp);
    xlog_cb(connectorchild_logcheck, cc, c->rotate_params, LOG_DEBUG, "%s: %s Using %s vp = %d\n", __func__,
            cc->nameno, source, vp);
    return 0;
}

int cc_check_credits_for_pdus(connectorchild_t* cc, int npdus, const char* column)
{
    if (cc == nullptr)
        return 0;
    int code = access_checkcredit_for_pdus(cc, npdus, column);
    if (code == 0)
        return 0;
    vbuf_t name;
    vbuf_init0(&name);
    {
        // The name is copied under the lock so that the event can be logged after the lock is
        // released.
        mutex_guard guard(cc->userlock);
        vbuf_append(&name, cc->username);
    }
    connector_log(LOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create2(0, code, vbuf_tostring(&name)));
    vbuf_freeptr(&name);
    return code;
}

int cc_check_credits(connectorchild_t* cc) { return cc_check_credits_for_pdus(cc, 1, nullptr); }

// The fields point into the message's own buffers, so m must outlive them and keep its texts
// unchanged until the request has been accepted or refused.
void road_message_fields(message_t* m, accept_fields_t* f)
{
    accept_fields_init(f);
    f->sourceaddr = vbuf_tostring(&m->sourceaddr);
    f->destaddr = vbuf_tostring(&m->destaddr);
    f->sourceaddr_ton = m->sourceaddr_ton;
    f->sourceaddr_npi = m->sourceaddr_npi;
    f->destaddr_ton = m->destaddr_ton;
    f->destaddr_npi = m->destaddr_npi;
    // Here 0 means that no coding was given, unlike in accept_fields_t: dcs then stays -1 and the
    // message's charcode is used. Parsing with a null entry only yields the charcode.
    if (m->dcs != 0) {
        f->dcs = m->dcs;
        m->charcode = qe_parsedcs(nullptr, m->dcs);
    }
    f->charcode = m->charcode;
    f->message = vbuf_tostring(&m->message);
    f->message_len = vbuf_length(&m->message);
    f->udh = vbuf_tostring(&m->udh);
    f->udh_len = vbuf_length(&m->udh);
    f->vp = m->vp;
    // A 0 becomes -1, so finish stores no report request instead of storing 0.
    f->dlr = m->dlr != 0 ? m->dlr : -1;
    f->options = &m->oh;
    /* A neutral message is slowed to its speed before its credit is
     * looked at. */
    f->throttle_first = 1;
}
