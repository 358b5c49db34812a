"""HTTPS through a CONNECT proxy (the scripted server's proxy mode): the
tunnel request and its credentials, the certificate checked against the
origin host rather than the proxy, a kept-alive tunnel reused for the next
URL, a client certificate inside the tunnel, and proxies that refuse, garble
or drop the tunnel request."""

import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Regex, main  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send, tls_context  # noqa: E402
from harness.tls import Pki, Squid, SServer  # noqa: E402

PKI = Pki()
SKIP = PKI.error
SKIP_SQUID = SKIP or (None if Squid.available() else "squid is not installed")
BODY = "tunnelled\n"


def _idents():
    if SKIP:
        return {}
    sans = "DNS:localhost,IP:127.0.0.1,IP:::1"
    return {"good": PKI.leaf("good", sans=sans),
            "expired": PKI.leaf("expired", sans=sans, start_days=-60, end_days=-30),
            "client": PKI.leaf("client", cn="Kelm client", client=True)}


ID = _idents()
CA = "--ca-certificate=" + ("" if SKIP else PKI.ca.cert)
PROXY_ENV = {"https_proxy": "{proxy.url}"}
JOE = "Basic " + base64.b64encode(b"joe:pw").decode()


def origin(cert="good", host="127.0.0.1", **kw):
    if SKIP:
        return HttpServer(host=host)
    return HttpServer(host=host, tls=tls_context(ID[cert].cert, ID[cert].key),
                      files={"/f.txt": BODY, "/g.txt": "second\n"}, **kw)


def tunnel(host, connects=1, auth=None, inner=None):
    """The proxy saw `connects` CONNECT requests for host:port (Host the
    same, Proxy-Authorization = auth) and nothing else; the origin saw the
    `inner` request lines, none with proxy credentials."""
    def check(servers):
        port = servers["tls"].port
        target = "%s:%d" % (host, port)
        seen = servers["proxy"].received
        if len(seen) != connects:
            return "proxy saw %r" % [r.line for r in seen]
        for r in seen:
            if (r.method, r.target, r.header("Host")) != ("CONNECT", target, target):
                return "proxy saw %r (Host %r), expected CONNECT %s" % (r.line, r.header("Host"), target)
            if r.header("Proxy-Authorization") != auth:
                return "CONNECT credentials %r, expected %r" % (r.header("Proxy-Authorization"), auth)
        if inner is not None:
            got = getattr(servers["tls"], "received", [])
            if [r.line for r in got] != inner:
                return "origin saw %r, expected %r" % ([r.line for r in got], inner)
            for r in got:
                if r.header("Proxy-Authorization") is not None or r.header("Host") != target:
                    return "inner request headers: %r" % r.headers
        return None
    return check


