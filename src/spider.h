// Spider report: the broken links met during a spider run, collected once
// each and listed at the end of the run.
//   nonexisting_url(url_string(u, url_auth_hide_password));
//   ... print_broken_links();
// Owner: the findings of the run (spider.cpp); shared by every worker,
// thread-safe: each function takes the findings' lock.
#pragma once

#include <cstddef>
#include <string_view>

// Whether the run prints the report (a recursive spider run): only then
// are broken URLs worth keeping, so that a long spider list costs no memory
// per broken entry.
[[nodiscard]] bool spider_report_wanted_p();

// Records a broken URL (its password already hidden); the site's robots
// file URL is never recorded. Each URL is kept once.
void nonexisting_url(std::string_view url);

// Records that referrer links to url, for the report to name the pages
// each broken link was found on; either may be empty. A page that links to
// url again counts once.
void visited_url(std::string_view url, std::string_view referrer);

// "Found no broken links." or the count and one URL per line, each
// followed by the pages it was found on ("    linked from PAGE"), at
// log_normal.
void print_broken_links();

// Number of distinct broken URLs recorded so far.
[[nodiscard]] std::size_t broken_links_count();

// Forgets everything recorded (end of run, tests).
void spider_cleanup();
