"""WARC archiving: the records of plain, chunked, redirected, refused,
resumed and authenticated exchanges, rollover, compression on and off,
digests, the CDX index, deduplication against an index, names that are
never overwritten, secrets kept out of the archive, a full disk, and the
start-up conflicts. Every archive is judged by the independent reader in
harness/warc_reader.py and by warcio."""

import base64
import hashlib
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, Regex, all_checks, main, run_case  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send  # noqa: E402
from harness import warc_reader as wr  # noqa: E402
from harness.warc_cases import (TAIL, Borrowed, all_record_checks, archive, exchange, kelm_path,  # noqa: E402
                                record, response_block_is, summary)
from harness.faults import TmpfsMount, tmpfs_available  # noqa: E402

BODY = b"<html><body>archived page</body></html>\n"
RANDOM = hashlib.sha256(b"seed").digest() * 64  # 2048 bytes


def ok(path, body=BODY, headers=None):
    return {path: Reply(200, headers or {"Content-Type": "text/html"}, body)}


# --------------------------------------------------------------- secrets

SECRET = "s3cr3tpass"


def no_secret(recs, workdir, requests=None):
    """Neither the password nor its Base64 forms appear in recs, and the
    request records (of recs, or those given) mask Authorization."""
    forms = [SECRET.encode(), base64.b64encode(b"user:" + SECRET.encode())]
    errors = []
    for rec in recs:
        data = rec.block + repr(rec.headers).encode()
        for f in forms:
            if f in data:
                errors.append("%s holds %r" % (summary(rec), f))
    req = [r for r in (requests or recs) if r.type == "request"]
    if not any(b"\r\nAuthorization: *****\r\n" in r.block for r in req):
        errors.append("no request record with the masked Authorization header")
    for r in req:
        uri = r.get("WARC-Target-URI") or ""
        if SECRET in uri or b"\r\nAuthorization: Basic" in r.block:
            errors.append("request record shows the credentials: %s" % uri)
    return errors


# --------------------------------------------------------------- dedup

def b32(data):
    return base64.b32encode(hashlib.sha1(data).digest()).decode()


OLD_ID = "<urn:uuid:11111111-2222-3333-4444-555555555555>"
# An earlier crawl's index that holds /same; {web.port} is filled in by the
# harness. Its malformed lines are skipped and counted.
OLD_INDEX = (wr.CDX_HEADER + "\n"
             "{u} 20230101000000 {u} text/html 200 %s - - 0 old.warc.gz %s\n"
             "{u} 20230101000000 {u} text/html 200\n"
             "{u} 20230101000000 {u} text/html 200 NOTBASE32! - - 0 x <urn:uuid:x>\n"
             "{u} 20230101000000 {u} text/html 200 sha1:%s - - 0 x <urn:uuid:y>\n"
             "\n" % (b32(BODY), OLD_ID, b32(BODY))).replace("{u}", "{web.url}/same")


def revisit_of(refers_to, body=BODY):
    """The one revisit record refers to refers_to(records, workdir) and
    holds only the HTTP head; /other, with the same payload, is whole."""
    def check(recs, workdir):
        errors = []
        rev = [r for r in recs if r.type == "revisit"]
        if len(rev) != 1:
            return ["%d revisit records" % len(rev)]
        r = rev[0]
        want = refers_to(recs, workdir)
        if r.get("WARC-Refers-To") != want:
            errors.append("WARC-Refers-To %r, expected %r" % (r.get("WARC-Refers-To"), want))
        if r.get("WARC-Payload-Digest") != "sha1:" + b32(body):
            errors.append("revisit payload digest %r" % r.get("WARC-Payload-Digest"))
        if r.block != r.http_head():
            errors.append("revisit block holds more than the head: %r" % r.block)
        other = record(recs, "response 200 /other")
        if other is None or not other.block.endswith(body):
            errors.append("/other is not archived in full")
        return errors
    return check


def second_run_with_index(result):
    """Runs kelm again, while the first run's server still answers, with
    --warc-dedup of the first run's index."""
    with open(os.path.join(result.workdir, "out.cdx"), "rb") as f:
        index = f.read()
    _, first, _ = wr.read_dir(result.workdir)
    first_id = record(first, "response 200 /same").get("WARC-Record-ID")
    case = Case("second_run", ["--warc-file=out", "--warc-dedup=first.cdx",
                               "{web.url}/same", "{web.url}/other"],
                servers={"web": Borrowed(result.servers["web"])},
                files_before={"first.cdx": index},
                stderr=[Contains("Loaded 1 record from CDX."),
                        Contains("Found exact match in CDX file. Saving revisit record to WARC.")],
                check=archive(["warcinfo", "request GET /same", "revisit 200 /same"]
                              + exchange("GET", 200, "/other") + TAIL,
                              extra=revisit_of(lambda recs, wd: first_id)))
    _, failures, command = run_case(case, kelm_path())
    if failures:
        return "second run: %s\n%s" % (command, "\n".join(failures))
    return None



