/*
 * Translates plug-in function numbers to names and back, tells whether a calling instance is on
 * its way out, and walks connectors and report options for its callers. The two tables work
 * separately: one is indexed directly by number, the other is searched from the top and holds just
 * the names that can be looked up. The walks hand each item to a callback together with the
 * caller's own arg, and nothing here keeps state between calls.
 */
#include "extension/plugin/pluginfunc.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"
#include "routing/dlr.h"

namespace {

/* Names by function number; numbers without a name are "unknown". */
constexpr const char* kFunctionNames[PLUGIN_FUNCTIONS] = {
    "unknown",        "before_receive",       "before_send",          "after_send",
    "after_dlr",      "route",                "before_route",         "after_reload",
    "before_dlr",     "create_config",        "destroy_config",       "unknown",
    "unknown",        "unknown",              "unknown",              "unknown",
    "unknown",        "unknown",              "unknown",              "unknown",
    "db_init",        "db_close",             "db_exec",              "db_appendquoted",
    "db_appendsql",   "db_appendid",          "driver_init",          "driver_encodelogin",
    "driver_encodemessage", "driver_encodepoll", "driver_encodelogout", "unknown",
    "driver_set_message_status", "transport_init", "transport_free", "transport_write",
    "transport_write", "transport_read",      "transport_read",       "url_handler",
};

/* The names plug-in libraries may look up, in the order they are tried. */
struct NamedFunction {
    const char* name;
    int number;
};
constexpr NamedFunction kLookup[] = {
    {"before_receive", 1},   {"before_send", 2},         {"after_send", 3},
    {"after_dlr", 4},        {"route", 5},               {"before_route", 6},
    {"after_reload", 7},     {"create_config", 9},       {"destroy_config", 10},
    {"driver_init", 26},     {"driver_encodelogin", 27}, {"driver_encodemessage", 28},
    {"driver_encodepoll", 29}, {"driver_encodelogout", 30}, {"driver_set_message_status", 32},
    {"transport_init", 33},  {"transport_free", 34},     {"transport_write", 36},
    {"transport_read", 38},
};

// Carries the caller's callback and argument through connector_foreach, which passes on a single
// pointer. It sits on the stack of plugin_foreach_connector for the length of the walk.
struct ConnectorWalk {
    void (*func)(void* connector, void* arg);
    void* arg;
};

void visit_live_connector(connector_t* c, void* arg)
{
    auto* walk = static_cast<ConnectorWalk*>(arg);
    if ((connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) == 0)
        walk->func(c, walk->arg);
}

}  // namespace

// The range is tested before the table is indexed, so a negative number or PLUGIN_FUNCTIONS itself
// gives "unknown".
const char* plugin_function_name(int function)
{
    return function >= 0 && function < PLUGIN_FUNCTIONS ? kFunctionNames[function] : "unknown";
}

int plugin_function_no(const char* name, int len)
{
    if (name == nullptr)
        return -1;
    size_t n = len < 0 ? std::strlen(name) : static_cast<size_t>(len);
    // Table order decides between names that share a beginning: "driver_encode" gives 27, the
    // number of driver_encodelogin. The length test rejects a len that reaches past the end of
    // name: "route" with len 10 passes strncmp at the common terminator, but 5 >= 10 fails.
    for (const NamedFunction& f : kLookup)
        if (std::strncmp(f.name, name, n) == 0 && std::strlen(f.name) >= n)
            return f.number;
    return -1;
}

int plugin_caller_terminating(connectorchild_t* cc)
{
    if (cc == nullptr)
        return 0;
    if ((cc_getflags(cc) & CC_FLAG_TERMINATE) != 0)
        return 1;
    connector_t* c = cc->connector;
    // An instance without a connector counts as staying; only its own flag, tested above, can say
    // otherwise.
    if (c == nullptr)
        return 0;
    return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0 ? 1 : 0;
}

void plugin_foreach_connector(const char* list, void (*func)(void* connector, void* arg), void* arg)
{
    // Only a null list means every live connector. A list made of nothing but separators calls
    // func for none.
    if (list == nullptr) {
        ConnectorWalk walk{func, arg};
        connector_foreach(visit_live_connector, &walk);
        return;
    }
    /* Names are separated by commas or white space. */
    std::string_view rest(list);
    constexpr std::string_view kSeparators = ", \t\r\n\f\v";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(kSeparators);
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(kSeparators);
        // For "a, b" the first turn takes "a" and leaves ", b"; the second skips the separators,
        // finds no further one and takes the remainder "b". The copy supplies the terminator that
        // the lookup by name needs.
        std::string name(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (connector_t* c = connector_getbyname(name.c_str()))
            func(c, arg);
    }
}

void plugin_foreach_dlr_option(const dlrinfo_t* dlr, void (*fn)(void* arg, const char* name, const char* value, int len),
                               void* arg)
{
    for (int i = 0; dlr != nullptr && dlr->oh != nullptr && i < dlr->oh->noptions; i++) {
        xlp_option_t* option = dlr->oh->options[i];
        int len = 0;
        const char* value = option != nullptr ? xlp_option_get2(option, &len) : nullptr;
        if (value == nullptr || len <= 0)
            continue;
        // Room for "0x", eight digits and the terminator; key 30 becomes "0x1e". The text lives
        // for one turn of the loop, so a callback that keeps the name must copy it.
        char name[16];
        std::snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(option->key));
        fn(arg, name, value, len);
    }
}
