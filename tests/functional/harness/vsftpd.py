"""vsftpd as a real FTP server for functional tests (server protocol of
tests/functional/README.md): anonymous, read-only, on 127.0.0.1, passive and
active mode, run in the foreground as a child of the test.

`files` maps paths to contents (bytes/str); `mtimes` paths to modification
times; `dirs` lists extra (empty) directories; `links` maps paths to the
targets of symbolic links made there; `big` maps paths to sizes of
files written as a repeating pattern (see `pattern_bytes`). `requests` holds
the FTP commands the server logged, one bytes item each ("RETR a.txt"), so
request expectations read as for the scripted servers.
"""

from __future__ import annotations

import os
import re
import shutil
from typing import Optional

from .nginx import LoopbackDaemon

VSFTPD = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
_COMMAND = re.compile(rb'FTP command: Client "[^"]*", "(.*)"$')


def available() -> bool:
    return os.access(VSFTPD, os.X_OK)


def pattern_bytes(size: int) -> bytes:
    """The content of a `big` file: bytes whose position can be read off."""
    block = bytes(range(256)) * 4096 + b"kelm"
    reps = size // len(block) + 1
    return (block * reps)[:size]


def config(port: int, root: str, prefix: str, logged: bool, extra: str = "") -> str:
    """vsftpd.conf for an anonymous, read-only server of `root` on
    127.0.0.1:`port`, in the foreground, with its files under `prefix` (an
    "empty" directory must exist there). `logged`: transfers and every FTP
    command go to logs in `prefix` (the tests read them; a benchmark does
    not want the cost)."""
    text = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=%(port)d
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=%(root)s
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=1024
pasv_max_port=65000
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
isolate_network=NO
secure_chroot_dir=%(p)s/empty
""" % {"port": port, "root": root, "p": prefix}
    if logged:
        text += """xferlog_enable=YES
xferlog_file=%(p)s/xfer.log
log_ftp_protocol=YES
vsftpd_log_file=%(p)s/vsftpd.log
""" % {"p": prefix}
    else:
        text += "xferlog_enable=NO\n"
    return text + extra + "\n"


class Vsftpd(LoopbackDaemon):
    name = "vsftpd"

    def __init__(self, files: Optional[dict] = None, mtimes: Optional[dict] = None,
                 dirs: Optional[list] = None, big: Optional[dict] = None,
                 links: Optional[dict] = None, extra_conf: str = ""):
        super().__init__()
        self.files = dict(files or {})
        self.mtimes = dict(mtimes or {})
        self.dirs = list(dirs or [])
        self.big = dict(big or {})
        self.links = dict(links or {})
        self.extra_conf = extra_conf

    @property
    def url(self) -> str:
        return "ftp://127.0.0.1:%d" % self.port

    @property
    def root(self) -> str:
        return os.path.join(self._prefix, "root")

    def _prepare(self, prefix: str):
        root = os.path.join(prefix, "root")
        os.makedirs(root)
        os.makedirs(os.path.join(prefix, "empty"))
        for d in self.dirs:
            os.makedirs(os.path.join(root, d.strip("/")), exist_ok=True)
        items = list(self.files.items())
        for path, size in self.big.items():
            items.append((path, None))
        for path, content in items:
            full = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                if content is None:
                    size = self.big[path]
                    chunk = pattern_bytes(min(size, 64 << 20))
                    left = size
                    while left > 0:
                        f.write(chunk[:left])
                        left -= min(left, len(chunk))
                else:
                    f.write(content.encode() if isinstance(content, str) else content)
            os.chmod(full, 0o644)
        for path, target in self.links.items():
            full = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.symlink(target, full)
        # Directory times last: writing files changes them.
        for dirpath, _, _ in os.walk(root):
            os.chmod(dirpath, 0o755)
        for path, t in self.mtimes.items():
            os.utime(os.path.join(root, path.strip("/")), (t, t))

    def _argv(self, prefix: str, port: int) -> list:
        conf = os.path.join(prefix, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write(config(port, os.path.join(prefix, "root"), prefix, logged=True,
                           extra=self.extra_conf))
        return [VSFTPD, conf]

    def _read_requests(self) -> list:
        try:
            with open(os.path.join(self._prefix, "vsftpd.log"), "rb") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            m = _COMMAND.search(line)
            if m:
                out.append(m.group(1))
        return out
