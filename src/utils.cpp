/*
 * Gathers the program's general helpers: number parsing and formatting, file naming and reading,
 * matching, timing, text encodings, sorting, pooled memory and a background writer. Text travels
 * through return values or caller buffers, but several formatters return a per-thread static
 * buffer that a later call on the same thread overwrites. State shared between threads has its own
 * guard: a mutex for claimed file names, another for the random generator, a lock-free atomic for
 * the pending signal and a spin lock in each block pool. In slot_writer the caller fills slots
 * through space and commit, or through append, while one thread passes them in order to the sink;
 * finish hands over the last slot, joins the thread and reports the result.
 */
#include "utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <istream>
#include <mutex>
#include <new>
#include <pthread.h>
#include <system_error>
#include <unordered_set>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>


// ---------------------------------------------------------------------------
// Numbers
//
// Our own decimal reader: the library's floating-point from_chars would pull
// the whole maths library into the program, for settings and cookie ages.

namespace {

// 10^n by squaring: exact up to 10^22, infinity past the range.
double power_of_ten(int n)
{
  double result = 1;
  double base = 10;
  // Bit by bit: for n = 5 (binary 101) the first bit multiplies in 10, the zero bit only squares
  // the base to 10^4, and the last bit gives 10^5. The base may overflow to infinity after the
  // last bit is used; that does no harm, because it is not multiplied in again.
  for (; n > 0; n >>= 1) {
    if (n & 1)
      result *= base;
    base *= base;
  }
  return result;
}

} // namespace

// Returns how many characters were read, or 0 with *out untouched when no number starts the text.
// Trailing characters are left for the caller to judge, and a leading "+" is not accepted. Digits
// collect in an integer with a power of ten beside it, so "1.50" becomes 150 with scale -2 and one
// division gives 1.5.
std::size_t ascii::read_number(std::string_view text, double *out)
{
  std::size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative)
    ++pos;
  const std::string_view word = text.substr(pos);
  auto starts_nocase = [&word](std::string_view w) {
    return word.size() >= w.size() && equal_nocase(word.substr(0, w.size()), w);
  };
  if (starts_nocase("nan")) {
    *out = negative ? -__builtin_nan("") : __builtin_nan("");
    return pos + 3;
  }
  if (starts_nocase("inf")) {
    *out = negative ? -__builtin_inf() : __builtin_inf();
    // Without the full word just three characters count, so "info" reads as infinity with one
    // character left over.
    return pos + (starts_nocase("infinity") ? 8 : 3);
  }

  std::uint64_t mantissa = 0;
  int significant = 0;
  long scale = 0; // the value is mantissa * 10^scale
  bool digits = false;
  bool after_dot = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '.' && !after_dot) {
      after_dot = true;
      continue;
    }
    if (!is_digit(c))
      break;
    digits = true;
    // Nineteen digits fit in 64 bits (10^19 - 1 is below 2^64), so the product cannot overflow.
    // Leading zeros are not significant: "0.001" ends as mantissa 1 with scale -3. Later digits
    // are dropped, and in the integer part each one adds to the scale instead.
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      if (mantissa != 0)
        ++significant;
      if (after_dot)
        --scale;
    } else if (!after_dot) {
      ++scale; // dropped digits of the integer part still count
    }
  }
  if (!digits)
    return 0;
  // An exponent counts only when a digit follows it. For "5em" pos stays on the "e" and the result
  // is 5 with one character read, which leaves a unit such as "em" to the caller.
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t e = pos + 1;
    const bool exp_negative = e < text.size() && text[e] == '-';
    if (e < text.size() && (text[e] == '-' || text[e] == '+'))
      ++e;
    if (e < text.size() && is_digit(text[e])) {
      // The cap keeps a long run of exponent digits from overflowing the variable; the value is
      // infinite or zero long before it is reached.
      long exponent = 0;
      for (; e < text.size() && is_digit(text[e]); ++e)
        exponent = std::min(exponent * 10 + (text[e] - '0'), 100000L); // far past the range
      scale += exp_negative ? -exponent : exponent;
      pos = e;
    }
  }
  double value = static_cast<double>(mantissa);
  // Zero must skip the scaling: "0e999" would multiply 0 by infinity and give NaN.
  if (mantissa != 0) {
    // The clamp makes the narrowing to int safe in range. Below -300 the division is done in two
    // steps: for a scale of -320, 10^320 is already infinity and would turn a 19-digit mantissa
    // into 0, while dividing by 10^300 and then by 10^20 keeps the small result.
    const int magnitude = static_cast<int>(std::clamp(scale, -200000L, 200000L));
    if (magnitude > 0)
      value *= power_of_ten(magnitude);
    else if (magnitude < -300) // the divisor alone would overflow
      value = value / power_of_ten(300) / power_of_ten(-magnitude - 300);
    else if (magnitude < 0)
      value /= power_of_ten(-magnitude);
  }
  *out = negative ? -value : value;
  return pos;
}

// ---------------------------------------------------------------------------
// Strings and string lists

std::string xstrdup_lower(std::string_view s)
{
  std::string copy(s);
  for (char &c : copy)
    c = ascii::to_lower(c);
  return copy;
}

// Copies the half-open range from begin up to but not including end; end must not lie before
// begin.
std::string strdupdelim(const char *begin, const char *end)
{
  return std::string(begin, static_cast<std::size_t>(end - begin));
}

// Splits at commas and drops white space after a comma, but not before one or at the very start.
// Empty items are kept: "a, b,,c" gives "a", "b", "" and "c", and "a," gives "a" and "". A null or
// empty string gives an empty list.
std::vector<std::string> sepstring(const char *s)
{
  std::vector<std::string> list;
  if (!s || !*s)
    return list;
  const char *start = s;
  for (const char *p = s; *p;) {
    if (*p == ',') {
      list.push_back(strdupdelim(start, p));
      ++p;
      while (ascii::is_space(*p))
        ++p;
      start = p;
    } else {
      ++p;
    }
  }
  list.push_back(start);
  return list;
}

// Moves the strings over one by one; clear then removes the moved-from shells, so the caller is
// left with an empty vector.
void merge_vecs(std::vector<std::string> &list, std::vector<std::string> &&more)
{
  list.reserve(list.size() + more.size());
  for (auto &s : more)
    list.push_back(std::move(s));
  more.clear();
}

void vec_append(std::vector<std::string> &list, std::string_view s)
{
  list.emplace_back(s);
}

// ---------------------------------------------------------------------------
// Files

void file_closer::operator()(FILE *fp) const
{
  if (fp)
    std::fclose(fp);
}

