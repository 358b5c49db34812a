// The HTML tag scanner: one pass over the document, tags handed to a
// callback, strings of the current tag in a reused pool.
#include "html-parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------
// Character classes

enum char_class : unsigned char {
  cc_name = 1,  // 0x21..0x7E except / < = >
  cc_space = 2, // space, tab, LF, VT, FF, CR
};

constexpr std::array<unsigned char, 256> make_char_classes()
{
  std::array<unsigned char, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c)
    if (c != '/' && c != '<' && c != '=' && c != '>')
      t[c] = cc_name;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
    t[c] = cc_space;
  return t;
}
constexpr std::array<unsigned char, 256> char_classes = make_char_classes();

bool name_char_p(char c)
{
  return char_classes[static_cast<unsigned char>(c)] & cc_name;
}
bool space_p(char c)
{
  return char_classes[static_cast<unsigned char>(c)] & cc_space;
}

// ---------------------------------------------------------------------------
// Eight bytes at a time

using word_t = std::uint64_t;
constexpr std::size_t word_size = sizeof(word_t);
constexpr word_t byte_ones = 0x0101010101010101ull;
constexpr word_t low_bits = 0x7f7f7f7f7f7f7f7full;
constexpr word_t high_bits = ~low_bits;

word_t load_word(const char *p)
{
  word_t w = 0;
  std::memcpy(&w, p, word_size);
  return w;
}
void store_word(char *p, word_t w)
{
  std::memcpy(p, &w, word_size);
}

// w with its ASCII capitals made small.
word_t lower_word(word_t w)
{
  const word_t t = w & low_bits;
  const word_t from_a = t + byte_ones * (0x80 - 'A');
  const word_t past_z = t + byte_ones * (0x80 - 'Z' - 1);
  return w | ((from_a & ~past_z & ~w & high_bits) >> 2);
}

// Copies [begin, end) lower-cased to out, which has room for word_size
// bytes past the copy; bytes up to limit may be read. Returns the end of
// the copy.
char *lower_copy(char *out, const char *begin, const char *end, const char *limit)
{
  const char *p = begin;
  while (p < end && limit - p >= static_cast<std::ptrdiff_t>(word_size)) {
    store_word(out, lower_word(load_word(p)));
    const auto n = std::min(word_size, static_cast<std::size_t>(end - p));
    p += n;
    out += n;
  }
  for (; p < end; ++p)
    *out++ = ascii::to_lower(*p);
  return out;
}

// ---------------------------------------------------------------------------
// Storage that starts inside the scanner and moves to the heap only when an
// unusual tag needs more: ordinary tags cost no allocation. Growth doubles,
// and since every byte or entry stored comes from a distinct stretch of the
// document, the size stays within a small multiple of the document's.

template <class T, std::size_t Initial> class growable_array {
public:
  T *data() { return contents_; }
  std::size_t size() const { return size_; }
  // Room for need elements, keeping the first used ones.
  void reserve(std::size_t need, std::size_t used)
  {
    if (need <= size_)
      return;
    std::size_t new_size = size_;
    while (new_size < need)
      new_size *= 2;
    if (heap_.empty()) {
      heap_.resize(new_size);
      std::copy(initial_contents_, initial_contents_ + used, heap_.data());
    } else {
      heap_.resize(new_size);
    }
    contents_ = heap_.data();
    size_ = new_size;
  }

private:
  T initial_contents_[Initial];
  std::vector<T> heap_; // empty until the first growth
  T *contents_ = initial_contents_;
  std::size_t size_ = Initial;
};

constexpr std::size_t pool_initial_size = 256;
constexpr std::size_t attrs_initial_count = 8;

// The strings of the tag being scanned, NUL-terminated one after the other.
struct text_pool {
  growable_array<char, pool_initial_size> buffer;
  std::size_t tail = 0;
};

enum copy_flags : int {
  copy_lowercase = 1,
  copy_decode = 2,
  copy_trim = 4,
  copy_no_line_feed = 8, // the text is known to hold no LF
};

