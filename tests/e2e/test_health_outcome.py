"""Health judged by outcomes, black-box, with healthAfter 5: a thread that
makes no progress (the mail worker inside a mail sender that hangs) is named
by its condition and in systemd's status line, and the watchdog goes hungry
until it is free again; a history server that takes the connection and never
answers starts the "no successful history query" condition, although no
query ever ends in an answer that could be called a failure of the server."""

import json
import os
import re
import socket
import threading
import time
import unittest

from harness import ServiceTest, wait_until
from test_watchdog import start_with_hanging_sender

WINDOW = 8  # WATCHDOG_USEC, in seconds
HEALTH = ["healthAfter 5", "healthGroup 1"]
ADMIN_TEL = "+420609"
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}, {"groupNo": 1, "name": "Admins"}]),
    "cas.json": json.dumps([{"id": 17, "group": [True, False], "severity": 3, "message": "High water",
                             "email": True}]),
    "users.json": json.dumps([
        {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": ""},
        {"id": 9, "level": 1, "name": "Admin", "mail": "", "tel": ADMIN_TEL}]),
}
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


def notices(s):
    return [m["text"] for m in s.sms() if m["number"] == ADMIN_TEL]


class SilentServer:
    """Listens on a port, takes every connection and never says a word."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.taken = []
        self.open = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.open:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.taken.append(conn)

    def close(self):
        self.open = False
        self.thread.join(5)
        for conn in self.taken:
            conn.close()
        self.sock.close()


class HealthOutcomeTest(ServiceTest):
    def test_a_hung_mail_worker_is_named_and_starves_the_watchdog(self):
        s = self.service(project=PROJECT, conf=HEALTH, link=True)
        notify = start_with_hanging_sender(self, s, WINDOW)
        wait_until(lambda: notify.times("READY=1"), "READY=1")
        s.wait_queries(1)
        wait_until(lambda: len(notify.times("WATCHDOG=1")) >= 2, "the watchdog fed while all is well")

        s.control({"cmd": "raise", "id": 17})
        wait_until(lambda: any(n.startswith("run.") for n in os.listdir(s.dir)), "the mail sender's run")
        hung = time.monotonic()
        out = s.wait_stdout("Health: mail worker stuck since ", timeout=WINDOW * 3)
        self.assertRegex(out, r"Health: mail worker stuck since %s \(more than 5 s\)\n" % STAMP)
        named = time.monotonic() - hung
        self.assertGreater(named, 4.5, "named before healthAfter had passed")
        self.assertNotRegex(out, r"Health: (main loop|SMS worker|control endpoint|journal writer|link reader)",
                            "only the hung thread is named")

        s.wait_stdout("Watchdog: mail worker stuck for ", timeout=WINDOW * 2)
        wait_until(lambda: [d for _, d in notify.all() if re.match(r"STATUS=.*; mail worker stuck for \d+ s", d)],
                   "the status line naming the mail worker")
        last_fed = max(notify.times("WATCHDOG=1"))
        self.assertLess(last_fed - hung, WINDOW + 1, "fed for longer than the interval after the worker hung")
        time.sleep(max(0.0, last_fed + WINDOW + 2 - time.monotonic()))
        self.assertEqual(notify.times("WATCHDOG=1", last_fed + 0.001), [], "fed with the mail worker hung")
        self.assertIsNone(s.proc.poll(), "the service ended")
        wait_until(lambda: any(re.match(r"Tervana health: mail worker stuck since %s$" % STAMP, t)
                               for t in notices(s)), "the health group's SMS naming the mail worker")

        # Free again: the condition ends, the watchdog is fed.
        released = time.monotonic()
        with open(s.path("release"), "w"):
            pass
        s.wait_stdout("Health: mail worker stuck ended (since ", timeout=WINDOW * 2)
        wait_until(lambda: notify.times("WATCHDOG=1", released), "WATCHDOG=1 again")
        self.assertEqual(s.stop()[0], 0)

    def test_a_history_server_that_never_answers_starts_the_no_success_condition(self):
        s = self.service(project=PROJECT, conf=HEALTH, scada=False, link=False)
        server = SilentServer(s.https_port)
        self.addCleanup(server.close)
        started = time.time()
        s.start()
        out = s.wait_stdout("Health: no successful history query since ", timeout=30)
        m = re.search(r"Health: no successful history query since (%s) \(more than 5 s\)\n" % STAMP, out)
        self.assertIsNotNone(m, out)
        since = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
        self.assertLessEqual(abs(since - started), 3, "dated by the start: no query ever succeeded")
        self.assertTrue(server.taken, "the service did connect")
        self.assertNotIn("Health: main loop stuck", out)
        wait_until(lambda: any(re.match(r"Tervana health: no successful history query since %s$" % STAMP, t)
                               for t in notices(s)), "the health group's SMS")
        self.assertEqual(s.stop()[0], 0)


if __name__ == "__main__":
    unittest.main()
