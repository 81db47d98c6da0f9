// Emptying one group of the framework's up-call members while keeping the
// others, for tests that put back only the stand-ins they installed: the
// framework's two tables hold the members of several layers, and
// installing NULL empties a whole table.
#ifndef ZEK_TESTS_SUPPORT_HOOKCLEAR_H
#define ZEK_TESTS_SUPPORT_HOOKCLEAR_H

#include "connector/connector.h"
#include "connector/roadhooks.h"

namespace zektest {

namespace detail {

template <typename T, typename Install, typename Get, typename Clear>
void clear_members(Install install, Get get, Clear clear)
{
    T kept = *get();
    clear(kept);
    install(nullptr);
    install(&kept);
}

}  // namespace detail

// The road's receive half and records: a moved entry, a received or owed
// entry, a closed session.
inline void clear_road_receive_hooks()
{
    detail::clear_members<connector_road_hooks_t>(connector_install_road_hooks, connector_get_road_hooks,
                                                  [](connector_road_hooks_t& h) {
                                                      h.entry_received = nullptr;
                                                      h.report_owed = nullptr;
                                                      h.session_closed = nullptr;
                                                  });
}

// The road's routing, queueing and joining.
inline void clear_road_queue_hooks()
{
    detail::clear_members<connector_road_hooks_t>(connector_install_road_hooks, connector_get_road_hooks,
                                                  [](connector_road_hooks_t& h) {
                                                      h.doroute = nullptr;
                                                      h.addqe = nullptr;
                                                      h.joining = nullptr;
                                                  });
}

// Puts queues in as the road's record of waiting entries (NULL: none),
// keeping every other member.
inline void use_road_queues(const connector_road_queues_t* queues)
{
    detail::clear_members<connector_road_hooks_t>(connector_install_road_hooks, connector_get_road_hooks,
                                                  [queues](connector_road_hooks_t& h) { h.queues = queues; });
}

// Puts back, when it goes, the road's record of waiting entries that was
// in when it was made.
struct KeepRoadQueues {
    const connector_road_queues_t* saved = connector_get_road_hooks()->queues;
    ~KeepRoadQueues() { use_road_queues(saved); }
};

// What the drivers, the creation of connectors and the send path serve:
// every member but the users, the access lists and the extensions.
inline void clear_framework_hooks()
{
    detail::clear_members<connector_hooks_t>(connector_install_hooks, connector_get_hooks, [](connector_hooks_t& h) {
        connector_hooks_t kept = {};
        kept.users = h.users;
        kept.peer_allowed = h.peer_allowed;
        kept.login_delay_ms = h.login_delay_ms;
        kept.groups = h.groups;
        kept.plugins = h.plugins;
        kept.internet = h.internet;
        kept.modem = h.modem;
        h = kept;
    });
}

// Routing's users of sessions and access lists.
inline void clear_access_hooks()
{
    detail::clear_members<connector_hooks_t>(connector_install_hooks, connector_get_hooks, [](connector_hooks_t& h) {
        h.users = nullptr;
        h.peer_allowed = nullptr;
        h.login_delay_ms = nullptr;
    });
}

// The plug-ins, the internet services and the modem driver.
inline void clear_extension_hooks()
{
    detail::clear_members<connector_hooks_t>(connector_install_hooks, connector_get_hooks, [](connector_hooks_t& h) {
        h.plugins = nullptr;
        h.internet = nullptr;
        h.modem = nullptr;
    });
}

}  // namespace zektest

#endif
