"""Local file names: files in the way of directories are kept, long names
are shortened on a character boundary with their extension, and the
Windows restriction escapes the names Windows refuses."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Regex, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

FAST = ["--waitretry=0", "--tries=2"]


def web(paths):
    return {"web": HttpServer(routes={p: Reply(200, {}, b"<%s>" % p.encode()) for p in paths})}


HOSTDIR = "{web.host}:{web.port}"
WINHOST = "{web.host}+{web.port}"

# 300 bytes of "b" and an extension: 236 bytes fit (255 less the 19 kept
# free for suffixes), so 232 "b" and ".txt".
LONG_TXT = "b" * 300 + ".txt"
# "a" and 150 two-byte characters: a cut at 236 bytes would split one.
LONG_UTF8 = "a" + "\u00e9" * 150
LONG_UTF8_URL = "a" + "%C3%A9" * 150
# A cut name ends in "~" and 8 hex digits of its URL's hash (9 bytes of the
# 236), so that names cut alike stay apart.
HASH = "~[0-9a-f]{8}"


def only_file(pattern, content):
    """A check: the work directory holds one file, named by the pattern
    (which the URL's hash makes unknown in advance), with this content."""
    def check(result):
        names = os.listdir(result.workdir)
        if len(names) != 1 or not re.fullmatch(pattern, names[0]):
            return "files %r, expected one named %s" % (names, pattern)
        with open(os.path.join(result.workdir, names[0]), encoding="utf-8") as f:
            got = f.read()
        return None if got == content else "content %r, expected %r" % (got, content)
    return check

CASES = [
    Case("prefix_is_a_file_kept",
         FAST + ["-P", "notes.txt", "{web.url}/a"],
         servers=web(["/a"]),
         status=3,
         files={"notes.txt": "my notes\n"},
         files_before={"notes.txt": "my notes\n"},
         stderr=[Contains("Cannot create directory 'notes.txt': the file 'notes.txt' is in the way."),
                 Contains("Cannot write to 'notes.txt/a' (Not a directory).")]),
    # The saved /a stays when /a/b needs a directory a, and the run goes on.
    Case("saved_file_in_way_kept_and_run_goes_on",
         FAST + ["-x", "{web.url}/a", "{web.url}/a/b", "{web.url}/c"],
         servers=web(["/a", "/a/b", "/c"]),
         requests={"web": ["GET /a HTTP/1.1", "GET /a/b HTTP/1.1", "GET /c HTTP/1.1"]},
         status=3,
         files={HOSTDIR + "/a": "</a>", HOSTDIR + "/c": "</c>"},
         stderr=[Contains("the file '" + HOSTDIR + "/a' is in the way."),
                 Absent("directory danger")]),
    Case("deeper_file_in_way_kept",
         FAST + ["-P", "out/notes/deep", "{web.url}/a"],
         servers=web(["/a"]),
         status=3,
         files_before={"out/notes": "x"},
         files={"out/notes": "x"},
         stderr=Contains("the file 'out/notes' is in the way.")),
    Case("long_name_keeps_extension",
         ["{web.url}/" + LONG_TXT],
         servers=web(["/" + LONG_TXT]),
         check=only_file("b" * 223 + HASH + r"\.txt", "</" + LONG_TXT + ">"),
         stderr=[Contains("The name is too long, 304 chars total."),
                 Regex("New name is '" + "b" * 223 + HASH + r"\.txt'\.")]),
    Case("long_name_cut_on_character_boundary",
         ["{web.url}/" + LONG_UTF8_URL],
         servers=web(["/" + LONG_UTF8_URL]),
         check=only_file("a" + "\u00e9" * 113 + HASH, "</" + LONG_UTF8_URL + ">"),
         stderr=Contains("The name is too long, 301 chars total.")),
]

# Names Windows refuses, and what the Windows restriction makes of them.
WINDOWS_NAMES = [
    ("CON", "%43ON"),
    ("con.txt", "%63on.txt"),
    ("Lpt9", "%4Cpt9"),
    ("aux.tar.gz", "%61ux.tar.gz"),
    ("trail.", "trail%2E"),
    ("trail%20", "trail%20"),
    ("COM0", "COM0"),
    ("COM10", "COM10"),
    ("console", "console"),
]
for url_name, local in WINDOWS_NAMES:
    CASES.append(Case("windows_name_" + url_name.replace("%", "_").replace(".", "_"),
                      ["--restrict-file-names=windows", "{web.url}/" + url_name],
                      servers=web(["/" + url_name]),
                      files={local: "</" + url_name + ">"}))
CASES.append(Case("windows_device_directory",
                  ["--restrict-file-names=windows", "-x", "{web.url}/nul/prn.html"],
                  servers=web(["/nul/prn.html"]),
                  files={WINHOST + "/%6Eul/%70rn.html": "</nul/prn.html>"}))

if __name__ == "__main__":
    sys.exit(main(CASES))
