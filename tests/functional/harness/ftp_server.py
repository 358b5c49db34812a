"""A scripted FTP server for functional tests (standard library only): the
FTP mode of the scripted HTTP server, for what a real server will not do.

It follows the server protocol of tests/functional/README.md (start, stop,
host, port, url, requests: the raw command lines received, in order, across
all control connections). It serves a small tree:

  files      path -> bytes/str ("/pub/a.txt")
  dirs       extra directory paths
  listings   directory path -> listing text sent for LIST in it (otherwise a
             Unix "ls -l" of the tree, dated DEFAULT_MTIME); a list of texts
             is handed out in turn, the last repeating (a tree that changes
             between runs)

and answers USER, PASS, SYST, PWD, TYPE, CWD, SIZE, REST, RETR, LIST, NLST, PASV,
EPSV, PORT, EPRT, QUIT. Misbehaviour, all optional:

  greeting        the greeting text (may be multi-line)
  users           user -> password (None: any); other logins get 530
                  (default: anyone)
  homes           user -> {path: content}: what SIZE and RETR give that
                  user in place of the common files (an account's own
                  files beside the anonymous ones)
  replies         verb -> reply text (or list handed out in turn, the last
                  repeating) sent instead of the normal answer; for PASV and
                  EPSV a text with "{port}" gets the real data port, and with
                  "{h1},{h2},{h3},{h4}" the real address
  delays          verb -> seconds to wait before answering
  cuts            path -> list: the k-th RETR of the path sends only cuts[k]
                  bytes (None: all), then closes the data connection and
                  answers cut_reply, "426" by default (or drops the control
                  connection when drop_control is true)
  rest            False: REST is refused with 502
  foreign_active  True: in active mode a connection from 127.0.0.2 comes
                  first, sending foreign_data, before the real one
  hangup_at       k: the k-th command line received (counted over all
                  connections, from 1) gets no reply: its connection is
                  closed, as by a server dropping an idle session

`retr_offsets` records the REST offset each RETR started from.
"""

from __future__ import annotations

import os
import socket
import threading
import time
from typing import Optional

from .http_server import DEFAULT_MTIME, _b

_POLL = 0.1
# The longest command line taken from the client.
MAX_LINE = 8192


def unix_listing(entries: list) -> bytes:
    """entries: (name, size, is_dir) -> an "ls -l" text dated DEFAULT_MTIME."""
    stamp = time.strftime("%b %d  %Y", time.gmtime(DEFAULT_MTIME))
    lines = ["total %d" % len(entries)]
    for name, size, is_dir in entries:
        mode = "drwxr-xr-x" if is_dir else "-rw-r--r--"
        lines.append("%s    1 0        0        %8d %s %s" % (mode, size, stamp, name))
    return ("\r\n".join(lines) + "\r\n").encode("utf-8", "surrogateescape")


class FtpServer:
    def __init__(self, files: Optional[dict] = None, dirs: Optional[list] = None,
                 listings: Optional[dict] = None, greeting: str = "220 Scripted FTP ready",
                 users: Optional[dict] = None, homes: Optional[dict] = None,
                 replies: Optional[dict] = None,
                 delays: Optional[dict] = None, cuts: Optional[dict] = None,
                 drop_control: bool = False, rest: bool = True,
                 cut_reply: str = "426 Connection closed; transfer aborted.",
                 foreign_active: bool = False, foreign_data: bytes = b"FOREIGN DATA\n",
                 host: str = "127.0.0.1", hangup_at: Optional[int] = None):
        self.files = {"/" + k.lstrip("/"): _b(v) for k, v in (files or {}).items()}
        self.dirs = {"/"}
        for d in dirs or []:
            self._add_dir("/" + d.strip("/"))
        for path in self.files:
            self._add_dir(os.path.dirname(path))
        self.listings = {"/" + k.strip("/") if k.strip("/") else "/":
                         [_b(t) for t in v] if isinstance(v, list) else [_b(v)]
                         for k, v in (listings or {}).items()}
        for d in self.listings:
            self._add_dir(d)
        self.greeting = greeting
        self.users = users
        self.homes = {user: {"/" + k.lstrip("/"): _b(v) for k, v in tree.items()}
                      for user, tree in (homes or {}).items()}
        self.replies = {k: list(v) if isinstance(v, list) else [v]
                        for k, v in (replies or {}).items()}
        self.delays = dict(delays or {})
        self.cuts = {"/" + k.lstrip("/"): list(v) for k, v in (cuts or {}).items()}
        self.drop_control = drop_control
        self.cut_reply = cut_reply
        self.rest = rest
        self.foreign_active = foreign_active
        self.foreign_data = foreign_data
        self.host = host
        self.hangup_at = hangup_at
        self.port = 0
        self.requests: list = []
        self.retr_offsets: list = []
        self.errors: list = []
        self._retr_count: dict = {}
        self._sock: Optional[socket.socket] = None
        self._threads: list = []
        self._conns: list = []
        self._stopping = threading.Event()
        self._lock = threading.Lock()

    def _add_dir(self, d: str):
        while d and d not in self.dirs:
            self.dirs.add(d)
            d = os.path.dirname(d)

    @property
    def url(self) -> str:
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "ftp://%s:%d" % (host, self.port)

    # ---- lifecycle ----

    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((self.host, 0))
        self._sock.listen(16)
        self._sock.settimeout(_POLL)
        self.port = self._sock.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stopping.set()
        for t in list(self._threads):
            t.join(timeout=10)
        for c in self._conns:
            try:
                c.close()
            except OSError:
                pass
        if self._sock:
            self._sock.close()
            self._sock = None

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._conns.append(conn)
            t = threading.Thread(target=self._serve_guarded, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve_guarded(self, conn):
        try:
            _Session(self, conn).run()
        except (OSError, ConnectionError):
            pass
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))
        finally:
            try:
                conn.close()
            except OSError:
                pass

    # ---- the tree ----

    def listing_of(self, d: str) -> bytes:
        if d in self.listings:
            with self._lock:
                queue = self.listings[d]
                return queue.pop(0) if len(queue) > 1 else queue[0]
        entries = []
        prefix = d.rstrip("/") + "/"
        for sub in sorted(self.dirs):
            if sub != d and os.path.dirname(sub) == d:
                entries.append((os.path.basename(sub), 4096, True))
        for path, data in sorted(self.files.items()):
            if path.startswith(prefix) and "/" not in path[len(prefix):]:
                entries.append((os.path.basename(path), len(data), False))
        return unix_listing(entries)

    def next_reply(self, verb: str) -> Optional[str]:
        with self._lock:
            queue = self.replies.get(verb)
            if not queue:
                return None
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def next_cut(self, path: str) -> Optional[int]:
        with self._lock:
            k = self._retr_count.get(path, 0)
            self._retr_count[path] = k + 1
            cuts = self.cuts.get(path, [])
            return cuts[k] if k < len(cuts) else None


