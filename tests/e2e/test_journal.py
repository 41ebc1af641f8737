"""Delivery journal, black-box: deliveries that failed are tried again until
they go out, a restart (also after kill -9) resumes what was under way and
notifies nobody twice, the history resumes from the journal's cursor, an
acknowledge command waits for the server link, link records never hide
history records, and a journal that cannot be opened stops no notification.
Everything runs against the real msmtp, the SMTP sink and the stand-ins."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import threading
import time
import unittest

from harness import BIN, MODEM, WAIT, ServiceTest, html_of, wait_until

JOURNAL_CLI = os.path.join(os.path.dirname(BIN), "tervana-journal")
ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701",
        "language": "de", "smsControl": True}
BOB = {"id": 2, "level": 0, "name": "Bob", "mail": "bob@example.test", "tel": ""}
CYRIL = {"id": 3, "level": 0, "name": "Cyril", "mail": "", "tel": "+420603"}
# A flood has no business waiting for the SMS rate limit.
FAST_SMS = {"modem": {"smspeermin": 10000}}
# The floods here count one mail and one SMS per alarm and recipient: digests
# (their own tests are in test_flood_*.py) are off.
ONE_BY_ONE = ["floodMail 0", "floodSms 0"]
FLOOD = 200


def project(alarms, users, email=True, sms=True):
    """A one-group project: alarm N reads "Alarm N" and goes to every user."""
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                                 "message": "Alarm %d" % i, "device": "Pump", "email": email,
                                 "smsAct": sms} for i in alarms]),
        "users.json": json.dumps(users),
    }


def journal(s, sql, *args):
    """Rows of the service's journal, read the way an operator would: read-only."""
    db = sqlite3.connect("file:%s?mode=ro" % s.path("state", "journal.db"), uri=True, timeout=WAIT)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def failed_deliveries(s):
    """(alarm, recipient, status, attempts) of the deliveries the journal shows
    as failed: through tervana-journal when it is built, else by SQL."""
    db = s.path("state", "journal.db")
    if os.access(JOURNAL_CLI, os.X_OK):
        r = subprocess.run([JOURNAL_CLI, "--failed", "--json", "--limit", "0", "--db", db],
                           capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise AssertionError("tervana-journal exited %d: %s" % (r.returncode, r.stderr))
        return sorted((o["alarm_id"], o["recipient"], o["status"], o["attempts"]) for o in json.loads(r.stdout))
    return sorted(journal(s, "SELECT alarm_id, recipient, status, attempts FROM deliveries"
                             " WHERE status IN ('failed-retrying', 'expired')"))


def count_files(folder, suffix):
    try:
        return sum(1 for n in os.listdir(folder) if n.endswith(suffix))
    except FileNotFoundError:
        return 0


def mail_count(s):
    return count_files(s.maildir, ".eml")


def sms_count(s):
    return count_files(os.path.join(s.modem_dir, "sent"), ".sms")


def cells(mail):
    return re.findall(r"<TD>(.*?)</TD>", re.findall(r"<TR>(.*?)</TR>", html_of(mail))[1])


def ledger(s):
    """What was delivered: {(channel, alarm, state, recipient): times}."""
    seen = {}

    def note(key):
        seen[key] = seen.get(key, 0) + 1
    for mail in s.mails():
        row = cells(mail)
        alarm = int(re.fullmatch(r"Alarm (\d+)", row[0]).group(1))
        note(("mail", alarm, {"Activate": 1, "Deactivate": 0, "Acknowledge": 2}[row[1]], mail["To"]))
    for sms in s.sms():
        m = re.fullmatch(r"\((ACT|DEA|ACK)\) Alarm (\d+)(?: /ack:\d+)?", sms["text"])
        note(("sms", int(m.group(2)), {"ACT": 1, "DEA": 0, "ACK": 2}[m.group(1)], sms["number"]))
    return seen


def wait_delivered(s, want, timeout=WAIT):
    """Waits until everything in `want` was delivered; names what is missing if not.
    The mails are read only when there are enough of them: reading hundreds
    of them over and over would slow the service under test."""
    need = (sum(1 for k in want if k[0] == "mail"), sum(1 for k in want if k[0] == "sms"))
    deadline = time.monotonic() + timeout
    looked_at = None
    while True:
        counts = (mail_count(s), sms_count(s))
        if counts != looked_at and counts[0] >= need[0] and counts[1] >= need[1]:
            looked_at = counts
            if want <= set(ledger(s)):
                return
        if time.monotonic() > deadline:
            missing = sorted(want - set(ledger(s)))
            raise AssertionError("%d of %d deliveries missing, e.g. %s" % (len(missing), len(want), missing[:8]))
        time.sleep(0.2)


def repeated(got):
    return {k: n for k, n in got.items() if n != 1}


def expected(alarms, state, mails, numbers):
    return ({("mail", a, state, m) for a in alarms for m in mails} |
            {("sms", a, state, n) for a in alarms for n in numbers})


def settled(s):
    """Nothing waits in the journal: every event expanded, every delivery done."""
    waiting = journal(s, "SELECT count(*) FROM events WHERE mail_waiting <> 0 OR sms_waiting <> 0")[0][0]
    open_ = journal(s, "SELECT count(*) FROM deliveries WHERE status IN ('queued', 'failed-retrying')")[0][0]
    return waiting == 0 and open_ == 0


def raise_all(s, alarms):
    return s.controls({"cmd": "raise", "id": i} for i in alarms)


class RetryTest(ServiceTest):
    def test_mails_wait_for_a_relay_that_was_down_for_a_minute(self):
        alarms = range(1, 6)
        s = self.service(project=project(alarms, [ANNA, BOB], sms=False), smtp=True).start()
        s.wait_queries(1)
        s.stop_smtp()
        relay_down = time.monotonic()
        raise_all(s, alarms)

        # Every mail fails twice (at once, then 10 s later) while the relay is down...
        for i in alarms:
            for user in ("anna@example.test", "bob@example.test"):
                s.wait_stdout("Retry: mail to %s (alarm %d) failed 1 time, next attempt in 10 s\n" % (user, i))
                s.wait_stdout("Retry: mail to %s (alarm %d) failed 2 times, next attempt in 30 s\n" % (user, i))
        self.assertEqual(mail_count(s), 0)
        refused = r"cannot connect to 127\.0\.0\.1, port %d: Connection refused; " % s.smtp_port
        self.assertRegex(s.stdout(), r"-> Mail to anna@example\.test failed: exit status 75: msmtp: " + refused)
        # ...and the journal says so.
        failing = [(i, u, "failed-retrying") for i in alarms for u in ("anna@example.test", "bob@example.test")]
        wait_until(lambda: [r[:3] for r in failed_deliveries(s)] == sorted(failing),
                   "ten failed-retrying deliveries in the journal", timeout=10)

        time.sleep(max(0.0, relay_down + 60 - time.monotonic()))
        s.start_smtp()
        # The next attempts come 30 s and 60 s later (100 s after the first).
        want = expected(alarms, 1, ["anna@example.test", "bob@example.test"], [])
        wait_delivered(s, want, timeout=90)
        wait_until(lambda: settled(s), "the journal to settle")
        self.assertEqual(failed_deliveries(s), [])
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(ledger(s), {k: 1 for k in want})

        # Each delivery's history: queued, a failure per failed attempt, sent.
        out = s.stdout()
        for alarm, recipient, status, attempts, error in journal(
                s, "SELECT alarm_id, recipient, status, attempts, last_error FROM deliveries"):
            retry = r"Retry: mail to %s \(alarm %d\) failed" % (re.escape(recipient), alarm)
            failures = len(re.findall(retry, out))
            self.assertGreaterEqual(failures, 3, out[-3000:])
            self.assertEqual((status, attempts), ("sent", failures + 1))
            self.assertIn("Connection refused", error)
            changes = journal(s, "SELECT c.status, c.attempts FROM changes c JOIN deliveries d"
                                 " ON d.id = c.delivery WHERE d.alarm_id = ? AND d.recipient = ?"
                                 " ORDER BY c.rowid", alarm, recipient)
            self.assertEqual(changes, [("queued", 0)] + [("failed-retrying", n) for n in range(1, failures + 1)] +
                             [("sent", failures + 1)])

    def test_sms_the_modem_refused_three_times_go_out_once(self):
        # The first three sendSms runs fail, whatever the number.
        wrapper = "#!/bin/bash\n" \
                  "if [ \"$1\" = sendSms ]; then\n" \
                  "  n=$(( $(cat %(c)s 2>/dev/null || echo 0) + 1 )); echo $n > %(c)s\n" \
                  "  if [ $n -le 3 ]; then echo \"modemHandler: modem busy (run $n)\" >&2; exit 1; fi\n" \
                  "fi\n" \
                  "exec %(m)s \"$@\"\n"
        s = self.service(project=project([17], [ANNA, CYRIL], email=False), settings=FAST_SMS)
        counter = s.path("sendSms.runs")
        s.write("flaky-modem.sh", wrapper % {"c": counter, "m": MODEM})
        os.chmod(s.path("flaky-modem.sh"), 0o755)
        s.start(env={"TERVANA_MODEM_HANDLER": s.path("flaky-modem.sh")})
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})

        for n in (1, 2, 3):
            s.wait_stdout(" failed: exit status 1: modemHandler: modem busy (run %d)\n" % n)
        # One number failed once (10 s), the other twice (then 30 s more).
        want = expected([17], 1, [], ["+491701", "+420603"])
        wait_delivered(s, want, timeout=60)
        wait_until(lambda: settled(s), "the journal to settle")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(ledger(s), {k: 1 for k in want})
        with open(counter) as f:
            self.assertEqual(f.read().strip(), "5")
        rows = journal(s, "SELECT status, attempts, last_error FROM deliveries ORDER BY attempts")
        self.assertEqual([r[:2] for r in rows], [("sent", 2), ("sent", 3)])
        self.assertEqual([r[2] for r in rows], ["exit status 1: modemHandler: modem busy (run %d)" % n
                                                for n in (2, 3)])
        out = s.stdout()
        self.assertEqual(len(re.findall(r"^Retry 2 of the SMS to \+\d+ \(alarm 17\)$", out, re.M)), 2, out)
        self.assertEqual(len(re.findall(r"^Retry 3 of the SMS to \+\d+ \(alarm 17\)$", out, re.M)), 1, out)
        self.assertRegex(out, r"Retry: SMS to \+\d+ \(alarm 17\) failed 2 times, next attempt in 30 s\n")


