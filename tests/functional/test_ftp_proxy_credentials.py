"""ftp:// URLs with an account, through squid as ftp_proxy: the proxy logs
in to the FTP server as the user named by the URL or the options (the
request URL names the user, the password answers squid's 401), never
anonymously, and the password is never logged nor part of the request
line. The FTP server has a file of the same name for anonymous logins."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.tls import Squid  # noqa: E402

SKIP = None if Squid.available() else "squid is not installed"
PROXY = {"ftp_proxy": "http://127.0.0.1:{proxy.port}/"}


def servers():
    # The account's a.txt is not the one an anonymous login gets.
    return {"ftp": FtpServer(files={"/a.txt": "public"}, homes={"u": {"/a.txt": "private"}},
                             users={"u": "s3cr3t", "anonymous": None}),
            "proxy": Squid()}


def logged_in_as(user, password):
    def check(servers):
        seen = [r.decode("latin-1") for r in servers["ftp"].requests]
        if "USER %s" % user not in seen or "PASS %s" % password not in seen:
            return "the FTP server saw %r" % seen
        if "USER anonymous" in seen:
            return "an anonymous login: %r" % seen
        return None
    return check


CASES = [
    Case("url_account_through_squid", ["-d", "ftp://u:s3cr3t@{ftp.host}:{ftp.port}/a.txt"],
         servers=servers(), env=PROXY, files={"a.txt": "private"},
         requests=logged_in_as("u", "s3cr3t"),
         stderr=[Contains("GET ftp://u@{ftp.host}:{ftp.port}/a.txt HTTP/1.1"),
                 Absent("s3cr3t")], skip=SKIP),
    Case("option_account_through_squid",
         ["-d", "--ftp-user=u", "--ftp-password=s3cr3t", "{ftp.url}/a.txt"],
         servers=servers(), env=PROXY, files={"a.txt": "private"},
         requests=logged_in_as("u", "s3cr3t"),
         stderr=[Contains("GET ftp://u@{ftp.host}:{ftp.port}/a.txt HTTP/1.1"),
                 Absent("s3cr3t")], skip=SKIP),
    # squid may drop the kept connection right after its 401 for a refused
    # FTP login, which makes the answer with credentials a matter of timing:
    # each request gets a connection of its own here.
    Case("wrong_password_through_squid",
         ["--no-http-keep-alive", "ftp://u:wrong@{ftp.host}:{ftp.port}/a.txt"],
         servers=servers(), env=PROXY, status=6, files={},
         stderr=[Contains("Username/Password Authentication Failed."), Absent("wrong")],
         skip=SKIP),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
