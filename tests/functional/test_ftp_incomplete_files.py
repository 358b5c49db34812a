"""FTP files that come out incomplete or cannot be written whole: data that
ends before the announced size although the server says the transfer is
complete, an index page or a listing that the disk cannot take, and -c on a
local file longer than the remote one."""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness import vsftpd  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.vsftpd import Vsftpd  # noqa: E402

DATA = bytes((i * 31 + 7) % 251 for i in range(20000))
NO_VSFTPD = None if vsftpd.available() else "vsftpd is not installed"
FAST = ["--waitretry=0"]
LOGIN = ["USER anonymous", "PASS -kelm@", "SYST", "PWD", "TYPE I"]
COMPLETE = "226 Transfer complete."
# A file size limit for the run: writing past it fails with EFBIG (the
# signal it would raise is ignored, as a full disk fails a write).
FILE_SIZE_LIMIT = ["prlimit", "--fsize=1600", "--"]
# 20 entries: a listing of about 1,300 bytes, an index page of about 2,300.
TWENTY = {"/pub/f%02d.txt" % i: "x" for i in range(20)}


def offsets(*expected):
    def check(result):
        got = result.servers["ftp"].retr_offsets
        return None if got == list(expected) else "RETR offsets %r, expected %r" % (got, expected)
    return check


def vsftpd_never_sent(*verbs):
    def check(servers):
        seen = [r.decode("latin-1") for r in servers["ftp"].requests]
        bad = [c for c in seen if c.split(" ")[0] in verbs]
        return "sent %r" % bad if bad else None
    return check


def no_retr(servers):
    seen = [r.decode("latin-1") for r in servers["ftp"].requests]
    return "sent %r" % seen if any(s.startswith(("RETR", "REST")) for s in seen) else None


CASES = [
    # Data short of SIZE's answer, closed with 226: the next try goes on
    # from where the data stopped.
    Case("short_data_closed_as_complete_is_resumed", FAST + ["-t", "3", "{ftp.url}/a.bin"],
         servers={"ftp": FtpServer(files={"/a.bin": DATA}, cuts={"/a.bin": [1000, 3000]},
                                   cut_reply=COMPLETE)},
         files={"a.bin": DATA}, check=offsets(0, 1000, 4000),
         stderr=[Contains("Data connection closed at byte 1000 of 20000."),
                 Contains("==> REST 4000 ... done.")]),
    Case("short_data_closed_as_complete_fails_when_tries_run_out",
         FAST + ["-t", "2", "{ftp.url}/a.bin"],
         servers={"ftp": FtpServer(files={"/a.bin": DATA}, cuts={"/a.bin": [1000, 1000]},
                                   cut_reply=COMPLETE)},
         status=4, files={"a.bin": DATA[:2000]}, check=offsets(0, 1000),
         stderr=[Contains("Data connection closed at byte 2000 of 20000."),
                 Contains("Giving up."), Absent("saved")]),
    # The size of a listed file is the listing's.
    Case("short_data_of_a_listed_file_is_resumed", FAST + ["-t", "3", "{ftp.url}/pub/*.bin"],
         servers={"ftp": FtpServer(files={"/pub/a.bin": DATA}, cuts={"/pub/a.bin": [5000]},
                                   cut_reply=COMPLETE)},
         files={"a.bin": DATA}, check=offsets(0, 5000),
         stderr=Contains("Data connection closed at byte 5000 of 20000.")),
    # The index page and its listing fail like any file that cannot be written.
    Case("index_page_to_a_full_output_document", ["-O", "/dev/full", "{ftp.url}/pub/"],
         servers={"ftp": FtpServer(files=TWENTY)},
         status=3, files={},
         stderr=[Contains("Cannot write to '/dev/full' (No space left on device)."),
                 Absent("Wrote HTML-ized index")]),
    Case("vsftpd_index_page_to_a_full_output_document", ["-O", "/dev/full", "{ftp.url}/pub/"],
         servers={"ftp": Vsftpd(files=TWENTY)},
         status=3, files={},
         stderr=Contains("Cannot write to '/dev/full' (No space left on device)."),
         skip=NO_VSFTPD),
    Case("index_page_beyond_the_file_size_limit", ["{ftp.url}/pub/"],
         servers={"ftp": FtpServer(files=TWENTY)}, wrapper=FILE_SIZE_LIMIT,
         ignored_signals=[signal.SIGXFSZ],
         status=3, files={"index.html": ANY},
         stderr=[Contains("Cannot write to 'index.html' (File too large)."),
                 Absent("Wrote HTML-ized index")]),
    Case("listing_beyond_the_file_size_limit", ["{ftp.url}/pub/"],
         servers={"ftp": FtpServer(files=dict(TWENTY, **{"/pub/more%02d" % i: "y"
                                                          for i in range(20)}))},
         wrapper=FILE_SIZE_LIMIT, ignored_signals=[signal.SIGXFSZ],
         status=3, files={".listing": ANY},
         stderr=[Contains(".listing: File too large, closing control connection."),
                 Absent("Wrote HTML-ized index")]),
    # -c on a local file longer than the remote one: it is not the start of
    # that file, so nothing is fetched and nothing changes.
    Case("continue_with_a_longer_local_file", ["-c", "{ftp.url}/a.bin"],
         servers={"ftp": FtpServer(files={"/a.bin": DATA[:6]})},
         files_before={"a.bin": DATA[:24]}, files={"a.bin": DATA[:24]},
         status=8, requests=no_retr,
         stderr=[Contains("The local file 'a.bin' is longer than the remote file "
                          "(24 bytes against 6); not continuing."),
                 Absent("remaining"), Absent("'a.bin' saved")]),
    Case("vsftpd_continue_with_a_longer_local_file", ["-c", "{ftp.url}/a.bin"],
         servers={"ftp": Vsftpd(files={"/a.bin": DATA[:6]})},
         files_before={"a.bin": DATA[:24]}, files={"a.bin": DATA[:24]},
         status=8, requests=vsftpd_never_sent("REST", "RETR"),
         stderr=[Contains("The local file 'a.bin' is longer than the remote file "
                          "(24 bytes against 6); not continuing."),
                 Absent("remaining"), Absent("'a.bin' saved")], skip=NO_VSFTPD),
    Case("continue_with_a_longer_local_file_from_a_listing", ["-c", "{ftp.url}/pub/*.bin"],
         servers={"ftp": FtpServer(files={"/pub/a.bin": DATA[:6]})},
         files_before={"a.bin": DATA[:24]}, files={"a.bin": DATA[:24]},
         mtimes={"a.bin": 1000000000},
         status=8, requests=no_retr,
         check=lambda r: None if os.stat(os.path.join(r.workdir, "a.bin")).st_mtime == 1000000000
         else "the local file's time changed",
         stderr=[Contains("The local file 'a.bin' is longer than the remote file "
                          "(24 bytes against 6); not continuing."),
                 Absent("remaining"), Absent("'a.bin' saved")]),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
