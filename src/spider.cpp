// Spider report: the set of broken URLs and its end-of-run listing.
#include "spider.h"

#include <libintl.h>

#include <string>

#include "hash.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "res.h"

namespace {

// Created on first use, lives for the run.
string_set &nonexisting_urls_set()
{
  static string_set set;
  return set;
}

hash_map<std::string, std::string> &referrers_by_url()
{
  static hash_map<std::string, std::string> map;
  return map;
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
  std::string key(url);
  if (!referrers_by_url().contains(key.c_str()))
    referrers_by_url().put(key, std::string(referrer));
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
    if (const std::string *ref = referrers_by_url().get(u.c_str()); ref && !ref->empty())
      DEBUGP(("  linked from %s\n", ref->c_str()));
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
