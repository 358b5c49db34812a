// Link conversion of the saved documents.
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "html-url.h"
#include "iri.h"
#include "init.h"
#include "log.h"
#include "mirror-registry.h"
#include "ptimer.h"
#include "url.h"
#include "utils.h"


std::string construct_relative(const char *base_file, const char *link_file)
{
  std::size_t i = 0;
  std::size_t start = 0; // just after the last "/" of the common part
  for (; base_file[i] && link_file[i] && base_file[i] == link_file[i]; ++i)
    if (base_file[i] == '/')
      start = i + 1;
  std::string out;
  for (const char *p = base_file + start; *p; ++p)
    if (*p == '/')
      out += "../";
  out += link_file + start;
  return out;
}

namespace {

// Characters that would end a bare or quoted url() value, or the HTML
// around a style attribute or element, if a local name held them.
bool breaks_css_p(char c)
{
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' || c == '>' || c == '&' ||
         ascii::is_space(c);
}

// Characters that would end a srcset candidate's URL.
bool breaks_srcset_p(char c)
{
  return c == ',' || ascii::is_space(c);
}

// Whether a relative reference would read as a scheme: its first segment
// holds a ":" ("javascript:x", "c:d/e").
bool colon_in_first_segment_p(std::string_view name)
{
  const std::size_t colon = name.find(':');
  return colon != std::string_view::npos && name.substr(0, colon).find('/') == std::string_view::npos;
}

} // namespace

std::string local_quote_string(const char *name, link_context context)
{
  std::string out;
  // "./javascript:x" names the file, "javascript:x" runs script.
  if (colon_in_first_segment_p(name))
    out = "./";
  for (const char *p = name; *p; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    switch (*p) {
    case '%':
      out += "%25";
      break;
    case '#':
      out += "%23";
      break;
    case ';':
      out += "%3B";
      break;
    case '?':
      // Part of the file's name, never a query: the file "list.php?page=2"
      // is opened only through "list.php%3Fpage=2".
      out += "%3F";
      break;
    case '\\':
      // A browser reads it as "/".
      out += "%5C";
      break;
    default:
      // Bytes above 0x7F escaped read the same whatever the page's charset;
      // controls would be dropped or end the value.
      if (byte >= 0x80 || ascii::is_control(*p) ||
          (context == link_context::css && breaks_css_p(*p)) ||
          (context == link_context::srcset && breaks_srcset_p(*p)))
        ascii::append_percent_escape(out, *p);
      else
        out += *p;
    }
  }
  // Local names can hold "&", quotes or blanks, which would break the
  // attribute they are written into.
  return context == link_context::css ? out : html_quote_string(out.c_str());
}

