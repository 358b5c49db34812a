// The TLS context shared by workers: built once, whichever worker comes
// first, while the others wait for it.
#include "openssl.h"

#include <gtest/gtest.h>

#include <atomic>

#include "init.h"
#include "thread_hammer.h"

namespace {

TEST(openssl_threads, context_is_built_once_for_every_worker)
{
  startup_options() = options{};
  // Silent: the log has its own owner; these hammer this module's state.
  startup_options().verbose = 0;
  startup_options().quiet = true;
  ssl_cleanup();
  std::atomic<int> ready{0};
  thread_hammer::run([&](int) {
    if (ssl_init())
      ready.fetch_add(1);
  });
  EXPECT_EQ(ready.load(), thread_hammer::workers);
  ssl_cleanup();
  startup_options() = options{};
}

} // namespace
