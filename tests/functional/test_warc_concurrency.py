"""Archives of runs with eight retrievals side by side (--parallel=8): a
crawl and an -i list, compressed, uncompressed and rolled over. Read back
by the independent reader and warcio: every record whole, each response
(or revisit) right after its own request in the same file, every URL's
pair there once, and the CDX lines at their records."""

import collections
import hashlib
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, Contains, main  # noqa: E402
from harness import warc_reader as wr  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.warc_cases import TAIL, summary  # noqa: E402

PAGES = 40
BIG = [4, 17, 29]  # pages past the deflater's block, several blocks each


TARGET = b"where /moved leads\n"


def body(i):
    size = 700000 + i if i in BIG else 200 + 613 * (i % 11)
    return hashlib.shake_256(b"page %d" % i).hexdigest(size // 2).encode()[:size]


def site():
    links = "".join('<a href="/p%d">%d</a> ' % (i, i) for i in range(PAGES))
    index = ("<html><body>%s<a href=\"/missing\">gone</a> <a href=\"/moved\">moved</a>"
             "</body></html>" % links).encode()
    routes = {"/index.html": Reply(200, {"Content-Type": "text/html"}, index),
              "/moved": Reply(301, {"Location": "/target"}),
              "/target": Reply(200, {"Content-Type": "text/plain"}, TARGET)}
    for i in range(PAGES):
        routes["/p%d" % i] = Reply(200, {"Content-Type": "text/plain"}, body(i))
    return HttpServer(routes=routes), index


def pairs_side_by_side(want, lone=(), extra=None):
    """want: summaries of the exchanges, each once (a multiset); lone: the
    requests that got no response record. Checks the records of every WARC
    file of the run, then extra(workdir) -> problems."""
    def check(result):
        names, recs, errors = wr.read_dir(result.workdir)
        errors += wr.compare_with_warcio(result.workdir, names, recs)
        got = collections.Counter()
        for i, rec in enumerate(recs):
            if rec.type not in ("response", "revisit"):
                continue
            req = recs[i - 1]
            if (req.type != "request" or req.file != rec.file
                    or req.get("WARC-Record-ID") != rec.get("WARC-Concurrent-To")):
                errors.append("%s@%d: %s not right after its request (after %s)"
                              % (os.path.basename(rec.file), rec.offset, summary(rec),
                                 summary(req)))
            got[summary(req)] += 1
            got[summary(rec)] += 1
        answered = {r.get("WARC-Concurrent-To") for r in recs}
        alone = collections.Counter(summary(r) for r in recs
                                    if r.type == "request"
                                    and r.get("WARC-Record-ID") not in answered)
        if alone != collections.Counter(lone):
            errors.append("requests without a response %s, expected %s"
                          % (sorted(alone.elements()), sorted(lone)))
        tail = [summary(r) for r in recs[-len(TAIL):]]
        if tail != TAIL:
            errors.append("archive ends with %s, expected %s" % (tail, TAIL))
        if got != collections.Counter(want):
            errors.append("exchanges %s\n  expected %s"
                          % (sorted((got - collections.Counter(want)).elements()),
                             sorted((collections.Counter(want) - got).elements())))
        headers, entries, errs = wr.read_cdx(os.path.join(result.workdir, "out.cdx"))
        errors += errs + wr.check_cdx(entries, result.workdir)
        errors += wr.compare_cdx_with_warcio(entries, result.workdir)
        responses = sum(1 for r in recs if r.type in ("response", "revisit"))
        if (headers, len(entries)) != (1, responses):
            errors.append("CDX has %d header lines and %d entries, expected 1 and %d"
                          % (headers, len(entries), responses))
        if extra:
            errors += extra(result.workdir)
        return "\n".join(errors) or None
    return check


def exchange(status, path):
    return ["request GET %s" % path, "response %d %s" % (status, path)]


CRAWLED = (exchange(200, "/index.html") + exchange(404, "/missing") + exchange(301, "/moved")
           + exchange(200, "/target"))
for _i in range(PAGES):
    CRAWLED += exchange(200, "/p%d" % _i)
LISTED = [x for _i in range(PAGES) for x in exchange(200, "/p%d" % _i)]

# name, archive options, crawl (else the -i list)
RUNS = [
    ("crawl_compressed", [], True),
    ("crawl_uncompressed", ["--no-warc-compression"], True),
    ("crawl_rolled_over", ["--warc-max-size=300k"], True),
    ("list_compressed", [], False),
    ("list_uncompressed_rolled_over", ["--no-warc-compression", "--warc-max-size=500k"], False),
]

CASES = []
for name, archive_args, crawl in RUNS:
    server, index = site()
    files = {"p%d" % i: body(i) for i in range(PAGES)}
    files["out.cdx"] = ANY
    if crawl:
        args = ["-r", "-l", "1", "-nd", "-e", "robots=off", "{web.url}/index.html"]
        files["index.html"] = index
        files["moved"] = TARGET  # saved under the name linked
    else:
        args = ["-i", "list"]
        files["list"] = ANY
    extension = ".warc" if "--no-warc-compression" in archive_args else ".warc.gz"
    if any(a.startswith("--warc-max-size") for a in archive_args):
        # Numbered files and the metadata's; how many depends on the order.
        files_expected = None
    else:
        files["out" + extension] = ANY
        files_expected = files
    CASES.append(Case(
        "parallel_" + name,
        ["--parallel=8", "--warc-file=out", "--warc-cdx"] + archive_args + args,
        servers={"web": server},
        files_before={} if crawl else {
            "list": "".join("{web.url}/p%d\n" % i for i in range(PAGES))},
        status=8 if crawl else 0,  # the crawl's 404
        files=files_expected,
        check=pairs_side_by_side(CRAWLED if crawl else LISTED)))



# Eight bodies cut off by SIGINT while all eight are in flight, after four
# whole pages: the archive keeps the whole pairs and the eight requests
# (whole records), then its metadata; the index names what is whole; every
# report line is whole.
SLOW, SENT = 8, 150000


def slow_site():
    routes = {}
    for i in range(4):
        routes["/w%d" % i] = Reply(200, {"Content-Type": "text/plain"}, body(i))
    for i in range(SLOW):
        routes["/s%d" % i] = Reply(200, {"Content-Type": "application/octet-stream"},
                                   hashlib.shake_256(b"slow %d" % i).digest(SENT),
                                   content_length=2 * SENT, hold=True)
    return HttpServer(routes=routes)


def signal_when_all_slow_held(ctx):
    deadline = time.monotonic() + 60
    paths = [os.path.join(ctx.workdir, "s%d" % i) for i in range(SLOW)]
    while not all(os.path.exists(p) and os.path.getsize(p) >= SENT for p in paths):
        if ctx.proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("kelm never held every slow body")
        time.sleep(0.02)
    ctx.proc.send_signal(signal.SIGINT)


def report_whole(workdir):
    with open(os.path.join(workdir, "report.json")) as f:
        lines = [json.loads(line) for line in f]
    got = sorted((r["url"].rsplit("/", 1)[1], r["result"]) for r in lines)
    want = sorted([("w%d" % i, "ok") for i in range(4)]
                  + [("s%d" % i, "interrupted") for i in range(SLOW)])
    return [] if got == want else ["report %s, expected %s" % (got, want)]


CASES.append(Case(
    "parallel_interrupted_with_eight_in_flight",
    ["--parallel=8", "--warc-file=out", "--warc-cdx", "--report=report.json", "-i", "list"],
    servers={"web": slow_site()},
    files_before={"list": "".join("{web.url}/w%d\n" % i for i in range(4))
                  + "".join("{web.url}/s%d\n" % i for i in range(SLOW))},
    during=signal_when_all_slow_held,
    status=128 + signal.SIGINT,
    stderr=Contains("SIGINT received: stopped; what was whole is kept."),
    check=pairs_side_by_side([x for i in range(4) for x in exchange(200, "/w%d" % i)],
                             lone=["request GET /s%d" % i for i in range(SLOW)],
                             extra=report_whole)))

if __name__ == "__main__":
    sys.exit(main(CASES))