namespace {

// Owner of the files whose original this run moved to the backup name: a
// backup is checked for, made and noted under the lock (a rename, no
// reading), so that one file is never backed up twice.
std::mutex backed_up_lock;
string_set backed_up;

// Moves file to its backup name; false (logged) when it could not, and the
// file must then stay as it is. A file converted before in this run already
// has its original in the backup.
bool write_backup_file(const char *file, downloaded_file_t kind)
{
  std::lock_guard held(backed_up_lock);
  if (backed_up.contains(file))
    return true;
  const std::string backup = backup_name(file, kind);
  // A page that was itself saved as "x.orig" is a download, not a backup.
  if (registry_file_url(backup.c_str()) || downloaded_file(dl_query, backup.c_str()) != dl_none) {
    logprintf(log_normal, _("Cannot back up %s as %s: %s\n"), file, backup.c_str(),
              std::strerror(EEXIST));
    return false;
  }
  if (std::rename(file, backup.c_str()) != 0) {
    logprintf(log_normal, _("Cannot back up %s as %s: %s\n"), file, backup.c_str(),
              std::strerror(errno));
    return false;
  }
  backed_up.add(file);
  return true;
}

// A fragment taken from an old value, written inside a quoted value: an
// unquoted one may hold quotes, which would end the new value and start
// markup of the page's choosing.
void append_fragment(std::string &out, std::string_view fragment)
{
  for (char c : fragment) {
    if (c == '"')
      out += "&quot;";
    else if (c == '\'')
      out += "&#39;";
    else
      out += c;
  }
}

// The fragment of a raw value: from its first "#" that is no character
// reference ("&#38;") to its end.
std::string_view fragment_of(std::string_view value)
{
  for (std::size_t i = 0; i < value.size(); ++i)
    if (value[i] == '#' && (i == 0 || value[i - 1] != '&'))
      return value.substr(i);
  return {};
}

// The value at raw (size bytes, quotes included when present) replaced by
// text, keeping the old value's fragment and its quoting.
void replace_attr(std::string &out, const char *raw, int size, std::string_view text)
{
  char quote_char = '"';
  std::string_view value(raw, static_cast<std::size_t>(size));
  if (size >= 2 && (raw[0] == '"' || raw[0] == '\'')) {
    quote_char = raw[0];
    value = std::string_view(raw + 1, static_cast<std::size_t>(size - 2));
  }
  out += quote_char;
  out += text;
  append_fragment(out, fragment_of(value));
  out += quote_char;
}

void replace_attr_refresh_hack(std::string &out, const char *raw, int size, std::string_view text,
                               int timeout)
{
  std::string value = std::to_string(timeout) + "; URL=" + std::string(text);
  replace_attr(out, raw, size, value);
}

void write_link(std::string &out, const link_edit &link, const char *raw, std::string_view text)
{
  if (link.from_css) {
    out += text;
  } else if (link.from_srcset) {
    // In place, as CSS text is, but inside an attribute value.
    out += text;
    append_fragment(out, fragment_of({raw, static_cast<std::size_t>(link.size)}));
  } else if (link.from_refresh) {
    replace_attr_refresh_hack(out, raw, link.size, text, link.refresh_timeout);
  } else {
    replace_attr(out, raw, link.size, text);
  }
}

link_context context_of(const link_edit &link)
{
  return link.from_css ? link_context::css
         : link.from_srcset ? link_context::srcset
                            : link_context::html;
}

// An absolute URL written as a srcset candidate: a "," at its end would
// be read as the separator.
std::string srcset_safe(const link_edit &link, std::string url)
{
  if (link.from_srcset && !url.empty() && url.back() == ',') {
    url.pop_back();
    url += "%2C";
  }
  return url;
}

struct rewritten {
  std::string text;
  int to_file_count = 0;
  int to_url_count = 0;
};

// Writes the replacement of one link into out; returns the counter it
// adds to (to_file_count, to_url_count) or null.
int *write_replacement(rewritten &out, const char *file, const link_edit &link, const char *raw,
                       const std::string &shown)
{
  switch (link.conversion) {
  case link_to_local: {
    std::string relative = construct_relative(file, link.local_name ? link.local_name : "");
    write_link(out.text, link, raw, local_quote_string(relative.c_str(), context_of(link)));
    DEBUGP(("TO_RELATIVE: %s to %s at position %d in %s.\n", shown.c_str(), relative.c_str(),
            link.pos, file));
    return &out.to_file_count;
  }
  case link_to_absolute: {
    // No credentials in saved documents.
    std::string absolute = link.u ? url_string(*link.u, url_auth_hide) : std::string();
    write_link(out.text, link, raw,
               link.from_css ? absolute : html_quote_string(srcset_safe(link, absolute).c_str()));
    DEBUGP(("TO_COMPLETE: <something> to %s at position %d in %s.\n", absolute.c_str(), link.pos,
            file));
    return &out.to_url_count;
  }
  case link_blank_base:
    replace_attr(out.text, raw, link.size, "");
    return nullptr;
  case link_keep:
    break;
  }
  return nullptr;
}

// data with every converted link replaced, the stretches between links
// copied as they are.
rewritten rewrite_links(const char *file, std::string_view data, const link_edit *links,
                        std::size_t count)
{
  rewritten out;
  out.text.reserve(data.size() + data.size() / 8);
  std::size_t done = 0; // bytes of data already copied
  for (std::size_t i = 0; i < count; ++i) {
    const link_edit &link = links[i];
    if (link.pos < 0 || static_cast<std::size_t>(link.pos) >= data.size()) {
      DEBUGP(("Something strange is going on.  Please investigate."));
      break;
    }
    const std::string shown =
        link.u ? url_string(*link.u, url_auth_hide_password) : std::string("(none)");
    if (link.conversion == link_keep) {
      DEBUGP(("Skipping %s at position %d.\n", shown.c_str(), link.pos));
      continue;
    }
    std::size_t pos = static_cast<std::size_t>(link.pos);
    // Overlapping or overlong ranges would copy garbage or lose text.
    if (pos < done || link.size < 0 || pos + static_cast<std::size_t>(link.size) > data.size()) {
      DEBUGP(("Something strange is going on.  Please investigate."));
      break;
    }
    out.text.append(data.substr(done, pos - done));
    if (int *counter = write_replacement(out, file, link, data.data() + pos, shown))
      ++*counter;
    done = pos + static_cast<std::size_t>(link.size);
  }
  out.text.append(data.substr(done));
  return out;
}

} // namespace

