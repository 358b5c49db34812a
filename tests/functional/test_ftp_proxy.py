"""ftp:// URLs through a real HTTP proxy (squid) and through an FTP proxy
(the scripted FTP server, which sees the login as user@host)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, main  # noqa: E402
from harness import vsftpd  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.tls import Squid  # noqa: E402
from harness.vsftpd import Vsftpd  # noqa: E402

SKIP = None if Squid.available() and vsftpd.available() else "squid or vsftpd missing"
BODY = bytes((i * 11 + 1) % 256 for i in range(100000))


def proxied_get(path):
    def check(servers):
        seen = [r.split(b"\r\n")[0].decode() for r in servers["proxy"].requests]
        want = "GET ftp://127.0.0.1:%d%s " % (servers["ftp"].port, path)
        if not any(s.startswith(want) for s in seen):
            return "proxy saw %r, expected %r" % (seen, want)
        return None
    return check


CASES = [
    Case("ftp_through_squid", ["{ftp.url}/pub/f.bin"],
         servers={"ftp": Vsftpd(files={"/pub/f.bin": BODY}), "proxy": Squid()},
         env={"ftp_proxy": "http://127.0.0.1:{proxy.port}/"},
         files={"f.bin": BODY}, requests=proxied_get("/pub/f.bin"),
         stderr=Contains("Proxy request sent, awaiting response... 200"), skip=SKIP),
    Case("ftp_through_squid_missing", ["{ftp.url}/pub/none.bin"],
         servers={"ftp": Vsftpd(files={"/pub/f.bin": BODY}), "proxy": Squid()},
         env={"ftp_proxy": "http://127.0.0.1:{proxy.port}/"},
         status=8, files={}, requests=proxied_get("/pub/none.bin"), skip=SKIP),
    # An FTP proxy: the login names the real host to the proxy.
    Case("ftp_through_ftp_proxy", ["ftp://files.example/a.txt"],
         servers={"proxy": FtpServer(files={"/a.txt": "via proxy"})},
         env={"ftp_proxy": "ftp://127.0.0.1:{proxy.port}/"},
         files={"a.txt": "via proxy"},
         requests=lambda servers: None if servers["proxy"].requests[:1] == [
             b"USER anonymous@files.example"] else repr(servers["proxy"].requests)),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
