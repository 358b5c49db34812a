"""Runs with eight retrievals side by side that must come out as a run one
at a time does: each case is a configuration whose requests and files are
those of --parallel=1."""

import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

COUNT = 24


def body(i):
    return b"file %d\n" % i * (i + 1)


def paths(prefix):
    return ["/%s%d" % (prefix, i) for i in range(COUNT)]


def url_list(names):
    return "".join("{web.url}%s\n" % p for p in names)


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


def one_disposition_name():
    reply = {"Content-Disposition": 'attachment; filename="same.txt"'}
    return HttpServer(routes={p: Reply(200, reply, body(i)) for i, p in enumerate(paths("d"))})


def once_each(prefix):
    def check(servers):
        got = sorted(r.target for r in servers["web"].received)
        return None if got == sorted(paths(prefix)) else "requests %s" % got
    return check


def every_body_once(result):
    """The numbered names hold each answer once (which answer gets which
    number follows the order the answers came in)."""
    got = sorted(open(os.path.join(result.workdir, n), "rb").read()
                 for n in os.listdir(result.workdir) if n.startswith("same.txt"))
    return None if got == sorted(body(i) for i in range(COUNT)) else "bodies differ"


SAME_NAMES = dict({"same.txt": ANY}, **{"same.txt.%d" % i: ANY for i in range(1, COUNT)})

# name, server, URL paths, arguments, files, request check, result check
TABLE = [
    ("basic_auth_asked_once", basic_protected, paths("a"), ["--user=u", "--password=p"],
     {p[1:]: body(i) for i, p in enumerate(paths("a"))}, one_unasked, None),
    ("disposition_names_numbered_once", one_disposition_name, paths("d"),
     ["--content-disposition"], SAME_NAMES, once_each("d"), every_body_once),
]

CASES = [
    Case("parallel_" + name, args + ["--parallel=8", "-nv", "-i", "list.txt"],
         servers={"web": server()},
         files_before={"list.txt": url_list(names)},
         files=dict(files, **{"list.txt": url_list(names)}),
         requests=requests, check=check)
    for name, server, names, args, files, requests, check in TABLE
]

if __name__ == "__main__":
    sys.exit(main(CASES))
