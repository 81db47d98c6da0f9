/*
 * Checks reading and writing of the user data header in front of a short message, including the
 * bare port prefix used for CDMA. Headers are written as hex text, turned into bytes by hex(),
 * parsed, and compared field by field or generated again and compared as bytes. Concatenation,
 * ports and shift tables have fields of their own in the header, while other elements are kept in
 * order in its fields list. A parsed or created header belongs to the test until it is freed or
 * handed to a parse that fails.
 */
#include "model/udh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/* "05 00 03 2A" -> bytes. */
Bytes hex(const std::string& text)
{
    // Spaces are dropped first, then digits are taken in pairs: "05 2A" becomes 052A and then the
    // bytes 5 and 42. An empty text gives no bytes, and an odd last digit is ignored.
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes contents(const vbuf_t* b)
{
    // The length comes from the buffer and not from a terminator, because headers contain zero
    // bytes.
    auto* p = reinterpret_cast<const unsigned char*>(vbuf_tostring(b));
    return Bytes(p, p + vbuf_length(b));
}

/* An embedded buffer released at the end of the test. */
struct Buffer {
    vbuf_t b;
    Buffer() { vbuf_init0(&b); }
    ~Buffer() { vbuf_freeptr(&b); }
    // A copy would share the buffer's storage and release it a second time in its destructor.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

Bytes generate(const udh_t* udh)
{
    Buffer out;
    udh_generate(udh, &out.b);
    return contents(&out.b);
}

udh_t* parse(const Bytes& bytes, int* consumed = nullptr)
{
    // The null first argument makes the parser create the header, which the caller must free.
    return udh_parse(nullptr, bytes.data(), consumed, static_cast<int>(bytes.size()));
}

std::vector<std::pair<int, Bytes>> kept(const udh_t* udh)
{
    // Copies type and data in list order, so one comparison checks the order of the elements as
    // well as their contents.
    std::vector<std::pair<int, Bytes>> out;
    for (int i = 0; i < pbuf_size(udh->fields); i++) {
        auto* f = static_cast<const udhfield_t*>(pbuf_getat(udh->fields, i));
        out.emplace_back(f->type, contents(&f->data));
    }
    return out;
}

TEST(UdhParse, ElementsWithFieldsOfTheirOwn)
{
    // In 05 00 03 2A 02 01 the first byte announces five more, so six are consumed. Element 00 has
    // three data bytes: reference 0x2A = 42, total 2, sequence 1. Ports come destination first, 0B
    // 84 = 2948 and 23 F0 = 9200. Numbers that were not sent stay -1, but shift tables stay 0 and
    // port_tag stays 5.
    struct Case {
        const char* label;
        const char* bytes;
        int consumed;
        int concatref, concatmax, concatseq;
        int port_tag, destport, sourceport;
        int shift, locking;
    } cases[] = {
        {"concatenation, 8-bit reference", "05 00 03 2A 02 01", 6, 42, 2, 1, 5, -1, -1, 0, 0},
        {"concatenation, 16-bit reference", "06 08 04 01 00 03 02", 7, 256, 3, 2, 5, -1, -1, 0, 0},
        {"16-bit ports (WAP push)", "06 05 04 0B 84 23 F0", 7, -1, -1, -1, 5, 2948, 9200, 0, 0},
        {"8-bit ports", "04 04 02 F5 10", 5, -1, -1, -1, 4, 245, 16, 0, 0},
        {"national language shift tables", "06 24 01 02 25 01 03", 7, -1, -1, -1, 5, -1, -1, 2, 3},
        {"ports and concatenation", "0B 05 04 0B 84 23 F0 00 03 07 03 03", 12, 7, 3, 3, 5, 2948, 9200, 0, 0},
        {"empty header", "00", 1, -1, -1, -1, 5, -1, -1, 0, 0},
    };
    for (const auto& c : cases) {
        int consumed = -1;
        udh_t* udh = parse(hex(c.bytes), &consumed);
        ASSERT_NE(udh, nullptr) << c.label;
        EXPECT_EQ(consumed, c.consumed) << c.label;
        EXPECT_EQ(udh->concatref, c.concatref) << c.label;
        EXPECT_EQ(udh->concatmax, c.concatmax) << c.label;
        EXPECT_EQ(udh->concatseq, c.concatseq) << c.label;
        EXPECT_EQ(udh->port_tag, c.port_tag) << c.label;
        EXPECT_EQ(udh->destport, c.destport) << c.label;
        EXPECT_EQ(udh->sourceport, c.sourceport) << c.label;
        EXPECT_EQ(udh->shift_table, c.shift) << c.label;
        EXPECT_EQ(udh->locking_table, c.locking) << c.label;
        // Elements with fields of their own must not also land in the list.
        EXPECT_EQ(pbuf_size(udh->fields), 0) << c.label;
        udh_free(udh);
    }
}

TEST(UdhParse, ConsumesOnlyTheHeaderOfALongerMessage)
{
    // Five bytes of text follow the header. The consumed count of 6 is the offset where that text
    // starts.
    Bytes message = hex("05 00 03 2A 02 01 48 65 6C 6C 6F");
    int consumed = 0;
    udh_t* udh = udh_parse(nullptr, message.data(), &consumed, static_cast<int>(message.size()));
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(consumed, 6);
    udh_free(udh);
}

TEST(UdhParse, MalformedHeadersGiveNull)
{
    // When the announced header fits into maxlen, consumed is its full size even though the
    // contents are bad, so 04 at the front gives 5. It is 0 when the header does not fit: 03 needs
    // four bytes and maxlen allows three.
    struct Case {
        const char* label;
        const char* bytes;
        int maxlen; /* -1: the length of the bytes */
        int consumed;
    } cases[] = {
        {"sequence above total", "05 00 03 01 02 03", -1, 6},
        {"element longer than the bytes left", "04 00 03 01 02", -1, 5},
        {"UDHL beyond maxlen", "03 04 02 05", 3, 0},
        {"8-bit concatenation of length 2", "04 00 02 01 02", -1, 5},
        {"16-bit ports of length 2", "04 05 02 0B 84", -1, 5},
        {"shift table of length 2", "04 24 02 01 01", -1, 5},
        {"one stray byte after the elements", "04 0C 01 AA 55", -1, 5},
        {"kept element overrunning the header", "03 0C 05 AA", -1, 4},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.bytes);
        int maxlen = c.maxlen < 0 ? static_cast<int>(bytes.size()) : c.maxlen;
        int consumed = -1;
        EXPECT_EQ(udh_parse(nullptr, bytes.data(), &consumed, maxlen), nullptr) << c.label;
        EXPECT_EQ(consumed, c.consumed) << c.label;
    }
    // Null data and a maxlen of 0 fail before anything is read. The second call also shows that
    // consumed may be null.
    int consumed = -1;
    EXPECT_EQ(udh_parse(nullptr, nullptr, &consumed, 10), nullptr);
    EXPECT_EQ(consumed, 0);
    Bytes empty_header = hex("00");
    EXPECT_EQ(udh_parse(nullptr, empty_header.data(), nullptr, 0), nullptr);
}

// A parse that fails takes the header passed in with it, also when the data is null or maxlen is
// 0. The caller must not use or free that pointer afterwards.
TEST(UdhParse, HeaderPassedInIsReleasedOnFailure)
{
    /* The leak checker of the test build catches a header left behind. */
    Bytes good = hex("05 0C 03 01 02 03");
    Bytes bad = hex("05 00 03 01 02 03");
    udh_t* udh = udh_parse(udh_create(0), good.data(), nullptr, static_cast<int>(good.size()));
    ASSERT_NE(udh, nullptr);
    // The first parse has to leave a kept element behind, so that the failing one has a filled
    // list to release too.
    ASSERT_NE(udh->fields, nullptr);
    EXPECT_EQ(udh_parse(udh, bad.data(), nullptr, static_cast<int>(bad.size())), nullptr);
    EXPECT_EQ(udh_parse(udh_create(0), nullptr, nullptr, 5), nullptr);
    EXPECT_EQ(udh_parse(udh_create(0), bad.data(), nullptr, 0), nullptr);
}

// Parsing into an existing header returns the same pointer. The ports survive because the second
// header has none, but the list of kept elements starts afresh, so the old 0C element is gone.
TEST(UdhParse, HeaderPassedInKeepsWhatTheNewHeaderDoesNotSet)
{
    udh_t* udh = parse(hex("0A 05 04 0B 84 23 F0 0C 02 01 02"));
    ASSERT_NE(udh, nullptr);
    ASSERT_EQ(kept(udh).size(), 1u);
    Bytes next = hex("05 00 03 2A 02 01");
    udh_t* same = udh_parse(udh, next.data(), nullptr, static_cast<int>(next.size()));
    ASSERT_EQ(same, udh);
    EXPECT_EQ(udh->destport, 2948);
    EXPECT_EQ(udh->sourceport, 9200);
    EXPECT_EQ(udh->concatref, 42);
    EXPECT_TRUE(kept(udh).empty());
    udh_free(udh);
}

TEST(UdhParse, RepeatableElementsStaySideBySide)
{
    // Whether a second element of the same type is added or replaces the first depends on the
    // type: 0C, 17 and 21 repeat, 22 replaces. The replacement is appended, so 22, 0A, 22 leaves
    // 0A followed by the new 22.
    struct Case {
        const char* label;
        const char* bytes;
        std::vector<std::pair<int, Bytes>> kept;
    } cases[] = {
        {"0x0C repeats", "08 0C 02 01 02 0C 02 03 04", {{0x0C, hex("01 02")}, {0x0C, hex("03 04")}}},
        {"0x22 replaces", "08 22 02 01 02 22 02 03 04", {{0x22, hex("03 04")}}},
        {"replaced element moves to the end", "09 22 01 01 0A 01 02 22 01 03",
         {{0x0A, hex("02")}, {0x22, hex("03")}}},
        {"0x21 and 0x17 repeat, empty data kept", "08 21 00 17 01 05 21 00 17 00",
         {{0x21, {}}, {0x17, hex("05")}, {0x21, {}}, {0x17, {}}}},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.bytes);
        // The length byte is computed from the row, so its written value does not matter: the last
        // row has nine bytes after it, and 08 becomes 09.
        bytes[0] = static_cast<unsigned char>(bytes.size() - 1);
        udh_t* udh = parse(bytes);
        ASSERT_NE(udh, nullptr) << c.label;
        EXPECT_EQ(kept(udh), c.kept) << c.label;
        udh_free(udh);
    }
}

