"""Crawling with many workers (--frontier): several kelm processes share one
crawl through a redis-server of the test's own (loopback, a free port, no
persistence unless a test restarts it) over a generated site on three hosts.

- 1, 2 and 4 workers in one tree (2,001 pages) save the same files and ask
  for the same pages as one plain crawl, each page once; each worker
  writes its own WARC, CDX and report, and together they name each page
  once.
- A worker killed with SIGKILL mid-crawl loses nothing: its lease, renewed
  while it lived, runs out and another worker fetches its URL (the only
  page asked for twice); one stopped by SIGINT gives its lease back.
- -Q ends one worker, not the crawl; Redis restarted with its append-only
  file mid-crawl is reconnected to; Redis gone for longer than the lease
  ends the worker with status 4; rediss:// with a password.
- Seeds from -i; a worker whose rules differ from the crawl's is refused,
  naming the setting; --frontier-status prints JSON; the Crawl-delay a
  worker found is in the shared state; -k is refused.

Run: /usr/bin/python3 tests/functional/test_frontier.py --kelm build/kelm
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.runner import pinned_environment  # noqa: E402
from harness.tls import Pki  # noqa: E402

# The site of the workers' test: 2,001 pages on three hosts; the other
# tests use a smaller one.
BIG_SITE = 667
PAGES_PER_HOST = 40
RUN_TIMEOUT = 120


def free_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Redis:
    """redis-server on 127.0.0.1:<free port>, its files in a temporary
    directory; ready once it answers PING."""

    def __init__(self, workdir: str, appendonly: bool = False, tls=None, password: str = ""):
        self.dir = os.path.join(workdir, "redis")
        os.makedirs(self.dir)
        self.port = free_port()
        self.appendonly = appendonly
        self.tls = tls  # (leaf, ca): TLS only, with the leaf's certificate
        self.password = password
        self.start()

    def start(self):
        args = ["--bind", "127.0.0.1", "--save", "", "--dir", self.dir]
        args += ["--appendonly", "yes", "--appendfsync", "always"] if self.appendonly \
            else ["--appendonly", "no"]
        if self.tls:
            leaf, ca = self.tls
            args += ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file", leaf.cert,
                     "--tls-key-file", leaf.key, "--tls-ca-cert-file", ca.cert,
                     "--tls-auth-clients", "no"]
        else:
            args += ["--port", str(self.port)]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(["redis-server"] + args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if self.tls:
                        context = ssl.create_default_context(cafile=self.tls[1].cert)
                        s = context.wrap_socket(s, server_hostname="localhost")
                    s.sendall(b"PING\r\n")
                    if s.recv(64).startswith((b"+PONG", b"-NOAUTH")):
                        return
            except OSError:
                time.sleep(0.025)
        raise RuntimeError("redis-server did not start")

    def url(self, name: str) -> str:
        credentials = ":%s@" % self.password if self.password else ""
        if self.tls:
            return "rediss://%slocalhost:%d/%s" % (credentials, self.port, name)
        return "redis://%s127.0.0.1:%d/%s" % (credentials, self.port, name)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Site:
    """Three hosts (three ports) of `pages` pages each. Page i of a
    host links to pages i+1 and 2i of its host and to page i of the next
    host, and to a style sheet with an image; robots.txt forbids /private/,
    which the pages link to."""

    def __init__(self, hold: str | None = None, crawl_delay: str = "",
                 pages: int = PAGES_PER_HOST):
        self.pages = pages
        targets = ["/robots.txt", "/style.css", "/bg.png", "/moved.html", "/target.html",
                   "/links-target.html"] + [
            "/p%d.html" % i for i in range(pages)]
        self.servers = [HttpServer(routes={t: (lambda req, h=h: self.route(h, req)) for t in targets})
                        for h in range(3)]
        self.hold = hold  # a target whose first request waits for `released`
        self.crawl_delay = crawl_delay  # in the robots file of the second host
        self.held = threading.Event()
        self.released = threading.Event()
        self._lock = threading.Lock()
        self._held_once = False

    def start(self):
        for s in self.servers:
            s.start()

    def stop(self):
        self.released.set()
        for s in self.servers:
            s.stop()

    def base(self, host: int) -> str:
        return "http://127.0.0.1:%d" % self.servers[host % 3].port

    def route(self, host: int, req):
        target = req.target
        if target == "/robots.txt":
            delay = "Crawl-delay: %s\n" % self.crawl_delay if host == 1 and self.crawl_delay else ""
            return Reply(200, {"Content-Type": "text/plain"},
                         "User-agent: *\nDisallow: /private/\n" + delay)
        if target == self.hold:
            with self._lock:
                first = not self._held_once
                self._held_once = True
            if first:
                self.held.set()
                self.released.wait(RUN_TIMEOUT)
        if target == "/moved.html":
            return Reply(301, {"Location": "%s/target.html" % self.base(host)}, "moved")
        if target == "/target.html":
            return Reply(200, {"Content-Type": "text/html"}, "<html>target</html>\n")
        if target == "/links-target.html":
            return Reply(200, {"Content-Type": "text/html"},
                         '<html><a href="target.html">t</a></html>\n')
        if target == "/style.css":
            return Reply(200, {"Content-Type": "text/css"}, "body { background: url(bg.png) }\n")
        if target == "/bg.png":
            return Reply(200, {"Content-Type": "image/png"}, b"\x89PNG fake")
        if target.startswith("/p") and target.endswith(".html"):
            try:
                i = int(target[2:-5])
            except ValueError:
                return Reply(404, body="no")
            if not 0 <= i < self.pages:
                return Reply(404, body="no")
            links = ["p%d.html" % ((i + 1) % self.pages), "p%d.html" % (2 * i % self.pages),
                     "%s/p%d.html" % (self.base(host + 1), i), "/private/x.html"]
            body = ('<html><head><link rel="stylesheet" href="/style.css"></head><body>%s</body>'
                    "</html>\n" % "".join('<a href="%s">x</a>' % l for l in links))
            return Reply(200, {"Content-Type": "text/html"}, body)
        return Reply(404, body="no")

    def normalize(self, text):
        """text with each host's address replaced by its number: the ports
        differ from one site to the next."""
        for i, s in enumerate(self.servers):
            address = "127.0.0.1:%d" % s.port
            text = (text.replace(address.encode(), b"host%d" % i) if isinstance(text, bytes)
                    else text.replace(address, "host%d" % i))
        return text

    def page_requests(self) -> list[str]:
        """Every request but robots.txt, as "hostN TARGET"."""
        out = []
        for i, s in enumerate(self.servers):
            out += ["host%d%s" % (i, r.target) for r in s.received if r.target != "/robots.txt"]
        return out


class Worker:
    """A kelm process whose output goes to files: a worker blocked on a full
    pipe would hold its lease (renewed) and the others would wait for it."""

    def __init__(self, argv: list[str], cwd: str, env: dict, scratch: str):
        self.out = tempfile.TemporaryFile(dir=scratch)
        self.err = tempfile.TemporaryFile(dir=scratch)
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)

    @property
    def returncode(self):
        return self.proc.returncode

    def poll(self):
        return self.proc.poll()

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def communicate(self, timeout=None) -> tuple[bytes, bytes]:
        self.proc.wait(timeout)
        got = []
        for f in (self.out, self.err):
            f.seek(0)
            got.append(f.read())
            f.close()
        return got[0], got[1]


class Env:
    """A fresh directory with a home, an empty system startup file and the
    pinned environment of the harness."""

    def __init__(self, kelm: str):
        self.kelm = kelm
        self.dir = tempfile.mkdtemp(prefix="kelm-frontier-")
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        rc = os.path.join(self.dir, "system-kelmrc")
        open(rc, "w").close()
        self.env = pinned_environment(home, rc, {})

    def start(self, args: list[str], cwd: str) -> "Worker":
        os.makedirs(cwd, exist_ok=True)
        return Worker([self.kelm] + args, cwd, self.env, self.dir)

    def run(self, args: list[str], cwd: str) -> tuple[int, str, str]:
        p = self.start(args, cwd)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def tree(root: str, site: Site) -> dict:
    """The saved pages (not the archives), hosts numbered."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            rel = os.path.relpath(os.path.join(d, f), root)
            if rel.startswith("127.0.0.1"):
                with open(os.path.join(d, f), "rb") as fh:
                    out[site.normalize(rel)] = site.normalize(fh.read())
    return out


