// HTTP retrieval: one exchange (gethttp: request, proxies and tunnels,
// authentication challenges, status interpretation, saving the body) and the
// per-URL retry loop around it (http_loop: attempts, resumption,
// time-stamping, spider verdicts, the per-file result lines).
//   std::string newloc, file;
//   document_flags doc;
//   result_code rc = http_loop(u, orig, &newloc, &file, nullptr, doc, proxy, i, false,
//                              request_body_from_settings(), settings_retrieval_mode());
//   if (rc == RC_OK && doc.html) ...
// The message layer (request/response heads, header values, the kept-alive
// connection) lives in http-header.h, the answers to challenges in
// http-auth.h.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "docflags.h"
#include "exits.h"
#include "init.h"
#include "kelm.h"
#include "utils.h"

struct url;
struct iri;
class saved_copy;

// The method and body a request goes out with. The retrieval driver takes
// them from the settings (request_body_from_settings) and drops them after
// a redirection that turns the request into a GET. The texts are borrowed
// from the settings record.
struct request_body {
  const std::string *method = nullptr; // null: GET
  const std::string *data = nullptr;   // the body's text, or
  const std::string *file = nullptr;   // the name of the file holding it
};
// The method, bodydata and bodyfile settings.
[[nodiscard]] request_body request_body_from_settings();

// Per-file record, owned by http_loop across attempts and filled by each
// gethttp call. Texts are nullopt when absent.
struct http_fetch_state {
  wgint received_length = 0;  // bytes of the document present locally
  wgint expected_length = -1; // full length as announced, -1 unknown
  wgint restart_offset = 0;   // offset this attempt asks to continue from
  int read_result = -1;       // body reader result; -1 before any body
  std::optional<std::string> read_error_text;
  std::optional<std::string> new_location; // "Location"
  std::optional<std::string> last_modified; // "Last-Modified"
  std::optional<std::string> error_text;    // reason phrase or "(no description)"
  std::optional<std::string> retry_after;   // "Retry-After" of the answer or the proxy's
  int status_code = 0;
  std::optional<std::string> status_message;
  wgint bytes_read = 0;        // read from the network in this attempt
  double download_seconds = 0; // spent reading the body
  const char *referring_url = nullptr; // borrowed; "Referer" value
  request_body body;                   // none: a plain GET
  std::optional<std::string> local_name;
  // local_name before the loop gave it the extension (".html", ".css") that
  // -E gave an earlier run's copy; nullopt when it gave none.
  std::optional<std::string> unextended_name;
  bool name_checked = false;       // existence of local_name examined
  // A numbered name chosen for local_name, kept from the retrievals beside
  // this one until the file is made.
  name_claim local_name_claim;
  bool timestamp_compared = false; // time-stamping comparison done
  std::optional<std::string> compare_file_name;
  wgint compare_file_size = 0;
  std::time_t compare_file_time = 0;
  // Credentials from the settings are sent only to this URL's scheme, host
  // and port (the URL as the user gave it, or the crawl's start URL); null
  // means the fetched URL.
  const url *origin_url = nullptr;
  bool after_downgrade = false; // redirected from https to http: no credentials over http
  int file_errno = 0; // errno of a failed open, write or unlink of local_name
  // After a HEAD answered 500/501 the GET head is judged before its body:
  // with verdict_pending set, a body the time-stamping or spider verdict
  // does not want is left unread and body_skipped set.
  bool verdict_pending = false;
  bool body_skipped = false;
  // Backups are rotated once per URL and never before appending: a retry
  // or -c continues the file, which must stay where it is.
  bool backups_rotated = false;
  bool spider_temporary = false; // local_name is a spider's temporary file
  retrieval_mode mode; // time-stamping and spider for this URL
  // The caller's bound on the body (-1: none) and whether it cut the body
  // short; a cut body leaves the rest unread, so its connection is closed.
  wgint max_body = -1;
  bool body_cut = false;
  saved_copy *saved = nullptr; // the caller's in-memory copy of the file; null: none
  // Segmented transfer (segments.h): refused once the server ignored a
  // range or changed the document (the rest of the URL's attempts are one
  // stream); resume when the journal beside local_name is continued; the
  // attempt asks for the next one to be a single stream from the start,
  // costing no try; the connections the transfer used.
  bool segments_refused = false;
  bool segments_resume = false;
  bool segments_fallback = false;
  int segments_used = 0;
};


