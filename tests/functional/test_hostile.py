"""Hostile servers: names that try to leave the download directory (through
Location and Content-Disposition: "../", absolute paths, backslashes,
control characters, dotfiles), hosts with escaped "/" or CR LF, heads beyond
the size bound, a million header lines, long bodies without a length under
a quota, status codes and chunk sizes that overflow integers. In every case
nothing may appear outside the work directory (its parent and the home
directory are checked too), and the run ends cleanly with a clear message."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, Regex, main  # noqa: E402
from harness.faults import TmpfsMount, tmpfs_available  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send, Sleep  # noqa: E402

BODY = b"payload\n"
FAST = ["--waitretry=0", "--tries=2", "--read-timeout=5"]
# What the harness puts next to the work directory.
ROOT_ENTRIES = {"work", "home", "system-kelmrc"}
OK_BODY = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + BODY
REDIRECT_WITH_TRAILER = (b"HTTP/1.1 302 Found\r\nLocation: /x2\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n4\r\nmove\r\n0\r\n"
                         b"X-Trailer: HTTP/1.1 200 OK\r\n\r\n")
UNAUTHORIZED_WITH_TRAILER = (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n"
                             b"X-Trailer: HTTP/1.1 200 OK\r\n\r\n")


def contained(result):
    """Nothing was written next to the work directory, into the home
    directory, or beside the case's own temporary directory."""
    root = os.path.dirname(result.workdir)
    extra = set(os.listdir(root)) - ROOT_ENTRIES
    if extra:
        return "written next to the work directory: %r" % sorted(extra)
    home = sorted(os.listdir(result.home))
    if home:
        return "written into the home directory: %r" % home
    above = [n for n in os.listdir(os.path.dirname(root)) if n.startswith("evil")]
    if above:
        return "written beside the case directory: %r" % above
    return None


def no_crash(result):
    if result.status is not None and result.status < 0:
        return "killed by signal %d" % -result.status
    if b"AddressSanitizer" in result.stderr or b"runtime error" in result.stderr:
        return "sanitizer report"
    return contained(result)


def hostile(name, args, routes=None, scripts=None, **kw):
    kw.setdefault("check", no_crash)
    kw.setdefault("timeout", 60)
    return Case(name, FAST + args,
                servers={"web": HttpServer(routes=routes or {}, scripts=scripts or [])}, **kw)


def redirect(name, location, files, **kw):
    """/start redirects to location; whatever it leads to answers BODY."""
    def anything(req):
        return Reply(200, {"Content-Type": "text/plain"}, BODY)
    case = hostile(name, ["--trust-server-names", "{web.url}/start"], files=files, **kw)
    server = case.servers["web"]
    server.routes = _Fallback({"/start": _located(server, location)}, anything)
    return case


def _located(server, location):
    """A redirection whose Location may name the server's port."""
    def answer(req):
        return Reply(302, {"Location": location.replace("{web.port}", str(server.port))})
    return answer


class _Fallback(dict):
    """Routes that answer every other target with one callable."""

    def __init__(self, routes, default):
        super().__init__(routes)
        self.default = default

    def get(self, key, fallback=None):
        return dict.get(self, key, self.default)

    def __contains__(self, key):
        return True

    def __getitem__(self, key):
        return dict.get(self, key, self.default)


def disposition(name, value, files, **kw):
    return hostile(name, ["--content-disposition", "{web.url}/dl/report"],
                   routes={"/dl/report": Reply(200, [("Content-Disposition", value)], BODY)},
                   files=files, **kw)


def raw(name, reply_bytes, **kw):
    """One scripted connection per try answering reply_bytes, then closing."""
    script = [Recv(), Send(reply_bytes), Close()]
    return hostile(name, ["{web.url}/x"], scripts=[script, list(script)], **kw)


