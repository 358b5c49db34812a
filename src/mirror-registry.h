// The names a converting run saved, kept in a file at the top of the mirror
// (".kelm-registry" in the directory prefix) so that a later run can read
// the pages it keeps: a converted page links local files, and only this
// file maps them back to the URLs they came from.
//   if (const earlier_copy *e = earlier_copy_of("h/a.html")) ... e->url
//   write_mirror_registry(); // after convert_all_links
// One line per file: local name (relative to the top), URL (without user
// name and password), kind, whether it was converted, its size as
// downloaded, its size and modification time as the run left it.
// Owner: the earlier run's entries; thread-safe: read from the file once
// under their lock on first use, then only read, until the cleanup.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "download-registry.h"

struct iri;
#include "links.h" // link_list

inline constexpr const char *mirror_registry_name = ".kelm-registry";
// Bounds on reading the file (it may have been edited or planted).
inline constexpr std::size_t mirror_registry_max_line = 16 * 1024;
inline constexpr std::size_t mirror_registry_max_entries = 1024 * 1024;
inline constexpr std::size_t mirror_registry_max_bytes = 256 * 1024 * 1024; // of entries kept

// What an earlier run left in one file.
struct earlier_copy {
  std::string url;
  downloaded_file_t kind = dl_plain;
  bool converted = false;  // an HTML or CSS file whose links it converted
  long long original_size = 0; // bytes as downloaded
  long long size = 0;      // the file as the run left it
  std::time_t mtime = 0;
};

// Whether this run keeps the registry: it converts links into a tree
// (not --spider, not a single output document).
[[nodiscard]] bool mirror_registry_p();

// The earlier run's entry for file (a local name of this run) while the
// file is still as that run left it, else null. The registry is read on
// first use. Borrowed; valid for the run.
[[nodiscard]] const earlier_copy *earlier_copy_of(const char *file);
// Whether file is a page or style sheet an earlier run converted, as it
// left it.
[[nodiscard]] bool earlier_converted_p(const char *file);

// The links of a file an earlier run converted, mapped back to their URLs:
// a link to a local file becomes the URL that file was saved from, a link
// that is absolute stays itself, a link to a local file the registry does
// not know is dropped (it names no URL). Arguments as get_urls_html, css
// for a style sheet.
[[nodiscard]] link_list get_urls_converted(const char *file, const char *url, bool css,
                                           bool *nofollow, iri *i);

// Writes the registry of this run's files, with the earlier run's entries
// for files that are still there and this run did not save again.
void write_mirror_registry();

// Forgets the earlier run's entries (end of run, tests).
void mirror_registry_cleanup();
