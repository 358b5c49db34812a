#!/usr/bin/python3
"""Link extraction throughput beside parse5's tokenizer, on generated pages.

Generates a 10 MB page with 100,000 links (anchors, images, style sheets,
scripts, inline styles) with comments and scripts in between, and a
hostile page of 100,000 unclosed start tags followed by 100,000 unmatched
end tags. For each it runs build/bench/kelm_html_scan (the tag scanner
alone, and the whole link extraction with URL resolution) and parse5's
tokenizer under node (bench/parse5_scan.js) on the same file, one core
each, the two programs in turns, and prints the medians in MB/s with the
ratio Kelm/parse5, and Kelm's first extraction apart (the one a single run
makes). Not a pass/fail test.

    bench/html_links.py --build build [--rounds 7] [--turns 5] [--keep DIR]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
NODE = "/usr/bin/node"


def big_page(links=100000, size=10 * 1000 * 1000):
    """A page of about `size` bytes holding exactly `links` links."""
    rng = random.Random(1)
    blocks = []
    made = 0
    filler_words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do".split()
    while made < links:
        n = made
        kind = n % 10
        if kind < 5:
            blocks.append('<li class="item"><a href="/articles/%d/page-%d.html" title="Item %d">'
                          'Item %d</a></li>\n' % (n // 100, n, n, n))
        elif kind < 8:
            blocks.append("<p><img src='img/%d.png' alt=\"picture %d\" width=64 height=64>"
                          "</p>\n" % (n, n))
        elif kind == 8:
            blocks.append('<div style="background: url(bg/%d.jpg) no-repeat">x</div>\n' % n)
        else:
            blocks.append('<script src="js/m%d.js"></script>\n' % n)
        made += 1
        if n % 20 == 0:
            blocks.append("<!-- block %d: %s -->\n" % (n, " ".join(rng.choice(filler_words)
                                                                for _ in range(12))))
        if n % 50 == 0:
            blocks.append("<script>var s%d = \"<b>\" + %d; if (a < b && c > d) { x(); }"
                          "</script>\n" % (n, n))
    body = "".join(blocks)
    head = ('<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>bench</title>'
            '<link rel="stylesheet" href="/s.css"></head><body><ul>\n')
    tail = "</ul></body></html>\n"
    text = head + body
    # Plain text paragraphs to reach the size.
    para = "<p>" + " ".join(filler_words * 8) + "</p>\n"
    missing = size - len(text) - len(tail)
    if missing > 0:
        step = max(1, len(blocks) // (missing // len(para) + 1))
        out, extra = [], missing // len(para)
        for i, b in enumerate(blocks):
            out.append(b)
            if extra and i % step == 0:
                out.append(para)
                extra -= 1
        text = head + "".join(out)
    return (text + tail).encode("ascii")


def hostile_page(n=100000):
    return ("".join("<t%d>" % i for i in range(n)) +
            "".join("</u%d>" % i for i in range(n))).encode("ascii")


def figures(line):
    return dict(kv.split("=", 1) for kv in line.split())


def run(argv, env=None):
    out = subprocess.run(argv, capture_output=True, check=True, env=env, timeout=1200)
    return figures(out.stdout.decode().strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--turns", type=int, default=5,
                    help="runs of each program, in turns; the medians over them are printed")
    ap.add_argument("--keep", help="write the pages into this directory and keep them")
    args = ap.parse_args()
    scan = os.path.join(args.build, "bench", "kelm_html_scan")
    if not os.path.exists(scan):
        sys.exit("no %s: build with the benchmarks (scripts/build.sh does when the "
                 "benchmark library is installed)" % scan)
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C",
           "NODE_PATH": os.path.join(REPO, "tests", "node", "node_modules")}
    with tempfile.TemporaryDirectory(prefix="kelm-html-bench-") as tmp:
        where = args.keep or tmp
        os.makedirs(where, exist_ok=True)
        pages = [("10 MB page, 100,000 links", "big.html", big_page()),
                 ("hostile: 100,000 unclosed + 100,000 unmatched", "hostile.html",
                  hostile_page())]
        print("%-48s %10s %10s %10s %8s %8s" % ("page", "kelm scan", "kelm links", "parse5",
                                                  "scan/p5", "links/p5"))
        for title, name, data in pages:
            path = os.path.join(where, name)
            with open(path, "wb") as f:
                f.write(data)
            # taskset: one core each, as the figures are per core. The two
            # take turns, as a shared host may change a core's speed from one
            # process to the next.
            ks, kl, kf, ps = [], [], [], []
            for _ in range(args.turns):
                k = run(["taskset", "-c", "2", scan, path, str(args.rounds)])
                p = run(["taskset", "-c", "2", NODE, os.path.join(HERE, "parse5_scan.js"), path,
                         str(args.rounds)], env=env)
                ks.append(float(k["scan_mbps"]))
                kl.append(float(k["extract_mbps"]))
                kf.append(float(k["first_extract_mbps"]))
                ps.append(float(p["scan_mbps"]))
            mks, mkl, mps = statistics.median(ks), statistics.median(kl), statistics.median(ps)
            print("%-48s %7.1f MB/s %7.1f MB/s %5.1f MB/s %7.1fx %7.1fx" % (
                title, mks, mkl, mps, mks / mps, mkl / mps))
            print("    %d bytes, %s links, %s tags and attributes (parse5 %s)" % (
                len(data), k["links"], k["tags_and_attrs"], p["tags_and_attrs"]))
            print("    over %d turns: Kelm links %.1f-%.1f MB/s, parse5 %.1f-%.1f MB/s; Kelm's "
                  "first extraction, with its record pools still empty: median %.1f MB/s" % (
                      args.turns, min(kl), max(kl), min(ps), max(ps), statistics.median(kf)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
