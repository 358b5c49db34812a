// Helpers shared by every subsystem: strings and string lists, local files
// (existence, unique names, exclusive creation, directories, time stamps,
// whole-file reads), wildcard and suffix matching, poll deadlines,
// sleeping, random numbers, Base64, a stable sort and the number/time
// formatters.
// Thread-safe: the formatters' static buffers are per thread, and the
// random generator's owner is this module (its lock guards every draw), as
// it is of the names claimed for files not yet made (their own lock).
//   if (has_wildcards_p(name)) ...
//   logprintf(log_normal, "%s bytes\n", number_to_static_string(n));
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <csignal>
#include <sys/types.h>
#include <vector>

#include "kelm.h"

// A compiled accept/reject regular expression (POSIX or PCRE).
struct kelm_regex;
using regex_ptr = std::shared_ptr<const kelm_regex>;

// ---------------------------------------------------------------------------
// ASCII character rules, the same in every locale. strcasecmp and <cctype>
// follow the locale (in a Turkish one "I" does not fold to "i"), which would
// make command names, suffixes and case-blind table keys locale-dependent.
namespace ascii {
constexpr bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
constexpr char to_lower(char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_upper(char c)
{
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// s without leading and trailing white space.
[[nodiscard]] constexpr std::string_view trim(std::string_view s)
{
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}
// Negative, 0 or positive as a sorts before, equal to or after b, letters
// compared without regard to case.
[[nodiscard]] constexpr int compare_nocase(std::string_view a, std::string_view b)
{
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto ca = static_cast<unsigned char>(to_lower(a[i]));
    auto cb = static_cast<unsigned char>(to_lower(b[i]));
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
[[nodiscard]] constexpr bool equal_nocase(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && compare_nocase(a, b) == 0;
}
[[nodiscard]] constexpr bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
  return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}
// Control characters: the C0 set and DEL. They would split a header line or
// a line of a file if copied into one.
constexpr bool is_control(char c)
{
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}
[[nodiscard]] constexpr bool has_control(std::string_view s)
{
  for (char c : s)
    if (is_control(c))
      return true;
  return false;
}
// The length of the valid UTF-8 sequence at text[i], or 0 when the byte
// there does not start one (overlong forms and surrogates are invalid).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// Whether all of text is valid UTF-8.
[[nodiscard]] bool valid_utf8_p(std::string_view text);
// Whether s holds a byte outside ASCII (of UTF-8 or another charset).
[[nodiscard]] constexpr bool has_non_ascii(std::string_view s)
{
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80)
      return true;
  return false;
}
constexpr bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit, -1 for any other character.
constexpr int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
// The byte a "%XX" escape at s[i] encodes, or -1 when s[i] does not start
// one (not "%", or not followed by two hexadecimal digits).
[[nodiscard]] constexpr int escape_at(std::string_view s, std::size_t i)
{
  if (i + 2 >= s.size() || s[i] != '%' || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
    return -1;
  return hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]);
}
// Appends c as "%XX" with upper-case hexadecimal digits.
inline void append_percent_escape(std::string &out, char c)
{
  constexpr char digits[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 15];
}
// Reads a number in the C locale's form from the start of text: an optional
// "-", digits with an optional "." fraction and an optional exponent, or
// "inf", "infinity" or "nan" in any case. The value is the nearest double
// while the digits fit in 19 places (further digits are dropped) and the
// power of ten is within 10^22; beyond the range it is an infinity or 0.
// Returns the characters read, 0 when text does not start with a number.
[[nodiscard]] std::size_t read_number(std::string_view text, double *out);
} // namespace ascii

// ---------------------------------------------------------------------------
// Strings and string lists

// ASCII lower-cased copy.
[[nodiscard]] std::string xstrdup_lower(std::string_view s);
// Copy of [begin, end).
[[nodiscard]] std::string strdupdelim(const char *begin, const char *end);
// Splits at every comma; white space after a comma is skipped, white space
// before it kept. Null or "" gives an empty list.
[[nodiscard]] std::vector<std::string> sepstring(const char *s);

template <class... Parts>
[[nodiscard]] std::string concat_strings(const Parts &...parts)
{
  std::string result;
  result.reserve((std::string_view(parts).size() + ... + 0));
  (result.append(std::string_view(parts)), ...);
  return result;
}

// Appends the elements of more to list (more is left empty).
void merge_vecs(std::vector<std::string> &list, std::vector<std::string> &&more);
void vec_append(std::vector<std::string> &list, std::string_view s);


// ---------------------------------------------------------------------------
// Files

