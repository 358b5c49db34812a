"""Second runs of a converting mirror without -K: the converted pages the
run keeps name local files, and the registry the first run left at the top
of the mirror (".kelm-registry") maps those names back to their URLs. The
second run asks the server about real URLs only, fetches what changed and
follows its new links, and leaves the rest of the copy byte for byte."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness.http_server import DEFAULT_MTIME, File, HttpServer  # noqa: E402
from test_mirror_shapes import SECOND_RUN, html, second_run, site  # noqa: E402

MIRROR = ["-m", "-k", "-E", "-p", "-nH", "{web.url}/"]

# A link to a file is taken back to the URL the file's document came
# from: the directory named without its slash is asked for with it.
KEPT_RUN = [r for r in SECOND_RUN if r != "GET /en/docs HTTP/1.1"]

UPDATED_GUIDE = html('<a href="./">docs</a> <a href="new.html">new</a> updated')
NEW_PAGE = html('<a href="guide.html">back</a> fresh')


def update_guide(server):
    """guide.html changes and links a page the first run never saw."""
    server.files["/en/docs/guide.html"] = File(UPDATED_GUIDE.content,
                                               mtime=DEFAULT_MTIME + 3600,
                                               content_type="text/html")
    server.files["/en/docs/new.html"] = File(NEW_PAGE.content, content_type="text/html")


def read(result, name):
    with open(os.path.join(result.workdir, name), "rb") as f:
        return f.read()


def guide_updated_and_new_page_linked(result, run):
    problems = []
    guide = read(result, "en/docs/guide.html")
    if b"updated" not in guide or b'href="new.html"' not in guide:
        problems.append("en/docs/guide.html is not the updated page converted: %r" % guide)
    if b"fresh" not in read(result, "en/docs/new.html"):
        problems.append("en/docs/new.html was not saved")
    registry = read(result, ".kelm-registry").decode()
    if "en/docs/new.html\thttp://" not in registry:
        problems.append("the registry lacks en/docs/new.html:\n" + registry)
    return problems


def converted_links_stay_local(result, run):
    """The kept pages still link the local files (not URLs built from
    local names), and the registry names each saved file."""
    problems = []
    about = read(result, "en/about.php.html")
    if b'href="../index.html"' not in about or b'src="img/logo.png"' not in about:
        problems.append("en/about.php.html lost its local links: %r" % about)
    registry = read(result, ".kelm-registry").decode()
    for name in ["en/about.php.html", "en/docs/index.html", "en/img/logo.png",
                 "en/style.css?ver=5.1.css", "robots.txt"]:
        if "\n%s\thttp://" % name not in registry:
            problems.append("the registry lacks %s" % name)
    return problems


def registry_text(result):
    return read(result, ".kelm-registry").decode()


HOSTILE_LINES = [
    "../outside.html\thttp://127.0.0.1:1/x\tplain\tconverted\t1\t1\t1",
    "/tmp/absolute.html\thttp://127.0.0.1:1/x\tplain\tconverted\t1\t1\t1",
    "en/../../up.html\thttp://127.0.0.1:1/x\tplain\tconverted\t1\t1\t1",
    "long.html\thttp://127.0.0.1:1/" + "x" * 20000 + "\tplain\t-\t1\t1\t1",
    "fields.html\thttp://127.0.0.1:1/x",
]


def with_hostile_registry(check):
    """Adds lines naming files outside the tree, an over-long line and a
    short one to the first run's registry before the second run."""
    def run(result):
        path = os.path.join(result.workdir, ".kelm-registry")
        with open(path) as f:
            result.first_hostile_line = len(f.readlines()) + 1
        with open(path, "a") as f:
            f.write("\n".join(HOSTILE_LINES) + "\n")
        return check(result)
    return run


def hostile_lines_reported_and_dropped(result, run):
    problems = []
    err = run.stderr.decode(errors="replace")
    first = result.first_hostile_line
    expected = ["registry:%d: the name is not below the top of the mirror; line ignored."
                % (first + n) for n in range(3)]
    expected += ["registry:%d: line longer than 16384 bytes; ignored." % (first + 3),
                 "registry:%d: not seven tab-separated fields; line ignored." % (first + 4)]
    problems += ["no message %r" % m for m in expected if m not in err]
    registry = registry_text(result)
    if "outside" in registry or "absolute" in registry or "x" * 100 in registry:
        problems.append("hostile lines kept in the registry:\n" + registry[:2000])
    top = os.path.dirname(result.workdir)
    for name in ("outside.html", "up.html"):
        if os.path.exists(os.path.join(top, name)):
            problems.append("%s written outside the tree" % name)
    return problems


def moved_tree(check):
    """Moves the first run's mirror from mirror/ to moved/ first."""
    def run(result):
        os.rename(os.path.join(result.workdir, "mirror"), os.path.join(result.workdir, "moved"))
        return check(result)
    return run


def no_credentials_in_registry(result, run):
    registry = registry_text(result)
    return ["the registry holds credentials:\n" + registry
            for _ in [1] if "secret" in registry or "user@" in registry]


