/*
 * Calls a plug-in over HTTP: the request is written as a JSON document, posted to one of the
 * plug-in's addresses, and the reply is read as lines of key and value. Each pool thread owns a
 * curl handle, a reply buffer and a cached copy of the connector and group tables, set up by the
 * thread start function and released by the stop function. plugin_http_make_call drives one call:
 * it builds the document, lets url_perform try addresses through attempt, then judges the status
 * and applies the reply to the answer, the entry and the report. The plug-in's configuration is
 * shared between threads, and its lock guards the function marks, the connector list and the
 * address.
 */
#include "extension/plugin/pluginhttp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/qstats.h"
#include "base/str.h"
#include "base/url.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "extension/plugin/pluginfunc.h"
#include "model/xlp.h"
#include "routing/connectorgroup.h"
#include "routing/dlr.h"

// The timeouts are read when a pool thread sets up its handle, so a change reaches only threads
// started later. The reply limit is read for each piece of data received.
plugin_http_tunables_t plugin_http_tunables = {15000, 15000, 1024 * 1024};

namespace {

constexpr int kFirstFunction = 1;  /* before_receive */
constexpr int kLastFunction = 8;   /* before_dlr */

const char* text(const char* s) { return s != nullptr ? s : ""; }

// Gives an empty text instead of null, so the result can go straight into a "%s".
const char* caller_name(const pluginrequest_t* request)
{
    connectorchild_t* cc = request->cc;
    return cc != nullptr && cc->connector != nullptr ? text(cc->connector->name) : "";
}

const char* plugin_name(const http_pluginconfig_t* plugin)
{
    return plugin->queue != nullptr ? text(plugin->queue->name) : "";
}

std::string masked(const std::string& url)
{
    vbuf_t out;
    vbuf_init0(&out);
    url_append_masked(&out, url.c_str());
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return s;
}

/* The document's writer: quoted names and escaped values. */
struct Writer {
    // The buffer belongs to the caller. The flag says whether the current object still lacks a
    // member, and member() alone maintains it, so code that calls name() and value() directly has
    // to write its own commas.
    vbuf_t* out;
    bool first = true;

    void name(const char* n)
    {
        vbuf_appendbyte(out, '"');
        vbuf_append(out, n);
        vbuf_append(out, "\":");
    }
    void value(const void* bytes, int len)
    {
        vbuf_appendbyte(out, '"');
        // An empty value still yields a pair of quotes, which keeps the document well formed.
        if (len > 0)
            vbuf_append_json(out, bytes, len);
        vbuf_appendbyte(out, '"');
    }
    /* One member of a one-line object: separated by commas. */
    void member(const char* n, const void* bytes, int len)
    {
        if (!first)
            vbuf_appendbyte(out, ',');
        first = false;
        name(n);
        value(bytes, len);
    }
    // The text must not be null, as its length is taken here; member_if is the variant for texts
    // that may be missing.
    void member(const char* n, const char* s) { member(n, s, static_cast<int>(std::strlen(s))); }
    void member_if(const char* n, const char* s)
    {
        if (s != nullptr && *s != '\0')
            member(n, s);
    }
    // Numbers are written as quoted text, so 5 becomes "5". A literal 0 as argument would not
    // compile, because it converts equally well to a null text and to a number.
    void member(const char* n, long long number)
    {
        char digits[32];
        int len = std::snprintf(digits, sizeof digits, "%lld", number);
        member(n, digits, len);
    }
    // Resetting the flag lets the same writer start another object without a stray comma.
    void open_line() { vbuf_append(out, "{ "); first = true; }
    void close_line() { vbuf_append(out, " }"); }
};

/* Starts a top-level member. */
void top(vbuf_t* out, bool* first, const char* name)
{
    if (!*first)
        vbuf_append(out, ",\n");
    *first = false;
    vbuf_appendbyte(out, '"');
    vbuf_append(out, name);
    vbuf_append(out, "\":");
}

struct QeWalk {
    Writer* w;
};

void write_qe_option(xlp_option_t* option, void* arg)
{
    auto* walk = static_cast<QeWalk*>(arg);
    int len = 0;
    const char* value = xlp_option_get2(option, &len);
    // Options without a value are left out entirely instead of being written as empty text.
    if (value == nullptr || len <= 0)
        return;
    char name[XLP_KEYWORD_MAX];
    const char* keyword = xlp_getkeyword(option->key);
    if (keyword == nullptr) {
        // An option without a keyword is named by its number in hexadecimal, as in report options.
        // The buffer has to stay in scope until member() below has used it.
        std::snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(option->key));
        keyword = name;
    }
    walk->w->member(keyword, value, len);
}

