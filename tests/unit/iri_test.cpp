// Charsets of URLs, conversion to UTF-8 and IDNA host names.
#include "iri.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "init.h"
#include "log.h"
#include "url.h"

namespace {

// Gives a test default options with verbose at 1, and puts the previous ones back when the test
// ends, even if an ASSERT leaves it early. The options are shared by the whole program, so without
// this one test's settings would reach the next.
struct opt_guard {
  // Initialized before the constructor's body runs, so it copies the options as they were before
  // the reset.
  options saved = startup_options();
  opt_guard()
  {
    startup_options() = options{};
    startup_options().verbose = 1;
  }
  ~opt_guard() { startup_options() = saved; }
};

// Collects what the log prints while it lives.
class LogCapture {
public:
  LogCapture()
  {
    // mkstemp replaces the X's in place and creates the file, so the array must be writable and is
    // copied to path_ only afterwards. The descriptor is closed because the log is opened by name.
    char tmpl[] = "/tmp/kelm-iri-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
      close(fd);
    path_ = tmpl;
    log_init(path_.c_str(), false);
  }
  ~LogCapture()
  {
    log_close();
    unlink(path_.c_str());
  }
  std::string text()
  {
    // Lines still held in a buffer would be missing from the file. Each call reads from the start,
    // so the result is everything logged so far.
    logflush();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

private:
  std::string path_;
};

// A null charset leaves uri_charset unset. In the IDNA tests, convert tells whether the host is
// already UTF-8 (true) or still in uri_charset (false).
iri with_charset(const char *charset, bool convert)
{
  iri i;
  if (charset)
    i.uri_charset = charset;
  i.convert_to_utf8 = convert;
  return i;
}

TEST(Iri, ParseCharset)
{
  // An unquoted value ends at a blank, so "utf-8;" keeps its semicolon. A quoted one ends at the
  // matching quote or, lacking that, at the end of the text. A value with a blank or a non-ASCII
  // byte gives none.
  struct {
    const char *in;
    const char *want; // nullptr: none
  } cases[] = {
      {"text/html; charset=ISO-8859-2", "ISO-8859-2"},
      {"text/html; charset=utf-8; x=y", "utf-8;"},
      {"text/html; CharSet=koi8-r", "koi8-r"},
      {"text/html; charset=\"utf-8\"", "utf-8"},
      {"text/html; charset='latin1' ; x", "latin1"},
      {"text/html; charset=\"utf-8", "utf-8"},
      {"text/html", nullptr},
      {"", nullptr},
      {"text/html; charset=\xc3\xa9", nullptr},
      {"text/html; charset=\"a b\"", nullptr},
  };
  for (const auto &c : cases) {
    auto r = parse_charset(c.in);
    if (c.want)
      EXPECT_EQ(r.value_or("<none>"), c.want) << c.in;
    else
      EXPECT_FALSE(r.has_value()) << c.in;
  }
}

TEST(Iri, CheckEncodingName)
{
  // Locals are destroyed in reverse order, so the log is closed while the test's options are still
  // in place.
  opt_guard g;
  LogCapture log;
  EXPECT_TRUE(check_encoding_name("UTF-8"));
  EXPECT_TRUE(check_encoding_name(""));
  EXPECT_FALSE(check_encoding_name("UTF 8"));
  EXPECT_FALSE(check_encoding_name("caf\xc3\xa9"));
  EXPECT_FALSE(check_encoding_name("a\tb"));
  EXPECT_NE(log.text().find("isn't valid"), std::string::npos);
}

TEST(Iri, NewDupAndSetters)
{
  opt_guard g;
  startup_options().iri = true;
  // Set before iri_new(), which takes its uri_charset from this option.
  startup_options().remoteencoding = "KOI8-R";
  auto i = iri_new();
  EXPECT_EQ(i->uri_charset.value_or(""), "KOI8-R");
  EXPECT_TRUE(i->convert_to_utf8);
  // A pinned remote encoding wins over documents ...
  set_content_encoding(*i, "UTF-8");
  EXPECT_FALSE(i->content_charset.has_value());
  set_uri_encoding(*i, "UTF-8", false);
  EXPECT_EQ(i->uri_charset.value_or(""), "KOI8-R");
  // ... but not over a forced change.
  set_uri_encoding(*i, "UTF-8", true);
  EXPECT_EQ(i->uri_charset.value_or(""), "UTF-8");

  // The pin has to go first: while it is set, set_content_encoding leaves content_charset empty,
  // as checked above.
  startup_options().remoteencoding.reset();
  set_content_encoding(*i, "iso-8859-1");
  EXPECT_EQ(i->content_charset.value_or(""), "iso-8859-1");
  set_content_encoding(*i, "ISO-8859-1"); // same name, other case: kept
  EXPECT_EQ(i->content_charset.value_or(""), "iso-8859-1");
  set_content_encoding(*i, std::nullopt);
  EXPECT_FALSE(i->content_charset.has_value());
  // Given a value so that the comparison below covers a filled field, not two empty ones.
  i->unconverted_url = "http://h/";
  auto d = iri_dup(*i);
  EXPECT_EQ(d->uri_charset, i->uri_charset);
  EXPECT_EQ(d->unconverted_url, i->unconverted_url);
  EXPECT_EQ(d->convert_to_utf8, i->convert_to_utf8);
}

TEST(Iri, RemoteToUtf8)
{
  opt_guard g;
  // In Shift_JIS the bytes 95 5C form one character, U+8868, which is E8 A1 A8 in UTF-8. So
  // "%95%5C%5C" uses up the first %5C and keeps the second as an escape.
  struct {
    const char *charset;
    const char *in;
    const char *want; // nullptr: no conversion
  } cases[] = {
      {"ISO-8859-1", "http://h/%E9", "http://h/\xc3\xa9"},
      {"ISO-8859-1", "http://h/\xe9t\xe9", "http://h/\xc3\xa9t\xc3\xa9"},
      // Escapes of ASCII bytes survive: they are delimiters or data.
      {"ISO-8859-1", "http://h/a%2Fb%3Fc%23d%26%2B%25%41/%E9?x=%3D",
       "http://h/a%2Fb%3Fc%23d%26%2B%25%41/\xc3\xa9?x=%3D"},
      {"ISO-8859-1", "http://h/a%2Fb?c=%26", nullptr}, // pure ASCII: untouched
      {"UTF-8", "http://h/\xc3\xa9", "http://h/\xc3\xa9"},
      {"utf-8", "http://h/%C3%A9", nullptr},
      {nullptr, "http://h/\xe9", nullptr},
      {"KOI8-R", "http://h/%C1", "http://h/\xd0\xb0"},
      // An escaped ASCII byte completing a character is part of it; the
      // same byte after a whole character stays an escape.
      {"SHIFT_JIS", "http://h/%95%5C%5C", "http://h/\xe8\xa1\xa8%5C"},
      {"SHIFT_JIS", "http://h/\x95%5C/%2F", "http://h/\xe8\xa1\xa8/%2F"},
      // Bytes that never form a character are copied.
      {"SHIFT_JIS", "http://h/%95", "http://h/\x95"},
  };
  for (const auto &c : cases) {
    iri i = with_charset(c.charset, true);
    std::string out;
    // The result tells whether a conversion took place, not whether the text changed: the raw
    // UTF-8 row returns true with the same bytes. out is checked only when it is true.
    bool did = remote_to_utf8(i, c.in, out);
    if (c.want) {
      EXPECT_TRUE(did) << c.in;
      EXPECT_EQ(out, c.want) << c.in;
    } else {
      EXPECT_FALSE(did) << c.in;
    }
  }
}

TEST(Iri, InvalidBytesAreCopied)
{
  opt_guard g;
  LogCapture log;
  std::string out;
  // The target charset comes first, then the source. Byte FF never occurs in UTF-8, yet the call
  // succeeds, copies it and logs the problem. The literal is split because "\xffb" would take the
  // b as another hex digit.
  EXPECT_TRUE(do_conversion("UTF-8", "UTF-8", "a\xff" "b", out));
  EXPECT_EQ(out, "a\xff" "b");
  EXPECT_NE(log.text().find("Incomplete or invalid multibyte sequence encountered"),
            std::string::npos);
}

TEST(Iri, UnknownCharsetLeavesUrlAlone)
{
  opt_guard g;
  LogCapture log;
  startup_options().iri = true;
  iri i = with_charset("x-no-such-charset", true);
  auto u = url_parse("http://h/caf%E9", &i, true).url;
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->path, "caf%E9");
  // The failed conversion turns the flag off in the caller's iri, and no unconverted text is
  // recorded because the URL was never changed.
  EXPECT_FALSE(i.convert_to_utf8);
  EXPECT_FALSE(i.unconverted_url.has_value());
  EXPECT_NE(log.text().find("Conversion from"), std::string::npos);
  EXPECT_NE(log.text().find("isn't supported"), std::string::npos);
}

// A document may declare any charset for its links.
TEST(Iri, CharsetThatIsNotAsciiLeavesUrlAlone)
{
  opt_guard g;
  startup_options().iri = true;
  struct {
    // A null host marks a URL that must be refused; want is the full text of one that parses.
    const char *text, *host, *want;
  } cases[] = {
      {"http://h/\xe9", "h", "http://h/%E9"},
      {"http://h/%E9%E9%E9", "h", "http://h/%E9%E9%E9"},
      // A host left with a byte above 0x7F has no form to send: refused.
      {"ftp://\xe9", nullptr, nullptr},
  };
  // These charsets use at least two bytes for an ASCII character, so a URL's bytes don't read as
  // its text in them. The URL is kept as written, with a raw E9 byte escaped as %E9.
  for (const char *charset : {"UTF-16", "UTF-32", "UTF-16BE"}) {
    for (const auto &c : cases) {
      // Made anew for each URL, since url_parse can change it, for instance by turning
      // convert_to_utf8 off.
      iri i = with_charset(charset, true);
      url_parse_result r = url_parse(c.text, &i, true);
      if (!c.host) {
        EXPECT_EQ(r.url, nullptr) << charset << " " << c.text;
        EXPECT_EQ(r.error, PE_INVALID_HOST_NAME) << c.text;
        EXPECT_STREQ(url_error(c.text, r.error).c_str(), "Invalid host name") << c.text;
        continue;
      }
      std::unique_ptr<url> u = std::move(r.url);
      ASSERT_NE(u, nullptr) << charset << " " << c.text;
      EXPECT_EQ(u->host, c.host) << charset << " " << c.text;
      EXPECT_EQ(u->text, c.want) << charset << " " << c.text;
    }
  }
}

TEST(Iri, CredentialsNeverLogged)
{
  opt_guard g;
  LogCapture log;
  std::string out;
  ASSERT_TRUE(do_conversion("UTF-8", "ISO-8859-1", "http://u:s3cret@h/%E9", out));
  // A URL without a password, whose message must appear below. It shows that conversions are
  // logged at all; with an empty log the search for the password would pass for no reason.
  ASSERT_TRUE(do_conversion("UTF-8", "ISO-8859-1", "http://h/%E9", out));
  std::string text = log.text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("converted 'http://h/%E9' (ISO-8859-1)"), std::string::npos);
}

