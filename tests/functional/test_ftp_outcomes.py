"""FTP patterns and trees: every file's outcome counts in the exit status
and has a report line of its own; listings cut by a bound say so and fail;
VMS versions, names and times as the server means them."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, main  # noqa: E402
from harness.ftp_server import FtpServer, exact_commands  # noqa: E402

REPORT = "{home}/report.jsonl"
STAMP = "Nov 14  2023"


def ftp(**kw):
    return {"ftp": FtpServer(**kw)}


def line(name, size, kind="-"):
    perms = "rwxr-xr-x" if kind == "d" else "rw-r--r--"
    return "%s%s 1 0 0 %8d %s %s\r\n" % (kind, perms, size, STAMP, name)


def report_lines(*expected):
    """The report holds exactly these records in order, each given as
    (url path, result, local_file, depth); the URL is the server's base
    plus the path."""
    def check(result):
        with open(os.path.join(result.home, "report.jsonl"), "rb") as f:
            records = [json.loads(x) for x in f.read().splitlines()]
        base = result.servers["ftp"].url
        got = [(r["url"][len(base):] if r["url"].startswith(base) else r["url"],
                r["result"], r["local_file"], r["depth"]) for r in records]
        return None if got == list(expected) else "report %r, expected %r" % (got, list(expected))
    return check


# A directory whose listing names a file the server refuses (RETR 550) and
# a subdirectory it refuses to enter (CWD 550).
REFUSING = {"/d": line("a.txt", 1) + line("gone.txt", 1) + line("z.txt", 1) + line("sub", 0, "d")}
REFUSING_FILES = {"/d/a.txt": "a", "/d/z.txt": "z"}

VMS = ("Directory DISK$USER:[ANON]\r\n\r\n"
       "REPORT.TXT;3  1/3  9-MAR-2024 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
       "REPORT.TXT;2  1/3  5-JAN-2001 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
       "REPORT.TXT;1  1/3  4-JAN-2001 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
       "\r\nTotal of 3 files, 3/9 blocks.\r\n")
VMS_REPLIES = {"SYST": "215 VMS V7.3", "PWD": '257 "DISK$USER:[ANON]" is current directory.'}
# 9 March 2024 10:00 UTC
VMS_NEWEST = 1709978400


def mtime_is(name, stamp):
    def check(result):
        got = os.stat(os.path.join(result.workdir, name)).st_mtime
        return None if abs(got - stamp) < 1 else "%s time %d, expected %d" % (name, got, stamp)
    return check


def many_entries(n):
    return "".join(line("f%06d" % i, 1) for i in range(n))


CASES = [
    # A refused file in the middle of a pattern fails the run.
    Case("pattern_refused_file_counts", ["{ftp.url}/d/*.txt"],
         servers=ftp(files=REFUSING_FILES, listings=REFUSING, dirs=["/d/sub"]),
         status=8, files={"a.txt": "a", "z.txt": "z"},
         stderr=Contains("No such file 'gone.txt'.")),
    # A subdirectory that cannot be entered fails the run.
    Case("tree_refused_directory_counts", ["-r", "-nH", "{ftp.url}/d/"],
         servers=ftp(files=REFUSING_FILES, listings={"/d": line("a.txt", 1) + line("sub", 0, "d")}),
         status=8, files={"d/a.txt": "a"},
         stderr=Contains("No such directory 'd/sub'.")),
    # One report line per file fetched or attempted, and one for the
    # pattern's listing.
    Case("pattern_report_line_per_file",
         ["--report=" + REPORT, "-nv", "{ftp.url}/d/*.txt"],
         servers=ftp(files=REFUSING_FILES, listings=REFUSING, dirs=["/d/sub"]),
         status=8, files={"a.txt": "a", "z.txt": "z"},
         check=report_lines(("/d/a.txt", "ok", "a.txt", None),
                            ("/d/gone.txt", "ftp_no_such_file", None, None),
                            ("/d/z.txt", "ok", "z.txt", None),
                            ("/d/*.txt", "ok", None, None))),
    Case("tree_report_line_per_file_and_directory",
         ["--report=" + REPORT, "-nv", "-r", "-nH", "{ftp.url}/d/"],
         servers=ftp(files={"/d/a.txt": "a", "/d/s/b.txt": "b"}, dirs=["/d/none"],
                     listings={"/d": line("a.txt", 1) + line("s", 0, "d") + line("gone", 0, "d")}),
         status=8, files={"d/a.txt": "a", "d/s/b.txt": "b"},
         check=report_lines(("/d/a.txt", "ok", "d/a.txt", 1),
                            ("/d/s/", "ok", None, 1),
                            ("/d/s/b.txt", "ok", "d/s/b.txt", 2),
                            ("/d/gone/", "ftp_no_such_file", None, 1),
                            ("/d/", "ok", None, 0))),
    # A listing longer than the entry bound is cut with a message and fails
    # its URL; the entries before the bound are used.
    Case("listing_entry_bound_says_so", ["{ftp.url}/d/f00000*"],
         servers=ftp(files={"/d/f000000": "x"}, listings={"/d": many_entries(200001)}),
         status=8, files={"f000000": "x"}, timeout=120,
         stderr=Contains("'.listing': listing of more than 200000 entries; the rest is ignored.")),
    # The newest VMS version is the one whose time counts.
    Case("vms_newest_version_time", ["{ftp.url}/*.TXT"],
         servers=ftp(files={"/REPORT.TXT": "three"}, listings={"/": VMS}, replies=VMS_REPLIES),
         files={"REPORT.TXT": "three"}, check=mtime_is("REPORT.TXT", VMS_NEWEST)),
    # A name's leading space is part of it, in the command and the file.
    Case("leading_space_kept", ["{ftp.url}/d/*lead"],
         servers=ftp(files={"/d/ lead": "sp"},
                     listings={"/d": "-rw-r--r-- 1 0 0 2 %s  lead\r\n" % STAMP}),
         files={" lead": "sp"}, check=lambda r: None if b"RETR  lead" in r.servers["ftp"].requests
         else "requests %r" % r.servers["ftp"].requests),
    # Typecode d asks for a name list: NLST, read as text.
    Case("type_d_is_a_name_list", ["{ftp.url}/pub;type=d"],
         servers=ftp(files={"/pub/a.txt": "a", "/pub/b.txt": "b"}),
         files={"pub": "a.txt\r\nb.txt\r\n"},
         requests=exact_commands("USER anonymous", "PASS -kelm@", "SYST", "PWD", "TYPE A", "PASV",
                                 "NLST pub")),
    Case("type_d_of_a_directory_url", ["{ftp.url}/pub/;type=d"],
         servers=ftp(files={"/pub/a.txt": "a"}),
         files={"index.html": "a.txt\r\n"},
         requests=exact_commands("USER anonymous", "PASS -kelm@", "SYST", "PWD", "TYPE A",
                                 "CWD /pub", "PASV", "NLST")),
    # Unix listing times are UTC whatever the client's zone.
    Case("unix_listing_time_is_utc", ["-nH", "-r", "{ftp.url}/d/"],
         servers=ftp(files={"/d/t": "t"},
                     listings={"/d": "-rw-r--r-- 1 0 0 1 Jan  2  2020 t\r\n"}),
         env={"TZ": "JST-9"}, files={"d/t": "t"}, check=mtime_is("d/t", 1577923200)),
]


if __name__ == "__main__":
    sys.exit(main(CASES))