struct file_closer {
  void operator()(FILE *fp) const;
};
// An owned stream; closed (fclose) when it goes out of scope.
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Whether the name can be examined (any kind of file).
[[nodiscard]] bool file_exists_p(const char *name);
// Exists (not following a final symlink) and is not a directory.
[[nodiscard]] bool file_non_directory_p(const char *name);
// Size by opening and seeking to the end; -1 when it cannot be opened.
[[nodiscard]] wgint file_size(const char *name);
// name when no such file exists, else the first free name.1, name.2, ...
// (allow_same is kept for callers of the C form; the result is always a copy).
[[nodiscard]] std::string unique_name(const char *name, bool allow_same = true);
// A free name kept from other retrievals until the file is made under it:
// the claim lasts as long as this object (move-only).
class name_claim {
public:
  name_claim() = default;
  ~name_claim() { release(); }
  name_claim(name_claim &&other) noexcept : name_(std::move(other.name_)), held_(other.held_)
  {
    other.held_ = false;
  }
  name_claim &operator=(name_claim &&other) noexcept
  {
    if (this != &other) {
      release();
      name_ = std::move(other.name_);
      held_ = other.held_;
      other.held_ = false;
    }
    return *this;
  }
  [[nodiscard]] const std::string &name() const { return name_; }

private:
  friend name_claim claim_unique_name(const char *name);
  void release();

  std::string name_;
  bool held_ = false;
};
// As unique_name, skipping also the names other live claims hold; claims
// the result.
[[nodiscard]] name_claim claim_unique_name(const char *name);
// Creates name exclusively (0666 before the umask, never following a
// symlink) and opens it for writing; null with errno set on failure.
[[nodiscard]] file_ptr fopen_excl(const char *name, bool binary);
// unique_name + fopen_excl, retrying with a new name while the chosen one
// appears meanwhile. On success *chosen (when given) is the name used; on
// failure it is cleared and null is returned with errno set.
[[nodiscard]] file_ptr unique_create(const char *name, bool binary, std::string *chosen);
// Creates each missing directory of path (0777 before the umask). Result of
// the last mkdir attempt; 0 when the last component already existed.
[[nodiscard]] int make_directory(const char *path);
// name placed in the directory of base.
[[nodiscard]] std::string file_merge(const char *base, const char *name);

// A whole file in memory: a private read-write mapping or a heap buffer.
class file_contents {
public:
  file_contents() = default;
  file_contents(const file_contents &) = delete;
  file_contents &operator=(const file_contents &) = delete;
  ~file_contents();
  [[nodiscard]] char *content() { return content_; }
  [[nodiscard]] const char *content() const { return content_; }
  [[nodiscard]] wgint length() const { return length_; }
  [[nodiscard]] bool mapped() const { return mapped_; }
  [[nodiscard]] std::string_view view() const
  {
    return {content_, static_cast<std::size_t>(length_)};
  }

private:
  friend std::unique_ptr<file_contents> kelm_read_file(const char *name);
  char *content_ = nullptr;
  wgint length_ = 0;
  bool mapped_ = false;
  std::vector<char> buffer_; // the heap form
};
using file_contents_ptr = std::unique_ptr<file_contents>;

// Writes the size bytes at p to fd, again after interruptions and short
// writes: at offset at of the file when it is 0 or more (pwrite), else at
// the descriptor's position. Returns how many were written: fewer than
// size when the system refused the rest (errno set; ENOSPC for a write
// that took nothing).
[[nodiscard]] std::size_t write_prefix(int fd, const char *p, std::size_t size, wgint at = -1);
// Whether all size bytes at p were written to fd (errno set when not).
[[nodiscard]] inline bool write_fully(int fd, const char *p, std::size_t size, wgint at = -1)
{
  return write_prefix(fd, p, size, at) == size;
}

// A new empty file named prefix plus a unique suffix in TMPDIR (else
// /tmp), for data a run reads and throws away; nullopt with errno when
// none can be made.
[[nodiscard]] std::optional<std::string> make_temporary_file(std::string_view prefix);

// Writes text into a new temporary file in file's directory with file's
// permission bits; its name on success, nullopt (errno set) when any
// write or the close failed, in which case nothing is left behind.
[[nodiscard]] std::optional<std::string> write_temporary_beside(const char *file,
                                                               std::string_view text);

// Reads a whole file ("-" is standard input): mapped when possible, else
// read into a buffer. Null when it cannot be opened or read.
[[nodiscard]] file_contents_ptr kelm_read_file(const char *name);


