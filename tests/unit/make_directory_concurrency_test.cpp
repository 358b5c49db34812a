// Workers saving into one new directory tree at once all find it made.
#include "utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MakeDirectory, EveryWorkerSucceedsWhenOthersMakeTheSameTree)
{
  char pattern[] = "/tmp/kelm-mkdir-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string top = pattern;
  constexpr int threads = 8;
  constexpr int rounds = 100;
  std::atomic<int> failures{0};
  for (int round = 0; round < rounds; ++round) {
    const std::string path = top + "/r" + std::to_string(round) + "/a/b/c";
    // Holds each worker until all eight have arrived, so their calls on the still missing path
    // overlap as closely as possible.
    std::latch start(threads);
    // Declared after path and the latch, so at the end of each round the threads are destroyed,
    // and thereby joined, while both captured objects still exist.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        start.arrive_and_wait();
        if (make_directory(path.c_str()) != 0)
          ++failures;
      });
  }
  EXPECT_EQ(failures.load(), 0);
  std::filesystem::remove_all(top);
}

} // namespace
