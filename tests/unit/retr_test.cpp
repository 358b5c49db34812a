#include "retr.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "ptimer.h"
#include "url.h"

namespace {

// Resets the settings this file touches to a known state.
class RetrTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    opt.limitrate = 0;
    opt.readtimeout = 0;
    opt.showprogress = false;
    opt.reportspeed = false;
  }
  void TearDown() override { opt = std::move(saved_); }

private:
  options saved_;
};

struct file_deleter {
  void operator()(FILE *f) const
  {
    if (f)
      std::fclose(f);
  }
};
using file_ptr_t = std::unique_ptr<FILE, file_deleter>;

std::string contents(FILE *f)
{
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    s.append(buf, n);
  return s;
}

// One end for the code under test, the other fed by a thread that writes
// the scripted bytes and then closes, so bodies larger than the socket
// buffer work too.
class fed_socket {
public:
  explicit fed_socket(std::string data)
  {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
      std::abort();
    reader_ = sv[0];
    writer_ = std::thread([fd = sv[1], data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0)
          break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~fed_socket()
  {
    ::close(reader_);
    writer_.join();
  }
  int fd() const { return reader_; }
  // Everything the code under test left unread.
  std::string rest()
  {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader_, buf, sizeof buf)) > 0)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }

private:
  int reader_;
  std::thread writer_;
};

std::string pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

constexpr int any_size = 1 << 30;

struct body_case {
  const char *name;
  std::string input; // what the peer sends before closing
  int flags;
  wgint length;
  wgint start;
  int expected_result;
  std::string expected_file;
  wgint expected_read;
  std::string expected_rest; // left in the connection
};

TEST_F(RetrTest, ReadBodyTable)
{
  const std::string big = pattern(300000);
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  const body_case cases[] = {
      {"exact_zero_reads_nothing", "NEXT", body_exact, 0, 0, 0, "", 0, "NEXT"},
      {"exact_stops_at_length", "helloNEXT", body_exact, 5, 0, 5, "hello", 5, "NEXT"},
      {"exact_short_body_is_a_shortfall", "abc", body_exact, 10, 0, 0, "abc", 3, ""},
      {"to_end_of_stream", "hello world", 0, -1, 0, 0, "hello world", 11, ""},
      {"skip_restart_counts_but_does_not_write", "abcdefgh", body_skip_restart, -1, 3, 0,
       "defgh", 8, ""},
      {"skip_restart_across_reads", big, body_exact | body_skip_restart, 300000, 10000,
       any_size, big.substr(10000), 300000, ""},
      {"large_exact_body", big + "NEXT", body_exact, 300000, 0,
       any_size, big, 300000, "NEXT"},
      {"chunked_simple", chunked_hello + "NEXT", body_chunked, -1, 0, 0, "hello", 5, "NEXT"},
      {"chunked_extension_ignored", "5;name=val\r\nhello\r\n0\r\n\r\nNEXT", body_chunked, -1, 0,
       0, "hello", 5, "NEXT"},
      {"chunked_several_and_upper_hex",
       "3\r\nabc\r\nA\r\n0123456789\r\n1\r\nz\r\n0\r\n\r\nNEXT", body_chunked, -1, 0, 0,
       "abc0123456789z", 14, "NEXT"},
      {"chunked_lf_only_lines", "5\nhello\n0\n\nNEXT", body_chunked, -1, 0, 0, "hello", 5,
       "NEXT"},
      {"chunked_trailers_are_consumed", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\nNEXT",
       body_chunked, -1, 0, 0, "hello", 5, "NEXT"},
      {"chunked_large_chunk", "493E0\r\n" + big + "\r\n0\r\n\r\nNEXT", body_chunked, -1, 0, 0,
       big, 300000, "NEXT"},
      {"chunked_skip_restart", "8\r\nabcdefgh\r\n0\r\n\r\n", body_chunked | body_skip_restart,
       -1, 6, 0, "gh", 8, ""},
      {"chunked_size_without_digits_is_an_error", "zz\r\nhello\r\n0\r\n\r\n", body_chunked, -1,
       0, -1, "", 0, "hello\r\n0\r\n\r\n"},
      {"chunked_empty_size_line_is_an_error", "\r\nhello", body_chunked, -1, 0, -1, "", 0,
       "hello"},
      {"chunked_negative_size", "-5\r\nhello\r\n0\r\n\r\n", body_chunked, -1, 0, -1, "", 0,
       "hello\r\n0\r\n\r\n"},
      {"chunked_size_overflow", "10000000000000000\r\nx", body_chunked, -1, 0, -1, "", 0, "x"},
      {"chunked_size_overflow_sign_bit", "FFFFFFFFFFFFFFFF\r\nx", body_chunked, -1, 0, -1, "",
       0, "x"},
      {"chunked_huge_size_truncated", "7FFFFFFFFFFFFFFF\r\nabc", body_chunked, -1, 0, -1,
       "abc", 3, ""},
      {"chunked_truncated_in_data", "5\r\nhel", body_chunked, -1, 0, -1, "hel", 3, ""},
      {"chunked_truncated_before_last_chunk", "5\r\nhello\r\n", body_chunked, -1, 0, -1,
       "hello", 5, ""},
      {"chunked_truncated_trailer", "5\r\nhello\r\n0\r\nX-A: 1\r\n", body_chunked, -1, 0, -1,
       "hello", 5, ""},
      {"chunked_trailer_line_too_long", "0\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       body_chunked, -1, 0, -1, "", 0, ""},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    fed_socket sock(c.input);
    file_ptr_t out(std::tmpfile());
    wgint rd = 0, wr = 0;
    double secs = -1;
    int res = fd_read_body("f", sock.fd(), out.get(), c.length, c.start, &rd, &wr, &secs,
                           c.flags, nullptr);
    if (c.expected_result == any_size) {
      EXPECT_GT(res, 0); // the size of the last read depends on the socket
    } else {
      EXPECT_EQ(res, c.expected_result);
    }
    EXPECT_EQ(contents(out.get()), c.expected_file);
    EXPECT_EQ(rd, c.expected_read);
    EXPECT_EQ(wr, static_cast<wgint>(c.expected_file.size()));
    EXPECT_GE(secs, 0);
    if (c.name != std::string("chunked_trailer_line_too_long")) {
      EXPECT_EQ(sock.rest(), c.expected_rest);
    }
  }
}

TEST_F(RetrTest, ChunkFramingGoesToTheCopyStream)
{
  const std::string input = "5\r\nhello\r\n3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n";
  fed_socket sock(input + "NEXT");
  file_ptr_t out(std::tmpfile()), copy(std::tmpfile());
  wgint rd = 0, wr = 0;
  int res = fd_read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, nullptr, body_chunked,
                         copy.get());
  EXPECT_EQ(res, 0);
  EXPECT_EQ(contents(out.get()), "helloabc");
  EXPECT_EQ(contents(copy.get()), input);
  EXPECT_EQ(sock.rest(), "NEXT");
}

