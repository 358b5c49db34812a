// Retrieval engine. The lower half moves a document body from a connection
// into local files (exact length, to end of stream, or chunked), under the
// read time-out and the download rate limit, feeding the progress display.
// The upper half retrieves one URL to completion whatever its scheme:
// proxy choice, dispatch to the protocol loop, redirections, registration.
//   int res = fd_read_body(name, fd, fp, len, 0, &rd, &wr, &secs,
//                          body_exact, nullptr);
//   result_code rc = retrieve_url(u, text, &file, &newloc, nullptr, &dt,
//                                 false, iri, true);
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "docflags.h"
#include "exits.h"
#include "kelm.h"

struct url;
struct iri;

// fd_read_body flags.
enum body_read_flags : int {
  body_exact = 1,        // read exactly `length` bytes
  body_skip_restart = 2, // the first `start` bytes are counted, not written
  body_chunked = 4,      // chunked transfer encoding
};

// The failure codes of every function that moves a body between the
// network, a local file and the copy stream (the WARC scratch file): the
// body reader, write_data and the request senders of http-header.
inline constexpr int body_read_error = -1;       // the connection; errno tells (ETIMEDOUT: time-out)
inline constexpr int body_write_error = -2;      // the local file: writing it, or reading a body from it
inline constexpr int body_copy_write_error = -3; // the copy stream

// What fd_read_body reads and where it goes.
struct body_read_request {
  const char *file_name = ""; // shown by the progress display
  int fd = -1;
  FILE *out = nullptr;  // the local file; null: counted, not stored
  FILE *copy = nullptr; // the copy stream (the WARC record), also given the chunk framing lines
  wgint length = 0;     // bytes to read with body_exact, else the progress total (0 or less: unknown)
  wgint start = 0;      // offset where the local data begins
  int flags = 0;        // body_read_flags
};
struct body_read_result {
  // 0 or more when the body ended (the size of the last read), else a body
  // code above. A local write failure stays body_write_error to the end: it
  // is not a network error.
  int status = 0;
  wgint bytes_read = 0;    // from the network, also on failure
  wgint bytes_written = 0; // to out, also on failure
  double elapsed = 0;      // seconds spent
};
[[nodiscard]] body_read_result fd_read_body(const body_read_request &req);

// Writes data to out2 whole and data[skip..length) to out (either may be
// null), consuming *skip: the copy stream keeps what was received, the file
// skips what it already holds. Adds the bytes past the skip to *written. 0
// on success, body_write_error when out has an error, body_copy_write_error
// when out2 has one.
[[nodiscard]] int write_data(FILE *out, FILE *out2, const char *data, int length,
                             wgint *skip, wgint *written);

// A copy in memory of the document one retrieval saves, so that the
// crawler can scan it without reading the file back. The crawler owns it
// and hands it to retrieve_url; only the transactions of that call write
// into it, never a retrieval nested in it or made after it (a robots file
// fetched while a redirection is judged keeps its own bytes). The file that
// the HTTP client opens empty gets its bytes copied as write_data writes
// them; the copy counts only when the file was closed after a complete
// body, held no more than saved_copy_max bytes, and got nothing past
// write_data (a spliced or threaded body drops it).
inline constexpr std::size_t saved_copy_max = 1024 * 1024;
class saved_copy {
public:
  // The finished copy of the file name, or null; valid until the copy is
  // handed to the next retrieval.
  [[nodiscard]] const std::string *of(const std::string &name) const
  {
    return complete_ && name_ == name ? &data_ : nullptr;
  }

private:
  friend struct saved_copy_access; // the HTTP client's and body reader's hooks

  FILE *stream_ = nullptr; // the file being copied while it is open
  std::string name_;
  std::string data_; // its capacity is kept from one document to the next
  bool complete_ = false;
};

// Makes copy (null: none) the one that the transactions of the current
// retrieval fill, for the scope's lifetime; the enclosing retrieval's copy
// comes back afterwards. retrieve_url holds one for each call.
class saved_copy_scope {
public:
  explicit saved_copy_scope(saved_copy *copy);
  saved_copy_scope(const saved_copy_scope &) = delete;
  saved_copy_scope &operator=(const saved_copy_scope &) = delete;
  ~saved_copy_scope();

private:
  saved_copy *saved_;
};

// The HTTP client: file, named name, was opened; empty tells whether it
// starts empty and receives only the body.
void saved_copy_open(FILE *file, const std::string &name, bool empty);
// The HTTP client: file was closed; complete tells whether it holds the
// whole body.
void saved_copy_close(FILE *file, bool complete);

// Where a hunk ends: given the whole buffer (start), the newly peeked data
// and its length, the position just past the hunk's end within the peeked
// data, or null when the end is not there yet.
using hunk_terminator = const char *(*)(const char *start, const char *peeked, int peeklen);