CASES = [
    # The certificate is for localhost; the proxy is reached at 127.0.0.1.
    Case("tunnel_checks_the_origin_name", ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV, servers={"tls": origin(), "proxy": HttpServer()},
         requests=tunnel("localhost", inner=["GET /f.txt HTTP/1.1"]),
         status=0, files={"f.txt": BODY}, stderr=[Absent("WARNING"), Absent("ERROR")], skip=SKIP),
    # Proxy credentials go on the tunnel request only, never inside it.
    Case("tunnel_credentials_on_connect_only",
         ["--tries=1", CA, "--proxy-user=joe", "--proxy-password=pw",
          "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV, servers={"tls": origin(), "proxy": HttpServer()},
         requests=tunnel("localhost", auth=JOE, inner=["GET /f.txt HTTP/1.1"]),
         status=0, files={"f.txt": BODY}, stderr=Absent("pw"), skip=SKIP),
    # An IPv6 origin is bracketed in the tunnel target.
    Case("tunnel_to_ipv6_origin", ["--tries=1", CA, "https://[::1]:{tls.port}/f.txt"],
         env=PROXY_ENV, servers={"tls": origin(host="::1"), "proxy": HttpServer()},
         requests=tunnel("[::1]", inner=["GET /f.txt HTTP/1.1"]),
         status=0, files={"f.txt": BODY}, skip=SKIP),
    # Two URLs of one origin share one kept-alive tunnel.
    Case("tunnel_kept_alive_for_the_next_url",
         ["--tries=1", CA, "https://localhost:{tls.port}/f.txt", "https://localhost:{tls.port}/g.txt"],
         env=PROXY_ENV, servers={"tls": origin(), "proxy": HttpServer()},
         requests=tunnel("localhost", inner=["GET /f.txt HTTP/1.1", "GET /g.txt HTTP/1.1"]),
         status=0, files={"f.txt": BODY, "g.txt": "second\n"},
         stderr=Contains("Reusing existing connection to localhost:{tls.port}.\n"), skip=SKIP),
    # A refused certificate behind the tunnel: status 5, the origin named.
    Case("tunnel_origin_certificate_refused",
         ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV, servers={"tls": origin("expired"), "proxy": HttpServer()},
         requests=tunnel("localhost", inner=[]), status=5, files={},
         stderr=[Contains("ERROR: cannot verify localhost's certificate, issued by "
                          "'/O=Kelm Tests/CN=Kelm Test CA':\n  Issued certificate has expired.\n"
                          "To connect to localhost insecurely, use `--no-check-certificate'.\n")],
         skip=SKIP),
    Case("tunnel_origin_certificate_unchecked",
         ["--tries=1", "--no-check-certificate", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV, servers={"tls": origin("expired"), "proxy": HttpServer()},
         requests=tunnel("localhost", inner=["GET /f.txt HTTP/1.1"]), status=0,
         files={"f.txt": BODY},
         stderr=[Contains("WARNING: cannot verify localhost's certificate"),
                 Contains("  Issued certificate has expired.\n"), Absent("insecurely")],
         skip=SKIP),
    # A client certificate presented to the origin inside the tunnel.
    Case("tunnel_client_certificate",
         ["--tries=1", CA] + ([] if SKIP else ["--certificate=" + ID["client"].cert,
                                               "--private-key=" + ID["client"].key])
         + ["https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": HttpServer() if SKIP else SServer(
             ID["good"], files={"f.txt": BODY}, args=["-Verify", "1", "-CAfile", PKI.ca.cert]),
             "proxy": HttpServer()},
         requests=tunnel("localhost"), status=0, files={"f.txt": BODY}, skip=SKIP),

    # Proxies that do not open the tunnel.
    Case("tunnel_refused_with_407",
         ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": origin(), "proxy": HttpServer(connect=Reply(
             407, {"Proxy-Authenticate": 'Basic realm="kelm"'}, b"denied\n"))},
         requests=tunnel("localhost", inner=[]), status=4, files={},
         stderr=[Contains("Proxy tunneling failed: Proxy Authentication Required\n"
                          "Unable to establish SSL connection.\n"), Absent("OpenSSL:")],
         skip=SKIP),
    # A busy proxy's listed status is retried like a server's; when the
    # tries run out its status is the error (exit 8). Other refusals stay
    # final.
    Case("tunnel_busy_proxy_retried",
         ["--waitretry=0", "--retry-on-status=503", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": origin(), "proxy": HttpServer(connect=[
             Reply(503, {"Retry-After": "0"}, b"busy\n"), Reply(200)])},
         requests=tunnel("localhost", connects=2, inner=["GET /f.txt HTTP/1.1"]),
         status=0, files={"f.txt": BODY},
         stderr=[Contains("Proxy tunneling failed: Service Unavailable\n"),
                 Contains("ERROR 503: Service Unavailable.\nRetrying."),
                 Absent("Unable to establish SSL connection.")],
         skip=SKIP),
    Case("tunnel_busy_proxy_tries_run_out",
         ["--tries=2", "--waitretry=0", "--retry-on-status=5xx", CA,
          "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": origin(), "proxy": HttpServer(connect=Reply(503))},
         requests=tunnel("localhost", connects=2, inner=[]), status=8, files={},
         stderr=Regex(r"ERROR 503: Service Unavailable\.\n\n$"),
         skip=SKIP),
    Case("tunnel_refusal_not_listed",
         ["--waitretry=0", "--retry-on-status=503", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": origin(), "proxy": HttpServer(connect=Reply(403))},
         requests=tunnel("localhost", inner=[]), status=4, files={},
         stderr=Contains("Unable to establish SSL connection.\n"),
         skip=SKIP),
    Case("tunnel_answer_not_http",
         ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": origin(), "proxy": HttpServer(scripts=[[
             Recv(), Send(b"SSH-2.0-OpenSSH_9.2\r\n\r\n"), Close()]])},
         requests=tunnel("localhost", inner=[]), status=4, files={},
         stderr=Contains("Proxy tunneling failed: ?\nUnable to establish SSL connection.\n"),
         skip=SKIP),
    Case("tunnel_malformed_status",
         ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": origin(), "proxy": HttpServer(scripts=[[
             Recv(), Send(b"HTTP/1.1 2x0 Fine\r\n\r\n"), Close()]])},
         requests=tunnel("localhost", inner=[]), status=4, files={},
         stderr=Regex(r"\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR -?\d+: Malformed status line\.\n"),
         skip=SKIP),
    Case("tunnel_proxy_closes_without_answer",
         ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=PROXY_ENV,
         servers={"tls": origin(), "proxy": HttpServer(scripts=[[Recv(), Close()]])},
         requests=tunnel("localhost", inner=[]), status=4, files={},
         stderr=[Contains("Failed reading proxy response: "), Absent("Proxy tunneling failed")],
         skip=SKIP),
]


