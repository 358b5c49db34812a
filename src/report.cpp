/*
 * Builds one JSON line for each attempted or refused URL and appends it to a shared report
 * descriptor. A report_scope pushes a record on a stack local to the thread, the report_* calls
 * fill the innermost record, and finish pops it, settles its error and writes the line. The
 * descriptor, its failure flag and the set of refused URLs are shared by all threads, so writes
 * and set lookups take one lock. A second per-thread stack keeps the first failure message of each
 * URL even when no report is open, and log_url_failure reads it. report_open has to run before the
 * first scope, since a scope created without a descriptor stays inactive.
 */
#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "exits.h"
#include "hash.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

// The report file, shared by every retrieval: fd and owned are set at
// start-up and at the end, when no retrieval runs; the rest is reached
// with lock held.
struct report_file {
  // Negative means no report: scopes then create no record, report_current returns null and the
  // setters leave everything unchanged.
  int fd = -1;
  bool owned = false; // closed at the end (not standard output)
  std::mutex lock;
  // Set by the first failed write and not reset here; later lines are dropped without another
  // message.
  bool failed = false;
  string_set not_fetched; // URLs already reported as not fetched
};

report_file the_report;

// Records of the URLs this thread is retrieving, innermost last (a robots
// file fetched for a page nests in the page's retrieval, on its thread).
thread_local std::vector<std::unique_ptr<url_report>> open_reports;

// What failure_note_scope keeps for each URL being retrieved on this
// thread, innermost last.
struct failure_note {
  // Empty means no message yet, which is what lets the next report_error fill it.
  std::string text;
  bool url_named = false;
};
thread_local std::vector<failure_note> failure_notes;

// Every write of a record is one line in one write(2), under the report's
// lock, so that lines of retrievals side by side never mix and a run that
// is killed leaves only whole lines behind.
void write_line(const std::string &line)
{
  // Tested before the lock is taken, which relies on fd staying unchanged while retrievals run.
  if (the_report.fd < 0)
    return;
  // The newline joins the text before the write; written separately, it could be parted from its
  // line by another process appending to the same file.
  std::string out = line + "\n";
  const std::lock_guard<std::mutex> guard(the_report.lock);
  if (the_report.failed)
    return;
  if (!write_fully(the_report.fd, out.data(), out.size())) {
    logprintf(log_normal, _("Cannot write to the report: %s\n"), std::strerror(errno));
    // The run goes on after a lost report, so the failure has to reach the exit status here.
    inform_exit_status(RC_FILE_WRITE_FAILED);
    the_report.failed = true;
  }
}

// Whether url is met for the first time as a URL decided against.
bool first_not_fetched(std::string_view url_text)
{
  const std::lock_guard<std::mutex> guard(the_report.lock);
  return the_report.not_fetched.add(url_text);
}

// Appends exactly four hex digits, highest first: for 0xdce9 the shifts 12, 8, 4 and 0 give d, c,
// e and 9. Bits above the lowest sixteen would be lost, so code must not exceed 0xffff.
void append_unicode_escape(std::string &out, unsigned code)
{
  constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += digits[(code >> shift) & 15];
}

// Appends one member to an object under construction. out must already hold the opening brace,
// because a length of 1 is how the first member is recognised and spared its comma. json_value
// goes in as it is, so strings must have passed through json_quote.
void field(std::string &out, const char *name, const std::string &json_value)
{
  if (out.size() > 1)
    out += ',';
  out += json_quote(name);
  out += ':';
  out += json_value;
}

// An absent value becomes the bare word null, which stays distinct from the quoted string "null"
// and from an empty string.
std::string json_or_null(const std::optional<std::string> &s)
{
  return s ? json_quote(*s) : "null";
}

// A present zero is written as 0, so a depth of 0 differs from no depth.
template <typename T> std::string number_or_null(const std::optional<T> &n)
{
  return n ? std::to_string(*n) : "null";
}

std::string json_list(const std::vector<std::string> &items)
{
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ',';
    out += json_quote(items[i]);
  }
  return out + "]";
}

std::string json_numbers(const std::vector<int> &items)
{
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ',';
    out += std::to_string(items[i]);
  }
  return out + "]";
}

// RFC 3339 in UTC.
std::string utc_time(std::time_t t)
{
  struct tm tm {};
  char buf[32];
  // Both failures give a bare null, keeping the line valid JSON; a formatted time with a
  // four-digit year takes 20 characters and fits the buffer.
  if (!gmtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm))
    return "null";
  return json_quote(buf);
}