# --------------------------------------------------------------- rollover

def random_bytes(n, seed):
    """n bytes that do not compress, the same in every run."""
    return hashlib.shake_256(seed).digest(n)


LARGE = random_bytes(6 * 1024 * 1024 + 17, b"large")
PIECES = {"/p%d" % i: random_bytes(2048, b"p%d" % i) for i in range(4)}
# Announced in full, sent in half: the block's size has a digit fewer than
# the one announced.
TEN_MB = random_bytes(10 * 1000 * 1000, b"ten")
TEN_MB_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(TEN_MB)
HALF = 5 * 1000 * 1000


def chunked(body, size):
    """body in chunked transfer encoding, chunks of size bytes."""
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


def content_length_lines(recs, workdir, kind):
    """The Content-Length lines, as written, of the records summarised as
    kind (uncompressed files)."""
    lines = []
    for r in recs:
        if summary(r) == kind:
            with open(r.file, "rb") as f:
                f.seek(r.offset)
                head = f.read(r.length).split(b"\r\n\r\n", 1)[0]
            lines += [line for line in head.split(b"\r\n") if line.startswith(b"Content-Length:")]
    return lines


def content_length_written(kind, width):
    """The record's Content-Length value is its block's size right-aligned
    in width columns after "Content-Length: " (width 0: no padding)."""
    def check(recs, workdir):
        rec = record(recs, kind)
        digits = b"%d" % len(rec.block)
        want = b"Content-Length: " + digits.rjust(width) if rec else None
        got = content_length_lines(recs, workdir, kind)
        return [] if got == [want] else ["%s: Content-Length lines %r, expected %r"
                                         % (kind, got, want)]
    return check


def truncated_as(kind, reason):
    def check(recs, workdir):
        rec = record(recs, kind)
        got = rec.get("WARC-Truncated") if rec else None
        return [] if got == reason else ["%s: WARC-Truncated %r, expected %r" % (kind, got, reason)]
    return check



def manifest_lists_every_warcinfo(recs, workdir):
    ids = [r.get("WARC-Record-ID") for r in recs if r.type == "warcinfo"]
    manifest = record(recs, "metadata MANIFEST.txt")
    listed = manifest.block.decode().split("\n")[:-1] if manifest else None
    return [] if listed == ids else ["manifest %s, warcinfo ids %s" % (listed, ids)]


# --------------------------------------------------------------- full disk

def mount_small_tmpfs():
    """A 256 KiB file system that fills up during the run, or the reason
    why none can be had."""
    if os.geteuid() != 0:
        return None, "needs root to mount a small tmpfs"
    where = tempfile.mkdtemp(prefix="kelm-full-")
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", where],
                          capture_output=True)
    if proc.returncode != 0:
        os.rmdir(where)
        return None, "mount failed: %s" % proc.stderr.decode().strip()
    return where, None


def unmount(where):
    if where:
        subprocess.run(["umount", where])
        os.rmdir(where)


FULL, FULL_SKIP = mount_small_tmpfs()
BIG = {"/%s" % n: random_bytes(100 * 1024, n.encode()) for n in "abcd"}


def full_disk_archive(want, indexed):
    """The archive keeps the complete records written before the disk
    filled (want), ends at a record boundary, and the index names only the
    responses among them (indexed entries)."""
    def check(result):
        names = sorted(os.listdir(FULL))
        errors = [] if names == ["out.cdx", "out.warc"] else ["files on the full disk: %s" % names]
        recs, errs = wr.read_warc(os.path.join(FULL, "out.warc"))
        errors += errs + wr.check_records(recs)
        got = [summary(r) for r in recs]
        if got != want:
            errors.append("records %s, expected %s" % (got, want))
        errors += wr.compare_with_warcio(FULL, ["out.warc"], recs)
        headers, entries, errs = wr.read_cdx(os.path.join(FULL, "out.cdx"))
        errors += errs + wr.check_cdx(entries, FULL)
        if (headers, len(entries)) != (1, indexed):
            errors.append("CDX: %d header lines, %d entries" % (headers, len(entries)))
        for n in names:
            os.unlink(os.path.join(FULL, n))
        return "\n".join(errors) or None
    return check