CRAWL = ["-r", "-l", "inf", "-H", "-nv"]


def status(env: Env, redis: Redis, name: str) -> dict:
    code, out, err = env.run(["--frontier=" + redis.url(name), "--frontier-status"], env.dir)
    assert code == 0 and err == "", err
    return json.loads(out)


def wait_until_seeded(env: Env, redis: Redis, name: str, seeder: subprocess.Popen):
    # Joiners start once the crawl has a URL: before, they would find it
    # done. Bounded: the seeder ends long before.
    for _ in range(2000):
        if status(env, redis, name)["queued"] > 0 or seeder.poll() is not None:
            return
        time.sleep(0.01)


def single_run(env: Env, pages: int = PAGES_PER_HOST) -> tuple[dict, list[str]]:
    site = Site(pages=pages)
    site.start()
    try:
        work = os.path.join(env.dir, "single")
        code, _, err = env.run(CRAWL + [site.base(0) + "/p0.html"], work)
        assert code == 0, err
        return tree(work, site), sorted(site.page_requests())
    finally:
        site.stop()


def check_workers(env: Env, count: int, expected_files: dict, expected_requests: list[str],
                  extra: list[str] = []):
    """count workers, each given extra, crawl the big site: together they
    save and archive what one plain crawl does, each page once."""
    redis = Redis(env.dir + "/r%d" % count)
    site = Site(pages=BIG_SITE)
    site.start()
    try:
        name = "c%d" % count
        work = os.path.join(env.dir, "workers%d" % count)
        front = "--frontier=" + redis.url(name)
        archive = ["--warc-file=crawl", "--warc-cdx", "--no-warc-keep-log",
                   "--report=urls.jsonl"] + extra
        seeder = env.start(CRAWL + archive + [front, site.base(0) + "/p0.html"], work)
        wait_until_seeded(env, redis, name, seeder)
        joiners = [env.start(CRAWL + archive + [front], work) for _ in range(count - 1)]
        for p in [seeder] + joiners:
            out, err = p.communicate(timeout=RUN_TIMEOUT)
            assert p.returncode == 0, err.decode(errors="replace")
        requests = sorted(site.page_requests())
        assert requests == expected_requests, "requests differ: %s" % (
            sorted(set(requests) ^ set(expected_requests)) or "some twice")
        got = tree(work, site)
        assert got == expected_files, "files differ: %s" % sorted(set(got) ^ set(expected_files))
        names = sorted(f for f in os.listdir(work) if f.startswith("crawl"))
        assert names == sorted(["crawl-%s-%d.%s" % (name, i, ext) for i in range(1, count + 1)
                                for ext in ("cdx", "warc.gz")]), names
        reported = []
        for i in range(1, count + 1):
            with open(os.path.join(work, "urls-%s-%d.jsonl" % (name, i))) as fh:
                lines = [json.loads(l) for l in fh]
                reported += [site.normalize(l["url"]) for l in lines if l["skipped"] is None]
        assert sorted(r for r in reported if not r.endswith("/robots.txt")) == sorted(
            "http://" + r for r in expected_requests), "reports differ"
        archived = []
        for f in names:
            if f.endswith(".cdx"):
                with open(os.path.join(work, f)) as fh:
                    lines = fh.read().splitlines()[1:]
                archived += [site.normalize(l.split(" ")[2]) for l in lines
                             if "/robots.txt" not in l.split(" ")[2]]
        assert sorted(archived) == sorted("http://" + r for r in expected_requests), \
            "CDX differs: %s" % sorted(set(archived) ^ set("http://" + r for r in expected_requests))
        st = status(env, redis, name)
        assert st["done"] + st["failed"] == len(expected_requests) and st["in_flight"] == 0 \
            and st["waiting"] == 0 and st["workers"] == count, st
    finally:
        site.stop()
        redis.stop()


