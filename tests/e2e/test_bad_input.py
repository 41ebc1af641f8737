"""Hostile and broken input, black-box: deeply nested JSON from every peer and
file, and a history record that lacks its time. The service reports each with
its usual line and goes on."""

import json
import signal
import time

from harness import ServiceTest, start_of, wait_until
from test_control import FAILED, fcgi

CAS_17 = json.dumps([{"id": 17, "group": [True], "message": "High water", "email": True}])
NESTED = "[" * 1200 + "]" * 1200


class BadInputTest(ServiceTest):
    def test_deeply_nested_json_is_a_parse_failure_everywhere(self):
        s = self.service(project={"cas.json": CAS_17, "groups.json": NESTED})
        s.write("settings.json", '{"modem":' + NESTED + "}")
        s.start()
        s.wait_stdout("Failed to JSON parse groups.json\n")
        s.wait_stdout("Failed to parse settings.json\n")   # once, however often the SMS worker reads it
        s.wait_queries(1)

        # The server's history answer.
        s.control({"cmd": "reply", "body": '{"d":' + NESTED + "}"})
        s.wait_stdout("Failed to parse JSON\n")
        # A 2 KB request on the control endpoint.
        body = ('{"t":' + NESTED + "}").encode()
        self.assertLess(len(body), 2600)
        out, ended = fcgi(s, body)
        self.assertEqual(out, FAILED)
        self.assertTrue(ended)
        # A reload of a project file that has become nested.
        s.write_project("cas.json", NESTED)
        s.send(signal.SIGUSR1)
        s.wait_stdout("Failed to JSON parse cas.json\n")

        # Still polling, still alive.
        asked = len(s.queries())
        wait_until(lambda: len(s.queries()) > asked + 1, "two more history queries")
        self.assertIsNone(s.proc.poll())
        rc, _ = s.stop()
        self.assertEqual(rc, 0)

    def test_record_without_its_time_never_moves_the_cursor_back(self):
        s = self.service(project={"cas.json": CAS_17}).start()
        s.wait_queries(1)
        # A minute ahead (within futureSlack): the overlap of the next query
        # does not reach back to the start time.
        ahead = time.time_ns() // 1000 + 60 * 1000000
        record = s.control({"cmd": "raise", "id": 17, "time": [ahead // 1000000, ahead % 1000000]})["record"]
        atm = record["cell"]["atm"]
        s.control({"cmd": "record", "raw": '{"id":18,"cell":{"stat":1}}'})
        s.wait_stdout('(alarm 18) has no "atm" time, the cursor stays\n')
        again = atm[0] * 1000000 + atm[1] - 10 * 1000000 - 1  # the record's time less the overlap
        after = (again // 1000000, again % 1000000)
        wait_until(lambda: start_of(s.queries()[-1]) == after and len(s.queries()) > 2,
                   "a query from the good record's time less the overlap")
        asked = len(s.queries())
        wait_until(lambda: len(s.queries()) > asked, "one more query")
        self.assertTrue(all(start_of(q)[0] > 1000000000 for q in s.queries()), s.queries())
        self.assertEqual(s.stdout().count("NEW ALARM"), 1, "nothing is notified again")
