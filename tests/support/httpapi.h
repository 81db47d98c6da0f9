// What the tests of a zekd's HTTP connectors share: a message submitted
// through the HTTP API with curl (user demo), and the requests a
// recording web peer printed as "req name=value ..." lines.
#ifndef ZEK_TESTS_SUPPORT_HTTPAPI_H
#define ZEK_TESTS_SUPPORT_HTTPAPI_H

#include <map>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"

namespace zektest {

/* Submits one message to the HTTP API on the loopback port; its answer
 * (what curl printed). more: further "&KEY=value" parameters. */
inline std::string api_submit(int port, const std::string& dest, const std::string& text,
                              const std::string& more = "")
{
    RunResult r = run_program({find_program("curl"), "-sS", "--max-time", "20",
                               "http://127.0.0.1:" + std::to_string(port) +
                                   "/bin/send?USERNAME=demo&PASSWORD=demopass&DESTADDR=" + dest + "&MESSAGE=" +
                                   text + more});
    return r.out + r.err;
}

/* The requests the peer recorded, in order, as their fields. */
inline std::vector<std::map<std::string, std::string>> recorded_requests(const Peer& peer)
{
    std::vector<std::map<std::string, std::string>> found;
    for (const std::string& line : lines_with(peer.out(), "req "))
        found.push_back(fields_of(line));
    return found;
}

}  // namespace zektest

#endif
