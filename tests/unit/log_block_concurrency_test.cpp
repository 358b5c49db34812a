// Blocks of log lines written from several threads at once come out whole.
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "init.h"

namespace {

class LogBlockTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/kelm-log-block-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    startup_options().verbose = 1;
    log_init((dir_ + "/log").c_str(), false);
  }
  void TearDown() override
  {
    log_init(nullptr, false);
    std::remove((dir_ + "/log").c_str());
    rmdir(dir_.c_str());
  }
  std::vector<std::string> lines()
  {
    logflush();
    std::ifstream in(dir_ + "/log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  std::string dir_;
};

TEST_F(LogBlockTest, EachThreadsBlockComesOutWhole)
{
  constexpr int threads = 8;
  constexpr int blocks = 50;
  constexpr int lines_per_block = 6;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t] {
        for (int b = 0; b < blocks; ++b) {
          log_block block;
          for (int l = 0; l < lines_per_block; ++l) {
            // Pieces of one line in several calls, as the progress dots are.
            logprintf(log_normal, "t%d b%d ", t, b);
            logputs(log_detail, "line");
            logprintf(log_normal, " %d\n", l);
          }
        }
      });
  }
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * blocks * lines_per_block));
  for (std::size_t i = 0; i < got.size(); i += lines_per_block) {
    std::istringstream first(got[i]);
    std::string who, block;
    first >> who >> block;
    for (int l = 0; l < lines_per_block; ++l)
      EXPECT_EQ(got[i + l], who + " " + block + " line " + std::to_string(l)) << "line " << i + l;
  }
}

TEST_F(LogBlockTest, NothingIsWrittenBeforeTheBlockEndsAndAnInnerBlockAddsNothing)
{
  {
    log_block outer;
    logputs(log_normal, "one\n");
    {
      log_block inner;
      logputs(log_normal, "two\n");
    }
    EXPECT_TRUE(lines().empty());
    logputs(log_normal, "three\n");
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "three"}));
  logputs(log_normal, "direct\n");
  EXPECT_EQ(lines().back(), "direct");
}

} // namespace
