#!/usr/bin/env python3
"""An HTTP server of python3's http.server for the MMS posts of zeksend:
listens on a loopback port it prints as "port <n>", answers every POST
with the status of argv[1] (default 200) on a kept-alive connection, and
prints each request as "got <path> type=<Content-Type> host=<Host>
body=<hex>"."""
import http.server
import sys

STATUS = int(sys.argv[1]) if len(sys.argv) > 1 else 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        print("got %s type=%s host=%s body=%s" % (self.path, self.headers.get("Content-Type"),
                                                  self.headers.get("Host"), body.hex()), flush=True)
        self.send_response(STATUS)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
