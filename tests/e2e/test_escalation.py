"""Escalation, black-box: an activation nobody acknowledges goes on to the
next groups' users as escalation.json says, each level once; an
acknowledgement stops it; an entry that would close a loop is ignored; a
restart between levels keeps the chain."""

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from harness import REPO, WAIT, ServiceTest, wait_until

ROUTECHECK = os.environ.get("ROUTECHECK_BIN", os.path.join(REPO, "build", "tervana-routecheck"))

ANNA, BOB, CYRIL = "+1001", "+1002", "+1003"


def project(rules):
    return {
        "setting.json": json.dumps({"projectID": "plant-9"}),
        "groups.json": json.dumps([{"groupNo": 1, "name": "Operators"}, {"groupNo": 2, "name": "Shift lead"},
                                   {"groupNo": 3, "name": "Manager"}]),
        # Alarm 17 is listed by group 1 only.
        "cas.json": json.dumps([{"id": 17, "group": [False, True], "severity": 3, "message": "High water",
                                 "email": True, "smsAct": True}]),
        "users.json": json.dumps([
            {"id": 1, "level": 1, "name": "Anna", "mail": "", "tel": ANNA},
            {"id": 2, "level": 2, "name": "Bob", "mail": "bob@example.test", "tel": BOB},
            {"id": 3, "level": 3, "name": "Cyril", "mail": "", "tel": CYRIL}]),
        "escalation.json": json.dumps(rules),
    }


def journal(s, sql):
    db = sqlite3.connect("file:%s?mode=ro" % s.path("state", "journal.db"), uri=True, timeout=WAIT)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def numbers(s):
    return [m["number"] for m in s.sms()]


def passes(s):
    return s.stdout().count("--> Check Re-Send Queue\n")


def after_passes(s, n):
    """Waits until the main loop has made `n` more passes (about 5 s each)."""
    start = passes(s)
    wait_until(lambda: passes(s) >= start + n, "%d passes of the main loop" % n)


class EscalationTest(ServiceTest):
    def test_two_levels_each_once_and_a_loop_is_ignored(self):
        # 3 -> 1 would go round for ever: ignored, with its line.
        s = self.service(project=project([{"group": 1, "after": 2, "to": 2}, {"group": 2, "after": 3, "to": 3},
                                          {"group": 3, "after": 2, "to": 1}]), smtp=True).start()
        s.wait_stdout("escalation.json: entry 2 ignored: group 3 to 1 would close a loop\n")
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        wait_until(lambda: numbers(s) == [ANNA, BOB, CYRIL], "Anna, then Bob, then Cyril", timeout=WAIT)
        self.assertIn("level 1 to group 2\n", s.stdout())
        self.assertIn("level 2 to group 3\n", s.stdout())
        # Bob has a mail address: the escalation is mailed to him too, and to nobody else.
        self.assertEqual([m["To"] for m in s.wait_mails(1)], ["bob@example.test"])
        after_passes(s, 2)
        self.assertEqual(numbers(s), [ANNA, BOB, CYRIL], "each level once, never round to group 1")
        self.assertEqual(len(s.mails()), 1)
        self.assertEqual(journal(s, "SELECT level, grp, done FROM escalations ORDER BY level"),
                         [(1, 2, 1), (2, 3, 1)])
        self.assertEqual(journal(s, "SELECT source, resend_no FROM events WHERE alarm_id = 17 ORDER BY id"),
                         [("history", 0), ("escalation", 200001), ("escalation", 200002)])

    def test_an_acknowledgement_before_after_stops_it(self):
        s = self.service(project=project([{"group": 1, "after": 4, "to": 2}])).start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        s.wait_sms(1)
        s.control({"cmd": "ack", "id": 17})
        # The acknowledgement ends the chain: its level is journaled as ended unmade.
        wait_until(lambda: journal(s, "SELECT level, grp, done FROM escalations") == [(1, 2, 2)],
                   "the level ended by the acknowledgement")
        after_passes(s, 2)  # well past the 4 s
        self.assertEqual(numbers(s), [ANNA])
        self.assertNotIn("Escalation: alarm 17", s.stdout())

    def test_a_restart_between_levels_keeps_the_chain(self):
        s = self.service(project=project([{"group": 1, "after": 2, "to": 2},
                                          {"group": 2, "after": 8, "to": 3}])).start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        wait_until(lambda: numbers(s) == [ANNA, BOB], "Anna, then Bob")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(journal(s, "SELECT level, grp, done FROM escalations ORDER BY level"),
                         [(1, 2, 1), (2, 3, 0)])
        s.start()
        wait_until(lambda: numbers(s) == [ANNA, BOB, CYRIL], "Cyril after the restart")
        after_passes(s, 1)
        self.assertEqual(numbers(s), [ANNA, BOB, CYRIL], "level 1 is not made again, nor the activation")


