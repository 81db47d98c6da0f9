/*
 * Reads text values of connector keys into numbers, charcodes, error limits and proxy lists, and
 * writes the log lines that go with them. The parsers report through connector_conflog, which
 * formats the line, keeps a copy when it is an error of the watched connector, and then sends it
 * to that connector's log. The watch is shared by the whole process, so it has to be ended with a
 * NULL connector before the string it points to goes away.
 */
#include "connector/connectorparse.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/util.h"
#include "connector/connectorlog.h"
#include "connector/connectorregistry.h"
#include "connector/proxystate.h"

namespace {

/* The watch of connector_conflog_watch. Sections are read on one thread,
 * and only that thread logs for the record it reads; every other thread
 * only compares its own connector with it. */
std::atomic<const connector_t*> watched{nullptr};
// Followed only after a connector compares equal to watched, which by the rule above happens on
// the configuring thread, so it is not atomic.
std::string* watched_last = nullptr;

}  // namespace

void connector_conflog_watch(const connector_t* connector, std::string* last)
{
    watched_last = connector != nullptr ? last : nullptr;
    watched.store(connector, std::memory_order_relaxed);
}

int connector_parse_decimal(std::string_view text)
{
    // Nine digits reach at most 999999999, which fits an int, so the loop below cannot overflow.
    if (text.empty() || text.size() > 9)
        return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        // "120" becomes 1, 12, 120. Leading zeros pass, while a sign or a blank has already
        // returned -1.
        value = value * 10 + (c - '0');
    }
    return value;
}

pluginusage_t* pluginusage_create(void)
{
    auto* usage = static_cast<pluginusage_t*>(zek_calloc(1, sizeof(pluginusage_t)));
    vbuf_init0(&usage->arg);
    return usage;
}

void pluginusage_xfree(pluginusage_t* usage)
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
    // vsnprintf returns the length it wanted, without the NUL. A text of 600 characters therefore
    // gets 601 bytes, is formatted again and is cut back to 600. The first pass used up the
    // argument list, so it is started anew.
    if (len >= static_cast<int>(sizeof inline_line)) {
        line.resize(static_cast<size_t>(len) + 1);
        va_start(ap, fmt);
        vsnprintf(line.data(), line.size(), fmt, ap);
        va_end(ap);
        line.resize(static_cast<size_t>(len));
    } else if (len > 0) {
        // An empty text or a formatting failure skips this and leaves the line empty.
        line.assign(inline_line, static_cast<size_t>(len));
    }
    if (connector == nullptr) {
        xlog(level, "%s", line.c_str());
        return;
    }
    // The copy is taken before the connector's level is checked, so the reason is kept even when
    // the log itself suppresses the line.
    if (connector == watched.load(std::memory_order_relaxed) && watched_last != nullptr &&
        (level & LOGLEVEL_MASK) <= LOG_ERROR)
        *watched_last = line;
    // The finished line goes through "%s" because a quoted key value may contain percent signs.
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
    // The negative code goes back unchanged; choosing a fallback is left to the caller.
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
    // "a,b/LB" splits into the names "a,b" and the word "LB"; without a slash the whole value is
    // names.
    std::string_view flagword = slash == std::string_view::npos ? std::string_view() : value.substr(slash + 1);

    proxyconfig_t* config = static_cast<proxyconfig_t*>(zek_calloc(1, sizeof(proxyconfig_t)));
    config->lock = mutex_create2();
    // The list owns its entries: the callback frees each with proxyentry_free.
    config->entries = pbuf_create(4, 4, [](void* e) { proxyentry_free(static_cast<proxyentry_t*>(e)); });
    connector_foreach_item(names, [&](std::string_view item) {
        proxyentry_t* entry = static_cast<proxyentry_t*>(zek_calloc(1, sizeof(proxyentry_t)));
        entry->name = xstrdup(std::string(item).c_str());
        // Both ends point into text, so with a "/LB" suffix or a trailing comma no entry counts as
        // final. Only the wording of the log line depends on it.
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
    // Two or more names without LB: "a,b" and "a,b/MULTI" get the flag, "a" and "a,b/LB" do not.
    if (pbuf_size(config->entries) > 1 && !(config->flags & PROXYCONFIG_FLAG_LB))
        config->flags |= PROXYCONFIG_FLAG_SEVERAL;
    // A value such as "," or "/LB" holds no name and ends as NULL, like an empty one.
    if (pbuf_size(config->entries) == 0) {
        proxy_clear(config);
        return nullptr;
    }
    return config;
}

int connector_parse_error_limit(connector_t* connector, const char* text, int* interval, int* maxcount)
{
    *interval = 0;
    *maxcount = 0;
    // Parsing goes into locals, and the results are stored only after the last check, so a refused
    // value leaves both outputs 0.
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
    // The unit applies to the interval alone. The product is compared with the int range before it
    // is narrowed: 3000000000 seconds is refused, not wrapped.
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
