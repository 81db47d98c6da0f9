/*
 * Splits an address into scheme, user, password, host, port and path, and runs attempts on it or
 * on its alternatives, pausing an endpoint that fails. url_create checks the ports, removes the
 * scheme, scans the rest and copies the pieces into a url_t; each alternative becomes a url_t
 * through the same function. The scanner returns views, so the scanned text must outlive them.
 * url_perform chooses the endpoints, and url_perform_one keeps the pause state of each under its
 * lock, which is released while the callback runs. Whole addresses are masked before they are
 * logged.
 */
#include "base/url.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/tcp.h"
#include "base/timeutil.h"

namespace {

// The length is fixed, so a log line does not show how long the password is.
constexpr std::string_view MASK = "****";

struct Scheme {
    std::string_view prefix;
    const char* port;
    int ssl;
};

// No prefix here begins another one, so the order of the entries does not matter. The comparison
// is case-sensitive.
constexpr Scheme schemes[] = {
    {"http://", "80", 0},
    {"https://", "443", 1},
    {"mysql://", "3306", 0},
};

const Scheme* find_scheme(std::string_view text)
{
    for (const auto& scheme : schemes)
        if (text.starts_with(scheme.prefix))
            return &scheme;
    return nullptr;
}

std::string_view after_scheme(std::string_view text)
{
    const Scheme* scheme = find_scheme(text);
    return scheme ? text.substr(scheme->prefix.size()) : text;
}

/* The pieces of one URL text after its scheme, as views into it. */
struct Pieces {
    // Cleared for a bracket that is never closed or is followed by something other than ":" or
    // "/".
    bool valid = true;
    std::string_view host, user, password, path;
    std::string_view port;
    // Set by the colon alone, so "host:" counts as having a port, an empty one.
    bool has_port = false;
    std::vector<std::string_view> alternatives;
    bool round_robin = false;
};

// In the port state the text may still turn out to be a password; a later "@" decides it.
enum class State { host, port, bracket, after_bracket, alternatives };

/* After "user:" a "/" may belong to the password (database passwords hold
 * any character): it does when an "@" follows with no query, fragment or
 * alternative between. */
bool slash_in_password(std::string_view text, size_t slash)
{
    size_t at = text.find('@', slash);
    // In "root:a/b@db" the slash belongs to the password. In "host:80/p?m=a@b" the "?" stands
    // before the "@", so the slash starts the path.
    return at != std::string_view::npos && text.substr(slash, at - slash).find_first_of("?#|") == std::string_view::npos;
}

/* Scans the text after the scheme: host, port, user and password, path,
 * or the list of alternatives. */
Pieces scan(std::string_view text)
{
    Pieces p;
    State state = State::host;
    size_t start = 0;
    // The text before a colon, held back until it is known to be a host or a user name.
    std::string_view candidate;
    // start is captured by reference, so each call measures from wherever the current piece began.
    auto since = [&](size_t i) { return text.substr(start, i - start); };
    auto take_path = [&](size_t i) { p.path = text.substr(i); };
    size_t i = 0;
    for (; i < text.size(); i++) {
        char c = text[i];
        switch (state) {
        case State::host:
            if (c == '/') {
                p.host = since(i);
                take_path(i);
                return p;
            }
            if (c == ':') {
                candidate = since(i);
                start = i + 1;
                state = State::port;
            } else if (c == '@') {
                p.user = since(i);
                p.password = {};
                start = i + 1;
            } else if (c == '[') {
                start = i + 1;
                state = State::bracket;
            } else if (c == '|') {
                start = i + 1;
                state = State::alternatives;
            }
            break;
        case State::port:
            if (c == '/' && !slash_in_password(text, i)) {
                p.host = candidate;
                p.port = since(i);
                p.has_port = true;
                take_path(i);
                return p;
            }
            // The text was "user:password" after all, and the host is still to come. Colons are
            // not special in this state, so "u:a:b@h" gives the password "a:b".
            if (c == '@') {
                p.user = candidate;
                p.password = since(i);
                start = i + 1;
                state = State::host;
            }
            break;
        case State::bracket:
            // Colons inside the brackets belong to the address: "[::1]:80" gives host "::1" and
            // port "80".
            if (c == ']') {
                candidate = since(i);
                state = State::after_bracket;
            }
            break;
        case State::after_bracket:
            /* A bracketed address may stand without a port and take the
             * scheme's default. */
            if (c == ':') {
                start = i + 1;
                state = State::port;
            } else if (c == '/') {
                p.host = candidate;
                take_path(i);
                return p;
            } else {
                p.valid = false;
                return p;
            }
            break;
        case State::alternatives:
            if (c == '|') {
                // Two bars in a row add no empty alternative.
                if (i > start)
                    p.alternatives.push_back(since(i));
                start = i + 1;
            }
            break;
        }
    }
    // The end of the text closes the piece being read, with i now at the size of the text.
    switch (state) {
    case State::host:
        p.host = since(i);
        break;
    case State::port:
        p.host = candidate;
        p.port = since(i);
        p.has_port = true;
        break;
    case State::after_bracket:
        p.host = candidate;
        break;
    case State::bracket:
        p.valid = false;
        break;
    case State::alternatives:
        // "RR" is a marker only as the last piece: "|h1:80|h2:80|RR" gives two alternatives taken
        // in turn.
        if (since(i) == "RR")
            p.round_robin = true;
        else if (i > start)
            p.alternatives.push_back(since(i));
        break;
    }
    return p;
}

/* The views of every password in text, its alternatives' included. */
void find_passwords(std::string_view text, std::vector<std::string_view>& found)
{
    Pieces p = scan(after_scheme(text));
    if (!p.password.empty())
        found.push_back(p.password);
    // Alternatives are views into the same text, so every password found points into it, which
    // masked relies on. A piece holds no bar, so the recursion ends one level down.
    for (auto alternative : p.alternatives)
        find_passwords(alternative, found);
}

/* The first port of text, its alternatives' included, that is given and
 * is no port number from lowest to 65535. */
bool find_bad_port(std::string_view text, int lowest, std::string_view* bad)
{
    Pieces p = scan(after_scheme(text));
    // An empty port passes. The port is copied because the view has no terminator of its own. With
    // lowest 0 the port 0 is accepted, with 1 it is not.
    if (p.has_port && !p.port.empty() && tcp_port_number(std::string(p.port).c_str()) < lowest) {
        *bad = p.port;
        return true;
    }
    for (auto alternative : p.alternatives)
        if (find_bad_port(alternative, lowest, bad))
            return true;
    return false;
}

/* text with every password replaced by "****", for log lines. */
std::string masked(std::string_view text)
{
    std::vector<std::string_view> passwords;
    find_passwords(text, passwords);
    // The copy below runs forward through the text from one password to the next, so the views
    // must be in order of position; otherwise a range would end before it starts.
    std::sort(passwords.begin(), passwords.end(),
              [](std::string_view a, std::string_view b) { return a.data() < b.data(); });
    std::string out;
    const char* copied = text.data();
    for (auto password : passwords) {
        out.append(copied, password.data());
        out.append(MASK);
        copied = password.data() + password.size();
    }
    out.append(copied, text.data() + text.size());
    return out;
}

void set(vbuf_t* b, std::string_view text)
{
    vbuf_init(b);
    vbuf_append2(b, text.data(), static_cast<int>(text.size()));
}

url_t* url_alloc()
{
    // The cleared memory leaves the alternatives, the flags, the pause count and the starting hint
    // at zero.
    auto* url = static_cast<url_t*>(zek_calloc(1, sizeof(url_t)));
    url->circuit_state = URL_CIRCUIT_CLOSED;
    for (vbuf_t* b : {&url->url, &url->host, &url->port, &url->path, &url->username, &url->password})
        vbuf_init0(b);
    url->lock = mutex_create2();
    url->blocked_for = URL_PAUSE_INITIAL;
    return url;
}

// Gives url_free the signature of a release function: a URL owns its alternatives.
void url_release(void* p) { url_free(static_cast<url_t*>(p)); }

/* A failing endpoint is reported once per failed attempt; its pause of 20
 * seconds or more keeps the reports of one endpoint apart. */
void report_paused(const url_t* url, int seconds)
{
    std::string text = masked(std::string_view(vbuf_tostring(&url->url), vbuf_length(&url->url)));
    xlog(LOG_WARNING, "URL `%s' is not working correctly, paused for %d seconds\n", text.c_str(), seconds);
}

/* One attempt on one endpoint, honouring and updating its circuit. */
int url_perform_one(url_t* url, url_func_t func, void* arg)
{
    mutex_guard guard(url->lock);
    bool attempt = url->circuit_state == URL_CIRCUIT_CLOSED;
    // Once the pause is over the circuit stays open during the trial; only a success closes it.
    // Several threads may therefore try at the same time.
    if (!attempt && xgetsecs2(__func__) >= url->blocked_until) {
        attempt = true;
        std::string text = masked(std::string_view(vbuf_tostring(&url->url), vbuf_length(&url->url)));
        xlog(LOG_DEBUG, "%s: url `%s' is worth trying again\n", __func__, text.c_str());
    }
    // The callback has not run in this case; the caller sees the same kind of failure as from a
    // failed attempt and moves on.
    if (!attempt)
        return -1;
    // The lock is released during the callback so that attempts can run side by side, and this
    // count reveals what happened meanwhile. When two attempts start at count 3 and both fail, the
    // first raises it to 4 and doubles the pause; the second finds 4 instead of 3 and leaves the
    // pause alone.
    unsigned pauses_at_start = url->pauses;
    guard.unlock();

    int rc = func(url, arg);

    guard.lock();
    if (rc != 0 && url->pauses != pauses_at_start) {
        /* Another attempt that ran beside this one has already paused the
         * endpoint for this outage. */
        guard.unlock();
        return rc;
    }
    if (rc != 0) {
        url->pauses++;
        // Doubling comes before use, so the first pause is already twice URL_PAUSE_INITIAL unless
        // the maximum cuts it.
        url->blocked_for = std::min(url->blocked_for * 2, URL_PAUSE_MAX);
        url->blocked_until = xgetsecs2(__func__) + url->blocked_for;
        url->circuit_state = URL_CIRCUIT_OPEN;
        // Copied under the lock, since another attempt may change blocked_for before the report is
        // written.
        int seconds = url->blocked_for;
        guard.unlock();
        report_paused(url, seconds);
        return rc;
    }
    // A success halves the pause instead of resetting it, so an unsteady endpoint keeps a long
    // one: at eight times the initial pause, one success leaves four times, and the next failure
    // makes it eight again.
    if (url->blocked_for > URL_PAUSE_INITIAL)
        url->blocked_for /= 2;
    url->circuit_state = URL_CIRCUIT_CLOSED;
    return 0;
}

} // namespace

