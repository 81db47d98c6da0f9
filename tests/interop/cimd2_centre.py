#!/usr/bin/env python3
"""A scripted CIMD2 message centre, written from the public CIMD2
description: a frame is STX, "<operation>:<packet number>", TAB, the
parameters as "<code>:<value>" each followed by TAB, two hex digits of
checksum (the sum of the octets from STX up to the last TAB) and ETX.
Listens on a loopback port it prints as "port <n>", answers login (01),
logout (02), submit (03) and alive (40) with their responses (51, 52, 53
with a service centre time stamp, 90), and prints every frame it takes as
"frame <opcode> <hex of the whole frame>"."""
import socket
import threading
import time

STX, ETX, TAB = 0x02, 0x03, b"\t"
ANSWERS = {b"01": b"51", b"02": b"52", b"03": b"53", b"40": b"90"}


def frame(op, pn, params=()):
    body = bytes([STX]) + op + b":" + pn + TAB + b"".join(p + TAB for p in params)
    return body + (b"%02X" % (sum(body) & 0xFF)) + bytes([ETX])


def serve(conn):
    buf = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return
        buf += chunk
        while bytes([ETX]) in buf:
            raw, buf = buf.split(bytes([ETX]), 1)
            raw = raw[raw.find(bytes([STX])):] + bytes([ETX])
            op, pn = raw[1:3], raw[4:7]
            print("frame %s %s" % (op.decode("latin-1"), raw.hex()), flush=True)
            if op not in ANSWERS:
                continue
            params = [b"060:" + time.strftime("%y%m%d%H%M%S").encode()] if op == b"03" else []
            conn.sendall(frame(ANSWERS[op], pn, params))
            if op == b"02":
                return


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
