// URL parsing, printing, escaping, merging and local file names.
#include "url.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "init.h"

namespace {

// Gives a test default options and puts the old ones back when it goes out of scope, also when a
// failed ASSERT returns early.
struct opt_guard {
  // The member initializer runs before the constructor's body, so the copy is taken before the
  // options are overwritten.
  options saved = startup_options();
  opt_guard()
  {
    startup_options() = options{};
    startup_options().restrict_control = true;
  }
  ~opt_guard() { startup_options() = saved; }
};

std::string opt_str(const std::optional<std::string> &s)
{
  return s ? *s : "<null>";
}

// ---- parsing ----

struct parse_case {
  const char *input;
  scheme_type scheme;
  const char *host;
  int port;
  const char *path;
  const char *params, *query, *fragment, *user, *password; // "<null>" for none
  const char *dir, *file, *text;
};

constexpr const char *N = "<null>";

// The schemes split differently: ";x" stays in an HTTP path but ";type=i" becomes params for FTP,
// and "?" starts a query for HTTP but is an ordinary path character for FTP. A fragment is stored
// yet left out of the text. An empty port as in "h:/x" means the default 80, while the text keeps
// the colon. Ports 0 and 65535 are both accepted.
const parse_case parse_cases[] = {
    {"HTTP://MyHost/a", scheme_http, "myhost", 80, "a", N, N, N, N, N, "", "a", "http://myhost/a"},
    {"http://h", scheme_http, "h", 80, "", N, N, N, N, N, "", "", "http://h/"},
    {"http://h:/x", scheme_http, "h", 80, "x", N, N, N, N, N, "", "x", "http://h:/x"},
    {"http://h:65535/", scheme_http, "h", 65535, "", N, N, N, N, N, "", "", "http://h:65535/"},
    {"http://h:0/", scheme_http, "h", 0, "", N, N, N, N, N, "", "", "http://h:0/"},
    {"https://h/", scheme_https, "h", 443, "", N, N, N, N, N, "", "", "https://h/"},
    {"ftp://u:p@h:2121/d/f;type=i", scheme_ftp, "h", 2121, "d/f", "type=i", N, N, "u", "p", "d",
     "f", "ftp://u:p@h:2121/d/f;type=i"},
    {"http://[::1]:81/", scheme_http, "::1", 81, "", N, N, N, N, N, "", "", "http://[::1]:81/"},
    {"http://[::1]", scheme_http, "::1", 80, "", N, N, N, N, N, "", "", "http://[::1]/"},
    {"http://u:@h/", scheme_http, "h", 80, "", N, N, N, "u", "", "", "", "http://u:@h/"},
    {"http://u%40x:p%3Aq@h/", scheme_http, "h", 80, "", N, N, N, "u@x", "p:q", "", "",
     "http://u%40x:p%3Aq@h/"},
    {"http://h/p;x?q#f", scheme_http, "h", 80, "p;x", N, "q", "f", N, N, "", "p;x",
     "http://h/p;x?q"},
    {"ftp://h/a?b;type=i", scheme_ftp, "h", 21, "a?b", "type=i", N, N, N, N, "", "a?b",
     "ftp://h/a?b;type=i"},
    {"http://h/a%2Fb", scheme_http, "h", 80, "a%2Fb", N, N, N, N, N, "", "a/b", "http://h/a%2Fb"},
    {"http://h?q", scheme_http, "h", 80, "", N, "q", N, N, N, "", "", "http://h/?q"},
    {"http://h/a/./b/../c", scheme_http, "h", 80, "a/c", N, N, N, N, N, "a", "c", "http://h/a/c"},
    {"http://h/x y", scheme_http, "h", 80, "x%20y", N, N, N, N, N, "", "x y", "http://h/x%20y"},
    // Host case is folded after unescaping.
    {"http://evil.com%2F@good.com/", scheme_http, "good.com", 80, "", N, N, N, "evil.com/", N,
     "", "", "http://evil.com%2F@good.com/"},
    {"ftp://a%3Bb/x", scheme_ftp, "a;b", 21, "x", N, N, N, N, N, "", "x", "ftp://a%3Bb/x"},
    {"http://%41b.example/", scheme_http, "ab.example", 80, "", N, N, N, N, N, "", "",
     "http://ab.example/"},
    {"http://h/%7Ex/", scheme_http, "h", 80, "%7Ex/", N, N, N, N, N, "~x", "", "http://h/%7Ex/"},

};

struct error_case {
  const char *input;
  url_parse_error error;
};

// 65536 is the first port too large, and the twenty-digit one must be refused rather than wrap
// around to a valid number. An escaped delimiter in a host is refused because decoding changes the
// meaning: "a%2Fb" would turn into "a/b", and "a%2525b" into "a%25b", which still holds an escape.
const error_case error_cases[] = {
    {"http://h:65536/", PE_BAD_PORT_NUMBER},
    {"http://h:8x/", PE_BAD_PORT_NUMBER},
    {"http://h:99999999999999999999/", PE_BAD_PORT_NUMBER},
    {"http:///x", PE_INVALID_HOST_NAME},
    {"http://[::1]x/", PE_INVALID_HOST_NAME},
    {"http://[::1", PE_UNTERMINATED_IPV6_ADDRESS},
    {"http://[zz]/", PE_INVALID_IPV6_ADDRESS},
    {"http://@h/", PE_INVALID_USER_NAME},
    {"http://:p@h/", PE_INVALID_USER_NAME},
    {"mailto:x", PE_UNSUPPORTED_SCHEME},
    {"h/x", PE_MISSING_SCHEME},
    {"", PE_MISSING_SCHEME},
    // Hosts that would mean something else once unescaped.
    {"http://a%2Fb/", PE_INVALID_HOST_NAME},
    {"http://a@b@c/", PE_INVALID_HOST_NAME},
    {"http://a%40b/", PE_INVALID_HOST_NAME},
    {"http://a%3Ab/", PE_INVALID_HOST_NAME},
    {"http://a%3fb/", PE_INVALID_HOST_NAME},
    {"http://a%23b/", PE_INVALID_HOST_NAME},
    {"http://a%5Cb/", PE_INVALID_HOST_NAME},
    {"http://a%20b/", PE_INVALID_HOST_NAME},
    {"http://a%0Ab/", PE_INVALID_HOST_NAME},
    {"http://a%00b/", PE_INVALID_HOST_NAME},
    {"http://a%2525b/", PE_INVALID_HOST_NAME},
    {"http://a b/", PE_INVALID_HOST_NAME},
    {"http://a\\b/", PE_INVALID_HOST_NAME},
};

TEST(Url, ParseErrors)
{
  opt_guard g;
  for (const auto &c : error_cases) {
    // With true the parser escapes unsuitable characters itself, yet that must not rescue a host
    // such as "a b".
    url_parse_result r = url_parse(c.input, nullptr, true);
    // A failure is told by both members together: no URL, and the reason in error.
    EXPECT_EQ(r.url, nullptr) << c.input;
    EXPECT_EQ(r.error, c.error) << c.input;
  }
}

// Makes each table row a test of its own, so a fatal failure in one row does not keep the others
// from running.
class UrlParse : public testing::TestWithParam<parse_case> {};

TEST_P(UrlParse, Fields)
{
  opt_guard g;
  const parse_case &c = GetParam();
  url_parse_result r = url_parse(c.input, nullptr, true);
  // Fatal, because the lines below dereference the pointer. The message turns the error code into
  // readable text.
  ASSERT_NE(r.url, nullptr) << url_error(c.input, r.error);
  EXPECT_EQ(r.error, PE_NO_ERROR);
  // The result owns the URL, so it is moved out and r.url is empty from here on.
  std::unique_ptr<url> u = std::move(r.url);
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(opt_str(u->params), c.params);
  EXPECT_EQ(opt_str(u->query), c.query);
  EXPECT_EQ(opt_str(u->fragment), c.fragment);
  EXPECT_EQ(opt_str(u->user), c.user);
  EXPECT_EQ(opt_str(u->password), c.password);
  EXPECT_EQ(u->dir, c.dir);
  EXPECT_EQ(u->file, c.file);
  EXPECT_EQ(u->text, c.text);
  // What url_string writes parses back to the same parts.
  auto again = url_parse(url_string(*u, url_auth_show), nullptr, false).url;
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->host, u->host);
  EXPECT_EQ(again->port, u->port);
  EXPECT_EQ(again->path, u->path);
  EXPECT_EQ(again->user, u->user);
  EXPECT_EQ(again->password, u->password);
}

