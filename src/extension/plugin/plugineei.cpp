/*
 * Runs scripts in separate server processes and exchanges EEI commands with them, for plug-in
 * calls, for pooled URL handlers and for connector drivers. A call gathers its input into an
 * eei_data_t, sends it with eei_cmd and decodes the named values of the answer into the caller's
 * structures. A per-thread or per-instance record holds the client and the second in which the
 * connector and group tables were last sent, so the tables travel at most once a second to a
 * process. That record has to be made by the start or init function before a call and is given up
 * by the matching stop or free function. Script drivers also share a counted plug-in record, which
 * lets running instances outlast a reload.
 */
#include "extension/plugin/plugineei.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/qstats.h"
#include "base/str.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/connectorqueue.h"
#include "db/db.h"
#include "extension/plugin/pluginfunc.h"
#include "extension/pluginconfig.h"
#include "extension/protodriver.h"
#include "model/udh.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"
#include "road/roadreceive.h"
#include "routing/connectorgroup.h"
#include "routing/dlr.h"
#include "smsc/gsm.h"

namespace {

constexpr int kFirstFunction = 1;
constexpr int kLastFunction = PLUGIN_FUNCTIONS - 1; /* 39 */
/* From this number on a text option travels as a custom option. */
constexpr int kFirstCustomKey = 229;

// Stands in for NULL where a real string is needed: building a std::string, strcmp or a %s in a
// log line.
const char* text(const char* s) { return s != nullptr ? s : ""; }

const char* plugin_name(const http_pluginconfig_t* plugin)
{
    return plugin != nullptr && plugin->queue != nullptr ? text(plugin->queue->name) : "";
}

const char* caller_name(connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? text(cc->connector->name) : "";
}

// NULL and empty values are left out, so the script sees a missing key rather than an empty text.
// A list whose values were all left out stays NULL.
void append_text(pbuf_t** place, const char* key, const char* value)
{
    if (value != nullptr && *value != '\0')
        eei_append_string(place, key, -1, value, static_cast<int>(std::strlen(value)));
}

void append_vbuf(pbuf_t** place, const char* key, const vbuf_t* value)
{
    if (vbuf_length(value) > 0)
        eei_append_string(place, key, -1, vbuf_tostring(value), vbuf_length(value));
}

// Keywords are looked up in upper case, so a script may return "dlr" or "DLR". The cast to
// unsigned char is needed because toupper is undefined for negative values, which bytes above 127
// can be in a plain char.
std::string upper(const vbuf_t* key)
{
    std::string s(vbuf_notnull(key), static_cast<size_t>(vbuf_length(key)));
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

/* The text of a value: a string's bytes, an integer in decimal. */
std::string value_text(const eei_named_value_t* value)
{
    if (value->valuetype == EEI_TYPE_INT64)
        return std::to_string(value->int64value);
    if (value->valuetype == EEI_TYPE_STRING)
        return std::string(vbuf_notnull(&value->strvalue), static_cast<size_t>(vbuf_length(&value->strvalue)));
    // Arrays and maps have no text. A setter that is given one under a matching key therefore
    // empties its place.
    return std::string();
}

}  // namespace

/* EEI plug-ins. */

void plugin_eei_init(http_pluginconfig_t* plugin, const char* program)
{
    if (plugin == nullptr)
        return;
    // The pool's thread records get their thread_obj from these two hooks; plugin_make_call_eei
    // later finds the client there.
    if (plugin->queue != nullptr) {
        plugin->queue->thread_start = plugin_eei_thread_start;
        plugin->queue->thread_stop = plugin_eei_thread_stop;
    }
    mutex_guard guard(plugin->lock);
    plugin->lang = HTTP_PLUGIN_LANG_EEI;
    vbuf_init(&plugin->eei_server);
    vbuf_append(&plugin->eei_server, text(program));
    // Which functions the script has is known only once a process has started. Until
    // plugin_eei_thread_start stores the reported mask, functions 1 to 39 count as present, so
    // that a first call is not turned away before any process exists.
    for (int f = kFirstFunction; f <= kLastFunction; f++)
        plugin->functions[f] = 1;
}

void plugin_eei_set_function_mask(http_pluginconfig_t* plugin, uint64_t mask)
{
    if (plugin == nullptr)
        return;
    mutex_guard guard(plugin->lock);
    // Bit f stands for function f: a mask of 6 (binary 110) leaves functions 1 and 2 set and
    // clears the rest. Bit 0 is ignored. The mask has to be 64 bits wide because f goes up to 39.
    for (int f = kFirstFunction; f <= kLastFunction; f++) {
        plugin->functions[f] = (mask >> f) & 1U ? 1 : 0;
        if (plugin->functions[f] != 0)
            xlog(LOG_DEBUG2, "%s: it has function %d: `%s'\n", text(plugin->filename), f, plugin_function_name(f));
    }
}

// Makes the thread_obj of a pool thread: starts a script process, takes over its function mask and
// hands it the configuration. NULL means that no process could be started; a call on such a thread
// then does nothing and returns 0.
void* plugin_eei_thread_start(void*, void* pluginconfig)
{
    auto* plugin = static_cast<http_pluginconfig_t*>(pluginconfig);
    if (plugin == nullptr)
        return nullptr;
    std::string server;
    std::string file;
    std::string config;
    std::string dbprofile;
    {
        /* A reload rewrites these under the lock while pool threads start. */
        mutex_guard guard(plugin->lock);
        // The texts are copied so that the lock is held only briefly and not while a process
        // starts. It also has to be free again before plugin_eei_set_function_mask, which takes it
        // itself.
        server = vbuf_notnull(&plugin->eei_server);
        file = text(plugin->filename);
        config = text(plugin->configstr);
        if (plugin->queue != nullptr)
            dbprofile = text(plugin->queue->dbprofile);
    }
    xlog(LOG_DEBUG, "%s: enter with filename `%s'\n", __func__, file.c_str());
    eei_client_t* client = eei_client_create(server.c_str(), plugin_name(plugin), file.c_str());
    if (client == nullptr || eei_start(client) != 0) {
        xlog(LOG_WARNING, "%s: plugin `%s' cannot start `%s' for `%s'\n", __func__, plugin_name(plugin),
             server.c_str(), file.c_str());
        eei_client_free(client);
        return nullptr;
    }
    plugin_eei_set_function_mask(plugin, client->function_mask);
    auto* local = static_cast<plugin_eei_threadlocal_t*>(zek_calloc(1, sizeof(plugin_eei_threadlocal_t)));
    local->client = client;
    // The test reads the mask of this very process, not plugin->functions, which other starting
    // threads may be rewriting and which would need the lock.
    if ((client->function_mask >> PLUGIN_FUNC_CREATE_CONFIG) & 1U) {
        eei_data_t* data = eei_data_create(EEI_CMD_CALL_CREATE_CONFIG);
        vbuf_append(&data->plugin_arg, config.c_str());
        data->dbprofile = plugin_eei_encode_dbprofile(dbprofile.c_str());
        eei_data_t* answer = nullptr;
        int rc = eei_cmd(client, data, &answer);
        // The outcome is only logged: a script whose configuration call fails still gets a usable
        // thread record.
        xlog(LOG_DEBUG, "%s: eei_cmd returned %d and result %d\n", __func__, rc,
             answer != nullptr ? answer->result : -1);
        eei_data_free(answer);
        eei_data_free(data);
    }
    return local;
}

// Ends the script process and frees the thread's record; dll_eei_free uses it for driver instances
// too. It leaves local->record alone, so the use of a script record has to be given back by the
// caller.
void plugin_eei_thread_stop(void* threadlocal)
{
    auto* local = static_cast<plugin_eei_threadlocal_t*>(threadlocal);
    if (local == nullptr)
        return;
    if (local->client != nullptr) {
        // The exit command needs the client, so it goes out before the client is freed. No answer
        // is asked for.
        eei_data_t* bye = eei_data_create(EEI_CMD_EXIT);
        eei_cmd(local->client, bye, nullptr);
        eei_data_free(bye);
        eei_client_free(local->client);
    }
    pbuf_free(local->connectors);
    pbuf_free(local->groups);
    zek_free(local);
}

/* Encoders. */

eei_named_value_t* plugin_eei_encode_dbprofile(const char* name)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    dbprofile_t* profile = db_findprofile(name);
    if (profile == nullptr)
        return nullptr;
    eei_named_value_t* map = eei_named_value_create_map("dbprofile", -1);
    // The append helpers take the address of a list pointer and make the list when that pointer is
    // NULL. Pointing it at the map's own member list makes them fill the map instead; the other
    // encoders here do the same.
    pbuf_t* members = &map->values;
    // The fields are read under one hold of the profile's lock, so the map cannot mix values from
    // before and after a change.
    dbprofile_lock(profile);
    append_text(&members, "dbname", profile->dbname);
    append_text(&members, "host", profile->host);
    append_vbuf(&members, "port", &profile->port);
    append_text(&members, "username", profile->username);
    append_text(&members, "password", profile->password);
    append_text(&members, "socket", profile->socket);
    dbprofile_unlock(profile);
    return map;
}

