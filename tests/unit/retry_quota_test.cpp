// The one quota test that the crawler, the input file, FTP and the summary ask.
#include "retry.h"

#include <gtest/gtest.h>

#include "init.h"
#include "runstate.h"

namespace {

TEST(QuotaTest, ExceededOnlyPastANonZeroQuota)
{
  struct quota_case {
    const char *name;
    wgint quota;
    wgint downloaded;
    bool exceeded;
  };
  // A quota of zero means no limit, so even 1 << 20 bytes do not exceed it. Otherwise the
  // comparison is strict: 100 of 100 is still within, 101 is past.
  const quota_case cases[] = {
      {"no_quota", 0, 1 << 20, false},
      {"below", 100, 99, false},
      {"at_the_quota", 100, 100, false},
      {"past_it", 100, 101, true},
  };
  // Options and counters belong to the whole process. The loop uses EXPECT, which does not return
  // early, so the restoring lines at the end are reached.
  const options saved = startup_options();
  const run_counters saved_counters = current_run().counters();
  for (const quota_case &c : cases) {
    startup_options().quota = c.quota;
    current_run().set_counters({.total_downloaded_bytes = c.downloaded});
    EXPECT_EQ(quota_exceeded_p(), c.exceeded) << c.name;
  }
  startup_options() = saved;
  current_run().set_counters(saved_counters);
}

} // namespace
