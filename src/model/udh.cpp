/*
 * Converts SMS user data headers between their binary form and udh_t. Parsing walks the elements,
 * checks each length, then either stores the values in dedicated fields or appends the raw element
 * to a list the header owns. The generating functions share one writer that fills a stack buffer,
 * so binary output, hexadecimal output and length follow the same rules. The CDMA pair bypasses
 * that writer and handles only a port prefix, steered by the segment number already in the header.
 */
#include "model/udh.h"

#include <cstring>

#include "base/log.h"
#include "base/mem.h"

namespace {

constexpr int IEI_CONCAT8 = 0x00;
constexpr int IEI_PORT8 = 0x04;
constexpr int IEI_PORT16 = 0x05;
constexpr int IEI_CONCAT16 = 0x08;
constexpr int IEI_SINGLE_SHIFT = 0x24;
constexpr int IEI_LOCKING_SHIFT = 0x25;

/* The data length an element with a field of its own must have; -1 for
 * elements kept as they came. */
int required_length(int iei)
{
    switch (iei) {
    case IEI_CONCAT8:
        return 3;
    case IEI_CONCAT16:
    case IEI_PORT16:
        return 4;
    case IEI_PORT8:
        return 2;
    case IEI_SINGLE_SHIFT:
    case IEI_LOCKING_SHIFT:
        return 1;
    default:
        return -1;
    }
}

// Two 0x0A elements are both kept; of two 0x02 elements only the last one is.
bool is_repeatable(int iei)
{
    return iei == 0x01 || iei == 0x07 || (iei >= 0x0A && iei <= 0x15) || (iei >= 0x17 && iei <= 0x19) ||
           iei == 0x21;
}

// Handed to pbuf_create as the list's element destructor. The vbuf_t lies inside the struct, so
// its contents must be released first.
void field_free(void* p)
{
    auto* field = static_cast<udhfield_t*>(p);
    vbuf_freeptr(&field->data);
    zek_free(field);
}

udhfield_t* field_create(int type, const void* data, int len)
{
    auto* field = static_cast<udhfield_t*>(zek_calloc(1, sizeof(udhfield_t)));
    field->type = type;
    vbuf_init0(&field->data);
    vbuf_append2(&field->data, data, len);
    return field;
}

// The pointer is reset because udh_parse goes on using the header, and keep_field takes NULL as
// the sign to create a new list.
void fields_free(udh_t* udh)
{
    pbuf_free(udh->fields);
    udh->fields = nullptr;
}

int field_has_type(void* element, void* arg)
{
    return static_cast<udhfield_t*>(element)->type == *static_cast<int*>(arg);
}

/* Appends an element; a non-repeatable identifier first drops an earlier
 * element of the same identifier. */
void keep_field(udh_t* udh, int type, const uint8_t* data, int len)
{
    // A new list has nothing to replace, so removal is tried only on an existing one. The
    // replacement goes to the end: 0x02, 0x0A, 0x02 leaves 0x0A, 0x02.
    if (!udh->fields)
        udh->fields = pbuf_create(4, 0, field_free);
    else if (!is_repeatable(type))
        pbuf_removebyfunc(udh->fields, field_has_type, &type);
    pbuf_append(udh->fields, field_create(type, data, len));
}

// High byte first: 0x0B 0x84 gives 2948.
int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

void append_be16(vbuf_t* b, int value)
{
    vbuf_appendbyte(b, (value >> 8) & 0xFF);
    vbuf_appendbyte(b, value & 0xFF);
}

/* Takes one element with a field of its own into the header; false when
 * its values contradict each other. */
bool take_element(udh_t* udh, int iei, const uint8_t* data)
{
    switch (iei) {
    case IEI_CONCAT8:
    case IEI_CONCAT16: {
        int ref = iei == IEI_CONCAT8 ? data[0] : be16(data);
        // Past the reference, one or two bytes wide, both forms continue alike: number of parts,
        // then number of this part.
        const uint8_t* rest = iei == IEI_CONCAT8 ? data + 1 : data + 2;
        if (rest[1] > rest[0]) {
            xlog(LOG_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n", "udh_parse", rest[1],
                 rest[0]);
            return false;
        }
        udh->concatref = ref;
        // The flag is cleared as well as set, since the header may be a reused one or carry both
        // forms; the last element read decides.
        if (iei == IEI_CONCAT16)
            udh->flags |= UDH_FLAG_CONCAT16;
        else
            udh->flags &= ~UDH_FLAG_CONCAT16;
        udh->concatmax = rest[0];
        udh->concatseq = rest[1];
        return true;
    }
    case IEI_PORT8:
        udh->destport = data[0];
        udh->sourceport = data[1];
        // Remembering the width lets generate_into write the same kind of port element again.
        udh->port_tag = IEI_PORT8;
        return true;
    case IEI_PORT16:
        udh->destport = be16(data);
        udh->sourceport = be16(data + 2);
        udh->port_tag = IEI_PORT16;
        return true;
    case IEI_SINGLE_SHIFT:
        udh->shift_table = data[0];
        return true;
    case IEI_LOCKING_SHIFT:
        udh->locking_table = data[0];
        return true;
    default:
        return true;
    }
}

/* Writes the header into b, which the caller has limited to UDH_MAXLEN. */
void generate_into(const udh_t* udh, vbuf_t* b)
{
    // Holds the place of the UDHL byte, which is known only once the elements are written.
    vbuf_appendbyte(b, 0);
    // The destination port decides whether a port element is written; a missing source port then
    // goes out as 0.
    if (udh->destport >= 0) {
        int source = udh->sourceport < 0 ? 0 : udh->sourceport;
        int tag = udh->port_tag;
        // A port above 255 does not fit the 8-bit element, so destination 80 with source 9200 is
        // written in the 16-bit form. Only the local tag changes, not the header.
        if (tag == IEI_PORT8 && (udh->destport > 255 || source > 255))
            tag = IEI_PORT16;
        if (tag == IEI_PORT8) {
            vbuf_appendbyte(b, IEI_PORT8);
            vbuf_appendbyte(b, 2);
            vbuf_appendbyte(b, udh->destport & 0xFF);
            vbuf_appendbyte(b, source & 0xFF);
        } else {
            vbuf_appendbyte(b, tag);
            vbuf_appendbyte(b, 4);
            append_be16(b, udh->destport);
            append_be16(b, source);
        }
    }
    // A single part gets no concatenation element unless the flag demands one.
    if (udh->concatref != -1 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_ALWAYS_CONCAT))) {
        // A reference above 255 forces the wide form even without the flag.
        if (udh->concatref > 255 || (udh->flags & UDH_FLAG_CONCAT16)) {
            vbuf_appendbyte(b, IEI_CONCAT16);
            vbuf_appendbyte(b, 4);
            append_be16(b, udh->concatref);
        } else {
            vbuf_appendbyte(b, IEI_CONCAT8);
            vbuf_appendbyte(b, 3);
            vbuf_appendbyte(b, udh->concatref & 0xFF);
        }
        vbuf_appendbyte(b, udh->concatmax & 0xFF);
        vbuf_appendbyte(b, udh->concatseq & 0xFF);
    }
    for (int i = 0; i < pbuf_size(udh->fields); i++) {
        auto* field = static_cast<const udhfield_t*>(pbuf_getat(udh->fields, i));
        if (!field)
            continue;
        vbuf_appendbyte(b, field->type);
        vbuf_appendbyte(b, vbuf_length(&field->data) & 0xFF);
        vbuf_appendbuf(b, &field->data);
    }
    // Only the placeholder was written, so the result is made empty rather than a header of length
    // 0.
    if (b->len == 1) {
        vbuf_init(b);
        return;
    }
    // UDHL does not count itself: a lone 16-bit port element makes 7 bytes with a UDHL of 6. The
    // 256-byte limit keeps the value within one byte.
    b->ptr[0] = static_cast<char>(b->len - 1);
    xlog(LOG_DEBUG, "%s: sourceport %d destport %d => len=%d\n", "udh_generate", udh->sourceport, udh->destport,
         static_cast<int>(b->len - 1));
}

