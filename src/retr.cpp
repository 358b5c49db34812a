// The per-URL retrieval driver and the protocol loops' shared steps.
#include "retr.h"
#include "retry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "body.h"
#include "convert.h"
#include "ftp.h"
#include "host.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "report.h"
#include "url.h"
#include "utils.h"

// ---------------------------------------------------------------------------
// Proxies

bool no_proxy_match(const char *host, const std::vector<std::string> &list)
{
  if (!host || list.empty())
    return false;
  // "*" alone stands for every host, as curl and most other tools read it.
  if (std::any_of(list.begin(), list.end(),
                  [](const std::string &entry) { return ascii::trim(entry) == "*"; }))
    return true;
  return sufmatch(list, host);
}

std::optional<std::string> getproxy(const url *u)
{
  if (!opt.useproxy || no_proxy_match(u->host.c_str(), opt.noproxy))
    return std::nullopt;

  const opt_string *setting = nullptr;
  const char *env_name = nullptr;
  switch (u->scheme) {
  case scheme_http:
    setting = &opt.httpproxy;
    env_name = "http_proxy";
    break;
  case scheme_https:
    setting = &opt.httpsproxy;
    env_name = "https_proxy";
    break;
  case scheme_ftp:
    setting = &opt.ftpproxy;
    env_name = "ftp_proxy";
    break;
  default:
    return std::nullopt;
  }
  std::string proxy;
  if (*setting) {
    proxy = **setting;
  } else if (const char *env = std::getenv(env_name)) {
    proxy = env;
  }
  if (proxy.empty())
    return std::nullopt;
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(proxy))
    return rewritten;
  return proxy;
}

bool url_uses_proxy(const url *u)
{
  return u && getproxy(u).has_value();
}

// ---------------------------------------------------------------------------
// The driver

