/*
 * Keeps the connector records by name and answers what other modules ask about one: its driver,
 * flags, log levels and message options. connector_add fills an array in creation order and a tree
 * by name under one write lock; look-ups share that lock, and connector_registry_take empties
 * both. Flag words are changed under the connector's own lock but read without it. Options are
 * resolved from up to three sources, forced, the entry's and default, with a few keys kept in
 * fields of the record instead of the option lists.
 */
#include "connector/connectorregistry.h"

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/hooks.h"
#include "base/mem.h"
#include "connector/cctype.h"

namespace {

// Read without a lock by the accessors below, which is why it has to be filled before other
// threads start.
connector_hooks_t hooks = {};

constexpr const char* kProtocolNames[PROTOCOL_COUNT] = {
    "NONE", "XLP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP",  "SMPP", "OIS", "GSM",
    "EBE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE",
};

/* The registry: records in creation order (owning them) and the name
 * index. Written only by the configuration pass. */
/* Every step of a message looks connectors up by name, on every thread;
 * the registry changes only in a configuration pass. Look-ups share the
 * lock and never wait for each other. */
struct Registry {
    std::shared_mutex lock;
    // Both stay NULL until the first connector_add, and are NULL again after
    // connector_registry_take.
    pbuf_t* connectors = nullptr;
    tree_t* tree = nullptr;
};

Registry& registry()
{
    // Built on first use, which C++ makes safe even when several threads arrive together.
    static Registry r;
    return r;
}
int* flag_word(connector_t* connector, int index)
{
    switch (index) {
    case 0:
        return &connector->flags;
    case 1:
        return &connector->flags2;
    case 2:
        return &connector->flags3;
    default:
        return nullptr;
    }
}

/* ORs set into and clears clear from one flag word. */
void change_flags(connector_t* connector, int index, int set, int clear)
{
    int* word = connector != nullptr ? flag_word(connector, index) : nullptr;
    if (word == nullptr)
        return;
    // The lock keeps two writers from losing each other's bits between the read and the store.
    // Readers take no lock, so the release store pairs with the acquire load in
    // connector_getflags. A bit given in both set and clear ends up cleared.
    mutex_guard guard(connector->flaglock);
    ZEK_RELEASE_STORE(*word, (*word | set) & ~clear);
}

/* The name without trailing blanks. */
std::string_view lookup_name(const char* name)
{
    // The view points into the caller's text, which must outlive it. "abc  " gives "abc"; other
    // white space, such as a tab, is kept.
    std::string_view v(name);
    while (!v.empty() && v.back() == ' ')
        v.remove_suffix(1);
    return v;
}

bool is_removed(connector_t* c) { return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0; }

/* A text set on the record for a special key, else NULL. */
const char* special_text(const vbuf_t* value, int* len)
{
    // An empty text counts as not set, so that a search goes on to the next source. The length is
    // written only on a hit; callers set it to 0 beforehand.
    if (value == nullptr || vbuf_length(value) == 0)
        return nullptr;
    if (len != nullptr)
        *len = vbuf_length(value);
    return vbuf_tostring(value);
}

const char* default_get2(const connector_t* c, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    // The route and the protocol id live in their own fields, not in oh_default, so they are
    // answered before the list is searched.
    if (key == QE_KEY_ROUTE)
        return special_text(c->route, len);
    if (key == QE_KEY_PROTOCOLID)
        return special_text(c->default_protocolid, len);
    return xlp_oh_get2(&c->oh_default, key, len);
}

const char* forced_get2(const connector_t* c, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    // Only the protocol id has a forced field of its own; a route is looked up in oh_forced like
    // other keys.
    if (key == QE_KEY_PROTOCOLID)
        return special_text(c->force_protocolid, len);
    return xlp_oh_get2(&c->oh_forced, key, len);
}

/* The protocol id text of buffer as a number, else defval. */
int protocolid_int(const vbuf_t* value, int defval)
{
    return vbuf_length(value) > 0 ? vbuf_atoi(value, defval) : defval;
}

/* The entry's integer option; INT_MIN when absent. */
int qe_int(const QE* qe, int key)
{
    // INT_MIN marks "absent" throughout the integer look-ups, because 0 and -1 can be real option
    // values.
    return qe != nullptr ? qe_option_getint(qe, key, INT_MIN) : INT_MIN;
}

}  // namespace

