/*
 * Converts between text and the packed, hexadecimal forms of GSM short messages, in both
 * directions. Decoding starts in gsm_unpack_tpdu, which checks the input and creates an entry;
 * decode then walks the fields in order through one TpduReader, whose position and sticky failure
 * are shared by the field readers. Encoding ends in gsm_encodepdu, which measures the user data
 * before it appends any field, so a refusal leaves the output unchanged. Both directions use the
 * same header arithmetic, gsm_udh_septets and gsm_udh_fillbits, and must agree on it.
 */
#include "smsc/gsm.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorsend.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "road/roadaddressrules.h"
#include "road/roadreceive.h"
#include "road/roadtext.h"

namespace {

/* TP-MTI values and first-octet bits. */
constexpr int kMtiDeliver = 0;
constexpr int kMtiSubmit = 1;
constexpr int kStatusReportBit = 0x20;
constexpr int kUdhiBit = 0x40;
constexpr int kReplyPathBit = 0x80;
/* SMS-SUBMIT with a relative validity period. */
constexpr int kSubmitFirstOctet = 0x11;
/* Relative validity of the SMS-SUBMIT we write: 24 hours. */
constexpr const char* kValidity24h = "A7";
/* Octets of an absolute or enhanced validity period and of TP-SCTS. */
constexpr int kLongTimeOctets = 7;
/* The encoder reads at most this many text bytes of an entry. */
constexpr int kMaxEntryText = 255;

/* Writes septets least significant bit first into consecutive octets. */
class BitWriter {
public:
    // Nothing here checks the room in out; the caller sizes it with GSM_PACKED_OCTETS for the same
    // count and align.
    explicit BitWriter(unsigned char* out) : out_(out) {}
    void bit(int value)
    {
        if (value)
            acc_ |= static_cast<unsigned char>(1u << nbit_);
        if (++nbit_ == 8)
            flush();
    }
    /* Writes a partly filled octet, high bits zero. */
    int finish()
    {
        // Without this last flush the tail would be lost: four septets are 28 bits, so the fourth
        // octet holds just 4 of them when the loop in pack ends.
        if (nbit_ > 0)
            flush();
        return written_;
    }

private:
    void flush()
    {
        out_[written_++] = acc_;
        acc_ = 0;
        nbit_ = 0;
    }
    unsigned char* out_;
    unsigned char acc_ = 0;
    int nbit_ = 0;
    int written_ = 0;
};

// For "Test", T is 0x54 and fills bits 0 to 6 of the first octet; the lowest bit of e (0x65) is 1
// and becomes bit 7, giving 0xD4. The other characters follow in the same way.
int pack(const char* text, unsigned char* out, int count, int align)
{
    BitWriter w(out);
    for (int i = 0; i < align; i++)
        w.bit(0);
    for (int i = 0; i < count; i++)
        for (int b = 0; b < 7; b++)
            w.bit((static_cast<unsigned char>(text[i]) >> b) & 1);
    return w.finish();
}

/* n octets of checked hex text. */
std::string hex_to_bytes(std::string_view hex, int n)
{
    // The caller must have checked n octets with need(): just the pointer is passed on, so the
    // size of the view gives no protection here. The spare byte is cut off again after the decode.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    hex_decode2(hex.data(), out.data(), 2 * n);
    out.resize(static_cast<size_t>(n));
    return out;
}

/* The octet at index i of a source: hex text or binary. */
struct HexSource {
    const char* p;
    int operator()(int i) const
    {
        int v = 0;
        get_octet_val(p + 2 * i, &v);
        return v & 0xFF;
    }
};
struct BinarySource {
    const unsigned char* p;
    int operator()(int i) const { return p[i]; }
};

// The reverse of pack: bit counts through the whole stream, so a septet may straddle two octets.
// From D4 F2, the low 7 bits of D4 give 0x54; its top bit and the low 6 bits of F2 give 0x65. The
// source is not bounded, so the caller vouches for its length.
template <typename Source>
int unpack(const char* func, Source src, char* out, int count, int align)
{
    xlog(LOG_DEBUG, "%s: msglen=%d, align=%d\n", func, count, align);
    if (count <= 0)
        return 0;
    int bit = align;
    for (int i = 0; i < count; i++) {
        int c = 0;
        for (int b = 0; b < 7; b++, bit++)
            c |= ((src(bit / 8) >> (bit % 8)) & 1) << b;
        out[i] = static_cast<char>(c);
    }
    out[count] = '\0';
    return count;
}

/* Reads a TPDU given as hex text, refusing every step that would leave
 * the input; the first failure is logged and sticks. */
class TpduReader {
public:
    // The view does not own its text, so the input must outlive the reader. Positions count hex
    // characters, two to an octet.
    TpduReader(connectorchild_t* cc, std::string_view hex) : cc_(cc), hex_(hex) {}
    bool failed() const { return failed_; }
    int offset() const { return pos_; }
    std::string_view rest() const { return hex_.substr(pos_); }