class RestartTest(ServiceTest):
    def test_kill_9_in_a_flood_then_start_again(self):
        alarms = range(1, FLOOD + 1)
        s = self.service(conf=ONE_BY_ONE, project=project(alarms, [ANNA, BOB]), settings=FAST_SMS, smtp=True).start()
        s.wait_queries(1)
        raise_all(s, alarms)
        # Killed with both channels under way.
        wait_until(lambda: mail_count(s) >= FLOOD // 4 and sms_count(s) >= FLOOD // 8, "the flood under way",
                   timeout=60)
        rc, _ = s.stop(signal.SIGKILL)
        self.assertEqual(rc, -signal.SIGKILL)
        at_kill = (mail_count(s), sms_count(s))
        self.assertTrue(at_kill[0] < 2 * FLOOD or at_kill[1] < FLOOD, "the flood was over before the kill")

        s.start()
        s.wait_stdout("History resumes from ")
        resumed = re.search(r"Journal: \S+ \((\d+) deliveries and (\d+) queued events to resume;", s.stdout())
        self.assertIsNotNone(resumed, s.stdout()[:3000])
        self.assertGreater(sum(map(int, resumed.groups())), 0)
        want = expected(alarms, 1, ["anna@example.test", "bob@example.test"], ["+491701"])
        wait_delivered(s, want, timeout=120)
        wait_until(lambda: settled(s), "the journal to settle")
        # Two more history passes: nothing decoded again is sent again.
        s.wait_queries(len(s.queries()) + 2)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

        got = ledger(s)
        self.assertEqual(set(got), want)
        twice = repeated(got)
        # At most the deliveries in flight when the kill came: one SMS, and one
        # mail per address (the mail senders work addresses side by side, each
        # address one mail at a time).
        self.assertLessEqual(max(twice.values(), default=1), 2, twice)
        for address in ("anna@example.test", "bob@example.test"):
            self.assertLessEqual(sum(1 for k in twice if k[0] == "mail" and k[3] == address), 1, twice)
        self.assertLessEqual(sum(1 for k in twice if k[0] == "sms"), 1, twice)
        self.assertEqual(journal(s, "SELECT status, reason, count(*), max(attempts) FROM deliveries"
                                    " GROUP BY status, reason ORDER BY status"),
                         [("sent", None, 3 * FLOOD, 1), ("suppressed", "user has no number", FLOOD, 0)])

    def test_alarms_raised_while_the_service_was_stopped(self):
        # Side by side, one service per catch-up setting: (extra conf, line at the restart, alarms
        # mailed after it). 17 is raised before the stop, 18 while stopped, 19 after the restart.
        cases = [
            ([], r"History resumes from [^\n]+ \(the journal's cursor\)\n", {18, 19}),
            (["catchupSeconds 0"], r"History starts now \(catchupSeconds 0\); the journal's cursor [^\n]+ "
                                   r"is not used\n", {19}),
        ]
        runs = []
        for conf, line, after in cases:
            s = self.service(project=project([17, 18, 19], [ANNA, BOB], sms=False), conf=conf, smtp=True).start()
            runs.append((s, conf, line, after))
        for s, *_ in runs:
            s.wait_queries(1)
            s.control({"cmd": "raise", "id": 17})
        for s, *_ in runs:
            wait_until(lambda: mail_count(s) >= 2, "the mails of 17")
            wait_until(lambda: journal(s, "SELECT count(*) FROM cursor")[0][0] == 1, "the journal's cursor")
            self.assertEqual(s.stop()[0], 0)
        stopped = time.monotonic()
        for s, *_ in runs:
            s.control({"cmd": "raise", "id": 18})
        time.sleep(max(0.0, stopped + 30 - time.monotonic()))

        for s, *_ in runs:
            s.start()
        for s, conf, line, after in runs:
            s.wait_queries(len(s.queries()) + 1)
            self.assertRegex(s.stdout(), line)
            self.assertIn("Journal: %s (0 deliveries and 0 queued events to resume; 0 acknowledge commands"
                          " waiting for the link; 0 alarms waiting for acknowledgement)\n"
                          % s.path("state", "journal.db"), s.stdout())
            s.control({"cmd": "raise", "id": 19})
        for s, conf, line, after in runs:
            # 19 comes after 18 in the history and in the mail queue.
            wait_delivered(s, expected([19], 1, ["anna@example.test", "bob@example.test"], []))
            wait_until(lambda: settled(s), "the journal to settle")
            self.assertEqual(s.stop()[0], 0)
            self.assertEqual(ledger(s), {k: 1 for k in expected({17} | after, 1, ["anna@example.test",
                                                                                 "bob@example.test"], [])}, conf)

    def test_reloads_during_a_flood_lose_and_repeat_nothing(self):
        alarms = range(1, FLOOD + 1)
        s = self.service(conf=ONE_BY_ONE, project=project(alarms, [ANNA, BOB]), settings=FAST_SMS, smtp=True).start()
        s.wait_queries(1)
        want = expected(alarms, 1, ["anna@example.test", "bob@example.test"], ["+491701"])
        done = threading.Event()
        sent = []

        def reload_often():
            while not done.wait(0.2):
                s.send(signal.SIGUSR1)
                sent.append(1)
        reloader = threading.Thread(target=reload_often, daemon=True)
        reloader.start()
        try:
            raise_all(s, alarms)
            wait_delivered(s, want, timeout=120)
            wait_until(lambda: settled(s), "the journal to settle")
            s.wait_queries(len(s.queries()) + 2)
        finally:
            done.set()
            reloader.join()
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertGreater(len(sent), 25)
        self.assertGreater(s.stdout().count("Reload"), 25)
        got = ledger(s)
        self.assertEqual(set(got), want)
        self.assertEqual(repeated(got), {})
        self.assertEqual(journal(s, "SELECT status, count(*), max(attempts) FROM deliveries WHERE status <> "
                                    "'suppressed' GROUP BY status"), [("sent", 3 * FLOOD, 1)])