void connector_install_hooks(const connector_hooks_t* h) { hooks_install(hooks, h); }

const connector_hooks_t* connector_get_hooks(void) { return &hooks; }

const connector_users_t* connector_users(void) { return hooks_record_or_empty(hooks.users); }
const connector_groups_t* connector_groups(void) { return hooks_record_or_empty(hooks.groups); }
const connector_plugins_t* connector_plugins(void) { return hooks_record_or_empty(hooks.plugins); }
const connector_modem_t* connector_modem(void) { return hooks_record_or_empty(hooks.modem); }
const connector_libraries_t* connector_libraries(void) { return hooks_record_or_empty(hooks.libraries); }
const connector_internet_t* connector_internet(void) { return hooks_record_or_empty(hooks.internet); }
const connector_proxy_t* connector_proxy(void) { return hooks_record_or_empty(hooks.proxy); }
const connector_notifier_t* connector_notifier(void) { return hooks_record_or_empty(hooks.notifier); }

const connector_driver_t* connector_driver_of(int protocol)
{
    // The range is checked before the array is touched, so a bad number gets the same empty record
    // as a protocol without a driver.
    bool known = protocol >= 0 && protocol < PROTOCOL_COUNT;
    return hooks_record_or_empty(known ? hooks.driver[protocol] : nullptr);
}


const protodriver_t protodriver_none = {};

const char* connector_getprotocolstr(int protocol)
{
    return protocol >= 0 && protocol < PROTOCOL_COUNT ? kProtocolNames[protocol] : nullptr;
}

const char* connector_getstatestr(int state)
{
    switch (state) {
    case 1:
        return "CONN";
    case 2:
        return "IDLE";
    case 3:
        return "ERROR";
    case 4:
        return "DEAD";
    case 8:
        return "BOUND";
    default:
        return "";
    }
}

const char* connector_gettypestr(int type)
{
    switch (type) {
    case CONNECTOR_TYPE_INCOMING:
        return "IN";
    case CONNECTOR_TYPE_OUTGOING:
        return "OUT";
    default:
        return "UNK";
    }
}


int connector_driver_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    auto setup = connector_driver_of(connector->protocol)->setup;
    // The driver's own result is passed on unchanged; a protocol without set-up counts as success.
    return setup != nullptr ? setup(connector) : 0;
}

protodriver_t* protodriver_create(void)
{
    // Zeroed memory means that every slot starts empty, as in protodriver_none. Release it with
    // protodriver_free.
    return static_cast<protodriver_t*>(zek_calloc(1, sizeof(protodriver_t)));
}

void protodriver_free(protodriver_t* driver) { zek_free(driver); }

void replace_destroy(replace_t* replace)
{
    if (replace == nullptr)
        return;
    vbuf_freeptr(&replace->oldstr);
    vbuf_freeptr(&replace->newstr);
    zek_free(replace);
}

void connector_clear_replacements(list_t* list)
{
    if (list == nullptr)
        return;
    // Each entry leaves the list before it is destroyed, so the list never holds a freed one. The
    // list itself stays usable.
    while (void* item = list_extractfirst(list))
        replace_destroy(static_cast<replace_t*>(item));
}

