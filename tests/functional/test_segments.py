"""--segments=K: one large file fetched as K ranges at once over connections
of their own, written in place into the one file. Against nginx and a
scripted server that serves ranges itself, so that it can ignore them,
change the document between them, cut one at a random byte or stall them
while the test kills kelm (-c then continues every range from the
journal); --limit-rate over the sum, and files smaller than one range."""

import hashlib
import json
import os
import random
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from harness.rerun import run_again  # noqa: E402

SKIP_NGINX = None if nginx.available() else "nginx is not installed"
BIG = random.Random(42).randbytes(3 * 1024 * 1024 + 4321)
MEDIUM = random.Random(7).randbytes(1536 * 1024 + 17)
JOURNAL = "big.bin.kelm-segments"
PROBE = 1024 * 1024  # what the first request asks for


def parse_range(value):
    m = re.fullmatch(r"bytes=(\d+)-(\d+)", value or "")
    return (int(m.group(1)), int(m.group(2))) if m else None


class RangedFile:
    """A route serving data with ranges, an ETag and a Last-Modified, and
    faults chosen per request: answer(n, first, last) may return a Reply
    for the n-th ranged request (0 is the first) or None for the normal
    answer."""

    def __init__(self, data, etag='"v1"', answer=None):
        self.data = data
        self.etag = etag
        self.answer = answer
        self.lock = threading.Lock()
        self.ranged = 0

    def headers(self, etag=None):
        return [("ETag", etag or self.etag), ("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT")]

    def __call__(self, req):
        rng = parse_range(req.header("Range"))
        if rng is None:
            return Reply(200, self.headers(), self.data)
        first, last = rng[0], min(rng[1], len(self.data) - 1)
        with self.lock:
            n = self.ranged
            self.ranged += 1
        if self.answer:
            special = self.answer(self, n, first, last)
            if special is not None:
                return special
        return self.partial(first, last)

    def partial(self, first, last, etag=None, **kw):
        body = self.data[first:last + 1]
        headers = self.headers(etag) + [
            ("Content-Range", "bytes %d-%d/%d" % (first, last, len(self.data)))]
        return Reply(206, headers, body, **kw)


def journal(missing, etag='"v1"'):
    """A journal of BIG missing the ranges given as "START END" texts."""
    lines = ["kelm-segments 1", "length %d" % len(BIG), "validator etag " + etag]
    lines += ["missing " + m for m in missing]
    return "\n".join(lines + ["end", ""])


def scripted(route):
    return {"web": HttpServer(routes={"/big.bin": route})}


def ranges_asked(server):
    return [parse_range(r.header("Range")) for r in server.received]


def covers_every_byte(name, size):
    """Check: the ranges asked for, past the first request, cover the
    document exactly once (no byte fetched twice)."""
    def check(result):
        asked = sorted(r for r in ranges_asked(result.servers[name]) if r)
        pos = 0
        for first, last in asked:
            if first != pos:
                return "ranges %r leave a gap or overlap at %d" % (asked, pos)
            pos = last + 1
        return None if pos == size else "ranges end at %d of %d" % (pos, size)
    return check


def at_least_requests(name, n):
    def check(result):
        got = len(result.servers[name].requests)
        return None if got >= n else "%d requests, wanted at least %d" % (got, n)
    return check


def only_requests(name, n):
    def check(result):
        got = len(result.servers[name].received)
        return None if got == n else "%d requests, wanted %d" % (got, n)
    return check


def all_of(*checks):
    def check(result):
        for c in checks:
            problem = c(result)
            if problem:
                return problem
        return None
    return check


# ---- faults of the scripted server ----

def refuse_with_200(doc, n, first, last):
    # An If-Range that no longer matches: the whole (new) document.
    return Reply(200, doc.headers('"v2"'), doc.data) if n > 0 else None


def change_etag(doc, n, first, last):
    return doc.partial(first, last, etag='"v2"') if n > 0 else None


def cut_at(seed):
    rng = random.Random(seed)
    victim = rng.randrange(1, 4)
    cut = rng.randrange(1, 600000)
    def answer(doc, n, first, last):
        if n != victim:
            return None
        head = len(doc.partial(first, last).encode()) - (last + 1 - first)
        return doc.partial(first, last, cut=head + min(cut, last - first))
    return answer


def cut_short_range(doc, n, first, last):
    # The first range after the probe: its head and a few bytes, then close.
    if n == 1:
        body = doc.data[first:first + 1000]
        return Reply(206, doc.headers() + [
            ("Content-Range", "bytes %d-%d/%d" % (first, last, len(doc.data)))],
            body, content_length=last + 1 - first, close=True)
    return None


HUGE = random.Random(9).randbytes(20 * 1024 * 1024 + 5)


def slow_upper_half():
    """The first request for the upper half of the file comes slowly, every
    other at once: the fast connection steals the upper half of what the
    slow one has left."""
    slowed = []

    def answer(doc, n, first, last):
        if first > len(doc.data) // 2 and not slowed:
            slowed.append(first)
            return doc.partial(first, last, trickle=32 * 1024, pause=0.02)
        return None
    return answer


