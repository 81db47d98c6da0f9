/*
 * Parses cookie header values character by character into a jar and writes the jar's matching
 * cookies back as request or response header lines. cookieparse runs a state machine and hands
 * each token to a parser_t, which holds at most one unfinished cookie. A finished cookie goes to
 * cookiejar_add, which fills in a missing domain and path, then merges it into an equal cookie or
 * appends it. The jar's use counter stamps cookies as they are set or sent in a request, and the
 * lowest stamp decides which one goes when a limit is exceeded. Output does not look at expiry, so
 * cookiejar_expire has to run first if lapsed cookies are to be left out.
 */
#include "internet/http/cookie.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "internet/http/httptypes.h"
#include "internet/mime/rfc822.h"

namespace {

// The terminator is added here because a view into the header text has none. The caller owns the
// result.
char* copy(std::string_view text)
{
    auto* s = static_cast<char*>(zek_malloc(text.size() + 1));
    std::memcpy(s, text.data(), text.size());
    s[text.size()] = '\0';
    return s;
}

const char* notnull(const char* s) { return s != nullptr ? s : ""; }

// Serves both as the jar's element destructor and for cookies that never reached a jar, so fields
// may still be NULL.
void cookie_free(void* element)
{
    auto* c = static_cast<cookie_t*>(element);
    if (c == nullptr)
        return;
    xlog(LOG_DEBUG, "%s: Removing cookie %s=%s\n", __func__, notnull(c->name), notnull(c->value));
    for (char* s : {c->name, c->value, c->domain, c->path})
        zek_free(s);
    zek_free(c);
}

// The old string is freed before the new one is copied, so value must not point into *field.
void replace(char** field, std::string_view value)
{
    zek_free(*field);
    *field = copy(value);
}

// A NULL field counts as an empty string on either side.
bool same_cookie(const cookie_t* c, const char* domain, const char* path, const char* name)
{
    return std::strcmp(notnull(c->domain), notnull(domain)) == 0 && std::strcmp(notnull(c->path), notnull(path)) == 0 &&
           std::strcmp(notnull(c->name), notnull(name)) == 0;
}

bool cookie_domainok(std::string_view value, const char* urlhost)
{
    std::string text(value);
    bool ok = value.size() > 1 && value[0] == '.' && value.find('.', 1) != std::string_view::npos &&
              cookie_domain_match(text.c_str(), urlhost);
    xlog(LOG_DEBUG, "%s: domain %s host %s: %s\n", __func__, text.c_str(), notnull(urlhost), ok ? "ok" : "refused");
    return ok;
}

// Succeeds when at least one digit could be read; text after the number is ignored, so "60x" gives
// 60. On failure *out stays unchanged.
bool read_number(std::string_view value, long* out)
{
    std::string text(value);
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str())
        return false;
    *out = n;
    return true;
}

// False makes cookieparse treat the whole value as malformed and drop the pending cookie. A
// refused domain or an unreadable Max-Age does that, while an unreadable version or date does not.
bool cookie_setvalue(cookie_t* c, cookie_field_t field, std::string_view value, const char* urlhost)
{
    long n = 0;
    switch (field) {
    case COOKIE_NAME:
        replace(&c->name, value);
        return true;
    case COOKIE_VALUE:
        replace(&c->value, value);
        return true;
    case COOKIE_PATH:
        replace(&c->path, value);
        return true;
    case COOKIE_DOMAIN:
        if (!cookie_domainok(value, urlhost)) {
            std::string text(value);
            xlog(LOG_DEBUG, "%s: Invalid domain %s for cookie %s from host %s\n", __func__, text.c_str(),
                 notnull(c->name), notnull(urlhost));
            return false;
        }
        replace(&c->domain, value);
        return true;
    case COOKIE_TTL: {
        if (!read_number(value, &n))
            return false;
        /* Held to the clock's range: a Max-Age of zero or less ends the
         * cookie now, one past the range keeps it as long as the clock
         * goes. */
        time_t now = xgetsecs2(__func__);
        time_t last = std::numeric_limits<time_t>::max();
        // Comparing n with last - now avoids forming a sum that could overflow. At now = 1000, a
        // Max-Age of 60 gives 1060; a Max-Age of 0 gives 1000, which cookiejar_expire already
        // counts as passed.
        c->vp = n <= 0 ? now : (n > last - now ? last : now + n);
        c->flags |= COOKIE_FLAG_MAXAGE;
        return true;
    }
    case COOKIE_VERSION:
        c->version = read_number(value, &n) ? static_cast<int>(n) : 0;
        return true;
    case COOKIE_EXPIRES:
        /* Max-Age wins over Expires, whatever their order. */
        if (!(c->flags & COOKIE_FLAG_MAXAGE)) {
            std::string text(value);
            time_t when = mm7_parsedate(text.c_str());
            // Zero in vp means no expiry, so a result of zero or less is not stored and vp keeps
            // what it had.
            if (when > 0)
                c->vp = when;
        }
        return true;
    case COOKIE_IGNORED:
        return true;
    case COOKIE_INVALID:
        break;
    }
    xlog(LOG_DEBUG, "%s: value without a field for cookie %s\n", __func__, notnull(c->name));
    return false;
}

