#include "routing/credit.h"

#include "base/mutex.h"

int access_checkcredit_for_au(connectorchild_t* cc, accessuser_t* au, int npdus, const char* colname)
{
    (void)cc;
    (void)au;
    (void)npdus;
    (void)colname;
    return 0;
}

int access_checkcredit_for_pdus(connectorchild_t* cc, int npdus, const char* colname)
{
    if (cc == nullptr)
        return 0;
    accessuser_t* au = nullptr;
    {
        mutex_guard guard(cc->userlock);
        au = cc->au;
    }
    return access_checkcredit_for_au(cc, au, npdus, colname);
}
