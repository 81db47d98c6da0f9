/*
 * Hands queued messages to an XLP client and ends each by the client's verdict. In the pull path
 * xlp_handle_get_first_message parks the message in cc->qe and xlp_handle_confirm_message takes it
 * out again; in the push path xlp_handle_request_message passes it straight to
 * xlpserver_sendmessage, which waits for the answer. Both paths meet in xlpserver_confirmqe, which
 * either terminates the entry or gives it to the retry scheme. cc->qe is read and written under
 * the instance's queue lock.
 */
#include "extension/xlp/xlpdeliver.h"

#include <cstring>

#include "base/io.h"
#include "base/profiling.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "extension/xlp/xlpframe.h"
#include "model/xlpcodec.h"
#include "model/xlpoptions.h"
#include "road/roadretry.h"
#include "road/roadretryscheme.h"
#include "road/roadterminate.h"
#include "road/roadtext.h"

int xlpdeliver_answer_wait = XLP_READ_TIMEOUT;

namespace {

constexpr int kRetNotValidNow = 6;
constexpr int kRetNoMessage = 7;
/* The verdict of a client that gave none. */
constexpr int kRetMissing = 2;

/* Takes the next message the instance may send, without waiting. */
QE* take_next(connectorthread_t* ct) { return ct_getqeorwait(ct, 0, nullptr); }

bool holds_message(connectorchild_t* cc)
{
    mutex_guard guard(cc->queuelock);
    return cc->qe != nullptr;
}

}  // namespace

// Only the message level sets the flag; for other levels retryflags stays as it was. The command
// and status have no influence.
void xlp_update_retries(connectorchild_t* cc, int level, int /*command*/, int /*status*/)
{
    if (level == RETRYINFO_LEVEL_MESSAGE)
        cc->retryflags |= RETRY_FLAG_RETRY;
}

void xlpserver_appendqe_to(connectorchild_t* cc, QE* qe, xlp_oh_t* oh)
{
    // The options are duplicated because the entry keeps its own. MESSAGE is left out here since
    // its stored form is not what the client gets; the converted text is added below.
    qe_foreach_option(
        qe,
        [](xlp_option_t* option, void* target) {
            if (option->key != XLP_KEY_MESSAGE)
                xlp_oh_add0(static_cast<xlp_oh_t*>(target), xlp_option_dup(option));
        },
        oh);
    char storage[4096];
    vbuf_t text;
    vbuf_initbuf(&text, storage, sizeof storage);
    // Stays 0 unless the conversion reports a character set; with 0 the entry's own CHARCODE
    // remains in oh.
    int charcode = 0;
    connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), &charcode, &text);
    if (vbuf_length(&text) > 0) {
        xlp_option_addbuf(oh, XLP_KEY_MESSAGE, &text);
        /* The copied CHARCODE is the entry's; the client reads the text
         * in the one it was converted to. */
        if (charcode > 0)
            xlp_option_replaceint(oh, XLP_KEY_CHARCODE, charcode);
    }
    vbuf_freeptr(&text);
}

xlp_oh_t* xlpserver_appendqe(connectorchild_t* cc, QE* qe)
{
    xlp_oh_t* oh = xlp_options_alloc(16);
    xlp_option_addint(oh, XLP_KEY_RETCODE, 0);
    xlpserver_appendqe_to(cc, qe, oh);
    return oh;
}

void xlpserver_confirmqe(connectorchild_t* cc, QE* qe, const xlp_oh_t* answer)
{
    // No answer at all and an answer without a RETCODE both count as 2, and so go to the retry
    // scheme.
    int rc = answer != nullptr ? xlp_oh_getint(answer, XLP_KEY_RETCODE, kRetMissing) : kRetMissing;
    CCLOG(cc, LOG_DEBUG, "Got qe.id=%s, xlp.rc=%d\n", qe_id_s(qe), rc);
    if (rc == 0) {
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, XLP_STATUS_DELIVERED, 0);
        return;
    }
    connector_retry_or_terminate(cc, qe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
}

