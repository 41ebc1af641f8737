"""The server link never holds back the history query: a line the server
leaves incomplete, silent or trickling, stops the queries for 10 s at most,
and a raised alarm is still mailed. Real msmtp, the SMTP sink, the stand-ins."""

import json
import os
import subprocess
import time
import unittest

from harness import MODEM, WAIT, ServiceTest, wait_until

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701",
        "smsControl": True}
# An identifier with a blank and "&" goes encoded, and the server reads it whole.
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant 7&co"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                             "message": "Alarm %d" % i, "device": "Pump", "email": True}
                            for i in range(1, 5)]),
    "users.json": json.dumps([ANNA]),
}


class LinkStallTest(ServiceTest):
    def receive(self, s, text):
        subprocess.run([MODEM, "receive", ANNA["tel"], text], check=True, capture_output=True, timeout=WAIT,
                       env=dict(os.environ, MODEM_INBOX=os.path.join(s.modem_dir, "inbox")))

    def open_link(self, s, alarm):
        """The service opens the link by sending on it: an acknowledgement by SMS."""
        self.receive(s, "ACK:%d" % alarm)
        wait_until(lambda: s.control({"cmd": "status"})["link_clients"] == 1, "the service on the link")

    def test_half_a_line_holds_back_the_history_10_s_at_most(self):
        s = self.service(project=PROJECT, smtp=True, link=True).start()
        s.wait_queries(1)
        self.assertIn("prj=plant%207%26co&", s.queries()[0])

        for mode, alarm in (("stall", 2), ("trickle", 3)):
            s.control({"cmd": "link", "state": "up"})
            self.open_link(s, alarm - 1)
            before = len(s.queries())
            held = time.monotonic()
            s.control({"cmd": "link", "state": mode})
            # One query may already be on its way; the next ones come once the
            # line is dropped (10 s) or the connection closed as idle (5 s).
            wait_until(lambda: len(s.queries()) >= before + 2, "queries while the link holds a line (%s)" % mode,
                       timeout=20)
            self.assertLess(time.monotonic() - held, 20)
            s.control({"cmd": "raise", "id": alarm})
            wait_until(lambda: any(m["Subject"] and "Alarm %d" % alarm in m.get_body(("html",)).get_content()
                                   for m in s.mails()), "alarm %d mailed (%s)" % (alarm, mode))

        # A server that trickles keeps the connection busy: only the 10 s
        # limit of a line frees the history.
        self.assertEqual(s.stdout().count("Link: a line of the server not completed within 10 s was dropped\n"), 1,
                         s.stdout()[-3000:])
        with open(os.path.join(s.scada_dir, "link_commands.log"), "rb") as f:
            self.assertIn(b"t=11&prj=plant%207%26co&id=1&userID=1&ackText=ACK_SMS\n", f.read())
        rc, _ = s.stop()
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
