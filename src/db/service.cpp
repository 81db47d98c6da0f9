/*
 * Sends JSON requests over HTTP through libcurl on behalf of connector instances, and keeps one
 * pool of reusable clients per configured service. Configuration sections become entries of the
 * shared list services, and a later configuration updates an entry of the same name in place. A
 * request borrows a client from the pool and a reference to the current address, lets url_perform
 * call back with an endpoint, runs the transfer, and then gives both back. services_init has to
 * come before services_create_all, and at shutdown services_stop_all drains the pools before
 * services_cleanup drops the list.
 */
#include "db/service.h"

#include <atomic>
#include <string>

#include <curl/curl.h>
#include <unistd.h>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/pool.h"
#include "base/profiling.h"
#include "base/url.h"

pbuf_t* services = nullptr;

namespace {

service_hooks_t installed = {};

// Atomic because pool clients may be created on request threads while service_set_timeouts stores
// new values. The limits are read when a client is created, so existing clients keep the ones they
// were made with.
std::atomic<long> connect_timeout_ms{SERVICE_CONNECT_TIMEOUT_MS};
std::atomic<long> total_timeout_ms{SERVICE_TOTAL_TIMEOUT_MS};

/* How often services_stop_all looks whether the requests in flight have
 * completed. */
constexpr useconds_t kDrainPollUsecs = 10000;

/* The pools of the services are freed with all pools, not here. */
void service_release(void* element)
{
    auto* service = static_cast<service_t*>(element);
    vbuf_freeptr(&service->name);
    refcounter_free(service->url);
    mutex_destroy(service->lock);
    zek_free(service);
}

int service_named(const void* element, const void* name)
{
    return vbuf_strcmp(&static_cast<const service_t*>(element)->name, static_cast<const char*>(name)) == 0;
}

void url_release(void* url) { url_free(static_cast<url_t*>(url)); }

/* Lines without an instance follow the general log level. */
int general_logcheck(const void* /*obj*/, int flags)
{
    return (flags & LOGLEVEL_MASK) <= ZEK_RELAXED_LOAD(xloglevel) ? 1 : 0;
}

// Tells beforehand whether a line of this level would be written, so that the caller can avoid
// putting message bodies into strings. The hook has to answer exactly 1; any other value counts as
// a refusal.
bool admitted(const connectorchild_t* cc, int level)
{
    int flags = LOGFACILITY_SERVICE | level;
    if (cc != nullptr && installed.logcheck != nullptr)
        return installed.logcheck(cc, flags) == 1;
    return general_logcheck(nullptr, flags) == 1;
}

/* One line in the service's own file, on behalf of cc when given. */
void service_log(const service_t* service, const connectorchild_t* cc, int level, const std::string& text)
{
    const char* name = vbuf_tostring(&service->name);
    int flags = LOGFACILITY_SERVICE | level;
    if (cc != nullptr && installed.logname != nullptr) {
        // The name hook may be installed without the level hook; the general level then decides
        // for lines of an instance too.
        xlog_callback_t check = installed.logcheck != nullptr ? installed.logcheck : general_logcheck;
        xlog_cb3(check, cc, name, nullptr, flags, "%s %s\n", installed.logname(cc), text.c_str());
        return;
    }
    xlog_cb3(general_logcheck, nullptr, name, nullptr, flags, "%s\n", text.c_str());
}

// For log and profiling text only: the result has its password replaced and can't be used to
// connect.
std::string masked(const std::string& url)
{
    vbuf_t out;
    vbuf_init0(&out);
    url_append_masked(&out, url.c_str());
    std::string text(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return text;
}

size_t service_save_response(char* data, size_t size, size_t count, void* userdata)
{
    // libcurl takes a return value different from the number of bytes offered as a write error and
    // fails the transfer, so the full count is returned. One reply can arrive in several calls,
    // hence the append.
    size_t n = size * count;
    vbuf_append2(static_cast<vbuf_t*>(userdata), data, static_cast<int>(n));
    return n;
}

/* Aborts the transfer once the instance it runs for is terminating. */
int service_instance_progress_cb(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* si = static_cast<service_instance_t*>(clientp);
    if (si->cc == nullptr || installed.terminating == nullptr)
        return 0;
    // A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which
    // failure_note words as "(aborted)".
    return installed.terminating(si->cc) != 0 ? 1 : 0;
}

// Constructor for the pool; arg is the service given to pool_create. The handle is made first, so
// a failure there returns NULL with nothing to undo.
void* service_instance_create(void* arg)
{
    CURL* handle = curl_easy_init();
    if (handle == nullptr)
        return nullptr;
    auto* si = static_cast<service_instance_t*>(zek_calloc(1, sizeof(service_instance_t)));
    si->service = static_cast<service_t*>(arg);
    si->handle = handle;
    vbuf_init0(&si->respbuf);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl keeps only the pointer to this list, so the list has to live as long as the handle
    // uses it.
    si->headers = headers;
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, service_save_response);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms.load());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, total_timeout_ms.load());
    // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
    // threads running requests.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Progress reporting is off by default in libcurl; without this line the callback set below
    // would not be called and termination could not abort a transfer.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, service_instance_progress_cb);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, si);
    /* A service address is HTTP; nothing in a reply leads elsewhere. */
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed but comes back as an ordinary reply: a 302 is below 400 and so
    // counts as success.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    return si;
}

