#!/usr/bin/env python3
"""A canned message centre for zeksend that records what it is sent:
listens on a loopback port it prints as "port <n>", prints every frame
(STX to ETX) it receives as "frame <hex>" and answers each with a
positive result of argv[1]'s protocol, written from the frame formats
alone: "ucp" (a 51 ACK) or "cimd2" (the response, operation + 50). With
argv[2] "report" a CIMD2 answer is followed by a status report (operation
23, status code 4). Serves every session until stopped."""
import socket
import sys
import threading

PROTOCOL = sys.argv[1]
REPORT = len(sys.argv) > 2 and sys.argv[2] == "report"


def checksum(text):
    return ("%02X" % (sum(text) & 0xFF)).encode()


def answer(frame):
    body = frame[1:-1]
    if PROTOCOL == "ucp":
        trn = body[0:2]
        data = b"/R/" + body[11:13] + b"/A//4670000001:261214120000/"
        head = trn + b"/" + ("%05d" % (8 + len(data) + 2)).encode()
        text = head + data
        return b"\x02" + text + checksum(text) + b"\x03"
    operation, trn = body[0:2], body[3:6]
    text = b"\x02" + ("%02d" % (int(operation) + 50)).encode() + b":" + trn + b"\t060:261214120000\t"
    out = text + checksum(text) + b"\x03"
    if REPORT:
        text = b"\x0223:001\t021:4670000001\t060:261214120000\t061:4\t063:261214120005\t"
        out += text + checksum(text) + b"\x03"
    return out


def serve(conn):
    buf = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buf += data
            while b"\x03" in buf:
                frame, buf = buf.split(b"\x03", 1)
                frame = frame[frame.find(b"\x02"):] + b"\x03"
                print("frame " + frame.hex(), flush=True)
                conn.sendall(answer(frame))
    except OSError:
        pass
    conn.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
print("port %d" % server.getsockname()[1], flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