// `&`, `<`, `>`, `"`, `'` and space as HTML character references.
[[nodiscard]] std::string html_quote_string(const char *text);

// ---------------------------------------------------------------------------
// Matching

[[nodiscard]] bool match_tail(const char *s, const char *tail, bool fold_case);
// fnmatch on ASCII lower-cased copies; fnmatch's result (0 on a match).
[[nodiscard]] int fnmatch_nocase(const char *pattern, const char *s, int flags);
[[nodiscard]] bool has_wildcards_p(const char *s);
// Text after the last "." when it holds no "/", else null; points into name.
[[nodiscard]] const char *suffix(const char *name);
[[nodiscard]] bool has_html_suffix_p(const char *name);

// ---------------------------------------------------------------------------
// Processes and time

// A broken invariant of the program itself (not bad input): the program
// name, "internal error: " and what to standard error, then abort.
[[noreturn]] void internal_error(const char *what);

// Network code waits with non-blocking calls and poll under a deadline;
// name lookup uses getaddrinfo_a. No call is ever abandoned by a signal.
// A time limit for poll loops: remaining_ms() is what to pass to poll
// (-1 when unlimited, 0 once expired).
class poll_deadline {
public:
  // seconds <= 0: no limit.
  explicit poll_deadline(double seconds);
  [[nodiscard]] bool expired() const;
  [[nodiscard]] int remaining_ms() const;

private:
  bool limited_;
  struct timespec end_ {};
};

// Sleeps for the whole (fractional) time, resuming after signals.
void xsleep(double seconds);

// SIGINT and SIGTERM end the run cleanly: the handler only records the
// signal (async-signal-safe); waits (poll, sleeps, name lookups) return
// early once it is recorded, and the transfer loops unwind through their
// result codes (RC_INTERRUPTED), so that the archive, its index and the
// report end with what is whole.
void interrupt_request(int sig);
[[nodiscard]] bool interrupt_requested_p();
// The signal recorded, 0 when none; its name ("SIGINT", "SIGTERM").
[[nodiscard]] int interrupt_signal();
[[nodiscard]] const char *interrupt_signal_name();
// Uniform in [0, max); max <= 0 gives 0. Seeded once from time ^ pid.
[[nodiscard]] int random_number(int max);
// Uniform in [0, 1).
[[nodiscard]] double random_float();

// ---------------------------------------------------------------------------
// Encoding and sorting

// Reads one line (without its "\n") from in, keeping at most max bytes and
// discarding the rest of a longer line, so no line from outside grows
// without bound; *overlong (when given) tells whether bytes were dropped.
// Returns false at the end of input with nothing read.
[[nodiscard]] bool read_bounded_line(std::istream &in, std::string &line, std::size_t max,
                                     bool *overlong = nullptr);

// Characters base64_encode writes for length bytes (excluding the NUL).
constexpr std::size_t base64_length(std::size_t length)
{
  return 4 * ((length + 2) / 3);
}
// Standard alphabet, "=" padding, no line breaks; out needs
// base64_length(length) + 1 bytes. Returns the characters written.
std::size_t base64_encode(const void *data, std::size_t length, char *out);
[[nodiscard]] std::string base64_encode(std::string_view data);
// Skips white space; out needs strlen(text) * 3 / 4 + 1 bytes. Returns the
// byte count, or -1 on a character outside the alphabet or bad padding.
[[nodiscard]] ssize_t base64_decode(const char *text, void *out);
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// RFC 4648 Base32: upper-case alphabet with "=" padding to a multiple of
// eight characters.
[[nodiscard]] std::string base32_encode(std::string_view data);
// Accepts upper- or lower-case letters and the padding only at the end;
// nullopt on any other character, misplaced padding or leftover bits that
// are not zero.
[[nodiscard]] std::optional<std::string> base32_decode(std::string_view text);

// Stable merge sort of count elements of size bytes (equal elements keep
// their order).
void stable_sort(void *base, std::size_t count, std::size_t size,
                 int (*compare)(const void *, const void *));

// ---------------------------------------------------------------------------
// While alive, every signal is blocked on the calling thread, so that the
// threads it starts meanwhile inherit a full mask: signals stay with the
// main thread. The old mask comes back at the end of the scope.
class signals_held {
public:
  signals_held();
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;
  ~signals_held();

private:
  sigset_t old_;
};

