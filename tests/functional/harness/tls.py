"""Certificates and TLS peers for the HTTPS suites (server protocol of
tests/functional/README.md).

    pki = Pki()                          # test CA in a temp dir, made once
    leaf = pki.leaf("lh", sans="DNS:localhost,IP:127.0.0.1")
    HttpServer(tls=tls_context(leaf.cert, leaf.key), files=...)
    SServer(leaf, files={"a.txt": "x"}, args=["-tls1_3"])
    NginxTls(leaf, files={"/a": "x"})
    SilentServer()                       # accepts, never answers

Certificates are signed with `openssl ca` so that validity dates can lie
in the past or the future. Names other than localhost and IP literals go
through the resolver shim (`shim_env`), so no lookup leaves the machine.
`Pki.error` / `shim_error` say why a suite must be skipped.
"""

from __future__ import annotations

import atexit
import datetime
import os
import shutil
import socket
import subprocess
import tempfile
import threading
from typing import Optional

from .nginx import LoopbackDaemon, Nginx

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
_CMD_TIMEOUT = 60
_HERE = os.path.dirname(os.path.abspath(__file__))
_SHIM_SOURCE = os.path.join(_HERE, "..", "..", "tools", "gai_shim.c")

_CA_CONF = """[ ca ]
default_ca = kelm_ca
[ kelm_ca ]
dir = %(d)s
database = %(d)s/index.txt
new_certs_dir = %(d)s/issued
serial = %(d)s/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[ any_name ]
organizationName = optional
commonName = optional
"""


def _run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, timeout=_CMD_TIMEOUT, **kw)


def _stamp(days: float) -> str:
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return t.strftime("%Y%m%d%H%M%SZ")


class Identity:
    """A certificate (PEM, and DER beside it on request) with its key."""

    def __init__(self, cert: str, key: str):
        self.cert = cert
        self.key = key

    def der(self) -> "Identity":
        """The same certificate and key in DER files."""
        cert, key = self.cert[:-4] + ".der.crt", self.key[:-4] + ".der.key"
        if not os.path.exists(cert):
            _run([OPENSSL, "x509", "-in", self.cert, "-outform", "DER", "-out", cert])
            _run([OPENSSL, "pkey", "-in", self.key, "-outform", "DER", "-out", key])
        return Identity(cert, key)

    def combined(self) -> str:
        """One PEM file holding the certificate and then the key."""
        path = self.cert[:-4] + ".both.pem"
        with open(path, "w") as out:
            for part in (self.cert, self.key):
                with open(part) as f:
                    out.write(f.read())
        return path


