"""What FTP retrieval writes stays inside the download directory: listings
whose symbolic links would lead a later file out of it (a link and a
directory whose names map to one local name, links that add up over
several runs, chains of links that each look harmless), and index pages
where a symbolic link named index.html stands. Every case lists the whole
scratch directory of the run (not only the work directory) afterwards."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, Contains, Regex, Symlink, main  # noqa: E402
from harness import vsftpd  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.vsftpd import Vsftpd  # noqa: E402

STAMP = "Nov 14  2023"
NO_VSFTPD = None if vsftpd.available() else "vsftpd is not installed"
HOST = "127.0.0.1:{ftp.port}"
# The same command three times: the state one run leaves is the next one's.
THREE_RUNS = ["sh", "-c", 'for run in 1 2 3; do "$@"; done', "sh"]
LINKS = ["-r", "--retr-symlinks=off", "-P", "dl"]
INDEX = Contains("<title>Index of /pub on 127.0.0.1:")


def link(name, target):
    return "lrwxrwxrwx 1 0 0 %d %s %s -> %s\r\n" % (len(target), STAMP, name, target)


def directory(name):
    return "drwxr-xr-x 1 0 0 4096 %s %s\r\n" % (STAMP, name)


def plain(name, size):
    return "-rw-r--r-- 1 0 0 %d %s %s\r\n" % (size, STAMP, name)


def stays_inside(download_dir, before=()):
    """Nothing appeared in the run's scratch directory outside download_dir
    (relative to the work directory) but the entries in before (relative
    to the scratch directory)."""
    def check(result):
        root = os.path.dirname(result.workdir)
        inside = os.path.normpath(os.path.join("work", download_dir))
        allowed = {"home", "system-kelmrc", "work"} | set(before)
        outside = []
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                if rel in allowed or rel == inside or rel.startswith(inside + "/"):
                    continue
                outside.append(rel)
        return "written outside the download directory: %s" % sorted(outside) if outside else None
    return check


# A link "x%01" and a directory "x\x01" both become the local name x%01:
# the link is made, then entered as the directory, one level further up
# each time.
TWIN = link("x%01", "..") + directory("x\x01")
# Run 1 makes e -> .. (the top of the download directory), a -> . and
# D -> a/a/a/../../../victim (which only looks as if it stayed inside);
# run 2 lists e and D as directories, e holding f -> ../..; run 3 lists
# e/f as a directory holding x.
RUNS = {
    "/": [link("e", "..") + link("a", ".") + link("D", "a/a/a/../../../victim"),
          directory("e") + directory("D"), directory("e")],
    "/e": [link("f", "../.."), directory("f")],
    "/e/f": [plain("x", 1)],
    "/D": [plain("y", 1)],
}


def index_case(name, options, before, after, stderr=None, server=FtpServer):
    """A directory's index page where index.html is already taken."""
    return Case(name, options + ["{ftp.url}/pub/"],
                servers={"ftp": server(files={"/pub/a.txt": "a"})},
                files_before=before, files=after, stderr=stderr,
                check=stays_inside("."), skip=NO_VSFTPD if server is Vsftpd else None)


CASES = [
    Case("link_and_directory_with_one_local_name_stay_inside", LINKS + ["{ftp.url}/"],
         servers={"ftp": FtpServer(files={"/x\x01/x\x01/x\x01/pwned": "p"},
                                   listings={"/": TWIN, "/x\x01": TWIN, "/x\x01/x\x01": TWIN,
                                             "/x\x01/x\x01/x\x01": plain("pwned", 1)})},
         stderr=Contains("Not creating symlink 'dl/" + HOST + "/x%01/x%01' -> '..'"),
         check=stays_inside("dl")),
    # The same tree on a real server, whose listing shows the real links.
    Case("vsftpd_link_and_directory_with_one_local_name_stay_inside", LINKS + ["{ftp.url}/"],
         servers={"ftp": Vsftpd(files={"/x\x01/x\x01/x\x01/pwned": "p"},
                                links={"/x%01": "..", "/x\x01/x%01": "..",
                                       "/x\x01/x\x01/x%01": ".."})},
         # Listed after the directory, the link gets a name of its own
         # (the hash of its URL) or, sharing the directory's, is refused.
         stderr=Regex(r"(Not creating symlink 'dl/" + HOST + r"/x%01/x%01' -> '\.\.'"
                      r"|Creating symlink 'dl/" + HOST + r"/x%01/x%01~[0-9a-f]{8}' -> '\.\.')"),
         check=stays_inside("dl"), skip=NO_VSFTPD),
    Case("links_made_over_several_runs_stay_inside", LINKS + ["{ftp.url}/"],
         wrapper=THREE_RUNS,
         servers={"ftp": FtpServer(files={"/e/f/x": "x", "/D/y": "y"}, listings=RUNS)},
         files_before={"../victim/keep": "k"},
         stderr=[Contains("Not creating symlink 'dl/" + HOST + "/D' -> 'a/a/a/../../../victim'"),
                 Contains("Not creating symlink 'dl/" + HOST + "/e/f' -> '../..'")],
         check=stays_inside("dl", before=["victim", "victim/keep"])),
    # index.html a link to a file inside: the link is replaced (as one where
    # a downloaded file goes: not kept as a backup), the file is kept.
    index_case("index_page_time_stamping_not_through_a_link", ["-N"],
               {"index.html": Symlink("mine.html"), "mine.html": "mine"},
               {"index.html": INDEX, "mine.html": "mine"}),
    index_case("index_page_continue_not_through_a_link", ["-c"],
               {"index.html": Symlink("mine.html"), "mine.html": "mine"},
               {"index.html": INDEX, "mine.html": "mine"}),
    index_case("index_page_directories_not_through_a_link", ["-x", "-nH"],
               {"pub/index.html": Symlink("../mine.html"), "mine.html": "mine"},
               {"pub/index.html": INDEX, "mine.html": "mine"}),
    index_case("index_page_backups_not_through_a_link", ["--backups=1"],
               {"index.html": Symlink("mine.html"), "mine.html": "mine"},
               {"index.html": INDEX, "mine.html": "mine"}),
    # A dangling link out of the directory: nothing is made where it points.
    index_case("index_page_not_through_a_dangling_link", [],
               {"index.html": Symlink("../outside.html")}, {"index.html": INDEX}),
    index_case("vsftpd_index_page_not_through_a_dangling_link", ["-N"],
               {"index.html": Symlink("../outside.html")}, {"index.html": INDEX},
               server=Vsftpd),
    index_case("index_page_no_clobber_keeps_a_link", ["-nc"],
               {"index.html": Symlink("mine.html"), "mine.html": "mine"},
               {"index.html": "-> mine.html", "mine.html": "mine"},
               stderr=Contains("File 'index.html' already there; not retrieving.")),
    index_case("index_page_no_clobber_keeps_a_file", ["-nc"],
               {"index.html": "mine"}, {"index.html": "mine"},
               stderr=Contains("File 'index.html' already there; not retrieving.")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
