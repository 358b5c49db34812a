"""Secrets stay out of every message: one case per way of giving one (a
password in the URL, --password, --http-password, --proxy-password,
Authorization and Cookie headers given with --header, a request body given
with --post-data or --body-data, a password from .netrc, a cookie the
server sets, echoed by -S), each run with -d so that the debug trace is
included, once with messages on standard error and once into a log file
(-o). The server must
have received the secret, so that the case shows it was really used; then
neither the secret nor its Basic encoding may appear in any message."""

import base64
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.http_server import Close, Gate, HttpServer, Recv, Reply, Send  # noqa: E402

BODY = b"private\n"


def forms(user, secret):
    """The texts that would give the secret away."""
    basic = base64.b64encode(("%s:%s" % (user, secret)).encode()).decode()
    return [secret, basic]


def guarded(header):
    """A route answering 401 (or 407 for the proxy header) until the request
    carries header, then BODY."""
    def answer(req):
        if req.header(header):
            return Reply(200, {}, BODY)
        if header == "Proxy-Authorization":
            return Reply(407, {"Proxy-Authenticate": 'Basic realm="p"'})
        return Reply(401, {"WWW-Authenticate": 'Basic realm="r"'})
    return answer


def carried(header, expected):
    """The last request carried header with the expected value."""
    def check(servers):
        reqs = servers["web"].received
        if not reqs or (reqs[-1].header(header) or "") != expected:
            return "%s not sent as %r: %r" % (header, expected,
                                               [r.header(header) for r in reqs])
        return None
    return check


def body_carried(expected):
    """The last request carried the expected body."""
    def check(servers):
        reqs = servers["web"].received
        if not reqs or reqs[-1].body != expected:
            return "body not sent as %r: %r" % (expected, [r.body for r in reqs])
        return None
    return check


def body_server():
    return HttpServer(routes={"/s": Reply(200, {}, BODY)})


def secret_cases(name, args, leaks, header, sent, route="/s", env=None, files_before=None,
                 server=None, skip=None, kelmrc=None, requests=None):
    """The same run twice: messages on standard error, then in a log file."""
    out = []
    for where in ("stderr", "logfile"):
        srv = server() if server else HttpServer(routes={route: guarded(header)})
        extra = ["-o", "log"] if where == "logfile" else []
        absent = [Absent(text) for text in leaks]
        files = {"s": BODY}
        files.update({k: v for k, v in (files_before or {}).items() if not k.startswith("{")})
        if where == "logfile":
            files["log"] = absent + [Contains("DEBUG output created by")]
            stderr = absent
        else:
            stderr = absent + [Contains("DEBUG output created by")]
        out.append(Case("%s_%s" % (name, where), ["-d"] + extra + args,
                        servers={"web": srv}, env=env or {},
                        files_before=files_before or {},
                        requests=requests or carried(header, sent), files=files,
                        stderr=stderr,
                        kelmrc=kelmrc,
                        skip=skip))
    return out


def set_cookie_server():
    return HttpServer(routes={"/s": Reply(200, {"Set-Cookie": "sid=SetCookie-Secret-12; Path=/"},
                                          BODY)})


def basic(user, secret):
    return "Basic " + base64.b64encode(("%s:%s" % (user, secret)).encode()).decode()


def proxy_server():
    return HttpServer(routes={"http://127.0.0.1:9/s": guarded("Proxy-Authorization")})


