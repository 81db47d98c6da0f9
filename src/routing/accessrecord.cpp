/*
 * Makes and frees the record of one user, decides whether an entered password belongs to it, and
 * gives the login code its clock and its repeated-message log. The password form is settled when
 * the record is made: an "md5:" prefix becomes a flag, which the later check reads to choose the
 * comparison. Nothing here takes the record's lock, although it is created and destroyed with the
 * record. The only state shared between calls is the replaceable clock.
 */
#include "routing/accessrecord.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/md5.h"
#include "base/mem.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "base/vbuf.h"

namespace {

std::atomic<time_t (*)(void)> lockout_clock{nullptr};

time_t now_secs()
{
    // Loaded once, so the test and the call use the same pointer even if access_set_clock stores
    // NULL in between.
    time_t (*clock)(void) = lockout_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : xgetsecs2("access");
}

const char* nameno(const connectorchild_t* cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char* text_or_empty(const char* s)
{
    return s != nullptr ? s : "";
}

/* ---- passwords ---- */

bool equal_secret(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp takes one length for both sides, so the sizes must agree before it runs.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string md5_hex(const char* text)
{
    MD5_CTX ctx;
    unsigned char digest[MD5_DIGEST_LEN];
    MD5Init(&ctx);
    MD5Update(&ctx, text, static_cast<unsigned int>(strlen(text)));
    MD5Final(digest, &ctx);
    char hex[2 * MD5_DIGEST_LEN + 1];
    // Each round writes two digits and a NUL that the next round overwrites; the last NUL lands at
    // index 32. A byte of 10 gives "0A".
    for (int i = 0; i < MD5_DIGEST_LEN; i++)
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return hex;
}

/* 1 when the entered password is the user's; logs which check refused. */
bool password_ok(connectorchild_t* cc, const accessuser_t* au, const char* password)
{
    // A crypt hash decides alone: a mismatch or a failed crypt_r returns here and never falls back
    // to the other forms.
    if (au->crypt_password != nullptr) {
        // Value-initialised, because crypt_r needs its state zeroed before first use; on the heap
        // because the struct is large.
        auto data = std::make_unique<crypt_data>();
        errno = 0;
        const char* hash = crypt_r(password, au->crypt_password, data.get());
        // Failure may come as NULL or as a string starting with '*', which must not reach the
        // comparison.
        if (hash == nullptr || hash[0] == '*') {
            xlog(LOG_INFO, "%s: %s crypt of the password of user %s with its %.3s scheme failed with errno %d\n",
                 "accessuser_validate", nameno(cc), au->user, au->crypt_password, errno);
            return false;
        }
        if (equal_secret(hash, au->crypt_password))
            return true;
        xlog(LOG_DEBUG, "%s: %s User %s incorrect crypt_password\n", "accessuser_validate", nameno(cc), au->user);
        return false;
    }
    if ((au->flags & ACCESSUSER_FLAG_MD5) != 0) {
        // md5_hex writes upper case, so a digest stored in lower case is raised first.
        if (equal_secret(md5_hex(password), upper(au->password)))
            return true;
        xlog(LOG_DEBUG, "%s: %s User %s incorrect md5password\n", "accessuser_validate", nameno(cc), au->user);
        return false;
    }
    if (equal_secret(password, au->password))
        return true;
    xlog(LOG_DEBUG, "%s: %s User %s incorrect password\n", "accessuser_validate", nameno(cc), au->user);
    return false;
}

void repeated(connectorchild_t* cc, int level, const std::string& text)
{
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, text.c_str());
    periodic_entry(cc, level, &line);
    vbuf_freeptr(&line);
}

void release_text(void* text)
{
    zek_free(text);
}

}  // namespace

accessuser_t* accessuser_create(const char* username, const char* password, int perms)
{
    auto* au = static_cast<accessuser_t*>(zek_calloc(1, sizeof(accessuser_t)));
    au->user = xstrdup(text_or_empty(username));
    const char* pw = text_or_empty(password);
    // "md5:ab12" is stored as "ab12" with the flag set.
    if (strncasecmp(pw, "md5:", 4) == 0) {
        au->flags |= ACCESSUSER_FLAG_MD5;
        pw += 4;
    }
    au->password = xstrdup(pw);
    au->perms = perms;
    au->lock = mutex_create2();
    au->valid_source_addresses = pbuf_create(2, 4, release_text);
    // Zero would count as a set delay.
    au->dlr_delay.tv_sec = -1;
    return au;
}

// The caller must have let go of the record's lock, which is destroyed here. The routelist, SAT
// pool and charges belong to others and are left alone.
void accessuser_free(accessuser_t* au)
{
    if (au == nullptr)
        return;
    for (char* text : {au->user, au->password, au->clientconfig, au->route, au->routedlr, au->routesat,
                       au->forcesourceaddr, au->cert_fp, au->crypt_password})
        zek_free(text);
    for (accessuser_creditcheck_t& check : au->credit_checks)
        zek_free(check.sql);
    throttle_destroy(au->throttle);
    pbuf_free(au->access);
    mutex_destroy(au->lock);
    pbuf_free(au->valid_source_addresses);
    zek_free(au);
}

void access_set_clock(time_t (*clock)(void))
{
    lockout_clock.store(clock, std::memory_order_release);
}

int accessuser_password_ok(connectorchild_t* cc, const accessuser_t* au, const char* password)
{
    return au != nullptr && password != nullptr && password_ok(cc, au, password) ? 1 : 0;
}

time_t access_now(void) { return now_secs(); }

void access_repeated(connectorchild_t* cc, int level, const char* text) { repeated(cc, level, text); }