// Undoes service_instance_create, with the handle going before the header list it refers to. It
// doesn't touch si->service, so it doesn't depend on the service still existing.
void service_instance_free(void* resource)
{
    auto* si = static_cast<service_instance_t*>(resource);
    curl_easy_cleanup(static_cast<CURL*>(si->handle));
    curl_slist_free_all(static_cast<curl_slist*>(si->headers));
    vbuf_freeptr(&si->respbuf);
    zek_free(si);
}

const char* failure_note(int code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return " (timed out)";
    case CURLE_ABORTED_BY_CALLBACK:
        return " (aborted)";
    case CURLE_COULDNT_CONNECT:
        return " (could not connect)";
    default:
        return "";
    }
}

// Runs one transfer on a borrowed client and logs the request and its outcome as separate lines.
// Options set here stay on the handle for the next request, so whatever differs between requests
// must be set again each time.
int service_instance_perform(service_instance_t* si, connectorchild_t* cc, const std::string& url,
                             const vbuf_t* post, vbuf_t* resp)
{
    auto* handle = static_cast<CURL*>(si->handle);
    service_t* service = si->service;
    std::string shown = masked(url);
    std::string method = post != nullptr ? "POST " : "GET ";
    std::string request = method + shown;
    std::string profiling_text = "service " + std::string(vbuf_tostring(&service->name)) + " " + request;
    // Decided once, so that the request line and the outcome line agree on whether bodies are
    // shown.
    bool bodies = admitted(cc, LOG_DEBUG2);

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (post != nullptr) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes; libcurl would otherwise measure it
        // as a C string. The size is set before the pointer, and libcurl doesn't copy the data, so
        // post must stay unchanged until the transfer ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(vbuf_length(post)));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, vbuf_notnull(post));
        if (bodies)
            request += " POSTDATA:" + std::string(vbuf_notnull(post), static_cast<size_t>(vbuf_length(post)));
    } else {
        // Switches the handle back to GET, since its previous user may have left it set to POST.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    service_log(service, cc, bodies ? LOG_DEBUG2 : LOG_DEBUG, request);

    vbuf_t* reply = resp != nullptr ? resp : &si->respbuf;
    // Empties the buffer for each attempt, so a reply doesn't follow on from an earlier one. After
    // a failed transfer it may hold part of a reply.
    vbuf_init(reply);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, reply);
    // service_instance_progress_cb reads this during the transfer. It is cleared right afterwards
    // so that a client back in the pool keeps no pointer to an instance that may be gone.
    si->cc = cc;

    profiling_t profile;
    profiling_init(&profile);
    profiling_start(&profile);
    CURLcode code = curl_easy_perform(handle);
    si->cc = nullptr;

    int result = 0;
    std::string outcome;
    if (code != CURLE_OK) {
        result = static_cast<int>(code);
        outcome = "CURL_CODE:" + std::to_string(result);
        profiling_text += " failing with code " + std::to_string(result) + failure_note(result);
    } else {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        outcome = "HTTP_STATUS:" + std::to_string(status);
        profiling_text += " returning HTTP status " + std::to_string(status);
        // The sign separates the two kinds of failure: status 404 gives -404, a libcurl time-out
        // gives 28, and status 204 gives 0.
        result = status >= 400 ? -static_cast<int>(status) : 0;
    }
    if (bodies && vbuf_length(reply) > 0)
        outcome += " RESPONSE:" + std::string(vbuf_notnull(reply), static_cast<size_t>(vbuf_length(reply)));
    // Without bodies, a failure is raised to WARNING. With bodies the line stays at DEBUG2 even on
    // failure, because it may carry the reply.
    service_log(service, cc, bodies ? LOG_DEBUG2 : (result == 0 ? LOG_DEBUG : LOG_WARNING), outcome);

    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append2(&text, profiling_text.data(), static_cast<int>(profiling_text.size()));
    profiling_complete(&profile, &text);
    vbuf_freeptr(&text);
    profiling_release(&profile);
    return result;
}

