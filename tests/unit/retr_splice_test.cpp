// Large bodies over real TCP connections, where the body reader may hand the
// data to the kernel instead of copying it through its buffer: the file, the
// counts, what stays in the connection, the read time-out and the display
// must be as for any other body.
#include "body.h"

#include "../tools/net_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "init.h"
#include "log.h"
#include "progress.h"

namespace {

class RetrSpliceTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = startup_options();
    startup_options().limitrate = 0;
    startup_options().readtimeout = 0;
    startup_options().showprogress = false;
  }
  void TearDown() override { startup_options() = std::move(saved_); }

private:
  options saved_;
};

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr_t = std::unique_ptr<FILE, file_closer>;

std::string contents(FILE *f)
{
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    s.append(buf, n);
  return s;
}

std::string pattern(std::size_t n)
{
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A loopback TCP connection whose far end sends the pieces (pausing after
// each as asked), then closes, or with hold_open keeps quiet for at most
// hold_limit first, so that a reader that ignores its time-out still ends.
struct piece {
  std::string data;
  int pause_ms;
};
constexpr auto hold_limit = std::chrono::seconds(10);

class tcp_feed {
public:
  tcp_feed(std::vector<piece> pieces, bool hold_open = false)
  {
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (lst < 0 || bind(lst, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(lst, 1) != 0 || getsockname(lst, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
      std::abort();
    reader_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(reader_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
      std::abort();
    int fd = accept(lst, nullptr, nullptr);
    close(lst);
    writer_ = std::thread([fd, pieces = std::move(pieces), hold_open] {
      for (const piece &p : pieces) {
        std::size_t off = 0;
        while (off < p.data.size()) {
          ssize_t n = ::write(fd, p.data.data() + off, p.data.size() - off);
          if (n <= 0)
            break;
          off += static_cast<std::size_t>(n);
        }
        if (p.pause_ms)
          std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
      }
      if (hold_open) {
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(hold_limit).count()));
      }
      ::close(fd);
    });
  }
  ~tcp_feed()
  {
    ::close(reader_);
    writer_.join();
  }
  tcp_feed(const tcp_feed &) = delete;
  tcp_feed &operator=(const tcp_feed &) = delete;
  [[nodiscard]] int fd() const { return reader_; }
  // What the reader left in the connection.
  std::string rest()
  {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(reader_, buf, sizeof buf)) > 0)
      s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

private:
  int reader_;
  std::thread writer_;
};

constexpr int any_size = 1 << 30;

TEST_F(RetrSpliceTest, LargeBodyTable)
{
  const std::string big = pattern(3 << 20);
  const wgint n = static_cast<wgint>(big.size());
  struct large_case {
    const char *name;
    int flags;
    wgint length;
    wgint start;
    bool append; // the stream appends to a file holding "old"
    std::string input;
    int expected; // any_size: the size of the last read
    std::string expected_file;
    wgint expected_read;
    std::string expected_rest;
  };
  const large_case cases[] = {
      {"exact_leaves_the_next_response", body_exact, n, 0, false, big + "NEXT", any_size, big,
       n, "NEXT"},
      {"to_end_of_stream", 0, n, 0, false, big, 0, big, n, ""},
      {"shortfall_is_left_to_the_caller", body_exact, n + 1000, 0, false, big, 0, big, n, ""},
      {"appending_stream", body_exact, n, 0, true, big + "NEXT", any_size, "old" + big, n,
       "NEXT"},
      {"skip_restart", body_exact | body_skip_restart, n, 1000, false, big, any_size,
       big.substr(1000), n, ""},
  };
  const auto name =
      std::filesystem::temp_directory_path() / ("retr-splice-" + std::to_string(getpid()));
  for (const large_case &c : cases) {
    SCOPED_TRACE(c.name);
    tcp_feed sock({{c.input, 0}});
    file_ptr_t out;
    if (c.append) {
      std::ofstream(name) << "old";
      out.reset(std::fopen(name.c_str(), "a+b"));
    } else {
      out.reset(std::tmpfile());
    }
    ASSERT_TRUE(out);
    wgint rd = 0, wr = 0;
    int res = net_test::read_body("f", sock.fd(), out.get(), c.length, c.start, &rd, &wr, nullptr,
                           c.flags, nullptr);
    if (c.expected == any_size) {
      EXPECT_GT(res, 0);
    } else {
      EXPECT_EQ(res, c.expected);
    }
    // The stream's position is where the data ends, as after stream writes.
    EXPECT_EQ(ftello(out.get()), static_cast<off_t>(c.expected_file.size()));
    EXPECT_EQ(contents(out.get()), c.expected_file);
    EXPECT_EQ(rd, c.expected_read);
    EXPECT_EQ(wr, static_cast<wgint>(c.expected_file.size() - (c.append ? 3 : 0)));
    EXPECT_EQ(sock.rest(), c.expected_rest);
  }
  std::filesystem::remove(name);
}

// A peer that stalls in the middle of a large body: with a plain display the
// read time-out ends the body; with an interactive one a pause shorter than
// the time-out is no error (the display is redrawn meanwhile), a longer one
// still ends it. What came before stays in the file.
TEST_F(RetrSpliceTest, StallTable)
{
  const std::string half = pattern(1 << 20);
  struct stall_case {
    const char *name;
    bool interactive;
    double readtimeout;
    bool hold_open; // the peer stalls for good after the first half
    int expected;
  };
  const stall_case cases[] = {
      {"plain_stall_times_out", false, 0.5, true, -1},
      {"interactive_pause_is_no_error", true, 5, false, 0},
      {"interactive_stall_times_out", true, 1.5, true, -1},
  };
  log_init("/dev/null", false); // the displays are not under test
  for (const stall_case &c : cases) {
    SCOPED_TRACE(c.name);
    startup_options().showprogress = true;
    startup_options().readtimeout = c.readtimeout;
    set_progress_implementation(c.interactive ? "bar:force" : "dot");
    std::vector<piece> pieces{{half, c.hold_open ? 0 : 1300}};
    if (!c.hold_open)
      pieces.push_back({half, 0});
    tcp_feed sock(pieces, c.hold_open);
    file_ptr_t out(std::tmpfile());
    wgint rd = 0, wr = 0;
    errno = 0;
    int res = net_test::read_body("f", sock.fd(), out.get(), 3 * static_cast<wgint>(half.size()), 0,
                           &rd, &wr, nullptr, 0, nullptr);
    int err = errno;
    EXPECT_EQ(res, c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(err, ETIMEDOUT);
    }
    EXPECT_EQ(contents(out.get()), c.hold_open ? half : half + half);
    EXPECT_EQ(wr, rd);
  }
  set_progress_implementation("dot");
  log_init(nullptr, false);
}

// Direct writes after stream writes keep both in order and the stream's
// position right.
TEST_F(RetrSpliceTest, StreamWritesAndBodyStayInOrder)
{
  const std::string big = pattern(2 << 20);
  for (const std::string &body : {std::string("hello world"), big}) {
    SCOPED_TRACE(body.size());
    tcp_feed sock({{body, 0}});
    file_ptr_t out(std::tmpfile());
    std::fputs("abc", out.get());
    std::rewind(out.get());
    std::fputs("X", out.get()); // still in the stream's buffer
    wgint rd = 0, wr = 0;
    EXPECT_EQ(net_test::read_body("f", sock.fd(), out.get(), static_cast<wgint>(body.size()), 0, &rd,
                           &wr, nullptr, 0, nullptr),
              0);
    EXPECT_EQ(ftello(out.get()), static_cast<off_t>(1 + body.size()));
    std::fputs("!", out.get());
    EXPECT_EQ(contents(out.get()), "X" + body + "!");
  }
}

} // namespace