// The byte an entity at amp (an "&") stands for, with *next set past it; -1
// when it is not one of the entities that matter for URLs.
int decode_entity(const char *amp, const char *end, const char **next)
{
  const char *p = amp + 1;
  if (p >= end)
    return -1;
  if (*p == '#') {
    ++p;
    int base = 10;
    if (p < end && *p == 'x') {
      base = 16;
      ++p;
    }
    int value = 0;
    int digits = 0;
    while (p < end && (base == 16 ? ascii::is_hex(*p) : ascii::is_digit(*p))) {
      value = value * base + ascii::hex_value(*p++);
      ++digits;
      if (value >= 256)
        break;
    }
    if (digits == 0 || value < 1 || value > 127)
      return -1;
    if (p < end && *p == ';')
      ++p;
    *next = p;
    return value;
  }
  static constexpr struct {
    std::string_view name;
    char value;
  } named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  std::string_view rest(p, static_cast<std::size_t>(end - p));
  for (const auto &e : named) {
    if (!rest.starts_with(e.name))
      continue;
    const char *after = p + e.name.size();
    if (after < end && (ascii::is_digit(*after) || ascii::to_lower(*after) != ascii::to_upper(*after)))
      return -1;
    if (after < end && *after == ';')
      ++after;
    *next = after;
    return static_cast<unsigned char>(e.value);
  }
  return -1;
}

// Appends [begin, end) to the pool as a NUL-terminated string transformed
// by flags; returns its offset. Bytes up to limit (the document's end) may
// be read: names are lower-cased a word at a time where one fits.
std::size_t convert_and_copy(text_pool &pool, const char *begin, const char *end,
                             const char *limit, int flags)
{
  if (flags & copy_trim) {
    while (begin < end && space_p(*begin))
      ++begin;
    while (end > begin && space_p(end[-1]))
      --end;
  }
  std::size_t offset = pool.tail;
  // Decoding never lengthens the text; a word stored at the last byte ends
  // within the room reserved.
  pool.buffer.reserve(offset + static_cast<std::size_t>(end - begin) + word_size, offset);
  char *out = pool.buffer.data() + offset;
  const bool lower = flags & copy_lowercase;
  if (flags & copy_decode) {
    const bool drop_breaks = flags & copy_trim;
    // Most values hold nothing to decode: they are copied as they are.
    const auto n = static_cast<std::size_t>(end - begin);
    const char *p = begin;
    const bool no_lf = flags & copy_no_line_feed;
    if (!lower && !std::memchr(begin, '&', n) &&
        (!drop_breaks ||
         ((no_lf || !std::memchr(begin, '\n', n)) && !std::memchr(begin, '\r', n)))) {
      std::memcpy(out, begin, n);
      out += n;
      p = end;
    }
    while (p < end) {
      if (*p == '&') {
        const char *next = nullptr;
        int c = decode_entity(p, end, &next);
        if (c >= 0) {
          *out++ = static_cast<char>(c);
          p = next;
          continue;
        }
      } else if (drop_breaks && (*p == '\n' || *p == '\r')) {
        ++p;
        continue;
      }
      *out++ = lower ? ascii::to_lower(*p++) : *p++;
    }
  } else if (lower) {
    out = lower_copy(out, begin, end, limit);
  } else {
    std::memcpy(out, begin, static_cast<std::size_t>(end - begin));
    out += end - begin;
  }
  *out++ = '\0';
  pool.tail = static_cast<std::size_t>(out - pool.buffer.data());
  return offset;
}

// ---------------------------------------------------------------------------
// Comments and declarations

// One past the first "-->" that begins at or after begin, or null. Looks at
// every third byte: any "-->" covers one of them, and a long comment is
// mostly skipped over.
const char *find_comment_end(const char *begin, const char *end)
{
  for (const char *p = begin + 2; p < end; p += 3) {
    if (*p == '>') {
      if (p[-1] == '-' && p[-2] == '-')
        return p + 1;
    } else if (*p == '-') {
      if (p[-1] == '-' && p + 1 < end && p[1] == '>')
        return p + 2;
      if (p + 2 < end && p[1] == '-' && p[2] == '>')
        return p + 3;
    }
  }
  return nullptr;
}

enum class decl_state {
  start, normal, name, quote_open, in_quote, quote_close,
  dash1, dash2, comment, dash3, dash4,
};

enum class decl_step { go_on, done, back_out };

