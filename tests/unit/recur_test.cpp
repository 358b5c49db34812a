#include "recur.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tools/net_test_support.h"
#include "accept.h"
#include "hash.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "res.h"
#include "url.h"
#include "utils.h"

namespace {

using net_test::log_capture;

std::unique_ptr<url> parse(const std::string &text)
{
  std::unique_ptr<url> u = url_parse(text, nullptr, false).url;
  EXPECT_NE(u, nullptr) << text;
  return u;
}

class CrawlerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    opt.debug = 1;
    opt.reclevel = 5;
    opt.robots = true;
    res_cleanup();
    // Robots rules of the hosts below are known, so nothing is fetched.
    res_register_specs("h", 80, res_parse("User-agent: *\nDisallow: /private\n"));
    res_register_specs("h", 81, res_parse(""));
    res_register_specs("o", 80, res_parse("User-agent: *\nDisallow: /private\n"));
  }
  void TearDown() override
  {
    res_cleanup();
    defaults();
  }
};

struct link_case {
  const char *name;
  std::function<void()> settings;
  const char *link;
  const char *parent;
  const char *start;
  int depth;
  bool was_relative;
  bool requisite;
  const char *refusal; // null: accepted
};

std::string long_url()
{
  return "http://h/" + std::string(crawl_max_url_length, 'a');
}

std::string deep_url(int levels)
{
  std::string u = "http://h/";
  for (int i = 0; i < levels; ++i)
    u += "d/";
  return u + "x.html";
}

