#!/usr/bin/python3
"""How fast a flood's mails go out with parallel mail senders.

Runs the built service in a scratch folder (the layout of the black-box
tests, tests/e2e/harness.py) against the SCADA stand-in and the SMTP sink with
the real msmtp. One history answer brings BENCH_FLOOD activations (default
1,000) of as many alarms, each mailed to the three users of group 0 (three
addresses): 3,000 mails. Figures, each the wall time until the last mail is
in the sink (the time its file was written):

- the service with mailSenders 4 and floodMail 0 (every event its own mail),
  from the history request that took the flood;
- the same 3,000 messages (as the sink received them from the service) sent
  by bare msmtp runs one after another, from the first run's start;
- for scale: the same runs in three loops at once, one per address, which is
  as parallel as per-address order lets the service be;
- for information: the service with the defaults (floodMail 20: digests).

The goal: the service's time at most 0.35 of the bare runs' one after
another. The bare runs go through the same kind of start as the service's
(a new process per mail, its message on standard input, waited for).

    bench/mail_flood.py BUILD_BENCH_FOLDER/tervana-notifier
                        (scripts/bench.sh flood builds and runs it)

A run counts only when every mail arrived exactly once and nothing failed.
Loopback only; every wait is bounded; the service and the stand-ins are
stopped and the scratch folder removed on any exit.
"""

import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness  # noqa: E402
import journal_flood  # noqa: E402  (the flood's history answer and how it is handed over)

GOAL = 0.35
MSMTP = shutil.which("msmtp") or "/usr/bin/msmtp"
USERS = journal_flood.USERS  # three users, three addresses


def project(flood):
    return journal_flood.project(flood, sms=False)


def mails_in(folder):
    return journal_flood.files(folder, ".eml")