void write_connector_entry(void* connector, void* arg)
{
    auto* c = static_cast<connector_t*>(connector);
    auto* info = static_cast<plugin_http_info_t*>(arg);
    // The clock is read for the first entry only, so all entries of one pass are measured against
    // the same moment.
    if (info->now == 0)
        info->now = std::time(nullptr);
    // The count doubles as the separator state: the first entry gets no comma, and write_tables
    // uses a count of zero to remove an empty table.
    vbuf_append(info->postdata, info->written == 0 ? "\n \"" : ",\n \"");
    info->written++;
    vbuf_append(info->postdata, text(c->name));
    vbuf_append(info->postdata, "\":");
    Writer w{info->postdata};
    w.open_line();
    int inuse = 0;
    int maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    w.member("protocol", static_cast<long long>(c->protocol));
    w.member("instances", connector_getinstances(c));
    w.member("inuse", inuse);
    w.member("maxinuse", maxinuse);
    w.member("state", connector_getstate(c));
    w.member("queuesize", connector_queuesize(c, info->now, 1));
    // A negative limit leaves the member out, while a limit of 0 is written as "0".
    if (c->maxqueuesize >= 0)
        w.member("maxqueuesize", c->maxqueuesize);
    if (c->maxqueuesize_soft >= 0)
        w.member("maxqueuesize_soft", c->maxqueuesize_soft);
    const qstats_duration_t durations[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
    const char* names[] = {"qstat1", "qstat5", "qstat15"};
    for (int i = 0; i < 3; i++) {
        char avg[64];
        // Six decimals whatever the locale-independent size of the number: an average of 0.5 is
        // written as "0.500000".
        int len = std::snprintf(avg, sizeof avg, "%f", qstats_calc_average(c->qstats, durations[i], info->now));
        w.member(names[i], avg, len);
    }
    w.member_if("note", c->note);
    w.close_line();
}

void write_group_entry(vbuf_t* name, pbuf_t* members, void* arg)
{
    auto* info = static_cast<plugin_http_info_t*>(arg);
    if (info->now == 0)
        info->now = std::time(nullptr);
    vbuf_append(info->postdata, info->written == 0 ? "\n \"" : ",\n \"");
    info->written++;
    vbuf_appendbuf(info->postdata, name);
    vbuf_append(info->postdata, "\":");
    Writer w{info->postdata};
    w.open_line();
    for (int i = 0; i < pbuf_size(members); i++) {
        auto* item = static_cast<connectoritem_t*>(pbuf_getat(members, i));
        // Skipped before the comma is written, so an empty slot in the group leaves no gap in the
        // object.
        if (item == nullptr || item->connector == nullptr)
            continue;
        // The comma is handled by hand because the value is an object, which member() cannot
        // write. A member s1 of weight 10 comes out as "s1":{ "weight":"10" }.
        if (!w.first)
            vbuf_appendbyte(info->postdata, ',');
        w.first = false;
        w.name(text(item->connector->name));
        Writer inner{info->postdata};
        inner.open_line();
        inner.member("weight", item->weight);
        inner.close_line();
    }
    w.close_line();
}

/* The "connectors" and "groups" members, each with its leading ",\n". */
void write_tables(http_pluginconfig_t* plugin, vbuf_t* out)
{
    // One record serves both tables: the time carries over from the first to the second, the count
    // does not.
    plugin_http_info_t info{0, out, 0};
    // Kept as an offset and not as a pointer, because appending may move the buffer. If nothing
    // gets written, the text is cut back to this point and the opening goes away with it.
    size_t mark = static_cast<size_t>(vbuf_length(out));
    vbuf_append(out, ",\n\"connectors\":{");
    /* A reload replaces the list while calls run. */
    std::string list;
    // Remembers whether a list was configured at all, which the string cannot show: no list means
    // all live connectors, an empty one means none.
    bool listed = false;
    if (plugin != nullptr) {
        mutex_guard guard(plugin->lock);
        listed = plugin->connectors != nullptr;
        list = text(plugin->connectors);
    }
    // Runs on the copy after the lock has been released, so the walk over the connectors does not
    // hold up others that need the configuration.
    plugin_foreach_connector(listed ? list.c_str() : nullptr, write_connector_entry, &info);
    if (info.written == 0)
        vbuf_truncateat(out, vbuf_tostring(out) + mark);
    else
        vbuf_append(out, "\n}");
    mark = static_cast<size_t>(vbuf_length(out));
    // Without this reset the first group would start with a comma, and an empty groups table would
    // not be removed.
    info.written = 0;
    vbuf_append(out, ",\n\"groups\":{");
    connectorgroup_foreach(write_group_entry, &info);
    if (info.written == 0)
        vbuf_truncateat(out, vbuf_tostring(out) + mark);
    else
        vbuf_append(out, "\n}");
}

/* Reply reading. */

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads leading digits only: "12abc" gives 12, and a text without digits gives 0.
int number_of(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }

void replace_owned(char** field, const std::string& value)
{
    // Frees the previous text first, so when a key is repeated in a reply the last line wins and
    // nothing leaks.
    zek_free(*field);
    *field = xstrdup(value.c_str());
}

void set_dlr_field(dlrinfo_t* dlr, std::string_view name, const std::string& value)
{
    // A reply can change just these four fields of a report; other names are ignored without a log
    // line.
    vbuf_t* field = name == "mnc"   ? &dlr->mnc
                    : name == "mcc" ? &dlr->mcc
                    : name == "msc" ? &dlr->msc
                    : name == "imsi" ? &dlr->imsi
                                     : nullptr;
    if (field == nullptr)
        return;
    vbuf_init(field);
    vbuf_append2(field, value.data(), static_cast<int>(value.size()));
}

/* Attempts on the addresses. */

size_t save_response(char* data, size_t size, size_t count, void* arg)
{
    auto* local = static_cast<plugin_http_threadlocal_t*>(arg);
    size_t n = size * count;
    // A reply of exactly reply_max bytes is accepted, one byte more is refused. Returning 0 for a
    // non-empty piece makes curl stop with CURLE_WRITE_ERROR, and the overflow flag lets attempt
    // tell this from other write errors.
    if (static_cast<size_t>(vbuf_length(&local->respbuf)) + n > plugin_http_tunables.reply_max) {
        local->overflow = 1;
        return 0;
    }
    vbuf_append2(&local->respbuf, data, static_cast<int>(n));
    return n;
}

int progress_cb(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // curl calls this repeatedly during a transfer, and a non-zero return ends it with
    // CURLE_ABORTED_BY_CALLBACK. That is how a stopping pool thread or a departing caller gets out
    // before the timeout.
    auto* thread = static_cast<pluginthread_t*>(arg);
    if (thread == nullptr)
        return 0;
    {
        // The inner block releases the thread's lock before the caller's state is looked up.
        mutex_guard guard(thread->lock);
        if ((thread->state & PLUGINTHREAD_STATE_STOP) != 0)
            return 1;
    }
    return plugin_caller_terminating(static_cast<connectorchild_t*>(thread->cc)) != 0 ? 1 : 0;
}

// One try on one address, called by url_perform; 0 means that the address answered, -1 that it did
// not.
int attempt(url_t* endpoint, void* arg)
{
    auto* call = static_cast<plugin_http_make_call_t*>(arg);
    auto* local = static_cast<plugin_http_threadlocal_t*>(call->thread->thread_obj);
    std::string address = endpoint->ssl ? "https://" : "http://";
    address.append(vbuf_notnull(&endpoint->url), static_cast<size_t>(vbuf_length(&endpoint->url)));
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    address += '/';
    address += plugin_function_name(call->request->function);
    const char* who = caller_name(call->request);
    xlog(LOG_DEBUG2, "%s: %s post to `%s'\n", "plugin_http_make_call", who, masked(address).c_str());
    // Emptied for each try, or a partial reply from one address would be joined to the next one's.
    vbuf_init(&local->respbuf);
    local->overflow = 0;
    curl_easy_setopt(local->curl_handle, CURLOPT_URL, address.c_str());
    CURLcode res = curl_easy_perform(local->curl_handle);
    call->res = static_cast<int>(res);
    xlog(LOG_DEBUG2, "%s: %s url `%s' resulted in curl response code %d: `%s'\n", "plugin_http_make_call", who,
         masked(address).c_str(), call->res, vbuf_notnull(&local->respbuf));
    /* An answer too long to read still is an answer. */
    if (res == CURLE_WRITE_ERROR && local->overflow != 0)
        return 0;
    // CURLE_OK covers every HTTP status, since the handle is not told to fail on errors. A 500
    // therefore counts as an answer here and is judged in plugin_http_make_call.
    return res == CURLE_OK ? 0 : -1;
}

bool caller_gave_up(pluginrequest_t* request)
{
    // Without a lock there is no way to ask, so the caller counts as still waiting.
    if (request->still_waiting_lock == nullptr)
        return false;
    mutex_guard guard(request->still_waiting_lock);
    return request->still_waiting == 0;
}

}  // namespace