    /* n octets available; else the parse error naming what was wanted. */
    bool need(int octets)
    {
        // An earlier failure is not logged again, and no later read can succeed after it.
        if (failed_)
            return false;
        int wanted = 2 * octets;
        if (octets >= 0 && wanted <= static_cast<int>(hex_.size()) - pos_)
            return true;
        return fail(wanted);
    }
    int octet()
    {
        // A failed read gives 0, which is also a valid octet. Callers may chain several reads, but
        // must test failed() before they trust the values.
        if (!need(1))
            return 0;
        int v = 0;
        get_octet_val(hex_.data() + pos_, &v);
        pos_ += 2;
        return v & 0xFF;
    }
    void skip(int octets)
    {
        if (need(octets))
            pos_ += 2 * octets;
    }
    /* octets of swapped semi-octets as digits, at most ndigits of them. */
    std::string digits(int octets, int ndigits)
    {
        std::string out;
        if (!need(octets))
            return out;
        // A filler F in the first character of a pair is already dropped by get_octet_str_swapped.
        // The cut below handles an odd count padded with something else: 11 digits in 6 octets may
        // come out as 12 characters. A negative ndigits means no cut.
        for (int i = 0; i < octets; i++) {
            char pair[3];
            get_octet_str_swapped(hex_.data() + pos_, pair);
            out += pair;
            pos_ += 2;
        }
        if (ndigits >= 0 && static_cast<int>(out.size()) > ndigits)
            out.resize(ndigits);
        return out;
    }
    /* A declared length beyond a working area or the user data. */
    bool refuse(const char* what, int value, int limit)
    {
        // Returns false in either case, so that a caller can refuse and return in one statement.
        if (failed_)
            return false;
        CCLOG_AS("gsm_unpack_tpdu", cc_, LOG_WARNING, "tpdu %s of %d exceeds %d at offset %d in `%.*s'\n", what, value, limit, pos_,
               static_cast<int>(hex_.size()), hex_.data());
        failed_ = true;
        return false;
    }

private:
    bool fail(int wanted)
    {
        // wanted is in hex characters like the offset, so one missing octet is reported as 2.
        CCLOG_AS("gsm_unpack_tpdu", cc_, LOG_WARNING, "parse error at offset %d in `%.*s', wanted %d more byte%s\n",
                  pos_, static_cast<int>(hex_.size()), hex_.data(), wanted, wanted == 1 ? "" : "s");
        failed_ = true;
        return false;
    }
    connectorchild_t* cc_;
    std::string_view hex_;
    int pos_ = 0;
    bool failed_ = false;
};

/* Originating or destination address: digit count, type, digits, kept
 * as the TPDU gives them. */
void read_address(TpduReader& r, QE* qe, int sourcedest)
{
    int ndigits = r.octet();
    int type = r.octet();
    // The length counts digits, not octets: 11 digits take (11 + 1) / 2 = 6 octets.
    std::string address = r.digits((ndigits + 1) / 2, ndigits);
    if (r.failed())
        return;
    bool source = sourcedest == ADDR_SOURCE;
    // The options are written after all three reads have succeeded. A type octet of 0x91 gives TON
    // 1 from bits 4 to 6 and NPI 1 from the low four bits.
    qe_option_replaceint(qe, source ? XLP_KEY_SOURCEADDRTON : XLP_KEY_DESTADDRTON, (type >> 4) & 7);
    qe_option_replaceint(qe, source ? XLP_KEY_SOURCEADDRNPI : XLP_KEY_DESTADDRNPI, type & 15);
    qe_option_replace(qe, source ? XLP_KEY_SOURCEADDR : XLP_KEY_DESTADDR, address.c_str());
}

void read_service_centre(TpduReader& r, connectorchild_t* cc)
{
    int len = r.octet();
    // A length of 0 means that no type octet follows either, so nothing more may be consumed.
    if (len == 0 || r.failed())
        return;
    // Here the length counts octets including the type, unlike in read_address. A length of 128
    // means 254 digits and passes; 129 means 256 and is refused.
    if (2 * (len - 1) > GSM_MAX_ADDRESS) {
        r.refuse("service-centre length", len, GSM_MAX_ADDRESS / 2 + 1);
        return;
    }
    r.octet();
    // The digits are read to move past the field and for the log; they are not stored in the
    // entry.
    std::string sca = r.digits(len - 1, -1);
    if (!r.failed())
        CCLOG(cc, LOG_DEBUG, "service centre %s\n", sca.c_str());
}

/* The header and the text of the user data; false when refused. */
bool read_user_data(TpduReader& r, QE* qe, int charcode, int udhi)
{
    bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    // The unit of this length depends on the character code: octets for 8-bit and UCS-2, septets
    // otherwise.
    int udl = r.octet();
    if (r.failed())
        return false;
    int textlen = udl;
    int fill = 0;
    if (udhi) {
        std::string_view rest = r.rest();
        if (!r.need(1))
            return false;
        // The header's length octet does not count itself, hence the 1 added. need() does not move
        // the position, so rest still starts at that octet.
        int declared = hex_decode_one(rest.data()) + 1;
        if (!r.need(declared))
            return false;
        std::string bytes = hex_to_bytes(rest, declared);
        int h = 0;
        if (qe_update_udh(qe, bytes.data(), &h, declared, 0) != 0 || h <= 0)
            return false;
        int taken = octets ? h : gsm_udh_septets(h);
        // Tested before the subtraction, which could otherwise make textlen negative. In the
        // septet case a 6-octet header takes 7 septets, so a declared length of 20 leaves 13
        // characters and 1 fill bit.
        if (taken > udl)
            return r.refuse("header length", taken, udl);
        r.skip(h);
        textlen = udl - taken;
        fill = octets ? 0 : gsm_udh_fillbits(h);
    }
    if (octets) {
        std::string_view rest = r.rest();
        if (!r.need(textlen))
            return false;
        std::string text = hex_to_bytes(rest, textlen);
        r.skip(textlen);
        qe_option_replace2(qe, XLP_KEY_MESSAGE, text.data(), textlen);
        return true;
    }
    std::string_view rest = r.rest();
    // The header ends on an octet boundary, so the fill bits sit in the first octet read here.
    // With 13 septets and 1 fill bit, 92 bits need 12 octets.
    int need = GSM_PACKED_OCTETS(textlen, fill);
    if (!r.need(need))
        return false;
    std::string hexpart(rest.substr(0, static_cast<size_t>(2 * need)));
    // One byte more than the text, because unpack writes a NUL after the last character.
    std::string text(static_cast<size_t>(textlen) + 1, '\0');
    gsm_decode(hexpart.c_str(), text.data(), textlen, fill);
    r.skip(need);
    qe_option_replace2(qe, XLP_KEY_MESSAGE, text.data(), textlen);
    return true;
}

bool all_hex(std::string_view s)
{
    // The cast matters because isxdigit is undefined for negative char values. An empty input
    // passes and is refused by the first read in decode.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

QE* decode(connectorchild_t* cc, TpduReader& r, QE* qe)
{
    if ((connector_getflags(cc->connector, CONNECTOR_FLAGWORD_GSMNOSCA_IN) & CONNECTOR_FLAGBIT_GSMNOSCA_IN) == 0)
        read_service_centre(r, cc);
    int first = r.octet();
    if (r.failed())
        return nullptr;
    int mti = first & 3;
    int vpf = (first >> 3) & 3;
    if (first & kStatusReportBit)
        qe_option_replaceint(qe, XLP_KEY_DLR, 1);
    // A submit carries a message reference octet before its address, which is skipped; a deliver
    // goes straight to the address.
    if (mti == kMtiSubmit) {
        r.skip(1);
        read_address(r, qe, ADDR_DEST);
    } else if (mti == kMtiDeliver) {
        read_address(r, qe, ADDR_SOURCE);
    }
    int pid = r.octet();
    int dcs = r.octet();
    if (r.failed())
        return nullptr;
    CCLOG(cc, LOG_DEBUG, "mti %d pid %d dcs %d\n", mti, pid, dcs);
    // Must come before the character code is read back from the entry, since that code decides how
    // read_user_data counts and unpacks the text.
    qe_parsedcs(qe, dcs);
    int charcode = qe_option_getint(qe, XLP_KEY_CHARCODE, 0);
    // The size of the validity field follows from bits 3 and 4 of the first octet: none for 0, one
    // octet for 2, seven for 1 and 3. A first octet of 0x11 gives 2. A wrong size here would shift
    // the user data.
    if (mti == kMtiSubmit)
        r.skip(vpf == 0 ? 0 : (vpf == 2 ? 1 : kLongTimeOctets));
    else if (mti == kMtiDeliver)
        r.skip(kLongTimeOctets);
    if (r.failed() || !read_user_data(r, qe, charcode, first & kUdhiBit))
        return nullptr;
    return qe;
}

}  // namespace

int gsm_encode(const char* text, char* out, int count, int align)
{
    out[0] = '\0';
    if (!text)
        return 0;
    count = std::max(count, 0);
    // The extra octet keeps the vector from being empty when count and align are 0.
    std::vector<unsigned char> octets(static_cast<size_t>(GSM_PACKED_OCTETS(count, align)) + 1);
    int n = pack(text, octets.data(), count, align);
    hex_encode2(out, octets.data(), n);
    // This can be one less than the hex digits written: four septets are 28 bits or 7 semi-octets,
    // yet fill 4 octets and so 8 digits.
    return (align + 7 * count + 3) / 4;
}

int gsm_encode2(const char* text, unsigned char* out, int count, int align)
{
    if (!text)
        return 0;
    return pack(text, out, std::max(count, 0), align);
}

int gsm_decode(const char* hex, char* out, int count, int align)
{
    return unpack(__func__, HexSource{hex}, out, count, align);
}

int gsm_decode2(const unsigned char* octets, char* out, int count, int align)
{
    return unpack(__func__, BinarySource{octets}, out, count, align);
}

const char* get_octet_val(const char* p, int* value)
{
    // Upper-casing first lets both cases share one offset: 'A' is 65, minus 55 gives 10, so "1f"
    // gives 1 x 16 + 15 = 31.
    auto digit = [](unsigned char c) {
        return c >= '0' && c <= '9' ? c - '0' : std::toupper(c) - 55;
    };
    *value = digit(static_cast<unsigned char>(p[0])) * 16 + digit(static_cast<unsigned char>(p[1]));
    return p + 2;
}

const char* get_octet_str_swapped(const char* p, char out[3])
{
    int n = 0;
    // With the string ending after one character, the result is p + 1, so the caller lands on the
    // terminator and not beyond it. In the normal case "21" gives "12" and "F3" gives "3".
    bool end = p[1] == '\0';
    out[n++] = end ? 'F' : p[1];
    if (p[0] != 'F' && p[0] != 'f')
        out[n++] = p[0];
    out[n] = '\0';
    return end ? p + 1 : p + 2;
}

void encode_alphanumeric_address(const vbuf_t* address, vbuf_t* dest)
{
    int count = vbuf_length(address);
    std::string packed(static_cast<size_t>(GSM_PACKED_HEXLEN(count, 0)), '\0');
    int semioctets = gsm_encode(vbuf_notnull(address), packed.data(), count, 0);
    unsigned char lenoctet = static_cast<unsigned char>(semioctets);
    vbuf_appendhex2(dest, &lenoctet, 1);
    vbuf_append(dest, packed.c_str());
}

// Rounds the header's bits up to whole septets: 6 octets are 48 bits, so 7 septets with 1 fill
// bit; 7 octets are exactly 8 septets with none.
int gsm_udh_septets(int udhlen) { return (8 * udhlen + 6) / 7; }

int gsm_udh_fillbits(int udhlen) { return 7 * gsm_udh_septets(udhlen) - 8 * udhlen; }

QE* gsm_unpack_tpdu(connectorchild_t* cc, const char* hex, int len)
{
    std::string_view input(hex != nullptr ? hex : "", hex != nullptr ? static_cast<size_t>(std::max(len, 0)) : 0);
    // Parity and digits are checked before an entry is created, and TpduReader relies on both: it
    // steps by two characters and converts them unchecked.
    if (len % 2 != 0) {
        CCLOG(cc, LOG_WARNING, "tpdu length is odd (%d), hex data is invalid\n", len);
        return nullptr;
    }
    if (!all_hex(input)) {
        CCLOG(cc, LOG_WARNING, "tpdu holds a character that is no hex digit in `%.*s'\n",
               static_cast<int>(input.size()), input.data());
        return nullptr;
    }
    QE* qe = connector_createqe(cc);
    CCLOG(cc, LOG_DEBUG, "tpdu %.*s\n", static_cast<int>(input.size()), input.data());
    TpduReader r(cc, input);
    if (!decode(cc, r, qe)) {
        // Fields read before the failure may already be in the entry, so it is dropped whole.
        qe_free(qe);
        return nullptr;
    }
    return qe;
}

int gsm_encode_tonnpi(int ton, int npi) { return 0x80 + (std::max(ton, 0) & 7) * 16 + (std::max(npi, 0) & 15); }

// For "123" with TON 1 and NPI 1 the output is 0391 followed by 21F3. The digits are appended as
// they are, being hex text already, while the two head octets are converted.
void gsm_encode_address(vbuf_t* out, const char* address, int len, int ton, int npi)
{
    unsigned char head[2] = {static_cast<unsigned char>(len), static_cast<unsigned char>(gsm_encode_tonnpi(ton, npi))};
    vbuf_appendhex2(out, head, 2);
    for (int i = 0; i < len; i += 2) {
        char pair[2] = {address[i], i + 1 < len ? address[i + 1] : 'F'};
        vbuf_appendbyte(out, pair[1]);
        vbuf_appendbyte(out, pair[0]);
    }
}

void gsm_format_addr(vbuf_t* out, connectorthread_t* ct, QE* qe, const vbuf_t* dest)
{
    connector_t* c = ct->cc->connector;
    const char* addr = vbuf_notnull(dest);
    int ton = connector_getaddrton(c, qe, ADDR_DEST, ADDR_SENT, addr);
    int npi = connector_getaddrnpi(c, qe, ADDR_DEST, ADDR_SENT, addr);
    gsm_encode_address(out, addr, vbuf_length(dest), ton, npi);
}

void gsm_encode_message(vbuf_t* out, int charcode, const vbuf_t* udh, const vbuf_t* text)
{
    int h = vbuf_length(udh);
    int n = vbuf_length(text);
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) {
        // The length octet covers header and text together, in octets here and in septets below.
        // It is a single octet, so the caller must keep the sum within 255.
        unsigned char udl = static_cast<unsigned char>(n + h);
        vbuf_appendhex2(out, &udl, 1);
        vbuf_appendhex2(out, vbuf_notnull(udh), h);
        vbuf_appendhex2(out, vbuf_notnull(text), n);
        return;
    }
    unsigned char udl = static_cast<unsigned char>(h > 0 ? n + gsm_udh_septets(h) : n);
    vbuf_appendhex2(out, &udl, 1);
    vbuf_appendhex2(out, vbuf_notnull(udh), h);
    // The header is written as whole octets, and the text is packed separately behind this many
    // zero bits so that its first character starts on a septet boundary, as read_user_data
    // expects.
    int fill = h > 0 ? gsm_udh_fillbits(h) : 0;
    std::string packed(static_cast<size_t>(GSM_PACKED_HEXLEN(n, fill)), '\0');
    gsm_encode(vbuf_notnull(text), packed.data(), n, fill);
    vbuf_append(out, packed.c_str());
}