// The cast matters: isspace is undefined for negative values, which a plain char above 127 can be.
bool is_space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

// name is not terminated, so the lengths are compared first and strncasecmp then reads no further
// than name reaches.
bool is_name(std::string_view name, const char* word)
{
    return name.size() == std::strlen(word) && strncasecmp(name.data(), word, name.size()) == 0;
}

/* One header value being parsed. */
struct parser_t {
    cookiejar_t* jar;
    const char* urlhost;
    const char* path;
    // Owned by the parser until flush passes it to the jar. There is no destructor, so parsing has
    // to end in flush or drop.
    cookie_t* pending = nullptr;
    // Set when a name has been read, and used by store to place the value that follows.
    cookie_field_t field = COOKIE_INVALID;

    void drop()
    {
        cookie_free(pending);
        pending = nullptr;
    }
    // cookiejar_add takes the cookie over whatever it does with it, so pending is cleared in both
    // cases. That also makes repeated calls harmless, as in BEFORE_NAME, which calls this for
    // every character.
    void flush()
    {
        if (pending == nullptr)
            return;
        if (pending->value != nullptr)
            cookiejar_add(jar, pending, urlhost, path);
        else
            cookie_free(pending);
        pending = nullptr;
    }
    // Ends the previous cookie and begins a zeroed one, with no expiry and no flags. After a
    // leading "$Version" the cookie has no name yet: in $Version="1"; id=7 the version is stored
    // first, then attribute supplies the name "id" and directs 7 to the value.
    void start(std::string_view name)
    {
        flush();
        pending = static_cast<cookie_t*>(zek_calloc(1, sizeof(cookie_t)));
        if (std::string_view("$Version").starts_with(name)) {
            field = COOKIE_VERSION;
            return;
        }
        pending->name = copy(name);
        field = COOKIE_VALUE;
    }
    /* An attribute name without value (followed by ";", a blank or the
     * end): only flag attributes mean something there. */
    bool flag_attribute(std::string_view name)
    {
        if (pending == nullptr)
            return false;
        // HttpOnly is recognised but leaves no flag behind; any other unknown name gives false.
        if (is_name(name, "Secure"))
            pending->flags |= COOKIE_FLAG_SECURE;
        else if (is_name(name, "Discard"))
            pending->flags |= COOKIE_FLAG_DISCARD;
        else if (!is_name(name, "HttpOnly"))
            return false;
        return true;
    }
    /* The next value's field after an attribute name and "=" or a blank;
     * false when the attribute is a flag and takes no value. */
    bool attribute(std::string_view name)
    {
        // Flags are tried first so that a flag followed by a blank does not make the parser wait
        // for a value.
        if (flag_attribute(name))
            return false;
        if (is_name(name, "Domain"))
            field = COOKIE_DOMAIN;
        else if (is_name(name, "Path"))
            field = COOKIE_PATH;
        else if (is_name(name, "Max-Age"))
            field = COOKIE_TTL;
        else if (is_name(name, "Version"))
            field = COOKIE_VERSION;
        else if (is_name(name, "Expires"))
            field = COOKIE_EXPIRES;
        else if (is_name(name, "SameSite"))
            field = COOKIE_IGNORED;
        else if (pending != nullptr) {
            /* The form with a leading "$Version" pair names the cookie in
             * the pair after it. */
            std::string text(name);
            xlog(LOG_DEBUG, "%s: cookie named %s\n", __func__, text.c_str());
            replace(&pending->name, name);
            field = COOKIE_VALUE;
        } else
            field = COOKIE_INVALID;
        return true;
    }
    // Fails when no cookie is pending or the last name selected no field, which the caller turns
    // into a malformed value.
    bool store(std::string_view value)
    {
        return pending != nullptr && cookie_setvalue(pending, field, value, urlhost);
    }
};

