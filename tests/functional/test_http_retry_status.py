"""Answers retried by their status (--retry-on-status): a listed status uses
one of the tries, the pause before the retry is the server's Retry-After
(seconds or a date, bounded by --max-retry-wait) instead of the back-off, a
partial file is kept and continued, and when the tries run out the last
status is reported with exit 8. Statuses not listed, and runs without the
setting, end at the first error answer as before. The pauses are read from
the arrival times in the server's request log."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send, http_date, no_range, ranged  # noqa: E402

DATA = bytes(range(256)) * 20  # 5120 bytes
N = len(DATA)
FAST = ["--waitretry=0"]
# A back-off far longer than any Retry-After below: a run that used it
# instead would show a pause of a minute between the requests.
SLOW_BACKOFF = ["--waitretry=0", "--wait=60"]
RETRIED = "--retry-on-status=408,429,500,502,503,504"


def pause_between(first, second, at_least, below):
    """The client paused between requests `first` and `second` (0-based)
    for at least `at_least` and less than `below` seconds."""
    def check(result):
        seen = result.servers["web"].received
        if len(seen) <= second:
            return "only %d requests" % len(seen)
        pause = seen[second].arrived - seen[first].arrived
        if not at_least <= pause < below:
            return "pause of %.2f s, expected [%.1f, %.1f)" % (pause, at_least, below)
        return None
    return check


def busy_until_date(seconds):
    """503 with a Retry-After date `seconds` ahead of the request, then 200."""
    answers = []

    def answer(req):
        answers.append(req)
        if len(answers) == 1:
            return Reply(503, {"Retry-After": http_date(time.time() + seconds)})
        return Reply(200, body=DATA)
    return answer


def quoted(value):
    return "'%s'" % value


def bad_list_case(value):
    return Case("bad_list_" + value.replace(",", "_comma_"),
                ["--retry-on-status=" + value, "http://127.0.0.1:9/f"],
                status=2, files={},
                stderr="kelm: --retry-on-status: Invalid value %s.\n" % quoted(value))


PAGE_A = b"page a\n"
INDEX = (b'<html><body><a href="a.html">a</a> <a href="b.html">b</a></body></html>')


def site_routes():
    return {"/index.html": Reply(200, {"Content-Type": "text/html"}, INDEX),
            "/a.html": [Reply(503, {"Retry-After": "0"}, b"busy"),
                        Reply(200, {"Content-Type": "text/html"}, PAGE_A)],
            "/b.html": Reply(200, {"Content-Type": "text/html"}, b"page b\n"),
            "/robots.txt": Reply(404)}


def each_page_once_a_twice(result):
    got = [r.line for r in result.servers["web"].received]
    want = {"GET /index.html HTTP/1.1": 1, "GET /a.html HTTP/1.1": 2,
            "GET /b.html HTTP/1.1": 1}
    for line, n in want.items():
        if got.count(line) != n:
            return "%r %d times in %r" % (line, got.count(line), got)
    return None


CASES = [
    Case("unavailable_then_ok", FAST + ["--retry-on-status=503", "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [Reply(503, body=b"busy"),
                                                   Reply(200, body=DATA)]})},
         requests={"web": ["GET /f HTTP/1.1", "GET /f HTTP/1.1"]},
         status=0, files={"f": DATA},
         stderr=[Contains("ERROR 503: Service Unavailable.\nRetrying."),
                 Contains("(try: 2)"), Contains("saved [%d/%d]" % (N, N))]),

    # Which statuses a list retries: by code and by class, any case.
    *[Case("listed_%s_%d_%s" % (name, status, "retried" if retried else "final"),
           FAST + ["--retry-on-status=" + value, "{web.url}/f"],
           servers={"web": HttpServer(routes={"/f": [Reply(status), Reply(200, body=DATA)]})},
           requests={"web": ["GET /f HTTP/1.1"] * (2 if retried else 1)},
           status=0 if retried else 8,
           files={"f": DATA} if retried else {},
           stderr=Contains("ERROR %d" % status))
      for name, value, status, retried in [
          ("code", "503", 500, False),
          ("class", "5xx", 502, True),
          ("class_upper", "5XX", 504, True),
          ("class", "5xx", 404, False),
          ("mixed", "429, 4xx", 408, True),
          ("code", "408,429", 429, True)]],

    # Without the setting an error answer ends the URL at once.
    Case("not_retried_without_setting", FAST + ["{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [Reply(503), Reply(200, body=DATA)]})},
         requests={"web": ["GET /f HTTP/1.1"]},
         status=8, files={}, stderr=[Contains("ERROR 503"), Absent("Retrying.")]),

    # The startup command, as spelled in a startup file.
    Case("startup_file_command", FAST + ["{web.url}/f"],
         kelmrc="retry_on_status = 429, 503\n",
         servers={"web": HttpServer(routes={"/f": [Reply(429), Reply(200, body=DATA)]})},
         requests={"web": ["GET /f HTTP/1.1", "GET /f HTTP/1.1"]},
         status=0, files={"f": DATA}),

    Case("tries_run_out", FAST + ["--tries=3", RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": Reply(429, reason="Slow Down")})},
         requests={"web": ["GET /f HTTP/1.1"] * 3},
         status=8, files={},
         stderr=[Contains("ERROR 429: Slow Down.\nRetrying."),
                 Contains("(try: 3)"),
                 Contains("ERROR 429: Slow Down.\n\n")]),

    # Retry-After in seconds replaces the back-off for that pause.
    Case("retry_after_seconds", SLOW_BACKOFF + [RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [Reply(429, {"Retry-After": "2"}),
                                                   Reply(200, body=DATA)]})},
         status=0, files={"f": DATA},
         stderr=Contains("Waiting 2 seconds as the server asks."),
         check=pause_between(0, 1, 1.9, 30)),
    Case("retry_after_http_date", SLOW_BACKOFF + [RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": busy_until_date(3)})},
         status=0, files={"f": DATA},
         check=pause_between(0, 1, 1.5, 30)),
    Case("retry_after_date_in_the_past", SLOW_BACKOFF + [RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [
             Reply(503, {"Retry-After": "Sun, 06 Nov 1994 08:49:37 GMT"}),
             Reply(200, body=DATA)]})},
         status=0, files={"f": DATA},
         check=pause_between(0, 1, 0, 30)),
    Case("retry_after_capped", SLOW_BACKOFF + ["--max-retry-wait=1", RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [Reply(503, {"Retry-After": "86400"}),
                                                   Reply(200, body=DATA)]})},
         status=0, files={"f": DATA},
         stderr=Contains("Retry-After of 86400 seconds shortened to 1 seconds."),
         check=pause_between(0, 1, 0.9, 30)),
    # A value that is neither leaves the usual back-off (1 s for the second try).
    Case("retry_after_unusable_uses_backoff", ["--waitretry=10", RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [Reply(503, {"Retry-After": "soon"}),
                                                   Reply(200, body=DATA)]})},
         status=0, files={"f": DATA}, stderr=Absent("as the server asks"),
         check=pause_between(0, 1, 0.9, 30)),

    # A body cut short, then a refusal, then the rest: the file is continued,
    # never truncated.
    Case("partial_then_unavailable_then_rest", FAST + [RETRIED, "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA}, scripts=[
             [Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % N + DATA[:1000]),
              Close()],
             [Reply(503, {"Retry-After": "0"}, b"busy", close=True)]])},
         requests={"web": [no_range, ranged(1000), ranged(1000)]},
         status=0, files={"data": DATA},
         stderr=[Contains("Connection closed at byte 1000. Retrying."),
                 Contains("ERROR 503"), Contains("206 Partial Content")]),
    # The same when the refusal's connection is kept and the next request
    # on it gets no answer (the server closed it meanwhile): the try that
    # got nothing still continues after the saved bytes.
    Case("partial_then_unavailable_then_no_answer_then_rest", FAST + [RETRIED, "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA}, scripts=[
             [Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % N + DATA[:1000]),
              Close()],
             [Reply(503, {"Retry-After": "0"}, b"busy"), Recv(), Close()]])},
         requests={"web": [no_range, ranged(1000), ranged(1000), ranged(1000)]},
         status=0, files={"data": DATA},
         stderr=[Contains("Connection closed at byte 1000. Retrying."),
                 Contains("ERROR 503"), Contains("No data received."),
                 Contains("206 Partial Content")]),
    Case("continue_then_unavailable_keeps_local_file",
         FAST + ["-c", RETRIED, "{web.url}/data"],
         servers={"web": HttpServer(files={"/data": DATA}, scripts=[
             [Reply(503, {}, b"busy", close=True)]])},
         files_before={"data": DATA[:2000]},
         requests={"web": [ranged(2000), ranged(2000)]},
         status=0, files={"data": DATA}),
    # The error page of a retried answer is not saved, even with
    # --content-on-error.
    Case("content_on_error_skips_retried_page",
         FAST + ["--content-on-error", RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [Reply(503, body=b"busy page"),
                                                   Reply(200, body=DATA)]})},
         requests={"web": [no_range, no_range]},
         status=0, files={"f": DATA}),
    # The last try's error page is kept with --content-on-error.
    Case("content_on_error_keeps_last_page",
         FAST + ["--tries=2", "--content-on-error", RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": Reply(503, body=b"busy page")})},
         status=8, files={"f": b"busy page"}),

    # The preliminary HEAD of spider mode is retried too.
    Case("spider_head_retried", FAST + ["--spider", RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [
             Reply(503), Reply(200, {"Content-Type": "text/plain"}, DATA)]})},
         requests={"web": ["HEAD /f HTTP/1.1", "HEAD /f HTTP/1.1"]},
         status=0, files={}, stderr=Contains("Remote file exists.")),
    Case("timestamping_head_retried", FAST + ["-N", RETRIED, "{web.url}/f"],
         servers={"web": HttpServer(routes={"/f": [
             Reply(503), Reply(200, {"Last-Modified": http_date(1700000000)}, DATA),
             Reply(200, {"Last-Modified": http_date(1700000000)}, DATA)]})},
         files_before={"f": b"old"},
         requests={"web": ["HEAD /f HTTP/1.1", "HEAD /f HTTP/1.1",
                                        "GET /f HTTP/1.1"]},
         status=0, files={"f": DATA}),

    # Each URL of a recursive run on its own.
    Case("recursive_page_retried", FAST + ["-r", "-nd", RETRIED, "{web.url}/index.html"],
         servers={"web": HttpServer(routes=site_routes())},
         status=0,
         files={"index.html": INDEX, "a.html": PAGE_A, "b.html": b"page b\n"},
         check=each_page_once_a_twice),

    # The list is checked before anything is fetched.
    *[bad_list_case(v) for v in ["5x3", "600", "099", "503,", "abc", "50", "5xxx", ",503"]],
    Case("bad_startup_file_list", ["http://127.0.0.1:9/f"],
         kelmrc="retry_on_status = 429,oops\n", status=2, files={},
         stderr=Contains("Invalid value")),
    Case("bad_max_retry_wait", ["--max-retry-wait=soon", "http://127.0.0.1:9/f"],
         status=2, files={}, stderr=Contains("Invalid time period 'soon'")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
