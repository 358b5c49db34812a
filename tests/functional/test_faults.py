"""Faults during a download: connections that break off at many byte
offsets of a 1 MB body (points chosen by fixed seeds) and inside the head,
a server that stalls mid-body, a full disk, and signals arriving while the
body comes in. Every run must end with the file byte-identical to the
original, or with the right failure and the partial data kept."""

import hashlib
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Regex, main  # noqa: E402
from harness.faults import DroppingFile, TmpfsMount, seeded_cuts, tmpfs_available  # noqa: E402
from harness.http_server import Close, HttpServer, Reply  # noqa: E402

SIZE = 1 << 20
# Not periodic, so that a piece written at the wrong offset shows.
DATA = b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(SIZE // 32))
SHA = hashlib.sha256(DATA).hexdigest()
FAST = ["--waitretry=0", "--read-timeout=10"]


def sha_is(expected_sha):
    """File matcher: compares the sha256 of the content."""
    def check(result):
        path = os.path.join(result.workdir, "big")
        if not os.path.exists(path):
            return "no file big"
        with open(path, "rb") as f:
            got = f.read()
        if hashlib.sha256(got).hexdigest() != expected_sha:
            prefix = 0
            while prefix < min(len(got), SIZE) and got[prefix] == DATA[prefix]:
                prefix += 1
            return "big differs: %d bytes, first difference at %d" % (len(got), prefix)
        return None
    return check


def offsets_are(route, expected):
    def check(_servers):
        if route.offsets != expected:
            return "requests started at %r, expected %r" % (route.offsets, expected)
        return None
    return check


def drops_case(name, cuts, args=(), files_before=None, chunked=False, start=0):
    """One run against a server that breaks off at each cut in turn; kelm
    must resume every time from what it has and end with the whole file."""
    route = DroppingFile(DATA, cuts, chunked=chunked)
    # Where each request starts: the local size before it.
    expected, at = [], start
    for cut in cuts:
        expected.append(at)
        if not chunked:
            at += max(cut, 0)
        else:
            at = None  # chunked framing: offsets follow the wire, not checked
            break
    if at is not None:
        expected.append(at)
    return Case(name, list(FAST) + list(args) + ["{web.url}/big"],
                servers={"web": HttpServer(routes={"/big": route})},
                files_before=files_before or {},
                requests=offsets_are(route, expected) if not chunked else None,
                check=sha_is(SHA),
                stderr=[Contains("'big' saved"), Absent("ERROR")],
                timeout=120)


def seeded_drops(seed, n, args=(), files_before=None, start=0):
    return drops_case("drops_seed_%d%s" % (seed, "_continue" if start else ""),
                      seeded_cuts(seed, n, SIZE - start), args, files_before, start=start)


def head_drops():
    # Breaks inside the head: mid status line, mid header, just before the
    # empty line. A cut-off head must never pass for a complete one.
    return drops_case("drops_inside_head", [-40, -25, -3, -1, -2, 1000], args=[])


def chunked_drops():
    cuts = seeded_cuts(7, 12, SIZE)
    return drops_case("drops_chunked_seed_7", cuts, chunked=True)


def stall_case():
    # The first answer stops after 300000 bytes and holds the connection:
    # the read time-out ends it and the next try continues with Range. (A
    # few seconds: the bytes before the stall must never reach it, however
    # busy the machine.)
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SIZE
    rest = DATA[300000:]
    second = (b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 300000-%d/%d\r\n"
              b"Content-Length: %d\r\n\r\n" % (SIZE - 1, SIZE, len(rest))) + rest

    def check_range(raw):
        return b"\r\nRange: bytes=300000-\r\n" in raw or "no Range in %r" % raw[:300]
    return Case("stall_ended_by_read_timeout_and_resumed",
                ["--waitretry=0", "--read-timeout=3", "{web.url}/big"],
                servers={"web": HttpServer(routes={"/big": [
                    Reply(raw=head + DATA[:300000], hold=True), Reply(raw=second)]})},
                requests={"web": ["GET /big HTTP/1.1", check_range]},
                check=sha_is(SHA),
                stderr=[Contains("Read error at byte 300000/%d" % SIZE), Contains("'big' saved")],
                timeout=60)


def full_disk_cases():
    cases = []
    if tmpfs_available():
        disk = TmpfsMount(256 * 1024)

        def partial_kept(result):
            files = disk.files()
            if list(files) != ["big"]:
                return "files on the full disk: %r" % sorted(files)
            got = files["big"]
            if not got or len(got) >= SIZE or DATA[:len(got)] != got:
                return "partial file is not a prefix of the data (%d bytes)" % len(got)
            return None
        cases.append(Case("full_disk_tmpfs_exit_3_partial_kept",
                          FAST + ["--tries=3", "-O", "{disk.url}/big", "{web.url}/big"],
                          servers={"web": HttpServer(files={"/big": DATA}), "disk": disk},
                          status=3,
                          stderr=[Regex(r"No space left on device"), Absent("saved ["),
                                  Absent("Retrying")],
                          check=partial_kept, files={}))
    cases.append(Case("full_disk_dev_full_exit_3",
                      FAST + ["-O", "/dev/full", "{web.url}/big"],
                      servers={"web": HttpServer(files={"/big": DATA})},
                      status=3,
                      stderr=[Contains("No space left on device"), Absent("saved [")],
                      files={}))
    return cases


def signals_case(name, signals):
    # The body trickles in slowly enough for the signals to land mid-body.
    def during(ctx):
        deadline = time.monotonic() + 20
        # The handlers are in place once the request went out; a signal
        # before that would test the start-up, not the download.
        while (ctx.proc.poll() is None and not ctx.servers["web"].requests and
               time.monotonic() < deadline):
            time.sleep(0.005)
        sent = 0
        while ctx.proc.poll() is None and time.monotonic() < deadline and sent < 40:
            time.sleep(0.02)
            try:
                ctx.proc.send_signal(signals[sent % len(signals)])
            except ProcessLookupError:
                break
            sent += 1
    small = DATA[:64 * 1024]
    small_sha = hashlib.sha256(small).hexdigest()

    def check(result):
        path = os.path.join(result.workdir, "big")
        if not os.path.exists(path):
            return "no file big"
        with open(path, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != small_sha:
                return "big differs from the original"
        return None
    # SIGUSR1 moves the messages into kelm-log: it may or may not exist.
    return Case(name, ["--waitretry=0", "{web.url}/big"],
                servers={"web": HttpServer(routes={"/big": Reply(body=small, trickle=2048,
                                                                 pause=0.01)})},
                during=during, check=check, status=0, timeout=60)


def reset_during_upload_case():
    # The server resets each connection without reading: writing the request
    # body then fails with EPIPE or ECONNRESET, which must be a failed try,
    # not the end of the process by SIGPIPE. A failed request write is a
    # network failure (status 4), not a local file error. The body is larger
    # than the send buffer (4 MiB at most here) and the receive window of a
    # socket nobody reads together, so the write cannot finish before the
    # reset however late the server gets to it.
    return Case("reset_during_upload_is_a_failed_try_not_sigpipe",
                ["--waitretry=0", "--tries=2", "--body-file=up", "--method=PUT",
                 "{web.url}/up"],
                servers={"web": HttpServer(scripts=[[Close(reset=True)], [Close(reset=True)]])},
                files_before={"up": DATA * 16},
                status=4, files={"up": DATA * 16},
                stderr=[Contains("Failed writing HTTP request: "), Contains("Retrying."),
                        Contains("Giving up.")],
                timeout=60)


CASES = [
    seeded_drops(1, 18),
    seeded_drops(2, 18),
    seeded_drops(3, 18),
    seeded_drops(4, 12, args=["-c"], files_before={"big": DATA[:123457]}, start=123457),
    seeded_drops(5, 12, args=["-c", "--tries=0"], files_before={"big": DATA[:SIZE - 4096]},
                 start=SIZE - 4096),
    head_drops(),
    chunked_drops(),
    stall_case(),
    reset_during_upload_case(),
    *full_disk_cases(),
    signals_case("sigwinch_and_sigpipe_mid_body_do_not_end_the_run",
                 [signal.SIGWINCH, signal.SIGPIPE]),
    signals_case("sigusr1_mid_body_does_not_end_the_run", [signal.SIGUSR1, signal.SIGWINCH]),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