class RouteCheckAlarmTest(unittest.TestCase):
    """tervana-routecheck --alarm: who now, who after each step, which silence."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tervana-routecheck-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.project = os.path.join(self.dir, "project")
        os.makedirs(self.project)
        rules = [{"group": 1, "after": 900, "to": 2}, {"group": 2, "after": 1800, "to": 3}]
        for name, text in project(rules).items():
            with open(os.path.join(self.project, name), "w", encoding="utf-8") as f:
                f.write(text)

    def run_check(self, *args):
        p = subprocess.run([ROUTECHECK, self.project, *args], capture_output=True, text=True, timeout=WAIT)
        return p.returncode, p.stdout, p.stderr

    def test_now_each_step_and_the_silence(self):
        rc, out, err = self.run_check("--alarm", "17")
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual(out.split("\n\n")[1:], [
            "Escalation (from group 1 (Operators)):\n"
            "  level 1  unacknowledged 900 s after the activation (at the earliest): group 2 (Shift lead)\n"
            "    mail  bob@example.test  Bob\n"
            "    sms   +1002  Bob\n"
            "  level 2  unacknowledged 2700 s after the activation (1800 s after level 1, at the earliest):"
            " group 3 (Manager)\n"
            "    sms   +1003  Cyril",
            "Silence: cannot tell (silences live in the service's journal: --journal <journal.db>)",
            "No problems found.\n"])
        self.assertTrue(out.startswith("Alarm 17  High water  (group 1)\n  sms   +1001  Anna"), out)

        # A journal with a silence of group 1 holding now, and one of another alarm.
        db = os.path.join(self.dir, "journal.db")
        con = sqlite3.connect(db)
        con.execute("CREATE TABLE silences(id INTEGER PRIMARY KEY, alarms TEXT NOT NULL, groups TEXT NOT NULL,"
                    " from_s INTEGER NOT NULL, until_s INTEGER NOT NULL, ended_s INTEGER NOT NULL DEFAULT 0,"
                    " author TEXT, reason TEXT, source TEXT NOT NULL, end_handled INTEGER NOT NULL DEFAULT 0,"
                    " created INTEGER NOT NULL, updated INTEGER NOT NULL)")
        now = int(time.time())
        con.execute("INSERT INTO silences VALUES(4, '', '1', ?, ?, 0, 'Eva', 'pump swap', 'endpoint', 0, ?, ?)",
                    (now - 60, now + 3600, now, now))
        con.execute("INSERT INTO silences VALUES(5, '18', '', ?, ?, 0, 'Eva', '', 'cli', 0, ?, ?)",
                    (now - 60, now + 3600, now, now))
        con.commit()
        con.close()
        rc, out, err = self.run_check("--alarm", "17", "--journal", db)
        self.assertEqual((rc, err), (0, ""), out)
        self.assertRegex(out, r"\nSilence 4 holds it now until .+ \(endpoint, Eva: pump swap\)\n\nNo problems")
        self.assertNotIn("Silence 5", out)

        # Without --alarm the report stays as it was; a bad call is a usage error.
        rc, out, _ = self.run_check("17")
        self.assertEqual(rc, 0)
        self.assertNotIn("Escalation", out)
        self.assertEqual(self.run_check("--journal", db)[0], 2)
        self.assertEqual(self.run_check("--alarm", "x")[0], 2)


if __name__ == "__main__":
    unittest.main()