TEST(UdhGenerate, ParsedHeadersComeBackUnchanged)
{
    // Ports are written before concatenation, and kept elements come last. The rows follow that
    // order, since otherwise the output would differ from the input.
    const char* vectors[] = {
        "05 00 03 2A 02 01",
        "06 08 04 01 00 03 02",
        "06 08 04 00 2A 02 01", /* a 16-bit reference that would fit 8 bits */
        "06 05 04 0B 84 23 F0",
        "04 04 02 F5 10",
        "0B 05 04 0B 84 23 F0 00 03 07 03 03",
        "0A 00 03 07 02 01 0C 03 AA BB CC",
        "08 0C 02 01 02 0C 02 03 04",
    };
    for (const char* v : vectors) {
        udh_t* udh = parse(hex(v));
        ASSERT_NE(udh, nullptr) << v;
        EXPECT_EQ(generate(udh), hex(v)) << v;
        EXPECT_EQ(udh_length(udh), static_cast<int>(hex(v).size())) << v;
        udh_free(udh);
    }
}

TEST(UdhGenerate, FieldsSetByTheCaller)
{
    // The destination port decides whether ports are written, and a missing originator port goes
    // out as 0. Tag 4 holds one byte per port, so 2948 forces tag 5. Reference 300 needs two
    // bytes, 01 2C, and so selects element 08. A total of 1 is written only with
    // UDH_FLAG_ALWAYS_CONCAT. With nothing to write the output is empty, without even a length
    // byte.
    struct Case {
        const char* label;
        int flags, concatref, concatmax, concatseq, port_tag, destport, sourceport;
        const char* bytes;
    } cases[] = {
        {"nothing set", 0, -1, -1, -1, 5, -1, -1, ""},
        {"8-bit tag widened for a large port", 0, -1, -1, -1, 4, 2948, 0, "06 05 04 0B 84 00 00"},
        {"8-bit ports, originator missing", 0, -1, -1, -1, 4, 80, -1, "04 04 02 50 00"},
        {"16-bit ports", 0, -1, -1, -1, 5, 2948, 9200, "06 05 04 0B 84 23 F0"},
        {"single part without the flag", 0, 7, 1, 1, 5, -1, -1, ""},
        {"single part with the flag", UDH_FLAG_ALWAYS_CONCAT, 7, 1, 1, 5, -1, -1, "05 00 03 07 01 01"},
        {"16-bit reference", 0, 300, 4, 2, 5, -1, -1, "06 08 04 01 2C 04 02"},
        {"originator port alone writes nothing", 0, -1, -1, -1, 5, -1, 9200, ""},
    };
    for (const auto& c : cases) {
        udh_t* udh = udh_create(c.flags);
        udh->concatref = c.concatref;
        udh->concatmax = c.concatmax;
        udh->concatseq = c.concatseq;
        udh->port_tag = c.port_tag;
        udh->destport = c.destport;
        udh->sourceport = c.sourceport;
        EXPECT_EQ(generate(udh), hex(c.bytes)) << c.label;
        EXPECT_EQ(udh_length(udh), static_cast<int>(hex(c.bytes).size())) << c.label;
        udh_free(udh);
    }
    EXPECT_EQ(udh_length(nullptr), 0);
}

