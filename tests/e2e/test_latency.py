"""A raised alarm reaches its user within seconds: the workers are woken
by what the intake queues instead of waiting out their pauses."""

import random

import latency
from harness import ServiceTest

LIMIT = 6.0  # seconds from the raise, with the history asked every 5 s


class LatencyTest(ServiceTest):
    def test_ten_alarms_are_mailed_and_sent_within_six_seconds(self):
        s = self.service(project=latency.project(10), smtp=True, settings=latency.SETTINGS).start()
        s.wait_queries(1)
        times = latency.measure(s, range(1, 11), rng=random.Random(13))
        late = [(alarm, round(m, 2), round(t, 2)) for alarm, m, t in times if m > LIMIT or t > LIMIT]
        self.assertEqual(late, [], "alarm, mail s, SMS s over %.0f s; all: %r" % (LIMIT, times))
