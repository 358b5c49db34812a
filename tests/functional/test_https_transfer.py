"""Downloads over TLS end to end: server name indication (sent for names,
not for address literals), a large body through nginx, a body that ends
with the connection and no close alert, a body cut short and resumed, a
server that goes silent after the handshake, and a redirection to another
HTTPS server that is checked anew."""

import os
import random
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import FIFO, Absent, Case, Contains, Regex, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.http_server import Hold, HttpServer, Reply  # noqa: E402
from harness.tls import NginxTls, Pki, shim_env, shim_library  # noqa: E402

PKI = Pki()
SKIP = PKI.error
SKIP_NGINX = SKIP or (None if nginx.available() else "nginx is not installed")
CA = "--ca-certificate=" + ("" if SKIP else PKI.ca.cert)
GOOD = None if SKIP else PKI.leaf("good", sans="DNS:localhost,IP:127.0.0.1")
# Only localhost: a redirection to 127.0.0.1 must be refused by name.
NAME_ONLY = None if SKIP else PKI.leaf("name-only", sans="DNS:localhost")
IDN_ASCII = "xn--bcher-kva.kelm.test"
IDN = None if SKIP else PKI.leaf("idn", cn="Kelm IDN", sans="DNS:" + IDN_ASCII)
SKIP_SHIM = SKIP or (None if shim_library() else "the resolver shim cannot be built")
SHIM = {} if SKIP_SHIM else shim_env(PKI.dir + "/shim-hosts", [IDN_ASCII])
BIG = random.Random(7).randbytes(3 * 1024 * 1024 + 17)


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


def next_url_once_closed(url_pattern):
    """Feeds the input file (a named pipe) the URL url_pattern % port once
    the server has closed the first connection."""
    def during(ctx):
        server = ctx.servers["tls"]
        deadline = time.monotonic() + 20
        while server.closed < 1 and ctx.proc.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError("the server never closed the first connection")
            time.sleep(0.01)
        if not ctx.feed_fifo("list", (url_pattern % server.port + "\n").encode()):
            raise AssertionError("kelm never opened its input file")
    return during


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
    Case("no_sni_for_an_ipv6_literal", ["--tries=1", CA, "https://[::1]:{tls.port}/f"],
         servers={"tls": tls_server(PKI.leaf("v6", sans="IP:::1") if not SKIP else None,
                                    host="::1", files={"/f": "x"})},
         files={"f": "x"}, check=names_seen([None]), skip=SKIP),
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
    # Handshake done, then nothing: each try ends by the read time-out
    # (which bounds the handshake too: a few seconds for a busy machine).
    Case("silent_after_handshake", ["--tries=2", "--waitretry=0", "--read-timeout=3", CA,
                                    "{tls.url}/f"],
         servers={"tls": tls_server(scripts=[[Hold()], [Hold()]])},
         status=4, files={},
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
                 Contains("ERROR: no certificate subject alternative name matches\n"
                          "\trequested host name '127.0.0.1'.\n"
                          "\tThe certificate's alternative names: DNS:localhost.\n")],
         requests={"tls": ["GET /start HTTP/1.1"]},
         check=names_seen(["localhost", None]), skip=SKIP),
]

CASES += [
    # An internationalised name goes into the handshake and the name check
    # in its ASCII form.
    Case("idn_host_in_ascii_form", ["--tries=1", CA, "https://b\u00fccher.kelm.test:{tls.port}/f"],
         env=dict(SHIM, LC_ALL="C.UTF-8"),
         servers={"tls": tls_server(IDN, files={"/f": "x"})}, files={"f": "x"},
         requests={"tls": [lambda raw: b"\r\nHost: %s:" % IDN_ASCII.encode() in raw or raw]},
         check=names_seen([IDN_ASCII]), skip=SKIP_SHIM),
    # The server drops a kept-alive TLS connection after each answer without
    # saying so: the next URL notices and connects again. (The next URL
    # comes from the input file, a named pipe fed once the server has
    # closed, so that the close arrives first; a close racing the next
    # request is another matter.)
    Case("stale_tls_connection_replaced",
         ["--tries=1", CA, "https://localhost:{tls.port}/a", "-i", "list"],
         servers={"tls": tls_server(routes={"/a": Reply(200, {}, b"A", close=True),
                                            "/b": Reply(200, {}, b"B", close=True)})},
         files_before={"list": FIFO}, during=next_url_once_closed("https://localhost:%d/b"),
         files={"list": "(fifo)", "a": "A", "b": "B"},
         requests={"tls": ["GET /a HTTP/1.1", "GET /b HTTP/1.1"]},
         check=lambda r: None if r.servers["tls"].connections == 2 else
         "connections: %d" % r.servers["tls"].connections, skip=SKIP),
    # A body of several megabytes, then the next head on the same
    # connection: it must not wait out the read time-out (long enough that
    # only such a wait, never a busy machine, reaches it).
    Case("keep_alive_after_large_body",
         ["--tries=1", "--read-timeout=10", CA, "https://localhost:{tls.port}/big",
          "https://localhost:{tls.port}/b"],
         servers={"tls": tls_server(files={"/big": BIG, "/b": "two"})},
         files={"big": BIG, "b": "two"}, stderr=Absent("timed out"),
         check=lambda r: None if r.servers["tls"].connections == 1 else
         "connections: %d" % r.servers["tls"].connections, skip=SKIP),
    # A large request body goes out whole through the TLS layer.
    Case("large_post_body", ["--tries=1", CA, "--post-file=big.bin", "-O", "echo",
                             "https://localhost:{tls.port}/echo"],
         files_before={"big.bin": BIG},
         servers={"tls": tls_server(routes={"/echo": lambda req: Reply(
             200, {}, b"%d %s" % (len(req.body), b"same" if req.body == BIG else b"differs"))})},
         files={"big.bin": BIG, "echo": "%d same" % len(BIG)}, skip=SKIP),
    # The debug trace of one TLS connection, from handshake to close.
    Case("debug_trace", ["--tries=1", "-d", CA, "https://localhost:{tls.port}/f"],
         servers={"tls": tls_server(files={"/f": "x"})}, files={"f": "x"},
         stderr=[Regex(r"\nInitiating SSL handshake\.\n"
                       r"Handshake successful; connected socket (\d+) to SSL handle 0x[0-9a-f]{16}\n"
                       r"certificate:\n  subject: /O=Kelm Tests/CN=localhost\n"
                       r"  issuer:  /O=Kelm Tests/CN=Kelm Test CA\n"
                       r"X509 certificate successfully verified and matches host localhost\n"),
                 Regex(r"\nClosed \d+/SSL 0x[0-9a-f]{16}\n")],
         skip=SKIP),
]



