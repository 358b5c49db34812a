"""The manual page says what the program does: a TLS handshake that fails
(https:// to a plain HTTP port) exits with the status the manual's EXIT
STATUS section gives handshake failures, and no option name or header
name is split by a stray space."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness import nginx  # noqa: E402
from harness.nginx import Nginx  # noqa: E402

MANUAL = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "doc", "kelm.1.in")


def manual():
    with open(MANUAL, encoding="utf-8") as f:
        return f.read()


def exit_statuses():
    """EXIT STATUS entries: status -> its text."""
    section = manual().split(".SH EXIT STATUS", 1)[1].split("\n.SH ", 1)[0]
    return {int(m.group(1)): m.group(2)
            for m in re.finditer(r"^\.B (\d+)\n(.*?)(?=^\.TP|^\.PP|\Z)", section, re.M | re.S)}


def handshake_status():
    found = [s for s, text in exit_statuses().items() if "handshake" in text]
    return found[0] if len(found) == 1 else None


def words_whole(_result):
    split = re.findall(r"[A-Za-z]\\- [A-Za-z]+", manual())
    return "words split in the manual: %s" % split if split else None


CASES = [
    Case("handshake_failure_exits_as_the_manual_says",
         ["--tries=1", "https://127.0.0.1:{web.port}/f"],
         servers={"web": Nginx(files={"/f": "x"})}, status=handshake_status(), files={},
         skip=None if nginx.available() else "nginx is not installed"),
    Case("manual_splits_no_word", ["--version"], status=0, check=words_whole),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
