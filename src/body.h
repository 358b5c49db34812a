// Body layer: moves a document body from a connection into local files
// (exact length, to end of stream, or chunked), under the read time-out and
// the download rate limit, feeding the progress display; reads hunks and
// lines of protocol text; decodes chunked framing.
// Each body is read by one thread with state of its own: its rate limiter
// too (one per transfer), the saved copy its request carries, and the read
// batching of connect.h is per thread.
//   body_read_result r = fd_read_body({name, fd, fp, nullptr, len, 0, body_exact});
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "decode.h"
#include "kelm.h"
#include "ptimer.h"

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
inline constexpr int body_decode_error = -4;     // the content decoder; the result's decode tells

class saved_copy;

// What fd_read_body reads and where it goes.
struct body_read_request {
  const char *file_name = ""; // shown by the progress display
  int fd = -1;
  FILE *out = nullptr;  // the local file; null: counted, not stored
  FILE *copy = nullptr; // the copy stream (the WARC record), also given the chunk framing lines
  wgint length = 0;     // bytes to read with body_exact, else the progress total (0 or less: unknown)
  wgint start = 0;      // offset where the local data begins
  int flags = 0;        // body_read_flags
  // Decodes the body's content coding between the wire (counted, shown,
  // copied whole to the copy stream) and the local file; null: none.
  content_decoder *decoder = nullptr;
  // With a decoder: the file gets the bytes as they came, only the saved
  // copy (the crawler's) the decoded document.
  bool decode_for_saved_copy_only = false;
  // Receives what out gets, within its own bound, when it is copying out
  // (see saved_copy); null: no copy.
  saved_copy *saved = nullptr;
  wgint limit = -1;     // bytes read at most, the rest left in the connection; -1: no bound
};
struct body_read_result {
  // 0 or more when the body ended (the size of the last read), else a body
  // code above. A local write failure stays body_write_error to the end: it
  // is not a network error.
  int status = 0;
  wgint bytes_read = 0;    // from the network, also on failure
  wgint bytes_written = 0; // to out, also on failure
  double elapsed = 0;      // seconds spent
  decode_status decode = decode_status::ok; // why a body_decode_error
  bool cut = false;        // reading stopped at the limit, not at the body's end
};
[[nodiscard]] body_read_result fd_read_body(const body_read_request &req);

// Writes data to out2 whole and data[skip..length) to out (either may be
// null), consuming *skip: the copy stream keeps what was received, the file
// skips what it already holds. Adds the bytes past the skip to *written.
// saved (may be null) gets what out gets when it is copying out. 0 on
// success, body_write_error when out has an error, body_copy_write_error
// when out2 has one.
[[nodiscard]] int write_data(FILE *out, FILE *out2, const char *data, int length,
                             wgint *skip, wgint *written, saved_copy *saved = nullptr);

// A copy in memory of the document one retrieval saves, so that the
// crawler can scan it without reading the file back. The crawler asks
// retrieve for it; the driver owns it for the call and hands it down to
// the HTTP client, which names the file it copies (open) and puts it in
// the body requests it builds. Nothing else reaches it: a retrieval nested
// in the call (a robots file fetched while a redirection is judged) has a
// copy of its own or none. The file that the HTTP client opens empty gets
// its bytes copied as write_data writes them; the copy counts only when the
// file was closed after a complete body, held no more than the copy's bound
// (saved_copy_max unless given), and got nothing past write_data (a spliced
// or threaded body drops it).
inline constexpr std::size_t saved_copy_max = 1024 * 1024;
class saved_copy {
public:
  explicit saved_copy(std::size_t max = saved_copy_max) : max_(max) {}

  // The finished copy of the file name, or null; valid until the copy
  // copies the next file.
  [[nodiscard]] const std::string *of(const std::string &name) const
  {
    return complete_ && name_ == name ? &data_ : nullptr;
  }
  // The finished copy of the file name moved out, or nullopt.
  [[nodiscard]] std::optional<std::string> take(const std::string &name)
  {
    if (!of(name))
      return std::nullopt;
    complete_ = false;
    return std::move(data_);
  }

  // The HTTP client: file, named name, was opened; empty tells whether it
  // starts empty and receives only the body (only then is it copied).
  void open(FILE *file, const std::string &name, bool empty);
  // The HTTP client: file was closed; complete tells whether it holds the
  // whole body.
  void close(FILE *file, bool complete);

private:
  friend struct saved_copy_access; // the body reader's hooks

  std::size_t max_;
  FILE *stream_ = nullptr; // the file being copied while it is open
  std::string name_;
  std::string data_; // its capacity is kept from one document to the next
  bool complete_ = false;
};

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

// The download rate limit (the limitrate setting) of one transfer: after
// each read, sleeps while the bytes read so far run ahead of the rate.
// fd_read_body makes one per body. Thread-safe, so that the parts of one
// download read on several threads could share one: the lock is never
// held across the sleep.
class rate_limiter {
public:
  explicit rate_limiter(wgint rate);
  rate_limiter(const rate_limiter &) = delete;
  rate_limiter &operator=(const rate_limiter &) = delete;
  // Counts bytes just read; sleeps when the transfer is ahead of the rate.
  void account(wgint bytes);

private:
  std::mutex lock_;
  const wgint rate_;
  ptimer clock_;
  wgint pending_bytes_ = 0;
  double window_start_ = 0;
  double sleep_correction_ = 0;
};