# -- reaching the server: refused ports, slow names, dead addresses -------------

CLOSED = HttpServer.unused_port()
CLOSED_URL = "https://127.0.0.1:%d/f" % CLOSED
REFUSED_LINE = "Connecting to 127.0.0.1:%d... failed: Connection refused.\n" % CLOSED
# A name the resolver answers after a minute, and one whose first address
# (::1, where nothing listens on the server's port) refuses.
SLOW_NAME = "slow.kelm.test"
TWO_NAME = "two.kelm.test"
NET_HOSTS = PKI.dir + "/shim-net-hosts"
NET_SHIM = {} if SKIP_SHIM else shim_env(NET_HOSTS, [])
if not SKIP_SHIM:
    with open(NET_HOSTS, "w") as f:
        f.write("%s 60000 127.0.0.1\n%s 0 ::1 127.0.0.1\n" % (SLOW_NAME, TWO_NAME))
TWO = None if SKIP else PKI.leaf("two", sans="DNS:" + TWO_NAME)


def connect_lines(n):
    def check(result):
        got = result.stderr.count(b"Connecting to ")
        return None if got == n else "%d connection attempts, expected %d" % (got, n)
    return check


CASES += [
    # A refused connection is final unless --retry-connrefused says otherwise.
    Case("refused_port_is_not_retried", ["--tries=3", "--waitretry=0", CA, CLOSED_URL],
         status=4, files={}, stderr=Contains(REFUSED_LINE), check=connect_lines(1), skip=SKIP),
    Case("refused_port_retried_with_retry_connrefused",
         ["--tries=2", "--waitretry=0", "--retry-connrefused", CA, CLOSED_URL],
         status=4, files={}, stderr=Contains(REFUSED_LINE), check=connect_lines(2), skip=SKIP),
    # The resolver's time-out ends the lookup; the URL fails as unresolved.
    Case("dns_timeout_ends_a_slow_lookup",
         ["--tries=1", "--dns-timeout=0.5", CA, "https://%s:{tls.port}/f" % SLOW_NAME],
         env=dict(NET_SHIM), servers={"tls": tls_server(files={"/f": "x"})},
         status=4, files={}, requests={"tls": []},
         stderr=[Contains("Resolving %s... failed: Connection timed out.\n" % SLOW_NAME),
                 Contains("kelm: unable to resolve host address '%s'\n" % SLOW_NAME),
                 Absent("Connecting to")],
         timeout=30, skip=SKIP_SHIM),
    # A dead first address: the next one is tried and the download goes on.
    Case("dead_first_address_then_live_one",
         ["--tries=1", CA, "https://%s:{tls.port}/f" % TWO_NAME],
         env=dict(NET_SHIM), servers={"tls": tls_server(TWO, files={"/f": "x"})},
         files={"f": "x"}, requests={"tls": ["GET /f HTTP/1.1"]},
         stderr=[Contains("Resolving %s... ::1, 127.0.0.1\n" % TWO_NAME),
                 Regex(r"Connecting to two\.kelm\.test[^|\n]*\|::1\|:{tls.port}\.\.\. "
                       r"failed: Connection refused\.\n"
                       r"Connecting to two\.kelm\.test[^|\n]*\|127\.0\.0\.1\|:{tls.port}\.\.\. "
                       r"connected\.\n"),
                 Absent("ERROR")],
         skip=SKIP_SHIM),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
