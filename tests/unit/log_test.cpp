#include "log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "init.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test runs in its own empty working directory (the redirection
// creates "kelm-log" there) with the log going to a file we can read.
class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/kelm_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    startup_options() = options{};
    startup_options().verbose = 1;
    std::setlocale(LC_ALL, "C");
    log_set_warc_log_fp(nullptr);
    log_set_flush(true);
    log_init(log_path().c_str(), false);
  }

  void TearDown() override {
    log_set_warc_log_fp(nullptr);
    log_init(nullptr, false);
    log_set_save_context(false);
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path log_path() const { return dir_ / "log.txt"; }
  std::string log_text() {
    logflush();
    return read_file(log_path());
  }

  fs::path old_cwd_;
  fs::path dir_;
};

struct level_case {
  const char *label;
  int verbose;
  bool quiet;
  bool showprogress;
  int level;
  bool printed;
};

const level_case level_cases[] = {
    {"quiet suppresses normal", 0, true, false, log_normal, false},
    {"quiet keeps unconditional", 0, true, false, log_unconditional, true},
    {"quiet suppresses terse", 0, true, false, log_terse, false},
    {"nv suppresses detail", 0, false, false, log_detail, false},
    {"nv prints terse", 0, false, false, log_terse, true},
    {"verbose prints detail", 1, false, false, log_detail, true},
    {"verbose suppresses terse", 1, false, false, log_terse, false},
    {"undecided verbosity counts as on", -1, false, false, log_detail, true},
    {"progress needs showprogress", 1, false, false, log_progress, false},
    {"showprogress prints progress even quiet", 0, true, true, log_progress, true},
    {"unknown level is always printed", 0, true, false, 7, true},
};

TEST_F(LogTest, LevelFilterForPutsAndPrintf) {
  for (const level_case &c : level_cases) {
    SCOPED_TRACE(c.label);
    log_init(log_path().c_str(), false);
    startup_options().verbose = c.verbose;
    startup_options().quiet = c.quiet;
    startup_options().showprogress = c.showprogress;
    logputs(static_cast<log_options>(c.level), "puts\n");
    logprintf(static_cast<log_options>(c.level), "printf %d\n", 42);
    EXPECT_EQ(log_text(), c.printed ? "puts\nprintf 42\n" : "");
  }
}

TEST_F(LogTest, DebugOutputOnlyWithDebugAndIgnoresQuiet) {
  startup_options().quiet = true;
  startup_options().verbose = 0;
  debug_logprintf("hidden %d\n", 1);
  startup_options().debug = true;
  debug_logprintf("shown %d\n", 2);
  EXPECT_EQ(log_text(), "shown 2\n");
}

TEST_F(LogTest, CopyStreamReceivesEveryMessageWhole) {
  FILE *copy = std::tmpfile();
  ASSERT_NE(copy, nullptr);
  log_set_warc_log_fp(copy);
  // Longer than the first formatting buffer, so it is formatted twice.
  std::string long_arg(300, 'x');
  logputs(log_normal, "one\n");
  logprintf(log_normal, "two %s end\n", long_arg.c_str());
  log_set_warc_log_fp(nullptr);
  logputs(log_normal, "three\n");
  std::string expected_copy = "one\ntwo " + long_arg + " end\n";
  EXPECT_EQ(log_text(), expected_copy + "three\n");
  std::rewind(copy);
  std::string got;
  for (int ch; (ch = std::fgetc(copy)) != EOF;)
    got += static_cast<char>(ch);
  EXPECT_EQ(got, expected_copy);
  std::fclose(copy);
}

TEST_F(LogTest, FlushingOffKeepsOutputPendingUntilSwitchedOn) {
  log_set_flush(false);
  logputs(log_normal, "pending\n");
  EXPECT_EQ(read_file(log_path()), "");
  log_set_flush(true);
  EXPECT_EQ(read_file(log_path()), "pending\n");
}

struct ring_case {
  const char *label;
  std::vector<std::string> pieces;
  std::string slot0;
  bool on_heap;
};

const ring_case ring_cases[] = {
    {"exactly 128 stays in the fixed buffer", {std::string(128, 'a')}, std::string(128, 'a'),
     false},
    {"129 at once goes to the heap", {std::string(129, 'a')}, std::string(129, 'a'), true},
    {"128 plus one more moves to the heap", {std::string(128, 'a'), "b"},
     std::string(128, 'a') + "b", true},
    {"continued line within 128 stays fixed", {std::string(100, 'a'), std::string(28, 'b')},
     std::string(100, 'a') + std::string(28, 'b'), false},
    {"heap line keeps growing", {std::string(200, 'a'), "b", "c\n"},
     std::string(200, 'a') + "bc\n", true},
};

