"""FTP file names as local names: UTF-8 characters whose bytes include
0x80-0x9F ("\u20ac" is E2 82 AC, "\u015b" C5 9B) keep their characters, as
HTTP names do, walking a tree and fetching one file alike."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.ftp_server import FtpServer  # noqa: E402
from harness.vsftpd import Vsftpd, available  # noqa: E402

TREE = {"/pub/\u20ac.txt": "euro", "/pub/\u015bcie\u017cka/\u0142\u00f3d\u017a.txt": "lodz"}

CASES = [
    Case("utf8_names_in_a_tree",
         ["-r", "-nH", "{ftp.url}/pub/"],
         servers={"ftp": FtpServer(files=TREE)},
         env={"LC_ALL": "C.UTF-8"},
         files={"pub/\u20ac.txt": "euro", "pub/\u015bcie\u017cka/\u0142\u00f3d\u017a.txt": "lodz"}),
    # vsftpd lists the names as the file system holds them.
    Case("utf8_names_in_a_tree_from_vsftpd",
         ["-r", "-nH", "{ftp.url}/pub/"],
         servers={"ftp": Vsftpd(files=TREE)},
         env={"LC_ALL": "C.UTF-8"},
         files={"pub/\u20ac.txt": "euro", "pub/\u015bcie\u017cka/\u0142\u00f3d\u017a.txt": "lodz"},
         skip=None if available() else "no vsftpd"),
    Case("utf8_name_of_one_file_under_c_locale",
         ["{ftp.url}/pub/%E2%82%AC.txt"],
         servers={"ftp": FtpServer(files=TREE)},
         files={"\u20ac.txt": "euro"}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
