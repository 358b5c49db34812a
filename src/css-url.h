// Links in style sheets: @import rules and url() values, found with a CSS
// tokenizer in saved CSS files (get_urls_css_file, with the other
// extraction entry points in html-url), in style attributes and in style
// elements of HTML documents.
//   get_urls_css(ctx, offset, length); // links of ctx.text[offset, offset+length)
#pragma once

#include <string_view>

#include "links.h"

// Appends the links of length bytes of ctx's document at offset to ctx's
// links, each a requisite found in CSS (and expected to be CSS for @import),
// with pos and size covering the bare URL text.
void get_urls_css(html_link_context &ctx, int offset, int length);

// CSS token kinds; the scanner acts only on css_s, css_string, css_uri and
// css_import_sym. Single characters come back as css_char.
enum css_token_kind : int {
  css_eof = 0,
  css_s, // white space or a comment
  css_cdo,
  css_cdc,
  css_includes,
  css_dashmatch,
  css_lbrace,
  css_plus,
  css_greater,
  css_comma,
  css_string,
  css_invalid, // an unterminated string
  css_ident,
  css_hash,
  css_import_sym,
  css_page_sym,
  css_media_sym,
  css_charset_sym,
  css_important_sym,
  css_dimension, // a number with a unit or any other identifier after it
  css_percentage,
  css_number,
  css_uri,
  css_function,
  css_char,
};

// The kind and length of the token at the start of text (longest match,
// keywords case-blind); css_eof with length 0 for empty text.
struct css_token {
  css_token_kind kind;
  int length;
};
[[nodiscard]] css_token css_next_token(std::string_view text);
