// The registry file a converting run leaves at the top of its mirror.
#include "mirror-registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "html-url.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

constexpr const char *registry_header = "# kelm registry 1: name, URL, kind, type, "
                                        "size as downloaded, size, modification time";
// Links of a converted page are resolved against a URL of this host that
// spells the page's local name: a link that lands on it names a local file.
constexpr const char *local_host = "kelm-local.invalid";
constexpr std::size_t registry_fields = 7;

struct earlier_state {
  bool loaded = false;
  hash_map<std::string, earlier_copy> entries; // name below the top -> entry
};

// Owner of the earlier run's entries: read once under the lock (a worker
// that asks meanwhile waits), then only read until the cleanup.
std::mutex state_lock;
std::unique_ptr<earlier_state> the_state;

// The directory the mirror's names lie in: the directory prefix.
std::string top_directory()
{
  std::string top = opt.dirprefix ? *opt.dirprefix : std::string(".");
  while (top.size() > 1 && top.back() == '/')
    top.pop_back();
  return top.empty() ? std::string(".") : top;
}

std::string registry_path()
{
  const std::string top = top_directory();
  return top == "." ? std::string(mirror_registry_name) : top + "/" + mirror_registry_name;
}

// file (a local name of this run) below the top, or nullopt when it does
// not lie there.
std::optional<std::string> name_below_top(std::string_view file)
{
  const std::string top = top_directory();
  if (top == ".") {
    while (file.substr(0, 2) == "./")
      file.remove_prefix(2);
    if (file.empty() || file[0] == '/')
      return std::nullopt;
    return std::string(file);
  }
  const std::string lead = top == "/" ? top : top + "/";
  if (file.size() <= lead.size() || file.substr(0, lead.size()) != lead)
    return std::nullopt;
  return std::string(file.substr(lead.size()));
}

std::string path_of(const std::string &name)
{
  return top_directory() + "/" + name;
}

// A name that stays below the top: relative, no ".." element, no control
// characters (nor tabs, which separate the fields).
bool name_inside_p(std::string_view name)
{
  if (name.empty() || name[0] == '/')
    return false;
  for (char c : name)
    if (ascii::is_control(c))
      return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos)
      slash = name.size();
    if (name.substr(start, slash - start) == "..")
      return false;
    start = slash + 1;
  }
  return true;
}

bool parse_count(std::string_view text, long long &out)
{
  if (text.empty() || text.size() > 18)
    return false;
  long long n = 0;
  for (char c : text) {
    if (!ascii::is_digit(c))
      return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

std::vector<std::string_view> split_fields(std::string_view line)
{
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (fields.size() <= registry_fields) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos)
      break;
    start = tab + 1;
  }
  return fields;
}

// One line as an entry; the reason it is bad otherwise.
const char *parse_entry(std::string_view line, std::string &name, earlier_copy &entry)
{
  std::vector<std::string_view> f = split_fields(line);
  if (f.size() != registry_fields)
    return _("not seven tab-separated fields");
  if (!name_inside_p(f[0]))
    return _("the name is not below the top of the mirror");
  name = std::string(f[0]);
  std::unique_ptr<url> u = url_parse(f[1], nullptr, false).url;
  if (!u || u->user || u->text.size() > mirror_registry_max_line)
    return _("not a URL without user name");
  entry.url = u->text;
  if (f[2] == "plain")
    entry.kind = dl_plain;
  else if (f[2] == "extended")
    entry.kind = dl_extension_added;
  else
    return _("unknown kind");
  if (f[3] != "converted" && f[3] != "-")
    return _("unknown type");
  entry.converted = f[3] == "converted";
  long long mtime = 0;
  if (!parse_count(f[4], entry.original_size) || !parse_count(f[5], entry.size) ||
      !parse_count(f[6], mtime))
    return _("not a number");
  entry.mtime = static_cast<std::time_t>(mtime);
  return nullptr;
}

