// The names of a worker's own files, and the rules every worker of a
// crawl must share.
#include "frontier-crawl.h"

#include <gtest/gtest.h>

#include "init.h"

namespace {

TEST(frontier_worker_file, tag_goes_before_the_extension_of_the_last_component)
{
  struct row {
    const char *base;
    bool keep_extension;
    const char *want;
  };
  const row rows[] = {
      {"crawl", false, "crawl-site-3"},
      {"out/crawl.v1", false, "out/crawl.v1-site-3"},
      {"urls.jsonl", true, "urls-site-3.jsonl"},
      {"logs/urls", true, "logs/urls-site-3"},
      {"logs.d/urls", true, "logs.d/urls-site-3"},
      {".report", true, ".report-site-3"},
      {"dir/.report", true, "dir/.report-site-3"},
      {"a.b.c", true, "a.b-site-3.c"},
  };
  for (const row &r : rows)
    EXPECT_EQ(frontier_worker_file(r.base, "site", 3, r.keep_extension), r.want) << r.base;
}

TEST(frontier_rule_settings, one_line_per_rule_and_each_setting_shows)
{
  defaults();
  const std::string before = frontier_rule_settings();
  EXPECT_NE(before.find("\nreclevel=5\n"), std::string::npos) << before;
  startup_options().reclevel = 2;
  startup_options().reject = {"*.iso", "*.zip"};
  const std::string after = frontier_rule_settings();
  EXPECT_NE(after.find("\nreclevel=2\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nreject=*.iso,*.zip\n"), std::string::npos) << after;
  // A value never breaks its line.
  startup_options().acceptregex = std::string("a\nb");
  EXPECT_NE(frontier_rule_settings().find("\nacceptregex=a b\n"), std::string::npos);
  defaults();
}

} // namespace