void xlpserver_sendmessage(connectorchild_t* cc, QE* qe)
{
    xlp_oh_t* frame = xlpserver_appendqe(cc, qe);
    xlp_post_operation(cc, XLP_OP_SENDMESSAGE, frame, 0);
    xlp_options_free(frame);
    xlp::Options answer(4);
    // Remains -1 when there is no read buffer, which then takes the same path as an answer that
    // did not come in time.
    int op = -1;
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb != nullptr) {
        deadline_t deadline;
        deadline_init(xlpdeliver_answer_wait, &deadline);
        op = xlp_read_operation_with_deadline(fb, &answer.oh, &deadline);
    }
    fd_fb_release(cc->FD, fb);
    if (op > 0)
        xlp_pdudump(cc, op, &answer.oh, 1);
    else
        CCLOG(cc, LOG_INFO, "no answer to message `%s'\n", qe_id_s(qe));
    // Consumes qe, so the log line that reads its ID has to come before.
    xlpserver_confirmqe(cc, qe, op > 0 ? &answer.oh : nullptr);
}

void xlp_handle_get_first_message(connectorthread_t* ct, const xlp_oh_t* /*request*/)
{
    connectorchild_t* cc = ct->cc;
    // A second message would overwrite the held one, so the request is refused until the first is
    // confirmed.
    if (holds_message(cc)) {
        xlp_post_operation(cc, XLP_OP_GETFIRSTMESSAGE + XLP_OP_REPLY, nullptr, kRetNotValidNow);
        return;
    }
    QE* qe = take_next(ct);
    int waiting = connectorchild_queuesize(cc);
    xlp::Options reply(16);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, 0);
    // An empty queue is no error: the reply then holds just RETCODE 0 and QUEUESIZE.
    if (qe != nullptr) {
        xlpserver_appendqe_to(cc, qe, &reply.oh);
        mutex_guard guard(cc->queuelock);
        // Set before the reply is written: if that write fails, the message is already held by the
        // instance and goes to the retry scheme when the session ends.
        cc->qe = qe;
    }
    xlp_option_addint(&reply.oh, XLP_KEY_QUEUESIZE, waiting);
    xlp_post_operation(cc, XLP_OP_GETFIRSTMESSAGE + XLP_OP_REPLY, &reply.oh, 0);
}

void xlp_handle_confirm_message(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    const char* id = xlp_oh_get(request, XLP_KEY_ID);
    QE* qe = nullptr;
    int rc = 0;
    {
        // The check and the removal share one locked section, so a held message is taken out once.
        // With A held, a confirm for B gives 7 and leaves A in place; a confirm for A then gives
        // 0.
        mutex_guard guard(cc->queuelock);
        if (cc->qe == nullptr)
            rc = kRetNotValidNow;
        else if (id == nullptr || std::strcmp(id, qe_id_s(cc->qe)) != 0)
            rc = kRetNoMessage;
        else {
            qe = cc->qe;
            cc->qe = nullptr;
        }
    }
    if (qe != nullptr) {
        if (description != nullptr && ZEK_RELAXED_LOAD(profiling_enabled)) {
            vbuf_append(description, " for message ");
            vbuf_append(description, id);
        }
        // The client's verdict does not show in the reply: a request with RETCODE 5 sends the
        // message to the retry scheme, yet is itself answered with 0.
        xlpserver_confirmqe(cc, qe, request);
    }
    xlp_post_operation(cc, XLP_OP_CONFIRMMESSAGE + XLP_OP_REPLY, nullptr, rc);
}

void xlp_handle_request_message(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    // QUEUESIZE works as a switch here: 5 still pushes one message, while 0 or no value only asks
    // for the queue size.
    QE* qe = xlp_oh_getint(request, XLP_KEY_QUEUESIZE, 0) > 0 ? take_next(ct) : nullptr;
    xlp::Options reply(2);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, 0);
    xlp_option_addint(&reply.oh, XLP_KEY_QUEUESIZE, connectorchild_queuesize(cc));
    // Written before the push, so the client sees the reply to its own request ahead of the
    // SENDMESSAGE frame.
    xlp_post_operation(cc, XLP_OP_REQUESTMESSAGE + XLP_OP_REPLY, &reply.oh, 0);
    if (qe != nullptr)
        xlpserver_sendmessage(cc, qe);
}
