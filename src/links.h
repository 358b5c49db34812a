// The record of the links found in a document and the state of one
// extraction, shared by the HTML and CSS scanners: each link is resolved
// against the document's base and appended where it was found.
//   html_link_context ctx; ... append_url(text, pos, size, ctx); ...
//   std::unique_ptr<urlpos> links = take_links(ctx);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "url.h"
#include "utils.h"

// The rewrite applied to one link (the `conversion` of a link record).
enum link_conversion : int {
  link_keep = 0,        // left as it is
  link_to_local = 1,    // relative path to the downloaded file
  link_to_absolute = 2, // the full URL
  link_blank_base = 3,  // a base href, emptied
};

// One link found in a document; an element of a singly linked list that owns
// its successors (destroying the head frees the whole list, iteratively).
struct urlpos {
  std::unique_ptr<::url> url;            // the link, resolved and parsed
  optional_text local_name; // target's saved file (conversion)

  unsigned convert_only : 1 = 0; // never downloaded (base href, form action)
  unsigned was_relative : 1 = 0; // no scheme and no leading "/"
  unsigned had_scheme : 1 = 0;   // the link text began with a scheme
  unsigned from_base : 1 = 0;    // the href of a base tag
  unsigned requisite : 1 = 0;    // needed to render the page
  unsigned from_css : 1 = 0;     // found in CSS
  unsigned expect_html : 1 = 0;  // target expected to be HTML
  unsigned expect_css : 1 = 0;   // target expected to be a style sheet
  unsigned from_refresh : 1 = 0; // from a meta refresh
  unsigned from_srcset : 1 = 0;  // one candidate of a srcset value

  int refresh_timeout = 0;                // delay of a refresh link, seconds
  link_conversion conversion = link_keep; // set by link conversion

  // Byte range of the link text in the document: the raw attribute value
  // with its quotes, the raw content value of a refresh, the bare URL text
  // inside CSS or of a srcset candidate. Always within the document.
  int pos = 0;
  int size = 0;

  std::unique_ptr<urlpos> next;

  // From a pool, as url records are.
  static void *operator new(std::size_t size);
  static void operator delete(void *block) noexcept;

  urlpos() = default;
  urlpos(const urlpos &) = delete;
  urlpos &operator=(const urlpos &) = delete;
  // Unlinks the successors one by one, so that a long list does not recurse.
  ~urlpos();
};

// The state of one extraction.
struct html_link_context {
  const char *text = nullptr; // the document's bytes
  int size = 0;
  std::optional<std::string> base;    // set by the last base tag, resolved
  const char *parent_base = nullptr;  // the document's URL or the base setting
  const char *document_file = nullptr; // for messages
  bool nofollow = false;              // set by a robots meta tag
  // Resolves links against the current base; made for the first link and
  // dropped when the base changes (set_base).
  std::unique_ptr<url_resolver> resolver;
  // Links in the order found, linked from links to links_tail;
  // links_rising while each was found at a greater position than the one
  // before (the usual case), else take_links orders them by position.
  std::unique_ptr<urlpos> links;
  urlpos *links_tail = nullptr;
  bool links_rising = true;
};

// Resolves link_text against the context's base and records it at
// [pos, pos + size) of the document. Returns the record (owned by the
// context) for the caller to mark, or null when the link cannot be resolved
// or parsed (logged as the case needs).
urlpos *append_url(std::string_view link_text, int pos, int size, html_link_context &ctx);

// The context's links as a list ordered by pos, a link found later going
// before an earlier one at the same pos; the context keeps none.
[[nodiscard]] std::unique_ptr<urlpos> take_links(html_link_context &ctx);
