"""What a failure says: under -nv every failed URL gets one line naming it
and the failure (HTTP and FTP); FTP read time-outs and refusing greetings
say what happened."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

ONE_TRY = ["-t", "1"]


def ftp(**kw):
    return {"ftp": FtpServer(**kw)}


CASES = [
    Case("nv_http_no_data", ["-nv"] + ONE_TRY + ["{web.url}/a.txt"],
         servers={"web": HttpServer(routes={"/a.txt": Reply(raw=b"", close=True)})},
         status=4, files={},
         stderr=Contains("URL: {web.url}/a.txt: No data received.")),
    # An error status already names its URL: no second line.
    Case("nv_http_error_status_told_once", ["-nv", "{web.url}/gone"],
         servers={"web": HttpServer(routes={})},
         status=8, files={},
         stderr=[Contains("ERROR 404"), Absent("URL: ")]),
    Case("nv_ftp_login_incorrect", ["-nv", "ftp://u:bad@{ftp.host}:{ftp.port}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, users={"u": "good"}),
         status=6, files={},
         stderr=[Contains("URL: ftp://u:*password*@{ftp.host}:{ftp.port}/a.txt: Login incorrect."),
                 Absent("bad")]),
    Case("nv_ftp_file_of_pattern", ["-nv", "{ftp.url}/d/*.txt"],
         servers=ftp(files={"/d/a.txt": "a"},
                     listings={"/d": "-rw-r--r-- 1 0 0 1 Nov 14  2023 a.txt\r\n"
                                     "-rw-r--r-- 1 0 0 1 Nov 14  2023 b.txt\r\n"}),
         status=8, files={"a.txt": "a"},
         stderr=Contains("URL: {ftp.url}/d/b.txt: No such file 'b.txt'.")),
    Case("nv_success_stays_terse", ["-nv", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}), files={"a.txt": "x"},
         stderr=[Contains('URL: {ftp.url}/a.txt [1] -> "a.txt" [1]'), Absent("failed")]),
    Case("ftp_read_timeout_says_so", ["--read-timeout=1"] + ONE_TRY + ["{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, delays={"SIZE": 3}),
         status=4, files={},
         stderr=[Contains("Timed out waiting for the server's reply, closing control connection."),
                 Absent("Error in server response")]),
    Case("ftp_refusing_greeting_shown", ["-nv"] + ONE_TRY + ["{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, greeting="421 Too many users, come back later"),
         status=4, files={},
         stderr=[Contains("Error in server greeting: 421 Too many users, come back later"),
                 Contains("URL: {ftp.url}/a.txt: Error in server greeting: 421 Too many users")]),
]


if __name__ == "__main__":
    sys.exit(main(CASES))
