#include "res.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/net_test_support.h"
#include "init.h"
#include "log.h"
#include "url.h"

namespace {

using net_test::log_capture;

struct verdict {
  const char *path;
  bool allowed;
};

struct robots_case {
  const char *name;
  const char *text;
  std::vector<verdict> verdicts;
};

class RobotsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    res_cleanup();
  }
  void TearDown() override { res_cleanup(); }
};

TEST_F(RobotsTest, ParsedRulesDecidePaths)
{
  const robots_case cases[] = {
      {"star_group_only", "User-agent: *\nDisallow: /private\n",
       {{"private", false}, {"private/x", false}, {"privat", true}, {"public", true}}},
      {"own_group_replaces_star",
       "User-agent: *\nDisallow: /private\n\nUser-agent: kelm\nDisallow: /tmp\n",
       {{"private", true}, {"tmp/a", false}}},
      {"own_name_any_case", "User-agent: KeLM\nDisallow: /a\n", {{"a", false}}},
      {"other_agent_does_not_apply", "User-agent: kelm-bot\nDisallow: /a\n", {{"a", true}}},
      {"full_user_agent_string_does_not_apply",
       "User-agent: Kelm/1.0 (linux-gnu)\nDisallow: /a\n", {{"a", true}}},
      {"empty_disallow_allows", "User-agent: *\nDisallow:\n", {{"", true}, {"x", true}}},
      {"slash_forbids_all", "User-agent: *\nDisallow: /\n", {{"", false}, {"x/y", false}}},
      {"allow_first_wins", "User-agent: *\nAllow: /a\nDisallow: /\n",
       {{"a/b", true}, {"b", false}}},
      {"disallow_first_wins", "User-agent: *\nDisallow: /\nAllow: /a\n", {{"a/b", false}}},
      {"escaped_slash_is_not_slash", "User-agent: *\nDisallow: /a%2fb\n",
       {{"a/b", true}, {"a%2fb", false}, {"a%2Fb", true}}},
      {"escapes_decoded_both_sides", "User-agent: *\nDisallow: /a%7eb\n",
       {{"a~b", false}, {"a%7Eb", false}, {"a%7eb", false}, {"a-b", true}}},
      {"unescaped_rule_matches_escaped_path", "User-agent: *\nDisallow: /a~b\n",
       {{"a%7Eb", false}}},
      {"case_sensitive_paths", "User-agent: *\nDisallow: /Dir\n", {{"dir", true}, {"Dir", false}}},
      {"comment_after_blank", "User-agent: *\nDisallow: /x # old\n",
       {{"x", false}, {"xyz", false}, {"y", true}}},
      {"hash_inside_path", "User-agent: *\nDisallow: /x#y\n", {{"x", true}, {"x#y", false}}},
      {"unknown_and_malformed_lines",
       "User-agent: *\nCrawl-delay: 10\nDisallow /a\nSitemap: http://h/s.xml\nDisallow: /b\n",
       {{"a", true}, {"b", false}}},
      {"own_then_star_stays_exact",
       "User-agent: kelm\nUser-agent: *\nDisallow: /a\nUser-agent: *\nDisallow: /b\n",
       {{"a", false}, {"b", true}}},
      {"star_then_own_stays_inexact",
       "User-agent: *\nUser-agent: kelm\nDisallow: /a\nUser-agent: *\nDisallow: /b\n",
       {{"a", false}, {"b", false}}},
      {"crlf_lines_and_blanks",
       "  User-agent : *\r\n\r\n\tDisallow:   /c  \r\n# all done\r\n", {{"c", false}}},
      {"last_line_without_feed", "User-agent: *\nDisallow: /z", {{"z", false}}},
      {"rules_before_any_agent_ignored", "Disallow: /a\nUser-agent: *\nDisallow: /b\n",
       {{"a", true}, {"b", false}}},
      {"field_names_any_case", "USER-AGENT: *\nDISALLOW: /a\n", {{"a", false}}},
      {"trailing_percent_compared_plainly", "User-agent: *\nDisallow: /a%\n",
       {{"a%", false}, {"a%2", false}, {"a", true}}},
  };
  for (const robots_case &c : cases) {
    std::unique_ptr<robot_specs> specs = res_parse(c.text);
    ASSERT_NE(specs, nullptr) << c.name;
    for (const verdict &v : c.verdicts)
      EXPECT_EQ(res_match_path(specs.get(), v.path), v.allowed) << c.name << ": " << v.path;
  }
}

