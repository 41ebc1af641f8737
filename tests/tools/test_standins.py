"""Tests of the stand-ins in tools/: they run the real programs and talk to
them over real sockets.

Run from the repository root:
    /usr/bin/python3 -m unittest discover -s tests/tools -p 'test_*.py'
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
STANDIN = os.path.join(REPO, "tools", "scada_standin.py")
MODEM = os.path.join(REPO, "tools", "modemHandler.sh")
WAIT = 20  # upper bound for anything we wait on; never reached when things work


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def history_body(start, limit, prj="p1"):
    return "t=30&prj=%s&start=%s&limit=%d" % (prj, start, limit)


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="scada-standin-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.https_port, self.link_port = free_ports(2)
        self.proc = self.start(["--duration", "300", "--exit-with-parent"])
        self.addCleanup(self.stop, self.proc)
        self.wait_ready(self.proc)
        self.tls = ssl.create_default_context(cafile=self.path("cert.pem"))

    def start(self, extra):
        return subprocess.Popen(
            [PYTHON, STANDIN, "--https-port", str(self.https_port),
             "--link-port", str(self.link_port), "--workdir", self.dir] + extra,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait_ready(self, proc):
        def ready():
            if proc.poll() is not None:
                self.fail("stand-in exited: " + proc.stderr.read().decode())
            return os.path.exists(self.path("ready"))
        wait_until(ready, "the ready file")

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stderr.close()

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def ctl(self, *args):
        result = subprocess.run([PYTHON, STANDIN, "ctl", "--https-port", str(self.https_port)]
                                + list(args), capture_output=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def connection(self):
        conn = http.client.HTTPSConnection("127.0.0.1", self.https_port, context=self.tls,
                                           timeout=WAIT)
        self.addCleanup(conn.close)
        return conn

    def post(self, conn, path, body, method="POST"):
        conn.request(method, path, body=body)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()

    def control(self, command):
        status, _, body = self.post(self.connection(), "/control", json.dumps(command))
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def history(self, start, limit=100):
        status, ctype, body = self.post(self.connection(), "/r.fcgi", history_body(start, limit))
        self.assertEqual((status, ctype), (200, "application/json"), body)
        return json.loads(body)["d"]

    def test_raise_ack_clear_make_history_records(self):
        raised = self.ctl("raise", "101", "--value", "2.5")["record"]
        acked = self.control({"cmd": "ack", "id": 101, "user": "bob"})["record"]
        cleared = self.ctl("clear", "101")["record"]
        other = self.control({"cmd": "raise", "id": 102})["record"]

        self.assertEqual(self.history("0.0"), [raised, acked, cleared, other])
        self.assertEqual(self.history("0.0", limit=2), [raised, acked])
        s, us = acked["cell"]["acktm"]
        self.assertEqual(self.history("%d.%d" % (s, us)), [cleared, other])

        zero = [0, 0]
        r, a, c = raised["cell"], acked["cell"], cleared["cell"]
        self.assertEqual((r["stat"], r["av"], r["dtm"], r["acktm"]), (1, 2.5, zero, zero))
        self.assertNotEqual(r["atm"], zero)
        self.assertEqual((a["stat"], a["user"], a["atm"], a["dtm"]), (2, "bob", r["atm"], zero))
        self.assertEqual((c["stat"], c["atm"], c["acktm"]), (0, r["atm"], a["acktm"]))
        self.assertLess(a["acktm"], c["dtm"])
        self.assertEqual((other["id"], other["cell"]["av"]), (102, 1.0))
        self.assertEqual(self.read("queries.log").decode().splitlines(),
                         [history_body("0.0", 100), history_body("0.0", 2),
                          history_body("%d.%d" % (s, us), 100)])

    def test_start_is_strictly_after_and_micro_part_is_an_integer(self):
        def rec(alarm_id, stat, field, tm):
            return {"id": alarm_id, "cell": {"stat": stat, field: tm}}
        # Appended out of time order; 3 and 4 share a microsecond, 9 has no readable time.
        for record in (rec(5, 8, "acktm", [1765890001, 0]), {"id": 9, "cell": {"stat": 5}},
                       rec(3, 2, "acktm", [1765890000, 1]), rec(2, 1, "atm", [1765890000, 0]),
                       rec(4, 0, "dtm", [1765890000, 1])):
            self.control({"cmd": "record", "record": record})
        raw = '{"id":1,"cell":{"stat":1,"atm":[1765889999,999999]},"x":1.10}'
        self.assertEqual(self.ctl("record", raw)["record"]["id"], 1)

        cases = [  # start, limit, expected ids
            ("0.0", 100, [1, 2, 3, 4, 5, 9]),
            ("0.0", 3, [1, 2, 3]),
            ("1765889999.999999", 100, [2, 3, 4, 5, 9]),
            ("1765890000.0", 100, [3, 4, 5, 9]),
            ("1765890000", 100, [3, 4, 5, 9]),
            ("1765889999.1000000", 100, [3, 4, 5, 9]),
            ("1765890000.1", 100, [5, 9]),
            ("1765890000.1", 1, [5]),
            ("1765890000.999999", 100, [5, 9]),
            ("1765890001.0", 100, [9]),
            ("1765890001.0", 0, []),
        ]
        for start, limit, ids in cases:
            with self.subTest(start=start, limit=limit):
                self.assertEqual([r["id"] for r in self.history(start, limit)], ids)
        _, _, body = self.post(self.connection(), "/r.fcgi", history_body("0.0", 1))
        self.assertEqual(body.decode(), '{"d":[%s]}' % raw)

    def test_reply_and_fail_injection_on_a_kept_alive_connection(self):
        conn = self.connection()
        body = history_body("0.0", 10)
        self.assertEqual(self.post(conn, "/r.fcgi", body)[2], b'{"d":[]}')
        sock = conn.sock

        self.ctl("reply", "garbage {")
        self.assertEqual(self.post(conn, "/r.fcgi", body), (200, "application/json", b"garbage {"))
        self.assertEqual(self.post(conn, "/r.fcgi", body)[2], b'{"d":[]}')
        self.assertIs(conn.sock, sock, "connection was not kept alive")

        self.ctl("fail", "2")
        for _ in range(2):
            with self.assertRaises((http.client.HTTPException, OSError)):
                self.post(conn, "/r.fcgi", body)
            conn.close()
        self.assertEqual(self.post(conn, "/r.fcgi", body), (200, "application/json", b'{"d":[]}'))
        self.assertEqual(self.read("queries.log"), (body + "\n").encode() * 6)

    def test_other_paths_methods_and_bad_requests(self):
        good = history_body("0.0", 5)
        cases = [  # method, path, body, expected status
            ("GET", "/r.fcgi", None, 404),
            ("POST", "/other", good, 404),
            ("GET", "/control", None, 404),
            ("POST", "/scada/r.fcgi", good, 200),
            ("POST", "/r.fcgi", "t=30&prj=p1&limit=5", 400),
            ("POST", "/r.fcgi", "t=30&prj=p1&start=1.5e3&limit=5", 400),
            ("POST", "/r.fcgi", "t=31&prj=p1&start=0.0&limit=5", 400),
            ("POST", "/control", "{not json", 400),
            ("POST", "/control", '{"cmd":"explode"}', 400),
            ("POST", "/control", '{"cmd":"raise","id":"7"}', 400),
        ]
        conn = self.connection()
        for method, path, body, status in cases:
            with self.subTest(method=method, path=path, body=body):
                self.assertEqual(self.post(conn, path, body, method)[0], status)

    def link_client(self):
        client = socket.create_connection(("127.0.0.1", self.link_port), timeout=WAIT)
        self.addCleanup(client.close)
        return client, client.makefile("rb")

    def link_clients(self):
        return self.control({"cmd": "status"})["link_clients"]

    def test_link_ack_commands_and_push(self):
        self.ctl("raise", "55")
        a, a_lines = self.link_client()
        b, b_lines = self.link_client()
        wait_until(lambda: self.link_clients() == 2, "two link clients")

        first = b"t=11&prj=p1&id=55&userID=7&ackText=ACK_SMS"
        a.sendall(first[:9])
        a.sendall(first[9:] + b"\x03")
        line = a_lines.readline()
        self.assertEqual(b_lines.readline(), line)
        self.assertTrue(line.endswith(b"]}\n"))
        record = json.loads(line)["d"][0]
        self.assertEqual((record["id"], record["cell"]["stat"], record["cell"]["user"]),
                         (55, 2, "SMS_USER_7"))
        self.assertNotEqual(record["cell"]["atm"], [0, 0])
        self.assertEqual(self.history("0.0")[-1], record)

        # One client hangs up; the other goes on. Only t=11 with an integer id acks.
        a_lines.close()
        a.close()
        more = [b"t=12&prj=p1&id=55", b"t=11&prj=p1&id=abc&userID=1&ackText=ACK_SMS",
                b"t=11&prj=p1&id=56&userID=8&ackText=ACK_SMS"]
        b.sendall(b"".join(c + b"\x03" for c in more))
        record = json.loads(b_lines.readline())["d"][0]
        self.assertEqual((record["id"], record["cell"]["stat"], record["cell"]["user"],
                          record["cell"]["atm"]), (56, 2, "SMS_USER_8", [0, 0]))
        self.assertEqual(self.read("link_commands.log"), b"".join(c + b"\n" for c in [first] + more))
        self.assertEqual(self.read("link.log"), b"".join(c + b"\x03" for c in [first] + more))

        wait_until(lambda: self.link_clients() == 1, "the closed client to be dropped")
        answer = self.ctl("push", '{"d":[]} é')
        self.assertEqual(answer["clients"], 1)
        self.assertEqual(b_lines.readline(), '{"d":[]} é\n'.encode())

    def test_link_holds_a_line_open(self):
        client, _ = self.link_client()
        wait_until(lambda: self.link_clients() == 1, "the link client")
        client.settimeout(0.5)
        for mode, later in (("stall", b""), ("trickle", b" ")):
            self.ctl("link", mode)
            got = b""
            deadline = time.monotonic() + 2.5
            while time.monotonic() < deadline:
                try:
                    got += client.recv(100)
                except socket.timeout:
                    pass
            self.assertTrue(got.startswith(b'{"d":[{"id":'), got)
            rest = got[len(b'{"d":[{"id":'):]
            self.assertNotIn(b"\n", got)
            if later:
                self.assertGreaterEqual(rest.count(later), 1, got)
            else:
                self.assertEqual(rest, b"")
            self.assertEqual(self.ctl("push", '{"d":[]}')["clients"], 0, "a held line lets nothing through")
            self.assertEqual(self.link_clients(), 1, "the connection stays open")
            self.ctl("link", "up")
            client.settimeout(WAIT)
            self.assertEqual(self.ctl("push", "after")["clients"], 1)
            self.assertTrue(client.recv(100).endswith(b"after\n"))
            client.settimeout(0.5)

    def test_ready_file_certificate_and_sigterm(self):
        self.assertEqual(self.read("ready").decode().strip(), str(self.proc.pid))
        self.assertIn(b"BEGIN CERTIFICATE", self.read("cert.pem"))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(WAIT), 0)
        self.assertFalse(os.path.exists(self.path("ready")))
        self.assertTrue(os.path.exists(self.path("key.pem")))

    def test_stops_by_itself_after_duration_and_when_parent_dies(self):
        self.stop(self.proc)
        timed = self.start(["--duration", "0.5"])
        self.addCleanup(self.stop, timed)
        self.assertEqual(timed.wait(WAIT), 0)

        parent = subprocess.Popen(
            ["bash", "-c", '"$@" & echo $!; wait', "bash", PYTHON, STANDIN,
             "--https-port", str(self.https_port), "--link-port", str(self.link_port),
             "--workdir", self.dir, "--exit-with-parent"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        pid = int(parent.stdout.readline())
        parent.stdout.close()
        self.addCleanup(lambda: process_gone(pid) or os.kill(pid, signal.SIGKILL))
        wait_until(lambda: os.path.exists(self.path("ready")), "the ready file")
        parent.kill()
        parent.wait()
        wait_until(lambda: process_gone(pid), "the stand-in to notice its parent is gone")


class ModemHandlerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modem-handler-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.spool = os.path.join(self.dir, "sent")
        self.inbox = os.path.join(self.dir, "inbox")
        self.log = os.path.join(self.dir, "calls.log")
        self.env = dict(os.environ, MODEM_SPOOL=self.spool, MODEM_INBOX=self.inbox,
                        MODEM_LOG=self.log)

    def run_modem(self, *args, status=0, **env):
        result = subprocess.run([MODEM] + list(args), capture_output=True, timeout=WAIT,
                                env=dict(self.env, **env))
        self.assertEqual(result.returncode, status, result.stderr)
        return result

    def read_sms(self):
        return json.loads(self.run_modem("readSms").stdout)["sms"]

    def logged_calls(self):
        with open(self.log, encoding="utf-8") as f:
            return [(call["op"], call["args"]) for call in map(json.loads, f)]

    def test_send_sms_keeps_number_and_text_exactly(self):
        number = b"+420 777 \"123\" '456'"
        texts = [
            b"Alarm 17 active",
            'He said "stop" & it\'s $HOME `id` $(id) \\n\nsecond line'.encode(),
            "Příliš žluťoučký kůň úpěl ďábelské ódy ✓".encode(),
            b"",
            b"-n",
            b"ends in newlines\n\n",
            b"not UTF-8: caf\xe9 \xff",
        ]
        sent = []
        for text in texts:
            with self.subTest(text=text):
                out = self.run_modem(b"sendSms", number, text).stdout.decode()
                match = re.fullmatch(r"sendSms: queued to (.*)\n", out)
                self.assertTrue(match, out)
                path = match.group(1)
                self.assertEqual(os.path.dirname(path), self.spool)
                self.assertRegex(os.path.basename(path), r"^\d{8}T\d{6}\.\d{9}-\d+(-\d+)?\.sms$")
                with open(path, "rb") as f:
                    raw = f.read()
                sms = json.loads(raw)
                self.assertEqual(sorted(sms), ["number", "text", "time"])
                self.assertEqual((os.fsencode(sms["number"]), os.fsencode(sms["text"])),
                                 (number, text))
                self.assertIsInstance(sms["time"], int)
                if text.startswith("Příliš".encode()):
                    self.assertIn(text, raw)   # readable UTF-8, not escapes
                sent.append(os.path.basename(path))
        self.assertEqual(sorted(os.listdir(self.spool)), sent)   # nothing else, in send order
        self.assertEqual(self.logged_calls(),
                         [("sendSms", [os.fsdecode(number), os.fsdecode(t)]) for t in texts])

    def test_receive_read_delete_round_trip(self):
        self.assertEqual(self.read_sms(), {"dbus-path": ""})
        self.run_modem("receive", "+420111", "první zpráva")
        self.run_modem("receive", "+420222", 'second "one"\n$x')
        # Written by hand with an older time: it is the oldest despite its name.
        handmade = os.path.join(self.inbox, "zz-handmade.json")
        with open(handmade, "w", encoding="utf-8") as f:
            json.dump({"number": "+420333", "text": "ručně"}, f)
        os.utime(handmade, (time.time() - 1000,) * 2)

        expected = [("+420333", "ručně"), ("+420111", "první zpráva"),
                    ("+420222", 'second "one"\n$x')]
        for number, text in expected:
            sms = self.read_sms()
            self.assertEqual(self.read_sms(), sms)   # reading does not consume
            content = dict(sms["content"])
            # The arrival time stands for the modem's time of the message;
            # a file written by hand has none.
            stamp = content.pop("timestamp", None)
            self.assertEqual(content, {"number": number, "text": text})
            self.assertEqual(stamp is None, number == "+420333", sms)
            self.assertEqual(os.path.dirname(sms["dbus-path"]), self.inbox)
            self.run_modem("delSms", sms["dbus-path"])
            self.assertFalse(os.path.exists(sms["dbus-path"]))
        self.assertEqual(self.read_sms(), {"dbus-path": ""})
        self.assertEqual(os.listdir(self.inbox), [])

    def test_del_sms_refuses_anything_but_an_inbox_file(self):
        os.makedirs(self.inbox)
        outside = os.path.join(self.dir, "other", "x.json")
        os.makedirs(os.path.dirname(outside))
        with open(outside, "w") as f:
            f.write("{}")
        link = os.path.join(self.inbox, "link.json")
        os.symlink(outside, link)
        for handle in [outside, os.path.join(self.inbox, "..", "other", "x.json"), link,
                       self.inbox, os.path.join(self.inbox, "missing.json"), "x.json", ""]:
            with self.subTest(handle=handle):
                self.assertTrue(self.run_modem("delSms", handle, status=1).stderr)
        self.assertTrue(os.path.exists(outside))
        self.assertTrue(os.path.islink(link))

    def test_folders_that_cannot_be_written_fail(self):
        # The notifier takes exit status 0 for a sent SMS, so a spool that
        # takes nothing must never give it.
        blocker = os.path.join(self.dir, "a-file")
        with open(blocker, "w") as f:
            f.write("x")
        readonly = os.path.join(self.dir, "readonly")
        os.mkdir(readonly)
        os.chmod(readonly, 0o555)
        os.chmod(self.dir, 0o755)
        # root writes into any folder: the read-only one is tried as nobody.
        unprivileged = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
                        if os.geteuid() == 0 else [])
        if unprivileged and not shutil.which("setpriv"):
            self.skipTest("setpriv is needed to try a read-only folder as root")
        cases = [  # folder, command prefix, operations
            (blocker, [], ["sendSms", "receive", "readSms"]),
            (os.path.join(blocker, "sent"), [], ["sendSms", "receive", "readSms"]),
            (readonly, unprivileged, ["sendSms", "receive"]),
        ]
        operations = {"sendSms": (["+420111", "x"], "MODEM_SPOOL"), "receive": (["+420111", "x"], "MODEM_INBOX"),
                      "readSms": ([], "MODEM_INBOX")}
        for folder, prefix, ops in cases:
            for op in ops:
                with self.subTest(folder=folder, op=op):
                    args, variable = operations[op]
                    env = dict(self.env, MODEM_LOG="", MODEM_BACKEND="spool", **{variable: folder})
                    result = subprocess.run(prefix + [MODEM, op] + args, capture_output=True, timeout=WAIT, env=env)
                    self.assertEqual(result.returncode, 1, result)
                    self.assertRegex(result.stderr, rb"(?m)^modemHandler: cannot (create folder|write into) ")
                    if op == "readSms":
                        self.assertEqual(json.loads(result.stdout), {"sms": {"dbus-path": ""}})
                    else:
                        self.assertEqual(result.stdout, b"")
        self.assertEqual(os.listdir(readonly), [])

    def test_bad_usage_and_forced_failure(self):
        cases = [  # args, extra environment, exit status
            ([], {}, 2),
            (["dial", "123"], {}, 2),
            (["sendSms", "123"], {}, 2),
            (["sendSms", "1", "2", "3"], {}, 2),
            (["delSms"], {}, 2),
            (["sendSms", "123", "text"], {"MODEM_FAIL": "readSms,sendSms"}, 1),
        ]
        for args, env, status in cases:
            with self.subTest(args=args, env=env):
                self.assertTrue(self.run_modem(*args, status=status, **env).stderr)
        self.assertEqual(os.listdir(self.spool) if os.path.exists(self.spool) else [], [])

    def test_hang_holds_only_the_operations_named(self):
        env = dict(self.env, MODEM_HANG="readSms delSms")
        with self.assertRaises(subprocess.TimeoutExpired):
            subprocess.run([MODEM, "readSms"], capture_output=True, timeout=2, env=env)
        # The others answer as usual.
        result = subprocess.run([MODEM, "receive", "+420111", "hi"], capture_output=True, timeout=WAIT, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(os.listdir(self.inbox)), 1)


if __name__ == "__main__":
    unittest.main()
