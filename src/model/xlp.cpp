#include "model/xlp.h"

#include <tcutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/mem.h"
#include "base/zonetime.h"

namespace {

struct KeywordRow {
    int key;
    const char* keyword;
    int flags;
};

/* The keyword dictionary: every named key with its flags. Keys missing
 * here are valid but unnamed. */
#define KEYWORD_ROW(number, keyword, flags) {number, #keyword, flags},
constexpr KeywordRow keyword_table[] = {XLP_KEYS(KEYWORD_ROW)};
#undef KEYWORD_ROW

/* Slots of the key index: every key of the table is below this. */
constexpr int KEY_SLOTS = 230;

constexpr bool keys_fit_slots()
{
    for (const KeywordRow& row : keyword_table)
        if (row.key <= 0 || row.key >= KEY_SLOTS)
            return false;
    return true;
}
static_assert(keys_fit_slots(), "a keyword row lies outside the key index");

constexpr int MIN_OPTIONS = 8;

constexpr const char* status_names[] = {
    "UNKNOWN", "DELIVERED", "INPROCESS", "FAILED", "DELETED", "EXPIRED",
    "REJECTED", "CANCELED", "QUEUED", "ORPHANED", "RELAYED", "UNKNOWN",
};

struct OperationName {
    int op;
    const char* name;
    const char* response;
};

constexpr OperationName operation_names[] = {
    {1, "LOGON", "LOGON_RESP"},
    {2, "SENDMESSAGE", "SENDMESSAGE_RESP"},
    {3, "LOGOFF", "LOGOFF_RESP"},
    {4, "BEGINBATCH", "BEGINBATCH_RESP"},
    {5, "ENDBATCH", "ENDBATCH_RESP"},
    {6, "GETCONNECTORINFO", "GETCONNECTORINFO_RESP"},
    {7, "REFRESH", "REFRESH_RESP"},
    {8, "GETCONNECTORQUEUE", "GETCONNECTORQUEUE_RESP"},
    {9, "GETORPHANS", "GETORPHANS_RESP"},
    {10, "QUERYMESSAGE", "QUERYMESSAGE_RESP"},
    {11, "DELETEMESSAGE", "DELETEMESSAGE_RESP"},
    {12, "MODIFYMESSAGE", "MODIFYMESSAGE_RESP"},
    {13, "KEEPALIVE", "KEEPALIVE_RESP"},
    {14, "GETROUTELOG", "GETROUTELOG_RESP"},
    {20, "PBCREATE", "PBCREATE_RESP"},
    {21, "PBDELETE", "PBDELETE_RESP"},
    {22, "PBADD", "PBADD_RESP"},
    {23, "PBUPDATE", "PBUPDATE_RESP"},
    {24, "PBREMOVE", "PBREMOVE_RESP"},
    {25, "PBLIST", "PBLIST_RESP"},
    {26, "REQUESTMESSAGE", "REQUESTMESSAGE_RESP"},
    {27, "CONNECTORHOLD", "CONNECTORHOLD_RESP"},
    {28, "DBREQUEST", "DBREQUEST_RESP"},
    {29, "GETFIRSTMESSAGE", "GETFIRSTMESSAGE_RESP"},
    {30, "CONFIRMMESSAGE", "CONFIRMMESSAGE_RESP"},
    {31, "GETDBINFO", "GETDBINFO_RESP"},
    {32, "RELOAD", "RELOAD_RESP"},
    {33, "MOVEMESSAGE", "MOVEMESSAGE_RESP"},
    {34, "FORCECLOSE", "FORCECLOSE_RESP"},
    {35, "RESCHEDULEMESSAGE", "RESCHEDULEMESSAGE_RESP"},
    {36, "GETPLUGININFO", "GETPLUGININFO_RESP"},
    {37, "GETGROUPINFO", "GETGROUPINFO_RESP"},
    {38, "GETVELTRUMINFO", "GETVELTRUMINFO_RESP"},
};

/* The dictionary, built once before threads run. */
pbuf_t* kwh_bykey;
TCMAP* kwh_byname;

void kwh_free(void* p)
{
    auto* kwh = static_cast<xlp_kwh_t*>(p);
    zek_free(kwh->keyword);
    zek_free(kwh);
}

void xlp_addkeyword(int key, const char* keyword, int flags)
{
    auto* kwh = static_cast<xlp_kwh_t*>(zek_calloc(1, sizeof(xlp_kwh_t)));
    kwh->key = key;
    kwh->keyword = xstrdup(keyword);
    kwh->system = flags;
    pbuf_putat(kwh_bykey, key, kwh);
    tcmapput(kwh_byname, kwh->keyword, static_cast<int>(std::strlen(kwh->keyword)), &kwh, sizeof kwh);
}

enum class Number { none, overflow, ok };

/* The whole text read as a number with base prefix (decimal, 0x
 * hexadecimal, leading-0 octal), within the int range. */
Number parse_key_number(const char* text, int* out)
{
    if (!*text)
        return Number::none;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (end == text || *end)
        return Number::none;
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return Number::overflow;
    *out = static_cast<int>(value);
    return Number::ok;
}

/* The leading decimal number of text (white space and a sign allowed),
 * saturated to 64 bits; false when no digit leads. */
bool leading_decimal(const char* text, int64_t* out)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = *p - '0';
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    *out = negative ? (value == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(value)) : int64_t(value);
    return true;
}

