// A protocol driver that has only its set-up: it makes a protocol
// available to the configuration pass, fills no operation slot and counts
// how often it ran, so tests can create connectors of any protocol.
#ifndef ZEK_TESTS_SUPPORT_SETUPDRIVER_H
#define ZEK_TESTS_SUPPORT_SETUPDRIVER_H

#include <initializer_list>

#include "connector/connector.h"

namespace zektest {

// Fills the set-up slot of each protocol (protocol numbers).
void setupdriver_install(std::initializer_list<int> protocols);
// How often the set-up ran for a connector of protocol.
int setupdriver_calls(int protocol);
// Empties every slot of the connector hooks and the counts.
void setupdriver_remove_all();

}  // namespace zektest

#endif
