"""Input files read as HTML: the links of a local page given with
--force-html and --base, of a page named by a URL (fetched first, its links
resolved against that URL), with tag filters and link kinds that are not
fetched."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness.http_server import HttpServer  # noqa: E402


def web(files):
    return {"web": HttpServer(files=files)}


# One link of each kind that is fetched, and the two that are not (a form
# action and a base href only matter when converting).
PAGE = """<!DOCTYPE html>
<html><head>
<link rel="stylesheet" href="s.css">
<!-- <a href="commented.txt"> -->
</head>
<body background='bg.png'>
<a href="a.txt">a</a> <a href='/top.txt'>top</a>
<img src=img/p.png alt=x>
<form action="post.cgi"></form>
<div style="background: url('d.png')">x</div>
<a href="a.txt">again</a>
</body></html>
"""

SITE = {
    "/dir/s.css": "b{}\n",
    "/dir/bg.png": "BG",
    "/dir/a.txt": "A\n",
    "/top.txt": "TOP\n",
    "/dir/img/p.png": "PNG",
    "/dir/d.png": "DPNG",
}

PAGE_REQUESTS = [
    "GET /dir/s.css HTTP/1.1", "GET /dir/bg.png HTTP/1.1", "GET /dir/a.txt HTTP/1.1",
    "GET /top.txt HTTP/1.1", "GET /dir/img/p.png HTTP/1.1", "GET /dir/d.png HTTP/1.1",
    "GET /dir/a.txt HTTP/1.1",
]

PAGE_FILES = {
    "s.css": "b{}\n", "bg.png": "BG", "a.txt": "A\n", "a.txt.1": "A\n", "top.txt": "TOP\n",
    "p.png": "PNG", "d.png": "DPNG",
}

LIST_PAGE = """<html><head><base href="sub/">
<meta http-equiv="refresh" content="0; URL=r.txt"></head>
<a href="x.txt">x</a><a href="/abs.txt">abs</a>
</html>
"""

CASES = [
    Case("force_html_with_base", ["-nv", "-F", "-i", "page.html", "--base={web.url}/dir/"],
         servers=web(SITE), files_before={"page.html": PAGE},
         requests={"web": PAGE_REQUESTS},
         stderr=Absent("Cannot resolve"),
         files=dict(PAGE_FILES, **{"page.html": PAGE})),

    Case("force_html_from_startup_file", ["-nv", "-i", "page.html", "--base={web.url}/dir/"],
         kelmrc="force_html = on\n",
         servers=web(SITE), files_before={"page.html": PAGE},
         requests={"web": PAGE_REQUESTS},
         files=dict(PAGE_FILES, **{"page.html": PAGE})),

    # Without a base the relative links cannot be resolved; the absolute one
    # is still fetched.
    Case("force_html_without_base", ["-nv", "-F", "-i", "page.html"],
         servers=web({"/abs.txt": "ABS\n"}),
         files_before={"page.html": '<a href="rel.txt"><a href="{web.url}/abs.txt">'},
         requests={"web": ["GET /abs.txt HTTP/1.1"]},
         stderr=Contains("page.html: Cannot resolve incomplete link rel.txt.\n"),
         files={"page.html": '<a href="rel.txt"><a href="{web.url}/abs.txt">',
                "abs.txt": "ABS\n"}),

    # The list named by a URL is fetched first; being HTML, its links are
    # taken in document order and resolved against its base href (the base
    # itself is not fetched).
    Case("input_file_url_html",
         ["-nv", "-i", "{web.url}/d/list.html"],
         servers=web({"/d/list.html": LIST_PAGE, "/d/sub/r.txt": "R\n", "/d/sub/x.txt": "X\n",
                      "/abs.txt": "ABS\n"}),
         requests={"web": ["GET /d/list.html HTTP/1.1", "GET /d/sub/r.txt HTTP/1.1",
                           "GET /d/sub/x.txt HTTP/1.1", "GET /abs.txt HTTP/1.1"]},
         files={"list.html": ANY, "r.txt": "R\n", "x.txt": "X\n", "abs.txt": "ABS\n"}),

    # A list named by a URL that is plain text: one URL per line, relative
    # ones resolved against the list's URL.
    Case("input_file_url_text",
         ["-nv", "-i", "{web.url}/d/list.txt"],
         servers=web({"/d/list.txt": "one.txt\n\n  /two.txt  \n",
                      "/d/one.txt": "1\n", "/two.txt": "2\n"}),
         requests={"web": ["GET /d/list.txt HTTP/1.1", "GET /d/one.txt HTTP/1.1",
                           "GET /two.txt HTTP/1.1"]},
         files={"list.txt": ANY, "one.txt": "1\n", "two.txt": "2\n"}),

    # Only the followed tags give links; style attributes are read anyway.
    Case("follow_tags_img",
         ["-nv", "-F", "-i", "page.html", "--base={web.url}/", "--follow-tags=img"],
         servers=web({"/i.png": "I", "/s.png": "S"}),
         files_before={"page.html": '<a href=a.txt><img src=i.png>'
                                    '<p style="background:url(s.png)">'},
         requests={"web": ["GET /i.png HTTP/1.1", "GET /s.png HTTP/1.1"]},
         files={"page.html": ANY, "i.png": "I", "s.png": "S"}),

    Case("ignore_tags_img",
         ["-nv", "-F", "-i", "page.html", "--base={web.url}/", "--ignore-tags=IMG,script"],
         servers=web({"/a.txt": "A"}),
         files_before={"page.html": '<img src=i.png><a href=a.txt><script src=j.js></script>'},
         requests={"web": ["GET /a.txt HTTP/1.1"]},
         files={"page.html": ANY, "a.txt": "A"}),

    # A page that is not HTML at all, or breaks off inside a tag, gives what
    # it holds before the break.
    Case("truncated_page",
         ["-nv", "-F", "-i", "page.html", "--base={web.url}/"],
         servers=web({"/a.txt": "A"}),
         files_before={"page.html": "<a href=a.txt> <a href='b.txt"},
         requests={"web": ["GET /a.txt HTTP/1.1"]},
         files={"page.html": ANY, "a.txt": "A"}),

    Case("html_input_missing", ["-nv", "-F", "-i", "nosuch.html"], status=3,
         stderr=Contains("nosuch.html: No such file or directory\n"), files={}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
