#!/usr/bin/python3
"""What the delivery journal costs when a flood of alarms arrives.

Runs the built service in a scratch folder (the layout of the black-box tests,
tests/e2e/harness.py) against the SCADA stand-in, the SMTP sink with the real
msmtp and the modem handler in its spool mode. One history answer brings
BENCH_FLOOD activations (default 1,000) of as many alarms, each mailed and
sent by SMS to the three users of group 0: 3,000 mails and 3,000 SMS. The
figure is the wall time from the history request that took the answer until
the last mail is in the sink and the last SMS in the spool (the times the
files were written), once with the journal on (stateFolder in the run's
scratch folder) and once with "journal off". BENCH_RUNS pairs (default 1,
the medians are compared); the first pair runs on then off, the next off
then on, and so on, so a machine that slows down over the runs does not
favour one side. Before them an unmeasured run of a tenth of the flood
(journal on) warms the page cache, msmtp and the stand-ins: the very first
run of a session was measured 9 % slower than the same run a minute later.
smspeermin is set to its highest value (10,000), far above what the modem
stand-in sends in a minute, so the SMS rate limit never holds the worker back.

BENCH_MODE=together (the default) runs the two services of a pair at the same
time, each with its own stand-ins, so both see the same machine: on this
2-core machine, runs one after another differed by up to 18 % between
identical runs (other work, the page cache, the CPU's clock), which hides a
5 % goal. BENCH_MODE=apart runs them one after the other as before.

    bench/journal_flood.py BUILD_BENCH_FOLDER/tervana-notifier
                           (scripts/bench.sh journal builds and runs it)

A run counts only when every mail and SMS arrived exactly once and nothing
failed; with the journal on, the journal must hold every delivery as sent.
Before the flood, the journal's log: BENCH_LOG_EVENTS events (default
100,000; 0 skips it) in rounds of BENCH_LOG_EVERY (default 10,000) history
records, the service stopped and started again before each round, every
event journaled with a suppressed mail (its one user has no mail address),
so the journal is all that works. The largest size of the write-ahead log
(sampled every 20 ms) is printed per round beside the database's size, and
at the end beside the bound of 8 MB. BENCH_FLOOD=0 runs only this part.

Loopback only; every wait is bounded; the service and the stand-ins are
stopped and the scratch folder removed on any exit.
"""

import http.client
import json
import os
import shutil
import signal
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness  # noqa: E402

GOAL = 1.05
FIRST_ALARM = 1000
USERS = [
    {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701", "language": "de"},
    {"id": 2, "level": 0, "name": "Bob", "mail": "bob@example.test", "tel": "+491702"},
    {"id": 3, "level": 0, "name": "Cyril", "mail": "cyril@example.test", "tel": "+420603", "language": "cs"},
]


def project(flood, sms=True, users=USERS):
    """The project of a flood: alarms FIRST_ALARM on, each mailed (and, with
    `sms`, sent by SMS) to the users of group 0."""
    alarms = [{"id": FIRST_ALARM + i, "group": [True], "severity": 2, "area": "Pump station %d" % i,
               "message": "High water level", "device": "Level sensor",
               "messageLangs": {"de": "Hochwasser", "cs": "Vysoká hladina"},
               "email": True, "smsAct": sms} for i in range(flood)]
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps(alarms),
        "users.json": json.dumps(users),
    }


