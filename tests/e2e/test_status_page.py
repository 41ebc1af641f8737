"""Status page, in a real browser: headless chromium opens /notifier/status
through nginx with the shipped snippet while an alarm's mail fails. The page
reads status.json beside it and shows the failing delivery, the red mail
condition and the hour's bar; texts from the project that hold markup are
shown as text, never run; when the service stops answering the page says so
and keeps what it showed."""

import json
import shutil
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as Driver
from selenium.webdriver.common.by import By

from harness import WAIT, ServiceTest, wait_until
from test_control import Nginx, wait_endpoint

SCRIPT = "<script>window.pwned=1</script>"
NAME = "Anna " + SCRIPT
PROJECT = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}]),
    "cas.json": json.dumps([{"id": 17, "group": [True], "severity": 3, "area": "Station",
                             "message": "High water " + SCRIPT, "device": "Pump", "email": True,
                             "smsAct": False}]),
    "users.json": json.dumps([{"id": 1, "level": 0, "name": NAME, "mail": "anna@example.test", "tel": ""}]),
}

# What the page shows, read in one go so that a refresh in between cannot
# mix two answers: the delivery rows' cells, the conditions' classes, the
# chart's bars and the banner.
PAGE_STATE = """
const cls = id => { const e = document.getElementById(id); return e ? e.className : null; };
return {
  rows: [...document.querySelectorAll('#deliveries tbody tr')].map(r => [...r.cells].map(c => c.textContent)),
  mail: cls('cond-mail'), history: cls('cond-history'),
  bars: [...document.querySelectorAll('#chart rect')].map(r => [r.getAttribute('class'),
                                                                 parseFloat(r.getAttribute('height'))]),
  offline: document.getElementById('offline').textContent,
  offlineShown: document.getElementById('offline').offsetParent !== null,
  scripts: document.scripts.length,
  pwned: window.pwned === undefined ? null : String(window.pwned)
};
"""


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                "--window-size=390,844"):
        options.add_argument(arg)
    options.set_capability("goog:loggingOptions", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Driver(executable_path="/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class StatusPageTest(ServiceTest):
    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="tervana-chromium-")
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def page(self):
        return self.driver.execute_script(PAGE_STATE)

    def test_failing_mail_shows_on_the_page_with_markup_as_text(self):
        s = self.service(project=PROJECT, conf=["healthAfter 5"], smtp=True, link=True).start()
        wait_endpoint(s)
        web = Nginx(s)
        self.addCleanup(web.close)
        s.wait_queries(1)
        s.stop_smtp()
        s.control({"cmd": "raise", "id": 17})

        self.driver = browser(self.profile)
        self.driver.get("http://127.0.0.1:%d/notifier/status" % web.port)

        def failing_row():
            state = self.page()
            rows = [r for r in state["rows"] if len(r) == 10 and r[1] == "17" and r[5] == NAME]
            return rows and state["mail"] and "bad" in state["mail"].split() and (rows[0], state)
        row, state = wait_until(failing_row, "the failing mail and the red mail condition on the page", timeout=20)
        when, alarm, alarm_state, channel, recipient, user, text, outcome, attempts, error = row
        self.assertRegex(when, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual((alarm, alarm_state, channel, recipient, outcome),
                         ("17", "activated", "mail", "anna@example.test", "failed-retrying"))
        self.assertGreaterEqual(int(attempts), 1)
        self.assertIn("Connection refused", error)
        self.assertIn("ok", state["history"].split(), "only the failing condition is red")

        # The alarm's text and the name are on the screen as they were
        # written, and nothing of them ran.
        self.assertEqual(text, "High water " + SCRIPT)
        self.assertIn("High water " + SCRIPT, self.driver.find_element(By.ID, "deliveries").text)
        self.assertIn(NAME, self.driver.find_element(By.ID, "deliveries").text)
        self.assertIsNone(state["pwned"])
        self.assertEqual(state["scripts"], 1, "the page's own script only")

        # The failed attempt is a bar of this hour.
        failed = [height for cls, height in state["bars"] if cls == "failed"]
        self.assertTrue(failed and max(failed) > 0, state["bars"])

        severe = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(severe, [])

        # The service goes away: nginx answers 502 and the page says since
        # when it has had no answer, keeping the last rows.
        self.assertFalse(state["offlineShown"])
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        def banner():
            state = self.page()
            return state["offlineShown"] and state
        state = wait_until(banner, "the no-answer banner", timeout=15)
        self.assertRegex(state["offline"], r"^No answer from the service since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
                                           r"\(HTTP 502\)")
        self.assertTrue(any(r[5] == NAME for r in state["rows"]), state["rows"])


# Alarm 17 is silenced at the endpoint (request 57); both alarms wait for
# their escalation from the operators to the shift leaders (due long after
# the test); Bob has no mail address, so each alarm leaves a suppressed row the
# page lists only on request. The recipients' and texts' long words must
# wrap inside the deliveries' box at 1,400 px.
LONG = "x" * 90 + "@example.test"
OPERATORS = {
    "setting.json": json.dumps({"projectID": "plant-7"}),
    "groups.json": json.dumps([{"groupNo": 0, "name": "Operators"}, {"groupNo": 1, "name": "Shift leaders"}]),
    "cas.json": json.dumps([
        {"id": 17, "group": [True], "severity": 3, "area": "Station", "message": "High water",
         "device": "Pump", "email": True, "smsAct": False},
        {"id": 18, "group": [True], "severity": 3, "area": "Station " + "A" * 120,
         "message": "Low pressure " + "P" * 150, "device": "Valve", "email": True, "smsAct": False}]),
    "users.json": json.dumps([
        {"id": 1, "level": 0, "name": "Anna", "mail": LONG, "tel": ""},
        {"id": 2, "level": 0, "name": "Bob", "mail": "", "tel": "+420601000002"},
        {"id": 3, "level": 1, "name": "Carl", "mail": "carl@example.test", "tel": ""}]),
    "escalation.json": json.dumps([{"group": 0, "after": 3600, "to": 1}]),
}

OPERATOR_STATE = """
const rows = sel => [...document.querySelectorAll(sel)].map(r => [...r.cells].map(c => c.textContent));
const box = document.getElementById('deliveries-box').getBoundingClientRect();
const head = [...document.querySelectorAll('#deliveries thead th')];
const outcome = head[7].getBoundingClientRect();
const table = document.getElementById('deliveries');
return {
  silences: rows('#silences tbody tr.silence'),
  escalations: rows('#escalations tbody tr.escalation'),
  deliveries: rows('#deliveries tbody tr.delivery'),
  notifications: document.getElementById('notifications').textContent,
  boxRight: box.right, outcomeRight: outcome.right, outcomeLeft: outcome.left,
  tableWidth: table.scrollWidth, boxWidth: document.getElementById('deliveries-box').clientWidth
};
"""


class OperatorsOnThePageTest(ServiceTest):
    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="tervana-chromium-")
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def test_silence_escalation_switch_and_a_table_that_fits_at_1400(self):
        s = self.service(project=OPERATORS, conf=["healthAfter 5"], smtp=True, link=True).start()
        wait_endpoint(s)
        web = Nginx(s)
        self.addCleanup(web.close)
        s.wait_queries(1)
        status, answer = web.post(json.dumps({"t": 57, "alarms": [17], "minutes": 30, "author": "Eva",
                                              "reason": "pump <b>repair</b>"}))
        self.assertEqual(status, 200)
        silence = json.loads(answer)
        self.assertEqual(silence["s"], 1, answer)
        s.control({"cmd": "raise", "id": 17})
        s.control({"cmd": "raise", "id": 18})
        s.wait_mails(1)
        # Switched off for ten minutes: the page shows since and until.
        status, answer = web.post(json.dumps({"t": 55, "minutes": 10}))
        self.assertEqual((status, json.loads(answer)["s"]), (200, 1), answer)

        self.driver = browser(self.profile)
        self.driver.set_window_size(1400, 900)
        self.driver.get("http://127.0.0.1:%d/notifier/status" % web.port)

        def shown():
            state = self.driver.execute_script(OPERATOR_STATE)
            return state["silences"] and state["escalations"] and any(
                r[1] == "18" for r in state["deliveries"]) and state
        state = wait_until(shown, "the silence, the escalation and alarm 18's mail on the page", timeout=20)

        self.assertEqual(len(state["silences"]), 1, state["silences"])
        ident, what, since, until, who, why, source = state["silences"][0]
        self.assertEqual((ident, what, who, why, source),
                         (str(silence["id"]), "alarms 17", "Eva", "pump <b>repair</b>", "endpoint"))
        self.assertRegex(until, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(in (29|30) min\)$")
        # Both activations wait for their first level (the silence holds
        # back 17's only once it is due).
        self.assertEqual(sorted(tuple(r[:4]) for r in state["escalations"]),
                         [("17", "1", "0", "1"), ("18", "1", "0", "1")])
        self.assertRegex(state["escalations"][0][4], r" \(in (59|60) min\)$")
        self.assertRegex(state["notifications"], r"^OFF since .* until .* \(in (9|10) min\)$")

        # Bob's rows without an address are left out; the box holds the
        # outcome column whole, without scrolling.
        self.assertFalse([r for r in state["deliveries"] if r[5] == "Bob"], state["deliveries"])
        self.assertLessEqual(state["outcomeRight"], state["boxRight"] + 0.5, state)
        self.assertLessEqual(state["tableWidth"], state["boxWidth"], state)
        self.assertGreater(state["outcomeRight"] - state["outcomeLeft"], 40, state)

        self.driver.find_element(By.ID, "show-all").click()
        def with_bob():
            state = self.driver.execute_script(OPERATOR_STATE)
            return [r for r in state["deliveries"] if r[5] == "Bob"] and state
        state = wait_until(with_bob, "Bob's suppressed row once asked for", timeout=10)
        bob = [r for r in state["deliveries"] if r[5] == "Bob"][0]
        self.assertTrue(bob[7].startswith("suppressed"), bob)
        self.assertEqual(bob[9], "user has no mail address")
        self.assertLessEqual(state["tableWidth"], state["boxWidth"], state)

        severe = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(severe, [])


if __name__ == "__main__":
    unittest.main()
