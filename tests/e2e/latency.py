"""How long a raised alarm takes to reach its user by mail and by SMS.

Shared by the black-box latency test and `scripts/bench.sh latency`: each
alarm is raised at a random moment of the service's 5 s history rhythm and
timed from the raise until its mail is written by the SMTP sink and its SMS
by the modem stand-in.
"""

import json
import math
import os
import random
import time

from harness import wait_until


# One SMS per alarm, a new alarm every few seconds: more than the default
# per-minute limit allows, which would hold an SMS for the next minute.
SETTINGS = {"modem": {"smspeermin": 1000}}


def project(count):
    """A project with `count` alarms (ids 1..count), each mailed and sent by
    SMS to the one user of group 0."""
    alarms = [{"id": i, "group": [True], "severity": 1, "area": "Station", "message": "Level %d" % i,
               "device": "Pump", "email": True, "smsAct": True} for i in range(1, count + 1)]
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
        "cas.json": json.dumps(alarms),
        "users.json": json.dumps([{"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test",
                                   "tel": "+491701"}]),
    }


def _written(folder, suffix):
    """{file path: modification time} of the files in folder ending in suffix."""
    if not os.path.isdir(folder):
        return {}
    return {e.path: e.stat().st_mtime for e in os.scandir(folder) if e.name.endswith(suffix)}


def measure(s, ids, pause=5.0, rng=None):
    """Raises the alarms one after another, each after a random pause of up to
    `pause` seconds, and returns [(id, mail seconds, SMS seconds)]."""
    rng = rng or random.Random()
    spool = os.path.join(s.modem_dir, "sent")
    result = []
    for alarm in ids:
        mails_before = set(_written(s.maildir, ".eml"))
        sms_before = set(_written(spool, ".sms"))
        time.sleep(rng.uniform(0, pause))
        raised = time.time()
        s.control({"cmd": "raise", "id": alarm})

        def new(folder, suffix, before):
            return {p: t for p, t in _written(folder, suffix).items() if p not in before}
        mail = wait_until(lambda: new(s.maildir, ".eml", mails_before), "the mail of alarm %d" % alarm)
        sms = wait_until(lambda: new(spool, ".sms", sms_before), "the SMS of alarm %d" % alarm)
        for path in sms:
            with open(path, encoding="utf-8") as f:
                text = json.load(f)["text"]
            if not text.endswith("/ack:%d" % alarm):
                raise AssertionError("alarm %d: unexpected SMS %r" % (alarm, text))
        if len(mail) != 1 or len(sms) != 1:
            raise AssertionError("alarm %d: %d mails and %d SMS" % (alarm, len(mail), len(sms)))
        result.append((alarm, min(mail.values()) - raised, min(sms.values()) - raised))
    return result


def percentile(values, p):
    """The p-th percentile (nearest rank) of the values."""
    ordered = sorted(values)
    rank = max(1, math.ceil(p / 100.0 * len(ordered)))
    return ordered[rank - 1]