struct file_closer {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// Reads the earlier run's registry once; bad lines are reported and
// skipped, and so is everything past the bound on entries.
void load_registry(earlier_state &st)
{
  st.loaded = true;
  const std::string path = registry_path();
  std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "r"));
  if (!f)
    return;
  std::vector<char> buf(mirror_registry_max_line + 2);
  unsigned long lineno = 0;
  std::size_t kept_bytes = 0;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), f.get())) {
    ++lineno;
    std::string_view line(buf.data());
    const bool complete = !line.empty() && line.back() == '\n';
    if (!complete && line.size() > mirror_registry_max_line) {
      // Skip the rest of the over-long line.
      int c;
      while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
      }
      logprintf(log_normal, _("%s:%lu: line longer than %lu bytes; ignored.\n"), path.c_str(),
                lineno, static_cast<unsigned long>(mirror_registry_max_line));
      continue;
    }
    if (complete)
      line.remove_suffix(1);
    if (line.empty() || line[0] == '#')
      continue;
    if (static_cast<std::size_t>(st.entries.count()) >= mirror_registry_max_entries ||
        kept_bytes + line.size() > mirror_registry_max_bytes) {
      logprintf(log_normal, _("%s: more than %lu entries or %lu bytes; the rest is ignored.\n"),
                path.c_str(), static_cast<unsigned long>(mirror_registry_max_entries),
                static_cast<unsigned long>(mirror_registry_max_bytes));
      break;
    }
    std::string name;
    earlier_copy entry;
    if (const char *bad = parse_entry(line, name, entry)) {
      logprintf(log_normal, _("%s:%lu: %s; line ignored.\n"), path.c_str(), lineno, bad);
      continue;
    }
    kept_bytes += line.size();
    st.entries.put(std::move(name), std::move(entry));
  }
}

earlier_state &loaded_state()
{
  std::lock_guard held(state_lock);
  if (!the_state)
    the_state = std::make_unique<earlier_state>();
  if (!the_state->loaded)
    load_registry(*the_state);
  return *the_state;
}

// The page's URL as a registry URL names it: with the page's user name
// and password when both are on the same server (the registry keeps none).
std::string with_page_credentials(const std::string &text, const url *page)
{
  if (!page || !page->user)
    return text;
  std::unique_ptr<url> u = url_parse(text, nullptr, false).url;
  if (!u || u->user || u->scheme != page->scheme || u->host != page->host ||
      u->port != page->port)
    return text;
  const std::size_t after_scheme = text.find("://");
  if (after_scheme == std::string::npos)
    return text;
  std::string credentials = url_escape_unsafe_and_reserved(*page->user);
  if (page->password)
    credentials += ":" + url_escape_unsafe_and_reserved(*page->password);
  return text.substr(0, after_scheme + 3) + credentials + "@" + text.substr(after_scheme + 3);
}

// The base that spells name: every element escaped.
std::string local_base(const std::string &name)
{
  std::string base = std::string("http://") + local_host + "/";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos)
      slash = name.size();
    base += url_escape_unsafe_and_reserved(std::string_view(name).substr(start, slash - start));
    if (slash < name.size())
      base += '/';
    start = slash + 1;
  }
  return base;
}

// Points link at the URL its local file came from; false when it names a
// local file the registry does not know.
bool map_back(urlpos &link, link_list &list, const earlier_state &st, const url *page)
{
  if (link.had_scheme)
    return true;
  const std::unique_ptr<url> u = url_parse(link.url(), nullptr, false).url;
  if (!u || u->host != local_host)
    return true;
  std::string name = url_unescaped(u->path);
  if (u->query)
    name += "?" + url_unescaped(*u->query);
  const earlier_copy *entry = st.entries.get(name);
  if (!entry) {
    DEBUGP(("Local link to %s names no registered file; dropped.\n", quote(name)));
    return false;
  }
  std::unique_ptr<url> real = url_parse(with_page_credentials(entry->url, page), nullptr, false).url;
  if (!real)
    return false;
  DEBUGP(("Local link to %s is %s.\n", quote(name), shown_url(real->text).c_str()));
  link.url_data = list.keep_text(real->text);
  return true;
}

} // namespace

bool mirror_registry_p()
{
  return opt.convertlinks && !opt.spider && !opt.outputdocument && !opt.deleteafter;
}

const earlier_copy *earlier_copy_of(const char *file)
{
  if (!mirror_registry_p())
    return nullptr;
  std::optional<std::string> name = name_below_top(file);
  if (!name)
    return nullptr;
  const earlier_copy *entry = loaded_state().entries.get(*name);
  struct stat st {};
  if (!entry || stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry->size ||
      st.st_mtime != entry->mtime)
    return nullptr;
  return entry;
}

