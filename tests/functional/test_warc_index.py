"""The CDX index across runs: revisit records indexed (so that a third run
deduplicates through the second run's index), one entry per URL and
payload, one header line however often the index grows, the file column
naming the file alone, revisits naming the record they refer to, and the
option errors of WARC output. Archives are read back by the independent
reader and warcio."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, Regex, all_checks, main, run_case  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness import warc_reader as wr  # noqa: E402
from harness.faults import TmpfsMount, tmpfs_available  # noqa: E402
from harness.warc_cases import TAIL, Borrowed, archive, exchange, kelm_path  # noqa: E402

BODY = b"<html><body>the same page twice</body></html>\n"
# Two URLs with one payload, and two empty bodies.
PAGES = {"/a": BODY, "/b": BODY, "/e1": b"", "/e2": b""}
URLS = ["{web.url}%s" % p for p in PAGES]


def pages_server():
    return HttpServer(routes={p: Reply(200, {"Content-Type": "text/html"}, b)
                              for p, b in PAGES.items()})


def revisits_refer_to(earlier):
    """Each revisit names, by its URL, the record earlier[url] (id, date)."""
    def check(recs, workdir):
        errors = []
        for r in recs:
            if r.type != "revisit":
                continue
            url = r.get("WARC-Target-URI")
            want = earlier.get(url)
            got = (r.get("WARC-Refers-To"), r.get("WARC-Refers-To-Date"),
                   r.get("WARC-Refers-To-Target-URI"))
            if want is None or got != (want[0], want[1], url):
                errors.append("revisit of %s refers to %s, expected %s" % (url, got, want))
        return errors
    return check


def targets(workdir, kinds):
    """url -> (record id, date) of the records of these kinds in workdir."""
    _, recs, _ = wr.read_dir(workdir)
    return {r.get("WARC-Target-URI"): (r.get("WARC-Record-ID"), r.get("WARC-Date"))
            for r in recs if r.type in kinds}


def next_run(result, name, index, kinds, expected_records, then=None):
    """Runs kelm again against the same server, deduplicating against the
    index of the run whose result is given; every URL must be a revisit
    referring to that run's record of the same URL."""
    with open(os.path.join(result.workdir, index), "rb") as f:
        cdx = f.read()
    earlier = targets(result.workdir, kinds)
    case = Case(name, ["--warc-file=out", "--warc-cdx", "--warc-dedup=earlier.cdx"] + URLS,
                servers={"web": Borrowed(result.servers["web"])},
                files_before={"earlier.cdx": cdx},
                stderr=Contains("Loaded 4 records from CDX."),
                check=archive(expected_records, cdx=(1, 4),
                              extra=revisits_refer_to(earlier)))
    res, failures, command = run_case(case, kelm_path(), keep=then is not None)
    if failures:
        return "%s: %s\n%s" % (name, command, "\n".join(failures))
    return then(res) if then else None


REVISITS = ["warcinfo"] + sum((["request GET %s" % p, "revisit 200 %s" % p] for p in PAGES),
                              []) + TAIL


def second_and_third_runs(result):
    """The second run's revisits refer to the first run's responses; the
    third, given only the second run's index, finds every payload again."""
    return next_run(result, "second_run", "out.cdx", ("response",), REVISITS,
                    then=lambda second: next_run(second, "third_run", "out.cdx", ("revisit",),
                                                 REVISITS))



OLD_LINE = "http://old/ 20230101000000 http://old/ text/html 200 %s - - 0 old.warc <urn:uuid:%s>\n" % (
    "A" * 32, "1" * 8 + "-2222-3333-4444-" + "5" * 12)


def file_column_is_name(result):
    """The index beside an archive in a directory names the file alone."""
    d = os.path.join(result.workdir, "arch")
    headers, entries, errors = wr.read_cdx(os.path.join(d, "out.cdx"))
    errors += wr.check_cdx(entries, d)
    if [e[9] for e in entries] != ["out.warc.gz"]:
        errors.append("file column %s" % [e[9] for e in entries])
    return "\n".join(errors) or None


SECRET = "t0ps3cret"


