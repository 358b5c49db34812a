#include "res.h"

#include <libintl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "init.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "retr.h"
#include "retry.h"
#include "url.h"
#include "utils.h"

namespace {

// ---- Parsing

struct parse_state {
  bool agent_applies = false;
  bool agent_exact = false;
  bool exact_seen = false;
  int rule_lines = 0; // rule lines since the last user-agent line
  // The Crawl-delay of our own groups and of the "*" groups: the chosen
  // group's is kept at the end.
  std::optional<double> exact_delay;
  std::optional<double> star_delay;
};

bool field_char_p(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii::is_digit(c) || c == '-';
}

// "*" applies to everyone; our own name, exactly and in any case, applies
// to us alone. A full User-Agent string or "kelm-bot" is someone else.
void match_user_agent(std::string_view value, parse_state &st)
{
  st.agent_applies = false;
  st.agent_exact = false;
  if (value == "*") {
    st.agent_applies = true;
  } else if (ascii::equal_nocase(value, "kelm")) {
    st.agent_applies = true;
    st.agent_exact = true;
  }
}

void add_rule(robot_specs &specs, std::string_view value, bool allowed, bool exact)
{
  if (!value.empty() && value.front() == '/')
    value.remove_prefix(1);
  specs.paths.push_back(robot_path{res_normalise_path(value), allowed, exact});
}

// A Crawl-delay value: seconds as a plain decimal number, at most
// robots_max_crawl_delay; anything else is ignored.
std::optional<double> parse_crawl_delay(std::string_view value)
{
  double seconds = 0;
  if (value.empty() || !ascii::is_digit(value.front()) ||
      ascii::read_number(value, &seconds) != value.size() || !(seconds >= 0))
    return std::nullopt;
  return std::min(seconds, robots_max_crawl_delay);
}

// The line's content up to its comment, without surrounding blanks. A "#"
// starts a comment only at the start or after a blank, so "/x#y" is a path.
std::string_view strip_comment(std::string_view line)
{
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || ascii::is_space(line[i - 1]))) {
      line = line.substr(0, i);
      break;
    }
  }
  return ascii::trim(line);
}

void parse_line(std::string_view line, int lineno, robot_specs &specs, parse_state &st)
{
  while (!line.empty() && ascii::is_space(line.front()))
    line.remove_prefix(1);
  if (line.empty() || line.front() == '#')
    return;
  line = strip_comment(line);

  std::size_t name_end = 0;
  while (name_end < line.size() && field_char_p(line[name_end]))
    ++name_end;
  std::size_t colon = name_end;
  while (colon < line.size() && ascii::is_space(line[colon]))
    ++colon;
  if (name_end == 0 || colon >= line.size() || line[colon] != ':') {
    DEBUGP(("Ignoring malformed line %d\n", lineno));
    return;
  }
  const std::string_view name = line.substr(0, name_end);
  const std::string_view value = ascii::trim(line.substr(colon + 1));

  if (ascii::equal_nocase(name, "user-agent")) {
    // Consecutive user-agent lines share one group: once one applied, the
    // rest of the run of names changes nothing.
    if (st.rule_lines != 0 || !st.agent_applies)
      match_user_agent(value, st);
    if (st.agent_exact)
      st.exact_seen = true;
    st.rule_lines = 0;
  } else if (ascii::equal_nocase(name, "allow")) {
    if (st.agent_applies)
      add_rule(specs, value, true, st.agent_exact);
    ++st.rule_lines;
  } else if (ascii::equal_nocase(name, "disallow")) {
    // An empty Disallow allows everything.
    if (st.agent_applies)
      add_rule(specs, value, value.empty(), st.agent_exact);
    ++st.rule_lines;
  } else if (ascii::equal_nocase(name, "crawl-delay")) {
    if (st.agent_applies) {
      if (std::optional<double> delay = parse_crawl_delay(value))
        (st.agent_exact ? st.exact_delay : st.star_delay) = delay;
      else
        DEBUGP(("Ignoring bad Crawl-delay at line %d\n", lineno));
    }
    ++st.rule_lines;
  } else {
    DEBUGP(("Ignoring unknown field at line %d\n", lineno));
  }
}

// The text up to robots_max_size, cut after its last whole line within.
std::string_view bounded_text(std::string_view text)
{
  if (text.size() <= robots_max_size)
    return text;
  std::string_view head = text.substr(0, robots_max_size);
  const std::size_t last_lf = head.rfind('\n');
  head = last_lf == std::string_view::npos ? std::string_view() : head.substr(0, last_lf + 1);
  DEBUGP(("Ignoring the robots file after its first %lu bytes (of %lu).\n",
          static_cast<unsigned long>(head.size()), static_cast<unsigned long>(text.size())));
  return head;
}

// ---- Matching