/* One request on its way through the address and its alternatives. */
struct Request {
    service_instance_t* si;
    connectorchild_t* cc;
    const char* action;
    const char* args;
    const vbuf_t* post;
    vbuf_t* resp;
    int result;
};

// Callback for url_perform: builds the full URL for one endpoint and runs the request on it. The
// result is both returned to url_perform and kept in rq, where a later attempt overwrites it.
int service_perform_with_url(url_t* endpoint, void* arg)
{
    auto* rq = static_cast<Request*>(arg);
    std::string url = endpoint->ssl ? "https://" : "http://";
    url.append(vbuf_notnull(&endpoint->url), static_cast<size_t>(vbuf_length(&endpoint->url)));
    if (!url.empty() && url.back() == '/')
        url.pop_back();
    if (rq->action != nullptr)
        url += rq->action;
    if (rq->args != nullptr)
        url += rq->args;
    xlog(LOG_DEBUG2, "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n", __func__,
         vbuf_tostring(&rq->si->service->name), masked(url).c_str(), static_cast<void*>(rq->si),
         static_cast<void*>(rq->cc));
    rq->result = service_instance_perform(rq->si, rq->cc, url, rq->post, rq->resp);
    return rq->result;
}

std::string pool_name(const char* name) { return std::string("service.") + name; }

// Called for each service section. An address that can't be parsed is logged, but the service is
// still created or updated with it.
void service_create_one(const char* name, conf_section_t* section, void* /*arg*/)
{
    vbuf_t* address = nullptr;
    dynconf3_section_get_string_value(section, CONF_SERVICE_URL, &address);
    int count = static_cast<int>(dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1));
    // Taken before address is destroyed, since the error message below still needs it.
    std::string shown = masked(vbuf_notnull(address));
    xlog(LOG_DEBUG2, "%s: register service `%s' for url `%s' with %d instance%s\n", __func__, name, shown.c_str(),
         count, count == 1 ? "" : "s");
    url_t* url = url_create(vbuf_notnull(address));
    vbuf_destroy(address);
    if (url == nullptr)
        xlog(LOG_ERROR, "%s: service `%s' has no usable URL `%s'\n", __func__, name, shown.c_str());

    // A known name is updated rather than added again, so of two sections with the same name the
    // later one sets the address and pool size.
    if (service_t* service = service_find(name)) {
        // Requests that already hold a reference go on with the old address; url_release frees it
        // through the holder.
        refcounter_set(service->url, url, url_release);
        pool_resize(service->instances, count);
        return;
    }
    auto* service = static_cast<service_t*>(zek_calloc(1, sizeof(service_t)));
    service->lock = mutex_create2();
    service->url = refcounter_create(url, url_release);
    vbuf_init0(&service->name);
    vbuf_append(&service->name, name);
    // Each client stores this service pointer, so the service must stay at the same address while
    // its clients are in use.
    service->instances =
        pool_create(pool_name(name).c_str(), count, service_instance_create, service, service_instance_free);
    pbuf_append(services, service);
}

} // namespace

