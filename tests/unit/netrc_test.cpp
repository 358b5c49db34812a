/*
 * Checks how netrc text is parsed and how the entries then fill in a missing user or password.
 * Parser tests write their text into a temporary directory, capture what goes to stderr, and
 * compare the entries flattened into one string. The lookup test instead points HOME at that
 * directory and turns the netrc option on, so it changes process-wide state and has to put it back
 * at the end.
 */
#include "netrc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "init.h"

namespace {

struct netrc_fixture : ::testing::Test {
  void SetUp() override
  {
    // A writable array is needed because mkdtemp replaces the X characters in place; dir_ keeps a
    // copy after the array is gone.
    char tmpl[] = "/tmp/kelm-netrc-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
    netrc_cleanup();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Rewrites the same file on each call, so one test can parse many texts in turn. Captured stderr
  // is handed back only when the caller passes a string for it.
  std::vector<netrc_entry> parse(const std::string &text, std::string *warnings = nullptr)
  {
    std::string path = dir_ + "/netrc";
    // The temporary stream ends with this statement, which flushes and closes the file before
    // parse_netrc opens it.
    std::ofstream(path, std::ios::binary) << text;
    testing::internal::CaptureStderr();
    std::vector<netrc_entry> list = parse_netrc(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    if (warnings)
      *warnings = err;
    return list;
  }
  std::string dir_;
};

// Writes each entry as host, login and password with a semicolon after it. A missing host or
// password gets a placeholder, so machine b with login v alone becomes "b v (none);".
std::string show(const std::vector<netrc_entry> &list)
{
  std::string out;
  for (const netrc_entry &e : list) {
    out += e.host ? *e.host : "(default)";
    out += " " + e.login + " " + e.password.value_or("(none)") + ";";
  }
  return out;
}

TEST_F(netrc_fixture, Grammar)
{
  const struct {
    const char *name, *text, *entries;
  } cases[] = {
      {"one line", "machine example login u password p\n", "example u p;"},
      {"across lines", "machine a\n  login u\n  password p\nmachine b login v\n",
       "a u p;b v (none);"},
      {"entry without login dropped", "machine a password p\nmachine b login v password w\n",
       "b v w;"},
      {"default entry", "machine a password p\ndefault login anon password me@\n",
       "(default) anon me@;"},
      {"quoted blank", "machine a login u password \"two words\"\n", "a u two words;"},
      {"escaped quote", "machine a login u password \"say \\\"hi\\\"\"\n", "a u say \"hi\";"},
      {"escaped blank unquoted", "machine a login u password x\\ y\n", "a u x y;"},
      {"comment", "# all mine\nmachine a login u # the rest\npassword p\n", "a u p;"},
      {"hash inside a token", "machine a login u password p#q\n", "a u p#q;"},
      {"account dropped", "machine a account acct login u password p\n", "a u p;"},
      {"macdef skipped to a blank line",
       "machine a login u password p\nmacdef init\nmachine evil login x\ncd /\n\n"
       "machine b login v password w\n",
       "a u p;b v w;"},
      {"no final newline", "machine a login u password p", "a u p;"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(show(parse(c.text)), c.entries) << c.name;
}

TEST_F(netrc_fixture, WarningsNameTheLineNotTheToken)
{
  std::string warn;
  std::vector<netrc_entry> list =
      parse("login early\nmachine a login u\nhunter2\npassword p\n", &warn);
  EXPECT_EQ(show(list), "a u p;");
  EXPECT_NE(warn.find(":1: warning: "), std::string::npos) << warn;
  EXPECT_NE(warn.find("login"), std::string::npos) << warn;
  EXPECT_NE(warn.find("token appears before any machine name"), std::string::npos) << warn;
  EXPECT_NE(warn.find(":3: unknown token"), std::string::npos) << warn;
  // The unknown word could be a misplaced password, so it must not show up in the output.
  EXPECT_EQ(warn.find("hunter2"), std::string::npos) << warn;

  parse("", &warn);
  // This call bypasses the fixture's parse, so it needs a capture of its own.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(parse_netrc((dir_ + "/absent").c_str()).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot read"), std::string::npos);
}

// The user and password are what is known before the lookup, the want fields what must be there
// after it; nullopt means unset.
struct search_case {
  const char *name;
  const char *host;
  std::optional<std::string> user, password;
  bool use_default;
  std::optional<std::string> want_user, want_password;
};

TEST_F(netrc_fixture, SearchFillsWhatIsMissing)
{
  const char *home = getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards home only tells
  // whether the variable was set at all.
  std::string saved_home = home ? home : "";
  setenv("HOME", dir_.c_str(), 1);
  std::ofstream(dir_ + "/.netrc") << "machine example login u password p\n"
                                     "machine nopass login n\n"
                                     "machine nologin password x\n"
                                     "default login anon password me@\n";
  const bool saved_netrc = startup_options().netrc;
  startup_options().netrc = true;
  const search_case cases[] = {
      {"host match", "example", {}, {}, false, "u", "p"},
      {"upper-case host", "EXAMPLE", {}, {}, false, "u", "p"},
      {"same user", "example", "u", {}, false, "u", "p"},
      {"other user leaves password unset", "example", "w", {}, false, "w", std::nullopt},
      {"both known", "example", "w", "given", false, "w", "given"},
      {"entry without password", "nopass", {}, "mine", false, "n", "mine"},
      {"login-less entry ignored, default for FTP", "nologin", {}, {}, true, "anon", "me@"},
      {"no default for HTTP", "nologin", {}, {}, false, std::nullopt, std::nullopt},
      {"default keeps a known password", "elsewhere", {}, "mine", true, "anon", "mine"},
      {"default not used with a user", "elsewhere", "w", {}, true, "w", std::nullopt},
  };
  for (const search_case &c : cases) {
    // The lookup writes through these pointers, so each case works on its own copies.
    std::optional<std::string> user = c.user, password = c.password;
    search_netrc(c.host, &user, &password, c.use_default);
    EXPECT_EQ(user, c.want_user) << c.name;
    EXPECT_EQ(password, c.want_password) << c.name;
  }

  // With the option off, the host that matched above must leave the user unset.
  startup_options().netrc = false;
  std::optional<std::string> user, password;
  search_netrc("example", &user, &password, false);
  EXPECT_FALSE(user);
  startup_options().netrc = saved_netrc;
  // A HOME that was unset is removed again, not left behind as an empty string.
  if (home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

} // namespace
