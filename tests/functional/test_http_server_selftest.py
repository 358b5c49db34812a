"""Self-test of the scripted HTTP server the functional suites use, and of
the harness's peer fixtures and terminal reading.

Runs as a suite like the others (it accepts and ignores --kelm): plain
sockets play the client, so what the server puts on the wire is checked
byte for byte.
"""

import os
import pty
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Case, Contains, lighttpd, main, nginx  # noqa: E402
from harness import runner  # noqa: E402
from harness.nginx import listening_ports  # noqa: E402
from harness.http_server import (  # noqa: E402
    Close, File, Gate, Hold, HttpServer, Recv, Reply, Send, Serve, Sleep, Trickle, http_date,
    tls_context)


_open_sockets = []


def connect(server):
    family = socket.AF_INET6 if ":" in server.host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    _open_sockets.append(s)
    s.settimeout(20)
    s.connect((server.host, server.port))
    return s


def read_all(sock) -> bytes:
    out = b""
    while True:
        data = sock.recv(65536)
        if not data:
            return out
        out += data


def read_response(sock, head_only=False) -> tuple[bytes, bytes]:
    """One response (head, body) delimited by Content-Length or chunking."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise AssertionError("closed before a head: %r" % buf)
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    lower = head.lower()
    if head_only or b" 304 " in head.split(b"\r\n")[0]:
        return head, b""
    if b"transfer-encoding: chunked" in lower:
        while not rest.endswith(b"0\r\n\r\n"):
            rest += sock.recv(65536)
        body, pos = b"", 0
        while True:
            eol = rest.index(b"\r\n", pos)
            size = int(rest[pos:eol], 16)
            if size == 0:
                return head, body
            body += rest[eol + 2:eol + 2 + size]
            pos = eol + 2 + size + 2
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            break
        rest += data
    return head, rest[:length]


def get(path, host="h", extra=b"") -> bytes:
    return (b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\n%s\r\n"
            % (path.encode(), host.encode(), extra))


class ServerTest(unittest.TestCase):
    def tearDown(self):
        while _open_sockets:
            _open_sockets.pop().close()

    def serve(self, **kw):
        server = HttpServer(**kw).start()
        self.addCleanup(server.stop)
        return server

    def test_routes_keep_alive_and_recording(self):
        server = self.serve(routes={
            "/a": Reply(200, {"Content-Type": "text/plain"}, "hello"),
            "/retry": [Reply(503, body="busy"), Reply(200, body="ok")],
            "/q?x=1": Reply(200, body="query"),
        })
        s = connect(server)
        bodies = []
        for path in ("/a", "/retry", "/retry", "/retry", "/q?x=1", "/q?x=2", "/missing"):
            s.sendall(get(path))
            head, body = read_response(s)
            bodies.append((head.split(b"\r\n")[0], body))
        s.close()
        self.assertEqual(bodies, [
            (b"HTTP/1.1 200 OK", b"hello"),
            (b"HTTP/1.1 503 Service Unavailable", b"busy"),
            (b"HTTP/1.1 200 OK", b"ok"),
            (b"HTTP/1.1 200 OK", b"ok"),
            (b"HTTP/1.1 200 OK", b"query"),
            (b"HTTP/1.1 404 Not Found", b"Not found\n"),
            (b"HTTP/1.1 404 Not Found", b"Not found\n"),
        ])
        server.stop()
        self.assertEqual(server.connections, 1)
        self.assertEqual(server.requests[0], get("/a"))
        self.assertEqual(server.received[0].header("host"), "h")
        self.assertEqual([r.connection for r in server.received], [0] * 7)
        self.assertEqual(server.errors, [])

    def test_exact_reply_bytes_and_head(self):
        server = self.serve(routes={"/x": Reply(302, [("Location", "/y"), ("Set-Cookie", "a=1"),
                                                      ("Set-Cookie", "b=2")], "moved",
                                                reason="")})
        s = connect(server)
        s.sendall(get("/x"))
        self.assertEqual(read_response(s)[0],
                         b"HTTP/1.1 302\r\nLocation: /y\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
                         b"Content-Length: 5\r\n\r\n")
        s.sendall(b"HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        self.assertTrue(read_all(s).endswith(b"Content-Length: 5\r\n\r\n"))

    def test_scripts_send_byte_for_byte(self):
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"
        server = self.serve(scripts=[
            [Recv(), Send(reply[:17]), Sleep(0.05), Send(reply[17:]), Close()],
            [Recv(), Trickle(reply, n=7, pause=0.001), Close()],
            [Reply(200, body="0123456789", split=[1, 30], pause=0.01, close=True), Close()],
            [Reply(200, body="0123456789", cut=20)],
            [Send(b"garbage before any request"), Close(reset=True)],
            [Recv(), Hold()],
            [Recv(), Serve()],
        ], routes={"/auto": Reply(200, body="auto")})
        for expected in (reply, reply, reply, reply[:20]):
            s = connect(server)
            s.sendall(get("/"))
            self.assertEqual(read_all(s), expected)
            s.close()
        # A reset may overtake the data, even the end of the connect call.
        try:
            s = connect(server)
            got = b""
            while len(got) < 26:
                data = s.recv(100)
                if not data:
                    break
                got += data
            self.assertEqual(got, b"garbage before any request"[:len(got)])
            self.assertRaises(ConnectionResetError, read_all, s)
        except ConnectionResetError:
            pass
        s.close()
        s = connect(server)
        s.sendall(get("/held"))
        s.sendall(b"late bytes")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(read_all(s), b"")
        s.close()
        s = connect(server)
        s.sendall(get("/first") + get("/auto"))
        self.assertEqual(read_response(s)[1], b"auto")
        s.close()
        server.stop()
        self.assertIn(b"late bytes", server.requests)
        self.assertEqual(server.requests[-2:], [get("/first"), get("/auto")])
        self.assertEqual(server.errors, [])

    def test_gate_holds_the_script_until_opened(self):
        gate, closed_gate = Gate(), Gate()
        server = self.serve(scripts=[[Recv(), gate, Send(b"after the gate"), Close()],
                                     [Recv(), closed_gate, Send(b"never")]])
        s = connect(server)
        s.sendall(get("/"))
        s.settimeout(0.3)
        self.assertRaises(socket.timeout, s.recv, 100)
        self.assertEqual(server.closed, 0)
        gate.open()
        s.settimeout(20)
        self.assertEqual(read_all(s), b"after the gate")
        s.close()
        # A gate never opened lets the server stop.
        s = connect(server)
        s.sendall(get("/held"))
        deadline = time.monotonic() + 20
        while len(server.requests) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        server.stop()
        self.assertEqual(read_all(s), b"")
        self.assertEqual(server.closed, 2)
        self.assertEqual(server.errors, [])

    def test_request_body_and_partial_request(self):
        server = self.serve(routes={"/post": Reply(200, body="thanks")})
        s = connect(server)
        head = b"POST /post HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n"
        s.sendall(head + b"hello")
        s.sendall(b" world")
        self.assertEqual(read_response(s)[1], b"thanks")
        s.sendall(b"GET /cut HTTP/1.1\r\nHo")
        s.close()
        server.stop()
        self.assertEqual(server.requests, [head + b"hello world", b"GET /cut HTTP/1.1\r\nHo"])
        self.assertEqual(server.received[0].body, b"hello world")
        self.assertEqual(server.received[0].method, "POST")

    def test_files_ranges_and_dates(self):
        content = bytes(range(256)) * 4
        server = self.serve(files={"/f.bin": File(content, mtime=1000000000),
                                   "/dir/index.html": "<html></html>"})
        cases = [
            (b"", b"HTTP/1.1 200 OK", content, None),
            (b"Range: bytes=1000-\r\n", b"HTTP/1.1 206 Partial Content", content[1000:],
             b"Content-Range: bytes 1000-1023/1024"),
            (b"Range: bytes=10-19\r\n", b"HTTP/1.1 206 Partial Content", content[10:20],
             b"Content-Range: bytes 10-19/1024"),
            (b"Range: bytes=-4\r\n", b"HTTP/1.1 206 Partial Content", content[-4:],
             b"Content-Range: bytes 1020-1023/1024"),
            (b"Range: bytes=1024-\r\n", b"HTTP/1.1 416 Requested Range Not Satisfiable", b"",
             b"Content-Range: bytes */1024"),
            (b"If-Modified-Since: " + http_date(1000000000).encode() + b"\r\n",
             b"HTTP/1.1 304 Not Modified", b"", b"Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT"),
            (b"If-Modified-Since: " + http_date(999999999).encode() + b"\r\n",
             b"HTTP/1.1 200 OK", content, None),
        ]
        s = connect(server)
        for extra, status, body, header in cases:
            s.sendall(get("/f.bin", extra=extra))
            head, got = read_response(s)
            self.assertEqual(head.split(b"\r\n")[0], status, extra)
            self.assertEqual(got, body, extra)
            if header:
                self.assertIn(header + b"\r\n", head, extra)
        s.sendall(get("/dir/"))
        head, got = read_response(s)
        self.assertEqual(got, b"<html></html>")
        self.assertIn(b"Content-Type: text/html\r\n", head)

    def test_files_chunked_and_ranges_off(self):
        server = self.serve(files={"/a.txt": "abcdefghij"}, chunked=True, chunk_size=3,
                            ranges=False)
        s = connect(server)
        s.sendall(get("/a.txt", extra=b"Range: bytes=5-\r\n"))
        head, body = read_response(s)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertNotIn(b"Content-Length", head)
        self.assertEqual(body, b"abcdefghij")

    def test_docroot_stays_inside(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        root = os.path.join(top, "root")
        os.mkdir(root)
        for name, text in (("root/in.txt", "inside"), ("outside.txt", "secret")):
            with open(os.path.join(top, name), "w") as f:
                f.write(text)
        server = self.serve(docroot=root)
        s = connect(server)
        s.sendall(get("/in.txt"))
        self.assertEqual(read_response(s)[1], b"inside")
        s.sendall(get("/../outside.txt"))
        self.assertEqual(read_response(s)[0].split(b"\r\n")[0], b"HTTP/1.1 404 Not Found")

    def test_proxy_absolute_form_and_connect_tunnel(self):
        origin = self.serve(routes={"/t": Reply(200, body="through the tunnel")})
        proxy = self.serve(routes={"http://example.com/a": Reply(200, body="proxied"),
                                   "/b": Reply(200, body="by path")},
                           connect=[Reply(407, [("Proxy-Authenticate", "Basic realm=\"p\"")]),
                                    Reply(200, reason="Connection established",
                                          content_length=False)],
                           tunnel=("127.0.0.1", origin.port))
        s = connect(proxy)
        s.sendall(get("http://example.com/a", host="example.com"))
        self.assertEqual(read_response(s)[1], b"proxied")
        s.sendall(get("http://example.com:8080/b?z", host="example.com"))
        self.assertEqual(read_response(s)[1], b"by path")
        connect_req = b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
        s.sendall(connect_req)
        self.assertTrue(read_response(s)[0].startswith(b"HTTP/1.1 407 "))
        s.sendall(connect_req)
        self.assertEqual(read_response(s, head_only=True)[0],
                         b"HTTP/1.1 200 Connection established\r\n\r\n")
        s.sendall(get("/t"))
        self.assertEqual(read_response(s)[1], b"through the tunnel")
        s.close()
        proxy.stop()
        origin.stop()
        self.assertEqual(proxy.request_lines(), [
            "GET http://example.com/a HTTP/1.1", "GET http://example.com:8080/b?z HTTP/1.1",
            "CONNECT example.com:443 HTTP/1.1", "CONNECT example.com:443 HTTP/1.1"])
        self.assertEqual(origin.request_lines(), ["GET /t HTTP/1.1"])

    def test_tls_behind_connect(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        cert, key = os.path.join(top, "c.pem"), os.path.join(top, "k.pem")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                           check=True, capture_output=True, timeout=60)
        except (OSError, subprocess.SubprocessError):
            self.skipTest("openssl cannot make a certificate here")
        origin = self.serve(tls=tls_context(cert, key), routes={"/s": Reply(200, body="secure")})
        self.assertTrue(origin.url.startswith("https://127.0.0.1:"))
        proxy = self.serve()
        s = connect(proxy)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
        self.assertTrue(read_response(s, head_only=True)[0].startswith(b"HTTP/1.1 200 "))
        client = ssl.create_default_context(cafile=cert)
        client.check_hostname = False
        t = client.wrap_socket(s, server_hostname="localhost")
        t.sendall(get("/s"))
        self.assertEqual(read_response(t)[1], b"secure")
        t.close()
        origin.stop()
        self.assertEqual(origin.requests, [get("/s")])

    def test_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no ::1 on this machine")
        server = self.serve(host="::1", routes={"/": Reply(200, body="six")})
        self.assertTrue(server.url.startswith("http://[::1]:"))
        s = connect(server)
        s.sendall(get("/"))
        self.assertEqual(read_response(s)[1], b"six")

    def test_stop_without_start_and_loopback_only(self):
        HttpServer().stop()
        with self.assertRaises(ValueError):
            HttpServer(host="0.0.0.0").start()
        port = HttpServer.unused_port()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
        # It stays unused: a server of a parallel run cannot take it.
        with socket.socket() as other:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            with self.assertRaises(OSError):
                other.bind(("127.0.0.1", port))


class PeerFixtureTest(unittest.TestCase):
    @unittest.skipUnless(nginx.available(), "nginx not installed")
    def test_daemon_not_taken_for_another_listener_on_its_port(self):
        # The first port offered is one another process took meanwhile
        # (here: a socket of this test, listening): the daemon cannot bind
        # it, and the fixture must not take that listener for the daemon.
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(8)
        offered = [taken.getsockname()[1]]
        real_free_port = nginx._free_port

        def free_port(host="127.0.0.1"):
            return offered.pop() if offered else real_free_port(host)
        nginx._free_port = free_port
        self.addCleanup(setattr, nginx, "_free_port", real_free_port)
        server = nginx.Nginx(files={"/f": "from nginx"})
        server.start()
        self.addCleanup(server.stop)
        self.assertNotEqual(server.port, taken.getsockname()[1])
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
            s.sendall(get("/f"))
            self.assertEqual(read_response(s)[1], b"from nginx")

    @unittest.skipUnless(lighttpd.available(), "lighttpd not installed")
    def test_lighttpd_listens_only_on_the_socket_handed_to_it(self):
        # A port of its own (80 by default) would make parallel runs
        # collide: the second lighttpd could not bind it and would exit.
        server = lighttpd.Lighttpd(files={"/f": "x"})
        server.start()
        self.addCleanup(server.stop)
        self.assertEqual(listening_ports(server._proc.pid), {server.port})


class _EndsAfterWriting:
    """Stands for a process that writes its last bytes on the terminal and
    exits just after a wait for output ran out: poll() writes them, then
    reports the exit."""

    def __init__(self, slave, last):
        self.slave, self.last = slave, last

    def poll(self):
        if self.last:
            os.write(self.slave, self.last)
            self.last = b""
        return 0


class TerminalReadingTest(unittest.TestCase):
    def terminal(self):
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # as the runner sets it: bytes as written
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        return master, slave

    def test_output_written_just_before_the_exit_is_kept(self):
        master, slave = self.terminal()
        os.write(slave, b"first\n")
        buf = bytearray()
        proc = _EndsAfterWriting(slave, b"last line\n")
        self.assertTrue(runner._drain_pty(master, buf, proc, runner.time.monotonic() + 20))
        self.assertEqual(bytes(buf), b"first\nlast line\n")

    def test_waiting_for_text_sees_what_came_with_the_exit(self):
        master, slave = self.terminal()
        ctx = runner.RunContext(_EndsAfterWriting(slave, b"'a.txt' saved\n"), "", "", {},
                                tty_fd=master)
        self.assertTrue(ctx.read_tty_until(b"saved", timeout=20))


# The wire layer as the client drives it: heads split, cut, bare or absent,
# bodies skipped so that one connection serves several answers.

HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"


def one_connection(servers):
    n = servers["web"].connections
    return None if n == 1 else "the server saw %d connections, expected one" % n


def script(*connections, **kw):
    return {"web": HttpServer(scripts=list(connections), **kw)}


CASES = [
    Case("head_split_between_its_line_feeds", ["--tries=1", "{web.url}/f"],
         servers=script([Recv(), Send(HEAD[:-1]), Sleep(0.1), Send(HEAD[-1:] + b"hello"),
                         Close()]),
         files={"f": "hello"}),
    Case("head_trickled_byte_by_byte", ["--tries=1", "{web.url}/f"],
         servers=script([Recv(), Trickle(HEAD + b"hello", n=1, pause=0.002), Close()]),
         files={"f": "hello"}),
    Case("head_with_bare_line_feeds", ["--tries=1", "{web.url}/f"],
         servers=script([Recv(), Send(b"HTTP/1.0 200 OK\nContent-Length: 3\n\nabc"), Close()]),
         files={"f": "abc"}),
    Case("reply_without_head_is_all_body", ["--tries=1", "{web.url}/f"],
         servers=script([Recv(), Send(b"<html>old server</html>\n"), Close()]),
         files={"f": "<html>old server</html>\n"}),
    Case("head_cut_by_close_is_retried", ["--tries=2", "--waitretry=0", "{web.url}/f"],
         servers=script([Recv(), Send(b"HTTP/1.1 200 OK\r\nContent-Le"), Close()],
                        [Recv(), Send(HEAD + b"hello"), Close()]),
         requests={"web": ["GET /f HTTP/1.1", "GET /f HTTP/1.1"]},
         files={"f": "hello"}, stderr=Contains("in headers.\nRetrying.")),
    Case("head_without_end_is_bounded", ["--tries=1", "{web.url}/f"],
         servers=script([Recv(), Send(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 70000), Hold()]),
         status=7, files={}, stderr=Contains("Response head too long (more than 65536 bytes).")),
    Case("keep_alive_shared_by_names_of_one_address",
         ["{web.url}/a", "http://localhost:{web.port}/b"],
         servers={"web": HttpServer(files={"/a": "A", "/b": "B"})},
         requests={"web": ["GET /a HTTP/1.1", "GET /b HTTP/1.1"]},
         check=lambda r: one_connection(r.servers),
         files={"a": "A", "b": "B"}, stderr=Contains("Reusing existing connection to ")),
    Case("chunked_challenge_body_skipped_on_kept_connection",
         ["--user=u", "--password=p", "{web.url}/private"],
         servers={"web": HttpServer(routes={"/private": lambda req: Reply(200, body="in")
                                            if req.header("Authorization") else
                                            Reply(401, {"WWW-Authenticate": "Basic realm=\"r\""},
                                                  "go away" * 20, chunked=True, chunk_size=7)})},
         requests={"web": ["GET /private HTTP/1.1", "GET /private HTTP/1.1"]},
         check=lambda r: one_connection(r.servers),
         files={"private": "in"}),
    # The end of a body without length or chunking is the end of the stream,
    # however late it comes: that connection cannot carry the next answer.
    Case("unbounded_error_body_not_kept",
         ["--user=u", "--password=p", "{web.url}/private"],
         servers=script([Recv(), Send(b"HTTP/1.1 401 Unauthorized\r\n"
                                      b"WWW-Authenticate: Basic realm=\"r\"\r\n\r\n"),
                         Sleep(0.3), Send(b"late body"), Close()],
                        [Reply(200, body="in")]),
         requests={"web": ["GET /private HTTP/1.1", "GET /private HTTP/1.1"]},
         files={"private": "in"}),
]


if __name__ == "__main__":
    # -k NAME and -v go to both halves, --keep to the client cases only.
    argv, case_argv, kelm = [sys.argv[0]], [], None
    args = iter(sys.argv[1:])
    for a in args:
        if a == "--kelm":
            kelm = next(args, None)
        elif a.startswith("--kelm="):
            kelm = a.split("=", 1)[1]
        elif a == "-k":
            pattern = next(args, "")
            argv += ["-k", pattern]
            case_argv += ["-k", pattern]
        elif a == "--keep":
            case_argv.append(a)
        else:
            argv.append(a)
            case_argv.append(a)
    outcome = unittest.main(argv=argv, exit=False).result
    status = 0 if outcome.wasSuccessful() else 1
    if kelm:
        status = main(CASES, ["--kelm", kelm] + case_argv) or status
    sys.exit(status)
