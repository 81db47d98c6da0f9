#!/usr/bin/env python3
"""A scripted OIS peer, written from the frame layout alone: a 10-byte
little-endian header (transaction number, response flag, operation code,
two zero bytes, body length) and positional parameters.

    ois_peer.py centre
        Listens on a loopback port it prints as "port <n>" and serves one
        connection as a message centre: LOGIN is answered with RESULT 0
        ("login user=<name> password=<6 bytes, quoted>"), every SUBMITSM
        with RESULT 0, SMSCREFNO 0x80000011 and ACCEPTTIME
        ("submit <field>=<value> ..."). After the first SUBMITSM it sends
        a DELIVERSM of "Hi" with a line feed, escaped and packed, and
        prints "deliver answered result=<n>".
    ois_peer.py client <port> <user> <password>
        Connects to a gateway's incoming connector, sends SUBMITSM before
        its LOGIN ("early result=<n>"), logs in ("login result=<n>"),
        sends a frame with an address length of 1 and one whose fields
        run past its body (neither is answered), ENQUIRESM ("enquire
        op=<n> len=<n>"), then a SUBMITSM ("submit result=<n>
        refno=<n> time=<text>"), then waits for a DELIVERSM
        ("deliver <field>=<value> ...") and answers it.

Every line is flushed at once; "done" ends a script, "timeout" a wait
that ran out.
"""
import socket
import struct
import sys

TIMEOUT = 20
ACCEPT_TIMEOUT = 300


def say(text):
    print(text, flush=True)


def frame(trn, flag, op, body):
    return struct.pack('<IBBHH', trn, flag, op, 0, len(body)) + body


def read_exact(sock, n):
    out = b''
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_frame(sock):
    head = read_exact(sock, 10)
    trn, flag, op, _, length = struct.unpack('<IBBHH', head)
    return trn, flag, op, read_exact(sock, length)


def address(digits, ton=1, npi=1):
    return bytes([len(digits) + 2, 0x80 | (ton << 4), npi]) + digits


class Cursor:
    def __init__(self, body):
        self.body = body
        self.at = 0

    def take(self, n):
        part = self.body[self.at:self.at + n]
        if len(part) != n:
            raise ValueError('short body')
        self.at += n
        return part

    def int(self, n):
        return int.from_bytes(self.take(n), 'little')

    def address(self):
        n = self.int(1)
        raw = self.take(n)
        return (raw[0] >> 4) & 7, raw[1] & 15, raw[2:].decode('latin-1')


def pack_septets(chars):
    bits = 0
    nbits = 0
    out = bytearray()
    for c in chars:
        bits |= (c & 0x7F) << nbits
        nbits += 7
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def unpack_septets(octets, count):
    value = int.from_bytes(octets, 'little')
    return bytes((value >> (7 * i)) & 0x7F for i in range(count))


def submit_body(dest, text):
    return (address(dest) + bytes([2]) + struct.pack('<I', 0x80000005) + bytes([1]) + address(b'4612345') +
            bytes([0, 0, 0, 0, 8, len(text), len(text)]) + text + struct.pack('<H', 0))


def describe_submit(body):
    c = Cursor(body)
    f = {}
    f['dton'], f['dnpi'], f['msisdn'] = c.address()
    f['dup'] = c.int(1)
    f['smerefno'] = c.int(4)
    f['priority'] = c.int(1)
    f['oton'], f['onpi'], f['orig'] = c.address()
    f['vptype'] = c.int(1)
    if f['vptype'] == 2:
        f['vprel'] = c.int(1)
    f['dcs'] = c.int(1)
    f['srr'] = c.int(1)
    f['pid'] = c.int(1)
    f['options'] = c.int(1)
    f['sizec'] = c.int(1)
    f['text'] = c.take(c.int(1)).hex()
    f['sublogical'] = c.int(2)
    f['rest'] = len(body) - c.at
    return ' '.join('%s=%s' % kv for kv in f.items())


