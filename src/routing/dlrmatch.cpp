/* Matching of delivery reports with their records and forwarding of the
 * report entries to the originators (routing/dlr.h). A report that finds
 * no record yet (its receipt overtook the submit response) is held for a
 * short while and matched again when a record gets its id. */
#include "routing/dlrmatch.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/ccsession.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/roadhooks.h"
#include "model/map.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "routing/kwstore.h"
#include "routing/routelog.h"
#include "routing/routeselect.h"

namespace {

/* A report entry goes on along the road, which sits above this layer and
 * installs its receive half in the framework's road table
 * (connector/roadhooks.h): the road's result
 * (the entry is consumed). An owed entry (nobody can send its report
 * again) is queued even to a full queue. */
int hand_on(connectorchild_t* cc, QE* qe, qeid_t* id, bool owed = false)
{
    auto receive = owed && connector_get_road_hooks()->report_owed != nullptr ? connector_get_road_hooks()->report_owed
                                                                   : connector_get_road_hooks()->entry_received;
    if (receive == nullptr) {
        xlog(LOG_ERROR, "%s: report `%s' dropped: the receive path is not installed\n", __func__, qe_id_s(qe));
        qe_free2(qe, 0);
        return RECEIVE_REFUSED_NOROUTE;
    }
    return receive(cc, qe, id);
}

/* Bytes of the message text a gateway-made report carries with
 * SET_DLR_TEXT. */
constexpr int kDlrTextBytes = 20;

const char* nonnull(const char* s) { return s != nullptr ? s : ""; }
bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }
const char* text_or_nil(const vbuf_t* b) { return vbuf_length(b) > 0 ? vbuf_tostring(b) : "(nil)"; }

int connector_flag(connectorchild_t* cc, int index, int bit)
{
    return cc != nullptr && cc->connector != nullptr && (connector_getflags(cc->connector, index) & bit) != 0;
}

const char* connector_name_of(connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? nonnull(cc->connector->name) : "";
}

/* The id after its leading "0" characters. */
const char* without_zeros(const char* id)
{
    while (*id == '0')
        id++;
    return id;
}

/* Frees a report with the entry the driver attached to it. */
void drop_report(dlrinfo_t* info)
{
    qe_free2(info->qe, 0);
    info->qe = nullptr;
    dlrinfo_free(info);
}

/* The report's error text as a number: the report text stands in for an
 * error "000" of a failed report when it is short; DLR_ERR_HEX reads it
 * in hexadecimal; ERRORCODE_MAP translates it. */
void parse_error_code(connectorchild_t* cc, dlrinfo_t* info)
{
    if (vbuf_length(&info->err) == 0)
        return;
    const vbuf_t* source = &info->err;
    bool success = info->status == XLP_STATUS_DELIVERED || info->status == XLP_STATUS_RELAYED;
    int textlen = vbuf_length(&info->infotext);
    if (vbuf_strcmp(&info->err, "000") == 0 && !success && textlen >= 1 && textlen <= 5)
        source = &info->infotext;
    const char* text = vbuf_tostring(source);
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, connector_flag(cc, CONNECTOR_FLAG(DLR_ERR_HEX)) ? 16 : 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        CCLOG_DLR(cc, LOG_INFO, "invalid status `%s'\n", text);
        return;
    }
    if (value == 0)
        return;
    const map_t* map = cc->connector != nullptr ? cc->connector->errorcode_map : nullptr;
    int mapped = map != nullptr ? map_get(map, static_cast<int>(value), static_cast<int>(value))
                                : static_cast<int>(value);
    info->bufferedstatus = mapped;
    CCLOG_DLR(cc, LOG_DEBUG2, "parsed `%s' into %ld, mapped to %d\n", text, value, mapped);
}

/* DLR_IDSTRIP: drops the configured number of leading bytes of the report
 * id; false when the id is not longer than that. */
bool strip_id(connectorchild_t* cc, dlrinfo_t* info)
{
    int strip = cc->connector != nullptr ? cc->connector->dlr_idstrip : 0;
    int len = vbuf_length(&info->keyword);
    if (len == 0 || strip <= 0)
        return true;
    if (strip >= len) {
        CCLOG_DLR(cc, LOG_WARNING, "can't strip %d bytes from message id `%s' with length %d\n", strip,
                  vbuf_tostring(&info->keyword), len);
        return false;
    }
    vbuf_truncatehead(&info->keyword, strip);
    return true;
}

/* DLR_FAILOVER: a report without record goes on to that connector as a
 * tunnelled report. 1 when passed on. */
int pass_to_failover(connectorchild_t* cc, dlrinfo_t* info)
{
    const char* name = cc->connector->dlr_failover;
    CCLOG_DLR(cc, LOG_DEBUG2, "can't find the DLR with keyword `%s', passing it on to `%s'\n",
              vbuf_tostring(&info->keyword), name);
    qe_free2(info->qe, 0);
    info->qe = nullptr;
    connector_t* target = connector_getbyname(name);
    if (target == nullptr) {
        CCLOG_DLR(cc, LOG_WARNING, "can't find failover connector `%s'\n", name);
        dlrinfo_free(info);
        return 0;
    }
    QE* qe = connector_createqe(cc);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_TUNNEL_DLR);
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, vbuf_tostring(&info->keyword));
    qe_option_replaceint(qe, QE_KEY_STATUS, info->status);
    if (vbuf_length(&info->sourceaddr) > 0)
        qe_option_replace(qe, QE_KEY_SOURCEADDR, vbuf_tostring(&info->sourceaddr));
    if (vbuf_length(&info->destaddr) > 0)
        qe_option_replace(qe, QE_KEY_DESTADDR, vbuf_tostring(&info->destaddr));
    if (info->bufferedstatus > 0)
        qe_option_replaceint(qe, QE_KEY_BUFFEREDSTATUS, info->bufferedstatus);
    connector_routeto(cc, qe, 1, target, nullptr);
    dlrinfo_free(info);
    return 1;
}

/* Claims a record found in an index. */
void claim(dlr_t* dlr)
{
    mutex_guard guard(dlr_claim_lock(dlr));
    dlr->busy++;
}

/* Claims the record a search under kw_lock found idle, unless a claim by
 * its id came between (the search looks at a record's claim, then lets
 * go of its lock): the record is then listed again under its keyword, as
 * the search found it, and the report finds no record. *flags: the
 * record's flags as claimed. Under kw_lock. */
bool claim_found_locked(dlr_t* dlr, int* flags)
{
    {
        mutex_guard guard(dlr_claim_lock(dlr));
        if (dlr_idle_locked(dlr)) {
            dlr->busy++;
            *flags = dlr->flags;
            return true;
        }
    }
    dlr_list_keyword_locked(dlr);
    return false;
}

