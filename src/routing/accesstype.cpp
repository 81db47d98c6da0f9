#include "routing/accesstype.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/ssl.h"
#include "base/throttle.h"
#include "base/timeutil.h"
#include "connector/ccsession.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "routing/credit.h"
#include "routing/ipaccess.h"
#include "routing/routelisttype.h"
#include "routing/satpool.h"
#include "routing/userdb.h"

namespace {

std::atomic<void (*)(int)> guess_sleep{nullptr};

/* A refusal that earned a delay ends its session once answered: the
 * next try comes on a new connection, or on the same one given back to
 * the listener's gate, and waits out the delay there without an
 * instance (access_login_delay_ms). */
void end_after_refusal(connectorchild_t* cc, int ms)
{
    void (*note)(int) = guess_sleep.load(std::memory_order_acquire);
    if (note != nullptr)
        note(ms);
    cc_setflags(cc, CC_FLAG_KICK);
}

/* Wrong logins in a row per remote address. Its lock is held for table
 * steps only, never while a session waits. */
struct Guesses {
    int wrong = 0;
    time_t last = 0;
};
std::mutex guesses_lock;
std::unordered_map<std::string, Guesses> guesses;

/* Room for one more address: the quiet ones go, else the longest quiet.
 * Caller holds guesses_lock. */
void make_room_locked(time_t now)
{
    std::erase_if(guesses, [now](const auto& e) { return now - e.second.last >= ACCESS_GUESS_FORGET_SECS; });
    if (guesses.size() < ACCESS_GUESS_ADDRESSES)
        return;
    auto oldest = std::min_element(guesses.begin(), guesses.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    guesses.erase(oldest);
}

/* The delay the given number of wrong logins in a row earns. */
int delay_for(int wrong)
{
    int beyond = wrong - ACCESS_GUESS_FREE;
    if (beyond <= 0)
        return 0;
    int delay = ACCESS_GUESS_DELAY_MS;
    while (--beyond > 0 && delay < ACCESS_GUESS_DELAY_MAX_MS)
        delay *= 2;
    return std::min(delay, ACCESS_GUESS_DELAY_MAX_MS);
}

/* Notes a login's result for its remote address; the milliseconds its
 * refusal is to wait. */
int guess_delay_ms(const std::string& ip, int result)
{
    if (ip.empty())
        return 0;
    std::lock_guard<std::mutex> guard(guesses_lock);
    if (result != ACCESS_BAD_LOGIN) {
        if (result == ACCESS_OK)
            guesses.erase(ip);
        return 0;
    }
    time_t now = access_now();
    auto it = guesses.find(ip);
    if (it == guesses.end()) {
        if (guesses.size() >= ACCESS_GUESS_ADDRESSES)
            make_room_locked(now);
        it = guesses.emplace(ip, Guesses{}).first;
    } else if (now - it->second.last >= ACCESS_GUESS_FORGET_SECS) {
        it->second.wrong = 0;
    }
    it->second.last = now;
    return delay_for(++it->second.wrong);
}

/* Stands for "more than one user has this AUTHIP key". */
char ambiguous_marker;
void* const AMBIGUOUS = &ambiguous_marker;

const char* nameno(const connectorchild_t* cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char* text_or_empty(const char* s)
{
    return s != nullptr ? s : "";
}

void set_text(char** field, const char* value)
{
    zek_free(*field);
    *field = xstrdup(value);
}

vbuf_t key_of(const char* name)
{
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    return key;
}

/* A tree look-up by a text key. */
void* lookup(const tree_t* tree, const char* name)
{
    vbuf_t key = key_of(name);
    void* value = tree_getvalue(tree, &key);
    vbuf_freeptr(&key);
    return value;
}

void store(tree_t* tree, const char* name, void* value)
{
    vbuf_t key = key_of(name);
    tree_setvalue(tree, &key, value);
    vbuf_freeptr(&key);
}

accessuserholder_t* holder_of(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
}

/* The session's remote address text. */
std::string remote_ip(connectorchild_t* cc)
{
    if (cc == nullptr)
        return {};
    mutex_guard guard(cc->userlock);
    return text_or_empty(cc->remoteip);
}

/* ---- failures, lock-out and sessions ---- */

void repeated(connectorchild_t* cc, int level, const std::string& text)
{
    access_repeated(cc, level, text.c_str());
}

/* Counts one failed login; the third in a row locks the user unless a
 * lock runs. Caller holds the record lock. */
void count_failure(connectorchild_t* cc, accessuser_t* au, time_t now)
{
    au->failedlogins++;
    if (au->failedlogins >= ACCESS_LOCKOUT_FAILURES && au->lockeduntil < now) {
        au->lockeduntil = now + ACCESS_LOCKOUT_SECS;
        repeated(cc, LOG_INFO, std::string("Third failed login for ") + au->user);
    }
}

/* Sessions of the name: the record's and those still on the record kept
 * aside for it. Caller holds the holder lock and the record lock. */
int sessions_of_name(const accessuserholder_t* auh, const accessuser_t* au)
{
    int n = au->sessions;
    if (auh == nullptr || (au->flags & ACCESSUSER_FLAG_KEPT_ASIDE) != 0)
        return n;
    auto* dead = static_cast<accessuser_t*>(lookup(auh->deadusers, au->user));
    if (dead != nullptr && dead != au) {
        mutex_guard guard(dead->lock);
        n += dead->sessions;
    }
    return n;
}

int session_limit(connectorchild_t* cc, const accessuserholder_t* auh, const accessuser_t* au)
{
    if (au->maxsessions <= 0)
        return ACCESS_OK;
    int n = sessions_of_name(auh, au);
    if (n < au->maxsessions)
        return ACCESS_OK;
    repeated(cc, LOG_INFO, "Already have " + std::to_string(n) + " sessions for user " + au->user);
    return ACCESS_DENIED;
}

/* The pin: the session must present over TLS the certificate whose
 * fingerprint was configured. */
int cert_check(connectorchild_t* cc, const accessuser_t* au)
{
    if (au->cert_fp == nullptr)
        return ACCESS_OK;
    vbuf_t fp;
    vbuf_init0(&fp);
    int presented = 0;
    BUFF* fb = cc != nullptr && cc->FD != nullptr ? fd_fb_get(cc->FD) : nullptr;
    if (fb != nullptr) {
        if (fb->ssl != nullptr)
            presented = ssl_get_peer_cert(fb->ssl, &fp);
        fd_fb_release(cc->FD, fb);
    }
    bool ok = presented == 1 && strcmp(vbuf_tostring(&fp), au->cert_fp) == 0;
    vbuf_freeptr(&fp);
    if (ok)
        return ACCESS_OK;
    xlog(LOG_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n", "access_ssl_cert_ok", nameno(cc), au->user);
    return ACCESS_DENIED;
}

/* A user with an IP list admits sessions only from addresses on it. */
int ip_check(connectorchild_t* cc, accessuser_t* au)
{
    if (au->access == nullptr || cc == nullptr)
        return ACCESS_OK;
    /* The login runs on the session's own thread, which set the peer's
     * address at the accept; the instance's userlock must not be taken
     * here, under the user's lock. */
    if (ipaccess_isok(au->access, &cc->remoteaddr))
        return ACCESS_OK;
    xlog(LOG_WARNING, "%s: %s Invalid connection from IP `%s' for user `%s'\n", "access_validate2", nameno(cc),
         cc->remoteip != nullptr ? cc->remoteip : "", au->user);
    return ACCESS_DENIED;
}

/* The checks of a login after its password; reread is what reading the
 * database user again gave (0 when it was not read). Caller holds the
 * holder lock (or none). */
int validate_locked(connectorchild_t* cc, const accessuserholder_t* auh, accessuser_t* au, int reread)
{
    mutex_guard guard(au->lock);
    int ret = cert_check(cc, au);
    if (ret == ACCESS_OK)
        ret = session_limit(cc, auh, au);
    if (ret == ACCESS_OK)
        ret = ip_check(cc, au);
    if (ret == ACCESS_OK)
        ret = reread;
    time_t now = access_now();
    if (ret == ACCESS_OK && now < au->lockeduntil)
        ret = ACCESS_DENIED;
    else if (ret != ACCESS_OK)
        count_failure(cc, au, now);
    else
        au->failedlogins = 0;
    if (ret != ACCESS_OK)
        xlog(LOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", "access_validate2", nameno(cc),
             static_cast<long>(au->lockeduntil), static_cast<long>(now), ret);
    return ret;
}

void add_session(accessuser_t* au)
{
    mutex_guard guard(au->lock);
    au->sessions++;
    xlog(LOG_DEBUG, "%s: User %s at %p now has %d sessions and flags 0x%02x\n", "accessuser_addsession", au->user,
         static_cast<void*>(au), au->sessions, au->flags);
}

/* Checks the password of a record the holder has and validates it: the
 * result code. Caller holds the holder lock. */
int check_held(connectorchild_t* cc, accessuserholder_t* auh, accessuser_t* au, const char* password)
{
    if (accessuser_password_ok(cc, au, password) == 0)
        return ACCESS_BAD_LOGIN;
    return validate_locked(cc, auh, au, ACCESS_OK);
}

bool database_holder(const accessuserholder_t* auh) { return auh != nullptr && auh->dbname != nullptr; }

/* What the database says now of a user it holds: its IP rows (read at
 * most once a second) and, with reload, its changeable columns; 0, or 10
 * for a user gone or expired. Runs under no lock; the caller keeps the
 * record alive. */
int database_recheck(connectorchild_t* cc, accessuser_t* au, bool reload)
{
    if (!database_holder(holder_of(cc)))
        return ACCESS_OK;
    accessuser_load_ipaccess(cc->connector, au, access_now());
    return reload ? accessuser_reload(cc, au, nullptr) : ACCESS_OK;
}

/* A wrong password of a database user: written to its row for the owner
 * to see, with the row's count and lock as read now, but not counted (a
 * lock would keep the owner out on anyone's guesses). Runs under no lock. */
void note_wrong_password(connectorchild_t* cc, accessuser_t* au)
{
    accessuser_reload(cc, au, nullptr);
    smsc_updateuser_login(cc, au, "lastfailedlogin", access_now());
}

/* Ends one use (a session or a hold) of the user; the last use of a
 * record no longer current frees it. Caller holds the holder lock (when
 * there is a holder). */
void drop_use_locked(connectorchild_t* cc, accessuserholder_t* auh, accessuser_t* au, int accessuser_t::*uses)
{
    mutex_guard record(au->lock);
    if (au->*uses > 0)
        au->*uses -= 1;
    if (uses == &accessuser_t::sessions)
        xlog(LOG_DEBUG, "%s: %s User %s at %p, sessions now: %d, flags 0x%02x\n", "accessuser_release", nameno(cc),
             au->user, static_cast<void*>(au), au->sessions, au->flags);
    if (au->sessions > 0 || au->holds > 0 ||
        (au->flags & (ACCESSUSER_FLAG_KEPT_ASIDE | ACCESSUSER_FLAG_TEMPORARY)) == 0)
        return;
    record.unlock();
    if (auh != nullptr) {
        tree_t* from = (au->flags & ACCESSUSER_FLAG_KEPT_ASIDE) != 0 ? auh->deadusers : auh->accessusers;
        if (lookup(from, au->user) == au)
            store(from, au->user, nullptr);
    }
    accessuser_free(au);
}

/* The login of a user of the database that the holder has: password,
 * IP rows and changeable columns are checked against the database
 * without the holder lock (the record held alive meanwhile), the rest
 * under it; the outcome is written to the user's row. A wrong password
 * gives ACCESS_BAD_LOGIN and is not counted. On 0 the record carries one
 * more session. Caller holds the holder lock through guard. */
int check_held_database_user(connectorchild_t* cc, accessuserholder_t* auh, accessuser_t* au, const char* password,
                             mutex_guard& guard)
{
    {
        mutex_guard record(au->lock);
        au->holds++;
    }
    guard.unlock();
    int ret = ACCESS_BAD_LOGIN;
    bool right = accessuser_password_ok(cc, au, password) != 0;
    if (!right)
        note_wrong_password(cc, au);
    int reread = right ? database_recheck(cc, au, true) : ACCESS_DENIED;
    guard.lock();
    if (right) {
        ret = validate_locked(cc, auh, au, reread);
        if (ret == ACCESS_OK)
            add_session(au);
    }
    guard.unlock();
    if (right)
        smsc_updateuser_login(cc, au, ret == ACCESS_OK ? "lastlogin" : "lastfailedlogin", access_now());
    guard.lock();
    drop_use_locked(cc, auh, au, &accessuser_t::holds);
    return ret;
}

/* Finds the current record, checks the password and validates; on 0 the
 * record carries one more session. A user of the database that the
 * holder does not know is loaded without the holder lock, so that logins
 * query in parallel; a record of the name that appeared meanwhile wins. */
int au_load(connectorchild_t* cc, validateinfo_t* info)
{
    accessuserholder_t* auh = holder_of(cc);
    if (auh == nullptr) {
        info->ret = info->user != nullptr && info->user[0] != '\0' ? ACCESS_DENIED : ACCESS_OK;
        return info->ret;
    }
    if (info->user == nullptr || info->password == nullptr) {
        info->ret = ACCESS_DENIED;
        return info->ret;
    }
    xlog(LOG_DEBUG, "%s: %s Checking user '%s' to `%s' from `%s' auh %p\n", "au_load", nameno(cc), info->user,
         cc->connector->name, info->remoteip, static_cast<void*>(auh));
    mutex_guard guard(auh->lock);
    int ret = ACCESS_BAD_LOGIN;
    /* Wrong credentials of a database user are answered 10 like its
     * other refusals, but slow the guessing address all the same. */
    bool wrong = false;
    bool session_added = false;
    auto* au = static_cast<accessuser_t*>(lookup(auh->accessusers, info->user));
    if (au == nullptr && info->remoteip[0] != '\0' && auh->dbname != nullptr) {
        guard.unlock();
        ret = accessuser_permitted_db(info, auh);
        wrong = info->ret == ACCESS_BAD_LOGIN;
        guard.lock();
        accessuser_t* fresh = info->au;
        const char* name = fresh != nullptr ? fresh->user : info->user;
        au = static_cast<accessuser_t*>(lookup(auh->accessusers, name));
        if (au != nullptr) {
            /* Another login of the name entered its record meanwhile; an
             * impersonated user's has no password to check. */
            bool impersonated = fresh != nullptr && strcmp(fresh->user, info->user) != 0;
            accessuser_free(fresh);
            ret = impersonated ? validate_locked(cc, auh, au, ACCESS_OK) : check_held(cc, auh, au, info->password);
            wrong = ret == ACCESS_BAD_LOGIN;
        } else if (ret == ACCESS_OK) {
            au = fresh;
            store(auh->accessusers, au->user, au);
        }
    } else if (au != nullptr && database_holder(auh)) {
        ret = check_held_database_user(cc, auh, au, info->password, guard);
        wrong = ret == ACCESS_BAD_LOGIN;
        session_added = ret == ACCESS_OK;
    } else if (au != nullptr) {
        /* A wrong password of a file user leaves the owner's count alone;
         * guessing is slowed per remote address (guess_delay_ms). */
        ret = check_held(cc, auh, au, info->password);
        if (ret == ACCESS_BAD_LOGIN)
            au = nullptr;
    }
    if (wrong)
        ret = ACCESS_DENIED;
    if (ret == ACCESS_OK && au != nullptr && !session_added)
        add_session(au);
    info->ret = wrong ? ACCESS_BAD_LOGIN : ret;
    info->au = ret == ACCESS_OK ? au : nullptr;
    xlog(LOG_DEBUG, "%s: %s done checking %s, status %d au %p auh %p\n", "au_load", nameno(cc), info->user, ret,
         static_cast<void*>(au), static_cast<void*>(auh));
    return ret;
}

/* The session's user becomes au (or, without record, just the name) and,
 * when bind, the session counts as bound. */
void set_session_user(connectorchild_t* cc, accessuser_t* au, const char* name, bool bind)
{
    if (au != nullptr)
        connector_set_au(cc, au);
    else
        connector_set_username(cc, name);
    if (bind)
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
}

void log_login(connectorchild_t* cc, int ret, const char* user)
{
    /* connector_log takes the record. */
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(ret == ACCESS_OK ? LOGDATA_FLAG_OK : 0, ret, user));
}

void log_refusal(connectorchild_t* cc, int ret, const char* user, const std::string& ip)
{
    std::string text = "accessuser_login2: ";
    text += ret == ACCESS_BAD_LOGIN ? "Invalid login/password" : ret == ACCESS_NO_CREDIT ? "Invalid credits" : "Access denied";
    text += " on connector ";
    text += cc->connector != nullptr ? cc->connector->name : "";
    text += " from IP " + ip;
    if (user != nullptr && user[0] != '\0')
        text += std::string(" by username ") + user;
    repeated(cc, LOG_FATAL, text);
}

/* ---- the users file ---- */

void release_user(void* au)
{
    accessuser_free(static_cast<accessuser_t*>(au));
}

int number(const char* text)
{
    return atoi(text);
}

/* A MAXSESSIONS value: digits only. */
bool parse_count(const char* text, int* out)
{
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 1000000000)
        return false;
    *out = static_cast<int>(value);
    return true;
}

struct LoadContext {
    accessuser_parseinfo_t* info;
    accessuserholder_t* auh;
    const char* filename;
    bool failed = false;
};

/* Adds the AUTHIP entries of value for au; -1 when one is a duplicate. */
int parse_authip(LoadContext* ctx, accessuser_t* au, const char* value)
{
    int ret = 0;
    const char* conn = ctx->info->connector->name;
    std::string rest(value);
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find(';', at);
        std::string entry = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? rest.size() : end + 1;
        size_t lead = entry.find_first_not_of(" \t");
        if (lead == std::string::npos)
            continue;
        entry.erase(0, lead);
        regexp_matcher_t* m = &ctx->info->matcher_host_port;
        if (matcher_match(m, entry.c_str()) < 0 || strlen(matcher_result(m, 0)) != entry.size()) {
            xlog(LOG_WARNING, "%s: %s Can't parse IP:host `%s'\n", "accessuser_parseextra", conn, entry.c_str());
            continue;
        }
        const char* port_text = matcher_result_port(m);
        int port = port_text != nullptr ? atoi(port_text) : 0;
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, matcher_result_host(m));
        const char bytes[2] = {static_cast<char>((port >> 8) & 0xFF), static_cast<char>(port & 0xFF)};
        vbuf_append2(&key, bytes, 2);
        void* existing = tree_getvalue(ctx->auh->authip, &key);
        if (existing != nullptr) {
            xlog(LOG_ERROR, "%s: %s duplicate AUTHIP value %s for user %s\n", "accessuser_parseextra", conn,
                 entry.c_str(), au->user);
            if (existing != AMBIGUOUS && existing != au) {
                xlog(LOG_ERROR, "%s: %s the first user with IP:port %s is %s\n", "accessuser_parseextra", conn,
                     entry.c_str(), static_cast<accessuser_t*>(existing)->user);
                tree_setvalue(ctx->auh->authip, &key, AMBIGUOUS);
            }
            ret = -1;
        } else {
            tree_setvalue(ctx->auh->authip, &key, au);
        }
        vbuf_freeptr(&key);
    }
    return ret;
}

