// URL parsing, escaping, merging and printing, and the mapping of URLs to
// local file names.
#include "url.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hash.h"
#include "host.h"
#include "init.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "utils.h"

scheme_data supported_schemes[] = {
    {"http", "http://", 80, scheme_flag_query | scheme_flag_fragment},
    {"https", "https://", 443, scheme_flag_query | scheme_flag_fragment},
    {"ftp", "ftp://", 21, scheme_flag_params | scheme_flag_fragment},
    {nullptr, nullptr, -1, 0},
};

namespace {

// ---- character classes ----

constexpr unsigned char R = urlchr_reserved;
constexpr unsigned char U = urlchr_unsafe;
constexpr unsigned char RU = urlchr_reserved | urlchr_unsafe;

struct urlchr_table_t {
  unsigned char v[256];
  constexpr urlchr_table_t() : v{}
  {
    for (int c = 0; c < 0x20; ++c)
      v[c] = U;
    for (int c = 0x7f; c < 0x100; ++c)
      v[c] = U;
    for (unsigned char c : {'$', '&', '+', ',', '/', ';', '=', '?'})
      v[c] = R;
    for (unsigned char c : {'#', ':', '@', '[', ']'})
      v[c] = RU;
    for (unsigned char c : {' ', '"', '%', '<', '>', '\\', '^', '`', '{', '|', '}'})
      v[c] = U;
  }
};
constexpr urlchr_table_t urlchr_table;

constexpr unsigned char filechr_not_unix = 1;
constexpr unsigned char filechr_not_windows = 2;
constexpr unsigned char filechr_control = 4;

struct filechr_table_t {
  unsigned char v[256];
  constexpr filechr_table_t() : v{}
  {
    for (int c = 0; c < 0x20; ++c)
      v[c] = filechr_control;
    for (int c = 0x7f; c < 0xa0; ++c)
      v[c] = filechr_control;
    v[0] |= filechr_not_unix | filechr_not_windows;
    v[static_cast<unsigned char>('/')] = filechr_not_unix | filechr_not_windows;
    for (unsigned char c : {'"', '*', ':', '<', '>', '?', '\\', '|'})
      v[c] |= filechr_not_windows;
  }
};
constexpr filechr_table_t filechr_table;


// Escapes characters of the URL classes in mask and, additionally, any
// character of extra.
std::string escape_with(std::string_view s, int mask, std::string_view extra)
{
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((urlchr_table.v[c] & mask) || extra.find(ch) != std::string_view::npos)
      ascii::append_percent_escape(out, static_cast<char>(c));
    else
      out += ch;
  }
  return out;
}

// A small set of bytes, for find_first_of without a memchr call per byte
// (URL parsing and merging search a link several times).
class byte_set {
public:
  constexpr explicit byte_set(std::string_view chars)
  {
    for (char c : chars)
      bits_[static_cast<unsigned char>(c) >> 6] |= std::uint64_t{1} << (c & 63);
  }
  constexpr bool has(char c) const
  {
    auto u = static_cast<unsigned char>(c);
    return (bits_[u >> 6] >> (u & 63)) & 1;
  }

private:
  std::uint64_t bits_[4] = {};
};

// The first position at or after from holding a byte of set, or npos.
std::size_t find_first_in(std::string_view s, const byte_set &set, std::size_t from = 0)
{
  for (std::size_t k = from; k < s.size(); ++k)
    if (set.has(s[k]))
      return k;
  return std::string_view::npos;
}

// ";?#" characters that end the path of scheme (HTTP's when invalid).
std::string_view path_end_chars(scheme_type scheme)
{
  switch (scheme) {
  case scheme_ftp:
    return ";#";
  default:
    return "?#";
  }
}

// After unescaping, a host may hold none of these: they would change what
// the host part means when the URL is printed and parsed again.
bool host_char_forbidden(unsigned char c)
{
  if (c < 0x20 || c == 0x7f)
    return true;
  switch (c) {
  case ' ':
  case '/':
  case '\\':
  case '@':
  case '?':
  case '#':
  case '%':
  case ':':
    return true;
  default:
    return false;
  }
}

constexpr const char *parse_errors[] = {
    N_("No error"),
    N_("Unsupported scheme %s"),
    N_("Scheme missing"),
    N_("Invalid host name"),
    N_("Bad port number"),
    N_("Invalid user name"),
    N_("Unterminated IPv6 numeric address"),
    N_("IPv6 addresses not supported"),
    N_("Invalid IPv6 numeric address"),
};
constexpr int parse_error_count = sizeof(parse_errors) / sizeof(parse_errors[0]);

void split_path(url &u)
{
  std::size_t slash = u.path.rfind('/');
  if (slash == std::string::npos) {
    u.dir.clear();
    u.file = url_unescaped(u.path);
  } else {
    u.dir = url_unescaped(std::string_view(u.path).substr(0, slash));
    u.file = url_unescaped(std::string_view(u.path).substr(slash + 1));
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Schemes

scheme_type url_scheme(std::string_view text)
{
  for (int i = 0; supported_schemes[i].leading_string; ++i) {
    if (ascii::starts_with_nocase(text, supported_schemes[i].leading_string)) {
      if (supported_schemes[i].flags & scheme_flag_disabled)
        return scheme_invalid;
      return static_cast<scheme_type>(i);
    }
  }
  return scheme_invalid;
}

bool url_valid_scheme(std::string_view text)
{
  return url_scheme(text) != scheme_invalid;
}

bool url_has_scheme(std::string_view text)
{
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '+';
    if (!ok)
      break;
    ++i;
  }
  return i > 0 && i < text.size() && text[i] == ':';
}

int scheme_default_port(scheme_type scheme)
{
  if (scheme < 0 || scheme > scheme_invalid)
    return -1;
  return supported_schemes[scheme].default_port;
}

void scheme_disable(scheme_type scheme)
{
  if (scheme >= 0 && scheme < scheme_invalid)
    supported_schemes[scheme].flags |= scheme_flag_disabled;
}

bool schemes_are_similar_p(scheme_type a, scheme_type b)
{
  if (a == b)
    return true;
  return (a == scheme_http && b == scheme_https) || (a == scheme_https && b == scheme_http);
}

// ---------------------------------------------------------------------------
// Escaping

bool urlchr_test(unsigned char c, int mask)
{
  return (urlchr_table.v[c] & mask) != 0;
}

std::string url_escape_1(std::string_view s, int mask)
{
  return escape_with(s, mask, {});
}

std::string url_escape(std::string_view s)
{
  return url_escape_1(s, urlchr_unsafe);
}

std::string url_escape_unsafe_and_reserved(std::string_view s)
{
  return url_escape_1(s, urlchr_unsafe | urlchr_reserved);
}

std::string &url_unescape(std::string &s)
{
  std::size_t w = 0;
  for (std::size_t r = 0; r < s.size(); ++r) {
    if (int v = ascii::escape_at(s, r); v > 0) {
      s[w++] = static_cast<char>(v);
      r += 2;
      continue;
    }
    s[w++] = s[r];
  }
  s.resize(w);
  return s;
}

std::string url_unescaped(std::string_view s)
{
  std::string copy(s);
  url_unescape(copy);
  return copy;
}

std::string reencode_escapes(std::string_view s)
{
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool escape;
    if (c == '%')
      escape = ascii::escape_at(s, i) < 0;
    else
      escape = (urlchr_table.v[c] & (urlchr_unsafe | urlchr_reserved)) == urlchr_unsafe;
    if (escape)
      ascii::append_percent_escape(out, static_cast<char>(c));
    else
      out += s[i];
  }
  return out;
}

