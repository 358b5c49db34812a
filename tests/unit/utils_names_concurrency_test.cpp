#include "utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Retrievals side by side that want one name each get a different one
// while they hold their claims: the name itself, then name.1, name.2, ...
TEST(NameClaimConcurrency, LiveClaimsNeverShareAName)
{
  constexpr int threads = 8;
  const std::string base = "/tmp/kelm-claim-none/same.txt";
  std::atomic<int> ready{0};
  std::vector<name_claim> claims(threads);
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ++ready;
        while (ready < threads)
          std::this_thread::yield();
        claims[t] = claim_unique_name(base.c_str());
      });
  }
  std::set<std::string> names;
  for (const name_claim &c : claims)
    names.insert(c.name());
  std::set<std::string> want{base};
  for (int i = 1; i < threads; ++i)
    want.insert(base + "." + std::to_string(i));
  EXPECT_EQ(names, want);

  // Claims given up free their names for the next one.
  claims.clear();
  EXPECT_EQ(claim_unique_name(base.c_str()).name(), base);
}

} // namespace
