"""--compression=none in a crawl: pages are saved as the server sent them
(encoded), and their links are still read, also from a page too large to be
kept in memory while it is saved (the file is decoded as it is read back),
through a chain of codings, and never past --max-decoded-size; a style
sheet saved encoded gives its url() links too."""

import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402


def page_linking_at_end(decoded_size, link):
    """An HTML page of about decoded_size bytes whose one link comes last."""
    filler = "".join("<p>paragraph %d of a long page, some text to compress</p>\n" % i
                     for i in range(decoded_size // 55))
    return ("<html><body>\n%s<a href=\"%s\">next</a>\n</body></html>\n"
            % (filler, link)).encode()


# More than the 1 MiB the crawler keeps in memory while a page is saved.
LARGE = page_linking_at_end(3 << 20, "b.html")
LARGE_GZIP = gzip.compress(LARGE)
LARGE_GZIP_TWICE = gzip.compress(LARGE_GZIP)
# Decodes past a 2 MiB bound; its link is past it too.
HUGE = page_linking_at_end(6 << 20, "b.html")
HUGE_GZIP = gzip.compress(HUGE)


def web(body, coding):
    return {"web": HttpServer(routes={
        "/a.html": Reply(200, {"Content-Type": "text/html", "Content-Encoding": coding}, body),
        "/b.html": Reply(200, {"Content-Type": "text/html"}, b"b"),
    })}


def no_accept_encoding(raw):
    return b"\r\nAccept-Encoding:" not in raw or "Accept-Encoding sent: %r" % raw


CRAWL = ["--compression=none", "-r", "-nd", "-e", "robots=off", "{web.url}/a.html"]

SHEET = b"body { background: url(bg.png) }\n"
SHEET_GZIP = gzip.compress(SHEET)


def web_with_sheet():
    return {"web": HttpServer(routes={
        "/a.html": Reply(200, {"Content-Type": "text/html"},
                         b'<link rel="stylesheet" href="s.css">'),
        "/s.css": Reply(200, {"Content-Type": "text/css", "Content-Encoding": "gzip"},
                        SHEET_GZIP),
        "/bg.png": Reply(200, {"Content-Type": "image/png"}, b"png"),
    })}

CASES = [
    Case("compression_none_large_page_links_read_from_file", CRAWL,
         servers=web(LARGE_GZIP, "gzip"),
         requests={"web": ["GET /a.html HTTP/1.1", "GET /b.html HTTP/1.1"]},
         files={"a.html": LARGE_GZIP, "b.html": b"b"},
         stderr=Absent("Cannot decode")),
    Case("compression_none_large_page_chained_codings", CRAWL,
         servers=web(LARGE_GZIP_TWICE, "gzip, gzip"),
         requests={"web": [no_accept_encoding, "GET /b.html HTTP/1.1"]},
         files={"a.html": LARGE_GZIP_TWICE, "b.html": b"b"}),
    Case("compression_none_large_page_bound_kept",
         ["--max-decoded-size=2m"] + CRAWL,
         servers=web(HUGE_GZIP, "gzip"),
         requests={"web": ["GET /a.html HTTP/1.1"]},
         files={"a.html": HUGE_GZIP},
         stderr=Contains("'a.html' decodes to more than 2097152 bytes (--max-decoded-size): "
                         "its links are not read.")),
    Case("compression_none_encoded_style_sheet_links_read", ["-p"] + CRAWL,
         servers=web_with_sheet(),
         requests={"web": ["GET /a.html HTTP/1.1", "GET /s.css HTTP/1.1",
                           "GET /bg.png HTTP/1.1"]},
         files={"a.html": ANY, "s.css": SHEET_GZIP, "bg.png": b"png"}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