def test_workers_share_the_crawl(env: Env):
    files, requests = single_run(env, BIG_SITE)
    assert len(requests) == 3 * BIG_SITE + 6, len(requests)
    assert len(requests) == len(set(requests))
    for count in (1, 2, 4):
        check_workers(env, count, files, requests)


def lease_end(redis: Redis, name: str) -> int:
    """When the one lease of the crawl runs out (server milliseconds)."""
    out = subprocess.run(["redis-cli", "-p", str(redis.port), "ZRANGE", "kelm:%s:leases" % name,
                          "0", "-1", "WITHSCORES"], capture_output=True, text=True,
                         timeout=60).stdout.split()
    return int(out[-1])


def test_stopped_worker_loses_nothing(env: Env):
    """SIGKILL: the lease runs out and the URL goes back; SIGINT: the worker
    gives its lease back as it stops."""
    files, requests = single_run(env)
    for sig, reclaimed in ((signal.SIGKILL, 1), (signal.SIGINT, 0)):
        redis = Redis(env.dir + "/r%d" % sig)
        hold = "/p7.html"
        site = Site(hold=hold)
        site.start()
        try:
            work = os.path.join(env.dir, "stopped%d" % sig)
            front = ["--frontier=" + redis.url("k"), "--frontier-lease=1"]
            stopped = env.start(CRAWL + front + [site.base(0) + "/p0.html"], work)
            assert site.held.wait(RUN_TIMEOUT), "the held page was never asked for"
            if sig == signal.SIGKILL:
                # While the page is fetched its lease is renewed: its end moves on.
                first = lease_end(redis, "k")
                for _ in range(300):
                    if lease_end(redis, "k") != first:
                        break
                    time.sleep(0.1)
                assert lease_end(redis, "k") > first, "the lease was not renewed"
            # The held answer is not sent before the worker has stopped.
            stopped.send_signal(sig)
            stopped.communicate(timeout=RUN_TIMEOUT)
            site.released.set()
            code, _, err = env.run(CRAWL + front, work)
            assert code == 0, err
            got = tree(work, site)
            assert got == files, "files differ: %s" % sorted(set(got) ^ set(files))
            seen = site.page_requests()
            twice = sorted({r for r in seen if seen.count(r) > 1})
            assert twice == ["host0" + hold], twice
            assert sorted(set(seen)) == requests
            assert status(env, redis, "k")["reclaimed"] == reclaimed, sig
        finally:
            site.stop()
            redis.stop()


