"""An independent reader of WARC files and CDX indexes, written from the
file formats (WARC/1.0, gzip members with an "sl" extra field, the CDX
line layout) with the standard library only, sharing nothing with the
writer it judges.

    records, errors = read_warc(path)      # Record list, problems found
    errors += check_records(records)       # digests, ids, pairing
    lines, errors = read_cdx(path)         # header lines and CDX entries
    errors += check_cdx(lines, workdir)    # each entry against its record

Every function returns problems as texts instead of raising, so that one
case can report all of them."""

from __future__ import annotations

import base64
import gzip
import hashlib
import json
import os
import struct
import subprocess
import urllib.parse
import zlib
from dataclasses import dataclass, field
from typing import Optional

WARC_MAGIC = b"WARC/1.0\r\n"
CDX_HEADER = " CDX a b a m s k r M V g u"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
WARCIO = os.path.join(REPO, "tests", "node", "node_modules", ".bin", "warcio")


@dataclass
class Record:
    file: str
    offset: int               # where the record (or its gzip member) starts
    length: int               # bytes of the file it takes
    headers: list             # [(name, value)] in file order
    block: bytes
    member_sizes: Optional[tuple] = None  # (member size, record size) from the extra field

    def get(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def type(self) -> str:
        return self.get("WARC-Type") or ""

    def http_head(self) -> bytes:
        end = self.block.find(b"\r\n\r\n")
        return self.block[:end + 4] if end >= 0 else b""

    def http_status(self) -> Optional[int]:
        line = self.block.split(b"\r\n", 1)[0].split()
        return int(line[1]) if len(line) > 1 and line[1].isdigit() else None


def sha1_b32(data: bytes) -> str:
    return "sha1:" + base64.b32encode(hashlib.sha1(data).digest()).decode()


def parse_record(data: bytes, pos: int, where: str, errors: list):
    """One record at data[pos:]; returns (headers, block, end) or None."""
    if not data.startswith(WARC_MAGIC, pos):
        errors.append("%s: no WARC/1.0 line" % where)
        return None
    head_end = data.find(b"\r\n\r\n", pos)
    if head_end < 0:
        errors.append("%s: header block does not end" % where)
        return None
    headers = []
    for line in data[pos + len(WARC_MAGIC):head_end].split(b"\r\n"):
        name, sep, value = line.partition(b": ")
        if not sep or not name:
            errors.append("%s: malformed header line %r" % (where, line))
            return None
        if not value:
            errors.append("%s: header %s with an empty value" % (where, name.decode()))
        headers.append((name.decode(), value.decode("utf-8", "replace")))
    names = [h[0] for h in headers]
    if names[-1:] != ["Content-Length"] or names.count("Content-Length") != 1:
        errors.append("%s: Content-Length is not the last header once: %s" % (where, names))
        return None
    length = int(headers[-1][1])
    start = head_end + 4
    block = data[start:start + length]
    end = start + length
    if len(block) != length:
        errors.append("%s: block shorter than Content-Length %d" % (where, length))
        return None
    if data[end:end + 4] != b"\r\n\r\n":
        errors.append("%s: record does not end with CR LF CR LF" % where)
        return None
    return headers, block, end + 4


def read_members(raw: bytes, path: str, errors: list):
    """Yields (offset, member length, extra-field sizes, decompressed bytes)."""
    pos = 0
    while pos < len(raw):
        where = "%s@%d" % (os.path.basename(path), pos)
        if raw[pos:pos + 3] != b"\x1f\x8b\x08":
            errors.append("%s: not a gzip member" % where)
            return
        flags = raw[pos + 3]
        if flags != 4:
            errors.append("%s: gzip flags %#x, expected FEXTRA alone" % (where, flags))
            return
        xlen, = struct.unpack_from("<H", raw, pos + 10)
        extra = raw[pos + 12:pos + 12 + xlen]
        # A member of 4 GiB or more carries a "Kp" subfield in place of
        # the sizes, which no 32-bit field can hold.
        if xlen != 12 or extra[:4] not in (b"sl\x08\x00", b"Kp\x08\x00"):
            errors.append("%s: extra field %r is not the 12-byte 'sl' field" % (where, extra))
            return
        sizes = struct.unpack_from("<II", extra, 4)
        if extra[:2] == b"Kp":
            sizes = None
        d = zlib.decompressobj(-zlib.MAX_WBITS)
        body_start = pos + 12 + xlen
        out = d.decompress(raw[body_start:])
        if not d.eof:
            errors.append("%s: deflate data does not end" % where)
            return
        trailer_at = len(raw) - len(d.unused_data)
        crc, isize = struct.unpack_from("<II", raw, trailer_at)
        end = trailer_at + 8
        if crc != zlib.crc32(out) or isize != len(out) & 0xFFFFFFFF:
            errors.append("%s: gzip trailer does not match the data" % where)
        large = end - pos >= 1 << 32 or len(out) >= 1 << 32
        if sizes is None and not large:
            errors.append("%s: sizes left out of a member under 4 GiB" % where)
        elif sizes is not None and sizes != (end - pos, len(out)):
            errors.append("%s: extra field sizes %s, member is %d bytes holding %d"
                          % (where, sizes, end - pos, len(out)))
        yield pos, end - pos, sizes, out
        pos = end


def read_warc(path: str):
    """All records of one WARC file, compressed or not, with the problems
    found in its framing."""
    errors: list = []
    records: list = []
    with open(path, "rb") as f:
        raw = f.read()
    if path.endswith(".gz"):
        whole = b""
        for offset, length, sizes, data in read_members(raw, path, errors):
            where = "%s@%d" % (os.path.basename(path), offset)
            parsed = parse_record(data, 0, where, errors)
            if parsed is None:
                continue
            headers, block, end = parsed
            if end != len(data):
                errors.append("%s: more than one record in the member" % where)
            records.append(Record(path, offset, length, headers, block, sizes))
            whole += data
        # The members together are one ordinary gzip file too.
        try:
            if gzip.decompress(raw) != whole:
                errors.append("%s: gzip module reads other data" % path)
        except (OSError, EOFError) as e:
            errors.append("%s: gzip module refuses the file: %s" % (path, e))
    else:
        pos = 0
        while pos < len(raw):
            parsed = parse_record(raw, pos, "%s@%d" % (os.path.basename(path), pos), errors)
            if parsed is None:
                break
            headers, block, end = parsed
            records.append(Record(path, pos, end - pos, headers, block))
            pos = end
    return records, errors


REQUIRED = {
    "warcinfo": ["WARC-Type", "Content-Type", "WARC-Date", "WARC-Record-ID", "WARC-Filename"],
    "request": ["WARC-Type", "WARC-Target-URI", "Content-Type", "WARC-Date", "WARC-Record-ID",
                "WARC-Warcinfo-ID"],
    "response": ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To",
                 "WARC-Target-URI", "WARC-Date", "Content-Type"],
    "revisit": ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To",
                "WARC-Refers-To", "WARC-Profile", "WARC-Truncated", "WARC-Target-URI",
                "WARC-Date", "Content-Type"],
    "resource": ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Target-URI",
                 "WARC-Date", "Content-Type"],
    "metadata": ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Target-URI",
                 "WARC-Date", "Content-Type"],
}


