// A queue entry holding every kind of option an entry keeps (text and
// number members, the header, the plain members held beside the option
// set, repeated and long-keyed holder options of each type), and a text
// dump of what an entry reads back. storefixture_gen writes the record of
// this entry and its dump under tests/fixtures/store; storage_test loads
// the record with the build at hand and compares the dumps, so a record
// written by an earlier build reads back the same.
#ifndef ZEK_TESTS_STORE_QERECORDFIXTURE_H
#define ZEK_TESTS_STORE_QERECORDFIXTURE_H

#include <cstdio>
#include <string>

#include "model/queuetype.h"
#include "model/xlp.h"

namespace qerecordfixture {

inline void fill(QE* qe)
{
    std::string text;
    for (int i = 0; i < 1000; i++)
        text.push_back(static_cast<char>(i % 251));
    qe_option_add(qe, QE_KEY_ID, "9001");
    qe_option_add(qe, QE_KEY_SOURCEADDR, "+4670123");
    qe_option_addint(qe, QE_KEY_SOURCEADDRTON, 1);
    qe_option_addint(qe, QE_KEY_SOURCEADDRNPI, 1);
    qe_option_add2(qe, QE_KEY_SOURCESUBADDRESS, "\x01\x00\x02", 3);
    qe_option_add(qe, QE_KEY_DESTADDR, "+4670999");
    qe_option_addint(qe, QE_KEY_DESTADDRTON, 2);
    qe_option_addint(qe, QE_KEY_DESTADDRNPI, 8);
    qe_option_addint(qe, QE_KEY_DESTPORT, 5000);
    qe_option_addint(qe, QE_KEY_SOURCEPORT, 5001);
    qe_option_add2(qe, QE_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_addint64(qe, QE_KEY_VP, 0x100000000LL);
    qe_option_addint(qe, QE_KEY_DLR, 1);
    qe_option_add(qe, QE_KEY_USERNAME, "alice");
    qe_option_addint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_BINARY);
    qe_option_addint(qe, QE_KEY_MSGCLASS, 1);
    qe_option_add(qe, QE_KEY_CHARCODE, "UTF-8");
    qe_option_addint(qe, QE_KEY_PRIORITY, 1);
    qe_option_add(qe, QE_KEY_REMOTEIP, "127.0.0.1");
    qe_option_addint(qe, QE_KEY_SMSCOP, 3);
    qe_option_add(qe, QE_KEY_ROUTE, "route-1");
    qe_option_addint(qe, QE_KEY_MESSAGEMODE, 2);
    qe_option_add(qe, QE_KEY_CONNECTOR, "smpp-in");
    qe_option_addint(qe, QE_KEY_STATUS, XLP_STATUS_INPROCESS);
    qe_option_add(qe, QE_KEY_SMSCID, "abc-123");
    qe_option_addtime(qe, QE_KEY_STARTSECS, 1797408689);
    qe_option_addint(qe, QE_KEY_STARTMSECS, 948);
    qe_option_addtime(qe, QE_KEY_ENDSECS, 1797408700);
    qe_option_addint(qe, QE_KEY_ENDMSECS, 12);
    qe_option_addint(qe, QE_KEY_DCS, 8);
    qe_option_addint(qe, QE_KEY_QPRIORITY, 1);
    qe_option_add(qe, QE_KEY_XUSERNAME, "bob");
    qe_option_addint(qe, QE_KEY_PDUSEQMAX, 7);
    qe_option_add(qe, QE_KEY_ORIGSOURCEADDR, "4670123");
    qe_option_add(qe, QE_KEY_ORIGDESTADDR, "4670999");
    qe_option_add(qe, QE_KEY_CHARGE, "1.5");
    qe_option_add(qe, QE_KEY_CHARGE_COST, "0.5");
    qe_option_add(qe, QE_KEY_CHARGE_RESELLER, "0.25");
    qe_option_addint(qe, QE_KEY_DELTIME, 1797409000);
    qe_option_addint(qe, QE_KEY_INSTANCE, 2);
    qe_option_add(qe, QE_KEY_SUBJECT, "first");
    qe_option_add(qe, QE_KEY_SUBJECT, "second");
    qe_option_add(qe, QE_KEY_MESSAGEIDIN, "old-id");
    qe_option_add(qe, QE_KEY_REMOTEPORT, "36912");
    qe_option_addint(qe, QE_KEY_ORIGINAL_DCS, 0);
    qe_option_addint64(qe, 300, 0x123456789LL);
    qe_option_addtime(qe, 301, 1797408800);
    qe_option_add(qe, 0x1400, "tlv");
    qe_option_add(qe, 70000, std::string(300, 'y').c_str());
    qe_option_add_custom(qe, "X-Note", 6, "v", 1);
    qe_option_add(qe, QE_KEY_PART_ID, "9000");
    qe_option_add(qe, QE_KEY_PART_ID, "9002");
    qe_option_add2(qe, QE_KEY_MESSAGE_NOT_PERSISTED, "not stored", 10);
}

inline void append_hex(std::string& out, const char* text, int len)
{
    char b[4];
    for (int i = 0; i < len; i++) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(text[i]));
        out += b;
    }
}

// One line per option of the walk (key, type, state, value in hex), the
// deleted walk's keys, then what the readers give for a set of keys.
inline std::string dump(QE* qe)
{
    std::string out;
    qe_foreach_option(
        qe,
        [](xlp_option_t* o, void* arg) {
            auto& s = *static_cast<std::string*>(arg);
            s += "option " + std::to_string(o->key) + " type " + std::to_string(o->valuetype) + " state " +
                 std::to_string(o->state) + " ";
            append_hex(s, vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf));
            s += "\n";
        },
        &out);
    out += "deleted";
    qe_foreach_option2(
        qe,
        [](xlp_option_t* o, void* arg) { *static_cast<std::string*>(arg) += " " + std::to_string(o->key); }, &out,
        1);
    out += "\n";
    const int keys[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 12,  14,  16,  17,  18,  19,    20,   22, 25,
                        27, 28, 32, 34, 36, 38, 42, 59, 61, 64,  73,  74,  75,  91,  93,    94,   95, 96,
                        113, 118, 119, 133, 134, 135, 163, 191, 192, 201, 211, 212, 217, 220, 300, 301, 0x1400, 70000};
    for (int key : keys) {
        int len = 0;
        const char* text = qe_option_get2(qe, key, &len);
        out += "key " + std::to_string(key) + " int " + std::to_string(qe_option_getint(qe, key, -7)) + " int64 " +
               std::to_string(qe_option_getint64(qe, key, -7)) + " time " +
               std::to_string(static_cast<long long>(qe_option_gettime(qe, key, -7))) + " type " +
               std::to_string(qe_option_gettype(qe, key)) + " text ";
        if (text == nullptr)
            out += "null";
        else
            append_hex(out, text, len);
        out += "\n";
    }
    return out;
}

}  // namespace qerecordfixture

#endif
