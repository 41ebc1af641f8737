"""The fallback channel, black-box, with healthAfter 2: while the modem
stand-in fails every SMS, an SMS-only alarm reaches a user with a mail address
by mail, once, however often its SMS fails again; a failure before the
condition starts falls back to nothing. With the SMTP sink stopped, a
mail-only alarm reaches a user with a number by SMS, once."""

import json
import re
import sqlite3
import unittest

from harness import WAIT, ServiceTest, html_of, wait_until

ANNA_TEL = "+491701"
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([
        {"id": 17, "group": [True], "severity": 3, "message": "High water", "smsAct": True},
        {"id": 19, "group": [True], "severity": 3, "message": "Pump failure", "smsAct": True},
        {"id": 18, "group": [True], "severity": 3, "message": "Door open", "email": True}]),
    "users.json": json.dumps([
        {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": ANNA_TEL},
        {"id": 2, "level": 0, "name": "Bob", "mail": "", "tel": "+491702"},
        {"id": 3, "level": 0, "name": "Cyril", "mail": "cyril@example.test", "tel": ""}]),
}
CONF = ["healthAfter 2"]


def fallback_rows(s):
    db = sqlite3.connect("file:%s?mode=ro" % s.path("state", "journal.db"), uri=True, timeout=WAIT)
    try:
        return db.execute("SELECT alarm_id, channel, recipient, fallback_of FROM deliveries"
                          " WHERE fallback_of IS NOT NULL ORDER BY alarm_id").fetchall()
    finally:
        db.close()


class FallbackTest(ServiceTest):
    def test_a_failing_modem_mails_an_sms_only_alarm_once(self):
        s = self.service(project=PROJECT, conf=CONF, smtp=True, link=True)
        s.start(env={"MODEM_FAIL": "sendSms"})
        s.wait_queries(1)
        # Alarm 19's first SMS fails before the condition: nothing falls back then.
        s.control({"cmd": "raise", "id": 19})
        s.wait_stdout("Retry: SMS to %s (alarm 19) failed 1 time" % ANNA_TEL)
        s.wait_stdout("Health: SMS delivery failing since ", timeout=10)
        self.assertNotIn("Fallback:", s.stdout())
        self.assertEqual(s.mails(), [])

        # Now alarm 17's first failure falls back at once; alarm 19's falls
        # back at its retry (it was still failing when the condition started).
        s.control({"cmd": "raise", "id": 17})
        mails = s.wait_mails(1)
        self.assertEqual(mails[0]["To"], "anna@example.test")
        self.assertIn("High water", html_of(mails[0]))
        mails = wait_until(lambda: len(s.mails()) >= 2 and s.mails(), "alarm 19's mail at its retry", timeout=20)
        self.assertIn("Pump failure", html_of(mails[1]))
        # Alarm 17's second failure does not fall back again.
        s.wait_stdout("Retry: SMS to %s (alarm 17) failed 2 times" % ANNA_TEL, timeout=20)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

        self.assertEqual([m["To"] for m in s.mails()], ["anna@example.test"] * 2, "one mail each, only Anna has one")
        self.assertEqual(s.sms(), [])
        out = s.stdout()
        self.assertEqual(len(re.findall(r"^Fallback: ", out, re.M)), 2, out)
        self.assertRegex(out, r"Fallback: the SMS channel is failing, the mail to anna@example.test stands in for "
                              r"the failed SMS to \+491701 \(alarm 17\)\n")
        rows = fallback_rows(s)
        self.assertEqual([r[:3] for r in rows], [(17, "mail", "anna@example.test"), (19, "mail", "anna@example.test")])
        for alarm, _, _, of in rows:
            self.assertRegex(of, r"^A%d/1/\d+\.\d+/0/sms/\+491701$" % alarm)

    def test_a_stopped_smtp_sink_sends_a_mail_only_alarm_by_sms_once(self):
        s = self.service(project=PROJECT, conf=CONF, smtp=True, link=True)
        s.stop_smtp()
        s.start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 18})
        s.wait_stdout("Health: mail delivery failing since ", timeout=10)
        self.assertEqual(s.sms(), [], "nothing falls back before the condition")
        sms = wait_until(lambda: s.sms(), "the SMS standing in for Anna's mail", timeout=20)
        self.assertEqual([(m["number"], m["text"]) for m in sms], [(ANNA_TEL, "(ACT) Door open /ack:18")])
        # Cyril has no number, Bob no mail address: nothing for them.
        s.wait_stdout("Retry: mail to cyril@example.test (alarm 18) failed 2 times", timeout=10)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(len(s.sms()), 1)
        self.assertEqual([r[:3] for r in fallback_rows(s)], [(18, "sms", ANNA_TEL)])


if __name__ == "__main__":
    unittest.main()
