#!/usr/bin/env python3
"""Reads an HTTP request carrying an MM7 SOAP message with attachments
the way a VAS application would, with Python's own MIME reader.

Usage: mm7parts.py REQUEST SOAPFILE
REQUEST holds the raw request (head and body). Prints one line per leaf
part: "part TYPE ID NAME TEXT" ("-" for none; TEXT only for text/plain),
and writes the SOAP envelope (the text/xml part) to SOAPFILE.
"""
import email
import email.policy
import sys


def main():
    raw = open(sys.argv[1], "rb").read()
    head, _, body = raw.partition(b"\r\n\r\n")
    ctype = b""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-type":
            ctype = value.strip()
    message = email.message_from_bytes(b"Content-Type: " + ctype + b"\r\n\r\n" + body, policy=email.policy.default)
    print("top", message.get_content_type())
    for part in message.walk():
        if part.is_multipart():
            continue
        kind = part.get_content_type()
        if kind == "text/xml":
            open(sys.argv[2], "wb").write(part.get_payload(decode=True))
        text = part.get_payload(decode=True).decode("latin-1") if kind == "text/plain" else "-"
        print("part", kind, part.get("Content-ID", "-"), part.get_filename() or "-", text)


main()
