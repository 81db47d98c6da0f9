/*
 * Turns the form or JSON text of a submission into a postdata_t and decides whether the user of a
 * request may proceed. Both parsers pass decoded names and values to postdata_add, which files
 * known keywords in fields of their own and the rest in a list. http_authorize first asks
 * http_already_logged_in whether the connection's remembered login matches; on a mismatch it runs
 * the full login and then stores or clears the digest for the next request. That digest and its
 * flag live in the connection's record and are used under cc->userlock.
 */
#include "internet/http/httpauth.h"

#include <json-parser/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/charset.h"
#include "base/mem.h"
#include "base/util.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "routing/credit.h"

namespace {

void set_text(vbuf_t* b, const char* value, int len)
{
    vbuf_init(b);
    vbuf_append2(b, value, len);
}

// Converts before filing, so the length handed on is that of the converted text: the two UTF-8
// bytes C3 A9 become the one byte E9. A conversion that leaves nothing stores nothing, as
// postdata_add ignores length 0.
void add_latin1(postdata_t* pd, const char* name, const char* value, int len)
{
    vbuf_t latin1;
    vbuf_init0(&latin1);
    conv_utf8_to_latin1(value, len, &latin1, ' ');
    postdata_add(pd, name, vbuf_tostring(&latin1), vbuf_length(&latin1));
    vbuf_freeptr(&latin1);
}

/* The digest of one set of credentials: what the shortcut compares. */
void credentials_digest(const char* username, const char* password, const char* impersonated,
                        unsigned char out[CC_LOGIN_DIGEST_SIZE])
{
    std::string text;
    // Each part is closed by a NUL, so the borders count: user "ab" with impersonation "c" and
    // user "a" with "bc" give different digests. A null part counts as an empty one.
    for (const char* part : {username, impersonated, password}) {
        text.append(part != nullptr ? part : "");
        text.push_back('\0');
    }
    EVP_Digest(text.data(), text.size(), out, nullptr, EVP_sha256(), nullptr);
    // The joined text holds the plain password, so it is wiped before the string gives its memory
    // back.
    OPENSSL_cleanse(text.data(), text.size());
}

// A null digest forgets the login: the flag goes to 0 and the next request needs the full login,
// whatever bytes remain in login_digest.
void remember_login(connectorchild_t* cc, const unsigned char* digest)
{
    mutex_guard guard(cc->userlock);
    if (digest != nullptr)
        std::memcpy(cc->login_digest, digest, sizeof cc->login_digest);
    cc->login_digest_set = digest != nullptr ? 1 : 0;
}

char* copy_text(const char* s) { return xstrdup(s != nullptr ? s : ""); }

}  // namespace

pdentry_t* pdentry_create(void)
{
    auto* e = static_cast<pdentry_t*>(zek_calloc(1, sizeof(pdentry_t)));
    vbuf_init0(&e->value);
    return e;
}

void pdentry_free(void* element)
{
    auto* e = static_cast<pdentry_t*>(element);
    if (e == nullptr)
        return;
    zek_free(e->keyname);
    vbuf_freeptr(&e->value);
    zek_free(e);
}

postdata_t* postdata_create(void)
{
    auto* pd = static_cast<postdata_t*>(zek_calloc(1, sizeof(postdata_t)));
    pd->dests = pbuf_create(4, 4, [](void* b) { vbuf_destroy(static_cast<vbuf_t*>(b)); });
    pd->entries = pbuf_create(8, 8, pdentry_free);
    for (vbuf_t* b : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message, &pd->impersonated})
        vbuf_init0(b);
    return pd;
}

void postdata_free(postdata_t* pd)
{
    if (pd == nullptr)
        return;
    pbuf_free(pd->dests);
    pbuf_free(pd->entries);
    for (vbuf_t* b : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message, &pd->impersonated})
        vbuf_freeptr(b);
    zek_free(pd);
}

