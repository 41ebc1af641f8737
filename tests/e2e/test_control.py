"""Control endpoint, black-box: the built service behind a real nginx that
forwards /notifier/control with the shipped configuration snippet, and the
same endpoint spoken to directly in FastCGI."""

import http.client
import json
import os
import re
import signal
import socket
import struct
import subprocess
import time
import unittest

from harness import MODEM, REPO, WAIT, Service, free_port, wait_until

SNIPPET = os.path.join(REPO, "tools", "nginx", "notifier.conf")
URL = "/notifier/control"
FAILED = b'\n{"s":0, "err":"Failed to parse JSON"}'
LAST_SMS_NONE = b'{"r":54,"s":1,"d":{"Timestamp":0,"From":"","Text":""}}\n'

PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": 17, "group": [True], "severity": 3, "message": "High water",
                             "email": True, "smsAct": True}]),
    "users.json": json.dumps([
        {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701"},
        {"id": 2, "level": 0, "name": "Bob", "mail": "bob@example.test", "tel": ""}]),
}


# --- FastCGI, client side ---

BEGIN_REQUEST, PARAMS, STDIN, STDOUT, END_REQUEST = 1, 4, 5, 6, 3


def record(kind, content=b"", request_id=1):
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), 0, 0) + content


def name_value(name, value):
    def length(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    return length(len(name)) + length(len(value)) + name + value


def request_bytes(body=None, params=None):
    """BEGIN_REQUEST (responder), the PARAMS stream and the STDIN stream."""
    params = dict(params or {})
    if body is not None:
        params.setdefault("CONTENT_LENGTH", str(len(body)))
    data = record(BEGIN_REQUEST, struct.pack(">HB5x", 1, 0))
    pairs = b"".join(name_value(k.encode(), v.encode()) for k, v in params.items())
    data += record(PARAMS, pairs) + record(PARAMS)
    body = body or b""
    for i in range(0, len(body), 65535):
        data += record(STDIN, body[i:i + 65535])
    return data + record(STDIN)


def connect(service):
    """A connection to the control endpoint of `service`."""
    return socket.create_connection(("127.0.0.1", service.control_port), timeout=WAIT)


def fcgi(service, body=None, params=None):
    """One request on its own connection to the endpoint of `service`:
    (STDOUT data, END_REQUEST seen)."""
    with connect(service) as sock:
        sock.sendall(request_bytes(body, params))
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    out, ended, i = b"", False, 0
    while i + 8 <= len(data):
        _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", data[i:i + 8])
        if kind == STDOUT:
            out += data[i + 8:i + 8 + length]
        ended = ended or kind == END_REQUEST
        i += 8 + length + padding
    return out, ended


def wait_endpoint(service):
    """Waits until the endpoint answers, and makes sure it is this service's:
    a port handed out as free may have been taken by another program."""
    marker = "probe-%d" % time.monotonic_ns()

    def answers():
        try:
            fcgi(service, b'{"t":54}', {"QUERY_STRING": marker})
        except OSError:
            return False
        return "FCGI: QUERY_STRING: %s , " % marker in service.stdout()
    service.wait_stdout("Starting FCGI thread.\n")
    wait_until(answers, "the control endpoint of this service")


# --- nginx in front ---

class Nginx:
    """nginx on a free loopback port with everything in its own folder; the
    server block includes the shipped snippet, pointed at the control port
    of `service`."""

    def __init__(self, service):
        self.dir = os.path.join(service.dir, "nginx")
        os.makedirs(self.dir)
        self.port = free_port()
        snippet = os.path.join(self.dir, "notifier.conf")
        with open(SNIPPET, encoding="utf-8") as f:
            shipped = f.read()
        endpoint = "fastcgi_pass 127.0.0.1:%d;" % service.control_port
        pointed = shipped.replace("fastcgi_pass 127.0.0.1:11032;", endpoint)
        passes = re.findall(r"^\s*fastcgi_pass\s.*$", pointed, re.M)
        assert passes and all(p.strip() == endpoint for p in passes), passes
        with open(snippet, "w", encoding="utf-8") as f:
            f.write(pointed)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\npid %(d)s/nginx.pid;\nerror_log %(d)s/error.log;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n  access_log off;\n"
                    "  client_body_temp_path %(d)s/body;\n  fastcgi_temp_path %(d)s/fastcgi;\n"
                    "  proxy_temp_path %(d)s/proxy;\n  uwsgi_temp_path %(d)s/uwsgi;\n"
                    "  scgi_temp_path %(d)s/scgi;\n"
                    "  server {\n    listen 127.0.0.1:%(p)d;\n    include %(s)s;\n  }\n}\n"
                    % {"d": self.dir, "p": self.port, "s": snippet})
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("nginx ended: " + self.proc.stderr.read().decode())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(listening, "nginx")

    def request(self, method, path, body=None):
        """(status, headers as a dict, body) of one HTTP request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def post(self, body):
        """(status, body) of a POST to the endpoint's URL."""
        status, _, answer = self.request("POST", URL, body.encode())
        return status, answer

    def error_log(self):
        with open(os.path.join(self.dir, "error.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(WAIT)
        self.proc.stderr.close()


class ControlTest(unittest.TestCase):
    """One service with mail and SMS stand-ins and one nginx for all requests."""

    @classmethod
    def setUpClass(cls):
        cls.s = Service(project=PROJECT, smtp=True).start()
        try:
            wait_endpoint(cls.s)
            cls.web = Nginx(cls.s)
        except BaseException:
            cls.s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.web.close()
        rc, seconds = cls.s.stop()
        cls.s.close()
        assert rc == 0 and seconds < 6.5, (rc, seconds)

    def sms_of(self, number):
        return [m for m in self.s.sms() if m["number"] == number]

    def test_sms_request_answers_at_once_and_reaches_the_modem(self):
        status, headers, body = self.web.request("POST", URL, b'{"t":50,"number":"+420123456789","text":"Hello"}')
        self.assertEqual((status, body), (200, b'{"s":1,"r":50}\n'))
        self.assertEqual(headers.get("Content-Type"), "application/json")
        wait_until(lambda: self.sms_of("+420123456789"), "the SMS in the modem spool")
        self.assertEqual([m["text"] for m in self.sms_of("+420123456789")], ["Hello"])
        self.s.wait_stdout('POST DATA: {"t":50,"number":"+420123456789","text":"Hello"}\n'
                           "FCGI Request protocol 50 (Send SMS)\n")

        # Without number and text an empty SMS is handed to the modem.
        self.assertEqual(self.web.post('{"t":50}'), (200, b'{"s":1,"r":50}\n'))
        wait_until(lambda: self.sms_of(""), "the empty SMS")
        self.assertEqual([m["text"] for m in self.sms_of("")], [""])

    def test_last_sms_before_any_was_received(self):
        reply = LAST_SMS_NONE
        self.assertEqual(self.web.post('{"t":54}'), (200, reply))
        # The endpoint itself writes no header lines: a line end, then the reply.
        self.assertEqual(fcgi(self.s, b'{"t":54}'), (b"\n" + reply, True))
        self.s.wait_stdout("Request protocol 54 (Read last receive SMS)\nResponse: " + reply.decode() + "\n")

    def test_bad_bodies_get_the_failure_reply_and_change_nothing(self):
        bodies = ["garbage", "[54]", "54", '{"t":"50","number":"+1"}', '{"t":[50]}', '{"t":{"v":50}}',
                  '{"t":50,"number":["+1"],"text":"x"}', '{"t":50,"number":"+1","text":{"a":1}}',
                  '{"t":55,"text":[]}']
        for body in bodies:
            with self.subTest(body=body):
                self.assertEqual(self.web.post(body), (200, FAILED[1:]))
        self.assertEqual(fcgi(self.s, b"garbage"), (FAILED, True))
        self.assertIn("POST DATA: garbage\nFailed to parse JSON\n* Line 1, Column 1\n", self.s.stdout())

        # Nothing was queued: the next SMS request is the only one for its number.
        self.assertEqual(self.web.post('{"t":50,"number":"+1","text":"after"}'), (200, b'{"s":1,"r":50}\n'))
        wait_until(lambda: self.sms_of("+1"), "the SMS after the bad requests")
        self.assertEqual([m["text"] for m in self.sms_of("+1")], ["after"])

    def test_bodies_over_one_mebibyte_are_refused(self):
        exact = b'{"t":54,"x":"' + b"a" * (1024 * 1024 - 15) + b'"}'
        self.assertEqual(len(exact), 1024 * 1024)
        self.assertEqual(fcgi(self.s, exact), (b"\n" + LAST_SMS_NONE, True))
        self.assertEqual(fcgi(self.s, exact[:-1] + b' }'), (FAILED, True))
        self.assertEqual(fcgi(self.s, b'{"t":54}' + b" " * (3 * 1024 * 1024)), (FAILED, True))
        self.s.wait_stdout("Failed to parse JSON\nRequest body over 1048576 bytes\n", count=2)

    def test_requests_without_a_known_type_get_an_empty_response(self):
        # GET without a body: only the two query-string lines are logged.
        # nginx answers a response without any header with 502.
        cases = [("a%2Bb+c", "a+b c"), ("100%25", "100%"), ("%zz", "z"), ("x%4", "x"), ("end%", "end")]
        for query, decoded in cases:
            with self.subTest(query=query):
                status, _, _ = self.web.request("GET", URL + "?" + query)
                self.assertEqual(status, 502)
                lines = ("FCGI: QUERY_STRING: %s , URI: %s?%s\nFCGI: QUERY_STRING after decode: %s \n"
                         % (query, URL, query, decoded))
                out = self.s.wait_stdout(lines)
                self.assertNotIn(lines + "POST DATA", out)
        self.assertIn("upstream prematurely closed FastCGI stdout", self.web.error_log())

        for body in ['{"t":99}', "{}", '{"t":0}']:
            with self.subTest(body=body):
                self.assertEqual(self.web.post(body)[0], 502)
                self.assertEqual(fcgi(self.s, body.encode()), (b"", True))
        self.assertEqual(fcgi(self.s, None, {"QUERY_STRING": "t=54"}), (b"", True))

    def test_clients_that_break_off_leave_the_endpoint_answering(self):
        full = request_bytes(b'{"t":50,"number":"+2","text":"never"}')
        cut_points = [0, 8, 20, len(full) - 30]  # connect only, in BEGIN/PARAMS, in the body
        for cut in cut_points:
            with self.subTest(cut=cut):
                with connect(self.s) as sock:
                    sock.sendall(full[:cut])
                self.assertEqual(self.web.post('{"t":54}'), (200, LAST_SMS_NONE))

        # A client that stops sending in the middle of a request loses its
        # connection; requests behind it are served.
        with connect(self.s) as stalled:
            stalled.sendall(full[:20])
            self.assertEqual(self.web.post('{"t":54}'), (200, LAST_SMS_NONE))
        self.assertEqual(self.sms_of("+2"), [])
        self.assertIsNone(self.s.proc.poll())

    def test_notification_switch_stops_alarm_mail_and_sms_but_not_requested_sms(self):
        self.addCleanup(self.web.post, '{"t":56}')
        self.assertEqual(self.web.post('{"t":55}'), (200, b'{"r":55,"s":1}\n'))
        disabled = self.s.stdout().count("Notification DISABLED !!!!\n")
        self.s.control({"cmd": "raise", "id": 17})
        # Two mails (Anna, Bob) and one SMS (Anna) are dropped.
        self.s.wait_stdout("Notification DISABLED !!!!\n", count=disabled + 3)
        self.assertEqual(self.s.mails(), [])
        self.assertEqual(self.sms_of("+491701"), [])

        self.assertEqual(self.web.post('{"t":50,"number":"+3","text":"still sent"}'), (200, b'{"s":1,"r":50}\n'))
        wait_until(lambda: self.sms_of("+3"), "the requested SMS while notification is off")

        self.assertEqual(self.web.post('{"t":56}'), (200, b'{"r":56,"s":1}\n'))
        self.s.control({"cmd": "raise", "id": 17})
        mails = self.s.wait_mails(2)
        self.assertEqual(sorted(m["To"] for m in mails), ["anna@example.test", "bob@example.test"])
        sms = wait_until(lambda: self.sms_of("+491701"), "the alarm SMS")
        self.assertEqual([m["text"] for m in sms], ["(ACT) High water /ack:17"])
        self.assertEqual(self.s.stdout().count("Notification DISABLED !!!!\n"), disabled + 3)


class ReceivedSmsTest(unittest.TestCase):
    def test_last_received_sms_is_reported_as_json(self):
        s = Service(project=PROJECT).start()
        self.addCleanup(s.close)
        wait_endpoint(s)
        web = Nginx(s)
        self.addCleanup(web.close)
        text = 'say "hi" C:\\dir\\ tab\t cr\r nl\n bell\x07 esc\x1b \u017eluva \u20ac'
        subprocess.run([MODEM, "receive", "+420 \"603\"", text], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, MODEM_INBOX=os.path.join(s.modem_dir, "inbox")))
        s.wait_stdout("\tClearing SMS..... \n")

        status, body = web.post('{"t":54}')
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"}}\n"), body)
        reply = json.loads(body)
        self.assertEqual((reply["r"], reply["s"]), (54, 1))
        self.assertEqual(reply["d"]["From"], '+420 "603"')
        self.assertEqual(reply["d"]["Text"], text)
        self.assertGreater(reply["d"]["Timestamp"], 0)


