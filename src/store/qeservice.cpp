/*
 * Stores queued messages in an external service through JSON requests, reached by way of the
 * qe_db_service_ops table. Saving writes an entry's two scheduling fields and its options as JSON
 * strings; fetching turns such an object back into a QE and notes the connector it was fetched
 * for, which a later removal sends along. Removals that fail go into a list shared by all
 * connectors, and a fetch first works through its own connector's part of that list.
 * qe_db_use_service has to run before any request, since it sets the service and creates the list
 * and its lock.
 */
#include "store/qeservice.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json-parser/json.h>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "model/xlp.h"
#include "store/storerecords.h"

// The initialisers are positional, so their order has to follow the members of qe_db_ops_t; a null
// slot marks a step this back end does not have.
const qe_db_ops_t qe_db_service_ops = {
    qe_service_init, nullptr, qe_service_save, qe_service_remove, nullptr, nullptr,
    qe_service_release, qe_service_next, qe_service_queuesize, 0,
};

namespace {

/* The result of a save the service did not take. */
constexpr int kSaveFailed = 14;

// Slots may be null: qe_service_init insists on match_connector only, and qe_service_next checks
// the other two before calling them.
qe_service_hooks_t installed = {};
service_t* active_service = nullptr;

/* A removal the service has not confirmed yet. */
struct PendingRemoval {
    // Name of the connector the entry was fetched for, empty when it has none; retry_removals
    // picks its entries by an exact match on it.
    std::string connector;
    std::string qeid;
    // Empty when the entry carries no user name; post_removal then leaves the member out of the
    // request.
    std::string username;
};

/* Made by qe_db_use_service on the main thread, before workers run. */
mutex_t* pending_lock = nullptr;
// Holds the removals of all connectors together; once it exists it is read and changed only under
// pending_lock.
std::vector<PendingRemoval>* pending = nullptr;

/* ' "name": ' */
void append_name(vbuf_t* buffer, const char* name, bool first)
{
    // The separator depends on the position: the first member after a brace starts with a space,
    // as in { "qe": and a later one with a comma, as in , "connector": so callers must pass first
    // correctly to get valid JSON.
    vbuf_append(buffer, first ? " \"" : ", \"");
    vbuf_append_json(buffer, name, static_cast<int>(std::strlen(name)));
    vbuf_append(buffer, "\": ");
}

void append_string_member(vbuf_t* buffer, const char* name, const void* bytes, int len, bool first)
{
    append_name(buffer, name, first);
    vbuf_appendbyte(buffer, '"');
    // With length 0 the bytes are not looked at, so they may be null, and the member is written as
    // an empty string.
    if (len > 0)
        vbuf_append_json(buffer, bytes, len);
    vbuf_appendbyte(buffer, '"');
}

void append_text_member(vbuf_t* buffer, const char* name, const std::string& text, bool first)
{
    append_string_member(buffer, name, text.data(), static_cast<int>(text.size()), first);
}

// Callback for qe_foreach_option, with the vbuf_t being filled as arg. It passes false for first
// because qe_service_print_qe has already written two members into the same object.
void qe_service_print_option_as_json(xlp_option_t* option, void* arg)
{
    auto* buffer = static_cast<vbuf_t*>(arg);
    // Big enough for any 32-bit int: at most 11 characters and the terminator. Declared outside
    // the if because name may still point into it when the member is appended.
    char number[16];
    const char* name = xlp_getkeyword(option->key);
    if (name == nullptr) {
        std::snprintf(number, sizeof number, "%d", option->key);
        name = number;
    }
    int len = 0;
    const char* value = xlp_option_get2(option, &len);
    append_string_member(buffer, name, value, len, false);
}

/* The bytes of a JSON string: code points 0..255 (UTF-8 from the parser)
 * become one byte each; anything else keeps its UTF-8 bytes. */
std::string bytes_of(const char* text, unsigned int len)
{
    std::string out;
    out.reserve(len);
    auto* p = reinterpret_cast<const unsigned char*>(text);
    for (unsigned int i = 0; i < len; i++) {
        // Lead bytes C2 and C3 cover exactly the code points 0x80 to 0xFF in two-byte UTF-8. For
        // C3 A9, the low two bits of C3 give 0xC0 and the low six of A9 give 0x29, together the
        // single byte 0xE9. The check on i + 1 keeps a lead byte at the very end from reading past
        // the text; it is copied as it is.
        if (p[i] >= 0xC2 && p[i] <= 0xC3 && i + 1 < len && (p[i + 1] & 0xC0) == 0x80) {
            out += static_cast<char>(((p[i] & 0x03) << 6) | (p[i + 1] & 0x3F));
            i++;
            continue;
        }
        out += static_cast<char>(p[i]);
    }
    return out;
}

/* A decimal number held in a JSON string; false for anything else. */
bool decimal_string(const json_value* value, long long* out)
{
    if (value->type != json_string || value->u.string.length == 0)
        return false;
    std::string text(value->u.string.ptr, value->u.string.length);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number. The end pointer catches the rest: "12x" stops at the x and
    // "abc" does not advance, and both are refused.
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *out = n;
    return true;
}

// Applies one member of a reply to the entry. The two scheduling values are fields of the QE
// rather than options, so they are matched by name before the keyword lookup; if their text is not
// a decimal number, the field keeps its value.
void take_member(QE* qe, const char* name, const json_value* value)
{
    long long number = 0;
    if (std::strcmp(name, "retry_offset") == 0) {
        if (decimal_string(value, &number))
            qe->retry_offset = number;
        return;
    }
    if (std::strcmp(name, "hold_until") == 0) {
        if (decimal_string(value, &number)) {
            qe_set_holduntil(qe, static_cast<time_t>(number), 0);
        }
        return;
    }
    int key = xlp_getkey(name);
    if (key <= 0) {
        xlog(LOG_DEBUG2, "%s: attribute `%s' not recognized, ignored\n", "qe_service_parse_next_reply", name);
        return;
    }
    // This module writes strings only, but a reply may also use plain JSON integers. 5 is stored
    // as an int option, while 5000000000 exceeds INT_MAX and becomes a 64-bit one. Values of other
    // types, such as null or true, are dropped without a log line.
    if (value->type == json_integer) {
        if (value->u.integer >= INT_MIN && value->u.integer <= INT_MAX)
            qe_option_replaceint(qe, key, static_cast<int>(value->u.integer));
        else
            qe_option_replaceint64(qe, key, value->u.integer);
    } else if (value->type == json_string) {
        std::string bytes = bytes_of(value->u.string.ptr, value->u.string.length);
        qe_option_replace2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
    }
}

const char* name_of(connector_t* connector)
{
    const char* name = storerecord_connector_name(connector);
    // Never null, so callers can pass the result to strlen or build a std::string from it.
    return name != nullptr ? name : "";
}

/* POSTs a removal; 0 when the service confirmed it. */
int post_removal(const PendingRemoval& removal)
{
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_append(&body, "{");
    append_text_member(&body, "qeid", removal.qeid, true);
    append_text_member(&body, "connector", removal.connector, false);
    if (!removal.username.empty())
        append_text_member(&body, "username", removal.username, false);
    vbuf_append(&body, " }");
    int r = service_perform(active_service, nullptr, "/qe/remove", nullptr, &body, nullptr);
    vbuf_freeptr(&body);
    return r;
}

void remember_removal(const PendingRemoval& removal)
{
    mutex_guard guard(pending_lock);
    pending->push_back(removal);
}

/* Tries the connector's pending removals again; true when none is left. */
bool retry_removals(const std::string& connector)
{
    std::vector<PendingRemoval> mine;
    {
        // The connector's removals are moved out under the lock and posted after it is released,
        // so that slow requests do not hold up other threads that need the list.
        mutex_guard guard(pending_lock);
        for (auto it = pending->begin(); it != pending->end();) {
            if (it->connector == connector) {
                mine.push_back(*it);
                it = pending->erase(it);
            } else {
                ++it;
            }
        }
    }
    bool clear = true;
    for (const PendingRemoval& removal : mine) {
        int r = post_removal(removal);
        if (r == 0) {
            xlog(LOG_INFO, "%s: qe `%s' removed from the service on a later attempt\n", __func__,
                 removal.qeid.c_str());
            continue;
        }
        xlog(LOG_ERROR, "%s: removal of qe `%s' for connector `%s' failed again with %d\n", __func__,
             removal.qeid.c_str(), connector.c_str(), r);
        // Goes back on the list for the next attempt. The loop still tries the remaining removals,
        // but the false result makes qe_service_next give up its fetch.
        remember_removal(removal);
        clear = false;
    }
    return clear;
}

} // namespace

