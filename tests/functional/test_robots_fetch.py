"""How the crawler fetches robots.txt and lives by the answer: a success
gives the rules, a client error none, a server error, a 429 or no answer
forbids the whole host; redirections are followed up to five hops and their
rules apply to the host first asked; at most 500 KiB is read; Crawl-delay
spaces the requests to the host; and a redirection met during the crawl is
judged by its target's robots.txt before the target is fetched."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Regex, main  # noqa: E402
from harness import nginx, warc_reader  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

FRONT = ('<html><body><a href="/private.txt">p</a> <a href="/public.txt">q</a>'
         '</body></html>\n')
RULES = "User-agent: *\nDisallow: /private.txt\n"
PAGES = {"/index.html": FRONT, "/private.txt": "private\n", "/public.txt": "public\n"}
CRAWL = ["-r", "-l", "1", "-nv", "-t", "1", "{web.url}/"]
BOUND = 500 * 1024


def targets(server):
    return [raw.split(b" ", 2)[1].decode("latin-1") for raw in server.requests]


def fetched(wanted, unwanted=(), server="web"):
    """The paths the crawl must and must not have asked server for."""
    def check(servers):
        seen = targets(servers[server])
        problems = ["%s not asked for" % p for p in wanted if p not in seen]
        problems += ["%s asked for" % p for p in unwanted if p in seen]
        return "; ".join(problems) + " (requests: %s)" % seen if problems else None
    return check


def disallowed(why):
    return [Regex(r"Nothing will be fetched from 127\.0\.0\.1:{web.port}: its robots\.txt "
                  r"could not be read \(%s\)\.\n" % why),
            # Said once for the host, however many of its links are refused.
            Regex(r"\A(?![\s\S]*could not be read[\s\S]*could not be read)")]


# ---- nginx answering each way

def nginx_case(name, conf, files, wanted, unwanted, stderr=None):
    return Case("nginx_" + name, CRAWL,
                servers={"web": nginx.Nginx(files=dict(PAGES, **files), extra_server_conf=conf)},
                requests=fetched(wanted, unwanted), stderr=stderr,
                skip=None if nginx.available() else "nginx not installed")


NGINX_CASES = [
    nginx_case("200_gives_rules", "", {"/robots.txt": RULES},
               ["/robots.txt", "/public.txt"], ["/private.txt"]),
    nginx_case("404_allows_everything", "", {},
               ["/robots.txt", "/public.txt", "/private.txt"], []),
    nginx_case("503_forbids_the_host", "location = /robots.txt { return 503; }", {},
               ["/robots.txt"], ["/public.txt", "/private.txt"], stderr=disallowed("ERROR 503")),
    nginx_case("redirect_followed", "location = /robots.txt { return 301 /site/rules.txt; }",
               {"/site/rules.txt": RULES},
               ["/robots.txt", "/site/rules.txt", "/public.txt"], ["/private.txt"]),
    # A file past the bound: its lines within the first 500 KiB count.
    nginx_case("large_file_read_to_the_bound", "",
               {"/robots.txt": RULES + "# filler line\n" * (BOUND // 14) +
                "Disallow: /public.txt\n"},
               ["/robots.txt", "/public.txt"], ["/private.txt"],
               stderr=Contains("is longer than 512000 bytes: only its lines within them count.")),
]


# ---- the scripted server: 429, no answer, endless bodies, hop limits

def scripted(name, robots, wanted, unwanted, stderr=None, files=None, extra_routes=None,
             args=CRAWL, servers=None):
    routes = {"/robots.txt": robots}
    routes.update(extra_routes or {})
    all_servers = {"web": HttpServer(routes=routes, files=PAGES)}
    all_servers.update(servers or {})
    return Case(name, args, servers=all_servers, requests=fetched(wanted, unwanted),
                stderr=stderr, files=files)


class EndlessServer(HttpServer):
    """Answers /robots.txt with rules and then comment lines for as long as
    the client reads (no length, no end); everything else as usual."""

    def _answer(self, req):
        if req.path != "/robots.txt":
            return super()._answer(req)
        return Reply(200, {"Content-Type": "text/plain"}, b"", content_length=False, close=True)

    def _auto(self, conn):
        while True:
            req = conn.read_request()
            if req is None:
                return
            reply = self._answer(req)
            conn.send_reply(reply, req)
            if req.path == "/robots.txt":
                conn.send(RULES.encode())
                line = b"# more and more and more and more and more and more\n" * 256
                while True:  # until kelm closes: send raises then
                    conn.send(line)
            if not reply.delimited() or reply.close or req.wants_close():
                return


def hops(n):
    """/robots.txt redirected n times before the rules."""
    routes = {"/robots.txt": Reply(302, {"Location": "/hop1"})}
    for i in range(1, n):
        routes["/hop%d" % i] = Reply(302, {"Location": "/hop%d" % (i + 1)})
    routes["/hop%d" % n] = Reply(200, {"Content-Type": "text/plain"}, RULES)
    return routes


def hop_case(name, n, private_fetched):
    routes = hops(n)
    robots = routes.pop("/robots.txt")
    hop_paths = ["/hop%d" % i for i in range(1, min(n, 5) + 1)]
    private = (["/private.txt"], []) if private_fetched else ([], ["/private.txt"])
    return scripted(name, robots, ["/robots.txt", "/public.txt"] + hop_paths + private[0],
                    private[1] + (["/hop6"] if n > 5 else []), extra_routes=routes)


def no_answer():
    return Reply(raw=b"", close=True)


def moved_elsewhere():
    """/robots.txt moved to a file on another host."""
    other = HttpServer(host="127.0.0.2", routes={
        "/shared-robots.txt": Reply(200, {"Content-Type": "text/plain"}, RULES)})
    return (lambda req: Reply(301, {"Location": other.url + "/shared-robots.txt"})), other


SCRIPTED_CASES = [
    scripted("status_429_forbids_the_host", Reply(429, {"Retry-After": "0"}, "slow down\n"),
             ["/robots.txt"], ["/public.txt", "/private.txt"], stderr=disallowed("ERROR 429")),
    scripted("no_answer_forbids_the_host", no_answer(), ["/robots.txt"],
             ["/public.txt", "/private.txt"], stderr=disallowed("no answer")),
    scripted("status_403_allows_everything", Reply(403, {}, "no\n"),
             ["/robots.txt", "/public.txt", "/private.txt"], []),
    # Only the answer after the tries counts.
    scripted("server_error_then_success_after_a_retry",
             [Reply(503, {"Retry-After": "0"}, "busy\n"),
              Reply(200, {"Content-Type": "text/plain"}, RULES)],
             ["/robots.txt", "/public.txt"], ["/private.txt"],
             args=["-r", "-l", "1", "-nv", "-t", "2", "--retry-on-status=503", "{web.url}/"]),
    hop_case("five_redirections_followed", 5, False),
    hop_case("six_redirections_mean_no_rules", 6, True),
]
_moved, _other = moved_elsewhere()
SCRIPTED_CASES.append(
    scripted("redirect_to_another_host_rules_apply_here", _moved,
             ["/robots.txt", "/public.txt"], ["/private.txt"], servers={"other": _other}))


def endless_case():
    def check_file(result):
        # -nv crawls keep the host directory.
        name = os.path.join(result.workdir, "127.0.0.1:%d" % result.servers["web"].port,
                            "robots.txt")
        size = os.path.getsize(name)
        return None if size == BOUND else "robots.txt holds %d bytes, not %d" % (size, BOUND)
    return Case("endless_body_read_to_the_bound", CRAWL,
                servers={"web": EndlessServer(files=PAGES)},
                requests=fetched(["/robots.txt", "/public.txt"], ["/private.txt"]),
                stderr=[Contains("robots.txt of 127.0.0.1:{web.port} is longer than 512000 "
                                 "bytes: only its lines within them count.\n")],
                check=check_file, status=0, timeout=60)


def endless_archived_case():
    """The robots file cut at the bound is archived as far as it was read,
    marked as cut for its length."""
    def check(result):
        _, records, errors = warc_reader.read_dir(result.workdir)
        robots = [r for r in records if r.type == "response" and
                  (r.get("WARC-Target-URI") or "").endswith("/robots.txt")]
        if len(robots) != 1:
            return "robots.txt responses archived: %d; %s" % (len(robots), errors)
        body = warc_reader.payload_of(robots[0]) or b""
        problems = list(errors)
        if robots[0].get("WARC-Truncated") != "length":
            problems.append("WARC-Truncated: %r" % robots[0].get("WARC-Truncated"))
        if len(body) != BOUND:
            problems.append("archived body of %d bytes" % len(body))
        return "; ".join(problems) or None
    return Case("endless_body_archived_as_cut_for_length", CRAWL[:-1] + [
                    "--warc-file=crawl", "--no-warc-compression", "{web.url}/"],
                servers={"web": EndlessServer(files=PAGES)}, check=check, timeout=60)


# ---- Crawl-delay

def delay_case():
    links = "".join('<a href="/p%d.txt">%d</a>' % (i, i) for i in range(3))
    files = {"/index.html": "<html><body>%s</body></html>\n" % links}
    files.update({"/p%d.txt" % i: "x\n" for i in range(3)})
    robots = Reply(200, {"Content-Type": "text/plain"}, "User-agent: *\nCrawl-delay: 1\n")

    def check(servers):
        got = servers["web"].received
        after = [r for r in got if r.path != "/"]
        gaps = [b.arrived - a.arrived for a, b in zip(after, after[1:])]
        if len(after) != 4:
            return "requests after the front page: %s" % [r.path for r in after]
        short = [g for g in gaps if g < 1.0]
        return "gaps shorter than the delay: %s" % gaps if short else None
    return Case("crawl_delay_spaces_requests", CRAWL,
                servers={"web": HttpServer(routes={"/robots.txt": robots}, files=files)},
                requests=check,
                stderr=[Contains("Waiting 1.0 seconds between requests to 127.0.0.1:{web.port}, "
                                 "as its robots.txt asks.\n"),
                        Absent("as its robots.txt asks.\nWaiting")],
                timeout=60)


def robots_off_case():
    """-e robots=off reads no robots file, so neither its rules nor its
    Crawl-delay hold."""
    robots = Reply(200, {"Content-Type": "text/plain"},
                   "User-agent: *\nCrawl-delay: 30\nDisallow: /private.txt\n")
    return Case("robots_off_ignores_rules_and_delay", CRAWL[:-1] + ["-e", "robots=off",
                                                                    "{web.url}/"],
                servers={"web": HttpServer(routes={"/robots.txt": robots}, files=PAGES)},
                requests=fetched(["/private.txt", "/public.txt"], ["/robots.txt"]),
                stderr=Absent("Waiting"))


def robots_plain_get_case():
    """A crawl that posts its documents still asks for robots.txt with a
    plain GET."""
    def check(servers):
        lines = [raw.split(b"\r\n", 1)[0].decode() for raw in servers["web"].requests]
        robots = [line for line in lines if " /robots.txt " in line]
        return None if robots == ["GET /robots.txt HTTP/1.1"] else "requests: %s" % lines
    return Case("robots_file_asked_with_get_in_a_posting_crawl",
                CRAWL[:-1] + ["--post-data=a=1", "{web.url}/"],
                servers={"web": HttpServer(routes={
                    "/robots.txt": Reply(200, {"Content-Type": "text/plain"}, RULES),
                    "/": Reply(200, {"Content-Type": "text/html"}, FRONT)})},
                requests=check, status=None)


# ---- redirections met while crawling

def redirect_cases():
    front = ('<html><body><a href="/go">go</a> <a href="/away">away</a> '
             '<a href="/fine">fine</a></body></html>\n')
    pages = {"/index.html": front, "/private.txt": "private\n", "/public.txt": "public\n"}
    other = HttpServer(host="127.0.0.2", routes={
        "/robots.txt": Reply(200, {"Content-Type": "text/plain"},
                             "User-agent: *\nDisallow: /page.txt\n")},
        files={"/page.txt": "elsewhere\n"})
    routes = {"/robots.txt": Reply(200, {"Content-Type": "text/plain"}, RULES),
              "/go": Reply(302, {"Location": "/private.txt"}),
              "/fine": Reply(302, {"Location": "/public.txt"}),
              "/away": lambda req: Reply(302, {"Location": other.url + "/page.txt"})}

    def check(servers):
        problems = [fetched(["/go", "/fine", "/public.txt", "/away"], ["/private.txt"])(servers),
                    fetched(["/robots.txt"], ["/page.txt"], server="other")(servers)]
        return "; ".join(p for p in problems if p) or None
    return [Case("redirect_judged_by_the_target_robots", ["-r", "-l", "1", "-t", "1",
                                                          "{web.url}/"],
                 servers={"web": HttpServer(routes=routes, files=pages), "other": other},
                 requests=check,
                 stderr=[Contains("Not following the redirection to "
                                  "'http://127.0.0.1:{web.port}/private.txt': robots.txt "
                                  "forbids it.\n"),
                         Contains("Not following the redirection to "
                                  "'http://127.0.0.2:{other.port}/page.txt': robots.txt "
                                  "forbids it.\n")],
                 status=0)]


def spanning_redirect_case():
    """With -H, a redirection to another host reads that host's robots.txt
    in the middle of the retrieval, and the page it leads to is still
    parsed for its links."""
    other = HttpServer(host="127.0.0.2", routes={
        "/robots.txt": Reply(200, {"Content-Type": "text/plain"},
                             "User-agent: *\nDisallow: /secret.txt\n")},
        files={"/page.html": '<html><body><a href="/deeper.txt">d</a> '
                             '<a href="/secret.txt">s</a></body></html>\n',
               "/deeper.txt": "deeper\n", "/secret.txt": "secret\n"})
    routes = {"/robots.txt": Reply(404, {}, ""),
              "/away": lambda req: Reply(302, {"Location": other.url + "/page.html"})}
    front = '<html><body><a href="/away">away</a></body></html>\n'
    return Case("redirect_to_another_host_read_its_rules_then_parsed",
                ["-r", "-H", "-l", "2", "-nv", "-t", "1", "{web.url}/"],
                servers={"web": HttpServer(routes=routes, files={"/index.html": front}),
                         "other": other},
                # The rules first, then the page: in this order, and no more.
                requests={"other": ["GET /robots.txt HTTP/1.1", "GET /page.html HTTP/1.1",
                                    "GET /deeper.txt HTTP/1.1"]})


CASES = NGINX_CASES + SCRIPTED_CASES + [endless_case(), endless_archived_case(), delay_case(), robots_off_case(), robots_plain_get_case(),
                                                    spanning_redirect_case()] + redirect_cases()

if __name__ == "__main__":
    sys.exit(main(CASES))
