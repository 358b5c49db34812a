"""Link extraction judged by an independent HTML tokenizer (parse5, under
node): on pages generated with random nesting, quoting, entities, comments
and stray markup, the multiset of (tag, attribute, value) links that both
read (a href, img src, link href, script src, iframe src, form action, and
each candidate URL of img and source srcset) must agree. Pages hold raw-text
elements (script, style, textarea, title, xmp) whose text looks like
markup. Where the scanner's rules deliberately differ from HTML5
tokenization, each difference is a case of its own with the reason, and
both readers must give exactly the results written down.

    /usr/bin/python3 tests/functional/test_html_parse5.py --kelm build/kelm [-v] [--seed N]
"""

import argparse
import collections
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NODE = "/usr/bin/node"
NODE_MODULES = os.path.join(REPO, "tests", "node", "node_modules")
PARSE5_SCRIPT = os.path.join(REPO, "tests", "node", "parse5_link_pairs.js")
PAGES = 400

ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C", "LANG": "C", "TZ": "UTC",
       "NODE_PATH": NODE_MODULES}

LINK_ATTR = {"a": "href", "img": "src", "link": "href", "script": "src", "iframe": "src",
             "form": "action"}
CONTAINERS = ["div", "span", "p", "b", "i", "table", "td", "li", "ul", "section"]
# No ":": a leading "word:" would be a scheme, and unknown schemes do not
# parse (such links are dropped, not compared).
URL_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._?#~-"
TEXT_CHARS = "abcdefghij klmnop qrstuvwxyz 0123456789 .,;:!?()[]{}'\"/\\|=+*^$@#~\n\t>"
ENTITIES = [("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&apos;", "'"),
            ("&#65;", "A"), ("&#x2F;", "/"), ("&#x2f;", "/"), ("&#32;", " "), ("&#126;", "~")]


# ---------------------------------------------------------------------------
# Random pages, made only of constructs both readers tokenize alike.

