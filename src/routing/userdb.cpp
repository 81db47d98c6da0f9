#include "routing/userdb.h"

#include <string>

#include "base/mutex.h"
#include "base/vbuf.h"
#include "db/db.h"

int accessuser_permitted_db(validateinfo_t* info, accessuserholder_t* auh)
{
    (void)auh;
    if (info != nullptr)
        info->au = nullptr;
    return ACCESS_DENIED;
}

void access_lock_user(connectorchild_t* cc, int interval)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    const accessuserholder_t* auh = cc->connector->auh;
    if (auh == nullptr || auh->dbname == nullptr || auh->dbprofile == nullptr)
        return;
    int userid = 0;
    {
        mutex_guard guard(cc->userlock);
        if (cc->au != nullptr)
            userid = cc->au->userid;
    }
    if (userid <= 0)
        return;
    vbuf_t* sql = vbuf_create(128, 64);
    vbuf_append(sql, "UPDATE ");
    db_appendtablename(sql, "zekuser");
    /* An interval, not a bare sum: NOW() + n adds to the digits of the
     * date and gives no valid time near the end of a minute. */
    std::string rest = " SET lockeduntil=NOW() + INTERVAL " + std::to_string(interval) +
                       " SECOND WHERE userid=" + std::to_string(userid);
    vbuf_append(sql, rest.c_str());
    db_run_sql(auh->dbprofile, sql);
    vbuf_destroy(sql);
}