int clamp_int(int64_t value)
{
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool is_present(const xlp_option_t* option)
{
    return option && !(option->flags & XLP_OPTION_DELETED);
}

/* A changed value moves a stored option to UPDATED. */
void note_change(xlp_option_t* option)
{
    if (option->state != XLP_STATE_NEW)
        option->state = XLP_STATE_UPDATED;
}

void set_number_text(xlp_option_t* option, int64_t value)
{
    vbuf_init(&option->vbuf);
    vbuf_appendint64(&option->vbuf, value);
}

/* Stores a number of the given type; the same value again changes
 * nothing, so a saved option stays SAVED. */
template <typename T>
void set_number(xlp_option_t* option, xlp_type_t type, T& slot, T value)
{
    option->flags &= ~XLP_OPTION_DELETED;
    if (option->valuetype == type && slot == value)
        return;
    option->valuetype = type;
    slot = value;
    set_number_text(option, value);
    note_change(option);
}

void option_release(void* p) { xlp_option_free(static_cast<xlp_option_t*>(p)); }

xlp_option_t* append_new(xlp_oh_t* oh, int key)
{
    if (!oh || key <= 0)
        return nullptr;
    xlp_options_ensure(oh, 1);
    xlp_option_t* option = xlp_option_create(key);
    oh->options[oh->noptions++] = option;
    return option;
}

int find_index(const xlp_oh_t* oh, int key)
{
    if (!oh)
        return -1;
    for (int i = 0; i < oh->noptions; i++)
        if (oh->options[i]->key == key)
            return i;
    return -1;
}

/* The first entry with the key, deleted ones included, or a new one. */
xlp_option_t* replace_target(xlp_oh_t* oh, int key)
{
    int i = find_index(oh, key);
    return i >= 0 ? oh->options[i] : append_new(oh, key);
}

/* The one step of every typed creator, initialiser, appender and
 * replacer: give the option (NULL ignored) its value through the setter
 * of its type. */
template <auto Set, typename... Value>
xlp_option_t* set_value(xlp_option_t* option, Value... value)
{
    Set(option, value...);
    return option;
}

xlp_option_t* init_key(xlp_option_t* option, int key)
{
    xlp_option_init_with_key(option, key);
    return option;
}

/* Custom option: one length byte n, n bytes of name, the value. */
void print_custom(const vbuf_t* text, vbuf_t* out, int flags)
{
    int len = vbuf_length(text);
    auto* bytes = reinterpret_cast<const unsigned char*>(vbuf_tostring(text));
    if (len < 1 || bytes[0] > len - 1)
        return;
    int namelen = bytes[0];
    const unsigned char* value = bytes + 1 + namelen;
    int valuelen = len - 1 - namelen;
    vbuf_append2(out, bytes + 1, namelen);
    if (flags & XLP_FLAG_CUSTOM_OPTION_FOR_MIME) {
        vbuf_append(out, ": ");
        vbuf_append2(out, value, valuelen);
    } else {
        vbuf_appendbyte(out, '=');
        vbuf_appendurldata2(out, value, valuelen);
    }
}

void append_name(vbuf_t* vbuf, const char* name, int key)
{
    if (name) {
        vbuf_append(vbuf, name);
    } else {
        vbuf_appendbyte(vbuf, '?');
        vbuf_appendint(vbuf, key);
    }
    vbuf_appendbyte(vbuf, ':');
}

bool is_listed(const int* keys, int key)
{
    for (; keys && *keys != -1; keys++)
        if (*keys == key)
            return true;
    return false;
}

} // namespace