pbuf_t* plugin_eei_encode_cc(connectorchild_t* cc)
{
    if (cc == nullptr)
        return nullptr;
    pbuf_t* list = nullptr;
    connector_t* c = cc->connector;
    // The instance's own information comes first. Without it only the name and the instance number
    // can be given; log level, user name and password are then missing from the list.
    if (const connectorinfo_t* ci = connectorchild_getinfo(cc)) {
        append_text(&list, "name", ci->name);
        eei_append_int(&list, "instance", -1, ci->instance);
        eei_append_int(&list, "loglevel", -1, ci->loglevel);
        append_vbuf(&list, "username", &ci->username);
        append_vbuf(&list, "password", &ci->password);
    } else if (c != nullptr) {
        append_text(&list, "name", c->name);
        eei_append_int(&list, "instance", -1, cc->instance);
    }
    if (c != nullptr) {
        // The masked flag word is either 0 or the value of the bit, whichever position that has,
        // so it is turned into a plain 0 or 1 for the script.
        int closed = connector_getflags(c, CONNECTOR_FLAGWORD_FORCED_CLOSE) & CONNECTOR_FLAGBIT_FORCED_CLOSE;
        eei_append_int(&list, "forceclose", -1, closed != 0 ? 1 : 0);
        append_text(&list, "note", c->note);
        if (eei_named_value_t* profile = plugin_eei_encode_dbprofile(c->dbprofile_name))
            eei_append_pair(&list, profile);
    }
    return list;
}

eei_named_value_t* plugin_eei_encode_message(const message_t* m)
{
    // A NULL message gives an empty map, not NULL, so the result can be appended without a test.
    eei_named_value_t* map = eei_named_value_create_map("message", -1);
    if (m == nullptr)
        return map;
    pbuf_t* list = &map->values;
    append_text(&list, "id", m->id);
    eei_append_int(&list, "charcode", -1, m->charcode);
    eei_append_int(&list, "dcs", -1, m->dcs);
    eei_append_int(&list, "dlr", -1, m->dlr);
    eei_append_int(&list, "status", -1, m->status);
    const std::pair<const char*, int> numbers[] = {{"sourceaddr_ton", m->sourceaddr_ton},
                                                   {"sourceaddr_npi", m->sourceaddr_npi},
                                                   {"destaddr_ton", m->destaddr_ton},
                                                   {"destaddr_npi", m->destaddr_npi}};
    // A negative number means "not set" and is left out, while 0 is a real value and is sent.
    // http_plugin_eei_decode_messages uses the same mark, -1, for numbers a tpdu does not carry.
    for (const auto& [name, value] : numbers)
        if (value >= 0)
            eei_append_int(&list, name, -1, value);
    append_vbuf(&list, "sourceaddr", &m->sourceaddr);
    append_vbuf(&list, "destaddr", &m->destaddr);
    append_vbuf(&list, "message", &m->message);
    append_vbuf(&list, "keyword", &m->keyword);
    append_vbuf(&list, "udh", &m->udh);
    return map;
}

pbuf_t* plugin_eei_encode_dlrinfo(const dlrinfo_t* dlr)
{
    if (dlr == nullptr)
        return nullptr;
    pbuf_t* list = nullptr;
    append_vbuf(&list, "service_type", &dlr->service_type);
    append_vbuf(&list, "sourceaddr", &dlr->sourceaddr);
    append_vbuf(&list, "destaddr", &dlr->destaddr);
    // The function passed in captures nothing and reaches the list through arg. It gets the
    // address of the list pointer because the list may still be NULL at this point.
    plugin_foreach_dlr_option(
        dlr, [](void* arg, const char* name, const char* value, int len) {
            eei_append_string(static_cast<pbuf_t**>(arg), name, -1, value, len);
        },
        &list);
    return list;
}

