/*
 * Writes one XLP frame to the client and logs frames in either direction. xlp_post_operation logs
 * through xlp_pdudump, encodes the options and writes them to the instance's descriptor; readers
 * of incoming frames call xlp_pdudump themselves.
 */
#include "extension/xlp/xlpframe.h"

#include "base/io.h"
#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "model/xlpcodec.h"
#include "model/xlpoptions.h"

thread_local int xlp_last_retcode = 0;

namespace {

using xlp::Options;
using xlp::Text;

}  // namespace

int xlp_post_operation(connectorchild_t* cc, int op, const xlp_oh_t* oh, int retcode)
{
    // Recorded before the write and whatever its outcome. When oh is given, this number is
    // separate from the RETCODE inside oh, which is sent unchanged.
    xlp_last_retcode = retcode;
    Options only(1);
    if (oh == nullptr) {
        xlp_option_addint(&only.oh, XLP_KEY_RETCODE, retcode);
        oh = &only.oh;
    }
    xlp_pdudump(cc, op, oh, 0);
    char storage[4096];
    vbuf_t frame;
    vbuf_initbuf(&frame, storage, sizeof storage);
    xlp_encode(op, oh, &frame);
    int rc = fd_write(cc->FD, vbuf_tostring(&frame), vbuf_length(&frame)) == 0 ? 0 : -1;
    vbuf_freeptr(&frame);
    CCLOG(cc, LOG_DEBUG2, "post operation %d (%s) returned %d\n", op, xlp_opname(op), rc);
    return rc;
}

void xlp_pdudump(connectorchild_t* cc, int op, const xlp_oh_t* oh, int incoming)
{
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    Text optext, fields;
    vbuf_appendint(&optext.v, op);
    vbuf_append(&optext.v, " (");
    vbuf_append(&optext.v, xlp_opname(op));
    vbuf_append(&optext.v, ")");
    if (oh != nullptr) {
        // The passwords are masked in a copy, because the caller's set is still to be encoded or
        // handled.
        xlp_oh_t* shown = xlp_oh_duplicate(oh);
        if (shown != nullptr) {
            for (int key : {XLP_KEY_PASSWORD, XLP_KEY_NEWPASSWORD})
                if (xlp_option_get0(shown, key) != nullptr)
                    xlp_option_replace(shown, key, "****");
            static const int kBinary[] = {XLP_KEY_MESSAGE, XLP_KEY_UDH, -1};
            // The list of binary keys is passed for outgoing frames only.
            xlp_print(shown, &fields.v, xlp_getkeyword, incoming ? nullptr : kBinary);
            xlp_options_free(shown);
        }
    }
    /* What a client sent may hold any byte: a control character must not
     * forge a log line. */
    connector_log_escape(&fields.v, 0);
    const char* text = vbuf_tostring(&fields.v);
    while (*text == ' ')
        text++;
    connector_t* c = cc->connector;
    // The two bits are tested separately, so one frame can go to both the file and the database.
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s op:%s%s%s\n",
                 cclog_name(cc), incoming ? "Read" : "Write", vbuf_tostring(&optext.v), *text ? " " : "", text);
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, -1, -1, vbuf_tostring(&optext.v), text);
}