void connector_reset_flags(connector_t* connector)
{
    if (connector == nullptr)
        return;
    mutex_guard guard(connector->flaglock);
    // Each word is computed first and stored once, so a reader without the lock never sees HOLD
    // drop out for a moment. The three words are separate stores, however, and a reader may meet a
    // new first word with an old second one.
    ZEK_RELEASE_STORE(connector->flags, CONNECTOR_FLAGS_START | (connector->flags & CONNECTOR_FLAGBIT_HOLD));
    ZEK_RELEASE_STORE(connector->flags2, CONNECTOR_FLAGS2_START | (connector->flags2 & CONNECTOR_FLAGBIT_FORCED_CLOSE));
    ZEK_RELEASE_STORE(connector->flags3, CONNECTOR_FLAGS3_START | (connector->flags3 & CONNECTOR_FLAGBIT_CSM));
}

int connector_add(connector_t* connector)
{
    if (connector == nullptr || connector->name == nullptr)
        return -1;
    Registry& r = registry();
    vbuf_t key;
    vbuf_init0(&key);
    // The name is indexed as it stands, while look-ups cut trailing blanks, so it must come
    // without them to be found.
    vbuf_append(&key, connector->name);
    {
        std::unique_lock<std::shared_mutex> hold(r.lock);
        // The containers are made on demand, which also lets the registry be filled again after
        // connector_registry_take.
        if (r.connectors == nullptr) {
            r.connectors = pbuf_create(16, 0, PBUF_NOTOWNED);
            r.tree = tree_create(PBUF_NOTOWNED);
        }
        // Array and index change under one hold of the lock, so no reader finds a record in one
        // and misses it in the other.
        pbuf_append(r.connectors, connector);
        tree_setvalue(r.tree, &key, connector);
    }
    vbuf_freeptr(&key);
    return 0;
}

connector_t* connector_getbyname2(const char* name, int find_gone)
{
    if (name == nullptr)
        return nullptr;
    std::string_view wanted = lookup_name(name);
    /* A name of usual length is looked up from this frame. */
    char storage[128];
    vbuf_t key;
    vbuf_initbuf(&key, storage, sizeof storage);
    vbuf_append2(&key, wanted.data(), static_cast<int>(wanted.size()));
    Registry& r = registry();
    connector_t* c = nullptr;
    {
        std::shared_lock<std::shared_mutex> hold(r.lock);
        // The lock covers the search, not the record: the pointer is used after the lock is
        // released, so a record must not be freed while a caller may still hold it.
        c = static_cast<connector_t*>(tree_getvalue(r.tree, &key));
    }
    vbuf_freeptr(&key);
    // A removed connector stays in the index with its flag set; callers that pass find_gone still
    // reach it.
    if (c != nullptr && !find_gone && is_removed(c))
        return nullptr;
    return c;
}

connector_t* connector_getbyname(const char* name) { return connector_getbyname2(name, 0); }

void connector_foreach(void (*func)(connector_t* connector, void* arg), void* arg)
{
    if (func == nullptr)
        return;
    Registry& r = registry();
    // The lock is held across all calls of func. func must therefore not call connector_add,
    // connector_registry_take or connector_getbyname, as a std::shared_mutex may not be locked
    // again by the thread that holds it. Removed connectors are passed too.
    std::shared_lock<std::shared_mutex> hold(r.lock);
    for (int i = 0; i < pbuf_size(r.connectors); i++) {
        auto* c = static_cast<connector_t*>(pbuf_getat(r.connectors, i));
        if (c != nullptr)
            func(c, arg);
    }
}


pbuf_t* connector_registry_take(void)
{
    Registry& r = registry();
    pbuf_t* connectors = nullptr;
    tree_t* tree = nullptr;
    {
        std::unique_lock<std::shared_mutex> hold(r.lock);
        // Both pointers are taken out under the write lock, so later look-ups meet an empty
        // registry. The index is then freed outside the lock, while the array goes to the caller,
        // NULL if nothing was ever added.
        connectors = r.connectors;
        tree = r.tree;
        r.connectors = nullptr;
        r.tree = nullptr;
    }
    tree_free(tree);
    return connectors;
}

int connector_getflags(connector_t* connector, int index)
{
    if (connector == nullptr)
        return 0;
    int* word = flag_word(connector, index);
    if (word == nullptr)
        return 0;
    // Pairs with the release store in change_flags. A missing connector or an index outside 0 to 2
    // reads as no flags set.
    return ZEK_ACQUIRE_LOAD(*word);
}

