"""Parallel crawls against sequential ones: over generated sites (seeded)
with redirections, missing pages, robots rules, a cookie set mid-crawl,
depth limits, page requisites and link conversion, a crawl with
--parallel=N must leave the same files (byte for byte), ask for the same
URLs (none more often) and end with the same status as the crawl with
--parallel=1. Also: one robots.txt request per host while many workers
need it, Crawl-delay and --wait kept per host (gaps measured from the
server's arrival times), and cut or stalled answers retried to the same
bytes while other transfers run."""

import collections
import json
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.runner import _files_under, _read_file  # noqa: E402

WORKERS = (2, 8, 32)
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(64))


def html(*links, extra=""):
    body = " ".join('<a href="%s">%s</a>' % (h, h) for h in links)
    return "<html><head>%s</head><body>%s</body></html>\n" % (extra, body)


def generated_site(seed, pages=40, other=None):
    """Routes of a site drawn from seed: pages linking to each other, to
    redirections (some in two hops, some to one target), to missing pages,
    to pages robots.txt forbids, to images and a style sheet; a page that
    sets a cookie and one below it whose body says whether the cookie came.
    other: a second server that some redirections lead to. A redirection's
    target is not also linked directly: which of the two fetches names the
    file then depends on which starts first (see the crawler's claims)."""
    rnd = random.Random(seed)
    routes = {"/robots.txt": Reply(body="User-agent: *\nDisallow: /private/\n",
                                   headers={"Content-Type": "text/plain"})}

    def page_reply(text):
        return Reply(body=text, headers={"Content-Type": "text/html"},
                     delay=rnd.choice((0, 0, 0.005, 0.02)))

    redirects = pages // 4
    for r in range(redirects):
        target = "/t%d.html" % rnd.randrange(redirects // 2)
        if r % 4 == 1:
            routes["/r%d" % r] = Reply(302, headers={"Location": "/hop%d" % r})
            routes["/hop%d" % r] = Reply(301, headers={"Location": target})
        elif other is not None and r % 3 == 0:
            routes["/r%d" % r] = (lambda req, r=r: Reply(
                301, headers={"Location": "%s/o%d.html" % (other.url, r)}))
        else:
            routes["/r%d" % r] = Reply(301, headers={"Location": target})
    for i in range(pages):
        links = ["p%d.html" % rnd.randrange(pages) for _ in range(rnd.randint(1, 5))]
        if rnd.random() < 0.4:
            links.append("/r%d" % rnd.randrange(redirects))
        if rnd.random() < 0.2:
            links.append("missing%d.html" % i)
        if rnd.random() < 0.2:
            links.append("private/s%d.html" % i)
        extra = '<img src="img/i%d.png">' % rnd.randrange(8)
        if i % 7 == 0:
            extra += '<link rel="stylesheet" href="style.css">'
        if i == pages // 2:
            links.append("setc.html")
        routes["/p%d.html" % i] = page_reply(html(*links, extra=extra))
    for t in range(redirects // 2):
        routes["/t%d.html" % t] = page_reply(html("p%d.html" % rnd.randrange(pages),
                                                  "missing-t%d.html" % t))
    for k in range(8):
        routes["/img/i%d.png" % k] = Reply(body=PNG + bytes([k]),
                                           headers={"Content-Type": "image/png"})
    routes["/style.css"] = Reply(body="body { background: url(img/bg.png) }\n",
                                 headers={"Content-Type": "text/css"})
    routes["/img/bg.png"] = Reply(body=PNG, headers={"Content-Type": "image/png"})
    for i in range(pages):
        routes["/private/s%d.html" % i] = page_reply(html())
    routes["/setc.html"] = Reply(body=html("c/needs.html"),
                                 headers={"Content-Type": "text/html",
                                          "Set-Cookie": "seen=yes; Path=/"})
    routes["/c/needs.html"] = lambda req: Reply(
        body=html(extra="<title>%s</title>" % (req.header("Cookie") or "no cookie")),
        headers={"Content-Type": "text/html"})
    routes["/index.html"] = page_reply(html(*["p%d.html" % i for i in range(0, pages, 5)],
                                            "/r0", "/r1", "/r2"))
    return routes


def other_site(pages):
    routes = {"/robots.txt": Reply(body="User-agent: *\nDisallow: /private/\n", delay=0.2)}
    for r in range(pages):
        routes["/o%d.html" % r] = Reply(body=html("/private/x.html", "o%d.html" % ((r + 1) % pages)),
                                        headers={"Content-Type": "text/html"},
                                        delay=0.01)
    return routes


def same_names_site(seed, dirs=12):
    """Directories each holding a page.html (with a link to a random
    other), so that without directories their local names are page.html,
    page.html.1, ... in the order they are fetched."""
    rnd = random.Random(seed)
    routes = {"/robots.txt": Reply(404),
              "/index.html": Reply(body=html(*["d%d/page.html" % d for d in range(dirs)]),
                                   headers={"Content-Type": "text/html"})}
    for d in range(dirs):
        routes["/d%d/page.html" % d] = Reply(
            body=html("/e%d/page.html" % rnd.randrange(dirs), extra="<title>%d</title>" % d),
            headers={"Content-Type": "text/html"}, delay=rnd.choice((0, 0.01, 0.03)))
        routes["/e%d/page.html" % d] = Reply(body=html(extra="<title>e%d</title>" % d),
                                             headers={"Content-Type": "text/html"})
    return routes


def servers_for(seed, two_hosts):
    other = HttpServer(host="127.0.0.2") if two_hosts else None
    web = HttpServer(routes={})
    if other is not None:
        other.routes.update(other_site(40))
    if seed == SAME_NAMES_SEED:
        web.routes.update(same_names_site(seed))
        return {"web": web}
    web.routes.update(generated_site(seed, other=other))
    servers = {"web": web}
    if other is not None:
        servers["other"] = other
    return servers


SAME_NAMES_SEED = 17

# Scenario name -> (seed, two hosts, options).
SCENARIOS = {
    "same_names_without_directories": (SAME_NAMES_SEED, False, ["-l", "inf", "-nd"]),
    "whole_site": (11, False, ["-l", "inf"]),
    "depth_two": (12, False, ["-l", "2"]),
    "requisites_converted": (13, False, ["-l", "2", "-p", "-k"]),
    "depth_one_requisites": (14, False, ["-l", "1", "-p"]),
    "rejected_names_removed": (15, False, ["-l", "inf", "-R", "p1*.html"]),
    "redirections_to_another_host": (16, True, ["-l", "inf", "-H",
                                                "-D", "127.0.0.1,127.0.0.2"]),
    "spider_reports_broken_links": (18, False, ["-l", "inf", "--spider"]),
    "deleted_after_crawl": (19, False, ["-l", "2", "-p", "--delete-after"]),
}

# What each scenario's sequential run left: files, requests per server,
# status.
BASELINES = {}


def normalised_files(result):
    """The files, with the servers' ports (which differ between runs, and
    which link conversion writes into absolute links) replaced."""
    ports = {str(s.port).encode(): b"PORT" for s in result.servers.values()}
    out = {}
    for rel, full in _files_under(result.workdir).items():
        if rel == REPORT:
            continue
        data = _read_file(full)
        for port, name in ports.items():
            data = data.replace(b":" + port, b":" + name)
        if rel == ".kelm-registry":
            # Its last column is when each file was written.
            data = b"\n".join(line.rsplit(b"\t", 1)[0] for line in data.split(b"\n"))
        out[rel] = data
    return out


# The report of every URL, compared as a set of records: lines come in the
# order retrievals end.
REPORT = "report.json"
# Fields that differ from run to run whatever the order.
VOLATILE_REPORT_FIELDS = ("started", "elapsed_s", "warc_record_id")


def report_records(result):
    path = os.path.join(result.workdir, REPORT)
    if not os.path.exists(path):
        return collections.Counter()
    ports = [str(s.port) for s in result.servers.values()]
    records = []
    with open(path) as f:
        for line in f:
            record = json.loads(line)
            for field in VOLATILE_REPORT_FIELDS:
                record.pop(field, None)
            if str(record.get("local_file", "")).startswith("/tmp/kelm-"):
                record["local_file"] = "(temporary)"
            text = json.dumps(record, sort_keys=True)
            for port in ports:
                text = text.replace(":" + port, ":PORT")
            records.append(text)
    return collections.Counter(records)


def run_record(result):
    return {
        "report": report_records(result),
        "files": normalised_files(result),
        "requests": {name: collections.Counter(s.request_lines())
                     for name, s in result.servers.items()},
        "status": result.status,
    }


def record_baseline(name):
    def check(result):
        BASELINES[name] = run_record(result)
        if result.status not in (0, 8):
            return "sequential run ended with %r" % result.status
        if sum(BASELINES[name]["requests"]["web"].values()) < 10:
            return "sequential run asked too little: %r" % BASELINES[name]["requests"]
        return None
    return check


def compare_with_baseline(name):
    def check(result):
        base = BASELINES.get(name)
        if base is None:
            return "no sequential run of %s to compare with" % name
        got = run_record(result)
        problems = []
        if got["status"] != base["status"]:
            problems.append("status %r, sequential %r" % (got["status"], base["status"]))
        only_seq = sorted(set(base["files"]) - set(got["files"]))
        only_par = sorted(set(got["files"]) - set(base["files"]))
        if only_seq or only_par:
            problems.append("files only sequential: %r; only parallel: %r" % (only_seq, only_par))
        for rel in sorted(set(base["files"]) & set(got["files"])):
            if base["files"][rel] != got["files"][rel]:
                problems.append("%s differs:\n  sequential %r\n  parallel   %r"
                                % (rel, base["files"][rel][:300], got["files"][rel][:300]))
        if got["report"] != base["report"]:
            problems.append("report records only sequential: %r\nonly parallel: %r" % (
                sorted((base["report"] - got["report"]).elements())[:5],
                sorted((got["report"] - base["report"]).elements())[:5]))
        for server, seq in base["requests"].items():
            par = got["requests"][server]
            if set(seq) != set(par):
                problems.append("%s: requests only sequential %r; only parallel %r"
                                % (server, sorted(set(seq) - set(par)),
                                   sorted(set(par) - set(seq))))
            more = sorted(line for line in par if par[line] > seq[line])
            if more:
                problems.append("%s: asked more often than sequentially: %r" % (server, more))
            if par["GET /robots.txt HTTP/1.1"] != 1:
                problems.append("%s: robots.txt asked %d times"
                                % (server, par["GET /robots.txt HTTP/1.1"]))
        return "\n".join(problems) or None
    return check


def differential_cases():
    cases = []
    for name, (seed, two_hosts, options) in SCENARIOS.items():
        args = (["-r", "-nH", "--tries=1", "--report=" + REPORT] + options
                + ["{web.url}/index.html"])
        cases.append(Case("%s_sequential" % name, args + ["--parallel=1"],
                          status=None, servers=servers_for(seed, two_hosts),
                          check=record_baseline(name)))
        for n in WORKERS:
            cases.append(Case("%s_parallel_%d" % (name, n), args + ["--parallel=%d" % n],
                              status=None, servers=servers_for(seed, two_hosts),
                              check=compare_with_baseline(name)))
    return cases


def index_and_pages(pages, page_answer):
    """A server with no robots.txt whose /index.html links p0.html ...
    each answered by page_answer."""
    routes = {"/robots.txt": Reply(404),
              "/index.html": Reply(body=html(*["p%d.html" % i for i in range(pages)]),
                                   headers={"Content-Type": "text/html"})}
    for i in range(pages):
        routes["/p%d.html" % i] = page_answer
    return HttpServer(routes=routes)


# ---- Side by side

def side_by_side_servers(together):
    """Pages that answer only once `together` requests for them are in
    the server at once (a page left alone past the barrier's time-out says
    so in its body)."""
    barrier = threading.Barrier(together, timeout=10)

    def page_answer(req):
        try:
            barrier.wait()
            text = "together"
        except threading.BrokenBarrierError:
            text = "alone"
        return Reply(body=html(extra="<title>%s</title>" % text),
                     headers={"Content-Type": "text/html"})

    return {"web": index_and_pages(together, page_answer)}


def all_together(result):
    files = {rel: _read_file(full) for rel, full in _files_under(result.workdir).items()}
    alone = sorted(rel for rel, data in files.items() if b"alone" in data)
    if alone or len(files) != 5:
        return "pages fetched one at a time: %r of %r" % (alone, sorted(files))
    return None


def per_host_servers(pages, bound):
    """Pages that answer in groups of `bound` met at a barrier, counting
    the most requests the server held at once."""
    barrier = threading.Barrier(bound, timeout=10)
    lock = threading.Lock()
    seen = {"now": 0, "most": 0}

    def page_answer(req):
        with lock:
            seen["now"] += 1
            seen["most"] = max(seen["most"], seen["now"])
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            pass
        with lock:
            seen["now"] -= 1
        return Reply(body=html(), headers={"Content-Type": "text/html"})

    server = index_and_pages(pages, page_answer)
    server.seen = seen
    return {"web": server}


def at_most_at_once(bound):
    def check(result):
        most = result.servers["web"].seen["most"]
        return None if most == bound else "at most %d at once, expected %d" % (most, bound)
    return check


SIDE_BY_SIDE_CASES = [
    Case("crawl_fetches_a_level_side_by_side",
         ["-r", "-nH", "--parallel=4", "{web.url}/index.html"],
         servers=side_by_side_servers(4), check=all_together),
    Case("crawl_keeps_the_bound_per_host",
         ["-r", "-nH", "--parallel=8", "--parallel-per-host=2", "{web.url}/index.html"],
         servers=per_host_servers(12, 2), check=at_most_at_once(2)),
]


# ---- A page reached by a redirection and by a link

T_BODY = html(extra="<title>target</title>")


def redirected_and_linked_servers(delay):
    """index links /r (redirected to /t.html) and /t.html itself. With the
    redirection's answer delayed, the direct link's fetch starts first."""
    routes = {"/robots.txt": Reply(404),
              "/index.html": Reply(body=html("r", "t.html"), headers={"Content-Type": "text/html"}),
              "/r": Reply(302, headers={"Location": "/t.html"}, delay=delay),
              "/t.html": Reply(body=T_BODY, headers={"Content-Type": "text/html"})}
    return {"web": HttpServer(routes=routes)}


def target_fetched_once_and_both_links_lead_to_it(result):
    lines = result.servers["web"].request_lines()
    if lines.count("GET /t.html HTTP/1.1") != 1:
        return "the target was asked for %d times: %r" % (
            lines.count("GET /t.html HTTP/1.1"), lines)
    files = {rel: _read_file(full) for rel, full in _files_under(result.workdir).items()}
    holders = [rel for rel, data in files.items() if b"<title>target</title>" in data]
    if len(holders) != 1:
        return "the target's body is in %r" % holders
    index = files.get("index.html", b"").decode()
    if index.count('href="%s"' % holders[0]) != 2:
        return "index.html does not lead to %s twice: %s" % (holders[0], index)
    return None


REDIRECTED_AND_LINKED_CASES = [
    Case("redirection_and_link_to_one_page_%s" % name,
         ["-r", "-nH", "-k", "--parallel=%d" % n, "{web.url}/index.html"],
         servers=redirected_and_linked_servers(delay),
         check=target_fetched_once_and_both_links_lead_to_it)
    for name, n, delay in (("sequential", 1, 0), ("redirection_first", 4, 0),
                           ("link_first", 4, 0.3))
]


# ---- Interrupted

def held_pages_servers(pages):
    """Pages whose answers wait until the test lets them go (after kelm
    has exited)."""
    release = threading.Event()

    def held(req):
        release.wait(30)
        return Reply(body=html(), headers={"Content-Type": "text/html"})

    server = index_and_pages(pages, held)
    server.release = release
    return {"web": server}


def interrupt_when_asked(pages):
    def during(ctx):
        server = ctx.servers["web"]
        deadline = time.monotonic() + 30
        while sum(r.path.startswith("/p") for r in server.received) < pages:
            if ctx.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("kelm never had %d pages in flight" % pages)
            time.sleep(0.02)
        ctx.proc.send_signal(signal.SIGINT)
    return during


def release_held(result):
    result.servers["web"].release.set()


def nothing_dispatched_after_interrupt(result):
    asked = [r.line for r in result.servers["web"].received if r.path.startswith("/p")]
    if len(asked) != 4:
        return "pages asked for after the interrupt: %r" % asked
    return None


INTERRUPT_CASES = [
    Case("interrupt_ends_the_transfers_in_flight_and_dispatches_nothing",
         ["-r", "-nH", "--parallel=4", "{web.url}/index.html"],
         servers=held_pages_servers(20), during=interrupt_when_asked(4),
         status=128 + signal.SIGINT, after_exit=release_held,
         check=nothing_dispatched_after_interrupt),
]


# ---- The quota

def quota_check(result):
    """The quota ends the run as it does one at a time; what was saved is
    whole, and is at least what the sequential run saved (fetches in flight
    when the quota was reached end)."""
    base = BASELINES.get("quota")
    if base is None:
        return "no sequential run to compare with"
    got = run_record(result)
    problems = []
    if got["status"] != base["status"]:
        problems.append("status %r, sequential %r" % (got["status"], base["status"]))
    missing = sorted(set(base["files"]) - set(got["files"]))
    if missing:
        problems.append("files missing: %r" % missing)
    for rel, data in got["files"].items():
        want = result.servers["web"].routes.get("/" + rel)
        if want is not None and not isinstance(want, list) and getattr(want, "body", data) != data:
            problems.append("%s not whole" % rel)
    return "\n".join(problems) or None


def quota_baseline(result):
    BASELINES["quota"] = run_record(result)
    return None


def quota_servers():
    routes = {"/robots.txt": Reply(404)}
    big = "x" * 4000
    routes["/index.html"] = Reply(body=html(*["p%d.html" % i for i in range(30)]),
                                  headers={"Content-Type": "text/html"})
    for i in range(30):
        routes["/p%d.html" % i] = Reply(body=html(extra=big + str(i)),
                                        headers={"Content-Type": "text/html"})
    return {"web": HttpServer(routes=routes)}


QUOTA_CASES = [Case("quota_sequential", ["-r", "-nH", "-Q", "20k", "--parallel=1",
                                         "{web.url}/index.html"],
                    status=None, servers=quota_servers(), check=quota_baseline)]
QUOTA_CASES += [Case("quota_parallel_%d" % n, ["-r", "-nH", "-Q", "20k", "--parallel=%d" % n,
                                               "{web.url}/index.html"],
                     status=None, servers=quota_servers(), check=quota_check)
                for n in WORKERS]


# ---- Per-host pauses

def paced_site(robots):
    routes = {"/robots.txt": Reply(body=robots, headers={"Content-Type": "text/plain"}),
              "/index.html": Reply(body=html(*["p%d.html" % i for i in range(6)]),
                                   headers={"Content-Type": "text/html"})}
    for i in range(6):
        routes["/p%d.html" % i] = Reply(body=html(), headers={"Content-Type": "text/html"})
    return routes


# Arrival times are taken when a request is complete; a request on a new
# connection may come this much later after its turn than one on a kept one.
ARRIVAL_SLACK = 0.05


def pauses_kept(pause):
    """Requests after robots.txt arrive at least pause apart."""
    def check(result):
        got = result.servers["web"].received
        lines = [r.line for r in got]
        if len(got) != 8:
            return "expected 8 requests, got %r" % lines
        robots = lines.index("GET /robots.txt HTTP/1.1")
        times = [r.arrived for r in got[robots:]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        if min(gaps) < pause - ARRIVAL_SLACK:
            return "gaps %r, pause %s: %r" % ([round(g, 3) for g in gaps], pause, lines)
        return None
    return check


PACING_CASES = [
    Case("crawl_delay_kept_per_host_with_eight_workers",
         ["-r", "-nH", "--parallel=8", "{web.url}/index.html"],
         servers={"web": HttpServer(routes=paced_site("User-agent: *\nCrawl-delay: 0.3\n"))},
         check=pauses_kept(0.3)),
    Case("wait_kept_per_host_with_eight_workers",
         ["-r", "-nH", "--parallel=8", "--wait=0.3", "{web.url}/index.html"],
         servers={"web": HttpServer(routes=paced_site(""))},
         check=pauses_kept(0.3)),
]


# ---- One robots.txt request per host

def robots_once(result):
    other = result.servers["other"].request_lines()
    if other.count("GET /robots.txt HTTP/1.1") != 1:
        return "robots.txt of the second host asked %d times: %r" % (
            other.count("GET /robots.txt HTTP/1.1"), other)
    if other[0] != "GET /robots.txt HTTP/1.1":
        return "a page of the second host came before its robots.txt: %r" % other
    if "GET /private/x.html HTTP/1.1" in other:
        return "a forbidden page was asked for: %r" % other
    if sorted(other[1:]) != sorted("GET /o%d.html HTTP/1.1" % r for r in range(8)):
        return "pages of the second host: %r" % other
    return None


def robots_once_servers():
    other = HttpServer(host="127.0.0.2", routes={
        "/robots.txt": Reply(body="User-agent: *\nDisallow: /private/\n", delay=0.3)})
    web = HttpServer(routes={"/index.html": Reply(body=html(*["/r%d" % r for r in range(8)]),
                                                  headers={"Content-Type": "text/html"})})
    for r in range(8):
        web.routes["/r%d" % r] = (lambda req, r=r: Reply(
            302, headers={"Location": "%s/o%d.html" % (other.url, r)}))
        other.routes["/o%d.html" % r] = Reply(body=html("/private/x.html"),
                                              headers={"Content-Type": "text/html"})
    return {"web": web, "other": other}


ROBOTS_CASES = [
    Case("robots_fetched_once_per_host_while_eight_workers_wait",
         ["-r", "-nH", "-l", "1", "-H", "--parallel=8", "{web.url}/index.html"],
         servers=robots_once_servers(), check=robots_once),
]


# ---- Faults while other transfers run

def faulty_site(seed):
    """Pages whose first answer is cut at a random byte or stalls past the
    read time-out; the next answer is whole."""
    rnd = random.Random(seed)
    routes = {"/robots.txt": Reply(404)}
    bodies = {}
    for i in range(16):
        body = ("<html><body>%s</body></html>\n" % ("page %d " % i) * rnd.randint(50, 400))
        bodies["p%d.html" % i] = body.encode()
        whole = Reply(body=body, headers={"Content-Type": "text/html"})
        fault = rnd.choice(("cut", "stall", "none"))
        if fault == "cut":
            # Somewhere inside the body, past the head.
            head = len(whole.encode()) - len(body)
            routes["/p%d.html" % i] = [Reply(body=body, headers={"Content-Type": "text/html"},
                                             cut=head + 1 + rnd.randrange(len(body) - 1)),
                                       whole]
        elif fault == "stall":
            routes["/p%d.html" % i] = [Reply(body=body, headers={"Content-Type": "text/html"},
                                             delay=2.0), whole]
        else:
            routes["/p%d.html" % i] = whole
    index = html(*sorted(bodies))
    routes["/index.html"] = Reply(body=index, headers={"Content-Type": "text/html"})
    bodies["index.html"] = index.encode()
    return routes, bodies


def fault_case(seed, n):
    routes, bodies = faulty_site(seed)

    def check(result):
        asked = collections.Counter(result.servers["web"].request_lines())
        if not any(count > 1 for count in asked.values()):
            return "no fault was met: %r" % asked
        files = {rel: _read_file(full) for rel, full in _files_under(result.workdir).items()}
        if files != bodies:
            wrong = sorted(k for k in set(files) | set(bodies) if files.get(k) != bodies.get(k))
            return "files not whole: %r" % wrong
        return None
    return Case("faults_retried_whole_with_%d_workers" % n,
                ["-r", "-nH", "-l", "1", "--tries=4", "--waitretry=0", "--read-timeout=0.5",
                 "--parallel=%d" % n, "{web.url}/index.html"],
                servers={"web": HttpServer(routes=routes)}, check=check)


FAULT_CASES = [fault_case(21, 8), fault_case(22, 32)]

CASES = (differential_cases() + SIDE_BY_SIDE_CASES + REDIRECTED_AND_LINKED_CASES + INTERRUPT_CASES + QUOTA_CASES + PACING_CASES + ROBOTS_CASES
         + FAULT_CASES)

if __name__ == "__main__":
    sys.exit(main(CASES))