def test_quota_ends_one_worker_not_the_crawl(env: Env):
    files, requests = single_run(env)
    redis = Redis(env.dir + "/r")
    site = Site()
    site.start()
    try:
        work = os.path.join(env.dir, "quota")
        front = "--frontier=" + redis.url("q")
        code, _, err = env.run(CRAWL + ["-Q", "1000", front, site.base(0) + "/p0.html"], work)
        assert code == 0 and "Download quota of 1000 EXCEEDED!" in err, (code, err)
        st = status(env, redis, "q")
        assert st["waiting"] > 0 and st["in_flight"] == 0, st
        code, _, err = env.run(CRAWL + [front], work)
        assert code == 0, err
        assert tree(work, site) == files
        assert sorted(site.page_requests()) == requests
    finally:
        site.stop()
        redis.stop()


def test_redis_restart_mid_crawl(env: Env):
    files, requests = single_run(env)
    redis = Redis(env.dir + "/r", appendonly=True)
    hold = "/p5.html"
    site = Site(hold=hold)
    site.start()
    try:
        work = os.path.join(env.dir, "restart")
        front = ["--frontier=" + redis.url("rs")]
        worker = env.start(CRAWL + front + [site.base(0) + "/p0.html"], work)
        assert site.held.wait(RUN_TIMEOUT), "the held page was never asked for"
        # Redis goes away while the page is fetched and comes back with its
        # append-only file: the worker reconnects, records it and goes on.
        redis.stop()
        redis.start()
        site.released.set()
        out, err = worker.communicate(timeout=RUN_TIMEOUT)
        err = err.decode(errors="replace")
        assert worker.returncode == 0, err
        assert "Lost the connection to Redis" in err, err
        assert tree(work, site) == files
        assert sorted(site.page_requests()) == requests
    finally:
        site.stop()
        redis.stop()