TEST_F(LogTest, RingKeepsShortLinesFixedAndLongOnesOnHeap) {
  for (const ring_case &c : ring_cases) {
    SCOPED_TRACE(c.label);
    log_init(log_path().c_str(), false);
    log_set_save_context(true);
    for (const std::string &piece : c.pieces)
      logputs(log_normal, piece.c_str());
    bool on_heap = !c.on_heap;
    const char *line = log_saved_line(0, &on_heap);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line, c.slot0);
    EXPECT_EQ(on_heap, c.on_heap);
  }
}

TEST_F(LogTest, FormattedMessageIsCutIntoLines) {
  log_set_save_context(true);
  logprintf(log_normal, "%s\n%s\n%s", "first", std::string(150, 'z').c_str(), "tail");
  EXPECT_STREQ(log_saved_line(0, nullptr), "first\n");
  bool on_heap = false;
  EXPECT_EQ(log_saved_line(1, &on_heap), std::string(150, 'z') + "\n");
  EXPECT_TRUE(on_heap);
  EXPECT_STREQ(log_saved_line(2, nullptr), "tail");
  EXPECT_EQ(log_saved_line(3, nullptr), nullptr);
}

TEST_F(LogTest, CloseEndsLoggingAndEmptiesRing) {
  log_set_save_context(true);
  logputs(log_normal, "kept\n");
  log_close();
  EXPECT_EQ(log_saved_line(0, nullptr), nullptr);
  EXPECT_FALSE(log_set_save_context(false));
  logputs(log_unconditional, "after close\n");
  EXPECT_EQ(read_file(log_path()), "kept\n");
}

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += "line " + std::to_string(i) + "\n";
  return out;
}

struct redirect_case {
  const char *label;
  std::vector<std::string> existing;
  std::string partial; // written after the 30 lines, before the signal
  std::string chosen;
};

const redirect_case redirect_cases[] = {
    {"free name", {}, "", "kelm-log"},
    {"taken name gets a suffix", {"kelm-log"}, "", "kelm-log.1"},
    {"two taken names", {"kelm-log", "kelm-log.1"}, "", "kelm-log.2"},
    {"partial line is replayed last", {}, "part", "kelm-log"},
};

TEST_F(LogTest, RedirectionReplaysLastLinesOldestFirst) {
  for (const redirect_case &c : redirect_cases) {
    SCOPED_TRACE(c.label);
    for (const fs::directory_entry &e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("kelm-log"))
        fs::remove(e.path());
    for (const std::string &name : c.existing)
      std::ofstream(dir_ / name) << "old\n";

    // The terminal case: log to standard error with context saving on.
    log_init(nullptr, false);
    log_set_save_context(true);
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 30; ++i)
      logprintf(log_normal, "line %d\n", i);
    logputs(log_normal, c.partial.c_str());
    log_request_redirect_output("SIGHUP");
    logputs(log_normal, "after\n");
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, numbered_lines(1, 30) + c.partial + "\nSIGHUP received, redirecting output to '" +
                       c.chosen + "'.\n");
    // 24 slots: an unfinished line takes the place of the oldest full one.
    std::string replayed = numbered_lines(c.partial.empty() ? 7 : 8, 30) + c.partial;
    EXPECT_EQ(read_file(dir_ / c.chosen), replayed + "after\n");
    for (const std::string &name : c.existing)
      EXPECT_EQ(read_file(dir_ / name), "old\n");
    EXPECT_FALSE(log_set_save_context(false));

    // A second signal changes nothing.
    log_request_redirect_output("SIGUSR1");
    logputs(log_normal, "more\n");
    logflush();
    std::size_t logs = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(dir_))
      logs += e.path().filename().string().starts_with("kelm-log");
    EXPECT_EQ(logs, c.existing.size() + 1);
    EXPECT_EQ(read_file(dir_ / c.chosen), replayed + "after\nmore\n");
  }
}

// Standard error on a terminal (a pseudo-terminal here) keeps the last
// lines; on a file it does not.
TEST_F(LogTest, ContextSavedOnlyWhenStandardErrorIsTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int file = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  int saved_stderr = dup(2);
  ASSERT_GE(saved_stderr, 0);
  for (auto [fd, saves] : {std::pair{slave, true}, std::pair{file, false}}) {
    SCOPED_TRACE(saves ? "terminal" : "file");
    dup2(fd, 2);
    log_init(nullptr, false);
    logputs(log_normal, "x\n");
    bool saving = log_set_save_context(false);
    dup2(saved_stderr, 2);
    EXPECT_EQ(saving, saves);
  }
  close(saved_stderr);
  close(file);
  close(slave);
  close(master);
}

