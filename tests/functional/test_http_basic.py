"""HTTP downloads against the scripted server: saving, local names, exit
statuses of every failure category, request bodies, and hostile names that
must never write outside the download directory."""

import base64
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, HardLink, Regex, Symlink, main  # noqa: E402
from harness.http_server import Close, File, HttpServer, Recv, Reply, Send, Sleep  # noqa: E402

# Quick retries: the failure cases must not wait between attempts.
FAST = ["--waitretry=0", "--tries=2"]
LARGE = bytes(range(256)) * (12 * 1024)  # 3 MiB
DEEP = "/".join(["d" * 200] * 25)  # 5 kB: beyond PATH_MAX


def web(**kw):
    return {"web": HttpServer(**kw)}


def basic_challenge(user_pass_b64):
    """A route that wants exactly these Basic credentials."""
    def answer(req):
        if req.header("Authorization") == "Basic " + user_pass_b64:
            return Reply(200, {"Content-Type": "text/plain"}, b"secret data\n")
        return Reply(401, {"WWW-Authenticate": 'Basic realm="r"'}, b"no\n")
    return answer


def digest_challenge(user, password, realm="kelm", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093"):
    """A route that checks an RFC 2617 Digest answer (qop=auth) itself."""
    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()

    def answer(req):
        auth = req.header("Authorization") or ""
        if auth.startswith("Digest "):
            params = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[7:]))
            ha1 = md5("%s:%s:%s" % (user, realm, password))
            ha2 = md5("%s:%s" % (req.method, params.get("uri", "")))
            want = md5(":".join([ha1, nonce, params.get("nc", ""), params.get("cnonce", ""),
                                 "auth", ha2]))
            if (params.get("response") == want and params.get("uri") == req.target and
                    params.get("username") == user):
                return Reply(200, {}, b"digest ok\n")
        return Reply(401, {"WWW-Authenticate":
                           'Digest realm="%s", nonce="%s", qop="auth"' % (realm, nonce)})
    return answer


def ntlm_route():
    """NTLM on one connection: empty challenge, type-1 in, type-2 out, type-3 in."""
    type2 = base64.b64encode(b"NTLMSSP\x00\x02\x00\x00\x00" + b"\x00" * 12 + b"\x01\x82\x00\x00"
                             + b"0123abcd" + b"\x00" * 16).decode()

    def answer(req):
        auth = req.header("Authorization") or ""
        if not auth.startswith("NTLM "):
            return Reply(401, {"WWW-Authenticate": "NTLM"})
        msg = base64.b64decode(auth[5:])
        kind = msg[8] if len(msg) > 8 and msg.startswith(b"NTLMSSP\x00") else 0
        if kind == 1:
            return Reply(401, {"WWW-Authenticate": "NTLM " + type2})
        if kind == 3 and b"joe" in msg and b"DOM" in msg:
            return Reply(200, {}, b"ntlm ok\n")
        return Reply(401, {"WWW-Authenticate": "NTLM"})
    return answer


def nothing_outside(result):
    """Only work/ and home/ (and the startup file) may exist beside each other."""
    root = os.path.dirname(result.workdir)
    extra = sorted(set(os.listdir(root)) - {"work", "home", "system-kelmrc"})
    if extra:
        return "files written outside the download directory: %r" % extra
    home = os.listdir(result.home)
    if home:
        return "files written into HOME: %r" % home
    return None


