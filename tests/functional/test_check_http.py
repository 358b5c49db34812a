"""A black-box check of the HTTP download path: the exact request heads
(header order and values, Host forms, keep-alive, Range, no-cache, user
headers), every message line of a download in verbose and -nv mode compared
whole, the "Length:" forms, retry lines, status branches (204, 206 without a
range, 300, 304, 401, 416, 5xx), redirections to a second host, local names
(-E, --content-disposition, -O, -nc, -N, --save-headers), spider verdicts and
the broken-link report, and the exit statuses."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.runner import Matcher  # noqa: E402
from harness.http_server import (DEFAULT_MTIME, Close, File, Hold, HttpServer, Recv,  # noqa: E402
                                 Reply, Send)

FAST = ["--waitretry=0"]
OLD_LM = "Tue, 14 Nov 2023 22:13:20 GMT"  # the scripted server's default mtime

# Tokens of an expected log text; everything else is compared literally.
_TOKENS = {
    "{DATE}": r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",
    "{RATE}": r"[0-9.]+ [KMG]?B/s",
    # The dot display between "Saving to:" and the result line: an empty
    # line, its rows, and the empty line after the last row. Its layout is
    # the progress display's business.
    "{PROGRESS}": r"\n(?: *\d+K[^\n]*\n)+\n",
    "{ANY}": r"[^\n]*",
}
_TOKEN_RE = re.compile("|".join(re.escape(t) for t in _TOKENS))


class Log(Matcher):
    """The whole text equals these lines (each followed by a line feed);
    {DATE}, {RATE}, {ANY} stand for parts of a line, a "{PROGRESS}" line
    for the dot display."""

    def __init__(self, *lines):
        self.lines = lines

    def bind(self, subst):
        return Log(*[subst(line) for line in self.lines])

    def pattern(self):
        out = []
        for line in self.lines:
            if line == "{PROGRESS}":
                out.append(_TOKENS["{PROGRESS}"])
                continue
            pos = 0
            piece = ""
            for m in _TOKEN_RE.finditer(line):
                piece += re.escape(line[pos:m.start()]) + _TOKENS[m.group(0)]
                pos = m.end()
            out.append(piece + re.escape(line[pos:]) + r"\n")
        return "".join(out)

    def check(self, actual):
        text = actual.decode("utf-8", "surrogateescape")
        if re.fullmatch(self.pattern(), text):
            return None
        want = "\n".join(self.lines)
        return "log differs; expected the lines\n%s\ngot\n%s" % (
            "".join("    | %s\n" % x for x in want.split("\n")),
            "".join("    | %s\n" % x for x in text.split("\n")))


def heads(**expected):
    """requests= check: each server saw exactly these request heads (and
    bodies), in order. In an expected head, lines are joined with CR LF, an
    empty line ends the head, {UA} is the built-in User-Agent value and
    {NAME.port} a server's port."""
    ua = rb"Kelm/[^ \r\n]+ \([^\r\n]+\)"

    def check(servers):
        for name, wanted in expected.items():
            seen = servers[name].requests
            if len(seen) != len(wanted):
                return "server %s saw %d requests, expected %d: %r" % (
                    name, len(seen), len(wanted), seen)
            for i, (want, raw) in enumerate(zip(wanted, seen)):
                text = want
                for sname, srv in servers.items():
                    text = text.replace("{%s.port}" % sname, str(srv.port))
                pattern = re.escape(text.encode("latin-1")).replace(re.escape(b"{UA}"), ua)
                if not re.fullmatch(pattern, raw, re.S):
                    return "server %s request %d:\n  got      %r\n  expected %r" % (
                        name, i, raw, text)
        return None
    return check


def head(*lines, body=""):
    return "\r\n".join(lines) + "\r\n\r\n" + body


# What --compression=auto (the default) asks for; a request with a Range
# asks for the document itself.
ACCEPT_ENCODING = "Accept-Encoding: gzip, br, zstd"


def accept_encoding(before):
    ranged = any(line.startswith("Range:") for line in before)
    return "Accept-Encoding: identity" if ranged else ACCEPT_ENCODING


def std(target, host_port="127.0.0.1:{web.port}", method="GET", before=(), after=(),
        connection="Keep-Alive"):
    """A request head with the built-in headers in their order."""
    return head("%s %s HTTP/1.1" % (method, target), *before, "User-Agent: {UA}",
                "Accept: */*", accept_encoding(before), "Host: " + host_port,
                "Connection: " + connection, *after)


REASON = {200: "200 OK", 500: "500 Internal Server Error", 501: "501 Not Implemented"}


def web(**kw):
    return {"web": HttpServer(**kw)}


def connections(n):
    def check(result):
        got = result.servers["web"].connections
        return None if got == n else "connections: %d, expected %d" % (got, n)
    return check


def redirect_to(other, path, status=302):
    """A route redirecting to `other` (a server object; its port is known
    once it listens)."""
    return lambda req: Reply(status, {"Location": "http://127.0.0.1:%d%s" % (other.port, path)})


def two_hosts(status=302):
    other = HttpServer(routes={"/t": Reply(200, {"Content-Type": "text/plain"}, b"there")})
    return {"web": HttpServer(routes={"/start": redirect_to(other, "/t", status)}),
            "other": other}


def mtime_is(name, when):
    def check(result):
        got = int(os.stat(os.path.join(result.workdir, name)).st_mtime)
        return None if got == int(when) else "%s has mtime %d, want %d" % (name, got, when)
    return check


def http_time(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(t))


def head_and_get_times(head_time, get_time):
    """HEAD and GET of one document answer different Last-Modified values."""
    def answer(req):
        if req.method == "HEAD":
            return Reply(200, {"Last-Modified": http_time(head_time), "Content-Length": "3"})
        return Reply(200, {"Last-Modified": http_time(get_time)}, b"new")
    return answer


TXT = {"Content-Type": "text/plain"}
DATA = bytes(range(256)) * 8  # 2048 bytes
DROP_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n"


def dropped_then_served(cut):
    """First connection: the head and `cut` bytes, then closed; later ones
    are answered from the file (with Range)."""
    return HttpServer(files={"/d": DATA}, scripts=[[Recv(), Send(DROP_HEAD + DATA[:cut]), Close()]])


def opening(path, answer):
    """The first lines of an attempt on a new connection to "web"."""
    return ["--{DATE}--  {web.url}" + path,
            "Connecting to 127.0.0.1:{web.port}... connected.",
            "HTTP request sent, awaiting response... " + answer]


