/* A queue entry released at the end of the test. */
#ifndef ZEK_TESTS_SUPPORT_QEENTRY_H
#define ZEK_TESTS_SUPPORT_QEENTRY_H

#include "model/queuetype.h"

namespace zektest {

struct Entry {
    QE* qe;
    Entry() : qe(qe_create_at2(1000, 0)) {}
    explicit Entry(QE* e) : qe(e) {}
    ~Entry() { qe_free2(qe, 0); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    QE* operator->() const { return qe; }
    operator QE*() const { return qe; }
};

}  // namespace zektest

#endif
