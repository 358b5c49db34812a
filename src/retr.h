// Retrieval driver: retrieves one URL to completion whatever its scheme:
// proxy choice, dispatch to the protocol loop, redirections, registration.
//   retrieval_result r = retrieve({.u = u, .given_text = text, .record_status = true});
//   if (r.retrieved && r.html) ...
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "docflags.h"
#include "exits.h"
#include "init.h"
#include "kelm.h"

struct url;
struct iri;
class saved_copy;
struct retrieval_options;

// One URL to retrieve and how.
struct retrieval_request {
  url *u = nullptr;                 // parsed
  const char *given_text = nullptr; // the URL as written; null: the text of u
  const char *referrer = nullptr;   // null: the referer setting
  int depth = -1;                   // the crawler's depth, for the report; -1: none
  bool recursive = false;           // the FTP client walks the tree itself
  iri *charset = nullptr;           // updated; null: a fresh record
  bool record_status = false;       // the result goes to inform_exit_status
  saved_copy *copy = nullptr;       // receives the saved document (see saved_copy)
  retrieval_options *options = nullptr; // bounds and outcome (see retrieval_options)
};

// What came of it; the document's kind as the last answer named it.
struct retrieval_result {
  result_code status = RC_NONE;
  std::optional<std::string> file;      // the local file name, when one was named
  std::optional<std::string> final_url; // after redirections or a charset fallback
  bool retrieved = false;               // the answer was a success and its body saved
  bool html = false;                    // HTML (or no type at all)
  bool css = false;
};

// Retrieves one URL to completion: proxy, protocol loop, redirections,
// registration of the saved document, its report line. The settings record
// is left as it was.
[[nodiscard]] retrieval_result retrieve(const retrieval_request &request);

// The proxy URL text for u (nullopt: none), from the proxy settings or the
// http_proxy / https_proxy / ftp_proxy environment, unless useproxy is off or
// the host matches noproxy.
[[nodiscard]] std::optional<std::string> getproxy(const url *u);

// Whether getproxy gives a proxy; false for null.
[[nodiscard]] bool url_uses_proxy(const url *u);

// Whether host ends in one of the list's entries (ASCII case ignored); an
// empty list matches nothing.
[[nodiscard]] bool no_proxy_match(const char *host, const std::vector<std::string> &list);
