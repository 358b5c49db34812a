#include "res.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "thread_hammer.h"

namespace {

class RobotsTableConcurrency : public ::testing::Test {
protected:
  void SetUp() override { res_cleanup(); }
  void TearDown() override { res_cleanup(); }
};

// Threads asking for the rules of a few hosts at once: each host's rules
// are made once, every asker of a host gets that host's rules, and an
// asker that came while they were being made waited for them.
TEST_F(RobotsTableConcurrency, RulesMadeOncePerHostWhileOthersWait)
{
  constexpr int threads = 8;
  constexpr int hosts = 3;
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    res_cleanup();
    std::vector<std::atomic<int>> made(hosts);
    std::vector<const robot_specs *> got(threads * hosts, nullptr);
    thread_hammer::run(
        [&](int t) {
          for (int k = 0; k < hosts; ++k) {
            const int h = (t + k) % hosts;
            got[t * hosts + h] = res_specs_once("host" + std::to_string(h), 80, [&, h] {
              ++made[h];
              // Others come in while this one is being made.
              std::this_thread::yield();
              return res_parse("User-agent: *\nDisallow: /h" + std::to_string(h) + "\n");
            });
          }
        },
        threads);
    for (int h = 0; h < hosts; ++h) {
      EXPECT_EQ(made[h], 1) << "host " << h;
      const robot_specs *first = got[h];
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first, res_get_specs("HOST" + std::to_string(h), 80));
      EXPECT_FALSE(res_match_path(first, "h" + std::to_string(h) + "/x"));
      for (int t = 0; t < threads; ++t)
        EXPECT_EQ(got[t * hosts + h], first) << "thread " << t << " host " << h;
    }
  }
}

} // namespace