class PageMaker:
    def __init__(self, rng):
        self.rng = rng

    def case(self, name):
        return "".join(c.upper() if self.rng.random() < 0.3 else c for c in name)

    def url_value(self, quote):
        r = self.rng
        parts = []
        for _ in range(r.randint(0, 5)):
            if r.random() < 0.2:
                entity, _decoded = r.choice(ENTITIES)
                if quote == "" and entity in ("&quot;", "&apos;", "&#32;"):
                    entity = "&amp;"
                parts.append(entity)
            else:
                parts.append("".join(r.choice(URL_CHARS) for _ in range(r.randint(1, 8))))
        value = "".join(parts)
        if quote == "" and not value:
            value = "x"
        decoded = value
        for entity, char in ENTITIES:
            decoded = decoded.replace(entity, char)
        if decoded.startswith("//"):  # a host, maybe an empty one: no link
            value = "x" + value
        return value

    def blank(self, at_least=0):
        r = self.rng
        return "".join(r.choice(" \t\n") for _ in range(r.randint(at_least, 2)))

    def attribute(self, name, value=None):
        r = self.rng
        quote = r.choice(['"', "'", ""])
        if value is None:
            value = self.url_value(quote) if r.random() < 0.8 else \
                "".join(r.choice("abc xyz") for _ in range(r.randint(1, 6))).strip() or "v"
            if quote == "":
                value = value.replace(" ", "")
        equals = self.blank() + "=" + self.blank() if r.random() < 0.3 else "="
        return self.case(name) + equals + quote + value + quote

    def other_attributes(self):
        r = self.rng
        out = []
        for _ in range(r.randint(0, 2)):
            if r.random() < 0.3:
                out.append(self.case(r.choice(["checked", "async", "hidden"])))
            else:
                out.append(self.attribute(r.choice(["class", "id", "alt", "title", "data-x"])))
        return out

    def srcset_value(self, quote):
        r = self.rng
        parts = []
        for _ in range(r.randint(1, 3)):
            url = self.url_value(quote).replace("&#32;", "&amp;") or "x"
            # An unquoted value holds no blank.
            descriptor = "" if quote == "" else r.choice(["", " 1x", " 2x", " 100w", "  640w"])
            parts.append(url + descriptor)
        separators = [","] if quote == "" else [",", ", ", ",\n", " , "]
        return "".join(p + r.choice(separators) for p in parts[:-1]) + parts[-1]

    def start_tag(self, tag):
        r = self.rng
        attrs = self.other_attributes()
        if tag in LINK_ATTR:
            attrs.insert(r.randint(0, len(attrs)), self.attribute(LINK_ATTR[tag]))
        if tag in ("img", "source") and r.random() < 0.4:
            quote = r.choice(['"', "'", ""])
            attrs.insert(r.randint(0, len(attrs)),
                         self.case("srcset") + "=" + quote + self.srcset_value(quote) + quote)
        close = r.choice([">", ">", " >", "/>", " />"]) if tag in ("img", "link") else ">"
        inner = "".join(" " + self.blank() + a for a in attrs)
        if close == "/>" and attrs and attrs[-1][-1] not in "\"'":
            close = " />"  # else the "/" would end an unquoted value
        return "<" + self.case(tag) + inner + self.blank() + close

    def text(self):
        r = self.rng
        t = "".join(r.choice(TEXT_CHARS) for _ in range(r.randint(0, 30)))
        if r.random() < 0.2:
            t += " < " + r.choice(["b", "3", "!"]) + " "
        if r.random() < 0.1:  # stray or empty markup
            t += r.choice(["<>", "</>", "</b x>", "</ p>", "<3"])
        if r.random() < 0.2:
            t += r.choice(ENTITIES)[0]
        return t

    def raw_text_element(self):
        """A raw-text element whose text holds what would be markup outside
        it: comment openers, tags, and end tags of other names."""
        r = self.rng
        tag = r.choice(["script", "style", "textarea", "title", "xmp"])
        pieces = ["<a href='raw'>", "<img src=raw>", "<!--", "-->", "</" + tag + "x>",
                  "</b>", " if (a < b) ", "/* <!-- */", "<a href=", "</" + tag[:-1]]
        text = "".join(r.choice(pieces) if r.random() < 0.5 else self.text()
                       for _ in range(r.randint(0, 4)))
        return "<" + self.case(tag) + ">" + text + "</" + self.case(tag) + self.blank() + ">"

    def comment(self):
        r = self.rng
        body = r.choice(["", " ", " note ", " <a href='hidden'> ", " <img src=x> - - "])
        return "<!--" + body + "-->"

    def content(self, depth):
        r = self.rng
        out = []
        for _ in range(r.randint(1, 6)):
            kind = r.random()
            if kind < 0.25:
                out.append(self.text())
            elif kind < 0.35:
                out.append(self.comment())
            elif kind < 0.42:
                out.append(self.raw_text_element())
            elif kind < 0.7:
                tag = r.choice(list(LINK_ATTR))
                out.append(self.start_tag(tag))
                if tag in ("script", "iframe"):
                    out.append("".join(r.choice("abc xyz;=.") for _ in range(r.randint(0, 8))))
                    out.append("</" + self.case(tag) + ">")
                elif tag in ("a", "form") and depth < 4 and r.random() < 0.5:
                    out.append(self.content(depth + 1))
                    if r.random() < 0.8:
                        out.append("</" + self.case(tag) + self.blank() + ">")
            elif kind < 0.75:
                out.append("<picture>" + self.start_tag("source") + self.start_tag("img") +
                           "</picture>")
            elif depth < 5:
                tag = r.choice(CONTAINERS)
                out.append(self.start_tag(tag))
                out.append(self.content(depth + 1))
                if r.random() < 0.7:  # some are left open
                    out.append("</" + self.case(tag) + ">")
            else:
                out.append("<br/>")
        return "".join(out)

    def page(self):
        r = self.rng
        head = "<!DOCTYPE html>\n" if r.random() < 0.5 else ""
        return head + "<html><body>" + self.content(0) + "</body></html>\n"


# ---------------------------------------------------------------------------
# Where the scanner's rules differ from HTML5 tokenization, on purpose.

