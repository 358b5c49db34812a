"""squid as a real forward proxy for functional tests (server protocol of
tests/functional/README.md), for ftp:// URLs fetched through an HTTP proxy:
listens on 127.0.0.1, allows only loopback clients, caches nothing, runs in
the foreground (-N) as a child of the test and is stopped by its pid.
`requests` holds the request line of every request it logged, as bytes
("GET ftp://127.0.0.1:2121/a.txt HTTP/1.1" becomes "GET ftp://... -").
"""

from __future__ import annotations

import os
import pwd
import shutil

from .nginx import LoopbackDaemon

SQUID = shutil.which("squid") or "/usr/sbin/squid"


def available() -> bool:
    try:
        pwd.getpwnam("proxy")
    except KeyError:
        return False
    return os.access(SQUID, os.X_OK)


class Squid(LoopbackDaemon):
    name = "squid"

    def _prepare(self, prefix: str):
        proxy = pwd.getpwnam("proxy")
        os.chmod(prefix, 0o777)
        for name in ("access.log", "cache.log"):
            path = os.path.join(prefix, name)
            open(path, "w").close()
            os.chown(path, proxy.pw_uid, proxy.pw_gid)

    def _argv(self, prefix: str, port: int) -> list:
        conf = os.path.join(prefix, "squid.conf")
        with open(conf, "w") as f:
            f.write("""http_port 127.0.0.1:%(port)d
acl localnet src 127.0.0.1/32 ::1
acl CONNECT method CONNECT
http_access deny CONNECT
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
ftp_passive on
""" % {"port": port, "p": prefix})
        return [SQUID, "-N", "-f", conf]

    def _read_requests(self) -> list:
        try:
            with open(os.path.join(self._prefix, "access.log"), "rb") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            fields = line.split()
            # time elapsed client code/status bytes method URL ...
            if len(fields) >= 7:
                out.append(fields[5] + b" " + fields[6] + b" " + fields[3] + b"\r\n\r\n")
        return out
