"""tinyproxy as a real forward proxy for functional tests (server protocol
of tests/functional/README.md): listens on 127.0.0.1, allows only
127.0.0.1, runs in the foreground as a child of the test and is stopped by
its pid. `requests` holds the request line of every request it logged
(absolute-form targets and CONNECT lines), as bytes.

    Tinyproxy(basic_auth=("user", "pass"))   # answers 407 without them
"""

from __future__ import annotations

import os
import pwd
import shutil
from typing import Optional

from .nginx import LoopbackDaemon

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
_MARK = "Request (file descriptor "


def available() -> bool:
    return os.access(TINYPROXY, os.X_OK)


class Tinyproxy(LoopbackDaemon):
    name = "tinyproxy"

    def __init__(self, basic_auth: Optional[tuple] = None, connect_ports: Optional[list] = None):
        super().__init__()
        self.basic_auth = basic_auth
        self.connect_ports = connect_ports

    def _read_requests(self) -> list:
        try:
            with open(os.path.join(self._prefix, "tinyproxy.log"), "r", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            at = line.find(_MARK)
            if at >= 0:
                rest = line[at + len(_MARK):]
                out.append(rest.split("): ", 1)[-1].encode() + b"\r\n\r\n")
        return out

    def _prepare(self, prefix: str):
        log = os.path.join(prefix, "tinyproxy.log")
        open(log, "w").close()
        if os.geteuid() == 0:
            # It drops to nobody, who must still write its log.
            nobody = pwd.getpwnam("nobody")
            os.chown(log, nobody.pw_uid, nobody.pw_gid)
            os.chmod(prefix, 0o777)

    def _argv(self, prefix: str, port: int) -> list:
        lines = ["Port %d" % port, "Listen 127.0.0.1", "Allow 127.0.0.1",
                 'LogFile "%s/tinyproxy.log"' % prefix, 'PidFile "%s/tinyproxy.pid"' % prefix,
                 "LogLevel Info", "MaxClients 20", "Timeout 30"]
        if os.geteuid() == 0:
            lines += ["User nobody", "Group nogroup"]
        if self.basic_auth:
            lines.append("BasicAuth %s %s" % self.basic_auth)
        for p in self.connect_ports or []:
            lines.append("ConnectPort %d" % p)
        conf = os.path.join(prefix, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return [TINYPROXY, "-d", "-c", conf]