// Non-ASCII URLs written in Latin-1 and UTF-8 come out as escaped UTF-8
// with their reserved escapes intact.
TEST(Iri, ParseConvertsNonAsciiUrls)
{
  opt_guard g;
  startup_options().iri = true;
  // "<null>" stands for a URL without a query. In the second row the byte E9 becomes C3 A9 and is
  // written %C3%A9, while %26 stays, since a bare "&" would split the query. In "b%FCcher" the FC
  // becomes a u with umlaut before the host is encoded as "xn--bcher-kva".
  struct {
    const char *charset;
    const char *in;
    const char *host, *path, *query, *text;
  } cases[] = {
      {"ISO-8859-1", "http://h/caf%E9", "h", "caf%C3%A9", "<null>", "http://h/caf%C3%A9"},
      {"ISO-8859-1", "http://h/caf\xe9?q=\xe9%26", "h", "caf%C3%A9", "q=%C3%A9%26",
       "http://h/caf%C3%A9?q=%C3%A9%26"},
      {"ISO-8859-1", "http://h/a%2Fb%3F%E9", "h", "a%2Fb%3F%C3%A9", "<null>",
       "http://h/a%2Fb%3F%C3%A9"},
      {"UTF-8", "http://h/caf\xc3\xa9", "h", "caf%C3%A9", "<null>", "http://h/caf%C3%A9"},
      {"ISO-8859-1", "http://b%FCcher.example/", "xn--bcher-kva.example", "", "<null>",
       "http://xn--bcher-kva.example/"},
      {"UTF-8", "http://b\xc3\xbc" "cher.example/x", "xn--bcher-kva.example", "x", "<null>",
       "http://xn--bcher-kva.example/x"},
      // An escaped ASCII host is not an IDNA name.
      {"ISO-8859-1", "http://%3C/x\xe9", "<", "x%C3%A9", "<null>", "http://%3C/x%C3%A9"},
      {"ISO-8859-1", "http://h/plain%2F?a=%23", "h", "plain%2F", "a=%23", "http://h/plain%2F?a=%23"},
  };
  for (const auto &c : cases) {
    iri i = with_charset(c.charset, true);
    url_parse_result r = url_parse(c.in, &i, true);
    ASSERT_NE(r.url, nullptr) << c.in << ": " << url_error(c.in, r.error);
    // Taken out only after the assertion, whose message still needs r.error.
    std::unique_ptr<url> u = std::move(r.url);
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->query.value_or("<null>"), c.query) << c.in;
    EXPECT_EQ(u->text, c.text) << c.in;
  }
  // The text as written is kept beside the converted one.
  iri i = with_charset("ISO-8859-1", true);
  auto u = url_parse("http://h/caf%E9", &i, true).url;
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(i.convert_to_utf8);
  EXPECT_EQ(i.unconverted_url.value_or(""), "http://h/caf%E9");
}