// The tables are read into their two fields but not generated, so a header holding nothing else
// comes out empty.
TEST(UdhGenerate, ShiftTablesAreNotWritten)
{
    udh_t* udh = parse(hex("06 24 01 02 25 01 03"));
    ASSERT_NE(udh, nullptr);
    EXPECT_TRUE(generate(udh).empty());
    udh_free(udh);
}

TEST(UdhGenerate, LeavesTheCallersLimitAsFound)
{
    udh_t* udh = parse(hex("06 05 04 0B 84 23 F0"));
    ASSERT_NE(udh, nullptr);
    // Old contents are replaced, and maxlen must be the same after the call as before it.
    for (uint32_t limit : {0u, 100u, 4096u}) {
        Buffer out;
        vbuf_append(&out.b, "old contents");
        vbuf_setmaxlen(&out.b, limit);
        udh_generate(udh, &out.b);
        EXPECT_EQ(out.b.maxlen, limit);
        EXPECT_EQ(contents(&out.b), hex("06 05 04 0B 84 23 F0"));
        if (limit == 0) {
            /* The text that follows the header in a PDU is not cut. */
            vbuf_memset(&out.b, 'x', 300);
            // 7 header bytes plus 300 of text. A limit of 256 left on the buffer would cut this
            // short.
            EXPECT_EQ(vbuf_length(&out.b), 307);
        }
    }
    udh_free(udh);
}

