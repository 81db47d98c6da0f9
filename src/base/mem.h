/* Memory wrappers: every allocation of the system goes through these five
 * functions, so one place decides how memory is obtained. Allocation
 * failure is not detected; the system assumes memory is there. */
#ifndef ZEK_BASE_MEM_H
#define ZEK_BASE_MEM_H

#include <stddef.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

void* zek_malloc(size_t size);
void* zek_calloc(size_t count, size_t size);
void* zek_realloc(void* block, size_t size);
/* NULL is allowed. */
void zek_free(void* block);
/* Heap copy of a NUL-terminated string; NULL for NULL. */
char* xstrdup(const char* s);
/* len + 1 bytes, len copied (when bytes is not NULL), NUL-terminated. */
char* xstrndup(const char* bytes, size_t len);

ZEK_END_DECLS

#endif
