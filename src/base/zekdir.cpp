/*
 * Resolves the installation directory; an empty ZEKDIR counts as set.
 */
#include "base/zekdir.h"

#include <cstdlib>

#include "base/mem.h"

char* zekdir = nullptr;

char* zekdir_init(void)
{
    const char* dir = std::getenv("ZEKDIR");
    return xstrdup(dir != nullptr ? dir : "/etc/zek");
}
