"""Silences, black-box: a silence on an alarm and one on a group hold back
mail, SMS and re-sends (the journal records the deliveries `silenced`); a
scheduled silence starts by itself; a restart in the middle keeps the
silences and their ends; at the end the alarms still active are notified
again, marked, and the one cleared meanwhile is not. The silences are made
as the journal keeps them, before the start."""

import json
import os
import sqlite3
import time
import unittest

from harness import WAIT, ServiceTest, wait_until

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701"}
BOB = {"id": 2, "level": 1, "name": "Bob", "mail": "bob@example.test", "tel": "+491702"}
# Group 0 lists 17 and 18, group 1 lists 19 and 20.
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}, {"groupNo": 1, "name": "Maintenance"}]),
    "cas.json": json.dumps([{"id": i, "group": [i < 19, i >= 19], "severity": 2, "area": "Station",
                             "message": "Alarm %d" % i, "device": "Pump", "email": True, "smsAct": True}
                            for i in (17, 18, 19, 20)]),
    "users.json": json.dumps([ANNA, BOB]),
}
# Re-sends every second: any that a silence did not hold would show at once.
SETTINGS = {"modem": {"smspeermin": 10000, "resend_enable": 1, "resend_period1_timeout": 1,
                      "resend_period1_quantity": 5, "resend_period2_timeout": 3600,
                      "resend_period2_quantity": 0}}

SILENCES_TABLE = """CREATE TABLE silences(
  id INTEGER PRIMARY KEY, alarms TEXT NOT NULL, groups TEXT NOT NULL,
  from_s INTEGER NOT NULL, until_s INTEGER NOT NULL, ended_s INTEGER NOT NULL DEFAULT 0,
  author TEXT, reason TEXT, source TEXT NOT NULL, end_handled INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL, updated INTEGER NOT NULL)"""


def journal(s, sql, *args):
    db = sqlite3.connect("file:%s?mode=ro" % s.path("state", "journal.db"), uri=True, timeout=WAIT)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


class SilencesTest(ServiceTest):
    def test_silences_hold_back_and_their_end_notifies_what_is_still_active(self):
        s = self.service(project=PROJECT, settings=SETTINGS, smtp=True)
        now = int(time.time())
        end = now + 22
        os.makedirs(s.path("state"))
        db = sqlite3.connect(s.path("state", "journal.db"))
        db.execute(SILENCES_TABLE)
        rows = [(1, "17", "", now - 5, end, "Eva", "pump"),       # an alarm
                (2, "", "1", now - 5, end, "Eva", "maintenance"),  # a group: 19 and 20
                (3, "18", "", now + 3, end, "Petr", "later")]      # scheduled
        db.executemany("INSERT INTO silences(id, alarms, groups, from_s, until_s, author, reason, source,"
                       " created, updated) VALUES(?, ?, ?, ?, ?, ?, ?, 'endpoint', ?, ?)",
                       [r + (now - 5, now - 5) for r in rows])
        db.commit()
        db.close()
        s.start()
        s.wait_queries(1)
        for i in (17, 19, 20):
            s.control({"cmd": "raise", "id": i})
        wait_until(lambda: time.time() > now + 3.5, "the scheduled silence's start")
        s.control({"cmd": "raise", "id": 18})
        s.control({"cmd": "clear", "id": 20})
        out = s.wait_stdout("Alarm 18 held by silence 3")
        for alarm, silence in ((17, 1), (19, 2), (20, 2)):
            self.assertIn("Alarm %d held by silence %d" % (alarm, silence), out)

        # A restart in the middle: the silences and their ends stay.
        s.stop()
        s.start()
        s.wait_stdout("| Queue WAIT_FOR_ACK size: 3\n")
        self.assertLess(time.time(), end, "the restart took the whole silence")
        self.assertEqual(s.mails(), [], "nothing is mailed while the silences hold")
        self.assertEqual(s.sms(), [], "no SMS and no re-send while the silences hold")
        held = journal(s, "SELECT alarm_id, state, channel, recipient, silence, reason FROM deliveries"
                          " WHERE status = 'silenced' ORDER BY alarm_id, state, channel")
        self.assertEqual(held, [
            (17, 1, "mail", "anna@example.test", 1, "silence 1"), (17, 1, "sms", "+491701", 1, "silence 1"),
            (18, 1, "mail", "anna@example.test", 3, "silence 3"), (18, 1, "sms", "+491701", 3, "silence 3"),
            (19, 1, "mail", "bob@example.test", 2, "silence 2"), (19, 1, "sms", "+491702", 2, "silence 2"),
            (20, 0, "mail", "bob@example.test", 2, "silence 2"),
            (20, 1, "mail", "bob@example.test", 2, "silence 2"), (20, 1, "sms", "+491702", 2, "silence 2")])

        # The end: 17, 18 and 19 are still active and notified once more;
        # 20 was cleared meanwhile.
        s.wait_stdout("Alarm 19 still active after silence 2: notified again\n")
        self.assertGreaterEqual(time.time(), end)
        mails = s.wait_mails(3)
        texts = sorted((m["To"], m.get_body().get_content()) for m in mails[:3])
        self.assertEqual([t[0] for t in texts], ["anna@example.test", "anna@example.test", "bob@example.test"])
        for alarm in (17, 18, 19):
            self.assertTrue(any("Alarm %d" % alarm in t[1] for t in texts), alarm)
        self.assertFalse(any("Alarm 20" in t[1] for t in texts))
        first_sms = s.wait_sms(3)[:3]
        self.assertEqual(sorted(m["number"] for m in first_sms), ["+491701", "+491701", "+491702"])
        repeats = journal(s, "SELECT alarm_id, marker, marker_ref FROM events WHERE source = 'after silence'"
                             " ORDER BY alarm_id")
        self.assertEqual(repeats, [(17, 1, 1), (18, 1, 3), (19, 1, 2)])
        # The re-sends go on after the silence.
        s.wait_sms(4)
        self.assertIn("Alarm 20 held by silence 2", s.earlier_stdout)
        self.assertNotIn("Alarm 20 still active", s.stdout())


if __name__ == "__main__":
    unittest.main()
