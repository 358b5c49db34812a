"""Crawls behave as single downloads do: over HTTPS with certificate
checks, through a proxy, with the cookies the site sets, and with the
credentials the user gave, which go to the start URL's origin alone and
never to another host the crawl reaches; every link is asked for with the
URL of the page it was found in as its Referer."""

import base64
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.tls import Pki  # noqa: E402

PKI = Pki()
SKIP_TLS = PKI.error
CA = "--ca-certificate=" + ("" if SKIP_TLS else PKI.ca.cert)
GOOD = None if SKIP_TLS else PKI.leaf("crawl", sans="DNS:localhost,IP:127.0.0.1")

LEAF = "<html><body>leaf</body></html>\n"
FRONT = '<html><body><a href="/a.html">a</a> <img src="/i.png"></body></html>\n'


def html(body, **headers):
    return Reply(200, dict({"Content-Type": "text/html"}, **headers), body)


def site_routes():
    return {"/": html(FRONT), "/a.html": html(LEAF),
            "/i.png": Reply(200, {"Content-Type": "image/png"}, b"png")}


def gets(paths, prefix=""):
    return ["GET %s%s HTTP/1.1" % (prefix, p) for p in paths]


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if GOOD is not None:
        ctx.load_cert_chain(GOOD.cert, GOOD.key)
    return ctx


def header_is(name, value):
    """A request check: the header is present with this value (None:
    absent)."""
    def check(raw):
        lines = raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]
        found = [line.split(b":", 1)[1].strip().decode("latin-1") for line in lines
                 if line.split(b":", 1)[0].strip().lower() == name.lower().encode()]
        got = found[0] if found else None
        return got == value or "%s: %r, expected %r in %r" % (name, got, value, raw[:200])
    return check


def both(*checks):
    def check(raw):
        for c in checks:
            verdict = c(raw)
            if verdict is not True and verdict is not None:
                return verdict
        return True
    return check


def line_is(line):
    return lambda raw: raw.split(b"\r\n", 1)[0].decode() == line or "request %r" % raw[:80]


USER = base64.b64encode(b"alice:pw").decode()


class CredentialHosts:
    """The start host asks for Basic credentials and links to a page of its
    own and to a page of a second host, which asks for credentials too."""

    def __init__(self):
        self.other = HttpServer(host="127.0.0.2", routes={
            "/x.html": Reply(401, {"WWW-Authenticate": 'Basic realm="other"'}, b"no\n")})
        self.web = HttpServer(routes={"/": self.front, "/own.html": self.own})

    def authorized(self, req):
        return req.header("Authorization") == "Basic " + USER

    def front(self, req):
        if not self.authorized(req):
            return Reply(401, {"WWW-Authenticate": 'Basic realm="web"'}, b"no\n")
        return html('<html><body><a href="/own.html">own</a> '
                    '<a href="%s/x.html">other</a></body></html>\n' % self.other_url())

    def own(self, req):
        return html(LEAF) if self.authorized(req) else Reply(401, {
            "WWW-Authenticate": 'Basic realm="web"'}, b"no\n")

    def other_url(self):
        return "http://%s:%d" % (self.other.host, self.other.port)


def credentials_case(name, extra):
    hosts = CredentialHosts()
    return Case(name, ["-r", "-H", "--user=alice", "--password=pw", "-t", "1"] + extra +
                ["{web.url}/"],
                servers={"other": hosts.other, "web": hosts.web},
                requests={"other": [both(line_is(line), header_is("Authorization", None))
                                    for line in gets(["/robots.txt", "/x.html"])]},
                files={"{web.host}:{web.port}/index.html": Contains("own.html"),
                       "{web.host}:{web.port}/own.html": LEAF},
                status=6)


PROXIED = "http://127.0.0.1:9"