int parse_valid_sources(LoadContext* ctx, accessuser_t* au, const char* value)
{
    regexp_matcher_t* m = &ctx->info->matcher_valid_source;
    std::string rest(value);
    while (true) {
        if (matcher_match(m, rest.c_str()) < 0)
            return -1;
        pbuf_append(au->valid_source_addresses, xstrdup(matcher_result(m, 1)));
        if (strlen(matcher_result(m, 2)) == 0)
            return 0;
        std::string next = matcher_result(m, 3);
        if (next.empty())
            return -1;
        rest = next;
    }
}

/* The fingerprint as compared: upper-case hex without ':'. */
std::string fingerprint(const char* value)
{
    std::string fp;
    for (const char* p = value; *p != '\0'; p++)
        if (*p != ':')
            fp += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return fp;
}

int parse_extra(LoadContext* ctx, accessuser_t* au, const char* item)
{
    const char* conn = ctx->info->connector->name;
    regexp_matcher_t* m = &ctx->info->matcher_extra_entry;
    if (matcher_match_unlogged(m, item) < 0 || strlen(matcher_result(m, 0)) != strlen(item)) {
        xlog(LOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", "accessuser_parseextra", conn, item, au->user);
        return -1;
    }
    std::string key = matcher_result(m, 1);
    bool has_value = strlen(matcher_result(m, 2)) > 0;
    std::string value = matcher_result(m, 3);
    static const struct {
        const char* name;
        int perms;
    } roles[] = {{"GUEST", ACCESSUSER_PERMS_GUEST},
                 {"USER", ACCESSUSER_PERMS_USER},
                 {"ADMIN", ACCESSUSER_PERMS_ADMIN},
                 {"INTERNAL", ACCESSUSER_PERMS_INTERNAL}};
    for (const auto& r : roles)
        if (key == r.name) {
            au->perms = r.perms;
            return 0;
        }
    if (!has_value || value.empty()) {
        xlog(LOG_WARNING, "%s: %s missing value for parameter `%s', for user `%s'\n", "accessuser_parseextra", conn,
             key.c_str(), au->user);
        return -1;
    }
    const char* v = value.c_str();
    if (key == "MODE") {
        if (value != "RX") {
            xlog(LOG_ERROR, "%s: %s invalid MODE `%s' for user `%s'\n", "accessuser_parseextra", conn, v, au->user);
            return -1;
        }
        au->flags |= ACCESSUSER_FLAG_RX_ONLY;
    } else if (key == "ROUTE") {
        set_text(&au->route, v);
    } else if (key == "ROUTEDLR") {
        set_text(&au->routedlr, v);
    } else if (key == "ROUTING") {
        au->routelist = routelist_load(nullptr, v);
    } else if (key == "ROUTESAT") {
        set_text(&au->routesat, v);
    } else if (key == "CLIENTCONFIG") {
        set_text(&au->clientconfig, v);
    } else if (key == "FORCE_SOURCEADDR_IN") {
        set_text(&au->forcesourceaddr, v);
    } else if (key == "THROUGHPUT") {
        throttle_destroy(au->throttle);
        au->throttle = throttle_create(number(v), number(v));
    } else if (key == "THROUGHPUT_IN") {
        au->throttle = throttle_setspeed(au->throttle, THROTTLETYPE_RECEIVE, number(v));
    } else if (key == "THROUGHPUT_OUT") {
        au->throttle = throttle_setspeed(au->throttle, THROTTLETYPE_SEND, number(v));
    } else if (key == "MAXSESSIONS") {
        if (!parse_count(v, &au->maxsessions)) {
            xlog(LOG_ERROR, "%s: %s invalid MAXSESSIONS `%s' for user `%s'\n", "accessuser_parseextra", conn, v,
                 au->user);
            return -1;
        }
    } else if (key == "SATPOOL_CREATE") {
        au->satpool_create = satpool_find(v);
        if (au->satpool_create == nullptr)
            xlog(LOG_WARNING, "%s: %s can't find SAT pool %s for user `%s'\n", "accessuser_parseextra", conn, v,
                 au->user);
    } else if (key == "AUTHIP") {
        return parse_authip(ctx, au, v);
    } else if (key == "CERT_FINGERPRINT") {
        set_text(&au->cert_fp, fingerprint(v).c_str());
    } else if (key == "MIN_VP") {
        au->min_vp = number(v);
    } else if (key == "MAX_VP") {
        au->max_vp = number(v);
    } else if (key == "DLR_DELAY") {
        if (tv_parse(&au->dlr_delay, v) != 1)
            xlog(LOG_WARNING, "%s: %s invalid DLR_DELAY `%s' for user `%s', not set\n", "accessuser_parseextra", conn,
                 v, au->user);
    } else if (key == "CRYPT_PASSWORD") {
        set_text(&au->crypt_password, v);
    } else if (key == "VALID_SOURCES") {
        if (parse_valid_sources(ctx, au, v) != 0) {
            xlog(LOG_ERROR, "%s: %s invalid VALID_SOURCES for user `%s'\n", "accessuser_parseextra", conn, au->user);
            return -1;
        }
    } else {
        xlog(LOG_ERROR, "%s: %s Invalid keyword `%s' for user %s\n", "accessuser_parseextra", conn, key.c_str(),
             au->user);
        return -1;
    }
    return 0;
}

int parse_extras(LoadContext* ctx, accessuser_t* au, const char* extras)
{
    regexp_matcher_t* m = &ctx->info->matcher_extra_list;
    std::string rest(extras);
    while (!rest.empty()) {
        if (matcher_match_unlogged(m, rest.c_str()) < 0)
            return -1;
        size_t used = strlen(matcher_result(m, 0));
        std::string item = matcher_result(m, 1);
        if (used == 0 || item.empty())
            return -1;
        if (parse_extra(ctx, au, item.c_str()) != 0)
            return -1;
        rest.erase(0, used);
    }
    return 0;
}

/* One users-file line; a line that fails is logged with its row (never
 * its text, which holds a password) and left out. */
int load_line(void* context, vbuf_t* line, int row)
{
    auto* ctx = static_cast<LoadContext*>(context);
    regexp_matcher_t* m = &ctx->info->matcher_user_line;
    int rc = matcher_match_unlogged(m, vbuf_tostring(line));
    if (rc >= 0 && strlen(matcher_result(m, 1)) == 0)
        return 0;
    accessuser_t* au = nullptr;
    if (rc >= 0) {
        au = accessuser_create(matcher_result(m, 1), matcher_result(m, 2), ACCESSUSER_PERMS_USER);
        std::string extras = matcher_result(m, 3);
        if (parse_extras(ctx, au, extras.c_str()) != 0) {
            /* AUTHIP entries that point at the refused record go too. */
            tree_removebyfunc(
                ctx->auh->authip, [](const void* v, const void* a) { return v == a ? 1 : 0; }, au);
            accessuser_free(au);
            au = nullptr;
        }
    }
    if (au == nullptr) {
        xlog(LOG_WARNING, "%s: Parse failed on row %d in file %s\n", "accessuser_load", row, ctx->filename);
        ctx->failed = true;
        return 0;
    }
    auto* earlier = static_cast<accessuser_t*>(lookup(ctx->auh->accessusers, au->user));
    if (earlier != nullptr) {
        tree_removebyfunc(
            ctx->auh->authip, [](const void* v, const void* a) { return v == a ? 1 : 0; }, earlier);
        accessuser_free(earlier);
    }
    store(ctx->auh->accessusers, au->user, au);
    return 0;
}

int compile_grammars(accessuser_parseinfo_t* info)
{
    static const char* const user_line = "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$";
    static const char* const extra_entry = "\\s*([^=\\s]+)\\s*(=\\s*(.*\\S)\\s*)?";
    static const char* const valid_source = "\\s*([^|\\s]+)(\\s*\\|\\s*(.*))?";
    if (matcher_init_regexp(&info->matcher_user_line, user_line) != 0 ||
        matcher_init(&info->matcher_extra_list, REGEXP_MATCHER_LIST_HEAD) != 0 ||
        matcher_init_regexp(&info->matcher_extra_entry, extra_entry) != 0 ||
        matcher_init(&info->matcher_host_port, REGEXP_MATCHER_HOST_PORT) != 0 ||
        matcher_init_regexp(&info->matcher_valid_source, valid_source) != 0)
        return -1;
    return 0;
}

void destroy_grammars(accessuser_parseinfo_t* info)
{
    for (regexp_matcher_t* m : {&info->matcher_user_line, &info->matcher_extra_list, &info->matcher_extra_entry,
                                &info->matcher_host_port, &info->matcher_valid_source})
        matcher_destroy(m);
}

void collect(void* value, void* arg)
{
    pbuf_append(static_cast<pbuf_t*>(arg), value);
}

void verify_user(void* value, void* arg)
{
    (void)arg;
    auto* au = static_cast<accessuser_t*>(value);
    const struct {
        const char* route;
        const char* kind;
    } routes[] = {{au->route, ""}, {au->routedlr, " DLR"}, {au->routesat, " SAT replies"}};
    for (const auto& r : routes)
        if (r.route != nullptr && connector_getbyname(r.route) == nullptr)
            xlog(LOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n", "accessuser_verify", r.kind,
                 r.route, au->user);
}

}  // namespace

