// Message output: level filtering, the log and copy streams, the ring of
// recent lines replayed on redirection, and the escaping helpers.
#include "log.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <langinfo.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "exits.h"
#include "kelm.h"
#include "utils.h"

namespace {

// Owner: this module. The streams, the kept lines and the flush state are
// written under log_mutex, by the main thread and by each worker's block as
// it ends; recursive, so that a message written while writing (a failed
// write told) does not lock itself out.
std::recursive_mutex log_mutex;
// The run's status line (log_status_line) while one is shown, drawn last
// on the stream; a block written meanwhile goes above it.
std::string status_line;

// This thread's open block (see log_block), or null: its messages are
// collected there and written whole when it ends.
thread_local std::string *open_block = nullptr;

// The log stream: null before log_init and after log_close (standard error
// is used meanwhile); owned_logfp holds it when it is a file of ours.
FILE *logfp = nullptr;
file_ptr owned_logfp;
FILE *warclogfp = nullptr;

// The log file's name for the write-failure report (empty: standard error).
std::string log_name;
bool log_write_failed = false;

// Read by every writer before it takes the lock (to skip formatting).
std::atomic<bool> inhibit_logging{false};
bool flush_log_p = true;
bool needs_flushing = false;
// Read from the signal handler, hence atomic.
std::atomic<bool> save_context_p{false};

enum redirect_state : int { redirect_none = 0, redirect_requested = 1, redirect_done = 2 };
std::atomic<int> redirect_request{redirect_none};
std::atomic<const char *> redirect_request_signal_name{nullptr};

// One kept line: short lines live in the fixed buffer so that a terminal
// session does not allocate per line; longer ones on the heap.
struct saved_line {
  enum class where { empty, fixed, heap };
  std::array<char, log_line_static_size + 1> static_text{};
  std::size_t static_length = 0;
  std::string heap_text;
  where holds = where::empty;

  const char *content() const {
    switch (holds) {
    case where::fixed:
      return static_text.data();
    case where::heap:
      return heap_text.c_str();
    case where::empty:
      break;
    }
    return nullptr;
  }

  void set_fixed(std::string_view text) {
    std::memcpy(static_text.data(), text.data(), text.size());
    static_text[text.size()] = '\0';
    static_length = text.size();
    holds = where::fixed;
  }

  void clear() {
    std::string().swap(heap_text);
    static_text[0] = '\0';
    static_length = 0;
    holds = where::empty;
  }
};

std::array<saved_line, log_saved_lines> log_lines;
int log_line_current = -1;
bool trailing_line = false;

void saved_append_1(std::string_view piece) {
  if (piece.empty())
    return;
  if (trailing_line) {
    saved_line &ln = log_lines[log_line_current];
    if (ln.holds == saved_line::where::heap) {
      ln.heap_text.append(piece);
    } else if (ln.static_length + piece.size() <= log_line_static_size) {
      std::memcpy(ln.static_text.data() + ln.static_length, piece.data(), piece.size());
      ln.static_length += piece.size();
      ln.static_text[ln.static_length] = '\0';
    } else {
      std::string joined;
      joined.reserve(ln.static_length + piece.size());
      joined.append(ln.static_text.data(), ln.static_length).append(piece);
      ln.clear();
      ln.heap_text = std::move(joined);
      ln.holds = saved_line::where::heap;
    }
  } else {
    if (log_line_current == -1)
      log_line_current = 0;
    saved_line &ln = log_lines[log_line_current];
    ln.clear();
    if (piece.size() <= log_line_static_size) {
      ln.set_fixed(piece);
    } else {
      ln.heap_text.assign(piece);
      ln.holds = saved_line::where::heap;
    }
  }
  trailing_line = piece.back() != '\n';
  if (!trailing_line)
    log_line_current = (log_line_current + 1) % log_saved_lines;
}

// Cuts the text after each newline so every piece ends at most one line.
void saved_append(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    saved_append_1(text.substr(0, len));
    text.remove_prefix(len);
  }
}

void saved_clear() {
  for (saved_line &ln : log_lines)
    ln.clear();
  log_line_current = -1;
  trailing_line = false;
}

