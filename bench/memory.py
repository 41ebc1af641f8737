#!/usr/bin/python3
"""Memory of the service after big history answers.

Runs the built service against the SCADA stand-in in a scratch project (the
layout of the black-box tests, tests/e2e/harness.py) and reads its resident
size (VmRSS) and its private part (RssAnon) from /proc/PID/status, the
latter split by /proc/PID/smaps into the main heap and the other anonymous
mappings (heaps of threads that allocate apart, thread stacks): once idle,
then after one history answer of 10,000 records and after three of them. Each
answer's records are new activations of alarms that are mailed and sent by
SMS to group 0, which has no users: every record is decoded, routed and
queued in both queues, and the workers empty the queues without sending
anything, so a run takes about a minute. A figure is taken once both queues
have drained and the main loop has made a full pass after that.

    bench/memory.py BUILD_BENCH_FOLDER/tervana-notifier
                    (scripts/bench.sh memory builds and runs it)

Loopback only; every wait is bounded; the stand-in and the service are
stopped and the scratch folder removed on any exit.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness  # noqa: E402

# Measured before all threads shared one heap and the journal writer's page
# cache was bounded: after three answers, two runs.
BEFORE = "VmRSS +6.1 and +9.7 MB, private +5.9 and +9.6 MB"

RECORDS = 10000
ALARMS = range(100, 150)
GOAL_MB = 3.0

PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([
        {"id": i, "group": [True], "severity": 2, "area": "Pump station %d" % i, "message": "High water level",
         "device": "Level sensor", "email": True, "smsAct": True} for i in ALARMS]),
    "users.json": "[]",
}


def answer(first_us):
    """A history answer of RECORDS activations, one millisecond apart from first_us."""
    records = []
    for i in range(RECORDS):
        t = first_us + i * 1000
        records.append('{"id":%d,"cell":{"acktm":[0,0],"ackv":0,"atm":[%d,%d],"av":%d.25,"dtm":[0,0],'
                       '"dv":0,"stat":1,"user":"operator"}}'
                       % (ALARMS[i % len(ALARMS)], t // 1000000, t % 1000000, i))
    return '{"d":[' + ",".join(records) + "]}", first_us + RECORDS * 1000


# Console lines counted: worker passes that found their queue empty, and
# events put into each queue.
EMPTY = (b"-->Thread mail (queue:0)", b"-->Thread sms (queue:0)")
QUEUED = (b"::-> Saving MAIL into fronta_mail", b"::-> Saving SMS ACTIVATION into fronta_sms")


class Console:
    """Reads the service's standard output as it comes and counts the lines
    of EMPTY and QUEUED."""

    def __init__(self, stream):
        self.lock = threading.Lock()
        self.seen = dict.fromkeys(EMPTY + QUEUED, 0)
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            for text in self.seen:
                if text in line:
                    with self.lock:
                        self.seen[text] += 1
        stream.close()

    def counts(self, texts):
        with self.lock:
            return [self.seen[t] for t in texts]


def status(pid):
    """VmRSS and RssAnon of the process in MB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                values[key] = int(rest.split()[0]) / 1024.0
    return values["VmRSS"], values["RssAnon"]