TEST_F(RobotsTest, RulesKeepFileOrderAndStripOneSlash)
{
  std::unique_ptr<robot_specs> specs =
      res_parse("User-agent: *\nDisallow: //two\nAllow: /a\nDisallow:\n");
  ASSERT_EQ(specs->paths.size(), 3u);
  EXPECT_EQ(specs->paths[0].path, "/two");
  EXPECT_FALSE(specs->paths[0].allowed);
  EXPECT_EQ(specs->paths[1].path, "a");
  EXPECT_TRUE(specs->paths[1].allowed);
  EXPECT_EQ(specs->paths[2].path, "");
  EXPECT_TRUE(specs->paths[2].allowed);
  EXPECT_FALSE(specs->paths[2].exact_agent);
}

TEST_F(RobotsTest, DebugTraceNamesLinesAndDecisions)
{
  opt.debug = 1;
  log_capture log;
  std::unique_ptr<robot_specs> specs =
      res_parse("User-agent: *\nno colon here\nCrawl-delay: 4\nDisallow: /p\n");
  EXPECT_FALSE(res_match_path(specs.get(), "p/q"));
  const std::string text = log.text();
  EXPECT_NE(text.find("Ignoring malformed line 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Ignoring unknown field at line 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Rejecting path p/q because of rule "), std::string::npos) << text;
  opt.debug = 0;
}

TEST_F(RobotsTest, ReadsOnlyUpToTheBound)
{
  // A rule that starts within the bound but ends past it is dropped whole,
  // and nothing after it counts.
  std::string text = "User-agent: *\nDisallow: /early\n";
  while (text.size() < robots_max_size - 8)
    text += "# padding padding padding padding padding\n";
  text += "Disallow: /cut-in-half\nDisallow: /late\n";
  ASSERT_GT(text.size(), robots_max_size);
  opt.debug = 1;
  log_capture log;
  std::unique_ptr<robot_specs> specs = res_parse(text);
  opt.debug = 0;
  EXPECT_FALSE(res_match_path(specs.get(), "early"));
  EXPECT_TRUE(res_match_path(specs.get(), "cut"));
  EXPECT_TRUE(res_match_path(specs.get(), "late"));
  EXPECT_NE(log.text().find("Ignoring the robots file after its first"), std::string::npos);
}

TEST_F(RobotsTest, CacheIsPerHostAndPortCaseBlind)
{
  EXPECT_EQ(res_get_specs("h", 80), nullptr);
  res_register_specs("Host.Example", 80, res_parse("User-agent: *\nDisallow: /a\n"));
  const robot_specs *s = res_get_specs("host.example", 80);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(res_match_path(s, "a"));
  EXPECT_EQ(res_get_specs("host.example", 8080), nullptr);

  res_register_specs("host.example", 80, res_parse("User-agent: *\nDisallow: /b\n"));
  s = res_get_specs("HOST.example", 80);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(res_match_path(s, "a"));
  EXPECT_FALSE(res_match_path(s, "b"));

  // A null entry reads as nothing cached.
  res_register_specs("host.example", 80, nullptr);
  EXPECT_EQ(res_get_specs("host.example", 80), nullptr);
  EXPECT_TRUE(res_match_path(nullptr, "anything"));
}

TEST_F(RobotsTest, UnreadableFileIsReported)
{
  log_capture log;
  EXPECT_EQ(res_parse_from_file("/nonexistent/robots.txt"), nullptr);
  EXPECT_NE(log.text().find("Cannot open /nonexistent/robots.txt: "), std::string::npos);
}

TEST_F(RobotsTest, RecognisesTheRobotsUrl)
{
  EXPECT_TRUE(is_robots_txt_url("http://h/robots.txt"));
  EXPECT_TRUE(is_robots_txt_url("http://h:81/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/a/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/robots.txt2"));
}

} // namespace
