"""Runs side by side (--parallel) against runs one at a time over the same
generated lists: the same files with the same bytes and names, the same
set of requests, the same exit status. Each case's own run is the one at a
time; its check runs the list again with --parallel=2, 8 and 32 in fresh
directories against the same servers and compares."""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, Contains, main  # noqa: E402
from harness.faults import DroppingFile, seeded_cuts  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness import warc_reader as wr  # noqa: E402
from harness.rerun import file_digests, kelm_binary  # noqa: E402
from harness.runner import pinned_environment  # noqa: E402
from harness.warc_cases import TAIL, summary  # noqa: E402

WIDTHS = (2, 8, 32)


def content(name: str, size: int) -> bytes:
    return hashlib.shake_256(name.encode()).digest(size)


class Site:
    """The routes of one generated server: /f<i> files of a size the seed
    picks, /r<i> redirections to a file, /gone<i> 404s and /cookie<i>,
    which sets a cookie on its way."""

    def __init__(self, seed: int, files: int):
        rng = random.Random(seed)
        self.routes = {}
        self.sizes = {}
        for i in range(files):
            size = rng.choice([0, 1, 700, 4096, 20000, 70000])
            self.sizes["f%d" % i] = size
            self.routes["/f%d" % i] = Reply(200, {"Content-Type": "application/octet-stream"},
                                            content("f%d" % i, size))
            self.routes["/r%d" % i] = Reply(302, {"Location": "/f%d" % ((i * 7) % files)})
            self.routes["/gone%d" % i] = Reply(404, body=b"not here\n")
            self.routes["/cookie%d" % i] = Reply(
                200, [("Set-Cookie", "seen%d=yes; Path=/" % i)], content("cookie%d" % i, 300))

    def server(self, host="127.0.0.1"):
        return HttpServer(routes=dict(self.routes), host=host)


ALL_KINDS = ["f"] * 6 + ["r", "gone", "cookie"]


def generated_list(seed: int, hosts: list, files: int, entries: int, kinds=ALL_KINDS) -> str:
    """entries URLs over the hosts' placeholders: files, redirections, 404s,
    cookies, and now and then a URL listed twice (saved as NAME.1)."""
    rng = random.Random(seed)
    out = []
    for _ in range(entries):
        if out and rng.random() < 0.08:
            out.append(rng.choice(out))
            continue
        host = rng.choice(hosts)
        out.append("{%s.url}/%s%d" % (host, rng.choice(kinds), rng.randrange(files)))
    return "\n".join(out) + "\n"


def request_count(server) -> int:
    return len(server.received if hasattr(server, "received") else server.requests)


def request_lines(server, start: int) -> list:
    """The requests from start on, in any order: HTTP request lines, or the
    files an FTP server was asked for (the logins differ with the number
    of control connections)."""
    if hasattr(server, "received"):
        return sorted("%s %s" % (r.method, r.target) for r in server.received[start:])
    lines = [r.decode("latin-1").strip() for r in server.requests[start:]]
    return sorted(line for line in lines if line.startswith("RETR "))


def run_in(directory: str, result, args: list, timeout: float = 120):
    system_rc = os.path.join(os.path.dirname(result.workdir), "system-kelmrc")
    env = pinned_environment(result.home, system_rc, {})
    return subprocess.run([kelm_binary()] + args, cwd=directory, env=env,
                          capture_output=True, timeout=timeout)


def fill(args: list, result) -> list:
    """The placeholders of args for a check's own runs."""
    out = []
    for a in args:
        for name, s in result.servers.items():
            a = a.replace("{%s.url}" % name, "http://%s:%d" % (s.host, s.port))
        out.append(a)
    return out


def side_by_side(args: list, inputs=("list",), widths=WIDTHS):
    """The check: the case's run (one at a time) against runs with each of
    widths in fresh directories holding copies of the input files."""
    def check(result):
        servers = result.servers.values()
        run_args = fill(args, result)
        before = file_digests(result.workdir)
        for name in inputs:
            before.pop(name, None)
        seq_requests = {id(s): request_lines(s, 0) for s in servers}
        problems = []
        for n in widths:
            with tempfile.TemporaryDirectory(prefix="kelm-parallel-") as d:
                for name in inputs:
                    shutil.copy(os.path.join(result.workdir, name), d)
                marks = {id(s): request_count(s) for s in servers}
                run = run_in(d, result, ["--parallel=%d" % n] + run_args)
                got = file_digests(d)
                for name in inputs:
                    got.pop(name, None)
                if run.returncode != result.status:
                    problems.append("--parallel=%d: status %d, one at a time %d"
                                    % (n, run.returncode, result.status))
                if got != before:
                    only_seq = sorted(set(before) - set(got))
                    only_par = sorted(set(got) - set(before))
                    differ = sorted(k for k in before if k in got and got[k] != before[k])
                    problems.append("--parallel=%d: files differ: only one at a time %s, only "
                                    "side by side %s, other bytes %s"
                                    % (n, only_seq, only_par, differ))
                for s in servers:
                    if request_lines(s, marks[id(s)]) != seq_requests[id(s)]:
                        problems.append("--parallel=%d: other requests on %s:%d"
                                        % (n, s.host, s.port))
                problems.extend("--parallel=%d: %s" % (n, p)
                                for p in blocks_whole(run.stderr.decode("utf-8", "replace")))
        return "; ".join(problems) or None
    return check


