"""Downloads over TLS end to end: server name indication (sent for names,
not for address literals), a large body through nginx, a body that ends
with the connection and no close alert, a body cut short and resumed, a
server that goes silent after the handshake, and a redirection to another
HTTPS server that is checked anew."""

import os
import random
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.http_server import Hold, HttpServer, Reply  # noqa: E402
from harness.tls import NginxTls, Pki  # noqa: E402

PKI = Pki()
SKIP = PKI.error
SKIP_NGINX = SKIP or (None if nginx.available() else "nginx is not installed")
CA = "--ca-certificate=" + ("" if SKIP else PKI.ca.cert)
GOOD = None if SKIP else PKI.leaf("good", sans="DNS:localhost,IP:127.0.0.1")
# Only localhost: a redirection to 127.0.0.1 must be refused by name.
NAME_ONLY = None if SKIP else PKI.leaf("name-only", sans="DNS:localhost")
BIG = bytes(random.Random(7).getrandbits(8) for _ in range(3 * 1024 * 1024 + 17))


class SniServer(HttpServer):
    """The scripted HTTPS server recording the server name each handshake
    carried (None when there was none)."""

    def __init__(self, ident, **kw):
        self.names = []
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if ident is not None:
            ctx.load_cert_chain(ident.cert, ident.key)
        ctx.sni_callback = lambda sock, name, c: self.names.append(name)
        super().__init__(tls=ctx if ident is not None else None, **kw)


def names_seen(expected):
    def check(result):
        got = result.servers["tls"].names
        return None if got == expected else "server names %r, expected %r" % (got, expected)
    return check


CUT_DATA = BIG[:50000]


def resumable(req):
    """The whole body cut after 30000 bytes, or the asked-for rest."""
    rng = req.header("Range")
    if not rng:
        full = Reply(200, {"Accept-Ranges": "bytes"}, CUT_DATA)
        return Reply(200, {"Accept-Ranges": "bytes"}, CUT_DATA,
                     cut=len(full.encode()) - len(CUT_DATA) + 30000)
    start = int(rng.split("=", 1)[1].rstrip("-"))
    return Reply(206, {"Content-Range": "bytes %d-%d/%d" % (start, len(CUT_DATA) - 1, len(CUT_DATA))},
                 CUT_DATA[start:])


def tls_server(ident=GOOD, **kw):
    return SniServer(ident, **kw)


CASES = [
    Case("sni_carries_the_host_name", ["--tries=1", CA, "https://localhost:{tls.port}/f"],
         servers={"tls": tls_server(files={"/f": "x"})}, files={"f": "x"},
         check=names_seen(["localhost"]), skip=SKIP),
    Case("no_sni_for_an_address_literal", ["--tries=1", CA, "https://127.0.0.1:{tls.port}/f"],
         servers={"tls": tls_server(files={"/f": "x"})}, files={"f": "x"},
         check=names_seen([None]), skip=SKIP),
    Case("large_body_through_nginx", ["--tries=1", CA, "https://localhost:{tls.port}/big.bin"],
         servers={"tls": NginxTls(GOOD, files={"/big.bin": BIG}) if not SKIP_NGINX else HttpServer()},
         files={"big.bin": BIG}, stderr=Contains("'big.bin' saved [%d/%d]" % (len(BIG), len(BIG))),
         skip=SKIP_NGINX),
    # The server ends an unsized body by closing without a close alert, as
    # many do: the body is complete.
    Case("unsized_body_ends_without_close_alert", ["--tries=1", CA, "{tls.url}/f"],
         servers={"tls": tls_server(routes={"/f": Reply(200, {}, BIG[:100000],
                                                          content_length=False)})},
         files={"f": BIG[:100000]}, stderr=[Contains("'f' saved [100000]"), Absent("Read error")],
         skip=SKIP),
    # A sized body cut short is not a success: the next try asks for the rest.
    Case("cut_body_resumed_over_tls", ["--tries=2", "--waitretry=0", CA, "{tls.url}/f"],
         servers={"tls": tls_server(routes={"/f": resumable})},
         files={"f": CUT_DATA},
         requests={"tls": ["GET /f HTTP/1.1",
                           lambda raw: b"\r\nRange: bytes=30000-\r\n" in raw or "no Range: %r" % raw]},
         skip=SKIP),
    # Handshake done, then nothing: each try ends by the read time-out.
    Case("silent_after_handshake", ["--tries=2", "--waitretry=0", "--read-timeout=1", CA,
                                    "{tls.url}/f"],
         servers={"tls": tls_server(scripts=[[Hold()], [Hold()]])},
         status=7, files={},
         stderr=Contains("HTTP request sent, awaiting response... "
                         "Read error (Connection timed out) in headers.\nRetrying.\n"),
         check=lambda r: None if r.servers["tls"].connections == 2 else
         "connections: %d" % r.servers["tls"].connections,
         timeout=60, skip=SKIP),
    # A redirection to another HTTPS host is checked against the new name.
    Case("redirect_target_certificate_checked",
         ["--tries=1", CA, "https://localhost:{tls.port}/start"],
         servers={"tls": tls_server(NAME_ONLY, routes={"/start": lambda req: Reply(
             302, {"Location": "https://127.0.0.1:%s/f" % req.header("Host").rsplit(":", 1)[1]})},
             files={"/f": "x"})},
         status=5, files={},
         stderr=[Contains("Location: https://127.0.0.1:{tls.port}/f [following]\n"),
                 Contains("    ERROR: certificate common name 'localhost' doesn't match requested "
                          "host name '127.0.0.1'.\n")],
         requests={"tls": ["GET /start HTTP/1.1"]},
         check=names_seen(["localhost", None]), skip=SKIP),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