// Callback of the connector walk: adds one map, keyed by the connector's name, to the connectors
// list of the record in arg. The caller has to set now in that record first, since queue size and
// averages are worked out for that moment.
void plugin_eei_encode_connector(void* connector, void* arg)
{
    auto* c = static_cast<connector_t*>(connector);
    auto* local = static_cast<plugin_eei_threadlocal_t*>(arg);
    eei_named_value_t* map = eei_named_value_create_map(text(c->name), -1);
    pbuf_t* m = &map->values;
    int inuse = 0;
    int maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    int state = connector_getstate(c);
    eei_append_int(&m, "type", -1, c->type);
    append_text(&m, "type_name", connector_gettypestr(c->type));
    eei_append_int(&m, "protocol", -1, c->protocol);
    append_text(&m, "protocol_name", connector_getprotocolstr(c->protocol));
    eei_append_int(&m, "instances", -1, connector_getinstances(c));
    eei_append_int(&m, "inuse", -1, inuse);
    eei_append_int(&m, "maxinuse", -1, maxinuse);
    eei_append_int(&m, "state", -1, state);
    append_text(&m, "state_name", connector_getstatestr(state));
    eei_append_int(&m, "queuesize", -1, connector_queuesize(c, local->now, 1));
    const qstats_duration_t durations[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
    const char* names[] = {"qstat1", "qstat5", "qstat15"};
    for (int i = 0; i < 3; i++) {
        char avg[64];
        // The averages travel as text with two decimals: 1.5 is sent as "1.50" with length 4.
        int len = std::snprintf(avg, sizeof avg, "%.2lf", qstats_calc_average(c->qstats, durations[i], local->now));
        eei_append_string(&m, names[i], -1, avg, len);
    }
    // A negative limit is not sent at all; a limit of 0 is.
    if (c->maxqueuesize >= 0)
        eei_append_int(&m, "maxqueuesize", -1, c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0)
        eei_append_int(&m, "maxqueuesize_soft", -1, c->maxqueuesize_soft);
    append_text(&m, "note", c->note);
    eei_append_pair(&local->connectors, map);
}

pbuf_t* plugin_eei_encode_connectors(const char* list, time_t now)
{
    // A temporary record on the stack carries the time into the callback and collects the maps, so
    // no thread's own record is touched. The list passes to the caller and is NULL when the walk
    // added nothing.
    plugin_eei_threadlocal_t walk{};
    walk.now = now;
    plugin_foreach_connector(list, plugin_eei_encode_connector, &walk);
    return walk.connectors;
}

// Callback of the group walk: nests the members in the group's map. A group "g" with connector "c"
// of weight 2 becomes g -> c -> weight = 2. Items without a connector are passed over, so a group
// can end up empty but is still listed.
void plugin_eei_encode_group(vbuf_t* name, pbuf_t* members, void* arg)
{
    auto** table = static_cast<pbuf_t**>(arg);
    eei_named_value_t* group = eei_named_value_create_map(vbuf_notnull(name), vbuf_length(name));
    for (int i = 0; i < pbuf_size(members); i++) {
        auto* item = static_cast<connectoritem_t*>(pbuf_getat(members, i));
        if (item == nullptr || item->connector == nullptr)
            continue;
        eei_named_value_t* member = eei_named_value_create_map(text(item->connector->name), -1);
        pbuf_append(&member->values, eei_named_value_create_int("weight", item->weight));
        pbuf_append(&group->values, member);
    }
    eei_append_pair(table, group);
}

pbuf_t* plugin_eei_encode_groups(void)
{
    pbuf_t* table = nullptr;
    connectorgroup_foreach(plugin_eei_encode_group, &table);
    return table;
}

// The operation is always present; data is left out when it is empty, so a script has to expect
// the key to be missing.
pbuf_t* plugin_eei_encode_req(int operation, const vbuf_t* data)
{
    pbuf_t* list = nullptr;
    eei_append_int(&list, "operation", -1, operation);
    append_vbuf(&list, "data", data);
    return list;
}

// Adds the connector table, and on request the group table, unless this process already got them
// in the current second. Calls at seconds 100, 100 and 101 send tables with the first and the
// third. With local NULL nothing is remembered and the tables are built each time.
void plugin_eei_add_tables(plugin_eei_threadlocal_t* local, http_pluginconfig_t* plugin, eei_data_t* data,
                           int with_groups)
{
    time_t now = std::time(nullptr);
    // The times are compared for equality, not order, so the tables are sent again as well after
    // the clock was set back. The two tables have separate times, because a call without groups
    // must not hold back the groups of the next one.
    if (local != nullptr && local->connectors_sent_at == now && (with_groups == 0 || local->groups_sent_at == now))
        return;
    std::string list;
    bool listed = false;
    if (plugin != nullptr) {
        mutex_guard guard(plugin->lock);
        // A std::string cannot tell NULL from an empty text, so that difference is kept apart: an
        // absent list is passed on as NULL and an empty one as "".
        listed = plugin->connectors != nullptr;
        list = text(plugin->connectors);
    }
    if (local == nullptr || local->connectors_sent_at != now) {
        // A table that data already holds is freed before its pointer is replaced, or it would
        // leak.
        pbuf_free(data->connectors);
        data->connectors = plugin_eei_encode_connectors(listed ? list.c_str() : nullptr, now);
        if (local != nullptr) {
            local->now = now;
            local->connectors_sent_at = now;
        }
    }
    if (with_groups != 0 && (local == nullptr || local->groups_sent_at != now)) {
        pbuf_free(data->groups);
        data->groups = plugin_eei_encode_groups();
        if (local != nullptr)
            local->groups_sent_at = now;
    }
}

/* The small readers. */

int eei_named_value_match_key(const eei_named_value_t* value, const char* name)
{
    if (value == nullptr || name == nullptr)
        return 0;
    // The lengths are compared first, so "dlr" does not match "dlrs", and the comparison is
    // case-sensitive. A key need not end in a zero byte.
    size_t n = std::strlen(name);
    return static_cast<size_t>(vbuf_length(&value->key)) == n &&
                   std::memcmp(vbuf_notnull(&value->key), name, n) == 0
               ? 1
               : 0;
}

int plugin_eei_set_vbuf(const eei_named_value_t* value, const char* name, vbuf_t* place)
{
    // This and the setters below return 1 as soon as the key matches, whatever the value was.
    // Callers chain them with ||, and the chain stops at the first setter that knows the key.
    if (eei_named_value_match_key(value, name) == 0)
        return 0;
    std::string s = value_text(value);
    // The new value replaces the old content. An integer is stored as its decimal text, so 5
    // becomes "5".
    vbuf_init(place);
    vbuf_append2(place, s.data(), static_cast<int>(s.size()));
    return 1;
}

int plugin_eei_set_vbufp(const eei_named_value_t* value, const char* name, vbuf_t** place)
{
    if (eei_named_value_match_key(value, name) == 0)
        return 0;
    // The buffer is made only after the key has matched. A place the script never named stays
    // NULL, which tells the caller that no value came.
    if (*place == nullptr)
        *place = vbuf_create(16, 0);
    return plugin_eei_set_vbuf(value, name, *place);
}

int plugin_eei_set_charp(const eei_named_value_t* value, const char* name, char** place)
{
    if (eei_named_value_match_key(value, name) == 0)
        return 0;
    // The old text is freed here, so place must hold NULL or a string from the heap. The copy ends
    // at the first zero byte, unlike in the vbuf setters, which keep the full length.
    zek_free(*place);
    *place = xstrdup(value_text(value).c_str());
    return 1;
}

int plugin_eei_set_int(const eei_named_value_t* value, const char* name, int* place)
{
    // The present number is handed to the conversion as its fallback value.
    if (eei_named_value_match_key(value, name) == 0)
        return 0;
    *place = static_cast<int>(eei_named_value_get_int(value, *place));
    return 1;
}

int plugin_eei_set_status(const eei_named_value_t* value, const char* name, int* place)
{
    if (eei_named_value_match_key(value, name) == 0)
        return 0;
    // A script may give a status as a number, which is taken as it is, or as text, which
    // xlp_getstatus translates. A value of another type leaves the place unchanged but still
    // counts as matched.
    if (value->valuetype == EEI_TYPE_INT64)
        *place = static_cast<int>(value->int64value);
    else if (value->valuetype == EEI_TYPE_STRING)
        *place = xlp_getstatus(value_text(value).c_str());
    return 1;
}

/* Decoders. */

void plugin_eei_store_qe_option(QE* qe, const char* who, int key, const eei_named_value_t* value)
{
    // This test also covers the recursion below, where an array may yield a NULL element.
    if (qe == nullptr || value == nullptr)
        return;
    char kwname[XLP_KEYWORD_MAX];
    const char* keyword = xlp_getkeyword2(key, kwname);
    switch (value->valuetype) {
    case EEI_TYPE_INT64:
        qe_option_addint64(qe, key, value->int64value);
        xlog(LOG_DEBUG2, "%s: qe `%s' gets back option %d/%s with int value %ld\n", __func__, text(who), key,
             text(keyword), static_cast<long>(value->int64value));
        break;
    case EEI_TYPE_STRING: {
        int len = vbuf_length(&value->strvalue);
        const char* bytes = vbuf_notnull(&value->strvalue);
        // From key 229 on the text is stored as a custom option with its length, and an empty one
        // is dropped. Below that an empty text is stored like any other.
        if (key >= kFirstCustomKey) {
            if (len <= 0)
                return;
            qe_option_add_int_custom(qe, key, bytes, len);
        } else {
            qe_option_add2(qe, key, bytes, len);
        }
        xlog(LOG_DEBUG2, "%s: qe `%s' gets back option %d/%s with string value `%s' (length %d)\n", __func__,
             text(who), key, text(keyword), bytes, len);
        break;
    }
    case EEI_TYPE_ARRAY:
        // Each element is stored under the same key, so ["a", "b"] gives two options; nested
        // arrays are flattened the same way.
        for (int i = 0; i < pbuf_size(&value->values); i++)
            plugin_eei_store_qe_option(qe, who, key,
                                       static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i)));
        break;
    default:
        break;
    }
}

