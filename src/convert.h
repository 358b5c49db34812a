// Link conversion of the saved documents for offline browsing, after the
// last retrieval of a run; the download registry it works from is below it
// (download-registry.h).
// Thread-safe: the files backed up so far have one owner here, behind its
// lock; the registry is its own owner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download-registry.h"
#include "links.h" // link_conversion

// Empties the download registry and the earlier run's entries (end of run,
// tests).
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
// leave the file as it was; only a text written whole (or one that needed
// no change) records the file as converted. source (may be null) is the
// original the links were taken from when it is not the file itself (a
// kept file's backup):
// its text is converted into file, and the backup stays as it is. A copy
// an earlier run converted is its own source: it has no original to back
// up. Text that converts into the bytes file holds leaves file untouched.
void convert_links(const char *file, const link_edit *links, std::size_t count,
                   const char *source = nullptr);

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