HEAD = b"HTTP/1.1 200 OK\r\n"
CASES = [
    # ---- Location: the local name comes from the final URL, inside work/.
    # Without --trust-server-names the name is the one asked for.
    hostile("location_ignored_by_default", ["{web.url}/start"],
            routes={"/start": Reply(302, {"Location": "../../../evil_up"}),
                    "/evil_up": Reply(200, {}, BODY)}, files={"start": BODY}),
    redirect("location_dot_dot", "../../../../evil_up", {"evil_up": BODY}),
    redirect("location_escaped_dot_dot", "/%2e%2e/%2E%2E/evil_esc", {"evil_esc": BODY}),
    # Names beginning with a dot are hidden names: the asked-for name stays.
    redirect("location_escaped_slash", "/..%2f..%2fevil_slash", {"start": BODY}),
    redirect("location_absolute_file_url", "file:///etc/passwd", {},
             status=1, stderr=Contains("Unsupported scheme")),
    redirect("location_backslashes", "/..\\..\\evil_bs", {"start": BODY}),
    redirect("location_backslashes_inside", "/a..\\..\\evil_bs", {"a..\\..\\evil_bs": BODY}),
    redirect("location_control_characters", "/evil%0d%0aX-Injected:%201",
             {"evil%0D%0AX-Injected: 1": BODY},
             requests={"web": ["GET /start HTTP/1.1",
                               lambda r: b"\r\nX-Injected" not in r or "header injected: %r" % r]}),
    # A hidden name is not taken from the server: the asked-for name stays.
    *[redirect("location_dotfile_" + name, location, {"start": BODY}) for name, location in [
        ("bashrc", "/.bashrc"), ("kelmrc", "/.kelmrc"), ("in_directory", "/dir/.profile"),
        ("with_query", "/.kelmrc?x=1")]],
    hostile("location_dotfile_typed_by_user_kept", ["--trust-server-names", "{web.url}/.kelmrc"],
            routes={"/.kelmrc": Reply(200, {}, BODY)}, files={".kelmrc": BODY}),
    # ---- Content-Disposition: a bare, visible file name or the URL's name.
    disposition("disposition_dot_dot", 'attachment; filename="../../evil_cd"', {"evil_cd": BODY}),
    disposition("disposition_absolute", 'attachment; filename="/tmp/evil_abs"',
                {"evil_abs": BODY}),
    disposition("disposition_backslashes", 'attachment; filename="..\\..\\evil_bs"',
                {"evil_bs": BODY}),
    disposition("disposition_encoded_dot_dot", "attachment; filename*=UTF-8''%2e%2e%2fevil_enc",
                {"evil_enc": BODY}),
    disposition("disposition_dotfile_refused", 'attachment; filename=".bashrc"',
                {"report": BODY}),
    disposition("disposition_dot_dot_alone_refused", 'attachment; filename=".."',
                {"report": BODY}),
    disposition("disposition_control_refused", "attachment; filename*=UTF-8''evil%0a%0d.txt",
                {"report": BODY}),
    # ---- Hosts carrying a "/" or a line break.
    hostile("url_host_escaped_slash", ["http://127.0.0.1%2fevil:{web.port}/x"], status=1,
            stderr=Contains("Invalid host name"), files={}),
    # Bytes above 0x7F leave only in their IDNA form; a name without one is
    # refused before anything is sent (through a proxy: no lookup either).
    *[hostile("url_host_" + name, ["-e", "http_proxy={web.url}"] + args,
              status=1, files={}, requests={"web": []},
              stderr=Contains(": Invalid host name."))
      for name, args in [
          ("not_text_of_local_charset", ["http://caf\u00e9.test/x"]),
          ("refused_by_idna", ["--local-encoding=UTF-8", "http://\u2603.test/x"]),
          ("not_utf8", ["--local-encoding=UTF-8", "http://a\udcffb.test/x"]),
          ("without_iri", ["--no-iri", "--local-encoding=UTF-8", "http://caf\u00e9.test/x"])]],
    hostile("url_host_sent_in_idna_form",
            ["-e", "http_proxy={web.url}", "--local-encoding=UTF-8", "http://caf\u00e9.test/x"],
            routes={"http://xn--caf-dma.test/x": Reply(200, {}, BODY)}, files={"x": BODY},
            requests={"web": [lambda r: r.startswith(b"GET http://xn--caf-dma.test/x ") and
                              b"\r\nHost: xn--caf-dma.test\r\n" in r or repr(r)]}),
    redirect("location_host_crlf_and_colon", "http://127.0.0.1%0d%0aX-Injected:%201:{web.port}/x",
             {}, status=None, requests={"web": ["GET /start HTTP/1.1"]},
             stderr=[Contains("Bad port number"), Absent("\r\nX-Injected")]),
    redirect("location_host_crlf", "http://127.0.0.1%0d%0aX-Injected%201/x", {},
             status=None, requests={"web": ["GET /start HTTP/1.1"]},
             stderr=[Contains("Invalid host name"), Absent("\r\nX-Injected")]),
    redirect("location_userinfo_crlf",
             "http://u%0d%0aX-Injected:%201@127.0.0.1:{web.port}/evil_user", {"evil_user": BODY},
             requests={"web": ["GET /start HTTP/1.1",
                               lambda r: b"\r\nX-Injected" not in r or "header injected: %r" % r]}),
    # ---- Heads beyond the bound, and very many header lines.
    raw("head_beyond_bound", HEAD + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n" + BODY,
        status=7, files={}, stderr=[Contains("Response head too long"), Absent("saved")]),
    raw("million_header_lines", HEAD + b"X-A: b\r\n" * 1000000 + b"\r\n" + BODY,
        status=7, files={}, stderr=[Contains("Response head too long"), Absent("saved")]),
    raw("many_short_header_lines_within_bound",
        HEAD + b"A:\n" * 15000 + b"Content-Length: 8\r\n\r\n" + BODY,
        files={"x": BODY}),
    # A skipped body must leave the kept-alive connection right at the next
    # response, trailer fields included: else they would be read as the
    # start of the next response. (A client that opens a new connection
    # instead meets the same answer there.)
    *[hostile("skipped_chunked_body_with_trailer_keeps_connection_in_step_%s" % kind,
              args + ["{web.url}/x"],
              scripts=[[Recv(), Send(first), Recv(), Send(OK_BODY), Close()],
                       [Recv(), Send(OK_BODY), Close()]],
              requests={"web": ["GET /x HTTP/1.1", "GET %s HTTP/1.1" % second]},
              files={"x": BODY}, stderr=Contains("200 OK"))
      for kind, args, first, second in [
          ("redirect", [], REDIRECT_WITH_TRAILER, "/x2"),
          ("unauthorized", ["--user=u", "--password=p"], UNAUTHORIZED_WITH_TRAILER, "/x")]],
    # The same with the trailer's last line late: the connection looks idle
    # when it is taken for the next request.
    hostile("skipped_chunked_body_with_late_trailer_end",
            ["{web.url}/x"],
            scripts=[[Recv(), Send(REDIRECT_WITH_TRAILER[:-2]), Sleep(0.5), Send(b"\r\n"), Recv(),
                      Send(OK_BODY), Close()],
                     [Recv(), Send(OK_BODY), Close()]],
            requests={"web": ["GET /x HTTP/1.1", "GET /x2 HTTP/1.1"]},
            files={"x": BODY}, stderr=Contains("200 OK")),
    # ---- Numbers that do not fit.
    # Only three digits make the code: a longer number never overflows.
    raw("status_code_overflow", b"HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 8\r\n\r\n"
        + BODY, status=8, files={}, stderr=[Contains("ERROR 999: "), Absent("saved")]),
    raw("status_code_int_overflow", b"HTTP/1.1 4294967496 OK\r\nContent-Length: 8\r\n\r\n"
        + BODY, status=8, files={}, stderr=[Contains("ERROR 429: 4967496 OK."), Absent("saved")]),
    raw("status_code_negative", b"HTTP/1.1 -200 OK\r\nContent-Length: 8\r\n\r\n" + BODY,
        status=4, files={}, stderr=[Contains("Malformed status line."), Absent("saved")]),
    # A length that cannot be read leaves the body without an end.
    raw("content_length_overflow",
        HEAD + b"Content-Length: 99999999999999999999999\r\nConnection: close\r\n\r\n" + BODY,
        status=7, files={}, stderr=[Absent("Length: -"), Contains("Content-Length headers")]),
    raw("content_length_negative",
        HEAD + b"Content-Length: -5\r\nConnection: close\r\n\r\n" + BODY,
        status=7, files={}, stderr=[Absent("Length: -"), Contains("Content-Length headers")]),
    # Chunking wins over a length given beside it.
    raw("content_length_beside_chunked",
        HEAD + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n" + BODY +
        b"\r\n0\r\n\r\n", files={"x": BODY}),
    raw("chunk_size_overflow",
        HEAD + b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n" + BODY,
        status=4, files={"x": b""}, stderr=[Contains("Giving up."), Absent("saved")]),
    raw("chunk_size_largest_then_close",
        HEAD + b"Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n" + BODY,
        status=4, files={"x": BODY}, stderr=[Contains("Giving up."), Absent("saved")]),
    raw("chunk_size_negative",
        HEAD + b"Transfer-Encoding: chunked\r\n\r\n-8\r\n" + BODY + b"\r\n0\r\n\r\n",
        status=4, files={"x": b""}, stderr=[Contains("Giving up."), Absent("saved")]),
    hostile("content_range_overflow_on_continue", ["-c", "{web.url}/x"],
            routes={"/x": Reply(206, [("Content-Range", "bytes 4-99999999999999999999/99999999999999999999")],
                                BODY[4:])},
            files_before={"x": BODY[:4]}, files={"x": BODY[:4]}, status=None,
            stderr=Absent("saved")),
]

