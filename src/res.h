// Robots exclusion: parsing a site's robots file into the allow and
// disallow rules that apply to this program, matching URL paths against
// them, fetching the file once per host and port, and the run's cache.
//   if (!res_match_path(res_get_specs(u.host, u.port), u.path)) refuse...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct iri;

// One rule: its path with one leading "/" removed, still escaped.
struct robot_path {
  std::string path;
  bool allowed = false;
  bool exact_agent = false; // from a group naming this program, not "*"
};

// The rules of one host, in file order.
struct robot_specs {
  std::vector<robot_path> paths;
};

// The most of a robots file that is read; large crawlers stop at the same
// size. The rest, from the last line that fits on, is ignored.
inline constexpr std::size_t robots_max_size = 500 * 1024;

// Parses a robots file held in memory (only its first robots_max_size
// bytes, ending at the last whole line); never null, possibly no rules.
[[nodiscard]] std::unique_ptr<robot_specs> res_parse(std::string_view text);

// Reads and parses file; null (with "Cannot open %s: %s" logged) when it
// cannot be read.
[[nodiscard]] std::unique_ptr<robot_specs> res_parse_from_file(const char *file);

// Whether path (a URL path without its leading "/", escaped) may be
// retrieved; the first rule that matches decides; null specs allow all.
[[nodiscard]] bool res_match_path(const robot_specs *specs, std::string_view path);

// Stores specs (may be null) for host:port, replacing an earlier entry.
void res_register_specs(std::string_view host, int port, std::unique_ptr<robot_specs> specs);

// The stored specs, borrowed from the cache until the entry is replaced;
// null when none (or null) were stored.
[[nodiscard]] const robot_specs *res_get_specs(std::string_view host, int port);

// Downloads the robots file of url's site. True with *file set to the local
// name on success; false with *file cleared otherwise. i (may be null)
// gives the URL charset.
[[nodiscard]] bool res_retrieve_file(std::string_view url, std::optional<std::string> *file,
                                     const iri *i);

// Forgets every cached host (end of run, tests).
void res_cleanup();
