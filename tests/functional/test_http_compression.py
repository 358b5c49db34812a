"""Compressed answers: what --compression asks for, bodies in gzip, x-gzip,
deflate (zlib and raw), br, zstd and chains of them saved decoded, bodies
kept as they came (unknown coding, a body that is not what its coding says,
a .tar.gz labelled gzip, --compression=none), an answer cut short and
continued without compression, a decompression bomb, -N and -c on decoded
files, crawls over compressed pages, WARC records of the wire bytes, and a
real nginx with gzip and gzip_static."""

import gzip
import os
import shutil
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, all_checks, main, run_case  # noqa: E402
from harness import nginx  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from harness.warc_cases import TAIL, Borrowed, archive, exchange, kelm_path, record  # noqa: E402
from harness import warc_reader as wr  # noqa: E402

NGINX_SKIP = None if nginx.available() else "nginx is not installed"
OLD = 1600000000  # Sun, 13 Sep 2020 12:26:40 GMT
OLD_HTTP = "Sun, 13 Sep 2020 12:26:40 GMT"
NEWER_HTTP = "Mon, 14 Sep 2020 12:26:40 GMT"


def page(n, links=()):
    """An HTML page of about n bytes that links to links."""
    anchors = "".join('<a href="%s">%s</a>\n' % (l, l) for l in links)
    filler = "".join("<p>paragraph %d of the page, some text to compress</p>\n" % i
                     for i in range(n // 50))
    return ("<html><body>\n%s%s</body></html>\n" % (anchors, filler)).encode()


TEXT = page(40000)


def tool(name, *args):
    """The body a command-line compressor makes of TEXT-like input, or None
    when the tool is missing."""
    def run(data):
        if not shutil.which(name):
            return None
        return subprocess.run([name, *args], input=data, stdout=subprocess.PIPE,
                              check=True).stdout
    return run


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


brotli = tool("brotli", "-c")
zstd = tool("zstd", "-c", "-q")

ENCODED = {
    "gzip": gzip.compress(TEXT),
    "x-gzip": gzip.compress(TEXT),
    "deflate": zlib.compress(TEXT),
    "deflate-raw": deflate_raw(TEXT),
    "br": brotli(TEXT),
    "zstd": zstd(TEXT),
}
# What the header says for each body.
HEADER = {"deflate-raw": "deflate"}


def html(body, coding, **kw):
    headers = {"Content-Type": "text/html"}
    if coding:
        headers["Content-Encoding"] = coding
    headers.update(kw.pop("headers", {}))
    return Reply(200, headers, body, **kw)


def web(**routes):
    return {"web": HttpServer(routes=routes)}


def asked(value):
    def check(raw):
        if value is None:
            return b"\r\nAccept-Encoding:" not in raw or "Accept-Encoding sent: %r" % raw
        return ("\r\nAccept-Encoding: %s\r\n" % value).encode() in raw or \
            "no Accept-Encoding %s in %r" % (value, raw)
    return check


def decoded_case(name):
    body = ENCODED[name]
    return Case("decoded_" + name.replace("-", "_"), ["{web.url}/a.html"],
                servers=web(**{"/a.html": html(body or b"", HEADER.get(name, name))}),
                requests={"web": [asked("gzip, br, zstd")]},
                files={"a.html": TEXT},
                stderr=[Contains("Length: %d" % len(body or b"")), Absent("ERROR")],
                skip=None if body is not None else "the %s tool is missing" % name)


def cut_then_identity(full, encoded, cut):
    """The first GET gets the encoded body cut short; a request with a
    Range and Accept-Encoding identity gets the rest of the document."""
    def answer(req):
        rng = req.header("Range")
        if rng is None:
            return Reply(200, {"Content-Type": "text/html", "Content-Encoding": "gzip",
                               "Content-Length": str(len(encoded))}, encoded[:cut],
                         content_length=False, close=True)
        if req.header("Accept-Encoding") != "identity":
            return Reply(400, {}, b"range asked with compression")
        first = int(rng.split("=")[1].rstrip("-"))
        return Reply(206, {"Content-Type": "text/html",
                           "Content-Range": "bytes %d-%d/%d" % (first, len(full) - 1, len(full))},
                     full[first:])
    return answer


def continued_from(first, then):
    def check(raw):
        return (("\r\nRange: bytes=%d-\r\n" % first).encode() in raw and
                b"\r\nAccept-Encoding: identity\r\n" in raw) or "not a plain range: %r" % raw
    return check


def time_stamped(req):
    """HEAD and GET of a gzip page last modified at OLD."""
    return Reply(200, {"Content-Type": "text/html", "Content-Encoding": "gzip",
                       "Last-Modified": OLD_HTTP}, ENCODED["gzip"])


def wire_bytes_archived(path, body):
    def check(recs, workdir):
        rec = record(recs, "response 200 " + path)
        if rec is None:
            return ["no response record for " + path]
        got = wr.payload_of(rec)
        if got != body:
            return ["response payload of %s is not the wire bytes (%d bytes, want %d)"
                    % (path, len(got or b""), len(body))]
        digest = wr.sha1_b32(body)
        if rec.get("WARC-Payload-Digest") != digest:
            return ["payload digest of %s is %s, not %s (that of the wire bytes)"
                    % (path, rec.get("WARC-Payload-Digest"), digest)]
        return []
    return check


def deduplicated_again(result):
    """A second run with --warc-dedup of the first run's index: the same
    encoded bytes are a revisit."""
    with open(os.path.join(result.workdir, "out.cdx"), "rb") as f:
        index = f.read()
    case = Case("second_run", ["--warc-file=out", "--warc-dedup=first.cdx", "{web.url}/a.html"],
                servers={"web": Borrowed(result.servers["web"])},
                files_before={"first.cdx": index},
                stderr=Contains("Found exact match in CDX file. Saving revisit record to WARC."),
                check=archive(["warcinfo", "request GET /a.html", "revisit 200 /a.html"] + TAIL))
    _, failures, command = run_case(case, kelm_path())
    if failures:
        return "second run: %s\n%s" % (command, "\n".join(failures))
    return None



BOMB = gzip.compress(b"\0" * (8 << 20))
TARBALL = gzip.compress(b"tar contents, not a document\n" * 100)
B_PAGE = page(3000, ["c.html"])
C_PAGE = page(2000)
INDEX = page(5000, ["b.html", "c.html"])
GZIP_ON = ("gzip on; gzip_types text/html text/css; gzip_min_length 1; "
           "location /static/ { gzip_static on; }")
BIG_PAGE = page(100 * 1024)

CASES = [decoded_case(n) for n in ENCODED] + [
    Case("compression_gzip_asks_gzip_only", ["--compression=gzip", "{web.url}/a.html"],
         servers=web(**{"/a.html": html(ENCODED["gzip"], "gzip")}),
         requests={"web": [asked("gzip")]},
         files={"a.html": TEXT}),
    Case("compression_value_checked", ["--compression=fast", "{web.url}/a.html"],
         servers=web(), requests={"web": []}, status=2, files={},
         stderr=Contains("--compression: Invalid value")),
    Case("compression_startup_command", ["{web.url}/a.html"],
         kelmrc="compression = gzip\n",
         servers=web(**{"/a.html": html(ENCODED["gzip"], "gzip")}),
         requests={"web": [asked("gzip")]},
         files={"a.html": TEXT}),
    Case("chained_codings_decoded_in_order", ["{web.url}/a.html", "{web.url}/b.html"],
         servers=web(**{"/a.html": html(gzip.compress(zlib.compress(TEXT)), "deflate, gzip"),
                        "/b.html": html(brotli(gzip.compress(TEXT)) or b"",
                                        "gzip", headers={"Content-Encoding": "gzip, br"})}),
         files={"a.html": TEXT, "b.html": TEXT},
         skip=None if shutil.which("brotli") else "brotli is missing"),
    Case("unknown_coding_kept_and_not_parsed", ["-r", "-nd", "{web.url}/a.html"],
         servers=web(**{"/a.html": html(b'<a href="b.html">b</a>', "compress"),
                        "/b.html": html(b"b", None)}),
         requests={"web": ["GET /a.html HTTP/1.1"]},
         files={"a.html": b'<a href="b.html">b</a>'},
         stderr=Contains("Content-Encoding 'compress' cannot be decoded: saved as it came.")),
    Case("lying_coding_saved_as_it_came", ["-r", "-nd", "{web.url}/a.html"],
         servers=web(**{"/a.html": html(b'<html><a href="b.html">b</a></html>\n', "gzip"),
                        "/b.html": html(b"b", None)}),
         files={"a.html": b'<html><a href="b.html">b</a></html>\n', "b.html": b"b"},
         stderr=Contains("The body does not match its Content-Encoding: saved as it came.")),
    Case("compressed_file_labelled_gzip_kept",
         ["-d", "{web.url}/pkg.tar.gz", "{web.url}/notes.txt.gz"],
         servers=web(**{"/pkg.tar.gz": Reply(200, {"Content-Type": "application/x-gzip",
                                                   "Content-Encoding": "gzip"}, TARBALL),
                        "/notes.txt.gz": Reply(200, {"Content-Type": "text/plain",
                                                     "Content-Encoding": "gzip"},
                                               gzip.compress(b"notes\n"))}),
         files={"pkg.tar.gz": TARBALL, "notes.txt.gz": b"notes\n"},
         stderr=Contains("pkg.tar.gz is a compressed file labelled Content-Encoding gzip")),
    Case("compression_none_saves_as_sent_but_crawls",
         ["--compression=none", "-r", "-nd", "{web.url}/a.html"],
         servers=web(**{"/a.html": html(gzip.compress(page(500, ["b.html"])), "gzip"),
                        "/b.html": html(b"b", None)}),
         requests={"web": [asked(None), asked(None), asked(None)]},
         files={"a.html": gzip.compress(page(500, ["b.html"])), "b.html": b"b"}),
    Case("cut_short_encoded_body_continued_plain", ["--tries=3", "{web.url}/a.html"],
         servers=web(**{"/a.html": cut_then_identity(TEXT, ENCODED["gzip"],
                                                    len(ENCODED["gzip"]) // 2)}),
         requests={"web": [asked("gzip, br, zstd"), lambda raw: b"\r\nRange: bytes=" in raw
                           and b"\r\nAccept-Encoding: identity\r\n" in raw
                           or "no plain range: %r" % raw]},
         files={"a.html": TEXT},
         stderr=[Contains("connection closed inside an encoded body"),
                 Contains("206 Partial Content")]),
    Case("decompression_bomb_stopped", ["--max-decoded-size=1m", "{web.url}/bomb.html"],
         servers=web(**{"/bomb.html": html(BOMB, "gzip")}),
         status=7, files={},
         stderr=[Contains("The body decodes to more than 1048576 bytes (--max-decoded-size): "
                          "download stopped."),
                 Contains("Removed 'bomb.html'."), Absent("saved")]),
    Case("bad_data_inside_encoded_body_fails",
         ["{web.url}/a.html"],
         servers=web(**{"/a.html": html(ENCODED["gzip"][:2000] + b"\xff" * 300 +
                                        ENCODED["gzip"][2300:], "gzip")}),
         status=7, files={},
         stderr=Contains("Cannot decode the body of the answer (Content-Encoding): ")),
    Case("timestamping_decoded_file_not_newer", ["-N", "{web.url}/a.html"],
         servers=web(**{"/a.html": time_stamped}),
         files_before={"a.html": TEXT}, mtimes={"a.html": OLD},
         requests={"web": ["HEAD /a.html HTTP/1.1"]},
         files={"a.html": TEXT},
         stderr=Contains("not retrieving")),
    Case("continue_decoded_file_asks_plain_range", ["-c", "{web.url}/a.html"],
         servers=web(**{"/a.html": cut_then_identity(TEXT, ENCODED["gzip"], 0)}),
         files_before={"a.html": TEXT[:10000]},
         requests={"web": [continued_from(10000, TEXT)]},
         files={"a.html": TEXT}),
    Case("continue_refuses_encoded_range", ["-c", "{web.url}/a.html"],
         servers=web(**{"/a.html": Reply(206, {"Content-Type": "text/html",
                                               "Content-Encoding": "gzip",
                                               "Content-Range": "bytes 10000-20000/30000"},
                                         b"x" * 10001)}),
         files_before={"a.html": TEXT[:10000]},
         status=7, files={"a.html": TEXT[:10000]},
         stderr=Contains("The server answered the range with an encoded body")),
    Case("recursive_over_compressed_pages", ["-r", "-nd", "-e", "robots=off",
                                             "{web.url}/index.html"],
         servers=web(**{"/index.html": html(gzip.compress(INDEX), "gzip"),
                        "/b.html": html(brotli(B_PAGE) or gzip.compress(B_PAGE),
                                        "br" if shutil.which("brotli") else "gzip"),
                        "/c.html": html(zstd(C_PAGE) or gzip.compress(C_PAGE),
                                        "zstd" if shutil.which("zstd") else "gzip",
                                        chunked=True, chunk_size=333)}),
         files={"index.html": INDEX, "b.html": B_PAGE, "c.html": C_PAGE},
         stderr=Absent("ERROR")),
    Case("warc_holds_the_wire_bytes", ["--warc-file=out", "--warc-cdx", "{web.url}/a.html"],
         servers=web(**{"/a.html": html(ENCODED["gzip"], "gzip")}),
         files={"a.html": TEXT, "out.warc.gz": ANY, "out.cdx": ANY},
         check=all_checks(archive(["warcinfo"] + exchange("GET", 200, "/a.html") + TAIL, cdx=(1, 1),
                            extra=wire_bytes_archived("/a.html", ENCODED["gzip"])),
                    deduplicated_again)),
    Case("nginx_gzip_on_pages_decoded", ["-r", "-nd", "-e", "robots=off", "{web.url}/index.html"],
         servers={"web": Nginx(files={"/index.html": page(100 * 1024, ["big.html"]),
                                      "/big.html": BIG_PAGE},
                               extra_server_conf=GZIP_ON)},
         files={"index.html": page(100 * 1024, ["big.html"]), "big.html": BIG_PAGE},
         stderr=[Absent("ERROR")], skip=NGINX_SKIP),
    Case("nginx_gzip_static_file_decoded", ["{web.url}/static/doc.html"],
         servers={"web": Nginx(files={"/static/doc.html": b"stale plain copy\n",
                                      "/static/doc.html.gz": gzip.compress(BIG_PAGE)},
                               extra_server_conf=GZIP_ON)},
         files={"doc.html": BIG_PAGE}, skip=NGINX_SKIP),
    Case("nginx_tarball_kept", ["{web.url}/static/pkg.tar.gz"],
         servers={"web": Nginx(files={"/static/pkg.tar.gz": TARBALL},
                               extra_server_conf=GZIP_ON)},
         files={"pkg.tar.gz": TARBALL}, skip=NGINX_SKIP),
    Case("nginx_continue_decoded_file", ["-c", "{web.url}/big.html"],
         servers={"web": Nginx(files={"/big.html": BIG_PAGE}, extra_server_conf=GZIP_ON)},
         files_before={"big.html": BIG_PAGE[:50000]},
         files={"big.html": BIG_PAGE},
         stderr=Contains("206 Partial Content"), skip=NGINX_SKIP),
    Case("nginx_timestamping_gzip_page", ["-N", "{web.url}/big.html"],
         servers={"web": Nginx(files={"/big.html": BIG_PAGE}, mtimes={"/big.html": OLD},
                               extra_server_conf=GZIP_ON)},
         files_before={"big.html": BIG_PAGE}, mtimes={"big.html": OLD + 10},
         files={"big.html": BIG_PAGE},
         stderr=Contains("not retrieving"), skip=NGINX_SKIP),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
