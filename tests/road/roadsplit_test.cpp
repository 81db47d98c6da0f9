// Splitting entries into PDUs: part lengths and headers by charcode, cuts
// that keep characters whole, part limits, the shared reference, the
// report request of the first part, the bodies of special types, and the
// pre-split of a received request into entries.
#include "road/roadsplit.h"

#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

#include "connector/connectorlog.h"
#include "connector/sendfixture.h"
#include "support/frontchecks.h"
#include "support/testsupport.h"

namespace {

using zektest::Entry;
using zektest::Pdus;
using zektest::pdu_text;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string repeat(char ch, size_t n) { return std::string(n, ch); }

// n UCS2 code units of 'a'.
std::string ucs2_a(size_t n)
{
    std::string s;
    // The length is given because the literal starts with a zero byte, at which a plain C string
    // would end.
    for (size_t i = 0; i < n; i++)
        s += std::string("\x00\x61", 2);
    return s;
}

// One body to split and the parts expected. mask goes into supported_output_encodings, longmessage
// is the highest number of parts, and longmode says whether a longer text is cut off or refused.
struct SplitCase {
    const char* label;
    int charcode;
    std::string body;
    uint32_t mask;
    int longmessage;
    int longmode;
    protocol_t protocol;
    int rc;
    std::vector<int> lengths; // of each part
    int udhlen;               // generated header length of every part
};

// Text that fits goes in one part; otherwise each part gives 6 bytes to the header, leaving 153
// septets or 134 bytes. A character must not straddle two parts: 152 letters, an escape and its
// letter would need 154, so the pair opens the second part with the 20 letters after it, 22. In
// UCS2, 132 bytes and a 4-byte surrogate pair make 136, over 134, so the pair moves and the second
// part has 4 + 20 = 24. With three parts allowed, 153 * 3 + 1 = 460 septets lose the last one.
const SplitCase kCases[] = {
    {"160 septets fit one part", CHARCODE_GSM7, repeat('a', 160), 0x39, 3, 0, PROTOCOL_SMPP, 0, {160}, 0},
    {"161 septets make 153 and 8", CHARCODE_GSM7, repeat('a', 161), 0x39, 3, 0, PROTOCOL_SMPP, 0, {153, 8}, 6},
    {"an escape stays with its character", CHARCODE_GSM7, repeat('a', 152) + "\x1b" "e" + repeat('a', 20), 0x39, 3, 0,
     PROTOCOL_SMPP, 0, {152, 22}, 6},
    {"a surrogate pair stays whole", CHARCODE_UCS2, ucs2_a(66) + std::string("\xd8\x3d\xde\x00", 4) + ucs2_a(10),
     0x10, 3, 0, PROTOCOL_SMPP, 0, {132, 24}, 6},
    {"a UTF-8 character stays whole", CHARCODE_UTF8, repeat('a', 152) + "\xc3\xa9" + repeat('a', 10), 0x08, 3, 0,
     PROTOCOL_SMPP, 0, {152, 12}, 6},
    {"a CIMD2 underscore combination stays whole", CHARCODE_GSM7, repeat('a', 152) + "_a" + repeat('a', 10), 0x39, 3,
     0, PROTOCOL_CIMD2, 0, {152, 12}, 6},
    {"one part allowed truncates", CHARCODE_GSM7, repeat('a', 200), 0x39, 1, XLP_LONGMODE_TRUNCATE, PROTOCOL_SMPP, 0,
     {160}, 0},
    {"one part allowed refuses", CHARCODE_GSM7, repeat('a', 200), 0x39, 1, XLP_LONGMODE_REJECT, PROTOCOL_SMPP, 18,
     {160}, 0},
    {"three parts allowed truncate the fourth", CHARCODE_GSM7, repeat('a', 153 * 3 + 1), 0x39, 3,
     XLP_LONGMODE_TRUNCATE, PROTOCOL_SMPP, 0, {153, 153, 153}, 6},
    {"an empty body is one empty part", CHARCODE_GSM7, "", 0x39, 3, 0, PROTOCOL_SMPP, 0, {0}, 0},
    {"an 8-bit body counts bytes", CHARCODE_8BIT, repeat('\x01', 141), 0x139, 3, 0, PROTOCOL_SMPP, 0, {134, 7}, 6},
};

class SplitTable : public zektest::SendFixture, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTable, Parts)
{
    const SplitCase& t = GetParam();
    c_->supported_output_encodings = t.mask;
    c_->longmessage = t.longmessage;
    c_->longmode = static_cast<xlp_longmode_t>(t.longmode);
    c_->protocol = t.protocol;
    Entry qe(message(t.body, t.charcode));
    Pdus pdus;
    int event = -1;
    EXPECT_EQ(connector_split(cc_, pdus.p, qe, &event), t.rc);
    ASSERT_EQ(pdus.size(), static_cast<int>(t.lengths.size()));
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_PDUSEQMAX, 0), pdus.size());
    std::string joined;
    for (int i = 0; i < pdus.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pdus.at(i)->msg.len, static_cast<uint32_t>(t.lengths[static_cast<size_t>(i)]));
        EXPECT_EQ(pdus.at(i)->seqno, i + 1);
        EXPECT_EQ(pdus.at(i)->charcode, t.charcode);
        EXPECT_EQ(udh_length(pdus.at(i)->udh), t.udhlen);
        joined += pdu_text(pdus.at(i));
    }
    // Compared with the start of the body, so that a truncated text passes as well.
    EXPECT_EQ(joined, t.body.substr(0, joined.size())) << "parts are the body in order";
    // The event is written on refusal; otherwise the -1 set above shows that it was left alone.
    EXPECT_EQ(event, t.rc == 18 ? CONNECTOR_EVENT_REJECT : -1);
    // Text lost with a result of 0 is a truncation and must be logged once. The refused case loses
    // text too but is told by its result.
    bool truncated = t.rc == 0 && joined.size() < t.body.size();
    EXPECT_EQ(sink_.count("TRUNCATE", "connector.out"), truncated ? 1 : 0);
}

