"""The robots file is fetched afresh and kept whatever the run does with
documents: time-stamping (-N) does not compare it with a local copy and
spider mode (--spider) does not just check it; the run's own documents
still go the way those settings say."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

ROBOTS = "User-agent: *\nDisallow: /private/\n"
START = '<html><body><a href="/p1.html">1</a> <a href="/private/x.html">x</a></body></html>\n'
LEAF = "<html><body>leaf</body></html>\n"
STAMP = {"Last-Modified": "Sat, 01 Jan 2000 00:00:00 GMT"}


def routes():
    return {"web": HttpServer(routes={
        "/": Reply(200, dict(STAMP, **{"Content-Type": "text/html"}), START),
        "/robots.txt": Reply(200, dict(STAMP, **{"Content-Type": "text/plain"}), ROBOTS),
        "/p1.html": Reply(200, dict(STAMP, **{"Content-Type": "text/html"}), LEAF),
    })}


CASES = [
    Case("robots_fetched_and_kept_in_spider_mode", ["-r", "-nH", "--spider", "{web.url}/"],
         servers=routes(),
         # Documents are checked with HEAD first; the robots file is read.
         requests={"web": ["HEAD / HTTP/1.1", "GET / HTTP/1.1", "GET /robots.txt HTTP/1.1",
                           "HEAD /p1.html HTTP/1.1", "GET /p1.html HTTP/1.1"]},
         files={}),
    Case("robots_fetched_afresh_under_timestamping", ["-r", "-nH", "-N", "{web.url}/"],
         servers=routes(),
         files_before={"robots.txt": "User-agent: *\nDisallow: /\n"},
         # The local copy (which would refuse everything) is not consulted.
         requests={"web": ["GET / HTTP/1.1", "GET /robots.txt HTTP/1.1",
                           "GET /p1.html HTTP/1.1"]},
         files={"index.html": START, "robots.txt": ROBOTS, "p1.html": LEAF}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
