/*
 * Builds and takes apart the messages that nodes exchange, and does the key work behind them.
 * Writers lay fields into a vbuf through vl_peer_add_field; readers walk the same bytes with
 * vl_parse_field, which also serves the fields nested behind the node id of a "me" or "peer"
 * value. A key offer needs the peer's public key loaded and an outgoing AES key drawn first; the
 * receiving side fills its incoming key through vl_rsa_decrypt_aes_key. Later traffic runs through
 * vl_seal_inner and vl_open_inner, both on top of vl_cbc. OpenSSL's error queue is state that
 * these functions share.
 */
#include "routing/vlfield.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/matcher.h"
#include "base/mem.h"
#include "base/util.h"

namespace {

constexpr int kLog = LOGFACILITY_VELTRUM;
/* A URL longer than this in a "me" or "peer" field is refused. */
constexpr size_t kMaxUrl = 256;
/* A PEM public key in a field, or a key file, longer than this is refused. */
constexpr size_t kMaxPem = 16384;

// Indexed by field number, so the order must follow vl_field_t: entry 10 is "credit" because
// VL_FIELD_CREDIT is 10. A new field number needs its name added at the same place here.
constexpr const char* kFieldNames[] = {"me",
                                       "peer",
                                       "rsa_key",
                                       "aes_key",
                                       "request_new_aes_key",
                                       "sender_aes_digest",
                                       "recipient_aes_digest",
                                       "aes_init_vector",
                                       "encrypted_data",
                                       "empty",
                                       "credit",
                                       "aes_key_signature",
                                       "offer_time",
                                       "counter",
                                       "offer_recipient"};

// Copies the integer as it lies in memory, which is what makes the wire format host byte order;
// get_u32 is its exact inverse.
void put_u32(vbuf_t* b, uint32_t v)
{
    vbuf_append2(b, &v, sizeof v);
}

uint32_t get_u32(const unsigned char* p)
{
    uint32_t v;
    // A field can start at any offset in a message, so p may be unaligned; memcpy reads it where a
    // cast to uint32_t* would be undefined.
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Accepts null keys and contexts, since OpenSSL's free functions ignore them, and resets both
// pointers so that a second call does nothing.
void free_keys(EVP_PKEY** key, EVP_PKEY_CTX** ctx)
{
    EVP_PKEY_CTX_free(*ctx);
    EVP_PKEY_free(*key);
    *ctx = nullptr;
    *key = nullptr;
}

/* The public half of key as PEM into pem. */
bool public_pem(EVP_PKEY* key, vbuf_t* pem)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return false;
    // data points into memory that the BIO owns, so the text must be copied into pem before bio
    // goes out of scope.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    vbuf_init(pem);
    vbuf_append2(pem, data, static_cast<int>(n));
    return true;
}

}  // namespace

void vl_log_openssl_error(const char* where)
{
    char text[256];
    // ERR_get_error takes the oldest queued entry, not the newest. An error left behind by an
    // earlier call would be reported here under the wrong name, which is why quiet failure paths
    // such as the one in vl_verify empty the queue.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    xlog(kLog | LOG_WARNING, "%s: error: %s\n", where, text);
    ERR_clear_error();
}

void vl_peer_info_init(vl_peer_info_t* info, const char* url)
{
    // Overwrites the whole struct without freeing anything, so an info that already holds a URL or
    // keys must go through vl_peer_info_clear first.
    std::memset(info, 0, sizeof *info);
    vbuf_init0(&info->rsa_key_public_pem);
    if (url != nullptr)
        info->url = xstrdup(url);
}

// Frees what the info owns and wipes both AES keys; nodeid, flags and the two digests keep their
// values.
void vl_peer_info_clear(vl_peer_info_t* info)
{
    zek_free(info->url);
    info->url = nullptr;
    vbuf_freeptr(&info->rsa_key_public_pem);
    free_keys(&info->rsa_key_in, &info->rsa_ctx_in);
    free_keys(&info->rsa_key_out, &info->rsa_ctx_out);
    // OPENSSL_cleanse rather than memset, because a compiler may drop a memset whose result is not
    // read again.
    OPENSSL_cleanse(info->aes_key_bytes_in, sizeof info->aes_key_bytes_in);
    OPENSSL_cleanse(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out);
}

