/*
 * Computes MD5 digests in steps and HMAC-MD5 in one call, both through libcrypto. The context
 * carries a pointer to the libcrypto state from init through the updates to final, which frees it;
 * a null pointer there marks a context that cannot produce a digest.
 */
#include "base/md5.h"

#include <cstring>

#include <openssl/evp.h>

#include "base/log.h"

namespace {

/* The libcrypto digest state lives in the chaining-state words, which
 * libcrypto keeps for us. */
static_assert(sizeof(MD5_CTX::buf) >= sizeof(EVP_MD_CTX*));

EVP_MD_CTX* state_of(const MD5_CTX* ctx)
{
    // Copying the bytes avoids reading a pointer through an array of 32-bit words, whose alignment
    // may be too small for it.
    EVP_MD_CTX* md;
    std::memcpy(&md, ctx->buf, sizeof md);
    return md;
}

void set_state(MD5_CTX* ctx, EVP_MD_CTX* md) { std::memcpy(ctx->buf, &md, sizeof md); }

} // namespace

void MD5Init(MD5_CTX* ctx)
{
    if (!ctx)
        return;
    // Old contents are overwritten unread, so a context still in use would lose its state here
    // without freeing it.
    std::memset(ctx, 0, sizeof *ctx);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
        xlog(LOG_ERROR, "MD5: the digest is not available from libcrypto\n");
        EVP_MD_CTX_free(md);
        md = nullptr;
    }
    set_state(ctx, md);
}

void MD5Update(MD5_CTX* ctx, const void* bytes, unsigned int len)
{
    if (!ctx || !bytes || len == 0)
        return;
    EVP_MD_CTX* md = state_of(ctx);
    if (!md)
        return;
    EVP_DigestUpdate(md, bytes, len);
    // The count is joined to 64 bits so the carry reaches the high word: 536870912 bytes give i[0]
    // = 0 and i[1] = 1.
    uint64_t bits = (uint64_t(ctx->i[1]) << 32 | ctx->i[0]) + uint64_t(len) * 8;
    ctx->i[0] = uint32_t(bits);
    ctx->i[1] = uint32_t(bits >> 32);
}

int MD5Final(unsigned char digest[16], MD5_CTX* ctx)
{
    if (!ctx)
        return -1;
    EVP_MD_CTX* md = state_of(ctx);
    int rc = md && EVP_DigestFinal_ex(md, ctx->digest, nullptr) == 1 ? 0 : -1;
    if (rc != 0)
        std::memset(ctx->digest, 0, sizeof ctx->digest);
    EVP_MD_CTX_free(md);
    // With the pointer cleared, a second call returns -1 and a zero digest instead of freeing the
    // state twice.
    set_state(ctx, nullptr);
    if (digest)
        std::memcpy(digest, ctx->digest, sizeof ctx->digest);
    return rc;
}

int hmac_md5(const void* text, int text_len, const void* key, int key_len, unsigned char digest[16])
{
    if (!digest)
        return -1;
    // Zeroed before the other checks, so bad arguments also leave a zero digest.
    std::memset(digest, 0, MD5_DIGEST_LEN);
    if (text_len < 0 || key_len < 0 || (!text && text_len > 0) || (!key && key_len > 0))
        return -1;
    /* libcrypto takes an empty key only as a real pointer. */
    static const unsigned char empty = 0;
    size_t out_len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key ? key : &empty, size_t(key_len),
                   static_cast<const unsigned char*>(text ? text : &empty), size_t(text_len), digest,
                   MD5_DIGEST_LEN, &out_len) ||
        out_len != MD5_DIGEST_LEN) {
        xlog(LOG_ERROR, "hmac_md5: HMAC-MD5 is not available from libcrypto\n");
        std::memset(digest, 0, MD5_DIGEST_LEN);
        return -1;
    }
    return 0;
}
