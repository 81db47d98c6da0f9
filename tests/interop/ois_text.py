#!/usr/bin/env python3
"""Reads the SUBMITSM that ois_peer.py printed as a centre ("submit
trn=<n> msisdn=<addr> ... dcs=<n> ... options=<n> ... text=<hex>", on
stdin) as a handset would show their text: a text whose options have bit
1 set starts with its user data header; the parts of a message, joined by
their concatenation header, are decoded by the data coding scheme: GSM
03.38 unpacked septets (0), ISO-8859-1 (3) or UCS-2 (8). Prints "text
dest=<addr> dcs=<n> parts=<n> utf8=<hex>" per message."""
import sys

import smtext

messages = smtext.Messages()
for line in sys.stdin:
    if not line.startswith("submit trn="):
        continue
    f = dict(word.split("=", 1) for word in line.split()[1:])
    text = bytes.fromhex(f["text"])
    udh = text[:text[0] + 1] if int(f["options"]) & 2 else b""
    messages.add(f["msisdn"], udh, int(f["dcs"]), text[len(udh):])
for dest, dcs, total, parts in messages.complete():
    octets = b"".join(parts)
    if dcs == 8:
        text = octets.decode("utf-16-be")
    elif dcs == 3:
        text = octets.decode("latin-1")
    else:
        text = smtext.decode(octets)
    smtext.say_text(dest, dcs, total, text)