/* Keyword dictionary. */

int xlp_init_options(void)
{
    if (kwh_bykey)
        return 0;
    kwh_bykey = pbuf_create(KEY_SLOTS, 0, kwh_free);
    kwh_byname = tcmapnew2(KEY_SLOTS * 2);
    for (const auto& row : keyword_table)
        xlp_addkeyword(row.key, row.keyword, row.flags);
    return 0;
}

void xlp_options_shutdown(void)
{
    if (kwh_byname)
        tcmapdel(kwh_byname);
    kwh_byname = nullptr;
    pbuf_free(kwh_bykey);
    kwh_bykey = nullptr;
}

xlp_kwh_t* xlp_getkwhfromkey(int key)
{
    return static_cast<xlp_kwh_t*>(pbuf_getat(kwh_bykey, key));
}

const char* xlp_getkeyword(int key)
{
    xlp_kwh_t* kwh = xlp_getkwhfromkey(key);
    return kwh ? kwh->keyword : nullptr;
}

const char* xlp_getkeyword2(int key, char* kwname)
{
    const char* keyword = xlp_getkeyword(key);
    if (keyword) {
        if (kwname)
            std::snprintf(kwname, XLP_KEYWORD_MAX, "%s", keyword);
        return keyword;
    }
    if (!kwname)
        return nullptr;
    std::snprintf(kwname, XLP_KEYWORD_MAX, "0x%x", static_cast<unsigned>(key));
    return kwname;
}

xlp_kwh_t* xlp_getkwh(const char* text)
{
    if (!text || !kwh_byname)
        return nullptr;
    int size = 0;
    const void* found = tcmapget(kwh_byname, text, static_cast<int>(std::strlen(text)), &size);
    if (found && size == sizeof(xlp_kwh_t*)) {
        xlp_kwh_t* kwh;
        std::memcpy(&kwh, found, sizeof kwh);
        return kwh;
    }
    int key = 0;
    return parse_key_number(text, &key) == Number::ok ? xlp_getkwhfromkey(key) : nullptr;
}

int xlp_getkey(const char* text)
{
    if (!text)
        return 0;
    if (xlp_kwh_t* kwh = xlp_getkwh(text))
        return kwh->key;
    int key = 0;
    switch (parse_key_number(text, &key)) {
    case Number::ok:
        return key;
    case Number::overflow:
        return -1;
    default:
        return 0;
    }
}

int xlp_option_key_get(const char* text) { return xlp_getkey(text); }

int xlp_issystemkwh(const xlp_kwh_t* kwh) { return kwh ? kwh->system & XLP_KWH_SYSTEM : 0; }

int xlp_isdbcolumnkwh(const xlp_kwh_t* kwh) { return kwh && (kwh->system & XLP_KWH_DBCOLUMN) ? 1 : 0; }

int xlp_is_user_settable(const xlp_kwh_t* kwh)
{
    if (!kwh || !xlp_issystemkwh(kwh))
        return 1;
    switch (kwh->key) {
    case XLP_KEY_ROUTE:
    case XLP_KEY_XUSERNAME:
    case XLP_KEY_CHARGE:
    case XLP_KEY_CHARGE_COST:
    case XLP_KEY_CHARGE_RESELLER:
        return 1;
    default:
        return 0;
    }
}

const char* xlp_getstatusstr(int status)
{
    if (status < XLP_STATUS_FIRST || status > XLP_STATUS_LAST)
        return "UNKNOWN";
    return status_names[status];
}

int xlp_getstatus(const char* text)
{
    if (!text)
        return XLP_STATUS_UNKNOWN;
    if (*text && std::strspn(text, "0123456789") == std::strlen(text)) {
        int64_t value = 0;
        leading_decimal(text, &value);
        return clamp_int(value);
    }
    for (int status = XLP_STATUS_FIRST; status <= XLP_STATUS_LAST; status++)
        if (strcasecmp(text, status_names[status]) == 0)
            return status;
    return XLP_STATUS_NOT_SET;
}