bool are_urls_equal(std::string_view a, std::string_view b)
{
  // One decoded character; escapes of reserved characters stay literal.
  auto next = [](std::string_view s, std::size_t &i) {
    if (int v = ascii::escape_at(s, i); v >= 0) {
      auto c = static_cast<unsigned char>(v);
      if (!(urlchr_table.v[c] & urlchr_reserved)) {
        i += 3;
        return static_cast<char>(c);
      }
    }
    return s[i++];
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (ascii::to_lower(next(a, i)) != ascii::to_lower(next(b, j)))
      return false;
  return i == a.size() && j == b.size();
}

// ---------------------------------------------------------------------------
// Paths and merging

bool path_simplify(scheme_type scheme, std::string &path)
{
  std::string &s = path;
  const std::size_t n = s.size();
  std::size_t h = 0, t = 0, floor = 0;
  while (h < n) {
    if (s[h] == '.' && (h + 1 == n || s[h + 1] == '/')) {
      h += (h + 1 < n) ? 2 : 1;
    } else if (s[h] == '.' && h + 1 < n && s[h + 1] == '.' && (h + 2 == n || s[h + 2] == '/')) {
      std::size_t len = (h + 2 < n) ? 3 : 2;
      if (t > floor) {
        --t;
        while (t > floor && s[t - 1] != '/')
          --t;
        h += len;
      } else if (scheme == scheme_ftp) {
        // An FTP path may climb above the login directory: keep the
        // element and never let a later ".." remove it.
        for (std::size_t k = 0; k < len; ++k)
          s[t++] = s[h++];
        floor = t;
      } else {
        h += len;
      }
    } else {
      while (h < n && s[h] != '/')
        s[t++] = s[h++];
      if (h < n)
        s[t++] = s[h++];
    }
  }
  if (t != n) {
    s.resize(t);
    return true;
  }
  return false;
}

std::string uri_merge(std::string_view base, std::string_view link)
{
  if (url_has_scheme(link))
    return std::string(link);

  std::size_t end = find_first_in(base, byte_set(path_end_chars(url_scheme(base))));
  if (end == std::string_view::npos)
    end = base.size();
  std::string_view head = base.substr(0, end);

  if (link.empty())
    return std::string(base);
  if (link[0] == '?')
    return concat_strings(head, link);
  if (link[0] == '#') {
    std::size_t hash = base.find('#');
    return concat_strings(base.substr(0, hash), link);
  }
  if (link.size() >= 2 && link[0] == '/' && link[1] == '/') {
    std::size_t ss = head.find("//");
    if (ss == std::string_view::npos)
      return std::string(link);
    return concat_strings(base.substr(0, ss), link);
  }
  if (link[0] == '/') {
    std::size_t ss = head.find("//");
    std::size_t from = (ss == std::string_view::npos) ? 0 : ss + 2;
    std::size_t slash = head.find('/', from);
    if (slash == std::string_view::npos) {
      if (ss == std::string_view::npos)
        return std::string(link);
      return concat_strings(head, link);
    }
    return concat_strings(base.substr(0, slash), link);
  }

  std::size_t slash = head.rfind('/');
  if (slash == std::string_view::npos)
    return std::string(link);
  if (slash >= 2 && head[slash - 1] == '/' && head[slash - 2] == ':')
    return concat_strings(head, "/", link);
  return concat_strings(base.substr(0, slash + 1), link);
}

void *url::operator new(std::size_t size)
{
  return pool_of<url>().allocate(size);
}

void url::operator delete(void *block) noexcept
{
  pool_of<url>().release(block);
}

// ---------------------------------------------------------------------------
// Resolving common link shapes without merging and parsing text

namespace {

// Bytes copied as they are by the resolver: printable ASCII that is not
// unsafe-only ("%", backslash, quotes, "<", ">", "^", "`", "{", "|", "}"),
// so that no charset conversion or re-encoding could change it.
struct plain_table_t {
  bool v[256];
  constexpr plain_table_t() : v{}
  {
    for (int c = 0x21; c < 0x7f; ++c)
      v[c] = (urlchr_table.v[c] & (urlchr_reserved | urlchr_unsafe)) != urlchr_unsafe;
  }
};
constexpr plain_table_t plain_table;

bool plain_p(std::string_view s)
{
  for (char c : s)
    if (!plain_table.v[static_cast<unsigned char>(c)])
      return false;
  return true;
}

// True when some "/"-separated element of path is "." or "..": simplifying
// would change it.
bool has_dot_element(std::string_view path)
{
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (path[k] != '.' || (k > 0 && path[k - 1] != '/'))
      continue;
    std::size_t after = (k + 1 < path.size() && path[k + 1] == '.') ? k + 2 : k + 1;
    if (after == path.size() || path[after] == '/')
      return true;
  }
  return false;
}

// A host of plain name characters with an optional decimal port at from,
// ending at "/", "?", "#" or the end of s.
bool read_authority(std::string_view s, std::size_t from, scheme_type scheme,
                    url_resolver::authority &a)
{
  std::size_t k = from;
  a.has_upper = false;
  for (; k < s.size(); ++k) {
    char c = s[k];
    if (c >= 'A' && c <= 'Z')
      a.has_upper = true;
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_'))
      break;
  }
  if (k == from)
    return false;
  a.host = s.substr(from, k - from);
  a.port = supported_schemes[scheme].default_port;
  if (k < s.size() && s[k] == ':') {
    std::size_t digits = ++k;
    long value = 0;
    for (; k < s.size() && ascii::is_digit(s[k]) && k - digits < 5; ++k)
      value = value * 10 + (s[k] - '0');
    if (k == digits || value > 65535)
      return false;
    a.port = static_cast<int>(value);
  }
  if (k < s.size() && s[k] != '/' && s[k] != '?' && s[k] != '#')
    return false;
  a.end = k;
  return true;
}

// Path, query and fragment of the text after a host part or a base's
// directory: the path up to "?" or "#", the query after "?" up to "#", the
// fragment after "#".
struct plain_tail {
  std::string_view path;
  std::size_t last_slash = std::string_view::npos; // in path
  std::optional<std::string_view> query, fragment;
};

// How split_tail treats each byte.
enum tail_class : unsigned char { tail_plain, tail_refused, tail_slash, tail_path_end };

struct tail_table_t {
  tail_class v[256];
  constexpr tail_table_t() : v{}
  {
    for (int c = 0; c < 256; ++c)
      v[c] = plain_table.v[c] ? tail_plain : tail_refused;
    v[static_cast<unsigned char>('/')] = tail_slash;
    v[static_cast<unsigned char>('?')] = tail_path_end;
    v[static_cast<unsigned char>('#')] = tail_path_end;
  }
};
constexpr tail_table_t tail_table;

// Whether [element, end) is "." or "..".
bool dot_element(const char *element, const char *end)
{
  const std::size_t n = static_cast<std::size_t>(end - element);
  return (n == 1 || n == 2) && element[0] == '.' && end[-1] == '.';
}

bool split_tail(std::string_view s, plain_tail &t)
{
  // One pass over the path: plain bytes and no "." or ".." element.
  const char *const begin = s.data();
  const char *const end = begin + s.size();
  const char *element = begin;
  const char *p = begin;
  for (; p < end; ++p) {
    const tail_class c = tail_table.v[static_cast<unsigned char>(*p)];
    if (c == tail_plain)
      continue;
    if (c == tail_refused || (*element == '.' && dot_element(element, p)))
      return false;
    if (c == tail_path_end)
      break;
    t.last_slash = static_cast<std::size_t>(p - begin);
    element = p + 1;
  }
  if (p == end) {
    if (element < end && *element == '.' && dot_element(element, end))
      return false;
    t.path = s;
    return true;
  }
  const std::size_t k = static_cast<std::size_t>(p - begin);
  t.path = s.substr(0, k);
  std::string_view rest = s.substr(k + 1);
  if (!plain_p(rest))
    return false;
  if (s[k] == '?') {
    std::size_t hash = rest.find('#');
    t.query = rest.substr(0, hash);
    if (hash == std::string_view::npos)
      return true;
    rest = rest.substr(hash + 1);
  }
  t.fragment = rest;
  return true;
}

std::string_view after_slash(std::string_view s, std::size_t from)
{
  return from < s.size() && s[from] == '/' ? s.substr(from + 1) : s.substr(from);
}

// Where dir.substr(0, end) ends once its last element is gone, as
// path_simplify takes an element off for ".." (never above the start).
std::size_t parent_end(std::string_view dir, std::size_t end)
{
  if (end == 0)
    return 0;
  --end;
  while (end > 0 && dir[end - 1] != '/')
    --end;
  return end;
}

} // namespace

