/*
 * Counts how often connector set-up runs, per protocol number. Installing points the chosen slots
 * at one shared driver whose set-up bumps an atomic counter; removal clears the hooks and zeroes
 * the counts.
 */
#include "support/setupdriver.h"
#include "support/hookclear.h"

#include <atomic>
#include <initializer_list>

namespace zektest {

namespace {

std::atomic<int> calls[PROTOCOL_COUNT];

int setup(connector_t* connector)
{
    calls[connector->protocol]++;
    return 0;
}

}  // namespace

void setupdriver_install(std::initializer_list<int> protocols)
{
    // Static because the hook slots hold its address beyond this call.
    static const connector_driver_t counted = {setup,   nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, 0,       nullptr};
    connector_hooks_t hooks = {};
    for (int p : protocols)
        hooks.driver[p] = &counted;
    connector_install_hooks(&hooks);
}

int setupdriver_calls(int protocol) { return calls[protocol].load(); }

void setupdriver_remove_all()
{
    zektest::clear_framework_hooks();
    for (auto& c : calls)
        c = 0;
}

}  // namespace zektest
