#include "smsc/mergein.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/listtype.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "model/qeutil.h"
#include "model/xlp.h"
#include "road/road.h"
#include "road/roaddlr.h"
#include "road/roadmerge.h"
#include "road/roadreceive.h"
#include "road/roadterminate.h"
#include "routing/credit.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "store/kv.h"
#include "store/qedb.h"

/* A connector's waiting messages: found by merge key when a part
 * arrives, and in the order of their time limits for the expiry pass. */
struct merge_in_table_t {
    std::unordered_map<std::string, merge_in_info_t*> by_key;
    std::set<std::pair<time_t, merge_in_info_t*>> by_expiry;
};

merge_in_tunables_t merge_in_tunables = {1000};

namespace {

const char kStoreName[] = "merge";

/* Set once the store is open; readers offer parts from then on. */
std::atomic<kv_t*> store{nullptr};

/* The worker. */
mutex_t* state_lock = nullptr;
thread_state_t state = ZEKTHREADSTATE_NULL;
list_t* wait_list = nullptr;
bool worker_started = false;

/* A received message to pass on: a merged message or a part alone, with
 * the ids of the parts it carries (the keys of their records). */
struct Outgoing {
    QE* qe = nullptr;
    std::vector<std::string> ids;
};

time_t merge_in_expires()
{
    return static_cast<time_t>(dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, MERGE_EXPIRES_DEFAULT));
}

/* A part is a header with a total above one and a sequence number within
 * it; a number beyond the total would never complete its message. */
bool is_part(const QE* qe)
{
    const udh_t* u = qe->udh;
    return u != nullptr && u->concatmax > 1 && u->concatseq > 0 && u->concatseq <= u->concatmax;
}

void delete_record(const char* id)
{
    if (id[0] != '\0')
        kv_delete(store.load(), id, std::strlen(id));
}

merge_in_qe_and_id_t* merge_in_qe_and_id_create(QE* qe)
{
    auto* wrap = static_cast<merge_in_qe_and_id_t*>(zek_calloc(1, sizeof(merge_in_qe_and_id_t)));
    wrap->qe = qe;
    std::snprintf(wrap->id, sizeof wrap->id, "%s", qe_id_s(qe));
    return wrap;
}

/* Frees the wrapper and a part still held, deleting its record. */
void merge_in_qe_and_id_free(merge_in_qe_and_id_t* wrap)
{
    if (wrap == nullptr)
        return;
    if (wrap->qe != nullptr) {
        delete_record(wrap->id);
        qe_free2(wrap->qe, 0);
    }
    zek_free(wrap);
}

merge_in_info_t* merge_in_info_create(const std::string& key, int concatmax, time_t now)
{
    auto* info = static_cast<merge_in_info_t*>(zek_calloc(1, sizeof(merge_in_info_t)));
    info->expires = now + merge_in_expires();
    info->concatmax = concatmax;
    vbuf_init0(&info->key);
    vbuf_append2(&info->key, key.data(), static_cast<int>(key.size()));
    info->parts = pbuf_create(concatmax, 0, PBUF_NOTOWNED);
    for (int i = 0; i < concatmax; i++)
        pbuf_append(info->parts, nullptr);
    return info;
}

merge_in_qe_and_id_t* slot(const merge_in_info_t* info, int index)
{
    return static_cast<merge_in_qe_and_id_t*>(pbuf_getat(info->parts, index));
}

bool complete(const merge_in_info_t* info)
{
    for (int i = 0; i < info->concatmax; i++)
        if (slot(info, i) == nullptr)
            return false;
    return true;
}

/* The merge key: the joining's key of source, destination, reference
 * and total. */
std::string merge_key(connectorchild_t* cc, QE* qe)
{
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    std::string text(vbuf_notnull(&key), static_cast<size_t>(vbuf_length(&key)));
    vbuf_freeptr(&key);
    return text;
}

/* Takes an entry out of the table; under merge_in_lock. */
void unlist(merge_in_table_t* table, merge_in_info_t* info)
{
    table->by_expiry.erase({info->expires, info});
    table->by_key.erase(std::string(vbuf_notnull(&info->key), static_cast<size_t>(vbuf_length(&info->key))));
}

