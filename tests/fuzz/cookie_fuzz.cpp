// Fuzz target of the cookie jar: the first input byte picks the host and
// path the values came from, and each following line is the value of one
// header from that host: a "Set-Cookie" or "Set-Cookie2" value as an
// outgoing HTTP connector receives it, or a "Cookie" value as a client
// sends it to the gateway's HTTP server (one reader serves both). Every
// value goes into one jar, which is then expired and written back as the
// "Cookie:" lines of the next request and the "Set-Cookie:" lines of a
// reply. No read may leave a value, and the jar never holds the same
// cookie (domain, path and name) twice.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/log.h"
#include "base/vbuf.h"
#include "internet/http/cookie.h"
#include "internet/http/http.h"

namespace {

[[noreturn]] void unstable() { __builtin_trap(); }

struct Origin {
    const char* host;
    const char* path;
};

constexpr Origin kOrigins[] = {
    {"sms.example.com", "/bin/send"},
    {"example.com", "/"},
    {"10.0.0.1", "/a/b/c?x=1"},
    {"", ""},
};

void check_unique(const cookiejar_t* jar)
{
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (int i = 0; i < cookiejar_size(jar); i++) {
        const cookie_t* c = cookiejar_getat(jar, i);
        if (c == nullptr || c->name == nullptr || c->value == nullptr || c->domain == nullptr || c->path == nullptr)
            unstable();
        if (!seen.emplace(c->domain, c->path, c->name).second)
            unstable();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        vbuf_init_cache();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 16384)
        return 0;
    const Origin& from = kOrigins[data[0] % (sizeof kOrigins / sizeof kOrigins[0])];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    cookiejar_t* jar = cookiejar_create();
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        cookieparse(jar, line.c_str(), from.host, from.path);
    }
    check_unique(jar);
    cookiejar_expire(jar);
    http_request_t* req = http_request_create();
    vbuf_append(&req->host, from.host);
    vbuf_append(&req->url, from.path);
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformatted(jar, req, &out);
    cookie_appendformattedreply(jar, req, &out);
    vbuf_freeptr(&out);
    http_request_free(req);
    cookiejar_free(jar);
    return 0;
}