url_resolver::url_resolver(std::string_view base) : base_(base)
{
  scheme_ = url_scheme(base_);
  if ((scheme_ != scheme_http && scheme_ != scheme_https) || !plain_p(base_))
    return;
  const std::size_t start = std::strlen(supported_schemes[scheme_].leading_string);
  scheme_end_ = start - 2;
  if (!read_authority(base_, start, scheme_, auth_))
    return;
  host_ = std::string(auth_.host);
  for (char &c : host_)
    c = ascii::to_lower(c);
  std::string_view rest = std::string_view(base_).substr(auth_.end);
  std::size_t end = rest.find_first_of("?#");
  if (!rest.empty() && rest[0] == '/')
    base_path_ = rest.substr(1, end == std::string_view::npos ? end : end - 1);
  if (end != std::string_view::npos && rest[end] == '?') {
    std::size_t hash = rest.find('#', end);
    base_query_ = rest.substr(end + 1,
                              hash == std::string_view::npos ? hash : hash - end - 1);
  }
  if (has_dot_element(base_path_))
    return;
  base_dir_ = base_path_.substr(0, base_path_.rfind('/') + 1);
  usable_ = true;
}

namespace {

// The pieces of a resolved link.
struct resolved_parts {
  scheme_type scheme;
  const url_resolver::authority *auth;
  std::string_view host;                    // lower-cased
  std::string_view prefix1, prefix2;        // "scheme://host:port" as written
  std::string_view dir;                     // before the tail's path
  plain_tail tail;
  bool simplified = false; // "./" or "../" elements were taken out
};

// "scheme://host[:port]" of a resolved link: as written, unless the record's
// text is rebuilt (as parsing rebuilds it when something in it changes).
struct resolved_head {
  std::string_view leading, host, written1, written2;
  char port[8];
  std::size_t port_size = 0;
  std::size_t size() const
  {
    return leading.size() + host.size() + port_size + written1.size() + written2.size();
  }
};

resolved_head head_of(const resolved_parts &r, bool rebuilt)
{
  resolved_head h;
  if (!rebuilt) {
    h.written1 = r.prefix1;
    h.written2 = r.prefix2;
    return h;
  }
  const scheme_data &sd = supported_schemes[r.scheme];
  h.leading = sd.leading_string;
  h.host = r.host;
  if (r.auth->port != sd.default_port) {
    h.port[0] = ':';
    auto [end, ec] = std::to_chars(h.port + 1, h.port + sizeof h.port, r.auth->port);
    h.port_size = static_cast<std::size_t>(end - h.port);
  }
  return h;
}

// Sets an empty field of a new record to v: in place when v fits its inline
// buffer, else as a string of exactly v's size (assign() takes a slower
// general way, and append() beyond the inline buffer rounds the size up).
void fill(std::string &field, std::string_view v)
{
  if (v.size() <= field.capacity())
    field.append(v);
  else
    field = std::string(v);
}

// The record is filled in place: its text in one allocation, the path
// copied out of the text, dir and file out of the path.
std::unique_ptr<url> build_resolved(const resolved_parts &r)
{
  const std::size_t path_size = r.dir.size() + r.tail.path.size();
  const bool rebuilt =
      opt.iri || r.simplified || r.tail.fragment || r.auth->has_upper || path_size == 0;
  std::unique_ptr<url> u(new url);
  u->scheme = r.scheme;
  u->port = r.auth->port;
  fill(u->host, r.host);
  const resolved_head head = head_of(r, rebuilt);
  std::string &text = u->text;
  text.reserve(head.size() + 1 + path_size + (r.tail.query ? 1 + r.tail.query->size() : 0));
  if (rebuilt)
    text.append(head.leading).append(head.host).append(head.port, head.port_size);
  else
    text.append(head.written1).append(head.written2);
  text += '/';
  const std::size_t path_at = text.size();
  text.append(r.dir).append(r.tail.path);
  if (r.tail.query) {
    text += '?';
    text += *r.tail.query;
    u->query = *r.tail.query;
  }
  if (r.tail.fragment)
    u->fragment = *r.tail.fragment;
  const std::string_view path = std::string_view(text).substr(path_at, path_size);
  fill(u->path, path);
  // The last "/" is the tail's when it has one, else the directory's.
  const std::size_t slash = r.tail.last_slash != std::string_view::npos
                                ? r.dir.size() + r.tail.last_slash
                                : r.dir.rfind('/');
  if (slash == std::string_view::npos) {
    fill(u->file, path);
  } else {
    fill(u->dir, path.substr(0, slash));
    fill(u->file, path.substr(slash + 1));
  }
  return u;
}

} // namespace