def partial_on_full_disk(result):
    """The local file on the full disk is a prefix of the body."""
    files = result.servers["disk"].files()
    if list(files) != ["big"]:
        return "files on the full disk: %s" % sorted(files)
    got = files["big"]
    if not got or len(got) >= len(LARGE) or LARGE[:len(got)] != got:
        return "partial file is not a prefix of the body (%d bytes)" % len(got)
    return None


# --------------------------------------------------------------- https

CERT_DIR = tempfile.mkdtemp(prefix="kelm-warc-tls-")


def tls_server(**kw):
    """An HTTPS server with a certificate made here, or None and why not."""
    cert, key = os.path.join(CERT_DIR, "cert.pem"), os.path.join(CERT_DIR, "key.pem")
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        return None, "cannot make a test certificate: %s" % e
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return HttpServer(tls=ctx, **kw), None


TLS_SERVER, NO_TLS = tls_server(routes=ok("/s.html"))
# A second server with the same certificate, for a large body over TLS.
TLS_LARGE = None if NO_TLS else HttpServer(tls=TLS_SERVER.tls, files={"/big": LARGE})


def plaintext_over_tls(recs, workdir):
    errors = []
    for r in recs[1:3]:
        if not (r.get("WARC-Target-URI") or "").startswith("https://127.0.0.1:"):
            errors.append("%s target %r" % (summary(r), r.get("WARC-Target-URI")))
        if r.get("WARC-IP-Address") != "127.0.0.1":
            errors.append("%s address %r" % (summary(r), r.get("WARC-IP-Address")))
    if not recs[2].block.endswith(BODY):
        errors.append("response block is not the decrypted answer")
    return errors


# --------------------------------------------------------------- cases

HOSTILE_TYPE = "text/html\tx y"
HOSTILE_LOCATION = "/next page\tand more"


def hostile_fields_escaped(recs, workdir):
    _, entries, _ = wr.read_cdx(os.path.join(workdir, "out.cdx"))
    by_status = {e[4]: e for e in entries}
    errors = []
    if by_status.get("302", [""] * 7)[6] != "/next%20page%09and%20more":
        errors.append("redirect column %r" % by_status.get("302"))
    if by_status.get("200", [""] * 4)[3] != "text/html%09x%20y":
        errors.append("media type column %r" % by_status.get("200"))
    return errors