KNOWN_DIFFERENCES = [
    # (name, page, links as Kelm reads them, links as parse5 reads them, reason)
    ("named_entity_outside_the_five", "<a href='a&copy;b'>",
     [("a", "href", "a&copy;b")], [("a", "href", "a\u00a9b")],
     "only the entities that matter in URLs (&lt; &gt; &amp; &quot; &apos;) are decoded"),
    ("numeric_entity_above_ascii", "<a href='x&#233;'>",
     [("a", "href", "x&#233;")], [("a", "href", "x\u00e9")],
     "numeric references are decoded only for 1 to 127; others stay as written"),
    ("upper_case_entity", "<a href='a&AMP;b'>",
     [("a", "href", "a&AMP;b")], [("a", "href", "a&b")],
     "entity names are matched in lower case only"),
    ("value_trimmed", "<a href='  x\n y  '>",
     [("a", "href", "x y")], [("a", "href", "  x\n y  ")],
     "quoted values lose outer blanks and line breaks, as links are written carelessly"),
    ("tag_closed_by_lt", "<a href=x<img src=i>",
     [("a", "href", "x"), ("img", "src", "i")], [("a", "href", "x<img")],
     "a '<' ends a tag, so a missing '>' does not swallow the next tag"),
    ("missing_quote_before_line_break", "<a href='x>\n<img src=i>'>",
     [("img", "src", "i")], [("a", "href", "x>\n<img src=i>")],
     "a quoted value broken by a line break and a '>' is taken as a lost quote: the tag is dropped"),
    ("valueless_attribute", "<a href><img src alt=x>",
     [], [("a", "href", ""), ("img", "src", "")],
     "an attribute without a value names no link (not even the page itself)"),
    ("comment_closed_by_bang", "<!-- x --!><a href=y> -->",
     [], [("a", "href", "y")],
     "a comment ends only at '-->'"),
    ("abrupt_empty_comment", "<!--><a href=y>-->",
     [], [("a", "href", "y")],
     "'-->' is searched for after '<!--', so '<!-->' does not close a comment"),
    ("duplicate_attribute", "<a href=a href=b>",
     [("a", "href", "a"), ("a", "href", "b")], [("a", "href", "a")],
     "every occurrence of a link attribute is a link"),
    ("processing_instruction", "<?php echo 1 <a href=x> ?>",
     [("a", "href", "x")], [],
     "'<?' is text, not a bogus comment"),
    ("slash_before_attribute", "<a/href=x>",
     [], [("a", "href", "x")],
     "a '/' in a tag must be followed by its end; otherwise the tag is text"),
    ("entity_before_equals", "<a href='?a&amp=1'>",
     [("a", "href", "?a&=1")], [("a", "href", "?a&amp=1")],
     "an entity without ';' is decoded when followed by any non-alphanumeric character"),
]


# Pages both readers must read exactly as written down.
AGREED = [
    ("script_text_with_comment_opener",
     "<script>if (s.indexOf(\"<!--\") >= 0) w(\"<a href='s'>\")</script><a href=y><!-- -->",
     [("a", "href", "y")]),
    ("style_text_with_comment_opener", "<style>/* <!-- */</style><a href=y>-->",
     [("a", "href", "y")]),
    ("raw_text_end_tag_case_and_blank", "<TITLE><a href=t></tItLe\n><a href=y>",
     [("a", "href", "y")]),
    ("raw_text_unterminated", "<textarea><a href=t>", []),
    ("unterminated_comment", "<a href=x><!-- <a href=y>", [("a", "href", "x")]),
    ("srcset_candidates", "<img srcset='a.png 1x, b&amp;c.png (x,y) 2x,,\nd.png'>",
     [("img", "srcset", "a.png"), ("img", "srcset", "b&c.png"), ("img", "srcset", "d.png")]),
    # A comma inside a URL is part of it; only trailing ones separate.
    ("srcset_commas", "<picture><source srcset=u.png,,v.png,w.png><img src=i></picture>",
     [("source", "srcset", "u.png,,v.png,w.png"), ("img", "src", "i")]),
]