void connector_setflags(connector_t* connector, int index, int bits) { change_flags(connector, index, bits, 0); }

void connector_clearflags(connector_t* connector, int index, int bits) { change_flags(connector, index, 0, bits); }

void connector_get_all_flags(connector_t* connector, int out[3])
{
    if (connector == nullptr) {
        out[0] = 0;
        return;
    }
    // Three separate loads, not one snapshot: a change may fall between them.
    out[0] = ZEK_ACQUIRE_LOAD(connector->flags);
    out[1] = ZEK_ACQUIRE_LOAD(connector->flags2);
    out[2] = ZEK_ACQUIRE_LOAD(connector->flags3);
}

int connector_get_loglevels(connector_t* connector, int* dlr_level)
{
    if (connector == nullptr)
        return 1;
    // Relaxed loads suffice, as a level is a lone number and no other data is read on the strength
    // of it.
    if (dlr_level != nullptr)
        *dlr_level = ZEK_RELAXED_LOAD(connector->dlr_loglevel);
    return ZEK_RELAXED_LOAD(connector->loglevel);
}

int connector_logcheck(const void* connector, int flags)
{
    if (connector == nullptr)
        return 1;
    int dlr_level = 0;
    int level = connector_get_loglevels(static_cast<connector_t*>(const_cast<void*>(connector)), &dlr_level);
    int wanted = flags & LOGLEVEL_MASK;
    // Lines about delivery reports are measured against their own level. With a level of 3, a line
    // of level 3 passes and one of level 4 does not.
    if ((flags & LOGFACILITY_MASK) == LOGFACILITY_DLR)
        return wanted <= dlr_level ? 1 : 0;
    return wanted <= level ? 1 : 0;
}

const char* connector_option_get2(const connector_t* c, int key, int* len) { return default_get2(c, key, len); }

const char* connector_option_get(const connector_t* c, int key) { return default_get2(c, key, nullptr); }

const char* connector_option_getnonnull(const connector_t* c, int key)
{
    const char* v = default_get2(c, key, nullptr);
    return v != nullptr ? v : "";
}

int connector_option_getint(const connector_t* c, int key, int defval)
{
    if (c == nullptr)
        return defval;
    // The validity period default has its own field, where INT_MIN means not set; a stored 0 is
    // returned as 0, not replaced by defval.
    if (key == QE_KEY_VP)
        return c->default_vp != INT_MIN ? c->default_vp : defval;
    if (key == QE_KEY_PROTOCOLID)
        return protocolid_int(c->default_protocolid, defval);
    return xlp_oh_getint(&c->oh_default, key, defval);
}

const char* connector_foption_get2(const connector_t* c, int key, int* len) { return forced_get2(c, key, len); }

const char* connector_foption_get(const connector_t* c, int key) { return forced_get2(c, key, nullptr); }

const char* connector_foption_getnonnull(const connector_t* c, int key)
{
    const char* v = forced_get2(c, key, nullptr);
    return v != nullptr ? v : "";
}

int connector_foption_getint(const connector_t* c, int key, int defval)
{
    if (c == nullptr)
        return defval;
    if (key == QE_KEY_VP)
        return c->force_vp != INT_MIN ? c->force_vp : defval;
    // The text is converted to a number at each call; an empty one gives defval.
    if (key == QE_KEY_PROTOCOLID)
        return protocolid_int(c->force_protocolid, defval);
    return xlp_oh_getint(&c->oh_forced, key, defval);
}

const char* connector_qeoption_get2(const connector_t* c, const QE* qe, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    // The entry's value wins whenever it is not NULL, even if it is an empty text. The fallback
    // reads oh_default directly and does not go through default_get2.
    const char* v = qe != nullptr ? qe_option_get2(qe, key, len) : nullptr;
    return v != nullptr ? v : xlp_oh_get2(&c->oh_default, key, len);
}

