// MMS entries: the PDU written from an entry's options, the record
// restored from them, address suffixes moved into the type options, and
// the PDU-log rendering.
#include "internet/mms/mmsqe.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "connector/sendfixture.h"
#include "internet/mms/mmsbody.h"
#include "support/testsupport.h"

namespace {

using namespace std::string_literals;
using zektest::Entry;

// Making the call from the initializer of a namespace-scope variable runs it during static
// initialization, before any test body.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class MmsEntry : public zektest::SendFixture {
protected:
    MmsEntry()
    {
        // Zero-initialized, so that each hook not named below is null. The one that is set casts
        // the untyped record back to mms_t for mms_destroy, and the constructor installs it before
        // the test body creates an entry.
        qe_hooks_t hooks = {};
        hooks.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
        qe_hooks_install(&hooks);
    }
    // The id 77 and the subtype are what the expected PDUs show: subtype 128 comes out as the byte
    // 0x80 after 0x8c, and "77" stands as transaction or message id where no stored header gives
    // one.
    static QE* entry(int subtype)
    {
        QE* qe = qe_create();
        qe_set_id_text(qe, 77, nullptr);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
        qe_option_replaceint(qe, QE_KEY_MSGSUBTYPE, subtype);
        return qe;
    }
    // The length is passed along because stored fields are binary: a closing zero such as the one
    // in "\x98tx\0" has to be part of the option. Repeated calls add fields rather than replace
    // the earlier one.
    static void header(QE* qe, const std::string& field)
    {
        qe_option_add2(qe, QE_KEY_HEADER, field.data(), static_cast<int>(field.size()));
    }
    /* The PDU, with the Date field's bytes (when there is one) replaced by
     * "D" after checking they hold a time within the test's run. */
    std::string encoded(QE* qe, const char* source, const char* dest, connectorchild_t* cc = nullptr,
                        xlp_option_t** transaction = nullptr)
    {
        vbuf_t out, s, d;
        vbuf_init0(&out);
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, source);
        vbuf_append(&d, dest);
        time_t before = time(nullptr);
        mms_encode(&out, cc, qe, transaction, &s, &d);
        // Copied by length, since a PDU holds zero bytes after each text and a plain C string
        // would stop at the first.
        std::string pdu(vbuf_notnull(&out), vbuf_length(&out));
        vbuf_freeptr(&out);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        // 0x85 is the Date field and 0x04 the length of its value, so the whole field takes 2 + 4
        // = 6 bytes. The size check keeps the decoding within the PDU when the pattern matches
        // near its end.
        size_t at = pdu.find("\x85\x04"s);
        if (at != std::string::npos && at + 6 <= pdu.size()) {
            auto when = static_cast<time_t>(mms_decode_multibyte(
                reinterpret_cast<const unsigned char*>(pdu.data()) + at + 2, 4));
            EXPECT_GE(when, before);
            EXPECT_LE(when, time(nullptr));
            pdu.replace(at, 6, "D");
        }
        return pdu;
    }
};

TEST_F(MmsEntry, PdusOfTheThreeKindsOfEntry)
{
    Entry send(entry(128));
    // The body starts with a zero byte, so it is stored with its length of 2; taken as text it
    // would be empty.
    qe_option_replace2(send, QE_KEY_MESSAGE, "\x00\x01", 2);
    // The literal is split before "77" and "555" because a hex escape takes in all hex digits that
    // follow it. The 0x0f after 0x97 counts 15 bytes: the 0x84, the 13 characters of 555/TYPE=PLMN
    // and the closing zero.
    EXPECT_EQ(encoded(send, "", "555"),
              "\x8c\x80\x98" "77\0\x8d\x90"s + "D" + "\x97\x0f\x84" "555/TYPE=PLMN\0\x84\xa3\x00\x01"s);

    Entry conf(entry(129));
    header(conf, "\x98tx\0"s);
    header(conf, "\x92\x80"s);
    header(conf, "\x93ok\0"s);
    EXPECT_EQ(encoded(conf, "", "2"), "\x8c\x81\x98tx\0\x8d\x90\x92\x80\x93ok\0\x8b" "77\0"s);

    Entry notification(entry(130));
    // With no expiry stored, a relative one is written: 0x81 marks it relative and the three bytes
    // 09 3a 80 are 604800 seconds, seven days.
    EXPECT_EQ(encoded(notification, "", ""),
              "\x8c\x82\x98" "77\0\x8d\x90\x88\x05\x81\x03\x09\x3a\x80\x8e\x01\xff\x8a\x80"s);
}