/* The merged message of a complete entry, for the connector's stand-by
 * instance; the parts move into its merged_parts. */
QE* merge_parts(connectorchild_t* standby, merge_in_info_t* info)
{
    merge_in_qe_and_id_t* first = slot(info, 0);
    QE* merged = connector_createqe(standby);
    qe_foreach_option(first->qe, connector_copyfrompart, merged);
    qe_option_delete(merged, QE_KEY_MESSAGEIDIN);
    qe_option_delete(merged, QE_KEY_ORIGINAL_UDH);
    pbuf_t* parts = pbuf_create(info->concatmax, 0, [](void* part) { qe_free2(static_cast<QE*>(part), 0); });
    qe_set_merged_parts(merged, parts);
    vbuf_t text;
    vbuf_init0(&text);
    int dlr = 0;
    for (int i = 0; i < info->concatmax; i++) {
        merge_in_qe_and_id_t* wrap = slot(info, i);
        QE* part = wrap->qe;
        wrap->qe = nullptr;
        part->flags |= QE_FLAG_MERGEDPART;
        pbuf_append(parts, part);
        xlog(LOG_DEBUG2, "%s: %s qe `%s' gets qe `%s' as part %d\n", "merge_check_parts", standby->nameno,
             qe_id_s(merged), wrap->id, i + 1);
        qe_option_add(merged, QE_KEY_PART_ID, wrap->id);
        int len = 0;
        const char* body = qe_option_get2(part, QE_KEY_MESSAGE, &len);
        if (body != nullptr)
            vbuf_append2(&text, body, len);
        if (part->wants_dlr > 0) {
            dlr |= part->wants_dlr;
            dlr_add(standby, part, part->wants_dlr);
        }
    }
    qe_option_replace2(merged, QE_KEY_MESSAGE, vbuf_notnull(&text), vbuf_length(&text));
    vbuf_freeptr(&text);
    if (dlr > 0) {
        merged->wants_dlr = dlr;
        qe_option_replaceint(merged, QE_KEY_DLR, dlr);
    } else {
        merged->wants_dlr = 0;
        qe_option_delete(merged, QE_KEY_DLR);
    }
    if (merged->udh != nullptr) {
        merged->udh->concatref = -1;
        merged->udh->concatmax = -1;
        merged->udh->concatseq = -1;
    }
    return merged;
}

/* Decides one entry taken out of its table: the merged message when every
 * part is there, else (its time being up) every held part alone. */
void merge_check_parts(connectorchild_t* standby, merge_in_info_t* info, std::vector<Outgoing>* out)
{
    if (complete(info)) {
        Outgoing o;
        for (int i = 0; i < info->concatmax; i++)
            o.ids.emplace_back(slot(info, i)->id);
        o.qe = merge_parts(standby, info);
        out->push_back(std::move(o));
        return;
    }
    for (int i = 0; i < info->concatmax; i++) {
        merge_in_qe_and_id_t* wrap = slot(info, i);
        if (wrap == nullptr || wrap->qe == nullptr)
            continue;
        xlog(LOG_DEBUG, "%s: %s part %d of qe `%s' goes on alone\n", __func__, standby->nameno, i + 1, wrap->id);
        out->push_back(Outgoing{wrap->qe, {wrap->id}});
        wrap->qe = nullptr;
    }
}

/* Reports a message that could not be queued as rejected, once per part
 * it carries. */
void reject_parts(connectorchild_t* standby, const std::string& source, const std::string& dest,
                  const std::vector<std::string>& ids, int rc)
{
    for (const std::string& id : ids) {
        dlrinfo_t* info = dlrinfo_create();
        info->status = XLP_STATUS_REJECTED;
        info->message_error = rc;
        info->received_at = xgetsecs2(__func__);
        vbuf_append(&info->part_id, id.c_str());
        char code[16];
        std::snprintf(code, sizeof code, "%d", rc);
        vbuf_append(&info->err, code);
        dlr_extract_and_send(standby, source.c_str(), dest.c_str(), info, nullptr);
    }
}