const char* xlp_opname(int op)
{
    bool response = op > 100;
    int request = response ? op - 100 : op;
    for (const auto& row : operation_names)
        if (row.op == request)
            return response ? row.response : row.name;
    return "UNKNOWN";
}

/* Counts of the heap options and option sets made and freed, for
 * dumpstats. Each thread counts on its own, so the options of every
 * message cost no shared cache line, and adds its counts to the totals
 * when it ends; at shutdown only the main thread is left. */
namespace {

enum Count { kOptionsMade, kOptionsFreed, kSetsMade, kSetsFreed, kCounts };

std::atomic<unsigned long long> totals[kCounts];

struct ThreadCounts {
    unsigned long long n[kCounts] = {};
    ~ThreadCounts()
    {
        for (int i = 0; i < kCounts; i++)
            totals[i].fetch_add(n[i], std::memory_order_relaxed);
    }
};
thread_local ThreadCounts counts;

void count(Count c) { counts.n[c]++; }
unsigned long long total(Count c) { return totals[c].load(std::memory_order_relaxed) + counts.n[c]; }

}  // namespace

void dumpstats(void)
{
    unsigned long long made = total(kOptionsMade), freed = total(kOptionsFreed);
    unsigned long long sets_made = total(kSetsMade), sets_freed = total(kSetsFreed);
    /* The counts are a check of the server's own bookkeeping: the line
     * says what they come to, so that it does not read as a fault. */
    unsigned long long kept = (made > freed ? made - freed : 0) + (sets_made > sets_freed ? sets_made - sets_freed : 0);
    std::printf("zekd: %llu options made, %llu freed; %llu option sets made, %llu freed: ", made, freed, sets_made,
                sets_freed);
    if (kept == 0)
        std::printf("all option records released\n");
    else
        std::printf("%llu option records not released\n", kept);
    std::fflush(stdout);
}

/* One option. */

xlp_option_t* xlp_option_create(int key)
{
    count(kOptionsMade);
    auto* option = static_cast<xlp_option_t*>(zek_malloc(sizeof(xlp_option_t)));
    xlp_option_init_with_key(option, key);
    return option;
}

void xlp_option_init(xlp_option_t* option) { xlp_option_init_with_key(option, 0); }

void xlp_option_init_with_key(xlp_option_t* option, int key)
{
    if (!option)
        return;
    option->valuetype = XLP_TYPE_NONE;
    option->state = XLP_STATE_NEW;
    option->flags = XLP_OPTION_DELETED;
    option->key = key;
    option->u.value64 = 0;
    vbuf_init0(&option->vbuf);
}

void xlp_option_clear(xlp_option_t* option)
{
    if (!option)
        return;
    vbuf_freeptr(&option->vbuf);
    vbuf_init0(&option->vbuf);
}

void xlp_option_free(xlp_option_t* option)
{
    if (!option)
        return;
    count(kOptionsFreed);
    vbuf_freeptr(&option->vbuf);
    zek_free(option);
}

void xlp_option_setint(xlp_option_t* option, int value)
{
    if (option)
        set_number(option, XLP_TYPE_INT, option->u.value, value);
}

void xlp_option_setint64(xlp_option_t* option, int64_t value)
{
    if (option)
        set_number(option, XLP_TYPE_INT64, option->u.value64, value);
}

void xlp_option_settime(xlp_option_t* option, time_t value)
{
    if (option)
        set_number(option, XLP_TYPE_TIME, option->u.tm, value);
}

void xlp_option_setstring(xlp_option_t* option, const void* bytes, int len)
{
    if (!option)
        return;
    option->flags &= ~XLP_OPTION_DELETED;
    if (!bytes) {
        bool same_length = len == vbuf_length(&option->vbuf);
        option->valuetype = XLP_TYPE_STRING;
        vbuf_init(&option->vbuf);
        if (!same_length)
            note_change(option);
        return;
    }
    if (len < 0)
        len = static_cast<int>(std::strlen(static_cast<const char*>(bytes)));
    if (option->valuetype == XLP_TYPE_STRING && vbuf_length(&option->vbuf) == len &&
        std::memcmp(vbuf_tostring(&option->vbuf), bytes, len) == 0)
        return;
    option->valuetype = XLP_TYPE_STRING;
    vbuf_init(&option->vbuf);
    vbuf_append2(&option->vbuf, bytes, len);
    note_change(option);
}