// Loops because one write may take just part of the data. A negative at writes at the descriptor's
// current position; otherwise pwrite leaves that position alone. The result is the number of bytes
// written, and a result below size means errno tells why.
std::size_t write_prefix(int fd, const char *p, std::size_t size, wgint at)
{
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = at < 0 ? ::write(fd, p + done, size - done)
                       : ::pwrite(fd, p + done, size - done, at + static_cast<wgint>(done));
    if (n < 0 && errno == EINTR)
      continue;
    // A write that returns 0 sets no errno, so one is supplied here; retrying instead could loop
    // for ever.
    if (n <= 0) {
      if (n == 0)
        errno = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Follows symbolic links, so a dangling link counts as absent, as does a path that stat cannot
// reach for another reason.
bool file_exists_p(const char *name)
{
  struct stat st {};
  return stat(name, &st) == 0;
}

// Looks at the entry itself and not at a link's target: a symbolic link to a directory is a
// non-directory here.
bool file_non_directory_p(const char *name)
{
  struct stat st {};
  return lstat(name, &st) == 0 && !S_ISDIR(st.st_mode);
}

wgint file_size(const char *name)
{
  file_ptr fp(std::fopen(name, "rb"));
  if (!fp)
    return -1;
  if (fseeko(fp.get(), 0, SEEK_END) != 0)
    return -1;
  return static_cast<wgint>(ftello(fp.get()));
}

// Tries name, then name.1, name.2 and so on until one is absent. Nothing is reserved, so another
// thread or process can take the name before the caller creates it; claim_unique_name and
// unique_create deal with that.
std::string unique_name(const char *name, bool /*allow_same*/)
{
  if (!file_exists_p(name))
    return name;
  std::string candidate;
  for (unsigned long count = 1;; ++count) {
    candidate = concat_strings(std::string_view(name), ".", std::to_string(count));
    if (!file_exists_p(candidate.c_str()))
      return candidate;
  }
}

namespace {

// Owner of the names claimed for files not yet made: claim_unique_name and
// name_claim::release take this lock.
std::mutex claimed_names_lock;
std::unordered_set<std::string> claimed_names;

// The caller must hold claimed_names_lock, since this reads the shared set.
bool name_taken_p(const std::string &name)
{
  return claimed_names.contains(name) || file_exists_p(name.c_str());
}

} // namespace

// The check and the insert happen under one lock, so two threads asking for the same name get
// different ones: the second sees the first's claim although no file exists yet. Other processes
// do not see the claims.
name_claim claim_unique_name(const char *name)
{
  std::lock_guard held(claimed_names_lock);
  name_claim claim;
  claim.name_ = name;
  for (unsigned long count = 1; name_taken_p(claim.name_); ++count)
    claim.name_ = concat_strings(std::string_view(name), ".", std::to_string(count));
  claimed_names.insert(claim.name_);
  claim.held_ = true;
  return claim;
}

// A second call does nothing, so a name claimed afresh by someone else is not erased by accident.
// From here on the name is protected just by its file existing, so the file should be made before
// the claim is released.
void name_claim::release()
{
  if (!held_)
    return;
  std::lock_guard held(claimed_names_lock);
  claimed_names.erase(name_);
  held_ = false;
}

// Creates the file or fails, with errno set to EEXIST when the name is already there;
// unique_create relies on that value. The mode is subject to the umask.
file_ptr fopen_excl(const char *name, bool binary)
{
  // O_EXCL with O_CREAT never follows a symbolic link, dangling or not.
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0)
    return nullptr;
  FILE *fp = fdopen(fd, binary ? "wb" : "w");
  if (!fp) {
    // close may change errno, and the caller needs the reason fdopen failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  return file_ptr(fp);
}

// Closes the gap between choosing a name and creating it: unique_name proposes, fopen_excl creates
// only if the name is still free. On failure the result is null and *chosen, if given, is empty.
file_ptr unique_create(const char *name, bool binary, std::string *chosen)
{
  // Each lost race moves on to a later number; the bound only stops a
  // directory that keeps filling up under us.
  constexpr int max_attempts = 1000;
  if (chosen)
    chosen->clear();
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    std::string candidate = unique_name(name, true);
    file_ptr fp = fopen_excl(candidate.c_str(), binary);
    if (fp) {
      if (chosen)
        *chosen = std::move(candidate);
      return fp;
    }
    // EEXIST alone means a lost race. Another error, such as a missing directory or no permission,
    // would come back for the next number too.
    if (errno != EEXIST)
      return nullptr;
  }
  return nullptr;
}

namespace {

// mkdir, where a directory another worker made meanwhile counts as made.
int mkdir_or_found(const char *dir)
{
  if (mkdir(dir, 0777) == 0)
    return 0;
  // lstat below can overwrite errno, so the first error is kept and put back.
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  errno = err;
  return -1;
}

} // namespace

// Creates the missing directories from left to right: "a/b/c" tries "a", "a/b" and "a/b/c". The
// result is that of the last prefix alone, so a failed step in the middle shows up when the
// directories below it cannot be made.
int make_directory(const char *path)
{
  std::string dir(path);
  // Starting after a leading slash keeps the first prefix of "/a/b" from being the empty string;
  // it is "/a".
  std::size_t pos = (!dir.empty() && dir[0] == '/') ? 1 : 0;
  int result = 0;
  for (;;) {
    std::size_t slash = dir.find('/', pos);
    std::string prefix = dir.substr(0, slash);
    // Testing first lets an existing parent pass even where mkdir would fail for another reason,
    // as on a read-only file system. It also accepts a symbolic link to a directory, which
    // mkdir_or_found would refuse.
    if (!prefix.empty() && !file_exists_p(prefix.c_str()))
      result = mkdir_or_found(prefix.c_str());
    else
      result = 0;
    if (slash == std::string::npos)
      break;
    pos = slash + 1;
  }
  return result;
}

// Replaces what follows the last slash of base: "dir/a.html" with "b.html" gives "dir/b.html".
// Without a slash the result is name itself.
std::string file_merge(const char *base, const char *name)
{
  const char *slash = std::strrchr(base, '/');
  if (!slash)
    return name;
  return concat_strings(std::string_view(base, static_cast<std::size_t>(slash - base) + 1),
                        std::string_view(name));
}

// Only a mapping is released here. Otherwise content_ points into buffer_, which frees itself.
file_contents::~file_contents()
{
  if (mapped_ && content_)
    munmap(content_, static_cast<std::size_t>(length_));
}

namespace {

struct fd_closer {
  int fd;
  bool owned;
  ~fd_closer()
  {
    // Callers report errno of the failed read.
    int saved = errno;
    if (owned && fd >= 0)
      close(fd);
    errno = saved;
  }
};

} // namespace

// Reads a whole file, or standard input for "-", either by a private mapping or into buffer_;
// mapped_ records which, for the destructor. Null means failure, with errno kept from the failed
// call by fd_closer.
file_contents_ptr kelm_read_file(const char *name)
{
  bool from_stdin = std::strcmp(name, "-") == 0;
  fd_closer fd{from_stdin ? STDIN_FILENO : open(name, O_RDONLY), !from_stdin};
  if (fd.fd < 0)
    return nullptr;

  auto contents = std::make_unique<file_contents>();
  struct stat st {};
  const bool regular = fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // Mapping pays a page fault per page and a TLB flush at the unmap: a
  // crawl reads back thousands of small pages, which one read copies more
  // cheaply.
  constexpr off_t map_threshold = 256 * 1024;
  if (regular && st.st_size >= map_threshold &&
      static_cast<std::uintmax_t>(st.st_size) <= SIZE_MAX) {
    // A private writable mapping lets the caller change the text in place without changing the
    // file. If mapping fails, the read loop below takes over.
    void *map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE, fd.fd, 0);
    if (map != MAP_FAILED) {
      contents->content_ = static_cast<char *>(map);
      contents->length_ = static_cast<wgint>(st.st_size);
      contents->mapped_ = true;
      return contents;
    }
  }

  // Small or not mappable (a pipe, an empty file): read it, doubling the
  // buffer whenever it is more than half full. A small file's buffer is its
  // size and one byte, so the read that sees its end needs no growth.
  std::vector<char> &buf = contents->buffer_;
  const bool small = regular && st.st_size < map_threshold;
  buf.resize(small ? static_cast<std::size_t>(st.st_size) + 1 : 512);
  std::size_t used = 0;
  for (;;) {
    // There must be room before each read: asking for 0 bytes returns 0, which would look like the
    // end of the file. The first test covers a small file that grew after fstat. Other input
    // starts at 512 bytes and doubles once more than 256 are used.
    if (used == buf.size() || (!small && used > buf.size() / 2))
      buf.resize(buf.size() * 2);
    ssize_t got = read(fd.fd, buf.data() + used, buf.size() - used);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return nullptr;
    }
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  // Shrinking can move the buffer, so content_ is taken from it afterwards. For empty input the
  // length is 0 and the pointer must not be read through.
  buf.resize(used);
  if (!small)
    buf.shrink_to_fit();
  contents->content_ = buf.data();
  contents->length_ = static_cast<wgint>(used);
  contents->mapped_ = false;
  return contents;
}