CASES = [
    *secret_cases("url_password", ["http://alice:Url-Secret-1@{web.host}:{web.port}/s"],
                  forms("alice", "Url-Secret-1"), "Authorization", basic("alice", "Url-Secret-1")),
    *secret_cases("password_option", ["--user=bob", "--password=Opt-Secret-2", "{web.url}/s"],
                  forms("bob", "Opt-Secret-2"), "Authorization", basic("bob", "Opt-Secret-2")),
    *secret_cases("http_password_option",
                  ["--http-user=carol", "--http-password=Http-Secret-3", "{web.url}/s"],
                  forms("carol", "Http-Secret-3"), "Authorization",
                  basic("carol", "Http-Secret-3")),
    # The proxy is the scripted server; the target behind it is never
    # contacted (port 9 on loopback).
    *secret_cases("proxy_password_option",
                  ["--proxy-user=dave", "--proxy-password=Proxy-Secret-4", "http://127.0.0.1:9/s"],
                  forms("dave", "Proxy-Secret-4"), "Proxy-Authorization",
                  basic("dave", "Proxy-Secret-4"),
                  env={"http_proxy": "{web.url}"}, server=proxy_server),
    *secret_cases("proxy_url_password", ["http://127.0.0.1:9/s"],
                  forms("frank", "ProxyUrl-Secret-8"), "Proxy-Authorization",
                  basic("frank", "ProxyUrl-Secret-8"),
                  env={"http_proxy": "http://frank:ProxyUrl-Secret-8@{web.host}:{web.port}"},
                  server=proxy_server),
    *secret_cases("startup_file_password", ["--user=gina", "{web.url}/s"],
                  forms("gina", "Rc-Secret-9"), "Authorization", basic("gina", "Rc-Secret-9"),
                  kelmrc="http_password = Rc-Secret-9\n"),
    *secret_cases("authorization_header",
                  ["--header=Authorization: Bearer Header-Secret-5", "{web.url}/s"],
                  ["Header-Secret-5"], "Authorization", "Bearer Header-Secret-5"),
    *secret_cases("cookie_header", ["--header=Cookie: sid=Cookie-Secret-6", "{web.url}/s"],
                  ["Cookie-Secret-6"], "Cookie", "sid=Cookie-Secret-6"),
    # Request bodies often carry credentials: they stay out of the settings
    # trace and the request trace.
    *secret_cases("post_data", ["--post-data=user=a&pass=Post-Secret-10", "{web.url}/s"],
                  ["Post-Secret-10"], None, None, server=body_server,
                  requests=body_carried(b"user=a&pass=Post-Secret-10")),
    *secret_cases("body_data",
                  ["--method=PUT", '--body-data={"token":"Body-Secret-11"}', "{web.url}/s"],
                  ["Body-Secret-11"], None, None, server=body_server,
                  requests=body_carried(b'{"token":"Body-Secret-11"}')),
    *secret_cases("netrc_password", ["{web.url}/s"],
                  forms("erin", "Netrc-Secret-7"), "Authorization", basic("erin", "Netrc-Secret-7"),
                  files_before={"{home}/.netrc":
                                "machine 127.0.0.1 login erin password Netrc-Secret-7\n"}),
    # A cookie the server sets, echoed by -S as the debug trace shows it.
    *secret_cases("set_cookie_echo", ["-S", "{web.url}/s"], ["SetCookie-Secret-12"], None, None,
                  server=set_cookie_server, requests={"web": ["GET /s HTTP/1.1"]}),
    Case("set_cookie_echo_without_debug", ["-S", "-o", "log", "{web.url}/s"],
         servers={"web": set_cookie_server()},
         files={"s": BODY, "log": [Contains("  Set-Cookie: sid=*****; Path=/\n"),
                                   Absent("SetCookie-Secret-12")]}),
]

def arguments_seen_while_running(secrets, answer):
    """Once the request arrived, and while kelm waits for the answer held
    back by the gate `answer`, the arguments of the running process, as ps
    and /proc show them to everybody, hold none of the secrets (and are
    there at all: the process has not ended)."""
    def during(ctx):
        deadline = time.monotonic() + 20
        while not ctx.servers["web"].requests and time.monotonic() < deadline:
            time.sleep(0.01)
        with open("/proc/%d/cmdline" % ctx.proc.pid, "rb") as f:
            shown = f.read()
        answer.open()
        found = [s for s in secrets if s.encode() in shown]
        if found or not ctx.servers["web"].requests or b"--user" not in shown:
            raise AssertionError("arguments show %r: %r" % (found, shown))
    return during


ANSWER = Gate()
CASES.append(Case(
    "secret_arguments_overwritten_while_running",
    ["--user=joe", "--password=pw-secret-1", "-e", "proxy_password=pw-secret-2",
     "--header=Cookie: c=pw-secret-3", "http://joe:pw-secret-4@127.0.0.1:{web.port}/x"],
    servers={"web": HttpServer(scripts=[[Recv(), ANSWER, Send(Reply(200, {}, BODY)),
                                         Close()]])},
    files={"x": BODY},
    requests={"web": [lambda raw: b"pw-secret-3" in raw or "cookie not sent"]},
    during=arguments_seen_while_running(["pw-secret-%d" % n for n in range(1, 5)], ANSWER),
    timeout=60))


if __name__ == "__main__":
    sys.exit(main(CASES))
