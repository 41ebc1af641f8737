"""The journal's integrity, black-box: a journal damaged before the start
is set aside and what waited in it is still delivered; a journal deleted
while the service runs is opened again with what is under way, so a restart
after it loses no mail and sends no SMS twice. Both show the journal
condition in status.json and the metrics."""

import glob
import json
import os
import sqlite3
import time

from harness import ServiceTest, wait_until
from test_control import fcgi, wait_endpoint
from test_journal import ANNA, journal, project

ALARM = 1


def page(s, path):
    """The body of a GET of the control endpoint's read-only page `path`."""
    out, _ = fcgi(s, params={"REQUEST_METHOD": "GET", "REQUEST_URI": "/notifier/" + path})
    return out.split(b"\r\n\r\n", 1)[1].decode("utf-8")


def journal_condition(s):
    """The journal condition as status.json and the metrics show it."""
    status = json.loads(page(s, "status.json"))
    condition = [c for c in status["conditions"] if c["name"] == "journal"][0]
    metric = 'tervana_health_condition{condition="journal"} 1\n' in page(s, "metrics")
    return condition["active"] and metric and condition


def damage_indexes(db):
    """Garbage over every page of the deliveries' and events' indexes: the
    tables themselves stay readable, the file is damaged all the same."""
    c = sqlite3.connect(db)
    try:
        pages = [p for (p,) in c.execute(
            "SELECT pageno FROM dbstat WHERE name IN ('deliveries_status', 'deliveries_updated', 'events_routed')")]
        size = c.execute("PRAGMA page_size").fetchone()[0]
    finally:
        c.close()
    with open(db, "r+b") as f:
        for p in pages:
            f.seek((p - 1) * size)
            f.write(bytes((i * 7 + p) % 251 + 3 for i in range(size)))
    return len(pages)


class JournalIntegrityTest(ServiceTest):
    def waiting_mail(self):
        """A service whose mail to Anna for ALARM waits for a relay that is
        down, its SMS sent."""
        s = self.service(project=project([ALARM], [ANNA]), smtp=True, conf=["healthAfter 2"])
        s.stop_smtp()
        s.start()
        wait_endpoint(s)
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": ALARM})
        s.wait_stdout("Retry: mail to anna@example.test (alarm %d) failed 1 time" % ALARM)
        s.wait_sms(1)
        return s

    def test_a_journal_damaged_before_the_start(self):
        s = self.waiting_mail()
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        db = s.path("state", "journal.db")
        self.assertGreater(damage_indexes(db), 0)

        s.start_smtp()
        s.start()
        wait_endpoint(s)
        s.wait_stdout("Journal: %s is damaged (" % db)
        aside = [a for a in glob.glob(db + ".damaged-*") if not a.endswith(("-wal", "-shm"))]
        self.assertEqual(len(aside), 1)
        self.assertIn("set aside as %s, a fresh journal begins\n" % aside[0], s.stdout())
        # The condition shows for a pass once healthAfter has passed.
        condition = wait_until(lambda: journal_condition(s), "the journal condition", timeout=15)
        self.assertEqual(condition["text"], "journal file damaged, removed or replaced")
        # The mail that waited in the damaged journal goes out, once.
        s.wait_mails(1)
        wait_until(lambda: journal(s, "SELECT status FROM deliveries WHERE channel = 'mail'") == [("sent",)],
                   "the mail recorded as sent in the fresh journal")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(len(s.mails()), 1)
        self.assertEqual(len(s.sms()), 1, "the SMS sent before is not sent again")
        self.assertTrue(os.path.exists(aside[0]), "the damaged file is kept aside")

    def test_a_journal_deleted_while_running(self):
        s = self.waiting_mail()
        db = s.path("state", "journal.db")
        for name in (db, db + "-wal", db + "-shm"):
            os.unlink(name)
        s.wait_stdout("Journal: %s was removed or replaced; opening it again\n" % db, timeout=5)
        s.wait_stdout("Journal: what is under way written into %s again (1 deliveries," % db, timeout=5)
        condition = wait_until(lambda: journal_condition(s), "the journal condition", timeout=15)
        self.assertEqual(condition["text"], "journal file damaged, removed or replaced")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

        # A restart after it: the waiting mail goes out, the SMS is not repeated.
        s.start_smtp()
        s.start()
        s.wait_stdout("(1 deliveries and 0 queued events to resume;")
        s.wait_mails(1)
        time.sleep(6)  # a history query and a retry pass beyond the mail
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(len(s.mails()), 1)
        self.assertEqual(len(s.sms()), 1)
        self.assertEqual(journal(s, "SELECT channel, status FROM deliveries ORDER BY channel"), [("mail", "sent")])