CASES = [
    Case("plain_response", ["--warc-file=out", "--warc-cdx", "{web.url}/a.html"],
         servers={"web": HttpServer(routes=ok("/a.html"))},
         files={"a.html": BODY, "out.warc.gz": ANY, "out.cdx": ANY},
         stderr=Contains("Opening WARC file 'out.warc.gz'."),
         check=archive(["warcinfo"] + exchange("GET", 200, "/a.html") + TAIL, cdx=(1, 1),
                       extra=response_block_is(
                           "/a.html", b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY)))),
    Case("chunked_response_kept_as_received", ["--warc-file=out", "{web.url}/c"],
         servers={"web": HttpServer(routes={"/c": Reply(200, {"Content-Type": "text/plain"},
                                                         RANDOM, chunked=True,
                                                         chunk_size=1000)})},
         files={"c": RANDOM, "out.warc.gz": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/c") + TAIL,
                       extra=lambda recs, wd: [] if record(recs, "response 200 /c").block
                       .endswith(b"\r\n3e8\r\n" + RANDOM[1000:2000] + b"\r\n30\r\n"
                                 + RANDOM[2000:] + b"\r\n0\r\n\r\n")
                       else ["chunk framing not kept"])),
    Case("redirect_chain", ["--warc-file=out", "--warc-cdx", "{web.url}/one"],
         servers={"web": HttpServer(routes={
             "/one": Reply(301, {"Location": "/two"}, b"moved"),
             "/two": Reply(302, {"Location": "three"}),
             "/three": Reply(200, {"Content-Type": "text/html"}, BODY)})},
         files={"one": BODY, "out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 301, "/one") + exchange("GET", 302, "/two")
                       + exchange("GET", 200, "/three") + TAIL, cdx=(1, 3))),
    Case("not_found_archived", ["--warc-file=out", "--warc-cdx", "{web.url}/gone"],
         servers={"web": HttpServer(routes={"/gone": Reply(404, {"Content-Type": "text/html"},
                                                           b"<p>no such page</p>")})},
         status=8,
         files={"out.warc.gz": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 404, "/gone") + TAIL, cdx=(1, 1),
                       extra=lambda recs, wd: [] if record(recs, "response 404").block
                       .endswith(b"<p>no such page</p>") else ["404 body not archived"])),
    Case("resumed_download", ["--warc-file=out", "--waitretry=0", "{web.url}/data"],
         servers={"web": HttpServer(
             scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n"
                                    + RANDOM[:1000]), Close()]],
             files={"/data": RANDOM})},
         files={"data": RANDOM, "out.warc.gz": ANY},
         # The cut answer is archived as received; the retry continues it.
         check=archive(["warcinfo"] + exchange("GET", 200, "/data")
                       + exchange("GET", 206, "/data") + TAIL,
                       extra=lambda recs, wd: [] if record(recs, "response 206").block
                       .endswith(b"\r\n\r\n" + RANDOM[1000:]) else ["206 body not archived"])),
    # The retry's server ignores the range and sends the whole document
    # again: the file skips what it has, the record keeps the answer whole.
    Case("resumed_download_range_ignored",
         ["--warc-file=out", "--waitretry=0", "{web.url}/data"],
         servers={"web": HttpServer(
             scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n"
                                    + RANDOM[:1000]), Close()]],
             files={"/data": RANDOM}, ranges=False)},
         files={"data": RANDOM, "out.warc.gz": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/data")
                       + exchange("GET", 200, "/data") + TAIL,
                       extra=lambda recs, wd: [] if [r.block.endswith(b"\r\n\r\n" + RANDOM)
                                                     for r in recs if r.type == "response"]
                       == [False, True] else ["the second answer is not archived whole"])),
    Case("challenge_and_credentials_masked",
         ["--warc-file=out", "http://user:%s@{web.host}:{web.port}/p" % SECRET],
         servers={"web": HttpServer(routes={"/p": [
             Reply(401, {"WWW-Authenticate": 'Basic realm="r"'}, b"denied"),
             Reply(200, {"Content-Type": "text/plain"}, b"welcome")]})},
         files={"p": b"welcome", "out.warc.gz": ANY},
         stderr=Absent(SECRET),
         check=archive(["warcinfo"] + exchange("GET", 401, "/p") + exchange("GET", 200, "/p")
                       + TAIL, extra=no_secret)),
    # The debug log, stored in the archive too, shows the request heads.
    Case("debug_log_in_archive_masks_credentials",
         ["--warc-file=out", "-d", "--body-data=pw=%s" % SECRET, "--method=POST",
          "http://user:%s@{web.host}:{web.port}/p" % SECRET],
         servers={"web": HttpServer(routes={"/p": [
             Reply(401, {"WWW-Authenticate": 'Basic realm="r"'}, b"denied"),
             Reply(200, {"Content-Type": "text/plain"}, b"welcome")]})},
         files={"p": b"welcome", "out.warc.gz": ANY},
         stderr=[Contains("---request begin---"), Absent(SECRET)],
         check=archive(["warcinfo"] + exchange("POST", 401, "/p") + exchange("POST", 200, "/p")
                       + TAIL, extra=lambda recs, wd: no_secret(
                           [r for r in recs if r.type != "request"], wd, requests=recs))),
    # Through a proxy the peer is the proxy: no address is recorded, and the
    # request record holds the absolute-form request that was sent.
    Case("through_proxy_no_address",
         ["--warc-file=out", "http://origin.test/a.html"],
         env={"http_proxy": "{proxy.url}"},
         servers={"proxy": HttpServer(routes=ok("/a.html"))},
         requests={"proxy": ["GET http://origin.test/a.html HTTP/1.1"]},
         files={"a.html": BODY, "out.warc.gz": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/a.html") + TAIL,
                       extra=lambda recs, wd: [
                           "%s has WARC-IP-Address" % summary(r) for r in recs
                           if r.get("WARC-IP-Address")] + (
                           [] if recs[1].block.startswith(b"GET http://origin.test/a.html ")
                           else ["request record %r" % recs[1].block[:60]]))),
    Case("recursive_crawl_archives_every_page",
         ["--warc-file=out", "--warc-cdx", "-r", "-nH", "{web.url}/index.html"],
         servers={"web": HttpServer(routes={
             "/index.html": Reply(200, {"Content-Type": "text/html"},
                                  b'<a href="a.html">a</a> <img src="b.png">'),
             "/a.html": Reply(200, {"Content-Type": "text/html"}, b"<p>leaf</p>"),
             "/b.png": Reply(200, {"Content-Type": "image/png"}, RANDOM[:300]),
             "/robots.txt": Reply(404, {}, b"")})},
         files={"index.html": ANY, "a.html": ANY, "b.png": RANDOM[:300], "out.warc.gz": ANY,
                "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/index.html")
                       + exchange("GET", 404, "/robots.txt") + exchange("GET", 200, "/a.html")
                       + exchange("GET", 200, "/b.png") + TAIL, cdx=(1, 4))),
    Case("https_exchange_archived_decrypted",
         ["--warc-file=out", "--ca-certificate=%s" % os.path.join(CERT_DIR, "cert.pem"),
          "https://127.0.0.1:{web.port}/s.html"],
         skip=NO_TLS,
         servers={"web": TLS_SERVER},
         files={"s.html": BODY, "out.warc.gz": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/s.html") + TAIL,
                       extra=plaintext_over_tls)),
    Case("post_body_is_request_payload",
         ["--warc-file=out", "--method=POST", "--body-data=a=1&b=2", "{web.url}/form"],
         servers={"web": HttpServer(routes={"/form": Reply(200, {}, b"thanks")})},
         files={"form": b"thanks", "out.warc.gz": ANY},
         check=archive(["warcinfo"] + exchange("POST", 200, "/form") + TAIL,
                       extra=lambda recs, wd: [] if record(recs, "request POST").block
                       .endswith(b"\r\n\r\na=1&b=2") else ["request body not archived"])),
    Case("no_compression_no_digests",
         ["--warc-file=out", "--no-warc-compression", "--no-warc-digests", "--warc-cdx",
          "{web.url}/a.html"],
         servers={"web": HttpServer(routes=ok("/a.html"))},
         files={"a.html": BODY, "out.warc": ANY, "out.cdx": Regex(r" 200 - - - \d+ out\.warc <")},
         check=archive(["warcinfo"] + exchange("GET", 200, "/a.html") + TAIL, digests=False,
                       cdx=(1, 1))),
    # Large enough that the two digests are computed side by side; the block
    # goes straight into the archive, its announced length written as is.
    Case("large_body_digests", ["--warc-file=out", "--no-warc-compression", "{web.url}/big"],
         servers={"web": HttpServer(files={"/big": LARGE})},
         files={"big": LARGE, "out.warc": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + TAIL,
                       extra=content_length_written("response 200 /big", 0))),
    # Compressed, the block is deflated into the archive as it comes, its
    # digests taken as it passes.
    Case("large_body_digests_compressed", ["--warc-file=out", "{web.url}/big"],
         servers={"web": HttpServer(files={"/big": LARGE})},
         files={"big": LARGE, "out.warc.gz": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + TAIL)),
    # Bodies of unknown size go straight into the archive too: the size is
    # right-aligned in the columns reserved for any size.
    Case("unsized_chunked_body_direct",
         ["--warc-file=out", "--no-warc-compression", "--warc-cdx", "{web.url}/c"],
         servers={"web": HttpServer(routes={"/c": Reply(200, {"Content-Type": "text/plain"},
                                                         RANDOM, chunked=True,
                                                         chunk_size=1000)})},
         files={"c": RANDOM, "out.warc": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/c") + TAIL, cdx=(1, 1),
                       extra=all_record_checks(
                           content_length_written("response 200 /c", 19),
                           lambda recs, wd: [] if record(recs, "response 200 /c").block
                           .endswith(b"\r\n3e8\r\n" + RANDOM[1000:2000] + b"\r\n30\r\n"
                                     + RANDOM[2000:] + b"\r\n0\r\n\r\n")
                           else ["chunk framing not kept"]))),
    # Chunk framing lines between the pieces of a large block.
    Case("large_chunked_body_direct",
         ["--warc-file=out", "--no-warc-compression", "{web.url}/big"],
         servers={"web": HttpServer(routes={"/big": Reply(200, {}, LARGE, chunked=True,
                                                           chunk_size=300001)})},
         files={"big": LARGE, "out.warc": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + TAIL,
                       extra=lambda recs, wd: [] if record(recs, "response 200 /big").block
                       .endswith(b"\r\n\r\n" + chunked(LARGE, 300001))
                       else ["chunk framing not kept"])),
    Case("direct_record_without_digests",
         ["--warc-file=out", "--no-warc-compression", "--no-warc-digests", "--warc-cdx",
          "{web.url}/big"],
         servers={"web": HttpServer(files={"/big": LARGE})},
         files={"big": LARGE, "out.warc": ANY, "out.cdx": Regex(r" 200 - - - \d+ out\.warc <")},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + TAIL, digests=False,
                       cdx=(1, 1), extra=content_length_written("response 200 /big", 0))),
    # Over TLS the body's file is written on the second thread as well.
    Case("https_large_body_direct",
         ["--warc-file=out", "--no-warc-compression", "--warc-cdx",
          "--ca-certificate=%s" % os.path.join(CERT_DIR, "cert.pem"),
          "https://127.0.0.1:{web.port}/big"],
         skip=NO_TLS,
         servers={"web": TLS_LARGE},
         files={"big": LARGE, "out.warc": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + TAIL, cdx=(1, 1),
                       extra=lambda recs, wd: [] if record(recs, "response 200 /big").block
                       .endswith(b"\r\n\r\n" + LARGE) else ["response block"])),
    Case("body_until_close_direct",
         ["--warc-file=out", "--no-warc-compression", "{web.url}/big"],
         servers={"web": HttpServer(routes={"/big": Reply(200, {}, LARGE, content_length=False,
                                                           close=True)})},
         files={"big": LARGE, "out.warc": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + TAIL,
                       extra=all_record_checks(content_length_written("response 200 /big", 19),
                                    response_block_is("/big", b"HTTP/1.1 200 OK\r\n\r\n"
                                                      + LARGE)))),
    # A body cut short keeps what came (a size of fewer digits than the one
    # announced, padded); the retry continues it.
    Case("short_direct_body_then_resumed",
         ["--warc-file=out", "--no-warc-compression", "--warc-cdx", "--waitretry=0",
          "{web.url}/ten"],
         servers={"web": HttpServer(
             scripts=[[Recv(), Send(TEN_MB_HEAD + TEN_MB[:HALF]), Close()]],
             files={"/ten": TEN_MB})},
         files={"ten": TEN_MB, "out.warc": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/ten")
                       + exchange("GET", 206, "/ten") + TAIL, cdx=(1, 2),
                       extra=all_record_checks(
                           response_block_is("/ten", TEN_MB_HEAD + TEN_MB[:HALF]),
                           # Written again, marked as cut short.
                           content_length_written("response 200 /ten", 0),
                           truncated_as("response 200 /ten", "disconnect"),
                           content_length_written("response 206 /ten", 0),
                           lambda recs, wd: [] if record(recs, "response 206").block
                           .endswith(b"\r\n\r\n" + TEN_MB[HALF:]) else ["206 body"]))),
    # A body that fails inside a chunk is archived as far as it came,
    # marked as cut short; the next try continues it.
    Case("direct_body_fails_midway",
         ["--warc-file=out", "--no-warc-compression", "--warc-cdx", "--waitretry=0",
          "{web.url}/big"],
         servers={"web": HttpServer(
             scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    b"%x\r\n" % len(LARGE) + LARGE[:HALF]), Close()]],
             files={"/big": LARGE})},
         files={"big": LARGE, "out.warc": ANY, "out.cdx": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/big") + exchange("GET", 206, "/big")
                       + TAIL, cdx=(1, 2),
                       extra=all_record_checks(truncated_as("response 200 /big", "disconnect"),
                                    lambda recs, wd: [] if record(recs, "response 206").block
                                    .endswith(b"\r\n\r\n" + LARGE[HALF:]) else ["206 body"]))),
    # Rollover is decided before each record, also right after one written
    # straight into the archive.
    Case("rollover_around_direct_record",
         ["--warc-file=out", "--no-warc-compression", "--warc-max-size=3000",
          "{web.url}/p0", "{web.url}/big", "{web.url}/p1"],
         servers={"web": HttpServer(files={"/p0": PIECES["/p0"], "/big": LARGE,
                                           "/p1": PIECES["/p1"]})},
         files={"p0": PIECES["/p0"], "big": LARGE, "p1": PIECES["/p1"],
                "out-00000.warc": ANY, "out-00001.warc": ANY, "out-00002.warc": ANY,
                "out-meta.warc": ANY},
         check=archive(["warcinfo"] + exchange("GET", 200, "/p0")
                       + ["warcinfo"] + exchange("GET", 200, "/big")
                       + ["warcinfo"] + exchange("GET", 200, "/p1") + ["warcinfo"] + TAIL,
                       files=["out-0000%d.warc" % i for i in range(3)] + ["out-meta.warc"],
                       extra=manifest_lists_every_warcinfo)),
    Case("rollover_three_times",
         ["--warc-file=out", "--warc-max-size=3000"] + ["{web.url}%s" % p for p in PIECES],
         servers={"web": HttpServer(files=PIECES)},
         files=dict({p[1:]: b for p, b in PIECES.items()},
                    **{"out-0000%d.warc.gz" % i: ANY for i in range(4)},
                    **{"out-meta.warc.gz": ANY}),
         check=archive(sum((["warcinfo"] + exchange("GET", 200, p) for p in PIECES), [])
                       + ["warcinfo"] + TAIL,
                       files=["out-0000%d.warc.gz" % i for i in range(4)] + ["out-meta.warc.gz"],
                       extra=manifest_lists_every_warcinfo)),
    Case("existing_warc_file_never_truncated",
         ["--warc-file=out", "--warc-cdx", "{web.url}/a.html"],
         servers={"web": HttpServer(routes=ok("/a.html"))},
         files_before={"out.warc.gz": "an earlier archive", "out.cdx": wr.CDX_HEADER + "\n"},
         files={"a.html": BODY, "out.warc.gz": "an earlier archive", "out.1.warc.gz": ANY,
                "out.cdx": ANY},
         stderr=Contains("WARC file 'out.warc.gz' already exists; writing 'out.1.warc.gz' "
                         "instead."),
         check=archive(["warcinfo"] + exchange("GET", 200, "/a.html") + TAIL,
                       files=["out.1.warc.gz"], cdx=(1, 1))),
    Case("dedup_against_earlier_index",
         ["--warc-file=out", "--warc-dedup=old.cdx", "{web.url}/same", "{web.url}/other"],
         servers={"web": HttpServer(routes={"/same": Reply(200, {"Content-Type": "text/html"},
                                                           BODY),
                                            "/other": Reply(200, {"Content-Type": "text/html"},
                                                            BODY)})},
         files_before={"old.cdx": OLD_INDEX},
         files={"same": BODY, "other": BODY, "old.cdx": OLD_INDEX, "out.warc.gz": ANY},
         stderr=[Contains("Skipped 3 malformed lines in CDX file 'old.cdx'."),
                 Contains("Loaded 1 record from CDX.")],
         check=archive(["warcinfo", "request GET /same", "revisit 200 /same"]
                       + exchange("GET", 200, "/other") + TAIL,
                       extra=revisit_of(lambda recs, wd: OLD_ID))),
    # The same with bodies written straight into the archive: the revisit
    # takes the place of the record begun there.
    Case("dedup_of_direct_record",
         ["--warc-file=out", "--no-warc-compression", "--warc-cdx", "--warc-dedup=old.cdx",
          "{web.url}/same", "{web.url}/other"],
         servers={"web": HttpServer(files={"/same": LARGE, "/other": LARGE})},
         files_before={"old.cdx": OLD_INDEX.replace(b32(BODY), b32(LARGE))},
         files={"same": LARGE, "other": LARGE, "old.cdx": ANY, "out.warc": ANY,
                "out.cdx": ANY},
         stderr=Contains("Found exact match in CDX file. Saving revisit record to WARC."),
         check=archive(["warcinfo", "request GET /same", "revisit 200 /same"]
                       + exchange("GET", 200, "/other") + TAIL, cdx=(1, 2),
                       extra=revisit_of(lambda recs, wd: OLD_ID, LARGE))),
    Case("second_run_dedups_with_first_index",
         ["--warc-file=out", "--warc-cdx", "{web.url}/same"],
         servers={"web": HttpServer(routes={"/same": Reply(200, {"Content-Type": "text/html"},
                                                           BODY),
                                            "/other": Reply(200, {"Content-Type": "text/html"},
                                                            BODY)})},
         check=all_checks(archive(["warcinfo"] + exchange("GET", 200, "/same") + TAIL, cdx=(1, 1)),
                    second_run_with_index)),
    Case("index_without_checksums",
         ["--warc-file=out", "--warc-dedup=old.cdx", "{web.url}/same"],
         servers={"web": HttpServer(routes={"/same": Reply(200, {}, BODY)})},
         files_before={"old.cdx": " CDX a b u\n{web.url}/same 2023 <urn:uuid:z>\n"},
         stderr=[Contains("CDX file does not list checksums. (Missing column 'k'.)"),
                 Absent("original urls"), Absent("record ids")],
         check=archive(["warcinfo"] + exchange("GET", 200, "/same") + TAIL)),
    Case("hostile_type_and_location_escaped_in_index",
         ["--warc-file=out", "--warc-cdx", "{web.url}/start"],
         servers={"web": HttpServer(routes={
             "/start": Reply(302, {"Location": HOSTILE_LOCATION}),
             "/next%20page%09and%20more": Reply(200, {"Content-Type": HOSTILE_TYPE}, BODY)})},
         check=archive(["warcinfo"] + exchange("GET", 302, "/start")
                       + exchange("GET", 200, "/next%20page%09and%20more") + TAIL, cdx=(1, 2),
                       extra=hostile_fields_escaped)),
    Case("full_disk_stops_archiving",
         ["--warc-file=%s/out" % FULL, "--no-warc-compression", "--warc-cdx"]
         + ["{web.url}/%s" % n for n in "abcd"],
         skip=FULL_SKIP,
         servers={"web": HttpServer(files=BIG)},
         status=1,
         stderr=[Regex(r"Error writing to WARC file '.*/out\.warc' \(write\): "
                       r"No space left on device\."),
                 Contains("Cannot write to WARC file.")],
         check=full_disk_archive(["warcinfo"] + exchange("GET", 200, "/a")
                                 + exchange("GET", 200, "/b") + ["request GET /c"], 2)),
    # The disk fills inside a block written straight into the archive: the
    # record is taken back whole.
    Case("full_disk_inside_direct_record",
         ["--warc-file=%s/out" % FULL, "--no-warc-compression", "--warc-cdx",
          "{web.url}/a", "{web.url}/big"],
         skip=FULL_SKIP,
         servers={"web": HttpServer(files={"/a": BIG["/a"], "/big": LARGE})},
         status=1,
         stderr=[Regex(r"Error writing to WARC file '.*/out\.warc' \(write\): "
                       r"No space left on device\."),
                 Contains("Cannot write to WARC file.")],
         check=full_disk_archive(["warcinfo"] + exchange("GET", 200, "/a")
                                 + ["request GET /big"], 1)),
    Case("warcinfo_lines", ["--warc-file=out", "--warc-header=operator: tests",
                            "--warc-header=site: loopback", "-e", "robots=off",
                            "{web.url}/a.html"],
         servers={"web": HttpServer(routes=ok("/a.html"))},
         check=archive(["warcinfo"] + exchange("GET", 200, "/a.html") + TAIL,
                       extra=lambda recs, wd: [] if recs[0].block.endswith(
                           b"robots: off\r\nkelm-arguments: \"--warc-file=out\" "
                           b"\"--warc-header=operator: tests\" \"--warc-header=site: loopback\" "
                           b"\"-e\" \"robots=off\" \"http://127.0.0.1:%d/a.html\" \r\n"
                           b"description: The values of Authorization and Proxy-Authorization "
                           b"headers in request records are replaced by \"*****\".\r\n"
                           b"operator: tests\r\nsite: loopback\r\n\r\n"
                           % int(recs[1].get("WARC-Target-URI").split(":")[2].split("/")[0]))
                       else ["warcinfo block %r" % recs[0].block])),
]

