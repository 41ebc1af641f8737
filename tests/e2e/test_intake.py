"""The service's intake road, black-box: start-up, history query, decoding,
routing, the cursor, bad input and signals."""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import BIN, ServiceTest, start_of, wait_until

CAS_17 = json.dumps([{"id": 17, "group": [False, True], "severity": 2, "area": "Station 4",
                      "message": "High water", "device": "Level 1", "email": True,
                      "smsAct": True}])

HELP = ("Help: \n-c\t<path>\tcesta k tervana.conf\n-m\t<path>\tcesta k msmtp.conf\n"
        "-s\t<path>\tcesta k sms.conf\n-t\t<email>\ttest mail bude poslan na zadany mail\n"
        "-T\t\tchecks every configuration and project file, starts nothing\n\n")


class IntakeTest(ServiceTest):
    def test_help_and_bad_options_end_at_once(self):
        cases = [(["-h"], HELP, ""), (["-x"], "", "invalid option"), (["-c"], "", "requires an argument")]
        for args, out, err in cases:
            with self.subTest(args=args):
                r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=10,
                                   cwd="/", stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, out)
                self.assertIn(err, r.stderr)

    def test_activation_is_decoded_routed_and_moves_the_cursor(self):
        s = self.service(project={"cas.json": CAS_17}).start()
        out = s.wait_stdout("Setting CURL Options.\n")
        self.assertIn("Reading tervana.conf \nReading msmtp.conf \nReading sms.conf \n", out)
        self.assertIn("Nacitam cas.json\n", out)
        self.assertIn("WARNING: the SCADA server's HTTPS certificate is not verified", out)

        # Without new records, passes ask again from the same start: the start
        # time (the server answers what lies strictly after start=).
        first, second = s.wait_queries(2)[:2]
        self.assertEqual(first, second)
        self.assertRegex(first, r"^t=30&prj=&start=\d+\.999999&limit=10000$")

        # Dated a minute ahead (within futureSlack), so that the overlap of
        # the next query does not reach back to the start time.
        ahead = time.time_ns() // 1000 + 60 * 1000000
        record = s.control({"cmd": "raise", "id": 17, "value": 3.25,
                            "time": [ahead // 1000000, ahead % 1000000]})["record"]
        atm = record["cell"]["atm"]
        out = s.wait_stdout("--------------------------------------------\n")
        self.assertIn("JSON : {\"d\":[{", out)
        self.assertIn(":: Check alarm (sms,email) if configured for queue...\n"
                      "::-> Saving MAIL into fronta_mail\n"
                      "::-> Saving SMS ACTIVATION into fronta_sms\n"
                      "---------------NEW ALARM-----------------------\n"
                      "id: 17\n", out)
        self.assertIn("atm: %d.%d(" % (atm[0], atm[1]), out)
        self.assertIn("area: Station 4\natm: ", out)
        self.assertIn("av: 3.25\ndev: Level 1\n", out)
        self.assertIn("stat: 1\nsv: 2\nuser: \n", out)

        # The next query asks again from the record's time less the overlap
        # of 10 s; the record it brings again is not routed twice.
        again = atm[0] * 1000000 + atm[1] - 10 * 1000000 - 1
        wait_until(lambda: any(start_of(q) == (again // 1000000, again % 1000000) for q in s.queries()),
                   "a query from the record's time less the overlap")
        s.wait_queries(len(s.queries()) + 1)
        self.assertEqual(s.stdout().count("NEW ALARM"), 1, "the record is not routed twice")

    def test_bad_server_replies_are_reported_and_polling_goes_on(self):
        s = self.service(project={"cas.json": CAS_17}).start()
        s.wait_queries(1)
        # Two dropped connections: the client retries a reused connection once
        # by itself, so this makes one pass fail.
        s.control({"cmd": "fail", "count": 2})
        wait_until(lambda: "curl_easy_perform() failed: " in s.stderr(), "the HTTPS failure line")
        failed = len(s.queries())
        wait_until(lambda: len(s.queries()) > failed, "the next pass")
        self.assertEqual(start_of(s.queries()[-1]), start_of(s.queries()[0]), "the cursor stays")
        s.control({"cmd": "reply", "body": "{\"d\": [ not json"})
        s.wait_stdout("Failed to parse JSON\n")
        s.control({"cmd": "reply", "body": "[1, 2]"})
        s.wait_stdout("JSON: the document is not an object, dropped\n")
        s.control({"cmd": "record", "record": {"id": 17, "cell": {"stat": 1, "atm": "yesterday"}}})
        s.wait_stdout("JSON: record 0 skipped: \"atm\" is not [seconds, microseconds]\n")

        s.control({"cmd": "raise", "id": 17})
        s.wait_stdout("::-> Saving SMS ACTIVATION into fronta_sms\n")
        self.assertEqual(s.stderr().count("curl_easy_perform() failed: "), 1)
        self.assertIn("curl_easy_perform() failed: Server returned nothing (no headers, no data)\n",
                      s.stderr())
        self.assertEqual(s.stdout().count("NEW ALARM"), 1)
        self.assertIsNone(s.proc.poll())

    def test_bad_project_and_configuration_files_are_reported(self):
        cases = [
            ("cas.json not JSON", {"cas.json": "[{\"id\": 17,"}, None,
             "Nacitam cas.json\nFailed to JSON parse cas.json\n* Line 1"),
            ("cas.json wrong types", {"cas.json": "[{\"id\": {}}, 3]"}, None,
             "cas.json: element 0 skipped: \"id\" is not an integer\n"
             "cas.json: element 1 skipped: it is not an object\n"),
            ("cas.csv garbled", {"cas.csv": "header\n;;;\nshort;line\n\x00\x01\x02\n"}, None,
             "Nacitam cas.csv\nPrse file cas.csv\n"),
            ("configuration file missing", {}, False, "Reading tervana.conf \nNelze otevrit konfiguracni soubor\n"),
        ]
        for name, project, conf, expected in cases:
            with self.subTest(name):
                s = self.service(project=project, conf=conf)
                if conf is False:
                    # Without a configuration the service polls port "" and fails each pass.
                    s.start()
                    wait_until(lambda: "curl_easy_perform() failed: " in s.stderr(), "a failed query")
                else:
                    s.start()
                    s.wait_queries(1)
                self.assertIn(expected, s.stdout())
                rc, _ = s.stop()
                self.assertEqual(rc, 0)

    def test_signals_stop_and_reload(self):
        s = self.service(project={"cas.json": CAS_17}).start()
        s.wait_queries(1)
        s.write_project("cas.json", json.dumps([{"id": 18, "group": [True], "email": True}]))
        s.send(signal.SIGUSR1)
        s.wait_stdout("Nacitam cas.json\n", count=2)
        self.assertIn("Reload", s.stdout())
        s.control({"cmd": "raise", "id": 18})
        s.wait_stdout("::-> Saving MAIL into fronta_mail\n")
        self.assertIsNone(s.proc.poll(), "SIGUSR1 reloads without stopping")

        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                if s.proc.poll() is not None:
                    s = self.service(project={"cas.json": CAS_17}).start()
                    s.wait_queries(1)
                    time.sleep(1)  # inside the five-second sleep of a pass
                rc, seconds = s.stop(signum)
                self.assertEqual(rc, 0)
                self.assertLess(seconds, 6.5)
                self.assertIn("Interrupt signal (%d) received.\n" % signum, s.stdout())

    def test_server_certificate_checked_against_a_configured_ca(self):
        s = self.service(project={"cas.json": CAS_17})
        cert = os.path.join(s.scada_dir, "cert.pem")
        with open(s.path("tervana.conf"), "a") as f:
            f.write("https_cafile %s\n" % cert)
        s.start()
        s.wait_queries(1)
        self.assertIn("HTTPS: verifying the SCADA server against " + cert, s.stdout())
        self.assertNotIn("curl_easy_perform() failed", s.stderr())

        other = self.service(project={"cas.json": CAS_17})
        with open(other.path("tervana.conf"), "a") as f:
            f.write("https_cafile %s\n" % cert)  # a different server's certificate
        other.start()
        wait_until(lambda: "curl_easy_perform() failed: " in other.stderr(), "a refused peer")
        self.assertEqual(other.queries(), [])


if __name__ == "__main__":
    unittest.main()