// googletest takes letters, digits and underscores in a test name, so other characters of the
// label become _. isalnum needs the cast, as a negative char is undefined there.
INSTANTIATE_TEST_SUITE_P(Cases, SplitTable, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

class SplitTest : public zektest::SendFixture {};

TEST_F(SplitTest, PartsShareOneReferenceAndCountThemselves)
{
    // 400 septets need 153 + 153 + 94, so three parts.
    Entry qe(message(repeat('a', 400), CHARCODE_GSM7));
    Pdus pdus;
    ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
    ASSERT_EQ(pdus.size(), 3);
    // The shared reference is what lets a receiver join the parts; the sequence number gives their
    // order, from 1.
    int reference = pdus.at(0)->udh->concatref;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(pdus.at(i)->udh->concatref, reference);
        EXPECT_EQ(pdus.at(i)->udh->concatseq, i + 1);
        EXPECT_EQ(pdus.at(i)->udh->concatmax, 3);
    }
    EXPECT_EQ(qe->udh, nullptr) << "the entry keeps its own header";
}

// Cutting a received request into one entry per part: each part carries
// its own text and header, and together they give the message back.
TEST_F(SplitTest, PartsBecomeEntriesOfTheirOwn)
{
    // The 300 characters are cut at 153, so the first part holds 150 a and 3 b and the second 147
    // b; lost or swapped text would show in joined.
    const std::string text = repeat('a', 150) + repeat('b', 150);
    Entry qe(message(text, CHARCODE_GSM7));
    Pdus pdus;
    ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
    ASSERT_EQ(pdus.size(), 2);
    std::string joined;
    for (int i = 0; i < 2; i++) {
        Entry part(message("", CHARCODE_GSM7));
        qepdu_t* pdu = pdus.at(i);
        // The slot is emptied because qepdu_to_part takes the PDU over; left in the list, it would
        // be held twice.
        pbuf_putat(pdus.p, i, nullptr);
        int bytes = qepdu_to_part(pdu, part);
        int len = 0;
        const char* got = qe_option_get2(part, QE_KEY_MESSAGE, &len);
        EXPECT_EQ(bytes, len);
        joined.append(got, static_cast<size_t>(len));
        EXPECT_EQ(CHARCODE_GSM7, qe_option_getint(part, QE_KEY_CHARCODE, -1));
        ASSERT_NE(nullptr, part->udh);
        EXPECT_EQ(i + 1, part->udh->concatseq);
        EXPECT_EQ(2, part->udh->concatmax);
    }
    EXPECT_EQ(text, joined);
    // Null is accepted and counts as no bytes.
    EXPECT_EQ(0, qepdu_to_part(nullptr, nullptr));
}