FILE *get_log_fp() {
  if (inhibit_logging)
    return nullptr;
  return logfp ? logfp : stderr;
}

void redirect_output() {
  const char *signal_name = redirect_request_signal_name.load();
  if (!signal_name)
    signal_name = "Signal";
  std::string chosen;
  file_ptr created = unique_create("kelm-log", false, &chosen);
  if (created) {
    owned_logfp = std::move(created);
    logfp = owned_logfp.get();
    std::fprintf(stderr, _("\n%s received, redirecting output to %s.\n"), signal_name,
                 quote(chosen));
    log_dump_context();
  } else {
    int saved_errno = errno;
    std::fprintf(stderr, _("\n%s received.\n"), signal_name);
    std::fprintf(stderr, _("%s: %s; disabling logging.\n"),
                 chosen.empty() ? "kelm-log" : chosen.c_str(),
                 std::strerror(saved_errno));
    inhibit_logging = true;
  }
  save_context_p = false;
}

void check_redirect_output() {
  int expected = redirect_requested;
  if (redirect_request.compare_exchange_strong(expected, redirect_done))
    redirect_output();
}

// constinit: the settings may hand their addresses over before this file's
// dynamic initialization.
constinit log_level_settings levels;

int verbose_setting() { return levels.verbose ? *levels.verbose : -1; }
bool quiet_setting() { return levels.quiet && *levels.quiet; }

bool level_enabled(int level) {
  switch (level) {
  case log_detail:
    return verbose_setting() != 0;
  case log_normal:
    return !quiet_setting();
  case log_terse:
    return verbose_setting() == 0 && !quiet_setting();
  case log_progress:
    return levels.show_progress && *levels.show_progress;
  default:
    return true;
  }
}

// The first failed write to the log is told on standard error, once, and
// counts as a file write failure; the run goes on. A broken pipe is not
// told: it ends the run where it is met.
void note_log_error(FILE *fp, int err) {
  if (log_write_failed || !fp || !std::ferror(fp) || err == EPIPE)
    return;
  log_write_failed = true;
  if (fp != stderr)
    std::fprintf(stderr, _("%s: cannot write to the log %s (%s).\n"), exec_name ? exec_name : "kelm",
                 quote(log_name), std::strerror(err != 0 ? err : EIO));
  inform_exit_status(RC_FILE_WRITE_FAILED);
}

// Flushes per message or marks pending output; true when flushing the log
// stream itself failed with a broken pipe.
bool finish_message(FILE *fp) {
  bool broken_pipe = false;
  if (flush_log_p) {
    errno = 0;
    if (fp && std::fflush(fp) == EOF && errno == EPIPE)
      broken_pipe = true;
    note_log_error(fp, errno);
    if (warclogfp)
      std::fflush(warclogfp);
    needs_flushing = false;
  } else {
    needs_flushing = true;
  }
  return broken_pipe;
}

// A message is first formatted into this much stack space.
constexpr std::size_t log_format_initial_size = 128;
// vsnprintf errors that persist (an unencodable wide string, a result over
// INT_MAX) do not go away with more room: stop doubling after this many.
constexpr int log_format_error_retries = 4;

// Formats one message onto the end of out.
void append_formatted(std::string &out, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0)
    return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(n) + 1);
  va_copy(copy, args);
  std::vsnprintf(out.data() + start, static_cast<std::size_t>(n) + 1, format, copy);
  va_end(copy);
  out.resize(start + static_cast<std::size_t>(n));
}

// Writes a finished block whole, as one message; true when the write to
// the log stream failed with a broken pipe.
bool write_block(const std::string &text) {
  std::lock_guard lock(log_mutex);
  check_redirect_output();
  FILE *fp = get_log_fp();
  if (!fp || text.empty())
    return false;
  if (!status_line.empty())
    std::fprintf(fp, "\r%*s\r", static_cast<int>(status_line.size()), "");
  errno = 0;
  bool broken_pipe = std::fputs(text.c_str(), fp) == EOF && errno == EPIPE;
  if (!status_line.empty())
    std::fprintf(fp, "\r%s", status_line.c_str());
  if (warclogfp)
    std::fputs(text.c_str(), warclogfp);
  if (save_context_p)
    saved_append(text);
  if (finish_message(fp))
    broken_pipe = true;
  return broken_pipe;
}