/* A scratch buffer over stack storage large enough for any header, so
 * generating never touches the heap nor the caller's buffer limit. */
struct Scratch {
    char storage[UDH_MAXLEN + 1];
    vbuf_t b;
    Scratch()
    {
        vbuf_initbuf(&b, storage, sizeof storage);
        vbuf_setmaxlen(&b, UDH_MAXLEN);
    }
    ~Scratch() { vbuf_freeptr(&b); }
    // b is set up over this object's own storage, so a copy would refer to the wrong bytes.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

} // namespace

udh_t* udh_create(int flags)
{
    auto* udh = static_cast<udh_t*>(zek_calloc(1, sizeof(udh_t)));
    // 0 is a valid reference and port, so absence needs -1, which the zeroed allocation does not
    // give. udh_is_empty compares against these same start values.
    udh->concatref = -1;
    udh->concatmax = -1;
    udh->concatseq = -1;
    udh->port_tag = IEI_PORT16;
    udh->sourceport = -1;
    udh->destport = -1;
    udh->flags = flags;
    return udh;
}

void udh_free(udh_t* udh)
{
    if (!udh)
        return;
    fields_free(udh);
    zek_free(udh);
}

udh_t* udh_duplicate(const udh_t* udh)
{
    if (!udh)
        return nullptr;
    auto* copy = static_cast<udh_t*>(zek_malloc(sizeof(udh_t)));
    *copy = *udh;
    // The struct copy took over the source's list pointer; left in place, both headers would free
    // the same list.
    copy->fields = nullptr;
    for (int i = 0; i < pbuf_size(udh->fields); i++) {
        auto* field = static_cast<const udhfield_t*>(pbuf_getat(udh->fields, i));
        if (!field)
            continue;
        if (!copy->fields)
            copy->fields = pbuf_create(pbuf_size(udh->fields), 0, field_free);
        pbuf_append(copy->fields, field_create(field->type, vbuf_tostring(&field->data), vbuf_length(&field->data)));
    }
    return copy;
}