/* The search state of a report received on cc. */
void findarg_init(dlrfindarg_t* arg, connectorchild_t* cc, dlrinfo_t* info)
{
    std::memset(arg, 0, sizeof(*arg));
    int minmatch = cc != nullptr && cc->connector != nullptr ? cc->connector->dlrminmatchlength : 0;
    arg->destaddr = vbuf_tostring(&info->destaddr);
    arg->sourceaddr = vbuf_tostring(&info->sourceaddr);
    arg->minmatchlengthdest = minmatch - 1;
    arg->minmatchlengthsource = minmatch - 1;
    arg->func = connector_flag(cc, CONNECTOR_FLAG(DLRIGNOREKEYWORD)) ? dlr_isnode_nokeyword : dlr_isnode;
    arg->info = info;
    arg->cc = cc;
}

/* A report speaks only of messages sent through the connector it came in
 * on: otherwise any bound peer could quote a message centre's id and
 * report another user's message. A connector the operator allows to
 * inject reports (ALLOW_INJECT_DLR) speaks for every connector. */
bool sent_through(const dlr_t* dlr, connectorchild_t* cc)
{
    if (connector_flag(cc, CONNECTOR_FLAG(ALLOW_INJECT_DLR)))
        return true;
    return has_text(dlr->connectorout) && std::strcmp(dlr->connectorout, connector_name_of(cc)) == 0;
}

/* What dlr_isnode decides for an idle record; claims are not looked at,
 * so a held report can be tried on the record a response is updating. */
int isnode_core(dlrfindarg_t* arg, dlr_t* dlr)
{
    if (!sent_through(dlr, arg->cc))
        return 0;
    if (arg->minmatchlengthdest < 0)
        return 1;
    if (!has_text(dlr->destaddr) || !has_text(arg->destaddr))
        return 0;
    if (std::strcmp(dlr->destaddr, arg->destaddr) == 0)
        return 1;
    int matched = dlr_matchend(dlr->destaddr, arg->destaddr);
    CCLOG_DLR(nullptr, LOG_DEBUG2, "%d chars matched, minmatch is %d\n", matched, arg->minmatchlengthdest + 1);
    if (matched > arg->minmatchlengthdest) {
        arg->best = dlr;
        arg->minmatchlengthdest = matched;
    }
    return 0;
}

int isnode_nokeyword_core(dlrfindarg_t* arg, dlr_t* dlr)
{
    if (!sent_through(dlr, arg->cc))
        return 0;
    if (!has_text(dlr->sourceaddr) || !has_text(dlr->destaddr) || !has_text(arg->sourceaddr) ||
        !has_text(arg->destaddr))
        return 0;
    if (std::strcmp(dlr->sourceaddr, arg->sourceaddr) == 0 && std::strcmp(dlr->destaddr, arg->destaddr) == 0)
        return 1;
    int s = dlr_matchend(dlr->sourceaddr, arg->sourceaddr);
    int d = dlr_matchend(dlr->destaddr, arg->destaddr);
    int bs = arg->minmatchlengthsource;
    int bd = arg->minmatchlengthdest;
    if ((s > bs && d >= bd) || (s >= bs && d > bd)) {
        arg->best = dlr;
        arg->minmatchlengthsource = s;
        arg->minmatchlengthdest = d;
    }
    return 0;
}

/* The first perfect match of a list, noting candidates on the way. */
dlr_t* search_list(dlrfindarg_t* arg, const std::vector<dlr_t*>& list)
{
    for (dlr_t* dlr : list) {
        if (arg->func(arg, dlr) == 1)
            return dlr;
    }
    return nullptr;
}

/* The address look-up: the records whose source and destination equal
 * the report's are the only possible perfect matches. */
dlr_t* search_addresses(dlrfindarg_t* arg)
{
    if (!has_text(arg->sourceaddr) || !has_text(arg->destaddr))
        return nullptr;
    dlr_t probe = {};
    probe.sourceaddr = const_cast<char*>(arg->sourceaddr);
    probe.destaddr = const_cast<char*>(arg->destaddr);
    const std::vector<dlr_t*>* list = dlr_state->addrmap.find(dlr_addrkey(&probe));
    return list != nullptr ? search_list(arg, *list) : nullptr;
}

dlr_t* search_all(dlrfindarg_t* arg)
{
    for (const auto& entry : dlr_state->kwmap.lists()) {
        CCLOG_DLR(nullptr, LOG_DEBUG2, "searching for dlr in pbuf %p with %d entries\n",
                  static_cast<const void*>(&entry.second), static_cast<int>(entry.second.size()));
        if (dlr_t* dlr = search_list(arg, entry.second); dlr != nullptr) {
            CCLOG_DLR(nullptr, LOG_DEBUG2, "found dlr %s\n", nonnull(dlr->id));
            return dlr;
        }
    }
    return nullptr;
}

/* The decision whether the originator gets a report of status for the
 * record, received on cc; flags are the record's, read under its claim
 * lock. */
bool wants_report(connectorchild_t* cc, dlr_t* dlr, int status, int flags)
{
    int value = dlr->status;
    bool report = dlr_permanentstatus(status) ? (value & (DLRVALUE_FINAL | DLRVALUE_FAILURE_ONLY |
                                                          DLRVALUE_SUCCESS_ONLY)) != 0
                                              : (value & DLRVALUE_INTERMEDIATE) != 0;
    if (flags & DLR_FLAG_EXPIRED) {
        CCLOG_DLR(cc, LOG_DEBUG2, "expired dlr\n");
        report = true;
    }
    if (flags & DLR_FLAG_FAKE) {
        CCLOG_DLR(cc, LOG_DEBUG2, "fake\n");
        report = false;
    }
    if (((value & DLRVALUE_FAILURE_ONLY) && status == XLP_STATUS_DELIVERED) ||
        ((value & DLRVALUE_SUCCESS_ONLY) && status != XLP_STATUS_DELIVERED)) {
        CCLOG_DLR(cc, LOG_DEBUG2, "dlr->status %d xlpstatus %d => no dlr\n", value, status);
        report = false;
    }
    if (const dlr_extra_t* extra = dlr->extra;
        extra != nullptr && extra->callback != nullptr && extra->callback(dlr, status, extra->callbackdata) == 0)
        report = false;
    if (connector_getmyproxycc(cc) != nullptr)
        report = true;
    return report;
}

/* The record's addresses and charge on the report entry; without record
 * the source given. */
void add_source(QE* qe, dlr_t* dlr, const char* sourceaddr)
{
    if (dlr == nullptr) {
        qe_option_replace(qe, QE_KEY_SOURCEADDR, nonnull(sourceaddr));
        return;
    }
    if (has_text(dlr->sourceaddrin))
        dlr_address_set_qe(dlr_sourceaddrin(dlr), qe, QE_KEY_SOURCEADDR);
    else
        qe_option_replace(qe, QE_KEY_SOURCEADDR, nonnull(dlr->sourceaddr));
    if (has_text(dlr->remoteip))
        qe_option_replace(qe, QE_KEY_REMOTEIP_OUT, dlr->remoteip);
    if (xlp_oh_t* options = dlr_options(dlr); options != nullptr) {
        int len = 0;
        if (const char* charge = xlp_oh_get2(options, QE_KEY_ORIGINAL_CHARGE, &len); charge != nullptr)
            qe_option_replace2(qe, QE_KEY_ORIGINAL_CHARGE, charge, len);
    }
}