const char* vl_field_name(uint32_t field)
{
    return field < sizeof kFieldNames / sizeof kFieldNames[0] ? kFieldNames[field] : "unknown";
}

void vl_peer_add_field(vbuf_t* msg, uint32_t field, const void* value, long len)
{
    // A negative length means value is NUL-terminated text; the NUL itself is not sent, and a null
    // value becomes an empty field. Binary values must pass their length, or strlen would stop at
    // the first zero byte.
    if (len < 0)
        len = value != nullptr ? static_cast<long>(std::strlen(static_cast<const char*>(value))) : 0;
    put_u32(msg, field);
    put_u32(msg, static_cast<uint32_t>(len));
    if (len > 0)
        vbuf_append2(msg, value, static_cast<int>(len));
}

void vbuf_append_tlv(vbuf_t* b, uint32_t field, const vbuf_t* value)
{
    // Leaving out an empty value lets callers pass an optional part without a test, such as the
    // signature in vl_peer_append_key_offer when the node has no private key.
    if (vbuf_length(value) == 0)
        return;
    vl_peer_add_field(b, field, value->ptr, vbuf_length(value));
}

int vl_parse_field(const unsigned char* body, size_t* pos, size_t len, uint32_t* field, vbuf_t* value)
{
    // The regular end of the body, so nothing is logged; the two checks below are for cut-off data
    // and do log.
    if (*pos >= len)
        return -1;
    if (len - *pos < 8) {
        xlog(kLog | LOG_WARNING, "%s: remaining data is too short\n", "vl_parse_field");
        return -1;
    }
    uint32_t number = get_u32(body + *pos);
    uint32_t flen = get_u32(body + *pos + 4);
    // Compares against what is left instead of adding flen to *pos, so a huge length cannot wrap
    // around. With len 20 and *pos 0 there are 12 value bytes left: flen 12 passes, 13 is refused.
    // The check above guarantees that the subtraction of 8 does not go below zero.
    if (flen > len - *pos - 8) {
        xlog(kLog | LOG_WARNING, "%s: remaining field data is too short\n", "vl_parse_field");
        return -1;
    }
    // value is emptied for each field, so one buffer can serve a whole loop; a caller that wants
    // to keep a value must copy it before the next call.
    vbuf_init(value);
    if (flen > 0)
        vbuf_append2(value, body + *pos + 8, static_cast<int>(flen));
    *pos += 8 + flen;
    *field = number;
    xlog(kLog | LOG_DEBUG2, "%s: got field no %d (0x%04x, `%s') with length %ld (0x%04lx)\n", "vl_parse_field",
         static_cast<int>(number), number, vl_field_name(number), static_cast<long>(flen),
         static_cast<unsigned long>(flen));
    return 0;
}

void vl_peer_add_peer_info(vbuf_t* msg, uint32_t field, const vl_peer_info_t* info, int with_key)
{
    vbuf_t value;
    vbuf_init0(&value);
    vbuf_append(&value, info->url != nullptr ? info->url : "");
    vbuf_appendbyte(&value, 0);
    put_u32(&value, info->nodeid);
    if (with_key && (info->flags & VL_PEER_TRUSTED) != 0 && info->rsa_key_out != nullptr)
        vbuf_append_tlv(&value, VL_FIELD_RSA_KEY, &info->rsa_key_public_pem);
    vbuf_append_tlv(msg, field, &value);
    vbuf_freeptr(&value);
}

