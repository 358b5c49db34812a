"""The converted mirror of test_mirror_browser.py crawled with eight
workers: headless Chromium browses it offline with nothing failing to load
and no local link leading nowhere."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.nginx import Nginx  # noqa: E402
from test_mirror_browser import FILES, check_mirror, skip_reason  # noqa: E402

CASES = [
    Case("parallel_converted_mirror_browses_offline",
         ["-r", "-l", "inf", "-p", "-k", "-np", "-nv", "--parallel=8",
          "{web.url}/site/index.html"],
         servers={"web": Nginx(files=FILES)},
         check=check_mirror, timeout=120, skip=skip_reason()),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
