"""Continuing partial downloads: -c against servers that honour Range and
servers that ignore it, connections dropped mid-body and retried from where
they stopped, range answers that do not fit, and the end of the tries."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, Regex, main  # noqa: E402
from harness.http_server import Close, Hold, HttpServer, Recv, Reply, Send, no_range, ranged  # noqa: E402

DATA = bytes(range(256)) * 20  # 5120 bytes
N = len(DATA)
FAST = ["--waitretry=0"]
ERROR_PAGE = b"<html><body>" + b"not here " * 20 + b"</body></html>"
SAVED_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Extra: a\r\n\r\n" % N


def head(length=N, extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (length, extra)


def dropping(cut_at):
    """A connection that sends the head and the first cut_at bytes, then closes."""
    return [Recv(), Send(head() + DATA[:cut_at]), Close()]


CASES = [
    Case("continue_with_range_server", ["-c", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA})},
         files_before={"data": DATA[:1000]},
         requests={"web": [ranged(1000)]},
         files={"data": DATA},
         stderr=[Contains("206 Partial Content"),
                 Contains("Length: %d (5.0K), %d (4.0K) remaining" % (N, N - 1000))]),
    Case("continue_with_server_ignoring_range", ["-c", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA}, ranges=False)},
         files_before={"data": DATA[:1000]},
         requests={"web": [ranged(1000)]},
         files={"data": DATA}),
    Case("continue_complete_file_416", ["-c", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA})},
         files_before={"data": DATA},
         requests={"web": [ranged(N)]},
         files={"data": DATA},
         stderr=Contains("The file is already fully retrieved; nothing to do.")),
    Case("continue_longer_local_file_range_ignored", ["-c", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA[:100]}, ranges=False)},
         files_before={"data": DATA[:200]},
         files={"data": DATA[:200]},
         stderr=Contains("The file is already fully retrieved; nothing to do.")),
    Case("start_pos_sends_range", ["--start-pos=100", "-O", "tail", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA})},
         requests={"web": [ranged(100)]},
         files={"tail": DATA[100:]}),
    Case("start_pos_with_server_ignoring_range", ["--start-pos=100", "-O", "tail",
                                                  "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA}, ranges=False)},
         requests={"web": [ranged(100)]},
         files={"tail": DATA[100:]}),
    Case("dropped_body_retried_with_range", FAST + ["{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA}, scripts=[dropping(1234)])},
         requests={"web": [no_range, ranged(1234)]},
         files={"data": DATA},
         stderr=[Contains("Connection closed at byte 1234. Retrying."),
                 Contains("(try: 2)")]),
    Case("dropped_body_retried_when_range_ignored", FAST + ["{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA}, ranges=False,
                                    scripts=[dropping(3000)])},
         requests={"web": [no_range, ranged(3000)]},
         files={"data": DATA}),
    Case("dropped_twice_then_complete", FAST + ["{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA},
                                    scripts=[dropping(100), [Recv(), Send(
                                        b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n"
                                        b"Content-Range: bytes 100-%d/%d\r\n\r\n" % (N - 100, N - 1, N)
                                        + DATA[100:2000]), Close()]])},
         requests={"web": [no_range, ranged(100), ranged(2000)]},
         files={"data": DATA}),
    # A try that gets no answer at all leaves the saved bytes alone: the
    # next one still continues after them.
    Case("dropped_then_no_answer_then_rest", ["--waitretry=0", "--tries=3", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA},
                                    scripts=[dropping(1234), [Recv(), Close()]])},
         requests={"web": [no_range, ranged(1234), ranged(1234)]},
         files={"data": DATA},
         stderr=Contains("No data received.")),
    Case("tries_exhausted_mid_body", FAST + ["--tries=3", "{web.url}/data"],
         servers={"web": HttpServer(scripts=[dropping(10), [Recv(), Send(
             b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n"
             b"Content-Range: bytes 10-%d/%d\r\n\r\n" % (N - 10, N - 1, N) + DATA[10:20]), Close()],
             [Recv(), Send(b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n"
                           b"Content-Range: bytes 20-%d/%d\r\n\r\n" % (N - 20, N - 1, N)
                           + DATA[20:30]), Close()]])},
         status=4,
         requests={"web": [no_range, ranged(10), ranged(20)]},
         files={"data": DATA[:30]},
         stderr=[Regex(r"(?s)Retrying\..*Retrying\..*Giving up\.")]),
    Case("range_answer_elsewhere_is_mismatch", FAST + ["--tries=2", "-c", "{web.url}/data"],
         servers={"web": HttpServer(routes={"/data": Reply(
             206, {"Content-Range": "bytes 0-9/%d" % N}, DATA[:10])})},
         files_before={"data": DATA[:500]},
         status=4,
         requests={"web": [ranged(500), ranged(500)]},
         files={"data": DATA[:500]}),
    # The time-out also bounds the wait for the head: a few seconds, so that
    # only the stall reaches it on a busy machine.
    Case("read_timeout_mid_body_retried", FAST + ["--read-timeout=3", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA},
                                    scripts=[[Recv(), Send(head() + DATA[:700]),
                                              Hold()]])},
         requests={"web": [no_range, ranged(700)]},
         files={"data": DATA},
         stderr=Contains("Read error at byte 700/%d (Connection timed out). Retrying." % N)),

    # A partial file that starts with a saved head continues after the
    # body bytes it holds; the new head is not written into it again.
    Case("continue_after_saved_head", ["-c", "--save-headers", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA})},
         files_before={"data": SAVED_HEAD + DATA[:1000]},
         requests={"web": [ranged(1000)]},
         files={"data": SAVED_HEAD + DATA},
         stderr=Contains("'data' saved [%d/%d]" % (N, N))),
    Case("continue_after_saved_head_lf_only", ["-c", "--save-headers", "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA})},
         files_before={"data": SAVED_HEAD.replace(b"\r\n", b"\n") + DATA[:1000]},
         requests={"web": [ranged(1000)]},
         files={"data": SAVED_HEAD.replace(b"\r\n", b"\n") + DATA}),
    # A cut head holds no body to continue: the file is written anew.
    Case("continue_saved_head_incomplete", ["-c", "--save-headers", "{web.url}/data"],
         servers={"web": HttpServer(routes={"/data": Reply(200, {}, DATA)})},
         files_before={"data": b"HTTP/1.1 200 OK\r\nContent-Le"},
         requests={"web": [no_range]},
         files={"data": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % N + DATA}),
    # An error page is never spliced onto the partial document.
    Case("continue_error_page_not_appended", ["-c", "--content-on-error", "{web.url}/data"],
         servers={"web": HttpServer(routes={"/data": Reply(404, {}, ERROR_PAGE)})},
         files_before={"data": DATA[:10]},
         requests={"web": [ranged(10)]},
         status=8,
         files={"data": DATA[:10]},
         stderr=Contains("ERROR 404: Not Found.")),
    # Without a partial file the error page is saved as asked.
    Case("continue_error_page_saved_without_partial_file",
         ["-c", "--content-on-error", "{web.url}/data"],
         servers={"web": HttpServer(routes={"/data": Reply(404, {}, b"<p>gone</p>")})},
         requests={"web": [no_range]},
         status=8,
         files={"data": b"<p>gone</p>"}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
