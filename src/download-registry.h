// The run's download registry: which URL was saved to which local file,
// which files are HTML or CSS, how each file was named, and what link
// conversion did to each.
//   register_download("http://h/a/", "h/a/index.html");
//   if (const char *f = registry_url_file("http://h/a/")) ...
// All tables are process-wide, created on first use, and own their strings.
// Owner: the download registry; shared by every worker, thread-safe: each
// function takes the registry's lock. Texts it hands out stay valid until
// download_registry_cleanup, whatever other workers register meanwhile.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "decode.h" // content_coding

// How a file was named when first saved; dl_query only asks.
enum downloaded_file_t {
  dl_none = 0,
  dl_plain = 1,
  dl_extension_added = 2,
  dl_query = 3,
};

// Whether the run keeps what was saved where: only link conversion and the
// crawler read it back, so a run without either records nothing per URL
// (a long list costs no memory per entry).
[[nodiscard]] bool download_registry_wanted_p();

// The document of url was saved as file.
void register_download(const char *url, const char *file);
// from was redirected to to, whose download was registered just before.
void register_redirection(const char *from, const char *to);
void register_html(const char *file);
void register_css(const char *file);
// The file was removed: the file and every URL leading to it are forgotten
// (the HTML and CSS sets keep it).
void register_delete_file(const char *file);

// dl_query: the recorded kind of file, or dl_none. dl_plain or
// dl_extension_added: records the kind when none is recorded yet and returns
// dl_none; an existing kind is kept and returned.
downloaded_file_t downloaded_file(downloaded_file_t mode, const char *file);

// The document of file was current and not downloaded again (time-stamping):
// an earlier run may have converted it, and with backupconverted its
// original is then in its backup (backup_name with kind), which the crawl
// reads its links from and the conversion converts again. Records kind
// like downloaded_file.
void register_kept_file(const char *file, downloaded_file_t kind);
// The backup holding the original of a kept file, or null (no backup).
// Borrowed from the registry, valid until download_registry_cleanup.
[[nodiscard]] const char *registry_original(const char *file);
// The file was saved as the server sent it, still in the Content-Encoding
// chain codings (empty: saved as the document itself), so that whoever
// reads it for links decodes it first.
void register_saved_encoding(const char *file, std::span<const content_coding> codings);
// The codings a saved file still carries, or null when it holds the
// document itself. Borrowed from the registry, valid until
// download_registry_cleanup.
[[nodiscard]] const std::vector<content_coding> *registry_saved_encoding(const char *file);
// Where -K keeps the original of file: "page.orig" for "page.html" saved
// with an added extension, "page.html.orig" otherwise.
[[nodiscard]] std::string backup_name(const char *file, downloaded_file_t kind);

// Whether the two URLs differ only by a trailing "/" or "/index.html".
[[nodiscard]] bool match_except_index(const char *a, const char *b);

// Registry look-ups; the texts are borrowed from the registry and valid until
// download_registry_cleanup (an entry that changes keeps its old text
// alive). Null when absent.
[[nodiscard]] const char *registry_url_file(const char *url); // URL -> file
[[nodiscard]] const char *registry_file_url(const char *file); // file -> URL
[[nodiscard]] bool registry_html_p(const char *file);
[[nodiscard]] bool registry_css_p(const char *file);
// Every registered file with the URL its document came from, by file name.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> registry_files();
// The registered HTML and CSS files, sorted.
[[nodiscard]] std::vector<std::string> registry_html_files();
[[nodiscard]] std::vector<std::string> registry_css_files();
// The size a converted file had before this run's conversion (as
// downloaded), or -1 when it was not converted.
void register_original_size(const char *file, long long size);
[[nodiscard]] long long registry_original_size(const char *file);
// The rewritten text of file was written whole: the file holds converted
// links (a failed conversion leaves it unrecorded).
void register_converted(const char *file);
[[nodiscard]] bool registry_converted_p(const char *file);

// Empties every registry table (end of run, tests).
void download_registry_cleanup();
