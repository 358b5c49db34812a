"""A converted mirror of pages with hostile and unusual shapes, browsed
offline in headless Chromium: fragments of unquoted links that hold quotes,
files named like javascript: and data: URLs, names with backslashes, colons,
"?" and UTF-8 characters, attributes without a value, srcset images, and
scripts and styles whose text holds a comment opener. Every page opens from
file://, every image is drawn, every local link leads to a file, no link
runs script, and no element or event handler appears that the page did not
have."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from test_mirror_browser import PNG, browse, browse_text, offline_problems, skip_reason  # noqa: E402

NAMES = ["back\\slash.html", "col:on.html", "\u00dcber.html", "\u041f\u0440\u0438\u0432\u0435\u0442.html",
         "\u4e2d\u6587.html", "x.html", "after.html"]
INDEX = ("<!DOCTYPE html><html><head><title>shapes</title>"
         "<meta http-equiv=refresh content=3600;url=x.html#\"onload=alert(1)//>"
         "<link rel=preload as=image imagesrcset=\"img/p1.png 1x, img/p2.png 2x\">"
         "</head><body>"
         "<a href=x.html#\"onmouseover=alert(1)//>fragment</a> "
         "<a href='./javascript:alert(1)'>js</a> "
         "<a href=\"./data:text/html,hi\">data</a> "
         "<a href=\"back%5Cslash.html\">backslash</a> "
         "<a href=\"./col:on.html\">colon</a> "
         "<a href=\"%C3%9Cber.html\">u</a> "
         "<a href=\"%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82.html\">cyrillic</a> "
         "<a href=\"/site/%E4%B8%AD%E6%96%87.html\">cjk</a> "
         "<a href=\"list.php?page=2\">query</a> "
         "<a href>self</a><img src alt=valueless> "
         "<img srcset=\"img/s1.png 1x, /site/img/s2.png 2x\" alt=srcset> "
         "<picture><source srcset=\"img/pic.png\"><img src=\"img/fallback.png\" alt=picture></picture>"
         "<script>var s = 'x'; if (s.indexOf(\"<!--\") >= 0) s = 'y';</script>"
         "<style>/* <!-- */ p.bg{background:url(img/bg.png)}</style>"
         "<p class=bg>styled</p>"
         "<a href=after.html>after</a><!-- end --></body></html>")
PAGE = "<!DOCTYPE html><html><body><img src=\"/site/img/logo.png\"><a href=\"index.html\">home</a></body></html>"
# "list.php" answers every query; saved as "list.php?page=2".
FILES = {"/site/index.html": INDEX, "/site/javascript:alert(1)": PAGE, "/site/data:text/html,hi": PAGE,
         "/site/list.php": PAGE}
FILES.update({"/site/" + n: PAGE for n in NAMES})
FILES.update({"/site/img/%s.png" % n: PNG
              for n in ["p1", "p2", "s1", "s2", "pic", "fallback", "bg", "logo"]})


def check_mirror(result):
    site = os.path.join(result.workdir, "127.0.0.1:%d" % result.servers["web"].port, "site")
    if not os.path.isdir(site):
        return "no mirrored site under %s: %s" % (result.workdir, os.listdir(result.workdir))
    missing = [n for n in ["index.html", "javascript:alert(1)", "data:text/html,hi", "list.php?page=2"] + NAMES
               if not os.path.isfile(os.path.join(site, n))]
    if missing:
        return "not saved under their names: %s (saved: %s)" % (missing, sorted(os.listdir(site)))
    pages = [os.path.join(site, n) for n in ["index.html"] + NAMES]
    report = browse(pages)
    problems = offline_problems(report, pages, site)
    for page in pages:
        r = report[page]
        name = os.path.relpath(page, site)
        problems += ["%s: image not drawn %s" % (name, i["src"]) for i in r["images"]
                     if not i["drawn"] and i["src"]]
        problems += ["%s: event handler %s" % (name, h) for h in r["handlers"]]
        problems += ["%s: link runs script or is data: %s" % (name, link) for link in r["links"]
                     if link.startswith(("javascript:", "data:"))]
    index = report[os.path.join(site, "index.html")]
    served = browse_text(INDEX)
    if index["elements"] != served["elements"]:
        problems.append("index.html elements %s differ from the original's %s"
                        % (index["elements"], served["elements"]))
    drawn = sum(1 for i in index["images"] if i["drawn"])
    if drawn != 2:
        problems.append("index.html drew %d images, expected 2 (srcset and picture; the valueless one none): %s"
                        % (drawn, index["images"]))
    return "\n".join(problems) or None


CASES = [
    Case("hostile_shapes_browse_offline",
         ["-r", "-l", "inf", "-p", "-k", "-np", "-nv", "{web.url}/site/index.html"],
         servers={"web": Nginx(files=FILES)},
         env={"LC_ALL": "C.UTF-8"},
         check=check_mirror, timeout=120, skip=skip_reason()),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
