"""Silences and the timed switch at the control endpoint, black-box: requests
57, 58 and 59 with their refusals, request 55 with minutes switching itself
back on after a minute, a switch forgotten off telling the health group, and
the administrators' command line (tervana-journal silence/switch) against the
running service."""

import json
import os
import sqlite3
import subprocess
import time
import unittest

from harness import BIN, WAIT, Service, free_port, wait_until
from test_control import PROJECT, fcgi, wait_endpoint

JOURNAL_CLI = os.path.join(os.path.dirname(BIN), "tervana-journal")


def ask(service, body):
    """The reply of one control request as JSON."""
    out, ended = fcgi(service, json.dumps(body).encode())
    assert ended and out.startswith(b"\n"), out
    return json.loads(out[1:])


def rows(service, sql):
    db = sqlite3.connect("file:%s?mode=ro" % service.path("state", "journal.db"), uri=True, timeout=5)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


class SilenceEndpointTest(unittest.TestCase):
    def setUp(self):
        # The service under test, and one whose switch is forgotten off: its
        # health group (group 0: Anna, Bob) is told after disabledWarnAfter.
        self.s = Service(project=PROJECT, smtp=True, conf=["silenceMaxMinutes 90"])
        self.addCleanup(self.s.close)
        self.f = Service(project=PROJECT, smtp=True, conf=["disabledWarnAfter 10", "healthGroup 0"])
        self.addCleanup(self.f.close)
        self.s.start()
        self.f.start()
        wait_endpoint(self.s)
        wait_endpoint(self.f)

    def cli(self, *args, address=None):
        env = dict(os.environ, USER="root-admin",
                   TERVANA_CONTROL_ADDRESS=address or "127.0.0.1:%d" % self.s.control_port)
        return subprocess.run([JOURNAL_CLI] + list(args), env=env, capture_output=True, text=True, timeout=WAIT)

    def test_silences_and_the_timed_switch(self):
        s = self.s
        # The forgotten switch of the other service runs meanwhile.
        self.assertEqual(ask(self.f, {"t": 55}), {"r": 55, "s": 1})
        forgotten_at = time.time()

        # The switch off for one minute: alarms meanwhile are dropped.
        self.assertEqual(ask(s, {"t": 55, "minutes": 91}),
                         {"r": 55, "s": 0, "err": "minutes must be a whole number from 1 to 90"})
        self.assertEqual(ask(s, {"t": 55, "minutes": 1}), {"r": 55, "s": 1})
        switched_at = time.time()
        s.control({"cmd": "raise", "id": 17})
        s.wait_stdout("Notification DISABLED !!!!\n", count=3)

        # Requests 57, 58 and 59 meanwhile.
        made = ask(s, {"t": 57, "alarms": [17], "groups": [0], "minutes": 90, "author": "Novak", "reason": "pump"})
        self.assertEqual((made["r"], made["s"], made["id"], made["until"] - made["from"]), (57, 1, 1, 5400))
        later = ask(s, {"t": 57, "alarms": [17], "minutes": 5, "from": int(time.time()) + 3600})
        self.assertEqual(later["id"], 2)
        bad = [({"t": 57, "minutes": 5}, "no alarms and no groups"),
               ({"t": 57, "alarms": [17], "minutes": 91}, "minutes must be a whole number from 1 to 90"),
               ({"t": 57, "alarms": [17], "minutes": 1.5}, "minutes must be a whole number from 1 to 90"),
               ({"t": 57, "alarms": ["17"], "minutes": 5}, "alarms must be a list of whole numbers"),
               ({"t": 57, "alarms": [499], "minutes": 5}, "unknown alarm 499"),
               ({"t": 57, "groups": [12], "minutes": 5}, "unknown group 12"),
               ({"t": 57, "alarms": [17], "minutes": 5, "from": "now"},
                "from must be a whole number (seconds since 1970)"),
               ({"t": 59}, "id must be a whole number"),
               ({"t": 59, "id": 42}, "unknown silence")]
        for body, err in bad:
            with self.subTest(body=body):
                self.assertEqual(ask(s, body), {"r": body["t"], "s": 0, "err": err})
        listed = ask(s, {"t": 58})
        self.assertEqual((listed["r"], listed["s"]), (58, 1))
        self.assertEqual([(d["id"], d["alarms"], d["groups"], d["author"], d["reason"], d["source"])
                          for d in listed["d"]],
                         [(1, [17], [0], "Novak", "pump", "endpoint"), (2, [17], [], "endpoint", "", "endpoint")])
        self.assertEqual(ask(s, {"t": 59, "id": 2}), {"r": 59, "s": 1})
        self.assertEqual([d["id"] for d in ask(s, {"t": 58})["d"]], [1])

        # The command line: the same silences, made and ended as the
        # command line's, and the switch with its expiry.
        r = self.cli("switch")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^Notifications: off since \S+ \S+, until \S+ \S+\n$")
        r = self.cli("silence", "add", "--alarm", "17", "--group", "0", "--minutes", "30", "--reason", "from cli")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^Silence 3: alarms 17, groups 0, from .* until .*\n$")
        r = self.cli("silence", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split()[0] for line in r.stdout.splitlines()], ["ID", "1", "3"])
        self.assertIn("cli      root-admin    from cli", r.stdout)
        r = self.cli("silence", "add", "--alarm", "499", "--minutes", "5")
        self.assertEqual((r.returncode, r.stderr), (1, "tervana-journal: refused: unknown alarm 499\n"))
        r = self.cli("silence", "expire", "3")
        self.assertEqual((r.returncode, r.stdout), (0, "Silence 3 ended.\n"))
        r = self.cli("silence", "list", address="127.0.0.1:%d" % free_port())
        self.assertEqual(r.returncode, 2)
        self.assertIn("the service cannot be reached at 127.0.0.1:", r.stderr)
        self.assertEqual(r.stdout, "")
        # Nothing holds alarm 17 once the switch is on again.
        self.assertEqual(ask(s, {"t": 59, "id": 1}), {"r": 59, "s": 1})
        self.assertEqual(ask(s, {"t": 58}), {"r": 58, "s": 1, "d": []})
        wait_until(lambda: rows(s, "SELECT id, source, author, ended_s > 0 FROM silences ORDER BY id") ==
                   [(1, "endpoint", "Novak", 1), (2, "endpoint", "endpoint", 1), (3, "cli", "root-admin", 1)],
                   "the silences in the journal")

        # The forgotten switch: told once after disabledWarnAfter, reminded
        # after another, ended with its notice at 56.
        f = self.f
        notice = "Health: notifications disabled since "
        f.wait_stdout(notice, count=1)
        self.assertGreaterEqual(time.time() - forgotten_at, 10)
        f.wait_stdout("(reminder)\n", count=1)
        mails = f.wait_mails(4)  # start and reminder, Anna and Bob
        self.assertEqual(sorted(m["To"] for m in mails), ["anna@example.test"] * 2 + ["bob@example.test"] * 2)
        self.assertEqual(ask(f, {"t": 56}), {"r": 56, "s": 1})
        f.wait_stdout("Health: notifications disabled ended")
        f.wait_mails(6)
        self.assertEqual(f.stdout().count(notice), 2, "one start, one reminder")

        # The minute is over: on again by itself, one line, journaled.
        s.wait_stdout("Notifications enabled again", timeout=90)
        self.assertGreaterEqual(time.time() - switched_at, 59)
        self.assertEqual(s.stdout().count("Notifications enabled again"), 1)
        wait_until(lambda: rows(s, "SELECT off, until_s > 0, source FROM switch_changes ORDER BY id") ==
                   [(1, 1, "endpoint"), (0, 0, "expiry")], "the switch's changes in the journal")
        self.assertEqual(self.cli("switch").stdout, "Notifications: on\n")
        self.assertEqual(s.mails(), [], "the alarm during the switch was dropped")
        dropped = s.stdout().count("Notification DISABLED !!!!\n")
        s.control({"cmd": "raise", "id": 17})
        mails = s.wait_mails(2)
        self.assertEqual(sorted(m["To"] for m in mails), ["anna@example.test", "bob@example.test"])
        self.assertEqual(s.stdout().count("Notification DISABLED !!!!\n"), dropped)


if __name__ == "__main__":
    unittest.main()
