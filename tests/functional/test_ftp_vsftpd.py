"""Downloads from a real vsftpd on loopback: files in passive and active
mode, -c resumption with REST, -N against the listing's times, patterns,
a directory tree with depth and accept rules, a directory's index page, a
missing file, and a 1 GiB file byte for byte."""

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness import vsftpd  # noqa: E402
from harness.vsftpd import Vsftpd, pattern_bytes  # noqa: E402
from test_http_timestamp import mtime_is  # noqa: E402

SKIP = None if vsftpd.available() else "vsftpd is not installed"
BIG = bytes((i * 13 + 5) % 256 for i in range(300000))
OLD = 1600000000  # Sun, 13 Sep 2020 12:26:40 GMT: listed as "Sep 13  2020"
OLD_DAY = 1599955200  # what a date-only listing time means (TZ=UTC)
GIB = 1 << 30


def server(**kw):
    return {"ftp": Vsftpd(**kw)}


def sent(*wanted):
    """These commands appear, in this order, among those vsftpd logged."""
    def check(servers):
        seen = [r.decode("latin-1") for r in servers["ftp"].requests]
        pos = 0
        for w in wanted:
            while pos < len(seen) and not seen[pos].startswith(w):
                pos += 1
            if pos == len(seen):
                return "no %r in order in %r" % (w, seen)
            pos += 1
        return None
    return check


def never_sent(prefix):
    def check(servers):
        seen = [r.decode("latin-1") for r in servers["ftp"].requests]
        bad = [s for s in seen if s.startswith(prefix)]
        return "unexpected %r" % bad if bad else None
    return check


def same_as_pattern(name, size):
    def check(result):
        want = hashlib.sha256()
        chunk = pattern_bytes(min(size, 64 << 20))
        left = size
        while left > 0:
            want.update(chunk[:left])
            left -= min(left, len(chunk))
        got = hashlib.sha256()
        path = os.path.join(result.workdir, name)
        if os.path.getsize(path) != size:
            return "%s has %d bytes, expected %d" % (name, os.path.getsize(path), size)
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 22), b""):
                got.update(block)
        return None if got.digest() == want.digest() else "%s differs" % name
    return check


TREE = {"/top/a.txt": "a", "/top/b.bin": "b", "/top/d1/c.txt": "c", "/top/d1/d2/e.txt": "e"}

CASES = [
    Case("vsftpd_passive_file", ["{ftp.url}/pub/big.bin"],
         servers=server(files={"/pub/big.bin": BIG}),
         files={"big.bin": BIG}, requests=sent("CWD /pub", "SIZE big.bin", "PASV", "RETR"),
         stderr=Contains("Length: 300000 (293K) (unauthoritative)"), skip=SKIP),
    Case("vsftpd_active_file", ["--no-passive-ftp", "{ftp.url}/big.bin"],
         servers=server(files={"/big.bin": BIG}),
         files={"big.bin": BIG}, requests=sent("PORT", "RETR big.bin"), skip=SKIP),
    Case("vsftpd_resume", ["-c", "{ftp.url}/big.bin"],
         servers=server(files={"/big.bin": BIG}),
         files_before={"big.bin": BIG[:123456]},
         files={"big.bin": BIG}, requests=sent("REST 123456", "RETR big.bin"),
         stderr=Contains("Length: 300000 (293K), 176544 (172K) remaining (unauthoritative)"),
         skip=SKIP),
    Case("vsftpd_timestamping_current", ["-N", "{ftp.url}/a.txt"],
         servers=server(files={"/a.txt": "same"}, mtimes={"/a.txt": OLD}),
         files_before={"a.txt": "same"}, files={"a.txt": "same"},
         requests=never_sent("RETR"),
         stderr=Contains("Remote file no newer than local file 'a.txt' -- not retrieving."),
         skip=SKIP),
    Case("vsftpd_timestamping_differs", ["-N", "{ftp.url}/a.txt"],
         servers=server(files={"/a.txt": "server copy"}, mtimes={"/a.txt": OLD}),
         files_before={"a.txt": "old"}, files={"a.txt": "server copy"},
         check=mtime_is("a.txt", OLD_DAY), skip=SKIP),
    Case("vsftpd_glob", ["{ftp.url}/top/*.txt"],
         servers=server(files=TREE), files={"a.txt": "a"}, skip=SKIP),
    Case("vsftpd_tree_depth_and_accept", ["-r", "-l", "2", "-A", "*.txt", "-nH", "{ftp.url}/top/"],
         servers=server(files=TREE),
         files={"top/a.txt": "a", "top/d1/c.txt": "c"},
         requests=sent("CWD /top", "LIST", "RETR a.txt", "CWD /top/d1", "LIST", "RETR c.txt"),
         skip=SKIP),
    Case("vsftpd_index_page", ["{ftp.url}/top/"],
         servers=server(files=TREE),
         files={"index.html": [Contains('<a href="ftp://127.0.0.1:{ftp.port}/top/a.txt">a.txt</a>'),
                               Contains('<a href="ftp://127.0.0.1:{ftp.port}/top/d1/">d1/</a>')]},
         stderr=Contains("Wrote HTML-ized index to 'index.html'"), skip=SKIP),
    Case("vsftpd_missing_file", ["{ftp.url}/top/none.txt"],
         servers=server(files=TREE), status=8, files={},
         stderr=Contains("No such file 'none.txt'."), skip=SKIP),
    Case("vsftpd_one_gib", ["-q", "{ftp.url}/g.bin"],
         servers=server(big={"/g.bin": GIB}), files={"g.bin": ANY},
         check=same_as_pattern("g.bin", GIB), timeout=300, skip=SKIP),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
