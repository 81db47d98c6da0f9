/*
 * Binds source/destination pairs to route targets in an in-memory map backed by a session store.
 * Records from the store and from two legacy file formats all meet in kwsessions_add_entry, which
 * settles duplicates. At run time kwsession_add opens or renews a pair, kwsession_find lends the
 * session out, and kwsession_update or kwsession_release gives it back. One mutex guards the map,
 * the hold counts and the replaced targets; it is not recursive, so a function that takes it must
 * not be called while it is held.
 */
#include "routing/kwsession.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "connector/connector.h"
#include "daemon/spool.h"
#include "daemon/xmlspool.h"
#include "model/dynconf3.h"
#include "routing/routetarget.h"
#include "store/xmlfields.h"

namespace {

/* The lifetime a legacy entry file gives when it names none. */
constexpr int kLegacyLifetime = 3600;

using Pair = std::pair<std::string, std::string>;

std::mutex lock;
std::map<Pair, kwsession_t*>* sessions = nullptr;
/* Targets replaced while their session was held, freed at the last hold's
 * end. */
std::unordered_map<kwsession_t*, std::vector<routetarget_t*>> retired;

time_t server_clock() { return xgetsecs2("kwsession"); }
time_t (*clock_now)(void) = server_clock;

bool persistfiles() { return dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0; }

std::string text(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

Pair pair_of(const kwsession_t* s) { return {text(&s->sourceaddr), text(&s->destaddr)}; }

void free_retired(kwsession_t* s)
{
    auto it = retired.find(s);
    if (it == retired.end())
        return;
    for (routetarget_t* t : it->second)
        routetarget_free(t);
    // The key is the session's address: if the entry stayed, a later session allocated at the same
    // place would find pointers already freed.
    retired.erase(it);
}

/* Takes the session out and frees it with its record; under the lock. */
void drop(std::map<Pair, kwsession_t*>::iterator it)
{
    // Fetched first, because the erase makes the iterator invalid. The 1 given to kwsession_free2
    // removes the stored record too, unlike the 0 used at shutdown.
    kwsession_t* s = it->second;
    sessions->erase(it);
    free_retired(s);
    kwsession_free2(s, 1);
}

void end_hold(kwsession_t* s)
{
    // With two holders the count goes 2, 1, 0, and replaced targets are freed only at 0, since
    // either holder may still be reading one. The session itself stays in the map, even if it has
    // expired meanwhile.
    if (s->busy > 0)
        s->busy--;
    if (s->busy == 0)
        free_retired(s);
}

int target_size(const kwsession_t* s) { return s->target != nullptr ? pbuf_size(s->target->outs) : 0; }

/* The state of reading the legacy whole-list file. */
struct LegacyList {
    std::vector<std::string> lines; /* the lines of the session being read */
    time_t now;
    int added;
};

/* A session of the legacy list from its lines: 1 source, 2 destination,
 * 3 expiry, 5 balancing, 6 last index, 10 user name, 11 lifetime, then
 * connector names. */
void legacy_list_session(LegacyList* list)
{
    std::vector<std::string>& l = list->lines;
    if (l.size() < 11) {
        l.clear();
        return;
    }
    time_t expires = static_cast<time_t>(std::strtoll(l[2].c_str(), nullptr, 10));
    if (expires < list->now) {
        xlog(LOG_DEBUG, "expired %s -> %s, skipping\n", l[0].c_str(), l[1].c_str());
        l.clear();
        return;
    }
    kwsession_t* s = kwsession_create(l[0].c_str(), l[1].c_str());
    s->expires = expires;
    s->lifetime = std::atoi(l[10].c_str());
    s->target = routetarget_create();
    s->target->lb = std::atoi(l[4].c_str());
    s->target->indexlastout = std::atoi(l[5].c_str());
    vbuf_append(&s->target->username, l[9].c_str());
    for (size_t i = 11; i < l.size(); i++)
        rle_addout(s->target, l[i].c_str(), KWSESSION_LEGACY_FILE);
    // Connectors are counted only after the loop, as a name may have added none. Once passed to
    // kwsessions_add_entry the session may be freed, so it is not touched again here.
    if (target_size(s) == 0) {
        xlog(LOG_WARNING, "No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n", l[0].c_str(),
             l[1].c_str());
        kwsession_free2(s, 0);
    } else if (kwsessions_add_entry(s) == 0) {
        list->added++;
    }
    l.clear();
}

/* Reads the file line by line keeping empty lines, which end a
 * session's connector list. */
void read_legacy_list(const std::string& path, time_t now)
{
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return;
    xlog(LOG_DEBUG, "Loading sessions from %s.\n", path.c_str());
    LegacyList list{{}, now, 0};
    char* line = nullptr;
    size_t room = 0;
    ssize_t n;
    while ((n = getline(&line, &room, fp)) >= 0) {
        std::string s(line, static_cast<size_t>(n));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (s.empty() && list.lines.size() >= 11) {
            legacy_list_session(&list);
            continue;
        }
        list.lines.push_back(s);
    }
    free(line);
    fclose(fp);
    /* The last session's connector list may end with the file; one with
     * fewer lines was cut short and is dropped. */
    legacy_list_session(&list);
    unlink(path.c_str());
}

/* One "key: value" line of a legacy entry file. */
int read_entry_line(void* context, vbuf_t* line)
{
    auto* s = static_cast<kwsession_t*>(context);
    const char* t = vbuf_tostring(line);
    const char* colon = std::strchr(t, ':');
    if (colon == nullptr)
        return 0;
    // Only the first colon splits the line, so a value may hold colons: "out: a:b" gives the key
    // out and the value a:b.
    std::string key(t, static_cast<size_t>(colon - t));
    const char* value = colon + 1;
    while (*value == ' ')
        value++;
    if (key == "sourceaddr") {
        vbuf_init(&s->sourceaddr);
        vbuf_append(&s->sourceaddr, value);
    } else if (key == "destaddr") {
        vbuf_init(&s->destaddr);
        vbuf_append(&s->destaddr, value);
    } else if (key == "expires") {
        s->expires = static_cast<time_t>(std::strtoll(value, nullptr, 10));
    } else if (key == "lb") {
        s->target->lb = std::atoi(value);
    } else if (key == "username") {
        vbuf_init(&s->target->username);
        vbuf_append(&s->target->username, value);
    } else if (key == "lifetime") {
        s->lifetime = std::atoi(value);
    } else if (key == "out") {
        rle_addout(s->target, value, KWSESSION_LEGACY_FILE);
    } else if (key == "set") {
        const char* eq = std::strchr(value, '=');
        if (eq == nullptr)
            return 0;
        // Base 0 accepts decimal or a 0x prefix: 0x10=4142 sets option 16 to the bytes 0x41 and
        // 0x42. An odd last hex digit is dropped by the loop below, and a key that is no number
        // becomes 0 and sets nothing.
        int optkey = static_cast<int>(std::strtol(std::string(value, static_cast<size_t>(eq - value)).c_str(),
                                                  nullptr, 0));
        vbuf_t bytes;
        vbuf_init0(&bytes);
        const char* h = eq + 1;
        for (; h[0] != '\0' && h[1] != '\0'; h += 2) {
            char hex[3] = {h[0], h[1], '\0'};
            vbuf_appendbyte(&bytes, static_cast<char>(std::strtol(hex, nullptr, 16)));
        }
        if (optkey > 0)
            pbuf_append(s->target->options, xlp_option_create_string(optkey, vbuf_notnull(&bytes),
                                                                     vbuf_length(&bytes)));
        vbuf_freeptr(&bytes);
    }
    return 0;
}

/* An option of the session's target from a "set" element. */
bool import_set(kwsession_t* s, const xmlfield_t* set)
{
    int key = 0;
    const xmlfield_t* value = nullptr;
    for (int i = 0; i < set->nchildren; i++) {
        const xmlfield_t* c = &set->children[i];
        xlog(LOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_kwsession_set", c->name);
        if (std::strcmp(c->name, "key") == 0)
            key = xmlfield_int(c);
        else if (std::strcmp(c->name, "value") == 0 && c->hastext != 0)
            value = c;
    }
    // Zero doubles as the mark of a missing key, and a value element without text does not count.
    // The false result makes kwsession_import_xml give up the whole session.
    if (key == 0 || value == nullptr)
        return false;
    pbuf_append(s->target->options, xlp_option_create_string(key, value->value, value->length));
    return true;
}


/* One field of an imported "keywordsession" element; false for a "set"
 * without key or value. */
bool import_field(kwsession_t* s, const xmlfield_t* f)
{
    xlog(LOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_keywordsession", f->name);
    std::string_view name = f->name;
    if (name == "expires")
        s->expires = static_cast<time_t>(xmlfield_int64(f));
    else if (name == "lifetime")
        s->lifetime = xmlfield_int(f);
    else if (name == "lb")
        s->target->lb = xmlfield_int(f);
    else if (name == "sourceaddr")
        xmlfield_tovbuf(f, &s->sourceaddr);
    else if (name == "destaddr")
        xmlfield_tovbuf(f, &s->destaddr);
    else if (name == "username")
        xmlfield_tovbuf(f, &s->target->username);
    else if (name == "out" && f->hastext != 0)
        rle_addout(s->target, f->value, XMLSPOOL_FILE);
    else if (name == "set")
        return import_set(s, f);
    // Unknown elements, among them the id that kwsession_export_xml writes, and an out without
    // text are passed over without failing the import.
    return true;
}

}  // namespace

void kwsession_export_xml(FILE* fp, const kwsession_t* s)
{
    static const unsigned char no_uuid[sizeof s->uuid] = {};
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "<keywordsession>\n");
    if (std::memcmp(s->uuid, no_uuid, sizeof no_uuid) != 0) {
        vbuf_t id;
        vbuf_init0(&id);
        vbuf_appendhex2(&id, s->uuid, static_cast<int>(sizeof s->uuid));
        persist_appendxml_vbuf(&b, "id", &id);
        vbuf_freeptr(&id);
    }
    persist_appendxml_int(&b, "lifetime", s->lifetime);
    persist_appendxml_time(&b, "expires", s->expires);
    persist_appendxml_vbuf(&b, "sourceaddr", &s->sourceaddr);
    persist_appendxml_vbuf(&b, "destaddr", &s->destaddr);
    if (s->target != nullptr) {
        persist_appendxml_int(&b, "lb", s->target->lb);
        persist_appendxml_vbuf(&b, "username", &s->target->username);
        for (int i = 0; i < pbuf_size(s->target->outs); i++)
            persist_appendxml_string(&b, "out", static_cast<const connector_t*>(pbuf_getat(s->target->outs, i))->name);
        for (int i = 0; i < pbuf_size(s->target->options); i++) {
            auto* o = static_cast<const xlp_option_t*>(pbuf_getat(s->target->options, i));
            vbuf_append(&b, " <set>\n");
            vbuf_append(&b, " <key>");
            vbuf_appendint(&b, o->key);
            vbuf_append(&b, "</key>\n <value encoding='hex'>");
            vbuf_appendhex2(&b, vbuf_notnull(&o->vbuf), vbuf_length(&o->vbuf));
            vbuf_append(&b, "</value>\n </set>\n");
        }
    }
    vbuf_append(&b, "</keywordsession>\n");
    persist_writexml(fp, &b);
    vbuf_freeptr(&b);
}

void kwsessions_setup(void)
{
    kwsession_db_hooks_t hooks = {};
    hooks.add_entry = kwsessions_add_entry;
    hooks.save_all = kwsessions_save_all;
    kwsession_db_hooks_install(&hooks);
}

int kwsessions_init(void)
{
    {
        // The inner block gives up the lock before the store is opened, because the hooks
        // installed below take the same lock and would block if called while it was held.
        std::lock_guard<std::mutex> guard(lock);
        if (sessions == nullptr)
            sessions = new std::map<Pair, kwsession_t*>();
    }
    kwsessions_setup();
    return kwsession_db_init();
}

void kwsession_add(const char* sourceaddr, const char* destaddr, const routetarget_t* target, int lifetime)
{
    if (sourceaddr == nullptr || destaddr == nullptr || *sourceaddr == '\0' || *destaddr == '\0' ||
        !kwsession_db_enabled())
        return;
    std::lock_guard<std::mutex> guard(lock);
    if (sessions == nullptr)
        return;
    Pair key{sourceaddr, destaddr};
    auto it = sessions->find(key);
    kwsession_t* s = nullptr;
    // An existing session is changed in place, so pointers handed out by kwsession_find stay
    // valid. Its expiry is not looked at: one that has run out but is still in the map is simply
    // renewed.
    if (it != sessions->end()) {
        xlog(LOG_DEBUG, "Update an existing session for %s/%s\n", sourceaddr, destaddr);
        s = it->second;
    } else {
        xlog(LOG_DEBUG, "Creating a new session for %s/%s\n", sourceaddr, destaddr);
        s = kwsession_create(sourceaddr, destaddr);
        sessions->emplace(key, s);
    }
    s->lifetime = lifetime;
    // At clock 1000 a lifetime of 600 gives 1600. The expiry tests use a strict less-than, so the
    // session still counts at 1600 and is expired from 1601.
    s->expires = clock_now() + lifetime;
    // A holder may be reading the old target without the lock, so that target waits in retired
    // until end_hold brings the count to 0. With no holder it can be freed at once.
    if (s->target != nullptr) {
        if (s->busy > 0)
            retired[s].push_back(s->target);
        else
            routetarget_free(s->target);
    }
    s->target = routetarget_dup(target);
    if (persistfiles())
        kwsession_db_save(s);
}

kwsession_t* kwsession_find(const char* sourceaddr, const char* destaddr)
{
    if (sourceaddr == nullptr || destaddr == nullptr || *sourceaddr == '\0' || *destaddr == '\0')
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (sessions == nullptr || sessions->empty()) {
        xlog(LOG_DEBUG, "We have no sessions at all yet!\n");
        return nullptr;
    }
    xlog(LOG_DEBUG, "source=%s dest=%s %d sessions active\n", sourceaddr, destaddr,
         static_cast<int>(sessions->size()));
    auto it = sessions->find(Pair{sourceaddr, destaddr});
    if (it == sessions->end()) {
        xlog(LOG_DEBUG, "no valid session\n");
        return nullptr;
    }
    kwsession_t* s = it->second;
    // An expired session is reported as absent even while somebody holds it, but is dropped only
    // when nobody does. Until then it stays in the map, where its holder can still renew it.
    if (s->expires < clock_now()) {
        xlog(LOG_INFO, "expired source=%s\n", sourceaddr);
        if (s->busy <= 0)
            drop(it);
        return nullptr;
    }
    // Must happen before the lock is given up: from then on the count alone keeps
    // kwsessions_expire and other finds from freeing the caller's session.
    s->busy++;
    xlog(LOG_DEBUG, "found valid session\n");
    return s;
}

void kwsession_update(kwsession_t* session)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock);
    // Uses the session's present lifetime, which a kwsession_add during the hold may have changed.
    // With 600, an update at 1500 moves the expiry to 2100.
    session->expires = clock_now() + session->lifetime;
    if (persistfiles())
        kwsession_db_save(session);
    end_hold(session);
}