// RFC 3986's unreserved characters: their escapes name the same resource
// as the characters themselves.
bool unreserved_p(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Bytes that a URL never holds as they are.
bool needs_escape_p(unsigned char c)
{
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

// Where needle first occurs in hay at or after from, or npos. Linear in
// both (Knuth-Morris-Pratt), so that no rule and path make matching slow.
std::size_t find_linear(std::string_view hay, std::string_view needle, std::size_t from)
{
  if (needle.empty())
    return from <= hay.size() ? from : std::string_view::npos;
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k])
      k = border[k - 1];
    if (needle[i] == needle[k])
      ++k;
    border[i] = k;
  }
  for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k])
      k = border[k - 1];
    if (hay[i] == needle[k])
      ++k;
    if (k == needle.size())
      return i + 1 - k;
  }
  return std::string_view::npos;
}

// Whether the rule matches the start of the path (all of it with a final
// "$"), each "*" standing for any run of characters. The pieces between the
// stars are found left to right, each at its first place after the one
// before: an earlier place never leaves less room for the rest, so this
// finds a match whenever there is one, in time linear in both texts.
bool matches(std::string_view rule, std::string_view path)
{
  const bool anchored = !rule.empty() && rule.back() == '$';
  if (anchored)
    rule.remove_suffix(1);
  std::size_t star = rule.find('*');
  if (star == std::string_view::npos)
    return anchored ? path == rule : path.starts_with(rule);
  const std::string_view first = rule.substr(0, star);
  if (!path.starts_with(first))
    return false;
  std::size_t at = first.size();
  rule.remove_prefix(star + 1);
  while ((star = rule.find('*')) != std::string_view::npos) {
    const std::string_view piece = rule.substr(0, star);
    at = find_linear(path, piece, at);
    if (at == std::string_view::npos)
      return false;
    at += piece.size();
    rule.remove_prefix(star + 1);
  }
  // The last piece: anywhere after the others, or at the very end.
  if (anchored)
    return path.size() - at >= rule.size() && path.ends_with(rule);
  return find_linear(path, rule, at) != std::string_view::npos;
}

// ---- The cache

// Owner of the run's robots rules: the rules of each host:port, and the
// hosts whose robots file is being fetched. Shared by every worker,
// thread-safe: each function takes the table's lock, which is never held
// while a robots file is fetched.
class specs_table {
public:
  // The stored rules of key, or null.
  const robot_specs *get(const std::string &key)
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.specs.get();
  }

  void put(const std::string &key, std::unique_ptr<robot_specs> specs)
  {
    {
      std::lock_guard lock(mutex_);
      entry &e = entries_[key];
      e.specs = std::move(specs);
      e.fetching = false;
    }
    fetched_.notify_all();
  }

  // The rules of key, made by make on first use: one caller makes them,
  // the others asking for key meanwhile wait for them.
  const robot_specs *once(const std::string &key,
                          const std::function<std::unique_ptr<robot_specs>()> &make)
  {
    {
      std::unique_lock lock(mutex_);
      if (entries_.contains(key)) {
        // Looked up afresh after each wake: another host coming in may
        // have moved the table around.
        fetched_.wait(lock, [&] {
          auto it = entries_.find(key);
          return it == entries_.end() || !it->second.fetching;
        });
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : it->second.specs.get();
      }
      entries_[key].fetching = true;
    }
    std::unique_ptr<robot_specs> made = make();
    std::lock_guard lock(mutex_);
    entry &e = entries_[key];
    if (e.fetching) {
      e.specs = std::move(made);
      e.fetching = false;
      fetched_.notify_all();
    }
    return e.specs.get();
  }

  void clear()
  {
    std::lock_guard lock(mutex_);
    // Entries being made stay, so that their makers find them.
    std::erase_if(entries_, [](const auto &item) { return !item.second.fetching; });
  }

private:
  struct entry {
    std::unique_ptr<robot_specs> specs;
    bool fetching = false; // a caller of once is making specs; the others wait
  };
  std::mutex mutex_;
  std::condition_variable fetched_;
  // Keyed by the lower-cased "host:port" (host names are compared without
  // case). Rules are heap records: a pointer handed out stays valid while
  // other hosts come in.
  std::unordered_map<std::string, entry> entries_;
};

specs_table &registered_specs()
{
  static specs_table table;
  return table;
}

std::string specs_key(std::string_view host, int port)
{
  return xstrdup_lower(concat_strings(host, ":", std::to_string(port)));
}

} // namespace

std::unique_ptr<robot_specs> res_parse(std::string_view text)
{
  auto specs = std::make_unique<robot_specs>();
  parse_state st;
  text = bounded_text(text);
  int lineno = 1;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    parse_line(line, lineno, *specs, st);
    if (lf == std::string_view::npos)
      break;
    text.remove_prefix(lf + 1);
    ++lineno;
  }
  // A group naming us replaces the "*" group entirely.
  if (st.exact_seen)
    std::erase_if(specs->paths, [](const robot_path &p) { return !p.exact_agent; });
  specs->paths.shrink_to_fit();
  specs->crawl_delay = st.exact_seen ? st.exact_delay : st.star_delay;
  return specs;
}

std::unique_ptr<robot_specs> res_disallow_all()
{
  auto specs = std::make_unique<robot_specs>();
  specs->paths.push_back(robot_path{std::string(), false, false});
  return specs;
}

