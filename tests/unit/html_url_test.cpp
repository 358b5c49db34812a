// Links of HTML documents and URL lists, read from fixture files.
#include "html-url.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../tools/link_test_support.h"
#include "../tools/net_test_support.h"
#include "init.h"
#include "iri.h"

namespace {

using net_test::temp_dir;
using net_test::write_file;

// A list as long as a large page's links is freed without recursing once per
// element (the default stack would not hold a million frames).
TEST(urlpos_list, long_list_is_freed_iteratively)
{
  // Each new element takes the current head as its next, so the list is built backwards: the
  // element numbered 0 ends up last and the one numbered 999999 first. Every element owns its
  // successor, so dropping the head has to release the whole chain.
  std::unique_ptr<urlpos> head;
  for (int n = 0; n < 1000000; ++n) {
    auto p = std::make_unique<urlpos>();
    p->pos = n;
    p->next = std::move(head);
    head = std::move(p);
  }
  EXPECT_EQ(head->pos, 999999);
  // This is the step under test. Destroying a unique_ptr chain the default way nests one
  // destructor call inside another, a million deep here, so the type has to unlink its successors
  // in a loop.
  head.reset();
  EXPECT_EQ(head, nullptr);
}

// Texts come back as they were added, whether they share the origin of
// the one before, start a new one, have one too short to share, or none.
TEST(text_arena, texts_come_back_whole)
{
  // The prefix is 25 bytes, so this text has 200025. The entry after it in the list has the same
  // origin, which checks that sharing still works behind a text of unusual size.
  const std::string long_path = "http://long.example:8080/" + std::string(200000, 'p');
  const std::vector<std::string> texts = {
      "http://h.example:8080/a", "http://h.example:8080/b?q#f", "http://h.example:8080/",
      "https://other.example/x", "http://h/", "http://h/y", "ftp://f.example/pub/",
      "mailto:someone@h.example", "", "http://h.example:8080", long_path,
      "http://long.example:8080/z", "http://h.example:8080/a"};
  text_arena arena;
  // The returned pointers are collected first and read back only after the last add, so an arena
  // that moved or overwrote earlier texts while growing would fail.
  std::vector<const char *> kept;
  for (const std::string &t : texts)
    kept.push_back(arena.add(t));
  for (std::size_t n = 0; n < texts.size(); ++n)
    EXPECT_EQ(text_arena::text_of(kept[n]), texts[n]) << n;
  // Moved, the texts stay where they are and the source starts afresh.
  text_arena moved = std::move(arena);
  // The arena that was moved from is used again, and both arenas get a text of the same origin in
  // turn. If the two still shared the record of the last origin or the free space behind it, one
  // of these texts or one of those kept earlier would come back damaged.
  const char *again = arena.add("http://h.example:8080/c");
  const char *more = moved.add("http://h.example:8080/d");
  for (std::size_t n = 0; n < texts.size(); ++n)
    EXPECT_EQ(text_arena::text_of(kept[n]), texts[n]) << n;
  EXPECT_EQ(text_arena::text_of(again), "http://h.example:8080/c");
  EXPECT_EQ(text_arena::text_of(more), "http://h.example:8080/d");
  // A plain C string that no arena holds is read as it stands, and a null pointer reads as an
  // empty text, so callers may pass either without checking first.
  EXPECT_EQ(text_arena::text_of("plain"), "plain");
  EXPECT_EQ(text_arena::text_of(nullptr), "");
}

// Each expected string is the resolved URL, then position:size of the text in the page, then the
// flags that are set. For a plain attribute the span is the raw value with its quotes: in "<a
// href='page.html'>" the opening quote is at offset 8 and 9 characters plus 2 quotes give 11,
// hence 8:11.
struct page_case {
  const char *name;
  std::string html;
  std::vector<std::string> links;
};

const page_case pages[] = {
    {"anchor_relative", "<a href='page.html'>",
     {"http://h/d/page.html 8:11 was_relative expect_html"}},
    {"image_absolute_path", "<img src=/pic.png>", {"http://h/pic.png 9:8 requisite"}},
    {"scheme", "<a href=\"HTTP://x/\">", {"http://x/ 8:11 had_scheme expect_html"}},
    {"entity_in_value", "<a href='q?a=1&amp;b=2'>",
     {"http://h/d/q?a=1&b=2 8:15 was_relative expect_html"}},
    {"base_changes_later_links", "<a href=a><base href='sub/'><a href='x.html'><img src=/y>",
     {"http://h/d/a 8:1 was_relative expect_html",
      "http://h/d/sub/ 21:6 convert_only was_relative from_base",
      "http://h/d/sub/x.html 36:8 was_relative expect_html", "http://h/y 54:2 requisite"}},
    {"base_without_href", "<base target=x><a href=a>", {"http://h/d/a 23:1 was_relative expect_html"}},
    {"form_action", "<form action='post.cgi' method=post>",
     {"http://h/d/post.cgi 13:10 convert_only was_relative"}},
    {"link_stylesheet", "<link rel='stylesheet' href='s.css'>",
     {"http://h/d/s.css 28:7 was_relative requisite expect_css"}},
    {"link_icon", "<link rel='Shortcut Icon' href='i.ico'>",
     {"http://h/d/i.ico 31:7 was_relative requisite"}},
    {"link_alternate_feed", "<link rel='alternate' type='application/rss+xml' href='f'>",
     {"http://h/d/f 54:3 was_relative"}},
    {"link_next_page", "<link rel=next type=TEXT/HTML href=n>",
     {"http://h/d/n 35:1 was_relative expect_html"}},
    {"link_without_rel", "<link href='x'>", {"http://h/d/x 11:3 was_relative"}},
    {"refresh_with_url", "<meta http-equiv='Refresh' content='5; url=next.html'>",
     {"http://h/d/next.html 35:18 was_relative expect_html from_refresh 5"}},
    {"refresh_upper_case", "<META HTTP-EQUIV=refresh CONTENT=\"0;URL=/n\">",
     {"http://h/n 33:10 expect_html from_refresh 0"}},
    {"refresh_space_before_equals", "<meta http-equiv='Refresh' content='5;URL =x'>", {}},
    {"refresh_without_url", "<meta http-equiv='refresh' content='30'>", {}},
    {"refresh_without_content", "<meta http-equiv='refresh'>", {}},
    {"style_attribute", "<div style='background: url(x.png)'>",
     {"http://h/d/x.png 28:5 was_relative requisite from_css"}},
    {"style_attribute_unquoted", "<p style=background:url(i.png)>",
     {"http://h/d/i.png 24:5 was_relative requisite from_css"}},
    {"style_element", "<style>@import 'a.css'; b{background:url(\"i.png\")}</style>",
     {"http://h/d/a.css 16:5 was_relative requisite from_css expect_css",
      "http://h/d/i.png 42:5 was_relative requisite from_css"}},
    {"style_attribute_import_without_parenthesis", "<p style=\"@import 'i.css'\">",
     {"http://h/d/i.css 19:5 was_relative requisite from_css expect_css"}},
    {"style_attribute_upper_case_uri", "<p style='b:URL(u.png)'>",
     {"http://h/d/u.png 16:5 was_relative requisite from_css"}},
    {"style_attribute_without_parenthesis_or_at", "<p style='color: red; url: x.png'>", {}},
    {"style_attribute_escaped_parenthesis", "<p style='b:url\\28 x.png\\29'>", {}},
    {"end_tag_with_attributes_is_text", "</a href='x'></img src=i><a href=y>",
     {"http://h/d/y 33:1 was_relative expect_html"}},
    {"style_element_unclosed", "<style>b{background:url(i.png)}", {}},
    {"style_before_href_in_one_tag", "<a style='x:url(s.png)' href=h>",
     {"http://h/d/s.png 16:5 was_relative requisite from_css",
      "http://h/d/h 29:1 was_relative expect_html"}},
    // An attribute without a value names no link.
    {"valueless_attributes", "<a href><img src alt=x><base href><link href rel=stylesheet><p style>",
     {}},
    // Each srcset candidate is a requisite of its own, positioned at its URL.
    {"srcset_candidates", "<img srcset='a.png 1x, b&amp;c.png 2x,\nd.png'>",
     {"http://h/d/a.png 13:5 was_relative requisite from_srcset",
      "http://h/d/b&c.png 23:11 was_relative requisite from_srcset",
      "http://h/d/d.png 39:5 was_relative requisite from_srcset"}},
    {"srcset_descriptor_with_comma_and_trailing_commas",
     "<source srcset=\"x.png (a,b) 100w,y.png,,  z.png\">",
     {"http://h/d/x.png 16:5 was_relative requisite from_srcset",
      "http://h/d/y.png 33:5 was_relative requisite from_srcset",
      "http://h/d/z.png 42:5 was_relative requisite from_srcset"}},
    {"srcset_unquoted_and_link_imagesrcset",
     "<img srcset=u.png><link rel=preload as=image imagesrcset='v.png 2x' href=w.png>",
     {"http://h/d/u.png 12:5 was_relative requisite from_srcset",
      "http://h/d/v.png 58:5 was_relative requisite from_srcset",
      "http://h/d/w.png 73:5 was_relative expect_html"}},
    {"document_order", "<form action=f><meta http-equiv=refresh content='1;url=r'><base href=b>",
     {"http://h/d/f 13:1 convert_only was_relative",
      "http://h/d/r 48:9 was_relative expect_html from_refresh 1",
      "http://h/d/b 69:1 convert_only was_relative from_base"}},
    {"every_tag_attribute",
     "<applet code=a><area href=b><bgsound src=c><body background=d><embed href=e src=f>"
     "<fig src=g><frame src=h><iframe src=i></iframe><img href=j lowsrc=k src=l><input src=m>"
     "<layer src=n><object data=o><overlay src=p><script src=q></script><table background=r>"
     "<td background=s><th background=t><video src=u poster=v><audio src=w poster=x>"
     "<source src=y>",
     {"http://h/d/a 13:1 was_relative requisite", "http://h/d/b 26:1 was_relative expect_html",
      "http://h/d/c 41:1 was_relative requisite", "http://h/d/d 60:1 was_relative requisite",
      "http://h/d/e 74:1 was_relative expect_html",
      "http://h/d/f 80:1 was_relative requisite expect_html",
      "http://h/d/g 91:1 was_relative requisite",
      "http://h/d/h 104:1 was_relative requisite expect_html",
      "http://h/d/i 118:1 was_relative requisite expect_html",
      "http://h/d/j 139:1 was_relative requisite", "http://h/d/k 148:1 was_relative requisite",
      "http://h/d/l 154:1 was_relative requisite", "http://h/d/m 167:1 was_relative requisite",
      "http://h/d/n 180:1 was_relative requisite expect_html",
      "http://h/d/o 195:1 was_relative requisite",
      "http://h/d/p 210:1 was_relative requisite expect_html",
      "http://h/d/q 224:1 was_relative requisite", "http://h/d/r 253:1 was_relative requisite",
      "http://h/d/s 270:1 was_relative requisite", "http://h/d/t 287:1 was_relative requisite",
      "http://h/d/u 300:1 was_relative requisite", "http://h/d/v 309:1 was_relative requisite",
      "http://h/d/w 322:1 was_relative requisite", "http://h/d/x 331:1 was_relative requisite",
      "http://h/d/y 345:1 was_relative requisite"}},
    {"attributes_of_other_tags_ignored", "<p href=a src=b><span background=c>", {}},
    {"repeated_attribute", "<a href=a href=b>",
     {"http://h/d/a 8:1 was_relative expect_html", "http://h/d/b 15:1 was_relative expect_html"}},
    {"link_in_comment", "<!-- <a href=x> --><a href=y>",
     {"http://h/d/y 27:1 was_relative expect_html"}},
};

class page_links : public testing::TestWithParam<page_case> {};

// The page goes through a real file because get_urls_html takes a file name. The lists are
// compared element by element, so the order of the links counts as well as their flags: a style
// attribute written before href must yield its link first.
TEST_P(page_links, found_with_positions_and_flags)
{
  const page_case &c = GetParam();
  temp_dir dir;
  std::string file = dir.file("page.html");
  write_file(file, c.html);
  // Starting from true, the check at the end passes only if the call itself writes false for a
  // page without a robots tag.
  bool nofollow = true;
  link_list links = get_urls_html(file.c_str(), "http://h/d/", &nofollow, nullptr);
  EXPECT_EQ(link_test::describe(links.get(), c.html.size()), c.links);
  EXPECT_FALSE(nofollow);
}

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores only; googletest rejects others.
INSTANTIATE_TEST_SUITE_P(pages, page_links, testing::ValuesIn(pages),
                         [](const auto &info) { return std::string(info.param.name); });

struct robots_case {
  const char *content;
  bool nofollow;
};

// Directives are separated by commas, with blanks or a tab allowed around them, and match in any
// letter case. "none" counts as nofollow. A directive has to match as a whole, so "nofollowx"
// leaves the flag false.
TEST(robots_meta, nofollow_directives)
{
  const robots_case cases[] = {
      {"noindex, nofollow", true}, {"NONE", true},           {"NoFollow", true},
      {"nofollow,noindex", true},  {"index,\tnofollow", true}, {"noindex", false},
      {"index, follow", false},    {"nofollowx", false},     {"", false},
  };
  temp_dir dir;
  std::string file = dir.file("robots.html");
  for (const robots_case &c : cases) {
    write_file(file, std::string("<meta name=Robots content='") + c.content + "'><a href=x>");
    // The flag starts as the opposite of the expected answer, so a call that left it untouched
    // would fail in every case, the false ones included.
    bool nofollow = !c.nofollow;
    link_list links = get_urls_html(file.c_str(), "http://h/", &nofollow, nullptr);
    EXPECT_EQ(nofollow, c.nofollow) << c.content;
    ASSERT_NE(links, nullptr); // the links are still listed
  }
}

TEST(meta_charset, given_to_the_document_iri)
{
  temp_dir dir;
  std::string file = dir.file("charset.html");
  write_file(file, "<meta http-equiv='Content-Type' content='text/html; charset=koi8-r'>");
  std::unique_ptr<iri> i = iri_new();
  (void)get_urls_html(file.c_str(), "http://h/", nullptr, i.get());
  EXPECT_EQ(i->content_charset, "koi8-r");

  // A charset the server named is kept.
  std::unique_ptr<iri> j = iri_new();
  // The charset is set before the page is read, so the record already holds a value when the meta
  // tag turns up. The page says koi8-r and utf-8 has to survive.
  set_content_encoding(*j, "utf-8");
  (void)get_urls_html(file.c_str(), "http://h/", nullptr, j.get());
  EXPECT_EQ(j->content_charset, "utf-8");

  // A later document without the tag does not inherit it.
  std::string plain = dir.file("plain.html");
  write_file(plain, "<a href=x>");
  std::unique_ptr<iri> k = iri_new();
  (void)get_urls_html(plain.c_str(), "http://h/", nullptr, k.get());
  // The record is new and the page names no charset, so a value here could only come from state
  // that the extraction carried over from the documents read before.
  EXPECT_EQ(k->content_charset, std::nullopt);
}

// Without a base a relative link is dropped with a message, but the scan goes on and the absolute
// link after it is still listed. The first tag takes 19 bytes and the second value starts 8 bytes
// into its own tag, which gives position 27.
TEST(no_base, relative_links_cannot_be_resolved)
{
  temp_dir dir;
  std::string file = dir.file("nobase.html");
  const std::string html = "<a href='rel.html'><a href='http://x/abs'>";
  write_file(file, html);
  net_test::log_capture log;
  link_list links = get_urls_html(file.c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(link_test::describe(links.get(), html.size()),
            std::vector<std::string>{"http://x/abs 27:14 had_scheme expect_html"});
  EXPECT_NE(log.text().find(file + ": Cannot resolve incomplete link rel.html.\n"), std::string::npos)
      << log.text();
}

TEST(no_base, base_setting_stands_in_for_the_document_url)
{
  temp_dir dir;
  std::string file = dir.file("input.html");
  const std::string html = "<a href='rel.html'>";
  write_file(file, html);
  startup_options().base = "http://b/dir/";
  link_list links = get_urls_html(file.c_str(), nullptr, nullptr, nullptr);
  // The setting outlives this test, so it is cleared as soon as the call returns. Left in place,
  // it would give later calls with a null base something to resolve against.
  startup_options().base.reset();
  EXPECT_EQ(link_test::describe(links.get(), html.size()),
            std::vector<std::string>{"http://b/dir/rel.html 8:10 was_relative expect_html"});
}

// The decisions of link extraction are traced in debug mode, passwords
// hidden.
TEST(debug_trace, messages_of_one_document)
{
  temp_dir dir;
  std::string file = dir.file("trace.html");
  const std::string html = "<a href='http://u:secret@h/x'><div style='a:url(i.png)'>"
                           "<meta name=robots content=nofollow>";
  write_file(file, html);
  net_test::log_capture log;
  startup_options().debug = true;
  // The robots tag in the page has to turn this to true, which is also what the last expected
  // trace line reports as 1.
  bool nofollow = false;
  link_list links = get_urls_html(file.c_str(), "http://h/d/", &nofollow, nullptr);
  startup_options().debug = false;
  const std::string text = log.text();
  // Each line is looked for on its own, so neither the order nor additional trace output matters.
  // The position in "Found URI" counts from the start of the style text, not of the page: in
  // "a:url(i.png)" the url begins after "a:", at 2.
  for (const std::string &line :
       {"Loaded " + file + " (size " + std::to_string(html.size()) + ").\n",
        file + ": merge('http://h/d/', 'http://u:*password*@h/x') -> 'http://u:*password*@h/x'\n",
        std::string("appending 'http://u:*password*@h/x' to urlpos.\n"),
        std::string("Found URI: [url(i.png)] at 2 [i.png]\n"),
        std::string("appending 'http://h/d/i.png' to urlpos.\n"),
        "no-follow in " + file + ": 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  // The lines above show that the masked form is printed; this shows that no other message of the
  // run prints the password unmasked.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_TRUE(nofollow);
}

// Every field of a parsed URL, for comparing two parses.
std::string url_fields(const url &u)
{
  // A missing part is written as "-" and a present one in brackets, so an empty but present query,
  // "[]", differs from no query at all.
  auto opt_text = [](const std::optional<std::string> &v) { return v ? "[" + *v + "]" : "-"; };
  return u.text + " " + std::to_string(u.scheme) + " " + u.host + " " + std::to_string(u.port) +
         " " + u.path + " " + opt_text(u.params) + " " + opt_text(u.query) + " " +
         opt_text(u.fragment) + " " + u.dir + " " + u.file + " " + opt_text(u.user) + " " +
         opt_text(u.password);
}

// Link texts of many shapes: plain relative and absolute paths, dot
// segments, other hosts, ports, user names, queries, fragments, escapes,
// bytes above 0x7F, upper-case hosts, unsupported schemes, bad ports, and
// the characters that re-encoding or a charset would change. (No "&", quote
// or outer blank: the page carries the links as they are.)
std::vector<std::string> generated_links(int count)
{
  const char *const pieces[] = {"a",    "b.html", "..",   ".",   "dir", "x y", "%41", "%e9",
                                "\xe9", "Q",      "~u",   "a+b", "",    "i.png", "%zz", "x;p",
                                "a:b",  "..x",    ".x",   "x.",  "^",   "{|}", "<>",  "\\",
                                "@",    "[1]",    "q=1",  "a?b", "a#b", "-_",  "!$'()*,"};
  const char *const heads[] = {"",
                               "/",
                               "../",
                               "./",
                               "../../",
                               ".././",
                               "../../../../",
                               "//other.example/",
                               "http://H.example/",
                               "https://u:p@h/",
                               "http://h:81/",
                               "ftp://f/",
                               "mailto:",
                               "http://h:99999/",
                               "?",
                               "#",
                               "//",
                               "http://[::1]/",
                               "HTTP://X/",
                               "http://h.example:80/",
                               "https://h.example:443",
                               "http://h.example:0081/",
                               "http://h.example:/",
                               "http://h_x.example-1",
                               "//Other.Example:8080/",
                               "//o.example?",
                               "//o.example#f",
                               "//h:/",
                               "http://h;x/",
                               "http://h.example?q",
                               "http:/h/",
                               "HtTpS://lower.example/"};
  // With a fixed seed the generator yields the same numbers on every run and platform, so a
  // failure can be repeated. Using remainders instead of the library's distributions keeps that
  // true, as the results of those may differ between implementations.
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int n = 0; n < count; ++n) {
    std::string link = heads[rng() % std::size(heads)];
    // Zero to four pieces are joined by slashes. The head "../" with "dir", "" and "i.png" gives
    // "../dir//i.png": the empty piece is what produces doubled slashes.
    const int elements = static_cast<int>(rng() % 5);
    for (int e = 0; e < elements; ++e) {
      if (e)
        link += '/';
      link += pieces[rng() % std::size(pieces)];
    }
    // The query is appended without looking at what is already there. After a link ending in "a#b"
    // the result is "a#b?k=v", where the question mark belongs to the fragment and starts no
    // query.
    if (rng() % 4 == 0)
      link += "?k=v";
    if (rng() % 5 == 0)
      link += "#frag";
    out.push_back(link);
  }
  return out;
}

// Extraction resolves and parses each link exactly as merging it with the
// base and parsing the result with a charset record does, whatever shortcut
// it takes for the common shapes, against bases of every shape: with and
// without a port, path, query or fragment, upper-case hosts, and bases that
// no shortcut takes (dot elements, escapes, FTP, user names).
TEST(link_resolution, same_as_merge_and_parse_with_a_charset_record)
{
  const std::vector<std::string> links = generated_links(3000);
  std::string html;
  for (const std::string &link : links)
    html += "<a href=\"" + link + "\">\n";
  temp_dir dir;
  std::string file = dir.file("generated.html");
  write_file(file, html);
  const char *const bases[] = {"http://Bench.example:8080/dir/sub/page.html?x=1#top",
                               "http://bench.example/dir/",
                               "https://h.example:443/a/b",
                               "http://h.example",
                               "http://h.example?q=1#f",
                               "http://h.example#f",
                               "http://h.example:80/a;b/c?d",
                               "http://h.example/a/./b/p",
                               "http://h.example/a/../p",
                               "http://h.example/a//b/c/p",
                               "http://h.example/x%41/y",
                               "ftp://f.example/pub/x",
                               "http://u@h.example/d/",
                               "HTTP://h.example/d/p"};

  // One round's options: whether IRI support is on, and the local encoding, where null leaves that
  // option unset.
  struct setting {
    bool iri;
    const char *local;
  };
  for (const char *base : bases) {
    for (const setting &s : {setting{false, nullptr}, setting{true, "ISO-8859-1"},
                             setting{true, "UTF-8"}}) {
      // The options have to be in place before the expected list is built and stay the same until
      // get_urls_html has run, because both sides must work under the same settings to be
      // comparable.
      startup_options().iri = s.iri;
      if (s.local)
        startup_options().localencoding = s.local;
      // The expected list is made the long way, by merging and then parsing each link. Links that
      // fail to parse are left out, and extraction must leave out exactly the same ones.
      std::vector<std::string> expected;
      const url_resolver resolver(base);
      for (const std::string &link : links) {
        // Every link gets a fresh record, so nothing that parsing one link stores in it can
        // influence the next.
        std::unique_ptr<iri> i = iri_new();
        set_uri_encoding(*i,
                         startup_options().localencoding ? std::optional<std::string_view>(*startup_options().localencoding)
                                           : std::nullopt,
                         true);
        i->convert_to_utf8 = true;
        std::unique_ptr<url> u = url_parse(uri_merge(base, link), i.get(), false).url;
        // The shapes resolved straight into a record: field for field.
        if (std::unique_ptr<url> direct = resolver.resolve(link, url_has_scheme(link))) {
          // The resolver returns null for shapes it does not handle, and those are skipped here.
          // When it does return a record, the long way must have accepted the link too; this check
          // also keeps the next line from reading through a null pointer.
          ASSERT_TRUE(u) << link;
          EXPECT_EQ(url_fields(*direct), url_fields(*u)) << base << " + " << link;
        }
        if (u)
          expected.push_back(u->text);
      }
      // No charset record is passed here, unlike in the loop above, yet the URLs have to come out
      // the same. Repeated links are not merged: both lists keep them, in page order.
      link_list found = get_urls_html(file.c_str(), base, nullptr, nullptr);
      std::vector<std::string> got;
      for (const urlpos *p = found.get(); p; p = p->next.get())
        got.push_back(p->url());
      // Both options are put back before the next round. The first setting of each base assigns no
      // local encoding and relies on this reset to find it unset.
      startup_options().iri = false;
      startup_options().localencoding.reset();
      // At least 1501 of the 3000 links must parse. Without this bound, two nearly empty lists
      // would compare equal and the test would prove little.
      EXPECT_GT(expected.size(), links.size() / 2);
      EXPECT_EQ(got, expected) << "base " << base << " iri " << s.iri << " local "
                               << (s.local ? s.local : "-");
    }
  }
}

TEST(unreadable, file_gives_null_and_a_message)
{
  temp_dir dir;
  std::string file = dir.file("missing.html");
  net_test::log_capture log;
  // The flag starts false and has to be set by the call, which lets a caller tell an unreadable
  // file from a page without links.
  bool unreadable = false;
  EXPECT_EQ(get_urls_html(file.c_str(), "http://h/", nullptr, nullptr, &unreadable), nullptr);
  EXPECT_TRUE(unreadable);
  // The whole log is compared, so exactly one message is allowed. Its second half is the system's
  // text for a file that does not exist, which holds because the name was never written in the
  // temporary directory.
  EXPECT_EQ(log.text(), file + ": No such file or directory\n");
}

} // namespace