const char* connector_qeoption_get(const connector_t* c, const QE* qe, int key)
{
    return connector_qeoption_get2(c, qe, key, nullptr);
}

const char* connector_fqeoption_get2(const connector_t* c, const QE* qe, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    // Each step runs only if the one before gave NULL, and the search that hits sets the length.
    // Unlike connector_qeoption_get2, the last step includes the fields for route and protocol id.
    const char* v = forced_get2(c, key, len);
    if (v == nullptr && qe != nullptr)
        v = qe_option_get2(qe, key, len);
    return v != nullptr ? v : default_get2(c, key, len);
}

const char* connector_fqeoption_get(const connector_t* c, const QE* qe, int key)
{
    return connector_fqeoption_get2(c, qe, key, nullptr);
}

int connector_fqeoption_getint(const connector_t* c, const QE* qe, int key, int defval)
{
    if (c == nullptr)
        return defval;
    // Passing INT_MIN as the default lets each source say "absent". With nothing forced, 5 on the
    // entry and 7 as the default, the result is 5; without the entry's value it is 7, and defval
    // is used when all three are absent.
    int v = connector_foption_getint(c, key, INT_MIN);
    if (v == INT_MIN)
        v = qe_int(qe, key);
    if (v == INT_MIN)
        v = connector_option_getint(c, key, INT_MIN);
    return v != INT_MIN ? v : defval;
}

void connector_option_add(connector_t* c, int key, const char* text)
{
    // This and the writers below change the record's lists without a lock, so no other thread may
    // be reading the options meanwhile.
    if (c != nullptr)
        xlp_option_add(&c->oh_default, key, text);
}

void connector_option_addint(connector_t* c, int key, int value)
{
    if (c != nullptr)
        xlp_option_addint(&c->oh_default, key, value);
}

void connector_option_delete(connector_t* c, int key)
{
    if (c != nullptr)
        xlp_option_delete(&c->oh_default, key);
}

void connector_foption_add(connector_t* c, int key, const char* text)
{
    // Goes to the forced list, whose values override those of the entry in the fqeoption getters.
    if (c != nullptr)
        xlp_option_add(&c->oh_forced, key, text);
}

void connector_foption_addint(connector_t* c, int key, int value)
{
    if (c != nullptr)
        xlp_option_addint(&c->oh_forced, key, value);
}

void connector_foption_delete(connector_t* c, int key)
{
    if (c != nullptr)
        xlp_option_delete(&c->oh_forced, key);
}

connectorinfo_t* connectorinfo_create(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    connector_t* c = cc->connector;
    // The caller owns the result and frees it with connectorinfo_free. The log level is a copy
    // taken now, so a later change of the connector's level does not reach it.
    auto* ci = static_cast<connectorinfo_t*>(zek_calloc(1, sizeof(connectorinfo_t)));
    ci->instance = cc->instance;
    ci->loglevel = connector_get_loglevels(c, nullptr);
    ci->name = xstrdup(c->name);
    vbuf_init0(&ci->username);
    vbuf_init0(&ci->password);
    // The credentials come from the default options; forced ones are not consulted.
    vbuf_append(&ci->username, xlp_oh_get(&c->oh_default, QE_KEY_USERNAME));
    vbuf_append(&ci->password, xlp_oh_get(&c->oh_default, QE_KEY_PASSWORD));
    return ci;
}

void connectorinfo_free(connectorinfo_t* ci)
{
    if (ci == nullptr)
        return;
    zek_free(ci->name);
    vbuf_freeptr(&ci->username);
    vbuf_freeptr(&ci->password);
    zek_free(ci);
}

int connectorinfo_logcheck(const connectorinfo_t* ci, int flags)
{
    // A missing identity lets the line pass. Unlike connector_logcheck there is one level for all
    // facilities: with a level of 3, a line of level 4 gives 0.
    return ci != nullptr && ci->loglevel < (flags & LOGLEVEL_MASK) ? 0 : 1;
}
