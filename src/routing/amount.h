/* amount_t: the fixed-point number of credit balances and prices handled
 * outside SQL: an integer part and a fraction in units of 10^-9.
 *
 * Conventions of this module:
 * - Both parts carry the sign of the value: -2.5 is i -2, d -500000000.
 * - The integer part fits 32 bits. Texts whose integer part does not are
 *   refused; sums and products that would leave it are clamped to the
 *   largest value of their sign, with an ERROR line.
 * - The functions are exported for plug-ins; NULL arguments are accepted
 *   as each function says.
 */
#ifndef ZEK_ROUTING_AMOUNT_H
#define ZEK_ROUTING_AMOUNT_H

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* amount_t itself (base/vbuf.h) sits with the buffers, which print it. */

/* Units of the fraction in one whole. */
#define AMOUNT_UNIT 1000000000

/* Reads a signed decimal number with up to nine fraction digits ("1.5",
 * "-0.25", "7"); text after the number is ignored and text without
 * digits reads as 0. The amount is zeroed first; a NULL text gives 0.
 * -1 for a NULL amount, an integer part beyond 32 bits or more than nine
 * fraction digits. */
int amount_parseptr(amount_t* amount, const char* text);
/* amount_parseptr on the buffer's text. */
int amount_parse(amount_t* amount, const vbuf_t* text);
/* Negates both parts; NULL does nothing. */
void amount_neg(amount_t* amount);
/* sum += amount; either NULL leaves the sum unchanged. */
void amount_add(amount_t* sum, const amount_t* amount);
/* result = amount * factor; result 0 for a NULL amount or factor 0,
 * nothing for a NULL result. */
void amount_multiply(const amount_t* amount, int factor, amount_t* result);
/* -1, 0 or 1 as the amount is below, equal to or above i + d * 10^-9; 0
 * for a NULL amount. */
int amount_cmp(const amount_t* amount, int i, int d);

ZEK_END_DECLS

#endif
