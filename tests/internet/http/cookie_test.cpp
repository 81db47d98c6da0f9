// The cookie jar: parsing Set-Cookie and Cookie values (old RFC 2109 forms
// and the Expires, Secure and HttpOnly attributes servers send today), the
// domain and path rules, updates, expiry, and the lines written back.
#include "internet/http/cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "internet/http/http.h"
#include "internet/mime/rfc822.h"
#include "support/testsupport.h"

namespace {

// One line per cookie for comparing with the rows. The expiry vp is left out, so a cookie with a
// past Expires reads like one without; the tests of expiry look at vp themselves. The flags are
// printed as a number: in the rows Discard gives 1, Secure 2 and a Domain attribute 4.
std::string describe(const cookie_t* c)
{
    std::string s = std::string(c->name) + "=" + c->value + " domain=" + c->domain + " path=" + c->path;
    s += " flags=" + std::to_string(c->flags) + " version=" + std::to_string(c->version);
    return s;
}

// Keeps the jar's index order, so a row that expects several cookies must list them in that order:
// "a=1, b=2" gives a, then b.
std::vector<std::string> contents(const cookiejar_t* jar)
{
    std::vector<std::string> out;
    for (int i = 0; i < cookiejar_size(jar); i++)
        out.push_back(describe(cookiejar_getat(jar, i)));
    return out;
}

// Frees its jar on leaving scope, also when a failed ASSERT returns from the test early. It must
// not be copied, since both copies would free the same jar.
struct Jar {
    cookiejar_t* jar = cookiejar_create();
    ~Jar() { cookiejar_free(jar); }
    // The default request path /bin/send is what gives cookies without a Path attribute the path
    // /bin/, its directory up to the last slash.
    int parse(const char* text, const char* host = "sms.example.com", const char* path = "/bin/send")
    {
        return cookieparse(jar, text, host, path);
    }
};

struct Row {
    const char* label;
    const char* value;
    const char* host;
    // What cookieparse returns. A 1 does not mean that a cookie was kept: the bare name "a"
    // returns 1 and leaves the jar empty, while malformed text and a refused domain return 0.
    int result;
    std::vector<std::string> jar;
};

// The 2021 dates are long past, yet those cookies are expected in the jar: parsing stores an
// expired cookie, and only cookiejar_expire takes it out.
const Row kRows[] = {
    {"domain attribute from a host inside it", "SID=31d4; Path=/; Domain=.example.com", "sms.example.com", 1,
     {"SID=31d4 domain=.example.com path=/ flags=4 version=0"}},
    {"domain attribute from a host with a dot before it", "SID=31d4; Path=/; Domain=.example.com",
     "a.b.example.com", 0, {}},
    {"domain attribute without inner dot", "SID=1; Domain=.com", "example.com", 0, {}},
    {"no path takes the request's directory", "a=1", "h", 1, {"a=1 domain=h path=/bin/ flags=0 version=0"}},
    {"comma separates cookies", "a=1, b=2", "h", 1,
     {"a=1 domain=h path=/bin/ flags=0 version=0", "b=2 domain=h path=/bin/ flags=0 version=0"}},
    {"a second pair after a semicolon renames the cookie", "a=1; b=2", "h", 1,
     {"b=2 domain=h path=/bin/ flags=0 version=0"}},
    {"empty value is malformed", "a=;", "h", 0, {}},
    {"Expires with weekday and comma keeps the cookie", "a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Path=/x", "h",
     1, {"a=1 domain=h path=/x flags=0 version=0"}},
    {"Expires as the last attribute", "a=1; expires=Wed, 09 Jun 2021 10:18:14 GMT", "h", 1,
     {"a=1 domain=h path=/bin/ flags=0 version=0"}},
    {"final Secure keeps the cookie", "a=1; Secure", "h", 1, {"a=1 domain=h path=/bin/ flags=2 version=0"}},
    {"Secure before another attribute", "a=1; Secure; Path=/p", "h", 1, {"a=1 domain=h path=/p flags=2 version=0"}},
    {"HttpOnly and SameSite are attributes", "sess=abc; Path=/; SameSite=Lax; HttpOnly", "h", 1,
     {"sess=abc domain=h path=/ flags=0 version=0"}},
    {"Discard with a blank", "a=1; Discard ; Path=/", "h", 1, {"a=1 domain=h path=/ flags=1 version=0"}},
    {"unknown bare attribute is dropped", "a=1; Foo; Path=/", "h", 1, {"a=1 domain=h path=/ flags=0 version=0"}},
    {"RFC 2109 form with a leading version", "$Version=\"1\"; Customer=\"WILE_E_COYOTE\"; $Path=\"/acme\"", "h", 1,
     {"Customer=WILE_E_COYOTE domain=h path=/acme flags=0 version=1"}},
    {"quoted value", "a=\"x y\"", "h", 1, {"a=x y domain=h path=/bin/ flags=0 version=0"}},
    {"text after a quoted value is malformed", "a=\"x\"y", "h", 0, {}},
    {"name without value is dropped", "a", "h", 1, {}},
};

TEST(CookieTest, ParsesValues)
{
    for (const Row& row : kRows) {
        // A new jar for each row, as many rows set a cookie named a for host h and would otherwise
        // update or add to what an earlier row left.
        Jar j;
        EXPECT_EQ(j.parse(row.value, row.host), row.result) << row.label;
        EXPECT_EQ(contents(j.jar), row.jar) << row.label;
    }
}

TEST(CookieTest, ExpiresSetsTheExpiry)
{
    Jar j;
    j.parse("a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT");
    ASSERT_EQ(cookiejar_size(j.jar), 1);
    // The same date text goes through mm7_parsedate, so the test compares two readings of it and
    // needs no number of seconds written here.
    EXPECT_EQ(cookiejar_getat(j.jar, 0)->vp, mm7_parsedate("Wed, 09 Jun 2021 10:18:14 GMT"));
    cookiejar_expire(j.jar);
    EXPECT_EQ(cookiejar_size(j.jar), 0);

    // Expires stands last here, so a parser that simply let the later attribute win would store
    // the 2021 date and fail the comparison with the present time.
    j.parse("b=1; Max-Age=100; Expires=Wed, 09 Jun 2021 10:18:14 GMT");
    ASSERT_EQ(cookiejar_size(j.jar), 1);
    EXPECT_GT(cookiejar_getat(j.jar, 0)->vp, xgetsecs2(__func__)) << "Max-Age wins over Expires";
    // The jar still holds b at index 0, so c is at index 1. A date that cannot be read leaves vp
    // at 0 and does not cost the cookie.
    j.parse("c=1; Expires=not a date");
    EXPECT_EQ(cookiejar_getat(j.jar, 1)->vp, 0);
}

TEST(CookieTest, MaxAgeExpiresOnTheClock)
{
    Jar j;
    j.parse("a=1; Max-Age=0");
    j.parse("b=2; Max-Age=60");
    cookiejar_expire(j.jar);
    ASSERT_EQ(cookiejar_size(j.jar), 1);
    EXPECT_STREQ(cookiejar_getat(j.jar, 0)->name, "b");

    http_request_t* req = http_request_create();
    // The port is there on purpose: the cookie was set for sms.example.com and must still match a
    // request whose Host names a port.
    vbuf_append(&req->host, "sms.example.com:8080");
    vbuf_append(&req->url, "/bin/send");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformattedreply(j.jar, req, &out);
    std::string line = vbuf_tostring(&out);
    // The line carries the seconds left, not the Max-Age received, so 59 is right too when the
    // clock ticks between parsing and writing.
    EXPECT_TRUE(line == "Set-Cookie: b=2;Version=1;Max-Age=60\r\n" || line == "Set-Cookie: b=2;Version=1;Max-Age=59\r\n")
        << line;

    // 61 seconds on, the 60 seconds of b are over without waiting for them. The offset goes back
    // to 0 straight after, before later checks and tests read the clock.
    set_time_offset(61);
    cookiejar_expire(j.jar);
    set_time_offset(0);
    EXPECT_EQ(cookiejar_size(j.jar), 0);
    vbuf_freeptr(&out);
    http_request_free(req);
}

// A Max-Age past the clock's range or below it (a hostile server's
// value) keeps the cookie for as long as the clock goes, or ends it now.
TEST(CookieTest, MaxAgeOutsideTheClockIsHeldToIt)
{
    struct Case {
        const char* header;
        bool kept;
    };
    // The first value does not fit 64 bits at all. The second is the largest signed 64-bit number,
    // which would overflow once the present time is added to it, and the third is the smallest.
    const Case cases[] = {
        {"a=1; Max-Age=99999999999999999999999999", true},
        {"b=1; Max-Age=9223372036854775807", true},
        {"c=1; Max-Age=-9223372036854775808", false},
        {"d=1; Max-Age=-5", false},
    };
    for (const Case& c : cases) {
        Jar j;
        j.parse(c.header);
        ASSERT_EQ(cookiejar_size(j.jar), 1) << c.header;
        // Also for a negative Max-Age: a cookie that ends now still needs a positive vp, because 0
        // is what a cookie without a readable expiry holds.
        EXPECT_GT(cookiejar_getat(j.jar, 0)->vp, 0) << c.header;
        // One second on, an expiry set to the moment of parsing is surely past, while one held to
        // the clock's upper end is not.
        set_time_offset(1);
        cookiejar_expire(j.jar);
        set_time_offset(0);
        EXPECT_EQ(cookiejar_size(j.jar), c.kept ? 1 : 0) << c.header;
    }
}

TEST(CookieTest, SameCookieIsUpdated)
{
    Jar j;
    j.parse("a=1");
    j.parse("a=2");
    ASSERT_EQ(cookiejar_size(j.jar), 1);
    EXPECT_STREQ(cookiejar_getat(j.jar, 0)->value, "2");
    // The look-up takes the cookie's own path /bin/, not the request path /bin/send that it was
    // derived from.
    cookie_t* found = cookiejar_find(j.jar, "sms.example.com", "/bin/", "a");
    ASSERT_NE(found, nullptr);
    cookiejar_remove(j.jar, found);
    EXPECT_EQ(cookiejar_size(j.jar), 0);
}

/* A server cannot grow the jar without bound: beyond the cookies kept per
 * domain and in all, the least recently set or sent one goes. */
TEST(CookieTest, TheJarKeepsAtMostItsCapsLeastRecentlyUsedOutFirst)
{
    struct Case {
        const char* label;
        int domains;    /* servers setting cookies, one after another */
        int per_domain; /* cookies each of them sets */
        bool send;      /* the first cookie is sent once the server's cap is reached */
        int size;       /* cookies kept */
        bool first_kept;
    };
    // In the third case c0 is sent when the jar is full, so the ten cookies set after it push out
    // c1 to c10 instead. In the last, the ten extra servers outweigh what the division by 40
    // drops, so the total is exceeded; 40 must stay within the cap per domain, or that cap would
    // cut first.
    const Case cases[] = {
        {"one server within its cap", 1, COOKIEJAR_MAX_PER_DOMAIN, false, COOKIEJAR_MAX_PER_DOMAIN, true},
        {"one server beyond its cap", 1, 32000, false, COOKIEJAR_MAX_PER_DOMAIN, false},
        {"a cookie sent stays", 1, COOKIEJAR_MAX_PER_DOMAIN + 10, true, COOKIEJAR_MAX_PER_DOMAIN, true},
        {"many servers beyond the total", COOKIEJAR_MAX / 40 + 10, 40, false, COOKIEJAR_MAX, false},
    };
    for (const Case& c : cases) {
        Jar j;
        for (int d = 0; d < c.domains; d++) {
            std::string host = "s" + std::to_string(d) + ".example.com";
            for (int i = 0; i < c.per_domain; i++) {
                // At this point c0 up to the last cookie within the cap are set and the next one
                // would push c0 out. Only c0 lies under /first/, so this request sends and
                // refreshes it alone.
                if (c.send && i == COOKIEJAR_MAX_PER_DOMAIN) {
                    http_request_t* req = http_request_create();
                    vbuf_append(&req->host, host.c_str());
                    vbuf_append(&req->url, "/first/page");
                    vbuf_t out;
                    vbuf_init0(&out);
                    cookie_appendformatted(j.jar, req, &out);
                    EXPECT_STREQ(vbuf_tostring(&out), "Cookie: c0=\"v\"\r\n") << c.label;
                    vbuf_freeptr(&out);
                    http_request_free(req);
                }
                std::string line = "c" + std::to_string(i) + "=v; Path=" + (i == 0 ? "/first/" : "/other/");
                j.parse(line.c_str(), host.c_str(), "/");
            }
        }
        EXPECT_EQ(cookiejar_size(j.jar), c.size) << c.label;
        // The first cookie of server s0 is the oldest in the whole jar, so it tells for both caps
        // whether the least recent one went.
        EXPECT_EQ(cookiejar_find(j.jar, "s0.example.com", "/first/", "c0") != nullptr, c.first_kept) << c.label;
        std::string last = "c" + std::to_string(c.per_domain - 1);
        std::string last_host = "s" + std::to_string(c.domains - 1) + ".example.com";
        EXPECT_NE(cookiejar_find(j.jar, last_host.c_str(), "/other/", last.c_str()), nullptr)
            << c.label << ": the newest stays";
    }
}

// The version 1 cookie comes first, on a line with $Version, although SID was set earlier. SID has
// $Domain because it came with a Domain attribute, and the cookie of elsewhere.org must not
// appear.
TEST(CookieTest, RequestLinesByVersionAndDomain)
{
    Jar j;
    j.parse("SID=31d4; Path=/; Domain=.example.com");
    j.parse("$Version=\"1\"; Customer=\"WILE\"; $Path=\"/\"", "api.example.com", "/");
    j.parse("other=1; Path=/", "elsewhere.org", "/");
    http_request_t* req = http_request_create();
    vbuf_append(&req->host, "api.example.com");
    vbuf_append(&req->url, "/any/where");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformatted(j.jar, req, &out);
    EXPECT_STREQ(vbuf_tostring(&out),
                 "Cookie: $Version=\"1\";Customer=\"WILE\"\r\n"
                 "Cookie: SID=\"31d4\";$Domain=\".example.com\"\r\n");
    vbuf_freeptr(&out);
    http_request_free(req);
}

// A domain with a leading dot covers exactly one more label: sms.example.com matches .example.com,
// but a.b.example.com does not, as "a.b" has a dot itself. Without the leading dot only the same
// host matches.
TEST(CookieTest, DomainMatching)
{
    struct {
        const char* domain;
        const char* host;
        int match;
    } rows[] = {
        {".example.com", "sms.example.com", 1}, {".example.com", "a.b.example.com", 0},
        {"example.com", "example.com", 1},      {"example.com", "www.example.com", 0},
        {nullptr, "example.com", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cookie_domain_match(row.domain, row.host), row.match) << row.host;
}

TEST(CookieTest, NullJarDoesNothing)
{
    // Without a jar the result is still 1, the same as for a text that was read.
    EXPECT_EQ(cookieparse(nullptr, "a=1", "h", "/"), 1);
    cookiejar_expire(nullptr);
    EXPECT_EQ(cookiejar_find(nullptr, "h", "/", "a"), nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformatted(nullptr, nullptr, &out);
    cookie_appendformattedreply(nullptr, nullptr, &out);
    EXPECT_EQ(vbuf_length(&out), 0);
    cookiejar_free(nullptr);
}

// Our Set-Cookie lines as Python's http.cookies reads them.
TEST(CookieTest, SetCookieLinesReadByPython)
{
    Jar j;
    j.parse("SID=31d4; Path=/; Domain=.example.com; Max-Age=600");
    j.parse("lang=en; Path=/");
    http_request_t* req = http_request_create();
    vbuf_append(&req->host, "sms.example.com:443");
    vbuf_append(&req->url, "/bin/send");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformattedreply(j.jar, req, &out);
    // The slice at 12 cuts off "Set-Cookie: ", and the empty piece after the final line end is
    // skipped. Only the presence of max-age is printed, since the seconds left may have dropped
    // from 600 to 599.
    const char* script =
        "import http.cookies, sys\n"
        "for line in sys.argv[1].split('\\r\\n'):\n"
        "    if not line: continue\n"
        "    assert line.startswith('Set-Cookie: '), line\n"
        "    c = http.cookies.SimpleCookie(); c.load(line[12:])\n"
        "    for k, m in c.items(): print(k, m.value, m['domain'], m['max-age'] != '')\n";
    auto r = zektest::run_program({"/usr/bin/python3", "-c", script, vbuf_tostring(&out)});
    EXPECT_EQ(r.status, 0) << r.err;
    // The two blanks after "en" surround an empty domain: lang was set without a Domain attribute,
    // so its line names none.
    EXPECT_EQ(r.out, "SID 31d4 .example.com True\nlang en  False\n") << vbuf_tostring(&out);
    vbuf_freeptr(&out);
    http_request_free(req);
}

}  // namespace
