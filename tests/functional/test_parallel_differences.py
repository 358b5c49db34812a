"""Runs with eight retrievals side by side that must send what a run one
at a time sends: each case is a configuration whose requests (and files,
exit status) are those of --parallel=1."""

import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

COUNT = 16


def body(i):
    return b"file %d\n" % i * (i + 1)


def paths(prefix):
    return ["/%s%d" % (prefix, i) for i in range(COUNT)]


def url_list(server, names):
    return "".join("{%s.url}%s\n" % (server, p) for p in names)


def basic_protected():
    want = "Basic " + base64.b64encode(b"u:p").decode()

    def answer(i):
        def reply(req):
            if req.header("Authorization") == want:
                return Reply(200, {}, body(i))
            return Reply(401, {"WWW-Authenticate": 'Basic realm="r"'}, b"no\n")
        return reply
    return HttpServer(routes={p: answer(i) for i, p in enumerate(paths("a"))})


def one_unasked(servers):
    """One request goes without credentials, as one at a time the first
    one does; every later one sends those the origin asked for."""
    got = servers["web"].received
    bare = [r.target for r in got if r.header("Authorization") is None]
    if len(bare) != 1 or len(got) != COUNT + 1:
        return "%d requests, %d without credentials: %s" % (len(got), len(bare), bare)
    return None


# name, server, arguments, files, request check
TABLE = [
    ("basic_auth_asked_once", basic_protected,
     ["--user=u", "--password=p"], {p[1:]: body(i) for i, p in enumerate(paths("a"))},
     one_unasked),
]

CASES = [
    Case("parallel_" + name, args + ["--parallel=8", "-nv", "-i", "list.txt"],
         servers={"web": server()},
         files_before={"list.txt": url_list("web", paths("a"))},
         files=dict(files, **{"list.txt": url_list("web", paths("a"))}),
         requests=check)
    for name, server, args, files, check in TABLE
]

if __name__ == "__main__":
    sys.exit(main(CASES))
