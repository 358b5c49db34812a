"""Mirrors of the shapes real sites have, first run and second run: a start
URL that redirects on a site with a robots file, directories named without
their slash (answered 301 to the name with it), pages whose names -E
extends, names that collide once shortened or escaped, and a -c run over a
complete mirror. A second run goes over the first run's files in the same
directory and must ask for what changed only and leave the copy as it was."""

import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness.http_server import DEFAULT_MTIME, File, HttpServer, Reply, http_date  # noqa: E402
from harness.rerun import file_digests, run_again  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(24))
ROBOTS = "User-agent: *\nDisallow: /private/\n"


def html(body):
    return File("<html><head><title>t</title></head><body>%s</body></html>\n" % body,
                content_type="text/html")


def moved(status, target):
    return Reply(status, {"Location": target, "Content-Type": "text/html"},
                 "<html><body>moved</body></html>\n")


# "/" sends the crawl to "/en/"; "/en/docs" is a directory named without
# its slash; about.php is a page -E names about.php.html; the style sheet
# carries a version query.
def site_files():
    return {
        "/robots.txt": File(ROBOTS, content_type="text/plain"),
        "/en/": html('<a href="about.php">about</a> <a href="docs">docs</a>'
                     ' <link rel="stylesheet" href="style.css?ver=5.1">'
                     ' <a href="/private/x.html">private</a>'),
        "/en/about.php": html('<a href="/en/">home</a> <img src="img/logo.png">'),
        "/en/img/logo.png": File(PNG, content_type="image/png"),
        "/en/img/bg.png": File(PNG, content_type="image/png"),
        "/en/docs/": html('<a href="guide.html">guide</a> <a href="../about.php">about</a>'),
        "/en/docs/guide.html": html('<a href="./">docs</a> <a href="/en/docs">docs again</a>'),
    }


STYLE = "body { background: url(img/bg.png) }\n"


def site():
    # The files mode matches paths without their query: the versioned
    # style sheet is a route.
    style = Reply(200, {"Content-Type": "text/css", "Last-Modified": http_date(DEFAULT_MTIME)},
                  STYLE)
    return HttpServer(routes={"/": moved(302, "/en/"), "/en/docs": moved(301, "/en/docs/"),
                              "/en/style.css?ver=5.1": style},
                      files=site_files())


def spanning_hosts():
    """web's front page links /go, which redirects to a page of a second
    host that has a robots file and a link of its own."""
    other = HttpServer(host="127.0.0.2", files={
        "/robots.txt": File(ROBOTS, content_type="text/plain"),
        "/landing.html": html('<a href="deeper.html">deeper</a>'),
        "/deeper.html": html("leaf")})
    web = HttpServer(files={"/": html('<a href="/go">go</a>')},
                     routes={"/go": lambda _r: moved(302, other.url + "/landing.html")})
    return {"other": other, "web": web}


def lines(raw_requests):
    return [r.split(b"\r\n", 1)[0].decode("latin-1") for r in raw_requests]


def second_run(args, requests, status=0, changed=(), more=None, change=None):
    """A check that runs kelm again with args (the server's URL in place of
    {web.url}) over the first run's directory: its requests must be the
    given ones, its status the given one, and every file but those named
    changed must be left byte for byte as the first run wrote it (and those
    must change). change(server) changes
    the site first; more(result, run) checks the rest."""
    def check(result):
        web = result.servers["web"]
        if change:
            change(web)
        seen_before = len(web.requests)
        before = file_digests(result.workdir)
        base = "http://%s:%d" % (web.host, web.port)
        run = run_again(result, [a.replace("{web.url}", base) for a in args])
        problems = []
        if run.returncode != status:
            problems.append("second run: status %d, expected %d" % (run.returncode, status))
        got = lines(web.requests[seen_before:])
        if got != requests:
            problems.append("second run requests:\n  %s\nexpected:\n  %s"
                            % ("\n  ".join(got), "\n  ".join(requests)))
        after = file_digests(result.workdir)
        differ = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        if differ != sorted(changed):
            problems.append("second run changed files: %s, expected %s"
                            % (differ, sorted(changed)))
        if more:
            problems.extend(more(result, run) or [])
        if problems:
            problems.append("second run stderr:\n" + run.stderr.decode(errors="replace")[-3000:])
        return "\n".join(problems) or None
    return check


FIRST_RUN_GETS = ["GET / HTTP/1.1", "GET /en/ HTTP/1.1", "GET /robots.txt HTTP/1.1",
                  "GET /en/about.php HTTP/1.1", "GET /en/docs HTTP/1.1",
                  "GET /en/docs/ HTTP/1.1", "GET /en/style.css?ver=5.1 HTTP/1.1",
                  "GET /en/img/logo.png HTTP/1.1", "GET /en/docs/guide.html HTTP/1.1",
                  "GET /en/img/bg.png HTTP/1.1"]

