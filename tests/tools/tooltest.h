/* What the tests of the command-line tools share: an installation
 * directory of their own holding "client.cfg" (and the tools' logs), the
 * tools run as processes against it, and the canned XLP server
 * xlp_responder.py. */
#ifndef ZEK_TESTS_TOOLS_TOOLTEST_H
#define ZEK_TESTS_TOOLS_TOOLTEST_H

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace zektest {

/* Whether the server accepts connections on the port (the probe's own
 * connection is closed at once, so it holds no instance). */
inline bool listening(int port)
{
    int fd = connect_loopback_port(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class ToolDir {
public:
    ToolDir() : dir_("zek-tool") { mkdir(dir_.file("log").c_str(), 0700); }
    const TempDir& dir() const { return dir_; }

    /* Writes "client.cfg" with the given mode. */
    void config(const std::string& text, mode_t mode = 0600) const
    {
        dir_.write("client.cfg", text);
        chmod(dir_.file("client.cfg").c_str(), mode);
    }
    /* "client.cfg" naming 127.0.0.1, the port and the credentials. */
    void config_for(int port, const std::string& user = "demo", const std::string& password = "demopass") const
    {
        config("HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nUSERNAME=" + user + "\nPASSWORD=" + password +
               "\n");
    }
    /* Runs a tool ("zeksend" or "zekstat") on this installation. */
    RunResult run(const std::string& tool, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        std::vector<std::string> argv{built_program("src/tools/" + tool + "/" + tool)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {{"ZEKDIR", dir_.path()}, {"ZEKLOGDIR", dir_.file("log")}}, limit);
    }
    /* The log of a tool's own lines ("zeksend" or "zekstat"). */
    std::string tool_log(const std::string& tool) const { return read_file(dir_.file("log/" + tool)); }
    /* The server's general log, which no tool writes to. */
    std::string general_log() const { return read_file(dir_.file("log/general")); }

private:
    TempDir dir_;
};

/* The canned XLP server with its replies (see xlp_responder.py). */
class XlpResponder {
public:
    explicit XlpResponder(const std::string& replies = "{}")
        : peer_({"python3", std::string(ZEK_SOURCE_DIR) + "/tests/tools/xlp_responder.py", replies})
    {
        std::vector<std::string> port = peer_.wait_for("port ");
        port_ = port.empty() ? -1 : std::stoi(port[0]);
    }
    int port() const { return port_; }
    std::string out() const { return peer_.out(); }
    /* The lines of the requests of operation op, without "got <op> ". */
    std::vector<std::string> requests(int op) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines_with(peer_.out(), "got " + std::to_string(op) + " "))
            out.push_back(line.substr(5 + std::to_string(op).size()));
        return out;
    }
    /* Waits until count sessions have ended. */
    bool wait_closed(size_t count = 1) const { return peer_.wait_for("closed", count).size() >= count; }

private:
    Peer peer_;
    int port_ = -1;
};

}  // namespace zektest

#endif