std::unique_ptr<url> url_resolver::resolve(std::string_view link, bool has_scheme) const
{
  if (!usable_ || link.empty())
    return nullptr;
  resolved_parts r{scheme_, &auth_, host_, std::string_view(base_).substr(0, auth_.end), {}, {},
                   {}};
  authority other;
  std::string other_host;
  auto use_other = [&](scheme_type scheme, std::string_view s, std::size_t from) {
    if (!read_authority(s, from, scheme, other))
      return false;
    other_host = std::string(other.host);
    for (char &c : other_host)
      c = ascii::to_lower(c);
    r.scheme = scheme;
    r.auth = &other;
    r.host = other_host;
    r.prefix1 = s.substr(0, other.end);
    return split_tail(after_slash(s, other.end), r.tail);
  };
  if (has_scheme) {
    scheme_type scheme = url_scheme(link);
    if (scheme != scheme_http && scheme != scheme_https)
      return nullptr;
    if (!use_other(scheme, link, std::strlen(supported_schemes[scheme].leading_string)))
      return nullptr;
  } else if (link[0] == '?') {
    r.dir = base_path_;
    if (!split_tail(link, r.tail))
      return nullptr;
  } else if (link[0] == '#') {
    r.dir = base_path_;
    r.tail.query = base_query_;
    r.tail.fragment = link.substr(1);
    if (!plain_p(link))
      return nullptr;
  } else if (link.size() >= 2 && link[1] == '/' && link[0] == '/') {
    if (!use_other(scheme_, link, 2))
      return nullptr;
    r.prefix2 = r.prefix1;
    r.prefix1 = std::string_view(base_).substr(0, scheme_end_);
  } else if (link[0] == '/') {
    if (!split_tail(link.substr(1), r.tail))
      return nullptr;
  } else {
    // Leading "./" and "../" elements, as in "../dir/page.html", apply to
    // the base's directory; any later dot element takes the general way.
    std::size_t dir_end = base_dir_.size();
    std::string_view rest = link;
    while (rest.starts_with("./") || rest.starts_with("../")) {
      if (rest[1] == '.') {
        dir_end = parent_end(base_dir_, dir_end);
        rest.remove_prefix(1);
      }
      rest.remove_prefix(2);
      r.simplified = true;
    }
    r.dir = base_dir_.substr(0, dir_end);
    if (!split_tail(rest, r.tail))
      return nullptr;
  }
  return build_resolved(r);
}

std::optional<std::string> rewrite_shorthand_url(std::string_view text)
{
  if (url_scheme(text) != scheme_invalid)
    return std::nullopt;
  std::size_t p = text.find_first_of(":/");
  if (p == 0)
    return std::nullopt;
  if (p != std::string_view::npos && text[p] == ':') {
    if (text.substr(p + 1, 2) == "//")
      return std::nullopt;
    std::size_t q = p + 1;
    while (q < text.size() && text[q] >= '0' && text[q] <= '9')
      ++q;
    if (q > p + 1 && (q == text.size() || text[q] == '/'))
      return "http://" + std::string(text);
    std::string res = "ftp://" + std::string(text);
    res[6 + p] = '/';
    return res;
  }
  return "http://" + std::string(text);
}

// ---------------------------------------------------------------------------
// Parsing and printing

std::string url_error(std::string_view text, url_parse_error error)
{
  if (error < 0 || error >= parse_error_count) {
    std::fprintf(stderr, "%s: url_error: bad parse error code %d\n", exec_name ? exec_name : "kelm",
                 error);
    std::abort();
  }
  if (error == PE_UNSUPPORTED_SCHEME) {
    std::string_view scheme = text.substr(0, text.find(':'));
    if (scheme.size() == 5 && ascii::starts_with_nocase(scheme, "https"))
      return _("HTTPS support not compiled in");
    const char *q = quote(scheme);
    const char *format = _(parse_errors[error]);
    int n = std::snprintf(nullptr, 0, format, q);
    if (n < 0)
      return format;
    std::string msg(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(msg.data(), msg.size(), format, q);
    msg.resize(static_cast<std::size_t>(n));
    return msg;
  }
  return _(parse_errors[error]);
}

namespace {

// A URL text split into its parts, before the checks and normalisation.
struct url_parts {
  std::optional<std::string_view> userinfo;
  std::string host;
  bool ipv6_literal = false;
  int port = 0;
  std::string path;
  std::optional<std::string> params, query, fragment;
};

// The text the parser reads: converted to UTF-8 when the iri asks for it
// (i records the outcome), and with unsafe characters escaped when
// percent_encode.
std::string text_to_parse(std::string_view text, scheme_type scheme, iri *i, bool percent_encode)
{
  if (i && i->convert_to_utf8) {
    std::string source = i->unconverted_url ? *i->unconverted_url : std::string(text);
    std::string converted;
    bool did = remote_to_utf8(*i, source, converted);
    // A charset that is not a superset of ASCII (UTF-16, say) turns the
    // whole text into something else: keep the URL as written then.
    if (did && url_scheme(converted) != scheme)
      did = false;
    i->convert_to_utf8 = did;
    if (did) {
      i->unconverted_url = std::string(text);
      return reencode_escapes(converted);
    }
  }
  return percent_encode ? reencode_escapes(text) : std::string(text);
}

// The part of s from p up to the first of seps (or the end); p moves there.
std::string_view take_until(std::string_view s, std::size_t *p, std::string_view seps)
{
  std::size_t q = find_first_in(s, byte_set(seps), *p);
  if (q == std::string_view::npos)
    q = s.size();
  std::string_view part = s.substr(*p, q - *p);
  *p = q;
  return part;
}

// User information, host (a bracketed IPv6 literal or a name) and port,
// from *p on; seps are the characters that end the host.
url_parse_error split_authority(std::string_view s, std::size_t *p, std::string_view seps,
                                url_parts &parts)
{
  // User information ends at the first "@" met before the host ends.
  static constexpr byte_set userinfo_end("@/?#;");
  std::size_t q = find_first_in(s, userinfo_end, *p);
  if (q != std::string_view::npos && s[q] == '@') {
    parts.userinfo = s.substr(*p, q - *p);
    *p = q + 1;
  }
  if (*p < s.size() && s[*p] == '[') {
    std::size_t close = s.find(']', *p + 1);
    if (close == std::string_view::npos)
      return PE_UNTERMINATED_IPV6_ADDRESS;
    if (!is_valid_ipv6_address(s.data() + *p + 1, s.data() + close))
      return PE_INVALID_IPV6_ADDRESS;
    parts.host = std::string(s.substr(*p + 1, close - *p - 1));
    *p = close + 1;
    if (*p < s.size() && seps.find(s[*p]) == std::string_view::npos)
      return PE_INVALID_HOST_NAME;
    parts.ipv6_literal = true;
  } else {
    parts.host = std::string(take_until(s, p, seps));
  }
  if (parts.host.empty())
    return PE_INVALID_HOST_NAME;
  if (*p < s.size() && s[*p] == ':') {
    ++*p;
    std::string_view digits = take_until(s, p, seps.substr(1)); // ':' ends nothing now
    if (!digits.empty()) {
      long value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9')
          return PE_BAD_PORT_NUMBER;
        value = value * 10 + (c - '0');
        if (value > 65535)
          return PE_BAD_PORT_NUMBER;
      }
      parts.port = static_cast<int>(value);
    }
  }
  return PE_NO_ERROR;
}

// Path, params, query and fragment from *p on, as far as the scheme has
// them; seps end the path.
void split_resource(std::string_view s, std::size_t *p, std::string_view seps, int flags,
                    url_parts &parts)
{
  if (*p < s.size() && s[*p] == '/') {
    ++*p;
    parts.path = std::string(take_until(s, p, seps));
  }
  if ((flags & scheme_flag_params) && *p < s.size() && s[*p] == ';') {
    ++*p;
    parts.params = std::string(take_until(s, p, "#"));
  }
  if ((flags & scheme_flag_query) && *p < s.size() && s[*p] == '?') {
    ++*p;
    parts.query = std::string(take_until(s, p, "#"));
  }
  if ((flags & scheme_flag_fragment) && *p < s.size() && s[*p] == '#') {
    parts.fragment = std::string(s.substr(*p + 1));
    *p = s.size();
  }
}

// "user" or "user:password", decoded.
url_parse_error split_user_info(std::string_view userinfo, std::optional<std::string> *user,
                                std::optional<std::string> *password)
{
  if (userinfo.empty())
    return PE_INVALID_USER_NAME;
  std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    *user = url_unescaped(userinfo);
    return PE_NO_ERROR;
  }
  if (colon == 0)
    return PE_INVALID_USER_NAME;
  *user = url_unescaped(userinfo.substr(0, colon));
  *password = url_unescaped(userinfo.substr(colon + 1));
  return PE_NO_ERROR;
}

