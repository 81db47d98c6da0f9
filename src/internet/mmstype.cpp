#include "internet/mmstype.h"

#include "base/mem.h"
#include "model/queuetype.h"

/* The record holds nothing of its own yet. */
void mms_destroy(mms_t* mms) { zek_free(mms); }

void mms_qe_setup(void)
{
    qe_hooks_t hooks = {};
    hooks.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
    qe_install_hooks(&hooks);
}
