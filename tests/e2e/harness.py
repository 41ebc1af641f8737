"""Runs the built service against the stand-ins in a scratch folder.

Service(...) lays out a project folder, the three configuration files and a
settings file, starts the SCADA stand-in and then the service, and collects
the service's standard output and standard error as they come.
"""

import email
import email.policy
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
import threading
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
STANDIN = os.path.join(REPO, "tools", "scada_standin.py")
SMTP_SINK = os.path.join(REPO, "tools", "smtp_sink.py")
MODEM = os.path.join(REPO, "tools", "modemHandler.sh")
BIN = os.environ.get("NOTIFIER_BIN", os.path.join(REPO, "build", "tervana-notifier"))
WAIT = 30  # upper bound for anything we wait on; never reached when things work


def free_ports(count):
    """`count` different loopback ports that nothing listens on."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def free_port():
    return free_ports(1)[0]


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class Output:
    """Collects one stream of a process in a background thread."""

    def __init__(self, stream):
        self.data = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.lock:
                self.data += chunk
        stream.close()

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")


class Service:
    def __init__(self, project=None, conf=None, msmtp_conf=None, settings=None, scada=True,
                 link=False, smtp=False):
        """project: {file name: text} for the project folder.
        conf: extra lines for the service configuration file (or None to omit
        the file entirely when conf is False).
        link: the stand-in listens on the service's line-link port;
        otherwise on a port of its own, and nothing answers the service's link.
        Every service has a control port and a link port of its own
        (control_port, link_port), so services of different tests can run at
        the same time.
        smtp: start a local SMTP server and point the real msmtp at it;
        {"delay_ms": N} also has it answer each mail N ms late (a slow relay)."""
        self.dir = tempfile.mkdtemp(prefix="tervana-e2e-")
        self.project_dir = os.path.join(self.dir, "project")
        self.scada_dir = os.path.join(self.dir, "scada")
        self.modem_dir = os.path.join(self.dir, "modem")
        os.makedirs(self.project_dir)
        os.makedirs(self.scada_dir)
        for name, text in (project or {}).items():
            self.write_project(name, text)
        self.held = []  # sockets of closed_port()
        if link:
            self.https_port, self.control_port, self.link_port = free_ports(3)
            self.standin_link_port = self.link_port
        else:
            self.link_port = self.closed_port()
            self.https_port, self.control_port, self.standin_link_port = free_ports(3)
        if conf is not False:
            lines = ["pFolder " + self.project_dir, "https_port %d" % self.https_port,
                     "binFolder " + os.path.join(self.dir, "bin"),
                     "stateFolder " + os.path.join(self.dir, "state")] + list(conf or [])
            self.write("tervana.conf", "\n".join(lines) + "\n")
        self.maildir = os.path.join(self.dir, "mail")
        self.smtp = None
        self.smtp_port = None
        self.smtp_delay_ms = smtp.get("delay_ms", 0) if isinstance(smtp, dict) else 0
        if smtp:
            self.start_smtp()
        elif msmtp_conf is None:
            msmtp_conf = "from alarm@example.test\n"
        if msmtp_conf is not None:
            self.write("msmtp.conf", msmtp_conf)
        self.write("sms.conf", "")
        self.write("settings.json", json.dumps(settings if settings is not None else {"modem": {}}))
        self.scada = None
        self.proc = None
        self.earlier_stdout = ""
        if scada:
            self.start_scada()

    def closed_port(self):
        """A loopback port that refuses connections until close(): it stays
        bound here, never listening, so that no listener of a test running
        beside this one can take it meanwhile."""
        sock = socket.socket()
        self.held.append(sock)
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]

    # --- files ---
    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)

    def write_project(self, name, text):
        with open(os.path.join(self.project_dir, name), "w", encoding="utf-8") as f:
            f.write(text)

    # --- mail: the real msmtp delivering to a local SMTP server ---
    def start_smtp(self):
        """Starts the SMTP server; started again after stop_smtp, it listens
        on the same port and the msmtp set-up stays as it is."""
        again = self.smtp_port is not None
        port = self.smtp_port if again else free_port()
        self.smtp_port = port
        if self.smtp:
            self.smtp.stderr.close()
        self.smtp = subprocess.Popen(
            [PYTHON, SMTP_SINK, "--port", str(port), "--maildir", self.maildir,
             "--duration", "600", "--exit-with-parent"]
            + (["--delay-ms", str(self.smtp_delay_ms)] if self.smtp_delay_ms else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def ready():
            if self.smtp.poll() is not None:
                raise AssertionError("SMTP server exited: " + self.smtp.stderr.read().decode())
            return os.path.exists(os.path.join(self.maildir, "ready"))
        wait_until(ready, "the SMTP server")
        if again:
            return
        self.write("msmtp.conf", "defaults\nauth off\ntls off\n\naccount tervana\nhost 127.0.0.1\n"
                                 "port %d\nfrom alarm@example.test\n" % port)
        os.chmod(self.path("msmtp.conf"), 0o600)
        os.makedirs(self.path("bin", "ext", "msmtp"))
        os.symlink(shutil.which("msmtp") or "/usr/bin/msmtp", self.path("bin", "ext", "msmtp", "msmtp"))

    def stop_smtp(self):
        """Stops the SMTP server: mail can no longer be handed over until
        start_smtp."""
        self.smtp.terminate()
        self.smtp.wait(WAIT)

    def mails(self):
        """The delivered mails, oldest first, as email.message objects."""
        if not os.path.isdir(self.maildir):
            return []
        names = sorted(n for n in os.listdir(self.maildir) if n.endswith(".eml"))
        result = []
        for name in names:
            with open(os.path.join(self.maildir, name), "rb") as f:
                result.append(email.message_from_bytes(f.read(), policy=email.policy.default))
        return result

    def wait_mails(self, count):
        return wait_until(lambda: len(self.mails()) >= count and self.mails(), "%d mails" % count)

    # --- SMS: the modem stand-in's spool ---
    def sms(self):
        """The SMS handed to the modem, oldest first, as {number, text, time}."""
        spool = os.path.join(self.modem_dir, "sent")
        if not os.path.isdir(spool):
            return []
        result = []
        for name in sorted(n for n in os.listdir(spool) if n.endswith(".sms")):
            with open(os.path.join(spool, name), encoding="utf-8") as f:
                result.append(json.load(f))
        return result

    def sms_written(self):
        """The SMS handed to the modem, by when the spool file was written:
        (written at, number, text, whole second of the SMS)."""
        spool = os.path.join(self.modem_dir, "sent")
        if not os.path.isdir(spool):
            return []
        result = []
        for entry in os.scandir(spool):
            if entry.name.endswith(".sms"):
                with open(entry.path, encoding="utf-8") as f:
                    sms = json.load(f)
                result.append((entry.stat().st_mtime, sms["number"], sms["text"], sms["time"]))
        return sorted(result)

    def receive_sms(self, number, text):
        """Puts an SMS from `number` into the modem stand-in's inbox."""
        subprocess.run([MODEM, "receive", number, text], check=True, capture_output=True, timeout=WAIT,
                       env=dict(os.environ, MODEM_INBOX=os.path.join(self.modem_dir, "inbox")))

    def wait_sms(self, count):
        return wait_until(lambda: len(self.sms()) >= count and self.sms(), "%d SMS" % count)

    # --- SCADA stand-in ---
    def start_scada(self):
        self.scada = subprocess.Popen(
            [PYTHON, STANDIN, "--https-port", str(self.https_port), "--link-port", str(self.standin_link_port),
             "--workdir", self.scada_dir, "--duration", "600", "--exit-with-parent"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ready = os.path.join(self.scada_dir, "ready")

        def is_ready():
            if self.scada.poll() is not None:
                raise AssertionError("stand-in exited: " + self.scada.stderr.read().decode())
            return os.path.exists(ready)
        wait_until(is_ready, "the SCADA stand-in")

    def control(self, command):
        tls = ssl.create_default_context(cafile=os.path.join(self.scada_dir, "cert.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", self.https_port, context=tls, timeout=WAIT)
        try:
            conn.request("POST", "/control", body=json.dumps(command))
            answer = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        if not answer.get("ok"):
            raise AssertionError("control command failed: %r" % answer)
        return answer

    def controls(self, commands):
        """Sends many control commands over one connection (a flood of alarms
        in a fraction of a second); returns the answers."""
        tls = ssl.create_default_context(cafile=os.path.join(self.scada_dir, "cert.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", self.https_port, context=tls, timeout=WAIT)
        answers = []
        try:
            for command in commands:
                conn.request("POST", "/control", body=json.dumps(command))
                answer = json.loads(conn.getresponse().read())
                if not answer.get("ok"):
                    raise AssertionError("control command failed: %r" % answer)
                answers.append(answer)
        finally:
            conn.close()
        return answers

    def queries(self):
        try:
            with open(os.path.join(self.scada_dir, "queries.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def link_commands(self):
        """What the SCADA stand-in received on the server link, as bytes."""
        try:
            with open(os.path.join(self.scada_dir, "link_commands.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_queries(self, count):
        return wait_until(lambda: len(self.queries()) >= count and self.queries(),
                          "%d history queries" % count)

    # --- the service ---
    def start(self, args=None, env=None, bin=None):
        """Starts the service: the built one, or the program at `bin`. Started
        again after it ended, it runs in the same folder (state/ kept) and what
        the earlier runs printed stays in earlier_stdout."""
        if self.proc is not None:
            self.earlier_stdout += self.stdout()
        environment = dict(os.environ)
        environment.update({
            "TERVANA_SETTINGS": self.path("settings.json"),
            "TERVANA_MODEM_HANDLER": MODEM,
            "TERVANA_CONTROL_ADDRESS": "127.0.0.1:%d" % self.control_port,
            "TERVANA_LINK_PORT": str(self.link_port),
            "MODEM_SPOOL": os.path.join(self.modem_dir, "sent"),
            "MODEM_INBOX": os.path.join(self.modem_dir, "inbox"),
        })
        environment.update(env or {})
        if args is None:
            args = ["-c", self.path("tervana.conf"), "-m", self.path("msmtp.conf"),
                    "-s", self.path("sms.conf")]
        self.proc = subprocess.Popen([bin or BIN] + args, cwd=self.dir, env=environment,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)
        return self

    def stdout(self):
        return self.out.text()

    def stderr(self):
        return self.err.text()

    def wait_stdout(self, text, count=1, timeout=WAIT):
        def seen():
            if self.proc.poll() is not None and self.stdout().count(text) < count:
                raise AssertionError("service ended (%s) before printing %r:\n%s" %
                                     (self.proc.returncode, text, self.stdout()[-3000:]))
            return self.stdout().count(text) >= count
        try:
            wait_until(seen, repr(text), timeout)
        except AssertionError as e:
            raise AssertionError("%s\n--- stdout ---\n%s\n--- stderr ---\n%s" %
                                 (e, self.stdout()[-4000:], self.stderr()[-2000:]))
        return self.stdout()

    def send(self, signum):
        self.proc.send_signal(signum)

    def stop(self, signum=signal.SIGTERM):
        """Sends the signal and returns (exit status, seconds until exit)."""
        started = time.monotonic()
        self.proc.send_signal(signum)
        rc = self.proc.wait(WAIT)
        self.out.thread.join(WAIT)
        self.err.thread.join(WAIT)
        return rc, time.monotonic() - started

    def close(self):
        for proc in (self.proc, self.scada, self.smtp):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        for proc in (self.scada, self.smtp):
            if proc:
                proc.stderr.close()
        for sock in self.held:
            sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ServiceTest(unittest.TestCase):
    """A test case whose services are stopped and removed when it ends."""

    def service(self, **kwargs):
        s = Service(**kwargs)
        self.addCleanup(s.close)
        return s


def html_of(message):
    """The decoded HTML part of a delivered mail."""
    for part in message.walk():
        if part.get_content_type() == "text/html":
            return part.get_content()
    return None


def start_of(query):
    """The (seconds, microseconds) of a history query body."""
    m = re.search(r"start=(-?\d+)\.(\d+)", query)
    return int(m.group(1)), int(m.group(2))