int vl_split_peer_field(const vbuf_t* value, vbuf_t* url, size_t* rest_at)
{
    const char* p = value->ptr;
    size_t n = vbuf_length(value);
    const void* nul = n > 0 ? std::memchr(p, 0, n) : nullptr;
    if (nul == nullptr)
        return -1;
    size_t ulen = static_cast<const char*>(nul) - p;
    // The limit is inclusive: a URL of exactly 256 bytes passes.
    if (ulen == 0 || ulen > kMaxUrl)
        return -1;
    // Takes printable ASCII without the space, 0x21 to 0x7e. The cast matters: with a signed char,
    // bytes from 0x80 up would be negative and be judged by the wrong comparison.
    for (size_t i = 0; i < ulen; i++)
        if (static_cast<unsigned char>(p[i]) <= ' ' || static_cast<unsigned char>(p[i]) >= 0x7f)
            return -1;
    if (ulen < 7 || std::strncmp(p, "tcp://", 6) != 0)
        return -1;
    vbuf_init(url);
    vbuf_append2(url, p, static_cast<int>(ulen));
    *rest_at = ulen + 1;
    return 0;
}

int vl_peer_update_from_field(vl_peer_info_t* info, const unsigned char* data, size_t len, int take_key)
{
    // With no room for a node id nothing is changed, not even the id already stored.
    if (len < 4)
        return 0;
    int changed = 0;
    nodeid_t id = get_u32(data);
    if (id != info->nodeid) {
        info->nodeid = id;
        changed = 1;
    }
    // Nested fields begin right after the 4 bytes of the node id.
    size_t pos = 4;
    uint32_t field = 0;
    vbuf_t value;
    vbuf_init0(&value);
    while (vl_parse_field(data, &pos, len, &field, &value) == 0) {
        // Unknown nested fields are passed over, which lets a sender add new ones, such as the
        // offer recipient, without upsetting this reader.
        if (field != VL_FIELD_RSA_KEY || !take_key || vbuf_length(&value) > static_cast<int>(kMaxPem))
            continue;
        // A key that is already loaded is not loaded again, so repeated announcements do not count
        // as a change. The stored text is what public_pem wrote out from the key, not the bytes
        // that were received.
        if (vbuf_compare(&value, &info->rsa_key_public_pem) == 0 && info->rsa_key_out != nullptr)
            continue;
        if (vl_set_rsa_key(info, value.ptr, vbuf_length(&value), 1) == 1)
            changed = 1;
    }
    vbuf_freeptr(&value);
    return changed;
}

// Everything that can fail happens on local variables first; info is changed only after the key,
// its context and its public text all exist. A bad key therefore leaves the previous one in use.
int vl_set_rsa_key(vl_peer_info_t* info, const char* pem, int len, int is_public)
{
    if (pem == nullptr || len <= 0)
        return 0;
    Bio bio(BIO_new_mem_buf(pem, len));
    if (!bio)
        return 0;
    EVP_PKEY* key = is_public ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                              : PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // Other key types parse as PEM too, but the padding and encryption calls here are for RSA, so
    // they are refused at loading.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        xlog(kLog | LOG_WARNING, is_public ? "%s: could not read public key\n" : "%s: could not read private key\n",
             "vl_set_rsa_key");
        EVP_PKEY_free(key);
        ERR_clear_error();
        return 0;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (ctx == nullptr) {
        xlog(kLog | LOG_WARNING,
             is_public ? "%s: could not create context for public key\n"
                       : "%s: could not create context for private key\n",
             "vl_set_rsa_key");
        EVP_PKEY_free(key);
        return 0;
    }
    vbuf_t text;
    vbuf_init0(&text);
    if (!public_pem(key, &text)) {
        vbuf_freeptr(&text);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return 0;
    }
    // info takes ownership of key and ctx here. The old pair is freed together, since a context
    // belongs to the key it was made from.
    if (is_public) {
        free_keys(&info->rsa_key_out, &info->rsa_ctx_out);
        info->rsa_key_out = key;
        info->rsa_ctx_out = ctx;
    } else {
        free_keys(&info->rsa_key_in, &info->rsa_ctx_in);
        info->rsa_key_in = key;
        info->rsa_ctx_in = ctx;
    }
    // Both kinds of key write the same text field, so loading a private key and then a public one
    // into one info leaves the text of the later one.
    vbuf_init(&info->rsa_key_public_pem);
    vbuf_appendbuf(&info->rsa_key_public_pem, &text);
    vbuf_freeptr(&text);
    return 1;
}

