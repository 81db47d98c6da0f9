/*
 * Resolves the configured back end of a persistent store and passes it on. store_choose_backend
 * takes the store's row from kChoices, and backend_from_key turns the row's key into a back end.
 * zek_backend_set gives that to the row's setter, or a service to its service function; rows
 * without a setter bypass it and report to the caller. A refusal travels up as BACKEND_NONE and
 * then -1.
 */
#include "store/store.h"

#include <string>

#include "base/log.h"
#include "base/pipelog.h"
#include "db/db.h"
#include "store/dlrdb.h"
#include "store/kwsessiondb.h"
#include "store/kwstoredb.h"
#include "store/qedb.h"
#include "store/qeinfodb.h"
#include "store/qeservice.h"
#include "store/satdb.h"
#include "store/sctsdb.h"

namespace {

// The text is copied by its length before the buffer is destroyed. backend_from_key takes an empty
// result as not configured.
std::string string_value(dynconf3_t* config, conf_name_t key)
{
    vbuf_t* v = nullptr;
    dynconf3_get_string_value(config, key, &v);
    std::string s(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
    vbuf_destroy(v);
    return s;
}

/* A database profile of that name: refused with the message for its
 * type, since no store lives in a database. */
bool refuse_profile(const std::string& name)
{
    dbprofile_t* profile = db_findprofile(name.c_str());
    // An unknown name is no error yet: the caller goes on to look for a SERVICE section.
    if (profile == nullptr)
        return false;
    if (profile->type == DB_TYPE_MONGODB)
        pipelog(1, LOG_CRITICAL, "Backend MONGODB is not supported on this platform.\n");
    else
        pipelog(1, LOG_CRITICAL, "zekd: DB type %s as storage backend is not supported\n", profile->dbtype);
    return true;
}

/* A store's configuration key, its default and how it takes its back
 * end; a store without set_backend is opened by its caller. */
struct StoreChoice {
    conf_name_t key;
    backend_t dflt;
    backend_set_func_t set_backend;
    backend_service_func_t use_service;
};

// Indexed by store_id_t, so a row must stay at its enumerator's value: STORE_QE is 5 and picks the
// sixth row, the one row with a service function. A row moved alone would give a store another's
// key and setter.
constexpr StoreChoice kChoices[] = {
    {CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, kwsession_db_setbackend, nullptr},
    {CONF_BACKEND_SAT, BACKEND_LEVELDB, sat_db_setbackend, nullptr},
    {CONF_BACKEND_DLR, BACKEND_LEVELDB, dlr_db_setbackend, nullptr},
    {CONF_BACKEND_SCTS, BACKEND_TC, scts_db_setbackend, nullptr},
    {CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, nullptr, nullptr},
    {CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_setbackend, qe_db_use_service},
    {CONF_BACKEND_QEINFO, BACKEND_LEVELDB, qeinfo_db_setbackend, nullptr},
    {CONF_BACKEND_KWSTORE, BACKEND_TC, kwstore_db_setbackend, nullptr},
    {CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr},
};

} // namespace

backend_t backend_from_key(dynconf3_t* config, conf_name_t key, backend_t dflt, dbprofile_t** profile,
                           service_t** service)
{
    std::string name = string_value(config, key);
    if (name.empty())
        name = string_value(config, CONF_BACKEND);
    // The default applies only when both keys are empty: STORE_SCTS defaults to Tokyo Cabinet, but
    // BACKEND set to LEVELDB moves it too while its own key is empty.
    if (name.empty())
        return dflt;
    if (name == "FILE" || name == "TC")
        return BACKEND_TC;
    if (name == "LEVELDB")
        return BACKEND_LEVELDB;
    if (profile != nullptr) {
        *profile = nullptr;
        if (refuse_profile(name))
            return BACKEND_NONE;
    }
    /* A SERVICE section of the configuration is a service even before the
     * services exist (stores chosen earlier then refuse it by name). */
    if (service != nullptr && dynconf3_find_section(config, CONF_SECTION_SERVICE, name.c_str()) != nullptr) {
        *service = service_find(name.c_str());
        return BACKEND_SERVICE;
    }
    pipelog(1, LOG_CRITICAL, "zekd: Can't find storage profile `%s'\n", name.c_str());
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
    if (backend == BACKEND_SERVICE) {
        // service is still NULL when the section exists but service_find gave nothing, so
        // BACKEND_SERVICE alone does not promise a service to use.
        if (use_service == nullptr || service == nullptr) {
            pipelog(1, LOG_CRITICAL, "zekd: BACKEND %d does not support services\n", static_cast<int>(key));
            return -1;
        }
        use_service(service);
        return 0;
    }
    set_backend(backend);
    return 0;
}

int store_choose_backend(dynconf3_t* config, store_id_t store, backend_t* chosen)
{
    const StoreChoice& c = kChoices[store];
    if (c.set_backend != nullptr)
        return zek_backend_set(config, c.key, c.dflt, c.use_service, c.set_backend);
    // With neither profiles nor services accepted, a name other than FILE, TC or LEVELDB ends in
    // BACKEND_NONE, which *chosen receives as well. For stores with a setter *chosen stays
    // untouched.
    backend_t backend = backend_from_key(config, c.key, c.dflt, nullptr, nullptr);
    if (chosen != nullptr)
        *chosen = backend;
    return backend == BACKEND_NONE ? -1 : 0;
}

void store_install(void)
{
    qe_hooks_t hooks = {};
    hooks.store_remove = [](QE* qe) { qe_db_remove(qe); };
    qe_hooks_install(&hooks);
}
