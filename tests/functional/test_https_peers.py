"""HTTPS against real TLS peers: openssl s_server pinned to TLS 1.3 or
TLS 1.2 with the --secure-protocol choices, s_server asking for a client
certificate (PEM, DER, key inside the certificate file, refused keys),
nginx over one kept-alive TLS connection, a peer that never answers the
handshake, a plain-HTTP peer, and runs where the TLS set-up fails
("Disabling SSL due to encountered errors.", status 1) or is never needed
(start-up does not touch TLS)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Regex, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.http_server import Close, HttpServer, tls_context  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from harness.tls import OPENSSL, NginxTls, Pki, SilentServer, SServer  # noqa: E402

PKI = Pki()
SKIP = PKI.error or (None if os.access(OPENSSL, os.X_OK) else "openssl is not installed")
SKIP_NGINX = SKIP or (None if nginx.available() else "nginx is not installed")
BODY = "from s_server\n"


def _idents():
    if SKIP:
        return {}
    p = PKI
    server = p.leaf("server", sans="DNS:localhost,IP:127.0.0.1")
    client = p.leaf("client", cn="Kelm client", client=True)
    other = p.leaf("other-client", cn="Kelm other client", client=True)
    return {"server": server, "client": client, "der": client.der(),
            "both": client.combined(), "encrypted": p.encrypted_key(client),
            "other_key": other.key}


ID = _idents()
CA = "--ca-certificate=" + ("" if SKIP else PKI.ca.cert)


def s_server(*args):
    if SKIP:
        return HttpServer()
    return SServer(ID["server"], files={"f.txt": BODY}, args=list(args))


def require_client(version):
    return s_server(version, "-Verify", "1", "-CAfile", PKI.ca.cert) if not SKIP else HttpServer()


def client_args(kind):
    if SKIP:
        return []
    c, d = ID["client"], ID["der"]
    return {
        "pem": ["--certificate=" + c.cert, "--private-key=" + c.key],
        "der": ["--certificate=" + d.cert, "--certificate-type=DER",
                "--private-key=" + d.key, "--private-key-type=DER"],
        # No --private-key: the key is read from the certificate file.
        "combined": ["--certificate=" + ID["both"]],
    }[kind]


SAVED = dict(status=0, files={"f.txt": BODY},
             stderr=[Contains("HTTP request sent, awaiting response... 200 ok\n"),
                     Absent("OpenSSL:"), Absent("ERROR")])


def handshake_refused(alert):
    return dict(status=4, files={},
                stderr=[Contains("OpenSSL: error:%s\nUnable to establish SSL connection.\n" % alert),
                        Absent("HTTP request sent")])


PROTOCOL_VERSION_ALERT = "0A00042E:SSL routines::tlsv1 alert protocol version"

# name, server, options, expectations
TABLE = [
    # Version choices against pinned servers.
    ("tls13_server_auto", lambda: s_server("-tls1_3"), [], SAVED),
    ("tls13_server_pfs", lambda: s_server("-tls1_3"), ["--secure-protocol=PFS"], SAVED),
    ("tls13_server_tlsv1_2_refused", lambda: s_server("-tls1_3"), ["--secure-protocol=TLSv1_2"],
     handshake_refused(PROTOCOL_VERSION_ALERT)),
    ("tls12_server_auto", lambda: s_server("-tls1_2"), [], SAVED),
    ("tls12_server_tlsv1_2", lambda: s_server("-tls1_2"), ["--secure-protocol=TLSv1_2"], SAVED),
    ("tls12_server_pfs", lambda: s_server("-tls1_2"), ["--secure-protocol=PFS"], SAVED),
    # TLS 1.3 can be required.
    ("tls13_server_tlsv1_3", lambda: s_server("-tls1_3"), ["--secure-protocol=TLSv1_3"], SAVED),
    ("tls12_server_tlsv1_3_refused", lambda: s_server("-tls1_2"), ["--secure-protocol=TLSv1_3"],
     handshake_refused(PROTOCOL_VERSION_ALERT)),

    # A server that requires a client certificate.
    ("client_pem_tls13", lambda: require_client("-tls1_3"), client_args("pem"), SAVED),
    ("client_pem_tls12", lambda: require_client("-tls1_2"), client_args("pem"), SAVED),
    ("client_der", lambda: require_client("-tls1_2"), client_args("der"), SAVED),
    ("client_key_in_certificate_file", lambda: require_client("-tls1_3"),
     client_args("combined"), SAVED),
]


def peer_case(name, make_server, args, expect):
    return Case(name, ["--tries=1", CA] + args + ["{tls.url}/f.txt"],
                servers={"tls": make_server()}, skip=SKIP, **expect)


CASES = [peer_case(*row) for row in TABLE]

# A server that requires a client certificate the user did not give: TLS
# 1.2 refuses the handshake, TLS 1.3 sends its alert after it, on the first
# read. Either way the URL ends at once (no retry would help) with a
# message that says what is missing, and the library's alert.
CERTIFICATE_NEEDED = ("The server asked for a client certificate and refused the connection "
                      "without one; give one with --certificate.\n")
for version, alert, before in [
        ("-tls1_2", "0A000410:SSL routines::sslv3 alert handshake failure", "connected.\n"),
        ("-tls1_3", "0A00045C:SSL routines::tlsv13 alert certificate required",
         "HTTP request sent, awaiting response... ")]:
    CASES.append(Case(
        "no_client_certificate_ends_at_once" + version.replace("-tls", "_tls"),
        ["--waitretry=0", CA, "{tls.url}/f.txt"],
        servers={"tls": require_client(version)}, status=4, files={},
        stderr=[Contains(before + CERTIFICATE_NEEDED + "OpenSSL: error:%s\n"
                         "Unable to establish SSL connection.\n" % alert),
                Absent("Retrying"), Absent("Read error"), Absent("No data received")],
        skip=SKIP))


# -- the TLS set-up fails: HTTPS is off for the rest of the run ---------------

DISABLED = "Disabling SSL due to encountered errors.\n"


def unused_tls_server():
    """An HTTPS server that must see no connection at all."""
    if SKIP:
        return HttpServer()
    return HttpServer(tls=tls_context(ID["server"].cert, ID["server"].key), files={"/f.txt": "x"})


def no_connection(result):
    n = result.servers["tls"].connections
    return None if n == 0 else "the TLS server saw %d connection(s)" % n


def init_fails(name, args, messages, extra=()):
    return Case(name, ["--tries=1", CA] + args + ["{tls.url}/f.txt"],
                servers={"tls": unused_tls_server()}, status=1, files={},
                stderr=[Contains(m) for m in messages] + [Contains(DISABLED),
                                                           Absent("Connecting to")] + list(extra),
                check=no_connection, skip=SKIP)


CASES += [
    init_fails("sslv3_refused", ["--secure-protocol=SSLv3"],
               ["The secure protocol SSLv3 is insecure and no longer supported; "
                "use --secure-protocol=auto.\n"]),
    init_fails("sslv2_refused", ["--secure-protocol=SSLv2"],
               ["The secure protocol SSLv2 is insecure and no longer supported; "
                "use --secure-protocol=auto.\n"]),
    # TLS 1.2 is the floor: older versions are refused before any connection.
    init_fails("tlsv1_refused", ["--secure-protocol=TLSv1"],
               ["The secure protocol TLSv1 is insecure and no longer supported; "
                "use --secure-protocol=auto.\n"]),
    init_fails("tlsv1_1_refused", ["--secure-protocol=tlsv1_1"],
               ["The secure protocol TLSv1_1 is insecure and no longer supported; "
                "use --secure-protocol=auto.\n"]),
    # Files named by the TLS settings that cannot be read: the file and the
    # system error, and no library text.
    init_fails("missing_client_certificate", ["--certificate=/nonexistent/client.pem"],
               ["Cannot read the client certificate '/nonexistent/client.pem': "
                "No such file or directory.\n"], [Absent("OpenSSL:")]),
    init_fails("missing_private_key",
               [] if SKIP else ["--certificate=" + ID["client"].cert,
                                "--private-key=/nonexistent/client.key"],
               ["Cannot read the private key '/nonexistent/client.key': "
                "No such file or directory.\n"], [Absent("OpenSSL:")]),
    init_fails("missing_ca_certificate_file", ["--ca-certificate=/nonexistent/ca.pem"],
               ["Cannot read the CA certificate file '/nonexistent/ca.pem': "
                "No such file or directory.\n"], [Absent("OpenSSL:")]),
    init_fails("missing_ca_directory", ["--ca-directory=/nonexistent/certs"],
               ["Cannot read the CA certificate directory '/nonexistent/certs': "
                "No such file or directory.\n"], [Absent("OpenSSL:")]),
    # A certificate file without the key and no --private-key.
    init_fails("client_certificate_without_key",
               [] if SKIP else ["--certificate=" + ID["client"].cert],
               [] if SKIP else ["The client certificate '%s' holds no private key; give the key "
                                "with --private-key.\n" % ID["client"].cert]),
    # Nobody is at the terminal: an encrypted key is an error, not a prompt.
    init_fails("encrypted_private_key",
               [] if SKIP else ["--certificate=" + ID["client"].cert,
                                "--private-key=" + ID["encrypted"]],
               [] if SKIP else ["The private key '%s' is protected by a passphrase; give a key "
                                "without one.\n" % ID["encrypted"]],
               [Regex(r"OpenSSL: error:[0-9A-F]+:PEM routines::bad password read\n")]),
    init_fails("key_does_not_match_certificate",
               [] if SKIP else ["--certificate=" + ID["client"].cert,
                                "--private-key=" + ID["other_key"]],
               [] if SKIP else ["The private key '%s' does not belong to the client certificate "
                                "'%s'.\n" % (ID["other_key"], ID["client"].cert),
                                "OpenSSL: error:05800074:x509 certificate routines::key values mismatch\n"]),
    init_fails("der_certificate_read_as_pem",
               [] if SKIP else ["--certificate=" + ID["der"].cert, "--private-key=" + ID["client"].key],
               [] if SKIP else ["Cannot load the client certificate '%s'.\n" % ID["der"].cert],
               [Regex(r"OpenSSL: error:[0-9A-F]+:PEM routines::no start line\n")]),
]

PLAIN_BODY = "plain\n"

CASES += [
    # After the failure, plain HTTP goes on and a later https URL is refused
    # without a second attempt at the set-up.
    Case("http_goes_on_after_tls_setup_failed",
         ["--tries=1", "--secure-protocol=SSLv3", "{tls.url}/f.txt", "{web.url}/p.txt",
          "{tls.url}/f.txt"],
         servers={"tls": unused_tls_server(), "web": HttpServer(files={"/p.txt": PLAIN_BODY})},
         requests={"web": ["GET /p.txt HTTP/1.1"]},
         status=1, files={"p.txt": PLAIN_BODY},
         stderr=[Regex(r"(?s)^[^\n]*\n[^\n]*no longer supported[^\n]*\n"
                       + DISABLED.replace(".", r"\.")
                       + r".*'p\.txt' saved.*"
                       r"https://127\.0\.0\.1:{tls.port}/f\.txt: HTTPS support not compiled in\.\n"),
                 Absent("OpenSSL:")],
         check=no_connection, skip=SKIP),
    # TLS is set up only when an https URL comes: settings that would make
    # it fail do not disturb a plain run.
    Case("plain_run_never_sets_up_tls",
         ["--tries=1", "--certificate=/nonexistent/client.pem", "--secure-protocol=SSLv3",
          "--ca-certificate=/nonexistent/ca.pem", "{web.url}/p.txt"],
         servers={"web": HttpServer(files={"/p.txt": PLAIN_BODY})},
         status=0, files={"p.txt": PLAIN_BODY},
         stderr=[Absent("OpenSSL"), Absent("Disabling"), Absent("secure protocol")]),
]


# -- peers that do not speak TLS ------------------------------------------------

CASES += [
    # The peer accepts and stays silent: the read time-out ends the handshake.
    Case("silent_peer_handshake_ends_by_read_timeout",
         ["--tries=3", "--waitretry=0", "--read-timeout=1", "-d", CA, "{tls.url}/f.txt"],
         servers={"tls": SilentServer()}, status=4, files={},
         stderr=[Contains("SSL handshake timed out.\n"),
                 Contains("Unable to establish SSL connection.\n"),
                 Absent("OpenSSL:"), Absent("HTTP request sent")],
         # The ClientHello went out once: a failed handshake is not retried.
         requests={"tls": [lambda raw: raw[:1] == b"\x16" or "not a TLS handshake: %r" % raw[:8]]},
         timeout=60, skip=SKIP),
    # A plain HTTP server answers the ClientHello with an HTTP error.
    Case("plain_http_peer_fails_the_handshake", ["--tries=1", CA, "https://127.0.0.1:{web.port}/f"],
         servers={"web": Nginx(files={"/f": "x"})}, status=4, files={},
         stderr=[Regex(r"OpenSSL: error:[0-9A-F]+:SSL routines::(wrong version number|"
                       r"packet length too long|record layer failure)\n"),
                 Contains("Unable to establish SSL connection.\n")],
         skip=SKIP_NGINX),
    # The peer closes at once, before any handshake byte: the failure has a
    # reason even though the library queues none for a reset.
    Case("peer_closes_before_handshake", ["--tries=1", CA, "https://127.0.0.1:{web.port}/f"],
         servers={"web": HttpServer(scripts=[[Close()]])},
         status=4, files={},
         # Whether the end or the reset is read first is up to the kernel;
         # either way the reason is shown.
         stderr=[Regex(r"(OpenSSL: error:0A000126:SSL routines::unexpected eof while reading|"
                       r"TLS handshake failed: Connection reset by peer\.)\n"
                       r"Unable to establish SSL connection\.\n")],
         skip=SKIP),
]


# -- nginx over one kept-alive TLS connection -------------------------------------

def one_connection(result):
    lines = [r.split(b"\r\n", 1)[0] for r in result.servers["tls"].requests]
    want = [b"GET /a.txt HTTP/1.1", b"GET /b.txt HTTP/1.1"]
    return None if lines == want else "nginx logged %r" % lines


CASES.append(Case(
    "nginx_two_files_one_tls_connection",
    ["--tries=1", "--ca-directory=" + ("" if SKIP else PKI.ca_directory()),
     "https://localhost:{tls.port}/a.txt", "https://localhost:{tls.port}/b.txt"],
    servers={"tls": NginxTls(ID["server"], files={"/a.txt": "A\n", "/b.txt": "B\n"})
             if not SKIP_NGINX else HttpServer()},
    status=0, files={"a.txt": "A\n", "b.txt": "B\n"},
    stderr=[Contains("Reusing existing connection to localhost:{tls.port}.\n"),
            Absent("WARNING"), Absent("ERROR")],
    check=one_connection, skip=SKIP_NGINX))

if __name__ == "__main__":
    sys.exit(main(CASES))