namespace {

// The proxy for u from the settings and the environment, parsed into
// *proxy_url (left null when none is used); false, after saying why, when
// the proxy URL is unusable.
bool choose_proxy(const url &u, std::unique_ptr<url> *proxy_url)
{
  std::optional<std::string> proxy = getproxy(&u);
  if (!proxy)
    return true;
  url_parse_result parsed = url_parse(*proxy, nullptr, true);
  if (!parsed.url) {
    logprintf(log_normal, _("Error parsing proxy URL %s: %s.\n"), proxy->c_str(),
              url_error(*proxy, parsed.error).c_str());
    return false;
  }
  *proxy_url = std::move(parsed.url);
  // An https:// proxy speaks HTTP inside TLS.
  const scheme_type scheme = (*proxy_url)->scheme;
  if (scheme != scheme_http && scheme != scheme_https && scheme != u.scheme) {
    logprintf(log_normal, _("Error in proxy URL %s: Must be HTTP.\n"), proxy->c_str());
    return false;
  }
  return true;
}

// The URL a redirection from url_text to location leads to, with the
// charset state of a new document; null, after saying why, when it does not
// parse.
std::unique_ptr<url> redirection_target(const std::string &url_text, const std::string &location,
                                        iri *i)
{
  std::string merged = uri_merge(url_text, location);
  i->convert_to_utf8 = opt.iri;
  i->content_charset.reset();
  i->unconverted_url.reset();
  url_parse_result next = url_parse(merged, i, true);
  if (!next.url)
    logprintf(log_normal, "%s: %s.\n", escnonprint_uri(merged.c_str()),
              url_error(merged, next.error).c_str());
  return std::move(next.url);
}

// The given text parsed again without conversion to UTF-8, after the
// converted form was not retrieved; null when it does not parse.
std::unique_ptr<url> unconverted_fallback(const char *given_text, const std::string &url_text,
                                          iri *i)
{
  i->convert_to_utf8 = false;
  std::unique_ptr<url> fallback = url_parse(given_text, i, true).url;
  if (fallback)
    DEBUGP(("[IRI fallbacking to non-utf8 for %s\n", quote(url_text)));
  else
    DEBUGP(("[Couldn't fallback to non-utf8 for %s\n", quote(url_text)));
  return fallback;
}

// A retrieved document in the download registry: the file of its final
// URL, the redirection from the URL as given, and its kind; nothing when
// the run keeps no registry.
void register_retrieved(const std::string &final_text, const char *given_text,
                        const std::string &url_text, const std::string &local_file,
                        const document_flags &doc, bool redirected, bool spider)
{
  if (!download_registry_wanted_p())
    return;
  register_download(final_text.c_str(), local_file.c_str());
  if (!spider && redirected && url_text != given_text)
    register_redirection(given_text, url_text.c_str());
  if (doc.html)
    register_html(local_file.c_str());
  if (doc.css)
    register_css(local_file.c_str());
}

// One URL's way through redirections and the fallback to its unconverted
// form: the URL of the current round and what the rounds so far learned.
struct retrieval_chain {
  url *u = nullptr;           // the URL retrieved in this round
  std::unique_ptr<url> owned; // u after a redirection or fallback
  std::string url_text;
  std::string local_file;
  request_body body;
  int redirection_count = 0;
  bool iri_fallbacked = false;
  bool downgraded = false; // an https URL of the chain redirected to http
  retrieval_mode mode;
  saved_copy *saved = nullptr; // the in-memory copy the request asked for; null: none
};

// One round: the protocol loop of c.u's scheme (or of its proxy's).
result_code run_protocol_loop(retrieval_chain &c, url *orig_parsed, url *proxy_url,
                              std::string *location, const char *referrer, document_flags &doc,
                              bool recursive, iri *i, const http_limits &limits,
                              http_answer *answer)
{
  url *u = c.u;
  const paced_host_scope paced(*u);
  if (u->scheme == scheme_http || u->scheme == scheme_https ||
      (proxy_url && (proxy_url->scheme == scheme_http || proxy_url->scheme == scheme_https)))
    return http_loop(u, orig_parsed, location, &c.local_file, referrer, doc, proxy_url, i,
                     c.downgraded, c.body, c.mode, limits, answer);
  if (u->scheme != scheme_ftp)
    return RC_NONE;
  // Patterns in a redirection's target are not the user's.
  bool glob = opt.glob && c.redirection_count == 0;
  result_code result = ftp_loop(u, &c.local_file, doc, proxy_url, recursive, glob, c.mode);
  if (c.redirection_count && has_html_suffix_p(c.local_file.c_str()))
    doc.html = true;
  return result;
}

// Moves the chain on to the target of a redirection; false when it ends
// there instead (*result says how when too many redirections were met).
bool follow_redirection(retrieval_chain &c, const std::string &location, iri *i,
                        result_code *result, const retrieval_request &rq)
{
  std::unique_ptr<url> next = redirection_target(c.url_text, location, i);
  if (!next)
    return false;
  const int limit = rq.max_redirections >= 0 ? rq.max_redirections : opt.maxredirect;
  if (++c.redirection_count > limit) {
    // The hop is not taken: the report lists only locations requested.
    logprintf(log_normal, _("%d redirections exceeded.\n"), limit);
    report_error(aprintf(_("%d redirections exceeded.\n"), limit));
    *result = RC_BAD_STATUS;
    return false;
  }
  if (rq.before_redirection && !rq.before_redirection(*c.u, *next)) {
    // Decided against, like a link that is not followed: not a failure,
    // and not a hop taken.
    *result = RC_OK;
    return false;
  }
  c.url_text = next->text;
  report_redirect(c.url_text);
  if (c.u->scheme == scheme_https && next->scheme == scheme_http)
    c.downgraded = true;
  c.owned = std::move(next);
  c.u = c.owned.get();
  // Only a 307 or 308 (or a 301/302 to a method other than POST) repeats
  // the request with its method and body.
  if (*result == RC_REDIRECTED)
    c.body = request_body{};
  return true;
}

// Moves the chain on to the given text without conversion to UTF-8 when
// the converted form was not retrieved; false when there is no such form.
bool fall_back_to_unconverted(retrieval_chain &c, const char *given_text,
                              const document_flags &doc, iri *i)
{
  // Only a URL that was converted has another form to fall back to; a
  // pure ASCII one was never converted, whatever the flag says.
  if (doc.retrieved || !i->convert_to_utf8 || !i->unconverted_url)
    return false;
  std::unique_ptr<url> fallback = unconverted_fallback(given_text, c.url_text, i);
  if (!fallback)
    return false;
  c.url_text = fallback->text;
  c.owned = std::move(fallback);
  c.u = c.owned.get();
  c.iri_fallbacked = true;
  return true;
}

// The chain a request starts: its URL, its body and the variations of the
// settings it asks for.
retrieval_chain start_chain(const retrieval_request &rq, const char *given_text)
{
  retrieval_chain c;
  c.u = rq.u;
  c.url_text = given_text;
  if (!rq.plain_get)
    c.body = request_body_from_settings();
  c.mode = settings_retrieval_mode();
  if (rq.no_timestamping)
    c.mode.timestamping = false;
  if (rq.no_spider)
    c.mode.spider = false;
  return c;
}

// Rounds of the chain until one neither redirects nor falls back to the
// unconverted URL text; the last round's result.
result_code run_rounds(retrieval_chain &c, const retrieval_request &rq, const char *given_text,
                       const char *referrer, document_flags &doc, iri *i, http_answer *answer)
{
  const http_limits limits{.max_body = rq.max_body,
                           .credentials_origin = rq.credentials_origin,
                           .saved = c.saved};
  for (;;) {
    // Only the loop of this round may say that the document was retrieved.
    doc.retrieved = false;
    c.local_file.clear();
    std::string location;
    std::unique_ptr<url> proxy_url;
    if (!choose_proxy(*c.u, &proxy_url))
      return RC_PROXY_INVALID;
    result_code result = run_protocol_loop(c, rq.u, proxy_url.get(), &location, referrer, doc,
                                           rq.recursive, i, limits, answer);
    if (result == RC_REDIRECTED || result == RC_REDIRECTED_KEEP_METHOD) {
      if (!interrupt_requested_p() && follow_redirection(c, location, i, &result, rq))
        continue;
      return result;
    }
    if (result == RC_INTERRUPTED || !fall_back_to_unconverted(c, given_text, doc, i))
      return result;
  }
}

// What the caller gets of a finished chain.
retrieval_result chain_result(retrieval_chain &c, result_code status, const document_flags &doc,
                              const http_answer &answer, saved_copy &copy)
{
  retrieval_result out;
  out.status = status;
  if (!c.local_file.empty()) {
    out.copy = copy.take(c.local_file);
    out.file = std::move(c.local_file);
  }
  if (c.redirection_count || c.iri_fallbacked)
    out.final_url = c.url_text;
  out.retrieved = doc.retrieved;
  out.html = doc.html;
  out.css = doc.css;
  out.last_status = answer.last_status;
  out.body_cut = answer.body_cut;
  return out;
}

} // namespace