def answer(flood, stat=1):
    """A history answer: one activation (stat 0: deactivation) of each alarm,
    one millisecond apart, dated from a second ahead (so no query before it
    can have passed them)."""
    first_us = time.time_ns() // 1000 + 1000000
    records = []
    field = "atm" if stat == 1 else "dtm"
    for i in range(flood):
        t = first_us + i * 1000
        cell = {"acktm": "[0,0]", "atm": "[0,0]", "dtm": "[0,0]"}
        cell[field] = "[%d,%d]" % (t // 1000000, t % 1000000)
        records.append('{"id":%d,"cell":{"acktm":%s,"ackv":0,"atm":%s,"av":%d.5,"dtm":%s,'
                       '"dv":0,"stat":%d,"user":""}}' % (FIRST_ALARM + i, cell["acktm"], cell["atm"], i, cell["dtm"],
                                                          stat))
    return '{"d":[' + ",".join(records) + "]}"


def files(folder, suffix):
    """Names in `folder` ending in `suffix` (the writers' temporary names do not)."""
    try:
        return [e.name for e in os.scandir(folder) if e.name.endswith(suffix)]
    except FileNotFoundError:
        return []


def last_written(folder, names):
    return max(os.stat(os.path.join(folder, n)).st_mtime_ns for n in names) / 1e9


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


class Run:
    """One service with its stand-ins in a scratch folder of its own."""

    def __init__(self, binary, journal, flood, users=USERS, sms=True):
        self.binary, self.journal, self.flood = binary, journal, flood
        self.users, self.sms = users, sms
        self.expected = flood * len(USERS)
        # Far more than a run takes on a slow machine; only a stall reaches it.
        self.limit = 300 + flood * 1.0
        self.dir = tempfile.mkdtemp(prefix="tervana-bench-journal-")
        self.procs = []
        self.logs = []
        self.service = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)

    def spawn(self, args, name, **kwargs):
        log = open(self.path(name), "wb")
        self.logs.append(log)
        kwargs.setdefault("stdout", log)
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=log, **kwargs)
        self.procs.append(proc)
        return proc

    def setup(self):
        os.makedirs(self.path("project"))
        for name, text in project(self.flood, self.sms, self.users).items():
            with open(self.path("project", name), "w", encoding="utf-8") as f:
                f.write(text)
        self.maildir = self.path("mail")
        self.spool = self.path("modem", "sent")
        self.scada_dir = self.path("scada")
        duration = str(int(self.limit) + 600)

        smtp_port = harness.free_port()
        self.spawn([harness.PYTHON, harness.SMTP_SINK, "--port", str(smtp_port), "--maildir", self.maildir,
                    "--duration", duration, "--exit-with-parent"], "smtp.log", stdout=subprocess.DEVNULL)
        self.https_port = harness.free_port()
        self.spawn([harness.PYTHON, harness.STANDIN, "--https-port", str(self.https_port),
                    "--link-port", str(harness.free_port()), "--workdir", self.scada_dir,
                    "--duration", duration, "--exit-with-parent"], "scada.log", stdout=subprocess.DEVNULL)

        lines = ["pFolder " + self.path("project"), "https_port %d" % self.https_port,
                 "binFolder " + self.path("bin"), "stateFolder " + self.path("state"),
                 # every delivery on its own: what the journal costs per delivery
                 "floodMail 0", "floodSms 0"]
        if not self.journal:
            lines.append("journal off")
        self.write("tervana.conf", "\n".join(lines) + "\n")
        self.write("msmtp.conf", "defaults\nauth off\ntls off\n\naccount tervana\nhost 127.0.0.1\n"
                                 "port %d\nfrom alarm@example.test\n" % smtp_port)
        os.chmod(self.path("msmtp.conf"), 0o600)
        os.makedirs(self.path("bin", "ext", "msmtp"))
        os.symlink(shutil.which("msmtp") or "/usr/bin/msmtp", self.path("bin", "ext", "msmtp", "msmtp"))
        self.write("sms.conf", "")
        self.write("settings.json", json.dumps({"modem": {"smspeermin": 10000}}))

        harness.wait_until(lambda: self.alive() and os.path.exists(os.path.join(self.maildir, "ready")),
                           "the SMTP server")
        harness.wait_until(lambda: self.alive() and os.path.exists(os.path.join(self.scada_dir, "ready")),
                           "the SCADA stand-in")

    def start(self):
        env = dict(os.environ)
        env.update({
            "TERVANA_SETTINGS": self.path("settings.json"),
            "TERVANA_MODEM_HANDLER": harness.MODEM,
            "MODEM_BACKEND": "spool",
            "MODEM_SPOOL": self.spool,
            "MODEM_INBOX": self.path("modem", "inbox"),
        })
        self.service = self.spawn([self.binary, "-c", self.path("tervana.conf"), "-m", self.path("msmtp.conf"),
                                   "-s", self.path("sms.conf")], "console.log", cwd=self.dir, env=env)
        # Running: it has asked the history, and both workers have made a pass.
        harness.wait_until(lambda: self.alive() and self.queries() >= 1, "the first history query")
        harness.wait_until(lambda: self.alive() and all(t in self.console() for t in ("Thread mail", "Thread sms")),
                           "both workers")

    def alive(self):
        for proc in self.procs:
            if proc.poll() is not None:
                raise AssertionError("%s ended with status %s" % (proc.args[0], proc.returncode))
        return True

    def queries(self):
        return count_lines(os.path.join(self.scada_dir, "queries.log"))

    def console(self):
        with open(self.path("console.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def control(self, command):
        tls = ssl.create_default_context(cafile=os.path.join(self.scada_dir, "cert.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", self.https_port, context=tls, timeout=harness.WAIT)
        try:
            conn.request("POST", "/control", body=json.dumps(command))
            reply = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        if not reply.get("ok"):
            raise AssertionError("control command failed: %r" % reply)
        return reply

    def flood_and_wait(self):
        """Returns (seconds until the last mail, until the last SMS) from the
        history request that took the flood."""
        # The reply is queued just after a request has been answered, so the
        # next request (five seconds on) is the one that takes it.
        seen = self.queries()
        harness.wait_until(lambda: self.alive() and self.queries() > seen, "a history query", 15)
        seen = self.queries()
        harness.wait_until(lambda: self.control({"cmd": "status"})["queries"] >= seen, "the query's answer")
        self.control({"cmd": "reply", "body": answer(self.flood)})
        harness.wait_until(lambda: self.alive() and self.queries() > seen, "the query that takes the flood", 15)
        arrival = os.stat(os.path.join(self.scada_dir, "queries.log")).st_mtime_ns / 1e9
        if self.control({"cmd": "status"})["pending_replies"] != 0:
            raise AssertionError("the flood was not taken by the query after it was queued")

        def done():
            self.alive()
            return (len(files(self.maildir, ".eml")) >= self.expected
                    and len(files(self.spool, ".sms")) >= self.expected)
        harness.wait_until(done, "%d mails and %d SMS" % (self.expected, self.expected), self.limit)
        mails, sms = files(self.maildir, ".eml"), files(self.spool, ".sms")
        return last_written(self.maildir, mails) - arrival, last_written(self.spool, sms) - arrival

    def check(self):
        """After the service has stopped: every mail and SMS exactly once,
        nothing failed, and with the journal on, every delivery recorded."""
        mails, sms = len(files(self.maildir, ".eml")), len(files(self.spool, ".sms"))
        if (mails, sms) != (self.expected, self.expected):
            raise AssertionError("%d mails and %d SMS arrived, expected %d of each" % (mails, sms, self.expected))
        out = self.console()
        routed = out.count("::-> Saving MAIL into fronta_mail"), out.count("::-> Saving SMS ACTIVATION into fronta_sms")
        if routed != (self.flood, self.flood):
            raise AssertionError("events routed into the mail and SMS queues: %s, expected %d each"
                                 % (routed, self.flood))
        failed = out.count(" failed: ") + out.count("Retry: ")
        if failed:
            raise AssertionError("%d failure or retry lines on the console; the times would not be comparable"
                                 % failed)
        if self.journal:
            db = sqlite3.connect("file:%s?mode=ro" % self.path("state", "journal.db"), uri=True)
            try:
                sent = dict(db.execute("SELECT channel, count(*) FROM deliveries WHERE status = 'sent'"
                                       " GROUP BY channel").fetchall())
            finally:
                db.close()
            if sent != {"mail": self.expected, "sms": self.expected}:
                raise AssertionError("the journal holds %s deliveries as sent, expected %d of each channel"
                                     % (sent, self.expected))
        elif os.path.exists(self.path("state", "journal.db")):
            raise AssertionError("journal off, but %s exists" % self.path("state", "journal.db"))

    def finish(self):
        """Stops the service, which must end cleanly, and checks the run."""
        if not self.stop():
            raise AssertionError("the service did not end within 30 s of SIGTERM")
        if self.service.returncode != 0:
            raise AssertionError("the service ended with status %s" % self.service.returncode)
        self.check()

    def show_console(self):
        """The end of the console on standard error (after a failure)."""
        try:
            sys.stderr.write("--- end of the console (%s) ---\n%s\n"
                             % ("journal on" if self.journal else "journal off", self.console()[-3000:]))
        except OSError:
            pass

    def stop(self):
        """SIGTERM; False when the service is still running 30 s later."""
        if self.service and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(30)
            except subprocess.TimeoutExpired:
                return False
        return True

    def close(self):
        self.stop()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        for log in self.logs:
            log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def one_run(binary, journal, flood):
    run = Run(binary, journal, flood)
    try:
        run.setup()
        run.start()
        mail_s, sms_s = run.flood_and_wait()
        run.finish()
        return mail_s, sms_s
    except BaseException:
        run.show_console()
        raise
    finally:
        run.close()


def pair_together(binary, flood):
    """Journal on and off at the same time; {journal: (mail_s, sms_s)}."""
    runs = {True: Run(binary, True, flood), False: Run(binary, False, flood)}
    results, errors = {}, []

    def flood_one(journal):
        try:
            results[journal] = runs[journal].flood_and_wait()
        except BaseException as e:  # reported below, with the console
            errors.append((journal, e))
    try:
        for run in runs.values():
            run.setup()
        for run in runs.values():
            run.start()
        threads = [threading.Thread(target=flood_one, args=(j,)) for j in runs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0][1]
        for run in runs.values():
            run.finish()
        return results
    except BaseException:
        for run in runs.values():
            run.show_console()
        raise
    finally:
        for run in runs.values():
            run.close()


# The log's bound: the events of every round are journaled with a suppressed
# mail each (the user has no mail address), so nothing but the journal works.
LOG_BOUND = 8 * 1024 * 1024
NO_MAIL = [{"id": 1, "level": 0, "name": "Anna", "mail": "", "tel": "+491701"}]


def size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def log_bound(binary, events, every):
    """`events` events in rounds of `every`, the service restarted before
    each round: the largest size of the journal's write-ahead log (sampled
    every 20 ms) beside the database's size and the bound."""
    run = Run(binary, True, every, users=NO_MAIL, sms=False)
    db = run.path("state", "journal.db")
    largest, final_db = [0], [0]
    done = threading.Event()

    def watch():
        while not done.wait(0.02):
            largest[0] = max(largest[0], size(db + "-wal"))
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    def journaled():
        try:
            c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=harness.WAIT)
            try:
                return c.execute("SELECT count(*) FROM events").fetchone()[0]
            finally:
                c.close()
        except sqlite3.Error:
            return 0
    try:
        run.setup()
        rounds = max(1, events // every)
        started = time.monotonic()
        for r in range(rounds):
            run.start()
            seen = run.queries()
            harness.wait_until(lambda: run.alive() and run.queries() > seen, "a history query", 15)
            # Activations and deactivations by turns: every record is a new event.
            run.control({"cmd": "reply", "body": answer(every, 1 if r % 2 == 0 else 0)})
            harness.wait_until(lambda: run.alive() and journaled() >= (r + 1) * every,
                               "%d events in the journal" % ((r + 1) * every), 300)
            if not run.stop():
                raise AssertionError("the service did not end within 30 s of SIGTERM")
            run.procs.remove(run.service)  # ended as asked: the next start has a process of its own
            print("  round %2d: %6d events, log at most %5.2f MB, database %6.2f MB"
                  % (r + 1, (r + 1) * every, largest[0] / 1e6, size(db) / 1e6), flush=True)
        took = time.monotonic() - started
        final_db[0] = size(db)
    except BaseException:
        run.show_console()
        raise
    finally:
        done.set()
        watcher.join(harness.WAIT)
        run.close()
    met = largest[0] < LOG_BOUND
    print("journal log: at most %.2f MB over %d events with a restart every %d (%.0f s), database %.2f MB; "
          "bound %.0f MB: %s" % (largest[0] / 1e6, rounds * every, every, took, final_db[0] / 1e6,
                                 LOG_BOUND / 1e6, "met" if met else "NOT met"), flush=True)
    return met


def main(argv):
    if len(argv) != 2:
        print("usage: bench/journal_flood.py PATH/tervana-notifier", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    binary = os.path.abspath(argv[1])
    runs = int(os.environ.get("BENCH_RUNS", "1"))
    flood = int(os.environ.get("BENCH_FLOOD", "1000"))
    log_events = int(os.environ.get("BENCH_LOG_EVENTS", "100000"))
    if log_events > 0:
        every = int(os.environ.get("BENCH_LOG_EVERY", "10000"))
        print("journal log: %d events, the service restarted every %d" % (log_events, every), flush=True)
        log_bound(binary, log_events, every)
    if flood <= 0:
        return 0
    n = flood * len(USERS)
    print("journal flood: %d activations x %d users = %d mails and %d SMS a run, %d pair(s) of runs"
          % (flood, len(USERS), n, n, runs), flush=True)
    warm = max(1, flood // 10)
    mail_s, sms_s = one_run(binary, True, warm)
    print("  warm-up (%d activations, not counted): last mail after %.1f s, last SMS after %.1f s"
          % (warm, mail_s, sms_s), flush=True)
    together = os.environ.get("BENCH_MODE", "together") != "apart"
    print("  the two runs of a pair %s" % ("run at the same time" if together else "run one after the other"),
          flush=True)
    times = {True: [], False: []}
    for pair in range(runs):
        if together:
            results = pair_together(binary, flood)
        else:
            results = {}
            for journal in ((True, False) if pair % 2 == 0 else (False, True)):
                results[journal] = one_run(binary, journal, flood)
        for journal in (True, False):
            mail_s, sms_s = results[journal]
            times[journal].append((mail_s, sms_s, max(mail_s, sms_s)))
            print("  run %d, journal %-3s: last mail after %7.1f s, last SMS after %7.1f s"
                  % (pair + 1, "on" if journal else "off", mail_s, sms_s), flush=True)
        print("    pair %d: ratio on/off %.3f" % (pair + 1, times[True][-1][2] / times[False][-1][2]), flush=True)

    def median(journal, i):
        return statistics.median(t[i] for t in times[journal])
    on, off = median(True, 2), median(False, 2)
    print("journal on:   %7.1f s until the last mail and SMS are out (median of %d)" % (on, runs))
    ratios = sorted(t[2] / o[2] for t, o in zip(times[True], times[False]))
    print("pair ratios:  %s (median %.3f)" % (", ".join("%.3f" % r for r in ratios), statistics.median(ratios)))
    print("journal off:  %7.1f s" % off)
    print("  mails alone: on %.1f s, off %.1f s, ratio %.3f; SMS alone: on %.1f s, off %.1f s, ratio %.3f"
          % (median(True, 0), median(False, 0), median(True, 0) / median(False, 0),
             median(True, 1), median(False, 1), median(True, 1) / median(False, 1)))
    print("ratio on/off: %.3f (goal: at most %.2f): %s" % (on / off, GOAL, "met" if on / off <= GOAL else "NOT met"),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