accessuserholder_t* accessuserholder_create(void)
{
    auto* auh = static_cast<accessuserholder_t*>(zek_calloc(1, sizeof(accessuserholder_t)));
    auh->accessusers = tree_create(PBUF_NOTOWNED);
    auh->deadusers = tree_create(PBUF_NOTOWNED);
    auh->authip = tree_create(PBUF_NOTOWNED);
    auh->lock = mutex_create2();
    return auh;
}

namespace {

/* Frees each record of users that nothing uses; marks the others kept
 * aside and, with a holder, stores them in its deadusers (without one,
 * their last session frees them). Takes over the array. */
void set_aside(pbuf_t* users, accessuserholder_t* keeper)
{
    for (int i = 0; i < pbuf_size(users); i++) {
        auto* au = static_cast<accessuser_t*>(pbuf_getat(users, i));
        mutex_guard record(au->lock);
        if (au->sessions == 0 && au->holds == 0) {
            record.unlock();
            accessuser_free(au);
            continue;
        }
        au->flags |= ACCESSUSER_FLAG_KEPT_ASIDE;
        if (keeper != nullptr)
            store(keeper->deadusers, au->user, au);
    }
    pbuf_free(users);
}

/* accessuserholder_clear with the holder's lock held. */
void clear_locked(accessuserholder_t* auh)
{
    pbuf_t* users = pbuf_create(16, 16, PBUF_NOTOWNED);
    tree_foreach(auh->accessusers, collect, users);
    tree_clear(auh->accessusers);
    tree_clear(auh->authip);
    set_aside(users, auh);
    zek_free(auh->dbname);
    auh->dbname = nullptr;
    auh->dbprofile = nullptr;
}

}  // namespace

