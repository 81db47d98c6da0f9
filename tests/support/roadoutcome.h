// The road's steps for what the framework sees befall an entry or an
// instance (a refused log-in, a broken connection, a failed connector):
// tests of sessions and drivers that watch those steps install them as
// the server does.
#ifndef ZEK_TESTS_SUPPORT_ROADOUTCOME_H
#define ZEK_TESTS_SUPPORT_ROADOUTCOME_H

#include "connector/connector.h"
#include "road/roadretry.h"

namespace zektest {

inline void install_road_outcome()
{
    connector_hooks_t hooks = {};
    hooks.outcome = road_outcome;
    connector_install_hooks(&hooks);
}

}  // namespace zektest

#endif
