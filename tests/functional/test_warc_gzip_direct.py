"""Large or unsized responses written into a compressed archive as their
bodies arrive: no scratch file holds the body (a scratch directory with no
room for it does not matter), and the record is the one the usual path
writes, whole, cut short, without digests, as a revisit or after a
rollover, read back by the independent reader, warcio and gzip."""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, Contains, Regex, main  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send  # noqa: E402
from harness import warc_reader as wr  # noqa: E402
from harness.warc_cases import (TAIL, all_record_checks, archive, exchange,  # noqa: E402
                                record, response_block_is, summary)
from harness.faults import TmpfsMount, tmpfs_available  # noqa: E402


def random_bytes(n, seed):
    return hashlib.shake_256(seed).digest(n)


def text(n):
    """Page text that deflate shrinks, with numbers so that it is not one
    repeat."""
    words = [b"<p>", b"record ", b"member ", b"%d ", b"block ", b"</p>\n"]
    out, size, i = [], 0, 0
    while size < n:
        w = words[i % len(words)]
        w = w % (i * 7919 % 100003) if b"%d" in w else w
        out.append(w)
        size += len(w)
        i += 1
    return b"".join(out)[:n]


LARGE = random_bytes(6 * 1024 * 1024 + 17, b"large")
TEXT = text(5 * 1024 * 1024 + 3)
HALF = 3 * 1024 * 1024
# Small bodies that fill more than the size limit of the rollover case.
P0, P1 = random_bytes(4000, b"p0"), random_bytes(4000, b"p1")
HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(LARGE)


def b32(data):
    return base64.b32encode(hashlib.sha1(data).digest()).decode()


OLD_ID = "<urn:uuid:11111111-2222-3333-4444-555555555555>"
OLD_INDEX = (wr.CDX_HEADER + "\n{u} 20230101000000 {u} application/octet-stream 200 %s - - 0 "
             "old.warc.gz %s\n" % (b32(LARGE), OLD_ID)).replace("{u}", "{web.url}/big")


def gzip_reads_every_member(recs, workdir):
    """gzip reads the files through, member after member."""
    errors = []
    for name in sorted(n for n in os.listdir(workdir) if n.endswith(".warc.gz")):
        proc = subprocess.run(["gzip", "-t", os.path.join(workdir, name)], capture_output=True)
        if proc.returncode != 0 or proc.stderr:
            errors.append("gzip -t %s: %s" % (name, proc.stderr.decode(errors="replace")))
    return errors


def block_ends_with(kind, body):
    def check(recs, workdir):
        rec = record(recs, kind)
        return [] if rec and rec.block.endswith(b"\r\n\r\n" + body) else ["%s block" % kind]
    return check


def revisit_holds_the_head(recs, workdir):
    rev = record(recs, "revisit 200 /big")
    if rev is None:
        return ["no revisit record"]
    errors = []
    if rev.get("WARC-Refers-To") != OLD_ID:
        errors.append("WARC-Refers-To %r" % rev.get("WARC-Refers-To"))
    if rev.get("WARC-Payload-Digest") != "sha1:" + b32(LARGE):
        errors.append("payload digest %r" % rev.get("WARC-Payload-Digest"))
    if rev.block != rev.http_head():
        errors.append("revisit block holds more than the head")
    return errors


def truncated_as(kind, reason):
    def check(recs, workdir):
        rec = record(recs, kind)
        got = rec.get("WARC-Truncated") if rec else None
        return [] if got == reason else ["%s: WARC-Truncated %r" % (kind, got)]
    return check


def cut_before_the_response(result):
    """The full disk holds the archive up to the request of the body that
    did not fit, whole."""
    where = tempfile.mkdtemp(prefix="kelm-full-copy-")
    try:
        for name, data in result.servers["disk"].files().items():
            with open(os.path.join(where, name), "wb") as f:
                f.write(data)
        _, recs, errors = wr.read_dir(where)
        got = [summary(r) for r in recs]
        if got != ["warcinfo", "request GET /big"]:
            errors.append("records on the full disk: %s" % got)
        errors += gzip_reads_every_member(recs, where)
    finally:
        shutil.rmtree(where)
    return "\n".join(errors) or None


NO_TMPFS = None if tmpfs_available() else "needs root to mount a small tmpfs"

