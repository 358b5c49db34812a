"""Request bodies from files: a body file that cannot be read is refused
before any connection (file I/O status, no retries); standard input and
pipes are read once to their end and sent with their length, again after a
307 redirection."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, FIFO, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

FAST = ["--waitretry=0", "--tries=3"]
# Larger than any pipe buffer: the whole of it must be read before sending.
BIG = bytes(range(256)) * 1024


def web(**kw):
    return {"web": HttpServer(**kw)}


def body_is(data):
    def check(raw):
        head, _, body = raw.partition(b"\r\n\r\n")
        if b"\r\nContent-Length: %d\r\n" % len(data) not in head + b"\r\n":
            return "no Content-Length %d in %r" % (len(data), head)
        return body == data or "body of %d bytes, not the %d given" % (len(body), len(data))
    return check


def refused(name, options, files_before, message):
    return Case(name, FAST + options + ["{web.url}/u"], servers=web(), files_before=files_before,
                files=dict(files_before), requests={"web": []}, status=3,
                stderr="kelm: Cannot read the request body file %s.\n" % message)


def fed(data):
    def during(ctx):
        if not ctx.feed_fifo("pipe", data):
            raise AssertionError("kelm never opened the pipe")
    return during


CASES = [
    refused("body_file_directory", ["--post-file=d"], {"d/x": "x"}, "'d': Is a directory"),
    refused("body_file_missing", ["--post-file=nothing"], {}, "'nothing': No such file or directory"),
    refused("method_body_file_directory", ["--method=PUT", "--body-file=."], {}, "'.': Is a directory"),
    Case("post_file_from_stdin", ["--post-file=-", "{web.url}/u"],
         servers=web(routes={"/u": Reply(200, {}, b"ok")}), stdin=BIG,
         requests={"web": [body_is(BIG)]}, files={"u": "ok"}),
    Case("body_file_from_stdin_empty", ["--method=PUT", "--body-file=-", "{web.url}/u"],
         servers=web(routes={"/u": Reply(200, {}, b"ok")}), stdin=b"",
         requests={"web": [body_is(b"")]}, files={"u": "ok"}),
    # A named pipe, and the same body sent again after a 307.
    Case("post_file_from_pipe_resent_after_307", ["--post-file=pipe", "{web.url}/u"],
         servers=web(routes={"/u": Reply(307, {"Location": "/v"}),
                             "/v": Reply(200, {}, b"ok")}),
         files_before={"pipe": FIFO}, during=fed(BIG),
         requests={"web": [body_is(BIG), body_is(BIG)]},
         files={"pipe": "(fifo)", "u": "ok"}, stderr=Absent("Illegal seek")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