// Formats and writes one message; true when the write to the log stream
// failed with a broken pipe.
bool log_vprintf_internal(const char *format, va_list args) {
  if (open_block) {
    append_formatted(*open_block, format, args);
    return false;
  }
  std::lock_guard lock(log_mutex);
  check_redirect_output();
  FILE *fp = get_log_fp();
  if (!fp)
    return false;
  bool broken_pipe = false;
  errno = 0;
  if (!save_context_p && !warclogfp) {
    if (std::vfprintf(fp, format, args) < 0 && errno == EPIPE)
      broken_pipe = true;
  } else {
    std::array<char, log_format_initial_size> small;
    std::vector<char> big;
    char *buf = small.data();
    std::size_t size = small.size();
    int errors = 0;
    for (;;) {
      va_list copy;
      va_copy(copy, args);
      int n = std::vsnprintf(buf, size, format, copy);
      va_end(copy);
      if (n < 0) {
        if (++errors > log_format_error_retries)
          return false;
        size *= 2;
      } else if (static_cast<std::size_t>(n) >= size) {
        size = static_cast<std::size_t>(n) + 1;
      } else {
        break;
      }
      big.assign(size, '\0');
      buf = big.data();
    }
    if (save_context_p)
      saved_append(buf);
    errno = 0;
    if (std::fputs(buf, fp) == EOF && errno == EPIPE)
      broken_pipe = true;
    if (warclogfp)
      std::fputs(buf, warclogfp);
  }
  errno = 0;
  if (finish_message(fp))
    broken_pipe = true;
  return broken_pipe;
}

// Keeps the caller's errno across a logging call: messages are often
// printed between a failing call and the caller's look at errno.
class errno_keeper {
public:
  errno_keeper() : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;

private:
  int saved_;
};

// Escaping helpers hand out results from a ring of three buffers, one ring
// per thread.
constexpr std::size_t escape_ring_size = 3;
thread_local std::array<std::string, escape_ring_size> escape_ring;
thread_local std::size_t escape_ring_next = 0;

std::string &next_ring_buffer() {
  std::string &buf = escape_ring[escape_ring_next];
  escape_ring_next = (escape_ring_next + 1) % escape_ring_size;
  buf.clear();
  return buf;
}

bool ascii_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void append_c_escape(std::string &out, unsigned char c) {
  switch (c) {
  case '\a':
    out += "\\a";
    return;
  case '\b':
    out += "\\b";
    return;
  case '\f':
    out += "\\f";
    return;
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\v':
    out += "\\v";
    return;
  default:
    break;
  }
  out += '\\';
  out += static_cast<char>('0' + ((c >> 6) & 7));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

// C-style escaping of non-printable characters as the current locale sees
// them (printable multibyte characters stay), backslashes doubled. Returns
// false when nothing needed escaping.
bool c_escape(std::string_view text, std::string &out) {
  bool changed = false;
  bool multibyte = MB_CUR_MAX > 1;
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || !multibyte) {
      if (c == '\\') {
        out += "\\\\";
        changed = true;
      } else if (c < 0x80 ? ascii_printable(c) : std::isprint(c) != 0) {
        out += static_cast<char>(c);
      } else {
        append_c_escape(out, c);
        changed = true;
      }
      ++i;
      continue;
    }
    wchar_t wc;
    std::size_t r = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2) || r == 0) {
      append_c_escape(out, c);
      changed = true;
      state = std::mbstate_t{};
      ++i;
      continue;
    }
    if (std::iswprint(static_cast<wint_t>(wc))) {
      out.append(text.data() + i, r);
    } else {
      for (std::size_t k = 0; k < r; ++k)
        append_c_escape(out, static_cast<unsigned char>(text[i + k]));
      changed = true;
    }
    i += r;
  }
  return changed;
}

