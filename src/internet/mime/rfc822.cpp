/*
 * Builds, splits, searches and frees lists of header fields, and converts between RFC 822 date
 * texts and clock times. Fields enter a list through rfc822_addfield, which copies both texts, so
 * callers may reuse their buffers at once. The block reader gathers folded lines into one pending
 * line and hands it to the splitter only when the next field begins or the block ends. Lookups
 * walk a list from its start, so the first of several equal names wins. The date functions do not
 * touch the lists.
 */
#include "internet/mime/rfc822.h"

#include <ctype.h>
#include <stdio.h>
#include <strings.h>

#include <climits>
#include <cstring>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"

namespace {

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ZoneRow {
    const char* name;
    int minutes; /* east of universal time */
};

/* The named zones of RFC 822; the military letters other than Z are
 * too ambiguous in practice and count as universal time. */
constexpr ZoneRow kZones[] = {
    {"GMT", 0},        {"UT", 0},         {"UTC", 0},        {"Z", 0},          {"EST", -5 * 60},
    {"EDT", -4 * 60},  {"CST", -6 * 60},  {"CDT", -5 * 60},  {"MST", -7 * 60},  {"MDT", -6 * 60},
    {"PST", -8 * 60},  {"PDT", -7 * 60},
};

/* Minutes east of universal time of a zone text. */
int zone_minutes(const char* zone)
{
    // The length is tested before the digits are read, so a short text such as +01 drops to the
    // table below and ends as universal time. For -0530, hh is 5 and mm is 30, which gives 330 and
    // then -330.
    if ((zone[0] == '+' || zone[0] == '-') && std::strlen(zone) >= 5) {
        for (int i = 1; i <= 4; i++)
            if (!isdigit(static_cast<unsigned char>(zone[i])))
                return 0;
        int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
        int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
        int minutes = hh * 60 + mm;
        return zone[0] == '-' ? -minutes : minutes;
    }
    for (const ZoneRow& row : kZones)
        if (strcasecmp(zone, row.name) == 0)
            return row.minutes;
    return 0;
}

}  // namespace

rfc822_headerfield_t* rfc822_headerfield_create(const char* key, const char* value)
{
    auto* field = static_cast<rfc822_headerfield_t*>(zek_calloc(1, sizeof(rfc822_headerfield_t)));
    field->key = key ? xstrdup(key) : nullptr;
    field->value = value ? xstrdup(value) : nullptr;
    return field;
}

void rfc822_headerfield_free(void* element)
{
    auto* field = static_cast<rfc822_headerfield_t*>(element);
    if (!field)
        return;
    zek_free(field->key);
    zek_free(field->value);
    zek_free(field);
}

// The result is a truth value, 1 for equal, the reverse of what strcasecmp gives. A field without
// a key matches no name.
int rfc822_headerfield_cmp(const rfc822_headerfield_t* field, const char* name)
{
    return field && field->key && name && strcasecmp(field->key, name) == 0;
}

int rfc822_headerfield_cmpornull(const rfc822_headerfield_t* field, const char* name)
{
    if (!name || !*name)
        return 1;
    return rfc822_headerfield_cmp(field, name);
}

// Takes the address of the caller's pointer because the first field creates the list.
void rfc822_addfield(pbuf_t** list, const char* key, const char* value)
{
    if (!*list)
        *list = pbuf_create(4, 0, rfc822_headerfield_free);
    auto* field = rfc822_headerfield_create(key, value);
    /* Credentials never reach a log. */
    bool secret =
        rfc822_headerfield_cmp(field, "Authorization") || rfc822_headerfield_cmp(field, "Proxy-Authorization");
    xlog(LOG_DEBUG, "%s: Adding key `%s' -> `%s'\n", __func__, key ? key : "", secret ? "****" : value ? value : "");
    pbuf_append(*list, field);
}