TEST(UdhGenerate, OutputIsLimitedTo256Bytes)
{
    /* The largest header a UDHL can announce, then ports and concatenation
     * on top of it. */
    Bytes full = {0xFF};
    // 51 elements of 5 bytes make 255, which is 0xFF, so with the length byte the header is
    // exactly 256 bytes long.
    for (int i = 0; i < 51; i++)
        for (unsigned char byte : hex("0C 03 01 02 03"))
            full.push_back(byte);
    udh_t* udh = parse(full);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(generate(udh), full);
    // Ports take 6 more bytes and concatenation 5, which would make 267. The output stops at 256
    // bytes, its length byte says 255, and udh_length must report the same capped size.
    udh->destport = 2948;
    udh->concatref = 7;
    udh->concatmax = 2;
    udh->concatseq = 1;
    Bytes out = generate(udh);
    ASSERT_EQ(out.size(), static_cast<size_t>(UDH_MAXLEN));
    EXPECT_EQ(out[0], UDH_MAXLEN - 1);
    EXPECT_EQ(udh_length(udh), UDH_MAXLEN);
    udh_free(udh);
}

TEST(UdhGenerate, HexIsUpperCase)
{
    udh_t* udh = parse(hex("06 05 04 0B 84 23 F0"));
    Buffer out;
    vbuf_append(&out.b, "stale");
    // The return value counts hex digits, two for each of the 7 bytes. The stale text is replaced,
    // not extended.
    EXPECT_EQ(udh_generatehex(udh, &out.b), 14);
    EXPECT_STREQ(vbuf_tostring(&out.b), "0605040B8423F0");
    EXPECT_EQ(udh_generatehex(nullptr, &out.b), 0);
    udh_free(udh);
}