class _Session:
    def __init__(self, server: FtpServer, conn: socket.socket):
        self.s = server
        self.conn = conn
        self.conn.settimeout(_POLL)
        self.buf = b""
        self.cwd = "/"
        self.user = None
        self.rest = 0
        self.pasv: Optional[socket.socket] = None
        self.active: Optional[tuple] = None

    def send(self, text: str):
        self.conn.sendall(text.replace("\r\n", "\n").replace("\n", "\r\n").encode() + b"\r\n")

    def read_line(self) -> Optional[bytes]:
        while b"\n" not in self.buf:
            if self.s._stopping.is_set() or len(self.buf) > MAX_LINE:
                return None
            try:
                chunk = self.conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def run(self):
        self.send(self.s.greeting)
        while True:
            line = self.read_line()
            if line is None:
                return
            with self.s._lock:
                self.s.requests.append(line)
                hangup = len(self.s.requests) == self.s.hangup_at
            if hangup:
                return
            # Names are UTF-8, as the listings that named them; other bytes
            # round-trip as surrogates.
            verb, _, arg = line.decode("utf-8", "surrogateescape").partition(" ")
            verb = verb.upper()
            if verb in self.s.delays:
                time.sleep(self.s.delays[verb])
            override = self.s.next_reply(verb)
            if override is not None and verb not in ("PASV", "EPSV"):
                self.send(override)
                continue
            handler = getattr(self, "do_" + verb, None)
            if handler is None:
                self.send("502 Command not implemented.")
                continue
            if handler(arg, override) is False:
                return

    # ---- paths ----

    def path_of(self, arg: str) -> str:
        p = arg if arg.startswith("/") else self.cwd.rstrip("/") + "/" + arg
        return os.path.normpath(p).replace("//", "/")

    def file_of(self, path: str) -> Optional[bytes]:
        home = self.s.homes.get(self.user, {})
        return home[path] if path in home else self.s.files.get(path)

    # ---- commands ----

    def do_USER(self, arg, _):
        self.user = arg
        if self.s.users is not None and arg not in self.s.users:
            self.send("530 This FTP server does not know you.")
            return
        self.send("331 Please specify the password.")

    def do_PASS(self, arg, _):
        users = self.s.users
        if users is not None and (self.user not in users or users[self.user] not in (None, arg)):
            self.send("530 Login incorrect.")
            return
        self.send("230 Login successful.")

    def do_SYST(self, arg, _):
        self.send("215 UNIX Type: L8")

    def do_PWD(self, arg, _):
        self.send('257 "%s" is the current directory' % self.cwd)

    def do_TYPE(self, arg, _):
        self.send("200 Type set.")

    def do_CWD(self, arg, _):
        p = self.path_of(arg)
        if p in self.s.dirs:
            self.cwd = p
            self.send("250 Directory successfully changed.")
        else:
            self.send("550 Failed to change directory.")

    def do_SIZE(self, arg, _):
        data = self.file_of(self.path_of(arg))
        if data is None:
            self.send("550 Could not get file size.")
        else:
            self.send("213 %d" % len(data))

    def do_REST(self, arg, _):
        if not self.s.rest:
            self.send("502 REST not implemented.")
            return
        self.rest = int(arg)
        self.send("350 Restart position accepted (%d)." % self.rest)

    def do_QUIT(self, arg, _):
        self.send("221 Goodbye.")
        return False

    def _listen_data(self) -> socket.socket:
        family = socket.AF_INET6 if ":" in self.s.host else socket.AF_INET
        if self.pasv:
            self.pasv.close()
        self.pasv = socket.socket(family, socket.SOCK_STREAM)
        self.pasv.bind((self.s.host, 0))
        self.pasv.listen(1)
        self.pasv.settimeout(10)
        self.active = None
        return self.pasv

    def do_PASV(self, arg, override):
        port = self._listen_data().getsockname()[1]
        h = self.s.host.split(".") if "." in self.s.host else ["127", "0", "0", "1"]
        text = override or "227 Entering Passive Mode ({h1},{h2},{h3},{h4},{p1},{p2})."
        self.send(text.format(h1=h[0], h2=h[1], h3=h[2], h4=h[3], p1=port >> 8, p2=port & 255,
                              port=port))

    def do_EPSV(self, arg, override):
        port = self._listen_data().getsockname()[1]
        text = override or "229 Entering Extended Passive Mode (|||{port}|)"
        self.send(text.format(port=port))

    def do_PORT(self, arg, _):
        n = arg.split(",")
        self.active = (".".join(n[:4]), int(n[4]) * 256 + int(n[5]))
        self.send("200 PORT command successful.")

    def do_EPRT(self, arg, _):
        parts = arg.split(arg[0])
        self.active = (parts[2], int(parts[3]))
        self.send("200 EPRT command successful.")

    def _open_data(self) -> Optional[socket.socket]:
        if self.active:
            if self.s.foreign_active:
                try:
                    f = socket.create_connection(self.active, timeout=5,
                                                 source_address=("127.0.0.2", 0))
                    f.sendall(self.s.foreign_data)
                    time.sleep(0.2)
                    f.close()
                except OSError:
                    pass
            d = socket.create_connection(self.active, timeout=10)
            self.active = None
            return d
        if self.pasv:
            d, _ = self.pasv.accept()
            self.pasv.close()
            self.pasv = None
            return d
        self.send("425 Use PORT or PASV first.")
        return None

    def do_LIST(self, arg, _):
        words = [w for w in arg.split() if not w.startswith("-")]
        d = self.path_of(words[0]) if words else self.cwd
        if d not in self.s.dirs:
            self.send("550 No such directory.")
            return
        self.send("150 Here comes the directory listing.")
        data = self._open_data()
        if data is None:
            return
        try:
            data.sendall(self.s.listing_of(d))
        except OSError:  # the client stopped reading
            data.close()
            self.send("426 Connection closed; transfer aborted.")
            return
        data.close()
        self.send("226 Directory send OK.")

    def do_NLST(self, arg, _):
        d = self.path_of(arg) if arg else self.cwd
        if d not in self.s.dirs:
            self.send("550 No such directory.")
            return
        self.send("150 Here comes the name list.")
        data = self._open_data()
        if data is None:
            return
        prefix = d.rstrip("/") + "/"
        names = sorted({p[len(prefix):].split("/")[0] for p in list(self.s.files) + list(self.s.dirs)
                        if p.startswith(prefix) and p != d})
        data.sendall("".join(n + "\r\n" for n in names).encode("utf-8", "surrogateescape"))
        data.close()
        self.send("226 Transfer complete.")

    def do_RETR(self, arg, _):
        path = self.path_of(arg)
        content = self.file_of(path)
        offset, self.rest = self.rest, 0
        if content is None:
            self.send("550 Failed to open file.")
            return
        self.s.retr_offsets.append(offset)
        self.send("150 Opening BINARY mode data connection for %s (%d bytes)."
                  % (os.path.basename(path), len(content)))
        data = self._open_data()
        if data is None:
            return
        body = content[offset:]
        cut = self.s.next_cut(path)
        if cut is not None:
            body = body[:cut]
        try:
            data.sendall(body)
        except OSError:
            pass
        data.close()
        if cut is not None:
            if self.s.drop_control:
                return False
            self.send(self.s.cut_reply)
            return
        self.send("226 Transfer complete.")


def exact_commands(*expected):
    """A requests check for a case with an FtpServer named "ftp": exactly
    these command lines, in order, across all control connections."""
    def check(servers):
        seen = [r.decode("latin-1") for r in servers["ftp"].requests]
        return None if seen == list(expected) else "commands %r, expected %r" % (seen, list(expected))
    return check
