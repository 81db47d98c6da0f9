# A message centre of the test line protocol for one connection, run by
# socat with the connection on standard input and output. It answers
# LOGIN with OK and PING with PONG. SUBMITs are held and answered
# together (RESP <trn> 0) once the line has been quiet for a moment or
# three are outstanding, so a sender that keeps a window sees it fill.
# Each SUBMIT is reported on standard error as
# "submit <trn> <dest> <text> outstanding <n>".
# With a state file argument, the first connection (the file does not yet
# exist) ends without an answer right after its first SUBMIT; later ones
# serve normally.
import os
import select
import sys

state = sys.argv[1] if len(sys.argv) > 1 else None
first = state is not None and not os.path.exists(state)
if state is not None:
    open(state, "a").close()

held = []
buf = b""
while True:
    ready, _, _ = select.select([0], [], [], 0.2)
    if not ready:
        for trn in held:
            sys.stdout.write("RESP %s 0\n" % trn)
        sys.stdout.flush()
        held = []
        continue
    data = os.read(0, 4096)
    if not data:
        break
    buf += data
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        words = line.decode().strip().split(" ", 3)
        if words[0] == "LOGIN":
            sys.stdout.write("OK\n")
        elif words[0] == "PING":
            sys.stdout.write("PONG %s\n" % words[1])
        elif words[0] == "SUBMIT":
            held.append(words[1])
            sys.stderr.write("submit %s outstanding %d\n" % (" ".join(words[1:]), len(held)))
            sys.stderr.flush()
            if first:
                sys.exit(0)
            if len(held) >= 3:
                for trn in held:
                    sys.stdout.write("RESP %s 0\n" % trn)
                held = []
        sys.stdout.flush()
