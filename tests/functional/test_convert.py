"""Link conversion after a run (-k): links to downloaded files made
relative, the others absolute, backups with -K and time-stamping against
them, and documents that survive a disk that fills up during conversion."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, main  # noqa: E402
from harness.http_server import DEFAULT_MTIME, File, HttpServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL_DISK = os.path.join(HERE, "harness", "small_disk.sh")

PAGE = ("<html><head><link rel=\"stylesheet\" href=\"s.css\"></head><body>"
        "<a href=\"a.html?x=1&amp;y=2#f\">a</a><a href=b.html>b</a>"
        "<a href=\"http://other.invalid/c\">c</a><img src='/img/i.png'></body></html>")
# The same page as it is after conversion in a run that fetched it alone.
# The registry of names every converting run leaves at the top of its tree.
REGISTRY = Contains("# kelm registry 1")

PAGE_CONVERTED = ("<html><head><link rel=\"stylesheet\" href=\"{web.url}/d/s.css\"></head><body>"
                  "<a href=\"{web.url}/d/a.html?x=1&amp;y=2#f\">a</a>"
                  "<a href=\"{web.url}/d/b.html\">b</a>"
                  "<a href=\"http://other.invalid/c\">c</a>"
                  "<img src='{web.url}/img/i.png'></body></html>")
NEW_PAGE = "<html><body><a href=\"n.html\">new</a></body></html>"
NEW_PAGE_CONVERTED = "<html><body><a href=\"{web.url}/d/n.html\">new</a></body></html>"

# A page that grows by half when its links become absolute.
BIG_PAGE = "".join("<a href=\"p%04d.html\">%d</a>\n" % (i, i) for i in range(600))


def page_server(content=PAGE, mtime=DEFAULT_MTIME):
    return {"web": HttpServer(files={"/d/index.html": File(content, mtime=mtime,
                                                            content_type="text/html")})}


def namespaces_available():
    flags = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    try:
        return subprocess.run(["unshare"] + flags + ["true"], capture_output=True).returncode == 0
    except OSError:
        return False


CASES = [
    Case("links_to_pages_not_fetched_become_absolute",
         ["-k", "{web.url}/d/index.html"],
         servers=page_server(),
         files={"index.html": PAGE_CONVERTED,
                ".kelm-registry": Contains("\nindex.html\thttp://127.0.0.1:")},
         stderr=[Contains("Converting index.html... 0-4\n"),
                 Contains("Converted 1 files in ")]),
    Case("backup_keeps_the_original_bytes",
         ["-k", "-K", "-nv", "{web.url}/d/index.html"],
         servers=page_server(),
         files={"index.html": PAGE_CONVERTED, "index.html.orig": PAGE, ".kelm-registry": REGISTRY}),
    # The converted page is newer than the server's, its original older: the
    # time stamp of the original decides, so the new page is fetched, and
    # its original replaces the old backup.
    Case("timestamping_compares_the_backup_not_the_converted_page",
         ["-N", "-k", "-K", "-nv", "{web.url}/d/index.html"],
         servers=page_server(NEW_PAGE),
         files_before={"index.html": PAGE_CONVERTED, "index.html.orig": PAGE},
         mtimes={"index.html": DEFAULT_MTIME + 86400, "index.html.orig": DEFAULT_MTIME - 86400},
         files={"index.html": NEW_PAGE_CONVERTED, "index.html.orig": NEW_PAGE,
                ".kelm-registry": REGISTRY}),
    Case("unchanged_original_is_not_fetched_again",
         ["-N", "-k", "-K", "{web.url}/d/index.html"],
         servers=page_server(PAGE),
         files_before={"index.html": PAGE_CONVERTED, "index.html.orig": PAGE},
         mtimes={"index.html": DEFAULT_MTIME + 86400, "index.html.orig": DEFAULT_MTIME},
         files={"index.html": PAGE_CONVERTED, "index.html.orig": PAGE, ".kelm-registry": REGISTRY},
         stderr=Contains("not retrieving")),
    # The page fits on the disk, its converted copy does not: the page stays
    # as it was downloaded, whole, and the failure is told.
    Case("full_disk_during_conversion_keeps_the_page_whole",
         ["-k", "-nv", "{web.url}/d/index.html"],
         wrapper=[SMALL_DISK, str(256 * 1024), str(len(BIG_PAGE) + 12 * 1024)],
         servers=page_server(BIG_PAGE),
         files={"disk/": "(directory)", "after/index.html": BIG_PAGE,
                "after/.kelm-registry": REGISTRY},
         stderr=Contains("Cannot convert links in index.html: No space left on device\n"),
         skip=None if namespaces_available() else "no mount namespace for this user"),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