bool host_chars_allowed_p(const std::string &host)
{
  for (char c : host)
    if (host_char_forbidden(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// A host name decoded, in its IDNA form when it is not ASCII, and in lower
// case; *modified tells whether it changed. IPv6 literals are only lowered.
url_parse_error normalise_host(std::string &host, bool ipv6_literal, iri *i, bool *modified)
{
  if (!ipv6_literal) {
    if (host.find('%') != std::string::npos) {
      url_unescape(host);
      *modified = true;
    }
    if (!host_chars_allowed_p(host))
      return PE_INVALID_HOST_NAME;
    // Only a non-ASCII name has an IDNA form; an ASCII one is taken as is.
    if (opt.iri && i && ascii::has_non_ascii(host)) {
      if (auto ascii = idn_encode(*i, host)) {
        host = std::move(*ascii);
        *modified = true;
        if (!host_chars_allowed_p(host))
          return PE_INVALID_HOST_NAME;
      }
    }
    // A name still holding other bytes (not text of its charset, refused by
    // IDNA, or IRI support off) could only go out raw in the Host header
    // and the lookup.
    if (ascii::has_non_ascii(host))
      return PE_INVALID_HOST_NAME;
  }
  for (char &c : host) {
    char lower = ascii::to_lower(c);
    if (lower != c) {
      c = lower;
      *modified = true;
    }
  }
  return PE_NO_ERROR;
}

} // namespace

url_parse_result url_parse(std::string_view text, iri *i, bool percent_encode)
{
  auto fail = [](url_parse_error code) { return url_parse_result{nullptr, code}; };

  scheme_type scheme = url_scheme(text);
  if (scheme == scheme_invalid)
    return fail(url_has_scheme(text) ? PE_UNSUPPORTED_SCHEME : PE_MISSING_SCHEME);
  std::string work = text_to_parse(text, scheme, i, percent_encode);

  const scheme_data &sd = supported_schemes[scheme];
  std::string seps = ":/";
  if (sd.flags & scheme_flag_params)
    seps += ';';
  if (sd.flags & scheme_flag_query)
    seps += '?';
  if (sd.flags & scheme_flag_fragment)
    seps += '#';
  url_parts parts;
  parts.port = sd.default_port;
  std::size_t p = std::strlen(sd.leading_string);
  if (url_parse_error e = split_authority(work, &p, seps, parts); e != PE_NO_ERROR)
    return fail(e);
  split_resource(work, &p, std::string_view(seps).substr(2), sd.flags, parts);
  if (p != work.size()) {
    std::fprintf(stderr, "%s: url_parse: text left after parsing %s\n",
                 exec_name ? exec_name : "kelm", work.c_str());
    std::abort();
  }

  std::optional<std::string> user, password;
  if (parts.userinfo)
    if (url_parse_error e = split_user_info(*parts.userinfo, &user, &password); e != PE_NO_ERROR)
      return fail(e);
  bool host_modified = false;
  if (url_parse_error e = normalise_host(parts.host, parts.ipv6_literal, i, &host_modified);
      e != PE_NO_ERROR)
    return fail(e);

  auto u = std::make_unique<url>();
  u->scheme = scheme;
  u->host = std::move(parts.host);
  u->port = parts.port;
  u->path = std::move(parts.path);
  bool path_modified = path_simplify(scheme, u->path);
  split_path(*u);
  u->params = std::move(parts.params);
  u->query = std::move(parts.query);
  u->fragment = std::move(parts.fragment);
  u->user = std::move(user);
  u->password = std::move(password);

  if (opt.iri || path_modified || u->fragment || host_modified || u->path.empty())
    u->text = url_string(*u, url_auth_show);
  else
    u->text = std::move(work);
  return {std::move(u), PE_NO_ERROR};
}

namespace {

// Control characters and spaces are escaped wherever a path, params or
// query goes out: a URL parsed without re-encoding (a link from a document)
// may hold them raw, and in a request line they would end the target or
// start a new header line.
void append_request_safe(std::string &out, std::string_view s)
{
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f)
      ascii::append_percent_escape(out, static_cast<char>(c));
    else
      out += ch;
  }
}

} // namespace

std::string url_full_path(const url &u)
{
  std::string out = "/";
  append_request_safe(out, u.path);
  if (u.params) {
    out += ';';
    append_request_safe(out, *u.params);
  }
  if (u.query) {
    out += '?';
    append_request_safe(out, *u.query);
  }
  return out;
}