// Needed for Expires, whose token runs to the next ";" and so includes any blanks before it.
std::string_view trim_end(std::string_view s)
{
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

/* Appends one cookie in the form of out (1 request, 0 response). */
void cookie_format(const cookie_t* c, int out, time_t now, vbuf_t* b)
{
    // For a cookie id with value 7 and a given domain, a request gets
    // id="7";$Domain=".example.com" and a response gets id=7;Domain=".example.com";Version=1,
    // followed by Max-Age if one was set.
    vbuf_append(b, c->name);
    vbuf_append(b, "=");
    if (out)
        vbuf_append(b, "\"");
    vbuf_append(b, c->value);
    if (out)
        vbuf_append(b, "\"");
    // cookiejar_add puts the host into domain when no attribute was given; the flag keeps such a
    // filled-in domain out of the header.
    if (c->flags & COOKIE_FLAG_DOMAIN) {
        vbuf_append(b, out ? ";$Domain=\"" : ";Domain=\"");
        vbuf_append(b, c->domain);
        vbuf_append(b, "\"");
    }
    if (out)
        return;
    vbuf_append(b, ";Version=1");
    if (c->flags & COOKIE_FLAG_MAXAGE) {
        vbuf_append(b, ";Max-Age=");
        // vp is an absolute time, so it is turned back into the seconds left: 1060 at now = 1010
        // gives 50, and a passed expiry gives 0.
        vbuf_appendint64(b, c->vp > now ? static_cast<int64_t>(c->vp - now) : 0);
    }
}

// A pair of quotes around the stored path is set aside before the prefix test. An empty or NULL
// cookie path matches every request path.
bool path_matches(const char* cookiepath, const char* path)
{
    std::string_view p(notnull(cookiepath));
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"')
        p = p.substr(1, p.size() - 2);
    return std::string_view(notnull(path)).starts_with(p);
}

bool applies(const cookie_t* c, const char* host, const char* path)
{
    return cookie_domain_match(c->domain, host) && path_matches(c->path, path);
}

}  // namespace

cookiejar_t* cookiejar_create(void)
{
    auto* jar = static_cast<cookiejar_t*>(zek_calloc(1, sizeof(cookiejar_t)));
    // Registering cookie_free makes the jar the owner of its cookies: they are freed with it.
    pbuf_init(&jar->cookies, 4, 4, cookie_free);
    return jar;
}

void cookiejar_free(cookiejar_t* jar)
{
    if (jar == nullptr)
        return;
    pbuf_destroy(&jar->cookies);
    zek_free(jar);
}

void cookiejar_expire(cookiejar_t* jar)
{
    if (jar == nullptr)
        return;
    time_t now = xgetsecs2(__func__);
    pbuf_removebyfunc(
        &jar->cookies,
        [](void* element, void* arg) {
            auto* c = static_cast<cookie_t*>(element);
            // At now = 1000 a cookie with vp 1000 goes and one with 1001 stays; vp 0 has no expiry
            // and stays too.
            return c->vp > 0 && c->vp <= *static_cast<time_t*>(arg) ? 1 : 0;
        },
        &now);
}

// Compares host with the stored domain byte for byte, not by cookie_domain_match, so it finds the
// identical cookie rather than one that merely applies. The result still belongs to the jar.
cookie_t* cookiejar_find(cookiejar_t* jar, const char* host, const char* path, const char* name)
{
    if (jar == nullptr)
        return nullptr;
    cookie_t* found = nullptr;
    for (int i = 0; i < pbuf_size(&jar->cookies) && found == nullptr; i++) {
        auto* c = static_cast<cookie_t*>(pbuf_getat(&jar->cookies, i));
        if (c != nullptr && same_cookie(c, host, path, name))
            found = c;
    }
    xlog(LOG_DEBUG2, "%s: %s %s %s: %s\n", __func__, notnull(host), notnull(path), notnull(name),
         found != nullptr ? "found" : "not found");
    return found;
}

