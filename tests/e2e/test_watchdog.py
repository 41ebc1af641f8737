"""systemd's notifications, black-box: a datagram socket stands in for
systemd's notification socket. The service says it is ready, keeps a status
line, feeds the watchdog while its loops pass, stops feeding it while the
mail worker hangs in a mail sender that does not end (the service itself
still runs), feeds it again once the worker is free, and says it stops."""

import os
import socket
import threading
import time
import unittest
from unittest import mock

from harness import ServiceTest, wait_until
from test_notify import PROJECT

WINDOW = 10  # WATCHDOG_USEC, in seconds
STALE = "Watchdog: a loop has finished no pass for more than 10 s; systemd is not told the service is alive\n"
AGAIN = "Watchdog: every loop passes again, systemd is told the service is alive\n"

# Takes the mail and hangs until the test lets it go (two minutes at most,
# should the test itself die first); each run leaves a mark.
HANGING_SENDER = """#!/bin/sh
cat > /dev/null
touch "%(dir)s/run.$$"
i=0
while [ ! -e "%(dir)s/release" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
"""


class NotifySocket:
    """Receives the service's notifications with the time each arrived."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.received = []  # (monotonic time, datagram)
        self.open = True
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while self.open:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.received.append((time.monotonic(), data.decode("utf-8", "replace")))

    def all(self):
        with self.lock:
            return list(self.received)

    def times(self, text, since=0.0):
        return [t for t, d in self.all() if d == text and t >= since]

    def close(self):
        self.open = False
        self.thread.join(5)
        self.sock.close()


def start_with_hanging_sender(test, s, window):
    """Starts service `s` with a mail sender that hangs (HANGING_SENDER) and a
    systemd notification socket with a watchdog interval of `window` seconds;
    returns the socket."""
    sender = s.path("bin", "ext", "msmtp", "msmtp")
    os.makedirs(os.path.dirname(sender))
    with open(sender, "w") as f:
        f.write(HANGING_SENDER % {"dir": s.dir})
    os.chmod(sender, 0o755)
    notify = NotifySocket(s.path("notify"))
    test.addCleanup(notify.close)
    # Without WATCHDOG_PID the interval is the service's, whatever its pid.
    with mock.patch.dict(os.environ):
        os.environ.pop("WATCHDOG_PID", None)
        s.start(env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": str(window * 1000000)})
    return notify


class WatchdogTest(ServiceTest):
    def test_ready_status_watchdog_while_healthy_none_while_mail_hangs_then_stopping(self):
        s = self.service(project=PROJECT)
        notify = start_with_hanging_sender(self, s, WINDOW)

        wait_until(lambda: notify.times("READY=1"), "READY=1")
        ready = notify.times("READY=1")[0]
        s.wait_queries(1)
        wait_until(lambda: [d for _, d in notify.all() if d.startswith("STATUS=polling; ")], "a status line")

        # Healthy: fed every main-loop pass, never a whole interval apart.
        wait_until(lambda: len(notify.times("WATCHDOG=1", ready)) >= 3, "three WATCHDOG=1", timeout=WINDOW * 3)
        fed = notify.times("WATCHDOG=1", ready)
        gaps = [b - a for a, b in zip([ready] + fed, fed)]
        self.assertLess(max(gaps), WINDOW, gaps)
        self.assertNotIn(STALE, s.stdout())

        # An alarm whose mail hangs in the sender: the mail worker stops
        # passing, the watchdog goes hungry for good while the service runs.
        s.control({"cmd": "raise", "id": 17})
        wait_until(lambda: any(n.startswith("run.") for n in os.listdir(s.dir)), "the mail sender's run")
        hung = time.monotonic()
        s.wait_stdout(STALE, timeout=WINDOW * 3)
        last_fed = max(notify.times("WATCHDOG=1"))
        self.assertGreaterEqual(last_fed, hung, "not fed within the interval after the worker hung")
        time.sleep(max(0.0, last_fed + 2 * WINDOW - time.monotonic()))
        self.assertIsNone(s.proc.poll(), "the service ended")
        self.assertEqual(notify.times("WATCHDOG=1", last_fed + 0.001), [],
                         "fed with the mail worker hung for %.1f s" % (time.monotonic() - hung))
        out = s.stdout()
        self.assertEqual(out.count(STALE), 1, out)
        self.assertNotIn("-> Odeslan", out)
        self.assertNotIn("-> Mail to", out)

        # The sender lets go: the mails go out and the watchdog is fed again.
        released = time.monotonic()
        with open(s.path("release"), "w"):
            pass
        s.wait_stdout(AGAIN, timeout=WINDOW * 2)
        wait_until(lambda: notify.times("WATCHDOG=1", released), "WATCHDOG=1 again")
        wait_until(lambda: s.stdout().count("-> Odeslan\n") == 3, "three mails handed to the sender")

        stopping = time.monotonic()
        rc, _ = s.stop()
        self.assertEqual(rc, 0)
        wait_until(lambda: notify.times("STOPPING=1", stopping), "STOPPING=1", timeout=5)
        self.assertEqual(s.stdout().count(STALE), 1)
        self.assertEqual(s.stdout().count(AGAIN), 1)
        self.assertEqual(notify.times("READY=1"), [ready], "READY=1 once, with no reload")


if __name__ == "__main__":
    unittest.main()
