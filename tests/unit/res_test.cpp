/*
 * Checks the robots.txt code: parsing a file into rules, matching paths against them, the crawl
 * delay, the reading of files and the table of rules per host. The larger tests are tables whose
 * cases go through res_parse and then res_match_path. Paths are given as the URL code holds them,
 * without the leading slash, and the parser strips one slash from the rules to match. The agent
 * name that the parser takes as its own is kelm, and many cases depend on it. The options and the
 * table of hosts are global, so the fixture resets them around the tests.
 */
#include "res.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../tools/net_test_support.h"
#include "init.h"
#include "log.h"
#include "url.h"

namespace {

using net_test::log_capture;

// A path without its leading slash, so "" is the top page of the host, and whether it may be
// fetched.
struct verdict {
  const char *path;
  bool allowed;
};

// One robots file with the answers it must give for several paths; a near miss such as "privat"
// beside "private" shows where a rule ends.
struct robots_case {
  const char *name;
  const char *text;
  std::vector<verdict> verdicts;
};

// Takes the array by reference so that its length is deduced and the table can be walked without a
// count.
template <std::size_t N>
void check_verdicts(const robots_case (&cases)[N])
{
  for (const robots_case &c : cases) {
    std::unique_ptr<robot_specs> specs = res_parse(c.text);
    // Leaves this helper on failure, since the checks below need the rules; cases after it are
    // then not run.
    ASSERT_NE(specs, nullptr) << c.name;
    for (const verdict &v : c.verdicts)
      EXPECT_EQ(res_match_path(specs.get(), v.path), v.allowed) << c.name << ": " << v.path;
  }
}

// Starts a test with default options and an empty table of hosts. Only the table is cleared
// afterwards, so tests that turn on debug turn it off again themselves.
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
  // A group that names kelm exactly replaces the star group instead of adding to it. A group that
  // lists both goes by the agent named first: after kelm then star, a later star group is ignored
  // and b stays allowed; after star then kelm, it still adds its rules and b is forbidden. A "#"
  // starts a comment only after a blank, so /x#y is a whole path.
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
      {"longer_allow_wins_before", "User-agent: *\nAllow: /a\nDisallow: /\n",
       {{"a/b", true}, {"b", false}}},
      {"longer_allow_wins_after", "User-agent: *\nDisallow: /\nAllow: /a\n",
       {{"a/b", true}, {"b", false}}},
      // The hex digits' case does not matter; the escaped slash stays apart.
      {"escaped_slash_is_not_slash", "User-agent: *\nDisallow: /a%2fb\n",
       {{"a/b", true}, {"a%2fb", false}, {"a%2Fb", false}}},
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
  check_verdicts(cases);
}

