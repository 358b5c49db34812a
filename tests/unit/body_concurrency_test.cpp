// The rate limiter, one class a download's parts could share: several
// threads counting their reads into one limiter at once.
#include "body.h"

#include <gtest/gtest.h>

#include "init.h"
#include "thread_hammer.h"

namespace {

TEST(body_threads, one_limiter_counts_reads_of_every_thread)
{
  startup_options() = options{};
  // Silent: the log has its own owner; these hammer this module's state.
  startup_options().verbose = 0;
  startup_options().quiet = true;
  // A rate no loopback test reaches: the limiter counts and never sleeps.
  rate_limiter limiter(static_cast<wgint>(1) << 50);
  std::atomic<int> counted{0};
  thread_hammer::run([&](int) {
    for (int k = 0; k < 5000; ++k) {
      limiter.account(4096);
      counted.fetch_add(1);
    }
  });
  EXPECT_EQ(counted.load(), thread_hammer::workers * 5000);
  startup_options() = options{};
}

} // namespace
