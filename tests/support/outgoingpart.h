/* An entry with one part to send, released at the end of the test. */
#ifndef ZEK_TESTS_SUPPORT_OUTGOINGPART_H
#define ZEK_TESTS_SUPPORT_OUTGOINGPART_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "road/roadsplit.h"
#include "model/queuetype.h"
#include "model/xlpkeys.h"

namespace zektest {

// An entry with id from 4612345 to 4670000001 and its one part of text.
struct OutgoingPart {
    QE* qe;
    qepdu_t* pdu;
    OutgoingPart(const std::string& text, int64_t id)
    {
        qe = qe_create();
        qe_set_id_text(qe, id, nullptr);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        pdu = qepdu_create(qe);
        vbuf_append(&pdu->sourceaddr, "4612345");
        vbuf_append(&pdu->destaddr, "4670000001");
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
    }
    ~OutgoingPart()
    {
        qepdu_free(pdu);
        qe_free(qe);
    }
    OutgoingPart(const OutgoingPart&) = delete;
    OutgoingPart& operator=(const OutgoingPart&) = delete;
};

}  // namespace zektest

#endif
