#include "store/qeinfo.h"

#include "base/mem.h"

qeinfo_t* qeinfo_create(void)
{
    auto* info = static_cast<qeinfo_t*>(zek_malloc(sizeof(qeinfo_t)));
    qeinfo_init(info);
    return info;
}

void qeinfo_init(qeinfo_t* info)
{
    info->status = XLP_STATUS_NOT_SET;
    info->startsecs = 0;
    vbuf_init0(&info->username);
}

void qeinfo_destroy(qeinfo_t* info)
{
    vbuf_freeptr(&info->username);
}

void qeinfo_free(qeinfo_t* info)
{
    if (info == nullptr)
        return;
    qeinfo_destroy(info);
    zek_free(info);
}
