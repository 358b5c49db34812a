// The HTTP side of a segmented transfer: fetchers that ask for one byte
// range each over a connection of their own (plain or TLS) to the peer
// that answered the first request, with the head of that request, and
// check every answer against the first one's validator.
//   auto target = std::make_shared<http_segment_target>(...);
//   job.make_fetcher = http_segment_fetchers(target);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host.h"
#include "http-header.h"
#include "segments.h"

// The validator an answer gives its document: "etag VALUE" for a strong
// ETag, else "last-modified VALUE", else empty (the document cannot be
// told from another version).
[[nodiscard]] std::string http_segment_validator(const response &resp);

// What every fetcher of one file shares (read-only while they run).
struct http_segment_target {
  ip_address peer; // the server's (or the proxy's) address, as connected
  int port = 0;
  bool tls = false;
  std::string tls_host; // the name the certificate is checked against
  request head;         // the first request's head; Range and If-Range are set per range
  wgint length = 0;     // the document's length
  std::string validator; // as http_segment_validator gave it for the first answer
};

[[nodiscard]] segment_fetcher_factory
http_segment_fetchers(std::shared_ptr<const http_segment_target> target);
