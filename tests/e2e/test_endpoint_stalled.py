"""Control endpoint under clients that open a connection and never finish
their request: with 300 such connections open, /metrics answers within a
second, spoken to directly in FastCGI and through nginx with the shipped
snippet, and the stalled connections are dropped after their second."""

import socket
import time
import unittest

from harness import Service
from test_control import PROJECT, Nginx, connect, fcgi, request_bytes, wait_endpoint

STALLED = 300
METRICS = {"REQUEST_METHOD": "GET", "REQUEST_URI": "/notifier/metrics"}


def stalled_connections(service, count):
    """`count` connections to the endpoint, each cut somewhere in its request."""
    full = request_bytes(b'{"t":55}')
    cuts = [0, 8, 20, len(full) - 8]  # nothing, BEGIN only, in PARAMS, the body without its end
    socks = []
    for i in range(count):
        sock = connect(service)
        sock.sendall(full[:cuts[i % len(cuts)]])
        socks.append(sock)
    return socks


class StalledClientsTest(unittest.TestCase):
    def test_metrics_answer_within_a_second_beside_300_stalled_connections(self):
        s = Service(project=PROJECT).start()
        self.addCleanup(s.close)
        wait_endpoint(s)
        web = Nginx(s)
        self.addCleanup(web.close)

        socks = stalled_connections(s, STALLED)
        self.addCleanup(lambda: [sock.close() for sock in socks])
        for attempt in range(3):
            started = time.monotonic()
            out, ended = fcgi(s, None, METRICS)
            self.assertLess(time.monotonic() - started, 1.0, "direct, attempt %d" % attempt)
            self.assertTrue(ended)
            self.assertIn(b"tervana_thread_progress_age_seconds", out)

            started = time.monotonic()
            status, headers, body = web.request("GET", "/notifier/metrics")
            self.assertLess(time.monotonic() - started, 1.0, "through nginx, attempt %d" % attempt)
            self.assertEqual(status, 200)
            self.assertIn(b"tervana_thread_progress_age_seconds", body)
            started = time.monotonic()
            self.assertEqual(web.post('{"t":54}')[0], 200)
            self.assertLess(time.monotonic() - started, 1.0, "control request, attempt %d" % attempt)

        # Each stalled connection is closed by the endpoint after its second.
        for sock in socks:
            sock.settimeout(5)
            try:
                self.assertEqual(sock.recv(100), b"")
            except ConnectionResetError:
                pass
        s.wait_stdout("dropped: not complete within 1 s\n")
        self.assertNotIn("Disable notification", s.stdout())

        # A second wave, opened while the service keeps answering.
        more = stalled_connections(s, STALLED)
        self.addCleanup(lambda: [sock.close() for sock in more])
        started = time.monotonic()
        status, _, _ = web.request("GET", "/notifier/status.json")
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - started, 1.0)
        rc, seconds = s.stop()
        self.assertEqual(rc, 0)
        self.assertLess(seconds, 6.5)


if __name__ == "__main__":
    unittest.main()
