// The retry loop HTTP and FTP share: which attempts it runs, how it ends.
#include "retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "init.h"

namespace {

// The retry loop reads the process-wide startup options, so each test works on them directly and
// the fixture copies the old set in before and back out afterwards. Without that, a tries value
// left by one test would change the next.
class RetryLoopTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = startup_options();
    // Both waits are zeroed so that the many retries below do not sleep between attempts.
    startup_options().wait = 0;
    startup_options().waitretry = 0;
  }
  void TearDown() override { startup_options() = saved_; }

private:
  options saved_;
};

TEST_F(RetryLoopTest, AttemptsAndEndsTable)
{
  constexpr attempt_next S = attempt_next::stop, R = attempt_next::retry,
                         U = attempt_next::retry_uncounted, F = attempt_next::retry_from_first;
  struct loop_case {
    const char *name;
    int tries;
    std::vector<attempt_next> steps; // what the attempts answer, in order
    std::vector<int> numbers;        // the attempt numbers the step sees
    bool exhausted;
  };
  // In "uncounted_retry_keeps_the_number" the first retry moves the number from 1 to 2, the
  // uncounted one leaves it at 2, and the next retry finds 2 of 2 tries used. In
  // "from_first_counts_again" the number goes 1, 2, back to 1, then 2, and only there do the tries
  // run out.
  const loop_case cases[] = {
      {"first_attempt_ends_it", 3, {S}, {1}, false},
      {"retries_until_success", 3, {R, R, S}, {1, 2, 3}, false},
      {"tries_run_out", 2, {R, R}, {1, 2}, true},
      {"one_try_no_retry", 1, {R}, {1}, true},
      {"uncounted_retry_keeps_the_number", 2, {R, U, R}, {1, 2, 2}, true},
      {"uncounted_on_the_last_try_still_retries", 1, {U, S}, {1, 1}, false},
      {"from_first_counts_again", 2, {R, F, R, R}, {1, 2, 1, 2}, true},
      {"no_limit_with_zero_tries", 0, {R, R, R, R, R, S}, {1, 2, 3, 4, 5, 6}, false},
  };
  for (const loop_case &c : cases) {
    startup_options().tries = c.tries;
    std::vector<int> seen;
    const retry_loop_result r = run_attempts([&](int attempt) -> attempt_outcome {
      seen.push_back(attempt);
      // The attempt was pushed just before, so size() - 1 is its own index. at() throws if the
      // loop runs more attempts than the row lists, which fails the test instead of reading past
      // the end.
      const attempt_next next = c.steps.at(seen.size() - 1);
      return {next, next == attempt_next::stop ? RC_OK : RC_TRIES_EXHAUSTED};
    });
    EXPECT_EQ(seen, c.numbers) << c.name;
    EXPECT_EQ(r.tries_exhausted, c.exhausted) << c.name;
    EXPECT_EQ(r.rc, c.exhausted ? RC_TRIES_EXHAUSTED : RC_OK) << c.name;
  }
}

TEST_F(RetryLoopTest, ServerPauseAskedBeforeEachAttempt)
{
  startup_options().tries = 3;
  int asked = 0;
  int attempts = 0;
  // Three questions for three attempts show that the first attempt is preceded by one too; asking
  // only between attempts would give two.
  const retry_loop_result r = run_attempts(
      [&](int) -> attempt_outcome {
        ++attempts;
        return {attempts < 3 ? attempt_next::retry : attempt_next::stop, RC_OK};
      },
      [&]() -> std::optional<double> {
        ++asked;
        return 0.0; // a pause of nothing: asked for, no wait
      });
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(r.tries_exhausted);
}

} // namespace
