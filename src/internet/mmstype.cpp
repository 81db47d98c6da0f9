/*
 * Creates and releases the record of one MMS. mms_create sets up the address lists and body that
 * mms_destroy later frees along with the texts.
 */
#include "internet/mmstype.h"

#include "base/mem.h"

mms_t* mms_create(void)
{
    // Zeroed memory leaves the texts NULL, and mms_destroy hands them to zek_free unchecked. The
    // fields set to -1 need it because 0 can be a value, as in dlr.
    auto* mms = static_cast<mms_t*>(zek_calloc(1, sizeof(mms_t)));
    mms->dlr = -1;
    mms->readreply = -1;
    mms->respstatus = -1;
    mms->sendervisibility = -1;
    mms->status = -1;
    mms->date = -1;
    mms->messagesize = -1;
    mms->mmsversion = 0x90;
    mms->priority = 0x81;
    mms->to = pbuf_create(4, 0, nullptr);
    mms->cc = pbuf_create(4, 0, nullptr);
    mms->bcc = pbuf_create(4, 0, nullptr);
    mms->body = mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return mms;
}

void mms_destroy(mms_t* mms)
{
    if (!mms)
        return;
    zek_free(mms->contentlocation);
    zek_free(mms->from);
    zek_free(mms->messageid);
    zek_free(mms->resptext);
    zek_free(mms->transactionid);
    zek_free(mms->expirydate);
    pbuf_free(mms->to);
    pbuf_free(mms->cc);
    pbuf_free(mms->bcc);
    mimemail_freepart(mms->body);
    zek_free(mms->pushid);
    zek_free(mms->replacepushid);
    zek_free(mms);
}
