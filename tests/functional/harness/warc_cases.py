"""What the WARC cases share: records named by a short summary, the check
of a run's archive (independent reader, warcio, the CDX index), and a
server lent from one run to the next."""

import os
import sys

from . import warc_reader as wr

TAIL = ["metadata MANIFEST.txt", "resource kelm_arguments.txt", "resource kelm.log"]

def summary(rec):
    """A record as the cases name it: type plus what tells it apart."""
    if rec.type == "warcinfo":
        return "warcinfo"
    uri = rec.get("WARC-Target-URI") or ""
    if rec.type in ("metadata", "resource") and uri.startswith("metadata:"):
        return "%s %s" % (rec.type, uri.rsplit("/", 1)[1])
    path = "/" + uri.split("/", 3)[3] if uri.count("/") >= 3 else uri
    if rec.type == "request":
        return "request %s %s" % (rec.block.split(b" ", 1)[0].decode(), path)
    if rec.type in ("response", "revisit"):
        return "%s %s %s" % (rec.type, rec.http_status(), path)
    return "%s %s" % (rec.type, path)


def archive(records, files=None, digests=True, cdx=None, extra=None, cdx_name="out.cdx"):
    """Checks the run's archive: the WARC files (all, or those named), the records in
    order (summaries), the reader's and warcio's verdicts, the CDX index
    (cdx: number of entries, header lines counted separately; each entry
    also against warcio's index) and extra checks (callable(records,
    workdir) -> list of problems)."""
    def check(result):
        names, recs, errors = wr.read_dir(result.workdir, digests, files)
        got = [summary(r) for r in recs]
        if got != records:
            errors.append("records\n    %s\n  expected\n    %s" % (got, records))
        errors += wr.compare_with_warcio(result.workdir, names, recs)
        if cdx is not None:
            headers, entries, errs = wr.read_cdx(os.path.join(result.workdir, cdx_name))
            errors += errs + wr.check_cdx(entries, result.workdir)
            errors += wr.compare_cdx_with_warcio(entries, result.workdir)
            if (headers, len(entries)) != cdx:
                errors.append("CDX has %d header lines and %d entries, expected %s"
                              % (headers, len(entries), cdx))
        if extra:
            errors += extra(recs, result.workdir)
        return "\n".join(errors) or None
    return check


def record(recs, kind):
    found = [r for r in recs if summary(r).startswith(kind)]
    return found[0] if found else None


def response_block_is(path, block):
    def check(recs, workdir):
        rec = record(recs, "response 200 " + path)
        if rec is None or rec.block != block:
            return ["response block %r, expected %r" % (rec and rec.block, block)]
        return []
    return check



def exchange(method, status, path):
    return ["request %s %s" % (method, path), "response %d %s" % (status, path)]



class Borrowed:
    """A server that is already running (the first run's), lent to a second
    run: starting and stopping it is left to its owner."""

    def __init__(self, server):
        self.server = server
        self.host, self.port = server.host, server.port

    @property
    def requests(self):
        return self.server.requests

    def start(self):
        return self

    def stop(self):
        pass


def kelm_path():
    return os.path.abspath(sys.argv[sys.argv.index("--kelm") + 1])


def all_record_checks(*checks):
    """An archive check made of several, each given the records and the
    work directory; their problems are added up."""
    def check(recs, workdir):
        return sum((c(recs, workdir) for c in checks), [])
    return check
