#include "res.h"

#include <libintl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hash.h"
#include "init.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

// ---- Parsing

struct parse_state {
  bool agent_applies = false;
  bool agent_exact = false;
  bool exact_seen = false;
  int rule_lines = 0; // rule lines since the last user-agent line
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
  specs.paths.push_back(robot_path{std::string(value), allowed, exact});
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

// The next character of s at i, a "%XX" escape read as the byte it encodes
// except an escaped "/", which keeps its three characters apart so that
// "a%2fb" never equals "a/b".
char next_char(std::string_view s, std::size_t &i)
{
  if (int escaped = ascii::escape_at(s, i); escaped >= 0) {
    const char decoded = static_cast<char>(escaped);
    if (decoded != '/') {
      i += 3;
      return decoded;
    }
  }
  return s[i++];
}

// Whether the rule path is a prefix of the URL path, escapes decoded.
bool matches(std::string_view rule, std::string_view path)
{
  std::size_t r = 0;
  std::size_t p = 0;
  for (;;) {
    if (r >= rule.size())
      return true;
    if (p >= path.size())
      return false;
    if (next_char(rule, r) != next_char(path, p))
      return false;
  }
}

// ---- The cache

hash_map<std::string, std::unique_ptr<robot_specs>> &registered_specs()
{
  static hash_map<std::string, std::unique_ptr<robot_specs>> table(0, key_case::blind);
  return table;
}

std::string specs_key(std::string_view host, int port)
{
  return concat_strings(host, ":", std::to_string(port));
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
  return specs;
}

std::unique_ptr<robot_specs> res_parse_from_file(const char *file)
{
  file_contents_ptr contents = kelm_read_file(file);
  if (!contents) {
    logprintf(log_normal, _("Cannot open %s: %s\n"), file, strerror(errno));
    return nullptr;
  }
  return res_parse(contents->view());
}

bool res_match_path(const robot_specs *specs, std::string_view path)
{
  if (!specs)
    return true;
  for (const robot_path &rule : specs->paths) {
    if (matches(rule.path, path)) {
      DEBUGP(("%s path %.*s because of rule %s.\n", rule.allowed ? "Allowing" : "Rejecting",
              static_cast<int>(path.size()), path.data(), quote(rule.path)));
      return rule.allowed;
    }
  }
  return true;
}

void res_register_specs(std::string_view host, int port, std::unique_ptr<robot_specs> specs)
{
  const std::string key = specs_key(host, port);
  if (std::unique_ptr<robot_specs> *old = registered_specs().get(key)) {
    *old = std::move(specs);
    return;
  }
  registered_specs().put(key, std::move(specs));
}

const robot_specs *res_get_specs(std::string_view host, int port)
{
  std::unique_ptr<robot_specs> *specs = registered_specs().get(specs_key(host, port));
  return specs ? specs->get() : nullptr;
}

bool res_retrieve_file(std::string_view url_text, std::optional<std::string> *file, const iri *i)
{
  file->reset();
  const std::string robots = uri_merge(url_text, "/robots.txt");
  std::unique_ptr<iri> robots_iri = iri_new();
  if (i)
    set_uri_encoding(*robots_iri,
                     i->uri_charset ? std::optional<std::string_view>(*i->uri_charset)
                                    : std::nullopt,
                     true);
  robots_iri->convert_to_utf8 = false;

  logputs(log_detail, _("Loading robots.txt; please ignore errors.\n"));

  // The robots file is always fetched afresh and kept, whatever the run
  // does with documents.
  const bool saved_timestamping = opt.timestamping;
  const bool saved_spider = opt.spider;
  opt.timestamping = false;
  opt.spider = false;

  result_code rc = RC_URL_INVALID;
  url_parse_result parsed = url_parse(robots, robots_iri.get(), false);
  if (!parsed.url) {
    logprintf(log_normal, "%s: %s.\n", robots.c_str(), url_error(robots, parsed.error).c_str());
  } else {
    rc = retrieve_url(parsed.url.get(), robots.c_str(), file, nullptr, nullptr, nullptr, false,
                      robots_iri.get(), false);
  }

  opt.timestamping = saved_timestamping;
  opt.spider = saved_spider;
  if (rc != RC_OK)
    file->reset();
  return rc == RC_OK;
}

bool is_robots_txt_url(std::string_view url)
{
  const std::string robots = uri_merge(url, "/robots.txt");
  return are_urls_equal(url, robots);
}

void res_cleanup()
{
  registered_specs().clear();
}