retrieval_result retrieve(const retrieval_request &rq)
{
  // The copy is this call's own: a retrieval nested inside it (a robots
  // file) has its own or none, and the caller gets it moved out.
  saved_copy copy;
  document_flags doc;
  std::unique_ptr<iri> private_iri;
  iri *i = rq.charset;
  if (!i) {
    private_iri = iri_new();
    i = private_iri.get();
  }
  const char *given_text = rq.given_text ? rq.given_text : rq.u->text.c_str();
  retrieval_chain c = start_chain(rq, given_text);
  if (rq.keep_copy)
    c.saved = &copy;
  http_answer answer;

  const char *referrer = rq.referrer;
  if (!referrer && opt.referer)
    referrer = opt.referer->c_str();
  report_scope report(given_text, opt.recursive || opt.pagerequisites ? referrer : nullptr,
                      rq.depth);
  failure_note_scope failure_note;

  const result_code result = run_rounds(c, rq, given_text, referrer, doc, i, &answer);

  if (!c.local_file.empty() && doc.retrieved)
    register_retrieved(c.u->text, given_text, c.url_text, c.local_file, doc,
                       c.redirection_count > 0, c.mode.spider);
  if (url_report *r = report_current())
    r->final_url = url_string(*c.u, url_auth_hide_password);
  report.finish(result, doc.retrieved ? &c.local_file : nullptr);

  retrieval_result out = chain_result(c, result, doc, answer, copy);
  // A retrieval whose outcome the caller judges (robots.txt) is no
  // failure of the run to tell.
  if (rq.record_status) {
    log_url_failure(given_text, result);
    inform_exit_status(result);
  }
  return out;
}
