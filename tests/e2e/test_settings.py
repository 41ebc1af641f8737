"""Settings out of their range, black-box: a bad value of settings.json or
tervana.conf is said once and replaced by its default, and the service goes
on; `tervana-notifier -T` names every problem of every file and tells in its
exit status whether there is any."""

import json
import os
import re
import subprocess

from harness import BIN, MODEM, WAIT, ServiceTest, wait_until

WINDOW = 10  # the SMS minute, seconds (TERVANA_SMS_WINDOW); sending eleven SMS takes less
NUMBERS = ["+4917300%02d" % i for i in range(1, 13)]
SMSPEERMIN_LINE = "settings.json: modem.smspeermin -1 is no whole number from 0 to 10000, 10 is used\n"


def project(users):
    """Alarm 17 goes to every user by mail and SMS."""
    return {
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps([{"id": 17, "group": [True], "message": "High water", "email": True,
                                 "smsAct": True}]),
        "users.json": json.dumps(users),
    }


def user(i, number="", mail=""):
    return {"id": i, "level": 0, "name": "U%d" % i, "mail": mail, "tel": number}


class SettingsTest(ServiceTest):
    def test_a_negative_sms_limit_is_said_once_and_the_default_limit_holds(self):
        s = self.service(project=project([user(i, n) for i, n in enumerate(NUMBERS, 1)]),
                         settings={"modem": {"smspeermin": -1}})
        s.start(env={"TERVANA_SMS_WINDOW": str(WINDOW)})
        s.wait_stdout(SMSPEERMIN_LINE)
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17})
        # Twelve SMS due at once: the default limit (10, so eleven in a window)
        # holds one back until the next window, and the service lives on.
        s.wait_sms(11)
        s.wait_stdout("waits for the next minute\n")
        s.wait_sms(12)
        self.assertEqual(sorted(x["number"] for x in s.sms()), NUMBERS)
        seconds = sorted(x["time"] for x in s.sms())
        self.assertGreaterEqual(seconds[11] - seconds[0], WINDOW, seconds)
        out = s.stdout()
        self.assertEqual(out.count("waits for the next minute\n"), 1, out[-3000:])
        self.assertNotIn("SMS peer minut = -1", out)

        # The worker reads the file again every pass: nothing new is said.
        passes = out.count("SMS Setting:  SMS peer minut = 10; \n")
        s.wait_stdout("SMS Setting:  SMS peer minut = 10; \n", count=passes + 3)
        self.assertEqual(s.stdout().count(SMSPEERMIN_LINE), 1)

        # A changed file is judged again: a good value is taken, a bad one
        # afterwards keeps it.
        s.write("settings.json", json.dumps({"modem": {"smspeermin": 40}}))
        s.wait_stdout("SMS Setting:  SMS peer minut = 40; \n")
        s.write("settings.json", json.dumps({"modem": {"smspeermin": 2.5}}))
        s.wait_stdout("settings.json: modem.smspeermin 2.5 is no whole number from 0 to 10000, 40 stays in use\n")
        self.assertIsNone(s.proc.poll())
        self.assertEqual(s.stop()[0], 0)
        self.assertEqual(s.stdout().count("modem.smspeermin 2.5"), 1)

    def check(self, s):
        """Runs `tervana-notifier -T` on the service's files: (status, output)."""
        env = dict(os.environ, TERVANA_SETTINGS=s.path("settings.json"), TERVANA_MODEM_HANDLER=MODEM)
        run = subprocess.run([BIN, "-T", "-c", s.path("tervana.conf"), "-m", s.path("msmtp.conf"),
                              "-s", s.path("sms.conf")], cwd=s.dir, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=WAIT)
        return run.returncode, run.stdout + run.stderr

    def test_check_command_names_every_problem(self):
        users = [user(1, "+491730001", "op@example.test")]
        s = self.service(project=project(users), scada=False,
                         settings={"modem": {"smspeermin": 20, "resend_enable": True}})
        os.makedirs(s.path("bin", "ext", "msmtp"))
        os.symlink("/usr/bin/msmtp", s.path("bin", "ext", "msmtp", "msmtp"))
        status, out = self.check(s)
        self.assertEqual(status, 0, out)
        self.assertTrue(out.endswith("No problems found.\n"), out)
        self.assertIn("Checking " + s.path("tervana.conf"), out)

        with open(s.path("tervana.conf"), "a", encoding="utf-8") as f:
            f.write("journalDays 0\nheartbeatAt 7am\nmailSenders 2.5\n")
        s.write("settings.json", json.dumps({"modem": {"smspeermin": -1, "resend_period1_timeout": -300,
                                                       "resend_period2_quantity": 1000000000}}))
        users.append({"id": 2, "level": 14, "name": "U2", "tel": "+491730002"})
        s.write_project("users.json", json.dumps(users))
        status, out = self.check(s)
        self.assertEqual(status, 1, out)
        problems = re.findall(r"^  (.*)$", out, re.M)
        self.assertEqual(problems, [
            'tervana.conf: journalDays "0" is no whole number from 1 to 3650, 90 is used',
            'tervana.conf: heartbeatAt "7am" is no time from 00:00 to 23:59 (nor off), no heartbeat is sent',
            'tervana.conf: mailSenders "2.5" is no whole number from 1 to 32, 4 is used',
            "settings.json: modem.smspeermin -1 is no whole number from 0 to 10000, 10 is used",
            "settings.json: modem.resend_period1_timeout -300 is no whole number from 1 to 604800, 300 is used",
            "settings.json: modem.resend_period2_quantity 1000000000 is no whole number from 0 to 100, 5 is used",
            "users.json: group 14 of user 2 does not exist (0 to 11), ignored",
        ], out)
        self.assertTrue(out.endswith("7 problems found.\n"), out)
        # It started nothing: no journal, no loaders' chatter.
        self.assertFalse(os.path.exists(s.path("state")))
        self.assertNotIn("Nacitam", out)


if __name__ == "__main__":
    import unittest
    unittest.main()