// One step of the declaration scanner in the states outside a "--"
// comment; p moves past the character when it is taken.
decl_step declaration_step(decl_state &state, char c, char &quote, const char *&p)
{
  switch (state) {
  case decl_state::start:
    if (c != '!')
      return decl_step::back_out;
    ++p;
    state = decl_state::normal;
    break;
  case decl_state::normal:
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++p;
    } else if (c == '<' || c == '>') {
      ++p;
      return decl_step::done;
    } else if (c == '-') {
      state = decl_state::dash1;
    } else if (c == '"' || c == '\'') {
      state = decl_state::quote_open;
    } else if (name_char_p(c)) {
      state = decl_state::name;
    } else {
      return decl_step::back_out;
    }
    break;
  case decl_state::name:
    if (c == '-')
      state = decl_state::dash1;
    else if (name_char_p(c))
      ++p;
    else
      state = decl_state::normal;
    break;
  case decl_state::quote_open:
    quote = c;
    ++p;
    state = decl_state::in_quote;
    break;
  case decl_state::in_quote:
    if (c == quote)
      state = decl_state::quote_close;
    else
      ++p;
    break;
  case decl_state::quote_close:
    ++p;
    state = decl_state::normal;
    break;
  default:
    break;
  }
  return decl_step::go_on;
}

// One step in the states of a "--" comment inside a declaration.
decl_step comment_step(decl_state &state, char c, const char *&p)
{
  switch (state) {
  case decl_state::dash1:
    ++p;
    state = decl_state::dash2;
    break;
  case decl_state::dash2:
    if (c != '-')
      return decl_step::back_out;
    ++p;
    state = decl_state::comment;
    break;
  case decl_state::comment:
    if (c == '-')
      state = decl_state::dash3;
    else
      ++p;
    break;
  case decl_state::dash3:
    ++p;
    state = decl_state::dash4;
    break;
  case decl_state::dash4:
    if (c == '-') {
      ++p;
      state = decl_state::normal;
    } else {
      state = decl_state::comment;
    }
    break;
  default:
    break;
  }
  return decl_step::go_on;
}

bool in_comment_state(decl_state state)
{
  switch (state) {
  case decl_state::dash1:
  case decl_state::dash2:
  case decl_state::comment:
  case decl_state::dash3:
  case decl_state::dash4:
    return true;
  default:
    return false;
  }
}

// Reads a "<!" declaration from its "!": the position just after the "<" or
// ">" that ends it, or just after the "!" when it does not parse.
const char *advance_declaration(const char *bang, const char *end)
{
  const char *p = bang;
  decl_state state = decl_state::start;
  char quote = 0;
  for (;;) {
    if (p >= end - 1)
      return bang + 1;
    const char c = *p;
    decl_step step = in_comment_state(state) ? comment_step(state, c, p)
                                             : declaration_step(state, c, quote, p);
    if (step == decl_step::done)
      return p;
    if (step == decl_step::back_out)
      return bang + 1;
  }
}

// ---------------------------------------------------------------------------
// The stack of open start tags. Entries of the same name are chained and the
// most recent one of each name is indexed, so that an end tag finds its
// start tag without walking the stack: a document of many unclosed tags
// followed by many unmatched end tags scans in linear time.

// How the open-tag index knows a lower-cased tag name: its first 16 bytes
// as two words, zero past the name (a name holds no NUL), and a hash of all
// of its bytes, whose high half depends on every byte (the index places
// names by it: names differing in digits must not share slots).
struct tag_key {
  std::uint64_t head;
  std::uint64_t tail;
  std::uint64_t hash;
};

// w with only its first n bytes kept, the others zero.
word_t first_bytes(word_t w, std::size_t n)
{
  if (n >= word_size)
    return w;
  const word_t keep = (word_t{1} << (8 * n)) - 1;
  if constexpr (std::endian::native == std::endian::little)
    return w & keep;
  else
    return w & ~(~word_t{0} >> (8 * n));
}

