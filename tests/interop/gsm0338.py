"""The GSM 03.38 default alphabet and its extension table, from the
public standard, for test readers of unpacked 7-bit text (one septet an
octet, 0x1B escaping to the extension table)."""

BASIC = ("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
         "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")
EXTENSION = {0x0A: "\f", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\", 0x3C: "[", 0x3D: "~", 0x3E: "]",
             0x40: "|", 0x65: "€"}


def decode(octets):
    """The text of unpacked GSM 7-bit octets."""
    out = []
    escape = False
    for o in octets:
        if escape:
            out.append(EXTENSION.get(o, BASIC[o & 0x7F]))
            escape = False
        elif o == 0x1B:
            escape = True
        else:
            out.append(BASIC[o & 0x7F])
    return "".join(out)


def stripped(text):
    """The text as a stripped GSM form writes it: one blank for each run
    of characters the alphabet and its extension lack."""
    known = set(BASIC) | set(EXTENSION.values())
    out = []
    for ch in text:
        if ch in known:
            out.append(ch)
        elif not out or out[-1] is not None:
            out.append(None)
    return "".join(" " if ch is None else ch for ch in out)