int gsm_encodepdu(vbuf_t* out, connectorthread_t* ct, QE* qe, int charcode, const udh_t* udh, const vbuf_t* dest,
                  const vbuf_t* text)
{
    // Owned by this function, so both the refusal and the normal end must free it. It stays empty
    // without a udh, and h is then 0.
    vbuf_t header;
    vbuf_init0(&header);
    if (udh != nullptr)
        udh_generate(udh, &header);
    int h = vbuf_length(&header);
    int n = vbuf_length(text);
    bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    // Counting the header in septets includes its fill bits. With a 6-octet header, 153 characters
    // make 160 septets or 140 octets and pass; 154 make 141 and are refused.
    int userdata = octets ? h + n : GSM_PACKED_OCTETS(n + (h > 0 ? gsm_udh_septets(h) : 0), 0);
    if (userdata > GSM_MAX_USERDATA) {
        CCLOG(ct->cc, LOG_WARNING, "user data of %d octets exceeds %d, not encoded\n", userdata, GSM_MAX_USERDATA);
        vbuf_freeptr(&header);
        return 0;
    }
    // out may already hold text, so the result is the difference in length and not the total.
    int before = vbuf_length(out);
    // Starts from 0x11; a header makes it 0x51, a reply path 0x91, both together 0xD1.
    unsigned char first = static_cast<unsigned char>(kSubmitFirstOctet |
                                                     (qe_option_getint(qe, XLP_KEY_REPLYPATH, 0) > 0 ? kReplyPathBit : 0) |
                                                     (h > 0 ? kUdhiBit : 0));
    vbuf_appendhex2(out, &first, 1);
    // The message reference, the octet that decode skips for a submit.
    vbuf_append(out, "00");
    gsm_format_addr(out, ct, qe, dest);
    // The protocol identifier, which decode reads just before the data coding.
    vbuf_append(out, "00");
    unsigned char dcs = static_cast<unsigned char>(qe_calculate_dcs(ct, qe, charcode));
    vbuf_appendhex2(out, &dcs, 1);
    vbuf_append(out, kValidity24h);
    gsm_encode_message(out, charcode, &header, text);
    vbuf_freeptr(&header);
    return vbuf_length(out) - before;
}

