#include "routing/userdb.h"

int accessuser_permitted_db(validateinfo_t* info, accessuserholder_t* auh)
{
    (void)auh;
    if (info != nullptr)
        info->au = nullptr;
    return ACCESS_DENIED;
}
