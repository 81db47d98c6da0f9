/*
 * Turns one decoded XLP request into a queue entry, a delivery report or an MMS submission, and
 * returns 0 or an XLP return code. job_to_queue picks the path by message type. An ordinary
 * message is read into a Request, passed to road_accept, given the keys that path leaves out,
 * shown to the receive plug-ins and handed to connector_handle_received. The Request keeps
 * ordinary and privileged options apart, so that what a client may set is decided in one walk, by
 * connector flags and user permissions. Reports skip that walk and go through inject_dlr, while
 * MMS uses the walk but not road_accept.
 */
#include "extension/xlp/xlpsubmit.h"

#include <climits>
#include <cstdio>
#include <string>

#include "base/encode.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorcreate.h"
#include "connector/connectorflags.h"
#include "connector/connectorparse.h"
#include "extension/plugin/pluginhook.h"
#include "model/xlpoptions.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadreceive.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

// Milliseconds between the two tries of inject; the session that sent the report waits that long.
xlpsubmit_tunables_t xlpsubmit_tunables = {
    .inject_retry_ms = 1000,
};

namespace {

// Replaces xpause between the two tries of inject when set; nullptr means xpause.
void (*pause_between_tries)(unsigned int ms) = nullptr;

/* Decodes hexadecimal text; false unless it is an even count of
 * hexadecimal digits. */
bool unhex(const char* text, int len, std::string* out)
{
    // "0A41" gives the two bytes 0x0A 0x41. After a false return out may hold the bytes decoded
    // before the bad digit, so a caller must not use it.
    out->clear();
    // Empty text is valid and gives no bytes, even with a null pointer; a negative length is
    // refused.
    if (text == nullptr || len <= 0)
        return len == 0;
    if (len % 2 != 0)
        return false;
    out->reserve(static_cast<size_t>(len / 2));
    for (int i = 0; i < len; i += 2) {
        int hi = hex_digit(static_cast<unsigned char>(text[i]));
        int lo = hex_digit(static_cast<unsigned char>(text[i + 1]));
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

// A key without keyword yields false here, so false alone does not mean that the key is known;
// take_option checks for the keyword first.
bool is_system_key(int key)
{
    const xlp_kwh_t* kwh = xlp_getkwhfromkey(key);
    return kwh != nullptr && xlp_issystemkwh(kwh);
}

using xlp::Options;

/* What the walk over a request's options gathers for the front half,
 * and the keys only this path may set on the entry. */
struct Request {
    // Its udh, message and options pointers lead into the members below. A Request must therefore
    // stay where it is, with those strings unchanged, until road_accept has returned.
    accept_fields_t fields;
    // Filled from client options without a permission check, so a key that needs one belongs in
    // privileged instead.
    Options passed;     /* options the front half copies */
    Options privileged; /* keys the front half leaves out, allowed here */
    std::string udh, message, xser_extra;
    int bufferedstatus = -1;
};

/* A key without keyword as CUSTOM_OPTION: one length byte, the name
 * "0x<key>", the value. */
void add_custom(xlp_oh_t* oh, int key, const char* value, int len)
{
    // Key 4660 becomes "0x1234", so n is 6 and the option is the byte 6, those six characters and
    // the value. The longest name, "0xffffffff", has 10 characters and fits both the buffer and
    // the length byte.
    char name[16];
    int n = std::snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(key));
    std::string bytes(1, static_cast<char>(n));
    bytes.append(name, static_cast<size_t>(n));
    bytes.append(value, static_cast<size_t>(len));
    xlp_option_add2(oh, XLP_KEY_CUSTOM_OPTION, bytes.data(), static_cast<int>(bytes.size()));
}

/* One option of the request; 0, or 11 for a value that is not valid
 * hexadecimal where it must be. */
int take_option(connectorchild_t* cc, const int flags[3], int perms, int type, const xlp_option_t* o, Request* r)
{
    int len = 0;
    const char* value = xlp_option_get2(o, &len);
    accept_fields_t& f = r->fields;
    auto allowroute = (flags[CONNECTOR_FLAGWORD_ALLOWROUTE] & CONNECTOR_FLAGBIT_ALLOWROUTE) != 0;
    switch (o->key) {
    // read_request has already taken these from the request. Returning here keeps them from
    // reaching the general rule at the end, which could copy them into passed a second time,
    // MESSAGE still in its undecoded form.
    case XLP_KEY_SOURCEADDR:
    case XLP_KEY_DESTADDR:
    case XLP_KEY_MESSAGE:
    case XLP_KEY_CHARCODE:
    case XLP_KEY_UDHI:
        return 0;
    case XLP_KEY_SOURCEADDRTON:
        f.sourceaddr_ton = xlp_option_getint(o, -1);
        return 0;
    case XLP_KEY_SOURCEADDRNPI:
        f.sourceaddr_npi = xlp_option_getint(o, -1);
        return 0;
    case XLP_KEY_DESTADDRTON:
        f.destaddr_ton = xlp_option_getint(o, -1);
        return 0;
    case XLP_KEY_DESTADDRNPI:
        f.destaddr_npi = xlp_option_getint(o, -1);
        return 0;
    case XLP_KEY_UDH:
        if (!unhex(value, len, &r->udh))
            return 11;
        // Set again for every UDH option, because unhex refills the string; with duplicates the
        // last one counts.
        f.udh = r->udh.data();
        f.udh_len = static_cast<int>(r->udh.size());
        /* An empty header is a header that does not parse. */
        return f.udh_len == 0 ? 15 : 0;
    case XLP_KEY_VP:
        f.vp = xlp_option_getint(o, INT_MIN);
        return 0;
    case XLP_KEY_DLR:
        f.dlr = xlp_option_getint(o, -1);
        return 0;
    case XLP_KEY_DELTIME:
        // The client sends a delay in seconds and the entry carries a point in time: 3600 becomes
        // the current time plus one hour.
        xlp_option_replacetime(&r->passed.oh, XLP_KEY_DELTIME, xgetsecs2(nullptr) + xlp_option_getint(o, 0));
        return 0;
    case XLP_KEY_MSGTYPE:
        return 0; /* the type the caller read is set on the entry */
    case XLP_KEY_ROUTE:
    case XLP_KEY_ROUTEDLR:
        // Without the flag the option is dropped silently and the message still goes on; the same
        // holds for QPRIORITY and XUSERNAME below.
        if (allowroute)
            xlp_option_replace2(&r->privileged.oh, o->key, value, len);
        return 0;
    case XLP_KEY_SINGLESHOT:
        if (xlp_option_getint(o, 0) > 0)
            xlp_option_replaceint(&r->passed.oh, XLP_KEY_MESSAGEMODE, 2);
        return 0;
    case XLP_KEY_DCS: {
        int dcs = xlp_option_getint(o, -1);
        // A value outside one byte, such as 256, is ignored rather than refused and leaves the
        // field as it was.
        if (dcs >= 0 && dcs <= 255)
            f.dcs = dcs;
        return 0;
    }
    case XLP_KEY_QPRIORITY:
        if ((perms & XLP_PERM_QPRIORITY) != 0)
            xlp_option_replaceint(&r->privileged.oh, XLP_KEY_QPRIORITY, xlp_option_getint(o, 0));
        return 0;
    case XLP_KEY_XUSERNAME:
        if (allowroute || (perms & XLP_PERM_XUSERNAME) != 0)
            xlp_option_replace2(&r->privileged.oh, XLP_KEY_XUSERNAME, value, len);
        return 0;
    case XLP_KEY_MESSAGEIDIN:
        // Added and not replaced, since a query may name several messages: three of these options
        // stay three, and complete keeps them apart in the same way.
        if (type == XLP_MSGTYPE_QUERY)
            xlp_option_add2(&r->privileged.oh, XLP_KEY_MESSAGEIDIN, value, len);
        return 0;
    case XLP_KEY_BUFFEREDSTATUS:
        r->bufferedstatus = xlp_option_getint(o, -1);
        return 0;
    case XLP_KEY_XSER_EXTRA:
        if (!unhex(value, len, &r->xser_extra))
            return 11;
        // Passed with its length because the decoded bytes may include zeros.
        xlp_option_add2(&r->passed.oh, XLP_KEY_XSER_EXTRA, r->xser_extra.data(),
                        static_cast<int>(r->xser_extra.size()));
        return 0;
    default:
        break;
    }
    // Keys with a keyword but no case above end here. System keys are dropped without a refusal,
    // so a new system key that clients may set needs its own case with its own check.
    if (xlp_getkwhfromkey(o->key) != nullptr) {
        if (!is_system_key(o->key))
            xlp_option_add2(&r->passed.oh, o->key, value, len);
        return 0;
    }
    // An unknown key with an empty value is dropped even where custom options are allowed.
    if ((flags[CONNECTOR_FLAGWORD_ALLOW_CUSTOM_OPTIONS_IN] & CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_IN) != 0 && len > 0)
        add_custom(&r->passed.oh, o->key, value, len);
    else
        CCLOG(cc, LOG_DEBUG2, "option %d dropped\n", o->key);
    return 0;
}

/* The charcode of the text: CHARCODE when it names one, else the
 * connector's DEFAULT_CHARCODE_TEXT_IN; 0 for none. */
int charcode_of(connectorchild_t* cc, const xlp_oh_t* oh)
{
    connector_t* c = cc->connector;
    int charcode = c->default_charcode_text_in;
    if (const char* text = xlp_oh_get(oh, XLP_KEY_CHARCODE)) {
        // A CHARCODE that does not parse to a positive number is no error; the connector's default
        // stays in force.
        int parsed = connector_parse_charcode(c, "CHARCODE", text);
        if (parsed > 0)
            charcode = parsed;
    }
    CCLOG(cc, LOG_DEBUG2, "got charcode %d\n", charcode);
    return charcode > 0 ? charcode : 0;
}

/* The request read into r; 0 or the refusal. */
int read_request(connectorchild_t* cc, const xlp_oh_t* oh, int type, int hexmessage, Request* r)
{
    accept_fields_init(&r->fields);
    accept_fields_t& f = r->fields;
    int flags[3];
    // Flags and permissions are read once, before the walk, so every option of a request is judged
    // by the same settings.
    connector_get_all_flags(cc->connector, flags);
    int perms = access_getpermission(cc);
    f.sourceaddr = xlp_oh_get(oh, XLP_KEY_SOURCEADDR);
    f.destaddr = xlp_oh_get(oh, XLP_KEY_DESTADDR);
    f.udh_indicated = xlp_oh_getint(oh, XLP_KEY_UDHI, 0) > 0;
    f.charcode = charcode_of(cc, oh);
    int len = 0;
    if (const char* text = xlp_oh_get2(oh, XLP_KEY_MESSAGE, &len)) {
        if (hexmessage && !unhex(text, len, &r->message)) {
            CCLOG(cc, LOG_INFO, "MESSAGE is not hexadecimal\n");
            return 11;
        }
        if (!hexmessage)
            r->message.assign(text, static_cast<size_t>(len));
        // Points into r and not into the request, as the text may have been decoded. Without
        // MESSAGE both fields keep what accept_fields_init gave them.
        f.message = r->message.data();
        f.message_len = static_cast<int>(r->message.size());
    }
    for (int i = 0; i < oh->noptions; i++) {
        const xlp_option_t* o = oh->options[i];
        if (o == nullptr || o->key <= 0 || xlp_option_isdeleted(o))
            continue;
        // The first refusal ends the walk and leaves r partly filled; callers return at once and
        // do not submit it.
        if (int rc = take_option(cc, flags, perms, type, o, r); rc != 0)
            return rc;
    }
    f.options = &r->passed.oh;
    return 0;
}

/* The keys of this path and the receive plug-ins on an accepted entry;
 * 0 or the refusal. */
int complete(connectorchild_t* cc, const Request& r, int type, QE* qe)
{
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, type);
    // The charcode is recorded only when dcs is still negative, so a request with a valid DCS gets
    // no ORIGINAL_CHARCODE.
    if (r.fields.dcs < 0 && r.fields.charcode > 0)
        qe_option_replaceint(qe, QE_KEY_ORIGINAL_CHARCODE, r.fields.charcode);
    const xlp_oh_t* privileged = &r.privileged.oh;
    for (int i = 0; i < privileged->noptions; i++) {
        const xlp_option_t* o = privileged->options[i];
        if (o == nullptr || xlp_option_isdeleted(o))
            continue;
        // Replacing would leave only the last MESSAGEIDIN of a query; the other keys must occur
        // once and override what the entry already has.
        if (o->key == XLP_KEY_MESSAGEIDIN)
            qe_option_add0(qe, xlp_option_dup(o));
        else
            qe_option_replace0(qe, xlp_option_dup(o));
    }
    // Runs last so that the plug-ins see the entry with its type and privileged keys. A negative
    // result becomes 10, any other non-zero one is the refusal itself.
    int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
    return rc < 0 ? 10 : rc;
}

/* The report of a type 5 request; always 0. */
int inject(connectorchild_t* cc, const xlp_oh_t* oh, qeid_t* id)
{
    if (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_ALLOW_INJECT_DLR) & CONNECTOR_FLAGBIT_ALLOW_INJECT_DLR) {
        QE* qe = connector_createqe(cc);
        // Only these keys are copied, the ones inject_dlr reads back from the entry; other options
        // of the request have no effect on the report.
        for (int key : {XLP_KEY_SOURCEADDR, XLP_KEY_DESTADDR, XLP_KEY_ORIGID, XLP_KEY_MESSAGESTATE,
                        XLP_KEY_MESSAGE_ERROR, XLP_KEY_NETWORK_ERROR}) {
            int len = 0;
            if (const char* value = xlp_oh_get2(oh, key, &len))
                qe_option_replace2(qe, key, value, len);
        }
        int bufferedstatus = xlp_oh_getint(oh, XLP_KEY_BUFFEREDSTATUS, -1);
        // A result of 0 leads to one more try with the same entry, which works because inject_dlr
        // only reads it. The second try clears and refills id.
        if (inject_dlr(cc, qe, bufferedstatus, id) == 0) {
            /* The record of a message just sent may not be written yet. */
            (pause_between_tries != nullptr ? pause_between_tries : xpause)(
                static_cast<unsigned>(xlpsubmit_tunables.inject_retry_ms));
            inject_dlr(cc, qe, bufferedstatus, id);
        }
        // The entry only carries the report's values and is never queued, so it is released here
        // whatever the tries gave.
        qe_free2(qe, 0);
        return 0;
    }
    CCLOG(cc, LOG_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n");
    return 0;
}

/* An MMS: its PDU in MESSAGE, decoded and submitted by the MMS layer
 * to the request's destination or the PDU's recipients. No id is
 * reported: one request may become several entries. */
int submit_mms(connectorchild_t* cc, const xlp_oh_t* oh, int hexmessage)
{
    auto submit = connector_internet()->mms_submit_pdu;
    // Checked before the options are read, so a build without MMS support answers 11 even when
    // MESSAGE is missing too; 8 means that only MESSAGE is missing.
    if (submit == nullptr || xlp_oh_get(oh, XLP_KEY_MESSAGE) == nullptr) {
        CCLOG(cc, LOG_INFO, "MMS submission refused, %s\n", submit == nullptr ? "this build has no MMS support"
                                                                               : "there is no MESSAGE");
        return submit == nullptr ? 11 : 8;
    }
    Request r;
    if (int rc = read_request(cc, oh, XLP_MSGTYPE_MMS, hexmessage, &r); rc != 0)
        return rc;
    QE* qe = connector_createqe(cc);
    // Privileged options come second, so they win over a passed option with the same key.
    for (const xlp_oh_t* set : {&r.passed.oh, &r.privileged.oh})
        for (int i = 0; i < set->noptions; i++) {
            const xlp_option_t* o = set->options[i];
            if (o != nullptr && !xlp_option_isdeleted(o))
                qe_option_replace0(qe, xlp_option_dup(o));
        }
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    return submit(cc, qe, r.message.data(), static_cast<int>(r.message.size()), r.fields.sourceaddr,
                  r.fields.destaddr);
}

}  // namespace

