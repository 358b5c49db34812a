"""FTP against the scripted server: the commands sent for files, listings,
patterns and trees; what servers that misbehave get (Windows and VMS
listings, PASV replies naming other hosts, foreign data connections,
hostile listings, cut transfers, refused logins, slow and multi-line
replies); resumption after cuts at seeded offsets."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, Absent, Case, Contains, main  # noqa: E402
from harness.faults import seeded_cuts  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

DATA = bytes((i * 31 + 7) % 251 for i in range(20000))
LOGIN = ["USER anonymous", "PASS -kelm@", "SYST", "PWD", "TYPE I"]
STAMP = "Nov 14  2023"
# Retries without pauses.
FAST = ["--waitretry=0", "-t", "5"]


def ftp(**kw):
    return {"ftp": FtpServer(**kw)}


def commands(*expected):
    """A requests check: exactly these command lines, PORT/EPRT arguments
    and PASV replies aside (their ports vary)."""
    def check(servers):
        seen = [r.decode("latin-1") for r in servers["ftp"].requests]
        norm = [s.split(" ")[0] if s.split(" ")[0] in ("PORT", "EPRT") else s for s in seen]
        if norm != list(expected):
            return "commands %r, expected %r" % (seen, list(expected))
        return None
    return check


def offsets(*expected):
    def check(result):
        got = result.servers["ftp"].retr_offsets
        return None if got == list(expected) else "RETR offsets %r, expected %r" % (got, expected)
    return check


def ftp_archive(path, body):
    """The run's archive holds one resource record for the FTP file, with
    the whole body even when the transfer was resumed."""
    def check(result):
        from harness import warc_reader as wr
        names, recs, errors = wr.read_dir(result.workdir)
        res = [r for r in recs if r.type == "resource"
               and (r.get("WARC-Target-URI") or "").startswith("ftp://")]
        if len(res) != 1:
            return "FTP resource records: %r" % [(r.type, r.get("WARC-Target-URI")) for r in recs]
        rec = res[0]
        # The password never reaches the archive.
        want = "ftp://u:*password*@%s:%d%s" % (result.servers["ftp"].host,
                                               result.servers["ftp"].port, path)
        if rec.get("WARC-Target-URI") != want:
            errors.append("target %r, expected %r" % (rec.get("WARC-Target-URI"), want))
        if rec.get("WARC-IP-Address") != "127.0.0.1":
            errors.append("address %r" % rec.get("WARC-IP-Address"))
        if rec.block != body:
            errors.append("block of %d bytes differs from the file" % len(rec.block))
        errors += wr.compare_with_warcio(result.workdir, names, recs)
        return "\n".join(errors) or None
    return check


def crawl_to_ftp():
    """An HTML page on an HTTP server linking to a file on the FTP server."""
    f = FtpServer(files={"/pub/a.txt": "from ftp"})
    page = lambda req: Reply(200, {"Content-Type": "text/html"},
                             '<a href="ftp://127.0.0.1:%d/pub/a.txt">a</a>' % f.port)
    return {"ftp": f, "web": HttpServer(routes={"/page.html": page})}


def unix_line(name, size, kind="-", perms="rw-r--r--"):
    return "%s%s 1 0 0 %8d %s %s\r\n" % (kind, perms, size, STAMP, name)


def cut_case(name, seed, size, n):
    cuts = seeded_cuts(seed, n, size)
    body = DATA[:size]
    return Case(name, FAST + ["-t", str(n + 2), "{ftp.url}/f.bin"],
                servers=ftp(files={"/f.bin": body}, cuts={"/f.bin": cuts}),
                files={"f.bin": body}, timeout=60)


WINNT = ("01-31-97  11:32PM       <DIR>          sub\r\n"
         "01-31-05  12:05AM                    6 one.txt\r\n"
         "02-01-05  01:00PM                    3 two.txt\r\n")
VMS = ("\r\nDirectory DISK$USER:[ANON]\r\n\r\n"
       "README.TXT;3         1/3  5-JAN-2001 10:01:02  [U]  (RWED,RWED,RE,)\r\n"
       "OTHER.DAT;1\r\n"
       "                     4/6  7-FEB-2002 11:12:13  [U]  (RWED,RWED,R,R)\r\n"
       "\r\nTotal of 2 files, 5/9 blocks.\r\n")
HOSTILE = ("total 9\r\n"
           + unix_line("..", 1, "d", "rwxr-xr-x")
           + unix_line("../evil", 5)
           + unix_line("/etc/passwd", 5)
           + unix_line("a/../../b", 5)
           + "lrwxrwxrwx 1 0 0 4 %s etc -> /etc\r\n" % STAMP
           + "lrwxrwxrwx 1 0 0 4 %s up -> ../../x\r\n" % STAMP
           + "lrwxrwxrwx 1 0 0 4 %s same -> ok\r\n" % STAMP
           + unix_line("ok", 2)
           + unix_line("ok", 2))

CASES = [
    Case("passive_file", ["{ftp.url}/pub/a.txt"],
         servers=ftp(files={"/pub/a.txt": "hello\n"}),
         requests=commands(*LOGIN, "CWD /pub", "SIZE a.txt", "PASV", "RETR a.txt"),
         files={"a.txt": "hello\n"},
         stderr=[Contains("==> CWD (1) /pub ... done."), Contains("'a.txt' saved [6]")]),
    Case("active_file", ["--no-passive-ftp", "{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}),
         requests=commands(*LOGIN, "SIZE a.bin", "PORT", "RETR a.bin"),
         files={"a.bin": DATA}, stderr=Contains("==> CWD not needed.")),
    Case("ipv6_passive", ["{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, host="::1"),
         files={"a.bin": DATA},
         requests=commands(*LOGIN, "SIZE a.bin", "EPSV 2", "RETR a.bin")),
    Case("ipv6_active", ["--no-passive-ftp", "{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, host="::1"),
         files={"a.bin": DATA},
         requests=commands(*LOGIN, "SIZE a.bin", "EPRT", "RETR a.bin")),
    Case("relative_directory_after_pwd", ["{ftp.url}/sub/a.txt"],
         servers=ftp(files={"/home/u/sub/a.txt": "x"},
                     replies={"PWD": '257 "/home/u/" is the current directory'}),
         requests=commands(*LOGIN, "CWD /home/u/sub", "SIZE a.txt", "PASV", "RETR a.txt"),
         files={"a.txt": "x"}),
    Case("missing_file", ["{ftp.url}/nothere.txt"],
         servers=ftp(files={"/a.txt": "x"}),
         status=8, files={},
         requests=commands(*LOGIN, "SIZE nothere.txt", "PASV", "RETR nothere.txt"),
         stderr=Contains("No such file 'nothere.txt'.")),
    Case("missing_directory", ["{ftp.url}/nodir/a.txt"],
         servers=ftp(files={"/a.txt": "x"}),
         status=8, files={},
         requests=commands(*LOGIN, "CWD /nodir"),
         stderr=Contains("No such directory 'nodir'.")),
    # A refused login ends the URL at once: the same credentials fail again.
    Case("wrong_password_not_retried", ["ftp://u:wrong@{ftp.host}:{ftp.port}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, users={"u": "right"}),
         status=6, files={},
         requests=commands("USER u", "PASS wrong"),
         stderr=[Contains("Login incorrect."), Absent("wrong"), Absent("Retrying")]),
    Case("user_refused_not_retried", ["ftp://bob@{ftp.host}:{ftp.port}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, users={"u": "right"}),
         status=6, files={}, requests=commands("USER bob"),
         stderr=Contains("The server refuses login.")),
    Case("user_and_password_options", ["--user=u", "--password=right", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, users={"u": "right"}),
         files={"a.txt": "x"}, stderr=Absent("right"),
         requests=commands("USER u", "PASS right", "SYST", "PWD", "TYPE I", "SIZE a.txt",
                           "PASV", "RETR a.txt")),
    Case("password_never_logged", ["-S", "-d", "ftp://u:sekrit@{ftp.host}:{ftp.port}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, users={"u": "sekrit"}),
         files={"a.txt": "x"},
         stderr=[Absent("sekrit"), Contains("--> PASS Nalkfb Kefsv!")]),
    Case("multi_line_and_slow_replies", ["{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"},
                     greeting="220-Welcome\n220-to a slow\n 220 not the end\n220 server",
                     replies={"SYST": "215-UNIX\n215 UNIX Type: L8"},
                     delays={"SYST": 0.5, "RETR": 0.3}),
         files={"a.txt": "x"}),
    Case("reply_that_never_ends", ["--read-timeout=1", "-t", "2", "--waitretry=0",
                                   "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, greeting="220-Hello and"),
         status=4, files={},
         stderr=[Contains("Timed out waiting for the server's reply, closing control connection."),
                 Contains("Giving up.")]),
    # The data connection goes to the server, whatever address PASV names.
    Case("pasv_reply_names_another_host", ["{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA},
                     replies={"PASV": "227 Entering Passive Mode (10,9,8,7,{p1},{p2})."}),
         files={"a.bin": DATA},
         stderr=Contains("The passive reply names 10.9.8.7; ignoring the address in the reply.")),
    Case("pasv_reply_out_of_range", ["{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA},
                     replies={"PASV": "227 Entering Passive Mode (127,0,0,1,300,{p2})."}),
         files={"a.bin": DATA},
         requests=commands(*LOGIN, "SIZE a.bin", "PASV", "PORT", "RETR a.bin"),
         stderr=Contains("Cannot parse PASV response.")),
    Case("pasv_unsupported_falls_back_to_port", ["{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, replies={"PASV": "502 No passive here"}),
         files={"a.bin": DATA}, stderr=Contains("Cannot initiate PASV transfer.")),
    # Active mode: only the server's own address may connect.
    Case("active_mode_foreign_peer_refused", ["--no-passive-ftp", "{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, foreign_active=True),
         files={"a.bin": DATA},
         stderr=Contains("Data connection from 127.0.0.2 refused")),
    Case("cut_then_resumed_with_rest", FAST + ["{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, cuts={"/a.bin": [1000, 3000]}),
         files={"a.bin": DATA}, check=offsets(0, 1000, 4000),
         stderr=[Contains("Data transfer aborted."), Contains("==> REST 4000 ... done.")]),
    # A retry after --start-pos continues after what the cut try wrote
    # rather than writing the same range again.
    Case("start_pos_retry_continues_after_written_bytes",
         FAST + ["--start-pos=100", "{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, cuts={"/a.bin": [1000]}),
         files={"a.bin": DATA[100:]}, check=offsets(100, 1100),
         stderr=Contains("==> REST 1100 ... done.")),
    Case("control_dropped_mid_file", FAST + ["{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, cuts={"/a.bin": [500]}, drop_control=True),
         files={"a.bin": DATA}, check=offsets(0, 500),
         stderr=Contains("Control connection closed.")),
    Case("rest_refused_skips_locally", ["-c", "{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, rest=False),
         files_before={"a.bin": DATA[:1000]},
         files={"a.bin": DATA}, check=offsets(0),
         stderr=Contains("REST failed, starting from scratch.")),
    Case("continue_complete_file", ["-c", "{ftp.url}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}),
         files_before={"a.bin": DATA},
         files={"a.bin": DATA},
         requests=commands(*LOGIN, "SIZE a.bin"),
         stderr=Contains("File has already been retrieved.")),
    Case("warc_resource_record_after_resumption",
         FAST + ["--warc-file=out", "ftp://u:pw@{ftp.host}:{ftp.port}/a.bin"],
         servers=ftp(files={"/a.bin": DATA}, cuts={"/a.bin": [7000]}),
         files={"a.bin": DATA, "out.warc.gz": ANY},
         check=ftp_archive("/a.bin", DATA)),
    cut_case("seeded_cuts_1", 1, 20000, 6),
    cut_case("seeded_cuts_2", 2, 20000, 6),
    cut_case("seeded_cuts_3", 3, 7777, 4),
    Case("directory_index_page", ["{ftp.url}/pub/"],
         servers=ftp(files={"/pub/a<b>.txt": "x", "/pub/sub/c": "y"}),
         files={"index.html": Contains(
             '<a href="ftp://{ftp.host}:{ftp.port}/pub/a%3Cb%3E.txt">a&lt;b&gt;.txt</a>  (1 bytes)')},
         stderr=[Contains("Wrote HTML-ized index to 'index.html'"), Contains("Removed '.listing'.")]),
    Case("keep_listing", ["--no-remove-listing", "-O", "idx.html", "ftp://u:pw@{ftp.host}:{ftp.port}/pub/"],
         servers=ftp(files={"/pub/a.txt": "x"}),
         files={"idx.html": [Contains('href="ftp://u@{ftp.host}'), Absent("pw")],
                ".listing": [Contains("a.txt"), Absent("pw")]}),
    Case("glob_pattern", ["{ftp.url}/pub/*.txt"],
         servers=ftp(files={"/pub/a.txt": "a", "/pub/b.txt": "b", "/pub/c.bin": "c"}),
         files={"a.txt": "a", "b.txt": "b"},
         requests=commands(*LOGIN, "CWD /pub", "PASV", "LIST -a", "PASV", "RETR a.txt", "PASV",
                           "RETR b.txt")),
    # A Unix server that is not "Type: L8": both listing commands compared.
    Case("listing_commands_compared", ["{ftp.url}/pub/*.txt"],
         servers=ftp(files={"/pub/a.txt": "a"}, replies={"SYST": "215 UNIX Type: L7"}),
         files={"a.txt": "a"},
         requests=commands(*LOGIN, "CWD /pub", "PASV", "LIST -a", "PASV", "LIST", "PASV",
                           "RETR a.txt")),
    Case("glob_no_match", ["{ftp.url}/pub/*.zip"],
         servers=ftp(files={"/pub/a.txt": "a"}),
         files={}, stderr=Contains("No matches on pattern '*.zip'.")),
    Case("no_glob_asks_for_the_name", ["--no-glob", "{ftp.url}/a*b"],
         servers=ftp(files={"/a*b": "star"}), files={"a*b": "star"}),
    Case("recursive_tree_with_depth_and_accept",
         ["-r", "-l", "2", "-A", "*.txt", "-nH", "{ftp.url}/top/"],
         servers=ftp(files={"/top/a.txt": "a", "/top/skip.bin": "s", "/top/d1/b.txt": "b",
                            "/top/d1/d2/deep.txt": "deep"}),
         files={"top/a.txt": "a", "top/d1/b.txt": "b"}),
    Case("recursive_exclude_directory", ["-r", "-nH", "-X", "/top/no", "{ftp.url}/top/"],
         servers=ftp(files={"/top/a.txt": "a", "/top/no/b.txt": "b", "/top/yes/c.txt": "c"}),
         files={"top/a.txt": "a", "top/yes/c.txt": "c"},
         stderr=Contains("Not descending to 'top/no' as it is excluded/not-included.")),
    Case("windows_listing", ["-nH", "-r", "-l", "1", "{ftp.url}/"],
         servers=ftp(files={"/one.txt": "123456", "/two.txt": "abc"}, dirs=["/sub"],
                     listings={"/": WINNT}, replies={"SYST": "215 Windows_NT"}),
         files={"one.txt": "123456", "two.txt": "abc"},
         check=lambda r: None if abs(os.stat(os.path.join(r.workdir, "two.txt")).st_mtime
                                     - 1107262800) < 1 else "two.txt time not from the listing"),
    Case("vms_listing", ["{ftp.url}/*.TXT"],
         servers=ftp(files={"/README.TXT": "readme"}, listings={"/": VMS},
                     replies={"SYST": "215 VMS V7.3",
                              "PWD": '257 "DISK$USER:[ANON]" is current directory.'}),
         files={"README.TXT": "readme"},
         requests=commands("USER anonymous", "PASS -kelm@", "SYST", "PWD", "TYPE I", "PASV",
                           "LIST", "SIZE README.TXT", "PASV", "RETR README.TXT")),
    # Hostile names never leave the directory; links only stay inside it.
    Case("hostile_listing", ["-nH", "-r", "--retr-symlinks=off", "{ftp.url}/d/"],
         servers=ftp(files={"/d/ok": "ok"}, listings={"/d": HOSTILE}),
         files={"d/ok": "ok", "d/same": "-> ok"},
         stderr=[Contains("Not creating symlink 'd/etc' -> '/etc'"),
                 Contains("Not creating symlink 'd/up' -> '../../x'"),
                 Contains("Rejecting 'ok'.")]),
    # An endless listing is cut at its bound; what came before is used, and
    # the cut listing fails its URL.
    Case("listing_beyond_its_bound", ["{ftp.url}/d/o*"],
         servers=ftp(files={"/d/ok": "ok"},
                     listings={"/d": unix_line("ok", 2) + ("x" * 98 + "\r\n") * (700 * 1024)}),
         files={"ok": "ok"}, timeout=120, status=8,
         stderr=Contains("'.listing': listing longer than 67108864 bytes; the rest is ignored.")),
    Case("preserve_permissions_masked", ["-nH", "-r", "--preserve-permissions", "{ftp.url}/d/"],
         servers=ftp(files={"/d/w": "w"},
                     listings={"/d": unix_line("w", 1, "-", "rwxrwxrwx")}),
         files={"d/w": "w"},
         check=lambda r: None if os.stat(os.path.join(r.workdir, "d/w")).st_mode & 0o777 == 0o755
         else "mode %o" % os.stat(os.path.join(r.workdir, "d/w")).st_mode),
    # Links to FTP from a crawled page: followed only when asked.
    Case("crawl_follows_ftp_links", ["-r", "-l", "1", "--follow-ftp", "{web.url}/page.html"],
         servers=crawl_to_ftp(),
         files={"127.0.0.1:{web.port}/page.html": ANY, "127.0.0.1:{ftp.port}/pub/a.txt": "from ftp"}),
    Case("crawl_leaves_ftp_links", ["-r", "-l", "1", "{web.url}/page.html"],
         servers=crawl_to_ftp(),
         files={"127.0.0.1:{web.port}/page.html": ANY}, requests={"ftp": []}),
    Case("spider_existing_file", ["--spider", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}),
         files={}, stderr=Contains("File 'a.txt' exists."),
         requests=commands(*LOGIN, "SIZE a.txt", "PASV", "LIST -a")),
    Case("spider_missing_file", ["--spider", "{ftp.url}/gone.txt"],
         servers=ftp(files={"/a.txt": "x"}),
         status=8, files={}, stderr=Contains("No such file 'gone.txt'."),
         requests=commands(*LOGIN, "SIZE gone.txt", "PASV", "LIST -a")),
    Case("timestamping_listing_older", ["-N", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "new"}),
         files_before={"a.txt": "old"},
         files={"a.txt": "old"},
         stderr=Contains("Remote file no newer than local file 'a.txt' -- not retrieving.")),
    Case("timestamping_sizes_differ", ["-N", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "newer"}),
         files_before={"a.txt": "old"},
         files={"a.txt": "newer"},
         stderr=Contains("The sizes do not match (local 3) -- retrieving.")),
    Case("timestamping_unlisted_file_fetched", ["-N", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "x"}, listings={"/": ""}),
         files={"a.txt": "x"}),
    Case("no_clobber", ["-nc", "{ftp.url}/a.txt"],
         servers=ftp(files={"/a.txt": "new"}),
         files_before={"a.txt": "old"}, files={"a.txt": "old"},
         stderr=Contains("File 'a.txt' already there; not retrieving."), requests={"ftp": []}),
]


if __name__ == "__main__":
    sys.exit(main(CASES))