void replace_if_set(QE* qe, int key, const vbuf_t* value)
{
    if (vbuf_length(value) > 0)
        qe_option_replace2(qe, key, vbuf_tostring(value), vbuf_length(value));
}

/* What the report itself tells the originator. */
void add_report_fields(QE* qe, const dlrinfo_t* info)
{
    replace_if_set(qe, QE_KEY_REASONTEXT, &info->err);
    if (info->mess != nullptr && info->messlen > 0)
        qe_option_replace2(qe, QE_KEY_MESSAGE, info->mess, info->messlen);
    if (info->bufferedstatus > 0)
        qe_option_replaceint(qe, QE_KEY_BUFFEREDSTATUS, info->bufferedstatus);
    if (info->message_error > 0)
        qe_option_replaceint(qe, QE_KEY_MESSAGE_ERROR, info->message_error);
    if (info->network_error >= 0)
        qe_option_replaceint(qe, QE_KEY_NETWORK_ERROR, info->network_error);
    replace_if_set(qe, QE_KEY_SMPP_DLR_TEXT, &info->infotext);
    replace_if_set(qe, QE_KEY_MCC, &info->mcc);
    replace_if_set(qe, QE_KEY_MNC, &info->mnc);
    replace_if_set(qe, QE_KEY_MSC, &info->msc);
    replace_if_set(qe, QE_KEY_IMSI, &info->imsi);
}

/* Hands a report entry to whoever waits for it: the HLR look-up request,
 * else the originator through the routing of report entries. */
void deliver_entry(connectorchild_t* cc, QE* qe, bool hlrlookup, vbuf_t* id)
{
    if (hlrlookup) {
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_FLAG_OK, 0));
        if (connector_internet()->hlrlookup_reply != nullptr)
            connector_internet()->hlrlookup_reply(cc, qe);
        else
            qe_free2(qe, 0);
        return;
    }
    qeid_t qid = {};
    hand_on(cc, qe, &qid, true);
    if (id != nullptr)
        vbuf_append(id, qid.s);
}

/* The report entry keeps the record claimed until the proxied session
 * answered it; the driver's answer to the message centre waits with it. */
void wait_for_proxy_answer(QE* qe, dlrinfo_t* info, dlr_t* dlr, int status)
{
    auto* response = static_cast<dlr_response_t*>(zek_calloc(1, sizeof(dlr_response_t)));
    response->dlr = dlr;
    response->status = status;
    qe_set_dlr_proxydata(qe, response);
    qe_set_dlr_post_response(qe, dlr_post_response);
    qe_set_post_response(qe, info->post_response);
    qe_set_proxydata(qe, info->proxydata);
    qe_set_proxydata_free(qe, nullptr);
    info->post_response = nullptr;
    info->proxydata = nullptr;
}

int send_report(connectorchild_t* cc, dlr_t* dlr, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
                vbuf_t* id, bool refusable);
void put_back(connectorchild_t* cc, dlr_t* dlr);

/* Reports every part record of a merged or multi-part message in its
 * place; the OR of their results. A refusable report stops at the first
 * part the originator's queue has no room for: that part and the record
 * of the whole are left matchable, so the peer's next try reports the
 * parts not reported yet (DLR_REPORT_REFUSED_FULL). */
int send_parts(connectorchild_t* cc, dlr_t* dlr, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
               bool refusable)
{
    pbuf_t* parts = dlr_parts(dlr);
    int n = pbuf_size(parts);
    CCLOG_DLR(cc, LOG_DEBUG2, "dlr has %d additional parts\n", n);
    int sent = 0;
    for (int i = 0; i < n; i++) {
        const char* partid = static_cast<const char*>(pbuf_getat(parts, i));
        dlr_t* part = partid != nullptr ? dlr_extractbyid(partid) : nullptr;
        CCLOG_DLR(cc, LOG_DEBUG2, "qeid %s => dlr at %p\n", nonnull(partid), static_cast<void*>(part));
        if (part == nullptr)
            continue;
        if (part->submitted == 0)
            part->submitted = dlr->submitted;
        if (dlr_donets(part) == 0)
            dlr_set_donets(part, dlr_donets(dlr));
        int one = send_report(cc, part, sourceaddr, destaddr, info, nullptr, refusable);
        if (one == DLR_REPORT_REFUSED_FULL) {
            put_back(cc, dlr);
            return DLR_REPORT_REFUSED_FULL;
        }
        sent |= one;
    }
    dlr_keepifneeded(dlr, info->status);
    return sent;
}

/* What names the message's keyword-store entry, read off a report entry
 * before the road takes it. */
struct kwkey_t {
    std::string source, dest, idin;
    bool has_source, has_dest, has_idin;
    explicit kwkey_t(const QE* qe)
    {
        const char* s = qe_option_get(qe, QE_KEY_SOURCEADDR);
        const char* d = qe_option_get(qe, QE_KEY_DESTADDR);
        const char* i = qe_option_get(qe, QE_KEY_MESSAGEIDIN);
        has_source = s != nullptr, has_dest = d != nullptr, has_idin = i != nullptr;
        source = nonnull(s), dest = nonnull(d), idin = nonnull(i);
    }
};

/* dlr_keepifneeded, setting set_flags on the record in the same hold of
 * its claim lock that decides. */
int keep_if_needed(dlr_t* dlr, int status, int set_flags)
{
    if (dlr == nullptr)
        return 1;
    bool remove = false;
    {
        mutex_guard guard(dlr_claim_lock(dlr));
        dlr->flags |= set_flags;
        if (dlr_permanentstatus(status)) {
            dlr->flags |= DLR_FLAG_REMOVABLE;
            CCLOG_DLR(nullptr, LOG_DEBUG, "oktoremove `%s' at %p\n", nonnull(dlr->id), static_cast<void*>(dlr));
        }
        remove = (dlr->flags & DLR_FLAG_REMOVABLE) != 0;
        if (remove) {
            dlr->flags |= DLR_FLAG_REMOVE;
            dlr->flags &= ~DLR_FLAG_CHANGED;
        }
    }
    if (remove) {
        dlr_end_claim(dlr);
        return 0;
    }
    dlr_save(dlr);
    dlr_release(dlr);
    return 1;
}

/* dlr_keep_or_remove by the names of the keyword-store entry, setting
 * set_flags on the record as it decides. */
int keep_or_remove(dlr_t* dlr, int status, const kwkey_t* key, int set_flags = 0)
{
    connector_t* connector = dlr != nullptr && dlr->connectorname != nullptr ? connector_getbyname(dlr->connectorname)
                                                                            : nullptr;
    int kept = keep_if_needed(dlr, status, set_flags);
    if (kept == 0 && key != nullptr)
        kwstore_remove(connector, key->has_source ? key->source.c_str() : nullptr,
                       key->has_dest ? key->dest.c_str() : nullptr, key->has_idin ? key->idin.c_str() : nullptr);
    return kept;
}