TEST_F(SplitTest, AlreadySplitEntryIsSentWhole)
{
    // 200 septets are more than one part holds, yet the concatenation header marks the entry as
    // part 2 of 3, so it must not be cut again.
    Entry qe(message(repeat('a', 200), CHARCODE_GSM7));
    qe->udh = udh_create(0);
    qe->udh->concatref = 77;
    qe->udh->concatmax = 3;
    qe->udh->concatseq = 2;
    Pdus pdus;
    ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
    ASSERT_EQ(pdus.size(), 1);
    EXPECT_EQ(pdus.at(0)->msg.len, 200u);
    EXPECT_EQ(pdus.at(0)->udh->concatref, 77);
    EXPECT_EQ(pdus.at(0)->udh->concatseq, 2);
}

/* An HTTP request carries the entry whole, however long and whatever
 * the part limits: one PDU, which the driver formats from the entry. */
TEST_F(SplitTest, HttpSendsTheWholeEntryAsOnePdu)
{
    c_->protocol = PROTOCOL_HTTP;
    for (int longmode : {XLP_LONGMODE_TRUNCATE, XLP_LONGMODE_REJECT}) {
        SCOPED_TRACE(longmode);
        // With one part allowed, 400 characters would be truncated or refused over SMPP, so this
        // shows that the limits do not apply here.
        c_->longmessage = 1;
        c_->longmode = static_cast<xlp_longmode_t>(longmode);
        Entry qe(message(repeat('a', 400), CHARCODE_GSM7));
        Pdus pdus;
        int event = -1;
        ASSERT_EQ(connector_split(cc_, pdus.p, qe, &event), 0);
        ASSERT_EQ(pdus.size(), 1);
        EXPECT_EQ(pdus.at(0)->qe, static_cast<QE*>(qe));
        EXPECT_EQ(pdus.at(0)->seqno, 1);
        EXPECT_EQ(event, -1);
        EXPECT_EQ(sink_.count("TRUNCATE", "connector.out"), 0);
    }
}

TEST_F(SplitTest, ReportRequestOnFirstPartOnly)
{
    // Makes the connector ask for a report although the entry does not. 300 characters make two
    // parts, and one request covers both.
    c_->force_dlr_out = 1;
    Entry qe(message(repeat('a', 300), CHARCODE_GSM7));
    Pdus pdus;
    ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
    ASSERT_EQ(pdus.size(), 2);
    EXPECT_EQ(pdus.at(0)->dlr, 1);
    EXPECT_EQ(pdus.at(1)->dlr, 0);
}