int gsm_encode_qepdu(vbuf_t* out, connectorthread_t* ct, qepdu_t* qepdu)
{
    return gsm_encodepdu(out, ct, qepdu->qe, qepdu->charcode, qepdu->udh, &qepdu->destaddr, &qepdu->msg);
}

int gsm_encode_qe(vbuf_t* out, connectorchild_t* cc, QE* qe)
{
    vbuf_t dest;
    vbuf_t text;
    vbuf_init0(&dest);
    vbuf_init0(&text);
    qe_option_to_vbuf(qe, XLP_KEY_DESTADDR, &dest);
    int len = 0;
    const char* message = qe_option_get2(qe, XLP_KEY_MESSAGE, &len);
    // This cut does not make the text fit: 200 septets need 175 octets, so gsm_encodepdu still
    // refuses them and the result is 0.
    vbuf_append2(&text, message, std::min(len, kMaxEntryText));
    // The encoder wants a connector thread, so one is created for this call and freed once the
    // encoding is done.
    connectorthread_t* ct = connectorthread_create(cc);
    int n = gsm_encodepdu(out, ct, qe, connector_getcharcode(cc->connector, qe), qe->udh, &dest, &text);
    connectorthread_free(ct);
    vbuf_freeptr(&dest);
    vbuf_freeptr(&text);
    return n;
}