class Bench:
    def __init__(self, binary):
        self.s = harness.Service(project=PROJECT)
        env = dict(os.environ)
        env.update({
            "TERVANA_SETTINGS": self.s.path("settings.json"),
            "TERVANA_MODEM_HANDLER": harness.MODEM,
            "MODEM_SPOOL": os.path.join(self.s.modem_dir, "sent"),
            "MODEM_INBOX": os.path.join(self.s.modem_dir, "inbox"),
        })
        args = [binary, "-c", self.s.path("tervana.conf"), "-m", self.s.path("msmtp.conf"),
                "-s", self.s.path("sms.conf")]
        # The harness would keep every line of the console; here only the
        # workers' queue lines matter.
        self.s.proc = subprocess.Popen(args, cwd=self.s.dir, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.console = Console(self.s.proc.stdout)
        self.next_us = time.time_ns() // 1000 + 1000000

    def alive(self):
        if self.s.proc.poll() is not None:
            raise AssertionError("the service ended with status %s" % self.s.proc.returncode)
        return True

    def queries(self):
        self.alive()
        return len(self.s.queries())

    def wait_passes(self, count):
        """Waits until the main loop has asked the history `count` more times."""
        target = self.queries() + count
        harness.wait_until(lambda: self.queries() >= target, "%d history queries" % target)

    def wait_drained(self):
        """Waits until both workers have started a pass with an empty queue
        after the current main pass."""
        self.wait_passes(1)  # the pass that decoded the answer has ended
        seen = self.console.counts(EMPTY)
        harness.wait_until(lambda: self.alive() and all(
            now > before for now, before in zip(self.console.counts(EMPTY), seen)), "both queues to drain")
        self.wait_passes(1)  # and one full pass of the main loop after that
        time.sleep(0.5)

    def flood(self):
        body, self.next_us = answer(max(self.next_us, time.time_ns() // 1000 + 1000000))
        queued = self.console.counts(QUEUED)
        self.s.control({"cmd": "reply", "body": body})
        self.wait_passes(1)  # the query that took the answer
        self.wait_drained()
        # Every record went into both queues, or the figures would not show
        # what a flood costs.
        grown = [now - before for now, before in zip(self.console.counts(QUEUED), queued)]
        if grown != [RECORDS, RECORDS]:
            raise AssertionError("records put into the mail and SMS queues: %s, expected %d each"
                                 % (grown, RECORDS))

    def measure(self):
        self.alive()
        return status(self.s.proc.pid) + heaps(self.s.proc.pid)

    def close(self):
        if self.s.proc and self.s.proc.poll() is None:
            self.s.proc.send_signal(signal.SIGTERM)
            try:
                self.s.proc.wait(10)
            except Exception:
                pass
        self.s.close()


def heaps(pid):
    """Private memory in MB of the main heap ([heap]) and of the other
    anonymous mappings (heaps of threads that allocate apart, big blocks of
    their own, thread stacks), from /proc/PID/smaps."""
    main = other = 0
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for text in f:
            fields = text.split()
            if fields and "-" in fields[0] and ":" not in fields[0]:
                name = fields[5] if len(fields) > 5 else ""
            elif fields and fields[0] == "Anonymous:" and name in ("[heap]", ""):
                if name == "[heap]":
                    main += int(fields[1])
                else:
                    other += int(fields[1])
    return main / 1024.0, other / 1024.0


def line(name, figures, idle):
    rss, anon, heap, other = figures
    print("%-22s VmRSS %6.1f MB (%+5.1f MB, ratio %.2f)   private %6.1f MB (%+5.1f MB, ratio %.2f;"
          " main heap %+5.1f MB, other anonymous %+5.1f MB)"
          % (name, rss, rss - idle[0], rss / idle[0], anon, anon - idle[1], anon / idle[1], heap - idle[2],
             other - idle[3]), flush=True)


def main(argv):
    if len(argv) != 2:
        print("usage: bench/memory.py PATH/tervana-notifier", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    bench = Bench(os.path.abspath(argv[1]))
    try:
        # Idle: the workers and the history query have run a few times.
        bench.wait_passes(3)
        bench.wait_drained()
        idle = bench.measure()
        line("idle:", idle, idle)
        bench.flood()
        one = bench.measure()
        line("after 1 answer:", one, idle)
        bench.flood()
        bench.flood()
        three = bench.measure()
        line("after 3 answers:", three, idle)
        worst = max(one[0], three[0]) - idle[0]
        print("goal: resident size within %.1f MB of idle once the queues have drained; "
              "worst difference %.1f MB: %s (before: %s)"
              % (GOAL_MB, worst, "met" if worst <= GOAL_MB else "NOT met", BEFORE))
        return 0
    finally:
        bench.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
