"""The Debian package, black-box: what it holds and where (dpkg-deb -c, -f,
-e), its maintainer scripts run against recording stand-ins of the commands
they call, and the service installed from it into a scratch root delivering
an alarm by mail (through the installed msmtp link) and by SMS (through the
installed modem handler)."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, REPO, Service, html_of

BUILD_DIR = os.environ.get("BUILD_DIR", os.path.dirname(BIN))
ROUTECHECK = os.environ.get("ROUTECHECK_BIN", "")
HOME = "/opt/tervana"
ETC = ["tervana.conf", "msmtp.conf", "sms.conf", "settings.json", "modem.conf"]
EXAMPLES = "/usr/share/doc/tervana-notifier/examples"
UNIT = "/lib/systemd/system/tervana-notifier.service"

PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": 17, "group": [True], "severity": 3, "area": "Station 4",
                             "message": "High water", "device": "Level 1", "email": True, "smsAct": True}]),
    "users.json": json.dumps([{"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test",
                               "tel": "+491701"}]),
}


def run(args, **kwargs):
    r = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def newest_input():
    """The newest modification time among what goes into the package."""
    paths = [BIN, os.path.join(REPO, "tools", "modemHandler.sh")]
    for folder, _, names in os.walk(os.path.join(REPO, "packaging")):
        paths += [os.path.join(folder, n) for n in names]
    return max(os.path.getmtime(p) for p in paths if os.path.exists(p))


def package():
    """The .deb in the build folder; made with cpack when missing or older than its inputs."""
    debs = glob.glob(os.path.join(BUILD_DIR, "tervana-notifier_*.deb"))
    if not debs or max(os.path.getmtime(d) for d in debs) < newest_input():
        run(["cpack", "-G", "DEB"], cwd=BUILD_DIR)
        debs = glob.glob(os.path.join(BUILD_DIR, "tervana-notifier_*.deb"))
    return max(debs, key=os.path.getmtime)


def contents(deb):
    """{absolute path: (mode, owner, link target or None)} from dpkg-deb -c."""
    entries = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        mode, owner, _, _, _, name = line.split(None, 5)
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        entries[name[1:].rstrip("/") or "/"] = (mode, owner, target)
    return entries


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def key_values(text):
    return dict((line.split(" ", 1) + [""])[:2] for line in text.splitlines()
                if line and not line.startswith("#"))


def unit_settings(text):
    """{section: {key: value}} of a systemd unit file."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif line and not line.startswith("#"):
            key, value = line.split("=", 1)
            current[key] = value
    return sections


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = package()
        cls.tmp = tempfile.mkdtemp(prefix="tervana-pkg-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        run(["dpkg-deb", "-e", cls.deb, cls.control])
        cls.entries = contents(cls.deb)

    def installed(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_programs_and_the_msmtp_link_are_in_the_installation_folder(self):
        programs = ["tervana-notifier", "modemHandler.sh"]
        if ROUTECHECK and os.path.exists(ROUTECHECK):
            programs.append("tervana-routecheck")
        if os.path.exists(os.path.join(os.path.dirname(BIN), "tervana-journal")):
            programs.append("tervana-journal")
        for name in programs:
            self.assertEqual(self.entries.get(HOME + "/bin/" + name), ("-rwxr-xr-x", "root/root", None), name)
        self.assertEqual(read(self.installed(HOME + "/bin/modemHandler.sh")),
                         read(os.path.join(REPO, "tools", "modemHandler.sh")))
        mode, _, target = self.entries[HOME + "/ext/msmtp/msmtp"]
        self.assertEqual((mode[0], target), ("l", "/usr/bin/msmtp"))

    def test_configuration_is_in_etc_and_kept_as_conffiles(self):
        conffiles = read(os.path.join(self.control, "conffiles")).split()
        self.assertEqual(sorted(conffiles), sorted("/etc/tervana/" + n for n in ETC))
        for path in conffiles:
            self.assertEqual(self.entries[path][0][0], "-", path)
        self.assertEqual(self.entries["/etc/tervana/msmtp.conf"][0], "-rw-------")

        conf = key_values(read(self.installed("/etc/tervana/tervana.conf")))
        self.assertEqual((conf["pFolder"], conf["binFolder"]), (HOME + "/project", HOME))
        self.assertRegex(conf["https_port"], r"^\d+$")
        msmtp = read(self.installed("/etc/tervana/msmtp.conf")).splitlines()
        self.assertIn("account tervana", msmtp)
        self.assertTrue(any(line.startswith("from ") for line in msmtp))
        self.assertIn("backend mmcli", read(self.installed("/etc/tervana/modem.conf")).splitlines())
        modem = json.loads(read(self.installed("/etc/tervana/settings.json")))["modem"]
        self.assertEqual(sorted(modem), sorted([
            "smspeermin", "resend_enable", "resend_period1_timeout", "resend_period1_quantity",
            "resend_period2_timeout", "resend_period2_quantity"]))

    def test_examples_are_in_the_documentation_folder(self):
        project = os.path.join(REPO, "tools", "demo", "project")
        for name in os.listdir(project):
            self.assertEqual(read(self.installed(EXAMPLES + "/project/" + name)),
                             read(os.path.join(project, name)), name)
        nginx = os.path.join(REPO, "tools", "nginx", "notifier.conf")
        if os.path.exists(nginx):
            self.assertEqual(read(self.installed(EXAMPLES + "/notifier.conf")), read(nginx))

    def test_unit_runs_the_installed_service_as_its_own_user(self):
        self.assertEqual(self.entries[UNIT][0], "-rw-r--r--")
        unit = unit_settings(read(self.installed(UNIT)))
        expected = {
            "Type": "notify",
            "NotifyAccess": "main",
            "WatchdogSec": "60",
            "ExecStart": HOME + "/bin/tervana-notifier -c /etc/tervana/tervana.conf "
                                "-m /etc/tervana/msmtp.conf -s /etc/tervana/sms.conf",
            "WorkingDirectory": HOME,
            "Restart": "on-failure",
            "NoNewPrivileges": "yes",
            "ProtectSystem": "strict",
            "ReadWritePaths": "/var/spool/tervana-modem",
            "PrivateTmp": "yes",
            "User": "tervana",
            "Group": "tervana",
            "StandardOutput": "journal",
            "StandardError": "journal",
            "ExecReload": "/bin/kill -USR1 $MAINPID",
            "KillSignal": "SIGTERM",
            "TimeoutStopSec": "50",
            # The journal's default stateFolder, made and owned for the service.
            "StateDirectory": "tervana",
        }
        self.assertEqual({k: unit["Service"].get(k) for k in expected}, expected)
        self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")
        for path in expected["ExecStart"].split()[::2]:
            self.assertTrue(os.path.isfile(self.installed(path)), path)

    def test_control_fields(self):
        fields = run(["dpkg-deb", "-f", self.deb, "Package", "Depends"])
        package_line, depends_line = fields.splitlines()
        self.assertEqual(package_line, "Package: tervana-notifier")
        depends = [d.split()[0] for d in depends_line.split(":", 1)[1].split(",")]
        for name in ("msmtp", "python3", "libc6", "libcurl4"):
            self.assertIn(name, depends)

    def maintainer_script(self, name, *args, known_user=False):
        """Runs a maintainer script with only recording stand-ins of the
        commands it may call on PATH; returns the recorded calls."""
        stubs = tempfile.mkdtemp(dir=self.tmp)
        log = os.path.join(stubs, "calls")
        for command in ("groupadd", "useradd", "userdel", "deluser", "install", "chown", "chmod",
                        "dpkg-statoverride", "systemctl", "rm", "getent"):
            status = {"dpkg-statoverride": 1, "getent": 0 if known_user else 2}.get(command, 0)
            with open(os.path.join(stubs, command), "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "%s $*" >> "%s"\nexit %d\n' % (command, log, status))
            os.chmod(os.path.join(stubs, command), 0o755)
        script = os.path.join(self.control, name)
        self.assertTrue(os.access(script, os.X_OK), name)
        run(["/bin/sh", script] + list(args), env={"PATH": stubs})
        return read(log).splitlines() if os.path.exists(log) else []

    def test_postinst_creates_the_user_and_its_spool(self):
        calls = self.maintainer_script("postinst", "configure", "")
        self.assertIn("groupadd --system tervana", calls)
        (useradd,) = [c for c in calls if c.startswith("useradd ")]
        self.assertEqual(useradd.split()[1], "--system")
        self.assertEqual(useradd.split()[-1], "tervana")
        for folder in ("", "/sent", "/inbox"):
            self.assertIn("install -d -o tervana -g tervana -m 0750 /var/spool/tervana-modem" + folder, calls)
        self.assertEqual("systemctl daemon-reload" in calls, os.path.isdir("/run/systemd/system"))

        again = self.maintainer_script("postinst", "configure", "0.1.0", known_user=True)
        self.assertEqual([c for c in again if c.startswith(("groupadd", "useradd"))], [])

    def test_purge_keeps_the_user(self):
        calls = self.maintainer_script("postrm", "purge", known_user=True)
        self.assertIn("rm -rf /var/spool/tervana-modem", calls)
        self.assertEqual([c for c in calls if c.startswith(("userdel", "deluser"))], [])

    def test_installed_service_delivers_an_alarm_by_mail_and_sms(self):
        s = Service(project=PROJECT, smtp=True)
        self.addCleanup(s.close)
        home = self.installed(HOME)
        s.write("tervana.conf", "pFolder %s\nhttps_port %d\nbinFolder %s\n" % (s.project_dir, s.https_port, home))
        shutil.rmtree(s.path("bin"))  # the harness's own msmtp link: only the installed one is left
        s.start(bin=os.path.join(home, "bin", "tervana-notifier"), env={
            "TERVANA_MODEM_HANDLER": os.path.join(home, "bin", "modemHandler.sh"),
            "TERVANA_SETTINGS": self.installed("/etc/tervana/settings.json"),
            "MODEM_CONF": self.installed("/etc/tervana/modem.conf"),
            "MODEM_BACKEND": "spool"})
        s.wait_queries(1)
        s.control({"cmd": "raise", "id": 17, "value": 4.5})

        (mail,) = s.wait_mails(1)
        self.assertEqual(mail["To"], "anna@example.test")
        self.assertIn("<TD>High water</TD>", html_of(mail))
        (sms,) = s.wait_sms(1)
        self.assertEqual((sms["number"], sms["text"]), ("+491701", "(ACT) High water /ack:17"))

        rc, _ = s.stop()
        self.assertEqual(rc, 0, s.stderr())
        self.assertIn("SMS Setting:  SMS peer minut = 10; \n", s.stdout())
        self.assertNotIn("Failed to parse settings.json", s.stdout())


if __name__ == "__main__":
    unittest.main()