def flat_site():
    """Pages in two directories and one with a query, for -nd."""
    return HttpServer(files={
        "/a/": html('<a href="b/p.php">p</a> <a href="/x?q=1">q</a>'),
        "/a/b/p.php": html('<a href="../">up</a> <a href="/a/">home</a>'),
        "/x": html('<a href="/a/b/p.php">p</a>')})


FLAT = ["-m", "-k", "-nd", "{web.url}/a/"]
FLAT_SECOND_RUN = ["HEAD /a/ HTTP/1.1", "GET /robots.txt HTTP/1.1", "HEAD /a/b/p.php HTTP/1.1",
                   "HEAD /x?q=1 HTTP/1.1"]


def flat_links_stay_local(result, run):
    page = read(result, "p.php")
    return ["p.php lost its local links: %r" % page
            for _ in [1] if page.count(b'href="index.html"') != 2]


def no_registry(result):
    if os.path.exists(os.path.join(result.workdir, ".kelm-registry")):
        return "a registry was written"
    return None


CASES = [
    # Over an unchanged site: one HEAD per real URL, no request for a local
    # name, nothing fetched but the robots file, every file as it was.
    Case("second_converted_run_without_backups_asks_real_urls",
         MIRROR, servers={"web": site()}, status=0,
         files={".kelm-registry": Contains("en/about.php.html\t"), "index.html": ANY,
                "robots.txt": ANY, "en/about.php.html": ANY, "en/docs/index.html": ANY,
                "en/docs/guide.html": ANY, "en/style.css?ver=5.1.css": ANY,
                "en/img/logo.png": ANY, "en/img/bg.png": ANY},
         check=second_run(MIRROR, KEPT_RUN, more=converted_links_stay_local)),
    # -K added on the second run: a converted copy is no original, and is
    # not kept as one.
    Case("backups_asked_on_second_run_keep_no_converted_copy",
         MIRROR, servers={"web": site()}, status=0,
         check=second_run(["-K"] + MIRROR, KEPT_RUN)),
    # A page changed on the server is fetched again, converted, and its new
    # link followed; the registry gains the new page.
    Case("second_converted_run_without_backups_fetches_updated_page",
         MIRROR, servers={"web": site()}, status=0,
         check=second_run(MIRROR, KEPT_RUN[:8] + ["GET /en/docs/guide.html HTTP/1.1"] +
                          KEPT_RUN[8:] + ["GET /en/docs/new.html HTTP/1.1"],
                          change=update_guide,
                          changed=[".kelm-registry", "en/docs/guide.html", "en/docs/new.html"],
                          more=guide_updated_and_new_page_linked)),
    # A registry with lines naming files outside the tree, an over-long
    # line and a short one: each is reported and ignored, the good lines
    # still serve, and the registry is written back without them.
    Case("hostile_registry_lines_ignored",
         MIRROR, servers={"web": site()}, status=0,
         check=with_hostile_registry(second_run(MIRROR, KEPT_RUN, changed=[".kelm-registry"],
                                                more=hostile_lines_reported_and_dropped))),
    # -P: the registry is at the top of the mirror, its names relative to
    # it, so the tree still reads after being moved.
    Case("moved_mirror_tree_reads_its_registry",
         ["-P", "mirror"] + MIRROR, servers={"web": site()}, status=0,
         check=moved_tree(second_run(["-P", "moved"] + MIRROR, KEPT_RUN,
                                     more=lambda result, run: [
                                         "no registry in moved/" for _ in [1]
                                         if not os.path.exists(os.path.join(
                                             result.workdir, "moved/.kelm-registry"))]))),
    # The user name and password of the start URL never reach the
    # registry; the second run still asks with them.
    Case("registry_without_credentials",
         ["-m", "-k", "-E", "-p", "-nH", "http://user:secret@{web.host}:{web.port}/"],
         servers={"web": site()}, status=0,
         check=lambda result: second_run(
             ["-m", "-k", "-E", "-p", "-nH", "http://user:secret@%s:%d/"
              % (result.servers["web"].host, result.servers["web"].port)], KEPT_RUN,
             more=no_credentials_in_registry)(result)),
    # -nd: every name in one directory, one of them with a query.
    Case("flat_mirror_second_run_reads_its_registry",
         FLAT, servers={"web": flat_site()}, status=0,
         check=second_run(FLAT, FLAT_SECOND_RUN, more=flat_links_stay_local)),
    # A document of the site named like the registry is kept, not
    # overwritten by it.
    Case("site_file_named_like_the_registry_kept",
         ["-r", "-k", "-nH", "{web.url}/"],
         servers={"web": HttpServer(files={
             "/": html('<a href=".kelm-registry">r</a>'),
             "/.kelm-registry": File("the site's own\n", content_type="text/plain")})},
         status=0, files={"index.html": ANY, ".kelm-registry": "the site's own\n"},
         stderr=Contains("Not writing '.kelm-registry': a downloaded file has that name.")),
    # --spider and -O leave no registry.
    Case("spider_leaves_no_registry",
         ["--spider", "-r", "-k", "-nH", "{web.url}/"], servers={"web": site()},
         status=None, check=no_registry),
    Case("output_document_leaves_no_registry",
         ["-k", "-O", "page.html", "{web.url}/en/about.php"], servers={"web": site()},
         status=0, files={"page.html": Contains("logo.png")}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
