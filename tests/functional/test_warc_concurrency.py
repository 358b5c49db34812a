"""Archives of runs with eight retrievals side by side (--parallel=8): a
crawl and an -i list, compressed, uncompressed and rolled over. Read back
by the independent reader and warcio: every record whole, each response
(or revisit) right after its own request in the same file, every URL's
pair there once, and the CDX lines at their records."""

import collections
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, main  # noqa: E402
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


def pairs_side_by_side(want):
    """want: summaries of the exchanges, each once (a multiset). Checks the
    records of every WARC file of the run."""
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

if __name__ == "__main__":
    sys.exit(main(CASES))
