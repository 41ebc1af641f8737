#!/usr/bin/python3
"""How long one alarm takes to reach its user, by mail and by SMS.

Runs the built service in a scratch folder (the layout of the black-box tests,
tests/e2e/harness.py) against the SCADA stand-in, the SMTP sink with the real
msmtp and the modem stand-in. BENCH_N alarms (default 30) are raised one
after another, each at a random moment of the service's 5 s history rhythm,
and timed from the raise until the mail is in the sink and the SMS in the
spool. Prints p50, p90 and max of both beside the goal (p50 at most 3.0 s,
max at most 6.0 s) and the figures measured before the workers were woken
by the intake (mail p50 3.8 s, max 7.3 s; SMS p50 3.9 s, max 5.9 s).

    bench/latency.py BUILD_BENCH_FOLDER/tervana-notifier
                     (scripts/bench.sh latency builds and runs it)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import harness  # noqa: E402
import latency  # noqa: E402

GOAL_P50, GOAL_MAX = 3.0, 6.0
BEFORE = {"mail": (3.8, 7.3), "SMS": (3.9, 5.9)}


def main():
    if len(sys.argv) > 1:
        # The harness starts the service from its scratch folder.
        harness.BIN = os.path.abspath(sys.argv[1])
    n = int(os.environ.get("BENCH_N", "30"))
    s = harness.Service(project=latency.project(n), smtp=True, settings=latency.SETTINGS)
    try:
        s.start()
        s.wait_queries(1)
        times = latency.measure(s, range(1, n + 1))
    finally:
        s.close()
    print("latency of %d alarms raised at random moments (history asked every 5 s):" % n)
    slow = [(a, round(m, 2), round(t, 2)) for a, m, t in times if max(m, t) > GOAL_MAX]
    if slow:
        print("  over %.1f s (alarm, mail s, SMS s): %r" % (GOAL_MAX, slow))
    met = True
    for name, column in (("mail", 1), ("SMS", 2)):
        values = [t[column] for t in times]
        p50, p90, top = (latency.percentile(values, 50), latency.percentile(values, 90), max(values))
        before_p50, before_max = BEFORE[name]
        ok = p50 <= GOAL_P50 and top <= GOAL_MAX
        met = met and ok
        print("  %-4s p50 %.2f s  p90 %.2f s  max %.2f s   (before: p50 %.1f s, max %.1f s; "
              "p50 ratio %.2f)   goal p50 <= %.1f s, max <= %.1f s: %s"
              % (name, p50, p90, top, before_p50, before_max, p50 / before_p50, GOAL_P50, GOAL_MAX,
                 "met" if ok else "NOT met"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