/* A report the originator's queue has no room for: the record is left as
 * the report found it (listed under its keyword again, unchanged in the
 * store), so the peer's next try finds it again. */
void put_back(connectorchild_t* cc, dlr_t* dlr)
{
    dlr_log_repeated(cc, LOG_INFO, "DLR refused, the queue of its originator is full");
    dlr_cache(dlr);
    dlr_release(dlr);
}

/* The report entry of a claimed record goes to the road before the record
 * is disposed of, so a full queue of the originator refuses the report
 * with nothing changed. */
int report_or_refuse(connectorchild_t* cc, dlr_t* dlr, QE* qe, int status, vbuf_t* id)
{
    kwkey_t key(qe);
    qeid_t qid = {};
    if (hand_on(cc, qe, &qid) == RECEIVE_REFUSED_FULL) {
        put_back(cc, dlr);
        return DLR_REPORT_REFUSED_FULL;
    }
    if (id != nullptr)
        vbuf_append(id, qid.s);
    keep_or_remove(dlr, status, &key, DLR_FLAG_REPORTED);
    return 1;
}

/* dlr_send2; a report of a peer (refusable) that goes to a queue is
 * refused with DLR_REPORT_REFUSED_FULL when that queue is full. */
int send_report(connectorchild_t* cc, dlr_t* dlr, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
                vbuf_t* id, bool refusable)
{
    CCLOG_DLR(cc, LOG_DEBUG2, "enter\n");
    if (dlr != nullptr && dlr->submitted == 0)
        dlr->submitted = dlr_now();
    if (dlr != nullptr && pbuf_size(dlr_parts(dlr)) > 0)
        return send_parts(cc, dlr, sourceaddr, destaddr, info, refusable);
    int status = info->status;
    QE* qe = dlr_createqe(cc->connector, dlr, status);
    add_source(qe, dlr, sourceaddr);
    add_report_fields(qe, info);
    if (auto result = connector_plugins()->result)
        result(cc, PLUGIN_FUNC_AFTER_DLR, qe, status, nullptr);
    if (dlr == nullptr) {
        qe_free2(qe, 0);
        return 0;
    }
    CCLOG_DLR(cc, LOG_DEBUG,
              "Update dlr, status=%d, dlrstatus=0x%x, source=%s, dest=%s/%s, "
              "kw=`%s'/`%s' flags=0x%02x\n",
              status, dlr->status, nonnull(dlr->sourceaddr), nonnull(dlr->destaddr), nonnull(destaddr),
              nonnull(dlr->keyword), nonnull(dlr->keywordin), dlr->flags);
    /* The record may be gone once disposed of: the route log takes the
     * id from a copy. */
    std::string recordid = nonnull(dlr->id);
    int flags = 0;
    {
        mutex_guard guard(dlr_claim_lock(dlr));
        flags = dlr->flags;
    }
    if (!wants_report(cc, dlr, status, flags)) {
        qe_free2(qe, 0);
        dlr_keepifneeded(dlr, status);
    } else {
        bool hlrlookup = (flags & DLR_FLAG_HLRLOOKUP) != 0;
        connectorchild_t* partner = connector_getmyproxycc(cc);
        CCLOG_DLR(cc, LOG_DEBUG2, "proxy state %d proxyinstance `%s' with proxydata at %p\n", cc_getproxystate(cc),
                  partner != nullptr ? partner->nameno : "nil", info->proxydata);
        bool proxied = partner != nullptr || cc_getproxystate(cc) > 1;
        if (refusable && !proxied && !hlrlookup) {
            int sent = report_or_refuse(cc, dlr, qe, status, id);
            if (sent == DLR_REPORT_REFUSED_FULL)
                return sent;
        } else {
            {
                mutex_guard guard(dlr_claim_lock(dlr));
                dlr->flags |= DLR_FLAG_REPORTED;
            }
            if (proxied)
                wait_for_proxy_answer(qe, info, dlr, status);
            else
                dlr_keep_or_remove(qe, dlr, status);
            deliver_entry(cc, qe, hlrlookup, id);
        }
    }
    routelog_updatestatus(recordid.c_str(), info);
    CCLOG_DLR(cc, LOG_DEBUG, "exit\n");
    return 1;
}

/* The end of every received report: dates, the report, the driver's
 * entry (freed when a record was found, else received as a message of
 * its own), the report freed. A report of a peer (refusable) may be
 * refused for a full queue (DLR_REPORT_REFUSED_FULL). */
int finish_report(connectorchild_t* cc, dlr_t* dlr, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
                  vbuf_t* id, bool refusable)
{
    if (dlr != nullptr && info->sdate > 0) {
        dlr->submitted = info->sdate;
        CCLOG_DLR(cc, LOG_DEBUG2, "dlr %s sets submitted to %ld\n", nonnull(dlr->id), static_cast<long>(info->sdate));
    }
    if (dlr != nullptr && info->ddate > 0) {
        dlr_set_donets(dlr, info->ddate);
        CCLOG_DLR(cc, LOG_DEBUG2, "dlr %s sets done to %ld\n", nonnull(dlr->id), static_cast<long>(info->ddate));
    }
    bool found = dlr != nullptr;
    int sent = send_report(cc, dlr, sourceaddr, destaddr, info, id, refusable);
    QE* qe = info->qe;
    info->qe = nullptr;
    if (found)
        qe_free2(qe, 0);
    else if (qe != nullptr)
        hand_on(cc, qe, nullptr);
    dlrinfo_free(info);
    return sent;
}

/* A copy of a report to hold: its text lives in the same block, so
 * dlrinfo_free releases both; the driver's option set is not carried. */
dlrinfo_t* held_copy(dlrinfo_t* info)
{
    int messlen = info->mess != nullptr && info->messlen > 0 ? info->messlen : 0;
    size_t size = sizeof(dlrinfo_t) + static_cast<size_t>(messlen) + 1;
    auto* copy = static_cast<dlrinfo_t*>(zek_calloc(1, size));
    for (vbuf_t* b : {&copy->keyword, &copy->err, &copy->infotext, &copy->mcc, &copy->mnc, &copy->msc, &copy->imsi,
                      &copy->sourceaddr, &copy->destaddr, &copy->statustext, &copy->service_type, &copy->part_id})
        vbuf_init0(b);
    copy->messlen = messlen;
    copy->status = info->status;
    copy->bufferedstatus = info->bufferedstatus;
    copy->message_error = info->message_error;
    copy->network_error = info->network_error;
    copy->npdus = info->npdus;
    copy->sdate = info->sdate;
    copy->ddate = info->ddate;
    copy->received_at = info->received_at != 0 ? info->received_at : dlr_now();
    if (messlen > 0) {
        char* text = reinterpret_cast<char*>(copy + 1);
        std::memcpy(text, info->mess, static_cast<size_t>(messlen));
        copy->mess = text;
    }
    copy->qe = info->qe;
    copy->proxydata = info->proxydata;
    copy->cc = info->cc;
    info->qe = nullptr;
    info->proxydata = nullptr;
    for (auto [to, from] : {std::pair{&copy->keyword, &info->keyword}, {&copy->err, &info->err},
                            {&copy->infotext, &info->infotext}, {&copy->mcc, &info->mcc}, {&copy->mnc, &info->mnc},
                            {&copy->msc, &info->msc}, {&copy->imsi, &info->imsi},
                            {&copy->sourceaddr, &info->sourceaddr}, {&copy->destaddr, &info->destaddr},
                            {&copy->statustext, &info->statustext}, {&copy->service_type, &info->service_type},
                            {&copy->part_id, &info->part_id}})
        vbuf_appendbuf(to, from);
    return copy;
}