url_t* url_create(const char* address)
{
    if (!address)
        return nullptr;
    std::string_view text(address);
    xlog(LOG_DEBUG, "%s: Parsing `%s'\n", __func__, masked(text).c_str());

    /* Port 0 stands for a port of the system's choice where a socket
     * listens; a configuration or a command line asks for more
     * (url_check_ports). */
    std::string_view bad;
    // The check covers the alternatives too and comes before any allocation, so one bad port
    // refuses the whole address.
    if (find_bad_port(text, 0, &bad)) {
        xlog(LOG_WARNING, "%s: port `%.*s' in `%s' is not a number from 0 to 65535\n", __func__,
             static_cast<int>(bad.size()), bad.data(), masked(text).c_str());
        return nullptr;
    }
    url_t* url = url_alloc();
    const Scheme* scheme = find_scheme(text);
    if (scheme) {
        // The scheme's port goes in first as the default; a port in the address replaces it
        // further down. The scheme is then cut off, so url->url holds the address without it.
        vbuf_append(&url->port, scheme->port);
        url->ssl = scheme->ssl;
        text.remove_prefix(scheme->prefix.size());
    }
    set(&url->url, text);

    Pieces p = scan(text);
    if (!p.valid) {
        url_free(url);
        return nullptr;
    }
    set(&url->host, p.host);
    if (p.has_port)
        set(&url->port, p.port);
    set(&url->username, p.user);
    set(&url->password, p.password);
    set(&url->path, p.path.empty() ? std::string_view("/") : p.path);
    if (p.round_robin)
        url->flags |= URL_FLAG_ROUNDROBIN;

    for (auto piece : p.alternatives) {
        // The view ends at a bar and not at a terminator, so it needs a copy. Each alternative
        // gets its own lock and pause state through this call.
        std::string alternative_text(piece);
        url_t* alternative = url_create(alternative_text.c_str());
        // An alternative that cannot be parsed, such as one with an unclosed bracket, is left out
        // and the others still count.
        if (!alternative)
            continue;
        if (!url->alternatives)
            url->alternatives = pbuf_create(static_cast<int>(p.alternatives.size()), 0, url_release);
        pbuf_append(url->alternatives, alternative);
    }
    // A list takes the host and port of its first usable alternative as its own.
    if (auto* first = static_cast<url_t*>(pbuf_getat(url->alternatives, 0))) {
        set(&url->host, std::string_view(vbuf_tostring(&first->host), vbuf_length(&first->host)));
        set(&url->port, std::string_view(vbuf_tostring(&first->port), vbuf_length(&first->port)));
    }

    // The log shows only whether a password is present. MASK covers a whole literal, so its data
    // is terminated and fits a %s.
    const char* password = vbuf_length(&url->password) > 0 ? MASK.data() : "";
    if (url->alternatives)
        xlog(LOG_DEBUG2, "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d alternatives\n",
             __func__, vbuf_tostring(&url->host), vbuf_tostring(&url->port), vbuf_tostring(&url->username), password,
             vbuf_tostring(&url->path), pbuf_size(url->alternatives));
    else
        xlog(LOG_DEBUG2, "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n", __func__,
             vbuf_tostring(&url->host), vbuf_tostring(&url->port), vbuf_tostring(&url->username), password,
             vbuf_tostring(&url->path));
    return url;
}