// The jar frees the cookie, so the caller's pointer must not be used afterwards.
void cookiejar_remove(cookiejar_t* jar, cookie_t* cookie)
{
    if (jar != nullptr)
        pbuf_remove(&jar->cookies, cookie);
}

int cookiejar_size(const cookiejar_t* jar) { return jar != nullptr ? pbuf_size(&jar->cookies) : 0; }

cookie_t* cookiejar_getat(const cookiejar_t* jar, int index)
{
    return jar != nullptr ? static_cast<cookie_t*>(pbuf_getat(&jar->cookies, index)) : nullptr;
}

namespace {

/* The least recently used cookie of domain (NULL: of all), and in *count
 * how many the jar has there. */
cookie_t* least_used(const cookiejar_t* jar, const char* domain, int* count)
{
    cookie_t* least = nullptr;
    *count = 0;
    for (int i = 0; i < cookiejar_size(jar); i++) {
        cookie_t* c = cookiejar_getat(jar, i);
        if (c == nullptr || (domain != nullptr && strcasecmp(notnull(c->domain), domain) != 0))
            continue;
        ++*count;
        // The strict comparison lets the cookie added earlier win when two stamps are equal.
        if (least == nullptr || c->used < least->used)
            least = c;
    }
    return least;
}

/* Drops (and frees) the least recently used cookies of domain (NULL: of
 * all) beyond max. */
void keep_at_most(cookiejar_t* jar, const char* domain, int max)
{
    int count = 0;
    // Each removal is followed by a new count and a new search: with 51 cookies and a max of 50,
    // one goes, the next count is 50 and the loop ends. The name is logged before the removal
    // because that frees the cookie.
    for (cookie_t* c = least_used(jar, domain, &count); c != nullptr && count > max;
         c = least_used(jar, domain, &count)) {
        xlog(LOG_DEBUG, "%s: %d cookies of %s, dropping %s\n", __func__, count, domain != nullptr ? domain : "all",
             notnull(c->name));
        cookiejar_remove(jar, c);
    }
}

}  // namespace

// The cookie may be freed in here, so callers must let go of their pointer, as flush does.
void cookiejar_add(cookiejar_t* jar, cookie_t* cookie, const char* urlhost, const char* path)
{
    if (cookie == nullptr)
        return;
    if (jar == nullptr || cookie->name == nullptr || cookie->value == nullptr) {
        cookie_free(cookie);
        return;
    }
    // The flag must be set before the host is filled in, since afterwards a given domain and a
    // default one look alike.
    if (cookie->domain != nullptr)
        cookie->flags |= COOKIE_FLAG_DOMAIN;
    else
        cookie->domain = xstrdup(notnull(urlhost));
    // The default path is the request path up to and including its last slash: "/shop/cart" gives
    // "/shop/". Without a slash the whole path is taken.
    if (cookie->path == nullptr) {
        std::string_view p(notnull(path));
        size_t slash = p.rfind('/');
        cookie->path = copy(slash == std::string_view::npos ? p : p.substr(0, slash + 1));
    }
    xlog(LOG_DEBUG, "%s: Adding cookie %s=%s, domain=%s, path=%s\n", __func__, cookie->name, cookie->value,
         cookie->domain, cookie->path);
    cookie_t* old = cookiejar_find(jar, cookie->domain, cookie->path, cookie->name);
    if (old == nullptr) {
        // Stamped before the limits are applied, so the new cookie has the highest count and older
        // ones go first.
        cookie->used = ++jar->uses;
        pbuf_append(&jar->cookies, cookie);
        // A copy, so that the domain stays readable whichever cookies keep_at_most frees.
        std::string domain(cookie->domain);
        keep_at_most(jar, domain.c_str(), COOKIEJAR_MAX_PER_DOMAIN);
        keep_at_most(jar, nullptr, COOKIEJAR_MAX);
        return;
    }
    xlog(LOG_DEBUG2, "%s: Updating old cookie.\n", __func__);
    old->used = ++jar->uses;
    // The swap moves the new value into the jar's cookie and leaves the old one to be freed with
    // the incoming cookie.
    std::swap(old->value, cookie->value);
    // An incoming cookie without an expiry leaves the earlier expiry in place.
    if (cookie->vp != 0)
        old->vp = cookie->vp;
    cookie_free(cookie);
}