def stolen(result):
    """Check: the file is right (it is past the harness's bound on files it
    compares), and two requests run to its end from different starts (the
    slow one's and the thief's)."""
    with open(os.path.join(result.workdir, "big.bin"), "rb") as f:
        if hashlib.sha256(f.read()).digest() != hashlib.sha256(HUGE).digest():
            return "big.bin differs"
    ends = sorted(r[0] for r in ranges_asked(result.servers["web"])
                  if r and r[1] == len(HUGE) - 1)
    return None if len(ends) == 2 and ends[0] < ends[1] else "no steal: %r" % (
        ranges_asked(result.servers["web"]),)


def report_segments(n):
    def check(result):
        with open(os.path.join(result.workdir, "r.json")) as f:
            line = json.loads(f.read().splitlines()[0])
        return None if line.get("segments") == n else "report: %r" % line
    return check


def took_at_least(seconds):
    started = {}
    def during(ctx):
        started["t"] = time.monotonic()
        ctx.proc.wait(60)
        started["took"] = time.monotonic() - started["t"]
    def check(result):
        took = started.get("took", 0)
        return None if took >= seconds else "took %.2f s, the limit allows no less than %.2f" % (
            took, seconds)
    return during, check


# The whole file comes under the limit: 2 s at 768 KiB/s (a limit per
# connection would let four take half a second).
RATE_DURING, RATE_CHECK = took_at_least(len(MEDIUM) / (768 * 1024) * 0.8)


# ---- kill -9 at a seeded moment, then -c ----

class Staller(RangedFile):
    """Every range after the probe gets its head and a seeded part of its
    body, then nothing, until `free` is set: then ranges are served whole."""

    def __init__(self, data, seed, silent=False):
        super().__init__(data)
        self.rng = random.Random(seed)
        self.free = False
        self.stalled = 0
        self.silent = silent  # not even a head: the workers wait for one

    def __call__(self, req):
        rng = parse_range(req.header("Range"))
        if self.free or rng is None or rng[0] == 0:
            return super().__call__(req)
        first, last = rng[0], min(rng[1], len(self.data) - 1)
        with self.lock:
            part = self.rng.randrange(0, last + 1 - first)
            self.stalled += 1
        if self.silent:
            return Reply(raw=b"", hold=True)
        body = self.data[first:first + part]
        return Reply(206, self.headers() + [
            ("Content-Range", "bytes %d-%d/%d" % (first, last, len(self.data)))],
            body, content_length=last + 1 - first, hold=True)


