"""Robots exclusion checked against Python's urllib.robotparser as an
independent reader of the same files: for each robots file of the table,
a crawl of a page linking to every path of the table must fetch exactly the
paths robotparser allows to the agent "kelm", except where the table names
a deliberate difference and says why: RFC 9309 asks for the longest match
and for wildcards, robotparser takes the first match and has none."""

import os
import re
import sys
import urllib.parse
import urllib.robotparser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, main  # noqa: E402
from harness.http_server import HttpServer, Reply  # noqa: E402

# (name, robots file, link paths, {path: why kelm's answer differs}).
TABLE = [
    ("star_group", "User-agent: *\nDisallow: /private\n",
     ["/private", "/private/x.txt", "/privately.txt", "/public.txt"], {}),
    ("own_group_replaces_star",
     "User-agent: *\nDisallow: /private\n\nUser-agent: kelm\nDisallow: /tmp\n",
     ["/private.txt", "/tmp/a.txt", "/other.txt"], {}),
    ("own_name_any_case", "User-agent: KELM\nDisallow: /a\n", ["/a.txt", "/b.txt"], {}),
    ("longer_agent_name_is_someone_else", "User-agent: kelm-bot\nDisallow: /a\n",
     ["/a.txt", "/b.txt"], {}),
    ("empty_disallow_allows_everything", "User-agent: *\nDisallow:\n", ["/a.txt", "/b/c.txt"],
     {}),
    ("disallow_everything", "User-agent: *\nDisallow: /\n", ["/a.txt", "/b/c.txt"], {}),
    ("longest_matching_rule_wins",
     "User-agent: *\nAllow: /a/\nDisallow: /a\nDisallow: /b/\nAllow: /b/c\n",
     ["/a/x.txt", "/ab.txt", "/b/c.txt", "/b/d.txt"],
     {"/b/c.txt": "the longest matching rule decides (Allow: /b/c); robotparser takes the "
                  "first one that matches (Disallow: /b/)"}),
    ("longer_disallow_beats_allow_all", "User-agent: *\nAllow: /\nDisallow: /secret/\n",
     ["/secret/a.txt", "/b.txt"],
     {"/secret/a.txt": "Disallow: /secret/ is longer than Allow: /; robotparser takes the "
                       "first rule"}),
    ("wildcards_and_end_anchor", "User-agent: *\nDisallow: /*.cgi$\nDisallow: /tmp*/\n",
     ["/a.cgi", "/a.cgi?x=1", "/tmpx/a.txt", "/tmp.txt"],
     {"/a.cgi": "'*' and a final '$' are patterns; robotparser compares them as text",
      "/tmpx/a.txt": "'*' matches any characters; robotparser compares it as text"}),
    ("query_is_matched", "User-agent: *\nDisallow: /list?sort=\n",
     ["/list?sort=a", "/list?page=2", "/list.txt"], {}),
    ("escaped_tilde_matches_both_spellings", "User-agent: *\nDisallow: /a%7eb\n",
     ["/a~b.txt", "/a%7Eb2.txt", "/ab.txt"], {}),
    ("escaped_slash_stays_apart", "User-agent: *\nDisallow: /a%2fb\n",
     ["/a/b.txt", "/a%2fb.txt", "/a/c.txt"],
     {"/a/b.txt": "an escaped slash names a different resource than a path separator; "
                  "robotparser decodes it and forbids /a/b"}),
    ("comments", "User-agent: * # everyone\nDisallow: /x # old\nDisallow: /q#r\n",
     ["/x.txt", "/xyz.txt", "/q.txt", "/y.txt"],
     {"/q.txt": "a '#' inside a value is part of the path (/q#r); robotparser cuts the "
                "line at any '#' and forbids /q"}),
    ("unknown_and_malformed_lines",
     "User-agent: *\nCrawl-delay: 10\nDisallow /a\nSitemap: /s.xml\nDisallow: /b\n",
     ["/a.txt", "/b.txt", "/c.txt"], {}),
    ("consecutive_agents_share_a_group",
     "User-agent: kelm\nUser-agent: *\nDisallow: /a\n\nUser-agent: *\nDisallow: /b\n",
     ["/a.txt", "/b.txt"], {}),
    ("rules_before_any_agent_are_ignored", "Disallow: /a\nUser-agent: *\nDisallow: /b\n",
     ["/a.txt", "/b.txt"], {}),
    ("crlf_lines", "User-agent: *\r\nDisallow: /c\r\n", ["/c.txt", "/d.txt"], {}),
    ("blank_line_inside_a_group", "User-agent: *\n\nDisallow: /c\n", ["/c.txt", "/d.txt"],
     {"/c.txt": "a blank line does not end a group here; robotparser ends the group there "
                "and drops the rules after it"}),
]


def oracle(robots_text, path):
    parser = urllib.robotparser.RobotFileParser()
    parser.parse(robots_text.splitlines())
    return parser.can_fetch("kelm", "http://127.0.0.1" + path)


def front_page(paths):
    return "<html><body>%s</body></html>\n" % " ".join(
        '<a href="%s">%d</a>' % (p, i) for i, p in enumerate(paths))


def same_resource(path):
    """The path with its escapes decoded, except an escaped "/", which names
    another resource than a separator."""
    return "%2F".join(urllib.parse.unquote(part) for part in re.split("%2[fF]", path))


def requested_paths(server):
    return {same_resource(r.target) for r in server.received}


def verdict_check(robots_text, paths, differences):
    def check(servers):
        seen = requested_paths(servers["web"])
        problems = []
        for p in paths:
            wanted = oracle(robots_text, p)
            if p in differences:
                wanted = not wanted
            fetched = same_resource(p) in seen
            if fetched != wanted:
                problems.append("%s %s (robotparser: %s%s)" % (
                    p, "fetched" if fetched else "not fetched",
                    "allowed" if oracle(robots_text, p) else "forbidden",
                    "; deliberate difference" if p in differences else ""))
        for p in differences:
            # A difference that robotparser no longer shows is stale.
            if p not in paths:
                problems.append("difference for unknown path %s" % p)
        return "; ".join(problems) or None
    return check


def case(name, robots_text, paths, differences):
    routes = {"/": Reply(200, {"Content-Type": "text/html"}, front_page(paths)),
              "/robots.txt": Reply(200, {"Content-Type": "text/plain"}, robots_text)}
    return Case("robots_oracle_" + name, ["-r", "-l", "1", "-nH", "-nv", "{web.url}/"],
                servers={"web": HttpServer(routes=routes,
                                           files={p: "x" for p in paths})},
                requests=verdict_check(robots_text, paths, differences),
                status=None)


CASES = [case(*row) for row in TABLE]

if __name__ == "__main__":
    sys.exit(main(CASES))
