#!/usr/bin/env python3
"""Reads the submissions (03) that cimd2_centre.py printed ("frame 03
<hex>", on stdin) through Wireshark's CIMD dissector (Debian text2pcap
and tshark) and prints each message's text as a handset would show it:
"text dest=<021> dcs=<030> parts=<n> utf8=<hex>", the parts joined by
their concatenation header (024), in the order their first part came.

User data binary (034) with a UCS-2 scheme is read as UTF-16BE. For user
data (033) tshark gives the GSM characters with each escape to the
extension table as ESC and the character's code, a character of the
special combinations outside ASCII as its ISO-8859-1 octet, and U+FFFD for
an octet it does not read; CIMD2 text carries the ISO-8859-1 characters
GSM lacks as their own octet, so each U+FFFD is the next such octet of
the frame's user data."""
import os
import subprocess
import sys
import tempfile

import smtext

FIELDS = ["cimd.da", "cimd.dcs", "cimd.udh", "cimd.ud", "cimd.udb", "_ws.malformed"]


def dissect(frames):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "f.txt"), "w") as f:
            for fr in frames:
                for at in range(0, len(fr), 16):
                    f.write("%06x %s\n" % (at, " ".join("%02x" % b for b in fr[at:at + 16])))
                f.write("\n")
        subprocess.run(["text2pcap", "-q", "-T", "5000,6000", os.path.join(d, "f.txt"), os.path.join(d, "f.pcap")],
                       check=True)
        args = ["tshark", "-r", os.path.join(d, "f.pcap"), "-d", "tcp.port==6000,cimd", "-T", "fields"]
        for field in FIELDS:
            args += ["-e", field]
        out = subprocess.run(args, check=True, capture_output=True).stdout
    return [dict(zip(FIELDS, line.split(b"\t"))) for line in out.split(b"\n") if line]


def user_data_octets(frame):
    for param in frame.split(b"\t"):
        if param.startswith(b"033:"):
            return param[4:]
    return b""


def text_of(shown, frame):
    """The characters of tshark's user data, completed from the frame."""
    raw = [o for o in user_data_octets(frame) if o >= 0xA0]
    text = shown.decode("utf-8", errors="surrogateescape")
    out = []
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "\x1b" and i + 1 < len(text):
            out.append(smtext.EXTENSION.get(ord(text[i + 1]), text[i + 1]))
            i += 2
            continue
        if "\udc80" <= ch <= "\udcff":
            out.append(chr(ord(ch) - 0xDC00))
        elif ch == "\ufffd":
            out.append(chr(raw.pop(0)) if raw else ch)
        else:
            out.append(ch)
        i += 1
    return "".join(out)


frames = [bytes.fromhex(line.split()[2]) for line in sys.stdin if line.startswith("frame 03 ")]
messages = smtext.Messages()
for frame, row in zip(frames, dissect(frames)):
    if row["_ws.malformed"]:
        print("malformed %s" % frame.hex())
    if row["cimd.udb"]:
        part = ("ucs2", bytes.fromhex(row["cimd.udb"].decode()))
    else:
        part = ("text", text_of(row["cimd.ud"], frame))
    messages.add(row["cimd.da"].decode(), bytes.fromhex(row["cimd.udh"].decode()), row["cimd.dcs"].decode(), part)
for dest, dcs, total, parts in messages.complete():
    if parts[0][0] == "ucs2":
        text = b"".join(p[1] for p in parts).decode("utf-16-be")
    else:
        text = "".join(p[1] for p in parts)
    smtext.say_text(dest, dcs, total, text)