/* A received MM1 message relayed to an MM1 peer keeps what names it:
 * the Message-ID of a delivery report, the version of a send request,
 * the fields of a notification and its From, each written once. */
TEST_F(MmsEntry, RelayedMessagesKeepTheirOwnFields)
{
    const struct {
        const char* label;
        std::string pdu;
        std::string written;
    } cases[] = {
        {"delivery report", "\x8c\x86\x8d\x92\x8bMSGID-77\0\x95\x81"s,
         "\x8c\x86\x98" "77\0\x8d\x92\x95\x81\x8bMSGID-77\0"s + "D" + "\x97\x0f\x84" "555/TYPE=PLMN\0"s},
        {"send request of version 1.2", "\x8c\x80\x98t1\0\x8d\x92\x84\xa3\x00"s,
         "\x8c\x80\x98t1\0\x8d\x92"s + "D" + "\x97\x0f\x84" "555/TYPE=PLMN\0\x84\xa3\x00"s},
        {"notification", "\x8c\x82\x98t2\0\x8d\x90\x8a\x81\x8e\x02\x10\x00\x83http://m/1\0"s,
         "\x8c\x82\x98t2\0\x8d\x90\x8a\x81\x8e\x02\x10\x00\x83http://m/1\0"
         "\x88\x05\x81\x03\x09\x3a\x80"s},
        {"notification with its From", "\x8c\x82\x98t3\0\x8d\x90\x89\x06\x80+111\0\x8a\x81\x8e\x02\x10\x00\x83http://m/1\0"s,
         "\x8c\x82\x98t3\0\x8d\x90\x8a\x81\x8e\x02\x10\x00\x83http://m/1\0\x89\x06\x80+111\0"
         "\x88\x05\x81\x03\x09\x3a\x80"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The entry starts as a send request whatever the row holds; decoding has to put the
        // received type in its place, as the 0x86 and 0x82 in the expected PDUs show.
        Entry qe(entry(128));
        int status = 0;
        mms_t* mms = mms_decode(qe, reinterpret_cast<const unsigned char*>(c.pdu.data()),
                                static_cast<int>(c.pdu.size()), &status, nullptr);
        ASSERT_NE(mms, nullptr) << status;
        // The record is gone before the PDU is written, so the fields that come out have been kept
        // by the entry itself.
        mms_destroy(mms);
        EXPECT_EQ(encoded(qe, "", "555"), c.written);
    }
}

TEST_F(MmsEntry, TheLastStoredTransactionIsWrittenOnce)
{
    Entry qe(entry(129));
    header(qe, "\x98one\0"s);
    header(qe, "\x98two\0"s);
    xlp_option_t* transaction = nullptr;
    EXPECT_EQ(encoded(qe, "", "", nullptr, &transaction), "\x8c\x81\x98two\0\x8d\x90\x8b" "77\0"s);
    ASSERT_NE(transaction, nullptr);
    // The option handed back holds the whole field with its 0x98 byte, not the bare id, and it
    // belongs to the caller, who frees it.
    EXPECT_STREQ(xlp_option_get(transaction), "\x98two");
    xlp_option_free(transaction);
}

TEST_F(MmsEntry, DeliveryTimeFollowsUseDeltime)
{
    struct Case {
        const char* label;
        time_t offset;
        bool usedeltime;
        bool written;
    } cases[] = {
        {"a future time", 600, false, true},
        {"USEDELTIME on", 600, true, false},
        {"a time already past", -600, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set on each pass, also to 0, because the connector is shared by the rows and the flag of
        // the second would otherwise still hold for the third.
        set_flags(CONNECTOR_FLAGWORD_USEDELTIME, c.usedeltime ? CONNECTOR_FLAGBIT_USEDELTIME : 0);
        Entry qe(entry(128));
        qe_option_replacetime(qe, QE_KEY_DELTIME, time(nullptr) + c.offset);
        std::string pdu = encoded(qe, "", "1", cc_);
        // 0x87 is the delivery time, 4 the length of its value, 0x81 the mark of a relative time
        // and 2 the number of bytes in the seconds.
        size_t at = pdu.find("\x87\x04\x81\x02"s);
        EXPECT_EQ(at != std::string::npos, c.written) << zektest::hex_of(pdu);
        if (at != std::string::npos) {
            // 600 seconds is 0x0258, so the bytes 02 58 give 2 * 256 + 88. A little less is
            // accepted because the clock may move on between storing the time and encoding it.
            int seconds = static_cast<unsigned char>(pdu[at + 4]) << 8 | static_cast<unsigned char>(pdu[at + 5]);
            EXPECT_GE(seconds, 598);
            EXPECT_LE(seconds, 600);
        }
    }
}

TEST_F(MmsEntry, TheRecordIsRestoredFromTheOptions)
{
    Entry qe(entry(132));
    vbuf_t body;
    vbuf_init0(&body);
    // A WAP multipart body begins with the number of its parts, here the one appended next.
    vbuf_appendbyte(&body, 1);
    mms_append_part(&body, "hi", 2, "a.txt", "text/plain");
    qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
    qe_option_replaceint64(qe, QE_KEY_SENDERTS, 1000);
    // 0x07d0 is 2000. It differs from the sender timestamp of 1000 stored above, so the check on
    // the date shows that the Date header wins.
    header(qe, "\x85\x02\x07\xd0"s);
    header(qe, "\x8bmid\0"s);
    header(qe, "\x8a\x82"s);
    header(qe, "\x90\x80"s);
    header(qe, "\x8e\x04\x01"s); /* a size that promises more bytes than stored */
    header(qe, "\x94"s);         /* a one-byte field without its byte */
    header(qe, "\x93\0"s);
    mms_t* mms = mms_createfromqe(qe);
    ASSERT_EQ(mms, qe_mms(qe));
    EXPECT_EQ(mms->qe, static_cast<QE*>(qe));
    EXPECT_EQ(mms->date, 2000);
    EXPECT_STREQ(mms->messageid, "mid");
    EXPECT_EQ(mms->messageclass, 0x82);
    EXPECT_EQ(mms->readreply, 1);
    // Unreadable numeric fields leave -1, and the empty text of the 0x93 field leaves a null
    // pointer.
    EXPECT_EQ(mms->messagesize, -1);
    EXPECT_EQ(mms->sendervisibility, -1);
    EXPECT_EQ(mms->resptext, nullptr);
    ASSERT_EQ(pbuf_size(mms->body->parts), 1);

    /* A second call touches neither the fields nor the parts. */
    auto* part = pbuf_getat(mms->body->parts, 0);
    // 5 is neither the 2000 read before nor the 9 in the header added next, so a second reading of
    // the headers would show.
    mms->date = 5;
    header(qe, "\x85\x01\x09"s);
    EXPECT_EQ(mms_createfromqe(qe), mms);
    EXPECT_EQ(mms->date, 5);
    EXPECT_EQ(pbuf_getat(mms->body->parts, 0), part);
}

TEST_F(MmsEntry, AddressSuffixesMoveIntoTheTypeOptions)
{
    struct Case {
        const char* address;
        const char* kept;
        int type;
    } cases[] = {
        {"4912/TYPE=IPV4", "4912", XLP_ADDRTYPE_IPV4},
        {"a@b.c", "a@b.c", XLP_ADDRTYPE_EMAIL},
        {"1/TYPE=X", "1/TYPE=X", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Entry qe(entry(128));
        qe_option_replace(qe, QE_KEY_DESTADDR, c.address);
        // -7 is a marker: it survives where the suffix names no known type, and the address then
        // keeps its suffix too. An entry without a source address must not gain one.
        qe_option_replaceint(qe, QE_KEY_DESTADDRTYPE, -7);
        mms_fixaddresstypes(cc_, qe);
        EXPECT_STREQ(qe_option_get(qe, QE_KEY_DESTADDR), c.kept);
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_DESTADDRTYPE, 0), c.type);
        EXPECT_EQ(qe_option_get(qe, QE_KEY_SOURCEADDR), nullptr);
    }
}

TEST_F(MmsEntry, OptionsRenderForPduLogs)
{
    xlp_oh_t oh;
    xlp_oh_init(&oh, 8);
    xlp_option_add2(&oh, QE_KEY_HEADER, "\x98t\0", 3);
    xlp_option_add2(&oh, QE_KEY_HEADER, "\x8a\x80", 2);
    xlp_option_add(&oh, QE_KEY_SUBJECT, "hi");
    vbuf_t out;
    vbuf_init0(&out);
    mms_pdudump_oh(cc_, &oh, &out);
    // The transaction field is printed as the hex of its whole value, 98 74 00, closing zero
    // included, while the 0x8a header leaves no trace in the line.
    EXPECT_STREQ(vbuf_notnull(&out), " TRANSACTION_ID:987400 SUBJECT:hi");
    vbuf_freeptr(&out);
    xlp_oh_destroy(&oh);
}

}  // namespace
