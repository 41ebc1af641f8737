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
- the floor: the same 3,000 messages (as the sink received them from the
  service) sent by bare msmtp runs in three loops at once, one per address,
  which is as parallel as per-address order lets the service be; each run
  goes through the same kind of start as the service's (a new process per
  mail, its message on standard input, waited for);
- the service with `journal off`, which shows what the journal's commits
  (each sent mail's is waited for before the next mail to that address)
  cost.

BENCH_RUNS rounds (default 1) of these three run one after another; the round
with the median ratio is reported, with where the time goes: the wait for
the first mail, the median gap between two mails to one address, and the CPU
time per mail of the sending process and of msmtp. The goal: the service's
time at most 1.05 of the floor. For information: the same runs in one loop
(BENCH_ONE_LOOP=0 leaves it out) and the service with the defaults (floodMail
20: digests).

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
import resource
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

# The goal: the service's time at most this many times the order-keeping
# floor (bare msmtp, one loop per address at once); BEFORE: measured before
# the mail senders stopped waiting for each sent mail's commit.
GOAL = 1.05
BEFORE = 1.13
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

    def arrivals(self, start):
        """Per address, the seconds after `start` at which its mails were
        written, in order."""
        times = {}
        for n in mails_in(self.maildir):
            path = os.path.join(self.maildir, n)
            with open(path, "rb") as f:
                to = recipient(f.read())
            times.setdefault(to, []).append(os.stat(path).st_mtime_ns / 1e9 - start)
        return {a: sorted(t) for a, t in times.items()}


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
        times = sink.arrivals(arrival)
        cpu = process_cpu(service.pid)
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
        return took, contents, len(names), times, cpu
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        for log in logs:
            log.close()


def process_cpu(pid):
    """CPU seconds of a process so far: (its own, its ended children's)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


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
        before = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        after = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = tuple(a.ru_utime + a.ru_stime - b.ru_utime - b.ru_stime for a, b in zip(after, before))
        if errors:
            raise AssertionError("msmtp failed: " + errors[0])
        want = sum(len(m) for m in loops)
        harness.wait_until(lambda: len(mails_in(sink.maildir)) >= want, "%d mails" % want)
        return sink.last_after(start), sink.arrivals(start), cpu
    finally:
        for p in procs:
            p.kill()
            p.wait()


def recipient(message):
    for line in message.split(b"\n"):
        if line.startswith(b"To: "):
            return line[4:].strip()
    raise AssertionError("a mail without To:")


def breakdown(times):
    """(first mail, median gap between two mails to one address, mails of
    the longest address) from per-address arrival times."""
    first = min(t[0] for t in times.values())
    gaps = sorted(b - a for t in times.values() for a, b in zip(t, t[1:]))
    return first, gaps[len(gaps) // 2] if gaps else 0.0, max(len(t) for t in times.values())


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main(argv):
    if len(argv) != 2:
        print("usage: bench/mail_flood.py PATH/tervana-notifier", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    binary = os.path.abspath(argv[1])
    flood = int(os.environ.get("BENCH_FLOOD", "1000"))
    runs = int(os.environ.get("BENCH_RUNS", "1"))
    n = flood * len(USERS)
    print("mail flood: %d activations x %d users = %d mails (3 addresses); %d round(s) of: the service,"
          " the bare runs one loop per address at once, the service with journal off" % (flood, len(USERS), n, runs),
          flush=True)
    fast = ["mailSenders 4", "floodMail 0"]
    root = tempfile.mkdtemp(prefix="tervana-bench-mail-flood-")
    try:
        # Warms the page cache, msmtp and the stand-ins; not counted.
        service_run(binary, root, max(1, flood // 10), fast)
        rounds = []
        for r in range(runs):
            took, messages, _, times, cpu = service_run(binary, root, flood, fast)
            # The messages as the service handed them over (CRLF as on the
            # wire; msmtp -t takes either), one loop per address.
            messages = [m.replace(b"\r\n", b"\n") for m in messages]
            per_address = {}
            for m in messages:
                per_address.setdefault(recipient(m), []).append(m)
            floor, floor_times, floor_cpu = bare_runs(root, list(per_address.values()))
            off, _, _, off_times, off_cpu = service_run(binary, root, flood, fast + ["journal off"])
            rounds.append((took, floor, off, times, floor_times, off_times, cpu, floor_cpu, off_cpu))
            print("  round %d: service %7.2f s, bare loops per address %7.2f s (ratio %.3f), service with"
                  " journal off %7.2f s (ratio %.3f)" % (r + 1, took, floor, took / floor, off, off / floor), flush=True)
        took, floor, off, times, floor_times, off_times, cpu, floor_cpu, off_cpu = sorted(rounds, key=lambda x: x[0] / x[1])[len(rounds) // 2]

        # Where the service's time goes beside the floor: the wait for the
        # first mail (decoding, routing, the journal of the expansion, the
        # first start of msmtp), then each address's mails one after another
        # (each gap: msmtp's run plus what the service does between two mails
        # to an address: recording the outcome and waiting for its commit,
        # taking the next task, starting the child).
        print("where the time goes (the median round; ms):")
        print("  %-34s %10s %14s %14s" % ("", "service", "journal off", "bare loops"))
        rows = [breakdown(times), breakdown(off_times), breakdown(floor_times)]
        print("  %-34s %10.0f %14.0f %14.0f" % ("first mail in after", *(1000 * r[0] for r in rows)))
        print("  %-34s %10.2f %14.2f %14.2f" % ("median gap, mails to one address", *(1000 * r[1] for r in rows)))
        for i, what in enumerate(("CPU per mail, sending process", "CPU per mail, msmtp")):
            print("  %-34s %10.2f %14.2f %14.2f" % (what, *(1000 * c[i] / n for c in (cpu, off_cpu, floor_cpu))))
        per_mail = rows[0][1] - rows[2][1]
        commit = rows[0][1] - rows[1][1]
        mails = rows[0][2]
        print("  per mail beyond bare msmtp: %.2f ms, of which the journal (its commit waits) %.2f ms; over %d mails"
              " to one address: %.2f s of %.2f s beyond the floor" % (1000 * per_mail, 1000 * commit, mails,
                                                                    per_mail * mails, took - floor), flush=True)

        # On a machine shared with other work the wall times swing by 10 %
        # and more between rounds; the CPU time of a mail (the sender and
        # msmtp together) is the steadier comparison.
        per_service = (cpu[0] + cpu[1]) / n
        per_bare = (floor_cpu[0] + floor_cpu[1]) / n
        print("CPU per mail, sender and msmtp: service %.2f ms / bare loops %.2f ms = ratio %.3f"
              % (1000 * per_service, 1000 * per_bare, per_service / per_bare), flush=True)
        ratio = took / floor
        print("service %.2f s / bare loops per address %.2f s = ratio %.3f (goal: at most %.2f; before: %.2f): %s"
              % (took, floor, ratio, GOAL, BEFORE, "met" if ratio <= GOAL else "NOT met"), flush=True)
        if os.environ.get("BENCH_ONE_LOOP", "1") != "0":
            bare, _, _ = bare_runs(root, [messages])
            print("  for information, bare msmtp runs one after another: last mail after %7.2f s"
                  " (service / that %.3f)" % (bare, took / bare), flush=True)
        took_default, _, count, _, _ = service_run(binary, root, flood, ["mailSenders 4"])
        print("  for information, the defaults (floodMail 20): last mail after %7.2f s, %d mails"
              % (took_default, count), flush=True)
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
