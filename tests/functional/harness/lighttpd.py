"""lighttpd as a real HTTP peer with Digest or Basic authentication (server
protocol of tests/functional/README.md). It serves `files` (path -> bytes or
str) from a private document root; paths under `protected` need the
credentials of `users` (name -> password) in `realm` by `method` ("digest"
or "basic"), Digest with the `algorithm` list lighttpd offers (e.g.
"SHA-256|MD5"; MD5 alone by default). It listens on a socket bound here to
127.0.0.1 port 0 and handed over by socket activation, so there is no port
race; its configuration names that socket's port, so it binds no other (with
any other port, lighttpd would also bind that one itself, and port 0 means
80, which a parallel run may hold). It runs in the foreground as a child of
the test and is stopped by its pid.

`requests` holds one entry per request lighttpd logged: the request line,
then "Authorization: ..." and "Cookie: ..." lines (empty values as "-",
double quotes escaped by lighttpd as \\"), as raw-looking bytes, so
request-line expectations work as for the scripted server. lighttpd writes
its log when it ends, so reading `requests` ends the server.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Optional

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
_START_TIMEOUT = 10.0
_STOP_TIMEOUT = 10.0
# The socket lighttpd inherits (socket activation passes descriptors from 3).
_LISTEN_FD = 3


def available() -> bool:
    return os.access(LIGHTTPD, os.X_OK)


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Lighttpd:
    def __init__(self, files: Optional[dict] = None, users: Optional[dict] = None,
                 realm: str = "kelm", method: str = "digest", protected: str = "/secret/",
                 algorithm: Optional[str] = None):
        self.host = "127.0.0.1"
        self.port = 0
        self.files = files or {}
        self.users = users or {}
        self.realm = realm
        self.method = method
        self.protected = protected
        self.algorithm = algorithm
        self._proc: Optional[subprocess.Popen] = None
        self._sock: Optional[socket.socket] = None
        self._prefix: Optional[str] = None
        self._seen: Optional[list] = None

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    @property
    def requests(self) -> list:
        # lighttpd writes its access log only when it ends: asking for the
        # requests ends the server (a test asks once its client is done).
        if self._seen is None and self._proc is not None:
            self._end_process()
            self._seen = self._read_requests()
        if self._seen is not None:
            return self._seen
        return self._read_requests()

    def _write_config(self) -> str:
        prefix = self._prefix
        docroot = os.path.join(prefix, "docroot")
        os.makedirs(docroot)
        for path, body in self.files.items():
            full = os.path.join(docroot, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(body.encode() if isinstance(body, str) else body)
        with open(os.path.join(prefix, "htdigest"), "w") as f:
            for user, password in self.users.items():
                ha1 = hashlib.md5(("%s:%s:%s" % (user, self.realm, password)).encode()).hexdigest()
                f.write("%s:%s:%s\n" % (user, self.realm, ha1))
        with open(os.path.join(prefix, "htpasswd"), "w") as f:
            for user, password in self.users.items():
                f.write("%s:%s\n" % (user, password))
        # The htdigest file holds MD5 hashes only; other Digest algorithms
        # are computed from the plain passwords.
        backend = "htdigest" if self.method == "digest" and not self.algorithm else "plain"
        algorithm = ', "algorithm" => %s' % _quote(self.algorithm) if self.algorithm else ""
        conf = os.path.join(prefix, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                'server.document-root = %s' % _quote(docroot),
                'server.bind = "127.0.0.1"',
                # The inherited socket's own address: lighttpd uses an
                # inherited socket only for the address it is configured
                # with, and binds any other itself (port 0 means 80).
                'server.port = %d' % self.port,
                'server.systemd-socket-activation = "enable"',
                'server.errorlog = %s' % _quote(os.path.join(prefix, "error.log")),
                'server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog")',
                'accesslog.filename = %s' % _quote(os.path.join(prefix, "access.log")),
                'accesslog.format = "%r\tAuthorization: %{Authorization}i'
                '\tCookie: %{Cookie}i"',
                'auth.backend = "%s"' % backend,
                'auth.backend.htdigest.userfile = %s' % _quote(os.path.join(prefix, "htdigest")),
                'auth.backend.plain.userfile = %s' % _quote(os.path.join(prefix, "htpasswd")),
                'auth.require = (%s => ("method" => "%s", "realm" => %s, '
                '"require" => "valid-user"%s))' % (_quote(self.protected), self.method,
                                                  _quote(self.realm), algorithm),
                "",
            ]))
        return conf

    def start(self):
        self._prefix = tempfile.mkdtemp(prefix="kelm-lighttpd-")
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        conf = self._write_config()
        listen = self._sock.fileno()

        def hand_over():
            os.dup2(listen, _LISTEN_FD)
            os.set_inheritable(_LISTEN_FD, True)
            os.environ["LISTEN_FDS"] = "1"
            os.environ["LISTEN_PID"] = str(os.getpid())

        self._proc = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], preexec_fn=hand_over,
                                      close_fds=False, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready once it logged its start (the socket already listens, so a
        # connect would succeed even before lighttpd runs).
        errorlog = os.path.join(self._prefix, "error.log")
        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                raise RuntimeError("lighttpd exited with status %d" % self._proc.returncode)
            try:
                with open(errorlog) as f:
                    if "server started" in f.read():
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise RuntimeError("lighttpd did not start")

    def _read_requests(self) -> list:
        if not self._prefix:
            return []
        try:
            with open(os.path.join(self._prefix, "access.log"), "rb") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [line.replace(b"\t", b"\r\n") + b"\r\n\r\n" for line in lines]

    def _end_process(self):
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.terminate()
        try:
            self._proc.wait(timeout=_STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc = None

    def stop(self):
        self._end_process()
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        if self._prefix:
            if self._seen is None:
                self._seen = self._read_requests()
            shutil.rmtree(self._prefix, ignore_errors=True)
            self._prefix = None
