"""SMS in a flood, black-box: a number with more than floodSms alarm SMS
waiting gets one digest per SMS minute instead of one SMS per alarm, every
alarm reaches every number, an ACK:ID for an alarm seen only in a digest
still reaches the server, and the SMS limit holds in any 60 s, not only in
the service's own minutes. The SMS are read from the modem stand-in's spool."""

import json
import re
import sqlite3
import time

from harness import WAIT, ServiceTest, wait_until

WINDOW = 2  # the SMS minute of the digest test, seconds (TERVANA_SMS_WINDOW)
FLOOD = 200
NUMBERS = ["+491701", "+491702", "+491703"]

# GSM 03.38: the basic set beyond ASCII, and the extension table (two septets).
GSM_BASIC = set("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
                "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")
GSM_EXTENSION = set("\f^{}\\[~]|€")


def fits_one_part(text):
    """Whether the text is one SMS part: 160 GSM-7 septets, else 70 UTF-16 units."""
    if all(c in GSM_BASIC or c in GSM_EXTENSION for c in text):
        return sum(2 if c in GSM_EXTENSION else 1 for c in text) <= 160
    return len(text.encode("utf-16-le")) // 2 <= 70


def project(alarms, users):
    """One group: alarm N reads "A<N>" and goes to every user by SMS."""
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                                 "message": "A%d" % i, "device": "Pump", "email": False, "smsAct": True}
                                for i in alarms]),
        "users.json": json.dumps(users),
    }


def user(i, number, control=False):
    return {"id": i, "level": 0, "name": "U%d" % i, "mail": "", "tel": number, "smsControl": control}


def alarms_in(text):
    """The alarm ids an SMS carries: a single "(ACT) A17 /ack:17" or the lines of a digest."""
    return [int(m.group(1)) for m in re.finditer(r"^\(ACT\) A(\d+) /ack:\1$", text, re.M)]


class FloodTest(ServiceTest):
    def test_a_flood_goes_as_digests_and_every_alarm_arrives(self):
        started = time.monotonic()
        users = [user(1, NUMBERS[0], control=True), user(2, NUMBERS[1]), user(3, NUMBERS[2])]
        s = self.service(project=project(range(1, FLOOD + 1), users), conf=["floodSms 10"],
                         settings={"modem": {"smspeermin": 10000}}, link=True)
        s.start(env={"TERVANA_SMS_WINDOW": str(WINDOW)})
        s.wait_queries(1)
        s.controls([{"cmd": "raise", "id": i} for i in range(1, FLOOD + 1)])
        raised = time.time()

        def digests():
            return [x for x in s.sms_written() if x[2].startswith("(FLOOD) ")]
        wait_until(lambda: {x[1] for x in digests()} == set(NUMBERS), "a digest for every number", timeout=15)
        for number in NUMBERS:
            first = min(x[0] for x in digests() if x[1] == number)
            self.assertLessEqual(first - raised, 6.0, "the first digest to %s" % number)

        def every_alarm_everywhere():
            got = {n: [] for n in NUMBERS}
            for _, number, text, _ in s.sms_written():
                got[number] += alarms_in(text)
            return all(sorted(got[n]) == list(range(1, FLOOD + 1)) for n in NUMBERS) and got
        # About nine alarms a digest, a digest every WINDOW + 1 s or so.
        got = wait_until(every_alarm_everywhere, "every alarm at every number once", timeout=120)

        sent = s.sms_written()
        for _, number, text, _ in sent:
            self.assertTrue(fits_one_part(text), "more than one SMS part to %s: %r" % (number, text))
            if text.startswith("(FLOOD) "):
                self.assertRegex(text, r"^\(FLOOD\) \d+\n\(ACT\) ")
            else:
                self.assertRegex(text, r"^\(ACT\) A\d+ /ack:\d+$")
        for number in NUMBERS:
            mine = [x for x in sent if x[1] == number and x[2].startswith("(FLOOD) ")]
            self.assertGreater(len(mine), 10)
            self.assertEqual(int(mine[0][2].split("\n")[0][8:]), FLOOD, "the first digest counts the whole flood")
            # One digest a window: whole seconds of two in a row differ by the window at least.
            gaps = [b[3] - a[3] for a, b in zip(mine, mine[1:])]
            self.assertGreaterEqual(min(gaps), WINDOW, gaps)
            # Never more folded than waited.
            for _, _, text, _ in mine:
                self.assertLessEqual(len(alarms_in(text)), int(text.split("\n")[0][8:]))

        # An alarm Anna saw only in a digest is acknowledged by SMS.
        first = [x for x in digests() if x[1] == NUMBERS[0]][0]
        alarm = alarms_in(first[2])[len(alarms_in(first[2])) // 2]
        s.receive_sms(NUMBERS[0], "ACK:%d" % alarm)
        line = b"t=11&prj=plant-7&id=%d&userID=1&ackText=ACK_SMS\n" % alarm

        wait_until(lambda: s.link_commands() == line, "the acknowledge command on the server link")

        # The journal holds each folded SMS as sent in its digest.
        db = sqlite3.connect("file:%s?mode=ro" % s.path("state", "journal.db"), uri=True, timeout=WAIT)
        try:
            wait_until(lambda: db.execute("SELECT count(*) FROM deliveries WHERE kind = 'alarm' AND status = 'sent'")
                       .fetchone()[0] == 3 * FLOOD, "every alarm SMS sent in the journal")
            folded = db.execute("SELECT count(*) FROM deliveries a JOIN deliveries d"
                                " ON a.reason = 'in the digest ' || d.key WHERE d.kind = 'digest'").fetchone()[0]
            rows = db.execute("SELECT count(*) FROM deliveries WHERE kind = 'digest' AND status = 'sent'").fetchone()[0]
        finally:
            db.close()
        self.assertEqual(folded, sum(len(alarms_in(x[2])) for x in sent if x[2].startswith("(FLOOD) ")))
        self.assertEqual(rows, len([x for x in sent if x[2].startswith("(FLOOD) ")]))
        self.assertEqual(s.stop()[0], 0)
        self.assertEqual(sum(map(len, got.values())), 3 * FLOOD)
        print("\n[flood digest test: %.0f s]" % (time.monotonic() - started), end=" ", flush=True)

    def test_no_60_seconds_send_more_than_the_limit_allows(self):
        started = time.monotonic()
        limit = 20
        users = [user(i, "+49172%04d" % i) for i in range(1, 101)]
        s = self.service(project=project([1], users), settings={"modem": {"smspeermin": limit}})
        s.start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 1})
        # Two full minutes and the start of the third: 43 SMS in about 125 s.
        wait_until(lambda: len(s.sms_written()) >= 2 * (limit + 1) + 1, "the third minute's first SMS", timeout=150)
        seconds = sorted(x[3] for x in s.sms_written())
        busiest = max(sum(1 for u in seconds if t <= u <= t + 60) for t in seconds)
        self.assertLessEqual(busiest, limit + 1, seconds)
        # The limit holds no more back than it has to: each minute sends its share.
        self.assertEqual(sum(1 for u in seconds if u <= seconds[0] + 60), limit + 1, seconds)
        self.assertLessEqual(seconds[2 * (limit + 1)] - seconds[0], 130, seconds)
        out = s.stdout()
        self.assertEqual(len(re.findall(r"^SMS limit: the SMS to \+49172\d{4} \(alarm 1\) waits for the next minute$",
                                        out, re.M)), 100 - (limit + 1), out[-3000:])
        self.assertEqual(s.stop()[0], 0)
        print("\n[SMS limit test: %.0f s]" % (time.monotonic() - started), end=" ", flush=True)