void plugin_http_init(http_pluginconfig_t* plugin)
{
    if (plugin == nullptr)
        return;
    /* The kind and entry points are read without a lock by callers; a
     * reload finds them set and leaves them untouched. */
    if (plugin->queue != nullptr && plugin->queue->thread_start != plugin_http_thread_start) {
        // Written only when the queue does not have this start function yet, and before the
        // configuration's lock is taken.
        plugin->queue->thread_start = plugin_http_thread_start;
        plugin->queue->thread_stop = plugin_http_thread_stop;
    }
    mutex_guard guard(plugin->lock);
    if (plugin->lang != HTTP_PLUGIN_LANG_HTTP)
        plugin->lang = HTTP_PLUGIN_LANG_HTTP;
    // Marks functions 1 to 8 as present again, including those that plugin_http_got_404 switched
    // off.
    for (int f = kFirstFunction; f <= kLastFunction; f++)
        plugin->functions[f] = 1;
}

void plugin_http_got_404(http_pluginconfig_t* plugin, int function)
{
    // The number indexes the functions array, so anything out of range is dropped before the lock
    // is taken.
    if (plugin == nullptr || function < 0 || function >= PLUGIN_FUNCTIONS)
        return;
    mutex_guard guard(plugin->lock);
    // Stays off until plugin_http_init runs again, which a reload does.
    plugin->functions[function] = 0;
}