void accessuserholder_clear(accessuserholder_t* auh)
{
    if (auh == nullptr)
        return;
    mutex_guard guard(auh->lock);
    clear_locked(auh);
}

accessuserholder_t* accessuserholder_replace(accessuserholder_t* live, accessuserholder_t* fresh)
{
    if (live == nullptr)
        return fresh;
    if (fresh == nullptr) {
        pbuf_t* users = pbuf_create(16, 16, PBUF_NOTOWNED);
        {
            mutex_guard guard(live->lock);
            tree_foreach(live->accessusers, collect, users);
            tree_foreach(live->deadusers, collect, users);
            tree_clear(live->accessusers);
            tree_clear(live->deadusers);
        }
        set_aside(users, nullptr);
        accessuserholder_free(live);
        return nullptr;
    }
    {
        mutex_guard guard(live->lock);
        clear_locked(live);
        std::swap(live->accessusers, fresh->accessusers);
        std::swap(live->authip, fresh->authip);
        std::swap(live->dbname, fresh->dbname);
        live->dbprofile = fresh->dbprofile;
    }
    accessuserholder_free(fresh);
    return live;
}

void accessuserholder_free(accessuserholder_t* auh)
{
    if (auh == nullptr)
        return;
    pbuf_t* users = pbuf_create(16, 16, release_user);
    tree_foreach(auh->accessusers, collect, users);
    tree_foreach(auh->deadusers, collect, users);
    pbuf_free(users);
    tree_free(auh->accessusers);
    tree_free(auh->deadusers);
    tree_free(auh->authip);
    zek_free(auh->dbname);
    mutex_destroy(auh->lock);
    zek_free(auh);
}

