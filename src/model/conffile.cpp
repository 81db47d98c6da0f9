/* Reading a configuration from the ZEK_ environment variables and the
 * configuration files, in its least form: nothing is read, so a new
 * configuration holds no values and every reader gets its default. */
#include "model/dynconf3.h"

void dc3_load_environment(dynconf3_t*)
{
}

int dc3_read_default_files(dynconf3_t*)
{
    return 0;
}

int dynconf3_parsefile(dynconf3_t*, const char*, int)
{
    return 0;
}