INSTANTIATE_TEST_SUITE_P(Table, UrlParse, testing::ValuesIn(parse_cases));

TEST(Url, ErrorMessages)
{
  // The same code gives two messages: "mailto" is an unknown scheme, while "https" is a known one
  // and so is reported as not compiled in, whatever its letter case.
  struct {
    const char *text;
    url_parse_error code;
    std::string want;
  } cases[] = {
      {"x", PE_NO_ERROR, "No error"},
      {"mailto:x", PE_UNSUPPORTED_SCHEME, "Unsupported scheme "},
      {"h/x", PE_MISSING_SCHEME, "Scheme missing"},
      {"x", PE_INVALID_HOST_NAME, "Invalid host name"},
      {"x", PE_BAD_PORT_NUMBER, "Bad port number"},
      {"x", PE_INVALID_USER_NAME, "Invalid user name"},
      {"x", PE_UNTERMINATED_IPV6_ADDRESS, "Unterminated IPv6 numeric address"},
      {"x", PE_IPV6_NOT_SUPPORTED, "IPv6 addresses not supported"},
      {"x", PE_INVALID_IPV6_ADDRESS, "Invalid IPv6 numeric address"},
      {"HTTPS://h/", PE_UNSUPPORTED_SCHEME, "HTTPS support not compiled in"},
  };
  for (const auto &c : cases) {
    std::string msg = url_error(c.text, c.code);
    // Compares just the beginning, since a message may go on with details such as the scheme's
    // name.
    EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << c.code;
  }
  std::string unsupported = url_error("mailto:x", PE_UNSUPPORTED_SCHEME);
  EXPECT_NE(unsupported.find("mailto"), std::string::npos);
  // The scheme is named without the rest of the URL.
  EXPECT_EQ(unsupported.find(":x"), std::string::npos);
}

