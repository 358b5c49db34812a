"""--spider over FTP patterns and trees: one listing per directory, and
nothing written: no files, links or empty directories."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, main  # noqa: E402
from harness.ftp_server import FtpServer, exact_commands as commands  # noqa: E402

LOGIN = ["USER anonymous", "PASS -kelm@", "SYST", "PWD", "TYPE I"]
STAMP = "Nov 14  2023"


def ftp(**kw):
    return {"ftp": FtpServer(**kw)}



CASES = [
    Case("spider_pattern_lists_once", ["--spider", "{ftp.url}/d/*.txt"],
         servers=ftp(files={"/d/a.txt": "a", "/d/b.txt": "b", "/d/c.txt": "c"}),
         files={}, requests=commands(*LOGIN, "CWD /d", "PASV", "LIST -a"),
         stderr=[Contains("File 'a.txt' exists."), Contains("File 'c.txt' exists.")]),
    Case("spider_tree_saves_nothing", ["--spider", "-r", "{ftp.url}/top/"],
         servers=ftp(files={"/top/a.txt": "a", "/top/sub/b.txt": "b"},
                     listings={"/top": "-rw-r--r-- 1 0 0 1 %s a.txt\r\n"
                                       "drwxr-xr-x 1 0 0 0 %s sub\r\n"
                                       "lrwxrwxrwx 1 0 0 5 %s ln -> a.txt\r\n"
                                       % (STAMP, STAMP, STAMP)},
                     dirs=["/top/sub"]),
         files={}, requests=commands(*LOGIN, "CWD /top", "PASV", "LIST -a", "CWD /top/sub",
                                     "PASV", "LIST -a"),
         stderr=Contains("File 'b.txt' exists.")),
]


if __name__ == "__main__":
    sys.exit(main(CASES))
