#include "connector/connectorparse.h"

#include <stdarg.h>
#include <string.h>

#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/util.h"
#include "connector/connector.h"
#include "connector/connectorcreate.h"
#include "connector/connectorlog.h"
#include "connector/proxystate.h"

namespace {

constexpr std::string_view kListSeparators = " \t\r\n,";

/* The items of a text separated by blanks or commas. */
template <typename Func>
void foreach_item(std::string_view rest, Func func)
{
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(kListSeparators);
        if (start == std::string_view::npos)
            return;
        rest.remove_prefix(start);
        std::string_view item = rest.substr(0, rest.find_first_of(kListSeparators));
        if (!func(item))
            return;
        rest.remove_prefix(item.size());
    }
}

const char* value_text(const pbuf_t* values, int i)
{
    return vbuf_tostring(static_cast<const vbuf_t*>(pbuf_getat(values, i)));
}

/* Scans one REPLACEPREFIX value into list. */
class ReplacementScanner {
public:
    ReplacementScanner(connector_t* c, list_t* list) : c_(c), list_(list) {}

    void scan(std::string_view text)
    {
        for (size_t i = 0; i < text.size(); i++) {
            char ch = text[i];
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
                continue;
            if (ch == '\\') {
                /* A backslash ending the value has nothing to quote: it is
                 * dropped rather than read past. */
                if (++i < text.size())
                    current().push_back(text[i]);
                continue;
            }
            if (ch == '/' && !in_new_) {
                in_new_ = true;
            } else if (ch == '/' || (ch == ',' && in_new_)) {
                complete();
            } else if (ch == ',') {
                connector_conflog(c_, LOG_DEBUG, "%s: Ignore `%s'\n", "connector_parse_replacements", old_.c_str());
                reset();
            } else {
                current().push_back(ch);
            }
        }
        if (in_new_)
            complete();
        reset();
    }

private:
    std::string& current() { return in_new_ ? new_ : old_; }
    void reset()
    {
        old_.clear();
        new_.clear();
        in_new_ = false;
    }
    void complete()
    {
        connector_conflog(c_, LOG_DEBUG, "%s: Add `%s' -> `%s'\n", "connector_parse_replacements", old_.c_str(),
                          new_.c_str());
        replace_t* r = static_cast<replace_t*>(zek_calloc(1, sizeof(replace_t)));
        vbuf_init0(&r->oldstr);
        vbuf_init0(&r->newstr);
        vbuf_append2(&r->oldstr, old_.data(), static_cast<int>(old_.size()));
        vbuf_append2(&r->newstr, new_.data(), static_cast<int>(new_.size()));
        list_insertx(list_, r);
        reset();
    }

    connector_t* c_;
    list_t* list_;
    std::string old_;
    std::string new_;
    bool in_new_ = false;
};

