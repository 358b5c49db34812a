#!/usr/bin/python3
"""What WARC archiving costs: a large download of random bytes and one of
compressible HTML text, each run without WARC output, with uncompressed
WARC output and with compressed WARC output (and curl without WARC as the
peer), from nginx on loopback into a tmpfs; then the crawl of a generated
2,000-page site (bench/crawl.py's) the same three ways. Prints medians of
wall time, CPU time and peak RSS, the throughput in MB/s, the ratio to the
run without WARC beside the goal for it, the archive's size against the
body's and the CPU time compressing costs; for the crawl also the system
calls per URL of each way (under strace, once). Nothing here is a
pass/fail test.

    bench/warc.py --kelm build/kelm [--rounds 3] [--mib 1024] [--pages 2000]
                  [--only text|random|crawl]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402
import crawl  # noqa: E402

def write_corpus(path, mib):
    """HTML pages of words drawn from a synthetic vocabulary of a few
    thousand (a fixed seed), with numbers and links in between: text that
    deflate shrinks to about half."""
    import random
    rnd = random.Random(1)
    letters = "etaoinshrdlucmfwypvbgkqjxz"
    vocab = ["".join(rnd.choice(letters[:rnd.randint(8, 26)]) for _ in range(rnd.randint(2, 11)))
             for _ in range(5000)]
    with open(path, "wb") as f:
        written, n = 0, 0
        while written < mib << 20:
            words = " ".join(rnd.choice(vocab) if rnd.random() > 0.05 else str(rnd.randint(0, 99999))
                             for _ in range(300))
            page = ("<html><head><title>Page %d</title></head><body><h1>Page %d</h1>"
                    "<p>%s</p><a href=\"/page%d.html\">next</a></body></html>\n"
                    % (n, n, words, rnd.randint(0, 1 << 30))).encode()
            f.write(page)
            written += len(page)
            n += 1
        f.truncate(mib << 20)


class Fixture(bench.Fixture):
    def __init__(self, kelm, mib, keep):
        self.mib = mib
        # Two bodies in the docroot, and per run the file, the scratch copy
        # and the archive: the tmpfs is sized for three times the given size.
        super().__init__(kelm, mib * 2, keep)

    def make_files(self):
        chunk = os.urandom(1 << 20)
        with open(os.path.join(self.docroot, "random.bin"), "wb") as f:
            for _ in range(self.mib):
                f.write(chunk)
        write_corpus(os.path.join(self.docroot, "text.html"), self.mib)
        for name in os.listdir(self.docroot):
            os.chmod(os.path.join(self.docroot, name), 0o644)


def cases(fx):
    k = fx.kelm
    out = fx.out
    for name, path in (("random", "random.bin"), ("text", "text.html")):
        url = fx.url(path)
        dest = os.path.join(out, path)
        warc = ["--warc-file=" + os.path.join(out, "archive"), "--warc-tempdir=" + out]
        yield name, {
            "curl": ["curl", "-sf", "-o", dest, url],
            "no-warc": [k, "-q", "-O", dest, url],
            "warc": [k, "-q", "--no-warc-compression", "-O", dest] + warc + [url],
            "warc.gz": [k, "-q", "-O", dest] + warc + [url],
        }


def crawl_clients(kelm, site, out):
    """The crawl of bench/crawl.py, without and with WARC output."""
    k = os.path.abspath(kelm)
    base = [k, "-q", "-r", "-l", "inf", "-nH", "-e", "robots=off", "-P", out]
    warc = ["--warc-file=" + os.path.join(out, "archive"), "--warc-tempdir=" + out]
    url = site.url("/index.html")
    return {
        "no-warc": base + [url],
        "warc": base + ["--no-warc-compression"] + warc + [url],
        "warc.gz": base + warc + [url],
    }


# What archiving may cost: compressed capture of a large body within 5
# times the run without WARC, a crawl within 1.5 times.
GOALS = {"body": 5.0, "crawl": 1.5}


def crawl_case(args, root, out):
    site = crawl.Site(root, "warc", args.pages, crawl.PAGE_BYTES, crawl.IMAGES)
    try:
        clients = crawl_clients(args.kelm, site, out)
        results = bench.measure_in_turns(clients, args.rounds, out)
        print("\n== crawl of %d pages (%d URLs)" % (args.pages, len(site.paths)))
        print_results(results, None, {}, GOALS["crawl"])
        crawl_syscalls(clients, root, out, len(site.paths))
    finally:
        site.close()


def crawl_syscalls(clients, root, out, urls):
    """System calls per URL of each way, and what WARC output adds."""
    if not shutil.which("strace"):
        print("  (no strace: system calls not counted)")
        return
    per_url = {c: sum(crawl.syscall_counts(a, root, out, "warc-" + c).values()) / urls
               for c, a in clients.items()}
    base = per_url.get("no-warc", 0)
    print("  system calls per URL: " + ", ".join(
        "%s %.1f%s" % (c, n, " (+%.1f)" % (n - base) if c != "no-warc" else "")
        for c, n in per_url.items()))


def print_results(results, size_mb, sizes, goal=None):
    """Medians per client and their ratios to the run without WARC (the
    compressed run's beside the goal)."""
    med = {c: tuple(statistics.median(x[i] for x in ms) for i in range(3))
           for c, ms in results.items()}
    base = med.get("no-warc")
    for client, (wall, cpu, rss) in med.items():
        line = "  %-8s wall %7.3f s  cpu %7.3f s  rss %7d KiB" % (client, wall, cpu, rss)
        if size_mb:
            line += "  %7.0f MB/s" % (size_mb / wall if wall else 0)
        if base and client.startswith("warc"):
            line += "  x%.2f of no-warc" % (wall / base[0] if base[0] else 0)
            if goal and client == "warc.gz":
                line += " (goal x%.1f)" % goal
        if size_mb and sizes.get(client):
            line += "  archive %.1f%% of the body" % (100.0 * sizes[client] / (size_mb * 1e6))
        print(line)
    return med


def archive_size(out):
    return sum(os.path.getsize(os.path.join(out, n)) for n in os.listdir(out)
               if n.startswith("archive") and ".warc" in n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--pages", type=int, default=2000, help="pages of the crawled site")
    ap.add_argument("--only", help="run only the cases (random, text, crawl) whose name contains this")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    fx = Fixture(args.kelm, args.mib, args.keep)
    try:
        bench.build_helpers(fx.root)
        print("%s UTC; %d MiB bodies; %d rounds after a warm-up; load average %.1f" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime()), args.mib, args.rounds,
            os.getloadavg()[0]))
        size_mb = args.mib * 1048576 / 1e6
        for name, clients in cases(fx):
            if args.only and args.only not in name:
                continue
            clients = {c: a for c, a in clients.items() if shutil.which(a[0])}
            sizes = {}

            def note_size(client, _warm_up):
                sizes[client] = archive_size(fx.out)

            results = bench.measure_in_turns(clients, args.rounds, fx.out, note_size)
            print("\n== %d MiB of %s" % (args.mib, name))
            med = print_results(results, size_mb, sizes, GOALS["body"])
            if "warc" in med and "warc.gz" in med:
                # Deflating runs on every core beside the download: its cost
                # shows in CPU time more than in wall time.
                extra = med["warc.gz"][1] - med["warc"][1]
                print("  compression: %.1f s of CPU per GiB" % (extra * 1024 / args.mib))
        if not args.only or args.only in "crawl":
            crawl_case(args, fx.root, fx.out)
    finally:
        fx.close()


if __name__ == "__main__":
    main()
