// The formatters that hand out static buffers, used by several workers at
// once: each thread reads its own text. And the shared random generator.
#include "utils.h"

#include <gtest/gtest.h>

#include <string>

#include "thread_hammer.h"

namespace {

constexpr int calls_per_worker = 2000;

TEST(utils_threads, formatted_numbers_are_each_threads_own)
{
  thread_hammer::run([](int w) {
    for (int k = 0; k < calls_per_worker; ++k) {
      const wgint n = static_cast<wgint>(w) * 1000000 + k;
      const char *a = number_to_static_string(n);
      const char *b = number_to_static_string(n + 1);
      EXPECT_EQ(std::string(a), std::to_string(n));
      EXPECT_EQ(std::string(b), std::to_string(n + 1));
      EXPECT_EQ(std::string(human_readable(static_cast<wgint>(w) * 2048, 100, 1)),
                w == 0 ? std::string("0") : std::to_string(w * 2) + ".0K");
      EXPECT_EQ(std::string(print_decimal(static_cast<double>(w) + 10)), std::to_string(w + 10));
    }
  });
}

TEST(utils_threads, random_numbers_from_every_worker_stay_in_range)
{
  thread_hammer::run([](int w) {
    for (int k = 0; k < calls_per_worker; ++k) {
      const int r = random_number(w + 1);
      EXPECT_GE(r, 0);
      EXPECT_LE(r, w);
      const double f = random_float();
      EXPECT_GE(f, 0.0);
      EXPECT_LT(f, 1.0);
    }
  });
}

} // namespace
