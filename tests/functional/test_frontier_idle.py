"""A worker of a shared crawl (--frontier) with --frontier-idle waits for
seeds that come later, fetches them, and ends by itself once the crawl has
been finished for that long. Against a redis-server of the test's own on a
free loopback port.

Run: /usr/bin/python3 tests/functional/test_frontier_idle.py --kelm build/kelm
"""

from __future__ import annotations

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.http_server import HttpServer, Reply  # noqa: E402
from test_frontier import CRAWL, RUN_TIMEOUT, Env, Redis, run_tests, status  # noqa: E402


class PairSite:
    """p0 links to p1 and p2; the first of those asked for is answered
    only once the other has been asked for too, so that two workers taking
    one URL at a time fetch one each."""

    def __init__(self):
        self.other_asked = threading.Event()
        self._lock = threading.Lock()
        self._first = None
        routes = {"/p%d.html" % i: (lambda req, i=i: self.page(i)) for i in range(3)}
        self.server = HttpServer(routes=routes)

    def page(self, i: int):
        if i > 0:
            with self._lock:
                first = self._first is None
                if first:
                    self._first = i
            if first:
                self.other_asked.wait(RUN_TIMEOUT)
            else:
                self.other_asked.set()
        links = '<a href="p1.html">1</a><a href="p2.html">2</a>' if i == 0 else ""
        return Reply(200, {"Content-Type": "text/html"}, "<html>%d %s</html>\n" % (i, links))


def test_idle_worker_fetches_later_seeds(env: Env):
    redis = Redis(env.dir + "/r")
    site = PairSite()
    site.server.start()
    try:
        work = os.path.join(env.dir, "idle")
        front = "--frontier=" + redis.url("idle")
        # It joins a crawl with nothing queued yet.
        waiting = env.start(CRAWL + [front, "--frontier-idle=5"], work)
        for _ in range(2000):
            if status(env, redis, "idle")["workers"] == 1 or waiting.poll() is not None:
                break
            time.sleep(0.01)
        assert waiting.poll() is None, "the waiting worker ended before the seeds came"
        code, _, err = env.run(CRAWL + [front, "http://127.0.0.1:%d/p0.html" % site.server.port],
                               work)
        assert code == 0, err
        out, err = waiting.communicate(timeout=RUN_TIMEOUT)
        err = err.decode(errors="replace")
        assert waiting.returncode == 0, err
        fetched = [p for p in ("/p1.html", "/p2.html") if p in err]
        assert len(fetched) == 1, err
        assert sorted(r.target for r in site.server.received if r.target != "/robots.txt") == \
            ["/p0.html", "/p1.html", "/p2.html"]
        st = status(env, redis, "idle")
        assert st["done"] == 3 and st["waiting"] == 0 and st["in_flight"] == 0, st
    finally:
        site.other_asked.set()
        site.server.stop()
        redis.stop()


TESTS = [test_idle_worker_fetches_later_seeds]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