TEST(Iri, IdnEncodeAndDecode)
{
  opt_guard g;
  LogCapture log;
  iri utf8 = with_charset("UTF-8", false);
  // A host of plain ASCII needs no encoding, which is reported as no value rather than as the same
  // name.
  EXPECT_FALSE(idn_encode(utf8, "plain.example").has_value());
  EXPECT_EQ(idn_encode(utf8, "b\xc3\xbc" "cher.example").value_or(""), "xn--bcher-kva.example");
  // Capitals are folded to lower case on the way, so both spellings of a host give one name.
  EXPECT_EQ(idn_encode(utf8, "M\xc3\xbcNCHEN.de").value_or(""), "xn--mnchen-3ya.de");
  iri latin1 = with_charset("ISO-8859-1", false);
  EXPECT_EQ(idn_encode(latin1, "b\xfc" "cher.example").value_or(""), "xn--bcher-kva.example");
  // Already UTF-8 (the URL text was converted).
  iri converted = with_charset("ISO-8859-1", true);
  // The iri still names ISO-8859-1, but its convert flag is set, so the bytes are read as UTF-8.
  // Read as Latin-1 they would give another host.
  EXPECT_EQ(idn_encode(converted, "\xe6\x97\xa5\xe6\x9c\xac.jp").value_or(""), "xn--wgv71a.jp");
  // A label may not start with a hyphen.
  EXPECT_FALSE(idn_encode(utf8, "-\xc3\xbc.example").has_value());
  EXPECT_NE(log.text().find("idn_encode failed ("), std::string::npos);
  // ASCII outside letters, digits, "-" and "." is refused, not dropped
  // (the library would turn "a_b" into "ab", another host).
  for (const char *host : {"a_b.\xc3\xbc.example", "a<\xc3\xbc.example", "\xc3\xbc*.example"})
    EXPECT_FALSE(idn_encode(utf8, host).has_value()) << host;

  // setlocale with "" takes the locale from the environment, so the variable must be set first.
  // The decoded name is expected in UTF-8, which the C locale would not provide.
  ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);
  setlocale(LC_ALL, "");
  EXPECT_EQ(idn_decode("xn--bcher-kva.example").value_or(""), "b\xc3\xbc" "cher.example");
  EXPECT_EQ(idn_decode("plain.example").value_or(""), "plain.example");
  // A label with the "xn--" prefix that does not decode gives no value, unlike a plain name, which
  // comes back as it is.
  EXPECT_FALSE(idn_decode("xn--99999999999.example").has_value());
  EXPECT_EQ(find_locale(), "UTF-8");
  // The locale belongs to the whole process, so it is set back to the one a program starts with
  // before other tests run.
  setlocale(LC_ALL, "C");
}

TEST(Iri, LocaleToUtf8)
{
  opt_guard g;
  startup_options().localencoding = "ISO-8859-1";
  EXPECT_EQ(locale_to_utf8("http://h/\xe9").value_or(""), "http://h/\xc3\xa9");
  // No value means there was nothing to convert: this text is pure ASCII, and its escape is not
  // decoded. Below, the local charset is already UTF-8.
  EXPECT_FALSE(locale_to_utf8("http://h/a%2F").has_value());
  startup_options().localencoding = "UTF-8";
  EXPECT_FALSE(locale_to_utf8("http://h/\xc3\xa9").has_value());
}

} // namespace
