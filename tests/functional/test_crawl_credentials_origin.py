"""The credentials of the settings go to the crawl's start origin alone:
a page on another host (-H) and that host's robots file are asked for
without them, while every request to the start host carries them."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

AUTH = "Basic am9lOnB3"  # joe:pw
HTML = {"Content-Type": "text/html"}


def servers():
    other = HttpServer(host="127.0.0.2", routes={
        "/robots.txt": Reply(200, {"Content-Type": "text/plain"}, "User-agent: *\nDisallow:\n"),
        "/o.html": Reply(200, HTML, "<html><body>other</body></html>\n"),
    })

    def start_page(req):
        return Reply(200, HTML, '<html><body><a href="http://127.0.0.2:%d/o.html">o</a>'
                                '</body></html>\n' % other.port)
    web = HttpServer(routes={"/": start_page})
    return {"web": web, "other": other}


def authorizations(server):
    """(request line, Authorization value or None) of each request seen."""
    out = []
    for raw in server.requests:
        head = raw.decode("latin-1").split("\r\n\r\n")[0].split("\r\n")
        auth = None
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "authorization":
                auth = value.strip()
        out.append((head[0], auth))
    return out


def only_the_start_origin_authorized(result):
    web = authorizations(result.servers["web"])
    other = authorizations(result.servers["other"])
    if not web or any(auth != AUTH for _, auth in web):
        return "start host requests without the credentials: %r" % web
    wanted = ["GET /robots.txt HTTP/1.1", "GET /o.html HTTP/1.1"]
    if [line for line, _ in other] != wanted:
        return "other host saw %r, expected %r" % (other, wanted)
    if any(auth is not None for _, auth in other):
        return "credentials sent to the other host: %r" % other
    return None


CASES = [
    Case("crawl_credentials_stay_with_the_start_origin",
         ["-r", "-H", "-l", "1", "--user=joe", "--password=pw", "--auth-no-challenge",
          "{web.url}/"],
         servers=servers(),
         check=only_the_start_origin_authorized),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