TEST_F(RetrTest, CountsAddToTheCallersTotals)
{
  fed_socket sock("abcdef");
  file_ptr_t out(std::tmpfile());
  wgint rd = 100, wr = 50;
  int res = fd_read_body("f", sock.fd(), out.get(), 6, 2, &rd, &wr, nullptr,
                         body_exact | body_skip_restart, nullptr);
  EXPECT_EQ(res, 6);
  EXPECT_EQ(rd, 106);
  EXPECT_EQ(wr, 54);
}

TEST_F(RetrTest, NoOutputStreamStillReadsTheBody)
{
  fed_socket sock("helloNEXT");
  wgint rd = 0, wr = 0;
  EXPECT_EQ(fd_read_body("f", sock.fd(), nullptr, 5, 0, &rd, &wr, nullptr, body_exact, nullptr),
            5);
  EXPECT_EQ(rd, 5);
  EXPECT_EQ(wr, 0);
  EXPECT_EQ(sock.rest(), "NEXT");
}

struct write_failure_case {
  const char *name;
  bool fail_file; // else the copy stream fails
  int flags;
  std::string input;
  int expected;
};

// A full disk is a local failure: it must not be reported as a network one.
TEST_F(RetrTest, LocalWriteFailureKeepsItsCode)
{
  const write_failure_case cases[] = {
      {"file_to_end", true, 0, pattern(100000), -2},
      {"file_exact", true, body_exact, pattern(1000), -2},
      {"file_chunked", true, body_chunked, "5\r\nhello\r\n0\r\n\r\n", -2},
      {"copy_to_end", false, 0, pattern(1000), -3},
      {"copy_chunked", false, body_chunked, "5\r\nhello\r\n0\r\n\r\n", -3},
  };
  for (const write_failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    fed_socket sock(c.input);
    file_ptr_t full(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    file_ptr_t ok(std::tmpfile());
    wgint rd = 0, wr = 0;
    int res = fd_read_body("f", sock.fd(), c.fail_file ? full.get() : ok.get(),
                           static_cast<wgint>(c.input.size()), 0, &rd, &wr, nullptr, c.flags,
                           c.fail_file ? nullptr : full.get());
    EXPECT_EQ(res, c.expected);
    EXPECT_GT(rd, 0); // partial counts are still reported
  }
}

TEST_F(RetrTest, RateLimitSlowsTheBody)
{
  // 12000 bytes at 4000 B/s: the limiter must hold the body back for well
  // over a second; only a loose lower bound is checked.
  opt.limitrate = 4000;
  fed_socket sock(pattern(12000));
  file_ptr_t out(std::tmpfile());
  wgint rd = 0, wr = 0;
  double secs = 0;
  EXPECT_EQ(fd_read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, &secs, 0, nullptr), 0);
  EXPECT_EQ(rd, 12000);
  EXPECT_GE(secs, 1.0);
}