PLAIN_FILES = {"index.html": ANY, "robots.txt": ROBOTS, "en/about.php": ANY,
               "en/docs/index.html": ANY, "en/docs/guide.html": ANY,
               "en/style.css?ver=5.1": STYLE, "en/img/logo.png": PNG, "en/img/bg.png": PNG}

# Pairs of URLs whose local names would be one: long queries that differ
# past the cut, and a "/" in a query beside its escaped form.
LONG_QUERY = "/list.php?q=" + "x" * 300
COLLIDING = [LONG_QUERY + "1", LONG_QUERY + "2", "/list.php?path=a/b", "/list.php?path=a%2Fb"]


def colliding_site():
    routes = {"/": Reply(200, {"Content-Type": "text/html"},
                         "<html><body>%s</body></html>\n" % " ".join(
                             '<a href="%s">%d</a>' % (t, n) for n, t in enumerate(COLLIDING)))}
    for n, target in enumerate(COLLIDING):
        routes[target] = Reply(200, {"Content-Type": "text/plain"}, "page %d\n" % n)
    return {"web": HttpServer(routes=routes)}


def each_link_to_its_own_file(result):
    """The converted front page links each URL to a file of its own that
    holds that URL's page."""
    with open(os.path.join(result.workdir, "index.html")) as f:
        front = f.read()
    hrefs = re.findall(r'href="([^"]*)"', front)
    if len(hrefs) != len(COLLIDING):
        return "links %r" % hrefs
    problems = []
    for n, href in enumerate(hrefs):
        path = os.path.join(result.workdir, urllib.parse.unquote(href))
        try:
            with open(path) as f:
                got = f.read()
        except OSError as e:
            problems.append("link %d %r: %s" % (n, href, e))
            continue
        if got != "page %d\n" % n:
            problems.append("link %d %r leads to %r" % (n, href, got))
    saved = [n for n in os.listdir(result.workdir) if n.startswith("list.php")]
    if len(saved) != len(COLLIDING):
        problems.append("saved %r" % saved)
    return "\n".join(problems) or None


class RangeErrorsAsHtml:
    """Serves documents whole, and answers any range past their end with 416
    and an HTML error page, as nginx does."""

    DOCS = {"/": ("text/html", '<html><body><link rel="stylesheet" href="style.css">'
                              '<a href="about.php">about</a></body></html>\n'),
            "/robots.txt": ("text/plain", ROBOTS),
            "/style.css": ("text/css", "body { color: black }\n"),
            "/about.php": ("text/html", "<html><body>about</body></html>\n")}

    def __init__(self):
        self.server = HttpServer(routes={p: self.answer for p in self.DOCS})

    def answer(self, request):
        ctype, body = self.DOCS[request.path]
        if request.header("Range"):
            return Reply(416, {"Content-Type": "text/html",
                               "Content-Range": "bytes */%d" % len(body)},
                         "<html><body>416 Requested Range Not Satisfiable</body></html>\n")
        return Reply(200, {"Content-Type": ctype}, body)


CONTINUED = ["-c", "-r", "-nH", "-E", "{web.url}/"]


MIRROR = ["-m", "-k", "-K", "-E", "-p", "-nH", "{web.url}/"]

UPDATED_GUIDE = html('<a href="./">docs</a> <a href="/en/docs">docs again</a> updated')


def update_guide(server):
    server.files["/en/docs/guide.html"] = File(UPDATED_GUIDE.content,
                                               mtime=DEFAULT_MTIME + 3600,
                                               content_type="text/html")


def only_guide_changed(result, run):
    with open(os.path.join(result.workdir, "en/docs/guide.html.orig"), "rb") as f:
        if f.read() != UPDATED_GUIDE.content:
            return ["en/docs/guide.html.orig is not the updated page"]
    with open(os.path.join(result.workdir, "en/docs/guide.html"), "rb") as f:
        if b"updated" not in f.read():
            return ["en/docs/guide.html is not the updated page"]
    return []


MIRROR_E = ["-m", "-E", "-p", "-nH", "{web.url}/"]

# Over an unchanged site a second mirror asks about every URL and fetches
# only the robots file (a redirection is answered to GET as to HEAD).
SECOND_RUN = ["HEAD / HTTP/1.1", "HEAD /en/ HTTP/1.1", "GET /robots.txt HTTP/1.1",
              "HEAD /en/about.php HTTP/1.1", "GET /en/docs HTTP/1.1",
              "HEAD /en/docs/ HTTP/1.1", "HEAD /en/style.css?ver=5.1 HTTP/1.1",
              "HEAD /en/img/logo.png HTTP/1.1", "HEAD /en/docs/guide.html HTTP/1.1",
              "HEAD /en/img/bg.png HTTP/1.1"]