// Copies a tag name (not empty) into the pool, lower-cased and
// NUL-terminated, and returns its key. Bytes up to limit may be read. The
// key's words are the ones stored, not read back from the copy: a load
// from bytes just stored in pieces would wait for them.
tag_key copy_tag_name(text_pool &pool, std::string_view name, const char *limit)
{
  const std::size_t n = name.size();
  const std::size_t offset = pool.tail;
  pool.buffer.reserve(offset + n + 2 * word_size, offset);
  char *out = pool.buffer.data() + offset;
  const char *p = name.data();
  tag_key key{0, 0, 0};
  if (limit - p >= static_cast<std::ptrdiff_t>(2 * word_size)) {
    const word_t head = lower_word(load_word(p));
    const word_t tail = lower_word(load_word(p + word_size));
    store_word(out, head);
    store_word(out + word_size, tail);
    key.head = first_bytes(head, n);
    key.tail = n > word_size ? first_bytes(tail, n - word_size) : 0;
    if (n > 2 * word_size)
      lower_copy(out + 2 * word_size, p + 2 * word_size, p + n, limit);
    out[n] = '\0';
  } else {
    // Near the end of the document: byte by byte, then the words read from
    // the copy padded with zero bytes.
    for (std::size_t k = 0; k < n; ++k)
      out[k] = ascii::to_lower(p[k]);
    store_word(out + n, 0);
    store_word(out + n + word_size, 0);
    key.head = load_word(out);
    key.tail = load_word(out + word_size);
  }
  pool.tail = offset + n + 1;
  std::uint64_t h = html_name_words{key.head, key.tail, n}.mix();
  for (std::size_t k = 2 * word_size; k < n; k += word_size)
    h = (h ^ first_bytes(load_word(out + k), n - k)) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  key.hash = h;
  return key;
}

// Entries hold offsets into the document (which is below 2 GiB) rather than
// pointers: a document of many distinct unclosed tags fills these arrays,
// and their size is what such a document costs in memory and page faults.
struct open_tag {
  std::int32_t name_id;
  std::int32_t prev_same;     // previous open entry of this name, or -1
  std::int32_t content_start; // offset once the start tag is read, or -1
};

class tag_stack {
public:
  tag_stack(const char *doc, const char *doc_end) : doc_(doc), doc_end_(doc_end) {}

  // name as written; key: as copy_tag_name gives it.
  void push(std::string_view name, const tag_key &key)
  {
    std::int32_t id = intern(name, key);
    name_entry &n = names_[static_cast<std::size_t>(id)];
    entries_.push_back({id, n.top, -1});
    n.top = static_cast<std::int32_t>(entries_.size()) - 1;
  }
  open_tag *top() { return entries_.empty() ? nullptr : &entries_.back(); }
  // The most recent open entry named name (case-blind), or -1.
  std::int32_t find(std::string_view name, const tag_key &key) const
  {
    std::int32_t id = lookup(name, key);
    return id < 0 ? -1 : names_[static_cast<std::size_t>(id)].top;
  }
  open_tag &at(std::int32_t index) { return entries_[static_cast<std::size_t>(index)]; }
  // Removes the entry at index and every entry pushed after it.
  void pop_to(std::int32_t index)
  {
    while (static_cast<std::int32_t>(entries_.size()) > index) {
      const open_tag &e = entries_.back();
      names_[static_cast<std::size_t>(e.name_id)].top = e.prev_same;
      entries_.pop_back();
    }
  }

private:
  // Every name ever pushed (at most one per start tag of the document),
  // as first written, with its most recent open entry or -1. (Its words are
  // read again from the document when a name is compared with it: keeping
  // them would double what a document of many distinct names costs.)
  struct name_entry {
    std::int32_t offset;
    std::int32_t size;
    std::int32_t top;
  };

  // A slot holds the high half of the name's hash beside its id, so that
  // a probe reads one cache line unless the hashes agree. The same half
  // places the name, so that growing the table reads only the old table and
  // not the names at random.
  struct slot {
    std::uint32_t hash_high;
    std::int32_t id; // -1: empty
  };