void qe_service_hooks_install(const qe_service_hooks_t* hooks) { hooks_install(installed, hooks); }

const qe_service_hooks_t* qe_service_get_hooks(void) { return &installed; }

void qe_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC)
        qe_db_backend = &qe_db_tc_ops;
    else if (backend == BACKEND_LEVELDB)
        qe_db_backend = &qe_db_leveldb_ops;
    else if (backend == BACKEND_SERVICE)
        qe_db_backend = &qe_db_service_ops;
}

void qe_db_use_service(service_t* service)
{
    active_service = service;
    // A second call switches the service but keeps the lock and the list; removals still pending
    // are then sent to the new service.
    if (pending_lock == nullptr) {
        pending_lock = mutex_create2();
        pending = new std::vector<PendingRemoval>();
    }
    qe_db_setbackend(BACKEND_SERVICE);
}

service_t* qe_db_service(void)
{
    return active_service;
}

int qe_service_init(void)
{
    // The connector hook is the one a fetch cannot do without, as it says whose entries to ask
    // for.
    if (installed.match_connector != nullptr)
        return 0;
    xlog(LOG_CRITICAL, "%s: the message store on service `%s' could never fetch a message back: no connector "
         "framework in this program\n", __func__, active_service != nullptr ? vbuf_tostring(&active_service->name) : "");
    return -1;
}

