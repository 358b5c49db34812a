"""Workers of a shared crawl (--frontier) that run several retrievals at
once (--parallel), against a redis-server of the test's own on a free
loopback port.

- 2 workers of --parallel=4 save, ask for and archive what one plain crawl
  does, each page once.
- A worker of --parallel=4 stopped while it holds four leases, by SIGKILL
  (the leases run out) or SIGINT (it gives them back): the four go back to
  the queue and the next worker fetches them; nothing is lost, and only
  those four pages are asked for twice.

Run: /usr/bin/python3 tests/functional/test_frontier_parallel.py --kelm build/kelm
"""

from __future__ import annotations

import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.http_server import HttpServer, Reply  # noqa: E402
from test_frontier import (BIG_SITE, CRAWL, RUN_TIMEOUT, Env, Redis, check_workers,  # noqa: E402
                           run_tests, single_run, status)

PARALLEL = ["--parallel=4", "--parallel-per-host=4"]


def test_parallel_workers_share_the_crawl(env: Env):
    files, requests = single_run(env, BIG_SITE)
    check_workers(env, 2, files, requests, PARALLEL)


class FanSite:
    """One host: p0 links to p1 ... p`fan`; the first `held` of those asked
    for wait, each, for `released` before they are answered."""

    def __init__(self, fan: int, held: int):
        self.fan = fan
        self.held = held
        self.all_held = threading.Event()
        self.released = threading.Event()
        self._lock = threading.Lock()
        self._holding = 0
        routes = {"/p%d.html" % i: (lambda req, i=i: self.page(i)) for i in range(fan + 1)}
        self.server = HttpServer(routes=routes)

    def page(self, i: int):
        if i > 0:
            with self._lock:
                hold = self._holding < self.held
                self._holding += hold
                if self._holding == self.held:
                    self.all_held.set()
            if hold:
                self.released.wait(RUN_TIMEOUT)
        links = "".join('<a href="p%d.html">x</a>' % j for j in range(1, self.fan + 1)) \
            if i == 0 else ""
        return Reply(200, {"Content-Type": "text/html"}, "<html>%d %s</html>\n" % (i, links))

    def requests(self) -> list[str]:
        return [r.target for r in self.server.received if r.target != "/robots.txt"]


def test_stopped_parallel_worker_loses_nothing(env: Env):
    for sig, reclaimed in ((signal.SIGKILL, 4), (signal.SIGINT, 0)):
        check_stopped_worker(env, sig, reclaimed)


def check_stopped_worker(env: Env, sig: int, reclaimed: int):
    redis = Redis(env.dir + "/r%d" % sig)
    site = FanSite(fan=12, held=4)
    site.server.start()
    try:
        work = os.path.join(env.dir, "stopped%d" % sig)
        front = ["--frontier=" + redis.url("pk"), "--frontier-lease=1"] + PARALLEL
        base = "http://127.0.0.1:%d" % site.server.port
        stopped = env.start(CRAWL + front + [base + "/p0.html"], work)
        assert site.all_held.wait(RUN_TIMEOUT), "the worker never held four pages at once"
        # The held answers are not sent before the worker has stopped.
        stopped.send_signal(sig)
        stopped.communicate(timeout=RUN_TIMEOUT)
        if sig == signal.SIGINT:
            st = status(env, redis, "pk")
            assert st["in_flight"] == 0 and st["waiting"] >= 4, st
        site.released.set()
        code, _, err = env.run(CRAWL + front, work)
        assert code == 0, err
        pages = ["/p%d.html" % i for i in range(site.fan + 1)]
        saved = sorted("/" + f for f in os.listdir(os.path.join(work, "127.0.0.1:%d" %
                                                                site.server.port)))
        assert saved == sorted(pages), saved
        seen = site.requests()
        assert sorted(set(seen)) == sorted(pages), seen
        twice = [p for p in set(seen) if seen.count(p) > 1]
        assert len(twice) == 4 and all(seen.count(p) == 2 for p in twice), seen
        assert status(env, redis, "pk")["reclaimed"] == reclaimed, sig
    finally:
        site.released.set()
        site.server.stop()
        redis.stop()


TESTS = [test_parallel_workers_share_the_crawl, test_stopped_parallel_worker_loses_nothing]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
