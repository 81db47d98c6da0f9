/*
 * Screens the sender or receiver address of a message against a connector's own black and white
 * lists and the global pair. A list is built line by line from its file and keeps the file's
 * order, because the first entry that knows an address decides. A screening runs the lists in a
 * fixed order until one rejects, then notes the outcome for the connector. The global lists sit
 * behind a shared pointer, so a refresh can replace them while screenings still read the old ones.
 */
#include "routing/acl.h"

#include <strings.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/vbuf.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "model/confkeys.h"

/* Exact addresses are looked up by the caller's text without a copy. */
struct AclAddressHash {
    using is_transparent = void;
    // Stored strings and looked-up text must hash alike, so both are hashed as string_view.
    // Together with the equal_to<> of the map, is_transparent lets find take a string_view.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A run of exact addresses with no wildcard between them, each with its action.
struct acl_addrset_t {
    std::unordered_map<std::string, int, AclAddressHash, std::equal_to<>> actions;
};

namespace {

/* The global black and white lists of one configuration. */
struct GlobalLists {
    acl_t* black = nullptr;
    acl_t* white = nullptr;
    GlobalLists() = default;
    // The object owns both lists; a copy would free them twice.
    GlobalLists(const GlobalLists&) = delete;
    GlobalLists& operator=(const GlobalLists&) = delete;
    ~GlobalLists()
    {
        acl_destroy(black);
        acl_destroy(white);
    }
};

/* The global lists, replaced at every refresh. A screening thread takes
 * a reference under the lock of its own slot, so screenings on different
 * threads do not meet on one lock or cache line; a refresh takes every
 * slot's lock to swap the lists, and the old ones go with their last
 * reference, after the screenings that hold them. */
constexpr size_t kSlots = 16;
struct alignas(64) Slot {
    std::mutex lock;
};
Slot slots[kSlots];
std::shared_ptr<const GlobalLists> global_lists; /* guarded by every slot's lock */

std::shared_ptr<const GlobalLists> take_global_lists()
{
    // Worked out once per thread. Two threads may share a slot, which costs them waiting but not
    // correctness.
    static thread_local const size_t mine = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
    // One slot's lock is enough to read the pointer, since a writer must hold all of them.
    std::lock_guard<std::mutex> held(slots[mine].lock);
    return global_lists;
}

void put_global_lists(std::shared_ptr<const GlobalLists> lists)
{
    // Every caller locks in the same index order, so two concurrent refreshes cannot deadlock.
    for (Slot& slot : slots)
        slot.lock.lock();
    // The old lists move into the parameter and are dropped after the slots are unlocked, so
    // freeing them holds up no screening.
    global_lists.swap(lists);
    for (Slot& slot : slots)
        slot.lock.unlock();
}

// The entry comes from zek_calloc and runs no destructor, so its address set, made with new, is
// deleted by hand.
void entry_free(void* element)
{
    auto* entry = static_cast<aclentry_t*>(element);
    zek_free(entry->user);
    delete entry->tree;
    zek_free(entry);
}

// Gives the address of the list pointer, so that acl_add can create the list in place. Any type
// but ACL_USER_DESTADDR means the sender list.
pbuf_t* const* list_of(const acl_t* acl, int usertype)
{
    return usertype == ACL_USER_DESTADDR ? &acl->destaddrlist : &acl->sourceaddrlist;
}

/* The action of a line's word in a list of the type; what a list cannot
 * hold is forced to REJECT. */
int line_action(const char* word, int acltype, const char* address)
{
    if (*word == '\0')
        return acltype == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
    if (std::string_view(word) == "LOG")
        return ACL_ACCESS_LOG;
    // Case matters here, unlike in line_usertype: "ok" in a white list is logged as invalid and
    // becomes REJECT.
    if (std::string_view(word) == (acltype == ACL_TYPE_WHITE ? "OK" : "REJECT"))
        return acltype == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
    xlog(LOG_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", "acl_load_line", word, address);
    return ACL_ACCESS_REJECT;
}

int line_usertype(const char* word, const char* address)
{
    if (strcasecmp(word, "destaddr") == 0)
        return ACL_USER_DESTADDR;
    if (*word != '\0' && strcasecmp(word, "sourceaddr") != 0)
        xlog(LOG_ERROR, "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n", "acl_load_line", word,
             address);
    return ACL_USER_SOURCEADDR;
}

int acl_load_line(void* context, vbuf_t* line)
{
    auto* info = static_cast<acl_load_info_t*>(context);
    // A line that fails here adds nothing. Groups 1, 3 and 5 hold the address, action and user
    // type; an empty action or type selects its default.
    if (matcher_match(&info->matcher, vbuf_tostring(line)) < 2)
        return -1;
    std::string address = matcher_result(&info->matcher, 1);
    int action = line_action(matcher_result(&info->matcher, 3), info->acltype, address.c_str());
    int usertype = line_usertype(matcher_result(&info->matcher, 5), address.c_str());
    acl_add(info->acl, address.c_str(), action, usertype);
    xlog(LOG_DEBUG, "%s: acl user %s added, action %d, type %d\n", "acl_load_line", address.c_str(), action,
         usertype);
    return 0;
}

/* Whether the address begins with the pattern's text before its first
 * wildcard, as every address the pattern matches does: most patterns of
 * a list are passed over by this alone, without the matcher. */
bool literal_start_agrees(const char* pattern, const char* address)
{
    // An address that ends early differs at its terminator, so it is not read past its end:
    // "4670*" against "46" fails at the "7". Against "46709" the loop stops at "*" and true only
    // means that the full matcher must decide.
    for (; *pattern != '\0' && *pattern != '*' && *pattern != '?' && *pattern != '['; pattern++, address++)
        if (*pattern != *address)
            return false;
    return true;
}

int entry_action(const aclentry_t* entry, const char* address)
{
    // A null tree marks a wildcard entry. ACL_ACCESS_NONE means that this entry does not know the
    // address and the search goes on.
    if (entry->tree == nullptr)
        return literal_start_agrees(entry->user, address) && xstr_wildcardmatch(entry->user, address)
                   ? entry->action
                   : ACL_ACCESS_NONE;
    auto found = entry->tree->actions.find(std::string_view(address));
    return found != entry->tree->actions.end() ? found->second : ACL_ACCESS_NONE;
}

/* What one screening noted: the last list that logged, the list that
 * rejected. */
struct Verdict {
    const char* logger = nullptr;
    const char* rejector = nullptr;
};

/* One step of the screening: the list's answer, logged as the list
 * name. A white list rejects what it does not admit. */
void screen_step(Verdict& v, const acl_t* acl, const char* address, int usertype, const char* name,
                 const char* label, bool white)
{
    // A null list answers ACL_ACCESS_NONE, which passes a black list but would reject on a white
    // one, so callers must test a white list for null first. LOG on a white list admits the
    // address.
    int action = xacl_get(acl, address, usertype);
    xlog(LOG_DEBUG, "%s: %s returned %d\n", "security_findaddress", label, action);
    if (action == ACL_ACCESS_LOG)
        v.logger = name;
    else if (action == ACL_ACCESS_REJECT || (white && action == ACL_ACCESS_NONE))
        v.rejector = name;
}

/* The repeated-message line of a logged or rejected address. */
void note_screening(connectorchild_t* cc, const char* address, int usertype, const char* outcome, const char* by)
{
    vbuf_t* text = vbuf_create(128, 64);
    vbuf_append(text, usertype == ACL_USER_SOURCEADDR ? "Sender " : "Receiver ");
    vbuf_append(text, address);
    {
        // The lock covers the reading of remoteip and is released before periodic_entry is called.
        mutex_guard guard(cc->userlock);
        if (cc->remoteip != nullptr && *cc->remoteip != '\0') {
            vbuf_append(text, " from IP ");
            vbuf_append(text, cc->remoteip);
        }
    }
    vbuf_append(text, " acccessing connector ");
    vbuf_append(text, cc->connector->name);
    vbuf_append(text, " ");
    vbuf_append(text, outcome);
    vbuf_append(text, " by the ");
    vbuf_append(text, by);
    periodic_entry(cc, 0, text);
    vbuf_destroy(text);
}

acl_t* load_global(dynconf3_t* conf, conf_name_t key, int type)
{
    vbuf_t* name = nullptr;
    dynconf3_get_string_value(conf, key, &name);
    // An unset or empty key gives null, which switches that list off.
    acl_t* acl = name != nullptr && name->len > 0 ? acl_load(vbuf_tostring(name), type) : nullptr;
    vbuf_destroy(name);
    return acl;
}

}  // namespace

acl_t* acl_create(int type)
{
    auto* acl = static_cast<acl_t*>(zek_calloc(1, sizeof(acl_t)));
    acl->type = type;
    return acl;
}

void acl_destroy(acl_t* acl)
{
    if (acl == nullptr)
        return;
    pbuf_free(acl->sourceaddrlist);
    pbuf_free(acl->destaddrlist);
    zek_free(acl);
}

// Null only for a null name; otherwise the caller owns the result, even after a failed read. A
// white list left without entries is not the same as none: it rejects every address screened.
acl_t* acl_load(const char* filename, int type)
{
    if (filename == nullptr)
        return nullptr;
    acl_load_info_t info = {};
    info.acltype = type;
    info.acl = acl_create(type);
    if (matcher_init(&info.matcher, REGEXP_MATCHER_ACLENTRY) != 0) {
        xlog(LOG_ERROR, "%s: the line grammar of access lists did not compile\n", "acl_load");
        return info.acl;
    }
    if (config_read(filename, &info, acl_load_line) != 0)
        xlog(LOG_WARNING, "%s: access list %s not read in full; only the entries above the failure apply\n",
             "acl_load", filename);
    matcher_destroy(&info.matcher);
    return info.acl;
}

void acl_add(acl_t* acl, const char* address, int action, int usertype)
{
    if (acl == nullptr || address == nullptr)
        return;
    pbuf_t** list = const_cast<pbuf_t**>(list_of(acl, usertype));
    if (*list == nullptr)
        *list = pbuf_create(4, 4, entry_free);
    bool wildcard = xstr_containswildcard(address);
    int n = pbuf_size(*list);
    auto* last = n > 0 ? static_cast<aclentry_t*>(pbuf_getat(*list, n - 1)) : nullptr;
    if (!wildcard && last != nullptr && last->tree != nullptr) {
        last->tree->actions[address] = action;
        return;
    }
    // Zeroed memory leaves tree null for a wildcard, which entry_action relies on.
    auto* entry = static_cast<aclentry_t*>(zek_calloc(1, sizeof(aclentry_t)));
    if (wildcard) {
        entry->flags = ACLENTRY_FLAG_WILDCARD;
        entry->user = xstrdup(address);
        entry->action = action;
    } else {
        entry->tree = new acl_addrset_t;
        entry->tree->actions.emplace(address, action);
    }
    pbuf_append(*list, entry);
}

int xacl_get(const acl_t* acl, const char* address, int usertype)
{
    if (acl == nullptr || address == nullptr)
        return ACL_ACCESS_NONE;
    const pbuf_t* list = *list_of(acl, usertype);
    // A list with entries for the other address type only does not restrict this one: a white list
    // of senders alone admits every receiver. With no entries of either type the answer is
    // ACL_ACCESS_NONE.
    if (list == nullptr)
        return *list_of(acl, usertype == ACL_USER_DESTADDR ? ACL_USER_SOURCEADDR : ACL_USER_DESTADDR) != nullptr
                   ? ACL_ACCESS_OK
                   : ACL_ACCESS_NONE;
    for (int i = 0, n = pbuf_size(list); i < n; i++) {
        int action = entry_action(static_cast<const aclentry_t*>(pbuf_getat(list, i)), address);
        if (action != ACL_ACCESS_NONE) {
            xlog(LOG_DEBUG2, "%s: found address=%s, type=%d action=%d\n", "xacl_get", address, usertype, action);
            return action;
        }
    }
    return ACL_ACCESS_NONE;
}

int security_docheck(connectorchild_t* cc, const char* address, int usertype)
{
    if (cc == nullptr || cc->connector == nullptr || address == nullptr || *address == '\0')
        return ACL_ACCESS_OK;
    const connector_t* c = cc->connector;
    // Held until the return, so a refresh meanwhile cannot free the lists in use.
    std::shared_ptr<const GlobalLists> global = take_global_lists();
    Verdict v;
    // Black lists come first, and an OK from one list does not skip the others. The first
    // rejection ends the screening.
    screen_step(v, c->aclblack, address, usertype, "Connector Blacklist", "connector->black", false);
    if (v.rejector == nullptr && global != nullptr)
        screen_step(v, global->black, address, usertype, "General Blacklist", "global->black", false);
    if (v.rejector == nullptr && c->aclwhite != nullptr)
        screen_step(v, c->aclwhite, address, usertype, "Connector Whitelist", "connector->white", true);
    if (v.rejector == nullptr && global != nullptr && global->white != nullptr)
        screen_step(v, global->white, address, usertype, "General Whitelist", "global->white", true);
    // Both notes can be written for one address, as when a black list logs it and a white list
    // then rejects it. If several lists log, only the last is named.
    if (v.logger != nullptr)
        note_screening(cc, address, usertype, "logged", v.logger);
    if (v.rejector != nullptr)
        note_screening(cc, address, usertype, "rejected", v.rejector);
    return v.rejector != nullptr ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
}

int security_check(connectorchild_t* cc, QE* qe, int usertype)
{
    if (qe == nullptr || (usertype != ACL_USER_SOURCEADDR && usertype != ACL_USER_DESTADDR))
        return ACL_ACCESS_OK;
    // A message without this address passes, as security_docheck accepts null. It also accepts a
    // null cc, so a rejection implies a valid one for the log below.
    const char* address = qe_option_get(qe, usertype == ACL_USER_SOURCEADDR ? QE_KEY_SOURCEADDR : QE_KEY_DESTADDR);
    int rc = security_docheck(cc, address, usertype);
    if (rc == ACL_ACCESS_REJECT)
        connector_log(LOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, "acl"));
    return rc;
}

void acl_refresh_global(dynconf3_t* conf)
{
    // Both files are read before any slot is locked, and the pair is swapped as one, so no
    // screening combines lists of two configurations.
    auto lists = std::make_shared<GlobalLists>();
    lists->black = load_global(conf, CONF_BLACKLIST, ACL_TYPE_BLACK);
    lists->white = load_global(conf, CONF_WHITELIST, ACL_TYPE_WHITE);
    put_global_lists(std::move(lists));
}

void acl_cleanup_global(void)
{
    // Later screenings find a null pointer and use the connector's lists alone.
    put_global_lists(nullptr);
}