int cookie_domain_match(const char* cookiedomain, const char* host)
{
    if (cookiedomain == nullptr || host == nullptr)
        return 0;
    std::string_view d(cookiedomain), h(host);
    if (d == h)
        return 1;
    if (h.size() <= d.size() || !h.ends_with(d))
        return 0;
    return h.substr(0, h.size() - d.size()).find('.') == std::string_view::npos ? 1 : 0;
}

// In "id=7; Path=/a" the first "=" starts cookie id, ";" stores 7, the second "=" selects the path
// field, and "/a" is stored after the loop because nothing terminates it. The final flush then
// adds the cookie.
int cookieparse(cookiejar_t* jar, const char* text, const char* urlhost, const char* path)
{
    if (jar == nullptr || text == nullptr)
        return 1;
    parser_t p{jar, urlhost, path};
    cookie_parse_state_t state = BEFORE_NAME;
    const char* start = text;
    bool malformed = false;
    const char* s = text;
    for (; *s != '\0' && !malformed; s++) {
        char ch = *s;
        // Runs from start up to but not including ch; it is meaningful only in the reading states,
        // which are entered with start set.
        std::string_view token(start, static_cast<size_t>(s - start));
        switch (state) {
        case BEFORE_NAME:
            // Reached after a comma, so the cookie before it is complete and goes to the jar.
            p.flush();
            if (ch != ',' && !is_space(ch)) {
                start = s;
                state = READ_NAME;
            }
            break;
        case READ_NAME:
            if (ch == '=' || is_space(ch)) {
                p.start(token);
                state = ch == '=' ? WAIT4VALUE : AFTER_NAME;
            }
            break;
        // Shared by cookie and attribute names followed by a blank: "id =7" is accepted, while a
        // second word before the "=" is malformed.
        case AFTER_NAME:
            if (ch == ',')
                state = BEFORE_NAME;
            else if (ch == ';')
                state = WAIT4ATTRIB;
            else if (ch == '=')
                state = WAIT4VALUE;
            else if (!is_space(ch))
                malformed = true;
            break;
        case WAIT4VALUE:
            // An unquoted value may not be empty, whereas "" in quotes passes through
            // READ_QUOTEDVALUE and is stored as an empty string.
            if (ch == ';' || ch == ',')
                malformed = true;
            else if (ch == '"') {
                start = s + 1;
                state = READ_QUOTEDVALUE;
            } else if (!is_space(ch)) {
                start = s;
                // A date contains a comma and blanks, which would end an ordinary value too early.
                state = p.field == COOKIE_EXPIRES ? READ_EXPIRES : READ_VALUE;
            }
            break;
        case READ_VALUE:
            if (ch == ';' || ch == ',' || is_space(ch)) {
                malformed = !p.store(token);
                state = ch == ',' ? BEFORE_NAME : ch == ';' ? WAIT4ATTRIB : WAIT4SEMI;
            }
            break;
        case READ_EXPIRES:
            if (ch == ';') {
                malformed = !p.store(trim_end(token));
                state = WAIT4ATTRIB;
            }
            break;
        // Only the next quote ends the value, so ";" and "," may stand inside it; a backslash has
        // no special meaning.
        case READ_QUOTEDVALUE:
            if (ch == '"') {
                malformed = !p.store(token);
                state = WAIT4SEMI;
            }
            break;
        case WAIT4ATTRIB:
            if (ch == ',')
                state = BEFORE_NAME;
            else if (!is_space(ch) && ch != ';') {
                // Skipping the "$" lets "$Path" and "Path" be recognised by the same comparison.
                start = ch == '$' ? s + 1 : s;
                state = READ_ATTRIBNAME;
            }
            break;
        case WAIT4SEMI:
            if (ch == ';')
                state = WAIT4ATTRIB;
            else if (ch == ',')
                state = BEFORE_NAME;
            else if (!is_space(ch))
                malformed = true;
            break;
        case READ_ATTRIBNAME:
            if (ch == ';') {
                // The result is ignored on purpose: an unknown name without a value has no effect
                // and is not an error.
                p.flag_attribute(token);
                state = WAIT4ATTRIB;
            } else if (ch == ',') {
                p.flag_attribute(token);
                state = BEFORE_NAME;
            } else if (ch == '=' || is_space(ch)) {
                // After a flag only blanks may come before the next ";" or ",", which WAIT4SEMI
                // enforces.
                if (!p.attribute(token))
                    state = WAIT4SEMI;
                else
                    state = ch == '=' ? WAIT4VALUE : AFTER_NAME;
            }
            break;
        }
    }
    if (!malformed) {
        // The end of the text also ends a token, so a value or flag still being read is handled
        // here as its terminator would have done.
        std::string_view rest(start, static_cast<size_t>(s - start));
        if (state == READ_VALUE)
            malformed = !p.store(rest);
        else if (state == READ_EXPIRES)
            malformed = !p.store(trim_end(rest));
        else if (state == READ_ATTRIBNAME && p.flag_attribute(rest))
            state = WAIT4ATTRIB;
    }
    if (malformed) {
        xlog(LOG_DEBUG, "%s: malformed cookie string %s\n", __func__, text);
        p.drop();
        return 0;
    }
    // In these states the cookie can be finished, and flush frees it if it never got a value. Text
    // that stops inside quotes or right after "=" loses its cookie instead, yet still returns 1.
    if (state == READ_VALUE || state == READ_EXPIRES || state == WAIT4ATTRIB || state == WAIT4SEMI ||
        state == READ_ATTRIBNAME)
        p.flush();
    else
        p.drop();
    return 1;
}

