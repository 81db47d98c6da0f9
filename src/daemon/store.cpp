/*
 * Turns a configuration key into a storage back end and hands the choice to the caller's setter.
 * The key's text, or that of CONF_BACKEND when it is empty, is tried as a built-in name, then as a
 * DB section, then as a service. A zero result means that a setter has run; on -1 neither has been
 * called.
 */
#include "daemon/store.h"

#include <strings.h>

#include <string>

#include "base/log.h"

namespace {

std::string string_value(dynconf3_t* config, conf_name_t key)
{
    vbuf_t* v = nullptr;
    dynconf3_get_string_value(config, key, &v);
    std::string s(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
    // The text has been copied by now, so the buffer can go and the caller has nothing to free.
    vbuf_destroy(v);
    return s;
}

/* A DB section of that name: refused with the message for its type. */
bool refuse_profile(dynconf3_t* config, const std::string& name)
{
    conf_section_t* section = dynconf3_find_section(config, CONF_SECTION_DB, name.c_str());
    if (section == nullptr)
        return false;
    vbuf_t* type = nullptr;
    dynconf3_section_get_string_value(section, CONF_DB_TYPE, &type);
    if (strcasecmp(vbuf_notnull(type), "MONGODB") == 0)
        xlog(LOG_ERROR, "Backend MONGODB is not supported on this platform.\n");
    else
        xlog(LOG_ERROR, "zekd: DB type %s as storage backend is not supported\n", vbuf_notnull(type));
    vbuf_destroy(type);
    return true;
}

} // namespace

backend_t backend_from_key(dynconf3_t* config, conf_name_t key, backend_t dflt, dbprofile_t** profile,
                           service_t** service)
{
    std::string name = string_value(config, key);
    if (name.empty())
        name = string_value(config, CONF_BACKEND);
    // Both keys are empty, so the caller's default applies without any lookup.
    if (name.empty())
        return dflt;
    if (name == "FILE" || name == "TC")
        return BACKEND_TC;
    if (name == "LEVELDB")
        return BACKEND_LEVELDB;
    // A DB section is looked up before a service: a name used by both is refused here and never
    // reaches service_find.
    if (profile != nullptr) {
        *profile = nullptr;
        if (refuse_profile(config, name))
            return BACKEND_NONE;
    }
    if (service != nullptr) {
        service_t* found = service_find(name.c_str());
        if (found != nullptr) {
            *service = found;
            return BACKEND_SERVICE;
        }
    }
    xlog(LOG_ERROR, "zekd: Can't find storage profile `%s'\n", name.c_str());
    return BACKEND_NONE;
}

int zek_backend_set(dynconf3_t* config, conf_name_t key, backend_t dflt, backend_service_func_t use_service,
                    backend_set_func_t set_backend)
{
    dbprofile_t* profile = nullptr;
    service_t* service = nullptr;
    backend_t backend = backend_from_key(config, key, dflt, &profile, &service);
    if (backend == BACKEND_NONE)
        return -1;
    // A service goes to its own callback and set_backend is not called for it.
    if (backend == BACKEND_SERVICE) {
        if (use_service == nullptr) {
            xlog(LOG_ERROR, "zekd: BACKEND %d does not support services\n", static_cast<int>(key));
            return -1;
        }
        use_service(service);
        return 0;
    }
    set_backend(backend);
    return 0;
}
