// The transport table shared by workers: descriptors registered, used and
// closed on several threads at once (their numbers reused between threads)
// always reach their own transport, and the plain ones none.
#include "connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "init.h"
#include "thread_hammer.h"

namespace {

constexpr int rounds_per_worker = 300;

// A transport that tags every byte it reads with its context's worker, so
// a read through another worker's transport shows.
struct tagging_context {
  int worker;
  std::atomic<int> reads{0};
  std::atomic<int> closes{0};
};

int tagging_read(int fd, char *buf, int size, void *ctx)
{
  auto *c = static_cast<tagging_context *>(ctx);
  ssize_t n = read(fd, buf, static_cast<std::size_t>(size));
  for (ssize_t i = 0; i < n; ++i)
    buf[i] = static_cast<char>('A' + c->worker);
  c->reads.fetch_add(1);
  return static_cast<int>(n);
}

void tagging_close(int fd, void *ctx)
{
  static_cast<tagging_context *>(ctx)->closes.fetch_add(1);
  close(fd);
}

const transport tagging_transport = {tagging_read, nullptr, nullptr, nullptr,
                                     nullptr,      tagging_close, nullptr};

struct connect_threads : ::testing::Test {
  void SetUp() override
  {
    startup_options() = options{};
    // Silent: the log has its own owner; these hammer this module's state.
    startup_options().verbose = 0;
    startup_options().quiet = true;
  }
  void TearDown() override { startup_options() = options{}; }
};

TEST_F(connect_threads, each_descriptor_reaches_its_own_transport)
{
  tagging_context contexts[thread_hammer::workers];
  for (int w = 0; w < thread_hammer::workers; ++w)
    contexts[w].worker = w;
  thread_hammer::run([&](int w) {
    tagging_context &ctx = contexts[w];
    for (int r = 0; r < rounds_per_worker; ++r) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      const bool tagged = r % 2 == 0;
      if (tagged)
        fd_register_transport(pair[0], &tagging_transport, &ctx);
      EXPECT_EQ(fd_plain_p(pair[0]), !tagged);
      EXPECT_EQ(fd_transport_context(pair[0]), tagged ? &ctx : nullptr);
      ASSERT_GT(fd_write(pair[1], "xyz", 3, -1), 0);
      char buf[8] = {};
      ASSERT_EQ(fd_read(pair[0], buf, sizeof buf, -1), 3);
      EXPECT_EQ(std::string(buf, 3), tagged ? std::string(3, static_cast<char>('A' + w)) : "xyz");
      fd_close(pair[0]);
      fd_close(pair[1]);
    }
  });
  for (const tagging_context &c : contexts) {
    EXPECT_EQ(c.reads.load(), rounds_per_worker / 2);
    EXPECT_EQ(c.closes.load(), rounds_per_worker / 2);
  }
}

} // namespace
