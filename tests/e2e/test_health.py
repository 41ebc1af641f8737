"""Health conditions, black-box: with healthAfter 5, each fault of a peer
(the SMTP server, the modem handler, the SCADA server's history and its line
link) starts its condition, the health group hears of it by the channel that
still works, and of its end; a second fault within the hour is only printed.
Everything runs against the real msmtp, the SMTP sink and the stand-ins."""

import json
import os
import re
import time
import unittest

from harness import MODEM, ServiceTest, wait_until

# Group 0 gets the alarms; group 1 is the health group.
ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701"}
ADMIN = {"id": 9, "level": 1, "name": "Admin", "mail": "admin@example.test", "tel": "+420609"}
HEALTH = ["healthAfter 5", "healthGroup 1"]
FAST_SMS = {"modem": {"smspeermin": 10000}}


def project(alarms):
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}, {"groupNo": 1, "name": "Admins"}]),
        "cas.json": json.dumps([{"id": i, "group": [True, False], "severity": 2, "area": "Station",
                                 "message": "Alarm %d" % i, "device": "Pump", "email": True, "smsAct": True}
                                for i in alarms]),
        "users.json": json.dumps([ANNA, ADMIN]),
    }


def notices_by_sms(s):
    return [m["text"] for m in s.sms() if m["number"] == ADMIN["tel"]]


def notices_by_mail(s):
    found = []
    for m in s.mails():
        if m["To"] == ADMIN["mail"]:
            assert m["Subject"] == "Tervana health", m["Subject"]
            found.append(m.get_body(("html",)).get_content())
    return found


def started(what):
    return re.compile(r"Tervana health: %s since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$" % what)


def ended(what):
    return re.compile(r"Tervana health: %s ended \(since [-\d: ]+\)$" % what)


class HealthTest(ServiceTest):
    def health_service(self):
        # The line link's stand-in listens on its port, or the link would be
        # a condition of its own.
        return self.service(project=project(range(1, 10)), conf=HEALTH, smtp=True, settings=FAST_SMS, link=True)

    def test_mail_failing_is_told_by_sms_once_an_hour(self):
        s = self.health_service().start()
        s.wait_queries(1)
        s.stop_smtp()
        s.control({"cmd": "raise", "id": 1})
        out = s.wait_stdout("Health: mail delivery failing since ")
        self.assertRegex(out, r"Health: mail delivery failing since [-\d: ]+ \(more than 5 s\)\n")
        wait_until(lambda: any(started("mail delivery failing").match(t) for t in notices_by_sms(s)),
                   "the start notice by SMS")

        # Back: the next fresh mail goes through and ends the condition; its
        # end is told by SMS and, now that mail works, by mail.
        s.start_smtp()
        s.control({"cmd": "raise", "id": 2})
        s.wait_stdout("Health: mail delivery failing ended")
        wait_until(lambda: any(ended("mail delivery failing").match(t) for t in notices_by_sms(s)),
                   "the end notice by SMS")
        wait_until(lambda: any("mail delivery failing ended" in t for t in notices_by_mail(s)),
                   "the end notice by mail")
        self.assertFalse(any("since" in t and "ended" not in t for t in notices_by_mail(s)),
                         "no start notice by the failing channel")

        # The relay fails again within the hour: printed, nobody is told.
        sms_before, mails_before = len(notices_by_sms(s)), len(notices_by_mail(s))
        s.stop_smtp()
        s.control({"cmd": "raise", "id": 3})
        s.wait_stdout("; no notice, one went out within the hour\n")
        s.start_smtp()
        s.control({"cmd": "raise", "id": 4})
        s.wait_stdout("Health: mail delivery failing ended", count=2)
        # The alarms' own mails arrive; the admin hears nothing new.
        wait_until(lambda: sum(1 for m in s.mails() if m["To"] == ANNA["mail"]) >= 4, "Anna's four alarm mails")
        time.sleep(3)
        self.assertEqual((len(notices_by_sms(s)), len(notices_by_mail(s))), (sms_before, mails_before))
        self.assertEqual(s.stop()[0], 0)

    def test_sms_failing_is_told_by_mail(self):
        flag = "modem-broken"
        s = self.health_service()
        s.write("broken-modem.sh", "#!/bin/bash\n"
                                   "if [ \"$1\" = sendSms ] && [ -e %s ]; then\n"
                                   "  echo 'modemHandler: no modem' >&2; exit 1\n"
                                   "fi\n"
                                   "exec %s \"$@\"\n" % (s.path(flag), MODEM))
        os.chmod(s.path("broken-modem.sh"), 0o755)
        s.write(flag, "")
        s.start(env={"TERVANA_MODEM_HANDLER": s.path("broken-modem.sh")})
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 1})
        s.wait_stdout("Health: SMS delivery failing since ")
        wait_until(lambda: any("SMS delivery failing since" in t for t in notices_by_mail(s)),
                   "the start notice by mail")
        os.unlink(s.path(flag))
        s.control({"cmd": "raise", "id": 2})
        s.wait_stdout("Health: SMS delivery failing ended")
        wait_until(lambda: any(ended("SMS delivery failing").match(t) for t in notices_by_sms(s)),
                   "the end notice by SMS")
        wait_until(lambda: any("SMS delivery failing ended" in t for t in notices_by_mail(s)),
                   "the end notice by mail")
        self.assertFalse(any(started("SMS delivery failing").match(t) for t in notices_by_sms(s)))
        self.assertEqual(s.stop()[0], 0)

    def test_link_down_then_the_whole_server_stopped(self):
        s = self.health_service().start()
        s.wait_queries(1)

        # The line link alone: the history goes on.
        s.control({"cmd": "link", "state": "down"})
        s.wait_stdout("Health: server link down since ")
        wait_until(lambda: any(started("server link down").match(t) for t in notices_by_sms(s)) and
                   any("server link down since" in t for t in notices_by_mail(s)),
                   "the start notices by SMS and mail")
        self.assertNotIn("Health: no successful history query", s.stdout())
        s.control({"cmd": "link", "state": "up"})
        s.wait_stdout("Health: server link down ended")
        wait_until(lambda: any(ended("server link down").match(t) for t in notices_by_sms(s)),
                   "the link's end notice")

        # The whole server stops: the history fails (told), the link is down
        # again within the hour (not told).
        s.scada.terminate()
        s.scada.wait(10)
        s.wait_stdout("Health: no successful history query since ")
        s.wait_stdout("Health: server link down since ", count=2)
        wait_until(lambda: any(started("no successful history query").match(t) for t in notices_by_sms(s)) and
                   any("no successful history query since" in t for t in notices_by_mail(s)),
                   "the history's start notices")
        self.assertEqual(sum(1 for t in notices_by_sms(s) if started("server link down").match(t)), 1)

        s.start_scada()
        s.wait_stdout("Health: no successful history query ended")
        s.wait_stdout("Health: server link down ended", count=2)
        wait_until(lambda: any(ended("no successful history query").match(t) for t in notices_by_sms(s)),
                   "the history's end notice")
        self.assertEqual(sum(1 for t in notices_by_sms(s) if ended("server link down").match(t)), 1)
        self.assertEqual(s.stop()[0], 0)


if __name__ == "__main__":
    unittest.main()
