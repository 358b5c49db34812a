#!/usr/bin/python3
"""Several connections at once over a slow link, side by side with curl and aria2c.

nginx serves generated files from a tmpfs through /work/shared/tools/slowlink.py
(or SLOWLINK), a relay that delays every byte by half the round trip. Two jobs,
each at every --rtt-ms given (default 50 and 200):

  list    200 files of 4 KiB from a URL list:
            kelm --parallel=N -i LIST, curl --parallel --parallel-max N -K CONFIG,
            aria2c -j N -i LIST, and kelm one at a time (--parallel=1)
  crawl   a 500-page site (4 KiB pages, ten links each, a style sheet and 50
          images): kelm -r --parallel=N discovering the URLs, against curl
          --parallel --parallel-max N handed the same URL list

Clients run in turns (A B C A B C ...) after a warm-up round; medians of wall
time, CPU time and peak RSS are printed with the ratios to the peers and the
limit of the job: the round trips it needs with N connections (requests / N,
plus the round trip each new connection costs). The CPU per URL of Kelm with N
connections is printed against one connection. Nothing here is a pass/fail test.

    bench/parallel.py --kelm build/kelm [--rounds 5] [--jobs 8] [--rtt-ms 50 200]
                      [--files 200] [--pages 500] [--no-sequential]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crawl  # noqa: E402  (make_site)
import run  # noqa: E402  (run_measured, measure_in_turns, print_medians, fmt_ratio, start_nginx)

SLOWLINK = os.environ.get("SLOWLINK", "/work/shared/tools/slowlink.py")
FILE_BYTES = 4096


class Link:
    """nginx over a docroot in a tmpfs, behind a slowlink relay."""

    def __init__(self, root, name, docroot, rtt_ms):
        self.port = run.free_port()
        self.nginx = run.start_nginx(os.path.join(root, "nginx-%s-%d" % (name, rtt_ms)), """
  types { text/html html; text/css css; image/png png; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:%d; root %s; }""" % (self.port, docroot), [self.port])
        self.relay = subprocess.Popen(
            [sys.executable, SLOWLINK, "--listen", "127.0.0.1:0",
             "--target", "127.0.0.1:%d" % self.port, "--rtt-ms", str(rtt_ms),
             "--seconds", "3600", "--stats", os.path.join(root, "relay-%s-%d.json" % (name, rtt_ms))],
            stdout=subprocess.PIPE, text=True)
        line = self.relay.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            self.close()
            raise SystemExit("slowlink did not start")
        self.relay_port = int(line[1].rsplit(":", 1)[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.relay_port, path)

    def close(self):
        if self.relay.poll() is None:
            self.relay.send_signal(signal.SIGINT)
            try:
                self.relay.wait(30)
            except subprocess.TimeoutExpired:
                self.relay.kill()
        run.stop_nginx(self.nginx)


def make_files(docroot, count):
    os.makedirs(os.path.join(docroot, "f"), exist_ok=True)
    paths = []
    for i in range(count):
        path = "/f/%04d.bin" % i
        with open(docroot + path, "wb") as f:
            f.write(os.urandom(FILE_BYTES))
        os.chmod(docroot + path, 0o644)
        paths.append(path)
    os.chmod(os.path.join(docroot, "f"), 0o755)
    return paths


def write_lists(root, name, link, paths, out):
    """A plain list (Kelm, aria2c) and a curl config saving into out by path."""
    plain = os.path.join(root, name + ".list")
    curl_cfg = os.path.join(root, name + ".curl")
    with open(plain, "w") as f, open(curl_cfg, "w") as g:
        for p in paths:
            f.write(link.url(p) + "\n")
            g.write('url = "%s"\noutput = "%s%s"\n' % (link.url(p), out, p))
    return plain, curl_cfg


def limit_seconds(requests, jobs, rtt_ms):
    """Round trips of the job with `jobs` connections: one per request each
    connection serves, and one for setting each connection up."""
    trips = -(-requests // jobs) + 1
    return trips, trips * rtt_ms / 1000.0


def report(title, results, kelm, peers, requests, jobs, rtt_ms):
    print("\n== %s, %d ms round trip, %d requests" % (title, rtt_ms, requests))
    med = run.print_medians(results)
    for peer in peers:
        if peer in med:
            print("  %s/%-8s wall %s  cpu %s  rss %s" % (
                kelm, peer, run.fmt_ratio(med[kelm][0], med[peer][0]),
                run.fmt_ratio(med[kelm][1], med[peer][1]),
                run.fmt_ratio(med[kelm][2], med[peer][2])))
    trips, secs = limit_seconds(requests, jobs, rtt_ms)
    print("  limit: %d round trips = %.2f s with %d connections; %s at %.2f times it" % (
        trips, secs, jobs, kelm, med[kelm][0] / secs))
    return med


def cpu_per_url(med, parallel, sequential, requests):
    if sequential in med:
        a, b = med[parallel][1] / requests, med[sequential][1] / requests
        print("  cpu per URL: %s %.2f ms, %s %.2f ms (%s times)" % (
            parallel, a * 1000, sequential, b * 1000, run.fmt_ratio(a, b)))


def list_job(args, root, docroot, paths, rtt_ms, out):
    link = Link(root, "list", docroot, rtt_ms)
    try:
        plain, curl_cfg = write_lists(root, "files-%d" % rtt_ms, link, paths, out)
        k = os.path.abspath(args.kelm)
        n = str(args.jobs)
        clients = {
            "kelm": [k, "-q", "-x", "-nH", "--parallel=" + n, "-i", plain],
            "curl": ["curl", "-sf", "--create-dirs", "--parallel", "--parallel-max", n,
                     "-K", curl_cfg],
        }
        if shutil.which("aria2c"):
            clients["aria2c"] = ["aria2c", "-q", "-j", n, "-x", "1", "--allow-overwrite=true",
                                 "--auto-file-renaming=false", "-d", out, "-i", plain]
        if args.sequential:
            clients["kelm-1"] = [k, "-q", "-x", "-nH", "--parallel=1", "-i", plain]
        results = run.measure_in_turns(clients, args.rounds, out)
        med = report("%d files of %d KiB from a list" % (len(paths), FILE_BYTES // 1024),
                     results, "kelm", ["curl", "aria2c", "kelm-1"], len(paths), args.jobs,
                     rtt_ms)
        cpu_per_url(med, "kelm", "kelm-1", len(paths))
    finally:
        link.close()


def crawl_job(args, root, docroot, paths, rtt_ms, out):
    link = Link(root, "crawl", docroot, rtt_ms)
    try:
        _, curl_cfg = write_lists(root, "site-%d" % rtt_ms, link, paths, out)
        k = os.path.abspath(args.kelm)
        n = str(args.jobs)
        crawl_argv = [k, "-q", "-r", "-l", "inf", "-nH", "-e", "robots=off"]
        clients = {
            "crawl": crawl_argv + ["--parallel=" + n, link.url("/index.html")],
            "curl": ["curl", "-sf", "--create-dirs", "--parallel", "--parallel-max", n,
                     "-K", curl_cfg],
        }
        if args.sequential:
            clients["crawl-1"] = crawl_argv + ["--parallel=1", link.url("/index.html")]

        def check(client, warm_up):
            if warm_up:
                got = sum(len(fs) for _, _, fs in os.walk(out))
                print("  warm-up: %-8s saved %d of %d URLs" % (client, got, len(paths)))

        results = run.measure_in_turns(clients, args.rounds, out, check)
        med = report("crawl of a %d-page site" % args.pages, results, "crawl",
                     ["curl", "crawl-1"], len(paths), args.jobs, rtt_ms)
        cpu_per_url(med, "crawl", "crawl-1", len(paths))
    finally:
        link.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--rtt-ms", type=int, nargs="+", default=[50, 200])
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--pages", type=int, default=500)
    ap.add_argument("--no-sequential", dest="sequential", action="store_false",
                    help="leave out the one-at-a-time Kelm runs (the slowest)")
    ap.add_argument("--only", choices=["list", "crawl"])
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="kelm-parallel-", dir="/dev/shm")
    os.chmod(root, 0o755)
    try:
        run.build_helpers(root)
        files_root = os.path.join(root, "files")
        site_root = os.path.join(root, "site")
        os.makedirs(files_root)
        os.chmod(files_root, 0o755)
        file_paths = make_files(files_root, args.files)
        site_paths = crawl.make_site(site_root, args.pages, crawl.PAGE_BYTES, crawl.IMAGES)
        out = os.path.join(root, "out")
        for rtt in args.rtt_ms:
            if args.only != "crawl":
                list_job(args, root, files_root, file_paths, rtt, out)
            if args.only != "list":
                crawl_job(args, root, site_root, site_paths, rtt, out)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
