"""Fault injection for functional tests: replies that break off at chosen
byte offsets, and fixtures that make the local disk fail.

  DroppingFile(data, cuts)        a route (callable Request -> Reply) serving
                                  `data` with Range support; the k-th request
                                  is cut after cuts[k] body bytes (None or a
                                  missing item: complete). A negative cut
                                  breaks off inside the head, that many bytes
                                  before its end. With chunked=True a cut
                                  counts wire bytes after the head, so it
                                  falls in data and in framing alike.
  seeded_cuts(seed, n, size)      n cut points for a body of `size` bytes,
                                  reproducible from the seed.
  TmpfsMount(size)                a fixture (server protocol: start/stop) that
                                  mounts a tmpfs of `size` bytes; `.path`.
  tmpfs_available()               whether this process may mount one.

Only the standard library is used.
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
import tempfile
from typing import Optional

from .http_server import Reply


def seeded_cuts(seed: int, n: int, size: int) -> list:
    """n offsets at which successive connections break off, each relative to
    where that connection starts: the remaining length shrinks as the
    transfer advances, so every offset stays inside the body."""
    rng = random.Random(seed)
    cuts = []
    done = 0
    for _ in range(n):
        remaining = size - done
        if remaining <= 1:
            break
        # Mostly small steps, now and then a long one, so that the points
        # spread over the whole body; 0 breaks off right after the head.
        choice = rng.random()
        if choice < 0.1:
            cut = 0
        elif choice < 0.2:
            cut = 1
        else:
            cut = rng.randrange(1, max(2, min(remaining, 2 * size // n)))
        cut = min(cut, remaining - 1)
        cuts.append(cut)
        done += cut
    return cuts


def _range_start(req) -> int:
    value = req.header("Range") or ""
    if value.startswith("bytes=") and value.endswith("-"):
        try:
            return int(value[6:-1])
        except ValueError:
            return 0
    return 0


class DroppingFile:
    """Route callable; see the module comment. `offsets` records the start
    offset of every request, in order."""

    def __init__(self, data: bytes, cuts: list, chunked: bool = False, chunk_size: int = 4096):
        self.data = data
        self.cuts = list(cuts)
        self.chunked = chunked
        self.chunk_size = chunk_size
        self.offsets: list = []

    def _encode(self, start: int) -> tuple:
        """The whole reply from start on, and the length of its head."""
        body = self.data[start:]
        total = len(self.data)
        if start:
            status = "206 Partial Content"
            extra = "Content-Range: bytes %d-%d/%d\r\n" % (start, total - 1, total)
        else:
            status, extra = "200 OK", ""
        if self.chunked:
            head = ("HTTP/1.1 %s\r\n%sTransfer-Encoding: chunked\r\n\r\n" % (status, extra)).encode()
            out = bytearray()
            for i in range(0, len(body), self.chunk_size):
                piece = body[i:i + self.chunk_size]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
            return head + bytes(out), len(head)
        head = ("HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n" % (status, extra, len(body))).encode()
        return head + body, len(head)

    def __call__(self, req) -> Reply:
        start = _range_start(req)
        k = len(self.offsets)
        self.offsets.append(start)
        wire, head_len = self._encode(start)
        cut: Optional[int] = self.cuts[k] if k < len(self.cuts) else None
        if cut is None:
            return Reply(raw=wire)
        end = head_len + cut if cut >= 0 else max(0, head_len + cut)
        return Reply(raw=wire[:end], close=True)


def tmpfs_available() -> bool:
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    probe = tempfile.mkdtemp(prefix="kelm-tmpfs-probe-")
    try:
        ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            subprocess.run(["umount", probe], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return ok
    finally:
        os.rmdir(probe)


class TmpfsMount:
    """A small file system that fills up: mounted at start(), unmounted and
    removed at stop(). Follows the server protocol so a case can list it in
    `servers` (host/port are dummies, `requests` stays empty)."""

    def __init__(self, size: int):
        self.size = size
        self.path = ""
        self.host = "127.0.0.1"
        self.port = 0
        self.url = ""
        self.requests: list = []
        self.snapshot: dict = {}  # the files at stop(), for the checks
        self._mounted = False

    def start(self):
        self.path = tempfile.mkdtemp(prefix="kelm-full-disk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.size, "tmpfs", self.path],
                       check=True)
        self._mounted = True
        self.url = self.path
        return self

    def stop(self):
        if self._mounted:
            self.snapshot = self.files()
            subprocess.run(["umount", self.path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self._mounted = False
        if self.path and os.path.isdir(self.path):
            shutil.rmtree(self.path, ignore_errors=True)

    def files(self) -> dict:
        """name -> bytes of every file in the mount (after stop(): as it
        was then)."""
        if not self._mounted:
            return dict(self.snapshot)
        out = {}
        for name in sorted(os.listdir(self.path)):
            with open(os.path.join(self.path, name), "rb") as f:
                out[name] = f.read()
        return out
