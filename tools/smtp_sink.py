#!/usr/bin/python3
"""A local SMTP server that keeps every delivered mail as files.

    smtp_sink.py --port 2525 --maildir DIR [--duration SECONDS] [--exit-with-parent]
                 [--delay-ms N] [--stall-rcpt ADDRESS [--stall-seconds N]]

Each mail becomes DIR/NNNN.eml (the message exactly as received) and, when it
has an HTML part, DIR/NNNN.html (that part decoded, to open in a browser).
A sink started again on the same DIR numbers on after the mails already there.
DIR/envelopes.log gets one JSON line per mail: sender, recipients, file.
DIR/ready holds the process id once the server listens on 127.0.0.1.
With --delay-ms each mail is answered (and kept) N ms after its data came in,
like a slow relay; other connections are served meanwhile.
With --stall-rcpt every RCPT TO that address goes unanswered for
--stall-seconds (default 30) and is then refused with 451, like a relay whose
next hop for one domain hangs; DIR/stalls.log gets a line "stall ADDRESS" as
one begins and "release ADDRESS" as it ends. Other connections go on meanwhile.
"""

import argparse
import asyncio
import email
import email.policy
import json
import os
import signal
import sys
import threading
import time

from aiosmtpd.controller import Controller


class Keeper:
    def __init__(self, maildir, delay_ms=0, stall_rcpt=None, stall_seconds=30.0):
        self.maildir = maildir
        self.delay = delay_ms / 1000.0
        self.stall_rcpt = stall_rcpt.lower() if stall_rcpt else None
        self.stall_seconds = stall_seconds
        # Started again on the same folder (a relay that was down for a
        # while), it numbers on instead of overwriting the earlier mails.
        self.count = max([int(n[:-4]) for n in os.listdir(maildir)
                          if n.endswith(".eml") and n[:-4].isdigit()], default=0)
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.stall_rcpt and address.lower() == self.stall_rcpt:
            self._note("stall " + address)
            await asyncio.sleep(self.stall_seconds)
            self._note("release " + address)
            return "451 4.4.2 No answer from the next hop"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    def _note(self, line):
        with open(os.path.join(self.maildir, "stalls.log"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    async def handle_DATA(self, server, session, envelope):
        if self.delay > 0:
            await asyncio.sleep(self.delay)
        with self.lock:
            self.count += 1
            base = os.path.join(self.maildir, "%04d" % self.count)
        content = envelope.original_content or envelope.content
        self._write(base + ".eml", content)
        html = self._html_part(content)
        if html is not None:
            self._write(base + ".html", html)
        line = json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                           "file": base + ".eml"})
        with open(os.path.join(self.maildir, "envelopes.log"), "a", encoding="utf-8") as f:
            f.write(line + "\n")
        return "250 Message accepted for delivery"

    @staticmethod
    def _html_part(content):
        message = email.message_from_bytes(content, policy=email.policy.default)
        for part in message.walk():
            if part.get_content_type() == "text/html":
                return part.get_payload(decode=True)
        return None

    @staticmethod
    def _write(path, data):
        temp = path + ".part"
        with open(temp, "wb") as f:
            f.write(data)
        os.rename(temp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--duration", type=float, default=3600)
    parser.add_argument("--exit-with-parent", action="store_true")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--stall-rcpt")
    parser.add_argument("--stall-seconds", type=float, default=30.0)
    args = parser.parse_args()

    os.makedirs(args.maildir, exist_ok=True)
    controller = Controller(Keeper(args.maildir, args.delay_ms, args.stall_rcpt, args.stall_seconds), hostname="127.0.0.1", port=args.port,
                            decode_data=False)
    controller.start()
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    ready = os.path.join(args.maildir, "ready")
    with open(ready, "w") as f:
        f.write("%d\n" % os.getpid())
    parent = os.getppid()
    deadline = time.monotonic() + args.duration
    while not stop.wait(0.2):
        if time.monotonic() > deadline or (args.exit_with_parent and os.getppid() != parent):
            break
    controller.stop()
    os.remove(ready)
    return 0


if __name__ == "__main__":
    sys.exit(main())