def payload_of(rec: Record) -> Optional[bytes]:
    if rec.type in ("response", "revisit"):
        return rec.block[len(rec.http_head()):]
    if rec.type == "request":
        head = rec.http_head()
        return rec.block[len(head):] if len(rec.block) > len(head) else None
    return None


def check_records(records: list, digests: bool = True) -> list:
    """Per-record rules (types, header order, digests) and the links between
    records: each file opens with its warcinfo, every WARC-Warcinfo-ID names
    it, every response follows its request and names it."""
    errors = []
    ids = set()
    info_of_file = {}
    requests = {}
    for rec in records:
        where = "%s@%d (%s)" % (os.path.basename(rec.file), rec.offset, rec.type)
        rid = rec.get("WARC-Record-ID") or ""
        if not (rid.startswith("<urn:uuid:") and rid.endswith(">") and len(rid) == 47):
            errors.append("%s: record id %r" % (where, rid))
        if rid in ids:
            errors.append("%s: record id %s used twice" % (where, rid))
        ids.add(rid)
        names = [h[0] for h in rec.headers]
        wanted = REQUIRED.get(rec.type)
        if wanted is None:
            errors.append("%s: unknown type" % where)
            continue
        present = [n for n in names if n in wanted]
        if present != wanted:
            errors.append("%s: headers %s, expected in order %s" % (where, present, wanted))
        if rec.file not in info_of_file:
            if rec.type != "warcinfo":
                errors.append("%s: file does not start with warcinfo" % where)
            info_of_file[rec.file] = rid
        elif rec.type == "warcinfo":
            errors.append("%s: second warcinfo in one file" % where)
        elif rec.get("WARC-Warcinfo-ID") != info_of_file[rec.file]:
            errors.append("%s: WARC-Warcinfo-ID is not this file's warcinfo" % where)
        if rec.type == "warcinfo" and rec.get("WARC-Filename") != os.path.basename(rec.file):
            errors.append("%s: WARC-Filename %r" % (where, rec.get("WARC-Filename")))
        block_digest = rec.get("WARC-Block-Digest")
        payload_digest = rec.get("WARC-Payload-Digest")
        if not digests:
            if block_digest or payload_digest:
                errors.append("%s: digest headers with digests off" % where)
        else:
            if block_digest != sha1_b32(rec.block):
                errors.append("%s: block digest %s, computed %s"
                              % (where, block_digest, sha1_b32(rec.block)))
            payload = payload_of(rec)
            if rec.type == "revisit":
                pass  # the payload lies in the record referred to
            elif payload is None:
                if payload_digest:
                    errors.append("%s: payload digest without a payload" % where)
            elif payload_digest != sha1_b32(payload):
                errors.append("%s: payload digest %s, computed %s"
                              % (where, payload_digest, sha1_b32(payload)))
        if rec.type == "request":
            requests[rid] = rec
        if rec.type in ("response", "revisit"):
            req = requests.get(rec.get("WARC-Concurrent-To"))
            if req is None:
                errors.append("%s: WARC-Concurrent-To names no earlier request" % where)
            else:
                for h in ("WARC-Target-URI", "WARC-Date", "WARC-IP-Address"):
                    if req.get(h) != rec.get(h):
                        errors.append("%s: %s %r differs from its request's %r"
                                      % (where, h, rec.get(h), req.get(h)))
    return errors


