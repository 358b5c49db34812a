"""A scripted HTTP/1.1 server for functional tests (standard library only).

It follows the server protocol of tests/functional/README.md: start() binds
127.0.0.1 (or ::1) on an ephemeral port and returns once listening, stop()
closes everything and joins its threads, `host`, `port`, `url`, and
`requests` (the raw bytes of every request received, in arrival order).
`received` holds the same requests parsed (Request objects: method, target,
version, headers, header(name), body, connection index, arrival time: the
pauses a client takes between requests are measured from these), `connections`
counts accepted connections (keep-alive checks), `closed` those the server
has closed (a test waits for it before kelm goes on), `request_lines()` lists
"METHOD TARGET VERSION", `errors` collects faults of connection threads, and
HttpServer.unused_port() gives a port nobody listens on. ranged(first) and
no_range are request checks for the Range header.

Three ways of answering, which combine:

  scripts    a list with one step list per connection, in the order the
             connections arrive: exactly what goes on the wire.
                 HttpServer(scripts=[[Recv(), Send(b"HTTP/1.1 200 OK\\r\\n"),
                                      Sleep(0.2), Send(b"Content-Length: 0\\r\\n\\r\\n"),
                                      Close()]])
             Steps: Recv() (wait for one complete request and record it),
             Send(bytes or Reply), Sleep(s), Trickle(bytes, n, pause),
             Close(reset=False), Hold() (keep the connection open, answering
             nothing, until the client closes), Gate() (send nothing until
             the test calls the gate's open(): a handshake with a `during`
             instead of a pause that only hopes to be long enough), Serve()
             (go on answering in the automatic mode below). A bytes item is Send(bytes); a Reply
             item is Recv() followed by Send(reply). A connection whose
             script ends without Close/Hold/Serve is closed.
  routes     target -> Reply, list of Replies (handed out in turn, the last
             one repeating), or callable(Request) -> Reply. The target is
             matched as sent, then (absolute-form proxy requests) without
             scheme and host, then without the query.
  files      path -> bytes/str/File, or docroot=DIR: GET and HEAD with
             Range (206/416, Content-Range), Last-Modified and
             If-Modified-Since (304), optionally chunked.

Connections beyond the scripts, and Serve(), use routes, then files, then a
404. The connection stays open after an answer unless the client asked to
close, the Reply says close=True, or its length is not delimited.

TLS: HttpServer(tls=tls_context(cert, key)) speaks HTTPS (url "https://...").

Proxy use: absolute-form requests are recorded and answered from routes
like any other; CONNECT is answered with `connect` (a Reply or list, default
200) and, on a 2xx answer, the connection is tunnelled to `tunnel`
(host, port) or else to the requested loopback target.
"""

from __future__ import annotations

import email.utils
import http
import mimetypes
import os
import select
import socket
import ssl
import struct
import threading
import time
from typing import Callable, Optional, Union

# Bounds on what a client may send us.
MAX_HEAD_BYTES = 65536
MAX_BODY_BYTES = 16 * 1024 * 1024
# Default modification time of in-memory files (Tue, 14 Nov 2023 22:13:20 GMT).
DEFAULT_MTIME = 1700000000
_POLL = 0.1


def _b(data) -> bytes:
    if data is None:
        return b""
    if isinstance(data, str):
        return data.encode("utf-8")
    return bytes(data)


def http_date(t: float) -> str:
    return email.utils.formatdate(t, usegmt=True)


