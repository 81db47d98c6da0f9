/*
 * Sets up, changes and frees status summaries in memory; a record must be initialised before its
 * first update, because updates read the stored start time to decide whether to keep it.
 */
#include "store/qeinfo.h"

#include "base/mem.h"
#include "store/kv.h"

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
    // The user text goes first, since its pointer lives inside the struct freed next.
    qeinfo_destroy(info);
    zek_free(info);
}

void qeinfo_update(qeinfo_t* info, int status, const QE* qe)
{
    if (qe == nullptr) {
        info->status = status;
        return;
    }
    int len = 0;
    const char* user = qe_option_get2(qe, QE_KEY_XUSERNAME, &len);
    if (user == nullptr)
        user = qe_option_get2(qe, QE_KEY_USERNAME, &len);
    qeinfo_update_with(info, status, qe_option_gettime(qe, QE_KEY_STARTSECS, 0), user, len);
}

void qeinfo_update_with(qeinfo_t* info, int status, time_t startsecs, const char* user, int userlen)
{
    info->status = status;
    // The first nonzero time wins: 0, then 100, then 200 leaves 100.
    if (info->startsecs == 0)
        info->startsecs = startsecs;
    // Leaves before the buffer is touched, so a change without a user keeps the earlier name.
    if (user == nullptr)
        return;
    vbuf_init(&info->username);
    vbuf_append2(&info->username, user, userlen);
}

int qeinfo_compare(const char* a, int alen, const char* b, int blen)
{
    return kv_compare_by_length(a, alen, b, blen);
}