// ---- Lines and hunks

TEST_F(RetrTest, ReadLineTable)
{
  struct line_case {
    const char *name;
    std::string input;
    bool ok;
    std::string line;
    std::string rest;
    int err;
  };
  const std::string longest(4094, 'x');
  const line_case cases[] = {
      {"crlf_line_leaves_the_rest", "220 ready\r\nMORE", true, "220 ready\r\n", "MORE", 0},
      {"lf_line", "a\nb\n", true, "a\n", "b\n", 0},
      {"last_line_without_lf", "tail", true, "tail", "", 0},
      {"end_of_stream_first", "", false, "", "", 0},
      {"longest_line_fits", longest + "\nR", true, longest + "\n", "R", 0},
      {"line_too_long", std::string(4095, 'y') + "\n", false, "", "\n", ENOMEM},
      {"very_long_line", std::string(20000, 'z'), false, "", std::string(20000 - 4095, 'z'),
       ENOMEM},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.name);
    fed_socket sock(c.input);
    errno = 12345;
    std::optional<std::string> line = fd_read_line(sock.fd());
    ASSERT_EQ(line.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*line, c.line);
    else
      EXPECT_EQ(errno, c.err);
    EXPECT_EQ(sock.rest(), c.rest);
  }
}

const char *head_end(const char *start, const char *peeked, int peeklen)
{
  // The end may straddle earlier data: look back up to three bytes.
  const char *from = std::max(start, peeked - 3);
  std::string_view s(from, static_cast<size_t>(peeked + peeklen - from));
  size_t p = s.find("\r\n\r\n");
  return p == std::string_view::npos ? nullptr : from + p + 4;
}

TEST_F(RetrTest, ReadHunkStopsAtTerminatorAndBound)
{
  {
    fed_socket sock("HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY");
    std::optional<std::string> head = fd_read_hunk(sock.fd(), head_end, 4, 1000);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    EXPECT_EQ(sock.rest(), "BODY");
  }
  {
    fed_socket sock(std::string(300, 'h') + "\r\n\r\n");
    errno = 0;
    EXPECT_FALSE(fd_read_hunk(sock.fd(), head_end, 16, 256));
    EXPECT_EQ(errno, ENOMEM);
  }
}

// ---- Rates

TEST_F(RetrTest, RateTextTable)
{
  struct rate_case {
    wgint bytes;
    double secs;
    bool bits;
    const char *text;
  };
  const rate_case cases[] = {
      {1536, 1, false, "1.50 KB/s"},
      {102400, 1, false, "100 KB/s"},
      {1000, 1, true, "8.00 Kb/s"},
      {500, 1, false, "500 B/s"},
      {10240, 1, false, "10.0 KB/s"},
      {5 * 1024 * 1024, 1, false, "5.00 MB/s"},
      {3LL * 1024 * 1024 * 1024, 1, false, "3.00 GB/s"},
      {4096, 2, false, "2.00 KB/s"},
      {125000000, 1, true, "1.00 Gb/s"},
  };
  for (const rate_case &c : cases) {
    opt.reportspeed = c.bits;
    EXPECT_STREQ(retr_rate(c.bytes, c.secs), c.text) << c.bytes;
  }
  int unit = -1;
  double r = calc_rate(0, 0, &unit);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(unit, 0);
}

