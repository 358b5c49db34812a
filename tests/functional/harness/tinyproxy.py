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
import signal
import socket
import subprocess
import tempfile
import time
from typing import Optional

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
_START_TIMEOUT = 10.0
_MARK = "Request (file descriptor "


def available() -> bool:
    return os.access(TINYPROXY, os.X_OK)


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    def __init__(self, basic_auth: Optional[tuple] = None, connect_ports: Optional[list] = None):
        self.basic_auth = basic_auth
        self.connect_ports = connect_ports
        self.host = "127.0.0.1"
        self.port = 0
        self._proc: Optional[subprocess.Popen] = None
        self._prefix: Optional[str] = None
        self._seen: Optional[list] = None

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    @property
    def requests(self) -> list:
        if self._seen is not None:
            return self._seen
        if not self._prefix:
            return []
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

    def start(self):
        self._prefix = tempfile.mkdtemp(prefix="kelm-tinyproxy-")
        os.chmod(self._prefix, 0o755)
        log = os.path.join(self._prefix, "tinyproxy.log")
        open(log, "w").close()
        as_root = os.geteuid() == 0
        if as_root:
            nobody = pwd.getpwnam("nobody")
            os.chown(log, nobody.pw_uid, nobody.pw_gid)
            os.chmod(self._prefix, 0o777)
        for attempt in range(5):
            self.port = _free_port()
            lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Allow 127.0.0.1",
                     'LogFile "%s"' % log, 'PidFile "%s/tinyproxy.pid"' % self._prefix,
                     "LogLevel Info", "MaxClients 20", "Timeout 30"]
            if as_root:
                lines += ["User nobody", "Group nogroup"]
            if self.basic_auth:
                lines.append("BasicAuth %s %s" % self.basic_auth)
            for port in self.connect_ports or []:
                lines.append("ConnectPort %d" % port)
            conf = os.path.join(self._prefix, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write("\n".join(lines) + "\n")
            self._proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            if self._wait_listening():
                return self
            self._stop_proc()
        raise RuntimeError("tinyproxy did not start (config in %s)" % self._prefix)

    def _wait_listening(self) -> bool:
        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stop_proc(self):
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc = None

    def stop(self):
        self._stop_proc()
        self._seen = self.requests
        if self._prefix:
            shutil.rmtree(self._prefix, ignore_errors=True)
            self._prefix = None