TEST_F(SplitTest, ReferenceWrapsAfter255)
{
    int previous = -1;
    bool wrapped = false;
    // The counter may stand anywhere when the test begins. 257 references make 256 steps, one from
    // each possible value, so the step from 255 to 0 must be among them.
    for (int i = 0; i < 257; i++) {
        Entry qe(message(repeat('a', 200), CHARCODE_GSM7));
        Pdus pdus;
        ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
        int reference = pdus.at(0)->udh->concatref;
        ASSERT_GE(reference, 0);
        ASSERT_LE(reference, 255);
        if (previous >= 0) {
            ASSERT_EQ(reference, (previous + 1) & 0xFF);
        }
        wrapped = wrapped || (previous == 255 && reference == 0);
        previous = reference;
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(SplitTest, AddressRefusalIsTheResult)
{
    Entry qe(message("hello", CHARCODE_GSM7));
    qe_option_delete(qe, QE_KEY_DESTADDR);
    Pdus pdus;
    // The refusal of the addresses is handed on as the result, and no PDU is made.
    EXPECT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 8);
    EXPECT_EQ(pdus.size(), 0);
}

// A part that takes no character would never get through the text, so the split gives up. 8
// septets are 7 bytes; after a 6-byte header one septet is left, enough for the escape but not for
// its letter.
TEST_F(SplitTest, NoRoomForText)
{
    struct Row {
        const char* label;
        int messagelength;
        // The literal with the escape is written in two pieces because e and a are hex digits and
        // would be read as part of \x1b.
        std::string body;
    } rows[] = {
        {"header larger than the part", 1, repeat('a', 5)},
        {"only an escape fits", 8, "\x1b" "eaaaaaaaaa"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        c_->messagelength = row.messagelength;
        Entry qe(message(row.body, CHARCODE_GSM7));
        Pdus pdus;
        EXPECT_EQ(connector_split(cc_, pdus.p, qe, nullptr), SPLIT_NO_ROOM);
    }
}

// The largest MESSAGELENGTH an operator can give leaves a message whole,
// in every character set, as does an outgoing HTTP connector (one request
// carries the whole entry); an incoming HTTP connector cuts like any
// other, for PRE_SPLIT.
TEST_F(SplitTest, LargestLengthsAndHttpDirections)
{
    // INT_MAX checks that working out the room in a part does not overflow. In UCS-2 the same 400
    // bytes are 200 characters. The last row cuts 400 characters into 153 + 153 + 94.
    struct Row {
        const char* label;
        protocol_t protocol;
        int type;
        int messagelength;
        int charcode;
        int parts;
    } rows[] = {
        {"largest length, GSM", PROTOCOL_SMPP, CONNECTOR_TYPE_OUTGOING, INT_MAX, CHARCODE_GSM7, 1},
        {"largest length, 8-bit", PROTOCOL_SMPP, CONNECTOR_TYPE_OUTGOING, INT_MAX, CHARCODE_8BIT, 1},
        {"largest length, UCS-2", PROTOCOL_SMPP, CONNECTOR_TYPE_OUTGOING, INT_MAX, CHARCODE_UCS2, 1},
        {"outgoing HTTP", PROTOCOL_HTTP, CONNECTOR_TYPE_OUTGOING, 160, CHARCODE_GSM7, 1},
        {"incoming HTTP", PROTOCOL_HTTP, CONNECTOR_TYPE_INCOMING, 160, CHARCODE_GSM7, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        c_->protocol = row.protocol;
        c_->type = row.type;
        c_->messagelength = row.messagelength;
        Entry qe(message(repeat('a', 400), row.charcode));
        Pdus pdus;
        ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
        EXPECT_EQ(pdus.size(), row.parts);
    }
}

// The type decides what is taken as the body: raw sends none, a report its first character, a WAP
// push its bytes with ports 9200 and 2948 filled in, and an email is refused.
TEST_F(SplitTest, SpecialTypes)
{
    Entry raw(message("ignored", CHARCODE_GSM7));
    qe_option_replaceint(raw, QE_KEY_MSGTYPE, XLP_MSGTYPE_RAW);
    Entry report(message("abc", CHARCODE_GSM7));
    qe_option_replaceint(report, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
    Entry push(message(repeat('\x05', 40), CHARCODE_8BIT));
    qe_option_replaceint(push, QE_KEY_MSGTYPE, XLP_MSGTYPE_WAPPUSH);
    Entry mail(message("body", CHARCODE_GSM7));
    qe_option_replaceint(mail, QE_KEY_MSGTYPE, XLP_MSGTYPE_EMAIL);

    Pdus p1, p2, p3, p4;
    ASSERT_EQ(connector_split(cc_, p1.p, raw, nullptr), 0);
    ASSERT_EQ(p1.size(), 1);
    EXPECT_EQ(p1.at(0)->msg.len, 0u);

    ASSERT_EQ(connector_split(cc_, p2.p, report, nullptr), 0);
    EXPECT_EQ(pdu_text(p2.at(0)), "a");

    ASSERT_EQ(connector_split(cc_, p3.p, push, nullptr), 0);
    EXPECT_EQ(p3.at(0)->charcode, CHARCODE_8BIT);
    EXPECT_EQ(qe_option_getint(push, QE_KEY_SOURCEPORT, 0), 9200);
    EXPECT_EQ(qe_option_getint(push, QE_KEY_DESTPORT, 0), 2948);
    ASSERT_NE(p3.at(0)->udh, nullptr);
    // The port must reach the header too, which is there although the text fits one part.
    EXPECT_EQ(p3.at(0)->udh->destport, 2948);

    int event = -1;
    EXPECT_EQ(connector_split(cc_, p4.p, mail, &event), SPLIT_BODY_REFUSED);
    EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
}

TEST_F(SplitTest, NotPersistedCopyIsSentAndMarked)
{
    Entry qe(message("stored", CHARCODE_GSM7));
    // This copy is sent in place of the stored text, and the PDU is flagged so that later steps
    // can tell where its text came from.
    qe_option_add(qe, QE_KEY_MESSAGE_NOT_PERSISTED, "secret");
    Pdus pdus;
    ASSERT_EQ(connector_split(cc_, pdus.p, qe, nullptr), 0);
    EXPECT_EQ(pdu_text(pdus.at(0)), "secret");
    EXPECT_EQ(pdus.at(0)->flags, QEPDU_FLAG_NOT_PERSISTED);
}

// Two bans that work in opposite ways: a downgrade from UCS2 or UTF-8 is allowed until a flag
// disables it, an upgrade from a small set is banned until a flag enables it.
TEST_F(SplitTest, CharacterSetBans)
{
    struct Row {
        const char* label;
        int flags2, flags3, charcode;
        uint32_t allowed;
        // -1 stands for a message that is not split. The downgrade ban is lifted for a part of
        // several.
        int concatmax;
        int downgrade, upgrade;
    } rows[] = {
        {"UCS2 downgrade banned", CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE, 0, CHARCODE_UCS2, 0x39, -1, 1, 0},
        {"UTF-8 downgrade banned", CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE, 0, CHARCODE_UTF8, 0x39, -1, 1, 0},
        {"a part of several may downgrade", CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE, 0, CHARCODE_UCS2, 0x39, 2, 0, 0},
        {"downgrade allowed", 0, 0, CHARCODE_UCS2, 0x39, -1, 0, 0},
        {"GSM upgrade banned", 0, 0, CHARCODE_GSM7, 0x39, -1, 0, 1},
        {"Latin-1 upgrade banned", 0, 0, CHARCODE_LATIN1, 0x20, -1, 0, 1},
        {"upgrade allowed", 0, CONNECTOR_FLAGBIT_ENABLE_UCS2_UPGRADE, CHARCODE_GSM7, 0x39, -1, 0, 0},
        {"no small set to upgrade from", 0, 0, CHARCODE_GSM7, 0x18, -1, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        set_flags(1, row.flags2);
        set_flags(2, row.flags3);
        udh_t* udh = udh_create(0);
        udh->concatmax = row.concatmax;
        EXPECT_EQ(connector_disabled_downgrade(c_, row.charcode, udh), row.downgrade);
        EXPECT_EQ(connector_disabled_upgrade(c_, row.charcode, row.allowed), row.upgrade);
        udh_free(udh);
    }
}

/* A received request on a connector that pre-splits, sent by a user of
 * the session: one entry per PDU, and the user's credit asked for all of
 * them. */
class PreSplitTest : public zektest::SendFixture {
protected:
    // user_ is set by its member initialiser, which runs before this body.
    PreSplitTest() { cc_->au = user_; }
    ~PreSplitTest() override
    {
        // Cleared first, since the base class is destroyed after this and must not find a freed
        // user in the instance.
        cc_->au = nullptr;
        accessuser_free(user_);
    }
    QE* request(const std::string& text)
    {
        QE* qe = message(text, CHARCODE_GSM7);
        qe_option_replace(qe, QE_KEY_ID, "31");
        return qe;
    }
    accessuser_t* user_ = accessuser_create("alice", "alicepw", 0);
    zektest::FrontLog credit_checks_;
};

// The text needs three parts. Two new entries are made and the received one is kept for the last
// part, which is why freeing the three in the list also frees qe.
TEST_F(PreSplitTest, OneEntryPerPduWithoutIds)
{
    set_flags(1, CONNECTOR_FLAGBIT_PRE_SPLIT);
    /* 153 characters a part once the text needs a concatenation header. */
    std::string text = repeat('a', 153) + repeat('b', 153) + "ccc";
    QE* qe = request(text);
    vbuf_t source;
    vbuf_t dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, "12345");
    vbuf_append(&dest, "4670000002");
    pbuf_t* qes = pbuf_create(4, 4, PBUF_NOTOWNED);
    connector_event_t event = CONNECTOR_EVENT_SEND;
    EXPECT_EQ(connector_pre_split(cc_, qe, &source, &dest, qes, &event), 0);
    ASSERT_EQ(pbuf_size(qes), 3);
    EXPECT_EQ(pbuf_getat(qes, 2), qe);
    for (int i = 0; i < 3; i++) {
        auto* part = static_cast<QE*>(pbuf_getat(qes, i));
        EXPECT_EQ(std::string(qe_option_get(part, QE_KEY_MESSAGE)), text.substr(153 * i, 153));
        // The id 31 must not be shared by three entries, so each part is left without one.
        EXPECT_STREQ(qe_id_s(part), "");
        EXPECT_EQ(qe_id_i(part), 0);
    }
    EXPECT_STREQ(qe_option_get(static_cast<QE*>(pbuf_getat(qes, 0)), QE_KEY_DESTADDR), "4670000002");
    // One check for three credits, not three checks for one.
    EXPECT_EQ(credit_checks_.steps(), "credit 3 ");
    for (int i = 0; i < 3; i++)
        qe_free2(static_cast<QE*>(pbuf_getat(qes, i)), 0);
    pbuf_free(qes);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
}

TEST_F(PreSplitTest, WithoutPreSplitTheEntryStaysWhole)
{
    QE* qe = request(repeat('a', 400));
    vbuf_t source;
    vbuf_t dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    pbuf_t* qes = pbuf_create(4, 4, PBUF_NOTOWNED);
    EXPECT_EQ(connector_pre_split(cc_, qe, &source, &dest, qes, nullptr), 0);
    ASSERT_EQ(pbuf_size(qes), 1);
    EXPECT_EQ(pbuf_getat(qes, 0), qe);
    // Nothing is cut, so the entry keeps its id.
    EXPECT_STREQ(qe_id_s(qe), "31");
    EXPECT_EQ(credit_checks_.steps(), "") << "without pre-split the credit is not asked here";
    qe_free2(qe, 0);
    pbuf_free(qes);
}

}  // namespace