TEST_F(LogTest, RedirectionIgnoredWithoutContextSaving) {
  log_request_redirect_output("SIGHUP");
  logputs(log_normal, "still here\n");
  EXPECT_EQ(log_text(), "still here\n");
  EXPECT_FALSE(fs::exists(dir_ / "kelm-log"));
}

TEST_F(LogTest, RedirectionFailureDisablesLogging) {
  log_init(nullptr, false);
  log_set_save_context(true);
  fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  testing::internal::CaptureStderr();
  logputs(log_normal, "before\n");
  log_request_redirect_output("SIGUSR1");
  logputs(log_normal, "lost\n");
  logprintf(log_unconditional, "lost %d\n", 2);
  std::string err = testing::internal::GetCapturedStderr();
  fs::current_path(dir_);
  EXPECT_EQ(err, "before\n\nSIGUSR1 received.\nkelm-log: No such file or directory; disabling "
                 "logging.\n");
}

TEST_F(LogTest, BrokenPipeOnLogStreamExits) {
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0)
          std::exit(3);
        std::string name = "/dev/fd/" + std::to_string(fds[1]);
        log_init(name.c_str(), false);
        close(fds[0]);
        close(fds[1]);
        logprintf(log_normal, "into a closed pipe %d\n", 1);
        std::exit(0);
      },
      testing::ExitedWithCode(1), "");
}

// Regression: an EPIPE left in errno by a socket write must not end the
// run when the log itself is fine; the caller's errno survives logging.
TEST_F(LogTest, StaleBrokenPipeFromElsewhereIsIgnored) {
  for (bool save : {false, true}) {
    log_init(log_path().c_str(), false);
    log_set_save_context(save);
    errno = EPIPE;
    logprintf(log_normal, "fine %d\n", 1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(log_text(), "fine 1\n");
  }
}

// Regression: a format that always fails (an unencodable wide string) must
// give up instead of doubling its buffer forever.
TEST_F(LogTest, PersistentFormatErrorGivesUp) {
  log_set_save_context(true);
  static const wchar_t unencodable[] = {0x4e2d, 0};
  logprintf(log_normal, "%ls\n", unencodable);
  logputs(log_normal, "next\n");
  EXPECT_EQ(log_text(), "next\n");
}

struct escape_case {
  std::string in;
  std::string uri;
  std::string c_style;
};

const escape_case escape_cases[] = {
    {"a\nb", "a%0Ab", "a\\nb"},
    {"tab\there", "tab%09here", "tab\\there"},
    {"\x7f", "%7F", "\\177"},
    {"caf\xc3\xa9", "caf%C3%A9", "caf\\303\\251"},
    {"back\\slash", "back\\slash", "back\\\\slash"},
    {"\x01\x1f", "%01%1F", "\\001\\037"},
    {"\r\a\b\f\v", "%0D%07%08%0C%0B", "\\r\\a\\b\\f\\v"},
};

TEST_F(LogTest, EscapingHelpers) {
  for (const escape_case &c : escape_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_STREQ(escnonprint_uri(c.in.c_str()), c.uri.c_str());
    EXPECT_STREQ(escnonprint(c.in.c_str()), c.c_style.c_str());
  }
}

TEST_F(LogTest, EscapingReturnsPrintableTextItself) {
  const char *plain = "http://example.com/a b?c=d~";
  EXPECT_EQ(escnonprint_uri(plain), plain);
  EXPECT_EQ(escnonprint(plain), plain);
}

TEST_F(LogTest, EscapeResultsSurviveTwoFurtherCalls) {
  const char *a = escnonprint_uri("1\n");
  const char *b = escnonprint_uri("2\n");
  const char *c = escnonprint_uri("3\n");
  EXPECT_STREQ(a, "1%0A");
  EXPECT_STREQ(b, "2%0A");
  EXPECT_STREQ(c, "3%0A");
}

struct quote_case {
  const char *locale;
  std::string in;
  std::string out;
};

const quote_case quote_cases[] = {
    {"C", "file name", "'file name'"},
    {"C", "a\nb\\c", "'a\\nb\\\\c'"},
    {"C", "caf\xc3\xa9", "'caf\\303\\251'"},
    {"C", "", "''"},
    {"C.UTF-8", "file", "\xe2\x80\x98" "file\xe2\x80\x99"},
    {"C.UTF-8", "caf\xc3\xa9", "\xe2\x80\x98" "caf\xc3\xa9\xe2\x80\x99"},
    {"C.UTF-8", "bad\xff", "\xe2\x80\x98" "bad\\377\xe2\x80\x99"},
    {"C.UTF-8", "x\ty", "\xe2\x80\x98x\\ty\xe2\x80\x99"},
    {"C.UTF-8", "ctl\xc2\x85", "\xe2\x80\x98" "ctl\\302\\205\xe2\x80\x99"},
};

TEST_F(LogTest, QuoteUsesLocaleMarksAndEscapes) {
  for (const quote_case &c : quote_cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.in);
    ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr);
    EXPECT_EQ(quote(c.in), c.out);
  }
  std::setlocale(LC_ALL, "C");
}

