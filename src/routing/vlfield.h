/* The lower layer of the node protocol that several zekd nodes speak with
 * each other: the fields of a message, the RSA key offer, the AES-128-CBC
 * inner messages, SHA-256 key digests, and the configuration values that
 * name a node and its peers.
 *
 * A message is one op byte, then fields: field number (u32), value length
 * (u32), value bytes, the integers in host byte order. Everything read
 * from a peer is bounded by the bytes received: a field that runs past
 * them ends the parse, never the reader.
 *
 * Keys and secrets are never logged, not even at DEBUG2.
 */
#ifndef ZEK_ROUTING_VLFIELD_H
#define ZEK_ROUTING_VLFIELD_H

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef uint32_t nodeid_t;

typedef enum vl_field_t {
    VL_FIELD_ME = 0,
    VL_FIELD_PEER = 1,
    VL_FIELD_RSA_KEY = 2,
    VL_FIELD_AES_KEY = 3,
    VL_FIELD_REQUEST_NEW_AES_KEY = 4,
    VL_FIELD_SENDER_AES_DIGEST = 5,
    VL_FIELD_RECIPIENT_AES_DIGEST = 6,
    VL_FIELD_AES_INIT_VECTOR = 7,
    VL_FIELD_ENCRYPTED_DATA = 8,
    VL_FIELD_EMPTY = 9,
    VL_FIELD_CREDIT = 10,
    /* The RSA signature (PKCS#1 v1.5, SHA-256) of the key offer it stands
     * in, made with the sender's private key: it covers the offer's "me",
     * "offer_time", "counter" and "aes_key" (vl_offer_signed_text), so the
     * offer proves it is the configured node's, and a fresh one. */
    VL_FIELD_AES_KEY_SIGNATURE = 11,
    /* u64, the sender's clock in seconds when it made a key offer; an
     * offer too far from the receiver's clock is stale. */
    VL_FIELD_OFFER_TIME = 12,
    /* u64, the sender's running count of what it sends to one peer: in a
     * key offer, and as the first field of every encrypted inner message.
     * A receiver takes only a count above the last one it took from that
     * peer, so a recorded message sent again changes nothing. */
    VL_FIELD_COUNTER = 13,
    /* The URL of the node a key offer is made for, nested in the offer's
     * "me" value (after the node id), so that the signature covers it; a
     * node takes only an offer that names itself or no one. Nodes that do
     * not know the field skip it as they skip any nested field but a key. */
    VL_FIELD_OFFER_RECIPIENT = 14,
} vl_field_t;

/* Op bytes of a message; receivers take 0 to 3 alike. */
#define VL_OP_PLAIN 0
#define VL_OP_KEY_OFFER 1
#define VL_OP_KEY_CONFIRM 2
#define VL_OP_ENCRYPTED 3

#define VL_AES_KEY_BYTES 16
#define VL_AES_IV_BYTES 16
#define VL_DIGEST_BYTES 32

/* Peer info flags. */
#define VL_PEER_TRUSTED 0x01
#define VL_PEER_LIST_SENT 0x02
#define VL_PEER_KEY_SENT 0x08
#define VL_PEER_KEY_CONFIRMED 0x10
#define VL_PEER_KEY_RECEIVED 0x20
#define VL_PEER_KEY_REQUEST 0x40

/* What one node knows of itself or of another node. */
typedef struct vl_peer_info_t {
    char* url;                  /* "tcp://host:port", owned */
    nodeid_t nodeid;            /* 0 while unknown */
    vbuf_t rsa_key_public_pem;  /* the public key as PEM text */
    int flags;                  /* VL_PEER_* */
    EVP_PKEY* rsa_key_in;       /* own private key (own info only) */
    EVP_PKEY_CTX* rsa_ctx_in;
    EVP_PKEY* rsa_key_out;      /* the peer's public key */
    EVP_PKEY_CTX* rsa_ctx_out;
    unsigned char aes_key_bytes_in[VL_AES_KEY_BYTES];  /* the peer's key for traffic to us */
    unsigned char aes_key_bytes_out[VL_AES_KEY_BYTES]; /* our key for traffic to the peer */
    unsigned char aes_digest_in[VL_DIGEST_BYTES];
    unsigned char aes_digest_out[VL_DIGEST_BYTES];
} vl_peer_info_t;

/* Sets up an empty info for url (copied; NULL: none). */
void vl_peer_info_init(vl_peer_info_t* info, const char* url);
/* Frees the URL, the key text, the keys and contexts; the info is empty. */
void vl_peer_info_clear(vl_peer_info_t* info);

/* Appends field number, length and value to a message; len < 0: the
 * text's length. Nothing past the length for len 0. */
void vl_peer_add_field(vbuf_t* msg, uint32_t field, const void* value, long len);
/* Appends number, length and value; nothing for an empty value. */
void vbuf_append_tlv(vbuf_t* b, uint32_t field, const vbuf_t* value);
/* Reads the field at *pos: 0, the field and *pos past it; -1 at the end of
 * the body, or when the rest is too short (logged), *pos unchanged. */
int vl_parse_field(const unsigned char* body, size_t* pos, size_t len, uint32_t* field, vbuf_t* value);
/* The log name of a field number, "unknown" for others. */
const char* vl_field_name(uint32_t field);

