/* The back ends a persistent store may be served by, and the forms of a
 * store's selection functions: every store names them, while only the
 * back-end choice (store/store.h) knows every store.
 */
#ifndef ZEK_STORE_BACKEND_H
#define ZEK_STORE_BACKEND_H

#include "base/zekdefs.h"
#include "db/service.h"

ZEK_BEGIN_DECLS

typedef enum backend_t {
    BACKEND_NONE = 0,
    BACKEND_MYSQL = 1,
    BACKEND_FILE = 2,
    BACKEND_TC = 3,
    BACKEND_LEVELDB = 4,
    BACKEND_SERVICE = 5,
} backend_t;

typedef void (*backend_set_func_t)(backend_t backend);
typedef void (*backend_service_func_t)(service_t* service);

ZEK_END_DECLS

#endif
