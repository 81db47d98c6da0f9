#!/usr/bin/env python3
"""Idle clients against zekd's listeners: starts a zekd (the release build
unless --zekd names another) with an SMPP and an HTTP listener of 4
instances each, opens --idle silent connections from 127.0.0.1 to each,
and then measures how long a good client from the same address waits for
its answer (an SMPP bind, an HTTP request), and how much zekd's resident
memory grew per held connection."""
import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_port(port, limit=30):
    until = time.time() + limit
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def read_some(s, limit):
    s.settimeout(limit)
    try:
        return s.recv(4096)
    except OSError:
        return b""


def smpp_bind_wait(port, limit):
    body = b"alice\0secret\0\0" + bytes([0x34, 0, 0]) + b"\0"
    start = time.time()
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.sendall(struct.pack(">IIII", 16 + len(body), 9, 0, 1) + body)
    got = read_some(s, limit)
    s.close()
    return time.time() - start if len(got) >= 16 else None


def http_wait(port, limit):
    start = time.time()
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.sendall(b"GET /nothing HTTP/1.0\r\n\r\n")
    got = read_some(s, limit)
    s.close()
    return time.time() - start if got.startswith(b"HTTP/") else None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--zekd", default=os.path.join(here, "../../build/release/src/program/zekd"))
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--limit", type=float, default=60.0)
    a = ap.parse_args()
    d = tempfile.mkdtemp(prefix="zek-gateload")
    smpp, http = free_port(), free_port()
    with open(os.path.join(d, "users"), "w") as f:
        f.write("alice secret\n")
    with open(os.path.join(d, "server.cfg"), "w") as f:
        f.write(f"LOGLEVEL=WARNING\nSPOOLDIR=spool\nSHMKEY=0x{(os.getpid() & 0xFFFFFF) | 0x5A000000:08X}\n"
                f"CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:{smpp}\n"
                f"USERS=users\nLOGINTIMEOUT=600\n>\n"
                f"CONNECTOR httpin <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:{http}\n"
                f"LOGINTIMEOUT=600\n>\n")
    os.mkdir(os.path.join(d, "log"))
    env = dict(os.environ, ZEKDIR=d, ZEKLOGDIR=os.path.join(d, "log"))
    server = subprocess.Popen([a.zekd, "--fg"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    idle = []
    try:
        if not (wait_port(smpp) and wait_port(http)):
            sys.exit("zekd did not listen")
        time.sleep(1)
        before = rss_kib(server.pid)
        for port in (smpp, http):
            for _ in range(a.idle):
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        time.sleep(2)
        after = rss_kib(server.pid)
        bind = smpp_bind_wait(smpp, a.limit)
        request = http_wait(http, a.limit)
        print(f"idle connections: {a.idle} per listener, {len(idle)} in all")
        print(f"SMPP bind answered in: {'%.3f s' % bind if bind is not None else 'no answer'}")
        print(f"HTTP request answered in: {'%.3f s' % request if request is not None else 'no answer'}")
        print(f"zekd RSS: {before} KiB before, {after} KiB with them held, "
              f"{(after - before) * 1024 / max(len(idle), 1):.0f} bytes per connection")
    finally:
        for s in idle:
            s.close()
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(60)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