/* Hands one message to the road as any received message, with its
 * checks; its parts' records go once it is queued or ended with its
 * reports. */
void pass_on(connectorchild_t* standby, Outgoing& o)
{
    QE* qe = o.qe;
    const char* s = qe_option_get(qe, QE_KEY_SOURCEADDR);
    const char* d = qe_option_get(qe, QE_KEY_DESTADDR);
    std::string source = s != nullptr ? s : "";
    std::string dest = d != nullptr ? d : "";
    bool wants_report = qe->wants_dlr > 0;
    /* Its parts were answered already: a message the road refuses ends
     * rejected, which the road's own refusal (an answer to the sender)
     * does not record. */
    QE* kept = qe_duplicate(qe);
    int rc = connector_handle_received(standby, qe, nullptr);
    xlog(LOG_DEBUG2, "%s: %s handed merged message `%s' to the road, which answered %d\n", "merge_connector",
         standby->nameno, qe_id_s(kept), rc);
    if (rc != 0)
        connector_terminateqe(standby, kept, CONNECTOR_EVENT_RECEIVE, 0, XLP_STATUS_REJECTED, rc);
    else
        qe_free2(kept, 0);
    if (rc != 0 && wants_report)
        reject_parts(standby, source, dest, o.ids, rc);
    for (const std::string& part : o.ids)
        delete_record(part.c_str());
}

/* Decides and passes on entries taken out of a connector's table. */
void deliver(connector_t* connector, const std::vector<merge_in_info_t*>& done)
{
    if (done.empty())
        return;
    connectorchild_t* standby = connector_getdummychild(connector);
    for (merge_in_info_t* info : done) {
        std::vector<Outgoing> out;
        merge_check_parts(standby, info, &out);
        for (Outgoing& o : out)
            pass_on(standby, o);
        merge_in_info_free(info);
    }
}

void merge_store(connectorchild_t* cc, QE* qe)
{
    const char* idin = qe_option_get(qe, QE_KEY_MESSAGEIDIN);
    const char* smscid = qe_option_get(qe, QE_KEY_SMSCID);
    xlog(LOG_DEBUG2, "%s: %s store message `%s' idin `%s' smscid `%s'\n", __func__, cc->nameno, qe_id_s(qe),
         idin != nullptr ? idin : "", smscid != nullptr ? smscid : "");
    vbuf_t buffer;
    vbuf_init0(&buffer);
    qe_db_pack_and_store(cc->connector, qe, &buffer, [](connector_t*, QE* part, vbuf_t* value) {
        return kv_put(store.load(), qe_id_s(part), std::strlen(qe_id_s(part)), vbuf_notnull(value),
                      static_cast<size_t>(vbuf_length(value)));
    });
    vbuf_freeptr(&buffer);
}

bool removed(connector_t* connector)
{
    return (connector_getflags(connector, CONNECTOR_FLAGWORD_REMOVED) & CONNECTOR_FLAGBIT_REMOVED) != 0;
}

int merge_worker(void*, zekthread_t* self)
{
    xlog(LOG_DEBUG, "%s: started\n", __func__);
    zekthread_set_wakeup(self, zekthread_wake_list, wait_list);
    for (;;) {
        time_t now = xgetsecs2(__func__);
        {
            mutex_guard guard(state_lock);
            if ((state & ZEKTHREADSTATE_STOP) != 0)
                break;
        }
        std::vector<connector_t*> connectors;
        connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                          &connectors);
        for (connector_t* c : connectors)
            if (!removed(c))
                merge_connector(c, now);
        list_timedwait(wait_list, merge_in_tunables.pass_ms);
    }
    zekthread_set_wakeup(self, nullptr, nullptr);
    xlog(LOG_DEBUG, "%s: stopped\n", __func__);
    mutex_guard guard(state_lock);
    state = ZEKTHREADSTATE_DEAD;
    return 1;
}

