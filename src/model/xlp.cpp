#include "model/xlp.h"

#include <tcutil.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/mem.h"

namespace {

constexpr int S = XLP_KWH_SYSTEM;
constexpr int D = XLP_KWH_DBCOLUMN;

struct KeywordRow {
    int key;
    const char* keyword;
    int flags;
};

/* The keyword dictionary: every named key with its flags (S system
 * keyword, D database column). Keys missing here are valid but unnamed. */
constexpr KeywordRow keyword_table[] = {
    {1, "ID", S|D},
    {2, "SOURCEADDR", D},
    {3, "SOURCEADDRTON", D},
    {4, "SOURCEADDRNPI", D},
    {5, "SOURCESUBADDRESS", 0},
    {6, "SOURCEPORT", 0},
    {8, "DESTADDR", 0},
    {9, "DESTADDRTON", 0},
    {10, "DESTADDRNPI", 0},
    {11, "DESTSUBADDRESS", 0},
    {12, "DESTPORT", 0},
    {14, "UDH", 0},
    {15, "UDHLEN", 0},
    {16, "MESSAGE", 0},
    {17, "MESSAGELEN", 0},
    {18, "VP", D},
    {19, "DLR", D},
    {20, "DELTIME", 0},
    {21, "SCTS", 0},
    {22, "USERNAME", S},
    {23, "PASSWORD", S},
    {24, "NEWPASSWORD", 0},
    {25, "MSGTYPE", S|D},
    {26, "MSGSUBTYPE", 0},
    {27, "MSGCLASS", 0},
    {28, "CHARCODE", D},
    {29, "AUTHCODE", 0},
    {31, "REPLYPATH", 0},
    {32, "PRIORITY", 0},
    {33, "TARIFFCLASS", 0},
    {34, "REMOTEIP", S|D},
    {35, "SYSTEMTYPE", 0},
    {36, "SMSCOP", 0},
    {38, "ROUTE", S},
    {39, "ROUTEDLR", S},
    {40, "RETCODE", S},
    {41, "SERVICETYPE", 0},
    {42, "MESSAGEMODE", 0},
    {43, "PROTOCOLID", 0},
    {44, "REPLACEIFPRESENT", 0},
    {46, "USERRESPONSECODE", 0},
    {52, "MESSAGESTATE", 0},
    {54, "LONGMESSAGE", 0},
    {55, "LONGMODE", 0},
    {57, "CANCELMODE", 0},
    {58, "INTERFACEVERSION", 0},
    {59, "CONNECTOR", S|D},
    {60, "OUTCONNECTOR", S|D},
    {61, "STATUS", S|D},
    {62, "SOURCENETWORKTYPE", 0},
    {64, "SMSCID", S|D},
    {65, "OPSENTEXPIRES", 0},
    {66, "DLREXPIRES", 0},
    {68, "TCPSOURCEPORT", 0},
    {69, "MAPPING", 0},
    {70, "DLRADDRESS", 0},
    {71, "DLRPID", 0},
    {72, "DOMAIN", 0},
    {73, "CONCATSMSREF", 0},
    {74, "CONCATSMSSEQ", 0},
    {75, "CONCATSMSMAX", 0},
    {76, "REQUIREPREFIX", 0},
    {77, "AUTHTON", 0},
    {78, "AUTHNPI", 0},
    {79, "BILLINGID", 0},
    {80, "SINGLESHOT", 0},
    {81, "DLRID", 0},
    {82, "CONNECTORNAME", 0},
    {83, "STATE", S},
    {84, "PROTOCOL", S},
    {85, "INSTANCES", S},
    {86, "QUEUESIZE", S},
    {87, "TYPE", S},
    {88, "QSTATS1", S},
    {89, "QSTATS5", S},
    {90, "QSTATS15", S},
    {91, "INSTANCE", S},
    {93, "STARTSECS", S|D},
    {94, "STARTMSECS", S|D},
    {95, "ENDSECS", S|D},
    {96, "ENDMSECS", S|D},
    {97, "NOTE", 0},
    {98, "CLIENTCONFIG", S},
    {99, "COMPANY", S},
    {100, "NAME", S},
    {101, "PBNAME", S},
    {102, "PBTYPE", S},
    {103, "REASON", 0},
    {104, "PBID", S},
    {105, "ISADMIN", S},
    {106, "UDHI", 0},
    {107, "REPLACEPID", 0},
    {108, "LRADDR", 0},
    {109, "LRPID", 0},
    {110, "HPLMNADDR", 0},
    {111, "SUBJECT", 0},
    {113, "DCS", 0},
    {115, "HEADER", S},
    {116, "KEYWORD", 0},
    {117, "REMOVEPREFIX", 0},
    {118, "QPRIORITY", S|D},
    {119, "XUSERNAME", S},
    {120, "MAXINSTANCES", 0},
    {121, "AVGINSTANCES1", 0},
    {123, "MODE", 0},
    {124, "DBSQL", 0},
    {125, "DBNAME", 0},
    {126, "DBDATA", 0},
    {127, "CREDITS", 0},
    {128, "SOURCEADDRTYPE", 0},
    {129, "DESTADDRTYPE", S},
    {130, "REQUIREPREFIX_SOURCEADDR", 0},
    {131, "REMOVEPREFIX_SOURCEADDR", 0},
    {132, "PDUSEQ", 0},
    {133, "PDUSEQMAX", 0},
    {134, "ORIGSOURCEADDR", S},
    {135, "ORIGDESTADDR", S},
    {136, "SERVICEDESCRIPTION", 0},
    {137, "SENDERTS", 0},
    {138, "IMSI", 0},
    {139, "VLR", 0},
    {140, "ORIGID", 0},
    {142, "ACLENTRYWHOID", 0},
    {143, "ACLENTRYWHEREID", 0},
    {144, "PLUGINARG", 0},
    {145, "MMSDESTADDR", S},
    {146, "MSISDN", 0},
    {147, "XPRIORITY", 0},
    {148, "TCPSOURCEIP", S},
    {149, "SENDERADDRESS", 0},
    {150, "ORIGIN", 0},
    {151, "SUBMITTS", 0},
    {152, "DONETS", 0},
    {153, "MESSAGEID", 0},
    {154, "INREPLYTO", 0},
    {155, "REFERENCES", 0},
    {156, "QUOTEDREPLY", S},
    {157, "QUOTEDREPLY_SEPARATOR", S},
    {158, "SERVICETYPEIN", 0},
    {159, "SOURCEFULLNAME", 0},
    {160, "CONTENTTYPE", 0},
    {161, "CONTENTLOCATION", 0},
    {162, "DESTFULLNAME", 0},
    {163, "MESSAGEIDIN", S},
    {164, "ARCOR_MOD", 0},
    {165, "ARCOR_FUNC", 0},
    {166, "ARCOR_UNIT", 0},
    {167, "SCAADDR", S},
    {168, "SCAADDRTON", S},
    {169, "SCAADDRNPI", S},
    {170, "REASONTEXT", 0},
    {171, "ITSSESSIONINFO", 0},
    {172, "LASTDLRSECS", 0},
    {173, "LASTDLRMSECS", 0},
    {174, "SMTP_RET", S},
    {175, "INSTANCES_INUSE", S},
    {176, "DESTNETWORK", 0},
    {177, "TARIFFNAME", 0},
    {178, "SMPPOPTION", 0},
    {179, "BUFFEREDSTATUS", S},
    {180, "WAPAPPLICATION", S},
    {181, "XSER_EXTRA", 0},
    {182, "MMS_RELAY_SERVER_ID", 0},
    {185, "OPERATOR", 0},
    {186, "MESSAGE_ERROR", 0},
    {187, "NETWORK_ERROR", 0},
    {188, "AUROUTE", S},
    {189, "AUROUTELIST", S},
    {190, "PROXY", S},
    {191, "CHARGE", S},
    {192, "CHARGE_COST", S},
    {193, "CHARGE_PRICE_ID", 0},
    {194, "CHARGE_COST_PRICE_ID", 0},
    {195, "SMPP_PDU_HEADER", S},
    {196, "SMPP_PDU_BODY", S},
    {197, "MMS", 0},
    {198, "SMPP_DLR_TEXT", 0},
    {199, "CUSTOM_OPTION", 0},
    {201, "CHARGE_RESELLER", S},
    {202, "CHARGE_RESELLER_PRICE_ID", 0},
    {203, "SMPP_USSD_SERVICE_OP", 0},
    {204, "MAXQUEUESIZE", 0},
    {205, "MAXQUEUESIZE_SOFT", 0},
    {206, "MCC", 0},
    {207, "MNC", 0},
    {208, "MSC", 0},
    {209, "UCP_LRQ", 0},
    {210, "ORIGINAL_UDH", S},
    {211, "ORIGINAL_DCS", S},
    {212, "MESSAGE_NOT_PERSISTED", 0},
    {213, "ROUTESAT", S},
    {214, "GROUP", 0},
    {215, "DLR_MCC", 0},
    {216, "DLR_MNC", 0},
    {217, "PART_ID", 0},
    {218, "REMOTEIP_OUT", S},
    {219, "HTTP_HEADERS", 0},
    {220, "REMOTEPORT", S},
    {221, "EXTRA_DESTADDR", 0},
    {222, "IMPERSONATED", 0},
    {223, "ORIGINAL_CHARGE", 0},
    {224, "ADDRESS", 0},
    {226, "ORIGINAL_CHARCODE", S},
    {227, "ORIGINAL_ID", 0},
    {228, "ORIGINAL_DLR", 0},
};

/* Slots of the key index: every key of the table is below this. */
constexpr int KEY_SLOTS = 230;

constexpr int KEY_ID = 1;
constexpr int KEY_ROUTE = 38;
constexpr int KEY_XUSERNAME = 119;
constexpr int KEY_CHARGE = 191;
constexpr int KEY_CHARGE_COST = 192;
constexpr int KEY_CHARGE_RESELLER = 201;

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
    case KEY_ROUTE:
    case KEY_XUSERNAME:
    case KEY_CHARGE:
    case KEY_CHARGE_COST:
    case KEY_CHARGE_RESELLER:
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

/* One option. */

xlp_option_t* xlp_option_create(int key)
{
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
    xlp_option_t* option = xlp_option_create(key);
    xlp_option_setint(option, value);
    return option;
}

xlp_option_t* xlp_option_create_int64(int key, int64_t value)
{
    xlp_option_t* option = xlp_option_create(key);
    xlp_option_setint64(option, value);
    return option;
}

xlp_option_t* xlp_option_create_time(int key, time_t value)
{
    xlp_option_t* option = xlp_option_create(key);
    xlp_option_settime(option, value);
    return option;
}

xlp_option_t* xlp_option_create_string(int key, const void* bytes, int len)
{
    xlp_option_t* option = xlp_option_create(key);
    xlp_option_setstring(option, bytes, len);
    return option;
}

void xlp_option_init_int(xlp_option_t* option, int key, int value)
{
    xlp_option_init_with_key(option, key);
    xlp_option_setint(option, value);
}

void xlp_option_init_time(xlp_option_t* option, int key, time_t value)
{
    xlp_option_init_with_key(option, key);
    xlp_option_settime(option, value);
}

void xlp_option_init_string(xlp_option_t* option, int key, const void* bytes, int len)
{
    xlp_option_init_with_key(option, key);
    xlp_option_setstring(option, bytes, len);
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
    xlp_option_t* option = append_new(oh, key);
    xlp_option_setstring(option, bytes, bytes ? len : 0);
    return option;
}

xlp_option_t* xlp_option_add(xlp_oh_t* oh, int key, const char* text) { return xlp_option_add2(oh, key, text, -1); }

xlp_option_t* xlp_option_addbuf(xlp_oh_t* oh, int key, const vbuf_t* value)
{
    return xlp_option_add2(oh, key, vbuf_notnull(value), vbuf_length(value));
}

xlp_option_t* xlp_option_addint(xlp_oh_t* oh, int key, int value)
{
    xlp_option_t* option = append_new(oh, key);
    xlp_option_setint(option, value);
    return option;
}

xlp_option_t* xlp_option_addint64(xlp_oh_t* oh, int key, int64_t value)
{
    xlp_option_t* option = append_new(oh, key);
    xlp_option_setint64(option, value);
    return option;
}

xlp_option_t* xlp_option_addtime(xlp_oh_t* oh, int key, time_t value)
{
    xlp_option_t* option = append_new(oh, key);
    xlp_option_settime(option, value);
    return option;
}

xlp_option_t* xlp_option_addtm(xlp_oh_t* oh, int key, const struct tm* tm)
{
    if (!tm)
        return nullptr;
    struct tm local = *tm;
    local.tm_isdst = -1;
    return xlp_option_addtime(oh, key, mktime(&local));
}

xlp_option_t* xlp_option_replace2(xlp_oh_t* oh, int key, const void* bytes, int len)
{
    xlp_option_t* option = replace_target(oh, key);
    xlp_option_setstring(option, bytes, bytes ? len : 0);
    return option;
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
    xlp_option_t* option = replace_target(oh, key);
    xlp_option_setint(option, value);
    return option;
}

xlp_option_t* xlp_option_replaceint64(xlp_oh_t* oh, int key, int64_t value)
{
    xlp_option_t* option = replace_target(oh, key);
    xlp_option_setint64(option, value);
    return option;
}

xlp_option_t* xlp_option_replacetime(xlp_oh_t* oh, int key, time_t value)
{
    xlp_option_t* option = replace_target(oh, key);
    xlp_option_settime(option, value);
    return option;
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
        xlp_option_add(oh, KEY_ID, id);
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