// Both parsers file their parameters through here. A repeated DESTADDR adds a further destination,
// while a repeated single field such as ID is started afresh and keeps its last value.
void postdata_add(postdata_t* pd, const char* name, const char* value, int len)
{
    if (pd == nullptr || name == nullptr || value == nullptr || len <= 0)
        return;
    xlp_kwh_t* kwh = xlp_getkwh(name);
    int key = kwh != nullptr ? kwh->key : 0;
    switch (key) {
    case XLP_KEY_ID:
        set_text(&pd->id, value, len);
        return;
    case XLP_KEY_SOURCEADDR:
        set_text(&pd->sourceaddr, value, len);
        return;
    case XLP_KEY_MESSAGE:
        set_text(&pd->message, value, len);
        return;
    case XLP_KEY_USERNAME:
        set_text(&pd->username, value, len);
        return;
    case XLP_KEY_PASSWORD:
        set_text(&pd->password, value, len);
        return;
    case XLP_KEY_IMPERSONATED:
        set_text(&pd->impersonated, value, len);
        return;
    case XLP_KEY_DESTADDR:
        pbuf_append(pd->dests, vbuf_createbuf2(value, len));
        return;
    case XLP_KEY_MSGTYPE: {
        // The value is given by length and need not end in a NUL, so atoi gets a terminated copy.
        // Text without leading digits gives 0, which reads as not given.
        std::string text(value, static_cast<size_t>(len));
        pd->msgtype = std::atoi(text.c_str());
        return;
    }
    default:
        break;
    }
    pdentry_t* e = pdentry_create();
    e->key = kwh;
    if (kwh == nullptr)
        e->keyname = xstrdup(name);
    vbuf_append2(&e->value, value, len);
    pbuf_append(pd->entries, e);
}

void postdata_add_sourceaddr(postdata_t* pd, const char* value, int len)
{
    if (pd == nullptr || value == nullptr || len <= 0)
        return;
    vbuf_init(&pd->sourceaddr);
    conv_utf8_to_latin1(value, len, &pd->sourceaddr, ' ');
}

postdata_t* postdata_parse(const char* text)
{
    if (text == nullptr)
        return nullptr;
    postdata_t* pd = postdata_create();
    std::string name, gathered;
    bool have_name = false;
    // The loop has no end condition because the closing NUL must pass through the end-of-segment
    // branch once, or the last parameter would be lost.
    for (const char* p = text;; p++) {
        char ch = *p;
        if (ch == '&' || ch == '\r' || ch == '\n' || ch == '\0') {
            // A segment without "=" or with an empty value stores nothing: "a=1&b=&c" yields a
            // alone.
            if (have_name && !gathered.empty()) {
                // Unescaping comes after the split, so an escaped %26 or %3D in a value stays part
                // of it. The text shrinks in place and len is its new length.
                int len = unescape_url(gathered.data(), static_cast<int>(gathered.size()));
                if (name == "SOURCEADDR")
                    postdata_add_sourceaddr(pd, gathered.c_str(), len);
                else
                    postdata_add(pd, name.c_str(), gathered.c_str(), len);
            }
            have_name = false;
            gathered.clear();
            if (ch == '\0')
                break;
            continue;
        }
        if (ch == '=' && !have_name) {
            /* The first "=" of a segment ends its name; later ones belong
             * to the value. */
            have_name = gathered.size() <= POSTDATA_MAX_NAME;
            // The limit is applied before unescaping, so an escaped character counts as three
            // towards the 64.
            if (have_name) {
                int len = unescape_url(gathered.data(), static_cast<int>(gathered.size()));
                name.assign(gathered.c_str(), static_cast<size_t>(len));
            } else {
                /* Skip to the end of the segment: the value is dropped. */
                while (p[1] != '\0' && p[1] != '&' && p[1] != '\r' && p[1] != '\n')
                    p++;
            }
            gathered.clear();
            continue;
        }
        gathered.push_back(ch);
    }
    return pd;
}

