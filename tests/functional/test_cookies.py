"""Cookies across requests and runs: the Netscape cookie file written by one
run and read by the next (and by curl, and curl's read here), session
cookies, deletion, and the cookies a host may not set (other domains,
public suffixes, addresses, malformed or hostile values)."""

import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Regex, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.runner import pinned_environment  # noqa: E402

CURL = "/usr/bin/curl"
LATER = "Expires=Wed, 01 Jan 2099 00:00:00 GMT"


def kelm_path():
    args = sys.argv[1:]
    for i, a in enumerate(args):
        if a == "--kelm" and i + 1 < len(args):
            return os.path.abspath(args[i + 1])
        if a.startswith("--kelm="):
            return os.path.abspath(a.split("=", 1)[1])
    return None


KELM = kelm_path()


def web(**kw):
    return {"web": HttpServer(**kw)}


def sets(*cookies, body=b"x"):
    return Reply(200, [("Set-Cookie", c) for c in cookies], body)


def cookie_of(raw):
    for line in raw.split(b"\r\n")[1:]:
        if line.lower().startswith(b"cookie:"):
            return line[7:].strip()
    return None


def cookie_is(value):
    """A request check: the Cookie header is exactly value (None: absent)."""
    want = value.encode() if value is not None else None
    return lambda raw: cookie_of(raw) == want or "Cookie: %r" % cookie_of(raw)


def run_again(result, args):
    """Runs kelm once more in the case's directories; its exit status."""
    system_rc = os.path.join(os.path.dirname(result.workdir), "system-kelmrc")
    env = pinned_environment(result.home, system_rc, {})
    proc = subprocess.run([KELM] + args, cwd=result.workdir, env=env, timeout=60,
                          stdin=subprocess.DEVNULL, capture_output=True)
    return proc.returncode


def cookies_seen_by(client_argv_of, result):
    """Starts a fresh server, runs a client on it, returns the Cookie values
    of the requests it saw."""
    server = HttpServer(routes={"/again": Reply(200, {}, b"again")})
    server.start()
    try:
        argv, runner = client_argv_of(server.url + "/again")
        runner(result, argv)
    finally:
        server.stop()
    return [cookie_of(r) for r in server.requests]


def second_runs_send_saved_cookie(result):
    jar = os.path.join(result.workdir, "jar")
    mode = stat.S_IMODE(os.stat(jar).st_mode)
    if mode != 0o600:
        return "cookie file mode %o" % mode
    ours = cookies_seen_by(lambda url: (["-q", "-O", "-", "--load-cookies=jar", url],
                                        run_again), result)
    if ours != [b"keep=1"]:
        return "second kelm run sent %r" % ours
    curl = cookies_seen_by(lambda url: ([CURL, "-s", "-o", "/dev/null", "-b", jar, url],
                                        lambda r, a: subprocess.run(a, timeout=60)), result)
    if curl != [b"keep=1"]:
        return "curl -b sent %r" % curl
    return None


def curl_jar_loaded_here(result):
    """curl stores a server's cookies with -c; kelm reads that file."""
    server = HttpServer(routes={
        "/set": sets("plain=1; Path=/; " + LATER, "hidden=2; Path=/; HttpOnly; " + LATER),
        "/get": Reply(200, {}, b"got")})
    server.start()
    try:
        jar = os.path.join(result.workdir, "curljar")
        subprocess.run([CURL, "-s", "-o", "/dev/null", "-c", jar, server.url + "/set"],
                       timeout=60, check=True)
        status = run_again(result, ["-q", "-O", "-", "--load-cookies=curljar",
                                    server.url + "/get"])
    finally:
        server.stop()
    seen = [cookie_of(r) for r in server.requests if b"GET /get " in r]
    if status != 0 or len(seen) != 1 or sorted(seen[0].split(b"; ")) != [b"hidden=2", b"plain=1"]:
        return "status %s, kelm sent %r" % (status, seen)
    return None


def httponly_jar_read_by_curl_and_next_run(result):
    """Both cookies of the saved jar reach the server again, from curl and
    from kelm itself."""
    jar = os.path.join(result.workdir, "jar")
    want = [b"hidden=2; plain=1"]
    for name, client in [("kelm", lambda url: (["-q", "-O", "-", "--load-cookies=jar", url],
                                                run_again)),
                         ("curl", lambda url: ([CURL, "-s", "-o", "/dev/null", "-b", jar, url],
                                               lambda r, a: subprocess.run(a, timeout=60)))]:
        seen = [b"; ".join(sorted(c.split(b"; "))) for c in cookies_seen_by(client, result) if c]
        if seen != want:
            return "%s sent %r" % (name, seen)
    return None