void* plugin_http_thread_start(void*, void*)
{
    CURL* handle = curl_easy_init();
    if (handle == nullptr)
        return nullptr;
    // Zeroed memory matters here: walked_at starts at 0, so the first document of the thread
    // always writes the tables.
    auto* local = static_cast<plugin_http_threadlocal_t*>(zek_calloc(1, sizeof(plugin_http_threadlocal_t)));
    local->curl_handle = handle;
    vbuf_init0(&local->respbuf);
    vbuf_init0(&local->walked);
    local->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // Keeps curl from using signals for its timeouts, which do not go together with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, save_response);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, local);
    // curl stores the pointer and does not copy the list, so the list has to live as long as the
    // handle.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, local->headers);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, plugin_http_tunables.connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, plugin_http_tunables.timeout_ms);
    // Progress calls are off by default; without this line progress_cb would not run and a
    // transfer could not be cut short. Its argument is set anew for each call.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress_cb);
    return local;
}

void plugin_http_thread_stop(void* threadlocal)
{
    auto* local = static_cast<plugin_http_threadlocal_t*>(threadlocal);
    if (local == nullptr)
        return;
    // The handle goes first, because it still refers to the header list and to this record.
    curl_easy_cleanup(local->curl_handle);
    curl_slist_free_all(local->headers);
    vbuf_freeptr(&local->respbuf);
    vbuf_freeptr(&local->walked);
    zek_free(local);
}