// The matching rules of RFC 9309: the longest matching rule decides, allow
// wins a tie, "*" and a final "$", the query is part of the path, escapes
// compared in one form, and the robots file itself is always allowed.
TEST_F(RobotsTest, LongestMatchWildcardsQueriesAndEscapes)
{
  const robots_case cases[] = {
      {"longer_disallow_beats_allow_all", "User-agent: *\nAllow: /\nDisallow: /secret/\n",
       {{"secret/a.html", false}, {"secret", true}, {"a.html", true}}},
      {"longer_allow_admits_one_page",
       "User-agent: *\nDisallow: /secret/\nAllow: /secret/public.html\n",
       {{"secret/public.html", true}, {"secret/a.html", false}, {"secret/public.html2", true}}},
      {"allow_wins_a_tie", "User-agent: *\nDisallow: /page\nAllow: /page\n", {{"page", true}}},
      {"tie_in_either_order", "User-agent: *\nAllow: /page\nDisallow: /page\n",
       {{"pages", true}}},
      {"star_and_end_anchor", "User-agent: *\nDisallow: /*.cgi$\n",
       {{"a/b.cgi", false}, {"b.cgi", false}, {"b.cgi?x=1", true}, {"b.cgix", true},
        {"b.html", true}}},
      {"star_inside", "User-agent: *\nDisallow: /tmp*/\n",
       {{"tmp/", false}, {"tmpfoo/x", false}, {"tmpfile", true}, {"a/tmp/", true}}},
      {"star_before_query", "User-agent: *\nDisallow: /*?sessionid=\n",
       {{"a?sessionid=1", false}, {"a/b?x=1&sessionid=2", true}, {"a?x=1", true},
        {"sessionid=1", true}}},
      {"star_then_query_anywhere", "User-agent: *\nDisallow: /*sessionid=\n",
       {{"a/b?x=1&sessionid=2", false}}},
      {"query_is_matched", "User-agent: *\nDisallow: /list?sort=\n",
       {{"list?sort=a", false}, {"list", true}, {"list?page=2", true}}},
      {"end_anchor_alone", "User-agent: *\nDisallow: /$\n", {{"", false}, {"a", true}}},
      {"dollar_inside_is_plain", "User-agent: *\nDisallow: /a$b\n",
       {{"a$b", false}, {"a$bc", false}, {"a", true}}},
      {"stars_in_a_row", "User-agent: *\nDisallow: /**x**$\n", {{"ax", false}, {"a", true}}},
      {"longest_star_rule_decides", "User-agent: *\nDisallow: /*.gif\nAllow: /img/*.gif\n",
       {{"img/a.gif", true}, {"a.gif", false}}},
      {"robots_file_always_allowed", "User-agent: *\nDisallow: /\n",
       {{"robots.txt", true}, {"robots.txt?x", false}, {"a/robots.txt", false}}},
      {"unreserved_escapes_decoded", "User-agent: *\nDisallow: /%7Euser/%61\n",
       {{"~user/a", false}, {"%7euser/%61", false}, {"~user/b", true}}},
      {"reserved_escapes_kept", "User-agent: *\nDisallow: /a%3Fb\n",
       {{"a%3fb", false}, {"a?b", true}}},
      {"utf8_rule_matches_escaped_path", "User-agent: *\nDisallow: /foo/bar/\xE3\x83\x84\n",
       {{"foo/bar/%E3%83%84", false}, {"foo/bar/%e3%83%84", false}, {"foo/bar/\xE3\x83\x84", false},
        {"foo/bar/", true}}},
      {"escaped_rule_matches_decoded_path", "User-agent: *\nDisallow: /foo/bar/%62%61%7A\n",
       {{"foo/bar/baz", false}, {"foo/bar/ba", true}}},
      {"blank_in_rule_escaped", "User-agent: *\nDisallow: /a b\n", {{"a%20b", false}}},
      // RFC 9309, section 5.1, read as the crawler named in each group.
      {"rfc_simple_star_group",
       "User-Agent: *\nDisallow: *.gif$\nDisallow: /example/\nAllow: /publications/\n\n"
       "User-Agent: foobot\nDisallow:/\nAllow:/example/page.html\n"
       "Allow:/example/allowed.gif\n\nUser-Agent: barbot\nUser-Agent: bazbot\n"
       "Disallow: /example/page.html\n\nUser-Agent: quxbot\n\nEOF\n",
       {{"a.gif", false}, {"example/x", false}, {"publications/x", true}, {"a.png", true}}},
      {"rfc_simple_foobot",
       "User-Agent: *\nDisallow: *.gif$\nDisallow: /example/\nAllow: /publications/\n\n"
       "User-Agent: kelm\nDisallow:/\nAllow:/example/page.html\n"
       "Allow:/example/allowed.gif\n\nUser-Agent: barbot\nUser-Agent: bazbot\n"
       "Disallow: /example/page.html\n\nUser-Agent: quxbot\n\nEOF\n",
       {{"example/page.html", true}, {"example/allowed.gif", true}, {"example/other", false},
        {"publications/x", false}}},
      {"rfc_simple_bazbot",
       "User-Agent: *\nDisallow: *.gif$\nDisallow: /example/\nAllow: /publications/\n\n"
       "User-Agent: foobot\nDisallow:/\nAllow:/example/page.html\n"
       "Allow:/example/allowed.gif\n\nUser-Agent: barbot\nUser-Agent: kelm\n"
       "Disallow: /example/page.html\n\nUser-Agent: quxbot\n\nEOF\n",
       {{"example/page.html", false}, {"example/other", true}, {"a.gif", true}}},
      {"rfc_simple_quxbot_empty_group",
       "User-Agent: *\nDisallow: *.gif$\nDisallow: /example/\nAllow: /publications/\n\n"
       "User-Agent: foobot\nDisallow:/\nAllow:/example/page.html\n"
       "Allow:/example/allowed.gif\n\nUser-Agent: barbot\nUser-Agent: bazbot\n"
       "Disallow: /example/page.html\n\nUser-Agent: kelm\n\nEOF\n",
       {{"a.gif", true}, {"example/x", true}}},
      // RFC 9309, section 5.2.
      {"rfc_longest_match",
       "User-Agent: kelm\nAllow: /example/page/\nDisallow: /example/page/disallowed.gif\n",
       {{"example/page/", true}, {"example/page/a.html", true},
        {"example/page/disallowed.gif", false}}},
  };
  check_verdicts(cases);
}

