"""Notification road, black-box: an alarm raised on the SCADA stand-in is
mailed through the real msmtp to a local SMTP server and sent by SMS to the
modem stand-in, per user and in each user's language; the -t test mail."""

import json
import os
import re
import subprocess
import unittest

from harness import BIN, MODEM, ServiceTest, html_of, wait_until

PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}, {"groupNo": 1, "name": "Maintenance"}]),
    "cas.json": json.dumps([{
        "id": 17, "group": [True, True], "severity": 3, "area": "Station 4", "message": "High water",
        "device": "Level 1", "email": True, "smsAct": True,
        "messageLangs": {"de": "Hochwasser", "cs": "Vysoká hladina"},
        "areaLangs": {"de": "Pumpwerk 4"}}]),
    "users.json": json.dumps([
        {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701", "language": "de",
         "smsControl": True},
        {"id": 2, "level": 1, "name": "Bob", "mail": "bob@example.test", "tel": ""},
        {"id": 3, "level": 1, "name": "Cyril", "mail": "cyril@example.test", "tel": "+420603",
         "language": "cs"}]),
}


def row_cells(html):
    rows = re.findall(r"<TR>(.*?)</TR>", html)
    return re.findall(r"<TD>(.*?)</TD>", rows[1])


class NotifyTest(ServiceTest):
    def test_activation_reaches_every_user_by_mail_and_sms(self):
        s = self.service(project=PROJECT, smtp=True).start()
        s.wait_queries(1)
        self.assertRegex(s.queries()[0], r"^t=30&prj=plant-7&start=")
        s.control({"cmd": "raise", "id": 17, "value": 4.5})

        mails = s.wait_mails(3)
        self.assertEqual(sorted(m["To"] for m in mails),
                         ["anna@example.test", "bob@example.test", "cyril@example.test"])
        by_user = {m["To"]: m for m in mails}
        for m in mails:
            self.assertEqual(m["Subject"], "Online Alarming")
            self.assertEqual(m["From"], "alarm@example.test")
        anna = row_cells(html_of(by_user["anna@example.test"]))
        self.assertEqual(anna[:5], ["Hochwasser", "Activate", "3", "Pumpwerk 4", "Level 1"])
        self.assertRegex(anna[5], r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertEqual(anna[6:], ["-", "-", "4.50", "0.00", "0.00", "-"])
        self.assertEqual(row_cells(html_of(by_user["bob@example.test"]))[0], "High water")
        self.assertEqual(row_cells(html_of(by_user["cyril@example.test"]))[0], "Vysoká hladina")

        sms = s.wait_sms(2)
        self.assertEqual(sorted((m["number"], m["text"]) for m in sms),
                         [("+420603", "(ACT) Vysoká hladina /ack:17"), ("+491701", "(ACT) Hochwasser /ack:17")])

        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(len(s.mails()), 3, "one mail per user entry")
        self.assertEqual(len(s.sms()), 2, "one SMS per user with a number")
        out = s.stdout()
        self.assertIn("Koncim Vlakno mail.........\n", out)
        self.assertIn("Koncim Vlakno sms.........\n", out)

    def test_sms_reply_acknowledges_the_alarm_on_the_server(self):
        s = self.service(project=PROJECT, smtp=True, link=True).start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        s.wait_sms(2)
        s.wait_mails(3)
        # Cyril may not command; Anna may.
        for number, text in (("+420603", "ack:17"), ("+491701", "ack:17\r\n")):
            subprocess.run([MODEM, "receive", number, text], check=True, capture_output=True,
                           env=dict(os.environ, MODEM_INBOX=os.path.join(s.modem_dir, "inbox")))
        s.wait_stdout("AUTHORIZED USER !!!\n\nExecute command: ACK:17\nAcknowledge alarm id: 17\n")
        self.assertIn("UNAUTHORIZED USER !!!\n\n", s.stdout())
        link_log = os.path.join(s.scada_dir, "link.log")

        def received():
            with open(link_log, "rb") as f:
                return f.read()
        wait_until(lambda: os.path.exists(link_log) and received(), "the command on the link")
        self.assertEqual(received(), b"t=11&prj=plant-7&id=17&userID=1&ackText=ACK_SMS\x03")
        self.assertEqual(os.listdir(os.path.join(s.modem_dir, "inbox")), [], "both SMS were deleted")

        # The server's acknowledgement comes back and is mailed like any other.
        mails = s.wait_mails(6)
        acks = [m for m in mails[3:] if "<TD>Acknowledge</TD>" in html_of(m)]
        self.assertEqual(len(acks), 3)
        self.assertIn("<TD>SMS_USER_1</TD>", html_of(acks[0]))
        self.assertEqual(s.stdout().count("::-> Saving MAIL into fronta_mail\n"), 2)

    def test_unacknowledged_activation_is_sent_again(self):
        settings = {"modem": {"resend_enable": 1, "resend_period1_timeout": 1, "resend_period1_quantity": 1,
                              "resend_period2_timeout": 3600, "resend_period2_quantity": 0}}
        s = self.service(project=PROJECT, settings=settings).start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        s.wait_stdout(":: Saving alarm into wait_for_ack...\n")
        first = s.wait_sms(2)[:2]
        again = s.wait_sms(4)[2:]
        self.assertEqual(sorted(m["text"] for m in again), sorted(m["text"] for m in first))
        out = s.wait_stdout("| Queue WAIT_FOR_ACK size: 1\n")
        self.assertIn("| id\t| last notif\t|count\t|actual timeout\t|\n", out)
        # The limit (1 + 0) is reached: the entry leaves the list, nothing more is sent.
        s.wait_stdout("--> Check Re-Send Queue\n", count=out.count("--> Check Re-Send Queue\n") + 2)
        self.assertEqual(len(s.sms()), 4)

    def test_test_mail_is_sent_and_the_service_ends(self):
        s = self.service(project=PROJECT, smtp=True, scada=False)
        r = subprocess.run([BIN, "-c", s.path("tervana.conf"), "-m", s.path("msmtp.conf"),
                            "-s", s.path("sms.conf"), "-t", "me@example.test"],
                           cwd=s.dir, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("Reading tervana.conf \nReading msmtp.conf \nReading sms.conf \n"
                                            "Posilam testovaci mail...\nAlarm email\n"), r.stdout)
        self.assertNotIn("Nacitam", r.stdout)
        self.assertTrue(r.stdout.endswith("\nTest mail sent to me@example.test\n"), r.stdout)
        (mail,) = s.mails()
        self.assertEqual(mail["To"], "me@example.test")
        self.assertEqual(mail["Subject"], "Testing email.")
        self.assertTrue(html_of(mail).startswith("<center><h1>Testing mail from Tervana.</h1><BR><a href=\""))


if __name__ == "__main__":
    unittest.main()
