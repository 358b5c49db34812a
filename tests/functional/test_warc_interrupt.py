"""A run stopped by SIGINT or SIGTERM in the middle of a body: the archive
ends with its last whole record and its metadata records, the index lists
what is whole, the partial file stays for -c, the report has whole lines
and the status is that of a run the signal ended (128 + its number). A
second signal ends the run at once. Read back by the independent reader
and warcio."""

import hashlib
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, FIFO, Case, Contains, main  # noqa: E402
from harness.http_server import HttpServer, Hold, Recv, Send  # noqa: E402
from harness.warc_cases import TAIL, all_record_checks, archive, exchange  # noqa: E402

FIRST = b"<html>a whole page <a href=\"/slow\">and a slow one</a></html>\n"


def body(n, seed):
    return hashlib.shake_256(seed).digest(n)


def slow_server(size, sent):
    """/first whole; /slow announces size bytes, sends sent of them and
    holds the connection."""
    data = body(size, b"slow")
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" \
           b"Content-Length: %d\r\n\r\n" % size
    first = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s" % (
        len(FIRST), FIRST)
    # Both on the one kept-alive connection.
    return HttpServer(scripts=[[Recv(), Send(first), Recv(), Send(head + data[:sent]),
                                Hold()]]), data


def signal_when_file_has(name, size, sig, times=1):
    """Waits until the local file holds size bytes (kelm is inside the
    body), then sends sig."""
    def during(ctx):
        path = os.path.join(ctx.workdir, name)
        deadline = time.monotonic() + 30
        while not (os.path.exists(path) and os.path.getsize(path) >= size):
            if ctx.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("kelm never held %d bytes of %s" % (size, name))
            time.sleep(0.02)
        for _ in range(times):
            ctx.proc.send_signal(sig)
    return during


def partial_kept(data, sent):
    def check(recs, workdir):
        with open(os.path.join(workdir, "slow"), "rb") as f:
            got = f.read()
        return [] if got == data[:sent] else ["partial file of %d bytes is not the prefix"
                                              % len(got)]
    return check


def report_lines(sig):
    """Whole lines: /first saved, /slow stopped by the signal, /never absent."""
    def check(recs, workdir):
        with open(os.path.join(workdir, "report.json")) as f:
            lines = [json.loads(line) for line in f]
        got = [(r["result"], r["error"]) for r in lines]
        want = [("ok", None), ("interrupted", "%s received: stopped." % sig.name)]
        return [] if got == want else ["report %s, expected %s" % (got, want)]
    return check



LISTED = ["{web.url}/first", "{web.url}/slow", "{web.url}/never"]
# A crawl from /first, which links to /slow.
CRAWL = ["-r", "-nd", "-e", "robots=off", "{web.url}/first"]

# name, signal, options and URLs, body size, bytes sent before the signal
INTERRUPTS = [
    ("sigint_compressed", signal.SIGINT, LISTED, 200000, 100000),
    ("sigterm_compressed", signal.SIGTERM, LISTED, 200000, 100000),
    # A large body written straight into the uncompressed archive.
    ("sigint_direct_record", signal.SIGINT, ["--no-warc-compression"] + LISTED, 9000000,
     5000000),
    # A large body deflated into the compressed archive as it comes.
    ("sigint_direct_compressed", signal.SIGINT, LISTED, 9000000, 5000000),
    ("sigint_in_crawl", signal.SIGINT, CRAWL, 200000, 100000),
]

CASES = []
for name, sig, args, size, sent in INTERRUPTS:
    server, data = slow_server(size, sent)
    CASES.append(Case(
        "interrupted_" + name,
        ["--warc-file=out", "--warc-cdx", "--report=report.json"] + args,
        servers={"web": server},
        during=signal_when_file_has("slow", sent, sig),
        status=128 + sig,
        requests={"web": ["GET /first HTTP/1.1", "GET /slow HTTP/1.1"]},
        stderr=Contains("%s received: stopped; what was whole is kept." % sig.name),
        files={"first": FIRST, "slow": ANY, "out.cdx": ANY, "report.json": ANY,
               "out.warc" if "--no-warc-compression" in args else "out.warc.gz": ANY},
        check=archive(["warcinfo"] + exchange("GET", 200, "/first") + ["request GET /slow"] + TAIL,
                      cdx=(1, 1),
                      extra=all_record_checks(partial_kept(data, sent), report_lines(sig)))))

def pending(pid, sig):
    """Whether sig waits undelivered for the process (its status file)."""
    with open("/proc/%d/status" % pid) as f:
        masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd", "ShdPnd"))]
    return any(m & (1 << (sig - 1)) for m in masks)


def two_signals_while_reading_list(ctx):
    """kelm waits on its input list (a named pipe held open): the first
    SIGINT is taken and the wait goes on; the second ends kelm."""
    path = os.path.join(ctx.workdir, "list")
    deadline = time.monotonic() + 30
    fd = None
    while fd is None:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)  # fails until kelm reads
        except OSError:
            if ctx.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("kelm never opened its list")
            time.sleep(0.02)
    try:
        ctx.proc.send_signal(signal.SIGINT)
        while pending(ctx.proc.pid, signal.SIGINT):
            if time.monotonic() > deadline:
                raise AssertionError("the first SIGINT was never taken")
            time.sleep(0.01)
        if ctx.proc.poll() is not None:
            raise AssertionError("kelm ended on the first SIGINT")
        ctx.proc.send_signal(signal.SIGINT)
        ctx.proc.wait(timeout=30)
    finally:
        os.close(fd)


# The second signal ends the run by the signal, without the clean finish.
CASES.append(Case(
    "second_signal_ends_at_once", ["--warc-file=out", "-i", "list"],
    files_before={"list": FIFO},
    during=two_signals_while_reading_list,
    status=-signal.SIGINT,
    files={"list": "(fifo)", "out.warc.gz": ANY}))

if __name__ == "__main__":
    sys.exit(main(CASES))