std::string url_string(const url &u, url_auth_mode mode)
{
  std::string out;
  const scheme_data &sd = supported_schemes[u.scheme < scheme_invalid ? u.scheme : scheme_http];
  out += sd.leading_string;
  // Besides the unsafe characters, the characters that end the user
  // information are escaped, so the text parses back to the same parts.
  constexpr std::string_view userinfo_enders = "/?#;";
  if (u.user && mode != url_auth_hide) {
    out += escape_with(*u.user, urlchr_unsafe, userinfo_enders);
    if (u.password) {
      out += ':';
      if (mode == url_auth_hide_password)
        out += "*password*";
      else
        out += escape_with(*u.password, urlchr_unsafe, userinfo_enders);
    }
    out += '@';
  }
  // ";" ends an FTP host: escaped so that the text parses back the same.
  std::string host = escape_with(u.host, urlchr_unsafe, ";");
  for (std::size_t k = 0; (k = host.find("%3A", k)) != std::string::npos;)
    host.replace(k, 3, ":");
  if (host.find(':') != std::string::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  if (u.port != sd.default_port) {
    out += ':';
    out += std::to_string(u.port);
  }
  out += url_full_path(u);
  return out;
}

std::string shown_url(std::string_view text)
{
  // Only user information can hold a password.
  if (text.find('@') == std::string_view::npos)
    return std::string(text);
  std::unique_ptr<url> u = url_parse(text, nullptr, false).url;
  if (!u) // a relative reference, or a text that does not parse
    return mask_url_password(text);
  return u->password ? url_string(*u, url_auth_hide_password) : std::string(text);
}

namespace {

void rebuild_path(url &u)
{
  std::string dir = url_escape_unsafe_and_reserved(u.dir);
  for (std::size_t k = 0; (k = dir.find("%2F", k)) != std::string::npos;)
    dir.replace(k, 3, "/");
  std::string file = url_escape_unsafe_and_reserved(u.file);
  u.path = dir.empty() ? file : dir + "/" + file;
  u.text = url_string(u, url_auth_show);
}

} // namespace

void url_set_dir(url &u, std::string_view dir)
{
  u.dir = std::string(dir);
  rebuild_path(u);
}

void url_set_file(url &u, std::string_view file)
{
  u.file = std::string(file);
  rebuild_path(u);
}

// ---------------------------------------------------------------------------
// Local file names

namespace {

// Windows refuses these names for files and directories, with or without
// an extension, in any case.
bool windows_device_name_p(std::string_view elem)
{
  std::string_view stem = elem.substr(0, elem.find('.'));
  for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"})
    if (ascii::equal_nocase(stem, dev))
      return true;
  return stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9' &&
         (ascii::equal_nocase(stem.substr(0, 3), "COM") ||
          ascii::equal_nocase(stem.substr(0, 3), "LPT"));
}

// Escapes what Windows refuses in a whole element (not in any single
// character): a device name gets its first character escaped, a trailing
// dot or space is escaped.
void escape_windows_element(std::string &dest, std::size_t start)
{
  if (dest.size() == start)
    return;
  std::string_view elem = std::string_view(dest).substr(start);
  if (windows_device_name_p(elem)) {
    auto c = static_cast<unsigned char>(dest[start]);
    std::string esc;
    ascii::append_percent_escape(esc, static_cast<char>(c));
    dest.replace(start, 1, esc);
  }
  char last = dest.back();
  if (last == '.' || last == ' ') {
    dest.pop_back();
    ascii::append_percent_escape(dest, last);
  }
}

// Whether local names are in UTF-8: the localencoding setting (the
// locale's charset unless given) names it.
bool local_charset_utf8_p()
{
  return opt.localencoding && (ascii::equal_nocase(*opt.localencoding, "UTF-8") ||
                               ascii::equal_nocase(*opt.localencoding, "UTF8"));
}

// The length of the multibyte UTF-8 character at name[i] that a file name
// may hold as it is, or 0: its bytes 0x80-0x9F are no control characters.
// The C1 controls themselves (U+0080 to U+009F) are.
std::size_t utf8_character_length(std::string_view name, std::size_t i)
{
  if (static_cast<unsigned char>(name[i]) < 0x80)
    return 0;
  const std::size_t n = ascii::utf8_sequence_length(name, i);
  if (n == 2 && static_cast<unsigned char>(name[i]) == 0xc2 &&
      static_cast<unsigned char>(name[i + 1]) < 0xa0)
    return 0;
  return n;
}

} // namespace

void append_uri_pathel(const char *b, const char *e, bool escaped, std::string &dest)
{
  std::string elem(b, e);
  if (escaped)
    url_unescape(elem);
  std::size_t start = dest.size();
  if (elem == "..") {
    dest += "%2E%2E";
  } else {
    int mask = opt.restrict_os == restrict_windows ? filechr_not_windows : filechr_not_unix;
    if (opt.restrict_control)
      mask |= filechr_control;
    const bool keep_utf8 = !opt.restrict_nonascii && (mask & filechr_control) &&
                           ascii::has_non_ascii(elem) &&
                           (local_charset_utf8_p() || ascii::valid_utf8_p(elem));
    dest.reserve(dest.size() + elem.size());
    for (std::size_t i = 0; i < elem.size();) {
      if (std::size_t n = keep_utf8 ? utf8_character_length(elem, i) : 0) {
        dest.append(elem, i, n);
        i += n;
        continue;
      }
      auto c = static_cast<unsigned char>(elem[i++]);
      if ((filechr_table.v[c] & mask) || (opt.restrict_nonascii && c > 127))
        ascii::append_percent_escape(dest, static_cast<char>(c));
      else
        dest += static_cast<char>(c);
    }
    if (opt.restrict_os == restrict_windows)
      escape_windows_element(dest, start);
  }
  if (opt.restrict_case == restrict_lowercase) {
    for (std::size_t k = start; k < dest.size(); ++k)
      dest[k] = ascii::to_lower(dest[k]);
  } else if (opt.restrict_case == restrict_uppercase) {
    for (std::size_t k = start; k < dest.size(); ++k)
      dest[k] = ascii::to_upper(dest[k]);
  }
}

void append_dir_structure(const url &u, std::string &dest)
{
  std::string_view path(u.path);
  int cut = opt.cutdirs;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos)
      break; // the last element is the file
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (cut > 0) {
      --cut;
      continue;
    }
    if (elem.empty())
      continue;
    if (!dest.empty())
      dest += '/';
    append_uri_pathel(elem.data(), elem.data() + elem.size(), true, dest);
  }
}

namespace {

// Longest extension kept when a name is shortened: a longer "extension" is
// just a part of the name after a dot.
constexpr std::size_t kMaxKeptExtension = 32;

// The length of name cut to at most limit bytes without splitting a UTF-8
// sequence or a %XX escape.
std::size_t boundary_at_or_before(std::string_view name, std::size_t limit)
{
  std::size_t n = std::min(limit, name.size());
  if (n == name.size())
    return n;
  // Back over continuation bytes to the lead byte of the split character.
  std::size_t k = n;
  while (k > 0 && n - k < 4 && (static_cast<unsigned char>(name[k]) & 0xC0) == 0x80)
    --k;
  if (k < n && (static_cast<unsigned char>(name[k]) & 0xC0) == 0xC0)
    n = k;
  for (std::size_t back = 1; back <= 2 && back <= n; ++back)
    if (name[n - back] == '%') {
      n -= back;
      break;
    }
  return n;
}

// Cuts a quoted file part to limit bytes on a character boundary, keeping
// its extension, and not ending in a dot or space under the Windows rules.
void shorten_file_part(std::string &name, std::size_t limit)
{
  std::size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension &&
      name.size() - dot < limit / 2)
    ext = name.substr(dot);
  std::size_t keep = boundary_at_or_before(name, limit - ext.size());
  if (opt.restrict_os == restrict_windows)
    while (keep > 1 && (name[keep - 1] == '.' || name[keep - 1] == ' '))
      --keep;
  name.resize(keep);
  name += ext;
}

// ---- Names that must be told apart

// The hash that tells apart names which would otherwise be one: 8 hex
// digits after a "~", stable from run to run (FNV-1a of the whole URL).
constexpr std::size_t kNameHashLength = 9;

std::string url_name_hash(std::string_view text)
{
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  char out[16];
  std::snprintf(out, sizeof out, "~%08x", static_cast<unsigned>((h >> 32) ^ h));
  return out;
}