def test_redis_gone_for_longer_than_the_lease(env: Env):
    redis = Redis(env.dir + "/r")
    site = Site(hold="/p3.html")
    site.start()
    try:
        work = os.path.join(env.dir, "gone")
        worker = env.start(CRAWL + ["--frontier=" + redis.url("g"), "--frontier-lease=1",
                                    site.base(0) + "/p0.html"], work)
        assert site.held.wait(RUN_TIMEOUT), "the held page was never asked for"
        redis.stop()
        site.released.set()
        out, err = worker.communicate(timeout=RUN_TIMEOUT)
        err = err.decode(errors="replace")
        assert worker.returncode == 4, (worker.returncode, err)
        assert "could not be reached for 1.0 seconds: this worker stops." in err, err
        # What it held is saved; nothing was taken after.
        assert os.path.exists(os.path.join(work, "127.0.0.1:%d" % site.servers[0].port, "p3.html"))
        held_at = [r.arrived for r in site.servers[0].received if r.target == "/p3.html"]
        assert len(held_at) == 1
        assert all(r.arrived <= held_at[0] for srv in site.servers for r in srv.received)
    finally:
        site.stop()
        redis.stop()


def test_tls_with_password(env: Env):
    pki = Pki()
    if pki.error:
        raise RuntimeError(pki.error)
    leaf = pki.leaf("redis", sans="DNS:localhost,IP:127.0.0.1")
    redis = Redis(env.dir + "/r", tls=(leaf, pki.ca), password="s3cret")
    site = Site()
    site.start()
    try:
        work = os.path.join(env.dir, "tls")
        front = "--frontier=" + redis.url("tls")
        # An unknown issuer is refused like an HTTPS server's.
        code, _, err = env.run(["-r", "-l", "1", "-nv", front, site.base(0) + "/p0.html"], work)
        assert code == 1 and "cannot reach Redis" in err, (code, err)
        assert site.page_requests() == []
        code, _, err = env.run(["-r", "-l", "1", "-nv", "--ca-certificate=" + pki.ca.cert, front,
                                site.base(0) + "/p0.html"], work)
        assert code == 0, err
        assert len(site.page_requests()) == 4, site.page_requests()
        wrong = front.replace("s3cret", "wrong")
        code, _, err = env.run(["-r", "-l", "1", "-nv", "--ca-certificate=" + pki.ca.cert, wrong],
                               work)
        assert code == 1 and "WRONGPASS" in err, (code, err)
    finally:
        site.stop()
        redis.stop()


def test_seeds_from_an_input_list(env: Env):
    redis = Redis(env.dir + "/r")
    site = Site()
    site.start()
    try:
        work = os.path.join(env.dir, "list")
        os.makedirs(work)
        with open(os.path.join(work, "seeds.txt"), "w") as f:
            f.write("%s/p3.html\n%s/p5.html\n" % (site.base(0), site.base(2)))
        code, _, err = env.run(["-r", "-l", "1", "-nv", "-i", "seeds.txt",
                                "--frontier=" + redis.url("in")], work)
        assert code == 0, err
        # Each seed and what it links to, once (the hosts differ by port
        # alone: the same host name).
        seen = site.page_requests()
        assert sorted(seen) == ["host0/p3.html", "host0/p4.html", "host0/p5.html",
                                "host0/p6.html", "host0/style.css", "host1/p3.html",
                                "host2/p10.html", "host2/p5.html", "host2/p6.html",
                                "host2/style.css"], seen
        code, _, err = env.run(["-r", "-i", "http://h/seeds.txt", "--frontier=" + redis.url("in")],
                               work)
        assert code == 1 and "from a local file" in err, err
    finally:
        site.stop()
        redis.stop()


def test_redirection_target_is_seen(env: Env):
    """A redirection's target, fetched by one worker, is not queued again
    when another worker finds a link to it."""
    redis = Redis(env.dir + "/r")
    site = Site()
    site.start()
    try:
        work = os.path.join(env.dir, "redirect")
        front = "--frontier=" + redis.url("rd")
        for seed in ("/moved.html", "/links-target.html"):
            code, _, err = env.run(["-r", "-l", "1", "-nv", front, site.base(0) + seed], work)
            assert code == 0, err
        assert sorted(site.page_requests()) == [
            "host0/links-target.html", "host0/moved.html", "host0/target.html"], \
            site.page_requests()
    finally:
        site.stop()
        redis.stop()