int vl_set_rsa_key_from_file(vl_peer_info_t* info, const char* file, int is_public)
{
    if (file == nullptr || *file == '\0')
        return 0;
    FILE* f = std::fopen(file, "rb");
    if (f == nullptr) {
        xlog(kLog | LOG_WARNING, "%s: cannot open file `%s'\n", "vl_set_rsa_key_from_file", file);
        return 0;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // The size is tested after each block, so text may exceed kMaxPem by at most one block of 4096
    // bytes before reading stops. That excess is how the test below recognises a file that is too
    // long, without reading all of it.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxPem)
        text.append(buf, n);
    std::fclose(f);
    if (text.size() > kMaxPem) {
        xlog(kLog | LOG_WARNING, "%s: file `%s' is too long for a key\n", "vl_set_rsa_key_from_file", file);
        return 0;
    }
    int rc = vl_set_rsa_key(info, text.data(), static_cast<int>(text.size()), is_public);
    OPENSSL_cleanse(text.data(), text.size());
    return rc;
}

void vl_digest(const unsigned char* bytes, size_t len, unsigned char* out)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    unsigned int n = 0;
    // There is no error result for the caller; when fetching or hashing fails, out is filled with
    // zero bytes.
    if (md == nullptr || EVP_Digest(bytes, len, out, &n, md, nullptr) != 1)
        std::memset(out, 0, VL_DIGEST_BYTES);
    EVP_MD_free(md);
}

void vl_peer_info_create_aes_key(vl_peer_info_t* info)
{
    if (RAND_bytes(info->aes_key_bytes_out, VL_AES_KEY_BYTES) != 1)
        vl_log_openssl_error("vl_peer_info_create_aes_key");
    // Must follow the draw: the digest stands for the key in messages, and both sides compare
    // digests to see whether they hold the same key.
    vl_digest(info->aes_key_bytes_out, VL_AES_KEY_BYTES, info->aes_digest_out);
}

void vl_peer_info_update_sum(vl_peer_info_t* info)
{
    vl_digest(info->aes_key_bytes_in, VL_AES_KEY_BYTES, info->aes_digest_in);
}

int vl_peer_info_encrypt_aes_key(vl_peer_info_t* info, vbuf_t* out)
{
    EVP_PKEY_CTX* ctx = info->rsa_ctx_out;
    size_t n = 0;
    // The last call has no output buffer and only asks for the largest size the result can have,
    // which is then reserved. out is not touched if any of these steps fails.
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx, nullptr, &n, info->aes_key_bytes_out, VL_AES_KEY_BYTES) != 1)
        return 0;
    vbuf_init(out);
    auto* p = reinterpret_cast<unsigned char*>(vbuf_ensuredptr(out, static_cast<uint32_t>(n)));
    if (EVP_PKEY_encrypt(ctx, p, &n, info->aes_key_bytes_out, VL_AES_KEY_BYTES) != 1) {
        vbuf_init(out);
        return 0;
    }
    // OpenSSL wrote straight into the reserved memory, so the vbuf has to be told its length; n
    // now holds the real size, not the upper bound.
    out->len = static_cast<uint32_t>(n);
    return static_cast<int>(n);
}

// Signer and verifier must both build the text here. The length in front of each value fixes where
// it ends, so bytes cannot move from one value to its neighbour and still give the same text.
void vl_offer_signed_text(const vbuf_t* me, uint64_t time, uint64_t counter, const vbuf_t* aes_key, vbuf_t* out)
{
    vbuf_init(out);
    vl_peer_add_field(out, VL_FIELD_ME, me->ptr, vbuf_length(me));
    vl_peer_add_field(out, VL_FIELD_OFFER_TIME, &time, sizeof time);
    vl_peer_add_field(out, VL_FIELD_COUNTER, &counter, sizeof counter);
    vl_peer_add_field(out, VL_FIELD_AES_KEY, aes_key->ptr, vbuf_length(aes_key));
}

