#!/usr/bin/env python3
"""A small MMS centre for outgoing MMS connectors, on Python's http.server.

Usage: mmsc_peer.py PORTFILE
Listens on a free loopback port (HTTP/1.1) and writes the port to
PORTFILE. Every request is printed as one line
"req conn=PORT path=P close=0|1 auth=A type=T parts=N text=X to=R
utf8=U subject=S pdu=P" (A the Authorization header, T the request's
Content-Type main value; N and X, for a MIME body, the number of leaf
parts and the octets of the first text/plain part as Latin-1, U that
part's text as Python's email package reads it by its charset, in UTF-8
in hex, R the first Number and S the Subject (UTF-8 in hex) of an MM7
document, P an MM1 body in hex; "-" for none; blanks percent-encoded),
then answered by its path:
  /mm1ok      an M-Send.conf with status Ok and the Message-ID "MID-<n>"
  /mm1refused an M-Send.conf with status 130 (Error-message-format-corrupt)
  /eaif       200, no body, "X-Nokia-Mmsc-message-id: N-<n>"
  /mm7        an MM7 SubmitRsp with status 1000 and MessageID "M7-<n>"
  /mm7fault   500 with a SOAP fault of status 4006
  /pap        a PAP push-response with status 1001 and push id "P-<n>"
  anything else  404
"""
import email
import email.policy
import http.server
import itertools
import os
import sys
import threading
from xml.etree import ElementTree

COUNTER = itertools.count(1)
LOCK = threading.Lock()

# The submit response of the MM7 reader's tests, with a fresh MessageID.
SUBMIT_RSP = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mm7",
                               "submitrsp.xml")).read().replace("msg-0001", "M7-%d")

FAULT = """<?xml version="1.0"?>
<env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/"><env:Body><env:Fault>
<faultcode>env:Server</faultcode><faultstring>4006 Service Unavailable</faultstring>
</env:Fault></env:Body></env:Envelope>"""

PUSH_RSP = """<?xml version="1.0"?>
<pap><push-response push-id="P-%d"><response-result code="1001" desc="Accepted"/></push-response></pap>"""


def send_conf(status, message_id):
    pdu = b"\x8c\x81\x98T1\x00\x8d\x90\x92" + bytes([status])
    if message_id:
        pdu += b"\x8b" + message_id.encode() + b"\x00"
    return pdu


def word(text):
    return text.replace("%", "%25").replace(" ", "%20").replace("\n", "%0A").replace("\r", "%0D") or "-"


class Centre(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
        ctype = self.headers.get("Content-Type", "")
        parts, text, to, utf8, subject = "-", "-", "-", "-", "-"
        pdu = body.hex() if ctype.lower().startswith("application/vnd.wap.mms-message") else "-"
        if ctype.lower().startswith("multipart/"):
            message = email.message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body,
                                               policy=email.policy.default)
            leaves = [p for p in message.walk() if not p.is_multipart()]
            parts = str(len(leaves))
            for leaf in leaves:
                if leaf.get_content_type() == "text/xml":
                    doc = ElementTree.fromstring(leaf.get_payload(decode=True))
                    for e in doc.iter():
                        if e.tag.endswith("}Recipients"):
                            to = next((n.text for n in e.iter() if n.tag.endswith("}Number")), None) or "-"
                        if e.tag.endswith("}Subject"):
                            subject = (e.text or "").encode("utf-8").hex()
            for leaf in leaves:
                if leaf.get_content_type() == "text/plain":
                    text = leaf.get_payload(decode=True).decode("latin-1")
                    utf8 = leaf.get_content().encode("utf-8").hex()
                    break
        n = next(COUNTER)
        with LOCK:
            print("req conn=%d path=%s close=%d auth=%s type=%s parts=%s text=%s to=%s utf8=%s subject=%s pdu=%s" % (
                self.client_address[1], word(self.path),
                1 if self.headers.get("Connection", "").lower() == "close" or self.request_version == "HTTP/1.0" else 0,
                word(self.headers.get("Authorization", "")),
                word(ctype.split(";")[0].strip()), parts, word(text), word(to), utf8 or "-", subject or "-", pdu or "-"),
                flush=True)
        headers = []
        if self.path == "/mm1ok":
            status, payload = 200, send_conf(0x80, "MID-%d" % n)
            headers.append(("Content-Type", "application/vnd.wap.mms-message"))
        elif self.path == "/mm1refused":
            status, payload = 200, send_conf(0x82, "")
            headers.append(("Content-Type", "application/vnd.wap.mms-message"))
        elif self.path == "/eaif":
            status, payload = 200, b""
            headers.append(("X-Nokia-Mmsc-message-id", "N-%d" % n))
        elif self.path == "/mm7":
            status, payload = 200, (SUBMIT_RSP % n).encode()
            headers.append(("Content-Type", "text/xml"))
        elif self.path == "/mm7fault":
            status, payload = 500, FAULT.encode()
            headers.append(("Content-Type", "text/xml"))
        elif self.path == "/pap":
            status, payload = 202, (PUSH_RSP % n).encode()
            headers.append(("Content-Type", "application/xml"))
        else:
            status, payload = 404, b"no such centre"
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Centre)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


main()
