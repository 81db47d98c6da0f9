"""What the test readers of short messages share, from the public
standards: the GSM 03.38 default alphabet and its extension table (for
unpacked 7-bit text, one septet an octet, 0x1B escaping to the extension
table), and the joining of a message's parts by their concatenation
header."""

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


def concat(udh):
    """Reference, total and sequence of a user data header (length octet
    first) with an 8- or 16-bit concatenation element; (None, 1, 1) for
    a lone part."""
    i = 1
    while i + 1 < len(udh):
        iei, length, v = udh[i], udh[i + 1], udh[i + 2:i + 2 + udh[i + 1]]
        if iei == 0x00 and length == 3:
            return "u%d" % v[0], v[1], v[2]
        if iei == 0x08 and length == 4:
            return "u%d" % ((v[0] << 8) | v[1]), v[2], v[3]
        i += 2 + length
    return None, 1, 1


class Messages:
    """Parts gathered into messages, in the order their first part came."""

    def __init__(self):
        self.messages, self.order = {}, []

    def add(self, dest, udh, dcs, part):
        ref, total, seq = concat(udh)
        key = (dest, ref if ref is not None else len(self.order))
        if key not in self.messages:
            self.messages[key] = {"dcs": dcs, "total": total, "parts": {}}
            self.order.append(key)
        self.messages[key]["parts"][seq] = part

    def complete(self):
        """(dest, dcs, total, parts in order) of each whole message."""
        for key in self.order:
            m = self.messages[key]
            if len(m["parts"]) == m["total"]:
                yield key[0], m["dcs"], m["total"], [m["parts"][s] for s in sorted(m["parts"])]


def say_text(dest, dcs, total, text):
    print("text dest=%s dcs=%s parts=%d utf8=%s" % (dest, dcs, total, text.encode("utf-8").hex()))