std::string res_normalise_path(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const int escaped = ascii::escape_at(text, i); escaped >= 0) {
      if (unreserved_p(static_cast<unsigned char>(escaped)))
        out += static_cast<char>(escaped);
      else
        ascii::append_percent_escape(out, static_cast<char>(escaped));
      i += 2;
    } else if (needs_escape_p(c) || c == '%') {
      // A "%" that starts no escape is escaped itself, so that what follows
      // cannot make one with it when the text is read again.
      ascii::append_percent_escape(out, static_cast<char>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string res_url_path(const url &u)
{
  std::string full = url_full_path(u);
  if (!full.empty() && full.front() == '/')
    full.erase(0, 1);
  return full;
}

std::unique_ptr<robot_specs> res_parse_from_file(const char *file, bool cut)
{
  file_contents_ptr contents = kelm_read_file(file);
  if (!contents) {
    logprintf(log_normal, _("Cannot open %s: %s\n"), file, strerror(errno));
    return nullptr;
  }
  return res_parse_saved(contents->view(), cut);
}

std::unique_ptr<robot_specs> res_parse_saved(std::string_view text, bool cut)
{
  if (cut) {
    const std::size_t last_lf = text.rfind('\n');
    text = last_lf == std::string_view::npos ? std::string_view() : text.substr(0, last_lf + 1);
  }
  return res_parse(text);
}

bool res_match_path(const robot_specs *specs, std::string_view path)
{
  if (!specs)
    return true;
  const std::string normal = res_normalise_path(path);
  if (normal == "robots.txt")
    return true;
  const robot_path *decisive = nullptr;
  for (const robot_path &rule : specs->paths) {
    if (!matches(rule.path, normal))
      continue;
    if (!decisive || rule.path.size() > decisive->path.size() ||
        (rule.path.size() == decisive->path.size() && rule.allowed && !decisive->allowed))
      decisive = &rule;
  }
  if (!decisive)
    return true;
  DEBUGP(("%s path %.*s because of rule %s.\n", decisive->allowed ? "Allowing" : "Rejecting",
          static_cast<int>(path.size()), path.data(), quote(decisive->path)));
  return decisive->allowed;
}

void res_register_specs(std::string_view host, int port, std::unique_ptr<robot_specs> specs)
{
  registered_specs().put(specs_key(host, port), std::move(specs));
}

const robot_specs *res_get_specs(std::string_view host, int port)
{
  return registered_specs().get(specs_key(host, port));
}

const robot_specs *res_specs_once(std::string_view host, int port,
                                  const std::function<std::unique_ptr<robot_specs>()> &make)
{
  return registered_specs().once(specs_key(host, port), make);
}

namespace {

// What the answer to the robots file means for the host.
robots_fetch classify(retrieval_result r)
{
  robots_fetch out;
  const int status = r.last_status;
  if (r.status == RC_OK) {
    // A copy kept by no-clobber counts as found; nothing saved (a 204) as
    // no rules.
    out.answer = r.file ? robots_answer::found : robots_answer::absent;
    out.file = std::move(r.file);
    out.contents = std::move(r.copy);
    out.cut = r.body_cut;
  } else if ((status >= 400 && status < 500 && status != 429) ||
             (status >= 300 && status < 400)) {
    // Missing, forbidden, or redirected too often: no rules.
    out.answer = robots_answer::absent;
  } else if (status >= 300) {
    out.why = "ERROR " + std::to_string(status);
  } else if (status > 0) {
    out.why = _("it could not be saved");
  } else {
    out.why = _("no answer");
  }
  return out;
}

} // namespace

robots_fetch res_retrieve_file(std::string_view url_text, const iri *i,
                               const url *credentials_origin)
{
  const std::string robots = uri_merge(url_text, "/robots.txt");
  std::unique_ptr<iri> robots_iri = iri_new();
  if (i)
    set_uri_encoding(*robots_iri,
                     i->uri_charset ? std::optional<std::string_view>(*i->uri_charset)
                                    : std::nullopt,
                     true);
  robots_iri->convert_to_utf8 = false;

  logputs(log_detail, _("Loading robots.txt; please ignore errors.\n"));

  url_parse_result parsed = url_parse(robots, robots_iri.get(), false);
  if (!parsed.url) {
    logprintf(log_normal, "%s: %s.\n", robots.c_str(), url_error(robots, parsed.error).c_str());
    robots_fetch out;
    out.why = url_error(robots, parsed.error);
    return out;
  }
  // The method and body given for documents are not the robots file's;
  // the robots file is always fetched afresh and kept, whatever the run
  // does with documents.
  return classify(retrieve({.u = parsed.url.get(),
                            .given_text = robots.c_str(),
                            .charset = robots_iri.get(),
                            .keep_copy = true,
                            .max_redirections = robots_max_redirections,
                            .max_body = static_cast<wgint>(robots_max_size),
                            .plain_get = true,
                            .no_timestamping = true,
                            .no_spider = true,
                            .credentials_origin = credentials_origin}));
}

void res_cleanup()
{
  registered_specs().clear();
}