bool utf8_locale_p() {
  const char *codeset = nl_langinfo(CODESET);
  if (!codeset)
    return false;
  return ascii::equal_nocase(codeset, "UTF-8") || ascii::equal_nocase(codeset, "UTF8");
}

// The catalogue keys of the quotation marks are the ASCII forms "`" and
// "'"; a translation that differs from its key is the locale's mark.
const char *quotation_mark(const char *translated, const char *msgid, const char *utf8_mark) {
  if (std::strcmp(translated, msgid) != 0)
    return translated;
  return utf8_locale_p() ? utf8_mark : "'";
}

// One set per thread, like the escaping ring.
constexpr std::size_t quote_slots = 8;
thread_local std::array<std::string, quote_slots> quote_buffers;

} // namespace

void log_take_level_settings(const log_level_settings &settings) { levels = settings; }

void log_init(const char *file, bool append) {
  std::lock_guard lock(log_mutex);
  inhibit_logging = false;
  save_context_p = false;
  redirect_request = redirect_none;
  saved_clear();
  if (file) {
    FILE *fp = std::fopen(file, append ? "a" : "w");
    if (!fp) {
      std::fprintf(stderr, _("%s: %s: %s\n"), exec_name, file, std::strerror(errno));
      std::exit(1);
    }
    owned_logfp.reset(fp);
    logfp = fp;
    log_name = file;
  } else {
    owned_logfp.reset();
    log_name.clear();
    logfp = stderr;
    if (isatty(fileno(stderr)))
      save_context_p = true;
  }
}

namespace {

// A redirection asked for by a signal happens at the next message, written
// or not; a worker's block does it when it is written.
void redirect_if_asked() {
  if (open_block)
    return;
  std::lock_guard lock(log_mutex);
  check_redirect_output();
}

} // namespace

void logputs(log_options level, const char *text) {
  errno_keeper keep;
  redirect_if_asked();
  if (!level_enabled(level) || inhibit_logging)
    return;
  if (open_block) {
    open_block->append(text);
    return;
  }
  std::lock_guard lock(log_mutex);
  check_redirect_output();
  FILE *fp = get_log_fp();
  if (!fp)
    return;
  std::fputs(text, fp);
  if (warclogfp)
    std::fputs(text, warclogfp);
  if (save_context_p)
    saved_append(text);
  (void)finish_message(fp);
}

void logprintf(log_options level, const char *format, ...) {
  errno_keeper keep;
  redirect_if_asked();
  if (inhibit_logging || !level_enabled(level))
    return;
  va_list args;
  va_start(args, format);
  bool broken_pipe = log_vprintf_internal(format, args);
  va_end(args);
  // Only our own write counts: an EPIPE left over from a socket must not
  // end the run.
  if (broken_pipe)
    std::exit(1);
}

bool debug_p() { return levels.debug && *levels.debug; }

void debug_logprintf(const char *format, ...) {
  if (!debug_p())
    return;
  errno_keeper keep;
  redirect_if_asked();
  if (inhibit_logging)
    return;
  va_list args;
  va_start(args, format);
  (void)log_vprintf_internal(format, args);
  va_end(args);
}

void logflush() {
  errno_keeper keep;
  std::lock_guard lock(log_mutex);
  FILE *fp = get_log_fp();
  errno = 0;
  if (fp && std::fflush(fp) == EOF)
    note_log_error(fp, errno);
  if (warclogfp)
    std::fflush(warclogfp);
  needs_flushing = false;
}

void log_set_flush(bool flush) {
  // A block is written whole, flushed once.
  if (open_block)
    return;
  std::lock_guard lock(log_mutex);
  if (flush == flush_log_p)
    return;
  if (flush && needs_flushing)
    logflush();
  flush_log_p = flush;
}

bool log_set_save_context(bool save) { return save_context_p.exchange(save); }

void log_set_warc_log_fp(FILE *stream) {
  std::lock_guard lock(log_mutex);
  warclogfp = stream;
}

void log_close() {
  logflush();
  std::lock_guard lock(log_mutex);
  owned_logfp.reset();
  logfp = nullptr;
  inhibit_logging = true;
  save_context_p = false;
  saved_clear();
}

