// The state of one run that the protocol clients, the crawler, the WARC
// writer and the program entry share: the counters behind the summary line
// and the quota, and the single output document. The program entry owns the
// record; every module reaches it through current_run() and includes only
// this header, never main.h.
//   run_state &run = current_run();
//   run.count_document(bytes_read);       // each completed transfer, any protocol
//   run.add_download_time(seconds);       // each completed body
//   if (run.downloaded_bytes() > opt.quota) ...
//   if (FILE *out = run.output_stream) ...  // -O: write there, not to a file
// Owner: the run record; the counters are shared by every worker and
// thread-safe (each function takes the record's lock). The output document
// and the body spool are set up by the program entry before any retrieval
// and closed after the last. The connections each worker keeps between its
// retrievals are that worker's (worker-connections.h). The settings record
// (opt, init.h) is separate and read-only during the run.
#pragma once

#include <cstdio>
#include <mutex>

#include "kelm.h"

struct url;

// A snapshot of the run's counters.
struct run_counters {
  // Documents retrieved, counted once per completed transfer.
  int numurls = 0;
  // Bytes read from the network for documents, and the seconds spent reading
  // their bodies; the quota is checked against the bytes.
  wgint total_downloaded_bytes = 0;
  double total_download_time = 0;
};

class run_state {
public:
  // Counts one completed transfer of bytes_read bytes.
  void count_document(wgint bytes_read);
  // Adds the seconds one body took to read.
  void add_download_time(double seconds);
  [[nodiscard]] wgint downloaded_bytes() const;
  [[nodiscard]] run_counters counters() const;
  // Replaces the counters (a test putting them back).
  void set_counters(const run_counters &counters);
  // A fresh run: counters at zero, no output document nor body spool.
  void reset();

  // The single output document of -O (standard output for "-"), or null.
  // Opened by the program entry, closed by cleanup; output_stream_regular
  // tells whether it is a regular file (needed by -k and by resumption).
  FILE *output_stream = nullptr;
  bool output_stream_regular = false;
  // A request body given as standard input or a pipe, read once at start
  // into an unlinked temporary file (any size) so that every request of the
  // run can send it again; null for a regular body file, which is read by
  // name. Owned by the program entry, like output_stream.
  FILE *body_spool = nullptr;

private:
  mutable std::mutex mutex_;
  run_counters counters_;
};

// The run's record: one per process, living until it ends.
[[nodiscard]] run_state &current_run();

// The bytes count_document counted on the calling thread so far: what one
// retrieval read, whatever other threads read meanwhile.
[[nodiscard]] wgint downloaded_bytes_of_this_thread();
