// Segmented transfer of one file: its missing byte ranges fetched at once
// over several connections, each written in place into the one local file,
// with work stealing (a connection that runs out of work takes the upper
// half of the largest range still open), one rate limit over the sum, and
// a journal beside the file that lets -c continue every range.
//
// The protocol side (HTTP, FTP) gives a factory of fetchers; each worker
// thread owns one fetcher, and with it its own connection. Fetchers touch
// no state of the run: they get everything from the caller's job record
// and hand bytes to the sink, which is the only way into the shared table.
//   segment_job job{...};
//   job.make_fetcher = [&] { return std::make_unique<my_fetcher>(...); };
//   segment_outcome out = segments_run(job);
//
// Owner: segments_run owns the range table of one file for the length of
// the call; it is shared by that call's workers and thread-safe (each
// access takes the table's lock). The main thread alone logs, drives the
// progress display and writes the journal.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm.h"

// A byte range [start, end) of the file.
struct segment_range {
  wgint start = 0;
  wgint end = 0;
  friend bool operator==(const segment_range &, const segment_range &) = default;
};

// ---- The journal ----

// What the journal beside a file keeps: the document it belongs to and the
// ranges still missing. Written whole (temporary file and rename) so that a
// kill at any moment leaves the old or the new one; the ranges it lists
// are never smaller than what is really missing.
struct segment_journal {
  wgint length = 0;
  std::string validator; // "etag VALUE" or "last-modified VALUE"
  std::vector<segment_range> missing;
};
// Bounds on a journal read from disk.
inline constexpr std::size_t segment_journal_max_ranges = 4096;
inline constexpr std::size_t segment_journal_max_line = 4096;

// The journal's name for a local file: the name with ".kelm-segments".
[[nodiscard]] std::string segment_journal_name(std::string_view file);
// The journal text and its parser (nullopt: not a journal, or out of
// bounds: ranges reversed, overlapping or past the length).
[[nodiscard]] std::string segment_journal_format(const segment_journal &j);
[[nodiscard]] std::optional<segment_journal> segment_journal_parse(std::string_view text);
// Whether the journal of file exists.
[[nodiscard]] bool segment_journal_exists(const std::string &file);
// Reads the journal of file; nullopt when it is missing or unreadable.
[[nodiscard]] std::optional<segment_journal> segment_journal_read(const std::string &file);
// Replaces the journal of file atomically; false (errno set) on failure.
[[nodiscard]] bool segment_journal_write(const std::string &file, const segment_journal &j);
// Removes the journal of file, if any.
void segment_journal_remove(const std::string &file);

// ---- The range table ----

// Ranges are never split below this: a stolen half is at least this long,
// so that a steal (which costs a new request and drops what the victim's
// connection already had in flight) pays.
inline constexpr wgint segment_steal_min = 4 * 1024 * 1024;
// The first request of a segmented transfer asks for this many bytes: a
// smaller document comes whole in its answer, a larger one tells its
// length and validator, and the rest follows in ranges. It is read while
// the other connections are made, and is about as long as a fast link
// carries in their two round trips.
inline constexpr wgint segment_probe_size = 1024 * 1024;
// A fresh file is cut into ranges no shorter than this.
inline constexpr wgint segment_split_min = 64 * 1024;

// The missing ranges of one file and who works on each. Thread-safe.
class segment_table {
public:
  // missing: ranges to fetch, split into up to `pieces` parts of at least
  // segment_split_min bytes (the parts are cut from the largest ranges).
  segment_table(std::vector<segment_range> missing, int pieces, wgint steal_min);

  // Adds range as one claimed by worker `who`; returns its index.
  [[nodiscard]] std::size_t add_claimed(const segment_range &range, int who);

