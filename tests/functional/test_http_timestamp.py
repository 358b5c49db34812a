"""Time-stamping (-N), server times on saved files, spider mode, and servers
that refuse HEAD."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.http_server import DEFAULT_MTIME, File, HttpServer, Reply  # noqa: E402

FUTURE = time.time() + 86400  # a server copy newer than any local file


def mtime_is(name, when):
    def check(result):
        got = os.stat(os.path.join(result.workdir, name)).st_mtime
        return None if int(got) == int(when) else "%s has mtime %d, want %d" % (name, got, when)
    return check


def mtime_recent(name):
    def check(result):
        got = os.stat(os.path.join(result.workdir, name)).st_mtime
        return None if abs(got - time.time()) < 3600 else "%s has old mtime %d" % (name, got)
    return check


def no_head(files):
    """Answers HEAD with 501 and GET from files."""
    def answer(req):
        if req.method == "HEAD":
            return Reply(501, {}, b"")
        f = files[req.path]
        return Reply(200, {"Content-Type": f.content_type or "text/plain",
                           "Last-Modified": time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                                          time.gmtime(f.mtime))}, f.content)
    return answer


CASES = [
    Case("server_time_on_saved_file", ["{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "aaa"})},
         files={"a.txt": "aaa"}, check=mtime_is("a.txt", DEFAULT_MTIME)),
    Case("no_server_time_when_disabled", ["--no-use-server-timestamps", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "aaa"})},
         files={"a.txt": "aaa"}, check=mtime_recent("a.txt")),
    Case("timestamping_without_local_file_sends_no_head", ["-N", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "aaa"})},
         requests={"web": ["GET /a.txt HTTP/1.1"]},
         files={"a.txt": "aaa"}, check=mtime_is("a.txt", DEFAULT_MTIME)),
    Case("timestamping_equal_time_not_retrieved", ["-N", "{web.url}/a.txt", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "aaa"})},
         requests={"web": ["GET /a.txt HTTP/1.1", "HEAD /a.txt HTTP/1.1"]},
         files={"a.txt": "aaa"},
         stderr=Contains("Server file no newer than local file 'a.txt' -- not retrieving.")),
    Case("timestamping_local_newer_not_retrieved", ["-N", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "new"})},
         files_before={"a.txt": "old"},
         requests={"web": ["HEAD /a.txt HTTP/1.1"]},
         files={"a.txt": "old"}),
    Case("timestamping_size_differs_retrieved", ["-N", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "longer"})},
         files_before={"a.txt": "old"},
         requests={"web": ["HEAD /a.txt HTTP/1.1", "GET /a.txt HTTP/1.1"]},
         files={"a.txt": "longer"},
         stderr=Contains("The sizes do not match (local 3) -- retrieving.")),
    Case("timestamping_remote_newer_retrieved", ["-N", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": File("new", mtime=FUTURE)})},
         files_before={"a.txt": "old"},
         requests={"web": ["HEAD /a.txt HTTP/1.1", "GET /a.txt HTTP/1.1"]},
         files={"a.txt": "new"},
         stderr=Contains("Remote file is newer, retrieving."),
         check=mtime_is("a.txt", FUTURE)),
    Case("timestamping_continue_newer_starts_over", ["-N", "-c", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": File("brand new", mtime=FUTURE)})},
         files_before={"a.txt": "par"},
         requests={"web": ["HEAD /a.txt HTTP/1.1",
                           lambda raw: b"Range:" not in raw or "Range sent"]},
         files={"a.txt": "brand new"}),
    Case("timestamping_without_last_modified", ["-N", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "longer"}, last_modified=False)},
         files_before={"a.txt": "old"},
         files={"a.txt": "longer"},
         stderr=Contains("Last-modified header missing -- time-stamps turned off.")),
    Case("head_refused_falls_back_without_using_a_try",
         ["-N", "--tries=1", "{web.url}/a.txt"],
         servers={"web": HttpServer(routes={"/a.txt": no_head({"/a.txt": File("new")})})},
         files_before={"a.txt": "old"},
         requests={"web": ["HEAD /a.txt HTTP/1.1", "GET /a.txt HTTP/1.1"]},
         # Same size, local copy newer: the GET head decides, the body is left.
         files={"a.txt": "old"},
         stderr=Contains("Server file no newer than local file 'a.txt' -- not retrieving.")),
    Case("head_refused_newer_remote_saved", ["-N", "{web.url}/a.txt"],
         servers={"web": HttpServer(routes={"/a.txt": no_head({"/a.txt": File("newer",
                                                                             mtime=FUTURE)})})},
         files_before={"a.txt": "old"},
         requests={"web": ["HEAD /a.txt HTTP/1.1", "GET /a.txt HTTP/1.1"]},
         files={"a.txt": "newer"},
         # The GET is the retrieval itself: no verdict after its body.
         stderr=[Contains("'a.txt' saved [5/5]"), Absent("Remote file is newer")]),

    # Spider mode.
    Case("spider_existing_page_head_only", ["--spider", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "aaa"})},
         requests={"web": ["HEAD /a.txt HTTP/1.1"]},
         files={},
         stderr=[Contains("Spider mode enabled. Check if remote file exists."),
                 Contains("Remote file exists.\n")]),
    Case("spider_existing_html_page", ["--spider", "{web.url}/"],
         servers={"web": HttpServer(files={"/index.html": File("<a>", content_type="text/html")})},
         requests={"web": ["HEAD / HTTP/1.1"]},
         files={},
         stderr=Contains("Remote file exists and could contain further links,\n"
                         "but recursion is disabled -- not retrieving.")),
    Case("spider_missing_page_is_broken", ["--spider", "{web.url}/gone"],
         servers={"web": HttpServer()},
         status=8, requests={"web": ["HEAD /gone HTTP/1.1"]}, files={},
         stderr=[Contains("Remote file does not exist -- broken link!!!"), Absent("ERROR 404")]),
    Case("spider_head_refused_checks_with_get", ["--spider", "{web.url}/a.txt"],
         servers={"web": HttpServer(routes={"/a.txt": no_head({"/a.txt": File("aaa")})})},
         requests={"web": ["HEAD /a.txt HTTP/1.1", "GET /a.txt HTTP/1.1"]},
         files={}, stderr=Contains("Remote file exists.\n")),
    Case("spider_terse_line", ["--spider", "-nv", "{web.url}/a.txt"],
         servers={"web": HttpServer(files={"/a.txt": "aaa"})},
         files={}, stderr=Contains(" URL: {web.url}/a.txt 200 OK\n")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
