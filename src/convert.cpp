// The download registry (and, later in a run, link conversion).
#include "convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "hash.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

struct registry {
  hash_map<std::string, std::string> dl_file_url_map; // file -> URL
  hash_map<std::string, std::string> dl_url_file_map; // URL -> file
  string_set downloaded_html_set;
  string_set downloaded_css_set;
  hash_map<std::string, downloaded_file_t> downloaded_files_hash;
  string_set converted_files;
};

std::unique_ptr<registry> the_registry;

registry &reg()
{
  if (!the_registry)
    the_registry = std::make_unique<registry>();
  return *the_registry;
}

// Drops every URL that leads to file. Walks the whole URL table; only
// needed when two URLs compete for one file name.
void dissociate_urls_from_file(const std::string &file)
{
  hash_map<std::string, std::string> &map = reg().dl_url_file_map;
  map.for_each([&map, &file](hash_map<std::string, std::string>::entry &e) {
    if (e.value == file)
      map.remove(e.key.c_str());
    return false;
  });
}

} // namespace

void register_download(const char *url, const char *file_name)
{
  registry &r = reg();
  // Copies: the caller may hand us texts that live in the registry.
  const std::string u = url;
  const std::string file = file_name;

  bool map_file = true;
  if (const std::string *old_url = r.dl_file_url_map.get(file.c_str())) {
    if (*old_url == u)
      return;
    if (match_except_index(old_url->c_str(), u.c_str()) &&
        !r.dl_url_file_map.contains(u.c_str())) {
      // A directory URL and its index page: the file keeps its URL.
      map_file = false;
    } else {
      r.dl_file_url_map.remove(file.c_str());
      dissociate_urls_from_file(file);
    }
  }
  if (map_file)
    r.dl_file_url_map.put(file, u);

  r.dl_url_file_map.remove(u.c_str());
  r.dl_url_file_map.put(u, file);
}

void register_redirection(const char *from, const char *to)
{
  registry &r = reg();
  const std::string *file = r.dl_url_file_map.get(to);
  if (!file) {
    // The caller registers the target first; without it there is nothing
    // the redirection could lead to.
    DEBUGP(("Redirection target %s has no registered file.\n", to));
    return;
  }
  if (!r.dl_url_file_map.contains(from)) {
    std::string f = *file;
    r.dl_url_file_map.put(from, std::move(f));
  }
}

void register_html(const char *file)
{
  reg().downloaded_html_set.add(file);
}

void register_css(const char *file)
{
  reg().downloaded_css_set.add(file);
}

void register_delete_file(const char *file_name)
{
  registry &r = reg();
  const std::string file = file_name;
  if (!r.dl_file_url_map.contains(file.c_str()))
    return;
  r.dl_file_url_map.remove(file.c_str());
  dissociate_urls_from_file(file);
}

downloaded_file_t downloaded_file(downloaded_file_t mode, const char *file)
{
  registry &r = reg();
  if (const downloaded_file_t *kind = r.downloaded_files_hash.get(file))
    return *kind;
  if (mode == dl_query || mode == dl_none)
    return dl_none;
  r.downloaded_files_hash.put(file, mode);
  return dl_none;
}

bool match_except_index(const char *a, const char *b)
{
  std::size_t common = 0;
  while (a[common] && b[common] && a[common] == b[common])
    ++common;
  if (common == 0)
    return false;
  if (!a[common] && !b[common])
    return true;
  if (a[common] && b[common])
    return false;
  const char *longer = a[common] ? a + common : b + common;
  // "http://h/a" against "http://h/a/": the "/" may be the last common one.
  if (*longer != '/')
    --longer;
  if (longer[0] == '/' && longer[1] == '\0')
    return true;
  return std::strcmp(longer, "/index.html") == 0;
}

const char *registry_url_file(const char *url)
{
  const std::string *file = reg().dl_url_file_map.get(url);
  return file ? file->c_str() : nullptr;
}

const char *registry_file_url(const char *file)
{
  const std::string *u = reg().dl_file_url_map.get(file);
  return u ? u->c_str() : nullptr;
}

bool registry_html_p(const char *file)
{
  return reg().downloaded_html_set.contains(file);
}

bool registry_css_p(const char *file)
{
  return reg().downloaded_css_set.contains(file);
}

std::string html_quote_string(const char *text)
{
  std::string out;
  for (const char *p = text; *p; ++p) {
    switch (*p) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case ' ':
      out += "&#32;";
      break;
    default:
      out += *p;
    }
  }
  return out;
}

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

std::string local_quote_string(const char *name, bool for_css)
{
  std::string out;
  if (!std::strpbrk(name, "?#%;")) {
    out = name;
  } else {
    for (const char *p = name; *p; ++p) {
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
        out += opt.adjustextension ? "%3F" : "?";
        break;
      default:
        out += *p;
      }
    }
  }
  // Local names can hold "&", quotes or blanks, which would break the
  // attribute they are written into.
  return for_css ? out : html_quote_string(out.c_str());
}

