"""Delivery failures, black-box: a mail the real msmtp could not hand to its
relay and an SMS the modem stand-in could not queue are reported as failed,
with the recipient and the reason, and never as sent; the -t test mail to an
unreachable relay ends the service with exit status 1."""

import os
import re
import shutil
import subprocess
import unittest

from harness import BIN, ServiceTest, wait_until
from test_notify import PROJECT

USERS = ("anna@example.test", "bob@example.test", "cyril@example.test")
# The SMS lines of a sent one start a line; "Sending ....Number: " comes before every attempt.
SENT_SMS = re.compile(r"^Number: ", re.M)


def closed_relay(service):
    """Points the real msmtp at a loopback port nothing listens on; returns the port."""
    port = service.closed_port()
    service.write("msmtp.conf", "defaults\nauth off\ntls off\n\naccount tervana\nhost 127.0.0.1\n"
                                "port %d\nfrom alarm@example.test\n" % port)
    os.chmod(service.path("msmtp.conf"), 0o600)
    os.makedirs(service.path("bin", "ext", "msmtp"))
    os.symlink(shutil.which("msmtp") or "/usr/bin/msmtp", service.path("bin", "ext", "msmtp", "msmtp"))
    return port


class DeliveryFailureTest(ServiceTest):
    def test_mail_the_relay_never_took_is_reported_as_failed(self):
        s = self.service(project=PROJECT)
        port = closed_relay(s)
        s.start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})

        reason = ("exit status 75: msmtp: cannot connect to 127.0.0.1, port %d: Connection refused; "
                  "msmtp: could not send mail (account tervana from %s)" % (port, s.path("msmtp.conf")))
        for user in USERS:
            s.wait_stdout("-> Mail to %s failed: %s\n" % (user, reason))
        # The SMS of the same event went out, and say so.
        s.wait_stdout("\nNumber: +491701; Text: (ACT) Hochwasser /ack:17\n")
        s.wait_stdout("\nNumber: +420603; Text: (ACT) Vysoká hladina /ack:17\n")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        out = s.stdout()
        self.assertNotIn("-> Odeslan", out)
        self.assertEqual(out.count(" failed: "), 3, out)
        # msmtp's own words still reach the service's standard error (the journal).
        self.assertEqual(s.stderr().count("msmtp: cannot connect to 127.0.0.1, port %d" % port), 3, s.stderr())

    def test_sms_the_modem_handler_could_not_queue_is_reported_as_failed(self):
        s = self.service(project=PROJECT, smtp=True)
        # A file where the spool folder should be: nobody, root included, can write into it.
        blocked = s.path("modem-spool")
        with open(blocked, "w") as f:
            f.write("not a folder\n")
        s.start(env={"MODEM_SPOOL": blocked})
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})

        for number in ("+491701", "+420603"):
            s.wait_stdout("SMS to %s failed: exit status 1: modemHandler: cannot create folder %s\n"
                          % (number, blocked))
        # The mails of the same event went out, and say so.
        s.wait_mails(3)
        wait_until(lambda: s.stdout().count("-> Odeslan\n") == 3, "three mails reported as sent")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        out = s.stdout()
        self.assertIsNone(SENT_SMS.search(out), out)
        self.assertEqual(out.count(" failed: "), 2, out)

    def test_test_mail_to_an_unreachable_relay_exits_1(self):
        s = self.service(project=PROJECT, scada=False)
        port = closed_relay(s)
        r = subprocess.run([BIN, "-c", s.path("tervana.conf"), "-m", s.path("msmtp.conf"),
                            "-s", s.path("sms.conf"), "-t", "me@example.test"],
                           cwd=s.dir, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("\n-> Mail to me@example.test failed: exit status 75: msmtp: cannot connect to 127.0.0.1, "
                      "port %d: Connection refused; " % port, r.stdout)
        self.assertNotIn("Test mail sent", r.stdout)
        self.assertIn("msmtp: cannot connect to 127.0.0.1, port %d" % port, r.stderr)


if __name__ == "__main__":
    unittest.main()
