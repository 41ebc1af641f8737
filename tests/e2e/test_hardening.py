"""Black-box hardening: a history server that never answers costs the service
one pass and never holds its stop; the children the service starts can be
stopped and inherit none of its connections."""

import json
import os
import re
import socket
import ssl
import stat
import struct
import subprocess
import threading
import time
import unittest

from harness import MODEM, WAIT, ServiceTest, wait_until
from test_control import BEGIN_REQUEST as BEGIN, record, wait_endpoint

FAILED = "curl_easy_perform() failed: Timeout was reached\n"

PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": 17, "group": [True], "severity": 3, "message": "High water"}]),
    "users.json": json.dumps([{"id": 1, "level": 0, "name": "Anna", "mail": "", "tel": "+491701",
                               "smsControl": True}]),
}


class SilentServer:
    """A listener on 127.0.0.1:port that never answers a request. `mode`:
    "tcp" takes every connection and holds it; "tls" also completes the TLS
    handshake (with a certificate made in `folder`); "full" never takes one
    and has its accept queue filled, so no connection is ever completed.
    `accepted` gets the time of each connection taken."""

    def __init__(self, port, mode, folder=None):
        self.tls = None
        if mode == "tls":
            cert, key = os.path.join(folder, "silent-cert.pem"), os.path.join(folder, "silent-key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(0 if mode == "full" else 8)
        self.accepted = []
        self.held = []
        self.done = threading.Event()
        self.thread = None
        if mode == "full":
            for _ in range(2):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", port))
                self.held.append(c)
        else:
            self.sock.settimeout(0.1)
            self.thread = threading.Thread(target=self._accept, daemon=True)
            self.thread.start()

    def _accept(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.accepted.append(time.monotonic())
            self.held.append(conn)
            if self.tls:
                conn.settimeout(WAIT)
                try:
                    self.held.append(self.tls.wrap_socket(conn, server_side=True))
                except OSError:
                    pass

    def close(self):
        self.done.set()
        if self.thread:
            self.thread.join(WAIT)
        for c in self.held:
            c.close()
        self.sock.close()


class HistoryRequestTest(ServiceTest):
    def silent(self, mode):
        s = self.service(project=PROJECT, scada=False)
        server = SilentServer(s.https_port, mode, s.dir)
        self.addCleanup(server.close)
        return s, server

    def test_connection_that_is_never_answered_costs_three_seconds(self):
        # Taken but never answered: the TLS handshake belongs to the
        # connection, so its limit ends the request.
        s, server = self.silent("tcp")
        s.start()
        wait_until(lambda: server.accepted, "the history request")
        wait_until(lambda: FAILED in s.stderr(), "the failed history request")
        self.assertLess(time.monotonic() - server.accepted[0], 4.5)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

        # Never taken at all: the same limit.
        s, server = self.silent("full")
        started = time.monotonic()
        s.start()
        wait_until(lambda: FAILED in s.stderr(), "the failed connection")
        self.assertLess(time.monotonic() - started, 4.5)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

    def test_request_that_is_never_answered_costs_one_pass_and_never_holds_the_stop(self):
        s, server = self.silent("tls")
        s.start()
        wait_until(lambda: server.accepted, "the history request")
        wait_until(lambda: FAILED in s.stderr(), "the failed history request")
        failed_after = time.monotonic() - server.accepted[0]
        self.assertGreater(failed_after, 9)
        self.assertLess(failed_after, 12)

        # The next pass asks again; a stop in the middle of that request ends
        # the service at once, and the request it cut short is no failure.
        wait_until(lambda: len(server.accepted) >= 2, "the next pass's request")
        time.sleep(1)
        rc, seconds = s.stop()
        self.assertEqual(rc, 0)
        self.assertLess(seconds, 6.5)
        self.assertEqual(s.stderr().count("curl_easy_perform() failed"), 1, s.stderr())


# The start of a FastCGI request, without its parameters: a client that stalls.
BEGIN_REQUEST = record(BEGIN, struct.pack(">HB5x", 1, 0))


class Connections:
    """Until closed, keeps the service's server link busy (a harmless line
    pushed every second, so it is never closed as idle) and two control
    connections that sent the start of a request and nothing more, so the
    endpoint nearly always holds one of them open. A connection the endpoint
    closes is replaced."""

    def __init__(self, service):
        self.service = service
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        stalled = []
        next_push = 0
        while not self.done.is_set():
            while len(stalled) < 2:
                c = socket.create_connection(("127.0.0.1", self.service.control_port), timeout=WAIT)
                c.sendall(BEGIN_REQUEST)
                c.setblocking(False)
                stalled.append(c)
            for c in list(stalled):
                try:
                    closed = c.recv(4096) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    c.close()
                    stalled.remove(c)
            if time.monotonic() >= next_push:
                try:
                    self.service.control({"cmd": "push", "text": '{"d":[]}'})
                except (OSError, AssertionError):
                    pass
                next_push = time.monotonic() + 1
            self.done.wait(0.05)
        for c in stalled:
            c.close()

    def close(self):
        self.done.set()
        self.thread.join(WAIT)


# Records, for each run of the modem handler, what it started with and the
# service's descriptors and the system's TCP connections at that moment. The
# shell's own status is read with built-ins: the shell clears the signal mask
# of the commands it starts, so theirs would hide what the service passed on.
RECORDING_HANDLER = """#!/bin/sh
r="%(dir)s/$(date +%%s%%N)-$1"
while IFS= read -r line; do echo "$line"; done < /proc/$$/status > "$r.status"
ls -l /proc/self/fd > "$r.fd"
ls -l /proc/$PPID/fd > "$r.service-fd" 2>/dev/null
cat /proc/net/tcp > "$r.tcp"
touch "$r.done"
exec %(modem)s "$@"
"""


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def connections_held(service, service_fds, tcp):
    """(server link, control connection) that the service held: whether it
    had a socket connected to its link port, and one accepted on its control
    port."""
    inodes = set(re.findall(r"-> socket:\[(\d+)\]", service_fds))
    link = control = False
    for line in tcp.splitlines()[1:]:
        fields = line.split()
        local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
        local_port, remote_port = int(local.split(":")[1], 16), int(remote.split(":")[1], 16)
        if inode not in inodes or state != "01":
            continue
        link = link or remote_port == service.link_port
        control = control or (local_port == service.control_port and remote_port != 0)
    return link, control


def mask(status, name):
    return re.search(r"^%s:\s*([0-9a-f]+)$" % name, status, re.M).group(1)


class ChildProcessTest(ServiceTest):
    def test_children_start_with_default_signals_and_none_of_the_services_connections(self):
        s = self.service(project=PROJECT, link=True)
        records = s.path("records")
        os.makedirs(records)
        handler = s.path("recording-modem-handler")
        with open(handler, "w") as f:
            f.write(RECORDING_HANDLER % {"dir": records, "modem": MODEM})
        os.chmod(handler, os.stat(handler).st_mode | stat.S_IXUSR)
        s.start(env={"TERVANA_MODEM_HANDLER": handler})
        wait_endpoint(s)

        # An acknowledgement by SMS makes the service connect the server link.
        held = Connections(s)
        self.addCleanup(held.close)
        subprocess.run([MODEM, "receive", "+491701", "ACK:17"], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, MODEM_INBOX=os.path.join(s.modem_dir, "inbox")))
        s.wait_stdout("Acknowledge alarm id: 17\n")

        def run_while_both_were_held():
            for done in sorted(n for n in os.listdir(records) if n.endswith(".done")):
                base = os.path.join(records, done[:-len(".done")])
                if connections_held(s, read(base + ".service-fd"), read(base + ".tcp")) == (True, True):
                    return base
            return None
        base = wait_until(run_while_both_were_held, "a modem handler run while the link and a control "
                                                    "connection were open")
        held.close()

        status = read(base + ".status")
        self.assertEqual(mask(status, "SigBlk"), "0" * 16, status)
        self.assertEqual(mask(status, "SigIgn"), "0" * 16, status)
        fds = dict(re.findall(r" (\d+) -> (.*)$", read(base + ".fd"), re.M))
        self.assertEqual({"0", "1", "2"} - set(fds), set(), fds)
        for number, target in fds.items():
            if int(number) > 2:
                # Only the listing's own handle of the folder it lists.
                self.assertRegex(target, r"^/proc/\d+/fd$", "descriptor %s of the child: %s" % (number, target))


if __name__ == "__main__":
    unittest.main()