int vl_peer_append_key_offer(const vl_peer_info_t* own, vl_peer_info_t* info, uint64_t time, uint64_t counter,
                             vbuf_t* msg)
{
    vbuf_t me, enc, text, sig;
    vbuf_init0(&me);
    vbuf_init0(&enc);
    vbuf_init0(&text);
    vbuf_init0(&sig);
    /* The "me" value alone: the one field of own's info, without its
     * number and length. */
    vbuf_t field;
    vbuf_init0(&field);
    vl_peer_add_peer_info(&field, VL_FIELD_ME, own, 0);
    // Drops the 4 bytes of field number and 4 of length. The value has at least the NUL and the
    // node id, so field is never shorter than 13 bytes.
    vbuf_append2(&me, field.ptr + 8, vbuf_length(&field) - 8);
    vbuf_freeptr(&field);
    // Nested before signing, so that the recipient becomes part of the signed "me" value.
    if (info->url != nullptr)
        vl_peer_add_field(&me, VL_FIELD_OFFER_RECIPIENT, info->url, -1);
    // Encrypt first, then sign: OAEP is randomised, so each encryption gives different bytes, and
    // the signature must cover the very ones that are sent.
    bool ok = vl_peer_info_encrypt_aes_key(info, &enc) > 0;
    if (ok) {
        vl_offer_signed_text(&me, time, counter, &enc, &text);
        ok = own->rsa_key_in == nullptr || vl_sign(own, &text, &sig) > 0;
    }
    // msg is written only when all parts are ready. The signature travels between "counter" and
    // "aes_key" but is not part of the signed text, so a receiver rebuilds that text from the
    // values and not from the message bytes.
    if (ok) {
        vl_peer_add_field(msg, VL_FIELD_ME, me.ptr, vbuf_length(&me));
        vl_peer_add_field(msg, VL_FIELD_OFFER_TIME, &time, sizeof time);
        vl_peer_add_field(msg, VL_FIELD_COUNTER, &counter, sizeof counter);
        vbuf_append_tlv(msg, VL_FIELD_AES_KEY_SIGNATURE, &sig);
        vbuf_append_tlv(msg, VL_FIELD_AES_KEY, &enc);
    } else {
        vl_log_openssl_error("vl_peer_append_key_offer");
    }
    vbuf_freeptr(&me);
    vbuf_freeptr(&enc);
    vbuf_freeptr(&text);
    vbuf_freeptr(&sig);
    return ok ? 1 : 0;
}

int vl_offer_recipient(const vbuf_t* me, vbuf_t* url)
{
    vbuf_t own;
    vbuf_init0(&own);
    size_t at = 0;
    int found = 0;
    // vl_split_peer_field returns an offset no larger than the length, so the unsigned subtraction
    // cannot wrap. The 4 bytes are the node id, which comes before the nested fields.
    if (vl_split_peer_field(me, &own, &at) == 0 && vbuf_length(me) - at >= 4) {
        const auto* data = reinterpret_cast<const unsigned char*>(me->ptr) + at;
        size_t len = vbuf_length(me) - at;
        size_t pos = 4;
        uint32_t field = 0;
        vbuf_t value;
        vbuf_init0(&value);
        // The first recipient field counts; later ones are not read.
        while (!found && vl_parse_field(data, &pos, len, &field, &value) == 0) {
            if (field != VL_FIELD_OFFER_RECIPIENT)
                continue;
            vbuf_init(url);
            vbuf_appendbuf(url, &value);
            found = 1;
        }
        vbuf_freeptr(&value);
    }
    vbuf_freeptr(&own);
    return found;
}