TEST_F(RobotsTest, ManyStarsAgainstALongPathStayLinear)
{
  // Backtracking over every star would take longer than any run lasts.
  std::string rule = "User-agent: *\nDisallow: /";
  // Makes a rule of 2000 pieces "*a" followed by "*b".
  for (int i = 0; i < 2000; ++i)
    rule += "*a";
  rule += "*b\n";
  std::unique_ptr<robot_specs> specs = res_parse(rule);
  // With 8000 letters there is room for all 2000 "a" pieces, so only the final "b" decides. The
  // first path lacks it and is allowed, but a matcher has to run through the whole path to find
  // that out; the second has it and is forbidden.
  const std::string path(8000, 'a');
  EXPECT_TRUE(res_match_path(specs.get(), path));
  EXPECT_FALSE(res_match_path(specs.get(), path + "b"));
}

// The delay is taken from the same group as the rules. An own group that gives none leaves it
// unset and does not borrow the 9 of the star group.
TEST_F(RobotsTest, CrawlDelayOfTheChosenGroup)
{
  struct delay_case {
    const char *name;
    const char *text;
    // Empty means that no usable delay was given, which is different from a delay of zero.
    std::optional<double> delay;
  };
  // A value that is not wholly a number is dropped, so "3s" is not read as 3, while a valid one
  // above the bound is cut down to robots_max_crawl_delay. In the last case the Crawl-delay line
  // closes the list of agents: the star line after it opens a new group with delay 4, instead of
  // joining otherbot.
  const delay_case cases[] = {
      {"star_group", "User-agent: *\nCrawl-delay: 2\nDisallow: /a\n", 2.0},
      {"fraction", "User-agent: *\nCrawl-delay: 0.5\n", 0.5},
      {"own_group_wins", "User-agent: *\nCrawl-delay: 9\n\nUser-agent: kelm\nCrawl-delay: 1\n",
       1.0},
      {"own_group_without_delay",
       "User-agent: *\nCrawl-delay: 9\n\nUser-agent: kelm\nDisallow: /x\n",
       std::nullopt},
      {"other_agent", "User-agent: otherbot\nCrawl-delay: 9\n", std::nullopt},
      {"bounded", "User-agent: *\nCrawl-delay: 86400\n", robots_max_crawl_delay},
      {"not_a_number", "User-agent: *\nCrawl-delay: soon\n", std::nullopt},
      {"negative", "User-agent: *\nCrawl-delay: -3\n", std::nullopt},
      {"trailing_text", "User-agent: *\nCrawl-delay: 3s\n", std::nullopt},
      {"ends_a_group_of_agents",
       "User-agent: otherbot\nCrawl-delay: 9\nUser-agent: *\nCrawl-delay: 4\n", 4.0},
  };
  // Exact comparison is fine, because the fractions used, such as 0.5, have an exact binary form.
  for (const delay_case &c : cases)
    EXPECT_EQ(res_parse(c.text)->crawl_delay, c.delay) << c.name;
}