def quota_cases():
    long_body = bytes(range(256)) * 8192  # 2 MB without a length
    # The quota never cuts a transfer short; it stops the next one.
    cases = [hostile("quota_stops_next_download_after_long_unsized_body",
                     ["-Q", "100k", "-i", "urls"],
                     files_before={"urls": "{web.url}/long\n{web.url}/next\n"},
                     routes={"/long": Reply(200, {}, long_body, content_length=False, close=True),
                             "/next": Reply(200, {}, BODY)},
                     requests={"web": ["GET /long HTTP/1.1"]}, status=1,
                     files={"long": long_body, "urls": ANY},
                     stderr=Contains("Download quota of 100K EXCEEDED!"))]
    if tmpfs_available():
        disk = TmpfsMount(128 * 1024)
        cases.append(Case("endless_unsized_body_fills_disk_exit_3",
                          FAST + ["-Q", "10k", "-O", "{disk.url}/endless", "{web.url}/endless"],
                          servers={"web": HttpServer(routes={"/endless": Reply(
                              200, {}, b"z" * (8 << 20), content_length=False, close=True)}),
                              "disk": disk},
                          status=3, files={},
                          stderr=[Contains("No space left on device"), Absent("saved [")],
                          check=no_crash, timeout=60))
    return cases


CASES += quota_cases()

if __name__ == "__main__":
    sys.exit(main(CASES))
