// The run's download registry: which URL was saved to which local file.
#include "download-registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hash.h"
#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

// Values are held by pointer and never move: a text handed out stays valid
// while another worker changes the tables. One that leaves a table is
// retired, not freed, until the registry is emptied.
using text_ptr = std::unique_ptr<const std::string>;
using codings_ptr = std::unique_ptr<const std::vector<content_coding>>;

struct registry_tables {
  hash_map<std::string, text_ptr> dl_file_url_map; // file -> URL
  hash_map<std::string, text_ptr> dl_url_file_map; // URL -> file
  string_set downloaded_html_set;
  string_set downloaded_css_set;
  hash_map<std::string, downloaded_file_t> downloaded_files_hash;
  string_set converted_files; // files whose conversion was written whole
  hash_map<std::string, long long> original_sizes; // converted file -> size before
  hash_map<std::string, text_ptr> kept_originals; // kept file -> its backup
  // file saved as sent -> the Content-Encoding chain it still carries
  hash_map<std::string, codings_ptr> saved_encoded;
  std::vector<text_ptr> retired_texts;
  std::vector<codings_ptr> retired_codings;
};

// Owner of the registry: every table, behind one lock.
struct registry {
  std::mutex lock;
  std::unique_ptr<registry_tables> tables;
};

registry &the_registry()
{
  static registry r;
  return r;
}

// The tables, locked for as long as the object lives.
class locked_tables {
public:
  locked_tables() : held_(the_registry().lock)
  {
    std::unique_ptr<registry_tables> &t = the_registry().tables;
    if (!t)
      t = std::make_unique<registry_tables>();
    tables_ = t.get();
  }
  registry_tables &operator*() const { return *tables_; }
  registry_tables *operator->() const { return tables_; }

private:
  std::lock_guard<std::mutex> held_;
  registry_tables *tables_ = nullptr;
};

template <class V>
void retire(std::vector<std::unique_ptr<const V>> &retired,
            hash_map<std::string, std::unique_ptr<const V>> &map, const char *key)
{
  if (std::unique_ptr<const V> *old = map.get(key)) {
    retired.push_back(std::move(*old));
    map.remove(key);
  }
}

void put_text(registry_tables &r, hash_map<std::string, text_ptr> &map, const std::string &key,
              std::string value)
{
  retire(r.retired_texts, map, key.c_str());
  map.put(key, std::make_unique<const std::string>(std::move(value)));
}

void remove_text(registry_tables &r, hash_map<std::string, text_ptr> &map, const char *key)
{
  retire(r.retired_texts, map, key);
}

const char *text_of(const hash_map<std::string, text_ptr> &map, const char *key)
{
  const text_ptr *text = const_cast<hash_map<std::string, text_ptr> &>(map).get(key);
  return text ? (*text)->c_str() : nullptr;
}

// Drops every URL that leads to file. Walks the whole URL table; only
// needed when two URLs compete for one file name.
void dissociate_urls_from_file(registry_tables &r, const std::string &file)
{
  hash_map<std::string, text_ptr> &map = r.dl_url_file_map;
  map.for_each([&r, &map, &file](hash_map<std::string, text_ptr>::entry &e) {
    if (*e.value == file) {
      r.retired_texts.push_back(std::move(e.value));
      map.remove(e.key.c_str());
    }
    return false;
  });
}

downloaded_file_t downloaded_file_locked(registry_tables &r, downloaded_file_t mode,
                                         const char *file)
{
  if (const downloaded_file_t *kind = r.downloaded_files_hash.get(file))
    return *kind;
  if (mode == dl_query || mode == dl_none)
    return dl_none;
  r.downloaded_files_hash.put(file, mode);
  return dl_none;
}

} // namespace

void register_download(const char *url, const char *file_name)
{
  // Copies: the caller may hand us texts that live in the registry.
  const std::string u = url;
  const std::string file = file_name;
  locked_tables r;

  bool map_file = true;
  if (const char *old_url = text_of(r->dl_file_url_map, file.c_str())) {
    if (old_url == u)
      return;
    if (match_except_index(old_url, u.c_str()) && !r->dl_url_file_map.contains(u.c_str())) {
      // A directory URL and its index page: the file keeps its URL.
      map_file = false;
    } else {
      remove_text(*r, r->dl_file_url_map, file.c_str());
      dissociate_urls_from_file(*r, file);
    }
  }
  if (map_file)
    put_text(*r, r->dl_file_url_map, file, u);

  put_text(*r, r->dl_url_file_map, u, file);
}

