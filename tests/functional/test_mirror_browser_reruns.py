"""A mirror of the shapes real sites have, browsed offline in headless
Chromium after the first run and again after a second run over it: nginx
redirects the start URL ("/" to "/en/"), answers a directory named without
its slash with 301, serves a .php page as HTML and a versioned style sheet;
kelm mirrors it with -m -k -K -p -E, and again without -K (the second
run then reads the pages it keeps through the registry of names the
first one left). After each run every page opens from
file:// with its images and style sheets, its local links lead to files,
and its absolute links lead to pages the server has; the second run leaves
every file as the first one wrote it."""

import os
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from harness.rerun import file_digests, run_again  # noqa: E402
from test_mirror_browser import PNG, browse, skip_reason  # noqa: E402


def page(title, body):
    return ("<!DOCTYPE html><html><head><title>%s</title>"
            "<link rel=\"stylesheet\" href=\"/en/style.css?ver=5.1\"></head>"
            "<body>%s</body></html>\n" % (title, body))


FILES = {
    "/robots.txt": "User-agent: *\nDisallow: /private/\n",
    "/en/index.html": page("home", '<img src="img/logo.png" alt=logo>'
                                   '<a href="about.php">about</a> <a href="docs">docs</a>'
                                   ' <a href="/private/x.html">private</a>'),
    "/en/about.php": page("about", '<a href="/en/">home</a> <img src="/en/img/logo.png">'),
    "/en/style.css": "body { background: url(img/bg.png) }\n",
    "/en/img/logo.png": PNG,
    "/en/img/bg.png": PNG,
    "/en/docs/index.html": page("docs", '<a href="guide.html">guide</a>'
                                        ' <a href="../about.php">about</a>'),
    "/en/docs/guide.html": page("guide", '<a href="./">docs</a> <a href="/en/docs">again</a>'
                                         ' <img src="../img/logo.png">'),
    "/private/x.html": page("private", "not mirrored"),
}
# The start URL redirects; .php pages are HTML.
CONF = ("location = / { return 302 /en/; } "
        "location ~ \\.php$ { types { } default_type text/html; }")
ARGS = ["-m", "-k", "-K", "-p", "-E", "-nH", "-nv"]
ARGS_WITHOUT_BACKUPS = [a for a in ARGS if a != "-K"]
PAGES = {"index.html", "en/about.php.html", "en/docs/index.html", "en/docs/guide.html"}


def alive(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status == 200
    except OSError:
        return False


def browse_problems(workdir, base, run):
    pages = sorted(os.path.join(workdir, p) for p in file_digests(workdir) if p.endswith(".html"))
    got = {os.path.relpath(p, workdir) for p in pages}
    if got != PAGES:
        return ["%s: pages %s, expected %s" % (run, sorted(got), sorted(PAGES))]
    problems = []
    for path, r in browse(pages).items():
        name = "%s %s" % (run, os.path.relpath(path, workdir))
        problems += ["%s: failed %s" % (name, f) for f in r["failed"]]
        problems += ["%s: broken link %s" % (name, b) for b in r["broken"]]
        problems += ["%s: dead absolute link %s" % (name, link) for link in r["links"]
                     if link.startswith(base) and not alive(link)]
    return problems


def check_both_runs(args):
    return lambda result: both_runs_problems(result, args)


def both_runs_problems(result, args):
    web = result.servers["web"]
    base = "http://%s:%d" % (web.host, web.port)
    problems = browse_problems(result.workdir, base, "first run")
    first = file_digests(result.workdir)
    run = run_again(result, args + [base + "/"])
    if run.returncode != 0:
        problems.append("second run: status %d\n%s" % (run.returncode, run.stderr.decode()))
    second = file_digests(result.workdir)
    if second != first:
        problems.append("second run changed %s" % sorted(
            k for k in set(first) | set(second) if first.get(k) != second.get(k)))
    problems += browse_problems(result.workdir, base, "second run")
    return "\n".join(problems) or None


CASES = [
    Case("redirected_mirror_browses_offline_after_two_runs", ARGS + ["{web.url}/"],
         servers={"web": Nginx(files=FILES, extra_server_conf=CONF)}, status=0,
         check=check_both_runs(ARGS), timeout=180,
         skip=skip_reason() or (None if nginx.available() else "nginx is not installed")),
    Case("redirected_mirror_without_backups_browses_offline_after_two_runs",
         ARGS_WITHOUT_BACKUPS + ["{web.url}/"],
         servers={"web": Nginx(files=FILES, extra_server_conf=CONF)}, status=0,
         check=check_both_runs(ARGS_WITHOUT_BACKUPS), timeout=180,
         skip=skip_reason() or (None if nginx.available() else "nginx is not installed")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
