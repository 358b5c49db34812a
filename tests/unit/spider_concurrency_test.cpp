// The spider's findings filled by retrievals on eight threads at once:
// each broken link listed once, with every page it was met on.
#include "spider.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../tools/net_test_support.h"
#include "init.h"

namespace {

using net_test::log_capture;

constexpr int threads = 8;
constexpr int urls_per_thread = 50;

std::string page_of(int t, int j)
{
  return "http://h" + std::to_string(t) + "/p" + std::to_string(j);
}

// Every thread meets the same broken links from pages of its own: each
// link is listed once, with the pages the listing names.
TEST(spider_side_by_side, each_broken_link_once_with_its_pages)
{
  defaults();
  spider_cleanup();
  log_capture log;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t] {
        for (int j = 0; j < urls_per_thread; ++j) {
          const std::string broken = "http://h/gone" + std::to_string(j % 5);
          visited_url(broken, page_of(t, 0));
          visited_url(page_of(t, j), page_of(t, 0));
          nonexisting_url(broken);
          (void)broken_links_count();
        }
      });
  }
  EXPECT_EQ(broken_links_count(), 5u);
  print_broken_links();
  const std::string text = log.text();
  EXPECT_NE(text.find("Found 5 broken links.\n\n"), std::string::npos) << text;
  for (int j = 0; j < 5; ++j) {
    const std::string broken = "http://h/gone" + std::to_string(j) + "\n";
    ASSERT_NE(text.find(broken), std::string::npos) << text;
    const std::size_t at = text.find(broken);
    const std::size_t next = text.find("\nhttp", at + 1);
    const std::string listed =
        text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    for (int t = 0; t < threads; ++t)
      EXPECT_NE(listed.find("    linked from " + page_of(t, 0) + "\n"), std::string::npos)
          << listed;
  }
  spider_cleanup();
}

} // namespace