void url_free(url_t* url)
{
    if (!url)
        return;
    for (vbuf_t* b : {&url->url, &url->host, &url->port, &url->path, &url->username, &url->password})
        vbuf_freeptr(b);
    // This frees the alternatives through url_release, so a pointer that url_perform returned to
    // one of them ends with its parent. No attempt may still be running, as the lock goes next.
    pbuf_free(url->alternatives);
    mutex_destroy(url->lock);
    zek_free(url);
}

int url_check_ports(const char* text, vbuf_t* bad)
{
    std::string_view found;
    // Port 0 is refused here, unlike in url_create. A NULL text counts as having no bad port.
    if (!text || !find_bad_port(text, 1, &found))
        return 0;
    if (bad)
        vbuf_append2(bad, found.data(), static_cast<int>(found.size()));
    return -1;
}

void url_append_masked(vbuf_t* out, const char* text)
{
    if (!out || !text)
        return;
    std::string shown = masked(text);
    vbuf_append2(out, shown.data(), static_cast<int>(shown.size()));
}

url_t* url_perform(url_t* url, url_func_t func, void* arg)
{
    if (!url || !func)
        return nullptr;
    int n = pbuf_size(url->alternatives);
    // Without alternatives the URL is its own endpoint. With them its own circuit is not used, and
    // the callback receives the alternatives.
    if (n == 0)
        return url_perform_one(url, func, arg) == 0 ? url : nullptr;

    /* A hint shared by every caller: a stale read only changes where the
     * next attempt starts. */
    int start = __atomic_load_n(&url->next_alternative, __ATOMIC_RELAXED);
    if (start < 0 || start >= n)
        start = 0;
    // Each alternative gets at most one turn, wrapping at the end: start 2 of 3 gives the order 2,
    // 0, 1. A paused one is passed over like a failed one.
    for (int k = 0; k < n; k++) {
        int i = (start + k) % n;
        auto* alternative = static_cast<url_t*>(pbuf_getat(url->alternatives, i));
        if (!alternative || url_perform_one(alternative, func, arg) != 0)
            continue;
        // The next call starts behind the endpoint that worked: success at 2 of 3 stores 0.
        // Without the flag the hint stays 0, so every call begins with the first alternative and
        // the rest serve as fallbacks.
        if (url->flags & URL_FLAG_ROUNDROBIN)
            __atomic_store_n(&url->next_alternative, (i + 1) % n, __ATOMIC_RELAXED);
        return alternative;
    }
    return nullptr;
}
