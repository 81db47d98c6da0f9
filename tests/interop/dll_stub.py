#!/usr/bin/env python3
"""The service behind the test driver of DLL connectors (dll_driver.c).

Usage: dll_stub.py PORTFILE
Listens on a free loopback port, writes the port to PORTFILE and speaks
HTTP/1.1. Every request is printed as one line "req conn=PORT method=M
close=0|1 ctype=T cookie=C path=P body=B" (blanks, line ends and "%" in
T, C, P and B percent-encoded, "-" for none) and answered by what it
carries, path and body alike:
  op=login   "ok", or 403 "denied" with fail=1
  op=logout  "bye"
  op=poll    one line "dlr ID 1" for each id given out and not yet
             reported (a delivered report)
  op=send    "id=MN" (N counting from 1), plus a line "mo=1" when the
             text holds "mo"; with "reply500" status 500; with "slow"
             the answer comes after three seconds; with "http10" the
             answer is an HTTP/1.0 one and the connection is closed
Every answer sets the cookie "sid=s1".
"""
import http.server
import os
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
GIVEN_OUT = []
REPORTED = set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode("latin-1") if length > 0 else ""

        def word(text):
            return text.replace("%", "%25").replace(" ", "%20").replace("\n", "%0A").replace("\r", "%0D") or "-"
        line = "req conn=%d method=%s close=%d ctype=%s cookie=%s path=%s body=%s" % (
            self.client_address[1], self.command,
            1 if self.headers.get("Connection", "").lower() == "close" else 0,
            word(self.headers.get("Content-Type", "")), word(self.headers.get("Cookie", "")),
            word(self.path), word(body))
        with LOCK:
            print(line, flush=True)
        status, answer = self.choose(urllib.parse.unquote_plus(self.path + " " + body))
        payload = answer.encode()
        self.send_response(status)
        self.send_header("Set-Cookie", "sid=s1; Path=/")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def choose(self, text):
        if "op=login" in text:
            return (403, "denied") if "fail=1" in text else (200, "ok")
        if "op=logout" in text:
            return 200, "bye"
        if "op=poll" in text:
            with LOCK:
                fresh = [i for i in GIVEN_OUT if i not in REPORTED]
                REPORTED.update(fresh)
            return 200, "".join("dlr %s 1\n" % i for i in fresh)
        if "reply500" in text:
            return 500, "error"
        if "slow" in text:
            time.sleep(3)
        if "http10" in text:
            self.protocol_version = "HTTP/1.0"
            self.close_connection = True
        with LOCK:
            GIVEN_OUT.append("M%d" % (len(GIVEN_OUT) + 1))
            answer = "id=" + GIVEN_OUT[-1]
        if "mo" in text.split("text=", 1)[-1].split("&", 1)[0]:
            answer += "\nmo=1"
        return 200, answer

    do_GET = handle_any
    do_POST = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
