#!/usr/bin/python3
"""Compressed transfers through a slow link, side by side with curl.

A generated site of 200 HTML pages of about 100 KiB (each links to the next
three) is served by nginx with gzip on, through /work/shared/tools/slowlink.py
(or SLOWLINK) at 20 Mbit/s and 50 ms round trip. Three runs fetch the same
pages:

  kelm        the crawl, -r, with the default --compression=auto
  kelm-none   the same crawl with --compression=none (no Accept-Encoding)
  curl        curl --compressed fetching the same URLs from a list, in one process

each alternately for several rounds after a warm-up. Printed: medians of wall
time, CPU time and peak RSS, the bytes that crossed the link (the relay's
count of the server's side), the ratios to curl, and the CPU that decoding
costs per decoded MB (crawls straight to nginx: CPU with decoding minus
without, over the site's size). Nothing here is a pass/fail test.

    bench/compressed.py --kelm build/kelm [--rounds 3] [--pages 200] [--rate 20M] [--rtt-ms 50]
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (run_measured, build_helpers, free_port, start_nginx, stop_nginx, fmt_ratio)

SLOWLINK = os.environ.get("SLOWLINK", "/work/shared/tools/slowlink.py")
PAGE_BYTES = 100 * 1024
WORDS = ["%s%d" % (w, n) for w in ("alpha", "bravo", "delta", "echo", "kilo", "lima", "oscar",
                                    "papa", "romeo", "sierra", "tango", "victor", "yankee")
         for n in range(60)]


def page_name(i):
    return "index.html" if i == 0 else "p%03d.html" % i


def make_site(docroot, pages):
    """Pages of text about as compressible as real HTML (gzip to about a
    third); returns the total size."""
    rnd = random.Random(40)
    total = 0
    for i in range(pages):
        links = "".join('<li><a href="%s">page %d</a></li>\n' % (page_name(j), j)
                        for j in range(i + 1, min(i + 4, pages)))
        parts = ["<!DOCTYPE html>\n<html><head><title>Page %d</title></head><body>\n"
                 "<ul>\n%s</ul>\n" % (i, links)]
        size = len(parts[0])
        while size < PAGE_BYTES:
            words = " ".join(rnd.choice(WORDS) for _ in range(12))
            line = '<p class="c%d" id="n%d">%s %d</p>\n' % (rnd.randrange(50), size, words,
                                                           rnd.randrange(1 << 30))
            parts.append(line)
            size += len(line)
        parts.append("</body></html>\n")
        data = "".join(parts).encode()
        path = os.path.join(docroot, page_name(i))
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        total += len(data)
    return total


def start_link(args, target_port, stats):
    proc = subprocess.Popen([sys.executable, SLOWLINK, "--listen", "127.0.0.1:0",
                             "--target", "127.0.0.1:%d" % target_port,
                             "--rtt-ms", str(args.rtt_ms), "--rate", args.rate,
                             "--seconds", "900", "--stats", stats],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "listening":
        proc.kill()
        raise SystemExit("slowlink did not start")
    return proc, int(line[1].rsplit(":", 1)[1])


def stop_link(proc, stats):
    proc.send_signal(signal.SIGINT)
    proc.wait(30)
    with open(stats) as f:
        return json.load(f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--rate", default="20M")
    ap.add_argument("--rtt-ms", type=float, default=50.0)
    args = ap.parse_args()
    if not os.path.exists(SLOWLINK):
        raise SystemExit("no %s (set SLOWLINK)" % SLOWLINK)
    root = tempfile.mkdtemp(prefix="kelm-bench-gz-")
    nginx = None
    try:
        run.build_helpers(root)
        docroot = os.path.join(root, "site")
        os.makedirs(docroot)
        os.chmod(root, 0o755)  # nginx's workers run as nobody
        site_bytes = make_site(docroot, args.pages)
        port = run.free_port()
        nginx = run.start_nginx(os.path.join(root, "nginx"), """
  gzip on; gzip_min_length 1;
  server { listen 127.0.0.1:%d; root %s; }""" % (port, docroot), [port])
        out = os.path.join(root, "out")
        k = os.path.abspath(args.kelm)
        stats = os.path.join(root, "link.json")
        print("%s UTC; %d pages, %d bytes; link %s bit/s, %.0f ms; %d rounds after a warm-up" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime()), args.pages, site_bytes, args.rate,
            args.rtt_ms, args.rounds))

        def argv(client, link_port):
            base = "http://127.0.0.1:%d/" % link_port
            crawl = [k, "-q", "-r", "-l", "inf", "-nd", "-e", "robots=off", "-P", out,
                     base + "index.html"]
            if client == "kelm":
                return crawl
            if client == "kelm-none":
                return crawl[:1] + ["--compression=none"] + crawl[1:]
            cfg = os.path.join(root, "urls.curl")
            with open(cfg, "w") as g:
                for i in range(args.pages):
                    g.write('url = "%s%s"\noutput = "%s/%s"\n' % (base, page_name(i), out,
                                                                 page_name(i)))
            return ["curl", "-sf", "--compressed", "-K", cfg]

        clients = ["kelm", "kelm-none", "curl"]
        results = {c: [] for c in clients}
        for rnd in range(args.rounds + 1):
            for client in clients:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                link, link_port = start_link(args, port, stats)
                try:
                    m = run.run_measured(argv(client, link_port), out)
                finally:
                    counts = stop_link(link, stats)
                saved = sum(os.path.getsize(os.path.join(d, f))
                            for d, _, fs in os.walk(out) for f in fs)
                if rnd == 0:
                    print("  warm-up: %-9s saved %d bytes (site %d)" % (client, saved, site_bytes))
                else:
                    results[client].append(m + (counts["bytes_down"],))
        print("\n== crawl of %d pages of ~100 KiB through %s bit/s, %.0f ms, nginx gzip on" % (
            args.pages, args.rate, args.rtt_ms))
        med = {}
        for client, ms in results.items():
            med[client] = tuple(statistics.median(x[i] for x in ms) for i in (0, 1, 2, 4))
            fails = sum(1 for x in ms if x[3] != 0)
            print("  %-9s wall %7.2f s  cpu %6.3f s  rss %7d KiB  wire %9d B%s" % (
                client, med[client][0], med[client][1], med[client][2], med[client][3],
                "  (%d failed runs)" % fails if fails else ""))
        for client in ("kelm", "kelm-none"):
            print("  %s/curl wall %s  wire %s" % (
                client, run.fmt_ratio(med[client][0], med["curl"][0]),
                run.fmt_ratio(med[client][3], med["curl"][3])))
        # The CPU of decoding, from crawls straight to nginx (no relay
        # sharing the machine), several times each.
        cpu = {"kelm": [], "kelm-none": []}
        for rnd in range(3 * args.rounds + 1):
            for client in cpu:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                m = run.run_measured(argv(client, port), out)
                if rnd > 0:
                    cpu[client].append(m[1])
        with_dec, without = (statistics.median(cpu[c]) for c in ("kelm", "kelm-none"))
        print("  loopback crawl cpu: %.3f s decoding, %.3f s not; decoding costs %.2f ms CPU per"
              " decoded MB" % (with_dec, without, 1000.0 * (with_dec - without) / (site_bytes / 1e6)))
    finally:
        if nginx:
            run.stop_nginx(nginx)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