int accessuser_load(connector_t* connector, const char* filename)
{
    if (connector == nullptr)
        return -1;
    xlog(LOG_DEBUG, "%s: loading users of %s from %s\n", "accessuser_load", connector->name, text_or_empty(filename));
    if (connector->auh == nullptr) {
        connector->auh = accessuserholder_create();
        connector->auh_free = accessuserholder_free;
    }
    accessuserholder_clear(connector->auh);
    if (filename == nullptr) {
        xlog(LOG_DEBUG, "%s: %s No file\n", "accessuser_load", connector->name);
        return 0;
    }
    auto info = std::make_unique<accessuser_parseinfo_t>();
    info->connector = connector;
    int ret = compile_grammars(info.get());
    if (ret == 0) {
        LoadContext ctx{info.get(), connector->auh, filename};
        mutex_guard guard(connector->auh->lock);
        ret = config_read_with_row(filename, &ctx, load_line) != 0 || ctx.failed ? -1 : 0;
    }
    destroy_grammars(info.get());
    return ret;
}

void accessuser_verify(accessuserholder_t* auh)
{
    if (auh == nullptr)
        return;
    mutex_guard guard(auh->lock);
    tree_foreach(auh->accessusers, verify_user, nullptr);
}

int access_login_delay_ms(const char* ip)
{
    if (ip == nullptr || *ip == '\0')
        return 0;
    std::lock_guard<std::mutex> guard(guesses_lock);
    auto it = guesses.find(ip);
    if (it == guesses.end() || access_now() - it->second.last >= ACCESS_GUESS_FORGET_SECS)
        return 0;
    return delay_for(it->second.wrong);
}