int plugin_eei_set_named_qe_option(QE* qe, const char* who, const eei_named_value_t* value)
{
    if (value == nullptr)
        return 0;
    std::string name = upper(&value->key);
    if (name.empty())
        return 0;
    // Unknown names are ignored without an error, so a script may return members that mean nothing
    // here.
    int key = xlp_getkey(name.c_str());
    if (key <= 0)
        return 0;
    // Keywords that users may not set are refused, so a script cannot change them through its
    // answer. A result of 1 means that the name was accepted, even when the value's type gave
    // nothing to store.
    if (xlp_is_user_settable(xlp_getkwhfromkey(key)) == 0)
        return 0;
    plugin_eei_store_qe_option(qe, who, key, value);
    return 1;
}

void plugin_eei_decode_dlrinfo(dlrinfo_t* dlr, const pbuf_t* members)
{
    if (dlr == nullptr)
        return;
    for (int i = 0; i < pbuf_size(members); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(members, i));
        if (v == nullptr)
            continue;
        // The || chain works as an if-else ladder: it ends at the first key that matches. Just
        // these four fields are taken back; other members a script returns are ignored.
        plugin_eei_set_vbuf(v, "mnc", &dlr->mnc) || plugin_eei_set_vbuf(v, "mcc", &dlr->mcc) ||
            plugin_eei_set_vbuf(v, "msc", &dlr->msc) || plugin_eei_set_vbuf(v, "imsi", &dlr->imsi);
    }
}

void plugin_eei_decode_response(pluginrequest_t* request, pluginresponse_t* response, const eei_data_t* answer)
{
    if (answer == nullptr)
        return;
    // The result and error code are taken over unconditionally. The texts below replace or extend
    // what the response holds only when the script returned something, so an empty field never
    // erases one.
    response->result = answer->result;
    response->errorcode = answer->error_code;
    if (vbuf_length(&answer->error_message) > 0) {
        zek_free(response->errormessage);
        response->errormessage = xstrdup(vbuf_tostring(&answer->error_message));
    }
    if (vbuf_length(&answer->route) > 0) {
        zek_free(response->route);
        response->route = xstrdup(vbuf_tostring(&answer->route));
    }
    if (vbuf_length(&answer->route_data) > 0)
        vbuf_appendbuf(&response->route_data, &answer->route_data);
    plugin_eei_decode_dlrinfo(request->dlrinfo, answer->dlrinfo);
    QE* qe = request->qe;
    // An answer without options leaves the message as it is. This has to be decided before the
    // deletion below, or a script that returns no options would strip the message.
    if (qe == nullptr || pbuf_size(answer->qe_server) == 0)
        return;
    const char* who = qe_id_s(qe);
    // The returned list stands for the whole set of options. The old ones go first because the
    // store functions add options and do not replace them; an option sent back unchanged would
    // otherwise be there twice.
    qe_delete_nonsystem(qe);
    for (int i = 0; i < pbuf_size(answer->qe_server); i++)
        plugin_eei_set_named_qe_option(qe, who,
                                       static_cast<const eei_named_value_t*>(pbuf_getat(answer->qe_server, i)));
}

// Performs one plug-in call on the process of this thread. The return value is 0 on every path;
// the script's own result is in response->result. That field keeps the value the caller gave it
// when there is no process or the command fails.
int plugin_make_call_eei(pluginthread_t* thread, pluginrequest_t* request, pluginresponse_t* response)
{
    http_pluginconfig_t* plugin = thread->config;
    connectorchild_t* cc = request->cc;
    const char* fname = plugin_function_name(request->function);
    xlog(LOG_DEBUG2, "%s: %s enter for plugin `%s', function `%s'\n", __func__, caller_name(cc), plugin_name(plugin),
         fname);
    auto* local = static_cast<plugin_eei_threadlocal_t*>(thread->thread_obj);
    if (local == nullptr || local->client == nullptr) {
        xlog(LOG_DEBUG, "%s: %s plugin `%s' has no server process\n", __func__, caller_name(cc), plugin_name(plugin));
        return 0;
    }
    eei_data_t* data = eei_data_create(EEI_CMD_CALL);
    data->result = request->result;
    vbuf_append(&data->function_name, fname);
    // The message is only lent to the command; it is taken out again before data is freed.
    data->qe_client = request->qe;
    // The message is also encoded as a tpdu only for plug-ins whose queue asks for it, and only
    // when there is an instance to encode it for.
    if (cc != nullptr && request->qe != nullptr && plugin->queue != nullptr &&
        (plugin->queue->flags & PLUGINQ_FLAG_GENERATE_TPDU) != 0)
        gsm_encode_qe(&data->tpdu, cc, request->qe);
    vbuf_appendbuf(&data->route, &request->route);
    vbuf_appendbuf(&data->route_data, &request->route_data);
    data->connector = plugin_eei_encode_cc(cc);
    if (vbuf_length(request->ccarg) > 0)
        vbuf_appendbuf(&data->plugin_arg, request->ccarg);
    data->dlrinfo = plugin_eei_encode_dlrinfo(request->dlrinfo);
    plugin_eei_add_tables(local, plugin, data, 1);
    eei_data_t* answer = nullptr;
    int rc = eei_cmd(local->client, data, &answer);
    xlog(LOG_DEBUG2, "%s: eei_cmd returned %d and result %d\n", __func__, rc, answer != nullptr ? answer->result : -1);
    if (rc == 0)
        plugin_eei_decode_response(request, response, answer);
    // The message belongs to the request, so eei_data_free must not find it here.
    data->qe_client = nullptr;
    eei_data_free(answer);
    eei_data_free(data);
    return 0;
}

