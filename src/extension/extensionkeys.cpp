/*
 * Reads the PLUGIN, URLHANDLER and LIBRARY keys of a connector section and turns them into plug-in
 * lists, URL handlers or a loaded driver on the connector. extension_keys_register installs one
 * reader per key; a reader collects the values and hands them to a connector_ function, whose -1
 * it turns into CONNECTOR_KEY_FAIL. Both lists are built apart from the connector and replace the
 * old ones after the last value has parsed, so a bad value leaves the previous list in place. A
 * library's handle, closer and driver are likewise stored last, after its checks have passed.
 */
#include "extension/extensionkeys.h"

#include <dlfcn.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/util.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"
#include "extension/plugin/plugin.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"
#include "extension/protodriver.h"

namespace {

const char* value_text(const pbuf_t* values, int i)
{
    return vbuf_tostring(static_cast<const vbuf_t*>(pbuf_getat(values, i)));
}

/* Adds the plug-ins of one PLUGIN value; -1 logged for an unknown one. */
int add_plugins(connector_t* c, std::string_view value, pbuf_t* list, int* before_route, connector_pluginfind_fn find)
{
    // Takes one comma-separated item per round. With "a:x, b" the first item is "a:x" and " b"
    // remains; the second is " b" and the value is then empty, which ends the loop.
    while (!value.empty()) {
        std::string_view item = value.substr(0, value.find(','));
        // A shorter item means a comma follows, which is dropped with it. The last item has none,
        // and removing one character more than the view holds would be undefined.
        value.remove_prefix(item.size() < value.size() ? item.size() + 1 : item.size());
        size_t start = item.find_first_not_of(" \t");
        // Blank items are skipped, so "a,,b" names two plug-ins. The value was shortened above, so
        // continuing cannot loop forever.
        if (start == std::string_view::npos)
            continue;
        item.remove_prefix(start);
        // The first colon ends the name and later ones belong to the argument: "log : a:b" gives
        // the name "log" and the argument " a:b". Blanks are trimmed around the name but kept in
        // the argument, which cannot contain a comma because items are split first.
        size_t colon = item.find(':');
        std::string name(item.substr(0, colon));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        // Starts at 0 for each item, since find_for_connector writes it just for a plug-in that
        // has the routing function.
        int hooks_route = 0;
        http_pluginconfig_t* config = find != nullptr ? find(name.c_str(), &hooks_route) : nullptr;
        if (config == nullptr) {
            connector_conflog(c, LOG_ERROR, "%s: Connector %s, can't load plugin %s\n", "connector_loadplugins",
                              c->name, name.c_str());
            return -1;
        }
        // Created after the look-up has succeeded, so the error return above has no record of its
        // own to free; the caller frees those already in the list.
        pluginusage_t* use = pluginusage_create();
        use->pluginconfig = config;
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

// Gives pluginusage_xfree the void pointer signature that a pbuf_t needs to release its elements.
void free_pluginusage(void* usage)
{
    pluginusage_xfree(static_cast<pluginusage_t*>(usage));
}


/* A connector's PLUGIN name: the plug-in, and whether it hooks routing. */
http_pluginconfig_t* find_for_connector(const char* name, int* before_route)
{
    http_pluginconfig_t* plugin = plugin_find(name);
    if (plugin != nullptr && before_route != nullptr && pluginconfig_have(plugin, PLUGIN_FUNC_BEFORE_ROUTE) != 0) {
        // The function table is read under the plug-in's lock, and the answer is reduced to 0 or
        // 1.
        mutex_guard guard(plugin->lock);
        *before_route = plugin->functions[PLUGIN_FUNC_BEFORE_ROUTE] != 0 ? 1 : 0;
    }
    return plugin;
}

int read_plugins(connector_keyreader_t& r, conf_name_t key, int, int)
{
    return extension_read_plugins(r, key, find_for_connector);
}

/* URLHANDLER: only an incoming HTTP connector serves URLs. */
int read_urlhandler(connector_keyreader_t& r, conf_name_t key, int, int)
{
    // An absent key is accepted before the protocol is looked at, so connectors of other kinds
    // pass without an error.
    connector_keyvalues_t values(r, key);
    if (values.size() == 0)
        return CONNECTOR_KEY_OK;
    if (r.c->protocol != PROTOCOL_HTTP || r.c->type != CONNECTOR_TYPE_INCOMING) {
        connector_conflog(r.c, LOG_ERROR,
                          "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP only\n",
                          "connector_readkeys", r.c->name);
        return r.soft_fail();
    }
    /* The configuration is locked while sections are read: the global
     * comes from the pass's record. */
    const char* perl = r.creation->perl_server != nullptr ? vbuf_tostring(r.creation->perl_server) : nullptr;
    auto release = [](void* handler) { http_pluginconfig_free(static_cast<http_pluginconfig_t*>(handler)); };
    int rc = connector_parse_urlhandler(r.c, values.get(), perl, http_pluginconfig_urlhandler, release);
    return rc == 0 ? CONNECTOR_KEY_OK : CONNECTOR_KEY_FAIL;
}

int read_library(connector_keyreader_t& r, conf_name_t key, int, int mask)
{
    // LIBRARY_CONFIG gets no reader of its own in extension_keys_register, so this one handles
    // both keys.
    std::optional<std::string> library = r.text(key);
    std::optional<std::string> config = r.text(CONF_CONNECTOR_LIBRARY_CONFIG);
    if (r.c->protocol != PROTOCOL_DLL) {
        if (library)
            r.valid(key, 0, mask);
        if (config)
            r.valid(CONF_CONNECTOR_LIBRARY_CONFIG, 0, mask);
        return CONNECTOR_KEY_OK;
    }
    // A missing LIBRARY goes on as null, which connector_openlibrary treats like an empty name and
    // reports.
    return connector_openlibrary(r.c, r.creation, library ? library->c_str() : nullptr,
                                 config ? config->c_str() : nullptr) == 0
               ? CONNECTOR_KEY_OK
               : CONNECTOR_KEY_FAIL;
}

}  // namespace

int connector_loadplugins(connector_t* connector, const pbuf_t* values, int* before_route,
                          connector_pluginfind_fn find)
{
    *before_route = 0;
    // The list owns its usage records, so freeing it on an error also releases the plug-ins'
    // entries added by earlier values.
    pbuf_t* list = pbuf_create(4, 4, free_pluginusage);
    for (int i = 0; i < pbuf_size(values); i++) {
        if (add_plugins(connector, value_text(values, i), list, before_route, find) != 0) {
            pbuf_free(list);
            *before_route = 0;
            return -1;
        }
    }
    pbuf_free(connector->plugins);
    // A connector without plug-ins has a null list, not an empty one; a value of just blanks and
    // commas ends up here too.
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
    // Without a release function the list does not own its handlers, and freeing it leaves them
    // alone.
    pbuf_t* list = pbuf_create(4, 4, release != nullptr ? release : PBUF_NOTOWNED);
    for (int i = 0; i < pbuf_size(values); i++) {
        std::string_view value(value_text(values, i));
        // For "/sms:lib.so:run" the colons are at 4 and 11, giving the prefix "/sms", the file
        // "lib.so" of 11 - 4 - 1 = 6 characters and the function "run", with n = 3. Further colons
        // stay in the function. Without a first colon, second is npos as well and n is 1.
        size_t first = value.find(':');
        size_t second = first == std::string_view::npos ? first : value.find(':', first + 1);
        std::string prefix(value.substr(0, first));
        std::string file(first == std::string_view::npos ? std::string_view() : value.substr(first + 1, second - first - 1));
        std::string func(second == std::string_view::npos ? std::string_view() : value.substr(second + 1));
        int n = first == std::string_view::npos ? 1 : (second == std::string_view::npos ? 2 : 3);
        connector_conflog(connector, LOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", __func__, n,
                          prefix.c_str(), file.c_str(), func.c_str());
        // The test for an empty file catches values such as "a::f", where n is 3, and makes the
        // look at file[0] below meaningful.
        if (n < 3 || file.empty()) {
            connector_conflog(connector, LOG_ERROR, "%s: connector %s, URLHANDLER `%s' is not prefix:library:function\n",
                              __func__, connector->name, value_text(values, i));
            pbuf_free(list);
            return -1;
        }
        // A relative file is taken from the directory that zekdir_init returns; that text belongs
        // to this function and is released once joined.
        if (file[0] != '/') {
            char* dir = zekdir_init();
            file = std::string(dir) + "/" + file;
            zek_free(dir);
        }
        // The size test keeps size - 3 from wrapping below zero.
        int perl = file.size() > 3 && file.compare(file.size() - 3, 3, ".pl") == 0;
        if (perl && (perl_server == nullptr || *perl_server == '\0')) {
            connector_conflog(connector, LOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n",
                              __func__, file.c_str());
            perl = -1;
        }
        // perl is 0 for a library, 1 for a script and -1 for a script without PERL_SERVER; create
        // is called in all three cases.
        http_pluginconfig_t* handler = create(prefix.c_str(), file.c_str(), func.c_str(), perl);
        if (handler != nullptr)
            pbuf_append(list, handler);
    }
    // Reached when every value has parsed; the early returns leave the connector's old handlers
    // untouched.
    pbuf_free(connector->urlhandlers);
    connector->urlhandlers = list;
    return 0;
}

namespace {

template <typename F>
void lookup(void* handle, const char* symbol, F& slot)
{
    // The slot's own type decides the cast. A symbol that is not found leaves the slot null, which
    // the caller has to test before calling it.
    slot = reinterpret_cast<F>(dlsym(handle, symbol));
}

const char* name_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The size is compared first because the subtraction would wrap for a text shorter than the
// suffix.
bool ends_with(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* A configuration error of the section: logged, and the section fails. */
template <typename... Args>
void fail(creation_t* cr, int level, const char* fmt, Args... args)
{
    // Marks the creation as failed but does not leave the caller, which still has to return -1 and
    // close what it opened.
    connector_conflog(cr->connector, level, fmt, args...);
    cr->rc = -1;
}

}  // namespace

// Returns 0 or -1. A file ending in ".pl" goes to the script opener; another is opened as a
// library, set up, checked and given its driver table. Failures after the opening call the closer,
// if there is one, so the handle is not left behind.
int connector_openlibrary(connector_t* connector, creation_t* creation, const char* library, const char* config)
{
    if (connector == nullptr || creation == nullptr)
        return -1;
    connector_t* c = connector;
    const char* f = "connector_openlibrary";
    // A connector with no instances opens nothing and succeeds, even when LIBRARY is missing.
    if (c->instances <= 0)
        return 0;
    std::string file = name_or_empty(library);
    if (file.empty()) {
        fail(creation, LOG_ERROR, "%s: No LIBRARY specified for DLL connector %s, exiting\n", f, c->name);
        return -1;
    }
    if (ends_with(file, ".pl")) {
        // This hook reports failure with 0, the reverse of the function around it.
        auto open_script = connector_libraries()->script_open;
        /* The creation's copy: the configuration is locked while its
         * sections are read. */
        if (vbuf_length(creation->perl_server) == 0) {
            fail(creation, LOG_ERROR, "%s: %s uses perl which requires PERL_SERVER to be set\n", f, c->name);
        } else if (open_script == nullptr) {
            fail(creation, LOG_ERROR, "%s: %s LIBRARY %s needs the EEI driver server, which this build does not have\n",
                 f, c->name, file.c_str());
        } else if (open_script(c, file.c_str(), config) == 0) {
            fail(creation, LOG_ERROR, "%s: %s LIBRARY %s: its EEI server process did not start\n", f, c->name,
                 file.c_str());
        } else {
            /* Its connector fails every message rather than pass them as sent. */
            if (c->protodriver->funcexists[PROTODRIVER_FUNC_ENCODE_MESSAGE] == 0)
                connector_conflog(c, LOG_ERROR, "%s: %s LIBRARY %s has no driver_encodemessage, its messages will fail\n",
                                  f, c->name, file.c_str());
            return 0;
        }
        return -1;
    }
    /* A library loaded before for this record goes first. */
    connector_unload_plugins(c);
    auto open = connector_libraries()->open;
    void (*close)(void*) = nullptr;
    void* handle = open != nullptr ? open(file.c_str(), &close) : nullptr;
    if (handle == nullptr) {
        // dlerror is read straight after the failed open, as a later dl call could replace its
        // message. It may also return null, which must not reach a %s.
        const char* why = open != nullptr ? dlerror() : "libraries cannot be loaded by this build";
        fail(creation, LOG_ERROR, "%s: %s Can't open library: %s\n", f, c->name, name_or_empty(why));
        return -1;
    }
    int (*setup)(const char*, connector_t*) = nullptr;
    lookup(handle, "driver_setup", setup);
    if (setup == nullptr) {
        /* A detached server has no terminal: the connector log has it too. */
        std::fprintf(stderr, "Can't find driver_setup: %s\n", file.c_str());
        fail(creation, LOG_ERROR, "Can't find driver_setup: %s\n", file.c_str());
        if (close != nullptr)
            close(handle);
        return -1;
    }
    // Runs before the driver is loaded because its flags decide the transport check and are passed
    // to protodriver_load. A missing configuration arrives as an empty text, not as null.
    int flags = setup(name_or_empty(config), c);
    /* A driver without a transport of its own speaks over the HTTP
     * transport of the extension layer; without that it could send
     * nothing. */
    if (!(flags & PROTODRIVER_FLAG_TRANSPORT) && connector_get_hooks()->protodriver_http_transport == nullptr) {
        fail(creation, LOG_ERROR,
             "%s: connector `%s' uses LIBRARY %s without a transport of its own, which this build does not support\n",
             f, c->name, file.c_str());
        if (close != nullptr)
            close(handle);
        return -1;
    }
    const protodriver_t* driver = protodriver_load(handle, flags, 0);
    if (driver == nullptr) {
        fail(creation, LOG_ERROR, "%s: %s out of memory for the driver of %s\n", f, c->name, file.c_str());
        if (close != nullptr)
            close(handle);
        return -1;
    }
    // From here the connector holds the handle and its closer. No error return follows, so the
    // handle cannot be closed here and again through the connector.
    c->dllhandle = handle;
    c->dllhandle_close = close;
    c->protodriver = driver;
    /* Its connector fails every message rather than pass them as sent. */
    if (driver->funcexists[PROTODRIVER_FUNC_ENCODE_MESSAGE] == 0)
        connector_conflog(c, LOG_ERROR, "%s: %s LIBRARY %s has no driver_encodemessage, its messages will fail\n", f,
                          c->name, file.c_str());
    return 0;
}

int extension_read_plugins(connector_keyreader_t& r, conf_name_t key, connector_pluginfind_fn find)
{
    connector_keyvalues_t values(r, key);
    if (values.size() == 0)
        return CONNECTOR_KEY_OK;
    // Becomes 1 when at least one plug-in among all the values hooks routing, since add_plugins
    // combines the answers with OR.
    int before_route = 0;
    if (connector_loadplugins(r.c, values.get(), &before_route, find) != 0)
        return CONNECTOR_KEY_FAIL;
    if (before_route) {
        connector_conflog(r.c, LOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", "connector_readkeys",
                          r.c->name);
        r.c->flags2 |= CONNECTOR_FLAGBIT_BEFORE_ROUTE;
    }
    return CONNECTOR_KEY_OK;
}

// The three readers above run just for keys registered here, so a new key needs its own line.
void extension_keys_register(void)
{
    connector_key_reader_register(CONF_CONNECTOR_PLUGIN, read_plugins);
    connector_key_reader_register(CONF_CONNECTOR_URLHANDLER, read_urlhandler);
    connector_key_reader_register(CONF_CONNECTOR_LIBRARY, read_library);
}
