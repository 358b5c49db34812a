// Spider report: the set of broken URLs and its end-of-run listing.
#include "spider.h"

#include <libintl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "hash.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "url.h"

namespace {

// The pages a URL was found on, as many as the report names; past them
// only their number.
constexpr std::size_t kReferrersShown = 10;

struct referrers {
  std::vector<std::string> pages;
  std::size_t more = 0;
};

// What a spider run has found, reached only with lock held. Created on
// first use, lives for the run.
struct spider_findings {
  std::mutex lock;
  string_set nonexisting_urls;
  hash_map<std::string, referrers> referrers_by_url;
};

spider_findings &findings()
{
  static spider_findings f;
  return f;
}

using findings_guard = std::lock_guard<std::mutex>;

// One broken URL as the report lists it.
struct broken_link {
  std::string url;
  referrers found_on;
};

// A copy of the findings, taken under the lock, so that the listing is
// printed without holding it.
std::vector<broken_link> broken_links()
{
  spider_findings &f = findings();
  const findings_guard guard(f.lock);
  std::vector<broken_link> out;
  for (std::string &u : f.nonexisting_urls.to_vector()) {
    broken_link link;
    if (const referrers *r = f.referrers_by_url.get(u.c_str()))
      link.found_on = *r;
    link.url = std::move(u);
    out.push_back(std::move(link));
  }
  return out;
}

void print_referrers(const referrers &r)
{
  for (const std::string &page : r.pages)
    logprintf(log_normal, _("    linked from %s\n"), page.c_str());
  if (r.more)
    logprintf(log_normal,
              ngettext("    and from %lu more page\n", "    and from %lu more pages\n",
                       static_cast<unsigned long>(r.more)),
              static_cast<unsigned long>(r.more));
}

} // namespace

bool spider_report_wanted_p()
{
  return opt.recursive && opt.spider;
}

void nonexisting_url(std::string_view url)
{
  // A site without a robots file is normal, not a broken link.
  if (is_robots_txt_url(url))
    return;
  spider_findings &f = findings();
  const findings_guard guard(f.lock);
  string_set_add(f.nonexisting_urls, url);
}

void visited_url(std::string_view url, std::string_view referrer)
{
  if (url.empty())
    return;
  if (referrer.empty())
    return;
  spider_findings &f = findings();
  const findings_guard guard(f.lock);
  referrers *r = &f.referrers_by_url[std::string(url)];
  if (std::find(r->pages.begin(), r->pages.end(), referrer) != r->pages.end())
    return;
  if (r->pages.size() < kReferrersShown)
    r->pages.emplace_back(referrer);
  else
    ++r->more;
}

void print_broken_links()
{
  const std::vector<broken_link> links = broken_links();
  const int count = static_cast<int>(links.size());
  if (count == 0) {
    logprintf(log_normal, _("Found no broken links.\n\n"));
    return;
  }
  logprintf(log_normal,
            ngettext("Found %d broken link.\n\n", "Found %d broken links.\n\n",
                     static_cast<unsigned long>(count)),
            count);
  for (const broken_link &link : links) {
    logprintf(log_normal, "%s\n", link.url.c_str());
    print_referrers(link.found_on);
  }
  logputs(log_normal, "\n");
}

std::size_t broken_links_count()
{
  spider_findings &f = findings();
  const findings_guard guard(f.lock);
  return static_cast<std::size_t>(f.nonexisting_urls.count());
}

void spider_cleanup()
{
  spider_findings &f = findings();
  const findings_guard guard(f.lock);
  f.nonexisting_urls.clear();
  f.referrers_by_url.clear();
}