BLOCK_START = re.compile(r"^--\d{4}-\d\d-\d\d \d\d:\d\d:\d\d--  (\S+)$")
BLOCK_END = re.compile(r"saved \[|ERROR \d+|No such file|not retrieving|FINISHED --")


def blocks_whole(log: str) -> list:
    """Each URL's lines, from its "--date--  URL" line to its result line,
    come together: no other URL's block starts inside one (a redirection's
    target, announced by "[following]", continues its block)."""
    problems = []
    open_url = None
    following = False
    for line in log.splitlines():
        m = BLOCK_START.match(line)
        if m:
            if open_url is not None and not following:
                problems.append("the block of %s starts inside that of %s" % (m.group(1), open_url))
            open_url = m.group(1)
        elif BLOCK_END.search(line):
            open_url = None
        if line.strip():
            following = "[following]" in line
    return problems


SEEDS = (1, 2, 3)
CASES = []
for seed in SEEDS:
    one, two = Site(seed, 12), Site(seed + 100, 12)
    CASES.append(Case(
        "side_by_side_same_as_one_at_a_time_seed_%d" % seed,
        ["-nH", "--tries=2", "-i", "list"],
        servers={"a": one.server(), "b": two.server("127.0.0.2")},
        files_before={"list": generated_list(seed, ["a", "b"], 12, 60)},
        status=8,
        check=side_by_side(["-nH", "--tries=2", "-i", "list"])))

# Numbered names and -nc where one name is listed twice, and directories
# that several workers make at once
# (no redirections: their targets' names are known only once they answer).
for name, extra in (("plain", []), ("no_clobber", ["-nc"]),
                    ("force_directories", ["-x", "--cut-dirs=0"])):
    site = Site(7, 6)
    CASES.append(Case(
        "side_by_side_names_" + name,
        extra + ["-i", "list"],
        servers={"a": site.server()},
        files_before={"list": generated_list(7, ["a"], 6, 30, kinds=["f"] * 4 + ["gone"])},
        status=8,
        check=side_by_side(extra + ["-i", "list"])))

# The quota: the command line's URL passes it, so the list starts nothing.
quota_site = Site(9, 6)
quota_site.routes["/big"] = Reply(200, body=content("big", 5000))
QUOTA_ARGS = ["-Q", "100", "{a.url}/big", "-i", "list"]
CASES.append(Case(
    "side_by_side_quota_stops_the_list",
    QUOTA_ARGS,
    servers={"a": quota_site.server()},
    files_before={"list": "".join("{a.url}/f%d\n" % i for i in range(6))},
    status=1,
    check=side_by_side(QUOTA_ARGS)))


# The quota passed by the list's first entry: the entries handed out behind
# it (one host, one at a time) start nothing.
QUOTA_LIST_ARGS = ["-Q", "100", "--parallel-per-host=1", "-i", "list"]
CASES.append(Case(
    "side_by_side_quota_within_the_list",
    QUOTA_LIST_ARGS,
    servers={"a": quota_site.server()},
    files_before={"list": "{a.url}/big\n" + "".join("{a.url}/f%d\n" % i for i in range(6))},
    status=1,
    requests={"a": ["GET /big HTTP/1.1"]},
    check=side_by_side(QUOTA_LIST_ARGS)))

# FTP files of one server: each worker keeps its own control connection.
FTP_FILES = {"/pub/g%d" % i: content("g%d" % i, 3000 * i) for i in range(10)}
CASES.append(Case(
    "side_by_side_ftp_list",
    ["-i", "list"],
    servers={"ftp": FtpServer(files=dict(FTP_FILES))},
    files_before={"list": "".join("{ftp.url}/pub/g%d\n" % i for i in range(10)) +
                  "{ftp.url}/pub/missing\n"},
    status=8,
    check=side_by_side(["-i", "list"])))

