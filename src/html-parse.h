// A forgiving single-pass HTML tag scanner. It finds start and end tags in a
// byte range (no terminating NUL needed), splits them into a lower-cased name
// and attributes, decodes the entities that matter for URLs, skips comments
// and declarations, and hands each tag to a callback. It builds no tree and
// never rejects a document.
//   map_html_tags(text, size, on_tag, &state, scan_trim_values, nullptr, attrs);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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
  bool valueless = false; // written without "=": no link
  // The allowed_attrs table's value for the name (null without a table).
  void *table_value = nullptr;
  int name_offset = 0;  // scanner-internal: offsets in the pool
  int value_offset = 0;
};

// One reported tag; strings valid only during the callback, positions as
// long as the document.
struct html_tag {
  const char *name = nullptr; // lower-cased
  int name_size = 0;          // the bytes of name, without its NUL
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

// raw with the entities that matter for URLs decoded, as the scanner
// decodes attribute values.
[[nodiscard]] std::string html_decode_entities(std::string_view raw);

// A name of 1 to 16 bytes as two words that together hold all of its bytes:
// its first and last eight (or four) bytes, overlapping when it is shorter,
// read without going past it. Two names of the same size are equal exactly
// when their words are.
struct html_name_words {
  std::uint64_t head;
  std::uint64_t tail;
  std::size_t size;
  // A hash of the name; its top byte depends on every bit of the words.
  std::uint64_t mix() const
  {
    return ((head ^ (tail * 0x9e3779b97f4a7c15ull)) + size) * 0xff51afd7ed558ccdull;
  }
};

// The first and the last sizeof(Word) bytes of a name at least that long.
template <class Word> html_name_words html_edge_words(const char *p, std::size_t n)
{
  Word head = 0;
  Word tail = 0;
  std::memcpy(&head, p, sizeof head);
  std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
  return {head, tail, n};
}

inline html_name_words html_name_words_of(std::string_view name)
{
  const char *p = name.data();
  const std::size_t n = name.size();
  if (n >= 8)
    return html_edge_words<std::uint64_t>(p, n);
  if (n >= 4)
    return html_edge_words<std::uint32_t>(p, n);
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0, n};
}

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
  bool find(std::string_view name, void **value = nullptr)
  {
    if (name.empty() || name.size() > kMaxName)
      return find_new(name, value);
    const html_name_words key = html_name_words_of(name);
    const std::size_t home = home_of(key);
    for (std::size_t k = 0; k < kProbes; ++k) {
      const slot &sl = slots_[(home + k) & (kSlots - 1)];
      if (sl.size == name.size() && sl.head == key.head && sl.tail == key.tail) {
        if (value)
          *value = sl.value;
        return sl.present;
      }
      if (sl.size == 0xff)
        break;
    }
    return find_new(name, value);
  }

private:
  static constexpr std::size_t kSlots = 128; // a power of two
  static constexpr std::size_t kProbes = 4;  // slots a name may take
  static constexpr std::size_t kMaxName = 15;
  static_assert(kSlots <= 256); // home_of takes the hash's top byte
  // A name is kept as its size and words.
  struct slot {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    unsigned char size = 0xff; // 0xff: empty
    bool present = false;
    void *value = nullptr;
  };
  static std::size_t home_of(const html_name_words &key)
  {
    return static_cast<std::size_t>(key.mix() >> 56) & (kSlots - 1);
  }
  // The answer for a name not in the memo, remembered when it is short.
  bool find_new(std::string_view name, void **value);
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
