#!/usr/bin/env python3
"""A canned XLP server for the command-line tools, written from the frame
format alone: STX, the operation number in three digits, LF; one line a
option ("kkk:value", LF); ETX.

Listens on a loopback port it prints as "port <n>". argv[1] is a JSON
object: operation number (as text) to the list of [key, value] pairs of
its reply (the reply's operation is the request's plus 100); an
operation given the value null is never answered; one not named is
answered with RETCODE 0. Each request prints as
"got <op> <key>=<value> ..." (values as sent) and each end of a session
as "closed". Serves every session until stopped.
"""
import json
import socket
import sys
import threading

STX, ETX = b"\x02", b"\x03"


def frames(conn):
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while ETX in buf:
            frame, buf = buf.split(ETX, 1)
            frame = frame[frame.find(STX) + 1:]
            lines = frame.split(b"\n")
            yield int(lines[0] or b"0"), [line.split(b":", 1) for line in lines[1:] if b":" in line]


def encode(op, options):
    body = "".join("%03d:%s\n" % (int(k), v) for k, v in options)
    return STX + ("%03d\n" % op).encode() + body.encode("latin-1") + ETX


def serve(conn, replies):
    try:
        for op, options in frames(conn):
            shown = " ".join("%d=%s" % (int(k), v.decode("latin-1")) for k, v in options)
            print("got %d %s" % (op, shown), flush=True)
            reply = replies.get(str(op), [[40, "0"]])
            if reply is None:
                continue
            conn.sendall(encode(op + 100, reply))
    except OSError:
        pass
    finally:
        print("closed", flush=True)
        conn.close()


def main():
    replies = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print("port %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, replies), daemon=True).start()


if __name__ == "__main__":
    main()
