"""A recursive spider run over HTTP saves nothing: no page it read for links
and no directory made for one, with or without host directories."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402


def html(body):
    return Reply(200, {"Content-Type": "text/html"}, "<html><body>%s</body></html>\n" % body)


SITE = {"/en/docs/": html('<a href="guide/intro.html">i</a> <a href="../faq.html">f</a>'),
        "/en/docs/guide/intro.html": html('<a href="../../../pic.png">p</a>'),
        "/en/faq.html": html("no links"),
        "/pic.png": Reply(200, {"Content-Type": "image/png"}, "png"),
        "/robots.txt": Reply(200, {"Content-Type": "text/plain"}, "User-agent: *\nDisallow: /private/\n")}

CASES = [
    Case("spider_" + name + "_makes_no_directory", ["--spider", "-r"] + extra + ["{web.url}/en/docs/"],
         servers={"web": HttpServer(routes=SITE)}, files={})
    for name, extra in [("host_dirs", []), ("no_host_dirs", ["-nH"]),
                        ("prefix", ["-P", "out"])]
]

if __name__ == "__main__":
    sys.exit(main(CASES))