int merge_load_unpacked(QE* qe, const char* connectorname, void* arg)
{
    auto* load = static_cast<merge_load_info_t*>(arg);
    xlog(LOG_DEBUG2, "%s: loaded entry `%s'\n", __func__, qe_id_s(qe));
    /* The wish decided on receipt is kept in the record as its DLR. */
    qe->wants_dlr = qe_option_getint(qe, QE_KEY_DLR, 0);
    connector_t* c = connector_getbyname(connectorname);
    if (c == nullptr) {
        xlog(LOG_DEBUG, "%s: can't find connector `%s'\n", __func__, connectorname);
        pbuf_append(load->deathrow, merge_in_qe_and_id_create(qe));
        return 0;
    }
    merge_add_part(connector_getdummychild(c), qe, load->now);
    return 0;
}

int merge_load_one(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    auto* load = static_cast<merge_load_info_t*>(arg);
    if (qe_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), load->now,
                            merge_load_unpacked, load, 0) != 0)
        xlog(LOG_WARNING, "%s: record `%.*s' of the merge store does not unpack, kept\n", __func__,
             static_cast<int>(keylen), key);
    return 0;
}

}  // namespace

int merge_in_add(connectorthread_t* ct, QE* qe, char* id)
{
    if (ct == nullptr || qe == nullptr || id == nullptr || store.load() == nullptr)
        return 0;
    if ((ct->connector_flags[CONNECTOR_FLAGWORD_MERGE_IN] & CONNECTOR_FLAGBIT_MERGE_IN) == 0 || !is_part(qe))
        return 0;
    /* A part passed through a bind proxy is answered by its partner's
     * answer, which a held part would never get. */
    if (qe_post_response(qe) != nullptr)
        return 0;
    connectorchild_t* cc = ct->cc;
    if (qe_db_getid(qe) != 0 || qe_id_s(qe)[0] == '\0' || std::strlen(qe_id_s(qe)) >= MERGE_IN_ID_SIZE)
        return 0;
    uuid_t uuid;
    uuid_generate_random(uuid);
    uuid_unparse_lower(uuid, id);
    xlog(LOG_DEBUG2, "%s: %s qe `%s' gets idin `%s'\n", __func__, cc->nameno, qe_id_s(qe), id);
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, id);
    /* The merged message is routed without the receive path's checks of
     * the client's wishes, so each part is checked as it comes. */
    road_drop_client_route(cc, qe);
    qe->wants_dlr = connector_should_create_dlr(cc, qe);
    access_charge(cc);
    merge_store(cc, qe);
    merge_add_part(cc, qe, xgetsecs2(__func__));
    return 1;
}

void merge_add_part(connectorchild_t* cc, QE* qe, time_t now)
{
    connector_t* c = cc->connector;
    merge_in_qe_and_id_t* wrap = merge_in_qe_and_id_create(qe);
    if (!is_part(qe)) {
        /* Only a damaged record can get here: it goes on alone. */
        std::vector<Outgoing> out{Outgoing{qe, {wrap->id}}};
        zek_free(wrap);
        pass_on(connector_getdummychild(c), out.front());
        return;
    }
    std::string key = merge_key(cc, qe);
    int index = qe->udh->concatseq - 1;
    merge_in_qe_and_id_t* replaced = nullptr;
    std::vector<merge_in_info_t*> done;
    {
        mutex_guard guard(c->merge_in_lock);
        if (c->merge_in_entries == nullptr) {
            c->merge_in_entries = new merge_in_table_t;
            c->merge_in_entries_free = merge_in_table_free;
        }
        merge_in_table_t* table = c->merge_in_entries;
        auto found = table->by_key.find(key);
        merge_in_info_t* info = nullptr;
        if (found != table->by_key.end()) {
            info = found->second;
        } else {
            xlog(LOG_DEBUG2, "%s: %s create new entry for key `%s'\n", __func__, cc->nameno, key.c_str());
            info = merge_in_info_create(key, qe->udh->concatmax, now);
            table->by_key.emplace(key, info);
            table->by_expiry.emplace(info->expires, info);
        }
        replaced = slot(info, index);
        pbuf_putat(info->parts, index, wrap);
        if (complete(info)) {
            unlist(table, info);
            done.push_back(info);
        }
    }
    if (replaced != nullptr) {
        xlog(LOG_INFO, "%s: %s part %d of key `%s' came again, qe `%s' replaces qe `%s'\n", __func__, cc->nameno,
             index + 1, key.c_str(), wrap->id, replaced->id);
        /* The same record filed again keeps its record. */
        if (std::strcmp(replaced->id, wrap->id) == 0) {
            qe_free2(replaced->qe, 0);
            replaced->qe = nullptr;
        }
        merge_in_qe_and_id_free(replaced);
    }
    deliver(c, done);
}