def describe_deliver(body):
    c = Cursor(body)
    f = {}
    f['dton'], f['dnpi'], f['msisdn'] = c.address()
    f['smscrefno'] = c.int(4)
    f['oton'], f['onpi'], f['orig'] = c.address()
    f['dcs'] = c.int(1)
    f['pid'] = c.int(1)
    f['info'] = c.int(1)
    f['sizec'] = c.int(1)
    packed = c.take(c.int(1))
    f['text'] = unpack_septets(packed, f['sizec']).decode('ascii')
    f['accept'] = c.take(14).decode('latin-1')
    f['invoke'] = c.take(14).decode('latin-1')
    f['rest'] = len(body) - c.at
    return ' '.join('%s=%s' % kv for kv in f.items())


def centre():
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(1)
    # The gateway connects once it has a message for the centre, which on
    # a loaded machine may take longer than a frame's wait.
    server.settimeout(ACCEPT_TIMEOUT)
    say('port %d' % server.getsockname()[1])
    sock, _ = server.accept()
    sock.settimeout(TIMEOUT)
    delivered = False
    while True:
        trn, flag, op, body = read_frame(sock)
        if flag == 0 and op == 13:
            n = body[0]
            say('login user=%s password=%r' % (body[1:1 + n].decode(), body[1 + n:].decode()))
            sock.sendall(frame(trn, 1, 13, bytes([0])))
        elif flag == 0 and op == 0:
            say('submit trn=%d %s' % (trn, describe_submit(body)))
            sock.sendall(frame(trn, 1, 0, bytes([0]) + struct.pack('<I', 0x80000011) + b'20261214120000'))
            if not delivered:
                delivered = True
                text = b'Hi^J'
                deliver = (address(b'4612345') + struct.pack('<I', 0x80000012) + address(b'4670000999') +
                           bytes([0, 0, 1, len(text)]) + bytes([len(pack_septets(text))]) + pack_septets(text) +
                           b'20261214120000' * 2)
                sock.sendall(frame(0x80000001, 0, 9, deliver))
        elif flag == 1 and op == 9:
            say('deliver answered result=%d' % body[0])
            say('done')
        else:
            say('other flag=%d op=%d len=%d' % (flag, op, len(body)))


def client(port, user, password):
    sock = socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT)
    sock.sendall(frame(1, 0, 0, submit_body(b'4670000001', b'early')))
    trn, flag, op, body = read_frame(sock)
    say('early result=%d' % body[0])
    pw = password.encode().ljust(6)[:6]
    sock.sendall(frame(2, 0, 13, bytes([len(user)]) + user.encode() + pw))
    trn, flag, op, body = read_frame(sock)
    say('login result=%d' % body[0])
    sock.sendall(frame(3, 0, 0, bytes([1, 0x91]) + submit_body(b'4670000001', b'bad')))
    cut = submit_body(b'4670000001', b'cut')
    sock.sendall(frame(4, 0, 0, cut[:len(cut) - 6]))
    sock.sendall(frame(5, 0, 5, b''))
    trn, flag, op, body = read_frame(sock)
    say('enquire trn=%d op=%d len=%d' % (trn, op + 100 * flag, len(body)))
    sock.sendall(frame(0x80000006, 0, 0, submit_body(b'4670000001', b'Hello OIS')))
    trn, flag, op, body = read_frame(sock)
    c = Cursor(body)
    result = c.int(1)
    refno = c.int(4) if result == 0 else 0
    time = c.take(14).decode() if result == 0 else ''
    say('submit trn=%d result=%d refno=%d time=%s' % (trn, result, refno, time))
    trn, flag, op, body = read_frame(sock)
    if flag == 0 and op == 9:
        say('deliver %s' % describe_deliver(body))
        sock.sendall(frame(trn, 1, 9, bytes([0])))
    else:
        say('other flag=%d op=%d len=%d' % (flag, op, len(body)))
    say('done')
    try:
        read_frame(sock)
    except (EOFError, OSError):
        pass


def main():
    try:
        if sys.argv[1] == 'centre':
            centre()
        else:
            client(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    except socket.timeout:
        say('timeout')
    except EOFError:
        say('closed')


if __name__ == '__main__':
    main()