// Where the hash goes in a file part: before a short extension of letters
// and digits (".html", ".png"), so that the type still shows; else at the
// end.
std::size_t name_hash_position(std::string_view name)
{
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtension)
    return name.size();
  for (char c : name.substr(dot + 1))
    if (!ascii::is_digit(c) && !(ascii::to_lower(c) >= 'a' && ascii::to_lower(c) <= 'z'))
      return name.size();
  return dot;
}

void add_name_hash(std::string &name, const url &u)
{
  name.insert(name_hash_position(name), url_name_hash(u.text));
}

// Local names whose file part quoting changed, or in which a "%" was kept
// as it was, with that part as the URL gave it: two parts that differ can
// quote alike ("a/b" and "a%2Fb" both give "a%2Fb"), and the later of them
// then gets the hash of its URL. Past the bound such names always get it.
constexpr std::size_t kQuotedNamesMax = 200000;

// Owner of those names: every worker names files against the same table,
// under its lock.
struct quoted_names_table {
  std::mutex lock;
  hash_map<std::string, std::string> names;
};

quoted_names_table &quoted_names()
{
  static quoted_names_table table;
  return table;
}

// The full name, made distinct from a name another file part quoted to in
// this run.
void keep_quoted_name_distinct(std::string &full, std::size_t file_start,
                               const std::string &unquoted, const url &u)
{
  const std::string_view quoted = std::string_view(full).substr(file_start);
  if (quoted == unquoted && unquoted.find('%') == std::string::npos)
    return;
  quoted_names_table &table = quoted_names();
  std::unique_lock held(table.lock);
  hash_map<std::string, std::string> &names = table.names;
  if (const std::string *before = names.get(full.c_str())) {
    if (*before == unquoted)
      return;
  } else if (static_cast<std::size_t>(names.count()) < kQuotedNamesMax) {
    names.put(full, unquoted);
    return;
  }
  held.unlock();
  std::string part(quoted);
  add_name_hash(part, u);
  full.resize(file_start);
  full += part;
}

} // namespace

std::string url_file_name(const url &u, std::optional<std::string_view> replaced_filename)
{
  return url_file_name(u, replaced_filename, opt.timestamping);
}

std::string url_file_name(const url &u, std::optional<std::string_view> replaced_filename,
                          bool timestamping)
{
  std::string fnres;
  if (opt.dirprefix)
    fnres = *opt.dirprefix;

  if (opt.dirstruct) {
    if (opt.protocoldirectories) {
      if (!fnres.empty())
        fnres += '/';
      const scheme_data &sd = supported_schemes[u.scheme < scheme_invalid ? u.scheme : scheme_http];
      fnres += sd.name;
    }
    if (opt.addhostdir) {
      if (!fnres.empty())
        fnres += '/';
      // The host is quoted like any other element: a name can never become
      // absolute or climb out through it.
      append_uri_pathel(u.host.data(), u.host.data() + u.host.size(), false, fnres);
      if (u.port != scheme_default_port(u.scheme)) {
        fnres += opt.restrict_os == restrict_windows ? '+' : ':';
        fnres += std::to_string(u.port);
      }
    }
    append_dir_structure(u, fnres);
  }

  std::string fname;
  // An empty announced name would name the directory itself.
  if (replaced_filename && !replaced_filename->empty()) {
    fname = std::string(*replaced_filename);
  } else {
    if (!u.file.empty())
      fname = u.file;
    else
      fname = opt.defaultpage ? *opt.defaultpage : "index.html";
    if (u.query) {
      fname += opt.restrict_os == restrict_windows ? '@' : '?';
      fname += *u.query;
    }
  }
  std::string temp;
  append_uri_pathel(fname.data(), fname.data() + fname.size(), false, temp);

  long max_length = get_max_length(fnres.c_str(), static_cast<int>(fnres.size()), _PC_NAME_MAX);
  max_length -= kFileNameSuffixReserve;
  if (max_length > 0 && temp.size() > static_cast<std::size_t>(max_length)) {
    logprintf(log_normal, _("The name is too long, %lu chars total.\n"),
              static_cast<unsigned long>(temp.size()));
    logprintf(log_normal, _("Trying to shorten...\n"));
    // Names shortened alike stay apart by the hash of their URLs.
    if (static_cast<std::size_t>(max_length) > 2 * kNameHashLength) {
      shorten_file_part(temp, static_cast<std::size_t>(max_length) - kNameHashLength);
      add_name_hash(temp, u);
    } else {
      shorten_file_part(temp, static_cast<std::size_t>(max_length));
    }
    logprintf(log_normal, _("New name is %s.\n"), quote(temp));
  }

  if (!fnres.empty())
    fnres += '/';
  const std::size_t file_start = fnres.size();
  fnres += temp;
  keep_quoted_name_distinct(fnres, file_start, fname, u);

  bool keep_name = opt.noclobber || opt.alwaysrest || timestamping || opt.dirstruct ||
                   opt.outputdocument || opt.backups != 0;
  if (!keep_name) {
    return unique_name(fnres.c_str(), true);
  }
  struct stat st;
  if (stat(fnres.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return unique_name(fnres.c_str(), true);
  return fnres;
}

// ---------------------------------------------------------------------------
// Directories and symbolic links

namespace {

// Steps allowed while resolving a name whose symbolic links may dangle;
// bounds link chains and loops.
constexpr int kMaxResolveSteps = 256;

std::string parent_of(const std::string &path)
{
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// The canonical absolute form of path, following every symbolic link as
// far as it goes; the part that does not exist is appended lexically.
std::optional<std::string> resolve_loose(std::string path, int &steps)
{
  if (++steps > kMaxResolveSteps)
    return std::nullopt;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf))
    return std::string(buf);
  if (errno != ENOENT)
    return std::nullopt;
  std::string parent = parent_of(path);
  std::size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
      return std::nullopt;
    target[n] = '\0';
    if (target[0] == '/')
      return resolve_loose(target, steps);
    auto pr = resolve_loose(parent, steps);
    if (!pr)
      return std::nullopt;
    return resolve_loose(*pr + "/" + target, steps);
  }
  auto pr = resolve_loose(parent, steps);
  if (!pr)
    return std::nullopt;
  if (last.empty() || last == ".")
    return pr;
  if (last == "..")
    return parent_of(*pr);
  return (*pr == "/" ? std::string() : *pr) + "/" + last;
}

bool inside(const std::string &root, const std::string &p)
{
  if (root == "/")
    return true;
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                       p[root.size()] == '/');
}

// The download directory a local name lies in, and the name below it.
struct rooted_name {
  std::string root;      // the dirprefix when the name lies under it, else "."
  std::string_view rest; // the name below root
  bool users_own = false; // an absolute name outside the dirprefix: the user's
};

rooted_name split_download_root(std::string_view name)
{
  std::string_view prefix;
  if (opt.dirprefix)
    prefix = *opt.dirprefix;
  while (prefix.size() > 1 && prefix.back() == '/')
    prefix.remove_suffix(1);
  if (!prefix.empty() && name.substr(0, prefix.size()) == prefix &&
      (name.size() == prefix.size() || name[prefix.size()] == '/' || prefix == "/"))
    return {std::string(prefix), name.substr(prefix.size())};
  return {".", name, !name.empty() && name[0] == '/'};
}

