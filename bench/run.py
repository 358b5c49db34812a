#!/usr/bin/python3
"""Side-by-side benchmarks of kelm, curl and aria2c on loopback.

Sets up nginx (HTTP and HTTPS, certificate from a CA made here) over files
in a tmpfs, runs each client alternately (A B C A B C ...) for several rounds
after a warm-up, and prints medians of wall time, CPU time (user+sys) and
peak RSS, with the ratio kelm/peer. Nothing here is a pass/fail test.

    bench/run.py --kelm build/kelm [--rounds 5] [--big-mib 1024] [--only NAME]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import vsftpd  # noqa: E402  (the FTP server's configuration, shared with the tests)
MEASURE = None  # built at start: bench/measure.c


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_measured(argv, cwd, timeout=600):
    """Runs argv under the measure helper; returns (wall s, cpu s, peak RSS KiB, status)."""
    rfd, wfd = os.pipe()
    proc = subprocess.Popen([MEASURE, str(wfd)] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            pass_fds=(wfd,))
    os.close(wfd)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    with os.fdopen(rfd) as r:
        fields = r.read().split()
    if len(fields) != 4:
        sys.stderr.write("  [%s: no measurement]\n" % argv[0])
        return 0.0, 0.0, 0, -1
    wall, cpu, rss, code = float(fields[0]), float(fields[1]), int(fields[2]), int(fields[3])
    if code != 0:
        sys.stderr.write("  [%s exited %d] %s\n" % (argv[0], code,
                                                    err.decode(errors="replace").strip()[:300]))
    return wall, cpu, rss, code


def start_nginx(prefix, http_body, ports):
    """Runs nginx in the foreground from the new directory prefix with
    http_body inside its http block (no access log, sendfile, long
    keep-alive); returns the process once every port answers."""
    os.makedirs(prefix)
    conf = os.path.join(prefix, "nginx.conf")
    temps = " ".join("%s_temp_path %s/t%d;" % (n, prefix, i)
                     for i, n in enumerate(["client_body", "proxy", "fastcgi", "uwsgi", "scgi"]))
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid;
error_log %(p)s/error.log warn;
events { worker_connections 256; }
http { access_log off; %(temps)s
  sendfile on; tcp_nopush on; keepalive_requests 1000000; %(body)s }
""" % dict(p=prefix, temps=temps, body=http_body))
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e",
                             os.path.join(prefix, "error.log")])
    for _ in range(200):
        try:
            for port in ports:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise SystemExit("nginx did not start")


def stop_nginx(proc):
    """Stops an nginx from start_nginx, gracefully, or kills it."""
    proc.send_signal(signal.SIGQUIT)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# Entries of the directory whose listing the FTP listing case filters.
MANY_ENTRIES = 100000


