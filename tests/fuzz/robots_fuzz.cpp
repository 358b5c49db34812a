// Fuzz target: robots files as servers send them. The parsed rules must
// hold no line break, never outnumber the file's lines, all come from our
// own group once one names us, and the first rule must decide its own path
// (a path always matches itself, escapes and all).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_support.h"
#include "res.h"

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("robots_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::reset_quiet_settings();
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::unique_ptr<robot_specs> specs = res_parse(text);
  check(specs != nullptr, "no rules record");
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  check(specs->paths.size() <= lines, "more rules than lines");
  const bool exact = std::any_of(specs->paths.begin(), specs->paths.end(),
                                 [](const robot_path &p) { return p.exact_agent; });
  for (const robot_path &p : specs->paths) {
    check(p.path.find('\n') == std::string::npos, "line feed in a rule");
    check(!exact || p.exact_agent, "a '*' rule kept beside our own group");
  }
  if (!specs->paths.empty())
    check(res_match_path(specs.get(), specs->paths[0].path) == specs->paths[0].allowed,
          "the first rule does not decide its own path");
  res_match_path(specs.get(), text.substr(0, std::min<std::size_t>(text.size(), 64)));
  return 0;
}
