"""The modem's inbox, black-box: a readSms that hangs holds up no alarm SMS
and starts the "modem not answering" condition; a delete that fails never
has a command carried out twice; a full inbox is drained in passes, so a
command behind a hundred messages waits seconds. The real service, the modem
stand-in's spool backend and the SCADA stand-in's line link."""

import json
import os
import time
import unittest

from harness import ServiceTest, wait_until

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "", "tel": "+491701", "smsControl": True}
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": i, "group": [True], "severity": 2, "area": "Station",
                             "message": "Alarm %d" % i, "device": "Pump", "email": False,
                             "smsAct": True} for i in range(1, 20)]),
    "users.json": json.dumps([ANNA]),
}
HEALTH = ["healthAfter 2"]
ACK_17 = b"t=11&prj=plant-7&id=17&userID=1&ackText=ACK_SMS\n"


class ModemInboxTest(ServiceTest):
    def inbox(self, s):
        return os.path.join(s.modem_dir, "inbox")

    def test_hanging_read_holds_up_no_alarm_sms_and_is_a_condition(self):
        s = self.service(project=PROJECT, conf=HEALTH).start(env={"MODEM_HANG": "readSms"})
        s.wait_queries(1)
        # Each read hangs for its whole limit (10 s, then 2 s to be killed):
        # raises 5 s apart meet reads in progress.
        latencies = []
        for alarm in (1, 2, 3):
            before = len(s.sms())
            raised = time.monotonic()
            s.control({"cmd": "raise", "id": alarm})
            wait_until(lambda: len(s.sms()) > before, "the SMS of alarm %d" % alarm, timeout=30)
            latencies.append(time.monotonic() - raised)
            time.sleep(max(0.0, 5 - latencies[-1]))
        print("\nalarm SMS latency with readSms hanging: %s s (history polled every 5 s; a read "
              "on the sending path held each up to 12 s)" % ", ".join("%.1f" % t for t in latencies))
        # Within the history's 5 s poll and the send: never behind a read's 10 s.
        self.assertLess(max(latencies), 9, latencies)
        s.wait_stdout("Health: modem not answering since", timeout=30)
        self.assertIn("Modem handler readSms: killed after 10 s\n", s.stdout())
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

    def test_failing_delete_carries_the_acknowledgement_out_once(self):
        s = self.service(project=PROJECT, conf=HEALTH, link=True).start(env={"MODEM_FAIL": "delSms"})
        s.wait_queries(1)
        s.receive_sms(ANNA["tel"], "ACK:17")
        wait_until(lambda: s.link_commands() == ACK_17, "the command on the link")
        s.wait_stdout("Health: received SMS cannot be deleted since", timeout=30)
        # Read again every 5 s while its delete fails: never carried out again.
        time.sleep(10)
        self.assertEqual(s.link_commands(), ACK_17)
        out = s.stdout()
        self.assertEqual(out.count("Execute command: ACK:17\n"), 1, out[-3000:])
        self.assertEqual(out.count("could not be deleted from the modem"), 1, out[-3000:])
        self.assertGreater(out.count("\t-->Thread sms: Cteni SMS\n"), 2, "read again meanwhile")
        self.assertEqual(len(os.listdir(self.inbox(s))), 1, "still in the modem")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

    def test_command_behind_a_full_inbox_is_carried_out_within_a_minute(self):
        s = self.service(project=PROJECT, link=True).start()
        s.wait_queries(1)
        inbox = self.inbox(s)
        os.makedirs(inbox, exist_ok=True)
        # 200 messages as the spool keeps them, oldest first; the 100th is
        # Anna's command, the others come from a number without the right.
        base = time.time_ns() - 10**9
        for i in range(200):
            number, text = (ANNA["tel"], "ACK:17") if i == 99 else ("+420999", "message %d" % i)
            hidden = os.path.join(inbox, ".m%03d" % i)
            with open(hidden, "w", encoding="utf-8") as f:
                json.dump({"number": number, "text": text, "time": "2026-12-17T10:00:%02d.%06dZ" % (i // 10, i)}, f)
            os.utime(hidden, ns=(base + i * 1000, base + i * 1000))
        filled = time.monotonic()
        for i in range(200):
            os.rename(os.path.join(inbox, ".m%03d" % i), os.path.join(inbox, "m%03d.json" % i))
        wait_until(lambda: s.link_commands() == ACK_17, "the command at position 100", timeout=90)
        took = time.monotonic() - filled
        print("\ncommand at position 100 of a 200-message inbox carried out after %.1f s "
              "(one message per 5.6 s poll: about 9 min)" % took)
        self.assertLess(took, 60)
        out = s.stdout()
        self.assertEqual(out.count("Execute command: ACK:17\n"), 1)
        self.assertEqual(out.count("UNAUTHORIZED USER !!!\n"), 99, "the 99 before it, each once")
        rc, _ = s.stop()
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
