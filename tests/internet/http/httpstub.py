#!/usr/bin/env python3
"""A small web service for the HTTP layer's client tests.

Usage: httpstub.py PORTFILE PROTOCOL [CERT KEY]
Listens on a free loopback port, writes the port to PORTFILE, speaks
PROTOCOL ("HTTP/1.0" or "HTTP/1.1"), with TLS when CERT and KEY are given.

With PROTOCOL "record" it is a message centre for outgoing HTTP
connectors, speaking HTTP/1.1: every request is printed as one line
"req conn=PORT method=M close=0|1 auth=A path=P body=B" (blanks, line
ends and "%" in A, P and B percent-encoded, "-" for none) and answered
by what the request carries, path and body alike:
  replyNNN   status NNN with the body "error"
  onceNNN    status NNN the first time that text is seen, then 200
  stallonce  the first time that text is seen: no answer; the connection
             is closed once the client closed its side
  hangup     answered as below, then the connection is closed without a
             word about it (no "Connection: close")
  /hlr?msisdn=M&id=I  an HLR line: status 241 for an M ending in 241,
             9 for one ending in 0009, 5 for one ending in 0005, else
             0; the look-up id "H" + I; MSC "msc1", MCC 240 and MNC 01
             unless M ends in 0001
  /batch     "OK"
  anything else  200 with the body "0"

Paths:
  /cookies   sets session cookies the way servers do today
  /echo      answers with the cookies it read from the Cookie header
  /chunked   a chunked body of 4, 5 and 0 bytes
  /nolength  a body without length, then the close

POST to a path with "/plugin/" in it plays a plug-in web service when the
environment names a directory in ZEK_STUB_DIR: the body is saved as
<function>.<n>.json (n from 1), and the answer is <function>.reply (empty
when absent) with the status in <function>.status (200 when absent); while
<function>.hang exists the answer waits for it to go.
"""
import http.cookies
import http.server
import os
import re
import ssl
import sys
import threading
import time

# Bodies of concurrent requests are numbered one at a time.
RECORDING = threading.Lock()

import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def answer(self, body, headers=()):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/cookies":
            self.answer(b"set", [
                ("Set-Cookie", "sid=abc123; Expires=Wed, 09 Jun 2038 10:18:14 GMT; Path=/; HttpOnly"),
                ("Set-Cookie", "tok=xyz; Path=/; Secure"),
            ])
        elif self.path == "/echo":
            jar = http.cookies.SimpleCookie()
            jar.load(self.headers.get("Cookie", ""))
            pairs = ",".join(name + "=" + morsel.value for name, morsel in sorted(jar.items()))
            self.answer(("cookie=" + pairs).encode())
        elif self.path == "/chunked" and self.protocol_version == "HTTP/1.1":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n")
        elif self.path == "/nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the close")
            self.close_connection = True
        else:
            self.send_error(404)


    def do_POST(self):
        folder = os.environ.get("ZEK_STUB_DIR")
        if folder is None or "/plugin/" not in self.path:
            self.send_error(404)
            return
        function = self.path.rsplit("/", 1)[1]
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with RECORDING:
            n = 1
            while os.path.exists(os.path.join(folder, "%s.%d.json" % (function, n))):
                n += 1
            with open(os.path.join(folder, "%s.%d.json.tmp" % (function, n)), "wb") as f:
                f.write(body)
            os.rename(os.path.join(folder, "%s.%d.json.tmp" % (function, n)),
                      os.path.join(folder, "%s.%d.json" % (function, n)))
        deadline = time.monotonic() + 60
        while os.path.exists(os.path.join(folder, function + ".hang")) and time.monotonic() < deadline:
            time.sleep(0.05)

        def read(name, default):
            try:
                with open(os.path.join(folder, function + name), "rb") as f:
                    return f.read()
            except OSError:
                return default
        status = int(read(".status", b"200"))
        reply = read(".reply", b"")
        self.send_response(status)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = {}
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode("latin-1") if length > 0 else ""
        def word(text):
            return text.replace("%", "%25").replace(" ", "%20").replace("\n", "%0A").replace("\r", "%0D") or "-"
        line = "req conn=%d method=%s close=%d auth=%s path=%s body=%s" % (
            self.client_address[1], self.command,
            1 if self.headers.get("Connection", "").lower() == "close" else 0,
            word(self.headers.get("Authorization", "")), word(self.path), word(body))
        with Recorder.lock:
            print(line, flush=True)
        text = self.path + " " + urllib.parse.unquote_plus(body)
        if "stallonce" in text and self.first_time("stall " + text):
            self.connection.settimeout(60)
            try:
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        status, answer = self.choose(text)
        payload = answer.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        if "hangup" in text:
            self.wfile.flush()
            self.close_connection = True

    def first_time(self, key):
        with Recorder.lock:
            first = key not in Recorder.seen
            Recorder.seen[key] = True
        return first

    def choose(self, text):
        once = re.search(r"once(\d{3})", text)
        if once:
            with Recorder.lock:
                first = text not in Recorder.seen
                Recorder.seen[text] = True
            if first:
                return int(once.group(1)), "error"
        reply = re.search(r"reply(\d{3})", text)
        if reply:
            return int(reply.group(1)), "error"
        if self.path.startswith("/hlr"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            msisdn = query.get("msisdn", [""])[0]
            status = "0"
            for ending, code in (("241", "241"), ("0009", "9"), ("0005", "5")):
                if msisdn.endswith(ending):
                    status = code
            network = "" if msisdn.endswith("0001") else "||msc1|240|01"
            return 200, status + "|OK|H" + query.get("id", [""])[0] + "|" + msisdn + "|46" + network + "\n"
        if self.path.startswith("/batch"):
            return 200, "OK"
        return 200, "0"

    do_GET = handle_any
    do_POST = handle_any


def main():
    if sys.argv[2] == "record":
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    else:
        Handler.protocol_version = sys.argv[2]
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
