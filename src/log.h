// All user-visible output goes through here: messages filtered by level,
// written to the log stream (standard error or a log file), copied to the
// WARC log stream, and remembered while the log is a terminal so that a
// SIGHUP/SIGUSR1 can move the output into "kelm-log" with the last lines.
//   logprintf(log_normal, _("Saving to: %s\n"), quote(name));
// Texts are built with aprintf, which cannot fail; lack of memory ends the
// program through memfatal, with a last message to the log.
//
// Secrets are masked here, once, for every place that echoes a command line,
// a setting or a header line (the settings trace, the recorded command line,
// the WARC arguments record): a secret becomes secret_mask.
//   mask_setting("http_password", "pw")        -> "*****"
//   mask_setting("postdata", "a=1")            -> "*****"
//   mask_setting("header", "Cookie: a=1")      -> "Cookie: *****"
//   mask_setting("httpproxy", "u:pw@p:3128")   -> "u:*****@p:3128"
//   mask_url_password("http://u:pw@h/")        -> "http://u:*****@h/"
//   mask_header_line("Authorization: Basic x") -> "Authorization: *****"
//
// Owner: this module, of the log streams and the kept lines; shared by
// every worker, thread-safe: each write takes the log's lock, and a
// worker's messages are collected per thread in its log_block.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>


enum log_options {
  log_detail = 0,        // printed with verbose on (the default)
  log_normal = 1,        // printed unless quiet
  log_terse = 2,         // printed in -nv mode only
  log_unconditional = 3, // always
  log_progress = 4,      // printed when showprogress is on
};

// Opens the log: a file (appended to or truncated), or standard error when
// file is null; with standard error on a terminal the last lines are kept
// for a later redirection. Starts the log afresh (ring emptied, logging on).
// Exits with status 1 when the file cannot be opened.
void log_init(const char *file, bool append);

// The settings that choose which levels are written, read where the
// settings record keeps them so that a change made there counts at once.
// The settings hand their addresses over as they are created; a null field
// means its default (verbose undecided, not quiet, no progress, no debug).
struct log_level_settings {
  const int *verbose = nullptr;
  const bool *quiet = nullptr;
  const bool *show_progress = nullptr;
  const bool *debug = nullptr;
};
void log_take_level_settings(const log_level_settings &settings);

void logputs(log_options level, const char *text);
void logprintf(log_options level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Printed only with the debug setting, without level filtering.
void debug_logprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

void logflush();
void log_set_flush(bool flush);
// Returns the previous value.
bool log_set_save_context(bool save);
// Installs (or with null removes) the stream that receives a copy of every
// message; borrowed, the caller closes it.
void log_set_warc_log_fp(FILE *stream);
void log_close();

// The messages one task on a worker writes (a URL's "--date--  URL" line
// to its result line), collected while the block lives and written whole
// when it ends, so that two URLs' lines never interleave. A block inside
// a block adds nothing: the outer one writes. Where no block is open (the
// main thread, a run one URL at a time) messages are written at once.
//   { log_block block; retrieve(...); }   // on a worker
class log_block {
public:
  log_block();
  ~log_block();
  log_block(const log_block &) = delete;
  log_block &operator=(const log_block &) = delete;

private:
  std::string text_;
  bool owner_ = false;
};

// The run's one status line at log_progress (the progress of URLs side by
// side): drawn over in place with "\r", kept below the blocks written
// meanwhile, and ended with a newline when last. Written at once, even
// from within a block.
void log_status_line(const std::string &text, bool last);

// Signal-safe: only records that output should move to a log file. The
// name must be a string literal (or otherwise outlive the run).
void log_request_redirect_output(const char *signal_name);

// Lines kept while the log is a terminal; a line up to log_line_static_size
// characters stays in its slot's fixed buffer, a longer one on the heap.
inline constexpr int log_saved_lines = 24;
inline constexpr std::size_t log_line_static_size = 128;

// Writes the kept lines, oldest first (an unfinished line last), to the log
// and copy streams. Nothing without a log stream or with no line kept.
void log_dump_context();

// The kept line in ring slot (0 to log_saved_lines - 1), null when empty;
// on_heap (optional) tells where it lives. Borrowed until the next message.
const char *log_saved_line(int slot, bool *on_heap);

// Non-printable characters as "%XX"; the result lives in a ring of three
// buffers, valid until three further calls. Printable text comes back as is.
const char *escnonprint_uri(const char *text);
// Non-printable characters as C escapes, for server text in messages; same
// ring lifetime as escnonprint_uri.
const char *escnonprint(const char *text);

// The text between the locale's quotation marks with non-printable
// characters escaped. quote() is valid until its next call; quote_n(n, ...)
// uses an independent buffer per slot n (0 to 7).
const char *quote(std::string_view text);
const char *quote_n(int slot, std::string_view text);

// ---- secrets

// Whether the whole value of the setting is a secret: the passwords and the
// request bodies (which often carry credentials). command is any spelling of
// a command name ("http_password", "HTTP-Passwd", "httppasswd").
[[nodiscard]] bool secret_setting_p(std::string_view command);
// Whether the header carries a credential: Authorization and
// Proxy-Authorization (name compared without regard to case).
[[nodiscard]] bool credential_header_p(std::string_view name);
// Whether the header carries a credential or a cookie: the credential
// headers, Cookie and Set-Cookie.
[[nodiscard]] bool secret_header_p(std::string_view name);
// The password of "user:password@" in the authority of a URL (with or
// without a scheme) replaced by secret_mask; other text comes back as it is.
[[nodiscard]] std::string mask_url_password(std::string_view text);
// A header line "Name: value" whose name passes secret_header_p keeps only
// "Name: " followed by secret_mask; other lines come back as they are.
[[nodiscard]] std::string mask_header_line(std::string_view line);
// A message head (or one line of it) as it may be echoed: the values of its
// "Cookie" and "Set-Cookie" lines replaced by secret_mask, cookie names and
// Set-Cookie attributes kept; everything else copied unchanged.
//   mask_cookie_values("Set-Cookie: sid=x; Path=/") -> "Set-Cookie: sid=*****; Path=/"
[[nodiscard]] std::string mask_cookie_values(std::string_view head);
// The value of a setting as it may be echoed: secret settings wholly masked,
// header lines by mask_header_line, proxy settings and URL values by
// mask_url_password. Unknown commands still get URL passwords masked.
[[nodiscard]] std::string mask_setting(std::string_view command, std::string_view value);

// Whether the debug setting is on.
[[nodiscard]] bool debug_p();

// Debug trace: DEBUGP(("Setting %s\n", name)); evaluated only with -d.
#define DEBUGP(args)          \
  do {                        \
    if (debug_p())            \
      debug_logprintf args;   \
  } while (0)

// printf into a new string. It cannot fail: a formatting failure other than
// lack of memory (a wide character the locale cannot encode) gives the format
// itself, so that a message keeps its words; lack of memory ends the program
// through memfatal.
[[nodiscard]] std::string aprintf(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Prints "<program>: <context>: Failed to allocate <size> bytes; memory
// exhausted." (size -3: "...allocate enough memory...") and exits with 1.
[[noreturn]] void memfatal(const char *context, long size);
// For std::set_new_handler: a failed C++ allocation takes the same path.
[[noreturn]] void memfatal_new_handler();