# Faults while other transfers run: connections cut at random bytes, and
# answers that stall past the read time-out; every file whole in the end.
def faulty_server(seed: int, files: int):
    routes = {}
    data = {}
    for i in range(files):
        body = content("faulty%d" % i, 30000 + 1000 * i)
        data["c%d" % i] = body
        routes["/c%d" % i] = DroppingFile(body, seeded_cuts(seed * 100 + i, 3, len(body)))
        stalls = [Reply(200, body=content("stall%d" % i, 5000), delay=3)]
        routes["/s%d" % i] = stalls + [Reply(200, body=content("stall%d" % i, 5000))]
        data["s%d" % i] = content("stall%d" % i, 5000)
    return HttpServer(routes=routes), data


FAULT_FILES = 6
fault_server, fault_data = faulty_server(5, FAULT_FILES)
CASES.append(Case(
    "faults_under_concurrency_every_file_whole",
    ["--parallel=8", "--read-timeout=1", "--waitretry=0", "--tries=10", "-i", "list"],
    servers={"a": fault_server},
    files_before={"list": "".join("{a.url}/c%d\n{a.url}/s%d\n" % (i, i)
                                  for i in range(FAULT_FILES))},
    files=dict({"list": ANY}, **fault_data)))


# Per-host bounds and waits, measured where the requests arrive.
class Meter:
    """Route callable: serves a small body, and counts the requests it is
    answering at once (peak). Each answer waits until `bound` requests are
    in at once, or a while: a run that keeps the bound reaches it, one
    that passes it shows a greater peak."""

    def __init__(self, bound: int):
        self.bound = bound
        self.active = 0
        self.peak = 0
        self.cv = threading.Condition()

    def __call__(self, req):
        with self.cv:
            self.active += 1
            self.peak = max(self.peak, self.active)
            self.cv.notify_all()
            self.cv.wait_for(lambda: self.active >= self.bound, timeout=2)
        # Answered after a moment, so that a request past the bound would
        # arrive while these are still counted.
        time.sleep(0.05)
        with self.cv:
            self.active -= 1
        return Reply(200, body=b"x" * 100)


def metered(bound: int, prefix: str):
    meter = Meter(bound)
    return HttpServer(routes={"/%s%d" % (prefix, i): meter for i in range(12)}), meter


def peaks_are(*expected):
    def check(result):
        got = tuple(m.peak for m in METERS)
        return None if got == expected else "peaks %s, expected %s" % (got, expected)
    return check


# Other names on each host: one local name is one URL at a time.
bound_a, meter_a = metered(2, "m")
bound_b, meter_b = metered(2, "n")
METERS = (meter_a, meter_b)
CASES.append(Case(
    "per_host_bound_keeps_each_host_at_its_limit",
    ["--parallel=8", "--parallel-per-host=2", "-i", "list"],
    servers={"a": bound_a, "b": bound_b},
    files_before={"list": "".join("{a.url}/m%d\n{b.url}/n%d\n" % (i, i) for i in range(12))},
    check=peaks_are(2, 2)))


def pauses_per_host(pause: float):
    """Requests to one host at least the pause apart; to two hosts, not."""
    def check(result):
        a, b = result.servers["a"], result.servers["b"]
        problems = []
        for s in (a, b):
            times = [r.arrived for r in s.received]
            gaps = [t2 - t1 for t1, t2 in zip(times, times[1:])]
            if len(times) != 5 or min(gaps) < pause * 0.95:
                problems.append("%s:%d: %d requests, gaps %s" % (s.host, s.port, len(times), gaps))
        across = min(abs(x.arrived - y.arrived) for x in a.received for y in b.received)
        if across >= pause * 0.95:
            problems.append("the two hosts were paced as one (closest %.3f s)" % across)
        return "; ".join(problems) or None
    return check


CASES.append(Case(
    "wait_is_kept_per_host",
    ["--parallel=4", "--wait=0.4", "-i", "list"],
    servers={"a": Site(11, 5).server(), "b": Site(12, 5).server("127.0.0.2")},
    files_before={"list": "".join("{a.url}/f%d\n{b.url}/cookie%d\n" % (i, i) for i in range(5))},
    check=pauses_per_host(0.4)))

# One output document: one URL at a time, in the list's order, said once.
one_doc = Site(21, 6)
SEQUENTIAL_NOTE = b"Retrieving one URL at a time: -O writes every document into one file.\n"


