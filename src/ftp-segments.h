// The FTP side of a segmented transfer: fetchers that log in over a
// control connection of their own to the server of the first one, and
// fetch one range each with REST and RETR over a passive data connection,
// closing it at the range's end.
//   auto target = std::make_shared<ftp_segment_target>(...);
//   job.make_fetcher = ftp_segment_fetchers(target);
#pragma once

#include <memory>
#include <string>

#include "host.h"
#include "segments.h"

// What every fetcher of one file shares (read-only while they run).
struct ftp_segment_target {
  ip_address peer; // the server, as the first control connection reached it
  int port = 0;
  std::string user, password;
  std::string directory; // CWD argument; empty: none
  std::string file;      // RETR argument
  wgint length = 0;      // the file's size; another SIZE answer refuses the ranges
};

[[nodiscard]] segment_fetcher_factory
ftp_segment_fetchers(std::shared_ptr<const ftp_segment_target> target);