void plugin_http_document(pluginthread_t* thread, pluginrequest_t* request, vbuf_t* out, int with_password)
{
    // Tracks commas between the top-level members, apart from the flags of the writers used inside
    // them.
    bool first = true;
    vbuf_append(out, "{\n");
    if (request->qe != nullptr) {
        top(out, &first, "qe");
        Writer w{out};
        w.open_line();
        QeWalk walk{&w};
        qe_foreach_option(request->qe, write_qe_option, &walk);
        w.close_line();
    }
    if (vbuf_length(request->ccarg) > 0) {
        top(out, &first, "ccarg");
        Writer{out}.value(vbuf_tostring(request->ccarg), vbuf_length(request->ccarg));
    }
    // Written in every document, even when the result is 0, unlike the optional members around it.
    top(out, &first, "result");
    char digits[16];
    Writer{out}.value(digits, std::snprintf(digits, sizeof digits, "%d", request->result));
    if (dlrinfo_t* dlr = request->dlrinfo) {
        top(out, &first, "dlrinfo");
        vbuf_append(out, "{\n");
        Writer w{out};
        plugin_foreach_dlr_option(
            dlr, [](void* arg, const char* name, const char* value, int len) {
                static_cast<Writer*>(arg)->member(name, value, len);
            },
            &w);
        // These go through the same writer as the options above, so the comma is right whether or
        // not the report had any option.
        const std::pair<const char*, const vbuf_t*> fields[] = {
            {"service_type", &dlr->service_type}, {"sourceaddr", &dlr->sourceaddr}, {"destaddr", &dlr->destaddr}};
        for (const auto& [name, field] : fields)
            if (vbuf_length(field) > 0)
                w.member(name, vbuf_tostring(field), vbuf_length(field));
        vbuf_append(out, "\n}");
    }
    if (vbuf_length(&request->route) > 0) {
        top(out, &first, "route");
        Writer{out}.value(vbuf_tostring(&request->route), vbuf_length(&request->route));
    }
    if (vbuf_length(&request->route_data) > 0) {
        top(out, &first, "route_data");
        Writer{out}.value(vbuf_tostring(&request->route_data), vbuf_length(&request->route_data));
    }
    top(out, &first, "connector");
    Writer w{out};
    w.open_line();
    // Without an identity the object is still written, with at most a note in it, so the member
    // "connector" is always present.
    if (const connectorinfo_t* ci = request->ci) {
        w.member_if("name", ci->name);
        w.member("instance", ci->instance);
        w.member("loglevel", ci->loglevel);
        if (vbuf_length(&ci->username) > 0)
            w.member("username", vbuf_tostring(&ci->username), vbuf_length(&ci->username));
        if (vbuf_length(&ci->password) > 0) {
            // The masked form is meant for the log: it shows that a password is set without
            // showing it.
            if (with_password != 0)
                w.member("password", vbuf_tostring(&ci->password), vbuf_length(&ci->password));
            else
                w.member("password", "****");
        }
    }
    connectorchild_t* cc = request->cc;
    if (cc != nullptr && cc->connector != nullptr)
        w.member_if("note", cc->connector->note);
    w.close_line();
    /* The tables change slowly: written once a second per pool thread. */
    auto* local = thread != nullptr ? static_cast<plugin_http_threadlocal_t*>(thread->thread_obj) : nullptr;
    time_t now = std::time(nullptr);
    // Without a thread object there is nowhere to keep the tables, so they are written straight
    // into the document.
    if (local == nullptr) {
        write_tables(thread != nullptr ? thread->config : nullptr, out);
    } else {
        // Compared in whole seconds: a second call within the same second reuses the text, the
        // next second rebuilds it. The buffer belongs to one pool thread and needs no lock.
        if (local->walked_at != now) {
            vbuf_init(&local->walked);
            write_tables(thread->config, &local->walked);
            local->walked_at = now;
        }
        // The cached text starts with its own comma and newline, which fits because "connector"
        // has always been written before it.
        vbuf_appendbuf(out, &local->walked);
    }
    vbuf_append(out, "\n}");
}