namespace {

void write_backup_file(const char *file, downloaded_file_t kind)
{
  registry &r = reg();
  std::size_t len = std::strlen(file);
  std::string backup;
  if (kind == dl_extension_added && len > 4)
    backup = std::string(file, len - 4) + "orig";
  else
    backup = std::string(file) + ".orig";
  // Converted twice in a run: the backup already holds the original.
  if (r.converted_files.contains(file))
    return;
  if (std::rename(file, backup.c_str()) != 0)
    logprintf(log_normal, _("Cannot back up %s as %s: %s\n"), file, backup.c_str(),
              std::strerror(errno));
  r.converted_files.add(file);
}

void replace_plain(FILE *fp, std::string_view text)
{
  if (!text.empty())
    fwrite(text.data(), 1, text.size(), fp);
}

// The value at raw (size bytes, quotes included when present) replaced by
// text, keeping the old value's fragment and its quoting.
void replace_attr(FILE *fp, const char *raw, int size, std::string_view text)
{
  char quote_char = '"';
  std::string_view value(raw, static_cast<std::size_t>(size));
  if (size >= 2 && (raw[0] == '"' || raw[0] == '\'')) {
    quote_char = raw[0];
    value = std::string_view(raw + 1, static_cast<std::size_t>(size - 2));
  }
  std::string_view fragment;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // "&#38;" is a character reference, not a fragment.
    if (value[i] == '#' && (i == 0 || value[i - 1] != '&')) {
      fragment = value.substr(i);
      break;
    }
  }
  fputc(quote_char, fp);
  replace_plain(fp, text);
  replace_plain(fp, fragment);
  fputc(quote_char, fp);
}

void replace_attr_refresh_hack(FILE *fp, const char *raw, int size, std::string_view text,
                               int timeout)
{
  std::string value = std::to_string(timeout) + "; URL=" + std::string(text);
  replace_attr(fp, raw, size, value);
}

void write_link(FILE *fp, const link_edit &link, const char *raw, std::string_view text)
{
  if (link.from_css)
    replace_plain(fp, text);
  else if (link.from_refresh)
    replace_attr_refresh_hack(fp, raw, link.size, text, link.refresh_timeout);
  else
    replace_attr(fp, raw, link.size, text);
}

} // namespace

void convert_links(const char *file, const link_edit *links, std::size_t count)
{
  logprintf(log_detail, _("Converting %s... "), file);
  bool any = false;
  for (std::size_t i = 0; i < count; ++i)
    any = any || links[i].conversion != link_keep;
  if (!any) {
    logputs(log_detail, _("nothing to do.\n"));
    return;
  }

  file_contents_ptr fm = kelm_read_file(file);
  if (!fm) {
    logprintf(log_normal, _("Cannot convert links in %s: %s\n"), file, std::strerror(errno));
    return;
  }
  if (opt.backupconverted) {
    downloaded_file_t kind = downloaded_file(dl_query, file);
    if (kind != dl_none)
      write_backup_file(file, kind);
  }
  if (unlink(file) != 0 && errno != ENOENT) {
    logprintf(log_normal, _("Unable to delete %s: %s\n"), quote(file), std::strerror(errno));
    return;
  }
  // The old file is gone: anything at this name now was put there by
  // someone else, so do not write through it.
  int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  file_ptr fp(fd >= 0 ? fdopen(fd, "wb") : nullptr);
  if (!fp) {
    int err = errno;
    if (fd >= 0)
      close(fd);
    logprintf(log_normal, _("Cannot convert links in %s: %s\n"), file, std::strerror(err));
    return;
  }

  const std::string_view data = fm->view();
  std::size_t done = 0; // bytes of data already written
  int to_file_count = 0, to_url_count = 0;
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
    replace_plain(fp.get(), data.substr(done, pos - done));
    const char *raw = data.data() + pos;
    switch (link.conversion) {
    case link_to_local: {
      std::string relative =
          construct_relative(file, link.local_name ? link.local_name : "");
      std::string quoted = local_quote_string(relative.c_str(), link.from_css);
      write_link(fp.get(), link, raw, quoted);
      DEBUGP(("TO_RELATIVE: %s to %s at position %d in %s.\n", shown.c_str(),
              relative.c_str(), link.pos, file));
      ++to_file_count;
      break;
    }
    case link_to_absolute: {
      // No credentials in saved documents.
      std::string absolute = link.u ? url_string(*link.u, url_auth_hide) : std::string();
      if (link.from_css)
        replace_plain(fp.get(), absolute);
      else
        write_link(fp.get(), link, raw, html_quote_string(absolute.c_str()));
      DEBUGP(("TO_COMPLETE: <something> to %s at position %d in %s.\n", absolute.c_str(),
              link.pos, file));
      ++to_url_count;
      break;
    }
    case link_blank_base:
      replace_attr(fp.get(), raw, link.size, "");
      break;
    case link_keep:
      break;
    }
    done = pos + static_cast<std::size_t>(link.size);
  }
  replace_plain(fp.get(), data.substr(done));
  fp.reset();
  logprintf(log_detail, "%d-%d\n", to_file_count, to_url_count);
}

void convert_cleanup()
{
  the_registry.reset();
}