// Quotes byte by byte, so multibyte characters pass unchanged. An ampersand is quoted even when it
// starts an entity: "&lt;" becomes "&amp;lt;", so text must be quoted just once.
std::string html_quote_string(const char *text)
{
  std::string out;
  for (const char *p = text; *p; ++p) {
    switch (*p) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      // Links are written into single-quoted attributes too.
      out += "&#39;";
      break;
    case ' ':
      out += "&#32;";
      break;
    default:
      out += *p;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Matching

bool match_tail(const char *s, const char *tail, bool fold_case)
{
  std::size_t slen = std::strlen(s);
  std::size_t tlen = std::strlen(tail);
  if (tlen > slen)
    return false;
  std::string_view end(s + slen - tlen, tlen);
  return fold_case ? ascii::equal_nocase(end, tail) : end == tail;
}

// Both sides are lowered before matching, which also folds bracket ranges: "[A-C]*" is matched as
// "[a-c]*". The result is that of fnmatch, so 0 means a match.
int fnmatch_nocase(const char *pattern, const char *s, int flags)
{
  std::string p = xstrdup_lower(pattern);
  std::string t = xstrdup_lower(s);
  return fnmatch(p.c_str(), t.c_str(), flags);
}

bool has_wildcards_p(const char *s)
{
  return std::strpbrk(s, "*?[]") != nullptr;
}

// Returns a pointer into name, after its last dot. A dot in a directory part does not count, so
// "a.b/c" gives null, while "name." gives an empty string.
const char *suffix(const char *name)
{
  const char *dot = std::strrchr(name, '.');
  if (!dot || std::strchr(dot + 1, '/'))
    return nullptr;
  return dot + 1;
}

bool has_html_suffix_p(const char *name)
{
  const char *suf = suffix(name);
  if (!suf)
    return false;
  if (ascii::equal_nocase(suf, "html") || ascii::equal_nocase(suf, "htm"))
    return true;
  // Accepts one character in front of "html", as in "xhtml" or "shtml". The test of suf[0] keeps
  // suf + 1 from passing the terminator of an empty suffix.
  return suf[0] && ascii::equal_nocase(suf + 1, "html");
}

// ---------------------------------------------------------------------------
// Processes and time

void internal_error(const char *what)
{
  std::fprintf(stderr, "%s: internal error: %s\n", exec_name ? exec_name : "kelm", what);
  std::abort();
}

namespace {

// Times beyond this (about 31 years, as from "wait = 99999999w") are cut
// down to it, so that converting them to whole seconds cannot overflow.
constexpr double longest_timed_wait = 1e9;

} // namespace

// Zero, negative and NaN seconds all fail the comparison and mean no limit. The end is kept on the
// monotonic clock, so setting the system time does not move it.
poll_deadline::poll_deadline(double seconds) : limited_(seconds > 0)
{
  if (!limited_)
    return;
  clock_gettime(CLOCK_MONOTONIC, &end_);
  seconds = std::min(seconds, longest_timed_wait);
  auto whole = static_cast<time_t>(seconds);
  long nanos = static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
  end_.tv_sec += whole;
  end_.tv_nsec += nanos;
  // Both nanosecond parts are below one second, so one carry is enough: 0.5 s on the clock plus
  // 0.75 s gives 1.25e9, which becomes 0.25e9 and one more second.
  if (end_.tv_nsec >= 1000000000L) {
    end_.tv_nsec -= 1000000000L;
    ++end_.tv_sec;
  }
}

bool poll_deadline::expired() const
{
  return limited_ && remaining_ms() == 0;
}

// The result can go straight to poll: -1 waits without limit and 0 means the time is up. A wait
// longer than INT_MAX milliseconds, about 24 days, is cut to that, so a caller must ask again
// after a timeout rather than take it for the end.
int poll_deadline::remaining_ms() const
{
  if (!limited_)
    return -1;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  double left_ns = static_cast<double>(end_.tv_sec - now.tv_sec) * 1e9 +
                   static_cast<double>(end_.tv_nsec - now.tv_nsec);
  if (left_ns <= 0)
    return 0;
  // Round up so that poll never wakes before the limit and spins.
  double ms = std::ceil(left_ns / 1e6);
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void xsleep(double seconds)
{
  // Written as a negated comparison so that NaN returns too.
  if (!(seconds > 0))
    return;
  seconds = std::min(seconds, longest_timed_wait);
  struct timespec want {};
  want.tv_sec = static_cast<time_t>(seconds);
  want.tv_nsec = static_cast<long>((seconds - static_cast<double>(want.tv_sec)) * 1e9);
  struct timespec left {};
  // A signal that is not an interrupt request resumes the sleep with the time left; a requested
  // interrupt ends it early.
  while (nanosleep(&want, &left) == -1 && errno == EINTR && !interrupt_requested_p())
    want = left;
}

namespace {

// Set by the signal handler, read by every worker: a lock-free atomic is
// both async-signal-safe and free of data races.
std::atomic<int> interrupt_sig{0};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

// Does nothing but store to a lock-free atomic, so a signal handler may call it. Signal number 0
// stands for no request.
void interrupt_request(int sig) { interrupt_sig = sig; }

bool interrupt_requested_p() { return interrupt_sig != 0; }

int interrupt_signal() { return interrupt_sig; }

const char *interrupt_signal_name()
{
  return interrupt_sig == SIGINT ? "SIGINT" : interrupt_sig == SIGTERM ? "SIGTERM" : "signal";
}

namespace {

// Owner of the drand48 generator (one stream for the run, as drand48 keeps
// it): seeding and every draw take this lock.
std::mutex rnd_lock;
bool rnd_seeded = false;

double draw_random()
{
  std::lock_guard held(rnd_lock);
  // Seeded on the first draw. Mixing in the process id gives two processes started in the same
  // second different seeds.
  if (!rnd_seeded) {
    srand48(static_cast<long>(std::time(nullptr)) ^ static_cast<long>(getpid()));
    rnd_seeded = true;
  }
  return drand48();
}

} // namespace

// Gives 0 to max - 1: a draw of 0.75 with max 10 gives 7. The draw comes before the test of max,
// so the random stream advances by one step whatever max is. The last line guards the upper end.
int random_number(int max)
{
  const double r = draw_random();
  if (max <= 0)
    return 0;
  auto value = static_cast<int>(static_cast<double>(max) * r);
  return value < max ? value : max - 1;
}

double random_float()
{
  return draw_random();
}

// ---------------------------------------------------------------------------
// Encoding and sorting

namespace {

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of base64_alphabet; -1 marks a character outside it.
int base64_value(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

} // namespace

// Turns each three bytes into four characters and writes a terminating zero that the result does
// not count. The buffer needs 4 characters for every started group of three bytes, plus one.
std::size_t base64_encode(const void *data, std::size_t length, char *out)
{
  const auto *s = static_cast<const unsigned char *>(data);
  char *p = out;
  std::size_t i = 0;
  // Written as i + 2 < length because length - 2 would wrap round for lengths below 2.
  for (; i + 2 < length; i += 3) {
    *p++ = base64_alphabet[s[i] >> 2];
    *p++ = base64_alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = base64_alphabet[((s[i + 1] & 0xf) << 2) | (s[i + 2] >> 6)];
    *p++ = base64_alphabet[s[i + 2] & 0x3f];
  }
  // One or two bytes are left over, and their missing bits are zero. The single byte "M" (0x4D)
  // splits into 19 and 16, giving "TQ==".
  if (i + 1 == length) {
    *p++ = base64_alphabet[s[i] >> 2];
    *p++ = base64_alphabet[(s[i] & 3) << 4];
    *p++ = '=';
    *p++ = '=';
  } else if (i + 2 == length) {
    *p++ = base64_alphabet[s[i] >> 2];
    *p++ = base64_alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = base64_alphabet[(s[i + 1] & 0xf) << 2];
    *p++ = '=';
  }
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

std::string base64_encode(std::string_view data)
{
  std::string out(base64_length(data.size()), '\0');
  std::size_t n = base64_encode(data.data(), data.size(), out.data());
  out.resize(n);
  return out;
}

namespace {

// Unpadded final groups of two or three characters are accepted; "="
// anywhere but in the last two places of the last group is not.
ssize_t base64_decode_into(std::string_view text, unsigned char *out)
{
  // Collects four 6-bit values into quad and writes up to three bytes per group; the result is the
  // byte count, or -1 for malformed text. Bytes written before an error stay in out.
  unsigned char *q = out;
  int quad[4];
  int have = 0;
  // Counts the "=" of the current group; 3 marks that a padded group is complete. In "TQ==" it
  // reaches 2, one byte is written, and it becomes 3. After that another "=" fails because have is
  // 0, and any other character but white space fails because pads is set.
  int pads = 0;
  for (char c : text) {
    if (ascii::is_space(c))
      continue;
    if (c == '=') {
      // Padding is only allowed in the last two places of a group.
      if (have < 2)
        return -1;
      ++pads;
      quad[have++] = 0;
    } else {
      if (pads)
        return -1;
      int v = base64_value(c);
      if (v < 0)
        return -1;
      quad[have++] = v;
    }
    if (have == 4) {
      *q++ = static_cast<unsigned char>((quad[0] << 2) | (quad[1] >> 4));
      if (pads < 2)
        *q++ = static_cast<unsigned char>(((quad[1] & 0xf) << 4) | (quad[2] >> 2));
      if (pads < 1)
        *q++ = static_cast<unsigned char>(((quad[2] & 3) << 6) | quad[3]);
      have = 0;
      if (pads)
        pads = 3; // anything but white space after padding is malformed
    }
  }
  if (pads == 3)
    pads = 0;
  if (pads)
    return -1; // padding that does not complete a group
  // One character carries 6 bits, too few for a byte; two give one byte and three give two.
  if (have == 1)
    return -1;
  if (have >= 2)
    *q++ = static_cast<unsigned char>((quad[0] << 2) | (quad[1] >> 4));
  if (have == 3)
    *q++ = static_cast<unsigned char>(((quad[1] & 0xf) << 4) | (quad[2] >> 2));
  return q - out;
}

} // namespace

// The caller supplies the room: three bytes for every four characters, and up to two more for an
// unpadded end. No terminator is written.
ssize_t base64_decode(const char *text, void *out)
{
  return base64_decode_into(text, static_cast<unsigned char *>(out));
}

std::optional<std::string> base64_decode(std::string_view text)
{
  // An upper bound for any length: seven characters give room for 6 bytes and need 5. The resize
  // below trims it to what was decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  ssize_t n = base64_decode_into(text, reinterpret_cast<unsigned char *>(out.data()));
  if (n < 0)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {
constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c)
{
  c = ascii::to_upper(c);
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= '2' && c <= '7')
    return c - '2' + 26;
  return -1;
}
} // namespace

// Shifts bytes in at the low end of bits and takes 5-bit groups from the top. Fewer than 5 bits
// wait when a byte arrives, so old bits pushed off the top are already used. "f" (0x66) gives 12
// and then, with the last 3 bits moved up by 2, 24: "MY======".
std::string base32_encode(std::string_view data)
{
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  std::uint32_t bits = 0;
  int have = 0;
  for (char c : data) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    have += 8;
    while (have >= 5) {
      have -= 5;
      out += base32_alphabet[(bits >> have) & 31];
    }
  }
  if (have > 0)
    out += base32_alphabet[(bits << (5 - have)) & 31];
  while (out.size() % 8)
    out += '=';
  return out;
}

// Accepts either letter case and text with or without padding. "MY" gives 10 bits: the upper 8 are
// 0x66, and the 2 spare ones are zero, so the result is "f".
std::optional<std::string> base32_decode(std::string_view text)
{
  std::size_t end = text.find('=');
  if (end != std::string_view::npos) {
    // Once padding starts, nothing but "=" may follow, and the padded text must consist of whole
    // groups of eight.
    if (text.find_first_not_of('=', end) != std::string_view::npos || text.size() % 8)
      return std::nullopt;
    text = text.substr(0, end);
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t bits = 0;
  int have = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v < 0)
      return std::nullopt;
    bits = (bits << 5) | static_cast<std::uint32_t>(v);
    have += 5;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  // Five or more spare bits would be a whole character too many; spare bits
  // that are set mean the text was not produced by an encoder.
  if (have >= 5 || (bits & ((1u << have) - 1)) != 0)
    return std::nullopt;
  return out;
}

namespace {

using compare_fn = int (*)(const void *, const void *);

// Sorts the two halves in place and merges them through temp, which must hold count elements. The
// recursive calls can share it because each has copied its result back to base before the next
// use. Elements are moved with memcpy, so they must be trivially copyable.
void merge_sort(unsigned char *base, std::size_t count, std::size_t size, compare_fn compare,
                unsigned char *temp)
{
  if (count < 2)
    return;
  std::size_t left = count / 2;
  unsigned char *mid = base + left * size;
  merge_sort(base, left, size, compare, temp);
  merge_sort(mid, count - left, size, compare, temp);
  std::size_t i = 0, j = 0, k = 0;
  std::size_t right = count - left;
  while (i < left && j < right) {
    // Ties go to the left run: that keeps the sort stable.
    if (compare(mid + j * size, base + i * size) < 0)
      std::memcpy(temp + (k++) * size, mid + (j++) * size, size);
    else
      std::memcpy(temp + (k++) * size, base + (i++) * size, size);
  }
  if (i < left)
    std::memcpy(temp + k * size, base + i * size, (left - i) * size);
  // Accounts for the left remainder just copied; it adds 0 when the left run was used up. At most
  // one of the two remainders is non-empty.
  k += left - i;
  if (j < right)
    std::memcpy(temp + k * size, mid + j * size, (right - j) * size);
  std::memcpy(base, temp, count * size);
}

} // namespace

// Takes the arguments of qsort, but keeps equal elements in their order, at the price of a
// temporary copy of the array.
void stable_sort(void *base, std::size_t count, std::size_t size,
                 int (*compare)(const void *, const void *))
{
  if (count < 2 || size == 0)
    return;
  std::vector<unsigned char> temp(count * size);
  merge_sort(static_cast<unsigned char *>(base), count, size, compare, temp.data());
}

// ---------------------------------------------------------------------------
// Number and time formatting

namespace {

// Magnitude of n without overflowing on the most negative value.
std::uint64_t magnitude(wgint n)
{
  return n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

} // namespace

// Counts characters rather than digits alone: a minus sign takes one, so -5 gives 2, and 0 gives
// 1.
int numdigit(wgint n)
{
  int count = n < 0 ? 2 : 1;
  for (std::uint64_t m = magnitude(n); m >= 10; m /= 10)
    ++count;
  return count;
}

// The buffer needs numdigit(n) + 1 bytes. Returns the address of the terminating zero, so that a
// caller can append there.
char *number_to_string(char *buffer, wgint n)
{
  char digits[24];
  int len = 0;
  std::uint64_t m = magnitude(n);
  // Digits come out lowest first and are copied in reverse below. The do loop makes 0 produce one
  // digit.
  do {
    digits[len++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  char *p = buffer;
  if (n < 0)
    *p++ = '-';
  while (len)
    *p++ = digits[--len];
  *p = '\0';
  return p;
}

const char *number_to_static_string(wgint n)
{
  // Per thread: each worker's messages format their own numbers.
  static thread_local char ring[3][24];
  // Three buffers in turn let three results be used in one message; a fourth call on the same
  // thread overwrites the first.
  static thread_local int slot = 0;
  char *buffer = ring[slot];
  slot = (slot + 1) % 3;
  number_to_string(buffer, n);
  return buffer;
}

const char *with_thousand_seps(wgint n)
{
  // Separators in some locales are multibyte (U+202F takes three bytes);
  // a longer one is cut so that the text always fits.
  constexpr std::size_t max_separator = 8;
  static thread_local char buffer[48 + 18 * max_separator];

  std::string sep;
  std::string grouping;
  const struct lconv *lconv = localeconv();
  // Without a separator in the locale, groups of three are used with a comma, or with a point
  // where the comma is already the decimal point.
  if (lconv && lconv->thousands_sep && *lconv->thousands_sep) {
    sep.assign(lconv->thousands_sep, std::min(std::strlen(lconv->thousands_sep), max_separator));
    grouping = lconv->grouping ? lconv->grouping : "";
  } else {
    sep = (lconv && lconv->decimal_point && std::strcmp(lconv->decimal_point, ",") == 0) ? "."
                                                                                         : ",";
    grouping = "\3";
  }

  // Built back to front, then reversed.
  std::string rsep(sep.rbegin(), sep.rend());
  std::string out;
  std::uint64_t m = magnitude(n);
  std::size_t gi = 0;
  int group = grouping.empty() ? CHAR_MAX : static_cast<unsigned char>(grouping[0]);
  int in_group = 0;
  do {
    // A separator goes in only when another digit follows a full group, so 123456 gives "123,456"
    // with none in front. When the grouping list runs out its last size repeats, and CHAR_MAX ends
    // grouping.
    if (group > 0 && group < CHAR_MAX && in_group == group) {
      out += rsep;
      in_group = 0;
      if (gi + 1 < grouping.size()) {
        ++gi;
        group = static_cast<unsigned char>(grouping[gi]);
      }
    }
    out += static_cast<char>('0' + m % 10);
    ++in_group;
    m /= 10;
  } while (m);
  if (n < 0)
    out += '-';
  std::size_t len = std::min(out.size(), sizeof buffer - 1);
  for (std::size_t i = 0; i < len; ++i)
    buffer[i] = out[out.size() - 1 - i];
  buffer[len] = '\0';
  return buffer;
}

// Shows a count in units of 1024, with decimals only while the shown value is below accuracy. With
// accuracy 10 and one decimal, 1536 gives "1.5K" and 15360 gives "15K". Numbers below 1024,
// negative ones included, are printed plain.
const char *human_readable(wgint n, int accuracy, int decimals)
{
  // Room for "1024." with the largest allowed decimals and a unit letter;
  // a value just under 1024 of a unit rounds up to four integer digits.
  constexpr int max_decimals = 20;
  static thread_local char buffer[64];
  static const char powers[] = {'K', 'M', 'G', 'T', 'P', 'E'};

  if (n < 1024) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
    return buffer;
  }
  decimals = std::clamp(decimals, 0, max_decimals);
  for (std::size_t i = 0; i < sizeof powers; ++i) {
    // The last division is done in floating point to keep the fraction; the ones before it are
    // whole. 1048576 first fails this test (1024 is not below 1024), is cut to 1024, and then
    // gives 1 with "M".
    if (n / 1024 < 1024 || i == sizeof powers - 1) {
      double value = static_cast<double>(n) / 1024.0;
      std::snprintf(buffer, sizeof buffer, "%.*f%c", value < accuracy ? decimals : 0, value,
                    powers[i]);
      return buffer;
    }
    n /= 1024;
  }
  return buffer;
}

const char *print_decimal(double x)
{
  // "%.0f" of the largest double has 309 digits.
  static thread_local char buffer[400];
  // The limits are where rounding would add a digit: 9.96 with one decimal would be "10.0", so
  // from 9.95 on none is printed. Examples: 12.34 gives "12", 1.234 gives "1.2", 0.0123 gives
  // "0.01" and 0.0007 gives "0.001".
  double a = std::fabs(x);
  if (a >= 9.95)
    std::snprintf(buffer, sizeof buffer, "%.0f", x);
  else if (a >= 0.95)
    std::snprintf(buffer, sizeof buffer, "%.1f", x);
  else if (a >= 0.001)
    std::snprintf(buffer, sizeof buffer, "%.1g", x);
  else if (a >= 0.0005)
    std::snprintf(buffer, sizeof buffer, "%.3f", x);
  else
    std::snprintf(buffer, sizeof buffer, "0");
  return buffer;
}

// time_str and datetime_str share this buffer, so the results of two calls on one thread cannot be
// used together. A failed conversion or a text that does not fit gives an empty string, since
// strftime leaves the buffer's contents unspecified then.
const char *fmttime(time_t t, const char *format)
{
  static thread_local char buffer[64];
  struct tm tm {};
  if (!localtime_r(&t, &tm) || std::strftime(buffer, sizeof buffer, format, &tm) == 0)
    buffer[0] = '\0';
  return buffer;
}

const char *time_str(time_t t)
{
  return fmttime(t, "%H:%M:%S");
}

const char *datetime_str(time_t t)
{
  return fmttime(t, "%Y-%m-%d %H:%M:%S");
}

std::string http_date_text(std::time_t t)
{
  struct tm tm {};
  // The format has room for a four-digit year; a time outside years 0 to 9999 gives an empty
  // string.
  if (!gmtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900)
    return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday][1],
                tm.tm_mday, month_names[tm.tm_mon][1], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Stores at most max bytes of a line but reads on to its newline, so the next call starts at a new
// line. With max 4, "abcdef" gives "abcd" and sets *overlong. The newline is not stored. False
// means the input ended before any byte, so a last line without a newline still counts.
bool read_bounded_line(std::istream &in, std::string &line, std::size_t max, bool *overlong)
{
  line.clear();
  bool dropped = false;
  bool any = false;
  std::streambuf *buf = in.rdbuf();
  for (;;) {
    // Reading from the stream buffer skips the per-call checks of the stream, so the end-of-file
    // state has to be set by hand.
    int c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      break;
    }
    any = true;
    if (c == '\n')
      break;
    if (line.size() < max)
      line.push_back(static_cast<char>(c));
    else
      dropped = true;
  }
  if (overlong)
    *overlong = dropped;
  return any;
}

// ---------------------------------------------------------------------------
// Mapped memory: block pools and large arrays

#if defined(__SANITIZE_ADDRESS__)
#define KELM_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_POOL_BYPASS 1
#endif
#endif

namespace {
constexpr std::size_t huge_page_size = 2 * 1024 * 1024;
// Chunks are aligned to their size, so that a block's chunk is its address
// rounded down.
constexpr std::size_t pool_chunk_size = 64 * 1024;
// Slabs stop doubling at the huge page size.
constexpr std::size_t pool_slab_chunks = huge_page_size / pool_chunk_size;
// Arrays from this size on are mapped in whole huge pages.
constexpr std::size_t large_array_size = huge_page_size / 2;

// Fresh zeroed memory of size bytes aligned to align (a power of two): more
// is mapped and the ends outside the aligned part are unmapped again. A
// size of whole huge pages is marked for them.
void *map_aligned(std::size_t size, std::size_t align)
{
  // The extra align bytes guarantee an aligned start inside the mapping. With size and align of
  // 0x10000 and a mapping at 0x11000, the aligned part is 0x20000 to 0x30000; 0xF000 bytes before
  // it and 0x1000 after it are given back.
  const std::size_t span = size + align;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + align - 1) & ~(std::uintptr_t{align} - 1);
  if (aligned > start)
    munmap(p, aligned - start);
  // Needs no test for zero length, unlike the front: the aligned start lies less than align bytes
  // in, so something is left at the end.
  munmap(reinterpret_cast<void *>(aligned + size), start + span - aligned - size);
  if (size % huge_page_size == 0)
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE); // a hint: failure is fine
  return reinterpret_cast<void *>(aligned);
}

std::size_t whole_huge_pages(std::size_t bytes)
{
  return (bytes + huge_page_size - 1) / huge_page_size * huge_page_size;
}
} // namespace

// Small requests go to operator new and large ones to a mapping of whole huge pages. Just the
// mapping is known to be zeroed, so callers cannot count on cleared memory.
void *allocate_large(std::size_t bytes)
{
  if (!block_pool::pools_blocks() || bytes < large_array_size)
    return ::operator new(bytes);
  // Leaves room for rounding up to a huge page without overflow.
  if (bytes > PTRDIFF_MAX - huge_page_size)
    throw std::bad_alloc();
  return map_aligned(whole_huge_pages(bytes), huge_page_size);
}

// Must be given the size that was passed to allocate_large: it decides both how the memory is
// released and how much is unmapped.
void release_large(void *p, std::size_t bytes) noexcept
{
  if (!block_pool::pools_blocks() || bytes < large_array_size)
    ::operator delete(p);
  else
    munmap(p, whole_huge_pages(bytes));
}

// The header at the start of each chunk; its blocks follow.
struct block_pool::chunk {
  chunk *prev = nullptr; // in with_room_
  // Also links the chunks waiting in empty_, a list that needs no prev.
  chunk *next = nullptr;
  void *free_list = nullptr; // released blocks, each holding the next
  std::size_t fresh = 0;     // blocks never handed out, at the chunk's end
  std::size_t live = 0;      // blocks handed out and not released
  bool listed = false;       // in with_room_
};

std::size_t block_pool::header_size() noexcept
{
  constexpr std::size_t align = alignof(std::max_align_t);
  // Rounded up so that the first block after the header is aligned for any ordinary type.
  return (sizeof(chunk) + align - 1) / align * align;
}

// A block must hold at least a pointer, because a released one stores the link of the free list.
// With 16-byte alignment a request for 20 becomes 32, and a 48-byte header then leaves 2046 blocks
// in a 64 KiB chunk. The size must let at least one block fit.
block_pool::block_pool(std::size_t block_size)
    : block_size_((std::max(block_size, sizeof(void *)) + alignof(std::max_align_t) - 1) /
                  alignof(std::max_align_t) * alignof(std::max_align_t)),
      blocks_per_chunk_((pool_chunk_size - header_size()) / block_size_)
{
}

// A spin lock that gives up the processor while it waits. It is not recursive, so code that runs
// under it must not call allocate or release on the same pool.
void block_pool::lock() noexcept
{
  while (__atomic_exchange_n(&busy_, 1, __ATOMIC_ACQUIRE))
    std::this_thread::yield();
}

void block_pool::unlock() noexcept
{
  __atomic_store_n(&busy_, 0, __ATOMIC_RELEASE);
}

bool block_pool::pools_blocks() noexcept
{
#ifdef KELM_POOL_BYPASS
  return false;
#else
  return true;
#endif
}

// An empty chunk if one waits, else the next one of the newest slab, else
// the first of a new slab.
block_pool::chunk *block_pool::carve_chunk()
{
  if (empty_) {
    chunk *c = empty_;
    empty_ = c->next;
    return c;
  }
  if (slab_left_ == 0) {
    const std::size_t size = slab_chunks_ * pool_chunk_size;
    // Aligning a slab to its own size aligns every chunk in it to the chunk size, which release
    // depends on. This requires slab_chunks_ to be a power of two. If mapping throws, the pool's
    // counters are still unchanged.
    slab_rest_ = static_cast<char *>(map_aligned(size, size)); // never unmapped
    slab_left_ = slab_chunks_;
    slab_chunks_ = std::min(2 * slab_chunks_, pool_slab_chunks);
  }
  auto *c = new (slab_rest_) chunk;
  slab_rest_ += pool_chunk_size;
  --slab_left_;
  return c;
}

// Resets the header in full, because the chunk may come from empty_ with an old free list. With no
// block in use the whole chunk can count as fresh again. The caller holds the lock.
block_pool::chunk *block_pool::new_chunk()
{
  chunk *c = carve_chunk();
  c->free_list = nullptr;
  c->fresh = blocks_per_chunk_;
  c->live = 0;
  c->prev = nullptr;
  c->next = with_room_;
  if (with_room_)
    with_room_->prev = c;
  with_room_ = c;
  c->listed = true;
  return c;
}

void block_pool::unlink(chunk *c) noexcept
{
  (c->prev ? c->prev->next : with_room_) = c->next;
  if (c->next)
    c->next->prev = c->prev;
  c->prev = c->next = nullptr;
  c->listed = false;
}

// Serves from the first chunk of with_room_, whose members have at least one block to give.
// Released blocks are reused before fresh ones are touched.
void *block_pool::allocate(std::size_t size)
{
#ifdef KELM_POOL_BYPASS
  return ::operator new(size);
#else
  if (size > block_size_)
    std::abort(); // a caller's type larger than the pool's blocks
  lock();
  chunk *c = with_room_;
  if (!c) {
    // The lock is not scoped, so it has to be dropped before the exception leaves.
    try {
      c = new_chunk();
    } catch (...) {
      unlock();
      throw;
    }
  }
  void *block;
  if (c->free_list) {
    block = c->free_list;
    c->free_list = *static_cast<void **>(block);
  } else {
    // Fresh blocks are handed out in address order: with all of them fresh the index is 0, and it
    // grows by one as fresh falls.
    block = reinterpret_cast<char *>(c) + header_size() +
            (blocks_per_chunk_ - c->fresh) * block_size_;
    --c->fresh;
  }
  ++c->live;
  // A full chunk leaves the list, which keeps the search for room a single look at its head.
  // release puts it back.
  if (!c->free_list && c->fresh == 0)
    unlink(c);
  unlock();
  return block;
#endif
}

// The block must come from this pool and not have been released already, since its first bytes
// become the link of the free list. Null is ignored.
void block_pool::release(void *block) noexcept
{
  if (!block)
    return;
#ifdef KELM_POOL_BYPASS
  ::operator delete(block);
#else
  // Chunks are aligned to their size, so clearing the low 16 bits of a block's address gives its
  // header.
  auto *c = reinterpret_cast<chunk *>(reinterpret_cast<std::uintptr_t>(block) &
                                      ~std::uintptr_t{pool_chunk_size - 1});
  lock();
  *static_cast<void **>(block) = c->free_list;
  c->free_list = block;
  --c->live;
  // An empty chunk moves to empty_ for carve_chunk to reuse; its memory stays mapped. A chunk that
  // held only one block was full and so not listed, hence the test before unlinking.
  if (c->live == 0) {
    if (c->listed)
      unlink(c);
    c->next = empty_;
    empty_ = c;
  } else if (!c->listed) {
    c->next = with_room_;
    if (with_room_)
      with_room_->prev = c;
    with_room_ = c;
    c->listed = true;
  }
  unlock();
#endif
}

// ------------------------------------------------------------ slot_writer

struct slot_writer::ring {
  struct slot {
    std::unique_ptr<char[]> data;
    std::size_t used = 0; // set when queued
    bool queued = false;  // the thread owns a queued slot until it clears this
  };

  ring(sink_fn s, void *c, std::size_t size, int count)
      : sink(s), context(c), slot_size(size), slots(static_cast<std::size_t>(count))
  {
    for (slot &sl : slots)
      sl.data = std::make_unique_for_overwrite<char[]>(slot_size);
  }

  // The body of the writer thread. It visits the slots in the same circular order in which the
  // caller fills them, so no separate queue is needed to keep the output in order.
  void run()
  {
    bool ok = true;
    for (std::size_t next = 0;; next = (next + 1) % slots.size()) {
      slot &cur = slots[next];
      {
        std::unique_lock lock(mutex);
        // A queued slot is taken even when stopping is set, so what was handed over before the
        // stop still gets processed.
        queued_cv.wait(lock, [&] { return cur.queued || stopping; });
        if (!cur.queued)
          return; // stopping, and everything handed over is written
      }
      // Called without the mutex, so the caller can go on filling other slots during a slow write.
      // After a failure the sink is not called again, but slots are still marked free, so that a
      // waiting caller wakes and finish can join.
      if (ok)
        ok = sink(context, cur.data.get(), cur.used);
      // errno belongs to this thread; it travels in error so that space and finish can set it in
      // the caller's.
      const int e = errno;
      {
        std::lock_guard lock(mutex);
        if (ok) {
          written += static_cast<wgint>(cur.used);
        } else if (!failed) {
          failed = true;
          error = e;
        }
        cur.used = 0;
        cur.queued = false;
      }
      written_cv.notify_one();
    }
  }

  const sink_fn sink;
  void *const context;
  const std::size_t slot_size;
  std::vector<slot> slots;
  // The caller's only: the slot being filled and the bytes in it.
  std::size_t fill = 0;
  std::size_t fill_used = 0;
  std::thread thread;
  bool finished = false;

  std::mutex mutex;
  std::condition_variable queued_cv;
  std::condition_variable written_cv;
  bool stopping = false;
  bool failed = false;
  int error = 0;
  wgint written = 0;
};

// Blocks signals on the calling thread for the object's lifetime and restores the old mask
// afterwards. A thread started meanwhile inherits the blocked mask, so signals sent to the process
// are handled by other threads.
signals_held::signals_held()
{
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_);
}

signals_held::~signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

slot_writer::slot_writer(sink_fn sink, void *context, std::size_t slot_size, int slot_count)
    : ring_(std::make_unique<ring>(sink, context, slot_size, slot_count))
{
  signals_held held;
  try {
    // The thread keeps a plain pointer to the ring. That holds because the destructor calls
    // finish, which joins the thread, before ring_ is destroyed.
    ring_->thread = std::thread([r = ring_.get()] { r->run(); });
  } catch (const std::system_error &) {
    // Without a thread nothing empties the slots, so a caller has to ask running() before using
    // the writer. Setting finished makes finish skip the join.
    ring_->finished = true; // nothing to stop
  }
}

slot_writer::~slot_writer() { (void)finish(); }

bool slot_writer::running() const { return ring_->thread.joinable(); }

// Returns the free part of the current slot, or null with errno set once the sink has failed. It
// waits when the writer thread has not yet released the next slot. The size is above 0, because
// commit hands a full slot over at once.
char *slot_writer::space(std::size_t *size)
{
  ring &r = *ring_;
  ring::slot &cur = r.slots[r.fill];
  std::unique_lock lock(r.mutex);
  if (r.fill_used == 0) // the slot may still be the thread's
    r.written_cv.wait(lock, [&] { return !cur.queued || r.failed; });
  if (r.failed) {
    errno = r.error;
    return nullptr;
  }
  *size = r.slot_size - r.fill_used;
  return cur.data.get() + r.fill_used;
}

// n must not exceed the size given by the last call of space.
void slot_writer::commit(std::size_t n)
{
  ring &r = *ring_;
  r.fill_used += n;
  if (r.fill_used == r.slot_size)
    hand_over();
}

// After queued is set the slot belongs to the thread. used is set under the same lock, so the
// thread sees the two together. An empty slot is not queued.
void slot_writer::hand_over()
{
  ring &r = *ring_;
  if (r.fill_used == 0)
    return;
  {
    std::lock_guard lock(r.mutex);
    r.slots[r.fill].used = r.fill_used;
    r.slots[r.fill].queued = true;
  }
  r.queued_cv.notify_one();
  r.fill_used = 0;
  r.fill = (r.fill + 1) % r.slots.size();
}

// With slots of 4 bytes, 10 bytes fill two slots and leave 2 in the third, which waits for more
// data or for finish. True therefore means copied, not written; a later failure shows up in failed
// or finish.
bool slot_writer::append(const char *data, std::size_t n)
{
  while (n > 0) {
    std::size_t room = 0;
    char *to = space(&room);
    if (!to)
      return false;
    const std::size_t take = std::min(n, room);
    std::memcpy(to, data, take);
    commit(take);
    data += take;
    n -= take;
  }
  return true;
}

bool slot_writer::failed()
{
  std::lock_guard lock(ring_->mutex);
  return ring_->failed;
}

// May be called again, as the destructor does; later calls just report the result. False comes
// with errno set to the sink's first error.
bool slot_writer::finish()
{
  ring &r = *ring_;
  if (!r.finished) {
    r.finished = true;
    // The last slot must be queued before stopping is set, or the thread could find nothing
    // queued, return and leave it unwritten.
    hand_over();
    {
      std::lock_guard lock(r.mutex);
      r.stopping = true;
    }
    r.queued_cv.notify_one();
    r.thread.join();
  }
  // Read without the mutex: the thread has been joined or was not started.
  if (r.failed)
    errno = r.error;
  return !r.failed;
}

// Counts what the sink has accepted, so it lags behind the bytes appended while the thread runs.
wgint slot_writer::written()
{
  std::lock_guard lock(ring_->mutex);
  return ring_->written;
}

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte
// there does not start one (overlong forms and surrogates are invalid).
std::size_t ascii::utf8_sequence_length(std::string_view text, std::size_t i)
{
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = b(0);
  // The first byte fixes the length. 0xC0 and 0xC1 could only begin overlong forms, and bytes
  // above 0xF4 would pass U+10FFFF, so they give 0, as do continuation bytes. i must be inside the
  // text.
  std::size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                                  : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || i + len > text.size())
    return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((b(k) & 0xc0) != 0x80)
      return 0;
  // Second bytes with a narrower range: after 0xE0 and 0xF0 low values are overlong, after 0xED
  // high ones are surrogates (ED A0 80 would be U+D800), and after 0xF4 high ones pass U+10FFFF.
  if ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) >= 0xa0) || (c == 0xf0 && b(1) < 0x90) ||
      (c == 0xf4 && b(1) >= 0x90))
    return 0;
  return len;
}

