// The remembered Basic origins shared by workers: origins remembered on
// several threads at once are all known afterwards to every thread.
#include "http-auth.h"

#include <gtest/gtest.h>

#include <string>

#include "init.h"
#include "thread_hammer.h"

namespace {

constexpr int origins_per_worker = 100;

std::string origin_of(int w, int k)
{
  return "http://h" + std::to_string(w) + "-" + std::to_string(k) + ".test:80";
}

TEST(http_auth_threads, origins_remembered_by_any_worker_are_known_to_all)
{
  startup_options() = options{};
  // Silent: the log has its own owner; these hammer this module's state.
  startup_options().verbose = 0;
  startup_options().quiet = true;
  forget_basic_auth_hosts();
  thread_hammer::run([](int w) {
    for (int k = 0; k < origins_per_worker; ++k) {
      register_basic_auth_host(origin_of(w, k));
      register_basic_auth_host("http://shared.test:80");
      EXPECT_TRUE(basic_auth_host_known_p(origin_of(w, k)));
      // Another worker's, when it got there already; never a torn answer.
      (void)basic_auth_host_known_p(origin_of((w + 1) % thread_hammer::workers, k));
    }
  });
  for (int w = 0; w < thread_hammer::workers; ++w)
    for (int k = 0; k < origins_per_worker; ++k)
      EXPECT_TRUE(basic_auth_host_known_p(origin_of(w, k)));
  EXPECT_TRUE(basic_auth_host_known_p("http://shared.test:80"));
  forget_basic_auth_hosts();
  startup_options() = options{};
}

} // namespace