TEST_F(CrawlerTest, LinkRulesRefuseInOrderWithTheirReasons)
{
  static const std::string too_long = long_url();
  static const std::string too_deep = deep_url(crawl_max_dir_depth + 1);
  static const std::string deepest = deep_url(crawl_max_dir_depth);
  auto none = [] {};
  const link_case cases[] = {
      {"plain_accepted", none, "http://h/b/c.html", "http://h/b/", "http://h/b/", 0, true, false,
       nullptr},
      {"https_only", [] { opt.httpsonly = true; }, "http://o/x", "http://h/", "http://h/", 0,
       false, false, "Not following non-HTTPS links.\n"},
      {"https_only_allows_https",
       [] {
         opt.httpsonly = true;
         opt.spanhosts = true;
         opt.robots = false;
       },
       "https://o/x", "http://h/", "http://h/", 0, false, false, nullptr},
      {"ftp_without_followftp", none, "ftp://h/x", "http://h/", "http://h/", 0, false, false,
       "Not following non-HTTP schemes.\n"},
      {"ftp_with_followftp", [] { opt.followftp = true; }, "ftp://o/x", "http://h/",
       "http://h/", 0, false, false, nullptr},
      {"relative_only_absolute_link", [] { opt.relativeonly = true; }, "http://h/x",
       "http://h/", "http://h/", 0, false, false,
       "It doesn't really look like a relative link.\n"},
      {"relative_only_relative_link", [] { opt.relativeonly = true; }, "http://h/x",
       "http://h/", "http://h/", 0, true, false, nullptr},
      {"domain_not_listed",
       [] {
         opt.spanhosts = true;
         opt.domains = {"example.org"};
       },
       "http://o/x", "http://h/", "http://h/", 0, false, false, "The domain was not accepted.\n"},
      {"excluded_domain",
       [] {
         opt.spanhosts = true;
         opt.excludedomains = {"o"};
       },
       "http://o/x", "http://h/", "http://h/", 0, false, false, "The domain was not accepted.\n"},
      {"no_parent_escape", [] { opt.noparent = true; }, "http://h/a/x.html", "http://h/a/b/",
       "http://h/a/b/", 0, false, false,
       "Going to \"a\" would escape \"a/b\" with no_parent on.\n"},
      {"no_parent_below_start", [] { opt.noparent = true; }, "http://h/a/b/c/x.html",
       "http://h/a/b/", "http://h/a/b/", 0, false, false, nullptr},
      {"no_parent_requisite_with_p",
       [] {
         opt.noparent = true;
         opt.pagerequisites = true;
       },
       "http://h/a/x.png", "http://h/a/b/", "http://h/a/b/", 0, false, true, nullptr},
      {"no_parent_requisite_without_p", [] { opt.noparent = true; }, "http://h/a/x.png",
       "http://h/a/b/", "http://h/a/b/", 0, false, true,
       "Going to \"a\" would escape \"a/b\" with no_parent on.\n"},
      {"no_parent_other_port", [] { opt.noparent = true; }, "http://h:81/x.html",
       "http://h/a/", "http://h/a/", 0, false, false, nullptr},
      {"exclude_directories", [] { opt.excludedirectories = {"/secret"}; },
       "http://h/secret/x.html", "http://h/", "http://h/", 0, false, false,
       "http://h/secret/x.html (secret) is excluded/not-included.\n"},
      {"include_directories_miss", [] { opt.includedirectories = {"/pub"}; },
       "http://h/other/x.html", "http://h/", "http://h/", 0, false, false,
       "http://h/other/x.html (other) is excluded/not-included.\n"},
      {"reject_regex",
       [] {
         opt.regex_matcher = match_posix_regex;
         opt.reject_regex = compile_posix_regex("\\?C=");
       },
       "http://h/list?C=M", "http://h/", "http://h/", 0, false, false,
       "http://h/list?C=M is excluded/not-included through regex.\n"},
      {"reject_suffix", [] { opt.reject = {"gif"}; }, "http://h/a.gif", "http://h/", "http://h/",
       0, false, false, "http://h/a.gif (a.gif) does not match acc/rej rules.\n"},
      {"rejected_html_still_leads_on", [] { opt.reject = {"html"}; }, "http://h/a.html",
       "http://h/", "http://h/", 3, false, false, nullptr},
      {"rejected_html_on_last_level", [] { opt.reject = {"html"}; }, "http://h/a.html",
       "http://h/", "http://h/", 4, false, false,
       "http://h/a.html (a.html) does not match acc/rej rules.\n"},
      {"accept_list_skips_directory_urls", [] { opt.accept = {"png"}; }, "http://h/dir/",
       "http://h/", "http://h/", 4, false, false, nullptr},
      {"other_host", none, "http://o/x", "http://h/", "http://h/", 0, false, false,
       "This is not the same hostname as the parent's (o and h).\n"},
      {"other_host_spanned", [] { opt.spanhosts = true; }, "http://o/x", "http://h/",
       "http://h/", 0, false, false, nullptr},
      {"robots_forbid", none, "http://h/private/x", "http://h/", "http://h/", 0, false, false,
       "Not following http://h/private/x because robots.txt forbids it.\n"},
      {"robots_off", [] { opt.robots = false; }, "http://h/private/x", "http://h/", "http://h/",
       0, false, false, nullptr},
      // Earlier rules speak first.
      {"https_before_host", [] { opt.httpsonly = true; }, "http://o/private/x", "http://h/",
       "http://h/", 0, false, false, "Not following non-HTTPS links.\n"},
      {"host_before_robots", none, "http://o/private", "http://h/private/", "http://h/", 0,
       false, false, "This is not the same hostname as the parent's (o and h).\n"},
      {"directories_before_regex",
       [] {
         opt.excludedirectories = {"/s"};
         opt.regex_matcher = match_posix_regex;
         opt.reject_regex = compile_posix_regex("x");
       },
       "http://h/s/x", "http://h/", "http://h/", 0, false, false,
       "http://h/s/x (s) is excluded/not-included.\n"},
      {"url_too_long", none, too_long.c_str(), "http://h/", "http://h/", 0, false, false,
       "Not following a link of "},
      {"too_many_directories", none, too_deep.c_str(), "http://h/", "http://h/", 0, false,
       false, "more than 64 directory levels.\n"},
      {"deepest_allowed", none, deepest.c_str(), "http://h/", "http://h/", 0, false, false,
       nullptr},
  };
  for (const link_case &c : cases) {
    SetUp();
    c.settings();
    std::unique_ptr<url> parent = parse(c.parent);
    std::unique_ptr<url> start = parse(c.start);
    urlpos link;
    link.url = parse(c.link);
    link.was_relative = c.was_relative;
    link.requisite = c.requisite;
    string_set blacklist;
    log_capture log;
    const bool accepted =
        download_child_p(&link, parent.get(), c.depth, start.get(), blacklist, nullptr);
    const std::string text = log.text();
    EXPECT_EQ(accepted, c.refusal == nullptr) << c.name << "\n" << text;
    EXPECT_NE(text.find("Deciding whether to enqueue \""), std::string::npos) << c.name;
    if (c.refusal) {
      const std::size_t at = text.find(c.refusal);
      ASSERT_NE(at, std::string::npos) << c.name << "\n" << text;
      EXPECT_NE(text.find("Decided NOT to load it.\n", at), std::string::npos) << c.name;
    } else {
      EXPECT_NE(text.find("Decided to load it.\n"), std::string::npos) << c.name << "\n" << text;
    }
  }
}