int vl_sign(const vl_peer_info_t* own, const vbuf_t* data, vbuf_t* out)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const auto* src = reinterpret_cast<const unsigned char*>(data->ptr);
    size_t len = static_cast<size_t>(vbuf_length(data));
    size_t n = 0;
    // The call without a buffer returns the signature's largest size; the second call below makes
    // the signature itself and sets n to its real length.
    if (own->rsa_key_in == nullptr || !md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA2-256", nullptr, nullptr, own->rsa_key_in, nullptr) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &n, src, len) != 1)
        return 0;
    vbuf_init(out);
    auto* p = reinterpret_cast<unsigned char*>(vbuf_ensuredptr(out, static_cast<uint32_t>(n)));
    if (EVP_DigestSign(md.get(), p, &n, src, len) != 1) {
        vbuf_init(out);
        return 0;
    }
    out->len = static_cast<uint32_t>(n);
    return static_cast<int>(n);
}

int vl_verify(const vl_peer_info_t* peer, const vbuf_t* data, const vbuf_t* sig)
{
    if (peer->rsa_key_out == nullptr || vbuf_length(sig) == 0)
        return 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // EVP_DigestVerify returns 0 for a wrong signature and may return a negative number for other
    // errors, so the result is compared with 1 and not taken as true or false.
    bool ok = md && EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA2-256", nullptr, nullptr, peer->rsa_key_out,
                                            nullptr) == 1 &&
              EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->ptr),
                               static_cast<size_t>(vbuf_length(sig)), reinterpret_cast<const unsigned char*>(data->ptr),
                               static_cast<size_t>(vbuf_length(data))) == 1;
    if (!ok)
        ERR_clear_error();
    return ok ? 1 : 0;
}

namespace {

/* RSA-OAEP decryption; on failure *step names the call that failed and
 * OpenSSL's error stays queued for the caller. */
bool rsa_decrypt(EVP_PKEY_CTX* ctx, const vbuf_t* in, vbuf_t* out, const char** step)
{
    *step = "EVP_PKEY_decrypt_init";
    // *step is set before each call, so when ok turns false it still names the call that failed,
    // and the later blocks are skipped.
    size_t n = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(in->ptr);
    size_t len = static_cast<size_t>(vbuf_length(in));
    bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1;
    if (ok) {
        *step = "EVP_PKEY_CTX_set_rsa_padding";
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1;
    }
    if (ok) {
        *step = "EVP_PKEY_decrypt (length)";
        ok = len > 0 && EVP_PKEY_decrypt(ctx, nullptr, &n, src, len) == 1;
    }
    if (ok) {
        *step = "EVP_PKEY_decrypt";
        vbuf_init(out);
        auto* p = reinterpret_cast<unsigned char*>(vbuf_ensuredptr(out, static_cast<uint32_t>(n)));
        ok = EVP_PKEY_decrypt(ctx, p, &n, src, len) == 1;
        // Sets the length by hand because OpenSSL wrote into the buffer directly; after a failure
        // out reads as empty.
        out->len = ok ? static_cast<uint32_t>(n) : 0;
    }
    return ok;
}

}  // namespace

int vl_rsa_decrypt(EVP_PKEY_CTX* ctx, const vbuf_t* in, vbuf_t* out)
{
    const char* step = nullptr;
    if (rsa_decrypt(ctx, in, out, &step))
        return 0;
    xlog(kLog | LOG_DEBUG2, "%s: %s failed\n", "vl_rsa_decrypt", step);
    vl_log_openssl_error("vl_rsa_decrypt");
    return -1;
}

int vl_rsa_decrypt_aes_key(const vl_peer_info_t* own, vl_peer_info_t* peer, const vbuf_t* value)
{
    vbuf_t plain;
    vbuf_init0(&plain);
    const char* step = nullptr;
    int rc = 0;
    // Unlike vl_rsa_decrypt, this drops the OpenSSL error instead of logging it, so that it does
    // not turn up in a later, unrelated message.
    if (!rsa_decrypt(own->rsa_ctx_in, value, &plain, &step)) {
        xlog(kLog | LOG_DEBUG2, "%s: %s failed\n", "vl_rsa_decrypt_aes_key", step);
        ERR_clear_error();
        rc = -1;
    }
    if (rc == 0 && vbuf_length(&plain) < VL_AES_KEY_BYTES) {
        xlog(kLog | LOG_WARNING, "%s: only got %d with keys, expected %d\n", "vl_rsa_decrypt_aes_key",
             vbuf_length(&plain), VL_AES_KEY_BYTES);
        rc = -1;
    }
    if (rc == 0) {
        // The decrypted bytes go to plain first and reach peer only after both checks. A longer
        // plain text is accepted and its first 16 bytes are the key. The digest is recomputed at
        // once so that key and digest stay a pair.
        std::memcpy(peer->aes_key_bytes_in, plain.ptr, VL_AES_KEY_BYTES);
        vl_peer_info_update_sum(peer);
    }
    // The pointer is still null when decryption failed before any room was reserved.
    if (plain.ptr != nullptr)
        OPENSSL_cleanse(plain.ptr, plain.len);
    vbuf_freeptr(&plain);
    return rc;
}

