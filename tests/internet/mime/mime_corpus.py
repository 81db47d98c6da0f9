#!/usr/bin/env python3
"""Writes a corpus of MIME mails with python3's email package into the
directory given, and for each mail NAME.eml the parse python makes of it as
NAME.tree: one line for the subject (its UTF-8 bytes in hexadecimal), then one line per part, indented by depth:
type|name|content-id|disposition|start, and for a leaf |decoded bytes in
hexadecimal. With --tree FILE it prints the part lines of one mail."""
import email
import email.charset
import email.policy
import os
import sys
from email.header import Header, decode_header, make_header
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

PNG = bytes(range(256)) * 3


def qp_text(text, charset):
    cs = email.charset.Charset(charset)
    cs.body_encoding = email.charset.QP
    part = MIMEText("", "plain")
    part.set_payload(text.encode(charset), charset=cs)
    return part


def named(part, name, cid=None, disposition=True):
    if disposition:
        part.add_header("Content-Disposition", "attachment", filename=name)
    else:
        part.set_param("name", name)
    if cid:
        part["Content-ID"] = cid
    return part


def mails():
    m = MIMEText("hello\nworld\n", "plain", "us-ascii")
    m["Subject"] = "plain text"
    yield "plain", m

    m = MIMEMultipart("mixed")
    m["Subject"] = Header("Grüße aus Köln", "utf-8")
    m.attach(MIMEText("first part\n", "plain", "us-ascii"))
    m.attach(named(MIMEImage(PNG, "png"), "photo.png"))
    yield "mixed", m

    alt = MIMEMultipart("alternative")
    alt.attach(MIMEText("plain body\n", "plain", "us-ascii"))
    alt.attach(MIMEText("<p>html body</p>\n", "html", "us-ascii"))
    m = MIMEMultipart("mixed")
    m["Subject"] = Header("café crème", "iso-8859-1")
    m.attach(alt)
    m.attach(named(MIMEApplication(b"\x00\x01binary\xff", "pdf"), "doc.pdf"))
    m.attach(MIMEText("after the alternative\n", "plain", "us-ascii"))
    yield "nested", m

    m = MIMEMultipart("related", type="application/smil", start="<smil>")
    smil = MIMEBase("application", "smil")
    smil.set_payload("<smil><body><par><img src=\"cid:img\"/></par></body></smil>\n")
    m.attach(named(smil, "pres.smil", "<smil>", disposition=False))
    m.attach(named(MIMEImage(PNG[:100], "gif"), "img.gif", "<img>"))
    m.attach(named(qp_text("Hyvää päivää = hello\n", "utf-8"), "text.txt", "<text>"))
    yield "related", m

    m = MIMEMultipart("mixed")
    m.attach(qp_text("déjà vu, " * 20 + "end", "iso-8859-1"))
    m.attach(MIMEText("base64 body ✓\n", "plain", "utf-8"))
    m.attach(named(MIMEApplication(b"x" * 500), "long name with spaces.bin"))
    yield "encodings", m

    m = MIMEMultipart("mixed", boundary="b" * 300)
    m["Subject"] = "long boundary"
    m.attach(MIMEText("one\n", "plain", "us-ascii"))
    m.attach(MIMEText("two\n", "plain", "us-ascii"))
    yield "longboundary", m

    m = MIMEMultipart("mixed")
    inner = MIMEMultipart("mixed")
    inner.attach(MIMEText("deep\n", "plain", "us-ascii"))
    inner.attach(MIMEText("", "plain", "us-ascii"))
    m.attach(inner)
    m.attach(MIMEText("outer\n", "plain", "us-ascii"))
    yield "emptyleaf", m


def subject_of(msg):
    raw = msg.get("Subject")
    if raw is None:
        return ""
    text = str(make_header(decode_header(raw)))
    return text.encode("utf-8").hex()


def render(part, depth, out):
    name = part.get_param("name") or part.get_param("filename", header="content-disposition") or ""
    line = "  " * depth + "|".join([part.get_content_type(), name, part.get("Content-ID", ""),
                                    part.get_content_disposition() or "", part.get_param("start") or ""])
    if part.is_multipart():
        out.append(line)
        for child in part.get_payload():
            render(child, depth + 1, out)
    else:
        out.append(line + "|" + (part.get_payload(decode=True) or b"").hex())


def main(directory):
    for name, msg in mails():
        for suffix, data in (("crlf", msg.as_bytes(policy=email.policy.compat32.clone(linesep="\r\n"))),
                             ("lf", msg.as_bytes(policy=email.policy.compat32))):
            parsed = email.message_from_bytes(data)
            out = ["subject:" + subject_of(parsed)]
            render(parsed, 0, out)
            base = os.path.join(directory, name + "-" + suffix)
            with open(base + ".eml", "wb") as f:
                f.write(data)
            with open(base + ".tree", "w") as f:
                f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "--tree":
        with open(sys.argv[2], "rb") as f:
            lines = []
            render(email.message_from_bytes(f.read()), 0, lines)
            print("\n".join(lines))
    else:
        main(sys.argv[1])
