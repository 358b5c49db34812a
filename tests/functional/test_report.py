"""The machine-readable report (--report=FILE): one JSON line per URL,
written as each URL ends. Every line is read back with Python's json module
and with jq, as two independent readers, and its fields are compared with
what the run did."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, Contains, main  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.http_server import DEFAULT_MTIME, File, HttpServer, Reply, http_date  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from harness.tls import Pki  # noqa: E402
from harness.http_server import tls_context  # noqa: E402

PKI = Pki()
LEAF = None if PKI.error else PKI.leaf("report", sans="DNS:localhost,IP:127.0.0.1")
JQ = shutil.which("jq")
FIELDS = ["url", "final_url", "redirects", "scheme", "status", "result", "exit_category",
          "local_file", "bytes", "size", "resumed_from", "content_type", "last_modified",
          "tries", "retried_statuses", "started", "elapsed_s", "skipped", "error", "depth", "referer",
          "warc_record_id", "warc_truncated"]
REPORT = "{home}/report.jsonl"
BODY = b"0123456789" * 100


def read_report(path):
    """The report's records, parsed by json and by jq; an error text when
    the two readers disagree or a line does not parse."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw and not raw.endswith(b"\n"):
        return None, "the report does not end with a newline"
    records = []
    for line in raw.split(b"\n")[:-1]:
        try:
            records.append(json.loads(line.decode("utf-8")))
        except ValueError as e:
            return None, "not JSON: %r (%s)" % (line, e)
    if JQ:
        run = subprocess.run([JQ, "-c", "."], input=raw, capture_output=True)
        if run.returncode != 0:
            return None, "jq: " + run.stderr.decode(errors="replace")
        if len(run.stdout.splitlines()) != len(records):
            return None, "jq read %d records, json %d" % (len(run.stdout.splitlines()), len(records))
    for r in records:
        if list(r) != FIELDS:
            return None, "fields %s" % list(r)
    return records, None


def report_is(*expected):
    """A check: the report holds one record per dict of expected, in order,
    each with at least those field values (a value may be a callable)."""
    def check(result):
        records, err = read_report(os.path.join(result.home, "report.jsonl"))
        if err:
            return err
        if len(records) != len(expected):
            return "%d records, expected %d: %s" % (len(records), len(expected), records)
        bases = {"{%s.url}" % name: s.url for name, s in result.servers.items()
                 if name in ("web", "ftp")}

        def subst(text):
            for key, url in bases.items():
                text = text.replace(key, url)
            return text
        problems = []
        for i, (got, want) in enumerate(zip(records, expected)):
            for key, value in want.items():
                if callable(value):
                    ok = value(got[key])
                else:
                    if isinstance(value, str):
                        value = subst(value)
                    elif isinstance(value, list):
                        value = [subst(v) if isinstance(v, str) else v for v in value]
                    ok = got[key] == value
                if not ok:
                    problems.append("record %d: %s is %r, expected %r" % (i, key, got[key], value))
        return "\n".join(problems) or None
    return check


def web(**kw):
    return {"web": HttpServer(**kw)}


def ftp(**kw):
    return {"ftp": FtpServer(**kw)}


def resumed_case(name, server_name, servers, status):
    """-c on a file whose first 400 bytes are there: the rest is fetched."""
    return Case(name, ["--report=" + REPORT, "-nv", "-c", "{%s.url}/big" % server_name],
                servers=servers,
                files_before={"big": BODY[:400]},
                files={"big": BODY},
                check=report_is({"status": status, "resumed_from": 400, "bytes": 600,
                                 "size": 1000, "result": "ok", "local_file": "big",
                                 "error": None}))


# The scripted FTP server lists every file at midnight of DEFAULT_MTIME's day.
FTP_LISTED = http_date(DEFAULT_MTIME - DEFAULT_MTIME % 86400)


def is_time(v):
    return isinstance(v, str) and len(v) == 20 and v.endswith("Z") and v[10] == "T"


def kill_after_three_lines(ctx):
    """Stops kelm once three URLs are in the report, mid-list (while it
    waits for the fourth answer)."""
    path = os.path.join(ctx.home, "report.jsonl")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(path) and open(path, "rb").read().count(b"\n") >= ANSWERED:
            break
        time.sleep(0.02)
    os.killpg(ctx.proc.pid, signal.SIGKILL)


def whole_lines_only(result):
    records, err = read_report(os.path.join(result.home, "report.jsonl"))
    if err:
        return err
    if len(records) != ANSWERED:
        return "%d records after the kill" % len(records)
    return None