  std::string_view name_of(const name_entry &n) const
  {
    return {doc_ + n.offset, static_cast<std::size_t>(n.size)};
  }
  // A name is usually written the same way each time, so its first eight
  // bytes as written are compared first; otherwise its words are (which hold
  // all of a name of up to 16 bytes), and a longer name is compared whole.
  bool same_name(const name_entry &n, std::string_view name, const tag_key &key) const
  {
    const std::size_t size = name.size();
    if (static_cast<std::size_t>(n.size) != size)
      return false;
    const char *first = doc_ + n.offset;
    if (doc_end_ - first < static_cast<std::ptrdiff_t>(2 * word_size) ||
        doc_end_ - name.data() < static_cast<std::ptrdiff_t>(word_size))
      return ascii::equal_nocase(name_of(n), name);
    const word_t head = load_word(first);
    if (size <= word_size && first_bytes(head ^ load_word(name.data()), size) == 0)
      return true;
    if (first_bytes(lower_word(head), size) != key.head)
      return false;
    if (size <= word_size)
      return true;
    if (first_bytes(lower_word(load_word(first + word_size)), size - word_size) != key.tail)
      return false;
    return size <= 2 * word_size || ascii::equal_nocase(name_of(n), name);
  }
  std::int32_t lookup(std::string_view name, const tag_key &key) const
  {
    if (slots_.empty())
      return -1;
    const std::size_t mask = slots_.size() - 1;
    const auto high = static_cast<std::uint32_t>(key.hash >> 32);
    for (std::size_t i = high & mask;; i = (i + 1) & mask) {
      const slot &sl = slots_[i];
      if (sl.id < 0)
        return -1;
      if (sl.hash_high == high && same_name(names_[static_cast<std::size_t>(sl.id)], name, key))
        return sl.id;
    }
  }
  void place(std::int32_t id, std::uint32_t hash_high)
  {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash_high & mask;
    while (slots_[i].id >= 0)
      i = (i + 1) & mask;
    slots_[i] = {hash_high, id};
  }
  std::int32_t intern(std::string_view name, const tag_key &key)
  {
    std::int32_t id = lookup(name, key);
    if (id >= 0)
      return id;
    // At most half full, so that probes stay short.
    if ((names_.size() + 1) * 2 > slots_.size()) {
      std::vector<slot, large_array_allocator<slot>> old = std::move(slots_);
      slots_.assign(std::max<std::size_t>(64, old.size() * 2), slot{0, -1});
      for (const slot &sl : old)
        if (sl.id >= 0)
          place(sl.id, sl.hash_high);
    }
    id = static_cast<std::int32_t>(names_.size());
    names_.push_back(
        {static_cast<std::int32_t>(name.data() - doc_), static_cast<std::int32_t>(name.size()), -1});
    place(id, static_cast<std::uint32_t>(key.hash >> 32));
    return id;
  }

  const char *doc_;
  const char *doc_end_;
  // A document of many distinct tags makes these megabytes long.
  std::vector<open_tag, large_array_allocator<open_tag>> entries_;
  std::vector<name_entry, large_array_allocator<name_entry>> names_;
  std::vector<slot, large_array_allocator<slot>> slots_; // a power of two long
};

} // namespace

std::string html_decode_entities(std::string_view raw)
{
  std::string out;
  out.reserve(raw.size());
  const char *end = raw.data() + raw.size();
  for (const char *p = raw.data(); p < end;) {
    const char *next = nullptr;
    const int c = *p == '&' ? decode_entity(p, end, &next) : -1;
    if (c >= 0) {
      out += static_cast<char>(c);
      p = next;
    } else {
      out += *p++;
    }
  }
  return out;
}

bool html_name_memo::ask_table(std::string_view name, void **value) const
{
  if (value)
    *value = nullptr;
  char small[kMaxName + 1];
  std::string large;
  const char *text = small;
  if (name.size() <= kMaxName) {
    std::memcpy(small, name.data(), name.size());
    small[name.size()] = '\0';
  } else {
    large = std::string(name);
    text = large.c_str();
  }
  void *orig = nullptr;
  return hash_table_get_pair(table_, text, &orig, value) != 0;
}

// A miss is rare (once per name and document): the name's words are made
// again here rather than passed, which measurably slows the hit path.
bool html_name_memo::find_new(std::string_view name, void **value)
{
  if (name.empty() || name.size() > kMaxName)
    return ask_table(name, value);
  const html_name_words key = html_name_words_of(name);
  const slot &sl = remember(name, key.head, key.tail, home_of(key));
  if (value)
    *value = sl.value;
  return sl.present;
}

// The table's answer for a name not met before, kept in the first empty
// slot the name may take; when there is none, in the first one.
const html_name_memo::slot &html_name_memo::remember(std::string_view name, std::uint64_t head,
                                                     std::uint64_t tail, std::size_t home)
{
  slot *chosen = &slots_[home];
  for (std::size_t k = 0; k < kProbes; ++k) {
    slot &sl = slots_[(home + k) & (kSlots - 1)];
    if (sl.size == 0xff) {
      chosen = &sl;
      break;
    }
  }
  *chosen = {head, tail, static_cast<unsigned char>(name.size()), false, nullptr};
  chosen->present = ask_table(name, &chosen->value);
  return *chosen;
}

