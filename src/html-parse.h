// A forgiving single-pass HTML tag scanner. It finds start and end tags in a
// byte range (no terminating NUL needed), splits them into a lower-cased name
// and attributes, decodes the entities that matter for URLs, skips comments
// and declarations, and hands each tag to a callback. It builds no tree and
// never rejects a document.
//   map_html_tags(text, size, on_tag, &state, scan_trim_values, nullptr, attrs);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct hash_table;

// One attribute of a reported tag. name and value live in the scanner's pool
// and are valid only during the callback; raw_start points into the
// document (at the opening quote of a quoted value).
struct html_attr {
  const char *name = nullptr;  // lower-cased
  const char *value = nullptr; // entities decoded; for an attribute without
                               // a value, its lower-cased name
  const char *raw_start = nullptr;
  int raw_size = 0; // both quotes included
  int name_offset = 0;  // scanner-internal: offsets in the pool
  int value_offset = 0;
};

// One reported tag; strings valid only during the callback, positions as
// long as the document.
struct html_tag {
  const char *name = nullptr; // lower-cased
  int end_tag = 0;            // 1 for a closing tag
  int attr_count = 0;         // 0 for an end tag ("</a x>" is text)
  html_attr *attrs = nullptr;
  const char *start = nullptr; // the "<" that opened the tag
  const char *end = nullptr;   // one past the closing ">" or "<"
  // For an end tag whose start tag is still open: the content between the
  // two tags; otherwise both null.
  const char *content_start = nullptr;
  const char *content_end = nullptr;
};

enum html_scan_flags : int {
  scan_strict_comments = 1, // "<!--" only as part of a declaration
  scan_trim_values = 2,     // quoted values lose outer blanks and line breaks
};

using html_tag_mapper = void (*)(html_tag *tag, void *arg);

// The answers of a case-blind string table (make_nocase_string_hash_table)
// for names, remembered for names of up to 15 bytes as written: a document
// names the same few tags and attributes again and again, and a look-up in
// the table hashes and compares the whole name each time. Valid while the
// table does not change.
class html_name_memo {
public:
  explicit html_name_memo(const hash_table *table) : table_(table) {}
  // Whether the table holds name (any case, no NUL needed); *value, when
  // given, receives its value.
  bool find(std::string_view name, void **value = nullptr);

private:
  static constexpr std::size_t kSlots = 128; // a power of two
  static constexpr std::size_t kProbes = 4;  // slots a name may take
  static constexpr std::size_t kMaxName = 15;
  // A name is kept as its size and two words that hold all its bytes.
  struct slot {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    unsigned char size = 0xff; // 0xff: empty
    bool present = false;
    void *value = nullptr;
  };
  // value may be null.
  bool ask_table(std::string_view name, void **value) const;
  const slot &remember(std::string_view name, std::uint64_t head, std::uint64_t tail,
                       std::size_t home);
  const hash_table *table_;
  slot slots_[kSlots];
};

// Scans size bytes of text, calling mapper for each reported tag.
// allowed_tags / allowed_attrs: case-blind string tables
// (make_nocase_string_hash_table) of the tag names to report and the
// attribute names to record; null allows every name. Nothing is kept after
// the call.
void map_html_tags(const char *text, int size, html_tag_mapper mapper, void *arg, int flags,
                   const hash_table *allowed_tags, const hash_table *allowed_attrs);
