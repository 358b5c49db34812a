"""HTTP redirections: relative and absolute locations, the redirection
limit, what happens to the method and body, and credentials that must stay
with the host they were given for."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402


def chain(n):
    """/r0 -> /r1 -> ... -> /r<n> (a document)."""
    routes = {"/r%d" % i: Reply(302, {"Location": "/r%d" % (i + 1)}) for i in range(n)}
    routes["/r%d" % n] = Reply(200, {}, b"end")
    return routes


def line(raw):
    return raw.split(b"\r\n", 1)[0].decode()


def has_no_auth(raw):
    return b"Authorization" not in raw or "Authorization sent: %r" % raw


def to_other(status, path="/t"):
    """A route redirecting to the server "other" (OtherServer publishes its
    port when it starts)."""
    def answer(req):
        port = OTHER_PORT[0]
        return Reply(status, {"Location": "http://127.0.0.1:%d%s" % (port, path)})
    return answer


OTHER_PORT = [0]
USER_HEADERS = ["--header=Authorization: Bearer tok-secret", "--header=Cookie: s=secret",
                "--header=Proxy-Authorization: Basic cHg6cHc=", "--header=X-Trace: 7"]


def has_user_headers(credentials):
    """The request carries X-Trace, and the credential headers or none."""
    def check(raw):
        if b"\r\nX-Trace: 7\r\n" not in raw:
            return "X-Trace missing: %r" % raw
        sent = [h for h in (b"Authorization: Bearer tok-secret", b"Cookie: s=secret",
                            b"Proxy-Authorization: Basic cHg6cHc=") if b"\r\n" + h + b"\r\n" in raw]
        return len(sent) == (3 if credentials else 0) or "credential headers sent: %r" % sent
    return check


class OtherServer(HttpServer):
    """A second host; publishes its port for the redirecting route."""

    def start(self):
        super().start()
        OTHER_PORT[0] = self.port
        return self


def auth_required(req):
    if req.header("Authorization"):
        return Reply(200, {}, b"private")
    return Reply(401, {"WWW-Authenticate": 'Basic realm="r"'})


CASES = [
    Case("relative_location_resolved", ["{web.url}/dir/a"],
         servers={"web": HttpServer(routes={"/dir/a": Reply(301, {"Location": "b?x=1"}),
                                            "/dir/b": Reply(200, {}, b"bee")})},
         requests={"web": ["GET /dir/a HTTP/1.1", "GET /dir/b?x=1 HTTP/1.1"]},
         files={"a": "bee"},
         stderr=Contains("Location: b?x=1 [following]")),
    Case("twenty_redirections_followed", ["{web.url}/r0"],
         servers={"web": HttpServer(routes=chain(20))},
         files={"r0": "end"},
         check=lambda r: None if len(r.servers["web"].requests) == 21 else "requests: %d" %
         len(r.servers["web"].requests)),
    Case("twenty_first_redirection_refused", ["{web.url}/r0"],
         servers={"web": HttpServer(routes=chain(21))},
         status=8, files={},
         stderr=Contains("20 redirections exceeded."),
         check=lambda r: None if len(r.servers["web"].requests) == 21 else "requests: %d" %
         len(r.servers["web"].requests)),
    Case("max_redirect_zero_refuses_first", ["--max-redirect=0", "{web.url}/r0"],
         servers={"web": HttpServer(routes=chain(1))},
         status=8, files={}, requests={"web": ["GET /r0 HTTP/1.1"]},
         stderr=Contains("0 redirections exceeded.")),
    Case("redirect_without_location", ["{web.url}/x"],
         servers={"web": HttpServer(routes={"/x": Reply(302)})},
         status=8, files={}, stderr=Contains("ERROR: Redirection (302) without location.")),
    Case("post_repeated_without_body_after_302", ["--post-data=k=v", "{web.url}/form"],
         servers={"web": HttpServer(routes={"/form": Reply(302, {"Location": "/done"}),
                                            "/done": Reply(200, {}, b"ok")})},
         requests={"web": [lambda raw: raw.startswith(b"POST /form ") and raw.endswith(b"k=v"),
                           lambda raw: line(raw) == "GET /done HTTP/1.1" and
                           b"Content-Length" not in raw and raw.endswith(b"\r\n\r\n")]},
         files={"form": "ok"}),
    Case("post_repeated_with_body_after_307", ["--post-data=k=v", "{web.url}/form"],
         servers={"web": HttpServer(routes={"/form": Reply(307, {"Location": "/again"}),
                                            "/again": Reply(200, {}, b"ok")})},
         requests={"web": [lambda raw: raw.startswith(b"POST /form ") and raw.endswith(b"k=v"),
                           lambda raw: raw.startswith(b"POST /again ") and
                           raw.endswith(b"Content-Length: 3\r\n\r\nk=v")]},
         files={"form": "ok"}),
    Case("post_repeated_with_body_after_308", ["--post-data=k=v", "{web.url}/form"],
         servers={"web": HttpServer(routes={"/form": Reply(308, {"Location": "/again"}),
                                            "/again": Reply(200, {}, b"ok")})},
         requests={"web": [lambda raw: raw.startswith(b"POST /form "),
                           lambda raw: raw.startswith(b"POST /again ") and raw.endswith(b"k=v")]},
         files={"form": "ok"}),
    Case("put_kept_after_301", ["--method=PUT", "--body-data=z", "{web.url}/p"],
         servers={"web": HttpServer(routes={"/p": Reply(301, {"Location": "/q"}),
                                            "/q": Reply(200, {}, b"ok")})},
         requests={"web": ["PUT /p HTTP/1.1", "PUT /q HTTP/1.1"]},
         files={"p": "ok"}),
    Case("trust_server_names_uses_last_url", ["--trust-server-names", "{web.url}/a"],
         servers={"web": HttpServer(routes={"/a": Reply(302, {"Location": "/final.txt"}),
                                            "/final.txt": Reply(200, {}, b"f")})},
         files={"final.txt": "f"}),

    # Credentials stay with the origin they were given for.
    Case("authorization_never_reaches_second_host",
         ["--user=joe", "--password=pw", "--auth-no-challenge", "{web.url}/start"],
         servers={"web": HttpServer(routes={"/start": to_other(302)}),
                  "other": OtherServer(routes={"/t": auth_required})},
         status=6, files={},
         requests={"web": [lambda raw: b"Authorization: Basic am9lOnB3\r\n" in raw],
                   "other": [has_no_auth]},
         stderr=Absent("pw@")),
    Case("remembered_basic_host_not_sent_elsewhere",
         ["--user=joe", "--password=pw", "{web.url}/s", "{web.url}/go"],
         servers={"web": HttpServer(routes={"/s": auth_required, "/go": to_other(301)}),
                  "other": OtherServer(routes={"/t": Reply(200, {}, b"public")})},
         files={"s": "private", "go": "public"},
         requests={"web": [has_no_auth,
                           lambda raw: b"Authorization: Basic am9lOnB3\r\n" in raw,
                           # remembered for this host: sent unasked
                           lambda raw: b"Authorization: Basic am9lOnB3\r\n" in raw],
                   "other": [has_no_auth]}),
    Case("url_credentials_not_carried_to_other_host",
         ["http://joe:pw@127.0.0.1:{web.port}/start"],
         servers={"web": HttpServer(routes={"/start": to_other(302)}),
                  "other": OtherServer(routes={"/t": auth_required})},
         status=6, files={},
         requests={"web": [has_no_auth], "other": [has_no_auth]}),
    # Headers the user gave that carry credentials follow the same rule;
    # other user headers follow every redirection.
    *[Case("credential_headers_" + name, ["-d"] + USER_HEADERS + ["{web.url}/start"],
           servers={"web": HttpServer(routes={"/start": start, "/t": Reply(200, {}, b"t")}),
                    "other": OtherServer(routes={"/t": Reply(200, {}, b"t")})},
           files={"start": "t"},
           requests={"web": [has_user_headers(True)] + ([has_user_headers(kept)] if same else []),
                     "other": [] if same else [has_user_headers(kept)]},
           stderr=[(Absent if kept else Contains)("Not sending header Authorization to "
                                                  "another origin."),
                   Absent("tok-secret"), Absent("s=secret")])
      for name, start, same, kept in [
          ("dropped_for_other_port", to_other(302), False, False),
          ("dropped_for_other_host_name", lambda req: Reply(
              302, {"Location": "http://localhost:%s/t" % req.header("Host").split(":")[1]}),
           True, False),
          ("kept_for_same_origin", Reply(302, {"Location": "/t"}), True, True)]],
    # A relative location names the same authority, user information included.
    Case("url_credentials_kept_for_relative_location",
         ["http://joe:pw@127.0.0.1:{web.port}/start"],
         servers={"web": HttpServer(routes={"/start": Reply(302, {"Location": "/next"}),
                                            "/next": auth_required})},
         files={"start": "private"},
         requests={"web": [has_no_auth, has_no_auth,
                           lambda raw: b"Authorization: Basic am9lOnB3\r\n" in raw]}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