xlp_option_t* xlp_option_create_int(int key, int value)
{
    return set_value<xlp_option_setint>(xlp_option_create(key), value);
}

xlp_option_t* xlp_option_create_int64(int key, int64_t value)
{
    return set_value<xlp_option_setint64>(xlp_option_create(key), value);
}

xlp_option_t* xlp_option_create_time(int key, time_t value)
{
    return set_value<xlp_option_settime>(xlp_option_create(key), value);
}

xlp_option_t* xlp_option_create_string(int key, const void* bytes, int len)
{
    return set_value<xlp_option_setstring>(xlp_option_create(key), bytes, len);
}

void xlp_option_init_int(xlp_option_t* option, int key, int value)
{
    set_value<xlp_option_setint>(init_key(option, key), value);
}

void xlp_option_init_time(xlp_option_t* option, int key, time_t value)
{
    set_value<xlp_option_settime>(init_key(option, key), value);
}

void xlp_option_init_string(xlp_option_t* option, int key, const void* bytes, int len)
{
    set_value<xlp_option_setstring>(init_key(option, key), bytes, len);
}

void xlp_option_init_from(xlp_option_t* dest, const xlp_option_t* source)
{
    if (!dest)
        return;
    xlp_option_init_with_key(dest, source ? source->key : 0);
    if (!source || source->valuetype == XLP_TYPE_NONE)
        return;
    dest->valuetype = source->valuetype;
    dest->u = source->u;
    vbuf_appendbuf(&dest->vbuf, &source->vbuf);
    dest->flags &= ~XLP_OPTION_DELETED;
}

xlp_option_t* xlp_option_dup(const xlp_option_t* option)
{
    if (!option)
        return nullptr;
    xlp_option_t* copy = xlp_option_create(option->key);
    copy->valuetype = option->valuetype;
    copy->state = option->state;
    copy->flags = option->flags;
    copy->u = option->u;
    vbuf_appendbuf(&copy->vbuf, &option->vbuf);
    return copy;
}

void xlp_option_setstate(xlp_option_t* option, xlp_state_t state)
{
    if (!option)
        return;
    if (option->state == XLP_STATE_NEW && state == XLP_STATE_UPDATED)
        return;
    option->state = state;
}

void xlp_option_setdeleted(xlp_option_t* option, int on)
{
    if (!option)
        return;
    if (on)
        option->flags |= XLP_OPTION_DELETED;
    else
        option->flags &= ~XLP_OPTION_DELETED;
}

int xlp_option_isdeleted(const xlp_option_t* option)
{
    return option && (option->flags & XLP_OPTION_DELETED) ? 1 : 0;
}