int accessuser_login(connectorchild_t* cc, const char* user, const char* password)
{
    return accessuser_login2(cc, user, password, nullptr, 0, nullptr);
}

int accessuser_login2(connectorchild_t* cc, const char* user, const char* password, const char* impersonated,
                      int flags, const char* credit_column)
{
    if (cc == nullptr)
        return ACCESS_DENIED;
    std::string ip = remote_ip(cc);
    xlog(LOG_DEBUG, "%s: %s username `%s' remoteip `%s'\n", "accessuser_login2", nameno(cc), text_or_empty(user),
         ip.c_str());
    connector_logout(cc);
    validateinfo_t info{user, password, impersonated, cc, 0, nullptr, xstrdup(ip.c_str())};
    int ret = au_load(cc, &info);
    zek_free(info.remoteip);
    if (int delay = guess_delay_ms(ip, info.ret); delay > 0)
        end_after_refusal(cc, delay);
    if (ret == ACCESS_OK && credit_column != nullptr) {
        ret = access_checkcredit_for_au(cc, info.au, 1, credit_column);
        if (ret != ACCESS_OK)
            accessuser_release(cc, info.au);
    }
    if (ret != ACCESS_OK)
        log_refusal(cc, ret, user, ip);
    else
        set_session_user(cc, info.au, user, (flags & ACCESS_LOGIN_FLAG_UNBOUND) == 0);
    if ((flags & ACCESS_LOGIN_FLAG_NOLOG) == 0)
        log_login(cc, ret, user);
    return ret;
}