TEST(Url, DisabledSchemeIsReportedAsNotCompiledIn)
{
  opt_guard g;
  // The scheme table is shared by all tests. The entry is copied here and written back at the end,
  // or later tests could no longer parse https URLs.
  scheme_data saved = supported_schemes[scheme_https];
  scheme_disable(scheme_https);
  url_parse_result r = url_parse("https://h/", nullptr, true);
  EXPECT_EQ(r.url, nullptr);
  EXPECT_EQ(r.error, PE_UNSUPPORTED_SCHEME);
  EXPECT_EQ(url_error("https://h/", r.error), "HTTPS support not compiled in");
  EXPECT_FALSE(url_valid_scheme("https://h/"));
  // Disabling one scheme leaves the others valid, and the letter case of the scheme does not
  // matter.
  EXPECT_TRUE(url_valid_scheme("HTTP://h/"));
  supported_schemes[scheme_https] = saved;
}

TEST(Url, StringModes)
{
  opt_guard g;
  auto u = url_parse("http://us%20er:pa%2Fss@h:8080/p?q#f", nullptr, true).url;
  ASSERT_NE(u, nullptr);
  // The fields hold decoded text and printing escapes it again: "us%20er" is stored as "us er" and
  // printed as "us%20er". A "/" in the password must return as "%2F", or it would end the host
  // part.
  EXPECT_EQ(*u->user, "us er");
  EXPECT_EQ(*u->password, "pa/ss");
  EXPECT_EQ(url_string(*u, url_auth_show), "http://us%20er:pa%2Fss@h:8080/p?q");
  // The mask replaces the password as literal text and is not escaped.
  EXPECT_EQ(url_string(*u, url_auth_hide_password), "http://us%20er:*password*@h:8080/p?q");
  // Here the whole user part goes, including the "@".
  EXPECT_EQ(url_string(*u, url_auth_hide), "http://h:8080/p?q");
  EXPECT_EQ(url_full_path(*u), "/p?q");

  auto f = url_parse("ftp://h/d/f;type=a", nullptr, true).url;
  ASSERT_NE(f, nullptr);
  // For FTP the params belong to the full path, with their semicolon.
  EXPECT_EQ(url_full_path(*f), "/d/f;type=a");

  // A user name without password prints no colon.
  auto v = url_parse("http://u@h/", nullptr, true).url;
  ASSERT_NE(v, nullptr);
  // Without a password there is nothing to mask, so no placeholder appears either.
  EXPECT_EQ(url_string(*v, url_auth_hide_password), "http://u@h/");
}

TEST(Url, RequestTargetNeverHoldsRawControls)
{
  opt_guard g;
  // Parsed without re-encoding, as links from documents are.
  auto u = url_parse("http://h/a b\r\nX-Evil: 1?q=\t1", nullptr, false).url;
  ASSERT_NE(u, nullptr);
  // The parsed path keeps the raw bytes, so the escaping has to happen on output.
  EXPECT_EQ(u->path, "a b\r\nX-Evil: 1");
  // A raw CR LF would end the request line and turn the rest into a header. Both are escaped here,
  // as are the spaces and the tab in the query; the colon may stay.
  EXPECT_EQ(url_full_path(*u), "/a%20b%0D%0AX-Evil:%201?q=%091");
  EXPECT_EQ(url_string(*u, url_auth_show), "http://h/a%20b%0D%0AX-Evil:%201?q=%091");
}

TEST(Url, SetDirAndFile)
{
  opt_guard g;
  auto u = url_parse("ftp://h/a/b", nullptr, true).url;
  ASSERT_NE(u, nullptr);
  // Takes unescaped text: the space is escaped, the "/" still separates directories, and the file
  // "b" is kept.
  url_set_dir(*u, "x y/z");
  EXPECT_EQ(u->path, "x%20y/z/b");
  // In a file name these characters are plain text. Left raw, they would start a query, a fragment
  // or params when the URL is parsed again.
  url_set_file(*u, "f?#;");
  EXPECT_EQ(u->path, "x%20y/z/f%3F%23%3B");
  EXPECT_EQ(u->text, "ftp://h/x%20y/z/f%3F%23%3B");
  // An empty directory takes its slash along, so the path is the bare file and does not begin with
  // "/".
  url_set_dir(*u, "");
  EXPECT_EQ(u->path, "f%3F%23%3B");
}

// ---- paths, merging, shorthands ----

TEST(Url, PathSimplify)
{
  // A ".." with nothing left to cancel is dropped for HTTP but kept for FTP. In the FTP row
  // "a/b/../../../c" two of them remove b and a, and the third stays, giving "../c". An empty
  // component counts as one: "a//b/.." loses just the b. Names like "..." and "..b" are ordinary.
  struct {
    scheme_type scheme;
    const char *in, *out;
    bool changed;
  } cases[] = {
      {scheme_http, "a/./b/../c", "a/c", true},
      {scheme_http, "a/.", "a/", true},
      {scheme_http, "../x", "x", true},
      {scheme_ftp, "../x", "../x", false},
      {scheme_ftp, "a/b/../../../c", "../c", true},
      {scheme_ftp, "../../a/..", "../../", true},
      {scheme_http, "a//b/..", "a//", true},
      {scheme_http, "a/b/c", "a/b/c", false},
      {scheme_http, "..", "", true},
      {scheme_http, ".", "", true},
      {scheme_http, "...", "...", false},
      {scheme_http, "a/..b/.c", "a/..b/.c", false},
      {scheme_http, "", "", false},
  };
  for (const auto &c : cases) {
    // path_simplify changes its argument in place, so each row works on a copy; the return value
    // tells whether anything changed.
    std::string p = c.in;
    EXPECT_EQ(path_simplify(c.scheme, p), c.changed) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }
}

