#!/usr/bin/env python3
"""A scripted UCP/EMI message centre, written from the public EMI
description: it listens on a loopback port (printed as "port N"; a
"port=N" argument chooses it), takes
log-ins (60) and keep-alives (31), acknowledges each 51 with its own
time stamp and answers each 56 with ACK, or with NACK 27 when started
with "nack56". Started with "hold", it holds its answers to 51 until the
session has been silent for 300 ms, then answers all it holds and prints
"outstanding N" with their number. Every operation it receives is
printed as "got OT trn=TRN f1/f2/..." so that a test can wait for it."""
import socket
import sys
import threading
import time

STX, ETX = b"\x02", b"\x03"


def checksum(text):
    return "%02X" % (sum(text.encode("latin-1")) & 0xFF)


def frame(trn, kind, ot, data):
    length = 16 + len(data)
    text = "%s/%05d/%s/%s/%s" % (trn, length, kind, ot, data)
    return STX + (text + checksum(text)).encode("latin-1") + ETX


def answer(ot, fields, stamp, nack56):
    if ot == "51":
        return "A//%s:%s/" % (fields[0], stamp)
    if ot == "56" and nack56:
        return "N/27//"
    if ot in ("31", "60"):
        return "A//"
    return "A///"


def serve(conn, nack56, hold):
    buf = b""
    count = 0
    held = []
    if hold:
        conn.settimeout(0.3)
    while True:
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            if held:
                print("outstanding %d" % len(held), flush=True)
                conn.sendall(b"".join(held))
                held = []
            continue
        if not chunk:
            return
        buf += chunk
        while ETX in buf:
            raw, buf = buf.split(ETX, 1)
            text = raw[raw.find(STX) + 1:].decode("latin-1")
            parts = text.split("/")
            if len(parts) < 5 or parts[2] != "O":
                continue
            trn, ot = parts[0], parts[3]
            fields = parts[4:-1]
            print("got %s trn=%s %s" % (ot, trn, "/".join(fields)), flush=True)
            count += 1
            stamp = time.strftime("%d%m%y%H%M", time.localtime()) + "%02d" % (count % 60)
            reply = frame(trn, "R", ot, answer(ot, fields, stamp, nack56))
            if hold and ot == "51":
                held.append(reply)
            else:
                conn.sendall(reply)


def main():
    nack56 = "nack56" in sys.argv[1:]
    hold = "hold" in sys.argv[1:]
    port = 0
    for arg in sys.argv[1:]:
        if arg.startswith("port="):
            port = int(arg[5:])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, nack56, hold), daemon=True).start()


if __name__ == "__main__":
    main()
