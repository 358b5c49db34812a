// Link extraction from saved HTML documents and from plain lists of URLs.
// Each link becomes a `urlpos` record saying where its text sits in the
// file, which URL it resolves to and what kind of link it is; the crawler
// follows these lists and link conversion rewrites the very byte ranges.
// Thread-safe: the tag and attribute tables are built once (by the first
// extraction of any thread) and only read afterwards; the charset a
// document's meta tag names is the reading thread's own.
//   bool nofollow = false;
//   link_list links = get_urls_html("h/index.html", "http://h/", &nofollow, nullptr);
//   for (urlpos *p = links.get(); p; p = p->next.get()) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links.h"
#include "url.h"
#include "utils.h" // file_contents_ptr

struct iri;

// The links of the HTML file `file`, ordered by pos (a record added later
// goes before an earlier one with the same pos); null when the file cannot be
// read (logged) or when it holds no link. url: the URL the document came
// from, or null for the base setting (which may be null too). nofollow_out
// (may be null) receives whether a robots meta tag forbids following the
// links. i (may be null) receives the meta charset as its content charset
// when it has none. The caller owns the list.
// unreadable (may be null) is set when the file could not be read.
[[nodiscard]] link_list get_urls_html(const char *file, const char *url, bool *nofollow_out, iri *i,
                                      bool *unreadable = nullptr);

// As get_urls_html, messages included, for the file whose contents are at
// hand (the copy kept while it was saved): it is not read again.
[[nodiscard]] link_list get_urls_html_saved(const char *file, std::string_view contents,
                                            const char *url, bool *nofollow_out, iri *i);

// As get_urls_html, for a document already in memory: size bytes at text
// (no terminating NUL needed), named document_file in messages.
[[nodiscard]] link_list get_urls_html_text(const char *text, int size, const char *document_file,
                                           const char *url, bool *nofollow_out, iri *i);

// Debug: "Loaded FILE (size N)." for a document read for its links.
void log_loaded(const char *file, wgint length);

// The links of the CSS file `file` (@import rules and url() values), each a
// requisite found in CSS; positions cover the bare URL text. url: the file's
// URL, or null for the base setting. Null when the file cannot be read
// (logged) or holds no link. The caller owns the list.
[[nodiscard]] link_list get_urls_css_file(const char *file, const char *url);
// The same for the style sheet file already in memory as contents (the
// crawler's copy of what it saved, or the decoded text of a sheet saved as
// the server encoded it).
[[nodiscard]] link_list get_urls_css_saved(const char *file, std::string_view contents,
                                           const char *url);

// ---- Reading a document for extraction

// Reads file for link extraction and points ctx at it (text, size, the
// document's URL or the base setting as parent base, the file name). Null
// when it cannot be read (logged; *unreadable, when given, set). Documents
// are scanned up to 2 GiB - 1 bytes, as positions are ints.
[[nodiscard]] file_contents_ptr open_link_document(const char *file, const char *url,
                                                   html_link_context &ctx, bool *unreadable);
