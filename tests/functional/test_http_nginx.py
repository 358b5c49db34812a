"""Downloads from a real nginx: plain files, many files over one kept-alive
connection, -c resumption with real Range answers, -N against real
Last-Modified and 304-free HEAD answers, and nginx's error pages."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from test_http_timestamp import mtime_is  # noqa: E402

SKIP = None if nginx.available() else "nginx is not installed"
BIG = bytes((i * 7 + 3) % 256 for i in range(300000))
OLD = 1600000000  # Sun, 13 Sep 2020 12:26:40 GMT
NEWER = time.time() + 86400


def ranged(first):
    def check(raw):
        return (b"\r\nRange: bytes=%d-" % first) in raw or "no Range %d in %r" % (first, raw)
    return check


def server(**kw):
    return {"web": Nginx(**kw)}


CASES = [
    Case("nginx_plain_file", ["{web.url}/big.bin"],
         servers=server(files={"/big.bin": BIG}, mtimes={"/big.bin": OLD}),
         requests={"web": ["GET /big.bin HTTP/1.1"]},
         files={"big.bin": BIG},
         stderr=Contains("Length: 300000 (293K) [application/octet-stream]"),
         check=mtime_is("big.bin", OLD), skip=SKIP),
    Case("nginx_index_page", ["{web.url}/"],
         servers=server(files={"/index.html": "<html>hi</html>"}),
         files={"index.html": "<html>hi</html>"}, skip=SKIP),
    Case("nginx_many_files_one_connection",
         ["{web.url}/f%d.txt" % i for i in range(5)],
         servers=server(files={"/f%d.txt" % i: "file %d\n" % i for i in range(5)}),
         files={"f%d.txt" % i: "file %d\n" % i for i in range(5)},
         stderr=[Contains("Reusing existing connection to 127.0.0.1:")],
         check=lambda r: None if r.stderr.count(b"Connecting to ") == 1 else
         "connected %d times" % r.stderr.count(b"Connecting to "),
         skip=SKIP),
    Case("nginx_continue_partial_file", ["-c", "{web.url}/big.bin"],
         servers=server(files={"/big.bin": BIG}),
         files_before={"big.bin": BIG[:123456]},
         requests={"web": [ranged(123456)]},
         files={"big.bin": BIG},
         stderr=Contains("206 Partial Content"), skip=SKIP),
    Case("nginx_continue_complete_file", ["-c", "{web.url}/big.bin"],
         servers=server(files={"/big.bin": BIG}),
         files_before={"big.bin": BIG},
         files={"big.bin": BIG},
         stderr=Contains("The file is already fully retrieved; nothing to do."), skip=SKIP),
    Case("nginx_timestamping_equal_copy", ["-N", "{web.url}/big.bin", "{web.url}/big.bin"],
         servers=server(files={"/big.bin": BIG}, mtimes={"/big.bin": OLD}),
         requests={"web": ["GET /big.bin HTTP/1.1", "HEAD /big.bin HTTP/1.1"]},
         files={"big.bin": BIG},
         stderr=Contains("Server file no newer than local file 'big.bin' -- not retrieving."),
         skip=SKIP),
    Case("nginx_timestamping_older_local_copy", ["-N", "{web.url}/big.bin"],
         servers=server(files={"/big.bin": BIG}, mtimes={"/big.bin": NEWER}),
         files_before={"big.bin": BIG[:10]},
         requests={"web": ["HEAD /big.bin HTTP/1.1", "GET /big.bin HTTP/1.1"]},
         files={"big.bin": BIG}, check=mtime_is("big.bin", NEWER), skip=SKIP),
    Case("nginx_not_found", ["{web.url}/nope"],
         servers=server(files={"/x": "x"}),
         status=8, files={}, stderr=Contains("ERROR 404: Not Found."), skip=SKIP),
    Case("nginx_spider", ["--spider", "{web.url}/big.bin", "{web.url}/nope"],
         servers=server(files={"/big.bin": BIG}),
         status=8, files={},
         requests={"web": ["HEAD /big.bin HTTP/1.1", "HEAD /nope HTTP/1.1"]},
         stderr=[Contains("Remote file exists."),
                 Contains("Remote file does not exist -- broken link!!!")], skip=SKIP),
    Case("nginx_directory_redirect", ["{web.url}/sub"],
         servers=server(files={"/sub/index.html": "in sub"}),
         requests={"web": ["GET /sub HTTP/1.1", "GET /sub/ HTTP/1.1"]},
         files={"sub": "in sub"}, stderr=Absent("ERROR"), skip=SKIP),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