def records_by_url(result):
    records, err = read_report(os.path.join(result.home, "report.jsonl"))
    if err:
        raise AssertionError(err)
    base = result.servers["web"].url
    return {r["url"].replace(base, ""): r for r in records}


def check_recursive(result):
    by_url = records_by_url(result)
    want = {
        "/index.html": {"depth": 0, "referer": None, "result": "ok"},
        "/robots.txt": {"result": "ok"},
        "/a.html": {"depth": 1, "referer": result.servers["web"].url + "/index.html",
                    "local_file": "127.0.0.1:%d/a.html" % result.servers["web"].port},
        "/secret/x.html": {"skipped": "robots", "depth": 1, "tries": 0, "local_file": None},
        "/b.zip": {"skipped": "rejected", "tries": 0},
    }
    if sorted(by_url) != sorted(want):
        return "records for %s, expected %s" % (sorted(by_url), sorted(want))
    problems = []
    for u, fields in want.items():
        for k, v in fields.items():
            if by_url[u][k] != v:
                problems.append("%s: %s is %r, expected %r" % (u, k, by_url[u][k], v))
    return "\n".join(problems) or None


def warc_id_check(record_type, scheme):
    """A check: the report's one record names the archive's one record of
    record_type whose target has this scheme."""
    def check(result):
        import gzip
        records, err = read_report(os.path.join(result.home, "report.jsonl"))
        if err:
            return err
        with gzip.open(os.path.join(result.workdir, "out.warc.gz"), "rb") as f:
            archive = f.read()
        ids = []
        for block in archive.split(b"WARC/1.0\r\n")[1:]:
            head = block.split(b"\r\n\r\n", 1)[0].decode()
            fields = dict(line.split(": ", 1) for line in head.split("\r\n") if ": " in line)
            if (fields.get("WARC-Type") == record_type
                    and fields.get("WARC-Target-URI", "").startswith(scheme + "://")):
                ids.append(fields["WARC-Record-ID"])
        if len(records) != 1 or len(ids) != 1 or records[0]["warc_record_id"] != ids[0]:
            return "report id %r, %s records %r" % (
                records[0]["warc_record_id"] if records else None, record_type, ids)
        return None
    return check


# The first three URLs of the list are answered; the fourth gets no answer
# (its connection is held open), so the kill lands mid-list however fast or
# slow the machine is.
ANSWERED = 3
HELD_LIST = "".join("{web.url}/s%d\n" % i for i in range(40))


def first_answered_then_held():
    return {"/s%d" % i: Reply(200, {}, b"x") if i < ANSWERED else Reply(raw=b"", hold=True)
            for i in range(40)}
HOSTILE_PATH = "we%22ird%5Cname%01%FF.txt"
HOSTILE_NAME_BYTES = b'we"ird\\name\x01\xff.txt'
HOSTILE_NAME = HOSTILE_NAME_BYTES.decode("utf-8", "surrogateescape")