// ---------------------------------------------------------------------------
// Writing on a second thread, so that putting data into the page cache
// overlaps the caller's next work. The caller fills the slots of a fixed
// ring in order (the ring bounds what is held) and hands each over when it
// is full or when the data should be on its way; the thread gives the slots
// to the sink in the same order. After the sink's first failure the rest is
// dropped. Signals stay with the caller's thread.
//   slot_writer w(write_to_file, &file, 1024 * 1024, 4); // sink and its context
//   if (!w.running()) ... write without it ...
//   if (!w.append(data, n) || !w.finish()) ... errno tells ...
class slot_writer {
public:
  // Writes size bytes; false with errno set.
  using sink_fn = bool (*)(void *context, const char *data, std::size_t size);
  slot_writer(sink_fn sink, void *context, std::size_t slot_size, int slot_count);
  slot_writer(const slot_writer &) = delete;
  slot_writer &operator=(const slot_writer &) = delete;
  // Writes what was handed over or filled, as finish does.
  ~slot_writer();

  // False when no thread could be started: nothing will be written.
  [[nodiscard]] bool running() const;
  // Room to fill: the rest of the current slot, after waiting for the
  // thread while every slot is queued. Null after a failure (errno set).
  [[nodiscard]] char *space(std::size_t *size);
  // n bytes were put into the space; a full slot is handed over.
  void commit(std::size_t n);
  // Hands over the slot being filled, if it holds anything.
  void hand_over();
  // Copies n bytes in through space and commit; false after a failure.
  [[nodiscard]] bool append(const char *data, std::size_t n);
  [[nodiscard]] bool failed();
  // Writes everything handed over or filled and stops the thread. False
  // when a write failed, with errno set to its error.
  [[nodiscard]] bool finish();
  // Bytes the sink took so far; final once finished.
  [[nodiscard]] wgint written();

private:
  struct ring;
  std::unique_ptr<ring> ring_;
};

// ---------------------------------------------------------------------------
// Storage for records made by the hundred thousand (the links of a large
// page): blocks of one size carved from 64 KiB chunks, with no per-block
// header and no search of free lists. Chunks come from slabs mapped
// straight from the system, each twice the last up to 2 MiB (those use
// huge pages where the system offers them), so that a large page costs a
// few mappings and not one per chunk. A chunk whose blocks are all released
// waits for the next burst: the memory held is the most the pool ever
// used, as with malloc's heap, and the next page of links finds it mapped
// and warm. Safe from any thread. Sanitizer builds take every block from
// the global allocator, so that misuse of a block still shows.
//   void *url::operator new(std::size_t n) { return pool_of<url>().allocate(n); }
class block_pool {
public:
  explicit block_pool(std::size_t block_size);
  block_pool(const block_pool &) = delete;
  block_pool &operator=(const block_pool &) = delete;
  // Never destroyed: records may be released after static destructors ran.
  ~block_pool() = delete;

  // A block of the pool's size; size must be at most that (it is the
  // caller's sizeof). Throws std::bad_alloc as operator new does.
  [[nodiscard]] void *allocate(std::size_t size);
  // Gives back a block from allocate; null is ignored.
  void release(void *block) noexcept;
  // False in sanitizer builds, where blocks come from operator new.
  [[nodiscard]] static bool pools_blocks() noexcept;

private:
  struct chunk;
  static std::size_t header_size() noexcept;
  chunk *new_chunk();
  chunk *carve_chunk();
  void unlink(chunk *c) noexcept;
  void lock() noexcept;
  void unlock() noexcept;

  std::size_t block_size_;
  std::size_t blocks_per_chunk_;
  chunk *with_room_ = nullptr;  // chunks with a free block, most recent first
  chunk *empty_ = nullptr;      // chunks with no live block, linked by next
  char *slab_rest_ = nullptr;   // the part of the newest slab not yet carved
  std::size_t slab_left_ = 0;   // chunks in it
  std::size_t slab_chunks_ = 1; // chunks in the next slab
  unsigned char busy_ = 0;      // the lock, taken with atomic builtins
};

// Memory for arrays that may grow to megabytes and are read at random (the
// open-tag index of a document of thousands of distinct tags): from 1 MiB
// on, mapped in whole 2 MiB huge pages where the system offers them, since
// with small pages most random reads of such an array also miss the TLB.
// Smaller arrays, and every array in sanitizer builds, come from operator
// new. release_large takes the size given to allocate_large.
[[nodiscard]] void *allocate_large(std::size_t bytes);
void release_large(void *p, std::size_t bytes) noexcept;

