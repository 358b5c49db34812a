#!/usr/bin/python3
"""One large file over several connections, side by side with aria2c.

nginx serves one generated file from a tmpfs through /work/shared/tools/slowlink.py
(or SLOWLINK), a relay that delays every byte by half the round trip and caps
the rate. Two links:

  per-connection cap   --rate per connection (default 100M bits/s): what
                       per-connection shaping or a long fat link does; K
                       connections can carry K times one
  shared cap           --total-rate over all connections: more connections
                       cannot go faster, and must not go slower

Clients: kelm --segments=K, aria2c -x K -s K, and one stream (kelm, curl).
Each run gets a fresh relay, whose closing counts give the bytes that came
over the wire (response heads included); they are printed as a ratio to the
file's size. Clients run in turns after a warm-up round; medians of wall
time, CPU and peak RSS are printed with the ratios to aria2c and to one
stream, and the limit (the file at K times the cap, plus the two round trips
of a new connection). Nothing here is a pass/fail test.

    bench/segments.py --kelm build/kelm [--mib 32] [--segments 4] [--rounds 3]
                      [--rtt-ms 50] [--rate 100M]
The figure of the issue: --mib 200.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (run_measured, start_nginx, free_port, fmt_ratio)

SLOWLINK = os.environ.get("SLOWLINK", "/work/shared/tools/slowlink.py")


def make_file(path, size):
    """Incompressible bytes (a seeded stream), written once."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)


class Relay:
    """One slowlink in front of nginx, for one run."""

    def __init__(self, root, target_port, args, shared):
        self.stats = os.path.join(root, "relay-stats.json")
        if os.path.exists(self.stats):
            os.unlink(self.stats)
        cap = ["--total-rate", args.rate] if shared else ["--rate", args.rate]
        self.proc = subprocess.Popen(
            [sys.executable, SLOWLINK, "--listen", "127.0.0.1:0",
             "--target", "127.0.0.1:%d" % target_port, "--rtt-ms", str(args.rtt_ms),
             "--seconds", "900", "--stats", self.stats] + cap,
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            self.proc.kill()
            raise SystemExit("slowlink did not start")
        self.port = int(line[1].rsplit(":", 1)[1])

    def close(self):
        """Stops the relay; returns its counts."""
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        try:
            with open(self.stats) as f:
                return json.loads(f.read())
        except (OSError, ValueError):
            return {}


def clients(args, url):
    k = str(args.segments)
    return {
        "kelm-%s" % k: [os.path.abspath(args.kelm), "-q", "--segments=" + k, url],
        "aria2c": ["aria2c", "-q", "-x", k, "-s", k, "-k", "1M", "--file-allocation=none",
                   "--allow-overwrite=true", "--auto-file-renaming=false", url],
        "kelm-1": [os.path.abspath(args.kelm), "-q", url],
        "curl-1": ["curl", "-s", "-o", "big.bin", url],
    }


def measure(args, root, nginx_port, shared, size):
    """Every client in turns, each run over a fresh relay: (wall, cpu, rss,
    failed) and wire bytes per file byte, by client."""
    out = os.path.join(root, "out")
    results, wire = {}, {}
    for rnd in range(args.rounds + 1):
        for name in clients(args, "").keys():
            relay = Relay(root, nginx_port, args, shared)
            argv = clients(args, "http://127.0.0.1:%d/big.bin" % relay.port)[name]
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            m = run.run_measured(argv, out)
            stats = relay.close()
            path = os.path.join(out, "big.bin")
            ok = m[3] == 0 and os.path.exists(path) and os.path.getsize(path) == size
            if rnd == 0:
                continue  # the warm-up round
            results.setdefault(name, []).append(m if ok else m[:3] + (1,))
            wire.setdefault(name, []).append(stats.get("bytes_down", 0) / size)
    return results, wire


def report(title, results, wire, limit, segments):
    print(title)
    med = {}
    for name, ms in results.items():
        med[name] = tuple(statistics.median(x[i] for x in ms) for i in range(3))
        fails = sum(1 for x in ms if x[3] != 0)
        print("  %-8s wall %7.3f s  cpu %6.3f s  rss %7d KiB  wire %.4f x file%s" % (
            name, med[name][0], med[name][1], med[name][2], statistics.median(wire[name]),
            "  (%d failed runs)" % fails if fails else ""))
    k = "kelm-%d" % segments
    print("  kelm-%d / aria2c: %s   kelm-%d / kelm-1: %s   kelm-%d / limit %.3f s: %s" % (
        segments, run.fmt_ratio(med[k][0], med["aria2c"][0]), segments,
        run.fmt_ratio(med[k][0], med["kelm-1"][0]), segments, limit,
        run.fmt_ratio(med[k][0], limit)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--mib", type=int, default=32, help="file size (the issue's figure: 200)")
    ap.add_argument("--segments", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rtt-ms", type=float, default=50.0)
    ap.add_argument("--rate", default="100M", help="bits per second, per connection or shared")
    ap.add_argument("--only", choices=["per-connection", "shared"])
    args = ap.parse_args()
    for tool in ("aria2c", "curl"):
        if not shutil.which(tool):
            raise SystemExit("%s is not installed" % tool)
    size = args.mib << 20
    unit = {"k": 1e3, "M": 1e6, "G": 1e9}.get(args.rate[-1])
    rate = (float(args.rate[:-1]) * unit if unit else float(args.rate)) / 8  # bytes/s
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = tempfile.mkdtemp(prefix="kelm-bench-segments-", dir=shm)
    try:
        docroot = os.path.join(root, "www")
        os.makedirs(docroot)
        make_file(os.path.join(docroot, "big.bin"), size)
        os.chmod(root, 0o755)
        os.chmod(docroot, 0o755)
        os.chmod(os.path.join(docroot, "big.bin"), 0o644)
        run.build_helpers(root)
        port = run.free_port()
        nginx = run.start_nginx(os.path.join(root, "nginx"), """
  default_type application/octet-stream;
  server { listen 127.0.0.1:%d; root %s; }""" % (port, docroot), [port])
        try:
            rtt = args.rtt_ms / 1000.0
            print("%d MiB, %d segments, %s bits/s, %.0f ms round trip, medians of %d rounds" % (
                args.mib, args.segments, args.rate, args.rtt_ms, args.rounds))
            if args.only != "shared":
                res, wire = measure(args, root, port, False, size)
                report("per-connection cap:", res, wire, 2 * rtt + size / (rate * args.segments),
                       args.segments)
            if args.only != "per-connection":
                res, wire = measure(args, root, port, True, size)
                report("shared cap:", res, wire, 2 * rtt + size / rate, args.segments)
        finally:
            nginx.terminate()
            nginx.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