/* Script URL handlers. */

void* plugin_eei_info_create(void* handler)
{
    // Makes one entry of a URL handler's pool. The file name serves as the client's name too. The
    // entry owns its client, and plugin_eei_info_free ends both.
    auto* h = static_cast<http_pluginconfig_t*>(handler);
    std::string server;
    std::string file;
    {
        mutex_guard guard(h->lock);
        server = vbuf_notnull(&h->eei_server);
        file = text(h->filename);
    }
    eei_client_t* client = eei_client_create(server.c_str(), file.c_str(), file.c_str());
    if (client == nullptr)
        return nullptr;
    auto* info = static_cast<plugin_eei_info_t*>(zek_calloc(1, sizeof(plugin_eei_info_t)));
    info->client = client;
    return info;
}

void plugin_eei_info_free(void* pooled)
{
    auto* info = static_cast<plugin_eei_info_t*>(pooled);
    if (info == nullptr)
        return;
    // As in plugin_eei_thread_stop, the process is told to exit while the client still exists.
    if (info->client != nullptr) {
        eei_data_t* bye = eei_data_create(EEI_CMD_EXIT);
        eei_cmd(info->client, bye, nullptr);
        eei_data_free(bye);
        eei_client_free(info->client);
    }
    zek_free(info);
}

pool_t* plugin_eei_get_info_pool(http_pluginconfig_t* handler, int size)
{
    if (handler == nullptr)
        return nullptr;
    // The lock makes sure that two simultaneous first callers get the same pool. The size counts
    // only for the call that makes it, and 0 or less gives a pool of one. The handler is passed to
    // plugin_eei_info_create, so it has to live as long as the pool.
    mutex_guard guard(handler->lock);
    if (handler->eei_pool == nullptr)
        handler->eei_pool = pool_create(plugin_eei_info_pool_name(handler).c_str(), size > 0 ? size : 1,
                                        plugin_eei_info_create, handler, plugin_eei_info_free);
    return handler->eei_pool;
}

namespace {

/* One member of a message a URL handler returned. */
void set_handler_qe_member(QE* qe, const char* who, const eei_named_value_t* v)
{
    // A returned length is dropped here, before it could be looked up as a keyword.
    if (eei_named_value_match_key(v, "len") != 0)
        return;
    const std::pair<const char*, int> types[] = {{"destaddr_ton", XLP_KEY_DESTADDRTON},
                                                 {"destaddr_npi", XLP_KEY_DESTADDRNPI},
                                                 {"sourceaddr_ton", XLP_KEY_SOURCEADDRTON},
                                                 {"sourceaddr_npi", XLP_KEY_SOURCEADDRNPI}};
    for (const auto& [name, key] : types)
        if (eei_named_value_match_key(v, name) != 0) {
            // These numbers replace an option instead of adding one, because the message may
            // already have it, for example from an unpacked tpdu.
            qe_option_replaceint(qe, key, static_cast<int>(eei_named_value_get_int(v, 0)));
            return;
        }
    std::string name = upper(&v->key);
    if (name.empty())
        return;
    if (xlp_kwh_t* kwh = xlp_getkwh(name.c_str())) {
        if (xlp_is_user_settable(kwh) != 0)
            plugin_eei_store_qe_option(qe, who, kwh->key, v);
        // A known keyword ends the search even when it may not be set, so it is never tried as a
        // number.
        return;
    }
    char* end = nullptr;
    long number = std::strtol(name.c_str(), &end, 10);
    // A purely numeric name is taken as an option key between 900 and 999: "901" is stored under
    // key 901, while "901x" leaves an unread character and "85" is out of range, so both are
    // ignored.
    if (end != nullptr && *end == '\0' && number >= 900 && number <= 999)
        plugin_eei_store_qe_option(qe, who, static_cast<int>(number), v);
}

// Finds the first member with this key, wherever it stands in the map. The decoders need that for
// "tpdu", which has to be handled before the other members.
const eei_named_value_t* member_named(const eei_named_value_t* map, const char* name)
{
    for (int i = 0; i < pbuf_size(&map->values); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(&map->values, i));
        if (eei_named_value_match_key(v, name) != 0)
            return v;
    }
    return nullptr;
}

int64_t seconds_of(const eei_named_value_t* v) { return eei_named_value_get_int(v, 0); }

}  // namespace

int http_plugin_eei_decode_qe(connectorchild_t* cc, const eei_named_value_t* value, pbuf_t* qes, int* result)
{
    if (value == nullptr)
        return 0;
    if (value->valuetype == EEI_TYPE_ARRAY) {
        // The first element that fails ends the walk with -1. Messages decoded before it stay in
        // qes and remain the caller's to deal with.
        for (int i = 0; i < pbuf_size(&value->values); i++)
            if (http_plugin_eei_decode_qe(cc, static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i)),
                                          qes, result) != 0)
                return -1;
        return 0;
    }
    if (value->valuetype != EEI_TYPE_MAP)
        return 0;
    QE* qe = nullptr;
    // The tpdu creates the message, and the other members then change it. It is therefore looked
    // up first, whatever order the script used, and skipped in the loop below.
    if (const eei_named_value_t* tpdu = member_named(value, "tpdu")) {
        std::string hex = value_text(tpdu);
        qe = gsm_unpack_tpdu(cc, hex.c_str(), static_cast<int>(hex.size()));
        if (qe == nullptr) {
            xlog(LOG_INFO, "%s: %s could not parse this data as a tpdu\n", __func__, caller_name(cc));
            *result = 11;
            return -1;
        }
    } else {
        qe = connector_createqe(cc);
    }
    for (int i = 0; i < pbuf_size(&value->values); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i));
        if (v == nullptr || eei_named_value_match_key(v, "tpdu") != 0)
            continue;
        xlog(LOG_DEBUG2, "%s: got field `%s' with type %d\n", __func__, vbuf_notnull(&v->key),
             static_cast<int>(v->valuetype));
        set_handler_qe_member(qe, caller_name(cc), v);
    }
    // The list takes the message over. A map without any known member still yields a message.
    pbuf_append(qes, qe);
    return 0;
}

void http_plugin_eei_decode_dlrs(const eei_named_value_t* value, pbuf_t* dlrs)
{
    if (value == nullptr)
        return;
    if (value->valuetype == EEI_TYPE_ARRAY) {
        for (int i = 0; i < pbuf_size(&value->values); i++)
            http_plugin_eei_decode_dlrs(static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i)), dlrs);
        return;
    }
    if (value->valuetype != EEI_TYPE_MAP)
        return;
    dlrinfo_t* dlr = dlrinfo_create();
    for (int i = 0; i < pbuf_size(&value->values); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i));
        if (v == nullptr)
            continue;
        // Two names lead to the same field in two cases: "origid" and "receipt" both set the
        // keyword, "status" and "messagestate" both set the status. When a script sends both, the
        // later member wins.
        if (plugin_eei_set_vbuf(v, "sourceaddr", &dlr->sourceaddr) || plugin_eei_set_vbuf(v, "destaddr", &dlr->destaddr) ||
            plugin_eei_set_vbuf(v, "origid", &dlr->keyword) || plugin_eei_set_vbuf(v, "receipt", &dlr->keyword) ||
            plugin_eei_set_status(v, "status", &dlr->status) || plugin_eei_set_status(v, "messagestate", &dlr->status))
            continue;
        // Both times are taken as seconds, ready to be used as a time_t; 0 is the fallback value
        // for the conversion.
        if (eei_named_value_match_key(v, "submitts") != 0)
            dlr->sdate = static_cast<time_t>(seconds_of(v));
        else if (eei_named_value_match_key(v, "donets") != 0)
            dlr->ddate = static_cast<time_t>(seconds_of(v));
    }
    pbuf_append(dlrs, dlr);
}

