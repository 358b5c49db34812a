"""Answers whose framing cannot be trusted: lengths that are not numbers or
disagree, transfer codings that are not decoded, bytes that are no status
line after an interim answer, heads and framing lines beyond their bounds.
Each is a protocol error for its URL (exit 7): nothing is saved as complete,
the answer is not tried again (the server would send the same), and the
connection is not used again."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness.http_server import Close, HttpServer, Recv, Reply, Send  # noqa: E402

BODY = b"payload\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + BODY
# Retries would be allowed: a refused answer must still be asked for once.
ARGS = ["--waitretry=0", "--tries=3", "--read-timeout=5"]


def refused(name, head, body=BODY, message=None):
    """The answer head (+ body) to /x, then a good answer to /y: /x is
    refused once, /y comes over a new connection."""
    cons = [[Recv(), Send(head + body), Recv(), Send(OK), Close()],
            [Recv(), Send(OK), Close()]]
    return Case(name, ARGS + ["{web.url}/x", "{web.url}/y"],
                servers={"web": HttpServer(scripts=cons)},
                status=7, files={"y": BODY},
                requests={"web": ["GET /x HTTP/1.1", "GET /y HTTP/1.1"]},
                stderr=[Contains(message), Absent("'x' saved")],
                check=lambda r: None if r.servers["web"].connections == 2 else
                "connections: %d" % r.servers["web"].connections)


def accepted(name, reply_bytes, saved=BODY, args=(), **kw):
    return Case(name, ARGS + list(args) + ["{web.url}/x"],
                servers={"web": HttpServer(scripts=[[Recv(), Send(reply_bytes), Close()]])},
                files={"x": saved} if saved is not None else {},
                requests={"web": ["%s /x HTTP/1.1" % kw.pop("method", "GET")]}, **kw)


H = b"HTTP/1.1 200 OK\r\n"
LENGTH = "Invalid or conflicting Content-Length headers."
CASES = [
    # ---- Content-Length
    *[refused("content_length_" + name, H + head + b"\r\n", message=LENGTH) for name, head in [
        ("negative", b"Content-Length: -1\r\n"),
        ("not_a_number", b"Content-Length: eight\r\n"),
        ("trailing_garbage", b"Content-Length: 8x\r\n"),
        ("plus_sign", b"Content-Length: +8\r\n"),
        ("beyond_any_file_size", b"Content-Length: 99999999999999999999999\r\n"),
        ("two_headers_differ", b"Content-Length: 8\r\nContent-Length: 3\r\n"),
        ("list_values_differ", b"Content-Length: 8, 3\r\n"),
    ]],
    # Equal values repeated, as some intermediaries merge headers, are one length.
    accepted("content_length_repeated_equal_values",
             H + b"Content-Length: 8\r\nContent-Length: 8, 8\r\n\r\n" + BODY),
    accepted("content_length_invalid_but_ignored", H + b"Content-Length: -1\r\n\r\n" + BODY,
             args=["--ignore-length"]),
    # A HEAD answer carries no body: its length is only information.
    accepted("content_length_invalid_on_head_answer", H + b"Content-Length: -1\r\n\r\n",
             args=["--spider"], saved=None, method="HEAD",
             stderr=Contains("Remote file exists")),

    # ---- Transfer-Encoding: only chunked alone is decoded.
    *[refused("transfer_coding_" + name, H + head + b"\r\n", body=body,
              message="Transfer-Encoding '%s' cannot be decoded." % shown)
      for name, head, body, shown in [
          ("chunked_not_last", b"Transfer-Encoding: chunked, another\r\n",
           b"8\r\n" + BODY + b"\r\n0\r\n\r\n", "chunked, another"),
          ("gzip", b"Transfer-Encoding: gzip\r\n", b"\x1f\x8b\x08\x00", "gzip"),
          ("chunked_twice_in_two_headers",
           b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
           b"8\r\n" + BODY + b"\r\n0\r\n\r\n", "chunked, chunked"),
          ("coding_after_chunked", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
           b"8\r\n" + BODY + b"\r\n0\r\n\r\n", "chunked, gzip"),
      ]],
    accepted("transfer_coding_chunked_any_case",
             H + b"Transfer-Encoding: Chunked\r\n\r\n8\r\n" + BODY + b"\r\n0\r\n\r\n"),

    # ---- What follows an interim answer must be a status line.
    refused("interim_answer_followed_by_no_status_line",
            b"HTTP/1.1 100 Continue\r\n\r\n", body=b"Data Data",
            message="No status line after an interim response."),
    accepted("interim_answer_then_document",
             b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + OK),
    # The first bytes of a connection may still be an HTTP/0.9 answer.
    accepted("http09_first_answer_still_accepted", b"Data Data", saved=b"Data Data",
             stderr=Contains("No headers, assuming HTTP/0.9")),

    # ---- Bounds: named in the message, not a shortage of memory.
    refused("head_line_beyond_bound", H + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n",
            message="Response head too long (more than 65536 bytes)."),
    refused("header_lines_beyond_bound", H + b"X-A: b\r\n" * 20000 + b"\r\n",
            message="Response head too long (more than 65536 bytes)."),
]


def endless_chunk_size_line():
    """The partial file stays, but is not reported as saved."""
    head = H + b"Transfer-Encoding: chunked\r\n\r\n8\r\n" + BODY + b"\r\n"
    return Case("endless_chunk_size_line", ARGS + ["{web.url}/x"],
                servers={"web": HttpServer(scripts=[[Recv(), Send(head + b"1" * 8192), Close()]])},
                status=7, files={"x": BODY}, requests={"web": ["GET /x HTTP/1.1"]},
                stderr=[Contains("Chunk framing line too long (4096 bytes or more)."),
                        Absent("saved"), Absent("Cannot allocate memory")])


CASES.append(endless_chunk_size_line())

if __name__ == "__main__":
    sys.exit(main(CASES))
