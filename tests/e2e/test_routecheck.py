"""The routing check, black-box: the bundled sample project is clean and shows
who receives alarm 17; a broken copy of it exits 1 and names every fault."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("ROUTECHECK_BIN", os.path.join(REPO, "build", "tervana-routecheck"))
SAMPLE = os.path.join(REPO, "tools", "demo", "project")


def run(*args):
    p = subprocess.run([BIN, *args], capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


class RouteCheckTest(unittest.TestCase):
    def copy_of_sample(self):
        d = tempfile.mkdtemp(prefix="tervana-routecheck-")
        self.addCleanup(shutil.rmtree, d)
        project = os.path.join(d, "project")
        shutil.copytree(SAMPLE, project)
        return project

    def test_sample_project_is_clean_and_routes_alarm_17(self):
        rc, out, err = run(SAMPLE, "17")
        self.assertEqual((rc, err), (0, ""), out)
        lines = out.splitlines()
        self.assertEqual(lines[0], "Alarm 17  High water level  (groups 0, 1)")
        # Columns: kind, address, name, [language], text.
        rows = [line.split()[:2] + [line.split("[")[1].split("]")[0], line.split("]", 1)[1].strip()]
                for line in lines[1:] if line.startswith("  ")]
        self.assertEqual(rows, [
            ["mail", "alena@example.test", "cs", "Vysoká hladina vody | Čerpací stanice 4 | Hladinoměr L1"],
            ["sms", "+420601000001", "cs", "(ACT) Vysoká hladina vody /ack:17"],
            ["sms", "+420601000001", "cs", "(DEA) Vysoká hladina vody"],
            ["sms", "+420601000001", "cs", "(ACK) Vysoká hladina vody"],
            ["mail", "jonas@example.test", "de", "Hoher Wasserstand | Pumpstation 4 | Füllstandsensor L1"],
            ["sms", "+491700000002", "de", "(ACT) Hoher Wasserstand /ack:17"],
            ["sms", "+491700000002", "de", "(DEA) Hoher Wasserstand"],
            ["sms", "+491700000002", "de", "(ACK) Hoher Wasserstand"],
            ["mail", "pat@example.test", "default", "High water level | Pump station 4 | Level sensor L1"],
            ["sms", "+420601000004", "cs", "(ACT) Vysoká hladina vody /ack:17"],
            ["sms", "+420601000004", "cs", "(DEA) Vysoká hladina vody"],
            ["sms", "+420601000004", "cs", "(ACK) Vysoká hladina vody"],
        ])
        self.assertEqual(lines[-1], "No problems found.")
        self.assertNotIn("Nacitam", out)  # the loaders' own console lines stay out of the report

        rc, out, _ = run(SAMPLE)
        self.assertEqual(rc, 0, out)
        self.assertEqual([line for line in out.splitlines() if line.startswith("Alarm ")],
                         ["Alarm 17  High water level  (groups 0, 1)", "Alarm 18  Pump 1 failure  (group 1)",
                          "Alarm 19  Mains power lost  (group 0)"])
        self.assertTrue(out.endswith("\nNo problems found.\n"), out)

    def test_broken_copy_names_every_fault(self):
        project = self.copy_of_sample()

        def edit(name, change):
            path = os.path.join(project, name)
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            change(data)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(data, f, ensure_ascii=False)

        edit("cas.json", lambda a: (a[2].update(group=[]),                      # alarm 19 in no group
                                    a[0].update(group=[True, True] + [False] * 9 + [True])))  # and group 11
        edit("groups.json", lambda g: g.extend([{"groupNo": 12, "name": "X"},  # out of range
                                                {"groupNo": 3, "name": "Night shift"}]))  # no users
        edit("users.json", lambda u: (u[1].update(level="0"),                  # wrong type
                                      u[3].update(tel=""),                     # neither mail nor number
                                      u[2].update(level=10)))                  # a group no alarm reaches
        with open(os.path.join(project, "setting.json"), "w") as f:
            f.write('{"projectID": ')                                           # unparsable

        rc, out, err = run(project)
        self.assertEqual((rc, err), (1, ""), out)
        problems = out.split("\nProblems:\n", 1)[1]
        for fault in ("  Failed to JSON parse setting.json\n      * Line 1, Column 15\n",
                      '  users.json: element 1 skipped: "level" is not an integer\n',
                      "  groups.json: group 12 does not exist (0 to 11), ignored\n",
                      "  users.json: user 4 (Karel Novák) has neither mail nor mobile number, skipped\n",
                      "  alarm 19 is in no group\n",
                      "  alarm 17 is also in group 11, which is not notified (groups 0 to 9 are)\n",
                      "  user 3 (Pat Morgan) is in group 10, which no alarm reaches (groups 0 to 9 are notified)\n",
                      "  group 3 (Night shift) has no users\n"):
            self.assertIn(fault, problems)
        self.assertIn("Alarm 19  Mains power lost  (no group)\n  nobody receives it\n", out)

    def test_bad_usage_exits_2(self):
        for args in ([], [SAMPLE, "seventeen"], [SAMPLE, "17", "18"], [os.path.join(SAMPLE, "cas.json")]):
            rc, out, err = run(*args)
            self.assertEqual(rc, 2, args)
            self.assertEqual(out, "", args)
            self.assertIn("Usage: tervana-routecheck <project folder> [alarm id]", err)


if __name__ == "__main__":
    unittest.main()