/* Holds a report whose record is not known yet; false when the list is
 * full (the report then takes the not-found path at once). The report
 * is consumed when held. */
bool hold_report(connectorchild_t* cc, dlrinfo_t* info)
{
    if (dlr_state == nullptr)
        return false;
    {
        mutex_guard guard(dlr_state->kw_lock);
        if (dlr_state->unmatched_dlrs.size() >= DLR_UNMATCHED_MAX) {
            CCLOG_DLR(cc, LOG_WARNING,
                      "%d reports wait for their records already, dlr `%s' is "
                      "not held\n",
                      DLR_UNMATCHED_MAX, vbuf_tostring(&info->keyword));
            return false;
        }
        info->cc = cc;
        dlr_state->unmatched_dlrs.push_back(held_copy(info));
        dlr_state->held.store(dlr_state->unmatched_dlrs.size(), std::memory_order_relaxed);
    }
    CCLOG_DLR(cc, LOG_DEBUG, "holding dlr `%s' until its record is known\n", vbuf_tostring(&info->keyword));
    dlrinfo_free(info);
    return true;
}

/* 1 when the held report speaks of the record that is being updated. */
bool held_matches_locked(dlrinfo_t* held, dlr_t* dlr)
{
    if (std::strcmp(without_zeros(vbuf_tostring(&held->keyword)), dlr_keyword_without_0(dlr)) != 0)
        return false;
    dlrfindarg_t arg;
    findarg_init(&arg, held->cc, held);
    int perfect = arg.func == dlr_isnode_nokeyword ? isnode_nokeyword_core(&arg, dlr) : isnode_core(&arg, dlr);
    return perfect == 1 || arg.best == dlr;
}

/* True when the report's id names records only of messages sent through
 * other connectors: the report is none of theirs, and holding it for them
 * would only delay its refusal. */
bool names_only_foreign_records(connectorchild_t* cc, const dlrinfo_t* info)
{
    if (dlr_state == nullptr)
        return false;
    mutex_guard guard(dlr_state->kw_lock);
    const std::vector<dlr_t*>* list = dlr_state->kwmap.find(without_zeros(vbuf_tostring(&info->keyword)));
    if (list == nullptr || list->empty())
        return false;
    for (const dlr_t* dlr : *list) {
        if (sent_through(dlr, cc))
            return false;
    }
    return true;
}

}  // namespace

void dlr_log_repeated(connectorchild_t* cc, int level, const char* what)
{
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, what);
    vbuf_append(&text, " on connector \"");
    vbuf_append(&text, connector_name_of(cc));
    vbuf_append(&text, "\"");
    vbuf_t user;
    vbuf_init0(&user);
    if (cc != nullptr)
        connector_get_username(cc, &user);
    if (vbuf_length(&user) > 0) {
        vbuf_append(&text, " for user \"");
        vbuf_appendbuf(&text, &user);
        vbuf_append(&text, "\"");
    }
    periodic_entry(cc, level | LOGFACILITY_DLR, &text);
    vbuf_freeptr(&user);
    vbuf_freeptr(&text);
}

int dlr_matchend(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    size_t i = std::strlen(a);
    size_t j = std::strlen(b);
    int n = 0;
    while (i > 0 && j > 0 && a[--i] == b[--j])
        n++;
    return n;
}

int dlr_isnode(dlrfindarg_t* arg, dlr_t* dlr)
{
    int busy = 0;
    int flags = 0;
    {
        mutex_guard guard(dlr_claim_lock(dlr));
        busy = dlr->busy;
        flags = dlr->flags;
    }
    if (busy != 0 || (flags & DLR_FLAG_REMOVE) != 0) {
        CCLOG_DLR(nullptr, LOG_DEBUG2, "dlr %s at %p busy %d freeit %d\n", nonnull(dlr->id), static_cast<void*>(dlr),
                  busy, (flags & DLR_FLAG_REMOVE) != 0);
        return 0;
    }
    if (!has_text(dlr->id) || !has_text(dlr->keyword))
        return 0;
    return isnode_core(arg, dlr);
}

int dlr_isnode_nokeyword(dlrfindarg_t* arg, dlr_t* dlr)
{
    if (!dlr_idle(dlr) || !has_text(dlr->id))
        return 0;
    return isnode_nokeyword_core(arg, dlr);
}

dlr_t* dlr_extract_in_kwmap(dlrfindarg_t* arg, const char* keyword, int length)
{
    if (dlr_state == nullptr)
        return nullptr;
    dlr_t* found = nullptr;
    if (length > 0) {
        const std::vector<dlr_t*>* list = dlr_state->kwmap.find(std::string(keyword, static_cast<size_t>(length)));
        if (list == nullptr)
            return nullptr;
        CCLOG_DLR(nullptr, LOG_DEBUG2, "got pbuf %p with %d entries for keyword `%.*s'\n",
                  static_cast<const void*>(list), static_cast<int>(list->size()), length, keyword);
        arg->perfect = search_list(arg, *list);
        found = arg->perfect != nullptr ? arg->perfect : arg->best;
        if (found != nullptr)
            dlr_unlist_keyword_locked(found);
    } else {
        arg->perfect = search_addresses(arg);
        if (arg->perfect == nullptr)
            arg->perfect = search_all(arg);
        if (arg->perfect != nullptr)
            dlr_unlist_keyword_locked(arg->perfect);
        found = arg->perfect != nullptr ? arg->perfect : arg->best;
    }
    CCLOG_DLR(nullptr, LOG_DEBUG2, "return dlr `%s' at %p\n", found != nullptr ? nonnull(found->id) : "",
              static_cast<void*>(found));
    return found;
}

dlr_t* dlr_db_extract(dlrfindarg_t* arg, const char* keyword, int length)
{
    return dlr_extract_in_kwmap(arg, keyword, length);
}