void rfc822_splitandadd(pbuf_t** list, const vbuf_t* line, vbuf_t* keybuf, vbuf_t* valuebuf)
{
    // rfc822_readheaders passes an empty pending line before its first field; this return keeps
    // that from adding a blank field.
    int len = vbuf_length(line);
    if (len == 0)
        return;
    const char* text = vbuf_tostring(line);
    const char* colon = static_cast<const char*>(std::memchr(text, ':', len));
    vbuf_init(keybuf);
    vbuf_init(valuebuf);
    // Only the first colon splits, so "a:b:c" gives key "a" and value "b:c". A colon in the first
    // column meets neither branch and adds a field with empty texts.
    if (!colon) {
        vbuf_append2(keybuf, text, len);
    } else if (colon > text) {
        vbuf_append2(keybuf, text, static_cast<int>(colon - text));
        const char* v = colon + 1;
        const char* end = text + len;
        while (v < end && isspace(static_cast<unsigned char>(*v)))
            v++;
        vbuf_append2(valuebuf, v, static_cast<int>(end - v));
    }
    rfc822_addfield(list, vbuf_tostring(keybuf), vbuf_tostring(valuebuf));
}

pbuf_t* rfc822_readheaders(BUFF* fb, const deadline_t* deadline)
{
    pbuf_t* list = nullptr;
    vbuf_t line, pending, key, value;
    vbuf_init0(&line);
    vbuf_init0(&pending);
    vbuf_init0(&key);
    vbuf_init0(&value);
    bool failed = false;
    for (;;) {
        int r = vbuf_readline(&line, fb, deadline);
        if (r < 0) {
            failed = true;
            break;
        }
        // Ends the block without an error, so the pending field is still added after the loop.
        if (r < 2)
            break;
        if (isspace(static_cast<unsigned char>(vbuf_tostring(&line)[0]))) {
            // The continuation is appended with its leading white space, which keeps the joined
            // words apart.
            vbuf_appendbuf(&pending, &line);
            continue;
        }
        // Only a line that starts a new field shows that the pending one is complete, so each
        // field is split one line late. Pending is cleared afterwards, or the two fields would run
        // together.
        rfc822_splitandadd(&list, &pending, &key, &value);
        vbuf_init(&pending);
        vbuf_appendbuf(&pending, &line);
    }
    // The last field has no following line to trigger its split.
    if (!failed)
        rfc822_splitandadd(&list, &pending, &key, &value);
    vbuf_freeptr(&line);
    vbuf_freeptr(&pending);
    vbuf_freeptr(&key);
    vbuf_freeptr(&value);
    if (failed) {
        pbuf_free(list);
        return nullptr;
    }
    return list;
}

rfc822_headerfield_t* rfc822_findheader(const pbuf_t* list, const char* name)
{
    if (!list || !name)
        return nullptr;
    for (int i = 0; i < list->used; i++) {
        auto* field = static_cast<rfc822_headerfield_t*>(list->ptr[i]);
        if (rfc822_headerfield_cmp(field, name))
            return field;
    }
    return nullptr;
}

rfc822_headerfield_t* rfc822_findheaderornull(const pbuf_t* list, const char* name)
{
    if (name && *name)
        return rfc822_findheader(list, name);
    return static_cast<rfc822_headerfield_t*>(pbuf_getat(list, 0));
}

void smtp_append_date(vbuf_t* buffer)
{
    time_t now = xgetsecs2(__func__);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[64];
    // The fixed English tables keep the date independent of the locale, which strftime would
    // follow. tm_wday counts from Sunday and tm_mon from 0, matching the table order.
    snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    vbuf_append(buffer, text);
}

time_t mm7_parsedate(const char* text)
{
    if (!text)
        return 0;
    char weekday[11] = "", month[11] = "", zone[21] = "";
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    // Each width is one less than its array, leaving room for the NUL. The weekday must be present
    // but is not checked against the date.
    int n = sscanf(text, "%10[^,], %d %10s %d %d:%d:%d %20s", weekday, &day, month, &year, &hh, &mm, &ss, zone);
    xlog(LOG_DEBUG, "%s: n=%d s1=%s, s2=%s, s3=%s, v1=%d, v2=%d, v3=%d, v4=%d, v5=%d\n", __func__, n, weekday,
         month, zone, day, year, hh, mm, ss);
    if (n < 8)
        return 0;
    int mon = -1;
    for (int i = 0; i < 12; i++)
        if (strcasecmp(month, kMonths[i]) == 0) {
            mon = i;
            break;
        }
    /* The calendar counts years from 1900 in an int: a year below what
     * that can hold is no date. */
    if (mon < 0 || year < INT_MIN + 1900)
        return 0;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // A zone east of universal time is ahead of it, so its minutes are subtracted: 09:05:07 +0100
    // becomes 08:05:07, and 09:05:07 EST, at -300 minutes, becomes 14:05:07.
    return timegm(&tm) - static_cast<time_t>(zone_minutes(zone)) * 60;
}