class Fixture:
    def __init__(self, kelm, big_mib, keep):
        self.kelm = os.path.abspath(kelm)
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="kelm-bench-")
        os.chmod(self.root, 0o755)  # nginx workers run as nobody
        self.tmpfs = os.path.join(self.root, "tmpfs")
        os.makedirs(self.tmpfs)
        self.mounted = False
        if os.geteuid() == 0:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % (big_mib * 3 + 512),
                                "tmpfs", self.tmpfs], capture_output=True)
            self.mounted = r.returncode == 0
        if not self.mounted:
            # /dev/shm is a tmpfs on Linux too.
            self.tmpfs = tempfile.mkdtemp(prefix="kelm-bench-", dir="/dev/shm")
        os.chmod(self.tmpfs, 0o755)
        self.docroot = os.path.join(self.tmpfs, "www")
        self.out = os.path.join(self.tmpfs, "out")
        os.makedirs(self.docroot)
        os.makedirs(self.out)
        self.big_mib = big_mib
        self.make_files()
        self.make_certs()
        self.start_nginx()

    def make_files(self):
        big = os.path.join(self.docroot, "big.bin")
        chunk = os.urandom(1 << 20)
        with open(big, "wb") as f:
            for _ in range(self.big_mib):
                f.write(chunk)
        with open(os.path.join(self.docroot, "rate.bin"), "wb") as f:
            for _ in range(20):
                f.write(chunk)
        open(os.path.join(self.docroot, "empty.bin"), "wb").close()
        small = os.path.join(self.docroot, "small")
        os.makedirs(small)
        payload = os.urandom(4096)
        for i in range(2000):
            with open(os.path.join(small, "f%04d" % i), "wb") as f:
                f.write(payload)
        # A directory of many empty files, for the listing filter.
        many = os.path.join(self.docroot, "many")
        os.makedirs(many)
        for i in range(MANY_ENTRIES):
            open(os.path.join(many, "m%06d" % i), "wb").close()
        for dirpath, dirs, files in os.walk(self.docroot):
            for name in dirs + files:
                os.chmod(os.path.join(dirpath, name), 0o755 if name in dirs else 0o644)

    def make_certs(self):
        d = os.path.join(self.root, "pki")
        os.makedirs(d)
        self.ca = os.path.join(d, "ca.pem")
        self.cert = os.path.join(d, "leaf.pem")
        self.key = os.path.join(d, "leaf.key")
        q = dict(cwd=d, check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
                        "-subj", "/CN=Kelm Bench CA"], **q)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key",
                        "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"], **q)
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        subprocess.run(["openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem",
                        "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
                        "-extfile", "ext", "-out", "leaf.pem"], **q)

    def start_nginx(self):
        self.http_port = free_port()
        self.https_port = free_port()
        self.nginx = start_nginx(os.path.join(self.root, "nginx"), """
  default_type application/octet-stream;
  server { listen 127.0.0.1:%(hp)d; root %(root)s; }
  server { listen 127.0.0.1:%(sp)d ssl; ssl_certificate %(cert)s;
           ssl_certificate_key %(key)s; root %(root)s; }""" % dict(
            hp=self.http_port, sp=self.https_port, root=self.docroot, cert=self.cert,
            key=self.key), [self.http_port, self.https_port])

    def start_vsftpd(self):
        """vsftpd over the same document root, for the FTP cases."""
        prefix = os.path.join(self.root, "vsftpd")
        os.makedirs(os.path.join(prefix, "empty"))
        self.ftp_port = free_port()
        conf = os.path.join(prefix, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write(vsftpd.config(self.ftp_port, self.docroot, prefix, logged=False))
        self.vsftpd = subprocess.Popen(["vsftpd", conf], stdin=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.ftp_port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("vsftpd did not start")

    def ftp_url(self, path):
        return "ftp://127.0.0.1:%d/%s" % (self.ftp_port, path)

    def url(self, path, tls=False):
        if tls:
            return "https://127.0.0.1:%d/%s" % (self.https_port, path)
        return "http://127.0.0.1:%d/%s" % (self.http_port, path)

    def close(self):
        if getattr(self, "vsftpd", None):
            self.vsftpd.terminate()
            self.vsftpd.wait(10)
        stop_nginx(self.nginx)
        if self.mounted:
            subprocess.run(["umount", self.tmpfs])
        else:
            shutil.rmtree(self.tmpfs, ignore_errors=True)
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def build_helpers(root):
    global MEASURE
    MEASURE = os.path.join(root, "measure")
    subprocess.run(["gcc", "-O2", "-o", MEASURE, os.path.join(HERE, "measure.c")], check=True)
    exe = os.path.join(root, "tcpceiling")
    subprocess.run(["g++", "-O2", "-std=c++20", "-o", exe, os.path.join(HERE, "tcpceiling.cpp")],
                   check=True)
    return exe


def cases(fx, ceiling):
    """Each case: name, {client: argv or None}, optional extra report."""
    return http_cases(fx, ceiling) + ftp_cases(fx)


def write_curl_config(path, urls, out):
    """A curl config that saves each URL as out/fNNNN, in order."""
    with open(path, "w") as g:
        for i, u in enumerate(urls):
            g.write('url = "%s"\noutput = "%s/f%04d"\n' % (u, out, i))
    return path


def big_cases(fx, label, url, tls=False, ceiling=None):
    """The two cases of one large file: into /dev/null and into a file
    (against the copy ceiling when given)."""
    k, out, ca = fx.kelm, fx.out, fx.ca
    dest = os.path.join(out, "big.bin")
    ca_option = ["--ca-certificate=" + ca] if tls else []
    cacert = ["--cacert", ca] if tls else []
    to_file = {
        "kelm": [k, "-q"] + ca_option + ["-O", dest, url],
        "curl": ["curl", "-sf"] + cacert + ["-o", dest, url],
        "aria2c": ["aria2c", "-q", "--allow-overwrite=true", "--file-allocation=none"] +
                  ca_option + ["-d", out, "-o", "big.bin", url]}
    if ceiling:
        to_file["ceiling"] = [ceiling, os.path.join(fx.docroot, "big.bin"), dest]
    return [
        ("1GiB %s -> /dev/null" % label, {
            "kelm": [k, "-q"] + ca_option + ["-O", "/dev/null", url],
            "curl": ["curl", "-sf"] + cacert + ["-o", "/dev/null", url],
            "aria2c": None}),
        ("1GiB %s -> file" % label, to_file),
    ]


def ftp_cases(fx):
    """The FTP cases, against vsftpd over the same files (none without it)."""
    if not getattr(fx, "ftp_port", None):
        return []
    k, out = fx.kelm, fx.out
    ftp_cfg = write_curl_config(os.path.join(fx.root, "small-ftp.curl"),
                                [fx.ftp_url("small/f%04d" % i) for i in range(2000)], out)
    ftp_list = os.path.join(fx.root, "small-ftp.list")
    with open(ftp_list, "w") as f:
        f.write("".join(fx.ftp_url("small/f%04d" % i) + "\n" for i in range(2000)))
    return big_cases(fx, "ftp", fx.ftp_url("big.bin")) + [
        ("2000 x 4KiB ftp, one pattern vs a URL list", {
            "kelm": [k, "-q", "-nd", "-P", out, fx.ftp_url("small/f*")],
            "curl": ["curl", "-sf", "-K", ftp_cfg],
            "aria2c": None}),
        ("2000 x 4KiB ftp, a URL list (-i) on one server", {
            "kelm": [k, "-q", "-nd", "-P", out, "-i", ftp_list],
            "curl": ["curl", "-sf", "-K", ftp_cfg],
            "aria2c": None}),
        # The listing read and filtered down to one name, against curl
        # reading the whole listing.
        ("ftp listing of %d entries filtered by a pattern" % MANY_ENTRIES, {
            "kelm": [k, "-q", "-nd", "-P", out, fx.ftp_url("many/m000042*")],
            "curl": ["curl", "-sf", "-o", os.path.join(out, "listing"), fx.ftp_url("many/")],
            "aria2c": None}),
    ]


def http_cases(fx, ceiling):
    out = fx.out
    k = fx.kelm
    small = [fx.url("small/f%04d" % i) for i in range(2000)]
    small_list = os.path.join(fx.root, "small.list")
    aria_list = os.path.join(fx.root, "small.aria")
    for path in (small_list, aria_list):
        with open(path, "w") as f:
            f.write("".join(u + "\n" for u in small))
    curl_cfg = write_curl_config(os.path.join(fx.root, "small.curl"), small, out)
    big = fx.url("big.bin")
    return big_cases(fx, "http", big, ceiling=ceiling) + \
        big_cases(fx, "https", fx.url("big.bin", tls=True), tls=True) + [
        ("2000 x 4KiB, one connection", {
            "kelm": [k, "-q", "-nd", "-P", out, "-i", small_list],
            "curl": ["curl", "-sf", "-K", curl_cfg],
            "aria2c": ["aria2c", "-q", "--allow-overwrite=true", "-j", "1",
                       "-d", out, "-i", aria_list]}),
        # The cost of the JSON report: the same list with and without it.
        ("2000 x 4KiB with --report, against without", {
            "kelm": [k, "-q", "-nd", "-P", out, "--report=" + os.path.join(out, "report.jsonl"),
                     "-i", small_list],
            "kelm-plain": [k, "-q", "-nd", "-P", out, "-i", small_list]}),
        ("start-up: --version", {
            "kelm": [k, "--version"],
            "curl": ["curl", "--version"],
            "aria2c": ["aria2c", "--version"]}),
        ("0-byte file", {
            "kelm": [k, "-q", "-O", os.path.join(out, "empty"), fx.url("empty.bin")],
            "curl": ["curl", "-sf", "-o", os.path.join(out, "empty"), fx.url("empty.bin")],
            "aria2c": ["aria2c", "-q", "--allow-overwrite=true", "-d", out, "-o", "empty",
                       fx.url("empty.bin")]}),
        ("--limit-rate 2 MiB/s, 20 MiB", {
            "kelm": [k, "-q", "--limit-rate=2m", "-O", "/dev/null", fx.url("rate.bin")],
            "curl": ["curl", "-sf", "--limit-rate", "2M", "-o", "/dev/null", fx.url("rate.bin")],
            "aria2c": None}),
    ]


def measure_in_turns(clients, rounds, out, after_run=None):
    """Runs the clients in turns (A B C A B C ...): a warm-up round, then
    `rounds` counted ones, each run into an emptied `out`; after_run(client,
    warm_up) may look at what a run left there. Returns the counted
    measurements by client."""
    results = {c: [] for c in clients}
    for rnd in range(rounds + 1):
        for client, argv in clients.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            m = run_measured(argv, out)
            if after_run:
                after_run(client, rnd == 0)
            if rnd > 0:  # the first round warms caches up
                results[client].append(m)
    return results


def print_medians(results):
    """Prints each client's medians of wall, CPU and peak RSS over its
    measurements; returns them by client."""
    med = {}
    for client, ms in results.items():
        med[client] = tuple(statistics.median(x[i] for x in ms) for i in range(3))
        fails = sum(1 for x in ms if x[3] != 0)
        print("  %-8s wall %8.3f s  cpu %8.3f s  rss %8d KiB%s" % (
            client, med[client][0], med[client][1], med[client][2],
            "  (%d failed runs)" % fails if fails else ""))
    return med


def fmt_ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--only", help="run only cases whose name contains this")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--serve", type=float, metavar="SECONDS",
                    help="only set up the servers and keep them up this long (for profiling)")
    args = ap.parse_args()
    # Stopped from outside (a background job ignores SIGINT): still stop the
    # servers and unmount the tmpfs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, signal.default_int_handler)

    fx = Fixture(args.kelm, args.big_mib, args.keep)
    try:
        ceiling = build_helpers(fx.root)
        if shutil.which("vsftpd"):
            fx.start_vsftpd()
        if args.serve:
            cases(fx, ceiling)  # writes the URL lists
            print("http %s\nhttps %s\nca %s\nlist %s\nout %s" % (
                fx.url(""), fx.url("", tls=True), fx.ca, os.path.join(fx.root, "small.list"),
                fx.out), flush=True)
            time.sleep(args.serve)
            return
        model = "unknown CPU"
        try:
            with open("/proc/cpuinfo") as f:
                model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
        except (OSError, StopIteration):
            pass
        print("%s UTC; %s; load average %.1f" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime()), model, os.getloadavg()[0]))
        print("kelm %s; curl %s; aria2c %s; %d rounds after a warm-up; %d cores" % (
            subprocess.run([fx.kelm, "--version"], capture_output=True, text=True).stdout.split("\n")[0],
            subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split()[1],
            (subprocess.run(["aria2c", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
             if shutil.which("aria2c") else "missing"),
            args.rounds, os.cpu_count()))
        for name, clients in cases(fx, ceiling):
            if args.only and args.only not in name:
                continue
            clients = {c: a for c, a in clients.items() if a and shutil.which(a[0])}
            results = measure_in_turns(clients, args.rounds, fx.out)
            print("\n== %s" % name)
            med = print_medians(results)
            if "kelm" in med:
                for peer in med:
                    if peer in ("kelm", "ceiling"):
                        continue
                    print("  kelm/%-7s wall %s  cpu %s  rss %s" % (
                        peer, fmt_ratio(med["kelm"][0], med[peer][0]),
                        fmt_ratio(med["kelm"][1], med[peer][1]),
                        fmt_ratio(med["kelm"][2], med[peer][2])))
                if "ceiling" in med:
                    print("  kelm reaches %.0f%% of the loopback ceiling" % (
                        100.0 * med["ceiling"][0] / med["kelm"][0] if med["kelm"][0] else 0))
                if "limit-rate" in name:
                    asked = 2 * 1024 * 1024
                    for client in med:
                        got = 20 * 1024 * 1024 / med[client][0]
                        print("  %-8s achieved %.0f B/s, %.1f%% off the asked %d B/s" % (
                            client, got, 100.0 * (got - asked) / asked, asked))
    finally:
        fx.close()


if __name__ == "__main__":
    main()
