"""The history cursor against the SCADA stand-in, black-box: a record dated a
year ahead, records written later with an equal time, a microsecond later or
5 s late, a record in a state that dates no event and an answer cut at the
limit with more records at its last time. Each alarm is mailed and sent by
SMS exactly once, also across a restart."""

import json
import re
import time
import unittest

from harness import ServiceTest, html_of, start_of, wait_until

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701"}
ALARMS = range(17, 31)
STATELESS = 25  # its record is in a state that dates no event: never notified
NOTIFIED = [a for a in ALARMS if a != STATELESS]
YEAR = 365 * 24 * 3600
FILLER = 99  # no definition: routed nowhere
LIMIT = 10000


def project():
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                                 "message": "Alarm %d" % i, "device": "Pump", "email": True,
                                 "smsAct": True} for i in ALARMS]),
        "users.json": json.dumps([ANNA]),
    }


def ledger(s):
    """{(channel, alarm): deliveries}."""
    got = {}
    for mail in s.mails():
        alarm = int(re.search(r"<TD>Alarm (\d+)</TD>", html_of(mail)).group(1))
        got[("mail", alarm)] = got.get(("mail", alarm), 0) + 1
    for sms in s.sms():
        alarm = int(re.search(r"Alarm (\d+)", sms["text"]).group(1))
        got[("sms", alarm)] = got.get(("sms", alarm), 0) + 1
    return got


def both(alarms):
    return {(channel, a): 1 for a in alarms for channel in ("mail", "sms")}


def pair(us):
    return [us // 1000000, us % 1000000]


def micro(cell_time):
    return cell_time[0] * 1000000 + cell_time[1]


class HistoryCursorTest(ServiceTest):
    def wait_delivered(self, s, alarms, what):
        """Waits until every alarm of `alarms` is mailed and sent by SMS, then
        checks that nothing went out twice or unasked."""
        want = both(alarms)
        try:
            wait_until(lambda: ledger(s) == want or None, what)
        except AssertionError:
            self.assertEqual(ledger(s), want, what)

    def test_nothing_skipped_nothing_twice(self):
        s = self.service(project=project(), smtp=True, settings={"modem": {"smspeermin": 10000}},
                         conf=["healthAfter 4", "floodMail 0", "floodSms 0"]).start()
        s.wait_queries(1)
        now = time.time_ns() // 1000

        # A station a year ahead, then ordinary raises: all of them notified.
        ahead = s.control({"cmd": "raise", "id": 17, "time": pair(now + YEAR * 1000000)})["record"]
        s.wait_stdout("id: 17\n")
        s.controls([{"cmd": "raise", "id": i} for i in (18, 19, 20)])
        self.wait_delivered(s, range(17, 21), "the record ahead and three ordinary raises")
        self.assertEqual(s.stdout().count("(alarm 17, state 1) is dated %d.%06d, more than futureSlack (300 s) "
                                          "ahead of this machine's clock: notified, the cursor stays\n"
                                          % tuple(ahead["cell"]["atm"])), 1)

        # Once 21 is fetched: a record with its time, one a microsecond
        # later, one 5 s late, one in a state that dates no event, and 26.
        last = micro(s.control({"cmd": "raise", "id": 21})["record"]["cell"]["atm"])
        s.wait_stdout("id: 21\n")
        s.controls([{"cmd": "raise", "id": 22, "time": pair(last)},
                    {"cmd": "raise", "id": 23, "time": pair(last + 1)},
                    {"cmd": "raise", "id": 24, "time": pair(last - 5000000)},
                    {"cmd": "record", "record": {"id": STATELESS, "cell": {"stat": 3, "atm": pair(last + 2)}}},
                    {"cmd": "raise", "id": 26}])
        self.wait_delivered(s, list(range(17, 25)) + [26], "equal time, +1 us, 5 s late and the one after")
        asked = len(s.queries())
        s.wait_queries(asked + 2)
        self.assertEqual(s.stdout().count("(alarm 25) is in state 3, which dates no event: skipped\n"), 1)
        self.assertGreater(start_of(s.queries()[-1]), tuple(pair(last + 2 - 10000000)),
                           "the cursor passed the record of state 3")

        # An answer cut at the limit: 27 to 29 and filler records share the
        # time of its last record, and more of them and 30 lie beyond it.
        # The records of the last 10 s before them (at most a few dozen) come
        # first, so the cut falls among the records of that time.
        at = time.time_ns() // 1000
        s.controls([{"cmd": "records", "record": {"id": FILLER, "cell": {"stat": 1, "atm": pair(at - 1000000)}},
                     "count": LIMIT - 100},
                    {"cmd": "raise", "id": 27, "time": pair(at)},
                    {"cmd": "raise", "id": 28, "time": pair(at)},
                    {"cmd": "raise", "id": 29, "time": pair(at)},
                    {"cmd": "records", "record": {"id": FILLER, "cell": {"stat": 1, "atm": pair(at)}},
                     "count": 200},
                    {"cmd": "raise", "id": 30, "time": pair(at)}])
        self.wait_delivered(s, NOTIFIED, "every record of the cut answer's last time")
        self.assertIn(tuple(pair(at - 1)), [start_of(q) for q in s.queries()],
                      "the query after the cut answer starts at its last record's time")

        # The condition, while the record ahead comes in every answer.
        s.wait_stdout("Health: record times ahead of this machine's clock since ")

        # A restart notifies nothing again and fetches on from the journal's cursor.
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        before = len(s.queries())
        s.start()
        s.wait_stdout("(the journal's cursor)\n")
        s.wait_queries(before + 3)
        s.control({"cmd": "raise", "id": 18})
        want = both(NOTIFIED)
        want[("mail", 18)] = want[("sms", 18)] = 2
        wait_until(lambda: ledger(s) == want or None, "the new raise after the restart")
        self.assertEqual(ledger(s), want)
        s.wait_stdout("Health: record times ahead of this machine's clock since ")
        self.assertNotIn("is dated", s.stdout(), "the record ahead is known from the journal")


if __name__ == "__main__":
    unittest.main()