void kwsession_release(kwsession_t* session)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock);
    end_hold(session);
}

void kwsessions_expire(void)
{
    std::lock_guard<std::mutex> guard(lock);
    if (sessions == nullptr)
        return;
    time_t now = clock_now();
    int expired = 0;
    for (auto it = sessions->begin(); it != sessions->end();) {
        kwsession_t* s = it->second;
        // Taken before drop erases the current element; a std::map keeps its other iterators valid
        // across an erase.
        auto next = std::next(it);
        if (s->busy <= 0 && s->expires < now) {
            drop(it);
            expired++;
        }
        it = next;
    }
    if (expired > 0)
        xlog(LOG_INFO, "%d expired\n", expired);
}

int kwsessions_add_entry(kwsession_t* session)
{
    // The caller gives the session away whatever the result: it enters the map, or is freed as
    // refused or as the losing duplicate, so the caller must not use it afterwards.
    if (target_size(session) == 0) {
        xlog(LOG_WARNING, "No connectors found, session %s -> %s discarded\n", vbuf_notnull(&session->sourceaddr),
             vbuf_notnull(&session->destaddr));
        kwsession_free2(session, 0);
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (sessions == nullptr)
        sessions = new std::map<Pair, kwsession_t*>();
    Pair key = pair_of(session);
    auto it = sessions->find(key);
    if (it == sessions->end()) {
        sessions->emplace(key, session);
        return 0;
    }
    /* Two stored records of one pair (an old hash file beside LevelDB, or
     * a legacy file): the later expiry wins, the other record goes. */
    kwsession_t* held = it->second;
    kwsession_t* loser = session;
    // A held session stays even when the new one expires later, because its holder has the
    // pointer. With 2000 in the map and 2500 arriving, the new one takes over if nobody holds the
    // old, and is freed otherwise. Equal expiries keep the old one.
    if (held->busy == 0 && session->expires > held->expires) {
        it->second = session;
        loser = held;
    }
    /* One record read twice (its hash copy and its LevelDB copy) shares
     * the key: deleting the loser's would delete the winner's. */
    bool same_record = std::memcmp(held->uuid, session->uuid, sizeof held->uuid) == 0;
    kwsession_free2(loser, same_record ? 0 : 1);
    return 0;
}

int kwsessions_load(void)
{
    // Only the store's result is returned; the legacy list is read whatever that was, and its
    // absence is no error.
    int r = kwsession_db_loadall();
    xlog(LOG_DEBUG, "loaded %d records\n", kwsessions_count());
    std::string path = std::string(zekdir != nullptr ? zekdir : ".") + "/" + KWSESSION_LEGACY_FILE;
    read_legacy_list(path, clock_now());
    return r;
}

int kwsession_load(const char* filename, void* dirinfo)
{
    kwsession_t* s = kwsession_create0();
    // The target must exist before reading, as read_entry_line writes into it. The defaults come
    // first so that the file's lines can replace them; a lifetime line alone does not move the
    // expiry, which stays 3600 seconds from now.
    s->target = routetarget_create();
    s->lifetime = kLegacyLifetime;
    s->expires = clock_now() + kLegacyLifetime;
    s->dirinfo = dirinfo;
    config_reader_t reader;
    config_reader_init(&reader, read_entry_line, CONFIG_READER_KEEP_HASH);
    int r = config_reader_read(&reader, filename, s);
    if (r != 0) {
        kwsession_free2(s, 0);
        return -1;
    }
    // An entry refused for lack of connectors still counts as read, and its file goes too. The
    // session may be freed by now, so only the file name and dirinfo are used below.
    kwsessions_add_entry(s);
    dirinfo_unlink(static_cast<dirinfo_t*>(dirinfo), filename);
    return 0;
}

int kwsessions_save_all(void)
{
    std::lock_guard<std::mutex> guard(lock);
    int r = 0;
    if (sessions == nullptr)
        return 0;
    for (auto& [key, s] : *sessions)
        if (kwsession_db_save(s) != 0)
            r = -1;
    return r;
}

int kwsession_save(kwsession_t* session)
{
    std::lock_guard<std::mutex> guard(lock);
    return kwsession_db_save(session);
}

void kwsessions_shutdown(void)
{
    // Comes before the block below, since kwsessions_save_all takes the lock itself.
    if (!persistfiles())
        kwsessions_save_all();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (sessions != nullptr) {
            // Hold counts are not looked at, so every hold must have ended before shutdown. The 0
            // keeps the stored records for the next start.
            for (auto& [key, s] : *sessions) {
                free_retired(s);
                kwsession_free2(s, 0);
            }
            delete sessions;
            sessions = nullptr;
        }
    }
    kwsession_db_shutdown();
}

void kwsession_export(FILE* fp)
{
    std::lock_guard<std::mutex> guard(lock);
    if (sessions == nullptr)
        return;
    for (auto& [key, s] : *sessions)
        kwsession_export_xml(fp, s);
}

int kwsession_import_xml(const xmlrecord_t* record, const persist_xmlinfo_t* info)
{
    kwsession_t* s = kwsession_create0();
    s->target = routetarget_create();
    s->lifetime = kLegacyLifetime;
    s->expires = info->now + kLegacyLifetime;
    bool good = true;
    for (int i = 0; i < record->nfields && good; i++)
        good = import_field(s, &record->fields[i]);
    int r = good ? kwsession_save(s) : -1;
    // The imported session goes to the store alone and reaches the map when kwsessions_load reads
    // it. It is freed in every case, with 0, because 1 would remove the record just saved.
    kwsession_free2(s, 0);
    return r == 0 ? 0 : -1;
}

int kwsessions_count(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return sessions != nullptr ? static_cast<int>(sessions->size()) : 0;
}

// Set without the lock, so change it only while no other thread uses the sessions.
void kwsession_set_clock(time_t (*clock)(void)) { clock_now = clock != nullptr ? clock : server_clock; }
