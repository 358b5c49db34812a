// Links in style sheets, found with a CSS tokenizer that follows the CSS 2.1
// lexical scanner (longest match; comments count as white space).
#include "css-url.h"

#include <array>
#include <cstring>
#include <string>

#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------
// Character rules

bool css_space_p(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}
bool nonascii_p(char c)
{
  return static_cast<unsigned char>(c) >= 0x80;
}
bool letter_p(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes that stand for themselves in a name (letters, digits, "-", "_" and
// non-ASCII bytes) and in an unquoted URL (printable ASCII but quotes,
// parentheses and backslash, and non-ASCII bytes): the common bytes, looked
// up at once; an escape is read on its own.
enum css_byte_class : unsigned char {
  css_name_byte = 1,
  css_url_byte = 2,
};

constexpr std::array<unsigned char, 256> make_css_byte_classes()
{
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool nonascii = c >= 0x80;
    if (nonascii || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_')
      t[static_cast<std::size_t>(c)] |= css_name_byte;
    if (nonascii || (c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '(' && c != ')' &&
                     c != '\\'))
      t[static_cast<std::size_t>(c)] |= css_url_byte;
  }
  return t;
}
constexpr std::array<unsigned char, 256> css_byte_classes = make_css_byte_classes();

bool byte_is(char c, css_byte_class kind)
{
  return css_byte_classes[static_cast<unsigned char>(c)] & kind;
}

// A cursor over the text being tokenized: positions are offsets in t.
struct cursor {
  std::string_view t;
  bool at(std::size_t i, char c) const { return i < t.size() && t[i] == c; }
  bool at_nocase(std::size_t i, std::string_view word) const
  {
    return i <= t.size() && t.size() - i >= word.size() &&
           ascii::equal_nocase(t.substr(i, word.size()), word);
  }
};

// Length of the escape at i (a backslash), 0 when there is none: up to six
// hexadecimal digits with one optional white space (CR LF counting as one),
// or the backslash and any character but a line break or a hex digit.
std::size_t escape_length(const cursor &c, std::size_t i)
{
  if (!c.at(i, '\\') || i + 1 >= c.t.size())
    return 0;
  char next = c.t[i + 1];
  if (ascii::is_hex(next)) {
    std::size_t j = i + 1;
    while (j < c.t.size() && j - i <= 6 && ascii::is_hex(c.t[j]))
      ++j;
    if (c.at(j, '\r') && c.at(j + 1, '\n'))
      return j + 2 - i;
    if (j < c.t.size() && css_space_p(c.t[j]))
      ++j;
    return j - i;
  }
  if (next == '\r' || next == '\n' || next == '\f')
    return 0;
  return 2;
}

std::size_t nmstart_length(const cursor &c, std::size_t i)
{
  if (i >= c.t.size())
    return 0;
  char ch = c.t[i];
  if (letter_p(ch) || ch == '_' || nonascii_p(ch))
    return 1;
  return escape_length(c, i);
}

// The length of the bytes of kind and escapes from i.
std::size_t run_length(const cursor &c, std::size_t i, css_byte_class kind)
{
  std::size_t j = i;
  for (;;) {
    while (j < c.t.size() && byte_is(c.t[j], kind))
      ++j;
    const std::size_t n = c.at(j, '\\') ? escape_length(c, j) : 0;
    if (!n)
      return j - i;
    j += n;
  }
}

std::size_t name_length(const cursor &c, std::size_t i)
{
  return run_length(c, i, css_name_byte);
}

std::size_t ident_length(const cursor &c, std::size_t i)
{
  std::size_t j = c.at(i, '-') ? i + 1 : i;
  std::size_t start = nmstart_length(c, j);
  if (!start)
    return 0;
  j += start;
  return j + name_length(c, j) - i;
}

std::size_t num_length(const cursor &c, std::size_t i)
{
  std::size_t j = i;
  while (j < c.t.size() && ascii::is_digit(c.t[j]))
    ++j;
  if (c.at(j, '.') && j + 1 < c.t.size() && ascii::is_digit(c.t[j + 1])) {
    j += 1;
    while (j < c.t.size() && ascii::is_digit(c.t[j]))
      ++j;
  }
  return j - i;
}

std::size_t space_length(const cursor &c, std::size_t i)
{
  std::size_t j = i;
  while (j < c.t.size() && css_space_p(c.t[j]))
    ++j;
  return j - i;
}

// A string from its quote at i: its length, with *complete false for an
// unterminated one (which ends before the line break or at the end).
std::size_t string_length(const cursor &c, std::size_t i, bool *complete)
{
  const char quote = c.t[i];
  std::size_t j = i + 1;
  *complete = false;
  while (j < c.t.size()) {
    char ch = c.t[j];
    if (ch == quote) {
      *complete = true;
      return j + 1 - i;
    }
    if (ch == '\n' || ch == '\r' || ch == '\f')
      break;
    if (ch == '\\') {
      if (c.at(j + 1, '\r') && c.at(j + 2, '\n'))
        j += 3;
      else if (c.at(j + 1, '\n') || c.at(j + 1, '\r') || c.at(j + 1, '\f'))
        j += 2;
      else if (std::size_t e = escape_length(c, j))
        j += e;
      else
        break;
      continue;
    }
    ++j;
  }
  return j - i;
}

// Unquoted URL characters: printable ASCII but quotes, parentheses and
// backslash, non-ASCII bytes, and escapes.
std::size_t url_chars_length(const cursor &c, std::size_t i)
{
  return run_length(c, i, css_url_byte);
}

// "url(" w (string | url-chars) w ")" at i, or 0.
std::size_t uri_length(const cursor &c, std::size_t i)
{
  // Tried at every position of an identifier: most hold no "u".
  if (i >= c.t.size() || ascii::to_lower(c.t[i]) != 'u' || !c.at_nocase(i, "url("))
    return 0;
  std::size_t j = i + 4;
  j += space_length(c, j);
  if (c.at(j, '"') || c.at(j, '\'')) {
    bool complete = false;
    std::size_t n = string_length(c, j, &complete);
    if (!complete)
      return 0;
    j += n;
  } else {
    j += url_chars_length(c, j);
  }
  j += space_length(c, j);
  return c.at(j, ')') ? j + 1 - i : 0;
}

// "/*" to the first "*/", or to the end when unterminated (so that the
// rest is searched once, not again from every later "/*"); 0 when there is
// no comment at i.
std::size_t comment_length(const cursor &c, std::size_t i)
{
  if (!c.at(i, '/') || !c.at(i + 1, '*'))
    return 0;
  std::size_t close = c.t.find("*/", i + 2);
  return close == std::string_view::npos ? c.t.size() - i : close + 2 - i;
}

// "!" followed by white space and comments, then "important".
std::size_t important_length(const cursor &c, std::size_t i)
{
  std::size_t j = i + 1;
  for (;;) {
    if (std::size_t n = space_length(c, j))
      j += n;
    else if (std::size_t m = comment_length(c, j))
      j += m;
    else
      break;
  }
  return c.at_nocase(j, "important") ? j + 9 - i : 0;
}

css_token at_keyword(const cursor &c)
{
  static constexpr struct {
    std::string_view word;
    css_token_kind kind;
  } keywords[] = {{"@import", css_import_sym},
                  {"@page", css_page_sym},
                  {"@media", css_media_sym},
                  {"@charset ", css_charset_sym}};
  for (const auto &k : keywords)
    if (c.at_nocase(0, k.word))
      return {k.kind, static_cast<int>(k.word.size())};
  return {css_char, 1};
}

// An identifier, a function, or a URI at the start.
css_token ident_like(const cursor &c)
{
  if (std::size_t uri = uri_length(c, 0))
    return {css_uri, static_cast<int>(uri)};
  std::size_t id = ident_length(c, 0);
  if (!id)
    return {css_char, 1};
  if (c.at(id, '('))
    return {css_function, static_cast<int>(id + 1)};
  return {css_ident, static_cast<int>(id)};
}

css_token number_like(const cursor &c)
{
  std::size_t num = num_length(c, 0);
  if (!num)
    return {css_char, 1};
  if (c.at(num, '%'))
    return {css_percentage, static_cast<int>(num + 1)};
  if (std::size_t unit = ident_length(c, num))
    return {css_dimension, static_cast<int>(num + unit)};
  return {css_number, static_cast<int>(num)};
}

css_token space_like(const cursor &c)
{
  std::size_t n = space_length(c, 0);
  // White space before these belongs to their token.
  if (n < c.t.size()) {
    switch (c.t[n]) {
    case '{':
      return {css_lbrace, static_cast<int>(n + 1)};
    case '+':
      return {css_plus, static_cast<int>(n + 1)};
    case '>':
      return {css_greater, static_cast<int>(n + 1)};
    case ',':
      return {css_comma, static_cast<int>(n + 1)};
    default:
      break;
    }
  }
  return {css_s, static_cast<int>(n)};
}

} // namespace

css_token css_next_token(std::string_view text)
{
  if (text.empty())
    return {css_eof, 0};
  const cursor c{text};
  const char ch = text[0];
  switch (ch) {
  case ' ': case '\t': case '\r': case '\n': case '\f':
    return space_like(c);
  case '/':
    if (std::size_t n = comment_length(c, 0))
      return {css_s, static_cast<int>(n)};
    return {css_char, 1};
  case '<':
    return c.at_nocase(0, "<!--") ? css_token{css_cdo, 4} : css_token{css_char, 1};
  case '-':
    if (c.at_nocase(0, "-->"))
      return {css_cdc, 3};
    return ident_like(c);
  case '~':
    return c.at(1, '=') ? css_token{css_includes, 2} : css_token{css_char, 1};
  case '|':
    return c.at(1, '=') ? css_token{css_dashmatch, 2} : css_token{css_char, 1};
  case '{':
    return {css_lbrace, 1};
  case '+':
    return {css_plus, 1};
  case '>':
    return {css_greater, 1};
  case ',':
    return {css_comma, 1};
  case '"': case '\'': {
    bool complete = false;
    std::size_t n = string_length(c, 0, &complete);
    return {complete ? css_string : css_invalid, static_cast<int>(n)};
  }
  case '#':
    if (std::size_t n = name_length(c, 1))
      return {css_hash, static_cast<int>(n + 1)};
    return {css_char, 1};
  case '@':
    return at_keyword(c);
  case '!':
    if (std::size_t n = important_length(c, 0))
      return {css_important_sym, static_cast<int>(n)};
    return {css_char, 1};
  case '.':
    return number_like(c);
  default:
    if (ascii::is_digit(ch))
      return number_like(c);
    if (letter_p(ch) || ch == '_' || ch == '\\' || nonascii_p(ch))
      return ident_like(c);
    return {css_char, 1};
  }
}

namespace {

struct link_text {
  std::string_view text;
  int offset = 0; // within the token
};

// The URL inside a URI token, without the blanks and quotes around it.
std::optional<link_text> get_uri_string(std::string_view token)
{
  if (token.size() < 5 || !ascii::equal_nocase(token.substr(0, 4), "url("))
    return std::nullopt;
  std::size_t b = 4;
  std::size_t e = token.size() - 1;
  // "url()" is an empty link (the sheet itself); "url( )" is none.
  while (b < e && css_space_p(token[b]))
    ++b;
  if (b == e && b > 4)
    return std::nullopt;
  while (e > b && css_space_p(token[e - 1]))
    --e;
  if ((token[b] == '"' || token[b] == '\'') && e - b >= 2) {
    ++b;
    --e;
  }
  return link_text{token.substr(b, e - b), static_cast<int>(b)};
}

// The text between a STRING token's quotes, escapes as written.
link_text string_link(std::string_view token)
{
  return {token.substr(1, token.size() - 2), 1};
}

// token was found at pos of the range scanned from offset.
urlpos *add_css_link(html_link_context &ctx, int offset, std::size_t pos, std::string_view token,
                     const link_text &link, bool import)
{
  const int token_pos = static_cast<int>(pos);
  urlpos *up = append_url(link.text, offset + token_pos + link.offset,
                          static_cast<int>(link.text.size()), ctx);
  if (!up)
    return nullptr;
  up->requisite = 1;
  up->from_css = 1;
  if (import)
    up->expect_css = 1;
  if (import)
    DEBUGP(("Found @import: [%s] at %d [%s]\n", std::string(token).c_str(), token_pos,
            std::string(link.text).c_str()));
  else
    DEBUGP(("Found URI: [%s] at %d [%s]\n", std::string(token).c_str(), token_pos,
            std::string(link.text).c_str()));
  return up;
}

// After "@import": white space and comments, then the sheet's URI or
// string. Returns the offset after what was read.
std::size_t scan_import(html_link_context &ctx, int offset, std::string_view text, std::size_t pos)
{
  css_token t = css_next_token(text.substr(pos));
  while (t.kind == css_s) {
    pos += static_cast<std::size_t>(t.length);
    t = css_next_token(text.substr(pos));
  }
  std::string_view token = text.substr(pos, static_cast<std::size_t>(t.length));
  if (t.kind == css_uri) {
    if (std::optional<link_text> link = get_uri_string(token))
      add_css_link(ctx, offset, pos, token, *link, true);
  } else if (t.kind == css_string) {
    add_css_link(ctx, offset, pos, token, string_link(token), true);
  }
  return pos + static_cast<std::size_t>(t.length);
}

// Whether text may hold a link at all: a URI token needs the "(" of
// "url(" and an import rule the "@" of "@import", both as written (an
// escape never makes either). Most style attributes have neither.
bool may_hold_link(std::string_view text)
{
  return std::memchr(text.data(), '(', text.size()) ||
         std::memchr(text.data(), '@', text.size());
}

} // namespace

void get_urls_css(html_link_context &ctx, int offset, int length)
{
  if (offset < 0 || length <= 0 || offset > ctx.size || length > ctx.size - offset)
    return;
  const std::string_view text(ctx.text + offset, static_cast<std::size_t>(length));
  std::size_t pos = may_hold_link(text) ? 0 : text.size();
  while (pos < text.size()) {
    css_token t = css_next_token(text.substr(pos));
    std::string_view token = text.substr(pos, static_cast<std::size_t>(t.length));
    if (t.kind == css_import_sym) {
      pos = scan_import(ctx, offset, text, pos + static_cast<std::size_t>(t.length));
      continue;
    }
    if (t.kind == css_uri)
      if (std::optional<link_text> link = get_uri_string(token))
        add_css_link(ctx, offset, pos, token, *link, false);
    pos += static_cast<std::size_t>(t.length);
  }
  DEBUGP(("\n"));
}
