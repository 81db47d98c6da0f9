#!/usr/bin/python3
# A scripted SMTP server for the replies real servers give now and then.
# Listens on 127.0.0.1 at the port of argv[1] and prints "port <n>" once
# it accepts connections. Options, the JSON object of argv[2]:
#   ehlo   the lines answering EHLO (default "250-peer", "250-DSN",
#          "250 HELP"); a single "500 ..." refuses EHLO
#   data   replies to the mail texts in turn; then "250 ok"
# Prints "line <text>" for every command line and "data <json text>" for
# every mail text received (dot-stuffing removed).
import json
import socketserver
import sys

port = int(sys.argv[1])
opts = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
ehlo = opts.get("ehlo", ["250-peer", "250-DSN", "250 HELP"])
data_replies = list(opts.get("data", []))


class Session(socketserver.StreamRequestHandler):
    def say(self, text):
        self.wfile.write((text + "\r\n").encode("latin-1"))
        self.wfile.flush()

    def handle(self):
        self.say("220 peer ESMTP")
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            print("line " + line, flush=True)
            verb = line[:4].upper()
            if verb == "EHLO":
                for reply in ehlo:
                    self.say(reply)
            elif verb == "DATA":
                self.say("354 go ahead")
                text = []
                while True:
                    raw = self.rfile.readline()
                    if not raw:
                        return
                    part = raw.decode("latin-1").rstrip("\r\n")
                    if part == ".":
                        break
                    text.append(part[1:] if part.startswith(".") else part)
                print("data " + json.dumps("\r\n".join(text)), flush=True)
                self.say(data_replies.pop(0) if data_replies else "250 ok")
            elif verb == "QUIT":
                self.say("221 bye")
                return
            else:
                self.say("250 ok")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", port), Session) as server:
    print("port %d" % port, flush=True)
    server.serve_forever()
