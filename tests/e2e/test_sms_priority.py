"""Fresh alarm SMS before retries, black-box: 48 SMS to numbers the modem
stand-in refuses (MODEM_REFUSE) are retried under a small SMS limit, and
alarm SMS raised while those retries are due leave within the first SMS
minute after their raise; the retries go on with what is left of the limit.
The SMS minute is shortened (TERVANA_SMS_WINDOW)."""

import json
import time

from harness import ServiceTest, wait_until

WINDOW = 6        # the SMS minute, seconds
LIMIT = 3         # smspeermin under test: four SMS a window
REFUSED = ["+4990%04d" % i for i in range(1, 9)]
GOOD = "+491770001"
STUCK_ALARMS = range(1, 7)      # six alarms to eight refused numbers: 48 SMS
FRESH_ALARMS = [101, 102, 103]  # to the number that works


def project():
    def alarm(i, group):
        return {"id": i, "group": [g == group for g in range(group + 1)], "severity": 2, "area": "Station",
                "message": "A%d" % i, "device": "Pump", "email": False, "smsAct": True}
    users = [{"id": i + 1, "level": 0, "name": "R%d" % i, "mail": "", "tel": n, "smsControl": False}
             for i, n in enumerate(REFUSED)]
    users.append({"id": 100, "level": 1, "name": "Anna", "mail": "", "tel": GOOD, "smsControl": False})
    return {
        "setting.json": json.dumps({"projectID": "plant-7"}),
        "groups.json": json.dumps([{"groupNo": 0, "name": "Refused"}, {"groupNo": 1, "name": "Operators"}]),
        "cas.json": json.dumps([alarm(i, 0) for i in STUCK_ALARMS] + [alarm(i, 1) for i in FRESH_ALARMS]),
        "users.json": json.dumps(users),
    }


class SmsPriorityTest(ServiceTest):
    def test_fresh_alarm_sms_leave_within_the_first_window_beside_retries(self):
        started = time.monotonic()
        s = self.service(project=project(), conf=["floodSms 0"], settings={"modem": {"smspeermin": 1000}},
                         link=True)
        s.start(env={"TERVANA_SMS_WINDOW": str(WINDOW), "MODEM_REFUSE": " ".join(REFUSED)})
        s.wait_queries(1)

        # Under a large limit every first attempt goes at once and is refused.
        s.controls([{"cmd": "raise", "id": i} for i in STUCK_ALARMS])
        s.wait_stdout("(MODEM_REFUSE)\n", count=len(STUCK_ALARMS) * len(REFUSED))
        s.write("settings.json", json.dumps({"modem": {"smspeermin": LIMIT}}))
        s.wait_stdout("SMS Setting:  SMS peer minut = %d; \n" % LIMIT)

        # The retries are due 10 s after their failure: all 48 wait for the
        # limit, and the first of them take the window.
        s.wait_stdout("Retry 2 of the SMS to +4990", timeout=20)
        s.controls([{"cmd": "raise", "id": i} for i in FRESH_ALARMS])
        raised = time.time()

        def fresh():
            return [x for x in s.sms_written() if x[1] == GOOD]
        # Behind every due retry they would leave 12 windows later.
        got = wait_until(lambda: len(fresh()) == len(FRESH_ALARMS) and fresh(), "the fresh alarm SMS",
                         timeout=2 * WINDOW + 6)
        self.assertEqual(sorted(x[2] for x in got), ["(ACT) A%d /ack:%d" % (i, i) for i in FRESH_ALARMS])
        late = max(x[0] for x in got) - raised
        # Within the first window after the raise: its end, the second in
        # which a place frees, the worker's pass (2 s) and the link; a
        # second window would end beyond 2 * WINDOW + 1.
        self.assertLessEqual(late, WINDOW + 6, "the last fresh SMS left %.1f s after the raise" % late)

        # The retries go on beside them: at the latest in the window after
        # the one the fresh SMS went in (its end, the worker's pass and a
        # loaded machine's slack).
        out = s.stdout()
        last_fresh = out.rindex("Sending ....Number: %s;" % GOOD)
        s.wait_stdout("Retry ", count=out.count("Retry ", 0, last_fresh) + 1, timeout=2 * WINDOW + 4)
        self.assertEqual(s.stop()[0], 0)
        print("\n[SMS priority test: %.0f s, fresh SMS %.1f s after the raise]" % (time.monotonic() - started, late),
              end=" ", flush=True)


if __name__ == "__main__":
    import unittest
    unittest.main()