/* Appends a "me" or "peer" field of info; with_key adds its public key
 * only when info is trusted and holds one. */
void vl_peer_add_peer_info(vbuf_t* msg, uint32_t field, const vl_peer_info_t* info, int with_key);
/* Reads what follows the URL's NUL in a "me" or "peer" value: the node id
 * (when 4 bytes are there), and with take_key a nested public key.
 * 1 when the node id changed or a key was loaded. */
int vl_peer_update_from_field(vl_peer_info_t* info, const unsigned char* data, size_t len, int take_key);
/* Splits a "me"/"peer" value into its URL and the rest; -1 when there is
 * no NUL, an empty or overlong URL, or one that is not text. */
int vl_split_peer_field(const vbuf_t* value, vbuf_t* url, size_t* rest_at);

/* Loads a PEM key from memory: public (1) sets rsa_key_out, private (0)
 * sets rsa_key_in; either way the public half goes to rsa_key_public_pem.
 * 1 when the key and its context were set. */
int vl_set_rsa_key(vl_peer_info_t* info, const char* pem, int len, int is_public);
/* Reads a PEM file (NULL: nothing) and loads its key; 1 when loaded. */
int vl_set_rsa_key_from_file(vl_peer_info_t* info, const char* file, int is_public);

/* Draws a new outgoing AES key and its digest. */
void vl_peer_info_create_aes_key(vl_peer_info_t* info);
/* Recomputes the digest of the incoming key. */
void vl_peer_info_update_sum(vl_peer_info_t* info);
/* The outgoing key, RSA-OAEP-encrypted under the peer's public key, into
 * out: its length, 0 on failure. */
int vl_peer_info_encrypt_aes_key(vl_peer_info_t* info, vbuf_t* out);
/* The bytes that a key offer's signature covers: the fields "me" (its
 * value me), "offer_time", "counter" and "aes_key" (its value aes_key) as
 * they are laid out in a message, into out. */
void vl_offer_signed_text(const vbuf_t* me, uint64_t time, uint64_t counter, const vbuf_t* aes_key, vbuf_t* out);
/* Appends a key offer of info's outgoing key: "me" of own (without key,
 * naming info's URL as the offer's recipient), "offer_time", "counter",
 * the "aes_key_signature" of these when own holds a private key, and
 * "aes_key". On failure logs the OpenSSL error and appends nothing. 1
 * when appended. */
int vl_peer_append_key_offer(const vl_peer_info_t* own, vl_peer_info_t* info, uint64_t time, uint64_t counter,
                             vbuf_t* msg);
/* The recipient URL nested in a key offer's "me" value, into url: 1 when
 * the value names one, 0 when it names none. */
int vl_offer_recipient(const vbuf_t* me, vbuf_t* url);
/* Signs data with own's private key (RSA PKCS#1 v1.5, SHA-256) into out:
 * the signature's length, 0 without a private key or on failure. */
int vl_sign(const vl_peer_info_t* own, const vbuf_t* data, vbuf_t* out);
/* 1 when sig is the signature of data by the private key whose public
 * half peer holds; 0 otherwise (no key, no or a wrong signature). */
int vl_verify(const vl_peer_info_t* peer, const vbuf_t* data, const vbuf_t* sig);
/* RSA-OAEP decryption with a private key context: 0, or -1 (logged). */
int vl_rsa_decrypt(EVP_PKEY_CTX* ctx, const vbuf_t* in, vbuf_t* out);
/* Decrypts a received "aes_key" with own's private key into the peer's
 * incoming key and updates its digest: 0, or -1 leaving the key as it was.
 * A value that does not decrypt is logged at DEBUG2 only (the caller
 * names the refusal and its sender); a key of fewer than 16 bytes at
 * WARNING. */
int vl_rsa_decrypt_aes_key(const vl_peer_info_t* own, vl_peer_info_t* peer, const vbuf_t* value);
/* AES-128-CBC with PKCS#7 completion; out needs len + 16 bytes. The
 * output length, -1 on failure. */
int vl_cbc(const unsigned char* key, const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
           int encrypt);
/* SHA-256 of len bytes into out (32 bytes). */
void vl_digest(const unsigned char* bytes, size_t len, unsigned char* out);

/* Lays out inner fields as plain length, fields and zero fill, and
 * encrypts them with key under a fresh IV: 0, or -1. */
int vl_seal_inner(const unsigned char* key, const vbuf_t* fields, unsigned char* iv, vbuf_t* out);
/* Decrypts an "encrypted_data" value and gives the inner fields: 0, or -1
 * when it does not decrypt or its plain length does not fit in it. */
int vl_open_inner(const unsigned char* key, const unsigned char* iv, const vbuf_t* data, vbuf_t* fields);

/* Splits a VELTRUM_ME / VELTRUM_PEER value: "host:port" or "[v6]:port",
 * then options after ","; "rsa=FILE" names the key file (relative names
 * under the installation directory). address stays empty without a port. */
void vl_parse_address_cfg(const char* value, vbuf_t* address, vbuf_t* keyfile);
/* "tcp://" + address, owned by the caller (zek_free). */
char* vl_format_url(const char* address);

/* WARNING "%s: error: %s" with OpenSSL's last error. */
void vl_log_openssl_error(const char* where);

ZEK_END_DECLS

#endif
