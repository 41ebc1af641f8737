"""Escalation, black-box: an activation nobody acknowledges goes on to the
next groups' users as escalation.json says, each level once; an
acknowledgement stops it; an entry that would close a loop is ignored; a
restart between levels keeps the chain."""

import json
import sqlite3
import unittest

from harness import WAIT, ServiceTest, wait_until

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
        s.wait_stdout("Acknowledge", count=1)
        after_passes(s, 2)  # well past the 4 s
        self.assertEqual(numbers(s), [ANNA])
        self.assertNotIn("Escalation: alarm 17", s.stdout())
        self.assertEqual(journal(s, "SELECT level, grp, done FROM escalations"), [(1, 2, 2)])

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


if __name__ == "__main__":
    unittest.main()
