"""Project data, black-box: the start-up dump of a sample project in the JSON
files and in the older text files, and a reload that changes the users while
the service runs."""

import json
import signal
import unittest

from harness import ServiceTest, html_of

CAS_JSON = json.dumps([
    {"id": 17, "group": [True, True], "message": "High water", "email": True,
     "messageLangs": {"de": "Hochwasser", "cs": "Vysoka voda"}},
    {"id": 18, "group": [False, True], "message": "Pump failure", "email": True}])

JSON_PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([
        {"groupNo": 0, "name": "Operators", "reporting": True, "reportingMaxSeverity": 3},
        {"groupNo": 1, "name": "Maintenance", "reporting": False, "reportingMaxSeverity": 2}]),
    "cas.json": CAS_JSON,
    "users.json": json.dumps([
        {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701", "language": "de"},
        {"id": 2, "level": 1, "name": "Bob", "mail": "bob@example.test", "tel": ""},
        {"id": 3, "level": 1, "name": "Cyril", "mail": "", "tel": "+420603", "language": "cs"}]),
}

NONE_27 = ";".join(["NO"] * 10)
TEXT_PROJECT = {
    "setting.txt": "projectID 0042\n",
    "groups.csv": "groupNo;severity;reporting;name\n0;3;YES;Operators\n1;2;NO;Maintenance\n",
    "cas.csv": "header\n"
               "3;Station 4;High water;Level 1;tag17;a;b;c;d;e;f;g;YES;YES;NO;NO;YES;YES;NO;NO;NO;NO;NO;NO;NO;NO;17\n"
               "2;Station 4;Pump failure;P1;tag18;a;b;c;d;e;f;g;YES;NO;NO;NO;NO;YES;NO;NO;NO;NO;NO;NO;NO;NO;18\n",
    "list.acc": "1;Anna;0;anna@example.test;+491701\n2;Bob;1;bob@example.test; \n3;Cyril;1; ;+420603\n",
}


def group_block(g, name="", mails=(), alarms=(), mobils=(), severity=0, reporting=0, users=None,
                mail_lines=False):
    lines = ["..............", "Group: %d(%s)" % (g, name)]
    if mail_lines:
        lines += ["------------> " + m for m in mails]
    if mails:
        lines.append("Mail list: " + ",".join(mails))
    lines.append("Alarm list: " + "".join(" %d" % a for a in alarms))
    if mobils:
        lines.append("Mobil list: " + ",".join(mobils))
    lines += ["Use_mail: %d" % bool(mails), "Use_mobil: %d" % bool(mobils),
              "Max_severity: %d" % severity, "Reporting: %d" % reporting]
    if users is not None:
        lines.append("-> User struct list: ")
        lines += ["-> Name: %s\tMail: %s\tMobil: %s\tLanguage: %s" % u for u in users]
    return "\n".join(lines) + "\n"


def dump(blocks, users):
    empty = [group_block(g, users=[] if users else None) for g in range(2, 10)]
    return "".join(blocks + empty) + "-----------------------------------------\n"


class ProjectTest(ServiceTest):
    def test_json_project_start_up_dump(self):
        s = self.service(project=JSON_PROJECT).start()
        s.wait_queries(1)
        self.assertRegex(s.queries()[0], r"^t=30&prj=plant-7&start=")
        expected = ("Nacitam groups.json\nNacitam cas.json\nNacitam setting.json\nProject ID: plant-7\n"
                    "Nacitam user.json\n=> List list_group struct\n" + dump([
                        group_block(0, "Operators", ["anna@example.test"], [17], ["+491701"], 3, 1,
                                    [("Anna", "anna@example.test", "+491701", "de")]),
                        group_block(1, "Maintenance", ["bob@example.test"], [17, 18], ["+420603"], 2, 0,
                                    [("Bob", "bob@example.test", "", "default"), ("Cyril", "", "+420603", "cs")]),
                    ], users=True))
        self.assertIn("Reading sms.conf \n" + expected, s.stdout())

    def test_text_project_start_up_dump(self):
        s = self.service(project=TEXT_PROJECT).start()
        s.wait_queries(1)
        self.assertRegex(s.queries()[0], r"^t=30&prj=42&start=")
        expected = ("Nacitam groups.csv\nPrse file groups.csv\nNacitam cas.csv\nPrse file cas.csv\n"
                    "Nacitam setting.txt\nProject ID: 42\nNacitam list.acc\n-->Prse file list.acc\n" + dump([
                        group_block(0, "Operators", ["anna@example.test"], [17], ["+491701"], 3, 1,
                                    mail_lines=True),
                        group_block(1, "Maintenance", ["bob@example.test"], [17, 18], ["+420603"], 2, 0,
                                    mail_lines=True),
                    ], users=False))
        self.assertIn(s.project_dir + "/groups.csv\n" + expected, s.stdout())

    def test_reload_changes_the_users_while_running(self):
        s = self.service(project=JSON_PROJECT, smtp=True).start()
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 18})
        self.assertEqual([m["To"] for m in s.wait_mails(1)], ["bob@example.test"])

        s.write_project("users.json", json.dumps([
            {"id": 4, "level": 1, "name": "Dana", "mail": "dana@example.test", "language": "de"}]))
        s.send(signal.SIGUSR1)
        s.wait_stdout("-> Name: Dana\tMail: dana@example.test\tMobil: \tLanguage: de\n")
        s.control({"cmd": "clear", "id": 18})
        mails = s.wait_mails(2)
        self.assertEqual(mails[1]["To"], "dana@example.test")
        self.assertIn("<TD>Deactivate</TD>", html_of(mails[1]))
        self.assertIsNone(s.proc.poll())
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(len(s.mails()), 2)


if __name__ == "__main__":
    unittest.main()
