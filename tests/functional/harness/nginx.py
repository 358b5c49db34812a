"""nginx as a real HTTP file server for functional tests (server protocol of
tests/functional/README.md). It serves `files` (path -> bytes/str, written
into its own document root with optional modification times) on 127.0.0.1,
runs in the foreground as a child of the test and is stopped by its pid.

`requests` holds one entry per request nginx logged: the request line and
the headers the tests look at (Range, Authorization, If-Modified-Since,
User-Agent), as raw-looking bytes, so request-line expectations work as for
the scripted server.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from typing import Optional

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
_START_TIMEOUT = 10.0
_LOG_FORMAT = ("'$request\\x01Range: $http_range\\x01Authorization: $http_authorization"
               "\\x01If-Modified-Since: $http_if_modified_since\\x01User-Agent: $http_user_agent'")


def available() -> bool:
    return os.access(NGINX, os.X_OK)


def _free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listening_ports(pid: int) -> set:
    """The TCP ports process pid listens on (IPv4 and IPv6), from /proc."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return set()
    for fd in fds:
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class LoopbackDaemon:
    """A real server run in the foreground on 127.0.0.1 from a private
    prefix directory, stopped by its pid. Subclasses write their
    configuration for a port (`_argv`) and read what they logged
    (`_read_requests`); the port is retried when another process took it
    between the probe and the start."""

    name = "daemon"
    stop_signal = signal.SIGTERM

    def __init__(self):
        self.host = "127.0.0.1"
        self.port = 0
        self._proc: Optional[subprocess.Popen] = None
        self._prefix: Optional[str] = None
        self._seen: Optional[list] = None  # requests read at the stop

    @property
    def url(self) -> str:
        return "http://%s:%d" % (self.host, self.port)

    @property
    def requests(self) -> list:
        """What the daemon logged. A daemon logs a request after answering
        it, so the client may have exited before the last line is written:
        asking ends the daemon first (its stop signal lets it finish and log
        what is in flight; a test asks once its client is done), then the
        log is read until it has stayed the same for a while (for session
        processes that outlive the daemon)."""
        if self._seen is not None:
            return self._seen
        if not self._prefix:
            return []
        self._stop_proc()
        self._seen = self._read_steady_log()
        return self._seen

    def _read_steady_log(self) -> list:
        seen = self._read_requests()
        deadline = time.monotonic() + 3.0
        steady_since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            again = self._read_requests()
            if again != seen:
                seen, steady_since = again, time.monotonic()
            elif time.monotonic() - steady_since >= 0.3:
                break
        return seen

    def _prepare(self, prefix: str):
        """Files the daemon needs before its first start."""

    def _argv(self, prefix: str, port: int) -> list:
        raise NotImplementedError

    def _read_requests(self) -> list:
        raise NotImplementedError

    def start(self):
        self._prefix = tempfile.mkdtemp(prefix="kelm-%s-" % self.name)
        os.chmod(self._prefix, 0o755)
        self._prepare(self._prefix)
        for _ in range(5):
            self.port = _free_port(self.host)
            self._proc = subprocess.Popen(self._argv(self._prefix, self.port),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            if self._wait_listening():
                return self
            self._stop_proc()
        raise RuntimeError("%s did not start (files in %s)" % (self.name, self._prefix))

    def _wait_listening(self) -> bool:
        # Ready once the daemon itself listens on the port: a connection
        # that succeeds may reach another process of a parallel run that
        # took the port between the probe and the start, while the daemon
        # has not yet failed to bind it.
        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            if self.port in listening_ports(self._proc.pid):
                return True
            time.sleep(0.02)
        return False

    def _stop_proc(self):
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.send_signal(self.stop_signal)
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc = None

    def stop(self):
        self._seen = self.requests
        if self._prefix:
            shutil.rmtree(self._prefix, ignore_errors=True)
            self._prefix = None


class Nginx(LoopbackDaemon):
    name = "nginx"
    # Graceful: requests in flight are finished and logged.
    stop_signal = signal.SIGQUIT

    def __init__(self, files: Optional[dict] = None, mtimes: Optional[dict] = None,
                 extra_server_conf: str = "", host: str = "127.0.0.1"):
        super().__init__()
        self.host = host  # 127.0.0.2 gives a second loopback host
        self.files = dict(files or {})
        self.mtimes = dict(mtimes or {})
        self.extra_server_conf = extra_server_conf

    def _read_requests(self) -> list:
        try:
            with open(os.path.join(self._prefix, "access.log"), "rb") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            parts = line.split(b"\\x01")
            out.append(b"\r\n".join(p for p in parts if not p.endswith(b": ") and
                                    not p.endswith(b": -")) + b"\r\n\r\n")
        return out

    def _prepare(self, prefix: str):
        root = os.path.join(prefix, "root")
        os.makedirs(root)
        for path, content in self.files.items():
            full = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
            os.chmod(full, 0o644)
            if path in self.mtimes:
                os.utime(full, (self.mtimes[path], self.mtimes[path]))
        # Workers run as nobody when started by root.
        for dirpath, _, _ in os.walk(root):
            os.chmod(dirpath, 0o755)

    def _argv(self, prefix: str, port: int) -> list:
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid;
error_log %(p)s/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  types { text/html html; text/plain txt; text/css css; }
  log_format kelm %(fmt)s;
  access_log %(p)s/access.log kelm;
  client_body_temp_path %(p)s/t1; proxy_temp_path %(p)s/t2; fastcgi_temp_path %(p)s/t3;
  uwsgi_temp_path %(p)s/t4; scgi_temp_path %(p)s/t5;
  sendfile on; keepalive_requests 100000;
  server { listen %(host)s:%(port)d; root %(root)s; %(extra)s }
}
""" % {"p": prefix, "fmt": _LOG_FORMAT, "host": self.host, "port": port, "root": os.path.join(prefix, "root"),
       "extra": self.extra_server_conf})
        return [NGINX, "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")]
