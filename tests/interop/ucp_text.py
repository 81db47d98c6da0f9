#!/usr/bin/env python3
"""Reads the operations 51 that ucp_centre.py printed ("got 51 trn=<n>
<fields>", on stdin) as a handset would show their text, from the public
EMI description: AdC is field 1, MT field 19, Msg field 21 (hex), XSer
field 31 (elements of type, length and value; 01 the user data header,
02 the data coding scheme). The parts of a message, joined by their
concatenation header, are decoded by the scheme: GSM 03.38 (0), ISO-8859-1
(3) or UCS-2 (8). Prints "text dest=<AdC> dcs=<n> parts=<n> utf8=<hex>"
per message, in the order their first part came."""
import sys

import gsm0338


def xser(text):
    raw = bytes.fromhex(text)
    elements = {}
    i = 0
    while i + 2 <= len(raw):
        kind, length = raw[i], raw[i + 1]
        elements[kind] = raw[i + 2:i + 2 + length]
        i += 2 + length
    return elements


def concat(udh):
    i = 1
    while i + 1 < len(udh):
        iei, length, v = udh[i], udh[i + 1], udh[i + 2:i + 2 + udh[i + 1]]
        if iei == 0x00 and length == 3:
            return "u%d" % v[0], v[1], v[2]
        if iei == 0x08 and length == 4:
            return "u%d" % ((v[0] << 8) | v[1]), v[2], v[3]
        i += 2 + length
    return None, 1, 1


def decode(octets, dcs):
    if dcs == 8:
        return octets.decode("utf-16-be")
    if dcs == 3:
        return octets.decode("latin-1")
    return gsm0338.decode(octets)


messages = {}
order = []
for line in sys.stdin:
    if not line.startswith("got 51 "):
        continue
    fields = line.rstrip("\n").split(" ", 3)[3].split("/")
    dest, msg, elements = fields[0], bytes.fromhex(fields[20]), xser(fields[30])
    dcs = elements.get(2, b"\x00")[0]
    ref, total, seq = concat(elements.get(1, b""))
    key = (dest, ref if ref is not None else len(order))
    if key not in messages:
        messages[key] = {"dcs": dcs, "total": total, "parts": {}}
        order.append(key)
    messages[key]["parts"][seq] = msg
for key in order:
    m = messages[key]
    if len(m["parts"]) < m["total"]:
        continue
    octets = b"".join(m["parts"][s] for s in sorted(m["parts"]))
    text = decode(octets, m["dcs"])
    print("text dest=%s dcs=%d parts=%d utf8=%s" % (key[0], m["dcs"], m["total"], text.encode("utf-8").hex()))