TEST(Udh, DuplicateIsDeep)
{
    udh_t* udh = parse(hex("0A 00 03 07 02 01 0C 03 AA BB CC"));
    ASSERT_NE(udh, nullptr);
    udh_t* copy = udh_duplicate(udh);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->fields, udh->fields);
    auto* field = static_cast<udhfield_t*>(pbuf_getat(udh->fields, 0));
    // The original is changed after copying, in its list and in a plain field. Shared element data
    // would show up in the bytes generated from the copy.
    vbuf_append(&field->data, "\x01");
    udh->concatref = 9;
    EXPECT_EQ(generate(copy), hex("0A 00 03 07 02 01 0C 03 AA BB CC"));
    udh_free(udh);
    udh_free(copy);
    EXPECT_EQ(udh_duplicate(nullptr), nullptr);
    udh_free(nullptr);
}

TEST(UdhCdma, PortPrefixOfTheFirstSegment)
{
    // The prefix has no length byte or tag and puts the originator port first, the reverse of the
    // order in a port element. Writing it for a message without concatenation also changes the
    // header, setting total and sequence from -1 to 1. Later segments get no prefix, but the stale
    // output is still cleared.
    struct Case {
        const char* label;
        int concatmax, concatseq, sourceport, destport;
        const char* bytes;
        int concatmax_after, concatseq_after;
    } cases[] = {
        {"single message", -1, -1, 9200, 2948, "23 F0 0B 84", 1, 1},
        {"first segment", 3, 1, 9200, 2948, "23 F0 0B 84", 3, 1},
        {"later segment", 3, 2, 9200, 2948, "", 3, 2},
        {"no ports", -1, -1, -1, -1, "", -1, -1},
    };
    for (const auto& c : cases) {
        udh_t* udh = udh_create(0);
        udh->concatmax = c.concatmax;
        udh->concatseq = c.concatseq;
        udh->sourceport = c.sourceport;
        udh->destport = c.destport;
        Buffer out;
        vbuf_append(&out.b, "stale");
        udh_generate_cdma(udh, &out.b);
        EXPECT_EQ(contents(&out.b), hex(c.bytes)) << c.label;
        EXPECT_EQ(udh->concatmax, c.concatmax_after) << c.label;
        EXPECT_EQ(udh->concatseq, c.concatseq_after) << c.label;
        udh_free(udh);
    }
}

TEST(UdhCdma, ParsingReadsThePrefixOfTheFirstSegmentOnly)
{
    // Four bytes of ports, then two of text that must not be consumed.
    Bytes prefix = hex("23 F0 0B 84 41 42");
    udh_t* udh = udh_create(0);
    udh->concatseq = 1;
    int consumed = -1;
    ASSERT_EQ(udh_parse_cdma(udh, prefix.data(), &consumed, static_cast<int>(prefix.size())), udh);
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(udh->sourceport, 9200);
    EXPECT_EQ(udh->destport, 2948);

    // For a later segment the same bytes are all text: the call succeeds, consumes nothing and
    // leaves the port at the -1 set here.
    udh->concatseq = 2;
    udh->sourceport = -1;
    ASSERT_EQ(udh_parse_cdma(udh, prefix.data(), &consumed, static_cast<int>(prefix.size())), udh);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(udh->sourceport, -1);

    // Three bytes cannot hold the prefix, and this fails even for a later segment. The header is
    // released by the failing call, so the test does not free it.
    EXPECT_EQ(udh_parse_cdma(udh, prefix.data(), &consumed, 3), nullptr);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(udh_parse_cdma(udh_create(0), nullptr, nullptr, 10), nullptr);
    // Unlike udh_parse, this function does not create a header when given null.
    EXPECT_EQ(udh_parse_cdma(nullptr, prefix.data(), nullptr, 6), nullptr);
}

} // namespace