void merge_connector(connector_t* connector, time_t now)
{
    std::vector<merge_in_info_t*> done;
    {
        mutex_guard guard(connector->merge_in_lock);
        merge_in_table_t* table = connector->merge_in_entries;
        while (table != nullptr && !table->by_expiry.empty() && table->by_expiry.begin()->first < now) {
            merge_in_info_t* info = table->by_expiry.begin()->second;
            unlist(table, info);
            done.push_back(info);
        }
    }
    deliver(connector, done);
}

int merge_in_waiting(connector_t* connector)
{
    mutex_guard guard(connector->merge_in_lock);
    return connector->merge_in_entries != nullptr ? static_cast<int>(connector->merge_in_entries->by_key.size()) : 0;
}

void merge_in_info_free(merge_in_info_t* info)
{
    if (info == nullptr)
        return;
    for (int i = 0; i < pbuf_size(info->parts); i++)
        merge_in_qe_and_id_free(slot(info, i));
    pbuf_free(info->parts);
    vbuf_freeptr(&info->key);
    zek_free(info);
}

void merge_in_table_free(merge_in_table_t* table)
{
    if (table == nullptr)
        return;
    for (auto& [key, info] : table->by_key) {
        for (int i = 0; i < pbuf_size(info->parts); i++) {
            merge_in_qe_and_id_t* wrap = slot(info, i);
            if (wrap == nullptr)
                continue;
            qe_free2(wrap->qe, 0);
            zek_free(wrap);
        }
        pbuf_free(info->parts);
        vbuf_freeptr(&info->key);
        zek_free(info);
    }
    delete table;
}

void merge_in_init(void)
{
    if (store.load() != nullptr)
        return;
    kv_t* kv = kv_open(KV_LEVELDB, kStoreName, 0);
    if (kv == nullptr) {
        xlog(LOG_ERROR, "%s: the merge store cannot be opened: received parts go on one by one\n", __func__);
        return;
    }
    store.store(kv);
    merge_load_info_t load = {xgetsecs2(__func__), pbuf_create(8, 0, PBUF_NOTOWNED)};
    kv_foreach(kv, merge_load_one, &load);
    for (int i = 0; i < pbuf_size(load.deathrow); i++)
        merge_in_qe_and_id_free(static_cast<merge_in_qe_and_id_t*>(pbuf_getat(load.deathrow, i)));
    pbuf_free(load.deathrow);
    state_lock = mutex_create2();
    wait_list = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    /* Running from here: a stop asked before the thread gets going
     * still finds its bit. */
    state = ZEKTHREADSTATE_IDLE;
    worker_started = zekthread_create(merge_worker, nullptr) == 0;
    if (!worker_started)
        xlog(LOG_ERROR, "%s: the merge worker cannot start: waiting parts go on only when complete\n", __func__);
}

void merge_in_shutdown(void)
{
    if (!worker_started)
        return;
    thread_stopone(state_lock, &state, wait_list);
    worker_started = false;
}

void merge_in_cleanup(void)
{
    kv_t* kv = store.exchange(nullptr);
    kv_close(kv);
    if (wait_list != nullptr)
        list_destroy(wait_list);
    wait_list = nullptr;
    mutex_destroy(state_lock);
    state_lock = nullptr;
}
