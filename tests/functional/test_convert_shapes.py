"""Pages whose shapes a crawl and its link conversion must not misread: a
fragment that would close the quoted value it is written into, local names
that would read as a scheme or hold backslashes and UTF-8, attributes
without a value, srcset candidates, raw text of scripts and styles, and
unterminated comments on pages large enough that a search from every later
position would not finish within the time-out."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, Contains, main  # noqa: E402
from harness.http_server import File, HttpServer  # noqa: E402

HTML = "text/html"
PNG = "image/png"

INDEX = ("<html><head>"
         "<meta http-equiv=refresh content=3600;url=x.html#\"onload=alert(1)//>"
         "</head><body>\n"
         "<a href=x.html#\"onmouseover=alert(1)//>x</a>\n"
         "<a href='./javascript:alert(1)'>j</a>\n"
         "<a href=\"./data:text/html,hi\">d</a>\n"
         "<a href=\"back%5Cslash.html\">b</a>\n"
         "<a href=\"./col:on.html\">c</a>\n"
         "<a href=\"%C3%9Cber.html\">u</a>\n"
         "<a href>self</a><img src alt=x>\n"
         "<img srcset=\"a.png 1x, b.png#f 2x\" src=a.png>\n"
         "<script>if (s.indexOf(\"<!--\") >= 0) f(\"<a href='no.html'>\");</script>\n"
         "<style>/* <!-- */ p{background:url(c.png)}</style>\n"
         "<a href=after.html>after</a>\n"
         "<!-- end -->\n"
         "</body></html>\n")

INDEX_CONVERTED = ("<html><head>"
                   "<meta http-equiv=refresh content=\"3600; URL=x.html#&quot;onload=alert(1)//\">"
                   "</head><body>\n"
                   "<a href=\"x.html#&quot;onmouseover=alert(1)//\">x</a>\n"
                   "<a href='./javascript:alert(1)'>j</a>\n"
                   "<a href=\"./data:text/html,hi\">d</a>\n"
                   "<a href=\"back%5Cslash.html\">b</a>\n"
                   "<a href=\"./col:on.html\">c</a>\n"
                   "<a href=\"%C3%9Cber.html\">u</a>\n"
                   "<a href>self</a><img src alt=x>\n"
                   "<img srcset=\"a.png 1x, b.png#f 2x\" src=\"a.png\">\n"
                   "<script>if (s.indexOf(\"<!--\") >= 0) f(\"<a href='no.html'>\");</script>\n"
                   "<style>/* <!-- */ p{background:url(c.png)}</style>\n"
                   "<a href=\"after.html\">after</a>\n"
                   "<!-- end -->\n"
                   "</body></html>\n")

PAGE = "<html><body>page</body></html>\n"
SITE = {
    "/d/index.html": File(INDEX, content_type=HTML),
    "/d/x.html": File(PAGE, content_type=HTML),
    "/d/javascript:alert(1)": File(PAGE, content_type=HTML),
    "/d/data:text/html,hi": File(PAGE, content_type=HTML),
    "/d/back%5Cslash.html": File(PAGE, content_type=HTML),
    "/d/col:on.html": File(PAGE, content_type=HTML),
    "/d/%C3%9Cber.html": File(PAGE, content_type=HTML),
    "/d/a.png": File("a", content_type=PNG),
    "/d/b.png": File("b", content_type=PNG),
    "/d/c.png": File("c", content_type=PNG),
    "/d/after.html": File(PAGE, content_type=HTML),
}
SITE_FILES = {
    "d/index.html": INDEX_CONVERTED,
    "d/x.html": PAGE,
    "d/javascript:alert(1)": PAGE,
    "d/data:text/html,hi": PAGE,
    "d/back\\slash.html": PAGE,
    "d/col:on.html": PAGE,
    "d/\u00dcber.html": PAGE,
    "d/a.png": "a",
    "d/b.png": "b",
    "d/c.png": "c",
    "d/after.html": PAGE,
    ".kelm-registry": Contains("\nd/javascript:alert(1)\thttp://"),
}


SRCSET_PAGE = ("<link rel=preload as=image imagesrcset='e.png 2x'>"
               "<picture><source srcset=\"/img/c.png 2x,\n http://127.0.0.2:9/far.png 3x\">"
               "<img srcset='a.png 1x,b.png#f 2x' alt=x></picture>")
SRCSET_CONVERTED = ("<link rel=preload as=image imagesrcset='e.png 2x'>"
                    "<picture><source srcset=\"../img/c.png 2x,\n http://127.0.0.2:9/far.png 3x\">"
                    "<img srcset='a.png 1x,b.png#f 2x' alt=x></picture>")


def requested(paths):
    """A check that the server saw a GET of each path and of nothing else
    (robots.txt aside)."""
    def check(result):
        seen = sorted(r.split(b"\r\n", 1)[0].decode("latin1").split(" ")[1]
                      for r in result.servers["web"].requests)
        seen = [p for p in seen if p != "/robots.txt"]
        return None if seen == sorted(paths) else "requests %s, expected %s" % (seen, sorted(paths))
    return check


# Links before a long unterminated comment: found, and the scan ends in
# linear time (before, each later "<!--" or "/*" searched to the end again).
HUGE_HTML_COMMENT = "<a href=before.html>b</a>" + "<!--" * 500000 + "<a href=hidden.html>"
HUGE_CSS_COMMENT = "p{background:url(i.png)}" + "/*a" * 350000 + "q{background:url(no.png)}"

CASES = [
    Case("hostile_shapes_crawled_and_converted",
         ["-r", "-l", "1", "-k", "-nH", "-nv", "{web.url}/d/index.html"],
         servers={"web": HttpServer(files=SITE)},
         env={"LC_ALL": "C.UTF-8"},
         files=SITE_FILES,
         check=requested(list(SITE))),
    # Page requisites: every srcset candidate, of img, source and a
    # preloading link, fetched and converted in place.
    Case("srcset_candidates_are_requisites",
         ["-p", "-k", "-nH", "-nv", "{web.url}/d/p.html"],
         servers={"web": HttpServer(files={
             "/d/p.html": File(SRCSET_PAGE, content_type=HTML),
             "/d/a.png": File("a", content_type=PNG), "/d/b.png": File("b", content_type=PNG),
             "/img/c.png": File("c", content_type=PNG), "/d/e.png": File("e", content_type=PNG)})},
         files={"d/p.html": SRCSET_CONVERTED, "d/a.png": "a", "d/b.png": "b", "img/c.png": "c",
                "d/e.png": "e", ".kelm-registry": Contains("\nd/p.html\thttp://")}),
    # Under the C locale a name that is valid UTF-8 keeps its characters.
    Case("utf8_name_kept_under_c_locale",
         ["{web.url}/d/%D0%9F%D1%80%D0%B8%E2%82%AC.html"],
         servers={"web": HttpServer(files={"/d/%D0%9F%D1%80%D0%B8%E2%82%AC.html": PAGE})},
         files={"\u041f\u0440\u0438\u20ac.html": PAGE}),
    # Bytes that are no UTF-8 stay escaped controls in a UTF-8 locale.
    Case("invalid_utf8_bytes_escaped_under_utf8_locale",
         ["{web.url}/d/%C3%9C%9Fx.html"],
         servers={"web": HttpServer(files={"/d/%C3%9C%9Fx.html": PAGE})},
         env={"LC_ALL": "C.UTF-8"},
         files={"\u00dc%9Fx.html": PAGE}),
    Case("unterminated_html_comment_scanned_once",
         ["-r", "-l", "1", "-nH", "-nv", "{web.url}/d/index.html"],
         servers={"web": HttpServer(files={"/d/index.html": File(HUGE_HTML_COMMENT, content_type=HTML),
                                           "/d/before.html": File(PAGE, content_type=HTML)})},
         files={"d/index.html": ANY, "d/before.html": PAGE},
         check=requested(["/d/index.html", "/d/before.html"]),
         timeout=60),
    Case("unterminated_css_comment_scanned_once",
         ["-r", "-l", "1", "-nH", "-nv", "{web.url}/d/s.css"],
         servers={"web": HttpServer(files={"/d/s.css": File(HUGE_CSS_COMMENT, content_type="text/css"),
                                           "/d/i.png": File("i", content_type=PNG)})},
         files={"d/s.css": ANY, "d/i.png": "i"},
         check=requested(["/d/s.css", "/d/i.png"]),
         timeout=60),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