TEST(Url, Merge)
{
  struct {
    const char *base, *link, *want;
  } cases[] = {
      {"http://h/a/b?q", "ftp://x/y", "ftp://x/y"}, // link with a scheme
      {"http://h/a/b?q", "", "http://h/a/b?q"},     // empty link
      {"http://h/a/b?q", "?z", "http://h/a/b?z"},   // query
      {"http://h/a/b?q#x", "#f", "http://h/a/b?q#f"},
      {"http://h/a/b?q", "//o/z", "http://o/z"}, // network path
      {"h/a", "//o/z", "//o/z"},
      {"http://h/a/b?q", "/z", "http://h/z"}, // absolute path
      {"http://h", "/z", "http://h/z"},
      {"a", "/z", "/z"},
      {"http://h/a/b?q/r", "c", "http://h/a/c"}, // relative path
      {"http://h", "c", "http://h/c"},
      {"http://h?x/y", "c", "http://h/c"},
      {"a", "c", "c"},
      {"ftp://h/d/f;type=a/b", "g", "ftp://h/d/g"},
      {"ftp://h/d/f?x/y", "g", "ftp://h/d/f?x/g"}, // "?" is a path character for FTP
  };
  for (const auto &c : cases)
    EXPECT_EQ(uri_merge(c.base, c.link), c.want) << c.base << " + " << c.link;
}

TEST(Url, ShorthandUrls)
{
  // What follows the colon decides: digits are a port and give HTTP, as in "h:81/x", while
  // anything else, even nothing, is an FTP path, as in "h:pub/x". A colon after the first slash
  // belongs to the path. Input with "://" or without a host is left alone.
  struct {
    const char *in;
    const char *want; // nullptr: not rewritten
  } cases[] = {
      {"h", "http://h"},       {"h:81", "http://h:81"},   {"h:81/x", "http://h:81/x"},
      {"h:pub/x", "ftp://h/pub/x"}, {"h:", "ftp://h/"},  {"h/a:b", "http://h/a:b"},
      {"/x", nullptr},         {":x", nullptr},           {"news://x", nullptr},
      {"http://h", nullptr},   {"FTP://h", nullptr},
  };
  for (const auto &c : cases) {
    auto r = rewrite_shorthand_url(c.in);
    if (c.want)
      EXPECT_EQ(r.value_or("<none>"), c.want) << c.in;
    else
      EXPECT_FALSE(r.has_value()) << c.in;
  }
}

TEST(Url, HasScheme)
{
  // This is a question of syntax, not of support: mailto passes although url_parse refuses it. A
  // scheme must not be empty or hold a space.
  EXPECT_TRUE(url_has_scheme("mailto:x"));
  EXPECT_TRUE(url_has_scheme("svn+ssh:x"));
  EXPECT_FALSE(url_has_scheme(":x"));
  EXPECT_FALSE(url_has_scheme("a b:x"));
  EXPECT_FALSE(url_has_scheme("abc"));
  // HTTP and HTTPS count as the same family; FTP does not belong to it.
  EXPECT_TRUE(schemes_are_similar_p(scheme_http, scheme_https));
  EXPECT_FALSE(schemes_are_similar_p(scheme_ftp, scheme_https));
  EXPECT_EQ(scheme_default_port(scheme_ftp), 21);
}

// ---- escaping ----

TEST(Url, Escaping)
{
  // A valid escape such as "%41" is kept as it is, while a "%" without two hex digits after it is
  // literal and becomes "%25". Running this over escaped text therefore does not escape it twice.
  EXPECT_EQ(reencode_escapes("a b%zz%41"), "a%20b%25zz%41");
  EXPECT_EQ(reencode_escapes("/?#[]:@;=&+$,%7e%"), "/?#[]:@;=&+$,%7e%25");
  EXPECT_EQ(reencode_escapes("\x01\xe9\x7f\"<>"), "%01%E9%7F%22%3C%3E");
  EXPECT_EQ(reencode_escapes("%4"), "%254");

  std::string s = "%41%00%4";
  // "%00" stays escaped, since a decoded NUL would end the name early wherever it is used as a C
  // string. The unfinished "%4" is left alone too.
  EXPECT_EQ(url_unescape(s), "A%00%4");
  std::string t = "%e9%C3%a9x%";
  // The result is raw bytes: "%e9" alone is not valid UTF-8 and is decoded all the same.
  EXPECT_EQ(url_unescape(t), "\xe9\xc3\xa9x%");
  std::string u = "a%20b%2";
  EXPECT_EQ(url_unescape(u), "a b%2");

  // Unlike reencode_escapes, this takes its input as raw text and escapes the "%" as well.
  EXPECT_EQ(url_escape("a b/c?%\xff"), "a%20b/c?%25%FF");
  // Escapes the delimiters too, which suits text that must stay a single component.
  EXPECT_EQ(url_escape_unsafe_and_reserved("a b/c?"), "a%20b%2Fc%3F");
}

