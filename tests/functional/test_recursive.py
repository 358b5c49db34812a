"""Recursive retrieval against a real nginx serving a small site made here,
and against the scripted server where the crawl must meet misbehaviour:
depth limits and breadth-first order, page requisites, parent-directory,
directory, suffix and regex rules, host spanning over two loopback hosts,
robots exclusion, redirections, spider mode and the quota."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, Regex, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send, no_range, ranged  # noqa: E402
from harness.nginx import Nginx  # noqa: E402

SKIP = None if nginx.available() else "nginx is not installed"

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(40))


def page(*body):
    return "<html><head><title>t</title></head><body>%s</body></html>\n" % " ".join(body)


# The site: index -> a, b (anchors), style.css and a logo (requisites);
# a -> a2/c (one level down), b and index again (a cycle), its own image;
# the style sheet -> a background image; a2/c -> a2/d, an image above its
# directory, index; a2/d -> a2/c (another cycle); b -> b2.
SITE = {
    "/index.html": "<html><head><link rel=\"stylesheet\" href=\"style.css\"></head>"
                   "<body><a href=\"a.html\">A</a> <a href=\"b.html\">B</a>"
                   " <img src=\"img/logo.png\"></body></html>\n",
    "/a.html": page('<a href="b.html">B</a>', '<a href="index.html">home</a>',
                    '<a href="a2/c.html">C</a>', '<img src="img/a.png">'),
    "/b.html": page('<a href="a.html">A</a>', '<a href="b2.html">B2</a>'),
    "/b2.html": page('<a href="index.html">home</a>'),
    "/style.css": "body { background: url(img/bg.png) }\n",
    "/a2/c.html": page('<a href="d.html">D</a>', '<img src="../img/c.png">',
                       '<a href="../index.html">home</a>'),
    "/a2/d.html": page('<a href="c.html">C</a>'),
    "/img/logo.png": PNG, "/img/a.png": PNG, "/img/bg.png": PNG, "/img/c.png": PNG,
}

# Breadth-first: every document of one depth before any of the next, each
# document's links in their order in the document.
ORDER_INF = ["/index.html", "/robots.txt", "/style.css", "/a.html", "/b.html", "/img/logo.png",
             "/img/bg.png", "/a2/c.html", "/img/a.png", "/b2.html", "/a2/d.html", "/img/c.png"]
ORDER_L1 = ORDER_INF[:6]
ORDER_L2 = ORDER_INF[:10]


def gets(paths):
    return ["GET %s HTTP/1.1" % p for p in paths]


def saved(paths, site=SITE):
    """The files a run with -nH leaves for the given paths."""
    return {p.lstrip("/"): site[p] for p in paths if p in site}


def site(extra=None, **kw):
    files = dict(SITE)
    files.update(extra or {})
    return {"web": Nginx(files=files, **kw)}


def nginx_case(name, args, order, files=None, site_extra=None, **kw):
    """A crawl of the nginx site from its front page with -nH."""
    start = kw.pop("start", "/index.html")
    return Case(name, ["-r", "-nH"] + args + ["{web.url}" + start],
                servers=site(site_extra),
                requests={"web": gets(order)},
                files=saved(order) if files is None else files,
                skip=SKIP, **kw)


def scripted(routes, **kw):
    return {"web": HttpServer(routes=routes, **kw)}


def html(body, **kw):
    return Reply(200, {"Content-Type": "text/html"}, body, **kw)


DEPTH_CASES = [
    nginx_case("level_1_parses_only_the_start_page", ["-d", "-l", "1"], ORDER_L1,
               stderr=[Contains("Not descending further; at depth 1, max. 1.\n"),
                       Contains("Enqueuing 'http://127.0.0.1:")]),
    nginx_case("level_2", ["-l", "2"], ORDER_L2),
    nginx_case("level_inf_ends_its_cycles_and_fetches_each_url_once", ["-d", "-l", "inf"],
               ORDER_INF, stderr=[Contains("Already on the black list.\n"),
                                  Contains("FINISHED --")]),
    nginx_case("default_depth_reaches_the_whole_small_site", [], ORDER_INF),
    nginx_case("mirror_is_unlimited_and_time_stamped", ["-m"], ORDER_INF),
]

REQUISITE_CASES = [
    # -p alone: the page and what it needs, and what its style sheet needs.
    Case("requisites_alone", ["-p", "-nH", "{web.url}/index.html"], servers=site(),
         requests={"web": gets(["/index.html", "/robots.txt", "/style.css", "/img/logo.png",
                                "/img/bg.png"])},
         files=saved(["/index.html", "/style.css", "/img/logo.png", "/img/bg.png"]), skip=SKIP),
    # Pages at the last level give their requisites, not their anchors.
    nginx_case("level_1_with_leaf_requisites", ["-l", "1", "-p"],
               ORDER_L1 + ["/img/bg.png", "/img/a.png"]),
    # Requisites above the start directory are fetched under -np with -p;
    # anchors there are not.
    nginx_case("no_parent_keeps_requisites", ["-np", "-p"],
               ["/a2/c.html", "/robots.txt", "/a2/d.html", "/img/c.png"], start="/a2/c.html"),
    nginx_case("no_parent_without_requisites", ["-np", "-d"],
               ["/a2/c.html", "/robots.txt", "/a2/d.html"], start="/a2/c.html",
               stderr=Contains("Going to \"\" would escape \"a2\" with no_parent on.\n")),
]

FRAMES = {
    "/": html(page('<a href="/f.html">frames</a>')),
    "/f.html": html('<html><frameset><frame src="/inner.html"></frameset></html>'),
    "/inner.html": html('<html><frameset><frame src="/inner2.html"></frameset>'
                        '<body><img src="/deep.png"></body></html>'),
    "/inner2.html": html(page('<img src="/deepest.png">')),
    "/deep.png": Reply(200, {"Content-Type": "image/png"}, PNG),
}

# Past the last level, pages give their requisites; a frame page one level
# further gives its own, and a document one more level down gives nothing.
REQUISITE_CASES.append(
    Case("frames_past_the_last_level", ["-r", "-l", "1", "-p", "-nH", "{web.url}/"],
         servers={"web": HttpServer(routes=FRAMES)},
         requests={"web": gets(["/", "/robots.txt", "/f.html", "/inner.html", "/inner2.html",
                                "/deep.png"])},
         files={"index.html": ANY, "f.html": ANY, "inner.html": ANY, "deep.png": PNG,
                "inner2.html": ANY}))

NOT_A2 = [p for p in ORDER_INF if not p.startswith("/a2/") and p != "/img/c.png"]

FILTER_CASES = [
    nginx_case("exclude_directories", ["-X", "/a2"], NOT_A2),
    nginx_case("include_directories", ["-I", "/img"], ["/index.html", "/robots.txt",
                                                       "/img/logo.png"]),
    nginx_case("reject_regex_posix", ["--reject-regex", "a[0-9]/"], NOT_A2),
    nginx_case("reject_regex_pcre", ["--regex-type", "pcre", "--reject-regex", r"a\d/"], NOT_A2),
    nginx_case("reject_regex_posix_ignore_case", ["--ignore-case", "--reject-regex", "A[0-9]/"],
               NOT_A2),
    nginx_case("reject_regex_pcre_ignore_case",
               ["--ignore-case", "--regex-type", "pcre", "--reject-regex", r"A\d/"], NOT_A2),
    nginx_case("reject_regex_is_case_sensitive_by_default", ["--reject-regex", "A[0-9]/"],
               ORDER_INF),
    nginx_case("accept_regex_keeps_the_pages_it_names",
               ["--accept-regex", r"/(index|b|b2)\.html$"],
               ["/index.html", "/robots.txt", "/b.html", "/b2.html"]),
    # Pages are fetched for their links and removed; only the images stay.
    nginx_case("accept_suffix_removes_pages",
               ["-A", "png"],
               [p for p in ORDER_INF if p not in ("/style.css", "/img/bg.png")],
               files=dict(saved(["/img/logo.png", "/img/a.png", "/img/c.png"]), **{"a2/": ANY}),
               stderr=[Contains("Removing index.html since it should be rejected.\n"),
                       Contains("Removing a2/d.html since it should be rejected.\n")]),
    nginx_case("reject_pattern_case_sensitive", ["-R", "*.CSS"], ORDER_INF),
    nginx_case("reject_pattern_ignore_case", ["-R", "*.CSS", "--ignore-case"],
               [p for p in ORDER_INF if p not in ("/style.css", "/img/bg.png")]),
    # A rejected page still leads on: fetched, parsed, removed.
    nginx_case("rejected_page_fetched_parsed_removed", ["-R", "b.html"], ORDER_INF,
               files=saved([p for p in ORDER_INF if p != "/b.html"]),
               stderr=Contains("Removing b.html since it should be rejected.\n")),
    # On the last level it cannot lead anywhere and is not fetched at all.
    nginx_case("rejected_page_on_the_last_level_not_fetched", ["-l", "1", "-R", "b.html"],
               [p for p in ORDER_L1 if p != "/b.html"]),
    nginx_case("relative_only", ["-L"], ORDER_INF),
]


def robots_site(text):
    return site({"/robots.txt": text})


ROBOTS_TEXT = "User-agent: *\nDisallow: /b2\nDisallow: /a2/%64.html\n"

ROBOTS_CASES = [
    # Prefixes, one of them escaped (%64 is "d").
    Case("robots_disallow_prefixes", ["-r", "-nH", "{web.url}/index.html"],
         servers=robots_site(ROBOTS_TEXT),
         requests={"web": gets([p for p in ORDER_INF if p not in ("/b2.html", "/a2/d.html")])},
         files=dict(saved([p for p in ORDER_INF if p not in ("/b2.html", "/a2/d.html")]),
                    **{"robots.txt": ROBOTS_TEXT}),
         skip=SKIP),
    Case("robots_off", ["-r", "-nH", "-e", "robots=off", "{web.url}/index.html"],
         servers=robots_site(ROBOTS_TEXT),
         requests={"web": gets([p for p in ORDER_INF if p != "/robots.txt"])},
         files=saved(ORDER_INF), skip=SKIP),
    # A second start URL reuses the rules and the pages already saved.
    Case("robots_fetched_once_per_run", ["-r", "-nH", "-l", "1", "{web.url}/index.html",
                                         "{web.url}/b.html"],
         servers=site(),
         requests={"web": gets(ORDER_L1 + ["/b2.html"])},
         files=saved(ORDER_L1 + ["/b2.html"]), skip=SKIP),
]


TWO_LINKS = page('<a href="/p1.html">1</a>', '<a href="/p2.html">2</a>')
LEAF = page("leaf")

ROBOTS_FAULT_CASES = [
    # A robots file that cannot be read forbids the host (RFC 9309), and is
    # not asked for again.
    Case("robots_server_error_forbids_all_and_is_asked_once",
         ["-r", "-nH", "-t", "1", "{web.url}/"],
         servers=scripted({"/": html(TWO_LINKS), "/robots.txt": Reply(500, body="no"),
                           "/p1.html": html(LEAF), "/p2.html": html(LEAF)}),
         requests={"web": gets(["/", "/robots.txt"])},
         files={"index.html": TWO_LINKS}),
    Case("robots_dropped_connection_forbids_all",
         ["-r", "-nH", "-t", "1", "{web.url}/"],
         servers=scripted({"/": html(TWO_LINKS), "/robots.txt": Reply(raw=b"", close=True),
                           "/p1.html": html(LEAF), "/p2.html": html(LEAF)}),
         requests={"web": gets(["/", "/robots.txt"])},
         files={"index.html": TWO_LINKS}),
    Case("robots_meta_nofollow",
         ["-r", "-nH", "{web.url}/"],
         servers=scripted({"/": html('<html><head><meta name="robots" content="nofollow">'
                                     '</head><body><a href="/p1.html">1</a></body></html>')}),
         requests={"web": gets(["/"])},
         files={"index.html": Contains("nofollow")}),
    Case("robots_meta_nofollow_ignored_with_robots_off",
         ["-r", "-nH", "-e", "robots=off", "{web.url}/"],
         servers=scripted({"/": html('<html><head><meta name="robots" content="nofollow">'
                                     '</head><body><a href="/p1.html">1</a></body></html>'),
                           "/p1.html": html(LEAF)}),
         requests={"web": gets(["/", "/p1.html"])},
         files={"index.html": Contains("nofollow"), "p1.html": LEAF}),
]


class TwoHosts:
    """Front page on the scripted server at 127.0.0.1, linking to pages of
    an nginx on 127.0.0.2 (whose URL is known only once it runs)."""

    def __init__(self):
        self.other = Nginx(host="127.0.0.2",
                           files={"/x.html": page('<a href="y.html">y</a>'), "/y.html": LEAF})
        self.web = HttpServer(routes={"/": self.front, "/own.html": html(LEAF)})

    def front(self, _request):
        return html(page('<a href="own.html">own</a>',
                         '<a href="%s/x.html">other</a>' % self.other.url))

    def servers(self):
        # The other host starts first: the front page names its port.
        return {"other": self.other, "web": self.web}


def spanning(name, args, web_paths, other_paths, files):
    hosts = TwoHosts()
    return Case(name, ["-r"] + args + ["{web.url}/"], servers=hosts.servers(),
                requests={"web": gets(web_paths), "other": gets(other_paths)},
                files=files, skip=SKIP)


WEB = "{web.host}:{web.port}/"
OTHER = "{other.host}:{other.port}/"
FRONT = {WEB + "index.html": Contains("x.html"), WEB + "own.html": LEAF}
OTHER_FILES = {OTHER + "x.html": Contains("y.html"), OTHER + "y.html": LEAF}

SPAN_CASES = [
    spanning("other_host_not_followed", [], ["/", "/robots.txt", "/own.html"], [], FRONT),
    spanning("span_hosts", ["-H"], ["/", "/robots.txt", "/own.html"],
             ["/robots.txt", "/x.html", "/y.html"], dict(FRONT, **OTHER_FILES)),
    spanning("span_hosts_within_domains", ["-H", "-D", "127.0.0.1"],
             ["/", "/robots.txt", "/own.html"], [], FRONT),
    spanning("span_hosts_excluded_domain", ["-H", "--exclude-domains", "127.0.0.2"],
             ["/", "/robots.txt", "/own.html"], [], FRONT),
    spanning("span_hosts_listed_domains", ["-H", "-D", "0.0.1,0.0.2"],
             ["/", "/robots.txt", "/own.html"], ["/robots.txt", "/x.html", "/y.html"],
             dict(FRONT, **OTHER_FILES)),
]


class Redirects:
    """/dir/ links to /dir/move, which redirects (elsewhere on the same host
    or to the other host) to a page with a further link. The page is saved
    under the name asked for, dir/move; its links resolve against where it
    came from."""

    def __init__(self, to_other_host):
        self.to_other_host = to_other_host
        self.other = Nginx(host="127.0.0.2", files={
            "/landing.html": page('<a href="deeper.html">d</a>'), "/deeper.html": LEAF})
        self.web = HttpServer(routes={
            "/dir/": html(page('<a href="move">m</a>')),
            "/dir/move": self.move,
            "/other/page.html": html(page('<a href="next.html">n</a>')),
            "/other/next.html": html(LEAF)})

    def move(self, _request):
        target = (self.other.url + "/landing.html" if self.to_other_host
                  else "http://%s:%d/other/page.html" % (self.web.host, self.web.port))
        return Reply(302, {"Location": target})


def redirect_case(name, args, to_other_host, web_paths, other_paths, files, **kw):
    r = Redirects(to_other_host)
    return Case(name, ["-r", "-nH"] + args + ["{web.url}/dir/"],
                servers={"other": r.other, "web": r.web},
                requests={"web": gets(web_paths), "other": gets(other_paths)},
                files=files, skip=SKIP, **kw)


REDIRECT_CASES = [
    # Saved (after that host's robots file was read), but its links are not
    # followed to a host the crawl may not enter.
    redirect_case("redirect_to_other_host_saved_not_parsed", ["-d"], True,
                  ["/dir/", "/robots.txt", "/dir/move"], ["/robots.txt", "/landing.html"],
                  {"dir/index.html": Contains("move"), "dir/move": Contains("deeper")},
                  stderr=Contains("failed the test.\n")),
    redirect_case("redirect_within_host_followed", [], False,
                  ["/dir/", "/robots.txt", "/dir/move", "/other/page.html", "/other/next.html"],
                  [], {"dir/index.html": Contains("move"), "dir/move": Contains("next"),
                       "other/next.html": LEAF}),
    redirect_case("redirect_escaping_no_parent_refused", ["-np"], False,
                  ["/dir/", "/robots.txt", "/dir/move", "/other/page.html"], [],
                  {"dir/index.html": Contains("move"), "dir/move": Contains("next")}),
]

SPIDER_SITE = {
    "/": html(page('<a href="/ok.html">ok</a>', '<a href="/gone.html">gone</a>',
                   '<img src="/missing.png">', '<a href="/secret.html">s</a>')),
    "/ok.html": html(page('<a href="/gone.html">again</a>')),
    # Fetched and obeyed, then removed like every other file.
    "/robots.txt": Reply(200, {"Content-Type": "text/plain"},
                         "User-agent: *\nDisallow: /secret\n"),
}

OTHER_CASES = [
    Case("spider_checks_everything_keeps_nothing",
         ["-r", "--spider", "-nH", "{web.url}/"],
         servers=scripted(SPIDER_SITE),
         requests=lambda servers: None if sorted(set(
             r.target for r in servers["web"].received)) == sorted(
             ["/", "/robots.txt", "/ok.html", "/gone.html", "/missing.png"]) else
         "saw %r" % [r.line for r in servers["web"].received],
         files={}, status=8,
         stderr=[Regex(r"Found 2 broken links\.\n\n(http://[^\n]*/(gone\.html|missing\.png)\n"
                       r"(    linked from [^\n]*\n)+){2}\n"),
                 Absent("robots.txt\n\n")]),
    Case("delete_after_fetches_everything_keeps_nothing",
         ["-r", "-nH", "--delete-after", "{web.url}/index.html"], servers=site(),
         requests={"web": gets(ORDER_INF)},
         files={"img/": ANY, "a2/": ANY},
         stderr=[Contains("Removing index.html.\n"), Contains("Removing img/c.png.\n")],
         skip=SKIP),
    Case("quota_stops_after_the_current_document",
         ["-r", "-nH", "-Q", "1", "{web.url}/index.html"], servers=site(),
         requests={"web": gets(["/index.html", "/robots.txt"])},
         files=saved(["/index.html"]), stderr=Contains("Download quota of 1 EXCEEDED!"),
         skip=SKIP),
    Case("input_file_urls_are_crawled",
         ["-r", "-nH", "-l", "1", "-i", "list.txt"], servers=site(),
         files_before={"list.txt": "{web.url}/index.html\n"},
         requests={"web": gets(ORDER_L1)},
         files=dict(saved(ORDER_L1), **{"list.txt": Contains("index.html")}), skip=SKIP),
]


class EndlessServer(HttpServer):
    """Every directory links one level deeper: a generated site with no
    end."""

    def _answer(self, req):
        return html(page('<a href="x/">deeper</a>'))


LONG_LINK = "/" + "a" * 9000

BOUND_CASES = [
    Case("endless_directories_stop_at_the_bound",
         ["-r", "-l", "inf", "-nH", "-e", "robots=off", "-nv", "{web.url}/"],
         servers={"web": EndlessServer()},
         requests=lambda servers: None if len(servers["web"].received) == 65 else
         "saw %d requests" % len(servers["web"].received),
         stderr=Contains("more than 64 directory levels.\n")),
    Case("overlong_link_refused",
         ["-r", "-nH", "-e", "robots=off", "{web.url}/"],
         servers=scripted({"/": html(page('<a href="%s">long</a>' % LONG_LINK,
                                          '<a href="/short">s</a>')),
                           "/short": Reply(200, {"Content-Type": "text/plain"}, "s")}),
         requests={"web": gets(["/", "/short"])},
         files={"index.html": Contains("long"), "short": "s"},
         stderr=Regex(r"Not following a link of 90\d\d bytes \(the limit is 8192\)")),
]


# Links come from the page as its file holds it, whoever wrote which part:
# a body continued after a dropped connection or with -c, the response head
# kept by --save-headers, a page too large to be held in memory (sent with
# a length, or chunked).
CUT = TWO_LINKS.index('<a href="/p2.html">')
NOTE_HEAD = '<a href="/h.html">h</a>'
BIG = page('<a href="/p1.html">1</a>', "<!--%s-->" % ("x" * (1024 * 1024 + 100)),
           '<a href="/p2.html">2</a>')
LEAVES = {"/p1.html": LEAF, "/p2.html": LEAF, "/h.html": LEAF}


def dropped_at(cut):
    """The first connection sends the front page's head and its first cut
    bytes, then closes; later ones answer from the files, ranges included."""
    head = ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
            % len(TWO_LINKS)).encode()
    return HttpServer(scripts=[[Recv(), Send(head + TWO_LINKS[:cut].encode()), Close()]],
                      files=dict(LEAVES, **{"/index.html": TWO_LINKS}))


SAVED_PAGE_CASES = [
    Case("links_of_a_body_continued_after_a_drop",
         ["-r", "-nH", "-e", "robots=off", "--waitretry=0", "{web.url}/"],
         servers={"web": dropped_at(CUT)},
         requests={"web": [no_range, ranged(CUT), "GET /p1.html HTTP/1.1",
                           "GET /p2.html HTTP/1.1"]},
         files={"index.html": TWO_LINKS, "p1.html": LEAF, "p2.html": LEAF}),
    Case("links_of_a_file_continued_with_c",
         ["-r", "-c", "-nH", "-e", "robots=off", "{web.url}/index.html"],
         servers={"web": HttpServer(files=dict(LEAVES, **{"/index.html": TWO_LINKS}))},
         files_before={"index.html": TWO_LINKS[:CUT]},
         requests={"web": [ranged(CUT), "GET /p1.html HTTP/1.1", "GET /p2.html HTTP/1.1"]},
         files={"index.html": TWO_LINKS, "p1.html": LEAF, "p2.html": LEAF}),
    # The head comes first in the file, and so does the link it carries.
    Case("links_of_a_saved_head",
         ["-r", "-nH", "-e", "robots=off", "--save-headers", "{web.url}/"],
         servers=scripted(dict({"/": Reply(200, {"Content-Type": "text/html",
                                                 "X-Note": NOTE_HEAD}, TWO_LINKS)},
                               **{p: html(b) for p, b in LEAVES.items()})),
         requests={"web": gets(["/", "/h.html", "/p1.html", "/p2.html"])},
         files={"index.html": [Contains("X-Note: " + NOTE_HEAD), Contains(TWO_LINKS)],
                "h.html": Contains(LEAF), "p1.html": Contains(LEAF), "p2.html": Contains(LEAF)}),
    Case("links_of_a_large_page",
         ["-r", "-nH", "-e", "robots=off", "{web.url}/"],
         servers=scripted(dict({"/": html(BIG)}, **{p: html(b) for p, b in LEAVES.items()})),
         requests={"web": gets(["/", "/p1.html", "/p2.html"])},
         files={"index.html": BIG, "p1.html": LEAF, "p2.html": LEAF}),
    Case("links_of_a_large_chunked_page",
         ["-r", "-nH", "-e", "robots=off", "{web.url}/"],
         servers=scripted(dict({"/": html(BIG, chunked=True, chunk_size=64 * 1024)},
                               **{p: html(b) for p, b in LEAVES.items()})),
         requests={"web": gets(["/", "/p1.html", "/p2.html"])},
         files={"index.html": BIG, "p1.html": LEAF, "p2.html": LEAF}),
]

CASES = (DEPTH_CASES + REQUISITE_CASES + FILTER_CASES + ROBOTS_CASES + ROBOTS_FAULT_CASES +
         SPAN_CASES + REDIRECT_CASES + OTHER_CASES + BOUND_CASES +
         SAVED_PAGE_CASES)

if __name__ == "__main__":
    sys.exit(main(CASES))
