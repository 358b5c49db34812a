// The state of one run that the protocol clients, the crawler, the WARC
// writer and the program entry share: the counters behind the summary line
// and the quota, and the single output document. The program entry owns the
// record; every module reaches it through current_run() and includes only
// this header, never main.h.
//   run_state &run = current_run();
//   ++run.numurls;
//   run.total_downloaded_bytes += bytes_read;   // each transfer, any protocol
//   run.total_download_time += seconds;         // each completed body
//   if (FILE *out = run.output_stream) ...      // -O: write there, not to a file
// The settings record (opt, init.h) is separate and read-only during the run.
#pragma once

#include <cstdio>

#include "kelm.h"

struct url;

struct run_state {
  // Documents retrieved, counted once per completed transfer.
  int numurls = 0;
  // Bytes read from the network for documents, and the seconds spent reading
  // their bodies; the quota is checked against the bytes.
  wgint total_downloaded_bytes = 0;
  double total_download_time = 0;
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
  // While a crawl runs, its start URL: the origin the user named, the only
  // one that gets the credentials of the settings, whichever page links
  // where. Null outside a crawl (a redirection chain's first URL decides).
  const url *crawl_start = nullptr;
};

// The run's record: one per process, living until it ends.
[[nodiscard]] run_state &current_run();
