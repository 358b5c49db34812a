"""HTTPS: direct downloads with certificate checks, CONNECT tunnels through
the scripted proxy and through tinyproxy, and credentials that do not
follow a redirection from https to http."""

import atexit
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness import tinyproxy  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.tinyproxy import Tinyproxy  # noqa: E402

_DIR = tempfile.mkdtemp(prefix="kelm-tls-certs-")
atexit.register(shutil.rmtree, _DIR, True)
CERT = os.path.join(_DIR, "cert.pem")
KEY = os.path.join(_DIR, "key.pem")


def _make_cert():
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", KEY, "-out", CERT, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"],
                       check=True, capture_output=True, timeout=60)
        return None
    except (OSError, subprocess.SubprocessError) as e:
        return "cannot make a test certificate: %s" % e


NO_CERT = _make_cert()
NO_TINYPROXY = NO_CERT or (None if tinyproxy.available() else "tinyproxy is not installed")


def tls_server(**kw):
    if NO_CERT:
        return HttpServer(**kw)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    return HttpServer(tls=ctx, **kw)


CA = "--ca-certificate=" + CERT
PORT_OF = {}


class Plain(HttpServer):
    """The plain-HTTP host a redirection leads to; publishes its port."""

    def start(self):
        super().start()
        PORT_OF["plain"] = self.port
        return self


def has_auth(raw):
    return b"\r\nAuthorization: Basic am9lOnB3\r\n" in raw or "no Authorization in %r" % raw


def has_no_auth(raw):
    return b"Authorization" not in raw or "Authorization sent: %r" % raw


CASES = [
    Case("https_download", [CA, "{tls.url}/s.txt"],
         servers={"tls": tls_server(files={"/s.txt": "secure\n"})},
         requests={"tls": ["GET /s.txt HTTP/1.1"]},
         files={"s.txt": "secure\n"}, skip=NO_CERT),
    Case("https_keep_alive", [CA, "{tls.url}/a", "{tls.url}/b"],
         servers={"tls": tls_server(files={"/a": "A", "/b": "B"})},
         files={"a": "A", "b": "B"},
         stderr=Contains("Reusing existing connection to 127.0.0.1:"),
         check=lambda r: None if r.servers["tls"].connections == 1 else
         "connections: %d" % r.servers["tls"].connections, skip=NO_CERT),
    Case("https_untrusted_certificate_exits_5", ["{tls.url}/s.txt"],
         servers={"tls": tls_server(files={"/s.txt": "secure\n"})},
         status=5, files={}, skip=NO_CERT),
    Case("https_without_check", ["--no-check-certificate", "{tls.url}/s.txt"],
         servers={"tls": tls_server(files={"/s.txt": "secure\n"})},
         files={"s.txt": "secure\n"}, skip=NO_CERT),
    Case("https_through_connect_tunnel", [CA, "{tls.url}/s.txt"],
         env={"https_proxy": "{proxy.url}"},
         servers={"tls": tls_server(files={"/s.txt": "tunnelled\n"}), "proxy": HttpServer()},
         requests={"proxy": [lambda raw: raw.startswith(b"CONNECT 127.0.0.1:") or raw[:60]],
                   "tls": ["GET /s.txt HTTP/1.1"]},
         files={"s.txt": "tunnelled\n"}, skip=NO_CERT),
    Case("https_through_tinyproxy", [CA, "{tls.url}/s.txt"],
         env={"https_proxy": "{proxy.url}"},
         servers={"tls": tls_server(files={"/s.txt": "via tinyproxy\n"}), "proxy": Tinyproxy()},
         requests={"proxy": [lambda raw: raw.startswith(b"CONNECT 127.0.0.1:") or raw[:60]],
                   "tls": ["GET /s.txt HTTP/1.1"]},
         files={"s.txt": "via tinyproxy\n"}, skip=NO_TINYPROXY),
    Case("tinyproxy_refuses_connect_port", [CA, "{tls.url}/s.txt"],
         env={"https_proxy": "{proxy.url}"},
         servers={"tls": tls_server(files={"/s.txt": "x"}),
                  "proxy": Tinyproxy(connect_ports=[1])},
         status=4, files={}, requests={"tls": []},
         stderr=[Contains("Proxy tunneling failed: "),
                 Contains("Unable to establish SSL connection.")],
         skip=NO_TINYPROXY),
    Case("https_to_http_redirect_drops_credentials",
         [CA, "--user=joe", "--password=pw", "--auth-no-challenge", "{tls.url}/start"],
         servers={"tls": tls_server(routes={"/start": lambda req: Reply(
                      302, {"Location": "http://127.0.0.1:%d/t" % PORT_OF["plain"]})}),
                  "plain": Plain(routes={"/t": Reply(200, {}, b"plain")})},
         requests={"tls": [has_auth], "plain": [has_no_auth]},
         files={"start": "plain"}, stderr=Absent("pw@"), skip=NO_CERT),
    Case("https_to_http_redirect_drops_credential_headers",
         [CA, "--header=Authorization: Bearer tok", "--header=Cookie: s=1",
          "--header=X-Trace: 7", "{tls.url}/start"],
         servers={"tls": tls_server(routes={"/start": lambda req: Reply(
                      302, {"Location": "http://127.0.0.1:%d/t" % PORT_OF["plain"]})}),
                  "plain": Plain(routes={"/t": Reply(200, {}, b"plain")})},
         requests={"tls": [lambda raw: b"Bearer tok" in raw and b"Cookie: s=1" in raw or
                           "credential headers missing: %r" % raw],
                   "plain": [lambda raw: b"X-Trace: 7" in raw and b"Bearer" not in raw and
                             b"Cookie" not in raw or "credential headers sent: %r" % raw]},
         files={"start": "plain"}, skip=NO_CERT),
    # The credentials file is no exception: the plain host asks, nothing is sent.
    Case("https_to_http_redirect_sends_no_netrc_credentials",
         [CA, "{tls.url}/start"], env={"HOME": "{workdir}/h"},
         files_before={"h/.netrc": "machine 127.0.0.1 login joe password pw\n"},
         servers={"tls": tls_server(routes={"/start": lambda req: Reply(
                      302, {"Location": "http://127.0.0.1:%d/t" % PORT_OF["plain"]})}),
                  "plain": Plain(routes={"/t": Reply(401, {"WWW-Authenticate": 'Basic realm="r"'},
                                                     b"no")})},
         requests={"tls": [has_no_auth], "plain": [has_no_auth]},
         status=6, files={"h/.netrc": "machine 127.0.0.1 login joe password pw\n"},
         skip=NO_CERT),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
