"""Local names holding "?", "#" or "%" (saved as such without -E) written
into converted links: escaped, so that a browser opens the file instead of
reading a query, a fragment or an escape."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, main  # noqa: E402
from harness.http_server import File, HttpServer  # noqa: E402

HTML = "text/html"
PAGE = "<html><body>page</body></html>\n"

INDEX = ("<html><body>\n"
         "<a href=\"list.php?page=2\">2</a>\n"
         "<a href='a%23b.html'>h</a>\n"
         "<a href=100%25.html>p</a>\n"
         "<p style=\"background:url(list.php?page=2)\">s</p>\n"
         "</body></html>\n")

INDEX_CONVERTED = ("<html><body>\n"
                   "<a href=\"list.php%3Fpage=2\">2</a>\n"
                   "<a href='a%23b.html'>h</a>\n"
                   "<a href=\"100%25.html\">p</a>\n"
                   "<p style=\"background:url(list.php%3Fpage=2)\">s</p>\n"
                   "</body></html>\n")

CASES = [
    Case("question_mark_hash_percent_escaped_in_converted_links",
         ["-r", "-l", "1", "-k", "-nH", "-nv", "{web.url}/d/index.html"],
         servers={"web": HttpServer(files={
             "/d/index.html": File(INDEX, content_type=HTML),
             "/d/list.php": File(PAGE, content_type=HTML),
             "/d/a%23b.html": File(PAGE, content_type=HTML),
             "/d/100%25.html": File(PAGE, content_type=HTML)})},
         files={"d/index.html": INDEX_CONVERTED,
                "d/list.php?page=2": PAGE,
                "d/a#b.html": PAGE,
                "d/100%.html": PAGE,
                ".kelm-registry": ANY}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