/* A decimal number of at most 9 digits, -1 for anything else. */
int parse_decimal(std::string_view text)
{
    if (text.empty() || text.size() > 9)
        return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool is_ip_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

/* Adds one LOCALIPS item; -1 logged when it is refused. */
int add_local_ip(connector_t* c, const char* text, std::string_view item, pbuf_t* list, connector_ipadd_fn add)
{
    size_t slash = item.find('/');
    std::string_view address = item.substr(0, slash);
    size_t bad = 0;
    while (bad < address.size() && is_ip_char(address[bad]))
        bad++;
    int width = slash == std::string_view::npos ? -1 : parse_decimal(item.substr(slash + 1));
    if (bad < address.size() || address.empty() || (slash != std::string_view::npos && width < 0)) {
        size_t pos = static_cast<size_t>(item.data() - text) + (bad < address.size() ? bad : address.size());
        connector_conflog(c, LOG_ERROR, "%s: Parse error at pos %d in `%s'\n", "connector_parseips",
                          static_cast<int>(pos), text);
        return -1;
    }
    std::string host(address);
    if (add == nullptr || add(list, host.c_str(), width) != 0) {
        connector_conflog(c, LOG_ERROR, "%s: Can't parse address %s\n", "connector_parseips", host.c_str());
        return -1;
    }
    return 0;
}

/* Adds the plug-ins of one PLUGIN value; -1 logged for an unknown one. */
int add_plugins(connector_t* c, std::string_view value, pbuf_t* list, int* before_route, connector_pluginfind_fn find)
{
    while (!value.empty()) {
        std::string_view item = value.substr(0, value.find(','));
        value.remove_prefix(item.size() < value.size() ? item.size() + 1 : item.size());
        size_t start = item.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            continue;
        item.remove_prefix(start);
        size_t colon = item.find(':');
        std::string name(item.substr(0, colon));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        int hooks_route = 0;
        http_pluginconfig_t* config = find != nullptr ? find(name.c_str(), &hooks_route) : nullptr;
        if (config == nullptr) {
            connector_conflog(c, LOG_ERROR, "%s: Connector %s, can't load plugin %s\n", "connector_loadplugins",
                              c->name, name.c_str());
            return -1;
        }
        pluginusage_t* use = static_cast<pluginusage_t*>(zek_calloc(1, sizeof(pluginusage_t)));
        use->pluginconfig = config;
        vbuf_init0(&use->arg);
        if (colon != std::string_view::npos) {
            std::string_view arg = item.substr(colon + 1);
            vbuf_append2(&use->arg, arg.data(), static_cast<int>(arg.size()));
            connector_conflog(c, LOG_DEBUG, "%s: Connector `%s' uses plugin `%s' with arg `%s'\n",
                              "connector_loadplugins", c->name, name.c_str(), vbuf_tostring(&use->arg));
        } else {
            connector_conflog(c, LOG_DEBUG, "%s: Connector `%s' uses plugin `%s'\n", "connector_loadplugins", c->name,
                              name.c_str());
        }
        *before_route |= hooks_route;
        pbuf_append(list, use);
    }
    return 0;
}

void free_pluginusage(void* usage)
{
    pluginusage_free(static_cast<pluginusage_t*>(usage));
}

}  // namespace

void pluginusage_free(pluginusage_t* usage)
{
    if (usage == nullptr)
        return;
    vbuf_freeptr(&usage->arg);
    zek_free(usage);
}

void connector_conflog(const connector_t* connector, int level, const char* fmt, ...)
{
    char inline_line[512];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(inline_line, sizeof inline_line, fmt, ap);
    va_end(ap);
    std::string line;
    if (len >= static_cast<int>(sizeof inline_line)) {
        line.resize(static_cast<size_t>(len) + 1);
        va_start(ap, fmt);
        vsnprintf(line.data(), line.size(), fmt, ap);
        va_end(ap);
        line.resize(static_cast<size_t>(len));
    } else if (len > 0) {
        line.assign(inline_line, static_cast<size_t>(len));
    }
    if (connector == nullptr) {
        xlog(level, "%s", line.c_str());
        return;
    }
    xlog_cb3(connector_logcheck, connector, connector->name, connector->rotate_params, LOGFACILITY_CONNECTOR | level,
             "%s", line.c_str());
}

int connector_parse_charcode(connector_t* connector, const char* key, const char* text)
{
    int code = charcode_parse(text);
    if (code >= 0)
        return code;
    if (connector != nullptr)
        connector_conflog(connector, LOG_WARNING, "%s: %s has unknown value for %s: `%s'\n", __func__,
                          connector->name, key, text != nullptr ? text : "");
    else
        xlog(LOG_WARNING, "%s: unknown value for %s: `%s'\n", __func__, key, text != nullptr ? text : "");
    return code;
}

