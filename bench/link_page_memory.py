#!/usr/bin/python3
"""Peak RSS of one crawl step over a page that is nothing but links.

Generates a 40 MB page of 2,000,000 links (`<a href=x000000001>`, 20 bytes
each), serves it with nginx on loopback from a tmpfs, and runs
`kelm -r -l1` over it with the links refused by --reject-regex (so the
crawl extracts and judges every link but fetches none), and
build/bench/kelm_html_scan on the same file (which holds the page twice).
Prints each peak and its ratio to the page size. Not a pass/fail test.

    bench/link_page_memory.py --build build [--kelm PROGRAM] [--links 2000000]
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402


def write_page(path, links):
    with open(path, "w") as f:
        f.write("<html><body>\n")
        step = 100000
        for start in range(0, links, step):
            f.write("".join("<a href=x%09d>\n" % n for n in range(start, min(links, start + step))))
        f.write("</body></html>\n")
    return os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--kelm", help="the program to measure (default: BUILD/kelm)")
    ap.add_argument("--links", type=int, default=2000000)
    args = ap.parse_args()
    kelm = os.path.abspath(args.kelm or os.path.join(args.build, "kelm"))
    scan = os.path.abspath(os.path.join(args.build, "bench", "kelm_html_scan"))
    root = tempfile.mkdtemp(prefix="kelm-linkmem-", dir="/dev/shm")
    os.chmod(root, 0o755)
    proc = None
    try:
        run.build_helpers(root)
        docroot = os.path.join(root, "www")
        os.makedirs(docroot)
        os.chmod(docroot, 0o755)
        page = os.path.join(docroot, "links.html")
        size = write_page(page, args.links)
        os.chmod(page, 0o644)
        mib = size / 1048576.0
        print("page: %d bytes (%.1f MiB), %d links, %.1f bytes per link" %
              (size, mib, args.links, size / float(args.links)))
        port = run.free_port()
        proc = run.start_nginx(os.path.join(root, "nginx"), """
  types { text/html html; }
  server { listen 127.0.0.1:%d; root %s; }""" % (port, docroot), [port])
        out = os.path.join(root, "out")
        os.makedirs(out)
        wall, _, peak, code = run.run_measured(
            [kelm, "-q", "-r", "-l1", "-nd", "-e", "robots=off", "--reject-regex", "x[0-9]",
             "-P", out, "http://127.0.0.1:%d/links.html" % port], out)
        print("kelm -r -l1:     peak rss %7.1f MiB = %.2f x the page  wall %.2f s%s" % (
            peak / 1024.0, peak / 1024.0 / mib, wall, "" if code == 0 else "  (exit %d)" % code))
        wall, _, peak, code = run.run_measured([scan, page, "1"], root)
        print("kelm_html_scan:  peak rss %7.1f MiB = %.2f x the page  wall %.2f s%s" % (
            peak / 1024.0, peak / 1024.0 / mib, wall, "" if code == 0 else "  (exit %d)" % code))
    finally:
        if proc:
            run.stop_nginx(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