dlr_t* dlr_extract(connectorchild_t* cc, const char* keyword, dlrinfo_t* info)
{
    CCLOG_DLR(cc, LOG_DEBUG, "sourceaddr=%s destaddr=%s keyword=%s\n", vbuf_tostring(&info->sourceaddr),
              vbuf_tostring(&info->destaddr), nonnull(keyword));
    dlrfindarg_t arg;
    findarg_init(&arg, cc, info);
    if (has_text(keyword)) {
        arg.keyword = without_zeros(keyword);
        if (arg.keyword[0] == '\0')
            return nullptr;
    }
    if (arg.func == dlr_isnode_nokeyword)
        arg.keyword = nullptr;
    int length = arg.keyword != nullptr ? static_cast<int>(std::strlen(arg.keyword)) : 0;
    if (length == 0 && arg.func == dlr_isnode)
        return nullptr;
    if (dlr_state == nullptr)
        return nullptr;
    dlr_t* dlr = nullptr;
    int flags = 0;
    {
        mutex_guard guard(dlr_state->kw_lock);
        CCLOG_DLR(cc, LOG_DEBUG2, "enter for key `%s'/`%s'\n", nonnull(keyword), nonnull(arg.keyword));
        dlr = dlr_db_extract(&arg, arg.keyword, length);
        if (dlr != nullptr && !claim_found_locked(dlr, &flags)) {
            CCLOG_DLR(cc, LOG_DEBUG2, "dlr %s at %p was claimed by its id meanwhile\n", nonnull(dlr->id),
                      static_cast<void*>(dlr));
            dlr = nullptr;
        }
    }
    if (dlr != nullptr)
        CCLOG_DLR(cc, LOG_DEBUG2, "claimed dlr %s at %p keywordin `%s' flags 0x%02x\n", nonnull(dlr->id),
                  static_cast<void*>(dlr), nonnull(dlr->keywordin), flags);
    return dlr;
}

int dlr_extract_and_send(connectorchild_t* cc, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
                         vbuf_t* id)
{
    if (info == nullptr)
        return 0;
    if (cc == nullptr) {
        CCLOG_DLR(nullptr, LOG_WARNING, "report `%s' without receiving instance dropped\n",
                  vbuf_tostring(&info->keyword));
        drop_report(info);
        return 0;
    }
    CCLOG_DLR(cc, LOG_DEBUG2, "handling incoming dlr from `%s' to `%s', smscid `%s' partid `%s'\n", nonnull(sourceaddr),
              nonnull(destaddr), text_or_nil(&info->keyword), text_or_nil(&info->part_id));
    parse_error_code(cc, info);
    vbuf_append(&info->sourceaddr, nonnull(sourceaddr));
    vbuf_append(&info->destaddr, nonnull(destaddr));
    if (auto dlr_hook = connector_plugins()->dlr)
        dlr_hook(cc, PLUGIN_FUNC_BEFORE_DLR, info);
    if (!strip_id(cc, info) || (vbuf_length(&info->keyword) == 0 && vbuf_length(&info->part_id) == 0)) {
        drop_report(info);
        return 0;
    }
    info->cc = cc;
    dlr_t* dlr = vbuf_length(&info->part_id) > 0 ? dlr_extractbyid(vbuf_tostring(&info->part_id))
                                                 : dlr_extract(cc, vbuf_tostring(&info->keyword), info);
    bool has_id = vbuf_length(&info->keyword) > 0;
    if (dlr == nullptr && has_id && names_only_foreign_records(cc, info)) {
        dlr_log_repeated(cc, LOG_WARNING, "DLR for a message sent through another connector refused");
        return finish_report(cc, nullptr, sourceaddr, destaddr, info, id, false);
    }
    if (dlr == nullptr && has_id && cc->connector != nullptr && has_text(cc->connector->dlr_failover))
        return pass_to_failover(cc, info);
    /* Held reports are matched again by their id alone. */
    bool by_id = has_id && vbuf_length(&info->part_id) == 0;
    if (dlr == nullptr && by_id && info->post_response == nullptr && hold_report(cc, info))
        return 0;
    return finish_report(cc, dlr, sourceaddr, destaddr, info, id, true);
}

QE* dlr_createqe(connector_t* connector, dlr_t* dlr, int status)
{
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval delay = dlr != nullptr ? dlr_delay(dlr) : dlr_default_delay();
    struct timeval at = {secs + delay.tv_sec, usecs + delay.tv_usec};
    if (at.tv_usec >= 1000000) {
        at.tv_sec++;
        at.tv_usec -= 1000000;
    }
    QE* qe = qe_create_at_timeval(&at);
    const char* name = connector != nullptr ? nonnull(connector->name) : "";
    if (dlr != nullptr)
        CCLOG_DLR(nullptr, LOG_DEBUG, "%s dlr id %s\n", name, nonnull(dlr->id));
    else
        CCLOG_DLR(nullptr, LOG_DEBUG, "%s dlr without record\n", name);
    if (connector != nullptr)
        qe_option_replace(qe, QE_KEY_CONNECTOR, name);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
    qe_option_replaceint(qe, QE_KEY_STATUS, status);
    qe_option_replaceint(qe, QE_KEY_STARTSECS, static_cast<int>(secs));
    qe_option_replaceint(qe, QE_KEY_STARTMSECS, usecs / 1000);
    if (dlr != nullptr) {
        if (has_text(dlr->xusername))
            qe_option_replace(qe, QE_KEY_XUSERNAME, dlr->xusername);
        if (has_text(dlr_pluginarg(dlr)))
            qe_option_replace(qe, QE_KEY_PLUGINARG, dlr_pluginarg(dlr));
        if (has_text(dlr->keywordin))
            qe_option_replace(qe, QE_KEY_MESSAGEIDIN, dlr->keywordin);
        qe_option_replace(qe, QE_KEY_ORIGID, nonnull(dlr->id));
        dlr_address_set_qe(dlr_destaddrin(dlr), qe, QE_KEY_DESTADDR);
        if (has_text(dlr_dlraddress(dlr)))
            qe_option_replace(qe, QE_KEY_DLRADDRESS, dlr_dlraddress(dlr));
        if (has_text(dlr_dlrpid(dlr)))
            qe_option_replace(qe, QE_KEY_DLRPID, dlr_dlrpid(dlr));
        if (dlr->submitted > 0)
            qe_option_replacetime(qe, QE_KEY_SUBMITTS, dlr->submitted);
        if (dlr_donets(dlr) > 0)
            qe_option_replacetime(qe, QE_KEY_DONETS, dlr_donets(dlr));
        xlp_oh_t* options = dlr_options(dlr);
        for (int i = 0; options != nullptr && i < options->noptions; i++) {
            const xlp_option_t* o = options->options[i];
            if (o != nullptr && !xlp_option_isdeleted(o))
                qe_option_replace0(qe, xlp_option_dup(o));
        }
    }
    qe_option_replaceint(qe, QE_KEY_VP, dlr_settings.dlrvp.load());
    if (dlr != nullptr && has_text(dlr->route)) {
        qe_option_replace(qe, QE_KEY_ROUTE, dlr->route);
    } else if (dlr != nullptr) {
        qe_option_replace(qe, QE_KEY_ROUTEDLR, nonnull(dlr->connectorname));
        CCLOG_DLR(nullptr, LOG_DEBUG, "connector %s\n", nonnull(dlr->connectorname));
    }
    return qe;
}