void plugin_http_parse_reply(pluginrequest_t* request, pluginresponse_t* response, const char* body, size_t len)
{
    // A null body reads as an empty reply whatever len says, and the answer stays as it was.
    std::string_view s(body != nullptr ? body : "", body != nullptr ? len : 0);
    // New option values are collected here and added after the whole reply has been read.
    std::vector<std::pair<int, std::string>> additions;
    size_t pos = 0;
    for (;;) {
        while (pos < s.size() && blank(s[pos]))
            pos++;
        if (pos >= s.size())
            break;
        size_t key_start = pos;
        while (pos < s.size() && !blank(s[pos]) && s[pos] != '=')
            pos++;
        std::string key(s.substr(key_start, pos - key_start));
        while (pos < s.size() && blank(s[pos]))
            pos++;
        // The first item that is not a key followed by an equals sign ends the reading, but what
        // came before it still counts. In "result = 1", then "some text", then "route = a", the
        // result is set and the route is never reached.
        if (key.empty() || pos >= s.size() || s[pos] != '=')
            break;
        pos++;
        /* The value starts at the next non-blank, on a later line when
         * nothing follows the equals sign, and ends with its line. */
        while (pos < s.size() && blank(s[pos]))
            pos++;
        if (pos >= s.size())
            break;
        size_t end = s.find('\n', pos);
        if (end == std::string_view::npos)
            end = s.size();
        size_t last = end;
        // Removes trailing blanks, including the carriage return of a CRLF line end. The value
        // starts at a non-blank character, so it cannot become empty.
        while (last > pos && blank(s[last - 1]))
            last--;
        std::string value(s.substr(pos, last - pos));
        pos = end;
        if (key == "result") {
            response->result = number_of(value);
        } else if (key == "errorcode") {
            response->errorcode = number_of(value);
        } else if (key == "errormessage") {
            replace_owned(&response->errormessage, value);
        } else if (key == "route") {
            replace_owned(&response->route, value);
        } else if (key == "route_data") {
            vbuf_init(&response->route_data);
            vbuf_append2(&response->route_data, value.data(), static_cast<int>(value.size()));
        } else if (key.rfind("qe.", 0) == 0) {
            // Skipped without an entry, so the list of additions stays empty and the final loop
            // never touches a null entry.
            if (request->qe == nullptr)
                continue;
            int option = xlp_option_key_get(key.c_str() + 3);
            if (option <= 0) {
                xlog(LOG_DEBUG, "%s: unknown message key `%s'\n", "plugin_http_make_call", key.c_str());
                continue;
            }
            // Deleting now and adding later lets a reply give one option several values: with two
            // lines for the same key, an immediate add of the first could be undone by the delete
            // of the second.
            qe_option_delete(request->qe, option);
            additions.emplace_back(option, std::move(value));
        } else if (key.rfind("dlrinfo.", 0) == 0) {
            // The 8 is the length of "dlrinfo.", so "dlrinfo.mcc" reaches set_dlr_field as "mcc".
            if (request->dlrinfo != nullptr)
                set_dlr_field(request->dlrinfo, std::string_view(key).substr(8), value);
        } else {
            xlog(LOG_DEBUG, "%s: unknown response key `%s'\n", "plugin_http_make_call", key.c_str());
        }
    }
    for (const auto& [option, value] : additions)
        qe_option_add2(request->qe, option, value.data(), static_cast<int>(value.size()));
}