// SENDMESSAGE and each batch frame both arrive here with hexmessage 1; a batch passes no id. The
// id is cleared first, so it stays empty on a refusal and after an MMS, for which the SENDMESSAGE
// reply then reports "0".
int job_to_queue(connectorchild_t* cc, const xlp_oh_t* oh, qeid_t* id, int hexmessage)
{
    if (id != nullptr)
        *id = qeid_t{};
    if (cc == nullptr || cc->connector == nullptr || oh == nullptr)
        return 11;
    // A request without MSGTYPE takes the connector's default type, so that setting can also send
    // it down the report or MMS path.
    int type = xlp_oh_getint(oh, XLP_KEY_MSGTYPE, cc->connector->default_msgtype);
    if (type == XLP_MSGTYPE_DLR)
        return inject(cc, oh, id);
    if (type == XLP_MSGTYPE_MMS)
        return submit_mms(cc, oh, hexmessage);
    Request r;
    if (int rc = read_request(cc, oh, type, hexmessage, &r); rc != 0)
        return rc;
    QE* qe = nullptr;
    // Negative results are turned into 10, since the client is to see an XLP return code.
    if (int rc = road_accept(cc, &r.fields, &qe); rc != 0)
        return rc < 0 ? 10 : rc;
    if (int rc = complete(cc, r, type, qe); rc != 0) {
        // Until connector_handle_received is called the entry belongs to this function, so a
        // refusal by complete must release it.
        qe_free2(qe, 0);
        return rc;
    }
    // Copied before the hand-over, because the entry must not be read after it. The copy is
    // reported only when the submission succeeded and connector_handle_received left id empty.
    qeid_t own = {};
    own.i = qe_id_i(qe);
    std::snprintf(own.s, sizeof own.s, "%s", qe_id_s(qe));
    int rc = connector_handle_received(cc, qe, id);
    if (rc == 0 && id != nullptr && id->s[0] == '\0')
        *id = own;
    return rc;
}