bool download_registry_wanted_p()
{
  return opt.convertlinks || opt.recursive || opt.pagerequisites;
}

void register_redirection(const char *from, const char *to)
{
  locked_tables r;
  const char *file = text_of(r->dl_url_file_map, to);
  if (!file) {
    // The caller registers the target first; without it there is nothing
    // the redirection could lead to.
    DEBUGP(("Redirection target %s has no registered file.\n", to));
    return;
  }
  if (!r->dl_url_file_map.contains(from))
    put_text(*r, r->dl_url_file_map, from, file);
}

void register_html(const char *file)
{
  locked_tables r;
  r->downloaded_html_set.add(file);
}

void register_css(const char *file)
{
  locked_tables r;
  r->downloaded_css_set.add(file);
}

void register_delete_file(const char *file_name)
{
  const std::string file = file_name;
  locked_tables r;
  if (!r->dl_file_url_map.contains(file.c_str()))
    return;
  remove_text(*r, r->dl_file_url_map, file.c_str());
  dissociate_urls_from_file(*r, file);
}

downloaded_file_t downloaded_file(downloaded_file_t mode, const char *file)
{
  locked_tables r;
  return downloaded_file_locked(*r, mode, file);
}

void register_kept_file(const char *file, downloaded_file_t kind)
{
  (void)downloaded_file(kind, file);
  // Without -K a backup is no copy of this run's and may be stale.
  if (!opt.backupconverted)
    return;
  std::string backup = backup_name(file, kind);
  if (!file_non_directory_p(backup.c_str()))
    return;
  locked_tables r;
  if (!r->dl_file_url_map.contains(backup.c_str()))
    put_text(*r, r->kept_originals, file, std::move(backup));
}

void register_saved_encoding(const char *file, std::span<const content_coding> codings)
{
  locked_tables r;
  retire(r->retired_codings, r->saved_encoded, file);
  if (!codings.empty())
    r->saved_encoded.put(file, std::make_unique<const std::vector<content_coding>>(
                                   codings.begin(), codings.end()));
}

const std::vector<content_coding> *registry_saved_encoding(const char *file)
{
  locked_tables r;
  const codings_ptr *codings = r->saved_encoded.get(file);
  return codings ? codings->get() : nullptr;
}

const char *registry_original(const char *file)
{
  locked_tables r;
  return text_of(r->kept_originals, file);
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
  locked_tables r;
  return text_of(r->dl_url_file_map, url);
}

const char *registry_file_url(const char *file)
{
  locked_tables r;
  return text_of(r->dl_file_url_map, file);
}

bool registry_html_p(const char *file)
{
  locked_tables r;
  return r->downloaded_html_set.contains(file);
}

bool registry_css_p(const char *file)
{
  locked_tables r;
  return r->downloaded_css_set.contains(file);
}

std::vector<std::pair<std::string, std::string>> registry_files()
{
  std::vector<std::pair<std::string, std::string>> files;
  {
    locked_tables r;
    r->dl_file_url_map.for_each([&files](hash_map<std::string, text_ptr>::entry &e) {
      files.emplace_back(e.key, *e.value);
      return false;
    });
  }
  std::sort(files.begin(), files.end());
  return files;
}

void register_original_size(const char *file, long long size)
{
  locked_tables r;
  r->original_sizes.put(file, size);
}

std::vector<std::string> registry_html_files()
{
  std::vector<std::string> files;
  {
    locked_tables r;
    files = r->downloaded_html_set.to_vector();
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> registry_css_files()
{
  std::vector<std::string> files;
  {
    locked_tables r;
    files = r->downloaded_css_set.to_vector();
  }
  std::sort(files.begin(), files.end());
  return files;
}

void register_converted(const char *file)
{
  locked_tables r;
  r->converted_files.add(file);
}

bool registry_converted_p(const char *file)
{
  locked_tables r;
  return r->converted_files.contains(file);
}

long long registry_original_size(const char *file)
{
  locked_tables r;
  const long long *size = r->original_sizes.get(file);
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
  std::unique_ptr<registry_tables> old;
  {
    std::lock_guard held(the_registry().lock);
    old = std::move(the_registry().tables);
  }
}