CASES = [
    # A scratch directory with room for the requests only: the bodies go
    # into the archive as they come.
    Case("large_bodies_need_no_scratch_room",
         ["--warc-file=out", "--warc-cdx", "--warc-tempdir={disk.url}", "{web.url}/big",
          "{web.url}/text"],
         skip=NO_TMPFS,
         servers={"web": HttpServer(files={"/big": LARGE, "/text": TEXT}),
                  "disk": TmpfsMount(256 * 1024)},
         files={"big": LARGE, "text": TEXT, "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big")
                       + exchange("GET", 200, "/text") + TAIL, cdx=(1, 2),
                       extra=all_record_checks(block_ends_with("response 200 /big", LARGE),
                                               block_ends_with("response 200 /text", TEXT),
                                               gzip_reads_every_member))),
    # The disk fills inside the record: the archive ends with the last
    # whole record.
    Case("full_disk_inside_the_record",
         ["--warc-file={disk.url}/out", "{web.url}/big"],
         skip=NO_TMPFS,
         servers={"web": HttpServer(files={"/big": LARGE}), "disk": TmpfsMount(1024 * 1024)},
         status=1,
         stderr=[Regex(r"Error writing to WARC file '.*/out\.warc\.gz' \(write\): "
                       r"No space left on device\."),
                 Contains("Cannot write to WARC file.")],
         check=cut_before_the_response),
    Case("unsized_chunked_body",
         ["--warc-file=out", "--warc-cdx", "{web.url}/c"],
         servers={"web": HttpServer(routes={"/c": Reply(200, {"Content-Type": "text/html"}, TEXT,
                                                         chunked=True, chunk_size=100003)})},
         files={"c": TEXT, "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/c") + TAIL, cdx=(1, 1),
                       extra=gzip_reads_every_member)),
    Case("small_unsized_body",
         ["--warc-file=out", "--warc-cdx", "{web.url}/s"],
         servers={"web": HttpServer(routes={"/s": Reply(200, {}, b"short", chunked=True)})},
         files={"s": b"short", "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/s") + TAIL, cdx=(1, 1),
                       extra=gzip_reads_every_member)),
    # Cut short, marked so; the retry continues it.
    Case("short_body_then_resumed",
         ["--warc-file=out", "--warc-cdx", "--waitretry=0", "{web.url}/big"],
         servers={"web": HttpServer(scripts=[[Recv(), Send(HEAD + LARGE[:HALF]), Close()]],
                                    files={"/big": LARGE})},
         files={"big": LARGE, "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big")
                       + exchange("GET", 206, "/big") + TAIL, cdx=(1, 2),
                       extra=all_record_checks(
                           response_block_is("/big", HEAD + LARGE[:HALF]),
                           truncated_as("response 200 /big", "disconnect"),
                           block_ends_with("response 206 /big", LARGE[HALF:]),
                           gzip_reads_every_member))),
    Case("without_digests",
         ["--warc-file=out", "--warc-cdx", "--no-warc-digests", "{web.url}/big"],
         servers={"web": HttpServer(files={"/big": LARGE})},
         files={"big": LARGE, "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + TAIL, digests=False,
                       cdx=(1, 1), extra=block_ends_with("response 200 /big", LARGE))),
    # A payload the index holds: the member is taken back and the revisit
    # record keeps the head alone.
    Case("large_payload_in_the_index_is_a_revisit",
         ["--warc-file=out", "--warc-cdx", "--warc-dedup=old.cdx", "{web.url}/big"],
         servers={"web": HttpServer(files={"/big": LARGE})},
         files_before={"old.cdx": OLD_INDEX},
         files={"big": LARGE, "old.cdx": ANY, "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo", "request GET /big", "revisit 200 /big"] + TAIL, cdx=(1, 1),
                       extra=all_record_checks(revisit_holds_the_head,
                                               gzip_reads_every_member))),
    Case("rollover_around_the_record",
         ["--warc-file=out", "--warc-max-size=3000", "{web.url}/p0", "{web.url}/big",
          "{web.url}/p1"],
         servers={"web": HttpServer(files={"/p0": P0, "/big": LARGE, "/p1": P1})},
         files={"p0": P0, "big": LARGE, "p1": P1, "out-00000.warc.gz": ANY,
                "out-00001.warc.gz": ANY, "out-00002.warc.gz": ANY, "out-meta.warc.gz": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/p0")
                       + ["warcinfo"] + exchange("GET", 200, "/big")
                       + ["warcinfo"] + exchange("GET", 200, "/p1") + ["warcinfo"] + TAIL,
                       files=["out-0000%d.warc.gz" % i for i in range(3)] + ["out-meta.warc.gz"],
                       extra=gzip_reads_every_member)),
]


if __name__ == "__main__":
    sys.exit(main(CASES))