namespace {

// ---------------------------------------------------------------------------
// Tags

struct scanner {
  const char *text;
  const char *end;
  int flags;
  const hash_table *allowed_tags;
  const hash_table *allowed_attrs;
  html_tag_mapper mapper;
  void *arg;
  text_pool pool;
  growable_array<html_attr, attrs_initial_count> attrs;
  int attr_count = 0;
  tag_stack stack;
  html_name_memo tags_memo{allowed_tags};
  html_name_memo attrs_memo{allowed_attrs};
};

// What became of one attribute.
enum class attr_outcome {
  parsed,   // p is after it
  back_out, // the tag is text: resume after its "<"
  drop,     // the tag is dropped: resume at p
  finish,   // the document ended inside the tag
};

// Moves p over white space; false when that reaches the end.
bool skip_space(const scanner &s, const char *&p)
{
  while (p < s.end && space_p(*p))
    ++p;
  return p < s.end;
}

void record_attr(scanner &s, const char *name, const char *name_end, const char *raw_start,
                 const char *raw_end, const char *value, const char *value_end, int copy,
                 bool valueless)
{
  void *table_value = nullptr;
  if (s.allowed_attrs &&
      !s.attrs_memo.find({name, static_cast<std::size_t>(name_end - name)}, &table_value))
    return;
  std::size_t name_offset = convert_and_copy(s.pool, name, name_end, s.end, copy_lowercase);
  std::size_t value_offset = convert_and_copy(s.pool, value, value_end, s.end, copy);
  s.attrs.reserve(static_cast<std::size_t>(s.attr_count) + 1, static_cast<std::size_t>(s.attr_count));
  html_attr &a = s.attrs.data()[s.attr_count++];
  a.name_offset = static_cast<int>(name_offset);
  a.value_offset = static_cast<int>(value_offset);
  a.raw_start = raw_start;
  a.raw_size = static_cast<int>(raw_end - raw_start);
  a.table_value = table_value;
  a.valueless = valueless;
}

// A quoted value from its opening quote at p. On success p is past the
// closing quote, [value, value_end) the text between the quotes, and
// *line_feed whether that text holds an LF.
attr_outcome scan_quoted_value(const scanner &s, const char *&p, const char *&value,
                               const char *&value_end, bool *line_feed)
{
  const char quote = *p++;
  value = p;
  // The usual value: its closing quote comes before any line break. Looked
  // for a stretch at a time, so that the search ends at the first of them
  // as the rescan below does.
  constexpr std::size_t stretch = 64;
  for (const char *q = p;;) {
    const std::size_t n = std::min(stretch, static_cast<std::size_t>(s.end - q));
    const char *close = static_cast<const char *>(std::memchr(q, quote, n));
    if (std::memchr(q, '\n', close ? static_cast<std::size_t>(close - q) : n))
      break;
    if (close) {
      value_end = close;
      p = close + 1;
      *line_feed = false;
      return attr_outcome::parsed;
    }
    q += n;
    if (q == s.end)
      return attr_outcome::finish;
  }
  bool loose = false;
  for (;;) {
    if (p >= s.end)
      return attr_outcome::finish;
    const char c = *p;
    if (c == quote)
      break;
    if (loose && (c == '<' || c == '>'))
      return attr_outcome::drop;
    if (!loose && c == '\n') {
      // A line break before the closing quote may mean the quote is missing:
      // look again, letting the tag's end also end the value.
      loose = true;
      p = value;
      continue;
    }
    ++p;
  }
  // Only a line break leads here.
  value_end = p++;
  *line_feed = true;
  return attr_outcome::parsed;
}

attr_outcome scan_attribute(scanner &s, const char *&p, bool reported)
{
  const char *name = p;
  while (p < s.end && name_char_p(*p))
    ++p;
  if (p == name)
    return attr_outcome::back_out;
  const char *name_end = p;
  if (!skip_space(s, p))
    return attr_outcome::finish;
  const char *raw_start = name;
  const char *raw_end = name_end;
  const char *value = name;
  const char *value_end = name_end;
  int copy = copy_lowercase;
  // "=" (the usual case) first: it is none of the bytes that end a name.
  if (*p == '=') {
    ++p;
    if (!skip_space(s, p))
      return attr_outcome::finish;
    raw_start = p;
    if (*p == '"' || *p == '\'') {
      bool line_feed = true;
      attr_outcome r = scan_quoted_value(s, p, value, value_end, &line_feed);
      if (r != attr_outcome::parsed)
        return r;
      raw_end = p;
      copy = copy_decode | (s.flags & scan_trim_values ? copy_trim : 0) |
             (line_feed ? 0 : copy_no_line_feed);
    } else {
      while (p < s.end && !space_p(*p) && *p != '<' && *p != '>')
        ++p;
      if (p == s.end)
        return attr_outcome::finish;
      if (p == raw_start)
        return attr_outcome::back_out;
      value = raw_start;
      value_end = raw_end = p;
      copy = copy_decode;
    }
  } else if (!name_char_p(*p) && *p != '/' && *p != '<' && *p != '>') {
    return attr_outcome::back_out;
  } // else no value: the attribute stands for itself

  if (reported)
    record_attr(s, name, name_end, raw_start, raw_end, value, value_end, copy, value == name);
  return attr_outcome::parsed;
}

// Hands a complete tag, closed by the character at close, to the callback.
void report_tag(scanner &s, const char *lt, const char *close, std::string_view name,
                const tag_key &key, bool end_tag)
{
  html_tag tag;
  tag.name = s.pool.buffer.data();
  tag.name_size = static_cast<int>(name.size());
  tag.end_tag = end_tag ? 1 : 0;
  tag.attr_count = s.attr_count;
  tag.attrs = s.attrs.data();
  // The pool may have moved while it grew: pointers are made only now.
  for (int i = 0; i < s.attr_count; ++i) {
    html_attr &a = s.attrs.data()[i];
    a.name = s.pool.buffer.data() + a.name_offset;
    a.value = s.pool.buffer.data() + a.value_offset;
  }
  tag.start = lt;
  tag.end = close + 1;
  if (end_tag) {
    std::int32_t open = s.stack.find(name, key);
    if (open >= 0) {
      if (const std::int32_t content = s.stack.at(open).content_start; content >= 0) {
        tag.content_start = s.text + content;
        tag.content_end = lt;
      }
      s.stack.pop_to(open);
    }
  }
  s.mapper(&tag, s.arg);
}

// The attributes of a tag up to its closing character. Returns the
// position where scanning resumes, or null at the end of the document;
// *close is set when the tag was read to its end.
const char *scan_attributes(scanner &s, const char *lt, const char *p, bool reported,
                            const char **close)
{
  for (;;) {
    if (!skip_space(s, p))
      return nullptr;
    if (*p == '/') {
      ++p;
      if (!skip_space(s, p))
        return nullptr;
      if (*p != '<' && *p != '>')
        return lt + 1;
    }
    if (*p == '<' || *p == '>') {
      *close = p;
      return p;
    }
    switch (scan_attribute(s, p, reported)) {
    case attr_outcome::parsed:
      break;
    case attr_outcome::back_out:
      return lt + 1;
    case attr_outcome::drop:
      return p;
    case attr_outcome::finish:
      return nullptr;
    }
  }
}

// A word holding the lower-case name, as copy_tag_name keys it.
constexpr word_t name_word(std::string_view name)
{
  word_t w = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const word_t byte = static_cast<unsigned char>(name[i]);
    w |= std::endian::native == std::endian::little ? byte << (8 * i)
                                                     : byte << (8 * (word_size - 1 - i));
  }
  return w;
}

