// The report (--report) filled by retrievals on eight threads at once:
// whole lines, each URL's record holding what its own retrieval said.
#include "report.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/net_test_support.h"
#include "init.h"

namespace {

using net_test::read_file;
using net_test::temp_dir;

constexpr int threads = 8;
constexpr int urls_per_thread = 50;

std::string page_of(int t, int j)
{
  return "http://h" + std::to_string(t) + "/p" + std::to_string(j);
}

// A field's text in a report line ("name":"value"), empty when absent.
std::string string_field(const std::string &line, const std::string &name)
{
  const std::string key = "\"" + name + "\":\"";
  std::size_t at = line.find(key);
  if (at == std::string::npos)
    return {};
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

class report_side_by_side : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    startup_options().report = dir_.file("report.json");
    ASSERT_TRUE(report_open());
  }
  void TearDown() override
  {
    report_close();
    defaults();
  }
  temp_dir dir_;
};

// Each retrieval fetches a robots file inside its page's record (nested, as
// the crawler does) and fails with a message naming its own URL; links
// decided against are met by every thread and reported once.
TEST_F(report_side_by_side, lines_whole_and_each_record_its_own)
{
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t] {
        for (int j = 0; j < urls_per_thread; ++j) {
          const std::string page = page_of(t, j);
          report_scope scope(page, "http://h/start", 1);
          {
            report_scope robots("http://h" + std::to_string(t) + "/robots.txt", nullptr, -1);
            std::this_thread::yield();
            robots.finish(RC_OK, nullptr);
          }
          report_error("failed at " + page);
          report_not_fetched("http://elsewhere/" + std::to_string(j % 10), "rejected",
                             page.c_str(), 2);
          std::this_thread::yield();
          report_final_error("gave up on " + page);
          scope.finish(RC_BAD_STATUS, nullptr);
        }
      });
  }
  std::istringstream in(read_file(dir_.file("report.json")));
  std::map<std::string, int> pages, robots, skipped;
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
    const std::string url = string_field(line, "url");
    if (url.find("/robots.txt") != std::string::npos) {
      EXPECT_EQ(string_field(line, "error"), "") << line;
      ++robots[url];
    } else if (url.rfind("http://elsewhere/", 0) == 0) {
      EXPECT_EQ(string_field(line, "skipped"), "rejected") << line;
      ++skipped[url];
    } else {
      EXPECT_EQ(string_field(line, "error"), "gave up on " + url) << line;
      ++pages[url];
    }
  }
  EXPECT_EQ(pages.size(), static_cast<std::size_t>(threads * urls_per_thread));
  for (const auto &[url, n] : pages)
    EXPECT_EQ(n, 1) << url;
  EXPECT_EQ(robots.size(), static_cast<std::size_t>(threads));
  for (const auto &[url, n] : robots)
    EXPECT_EQ(n, urls_per_thread) << url;
  EXPECT_EQ(skipped.size(), 10u);
  for (const auto &[url, n] : skipped)
    EXPECT_EQ(n, 1) << url;
}

} // namespace