void log_request_redirect_output(const char *signal_name) {
  if (redirect_request.load() == redirect_none && save_context_p.load())
    redirect_request = redirect_requested;
  redirect_request_signal_name = signal_name;
}

void log_dump_context() {
  std::lock_guard lock(log_mutex);
  // Only into a log stream that was set up, never the stand-in standard
  // error of the time before log_init.
  FILE *fp = inhibit_logging ? nullptr : logfp;
  if (!fp || log_line_current == -1)
    return;
  int start = log_line_current;
  if (trailing_line)
    start = (start + 1) % log_saved_lines;
  int i = start;
  do {
    if (const char *text = log_lines[i].content()) {
      std::fputs(text, fp);
      if (warclogfp)
        std::fputs(text, warclogfp);
    }
    i = (i + 1) % log_saved_lines;
  } while (i != log_line_current);
  if (trailing_line) {
    if (const char *text = log_lines[log_line_current].content()) {
      std::fputs(text, fp);
      if (warclogfp)
        std::fputs(text, warclogfp);
    }
  }
  std::fflush(fp);
  if (warclogfp)
    std::fflush(warclogfp);
}

const char *log_saved_line(int slot, bool *on_heap) {
  if (slot < 0 || slot >= log_saved_lines)
    return nullptr;
  const saved_line &ln = log_lines[slot];
  if (on_heap)
    *on_heap = ln.holds == saved_line::where::heap;
  return ln.content();
}

const char *escnonprint_uri(const char *text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  std::size_t nonprint = 0;
  std::size_t len = 0;
  for (; p[len]; ++len)
    if (!ascii_printable(p[len]))
      ++nonprint;
  if (nonprint == 0)
    return text;
  std::string &out = next_ring_buffer();
  out.reserve(len + 2 * nonprint);
  for (std::size_t i = 0; i < len; ++i) {
    if (ascii_printable(p[i])) {
      out += static_cast<char>(p[i]);
    } else {
      ascii::append_percent_escape(out, static_cast<char>(p[i]));
    }
  }
  return out.c_str();
}

const char *escnonprint(const char *text) {
  std::string &out = next_ring_buffer();
  if (!c_escape(text, out))
    return text;
  return out.c_str();
}

const char *quote_n(int slot, std::string_view text) {
  std::string &out = quote_buffers[static_cast<unsigned>(slot) % quote_slots];
  out.clear();
  out += quotation_mark(_("`"), "`", "\xe2\x80\x98");
  (void)c_escape(text, out);
  out += quotation_mark(_("'"), "'", "\xe2\x80\x99");
  return out.c_str();
}

const char *quote(std::string_view text) { return quote_n(0, text); }

// ---------------------------------------------------------------------------
// Secrets

namespace {

// "HTTP-Passwd" and "http_passwd" both name httppasswd.
std::string command_key(std::string_view command)
{
  std::string key;
  for (char c : command)
    if (c != '-' && c != '_')
      key += ascii::to_lower(c);
  return key;
}

bool key_in(std::string_view key, std::initializer_list<std::string_view> names)
{
  for (std::string_view n : names)
    if (key == n)
      return true;
  return false;
}

} // namespace

bool secret_setting_p(std::string_view command)
{
  return key_in(command_key(command),
                {"password", "httppassword", "httppasswd", "ftppassword", "ftppasswd", "passwd",
                 "proxypassword", "proxypasswd", "postdata", "bodydata"});
}

bool credential_header_p(std::string_view name)
{
  return ascii::equal_nocase(name, "Authorization") ||
         ascii::equal_nocase(name, "Proxy-Authorization");
}

bool secret_header_p(std::string_view name)
{
  return credential_header_p(name) || ascii::equal_nocase(name, "Cookie") ||
         ascii::equal_nocase(name, "Set-Cookie");
}

std::string mask_url_password(std::string_view text)
{
  std::size_t scheme_end = text.find("://");
  std::size_t begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  if (scheme_end == std::string_view::npos && text.starts_with("//"))
    begin = 2; // a network-path reference: "//user:pw@host/"
  std::size_t end = text.find_first_of("/?#", begin);
  std::string_view authority =
      text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  // The last "@" ends the user information; the first ":" ends the user.
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at)
    return std::string(text);
  std::string out(text.substr(0, begin + colon + 1));
  out += secret_mask;
  out += text.substr(begin + at);
  return out;
}