// For an entry without options, with both numbers 0 and connector "x", the result is { "qe": {
// "retry_offset": "0", "hold_until": "0" }, "connector": "x" }. The text is appended, so the
// caller empties the buffer first if it needs the object alone.
void qe_service_print_qe(vbuf_t* buffer, QE* qe, const char* connectorname)
{
    vbuf_append(buffer, "{");
    append_name(buffer, "qe", true);
    vbuf_append(buffer, "{");
    append_text_member(buffer, "retry_offset", std::to_string(qe->retry_offset), true);
    append_text_member(buffer, "hold_until", std::to_string(static_cast<long long>(qe_holduntil_secs(qe))), false);
    qe_foreach_option(qe, qe_service_print_option_as_json, buffer);
    vbuf_append(buffer, " }");
    append_string_member(buffer, "connector", connectorname, static_cast<int>(std::strlen(connectorname)), false);
    vbuf_append(buffer, " }");
}

int qe_service_save(connector_t* connector, QE* qe, vbuf_t* buffer)
{
    // Used only when the caller gives no buffer, but set up and freed in either case. A caller's
    // buffer is not freed here and still holds the request text afterwards.
    vbuf_t own;
    vbuf_init0(&own);
    vbuf_t* body = buffer != nullptr ? buffer : &own;
    vbuf_init(body);
    const char* name = name_of(connector);
    qe_service_print_qe(body, qe, name);
    xlog(LOG_DEBUG2, "%s: connector `%s' gets qe with %d bytes of data: %s\n", __func__, name, vbuf_length(body),
         vbuf_tostring(body));
    int r = service_perform(active_service, nullptr, "/qe/store", nullptr, body, nullptr);
    vbuf_freeptr(&own);
    return r == 0 ? 0 : kSaveFailed;
}

QE* qe_service_parse_next_reply(const char* reply, int len)
{
    if (reply == nullptr || len <= 0)
        return nullptr;
    char error[json_error_max];
    json_settings settings = {};
    json_value* root = json_parse_ex(&settings, reply, static_cast<size_t>(len), error);
    if (root == nullptr) {
        xlog(LOG_WARNING, "%s: reply is no JSON: %s\n", __func__, error);
        return nullptr;
    }
    QE* qe = nullptr;
    if (root->type == json_object) {
        for (unsigned int i = 0; i < root->u.object.length; i++) {
            const json_object_entry& member = root->u.object.values[i];
            // Created on the first member, so an empty object gives null, which qe_service_next
            // passes on as no entry. An object whose members are all unrecognised still gives an
            // entry.
            if (qe == nullptr)
                qe = qe_create();
            take_member(qe, member.name, member.value);
        }
    }
    json_value_free(root);
    return qe;
}