// What the driver asks of one HTTP retrieval beyond the settings.
struct http_limits {
  wgint max_body = -1; // body bytes read at most, the rest left unread; -1: all
  // The only origin that gets the credentials of the settings; null: the
  // URL before its redirections.
  const url *credentials_origin = nullptr;
  // Receives a copy of the saved document (see saved_copy); null: none.
  saved_copy *saved = nullptr;
};

// What the driver learns of the last answer.
struct http_answer {
  int last_status = 0;   // 0 when none came
  bool body_cut = false; // cut at http_limits::max_body
};

// One HTTP exchange for u (see the file comment). proxy may be null; i may
// be null. attempt is 1-based. Returns RC_TRANSFER_FINISHED after a normal
// exchange (the loop then judges the state), RC_ALREADY_COMPLETE,
// RC_REDIRECTED(_KEEP_METHOD), or a failure code.
[[nodiscard]] result_code gethttp(const url &u, http_fetch_state &hs, document_flags &doc,
                                  const url *proxy, iri *i, int attempt);

// Retrieves one HTTP(S) URL with retries. original_url is the URL before
// redirections (names the local file unless trustservernames). newloc is
// cleared, then receives the last "Location" value when one came. local_file
// may be null; it is cleared, then receives the local name on RC_OK. referer
// may be null. doc is cleared, then filled. proxy and i may be null. after_downgrade
// says that the redirections went from https to plain http: then no
// credentials of any source go out over plain http. Every request goes out
// with body's method and body (HEAD requests aside). mode: time-stamping
// and spider for this URL. limits bound the body and name the credentials'
// origin; answer (may be null) receives the last status and whether the
// body was cut; a cut body counts as complete.
[[nodiscard]] result_code http_loop(const url *u, const url *original_url, std::string *newloc,
                                    std::string *local_file, const char *referer,
                                    document_flags &doc,
                                    const url *proxy, iri *i, bool after_downgrade,
                                    const request_body &body, const retrieval_mode &mode,
                                    const http_limits &limits = {},
                                    http_answer *answer = nullptr);

// End of run: drops the kept-alive connection and the remembered Basic
// hosts.
void http_cleanup();

// Appends ext (".html" or ".css") to hs.local_name unless it already ends so
// (".htm" also counts for ".html"); in numbered-names mode avoids existing
// names with ".N" before ext. Sets doc.added_ext when it appended.
void ensure_extension(http_fetch_state &hs, std::string_view ext, document_flags &doc);

// Reports an existing file that is not fetched again ("File %s already
// there; not retrieving."), sets doc.retrieved, and doc.html for an
// HTML suffix.
void get_file_flags(std::string_view file_name, document_flags &doc);

// "scheme://host:port" of u, the key credentials are bound to.
[[nodiscard]] std::string http_origin_key(const url &u);

// ---- Retry-loop decisions (pure; exposed for tests) ----

enum class http_loop_action {
  retry,         // retry notice, next attempt
  report_return, // print the code's message (below), return the code
  return_code,   // return the code, already reported
  redirect,      // return the redirection (or RC_BAD_STATUS without Location)
  already_done,  // return RC_OK
  finished,      // judge the completed exchange
};
[[nodiscard]] http_loop_action http_loop_action_for(result_code rc);

// The message of a report_return code, with one "%s %s" pair for
// RC_FILE_OPEN_FAILED/RC_FILE_WRITE_FAILED/RC_UNLINK_FAILED (name, error);
// untranslated catalogue key, null for other codes.
[[nodiscard]] const char *http_loop_failure_message(result_code rc);

// Whether a first, HEAD-only attempt precedes the real request.
[[nodiscard]] bool http_send_head_first(bool spider, bool contentdisposition, bool alwaysrest,
                                        bool timestamping, bool local_file_exists);
