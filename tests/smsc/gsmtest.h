// Helper of the GSM TPDU tests: an SMS-SUBMIT encoded from a table row's
// fields, as the tests of our encoder and the cross-checks with other
// decoders both need.
#ifndef ZEK_TESTS_SMSC_GSMTEST_H
#define ZEK_TESTS_SMSC_GSMTEST_H

#include <string>

#include "connector/connectorsend.h"
#include "model/xlpkeys.h"
#include "smsc/gsm.h"
#include "smsc/smpp/smpptest.h"

namespace gsmtest {

struct Concat {
    int ref;
    int max;
    int seq;
};

/* Appends to out the SMS-SUBMIT of text (GSM codes, octets or UTF-16BE by
 * charcode) to dest, an international ISDN number, with the reply path
 * when asked and a concatenation header when concat is given; returns
 * gsm_encodepdu's result. */
inline int encode_submit(connectorchild_t* cc, vbuf_t* out, const std::string& dest, const std::string& text,
                         int charcode, bool replypath, const Concat* concat)
{
    QE* qe = qe_create();
    qe_option_replaceint(qe, XLP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(qe, XLP_KEY_DESTADDRNPI, 1);
    if (charcode != 0)
        qe_option_replaceint(qe, XLP_KEY_CHARCODE, charcode);
    if (replypath)
        qe_option_replaceint(qe, XLP_KEY_REPLYPATH, 1);
    udh_t* udh = nullptr;
    if (concat != nullptr) {
        udh = udh_create(0);
        udh->concatref = concat->ref;
        udh->concatmax = concat->max;
        udh->concatseq = concat->seq;
    }
    connectorthread_t* ct = connectorthread_create(cc);
    smpptest::Buf destbuf, textbuf;
    vbuf_append(&destbuf.v, dest.c_str());
    vbuf_append2(&textbuf.v, text.data(), static_cast<int>(text.size()));
    int n = gsm_encodepdu(out, ct, qe, charcode, udh, &destbuf.v, &textbuf.v);
    connectorthread_free(ct);
    udh_free(udh);
    qe_free(qe);
    return n;
}

}  // namespace gsmtest

#endif