class Request:
    """One request as received: raw bytes and the parsed pieces."""

    def __init__(self, raw: bytes, connection: int):
        self.raw = raw
        self.connection = connection  # 0-based index of the connection
        self.arrived = 0.0  # time.monotonic() when the request was complete
        self.method = self.target = self.version = ""
        self.headers: list[tuple[str, str]] = []
        self.body = b""
        head, sep, body = raw.partition(b"\r\n\r\n")
        if not sep:
            head, sep, body = raw.partition(b"\n\n")
        self.body = body
        lines = head.decode("latin-1").replace("\r\n", "\n").split("\n")
        parts = lines[0].split(" ")
        if len(parts) >= 1:
            self.method = parts[0]
        if len(parts) >= 2:
            self.target = parts[1]
        if len(parts) >= 3:
            self.version = parts[2]
        for line in lines[1:]:
            if line[:1] in (" ", "\t") and self.headers:
                name, value = self.headers[-1]
                self.headers[-1] = (name, value + " " + line.strip())
                continue
            name, colon, value = line.partition(":")
            if colon:
                self.headers.append((name, value.strip()))

    @property
    def line(self) -> str:
        return "%s %s %s" % (self.method, self.target, self.version)

    def header(self, name: str) -> Optional[str]:
        """The first value of the header, or None."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def headers_named(self, name: str) -> list[str]:
        return [v for n, v in self.headers if n.lower() == name.lower()]

    @property
    def path(self) -> str:
        """The target without scheme and host (absolute form) and query."""
        return _origin_form(self.target).split("?", 1)[0]

    def wants_close(self) -> bool:
        conn = (self.header("Connection") or "").lower()
        if "close" in conn:
            return True
        return self.version == "HTTP/1.0" and "keep-alive" not in conn

    def __repr__(self):
        return "Request(%r)" % self.line


def _origin_form(target: str) -> str:
    if "://" in target:
        rest = target.split("://", 1)[1]
        slash = rest.find("/")
        return rest[slash:] if slash >= 0 else "/"
    return target


class Reply:
    """One response. Headers are sent in the order given (a dict, or a list
    of pairs for repeated names). Content-Length is added unless given, the
    body is chunked, or content_length=False; an int sends that value
    whatever the body. raw= sends bytes verbatim instead.

    Delivery: delay (seconds before the first byte), split (offsets in the
    encoded reply where sending pauses for `pause` seconds), trickle (send N
    bytes at a time, pausing between), cut (send only the first N bytes,
    then close), close (close after it), hold (send, then answer nothing
    more until the client closes).
    """

    def __init__(self, status: int = 200, headers=None, body=b"", *, reason: Optional[str] = None,
                 version: str = "HTTP/1.1", chunked: bool = False, chunk_size: Optional[int] = None,
                 trailer: bytes = b"", content_length: Union[bool, int] = True,
                 raw: Optional[bytes] = None, close: bool = False, hold: bool = False,
                 delay: float = 0.0, split: Optional[list] = None, trickle: Optional[int] = None,
                 pause: float = 0.05, cut: Optional[int] = None):
        self.status = status
        self.headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        self.body = _b(body)
        self.reason = reason
        self.version = version
        self.chunked = chunked
        self.chunk_size = chunk_size
        self.trailer = trailer
        self.content_length = content_length
        self.raw = raw
        self.close = close
        self.hold = hold
        self.delay = delay
        self.split = split
        self.trickle = trickle
        self.pause = pause
        self.cut = cut

    def has_header(self, name: str) -> bool:
        return any(n.lower() == name.lower() for n, _ in self.headers)

    def delimited(self) -> bool:
        """Whether the client can find the end of the body without a close."""
        if self.raw is not None:
            return not self.close
        return (self.chunked or self.content_length is not False or
                self.has_header("Content-Length") or self.status in (204, 304) or
                100 <= self.status < 200)

    def encode(self, head_only: bool = False) -> bytes:
        if self.raw is not None:
            return _b(self.raw)
        reason = self.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(self.status).phrase
            except ValueError:
                reason = "Unknown"
        lines = ["%s %d %s" % (self.version, self.status, reason) if reason != ""
                 else "%s %d" % (self.version, self.status)]
        headers = list(self.headers)
        if self.chunked:
            if not self.has_header("Transfer-Encoding"):
                headers.append(("Transfer-Encoding", "chunked"))
        elif not self.has_header("Content-Length"):
            if self.content_length is True:
                if self.status not in (204, 304) and not 100 <= self.status < 200:
                    headers.append(("Content-Length", str(len(self.body))))
            elif self.content_length is not False:
                headers.append(("Content-Length", str(self.content_length)))
        lines += ["%s: %s" % (n, v) for n, v in headers]
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if head_only:
            return head
        if not self.chunked:
            return head + self.body
        size = self.chunk_size or max(len(self.body), 1)
        out = bytearray(head)
        for i in range(0, len(self.body), size):
            piece = self.body[i:i + size]
            out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        out += b"0\r\n" + _b(self.trailer) + b"\r\n"
        return bytes(out)


class File:
    """An in-memory file for the files= mode."""

    def __init__(self, content, mtime: float = DEFAULT_MTIME, content_type: Optional[str] = None,
                 headers=None):
        self.content = _b(content)
        self.mtime = mtime
        self.content_type = content_type
        self.headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])


# Script steps.

class Recv:
    """Wait for one complete request and record it."""


class Send:
    def __init__(self, data):
        self.data = data


class Sleep:
    def __init__(self, seconds: float):
        self.seconds = seconds


class Trickle:
    def __init__(self, data, n: int = 1, pause: float = 0.01):
        self.data, self.n, self.pause = _b(data), n, pause


class Close:
    def __init__(self, reset: bool = False):
        self.reset = reset


class Hold:
    """Keep the connection open, answering nothing, until the client closes."""


class Serve:
    """Go on answering this connection from routes and files."""


class Gate:
    """Send nothing more until open() is called (or the server stops)."""

    def __init__(self):
        self._opened = threading.Event()

    def open(self):
        self._opened.set()


class _Closed(Exception):
    pass


class _Conn:
    """One accepted connection with its unread bytes."""

    def __init__(self, server: "HttpServer", sock: socket.socket, index: int):
        self.server = server
        self.sock = sock
        self.index = index
        self.buf = b""

    def _recv_more(self) -> bool:
        """Waits for more bytes; False at the end of the stream. Once the
        server is stopping, only bytes that have already arrived are taken,
        so that nothing the client sent goes unrecorded."""
        while True:
            stopping = self.server._stopping.is_set()
            try:
                ready, _, _ = select.select([self.sock], [], [], 0 if stopping else _POLL)
            except (OSError, ValueError):
                return False
            if not ready and not (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
                if stopping:
                    return False
                continue
            try:
                data = self.sock.recv(65536)
            except ssl.SSLWantReadError:
                if stopping:
                    return False
                continue
            except OSError:
                return False
            if not data:
                return False
            self.buf += data
            return True

    def read_request(self) -> Optional[Request]:
        """Reads one request; None when the client closed first (a partial
        request is still recorded)."""
        while True:
            end = _head_end(self.buf)
            if end is not None:
                break
            if len(self.buf) > MAX_HEAD_BYTES or not self._recv_more():
                self._record_partial()
                return None
        head = self.buf[:end]
        probe = Request(head, self.index)
        need = 0
        te = (probe.header("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            total = self._chunked_length(end)
            if total is None:
                self._record_partial()
                return None
            need = total - end
        else:
            try:
                need = int(probe.header("Content-Length") or "0")
            except ValueError:
                need = 0
            need = max(0, min(need, MAX_BODY_BYTES))
            while len(self.buf) - end < need:
                if not self._recv_more():
                    self._record_partial()
                    return None
        raw, self.buf = self.buf[:end + need], self.buf[end + need:]
        return self.server._record(raw, self.index)

    def _chunked_length(self, start: int) -> Optional[int]:
        pos = start
        while True:
            while b"\n" not in self.buf[pos:]:
                if not self._recv_more():
                    return None
            eol = self.buf.index(b"\n", pos)
            try:
                size = int(self.buf[pos:eol].split(b";")[0].strip() or b"0", 16)
            except ValueError:
                return None
            pos = eol + 1
            if size == 0:
                # Trailer lines up to an empty one.
                while True:
                    while b"\n" not in self.buf[pos:]:
                        if not self._recv_more():
                            return None
                    eol = self.buf.index(b"\n", pos)
                    line = self.buf[pos:eol].strip()
                    pos = eol + 1
                    if not line:
                        return pos
            while len(self.buf) < pos + size + 2:
                if len(self.buf) > MAX_BODY_BYTES or not self._recv_more():
                    return None
            pos += size
            pos = self.buf.index(b"\n", pos) + 1

    def _record_partial(self):
        if self.buf:
            self.server._record(self.buf, self.index)
            self.buf = b""

    def send(self, data: bytes):
        try:
            self.sock.sendall(data)
        except OSError:
            raise _Closed()

    def sleep(self, seconds: float):
        if self.server._stopping.wait(seconds):
            raise _Closed()

    def send_reply(self, reply: Reply, request: Optional[Request]):
        head_only = request is not None and request.method == "HEAD"
        data = reply.encode(head_only=head_only and reply.raw is None)
        if reply.delay:
            self.sleep(reply.delay)
        if reply.cut is not None:
            data = data[:reply.cut]
        if reply.trickle:
            for i in range(0, len(data), reply.trickle):
                if i:
                    self.sleep(reply.pause)
                self.send(data[i:i + reply.trickle])
        elif reply.split:
            last = 0
            for at in sorted(reply.split) + [len(data)]:
                if at > last:
                    self.send(data[last:at])
                    last = at
                if at < len(data):
                    self.sleep(reply.pause)
        else:
            self.send(data)
        if reply.cut is not None:
            raise _Closed()
        if reply.hold:
            self.hold()

    def wait_for(self, gate: Gate):
        while not gate._opened.wait(_POLL):
            if self.server._stopping.is_set():
                raise _Closed()

    def hold(self):
        while self._recv_more():
            pass
        self._record_partial()
        raise _Closed()

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


# The sockets that keep the ports of unused_port() taken.
_held_ports: list[socket.socket] = []


def _head_end(buf: bytes) -> Optional[int]:
    a = buf.find(b"\r\n\r\n")
    b = buf.find(b"\n\n")
    ends = [i + 4 for i in (a,) if i >= 0] + [i + 2 for i in (b,) if i >= 0]
    return min(ends) if ends else None


class HttpServer:
    """See the module comment. host: "127.0.0.1", "127.0.0.2" (a second
    loopback host) or "::1"."""

    def __init__(self, routes: Optional[dict] = None, files: Optional[dict] = None,
                 docroot: Optional[str] = None, scripts: Optional[list] = None,
                 host: str = "127.0.0.1", ranges: bool = True, last_modified: bool = True,
                 chunked: bool = False, chunk_size: Optional[int] = None,
                 extra_headers=None, connect=None, tunnel: Optional[tuple] = None,
                 keep_alive: bool = True, tls: Optional[ssl.SSLContext] = None):
        self.routes = dict(routes or {})
        self.files = dict(files or {})
        self.docroot = docroot
        self.scripts = list(scripts or [])
        self.host = host
        self.port = 0
        self.ranges = ranges
        self.last_modified = last_modified
        self.chunked = chunked
        self.chunk_size = chunk_size
        self.extra_headers = (list(extra_headers.items()) if isinstance(extra_headers, dict)
                              else list(extra_headers or []))
        self.connect = connect
        self.tunnel = tunnel
        self.keep_alive = keep_alive
        self.tls = tls
        self.requests: list[bytes] = []
        self.received: list[Request] = []
        self.connections = 0
        self.closed = 0
        self.errors: list[str] = []  # exceptions in connection threads
        self._lock = threading.Lock()
        self._route_turn: dict = {}
        self._stopping = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._threads: list[threading.Thread] = []
        self._socks: list[socket.socket] = []

    # -- protocol -------------------------------------------------------

    @property
    def url(self) -> str:
        scheme = "https" if self.tls else "http"
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d" % (scheme, host, self.port)

    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        if self.host not in ("127.0.0.1", "127.0.0.2", "::1"):
            raise ValueError("test servers listen on loopback only")
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.host, 0))
            sock.listen(64)
        except OSError:
            sock.close()
            raise
        self._listener = sock
        self.port = sock.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, name="http-accept", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stopping.set()
        if self._listener is not None:
            try:
                self._listener.close()
            except OSError:
                pass
        # Connection threads notice the flag within one poll and record what
        # has arrived; only a thread stuck writing to a client that does not
        # read needs its socket shut down.
        with self._lock:
            threads = list(self._threads)
        for t in threads:
            t.join(timeout=2)
        with self._lock:
            socks = list(self._socks)
            threads = list(self._threads)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in threads:
            t.join(timeout=10)
        for s in socks:
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- helpers for tests ------------------------------------------------

    @staticmethod
    def unused_port(host: str = "127.0.0.1") -> int:
        """A port on which nothing listens (for connection-refused cases),
        for as long as this process runs: it stays bound, without listening
        and without SO_REUSEADDR, so no other server of a parallel run can
        take it, and no outgoing connection gets it as its own port (which
        would connect to itself)."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind((host, 0))
        _held_ports.append(s)
        return s.getsockname()[1]

    def request_lines(self) -> list[str]:
        return [r.line for r in self.received]

    # -- internals ------------------------------------------------------

    def _record(self, raw: bytes, index: int) -> Request:
        req = Request(raw, index)
        req.arrived = time.monotonic()
        with self._lock:
            self.requests.append(raw)
            self.received.append(req)
        return req

    def _track(self, sock):
        with self._lock:
            self._socks.append(sock)

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                ready, _, _ = select.select([self._listener], [], [], _POLL)
            except (OSError, ValueError):
                return
            if not ready:
                continue
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                index = self.connections
                self.connections += 1
            self._track(sock)
            t = threading.Thread(target=self._serve_connection, args=(sock, index),
                                 name="http-conn-%d" % index, daemon=True)
            with self._lock:
                self._threads.append(t)
            t.start()

    def _serve_connection(self, sock: socket.socket, index: int):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls is not None:
                sock.settimeout(10)
                sock = self.tls.wrap_socket(sock, server_side=True)
                sock.settimeout(None)
                self._track(sock)
            conn = _Conn(self, sock, index)
            script = self.scripts[index] if index < len(self.scripts) else None
            if script is None:
                self._auto(conn)
            else:
                self._run_script(conn, script)
        except _Closed:
            pass
        except (ssl.SSLError, OSError) as e:
            if not self._stopping.is_set():
                with self._lock:
                    self.errors.append("connection %d: %r" % (index, e))
        except Exception as e:  # a fault in a test's callable: keep it visible
            with self._lock:
                self.errors.append("connection %d: %r" % (index, e))
        finally:
            try:
                sock.close()
            except OSError:
                pass
            with self._lock:
                self.closed += 1

    def _run_script(self, conn: _Conn, script):
        last_request = None
        for step in script:
            if isinstance(step, (bytes, bytearray, str)):
                step = Send(step)
            if isinstance(step, Reply):
                last_request = conn.read_request()
                if last_request is None:
                    return
                conn.send_reply(step, last_request)
            elif isinstance(step, Recv) or step is Recv:
                last_request = conn.read_request()
                if last_request is None:
                    return
            elif isinstance(step, Send):
                if isinstance(step.data, Reply):
                    conn.send_reply(step.data, last_request)
                else:
                    conn.send(_b(step.data))
            elif isinstance(step, Sleep):
                conn.sleep(step.seconds)
            elif isinstance(step, Trickle):
                for i in range(0, len(step.data), step.n):
                    if i:
                        conn.sleep(step.pause)
                    conn.send(step.data[i:i + step.n])
            elif isinstance(step, Close):
                if step.reset:
                    conn.reset()
                return
            elif isinstance(step, Hold) or step is Hold:
                conn.hold()
            elif isinstance(step, Gate):
                conn.wait_for(step)
            elif isinstance(step, Serve) or step is Serve:
                self._auto(conn)
                return
            else:
                raise TypeError("unknown script step %r" % (step,))

    def _auto(self, conn: _Conn):
        while True:
            req = conn.read_request()
            if req is None:
                return
            if req.method == "CONNECT":
                reply = self._pick(self.connect, req) if self.connect is not None else Reply(
                    200, reason="Connection established", content_length=False)
                conn.send_reply(reply, req)
                if 200 <= reply.status < 300:
                    self._tunnel(conn, req)
                    return
            else:
                reply = self._answer(req)
                conn.send_reply(reply, req)
            if (reply.close or not reply.delimited() or req.wants_close() or
                    not self.keep_alive):
                return

    def _pick(self, entry, req: Request) -> Reply:
        if callable(entry) and not isinstance(entry, Reply):
            return entry(req)
        if isinstance(entry, list):
            with self._lock:
                turn = self._route_turn.get(id(entry), 0)
                self._route_turn[id(entry)] = turn + 1
            return entry[min(turn, len(entry) - 1)]
        return entry

    def _answer(self, req: Request) -> Reply:
        origin = _origin_form(req.target)
        for key in (req.target, origin, origin.split("?", 1)[0]):
            if key in self.routes:
                return self._pick(self.routes[key], req)
        found = self._find_file(req.path)
        if found is not None:
            return self._file_reply(req, found)
        return Reply(404, [("Content-Type", "text/plain")] + self.extra_headers, b"Not found\n")

    def _find_file(self, path: str) -> Optional[File]:
        if path in self.files:
            f = self.files[path]
            return f if isinstance(f, File) else File(f, content_type=mimetypes.guess_type(path)[0])
        if path.endswith("/") and path + "index.html" in self.files:
            return self._find_file(path + "index.html")
        if self.docroot is None:
            return None
        root = os.path.realpath(self.docroot)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if full != root and not full.startswith(root + os.sep):
            return None
        if os.path.isdir(full):
            full = os.path.join(full, "index.html")
        if not os.path.isfile(full):
            return None
        with open(full, "rb") as fh:
            return File(fh.read(), mtime=os.stat(full).st_mtime,
                        content_type=mimetypes.guess_type(full)[0])

    def _file_reply(self, req: Request, f: File) -> Reply:
        ctype = f.content_type or mimetypes.guess_type(req.path)[0] or "application/octet-stream"
        headers = [("Content-Type", ctype)]
        if self.last_modified:
            headers.append(("Last-Modified", http_date(f.mtime)))
        if self.ranges:
            headers.append(("Accept-Ranges", "bytes"))
        headers += f.headers + self.extra_headers
        opts = dict(chunked=self.chunked, chunk_size=self.chunk_size)
        if req.method not in ("GET", "HEAD"):
            return Reply(405, headers, b"", **opts)

        ims = req.header("If-Modified-Since")
        if ims and self.last_modified:
            try:
                since = email.utils.parsedate_to_datetime(ims).timestamp()
            except (TypeError, ValueError, IndexError):
                since = None
            if since is not None and int(f.mtime) <= since:
                return Reply(304, headers)

        size = len(f.content)
        rng = req.header("Range")
        if rng and self.ranges:
            parsed = _parse_range(rng, size)
            if parsed == "unsatisfiable":
                return Reply(416, headers + [("Content-Range", "bytes */%d" % size)], b"", **opts)
            if parsed is not None:
                first, last = parsed
                return Reply(206, headers + [("Content-Range", "bytes %d-%d/%d" % (first, last, size))],
                             f.content[first:last + 1], **opts)
        return Reply(200, headers, f.content, **opts)

    def _tunnel(self, conn: _Conn, req: Request):
        if self.tunnel is not None:
            host, port = self.tunnel
        else:
            host, _, port = req.target.rpartition(":")
            host = host.strip("[]")
            if host == "localhost":
                host = "127.0.0.1"
        if host not in ("127.0.0.1", "::1"):
            return  # never tunnel off the machine
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except (OSError, ValueError):
            return
        upstream.settimeout(None)
        self._track(upstream)
        try:
            if conn.buf:
                upstream.sendall(conn.buf)
                conn.buf = b""
            pair = {conn.sock: upstream, upstream: conn.sock}
            while not self._stopping.is_set():
                ready, _, _ = select.select(list(pair), [], [], _POLL)
                for s in ready:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


