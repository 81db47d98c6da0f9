#include "internet/internet.h"

#include "internet/mmstype.h"
#include "model/queuetype.h"

/* The WAP tables (wsp_init, wsp_shutdown) are not built yet, so the layer
 * fills no slot of the server's hooks. */
void internet_install(server_hooks_t*)
{
    qe_hooks_t qe = {};
    qe.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
    qe_hooks_install(&qe);
}
