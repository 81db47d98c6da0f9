/*
 * Runs the schema upgrade for the configured DBPROFILE, or only prints its SQL, and picks the
 * closing line from the run mode, the result and whether there was anything to change.
 */
#include "daemon/upgrade.h"

#include <cstdio>

#include "daemon/zekdrecord.h"
#include "db/db.h"
#include "db/schema.h"
#include "model/confkeys.h"

int zekd_schema_upgrade(dynconf3_t* conf)
{
    vbuf_t* profile = nullptr;
    dynconf3_get_string_value(conf, CONF_DBPROFILE, &profile);
    // Stays -1 in the two branches that never reach zek_upgradeschema.
    int rc = -1;
    if (vbuf_length(profile) == 0) {
        std::fputs("zekd: The parameter DBPROFILE must be set in the server.cfg file.\n", stderr);
    } else if (globalprofile == nullptr) {
        std::fprintf(stderr, "zekd: Can't find DB profile `%s'\n", vbuf_tostring(profile));
    } else {
        int forreal = zekd.zekdrunmode == ZEKD_RUNMODE_UPGRADE;
        // Filled in by the upgrade; zero together with a zero result selects the "already
        // up-to-date" line, whatever the run mode.
        int any = 0;
        rc = zek_upgradeschema(forreal, &any, &zekd.yes_entered, stdin, stderr);
        if (rc != 0)
            std::fputs("zekd: Schema upgrade aborted or failed. Please check the log for details.\nHave you run the "
                       "SQL script to create new tables?\n",
                       stderr);
        else if (!any)
            std::fputs("zekd: The database schema is already up-to-date.\n", stderr);
        else if (forreal)
            std::fputs("zekd: Schema upgraded successfully. Now you can restart zekd.\n", stderr);
        else
            std::fputs("zekd: After running the SQL commands above, you can restart zekd.\n", stderr);
    }
    vbuf_destroy(profile);
    return rc;
}
