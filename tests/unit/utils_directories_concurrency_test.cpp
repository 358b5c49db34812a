#include "utils.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "thread_hammer.h"

namespace {

// Workers saving files under one new directory create it side by side:
// whichever makes each level, every one of them finds the path made.
TEST(MakeDirectoryConcurrency, EveryWorkerFindsTheSharedPathMade)
{
  char tmpl[] = "/tmp/kelm-mkdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  constexpr int threads = 8;
  constexpr int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    const std::string path = root + "/r" + std::to_string(round) + "/a/b/c";
    std::vector<int> results(threads, -2);
    thread_hammer::run([&](int t) { results[t] = make_directory(path.c_str()); }, threads);
    for (int t = 0; t < threads; ++t)
      EXPECT_EQ(results[t], 0) << "round " << round << " thread " << t;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  std::filesystem::remove_all(root);
}

} // namespace