  // A range for worker `who`: an unclaimed one (the largest), else the
  // upper half of the largest claimed range whose unreserved rest is at
  // least twice the steal minimum; nullopt when nothing is left to take.
  // Returns the claimed range's index in *index.
  [[nodiscard]] std::optional<segment_range> claim(int who, std::size_t *index);
  // Before writing n bytes at the range's position: how many of them are
  // still the range's (its end may have moved down by a steal). The bytes
  // are reserved; commit() them once written.
  [[nodiscard]] std::size_t reserve(std::size_t index, wgint position, std::size_t n);
  // The reserved bytes from position on are in the file.
  void commit(std::size_t index, wgint position, std::size_t n);
  // The range's worker stops (after a failure): the rest is free again.
  void release(std::size_t index);
  // The current end of a range.
  [[nodiscard]] wgint end_of(std::size_t index) const;
  // The ranges still missing, merged and sorted (for the journal).
  [[nodiscard]] std::vector<segment_range> missing() const;
  // Bytes still missing.
  [[nodiscard]] wgint missing_bytes() const;
  // Steals and initial ranges so far, for the debug log: (start, end) pairs
  // given out since the last call.
  [[nodiscard]] std::vector<segment_range> take_new_claims();

private:
  struct slot {
    wgint written;  // bytes before this are in the file
    wgint reserved; // bytes before this are being written
    wgint end;
    int worker = -1; // -1: unclaimed
  };
  mutable std::mutex lock_;
  std::vector<slot> slots_;
  std::vector<segment_range> new_claims_;
  wgint steal_min_;
};

// ---- Fetchers ----

// Where a fetcher puts the bytes of its range.
class segment_sink {
public:
  virtual ~segment_sink() = default;
  // n bytes at the fetcher's current position (the range's start plus what
  // was delivered). false: stop reading, the range is done (its end moved
  // down to what was delivered) or the file cannot be written.
  [[nodiscard]] virtual bool deliver(const char *data, std::size_t n) = 0;
  // The range's end as it is now (a steal lowers it): read no further.
  [[nodiscard]] virtual wgint end() const = 0;
  // Rate limit: waits as long as the run's limit asks for n more bytes, and
  // says how many bytes the next read should ask for at most.
  [[nodiscard]] virtual std::size_t read_size(std::size_t buffer) const = 0;
};

enum class segment_fetch_status {
  done,     // the range was delivered up to the sink's end
  failed,   // the connection failed (the rest of the range is free again)
  refused,  // the server answered with another document or without ranges
  stopped,  // the sink said stop before the end: a write failure or interrupt
};
struct segment_fetch_result {
  segment_fetch_status status = segment_fetch_status::failed;
  std::string error; // why, for failed and refused
};

// One worker's access to the server. A fetcher may keep its connection
// from one range to the next (when the last range ended where asked).
class segment_fetcher {
public:
  virtual ~segment_fetcher() = default;
  [[nodiscard]] virtual segment_fetch_result fetch(const segment_range &range,
                                                   segment_sink &sink) = 0;
};
using segment_fetcher_factory = std::function<std::unique_ptr<segment_fetcher>()>;

// Reads the bytes of range from the stream fd (the body of an answer that
// started at range.start) into sink, up to the sink's end; *whole tells
// whether it ended where the range did (the stream is then at its end).
[[nodiscard]] segment_fetch_result segment_read_stream(int fd, const segment_range &range,
                                                       segment_sink &sink, bool *whole);

// ---- A run ----

// Reads a range on the calling (main) thread: the body of the first
// answer, already on its way while the workers connect.
using segment_first_reader = std::function<segment_fetch_result(const segment_range &range,
                                                                segment_sink &sink)>;

struct segment_job {
  std::string file_name;   // the local file (the journal is beside it)
  int fd = -1;             // open for writing at offsets (not O_APPEND)
  segment_journal journal; // length, validator, the ranges still missing
  // A range of journal.missing that the first answer brings (empty: none),
  // read by first_reader once the workers have started; a failure leaves
  // it to them.
  segment_range first;
  segment_first_reader first_reader;
  int connections = 1;
  wgint rate_limit = 0; // bytes per second for the sum of all ranges; 0: none
  segment_fetcher_factory make_fetcher;
};

enum class segment_status {
  complete,    // every byte written; the journal removed
  incomplete,  // failures left ranges missing; the journal lists them
  refused,     // the server changed the document or ignored a range
  interrupted, // a signal asked the run to stop; the journal lists the rest
  write_failed,
  journal_failed,
};
struct segment_outcome {
  segment_status status = segment_status::incomplete;
  wgint bytes_read = 0; // body bytes received over all connections
  double seconds = 0;
  int connections_used = 0;
  bool first_whole = false; // the first range was read to its end
  int write_errno = 0;
  std::string error; // the last failure of a connection
};

// Fetches the job's missing ranges. Runs its workers on std::jthreads and
// returns when they have all ended.
[[nodiscard]] segment_outcome segments_run(const segment_job &job);