class Pki:
    """A test CA made at construction; `error` is set when openssl failed."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelm-pki-")
        atexit.register(shutil.rmtree, self.dir, True)
        self.error: Optional[str] = None
        self._n = 0
        try:
            self.ca = self._make_ca("ca", "/O=Kelm Tests/CN=Kelm Test CA", None)
            self.ca_conf = self._ca_conf(self.ca)
        except (OSError, subprocess.SubprocessError) as e:
            self.error = "cannot make test certificates: %s" % e

    def _path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def _make_ca(self, name: str, subject: str, issuer: Optional[Identity]) -> Identity:
        key, cert = self._path(name + ".key"), self._path(name + ".pem")
        if issuer is None:
            _run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                  "-days", "30", "-subj", subject,
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
            return Identity(cert, key)
        ident = self._sign(name, subject, "basicConstraints=critical,CA:TRUE\n"
                           "keyUsage=critical,keyCertSign,cRLSign\n", issuer, -1, 30)
        return ident

    def _ca_conf(self, ca: Identity) -> str:
        d = self._path("ca-db-%d" % self._n)
        self._n += 1
        os.makedirs(os.path.join(d, "issued"))
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        conf = os.path.join(d, "ca.cnf")
        with open(conf, "w") as f:
            f.write(_CA_CONF % {"d": d})
        return conf

    def _sign(self, name: str, subject: str, ext: str, issuer: Identity,
              start_days: float, end_days: float, conf: Optional[str] = None) -> Identity:
        key, csr, cert = self._path(name + ".key"), self._path(name + ".csr"), self._path(name + ".pem")
        extfile = self._path(name + ".ext")
        with open(extfile, "w") as f:
            f.write(ext)
        _run([OPENSSL, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", key, "-out", csr, "-subj", subject])
        if conf is None:
            conf = self._ca_conf(issuer)
        _run([OPENSSL, "ca", "-batch", "-notext", "-config", conf, "-cert", issuer.cert,
              "-keyfile", issuer.key, "-in", csr, "-out", cert, "-extfile", extfile,
              "-startdate", _stamp(start_days), "-enddate", _stamp(end_days)])
        return Identity(cert, key)

    def leaf(self, name: str, cn: Optional[str] = "localhost", sans: Optional[str] = None,
             start_days: float = -1, end_days: float = 30, issuer: Optional[Identity] = None,
             client: bool = False) -> Identity:
        """A certificate signed by the CA (or `issuer`) with the common name
        and the alternative names given ("DNS:a,IP:127.0.0.1"; None: no
        extension); validity from now + start_days to now + end_days."""
        subject = "/O=Kelm Tests" + ("/CN=" + cn if cn is not None else "")
        ext = "basicConstraints=CA:FALSE\n"
        ext += "extendedKeyUsage=%s\n" % ("clientAuth" if client else "serverAuth")
        if sans:
            ext += "subjectAltName=%s\n" % sans
        return self._sign(name, subject, ext, issuer or self.ca, start_days, end_days)

    def self_signed(self, name: str, cn: str = "localhost",
                    sans: str = "DNS:localhost,IP:127.0.0.1") -> Identity:
        key, cert = self._path(name + ".key"), self._path(name + ".pem")
        _run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=" + cn,
              "-addext", "subjectAltName=" + sans])
        return Identity(cert, key)

    def intermediate(self, name: str) -> Identity:
        return self._make_ca(name, "/O=Kelm Tests/CN=Kelm Test Intermediate", self.ca)

    def chain_file(self, name: str, *certs: str) -> str:
        """Concatenated PEM certificates (a server's chain)."""
        path = self._path(name + ".chain.pem")
        with open(path, "w") as out:
            for c in certs:
                with open(c) as f:
                    out.write(f.read())
        return path

    def ca_directory(self) -> str:
        """A directory of hashed links to the CA certificate, as `openssl
        rehash` lays it out."""
        d = self._path("ca-dir")
        if not os.path.isdir(d):
            os.makedirs(d)
            shutil.copy(self.ca.cert, os.path.join(d, "kelm-test-ca.pem"))
            _run([OPENSSL, "rehash", d])
        return d

    def encrypted_key(self, ident: Identity) -> str:
        path = ident.key[:-4] + ".enc.key"
        _run([OPENSSL, "pkey", "-in", ident.key, "-aes256", "-passout", "pass:secret",
              "-out", path])
        return path


# -- the resolver shim ---------------------------------------------------------

_shim: dict = {}


def shim_library(kelm: Optional[str] = None) -> Optional[str]:
    """The LD_PRELOAD resolver shim: the built one beside the binary's build
    tree, or one compiled from tests/tools/gai_shim.c into a temp dir."""
    if "path" in _shim:
        return _shim["path"]
    path = None
    if kelm:
        built = os.path.join(os.path.dirname(os.path.abspath(kelm)), "tests", "tools", "gai_shim.so")
        if os.path.exists(built):
            path = built
    if path is None:
        d = tempfile.mkdtemp(prefix="kelm-shim-")
        atexit.register(shutil.rmtree, d, True)
        out = os.path.join(d, "gai_shim.so")
        try:
            _run(["cc", "-shared", "-fPIC", "-O1", "-o", out, _SHIM_SOURCE, "-ldl", "-lpthread"])
            path = out
        except (OSError, subprocess.SubprocessError) as e:
            _shim["error"] = "cannot build the resolver shim: %s" % e
    _shim["path"] = path
    return path


def shim_env(hosts_file: str, names: list, kelm: Optional[str] = None) -> dict:
    """Environment for a run whose names (all -> 127.0.0.1) come from the
    shim; writes the shim's hosts file."""
    with open(hosts_file, "w") as f:
        for n in names:
            f.write("%s 0 127.0.0.1\n" % n)
    # A sanitizer runtime would otherwise insist on coming first.
    asan = ":".join(x for x in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if x)
    return {"LD_PRELOAD": shim_library(kelm) or "", "KELM_GAI_SHIM_HOSTS": hosts_file,
            "ASAN_OPTIONS": asan}


# -- servers -------------------------------------------------------------------

class SServer(LoopbackDaemon):
    """openssl s_server -WWW serving `files` (name -> text) from its own
    directory, with extra arguments (-tls1_3, -Verify 1 -CAfile ...).
    HTTP/1.0 answers without a length; it logs nothing, so `requests` is
    empty."""

    name = "s_server"

    def __init__(self, ident: Identity, files: Optional[dict] = None, args: Optional[list] = None):
        super().__init__()
        self.ident = ident
        self.files = dict(files or {})
        self.args = list(args or [])

    @property
    def url(self) -> str:
        return "https://127.0.0.1:%d" % self.port

    def _prepare(self, prefix: str):
        for name, content in self.files.items():
            with open(os.path.join(prefix, name), "w") as f:
                f.write(content)

    def _argv(self, prefix: str, port: int) -> list:
        # The shell only changes directory: exec keeps the recorded pid.
        return ["/bin/sh", "-c", 'cd "$0" && exec "$@"', prefix, OPENSSL, "s_server", "-quiet",
                "-accept", "127.0.0.1:%d" % port, "-cert", self.ident.cert, "-key", self.ident.key,
                "-WWW"] + self.args

    def _read_requests(self) -> list:
        return []


class NginxTls(Nginx):
    """nginx serving `files` over HTTPS only."""

    name = "nginx-tls"

    def __init__(self, ident: Identity, files: Optional[dict] = None):
        super().__init__(files=files)
        self.ident = ident

    @property
    def url(self) -> str:
        return "https://127.0.0.1:%d" % self.port

    def _argv(self, prefix: str, port: int) -> list:
        argv = super()._argv(prefix, port)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf) as f:
            text = f.read()
        plain = "listen 127.0.0.1:%d;" % port
        if plain not in text:
            raise RuntimeError("unexpected nginx configuration layout")
        text = text.replace(plain, "listen 127.0.0.1:%d ssl; ssl_certificate %s; "
                            "ssl_certificate_key %s;" % (port, self.ident.cert, self.ident.key))
        with open(conf, "w") as f:
            f.write(text)
        return argv