CASES = [
    Case("simple_get", ["{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}),
         requests={"web": ["GET /a.txt HTTP/1.1"]},
         files={"a.txt": "hello\n"},
         stderr=[Contains("HTTP request sent, awaiting response... 200 OK\n"),
                 Contains("Length: 6 [text/plain]\n"),
                 Contains("Saving to: 'a.txt'\n"),
                 Regex(r"'a\.txt' saved \[6/6\]\n"),
                 Absent("ERROR")]),
    Case("request_head_order", ["{web.url}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         requests={"web": [lambda raw: raw.startswith(
             b"GET /a.txt HTTP/1.1\r\nUser-Agent: Kelm/") and
             b"\r\nAccept: */*\r\nAccept-Encoding: gzip, br, zstd\r\nHost: 127.0.0.1:" in raw and
             raw.endswith(b"\r\nConnection: Keep-Alive\r\n\r\n")]},
         files={"a.txt": "x"}),
    Case("ipv6_host_bracketed", ["{web.url}/a.txt"],
         servers={"web": HttpServer(host="::1", files={"/a.txt": "six\n"})},
         requests={"web": [lambda raw: b"\r\nHost: [::1]:" in raw or "Host not bracketed"]},
         files={"a.txt": "six\n"}, stderr=Contains("Connecting to [::1]:")),
    # Reusing a connection to an IPv6 peer brackets the address as well.
    Case("ipv6_reuse_bracketed", ["{web.url}/a.txt", "{web.url}/b.txt"],
         servers={"web": HttpServer(host="::1", files={"/a.txt": "six\n", "/b.txt": "b\n"})},
         files={"a.txt": "six\n", "b.txt": "b\n"},
         stderr=Contains("Reusing existing connection to [::1]:{web.port}.\n")),
    Case("second_download_gets_numbered_name", ["{web.url}/a.txt"],
         servers=web(files={"/a.txt": "new\n"}),
         files_before={"a.txt": "old\n"},
         files={"a.txt": "old\n", "a.txt.1": "new\n"}),
    Case("backups_rotated_before_overwrite", ["--backups=2", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "new\n"}),
         files_before={"a.txt": "old\n", "a.txt.1": "older\n"},
         files={"a.txt": "new\n", "a.txt.1": "old\n", "a.txt.2": "older\n"}),
    Case("directory_tree_overwrites_in_place", ["-x", "{web.url}/d/a.txt"],
         servers=web(files={"/d/a.txt": "new\n"}),
         files_before={"127.0.0.1:{web.port}/d/a.txt": "old, longer\n"},
         files={"127.0.0.1:{web.port}/d/a.txt": "new\n"}),
    Case("unlink_replaces_file", ["-x", "--unlink", "{web.url}/d/a.txt"],
         servers=web(files={"/d/a.txt": "new\n"}),
         files_before={"127.0.0.1:{web.port}/d/a.txt": "old\n"},
         files={"127.0.0.1:{web.port}/d/a.txt": "new\n"}),
    # --unlink with -O: the output document is made anew, so another name
    # of the old file keeps the old contents; a device is written as it is.
    Case("unlink_output_document_breaks_hard_link", ["--unlink", "-O", "out", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "new\n"}),
         files_before={"out": "old\n", "other-name": HardLink("out")},
         files={"out": "new\n", "other-name": "old\n"}),
    Case("unlink_output_document_device_kept", ["--unlink", "-O", "/dev/null", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "new\n"}),
         files={}, check=lambda r: None if os.path.exists("/dev/null") and
         not os.path.isfile("/dev/null") else "/dev/null was replaced"),
    Case("no_clobber_keeps_file_without_request", ["-nc", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "new\n"}),
         files_before={"a.txt": "old\n"},
         requests={"web": []},
         files={"a.txt": "old\n"},
         stderr=Contains("File 'a.txt' already there; not retrieving.")),
    Case("output_document", ["-O", "out.bin", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}),
         files={"out.bin": "hello\n"}),
    Case("output_document_stdout", ["-O", "-", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}),
         stdout="hello\n", files={},
         stderr=[Contains("Saving to: 'STDOUT'"), Contains("written to stdout [6/6]")]),
    Case("save_headers_prepends_head", ["--save-headers", "{web.url}/h"],
         servers=web(routes={"/h": Reply(200, {"X-Test": "1"}, b"body")}),
         files={"h": "HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 4\r\n\r\nbody"}),
    Case("adjust_extension_html", ["-E", "{web.url}/page.php"],
         servers=web(routes={"/page.php": Reply(200, {"Content-Type": "text/html"}, b"<p>")}),
         files={"page.php.html": "<p>"}),
    Case("adjust_extension_css", ["-E", "{web.url}/style"],
         servers=web(routes={"/style": Reply(200, {"Content-Type": "text/css"}, b"a{}")}),
         files={"style.css": "a{}"}),
    # No-clobber holds for the name the extension makes.
    Case("adjust_extension_no_clobber_keeps_extended_name", ["-E", "-nc", "{web.url}/css"],
         servers=web(routes={"/css": Reply(200, {"Content-Type": "text/css"}, b"new{}")}),
         files_before={"css.css": "old{}"},
         files={"css.css": "old{}"},
         stderr=Contains("File 'css.css' already there; not retrieving.")),
    Case("adjust_extension_no_clobber_html", ["-E", "-nc", "{web.url}/page.php"],
         servers=web(routes={"/page.php": Reply(200, {"Content-Type": "text/html"}, b"<b>")}),
         files_before={"page.php.html": "<i>"},
         files={"page.php.html": "<i>"}),
    Case("content_disposition_names_file", ["--content-disposition", "{web.url}/dl?id=3"],
         servers=web(routes={"/dl": Reply(200, {"Content-Disposition":
                                                'attachment; filename="report.txt"'}, b"r")}),
         files={"report.txt": "r"}),
    # Beside a plain name for older clients, the extended name is the one.
    *[Case("content_disposition_extended_name_wins_" + order, ["--content-disposition",
                                                              "{web.url}/dl?id=3"],
           servers=web(routes={"/dl": Reply(200, {"Content-Disposition": value}, b"cv")}),
           files={"r\u00e9sum\u00e9.pdf": "cv"})
      for order, value in [
          ("after_plain", "attachment; filename=\"resume.pdf\"; "
                          "filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"),
          ("before_plain", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf; "
                           "filename=\"resume.pdf\"")]],
    Case("content_disposition_with_continue_asks_head_first",
         ["--content-disposition", "-c", "{web.url}/dl"],
         servers=web(files={"/dl": File("0123456789", headers={
             "Content-Disposition": 'attachment; filename="part.bin"'})}),
         files_before={"part.bin": "01234"},
         requests={"web": ["HEAD /dl HTTP/1.1",
                           lambda raw: b"\r\nRange: bytes=5-\r\n" in raw or "no Range"]},
         files={"part.bin": "0123456789"}),
    Case("no_content_saves_nothing", ["{web.url}/empty"],
         servers=web(routes={"/empty": Reply(204)}),
         status=0, files={},
         stderr=[Contains("204 No Content"), Absent("saved"), Absent("ERROR")]),
    Case("chunked_with_length_read_as_chunked", ["{web.url}/c"],
         servers=web(routes={"/c": Reply(200, {"Content-Length": "3"}, b"hello world",
                                         chunked=True, chunk_size=4)}),
         files={"c": "hello world"}),
    Case("connection_close_without_length", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {"Connection": "close"}, b"one",
                                         content_length=False, close=True),
                             "/b": Reply(200, {}, b"two")}),
         files={"a": "one", "b": "two"},
         check=lambda r: None if r.servers["web"].connections == 2 else
         "expected two connections, got %d" % r.servers["web"].connections),
    Case("connection_close_with_length", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {"Connection": "close"}, b"one", close=True),
                             "/b": Reply(200, {}, b"two")}),
         files={"a": "one", "b": "two"}, stderr=Absent("Reusing"),
         check=lambda r: None if r.servers["web"].connections == 2 else
         "expected two connections, got %d" % r.servers["web"].connections),
    # A body of several megabytes, then the next head on the same
    # connection: it must not wait out the read time-out (long enough that
    # only such a wait, never a busy machine, reaches it).
    Case("keep_alive_after_large_body", ["--read-timeout=10", "{web.url}/big", "{web.url}/b"],
         servers=web(files={"/big": LARGE, "/b": "two"}),
         files={"big": LARGE, "b": "two"}, stderr=Absent("timed out"),
         check=lambda r: None if r.servers["web"].connections == 1 else
         "expected one connection, got %d" % r.servers["web"].connections),
    Case("keep_alive_reuses_connection", ["{web.url}/a", "{web.url}/b"],
         servers=web(files={"/a": "one", "/b": "two"}),
         files={"a": "one", "b": "two"},
         stderr=Contains("Reusing existing connection to 127.0.0.1:"),
         check=lambda r: None if r.servers["web"].connections == 1 else
         "expected one connection, got %d" % r.servers["web"].connections),
    # An HTTP/1.0 answer without a keep-alive offer ends its connection:
    # the next request opens a new one instead of failing on the old.
    # The server closes a moment after its answer, as a busy one does.
    Case("http_1_0_answer_not_reused", ["{web.url}/a", "{web.url}/b"],
         servers=web(scripts=[[Recv(), Send(Reply(200, {}, b"one", version="HTTP/1.0")),
                               Sleep(0.5), Close()],
                              [Recv(), Send(Reply(200, {}, b"two", version="HTTP/1.0")),
                               Close()]]),
         files={"a": "one", "b": "two"},
         stderr=[Absent("Reusing existing connection"), Absent("No data received"),
                 Absent("Retrying")],
         check=lambda r: None if r.servers["web"].connections == 2 else
         "expected two connections, got %d" % r.servers["web"].connections),
    Case("http_1_0_keep_alive_offer_reused", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {"Connection": "Keep-Alive"}, b"one",
                                         version="HTTP/1.0"),
                             "/b": Reply(200, {}, b"two", version="HTTP/1.0", close=True)}),
         files={"a": "one", "b": "two"},
         stderr=Contains("Reusing existing connection to 127.0.0.1:"),
         check=lambda r: None if r.servers["web"].connections == 1 else
         "expected one connection, got %d" % r.servers["web"].connections),

    # Request bodies.
    Case("post_data_sent", ["--post-data=a=1&b=2", "{web.url}/form"],
         servers=web(routes={"/form": Reply(200, {}, b"ok")}),
         requests={"web": [lambda raw: raw.startswith(b"POST /form HTTP/1.1\r\n") and
                           b"Content-Type: application/x-www-form-urlencoded\r\n" in raw and
                           b"Content-Length: 7\r\n" in raw and raw.endswith(b"\r\n\r\na=1&b=2")]},
         files={"form": "ok"}),
    Case("body_file_with_method", ["--method=PUT", "--body-file=payload", "{web.url}/up"],
         servers=web(routes={"/up": Reply(201, {}, b"made")}),
         files_before={"payload": "0123456789"},
         requests={"web": [lambda raw: raw.startswith(b"PUT /up HTTP/1.1\r\n") and
                           raw.endswith(b"Content-Length: 10\r\n\r\n0123456789")]},
         files={"payload": "0123456789", "up": "made"}),
    Case("body_file_missing_exits_3", ["--method=PUT", "--body-file=nope", "{web.url}/up"],
         servers=web(), status=3, requests={"web": []}, files={},
         stderr=Contains("Cannot read the request body file 'nope': No such file or directory.")),

    # A bind address that is not this machine's: no try can succeed, so
    # there are none, and the later URLs fail at once too.
    Case("bind_address_not_local_is_fatal",
         ["--tries=5", "--waitretry=0", "--bind-address=192.0.2.1", "{web.url}/a", "{web.url}/b"],
         servers=web(), status=4, requests={"web": []}, files={},
         stderr=[Contains("Cannot bind to '192.0.2.1': Cannot assign requested address; "
                          "no connection can be made.\n"),
                 Absent("Retrying")]),

    # Exit statuses of each failure category.
    Case("not_found_exits_8", ["{web.url}/missing"],
         servers=web(), status=8, files={},
         stderr=Regex(r"ERROR 404: Not Found\.\n")),
    Case("content_on_error_saves_body_still_8", ["--content-on-error", "{web.url}/missing"],
         servers=web(), status=8, files={"missing": "Not found\n"}),
    Case("connection_refused_exits_4",
         ["http://127.0.0.1:%d/x" % HttpServer.unused_port()],
         status=4, files={}, stderr=Contains("Connection refused")),
    # Failures that are retried are no outcome: when the tries run out the
    # status is that of exhausted tries, a network failure.
    Case("bad_status_line_tries_run_out_exits_4", FAST + ["{web.url}/x"],
         servers=web(routes={"/x": Reply(raw=b"HTTP/1.1 OK fine\r\n\r\n", close=True)}),
         status=4, files={},
         requests={"web": ["GET /x HTTP/1.1", "GET /x HTTP/1.1"]},
         stderr=[Contains("ERROR -1: Malformed status line."), Contains("Giving up.")]),
    Case("oversized_head_exits_7", FAST + ["{web.url}/x"],
         servers=web(routes={"/x": Reply(200, [("X-Pad", "p" * 1000)] * 70, b"x")}),
         status=7, files={},
         stderr=Contains("Response head too long (more than 65536 bytes).")),
    Case("bad_status_line_one_try_exits_4", ["--tries=1", "{web.url}/x"],
         servers=web(routes={"/x": Reply(raw=b"HTTP/1.1 OK fine\r\n\r\n", close=True)}),
         status=4, files={}, requests={"web": ["GET /x HTTP/1.1"]},
         stderr=[Contains("ERROR -1: Malformed status line."), Contains("Giving up.")]),
    Case("closed_without_answer_tries_run_out_exits_4", FAST + ["{web.url}/x"],
         servers=web(scripts=[[Recv(), Close()], [Recv(), Close()]]),
         status=4, files={}, requests={"web": ["GET /x HTTP/1.1", "GET /x HTTP/1.1"]},
         stderr=Regex(r"(?s)No data received\.\nRetrying\..*No data received\.\nGiving up\.")),
    Case("unwritable_output_exits_3", ["-O", "/dev/full", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}), status=3, files={},
         stderr=Contains("Cannot write to '/dev/full' (No space left on device).")),
    Case("uncreatable_directory_exits_3", ["-P", "/proc/kelm-no-such-dir", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}), status=3, files={},
         stderr=Contains("Cannot write to '/proc/kelm-no-such-dir/a.txt'")),
    # A directory tree deeper than the system's path bound fails with the
    # creation error alone.
    Case("path_beyond_system_bound_exits_3", ["-x", "{web.url}/%s/f" % DEEP],
         servers=web(files={"/%s/f" % DEEP: "deep"}), status=3,
         stderr=[Contains("/f' (File name too long).\n"), Absent("pathconf")],
         check=lambda r: "a file was saved" if any(
             "f" in files for _, _, files in os.walk(r.workdir)) else None),
    Case("wrong_password_exits_6", ["--user=joe", "--password=wrong", "{web.url}/s"],
         servers=web(routes={"/s": basic_challenge("am9lOnJpZ2h0")}), status=6, files={},
         requests={"web": ["GET /s HTTP/1.1", "GET /s HTTP/1.1"]},
         stderr=Contains("Username/Password Authentication Failed.")),
    Case("right_password_after_challenge", ["--user=joe", "--password=right", "{web.url}/s"],
         servers=web(routes={"/s": basic_challenge("am9lOnJpZ2h0")}),
         requests={"web": [lambda raw: b"Authorization" not in raw,
                           lambda raw: b"Authorization: Basic am9lOnJpZ2h0\r\n" in raw]},
         files={"s": "secret data\n"}),
    Case("url_credentials_answer_challenge", ["http://joe:right@127.0.0.1:{web.port}/s"],
         servers=web(routes={"/s": basic_challenge("am9lOnJpZ2h0")}),
         files={"s": "secret data\n"},
         stderr=Absent("right@")),
    Case("digest_challenge_answered", ["--user=joe", "--password=right", "{web.url}/d?x=1"],
         servers=web(routes={"/d": digest_challenge("joe", "right")}),
         requests={"web": [lambda raw: b"Authorization" not in raw,
                           lambda raw: b"Authorization: Digest username=\"joe\"" in raw]},
         files={"d?x=1": "digest ok\n"}),
    Case("digest_wrong_password_exits_6", ["--user=joe", "--password=bad", "{web.url}/d"],
         servers=web(routes={"/d": digest_challenge("joe", "right")}),
         status=6, files={}, requests={"web": ["GET /d HTTP/1.1", "GET /d HTTP/1.1"]},
         stderr=Contains("Username/Password Authentication Failed.")),
    Case("ntlm_handshake_on_one_connection", ["--user=DOM\\joe", "--password=pw",
                                              "{web.url}/n", "{web.url}/m"],
         servers=web(routes={"/n": ntlm_route(), "/m": Reply(200, {}, b"after")}),
         files={"n": "ntlm ok\n", "m": "after"},
         requests={"web": [lambda raw: b"Authorization" not in raw,
                           lambda raw: b"Authorization: NTLM TlRMTVNTUAABAAAA" in raw,
                           lambda raw: b"Authorization: NTLM TlRMTVNTUAADAAAA" in raw,
                           # the connection itself is authenticated now
                           lambda raw: b"Authorization" not in raw]},
         check=lambda r: None if r.servers["web"].connections == 1 else
         "connections: %d" % r.servers["web"].connections),
    Case("cookie_set_then_sent", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {"Set-Cookie": "id=42; Path=/"}, b"a"),
                             "/b": Reply(200, {}, b"b")}),
         requests={"web": [lambda raw: b"Cookie" not in raw,
                           lambda raw: b"\r\nCookie: id=42\r\n" in raw]},
         files={"a": "a", "b": "b"}),
    Case("no_cookies_option", ["--no-cookies", "{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": Reply(200, {"Set-Cookie": "id=42; Path=/"}, b"a"),
                             "/b": Reply(200, {}, b"b")}),
         requests={"web": [lambda raw: b"Cookie" not in raw, lambda raw: b"Cookie" not in raw]},
         files={"a": "a", "b": "b"}),
    Case("server_response_printed", ["-S", "{web.url}/a"],
         servers=web(routes={"/a": Reply(200, {"X-Odd": "v\x01"}, b"a")}),
         files={"a": "a"},
         stderr=[Contains("\n  HTTP/1.1 200 OK\n"), Contains("\n  X-Odd: v\\001\n"),
                 Contains("\n  Content-Length: 1\n")]),
    Case("ignore_length_reads_to_close", ["--ignore-length", "{web.url}/a"],
         servers=web(routes={"/a": Reply(200, {"Content-Length": "99"}, b"short", close=True)}),
         files={"a": "short"}, stderr=[Contains("Length: ignored"), Contains("'a' saved [5]\n")]),
    Case("terse_result_lines", ["-nv", "{web.url}/a.txt", "{web.url}/gone"],
         servers=web(files={"/a.txt": "hello\n"}), status=8,
         files={"a.txt": "hello\n"},
         stderr=[Contains(' URL:{web.url}/a.txt [6/6] -> "a.txt" [1]\n'),
                 Contains("{web.url}/gone:\n"), Contains(" ERROR 404: Not Found.\n"),
                 Absent("Saving to")]),
    Case("unknown_scheme_only", ["--user=a", "--password=b", "{web.url}/n"],
         servers=web(routes={"/n": Reply(401, {"WWW-Authenticate": "Negotiate"})}),
         status=6, files={}, requests={"web": ["GET /n HTTP/1.1"]},
         stderr=Contains("Unknown authentication scheme.")),

    # Symbolic links. A name made from the URL is never written through one:
    # a link there is replaced, and continuing or time-stamping it is
    # refused before any request. A path the user names is opened as the
    # shell would open it, following a link.
    *[Case("link_at_url_name_%s_refused" % name, [option, "{web.url}/a.txt"],
           servers=web(files={"/a.txt": "hello\n"}),
           files_before={"target": "he", "a.txt": Symlink(target)}, status=3,
           requests={"web": []},
           files=dict({"a.txt": "-> " + target}, target="he"),
           stderr=Contains("Not continuing or time-stamping 'a.txt': it is a symbolic link, "
                           "and downloads never write through one.\n"))
      for name, option, target in [("continued", "-c", "target"),
                                   ("time_stamped", "-N", "target"),
                                   ("dangling_continued", "-c", "missing"),
                                   ("dangling_time_stamped", "-N", "missing")]],
    Case("link_at_url_name_replaced", ["-x", "-nH", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "hello\n"}),
         files_before={"target": "old", "a.txt": Symlink("target")},
         files={"target": "old", "a.txt": "hello\n"}),
    *[Case("user_named_%s_follows_link" % name, args + ["{web.url}/a.txt"],
           servers=web(routes={"/a.txt": Reply(200, {"Set-Cookie": "k=v; Max-Age=3600"},
                                               b"hello\n")}),
           files_before={link: Symlink("made")},
           files={link: "-> made", "made": made, **extra})
      for name, args, link, made, extra in [
          ("output_document", ["-O", "out"], "out", "hello\n", {}),
          ("cookie_file", ["--save-cookies=jar"], "jar", Contains("\tk\tv\n"),
           {"a.txt": "hello\n"})]],

    # Hostile names from the server.
    Case("content_disposition_path_stripped", ["--content-disposition", "{web.url}/dl"],
         servers=web(routes={"/dl": Reply(200, {"Content-Disposition":
                                                'attachment; filename="../../evil.txt"'}, b"e")}),
         files={"evil.txt": "e"}, check=nothing_outside),
    Case("content_disposition_absolute_path", ["--content-disposition", "{web.url}/dl"],
         servers=web(routes={"/dl": Reply(200, {"Content-Disposition":
                                                "attachment; filename=/etc/passwd"}, b"p")}),
         files={"passwd": "p"}, check=nothing_outside),
    Case("content_disposition_dot_name_refused", ["--content-disposition", "{web.url}/dl"],
         servers=web(routes={"/dl": Reply(200, {"Content-Disposition":
                                                'attachment; filename=".."'}, b"d")}),
         files={"dl": "d"}, check=nothing_outside),
    Case("redirect_location_dotdot_stays_inside",
         ["-x", "--trust-server-names", "{web.url}/start"],
         servers=web(routes={"/start": Reply(302, {"Location": "/a/..%2F..%2F..%2Fescape.txt"}),
                             "/a/..%2F..%2F..%2Fescape.txt": Reply(200, {}, b"s"),
                             "/a/../../../escape.txt": Reply(200, {}, b"s")}),
         # The server's name begins with a dot: the asked-for name is used.
         files={"127.0.0.1:{web.port}/start": "s"}, check=nothing_outside),
    Case("redirect_absolute_dotdot_collapses",
         ["--trust-server-names", "{web.url}/start"],
         servers=web(routes={"/start": lambda req: Reply(302, {
                                 "Location": "http://%s/../../x.txt" % req.header("Host")}),
                             "/x.txt": Reply(200, {}, b"x")}),
         requests={"web": ["GET /start HTTP/1.1", "GET /x.txt HTTP/1.1"]},
         files={"x.txt": "x"}, check=nothing_outside),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