// The names of the elements whose content is raw text up to their end tag,
// as in browsers (a "<!--" or "<a" in a script is no markup), by size: at
// most two of each size, all within a word. (Not noscript: without scripts
// its fallback images are markup.)
struct raw_text_names_t {
  static constexpr std::size_t max_size = 8;
  word_t first[max_size + 1];
  word_t second[max_size + 1];
  constexpr raw_text_names_t() : first{}, second{}
  {
    for (std::size_t i = 0; i <= max_size; ++i)
      first[i] = second[i] = ~word_t{0}; // no name's word: 0xFF is no name byte
    for (std::string_view name :
         {"xmp", "style", "title", "script", "iframe", "noembed", "textarea", "noframes"}) {
      word_t &slot = first[name.size()] == ~word_t{0} ? first[name.size()] : second[name.size()];
      slot = name_word(name);
    }
  }
};
constexpr raw_text_names_t raw_text_names;

// Whether the start tag keyed so holds raw text. Without a branch on the
// size: a page of many distinct names would mispredict it.
bool raw_text_element_p(const tag_key &key, std::size_t size)
{
  const std::size_t i = size <= raw_text_names_t::max_size ? size : 0;
  return (key.head == raw_text_names.first[i]) | (key.head == raw_text_names.second[i]);
}