// ---- Proxies

struct env_guard {
  explicit env_guard(std::vector<std::pair<const char *, const char *>> vars)
  {
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"})
      unsetenv(name);
    for (auto &[name, value] : vars)
      setenv(name, value, 1);
  }
  ~env_guard()
  {
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"})
      unsetenv(name);
  }
};

TEST_F(RetrTest, ProxyChoiceTable)
{
  struct proxy_case {
    const char *name;
    const char *url;
    bool useproxy;
    opt_string httpproxy;
    opt_string httpsproxy;
    std::vector<std::pair<const char *, const char *>> env;
    std::vector<std::string> noproxy;
    std::optional<std::string> expected;
  };
  const proxy_case cases[] = {
      {"off", "http://h/", false, "http://p:1/", {}, {}, {}, std::nullopt},
      {"setting", "http://h/", true, "http://p:1/", {}, {}, {}, "http://p:1/"},
      {"setting_shorthand", "http://h/", true, "p:3128", {}, {}, {}, "http://p:3128"},
      {"env", "http://h/", true, std::nullopt, {}, {{"http_proxy", "http://e:2/"}}, {},
       "http://e:2/"},
      {"setting_beats_env", "http://h/", true, "http://p:1/", {}, {{"http_proxy", "http://e/"}},
       {}, "http://p:1/"},
      {"empty_setting_means_none", "http://h/", true, "", {}, {{"http_proxy", "http://e/"}},
       {}, std::nullopt},
      {"empty_env_means_none", "http://h/", true, std::nullopt, {}, {{"http_proxy", ""}}, {},
       std::nullopt},
      {"https_uses_its_own", "https://h/", true, "http://p:1/", std::nullopt,
       {{"https_proxy", "http://s:3/"}}, {}, "http://s:3/"},
      {"https_none", "https://h/", true, "http://p:1/", std::nullopt, {}, {}, std::nullopt},
      {"ftp_env", "ftp://h/f", true, std::nullopt, {}, {{"ftp_proxy", "http://f:4/"}}, {},
       "http://f:4/"},
      {"noproxy_domain", "http://www.example.com/", true, "http://p:1/", {}, {},
       {".example.com"}, std::nullopt},
      {"noproxy_other_domain", "http://www.example.org/", true, "http://p:1/", {}, {},
       {".example.com"}, "http://p:1/"},
      {"noproxy_is_a_plain_suffix", "http://example.com/", true, "http://p:1/", {}, {},
       {".example.com"}, "http://p:1/"},
      {"noproxy_case_blind", "http://WWW.Example.COM/", true, "http://p:1/", {}, {},
       {"example.com"}, std::nullopt},
  };
  for (const proxy_case &c : cases) {
    SCOPED_TRACE(c.name);
    env_guard env(c.env);
    opt.useproxy = c.useproxy;
    opt.httpproxy = c.httpproxy;
    opt.httpsproxy = c.httpsproxy;
    opt.ftpproxy.reset();
    opt.noproxy = c.noproxy;
    int err = 0;
    std::unique_ptr<url> u = url_parse(c.url, &err, nullptr, true);
    ASSERT_TRUE(u);
    EXPECT_EQ(getproxy(u.get()), c.expected);
    EXPECT_EQ(url_uses_proxy(u.get()), c.expected.has_value());
  }
  EXPECT_FALSE(url_uses_proxy(nullptr));
}

TEST(NoProxyMatch, Table)
{
  struct match_case {
    const char *host;
    std::vector<std::string> list;
    bool expected;
  };
  const match_case cases[] = {
      {"host.a", {"ost.a"}, true},
      {"www.example.com", {"foo.org", "example.com"}, true},
      {"example.com", {".example.com"}, false},
      {"telecom", {"com"}, true},
      {"anything", {}, false},
      {"anything", {""}, false},
      {"localhost", {"LOCALHOST"}, true},
  };
  for (const match_case &c : cases)
    EXPECT_EQ(no_proxy_match(c.host, c.list), c.expected) << c.host;
}

// ---- Driver failures that need no server

