"""Bodies cut short are archived as far as they came and say so: the
response record carries WARC-Truncated (disconnect when the connection
closed or broke early, time when it stalled past the read time-out), its
CDX line carries the same word in the M column, and the report names it.
Read back by the independent reader and warcio."""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Case, main  # noqa: E402
from harness.http_server import Close, HttpServer, Hold, Recv, Send  # noqa: E402
from harness.warc_cases import TAIL, archive, exchange, record  # noqa: E402

BODY = hashlib.shake_256(b"cut").digest(1000)


def head(status, reason):
    return b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (
        status, reason, len(BODY))


def truncated(kind, reason, status, sent):
    """The record holds the head and the sent bytes, marked with reason;
    the report's line names it too."""
    def check(recs, workdir):
        errors = []
        rec = record(recs, kind)
        if rec is None:
            return ["no %s record" % kind]
        if rec.get("WARC-Truncated") != reason:
            errors.append("WARC-Truncated %r, expected %r" % (rec.get("WARC-Truncated"), reason))
        if rec.block != head(status, b"OK" if status == 200 else b"Not Found") + BODY[:sent]:
            errors.append("block of %d bytes is not the head and the %d bytes sent"
                          % (len(rec.block), sent))
        with open(os.path.join(workdir, "report.json")) as f:
            line = json.loads(f.readline())
        if line.get("warc_truncated") != reason:
            errors.append("report warc_truncated %r" % line.get("warc_truncated"))
        return errors
    return check


# name, answer status, what follows the sent bytes, options, reason, exit status
CUTS = [
    ("closed_early", 200, Close(), [], "disconnect", 4),
    ("stalled_past_read_timeout", 200, Hold(), ["--read-timeout=1"], "time", 4),
    ("closed_early_uncompressed", 200, Close(), ["--no-warc-compression"], "disconnect", 4),
    # An answer that is not saved is archived all the same.
    ("error_answer_closed_early", 404, Close(), [], "disconnect", 8),
]

CASES = []
for name, status, then, options, reason, exit_status in CUTS:
    reason_phrase = b"OK" if status == 200 else b"Not Found"
    CASES.append(Case(
        "body_cut_short_" + name,
        ["--warc-file=out", "--warc-cdx", "--tries=1", "--report=report.json"] + options
        + ["{web.url}/cut"],
        servers={"web": HttpServer(scripts=[[Recv(), Send(head(status, reason_phrase) + BODY[:500]),
                                             then]])},
        status=exit_status,
        files=dict({"out.cdx": ANY, "report.json": ANY,
                    "out.warc" if options == ["--no-warc-compression"] else "out.warc.gz": ANY},
                   **({"cut": BODY[:500]} if status == 200 else {})),
        check=archive(["warcinfo"] + exchange("GET", status, "/cut") + TAIL, cdx=(1, 1),
                      extra=truncated("response %d /cut" % status, reason, status, 500))))

if __name__ == "__main__":
    sys.exit(main(CASES))