class ShutdownTest(unittest.TestCase):
    def service(self):
        s = Service(project=PROJECT).start()
        self.addCleanup(s.close)
        wait_endpoint(s)
        return s

    def test_signals_keep_their_effect_once_the_endpoint_is_up(self):
        s = self.service()
        s.send(signal.SIGUSR1)
        s.wait_stdout("Nacitam cas.json\n", count=2)
        self.assertIn("Reload", s.stdout())
        s.send(signal.SIGPIPE)
        wait_endpoint(s)
        self.assertIsNone(s.proc.poll(), "SIGUSR1 and SIGPIPE leave the service running")
        rc, seconds = s.stop(signal.SIGTERM)
        self.assertEqual(rc, 0)
        self.assertLess(seconds, 6.5)
        self.assertIn("Interrupt signal (15) received.\n", s.stdout())
        self.assertIn("Koncim vlakno FCGI.\n", s.stdout())

        s = self.service()
        rc, seconds = s.stop(signal.SIGINT)
        self.assertEqual(rc, 0)
        self.assertLess(seconds, 6.5)
        self.assertIn("Interrupt signal (2) received.\n", s.stdout())

    def test_exits_while_a_client_holds_a_request_open(self):
        s = self.service()
        with connect(s) as stalled:
            stalled.sendall(request_bytes(b'{"t":54}')[:20])
            time.sleep(0.2)  # let the endpoint take the connection
            rc, seconds = s.stop(signal.SIGTERM)
        self.assertEqual(rc, 0)
        self.assertLess(seconds, 6.5)
        self.assertIn("Koncim vlakno FCGI.\n", s.stdout())


if __name__ == "__main__":
    unittest.main()
