// A stand-in for an external JSON service: a python3 http.server on a free
// loopback port, written and started by the test. It keeps the entries
// posted to /qe/store in memory and answers /qe/next, /qe/remove and
// /qe/queuesize from them; other paths:
//   /status/<n>   answers with status n
//   /empty        200 without a body
//   /slow?ms=<n>  answers after n milliseconds, counting the requests in
//                 flight (the most at once goes to the file "maxflight")
//   /reply        answers with the contents of the file "reply"
//   anything else 200 and the body "ok"
// Every request is appended to the file "requests" as one JSON line
// {"method", "path", "body"}. The file "failremove" holding a number n
// makes the next n removals answer 500.
#ifndef ZEK_TESTS_SUPPORT_JSONSERVICE_H
#define ZEK_TESTS_SUPPORT_JSONSERVICE_H

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"

namespace zektest {

inline const char* json_service_script()
{
    return R"PY(
import json, os, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from urllib.parse import urlparse, parse_qs

DIR = sys.argv[1]
lock = threading.Lock()
queue = []
flight = [0, 0]

def path(name):
    return os.path.join(DIR, name)

def read_number(name):
    try:
        with open(path(name)) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlparse(self.path)
        with lock:
            with open(path("requests"), "a") as f:
                f.write(json.dumps({"method": method, "path": self.path,
                                    "body": body.decode("latin-1")}) + "\n")
        parts = url.path.split("/")
        if url.path.startswith("/status/"):
            return self.answer(int(parts[2]), b"failed")
        if url.path == "/empty":
            return self.answer(200)
        if url.path == "/reply":
            with open(path("reply"), "rb") as f:
                return self.answer(200, f.read())
        if url.path == "/slow":
            ms = int(parse_qs(url.query).get("ms", ["5000"])[0])
            with lock:
                flight[0] += 1
                flight[1] = max(flight[1], flight[0])
                with open(path("maxflight"), "w") as f:
                    f.write(str(flight[1]))
            time.sleep(ms / 1000.0)
            with lock:
                flight[0] -= 1
            return self.answer(200, b"slow")
        if url.path.endswith("/qe/store"):
            request = json.loads(body)
            with lock:
                # Storing an id again (a retry) replaces the earlier entry.
                qeid = request["qe"].get("ID")
                queue[:] = [e for e in queue if qeid is None or e["qe"].get("ID") != qeid]
                queue.append(request)
            return self.answer(200)
        if url.path.endswith("/qe/next"):
            request = json.loads(body)
            with lock:
                for entry in queue:
                    if entry["connector"] == request["connector"] and not entry.get("taken"):
                        entry["taken"] = True
                        return self.answer(200, json.dumps(entry["qe"]).encode())
            return self.answer(200, b"{}")
        if url.path.endswith("/qe/remove"):
            request = json.loads(body)
            with lock:
                fail = read_number("failremove")
                if fail > 0:
                    with open(path("failremove"), "w") as f:
                        f.write(str(fail - 1))
                    return self.answer(500, b"try again")
                queue[:] = [e for e in queue if e["qe"].get("ID") != request["qeid"]]
            return self.answer(200)
        if url.path.endswith("/qe/queuesize"):
            name = parse_qs(url.query).get("connector", [""])[0]
            with lock:
                n = sum(1 for e in queue if e["connector"] == name)
            return self.answer(200, str(n).encode())
        return self.answer(200, b"ok")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";
}

class JsonService {
public:
    JsonService()
    {
        dir_.write("service.py", json_service_script());
        // The system's own interpreter: a version manager's shim in PATH
        // can take seconds to start on a loaded machine.
        const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        peer_ = std::make_unique<Peer>(std::vector<std::string>{python, dir_.file("service.py"), dir_.path()});
        // A loaded machine can take long to start python3.
        auto ports = peer_->wait_for("PORT ", 1, kPatience);
        port_ = ports.empty() ? 0 : std::stoi(ports[0]);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Every request so far, one JSON line each.
    std::string requests() const { return read_file(dir_.file("requests")); }
    int request_count() const
    {
        std::string text = requests();
        int n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }
    int max_in_flight() const
    {
        std::string text = read_file(dir_.file("maxflight"));
        return text.empty() ? 0 : std::stoi(text);
    }
    void set_reply(const std::string& body) const { dir_.write("reply", body); }
    void fail_removals(int n) const { dir_.write("failremove", std::to_string(n)); }

private:
    TempDir dir_{"zek-jsonservice"};
    std::unique_ptr<Peer> peer_;
    int port_ = 0;
};

}  // namespace zektest

#endif
