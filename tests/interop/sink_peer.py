#!/usr/bin/env python3
"""A UCP/EMI or CIMD2 client written from the public protocol descriptions,
for testing zeksink: connects to 127.0.0.1 on the port of argv[2], plays the
scenario of argv[3] and prints one line per frame it receives:
  ucp <trn> <O|R> <op> <data>       (data: the fields up to the checksum)
  cimd2 <op> <trn> <field:value,...>
  frame <hex>                       (the whole frame, STX to ETX)
and "closed" when the peer closes the connection, "silent" when nothing
more came within the wait. Scenarios:
  ucp submit    operation 51 with NRq 1, transaction 07; waits for 2 frames
  ucp notify    six operation 53 notifications, then an operation 31
                alert; waits for the alert's result
  ucp alert     one operation 31 alert; waits for its result
  cimd2 submit  login and a submit with 056:1 and the addresses; after 3
                frames a logout; waits for the connection to close
  cimd2 submitsat  the same, the logout after 4 frames (with a reply)
  cimd2 alive   login, then alive (40); waits for the connection to close
  stop          the letters e, x, i, t among other bytes, no STX
"""
import socket
import sys
import time

STX, ETX = b"\x02", b"\x03"


def checksum(body):
    return b"%02X" % (sum(body) & 0xFF)


def ucp_frame(trn, o_r, op, fields):
    data = "/".join(fields) + "/"
    length = 2 + 1 + 5 + 1 + 1 + 1 + 2 + 1 + len(data) + 2
    body = ("%02d/%05d/%s/%02d/" % (trn, length, o_r, op) + data).encode("latin-1")
    return STX + body + checksum(body) + ETX


def ucp_51(trn):
    fields = [""] * 33
    fields[0] = "46700000001"   # AdC
    fields[1] = "46711111111"   # OAdC
    fields[3] = "1"             # NRq
    fields[18] = "3"            # MT
    fields[20] = "4869"         # Msg
    return ucp_frame(trn, "O", 51, fields)


def ucp_53(trn):
    fields = [""] * 33
    fields[0] = "46711111111"
    fields[1] = "46700000001"
    fields[14] = "141226120000"
    fields[15] = "0"
    fields[16] = "000"
    fields[17] = "141226120100"
    fields[18] = "3"
    return ucp_frame(trn, "O", 53, fields)


def cimd2_frame(op, trn, fields):
    body = b"%02d:%03d\t" % (op, trn)
    for no, value in fields:
        body += b"%03d:%s\t" % (no, value.encode("latin-1"))
    return STX + body + checksum(STX + body) + ETX


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def frame(self, wait):
        """The next STX..ETX frame, or None after wait seconds or a close."""
        until = time.time() + wait
        while True:
            start = self.buf.find(STX)
            end = self.buf.find(ETX, start + 1) if start >= 0 else -1
            if end >= 0:
                frame = self.buf[start:end + 1]
                self.buf = self.buf[end + 1:]
                return frame
            left = until - time.time()
            if left <= 0 or self.closed:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            except ConnectionError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buf += chunk


def show(proto, frame):
    print("frame " + frame.hex(), flush=True)
    text = frame[1:-1].decode("latin-1")
    if proto == "ucp":
        parts = text.split("/")
        print("ucp %s %s %s %s" % (parts[0], parts[2], parts[3], "/".join(parts[4:-1]) + "/"), flush=True)
    else:
        head, _, rest = text.partition("\t")
        op, _, trn = head.partition(":")
        fields = [f for f in rest.split("\t")[:-1]]
        print("cimd2 %s %s %s" % (op, trn, ",".join(fields)), flush=True)


def collect(proto, reader, count, wait=10.0, until_trn=None):
    got = 0
    while count is None or got < count:
        frame = reader.frame(wait)
        if frame is None:
            print("closed" if reader.closed else "silent", flush=True)
            return
        show(proto, frame)
        got += 1
        if until_trn is not None and frame[1:3].decode() == until_trn:
            return


def main():
    port, scenario = int(sys.argv[2]), sys.argv[3]
    proto = sys.argv[1]
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    reader = Reader(sock)
    if proto == "stop":
        sock.sendall(b"\r\nmessage xx!i\r\nt")
        print("sent", flush=True)
        return
    if proto == "ucp" and scenario == "submit":
        sock.sendall(ucp_51(7))
        collect(proto, reader, 2)
    elif proto == "ucp" and scenario == "notify":
        for trn in range(1, 7):
            sock.sendall(ucp_53(trn))
        sock.sendall(ucp_frame(7, "O", 31, ["46700000001", "0539"]))
        collect(proto, reader, None, until_trn="07")
    elif proto == "ucp" and scenario == "alert":
        sock.sendall(ucp_frame(12, "O", 31, ["46700000001", "0539"]))
        collect(proto, reader, 1)
    elif proto == "cimd2" and scenario in ("submit", "submitsat"):
        sock.sendall(cimd2_frame(1, 1, [(10, "zek"), (11, "pw")]))
        sock.sendall(cimd2_frame(3, 3, [(21, "46700000001"), (23, "46711111111"), (33, "Hi"), (56, "1")]))
        collect(proto, reader, 3 if scenario == "submit" else 4)
        sock.sendall(cimd2_frame(2, 5, []))
        collect(proto, reader, None)
    elif proto == "cimd2" and scenario == "alive":
        sock.sendall(cimd2_frame(1, 1, [(10, "zek"), (11, "pw")]))
        sock.sendall(cimd2_frame(40, 3, []))
        collect(proto, reader, None)
    sock.close()


if __name__ == "__main__":
    main()