def read_dir(workdir: str, digests: bool = True, only: Optional[list] = None):
    """Every WARC file of a run (sorted by name; only: exactly these), their
    records in file order and all problems found."""
    names = sorted(n for n in os.listdir(workdir) if n.endswith((".warc", ".warc.gz")))
    records, errors = [], []
    if only is not None:
        if not set(only) <= set(names):
            errors.append("WARC files %s, expected %s among them" % (names, only))
        names = [n for n in names if n in only]
    for n in names:
        recs, errs = read_warc(os.path.join(workdir, n))
        records += recs
        errors += errs
    errors += check_records(records, digests)
    return names, records, errors


def read_cdx(path: str):
    """(header line count, entries as field lists, problems)."""
    errors, entries, headers = [], [], 0
    with open(path, "rb") as f:
        for n, line in enumerate(f.read().split(b"\n")[:-1], 1):
            text = line.decode("utf-8", "replace")
            if text == CDX_HEADER:
                headers += 1
                continue
            fields = text.split(" ")
            if len(fields) != 11 or any(not x for x in fields):
                errors.append("%s line %d: %d fields: %r" % (path, n, len(fields), text))
                continue
            entries.append(fields)
    return headers, entries, errors


def check_cdx(entries: list, workdir: str) -> list:
    """Each entry points at the start of its response or revisit record (the
    gzip member for compressed files) and repeats its URL, date, status and
    payload digest; a revisit's media type is warc/revisit, and the M
    column carries the record's WARC-Truncated reason or "-"."""
    errors = []
    for fields in entries:
        url, date, url2, mime, status, digest, redirect, m, offset, name, rid = fields
        if os.path.basename(name) != name:
            errors.append("CDX %s: file column %r is not a file name alone" % (rid, name))
        path = os.path.join(workdir, name)
        records, errs = read_warc(path)
        errors += errs
        at = [r for r in records if r.offset == int(offset)]
        if not at:
            errors.append("CDX %s: no record starts at %s in %s" % (rid, offset, name))
            continue
        rec = at[0]
        wdate = (rec.get("WARC-Date") or "")
        # An FTP capture is a resource record: no HTTP status, and its
        # block is its payload.
        resource = url.startswith("ftp://")
        kind = "revisit" if mime == "warc/revisit" else "resource" if resource else "response"
        digest_header = "WARC-Block-Digest" if resource else "WARC-Payload-Digest"
        expect = {
            "record id": (rid, rec.get("WARC-Record-ID")),
            "type": (rec.type, kind),
            "url": (url, rec.get("WARC-Target-URI")),
            "url again": (url2, url),
            "date": (date, "".join(c for c in wdate if c.isdigit())),
            "status": (status, "-" if resource else str(rec.http_status())),
            "digest": (digest, (rec.get(digest_header) or "sha1:-")[5:]),
            "M": (m, "-" if rec.type == "revisit" else rec.get("WARC-Truncated") or "-"),
        }
        for what, (got, want) in expect.items():
            if got != want:
                errors.append("CDX %s: %s %r, record has %r" % (rid, what, got, want))
    return errors