CASES = [
    Case("saved_file",
         ["--report=" + REPORT, "-nv", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": File(BODY, content_type="text/plain")}),
         files={"a.txt": BODY},
         check=report_is({"url": "{web.url}/a.txt", "final_url": "{web.url}/a.txt",
                           "redirects": [], "scheme": "http", "status": 200, "result": "ok",
                           "exit_category": 0, "local_file": "a.txt", "bytes": 1000,
                           "size": 1000, "resumed_from": None, "content_type": "text/plain",
                           "last_modified": http_date(DEFAULT_MTIME), "tries": 1,
                           "started": is_time, "skipped": None, "error": None, "depth": None,
                           "referer": None})),
    Case("not_found",
         ["--report=" + REPORT, "-nv", "{web.url}/missing"],
         servers=web(),
         status=8, files={},
         check=report_is({"status": 404, "result": "bad_status", "exit_category": 8,
                          "local_file": None, "error": "ERROR 404: Not Found"})),
    # Answers retried by their status: each one a try, listed in order; the
    # last status is the record's.
    Case("retried_statuses_then_ok",
         ["--report=" + REPORT, "-nv", "--waitretry=0", "--retry-on-status=429,5xx",
          "{web.url}/busy"],
         servers=web(routes={"/busy": [Reply(503), Reply(429), Reply(200, body=BODY)]}),
         files={"busy": BODY},
         check=report_is({"status": 200, "result": "ok", "tries": 3,
                          "retried_statuses": [503, 429], "error": None})),
    Case("retried_statuses_tries_run_out",
         ["--report=" + REPORT, "-nv", "--tries=2", "--waitretry=0", "--retry-on-status=503",
          "{web.url}/busy"],
         servers=web(routes={"/busy": Reply(503)}),
         status=8, files={},
         check=report_is({"status": 503, "result": "bad_status", "exit_category": 8,
                          "tries": 2, "retried_statuses": [503],
                          "error": "ERROR 503: Service Unavailable"})),
    Case("redirect_chain_in_one_record",
         ["--report=" + REPORT, "-nv", "{web.url}/r1"],
         servers=web(routes={"/r1": Reply(301, {"Location": "/r2"}),
                             "/r2": Reply(302, {"Location": "/end.txt"})},
                     files={"/end.txt": "end\n"}),
         files={"r1": "end\n"},
         check=report_is({"url": "{web.url}/r1", "final_url": "{web.url}/end.txt",
                          "redirects": ["{web.url}/r2", "{web.url}/end.txt"], "status": 200,
                          "local_file": "r1", "tries": 3})),
    resumed_case("resumed_file", "web", web(files={"/big": BODY}), 206),
    Case("no_clobber_skip",
         ["--report=" + REPORT, "-nv", "-nc", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": BODY}),
         files_before={"a.txt": "old"},
         files={"a.txt": "old"},
         requests={"web": []},
         check=report_is({"skipped": "already-there", "result": "ok", "tries": 0,
                          "bytes": 0, "status": None})),
    Case("timestamping_not_modified",
         ["--report=" + REPORT, "-nv", "-N", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": File("same", mtime=DEFAULT_MTIME)}),
         files_before={"a.txt": "same"},
         mtimes={"a.txt": DEFAULT_MTIME},
         files={"a.txt": "same"},
         check=report_is({"skipped": "not-modified", "result": "ok", "exit_category": 0,
                          "local_file": None})),
    Case("connection_refused",
         ["--report=" + REPORT, "-nv", "--tries=1", "http://127.0.0.1:1/x"],
         status=4, files={},
         check=report_is({"result": "connect_fatal", "exit_category": 4, "status": None,
                          "error": "Connecting failed: Connection refused", "tries": 1})),
    Case("tls_certificate_refused",
         ["--report=" + REPORT, "-nv", "--tries=1", "{web.url}/a.txt"],
         servers={"web": HttpServer(tls=tls_context(LEAF.cert, LEAF.key) if LEAF else None,
                                    files={"/a.txt": "x"})},
         status=5, files={},
         check=report_is({"scheme": "https", "exit_category": 5,
                          "error": lambda e: e and e.startswith("cannot verify the certificate")}),
         skip=PKI.error),
    Case("password_hidden",
         ["--report=" + REPORT, "-nv", "http://alice:s3cret@127.0.0.1:{web.port}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         files={"a.txt": "x"},
         check=lambda r: ("password in the report" if b"s3cret" in
                          open(os.path.join(r.home, "report.jsonl"), "rb").read() else
                          report_is({"url": "http://alice:*password*@127.0.0.1:%d/a.txt"
                                            % r.servers["web"].port})(r))),
    # A server-chosen name full of quotes, backslashes, control characters
    # and a byte that is not UTF-8: the line still parses, and the name
    # comes back byte for byte through the documented escape.
    Case("hostile_file_name",
         ["--report=" + REPORT, "-nv", "--restrict-file-names=nocontrol",
          "{web.url}/" + HOSTILE_PATH],
         servers=web(routes={"/" + HOSTILE_PATH: Reply(200, {}, b"x")}),
         files={HOSTILE_NAME: "x"},
         check=report_is({"local_file": lambda v: v.encode("utf-8", "surrogateescape") ==
                          HOSTILE_NAME_BYTES})),
    Case("list_from_nginx",
         ["--report=" + REPORT, "-nv", "-i", "list.txt"],
         servers={"web": Nginx(files={"/1.txt": "one", "/2.txt": "two"})},
         files_before={"list.txt": "{web.url}/1.txt\n{web.url}/missing\n{web.url}/2.txt\n"},
         status=8, files={"list.txt": ANY, "1.txt": "one", "2.txt": "two"},
         check=report_is({"url": "{web.url}/1.txt", "status": 200, "local_file": "1.txt"},
                         {"url": "{web.url}/missing", "status": 404, "exit_category": 8},
                         {"url": "{web.url}/2.txt", "status": 200, "local_file": "2.txt"})),
    Case("killed_mid_list_leaves_whole_lines",
         ["--report=" + REPORT, "-q", "-i", "list.txt"],
         servers=web(routes=first_answered_then_held()),
         files_before={"list.txt": HELD_LIST},
         status=None, files=None,
         during=kill_after_three_lines,
         check=whole_lines_only),
    Case("recursive_run_depth_referer_and_refusals",
         ["--report=" + REPORT, "-nv", "-r", "-l", "1", "-R", "zip", "{web.url}/index.html"],
         servers=web(files={
             "/index.html": File('<a href="a.html">a</a><a href="/secret/x.html">x</a>'
                                 '<a href="b.zip">b</a>', content_type="text/html"),
             "/a.html": File("<p>a</p>", content_type="text/html"),
             "/robots.txt": "User-agent: *\nDisallow: /secret/\n"}),
         files=None,
         check=check_recursive),
    Case("warc_record_id_names_the_response_record",
         ["--report=" + REPORT, "-nv", "--warc-file=out", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         files={"a.txt": "x", "out.warc.gz": ANY},
         check=warc_id_check("response", "http")),
    # FTP: the status is the last reply of the transfer.
    Case("ftp_saved_file",
         ["--report=" + REPORT, "-nv", "{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": BODY}),
         files={"a.bin": BODY},
         check=report_is({"url": "{ftp.url}/a.bin", "final_url": "{ftp.url}/a.bin",
                          "scheme": "ftp", "status": 226, "result": "ok", "exit_category": 0,
                          "local_file": "a.bin", "bytes": 1000, "size": 1000,
                          "resumed_from": None, "content_type": None, "last_modified": None,
                          "tries": 1, "skipped": None, "error": None,
                          "warc_record_id": None})),
    Case("ftp_missing_file",
         ["--report=" + REPORT, "-nv", "{ftp.url}/gone.bin"],
         servers=ftp(files={"/a.bin": BODY}),
         status=8, files={},
         check=report_is({"status": 550, "result": "ftp_no_such_file", "exit_category": 8,
                          "local_file": None, "bytes": 0, "tries": 1,
                          "error": "No such file 'gone.bin'."})),
    Case("ftp_login_refused",
         ["--report=" + REPORT, "-nv", "ftp://u:wrong@127.0.0.1:{ftp.port}/a.bin"],
         servers=ftp(files={"/a.bin": BODY}, users={"u": "right"}),
         status=6, files={},
         check=lambda r: ("password in the report" if b"wrong" in
                          open(os.path.join(r.home, "report.jsonl"), "rb").read() else
                          report_is({"status": 530, "result": "ftp_login_incorrect",
                                     "exit_category": 6, "tries": 1, "local_file": None,
                                     "error": "Login incorrect."})(r))),
    resumed_case("ftp_resumed_file", "ftp", ftp(files={"/big": BODY}), 226),
    # A cut transfer: the failure a later try got past is no error, and the
    # bytes count both tries.
    Case("ftp_cut_then_resumed",
         ["--report=" + REPORT, "-nv", "--waitretry=0", "{ftp.url}/big"],
         servers=ftp(files={"/big": BODY}, cuts={"/big": [300]}),
         files={"big": BODY},
         check=report_is({"tries": 2, "bytes": 1000, "resumed_from": 300, "status": 226,
                          "error": None, "result": "ok"})),
    Case("ftp_timestamping_current",
         ["--report=" + REPORT, "-nv", "-N", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "new"}),
         files_before={"a.txt": "old"},
         files={"a.txt": "old"},
         check=report_is({"skipped": "not-modified", "result": "ok", "exit_category": 0,
                          "local_file": None, "tries": 0, "bytes": 0, "size": 3,
                          "last_modified": FTP_LISTED})),
    Case("ftp_no_clobber_skip",
         ["--report=" + REPORT, "-nv", "-nc", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "new"}),
         files_before={"a.txt": "old"},
         files={"a.txt": "old"}, requests={"ftp": []},
         check=report_is({"skipped": "already-there", "result": "ok", "tries": 0,
                          "status": None, "local_file": None})),
    Case("ftp_warc_record_id_names_the_resource_record",
         ["--report=" + REPORT, "-nv", "--warc-file=out", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}),
         files={"a.txt": "x", "out.warc.gz": ANY},
         check=warc_id_check("resource", "ftp")),
    Case("report_and_document_on_standard_output_refused",
         ["--report=-", "-O", "-", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         status=1, files={}, requests={"web": []},
         stderr=Contains("Cannot write both the report and the document to standard output.\n")),
    Case("report_on_standard_output",
         ["--report=-", "-q", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         files={"a.txt": "x"},
         stdout=Contains('"result":"ok"')),
    Case("unwritable_report_stops_at_start",
         ["--report=/nonexistent/dir/r.jsonl", "{web.url}/a.txt"],
         servers=web(files={"/a.txt": "x"}),
         status=1, files={}, requests={"web": []},
         stderr=Contains("cannot open the report '/nonexistent/dir/r.jsonl': "
                         "No such file or directory")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