def ranged(first: int):
    """A request check: the request asked to continue from byte `first`."""
    def check(raw):
        return (b"\r\nRange: bytes=%d-\r\n" % first) in raw or "no Range %d in %r" % (first, raw)
    return check


def no_range(raw):
    """A request check: the request asked for the whole document."""
    return b"Range:" not in raw or "unexpected Range in %r" % raw


def tls_context(certfile: str, keyfile: str) -> ssl.SSLContext:
    """A server context for HttpServer(tls=...) from PEM files."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    return ctx


def _parse_range(value: str, size: int):
    """(first, last) of a single "bytes=" range, "unsatisfiable", or None to
    ignore the header."""
    value = value.strip()
    if not value.lower().startswith("bytes=") or "," in value:
        return None
    spec = value[6:].strip()
    first_s, dash, last_s = spec.partition("-")
    if not dash:
        return None
    try:
        if first_s == "":
            n = int(last_s)
            if n <= 0:
                return "unsatisfiable"
            return max(0, size - n), size - 1
        first = int(first_s)
        last = int(last_s) if last_s else size - 1
    except ValueError:
        return None
    if first >= size:
        return "unsatisfiable"
    if last < first:
        return None
    return first, min(last, size - 1)


__all__ = ["HttpServer", "Reply", "File", "Request", "Recv", "Send", "Sleep", "Trickle",
           "Close", "Hold", "Serve", "Gate", "http_date", "tls_context", "DEFAULT_MTIME"]