CASES = [
    Case("crawl_over_https", ["-r", "-nH", CA, "https://localhost:{tls.port}/"],
         servers={"tls": HttpServer(tls=tls_context(), routes=site_routes())},
         requests={"tls": gets(["/", "/robots.txt", "/a.html", "/i.png"])},
         files={"index.html": FRONT, "a.html": LEAF, "i.png": "png"}, skip=SKIP_TLS),
    Case("crawl_over_https_checks_certificates", ["-r", "-nH", "https://localhost:{tls.port}/"],
         servers={"tls": HttpServer(tls=tls_context(), routes=site_routes())},
         files={}, status=5, stderr=Contains("certificate"), skip=SKIP_TLS),
    # Every request goes to the proxy in absolute form; nothing listens on
    # the origin's port.
    Case("crawl_through_a_proxy", ["-r", "-nH", PROXIED + "/"],
         env={"http_proxy": "{proxy.url}"},
         servers={"proxy": HttpServer(routes=site_routes())},
         requests={"proxy": gets(["/", "/robots.txt", "/a.html", "/i.png"], prefix=PROXIED)},
         files={"index.html": FRONT, "a.html": LEAF, "i.png": "png"}),
    Case("crawl_sends_the_cookies_the_site_set", ["-r", "-nH", "{web.url}/"],
         servers={"web": HttpServer(routes=dict(site_routes(), **{
             "/": html(FRONT, **{"Set-Cookie": "session=s1; Path=/"})}))},
         requests={"web": [header_is("Cookie", None)] +
                   [both(line_is(line), header_is("Cookie", "session=s1"))
                    for line in gets(["/robots.txt", "/a.html", "/i.png"])]},
         files={"index.html": FRONT, "a.html": LEAF, "i.png": "png"}),
    credentials_case("credentials_stay_with_the_start_origin", []),
    credentials_case("credentials_stay_with_the_start_origin_unasked",
                     ["--auth-no-challenge"]),
]


def referer_case(name, start, page_path, routes, fetched, referer_path, **kw):
    """Every link of the page at page_path goes out with that page's URL as
    its referer (canonical, without credentials); fetched are the paths
    asked for after the first request, the page's own included."""
    web = HttpServer(routes=routes)

    def from_page(path):
        def check(raw):
            expected = "http://%s:%d%s" % (web.host, web.port, referer_path)
            return both(line_is("GET %s HTTP/1.1" % path), header_is("Referer", expected))(raw)
        return check

    page_gets = [line_is("GET %s HTTP/1.1" % p) if p == page_path else from_page(p)
                 for p in fetched]
    return Case(name, ["-r", "-nH", "-e", "robots=off", start], servers={"web": web},
                requests={"web": [header_is("Referer", None)] + page_gets}, **kw)


SITE_FILES = {"index.html": FRONT, "a.html": LEAF, "i.png": "png"}

REFERER_CASES = [
    referer_case("crawl_referer_is_the_page", "{web.url}/", "/", site_routes(),
                 ["/a.html", "/i.png"], "/", files=SITE_FILES),
    referer_case("crawl_referer_without_credentials", "http://alice:pw@{web.host}:{web.port}/",
                 "/", site_routes(), ["/a.html", "/i.png"], "/", files=SITE_FILES),
    referer_case("crawl_referer_in_canonical_form", "{web.url}/x/../", "/", site_routes(),
                 ["/a.html", "/i.png"], "/", files=SITE_FILES),
    referer_case("crawl_referer_with_escapes", "{web.url}/d%7Ex/", "/d%7Ex/",
                 {"/d%7Ex/": html('<a href="a.html">a</a>'), "/d%7Ex/a.html": html(LEAF)},
                 ["/d%7Ex/a.html"], "/d%7Ex/",
                 files={"d~x/index.html": Contains("a.html"), "d~x/a.html": LEAF}),
    # After a redirection the page's URL is where it came from.
    referer_case("crawl_referer_after_a_redirection", "{web.url}/", "/home/",
                 {"/": Reply(302, {"Location": "/home/"}),
                  "/home/": html('<a href="a.html">a</a>'), "/home/a.html": html(LEAF)},
                 ["/home/", "/home/a.html"], "/home/",
                 files={"index.html": Contains("a.html"), "home/a.html": LEAF}),
]

CASES += REFERER_CASES

if __name__ == "__main__":
    sys.exit(main(CASES))