OURS_JAR = ("# HTTP cookie file.\n\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t4070908800\tperm\tp\n"
            ".127.0.0.1\tTRUE\t/\tFALSE\t0\tsess\ts v\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t1000000000\tstale\tx\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t4070908800\tsix\n"
            "127.0.0.1\tFALSE\t/other/\tFALSE\t4070908800\telsewhere\tx\n"
            "127.0.0.1\tFALSE\t/\tTRUE\t4070908800\tsecure\tx\n"
            "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t4070908800\thttponly\th\n")

CASES = [
    Case("saved_cookie_file_read_by_next_run_and_curl",
         ["-nv", "--save-cookies=jar", "{web.url}/a"],
         servers=web(routes={"/a": sets("keep=1; Path=/; Max-Age=3600", "sess=2; Path=/",
                                        "gone=3; Path=/; Max-Age=0")}),
         files={"a": "x",
                "jar": [Contains("# HTTP cookie file.\n"),
                        Regex(r"\n127\.0\.0\.1\tFALSE\t/\tFALSE\t\d+\tkeep\t1\n"),
                        Absent("sess"), Absent("gone")]},
         check=second_runs_send_saved_cookie),
    Case("curl_cookie_jar_loaded", ["-q", "-O", "-", "{web.url}/x"],
         servers=web(routes={"/x": Reply(200, {}, b"x")}),
         stdout="x", check=curl_jar_loaded_here),
    # HttpOnly cookies are marked as curl marks them, and read back.
    Case("httponly_cookie_saved_with_marker",
         ["-nv", "--save-cookies=jar", "{web.url}/a"],
         servers=web(routes={"/a": sets("plain=1; Path=/; " + LATER,
                                        "hidden=2; Path=/; HttpOnly; " + LATER)}),
         files={"a": "x",
                "jar": [Regex(r"\n127\.0\.0\.1\tFALSE\t/\tFALSE\t\d+\tplain\t1\n"),
                        Regex(r"\n#HttpOnly_127\.0\.0\.1\tFALSE\t/\tFALSE\t\d+\thidden\t2\n")]},
         check=httponly_jar_read_by_curl_and_next_run),
    Case("httponly_marker_kept_through_load_and_save",
         ["-nv", "--load-cookies=jar", "--save-cookies=saved", "{web.url}/a"],
         files_before={"jar": OURS_JAR},
         servers=web(routes={"/a": Reply(200, {}, b"x")}),
         files={"jar": OURS_JAR, "a": "x",
                "saved": [Contains("\n#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t4070908800\t"
                                   "httponly\th\n"),
                          Contains("\n127.0.0.1\tFALSE\t/\tFALSE\t4070908800\tperm\tp\n")]}),
    Case("session_cookies_kept_on_request",
         ["-nv", "--keep-session-cookies", "--save-cookies=jar", "{web.url}/a"],
         servers=web(routes={"/a": sets("sess=2; Path=/")}),
         files={"a": "x", "jar": Regex(r"\n127\.0\.0\.1\tFALSE\t/\tFALSE\t0\tsess\t2\n")}),
    Case("loaded_lines_sent_by_their_rules", ["-nv", "--load-cookies=jar", "{web.url}/a"],
         files_before={"jar": OURS_JAR},
         servers=web(routes={"/a": Reply(200, {}, b"x")}),
         requests={"web": [lambda raw: sorted((cookie_of(raw) or b"").split(b"; ")) ==
                           [b"httponly=h", b"perm=p", b"sess=s v"] or repr(cookie_of(raw))]},
         files={"jar": OURS_JAR, "a": "x"}),
    Case("deleted_by_max_age_zero_and_not_saved",
         ["-nv", "--load-cookies=jar", "--save-cookies=jar", "{web.url}/a", "{web.url}/b"],
         files_before={"jar": "127.0.0.1\tFALSE\t/\tFALSE\t4070908800\tn\tv\n"},
         servers=web(routes={"/a": sets("n=v; Path=/; Max-Age=0"), "/b": Reply(200, {}, b"b")}),
         requests={"web": [cookie_is("n=v"), cookie_is(None)]},
         files={"a": "x", "b": "b", "jar": Absent("\tn\t")}),
    # The 401 answer's cookie goes with the answered request already.
    Case("cookie_from_challenge_sent_with_credentials",
         ["--user=joe", "--password=right", "{web.url}/s"],
         servers=web(routes={"/s": lambda req: Reply(200, {}, b"in") if req.header(
             "Authorization") else Reply(401, [("WWW-Authenticate", 'Basic realm="r"'),
                                               ("Set-Cookie", "try=1; Path=/")], b"no")}),
         requests={"web": [cookie_is(None),
                           lambda raw: cookie_of(raw) == b"try=1" and b"\nAuthorization: " in raw]},
         files={"s": "in"}),
    Case("missing_cookie_file_reported_run_goes_on",
         ["--load-cookies=nothere", "{web.url}/a"],
         servers=web(routes={"/a": Reply(200, {}, b"x")}),
         stderr=Contains("Cannot open cookies file 'nothere': No such file or directory\n"),
         files={"a": "x"}),
    Case("other_domain_refused", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": sets("x=1; Domain=other.test; Path=/", "y=2; Path=/"),
                             "/b": Reply(200, {}, b"b")}),
         stderr=Contains("Cookie coming from 127.0.0.1 attempted to set domain to other.test\n"),
         requests={"web": [cookie_is(None), cookie_is("y=2")]},
         files={"a": "x", "b": "b"}),
    # Host names through a proxy: no name is ever resolved.
    Case("public_suffix_refused",
         ["-e", "http_proxy={web.url}", "http://a.github.io/a", "http://b.github.io/b",
          "http://a.github.io/c"],
         servers=web(routes={"/a": sets("wide=1; Domain=github.io; Path=/",
                                        "mine=2; Domain=a.github.io; Path=/"),
                             "/b": Reply(200, {}, b"b"), "/c": Reply(200, {}, b"c")}),
         stderr=Contains("Cookie coming from a.github.io attempted to set domain to github.io\n"),
         requests={"web": [cookie_is(None), cookie_is(None), cookie_is("mine=2")]},
         files={"a": "x", "b": "b", "c": "c"}),
    Case("cookie_for_parent_domain_reaches_sibling",
         ["-e", "http_proxy={web.url}", "http://h.site.test/a", "http://o.site.test/b"],
         servers=web(routes={"/a": sets("d=1; Domain=.site.test; Path=/"),
                             "/b": Reply(200, {}, b"b")}),
         requests={"web": [cookie_is(None), cookie_is("d=1")]},
         files={"a": "x", "b": "b"}),
    Case("malformed_set_cookie_reported",
         ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": sets("a=1; max-age=soon"), "/b": Reply(200, {}, b"b")}),
         stderr=Contains("Syntax error in Set-Cookie: a=*****; max-age=soon at position 17.\n"),
         requests={"web": [cookie_is(None), cookie_is(None)]},
         files={"a": "x", "b": "b"}),
    Case("control_bytes_never_stored_or_sent",
         ["--keep-session-cookies", "--save-cookies=jar", "{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": sets("bad=x\x01y; Path=/", "tab=x\ty; Path=/", "ok=1; Path=/"),
                             "/b": Reply(200, {}, b"b")}),
         requests={"web": [cookie_is(None), cookie_is("ok=1")]},
         files={"a": "x", "b": "b", "jar": [Contains("\tok\t1\n"), Absent("bad"), Absent("tab")]}),
    Case("cookie_values_masked_in_debug_log", ["-d", "{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": sets("sid=topsecret42; Path=/"), "/b": Reply(200, {}, b"b")}),
         requests={"web": [cookie_is(None), cookie_is("sid=topsecret42")]},
         stderr=[Regex(r"\nStored cookie 127\.0\.0\.1 \d+ / <session> <insecure> "
                       r"\[expiry none\] sid \*\*\*\*\*\n"),
                 Contains("\nSet-Cookie: sid=*****; Path=/\r\n"),
                 Absent("sid topsecret42"), Absent("Set-Cookie: sid=topsecret42")],
         files={"a": "x", "b": "b"}),
    # The value of a refused cookie (a session token) stays out of the log.
    Case("malformed_set_cookie_value_masked", ["{web.url}/a"],
         servers=web(routes={"/a": sets("sid=topsecret42; max-age=soon")}),
         stderr=[Contains("Syntax error in Set-Cookie: sid=*****; max-age=soon at position 29.\n"),
                 Absent("topsecret42")],
         files={"a": "x"}),
    Case("oversized_cookie_says_too_long", ["{web.url}/a", "{web.url}/b"],
         servers=web(routes={"/a": sets("big=" + "v" * 5000 + "; Path=/"),
                             "/b": Reply(200, {}, b"b")}),
         stderr=[Contains("Cookie 'big' refused: longer than 4096 bytes.\n"),
                 Absent("Syntax error"), Absent("vvvv")],
         requests={"web": [cookie_is(None), cookie_is(None)]},
         files={"a": "x", "b": "b"}),
    # Domain= an address: a cookie for exactly that host, never for names
    # that end in it.
    Case("address_domain_is_host_only",
         ["-e", "http_proxy={web.url}", "--save-cookies=jar", "http://127.0.0.1/a",
          "http://a.127.0.0.1/b", "http://127.0.0.1/c"],
         servers=web(routes={"/a": sets("ip=1; Domain=127.0.0.1; Path=/; " + LATER),
                             "/b": Reply(200, {}, b"b"), "/c": Reply(200, {}, b"c")}),
         requests={"web": [cookie_is(None), cookie_is(None), cookie_is("ip=1")]},
         files={"a": "x", "b": "b", "c": "c",
                "jar": [Regex(r"\n127\.0\.0\.1\tFALSE\t/\tFALSE\t4070908800\tip\t1\n"),
                        Absent(".127.0.0.1")]}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