// Builds the report from the options of qe, which stays the caller's, and returns the result of
// dlr_extract_and_send. A missing network error counts as -1 and missing addresses as empty text.
// On return id carries the report's id as text only; its number stays 0.
int inject_dlr(connectorchild_t* cc, QE* qe, int bufferedstatus, qeid_t* id)
{
    if (id != nullptr)
        *id = qeid_t{};
    dlrinfo_t* info = dlrinfo_create();
    info->network_error = qe_option_getint(qe, QE_KEY_NETWORK_ERROR, -1);
    info->bufferedstatus = bufferedstatus;
    if (const char* err = qe_option_get(qe, QE_KEY_MESSAGE_ERROR))
        vbuf_append(&info->err, err);
    info->status = xlp_getstatus(qe_option_get(qe, QE_KEY_MESSAGESTATE));
    if (const char* origid = qe_option_get(qe, QE_KEY_ORIGID))
        vbuf_append(&info->keyword, origid);
    info->received_at = xgetsecs2(nullptr);
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    vbuf_t reportid;
    vbuf_init0(&reportid);
    int rc = dlr_extract_and_send(cc, source != nullptr ? source : "", dest != nullptr ? dest : "", info, &reportid);
    // Must come before reportid is released; a longer id is cut to the size of the field.
    if (id != nullptr)
        std::snprintf(id->s, sizeof id->s, "%s", vbuf_tostring(&reportid));
    vbuf_freeptr(&reportid);
    return rc;
}

// Passing nullptr brings back xpause.
void xlpsubmit_set_pause(void (*pause)(unsigned int ms)) { pause_between_tries = pause; }
