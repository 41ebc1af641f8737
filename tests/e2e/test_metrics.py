"""Metrics and status document, black-box: the built service behind a real
nginx with the shipped snippet, after known traffic on the stand-ins (alarm
mails and SMS that went out, mails that failed while the SMTP server was
down). GET /notifier/metrics is read with the Prometheus client's own parser
and GET /notifier/status.json as JSON; both must tell that traffic."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from harness import ServiceTest, wait_until  # noqa: E402
from test_control import Nginx, wait_endpoint  # noqa: E402

ANNA = {"id": 1, "level": 0, "name": "Anna", "mail": "anna@example.test", "tel": "+491701"}
BOB = {"id": 2, "level": 0, "name": "Bob", "mail": "bob@example.test", "tel": ""}
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": i, "group": [True], "severity": 3, "message": "Alarm %d" % i,
                             "email": True, "smsAct": True} for i in (17, 18)]),
    "users.json": json.dumps([ANNA, BOB]),
}
MAILS = ["anna@example.test", "bob@example.test"]
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class MetricsTest(ServiceTest):
    def metrics(self):
        """{(sample name, sorted label items): value} of one GET, and the
        family types."""
        status, headers, body = self.web.request("GET", "/notifier/metrics")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("Content-Type"), METRICS_TYPE)
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        samples, types = {}, {}
        for family in text_string_to_metric_families(body.decode("utf-8")):
            types[family.name] = family.type
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return samples, types

    def status(self, query=""):
        status, headers, body = self.web.request("GET", "/notifier/status.json?t=%d%s" % (time.time(), query))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        return json.loads(body.decode("utf-8"))

    def failed_lines(self):
        return len(re.findall(r"^Retry: mail to \S+ \(alarm 18\) failed ", self.s.stdout(), re.M))

    def test_traffic_shows_in_the_metrics_and_the_status_document(self):
        started = time.time()
        self.s = self.service(project=PROJECT, smtp=True, link=True).start()
        wait_endpoint(self.s)
        self.web = Nginx(self.s)
        self.addCleanup(self.web.close)
        self.s.wait_queries(1)

        # Alarm 17 goes out: two mails and one SMS (Bob has no number).
        self.s.control({"cmd": "raise", "id": 17})
        self.s.wait_mails(2)
        self.s.wait_sms(1)
        # Alarm 18 while the SMTP server is down: its two mails fail, its SMS goes out.
        self.s.stop_smtp()
        self.s.control({"cmd": "raise", "id": 18})
        for mail in MAILS:
            self.s.wait_stdout("Retry: mail to %s (alarm 18) failed 1 time" % mail)
        self.s.wait_sms(2)

        def value(samples, name, **labels):
            return samples[(name, tuple(sorted(labels.items())))]

        # Counts the workers publish after their pass, and the link's state
        # after the main loop's, may lag the deliveries by a pass.
        def published():
            samples = self.metrics()[0]
            return (value(samples, "tervana_retries_pending", channel="mail") == 2 and
                    value(samples, "tervana_link_up") == 1)
        wait_until(published, "the mail retries and the link in the metrics")
        before = self.failed_lines()
        samples, types = self.metrics()
        after = self.failed_lines()

        deliveries = {(dict(k[1])["channel"], dict(k[1])["outcome"]): v for k, v in samples.items()
                      if k[0] == "tervana_deliveries_total"}
        self.assertEqual(types["tervana_deliveries"], "counter")
        self.assertEqual(len(deliveries), 8, deliveries)
        self.assertEqual(deliveries.pop(("mail", "sent")), 2)
        self.assertEqual(deliveries.pop(("sms", "sent")), 2)
        self.assertEqual(deliveries.pop(("sms", "suppressed")), 2)  # Bob has no number
        self.assertTrue(2 <= before <= deliveries.pop(("mail", "failed")) <= after, (before, after))
        self.assertEqual(set(deliveries.values()), {0}, deliveries)

        self.assertEqual(value(samples, "tervana_retries_pending", channel="sms"), 0)
        self.assertGreater(value(samples, "tervana_history_queries_total", outcome="ok"), 0)
        self.assertEqual(value(samples, "tervana_history_queries_total", outcome="failed"), 0)
        self.assertEqual(types["tervana_history_queries"], "counter")
        self.assertLess(value(samples, "tervana_last_successful_query_age_seconds"), 30)
        for queue in ("mail", "sms", "sms_text"):
            self.assertEqual(value(samples, "tervana_queue_length", queue=queue), 0, queue)
        for condition in ("history", "mail", "sms", "link", "journal"):
            self.assertEqual(value(samples, "tervana_health_condition", condition=condition), 0, condition)
            self.assertEqual(value(samples, "tervana_health_condition_since_seconds", condition=condition), 0)
        self.assertGreater(value(samples, "tervana_journal_size_bytes"), 0)
        self.assertTrue(started - 2 <= value(samples, "process_start_time_seconds") <= time.time())
        self.assertEqual(types["tervana_link_up"], "gauge")

        # The notification switch, both ways.
        self.assertEqual(value(samples, "tervana_notifications_disabled"), 0)
        self.addCleanup(self.web.post, '{"t":56}')
        self.assertEqual(self.web.post('{"t":55}'), (200, b'{"r":55,"s":1}\n'))
        self.assertEqual(value(self.metrics()[0], "tervana_notifications_disabled"), 1)
        self.assertTrue(self.status()["disabled"])
        self.assertEqual(self.web.post('{"t":56}'), (200, b'{"r":56,"s":1}\n'))
        self.assertEqual(value(self.metrics()[0], "tervana_notifications_disabled"), 0)

        # The status document: both alarms' deliveries, newest first, as the
        # journal holds them once its writer has committed them.
        # Bob's SMS rows without a number are listed only when asked for.
        def rows():
            d = self.status("&all=1")
            got = {(r["alarm"], r["channel"], r["recipient"]): r for r in d["deliveries"]}
            done = all(got.get((18, "mail", m), {}).get("outcome") == "failed-retrying" for m in MAILS)
            return (d, got) if done and len(got) == 8 else None
        d, got = wait_until(rows, "the eight deliveries in status.json")
        want = {(17, "mail", m): "sent" for m in MAILS}
        want.update({(18, "mail", m): "failed-retrying" for m in MAILS})
        want.update({(17, "sms", "+491701"): "sent", (18, "sms", "+491701"): "sent"})
        want.update({(17, "sms", ""): "suppressed", (18, "sms", ""): "suppressed"})
        self.assertEqual({k: r["outcome"] for k, r in got.items()}, want)
        for (alarm, channel, recipient), r in got.items():
            self.assertEqual((r["kind"], r["state"]), ("alarm", 1), r)
            self.assertEqual(r["user"], "Bob" if recipient in ("bob@example.test", "") else "Anna", r)
            if r["outcome"] == "failed-retrying":
                self.assertEqual(r["attempts"], 1, r)
                self.assertIn("Connection refused", r["error"], r)
            elif r["outcome"] == "suppressed":
                self.assertEqual((r["attempts"], r["error"]), (0, "user has no number"), r)
            else:
                self.assertEqual(r["error"], "", r)
        times = [r["time"] for r in d["deliveries"]]
        self.assertEqual(times, sorted(times, reverse=True))
        shown = {(r["alarm"], r["channel"], r["recipient"]) for r in self.status()["deliveries"]}
        self.assertEqual(shown, {k for k, outcome in want.items() if outcome != "suppressed"})

        self.assertEqual(d["journal"], "on")
        self.assertNotIn("journalError", d)
        self.assertEqual(d["link"], "up")
        self.assertFalse(d["disabled"])
        self.assertEqual(d["retries"]["mail"], 2)
        self.assertEqual([c["name"] for c in d["conditions"]], ["history", "mail", "sms", "link", "journal",
                                                                "mail_overdue", "sms_overdue", "journal_overdue",
                                                                "thread_stuck", "modem", "sms_delete", "records_ahead",
                                                                "notifications_disabled"])
        self.assertGreater(d["lastQuery"], 0)
        self.assertEqual(len(d["hours"]), 24)
        self.assertEqual(sum(h["sent"] for h in d["hours"]), 4)
        self.assertEqual(sum(h["suppressed"] for h in d["hours"]), 2)
        self.assertGreaterEqual(sum(h["failed"] for h in d["hours"]), 2)
        self.assertEqual(d["hours"][-1]["start"], d["now"] // 3600 * 3600)

        # The page itself, and a query string changes nothing.
        status, headers, body = self.web.request("GET", "/notifier/status?refresh=1")
        self.assertEqual((status, headers.get("Content-Type")), (200, "text/html; charset=utf-8"))
        self.assertIn(b"status.json", body)

        # Any other method on these paths stops at nginx: a control request
        # sent there switches nothing off.
        status, _, _ = self.web.request("POST", "/notifier/metrics", b'{"t":55}')
        self.assertEqual(status, 403)
        self.assertEqual(value(self.metrics()[0], "tervana_notifications_disabled"), 0)

        # The polled paths leave the console alone.
        self.assertNotIn("URI: /notifier/metrics", self.s.stdout())
        self.assertNotIn("URI: /notifier/status", self.s.stdout())


if __name__ == "__main__":
    unittest.main()