def warcio_index(path: str):
    """warcio's index of the file as (offset, type, target URI) tuples, with
    the problems it reported (it exits 0 on some malformed files)."""
    proc = subprocess.run([WARCIO, "index", path], capture_output=True, timeout=120)
    errors = []
    if proc.returncode != 0 or proc.stderr.strip():
        errors.append("warcio index %s: status %d: %s"
                      % (path, proc.returncode, proc.stderr.decode(errors="replace")[-500:]))
    rows = []
    for line in proc.stdout.decode().splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            errors.append("warcio index %s: not JSON: %r" % (path, line))
            continue
        rows.append((int(j.get("offset", -1)), j.get("warc-type"), j.get("warc-target-uri")))
    return rows, errors


def compare_with_warcio(workdir: str, names: list, records: list) -> list:
    errors = []
    for n in names:
        path = os.path.join(workdir, n)
        rows, errs = warcio_index(path)
        errors += errs
        mine = [(r.offset, r.type, r.get("WARC-Target-URI")) for r in records if r.file == path]
        if rows != mine:
            errors.append("warcio lists %s\n  our reader %s" % (rows, mine))
    return errors


def compare_cdx_with_warcio(entries: list, workdir: str) -> list:
    """Each CDX entry against warcio's own index of the record at its
    offset: URL, date, media type (warc/revisit for revisits), status and
    digest; and every response and revisit that warcio finds is indexed."""
    errors = []
    files = sorted({e[9] for e in entries})
    theirs = {}
    for name in files:
        proc = subprocess.run([WARCIO, "cdx-index", "--format", "json", os.path.join(workdir, name)],
                              capture_output=True, timeout=120)
        if proc.returncode != 0:
            errors.append("warcio cdx-index %s: status %d" % (name, proc.returncode))
            continue
        for line in proc.stdout.decode().splitlines():
            j = json.loads(line)
            if j.get("url", "").startswith("metadata:"):
                continue
            theirs[(name, int(j["offset"]))] = j
    for e in entries:
        url, date, _, mime, status, digest, _, _, offset, name, rid = e
        j = theirs.pop((name, int(offset)), None)
        if j is None:
            errors.append("CDX %s: warcio indexes no record at %s in %s" % (rid, offset, name))
            continue
        got = (url, date, status, digest)
        # warcio gives a resource record no digest; check_cdx holds its
        # block digest against the record.
        theirs_digest = j.get("digest") or (digest if url.startswith("ftp://") else "-")
        want = (j.get("url"), j.get("timestamp"), str(j.get("status") or "-"), theirs_digest)
        if got != want:
            errors.append("CDX %s: %s, warcio has %s" % (rid, got, want))
        if mime != "-" and urllib.parse.unquote(mime) != j.get("mime"):
            errors.append("CDX %s: media type %r, warcio has %r" % (rid, mime, j.get("mime")))
    for (name, offset), j in sorted(theirs.items()):
        errors.append("%s@%d: warcio indexes %s %s, the CDX does not"
                      % (name, offset, j.get("mime"), j.get("url")))
    return errors
