"""--segments=K over HTTPS: every range over a TLS session of its own,
checked against the same certificate rules as the first connection."""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.http_server import HttpServer  # noqa: E402
from harness.tls import NginxTls, Pki  # noqa: E402

PKI = Pki()
SKIP = PKI.error or (None if nginx.available() else "nginx is not installed")
CA = "--ca-certificate=" + ("" if PKI.error else PKI.ca.cert)
GOOD = None if PKI.error else PKI.leaf("good", sans="DNS:localhost,IP:127.0.0.1")
BIG = random.Random(11).randbytes(3 * 1024 * 1024 + 99)


def tls_server():
    return {"tls": NginxTls(GOOD, files={"/big.bin": BIG}) if not SKIP else HttpServer()}


def ranged_requests(at_least):
    def check(result):
        got = [r for r in result.servers["tls"].requests if b"Range: bytes=" in r]
        return None if len(got) >= at_least else "%d ranged requests" % len(got)
    return check


CASES = [
    Case("segments_https_four_sessions", [CA, "--segments=4", "-d", "{tls.url}/big.bin"],
         servers=tls_server(), files={"big.bin": BIG},
         stderr=Contains("Segmented transfer of %d bytes over 4 connections." % len(BIG)),
         check=ranged_requests(5), skip=SKIP),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
