/*
 * Answers administration requests over HTTP: JSON views of connectors, their queues and the
 * satellite pools, a dump of the configuration, and operations on one connector. http_exec_admin
 * authorizes the request, takes the first path segment to choose a handler and passes on what
 * follows it. Handlers append the reply body to req->statustext and change req->status or the
 * content type where the preset ones do not fit. The JSON is built as text: members after the
 * first bring a leading comma, while list elements bring a trailing one that is cut before the
 * list closes. The configuration dump is a walk with callbacks that share one config_dump_t.
 */
#include "internet/http/httpadmin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/mutex.h"
#include "base/qstats.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "internet/http/httpauth.h"
#include "internet/http/httprequest.h"
#include "model/conffile.h"
#include "model/dynconf3.h"
#include "road/roadadmin.h"
#include "routing/accesstype.h"
#include "store/satdb.h"

namespace {

/* The most entries a queue view lists. */
constexpr int kQueueViewMax = 10;

// The text starts with a comma, so the object must already hold a member, which is why callers
// write the first one by hand. The value is escaped and must not be NULL; the name goes out as it
// is, so it has to be a plain literal.
void append_string(vbuf_t* out, const char* name, const char* value)
{
    vbuf_append(out, ", \"");
    vbuf_append(out, name);
    vbuf_append(out, "\": \"");
    vbuf_append_json(out, value, static_cast<int>(std::strlen(value)));
    vbuf_append(out, "\"");
}

void append_int(vbuf_t* out, const char* name, long value)
{
    // The longest name passed here, max_queuesize_soft, takes 24 characters with its punctuation,
    // and a 64-bit long at most 20 more, so the text fits. A much longer name would be cut by
    // snprintf and break the JSON.
    char text[64];
    std::snprintf(text, sizeof text, ", \"%s\": %ld", name, value);
    vbuf_append(out, text);
}

const char* mode_name(int bindtype)
{
    switch (bindtype) {
    case BINDTYPE_TX: return "TX";
    case BINDTYPE_RX: return "RX";
    case BINDTYPE_TRX: return "TRX";
    default: return "";
    }
}

// Writes one element of the "children" list. The fields are copied under their locks and formatted
// after release, so no lock is held while the buffer grows. The two locks are taken one after the
// other, never nested, so the user data may be slightly newer than the state.
void append_instance(vbuf_t* out, connectorchild_t* cc)
{
    int state = 0;
    int bindtype = 0;
    {
        mutex_guard guard(cc->threadlock);
        state = cc->threadstate;
        bindtype = cc->bindtype;
    }
    // An idle instance adds nothing, so the list can be shorter than the "instances" number of its
    // connector.
    if (state == ZEKTHREADSTATE_IDLE)
        return;
    vbuf_append(out, " { \"instance\": ");
    vbuf_appendint(out, cc->instance);
    append_int(out, "state", state);
    append_string(out, "mode", mode_name(bindtype));
    std::string ip, user;
    {
        // The strings are copied because the pointers are only read under userlock. A user name is
        // reported only together with a remote address.
        mutex_guard guard(cc->userlock);
        if (cc->remoteip != nullptr) {
            ip = cc->remoteip;
            user = cc->username != nullptr ? cc->username : "";
        }
    }
    if (!ip.empty()) {
        append_string(out, "remoteip", ip.c_str());
        append_string(out, "username", user.c_str());
    }
    vbuf_append(out, " },");
}

// Elements can be skipped while a list is written, so no writer knows whether it is the last one.
// Each therefore ends with a comma, and this must run before the closing bracket, or the JSON is
// invalid. After an empty list there is no comma to remove.
void trim_commas(vbuf_t* out) { vbuf_chop_all(out, ","); }

void append_connector(vbuf_t* out, connector_t* c, time_t now)
{
    vbuf_append(out, " { \"name\": \"");
    vbuf_append_json(out, c->name, static_cast<int>(std::strlen(c->name)));
    vbuf_append(out, "\"");
    append_string(out, "type", c->type == CONNECTOR_TYPE_OUTGOING ? "OUTGOING" : "INCOMING");
    const char* protocol = connector_getprotocolstr(c->protocol);
    append_string(out, "protocol", protocol != nullptr ? protocol : "");
    int inuse = 0;
    int maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    append_int(out, "instances", connector_getinstances(c));
    append_int(out, "inuse", inuse);
    append_int(out, "used", maxinuse);
    append_int(out, "state", connector_getstate(c));
    append_int(out, "queuesize", connector_queuesize(c, now, 1));
    // A limit of zero or less is left out of the object rather than shown as a number.
    if (c->maxqueuesize > 0)
        append_int(out, "max_queuesize", c->maxqueuesize);
    if (c->maxqueuesize_soft > 0)
        append_int(out, "max_queuesize_soft", c->maxqueuesize_soft);
    const char* names[] = {"qstats1", "qstats5", "qstats15"};
    const qstats_duration_t spans[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
    for (int i = 0; i < 3; i++) {
        char avg[64];
        // A connector without statistics reports "0.00". The averages are sent as strings with two
        // decimals, not as JSON numbers.
        double rate = c->qstats != nullptr ? qstats_calc_average(c->qstats, spans[i], now) : 0.0;
        std::snprintf(avg, sizeof avg, "%.2f", rate);
        append_string(out, names[i], avg);
    }
    vbuf_append(out, ", \"children\": [");
    pbuf_t* children = connector_get_children(c);
    for (int i = 0; i < pbuf_size(children); i++)
        append_instance(out, static_cast<connectorchild_t*>(pbuf_getat(children, i)));
    // The list obtained from connector_get_children is released here, after its last use.
    pbuf_free(children);
    trim_commas(out);
    vbuf_append(out, " ] },");
}

// Callback of connectorqueue_collect, with the reply buffer as arg. Options the entry does not
// have are left out, and so is a start time of 0; the time is given in the server's local time
// zone.
void append_entry(QE* qe, void* arg)
{
    auto* out = static_cast<vbuf_t*>(arg);
    vbuf_append(out, " { \"id\": \"");
    const char* id = qe_id_s(qe);
    vbuf_append_json(out, id, static_cast<int>(std::strlen(id)));
    vbuf_append(out, "\"");
    append_int(out, "msgtype", qe_option_getint(qe, QE_KEY_MSGTYPE, 1));
    time_t start = qe_option_gettime(qe, QE_KEY_STARTSECS, 0);
    if (start > 0) {
        struct tm tm;
        localtime_r(&start, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        append_string(out, "starttime", text);
    }
    const std::pair<int, const char*> keys[] = {{QE_KEY_USERNAME, "username"},
                                                {QE_KEY_XUSERNAME, "xusername"},
                                                {QE_KEY_SOURCEADDR, "sourceaddr"},
                                                {QE_KEY_DESTADDR, "destaddr"}};
    for (const auto& [key, name] : keys) {
        if (const char* value = qe_option_get(qe, key))
            append_string(out, name, value);
    }
    vbuf_append(out, " },");
}

/* The connector named by a path segment; NULL when none. */
connector_t* named(std::string_view name)
{
    // The copy supplies the terminating zero that the lookup needs: a segment is a view into a
    // longer path, so its data would run on into the next segment.
    std::string text(name);
    return text.empty() ? nullptr : connector_getbyname(text.c_str());
}

// An operation's path segment and the permission bit its caller must hold.
struct operation_t {
    const char* name;
    int permission;
};

// Each name here needs its own branch in run_operation, except moveall, which is the final else
// there. An entry added without a branch would move the messages of the connector.
constexpr operation_t kOperations[] = {
    {"hold", 0x100},       {"unhold", 0x100},     {"release", 0x1000},  {"forceclose", 0x1000},
    {"bounce", 0x1000},    {"clear", 0x20000},    {"moveall", 0x2000},
};

// Expects an operation name found in kOperations and a permission already checked; it does neither
// check itself. Only the last branch uses the target.
void run_operation(http_request_t* req, connector_t* c, std::string_view op, connector_t* target)
{
    connectorchild_t* cc = req->cc;
    if (op == "hold" || op == "unhold")
        connector_hold(cc, c, op == "hold");
    else if (op == "release")
        connector_force_close(c, 0, -1, nullptr);
    else if (op == "forceclose")
        connector_force_close(c, 1, -1, nullptr);
    else if (op == "bounce")
        connector_force_close(c, 2, -1, nullptr);
    else if (op == "clear")
        connector_deletemessages(c, nullptr, 1);
    else
        connector_movemessages(cc, c, target, nullptr);
}

void add_pool(satpool_t* pool, void* arg)
{
    auto* out = static_cast<vbuf_t*>(arg);
    vbuf_append(out, " { \"name\": \"");
    const char* name = pool->name != nullptr ? pool->name : "";
    vbuf_append_json(out, name, static_cast<int>(std::strlen(name)));
    vbuf_append(out, "\" },");
}

/* The permission bit of the configuration dump (reload). */
constexpr int kPermConfig = 0x80;

// Both tables are indexed by section type, so their order must follow the CONF_SECTION constants.
// The general section has no keyword because its values stand outside any block in the text form.
const char* const kSectionKeywords[CONF_SECTION_COUNT] = {"",       "CONNECTOR", "CONNECTORGROUP", "DB",
                                                           "DOMAIN", "PLUGIN",    "SATPOOL",        "SERVICE"};
const char* const kGroupNames[CONF_SECTION_COUNT] = {"general", "connectors", "connectorgroups", "databases",
                                                     "domains", "plugins",    "satpools",        "services"};
// Indexed by the numeric log level: 0 gives FATAL and 4 gives INFO. Levels outside the table are
// written as numbers.
const char* const kLevelNames[] = {"FATAL", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};

/* The walk over the configuration. */
struct config_dump_t {
    vbuf_t* out;
    bool json;
    int group = -1; /* the section type whose group is open */
};

/* An address with the password of its credentials masked. */
std::string masked_address(std::string text)
{
    size_t scheme = text.find("://");
    size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    size_t at = text.find('@', from);
    if (at == std::string::npos)
        return text;
    // A colon behind the @ belongs to the port, as in "joe@host:80", so there is no password and
    // the address stays as it is.
    size_t colon = text.find(':', from);
    if (colon == std::string::npos || colon > at)
        return text;
    return text.replace(colon + 1, at - colon - 1, "****");
}

/* The value as the configuration file writes it (without "="); false for
 * a true boolean, which is its bare key name in the text form. */
std::string value_text(const conf_value_t* v, conf_type_t type, bool json, bool* bare)
{
    *bare = false;
    std::string text = v->string_value != nullptr ? std::string(vbuf_notnull(v->string_value)) : std::string();
    switch (type) {
    case CONF_TYPE_ADDRESS:
        return masked_address(text);
    // For these types an empty value also becomes a bare key in the text form. JSON needs a value
    // for every key, so bare stays false there.
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_FLOAT:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
    case CONF_TYPE_EXECUTABLE_FILE:
        *bare = text.empty() && !json;
        return text;
    case CONF_TYPE_BOOLEAN:
        *bare = v->long_value != 0 && !json;
        return v->long_value != 0 ? "1" : "0";
    case CONF_TYPE_CHARCODE: {
        const char* name = charset_name(static_cast<int>(v->long_value));
        return name != nullptr ? name : std::to_string(v->long_value);
    }
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_FILE_NAME: {
        // Paths below zekdir are shown relative to it: with zekdir "/opt/gw", "/opt/gw/log"
        // becomes "log". The added slash keeps "/opt/gw2/log" from matching. An empty zekdir gives
        // the prefix "/", which is not stripped, so absolute paths stay absolute.
        std::string prefix = zekdir != nullptr ? std::string(zekdir) + "/" : std::string();
        if (!prefix.empty() && prefix != "/" && text.starts_with(prefix))
            text.erase(0, prefix.size());
        return text;
    }
    case CONF_TYPE_LOGLEVEL:
        if (v->long_value >= 0 && v->long_value < static_cast<long>(std::size(kLevelNames)))
            return kLevelNames[v->long_value];
        return std::to_string(v->long_value);
    default:
        return std::to_string(v->long_value);
    }
}

// Writes one value, as a JSON member or as a text line. Keys without a name or a description are
// passed over. For a hidden value the text form gets a "#" line and JSON gets the notice as the
// value.
void dump_value(conf_value_t* v, conf_value_info_t* info)
{
    auto* d = static_cast<config_dump_t*>(info->arg);
    const char* key = dynconf3_get_keyname(info->name);
    if (key == nullptr || info->entry == nullptr)
        return;
    const char* hidden = (v->flags & CONF_VALUE_FLAG_FROM_ENV) != 0 ? " set from the environment, value is hidden."
                         : dc3_key_is_secret(info->name)              ? " value is hidden."
                                                                      : nullptr;
    if (hidden != nullptr && !d->json) {
        vbuf_append(d->out, "\n# ");
        vbuf_append(d->out, key);
        vbuf_append(d->out, hidden);
        return;
    }
    bool bare = false;
    // value_text is not called for a hidden value, so its content never gets into the output. The
    // +1 skips the leading space that the notice needs in the text form.
    std::string text = hidden != nullptr ? std::string(hidden + 1) : value_text(v, info->entry->type, d->json, &bare);
    if (d->json) {
        vbuf_append(d->out, "\n   \"");
        vbuf_append_json(d->out, key, static_cast<int>(std::strlen(key)));
        vbuf_append(d->out, "\": \"");
        vbuf_append_json(d->out, text.data(), static_cast<int>(text.size()));
        vbuf_append(d->out, "\",");
        return;
    }
    vbuf_append(d->out, "\n");
    vbuf_append(d->out, key);
    if (!bare) {
        vbuf_append(d->out, "=");
        vbuf_append2(d->out, text.data(), static_cast<int>(text.size()));
    }
}

// Called once per section. In JSON, sections are grouped by type, which relies on those of one
// type arriving in a row; otherwise a group name would appear twice.
void dump_section(const char* name, conf_section_t* section, void* arg)
{
    // Here arg is the record of the walk, and the dump state is its arg member. dump_value, in
    // contrast, gets the dump state directly through info->arg.
    auto* walk = static_cast<dynconf3_foreach_section_type_t*>(arg);
    auto* d = static_cast<config_dump_t*>(walk->arg);
    int type = walk->section_no;
    if (type < 0 || type >= CONF_SECTION_COUNT)
        return;
    if (d->json) {
        if (type != d->group) {
            // A change of type closes the group before it. At the first section group is still -1,
            // so there is nothing to close; the last group is closed by http_exec_admin_config.
            if (d->group >= 0) {
                trim_commas(d->out);
                vbuf_append(d->out, "\n },");
            }
            vbuf_append(d->out, "\n \"");
            vbuf_append(d->out, kGroupNames[type]);
            vbuf_append(d->out, "\": {");
            d->group = type;
        }
        // Named sections get an object of their own, as in "connectors": { "c1": { ... } }, while
        // general values sit directly in the "general" group.
        if (type != CONF_SECTION_GENERAL) {
            vbuf_append(d->out, "\n  \"");
            vbuf_append_json(d->out, name, static_cast<int>(std::strlen(name)));
            vbuf_append(d->out, "\": {");
        }
        dynconf3_section_foreach_value(section, dump_value, d);
        if (type != CONF_SECTION_GENERAL) {
            trim_commas(d->out);
            vbuf_append(d->out, "\n  },");
        }
        return;
    }
    // In the text form a section becomes "CONNECTOR c1 <", one line per value, and ">" on a line
    // of its own.
    if (type != CONF_SECTION_GENERAL) {
        vbuf_append(d->out, "\n\n");
        vbuf_append(d->out, kSectionKeywords[type]);
        vbuf_append(d->out, " ");
        vbuf_append(d->out, name);
        vbuf_append(d->out, " <");
    }
    dynconf3_section_foreach_value(section, dump_value, d);
    if (type != CONF_SECTION_GENERAL)
        vbuf_append(d->out, "\n>");
}

}  // namespace

void http_exec_admin(http_request_t* req, const char* path, int wanted)
{
    connectorchild_t* cc = req->cc;
    CCLOG(cc, LOG_DEBUG, "enter for `%s'\n", path);
    int rc = http_authorize(cc, req, nullptr, nullptr, nullptr, &req->username, nullptr);
    if (rc != 0) {
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        http_request_set_response(req, nullptr, rc, "Login failed", nullptr, nullptr);
        // Set after http_request_set_response so that 401 is the status that stands.
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    std::string_view rest(path);
    if (rest.empty() || rest[0] != '/')
        return;
    rest.remove_prefix(1);
    // For "/connector/c1/hold" the head is "connector" and the tail "/c1/hold". The tail keeps its
    // slash, which the handlers expect; without a second slash it is empty.
    size_t end = rest.find('/');
    std::string_view head = rest.substr(0, end);
    std::string tail(end == std::string_view::npos ? std::string_view() : rest.substr(end));
    CCLOG(cc, LOG_DEBUG2, "head=`%.*s' tail=`%s'\n", static_cast<int>(head.size()), head.data(), tail.c_str());
    // Set before the dispatch because some handlers never set them on success; a handler that
    // fails overwrites the status.
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = wanted;
    if (head == "config")
        http_exec_admin_config(req, wanted);
    else if (head == "connectors")
        http_exec_admin_connectors(req);
    else if (head == "queue")
        http_exec_admin_queue(req, tail.c_str());
    else if (head == "connector")
        http_exec_admin_connector(req, tail.c_str());
    else if (head == "satpools")
        http_exec_admin_satpools(req);
    else
        req->status = HTTP_STATUS_404_NOTFOUND;
    if (req->response_contenttype == HTTP_CONTENTTYPE_NONE)
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
}

void http_exec_admin_connectors(http_request_t* req)
{
    CCLOG(req->cc, LOG_DEBUG, "enter\n");
    std::vector<connector_t*> list;
    // The connectors are gathered first because they can only be sorted as a whole. Removed ones
    // are skipped.
    connector_foreach(
        [](connector_t* c, void* arg) {
            if ((connector_getflags(c, CONNECTOR_FLAGWORD_REMOVED) & CONNECTOR_FLAGBIT_REMOVED) == 0)
                static_cast<std::vector<connector_t*>*>(arg)->push_back(c);
        },
        &list);
    // std::sort needs a strict "comes before" answer, hence the test for a negative comparison
    // result.
    std::sort(list.begin(), list.end(),
              [](connector_t* a, connector_t* b) { return connector_order_by_name(a, b) < 0; });
    // One time is used for the whole list, so the averages of all connectors refer to the same
    // moment.
    time_t now = xgetsecs2(nullptr);
    vbuf_t* out = &req->statustext;
    vbuf_append(out, "{ \"list\": [");
    for (connector_t* c : list)
        append_connector(out, c, now);
    trim_commas(out);
    vbuf_append(out, " ] }");
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
}

void http_exec_admin_queue(http_request_t* req, const char* tail)
{
    std::string_view t(tail);
    // All that follows the slash is the name, so "/a/b" looks for a connector called "a/b". An
    // empty tail or name ends in 404.
    connector_t* c = t.starts_with("/") ? named(t.substr(1)) : nullptr;
    if (c == nullptr) {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    vbuf_t* out = &req->statustext;
    vbuf_append(out, "{ \"state\": ");
    vbuf_appendint(out, connector_getstate(c));
    vbuf_append(out, ", \"queue\": [");
    int count = connectorqueue_collect(req->ct, c->name, nullptr, kQueueViewMax, append_entry, out);
    trim_commas(out);
    vbuf_append(out, " ]");
    // Comes after the list because the number is the result of collecting it.
    append_int(out, "queuesize", count);
    vbuf_append(out, " }");
}

void http_exec_admin_connector(http_request_t* req, const char* tail)
{
    connectorchild_t* cc = req->cc;
    std::string_view t(tail);
    std::string_view parts[3];
    int n = 0;
    // Takes up to three segments off the tail: "/c1/moveall/c2" gives "c1", "moveall" and "c2" and
    // leaves t empty. A trailing slash or a fourth segment leaves something in t, which the check
    // below answers with 404.
    while (n < 3 && t.starts_with("/") && t.size() > 1) {
        t.remove_prefix(1);
        size_t end = t.find('/');
        parts[n++] = t.substr(0, end);
        t = end == std::string_view::npos ? std::string_view() : t.substr(end);
    }
    if (n < 2 || !t.empty() || parts[0].empty() || parts[1].empty()) {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    connector_t* c = named(parts[0]);
    connector_t* target = n == 3 ? named(parts[2]) : nullptr;
    // A third segment must name an existing connector even for an operation that has no use for
    // it, so "/c1/hold/zz" gets 404 when there is no "zz".
    if (c == nullptr || (n == 3 && target == nullptr)) {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    std::string op(parts[1]);
    CCLOG(cc, LOG_DEBUG, "operation `%s' on connector `%s'\n", op.c_str(), c->name);
    for (const operation_t& o : kOperations) {
        if (op != o.name)
            continue;
        // The permission depends on the operation, so it is tested only once the name has matched,
        // and before anything is changed.
        if ((access_getpermission(cc) & o.permission) == 0) {
            req->status = HTTP_STATUS_401_UNAUTHORIZED;
            return;
        }
        run_operation(req, c, op, target);
        vbuf_append(&req->statustext, "{}");
        req->status = HTTP_STATUS_200_OK;
        return;
    }
    vbuf_append(&req->statustext, "{ \"error\": \"Unknown operation ");
    // The name comes straight from the request path, so it is escaped to keep quotes in it from
    // breaking the JSON.
    vbuf_append_json(&req->statustext, op.data(), static_cast<int>(op.size()));
    vbuf_append(&req->statustext, "\" }");
}

void http_exec_admin_satpools(http_request_t* req)
{
    CCLOG(req->cc, LOG_DEBUG, "enter\n");
    vbuf_t* out = &req->statustext;
    vbuf_append(out, "{ \"list\": [");
    sat_for_all_pools(add_pool, out);
    trim_commas(out);
    vbuf_append(out, " ] }");
}

void http_exec_admin_config(http_request_t* req, int wanted)
{
    CCLOG(req->cc, LOG_DEBUG, "enter with wanted response type %d\n", wanted);
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    if ((access_getpermission(req->cc) & kPermConfig) == 0) {
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    req->status = HTTP_STATUS_200_OK;
    config_dump_t d;
    d.out = &req->statustext;
    d.json = wanted == HTTP_CONTENTTYPE_JSON;
    if (d.json)
        vbuf_append(d.out, "{ \"config\": {");
    dynconf3_foreach_section_type(dump_section, &d);
    if (d.json) {
        // Removes the comma after the last section, or after the last value when the general group
        // is the last. The group is closed only if a section has opened one.
        trim_commas(d.out);
        if (d.group >= 0)
            vbuf_append(d.out, "\n }");
        vbuf_append(d.out, "\n} }\n");
    } else {
        vbuf_append(d.out, "\n");
    }
}
