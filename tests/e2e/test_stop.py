"""A stop while a mail sender and the modem handler hang, black-box: SIGTERM
ends the service within seconds with exit status 0 (the hung children are ended,
also when they ignore SIGTERM), their deliveries stay queued in the journal,
and after the next start, with a working sender and handler, each goes out
exactly once. Real msmtp into the SMTP sink, the modem stand-in."""

import json
import os
import time
import unittest

from harness import MODEM, ServiceTest, wait_until
from test_journal import journal

PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": 17, "group": [True], "severity": 3, "area": "Station 4",
                             "message": "High water", "device": "Level 1", "email": True, "smsAct": True}]),
    "users.json": json.dumps([{"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test",
                               "tel": "+491701"}]),
}

# Takes what it is given, leaves a mark and hangs, deaf to SIGTERM (a relay or
# modem that never answers, in a program that does not give up when asked);
# two minutes at most, should the test itself die first.
HANGING = """#!/bin/sh
trap '' TERM
if [ "${1:-}" = readSms ]; then echo '{"sms":{"dbus-path":""}}'; exit 0; fi
if [ "${1:-}" = delSms ]; then exit 0; fi
[ "${1:-}" = sendSms ] || cat > /dev/null
touch "%(dir)s/hung.%(what)s.$$"
i=0
while [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
"""

# The stop gives a running child 3 s to end on its own, then ends it: SIGTERM,
# SIGKILL two seconds later. A stop that waited for the child's own time limit
# (40 s) would take longer.
STOP_BOUND = 10



def hung(s, what):
    return [n for n in os.listdir(s.dir) if n.startswith("hung.%s." % what)]


class StopTest(ServiceTest):
    def hanging(self, s, name, what):
        path = s.path(name)
        with open(path, "w") as f:
            f.write(HANGING % {"dir": s.dir, "what": what})
        os.chmod(path, 0o755)
        return path

    def test_stop_while_mail_sender_and_modem_handler_hang_keeps_both_for_the_next_start(self):
        s = self.service(project=PROJECT, smtp=True)
        sender = s.path("bin", "ext", "msmtp", "msmtp")
        msmtp = os.readlink(sender)
        os.remove(sender)
        os.symlink(self.hanging(s, "hanging-sender", "mail"), sender)
        s.start(env={"TERVANA_MODEM_HANDLER": self.hanging(s, "hanging-handler", "sms")})
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        wait_until(lambda: hung(s, "mail") and hung(s, "sms"), "the mail sender and the modem handler to hang")

        rc, seconds = s.stop()
        out = s.stdout()
        self.assertEqual(rc, 0, out[-3000:])
        self.assertLess(seconds, STOP_BOUND, "the stop waited for the hung children")
        print("\nstop with a hung mail sender and modem handler: %.1f s" % seconds)
        self.assertIn("-> Mail to anna@example.test failed: ended early: stop requested", out)
        self.assertIn("SMS to +491701 failed: ended early: stop requested", out)
        self.assertIn("Stop: the mail to anna@example.test (alarm 17) stays queued for the next start\n", out)
        self.assertIn("Stop: the SMS to +491701 (alarm 17) stays queued for the next start\n", out)
        self.assertNotIn("Retry:", out, "a stopped attempt counted as failed")
        for name in hung(s, "mail") + hung(s, "sms"):
            pid = int(name.rsplit(".", 1)[1])
            self.assertFalse(os.path.exists("/proc/%d" % pid), "%s left running" % name)
        self.assertEqual(sorted(journal(s, "SELECT channel, status, attempts FROM deliveries")),
                         [("mail", "queued", 0), ("sms", "queued", 0)])
        self.assertEqual(s.mails(), [])
        self.assertEqual(s.sms(), [])

        # Next start, everything working: each goes out once, and the event
        # met again in the history notifies nobody a second time.
        os.remove(sender)
        os.symlink(msmtp, sender)
        queries = len(s.queries())
        s.start(env={"TERVANA_MODEM_HANDLER": MODEM})
        s.wait_mails(1)
        s.wait_sms(1)
        wait_until(lambda: sorted(journal(s, "SELECT channel, status FROM deliveries"))
                   == [("mail", "sent"), ("sms", "sent")], "both recorded as sent")
        s.wait_queries(queries + 2)
        time.sleep(1)
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual([m["To"] for m in s.mails()], ["anna@example.test"])
        self.assertEqual([m["number"] for m in s.sms()], ["+491701"])
        self.assertNotIn("Stop: ", s.stdout())


if __name__ == "__main__":
    unittest.main()