def location_masked(recs, workdir):
    with open(os.path.join(workdir, "out.cdx")) as f:
        text = f.read()
    errors = ["CDX holds the password: %r" % text] if SECRET in text else []
    redirect = [e[6] for e in wr.read_cdx(os.path.join(workdir, "out.cdx"))[1] if e[4] == "302"]
    if len(redirect) != 1 or "*password*" not in redirect[0]:
        errors.append("redirect column %s" % redirect)
    return errors


CASES = [
    # A crawl archived over three runs, each deduplicating against the index
    # of the one before: every revisit is indexed, so the third run finds
    # the payloads through the second run's index alone; two URLs with one
    # payload and two empty bodies stay apart.
    Case("dedup_chains_over_three_runs", ["--warc-file=out", "--warc-cdx"] + URLS,
         servers={"web": pages_server()},
         check=all_checks(archive(["warcinfo"] + sum((exchange("GET", 200, p) for p in PAGES), [])
                            + TAIL, cdx=(1, 4)),
                    second_and_third_runs)),
    Case("cdx_appended_under_one_header", ["--warc-file=out", "--warc-cdx", "{web.url}/a"],
         servers={"web": pages_server()},
         files_before={"out.cdx": wr.CDX_HEADER + "\n" + OLD_LINE},
         files={"a": BODY, "out.cdx": Regex(r"\A%s\n%s[^\n]* 200 [^\n]+\n\Z" % (
             re.escape(wr.CDX_HEADER), re.escape(OLD_LINE))),
             "out.warc.gz": ANY}),
    Case("cdx_file_column_is_the_file_name",
         ["--warc-file=arch/out", "--warc-cdx", "{web.url}/a"],
         servers={"web": pages_server()},
         files_before={"arch/keep": ""},
         check=file_column_is_name),
    Case("location_password_masked_in_log_and_index",
         ["--warc-file=out", "--warc-cdx", "{web.url}/start"],
         servers={"web": HttpServer(routes={
             # Nothing listens on port 1: the hop ends at once.
             "/start": Reply(302, {"Location": "http://user:%s@127.0.0.1:1/a" % SECRET})})},
         status=4,
         stderr=[Absent(SECRET), Contains("Location: http://user:*password*@127.0.0.1:1/a")],
         check=archive(["warcinfo"] + exchange("GET", 302, "/start") + TAIL, cdx=(1, 1),
                       extra=location_masked)),
    Case("warc_cdx_without_warc_file_refused", ["--warc-cdx", "{web.url}/a"],
         servers={"web": pages_server()},
         status=1,
         stderr=Contains("--warc-cdx needs --warc-file"),
         requests={"web": []},
         files={}),
    Case("warc_tempdir_missing_said_once",
         ["--warc-file=out", "--warc-tempdir=/nonexistent"] + URLS,
         servers={"web": pages_server()},
         stderr=Regex(r"\A(?:(?!nonexistent).)*Cannot use '/nonexistent' for temporary WARC "
                      r"files \(No such file or directory\); using '[^']+'\.\n"
                      r"(?:(?!nonexistent).)*\Z", re.DOTALL),
         check=archive(["warcinfo"] + sum((exchange("GET", 200, p) for p in PAGES), []) + TAIL)),
    Case("warc_file_open_error_says_why", ["--warc-file=nodir/out", "{web.url}/a"],
         servers={"web": pages_server()},
         status=1,
         stderr=[Contains("Error opening WARC file 'nodir/out.warc.gz': No such file or "
                          "directory."), Contains("Could not open WARC file.")],
         files={}),
    # The scratch file of a response fills its disk (a body past what is
    # held in memory, short of what goes into the archive as it arrives).
    Case("warc_scratch_write_error_says_why",
         ["--warc-file=out", "--warc-tempdir={disk.url}", "{web.url}/big"],
         skip=None if tmpfs_available() else "needs root to mount a small tmpfs",
         servers={"web": HttpServer(files={"/big": os.urandom(2 * 1024 * 1024)}),
                  "disk": TmpfsMount(128 * 1024)},
         status=1,
         stderr=Contains("Cannot write to temporary WARC file (No space left on device)."),
         files={"out.warc.gz": ANY, "big": ANY}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
