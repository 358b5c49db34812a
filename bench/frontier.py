#!/usr/bin/python3
"""A crawl shared by several workers through Redis, over a slow link.

nginx serves a generated site (bench/crawl.py's make_site) from a tmpfs
through /work/shared/tools/slowlink.py (or SLOWLINK), which delays every
byte by half the round trip; a redis-server of its own on a free loopback
port keeps the frontier. In turns after a warm-up round:

  single     kelm -r, one process, no frontier
  W workers  kelm -r --frontier=...: one seeding worker and W-1 joining it,
             all in one tree (for each W of --workers)
  WxP        with --layouts: W workers of --parallel=P each (the single
             process gets the first layout's P, and the ratios are to the
             first layout)

Medians of wall time are printed with the ratio to one frontier worker, and
the Redis requests per fetched URL (a script call is one) and the commands
they ran (from INFO commandstats): what the shared store costs. Nothing here is a pass/fail test.

    bench/frontier.py --kelm build/kelm [--rounds 3] [--rtt-ms 50] [--pages 500]
                      [--workers 1 2 4] [--parallel N] [--layouts 1x32 4x8]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crawl  # noqa: E402  (make_site)
import parallel  # noqa: E402  (Link: nginx behind the relay)
import run  # noqa: E402  (free_port, build_helpers)


class Redis:
    def __init__(self, root):
        self.port = run.free_port()
        d = os.path.join(root, "redis")
        os.makedirs(d, exist_ok=True)
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", d], stdout=subprocess.DEVNULL)
        for _ in range(400):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"PING\r\n")
                    if s.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                time.sleep(0.025)
        raise SystemExit("redis-server did not start")

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.port)] + list(args),
                              capture_output=True, text=True, timeout=60).stdout

    def commands(self):
        """(requests, commands) since start: what clients sent (a script call
        is one request), and every command run, those inside scripts too;
        redis-cli's INFO and HGET left out."""
        requests = commands = 0
        for line in self.cli("INFO", "commandstats").splitlines():
            if not line.startswith("cmdstat_") or line.startswith(("cmdstat_info", "cmdstat_hget:")):
                continue
            calls = int(line.split("calls=", 1)[1].split(",", 1)[0])
            commands += calls
            if line.startswith(("cmdstat_evalsha:", "cmdstat_eval:", "cmdstat_script",
                                "cmdstat_incr:", "cmdstat_auth:", "cmdstat_hset:")):
                requests += calls
        return requests, commands

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def run_workers(kelm, base, redis, name, workers, out, extra):
    """Seeder and joiners in one tree; wall seconds, the status, the exits."""
    front = "--frontier=redis://127.0.0.1:%d/%s" % (redis.port, name)
    argv = [kelm, "-q", "-r", "-l", "inf", "-nH", "-e", "robots=off"] + extra + [front]
    start = time.monotonic()
    procs = [subprocess.Popen(argv + [base], cwd=out, stdin=subprocess.DEVNULL)]
    # Joiners come once the crawl has a URL: before, they would find it done.
    while redis.cli("HGET", "kelm:%s:counts" % name, "queued").strip() in ("", "0"):
        if procs[0].poll() is not None:
            break
        time.sleep(0.005)
    procs += [subprocess.Popen(argv, cwd=out, stdin=subprocess.DEVNULL)
              for _ in range(workers - 1)]
    codes = [p.wait() for p in procs]
    wall = time.monotonic() - start
    status = json.loads(subprocess.run([kelm, front, "--frontier-status"], capture_output=True,
                                       text=True, timeout=60).stdout)
    return wall, status, codes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rtt-ms", type=int, default=50)
    ap.add_argument("--pages", type=int, default=500)
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    ap.add_argument("--parallel", type=int, default=0,
                    help="give each worker --parallel=N (when the program has it)")
    ap.add_argument("--layouts", nargs="+", default=[],
                    help="WxP: W workers of --parallel=P each, instead of --workers")
    args = ap.parse_args()
    kelm = os.path.abspath(args.kelm)
    # label -> (workers, parallel of each)
    layouts = {"%d workers" % w: (w, args.parallel) for w in args.workers}
    if args.layouts:
        layouts = {}
        for text in args.layouts:
            w, p = (int(n) for n in text.split("x"))
            layouts["%dx%d" % (w, p)] = (w, p)
        args.parallel = next(iter(layouts.values()))[1]
    extra = ["--parallel=%d" % args.parallel] if args.parallel else []
    baseline = "1 workers" if not args.layouts else next(iter(layouts))

    root = tempfile.mkdtemp(prefix="kelm-frontier-", dir="/dev/shm")
    os.chmod(root, 0o755)
    redis = link = None
    try:
        site_root = os.path.join(root, "site")
        paths = crawl.make_site(site_root, args.pages, crawl.PAGE_BYTES, crawl.IMAGES)
        link = parallel.Link(root, "frontier", site_root, args.rtt_ms)
        redis = Redis(root)
        base = link.url("/index.html")
        out = os.path.join(root, "out")
        walls = {"single": []}
        walls.update({label: [] for label in layouts})
        ops = {}
        for rnd in range(args.rounds + 1):
            for client in walls:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                if client == "single":
                    start = time.monotonic()
                    code = subprocess.call([kelm, "-q", "-r", "-l", "inf", "-nH", "-e",
                                            "robots=off"] + extra + [base], cwd=out)
                    wall = time.monotonic() - start
                    codes = [code]
                else:
                    w, p = layouts[client]
                    before = redis.commands()
                    wall, status, codes = run_workers(
                        kelm, base, redis, "r%d-%s" % (rnd, client.replace(" ", "")), w, out,
                        ["--parallel=%d" % p] if p else [])
                    after = redis.commands()
                    fetched = max(status["done"] + status["failed"], 1)
                    ops[client] = ((after[0] - before[0]) / fetched,
                                   (after[1] - before[1]) / fetched)
                if any(codes):
                    print("  [%s exited %s]" % (client, codes))
                if rnd == 0:
                    got = sum(len(fs) for _, _, fs in os.walk(out))
                    print("  warm-up: %-10s saved %d of %d URLs" % (client, got, len(paths)))
                else:
                    walls[client].append(wall)
        print("\n== crawl of a %d-page site (%d URLs), %d ms round trip%s" % (
            args.pages, len(paths), args.rtt_ms,
            ", --parallel=%d per worker" % args.parallel if args.parallel and not args.layouts
            else ""))
        one = statistics.median(walls[baseline]) if baseline in walls else None
        for client, ws in walls.items():
            med = statistics.median(ws)
            line = "  %-10s wall %7.2f s" % (client, med)
            if one:
                line += "  (%.2f times %s)" % (med / one, baseline)
            if client in ops:
                line += "  per URL: %.1f Redis requests, %.1f commands" % ops[client]
            print(line)
    finally:
        if redis:
            redis.close()
        if link:
            link.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
