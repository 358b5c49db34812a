"""HTTP authentication end to end: Basic remembered per origin, Digest
against the scripted server and against lighttpd, NTLM on one kept-alive
connection, refused and unsupported challenges, and credentials from the
credentials file in a private HOME."""

import base64
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402
from harness import lighttpd  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

FAST = ["--waitretry=0", "--tries=2"]
NO_LIGHTTPD = None if lighttpd.available() else "lighttpd not installed"


def web(**kw):
    return {"web": HttpServer(**kw)}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def basic(user, password, body=b"basic ok\n"):
    want = "Basic " + b64("%s:%s" % (user, password))

    def answer(req):
        if req.header("Authorization") == want:
            return Reply(200, {}, body)
        return Reply(401, {"WWW-Authenticate": 'Basic realm="r"'}, b"no\n")
    return answer


def digest(user, password, challenge, realm="kelm", nonce="n0nce"):
    """Checks an RFC 2617 answer (qop auth, MD5 or MD5-sess) to challenge."""
    sess = "md5-sess" in challenge.lower()

    def answer(req):
        auth = req.header("Authorization") or ""
        if auth.startswith("Digest "):
            p = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[7:]))
            ha1 = md5("%s:%s:%s" % (user, realm, password))
            if sess:
                ha1 = md5("%s:%s:%s" % (ha1, nonce, p.get("cnonce", "")))
            ha2 = md5("%s:%s" % (req.method, p.get("uri", "")))
            want = md5(":".join([ha1, nonce, p.get("nc", ""), p.get("cnonce", ""), "auth", ha2]))
            if (p.get("response") == want and p.get("qop") == "auth" and
                    p.get("nc") == "00000001" and re.fullmatch(r"[0-9a-f]{8}", p.get("cnonce", ""))
                    and p.get("uri") == req.target and p.get("username") == user):
                return Reply(200, {}, b"digest ok\n")
        return Reply(401, {"WWW-Authenticate": challenge})
    return answer


def ntlm(type2_length=48):
    """NTLM on one connection: empty challenge, type 1, a type-2 of the given
    length, then a type 3 whose NT response must answer its challenge."""
    challenge = b"0123abcd"
    type2 = (b"NTLMSSP\x00\x02\x00\x00\x00" + b"\x00" * 12 + challenge)
    type2 += b"\x00" * (type2_length - len(type2))

    def answer(req):
        auth = req.header("Authorization") or ""
        if not auth.startswith("NTLM "):
            return Reply(401, {"WWW-Authenticate": "NTLM"})
        msg = base64.b64decode(auth[5:])
        kind = msg[8] if msg.startswith(b"NTLMSSP\x00") else 0
        if kind == 1:
            return Reply(401, {"WWW-Authenticate": "NTLM " + base64.b64encode(type2).decode()})
        if kind == 3:
            def field(at):
                length = int.from_bytes(msg[at:at + 2], "little")
                offset = int.from_bytes(msg[at + 4:at + 6], "little")
                return msg[offset:offset + length] if offset + length <= len(msg) else None
            if field(28) == b"DOM" and field(36) == b"joe" and len(field(20) or b"") == 24:
                return Reply(200, {}, b"ntlm ok\n")
        return Reply(401, {"WWW-Authenticate": "NTLM"})
    return answer


def no_auth(raw):
    return b"\nAuthorization:" not in raw


def auth_starts(prefix):
    return lambda raw: ("\nAuthorization: " + prefix).encode() in raw


def one_connection(result):
    n = result.servers["web"].connections
    return None if n == 1 else "connections: %d" % n


NETRC_HOME = {"HOME": "{workdir}/h"}
JOE_NETRC = "machine 127.0.0.1 login joe password right\n"