void plugin_eei_update_message_info_in_args(pbuf_t** args, int status, const char* id)
{
    // The old "data" and "message" members are removed so that the new map is the only "message".
    // With status 0 and id "42", a list of data, message and flags becomes flags and message
    // {status 0, id "42"}.
    if (*args != nullptr)
        pbuf_removebyfunc(
            *args,
            [](void* element, void*) {
                auto* v = static_cast<eei_named_value_t*>(element);
                return eei_named_value_match_key(v, "data") != 0 || eei_named_value_match_key(v, "message") != 0 ? 1
                                                                                                                 : 0;
            },
            nullptr);
    eei_named_value_t* message = eei_named_value_create_map("message", -1);
    pbuf_t* members = &message->values;
    eei_append_int(&members, "status", -1, status);
    // The id is sent only with status 0, so a script has to check the status before it reads the
    // id.
    if (status == 0)
        append_text(&members, "id", id);
    eei_append_pair(args, message);
}

/* Script drivers. */

namespace {

/* One use of the script record the instance runs on: the one its worker
 * holds, which a reload cannot free under it; else its connector's. A
 * reload swaps that under the connector's flag lock and gives back the
 * connector's use of the old one after that, so the record read here is
 * alive while its use is taken. */
http_pluginconfig_t* use_script_record(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    if (auto* held = static_cast<http_pluginconfig_t*>(cc->driverconfig)) {
        mutex_guard guard(held->lock);
        // The use counted here is the one dll_eei_free gives back through http_pluginconfig_free.
        held->script_users++;
        return held;
    }
    connector_t* c = cc->connector;
    // The flag lock is taken first and stays held until the use is counted; the record's lock is
    // taken inside it. Code that needs both has to keep this order to avoid a deadlock.
    mutex_guard flags(c->flaglock);
    auto* record = static_cast<http_pluginconfig_t*>(c->dllconfig);
    if (record == nullptr)
        return nullptr;
    mutex_guard guard(record->lock);
    record->script_users++;
    return record;
}

plugin_eei_threadlocal_t* driver_local(connectorchild_t* cc)
{
    // NULL before dll_eei_init and after dll_eei_free; dll_eei_call then answers -1.
    return cc != nullptr ? static_cast<plugin_eei_threadlocal_t*>(cc->driverinfo) : nullptr;
}

bool provides_function(http_pluginconfig_t* record, int function)
{
    // There is no range check: function has to be a valid index of the functions array.
    mutex_guard guard(record->lock);
    return record->functions[function] != 0;
}

/* The driver table of a script: the functions it provides, its init and
 * free hooks, the default transport and the worker steps of the driver
 * layer. */
protodriver_t* script_driver_table(const uint8_t* functions, const char* connectorname)
{
    auto* d = static_cast<protodriver_t*>(zek_calloc(1, sizeof(protodriver_t)));
    // The two tables may differ in size, so the copy stops at the end of the shorter one. Slots
    // that are not set stay zero from zek_calloc.
    for (int f = kFirstFunction; f <= kLastFunction && f < PROTODRIVER_FUNCS; f++)
        d->funcexists[f] = static_cast<char>(functions[f]);
    d->init = dll_eei_init;
    d->func_free = dll_eei_free;
    /* A script cannot carry a transport of its own through the table,
     * whatever it says it has: it gets the default one. */
    for (int f = PROTODRIVER_FUNC_TRANSPORT_INIT; f <= PROTODRIVER_FUNC_TRANSPORT_READ2; f++)
        d->funcexists[f] = 0;
    connector_protodriver_setdefault(d, connectorname);
    // The hook is optional. It runs before the transport marks are set, so that slots it fills are
    // counted too.
    if (auto steps = connector_libraries()->steps)
        steps(d);
    /* The marks follow the slots the table really has. */
    const std::pair<int, bool> transport[] = {
        {PROTODRIVER_FUNC_TRANSPORT_INIT, d->transport_init != nullptr},
        {PROTODRIVER_FUNC_TRANSPORT_FREE, d->transport_free != nullptr},
        {PROTODRIVER_FUNC_TRANSPORT_WRITE, d->write != nullptr},
        {PROTODRIVER_FUNC_TRANSPORT_WRITE2, d->write2 != nullptr},
        {PROTODRIVER_FUNC_TRANSPORT_READ, d->read != nullptr},
        {PROTODRIVER_FUNC_TRANSPORT_READ2, d->read2 != nullptr},
    };
    for (const auto& [f, present] : transport)
        d->funcexists[f] = present ? 1 : 0;
    return d;
}

}  // namespace

int dll_eei_open(connector_t* connector, const char* file, const char* config)
{
    xlog(LOG_DEBUG, "%s: %s name `%s' config `%s'\n", __func__, text(connector->name), text(file), text(config));
    /* A reload of a connector whose script is unchanged keeps its record
     * and table, which its running instances use; only the configuration
     * text is new (read by instances made from now on). */
    http_pluginconfig_t* kept = connector->perlinfo;
    // A record from a start that failed has no driver table, so it is not kept, and a reload with
    // the same file name tries to start the script again.
    if (kept != nullptr && connector->dllconfig == kept && kept->script_driver != nullptr &&
        std::strcmp(text(kept->filename), text(file)) == 0) {
        // dll_eei_init reads this text under the same lock and so never sees the freed one.
        mutex_guard guard(kept->lock);
        zek_free(kept->configstr);
        kept->configstr = config != nullptr ? xstrdup(config) : nullptr;
        return 1;
    }
    http_pluginconfig_t* record = http_pluginconfig_create();
    record->lang = HTTP_PLUGIN_LANG_EEI;
    // This first use is the connector's own. With two running instances the count is 3; when a
    // reload drops the connector's use, the record lives on until both instances have given theirs
    // back.
    record->script_users = 1;
    record->filename = xstrdup(text(file));
    record->configstr = config != nullptr ? xstrdup(config) : nullptr;
    // The server is noted in the record because dll_eei_init makes the client of each instance
    // from there.
    vbuf_append(&record->eei_server, vbuf_notnull(perl_server));
    int started = 0;
    // This process only serves to learn which functions the script provides. It is told to exit as
    // soon as the driver table is built; the instances get clients of their own.
    eei_client_t* client = eei_client_create(vbuf_notnull(perl_server), text(connector->name), text(file));
    if (client != nullptr && eei_start(client) == 0) {
        plugin_eei_set_function_mask(record, client->function_mask);
        record->script_driver = script_driver_table(record->functions, text(connector->name));
        eei_data_t* bye = eei_data_create(EEI_CMD_EXIT);
        eei_cmd(client, bye, nullptr);
        eei_data_free(bye);
        started = 1;
    }
    eei_client_free(client);
    /* The record replaces the connector's script record either way; the
     * connector's use of a record an earlier configuration made goes with
     * it (instances still running on that record hold their own). */
    connector->protodriver = started != 0 ? static_cast<const protodriver_t*>(record->script_driver) : &protodriver_none;
    // The driver pointer was switched just before, so it no longer leads to the old record's table
    // when that record is released here.
    if (connector->perlinfo != nullptr && connector->perlinfo_free != nullptr)
        connector->perlinfo_free(connector->perlinfo);
    connector->perlinfo = record;
    connector->perlinfo_free = http_pluginconfig_free;
    connector->dllconfig = record;
    // A start that failed returns 0 but leaves the connector with a complete record and the empty
    // driver protodriver_none, so its pointers stay usable.
    return started;
}

