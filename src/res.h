// Robots exclusion: parsing a site's robots file into the allow and
// disallow rules that apply to this program, matching URL paths against
// them (the longest matching rule decides, with "*" and a final "$"),
// fetching the file once per host and port, and the run's cache.
//   if (!res_match_path(res_get_specs(u.host, u.port), res_url_path(u))) refuse...
// Owner: this module, of the run's cache of rules; shared by every worker,
// thread-safe: each function takes the cache's lock, and res_specs_once
// lets one caller per host fetch while the others wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct iri;
struct url;

// One rule: its path with one leading "/" removed, in the escaped form both
// sides are compared in (res_normalise_path); "*" matches any run of
// characters and a final "$" ties the rule to the end of the path.
struct robot_path {
  std::string path;
  bool allowed = false;
  bool exact_agent = false; // from a group naming this program, not "*"
};

// The rules of one host, in file order, and the pause its group asks for
// between requests.
struct robot_specs {
  std::vector<robot_path> paths;
  std::optional<double> crawl_delay; // seconds, at most robots_max_crawl_delay
};

// The longest Crawl-delay honoured: a file asking for more gets this much,
// so that one host cannot stall a crawl for hours per page.
inline constexpr double robots_max_crawl_delay = 60;

// The most of a robots file that is downloaded and read; large crawlers
// stop at the same size. The rest, from the last line that fits on, is
// ignored.
inline constexpr std::size_t robots_max_size = 500 * 1024;

// Parses a robots file held in memory (only its first robots_max_size
// bytes, ending at the last whole line); never null, possibly no rules.
[[nodiscard]] std::unique_ptr<robot_specs> res_parse(std::string_view text);

// Reads and parses file; null (with "Cannot open %s: %s" logged) when it
// cannot be read. cut: the file stops where its download was cut off, so
// its unfinished last line is left out.
[[nodiscard]] std::unique_ptr<robot_specs> res_parse_from_file(const char *file,
                                                               bool cut = false);
// Parses text as saved by a download (cut: as for res_parse_from_file).
[[nodiscard]] std::unique_ptr<robot_specs> res_parse_saved(std::string_view text, bool cut);

// Rules that forbid every path (but the robots file itself): what a host
// whose robots file could not be read gets.
[[nodiscard]] std::unique_ptr<robot_specs> res_disallow_all();

// Whether path (a URL path with its query, without the leading "/") may be
// retrieved. The rule with the longest path that matches decides, an allow
// rule winning a tie; no matching rule, or null specs, allow. "robots.txt"
// itself is always allowed.
[[nodiscard]] bool res_match_path(const robot_specs *specs, std::string_view path);

// The part of u that rules are matched against: its path, parameters and
// query, without the leading "/".
[[nodiscard]] std::string res_url_path(const url &u);

// text with every escape of an unreserved character decoded, the hex
// digits of the other escapes in upper case, and bytes a URL cannot hold
// as they are (non-ASCII, controls, blanks, quotes, a "%" that starts no
// escape) escaped: the one form
// in which "%7E" equals "~" while "%2F" stays apart from "/".
[[nodiscard]] std::string res_normalise_path(std::string_view text);

// Stores specs (may be null) for host:port, replacing an earlier entry.
void res_register_specs(std::string_view host, int port, std::unique_ptr<robot_specs> specs);

// The stored specs, borrowed from the cache until the entry is replaced;
// null when none (or null) were stored.
[[nodiscard]] const robot_specs *res_get_specs(std::string_view host, int port);

// The specs of host:port, made by make and stored on first use: one caller
// makes them (without the cache's lock held), the others asking for the
// same host meanwhile wait for its result. Borrowed as for res_get_specs.
[[nodiscard]] const robot_specs *res_specs_once(
    std::string_view host, int port, const std::function<std::unique_ptr<robot_specs>()> &make);

// Redirections of a robots file that are followed; the rules found at the
// end apply to the host first asked.
inline constexpr int robots_max_redirections = 5;

// What fetching a robots file came to.
enum class robots_answer {
  found,      // a success: the rules are in the file
  absent,     // a client error other than 429 (or too many redirections): no rules
  unreachable // a server error, 429, or no answer after the tries: nothing may be fetched
};
struct robots_fetch {
  robots_answer answer = robots_answer::unreachable;
  std::optional<std::string> file; // the local copy, when found
  // The file's contents as they were saved, when they were kept: parsed
  // from here, the rules do not depend on what else writes the file
  // meanwhile (another worker of a shared crawl fetching it too).
  std::optional<std::string> contents;
  bool cut = false;                // only the first robots_max_size bytes were read
  std::string why;                 // for unreachable: "ERROR 503", "no answer"
};

// Downloads the robots file of url_text's site (at most robots_max_size bytes of
// it, redirections followed up to robots_max_redirections). i (may be
// null) gives the URL charset. The retrieval in progress, if any, is left
// as it was: the settings, and the crawler's copy of the page it parses.
// credentials_origin (may be null) as for retrieval_request.
[[nodiscard]] robots_fetch res_retrieve_file(std::string_view url_text, const iri *i,
                                             const url *credentials_origin = nullptr);

// Forgets every cached host (end of run, tests).
void res_cleanup();
