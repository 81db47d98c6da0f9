#include "daemon/storage.h"

void qe_db_remove(QE* qe)
{
    if (!qe || !(qe->flags & QE_FLAG_STORED))
        return;
    /* No back end is selected: the empty slot removes nothing. */
}

void storage_qe_setup(void)
{
    qe_hooks_t hooks = {};
    hooks.store_remove = qe_db_remove;
    qe_install_hooks(&hooks);
}