// Always returns 1; success or failure of the plug-in is told by response->result. *timed_out is
// only ever set to 1, so the caller has to clear it beforehand.
int plugin_http_make_call(pluginthread_t* thread, pluginrequest_t* request, pluginresponse_t* response,
                          int* timed_out)
{
    http_pluginconfig_t* plugin = thread->config;
    const char* who = caller_name(request);
    const char* fname = plugin_function_name(request->function);
    if (request->cc != nullptr)
        xlog(LOG_DEBUG2, "%s: %s enter for plugin `%s', function `%s'\n", __func__, who, plugin_name(plugin), fname);
    else
        xlog(LOG_DEBUG2, "%s: enter for plugin `%s', function `%s'\n", __func__, plugin_name(plugin), fname);
    // Answered locally without any transfer: a reload just marks the functions as present again.
    if (request->function == PLUGIN_FUNC_AFTER_RELOAD) {
        plugin_http_init(plugin);
        return 1;
    }
    auto* local = static_cast<plugin_http_threadlocal_t*>(thread->thread_obj);
    if (local == nullptr) {
        xlog(LOG_WARNING, "%s: %s plugin `%s' has no transfer handle\n", __func__, who, plugin_name(plugin));
        response->result = 13;
        return 1;
    }
    vbuf_t postdata;
    vbuf_init0(&postdata);
    plugin_http_document(thread, request, &postdata, 1);
    if (LOG_DEBUG2 <= ZEK_RELAXED_LOAD(xloglevel)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        // The document is built a second time with the password masked, and only when this log
        // level is on.
        plugin_http_document(thread, request, &shown, 0);
        xlog(LOG_DEBUG2, "%s: %s post data:\n%s\n", __func__, who, vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    // curl keeps a pointer to the text and does not copy it, so postdata has to stay unchanged
    // until url_perform has returned.
    curl_easy_setopt(local->curl_handle, CURLOPT_POSTFIELDS, vbuf_notnull(&postdata));
    curl_easy_setopt(local->curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(vbuf_length(&postdata)));
    // Gives progress_cb the thread whose stop flag and caller it watches during this transfer.
    curl_easy_setopt(local->curl_handle, CURLOPT_XFERINFODATA, thread);
    plugin_http_make_call_t call{thread, request, 0};
    url_t* address = nullptr;
    {
        mutex_guard guard(plugin->lock);
        address = plugin->url;
    }
    url_t* used = url_perform(address, attempt, &call);
    // Drops curl's pointer before the text is freed, since the handle lives on for the next call.
    curl_easy_setopt(local->curl_handle, CURLOPT_POSTFIELDS, nullptr);
    vbuf_freeptr(&postdata);
    if (used == nullptr) {
        // Timeouts and aborted transfers bring no warning, as a stopping thread or a departing
        // caller causes them in normal operation. If no address was tried, the code is still 0 and
        // the warning shows that.
        if (call.res != CURLE_OPERATION_TIMEDOUT && call.res != CURLE_ABORTED_BY_CALLBACK)
            xlog(LOG_WARNING, "%s: %s got curl return code %d\n", __func__, who, call.res);
        response->result = 13;
        // Asked only after a failed transfer; a reply that did arrive is processed whether or not
        // the caller still waits.
        if (caller_gave_up(request)) {
            xlog(LOG_DEBUG, "%s: %s the caller has given up\n", __func__, who);
            if (timed_out != nullptr)
                *timed_out = 1;
        }
        return 1;
    }
    long status = 0;
    curl_easy_getinfo(local->curl_handle, CURLINFO_RESPONSE_CODE, &status);
    xlog(LOG_DEBUG2, "%s: %s got curl return code %d and response code %ld: `%s'\n", __func__, who, call.res, status,
         vbuf_notnull(&local->respbuf));
    // Checked before the status, so a cut-off reply is never parsed and cannot switch a function
    // off. The answer keeps the values it had on entry.
    if (local->overflow != 0) {
        xlog(LOG_WARNING, "%s: %s reply of plugin `%s' is longer than %zu bytes, ignored\n", __func__, who,
             plugin_name(plugin), plugin_http_tunables.reply_max);
        return 1;
    }
    // A 404 means that the plug-in does not offer this function, and it is marked as absent. Only
    // a 2xx reply is read; any other status leaves the answer unchanged.
    if (status == 404)
        plugin_http_got_404(plugin, request->function);
    else if (status >= 200 && status <= 299)
        plugin_http_parse_reply(request, response, vbuf_tostring(&local->respbuf),
                                static_cast<size_t>(vbuf_length(&local->respbuf)));
    return 1;
}