bool earlier_converted_p(const char *file)
{
  const earlier_copy *entry = earlier_copy_of(file);
  return entry && entry->converted;
}

link_list get_urls_converted(const char *file, const char *page_url, bool css, bool *nofollow,
                             iri *i)
{
  std::optional<std::string> name = name_below_top(file);
  if (!name)
    return css ? get_urls_css_file(file, page_url) : get_urls_html(file, page_url, nofollow, i);
  const std::string base = local_base(*name);
  link_list links = css ? get_urls_css_file(file, base.c_str())
                        : get_urls_html(file, base.c_str(), nofollow, i);
  std::unique_ptr<url> page = url_parse(page_url, nullptr, false).url;
  const earlier_state &st = loaded_state();
  links.remove_if([&](urlpos &link) { return !map_back(link, links, st, page.get()); });
  return links;
}

namespace {

// The line of one of this run's files, or nullopt when it has none (gone,
// not below the top, or a name or URL the format cannot hold).
std::optional<std::string> line_of(const std::string &file, const std::string &url_text)
{
  std::optional<std::string> name = name_below_top(file);
  if (!name || !name_inside_p(*name) || *name == mirror_registry_name)
    return std::nullopt;
  std::unique_ptr<url> u = url_parse(url_text, nullptr, false).url;
  struct stat st {};
  if (!u || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // No credentials in the registry.
  const std::string shown = url_string(*u, url_auth_hide);
  for (char c : shown)
    if (ascii::is_control(c))
      return std::nullopt;
  const bool extended = downloaded_file(dl_query, file.c_str()) == dl_extension_added;
  const bool converted = registry_converted_p(file.c_str());
  long long original = registry_original_size(file.c_str());
  if (original < 0)
    original = st.st_size;
  return *name + "\t" + shown + "\t" + (extended ? "extended" : "plain") + "\t" +
         (converted ? "converted" : "-") + "\t" + std::to_string(original) + "\t" +
         std::to_string(static_cast<long long>(st.st_size)) + "\t" +
         std::to_string(static_cast<long long>(st.st_mtime));
}

std::string earlier_line(const std::string &name, const earlier_copy &e)
{
  return name + "\t" + e.url + "\t" + (e.kind == dl_extension_added ? "extended" : "plain") +
         "\t" + (e.converted ? "converted" : "-") + "\t" + std::to_string(e.original_size) +
         "\t" + std::to_string(e.size) + "\t" + std::to_string(static_cast<long long>(e.mtime));
}

} // namespace

void write_mirror_registry()
{
  if (!mirror_registry_p())
    return;
  earlier_state &st = loaded_state();
  // Sorted by name, so that an unchanged mirror gets the same bytes.
  std::vector<std::pair<std::string, std::string>> lines;
  string_set written;
  for (const auto &[file, u] : registry_files()) {
    std::optional<std::string> line = line_of(file, u);
    if (!line)
      continue;
    std::string name = *name_below_top(file);
    written.add(name);
    lines.emplace_back(std::move(name), std::move(*line));
  }
  // What an earlier run saved and this one did not is still part of the
  // mirror while its file is there.
  st.entries.for_each([&](hash_map<std::string, earlier_copy>::entry &e) {
    struct stat sb {};
    if (!written.contains(e.key.c_str()) && stat(path_of(e.key).c_str(), &sb) == 0 &&
        S_ISREG(sb.st_mode))
      lines.emplace_back(e.key, earlier_line(e.key, e.value));
    return false;
  });
  if (lines.empty())
    return;
  const std::string path = registry_path();
  // A document of the site saved under the registry's name stays.
  if (registry_file_url(path.c_str())) {
    logprintf(log_normal, _("Not writing %s: a downloaded file has that name.\n"), quote(path));
    return;
  }
  std::sort(lines.begin(), lines.end());
  std::string text = std::string(registry_header) + "\n";
  for (const auto &line : lines)
    text += line.second + "\n";
  std::optional<std::string> temp = write_temporary_beside(path.c_str(), text);
  if (!temp || std::rename(temp->c_str(), path.c_str()) != 0) {
    logprintf(log_normal, _("Cannot write %s: %s\n"), quote(path), std::strerror(errno));
    if (temp)
      unlink(temp->c_str());
  }
}

void mirror_registry_cleanup()
{
  std::lock_guard held(state_lock);
  the_state.reset();
}
