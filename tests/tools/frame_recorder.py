#!/usr/bin/env python3
"""A canned message centre for zeksend that records what it is sent:
listens on a loopback port it prints as "port <n>", prints every frame
(STX to ETX) it receives as "frame <hex>" and answers each with a
positive result of argv[1]'s protocol, written from the frame formats
alone: "ucp" (a 51 ACK) or "cimd2" (the response, operation + 50). With
argv[2] "report" a CIMD2 answer is followed by a status report (operation
23, status code 4). With "queued" in argv[2] (modes separated by ","),
a message held for the user comes before the answer to a submission: a
UCP operation 52, a CIMD2 operation 20, each with a number of the
centre's own. Serves every session until stopped."""
import socket
import sys
import threading

PROTOCOL = sys.argv[1]
MODES = sys.argv[2].split(",") if len(sys.argv) > 2 else []
REPORT = "report" in MODES
QUEUED = "queued" in MODES


def checksum(text):
    return ("%02X" % (sum(text) & 0xFF)).encode()


def ucp_frame(trn, data):
    head = trn + b"/" + ("%05d" % (len(trn) + 1 + 5 + len(data) + 2)).encode()
    text = head + data
    return b"\x02" + text + checksum(text) + b"\x03"


def queued(body):
    """The message held for the user, before the answer to a submission."""
    if not QUEUED:
        return b""
    if PROTOCOL == "ucp":
        if body[11:13] != b"51":
            return b""
        fields = [b""] * 33
        fields[0], fields[1], fields[14], fields[18] = b"12345", b"4670009999", b"261214110000", b"3"
        fields[20] = b"queued for you".hex().upper().encode()
        return ucp_frame(b"00", b"/O/52/" + b"/".join(fields) + b"/")
    if body[0:2] != b"03":
        return b""
    text = b"\x0220:002\t021:12345\t023:4670009999\t060:261214110000\t033:queued for you\t"
    return text + checksum(text) + b"\x03"


def answer(frame):
    body = frame[1:-1]
    if PROTOCOL == "ucp":
        return queued(body) + ucp_frame(body[0:2], b"/R/" + body[11:13] + b"/A//4670000001:261214120000/")
    operation, trn = body[0:2], body[3:6]
    text = b"\x02" + ("%02d" % (int(operation) + 50)).encode() + b":" + trn + b"\t060:261214120000\t"
    out = queued(body) + text + checksum(text) + b"\x03"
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