const char* xlp_option_get2(const xlp_option_t* option, int* len)
{
    if (!is_present(option)) {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = vbuf_length(&option->vbuf);
    return vbuf_tostring(&option->vbuf);
}

const char* xlp_option_get(const xlp_option_t* option) { return xlp_option_get2(option, nullptr); }

int xlp_option_getint(const xlp_option_t* option, int defval)
{
    if (!is_present(option))
        return defval;
    switch (option->valuetype) {
    case XLP_TYPE_INT:
        return option->u.value;
    case XLP_TYPE_TIME:
        return static_cast<int>(static_cast<uint32_t>(option->u.tm));
    case XLP_TYPE_INT64:
        return clamp_int(option->u.value64);
    case XLP_TYPE_STRING: {
        int64_t value = 0;
        return leading_decimal(vbuf_tostring(&option->vbuf), &value) ? clamp_int(value) : defval;
    }
    default:
        return defval;
    }
}

int64_t xlp_option_getint64(const xlp_option_t* option, int64_t defval)
{
    if (!is_present(option))
        return defval;
    switch (option->valuetype) {
    case XLP_TYPE_INT:
        return option->u.value;
    case XLP_TYPE_TIME:
        return option->u.tm;
    case XLP_TYPE_INT64:
        return option->u.value64;
    case XLP_TYPE_STRING: {
        int64_t value = 0;
        return leading_decimal(vbuf_tostring(&option->vbuf), &value) ? value : defval;
    }
    default:
        return defval;
    }
}

time_t xlp_option_gettime(const xlp_option_t* option, time_t defval)
{
    return static_cast<time_t>(xlp_option_getint64(option, defval));
}

/* Option sets. */

void xlp_oh_init(xlp_oh_t* oh, int size)
{
    if (!oh)
        return;
    if (size < MIN_OPTIONS)
        size = MIN_OPTIONS;
    oh->options = static_cast<xlp_option_t**>(zek_calloc(size, sizeof(xlp_option_t*)));
    oh->noptions = 0;
    oh->maxoptions = size;
    oh->flags = 0;
}

xlp_oh_t* xlp_options_alloc(int size)
{
    if (size < 0)
        return nullptr;
    count(kSetsMade);
    auto* oh = static_cast<xlp_oh_t*>(zek_malloc(sizeof(xlp_oh_t)));
    xlp_oh_init(oh, size);
    return oh;
}

void xlp_oh_clear(xlp_oh_t* oh)
{
    if (!oh)
        return;
    for (int i = 0; i < oh->noptions; i++)
        xlp_option_free(oh->options[i]);
    oh->noptions = 0;
}

void xlp_oh_destroy(xlp_oh_t* oh)
{
    if (!oh)
        return;
    xlp_oh_clear(oh);
    zek_free(oh->options);
    oh->options = nullptr;
    oh->maxoptions = 0;
}

void xlp_options_free(xlp_oh_t* oh)
{
    if (!oh)
        return;
    count(kSetsFreed);
    xlp_oh_destroy(oh);
    zek_free(oh);
}

void xlp_options_ensure(xlp_oh_t* oh, int wanted)
{
    if (!oh || wanted <= 0)
        return;
    if (!oh->options) {
        int flags = oh->flags;
        xlp_oh_init(oh, wanted);
        oh->flags = flags;
    }
    if (oh->noptions + wanted < oh->maxoptions)
        return;
    int grown = oh->maxoptions + std::max(wanted, oh->maxoptions / 2 + 2);
    oh->options = static_cast<xlp_option_t**>(zek_realloc(oh->options, grown * sizeof(xlp_option_t*)));
    std::fill(oh->options + oh->maxoptions, oh->options + grown, nullptr);
    oh->maxoptions = grown;
}

void xlp_oh_add0(xlp_oh_t* oh, xlp_option_t* option)
{
    if (!option)
        return;
    if (!oh) {
        xlp_option_free(option);
        return;
    }
    xlp_options_ensure(oh, 1);
    oh->options[oh->noptions++] = option;
}

xlp_option_t* xlp_option_add2(xlp_oh_t* oh, int key, const void* bytes, int len)
{
    return set_value<xlp_option_setstring>(append_new(oh, key), bytes, bytes ? len : 0);
}

xlp_option_t* xlp_option_add(xlp_oh_t* oh, int key, const char* text) { return xlp_option_add2(oh, key, text, -1); }

xlp_option_t* xlp_option_addbuf(xlp_oh_t* oh, int key, const vbuf_t* value)
{
    return xlp_option_add2(oh, key, vbuf_notnull(value), vbuf_length(value));
}

xlp_option_t* xlp_option_addint(xlp_oh_t* oh, int key, int value)
{
    return set_value<xlp_option_setint>(append_new(oh, key), value);
}

xlp_option_t* xlp_option_addint64(xlp_oh_t* oh, int key, int64_t value)
{
    return set_value<xlp_option_setint64>(append_new(oh, key), value);
}

xlp_option_t* xlp_option_addtime(xlp_oh_t* oh, int key, time_t value)
{
    return set_value<xlp_option_settime>(append_new(oh, key), value);
}

xlp_option_t* xlp_option_addtm(xlp_oh_t* oh, int key, const struct tm* tm)
{
    if (!tm)
        return nullptr;
    return xlp_option_addtime(oh, key, time_mklocal(tm));
}

xlp_option_t* xlp_option_replace2(xlp_oh_t* oh, int key, const void* bytes, int len)
{
    return set_value<xlp_option_setstring>(replace_target(oh, key), bytes, bytes ? len : 0);
}

xlp_option_t* xlp_option_replace(xlp_oh_t* oh, int key, const char* text)
{
    if (!text) {
        xlp_option_delete(oh, key);
        return nullptr;
    }
    return xlp_option_replace2(oh, key, text, -1);
}

xlp_option_t* xlp_option_replaceint(xlp_oh_t* oh, int key, int value)
{
    return set_value<xlp_option_setint>(replace_target(oh, key), value);
}

xlp_option_t* xlp_option_replaceint64(xlp_oh_t* oh, int key, int64_t value)
{
    return set_value<xlp_option_setint64>(replace_target(oh, key), value);
}

xlp_option_t* xlp_option_replacetime(xlp_oh_t* oh, int key, time_t value)
{
    return set_value<xlp_option_settime>(replace_target(oh, key), value);
}

void xlp_oh_replace0(xlp_oh_t* oh, xlp_option_t* option)
{
    if (!option)
        return;
    int i = find_index(oh, option->key);
    if (i < 0) {
        xlp_oh_add0(oh, option);
        return;
    }
    if (oh->options[i] != option)
        xlp_option_free(oh->options[i]);
    oh->options[i] = option;
}

void xlp_option_delete(xlp_oh_t* oh, int key)
{
    if (!oh || key == 0)
        return;
    int i = 0;
    while (i < oh->noptions) {
        xlp_option_t* option = oh->options[i];
        if (option->key != key) {
            i++;
        } else if (option->state == XLP_STATE_NEW) {
            xlp_option_free(option);
            oh->options[i] = oh->options[--oh->noptions];
            oh->options[oh->noptions] = nullptr;
        } else {
            option->flags |= XLP_OPTION_DELETED;
            i++;
        }
    }
}

xlp_option_t* xlp_option_getraw(const xlp_oh_t* oh, int key, int deletedok)
{
    if (!oh)
        return nullptr;
    for (int i = 0; i < oh->noptions; i++) {
        xlp_option_t* option = oh->options[i];
        if (option->key == key && (deletedok || is_present(option)))
            return option;
    }
    return nullptr;
}

xlp_option_t* xlp_option_get0(const xlp_oh_t* oh, int key) { return xlp_option_getraw(oh, key, 0); }

xlp_option_t* xlp_oh_get_deleted(const xlp_oh_t* oh, int key)
{
    if (!oh)
        return nullptr;
    for (int i = 0; i < oh->noptions; i++) {
        xlp_option_t* option = oh->options[i];
        if (option->key == key && !is_present(option))
            return option;
    }
    return nullptr;
}

const char* xlp_oh_get2(const xlp_oh_t* oh, int key, int* len) { return xlp_option_get2(xlp_option_get0(oh, key), len); }

const char* xlp_oh_get(const xlp_oh_t* oh, int key) { return xlp_option_get(xlp_option_get0(oh, key)); }

int xlp_oh_getint(const xlp_oh_t* oh, int key, int defval) { return xlp_option_getint(xlp_option_get0(oh, key), defval); }

int64_t xlp_oh_getint64(const xlp_oh_t* oh, int key, int64_t defval)
{
    return xlp_option_getint64(xlp_option_get0(oh, key), defval);
}

time_t xlp_oh_gettime(const xlp_oh_t* oh, int key, time_t defval)
{
    return xlp_option_gettime(xlp_option_get0(oh, key), defval);
}

int xlp_option_getpbuf(const xlp_oh_t* oh, int key, pbuf_t* pbuf)
{
    if (!oh || !pbuf)
        return 0;
    int count = 0;
    for (int i = 0; i < oh->noptions; i++) {
        xlp_option_t* option = oh->options[i];
        if (option->key == key && is_present(option)) {
            pbuf_append(pbuf, const_cast<char*>(vbuf_tostring(&option->vbuf)));
            count++;
        }
    }
    return count;
}

void xlp_option_add2pbuf2(pbuf_t** pbuf, int key, const void* bytes, int len)
{
    if (!pbuf)
        return;
    if (!*pbuf)
        *pbuf = pbuf_create(4, 0, option_release);
    pbuf_append(*pbuf, xlp_option_create_string(key, bytes, bytes ? len : 0));
}

void xlp_option_add2pbuf(pbuf_t** pbuf, int key, const char* text)
{
    if (text)
        xlp_option_add2pbuf2(pbuf, key, text, -1);
}

xlp_oh_t* xlp_oh_duplicate(const xlp_oh_t* oh)
{
    if (!oh || !oh->options)
        return nullptr;
    xlp_oh_t* copy = xlp_options_alloc(oh->noptions);
    for (int i = 0; i < oh->noptions; i++)
        xlp_oh_add0(copy, xlp_option_dup(oh->options[i]));
    return copy;
}

void xlp_oh_copy(const char* id, const xlp_oh_t* qeoh, xlp_oh_t* oh)
{
    if (!oh)
        return;
    if (id)
        xlp_option_add(oh, XLP_KEY_ID, id);
    if (!qeoh)
        return;
    for (int i = 0; i < qeoh->noptions; i++) {
        const xlp_option_t* option = qeoh->options[i];
        if (option->key > 0 && is_present(option))
            xlp_oh_add0(oh, xlp_option_dup(option));
    }
}

void xlp_oh_sort(xlp_oh_t* oh)
{
    if (!oh || !oh->options)
        return;
    std::stable_sort(oh->options, oh->options + oh->noptions,
                     [](const xlp_option_t* a, const xlp_option_t* b) { return a->key < b->key; });
}

void xlp_oh_saved(xlp_oh_t* oh)
{
    if (!oh)
        return;
    for (int i = 0; i < oh->noptions; i++) {
        xlp_option_t* option = oh->options[i];
        if (option->key > 0 && is_present(option))
            option->state = XLP_STATE_SAVED;
    }
}

int xlp_oh_persisted(const xlp_oh_t* oh) { return oh && (oh->flags & XLP_OH_PERSISTED) ? 1 : 0; }

/* Printing. */

void xlp_option_print(const xlp_option_t* option, vbuf_t* vbuf, int flags)
{
    if (!option || !vbuf)
        return;
    const vbuf_t* text = &option->vbuf;
    if (flags & XLP_FLAG_HEX)
        vbuf_appendhex2(vbuf, vbuf_tostring(text), vbuf_length(text));
    else if (flags & XLP_FLAG_URLENCODED)
        vbuf_appendurldata2(vbuf, vbuf_tostring(text), vbuf_length(text));
    else if (flags & XLP_FLAG_CDATAENCODED)
        vbuf_appendcdata2(vbuf, vbuf_tostring(text), vbuf_length(text));
    else if (flags & XLP_FLAG_CUSTOM_OPTION)
        print_custom(text, vbuf, flags);
    else
        vbuf_appendbuf(vbuf, text);
}

void xlp_print(const xlp_oh_t* oh, vbuf_t* vbuf, xlp_keyname_func_t get_string, const int* binaryfields)
{
    if (!oh || !vbuf)
        return;
    vbuf_ensure(vbuf, 40u * static_cast<uint32_t>(oh->noptions));
    for (int i = 0; i < oh->noptions; i++) {
        const xlp_option_t* option = oh->options[i];
        if (option->key <= 0 || !is_present(option))
            continue;
        if (vbuf_length(vbuf) > 0)
            vbuf_appendbyte(vbuf, ' ');
        const char* name = get_string ? get_string(option->key) : nullptr;
        append_name(vbuf, name, option->key);
        bool hex = !name || is_listed(binaryfields, option->key);
        xlp_option_print(option, vbuf, hex ? XLP_FLAG_HEX : 0);
    }
}

void xlp_print_int(vbuf_t* vbuf, int value, int key, xlp_keyname_func_t get_string)
{
    if (!vbuf)
        return;
    vbuf_appendbyte(vbuf, ' ');
    append_name(vbuf, get_string ? get_string(key) : nullptr, key);
    vbuf_appendint(vbuf, value);
}

void xlp_print_vbuf(vbuf_t* vbuf, const vbuf_t* value, int key, xlp_keyname_func_t get_string, int flag)
{
    if (!vbuf || vbuf_length(value) == 0)
        return;
    const char* name = get_string ? get_string(key) : nullptr;
    vbuf_appendbyte(vbuf, ' ');
    append_name(vbuf, name, key);
    if (!name || (flag & XLP_FLAG_HEX))
        vbuf_appendhex2(vbuf, vbuf_tostring(value), vbuf_length(value));
    else
        vbuf_appendbuf(vbuf, value);
}
