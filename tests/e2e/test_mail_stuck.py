"""A mail relay that hangs on one address, black-box: the SMTP sink leaves
every RCPT TO one address unanswered for a while and then refuses it, so that
the mail sender for that address hangs at the first attempt and at each retry.
The other address's mails arrive within their normal latency all the same,
also while the stuck address's retry hangs. Real msmtp into the SMTP sink, the
SCADA stand-in."""

import json
import os
import subprocess
import sys
import time

from harness import PYTHON, SMTP_SINK, WAIT, ServiceTest, wait_until

STUCK = {"id": 1, "level": 0, "name": "Stuck", "mail": "stuck@example.test"}
ANNA = {"id": 2, "level": 0, "name": "Anna", "mail": "anna@example.test"}
STALL = 12  # seconds each RCPT TO the stuck address goes unanswered

PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                             "message": "Alarm %d" % i, "device": "Pump", "email": True,
                             "smsAct": False} for i in (1, 2)]),
    # The stuck address first: a sender that served addresses in turn would
    # reach Anna only after it.
    "users.json": json.dumps([STUCK, ANNA]),
}


def stalling_sink(s, address, seconds):
    """Starts the service's SMTP sink again on its port, stalling `address`."""
    s.stop_smtp()
    s.smtp.stderr.close()
    s.smtp = subprocess.Popen(
        [PYTHON, SMTP_SINK, "--port", str(s.smtp_port), "--maildir", s.maildir, "--duration", "600",
         "--exit-with-parent", "--stall-rcpt", address, "--stall-seconds", str(seconds)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_until(lambda: os.path.exists(os.path.join(s.maildir, "ready")), "the stalling SMTP sink")


def stalls(s):
    try:
        with open(os.path.join(s.maildir, "stalls.log"), encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def mails_to(s, address):
    return [m for m in s.mails() if m["To"] == address]


def raise_and_time(s, alarm, address):
    """Raises `alarm` and waits for its mail to `address`: (seconds from the
    raise, seconds from the history query that fetched it) until it arrived."""
    before = len(mails_to(s, address))
    raised = time.monotonic()
    s.control({"cmd": "raise", "id": alarm})
    queries, last_query = len(s.queries()), raised
    deadline = raised + WAIT
    while len(mails_to(s, address)) <= before:
        if time.monotonic() > deadline:
            raise AssertionError("no mail of alarm %d to %s:\n%s" % (alarm, address, s.stdout()[-3000:]))
        if len(s.queries()) > queries:
            queries, last_query = len(s.queries()), time.monotonic()
        time.sleep(0.02)
    arrived = time.monotonic()
    return arrived - raised, arrived - last_query


class MailStuckTest(ServiceTest):
    def test_a_relay_hanging_on_one_address_holds_up_only_that_address(self):
        s = self.service(project=PROJECT, smtp=True)
        stalling_sink(s, STUCK["mail"], STALL)
        s.start()
        s.wait_queries(1)

        # The first mails: the stuck address's sender hangs, Anna's mail goes.
        first = raise_and_time(s, 1, ANNA["mail"])
        wait_until(lambda: "stall stuck@example.test" in stalls(s), "the first attempt to hang")

        # The retry 10 s after the refusal hangs again; a fresh alarm meanwhile.
        wait_until(lambda: stalls(s).count("stall stuck@example.test") == 2, "the retry to hang", STALL + 30)
        second = raise_and_time(s, 2, ANNA["mail"])
        self.assertEqual(stalls(s).count("release stuck@example.test"), 1,
                         "Anna's mail came only after the hung retry ended")
        s.wait_stdout("-> Retry 2 of the mail to stuck@example.test (alarm 1)\n")

        print("\nmail to Anna, from the raise / from the query that fetched it: "
              "%.2f s / %.2f s beside a fresh hang; %.2f s / %.2f s while a retry hangs"
              % (first + second), file=sys.stderr)
        for raised, fetched in (first, second):
            self.assertLess(fetched, 2.0, "the mail waited for the stuck address")
            self.assertLess(raised, 7.0)
        self.assertEqual([m["To"] for m in s.mails()], [ANNA["mail"]] * 2, "no mail twice, none to the stuck one")
