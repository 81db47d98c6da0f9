#!/usr/bin/python3
# A mail server of Debian's python3-aiosmtpd at the far end of an outgoing
# SMTP connector. Listens on 127.0.0.1 at the port of argv[1] and prints
# "port <n>" once it accepts connections. Options, the JSON object of
# argv[2]:
#   cert, key   PEM files: STARTTLS is offered with them
#   users       {"name": "password"}: AUTH (PLAIN, LOGIN) is required
#   replies     data replies to give in turn ("451 later", "552 too big");
#               once they are used up every mail gets "250 OK"
# Every mail received prints one line "got mail <json>" with its envelope
# (mail_from, mail_options, rcpt_tos, rcpt_options), whether the session
# was under TLS, the reply given, and the content as text; every AUTH
# prints "auth <mechanism> <user> ok" or "... refused".
import asyncio
import json
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port = int(sys.argv[1])
opts = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
replies = list(opts.get("replies", []))
users = opts.get("users")


class Handler:
    async def handle_DATA(self, server, session, envelope):
        answer = replies.pop(0) if replies else "250 OK"
        record = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "tls": session.ssl is not None,
            "reply": answer,
            "content": envelope.content.decode("latin-1"),
        }
        print("got mail " + json.dumps(record), flush=True)
        return answer


def authenticate(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    name = auth_data.login.decode()
    ok = users is not None and users.get(name) == auth_data.password.decode()
    print("auth %s %s %s" % (mechanism, name, "ok" if ok else "refused"), flush=True)
    return AuthResult(success=ok)


kwargs = {}
if "cert" in opts:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(opts["cert"], opts["key"])
    kwargs["tls_context"] = context
if users is not None:
    kwargs["authenticator"] = authenticate
    kwargs["auth_required"] = True
    kwargs["auth_require_tls"] = "cert" in opts
controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
controller.start()
print("port %d" % port, flush=True)
try:
    while True:
        time.sleep(3600)
finally:
    controller.stop()