def one_document_in_order(result):
    with open(os.path.join(result.workdir, "all"), "rb") as f:
        got = f.read()
    want = b"".join(content("f%d" % i, one_doc.sizes["f%d" % i]) for i in range(6))
    if got != want:
        return "the output document is not the files in their order"
    count = result.stderr.count(SEQUENTIAL_NOTE)
    return None if count == 1 else "the note is in the log %d times" % count


CASES.append(Case(
    "one_output_document_one_at_a_time",
    ["--parallel=8", "-O", "all", "-i", "list"],
    servers={"a": one_doc.server()},
    files_before={"list": "".join("{a.url}/f%d\n" % i for i in range(6))},
    requests={"a": ["GET /f%d HTTP/1.1" % i for i in range(6)]},
    files={"list": ANY, "all": ANY},
    check=one_document_in_order))

# The bar display side by side: one line for the run, redrawn below the
# URLs' blocks, no bar per file.
def one_run_line(result):
    err = result.stderr
    if b"[=" in err or b"=>]" in err:
        return "a bar per file was drawn"
    last = err.rsplit(b"\r", 1)[-1].split(b"\n", 1)[0]
    if not re.match(rb"6 files done, 0 in flight  \S+  \S+ \S*B/s$", last.rstrip()):
        return "the run's last line is %r" % last
    return None


bar_site = Site(31, 6)
CASES.append(Case(
    "bar_is_one_line_for_the_run",
    ["--parallel=4", "--progress=bar:force", "-i", "list"],
    servers={"a": bar_site.server()},
    files_before={"list": "".join("{a.url}/f%d\n" % i for i in range(6))},
    check=one_run_line))

# SIGINT with eight transfers in flight: each stops where it is, its partial
# file left for -c, the report whole, nothing new started.
IN_FLIGHT = 8
SLOW_SIZE, SLOW_SENT = 200000, 50000


def held_reply(i: int) -> Reply:
    data = content("slow%d" % i, SLOW_SIZE)
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SLOW_SIZE
    return Reply(raw=head + data[:SLOW_SENT], hold=True)


def interrupt_when_all_partial(ctx):
    deadline = time.monotonic() + 30
    names = [os.path.join(ctx.workdir, "slow%d" % i) for i in range(IN_FLIGHT)]
    while not all(os.path.exists(n) and os.path.getsize(n) >= SLOW_SENT for n in names):
        if ctx.proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("kelm never had all %d transfers in flight" % IN_FLIGHT)
        time.sleep(0.02)
    ctx.proc.send_signal(signal.SIGINT)


def only_slow_requested(servers):
    got = sorted(servers["a"].request_lines())
    want = sorted("GET /slow%d HTTP/1.1" % i for i in range(IN_FLIGHT))
    return None if got == want else "requests %s" % got


def report_and_archive_whole(result):
    """The report has a whole line per transfer stopped; the archive holds
    the warcinfo, each request sent (no response: none was whole) and the
    metadata, every record whole, read back by the independent reader and
    warcio."""
    with open(os.path.join(result.workdir, "report.json")) as f:
        lines = [json.loads(line) for line in f]
    results = sorted(r["result"] for r in lines)
    if results != ["interrupted"] * IN_FLIGHT:
        return "report results %s" % results
    names, recs, errors = wr.read_dir(result.workdir)
    errors += wr.compare_with_warcio(result.workdir, names, recs)
    got = [summary(r) for r in recs]
    requests = sorted("request GET /slow%d" % i for i in range(IN_FLIGHT))
    if got[:1] != ["warcinfo"] or sorted(got[1:-len(TAIL)]) != requests or got[-len(TAIL):] != TAIL:
        errors.append("records %s" % got)
    return "\n".join(errors) or None


CASES.append(Case(
    "sigint_ends_every_transfer_in_flight",
    ["--parallel=%d" % IN_FLIGHT, "--report=report.json", "--warc-file=out", "-i", "list"],
    servers={"a": HttpServer(routes=dict({"/slow%d" % i: held_reply(i) for i in range(IN_FLIGHT)},
                                         **{"/never": Reply(200, body=b"never")}))},
    files_before={"list": "".join("{a.url}/slow%d\n" % i for i in range(IN_FLIGHT)) +
                  "{a.url}/never\n"},
    during=interrupt_when_all_partial,
    status=128 + signal.SIGINT,
    stderr=Contains("SIGINT received: stopped; what was whole is kept."),
    requests=only_slow_requested,
    files=dict({"list": ANY, "report.json": ANY, "out.warc.gz": ANY},
               **{"slow%d" % i: content("slow%d" % i, SLOW_SIZE)[:SLOW_SENT]
                  for i in range(IN_FLIGHT)}),
    check=report_and_archive_whole))

if __name__ == "__main__":
    sys.exit(main(CASES))