proxyconfig_t* proxy_parse(connector_t* connector, const char* text)
{
    if (text == nullptr || *text == '\0') {
        connector_conflog(connector, LOG_DEBUG2, "%s: empty string, returning NULL\n", __func__);
        return nullptr;
    }
    connector_conflog(connector, LOG_DEBUG, "%s: parse `%s'\n", __func__, text);
    std::string_view value(text);
    size_t slash = value.find('/');
    std::string_view names = value.substr(0, slash);
    std::string_view flagword = slash == std::string_view::npos ? std::string_view() : value.substr(slash + 1);

    proxyconfig_t* config = static_cast<proxyconfig_t*>(zek_calloc(1, sizeof(proxyconfig_t)));
    config->lock = mutex_create2();
    config->entries = pbuf_create(4, 4, [](void* e) { proxyentry_free(static_cast<proxyentry_t*>(e)); });
    foreach_item(names, [&](std::string_view item) {
        proxyentry_t* entry = static_cast<proxyentry_t*>(zek_calloc(1, sizeof(proxyentry_t)));
        entry->name = xstrdup(std::string(item).c_str());
        bool final = item.data() + item.size() == value.data() + value.size();
        connector_conflog(connector, LOG_DEBUG2, final ? "%s: add final entry for %s\n" : "%s: add entry for %s\n",
                          __func__, entry->name);
        pbuf_append(config->entries, entry);
        return true;
    });
    if (flagword == "LB")
        config->flags |= PROXYCONFIG_FLAG_LB;
    else if (flagword == "MULTI")
        config->flags |= PROXYCONFIG_FLAG_MULTI;
    if (pbuf_size(config->entries) > 1 && !(config->flags & PROXYCONFIG_FLAG_LB))
        config->flags |= PROXYCONFIG_FLAG_SEVERAL;
    if (pbuf_size(config->entries) == 0) {
        proxy_clear(config);
        return nullptr;
    }
    return config;
}

list_t* connector_parse_replacements(connector_t* connector, const pbuf_t* values)
{
    list_t* list = list_create_fast(LISTTYPE_LL, nullptr);
    ReplacementScanner scanner(connector, list);
    for (int i = 0; i < pbuf_size(values); i++)
        scanner.scan(value_text(values, i));
    if (list_size(list) == 0) {
        list_destroy(list);
        return nullptr;
    }
    return list;
}

pbuf_t* connector_parsedomains(connector_t* connector, const char* text)
{
    if (text == nullptr)
        return nullptr;
    pbuf_t* list = nullptr;
    foreach_item(text, [&](std::string_view item) {
        connector_conflog(connector, LOG_DEBUG, "%s: Add local domain %.*s\n", __func__, static_cast<int>(item.size()),
                          item.data());
        if (list == nullptr)
            list = pbuf_create(4, 4, nullptr);
        pbuf_append(list, xstrdup(std::string(item).c_str()));
        return true;
    });
    return list;
}

int connector_parseips(connector_t* connector, const char* text, pbuf_t** list, connector_ipadd_fn add)
{
    if (text == nullptr)
        return 0;
    connector_conflog(connector, LOG_DEBUG2, "%s: parsing local ips `%s'\n", __func__, text);
    if (*list == nullptr)
        *list = pbuf_create(4, 4, nullptr);
    int rc = 0;
    foreach_item(text, [&](std::string_view item) {
        rc = add_local_ip(connector, text, item, *list, add);
        return rc == 0;
    });
    if (rc != 0) {
        pbuf_free(*list);
        *list = nullptr;
    }
    return rc;
}

regexp_matcher_t* connector_compile_regexplist(connector_t* connector, const pbuf_t* values, int* failed)
{
    *failed = 0;
    if (pbuf_size(values) == 0)
        return nullptr;
    std::string expression;
    for (int i = 0; i < pbuf_size(values); i++) {
        connector_conflog(connector, LOG_DEBUG, "%s: %s valid destaddr `%s'\n", __func__, connector->name,
                          value_text(values, i));
        expression += (i > 0 ? "|(" : "(") + std::string(value_text(values, i)) + ")";
    }
    /* Anchored: a destination must start with one of them. */
    std::string anchored = "^(?:" + expression + ")";
    regexp_matcher_t* matcher = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    vbuf_t error;
    vbuf_init0(&error);
    long offset = 0;
    if (matcher_compile(matcher, anchored.c_str(), &error, &offset) != 0) {
        connector_conflog(connector, LOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n",
                          __func__, connector->name, expression.c_str(), vbuf_tostring(&error), offset);
        vbuf_freeptr(&error);
        zek_free(matcher);
        *failed = 1;
        return nullptr;
    }
    vbuf_freeptr(&error);
    return matcher;
}

int connector_parse_masquerade(connector_t* connector, const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    std::string_view value(text);
    size_t colon = value.find(':');
    std::string_view key = value.substr(0, colon);
    if (key.size() != 5) {
        connector_conflog(connector, LOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n",
                          __func__, connector->name);
        return -1;
    }
    int length = 0;
    if (colon != std::string_view::npos && (length = parse_decimal(value.substr(colon + 1))) < 0) {
        connector_conflog(connector, LOG_ERROR, "%s: Connector %s, MASQUERADE key has invalid length part.\n",
                          __func__, connector->name);
        return -1;
    }
    zek_free(connector->masqkey);
    connector->masqkey = xstrdup(std::string(key).c_str());
    connector->prefixlength = length;
    connector_conflog(connector, LOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n",
                      __func__, connector->name, connector->masqkey, length);
    return 0;
}

