"""FTP captures in the archive: each directory listing received is kept as
a resource record of the directory's URL, and every FTP record has its CDX
line, so that lookups see FTP too. Read back by the independent reader
and warcio, and the index against warcio's own."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, main  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.warc_cases import TAIL, archive  # noqa: E402

FILES = {"/pub/a.txt": b"first file\n", "/pub/b.txt": b"second file\n"}


def listing_kept(recs, workdir):
    """The listing record holds the names listed, as the server sent them."""
    listing = [r for r in recs
               if r.type == "resource" and (r.get("WARC-Target-URI") or "").endswith("/pub/")]
    if len(listing) != 1:
        return ["%d listing records" % len(listing)]
    errors = []
    for name in (b"a.txt", b"b.txt"):
        if name not in listing[0].block:
            errors.append("listing record lacks %r: %r" % (name, listing[0].block))
    if listing[0].get("Content-Type") != "text/plain":
        errors.append("listing Content-Type %r" % listing[0].get("Content-Type"))
    return errors


CASES = [
    Case("ftp_file_indexed", ["--warc-file=out", "--warc-cdx", "{ftp.url}/pub/a.txt"],
         servers={"ftp": FtpServer(files=FILES)},
         files={"a.txt": FILES["/pub/a.txt"], "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo", "resource /pub/a.txt"] + TAIL, cdx=(1, 1))),
    # A tree: the listing of /pub, then its two files; all three indexed.
    Case("ftp_listing_archived_and_indexed",
         ["--warc-file=out", "--warc-cdx", "-r", "-nH", "{ftp.url}/pub/"],
         servers={"ftp": FtpServer(files=FILES)},
         files={"pub/a.txt": FILES["/pub/a.txt"], "pub/b.txt": FILES["/pub/b.txt"],
                "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo", "resource /pub/", "resource /pub/a.txt",
                        "resource /pub/b.txt"] + TAIL, cdx=(1, 3), extra=listing_kept)),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