TEST(Url, Equality)
{
  // An escape equals the character it stands for, as "%7E" and "~" do, except where the character
  // is a delimiter: "%2F" is not "/". The case of the hex digits, the scheme and the host does not
  // matter. Unfinished escapes compare as plain text.
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"http://h/%7Ex", "HTTP://H/~X", true},
      {"http://h/%2F", "http://h//", false},
      {"http://h/%2f", "http://h/%2F", true},
      {"http://h/a", "http://h/a/", false},
      {"http://h/%", "http://h/%", true},
      {"http://h/%4", "http://h/%4", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(are_urls_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// ---- local file names ----

class TempDir {
public:
  // Moves the test into an empty directory of its own, since the names under test are relative and
  // depend on which files exist. It aborts on failure, because going on would create files in
  // whatever directory the process was started from.
  TempDir()
  {
    char tmpl[] = "/tmp/kelm-url-XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
      std::abort();
    path_ = d;
    char cwd[PATH_MAX];
    // Has to be read before chdir, as the destructor needs the way back.
    if (!getcwd(cwd, sizeof cwd))
      std::abort();
    old_ = cwd;
    if (chdir(path_.c_str()) != 0)
      std::abort();
  }
  ~TempDir()
  {
    // Goes back first: a process whose current directory has been removed could not resolve
    // relative names, and the next getcwd would fail.
    if (chdir(old_.c_str()) != 0)
      std::abort();
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0)
      std::abort();
  }
  const std::string &path() const { return path_; }

private:
  std::string path_, old_;
};

// The defaults describe the common case, so a row names just the settings it changes.
struct name_settings {
  bool dirstruct = true, addhostdir = true, protocoldirectories = false;
  int cutdirs = 0;
  // Null leaves the option unset, which is not the same as setting it to an empty string; charset
  // works the same way.
  const char *dirprefix = nullptr;
  int os = restrict_unix;
  int casing = restrict_no_case_restriction;
  bool control = true, nonascii = false;
  const char *charset = nullptr; // localencoding
};

struct name_case {
  const char *url;
  name_settings s;
  const char *want;
};

name_settings windows()
{
  name_settings s;
  s.os = restrict_windows;
  return s;
}

// Text from the URL must not add directory levels or climb out of them. A slash in a query or from
// an escape is quoted, so "/?a/b" becomes "index.html?a%2Fb", and a component ".." becomes
// "%2E%2E". Inside a longer component such as "..%2F..%2Fx" the dots are harmless and stay.
const name_case name_cases[] = {
    {"http://h/a/b/c.html", {}, "h/a/b/c.html"},
    {"http://h/a/b/c.html", {.cutdirs = 1}, "h/b/c.html"},
    {"http://h/a/b/c.html", {.cutdirs = 5}, "h/c.html"},
    {"http://h/a/b/c.html", {.protocoldirectories = true}, "http/h/a/b/c.html"},
    {"http://h/a/b/c.html", {.dirprefix = "out"}, "out/h/a/b/c.html"},
    {"http://h/a/b/c.html", {.dirstruct = false}, "c.html"},
    {"http://h/a/b/c.html", {.dirstruct = false, .dirprefix = "out"}, "out/c.html"},
    {"http://h/a/b/c.html", {.addhostdir = false}, "a/b/c.html"},
    {"http://h:8080/", {}, "h:8080/index.html"},
    {"http://h:8080/", windows(), "h+8080/index.html"},
    {"https://h:443/", {.protocoldirectories = true}, "https/h/index.html"},
    {"http://h//a/b/f", {.cutdirs = 1}, "h/a/b/f"},
    {"http://h//a/b/f", {}, "h/a/b/f"},
    {"http://h/p?x=1", {}, "h/p?x=1"},
    {"http://h/p?x=1", windows(), "h/p@x=1"},
    {"http://h/?a/b", {}, "h/index.html?a%2Fb"},
    {"http://h/a%2Fb/x%20y", {}, "h/a%2Fb/x y"},
    {"ftp://h/../x", {}, "h/%2E%2E/x"},
    {"ftp://h/a/%2E%2E/x", {}, "h/a/%2E%2E/x"},
    {"http://h/A%3F", {.os = restrict_windows, .casing = restrict_lowercase}, "h/a%3f"},
    {"http://h/A%3F", {.casing = restrict_uppercase}, "H/A?"},
    {"http://h/a%5Cb%3Ac", windows(), "h/a%5Cb%3Ac"},
    {"http://h/a%5Cb%3Ac", {}, "h/a\\b:c"},
    {"http://h/%01x%7F%C3%A9", {}, "h/%01x%7F\xc3\xa9"},
    {"http://h/%01x%7F%C3%A9", {.control = false}, "h/\x01x\x7f\xc3\xa9"},
    {"http://h/%C3%A9", {.nonascii = true}, "h/%C3%A9"},
    {"http://h/%C2%9F", {}, "h/\xc2%9F"},
    // Bytes 0x80-0x9F of UTF-8 characters are no controls.
    {"http://h/%C3%9Cber.html", {}, "h/\xc3\x9c" "ber.html"},
    {"ftp://h/%E2%82%AC%C5%9B", {}, "h/\xe2\x82\xac\xc5\x9b"},
    {"http://h/%D0%9F%D1%80%E4%B8%AD", {.charset = "ISO-8859-1"}, "h/\xd0\x9f\xd1\x80\xe4\xb8\xad"},
    {"http://h/%C3%9C%9F", {.charset = "UTF-8"}, "h/\xc3\x9c%9F"},
    {"http://h/%C3%9C%9F", {.charset = "ISO-8859-1"}, "h/\xc3%9C%9F"},
    {"http://h/%C3%9C", {.nonascii = true}, "h/%C3%9C"},
    {"http://h/%2Fetc%2Fpasswd", {.dirstruct = false}, "%2Fetc%2Fpasswd"},
    {"http://h/a/%2E%2E%2F%2E%2E%2Fx", {.dirstruct = false}, "..%2F..%2Fx"},
    {"http://h/%2E%2E/%2E%2E/x", {}, "h/%2E%2E/%2E%2E/x"},
    {"http://h/d/", {}, "h/d/index.html"},
};

// A class of its own, because a parameterized fixture is tied to one row type.
class UrlFileName : public testing::TestWithParam<name_case> {};

TEST_P(UrlFileName, Table)
{
  opt_guard g;
  // An empty directory matters here: a name that already exists would get a number appended.
  TempDir dir;
  const name_case &c = GetParam();
  startup_options().dirstruct = c.s.dirstruct;
  startup_options().addhostdir = c.s.addhostdir;
  startup_options().protocoldirectories = c.s.protocoldirectories;
  // Counts directories of the path, not the host: 1 turns "h/a/b/c.html" into "h/b/c.html", and 5,
  // more than there are, leaves "h/c.html". In "h//a/b/f" the cut takes the empty first component,
  // so a and b both remain.
  startup_options().cutdirs = c.s.cutdirs;
  if (c.s.dirprefix)
    startup_options().dirprefix = c.s.dirprefix;
  // The Windows rules also change separators: "?" becomes "@", and the ":" before a port becomes
  // "+".
  startup_options().restrict_os = c.s.os;
  // The case change covers the host directory and the hex digits of an escape too, as "H/A?" and
  // "a%3f" show.
  startup_options().restrict_case = c.s.casing;
  startup_options().restrict_control = c.s.control;
  startup_options().restrict_nonascii = c.s.nonascii;
  // The charset matters when a name is not valid UTF-8 as a whole. C3 9C 9F ends in a stray byte:
  // as UTF-8 the first two form a character and 9F alone is quoted, while as ISO-8859-1 both 9C
  // and 9F are control bytes and are quoted. The Cyrillic row is valid UTF-8 and stays whole under
  // either.
  if (c.s.charset)
    startup_options().localencoding = c.s.charset;
  auto u = url_parse(c.url, nullptr, true).url;
  ASSERT_NE(u, nullptr) << c.url;
  EXPECT_EQ(url_file_name(*u), c.want) << c.url;
}

INSTANTIATE_TEST_SUITE_P(Table, UrlFileName, testing::ValuesIn(name_cases));

TEST(UrlFileNames, HostileHostIsQuoted)
{
  opt_guard g;
  TempDir dir;
  startup_options().dirstruct = startup_options().addhostdir = true;
  // Records can be built without the parser (redirections, FTP walks).
  url u;
  // Port 80 is the default for this scheme, so the expected names carry no port.
  u.scheme = scheme_http;
  u.port = 80;
  u.file = "f";
  u.path = "f";
  struct {
    // A host always becomes one component. Its slashes are quoted, and after that "a/../../b" has
    // no component ".." left; a host that is exactly ".." has its dots quoted instead.
    const char *host, *want;
  } cases[] = {
      {"..", "%2E%2E/f"},
      {"/etc", "%2Fetc/f"},
      {"a/../../b", "a%2F..%2F..%2Fb/f"},
  };
  for (const auto &c : cases) {
    u.host = c.host;
    EXPECT_EQ(url_file_name(u), c.want) << c.host;
  }
}

// FTP walks rebuild URLs from listing entries, which the server chooses.
TEST(UrlFileNames, ListingEntryNamesStayInTheTree)
{
  opt_guard g;
  TempDir dir;
  startup_options().dirstruct = startup_options().addhostdir = true;
  struct {
    // The two parts are treated differently: slashes in dir separate levels, and each ".." among
    // them is quoted, whereas file is one name, so its slashes are quoted. A leading slash in dir
    // adds no empty level.
    const char *dir, *file, *want;
  } cases[] = {
      {"pub", "../../x", "h/pub/..%2F..%2Fx"},
      {"pub", "..", "h/pub/%2E%2E"},
      {"../../etc", "passwd", "h/%2E%2E/%2E%2E/etc/passwd"},
      {"/etc", "passwd", "h/etc/passwd"},
      {"a\\b", "c\\d", "h/a\\b/c\\d"},
      {"", "/abs", "h/%2Fabs"},
  };
  for (const auto &c : cases) {
    // Parsed anew for each row, because the setters below change the record.
    auto u = url_parse("ftp://h/start/f", nullptr, true).url;
    ASSERT_NE(u, nullptr);
    url_set_dir(*u, c.dir);
    url_set_file(*u, c.file);
    EXPECT_EQ(url_file_name(*u), c.want) << c.dir << " " << c.file;
  }
}

TEST(UrlFileNames, ReplacementNameAndDefaultPage)
{
  opt_guard g;
  TempDir dir;
  startup_options().dirstruct = true;
  startup_options().addhostdir = true;
  auto u = url_parse("http://h/d/x?q=1", nullptr, true).url;
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(url_file_name(*u, "report.pdf"), "h/d/report.pdf");
  // The replacement takes the place of the file and the query and is a single component, so its
  // slashes are quoted and it stays in h/d.
  EXPECT_EQ(url_file_name(*u, "../../etc/passwd"), "h/d/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(url_file_name(*u, ".."), "h/d/%2E%2E");
  // An empty replacement counts as none, and the URL's own name is used.
  EXPECT_EQ(url_file_name(*u, ""), "h/d/x?q=1");
  auto root = url_parse("http://h/", nullptr, true).url;
  startup_options().defaultpage = "default.htm";
  EXPECT_EQ(url_file_name(*root), "h/default.htm");
}

TEST(UrlFileNames, LongNameIsCut)
{
  opt_guard g;
  TempDir dir;
  // The lengths below are worked out for a limit of 255, so the test is skipped on file systems
  // with another one.
  long max = pathconf(".", _PC_NAME_MAX);
  if (max != 255)
    GTEST_SKIP() << "file system name limit is " << max;
  std::string long_name(300, 'x');
  auto u = url_parse("http://h/" + long_name, nullptr, true).url;
  ASSERT_NE(u, nullptr);
  std::string name = url_file_name(*u);
  // Cut names end in a hash of their URL, so that two that are cut alike
  // stay apart.
  ASSERT_EQ(name.size(), 236u);
  // 227 characters of the name, a "~" and eight hex digits make up the 236.
  EXPECT_EQ(name.substr(0, 227), std::string(227, 'x'));
  const std::string hash = name.substr(227);
  EXPECT_EQ(hash.front(), '~');
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 1), std::string::npos) << hash;
  // Differs from the first URL only in its 301st character, far behind the cut, so the hash alone
  // can tell the two names apart.
  auto u2 = url_parse("http://h/" + long_name + "2", nullptr, true).url;
  ASSERT_NE(u2, nullptr);
  std::string name2 = url_file_name(*u2);
  EXPECT_EQ(name2.size(), 236u);
  EXPECT_NE(name2, name);
  EXPECT_EQ(url_file_name(*u), name); // the same URL, the same name
  // The limit applies to the quoted name: each "/" of the query takes three.
  auto v =
      url_parse("http://h/" + std::string(100, 'y') + "?" + std::string(50, '/'), nullptr, true).url;
  ASSERT_NE(v, nullptr);
  std::string cut = url_file_name(*v);
  // Unquoted, the name would have 151 characters and fit. Quoted it has 100 + 1 + 50 * 3 = 251,
  // which is over 236.
  EXPECT_EQ(cut.size(), 236u);
  // 104 characters are the 100 letters, the "?" and one whole "%2F".
  EXPECT_EQ(cut.substr(0, 104), std::string(100, 'y') + "?%2F");
  // A name within the limit is kept whole.
  auto w = url_parse("http://h/" + std::string(236, 'w'), nullptr, true).url;
  // Exactly 236 characters is still within the limit, so no hash is added.
  EXPECT_EQ(url_file_name(*w), std::string(236, 'w'));
}