# ---------------------------------------------------------------------------

def kelm_pairs(tool, path):
    out = subprocess.run([tool, path], env=ENV, capture_output=True, check=True).stdout
    pairs = []
    for line in out.decode("latin1").splitlines():
        tag, attr, value = line.split("\t")
        pairs.append((tag, attr, unescape(value)))
    return pairs


def unescape(value):
    out, i = bytearray(), 0
    raw = value.encode("latin1")
    while i < len(raw):
        if raw[i] == 0x25:
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


def parse5_pairs(paths):
    result = subprocess.run([NODE, PARSE5_SCRIPT] + paths, env=ENV, capture_output=True,
                            check=True, timeout=300)
    return {p: [tuple(x) for x in v] for p, v in json.loads(result.stdout).items()}


def run(tool, seed, verbose):
    if not os.path.isdir(os.path.join(NODE_MODULES, "parse5")):
        print("parse5 is not installed in tests/node (scripts/install-deps.sh installs it)")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory(prefix="kelm-parse5-") as tmp:
        rng = random.Random(seed)
        maker = PageMaker(rng)
        pages = {}
        for n in range(PAGES):
            path = os.path.join(tmp, "page%03d.html" % n)
            pages[path] = maker.page()
        known = {}
        for name, page, _k, _p, _reason in KNOWN_DIFFERENCES:
            path = os.path.join(tmp, name + ".html")
            known[path] = page
        for name, page, _pairs in AGREED:
            known[os.path.join(tmp, "agreed_" + name + ".html")] = page
        for path, page in list(pages.items()) + list(known.items()):
            with open(path, "w", encoding="latin1") as f:
                f.write(page)
        theirs = parse5_pairs(list(pages) + list(known))

        compared = 0
        for path, page in pages.items():
            ours = kelm_pairs(tool, path)
            compared += len(ours)
            if collections.Counter(ours) != collections.Counter(theirs[path]):
                failures += 1
                print("FAIL %s (seed %d)\n  page: %r\n  kelm only: %r\n  parse5 only: %r" % (
                    os.path.basename(path), seed, page,
                    list((collections.Counter(ours) - collections.Counter(theirs[path])).elements()),
                    list((collections.Counter(theirs[path]) - collections.Counter(ours)).elements())))
        if verbose:
            print("%d random pages, %d links compared" % (len(pages), compared))
        if compared < PAGES:
            failures += 1
            print("FAIL: the generated pages hold too few links to compare (%d)" % compared)

        for name, page, expect_kelm, expect_parse5, reason in KNOWN_DIFFERENCES:
            path = os.path.join(tmp, name + ".html")
            ours, other = kelm_pairs(tool, path), theirs[path]
            if ours != expect_kelm or other != expect_parse5:
                failures += 1
                print("FAIL known difference %s (%s)\n  page: %r\n  kelm: %r, written down %r\n"
                      "  parse5: %r, written down %r" % (name, reason, page, ours, expect_kelm,
                                                         other, expect_parse5))
            elif verbose:
                print("ok   known difference %s" % name)
        for name, page, expect in AGREED:
            path = os.path.join(tmp, "agreed_" + name + ".html")
            ours, other = kelm_pairs(tool, path), theirs[path]
            if ours != expect or other != expect:
                failures += 1
                print("FAIL agreed page %s\n  page: %r\n  kelm: %r\n  parse5: %r\n  written down %r"
                      % (name, page, ours, other, expect))
            elif verbose:
                print("ok   agreed page %s" % name)
    print("%s: %d failure(s)" % (os.path.basename(__file__), failures))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", required=True)
    ap.add_argument("--seed", type=int, default=20261221)
    ap.add_argument("-k")
    ap.add_argument("-v", action="store_true")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    tool = os.path.join(os.path.dirname(os.path.abspath(args.kelm)), "tests", "tools",
                        "html_link_pairs")
    return run(tool, args.seed, args.v)


if __name__ == "__main__":
    sys.exit(main())