std::string mask_header_line(std::string_view line)
{
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !secret_header_p(ascii::trim(line.substr(0, colon))))
    return std::string(line);
  return std::string(line.substr(0, colon + 1)) + " " + secret_mask;
}

namespace {

// "a=1; b=2" -> "a=*****; b=*****"; with first_only the attributes after
// the first pair (a Set-Cookie's Path, Domain...) stay readable.
std::string mask_pairs(std::string_view value, bool first_only)
{
  std::string out;
  bool first = true;
  while (!value.empty()) {
    std::size_t semi = value.find(';');
    std::string_view pair = value.substr(0, semi);
    std::size_t eq = pair.find('=');
    if ((first || !first_only) && eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1));
      out.append(secret_mask);
    } else {
      out.append(pair);
    }
    first = false;
    if (semi == std::string_view::npos)
      break;
    out += ';';
    value.remove_prefix(semi + 1);
  }
  return out;
}

} // namespace

std::string mask_cookie_values(std::string_view head)
{
  std::string out;
  out.reserve(head.size());
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1);
    head.remove_prefix(line.size());
    std::size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    const bool set = ascii::equal_nocase(name, "Set-Cookie");
    if (!set && !ascii::equal_nocase(name, "Cookie")) {
      out.append(line);
      continue;
    }
    std::string_view rest = line.substr(colon + 1);
    std::size_t end = rest.find_last_not_of("\r\n");
    std::string_view value = rest.substr(0, end == std::string_view::npos ? 0 : end + 1);
    out.append(line.substr(0, colon + 1));
    out.append(mask_pairs(value, set));
    out.append(rest.substr(value.size()));
  }
  return out;
}

std::string mask_setting(std::string_view command, std::string_view value)
{
  if (secret_setting_p(command))
    return secret_mask;
  std::string key = command_key(command);
  if (key == "header")
    return mask_header_line(value);
  // A proxy may be given without a scheme ("user:pw@proxy:3128").
  if (key_in(key, {"httpproxy", "httpsproxy", "ftpproxy"}) ||
      value.find("://") != std::string_view::npos)
    return mask_url_password(value);
  return std::string(value);
}

std::string aprintf(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // Only this call's failure may count as lack of memory.
  errno = 0;
  int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    if (errno == ENOMEM)
      memfatal("aprintf", -3);
    return format;
  }
  std::string text;
  try {
    text.resize(static_cast<std::size_t>(needed));
  } catch (const std::bad_alloc &) {
    va_end(again);
    memfatal("aprintf", -3);
  }
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

void memfatal(const char *context, long size)
{
  // The saved-line ring would itself allocate.
  log_set_save_context(false);
  const char *name = exec_name ? exec_name : "kelm";
  if (size == -3)
    logprintf(log_unconditional, _("%s: %s: Failed to allocate enough memory; memory exhausted.\n"),
              name, context);
  else
    logprintf(log_unconditional, _("%s: %s: Failed to allocate %ld bytes; memory exhausted.\n"),
              name, context, size);
  std::exit(1);
}

void memfatal_new_handler()
{
  memfatal("new", -3);
}

void log_status_line(const std::string &text, bool last) {
  errno_keeper keep;
  if (!level_enabled(log_progress) || inhibit_logging)
    return;
  std::lock_guard lock(log_mutex);
  FILE *fp = get_log_fp();
  if (!fp)
    return;
  // Drawn over in place: neither kept for a redirection nor archived.
  std::fprintf(fp, "\r%s%s", text.c_str(), last ? "\n" : "");
  std::fflush(fp);
  status_line = last ? std::string() : text;
}

log_block::log_block()
{
  if (!open_block) {
    open_block = &text_;
    owner_ = true;
  }
}

log_block::~log_block()
{
  if (!owner_)
    return;
  open_block = nullptr;
  errno_keeper keep;
  if (write_block(text_))
    std::exit(1);
}