// Reads up to and including the terminator's end without consuming anything
// beyond it (the rest stays in the connection). size_hint: initial buffer;
// max_size: bound on the hunk (a hunk that would exceed it fails with
// ENOMEM). nullopt on read error (errno set), on ENOMEM, or at end of stream
// before any data (errno 0). Data before an end of stream that came before
// the terminator is returned as it is.
[[nodiscard]] std::optional<std::string> fd_read_hunk(int fd, hunk_terminator terminator,
                                                      int size_hint, int max_size);

// No hunk is ever larger than this, whatever max_size asks for (0 or less
// included).
inline constexpr int fd_hunk_hard_limit = 1 << 20;

// Bounds of fd_read_line: a line is at most fd_line_max_size - 1 bytes.
inline constexpr int fd_line_initial_size = 128;
inline constexpr int fd_line_max_size = 4096;

// One line, line feed included; nullopt as for fd_read_hunk (ENOMEM for a
// line of fd_line_max_size bytes or more).
[[nodiscard]] std::optional<std::string> fd_read_line(int fd);

// Chunked framing, shared by the body reader and the skipper of unwanted
// bodies. The chunk size at the start of a chunk-size line (optional blanks,
// hexadecimal digits; extensions after them ignored), or nullopt for a line
// without digits or a size that does not fit.
[[nodiscard]] std::optional<wgint> parse_chunk_size(std::string_view line);
// Whether a framing line read by fd_read_line is empty (CRLF or LF alone).
[[nodiscard]] bool empty_line_p(const std::string &line);
// Most trailer lines read after the last chunk.
inline constexpr int max_trailer_lines = 100;

// The framing of a chunked body, read as the body is: the size line before
// each chunk, the line that ends it and, after the last chunk, the trailer
// up to its empty line (so that a kept-alive connection stays in step with
// the next response). Framing lines go to the copy stream when there is one.
//   chunk_decoder chunks(fd, copy);
//   while (chunks.open_chunk() == chunk_status::in_chunk) {
//     int n = fd_read(fd, buf, min(chunks.remaining(), sizeof buf), -1);
//     ... n <= 0: the body is cut short ...
//     if (chunks.consumed(n) != chunk_status::in_chunk) ... bad framing ...
//   }
enum class chunk_status {
  in_chunk,          // a chunk is open (or was closed properly): go on
  end,               // the last chunk and its trailer were read
  size_line_missing, // no size line could be read (errno tells)
  bad_size,          // a size line without a size
  trailer_cut_short, // the stream ended inside the trailer
  trailer_too_long,  // more than max_trailer_lines lines
  chunk_end_missing, // no line after a chunk could be read
  bad_chunk_end,     // a chunk followed by more than an empty line
  copy_failed,       // the copy stream could not be written
};
// Whether the status is a failure to read from the connection (errno set
// by the read) rather than a framing error or the copy stream.
[[nodiscard]] bool chunk_read_failure_p(chunk_status s);
// A short text for the debug log.
[[nodiscard]] const char *chunk_status_text(chunk_status s);

class chunk_decoder {
public:
  chunk_decoder(int fd, FILE *copy) : fd_(fd), copy_(copy) {}
  // Reads the next size line when no chunk is open; after the last chunk
  // reads the trailer and says end.
  [[nodiscard]] chunk_status open_chunk();
  // n bytes of the open chunk were read; after its last byte the line that
  // ends it is read.
  [[nodiscard]] chunk_status consumed(wgint n);
  // Bytes left in the open chunk, -1 between chunks.
  [[nodiscard]] wgint remaining() const { return remaining_; }

private:
  // One framing line, copied to the copy stream.
  [[nodiscard]] chunk_status read_line(std::string *line, chunk_status on_failure);
  [[nodiscard]] chunk_status read_trailer();

  int fd_;
  FILE *copy_;
  wgint remaining_ = -1;
};

// Rate of bytes over seconds in the unit it chooses; *unit (may be null)
// receives 0..3 (B, KB, MB, GB per second; with reportspeed b, Kb, Mb, Gb).
[[nodiscard]] double calc_rate(wgint bytes, double seconds, int *unit);

// The rate as text ("1.50 KB/s"); a static buffer overwritten by the next
// call.
[[nodiscard]] const char *retr_rate(wgint bytes, double seconds);

// Starts the download rate limiter afresh (fd_read_body does, per body).
void limit_bandwidth_reset();

// Retrieves the parsed url whose text as written is given_text. On return
// *file (may be null) holds the local file name, *new_location (may be null)
// the final URL after redirections or a charset fallback (nullopt when there
// was none), *flags (may be null) the document flags. referrer null means the
// referer setting. recursive goes to the FTP retrieval. iri (may be null)
// is updated. given_text null means the text of u. With
// record_status the result goes to inform_exit_status. copy (may be null)
// receives the saved document (see saved_copy). The settings record
// is left as it was.
[[nodiscard]] result_code retrieve_url(url *u, const char *given_text,
                                       std::optional<std::string> *file,
                                       std::optional<std::string> *new_location,
                                       const char *referrer, int *flags, bool recursive,
                                       iri *i, bool record_status, saved_copy *copy = nullptr);

