// Links of style sheets, and the token boundaries they depend on.
#include "css-url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/link_test_support.h"
#include "../tools/net_test_support.h"

namespace {

// Expected links are written as the resolved URL, then offset:length of the URL text in the sheet,
// then the flags that are set. Offset and length leave out quotes and blanks around the URL.
struct sheet_case {
  const char *name;
  std::string css;
  std::vector<std::string> links;
};

const sheet_case sheets[] = {
    {"import_url_with_media", "@import url('a.css') screen;",
     {"http://h/d/a.css 13:5 was_relative requisite from_css expect_css"}},
    {"import_string_upper_case", "@IMPORT 'b.css';",
     {"http://h/d/b.css 9:5 was_relative requisite from_css expect_css"}},
    {"import_after_comment", "@import /* c */ 'c.css';",
     {"http://h/d/c.css 17:5 was_relative requisite from_css expect_css"}},
    {"import_media_keyword_only", "@import screen; @import;", {}},
    {"import_double_quotes", "@import \"d.css\"", {"http://h/d/d.css 9:5 was_relative requisite from_css expect_css"}},
    {"uri_blanks_and_quotes", "a { background: URL( 'x.png' ) }",
     {"http://h/d/x.png 22:5 was_relative requisite from_css"}},
    {"uri_unquoted", "b{background:url(/i/p.gif)}", {"http://h/i/p.gif 17:8 requisite from_css"}},
    {"uri_inner_blank", "b{background:url(a b)}", {}},
    {"uri_two_strings", "b{background:url(\"a\" \"b\")}", {}},
    {"uri_blank_only", "b{background:url( )}", {}},
    {"uri_empty_is_the_sheet", "b{background:url()}", {"http://h/d/s.css 17:0 was_relative requisite from_css"}},
    {"uri_escape_stays", "b{background:url(a\\)b)}", {"http://h/d/a\\)b 17:4 was_relative requisite from_css"}},
    {"uri_in_comment", "/* url(x) */", {}},
    {"uri_in_string", "a:after{content:\"url(x)\"}", {}},
    // An unterminated comment runs to the end of the sheet.
    {"unterminated_comment_hides_the_rest", "/* url(x)", {}},
    {"unterminated_comments_after_a_link", "url(y) /*a/*a/*a url(x)",
     {"http://h/d/y 4:1 was_relative requisite from_css"}},
    {"uri_inside_identifier", "foourl(x) -url(y) 1url(z) #url(w)", {}},
    {"uri_after_string_with_escaped_quote", "a{content:'\\'url(q)'} b{c:url(r)}",
     {"http://h/d/r 30:1 was_relative requisite from_css"}},
    {"uri_after_unterminated_string", "a{content:'x\nb{c:url(r)}",
     {"http://h/d/r 21:1 was_relative requisite from_css"}},
    {"several_in_order", "@import 'a.css';\nb{background:url(b.png)}\ni{src:url(\"c.woff\")}",
     {"http://h/d/a.css 9:5 was_relative requisite from_css expect_css",
      "http://h/d/b.png 34:5 was_relative requisite from_css",
      "http://h/d/c.woff 53:6 was_relative requisite from_css"}},
    {"import_only_at_sign", "@import\"e.css\"", {"http://h/d/e.css 8:5 was_relative requisite from_css expect_css"}},
    {"escaped_parenthesis_is_no_uri", "b{background:url\\28 x.png\\29}", {}},
    {"escaped_at_is_no_import", "\\40import 'x.css';", {}},
    {"absolute", "b{background:url(http://o/x.png)}", {"http://o/x.png 17:14 had_scheme requisite from_css"}},
};

// Empty on purpose: it ties the parameter type to the suite name that TEST_P and the instantiation
// share.
class sheet_links : public testing::TestWithParam<sheet_case> {};

TEST_P(sheet_links, found_with_positions_and_flags)
{
  const sheet_case &c = GetParam();
  net_test::temp_dir dir;
  std::string file = dir.file("s.css");
  net_test::write_file(file, c.css);
  link_list links = get_urls_css_file(file.c_str(), "http://h/d/s.css");
  EXPECT_EQ(link_test::describe(links.get(), c.css.size()), c.links);
}

// The row name becomes part of the test name, so it must be unique and use just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(sheets, sheet_links, testing::ValuesIn(sheets),
                         [](const auto &info) { return std::string(info.param.name); });

struct token_case {
  std::string text;
  css_token_kind kind;
  int length;
};

TEST(css_tokens, longest_match)
{
  const token_case cases[] = {
      {"  \n x", css_s, 4},
      {"  {", css_lbrace, 3},
      {"/* a */b", css_s, 7},
      {"/* a ", css_s, 5},
      {"<!--x", css_cdo, 4},
      {"-->", css_cdc, 3},
      {"-x-y(", css_function, 5},
      {"'a\\'b'c", css_string, 6},
      {"'a\\\nb'", css_string, 6},
      {"\"ab\nc\"", css_invalid, 3},
      {"'ab\\", css_invalid, 3},
      {"ident\\41 x", css_ident, 10},
      {"#a-1 ", css_hash, 4},
      {"# ", css_char, 1},
      {"@Import'x'", css_import_sym, 7},
      {"@charset \"u\"", css_charset_sym, 9},
      {"@charset\"u\"", css_char, 1},
      {"! /**/ IMPORTANT;", css_important_sym, 16},
      {"12.5em", css_dimension, 6},
      {"1.x", css_number, 1},
      {".5%", css_percentage, 3},
      {".x", css_char, 1},
      {"url( 'a' )x", css_uri, 10},
      {"url(a b)", css_function, 4},
      {"url('a)", css_function, 4},
      {"urlx(a)", css_function, 5},
      {"\xc3\xa9t\xc3\xa9", css_ident, 5},
      {"\\", css_char, 1},
      // Plain name and URL bytes of every kind, with escapes between them.
      {"a_b-1\xc3\xa9\\41 z(", css_function, 13},
      {"ab\\\nc", css_ident, 2},
      {"url(a\xc3\xa9\\29 b)", css_uri, 13},
      {"url(a\\\nb)", css_function, 4},
      {"URL(a)", css_uri, 6},
      {"Url(a'b)", css_function, 4},
      {"url(a~!*)", css_uri, 9},
      {"", css_eof, 0},
  };
  for (const token_case &c : cases) {
    css_token t = css_next_token(c.text);
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.length, c.length) << c.text;
  }
}

} // namespace