CASES = [
    # Basic.
    Case("basic_remembered_for_the_origin",
         ["--user=joe", "--password=right", "{web.url}/s", "{web.url}/t"],
         servers=web(routes={"/s": basic("joe", "right"), "/t": basic("joe", "right", b"t\n")}),
         requests={"web": [no_auth, auth_starts("Basic am9lOnJpZ2h0"),
                           auth_starts("Basic am9lOnJpZ2h0")]},
         files={"s": "basic ok\n", "t": "t\n"}),
    Case("basic_not_remembered_for_another_port",
         ["--user=joe", "--password=right", "{web.url}/s", "{other.url}/t"],
         servers={"web": HttpServer(routes={"/s": basic("joe", "right")}),
                  "other": HttpServer(routes={"/t": basic("joe", "right", b"t\n")})},
         requests={"web": [no_auth, auth_starts("Basic")], "other": [no_auth, auth_starts("Basic")]},
         files={"s": "basic ok\n", "t": "t\n"}),
    Case("basic_wrong_password_exits_6", FAST + ["--user=joe", "--password=bad", "{web.url}/s"],
         servers=web(routes={"/s": basic("joe", "right")}),
         requests={"web": [no_auth, auth_starts("Basic")]},
         status=6, files={}, stderr=Contains("Username/Password Authentication Failed.")),
    Case("unknown_scheme_only_exits_6", ["--user=joe", "--password=right", "{web.url}/s"],
         servers=web(routes={"/s": Reply(401, {"WWW-Authenticate": "Negotiate abc"})}),
         requests={"web": [no_auth]}, status=6, files={},
         stderr=Contains("Unknown authentication scheme.\n")),
    Case("no_credentials_no_second_request", ["{web.url}/s"],
         servers=web(routes={"/s": basic("joe", "right")}),
         requests={"web": [no_auth]}, status=6, files={}),

    # Digest against the scripted server.
    Case("digest_qop_list_answered_with_auth",
         ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": digest("joe", "right",
                                          'Digest realm="kelm", nonce="n0nce", '
                                          'qop="auth,auth-int", opaque="op"')}),
         requests={"web": [no_auth, lambda raw: b'opaque="op"' in raw]},
         files={"d": "digest ok\n"}),
    Case("digest_parameter_names_in_any_case",
         ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": digest("joe", "right",
                                          'Digest Realm="kelm", NONCE="n0nce", QOP="auth"')}),
         files={"d": "digest ok\n"}),
    Case("digest_md5_sess", ["--user=joe", "--password=right", "{web.url}/d?q=1"],
         servers=web(routes={"/d": digest("joe", "right",
                                          'Digest realm="kelm", nonce="n0nce", qop="auth", '
                                          'algorithm=MD5-sess')}),
         requests={"web": [no_auth, lambda raw: b'uri="/d?q=1"' in raw]},
         files={"d?q=1": "digest ok\n"}),
    Case("digest_unsupported_algorithm_stops", ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": Reply(401, {"WWW-Authenticate":
                                               'Digest realm="kelm", nonce="n", qop="auth", '
                                               'algorithm=SHA-512-256'})}),
         requests={"web": [no_auth]}, status=1, files={},
         stderr=Contains("Unsupported algorithm 'SHA-512-256'.\n")),
    Case("digest_auth_int_only_stops", ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": Reply(401, {"WWW-Authenticate":
                                               'Digest realm="kelm", nonce="n", '
                                               'qop="auth-int"'})}),
         requests={"web": [no_auth]}, status=1, files={},
         stderr=Contains("Unsupported quality of protection 'auth-int'.\n")),
    Case("digest_without_nonce_stops", ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": Reply(401, {"WWW-Authenticate": 'Digest realm="kelm"'})}),
         requests={"web": [no_auth]}, status=7, files={},
         stderr=Contains("Required attribute missing from Header received.")),
    Case("digest_wrong_password_exits_6",
         FAST + ["--user=joe", "--password=bad", "{web.url}/d"],
         servers=web(routes={"/d": digest("joe", "right",
                                          'Digest realm="kelm", nonce="n0nce", qop="auth"')}),
         requests={"web": [no_auth, auth_starts("Digest")]}, status=6, files={},
         stderr=Contains("Username/Password Authentication Failed.")),

    # NTLM.
    Case("ntlm_on_one_connection", ["--user=DOM\\joe", "--password=pw", "{web.url}/n"],
         servers=web(routes={"/n": ntlm()}),
         requests={"web": [no_auth, auth_starts("NTLM TlRMTVNTUAABAAAA"),
                           auth_starts("NTLM TlRMTVNTUAADAAAA")]},
         files={"n": "ntlm ok\n"}, check=one_connection),
    # Regression: short_type2_still_provides_challenge.
    Case("ntlm_short_type2_answered", ["--user=DOM\\joe", "--password=pw", "{web.url}/n"],
         servers=web(routes={"/n": ntlm(type2_length=32)}),
         requests={"web": [no_auth, auth_starts("NTLM"), auth_starts("NTLM TlRMTVNTUAADAAAA")]},
         files={"n": "ntlm ok\n"}, check=one_connection),
    # A second empty challenge ends the handshake: one last bare request.
    Case("ntlm_refused_ends_with_exit_6", ["--user=DOM\\joe", "--password=pw", "{web.url}/n"],
         servers=web(routes={"/n": Reply(401, {"WWW-Authenticate": "NTLM"})}),
         requests={"web": [no_auth, auth_starts("NTLM TlRMTVNTUAABAAAA"), no_auth]},
         status=6, files={}),

    # lighttpd as the real peer.
    Case("lighttpd_digest", ["--user=joe", "--password=right", "{web.url}/secret/f.txt"],
         servers={"web": lighttpd.Lighttpd(files={"/secret/f.txt": "top secret\n"},
                                           users={"joe": "right"})},
         requests={"web": [lambda raw: b"Authorization: -" in raw,
                           auth_starts('Digest username=\\"joe\\", realm=\\"kelm\\"')]},
         files={"f.txt": "top secret\n"}, skip=NO_LIGHTTPD),
    Case("lighttpd_digest_uri_with_query",
         ["--user=joe", "--password=right", "{web.url}/secret/f.txt?v=1&w=2"],
         servers={"web": lighttpd.Lighttpd(files={"/secret/f.txt": "top secret\n"},
                                           users={"joe": "right"})},
         requests={"web": ["GET /secret/f.txt?v=1&w=2 HTTP/1.1",
                           lambda raw: b'uri=\\"/secret/f.txt?v=1&w=2\\"' in raw]},
         files={"f.txt?v=1&w=2": "top secret\n"}, skip=NO_LIGHTTPD),
    Case("lighttpd_digest_wrong_password",
         FAST + ["--user=joe", "--password=wrong", "{web.url}/secret/f.txt"],
         servers={"web": lighttpd.Lighttpd(files={"/secret/f.txt": "top secret\n"},
                                           users={"joe": "right"})},
         status=6, files={}, stderr=Contains("Username/Password Authentication Failed."),
         skip=NO_LIGHTTPD),
    Case("lighttpd_basic", ["--user=joe", "--password=right", "{web.url}/secret/f.txt"],
         servers={"web": lighttpd.Lighttpd(files={"/secret/f.txt": "top secret\n"},
                                           users={"joe": "right"}, method="basic")},
         files={"f.txt": "top secret\n"}, skip=NO_LIGHTTPD),

    Case("post_body_not_in_debug_log", ["-d", "--post-data=user=joe&pass=hunter2", "{web.url}/f"],
         servers=web(routes={"/f": Reply(200, {}, b"ok")}),
         requests={"web": [lambda raw: raw.endswith(b"\r\n\r\nuser=joe&pass=hunter2")]},
         stderr=[Contains("[BODY data: *****]\n"), Absent("BODY data: user")], files={"f": "ok"}),

    # The credentials file.
    Case("netrc_supplies_credentials", ["{web.url}/s"], env=NETRC_HOME,
         files_before={"h/.netrc": JOE_NETRC},
         servers=web(routes={"/s": basic("joe", "right")}),
         requests={"web": [no_auth, auth_starts("Basic am9lOnJpZ2h0")]},
         files={"h/.netrc": JOE_NETRC, "s": "basic ok\n"}),
    Case("netrc_other_login_leaves_password_unset", ["http://bob@{web.host}:{web.port}/s"],
         env=NETRC_HOME, files_before={"h/.netrc": JOE_NETRC},
         servers=web(routes={"/s": basic("joe", "right")}),
         requests={"web": [no_auth]}, status=6,
         files={"h/.netrc": JOE_NETRC}),
    Case("netrc_not_read_when_off", ["-e", "netrc=off", "{web.url}/s"], env=NETRC_HOME,
         files_before={"h/.netrc": JOE_NETRC},
         servers=web(routes={"/s": basic("joe", "right")}),
         requests={"web": [no_auth]}, status=6, files={"h/.netrc": JOE_NETRC}),
    Case("netrc_default_entry_not_for_http", ["{web.url}/s"], env=NETRC_HOME,
         files_before={"h/.netrc": "default login joe password right\n"},
         servers=web(routes={"/s": basic("joe", "right")}),
         requests={"web": [no_auth]}, status=6,
         files={"h/.netrc": "default login joe password right\n"}),
    Case("netrc_unknown_token_warning_hides_it", ["{web.url}/s"], env=NETRC_HOME,
         files_before={"h/.netrc": "machine 127.0.0.1 login joe right\n"},
         servers=web(routes={"/s": basic("joe", "right")}),
         stderr=[Contains(".netrc:1: unknown token\n"), Absent("\"right\"")],
         status=6, files={"h/.netrc": "machine 127.0.0.1 login joe right\n"}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