void dll_eei_init(connectorchild_t* cc)
{
    // The use taken here lasts for the life of the instance. It keeps the record alive while the
    // instance works with it, even when a reload gives the connector another one.
    http_pluginconfig_t* record = use_script_record(cc);
    if (record == nullptr)
        return;
    auto* local = static_cast<plugin_eei_threadlocal_t*>(zek_calloc(1, sizeof(plugin_eei_threadlocal_t)));
    local->record = record;
    local->client = eei_client_create(vbuf_notnull(&record->eei_server), caller_name(cc), text(record->filename));
    // The record is attached before the early return below, so dll_eei_free finds it and gives
    // back the use even when no client could be made or the script has no driver_init.
    cc->driverinfo = local;
    bool has_init = provides_function(record, DLL_FUNCNO_DRIVER_INIT);
    xlog(LOG_DEBUG, "%s: config has 'driver_init'? %s\n", caller_name(cc), has_init ? "yes" : "no");
    if (!has_init || local->client == nullptr)
        return;
    eei_data_t* data = eei_data_create(EEI_CMD_CALL_DRIVER_INIT);
    data->connector = plugin_eei_encode_cc(cc);
    {
        // A reload in dll_eei_open may replace this text at any time, so it is read under the
        // record's lock.
        mutex_guard guard(record->lock);
        vbuf_append(&data->plugin_arg, text(record->configstr));
    }
    data->dbprofile = plugin_eei_encode_dbprofile(cc->connector->dbprofile_name);
    eei_data_t* answer = nullptr;
    int rc = eei_cmd(local->client, data, &answer);
    // The answer is only logged; a driver_init that fails does not keep the instance from making
    // calls.
    xlog(LOG_DEBUG, "%s: eei_cmd returned %d and result %d\n", caller_name(cc), rc,
         answer != nullptr ? answer->result : -1);
    eei_data_free(answer);
    eei_data_free(data);
}

void dll_eei_free(connectorchild_t* cc)
{
    plugin_eei_threadlocal_t* local = driver_local(cc);
    xlog(LOG_DEBUG, "%s: %s enter\n", __func__, caller_name(cc));
    if (local == nullptr)
        return;
    // The pointer is saved first because plugin_eei_thread_stop frees local. The use is given back
    // last, when the process has been stopped and nothing of this instance refers to the record.
    http_pluginconfig_t* record = local->record;
    plugin_eei_thread_stop(local);
    // Clearing this makes a second dll_eei_free harmless and a later dll_eei_call return -1.
    cc->driverinfo = nullptr;
    http_pluginconfig_free(record);
}

pbuf_t* plugin_eei_encode_dll_arg(plugin_eei_threadlocal_t* local, const dll_encoder_arg_t* arg)
{
    pbuf_t* list = nullptr;
    eei_append_int(&list, "first", -1, arg->first);
    eei_append_int(&list, "flags", -1, arg->flags);
    eei_append_int(&list, "smscop", -1, arg->smscop);
    // The names differ by direction: the error goes out as "retcode", and dll_eei_decode_response
    // reads it back as "error".
    eei_append_int(&list, "retcode", -1, arg->error);
    if (arg->vbuf != nullptr)
        append_vbuf(&list, "data", arg->vbuf);
    if (arg->message != nullptr)
        eei_append_pair(&list, plugin_eei_encode_message(arg->message));
    time_t now = std::time(nullptr);
    // As in plugin_eei_add_tables, the table goes out at most once a second for each instance.
    // Here it travels as a "connectors" member of the arguments, and the NULL passed below applies
    // no list of connector names.
    if (local == nullptr || local->connectors_sent_at != now) {
        eei_named_value_t* table = eei_named_value_create_map("connectors", -1);
        pbuf_t* tables = plugin_eei_encode_connectors(nullptr, now);
        for (int i = 0; i < pbuf_size(tables); i++)
            pbuf_append(&table->values, pbuf_getat(tables, i));
        if (tables != nullptr) {
            // The maps now belong to table as well. Marking the list as not owning them lets it be
            // freed without freeing them; otherwise they would be freed twice.
            tables->func_free = PBUF_NOTOWNED;
            pbuf_free(tables);
        }
        eei_append_list(&list, table);
        if (local != nullptr) {
            local->now = now;
            local->connectors_sent_at = now;
        }
    }
    return list;
}

