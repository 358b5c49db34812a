"""The report of a recursive spider run names, for each broken link, the
pages it was found on."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402


def html(body):
    return Reply(200, {"Content-Type": "text/html"}, "<html><body>%s</body></html>\n" % body)


# gone.html is linked from the front page and from a.html (twice there);
# missing.png only from a.html.
SITE = {"/": html('<a href="gone.html">g</a> <a href="a.html">a</a>'),
        "/a.html": html('<a href="gone.html">g</a> <img src="missing.png">'
                        ' <a href="gone.html">again</a>')}

CASES = [
    # The style sheet is only checked (HEAD), so there is no body to read
    # its links from.
    Case("spider_checks_style_sheet_without_reading_it",
         ["--spider", "-r", "-nv", "-nH", "-e", "robots=off", "{web.url}/"],
         servers={"web": HttpServer(routes={
             "/": html('<link rel="stylesheet" href="s.css">'),
             "/s.css": Reply(200, {"Content-Type": "text/css"}, "b { background: url(i.png) }\n")})},
         status=0, files={},
         requests={"web": ["HEAD / HTTP/1.1", "GET / HTTP/1.1", "HEAD /s.css HTTP/1.1"]},
         stderr=[Contains("Found no broken links."), Absent("No such file")]),
    Case("spider_report_names_referring_pages",
         ["--spider", "-r", "-nv", "-nH", "{web.url}/"],
         servers={"web": HttpServer(routes=SITE)}, status=8, files={},
         stderr=[Contains("Found 2 broken links.\n\n"),
                 Contains("{web.url}/gone.html\n    linked from {web.url}/\n"
                          "    linked from {web.url}/a.html\n"),
                 Contains("{web.url}/missing.png\n    linked from {web.url}/a.html\n")]),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
