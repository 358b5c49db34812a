"""--segments=K over FTP against vsftpd: each range over a control
connection of its own with REST and RETR, cut at the range's end; -c
continues the ranges a journal lists."""

import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, main  # noqa: E402
from harness import vsftpd  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.vsftpd import Vsftpd  # noqa: E402

SKIP = None if vsftpd.available() else "vsftpd is not installed"
BIG = random.Random(5).randbytes(3 * 1024 * 1024 + 333)
JOURNAL = "big.bin.kelm-segments"


def rests(servers):
    return [int(m.group(1)) for r in servers["ftp"].requests
            for m in [re.match(rb"REST (\d+)\r?\n?$", r)] if m]


def rest_at_least(n, floor=0):
    def check(result):
        got = rests(result.servers)
        if len(got) < n:
            return "REST sent %d times: %r" % (len(got), got)
        low = [x for x in got if x < floor]
        return "REST below %d: %r" % (floor, low) if low else None
    return check


def journal(missing):
    lines = ["kelm-segments 1", "length %d" % len(BIG), "validator size %d" % len(BIG)]
    return "\n".join(lines + ["missing %d %d" % m for m in missing] + ["end", ""])


HALF = len(BIG) // 2

def scripted(**kw):
    return {"ftp": FtpServer(files={"/big.bin": BIG}, **kw)}


CASES = [
    # The size the other connections are told differs: one stream instead.
    Case("segments_ftp_size_changed", ["--segments=4", "{ftp.url}/big.bin"],
         servers=scripted(replies={"SIZE": ["213 %d" % len(BIG), "213 %d" % (len(BIG) + 1)]}),
         files={"big.bin": BIG}, stderr=Contains("Ranges refused (the file changed its size)")),
    Case("segments_ftp_rest_refused", ["--segments=4", "{ftp.url}/big.bin"],
         servers=scripted(rest=False), files={"big.bin": BIG},
         stderr=Contains("Ranges refused (the server cannot restart a transfer)")),
    # The second range's data connection is cut: the others take its rest.
    Case("segments_ftp_range_cut", ["--segments=4", "{ftp.url}/big.bin"],
         servers=scripted(cuts={"/big.bin": [None, 100000]}), files={"big.bin": BIG}),
    Case("segments_ftp_four_ranges", ["--segments=4", "-d", "{ftp.url}/big.bin"],
         servers={"ftp": Vsftpd(files={"/big.bin": BIG})},
         files={"big.bin": BIG},
         stderr=Contains("Segmented transfer of %d bytes over 4 connections." % len(BIG)),
         check=rest_at_least(3), skip=SKIP),
    Case("segments_ftp_continue_journal", ["-c", "--segments=2", "{ftp.url}/big.bin"],
         servers={"ftp": Vsftpd(files={"/big.bin": BIG})},
         files_before={"big.bin": BIG[:HALF], JOURNAL: journal([(HALF, len(BIG))])},
         files={"big.bin": BIG}, check=rest_at_least(2, HALF), skip=SKIP),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
