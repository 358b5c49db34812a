/*
 * Checks how a recursive crawl decides whether to take a link or a redirection, and the queue that
 * holds URLs waiting their turn. Most tests walk a table: a case changes the startup options, its
 * URLs are parsed, and judge_child_link or judge_redirection must give the expected verdict and,
 * in some tests, the expected log sentences. Options and robots rules are global state, so the
 * table loops call SetUp again before a case applies its settings. The blacklist is passed in by
 * the caller and grows when robots rules refuse a link, so the tables give a new one to each case.
 */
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

// Fails the test with the text when it does not parse, yet still returns the null pointer, because
// a gtest ASSERT cannot be used in a function that returns a value. Callers dereference the result
// at once, so pass only URLs that are expected to parse.
std::unique_ptr<url> parse(const std::string &text)
{
  std::unique_ptr<url> u = url_parse(text, nullptr, false).url;
  EXPECT_NE(u, nullptr) << text;
  return u;
}

// Puts the global options and the robots table into one known state. The tests change options
// freely and leave the cleaning up to this class.
class CrawlerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    // The sentences that the tests look for in the log are debug output.
    startup_options().debug = 1;
    // The rejected_html cases depend on this number. A page at depth 3 can still lead to another
    // level, as 3 < 5 - 1, so it is taken in spite of the reject list; at depth 4 it cannot, and
    // the list decides.
    startup_options().reclevel = 5;
    startup_options().robots = true;
    res_cleanup();
    // Robots rules of the hosts below are known, so nothing is fetched.
    res_register_specs("h", 80, res_parse("User-agent: *\nDisallow: /private\n"));
    // Empty rules forbid nothing. This entry serves the no_parent_other_port case, whose link goes
    // to port 81.
    res_register_specs("h", 81, res_parse(""));
    res_register_specs("o", 80, res_parse("User-agent: *\nDisallow: /private\n"));
  }
  void TearDown() override
  {
    // Both are global and would otherwise carry over into whatever test runs next in this process.
    res_cleanup();
    defaults();
  }
};

