// The record of the links found in a document and the state of one
// extraction, shared by the HTML and CSS scanners: each link is resolved
// against the document's base and appended where it was found.
//   html_link_context ctx; ... append_url(text, pos, size, ctx); ...
//   link_list links = take_links(ctx);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url.h"
#include "utils.h"

// The rewrite applied to one link (the `conversion` of a link_edit).
enum link_conversion : int {
  link_keep = 0,        // left as it is
  link_to_local = 1,    // relative path to the downloaded file
  link_to_absolute = 2, // the full URL
  link_blank_base = 3,  // a base href, emptied
};

// One link found in a document; an element of a singly linked list that owns
// its successors (destroying the head frees the whole list, iteratively).
// Kept small, as a page can hold millions: the resolved URL is text in the
// list's arena, parsed by whoever judges or converts the link.
struct urlpos {
  // The link resolved against the document's base, as its URL text
  // (what url_parse makes of it).
  [[nodiscard]] std::string url() const;
  // Where the text is kept: in the list's arena (see text_arena::add), or
  // any plain text that outlives the record.
  const char *url_data = nullptr;
  std::unique_ptr<urlpos> next;

  // Byte range of the link text in the document: the raw attribute value
  // with its quotes, the raw content value of a refresh, the bare URL text
  // inside CSS or of a srcset candidate. Always within the document.
  int pos = 0;
  int size = 0;
  int refresh_timeout = 0; // delay of a refresh link, seconds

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

  // From a pool, as url records are.
  static void *operator new(std::size_t size);
  static void operator delete(void *block) noexcept;

  urlpos() = default;
  urlpos(const urlpos &) = delete;
  urlpos &operator=(const urlpos &) = delete;
  // Unlinks the successors one by one, so that a long list does not recurse.
  ~urlpos();
};

// URL texts appended one after the other into blocks that never move, so
// that the pointers handed out stay valid for the arena's life; no per-text
// allocation or header. A text that begins with the same long origin
// ("http://host:port/") as the one before is kept as a reference to that
// origin's copy and the rest of the text.
class text_arena {
public:
  text_arena() = default;
  // The source is left empty: its room is in blocks it no longer owns.
  text_arena(text_arena &&other) noexcept { take(other); }
  text_arena &operator=(text_arena &&other) noexcept
  {
    if (this != &other)
      take(other);
    return *this;
  }
  text_arena(const text_arena &) = delete;
  text_arena &operator=(const text_arena &) = delete;

  // Where the text is kept, for text_of; NUL-terminated.
  [[nodiscard]] const char *add(std::string_view text);
  // The text kept at data (from add, or any plain text).
  [[nodiscard]] static std::string text_of(const char *data);

private:
  // Blocks double from the first size up to the largest: a page of ten
  // links takes half a kilobyte, one of millions 64 KiB blocks.
  static constexpr std::size_t first_block_size = 512;
  static constexpr std::size_t max_block_size = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  [[nodiscard]] char *room(std::size_t need);
  void take(text_arena &other) noexcept
  {
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    last_block_size_ = std::exchange(other.last_block_size_, 0);
    origin_ = std::exchange(other.origin_, std::string_view());
  }

  char *free_ = nullptr; // the rest of the newest block
  std::size_t left_ = 0;
  std::size_t last_block_size_ = 0;
  std::string_view origin_; // the copy of the last origin kept
};

// The links of one document (or URL list), in order, with the arena that
// holds their URL texts.
//   link_list links = get_urls_html(...);
//   for (const urlpos *p = links.get(); p; p = p->next.get()) ...
class link_list {
public:
  link_list() = default;
  link_list(std::nullptr_t) {}
  link_list(std::unique_ptr<urlpos> head, text_arena texts)
      : texts_(std::move(texts)), head_(std::move(head))
  {
  }
  [[nodiscard]] urlpos *get() const noexcept { return head_.get(); }
  // Keeps text for a link the caller points elsewhere (its url_data).
  [[nodiscard]] const char *keep_text(std::string_view text) { return texts_.add(text); }
  // Drops the links for which drop(link) is true; the others keep their order.
  template <class Pred> void remove_if(Pred drop)
  {
    std::unique_ptr<urlpos> rest = std::move(head_);
    urlpos *tail = nullptr;
    while (rest) {
      std::unique_ptr<urlpos> next = std::move(rest->next);
      if (!drop(*rest)) {
        urlpos *added = rest.get();
        (tail ? tail->next : head_) = std::move(rest);
        tail = added;
      }
      rest = std::move(next);
    }
  }
  explicit operator bool() const noexcept { return head_ != nullptr; }
  friend bool operator==(const link_list &list, std::nullptr_t) noexcept { return !list.head_; }

private:
  text_arena texts_;
  std::unique_ptr<urlpos> head_; // destroyed before the texts it points to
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
  text_arena link_texts; // the links' URL texts
  bool links_rising = true;
};

// Resolves link_text against the context's base and records it at
// [pos, pos + size) of the document. Returns the record (owned by the
// context) for the caller to mark, or null when the link cannot be resolved
// or parsed (logged as the case needs).
urlpos *append_url(std::string_view link_text, int pos, int size, html_link_context &ctx);

// The context's links as a list ordered by pos, a link found later going
// before an earlier one at the same pos; the context keeps none.
[[nodiscard]] link_list take_links(html_link_context &ctx);
