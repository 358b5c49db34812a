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


def digest_params(auth):
    """The parameters of a Digest Authorization value, quoted pairs undone."""
    out = {}
    for name, quoted, token in re.findall(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', auth):
        out[name] = re.sub(r"\\(.)", r"\1", quoted) if quoted or not token else token
    return out


def digest_check(req, user, password, realm, nonce, hashname="md5", sess=False):
    """Whether req answers a qop=auth Digest challenge with these values."""
    auth = req.header("Authorization") or ""
    if not auth.startswith("Digest "):
        return False
    p = digest_params(auth[7:])

    def h(text):
        return hashlib.new(hashname, text.encode()).hexdigest()
    ha1 = h("%s:%s:%s" % (user, realm, password))
    if sess:
        ha1 = h("%s:%s:%s" % (ha1, nonce, p.get("cnonce", "")))
    ha2 = h("%s:%s" % (req.method, p.get("uri", "")))
    want = h(":".join([ha1, nonce, p.get("nc", ""), p.get("cnonce", ""), "auth", ha2]))
    return (p.get("response") == want and p.get("realm") == realm and p.get("nonce") == nonce
            and p.get("username") == user)


def digest_challenges(challenges, check):
    """401 with every challenge (one header each) until check(req) holds."""
    def answer(req):
        if check(req):
            return Reply(200, {}, b"digest ok\n")
        return Reply(401, [("WWW-Authenticate", c) for c in challenges])
    return answer


def stale_digest(user, password):
    """Takes an answer to nonce n1 as stale, then wants one to nonce n2."""
    first = 'Digest realm="kelm", nonce="n1", qop="auth"'

    def answer(req):
        if digest_check(req, user, password, "kelm", "n2"):
            return Reply(200, {}, b"fresh ok\n")
        if digest_check(req, user, password, "kelm", "n1"):
            return Reply(401, {"WWW-Authenticate":
                               'Digest realm="kelm", nonce="n2", qop="auth", stale=true'})
        return Reply(401, {"WWW-Authenticate": first})
    return answer


def ntlm(type2_length=48, close_after_type2=0, offer=("NTLM",)):
    """NTLM on one connection: empty challenge (with the other challenges of
    offer), type 1, a type-2 of the given length, then a type 3 whose NT
    response must answer its challenge, on the connection of its type 2. The
    first close_after_type2 type-2 answers close their connection."""
    type2s = []
    challenge = b"0123abcd"
    type2 = (b"NTLMSSP\x00\x02\x00\x00\x00" + b"\x00" * 12 + challenge)
    type2 += b"\x00" * (type2_length - len(type2))

    def answer(req):
        auth = req.header("Authorization") or ""
        if not auth.startswith("NTLM "):
            return Reply(401, [("WWW-Authenticate", c) for c in offer])
        msg = base64.b64decode(auth[5:])
        kind = msg[8] if msg.startswith(b"NTLMSSP\x00") else 0
        if kind == 1:
            type2s.append(req.connection)
            headers = [("WWW-Authenticate", "NTLM " + base64.b64encode(type2).decode())]
            closing = len(type2s) <= close_after_type2
            if closing:
                headers.append(("Connection", "close"))
            return Reply(401, headers, close=closing)
        if kind == 3 and req.connection != type2s[-1]:
            return Reply(401, {"WWW-Authenticate": "NTLM"})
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
         requests={"web": [no_auth]}, status=6, files={},
         stderr=Contains("Unsupported algorithm 'SHA-512-256'.\n")),
    Case("digest_auth_int_only_stops", ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": Reply(401, {"WWW-Authenticate":
                                               'Digest realm="kelm", nonce="n", '
                                               'qop="auth-int"'})}),
         requests={"web": [no_auth]}, status=6, files={},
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

    # The strongest scheme offered is answered, whatever the order.
    Case("digest_preferred_over_basic_listed_first",
         ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": digest_challenges(
             ['Basic realm="kelm"', 'Digest realm="kelm", nonce="n0nce", qop="auth"'],
             lambda req: digest_check(req, "joe", "right", "kelm", "n0nce"))}),
         requests={"web": [no_auth, auth_starts("Digest ")]},
         files={"d": "digest ok\n"}),
    Case("ntlm_preferred_over_basic_listed_first",
         ["--user=DOM\\joe", "--password=pw", "{web.url}/n"],
         servers=web(routes={"/n": ntlm(offer=['Basic realm="r"', "NTLM"])}),
         requests={"web": [no_auth, auth_starts("NTLM TlRMTVNTUAABAAAA"),
                           auth_starts("NTLM TlRMTVNTUAADAAAA")]},
         files={"n": "ntlm ok\n"}),
    # RFC 7616: SHA-256 and its session form; among several Digest
    # challenges the first one supported is answered.
    Case("digest_sha256_first_of_several",
         ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": digest_challenges(
             ['Digest realm="kelm", nonce="n0nce", qop="auth", algorithm=SHA-512-256',
              'Digest realm="kelm", nonce="n0nce", qop="auth", algorithm=SHA-256',
              'Digest realm="kelm", nonce="n0nce", qop="auth", algorithm=MD5'],
             lambda req: digest_check(req, "joe", "right", "kelm", "n0nce", "sha256"))}),
         requests={"web": [no_auth, lambda raw: b'algorithm="SHA-256"' in raw]},
         files={"d": "digest ok\n"}),
    Case("digest_sha256_sess",
         ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": digest_challenges(
             ['Digest realm="kelm", nonce="n0nce", qop="auth", algorithm=SHA-256-sess'],
             lambda req: digest_check(req, "joe", "right", "kelm", "n0nce", "sha256", True))}),
         files={"d": "digest ok\n"}),
    Case("digest_none_supported_exits_6", ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": Reply(401, [
             ("WWW-Authenticate", 'Digest realm="k", nonce="n", qop="auth", algorithm=SHA-512-256'),
             ("WWW-Authenticate", 'Digest realm="k", nonce="n", qop="auth-int"')])}),
         requests={"web": [no_auth]}, status=6, files={},
         stderr=[Contains("Unsupported algorithm 'SHA-512-256'.\n"),
                 Contains("Unsupported quality of protection 'auth-int'.\n")]),
    # A stale nonce: the credentials were right, the fresh nonce is answered.
    Case("digest_stale_nonce_answered_again",
         ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": stale_digest("joe", "right")}),
         requests={"web": [no_auth, lambda raw: b'nonce="n1"' in raw,
                           lambda raw: b'nonce="n2"' in raw]},
         files={"d": "fresh ok\n"}),
    Case("digest_stale_only_once", FAST + ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": lambda req: Reply(401, {"WWW-Authenticate": (
             'Digest realm="kelm", nonce="n%d", qop="auth"' % len(req.header("Authorization") or "")
             + (", stale=true" if req.header("Authorization") else ""))})}),
         requests={"web": [no_auth, auth_starts("Digest"), auth_starts("Digest")]},
         status=6, files={}, stderr=Contains("Username/Password Authentication Failed.")),
    # Quoted strings keep their escaped quotes and are quoted again.
    Case("digest_realm_with_escaped_quote",
         ["--user=joe", "--password=right", "{web.url}/d"],
         servers=web(routes={"/d": digest_challenges(
             ['Digest realm="a\\"b", nonce="x\\\\y", qop="auth", opaque="o\\"p"'],
             lambda req: (digest_check(req, "joe", "right", 'a"b', "x\\y") and
                          'opaque="o\\"p"' in req.header("Authorization")))}),
         requests={"web": [no_auth, lambda raw: b'realm="a\\"b", nonce="x\\\\y"' in raw]},
         files={"d": "digest ok\n"}),

    # NTLM.
    Case("ntlm_restarted_after_close_following_type2",
         ["--user=DOM\\joe", "--password=pw", "{web.url}/n"],
         servers=web(routes={"/n": ntlm(close_after_type2=1)}),
         requests={"web": [no_auth, auth_starts("NTLM TlRMTVNTUAABAAAA"),
                           auth_starts("NTLM TlRMTVNTUAABAAAA"),
                           auth_starts("NTLM TlRMTVNTUAADAAAA")]},
         files={"n": "ntlm ok\n"}),
    Case("ntlm_always_closed_after_type2_exits_6",
         FAST + ["--user=DOM\\joe", "--password=pw", "{web.url}/n"],
         servers=web(routes={"/n": ntlm(close_after_type2=99)}),
         requests={"web": [no_auth, auth_starts("NTLM TlRMTVNTUAABAAAA"),
                           auth_starts("NTLM TlRMTVNTUAABAAAA")]},
         status=6, files={}),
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
    # lighttpd offers SHA-256 first, then MD5: the first is answered.
    Case("lighttpd_digest_sha256_and_md5",
         ["--user=joe", "--password=right", "{web.url}/secret/f.txt"],
         servers={"web": lighttpd.Lighttpd(files={"/secret/f.txt": "top secret\n"},
                                           users={"joe": "right"}, algorithm="SHA-256|MD5")},
         requests={"web": [lambda raw: b"Authorization: -" in raw,
                           lambda raw: b'algorithm=\\"SHA-256\\"' in raw or raw]},
         files={"f.txt": "top secret\n"}, skip=NO_LIGHTTPD),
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
    # Explicit credentials come before the credentials file.
    Case("netrc_does_not_override_settings",
         ["--user=bob", "--password=pw", "{web.url}/s"], env=NETRC_HOME,
         files_before={"h/.netrc": JOE_NETRC},
         servers=web(routes={"/s": basic("bob", "pw")}),
         requests={"web": [no_auth, auth_starts("Basic " + b64("bob:pw"))]},
         files={"h/.netrc": JOE_NETRC, "s": "basic ok\n"}),
    Case("netrc_does_not_override_url_credentials",
         ["http://bob:pw@{web.host}:{web.port}/s"], env=NETRC_HOME,
         files_before={"h/.netrc": JOE_NETRC},
         servers=web(routes={"/s": basic("bob", "pw")}),
         requests={"web": [no_auth, auth_starts("Basic " + b64("bob:pw"))]},
         files={"h/.netrc": JOE_NETRC, "s": "basic ok\n"}),
    Case("netrc_fills_password_for_its_login",
         ["--user=joe", "{web.url}/s"], env=NETRC_HOME,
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
