// The run's download registry (which URL was saved to which local file,
// which files are HTML or CSS, how each file was named) and, after the last
// retrieval, link conversion of the saved documents for offline browsing.
//   register_download("http://h/a/", "h/a/index.html");
//   if (const char *f = registry_url_file("http://h/a/")) ...
// All tables are process-wide, created on first use, and own their strings.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode.h" // content_coding
#include "links.h" // link_conversion

// How a file was named when first saved; dl_query only asks.
enum downloaded_file_t {
  dl_none = 0,
  dl_plain = 1,
  dl_extension_added = 2,
  dl_query = 3,
};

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
// Borrowed from the registry.
[[nodiscard]] const char *registry_original(const char *file);
// The file was saved as the server sent it, still in the Content-Encoding
// chain codings (empty: saved as the document itself), so that whoever
// reads it for links decodes it first.
void register_saved_encoding(const char *file, std::span<const content_coding> codings);
// The codings a saved file still carries, or null when it holds the
// document itself. Borrowed from the registry.
[[nodiscard]] const std::vector<content_coding> *registry_saved_encoding(const char *file);
// Where -K keeps the original of file: "page.orig" for "page.html" saved
// with an added extension, "page.html.orig" otherwise.
[[nodiscard]] std::string backup_name(const char *file, downloaded_file_t kind);

// Whether the two URLs differ only by a trailing "/" or "/index.html".
[[nodiscard]] bool match_except_index(const char *a, const char *b);

// Registry look-ups; the texts are borrowed from the registry and valid until
// the entry changes. Null when absent.
[[nodiscard]] const char *registry_url_file(const char *url); // URL -> file
[[nodiscard]] const char *registry_file_url(const char *file); // file -> URL
[[nodiscard]] bool registry_html_p(const char *file);
[[nodiscard]] bool registry_css_p(const char *file);
// Every registered file with the URL its document came from, by file name.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> registry_files();
// The size a converted file had before this run's conversion (as
// downloaded), or -1 when it was not converted.
[[nodiscard]] long long registry_original_size(const char *file);

// Empties every registry table (end of run, tests).
void convert_cleanup();

// ---- Link conversion

struct url;

// One link of a saved document as conversion sees it; borrowed from the
// caller's link list for the duration of a call.
struct link_edit {
  const url *u = nullptr;          // the link's full URL
  const char *local_name = nullptr; // the target's file (link_to_local)
  link_conversion conversion = link_keep;
  int pos = 0;  // byte range of the raw link text (attribute value with its
  int size = 0; // quotes, refresh content, or CSS text)
  bool from_css = false;
  bool from_refresh = false;
  bool from_srcset = false; // one candidate URL inside a srcset value
  int refresh_timeout = 0;
};

// Rewrites the links of every registered HTML and CSS file for local
// browsing (after the last retrieval of a run with convertlinks), then logs
// how many files were handled and how long it took.
void convert_all_links();

// Rewrites file, links sorted by pos. The new text is written beside the
// file and renamed over it only when complete; with backupconverted the
// original is first moved to its ".orig" name (never over another
// downloaded file: the file then stays unconverted). Problems are logged and
// leave the file as it was. source (may be null) is the original the links
// were taken from when it is not the file itself (a kept file's backup):
// its text is converted into file, and the backup stays as it is. A copy
// an earlier run converted is its own source: it has no original to back
// up. Text that converts into the bytes file holds leaves file untouched.
void convert_links(const char *file, const link_edit *links, std::size_t count,
                   const char *source = nullptr);

// Writes text into a new temporary file in file's directory with file's
// permission bits; its name on success, nullopt (errno set) when any
// write or the close failed, in which case nothing is left behind.
[[nodiscard]] std::optional<std::string> write_temporary_beside(const char *file,
                                                               std::string_view text);

// The path from base_file's directory to link_file; both are relative to
// the same directory ("host/a/b.html", "host/c/d.png" -> "../c/d.png").
[[nodiscard]] std::string construct_relative(const char *base_file, const char *link_file);

// Where a converted link is written: an HTML attribute value, CSS text, or
// one candidate of a srcset attribute value.
enum class link_context { html, css, srcset };

// A local file name escaped for use as a link: "%", "#", ";", "?", "\\",
// bytes above 0x7F and controls as %XX, and "./"
// in front when its first segment holds a ":" (it would read as a scheme);
// then HTML-quoted unless in CSS. In CSS the characters that would end a
// url() value or the HTML around it (quotes, parentheses, "<", ">", "&",
// blanks) are %XX too; in a srcset candidate, "," and blanks.
[[nodiscard]] std::string local_quote_string(const char *name, link_context context);