def test_other_rules_refused_by_name(env: Env):
    redis = Redis(env.dir + "/r")
    site = Site()
    site.start()
    try:
        work = os.path.join(env.dir, "rules")
        front = "--frontier=" + redis.url("rules")
        code, _, err = env.run(["-r", "-l", "1", "-nv", front, site.base(0) + "/p0.html"], work)
        assert code == 0, err
        before = len(site.page_requests())
        code, _, err = env.run(["-r", "-l", "2", "-nv", front], work)
        assert code == 1, (code, err)
        assert "the crawl 'rules' was started with other rules: the setting " \
               "'reclevel' differs" in err, err
        assert len(site.page_requests()) == before
        code, _, err = env.run(["-r", "-l", "1", "-nv", "--reject-regex=x", front], work)
        assert code == 1 and "'rejectregex' differs" in err, err
    finally:
        site.stop()
        redis.stop()


def test_status_is_json_and_crawl_delay_shared(env: Env):
    redis = Redis(env.dir + "/r")
    site = Site(crawl_delay="0.02")
    site.start()
    try:
        work = os.path.join(env.dir, "status")
        front = "--frontier=" + redis.url("st")
        code, _, err = env.run(["-r", "-l", "1", "-nv", front, site.base(0) + "/p0.html"], work)
        assert code == 0, err
        st = status(env, redis, "st")
        # p0, style.css, p1 and the page of the next host (p0 links p0 itself).
        assert st == {"crawl": "st", "queued": 4, "waiting": 0, "in_flight": 0, "done": 4,
                      "failed": 0, "bytes": st["bytes"], "reclaimed": 0, "workers": 1,
                      "busiest_hosts": []}, st
        assert st["bytes"] > 0
        delays = subprocess.run(["redis-cli", "-p", str(redis.port), "HGETALL", "kelm:st:delay"],
                                capture_output=True, text=True, timeout=60).stdout.split()
        assert delays == ["127.0.0.1:%d" % site.servers[1].port, "20"], delays
    finally:
        site.stop()
        redis.stop()


def test_convert_links_refused(env: Env):
    code, out, err = env.run(["-r", "-k", "--frontier=redis://127.0.0.1:1/x", "http://h/"],
                             env.dir)
    assert code == 1, (code, err)
    assert "--frontier cannot convert links (-k)" in err, err
    code, out, err = env.run(["--frontier=redis://127.0.0.1:1/x", "http://h/"], env.dir)
    assert code == 1 and "give -r" in err, err
    code, out, err = env.run(["-r", "--frontier=http://h/x"], env.dir)
    assert code == 1 and "redis://" in err, err


TESTS = [test_workers_share_the_crawl, test_stopped_worker_loses_nothing,
         test_quota_ends_one_worker_not_the_crawl, test_redis_restart_mid_crawl,
         test_redis_gone_for_longer_than_the_lease, test_tls_with_password,
         test_seeds_from_an_input_list, test_redirection_target_is_seen,
         test_other_rules_refused_by_name,
         test_status_is_json_and_crawl_delay_shared, test_convert_links_refused]


def run_tests(tests) -> int:
    """Runs tests (each in a fresh Env) as the command line asks."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelm", required=True)
    parser.add_argument("-k", dest="pattern")
    parser.add_argument("-v", dest="verbose", action="store_true")
    parser.add_argument("--keep", action="store_true")
    opts = parser.parse_args()
    passed = failed = 0
    for test in tests:
        if opts.pattern and opts.pattern not in test.__name__:
            continue
        env = Env(os.path.abspath(opts.kelm))
        try:
            test(env)
            passed += 1
            if opts.verbose:
                print("PASS %s" % test.__name__)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failed += 1
            print("FAIL %s: %s: %s" % (test.__name__, type(e).__name__, e))
        finally:
            if opts.keep:
                print("kept %s" % env.dir)
            else:
                env.cleanup()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