class CapturedLog {
public:
  CapturedLog() : path_(std::filesystem::temp_directory_path() / ("retr-log-" + std::to_string(getpid())))
  {
    opt.verbose = 1;
    opt.quiet = false;
    log_init(path_.c_str(), false);
  }
  ~CapturedLog()
  {
    log_init(nullptr, false);
    std::filesystem::remove(path_);
  }
  std::string text()
  {
    logflush();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

private:
  std::filesystem::path path_;
};

TEST_F(RetrTest, DriverRefusesBadProxiesAndKeepsBodySettings)
{
  struct driver_case {
    const char *name;
    const char *url;
    const char *proxy_setting; // for the URL's scheme
    result_code expected;
    const char *message;
  };
  const driver_case cases[] = {
      {"ftp_proxy_for_http", "http://h/x", "ftp://p/", RC_PROXY_INVALID,
       "Error in proxy URL ftp://p/: Must be HTTP.\n"},
      {"unparsable_proxy", "http://h/x", "http://p:99999999/", RC_PROXY_INVALID,
       "Error parsing proxy URL http://p:99999999/: "},
      {"ftp_without_client", "ftp://h/f", nullptr, RC_URL_INVALID, "ftp://h/f: "},
  };
  for (const driver_case &c : cases) {
    SCOPED_TRACE(c.name);
    env_guard env({});
    CapturedLog log;
    opt.useproxy = true;
    opt.noproxy.clear();
    opt.httpproxy.reset();
    opt.ftpproxy.reset();
    if (c.proxy_setting)
      opt.httpproxy = c.proxy_setting;
    opt.method = "POST";
    opt.bodydata = "a=b";
    opt.bodyfile.reset();
    int err = 0;
    std::unique_ptr<url> u = url_parse(c.url, &err, nullptr, true);
    ASSERT_TRUE(u);
    std::unique_ptr<iri> i = std::make_unique<iri>();
    std::optional<std::string> file = "stale", newloc = "stale";
    int dt = 0;
    EXPECT_EQ(retrieve_url(u.get(), c.url, &file, &newloc, nullptr, &dt, false, i.get(), false),
              c.expected);
    EXPECT_FALSE(file);
    EXPECT_FALSE(newloc);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    EXPECT_EQ(opt.method, "POST");
    EXPECT_EQ(opt.bodydata, "a=b");
  }
}

// ---- Small helpers

TEST_F(RetrTest, PrintwhatTable)
{
  CapturedLog log;
  printwhat(1, 3);
  printwhat(3, 3);
  EXPECT_EQ(log.text(), "Retrying.\n\nGiving up.\n\n");
}

TEST_F(RetrTest, RotateBackupsShiftsNumberedCopies)
{
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("retr-backups-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto write = [](const fs::path &p, const char *text) { std::ofstream(p) << text; };
  auto read = [](const fs::path &p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
  };
  fs::path x = dir / "x";
  write(x, "new");
  write(dir / "x.1", "one");
  write(dir / "x.2", "two");
  write(dir / "x.3", "three");
  opt.backups = 3;
  rotate_backups(x.c_str());
  EXPECT_FALSE(fs::exists(x));
  EXPECT_EQ(read(dir / "x.1"), "new");
  EXPECT_EQ(read(dir / "x.2"), "one");
  EXPECT_EQ(read(dir / "x.3"), "two");
  EXPECT_FALSE(fs::exists(dir / "x.4"));

  // A directory is never rotated.
  fs::create_directories(dir / "d");
  rotate_backups((dir / "d").c_str());
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  EXPECT_FALSE(fs::exists(dir / "d.1"));
  fs::remove_all(dir);
}

TEST_F(RetrTest, SetLocalFileTable)
{
  struct local_case {
    opt_string outputdocument;
    bool regular;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const local_case cases[] = {
      {std::nullopt, false, "old", "default"},
      {"out.html", true, "old", "out.html"},
      {"-", false, "old", "old"},
  };
  bool saved_regular = output_stream_regular;
  for (const local_case &c : cases) {
    opt.outputdocument = c.outputdocument;
    output_stream_regular = c.regular;
    std::optional<std::string> f = c.before;
    set_local_file(&f, "default");
    EXPECT_EQ(f, c.after);
  }
  output_stream_regular = saved_regular;
}

TEST(InputFileUrl, TrueOnlyOnceForSchemedNames)
{
  EXPECT_FALSE(input_file_url(nullptr));
  EXPECT_FALSE(input_file_url("list.txt"));
  EXPECT_TRUE(input_file_url("http://h/list.txt"));
  EXPECT_FALSE(input_file_url("http://h/list.txt"));
  EXPECT_FALSE(input_file_url("ftp://h/other"));
}

} // namespace