class LinkTest(ServiceTest):
    def test_sms_acknowledge_waits_for_the_server_link(self):
        s = self.service(project=project([17], [ANNA, BOB]), smtp=True, link=True).start()
        s.wait_queries(1)
        s.control({"cmd": "link", "state": "down"})
        s.receive_sms("+491701", "ACK:17")
        s.wait_stdout("Acknowledge command for alarm 17 waits for the server link\n")
        wait_until(lambda: journal(s, "SELECT outcome FROM commands") == [("waiting for the link",)],
                   "the waiting command in the journal")
        time.sleep(3)
        self.assertEqual(s.link_commands(), b"")
        s.control({"cmd": "link", "state": "up"})

        s.wait_stdout("Acknowledge command for alarm 17 sent to the server link\n")
        line = b"t=11&prj=plant-7&id=17&userID=1&ackText=ACK_SMS\n"
        wait_until(lambda: s.link_commands() == line, "the command on the link")
        wait_until(lambda: journal(s, "SELECT sender, user_id, command, line, outcome FROM commands") ==
                   [("+491701", 1, "ACK:17", line[:-1].decode(), "sent")], "the command sent in the journal")
        self.assertEqual(journal(s, "SELECT sender, text, authorized FROM received_sms"),
                         [("+491701", "ACK:17", 1)])
        # The server's acknowledgement comes back over the link and is mailed.
        wait_delivered(s, expected([17], 2, ["anna@example.test", "bob@example.test"], []))
        self.assertEqual(s.link_commands(), line)

    def test_acknowledgements_on_the_link_hide_no_raise_of_the_history(self):
        alarms = range(1, 17)
        s = self.service(conf=ONE_BY_ONE, project=project(alarms, [ANNA, BOB], sms=False), smtp=True, link=True).start()
        s.wait_queries(1)
        # The service opens the link by sending on it: an acknowledgement by SMS.
        s.control({"cmd": "raise", "id": 1})
        s.receive_sms("+491701", "ACK:1")
        wait_until(lambda: s.control({"cmd": "status"})["link_clients"] == 1, "the service on the link")

        # Each second an alarm is raised and the one before it acknowledged, the
        # acknowledgement pushed over the link as the server does: every push is
        # newer than the raise the history has not given yet.
        # (Alarm 1 has its acknowledgement already.)
        for i in alarms[1:]:
            started = time.monotonic()
            s.control({"cmd": "raise", "id": i})
            if i > 2:
                record = s.control({"cmd": "ack", "id": i - 1, "user": "operator"})["record"]
                pushed = s.control({"cmd": "push", "text": json.dumps({"d": [record]})})
                self.assertEqual(pushed["clients"], 1, "the link dropped at alarm %d" % i)
            time.sleep(max(0.0, started + 1 - time.monotonic()))

        users = ["anna@example.test", "bob@example.test"]
        raises = expected(alarms, 1, users, [])
        wait_delivered(s, raises | expected(alarms[:-1], 2, users, []))
        wait_until(lambda: settled(s), "the journal to settle")
        s.wait_queries(len(s.queries()) + 1)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        got = ledger(s)
        self.assertEqual(set(got), raises | expected(alarms[:-1], 2, users, []))
        self.assertEqual(repeated(got), {})
        # The pushed records were taken from the link, not only from the history.
        self.assertGreater(journal(s, "SELECT count(*) FROM events WHERE source = 'link'")[0][0], 0)


    def test_a_link_record_is_not_notified_again_after_a_restart(self):
        users = ["anna@example.test", "bob@example.test"]
        s = self.service(project=project([1], [ANNA, BOB], sms=False), smtp=True, link=True).start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 1})
        wait_delivered(s, expected([1], 1, users, []))
        wait_until(lambda: journal(s, "SELECT count(*) FROM cursor")[0][0] == 1, "the journal's cursor")
        # The history is out of reach: the acknowledgement comes over the link only.
        s.control({"cmd": "fail", "count": 100000})
        s.receive_sms("+491701", "ACK:1")
        wait_delivered(s, expected([1], 2, users, []))
        wait_until(lambda: settled(s), "the journal to settle")
        self.assertEqual(journal(s, "SELECT source FROM events WHERE state = 2"), [("link",)])
        self.assertEqual(s.stop()[0], 0)

        # After the restart the history gives it (it is newer than the cursor; the activation
        # before it comes again with the overlap) and nobody hears of it twice.
        s.control({"cmd": "fail", "count": 0})
        s.start()
        s.wait_stdout("(alarm 1, state 2) was notified already\n")
        s.wait_queries(len(s.queries()) + 1)
        self.assertEqual(s.stop()[0], 0)
        self.assertEqual(ledger(s), {k: 1 for k in expected([1], 1, users, []) | expected([1], 2, users, [])})


