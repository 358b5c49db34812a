"""A plain -i list is read as it is consumed: an entry is fetched as soon
as its line has come, before the rest of the list exists, and a line that
is not a URL is reported when the list reaches it."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import FIFO, Case, Regex, main  # noqa: E402
from harness.http_server import HttpServer  # noqa: E402


def fed_in_two_parts(rest):
    """Writes the first line of the list (a named pipe) and, only once the
    server has been asked for its URL, the rest (rest % port), then
    closes the pipe. A reader that waits for the whole list before the
    first retrieval never gets there."""
    def during(ctx):
        server = ctx.servers["web"]
        path = os.path.join(ctx.workdir, "list")
        deadline = time.monotonic() + 20
        fd = None
        while fd is None:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                if time.monotonic() > deadline or ctx.proc.poll() is not None:
                    raise AssertionError("kelm never opened its input file")
                time.sleep(0.02)
        try:
            os.set_blocking(fd, True)
            os.write(fd, b"http://127.0.0.1:%d/a\n" % server.port)
            while "GET /a HTTP/1.1" not in server.request_lines():
                if time.monotonic() > deadline or ctx.proc.poll() is not None:
                    raise AssertionError("the first entry was not fetched before the list ended")
                time.sleep(0.02)
            os.write(fd, (rest % server.port).encode())
        finally:
            os.close(fd)
    return during


CASES = [
    Case("entry_fetched_before_the_list_ends", ["-nv", "-i", "list"],
         servers={"web": HttpServer(files={"/a": "A", "/b": "B"})},
         files_before={"list": FIFO},
         during=fed_in_two_parts("http://127.0.0.1:%d/b\n"),
         files={"list": "(fifo)", "a": "A", "b": "B"},
         requests={"web": ["GET /a HTTP/1.1", "GET /b HTTP/1.1"]}),
    # The bad line is reported when reached: after the first download.
    Case("invalid_line_reported_when_reached", ["-nv", "-i", "list"],
         servers={"web": HttpServer(files={"/a": "A", "/b": "B"})},
         files_before={"list": FIFO},
         during=fed_in_two_parts("http://[::1/\nhttp://127.0.0.1:%d/b"),
         status=1,
         files={"list": "(fifo)", "a": "A", "b": "B"},
         requests={"web": ["GET /a HTTP/1.1", "GET /b HTTP/1.1"]},
         stderr=Regex(r"(?s)-> \"a\".*list: Invalid URL http://\[::1/: "
                      r"Unterminated IPv6 numeric address\n.*-> \"b\"")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