TEST_F(CrawlerTest, BlacklistRefusesAndRobotsRefusalsJoinIt)
{
  std::unique_ptr<url> parent = parse("http://u:secret@h/");
  urlpos link;
  link.url = parse("http://h/private/a");
  string_set blacklist;
  log_capture log;
  EXPECT_FALSE(download_child_p(&link, parent.get(), 0, parent.get(), blacklist, nullptr));
  EXPECT_TRUE(string_set_contains(blacklist, "http://h/private/a"));

  opt.spider = true;
  log.clear();
  EXPECT_FALSE(download_child_p(&link, parent.get(), 0, parent.get(), blacklist, nullptr));
  const std::string text = log.text();
  EXPECT_NE(text.find("download_child_p: parent->url is: "), std::string::npos) << text;
  EXPECT_NE(text.find("Already on the black list.\nDecided NOT to load it.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

struct redirect_case {
  const char *name;
  std::function<void()> settings;
  const char *redirected;
  bool followed;
};

TEST_F(CrawlerTest, RedirectionsAreJudgedAsLinksOfTheRequestedPage)
{
  auto none = [] {};
  const redirect_case cases[] = {
      {"same_host", none, "http://h/a/new.html", true},
      {"other_host", none, "http://o/new.html", false},
      {"other_host_spanned", [] { opt.spanhosts = true; }, "http://o/new.html", true},
      {"escapes_no_parent", [] { opt.noparent = true; }, "http://h/elsewhere/new.html", false},
      {"never_relative", [] { opt.relativeonly = true; }, "http://h/a/new.html", false},
      {"robots", none, "http://h/private/new.html", false},
  };
  for (const redirect_case &c : cases) {
    SetUp();
    c.settings();
    std::unique_ptr<url> requested = parse("http://h/a/old.html");
    string_set blacklist;
    log_capture log;
    EXPECT_EQ(descend_redirect_p(c.redirected, requested.get(), 1, requested.get(), blacklist,
                                 nullptr),
              c.followed)
        << c.name;
    const bool reported =
        log.text().find(std::string("Redirection \"") + c.redirected + "\" failed the test.\n") !=
        std::string::npos;
    EXPECT_EQ(reported, !c.followed) << c.name << "\n" << log.text();
  }
}

TEST_F(CrawlerTest, QueueIsFirstInFirstOutWithItsTrace)
{
  log_capture log;
  url_queue queue;
  std::shared_ptr<iri> charset = iri_new();
  set_uri_encoding(*charset, "koi8-r", true);
  const std::string a = "http://u:pw@h/a", b = "http://h/b", c = "http://h/c";
  url_enqueue(queue, charset, a, nullptr, 0, true, false);
  url_enqueue(queue, nullptr, b, std::make_shared<const std::string>("http://h/"), 1, false,
              true);
  queue_element e;
  ASSERT_TRUE(url_dequeue(queue, e));
  EXPECT_EQ(e.url, a);
  EXPECT_TRUE(e.html_allowed);
  url_enqueue(queue, nullptr, c, nullptr, 2, false, false);
  ASSERT_TRUE(url_dequeue(queue, e));
  EXPECT_EQ(e.url, b);
  EXPECT_EQ(*e.referer, "http://h/");
  EXPECT_TRUE(e.css_allowed);
  ASSERT_TRUE(url_dequeue(queue, e));
  EXPECT_EQ(e.url, c);
  EXPECT_EQ(e.depth, 2);
  EXPECT_FALSE(url_dequeue(queue, e));
  EXPECT_EQ(queue.maxcount(), 2);

  const std::string text = log.text();
  for (const char *line : {"[IRI Enqueuing ", "Enqueuing ", " at depth 0\n",
                           "Queue count 1, maxcount 1.\n", "Queue count 2, maxcount 2.\n",
                           "Dequeuing ", "Queue count 0, maxcount 2.\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("koi8-r"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
}

} // namespace