// Seconds with three decimals, independent of the locale's decimal point.
std::string seconds_text(double seconds)
{
  // Adding 0.5 before the truncating cast rounds non-negative times to the nearest millisecond:
  // 2.0456 becomes 2046.1, then 2046, and prints as 2.046. The zero padding matters for small
  // remainders: 50 ms prints as 0.050, not 0.50.
  long long ms = static_cast<long long>(seconds * 1000 + 0.5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
  return buf;
}

} // namespace

std::string json_quote(std::string_view text)
{
  std::string out = "\"";
  // A lower bound, as escapes lengthen the text: one control byte becomes six characters.
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t len = ascii::utf8_sequence_length(text, i);
    if (len == 0) {
      append_unicode_escape(out, 0xdc00u + static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    // Valid multi-byte characters are copied unescaped, so the line is UTF-8 rather than pure
    // ASCII.
    if (len > 1) {
      out.append(text.substr(i, len));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (ascii::is_control(c)) {
      append_unicode_escape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
    i += len;
  }
  return out + "\"";
}

const char *result_code_name(result_code code)
{
  // Without a default label, compilers can warn when a new result code has no name here.
  switch (code) {
  case RC_NONE: return "none";
  case RC_HOST_UNRESOLVED: return "host_unresolved";
  case RC_CONNECT_FAILED: return "connect_failed";
  case RC_TLS_CONNECT_FAILED: return "tls_connect_failed";
  case RC_CONNECT_FATAL: return "connect_fatal";
  case RC_REDIRECTED: return "redirected";
  case RC_FTP_OK: return "ftp_ok";
  case RC_FTP_LOGIN_INCORRECT: return "ftp_login_incorrect";
  case RC_FTP_LOGIN_REFUSED: return "ftp_login_refused";
  case RC_FTP_PORT_FAILED: return "ftp_port_failed";
  case RC_FTP_LOCAL_SOCKET_FAILED: return "ftp_local_socket_failed";
  case RC_FTP_NO_SUCH_FILE: return "ftp_no_such_file";
  case RC_FTP_TYPE_FAILED: return "ftp_type_failed";
  case RC_FTP_READ_FAILED: return "ftp_read_failed";
  case RC_FTP_SERVER_ERROR: return "ftp_server_error";
  case RC_FTP_TRANSFER_INTERRUPTED: return "ftp_transfer_interrupted";
  case RC_FTP_REST_FAILED: return "ftp_rest_failed";
  case RC_URL_INVALID: return "url_invalid";
  case RC_FILE_OPEN_FAILED: return "file_open_failed";
  case RC_FILE_EXISTS_EXCL: return "file_exists";
  case RC_FILE_WRITE_FAILED: return "file_write_failed";
  case RC_HTTP_NO_DATA: return "http_no_data";
  case RC_HTTP_HEAD_FAILED: return "http_head_failed";
  case RC_OK: return "ok";
  case RC_DEPTH_EXCEEDED: return "depth_exceeded";
  case RC_BAD_STATUS: return "bad_status";
  case RC_FTP_BAD_PASV_REPLY: return "ftp_bad_pasv_reply";
  case RC_FTP_PASV_UNSUPPORTED: return "ftp_pasv_unsupported";
  case RC_ALREADY_COMPLETE: return "already_complete";
  case RC_TRANSFER_FINISHED: return "transfer_finished";
  case RC_TRIES_EXHAUSTED: return "tries_exhausted";
  case RC_BODY_FILE_MISSING: return "body_file_missing";
  case RC_RANGE_MISMATCH: return "range_mismatch";
  case RC_NO_PATTERN_MATCH: return "no_pattern_match";
  case RC_PROXY_INVALID: return "proxy_invalid";
  case RC_AUTH_FAILED: return "auth_failed";
  case RC_QUOTA_EXCEEDED: return "quota_exceeded";
  case RC_NET_WRITE_FAILED: return "net_write_failed";
  case RC_TLS_INIT_FAILED: return "tls_init_failed";
  case RC_CERT_INVALID: return "cert_invalid";
  case RC_UNLINK_FAILED: return "unlink_failed";
  // Shares its name with RC_REDIRECTED, so a name in the report does not always identify one code.
  case RC_REDIRECTED_KEEP_METHOD: return "redirected";
  case RC_CLOSE_FAILED: return "close_failed";
  case RC_AUTH_ATTR_MISSING: return "auth_attr_missing";
  case RC_AUTH_ATTR_UNSUPPORTED: return "auth_attr_unsupported";
  case RC_WARC_WRITE_FAILED: return "warc_write_failed";
  case RC_WARC_TEMP_OPEN_FAILED: return "warc_temp_open_failed";
  case RC_WARC_TEMP_WRITE_FAILED: return "warc_temp_write_failed";
  case RC_HTTP_FRAMING_INVALID: return "http_framing_invalid";
  case RC_INTERRUPTED: return "interrupted";
  case RC_CONTENT_DECODING_FAILED: return "content_decoding_failed";
  }
  // Reached by a value that matches no case above.
  return "unknown";
}

std::string report_json(const url_report &r)
{
  // RC_NONE, used for refused URLs and unfinished scopes, counts as success without consulting
  // get_status_for_err; an unknown category is folded into the generic failure.
  int category = r.result == RC_NONE ? ES_SUCCESS : get_status_for_err(r.result);
  if (category == ES_UNKNOWN)
    category = ES_GENERIC;
  std::string out = "{";
  field(out, "url", json_quote(r.url));
  // Without a recorded final URL the requested one is repeated, so readers always find a string
  // here.
  field(out, "final_url", json_quote(r.final_url.empty() ? r.url : r.final_url));
  field(out, "redirects", json_list(r.redirects));
  field(out, "scheme", json_quote(r.scheme));
  field(out, "status", number_or_null(r.status));
  field(out, "result", json_quote(result_code_name(r.result)));
  field(out, "exit_category", std::to_string(category));
  field(out, "local_file", json_or_null(r.local_file));
  field(out, "bytes", std::to_string(r.bytes));
  field(out, "size", number_or_null(r.size));
  field(out, "resumed_from", number_or_null(r.resumed_from));
  // Only a segmented transfer has the field: other lines stay as they were.
  if (r.segments)
    field(out, "segments", std::to_string(*r.segments));
  field(out, "content_type", json_or_null(r.content_type));
  field(out, "last_modified", json_or_null(r.last_modified));
  field(out, "tries", std::to_string(r.tries));
  field(out, "retried_statuses", json_numbers(r.retried_statuses));
  field(out, "started", utc_time(r.started));
  field(out, "elapsed_s", seconds_text(r.timer.read()));
  field(out, "skipped", json_or_null(r.skipped));
  field(out, "error", json_or_null(r.error));
  field(out, "depth", number_or_null(r.depth));
  // The referer is stored as given, so its password has to be hidden here, unlike url, which the
  // scope's constructor already passed through shown_url.
  field(out, "referer", r.referer ? json_quote(shown_url(*r.referer)) : "null");
  field(out, "warc_record_id", json_or_null(r.warc_record_id));
  field(out, "warc_truncated", json_or_null(r.warc_truncated));
  return out + "}";
}

bool report_open()
{
  if (!opt.report)
    return true;
  if (*opt.report == "-") {
    // owned stays false, so report_close leaves standard output open for the rest of the program.
    the_report.fd = STDOUT_FILENO;
    return true;
  }
  // A name the user gave: opened as the shell would open it for ">>".
  the_report.fd = open(opt.report->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (the_report.fd < 0) {
    fprintf(stderr, _("%s: cannot open the report %s: %s\n"), exec_name, quote(*opt.report),
            std::strerror(errno));
    return false;
  }
  the_report.owned = true;
  return true;
}

void report_close()
{
  if (the_report.owned && the_report.fd >= 0)
    close(the_report.fd);
  the_report.fd = -1;
  the_report.owned = false;
  // The stack is thread-local, so this empties the calling thread's records and no other's.
  open_reports.clear();
}

// The pointer stays valid while nested scopes come and go, since the stack holds owning pointers
// and not the records themselves; it dangles once its own scope finishes.
url_report *report_current()
{
  return open_reports.empty() ? nullptr : open_reports.back().get();
}

report_scope::report_scope(std::string_view url_text, const char *referer, int depth)
{
  if (the_report.fd < 0)
    return;
  auto r = std::make_unique<url_report>();
  r->url = shown_url(url_text);
  std::size_t colon = url_text.find(':');
  r->scheme = colon == std::string_view::npos ? "" : std::string(url_text.substr(0, colon));
  for (char &c : r->scheme)
    c = ascii::to_lower(c);
  if (referer)
    r->referer = referer;
  // Depth 0 is a real level and is recorded; a negative one leaves the field null.
  if (depth >= 0)
    r->depth = depth;
  r->started = std::time(nullptr);
  open_reports.push_back(std::move(r));
  active_ = true;
}

report_scope::~report_scope()
{
  // Covers early returns and exceptions in the retrieval, which would otherwise leave a stale
  // record on top of the stack.
  if (active_)
    finish(RC_NONE, nullptr);
}

void report_scope::finish(result_code result, const std::string *local_file)
{
  if (!active_)
    return;
  // Cleared first, so a second call or the destructor writes no second line.
  active_ = false;
  // Takes whatever record is innermost, so scopes must finish in the reverse order of their
  // creation.
  std::unique_ptr<url_report> r = std::move(open_reports.back());
  open_reports.pop_back();
  // The result settles the error: success erases it, an interruption replaces it with the signal's
  // name, and other failures fall back on the code's name, such as "connect_failed", if no message
  // was recorded and the URL was not skipped.
  r->result = result;
  // A failure that a later try got past is no failure of the URL.
  if (result == RC_OK)
    r->error.reset();
  else if (result == RC_INTERRUPTED)
    r->error = concat_strings(interrupt_signal_name(), " ", _("received: stopped."));
  else if (!r->error && !r->skipped && result != RC_NONE)
    r->error = result_code_name(result);
  // A skipped URL saved nothing in this run, whatever file it stands for.
  if (local_file && !local_file->empty() && !r->skipped)
    r->local_file = *local_file;
  // Measured before report_json reads the timer for elapsed_s.
  r->timer.measure();
  write_line(report_json(*r));
}

void report_skipped(const char *why)
{
  if (url_report *r = report_current())
    r->skipped = why;
}

void report_error(std::string_view message)
{
  // Comes before the record is looked up, because the note must be kept even without a report. A
  // message of pure white space leaves the text empty, so a later one can still fill it.
  if (!failure_notes.empty() && failure_notes.back().text.empty())
    failure_notes.back().text = std::string(ascii::trim(message));
  url_report *r = report_current();
  if (!r || r->error)
    return;
  std::string_view text = ascii::trim(message);
  if (!text.empty())
    r->error = std::string(text);
}

// Clearing both stores first is what gets the new message past the first-one-wins tests in
// report_error. If the new message is blank, the earlier one is gone all the same.
void report_final_error(std::string_view message)
{
  if (url_report *r = report_current())
    r->error.reset();
  if (!failure_notes.empty())
    failure_notes.back().text.clear();
  report_error(message);
}

void report_not_fetched(std::string_view url_text, const char *why, const char *referer, int depth)
{
  // A link met on many pages is decided against once.
  if (the_report.fd < 0 || !first_not_fetched(url_text))
    return;
  // This short-lived record sits on top of that of any page being retrieved, so report_skipped
  // marks the refused link and the page's record is untouched.
  report_scope scope(url_text, referer, depth);
  report_skipped(why);
  scope.finish(RC_NONE, nullptr);
}

void report_redirect(std::string_view location)
{
  if (url_report *r = report_current())
    r->redirects.push_back(shown_url(location));
}

// Pushes an empty note, so a nested retrieval neither sees nor overwrites the message of the outer
// one.
failure_note_scope::failure_note_scope()
{
  failure_notes.emplace_back();
}

failure_note_scope::~failure_note_scope()
{
  failure_notes.pop_back();
}

void failure_note_url_named()
{
  if (!failure_notes.empty())
    failure_notes.back().url_named = true;
}

// Has to run while the URL's failure_note_scope is alive; otherwise it reads the enclosing URL's
// note, or none.
void log_url_failure(std::string_view url_text, result_code result)
{
  if (opt.verbose > 0 || opt.quiet || result == RC_NONE || result == RC_QUOTA_EXCEEDED ||
      get_status_for_err(result) == ES_SUCCESS)
    return;
  const failure_note *note = failure_notes.empty() ? nullptr : &failure_notes.back();
  if (note && note->url_named)
    return;
  // With no message kept, the line falls back on the code's name, such as "auth_failed".
  const std::string why = note && !note->text.empty() ? note->text : result_code_name(result);
  logprintf(log_terse, "%s URL: %s: %s\n", datetime_str(std::time(nullptr)),
            shown_url(url_text).c_str(), escnonprint(why.c_str()));
}
