#!/usr/bin/python3
"""A real SMTP server for the tests: aiosmtpd on 127.0.0.1.

Prints "PORT <n>" once it listens, then serves until its standard input closes. Each accepted
message is written to OUTDIR as NNN.eml (the bytes after dot-unstuffing) and NNN.json (envelope,
authentication mechanism and login); every SMTP command verb received goes to OUTDIR/commands.log.
The numbers go on from what OUTDIR holds (001 in an empty folder, else one past the highest
NNN.eml or NNN.json there), so a server started again over the same folder never writes over a
message it kept before, nor does a second server writing into the folder meanwhile.

Modes: plain, starttls (AUTH only after TLS), tls (TLS from the first byte).
--refuse ADDRESS (repeatable) answers RCPT TO for that address with 550.
Mechanisms: LOGIN and PLAIN are aiosmtpd's own, CRAM-MD5 and DIGEST-MD5 come from the handler's
auth_ hooks; --mechanisms chooses the ones offered.
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import ssl
import sys
import threading

from aiosmtpd.smtp import MISSING, SMTP, AuthResult

ALL_MECHANISMS = ["LOGIN", "PLAIN", "CRAM-MD5", "DIGEST-MD5"]


def md5(data):
    return hashlib.md5(data).digest()


def md5hex(data):
    return hashlib.md5(data).hexdigest()


def directives(text):
    """Parses DIGEST-MD5 directives: key=value or key="value", comma separated."""
    result = {}
    for match in re.finditer(r'([A-Za-z-]+)=("([^"]*)"|[^,]*)', text):
        result[match.group(1)] = match.group(3) if match.group(3) is not None else match.group(2)
    return result


# A message's files: its number, then .eml or .json.
NUMBERED = re.compile(r"^(\d+)\.(eml|json)$")


def highest_number(folder):
    """The highest number of a message's file in the folder, 0 when it holds none."""
    highest = 0
    for entry in os.listdir(folder):
        match = NUMBERED.match(entry)
        if match:
            highest = max(highest, int(match.group(1)))
    return highest


class Recorder:
    def __init__(self, args):
        self.args = args

    def new_message_file(self):
        """Creates the next free NNN.eml (never one that exists): its open file and base path."""
        number = highest_number(self.args.outdir) + 1
        while True:
            base = os.path.join(self.args.outdir, "%03d" % number)
            try:
                return open(base + ".eml", "xb"), base
            except FileExistsError:
                number = max(number, highest_number(self.args.outdir)) + 1

    def log_command(self, verb):
        with open(os.path.join(self.args.outdir, "commands.log"), "a") as f:
            f.write(verb + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in (self.args.refuse or []):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        f, base = self.new_message_file()
        with f:
            f.write(envelope.original_content or envelope.content)
        info = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mechanism": getattr(session, "zido_mechanism", None),
            "login": getattr(session, "zido_login", None),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
        }
        with open(base + ".json", "w") as f:
            json.dump(info, f)
        return "250 2.0.0 Message accepted for delivery"

    def _accepted(self, session, mechanism, login):
        session.zido_mechanism = mechanism
        session.zido_login = login
        return AuthResult(success=True, auth_data=login)

    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%d.%s@localhost>" % (os.getpid(), secrets.token_hex(8))).encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        if b" " not in answer:
            return AuthResult(success=False, handled=False)
        login, digest = answer.rsplit(b" ", 1)
        expected = hmac.new(self.args.password.encode(), challenge, hashlib.md5).hexdigest()
        if login.decode() == self.args.user and digest.decode() == expected:
            return self._accepted(server.session, "CRAM-MD5", self.args.user)
        return AuthResult(success=False, handled=False)

    async def auth_DIGEST__MD5(self, server, args):
        nonce = secrets.token_hex(12)
        challenge = ""
        if self.args.digest_realm:
            challenge += 'realm="%s",' % self.args.digest_realm
        challenge += 'nonce="%s",qop="auth",charset=utf-8,algorithm=md5-sess' % nonce
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        d = directives(answer.decode())
        realm = d.get("realm", "")
        if d.get("username") != self.args.user or d.get("nonce") != nonce:
            return AuthResult(success=False, handled=False)
        if realm != (self.args.digest_realm or ""):
            return AuthResult(success=False, handled=False)
        if d.get("digest-uri") != "smtp/127.0.0.1" or d.get("qop") != "auth":
            return AuthResult(success=False, handled=False)
        cnonce, nc = d.get("cnonce", ""), d.get("nc", "")
        a1 = md5(("%s:%s:%s" % (self.args.user, realm, self.args.password)).encode())
        a1 += (":%s:%s" % (nonce, cnonce)).encode()
        ha1 = md5hex(a1)

        def kd(a2):
            return md5hex(("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, md5hex(a2))).encode())

        uri = d["digest-uri"]
        if d.get("response") != kd(("AUTHENTICATE:" + uri).encode()):
            return AuthResult(success=False, handled=False)
        rspauth = "rspauth=" + kd((":" + uri).encode())
        final = await server.challenge_auth(rspauth)
        if final is MISSING:
            return AuthResult(success=False, handled=True)
        return self._accepted(server.session, "DIGEST-MD5", self.args.user)


class RecordingSMTP(SMTP):
    def __init__(self, handler, **kwargs):
        super().__init__(handler, **kwargs)
        recorder = handler

        def wrap(verb, method):
            async def recorded(arg):
                recorder.log_command(verb)
                return await method(arg)
            return recorded

        self._smtp_methods = {v: wrap(v, m) for v, m in self._smtp_methods.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--mechanisms", default=",".join(ALL_MECHANISMS))
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--digest-realm", default="localhost")
    parser.add_argument("--outdir", required=True)
    parser.add_argument("--refuse", action="append")
    args = parser.parse_args()

    offered = [m for m in args.mechanisms.split(",") if m]
    excluded = [m for m in ALL_MECHANISMS if m not in offered]
    context = None
    if args.mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    handler = Recorder(args)

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode(errors="replace")
        password = auth_data.password.decode(errors="replace")
        if login == args.user and password == args.password:
            session.zido_mechanism = mechanism
            session.zido_login = login
            return AuthResult(success=True, auth_data=login)
        return AuthResult(success=False, handled=False)

    def factory():
        return RecordingSMTP(
            handler,
            hostname="localhost",
            tls_context=context if args.mode == "starttls" else None,
            auth_require_tls=args.mode == "starttls",
            auth_exclude_mechanism=excluded,
            authenticator=authenticator,
            timeout=60,
        )

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, "127.0.0.1", args.port, ssl=context if args.mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    def wait_for_stdin_close():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_stdin_close, daemon=True).start()
    loop.run_forever()
    server.close()
    sys.stdout.flush()
    os._exit(0)  # the thread waiting on standard input would hold up a normal exit


if __name__ == "__main__":
    main()
