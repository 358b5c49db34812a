"""Compressed WARC records deflated in blocks on several threads: bodies
below, at and across the block size, compressible and not, make members
that the independent reader, warcio and the gzip program all read, whose
extra-field sizes and CDX offsets are exact; a disk that fills inside such
a member leaves the archive at its last whole record."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, Contains, Regex, main  # noqa: E402
from harness.http_server import HttpServer  # noqa: E402
from harness import warc_reader as wr  # noqa: E402
from harness.faults import TmpfsMount, tmpfs_available  # noqa: E402

BLOCK = 256 * 1024  # the deflater's block of input
TAIL = ["metadata MANIFEST.txt", "resource kelm_arguments.txt", "resource kelm.log"]


def random_bytes(n, seed):
    """n bytes that do not compress, the same in every run."""
    return hashlib.shake_256(seed).digest(n)


def text(n):
    """Page text with words repeated at every distance, so that blocks
    reach back into the one before them."""
    words = [b"<p>", b"record ", b"member ", b"block ", b"window ", b"</p>\n", b"%d "]
    out, i = [], 0
    size = 0
    while size < n:
        w = words[(i * 7 + i // 13) % len(words)]
        w = w % (i % 1000) if b"%d" in w else w
        out.append(w)
        size += len(w)
        i += 1
    return b"".join(out)[:n]


BODIES = {
    "/small": b"<html>one block at most</html>\n",
    "/edge": random_bytes(BLOCK - 200, b"edge"),  # the record spills just over a block
    "/text": text(5 * BLOCK + 12345),
    "/noise": random_bytes(3 * BLOCK + 1, b"noise"),
}


def summary(rec):
    uri = rec.get("WARC-Target-URI") or ""
    if rec.type == "warcinfo":
        return "warcinfo"
    if uri.startswith("metadata:"):
        return "%s %s" % (rec.type, uri.rsplit("/", 1)[1])
    return "%s %s" % (rec.type, "/" + uri.split("/", 3)[3])


def exchanges(paths):
    return [x for p in paths for x in ("request " + p, "response " + p)]


def gzip_reads(path):
    """What the gzip program makes of the file: every member in turn."""
    proc = subprocess.run(["gzip", "-dc", path], capture_output=True)
    return proc.stdout if proc.returncode == 0 and not proc.stderr else None


def judge(workdir, want, entries):
    """Problems with the archive in workdir: the records (summaries) in
    order, as the reader (member sizes, trailers, digests), warcio and gzip
    read them, and the CDX index's entries pointing at their members."""
    names, recs, errors = wr.read_dir(workdir)
    got = [summary(r) for r in recs]
    if got != want:
        errors.append("records %s, expected %s" % (got, want))
    errors += wr.compare_with_warcio(workdir, names, recs)
    headers, lines, errs = wr.read_cdx(os.path.join(workdir, "out.cdx"))
    errors += errs + wr.check_cdx(lines, workdir)
    if (headers, len(lines)) != (1, entries):
        errors.append("CDX: %d header lines, %d entries" % (headers, len(lines)))
    path = os.path.join(workdir, "out.warc.gz")
    with open(path, "rb") as f:
        raw = f.read()
    members = b"".join(m[3] for m in wr.read_members(raw, path, errors))
    if gzip_reads(path) != members:
        errors.append("gzip -dc does not give the records back")
    return recs, errors


def compressed_archive(paths):
    """Every exchange of paths archived whole, each response indexed."""
    def check(result):
        recs, errors = judge(result.workdir, ["warcinfo"] + exchanges(paths) + TAIL, len(paths))
        for rec in recs:
            if rec.type == "response":
                body = BODIES[summary(rec).split(" ")[1]]
                if not rec.block.endswith(b"\r\n\r\n" + body):
                    errors.append("%s: block does not end with the body" % summary(rec))
        return "\n".join(errors) or None
    return check


def cut_at_last_whole_record(result):
    """The full disk holds the archive up to the last whole record (the
    request of the body that did not fit) and an index of what it holds."""
    files = result.servers["disk"].files()
    if sorted(files) != ["out.cdx", "out.warc.gz"]:
        return "files on the full disk: %s" % sorted(files)
    where = tempfile.mkdtemp(prefix="kelm-full-copy-")
    try:
        for name, data in files.items():
            with open(os.path.join(where, name), "wb") as f:
                f.write(data)
        _, errors = judge(where, ["warcinfo"] + exchanges(["/small"]) + ["request /noise"], 1)
    finally:
        shutil.rmtree(where)
    return "\n".join(errors) or None


ALL = ["/small", "/edge", "/text", "/noise"]

CASES = [
    Case("members_across_blocks_read_by_every_reader",
         ["--warc-file=out", "--warc-cdx"] + ["{web.url}%s" % p for p in ALL],
         servers={"web": HttpServer(files=BODIES)},
         files={**{p[1:]: BODIES[p] for p in ALL}, "out.warc.gz": ANY, "out.cdx": ANY},
         check=compressed_archive(ALL)),
    # The disk fills inside a member deflated in blocks: the archive ends
    # with the last whole record and the index names only what it holds.
    Case("full_disk_inside_compressed_blocks",
         ["--warc-file={disk.url}/out", "--warc-cdx", "{web.url}/small", "{web.url}/noise"],
         skip=None if tmpfs_available() else "needs root to mount a small tmpfs",
         servers={"web": HttpServer(files=BODIES), "disk": TmpfsMount(512 * 1024)},
         status=1,
         stderr=[Regex(r"Error writing to WARC file '.*/out\.warc\.gz' \((write|deflate)\): "
                       r"No space left on device\."),
                 Contains("Cannot write to WARC file.")],
         check=cut_at_last_whole_record),
]


if __name__ == "__main__":
    sys.exit(main(CASES))