int vl_cbc(const unsigned char* key, const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
           int encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    // Encrypting adds 1 to 16 bytes: 32 bytes in give 32 from the update and 16 from the final
    // call, 48 together. Decrypting those 48 gives 32 back, and the final call fails when the
    // completion bytes do not fit, as they usually will not under a wrong key.
    if (!ctx || len < 0 || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &n, in, len) != 1 || EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) {
        ERR_clear_error();
        return -1;
    }
    return n + tail;
}

int vl_seal_inner(const unsigned char* key, const vbuf_t* fields, unsigned char* iv, vbuf_t* out)
{
    uint32_t n = static_cast<uint32_t>(vbuf_length(fields));
    // Rounds the 4-byte length plus the fields up to a multiple of 16, with at least one zero byte
    // after them. For n = 11 this is 31 / 16 * 16 = 16, with 1 byte of fill; for n = 12 it is 32,
    // with 16 bytes of fill.
    uint32_t total = (n + 20) / 16 * 16;
    vbuf_t plain;
    vbuf_init0(&plain);
    // The length goes first because the zero fill is part of the plain text; without it
    // vl_open_inner could not tell where the fields end.
    put_u32(&plain, n);
    vbuf_appendbuf(&plain, fields);
    vbuf_memset(&plain, 0, static_cast<int>(total - 4 - n));
    int rc = -1;
    // The IV is drawn here for each message and handed back through iv, and the caller has to send
    // it along, since decryption needs it.
    if (RAND_bytes(iv, VL_AES_IV_BYTES) == 1) {
        vbuf_init(out);
        // total is already a multiple of 16, so the cipher's completion adds one full block, hence
        // total + 16.
        auto* p = reinterpret_cast<unsigned char*>(vbuf_ensuredptr(out, total + 16));
        int len = vl_cbc(key, iv, reinterpret_cast<const unsigned char*>(plain.ptr), static_cast<int>(total), p, 1);
        out->len = len > 0 ? static_cast<uint32_t>(len) : 0;
        rc = len > 0 ? 0 : -1;
    }
    OPENSSL_cleanse(plain.ptr, plain.len);
    vbuf_freeptr(&plain);
    return rc;
}

int vl_open_inner(const unsigned char* key, const unsigned char* iv, const vbuf_t* data, vbuf_t* fields)
{
    int len = vbuf_length(data);
    if (len <= 0)
        return -1;
    std::string plain(static_cast<size_t>(len) + 16, '\0');
    int n = vl_cbc(key, iv, reinterpret_cast<const unsigned char*>(data->ptr), len,
                   reinterpret_cast<unsigned char*>(plain.data()), 0);
    // Room for the length must be certain before it is read, and the subtraction below relies on n
    // being at least 4.
    if (n < 4)
        return -1;
    uint32_t inner = get_u32(reinterpret_cast<const unsigned char*>(plain.data()));
    // With n = 16 an inner length of up to 12 is accepted. Bytes past it are the zero fill and are
    // not looked at.
    if (inner > static_cast<uint32_t>(n) - 4) {
        xlog(kLog | LOG_WARNING, "%s: field with length %ld cannot contain %d bytes of plain text\n",
             "vl_open_inner", static_cast<long>(len), static_cast<int>(inner));
        return -1;
    }
    vbuf_init(fields);
    vbuf_append2(fields, plain.data() + 4, static_cast<int>(inner));
    OPENSSL_cleanse(plain.data(), plain.size());
    return 0;
}

