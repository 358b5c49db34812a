// The run's download registry: which URL was saved to which local file.
#include "download-registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hash.h"
#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

struct registry {
  hash_map<std::string, std::string> dl_file_url_map; // file -> URL
  hash_map<std::string, std::string> dl_url_file_map; // URL -> file
  string_set downloaded_html_set;
  string_set downloaded_css_set;
  hash_map<std::string, downloaded_file_t> downloaded_files_hash;
  string_set converted_files; // files whose conversion was written whole
  hash_map<std::string, long long> original_sizes; // converted file -> size before
  hash_map<std::string, std::string> kept_originals; // kept file -> its backup
  // file saved as sent -> the Content-Encoding chain it still carries
  hash_map<std::string, std::vector<content_coding>> saved_encoded;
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

bool download_registry_wanted_p()
{
  return opt.convertlinks || opt.recursive || opt.pagerequisites;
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

void register_kept_file(const char *file, downloaded_file_t kind)
{
  registry &r = reg();
  (void)downloaded_file(kind, file);
  // Without -K a backup is no copy of this run's and may be stale.
  if (!opt.backupconverted)
    return;
  std::string backup = backup_name(file, kind);
  if (file_non_directory_p(backup.c_str()) && !r.dl_file_url_map.contains(backup.c_str()))
    r.kept_originals.put(file, std::move(backup));
}

void register_saved_encoding(const char *file, std::span<const content_coding> codings)
{
  registry &r = reg();
  if (codings.empty())
    r.saved_encoded.remove(file);
  else
    r.saved_encoded.put(file, std::vector<content_coding>(codings.begin(), codings.end()));
}

const std::vector<content_coding> *registry_saved_encoding(const char *file)
{
  return reg().saved_encoded.get(file);
}

const char *registry_original(const char *file)
{
  const std::string *backup = reg().kept_originals.get(file);
  return backup ? backup->c_str() : nullptr;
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

std::vector<std::pair<std::string, std::string>> registry_files()
{
  std::vector<std::pair<std::string, std::string>> files;
  reg().dl_file_url_map.for_each([&files](hash_map<std::string, std::string>::entry &e) {
    files.emplace_back(e.key, e.value);
    return false;
  });
  std::sort(files.begin(), files.end());
  return files;
}

void register_original_size(const char *file, long long size)
{
  reg().original_sizes.put(file, size);
}

std::vector<std::string> registry_html_files()
{
  std::vector<std::string> files = reg().downloaded_html_set.to_vector();
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> registry_css_files()
{
  std::vector<std::string> files = reg().downloaded_css_set.to_vector();
  std::sort(files.begin(), files.end());
  return files;
}

void register_converted(const char *file)
{
  reg().converted_files.add(file);
}

bool registry_converted_p(const char *file)
{
  return reg().converted_files.contains(file);
}

long long registry_original_size(const char *file)
{
  const long long *size = reg().original_sizes.get(file);
  return size ? *size : -1;
}

std::string backup_name(const char *file, downloaded_file_t kind)
{
  std::size_t len = std::strlen(file);
  if (kind == dl_extension_added && len > 4)
    return std::string(file, len - 4) + "orig";
  return std::string(file) + ".orig";
}

void download_registry_cleanup()
{
  the_registry.reset();
}
