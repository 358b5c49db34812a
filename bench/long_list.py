#!/usr/bin/python3
"""Memory of a long URL list: kelm -i against curl -K.

nginx serves one small file on loopback; a list of N distinct URLs of it
(the query differs) is handed to `kelm -nv -i LIST` and to `curl -s -K
CONFIG` (one "url" line each), twice: the bodies to /dev/null (kelm -O
/dev/null, curl's standard output), and each into a file of its own (kelm
names them; curl's config gives each an "output" line). Prints each
client's wall time, peak RSS, the peak RSS per URL and the ratio kelm/curl;
with --huge M, kelm alone also runs a list of M URLs to /dev/null with -q
(10,000,000 takes about ten minutes) and its peak is compared with 512 MiB.
Nothing here is a pass/fail test.

    bench/long_list.py --kelm build/kelm [--urls 100000] [--rounds 3] [--huge 0]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (run_measured, build_helpers, free_port, start_nginx, stop_nginx)


def write_in_pieces(path, n, line):
    """Writes line(i) for i below n, 100,000 lines at a time."""
    with open(path, "w") as f:
        for start in range(0, n, 100000):
            f.write("".join(line(i) for i in range(start, min(n, start + 100000))))
    return path


def lists(root, port, n):
    """The kelm list and the two curl configs (to standard output, to files)."""
    url = "http://127.0.0.1:%d/f.txt?%%d" % port
    return (write_in_pieces(os.path.join(root, "list.txt"), n, lambda i: url % i + "\n"),
            write_in_pieces(os.path.join(root, "curl.cfg"), n,
                            lambda i: "url = \"%s\"\n" % (url % i)),
            write_in_pieces(os.path.join(root, "curl-files.cfg"), n,
                            lambda i: "url = \"%s\"\noutput = \"f%d\"\n" % (url % i, i)))


def cases(kelm, kelm_list, curl_config, curl_files_config):
    return [
        ("the bodies to /dev/null", {
            "kelm": [kelm, "-nv", "-O", "/dev/null", "-i", kelm_list],
            "curl": ["curl", "-s", "-K", curl_config],
        }),
        ("each body into a file", {
            "kelm": [kelm, "-nv", "-i", kelm_list],
            "curl": ["curl", "-s", "-K", curl_files_config],
        }),
    ]


def measure(argvs, rounds, out, timeout):
    """Medians of (wall s, peak RSS KiB) per client over the rounds, taken
    in turns after a warm-up round."""
    results = {c: [] for c in argvs}
    for rnd in range(rounds + 1):
        for client, argv in argvs.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            wall, _, rss, code = run.run_measured(argv, out, timeout=timeout)
            if rnd and code == 0:
                results[client].append((wall, rss))
    return {c: (statistics.median(w for w, _ in m), statistics.median(r for _, r in m))
            for c, m in results.items() if m}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--urls", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--huge", type=int, default=0,
                    help="also run kelm alone on a list of this many URLs (e.g. 10000000)")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    kelm = os.path.abspath(args.kelm)
    root = tempfile.mkdtemp(prefix="kelm-long-list-")
    os.chmod(root, 0o755)  # nginx workers run as nobody
    out = os.path.join(root, "out")
    www = os.path.join(root, "www")
    os.makedirs(www)
    with open(os.path.join(www, "f.txt"), "w") as f:
        f.write("small file\n")
    port = run.free_port()
    nginx = None
    try:
        run.build_helpers(root)
        nginx = run.start_nginx(os.path.join(root, "nginx"),
                                "server { listen 127.0.0.1:%d; root %s; }" % (port, www), [port])
        print("%s UTC; kelm %s; curl %s; %d rounds after a warm-up" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
            subprocess.run([kelm, "--version"], capture_output=True,
                           text=True).stdout.split("\n")[0],
            subprocess.run(["curl", "--version"], capture_output=True,
                           text=True).stdout.split()[1], args.rounds))
        kelm_list, curl_config, curl_files_config = lists(root, port, args.urls)
        for title, argvs in cases(kelm, kelm_list, curl_config, curl_files_config):
            med = measure(argvs, args.rounds, out, 3600)
            print("\n== %d URLs of one small file, %s" % (args.urls, title))
            for client, (wall, rss) in med.items():
                print("  %-5s wall %8.2f s  peak rss %8d KiB  %6.0f bytes per URL" % (
                    client, wall, rss, rss * 1024.0 / args.urls))
            if "kelm" in med and "curl" in med:
                print("  kelm/curl peak rss per URL: %.2f (goal at most 1.5)" % (
                    med["kelm"][1] / med["curl"][1]))
        if args.huge:
            huge_list = write_in_pieces(os.path.join(root, "huge.txt"), args.huge,
                                        lambda i: "http://127.0.0.1:%d/f.txt?%d\n" % (port, i))
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            wall, _, rss, code = run.run_measured(
                [kelm, "-q", "-O", "/dev/null", "-i", huge_list], out, timeout=7200)
            print("\n== kelm -q -O /dev/null -i, %d URLs" % args.huge)
            print("  wall %.1f s  peak rss %d KiB (%.1f MiB; goal under 512 MiB)%s" % (
                wall, rss, rss / 1024.0, "" if code == 0 else "  (exit %d)" % code))
    finally:
        if nginx:
            run.stop_nginx(nginx)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