int connector_parse_error_limit(connector_t* connector, const char* text, int* interval, int* maxcount)
{
    *interval = 0;
    *maxcount = 0;
    int64_t values[2] = {0, 0};
    int count = 0;
    int unit = 0;
    if (dynconf_parse_rotate_values("ERROR_LIMIT", text, values, &count, &unit) != 0 || values[0] < 0 ||
        values[1] < 0) {
        connector_conflog(connector, LOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", __func__,
                          connector->name, text);
        return -1;
    }
    if (count != 2) {
        connector_conflog(connector, LOG_ERROR, "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n",
                          __func__, connector->name, text);
        return -1;
    }
    int64_t seconds = values[0] * dynconf_time_unit(unit);
    if (seconds > INT32_MAX || values[1] > INT32_MAX) {
        connector_conflog(connector, LOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", __func__,
                          connector->name, text);
        return -1;
    }
    *interval = static_cast<int>(seconds);
    *maxcount = static_cast<int>(values[1]);
    return 0;
}

int connector_loadplugins(connector_t* connector, const pbuf_t* values, int* before_route,
                          connector_pluginfind_fn find)
{
    *before_route = 0;
    pbuf_t* list = pbuf_create(4, 4, free_pluginusage);
    for (int i = 0; i < pbuf_size(values); i++) {
        if (add_plugins(connector, value_text(values, i), list, before_route, find) != 0) {
            pbuf_free(list);
            *before_route = 0;
            return -1;
        }
    }
    pbuf_free(connector->plugins);
    connector->plugins = pbuf_size(list) > 0 ? list : nullptr;
    if (connector->plugins == nullptr)
        pbuf_free(list);
    return 0;
}

int connector_parse_urlhandler(connector_t* connector, const pbuf_t* values, const char* perl_server,
                               connector_urlhandler_fn create, pbuf_func_free_t release)
{
    if (create == nullptr) {
        connector_conflog(connector, LOG_ERROR, "%s: connector `%s' uses %s, which this build does not support\n",
                          __func__, connector->name, "URLHANDLER");
        return -1;
    }
    pbuf_t* list = pbuf_create(4, 4, release != nullptr ? release : PBUF_NOTOWNED);
    for (int i = 0; i < pbuf_size(values); i++) {
        std::string_view value(value_text(values, i));
        size_t first = value.find(':');
        size_t second = first == std::string_view::npos ? first : value.find(':', first + 1);
        std::string prefix(value.substr(0, first));
        std::string file(first == std::string_view::npos ? std::string_view() : value.substr(first + 1, second - first - 1));
        std::string func(second == std::string_view::npos ? std::string_view() : value.substr(second + 1));
        int n = first == std::string_view::npos ? 1 : (second == std::string_view::npos ? 2 : 3);
        connector_conflog(connector, LOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", __func__, n,
                          prefix.c_str(), file.c_str(), func.c_str());
        if (n < 3 || file.empty()) {
            connector_conflog(connector, LOG_ERROR, "%s: connector %s, URLHANDLER `%s' is not prefix:library:function\n",
                              __func__, connector->name, value_text(values, i));
            pbuf_free(list);
            return -1;
        }
        if (file[0] != '/') {
            char* dir = zekdir_init();
            file = std::string(dir) + "/" + file;
            zek_free(dir);
        }
        int perl = file.size() > 3 && file.compare(file.size() - 3, 3, ".pl") == 0;
        if (perl && (perl_server == nullptr || *perl_server == '\0')) {
            connector_conflog(connector, LOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n",
                              __func__, file.c_str());
            perl = -1;
        }
        http_pluginconfig_t* handler = create(prefix.c_str(), file.c_str(), func.c_str(), perl);
        if (handler != nullptr)
            pbuf_append(list, handler);
    }
    pbuf_free(connector->urlhandlers);
    connector->urlhandlers = list;
    return 0;
}
