/* MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) in the classic streaming form
 * (init, update, final), computed by libcrypto.
 *
 * Conventions of this module:
 * - A context set up by MD5Init holds a libcrypto digest state; every
 *   MD5Init is ended by one MD5Final, which releases it. A context is
 *   not copied while in use.
 * - This header's MD5_CTX is not OpenSSL's: a source file includes either
 *   this header or <openssl/md5.h>, never both.
 * - Results are 0, or -1 when libcrypto cannot compute the digest (MD5
 *   unavailable); the digest is then all zero bytes.
 */
#ifndef ZEK_BASE_MD5_H
#define ZEK_BASE_MD5_H

#include <stdint.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define MD5_DIGEST_LEN 16

typedef struct MD5_CTX {
    uint32_t i[2];       /* bits processed, low word first */
    uint32_t buf[4];          /* chaining state: holds the libcrypto state */
    unsigned char in[64];     /* input block: unused, libcrypto buffers it */
    unsigned char digest[16]; /* the final digest, after MD5Final */
} MD5_CTX;

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* bytes, unsigned int len);
/* Stores the digest in ctx->digest and in the caller's 16 bytes, and
 * releases the digest state. */
int MD5Final(unsigned char digest[16], MD5_CTX* ctx);

/* HMAC-MD5 of text under key into 16 bytes. */
int hmac_md5(const void* text, int text_len, const void* key, int key_len, unsigned char digest[16]);

ZEK_END_DECLS

#endif
