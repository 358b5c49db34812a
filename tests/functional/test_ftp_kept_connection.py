"""The FTP control connection kept between the URLs of a run: one login for
many files of one server and account, a new one when the account changes,
CWD only where the directory changes."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, main  # noqa: E402
from harness import vsftpd  # noqa: E402
from harness.ftp_server import FtpServer, exact_commands as commands  # noqa: E402
from harness.vsftpd import Vsftpd  # noqa: E402

SKIP = None if vsftpd.available() else "vsftpd is not installed"

LOGIN = ["USER anonymous", "PASS -kelm@", "SYST", "PWD", "TYPE I"]
FILES = {"/a.txt": "a", "/d/b.txt": "b", "/d/c.txt": "c", "/e/f.txt": "f"}


def logins(n):
    def check(servers):
        users = [r for r in servers["ftp"].requests if r.startswith(b"USER")]
        return None if len(users) == n else "logins %r" % users
    return check


def ftp(**kw):
    return {"ftp": FtpServer(**kw)}



def url_list(*paths):
    return {"urls.txt": "".join("{ftp.url}%s\n" % p for p in paths)}


CASES = [
    Case("input_list_logs_in_once", ["-i", "urls.txt"],
         servers=ftp(files=FILES),
         files_before=url_list("/d/b.txt", "/d/c.txt", "/a.txt", "/e/f.txt"),
         files={"urls.txt": "{ftp.url}/d/b.txt\n{ftp.url}/d/c.txt\n{ftp.url}/a.txt\n{ftp.url}/e/f.txt\n",
                "b.txt": "b", "c.txt": "c", "a.txt": "a", "f.txt": "f"},
         requests=commands(*LOGIN, "CWD /d", "SIZE b.txt", "PASV", "RETR b.txt",
                           "SIZE c.txt", "PASV", "RETR c.txt",
                           "CWD /", "SIZE a.txt", "PASV", "RETR a.txt",
                           "CWD /e", "SIZE f.txt", "PASV", "RETR f.txt")),
    # A refused file leaves the connection usable; another account logs in
    # anew; a TYPE change is sent on the kept connection.
    Case("kept_connection_account_and_type", ["-i", "urls.txt"],
         servers=ftp(files=FILES, users={"anonymous": "-kelm@", "u": "pw"}),
         files_before={"urls.txt": "{ftp.url}/gone.txt\n{ftp.url}/a.txt;type=a\n"
                                   "ftp://u:pw@{ftp.host}:{ftp.port}/a.txt\n"},
         status=8, files={"urls.txt": ANY, "a.txt": "a", "a.txt.1": "a"},
         requests=commands(*LOGIN, "SIZE gone.txt", "PASV", "RETR gone.txt",
                           "TYPE A", "SIZE a.txt", "PASV", "RETR a.txt",
                           "USER u", "PASS pw", "SYST", "PWD", "TYPE I", "SIZE a.txt", "PASV",
                           "RETR a.txt")),
    # The server dropped the kept connection: the next URL logs in again
    # without using up its one try.
    Case("kept_connection_dropped_by_server", ["-t", "1", "-i", "urls.txt"],
         servers=ftp(files=FILES, hangup_at=9),
         files_before=url_list("/a.txt", "/d/b.txt"),
         files={"urls.txt": ANY, "a.txt": "a", "b.txt": "b"},
         requests=commands(*LOGIN, "SIZE a.txt", "PASV", "RETR a.txt", "CWD /d",
                           *LOGIN, "CWD /d", "SIZE b.txt", "PASV", "RETR b.txt")),
    Case("vsftpd_input_list_logs_in_once", ["-i", "urls.txt"],
         servers={"ftp": Vsftpd(files=FILES)},
         files_before=url_list("/d/b.txt", "/d/c.txt", "/a.txt", "/e/f.txt"),
         files={"urls.txt": ANY, "b.txt": "b", "c.txt": "c", "a.txt": "a", "f.txt": "f"},
         requests=logins(1), skip=SKIP),
]


if __name__ == "__main__":
    sys.exit(main(CASES))
