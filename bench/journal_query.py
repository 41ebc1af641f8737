#!/usr/bin/python3
"""The journal reader on a full journal.

Runs the built tervana-journal against a journal of a million deliveries
spread over 90 days (bench/journal_gen makes it with the service's own schema
code and a realistic mix of channels, users, alarms and outcomes) and prints
the wall time of each listing beside the goal: `--since 24h` (the last day,
every row of it) under 100 ms, and the same figure for `--alarm ID` (the
alarm with the most deliveries), `--failed` and `--user NAME` (the newest 50
each), with the CPU time the reader used and the rows it printed.

    bench/journal_query.py BUILD_BENCH_FOLDER   (scripts/bench.sh journal-query
                                                 builds and runs it)

The journal is made once, in BUILD_BENCH_FOLDER/journal-bench, and made again
when it is more than an hour old (its rows end when it was made, and the last
day is what --since 24h reads). BENCH_RUNS (default 11) timed runs per case
follow one untimed run; output goes to /dev/null. JOURNAL_DELIVERIES changes
the size of the journal (default 1000000).
"""

import json
import os
import statistics
import subprocess
import sys
import time

GOAL_MS = 100.0
MAX_AGE_S = 3600


def journal(build, deliveries):
    """The benchmark's journal folder, made (again) when needed."""
    folder = os.path.join(build, "journal-bench")
    meta_path = os.path.join(folder, "made.json")
    try:
        with open(meta_path) as f:
            meta = json.load(f)
        if meta["deliveries"] == deliveries and time.time() - meta["at"] < MAX_AGE_S:
            return folder
    except (OSError, ValueError, KeyError):
        pass
    os.makedirs(folder, exist_ok=True)
    for name in ("journal.db", "journal.db-wal", "journal.db-shm", "made.json"):
        try:
            os.unlink(os.path.join(folder, name))
        except FileNotFoundError:
            pass
    print("journal-query: making a journal of %d deliveries (once an hour)..." % deliveries, flush=True)
    start = time.perf_counter()
    subprocess.run([os.path.join(build, "bench", "journal_gen"), folder, str(deliveries)], check=True,
                   stdout=subprocess.DEVNULL, timeout=1800)
    print("journal-query: made in %.0f s" % (time.perf_counter() - start), flush=True)
    with open(meta_path, "w") as f:
        json.dump({"deliveries": deliveries, "at": time.time()}, f)
    return folder


def run(args):
    """Wall and CPU seconds of one run; its output is thrown away."""
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if child.returncode != 0:
        sys.exit("journal-query: %s ended with %d: %s" % (" ".join(args), child.returncode, err.strip()))
    return wall, usage.ru_utime + usage.ru_stime


def rows(args):
    out = subprocess.run(args + ["--json"], check=True, capture_output=True, timeout=120).stdout
    return len(json.loads(out))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/journal_query.py BUILD_BENCH_FOLDER")
    build = sys.argv[1]
    runs = int(os.environ.get("BENCH_RUNS", "11"))
    deliveries = int(os.environ.get("JOURNAL_DELIVERIES", "1000000"))
    folder = journal(build, deliveries)
    db = os.path.join(folder, "journal.db")
    reader = [os.path.join(build, "tervana-journal"), "--db", db]

    # The alarm and the user with the most deliveries of the last day.
    last_day = json.loads(subprocess.run(reader + ["--since", "24h", "--json"], check=True,
                                         capture_output=True, timeout=120).stdout)
    def most(field):
        counts = {}
        for row in last_day:
            if row[field] not in (None, ""):
                counts[row[field]] = counts.get(row[field], 0) + 1
        return str(max(counts, key=counts.get))
    # (arguments, goal in ms or None: JSON has none of its own)
    cases = [(["--since", "24h"], GOAL_MS), (["--alarm", most("alarm_id")], GOAL_MS), (["--failed"], GOAL_MS),
             (["--user", most("user")], GOAL_MS), (["--since", "24h", "--json"], None)]

    size_mb = os.path.getsize(db) / 1e6
    print("journal-query: tervana-journal on %s deliveries over 90 days (journal.db %.0f MB); "
          "%d timed runs per case after one untimed, output to /dev/null" % (format(deliveries, ","), size_mb, runs))
    print("%-22s %7s %10s %8s %8s %8s %12s %9s" % ("case", "rows", "median ms", "max ms", "cpu ms", "goal ms",
                                                  "median/goal", "max/goal"))
    for case, goal in cases:
        args = reader + case
        run(args)
        walls, cpus = zip(*(run(args) for _ in range(runs)))
        median, worst = statistics.median(walls) * 1000, max(walls) * 1000
        count = len(last_day) if "--json" in case else rows(args)
        line = "%-22s %7d %10.1f %8.1f %8.1f" % (" ".join(case), count, median, worst, statistics.median(cpus) * 1000)
        if goal:
            line += " %8.0f %12.2f %9.2f" % (goal, median / goal, worst / goal)
        else:
            line += " %8s %12s %9s" % ("-", "-", "-")
        print(line, flush=True)


if __name__ == "__main__":
    main()