TEST_F(LogTest, QuoteSlotsAreIndependent) {
  const char *first = quote_n(0, "one");
  const char *second = quote_n(1, "two");
  EXPECT_STREQ(first, "'one'");
  EXPECT_STREQ(second, "'two'");
  EXPECT_STREQ(quote("three"), "'three'");
  EXPECT_STREQ(second, "'two'");
}

} // namespace

namespace {

struct mask_case {
  const char *command;
  const char *value;
  const char *shown;
};

// Any spelling of a command; whole secrets, header lines, proxies with or
// without a scheme, URL values; everything else as it is.
const mask_case mask_cases[] = {
    {"password", "s3cret", "*****"},
    {"Proxy_Password", "pw", "*****"},
    {"HTTP-Passwd", "pw", "*****"},
    {"passwd", "pw", "*****"},
    {"ftp_password", "", "*****"},
    {"post-data", "user=a&pass=b", "*****"},
    {"bodydata", "{\"token\":1}", "*****"},
    {"header", "Authorization: Bearer tok", "Authorization: *****"},
    {"header", "proxy-authorization: Basic eA==", "proxy-authorization: *****"},
    {"header", "COOKIE : a=b", "COOKIE : *****"},
    {"header", "Set-Cookie: a=b; Path=/", "Set-Cookie: *****"},
    {"header", "Accept: */*", "Accept: */*"},
    {"header", "no colon", "no colon"},
    {"https_proxy", "u:pw@proxy:3128", "u:*****@proxy:3128"},
    {"httpproxy", "http://u:pw@proxy:3128/", "http://u:*****@proxy:3128/"},
    {"ftpproxy", "proxy:21", "proxy:21"},
    {"referer", "http://a:b@c/x@y", "http://a:*****@c/x@y"},
    {"referer", "http://c/p:q@r", "http://c/p:q@r"},
    {"referer", "http://u:a:b@h/", "http://u:*****@h/"},
    {"referer", "http://u:p@x@h/", "http://u:*****@h/"},
    {"referer", "http://u@h/", "http://u@h/"},
    {"user", "a:b@c", "a:b@c"},
    {"no-such", "http://u:p@h/", "http://u:*****@h/"},
    {"tries", "5", "5"},
};

} // namespace

TEST(MaskSetting, Table) {
  for (const mask_case &c : mask_cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.value);
    EXPECT_EQ(mask_setting(c.command, c.value), c.shown);
  }
}

TEST(MaskUrlPassword, WithAndWithoutScheme) {
  EXPECT_EQ(mask_url_password("u:pw@h/x"), "u:*****@h/x");
  EXPECT_EQ(mask_url_password("ftp://u:pw@h"), "ftp://u:*****@h");
  EXPECT_EQ(mask_url_password("http://h/a:b@c"), "http://h/a:b@c");
  EXPECT_EQ(mask_url_password("http://h?q=a:b@c"), "http://h?q=a:b@c");
}

TEST(SecretHeaders, CredentialsAndCookies) {
  for (const char *name : {"Authorization", "proxy-AUTHORIZATION"}) {
    EXPECT_TRUE(credential_header_p(name)) << name;
    EXPECT_TRUE(secret_header_p(name)) << name;
  }
  for (const char *name : {"Cookie", "set-cookie"}) {
    EXPECT_FALSE(credential_header_p(name)) << name;
    EXPECT_TRUE(secret_header_p(name)) << name;
  }
  for (const char *name : {"Accept", "Authorization2", "Cookie2"})
    EXPECT_FALSE(secret_header_p(name)) << name;
}

TEST(Secrets, CookieValuesMaskedInHeads)
{
  const struct {
    const char *head, *masked;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nSet-Cookie: sid=secret; Path=/; Max-Age=9\r\nX: y\r\n\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: sid=*****; Path=/; Max-Age=9\r\nX: y\r\n\r\n"},
      {"GET / HTTP/1.1\r\ncookie: a=1; b=two\r\n\r\n",
       "GET / HTTP/1.1\r\ncookie: a=*****; b=*****\r\n\r\n"},
      {"HTTP/1.1 200 OK\nSet-Cookie: flag\nSet-Cookie2: a=b\n", // no value; other name
       "HTTP/1.1 200 OK\nSet-Cookie: flag\nSet-Cookie2: a=b\n"},
      {"X-Cookie: a=1\r\nSet-Cookie:a=1", "X-Cookie: a=1\r\nSet-Cookie:a=*****"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mask_cookie_values(c.head), c.masked) << c.head;
}
