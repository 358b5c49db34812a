"""A converted mirror browsed offline in a real browser: nginx serves a small
site, kelm crawls it with -r -p -k, and headless Chromium opens every saved
page from file:// and reports what failed to load and which local links lead
nowhere. A page whose link holds quotes and angle brackets keeps the same
elements after conversion."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.nginx import Nginx  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(os.path.dirname(HERE), "node", "node_modules")
CHECK_PAGES = os.path.join(HERE, "browser", "check_pages.js")
# One pixel, a valid PNG, so that an image that loads is really drawn.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360f8cf00000301010018dd8db0000000"
                    "0049454e44ae426082")

HOSTILE_NAME = 'q"><b id=injected>.html'
# Links in every form a site uses: relative, root-relative (which only work
# offline once converted), a directory, a fragment, a style attribute, and
# a name holding quotes and angle brackets.
INDEX = ("<!DOCTYPE html><html><head><title>home</title>"
         "<link rel=\"stylesheet\" href=\"/site/style.css\">"
         "<script src=\"js/app.js\"></script></head><body>"
         "<img src=\"/site/img/logo.png\" alt=logo>"
         "<a href=\"sub/page.html#part\">page</a> "
         "<a href=/site/sub/>sub index</a> "
         "<a href='q\"&gt;&lt;b id=injected&gt;.html'>odd name</a> "
         "<a href=\"http://127.0.0.2:9/elsewhere.html\">elsewhere</a>"
         "<p style=\"background:url(/site/img/bg.png)\">styled</p></body></html>")
FILES = {
    "/site/index.html": INDEX,
    "/site/style.css": "@import \"/site/more.css\";\nbody{background:url(img/bg.png)}\n",
    "/site/more.css": ".x{background:url('/site/img/x.png')}\n",
    "/site/js/app.js": "document.documentElement.dataset.js = 'ran';\n",
    "/site/img/logo.png": PNG,
    "/site/img/bg.png": PNG,
    "/site/img/x.png": PNG,
    "/site/sub/index.html": "<html><body><a href=\"../index.html\">home</a></body></html>",
    "/site/sub/page.html": ("<html><body><a href=\"../index.html\">home</a>"
                            "<img src=\"/site/img/logo.png\"><a href=\"./\">here</a></body></html>"),
    "/site/" + HOSTILE_NAME: "<html><body><p class=x>odd</p></body></html>",
}


def chromium():
    return (os.environ.get("KELM_TEST_CHROMIUM") or shutil.which("chromium-headless-shell") or
            shutil.which("chromium"))


def browse(files):
    run = subprocess.run(["node", CHECK_PAGES, chromium()] + files, capture_output=True,
                         env=dict(os.environ, NODE_PATH=NODE_MODULES), timeout=120)
    if run.returncode != 0:
        raise AssertionError("browser check failed: " + run.stderr.decode(errors="replace"))
    return json.loads(run.stdout)


def browse_text(page_text):
    """The report of the same browser on a served page, from a scratch file."""
    tmp = tempfile.mkdtemp(prefix="kelm-original-")
    try:
        path = os.path.join(tmp, "index.html")
        with open(path, "w") as f:
            f.write(page_text)
        return browse([path])[path]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def original_elements():
    """The elements of the served index page, read by the same browser."""
    return browse_text(INDEX)["elements"]


def offline_problems(report, pages, site):
    """What failed to load and which local links lead nowhere, per page."""
    problems = []
    for page in pages:
        r = report[page]
        name = os.path.relpath(page, site)
        problems += ["%s: failed %s" % (name, f) for f in r["failed"]]
        problems += ["%s: broken link %s" % (name, b) for b in r["broken"]]
    return problems


def check_mirror(result):
    site = None
    for top, _, names in os.walk(result.workdir):
        if "index.html" in names and top.endswith("site"):
            site = top
    if site is None:
        return "no mirrored site/index.html under %s" % result.workdir
    pages = sorted(os.path.join(top, n) for top, _, names in os.walk(site) for n in names
                   if n.endswith(".html"))
    want = {"index.html", "sub/index.html", "sub/page.html", HOSTILE_NAME}
    got = {os.path.relpath(p, site) for p in pages}
    if got != want:
        return "pages saved: %s, expected %s" % (sorted(got), sorted(want))
    report = browse(pages)
    problems = offline_problems(report, pages, site)
    index = report[os.path.join(site, "index.html")]
    if "injected" in index["ids"]:
        problems.append("index.html gained an element with id=injected")
    if index["elements"] != original_elements():
        problems.append("index.html elements %s differ from the original's %s"
                        % (index["elements"], original_elements()))
    if "http://127.0.0.2:9/elsewhere.html" not in index["links"]:
        problems.append("the link to the other host is not absolute: %s" % index["links"])
    return "\n".join(problems) or None


def skip_reason():
    if not chromium():
        return "no headless Chromium (chromium-headless-shell) on PATH"
    if not os.path.isdir(os.path.join(NODE_MODULES, "puppeteer-core")):
        return "puppeteer-core not installed in tests/node (scripts/install-deps.sh)"
    return None


CASES = [
    Case("converted_mirror_browses_offline",
         ["-r", "-l", "inf", "-p", "-k", "-np", "-nv", "{web.url}/site/index.html"],
         servers={"web": Nginx(files=FILES)},
         check=check_mirror, timeout=120, skip=skip_reason()),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
