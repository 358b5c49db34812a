"""HTTP through proxies: the absolute-form target without user information,
proxy credentials, no_proxy, and CONNECT tunnels refused by the proxy. A
real tinyproxy checks the behaviour against an actual proxy; the scripted
server playing the proxy shows every header sent to it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness import tinyproxy  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402
from harness.tinyproxy import Tinyproxy  # noqa: E402

NO_TINYPROXY = None if tinyproxy.available() else "tinyproxy is not installed"


def first_line(raw):
    return raw.split(b"\r\n", 1)[0]


def absolute_get(path):
    """An absolute-form GET of path on 127.0.0.1, with no user information."""
    def check(raw):
        line = first_line(raw)
        if not (line.startswith(b"GET http://127.0.0.1:") and
                line.endswith(path.encode() + b" HTTP/1.1")):
            return "not an absolute-form GET of %s: %r" % (path, line)
        if b"@" in line or b"joe" in line:
            return "user information in the target: %r" % line
        return None
    return check


def headers_hold(*pieces, absent=()):
    def check(raw):
        for p in pieces:
            if p not in raw:
                return "missing %r" % p
        for p in absent:
            if p in raw:
                return "unexpected %r" % p
        return None
    return check


def proxy_env(name="proxy"):
    return {"http_proxy": "{%s.url}" % name, "https_proxy": "{%s.url}" % name}


CASES = [
    # The scripted server as the proxy: everything it was sent is visible.
    Case("absolute_target_without_user_information",
         ["http://joe:secret@127.0.0.1:9/dir/a.txt?q=1"],
         env=proxy_env(),
         servers={"proxy": HttpServer(routes={"/dir/a.txt": Reply(200, {}, b"via proxy")})},
         requests={"proxy": [lambda raw: first_line(raw) ==
                             b"GET http://127.0.0.1:9/dir/a.txt?q=1 HTTP/1.1" or first_line(raw)]},
         files={"a.txt?q=1": "via proxy"},
         stderr=[Contains("Proxy request sent, awaiting response... 200 OK"),
                 Absent("secret")]),
    Case("proxy_headers", ["http://127.0.0.1:9/a"],
         env={"http_proxy": "http://pu:pp@127.0.0.1:{proxy.port}"},
         servers={"proxy": HttpServer(routes={"/a": Reply(200, {}, b"a")})},
         requests={"proxy": [headers_hold(b"\r\nHost: 127.0.0.1:9\r\n",
                                          b"\r\nConnection: Keep-Alive\r\n",
                                          b"\r\nProxy-Connection: Keep-Alive\r\n",
                                          b"\r\nProxy-Authorization: Basic cHU6cHA=\r\n",
                                          absent=[b"\r\nAuthorization:"])]},
         files={"a": "a"}),
    Case("proxy_user_settings_win_over_proxy_url",
         ["--proxy-user=su", "--proxy-password=sp", "http://127.0.0.1:9/a"],
         env={"http_proxy": "http://pu:pp@127.0.0.1:{proxy.port}"},
         servers={"proxy": HttpServer(routes={"/a": Reply(200, {}, b"a")})},
         requests={"proxy": [headers_hold(b"\r\nProxy-Authorization: Basic c3U6c3A=\r\n")]},
         files={"a": "a"}),
    Case("no_proxy_goes_direct", ["{web.url}/a"],
         env={"http_proxy": "http://127.0.0.1:%d" % HttpServer.unused_port(),
              "no_proxy": "127.0.0.1"},
         servers={"web": HttpServer(files={"/a": "direct"})},
         requests={"web": ["GET /a HTTP/1.1"]},
         files={"a": "direct"}),
    # "*" alone is every host; anywhere else it is part of a suffix.
    *[Case("no_proxy_" + name, ["{web.url}/a"],
           env={"http_proxy": "{proxy.url}", "no_proxy": value},
           servers={"web": HttpServer(files={"/a": "direct"}),
                    "proxy": HttpServer(routes={"/a": Reply(200, {}, b"proxied")})},
           requests={"web": ["GET /a HTTP/1.1"] if direct else [],
                     "proxy": [] if direct else [lambda raw: raw.startswith(b"GET http://")]},
           files={"a": "direct" if direct else "proxied"})
      for name, value, direct in [("star_goes_direct", "*", True),
                                  ("star_in_list_goes_direct", "example.org, *", True),
                                  ("star_suffix_is_no_wildcard", "*.0.0.1", False)]],
    Case("no_proxy_option_goes_direct", ["--no-proxy", "{web.url}/a"],
         env={"http_proxy": "http://127.0.0.1:%d" % HttpServer.unused_port()},
         servers={"web": HttpServer(files={"/a": "direct"})},
         files={"a": "direct"}),
    Case("proxy_refusing_connections_exits_4", ["http://127.0.0.1:9/a"],
         env={"http_proxy": "http://127.0.0.1:%d" % HttpServer.unused_port()},
         status=4, files={}, stderr=Contains("Connection refused")),
    Case("connect_refused_with_403", ["https://127.0.0.1/x"],
         env=proxy_env(),
         servers={"proxy": HttpServer(connect=Reply(403, {}, b"no tunnels"))},
         status=4, files={},
         requests={"proxy": [headers_hold(b"CONNECT 127.0.0.1:443 HTTP/1.1\r\n",
                                          b"\r\nHost: 127.0.0.1:443\r\n")]},
         stderr=[Contains("Proxy tunneling failed: Forbidden"),
                 Contains("Unable to establish SSL connection.")]),
    Case("connect_target_brackets_ipv6", ["https://[::1]:8443/x"],
         env=proxy_env(),
         servers={"proxy": HttpServer(connect=Reply(403))},
         status=4, files={},
         requests={"proxy": [headers_hold(b"CONNECT [::1]:8443 HTTP/1.1\r\n",
                                          b"\r\nHost: [::1]:8443\r\n")]}),
    Case("connect_carries_proxy_credentials_only", ["https://joe:pw@127.0.0.1:8443/x"],
         env={"https_proxy": "http://pu:pp@127.0.0.1:{proxy.port}"},
         servers={"proxy": HttpServer(connect=Reply(407))},
         status=4, files={},
         requests={"proxy": [headers_hold(b"\r\nProxy-Authorization: Basic cHU6cHA=\r\n",
                                          absent=[b"\r\nAuthorization:", b"joe"])]}),

    # A real proxy.
    Case("through_tinyproxy", ["http://joe:secret@127.0.0.1:{web.port}/a.txt"],
         env=proxy_env(),
         servers={"web": HttpServer(files={"/a.txt": "through a real proxy\n"}),
                  "proxy": Tinyproxy()},
         requests={"proxy": [absolute_get("/a.txt")]},
         files={"a.txt": "through a real proxy\n"},
         skip=NO_TINYPROXY),
    Case("tinyproxy_two_files", ["{web.url}/a", "{web.url}/b"],
         env=proxy_env(),
         servers={"web": HttpServer(files={"/a": "A", "/b": "B"}), "proxy": Tinyproxy()},
         requests={"proxy": [absolute_get("/a"), absolute_get("/b")]},
         files={"a": "A", "b": "B"},
         skip=NO_TINYPROXY),
    Case("tinyproxy_wants_credentials", ["{web.url}/a"],
         env=proxy_env(),
         servers={"web": HttpServer(files={"/a": "A"}),
                  "proxy": Tinyproxy(basic_auth=("pu", "proxysecret"))},
         status=8, files={},
         stderr=Contains("ERROR 407"),
         skip=NO_TINYPROXY),
    Case("tinyproxy_accepts_credentials",
         ["--proxy-user=pu", "--proxy-password=proxysecret", "{web.url}/a"],
         env=proxy_env(),
         servers={"web": HttpServer(files={"/a": "A"}),
                  "proxy": Tinyproxy(basic_auth=("pu", "proxysecret"))},
         files={"a": "A"},
         stderr=Absent("proxysecret"),
         skip=NO_TINYPROXY),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