CASES = [
    # -c -E over a complete mirror: every 416 leaves the file and its name
    # as they are, and the robots file is read (and fetched once).
    Case("continued_complete_mirror_keeps_names",
         ["-r", "-nH", "-E", "{web.url}/"], servers={"web": RangeErrorsAsHtml().server},
         files={"index.html": ANY, "robots.txt": ROBOTS, "style.css": ANY,
                "about.php.html": ANY}, status=0,
         check=second_run(CONTINUED, ["GET / HTTP/1.1", "GET /robots.txt HTTP/1.1",
                                      "GET /style.css HTTP/1.1", "GET /about.php HTTP/1.1"],
                          more=lambda result, run: [
                              "second run stderr lacks a line feed"
                              for _ in [1] if b"directoryLoading" in run.stderr])),
    # Names that collide once cut or escaped get the hash of their URL:
    # four files, each linked from the converted page.
    Case("colliding_names_kept_apart",
         ["-r", "-nH", "-k", "{web.url}/"], servers=colliding_site(), status=0,
         requests={"web": ["GET / HTTP/1.1", "GET /robots.txt HTTP/1.1"] +
                   ["GET %s HTTP/1.1" % t for t in COLLIDING]},
         check=each_link_to_its_own_file),
    # A page changed since the first run is found through the originals of
    # the pages kept, fetched again and converted; nothing else changes.
    Case("second_mirror_run_fetches_updated_page",
         MIRROR, servers={"web": site()}, status=0,
         check=second_run(MIRROR, SECOND_RUN[:9] + ["GET /en/docs/guide.html HTTP/1.1"] +
                          SECOND_RUN[9:], change=update_guide,
                          changed=[".kelm-registry", "en/docs/guide.html",
                                   "en/docs/guide.html.orig"],
                          more=only_guide_changed)),
    # -E: the second run compares the names -E gave, fetches nothing again
    # and adds no numbered copies.
    Case("second_extended_run_compares_extended_names",
         MIRROR_E, servers={"web": site()}, status=0,
         check=second_run(MIRROR_E, SECOND_RUN)),
    # -k -K: the second run takes the links of pages it keeps from their
    # originals (not from the converted copies, whose links name local
    # files), and converts them again into the same bytes.
    Case("second_mirror_run_reads_originals",
         MIRROR, servers={"web": site()}, status=0,
         check=second_run(MIRROR, SECOND_RUN)),
    # The start page's links are followed although robots.txt is fetched
    # while its redirection is judged; the directory named without its slash
    # is saved as its index, with its subtree beneath it.
    Case("redirected_start_page_and_slashless_directory",
         ["-r", "-nH", "-p", "{web.url}/"], servers={"web": site()},
         requests={"web": FIRST_RUN_GETS}, files=PLAIN_FILES, status=0,
         stderr=Absent("in the way")),
    # The directory named without its slash is saved as its index, with its
    # subtree beneath it (not as a file "docs" in the subtree's way).
    Case("slashless_directory_saved_as_its_index",
         ["-r", "-nH", "{web.url}/en/"], servers={"web": site()},
         requests={"web": FIRST_RUN_GETS[1:]},
         files={k: v for k, v in PLAIN_FILES.items() if k != "index.html"} |
         {"en/index.html": ANY}, status=0, stderr=Absent("in the way")),
    # -H: a child that redirects to a new host has its links followed
    # although that host's robots.txt is fetched while the redirection is
    # judged (before the target is asked for).
    Case("child_redirected_to_new_host_followed",
         ["-r", "-nH", "-H", "{web.url}/"], servers=spanning_hosts(),
         requests={"web": ["GET / HTTP/1.1", "GET /robots.txt HTTP/1.1", "GET /go HTTP/1.1"],
                   "other": ["GET /robots.txt HTTP/1.1", "GET /landing.html HTTP/1.1",
                             "GET /deeper.html HTTP/1.1"]},
         files={"index.html": ANY, "go": Contains("deeper"), "robots.txt": ROBOTS,
                "deeper.html": ANY}, status=0),
    # -E: one copy of each page, under its extended name, none numbered.
    Case("extended_names_without_duplicates",
         ["-r", "-nH", "-p", "-E", "{web.url}/"], servers={"web": site()},
         requests={"web": FIRST_RUN_GETS},
         files={"index.html": ANY, "robots.txt": ROBOTS, "en/about.php.html": ANY,
                "en/docs/index.html": ANY, "en/docs/guide.html": ANY,
                "en/style.css?ver=5.1.css": STYLE, "en/img/logo.png": PNG,
                "en/img/bg.png": PNG}, status=0),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