namespace {

// Whether converting file gives the bytes it already holds. read is the
// text converted: the file's own, or its original's (source).
bool unchanged_by_conversion(const char *file, const char *source, std::string_view read,
                             const std::string &converted)
{
  if (!source) // without -K nothing else is due; with it the backup is
    return !opt.backupconverted && converted == read;
  file_contents_ptr current = kelm_read_file(file);
  return current && current->view() == converted;
}

} // namespace

void convert_links(const char *file, const link_edit *links, std::size_t count,
                   const char *source)
{
  logprintf(log_detail, _("Converting %s... "), file);
  bool any = false;
  for (std::size_t i = 0; i < count; ++i)
    any = any || links[i].conversion != link_keep;
  if (!any) {
    logputs(log_detail, _("nothing to do.\n"));
    register_converted(file);
    return;
  }

  file_contents_ptr fm = kelm_read_file(source ? source : file);
  if (!fm) {
    logprintf(log_normal, _("Cannot convert links in %s: %s\n"), file, std::strerror(errno));
    return;
  }
  const rewritten out = rewrite_links(file, fm->view(), links, count);
  // A page kept from an earlier run converts into the bytes it holds:
  // left as it is, it keeps its time stamp (and no backup is due).
  if (unchanged_by_conversion(file, source, fm->view(), out.text)) {
    logprintf(log_detail, "%d-%d\n", out.to_file_count, out.to_url_count);
    register_converted(file);
    return;
  }
  // The converted text goes into a file of its own first and replaces the
  // document only when all of it was written: a full disk or a crash never
  // leaves a truncated document. The rename also replaces a symbolic link
  // planted at the name instead of writing through it.
  std::optional<std::string> temp = write_temporary_beside(file, out.text);
  if (!temp) {
    logprintf(log_normal, _("Cannot convert links in %s: %s\n"), file, std::strerror(errno));
    return;
  }
  if (opt.backupconverted && !source) {
    downloaded_file_t kind = downloaded_file(dl_query, file);
    if (kind != dl_none && !write_backup_file(file, kind)) {
      unlink(temp->c_str());
      return;
    }
  }
  if (std::rename(temp->c_str(), file) != 0) {
    logprintf(log_normal, _("Cannot convert links in %s: %s\n"), file, std::strerror(errno));
    unlink(temp->c_str());
    return;
  }
  register_converted(file);
  logprintf(log_detail, "%d-%d\n", out.to_file_count, out.to_url_count);
}