# The local file fills its disk while the record goes to another: the body
# is not archived, the run stops as for any full disk. The disk fills
# before the body's writing thread starts, or after.
for name, size in (("early", 256 * 1024), ("on_writing_thread", 3 * 1024 * 1024)):
    CASES.append(Case(
        "local_disk_full_while_archiving_" + name,
        ["--warc-file=out", "--no-warc-compression", "-O", "{disk.url}/big", "{web.url}/big"],
        skip=None if tmpfs_available() else "needs root to mount a small tmpfs",
        servers={"web": HttpServer(files={"/big": LARGE}), "disk": TmpfsMount(size)},
        status=3,
        stderr=[Contains("No space left on device"), Absent("saved [")],
        files={"out.warc": ANY},
        check=all_checks(archive(["warcinfo", "request GET /big"] + TAIL), partial_on_full_disk)))

# Start-up conflicts: command line, status, message.
CONFLICTS = [
    ("spider", ["--spider"], 1, "WARC output does not work with --spider.\n"),
    ("continue", ["-c"], 0,
     "WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
    ("start_pos", ["--start-pos=5"], 0,
     "WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
    ("timestamping", ["-N"], 0,
     "WARC output does not work with timestamping, timestamping will be disabled.\n"),
    ("no_clobber", ["-nc"], 0,
     "WARC output does not work with --no-clobber, --no-clobber will be disabled.\n"),
    ("dedup_without_digests", ["--no-warc-digests", "--warc-dedup=old.cdx"], 0,
     "Digests are disabled; WARC deduplication will not find duplicate records.\n"),
    ("dedup_index_missing", ["--warc-dedup=missing.cdx"], 1,
     "Could not read CDX file 'missing.cdx' for deduplication.\n"),
]


def no_range(raw):
    return b"Range:" not in raw or "Range asked: %r" % raw


# A partial local file: the run neither continues nor skips it, but fetches
# the whole document under a new name.
for name, extra_args, status, message in CONFLICTS:
    before = {"a.html": BODY[:5], "old.cdx": wr.CDX_HEADER + "\n"} if status == 0 else {}
    after = dict(before, **{"a.html.1": BODY, "out.warc.gz": ANY}) if status == 0 else {}
    CASES.append(Case(
        "conflict_" + name, ["--warc-file=out"] + extra_args + ["{web.url}/a.html"],
        servers={"web": HttpServer(routes=ok("/a.html"))},
        files_before=before,
        status=status,
        stderr=Contains(message),
        requests={"web": [no_range] if status == 0 else []},
        files=after))

if __name__ == "__main__":
    try:
        sys.exit(main(CASES))
    finally:
        unmount(FULL)
        shutil.rmtree(CERT_DIR, ignore_errors=True)
