// Spider report: the set of broken URLs and its end-of-run listing.
#include "spider.h"

#include <libintl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hash.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "url.h"

namespace {

// Created on first use, lives for the run.
string_set &nonexisting_urls_set()
{
  static string_set set;
  return set;
}

// The pages a URL was found on, as many as the report names; past them
// only their number.
constexpr std::size_t kReferrersShown = 10;

struct referrers {
  std::vector<std::string> pages;
  std::size_t more = 0;
};

hash_map<std::string, referrers> &referrers_by_url()
{
  static hash_map<std::string, referrers> map;
  return map;
}

void print_referrers(const std::string &url)
{
  const referrers *r = referrers_by_url().get(url.c_str());
  if (!r)
    return;
  for (const std::string &page : r->pages)
    logprintf(log_normal, _("    linked from %s\n"), page.c_str());
  if (r->more)
    logprintf(log_normal,
              ngettext("    and from %lu more page\n", "    and from %lu more pages\n",
                       static_cast<unsigned long>(r->more)),
              static_cast<unsigned long>(r->more));
}

} // namespace

void nonexisting_url(std::string_view url)
{
  // A site without a robots file is normal, not a broken link.
  if (is_robots_txt_url(url))
    return;
  string_set_add(nonexisting_urls_set(), url);
}

void visited_url(std::string_view url, std::string_view referrer)
{
  if (url.empty())
    return;
  if (referrer.empty())
    return;
  referrers *r = &referrers_by_url()[std::string(url)];
  if (std::find(r->pages.begin(), r->pages.end(), referrer) != r->pages.end())
    return;
  if (r->pages.size() < kReferrersShown)
    r->pages.emplace_back(referrer);
  else
    ++r->more;
}

void print_broken_links()
{
  string_set &set = nonexisting_urls_set();
  const int count = set.count();
  if (count == 0) {
    logprintf(log_normal, _("Found no broken links.\n\n"));
    return;
  }
  logprintf(log_normal,
            ngettext("Found %d broken link.\n\n", "Found %d broken links.\n\n",
                     static_cast<unsigned long>(count)),
            count);
  for (const std::string &u : set.to_vector()) {
    logprintf(log_normal, "%s\n", u.c_str());
    print_referrers(u);
  }
  logputs(log_normal, "\n");
}

std::size_t broken_links_count()
{
  return static_cast<std::size_t>(nonexisting_urls_set().count());
}

void spider_cleanup()
{
  nonexisting_urls_set().clear();
  referrers_by_url().clear();
}