// One link with the options it is judged under. The cases use designated initialisers, which must
// follow the order of declaration, so a new field has to be placed where the existing cases still
// list theirs in order.
struct link_case {
  const char *name;
  // Does nothing by default, so the loop can call it without a check; calling an empty
  // std::function would throw.
  std::function<void()> settings = [] {};
  const char *link;
  const char *parent;
  const char *start;
  int depth = 0;
  bool was_relative = false;
  bool requisite = false;
  link_verdict verdict;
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

TEST_F(CrawlerTest, LinkRulesGiveTheirVerdictsInOrder)
{
  // The cases keep plain pointers into these strings, so they must live at least as long as the
  // table.
  static const std::string too_long = long_url();
  static const std::string too_deep = deep_url(crawl_max_dir_depth + 1);
  // Exactly at the limit and expected to be accepted, while too_deep has one directory more: the
  // limit itself is still allowed.
  static const std::string deepest = deep_url(crawl_max_dir_depth);
  const link_case cases[] = {
      {.name = "plain_accepted", .link = "http://h/b/c.html", .parent = "http://h/b/", .start = "http://h/b/", .was_relative = true, .verdict = link_verdict::accepted},
      {.name = "https_only", .settings = [] { startup_options().httpsonly = true; }, .link = "http://o/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::not_https},
      {.name = "https_only_allows_https", .settings = [] {
         // The link leaves h, so spanhosts is needed as well for it to pass.
         startup_options().httpsonly = true;
         startup_options().spanhosts = true;
         // Rules are registered for port 80 of o, not for the https port, so the robots check is
         // turned off rather than left to look for them.
         startup_options().robots = false;
       }, .link = "https://o/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::accepted},
      {.name = "ftp_without_followftp", .link = "ftp://h/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::scheme},
      {.name = "ftp_with_followftp", .settings = [] { startup_options().followftp = true; }, .link = "ftp://o/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::accepted},
      {.name = "relative_only_absolute_link", .settings = [] { startup_options().relativeonly = true; }, .link = "http://h/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::not_relative},
      {.name = "relative_only_relative_link", .settings = [] { startup_options().relativeonly = true; }, .link = "http://h/x", .parent = "http://h/", .start = "http://h/", .was_relative = true, .verdict = link_verdict::accepted},
      {.name = "domain_not_listed", .settings = [] {
         // With spanning on, the host rule has no objection, and the refusal must come from the
         // domain list.
         startup_options().spanhosts = true;
         startup_options().domains = {"example.org"};
       }, .link = "http://o/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::domain},
      {.name = "excluded_domain", .settings = [] {
         // As above, spanning leaves the excluded domain as the only ground for refusing.
         startup_options().spanhosts = true;
         startup_options().excludedomains = {"o"};
       }, .link = "http://o/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::domain},
      {.name = "no_parent_escape", .settings = [] { startup_options().noparent = true; }, .link = "http://h/a/x.html", .parent = "http://h/a/b/", .start = "http://h/a/b/", .verdict = link_verdict::parent_directory},
      {.name = "no_parent_below_start", .settings = [] { startup_options().noparent = true; }, .link = "http://h/a/b/c/x.html", .parent = "http://h/a/b/", .start = "http://h/a/b/", .verdict = link_verdict::accepted},
      {.name = "no_parent_requisite_with_p", .settings = [] {
         // x.png lies in /a/, above the start directory /a/b/. Being a requisite excuses that only
         // together with pagerequisites; the next case leaves the option off and expects
         // parent_directory.
         startup_options().noparent = true;
         startup_options().pagerequisites = true;
       }, .link = "http://h/a/x.png", .parent = "http://h/a/b/", .start = "http://h/a/b/", .requisite = true, .verdict = link_verdict::accepted},
      {.name = "no_parent_requisite_without_p", .settings = [] { startup_options().noparent = true; }, .link = "http://h/a/x.png", .parent = "http://h/a/b/", .start = "http://h/a/b/", .requisite = true, .verdict = link_verdict::parent_directory},
      {.name = "no_parent_other_port", .settings = [] { startup_options().noparent = true; }, .link = "http://h:81/x.html", .parent = "http://h/a/", .start = "http://h/a/", .verdict = link_verdict::accepted},
      {.name = "exclude_directories", .settings = [] { startup_options().excludedirectories = {"/secret"}; }, .link = "http://h/secret/x.html", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::directory_list},
      {.name = "include_directories_miss", .settings = [] { startup_options().includedirectories = {"/pub"}; }, .link = "http://h/other/x.html", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::directory_list},
      {.name = "reject_regex", .settings = [] {
         // The matcher and the compiled pattern belong together, so both are set. The pattern
         // matches a literal "?C=", which occurs in /list?C=M.
         startup_options().regex_matcher = match_posix_regex;
         startup_options().reject_regex = compile_posix_regex("\\?C=");
       }, .link = "http://h/list?C=M", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::regex},
      {.name = "reject_suffix", .settings = [] { startup_options().reject = {"gif"}; }, .link = "http://h/a.gif", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::accept_reject_list},
      {.name = "rejected_html_still_leads_on", .settings = [] { startup_options().reject = {"html"}; }, .link = "http://h/a.html", .parent = "http://h/", .start = "http://h/", .depth = 3, .verdict = link_verdict::accepted},
      {.name = "rejected_html_on_last_level", .settings = [] { startup_options().reject = {"html"}; }, .link = "http://h/a.html", .parent = "http://h/", .start = "http://h/", .depth = 4, .verdict = link_verdict::accept_reject_list},
      {.name = "accept_list_skips_directory_urls", .settings = [] { startup_options().accept = {"png"}; }, .link = "http://h/dir/", .parent = "http://h/", .start = "http://h/", .depth = 4, .verdict = link_verdict::accepted},
      {.name = "other_host", .link = "http://o/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::other_host},
      {.name = "other_host_spanned", .settings = [] { startup_options().spanhosts = true; }, .link = "http://o/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::accepted},
      {.name = "robots_forbid", .link = "http://h/private/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::robots},
      {.name = "robots_off", .settings = [] { startup_options().robots = false; }, .link = "http://h/private/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::accepted},
      // Earlier rules speak first.
      {.name = "https_before_host", .settings = [] { startup_options().httpsonly = true; }, .link = "http://o/private/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::not_https},
      {.name = "host_before_robots", .link = "http://o/private", .parent = "http://h/private/", .start = "http://h/", .verdict = link_verdict::other_host},
      {.name = "directories_before_regex", .settings = [] {
         startup_options().excludedirectories = {"/s"};
         startup_options().regex_matcher = match_posix_regex;
         startup_options().reject_regex = compile_posix_regex("x");
       }, .link = "http://h/s/x", .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::directory_list},
      {.name = "url_too_long", .link = too_long.c_str(), .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::url_too_long},
      {.name = "too_many_directories", .link = too_deep.c_str(), .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::too_many_directories},
      {.name = "deepest_allowed", .link = deepest.c_str(), .parent = "http://h/", .start = "http://h/", .verdict = link_verdict::accepted},
  };
  for (const link_case &c : cases) {
    // gtest calls this once per test, not per case. Calling it here drops the options of the
    // previous case before the new ones are applied.
    SetUp();
    c.settings();
    std::unique_ptr<url> parent = parse(c.parent);
    std::unique_ptr<url> start = parse(c.start);
    urlpos link;
    const std::unique_ptr<url> link_url = parse(c.link);
    // The link is judged in the form the parser gives it, not as typed in the table.
    link.url_data = link_url->text.c_str();
    link.was_relative = c.was_relative;
    link.requisite = c.requisite;
    string_set blacklist;
    EXPECT_EQ(judge_child_link(link, *parent, c.depth, *start, blacklist, nullptr), c.verdict)
        << c.name;
  }
}

// One verdict with the sentence that explains it. The parent also serves as the start URL, which
// is enough here because the depth is 0 and the order of the rules is covered by the test above.
struct sentence_case {
  link_verdict verdict;
  std::function<void()> settings = [] {};
  const char *link;
  const char *parent = "http://h/";
  const char *logged; // the reason, before "Decided NOT to load it."
};

// The reasons and the decision are the debug log's sentences, one per rule.
TEST_F(CrawlerTest, EachRefusalLogsItsReasonThenTheDecision)
{
  static const std::string too_long = long_url();
  static const std::string too_deep = deep_url(crawl_max_dir_depth + 1);
  // A null sentence marks the accepted case. The others hold a fragment, since the start of the
  // sentence may contain a length or a URL too long to spell out here.
  const sentence_case cases[] = {
      {.verdict = link_verdict::accepted, .link = "http://h/b/c.html", .logged = nullptr},
      {.verdict = link_verdict::url_too_long, .link = too_long.c_str(),
       .logged = "Not following a link of "},
      {.verdict = link_verdict::too_many_directories, .link = too_deep.c_str(),
       .logged = "more than 64 directory levels.\n"},
      {.verdict = link_verdict::not_https, .settings = [] { startup_options().httpsonly = true; },
       .link = "http://o/x", .logged = "Not following non-HTTPS links.\n"},
      {.verdict = link_verdict::scheme, .link = "ftp://h/x",
       .logged = "Not following non-HTTP schemes.\n"},
      {.verdict = link_verdict::not_relative, .settings = [] { startup_options().relativeonly = true; },
       .link = "http://h/x", .logged = "It doesn't really look like a relative link.\n"},
      {.verdict = link_verdict::domain, .settings = [] { startup_options().excludedomains = {"h"}; },
       .link = "http://h/x", .logged = "The domain was not accepted.\n"},
      {.verdict = link_verdict::parent_directory, .settings = [] { startup_options().noparent = true; },
       .link = "http://h/a/x.html", .parent = "http://h/a/b/",
       .logged = "Going to \"a\" would escape \"a/b\" with no_parent on.\n"},
      {.verdict = link_verdict::directory_list,
       .settings = [] { startup_options().excludedirectories = {"/secret"}; },
       .link = "http://h/secret/x.html",
       .logged = "http://h/secret/x.html (secret) is excluded/not-included.\n"},
      {.verdict = link_verdict::regex,
       .settings =
           [] {
             startup_options().regex_matcher = match_posix_regex;
             startup_options().reject_regex = compile_posix_regex("\\?C=");
           },
       .link = "http://h/list?C=M",
       .logged = "http://h/list?C=M is excluded/not-included through regex.\n"},
      {.verdict = link_verdict::accept_reject_list, .settings = [] { startup_options().reject = {"gif"}; },
       .link = "http://h/a.gif",
       .logged = "http://h/a.gif (a.gif) does not match acc/rej rules.\n"},
      {.verdict = link_verdict::other_host, .link = "http://o/x",
       .logged = "This is not the same hostname as the parent's (o and h).\n"},
      {.verdict = link_verdict::robots, .link = "http://h/private/x",
       .logged = "Not following http://h/private/x because robots.txt forbids it.\n"},
  };
  for (const sentence_case &c : cases) {
    SetUp();
    c.settings();
    std::unique_ptr<url> parent = parse(c.parent);
    urlpos link;
    const std::unique_ptr<url> link_url = parse(c.link);
    link.url_data = link_url->text.c_str();
    string_set blacklist;
    // Opened after the options are set and the URLs parsed, and once per case, so a sentence from
    // an earlier case cannot satisfy this one.
    log_capture log;
    EXPECT_EQ(judge_child_link(link, *parent, 0, *parent, blacklist, nullptr), c.verdict)
        << (c.logged ? c.logged : "accepted");
    const std::string text = log.text();
    EXPECT_NE(text.find("Deciding whether to enqueue \""), std::string::npos) << text;
    // An accepted link has no reason to look for, only the decision.
    if (!c.logged) {
      EXPECT_NE(text.find("Decided to load it.\n"), std::string::npos) << text;
      continue;
    }
    // The position is kept so that the next search starts there: the decision must come after the
    // reason, not merely somewhere in the log.
    const std::size_t at = text.find(c.logged);
    ASSERT_NE(at, std::string::npos) << c.logged << "\n" << text;
    EXPECT_NE(text.find("Decided NOT to load it.\n", at), std::string::npos) << text;
  }
}

// Judges the same link twice with one blacklist. The first refusal comes from the robots rules and
// adds the URL; the second comes from the list itself, before the robots rules are asked again.
TEST_F(CrawlerTest, BlacklistRefusesAndRobotsRefusalsJoinIt)
{
  // The password is here so that the end of the test can check that the log does not show it.
  std::unique_ptr<url> parent = parse("http://u:secret@h/");
  urlpos link;
  link.url_data = "http://h/private/a";
  string_set blacklist;
  log_capture log;
  EXPECT_EQ(judge_child_link(link, *parent, 0, *parent, blacklist, nullptr),
            link_verdict::robots);
  EXPECT_TRUE(string_set_contains(blacklist, "http://h/private/a"));

  // In spider mode the trace is also expected to name the parent's URL, which is the one that
  // carries the password.
  startup_options().spider = true;
  // Drops the sentences of the first call, so the searches below see the second one alone.
  log.clear();
  EXPECT_EQ(judge_child_link(link, *parent, 0, *parent, blacklist, nullptr),
            link_verdict::already_seen);
  const std::string text = log.text();
  EXPECT_NE(text.find("download_child_p: parent->url is: "), std::string::npos) << text;
  EXPECT_NE(text.find("Already on the black list.\nDecided NOT to load it.\n"),
            std::string::npos)
      << text;
  // The word occurs nowhere else in the URLs of this test, so finding it could only mean the
  // password was written out.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

struct redirect_case {
  const char *name;
  std::function<void()> settings = [] {};
  const char *redirected;
  link_verdict verdict;
};

TEST_F(CrawlerTest, RedirectionsAreJudgedAsLinksOfTheRequestedPage)
{
  // A redirection does not count as a relative link, so relativeonly refuses even one on the same
  // host. The last target has a port above 65535, the highest there is, so it cannot be parsed and
  // gets a verdict of its own.
  const redirect_case cases[] = {
      {.name = "same_host", .redirected = "http://h/a/new.html", .verdict = link_verdict::accepted},
      {.name = "other_host", .redirected = "http://o/new.html",
       .verdict = link_verdict::other_host},
      {.name = "other_host_spanned", .settings = [] { startup_options().spanhosts = true; },
       .redirected = "http://o/new.html", .verdict = link_verdict::accepted},
      {.name = "escapes_no_parent", .settings = [] { startup_options().noparent = true; },
       .redirected = "http://h/elsewhere/new.html", .verdict = link_verdict::parent_directory},
      {.name = "never_relative", .settings = [] { startup_options().relativeonly = true; },
       .redirected = "http://h/a/new.html", .verdict = link_verdict::not_relative},
      {.name = "robots", .redirected = "http://h/private/new.html",
       .verdict = link_verdict::robots},
      {.name = "no_url", .redirected = "http://h:99999/", .verdict = link_verdict::unparsable},
  };
  for (const redirect_case &c : cases) {
    SetUp();
    c.settings();
    // Also passed as the start URL, which makes /a/ the directory that noparent keeps to:
    // /elsewhere/new.html is outside it.
    std::unique_ptr<url> requested = parse("http://h/a/old.html");
    string_set blacklist;
    log_capture log;
    EXPECT_EQ(judge_redirection(c.redirected, *requested, 1, *requested, blacklist, nullptr),
              c.verdict)
        << c.name;
    // This sentence is expected exactly when the verdict is not accepted, so the comparison below
    // also catches one logged for a good redirection. It covers the unparsable target too.
    const bool reported =
        log.text().find(std::string("Redirection \"") + c.redirected + "\" failed the test.\n") !=
        std::string::npos;
    EXPECT_EQ(reported, c.verdict != link_verdict::accepted) << c.name << "\n" << log.text();
  }
}

// Mixes adding and taking: a and b go in, a comes out, c goes in, then b and c come out. The order
// must hold although c arrived after the first removal.
TEST_F(CrawlerTest, QueueIsFirstInFirstOutWithItsTrace)
{
  log_capture log;
  url_queue queue;
  std::shared_ptr<iri> charset = iri_new();
  // An unusual character set, so that its name in the log can only come from this queue entry.
  set_uri_encoding(*charset, "koi8-r", true);
  const std::string a = "http://u:pw@h/a", b = "http://h/b", c = "http://h/c";
  // The last two arguments are the html and css permissions, checked below through html_allowed
  // and css_allowed.
  url_enqueue(queue, charset, a, nullptr, 0, true, false);
  url_enqueue(queue, nullptr, b, std::make_shared<const std::string>("http://h/"), 1, false,
              true);
  // Reused for all the removals, so each one must overwrite what the previous one left.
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
  // An empty queue answers false, which is how a caller learns that nothing is left.
  EXPECT_FALSE(url_dequeue(queue, e));
  // The highest number waiting at one time, not the number added: the counts run 1, 2, 1, 2, 1, 0,
  // so three URLs give a maximum of 2.
  EXPECT_EQ(queue.maxcount(), 2);

  const std::string text = log.text();
  // Looks for fragments one by one; their order in the log is not checked.
  for (const char *line : {"[IRI Enqueuing ", "Enqueuing ", " at depth 0\n",
                           "Queue count 1, maxcount 1.\n", "Queue count 2, maxcount 2.\n",
                           "Dequeuing ", "Queue count 0, maxcount 2.\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("koi8-r"), std::string::npos) << text;
  // The password in the first URL must not reach the trace, whether on adding or on taking.
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
}

} // namespace