template <class T> struct large_array_allocator {
  using value_type = T;
  large_array_allocator() noexcept = default;
  template <class U> large_array_allocator(const large_array_allocator<U> &) noexcept {}
  [[nodiscard]] T *allocate(std::size_t n)
  {
    if (n > PTRDIFF_MAX / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T *>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept { release_large(p, n * sizeof(T)); }
  friend bool operator==(const large_array_allocator &, const large_array_allocator &) noexcept
  {
    return true;
  }
};

// The pool of blocks the size of T, made on first use and never destroyed,
// for T's class operator new and delete.
template <class T> block_pool &pool_of()
{
  static block_pool *pool = new block_pool(sizeof(T));
  return *pool;
}

// An optional string one pointer wide, where std::optional<std::string> takes
// forty bytes: URL records carry five such fields, mostly absent, and a
// large page makes a hundred thousand records. The text lives on the heap
// when set.
class optional_text {
public:
  optional_text() noexcept = default;
  optional_text(std::nullopt_t) noexcept {}
  optional_text(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  optional_text(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
  optional_text(const char *text) : text_(std::make_unique<std::string>(text)) {}
  optional_text(const std::optional<std::string> &text)
      : text_(text ? std::make_unique<std::string>(*text) : nullptr) {}
  optional_text(std::optional<std::string> &&text)
      : text_(text ? std::make_unique<std::string>(std::move(*text)) : nullptr) {}
  optional_text(const optional_text &other)
      : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  optional_text(optional_text &&) noexcept = default;
  optional_text &operator=(const optional_text &other)
  {
    if (this != &other)
      text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  optional_text &operator=(optional_text &&) noexcept = default;

  [[nodiscard]] bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The text; only when set.
  [[nodiscard]] std::string &operator*() noexcept { return *text_; }
  [[nodiscard]] const std::string &operator*() const noexcept { return *text_; }
  std::string *operator->() noexcept { return text_.get(); }
  const std::string *operator->() const noexcept { return text_.get(); }
  [[nodiscard]] std::string value_or(std::string_view absent) const
  {
    return text_ ? *text_ : std::string(absent);
  }
  void reset() noexcept { text_.reset(); }
  // The same value as a std::optional, for code that keeps one.
  operator std::optional<std::string>() const
  {
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }
  friend bool operator==(const optional_text &a, const optional_text &b)
  {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.text_ == *b.text_);
  }
  friend bool operator==(const optional_text &a, std::nullopt_t) { return !a.has_value(); }

private:
  std::unique_ptr<std::string> text_;
};

// ---------------------------------------------------------------------------
// Number and time formatting. The const char * results live in static
// buffers: use them at once (e.g. as a "%s" argument).

// Characters of n in decimal, minus sign included.
[[nodiscard]] int numdigit(wgint n);
// Writes n and a NUL into buffer (24 bytes suffice); returns the position of
// the NUL.
char *number_to_string(char *buffer, wgint n);
// n in decimal, in the next of three rotating buffers.
[[nodiscard]] const char *number_to_static_string(wgint n);
// n with the locale's thousands separators ("," when the locale has none).
[[nodiscard]] const char *with_thousand_seps(wgint n);
// Size with a unit letter (K, M, G, T, P, E): 1.5K, 117.74M, 1023.
[[nodiscard]] const char *human_readable(wgint n, int accuracy, int decimals);
// A small quantity with a precision suited to its size (12, 0.5, 0).
[[nodiscard]] const char *print_decimal(double x);
// strftime of the local time t; time_str: "%H:%M:%S", datetime_str:
// "%Y-%m-%d %H:%M:%S".
[[nodiscard]] const char *fmttime(time_t t, const char *format);
[[nodiscard]] const char *time_str(time_t t);
[[nodiscard]] const char *datetime_str(time_t t);
// English day and month names, whatever the locale: {full, abbreviated}.
inline constexpr const char *day_names[7][2] = {
    {"Sunday", "Sun"},   {"Monday", "Mon"}, {"Tuesday", "Tue"},  {"Wednesday", "Wed"},
    {"Thursday", "Thu"}, {"Friday", "Fri"}, {"Saturday", "Sat"},
};
inline constexpr const char *month_names[12][2] = {
    {"January", "Jan"}, {"February", "Feb"}, {"March", "Mar"},     {"April", "Apr"},
    {"May", "May"},     {"June", "Jun"},     {"July", "Jul"},      {"August", "Aug"},
    {"September", "Sep"}, {"October", "Oct"}, {"November", "Nov"}, {"December", "Dec"},
};
// The RFC 1123 text of t ("Sun, 06 Nov 1994 08:49:37 GMT"), English names
// whatever the locale; empty when t has no four-digit year.
[[nodiscard]] std::string http_date_text(std::time_t t);