# An https:// proxy: TLS to the proxy (its certificate checked against its
# own name), then everything, the tunnel request and its credentials
# included, inside that session.
def tls_proxy(cert="good", **kw):
    if SKIP:
        return HttpServer()
    return HttpServer(tls=tls_context(ID[cert].cert, ID[cert].key), **kw)


TLS_PROXY_ENV = {"https_proxy": "https://joe:pw@127.0.0.1:{proxy.port}"}
CASES += [
    Case("tls_proxy_tunnel_inside_tls", ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=TLS_PROXY_ENV, servers={"tls": origin(), "proxy": tls_proxy()},
         requests=tunnel("localhost", auth=JOE, inner=["GET /f.txt HTTP/1.1"]),
         status=0, files={"f.txt": BODY}, stderr=[Absent("WARNING"), Absent("ERROR"), Absent("pw")],
         skip=SKIP),
    Case("tls_proxy_tunnel_kept_alive",
         ["--tries=1", CA, "https://localhost:{tls.port}/f.txt", "https://localhost:{tls.port}/g.txt"],
         env=TLS_PROXY_ENV, servers={"tls": origin(), "proxy": tls_proxy()},
         requests=tunnel("localhost", auth=JOE, inner=["GET /f.txt HTTP/1.1", "GET /g.txt HTTP/1.1"]),
         status=0, files={"f.txt": BODY, "g.txt": "second\n"},
         stderr=Contains("Reusing existing connection to localhost:{tls.port}.\n"), skip=SKIP),
    # A plain http URL through the https:// proxy: the request goes inside TLS.
    Case("tls_proxy_plain_url", ["--tries=1", CA, "http://origin.test/p.txt"],
         env={"http_proxy": "https://joe:pw@127.0.0.1:{proxy.port}"},
         servers={"proxy": tls_proxy(routes={"/p.txt": Reply(200, {}, b"via tls\n")})},
         requests={"proxy": [lambda raw: raw.startswith(b"GET http://origin.test/p.txt HTTP/1.1\r\n")
                             and b"\r\nProxy-Authorization: " + JOE.encode() + b"\r\n" in raw
                             or raw]},
         status=0, files={"p.txt": "via tls\n"}, skip=SKIP),
    # The proxy's certificate is judged like any server's: nothing is sent
    # to a proxy that fails it.
    Case("tls_proxy_certificate_refused", ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"],
         env=TLS_PROXY_ENV, servers={"tls": origin(), "proxy": tls_proxy("expired")},
         requests={"proxy": [], "tls": []}, status=5, files={},
         stderr=[Contains("ERROR: cannot verify 127.0.0.1's certificate, issued by "
                          "'/O=Kelm Tests/CN=Kelm Test CA':\n  Issued certificate has expired.\n"),
                 Absent("HTTP request sent")],
         skip=SKIP),
]


class SquidToOrigin(Squid):
    """squid allowing CONNECT to the origin's port (known only once the
    origin is listening: the harness starts servers in order)."""

    def __init__(self, cases_origin, allow=True):
        super().__init__()
        self.origin = cases_origin
        self.allow = allow

    def start(self):
        if self.allow:
            self.connect_ports = [self.origin.port]
        return super().start()


def squid_case(name, allow, **expect):
    tls = origin()
    return Case(name, ["--tries=1", CA, "https://localhost:{tls.port}/f.txt"], env=PROXY_ENV,
                servers={"tls": tls, "proxy": SquidToOrigin(tls, allow)},
                requests={"proxy": [lambda raw: raw.startswith(b"CONNECT localhost:") or raw]},
                skip=SKIP_SQUID, **expect)


CASES += [
    squid_case("squid_tunnel", True, status=0, files={"f.txt": BODY},
               stderr=[Absent("WARNING"), Absent("ERROR")]),
    squid_case("squid_refuses_connect_port", False, status=4, files={},
               stderr=Contains("Proxy tunneling failed: Forbidden\n"
                               "Unable to establish SSL connection.\n")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
