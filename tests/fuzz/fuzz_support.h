// What the fuzz targets share: their start (a name for fault messages, a
// silent log), fresh quiet settings per input, the checks that end a run as
// a fault, exact-size copies of inputs, and a scratch directory for targets
// that go through files.
//   extern "C" int LLVMFuzzerInitialize(int *, char ***) { fuzz::start("x_fuzz"); return 0; }
//   fuzz::check(n >= 0, "negative count");
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "init.h"
#include "log.h"

namespace fuzz {

// The target's name in fault messages; set by start.
inline const char *target_name = "fuzz";

// For LLVMFuzzerInitialize: the target's name, and messages go nowhere.
inline void start(const char *name)
{
  target_name = name;
  log_init("/dev/null", false);
}

// The default settings with nothing printed, at the start of each input.
inline void reset_quiet_settings()
{
  startup_options() = options{};
  startup_options().quiet = true;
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

// Ends the run as a fault, naming the target and the broken invariant.
[[noreturn]] inline void fail(const char *what)
{
  std::fprintf(stderr, "%s: %s\n", target_name, what);
  std::abort();
}

// The same unless ok.
inline void check(bool ok, const char *what)
{
  if (!ok)
    fail(what);
}

// The same, showing the input that broke the invariant.
inline void check(bool ok, const char *what, std::string_view input)
{
  if (!ok) {
    std::fprintf(stderr, "%s: %s for \"%.*s\"\n", target_name, what,
                 static_cast<int>(input.size()), input.data());
    std::abort();
  }
}

// A heap copy of the n bytes at data with nothing after them, so that a
// read past the end is caught by the address sanitizer.
inline std::unique_ptr<char[]> exact_copy(const std::uint8_t *data, std::size_t n)
{
  std::unique_ptr<char[]> text(new char[n ? n : 1]);
  std::memcpy(text.get(), data, n);
  return text;
}

// Every link of a list covers bytes of the n-byte text it was found in
// (link conversion writes there), in order of position.
template <class Link>
void check_link_spans(const Link *links, std::size_t n)
{
  int last = -1;
  for (const Link *p = links; p; p = p->next.get()) {
    check(p->pos >= 0 && p->size >= 0 && static_cast<std::size_t>(p->pos) + p->size <= n,
          "link outside the text");
    check(p->pos >= last, "links out of order");
    last = p->pos;
  }
}

} // namespace fuzz