void vl_parse_address_cfg(const char* value, vbuf_t* address, vbuf_t* keyfile)
{
    constexpr const char* kSplit = "^\\s*([^,]+?)\\s*(,\\s*(.+))?$";
    // Both results are emptied first, so each early return leaves them empty and not with values
    // from a former call.
    vbuf_init(address);
    vbuf_init(keyfile);
    if (value == nullptr)
        return;
    regexp_matcher_t split{}, hostport{}, keyeq{};
    if (matcher_compile(&split, kSplit, nullptr, nullptr) != 0) {
        xlog(kLog | LOG_WARNING, "%s: cannot create regexp matcher 0\n", "vl_parse_address_cfg");
        return;
    }
    if (matcher_init(&hostport, REGEXP_MATCHER_HOST_PORT) != 0) {
        xlog(kLog | LOG_WARNING, "%s: cannot create regexp matcher 1\n", "vl_parse_address_cfg");
        matcher_destroy(&split);
        return;
    }
    if (matcher_init(&keyeq, REGEXP_MATCHER_KEY_EQ_VALUE) != 0) {
        xlog(kLog | LOG_WARNING, "%s: cannot create regexp matcher 2\n", "vl_parse_address_cfg");
        matcher_destroy(&split);
        matcher_destroy(&hostport);
        return;
    }
    if (matcher_match_unlogged(&split, value) > 0) {
        // Copied into strings because split is matched again for the options.
        std::string addr = matcher_result(&split, 1);
        std::string rest = matcher_result(&split, 3);
        const char* port = matcher_match_unlogged(&hostport, addr.c_str()) > 0 ? matcher_result_port(&hostport)
                                                                               : nullptr;
        if (port != nullptr && *port != '\0') {
            /* NNG needs an IPv6 host in brackets. */
            bool v6 = *matcher_result(&hostport, 2) != '\0';
            vbuf_append(address, v6 ? "[" : "");
            vbuf_append(address, matcher_result_host(&hostport));
            vbuf_append(address, v6 ? "]:" : ":");
            vbuf_append(address, port);
        }
        // Ends when nothing follows the last comma or the rest does not match; an empty option, as
        // in "rsa=a,,x=1", does not match and so ends the scan too. The options are read even when
        // the address had no port.
        while (!rest.empty() && matcher_match_unlogged(&split, rest.c_str()) > 0) {
            std::string option = matcher_result(&split, 1);
            rest = matcher_result(&split, 3);
            if (matcher_match_unlogged(&keyeq, option.c_str()) <= 0) {
                xlog(kLog | LOG_WARNING, "%s: not supported option name `%s' in `%s'\n", "vl_parse_address_cfg",
                     option.c_str(), value);
                continue;
            }
            std::string key = matcher_result(&keyeq, 1);
            std::string val = matcher_result(&keyeq, 2);
            xlog(kLog | LOG_DEBUG2, "%s: got `%s' = `%s'\n", "vl_parse_address_cfg", key.c_str(), val.c_str());
            if (key != "rsa") {
                xlog(kLog | LOG_WARNING, "%s: not supported option name `%s' in `%s'\n", "vl_parse_address_cfg",
                     key.c_str(), value);
                continue;
            }
            // Emptied for every "rsa" option, so the last one given wins. A relative name such as
            // key.pem becomes zekdir/key.pem, while one that starts with "/" is taken as it is.
            vbuf_init(keyfile);
            if (val[0] != '/' && zekdir != nullptr) {
                vbuf_append(keyfile, zekdir);
                vbuf_append(keyfile, "/");
            }
            vbuf_append(keyfile, val.c_str());
        }
    }
    matcher_destroy(&split);
    matcher_destroy(&hostport);
    matcher_destroy(&keyeq);
}

char* vl_format_url(const char* address)
{
    std::string url = std::string("tcp://") + (address != nullptr ? address : "");
    return xstrdup(url.c_str());
}