postdata_t* postdata_parse_json(const char* text, int len)
{
    if (text == nullptr || len <= 0)
        return nullptr;
    json_settings settings = {};
    char error[json_error_max];
    json_value* root = json_parse_ex(&settings, text, static_cast<size_t>(len), error);
    if (root == nullptr)
        return nullptr;
    if (root->type != json_object) {
        json_value_free(root);
        return nullptr;
    }
    postdata_t* pd = postdata_create();
    for (unsigned i = 0; i < root->u.object.length; i++) {
        const json_object_entry& member = root->u.object.values[i];
        std::string name(member.name, member.name_length);
        // Names are brought to upper case, so "message" and "MESSAGE" both meet the comparisons
        // below.
        for (char& ch : name)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const json_value* v = member.value;
        // Integers are filed as decimal text and strings by name; members of another type, such as
        // null, booleans, fractions or arrays, are passed over.
        if (v->type == json_integer) {
            std::string number = std::to_string(static_cast<long long>(v->u.integer));
            postdata_add(pd, name.c_str(), number.c_str(), static_cast<int>(number.size()));
        } else if (v->type == json_string) {
            const char* s = v->u.string.ptr;
            int n = static_cast<int>(v->u.string.length);
            if (name == "MESSAGE") {
                postdata_add(pd, name.c_str(), s, n);
            } else if (name == "SOURCEADDR") {
                postdata_add_sourceaddr(pd, s, n);
            } else if (name == "UDH") {
                vbuf_t latin1, hex;
                vbuf_init0(&latin1);
                vbuf_init0(&hex);
                // A character stands for one byte here, so UTF-8 must be undone before the hex is
                // made: U+00FF arrives as C3 BF and has to become FF.
                conv_utf8_to_latin1(s, n, &latin1, ' ');
                vbuf_appendhex2(&hex, vbuf_tostring(&latin1), vbuf_length(&latin1));
                vbuf_toupper(&hex);
                postdata_add(pd, name.c_str(), vbuf_tostring(&hex), vbuf_length(&hex));
                vbuf_freeptr(&latin1);
                vbuf_freeptr(&hex);
            } else {
                add_latin1(pd, name.c_str(), s, n);
            }
        }
    }
    json_value_free(root);
    return pd;
}

int http_already_logged_in(connectorchild_t* cc, const char* username, const char* password,
                           const char* impersonated, vbuf_t* current_user)
{
    vbuf_t current;
    vbuf_init0(&current);
    connector_get_username(cc, &current);
    int ok = 0;
    if (vbuf_length(&current) > 0) {
        unsigned char digest[CC_LOGIN_DIGEST_SIZE];
        credentials_digest(username, password, impersonated, digest);
        mutex_guard guard(cc->userlock);
        // The flag is tested first, so a digest that was cleared or never set cannot match.
        ok = cc->login_digest_set && CRYPTO_memcmp(digest, cc->login_digest, sizeof digest) == 0 ? 1 : 0;
    }
    if (ok && current_user != nullptr) {
        vbuf_init(current_user);
        vbuf_appendbuf(current_user, &current);
    }
    vbuf_freeptr(&current);
    return ok;
}

int http_authorize(connectorchild_t* cc, http_request_t* req, const char* username, const char* password,
                   const char* impersonated, char** usernamep, const char* credits_column)
{
    bool xauth = cc->connector != nullptr && cc->connector->xauth != nullptr;
    // With xauth the Basic credentials replace those the caller passed, even when the request has
    // none: user and password then become empty. impersonated stays as given.
    if (xauth) {
        username = req->authusername != nullptr ? req->authusername : "";
        password = req->authpassword != nullptr ? req->authpassword : "";
        CCLOG(cc, LOG_DEBUG, "Trying basic auth ruser=%s rpass=****\n", username);
    }
    vbuf_t current;
    vbuf_init0(&current);
    int rc;
    // A match skips the login but still checks the credit for one PDU, since it may have run out
    // after the last request.
    if (http_already_logged_in(cc, username, password, impersonated, &current)) {
        rc = access_checkcredit_for_pdus(cc, 1, credits_column);
    } else {
        rc = accessuser_login2(cc, username, password, impersonated, ACCESS_LOGIN_FLAG_NOLOG, credits_column);
        unsigned char digest[CC_LOGIN_DIGEST_SIZE];
        credentials_digest(username, password, impersonated, digest);
        /* A refused credit check still verified the password. */
        remember_login(cc, rc == ACCESS_OK || rc == ACCESS_NO_CREDIT ? digest : nullptr);
        connector_get_username(cc, &current);
    }
    if (rc != 0) {
        if (xauth)
            req->wwwprompt = 1;
        // Lack of credit answers 402 and any other refusal 401. *usernamep is left untouched on
        // both.
        req->status = rc == ACCESS_NO_CREDIT ? HTTP_STATUS_402_PAYMENTREQUIRED : HTTP_STATUS_401_UNAUTHORIZED;
    } else if (usernamep != nullptr) {
        *usernamep = impersonated != nullptr && *impersonated ? copy_text(impersonated)
                                                                : copy_text(vbuf_tostring(&current));
    }
    vbuf_freeptr(&current);
    return rc;
}