// Moves on by whole sequences, so a stray continuation byte or a cut-off end makes the text
// invalid. Empty text is valid.
bool ascii::valid_utf8_p(std::string_view text)
{
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

namespace {

// The directory part of file, "." when it has none.
std::string directory_of(const char *file)
{
  const char *slash = std::strrchr(file, '/');
  return slash ? std::string(file, static_cast<std::size_t>(slash - file + 1)) : std::string("./");
}

} // namespace

// Writes text to a new file in the directory of file and returns its name; the caller then has to
// rename or delete it. Being in the same directory, it can normally replace file by a rename
// within one file system. On failure it is deleted and errno tells why.
std::optional<std::string> write_temporary_beside(const char *file, std::string_view text)
{
  std::string name = directory_of(file) + ".kelm-convert-XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  // mkstemp creates the file for its owner alone, so the permission bits of the existing file are
  // copied, or 0644 used if there is none.
  mode_t mode = stat(file, &st) == 0 ? (st.st_mode & 07777) : 0644;
  bool ok = fchmod(fd, mode) == 0 && write_fully(fd, text.data(), text.size());
  int err = errno;
  // A close can report a write error that came late, so it counts as failure too, but it does not
  // replace an earlier error.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(name.c_str());
    errno = err;
    return std::nullopt;
  }
  return name;
}

// Creates an empty file and returns its name, leaving the caller to open and delete it. An unset
// or empty TMPDIR means "/tmp". The descriptor is closed on exec, so a program started by another
// thread in between does not inherit it.
std::optional<std::string> make_temporary_file(std::string_view prefix)
{
  const char *tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
  name.append(prefix).append("-XXXXXX");
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  close(fd);
  return name;
}