int accessuser_permitted_db(validateinfo_t* info, accessuserholder_t* auh)
{
    (void)auh;
    connectorchild_t* cc = info->cc;
    info->au = nullptr;
    userdb_load how;
    accessuser_t* au = accessuser_load_db(cc, info->user, info->password, &how);
    if (how == userdb_load::unknown || how == userdb_load::wrong_password)
        info->ret = ACCESS_BAD_LOGIN;
    if (au == nullptr)
        return ACCESS_DENIED;
    time_t now = access_now();
    if (how == userdb_load::wrong_password) {
        /* Written down for the owner to see, but not counted: a lock
         * would keep the owner out on anyone's guesses. */
        smsc_updateuser_login(cc, au, "lastfailedlogin", now);
        accessuser_free(au);
        return ACCESS_DENIED;
    }
    int ret = access_validate2(cc, au, 0);
    smsc_updateuser_login(cc, au, ret == ACCESS_OK ? "lastlogin" : "lastfailedlogin", now);
    if (ret != ACCESS_OK) {
        accessuser_free(au);
        return ret;
    }
    if (info->impersonated != nullptr && info->impersonated[0] != '\0' && (au->perms & ACCESSUSER_PERM_IMPERSONATE) != 0) {
        xlog(LOG_INFO, "%s: %s impersonate `%s'\n", "accessuser_impersonate", cc->connector->name, info->impersonated);
        accessuser_free(au);
        au = accessuser_getau_db(cc, info->impersonated, nullptr, 0, 0);
        if (au == nullptr)
            return ACCESS_DENIED;
    }
    au->flags |= ACCESSUSER_FLAG_TEMPORARY;
    info->au = au;
    return ACCESS_OK;
}

int access_validate2(connectorchild_t* cc, accessuser_t* au, int reload)
{
    if (au == nullptr)
        return ACCESS_DENIED;
    return validate_locked(cc, nullptr, au, database_recheck(cc, au, reload != 0));
}

int access_validate(connectorchild_t* cc, accessuser_t* au)
{
    if (au == nullptr)
        return ACCESS_DENIED;
    accessuserholder_t* auh = holder_of(cc);
    int ret;
    {
        mutex_guard guard(auh != nullptr ? auh->lock : nullptr);
        ret = validate_locked(cc, auh, au, ACCESS_OK);
        if (ret == ACCESS_OK)
            add_session(au);
    }
    return ret;
}

int access_sessionok(connectorchild_t* cc, accessuser_t* au)
{
    if (au == nullptr)
        return ACCESS_DENIED;
    accessuserholder_t* auh = holder_of(cc);
    mutex_guard guard(auh != nullptr ? auh->lock : nullptr);
    mutex_guard record(au->lock);
    return session_limit(cc, auh, au);
}

int access_ssl_cert_ok(connectorchild_t* cc, accessuser_t* au)
{
    if (au == nullptr)
        return ACCESS_DENIED;
    mutex_guard record(au->lock);
    return cert_check(cc, au);
}