int dlr_send2(connectorchild_t* cc, dlr_t* dlr, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
              vbuf_t* id)
{
    return send_report(cc, dlr, sourceaddr, destaddr, info, id, false);
}

int dlr_keepifneeded(dlr_t* dlr, int status) { return keep_if_needed(dlr, status, 0); }

int dlr_keep_or_remove(QE* reportqe, dlr_t* dlr, int status)
{
    if (reportqe == nullptr)
        return keep_or_remove(dlr, status, nullptr);
    kwkey_t key(reportqe);
    return keep_or_remove(dlr, status, &key);
}

void dlr_post_response(connectorchild_t* cc, QE* qe, xlp_status_t)
{
    if (qe == nullptr)
        return;
    auto* response = static_cast<dlr_response_t*>(qe_dlr_proxydata(qe));
    dlr_t* dlr = nullptr;
    if (response != nullptr && dlr_state != nullptr) {
        /* Copies of the entry share the response: the first answer
         * disposes of the record. */
        mutex_guard guard(dlr_state->kw_lock);
        dlr = response->dlr;
        response->dlr = nullptr;
    }
    if (dlr != nullptr) {
        CCLOG_DLR(nullptr, LOG_DEBUG2,
                  "%s enter for qe %s at %p proxydata at %p dlr at %p delivery "
                  "status %d\n",
                  cc != nullptr ? cc->nameno : "", qe_id_s(qe), static_cast<void*>(qe), qe_proxydata(qe),
                  static_cast<void*>(dlr), response->status);
        dlr_keep_or_remove(qe, dlr, response->status);
    }
    qe_set_dlr_post_response(qe, nullptr);
    if (post_response_t* driver = qe_post_response(qe); driver != nullptr) {
        CCLOG_DLR(nullptr, LOG_DEBUG2, "%s calling old post_response with proxydata %p\n",
                  cc != nullptr ? cc->nameno : "", qe_proxydata(qe));
        qe_set_post_response(qe, nullptr);
        driver(cc, qe, 0);
    }
}

void dlr_send(connectorchild_t* cc, QE* qe, int status, int protostatus, const char* errbuf)
{
    if (cc == nullptr || qe == nullptr)
        return;
    CCLOG_DLR(cc, LOG_DEBUG, "QE=%s type=%d protostatus=%d errbuf=`%s' charge `%s'\n", qe_id_s(qe),
              qe_option_getint(qe, QE_KEY_MSGTYPE, 0), protostatus, nonnull(errbuf),
              nonnull(qe_option_get(qe, QE_KEY_CHARGE)));
    dlr_t* dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr)
        return;
    const char* source = qe_option_get(qe, QE_KEY_ORIGSOURCEADDR);
    if (!has_text(source))
        source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    dlr_update_charge(cc, dlr, qe);
    dlrinfo_t* info = dlrinfo_create();
    int len = 0;
    const char* text = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    if (connector_flag(cc, CONNECTOR_FLAG(SET_DLR_TEXT)) &&
        qe_option_getint(qe, QE_KEY_MSGTYPE, 0) == XLP_MSGTYPE_NORMAL && text != nullptr) {
        vbuf_append2(&info->infotext, text, len < kDlrTextBytes ? len : kDlrTextBytes);
        CCLOG_DLR(cc, LOG_DEBUG2, "sending dlr text `%s'\n", vbuf_tostring(&info->infotext));
    }
    info->message_error = protostatus;
    vbuf_append(&info->err, nonnull(errbuf));
    info->status = status;
    vbuf_append(&info->keyword, nonnull(dlr->keywordin));
    for (auto [key, to] : {std::pair{QE_KEY_IMSI, &info->imsi}, {QE_KEY_MSC, &info->msc}, {QE_KEY_MCC, &info->mcc},
                           {QE_KEY_MNC, &info->mnc}})
        qe_option_to_vbuf(qe, key, to);
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    vbuf_append(&info->sourceaddr, nonnull(source));
    vbuf_append(&info->destaddr, nonnull(dest));
    if (auto dlr_hook = connector_plugins()->dlr)
        dlr_hook(cc, PLUGIN_FUNC_BEFORE_DLR, info);
    dlr_send2(cc, dlr, source, dest, info, nullptr);
    dlrinfo_free(info);
}

void dlr_post_delayed_reponse(connectorchild_t*, dlr_t* dlr)
{
    if (dlr == nullptr || dlr_state == nullptr || !has_text(dlr_keyword_without_0(dlr)))
        return;
    /* A report held just after this look would have been missed by a
     * look under the lock as well: the trimming of held reports matches
     * it by its id, which names this record from now on. */
    if (dlr_state->held.load(std::memory_order_acquire) == 0)
        return;
    std::vector<dlrinfo_t*> due;
    {
        mutex_guard guard(dlr_state->kw_lock);
        auto& held = dlr_state->unmatched_dlrs;
        for (auto it = held.begin(); it != held.end();) {
            if (!held_matches_locked(*it, dlr)) {
                ++it;
                continue;
            }
            /* One claim per held report: each report disposes of one. */
            claim(dlr);
            due.push_back(*it);
            it = held.erase(it);
        }
        dlr_state->held.store(held.size(), std::memory_order_relaxed);
    }
    for (dlrinfo_t* info : due) {
        CCLOG_DLR(info->cc, LOG_DEBUG, "held dlr `%s' matched dlr %s\n", vbuf_tostring(&info->keyword),
                  nonnull(dlr->id));
        std::string source = vbuf_tostring(&info->sourceaddr);
        std::string dest = vbuf_tostring(&info->destaddr);
        finish_report(info->cc, dlr, source.c_str(), dest.c_str(), info, nullptr, false);
    }
}

void dlr_trim_unmatched(void)
{
    if (dlr_state == nullptr)
        return;
    time_t now = dlr_now();
    std::vector<dlrinfo_t*> due;
    {
        mutex_guard guard(dlr_state->kw_lock);
        auto& held = dlr_state->unmatched_dlrs;
        for (auto it = held.begin(); it != held.end();) {
            if ((*it)->received_at + DLR_UNMATCHED_WAIT > now) {
                ++it;
                continue;
            }
            due.push_back(*it);
            it = held.erase(it);
        }
        dlr_state->held.store(held.size(), std::memory_order_relaxed);
    }
    for (dlrinfo_t* info : due) {
        connectorchild_t* cc = info->cc;
        dlr_t* dlr = dlr_extract(cc, vbuf_tostring(&info->keyword), info);
        CCLOG_DLR(cc, LOG_DEBUG, "held dlr `%s' %s\n", vbuf_tostring(&info->keyword),
                  dlr != nullptr ? "found its record" : "has no record");
        std::string source = vbuf_tostring(&info->sourceaddr);
        std::string dest = vbuf_tostring(&info->destaddr);
        finish_report(cc, dlr, source.c_str(), dest.c_str(), info, nullptr, false);
    }
}