void http_plugin_eei_decode_messages(connectorchild_t* cc, const eei_named_value_t* value, pbuf_t* messages)
{
    if (value == nullptr)
        return;
    if (value->valuetype == EEI_TYPE_ARRAY) {
        for (int i = 0; i < pbuf_size(&value->values); i++)
            http_plugin_eei_decode_messages(cc, static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i)),
                                            messages);
        return;
    }
    if (value->valuetype != EEI_TYPE_MAP)
        return;
    message_t* m = message_create();
    // The tpdu supplies the starting values and the members read below override them, so it is
    // unpacked first, wherever it stands in the map.
    if (const eei_named_value_t* tpdu = member_named(value, "tpdu")) {
        std::string hex = value_text(tpdu);
        QE* qe = gsm_unpack_tpdu(cc, hex.c_str(), static_cast<int>(hex.size()));
        if (qe == nullptr) {
            xlog(LOG_INFO, "%s: could not parse this data as a tpdu\n", caller_name(cc));
            // Only this message is lost: the walk over an array goes on with the next element,
            // while http_plugin_eei_decode_qe stops at its first failure.
            message_free(m);
            return;
        }
        qe_option_to_vbuf(qe, XLP_KEY_SOURCEADDR, &m->sourceaddr);
        qe_option_to_vbuf(qe, XLP_KEY_DESTADDR, &m->destaddr);
        qe_option_to_vbuf(qe, XLP_KEY_MESSAGE, &m->message);
        if (qe->udh != nullptr)
            udh_generate(qe->udh, &m->udh);
        m->udhlen = vbuf_length(&m->udh);
        // -1 marks a number the tpdu did not carry, and plugin_eei_encode_message leaves such
        // numbers out. For charcode and dlr the default is 0.
        m->sourceaddr_ton = qe_option_getint(qe, XLP_KEY_SOURCEADDRTON, -1);
        m->sourceaddr_npi = qe_option_getint(qe, XLP_KEY_SOURCEADDRNPI, -1);
        m->destaddr_ton = qe_option_getint(qe, XLP_KEY_DESTADDRTON, -1);
        m->destaddr_npi = qe_option_getint(qe, XLP_KEY_DESTADDRNPI, -1);
        m->charcode = qe_option_getint(qe, XLP_KEY_CHARCODE, 0);
        m->dlr = qe_option_getint(qe, XLP_KEY_DLR, 0);
        // The values have been read into m, so the unpacked message is no longer needed.
        qe_free2(qe, 0);
    }
    for (int i = 0; i < pbuf_size(&value->values); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i));
        if (v == nullptr || eei_named_value_match_key(v, "tpdu") != 0)
            continue;
        xlog(LOG_DEBUG2, "%s: got field `%s' with type %d\n", caller_name(cc), vbuf_notnull(&v->key),
             static_cast<int>(v->valuetype));
        if (plugin_eei_set_int(v, "charcode", &m->charcode) || plugin_eei_set_int(v, "dcs", &m->dcs) ||
            plugin_eei_set_int(v, "dlr", &m->dlr) || plugin_eei_set_int(v, "sourceaddr_ton", &m->sourceaddr_ton) ||
            plugin_eei_set_int(v, "sourceaddr_npi", &m->sourceaddr_npi) ||
            plugin_eei_set_int(v, "destaddr_ton", &m->destaddr_ton) ||
            plugin_eei_set_int(v, "destaddr_npi", &m->destaddr_npi) || plugin_eei_set_status(v, "status", &m->status) ||
            plugin_eei_set_vbuf(v, "sourceaddr", &m->sourceaddr) || plugin_eei_set_vbuf(v, "destaddr", &m->destaddr) ||
            plugin_eei_set_vbuf(v, "message", &m->message) || plugin_eei_set_vbuf(v, "username", &m->username))
            continue;
        if (plugin_eei_set_vbuf(v, "udh", &m->udh)) {
            // The length has to follow whenever the header is replaced, since the tpdu may already
            // have set it for another one.
            m->udhlen = vbuf_length(&m->udh);
            continue;
        }
        std::string name(vbuf_notnull(&v->key), static_cast<size_t>(vbuf_length(&v->key)));
        char* end = nullptr;
        long number = std::strtol(name.c_str(), &end, 10);
        // Names that are no known member count only as option numbers from 900 to 999; the test
        // for an empty name is needed because strtol reads "" as 0 without leaving a character
        // unread.
        if (name.empty() || end == nullptr || *end != '\0' || number < 900 || number > 999)
            continue;
        if (v->valuetype == EEI_TYPE_INT64)
            xlp_option_addint64(&m->oh, static_cast<int>(number), v->int64value);
        else if (v->valuetype == EEI_TYPE_STRING)
            xlp_option_add(&m->oh, static_cast<int>(number), value_text(v).c_str());
    }
    // Set last, because either the tpdu or a "message" member may have supplied the text.
    m->len = vbuf_length(&m->message);
    pbuf_append(messages, m);
}

void dll_eei_decode_response(connectorchild_t* cc, dll_encoder_arg_t* arg, const pbuf_t* args)
{
    for (int i = 0; i < pbuf_size(args); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(args, i));
        // These two members are sent to the script as input. If it returns them, they are not read
        // back.
        if (v == nullptr || eei_named_value_match_key(v, "first") || eei_named_value_match_key(v, "message"))
            continue;
        if (eei_named_value_match_key(v, "contenttype") || eei_named_value_match_key(v, "protocol") ||
            eei_named_value_match_key(v, "headers") || eei_named_value_match_key(v, "urldata")) {
            // Made only when the script returned one of these four members, so httpdata that stays
            // NULL means that no HTTP request was described.
            if (arg->httpdata == nullptr)
                arg->httpdata = dll_http_request_create();
            plugin_eei_set_int(v, "contenttype", &arg->httpdata->contenttype) ||
                plugin_eei_set_int(v, "protocol", &arg->httpdata->protocol) ||
                plugin_eei_set_vbuf(v, "headers", &arg->httpdata->headers) ||
                plugin_eei_set_vbuf(v, "urldata", &arg->httpdata->urldata);
            continue;
        }
        if (plugin_eei_set_int(v, "error", &arg->error) || plugin_eei_set_int(v, "flags", &arg->flags) ||
            plugin_eei_set_int(v, "forceclose", &arg->forceclose) || plugin_eei_set_int(v, "timeout", &arg->timeout) ||
            plugin_eei_set_int(v, "smscop", &arg->smscop) || plugin_eei_set_vbufp(v, "data", &arg->vbuf) ||
            plugin_eei_set_vbufp(v, "errortext", &arg->errortext) ||
            plugin_eei_set_charp(v, "username", &arg->username) || plugin_eei_set_charp(v, "password", &arg->password))
            continue;
        if (plugin_eei_set_vbufp(v, "receipt", &arg->receipt)) {
            /* A line end the script printed is no part of the id. */
            std::string receipt = vbuf_notnull(arg->receipt);
            // The id "42\r\n" becomes "42". Line ends inside the text stay.
            while (!receipt.empty() && (receipt.back() == '\r' || receipt.back() == '\n'))
                receipt.pop_back();
            vbuf_init(arg->receipt);
            vbuf_append2(arg->receipt, receipt.data(), static_cast<int>(receipt.size()));
        } else if (eei_named_value_match_key(v, "messages")) {
            // The list is made on first use and then added to, so messages already in arg are
            // kept; the dlrs below work the same way.
            if (arg->messages == nullptr)
                arg->messages = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(message_free));
            http_plugin_eei_decode_messages(cc, v, arg->messages);
        } else if (eei_named_value_match_key(v, "dlrs")) {
            if (arg->eei_dlrs == nullptr)
                arg->eei_dlrs = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(dlrinfo_free));
            http_plugin_eei_decode_dlrs(v, arg->eei_dlrs);
        }
    }
}

// Calls one driver function of the script. The argument serves both ways: its fields are sent, and
// the members the script returns are written back into it. The return value is the script's
// result, or -1 when there is no client or no answer came.
int dll_eei_call(connectorchild_t* cc, int funcno, dll_encoder_arg_t* arg)
{
    plugin_eei_threadlocal_t* local = driver_local(cc);
    if (local == nullptr || local->client == nullptr)
        return -1;
    const char* fname = plugin_function_name(funcno);
    eei_data_t* data = eei_data_create(EEI_CMD_CALL_DLL_FUNC);
    vbuf_append(&data->function_name, fname);
    data->connector = plugin_eei_encode_cc(cc);
    data->args = plugin_eei_encode_dll_arg(local, arg);
    eei_data_t* answer = nullptr;
    int rc = eei_cmd(local->client, data, &answer);
    int result = answer != nullptr ? answer->result : -1;
    xlog(LOG_DEBUG2, "%s: eei_cmd for dll function %s returned %d and result %d\n", caller_name(cc), fname, rc,
         result);
    // The arguments are decoded whenever there is an answer, whatever rc says;
    // plugin_make_call_eei goes by rc instead.
    if (answer != nullptr)
        dll_eei_decode_response(cc, arg, answer->args);
    eei_data_free(answer);
    eei_data_free(data);
    return result;
}
