// What the fuzz targets share: a silent log, fresh quiet settings per
// input, and a scratch directory for targets that go through files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "init.h"
#include "log.h"

namespace fuzz {

// For LLVMFuzzerInitialize: messages go nowhere.
inline void silence_log()
{
  log_init("/dev/null", false);
}

// The default settings with nothing printed, at the start of each input.
inline void reset_quiet_settings()
{
  opt = options{};
  opt.quiet = true;
}

// A new private directory under /tmp for the target `name`, removed when
// the process exits normally; aborts when none can be made.
inline std::string scratch_dir(const char *name)
{
  struct remover {
    std::string path;
    ~remover()
    {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static remover dir;
  dir.path = std::string("/tmp/") + name + ".XXXXXX";
  if (!mkdtemp(dir.path.data()))
    std::abort();
  return dir.path;
}

// Ends the run as a fault, naming the target and the broken invariant,
// unless ok.
inline void check(bool ok, const char *target, const char *what)
{
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
  }
}

} // namespace fuzz
