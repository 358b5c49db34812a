// The HTML tag scanner: each document is scanned from an exact-size copy
// (no terminating NUL), and every reported tag is written as
//   [/]name start-end attr="value"@raw_offset:raw_size ... {content_start,content_end}
// with positions as offsets in the document.
#include "html-parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hash.h"

namespace {

struct collected {
  const char *doc;
  std::vector<std::string> tags;
};

void collect(html_tag *tag, void *arg)
{
  auto *c = static_cast<collected *>(arg);
  auto off = [&](const char *p) { return std::to_string(p - c->doc); };
  EXPECT_EQ(std::strlen(tag->name), static_cast<std::size_t>(tag->name_size)) << tag->name;
  std::string out = (tag->end_tag ? "/" : "") + std::string(tag->name) + " " + off(tag->start) +
                    "-" + off(tag->end);
  for (int i = 0; i < tag->attr_count; ++i) {
    const html_attr &a = tag->attrs[i];
    out += " " + std::string(a.name) + "=\"" + a.value + "\"@" + off(a.raw_start) + ":" +
           std::to_string(a.raw_size);
  }
  if (tag->content_start)
    out += " {" + off(tag->content_start) + "," + off(tag->content_end) + "}";
  c->tags.push_back(out);
}

std::vector<std::string> scan(const std::string &doc, int flags,
                              const hash_table *tags = nullptr, const hash_table *attrs = nullptr)
{
  // Exactly the document's bytes on the heap, so that an over-read is seen
  // by AddressSanitizer.
  std::unique_ptr<char[]> copy(new char[doc.size() ? doc.size() : 1]);
  std::memcpy(copy.get(), doc.data(), doc.size());
  collected c{copy.get(), {}};
  map_html_tags(copy.get(), static_cast<int>(doc.size()), collect, &c, flags, tags, attrs);
  return c.tags;
}

struct tokenizer_case {
  const char *name;
  std::string doc;
  int flags;
  std::vector<std::string> expected;
};

const int trim = scan_trim_values;
const int strict = scan_strict_comments;

const tokenizer_case cases[] = {
    {"quoted_value_keeps_case", "<A HREF='X'>", 0, {"a 0-12 href=\"X\"@8:3"}},
    {"unquoted_value", "<img src=a.png alt>", 0, {"img 0-19 src=\"a.png\"@9:5 alt=\"alt\"@15:3"}},
    {"entity_amp", "<img src='a&amp;b'>", 0, {"img 0-19 src=\"a&b\"@9:9"}},
    {"entity_decimal_no_semicolon", "<a x=&#65>", 0, {"a 0-10 x=\"A\"@5:4"}},
    {"entity_hex", "<a x=&#x41;>", 0, {"a 0-12 x=\"A\"@5:6"}},
    {"entity_leading_zero", "<a x=&#065;>", 0, {"a 0-12 x=\"A\"@5:6"}},
    {"entity_upper_x_is_text", "<a x=&#X41;>", 0, {"a 0-12 x=\"&#X41;\"@5:6"}},
    {"entity_zero_is_text", "<a x=&#0;>", 0, {"a 0-10 x=\"&#0;\"@5:4"}},
    {"entity_above_ascii_is_text", "<a x=&#128;>", 0, {"a 0-12 x=\"&#128;\"@5:6"}},
    {"entity_capitalised_is_text", "<a x=&Amp;>", 0, {"a 0-11 x=\"&Amp;\"@5:5"}},
    {"entity_followed_by_letter", "<a x='&ampx &lt;&gt&quot;&apos;'>", 0,
     {"a 0-33 x=\"&ampx <>\"'\"@5:27"}},
    {"entity_amp_last_in_value", "<a x='a&'>", 0, {"a 0-10 x=\"a&\"@5:4"}},
    {"trimmed_value", "<a x='  x\n y '>", trim, {"a 0-15 x=\"x y\"@5:9"}},
    {"trimmed_value_carriage_return", "<a x=' a\rb '>", trim, {"a 0-13 x=\"ab\"@5:7"}},
    {"trimmed_value_line_feed", "<a x='a\nb' y='c\rd'>", trim,
     {"a 0-19 x=\"ab\"@5:5 y=\"cd\"@13:5"}},
    {"untrimmed_value_line_feed", "<a x='a\nb'>", 0, {"a 0-11 x=\"a\nb\"@5:5"}},
    {"untrimmed_value", "<a x='  x\n y '>", 0, {"a 0-15 x=\"  x\n y \"@5:9"}},
    {"missing_quote_drops_tag", "<a href='x>\nmore <b>", 0, {"b 17-20"}},
    {"missing_quote_resumes_at_gt", "<a href='x<i>\n'", 0, {"i 10-13"}},
    {"valueless_attribute", "<input checked>", 0, {"input 0-15 checked=\"checked\"@7:7"}},
    {"valueless_attribute_case", "<input CHECKED x=1>", 0,
     {"input 0-19 checked=\"checked\"@7:7 x=\"1\"@17:1"}},
    {"end_tag_with_attribute", "</a foo><b>", 0, {"b 8-11"}},
    {"slash_then_attribute", "<a/ b><c>", 0, {"c 6-9"}},
    {"stray_equals", "<a =x><c>", 0, {"c 6-9"}},
    {"empty_value", "<a href=><c>", 0, {"c 9-12"}},
    {"empty_element", "<br/><br />", 0, {"br 0-5", "br 5-11"}},
    {"comment_hides_tag", "<!-- <a href=x> --><b>", 0, {"b 19-22"}},
    // An unterminated comment runs to the end, and is searched once.
    {"unterminated_comment_runs_to_the_end", "<!-- <a href=x>", 0, {}},
    {"unterminated_comments_after_a_tag", "<b><!--<!--<!--<a>", 0, {"b 0-3"}},
    // Raw text: no markup up to the element's end tag.
    {"script_hides_comment_opener", "<script>if (s.indexOf(\"<!--\") >= 0) f();</script><a x=y>", 0,
     {"script 0-8", "/script 40-49 {8,40}", "a 49-56 x=\"y\"@54:1"}},
    {"style_hides_comment_opener", "<style>/* <!-- */</style><a x=y>", 0,
     {"style 0-7", "/style 17-25 {7,17}", "a 25-32 x=\"y\"@30:1"}},
    {"raw_text_elements_hide_tags",
     "<textarea><a x=1></textarea><title><a x=2></title><xmp><a></xmp><iframe><a></iframe>"
     "<noembed><a></noembed><noframes><a></noframes>", 0,
     {"textarea 0-10", "/textarea 17-28 {10,17}", "title 28-35", "/title 42-50 {35,42}",
      "xmp 50-55", "/xmp 58-64 {55,58}", "iframe 64-72", "/iframe 75-84 {72,75}",
      "noembed 84-93", "/noembed 96-106 {93,96}", "noframes 106-116", "/noframes 119-130 {116,119}"}},
    {"raw_text_end_tag_case_blind", "<SCRIPT><a></ScRiPt ><b>", 0,
     {"script 0-8", "/script 11-21 {8,11}", "b 21-24"}},
    {"raw_text_end_needs_whole_name", "<script></scripts><a></script/><b>", 0,
     {"script 0-8", "b 31-34"}},
    {"raw_text_runs_to_the_end", "<style><a x=1>", 0, {"style 0-7"}},
    {"raw_text_start_closed_by_its_end_tag", "<xmp</xmp><b>", 0, {"xmp 0-5", "/xmp 4-10 {5,4}", "b 10-13"}},
    {"noscript_is_markup", "<noscript><img src=i></noscript>", 0,
     {"noscript 0-10", "img 10-21 src=\"i\"@19:1", "/noscript 21-32 {10,21}"}},
    {"comment_of_dashes", "<!---->x<b>", 0, {"b 8-11"}},
    {"comment_end_not_inside_opener", "<!-->x<b>-->", 0, {}},
    {"strict_comment_never_closes", "<!-- a -- b --><a href=x>", strict,
     {"a 15-25 href=\"x\"@23:1"}},
    {"strict_comment_closes", "<!-- a -- b -- --><a href=x>", strict,
     {"a 18-28 href=\"x\"@26:1"}},
    {"doctype_skipped", "<!DOCTYPE html><p>", 0, {"p 15-18"}},
    {"doctype_quoted", "<!DOCTYPE x \"<a>\" 'y'><p>", 0, {"p 22-25"}},
    {"doctype_at_end_backs_out", "<!DOCTYPE html>", 0, {}},
    {"declaration_ends_at_lt", "<!x<a>", 0, {}},
    {"declaration_backs_out_on_odd_byte", "<!x\x01<a>", 0, {"a 4-7"}},
    {"content_bounds", "<p>text</p>", 0, {"p 0-3", "/p 7-11 {3,7}"}},
    {"content_bounds_case_blind", "<P>t</p >", 0, {"p 0-3", "/p 4-9 {3,4}"}},
    {"unmatched_end_tag", "</b>", 0, {"/b 0-4"}},
    {"end_tag_pops_inner_tags", "<p><b><i></p></i>", 0,
     {"p 0-3", "b 3-6", "i 6-9", "/p 9-13 {3,9}", "/i 13-17"}},
    {"end_tag_finds_most_recent", "<b>1<b>2</b>3</b>", 0,
     {"b 0-3", "b 4-7", "/b 8-12 {7,8}", "/b 13-17 {3,13}"}},
    {"closed_by_lt", "<a href=x<b>", 0, {"a 0-10 href=\"x\"@8:1", "b 9-12"}},
    // The content of a start tag closed by its own end tag's "<" starts one
    // past that "<", after its end.
    {"start_closed_by_its_end_tag", "<xt</xt>", 0, {"xt 0-4", "/xt 3-8 {4,3}"}},
    {"end_tag_closed_by_lt", "<p>x</p<b>", 0, {"p 0-3", "/p 4-8 {3,4}", "b 7-10"}},
    {"lt_alone_is_text", "a < b <> </ > x<", 0, {}},
    {"digit_starts_a_name", "1 <3 <b>", 0, {"3 2-6", "b 5-8"}},
    {"end_inside_tag", "<a href='x'", 0, {}},
    {"end_after_lt", "<p><", 0, {"p 0-3"}},
    {"end_after_slash", "</", 0, {}},
    {"end_inside_name", "<abc", 0, {}},
    {"empty_document", "", 0, {}},
    {"bytes_above_ascii_end_the_name", "<a\xc3\xa9 x=1><b>", 0, {"b 9-12"}},
    {"name_characters", "<x:y-z.1 a:b=c>", 0, {"x:y-z.1 0-15 a:b=\"c\"@13:1"}},
    // End tags find start tags by the whole name, however long, in any case.
    {"long_names_match_whole",
     "<Abcdefghijklmnopq1>x</abcdefghijklmnopq2><abcdefghijklmnop></ABCDEFGHIJKLMNOPQ1>", 0,
     {"abcdefghijklmnopq1 0-20", "/abcdefghijklmnopq2 21-42", "abcdefghijklmnop 42-60",
      "/abcdefghijklmnopq1 60-81 {20,60}"}},
    {"names_one_byte_apart", "<abcd>1<abce>2<abcdefghijk>3</abcdefghijj></abce></abcd>", 0,
     {"abcd 0-6", "abce 7-13", "abcdefghijk 14-27", "/abcdefghijj 28-42", "/abce 42-49 {13,42}",
      "/abcd 49-56 {6,49}"}},
    // A start tag read far from the end and its end tag among the
    // document's last bytes.
    {"end_tags_near_the_end", "<Abcdefghijklm><P>...................</p></abcdefghijklm>", 0,
     {"abcdefghijklm 0-15", "p 15-18", "/p 37-41 {18,37}", "/abcdefghijklm 41-57 {15,41}"}},
    {"end_tags_at_the_end", "<Abcdefghi><Ab>....................</ab></ABCDEFGHI>", 0,
     {"abcdefghi 0-11", "ab 11-15", "/ab 35-40 {15,35}", "/abcdefghi 40-52 {11,40}"}},
    // Capitals anywhere in names of any size, also in the document's last
    // bytes.
    {"attribute_names_lower_cased", "<a DATA-LONG-NAME=1 A@Z[y=2 abcDEFGhIJ=3 HREF>", 0,
     {"a 0-46 data-long-name=\"1\"@18:1 a@z[y=\"2\"@26:1 abcdefghij=\"3\"@39:1 href=\"href\"@41:4"}},
    {"whitespace_kinds", "<a\t\n\f\v\rhref\n=\n'u'\r>", 0, {"a 0-19 href=\"u\"@14:3"}},
};

class tokenizer : public testing::TestWithParam<tokenizer_case> {};

TEST_P(tokenizer, reports_tags)
{
  const tokenizer_case &c = GetParam();
  EXPECT_EQ(scan(c.doc, c.flags), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, tokenizer, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(tokenizer_filters, only_allowed_tags_and_attributes)
{
  hash_table_ptr tags = make_nocase_string_hash_table(0);
  hash_table_put(tags.get(), "a", nullptr);
  hash_table_ptr attrs = make_nocase_string_hash_table(0);
  hash_table_put(attrs.get(), "href", nullptr);
  // The unreported img still ends at its "<", which is then not a tag start.
  const std::string doc = "<A Href='h' title=t><img src=x<i><a name=n HREF=k>";
  EXPECT_EQ(scan(doc, 0, tags.get(), attrs.get()),
            (std::vector<std::string>{"a 0-20 href=\"h\"@8:3", "a 33-50 href=\"k\"@48:1"}));
}

TEST(tokenizer_growth, many_long_attributes)
{
  // More attributes than the initial array holds and values longer than the
  // initial pool: all are kept, and the strings are right after the moves.
  std::string doc = "<a";
  std::vector<std::string> expected_attrs;
  for (int i = 0; i < 40; ++i) {
    std::string value(100 + i, static_cast<char>('a' + i % 26));
    std::string name = "x" + std::to_string(i);
    expected_attrs.push_back(" " + name + "=\"" + value + "\"@" + std::to_string(doc.size() + name.size() + 2) +
                             ":" + std::to_string(value.size() + 2));
    doc += " " + name + "='" + value + "'";
  }
  doc += ">";
  std::string expected = "a 0-" + std::to_string(doc.size());
  for (const std::string &a : expected_attrs)
    expected += a;
  EXPECT_EQ(scan(doc, 0), std::vector<std::string>{expected});
}

// A million unclosed start tags of distinct names, then a million unmatched
// end tags, then the end tag of the first start tag. Walking the open-tag
// stack for each end tag would take some 10^12 steps (hours, so the suite's
// time-out fails it); looking names up takes a fraction of a second.
TEST(tokenizer_hostile, unmatched_end_tags_after_unclosed_start_tags)
{
  const int n = 1000000;
  std::string doc;
  doc.reserve(static_cast<std::size_t>(n) * 22);
  for (int i = 0; i < n; ++i)
    doc += "<t" + std::to_string(i) + ">";
  const std::size_t first_end = doc.size();
  for (int i = 0; i < n; ++i)
    doc += "</u" + std::to_string(i) + ">";
  const std::size_t last = doc.size();
  doc += "</T0>";

  struct counts {
    const char *doc;
    int start_tags = 0;
    int end_tags_without_content = 0;
    std::string last;
  } c;
  std::unique_ptr<char[]> copy(new char[doc.size()]);
  std::memcpy(copy.get(), doc.data(), doc.size());
  c.doc = copy.get();
  map_html_tags(
      copy.get(), static_cast<int>(doc.size()),
      [](html_tag *tag, void *arg) {
        auto *k = static_cast<counts *>(arg);
        if (!tag->end_tag)
          ++k->start_tags;
        else if (!tag->content_start)
          ++k->end_tags_without_content;
        else
          k->last = std::to_string(tag->content_start - k->doc) + "," +
                    std::to_string(tag->content_end - k->doc);
      },
      &c, 0, nullptr, nullptr);
  EXPECT_EQ(c.start_tags, n);
  EXPECT_EQ(c.end_tags_without_content, n);
  // The final end tag closes the first start tag: its content is everything
  // in between.
  EXPECT_EQ(c.last, "4," + std::to_string(last));
  EXPECT_GT(last, first_end);
}

// The name memo against its table: each case fills a table (name i holds
// the value i + 1) and asks for names in order, each answer being the value
// found or 0 for a name the table lacks. Names are asked from exact-size
// copies, so that reading past one shows under AddressSanitizer.
struct memo_case {
  const char *name;
  std::vector<std::string> table;
  std::vector<std::pair<std::string, int>> asks;
};

// Many names, each asked twice in a row and then all again: more names
// than the memo holds, so names share and lose slots. Names of one form
// share their first or last bytes, and so do the absent names asked.
memo_case many_names()
{
  const auto form = [](int i, int k) {
    switch (i % 3) {
    case 0:
      return "abcdefgh" + std::to_string(k);
    case 1:
      return "abcd" + std::to_string(k);
    default:
      return std::to_string(k) + "abcdefgh";
    }
  };
  memo_case c{"many_names_share_slots", {}, {}};
  for (int i = 0; i < 600; ++i)
    c.table.push_back(form(i, i));
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 600; ++i) {
      c.asks.push_back({c.table[static_cast<std::size_t>(i)], i + 1});
      if (round == 0)
        c.asks.push_back({c.table[static_cast<std::size_t>(i)], i + 1});
      c.asks.push_back({form(i, i + 1000), 0});
    }
  return c;
}

const memo_case memo_cases[] = {
    {"case_blind_either_way", {"href", "SRC"}, {{"HREF", 1}, {"href", 1}, {"src", 2}, {"Src", 2}}},
    {"absent_names_stay_absent", {"a"}, {{"b", 0}, {"a", 1}, {"b", 0}, {"", 0}, {"a", 1}}},
    // Names of each size that differ from a table name in one byte only,
    // at the start, in the middle or at the end.
    {"one_byte_apart",
     {"ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmno"},
     {{"ab", 1},       {"ax", 0},        {"xb", 0},        {"abc", 2},       {"axc", 0},
      {"abx", 0},      {"abcd", 3},      {"abxd", 0},      {"abcx", 0},      {"abcdefg", 4},
      {"abcxefg", 0},  {"abcdefx", 0},   {"abcdefgh", 5},  {"abcdxfgh", 0},  {"xbcdefgh", 0},
      {"abcdefghi", 6}, {"abcdxfghi", 0}, {"abcdefghx", 0}, {"abcdefghijklmno", 7},
      {"abcdefgxijklmno", 0}, {"abcdefghijklmnx", 0}, {"ab", 1}, {"abcdefghi", 6}}},
    // The same bytes in other orders and sizes.
    {"same_bytes_other_names",
     {"aab", "aba", "abab"},
     {{"aab", 1}, {"aba", 2}, {"baa", 0}, {"abab", 3}, {"baba", 0}, {"ab", 0}, {"aab", 1}}},
    // Past the sizes the memo keeps, every answer still comes from the table.
    {"long_names",
     {"abcdefghijklmnop", "abcdefghijklmnopqrstuvwxyz"},
     {{"abcdefghijklmnop", 1}, {"ABCDEFGHIJKLMNOP", 1}, {"abcdefghijklmnoq", 0},
      {"abcdefghijklmnopqrstuvwxyz", 2}, {"abcdefghijklmnopqrstuvwxyZ", 2}, {"abcdefghijklmnop", 1}}},
    many_names(),
};

class name_memo : public testing::TestWithParam<memo_case> {};

TEST_P(name_memo, answers_as_the_table)
{
  const memo_case &c = GetParam();
  hash_table_ptr table = make_nocase_string_hash_table(0);
  for (std::size_t i = 0; i < c.table.size(); ++i)
    hash_table_put(table.get(), c.table[i].c_str(), reinterpret_cast<void *>(i + 1));
  html_name_memo memo(table.get());
  std::vector<int> answers, expected;
  for (const auto &[name, value] : c.asks) {
    std::unique_ptr<char[]> copy(new char[name.empty() ? 1 : name.size()]);
    std::memcpy(copy.get(), name.data(), name.size());
    void *found = reinterpret_cast<void *>(-1);
    const bool present = memo.find({copy.get(), name.size()}, &found);
    answers.push_back(present ? static_cast<int>(reinterpret_cast<std::intptr_t>(found)) : 0);
    expected.push_back(value);
    if (!present) {
      EXPECT_EQ(found, nullptr) << name;
    }
    EXPECT_EQ(memo.find({copy.get(), name.size()}), present) << name;
  }
  EXPECT_EQ(answers, expected);
}

INSTANTIATE_TEST_SUITE_P(cases, name_memo, testing::ValuesIn(memo_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
