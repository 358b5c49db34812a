"""HTTPS certificate checks as users meet them: a test CA and leaf
certificates made at suite start, served by the scripted HTTPS server. Each
case names the certificate, the host the URL asks for, the options, and
what must come out: exit status, the exact report lines, the requests the
server saw (none when the certificate is refused) and the files left.

Names other than localhost and IP literals resolve to 127.0.0.1 through the
resolver shim, so no lookup leaves the machine."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.http_server import HttpServer, tls_context  # noqa: E402
from harness.tls import Pki, shim_env, shim_library  # noqa: E402

PKI = Pki()
SKIP = PKI.error
SHIM_NAMES = ["www.kelm.test", "WWW.Kelm.TEST", "a.b.kelm.test", "kelm.test", "other.kelm.test"]
LOOPBACK_SANS = "DNS:localhost,IP:127.0.0.1,IP:::1"
ISSUER = "'/O=Kelm Tests/CN=Kelm Test CA'"
BODY = "over tls\n"


def _certs():
    if SKIP:
        return {}
    p = PKI
    inter = p.intermediate("inter")
    via_inter = p.leaf("via-inter", sans=LOOPBACK_SANS, issuer=inter)
    INTER.append(inter.cert)
    return {
        "good": p.leaf("good", sans=LOOPBACK_SANS),
        "expired": p.leaf("expired", sans=LOOPBACK_SANS, start_days=-60, end_days=-30),
        "future": p.leaf("future", sans=LOOPBACK_SANS, start_days=30, end_days=60),
        "self": p.self_signed("self"),
        # The common name matches localhost, the alternative name does not.
        "other": p.leaf("other", cn="localhost", sans="DNS:other.kelm.test"),
        "ip-only": p.leaf("ip-only", cn="Kelm IP only", sans="IP:127.0.0.1"),
        "dns-only": p.leaf("dns-only", cn="127.0.0.1", sans="DNS:localhost"),
        "wild": p.leaf("wild", cn="Kelm wildcard", sans="DNS:*.kelm.test"),
        "partial": p.leaf("partial", cn="Kelm partial", sans="DNS:w*.kelm.test"),
        "cn-only": p.leaf("cn-only", cn="localhost"),
        "cn-wild": p.leaf("cn-wild", cn="*.kelm.test"),
        # Terminal control sequences in a server's name.
        "hostile-cn": p.leaf("hostile-cn", cn="evil\x1b[31mred\x07"),
        "chain": (p.chain_file("chain", via_inter.cert, inter.cert), via_inter.key),
        "no-chain": (via_inter.cert, via_inter.key),
    }


INTER = []
CERTS = _certs()
# Only the intermediate named as the trust anchor.
INTER_CA = "--ca-certificate=" + (INTER[0] if INTER else "")
HOSTS_FILE = os.path.join(PKI.dir, "shim-hosts")
SHIM = {} if SKIP else shim_env(HOSTS_FILE, SHIM_NAMES)
SKIP_SHIM = SKIP or (None if shim_library() else "the resolver shim cannot be built")

CA = "--ca-certificate=" + (PKI.ca.cert if not SKIP else "")


def server(cert, host="127.0.0.1"):
    if SKIP:
        return HttpServer(host=host)
    c = CERTS[cert]
    certfile, keyfile = (c.cert, c.key) if hasattr(c, "cert") else c
    return HttpServer(host=host, tls=tls_context(certfile, keyfile), files={"/f.txt": BODY})


def refused(host, *lines):
    """The ERROR report for host: the problem lines, then the advice."""
    return [Contains("".join(lines)),
            Contains("To connect to %s insecurely, use `--no-check-certificate'.\n" % host),
            Absent("WARNING"), Absent("HTTP request sent")]


def warned(*lines):
    return [Contains("".join(lines)), Absent("ERROR"), Absent("insecurely")]


def cannot_verify(severity, host, line):
    return "%s: cannot verify %s's certificate, issued by %s:\n  %s\n" % (
        severity, host, ISSUER, line)


def no_alt_match(severity, host, names):
    """The report names the alternative names the host was matched against."""
    return ("%s: no certificate subject alternative name matches\n"
            "\trequested host name '%s'.\n"
            "\tThe certificate's alternative names: %s.\n" % (severity, host, names))


def cn_mismatch(severity, cn, host):
    return ("    %s: certificate common name '%s' doesn't match requested host name '%s'.\n"
            % (severity, cn, host))


CLEAN = [Absent("ERROR"), Absent("WARNING")]
OK = dict(status=0, files={"f.txt": BODY})
REFUSED = dict(status=5, files={})

# name, certificate, URL host, server address, options, expectations, needs the shim
TABLE = [
    # Accepted.
    ("ca_file_localhost", "good", "localhost", "127.0.0.1", [CA], dict(OK, stderr=CLEAN), False),
    ("ca_file_ipv4_literal", "good", "127.0.0.1", "127.0.0.1", [CA], dict(OK, stderr=CLEAN), False),
    ("ca_file_ipv6_literal", "good", "[::1]", "::1", [CA], dict(OK, stderr=CLEAN), False),
    ("ca_directory_hashed_layout", "good", "localhost", "127.0.0.1",
     ["--ca-directory=" + (PKI.ca_directory() if not SKIP else "")], dict(OK, stderr=CLEAN), False),
    ("intermediate_sent_by_server", "chain", "localhost", "127.0.0.1", [CA],
     dict(OK, stderr=CLEAN), False),
    # A named CA file is trusted as it is, also an intermediate alone.
    ("intermediate_alone_as_ca_file", "no-chain", "localhost", "127.0.0.1", [INTER_CA],
     dict(OK, stderr=CLEAN), False),
    ("intermediate_alone_as_ca_file_chain_sent", "chain", "localhost", "127.0.0.1", [INTER_CA],
     dict(OK, stderr=CLEAN), False),
    ("ip_alt_name_for_ip_host", "ip-only", "127.0.0.1", "127.0.0.1", [CA],
     dict(OK, stderr=CLEAN), False),
    # Only DNS alternative names: a numeric host falls back to the common name.
    ("dns_alt_names_ip_host_uses_common_name", "dns-only", "127.0.0.1", "127.0.0.1", [CA],
     dict(OK, stderr=CLEAN), False),
    ("common_name_only", "cn-only", "localhost", "127.0.0.1", [CA], dict(OK, stderr=CLEAN), False),
    ("wildcard_one_label", "wild", "www.kelm.test", "127.0.0.1", [CA],
     dict(OK, stderr=CLEAN), True),
    ("wildcard_letter_case", "wild", "WWW.Kelm.TEST", "127.0.0.1", [CA],
     dict(OK, stderr=CLEAN), True),
    ("common_name_wildcard_one_label", "cn-wild", "www.kelm.test", "127.0.0.1", [CA],
     dict(OK, stderr=CLEAN), True),

    # Refused: status 5, nothing requested, nothing saved.
    ("no_trusted_issuer", "good", "localhost", "127.0.0.1", [],
     dict(REFUSED, stderr=refused("localhost", cannot_verify(
         "ERROR", "localhost", "Unable to locally verify the issuer's authority."))), False),
    ("intermediate_not_sent", "no-chain", "localhost", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("localhost", "ERROR: cannot verify localhost's certificate, "
                                  "issued by '/O=Kelm Tests/CN=Kelm Test Intermediate':\n"
                                  "  Unable to locally verify the issuer's authority.\n")), False),
    ("self_signed", "self", "localhost", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("localhost", "ERROR: cannot verify localhost's certificate, "
                                  "issued by '/CN=localhost':\n"
                                  "  Self-signed certificate encountered.\n")), False),
    ("expired", "expired", "localhost", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("localhost", cannot_verify(
         "ERROR", "localhost", "Issued certificate has expired."))), False),
    ("not_yet_valid", "future", "localhost", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("localhost", cannot_verify(
         "ERROR", "localhost", "Issued certificate not yet valid."))), False),
    # Alternative names win over a matching common name.
    ("alt_names_mismatch_despite_common_name", "other", "localhost", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("localhost", no_alt_match("ERROR", "localhost", "DNS:other.kelm.test"))), False),
    ("ip_alt_names_other_address", "ip-only", "[::1]", "::1", [CA],
     dict(REFUSED, stderr=refused("::1", no_alt_match("ERROR", "::1", "IP:127.0.0.1"))), False),
    # No DNS alternative name: a host name is checked against the common name,
    # but the report names the alternative names the certificate has.
    ("ip_alt_names_host_name_uses_common_name", "ip-only", "localhost", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("localhost", no_alt_match("ERROR", "localhost", "IP:127.0.0.1"))
          + [Absent("common name")]),
     False),
    ("common_name_only_ip_host", "cn-only", "127.0.0.1", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("127.0.0.1", cn_mismatch("ERROR", "localhost", "127.0.0.1"))),
     False),
    ("wildcard_two_labels", "wild", "a.b.kelm.test", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("a.b.kelm.test", no_alt_match("ERROR", "a.b.kelm.test",
                                                         "DNS:*.kelm.test"))), True),
    ("wildcard_bare_domain", "wild", "kelm.test", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("kelm.test", no_alt_match("ERROR", "kelm.test", "DNS:*.kelm.test"))),
     True),
    ("partial_wildcard_never_matches", "partial", "www.kelm.test", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("www.kelm.test", no_alt_match("ERROR", "www.kelm.test",
                                                         "DNS:w*.kelm.test"))), True),
    ("common_name_wildcard_bare_domain", "cn-wild", "kelm.test", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("kelm.test", cn_mismatch("ERROR", "*.kelm.test", "kelm.test"))),
     True),
    ("hostile_common_name_printed_escaped", "hostile-cn", "localhost", "127.0.0.1", [CA],
     dict(REFUSED, stderr=refused("localhost", cn_mismatch("ERROR", "evil\\033[31mred\\a",
                                                          "localhost")) + [Absent("\x1b")]),
     False),
    # The host is still checked after the chain failed: both problems show.
    ("untrusted_and_wrong_host", "other", "localhost", "127.0.0.1", [],
     dict(REFUSED, stderr=refused("localhost", cannot_verify(
         "ERROR", "localhost", "Unable to locally verify the issuer's authority."),
         no_alt_match("ERROR", "localhost", "DNS:other.kelm.test"))), False),

    # --no-check-certificate: the same reports as warnings, the download goes on.
    ("unchecked_expired", "expired", "localhost", "127.0.0.1", ["--no-check-certificate", CA],
     dict(OK, stderr=warned(cannot_verify("WARNING", "localhost",
                                          "Issued certificate has expired."))), False),
    ("unchecked_self_signed_wrong_address", "self", "[::1]", "::1",
     ["--no-check-certificate"],
     dict(OK, stderr=warned("WARNING: cannot verify ::1's certificate, issued by "
                            "'/CN=localhost':\n  Self-signed certificate encountered.\n",
                            no_alt_match("WARNING", "::1", "DNS:localhost, IP:127.0.0.1"))),
     False),
    ("unchecked_common_name_mismatch", "ip-only", "localhost", "127.0.0.1",
     ["--no-check-certificate", CA],
     dict(OK, stderr=warned(no_alt_match("WARNING", "localhost", "IP:127.0.0.1"))), False),
    # The startup-file spelling of the same switch.
    ("check_certificate_off_in_kelmrc", "expired", "localhost", "127.0.0.1", [CA],
     dict(OK, stderr=warned(cannot_verify("WARNING", "localhost",
                                          "Issued certificate has expired.")),
          kelmrc="check_certificate = off\n"), False),
]


def make_case(name, cert, host, addr, args, expect, shim):
    expect = dict(expect)
    requests = ["GET /f.txt HTTP/1.1"] if expect["status"] == 0 else []
    return Case(name, ["--tries=1"] + args + ["https://%s:{web.port}/f.txt" % host],
                servers={"web": server(cert, addr)}, requests={"web": requests},
                env=dict(SHIM) if shim else {},
                skip=SKIP_SHIM if shim else SKIP, **expect)


CASES = [make_case(*row) for row in TABLE]

# The library's default trust, as SSL_CERT_FILE and SSL_CERT_DIR point it:
# the bundle file is read only when nothing else supplies the issuer, but
# then it is read.
NO_DEFAULTS = {"SSL_CERT_FILE": "/nonexistent/bundle.pem", "SSL_CERT_DIR": "/nonexistent"}
DEFAULT_TRUST = [
    ("default_bundle_file_trusted", [], dict(NO_DEFAULTS, SSL_CERT_FILE=PKI.ca.cert if not SKIP else "")),
    ("default_directory_trusted", [],
     dict(NO_DEFAULTS, SSL_CERT_DIR=PKI.ca_directory() if not SKIP else "")),
    ("default_bundle_consulted_after_given_file",
     ["--ca-certificate=" + (CERTS["self"].cert if not SKIP else "")],
     dict(NO_DEFAULTS, SSL_CERT_FILE=PKI.ca.cert if not SKIP else "")),
]
for name, args, env in DEFAULT_TRUST:
    CASES.append(Case(name, ["--tries=1"] + args + ["https://localhost:{web.port}/f.txt"],
                      servers={"web": server("good")}, requests={"web": ["GET /f.txt HTTP/1.1"]},
                      env=env, stderr=CLEAN, skip=SKIP, **OK))
CASES.append(Case(
    "no_default_trust_no_issuer", ["--tries=1", "https://localhost:{web.port}/f.txt"],
    servers={"web": server("good")}, requests={"web": []}, env=NO_DEFAULTS,
    stderr=refused("localhost", cannot_verify(
        "ERROR", "localhost", "Unable to locally verify the issuer's authority.")),
    skip=SKIP, **REFUSED))

# A CA file that cannot be read is told as such, and no connection is made.
CASES.append(Case(
    "missing_ca_file_stops_tls_setup", ["--tries=1", "--ca-certificate=/nonexistent/ca.pem",
                                        "https://localhost:{web.port}/f.txt"],
    servers={"web": server("good")}, requests={"web": []}, status=1, files={},
    stderr=[Contains("Cannot read the CA certificate file '/nonexistent/ca.pem': "
                     "No such file or directory.\nDisabling SSL due to encountered errors.\n"),
            Absent("Unable to locally verify"), Absent("Connecting to")],
    skip=SKIP))

# One refused certificate does not end the run: the next server is checked
# on its own and the exit status still tells of the refusal.
CASES.append(Case(
    "refusal_then_good_server", ["--tries=1", CA, "https://localhost:{bad.port}/f.txt",
                                 "https://localhost:{web.port}/f.txt"],
    servers={"bad": server("expired"), "web": server("good")},
    requests={"bad": [], "web": ["GET /f.txt HTTP/1.1"]},
    status=5, files={"f.txt": BODY},
    stderr=[Contains("  Issued certificate has expired.\n"), Contains("'f.txt' saved")],
    skip=SKIP))

if __name__ == "__main__":
    sys.exit(main(CASES))