// Retrieves every URL listed in file (a local name or a URL to download
// first); html: the file is HTML. *count (may be null) receives the number
// of entries taken. Returns the last retrieval's result, RC_QUOTA_EXCEEDED
// when the quota stopped it, RC_URL_INVALID for an unparsable URL name.
[[nodiscard]] result_code retrieve_from_file(const char *file, bool html, int *count);

// ---- The retry loops' shared steps
//
// HTTP's http_loop and FTP's retrieval loop are the same loop around their
// own transaction; the steps that are not a protocol's own are these:
//   for (int attempt = 1;; ++attempt) {
//     sleep_between_retrievals(attempt);
//     wgint start = retry_restart_offset({attempt, received, &name, false});
//     result_code rc = <one transaction from start>;
//     if (<retried failure>) { printwhat(attempt, opt.tries); continue; }
//     if (opt.timestamping && timestamp_compare(local_time, local_size,
//                                               remote_time, remote_size).current())
//       ... "not retrieving" (the messages are the protocol's own) ...
//     set_downloaded_file_time(&name, remote_time);   // with useservertimestamps
//     log_saved_file({tms, rate, &name, bytes, expected});
//     count_retrieved_file(bytes_read);
//   }

// What decides where an attempt continues from.
struct restart_request {
  int attempt = 1;                          // 1 for the first
  wgint received = 0;                       // bytes earlier attempts left in the file
  const std::string *local_name = nullptr;  // the file continue (-c) looks at, or null
  bool force_full = false;                  // continue only what this run received
};
// The restart offset: with force_full what earlier attempts received; else
// the startpos setting when set (what earlier attempts received once there
// is any); else with the continue setting the size of a regular local file;
// else from the second attempt on what earlier attempts received; else 0.
[[nodiscard]] wgint retry_restart_offset(const restart_request &r);

// The time-stamping comparison of a local copy with the server's document.
// A remote size of -1 (not announced) counts as the same size.
struct timestamp_comparison {
  bool remote_newer = false;
  bool same_size = true;
  // Nothing to fetch: the local copy is as new and as long.
  [[nodiscard]] bool current() const { return !remote_newer && same_size; }
};
[[nodiscard]] timestamp_comparison timestamp_compare(std::time_t local_time, wgint local_size,
                                                     std::time_t remote_time, wgint remote_size);

// Gives the downloaded file the server's time (touch): the local name or,
// with the outputdocument setting, that document when it is a regular file.
// Nothing for standard output, a missing name or remote_time -1.
void set_downloaded_file_time(const std::string *local_name, std::time_t remote_time);

// The result line of a saved file at log_detail: "TIME (RATE) - NAME saved
// [BYTES/EXPECTED]", or "written to stdout" for the output document "-";
// "/EXPECTED" only when expected is not -1.
struct saved_file {
  const char *time_stamp;
  const char *rate;
  const std::string *name;
  wgint bytes;
  wgint expected = -1;
};
void log_saved_file(const saved_file &f);

// One more document retrieved, bytes_read of it read from the network.
void count_retrieved_file(wgint bytes_read);

// Removes a retrieved file the deleteafter setting does not keep: a debug
// line naming the function `where` that removes it, "Removing NAME." at the
// detail level, then the removal (a failure is logged).
void delete_after_retrieval(const std::string &file, const char *where);

// The pause before attempt number `attempt` (1 for the first) under the wait,
// waitretry and randomwait settings; the first call of the run never waits.
// server_pause (the pause the server asked for before this retry) replaces
// what the settings would give.
void sleep_between_retrievals(int attempt, std::optional<double> server_pause = std::nullopt);

// "Giving up." when attempt equals tries, else "Retrying.", at log_detail.
void printwhat(int attempt, int tries);

// Shifts file_name.1 .. file_name.(N-1) up by one and renames file_name to
// file_name.1, N being the backups setting. Not for non-regular files.
void rotate_backups(const char *file_name);

// With no outputdocument, *local_file becomes default_name; with one, the
// output document's name when that is a regular file, else unchanged.
void set_local_file(std::optional<std::string> *local_file, const char *default_name);

// The proxy URL text for u (nullopt: none), from the proxy settings or the
// http_proxy / https_proxy / ftp_proxy environment, unless useproxy is off or
// the host matches noproxy.
[[nodiscard]] std::optional<std::string> getproxy(const url *u);

// Whether getproxy gives a proxy; false for null.
[[nodiscard]] bool url_uses_proxy(const url *u);

// Whether host ends in one of the list's entries (ASCII case ignored); an
// empty list matches nothing.
[[nodiscard]] bool no_proxy_match(const char *host, const std::vector<std::string> &list);

// True exactly once per run: the first time it is asked about a name with a
// URL scheme. False for null and names without a scheme.
[[nodiscard]] bool input_file_url(const char *name);