namespace {

// The rewrites of one document's links, with the parsed URLs and local
// names they borrow.
struct conversion_plan {
  std::vector<link_edit> edits;
  std::deque<std::unique_ptr<url>> urls;
  std::deque<std::string> local_names; // stable addresses
};

// Decides how each link of a document is rewritten: base hrefs blanked,
// links to downloaded files made relative to them, other links made
// absolute unless they already were.
conversion_plan plan_conversions(const urlpos *links)
{
  conversion_plan plan;
  std::unique_ptr<iri> charset = iri_new();
  set_uri_encoding(*charset, opt.localencoding, true);
  for (const urlpos *link = links; link; link = link->next.get()) {
    link_edit e;
    e.pos = link->pos;
    e.size = link->size;
    e.from_css = link->from_css;
    e.from_srcset = link->from_srcset;
    e.from_refresh = link->from_refresh;
    e.refresh_timeout = link->refresh_timeout;
    const std::string text = link->url();
    std::unique_ptr<url> parsed = url_parse(text, charset.get(), false).url;
    if (link->from_base) {
      e.conversion = link_blank_base;
    } else if (parsed) {
      const std::string shown = url_string(*parsed, url_auth_hide_password);
      if (const char *local = registry_url_file(parsed->text.c_str())) {
        e.conversion = link_to_local;
        e.local_name = plan.local_names.emplace_back(local).c_str();
        DEBUGP(("will convert url %s to local %s\n", shown.c_str(), local));
      } else {
        if (!link->had_scheme)
          e.conversion = link_to_absolute;
        DEBUGP(("will convert url %s to complete\n", shown.c_str()));
      }
    }
    // Shown in messages even when it does not parse with the charset.
    if (!parsed)
      parsed = url_parse(text, nullptr, false).url;
    if (parsed)
      e.u = plan.urls.emplace_back(std::move(parsed)).get();
    plan.edits.push_back(e);
  }
  return plan;
}

// Remembers the size file had as downloaded, for the registry the run
// leaves: its original's (read) when it is kept in one, or the size an
// earlier run recorded for a copy it converted.
void note_original_size(const char *file, const char *read, const earlier_copy *earlier)
{
  long long size = -1;
  struct stat st {};
  if (earlier)
    size = earlier->original_size;
  else if (stat(read, &st) == 0)
    size = st.st_size;
  if (size >= 0)
    register_original_size(file, size);
}

// Converts the links of every file of set; the number of files handled.
int convert_set(const std::vector<std::string> &files, bool css)
{
  int handled = 0;
  for (const std::string &file : files) {
    const char *u = registry_file_url(file.c_str());
    if (!u) {
      DEBUGP(("Apparently %s has been removed.\n", file.c_str()));
      continue;
    }
    // The registry entry may change while links are looked up.
    const std::string source = u;
    // A file kept from an earlier run is converted again from its original,
    // or, converted and without one, from its links mapped back to URLs.
    const char *original = registry_original(file.c_str());
    const char *read = original ? original : file.c_str();
    const earlier_copy *earlier = original || !earlier_converted_p(file.c_str())
                                      ? nullptr
                                      : earlier_copy_of(file.c_str());
    note_original_size(file.c_str(), read, earlier);
    DEBUGP(("Scanning %s (from %s)\n", read, shown_url(source).c_str()));
    const conversion_plan plan = [&] {
      const link_list links =
          earlier ? get_urls_converted(read, source.c_str(), css, nullptr, nullptr)
          : css   ? get_urls_css_file(read, source.c_str())
                  : get_urls_html(read, source.c_str(), nullptr, nullptr);
      return plan_conversions(links.get());
    }();
    // A converted copy holds no original to back up: it is its own source.
    convert_links(file.c_str(), plan.edits.data(), plan.edits.size(),
                  earlier ? file.c_str() : original);
    // A failed conversion leaves the file as it was: still converted when
    // an earlier run left it so.
    if (!registry_converted_p(file.c_str()) && earlier_converted_p(file.c_str()))
      register_converted(file.c_str());
    ++handled;
  }
  return handled;
}

} // namespace

void convert_all_links()
{
  ptimer timer;
  int files = convert_set(registry_html_files(), false);
  files += convert_set(registry_css_files(), true);
  logprintf(log_detail, _("Converted %d files in %s seconds.\n"), files,
            print_decimal(timer.measure()));
}

void convert_cleanup()
{
  {
    std::lock_guard held(backed_up_lock);
    backed_up.clear();
  }
  download_registry_cleanup();
  mirror_registry_cleanup();
}