// The "<" of the end tag that closes the raw text starting at from, of
// the element named name (lower-case); null when the text runs to the end
// of the document.
const char *find_raw_text_end(const char *from, const char *end, std::string_view name)
{
  const std::size_t n = name.size();
  for (const char *p = from; p < end;) {
    const void *found = std::memchr(p, '<', static_cast<std::size_t>(end - p));
    if (!found)
      return nullptr;
    const char *lt = static_cast<const char *>(found);
    if (static_cast<std::size_t>(end - lt) < n + 3)
      return nullptr;
    if (lt[1] == '/' && ascii::equal_nocase(std::string_view(lt + 2, n), name)) {
      const char after = lt[2 + n];
      if (space_p(after) || after == '/' || after == '>')
        return lt;
    }
    p = lt + 1;
  }
  return nullptr;
}

// One construct starting at the "<" at lt (not the last byte). Returns the
// position where scanning resumes, or null when the scan is over.
const char *scan_tag(scanner &s, const char *lt)
{
  const char *p = lt + 1;
  if (*p == '!') {
    if (!(s.flags & scan_strict_comments) && p + 2 < s.end && p[1] == '-' && p[2] == '-') {
      // An unterminated comment runs to the end of the document (and no
      // later "<!--" could find an end this search did not).
      return find_comment_end(p + 3, s.end);
    }
    return advance_declaration(p, s.end);
  }
  const bool end_tag = *p == '/';
  if (end_tag && ++p == s.end)
    return nullptr;
  const char *name = p;
  while (p < s.end && name_char_p(*p))
    ++p;
  if (p == name)
    return p;
  const std::string_view tag_name(name, static_cast<std::size_t>(p - name));
  if (!skip_space(s, p))
    return nullptr;
  if (end_tag && *p != '>' && *p != '<')
    return lt + 1;
  s.pool.tail = 0;
  s.attr_count = 0;
  const tag_key key = copy_tag_name(s.pool, tag_name, s.end);
  if (!end_tag)
    s.stack.push(tag_name, key);

  const bool reported =
      !s.allowed_tags || s.tags_memo.find(tag_name);

  const char *close = nullptr;
  const char *resume = scan_attributes(s, lt, p, reported, &close);
  if (!close)
    return resume;
  const bool raw_text = !end_tag && raw_text_element_p(key, tag_name.size());
  if (!end_tag) {
    // The entry pushed above is still the most recent one.
    s.stack.top()->content_start = static_cast<std::int32_t>(close + 1 - s.text);
  }
  if (reported)
    report_tag(s, lt, close, tag_name, key, end_tag);
  if (raw_text) {
    // The pool's copy of the name went with the report: the name as the
    // key holds it (at most eight bytes) is compared. The search starts at
    // the "<" that closed the tag, when one did: it may begin the end tag.
    char lowered[word_size];
    std::memcpy(lowered, &key.head, word_size);
    return find_raw_text_end(*close == '<' ? close : close + 1, s.end, {lowered, tag_name.size()});
  }
  return reported && *close == '<' ? close : close + 1;
}

} // namespace

void map_html_tags(const char *text, int size, html_tag_mapper mapper, void *arg, int flags,
                   const hash_table *allowed_tags, const hash_table *allowed_attrs)
{
  if (size <= 0)
    return;
  scanner s{text, text + size, flags, allowed_tags, allowed_attrs, mapper, arg, {}, {}, 0,
            tag_stack(text, text + size)};
  const char *p = text;
  while (p < s.end) {
    // Tags often follow one another: the search is skipped then.
    const void *found = *p == '<' ? p : std::memchr(p, '<', static_cast<std::size_t>(s.end - p));
    if (!found)
      break;
    const char *lt = static_cast<const char *>(found);
    if (lt + 1 == s.end)
      break;
    p = scan_tag(s, lt);
    if (!p)
      break;
  }
}
