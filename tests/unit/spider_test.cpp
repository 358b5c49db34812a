/*
 * Checks the text of the broken link report from a single thread. A test records visits and
 * missing URLs, then has the report printed into a log file in a temporary directory, reads that
 * file back and searches it for the expected lines. Findings, options and log are shared by the
 * process, so the fixture sets them up afresh and clears them afterwards.
 */
#include "spider.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "init.h"
#include "log.h"

namespace {

class SpiderReport : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Comes first because it resets the options and would undo the verbosity set on the next line.
    defaults();
    startup_options().verbose = 1;
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/kelm-spider-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_init((dir_ + "/log").c_str(), false);
    spider_cleanup();
  }
  void TearDown() override
  {
    spider_cleanup();
    // Points the log away from the file before its directory is removed.
    log_init(nullptr, false);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string report()
  {
    print_broken_links();
    // Without the flush, text still held in the log's buffer would be missing from the file read
    // next.
    logflush();
    std::ifstream in(dir_ + "/log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

struct report_case {
  const char *name;
  std::vector<const char *> reported;
  std::size_t count;
  std::vector<const char *> lines; // what the report must hold
};

TEST_F(SpiderReport, CountsEachBrokenUrlOnce)
{
  // Only robots.txt at the top of a host is left out of the count; the same name under /a/ is a
  // broken link like others. Ten reports of one URL count as one.
  const report_case cases[] = {
      {"none", {}, 0, {"Found no broken links.\n\n"}},
      {"only_robots", {"http://h/robots.txt"}, 0, {"Found no broken links.\n\n"}},
      {"robots_elsewhere_is_broken", {"http://h/a/robots.txt"}, 1,
       {"Found 1 broken link.\n\nhttp://h/a/robots.txt\n\n"}},
      {"single_uses_singular", {"http://h/a"}, 1, {"Found 1 broken link.\n\nhttp://h/a\n\n"}},
      {"same_page_from_ten_pages",
       {"http://h/a", "http://h/a", "http://h/a", "http://h/a", "http://h/a", "http://h/a",
        "http://h/a", "http://h/a", "http://h/a", "http://h/a"},
       1,
       {"Found 1 broken link.\n\n"}},
      {"two", {"http://h/a", "http://h/b", "http://h/a"}, 2,
       {"Found 2 broken links.\n\n", "http://h/a\n", "http://h/b\n"}},
  };
  for (const report_case &c : cases) {
    // Each row starts with empty findings and a log of its own; otherwise the counts and texts of
    // earlier rows would add up.
    SetUp();
    for (const char *u : c.reported)
      nonexisting_url(u);
    EXPECT_EQ(broken_links_count(), c.count) << c.name;
    std::string text = report();
    for (const char *line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << text;
    TearDown();
  }
}

// Each broken link is listed with the pages it was found on, each page
// once, as many as the report names and the number of the others.
TEST_F(SpiderReport, NamesThePagesABrokenLinkWasFoundOn)
{
  visited_url("http://h/gone", "http://h/a");
  visited_url("http://h/gone", "http://h/b");
  visited_url("http://h/gone", "http://h/a");
  visited_url("http://h/ok", "http://h/a");
  // Pages p0 to p11 link here. The report names ten of them, p0 to p9, and sums up the remaining
  // two as "2 more pages", so p10 must not appear.
  for (int n = 0; n < 12; ++n)
    visited_url("http://h/lost", "http://h/p" + std::to_string(n));
  // An empty page stands for a URL that no page linked to. It must still be listed once it turns
  // out broken.
  visited_url("http://h/start", "");
  nonexisting_url("http://h/gone");
  nonexisting_url("http://h/lost");
  nonexisting_url("http://h/start");
  const std::string text = report();
  EXPECT_NE(text.find("http://h/gone\n    linked from http://h/a\n    linked from http://h/b\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    linked from http://h/p9\n    and from 2 more pages\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("linked from http://h/p10"), std::string::npos) << text;
  EXPECT_NE(text.find("http://h/start\n"), std::string::npos) << text;
  // Being visited is not enough: this URL was never reported as missing.
  EXPECT_EQ(text.find("http://h/ok"), std::string::npos) << text;
}

} // namespace
