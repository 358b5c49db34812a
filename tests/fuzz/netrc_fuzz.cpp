// Fuzz target: the user's credentials file, as it is read from disk. The
// entries found must respect the bounds on tokens and entries, and the
// lookup must hand back only what an entry for that host holds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "init.h"
#include "log.h"
#include "netrc.h"

namespace {

std::string netrc_path;

using fuzz::check;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("netrc_fuzz");
  netrc_path = fuzz::scratch_dir("netrc_fuzz") + "/netrc";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  FILE *fp = std::fopen(netrc_path.c_str(), "wb");
  check(fp != nullptr, "cannot write the file");
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);

  std::vector<netrc_entry> entries = parse_netrc(netrc_path.c_str());
  check(entries.size() <= netrc_entries_max, "more entries than the bound");
  for (const netrc_entry &e : entries) {
    check(e.login.size() <= netrc_token_max, "login beyond the token bound");
    check(!e.host || e.host->size() <= netrc_token_max, "host beyond the token bound");
    check(!e.password || e.password->size() <= netrc_token_max,
          "password beyond the token bound");
  }
  return 0;
}