class SilentServer:
    """Accepts TCP connections and never sends a byte (a TLS peer that does
    not answer the handshake); `requests` holds what each connection sent."""

    def __init__(self):
        self.host = "127.0.0.1"
        self.port = 0
        self.requests: list = []
        self._sock: Optional[socket.socket] = None
        self._conns: list = []
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    @property
    def url(self) -> str:
        return "https://127.0.0.1:%d" % self.port

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((self.host, 0))
        s.listen(8)
        s.settimeout(0.1)
        self._sock = s
        self.port = s.getsockname()[1]
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            try:
                c, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(0.1)
            self._conns.append(c)
            self.requests.append(b"")
            while not self._stop.is_set():
                try:
                    data = c.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not data:
                    break
                self.requests[-1] += data

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
        for c in self._conns:
            c.close()
        if self._sock:
            self._sock.close()


SQUID = shutil.which("squid") or "/usr/sbin/squid"


class Squid(LoopbackDaemon):
    """squid as a forward proxy allowing CONNECT to `connect_ports` (and
    443); `requests` holds "METHOD TARGET" of every request it logged."""

    name = "squid"

    def __init__(self, connect_ports: Optional[list] = None):
        super().__init__()
        self.connect_ports = list(connect_ports or [])

    @staticmethod
    def available() -> bool:
        return os.access(SQUID, os.X_OK)

    def _prepare(self, prefix: str):
        if os.geteuid() == 0:
            import pwd
            proxy = pwd.getpwnam("proxy")
            os.chown(prefix, proxy.pw_uid, proxy.pw_gid)

    def _argv(self, prefix: str, port: int) -> list:
        ports = " ".join(str(p) for p in [443] + self.connect_ports)
        conf = os.path.join(prefix, "squid.conf")
        with open(conf, "w") as f:
            f.write("""http_port 127.0.0.1:%(port)d
acl localnet src 127.0.0.1/32 ::1
acl SSL_ports port %(ports)s
acl CONNECT method CONNECT
http_access deny CONNECT !SSL_ports
http_access allow localnet
http_access deny all
cache_effective_user proxy
pid_filename %(p)s/squid.pid
access_log stdio:%(p)s/access.log squid
cache_log %(p)s/cache.log
cache_store_log none
coredump_dir %(p)s
cache deny all
shutdown_lifetime 1 seconds
pinger_enable off
""" % {"port": port, "ports": ports, "p": prefix})
        if os.geteuid() == 0:
            import pwd
            proxy = pwd.getpwnam("proxy")
            os.chown(conf, proxy.pw_uid, proxy.pw_gid)
        return [SQUID, "-N", "-f", conf]

    def _read_requests(self) -> list:
        try:
            with open(os.path.join(self._prefix, "access.log"), errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            fields = line.split()
            # "-" marks a connection that sent no request.
            if len(fields) >= 7 and fields[5] != "-":
                out.append(("%s %s HTTP/1.1\r\n\r\n" % (fields[5], fields[6])).encode())
        return out
