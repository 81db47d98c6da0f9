/* Address masking: a connector with a MASQUERADE key sends its source
 * numbers as opaque digit strings, and turns a reply to such a string back
 * into the real number.
 *
 * This is reversible obfuscation, not protection: anyone who sees a few
 * numbers in clear and masked can recover the key. It only keeps a
 * casual receiver from reading the sender's number.
 *
 * The transform. The key is 5 characters: the low 5 bits of the first
 * give a rotation S, the other four (from the least significant byte) a
 * 32-bit value K. The digits are cut into groups of 9 from the start; each
 * group V is written as (V rotated left by S bits, as 32 bits) XOR K in 10
 * decimal digits with leading zeros, and the last group is preceded by
 * one digit giving how many digits it carries (1 to 9). So n groups make
 * 10 n + 1 characters, and leading zeros survive the round trip.
 *
 * Conventions of this module:
 * - Results: 0 ok, -1 a key that is not 5 characters, -2 input that is
 *   not of the expected form, -3 (masking only) output too small.
 *   Unmasking reports output too small as -2.
 * - Only decimal digits are masked: a '+' or any other character fails
 *   with -2, so a connector keeps a leading '+' in clear through its
 *   prefix length.
 * - Outputs are NUL-terminated; the size arguments count the terminator
 *   as room but not as length.
 * - qe_masq and qe_unmasq change the address only on success; a failure
 *   leaves it unchanged and is logged at WARNING.
 */
#ifndef ZEK_ROAD_ROADMASQUERADE_H
#define ZEK_ROAD_ROADMASQUERADE_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"

ZEK_BEGIN_DECLS

/* Length of a masquerade key. */
#define MASQ_KEY_LENGTH 5

/* Masks len digits into out (room *outsize bytes); on 0 *outsize is the
 * length written. */
int masquerade(const char* key, const char* digits, int len, char* out, int* outsize);
/* Unmasks a masked text of len characters into out (room *outsize
 * bytes); -2 also for a length that is not 10 n + 1, a count digit that
 * is not 1 to 9, a group that is not ten digits, exceeds 4294967295 or
 * unmasks to more digits than it may carry. */
int demasquerade(const char* key, const char* masked, int len, char* out, int* outsize);

/* Keep the connector's first `prefixlength` characters, mask (unmask) the
 * rest into out (room *outsize bytes; the length written on 0) and log
 * the change; the transform's result. */
int qe_domasq(connector_t* connector, const char* address, int len, char* out, int* outsize);
int qe_dounmasq(connector_t* connector, const char* address, int len, char* out, int* outsize);

/* Masks a source address to send, in place, when the connector has a key
 * and the address goes beyond the prefix. */
void qe_masq(connector_t* connector, vbuf_t* address);
/* Unmasks a received destination address in place, likewise. */
void qe_unmasq(connector_t* connector, vbuf_t* address);

ZEK_END_DECLS

#endif