TEST(UrlFileNames, UniqueNames)
{
  opt_guard g;
  TempDir dir;
  auto u = url_parse("http://h/", nullptr, true).url;
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(url_file_name(*u), "index.html");
  // The temporary stream is closed at the end of the statement, so the file exists before the next
  // name is asked for.
  std::ofstream("index.html") << "x";
  EXPECT_EQ(url_file_name(*u), "index.html.1");
  std::ofstream("index.html.1") << "x";
  EXPECT_EQ(url_file_name(*u), "index.html.2");
  // Any of these settings keeps the name as it is.
  startup_options().noclobber = true;
  EXPECT_EQ(url_file_name(*u), "index.html");
  // ... unless it is a directory.
  ASSERT_EQ(mkdir("d", 0755), 0);
  auto d = url_parse("http://h/d", nullptr, true).url;
  // A file cannot replace a directory, so the number is added even with noclobber set.
  EXPECT_EQ(url_file_name(*d), "d.1");
}

TEST(UrlFileNames, MkalldirsCreatesAndKeepsFilesInTheWay)
{
  opt_guard g;
  TempDir dir;
  // The last component is taken as the file and is not created; just the directories above it are.
  EXPECT_EQ(mkalldirs("a/b/c/file"), 0);
  struct stat st;
  ASSERT_EQ(stat("a/b/c", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Directories that exist already are no error, so the call can be repeated for each file.
  EXPECT_EQ(mkalldirs("a/b/c/file"), 0);
  EXPECT_EQ(mkalldirs("plain"), 0);
  // A file where a directory must go is kept, and the directory is not made.
  std::ofstream("x") << "in the way";
  EXPECT_EQ(mkalldirs("x/y"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // The file stands in the way two levels up this time, with the same result.
  EXPECT_EQ(mkalldirs("x/deeper/y"), -1);
  ASSERT_EQ(stat("x", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 10);
}

// A symbolic link left in the download tree (an FTP listing can make one)
// must not carry later files outside it.
TEST(UrlFileNames, SymlinkLeadingOutIsRefused)
{
  opt_guard g;
  TempDir dir;
  ASSERT_EQ(mkdir("outside", 0755), 0);
  ASSERT_EQ(mkdir("tree", 0755), 0);
  ASSERT_EQ(mkdir("tree/real", 0755), 0);
  // The target counts from the directory holding the link, so this leads to the sibling of tree,
  // while "inner" below stays within it.
  ASSERT_EQ(symlink("../outside", "tree/h"), 0);
  ASSERT_EQ(symlink("real", "tree/inner"), 0);
  ASSERT_EQ(symlink("/nonexistent-kelm-dir/x", "tree/dangling"), 0);
  // The target does not exist yet. Opening the link for writing would create it outside the tree,
  // so it counts as leading out.
  ASSERT_EQ(symlink("../outside/new", "tree/file"), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), "tree/abs"), 0);
  startup_options().dirprefix = "tree";
  startup_options().dirstruct = startup_options().addhostdir = true;

  auto u = url_parse("http://h/a/x", nullptr, true).url;
  ASSERT_NE(u, nullptr);
  std::string name = url_file_name(*u);
  // url_file_name works on the text and does not look at links; the refusal comes later, from
  // mkalldirs.
  ASSERT_EQ(name, "tree/h/a/x");
  // Cleared so that ELOOP can only come from the call below.
  errno = 0;
  EXPECT_EQ(mkalldirs(name), -1);
  EXPECT_EQ(errno, ELOOP);
  struct stat st;
  EXPECT_NE(stat("outside/a", &st), 0) << "created through the link";

  struct {
    const char *name;
    // "tree/abs/tree/x" leaves through the link and then comes back in, and leaving at any point
    // is enough. The spellings "tree//h/x" and "tree/./h/x" reach the same link as "tree/h/x".
    bool escapes;
  } cases[] = {
      {"tree/h/a/x", true},        {"tree/h", true},         {"tree/inner/a/x", false},
      {"tree/dangling/x", true},   {"tree/file", true},      {"tree/abs/tree/x", true},
      {"tree/new/x", false},       {"tree/real/x", false},   {"tree//h/x", true},
      {"tree/./h/x", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(local_name_escapes_p(c.name), c.escapes) << c.name;
  // A link that stays inside is followed, so the new directory appears under tree/real.
  EXPECT_EQ(mkalldirs("tree/inner/a/x"), 0);
  EXPECT_EQ(stat("tree/real/a", &st), 0);

  // Without a prefix the current directory is the download directory.
  startup_options().dirprefix.reset();
  // "outside" lies inside it then; the dangling link still leads out.
  EXPECT_FALSE(local_name_escapes_p("tree/h/x"));
  EXPECT_TRUE(local_name_escapes_p("tree/dangling/x"));
  EXPECT_FALSE(local_name_escapes_p("tree/inner/x"));
  // The user's own absolute names are not second-guessed.
  EXPECT_FALSE(local_name_escapes_p(dir.path() + "/tree/h/x"));
}

// A link's target is judged where it resolves on disk: links already in the
// tree count, so links that each look harmless cannot add up to a way out.
TEST(UrlFileNames, LinkTargetsJudgedOnDisk)
{
  opt_guard g;
  TempDir dir;
  ASSERT_EQ(mkdir("dl", 0755), 0);
  ASSERT_EQ(mkdir("dl/h", 0755), 0);
  ASSERT_EQ(mkdir("dl/h/d", 0755), 0);
  ASSERT_EQ(symlink(".", "dl/h/a"), 0);
  ASSERT_EQ(symlink("..", "dl/h/up"), 0); // the top of the download directory
  startup_options().dirprefix = "dl";
  struct {
    // The place where a link would be made. The links in the rows are not created; the answer
    // comes from the directories and links set up above.
    const char *link;
    // Counts from the directory of the link. From dl/h/d, "../../file" ends at dl/file and is
    // inside, while one more ".." leaves dl. Absolute and empty targets are refused.
    const char *target;
    // Read as text, "a/a/a/../../../victim" would end at dl/h/victim. On disk each a stays in
    // dl/h, so the three ".." climb past dl and the current directory.
    bool escapes;
  } cases[] = {
      {"dl/h/d/ln", "file", false},
      {"dl/h/d/ln", "../../file", false},
      {"dl/h/d/ln", "../../../file", true},
      {"dl/h/d/ln", "/etc/passwd", true},
      {"dl/h/d/ln", "", true},
      {"dl/h/d/ln", "a/../../../..", true},
      {"dl/h/d/ln", "missing/../../x", false},
      {"dl/h/ln", "a/a/a/../../../victim", true}, // a -> . makes each ".." count
      {"dl/h/ln", "a/a/a/../victim", false},
      {"dl/h/up/ln", "..", true},                // up -> .. already is the top
      {"dl/h/up/ln", "h/d", false},
      {"dl/h/new/deeper/ln", "../../x", false},  // directories still to be made
      {"dl/ln", "..", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(link_target_escapes_p(c.link, c.target), c.escapes) << c.link << " -> " << c.target;
  // Without a prefix the current directory is the download directory.
  startup_options().dirprefix.reset();
  // The limit has moved up one level: ".." from dl is now the download directory itself, which
  // still counts as inside.
  EXPECT_FALSE(link_target_escapes_p("dl/ln", ".."));
  // dl/h/up resolves to dl, so two steps up end above the current directory.
  EXPECT_TRUE(link_target_escapes_p("dl/h/up/ln", "../.."));
}

} // namespace