void service_hooks_install(const service_hooks_t* hooks) { hooks_install(installed, hooks); }

const service_hooks_t* service_get_hooks(void) { return &installed; }

void service_set_timeouts(long connect_ms, long total_ms)
{
    connect_timeout_ms = connect_ms > 0 ? connect_ms : SERVICE_CONNECT_TIMEOUT_MS;
    total_timeout_ms = total_ms > 0 ? total_ms : SERVICE_TOTAL_TIMEOUT_MS;
}

void services_init(void)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    services = pbuf_create(8, 8, service_release);
}

// Only adds or updates: a service whose section has disappeared from conf stays in the list.
int services_create_all(dynconf3_t* conf)
{
    if (services == nullptr)
        return 0;
    dynconf3_foreach_section(conf, CONF_SECTION_SERVICE, service_create_one, nullptr);
    return 0;
}

void services_stop_all(void)
{
    int n = pbuf_size(services);
    if (n == 0)
        return;
    // All pools are cleared before any waiting starts, so the services drain side by side rather
    // than one after another.
    for (int i = 0; i < n; i++) {
        auto* service = static_cast<service_t*>(pbuf_getat(services, i));
        xlog(LOG_DEBUG, "%s: stop service `%s'\n", __func__, vbuf_tostring(&service->name));
        pool_clear(service->instances);
    }
    /* A request holds its client for at most the total time-out; a client
     * coming back above the maximum is destroyed, so an empty pool means
     * every request has completed. */
    long rounds = (total_timeout_ms.load() + connect_timeout_ms.load()) * 1000 / kDrainPollUsecs + 1;
    // With the default limits rounds is (10000 + 3000) * 1000 / 10000 + 1 = 1301, about 13 seconds
    // for each service. When they run out, the remainder is logged and shutdown goes on.
    for (int i = 0; i < n; i++) {
        auto* service = static_cast<service_t*>(pbuf_getat(services, i));
        for (long k = 0; k < rounds && pool_size(service->instances) > 0; k++)
            usleep(kDrainPollUsecs);
        if (pool_size(service->instances) > 0)
            xlog(LOG_WARNING, "%s: service `%s' still has %d request%s in flight\n", __func__,
                 vbuf_tostring(&service->name), pool_size(service->instances),
                 pool_size(service->instances) == 1 ? "" : "s");
    }
    xlog(LOG_DEBUG, "%s: all services are now stopped\n", __func__);
}

void services_cleanup(void)
{
    // Makes a repeated call harmless, and keeps curl_global_cleanup paired with the
    // curl_global_init in services_init.
    if (services == nullptr)
        return;
    pbuf_free(services);
    services = nullptr;
    curl_global_cleanup();
}

service_t* service_find(const char* name)
{
    if (name == nullptr)
        return nullptr;
    return static_cast<service_t*>(pbuf_find(services, service_named, name));
}

int service_perform(service_t* service, connectorchild_t* cc, const char* action, const char* args,
                    const vbuf_t* post, vbuf_t* resp)
{
    if (service == nullptr)
        return SERVICE_NOT_TRIED;
    auto* si = static_cast<service_instance_t*>(pool_fetch(service->instances));
    if (si == nullptr)
        return SERVICE_NOT_TRIED;
    // The result starts as SERVICE_NOT_TRIED and stays so unless service_perform_with_url is
    // called, which covers a missing address reference as well.
    Request rq = {si, cc, action, args, post, resp, SERVICE_NOT_TRIED};
    void* object = nullptr;
    // The reference is held for the whole of url_perform, so a new configuration can't free the
    // address in mid-request.
    if (refobj_t* ref = refcounter_get(service->url, &object)) {
        url_perform(static_cast<url_t*>(object), service_perform_with_url, &rq);
        refobj_release(ref);
    }
    // Reached whatever the result, so a failed request doesn't cost the pool a client. si must not
    // be used after this.
    pool_release(service->instances, si);
    return rq.result;
}
