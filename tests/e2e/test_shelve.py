"""Shelving one alarm by SMS, black-box: SHELVE:<id>:<minutes> from a user
with the SMS control right holds the alarm's notifications back and is
answered by SMS; a number without the right is ignored; bad minutes get a
reply saying so; UNSHELVE:<id> ends the shelve. The real service, the modem
stand-in's spool backend and the SCADA stand-in."""

import json
import unittest

from harness import ServiceTest, wait_until

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "", "tel": "+491701", "smsControl": True}
BOB = {"id": 2, "level": 0, "name": "Bob", "mail": "", "tel": "+491702"}
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                             "message": "Alarm %d" % i, "device": "Pump", "email": False,
                             "smsAct": True, "smsDeact": True} for i in (17, 18)]),
    "users.json": json.dumps([ANNA, BOB]),
}


class ShelveTest(ServiceTest):
    def texts_to(self, s, number):
        return [m["text"] for m in s.sms() if m["number"] == number]

    def wait_text(self, s, number, start):
        """The first SMS to `number` that starts with `start`."""
        def found():
            return next((t for t in self.texts_to(s, number) if t.startswith(start)), None)
        return wait_until(found, "an SMS to %s starting %r" % (number, start))

    def shelved(self, s):
        s.receive_sms(ANNA["tel"], "shelve:17:30")
        self.wait_text(s, ANNA["tel"], "Alarm 17 shelved until ")

    def test_replies_and_the_right(self):
        s = self.service(project=PROJECT).start()
        s.wait_queries(1)
        # In one read of the inbox: a number without the right, bad minutes,
        # then the shelve.
        s.receive_sms(BOB["tel"], "SHELVE:17:30")
        s.receive_sms(ANNA["tel"], "SHELVE:17:0")
        self.shelved(s)
        self.assertEqual(self.texts_to(s, ANNA["tel"])[0], "Minutes must be 1 to 10080")
        out = s.stdout()
        self.assertIn("SMS from: +491702, text: SHELVE:17:30", out)
        self.assertIn("UNAUTHORIZED USER !!!", out)
        self.assertEqual(out.count("SMS command SHELVE:17:30 of user"), 1, "Bob's is not carried out")
        self.assertIn("SMS command SHELVE:17:30 of user 1: shelved until ", out)
        s.receive_sms(ANNA["tel"], "UNSHELVE:17")
        s.receive_sms(ANNA["tel"], "UNSHELVE:17")
        s.receive_sms(ANNA["tel"], "SHELVE:499:5")
        self.wait_text(s, ANNA["tel"], "Unknown alarm 499")
        self.assertEqual(self.texts_to(s, ANNA["tel"])[2:],
                         ["Alarm 17 unshelved", "Alarm 17 is not shelved", "Unknown alarm 499"])
        self.assertEqual(self.texts_to(s, BOB["tel"]), [], "no reply to a number without the right")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

    def test_shelved_alarm_is_held_until_unshelved(self):
        s = self.service(project=PROJECT).start()
        s.wait_queries(1)
        self.shelved(s)
        # Held: alarm 18 is notified, alarm 17 beside it is not. Both come
        # in one history batch, 17 first: had it been sent, its SMS would be
        # there before 18's.
        s.control({"cmd": "raise", "id": 17})
        s.control({"cmd": "raise", "id": 18})
        self.wait_text(s, BOB["tel"], "(ACT) Alarm 18 /ack:18")
        self.assertEqual([t for t in self.texts_to(s, BOB["tel"]) if "Alarm 17" in t], [],
                         "the shelved alarm is held back")
        # Unshelved: the alarm's next event is notified again.
        s.receive_sms(ANNA["tel"], "UNSHELVE:17")
        self.wait_text(s, ANNA["tel"], "Alarm 17 unshelved")
        s.control({"cmd": "clear", "id": 17})
        self.wait_text(s, BOB["tel"], "(DEA) Alarm 17")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