class WithoutJournalTest(ServiceTest):
    def test_a_journal_that_cannot_be_opened_stops_no_notification(self):
        # Side by side: (case, what stands in the way or the extra conf line, the line at start-up).
        cannot = ("Journal: cannot open {dir}/state/journal.db: unable to open database file; "
                  "notifying without a journal (tried again every 5 s)\n")
        cases = [("a file as the state folder", "file state", cannot),
                 ("a folder as the database", "folder state/journal.db", cannot),
                 ("switched off", "journal off", "Journal: off (journal off in {dir}/tervana.conf)\n")]
        runs = []
        for name, setup, line in cases:
            s = self.service(project=project([17], [ANNA, BOB]), smtp=True,
                             conf=[setup] if setup == "journal off" else [])
            if setup.startswith("file "):
                s.write(setup[5:], "not a folder\n")
            elif setup.startswith("folder "):
                os.makedirs(s.path(setup[7:]))
            s.start()
            runs.append((s, name, line.format(dir=s.dir)))
        for s, name, line in runs:
            s.wait_stdout(line)
            s.wait_queries(1)
            s.control({"cmd": "raise", "id": 17})
        for s, name, line in runs:
            want = expected([17], 1, ["anna@example.test", "bob@example.test"], ["+491701"])
            wait_delivered(s, want)
            rc, _ = s.stop()
            self.assertEqual(rc, 0, name)
            self.assertEqual(ledger(s), {k: 1 for k in want}, name)
            self.assertEqual(s.stdout().count("Journal: "), 1, name)
        # Switched off, the service makes no state folder at all.
        self.assertFalse(os.path.exists(runs[2][0].path("state")))


if __name__ == "__main__":
    unittest.main()