accessuser_t* accessuser_getau(connectorchild_t* cc, const char* user)
{
    accessuserholder_t* auh = holder_of(cc);
    if (auh == nullptr || user == nullptr)
        return nullptr;
    mutex_guard guard(auh->lock);
    auto* au = static_cast<accessuser_t*>(lookup(auh->accessusers, user));
    if (au == nullptr && database_holder(auh)) {
        /* Loaded without the holder lock, as at a login; a record of the
         * name that appeared meanwhile wins. */
        guard.unlock();
        accessuser_t* fresh = accessuser_getau_db(cc, user, nullptr, 0, 0);
        guard.lock();
        if (fresh == nullptr)
            return nullptr;
        au = static_cast<accessuser_t*>(lookup(auh->accessusers, user));
        if (au != nullptr) {
            accessuser_free(fresh);
        } else {
            fresh->flags |= ACCESSUSER_FLAG_TEMPORARY;
            au = fresh;
            store(auh->accessusers, au->user, au);
        }
    }
    if (au != nullptr)
        add_session(au);
    return au;
}

namespace {

void drop_use(connectorchild_t* cc, accessuser_t* au, int accessuser_t::*uses)
{
    accessuserholder_t* auh = holder_of(cc);
    mutex_guard guard(auh != nullptr ? auh->lock : nullptr);
    drop_use_locked(cc, auh, au, uses);
}

}  // namespace

void accessuser_release(connectorchild_t* cc, accessuser_t* au)
{
    if (au == nullptr)
        return;
    drop_use(cc, au, &accessuser_t::sessions);
}

void accessuser_throttle_receive(connectorchild_t* cc)
{
    accessuser_t* au = nullptr;
    {
        mutex_guard session(cc->userlock);
        au = cc->au;
        if (au == nullptr || au->throttle == nullptr)
            return;
        mutex_guard record(au->lock);
        au->holds++;
    }
    throttle_control_user(au->throttle, THROTTLETYPE_RECEIVE, au->user);
    drop_use(cc, au, &accessuser_t::holds);
}

int access_set_current(connectorchild_t* cc, accessuser_t* au)
{
    if (cc == nullptr || au == nullptr)
        return ACCESS_DENIED;
    {
        accessuserholder_t* auh = holder_of(cc);
        mutex_guard guard(auh != nullptr ? auh->lock : nullptr);
        mutex_guard record(au->lock);
        if (session_limit(cc, auh, au) != ACCESS_OK)
            return ACCESS_DENIED;
        au->sessions++;
    }
    set_session_user(cc, au, nullptr, true);
    log_login(cc, ACCESS_OK, au->user);
    return ACCESS_OK;
}

void access_autologin(connectorchild_t* cc, int port)
{
    accessuserholder_t* auh = holder_of(cc);
    if (auh == nullptr)
        return;
    std::string ip = remote_ip(cc);
    accessuser_t* found = nullptr;
    {
        mutex_guard guard(auh->lock);
        for (int p : {port, 0}) {
            vbuf_t key = key_of(ip.c_str());
            const char bytes[2] = {static_cast<char>((p >> 8) & 0xFF), static_cast<char>(p & 0xFF)};
            vbuf_append2(&key, bytes, 2);
            void* value = tree_getvalue(auh->authip, &key);
            vbuf_freeptr(&key);
            if (value != nullptr && value != AMBIGUOUS) {
                found = static_cast<accessuser_t*>(value);
                break;
            }
        }
    }
    if (found == nullptr)
        return;
    xlog(LOG_DEBUG2, "%s: %s logging in %s automagically\n", "access_autologin", nameno(cc), found->user);
    access_set_current(cc, found);
}

void accessuser_info(accessuser_t* au, vbuf_t* name, int* sessions)
{
    if (au == nullptr)
        return;
    mutex_guard guard(au->lock);
    if (name != nullptr)
        vbuf_append(name, au->user);
    if (sessions != nullptr)
        *sessions = au->sessions;
}

int access_getpermission(connectorchild_t* cc)
{
    if (cc == nullptr)
        return 0;
    mutex_guard guard(cc->userlock);
    return cc->au != nullptr ? cc->au->perms : 0;
}

void au_validate_source(accessuser_t* au, vbuf_t* sourceaddr)
{
    if (au == nullptr || sourceaddr == nullptr || pbuf_size(au->valid_source_addresses) == 0)
        return;
    const char* source = vbuf_tostring(sourceaddr);
    xlog(LOG_DEBUG2, "%s: ZEK user `%s' address `%s'\n", "au_validate_source", au->user, source);
    for (int i = 0; i < pbuf_size(au->valid_source_addresses); i++)
        if (strcmp(static_cast<const char*>(pbuf_getat(au->valid_source_addresses, i)), source) == 0)
            return;
    vbuf_init(sourceaddr);
    vbuf_append(sourceaddr, static_cast<const char*>(pbuf_getat(au->valid_source_addresses, 0)));
}

void access_set_sleep(void (*sleep)(int ms)) { guess_sleep.store(sleep, std::memory_order_release); }

void user_forced_source(accessuser_t* au, vbuf_t* out)
{
    mutex_guard guard(au->lock);
    if (au->forcesourceaddr != nullptr)
        vbuf_append(out, au->forcesourceaddr);
}

void user_vp_limits(accessuser_t* au, int* min_vp, int* max_vp)
{
    mutex_guard guard(au->lock);
    *min_vp = au->min_vp;
    *max_vp = au->max_vp;
}