udh_t* udh_parse(udh_t* udh, const void* bytes, int* consumed, int maxlen)
{
    if (consumed)
        *consumed = 0;
    if (!bytes || maxlen <= 0) {
        udh_free(udh);
        return nullptr;
    }
    xlog(LOG_DEBUG, "%s: enter maxlen=%d\n", __func__, maxlen);
    auto* p = static_cast<const uint8_t*>(bytes);
    int len = p[0];
    // The UDHL byte counts towards maxlen: a UDHL of 5 needs 6 bytes.
    if (len + 1 > maxlen) {
        xlog(LOG_INFO, "udh_parse: Invalid UDH length len=%d maxlen=%d.\n", len, maxlen);
        udh_free(udh);
        return nullptr;
    }
    if (consumed)
        *consumed = len + 1;
    if (udh)
        fields_free(udh);
    else
        udh = udh_create(0);

    const uint8_t* data = p + 1;
    int offset = 0;
    int elen = 0;
    // An element needs at least its identifier and length byte. For 05 00 03 2A 02 01 the loop
    // runs once: identifier 0, length 3, reference 42, part 1 of 2, and offset ends at 5, equal to
    // len.
    while (len - offset >= 2) {
        int iei = data[offset];
        elen = data[offset + 1];
        offset += 2;
        xlog(LOG_DEBUG2, "udh_parse: type=%d len=%d\n", iei, elen);
        int wanted = required_length(iei);
        if (wanted >= 0 && elen != wanted) {
            xlog(LOG_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", __func__, elen, iei, wanted);
            udh_free(udh);
            return nullptr;
        }
        // Must come before the data is touched, since the length byte may claim more than the
        // header holds.
        if (elen > len - offset) {
            xlog(LOG_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n", __func__, elen, iei,
                 len - offset);
            udh_free(udh);
            return nullptr;
        }
        if (wanted < 0)
            keep_field(udh, iei, data + offset, elen);
        else if (!take_element(udh, iei, data + offset)) {
            udh_free(udh);
            return nullptr;
        }
        offset += elen;
    }
    // Catches a single byte left over, too short for an element: with len 6 and one 5-byte
    // element, offset stops at 5.
    if (offset != len) {
        xlog(LOG_INFO, "udh_parse: Invalid length %d, len=%d (%d)\n", offset, len, elen);
        udh_free(udh);
        return nullptr;
    }
    return udh;
}

void udh_generate(const udh_t* udh, vbuf_t* buffer)
{
    if (!udh || !buffer)
        return;
    // generate_into writes its length to byte 0 and works under its own size limit, so it gets a
    // separate buffer and the result is appended to the caller's.
    Scratch scratch;
    generate_into(udh, &scratch.b);
    vbuf_init(buffer);
    vbuf_appendbuf(buffer, &scratch.b);
}

int udh_generatehex(const udh_t* udh, vbuf_t* buffer)
{
    if (!buffer)
        return 0;
    vbuf_init(buffer);
    if (!udh)
        return 0;
    Scratch scratch;
    generate_into(udh, &scratch.b);
    // Two characters per byte, so a 7-byte header gives 14.
    vbuf_appendhex2(buffer, vbuf_tostring(&scratch.b), vbuf_length(&scratch.b));
    return vbuf_length(buffer);
}

// Generates the header just to measure it, so port widening and left-out elements are counted as
// they would be written.
int udh_length(const udh_t* udh)
{
    if (!udh)
        return 0;
    Scratch scratch;
    generate_into(udh, &scratch.b);
    return vbuf_length(&scratch.b);
}

int udh_is_empty(const udh_t* udh)
{
    if (!udh)
        return 0;
    // port_tag counts as content: a header that has taken in an 8-bit port element is not empty.
    return udh->concatref == -1 && udh->concatmax == -1 && udh->concatseq == -1 && udh->sourceport == -1 &&
           udh->destport == -1 && udh->port_tag == IEI_PORT16 && pbuf_size(udh->fields) == 0 &&
           udh->locking_table == 0 && udh->shift_table == 0 && (udh->flags & ~UDH_FLAG_ALWAYS_CONCAT) == 0;
}

void udh_generate_cdma(udh_t* udh, vbuf_t* buffer)
{
    if (!buffer)
        return;
    vbuf_init(buffer);
    if (!udh || (udh->sourceport == -1 && udh->destport == -1))
        return;
    // These defaults are stored in the caller's header and stay there. They must precede the test
    // below, where an absent concatseq of -1 would suppress the ports.
    if (udh->concatmax == -1)
        udh->concatmax = 1;
    if (udh->concatseq == -1)
        udh->concatseq = 1;
    if (udh->concatseq == 1) {
        // One port is enough here and the other is written as 0; the source comes first, unlike in
        // the header's port elements. Source 1000 without a destination gives 03 E8 00 00.
        append_be16(buffer, udh->sourceport < 0 ? 0 : udh->sourceport);
        append_be16(buffer, udh->destport < 0 ? 0 : udh->destport);
    }
    xlog(LOG_DEBUG, "%s: len=%d\n", __func__, vbuf_length(buffer));
}

udh_t* udh_parse_cdma(udh_t* udh, const void* bytes, int* consumed, int maxlen)
{
    if (consumed)
        *consumed = 0;
    // At least 4 bytes are required even for later segments, which read none of them.
    if (!bytes || maxlen <= 3 || !udh) {
        udh_free(udh);
        return nullptr;
    }
    xlog(LOG_DEBUG, "%s:\n", __func__);
    // The caller must have set concatseq beforehand; in a header fresh from udh_create it is -1,
    // so no ports are read.
    if (udh->concatseq == 1) {
        auto* p = static_cast<const uint8_t*>(bytes);
        udh->sourceport = be16(p);
        udh->destport = be16(p + 2);
        if (consumed)
            *consumed = 4;
    }
    xlog(LOG_DEBUG, "%s: sourceport=%d, destport=%d, segmentno=%d, segmentmax=%d\n", __func__, udh->sourceport,
         udh->destport, udh->concatseq, udh->concatmax);
    return udh;
}