def kill_case(seed, sig=signal.SIGKILL, silent=False):
    """kill -9 (or an interrupt) at a seeded moment after every range has
    come in part (or, silent, while every connection waits for its answer),
    then -c."""
    doc = Staller(BIG, seed, silent)
    delay = random.Random(seed).uniform(0, 0.6)

    def during(ctx):
        deadline = time.monotonic() + 20
        while doc.stalled < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(delay)
        ctx.proc.send_signal(sig)

    def check(result):
        journal = os.path.join(result.workdir, JOURNAL)
        if not os.path.exists(journal):
            return "no journal after the kill"
        with open(journal) as f:
            missing = [tuple(map(int, line.split()[1:])) for line in f if line.startswith("missing ")]
        server = result.servers["web"]
        before = len(server.received)
        doc.free = True
        again = run_again(result, ["-c", "--segments=4", server.url + "/big.bin"])
        # Only what the journal listed is asked for again (the first
        # request aside, which checks the document).
        for rng in [parse_range(r.header("Range")) for r in server.received[before + 1:]]:
            if not rng or not any(a <= rng[0] and rng[1] < b for a, b in missing):
                return "asked for %r, not missing in %r" % (rng, missing)
        if again.returncode != 0:
            return "the run with -c ended with %d: %s" % (again.returncode, again.stderr[-2000:])
        with open(os.path.join(result.workdir, "big.bin"), "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        if got != hashlib.sha256(BIG).hexdigest():
            return "the continued file differs"
        if os.path.exists(os.path.join(result.workdir, JOURNAL)):
            return "the journal is left behind"
        return None

    name = ("kill" if sig == signal.SIGKILL else "interrupt") + ("_silent" if silent else "")
    # An interrupt ends the stalled connections at once (the read time-out
    # is far longer than the harness waits).
    return Case("segments_%s_then_continue_seed_%d" % (name, seed),
                ["--segments=4", "--read-timeout=600", "{web.url}/big.bin"],
                servers={"web": HttpServer(routes={"/big.bin": doc})},
                during=during, status=None, files=None, check=check, timeout=30)


CASES = [
    Case("segments_nginx_four_ranges", ["--segments=4", "-d", "{web.url}/big.bin"],
         servers={"web": Nginx(files={"/big.bin": BIG})},
         files={"big.bin": BIG},
         stderr=[Contains("Length: %d (3.0M)" % len(BIG)),
                 Contains("Segment: bytes %d-" % PROBE), Contains("saved [%d/%d]" % (len(BIG), len(BIG)))],
         check=at_least_requests("web", 5), skip=SKIP_NGINX),
    Case("segments_one_changes_nothing", ["--segments=1", "{web.url}/big.bin"],
         servers={"web": Nginx(files={"/big.bin": BIG})},
         files={"big.bin": BIG},
         requests={"web": [lambda raw: b"Range: bytes" not in raw or "asked %r" % raw]},
         skip=SKIP_NGINX),
    Case("segments_continue_journal_range_ignored", ["-c", "--segments=4", "{web.url}/big.bin"],
         servers={"web": HttpServer(routes={"/big.bin": Reply(200, {"ETag": '"v1"'}, BIG)})},
         files_before={"big.bin": BIG[:5000] + bytes(20000), JOURNAL: journal(["5000 %d" % len(BIG)])},
         files={"big.bin": BIG}, check=only_requests("web", 1)),
    Case("segments_continue_journal_of_another_version", ["-c", "--segments=4", "{web.url}/big.bin"],
         servers=scripted(RangedFile(BIG, etag='"v2"')),
         files_before={"big.bin": bytes(PROBE + 5000), JOURNAL: journal(["%d %d" % (PROBE + 5000, len(BIG))])},
         files={"big.bin": BIG},
         stderr=Contains("The journal of 'big.bin' does not match the document; fetching all of it.")),
    Case("segments_continue_only_the_missing_ranges", ["-c", "--segments=4", "{web.url}/big.bin"],
         servers=scripted(RangedFile(BIG)),
         files_before={"big.bin": BIG[:2 * PROBE] + bytes(len(BIG) - 2 * PROBE),
                       JOURNAL: journal(["%d %d" % (2 * PROBE, len(BIG))])},
         files={"big.bin": BIG},
         check=lambda r: None if all(rng is None or rng[0] == 0 or rng[0] >= 2 * PROBE
                                     for rng in ranges_asked(r.servers["web"]))
         else "asked for %r" % ranges_asked(r.servers["web"])),
    Case("segments_empty_file", ["--segments=4", "{web.url}/empty"],
         servers={"web": Nginx(files={"/empty": b""})},
         files={"empty": b""}, skip=SKIP_NGINX),
    Case("segments_report_counts_them", ["--segments=3", "--report=r.json", "{web.url}/big.bin"],
         servers={"web": Nginx(files={"/big.bin": BIG})},
         files={"big.bin": BIG, "r.json": ANY}, check=report_segments(3), skip=SKIP_NGINX),
    Case("segments_exact_cover", ["--segments=4", "{web.url}/big.bin"],
         servers=scripted(RangedFile(BIG)),
         files={"big.bin": BIG}, check=covers_every_byte("web", len(BIG))),
    Case("segments_server_ignores_range", ["--segments=4", "{web.url}/big.bin"],
         servers={"web": HttpServer(routes={"/big.bin": Reply(200, {"ETag": '"v1"'}, BIG)})},
         files={"big.bin": BIG}, stderr=Absent("Ranges refused"), check=only_requests("web", 1)),
    Case("segments_document_changed_whole_answer", ["--segments=4", "{web.url}/big.bin"],
         servers=scripted(RangedFile(BIG, answer=refuse_with_200)),
         files={"big.bin": BIG}, stderr=Contains("Ranges refused")),
    Case("segments_document_changed_other_etag", ["--segments=4", "{web.url}/big.bin"],
         servers=scripted(RangedFile(BIG, answer=change_etag)),
         files={"big.bin": BIG}, stderr=Contains("Ranges refused (the document changed)")),
    Case("segments_range_cut_short", ["--segments=4", "{web.url}/big.bin"],
         servers=scripted(RangedFile(BIG, answer=cut_short_range)),
         files={"big.bin": BIG}),
    Case("segments_fast_connection_steals_from_slow_one", ["--segments=2", "{web.url}/big.bin"],
         servers=scripted(RangedFile(HUGE, answer=slow_upper_half())),
         files={"big.bin": ANY}, check=stolen),
    Case("segments_file_smaller_than_segments", ["--segments=4", "{web.url}/big.bin"],
         servers=scripted(RangedFile(b"abc")),
         files={"big.bin": b"abc"}, check=only_requests("web", 1)),
    Case("segments_limit_rate_bounds_the_sum",
         ["--segments=4", "--limit-rate=768k", "{web.url}/big.bin"],
         servers=scripted(RangedFile(MEDIUM)),
         files={"big.bin": MEDIUM}, during=RATE_DURING, check=RATE_CHECK),
] + [Case("segments_range_cut_at_random_byte_seed_%d" % seed, ["--segments=4", "{web.url}/big.bin"],
          servers=scripted(RangedFile(BIG, answer=cut_at(seed))), files={"big.bin": BIG})
     for seed in (1, 2, 3)] + [kill_case(seed) for seed in (1, 2, 3, 4)] + [
    kill_case(seed, signal.SIGTERM) for seed in (5, 6)] + [
    kill_case(7, signal.SIGTERM, silent=True)]

if __name__ == "__main__":
    sys.exit(main(CASES))