SAVED = opening("/a.txt", "200 OK") + [
         "Length: 6 [text/plain]",
         "Saving to: 'a.txt'",
         "{PROGRESS}",
         "{DATE} ({RATE}) - 'a.txt' saved [6/6]",
         ""]

CASES = [
    # ---- Request heads -------------------------------------------------
    # Plain request: User-Agent, Accept, Host, Connection and nothing else
    # (no Accept-Encoding, no Referer, no Range).
    Case("request_plain_exact_head", ["{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}),
         requests=heads(web=[std("/a.txt")]), files={"a.txt": "hello\n"}),
    # Referer first, then Cache-Control and Pragma (no-cache), then Range.
    Case("request_referer_nocache_range_order",
         ["--referer=http://r.example/p", "--no-cache", "-c", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello world\n"}),
         files_before={"a.txt": "hello"},
         requests=heads(web=[std("/a.txt", before=[
             "Referer: http://r.example/p", "Cache-Control: no-cache, must-revalidate",
             "Pragma: no-cache", "Range: bytes=5-"])]),
         files={"a.txt": "hello world\n"}),
    # An empty user agent sends none; a user Host header replaces the
    # built-in one at its place; user headers come last, an empty value
    # as "name: ".
    Case("request_user_headers_and_empty_agent",
         ["-U", "", "--header=Host: other.example", "--header=X-A: 1", "--header=X-E:",
          "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         requests=heads(web=[head("GET /a.txt HTTP/1.1", "Accept: */*", ACCEPT_ENCODING,
                                  "Host: other.example",
                                  "Connection: Keep-Alive", "X-A: 1", "X-E: ")]),
         files={"a.txt": "x"}),
    Case("request_user_header_replaces_agent_in_place",
         ["-U", "Agent/1", "--header=user-agent: Mine", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         requests=heads(web=[head("GET /a.txt HTTP/1.1", "user-agent: Mine", "Accept: */*",
                                  ACCEPT_ENCODING, "Host: 127.0.0.1:{web.port}", "Connection: Keep-Alive")]),
         files={"a.txt": "x"}),
    # Keep-alive inhibited: "Connection: Close", a new connection per URL.
    Case("request_no_keep_alive_sends_close",
         ["--no-http-keep-alive", "{web.url}/a", "{web.url}/b"],
         servers=web(files={"/a": "1", "/b": "2"}),
         requests=heads(web=[std("/a", connection="Close"), std("/b", connection="Close")]),
         files={"a": "1", "b": "2"}, check=connections(2)),
    Case("request_ignore_length_sends_close", ["--ignore-length", "{web.url}/a"],
         servers=web(files={"/a": "1"}),
         requests=heads(web=[std("/a", connection="Close")]), files={"a": "1"}),
    # Through a proxy: the absolute target; Host without the port when it
    # is the scheme's default, brackets around an IPv6 host.
    Case("request_host_forms_through_proxy",
         ["-nv", "http://127.0.0.1/a", "http://[::1]/a", "http://127.0.0.1:80/a",
          "http://[::1]:8080/a"],
         env={"http_proxy": "{web.url}"},
         servers=web(routes={"/a": Reply(200, {}, b"a")}),
         requests=heads(web=[
             std("http://127.0.0.1/a", "127.0.0.1", after=["Proxy-Connection: Keep-Alive"]),
             std("http://[::1]/a", "[::1]", after=["Proxy-Connection: Keep-Alive"]),
             std("http://127.0.0.1/a", "127.0.0.1", after=["Proxy-Connection: Keep-Alive"]),
             std("http://[::1]:8080/a", "[::1]:8080",
                 after=["Proxy-Connection: Keep-Alive"])]),
         files={"a": "a", "a.1": "a", "a.2": "a", "a.3": "a"}),
    # A retry through a proxy forbids cached answers.
    Case("request_proxy_retry_sends_no_cache", FAST + ["-nv", "http://127.0.0.1:9/a"],
         env={"http_proxy": "{web.url}"},
         servers=web(scripts=[[Recv(), Close()]], routes={"/a": Reply(200, {}, b"a")}),
         requests=heads(web=[
             std("http://127.0.0.1:9/a", "127.0.0.1:9", after=["Proxy-Connection: Keep-Alive"]),
             std("http://127.0.0.1:9/a", "127.0.0.1:9", before=[
                 "Cache-Control: no-cache, must-revalidate", "Pragma: no-cache"],
                 after=["Proxy-Connection: Keep-Alive"])]),
         files={"a": "a"}),
    # Credentials between Accept and Host; the body headers after
    # Connection; then Cookie; then the user's lines.
    Case("request_credentials_body_cookie_user_header_order",
         ["-nv", "--user=u", "--password=p", "--auth-no-challenge", "--header=X-U: 1",
          "--post-data=a=1", "{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {"Set-Cookie": "k=v; Path=/"}, b"a"),
                             "/b": Reply(200, {}, b"b")}),
         requests=heads(web=[
             head("POST /a HTTP/1.1", "User-Agent: {UA}", "Accept: */*",
                  ACCEPT_ENCODING, "Authorization: Basic dTpw", "Host: 127.0.0.1:{web.port}",
                  "Connection: Keep-Alive", "Content-Type: application/x-www-form-urlencoded",
                  "Content-Length: 3", "X-U: 1", body="a=1"),
             head("POST /b HTTP/1.1", "User-Agent: {UA}", "Accept: */*",
                  ACCEPT_ENCODING, "Authorization: Basic dTpw", "Host: 127.0.0.1:{web.port}",
                  "Connection: Keep-Alive", "Content-Type: application/x-www-form-urlencoded",
                  "Content-Length: 3", "Cookie: k=v", "X-U: 1", body="a=1")]),
         files={"a": "a", "b": "b"}),
    # Time-stamping asks with HEAD, not with a conditional GET.
    Case("request_timestamping_head_plain", ["-N", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "aaa"}), files_before={"a.txt": "aaa"},
         requests=heads(web=[std("/a.txt", method="HEAD")]), files={"a.txt": "aaa"}),

    # ---- Whole logs, verbose ----------------------------------------------
    Case("log_verbose_download", ["{web.url}/a.txt"],
         servers=web(files={"/a.txt": File("hello\n", content_type="text/plain")}),
         stderr=Log(*SAVED), files={"a.txt": "hello\n"}),
    Case("log_length_unspecified_without_type", ["{web.url}/u"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\n\r\nabc"), Close()]]),
         stderr=Log(*opening("/u", "200 OK"),
                    "Length: unspecified",
                    "Saving to: 'u'",
                    "{PROGRESS}",
                    "{DATE} ({RATE}) - 'u' saved [3]",
                    ""),
         files={"u": "abc"}),
    Case("log_length_human_readable", ["{web.url}/d"],
         servers=web(routes={"/d": Reply(200, TXT, DATA)}),
         stderr=Contains("\nLength: 2048 (2.0K) [text/plain]\n"), files={"d": DATA}),
    # Resumed: full length, then what remains (human-readable only from 1024).
    Case("log_length_remaining_forms", ["-c", "{web.url}/d", "{web.url}/e"],
         servers=web(files={"/d": DATA[:1030], "/e": DATA[:12]}),
         files_before={"d": DATA[:1000], "e": DATA[:5]},
         stderr=[Contains("\nLength: 1030 (1.0K), 30 remaining [application/octet-stream]\n"),
                 Contains("\nLength: 12, 7 remaining [application/octet-stream]\n")],
         files={"d": DATA[:1030], "e": DATA[:12]}),
    Case("log_status_without_reason", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {}, b"x", reason=""),
                             "/b": Reply(404, {}, b"", reason="")}),
         status=8,
         stderr=[Contains("awaiting response... 200 \nLength: 1\n"),
                 Contains("awaiting response... 404 \n"),
                 Contains(" ERROR 404: (no description).\n\n")],
         files={"a": "x"}),
    Case("log_reason_and_type_escaped", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(404, {}, b"", reason="Not\x01Here\x1b[1m"),
                             "/b": Reply(200, {"Content-Type": "text/\x1bplain"}, b"x")}),
         status=8,
         stderr=[Contains("awaiting response... 404 Not\\001Here\\033[1m\n"),
                 Contains(" ERROR 404: Not\\001Here\\033[1m.\n"),
                 Contains("\nLength: 1 [text/\\033plain]\n"), Absent("\x1b")],
         files={"b": "x"}),
    Case("log_error_status_lines", ["{web.url}/gone"],
         servers=web(), status=8, files={},
         stderr=Log(*opening("/gone", "404 Not Found"),
                    "{DATE} ERROR 404: Not Found.",
                    "")),
    # Saved like a success but still an error: no "Length:" line, no
    # "saved" line, exit 8.
    Case("log_content_on_error", ["--content-on-error", "{web.url}/gone"],
         servers=web(), status=8, files={"gone": "Not found\n"},
         stderr=Log(*opening("/gone", "404 Not Found"),
                    "Saving to: 'gone'",
                    "{PROGRESS}",
                    "{DATE} ERROR 404: Not Found.",
                    "")),
    # Connection closed mid-body: the closing line, the retry notice, the
    # "(try: 2)" line, and the continuation from the received length.
    Case("log_retry_after_close", FAST + ["{web.url}/d"],
         servers={"web": dropped_then_served(1500)},
         stderr=Log(*opening("/d", "200 OK"),
                    "Length: 2048 (2.0K)",
                    "Saving to: 'd'",
                    "{PROGRESS}",
                    "{DATE} ({RATE}) - Connection closed at byte 1500. Retrying.",
                    "",
                    "--{DATE}--  (try: 2)  {web.url}/d",
                    "Connecting to 127.0.0.1:{web.port}... connected.",
                    "HTTP request sent, awaiting response... 206 Partial Content",
                    "Length: 2048 (2.0K), 548 remaining [application/octet-stream]",
                    "Saving to: 'd'",
                    "{PROGRESS}",
                    "{DATE} ({RATE}) - 'd' saved [2048/2048]",
                    ""),
         requests=heads(web=[std("/d"), std("/d", before=["Range: bytes=1500-"])]),
         files={"d": DATA}),
    # Without an announced length the read-error line has no trailing blank.
    # (The time-out bounds the wait for the head too: a few seconds, so that
    # only the stall reaches it on a busy machine.)
    Case("log_read_error_without_length", FAST + ["--read-timeout=3", "{web.url}/a"],
         servers=web(files={"/a": "abcdef"},
                     scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\n\r\nabc"), Hold()]]),
         stderr=Contains(" - Read error at byte 3 (Connection timed out).Retrying.\n\n"
                         "--"),
         requests=heads(web=[std("/a"), std("/a", before=["Range: bytes=3-"])]),
         files={"a": "abcdef"}),
    Case("log_no_data_then_giving_up", FAST + ["--tries=2", "{web.url}/a"],
         servers=web(scripts=[[Recv(), Close()], [Recv(), Close()]]),
         status=4, files={},
         stderr=Log(*opening("/a", "No data received."),
                    "Retrying.",
                    "",
                    "--{DATE}--  (try: 2)  {web.url}/a",
                    "Connecting to 127.0.0.1:{web.port}... connected.",
                    "HTTP request sent, awaiting response... No data received.",
                    "Giving up.",
                    "")),
    # A 206 without Content-Range is a range error: retried, no message of
    # its own, the connection discarded.
    Case("log_206_without_range_retried", FAST + ["--tries=2", "{web.url}/a"],
         servers=web(routes={"/a": Reply(206, {}, b"part")}),
         status=4, files={},
         stderr=Log(*opening("/a", "206 Partial Content"),
                    "Retrying.",
                    "",
                    "--{DATE}--  (try: 2)  {web.url}/a",
                    "Connecting to 127.0.0.1:{web.port}... connected.",
                    "HTTP request sent, awaiting response... 206 Partial Content",
                    "Giving up.",
                    ""),
         check=connections(2)),
    Case("log_already_complete_416", ["-c", "{web.url}/a"],
         servers=web(files={"/a": "abc"}), files_before={"a": "abc"},
         stderr=Log(*opening("/a", "416 Requested Range Not Satisfiable"),
                    "",
                    "    The file is already fully retrieved; nothing to do.",
                    ""),
         files={"a": "abc"}),
    Case("log_redirect_to_second_host", ["-x", "{web.url}/start"],
         servers=two_hosts(),
         stderr=Log(*opening("/start", "302 Found"),
                    "Location: {other.url}/t [following]",
                    "--{DATE}--  {other.url}/t",
                    "Connecting to 127.0.0.1:{other.port}... connected.",
                    "HTTP request sent, awaiting response... 200 OK",
                    "Length: 5 [text/plain]",
                    "Saving to: '127.0.0.1:{web.port}/start'",
                    "{PROGRESS}",
                    "{DATE} ({RATE}) - '127.0.0.1:{web.port}/start' saved [5/5]",
                    ""),
         requests=heads(web=[std("/start")], other=[std("/t", "127.0.0.1:{other.port}")]),
         files={"127.0.0.1:{web.port}/start": "there"}),
    Case("redirect_to_second_host_trusted_name", ["-x", "--trust-server-names",
                                                   "{web.url}/start"],
         servers=two_hosts(301), files={"127.0.0.1:{other.port}/t": "there"}),
    Case("log_redirect_without_location", ["{web.url}/a"],
         servers=web(routes={"/a": Reply(302)}), status=8, files={},
         stderr=Log(*opening("/a", "302 Found"),
                    "Location: unspecified",
                    "ERROR: Redirection (302) without location.")),
    Case("log_location_escaped", ["{web.url}/a"],
         servers=web(routes={"/a": Reply(302, {"Location": "/b\x01c d"}),
                             "/b%01c%20d": Reply(200, {}, b"bee")}),
         stderr=Contains("\nLocation: /b%01c d [following]\n"),
         requests={"web": ["GET /a HTTP/1.1", "GET /b%01c%20d HTTP/1.1"]},
         files={"a": "bee"}),
    Case("log_http09_answer", ["{web.url}/old"],
         servers=web(scripts=[[Recv(), Send(b"<html>old</html>"), Close()]]),
         stderr=Contains("awaiting response... 200 No headers, assuming HTTP/0.9\n"
                         "Length: unspecified\nSaving to: 'old'\n"),
         files={"old": "<html>old</html>"}),
    Case("log_informational_head_skipped", ["{web.url}/a"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 100 Continue\r\n\r\n"
                                            b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")]]),
         stderr=[Contains("awaiting response... 200 OK\nLength: 2\n"), Absent("Continue")],
         files={"a": "ok"}),
    # A negative length leaves the body without an end: refused, and the
    # next URL gets a new connection.
    Case("negative_length_refused", ["{web.url}/a", "{web.url}/b"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n"
                                            b"Connection: close\r\n\r\nbody"), Close()]],
                     routes={"/b": Reply(200, {}, b"b")}),
         status=7,
         stderr=[Contains("awaiting response... 200 OK\n"
                          "Invalid or conflicting Content-Length headers.\n"), Absent("'a' saved")],
         files={"b": "b"}),
    Case("log_output_document_two_urls", ["-O", "out", "{web.url}/a", "{web.url}/b"],
         servers=web(files={"/a": File("aa", content_type="text/plain"),
                            "/b": File("bbb", content_type="text/plain")}),
         stderr=Log(*opening("/a", "200 OK"),
                    "Length: 2 [text/plain]",
                    "Saving to: 'out'",
                    "{PROGRESS}",
                    "{DATE} ({RATE}) - 'out' saved [2/2]",
                    "",
                    "--{DATE}--  {web.url}/b",
                    "Reusing existing connection to 127.0.0.1:{web.port}.",
                    "HTTP request sent, awaiting response... 200 OK",
                    "Length: 3 [text/plain]",
                    "Saving to: 'out'",
                    "{PROGRESS}",
                    "{DATE} ({RATE}) - 'out' saved [3/3]",
                    "",
                    "FINISHED --{DATE}--",
                    "Total wall clock time: {ANY}",
                    "Downloaded: 2 files, 5 in {ANY} ({RATE})"),
         files={"out": "aabbb"}),
    Case("log_output_document_stdout", ["-O", "-", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": File("hello\n", content_type="text/plain")}),
         stdout="hello\n", files={},
         stderr=Log(*(SAVED[:4] + ["Saving to: 'STDOUT'", "{PROGRESS}",
                                   "{DATE} ({RATE}) - written to stdout [6/6]", ""]))),
    Case("log_no_clobber_only_line", ["-nc", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "new"}), files_before={"a.txt": "old"},
         requests={"web": []}, files={"a.txt": "old"},
         stderr=Log("File 'a.txt' already there; not retrieving.", "")),
    Case("no_clobber_content_disposition_name", ["-nc", "--content-disposition",
                                                 "{web.url}/dl"],
         servers=web(routes={"/dl": Reply(200, {"Content-Disposition":
                                                "attachment; filename=n.txt"}, b"new")}),
         files_before={"n.txt": "old"}, files={"n.txt": "old"},
         stderr=Contains("File 'n.txt' already there; not retrieving.\n\n")),
    Case("log_timestamping_not_newer", ["-N", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": File("aaa", content_type="text/plain")}),
         files_before={"a.txt": "aaa"}, files={"a.txt": "aaa"},
         stderr=Log(*opening("/a.txt", "200 OK"),
                    "Length: 3 [text/plain]",
                    "Server file no newer than local file 'a.txt' -- not retrieving.",
                    "")),
    # The HEAD does not count as an attempt: the GET is attempt 1, without
    # a "(try:" mark.
    Case("log_timestamping_remote_newer", ["-N", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": File("new", mtime=2000000000,
                                           content_type="text/plain")}),
         files_before={"a.txt": "old"}, files={"a.txt": "new"},
         stderr=Log(*opening("/a.txt", "200 OK"),
                    "Length: 3 [text/plain]",
                    "Remote file is newer, retrieving.",
                    "",
                    "--{DATE}--  {web.url}/a.txt",
                    "Reusing existing connection to 127.0.0.1:{web.port}.",
                    "HTTP request sent, awaiting response... 200 OK",
                    "Length: 3 [text/plain]",
                    "Saving to: 'a.txt'",
                    "{PROGRESS}",
                    "{DATE} ({RATE}) - 'a.txt' saved [3/3]",
                    "")),
    # An unreadable Last-Modified: no comparison, the file is fetched again.
    Case("timestamping_invalid_last_modified", ["-N", "{web.url}/a"],
         servers=web(routes={"/a": Reply(200, {"Last-Modified": "yesterday"}, b"new")}),
         files_before={"a": "old"}, files={"a": "new"},
         requests={"web": ["HEAD /a HTTP/1.1", "GET /a HTTP/1.1"]},
         stderr=Contains("Length: 3\nLast-modified header invalid -- time-stamp ignored.\n"
                         "--")),
    # Without a length the sizes are not compared.
    Case("timestamping_no_length_not_newer", ["-N", "{web.url}/a"],
         servers=web(routes={"/a": Reply(200, {"Last-Modified": OLD_LM}, b"newer",
                                         content_length=False, close=True)}),
         files_before={"a": "old"}, files={"a": "old"},
         requests={"web": ["HEAD /a HTTP/1.1"]},
         stderr=Contains("Length: unspecified\n"
                         "Server file no newer than local file 'a' -- not retrieving.\n\n")),
    Case("log_spider_existing", ["--spider", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": File("aaa", content_type="text/plain")}), files={},
         stderr=Log("Spider mode enabled. Check if remote file exists.",
                    "--{DATE}--  {web.url}/a.txt",
                    "Connecting to 127.0.0.1:{web.port}... connected.",
                    "HTTP request sent, awaiting response... 200 OK",
                    "Length: 3 [text/plain]",
                    "Remote file exists.",
                    "")),
    Case("spider_two_pages_one_connection", ["--spider", "-nv", "{web.url}/a", "{web.url}/b"],
         servers=web(files={"/a": "a", "/b": "b"}), files={},
         stderr=Log("{DATE} URL: {web.url}/a 200 OK", "{DATE} URL: {web.url}/b 200 OK"),
         check=connections(1)),
    # A HEAD refused with 500 or 501 is asked again with GET, under the
    # one banner of the URL.
    *[Case("spider_head_refused_%d_%s" % (code, kind), ["--spider", "{web.url}/e"],
           servers=web(routes={"/e": lambda req, code=code, get=get: Reply(
               get if req.method == "GET" else code, {"Content-Type": "text/plain"}, b"e")}),
           status=0 if get == 200 else 8, files={},
           requests={"web": ["HEAD /e HTTP/1.1", "GET /e HTTP/1.1"]},
           stderr=Log("Spider mode enabled. Check if remote file exists.",
                      "--{DATE}--  {web.url}/e",
                      "Connecting to 127.0.0.1:{web.port}... connected.",
                      "HTTP request sent, awaiting response... %s" % REASON[code],
                      "--{DATE}--  {web.url}/e",
                      "Reusing existing connection to 127.0.0.1:{web.port}.",
                      "HTTP request sent, awaiting response... %s" % REASON[get],
                      *(["Length: 1 [text/plain]", "Remote file exists."] if get == 200 else
                        ["Remote file does not exist -- broken link!!!"]),
                      ""))
      for code in (500, 501) for kind, get in [("get_fails", code), ("get_answers", 200)]],
    # A 204 answer to the spider's HEAD is an existing document too.
    Case("spider_no_content_exists", ["--spider", "-nv", "{web.url}/e"],
         servers=web(routes={"/e": Reply(204)}), files={},
         stderr=Log("{DATE} URL: {web.url}/e 204 No Content")),
    Case("spider_recursive_report_singular", ["--spider", "-r", "{web.url}/gone"],
         servers=web(), status=8, files={},
         stderr=Log("Spider mode enabled. Check if remote file exists.",
                    "--{DATE}--  {web.url}/gone",
                    "Connecting to 127.0.0.1:{web.port}... connected.",
                    "HTTP request sent, awaiting response... 404 Not Found",
                    "Remote file does not exist -- broken link!!!",
                    "",
                    "Found 1 broken link.",
                    "",
                    "{web.url}/gone",
                    "")),
    # Each broken URL once, however often it was met; any order.
    Case("spider_recursive_report_counts_once",
         ["--spider", "-r", "-nv", "{web.url}/x", "{web.url}/y", "{web.url}/x"],
         servers=web(), status=8, files={},
         check=lambda r: None if re.search(
             rb"Found 2 broken links\.\n\n(%s/x\n%s/y|%s/y\n%s/x)\n\n$"
             % ((re.escape(r.servers["web"].url.encode()),) * 4), r.stderr)
         else "report: %r" % r.stderr),
    Case("spider_missing_robots_file_not_broken",
         ["--spider", "-r", "-nv", "{web.url}/robots.txt"],
         servers=web(), status=8, files={},
         stderr=[Contains("Found no broken links.\n\n"), Absent("Found 1 broken link")]),

    # ---- Whole logs, -nv ---------------------------------------------------
    Case("terse_saved_line_only", ["-nv", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}), files={"a.txt": "hello\n"},
         stderr=Log('{DATE} URL:{web.url}/a.txt [6/6] -> "a.txt" [1]')),
    Case("terse_unknown_length", ["-nv", "{web.url}/u"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\n\r\nabc"), Close()]]),
         files={"u": "abc"}, stderr=Log('{DATE} URL:{web.url}/u [3] -> "u" [1]')),
    Case("terse_error_lines", ["-nv", "{web.url}/gone"],
         servers=web(), status=8, files={},
         stderr=Log("{web.url}/gone:", "{DATE} ERROR 404: Not Found.")),
    # The attempt that completed the file is named; retry notices are
    # verbose-only.
    Case("terse_attempt_number_after_retry", FAST + ["-nv", "{web.url}/d"],
         servers={"web": dropped_then_served(1000)}, files={"d": DATA},
         stderr=Log('{DATE} URL:{web.url}/d [2048/2048] -> "d" [2]')),
    Case("terse_no_data_is_normal_level", FAST + ["-nv", "{web.url}/a"],
         servers=web(scripts=[[Recv(), Close()]], files={"/a": "a"}), files={"a": "a"},
         stderr=Log("No data received.", '{DATE} URL:{web.url}/a [1/1] -> "a" [2]')),
    Case("terse_timestamping_head_not_counted", ["-nv", "-N", "{web.url}/a"],
         servers=web(files={"/a": File("new", mtime=2000000000)}),
         files_before={"a": "old"}, files={"a": "new"},
         stderr=Log('{DATE} URL:{web.url}/a [3/3] -> "a" [1]')),
    Case("terse_spider_missing", ["-nv", "--spider", "{web.url}/gone"],
         servers=web(), status=8, files={},
         stderr=Log("{web.url}/gone:", "Remote file does not exist -- broken link!!!")),
    Case("terse_stdout_name", ["-nv", "-O", "-", "{web.url}/a", "{web.url}/b"],
         servers=web(files={"/a": "aa", "/b": "bbb"}), stdout="aabbb", files={},
         stderr=Log('{DATE} URL:{web.url}/a [2/2] -> "-" [1]',
                    '{DATE} URL:{web.url}/b [3/3] -> "-" [1]',
                    "FINISHED --{DATE}--", "Total wall clock time: {ANY}",
                    "Downloaded: 2 files, 5 in {ANY} ({RATE})")),

    # ---- Status branches ------------------------------------------------
    # 204: nothing saved, and the kept-alive connection is finished, not
    # dropped (there is no body).
    Case("no_content_keeps_connection", ["{web.url}/e", "{web.url}/a"],
         servers=web(routes={"/e": Reply(204)}, files={"/a": "x"}), files={"a": "x"},
         stderr=[Contains("awaiting response... 204 No Content\n\n--"),
                 Contains("Reusing existing connection to 127.0.0.1:{web.port}.\n")],
         check=connections(1)),
    Case("not_modified_keeps_connection", ["-nv", "{web.url}/n", "{web.url}/a"],
         servers=web(routes={"/n": Reply(304)}, files={"/a": "x"}), status=8,
         files={"a": "x"}, stderr=Contains(" ERROR 304: Not Modified.\n"),
         check=connections(1)),
    Case("error_page_skipped_keeps_connection", ["-nv", "{web.url}/s", "{web.url}/a"],
         servers=web(routes={"/s": Reply(404, {}, b"x" * 4096)}, files={"/a": "x"}), status=8,
         files={"a": "x"}, check=connections(1)),
    Case("error_page_too_long_drops_connection", ["-nv", "{web.url}/s", "{web.url}/a"],
         servers=web(routes={"/s": Reply(404, {}, b"x" * 4097)}, files={"/a": "x"}), status=8,
         files={"a": "x"}, check=connections(2)),
    Case("multiple_choices_with_location_followed", ["-nv", "{web.url}/a"],
         servers=web(routes={"/a": Reply(300, {"Location": "/b"}, b"menu"),
                             "/b": Reply(200, {}, b"bee")}),
         requests={"web": ["GET /a HTTP/1.1", "GET /b HTTP/1.1"]}, files={"a": "bee"}),
    Case("multiple_choices_without_location_saved", ["-nv", "{web.url}/c"],
         servers=web(routes={"/c": Reply(300, TXT, b"menu")}),
         requests={"web": ["GET /c HTTP/1.1"]}, files={"c": "menu"}),
    # 303 always becomes GET without body; 301/302 keep a method other
    # than POST; "post" in any case becomes GET.
] + [
    Case(name, ["-nv", "--method=" + method, "--body-data=x", "{web.url}/p"],
         servers=web(routes={"/p": Reply(status, {"Location": "/q"}),
                             "/q": Reply(200, {}, b"q")}),
         requests={"web": ["%s /p HTTP/1.1" % method.upper(),
                           lambda raw, then=then: raw.startswith(then.encode() + b" /q ") and
                           raw.endswith(b"\r\n\r\nx" if then != "GET" else b"\r\n\r\n") and
                           (then != "GET" or b"Content-Length" not in raw)]},
         files={"p": "q"})
    for name, method, status, then in [
        ("see_other_after_put_is_get", "PUT", 303, "GET"),
        ("found_after_put_keeps_method", "PUT", 302, "PUT"),
        ("moved_after_delete_keeps_method", "DELETE", 301, "DELETE"),
        ("found_after_lowercase_post_method_is_get", "post", 302, "GET")]
] + [
    Case("not_modified_unasked_is_error", ["{web.url}/n"],
         servers=web(routes={"/n": Reply(304)}), status=8, files={},
         stderr=[Contains("awaiting response... 304 Not Modified\n"),
                 Contains(" ERROR 304: Not Modified.\n")]),
    # A 416 is "already complete" only when a range was asked for.
    Case("range_not_satisfiable_unasked_is_error", ["{web.url}/r"],
         servers=web(routes={"/r": Reply(416, {"Content-Range": "bytes */10"})}),
         status=8, files={},
         stderr=[Contains(" ERROR 416: Requested Range Not Satisfiable.\n"),
                 Absent("fully retrieved")]),
    # An error status is not retried, 5xx included.
    Case("server_error_not_retried", FAST + ["--tries=3", "{web.url}/busy"],
         servers=web(routes={"/busy": Reply(503, {}, b"busy")}), status=8, files={},
         requests={"web": ["GET /busy HTTP/1.1"]},
         stderr=[Contains(" ERROR 503: Service Unavailable.\n"), Absent("Retrying")]),
    Case("unauthorized_without_credentials_exits_6", ["{web.url}/s"],
         servers=web(routes={"/s": Reply(401, {"WWW-Authenticate": 'Basic realm="r"'}, b"no")}),
         status=6, files={}, requests={"web": ["GET /s HTTP/1.1"]},
         stderr=Contains("awaiting response... 401 Unauthorized\n\n"
                         "Username/Password Authentication Failed.\n")),
    Case("unlimited_tries_until_complete", FAST + ["-nv", "--tries=0", "{web.url}/d"],
         servers={"web": HttpServer(files={"/d": DATA}, scripts=[
             [Recv(), Send(DROP_HEAD + DATA[:10]), Close()]] + [
             [Recv(), Send(b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n"
                           b"Content-Range: bytes %d-2047/2048\r\n\r\n" % (2048 - n, n)
                           + DATA[n:n + 10]), Close()] for n in (10, 20, 30)])},
         requests=heads(web=[std("/d")] + [std("/d", before=["Range: bytes=%d-" % n])
                                           for n in (10, 20, 30, 40)]),
         files={"d": DATA}, stderr=Log('{DATE} URL:{web.url}/d [2048/2048] -> "d" [5]')),

    # ---- Local names ---------------------------------------------------
    Case("adjust_extension_table",
         ["-nv", "-E", "{web.url}/p.HTM", "{web.url}/p.html", "{web.url}/p.php",
          "{web.url}/x.xhtml", "{web.url}/notype", "{web.url}/s.cssx", "{web.url}/u"],
         servers=web(routes={
             "/p.HTM": Reply(200, {"Content-Type": "text/html"}, b"1"),
             "/p.html": Reply(200, {"Content-Type": "text/html"}, b"2"),
             "/p.php": Reply(200, {"Content-Type": "text/html"}, b"3"),
             "/x.xhtml": Reply(200, {"Content-Type": "application/xhtml+xml"}, b"4"),
             "/notype": Reply(200, {}, b"5"),
             "/s.cssx": Reply(200, {"Content-Type": "text/cssx"}, b"6"),
             "/u": Reply(200, {"Content-Type": "Text/HTML; charset=utf-8"}, b"7")}),
         files_before={"p.php.html": "old"},
         files={"p.HTM": "1", "p.html": "2", "p.php.html": "old", "p.php.1.html": "3",
                "x.xhtml.html": "4", "notype.html": "5", "s.cssx.css": "6", "u.html": "7"}),
    Case("content_disposition_forms",
         ["-nv", "--content-disposition", "{web.url}/a", "{web.url}/b", "{web.url}/c",
          "{web.url}/d", "{web.url}/e"],
         servers=web(routes={
             "/a": Reply(200, {"Content-Disposition": "attachment; filename*=UTF-8''na%20me.txt"},
                         b"1"),
             "/b": Reply(200, {"Content-Disposition": 'attachment; filename*0=a; '
                                                      'filename*1="b.txt"'}, b"2"),
             "/c": Reply(200, {"Content-Disposition": 'attachment; filename="q.txt" x; s=3'},
                         b"3"),
             "/d": Reply(200, {"Content-Disposition": 'attachment; filename=""'}, b"4"),
             "/e": Reply(200, {}, b"5")}),
         requests={"web": ["GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /c HTTP/1.1",
                           "GET /d HTTP/1.1", "GET /e HTTP/1.1"]},
         files={"na me.txt": "1", "ab.txt": "2", "q.txt": "3", "d": "4", "e": "5"}),
    # A continued download gets no second response head.
    Case("save_headers_not_repeated_on_continue", ["-c", "--save-headers", "{web.url}/a"],
         servers=web(files={"/a": "0123456789"}), files_before={"a": "01234"},
         files={"a": "0123456789"}),

    # ---- Server times on the local file ----------------------------------
    # The GET's Last-Modified wins over the HEAD's.
    Case("server_time_from_get_after_head", ["-nv", "-N", "{web.url}/a"],
         servers=web(routes={"/a": head_and_get_times(1900000000, 1800000000)}),
         files_before={"a": "old"}, files={"a": "new"},
         requests={"web": ["HEAD /a HTTP/1.1", "GET /a HTTP/1.1"]},
         check=mtime_is("a", 1800000000)),
    Case("server_time_on_output_document", ["-nv", "-O", "out", "{web.url}/a"],
         servers=web(files={"/a": "a"}), files={"out": "a"},
         check=mtime_is("out", DEFAULT_MTIME)),
    # An incomplete file does not get the server's time.
    Case("no_server_time_on_incomplete_file", FAST + ["-nv", "--tries=1", "{web.url}/d"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n"
                                            b"Last-Modified: %s\r\n\r\n" % OLD_LM.encode()
                                            + DATA[:700]), Close()]]),
         status=4, files={"d": DATA[:700]},
         check=lambda r: "the incomplete file got the server's time"
         if mtime_is("d", DEFAULT_MTIME)(r) is None else None),

    # ---- The kept-alive connection ----------------------------------------
    # After the last chunk the trailer is read, so the connection stays in
    # step for the next request.
    Case("chunked_trailer_keeps_connection", ["-nv", "{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {}, b"hello world", chunked=True, chunk_size=4,
                                         trailer=b"X-T: 1\r\n"),
                             "/b": Reply(200, {}, b"b")}),
         files={"a": "hello world", "b": "b"}, check=connections(1)),
    # A chunk-size line without a number ends the body as an error: the
    # file is continued on the next attempt, never reported complete.
    Case("bad_chunk_size_is_not_the_end", FAST + ["-nv", "{web.url}/a"],
         servers=web(files={"/a": "abcdEFGH"}, scripts=[[Recv(), Send(
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nzz\r\n"),
             Close()]]),
         requests=heads(web=[std("/a"), std("/a", before=["Range: bytes=4-"])]),
         files={"a": "abcdEFGH"}, stderr=Log('{DATE} URL:{web.url}/a [8/8] -> "a" [2]')),
    # Bytes beyond the announced length make the connection unfit for reuse.
    Case("bytes_after_body_not_reused", ["-nv", "{web.url}/a", "{web.url}/b"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                                            b"okEXTRA"), Hold()]],
                     routes={"/b": Reply(200, {}, b"b")}),
         files={"a": "ok", "b": "b"}, check=connections(2)),
    # The referring URL goes with every hop of a redirection.
    Case("referer_kept_across_redirection", ["-nv", "--referer=http://r.example/", "{web.url}/a"],
         servers=web(routes={"/a": Reply(301, {"Location": "/b"}), "/b": Reply(200, {}, b"b")}),
         requests=heads(web=[std("/a", before=["Referer: http://r.example/"]),
                             std("/b", before=["Referer: http://r.example/"])]),
         files={"a": "b"}),
    # A retry continues the file the first attempt chose: the numbered
    # name is kept, and backups are rotated only before a fresh write, never
    # before appending to a partial file.
    Case("numbered_name_kept_on_retry", FAST + ["-nv", "{web.url}/d"],
         servers={"web": dropped_then_served(1000)}, files_before={"d": "old"},
         files={"d": "old", "d.1": DATA},
         stderr=Log('{DATE} URL:{web.url}/d [2048/2048] -> "d.1" [2]')),
    Case("backups_not_rotated_on_retry", FAST + ["-nv", "--backups=1", "{web.url}/d"],
         servers={"web": dropped_then_served(1000)}, files_before={"d": "old"},
         files={"d": DATA, "d.1": "old"}),
    Case("backups_not_rotated_on_continue", ["-nv", "-c", "--backups=1", "{web.url}/d"],
         servers=web(files={"/d": "0123456789"}), files_before={"d": "01234"},
         requests=heads(web=[std("/d", before=["Range: bytes=5-"])]),
         files={"d": "0123456789"}),
    # The single output document continues across attempts, whether the
    # server honours Range or sends the whole document again.
    Case("output_document_retry_with_range", FAST + ["-nv", "-O", "out", "{web.url}/d"],
         servers={"web": dropped_then_served(1000)}, files={"out": DATA},
         requests=heads(web=[std("/d"), std("/d", before=["Range: bytes=1000-"])])),
    Case("output_document_retry_range_ignored", FAST + ["-nv", "-O", "out", "{web.url}/d"],
         servers={"web": HttpServer(files={"/d": DATA}, ranges=False, scripts=[
             [Recv(), Send(DROP_HEAD + DATA[:1000]), Close()]])},
         files={"out": DATA}),
    Case("output_document_continued", ["-nv", "-c", "-O", "out", "{web.url}/d"],
         servers=web(files={"/d": "0123456789"}), files_before={"out": "01234"},
         requests=heads(web=[std("/d", before=["Range: bytes=5-"])]),
         files={"out": "0123456789"}),
    # Not newer but of another size: fetched, continuing the local file
    # (the HEAD already carries the restart offset; the full length is
    # compared).
    Case("timestamping_sizes_differ_continues", ["-N", "-c", "{web.url}/d"],
         servers=web(files={"/d": "0123456789"}), files_before={"d": "01234"},
         requests=heads(web=[std("/d", method="HEAD", before=["Range: bytes=5-"]),
                             std("/d", before=["Range: bytes=5-"])]),
         stderr=Contains("Length: 10, 5 remaining [application/octet-stream]\n"
                         "The sizes do not match (local 5) -- retrieving.\n\n--"),
         files={"d": "0123456789"}),
    Case("timestamping_head_error_no_get", ["-nv", "-N", "{web.url}/gone"],
         servers=web(), files_before={"gone": "old"}, files={"gone": "old"}, status=8,
         requests={"web": ["HEAD /gone HTTP/1.1"]},
         stderr=Log("{web.url}/gone:", "{DATE} ERROR 404: Not Found.")),
    # A length that needs 64 bits is shown as such; one beyond the 64-bit
    # range cannot delimit the body and is refused.
] + [
    Case(name, ["--tries=1", "{web.url}/big"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\nabc"
                                            % length.encode()), Close()]]),
         status=status, files=files, stderr=[Contains(line), Contains(end)])
    for name, length, status, files, line, end in [
        ("length_beyond_32_bits", "5000000000", 4, {"big": "abc"},
         "\nLength: 5000000000 (4.7G)\n", " - Connection closed at byte 3. Giving up.\n\n"),
        ("length_beyond_64_bits_refused", "99999999999999999999", 7, {},
         "awaiting response... 200 OK\n", "Invalid or conflicting Content-Length headers.\n")]
] + [
    # A kept-alive connection the server closed meanwhile is replaced (found
    # closed before the request, or failing on it and retried); one closed
    # on the next request is retried on a new one.
    Case("stale_kept_alive_connection_replaced", FAST + ["-nv", "{web.url}/a", "{web.url}/b"],
         servers=web(scripts=[[Reply(200, {}, b"a"), Close()]],
                     routes={"/b": Reply(200, {}, b"b")}),
         files={"a": "a", "b": "b"}, stderr=Absent("ERROR"), check=connections(2)),
    Case("kept_alive_connection_closed_on_request_retried", FAST + ["-nv", "{web.url}/a",
                                                                   "{web.url}/b"],
         servers=web(scripts=[[Reply(200, {}, b"a"), Recv(), Close()]],
                     routes={"/b": Reply(200, {}, b"b")}),
         files={"a": "a", "b": "b"},
         stderr=[Contains("No data received.\n"), Contains('/b [1/1] -> "b" [2]\n')],
         requests={"web": ["GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /b HTTP/1.1"]}),
    Case("output_document_made_before_error", ["-O", "out", "{web.url}/gone"],
         servers=web(), status=8, files={"out": ""}),
    # A body sent after a HEAD answer is pending data: the connection is
    # not reused.
    Case("head_answer_with_body_not_reused", ["--spider", "-nv", "{web.url}/a", "{web.url}/b"],
         servers=web(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\njunk"),
                               Hold()]], files={"/b": "b"}),
         files={}, stderr=Log("{DATE} URL: {web.url}/a 200 OK", "{DATE} URL: {web.url}/b 200 OK"),
         check=connections(2)),
    # The saved head is written once, by the attempt that starts the file.
    Case("save_headers_once_across_retry", FAST + ["-nv", "--save-headers", "{web.url}/d"],
         servers={"web": dropped_then_served(1000)}, files={"d": DROP_HEAD + DATA}),
] + [
    # An empty request body still announces its length, and sends nothing.
    Case(name, ["-nv", "--method=PUT", option, "{web.url}/u"],
         servers=web(routes={"/u": Reply(200, {}, b"ok")}), files_before=before,
         requests=heads(web=[std("/u", method="PUT", after=[
             "Content-Type: application/x-www-form-urlencoded", "Content-Length: 0"])]),
         files=dict(before, u="ok"))
    for name, option, before in [("empty_body_file_sent_as_length_0", "--body-file=e", {"e": ""}),
                                 ("empty_body_data_sent_as_length_0", "--body-data=", {})]
] + [
    # With --backup-converted the copy saved before link conversion is what
    # the server's file is compared with.
    Case("timestamping_compares_orig_copy", ["-N", "-K", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "aaa"}),
         files_before={"a.txt": "converted, longer", "a.txt.orig": "aaa"},
         files={"a.txt": "converted, longer", "a.txt.orig": "aaa"},
         requests={"web": ["HEAD /a.txt HTTP/1.1"]},
         stderr=Contains("Server file no newer than local file 'a.txt.orig' -- not retrieving.\n")),
    Case("terse_timestamping_not_newer_silent", ["-nv", "-N", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "aaa"}), files_before={"a.txt": "aaa"},
         files={"a.txt": "aaa"}, stderr=""),
    # A chunked whole document answering a continuation: its first bytes
    # (the local part) are skipped.
    Case("continue_chunked_answer_ignoring_range", ["-nv", "-c", "{web.url}/d"],
         servers=web(files={"/d": "0123456789"}, ranges=False, chunked=True, chunk_size=3),
         files_before={"d": "01234"}, files={"d": "0123456789"},
         requests=heads(web=[std("/d", before=["Range: bytes=5-"])])),
    # A resumed download opens its first dot row once (the row begun for
    # the bytes already present is the one the new bytes continue).
    Case("resumed_dot_row_opened_once", ["-c", "{web.url}/e"],
         servers=web(files={"/e": DATA[:12]}), files_before={"e": DATA[:5]},
         files={"e": DATA[:12]},
         stderr=[Contains("Saving to: 'e'\n\n     0K "), Absent("     0K\n     0K")]),
    # Cookies of a redirection or an error answer go with the next request.
    Case("cookie_from_redirection_sent_on", ["-nv", "{web.url}/a"],
         servers=web(routes={"/a": Reply(302, {"Location": "/b", "Set-Cookie": "s=1; Path=/"}),
                             "/b": Reply(200, {}, b"bee")}),
         requests=heads(web=[std("/a"), std("/b", after=["Cookie: s=1"])]), files={"a": "bee"}),
    Case("cookie_from_error_answer_sent_on", ["-nv", "{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(404, {"Set-Cookie": "e=2; Path=/"}),
                             "/b": Reply(200, {}, b"bee")}),
         status=8, requests=heads(web=[std("/a"), std("/b", after=["Cookie: e=2"])]),
         files={"b": "bee"}),

    # ---- Exit statuses ----------------------------------------------------
    # The lowest category met wins: network (4) over server (8), file (3)
    # over network.
    Case("exit_network_beats_server",
         ["-nv", "{web.url}/gone", "http://127.0.0.1:%d/x" % HttpServer.unused_port()],
         servers=web(), status=4, files={}),
    Case("exit_file_beats_network",
         ["-nv", "-P", "/proc/kelm-none", "http://127.0.0.1:%d/x" % HttpServer.unused_port(),
          "{web.url}/a"],
         servers=web(files={"/a": "a"}), status=3, files={}),
    Case("exit_success_after_earlier_success", ["-nv", "{web.url}/a", "{web.url}/b"],
         servers=web(files={"/a": "a", "/b": "b"}), status=0, files={"a": "a", "b": "b"}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