TEST_F(RobotsTest, NormalFormOfPaths)
{
  // Rules and paths are compared in this form. Escapes of unreserved characters are decoded, other
  // escapes stay with capital hex digits, and characters that need an escape get one. A "%"
  // without two hex digits after it is itself escaped: in "%3%38" the first becomes %25, the 3
  // stays and %38 is decoded to 8, which gives "%2538".
  const std::pair<const char *, const char *> cases[] = {
      {"a%7eb", "a~b"},         {"a%2fb", "a%2Fb"},     {"%41%2D%2e%5F", "A-._"},
      {"a b", "a%20b"},         {"\xC3\xA9", "%C3%A9"}, {"a%", "a%25"},
      {"a%zz", "a%25zz"},     {"%3%38", "%2538"},
      {"*$?=&;:@", "*$?=&;:@"}, {"a\"<>", "a%22%3C%3E"},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(res_normalise_path(in), out) << in;
}

TEST_F(RobotsTest, DisallowAllKeepsTheRobotsFile)
{
  // A ready-made set of rules that forbids the whole host, including the top page, which is the
  // empty path. The robots file stays allowed, as it does under parsed rules.
  std::unique_ptr<robot_specs> specs = res_disallow_all();
  EXPECT_FALSE(res_match_path(specs.get(), ""));
  EXPECT_FALSE(res_match_path(specs.get(), "a/b?c"));
  EXPECT_TRUE(res_match_path(specs.get(), "robots.txt"));
}

TEST_F(RobotsTest, CutDownloadDropsItsUnfinishedLine)
{
  const std::string name = ::testing::TempDir() + "res_test_cut_robots.txt";
  {
    FILE *f = fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The last line has no line feed on purpose: in a complete file it is a valid rule, in a
    // download that broke off it may be only the beginning of one.
    fputs("User-agent: *\nDisallow: /a\nDisallow: /b", f);
    fclose(f);
  }
  std::unique_ptr<robot_specs> whole = res_parse_from_file(name.c_str());
  // The second argument says that the download was cut short.
  std::unique_ptr<robot_specs> cut = res_parse_from_file(name.c_str(), true);
  // Removed before the assertions, so that a failure does not leave the file behind.
  std::remove(name.c_str());
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(cut, nullptr);
  // The same last line counts here and is dropped below, while the finished line before it is kept
  // in both readings.
  EXPECT_FALSE(res_match_path(whole.get(), "b"));
  EXPECT_FALSE(res_match_path(cut.get(), "a"));
  EXPECT_TRUE(res_match_path(cut.get(), "b"));
}

// Looks at the stored rules themselves, not only at the answers they give.
TEST_F(RobotsTest, RulesKeepFileOrderAndStripOneSlash)
{
  // Only one slash is removed, so //two is kept as /two and still matches a path that really
  // starts with a second slash.
  std::unique_ptr<robot_specs> specs =
      res_parse("User-agent: *\nDisallow: //two\nAllow: /a\nDisallow:\n");
  // Stops here on a wrong count, because the lines below index into the list.
  ASSERT_EQ(specs->paths.size(), 3u);
  EXPECT_EQ(specs->paths[0].path, "/two");
  EXPECT_FALSE(specs->paths[0].allowed);
  EXPECT_EQ(specs->paths[1].path, "a");
  EXPECT_TRUE(specs->paths[1].allowed);
  // A Disallow without a path forbids nothing; it is stored as an empty rule that allows.
  EXPECT_EQ(specs->paths[2].path, "");
  EXPECT_TRUE(specs->paths[2].allowed);
  // The rules came from a star group, not from one that names this crawler.
  EXPECT_FALSE(specs->paths[2].exact_agent);
}

TEST_F(RobotsTest, DebugTraceNamesLinesAndDecisions)
{
  // Must be on before parsing, since the notes on ignored lines are written then.
  startup_options().debug = 1;
  log_capture log;
  std::unique_ptr<robot_specs> specs =
      res_parse("User-agent: *\nno colon here\nRequest-rate: 1/5\nDisallow: /p\n");
  // The rule is /p, and a rule forbids whatever begins with it; the call also writes the decision
  // searched for below.
  EXPECT_FALSE(res_match_path(specs.get(), "p/q"));
  const std::string text = log.text();
  EXPECT_NE(text.find("Ignoring malformed line 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Ignoring unknown field at line 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Rejecting path p/q because of rule "), std::string::npos) << text;
  // The fixture does not restore options after a test, so this is put back here.
  startup_options().debug = 0;
}

TEST_F(RobotsTest, ReadsOnlyUpToTheBound)
{
  // A rule that starts within the bound but ends past it is dropped whole,
  // and nothing after it counts.
  std::string text = "User-agent: *\nDisallow: /early\n";
  // Fills the file with comment lines, which add to its size but bring no rules.
  while (text.size() < robots_max_size - 8)
    text += "# padding padding padding padding padding\n";
  text += "Disallow: /cut-in-half\nDisallow: /late\n";
  // The test has a meaning only if the text really goes past the bound.
  ASSERT_GT(text.size(), robots_max_size);
  startup_options().debug = 1;
  log_capture log;
  std::unique_ptr<robot_specs> specs = res_parse(text);
  // Turned off once the parser's note is in the log, so the path checks below add nothing to it.
  startup_options().debug = 0;
  EXPECT_FALSE(res_match_path(specs.get(), "early"));
  // A rule shortened to /cut or less would forbid this path, so its being allowed shows that no
  // such remnant was kept.
  EXPECT_TRUE(res_match_path(specs.get(), "cut"));
  EXPECT_TRUE(res_match_path(specs.get(), "late"));
  EXPECT_NE(log.text().find("Ignoring the robots file after its first"), std::string::npos);
}

TEST_F(RobotsTest, CacheIsPerHostAndPortCaseBlind)
{
  // Nothing has been registered yet, and a host without an entry gives null rather than empty
  // rules.
  EXPECT_EQ(res_get_specs("h", 80), nullptr);
  // Registered with capitals and looked up without them, as host names do not depend on case.
  res_register_specs("Host.Example", 80, res_parse("User-agent: *\nDisallow: /a\n"));
  const robot_specs *s = res_get_specs("host.example", 80);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(res_match_path(s, "a"));
  // The port is part of the key: rules for port 80 say nothing about the same name on 8080.
  EXPECT_EQ(res_get_specs("host.example", 8080), nullptr);

  // Registering a host again replaces its rules and does not merge them: a becomes allowed again
  // and b forbidden.
  res_register_specs("host.example", 80, res_parse("User-agent: *\nDisallow: /b\n"));
  // Looked up again, since the earlier pointer belongs to the entry that has just been replaced.
  s = res_get_specs("HOST.example", 80);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(res_match_path(s, "a"));
  EXPECT_FALSE(res_match_path(s, "b"));

  // A null entry reads as nothing cached.
  res_register_specs("host.example", 80, nullptr);
  EXPECT_EQ(res_get_specs("host.example", 80), nullptr);
  // Without rules everything is allowed, so the result of a lookup can be passed on without a
  // check.
  EXPECT_TRUE(res_match_path(nullptr, "anything"));
}

TEST_F(RobotsTest, UnreadableFileIsReported)
{
  log_capture log;
  // A file that cannot be opened gives null, not an empty set of rules, so the caller can tell the
  // two apart. The log names the path as well, and debug is not turned on for it.
  EXPECT_EQ(res_parse_from_file("/nonexistent/robots.txt"), nullptr);
  EXPECT_NE(log.text().find("Cannot open /nonexistent/robots.txt: "), std::string::npos);
}

// Only the file at the top of the host counts, on whatever port, and the name must end there:
// neither /a/robots.txt nor /robots.txt2 qualifies.
TEST_F(RobotsTest, RecognisesTheRobotsUrl)
{
  EXPECT_TRUE(is_robots_txt_url("http://h/robots.txt"));
  EXPECT_TRUE(is_robots_txt_url("http://h:81/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/a/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/robots.txt2"));
}

} // namespace
