// The machine-readable report of a run (--report=FILE): one JSON object per
// URL that was attempted, appended and flushed as soon as the URL ends, so
// that a pipeline can follow the file while the run goes on.
//   report_scope scope(url_text, referrer, depth);  // in the retrieval driver
//   if (url_report *r = report_current()) r->status = 404;  // protocol loops
//   scope.finish(result, local_file);
// Secrets never reach the report: URLs are written with the password
// hidden, and no header or body is ever recorded.
// Owner: the report file (report.cpp); shared by every worker, thread-safe:
// each line is written whole under the report's lock. The records being
// filled (report_current) and the failure notes belong to the thread whose
// retrieval they stand for.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits.h"
#include "kelm.h"
#include "ptimer.h"

// What is known of one URL while it is being retrieved.
struct url_report {
  std::string url;                      // as asked for, password hidden
  std::string final_url;                // after redirections
  std::vector<std::string> redirects;   // each location followed, in order
  std::string scheme;                   // "http", "https", "ftp"
  std::optional<int> status;            // last HTTP status or FTP reply code
  result_code result = RC_NONE;
  std::optional<std::string> local_file;
  wgint bytes = 0;                      // received in this run
  std::optional<wgint> size;            // the whole document's size
  std::optional<wgint> resumed_from;
  std::optional<int> segments;          // connections of a segmented transfer
  std::optional<std::string> content_type;
  std::optional<std::string> last_modified;
  int tries = 0;
  std::vector<int> retried_statuses;   // answers asked again by their status, in order
  std::time_t started = 0;
  ptimer timer;
  std::optional<std::string> skipped;   // why nothing was fetched
  std::optional<std::string> error;     // the message a person would have read
  std::optional<int> depth;             // recursive runs
  std::optional<std::string> referer;
  std::optional<std::string> warc_record_id;
  // Why the archived response's body is incomplete (its WARC-Truncated).
  std::optional<std::string> warc_truncated;
};

// Opens the report named by the report setting ("-" for standard output);
// true when there is none or it opened, false (told on standard error) when
// it cannot be opened. Called once at start-up, before any retrieval.
[[nodiscard]] bool report_open();
// Flushes and closes the report.
void report_close();

// The record of the URL being retrieved (the innermost one while a robots
// file is fetched for another), or null when no report is written.
[[nodiscard]] url_report *report_current();

// One URL's record, from the start of its retrieval to its JSON line.
class report_scope {
public:
  // url: the URL as given (its password is hidden here); referer and depth
  // only in recursive runs (depth < 0: none).
  report_scope(std::string_view url, const char *referer, int depth);
  ~report_scope(); // finishes with RC_NONE when finish was not called
  report_scope(const report_scope &) = delete;
  report_scope &operator=(const report_scope &) = delete;

  // Writes the line: the result, the saved file (null when nothing was saved).
  void finish(result_code result, const std::string *local_file);

private:
  bool active_ = false;
};

// A location the current URL was redirected to.
void report_redirect(std::string_view location);

// Records why nothing was fetched for the current URL ("not-modified",
// "already-there", ...).
void report_skipped(const char *why);
// Records the failure message for the current URL (the first one wins: later
// messages of the same failure, such as "Giving up.", add nothing).
void report_error(std::string_view message);
// Records the failure that ended the current URL's last try, in place of
// what earlier tries recorded.
void report_final_error(std::string_view message);
// A URL that was decided against without a request (rejected by the rules or
// by robots exclusion): a line of its own with the reason in skipped.
void report_not_fetched(std::string_view url, const char *why, const char *referer, int depth);

// The failure message of the URL being retrieved, kept whether or not a
// report is written (report_error fills it, first message first, and
// report_final_error replaces it), so that a failed URL can be told in one
// line under -nv. Scopes nest like the retrievals they stand for.
class failure_note_scope {
public:
  failure_note_scope();
  ~failure_note_scope();
  failure_note_scope(const failure_note_scope &) = delete;
  failure_note_scope &operator=(const failure_note_scope &) = delete;
};
// The current URL's failure was already told in a line naming the URL.
void failure_note_url_named();
// Under -nv (verbose off, not quiet): the line of a failed URL, naming it
// (url_text with its password hidden) and saying what failed; nothing for
// a success or when the failure was told with the URL already.
void log_url_failure(std::string_view url_text, result_code result);

// The JSON text of a record (one line, no newline); exposed for tests.
[[nodiscard]] std::string report_json(const url_report &r);
// text as a JSON string with its quotes. Bytes that are not valid UTF-8
// become the escapes \udc80 to \udcff (byte 0x80 to 0xff), the convention of
// Python's "surrogateescape", so the exact bytes can be recovered.
[[nodiscard]] std::string json_quote(std::string_view text);
// The lower-case name of a result code without its prefix ("ok",
// "bad_status", "connect_failed").
[[nodiscard]] const char *result_code_name(result_code code);