void dlr_clear_unmatched(connectorchild_t* cc)
{
    if (dlr_state == nullptr)
        return;
    connectorchild_t* standby = cc != nullptr ? connector_getdummychild(cc->connector) : nullptr;
    std::vector<dlrinfo_t*> dropped;
    {
        mutex_guard guard(dlr_state->kw_lock);
        auto& held = dlr_state->unmatched_dlrs;
        for (auto it = held.begin(); it != held.end();) {
            dlrinfo_t* info = *it;
            if (cc != nullptr && info->cc != cc) {
                ++it;
                continue;
            }
            if (standby != nullptr && standby != cc) {
                /* The session ends, its reports still wait: the stand-by
                 * instance answers for them. */
                info->cc = standby;
                ++it;
                continue;
            }
            dropped.push_back(info);
            it = held.erase(it);
        }
        dlr_state->held.store(held.size(), std::memory_order_relaxed);
    }
    for (dlrinfo_t* info : dropped) {
        CCLOG_DLR(nullptr, LOG_DEBUG2, "%s dlr `%s' ignored\n", info->cc != nullptr ? info->cc->nameno : "",
                  vbuf_tostring(&info->keyword));
        drop_report(info);
    }
}

/* The answer of a message centre to a submission. */

namespace {

/* The name of the connector of cc; NULL when it has none. */
const char* sent_on(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->name : nullptr;
}

/* The record gets the ids of the entries the message was sent as. */
void take_part_ids(connectorchild_t* cc, dlr_t* dlr, QE* qe)
{
    int n = pbuf_size(qe_parts(qe));
    if (n <= 0)
        return;
    CCLOG_DLR(cc, LOG_DEBUG2, "qe `%s' has %d parts\n", qe_id_s(qe), n);
    pbuf_t* parts = pbuf_create(n, 4, nullptr);
    for (int i = 0; i < n; i++) {
        auto* part = static_cast<QE*>(pbuf_getat(qe_parts(qe), i));
        if (part == nullptr)
            continue;
        CCLOG_DLR(cc, LOG_DEBUG2, "qe `%s' subpart %d is `%s'\n", qe_id_s(qe), i, qe_id_s(part));
        pbuf_append(parts, xstrdup(qe_id_s(part)));
    }
    dlr_extra_t* extra = dlr_extra_make(dlr);
    pbuf_free(extra->parts);
    extra->parts = parts;
}

/* The message was cancelled while it was being submitted: the cancel
 * goes to the message centre under the id it just gave, from the source
 * the answered entry was sent with. Ends the claim. */
void forward_cancel(connectorchild_t* cc, dlr_t* dlr, const QE* sent, const char* keyword)
{
    CCLOG_DLR(cc, LOG_DEBUG2, "dlr %s already dead, forward cancel for id `%s'\n", dlr->id, keyword);
    dlr_messageinfo_t* mi = dlr_messageinfo_create_full(dlr, nullptr, nullptr, keyword);
    dlr_messageinfo_take_source(mi, sent);
    bool held = mi->dlr != nullptr;
    QE* cancel = connector_build_forward_delete_qe(cc, mi, -1, -1);
    if (cc != nullptr && cc->connector != nullptr)
        connector_routeto(cc, cancel, 0, cc->connector, nullptr);
    else
        qe_free(cancel);
    dlr_messageinfo_free(mi);
    /* A fake record is not handed to the message info, so its claim ends
   * here. */
    if (!held)
        dlr_release(dlr);
}

/* The claimed record the centre's answer gave its keyword is written,
 * indexed under the keyword, and its claim ended. It is written first,
 * while claimed. With no report held the indexing and the end of the
 * claim take one hold, and a report that comes after that hold finds the
 * record idle; a held report may be this record's, and is matched under
 * the claim before it ends. */
void save_answered(connectorchild_t* cc, dlr_t* dlr)
{
    if (dlr_db_queue_internally() == 0 || dlr->id == nullptr) {
        dlr_save(dlr);
        dlr_post_delayed_reponse(cc, dlr);
        dlr_release(dlr);
        return;
    }
    if (dlr_settings.persistdlrs.load(std::memory_order_relaxed) != 0)
        dlr_db_save(dlr);
    bool ended = false;
    int added = -1;
    {
        mutex_guard ids(dlr_state->id_lock);
        added = dlr_index_id_locked(dlr);
    }
    /* Claimed, the record stays indexed by its id until the claim ends:
     * the keyword half takes a hold of its own. The keyword is listed,
     * the held reports looked at and the claim ended in one hold of
     * kw_lock: a report that finds the record claimed is held, and seen
     * here. */
    if (added >= 0) {
        mutex_guard keywords(dlr_state->kw_lock);
        dlr_index_keyword_locked(dlr, added > 0);
        if (dlr_state->unmatched_dlrs.empty()) {
            /* A record to be removed, or one whose write failed, ends its
             * claim the long way. */
            mutex_guard claim(dlr_claim_lock(dlr));
            ended = (dlr->flags & (DLR_FLAG_CHANGED | DLR_FLAG_REMOVE)) == 0;
            if (ended)
                dlr->busy--;
        }
    }
    if (ended)
        return;
    dlr_post_delayed_reponse(cc, dlr);
    dlr_release(dlr);
}

}  // namespace

void dlr_update(connectorchild_t* cc, QE* qe, const char* keyword)
{
    CCLOG_DLR(cc, LOG_DEBUG, "QE %s at %p keyword `%s' enter charge `%s'\n", qe_id_s(qe), static_cast<void*>(qe),
              nonnull(keyword), nonnull(qe_option_get(qe, QE_KEY_CHARGE)));
    dlr_t* dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr) {
        CCLOG_DLR(cc, LOG_DEBUG2, "dlr for QE %s at %p keyword `%s' not found\n", qe_id_s(qe), static_cast<void*>(qe),
                  nonnull(keyword));
        return;
    }
    if (keyword == nullptr) {
        /* No key from the centre: the answer still writes what the send
         * stamped on the record, if that is not written yet. */
        dlr_release(dlr);
        return;
    }
    dlr_set_text(dlr, &dlr->keyword, keyword);
    /* Reports of message centres that number alike are told apart by the
     * connector that sent the message. */
    dlr_set_text(dlr, &dlr->connectorout, sent_on(cc));
    dlr_update_charge(cc, dlr, qe);
    take_part_ids(cc, dlr, qe);
    /* The store's save leaves the dead mark alone. */
    if (dlr->flags & DLR_FLAG_DEAD) {
        dlr_save(dlr);
        forward_cancel(cc, dlr, qe, nonnull(keyword));
        return;
    }
    save_answered(cc, dlr);
    CCLOG_DLR(cc, LOG_DEBUG2, "QE %s keyword %s done\n", qe_id_s(qe), nonnull(keyword));
}
