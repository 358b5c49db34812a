/*
 * Exercises the cookie jar from parsing a Set-Cookie value, through storing and choosing cookies
 * for a request, to the tab-separated cookie file and back. The fixture gives a test an empty jar,
 * a scratch directory holding the log, and a pinned clock, so that expiry arithmetic gives exact
 * numbers. Tests feed the jar through the set and write helpers and judge it by the header it
 * would send, the saved file or the log text. The options, the log and the clock are shared by the
 * whole process, so a test that changes them must put them back.
 */
#include "cookies.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "init.h"
#include "log.h"

namespace {

// Expiry times in the tests are read against this: 1600000000 in a cookie file is already past,
// 1800000000 is still to come.
constexpr std::time_t test_now = 1700000000; // Nov 2023

struct cookies_fixture : ::testing::Test {
  // Also called by hand for each scenario, so it must build everything afresh and not rely on
  // being the first call.
  void SetUp() override
  {
    cookies_set_clock_for_testing(test_now);
    // A writable array, because mkdtemp replaces the X's in place; a pointer to the literal would
    // not do.
    char tmpl[] = "/tmp/kelm-cookies-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    startup_options().verbose = 1;
    // Session cookies are left out of saved files by default; the one test that wants them turns
    // this on itself.
    startup_options().keepsessioncookies = false;
    log_init((dir_ + "/log").c_str(), false);
    jar_ = cookie_jar_new();
  }
  // The log is reopened without a file name before the directory holding the old log file is
  // removed.
  void TearDown() override
  {
    log_init(nullptr, false);
    cookies_set_clock_for_testing(std::nullopt);
    startup_options().keepsessioncookies = false;
    // The path comes from the fixed template, so it holds no quote that could end the quoted
    // argument early. With -f, rm also succeeds when the directory is already gone, which happens
    // when this runs a second time after the scenario loop.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string log_text() const
  {
    // Lines still held in a buffer would otherwise be missing from the file read below.
    logflush();
    std::ifstream in(dir_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void set(const char *host, int port, const char *path, const char *value)
  {
    cookie_handle_set_cookie(*jar_, host, port, path, value);
  }
  std::string header(const char *host, int port, const char *path, bool secure = false)
  {
    return cookie_header(*jar_, host, port, path, secure).value_or("<none>");
  }
  std::string write(const std::string &name, const std::string &content)
  {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and closed before a caller opens the path. Binary mode keeps bytes such as "\r\n" as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string read(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  cookie_jar_ptr jar_;
};

// One response: the request it answered, with the path lacking its leading slash, and the
// Set-Cookie value it carried.
struct set_cookie {
  const char *host;
  int port;
  const char *path;
  const char *value;
};
struct query {
  const char *host;
  int port;
  const char *path;
  bool secure;
  const char *expect;
};
// The sets are applied in order before the first query, so a later one may replace or delete what
// an earlier one stored.
struct scenario {
  const char *name;
  std::vector<set_cookie> sets;
  std::vector<query> queries;
  const char *message; // in the log, or null
};

TEST_F(cookies_fixture, StoringAndSendingScenarios)
{
  // Default path, by example: a cookie from "dir/page.html" goes to "dir/x" but not to "other".
  // Ports: one set on 80 is also sent to 8080, while one set on 8080 is not sent to 8081. In the
  // syntax error case, position 17 is the length of the real value, "a=1; " (5) plus "max-age="
  // (8) plus "soon" (4); the logged text is longer because the cookie's value is masked.
  const scenario cases[] = {
      {"host-only cookie: path directory, no subdomain",
       {{"h.site.test", 80, "dir/page.html", "id=1"}},
       {{"h.site.test", 80, "dir/x", false, "id=1"},
        {"h.site.test", 8080, "dir/x", false, "id=1"},
        {"h.site.test", 80, "other", false, "<none>"},
        {"sub.h.site.test", 80, "dir/x", false, "<none>"}},
       nullptr},
      {"domain attribute reaches subdomains",
       {{"h.site.test", 80, "", "id=2; domain=.site.test"}},
       {{"h.site.test", 80, "", false, "id=2"},
        {"a.b.site.test", 80, "x", false, "id=2"},
        {"othersite.test", 80, "", false, "<none>"}},
       nullptr},
      {"foreign domain refused, stored one kept",
       {{"other.test", 80, "", "id=old"}, {"h.site.test", 80, "", "id=new; domain=other.test"}},
       {{"other.test", 80, "", false, "id=old"}},
       "Cookie coming from h.site.test attempted to set domain to other.test\n"},
      {"public suffix refused",
       {{"x.github.io", 80, "", "id=1; domain=github.io"}},
       {{"y.github.io", 80, "", false, "<none>"}, {"x.github.io", 80, "", false, "<none>"}},
       "Cookie coming from x.github.io attempted to set domain to github.io\n"},
      {"two leading dots refused",
       {{"h.site.test", 80, "", "id=1; domain=..site.test"}},
       {{"h.site.test", 80, "", false, "<none>"}},
       "attempted to set domain to .site.test\n"},
      {"a numeric host sets no wider domain",
       {{"127.0.0.1", 80, "", "id=1; domain=0.0.1"}},
       {{"127.0.0.1", 80, "", false, "<none>"}},
       "attempted to set domain to 0.0.1\n"},
      {"path that the request does not lie under",
       {{"h.site.test", 80, "b/c", "x=1; path=/a"}, {"h.site.test", 80, "b/c", "y=2; path=/b"}},
       {{"h.site.test", 80, "a/z", false, "<none>"}, {"h.site.test", 80, "b/z", false, "y=2"}},
       nullptr},
      {"max-age=0 deletes",
       {{"h.site.test", 80, "", "a=1"}, {"h.site.test", 80, "", "a=1; max-age=0"}},
       {{"h.site.test", 80, "", false, "<none>"}},
       nullptr},
      {"negative max-age deletes",
       {{"h.site.test", 80, "", "a=1"}, {"h.site.test", 80, "", "a=1; Max-Age=-1"}},
       {{"h.site.test", 80, "", false, "<none>"}},
       nullptr},
      {"expires in the past deletes",
       {{"h.site.test", 80, "", "a=1"},
        {"h.site.test", 80, "", "a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT"}},
       {{"h.site.test", 80, "", false, "<none>"}},
       nullptr},
      {"max-age not a number is a syntax error",
       {{"h.site.test", 80, "", "a=1; max-age=soon"}},
       {{"h.site.test", 80, "", false, "<none>"}},
       "Syntax error in Set-Cookie: a=*****; max-age=soon at position 17.\n"},
      {"quoted value kept with quotes",
       {{"h.site.test", 80, "", "q=\"a b\"; path=/"}},
       {{"h.site.test", 80, "", false, "q=\"a b\""}},
       nullptr},
      {"same name and value sent once",
       {{"h.site.test", 80, "", "a=1; domain=site.test; path=/"},
        {"h.site.test", 80, "dir/x", "a=1"}},
       {{"h.site.test", 80, "dir/x", false, "a=1"}},
       nullptr},
      {"longer domain first",
       {{"h.site.test", 80, "", "c=3; domain=site.test; path=/"},
        {"h.site.test", 80, "dir/x", "b=2"}},
       {{"h.site.test", 80, "dir/x", false, "b=2; c=3"}},
       nullptr},
      {"secure only over https",
       {{"h.site.test", 443, "", "s=1; secure"}},
       {{"h.site.test", 80, "", false, "<none>"}, {"h.site.test", 443, "", true, "s=1"}},
       nullptr},
      {"odd port binds a host-only cookie",
       {{"h.site.test", 8080, "", "p=1"}},
       {{"h.site.test", 8080, "", false, "p=1"}, {"h.site.test", 8081, "", false, "<none>"}},
       nullptr},
      {"numeric host consults its own chain only",
       {{"10.0.0.1", 80, "", "n=1"}},
       {{"10.0.0.1", 80, "", false, "n=1"}, {"0.0.1", 80, "", false, "<none>"}},
       nullptr},
      {"a cookie loaded for any port is replaced and deleted through an odd port",
       {{"h.site.test", 80, "", "a=1"},
        {"h.site.test", 8080, "", "a=2"},
        {"h.site.test", 80, "", "b=1"},
        {"h.site.test", 8080, "", "b=1; max-age=0"}},
       {{"h.site.test", 8080, "", false, "a=2"}, {"h.site.test", 80, "", false, "<none>"}},
       nullptr},
      {"replaced by the same name and path",
       {{"h.site.test", 80, "", "a=1"}, {"h.site.test", 80, "", "a=2"}},
       {{"h.site.test", 80, "", false, "a=2"}},
       nullptr},
  };
  for (const scenario &c : cases) {
    // A new jar and a new log per case, so neither cookies nor messages of an earlier case can
    // satisfy a later one.
    SetUp();
    for (const set_cookie &s : c.sets)
      set(s.host, s.port, s.path, s.value);
    for (const query &q : c.queries)
      EXPECT_EQ(header(q.host, q.port, q.path, q.secure), q.expect)
          << c.name << ": " << q.host << ":" << q.port << "/" << q.path;
    if (c.message) {
      // A substring search, since the log may hold other text around the message.
      EXPECT_NE(log_text().find(c.message), std::string::npos) << c.name << "\n" << log_text();
    }
    TearDown();
  }
}

// Needs no fixture: the answer depends on the two names alone. Case is ignored, and a match must
// begin at a label boundary, which is why "mysite.test" fails for "site.test".
TEST(CookieDomain, CheckDomainMatch)
{
  const struct {
    const char *domain, *host;
    bool allowed;
  } cases[] = {
      {"site.test", "site.test", true},
      {"SITE.test", "site.TEST", true},
      {"site.test", "h.site.test", true},
      {"ab.test", "h.ab.test", false},     // two labels, short first, unlisted end
      {"shop.ab.test", "h.shop.ab.test", true},
      {"ab.com", "h.ab.com", true},        // listed ending
      {"site.test", "mysite.test", false}, // not at a label boundary
      {"test", "h.test", false},           // one component
      {"a..test", "h.a..test", false},     // empty component
      {"other.test", "h.site.test", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(check_domain_match(c.domain, c.host), c.allowed) << c.domain << " / " << c.host;
}

TEST_F(cookies_fixture, HostileValuesNeverStored)
{
  // Views rather than C strings because of the embedded NUL: without the explicit length of 5 that
  // case would shrink to "a=x", an ordinary cookie.
  const std::string_view cases[] = {
      std::string_view("a=x\ry"),
      std::string_view("a=x\ny"),
      std::string_view("a=x\ty z"),
      std::string_view("a=x\0y", 5),
      std::string_view("a\x01=1"),
      std::string_view("a=1; path=/\x01"),
      std::string_view("a=1; domain=site.test\x7f"),
      std::string_view("=1"),
      std::string_view("a"),
      std::string_view("a=1; domain="),
      std::string_view("a=1; path="),
      std::string_view("a=\"unterminated"),
  };
  for (std::string_view v : cases)
    EXPECT_FALSE(parse_set_cookie(v, true)) << v;
  // The value alone fills the limit, and "a=" takes the text two characters past it.
  std::string big(cookie_text_max, 'v');
  EXPECT_FALSE(parse_set_cookie("a=" + big, true));
}

TEST_F(cookies_fixture, NamesTakenWhole)
{
  // Regression: star_in_name_not_cut (found by fuzzing: "*x" became "").
  const struct {
    const char *value, *name;
  } cases[] = {{"a*b=1", "a*b"}, {"name*0=v", "name*0"}, {"id=1; Path*=/x", "id"}};
  for (const auto &c : cases) {
    // The second argument and the result are the same in kind throughout: an empty optional means
    // refused, so it is asserted before being dereferenced.
    std::optional<cookie> k = parse_set_cookie(c.value, true);
    ASSERT_TRUE(k) << c.value;
    EXPECT_EQ(k->name, c.name);
  }
  // An unknown attribute is passed over without refusing the cookie, and leaves the path unset.
  std::optional<cookie> k = parse_set_cookie("id=1; Path*=/x", true);
  EXPECT_EQ(k->path, ""); // "Path*" is not "path"
}

// Max-age is added to the pinned clock with its fraction dropped, so both 60 and 60.9 give
// 1700000060. Sums too large for the range stop at cookie_expiry_max, since overflowing a signed
// time would be undefined. The 1994 date shows that parsing returns a past expiry as it is;
// deletion happens when the cookie is stored.
TEST_F(cookies_fixture, ExpiryClampedNotOverflowed)
{
  const struct {
    const char *value;
    std::time_t expiry;
  } cases[] = {
      {"a=1; max-age=60", test_now + 60},
      {"a=1; max-age=60.9", test_now + 60},
      {"a=1; max-age=1e300", cookie_expiry_max},
      {"a=1; max-age=9223372036854775807", cookie_expiry_max},
      {"a=1; max-age=1e999", cookie_expiry_max},
      {"a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
  };
  for (const auto &c : cases) {
    std::optional<cookie> k = parse_set_cookie(c.value, true);
    ASSERT_TRUE(k) << c.value;
    EXPECT_TRUE(k->permanent);
    EXPECT_EQ(k->expiry, c.expiry) << c.value;
  }
  // A date that cannot be read only makes this a session cookie, whereas a max-age that is not a
  // number refuses the cookie altogether.
  std::optional<cookie> bad_date = parse_set_cookie("a=1; expires=someday", true);
  ASSERT_TRUE(bad_date);
  EXPECT_FALSE(bad_date->permanent);
  EXPECT_FALSE(parse_set_cookie("a=1; max-age=nan", true));
}

TEST_F(cookies_fixture, LoadingLines)
{
  std::string file = write("in.txt",
                           "# comment\n"
                           "\n"
                           ".site.test\tTRUE\t/\tFALSE\t0\tn\tv\n"
                           "h.site.test\tFALSE\t/dir/\tTRUE\t1800000000\tsp\tva lue with spaces\r\n"
                           "six.test\tTRUE\t/\tFALSE\t1800000000\tname\n"
                           "empty.test\tTRUE\t\tFALSE\t1800000000\tname\tv\n"
                           "stale.test\tTRUE\t/\tFALSE\t1600000000\tname\tv\n"
                           "junk.test\tTRUE\t/\tFALSE\tsoon\tname\tv\n"
                           "#HttpOnly_ho.test\tFALSE\t/\tFALSE\t1800000000\thttp\tonly\n"
                           "ctl.test\tTRUE\t/\tFALSE\t1800000000\tc\tv\x01x\n"
                           "port.test:8080\tFALSE\t/\tFALSE\t1800000000\tp\t1\n"
                           "..dots.test\tFALSE\t/\tFALSE\t1800000000\td\t1\n"
                           ".#HttpOnly_:x\tFALSE\t/\tFALSE\t1800000000\th\t1\n");
  cookie_jar_load(*jar_, file.c_str());
  // The four kept are .site.test, h.site.test, the #HttpOnly_ line and port.test:8080. Dropped are
  // the comment, the blank line, and those with six fields, an empty path, a past or unreadable
  // expiry, a control character or a malformed domain.
  EXPECT_EQ(cookie_jar_count(*jar_), 4);
  EXPECT_EQ(header("a.site.test", 80, ""), "n=v");
  // The longer domain comes first, and the value has lost the carriage return that ended its line.
  EXPECT_EQ(header("h.site.test", 80, "dir/", true), "sp=va lue with spaces; n=v");
  EXPECT_EQ(header("h.site.test", 80, "dir/", false), "n=v");
  EXPECT_EQ(header("ho.test", 80, ""), "http=only");
  // The port written in the file binds the cookie, so port 80 gets nothing below.
  EXPECT_EQ(header("port.test", 8080, ""), "p=1");
  EXPECT_EQ(header("port.test", 80, ""), "<none>");
  EXPECT_EQ(header("ctl.test", 80, ""), "<none>");
  EXPECT_EQ(header("dots.test", 80, ""), "<none>");

  // A missing file is reported through the log.
  cookie_jar_load(*jar_, (dir_ + "/missing").c_str());
  EXPECT_NE(log_text().find("Cannot open cookies file"), std::string::npos);
}

TEST_F(cookies_fixture, SessionCookiesSavedOnlyWhenKept)
{
  // An expiry of 0 in the file marks a session cookie: it is loaded, not treated as expired in
  // 1970.
  std::string in = write("in.txt", ".site.test\tTRUE\t/\tFALSE\t0\tn\tv\n");
  cookie_jar_load(*jar_, in.c_str());
  set("h.site.test", 80, "", "p=1; max-age=100");
  std::string out = dir_ + "/out.txt";

  cookie_jar_save(*jar_, out.c_str());
  std::string saved = read(out);
  // The header is checked in two pieces because the text between them varies with the time of
  // saving.
  EXPECT_EQ(saved.find("# HTTP cookie file.\n# Generated by Kelm on "), 0u);
  EXPECT_NE(saved.find(".\n# Edit at your own risk.\n\n"), std::string::npos);
  EXPECT_EQ(saved.find("\tn\tv"), std::string::npos);
  // The expiry is absolute: 1700000000 + 100.
  EXPECT_NE(saved.find("h.site.test\tFALSE\t/\tFALSE\t1700000100\tp\t1\n"), std::string::npos)
      << saved;

  // The same jar is saved over the same file, so only the option can account for the difference.
  startup_options().keepsessioncookies = true;
  cookie_jar_save(*jar_, out.c_str());
  saved = read(out);
  EXPECT_NE(saved.find(".site.test\tTRUE\t/\tFALSE\t0\tn\tv\n"), std::string::npos) << saved;
}

TEST_F(cookies_fixture, SavedFileReadableByOwnerOnlyAndRoundTrips)
{
  std::string out = write("out.txt", "old");
  // Starting from an existing file readable by others shows that saving narrows its mode and does
  // not merely create new files with 0600.
  ASSERT_EQ(chmod(out.c_str(), 0644), 0);
  set("h.site.test", 80, "dir/x", "a=1; max-age=1000");
  set("h.site.test", 443, "", "s=\"q\"; secure; domain=site.test; max-age=1000");
  set("h.site.test", 80, "", "gone=1; max-age=10");
  cookie_jar_save(*jar_, out.c_str());
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // "gone" ran out at test_now + 10, the other two last until test_now + 1000, so two remain after
  // loading.
  cookies_set_clock_for_testing(test_now + 100); // "gone" has expired
  cookie_jar_ptr again = cookie_jar_new();
  cookie_jar_load(*again, out.c_str());
  EXPECT_EQ(cookie_jar_count(*again), 2);
  EXPECT_EQ(cookie_header(*again, "h.site.test", 443, "dir/x", true).value_or(""),
            "a=1; s=\"q\"");
  // "a" belongs to h.site.test alone, and "s" is withheld because this request is not secure.
  EXPECT_FALSE(cookie_header(*again, "x.site.test", 80, "", false));
}

// Regression: domain_spelling_survives_the_file (found by fuzzing).
TEST_F(cookies_fixture, DomainsStoredInOneSpelling)
{
  set("h.site.test", 80, "", "a=1; domain=Site.Test; max-age=100");
  set("h.site.test", 80, "", "b=2; domain=SITE.test; max-age=100");
  std::string out = dir_ + "/out.txt";
  cookie_jar_save(*jar_, out.c_str());
  cookie_jar_ptr again = cookie_jar_new();
  cookie_jar_load(*again, out.c_str());
  // Checks the jar filled from headers and the one read back from the file, so a spelling changed
  // on either route shows up.
  for (const cookie_jar *j : {jar_.get(), again.get()}) {
    std::vector<cookie> all = cookie_jar_contents(*j);
    ASSERT_EQ(all.size(), 2u);
    for (const cookie &c : all)
      EXPECT_EQ(c.domain, "site.test");
  }
}

TEST_F(cookies_fixture, CookieValuesStayOutOfTheDebugLog)
{
  startup_options().debug = true;
  set("h.site.test", 80, "", "sid=topsecret");
  // Cleared by hand, as neither SetUp nor TearDown touches this option.
  startup_options().debug = false;
  std::string log = log_text();
  // Proves the debug line was written, without which the next check would pass on an empty log.
  EXPECT_NE(log.find("Stored cookie h.site.test"), std::string::npos) << log;
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
}

} // namespace
