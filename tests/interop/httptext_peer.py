#!/usr/bin/env python3
"""A web service at the far end of an outgoing HTTP connector that reads
the text of each message as the keyword-parameter form says: the
parameters of the query string or of a form body, MESSAGE in the
character code of CHARCODE (unset or 3 ISO-8859-1, 32 UTF-8, 4 UCS-2 in
hex, 2 octets in hex), and the JSON form's "message" member as UTF-8.

Usage: httptext_peer.py
Listens on a free loopback port it prints as "port <n>", answers every
request 200 with the body "0", and prints for each
"got text dest=<DESTADDR> charcode=<n> utf8=<hex of the text in UTF-8>".
"""
import http.server
import json
import sys
import threading
import urllib.parse

CHARSETS = {0: "iso-8859-1", 3: "iso-8859-1", 32: "utf-8"}


def say(text):
    print(text, flush=True)


def text_of(params):
    charcode = int(params.get("CHARCODE", "0"))
    message = params.get("MESSAGE", "").encode("latin-1")
    if charcode == 4:
        return charcode, bytes.fromhex(message.decode("ascii")).decode("utf-16-be")
    if charcode == 2:
        return charcode, bytes.fromhex(message.decode("ascii")).decode("latin-1")
    return charcode, message.decode(CHARSETS[charcode])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.take(urllib.parse.urlsplit(self.path).query.encode("latin-1"), "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.take(body, self.headers.get("Content-Type", ""))

    def take(self, data, content_type):
        if content_type.startswith("application/json"):
            doc = json.loads(data.decode("utf-8"))
            dest, charcode, text = doc.get("destaddr", ""), 32, doc.get("message", "")
        else:
            # The octets of each value as sent; the charset is CHARCODE's.
            pairs = urllib.parse.parse_qsl(data.decode("latin-1"), encoding="latin-1", keep_blank_values=True)
            params = dict(pairs)
            dest = params.get("DESTADDR", "")
            charcode, text = text_of(params)
        say("got text dest=%s charcode=%d utf8=%s" % (dest, charcode, text.encode("utf-8").hex()))
        self.send_response(200)
        self.send_header("Content-Length", "1")
        self.end_headers()
        self.wfile.write(b"0")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
say("port %d" % server.server_address[1])
timer = threading.Timer(120, lambda: (say("timeout"), server.shutdown()))
timer.daemon = True
timer.start()
server.serve_forever()
sys.exit(0)
