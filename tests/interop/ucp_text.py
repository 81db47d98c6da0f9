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

import smtext


def xser(text):
    raw = bytes.fromhex(text)
    elements = {}
    i = 0
    while i + 2 <= len(raw):
        kind, length = raw[i], raw[i + 1]
        elements[kind] = raw[i + 2:i + 2 + length]
        i += 2 + length
    return elements


def decode(octets, dcs):
    if dcs == 8:
        return octets.decode("utf-16-be")
    if dcs == 3:
        return octets.decode("latin-1")
    return smtext.decode(octets)


messages = smtext.Messages()
for line in sys.stdin:
    if not line.startswith("got 51 "):
        continue
    fields = line.rstrip("\n").split(" ", 3)[3].split("/")
    elements = xser(fields[30])
    messages.add(fields[0], elements.get(1, b""), elements.get(2, b"\x00")[0], bytes.fromhex(fields[20]))
for dest, dcs, total, parts in messages.complete():
    smtext.say_text(dest, dcs, total, decode(b"".join(parts), dcs))