QE* qe_service_next(qe_match_t* match)
{
    if (match == nullptr || installed.match_connector == nullptr)
        return nullptr;
    connector_t* connector = installed.match_connector(match);
    connectorchild_t* cc = installed.match_instance != nullptr ? installed.match_instance(match) : nullptr;
    const char* user = installed.match_username != nullptr ? installed.match_username(match) : nullptr;
    std::string name = name_of(connector);
    xlog(LOG_DEBUG2, "%s: %s enter (user `%s')\n", __func__, name.c_str(), user != nullptr ? user : "");
    // Has to come before the request: while a removal is pending, the service may still hold an
    // entry that was already sent and hand it out again.
    if (!retry_removals(name))
        return nullptr;

    vbuf_t body;
    vbuf_init0(&body);
    vbuf_append(&body, "{");
    append_text_member(&body, "connector", name, true);
    if (user != nullptr && user[0] != '\0')
        append_string_member(&body, "username", user, static_cast<int>(std::strlen(user)), false);
    vbuf_append(&body, " }");
    vbuf_t reply;
    vbuf_init0(&reply);
    QE* qe = nullptr;
    // The only request here that passes an instance, which ties the fetch to the one searching. A
    // failed request and an unusable reply both leave qe null, and the buffers are freed on every
    // path.
    if (service_perform(active_service, cc, "/qe/next", nullptr, &body, &reply) == 0)
        qe = qe_service_parse_next_reply(vbuf_tostring(&reply), vbuf_length(&reply));
    vbuf_freeptr(&reply);
    vbuf_freeptr(&body);
    if (qe != nullptr) {
        qe->flags |= QE_FLAG_FETCHED;
        // Frees any earlier name before a fresh copy replaces it. qe_service_remove reads the name
        // later, both for its request and to file a failed removal under the right connector.
        zek_free(qe_fetched_for(qe));
        qe_set_fetched_for(qe, xstrdup(name.c_str()));
    }
    return qe;
}

int qe_service_remove(QE* qe)
{
    PendingRemoval removal;
    removal.qeid = qe_id_s(qe);
    removal.connector = qe_fetched_for(qe) != nullptr ? qe_fetched_for(qe) : "";
    int userlen = 0;
    const char* user = qe_option_get2(qe, QE_KEY_XUSERNAME, &userlen);
    // The option comes as bytes with a length, so the length is used rather than a search for a
    // terminator.
    if (user != nullptr)
        removal.username.assign(user, static_cast<size_t>(userlen));
    xlog(LOG_DEBUG2, "%s: enter for qe `%s', fetched on connector `%s' for user `%s'\n", __func__,
         removal.qeid.c_str(), removal.connector.c_str(), removal.username.c_str());
    int r = post_removal(removal);
    if (r != 0) {
        xlog(LOG_ERROR, "%s: removal of qe `%s' for connector `%s' failed with %d, tried again before its next fetch\n",
             __func__, removal.qeid.c_str(), removal.connector.c_str(), r);
        // The failure is queued as well as returned, so the caller need not call again; the list
        // does not check for duplicates, and a second failing call would add the same removal
        // twice.
        remember_removal(removal);
    }
    return r;
}

void qe_service_release(QE* qe)
{
    if (qe == nullptr)
        return;
    xlog(LOG_DEBUG, "%s: enter for qe %s with flags %02x\n", __func__, qe_id_s(qe), qe->flags);
    /* Only the memory copy goes: the entry was just handed (back) to the
     * service, so telling it to remove a fetched one would lose it. */
    qe_free2(qe, 0);
}

int qe_service_parse_queuesize_reply(const vbuf_t* reply)
{
    xlog(LOG_DEBUG2, "%s: parse `%s'\n", __func__, vbuf_notnull(reply));
    // Reads the leading number and ignores what follows: "17" with a line break gives 17, and text
    // without a number gives 0. A negative count or one above INT_MAX also becomes 0 instead of
    // being cut down to an int.
    long n = std::strtol(vbuf_notnull(reply), nullptr, 10);
    if (n < 0 || n > INT_MAX)
        return 0;
    return static_cast<int>(n);
}

int qe_service_queuesize(connector_t* connector)
{
    const char* name = name_of(connector);
    xlog(LOG_DEBUG2, "%s: %s enter\n", __func__, name);
    vbuf_t args;
    vbuf_init0(&args);
    vbuf_append(&args, "?connector=");
    // Encoded because a space or an & in a connector name would otherwise break up the query
    // string.
    vbuf_appendurldata(&args, name);
    vbuf_t reply;
    vbuf_init0(&reply);
    // Stays 0 when the request fails, so a caller cannot tell an empty queue from a service that
    // did not answer.
    int size = 0;
    if (service_perform(active_service, nullptr, "/qe/queuesize", vbuf_tostring(&args), nullptr, &reply) == 0)
        size = qe_service_parse_queuesize_reply(&reply);
    vbuf_freeptr(&reply);
    vbuf_freeptr(&args);
    return size;
}

int qe_service_pending_removals(void)
{
    // Before qe_db_use_service has run there is neither a lock to take nor a list to count.
    if (pending_lock == nullptr)
        return 0;
    mutex_guard guard(pending_lock);
    return static_cast<int>(pending->size());
}
