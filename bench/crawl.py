#!/usr/bin/python3
"""Recursive retrieval benchmark on loopback, side by side with curl.

A generated site of 2,000 pages (4 KiB each, ten links per page, a style
sheet with an image, an image per page) is served by nginx from a tmpfs.
Three runs fetch the same URLs:

  kelm -r     the crawl, discovering the URLs by parsing every page
  kelm -i     Kelm fetching the same URLs from a list
  curl -K     curl fetching the same URLs from a list, in one process

each alternately for several rounds after a warm-up; medians of wall time,
CPU time and peak RSS are printed with the ratios. Then the crawl of a
generated 100,000-page site is measured for memory: its peak RSS over the
number of URLs it knew, against the same crawl of a 100-page site as the
base. With --syscalls, the two Kelm runs are also counted under strace -c:
the system calls per URL of each, where they differ (the crawl should make
no more per page than the list run). Nothing here is a pass/fail test.

    bench/crawl.py --kelm build/kelm [--rounds 5] [--pages 2000] [--big-pages 100000]
                   [--skip-memory] [--syscalls]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (run_measured, measure_in_turns, build_helpers, free_port, start_nginx)

LINKS_PER_PAGE = 10
PAGE_BYTES = 4096
IMAGES = 50


def page_name(i):
    return "p/%02d/%04d.html" % (i // 100, i) if i else "index.html"


def links_of(i, pages):
    """Ten distinct other pages, the next one always among them so that
    every page is reachable from the front page."""
    out = [(i + 1) % pages]
    k = 1
    while len(out) < LINKS_PER_PAGE:
        j = (i * 7919 + k * 104729) % pages
        k += 1
        if j != i and j not in out:
            out.append(j)
    return out


def relative(from_name, to_name):
    return os.path.relpath(to_name, os.path.dirname(from_name) or ".")


def make_site(docroot, pages, page_bytes, images):
    """Writes the site; returns the URL paths a crawl of it fetches."""
    os.makedirs(os.path.join(docroot, "img"), exist_ok=True)
    png = b"\x89PNG\r\n\x1a\n" + os.urandom(1024)
    paths = ["/" + page_name(i) for i in range(pages)]
    if images:
        with open(os.path.join(docroot, "style.css"), "w") as f:
            f.write("body { background: url(img/bg.png) }\n")
        for n in ["bg.png"] + ["i%02d.png" % j for j in range(images)]:
            with open(os.path.join(docroot, "img", n), "wb") as f:
                f.write(png)
        paths += ["/style.css", "/img/bg.png"] + ["/img/i%02d.png" % j for j in range(images)]
    for i in range(pages):
        name = page_name(i)
        head = ""
        body = ""
        if images:
            head = '<link rel="stylesheet" href="%s">' % relative(name, "style.css")
            body = '<img src="%s">' % relative(name, "img/i%02d.png" % (i % images))
        body += "".join('<p><a href="%s">page %d</a></p>\n' % (relative(name, page_name(j)), j)
                        for j in links_of(i, pages))
        text = "<html><head><title>%d</title>%s</head><body>\n%s" % (i, head, body)
        filler = max(0, page_bytes - len(text) - len("</body></html>\n") - 8)
        text += "<!--" + "x" * filler + "-->" + "</body></html>\n"
        full = os.path.join(docroot, name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    for dirpath, dirs, files in os.walk(docroot):
        os.chmod(dirpath, 0o755)
        for n in files:
            os.chmod(os.path.join(dirpath, n), 0o644)
    return paths


class Site:
    """nginx over a generated site in a tmpfs (/dev/shm)."""

    def __init__(self, root, name, pages, page_bytes, images):
        self.dir = tempfile.mkdtemp(prefix="kelm-crawl-%s-" % name, dir="/dev/shm")
        os.chmod(self.dir, 0o755)
        self.docroot = os.path.join(self.dir, "www")
        self.paths = make_site(self.docroot, pages, page_bytes, images)
        self.port = run.free_port()
        self.proc = run.start_nginx(os.path.join(root, "nginx-" + name), """
  types { text/html html; text/css css; image/png png; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:%d; root %s; }""" % (self.port, self.docroot), [self.port])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        run.stop_nginx(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def write_lists(root, site, out):
    plain = os.path.join(root, "urls.list")
    curl_cfg = os.path.join(root, "urls.curl")
    with open(plain, "w") as f, open(curl_cfg, "w") as g:
        for p in site.paths:
            f.write(site.url(p) + "\n")
            g.write('url = "%s"\noutput = "%s%s"\n' % (site.url(p), out, p))
    return plain, curl_cfg


def syscall_counts(argv, root, out, name):
    """Calls per system call of one run under strace -c."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    log = os.path.join(root, "strace-" + name)
    subprocess.run(["strace", "-f", "-c", "-o", log] + argv, cwd=out, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    counts = {}
    with open(log) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[3].isdigit() and not fields[-1].startswith("total"):
                counts[fields[-1]] = int(fields[3])
    return counts


def syscalls(clients, root, out, urls):
    if not shutil.which("strace"):
        print("\n  (no strace: system calls not counted)")
        return
    crawl = syscall_counts(clients["crawl"], root, out, "crawl")
    listed = syscall_counts(clients["kelm-i"], root, out, "list")
    print("\n== system calls per URL, crawl vs -i list (where they differ by 0.05 or more)")
    for name in sorted(set(crawl) | set(listed), key=lambda n: -crawl.get(n, 0)):
        a, b = crawl.get(name, 0) / urls, listed.get(name, 0) / urls
        if abs(a - b) >= 0.05:
            print("  %-12s crawl %6.2f  list %6.2f" % (name, a, b))
    print("  %-12s crawl %6.2f  list %6.2f" % (
        "all", sum(crawl.values()) / urls, sum(listed.values()) / urls))


def speed(args, root, out):
    site = Site(root, "speed", args.pages, PAGE_BYTES, IMAGES)
    try:
        plain, curl_cfg = write_lists(root, site, out)
        k = os.path.abspath(args.kelm)
        # The same URLs and the same tree: no robots file to ask for, no host
        # directory, the list run creating directories as the crawl does.
        clients = {
            "crawl": [k, "-q", "-r", "-l", "inf", "-nH", "-e", "robots=off", "-P", out,
                      site.url("/index.html")],
            "kelm-i": [k, "-q", "-x", "-nH", "-P", out, "-i", plain],
            "curl": ["curl", "-sf", "--create-dirs", "-K", curl_cfg],
        }
        if args.syscalls:
            syscalls(clients, root, out, len(site.paths))

        def show_warm_up(client, warm_up):
            # All three must have fetched the same set.
            if warm_up:
                got = sum(len(fs) for _, _, fs in os.walk(out))
                print("  warm-up: %-7s saved %d of %d URLs" % (client, got, len(site.paths)))

        results = run.measure_in_turns(clients, args.rounds, out, show_warm_up)
        print("\n== crawl of %d pages (%d URLs) vs the same URLs from a list" % (
            args.pages, len(site.paths)))
        med = run.print_medians(results)
        for peer in ("curl", "kelm-i"):
            print("  crawl/%-7s wall %s  cpu %s  rss %s" % (
                peer, run.fmt_ratio(med["crawl"][0], med[peer][0]),
                run.fmt_ratio(med["crawl"][1], med[peer][1]),
                run.fmt_ratio(med["crawl"][2], med[peer][2])))
    finally:
        site.close()


def memory(args, root, out):
    """Peak RSS of a crawl of a big site over the URLs it knew, the same
    crawl of a small site taken as the base."""
    print("\n== memory of a crawl: %d-page site (pages of 1 KiB, ten links each)" %
          args.big_pages)
    rss = {}
    for name, pages in (("small", 100), ("big", args.big_pages)):
        site = Site(root, name, pages, 1024, 0)
        try:
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            wall, cpu, peak, code = run.run_measured(
                [os.path.abspath(args.kelm), "-q", "-r", "-l", "inf", "-nH", "-e", "robots=off",
                 "-P", out, site.url("/index.html")], out, timeout=3600)
            saved = sum(len(fs) for _, _, fs in os.walk(out))
            rss[name] = (pages, peak, saved)
            print("  %-5s %6d pages  wall %7.2f s  peak rss %8d KiB  saved %d files%s" % (
                name, pages, wall, peak, saved, "" if code == 0 else "  (exit %d)" % code))
        finally:
            site.close()
            shutil.rmtree(out, ignore_errors=True)
    (small_pages, small_rss, _), (big_pages, big_rss, _) = rss["small"], rss["big"]
    per_url = (big_rss - small_rss) * 1024.0 / (big_pages - small_pages)
    print("  bytes per known URL: %.0f (target at most 1024)" % per_url)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pages", type=int, default=2000)
    ap.add_argument("--big-pages", type=int, default=100000)
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--syscalls", action="store_true")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    root = tempfile.mkdtemp(prefix="kelm-crawl-bench-")
    os.chmod(root, 0o755)
    out = tempfile.mkdtemp(prefix="kelm-crawl-out-", dir="/dev/shm")
    try:
        run.build_helpers(root)
        print("%s UTC; kelm %s; curl %s; %d rounds after a warm-up" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
            subprocess.run([args.kelm, "--version"], capture_output=True,
                           text=True).stdout.split("\n")[0],
            subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split()[1],
            args.rounds))
        speed(args, root, out)
        if not args.skip_memory:
            memory(args, root, out)
    finally:
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
