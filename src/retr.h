// Retrieval driver: retrieves one URL to completion whatever its scheme:
// proxy choice, dispatch to the protocol loop, redirections, registration.
//   retrieval_result r = retrieve({.u = u, .given_text = text, .record_status = true});
//   if (r.retrieved && r.html) ...
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docflags.h"
#include "exits.h"
#include "init.h"
#include "kelm.h"

struct url;
struct iri;

// One URL to retrieve and how.
struct retrieval_request {
  url *u = nullptr;                 // parsed
  const char *given_text = nullptr; // the URL as written; null: the text of u
  const char *referrer = nullptr;   // null: the referer setting
  int depth = -1;                   // the crawler's depth, for the report; -1: none
  bool recursive = false;           // the FTP client walks the tree itself
  iri *charset = nullptr;           // updated; null: a fresh record
  bool record_status = false;       // the result goes to inform_exit_status
  bool keep_copy = false;           // the result carries the saved document (saved_copy_max)
  int max_redirections = -1;        // -1: the maxredirect setting
  wgint max_body = -1;              // body bytes read at most, the rest left unread; -1: all
  bool plain_get = false;           // a GET without body, whatever the method and body settings
  bool no_timestamping = false;     // fetched afresh whatever the timestamping setting says
  bool no_spider = false;           // fetched and kept whatever the spider setting says
  // The origin the user named, the only one that gets the credentials of
  // the settings (a crawl's start URL, whichever page links where); null:
  // the URL as given, before its redirections.
  const url *credentials_origin = nullptr;
  // Asked before the target of a redirection from `from` is fetched; false
  // ends the retrieval there with RC_OK and nothing retrieved: the hop is
  // not taken.
  std::function<bool(const url &from, const url &target)> before_redirection = nullptr;
};

// What came of it; the document's kind as the last answer named it.
struct retrieval_result {
  result_code status = RC_NONE;
  std::optional<std::string> file;      // the local file name, when one was named
  std::optional<std::string> final_url; // after redirections or a charset fallback
  bool retrieved = false;               // the answer was a success and its body saved
  bool html = false;                    // HTML (or no type at all)
  bool css = false;
  int last_status = 0;                  // the last HTTP status answered, 0 when none came
  bool body_cut = false;                // the body was cut at max_body
  // With keep_copy: the local file's contents as saved, when the whole of
  // it went through the body writer and fitted the bound.
  std::optional<std::string> copy;
};

// Retrieves one URL to completion: proxy, protocol loop, redirections,
// registration of the saved document, its report line. The settings record
// is left as it was.
[[nodiscard]] retrieval_result retrieve(const retrieval_request &request);

// A URL the user gave, parsed with i set to the local encoding; null, once
// the reason is logged and the exit status noted, when it does not parse.
[[nodiscard]] std::unique_ptr<url> parse_given_url(const std::string &text, iri &i);

// The proxy URL text for u (nullopt: none), from the proxy settings or the
// http_proxy / https_proxy / ftp_proxy environment, unless useproxy is off or
// the host matches noproxy.
[[nodiscard]] std::optional<std::string> getproxy(const url *u);

// Whether getproxy gives a proxy; false for null.
[[nodiscard]] bool url_uses_proxy(const url *u);

// Whether host ends in one of the list's entries (ASCII case ignored); an
// empty list matches nothing.
[[nodiscard]] bool no_proxy_match(const char *host, const std::vector<std::string> &list);
