"""A second run of kelm over the first run's directory, from a case's check
(the servers are still running then), and the digests of the files it
compares before and after:

    before = file_digests(result.workdir)
    run = run_again(result, ["-m", base + "/"])
    changed = [k for k in before if file_digests(result.workdir).get(k) != before[k]]
"""

import hashlib
import os
import subprocess
import sys

from .runner import pinned_environment


def kelm_binary() -> str:
    """The kelm under test, as the suite was started with (--kelm PATH)."""
    return os.path.abspath(sys.argv[sys.argv.index("--kelm") + 1])


def file_digests(top: str) -> dict:
    """Every file under top (relative name) with the SHA-256 of its bytes."""
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            path = os.path.join(d, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


def run_again(result, args: list, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs kelm with args in the case's work directory, with the same
    pinned environment as the first run."""
    system_rc = os.path.join(os.path.dirname(result.workdir), "system-kelmrc")
    env = pinned_environment(result.home, system_rc, {})
    return subprocess.run([kelm_binary()] + args, cwd=result.workdir, env=env,
                          capture_output=True, timeout=timeout)
