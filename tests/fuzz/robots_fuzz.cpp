// Fuzz target: robots files as servers send them. The parsed rules must
// hold no line break, never outnumber the file's lines, all come from our
// own group once one names us; the normal form of a path must be its own
// normal form; the longest plain rule must decide its own path (no longer
// rule can match it, and a tie goes to allow); a Crawl-delay stays within
// its bound. Matching many stars against a long path must stay linear
// (a slow input is a fault too).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "res.h"

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("robots_fuzz");
  return 0;
}

namespace {

bool plain_rule_p(const robot_path &p)
{
  return p.path.find_first_of("*$") == std::string::npos && p.path != "robots.txt";
}

// The longest rule without patterns decides its own path, when every rule
// of its length says the same.
void check_longest_plain_rule(const robot_specs &specs)
{
  const robot_path *longest = nullptr;
  for (const robot_path &p : specs.paths)
    if (plain_rule_p(p) && (!longest || p.path.size() > longest->path.size()))
      longest = &p;
  if (!longest)
    return;
  for (const robot_path &p : specs.paths)
    if (p.path.size() > longest->path.size() ||
        (p.path.size() == longest->path.size() && p.allowed != longest->allowed))
      return;
  check(res_match_path(&specs, longest->path) == longest->allowed,
        "the longest rule does not decide its own path");
}

} // namespace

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
    check(res_normalise_path(p.path) == p.path, "a rule not in its normal form");
  }
  if (specs->crawl_delay)
    check(*specs->crawl_delay >= 0 && *specs->crawl_delay <= robots_max_crawl_delay,
          "Crawl-delay out of its bound");
  check_longest_plain_rule(*specs);
  // The input as a path, against its own rules.
  const std::string_view path = text.substr(0, std::min<std::size_t>(text.size(), 4096));
  const std::string normal = res_normalise_path(path);
  check(res_normalise_path(normal) == normal, "the normal form is not stable");
  check(res_match_path(specs.get(), path) == res_match_path(specs.get(), normal),
        "a path and its normal form get different verdicts");
  return 0;
}
