"""The report's error, redirects and bytes fields filled from what happened
on the wire: the sentence the log gave for a body cut short or a chain of
too many redirections (not a result-code name), only the locations that
were requested, and the bytes of error bodies read into the archive."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, main  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send  # noqa: E402

BODY = b"x" * 1000


def report_has(**expected):
    """The report's one line has these field values ({port} filled in)."""
    def check(result):
        with open(os.path.join(result.workdir, "report.json")) as f:
            lines = [json.loads(line) for line in f]
        if len(lines) != 1:
            return "%d report lines" % len(lines)
        port = result.servers["web"].port
        want = {k: json.loads(json.dumps(v).replace("{port}", str(port)))
                for k, v in expected.items()}
        got = {k: lines[0].get(k) for k in want}
        return None if got == want else "report %s, expected %s" % (got, want)
    return check


CUT = [Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + BODY[:500]), Close()]
HOPS = {"/r%d" % i: Reply(302, {"Location": "/r%d" % (i + 1)}) for i in range(4)}

CASES = [
    Case("error_is_the_cut_body_sentence",
         ["--tries=2", "--waitretry=0", "--report=report.json", "{web.url}/cut"],
         servers={"web": HttpServer(scripts=[CUT, CUT])},
         status=4,
         files={"cut": BODY[:500], "report.json": ANY},
         check=report_has(error="Connection closed at byte 500. Giving up.", tries=2)),
    Case("error_is_the_redirection_limit_sentence",
         ["--max-redirect=2", "--report=report.json", "{web.url}/r0"],
         servers={"web": HttpServer(routes=HOPS)},
         status=8,
         files={"report.json": ANY},
         check=report_has(error="2 redirections exceeded.",
                          redirects=["http://127.0.0.1:{port}/r1", "http://127.0.0.1:{port}/r2"],
                          final_url="http://127.0.0.1:{port}/r2")),
]

# Error answers whose bodies are read only into the archive.
for status in (404, 500):
    CASES.append(Case(
        "bytes_of_archived_%d_body" % status,
        ["--warc-file=out", "--tries=1", "--report=report.json", "{web.url}/e"],
        servers={"web": HttpServer(routes={"/e": Reply(status, {"Content-Type": "text/plain"},
                                                       BODY)})},
        status=8,
        files={"out.warc.gz": ANY, "report.json": ANY},
        check=report_has(bytes=len(BODY), status=status)))

if __name__ == "__main__":
    sys.exit(main(CASES))
