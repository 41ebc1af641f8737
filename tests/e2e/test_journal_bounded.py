"""Delivery journal, black-box: its write-ahead log stays bounded after a
restart, a journal that fails or is stuck holds up no mail and no SMS (its
health condition starts and ends, and SIGTERM still ends the service in
time), and the re-send wait list goes on after a restart.
Everything runs against the real msmtp, the SMTP sink and the stand-ins."""

import json
import os
import re
import shutil
import sqlite3
import threading
import time
import unittest

from harness import WAIT, ServiceTest, wait_until
from test_journal import journal

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701"}
# Mails to nobody: every event is journaled with its suppressed delivery,
# and no mail sender runs.
NO_MAIL = {"id": 2, "level": 0, "name": "Nobody", "mail": "", "tel": "+491702"}
FAST_SMS = {"modem": {"smspeermin": 100000}}
STOP_TIMEOUT = 15  # the unit's TimeoutStopSec
WAL_BOUND = 8 * 1024 * 1024


def project(alarms, users, sms=True):
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                                 "message": "Alarm %d" % i, "device": "Pump", "email": True, "smsAct": sms}
                                for i in alarms]),
        "users.json": json.dumps(users),
    }


def answer(first_alarm, count):
    """A history answer: one activation of each alarm, a millisecond apart,
    dated from a second ahead."""
    first_us = time.time_ns() // 1000 + 1000000
    records = []
    for i in range(count):
        t = first_us + i * 1000
        records.append('{"id":%d,"cell":{"acktm":[0,0],"ackv":0,"atm":[%d,%d],"av":1.5,"dtm":[0,0],'
                       '"dv":0,"stat":1,"user":""}}' % (first_alarm + i, t // 1000000, t % 1000000))
    return '{"d":[' + ",".join(records) + "]}"



def size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


class LogWatch:
    """Samples the size of the write-ahead log every 20 ms; `largest` is the
    largest seen."""

    def __init__(self, path):
        self.path, self.largest = path, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.02):
            self.largest = max(self.largest, size(self.path))

    def stop(self):
        self.done.set()
        self.thread.join(WAIT)
        return self.largest


class JournalBoundedTest(ServiceTest):
    def test_after_a_restart_5000_events_keep_the_log_small(self):
        s = self.service(project=project(range(1, 5001), [NO_MAIL], sms=False), link=True)
        db = s.path("state", "journal.db")
        s.start()
        s.wait_queries(1)
        # A first run that leaves a cursor: the next one resumes from it.
        s.control({"cmd": "raise", "id": 1})
        wait_until(lambda: journal(s, "SELECT count(*) FROM cursor")[0][0] == 1, "the cursor in the journal")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        queries = len(s.queries())
        s.start()
        s.wait_stdout("alarms waiting for acknowledgement)\n")
        s.wait_queries(queries + 1)
        start_size = size(db)
        watch = LogWatch(db + "-wal")
        s.control({"cmd": "reply", "body": answer(1, 5000)})
        try:
            wait_until(lambda: journal(s, "SELECT count(*) FROM deliveries")[0][0] >= 5001,
                       "5000 more deliveries in the journal", timeout=90)
        finally:
            largest = watch.stop()
        self.assertEqual(journal(s, "SELECT count(*) FROM events")[0][0], 5001)
        figures = "log at most %d bytes, database %d bytes (%d at the start)" % (largest, size(db), start_size)
        self.assertLess(largest, WAL_BOUND, figures)
        self.assertGreater(size(db), start_size + 1024 * 1024, "the log was copied into the database: " + figures)
        # Idle, the log is emptied.
        wait_until(lambda: size(db + "-wal") == 0, "an empty log once idle")
        self.assertNotIn("Journal: checkpoint", s.stdout())

    def test_a_failing_or_stuck_journal_holds_up_no_delivery(self):
        s = self.service(project=project(range(1, 10), [ANNA]), smtp=True, settings=FAST_SMS, link=True,
                         conf=["healthAfter 2"])
        db = s.path("state", "journal.db")
        s.start()
        s.wait_queries(1)

        def deliver(alarm):
            mails, sms = len(s.mails()), len(s.sms())
            s.control({"cmd": "raise", "id": alarm})
            s.wait_mails(mails + 1)
            s.wait_sms(sms + 1)

        deliver(1)
        # The database replaced by a folder: the writer lets go of the old
        # file, cannot open the new one, and the deliveries go on.
        os.rename(db, db + ".moved")
        os.mkdir(db)
        s.wait_stdout("Journal: %s was removed or replaced; opening it again\n" % db)
        deliver(2)
        deliver(3)
        s.wait_stdout("Health: journal cannot be written since ")
        # Back: the writer opens a fresh database and the condition ends.
        os.rmdir(db)
        s.wait_stdout("Journal: %s is written again\n" % db)
        s.wait_stdout("Health: journal cannot be written ended (since ")
        deliver(4)
        wait_until(lambda: journal(s, "SELECT alarm_id, channel, status FROM deliveries ORDER BY channel") ==
                   [(4, "mail", "sent"), (4, "sms", "sent")], "alarm 4 in the new journal")

        # Stuck: another program holds the database's lock. The deliveries
        # wait for the journal once, a few seconds, and go on.
        holder = sqlite3.connect(db, isolation_level=None, timeout=WAIT)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")
        deliver(5)
        deliver(6)
        s.wait_stdout("Journal: nothing committed for 3 s; deliveries go on without waiting for the journal\n")
        rc, took = s.stop()
        holder.execute("ROLLBACK")
        self.assertEqual(rc, 0)
        self.assertLess(took, STOP_TIMEOUT)
        self.assertEqual([m["To"] for m in s.mails()], ["anna@example.test"] * 6)

    def test_re_sends_go_on_after_a_restart(self):
        settings = {"modem": {"smspeermin": 100000, "resend_enable": 1, "resend_period1_timeout": 4,
                              "resend_period1_quantity": 2, "resend_period2_timeout": 4,
                              "resend_period2_quantity": 1}}
        s = self.service(project=project([17], [ANNA]), smtp=True, settings=settings, link=True)
        s.start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        s.wait_sms(2)  # the SMS and its first re-send
        first_stop = time.time()
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        s.start()
        s.wait_stdout("1 alarms waiting for acknowledgement)\n")
        # Three re-sends in all (2 + 1), each at least 4 s after the SMS before.
        sent = s.wait_sms(4)
        times = [m["time"] for m in sent]
        for before, after in zip(times, times[1:]):
            self.assertGreaterEqual(after - before, 4, times)
        self.assertGreater(times[2], first_stop, "re-sent by the second run")
        checks = s.stdout().count("--> Check Re-Send Queue")
        s.wait_stdout("--> Check Re-Send Queue", count=checks + 2)
        self.assertEqual(len(s.sms()), 4, "no more than the three re-sends")
        self.assertEqual([m["text"] for m in s.sms()][1:], [s.sms()[0]["text"]] * 3)


if __name__ == "__main__":
    unittest.main()