void cookie_appendformatted(cookiejar_t* jar, const http_request_t* req, vbuf_t* buf)
{
    if (jar == nullptr || req == nullptr)
        return;
    const char* host = vbuf_notnull(&req->host);
    const char* path = vbuf_notnull(&req->url);
    xlog(LOG_DEBUG, "%s: %d cookies, host %s, path %s\n", __func__, cookiejar_size(jar), host, path);
    // Cookies with a version need a header that opens with the $Version pair, so they are
    // collected apart from the others and each group becomes a line of its own. An empty group
    // writes nothing.
    vbuf_t groups[2];
    vbuf_init0(&groups[0]);
    vbuf_init0(&groups[1]);
    time_t now = xgetsecs2(__func__);
    for (int i = 0; i < cookiejar_size(jar); i++) {
        cookie_t* c = cookiejar_getat(jar, i);
        if (c == nullptr || !applies(c, host, path))
            continue;
        // Being sent counts as use and protects the cookie from eviction; cookies that do not
        // apply keep their older stamp.
        c->used = ++jar->uses;
        vbuf_t* group = &groups[c->version != 0 ? 1 : 0];
        if (vbuf_length(group) > 0)
            vbuf_append(group, ";");
        cookie_format(c, 1, now, group);
    }
    if (vbuf_length(&groups[1]) > 0) {
        vbuf_append(buf, "Cookie: $Version=\"1\";");
        vbuf_appendbuf(buf, &groups[1]);
        vbuf_append(buf, "\r\n");
    }
    if (vbuf_length(&groups[0]) > 0) {
        vbuf_append(buf, "Cookie: ");
        vbuf_appendbuf(buf, &groups[0]);
        vbuf_append(buf, "\r\n");
    }
    vbuf_freeptr(&groups[0]);
    vbuf_freeptr(&groups[1]);
}

void cookie_appendformattedreply(cookiejar_t* jar, const http_request_t* req, vbuf_t* buf)
{
    if (jar == nullptr || req == nullptr || vbuf_length(&req->host) == 0)
        return;
    std::string host(vbuf_tostring(&req->host));
    // Cuts off a port but not part of a bracketed IPv6 address: "example.com:8080" gives
    // "example.com" and "[::1]:8080" gives "[::1]", while "[::1]" stays whole because a "]"
    // follows its last colon.
    if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos)
        host.resize(colon);
    const char* path = vbuf_notnull(&req->url);
    time_t now = xgetsecs2(__func__);
    // Two passes over the jar put the cookies with a version first, each pass in jar order. Unlike
    // sending a request, this does not change the use stamps.
    for (int versioned : {1, 0}) {
        for (int i = 0; i < cookiejar_size(jar); i++) {
            cookie_t* c = cookiejar_getat(jar, i);
            if (c == nullptr || (c->version != 0) != (versioned != 0) || !applies(c, host.c_str(), path))
                continue;
            vbuf_append(buf, "Set-Cookie: ");
            cookie_format(c, 0, now, buf);
            vbuf_append(buf, "\r\n");
        }
    }
}
