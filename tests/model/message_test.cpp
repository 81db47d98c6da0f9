// The protocol-neutral message and address records: every field starts at
// its unset value, and releasing a message leaves what it borrows alone.
#include "model/message.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/mem.h"
#include "base/vbuf.h"

namespace {

// Pairs an int member of the record with the value a new record must hold. The pointer to member
// lets one loop read all the rows, and the label names the row that failed.
struct IntDefault {
    const char* label;
    int message_t::*field;
    int expected;
};

// Ports, address types and concatenation numbers start at -1, which keeps 0 usable as a given
// value; vp starts at INT_MIN, so -1 stays distinct from unset there too.
const IntDefault kDefaults[] = {
    {"charcode", &message_t::charcode, 0},
    {"concatsmsmax", &message_t::concatsmsmax, -1},
    {"concatsmsref", &message_t::concatsmsref, -1},
    {"concatsmsseq", &message_t::concatsmsseq, -1},
    {"dcs", &message_t::dcs, 0},
    {"destaddr_npi", &message_t::destaddr_npi, -1},
    {"destaddr_ton", &message_t::destaddr_ton, -1},
    {"destport", &message_t::destport, -1},
    {"dlr", &message_t::dlr, 0},
    {"flags", &message_t::flags, 0},
    {"len", &message_t::len, 0},
    {"messagetype", &message_t::messagetype, 0},
    {"msgclass", &message_t::msgclass, 0},
    {"protocolid", &message_t::protocolid, 0},
    {"sourceaddr_npi", &message_t::sourceaddr_npi, -1},
    {"sourceaddr_ton", &message_t::sourceaddr_ton, -1},
    {"sourceport", &message_t::sourceport, -1},
    {"status", &message_t::status, 0},
    {"udhlen", &message_t::udhlen, 0},
    {"vp", &message_t::vp, INT_MIN},
};

TEST(MessageTest, NewRecordHoldsTheDefaults)
{
    message_t* m = message_create();
    for (const auto& row : kDefaults)
        EXPECT_EQ(m->*row.field, row.expected) << row.label;
    // Pins the unset mark as a bit pattern too: INT_MIN cast to a 32-bit unsigned gives
    // 0x80000000.
    EXPECT_EQ(static_cast<unsigned>(m->vp), 0x80000000u);
    EXPECT_EQ(m->deltime, 0);
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->receipt, nullptr);
    EXPECT_EQ(m->itemid, nullptr);
    EXPECT_EQ(m->qe, nullptr);
    EXPECT_EQ(m->pdus, nullptr);
    EXPECT_EQ(m->mmsbody, nullptr);
    EXPECT_EQ(m->oh.noptions, 0);
    EXPECT_EQ(vbuf_length(&m->message), 0);
    message_free(m);
}

TEST(MessageTest, DestroyReleasesOwnedFieldsAndLeavesBorrowedOnes)
{
    message_t* m = message_create();
    int borrowed_entry = 0, borrowed_body = 0;
    // The addresses of two local ints stand in for a queue entry and a body. They are compared and
    // not dereferenced; a release that tried to free them would hand stack memory to the
    // allocator.
    m->qe = reinterpret_cast<QE*>(&borrowed_entry);
    m->mmsbody = &borrowed_body;
    m->id = xstrdup("42");
    m->receipt = xstrdup("receipt");
    m->itemid = xstrdup("item");
    vbuf_append(&m->message, "hello");
    vbuf_append(&m->udh, "\x05\x00\x03");
    m->pdus = pbuf_create(4, 4, nullptr);
    pbuf_append(m->pdus, xstrdup("part"));
    message_destroy(m);
    EXPECT_EQ(m->qe, reinterpret_cast<QE*>(&borrowed_entry));
    EXPECT_EQ(m->mmsbody, &borrowed_body);
    EXPECT_EQ(m->id, nullptr);
    EXPECT_EQ(m->receipt, nullptr);
    EXPECT_EQ(m->itemid, nullptr);
    EXPECT_EQ(m->pdus, nullptr);
    EXPECT_EQ(vbuf_length(&m->message), 0);
    message_destroy(m);  // a second release finds nothing left to free
    // message_destroy empties the record but leaves its memory allocated, which is why the members
    // could be read above and the record still has to be freed here.
    zek_free(m);
    message_destroy(nullptr);
    message_free(nullptr);
}

TEST(MessageTest, AddressDefaultsAndRelease)
{
    address_t* a = address_create();
    EXPECT_EQ(a->msgtype, -1);
    EXPECT_EQ(a->addrtype, 1);
    EXPECT_EQ(a->dlr, -1);
    vbuf_append(&a->orig, "rfc822;user@example.com");
    vbuf_append(&a->formatted, "user@example.com");
    address_free(a);
    address_free(nullptr);
}

}  // namespace