class Sink:
    """The SMTP sink on a folder of its own, and an msmtp set-up pointing at it."""

    def __init__(self, folder, procs):
        self.maildir = os.path.join(folder, "mail")
        port = harness.free_port()
        procs.append(subprocess.Popen(
            [harness.PYTHON, harness.SMTP_SINK, "--port", str(port), "--maildir", self.maildir,
             "--duration", "7200", "--exit-with-parent"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        harness.wait_until(lambda: os.path.exists(os.path.join(self.maildir, "ready")), "the SMTP sink")
        self.conf = os.path.join(folder, "msmtp.conf")
        with open(self.conf, "w") as f:
            f.write("defaults\nauth off\ntls off\n\naccount tervana\nhost 127.0.0.1\nport %d\n"
                    "from alarm@example.test\n" % port)
        os.chmod(self.conf, 0o600)

    def last_after(self, start):
        return journal_flood.last_written(self.maildir, mails_in(self.maildir)) - start


def service_run(binary, root, flood, conf):
    """The service on its own sink; returns (seconds until the last mail, the
    mails' contents, the number of mails)."""
    folder = tempfile.mkdtemp(prefix="svc-", dir=root)
    procs, logs = [], []
    service = None
    try:
        sink = Sink(folder, procs)
        os.makedirs(os.path.join(folder, "project"))
        for name, text in project(flood).items():
            with open(os.path.join(folder, "project", name), "w", encoding="utf-8") as f:
                f.write(text)
        https_port = harness.free_port()
        scada_dir = os.path.join(folder, "scada")
        procs.append(subprocess.Popen(
            [harness.PYTHON, harness.STANDIN, "--https-port", str(https_port), "--link-port",
             str(harness.free_port()), "--workdir", scada_dir, "--duration", "7200", "--exit-with-parent"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        harness.wait_until(lambda: os.path.exists(os.path.join(scada_dir, "ready")), "the SCADA stand-in")
        os.makedirs(os.path.join(folder, "bin", "ext", "msmtp"))
        os.symlink(MSMTP, os.path.join(folder, "bin", "ext", "msmtp", "msmtp"))
        with open(os.path.join(folder, "tervana.conf"), "w") as f:
            f.write("\n".join(["pFolder " + os.path.join(folder, "project"), "https_port %d" % https_port,
                               "binFolder " + os.path.join(folder, "bin"),
                               "stateFolder " + os.path.join(folder, "state")] + conf) + "\n")
        with open(os.path.join(folder, "sms.conf"), "w") as f:
            f.write("")
        with open(os.path.join(folder, "settings.json"), "w") as f:
            f.write(json.dumps({"modem": {}}))
        env = dict(os.environ, TERVANA_SETTINGS=os.path.join(folder, "settings.json"),
                   TERVANA_MODEM_HANDLER=harness.MODEM, MODEM_BACKEND="spool",
                   MODEM_SPOOL=os.path.join(folder, "modem", "sent"),
                   MODEM_INBOX=os.path.join(folder, "modem", "inbox"))
        console = open(os.path.join(folder, "console.log"), "wb")
        logs.append(console)
        service = subprocess.Popen([binary, "-c", os.path.join(folder, "tervana.conf"), "-m", sink.conf,
                                    "-s", os.path.join(folder, "sms.conf")], cwd=folder, env=env,
                                   stdin=subprocess.DEVNULL, stdout=console, stderr=console)
        procs.append(service)

        def alive():
            for p in procs:
                if p.poll() is not None:
                    raise AssertionError("%s ended with status %s" % (p.args[0], p.returncode))
            return True
        queries_log = os.path.join(scada_dir, "queries.log")

        def queries():
            return journal_flood.count_lines(queries_log)

        def control(command):
            tls = ssl.create_default_context(cafile=os.path.join(scada_dir, "cert.pem"))
            conn = http.client.HTTPSConnection("127.0.0.1", https_port, context=tls, timeout=harness.WAIT)
            try:
                conn.request("POST", "/control", body=json.dumps(command))
                reply = json.loads(conn.getresponse().read())
            finally:
                conn.close()
            if not reply.get("ok"):
                raise AssertionError("control command failed: %r" % reply)
            return reply
        harness.wait_until(lambda: alive() and queries() >= 1, "the first history query")
        seen = queries()
        harness.wait_until(lambda: alive() and queries() > seen, "a history query", 15)
        seen = queries()
        harness.wait_until(lambda: control({"cmd": "status"})["queries"] >= seen, "the query's answer")
        control({"cmd": "reply", "body": journal_flood.answer(flood)})
        harness.wait_until(lambda: alive() and queries() > seen, "the query that takes the flood", 15)
        arrival = os.stat(queries_log).st_mtime_ns / 1e9
        expected_rows = flood * len(USERS)

        def done():
            alive()
            if "floodMail 0" in conf:
                return len(mails_in(sink.maildir)) >= expected_rows
            # With digests the number of mails shows on the console: every
            # event in a mail begun, and every mail begun taken and arrived.
            with open(os.path.join(folder, "console.log"), "rb") as f:
                out = f.read().decode("utf-8", "replace")
            digests = re.findall(r"Flood: mail digest to \S+ holds (\d+) alarm events", out)
            singles = out.count("-> Odesilam mail - group")
            begun = len(digests) + singles
            return (sum(map(int, digests)) + singles >= expected_rows and out.count("-> Odeslan\n") == begun
                    and len(mails_in(sink.maildir)) == begun)
        harness.wait_until(done, "the flood's mails", 300 + flood)
        took = sink.last_after(arrival)
        service.send_signal(signal.SIGTERM)
        service.wait(60)
        with open(os.path.join(folder, "console.log"), "rb") as f:
            out = f.read().decode("utf-8", "replace")
        if " failed: " in out or "Retry: " in out:
            raise AssertionError("failures on the console; the time would not be comparable")
        names = sorted(mails_in(sink.maildir))
        if "floodMail 0" in conf and len(names) != expected_rows:
            raise AssertionError("%d mails arrived, expected %d" % (len(names), expected_rows))
        contents = []
        for n in names:
            with open(os.path.join(sink.maildir, n), "rb") as f:
                contents.append(f.read())
        return took, contents, len(names)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        for log in logs:
            log.close()


def bare_runs(root, loops):
    """The messages of each loop sent by bare msmtp runs one after another,
    the loops at the same time; returns the seconds until the last mail."""
    folder = tempfile.mkdtemp(prefix="bare-", dir=root)
    procs = []
    try:
        sink = Sink(folder, procs)
        args = [MSMTP, "-C", sink.conf, "-a", "tervana", "-t"]
        errors = []

        def loop(messages):
            for m in messages:
                r = subprocess.run(args, input=m, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if r.returncode != 0:
                    errors.append(r.stderr.decode("utf-8", "replace"))
                    return
        threads = [threading.Thread(target=loop, args=(messages,)) for messages in loops]
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise AssertionError("msmtp failed: " + errors[0])
        want = sum(len(m) for m in loops)
        harness.wait_until(lambda: len(mails_in(sink.maildir)) >= want, "%d mails" % want)
        return sink.last_after(start)
    finally:
        for p in procs:
            p.kill()
            p.wait()


def recipient(message):
    for line in message.split(b"\n"):
        if line.startswith(b"To: "):
            return line[4:].strip()
    raise AssertionError("a mail without To:")


def main(argv):
    if len(argv) != 2:
        print("usage: bench/mail_flood.py PATH/tervana-notifier", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    binary = os.path.abspath(argv[1])
    flood = int(os.environ.get("BENCH_FLOOD", "1000"))
    n = flood * len(USERS)
    print("mail flood: %d activations x %d users = %d mails (3 addresses)" % (flood, len(USERS), n), flush=True)
    root = tempfile.mkdtemp(prefix="tervana-bench-mail-flood-")
    try:
        # Warms the page cache, msmtp and the stand-ins; not counted.
        service_run(binary, root, max(1, flood // 10), ["mailSenders 4", "floodMail 0"])
        took, messages, _ = service_run(binary, root, flood, ["mailSenders 4", "floodMail 0"])
        print("  service, mailSenders 4, floodMail 0: last mail after %7.2f s" % took, flush=True)
        # The messages as the service handed them over (CRLF as on the wire;
        # msmtp -t takes either).
        messages = [m.replace(b"\r\n", b"\n") for m in messages]
        bare = bare_runs(root, [messages])
        print("  bare msmtp runs one after another:   last mail after %7.2f s" % bare, flush=True)
        per_address = {}
        for m in messages:
            per_address.setdefault(recipient(m), []).append(m)
        three = bare_runs(root, list(per_address.values()))
        print("  bare msmtp runs, one loop per address at once (%d loops): last mail after %7.2f s"
              " (ratio to one loop %.3f: the most per-address order allows)"
              % (len(per_address), three, three / bare), flush=True)
        took_default, _, count = service_run(binary, root, flood, ["mailSenders 4"])
        print("  for information, the defaults (floodMail 20): last mail after %7.2f s, %d mails"
              % (took_default, count), flush=True)
        ratio = took / bare
        print("service %.2f s / bare %.2f s = ratio %.3f (goal: at most %.2f): %s"
              % (took, bare, ratio, GOAL, "met" if ratio <= GOAL else "NOT met"), flush=True)
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