// The real path of a download directory, or nullopt when it has none.
std::optional<std::string> real_root(const std::string &root)
{
  char buf[PATH_MAX];
  if (!realpath(root.c_str(), buf))
    return std::nullopt;
  return std::string(buf);
}

// The first component of name (below the download directory) that is a
// symbolic link leading outside it, or nullopt. The download directory is
// the dirprefix when name lies under it, else the current directory; an
// absolute name outside the dirprefix was given by the user and is trusted.
std::optional<std::string> escaping_component(std::string_view name)
{
  rooted_name split = split_download_root(name);
  if (split.users_own)
    return std::nullopt;
  const std::string &root = split.root;
  std::string_view rest = split.rest;
  // The root's real path is needed only when a link is met, which is rare:
  // working it out for every file costs a system call per directory level.
  std::optional<std::string> root_real;
  std::string cur = root;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos)
      slash = rest.size();
    std::string_view comp = rest.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == ".")
      continue;
    cur += '/';
    cur += comp;
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0)
      return std::nullopt; // the rest will be created by us
    if (S_ISLNK(st.st_mode)) {
      if (!root_real) {
        root_real = real_root(root);
        if (!root_real)
          return cur;
      }
      int steps = 0;
      auto real = resolve_loose(cur, steps);
      if (!real || !inside(*root_real, *real))
        return cur;
    }
  }
  return std::nullopt;
}

// The first existing component of dir (dir itself included) that is not
// a directory, or nullopt.
std::optional<std::string> non_directory_in_way(const std::string &dir)
{
  std::size_t pos = (!dir.empty() && dir[0] == '/') ? 1 : 0;
  for (;;) {
    std::size_t slash = dir.find('/', pos);
    std::string prefix = dir.substr(0, slash);
    struct stat st;
    if (!prefix.empty() && stat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return prefix;
    if (slash == std::string::npos)
      return std::nullopt;
    pos = slash + 1;
  }
}

} // namespace

bool local_name_escapes_p(std::string_view name)
{
  return escaping_component(name).has_value();
}

bool link_target_escapes_p(std::string_view link_name, std::string_view target)
{
  // An absolute target names the local machine's files, whatever the server
  // meant by it.
  if (target.empty() || target[0] == '/')
    return true;
  rooted_name split = split_download_root(link_name);
  std::optional<std::string> root = real_root(split.root);
  if (!root)
    return true;
  int steps = 0;
  std::optional<std::string> dir = resolve_loose(parent_of(std::string(link_name)), steps);
  if (!dir || !inside(*root, *dir))
    return true;
  std::optional<std::string> resolved = resolve_loose(*dir + "/" + std::string(target), steps);
  return !resolved || !inside(*root, *resolved);
}

int remove_link(const char *name)
{
  struct stat st {};
  if (lstat(name, &st) != 0 || !S_ISLNK(st.st_mode))
    return 0;
  DEBUGP(("Unlinking %s (symlink).\n", name));
  int result = unlink(name);
  if (result != 0)
    logprintf(log_detail, _("Failed to unlink symlink %s: %s\n"), quote(name),
              std::strerror(errno));
  return result;
}

FILE *open_local_file(const std::string &name, bool append, bool exclusive_only, int *err)
{
  const int nofollow = O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (append) {
    fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | nofollow, 0666);
  } else {
    struct stat st {};
    // A link planted where the file goes is replaced, not written through.
    if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      (void)remove_link(name.c_str());
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | nofollow, 0666);
    if (fd < 0 && errno == EEXIST && !exclusive_only)
      fd = open(name.c_str(), O_WRONLY | O_TRUNC | nofollow);
  }
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  FILE *fp = fdopen(fd, append ? "ab" : "wb");
  if (!fp) {
    *err = errno;
    close(fd);
  }
  return fp;
}

int mkalldirs(std::string_view path)
{
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0)
    return 0;
  std::string dir(path.substr(0, slash));

  if (auto link = escaping_component(dir)) {
    logprintf(log_normal, _("Refusing to follow symbolic link %s out of the download directory.\n"),
              quote(*link));
    errno = ELOOP;
    return -1;
  }

  // A file standing where a directory must go is the user's data: it is
  // never removed to make room, the name just cannot be saved.
  if (auto blocker = non_directory_in_way(dir)) {
    logprintf(log_normal, _("Cannot create directory %s: the file %s is in the way.\n"),
              quote_n(0, dir), quote_n(1, *blocker));
    errno = ENOTDIR;
    return -1;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) == 0)
    return 0;
  int res = make_directory(dir.c_str());
  if (res < 0)
    logprintf(log_normal, "%s: %s\n", dir.c_str(), std::strerror(errno));
  return res;
}

bool is_robots_txt_url(std::string_view url)
{
  const std::string robots = uri_merge(url, "/robots.txt");
  return are_urls_equal(url, robots);
}

namespace {

struct max_length_answer {
  int name = 0;
  long value = 0;
};

// Directories whose answers are kept; past this the cache starts over.
constexpr int max_length_answers = 1024;

// Owner of the kept answers, shared by the workers under its lock (never
// held while the file system is asked).
struct max_length_cache {
  std::mutex lock;
  hash_map<std::string, max_length_answer> answers;
};

max_length_cache &max_length_answers_kept()
{
  static max_length_cache cache;
  return cache;
}

} // namespace

long get_max_length(const char *path, int length, int name)
{
  std::string p(path, std::min(std::strlen(path), static_cast<std::size_t>(std::max(length, 0))));
  // Every file of a directory gets the same answer, and a crawl comes back
  // to its directories in no particular order: each directory's answer is
  // kept rather than asked of the file system per file.
  max_length_cache &cache = max_length_answers_kept();
  {
    std::lock_guard held(cache.lock);
    if (const max_length_answer *a = cache.answers.get(p.c_str()); a && a->name == name)
      return a->value;
  }
  const std::string asked = p;
  long ret;
  for (;;) {
    errno = 0;
    ret = pathconf(p.empty() ? "." : p.c_str(), name);
    if (!(ret < 0 && (errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR)))
      break;
    // Not there yet (it may be created), too long to be asked about, or
    // below a file that is in the way (creating it fails later with its
    // own message): ask its parent.
    if (p.empty() || p == "/")
      break;
    std::size_t slash = p.rfind('/');
    if (slash == 0)
      p.resize(1);
    else if (slash != std::string::npos)
      p.resize(slash);
    else
      p.clear();
  }
  if (ret < 0) {
    if (errno != 0)
      logprintf(log_normal,
                _("Cannot tell the longest file name allowed in %s (%s); "
                  "names are not shortened.\n"),
                quote(p.empty() ? "." : p), std::strerror(errno));
    return 0;
  }
  std::lock_guard held(cache.lock);
  if (cache.answers.count() >= max_length_answers)
    cache.answers.clear();
  cache.answers.put(asked, max_length_answer{name, ret});
  return ret;
}
