"""Mail in an alarm flood, black-box: more than floodMail alarm mails waiting
for one address go as digest mails with one table row per event, floodMail 0
mails every event singly, and parallel senders serve a slow relay several
addresses at once, each address in event order. Everything runs against the
real msmtp, the SMTP sink and the SCADA stand-in."""

import collections
import json
import os
import re
import sqlite3
import unittest

from harness import WAIT, ServiceTest, html_of, wait_until

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "language": "de"}
BOB = {"id": 2, "level": 0, "name": "Bob", "mail": "bob@example.test"}
CYRIL = {"id": 3, "level": 0, "name": "Cyril", "mail": "cyril@example.test", "language": "cs"}
DORA = {"id": 4, "level": 0, "name": "Dora", "mail": "dora@example.test"}
FLOOD = 200


def project(alarms, users):
    """A one-group project: alarm N reads "Alarm N" and is mailed to every user."""
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                                 "message": "Alarm %d" % i, "device": "Pump", "email": True,
                                 "smsAct": False} for i in alarms]),
        "users.json": json.dumps(users),
    }


def raise_at_once(s, alarms):
    """Raises the alarms just after a history query, so that the next query
    brings them all in one answer."""
    seen = len(s.wait_queries(1))
    wait_until(lambda: len(s.queries()) > seen, "a fresh history query", 15)
    s.controls({"cmd": "raise", "id": i} for i in alarms)


def alarms_of(mail):
    """(the count line's number or None for a single mail, the alarm ids of
    the table rows in their order); the header row must come first, once."""
    html = html_of(mail)
    rows = re.findall(r"<TR>(.*?)</TR>", html)
    if not rows or not rows[0].startswith("<TD>MESSAGE</TD>") or html.count("<TD>MESSAGE</TD>") != 1:
        raise AssertionError("no single header row: " + html[-2000:])
    count = re.search(r"<body><p>(\d+) alarm events</p>\r?\n<table border=1>\r?\n", html)
    ids = [int(re.match(r"<TD>Alarm (\d+)</TD>", row).group(1)) for row in rows[1:]]
    return (int(count.group(1)) if count else None), ids


def mail_files(s):
    try:
        return sorted(n for n in os.listdir(s.maildir) if n.endswith(".eml"))
    except FileNotFoundError:
        return []


def rows_per_address(s):
    """{address: [(count line or None, [alarm ids])] in the order the mails arrived}"""
    got = collections.defaultdict(list)
    for mail in s.mails():
        got[mail["To"]].append(alarms_of(mail))
    return got


class FloodMailTest(ServiceTest):
    def flood(self, conf):
        alarms = range(1, FLOOD + 1)
        s = self.service(project=project(alarms, [ANNA, BOB, CYRIL]), conf=conf, smtp=True).start()
        raise_at_once(s, alarms)
        return s

    def wait_rows(self, s, timeout):
        """Waits until the mails hold a row for every event and address, then
        stops the service (which ends its pass first), so nothing comes later."""
        want = 3 * FLOOD

        def rows():
            return sum(len(ids) for mails in rows_per_address(s).values() for _, ids in mails)
        seen = [0]

        def enough():
            # The mails are read again only when more have arrived.
            n = len(mail_files(s))
            if n == seen[0]:
                return False
            seen[0] = n
            return rows() >= want
        wait_until(enough, "rows for %d events" % want, timeout)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        return rows_per_address(s)

    def test_a_flood_goes_as_digests_covering_every_event_once(self):
        s = self.flood(["floodMail 20"])
        got = self.wait_rows(s, WAIT)
        self.assertEqual(sorted(got), ["anna@example.test", "bob@example.test", "cyril@example.test"])
        for address, mails in got.items():
            ids = [i for _, row_ids in mails for i in row_ids]
            self.assertEqual(ids, list(range(1, FLOOD + 1)), address + ": every event once, in order")
            for count, row_ids in mails:
                self.assertEqual(count, len(row_ids), address + ": a digest, its count line matching its rows")
        out = s.stdout()
        for address in got:
            self.assertIn("Flood: mail digest to %s holds " % address, out)
        self.assertTrue(all(m["Subject"] == "Online Alarming" for m in s.mails()))
        # The journal shows each event's mail as sent in a digest that was sent.
        db = sqlite3.connect("file:%s?mode=ro" % s.path("state", "journal.db"), uri=True, timeout=WAIT)
        try:
            folded = db.execute("SELECT count(*) FROM deliveries a JOIN deliveries d"
                                " ON a.reason = 'in the digest ' || d.key"
                                " WHERE a.kind = 'alarm' AND a.status = 'sent' AND d.kind = 'digest'"
                                " AND d.status = 'sent'").fetchone()[0]
        finally:
            db.close()
        self.assertEqual(folded, 3 * FLOOD)

    def test_without_digests_every_event_gets_its_own_mail(self):
        s = self.flood(["floodMail 0"])
        got = self.wait_rows(s, 180)
        self.assertEqual(sorted(got), ["anna@example.test", "bob@example.test", "cyril@example.test"])
        for address, mails in got.items():
            self.assertEqual(mails, [(None, [i]) for i in range(1, FLOOD + 1)],
                             address + ": one mail per event, in event order")
        self.assertNotIn("Flood:", s.stdout())


class ParallelSendersTest(ServiceTest):
    def test_four_senders_serve_a_slow_relay_at_once_each_address_in_order(self):
        # The relay answers each mail 200 ms late: one sender would need 8 s for 40 mails.
        alarms = range(1, 11)
        users = [ANNA, BOB, CYRIL, DORA]
        s = self.service(project=project(alarms, users), conf=["mailSenders 4", "floodMail 0"],
                         smtp={"delay_ms": 200}).start()
        raise_at_once(s, alarms)
        wait_until(lambda: len(mail_files(s)) >= 40, "40 mails", WAIT)
        times = [os.stat(os.path.join(s.maildir, n)).st_mtime for n in mail_files(s)]
        # From the first mail's hand-over (200 ms before it was kept) to the last one kept.
        took = max(times) - min(times) + 0.2
        self.assertLess(took, 0.5 * 40 * 0.2, "four senders at once")
        self.assertGreaterEqual(took, 10 * 0.2 - 0.05, "each address's ten mails one after another")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        got = rows_per_address(s)
        self.assertEqual(sorted(got), sorted(u["mail"] for u in users))
        for address, mails in got.items():
            self.assertEqual(mails, [(None, [i]) for i in alarms], address + ": in event order")


if __name__ == "__main__":
    unittest.main()
