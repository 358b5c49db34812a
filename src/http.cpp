// HTTP retrieval: the transaction (gethttp) and the per-URL retry loop
// (http_loop). The wire layer it drives is http-header.
#include "http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body.h"
#include "connect.h"
#include "convert.h"
#include "cookies.h"
#include "ftp-basic.h"
#include "http-auth.h"
#include "http-coding.h"
#include "http-header.h"
#include "init.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "mirror-registry.h"
#include "netrc.h"
#include "openssl.h"
#include "progress.h"
#include "http-segments.h"
#include "report.h"
#include "retry.h"
#include "runstate.h"
#include "segments.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "version.h"
#include "warc.h"
#include "worker-connections.h"

namespace {

// Header values are examined through buffers of this size (longer values
// are cut), as the wire layer's callers always have.
constexpr std::size_t header_value_buffer = 512;

// Files are never overwritten in this mode: a new download gets a
// numbered name instead.
bool numbered_names_mode(const retrieval_mode &mode)
{
  return !opt.noclobber && !opt.alwaysrest && !mode.timestamping && !opt.dirstruct &&
         !opt.outputdocument && opt.backups <= 0;
}

bool same_origin(const url &a, const url &b)
{
  return a.scheme == b.scheme && a.port == b.port && ascii::equal_nocase(a.host, b.host);
}

// A `header` setting line whose header carries credentials.
bool user_header_carries_credentials(std::string_view line)
{
  const std::string_view name = ascii::trim(line.substr(0, line.find(':')));
  return ascii::equal_nocase(name, "Authorization") ||
         ascii::equal_nocase(name, "Proxy-Authorization") || ascii::equal_nocase(name, "Cookie");
}

std::string default_user_agent()
{
  return std::string("Kelm/") + version_string + " (" + KELM_OS + ")";
}

// The built-in agent, the user's, or none when the user gave an empty one.
void set_user_agent(request &req)
{
  if (!opt.useragent)
    request_set_header(req, "User-Agent", default_user_agent());
  else if (!opt.useragent->empty())
    request_set_header(req, "User-Agent", *opt.useragent);
}

// "host", "[v6]", "host:port", "[v6]:port".
std::string host_and_port(const std::string &host, int port, bool with_port)
{
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (with_port)
    out += ":" + std::to_string(port);
  return out;
}

// The elements of a comma-separated header list, over every header of
// that name in order, trimmed; empty elements are skipped.
std::vector<std::string_view> header_list_items(const response &resp, std::string_view name)
{
  std::vector<std::string_view> items;
  std::string_view value;
  for (int idx = 0; (idx = resp_header_locate(resp, name, idx, &value)) != -1; ++idx) {
    for (std::string_view rest = value; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = ascii::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!item.empty())
        items.push_back(item);
    }
  }
  return items;
}

// The lines of a status line that cannot be read, in the log and the report.
void report_malformed_status(int status)
{
  logprintf(log_detail, "%d\n", status);
  logprintf(log_normal, _("%s ERROR %d: %s.\n"), datetime_str(std::time(nullptr)), status,
            _("Malformed status line"));
  report_error(_("Malformed status line"));
}

// The body length that the Content-Length headers announce: -1 when there
// is none, nullopt when a value is not a decimal number that fits or two
// values differ. Equal values repeated (in one list or in several headers,
// as some intermediaries merge them) are one length.
std::optional<wgint> announced_length(const response &resp)
{
  wgint length = -1;
  for (std::string_view item : header_list_items(resp, "Content-Length")) {
    wgint n = -1;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (!ascii::is_digit(item.front()) || ec != std::errc() || end != item.data() + item.size())
      return std::nullopt;
    if (length != -1 && n != length)
      return std::nullopt;
    length = n;
  }
  return length;
}

// How the Transfer-Encoding headers frame the body. Only chunked alone is
// decoded: a body under any other coding, or with chunked not last, cannot
// be delimited or turned back into the document.
enum class transfer_framing { none, chunked, unsupported };

transfer_framing transfer_framing_of(const response &resp, std::string *codings)
{
  const std::vector<std::string_view> items = header_list_items(resp, "Transfer-Encoding");
  if (items.empty())
    return transfer_framing::none;
  if (items.size() == 1 && ascii::equal_nocase(items.front(), "chunked"))
    return transfer_framing::chunked;
  for (std::string_view item : items) {
    if (!codings->empty())
      *codings += ", ";
    *codings += item;
  }
  return transfer_framing::unsupported;
}

// The transaction's hold on one connection: finishing keeps a kept-alive
// connection, discarding always closes; closing the registered one also
// forgets it.
class http_connection {
public:
  http_connection() = default;
  http_connection(const http_connection &) = delete;
  http_connection &operator=(const http_connection &) = delete;
  ~http_connection() { discard(); }

  [[nodiscard]] int fd() const { return fd_; }
  void set(int fd) { fd_ = fd; }
  void finish(bool keep_alive)
  {
    if (keep_alive && persistent_is_registered(fd_))
      fd_ = -1;
    else
      discard();
  }
  void discard()
  {
    if (fd_ < 0)
      return;
    if (persistent_is_registered(fd_))
      invalidate_persistent();
    else
      fd_close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

bool symbolic_link_p(const std::string &name)
{
  struct stat st {};
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A name made from the URL or the server is never written through a
// symbolic link: continuing or time-stamping one would measure, compare or
// append to whatever the link points at.
void report_link_refused(const std::string &name)
{
  logprintf(log_normal,
            _("Not continuing or time-stamping %s: it is a symbolic link, and downloads "
              "never write through one.\n"),
            quote(name));
}

// The time-stamping verdict on the first answer: true when the local copy
// is as new as the server's and of the same size (nothing to fetch).
bool timestamp_says_current(const http_fetch_state &hs, std::time_t remote)
{
  return hs.mode.timestamping && hs.compare_file_name && hs.last_modified && remote != -1 &&
         timestamp_compare(hs.compare_file_time, hs.compare_file_size, remote,
                           hs.expected_length)
             .current();
}

// The spider verdict: whether the document's body is wanted.
bool spider_wants_body(const document_flags &doc)
{
  return opt.recursive && doc.html;
}

// Whether the retryonstatus setting lists status, by its code or its class
// ("5xx").
bool retried_status_p(int status)
{
  if (status < 100 || status > 599)
    return false;
  const std::string code = std::to_string(status);
  for (const std::string &entry : opt.retryonstatus)
    if (entry == code || (entry[1] == 'x' && entry[0] == code[0]))
      return true;
  return false;
}

// Whether an answer of this status in attempt number `attempt` is to be
// asked again rather than kept: listed, and tries remain.
bool status_retried_after(int status, int attempt)
{
  return retried_status_p(status) && (opt.tries == 0 || attempt < opt.tries);
}

// ------------------------------------------------------------ transaction

// Where a response's record is built while its body is read: straight in
// the archive for a large or unsized body, else in a scratch file (with a
// digest job for a large one, when the archive is compressed).
struct response_archive {
  warc_direct_ptr direct;
  std::string direct_id; // the direct record's id
  file_ptr scratch;
  warc_digest_job_ptr job; // after the scratch file: it stops before the file closes

  [[nodiscard]] FILE *stream() const
  {
    return direct ? warc_direct_stream(*direct) : scratch.get();
  }
};

class transaction {
public:
  transaction(const url &u, http_fetch_state &hs, document_flags &doc, const url *proxy, iri *i,
              int attempt)
      : u_(u), hs_(hs), doc_(doc), proxy_(proxy), iri_(i), attempt_(attempt)
  {
  }
  result_code run();

private:
  result_code prepare();
  void reset_attempt_state();
  void choose_credentials();
  result_code set_body_headers();
  void refresh_headers();
  result_code connect();
  result_code tunnel();
  result_code send();
  result_code read_head(response_ptr *resp);
  result_code process_headers(const response &resp);
  result_code answer_challenge(const response &resp, bool *again);
  result_code start_tls(const std::string &host);
  result_code handle_response(response_ptr resp);
  result_code settle_local_name(const response &resp);
  void find_compared_file();
  std::optional<std::string> read_entity_headers(const response &resp);
  result_code follow_redirection(const response &resp);
  [[nodiscard]] result_code classify_document(const std::optional<std::string> &type);
  void classify_complete_file();
  result_code check_range(const response &resp);
  void log_length(const std::optional<std::string> &type) const;
  bool body_unwanted(const response &resp, result_code *rc);
  result_code open_destination(FILE **fp, file_ptr *owned);
  [[nodiscard]] bool spider_page_file();
  result_code save_body(FILE *fp, file_ptr owned, response_ptr resp);
  [[nodiscard]] bool segmented_request_p() const;
  [[nodiscard]] bool segmented_answer_p() const;
  [[nodiscard]] segment_journal segment_plan(const std::string &validator);
  [[nodiscard]] std::shared_ptr<http_segment_target> segment_target(const std::string &validator);
  result_code save_segments(response_ptr resp);
  result_code segments_outcome(const segment_outcome &out, int fd);
  result_code read_body(FILE *fp, const response &resp);
  [[nodiscard]] result_code choose_decoding(const response &resp,
                                            const std::optional<std::string> &type);
  [[nodiscard]] result_code decoding_failed(const body_read_result &got);
  result_code end_unwanted_body(const response &resp, bool keep_for_head_only);
  result_code archive_unsaved_body(const response &resp);
  result_code send_body(FILE *scratch, wgint *body_offset);
  [[nodiscard]] bool archive_request(file_ptr scratch, wgint body_offset);
  [[nodiscard]] warc_record response_record(const response &resp, const std::string &target,
                                            const std::string &id) const;
  result_code start_response_archive(const response &resp, response_archive *archive);
  [[nodiscard]] result_code warc_temp_failed(result_code rc);
  [[nodiscard]] bool archive_response(const response &resp, response_archive archive,
                                      std::string_view truncated = {});
  [[nodiscard]] std::string_view truncation(const body_read_result &got, int read_errno) const;

  const url &u_;
  http_fetch_state &hs_;
  document_flags &doc_;
  const url *proxy_;
  iri *iri_;
  int attempt_;

  request_ptr req_;
  http_connection conn_;
  bool keep_alive_ = true;
  bool inhibit_keep_alive_ = false;
  bool head_only_ = false;
  bool https_ = false;
  bool tls_proxy_ = false; // the proxy is spoken to over TLS (an https:// proxy)
  bool using_ssl_ = false;
  std::optional<std::string> user_, passwd_;
  std::optional<std::string> proxyauth_;
  std::optional<auth_exchange> auth_; // set once the request is built
  wgint body_data_size_ = 0;
  wgint contlen_ = -1;
  wgint contrange_ = 0;
  wgint entity_length_ = -1; // the whole document's, from Content-Range
  bool segmented_ = false;   // the request is the first of a segmented transfer
  bool keep_contents_ = false; // the file is opened without truncation
  bool chunked_ = false;
  bool bodiless_ = false; // 204, 304 or an answer to HEAD: nothing follows the head
  // The content coding of the answer: the decoder of its body (none when
  // it is saved as it came), whether only the crawler's copy is decoded,
  // and whether the answer has a coding at all (its length is then not the
  // document's).
  std::unique_ptr<content_decoder> decoder_;
  bool decode_in_memory_only_ = false;
  std::vector<content_coding> saved_codings_; // with decode_in_memory_only_
  bool content_encoded_ = false;
  std::string origin_key_;
  bool settings_apply_ = true; // this URL has the origin the user named
  // The request record's id and date, which its response record repeats,
  // and the peer address (none through a proxy).
  std::string warc_id_;
  std::string warc_date_;
  std::optional<ip_address> warc_ip_;
};

// Cuts a "Content-Type" value to its type: the parameters from the first
// ';' and the blanks before it go.
void strip_media_parameters(std::string &type)
{
  std::size_t end = std::min(type.find(';'), type.size());
  while (end > 0 && (type[end - 1] == ' ' || type[end - 1] == '\t'))
    --end;
  type.resize(end);
}

// The type of a "Content-Type" value, without parameters.
std::optional<std::string> media_type(const response &resp)
{
  std::optional<std::string> type = resp_header_strdup(resp, "Content-Type");
  if (type)
    strip_media_parameters(*type);
  return type;
}

// What an attempt finds out starts afresh.
void transaction::reset_attempt_state()
{
  hs_.received_length = 0;
  hs_.expected_length = -1;
  hs_.read_result = -1;
  hs_.read_error_text.reset();
  hs_.new_location.reset();
  hs_.last_modified.reset();
  hs_.error_text.reset();
  hs_.status_message.reset();
  hs_.bytes_read = 0;
  hs_.download_seconds = 0;
  hs_.file_errno = 0;
  hs_.body_skipped = false;
}

// The user and password for this URL.
void transaction::choose_credentials()
{
  // Those of the URL belong to it alone; those of the settings only to the
  // origin the user named, so a redirection or a crawl to another host (or
  // from https to http) never carries them. What the user gave explicitly
  // comes first; the credentials file fills only what is still missing.
  user_ = u_.user;
  passwd_ = u_.password;
  const url &given = hs_.origin_url ? *hs_.origin_url : u_;
  settings_apply_ = same_origin(u_, given);
  if (settings_apply_) {
    if (!user_)
      user_ = opt.httpuser ? opt.httpuser : opt.user;
    if (!passwd_)
      passwd_ = opt.httppassword ? opt.httppassword : opt.password;
  }
  if (!user_ || !passwd_) {
    std::optional<std::string> netrc_user = user_, netrc_passwd = passwd_;
    search_netrc(u_.host, &netrc_user, &netrc_passwd, false);
    if (!user_)
      user_ = std::move(netrc_user);
    if (!passwd_)
      passwd_ = std::move(netrc_passwd);
  }
  if (hs_.after_downgrade && !https_ && (user_ || passwd_)) {
    DEBUGP(("Redirected from https to http: sending no credentials.\n"));
    user_.reset();
    passwd_.reset();
  }
  if (u_.scheme == scheme_ftp) {
    // An ftp:// URL through a proxy: the proxy logs in to the FTP server
    // with the account that a direct login would use.
    ftp_account account = ftp_credentials(u_);
    user_.reset();
    passwd_.reset();
    if (account.named) {
      user_ = std::move(account.user);
      passwd_ = std::move(account.password);
    }
  }
}

// The absolute URL asked of a proxy. For FTP it names the account's user
// (a proxy such as squid logs in as the user of the request URL, and asks
// for the password with a 401); no password is ever part of it.
std::string proxy_request_target(const url &u, const std::optional<std::string> &ftp_user)
{
  std::string target = url_string(u, url_auth_hide);
  if (u.scheme == scheme_ftp && ftp_user) {
    const std::size_t after_scheme = target.find("//") + 2;
    target.insert(after_scheme, url_escape_unsafe_and_reserved(*ftp_user) + "@");
  }
  return target;
}

// Content-Type and Content-Length of a request with a body.
result_code transaction::set_body_headers()
{
  const request_body &body = hs_.body;
  if (body.method && (body.data || body.file)) {
    request_set_header(*req_, "Content-Type", "application/x-www-form-urlencoded");
    if (body.data) {
      body_data_size_ = static_cast<wgint>(body.data->size());
    } else if (FILE *spool = current_run().body_spool) {
      body_data_size_ = fseeko(spool, 0, SEEK_END) == 0 ? ftello(spool) : -1;
    } else {
      body_data_size_ = file_size(body.file->c_str());
      if (body_data_size_ == -1) {
        int e = errno;
        logprintf(log_normal, _("BODY data file %s missing: %s\n"), quote(*body.file),
                  strerror(e));
        return RC_BODY_FILE_MISSING;
      }
    }
    request_set_header(*req_, "Content-Length", std::to_string(body_data_size_));
  }
  return RC_OK;
}

result_code transaction::prepare()
{
  https_ = u_.scheme == scheme_https;
  tls_proxy_ = proxy_ && proxy_->scheme == scheme_https;
  if ((https_ || tls_proxy_) && !ssl_init()) {
    scheme_disable(scheme_https);
    logprintf(log_normal, _("Disabling SSL due to encountered errors.\n"));
    return RC_TLS_INIT_FAILED;
  }

  reset_attempt_state();
  inhibit_keep_alive_ = !opt.httpkeepalive || opt.ignorelength;
  head_only_ = doc_.head_only;
  origin_key_ = http_origin_key(u_);

  const request_body &body = hs_.body;
  const char *method = head_only_ ? "HEAD" : body.method ? body.method->c_str() : "GET";
  choose_credentials();
  // A proxy gets the absolute form, never with a password.
  std::string target = proxy_ && !https_ ? proxy_request_target(u_, user_) : url_full_path(u_);
  req_ = request_new(method, std::move(target));

  if (hs_.referring_url)
    request_set_header(*req_, "Referer", hs_.referring_url);
  if (doc_.send_nocache) {
    request_set_header(*req_, "Cache-Control", "no-cache, must-revalidate");
    request_set_header(*req_, "Pragma", "no-cache");
  }
  if (hs_.restart_offset != 0)
    request_set_header(*req_, "Range", "bytes=" + std::to_string(hs_.restart_offset) + "-");
  segmented_ = segmented_request_p();
  if (segmented_)
    request_set_header(*req_, "Range", "bytes=0-" + std::to_string(segment_probe_size - 1));
  set_user_agent(*req_);
  request_set_header(*req_, "Accept", "*/*");
  // Ranges are of the document as it is stored: no content coding.
  if (std::optional<std::string> codings = accept_encoding(segmented_ ? 1 : hs_.restart_offset))
    request_set_header(*req_, "Accept-Encoding", std::move(*codings));

  auth_.emplace(origin_key_, !u_.user);
  if (user_ && passwd_ && (!u_.user || opt.authnochallenge))
    auth_->send_unasked(*user_, *passwd_, *req_);

  request_set_header(*req_, "Host",
                     host_and_port(u_.host, u_.port, u_.port != scheme_default_port(u_.scheme)));
  if (inhibit_keep_alive_) {
    request_set_header(*req_, "Connection", "Close");
  } else {
    request_set_header(*req_, "Connection", "Keep-Alive");
    if (proxy_)
      request_set_header(*req_, "Proxy-Connection", "Keep-Alive");
  }

  return set_body_headers();
}

// Repeated for every request of the exchange (after each answered challenge).
void transaction::refresh_headers()
{
  if (opt.cookies && kelm_cookie_jar)
    request_set_header(*req_, "Cookie",
                       cookie_header(*kelm_cookie_jar, u_.host.c_str(), u_.port, u_.path.c_str(),
                                     https_));
  for (const std::string &line : opt.header) {
    // Credentials given as headers are bound to the origin the user named,
    // like those of the settings.
    if (!settings_apply_ && user_header_carries_credentials(line)) {
      DEBUGP(("Not sending header %s to another origin.\n",
              std::string(line.substr(0, line.find(':'))).c_str()));
      continue;
    }
    request_set_user_header(*req_, line);
  }
  if (proxy_) {
    std::optional<std::string> puser, ppass;
    if (opt.proxyuser && opt.proxypassword) {
      puser = opt.proxyuser;
      ppass = opt.proxypassword;
    } else {
      puser = proxy_->user;
      ppass = proxy_->password;
    }
    if (puser && ppass) {
      std::string cred = basic_authentication_encode(*puser, *ppass);
      if (!https_)
        request_set_header(*req_, "Proxy-Authorization", std::move(cred));
      else
        proxyauth_ = std::move(cred); // for the tunnelling request only
    }
  }
}

result_code transaction::connect()
{
  keep_alive_ = !inhibit_keep_alive_;
  // Through a proxy an https tunnel is kept under the origin server.
  const url &target = proxy_ && !https_ ? *proxy_ : u_;
  const url &connect_to = proxy_ ? *proxy_ : u_;
  bool reused = false;

  if (keep_alive_) {
    bool lookup_failed = false;
    if (persistent_available_p(target.host.c_str(), target.port, target.scheme == scheme_https,
                               &lookup_failed)) {
      const persistent_connection &pconn = current_connections().pconn;
      conn_.set(pconn.socket);
      using_ssl_ = pconn.ssl;
      reused = true;
      const char *fmt = pconn.family == AF_INET6
                            ? _("Reusing existing connection to [%s]:%d.\n")
                            : _("Reusing existing connection to %s:%d.\n");
      logprintf(log_detail, fmt, escnonprint(pconn.host.c_str()), pconn.port);
      DEBUGP(("Reusing fd %d.\n", pconn.socket));
      if (pconn.authorized)
        // The connection itself is authenticated (NTLM).
        request_remove_header(*req_, "Authorization");
    } else if (lookup_failed) {
      logprintf(log_normal, _("%s: unable to resolve host address %s\n"), exec_name,
                quote(target.host));
      return RC_HOST_UNRESOLVED;
    }
  }
  if (reused)
    return RC_OK;
  if (auth_->ntlm_type3_pending()) {
    // A type-3 message counts only on the connection of its type 2.
    result_code rc = auth_->restart_ntlm(*user_, *passwd_, *req_);
    if (rc != RC_OK)
      return rc;
  }

  const connection_attempt attempt = connect_to_host(connect_to.host.c_str(), connect_to.port);
  report_error(attempt.error);
  if (attempt.fd == e_host)
    return RC_HOST_UNRESOLVED;
  if (attempt.fd < 0)
    return retryable_socket_connect_error(attempt.err) ? RC_CONNECT_FAILED : RC_CONNECT_FATAL;
  conn_.set(attempt.fd);
  using_ssl_ = false;

  // An https:// proxy: TLS to the proxy first, its certificate checked
  // against its own name; everything for it, the tunnel request and its
  // credentials included, goes inside.
  if (tls_proxy_) {
    if (result_code rc = start_tls(proxy_->host); rc != RC_OK)
      return rc;
  }
  if (proxy_ && https_) {
    result_code rc = tunnel();
    if (rc != RC_OK)
      return rc;
  }
  if (https_) {
    if (result_code rc = start_tls(u_.host); rc != RC_OK)
      return rc;
  }
  return RC_OK;
}

// The TLS handshake on the connection and the check of the certificate
// against host; the connection is closed when either fails.
result_code transaction::start_tls(const std::string &host)
{
  const tls_outcome handshake = ssl_connect_kelm(conn_.fd(), host.c_str());
  report_error(handshake.error);
  if (!handshake.ok) {
    conn_.discard();
    return RC_TLS_CONNECT_FAILED;
  }
  const tls_outcome check = ssl_check_certificate(conn_.fd(), host.c_str());
  report_error(check.error);
  if (!check.ok) {
    conn_.discard();
    return RC_CERT_INVALID;
  }
  using_ssl_ = true;
  return RC_OK;
}

result_code transaction::tunnel()
{
  // An IPv6 origin is bracketed, or the proxy could not tell host from port.
  std::string hostport = host_and_port(u_.host, u_.port, true);
  request_ptr connreq = request_new("CONNECT", hostport);
  set_user_agent(*connreq);
  if (proxyauth_) {
    request_set_header(*connreq, "Proxy-Authorization", std::move(*proxyauth_));
    proxyauth_.reset();
  }
  request_set_header(*connreq, "Host", hostport);
  if (request_send(*connreq, conn_.fd(), nullptr) < 0) {
    conn_.discard();
    return RC_NET_WRITE_FAILED;
  }
  std::optional<std::string> head = read_http_response_head(conn_.fd());
  if (!head) {
    logprintf(log_detail, _("Failed reading proxy response: %s\n"), fd_errstr(conn_.fd()));
    conn_.discard();
    return RC_HTTP_HEAD_FAILED;
  }
  DEBUGP(("proxy responded with: [%s]\n", head->c_str()));
  const bool empty = head->empty();
  response_ptr resp = resp_new(std::move(*head));
  std::string message;
  int status = resp_status(*resp, &message);
  if (status < 0 && !empty) {
    report_malformed_status(status);
    conn_.discard();
    return RC_HTTP_HEAD_FAILED;
  }
  if (empty || status != 200) {
    logprintf(log_normal, _("Proxy tunneling failed: %s"),
              empty || message.empty() ? "?" : escnonprint(message.c_str()));
    logputs(log_normal, "\n");
    conn_.discard();
    if (!empty && retried_status_p(status)) {
      // A busy proxy: its status goes to the loop like a server's answer.
      hs_.status_code = status;
      hs_.error_text = message.empty() ? std::string(_("(no description)")) : message;
      hs_.retry_after = resp_header_strdup(*resp, "Retry-After");
      hs_.received_length = hs_.read_result = 0;
      hs_.restart_offset = 0;
      doc_.retrieved = false;
      return RC_TRANSFER_FINISHED;
    }
    return RC_TLS_CONNECT_FAILED;
  }
  hs_.status_message = message;
  return RC_OK;
}

result_code transaction::send()
{
  file_ptr scratch;
  if (opt.warcfile) {
    scratch = warc_scratch();
    if (!scratch) {
      const result_code rc = warc_temp_failed(RC_WARC_TEMP_OPEN_FAILED);
      conn_.discard();
      return rc;
    }
    ip_address peer;
    if (!proxy_ && socket_ip_address(conn_.fd(), &peer, endpoint_peer))
      warc_ip_ = peer;
    else
      warc_ip_.reset();
  }
  int sent = request_send(*req_, conn_.fd(), scratch.get());
  if (sent < 0) {
    const result_code rc = sent == body_copy_write_error
                               ? warc_temp_failed(RC_WARC_TEMP_WRITE_FAILED)
                               : RC_NET_WRITE_FAILED;
    conn_.discard();
    return rc;
  }
  wgint body_offset = -1;
  result_code rc = send_body(scratch.get(), &body_offset);
  if (rc != RC_OK) {
    conn_.discard();
    return rc;
  }
  logprintf(log_detail, _("%s request sent, awaiting response... "),
            proxy_ ? "Proxy" : "HTTP");
  contlen_ = -1;
  contrange_ = 0;
  doc_.retrieved = false;
  if (scratch && !archive_request(std::move(scratch), body_offset)) {
    conn_.discard();
    return RC_WARC_WRITE_FAILED;
  }
  return RC_OK;
}

// The request body, copied into the scratch file (when given) from
// *body_offset on.
result_code transaction::send_body(FILE *scratch, wgint *body_offset)
{
  const request_body &body = hs_.body;
  if (body.data) {
    // Form bodies carry passwords as often as not: never in the log.
    DEBUGP(("[BODY data: %s]\n", secret_mask));
    if (fd_write(conn_.fd(), body.data->data(), static_cast<int>(body.data->size()), -1) < 0) {
      logprintf(log_detail, _("Failed writing HTTP request: %s.\n"), fd_errstr(conn_.fd()));
      return RC_NET_WRITE_FAILED;
    }
    if (scratch) {
      *body_offset = ftello(scratch);
      if (std::fwrite(body.data->data(), 1, body.data->size(), scratch) != body.data->size())
        return warc_temp_failed(RC_WARC_TEMP_WRITE_FAILED);
    }
  } else if (body.file && body_data_size_ != 0) {
    if (scratch)
      *body_offset = ftello(scratch);
    FILE *spool = current_run().body_spool;
    int res = spool ? body_stream_send(conn_.fd(), spool, body_data_size_, scratch)
                    : body_file_send(conn_.fd(), body.file->c_str(), body_data_size_, scratch);
    if (res == body_copy_write_error)
      return warc_temp_failed(RC_WARC_TEMP_WRITE_FAILED);
    if (res == body_write_error) {
      int e = errno;
      logprintf(log_normal, _("Cannot read the request body file %s: %s.\n"), quote(*body.file),
                strerror(e));
      return RC_BODY_FILE_MISSING;
    }
    if (res < 0) {
      logprintf(log_detail, _("Failed writing HTTP request: %s.\n"), fd_errstr(conn_.fd()));
      return RC_NET_WRITE_FAILED;
    }
  }
  return RC_OK;
}

bool transaction::archive_request(file_ptr scratch, wgint body_offset)
{
  warc_date_ = warc_timestamp();
  warc_id_ = warc_uuid_str();
  const std::string target = url_string(u_, url_auth_hide_password);
  warc_record rec;
  rec.url = target;
  rec.date = warc_date_;
  rec.record_id = warc_id_;
  rec.ip = warc_ip_ ? &*warc_ip_ : nullptr;
  rec.payload_offset = body_offset;
  return warc_write_request_record(rec, std::move(scratch));
}

// The response record of the request just archived, pointing into target
// and id.
warc_record transaction::response_record(const response &resp, const std::string &target,
                                         const std::string &id) const
{
  warc_record rec;
  rec.url = target;
  rec.date = warc_date_;
  rec.record_id = id;
  rec.concurrent_to = warc_id_;
  rec.ip = warc_ip_ ? &*warc_ip_ : nullptr;
  rec.payload_offset = static_cast<wgint>(resp.head.size());
  return rec;
}

// A scratch file of the archive could not be made or written: the reason
// travels with the code to the message.
result_code transaction::warc_temp_failed(result_code rc)
{
  hs_.file_errno = errno != 0 ? errno : EIO;
  return rc;
}

// Starts the response record with the head; the body read next goes to
// archive->stream().
result_code transaction::start_response_archive(const response &resp, response_archive *archive)
{
  const wgint head = static_cast<wgint>(resp.head.size());
  const bool large = contlen_ == -1 || contlen_ >= warc_direct_min;
  if (large && !bodiless_) {
    const std::string target = url_string(u_, url_auth_hide_password);
    archive->direct_id = warc_uuid_str();
    const wgint block = contlen_ != -1 && !chunked_ ? head + contlen_ : -1;
    archive->direct = warc_direct_start(response_record(resp, target, archive->direct_id), block);
  }
  if (!archive->direct) {
    archive->scratch = warc_scratch();
    if (!archive->scratch)
      return warc_temp_failed(RC_WARC_TEMP_OPEN_FAILED);
    if (large && !bodiless_)
      archive->job = warc_digest_start(archive->scratch.get(), head);
  }
  FILE *out = archive->stream();
  if (std::fwrite(resp.head.data(), 1, resp.head.size(), out) != resp.head.size() ||
      std::fflush(out) != 0)
    return archive->direct ? RC_WARC_WRITE_FAILED : warc_temp_failed(RC_WARC_TEMP_WRITE_FAILED);
  return RC_OK;
}

// Why a body read as got is incomplete, in WARC-Truncated's words; empty
// when it is whole. read_errno: the cause of a read error.
std::string_view transaction::truncation(const body_read_result &got, int read_errno) const
{
  if (got.status < 0)
    return read_errno == ETIMEDOUT ? "time" : "disconnect";
  if (got.cut)
    return "length"; // stopped at the caller's bound (a robots file's)
  if (contlen_ != -1 && got.bytes_read < contlen_)
    return "disconnect"; // the connection closed before the announced end
  return {};
}

// The response record of the request just archived; archive holds the head
// and the body as received (cut short for the reason truncated gives).
bool transaction::archive_response(const response &resp, response_archive archive,
                                   std::string_view truncated)
{
  std::optional<std::string> type = media_type(resp);
  std::string message;
  warc_response_info info;
  info.mime_type = type ? std::string_view(*type) : std::string_view();
  info.status_code = resp_status(resp, &message);
  info.redirect_location = hs_.new_location ? std::string_view(*hs_.new_location) : "";
  info.truncated = truncated;
  std::string id;
  if (archive.direct) {
    id = archive.direct_id;
    if (!warc_direct_finish(std::move(archive.direct), info))
      return false;
  } else {
    const std::string target = url_string(u_, url_auth_hide_password);
    id = warc_uuid_str();
    if (!warc_write_response_record(response_record(resp, target, id), info,
                                    std::move(archive.scratch), std::move(archive.job)))
      return false;
  }
  if (url_report *r = report_current()) {
    r->warc_record_id = id;
    if (!truncated.empty())
      r->warc_truncated = std::string(truncated);
  }
  return true;
}

// Reads heads until one that is not informational.
result_code transaction::read_head(response_ptr *out)
{
  bool after_interim = false;
  for (;;) {
    std::optional<std::string> head = read_http_response_head(conn_.fd());
    if (!head) {
      if (errno == 0) {
        logputs(log_normal, _("No data received.\n"));
        report_error(_("No data received."));
        conn_.discard();
        return RC_HTTP_NO_DATA;
      }
      if (errno == ENOMEM) {
        // The head reader's bound, not a shortage of memory; a server that
        // sends such a head sends it again.
        logprintf(log_normal, _("Response head too long (more than %d bytes).\n"),
                  http_response_head_max);
        conn_.discard();
        return RC_HTTP_FRAMING_INVALID;
      }
      if (ssl_certificate_refused(conn_.fd())) {
        // Asking again gets the same refusal.
        logprintf(log_normal, "OpenSSL: %s\n", fd_errstr(conn_.fd()));
        conn_.discard();
        return RC_TLS_CONNECT_FAILED;
      }
      logprintf(log_normal, _("Read error (%s) in headers.\n"), fd_errstr(conn_.fd()));
      report_error(std::string(_("Read error in headers: ")) + fd_errstr(conn_.fd()));
      conn_.discard();
      return RC_HTTP_HEAD_FAILED;
    }
    if (opt.debug)
      debug_logprintf("\n---response begin---\n%s---response end---\n",
                      mask_cookie_values(*head).c_str());
    // An HTTP/0.9 answer has no head at all, so it can only be the first
    // bytes of an answer, never what follows an interim one.
    if (head->empty() && after_interim) {
      logputs(log_normal, _("No status line after an interim response.\n"));
      conn_.discard();
      return RC_HTTP_FRAMING_INVALID;
    }
    response_ptr resp = resp_new(std::move(*head));
    std::string message;
    int status = resp_status(*resp, &message);
    if (status < 0) {
      report_malformed_status(status);
      conn_.discard();
      return RC_HTTP_HEAD_FAILED;
    }
    if (status >= 100 && status < 200) {
      DEBUGP(("Ignoring response\n"));
      after_interim = true;
      continue;
    }
    hs_.status_message = message;
    if (!opt.serverresponse) {
      logprintf(log_detail, "%2d %s\n", status, escnonprint(message.c_str()));
    } else {
      logputs(log_detail, "\n");
      print_server_response(*resp, "  ");
    }
    *out = std::move(resp);
    return RC_OK;
  }
}

// Reads the framing and connection headers; an answer whose body cannot be
// delimited is refused before anything of it is used.
result_code transaction::process_headers(const response &resp)
{
  char buf[header_value_buffer];
  {
    std::string message;
    const int status = resp_status(resp, &message);
    bodiless_ = head_only_ || status == 204 || status == 304;
  }
  std::string codings;
  const transfer_framing framing = transfer_framing_of(resp, &codings);
  const std::optional<wgint> length = announced_length(resp);
  if (!bodiless_ && framing == transfer_framing::unsupported) {
    logprintf(log_normal, _("Transfer-Encoding %s cannot be decoded.\n"),
              quote(escnonprint(codings.c_str())));
    conn_.discard();
    return RC_HTTP_FRAMING_INVALID;
  }
  chunked_ = framing == transfer_framing::chunked;
  if (!bodiless_ && !chunked_ && !opt.ignorelength && !length) {
    logputs(log_normal, _("Invalid or conflicting Content-Length headers.\n"));
    conn_.discard();
    return RC_HTTP_FRAMING_INVALID;
  }
  // With both, the chunk framing delimits the body, not the length.
  if (!opt.ignorelength && !chunked_ && length)
    contlen_ = *length;

  if (!inhibit_keep_alive_) {
    const bool connection = resp_header_copy(resp, "Connection", buf, sizeof buf);
    if (connection && ascii::equal_nocase(buf, "Close"))
      keep_alive_ = false;
    // An HTTP/1.0 server closes after its answer unless it offers to keep
    // the connection (Python's http.server, many embedded servers).
    if (resp.head.starts_with("HTTP/1.0") &&
        !(connection && ascii::equal_nocase(buf, "Keep-Alive")))
      keep_alive_ = false;
    // A body that ends only when the connection closes leaves nothing to
    // reuse.
    if (contlen_ == -1 && !chunked_ && !bodiless_)
      keep_alive_ = false;
  }
  if (opt.cookies && kelm_cookie_jar) {
    std::string_view value;
    for (int idx = 0; (idx = resp_header_locate(resp, "Set-Cookie", idx, &value)) != -1; ++idx)
      cookie_handle_set_cookie(*kelm_cookie_jar, u_.host.c_str(), u_.port, u_.path.c_str(),
                               std::string(value).c_str());
  }
  if (keep_alive_) {
    const url &target = proxy_ && !https_ ? *proxy_ : u_;
    register_persistent(target.host.c_str(), target.port, conn_.fd(), using_ssl_);
  }
  return RC_OK;
}

// Skips or drops the body of an answer that is not saved; with WARC output
// it is read into the archive instead. RC_OK unless archiving failed.
result_code transaction::end_unwanted_body(const response &resp, bool keep_for_head_only)
{
  if (opt.warcfile)
    return archive_unsaved_body(resp);
  if ((head_only_ && keep_for_head_only) || (bodiless_ && !head_only_)) {
    conn_.finish(keep_alive_);
    return RC_OK;
  }
  if (keep_alive_ && !head_only_ && skip_short_body(conn_.fd(), contlen_, chunked_))
    conn_.finish(keep_alive_);
  else
    conn_.discard();
  return RC_OK;
}

// The whole answer goes into a response record, the body read without a
// local file. A body cut short is archived as far as it came, marked so
// (nobody wanted it: no error); failing to archive is reported.
result_code transaction::archive_unsaved_body(const response &resp)
{
  response_archive archive;
  if (result_code rc = start_response_archive(resp, &archive); rc != RC_OK) {
    conn_.discard();
    return rc;
  }
  int res = 0;
  std::string_view truncated;
  if (!bodiless_) {
    int flags = (contlen_ != -1 ? body_exact : 0) | (chunked_ ? body_chunked : 0);
    body_read_request req;
    req.fd = conn_.fd();
    req.copy = archive.stream();
    req.length = contlen_ != -1 ? contlen_ : 0;
    req.flags = flags;
    const body_read_result got = fd_read_body(req);
    res = got.status;
    truncated = truncation(got, errno);
    hs_.bytes_read = got.bytes_read; // received, though saved only in the archive
  }
  if (res == body_copy_write_error) {
    const result_code rc =
        archive.direct ? RC_WARC_WRITE_FAILED : warc_temp_failed(RC_WARC_TEMP_WRITE_FAILED);
    conn_.discard();
    return rc;
  }
  if (res < 0) {
    conn_.discard();
    if (interrupt_requested_p())
      return RC_INTERRUPTED; // the record is not whole: none is written
  } else {
    conn_.finish(keep_alive_);
  }
  return archive_response(resp, std::move(archive), truncated) ? RC_OK : RC_WARC_WRITE_FAILED;
}
// Answers a 401 answer's challenges; *again: the request goes out again.
result_code transaction::answer_challenge(const response &resp, bool *again)
{
  *again = false;
  if (result_code rc = end_unwanted_body(resp, false); rc != RC_OK)
    return rc;
  if (worker_connections &c = current_connections(); c.pconn_active)
    c.pconn.authorized = false;

  if (!user_ || !passwd_)
    return RC_AUTH_FAILED;
  const result_code rc = auth_->answer(resp, *user_, *passwd_, url_full_path(u_), *req_);
  if (rc != RC_OK)
    return rc;
  hs_.status_message.reset();
  *again = true;
  return RC_OK;
}

result_code transaction::read_body(FILE *fp, const response &resp)
{
  response_archive archive;
  if (opt.warcfile)
    if (result_code rc = start_response_archive(resp, &archive); rc != RC_OK)
      return rc;
  const bool archiving = opt.warcfile.has_value();
  int flags = 0;
  if (contlen_ != -1)
    flags |= body_exact;
  if (fp && hs_.restart_offset > 0 && contrange_ == 0)
    flags |= body_skip_restart; // the server sent the whole document
  if (chunked_)
    flags |= body_chunked;
  body_read_request req;
  req.file_name = hs_.local_name ? hs_.local_name->c_str() : "";
  req.fd = conn_.fd();
  req.out = fp;
  req.copy = archiving ? archive.stream() : nullptr;
  req.length = contlen_ != -1 ? contlen_ : 0;
  req.start = hs_.restart_offset;
  req.flags = flags;
  req.decoder = decoder_.get();
  req.decode_for_saved_copy_only = decode_in_memory_only_;
  req.limit = hs_.max_body;
  req.saved = hs_.saved;
  const body_read_result got = fd_read_body(req);
  int read_errno = errno;
  hs_.read_result = got.status;
  // A decoded file has no length to compare with the announced one: an
  // answer cut short is a read error, retried from what was decoded.
  const bool cut_short = decoder_ && !decode_in_memory_only_ && got.status >= 0 && !got.cut &&
                         contlen_ != -1 && got.bytes_read < contlen_;
  if (cut_short) {
    hs_.read_result = body_read_error;
    read_errno = EPIPE;
  }
  hs_.bytes_read = got.bytes_read;
  hs_.received_length = hs_.restart_offset + got.bytes_written;
  hs_.download_seconds = got.elapsed;
  hs_.body_cut = got.cut;
  if (hs_.read_result >= 0) {
    // The decoded document's length is known now: the report and the
    // saved-file line give it.
    if (content_encoded_ && !got.cut)
      hs_.expected_length = hs_.received_length;
    if (archiving && !archive_response(resp, std::move(archive), truncation(got, read_errno)))
      return RC_WARC_WRITE_FAILED;
    return RC_TRANSFER_FINISHED;
  }
  if (hs_.read_result == body_write_error) {
    hs_.file_errno = errno;
    return RC_FILE_WRITE_FAILED;
  }
  if (hs_.read_result == body_copy_write_error)
    return archive.direct ? RC_WARC_WRITE_FAILED : warc_temp_failed(RC_WARC_TEMP_WRITE_FAILED);
  if (interrupt_requested_p())
    return RC_INTERRUPTED; // the record is not whole: none is written
  if (hs_.read_result == body_decode_error) {
    // The archive keeps what came, as far as it was read.
    const std::string_view truncated =
        got.decode == decode_status::too_large ? "length" : truncation(got, read_errno);
    if (archiving && !archive_response(resp, std::move(archive), truncated))
      return RC_WARC_WRITE_FAILED;
    return decoding_failed(got);
  }
  hs_.read_error_text =
      cut_short ? std::string(_("connection closed inside an encoded body")) : fd_errstr(conn_.fd());
  // What came before the failure is archived, marked as cut short.
  if (archiving && !archive_response(resp, std::move(archive), truncation(got, read_errno)))
    return RC_WARC_WRITE_FAILED;
  if (chunked_ && read_errno == ENOMEM) {
    // The line reader's bound on a framing line: another try meets the
    // same line.
    logprintf(log_normal, _("Chunk framing line too long (%d bytes or more).\n"),
              fd_line_max_size);
    return RC_HTTP_FRAMING_INVALID;
  }
  return RC_TRANSFER_FINISHED;
}

// How the body is saved, from its Content-Encoding: decoded, as it came
// (with a warning for a coding not built in, which is then not parsed), or
// decoded for the crawler alone. An encoded answer to a range cannot
// continue a decoded file.
result_code transaction::choose_decoding(const response &resp,
                                         const std::optional<std::string> &type)
{
  decoder_.reset();
  decode_in_memory_only_ = false;
  content_encoded_ = false;
  std::string value;
  for (std::string_view item : header_list_items(resp, "Content-Encoding")) {
    if (!value.empty())
      value += ", ";
    value += item;
  }
  if (value.empty())
    return RC_OK;
  const bool links_wanted =
      (opt.recursive || opt.pagerequisites) && (doc_.html || doc_.css);
  const decoding_choice c = choose_body_decoding({value, &type, u_.file, links_wanted});
  switch (c.how) {
  case body_decoding::as_sent:
    return RC_OK;
  case body_decoding::unknown_coding:
    if (bodiless_)
      return RC_OK;
    logprintf(log_normal, _("Content-Encoding %s cannot be decoded: saved as it came.\n"),
              quote(escnonprint(c.unknown.c_str())));
    doc_.html = doc_.css = false; // bytes that are not the document
    return RC_OK;
  case body_decoding::compressed_file:
    DEBUGP(("%s is a compressed file labelled Content-Encoding %s: saved as it came.\n",
            u_.file.c_str(), value.c_str()));
    return RC_OK;
  case body_decoding::in_memory:
    decode_in_memory_only_ = true;
    saved_codings_ = c.codings;
    break;
  case body_decoding::to_file:
    content_encoded_ = true;
    if (contrange_ > 0 && doc_.retrieved) {
      logprintf(log_normal,
                _("The server answered the range with an encoded body: the decoded file "
                  "cannot be continued with it.\n"));
      conn_.discard();
      return RC_CONTENT_DECODING_FAILED;
    }
    break;
  }
  if (!bodiless_)
    decoder_ = std::make_unique<content_decoder>(c.codings,
                                                 max_decoded_size(opt.maxdecodedsize, contlen_));
  return RC_OK;
}

// The message of a body that could not be decoded.
result_code transaction::decoding_failed(const body_read_result &got)
{
  if (got.decode == decode_status::too_large)
    logprintf(log_normal,
              _("The body decodes to more than %s bytes (--max-decoded-size): "
                "download stopped.\n"),
              number_to_static_string(max_decoded_size(opt.maxdecodedsize, contlen_)));
  else
    logprintf(log_normal, _("Cannot decode the body of the answer (Content-Encoding): %s.\n"),
              decode_status_text(got.decode));
  return RC_CONTENT_DECODING_FAILED;
}

// The local name, unless the loop decided it already, and the existing
// file in its place, looked at once per URL. RC_ALREADY_COMPLETE when
// no-clobber keeps the file, else RC_OK.
result_code transaction::settle_local_name(const response &resp)
{
  if (!hs_.local_name) {
    char buf[header_value_buffer];
    std::string cd_name;
    // A numbered name is chosen below, claimed as it is chosen.
    const bool keep_name = hs_.mode.timestamping || numbered_names_mode(hs_.mode);
    if (opt.contentdisposition &&
        resp_header_copy(resp, "Content-Disposition", buf, sizeof buf) &&
        parse_content_disposition(buf, &cd_name)) {
      DEBUGP(("Parsed filename from Content-Disposition: %s\n", cd_name.c_str()));
      hs_.local_name = url_file_name(u_, cd_name, keep_name);
    } else {
      hs_.local_name = url_file_name(u_, std::nullopt, keep_name);
    }
  }
  if (!hs_.name_checked) {
    if (numbered_names_mode(hs_.mode)) {
      // A name another retrieval chose and has not made yet is not free.
      hs_.local_name_claim = claim_unique_name(hs_.local_name->c_str());
      hs_.local_name = hs_.local_name_claim.name();
    } else if (file_exists_p(hs_.local_name->c_str()) && opt.noclobber && !opt.outputdocument) {
      get_file_flags(*hs_.local_name, doc_);
      conn_.discard(); // the body is still pending
      return RC_ALREADY_COMPLETE;
    }
    hs_.name_checked = true;
  }
  return RC_OK;
}

// What time-stamping compares the server's copy with: the ".orig" backup
// of a converted file, else the file itself.
void transaction::find_compared_file()
{
  std::optional<std::string> candidate;
  if (opt.backupconverted) {
    std::string orig = backup_name(hs_.local_name->c_str(),
                                   hs_.unextended_name ? dl_extension_added : dl_plain);
    if (file_exists_p(orig.c_str()))
      candidate = orig;
  }
  if (!candidate && file_exists_p(hs_.local_name->c_str()))
    candidate = *hs_.local_name;
  struct stat st {};
  if (candidate && stat(candidate->c_str(), &st) == 0) {
    hs_.compare_file_name = candidate;
    hs_.compare_file_size = st.st_size;
    hs_.compare_file_time = st.st_mtime;
    // A copy an earlier run converted is compared by the size the server
    // sent, which that run recorded.
    if (*candidate == *hs_.local_name)
      if (const earlier_copy *earlier = earlier_copy_of(candidate->c_str()))
        hs_.compare_file_size = earlier->original_size;
  }
}

// The status and the entity headers into the state; returns the content
// type without parameters (its charset goes to the iri record).
std::optional<std::string> transaction::read_entity_headers(const response &resp)
{
  std::string reason;
  hs_.status_code = resp_status(resp, &reason);
  hs_.error_text = reason.empty() ? std::string(_("(no description)")) : reason;

  std::optional<std::string> type = resp_header_strdup(resp, "Content-Type");
  if (type) {
    std::size_t semi = type->find(';');
    if (semi != std::string::npos) {
      if (opt.iri && !opt.remoteencoding && iri_) {
        std::optional<std::string> cs = parse_charset(std::string_view(*type).substr(semi + 1));
        if (cs)
          set_content_encoding(*iri_, *cs);
      }
      strip_media_parameters(*type);
    }
  }

  hs_.new_location = resp_header_strdup(resp, "Location");
  hs_.last_modified = resp_header_strdup(resp, "Last-Modified");
  if (url_report *r = report_current())
    r->content_type = type;
  hs_.retry_after = resp_header_strdup(resp, "Retry-After");
  char buf[header_value_buffer];
  if (resp_header_copy(resp, "Content-Range", buf, sizeof buf)) {
    wgint first = 0, last = 0, entity = 0;
    if (parse_content_range(buf, &first, &last, &entity) && last >= first &&
        last - first < std::numeric_limits<wgint>::max()) {
      contrange_ = first;
      contlen_ = last - first + 1;
      entity_length_ = entity;
    }
  }
  return type;
}

// A redirection: the location line, the body left behind, and which kind
// of redirection the driver follows.
result_code transaction::follow_redirection(const response &resp)
{
  const int status = hs_.status_code;
  logprintf(log_detail, _("Location: %s%s\n"),
            hs_.new_location ? escnonprint_uri(shown_url(*hs_.new_location).c_str())
                             : _("unspecified"),
            hs_.new_location ? _(" [following]") : "");
  hs_.received_length = hs_.read_result = 0;
  hs_.restart_offset = 0;
  if (result_code rc = end_unwanted_body(resp, false); rc != RC_OK)
    return rc;
  doc_.retrieved = false;
  if (status == 307 || status == 308)
    return RC_REDIRECTED_KEEP_METHOD;
  if ((status == 301 || status == 302) && hs_.body.method &&
      !ascii::equal_nocase(*hs_.body.method, "post"))
    return RC_REDIRECTED_KEEP_METHOD;
  return RC_REDIRECTED;
}

namespace {

// Whether name ends in ext, or in ".htm" for ".html": names ensure_extension
// leaves as they are.
bool has_extension_p(std::string_view name, std::string_view ext)
{
  std::size_t dot = name.rfind('.');
  std::string_view last = dot == std::string::npos ? std::string_view() : name.substr(dot);
  return !last.empty() && (ascii::equal_nocase(last, ext) ||
                           (ext.size() == 5 && ascii::equal_nocase(last, ext.substr(0, 4))));
}

} // namespace

// HTML or CSS by the content type (no type at all counts as HTML), and the
// extension that adjustextension gives such a document; RC_ALREADY_COMPLETE
// when no-clobber keeps an existing file of the extended name.
result_code transaction::classify_document(const std::optional<std::string> &type)
{
  doc_.html = !type || ascii::starts_with_nocase(*type, "text/html") ||
              ascii::starts_with_nocase(*type, "application/xhtml+xml");
  doc_.css = type && ascii::starts_with_nocase(*type, "text/css");
  if (opt.adjustextension) {
    const std::string before = hs_.local_name ? *hs_.local_name : std::string();
    if (doc_.html)
      ensure_extension(hs_, ".html", doc_);
    else if (doc_.css)
      ensure_extension(hs_, ".css", doc_);
    else if (hs_.unextended_name) {
      // No longer a document -E names: its own name again.
      hs_.local_name = std::move(hs_.unextended_name);
      hs_.unextended_name.reset();
    }
    // No-clobber holds for the name finally written, not only for the one
    // looked at before the type was known.
    if (hs_.local_name && *hs_.local_name != before && opt.noclobber && !opt.outputdocument &&
        doc_.retrieved && file_exists_p(hs_.local_name->c_str())) {
      get_file_flags(*hs_.local_name, doc_);
      conn_.discard(); // the body is still pending
      return RC_ALREADY_COMPLETE;
    }
  }
  return RC_OK;
}

// The type of a complete local file by its name, which stays as it is.
void transaction::classify_complete_file()
{
  const std::string &name = *hs_.local_name;
  doc_.html = doc_.css = false;
  if (has_html_suffix_p(name.c_str()))
    doc_.html = true;
  else if (has_extension_p(name, ".css"))
    doc_.css = true;
  if (hs_.unextended_name)
    doc_.added_ext = true;
}

// The range of the answer against the restart offset: the file already
// complete (RC_ALREADY_COMPLETE), a range that does not continue where the
// file ends (RC_RANGE_MISMATCH), or RC_OK.
result_code transaction::check_range(const response &resp)
{
  const int status = hs_.status_code;
  // A 416 means "nothing left" only when a range was asked.
  if ((status == 416 && hs_.restart_offset > 0) ||
      (!hs_.mode.timestamping && hs_.restart_offset > 0 && status == 200 && contrange_ == 0 &&
       contlen_ >= 0 && !content_encoded_ && hs_.restart_offset >= contlen_)) {
    logputs(log_detail, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs_.received_length = status == 416 ? hs_.restart_offset : contlen_;
    hs_.read_result = 0;
    doc_.retrieved = true;
    conn_.discard(); // the unread body may be pending
    return RC_ALREADY_COMPLETE;
  }
  if ((contrange_ != 0 && contrange_ != hs_.restart_offset) ||
      (contlen_ > std::numeric_limits<wgint>::max() - contrange_) ||
      (status == 206 && contrange_ == 0 && hs_.restart_offset != 0) ||
      (status == 206 && !resp_header_copy(resp, "Content-Range", nullptr, 0))) {
    conn_.discard();
    return RC_RANGE_MISMATCH;
  }
  return RC_OK;
}

// "Length: 1234 (1.2K), 234 remaining [text/html]".
void transaction::log_length(const std::optional<std::string> &type) const
{
  logputs(log_detail, _("Length: "));
  if (contlen_ != -1) {
    logputs(log_detail, number_to_static_string(contlen_ + contrange_));
    if (contlen_ + contrange_ >= 1024)
      logprintf(log_detail, " (%s)", human_readable(contlen_ + contrange_, 10, 1));
    if (contrange_) {
      if (contlen_ >= 1024)
        logprintf(log_detail, _(", %s (%s) remaining"), number_to_static_string(contlen_),
                  human_readable(contlen_, 10, 1));
      else
        logprintf(log_detail, _(", %s remaining"), number_to_static_string(contlen_));
    }
  } else {
    logputs(log_detail, opt.ignorelength ? _("ignored") : _("unspecified"));
  }
  if (type)
    logprintf(log_detail, " [%s]\n", escnonprint(type->c_str()));
  else
    logputs(log_detail, "\n");
}

// Whether the body is not to be saved: a GET that stood in for a refused
// HEAD whose head the verdicts turn down, an answer that is not a success
// (without contentonerror), or the answer to a HEAD. The body is then left
// behind and *rc is the exchange's result.
bool transaction::body_unwanted(const response &resp, result_code *rc)
{
  if (hs_.verdict_pending && doc_.retrieved) {
    std::time_t remote = hs_.last_modified ? http_atotm(hs_.last_modified->c_str()) : -1;
    if (timestamp_says_current(hs_, remote) || (hs_.mode.spider && !spider_wants_body(doc_))) {
      hs_.received_length = hs_.read_result = 0;
      hs_.restart_offset = 0;
      hs_.body_skipped = true;
      conn_.discard();
      *rc = RC_TRANSFER_FINISHED;
      return true;
    }
  }
  // An error page is never spliced onto a partial file: with a restart
  // offset it is left unsaved even with content-on-error.
  // Nor is an answer that will be asked for again.
  if ((!doc_.retrieved &&
       (!opt.contentonerror || hs_.restart_offset > 0 ||
        status_retried_after(hs_.status_code, attempt_))) ||
      head_only_) {
    hs_.received_length = hs_.read_result = 0;
    hs_.restart_offset = 0;
    *rc = end_unwanted_body(resp, true);
    if (*rc == RC_OK)
      *rc = RC_TRANSFER_FINISHED;
    return true;
  }
  return false;
}

// The local file the body goes to, opened for writing or appending (after
// its directories, backups and -unlink); the output document when there is
// one. *owned holds what this call opened.
result_code transaction::open_destination(FILE **fp, file_ptr *owned)
{
  if (FILE *out = current_run().output_stream) {
    *fp = out;
    return RC_OK;
  }
  // A spider run reads pages only for their links (and robots.txt for its
  // rules) and saves nothing: the body goes to a temporary file, and no
  // directory is made for it.
  if (opt.spider && !spider_page_file())
    return RC_FILE_OPEN_FAILED;
  const std::string &name = *hs_.local_name;
  if (!opt.spider && mkalldirs(name) != 0) { // it printed why
    hs_.file_errno = errno ? errno : EACCES;
    conn_.discard();
    return RC_FILE_OPEN_FAILED;
  }
  if (!opt.spider && local_name_escapes_p(name)) {
    hs_.file_errno = ELOOP;
    logprintf(log_normal, "%s: %s\n", name.c_str(), strerror(ELOOP));
    conn_.discard();
    return RC_FILE_OPEN_FAILED;
  }
  const bool append = hs_.restart_offset != 0 || keep_contents_;
  if (opt.backups > 0 && !append && !hs_.backups_rotated) {
    rotate_backups(name.c_str());
    hs_.backups_rotated = true;
  }
  if (!append && opt.unlink && file_exists_p(name.c_str()) && unlink(name.c_str()) < 0) {
    int e = errno;
    logprintf(log_normal, "%s: %s\n", name.c_str(), strerror(e));
    hs_.file_errno = e;
    conn_.discard();
    return RC_UNLINK_FAILED;
  }
  // In numbered-names mode the name was free when chosen; a file that
  // appeared since is not overwritten.
  const bool exclusive_only = numbered_names_mode(hs_.mode) && attempt_ == 1;
  int e = 0;
  *fp = open_local_file(name, append, exclusive_only, &e);
  if (!*fp) {
    hs_.file_errno = e;
    if (e == EEXIST && exclusive_only) {
      logprintf(log_normal, _("%s has sprung into existence.\n"), name.c_str());
      hs_.name_checked = false; // choose a free name on the next attempt
      conn_.discard();
      return RC_FILE_EXISTS_EXCL;
    }
    if (e == ELOOP && append && symbolic_link_p(name))
      report_link_refused(name);
    else
      logprintf(log_normal, "%s: %s\n", name.c_str(), strerror(e));
    conn_.discard();
    return RC_FILE_OPEN_FAILED;
  }
  owned->reset(*fp);
  if (hs_.saved)
    hs_.saved->open(*fp, name, !append && !opt.saveheaders);
  return RC_OK;
}

// Spider mode: the local name becomes a new temporary file, made once per
// URL so that a resumed attempt appends to it; false (logged) when none
// can be made.
bool transaction::spider_page_file()
{
  if (hs_.spider_temporary)
    return true;
  std::optional<std::string> temp = make_temporary_file("kelm-page");
  if (!temp) {
    hs_.file_errno = errno;
    logprintf(log_normal, _("Cannot create a temporary file: %s\n"), std::strerror(errno));
    conn_.discard();
    return false;
  }
  hs_.local_name = std::move(*temp);
  hs_.spider_temporary = true;
  return true;
}

// The head (with saveheaders) and the body into fp, then the connection
// kept or dropped and the file closed; a failed close is a write failure.
result_code transaction::save_body(FILE *fp, file_ptr owned, response_ptr resp)
{
  logprintf(log_detail, _("Saving to: %s\n"),
            *hs_.local_name == "-" ? quote("STDOUT") : quote(*hs_.local_name));
  if (opt.saveheaders && hs_.restart_offset == 0) {
    const std::string &head = resp->head;
    if (fwrite(head.data(), 1, head.size(), fp) != head.size()) {
      hs_.file_errno = errno;
      conn_.discard();
      return RC_FILE_WRITE_FAILED;
    }
  }
  // A file made for this body is not left behind half decoded.
  const bool file_made_here = owned && hs_.restart_offset == 0 && !opt.outputdocument;
  const bool own_file = owned && !opt.outputdocument;
  result_code rc = read_body(fp, *resp);
  resp.reset();
  if (hs_.read_result >= 0 && !hs_.body_cut)
    conn_.finish(keep_alive_);
  else
    conn_.discard();
  const bool ok = rc == RC_TRANSFER_FINISHED && hs_.read_result >= 0;
  if (owned) {
    if (fclose(owned.release()) != 0 && ok) {
      hs_.file_errno = errno;
      rc = RC_FILE_WRITE_FAILED;
    }
  } else if (fflush(fp) != 0 && ok) {
    hs_.file_errno = errno;
    rc = RC_FILE_WRITE_FAILED;
  }
  if (hs_.saved)
    hs_.saved->close(fp, ok && rc == RC_TRANSFER_FINISHED);
  // Whoever reads the file for links later must know it is still encoded.
  if (own_file && ok && rc == RC_TRANSFER_FINISHED)
    register_saved_encoding(hs_.local_name->c_str(),
                            decode_in_memory_only_ ? std::span<const content_coding>(saved_codings_)
                                                   : std::span<const content_coding>());
  if (rc == RC_CONTENT_DECODING_FAILED && file_made_here &&
      unlink(hs_.local_name->c_str()) == 0)
    logprintf(log_detail, _("Removed %s.\n"), quote(*hs_.local_name));
  return rc;
}

// ---- Segmented transfer ----

// Whether this request may start a segmented transfer: a plain GET of a
// document saved into a file of its own, the segments setting above one
// (or a journal to continue), nothing that needs the body as one stream
// (an archive, a saved head, a bound on the body, an ignored length) and
// no tunnel through a proxy.
bool transaction::segmented_request_p() const
{
  return (opt.segments > 1 || hs_.segments_resume) && !hs_.segments_refused && !head_only_ &&
         !hs_.body.method && !hs_.body.data && !hs_.body.file && hs_.restart_offset == 0 &&
         !opt.warcfile && !opt.outputdocument && !current_run().output_stream &&
         !hs_.mode.spider && !opt.saveheaders && hs_.max_body == -1 && !opt.ignorelength &&
         !(proxy_ && https_) && !hs_.verdict_pending;
}

// Whether the first answer lets the rest of the document come in ranges:
// a 206 for the first bytes of a longer document, stored as it is.
bool transaction::segmented_answer_p() const
{
  return segmented_ && hs_.status_code == 206 && contrange_ == 0 && contlen_ > 0 &&
         entity_length_ > contlen_ && !content_encoded_ && !chunked_ && !decoder_ &&
         hs_.local_name && doc_.retrieved;
}

// The ranges to fetch: those the journal of a resumed transfer still
// lists when it belongs to this document, else the whole document.
segment_journal transaction::segment_plan(const std::string &validator)
{
  segment_journal plan{entity_length_, validator, {{0, entity_length_}}};
  keep_contents_ = false;
  if (!std::exchange(hs_.segments_resume, false))
    return plan;
  std::optional<segment_journal> old = segment_journal_read(*hs_.local_name);
  if (old && !validator.empty() && old->length == entity_length_ && old->validator == validator) {
    keep_contents_ = true;
    return std::move(*old);
  }
  logprintf(log_normal, _("The journal of %s does not match the document; fetching all of it.\n"),
            quote(*hs_.local_name));
  return plan;
}

// Where the other connections go and what they ask: the peer of this
// one, the head of this request (less its Range).
std::shared_ptr<http_segment_target> transaction::segment_target(const std::string &validator)
{
  auto target = std::make_shared<http_segment_target>();
  if (!socket_ip_address(conn_.fd(), &target->peer, endpoint_peer))
    return nullptr;
  target->port = proxy_ ? proxy_->port : u_.port;
  target->tls = using_ssl_;
  target->tls_host = u_.host;
  target->head = *req_;
  request_remove_header(target->head, "Range");
  target->length = entity_length_;
  target->validator = validator;
  return target;
}

// The document in ranges over several connections (segments.h), written
// in place; the journal is written before the file is touched, so that a
// kill at any moment leaves it telling what is missing.
result_code transaction::save_segments(response_ptr resp)
{
  const std::string validator = http_segment_validator(*resp);
  segment_journal plan = segment_plan(validator);
  const std::string name = *hs_.local_name;
  if (mkalldirs(name) != 0 || !segment_journal_write(name, plan)) {
    hs_.file_errno = errno ? errno : EACCES;
    conn_.discard();
    return RC_FILE_OPEN_FAILED;
  }
  FILE *fp = nullptr;
  file_ptr owned;
  if (result_code rc = open_destination(&fp, &owned); rc != RC_OK) {
    if (!keep_contents_)
      segment_journal_remove(name);
    return rc;
  }
  if (hs_.saved)
    hs_.saved->close(fp, false); // the crawler reads this one from the file
  logprintf(log_detail, _("Saving to: %s\n"), quote(name));
  fd_handle file(open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  owned.reset();
  if (!file) {
    hs_.file_errno = errno;
    conn_.discard();
    return RC_FILE_OPEN_FAILED;
  }
  std::shared_ptr<http_segment_target> target = segment_target(validator);
  if (!target) {
    hs_.file_errno = errno;
    conn_.discard();
    return RC_FILE_OPEN_FAILED;
  }
  resp.reset();
  const int connections = std::max(1, opt.segments);
  DEBUGP(("Segmented transfer of %s bytes over %d connections.\n",
          number_to_static_string(entity_length_), validator.empty() ? 1 : connections));
  segment_job job;
  job.file_name = name;
  job.fd = file.get();
  job.journal = std::move(plan);
  // This answer's body is the document's first bytes, read here while the
  // other connections are made.
  job.first = {0, contlen_};
  const int first_fd = conn_.fd();
  job.first_reader = [first_fd](const segment_range &range, segment_sink &sink) {
    bool whole = false;
    return segment_read_stream(first_fd, range, sink, &whole);
  };
  // Without a validator another version could not be told apart: the
  // rest comes over one connection.
  job.connections = validator.empty() ? 1 : connections;
  job.rate_limit = opt.limitrate;
  job.make_fetcher = http_segment_fetchers(std::move(target));
  const segment_outcome out = segments_run(job);
  if (out.first_whole)
    conn_.finish(keep_alive_);
  else
    conn_.discard();
  hs_.bytes_read = out.bytes_read;
  hs_.download_seconds = out.seconds;
  hs_.segments_used = out.connections_used;
  return segments_outcome(out, file.get());
}

// What a segmented transfer leaves for the retry loop.
result_code transaction::segments_outcome(const segment_outcome &out, int fd)
{
  switch (out.status) {
  case segment_status::complete:
    hs_.received_length = entity_length_;
    hs_.read_result = 0;
    return RC_TRANSFER_FINISHED;
  case segment_status::refused:
    // The bytes written may be of another version: the file goes, and
    // the document comes again as one stream (into the same name).
    logprintf(log_normal, _("Ranges refused (%s); fetching as one stream.\n"),
              out.error.c_str());
    if (unlink(hs_.local_name->c_str()) != 0 && ftruncate(fd, 0) != 0) {
      hs_.file_errno = errno;
      return RC_FILE_WRITE_FAILED;
    }
    hs_.segments_refused = true;
    hs_.segments_fallback = true;
    hs_.received_length = 0;
    hs_.read_result = body_read_error;
    return RC_RANGE_MISMATCH;
  case segment_status::write_failed:
  case segment_status::journal_failed:
    hs_.file_errno = out.write_errno;
    hs_.read_result = body_write_error;
    return RC_FILE_WRITE_FAILED;
  case segment_status::interrupted:
    return RC_INTERRUPTED;
  case segment_status::incomplete:
    break;
  }
  // The journal lists what is missing; the next attempt continues it.
  const std::optional<segment_journal> left = segment_journal_read(*hs_.local_name);
  wgint missing = 0;
  if (left)
    for (const segment_range &r : left->missing)
      missing += r.end - r.start;
  hs_.received_length = entity_length_ - missing;
  hs_.read_result = body_read_error;
  hs_.read_error_text = out.error;
  hs_.segments_resume = true;
  return RC_TRANSFER_FINISHED;
}

result_code transaction::handle_response(response_ptr resp)
{
  if (result_code rc = settle_local_name(*resp); rc != RC_OK)
    return rc;
  if (hs_.mode.timestamping && !hs_.timestamp_compared)
    find_compared_file();
  const std::optional<std::string> type = read_entity_headers(*resp);
  const int status = hs_.status_code;

  // A 300 without a location is a document like any other.
  if ((status >= 200 && status < 300) || (status == 300 && !hs_.new_location))
    doc_.retrieved = true;
  if (status == 204) {
    // No content: nothing is saved and no file is made.
    hs_.received_length = hs_.read_result = 0;
    hs_.restart_offset = 0;
    if (result_code rc = end_unwanted_body(*resp, true); rc != RC_OK)
      return rc;
    return RC_TRANSFER_FINISHED;
  }
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308 ||
      (status == 300 && hs_.new_location))
    return follow_redirection(*resp);

  // A 416 to the first request of a segmented transfer: the document is
  // empty (or the server cannot say); one plain request tells.
  if (status == 416 && segmented_) {
    hs_.segments_refused = true;
    hs_.segments_fallback = true;
    conn_.discard();
    return RC_RANGE_MISMATCH;
  }
  // A 416 to a range says that the local file is complete: its body is an
  // error page, which names neither the file nor its type.
  if (status == 416 && hs_.restart_offset > 0)
    classify_complete_file();
  else if (result_code rc = classify_document(type); rc != RC_OK)
    return rc;
  if (result_code rc = choose_decoding(*resp, type); rc != RC_OK)
    return rc;
  if (result_code rc = check_range(*resp); rc != RC_OK)
    return rc;
  // A decoded document has a length of its own, known at its end.
  hs_.expected_length = contlen_ == -1 || content_encoded_ ? -1 : contlen_ + contrange_;
  const bool segments = segmented_answer_p();
  const wgint probe_length = contlen_;
  if (segments)
    hs_.expected_length = contlen_ = entity_length_; // the length logged is the document's
  if (opt.verbose > 0 && doc_.retrieved)
    log_length(type);
  contlen_ = probe_length;
  if (result_code rc; body_unwanted(*resp, &rc))
    return rc;
  if (segments)
    return save_segments(std::move(resp));
  // An answer that is the whole document starts the file afresh: an old
  // journal would tell a later -c of ranges that are not missing.
  if (segmented_ && hs_.local_name) {
    segment_journal_remove(*hs_.local_name);
    hs_.segments_resume = false;
  }

  FILE *fp = nullptr;
  file_ptr owned;
  if (result_code rc = open_destination(&fp, &owned); rc != RC_OK)
    return rc;
  return save_body(fp, std::move(owned), std::move(resp));
}

result_code transaction::run()
{
  result_code rc = prepare();
  if (rc != RC_OK)
    return rc;
  for (;;) {
    refresh_headers();
    rc = connect();
    if (rc != RC_OK)
      return rc;
    rc = send();
    if (rc != RC_OK)
      return rc;
    auth_->request_sent();
    response_ptr resp;
    rc = read_head(&resp);
    if (rc != RC_OK)
      return rc;
    chunked_ = false;
    rc = process_headers(*resp);
    if (rc != RC_OK)
      return rc;
    std::string message;
    if (resp_status(*resp, &message) == 401) {
      bool again = false;
      rc = answer_challenge(*resp, &again);
      auth_->answer_handled();
      if (!again)
        return rc;
      continue;
    }
    if (worker_connections &c = current_connections(); auth_->ntlm_seen() && c.pconn_active)
      c.pconn.authorized = true;
    auth_->answer_handled();
    return handle_response(std::move(resp));
  }
}

} // namespace

// ------------------------------------------------------------- interfaces

request_body request_body_from_settings()
{
  request_body body;
  if (opt.method)
    body.method = &*opt.method;
  if (opt.bodydata)
    body.data = &*opt.bodydata;
  if (opt.bodyfile)
    body.file = &*opt.bodyfile;
  return body;
}

result_code gethttp(const url &u, http_fetch_state &hs, document_flags &doc, const url *proxy,
                    iri *i, int attempt)
{
  transaction t(u, hs, doc, proxy, i, attempt);
  return t.run();
}

std::string http_origin_key(const url &u)
{
  const char *scheme = supported_schemes[u.scheme].name;
  std::string host = u.host;
  for (char &c : host)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return std::string(scheme ? scheme : "") + "://" + host_and_port(host, u.port, true);
}

void http_cleanup()
{
  invalidate_persistent();
  forget_basic_auth_hosts();
}

void ensure_extension(http_fetch_state &hs, std::string_view ext, document_flags &doc)
{
  if (!hs.local_name)
    return;
  std::string &name = *hs.local_name;
  if (hs.unextended_name) {
    // The earlier run's extension: kept when it is this document's.
    if (has_extension_p(name, ext) && !has_extension_p(*hs.unextended_name, ext)) {
      doc.added_ext = true;
      return;
    }
    name = *hs.unextended_name;
    hs.unextended_name.reset();
  }
  if (has_extension_p(name, ext))
    return;
  std::string base = name;
  name = base + std::string(ext);
  if (numbered_names_mode(hs.mode) && file_exists_p(name.c_str())) {
    for (int n = 1;; ++n) {
      name = base + "." + std::to_string(n) + std::string(ext);
      if (!file_exists_p(name.c_str()))
        break;
    }
  }
  doc.added_ext = true;
}

void get_file_flags(std::string_view file_name, document_flags &doc)
{
  logprintf(log_detail, _("File %s already there; not retrieving.\n\n"), quote(file_name));
  report_skipped("already-there");
  doc.retrieved = true;
  if (has_html_suffix_p(std::string(file_name).c_str()))
    doc.html = true;
}

http_loop_action http_loop_action_for(result_code rc)
{
  switch (rc) {
  case RC_CONNECT_FAILED:
  case RC_FILE_EXISTS_EXCL:
  case RC_HTTP_NO_DATA:
  case RC_HTTP_HEAD_FAILED:
  case RC_RANGE_MISMATCH:
  case RC_NET_WRITE_FAILED:
    return http_loop_action::retry;
  case RC_FILE_OPEN_FAILED:
  case RC_FILE_WRITE_FAILED:
  case RC_AUTH_ATTR_MISSING:
  case RC_AUTH_FAILED:
  case RC_WARC_WRITE_FAILED:
  case RC_WARC_TEMP_OPEN_FAILED:
  case RC_WARC_TEMP_WRITE_FAILED:
  case RC_TLS_CONNECT_FAILED:
  case RC_UNLINK_FAILED:
    return http_loop_action::report_return;
  case RC_REDIRECTED:
  case RC_REDIRECTED_KEEP_METHOD:
    return http_loop_action::redirect;
  case RC_ALREADY_COMPLETE:
    return http_loop_action::already_done;
  case RC_TRANSFER_FINISHED:
    return http_loop_action::finished;
  default:
    // RC_HOST_UNRESOLVED, RC_CONNECT_FATAL, RC_BODY_FILE_MISSING,
    // RC_PROXY_INVALID, RC_TLS_INIT_FAILED, RC_CERT_INVALID,
    // RC_AUTH_ATTR_UNSUPPORTED, RC_HTTP_FRAMING_INVALID (reported where it
    // was found) and anything unexpected.
    return http_loop_action::return_code;
  }
}

const char *http_loop_failure_message(result_code rc)
{
  switch (rc) {
  case RC_FILE_OPEN_FAILED:
  case RC_FILE_WRITE_FAILED:
    return N_("Cannot write to %s (%s).\n");
  case RC_UNLINK_FAILED:
    return N_("Cannot unlink %s (%s).\n");
  case RC_AUTH_ATTR_MISSING:
    return N_("Required attribute missing from Header received.\n");
  case RC_AUTH_FAILED:
    return N_("Username/Password Authentication Failed.\n");
  case RC_WARC_WRITE_FAILED:
    return N_("Cannot write to WARC file.\n");
  case RC_WARC_TEMP_OPEN_FAILED:
  case RC_WARC_TEMP_WRITE_FAILED:
    return N_("Cannot write to temporary WARC file (%s).\n");
  case RC_TLS_CONNECT_FAILED:
    return N_("Unable to establish SSL connection.\n");
  default:
    return nullptr;
  }
}

bool http_send_head_first(bool spider, bool contentdisposition, bool alwaysrest,
                          bool timestamping, bool local_file_exists)
{
  bool head = spider;
  if (contentdisposition && alwaysrest)
    head = true;
  if (timestamping && (contentdisposition || local_file_exists))
    head = true;
  return head;
}

// ------------------------------------------------------------ retry loop

namespace {

// Whether the file name that a redirection chose is a hidden one: taken as
// it is, a server could plant a startup file (".kelmrc", ".bashrc") in the
// download directory. The name of the URL the user gave stays the user's.
bool hidden_server_name_p(const url &last, const url &given)
{
  if (last.file == given.file || last.file.empty() || last.file.front() != '.')
    return false;
  DEBUGP(("Not taking the hidden name %s from the redirection.\n", quote(last.file)));
  return true;
}

bool same_origin_name_p(const url &a, const url &b)
{
  const bool a_default = a.port == scheme_default_port(a.scheme);
  const bool b_default = b.port == scheme_default_port(b.scheme);
  return a.host == b.host && (a.port == b.port || (a_default && b_default)) &&
         (!opt.protocoldirectories || a.scheme == b.scheme);
}

// Whether a redirection only added the slash of a directory (what servers
// answer for every directory named without one): the page is the
// directory's index, saved under it, so that the files below it find a
// directory in their way and not a file of the same name.
bool directory_slash_redirect_p(const url &last, const url &given)
{
  return opt.dirstruct && !given.path.empty() && last.path.size() == given.path.size() + 1 &&
         last.path.back() == '/' && last.path.starts_with(given.path) &&
         last.query == given.query && same_origin_name_p(last, given);
}

// Length of the response head saved at the start of a partial file (up to
// and including its first empty line); 0 when the file does not start
// with a status line (it was saved without a head); -1 when its head was
// cut before its end: nothing in it can be trusted as body.
wgint saved_head_length(const std::string &name)
{
  file_ptr fp(fopen(name.c_str(), "rb"));
  if (!fp)
    return 0;
  std::string head(http_response_head_max, '\0');
  head.resize(fread(head.data(), 1, head.size(), fp.get()));
  if (!head.starts_with("HTTP/"))
    return 0;
  std::size_t crlf = head.find("\r\n\r\n");
  std::size_t lf = head.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
    return static_cast<wgint>(crlf + 4);
  if (lf != std::string::npos)
    return static_cast<wgint>(lf + 2);
  return -1;
}

// Where -c continues a file of `size` bytes when response heads are saved
// into files: after the body bytes it holds, so a saved head is not
// counted; 0 (start over) when its head was cut short.
wgint continue_after_saved_head(const std::string &name, wgint size)
{
  const wgint head = saved_head_length(name);
  return head < 0 || head > size ? 0 : size - head;
}

// What one attempt tells the run's report.
void report_attempt(const http_fetch_state &hs)
{
  url_report *r = report_current();
  if (!r)
    return;
  ++r->tries;
  if (hs.status_code > 0)
    r->status = hs.status_code;
  r->bytes += hs.bytes_read;
  if (hs.expected_length >= 0)
    r->size = hs.expected_length;
  if (hs.restart_offset > 0 && hs.status_code == 206)
    r->resumed_from = hs.restart_offset;
  if (hs.segments_used > 0)
    r->segments = hs.segments_used;
  if (hs.last_modified)
    r->last_modified = *hs.last_modified;
}


// The per-file result lines and bookkeeping of a saved download.
result_code report_saved(const http_fetch_state &hs, const document_flags &doc,
                         const std::string &tms, const std::string &hurl, const char *rate,
                         int count)
{
  const std::string name = hs.local_name ? *hs.local_name : std::string();
  if (doc.retrieved) {
    log_saved_file({tms.c_str(), rate, &name, hs.received_length, hs.expected_length});
    const std::string got = number_to_static_string(hs.received_length);
    if (hs.expected_length != -1) {
      const std::string want = number_to_static_string(hs.expected_length);
      logprintf(log_terse, _("%s URL:%s [%s/%s] -> \"%s\" [%d]\n"), tms.c_str(), hurl.c_str(),
                got.c_str(), want.c_str(), name.c_str(), count);
    } else {
      logprintf(log_terse, _("%s URL:%s [%s] -> \"%s\" [%d]\n"), tms.c_str(), hurl.c_str(),
                got.c_str(), name.c_str(), count);
    }
  }
  count_retrieved_file(hs.bytes_read);
  const bool to_stdout = opt.outputdocument && *opt.outputdocument == "-";
  if (!name.empty() && !to_stdout && download_registry_wanted_p())
    (void)downloaded_file(doc.added_ext ? dl_extension_added : dl_plain, name.c_str());
  return RC_OK;
}

// Longest Retry-After delay read as a number; longer ones count as this.
constexpr std::int64_t retry_after_max_seconds = 365LL * 24 * 3600;

// The seconds a Retry-After value asks for: a delay in seconds, or an HTTP
// date (a date in the past asks for none); nullopt when it is neither.
std::optional<std::int64_t> retry_after_seconds(std::string_view value, std::time_t now)
{
  value = ascii::trim(value);
  if (value.empty())
    return std::nullopt;
  if (std::all_of(value.begin(), value.end(), ascii::is_digit)) {
    std::int64_t secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (ec != std::errc() || end != value.data() + value.size() ||
        secs > retry_after_max_seconds)
      return retry_after_max_seconds;
    return secs;
  }
  const std::time_t when = http_atotm(std::string(value).c_str());
  if (when == -1)
    return std::nullopt;
  return when > now ? std::min<std::int64_t>(when - now, retry_after_max_seconds) : 0;
}

// The pause before retrying an answer that carried Retry-After, bounded
// by the maxretrywait setting (saying so when it shortens it); nullopt
// without a usable value, so that the usual back-off applies.
std::optional<double> retry_after_pause(const std::optional<std::string> &value)
{
  if (!value)
    return std::nullopt;
  std::optional<std::int64_t> secs = retry_after_seconds(*value, std::time(nullptr));
  if (!secs) {
    DEBUGP(("Unusable Retry-After value %s ignored.\n", quote(*value)));
    return std::nullopt;
  }
  double pause = static_cast<double>(*secs);
  if (pause > opt.maxretrywait) {
    logprintf(log_normal, _("Retry-After of %s seconds shortened to %s seconds.\n"),
              number_to_static_string(*secs),
              number_to_static_string(static_cast<wgint>(opt.maxretrywait)));
    pause = opt.maxretrywait;
  } else if (*secs > 0) {
    logprintf(log_detail, _("Waiting %s seconds as the server asks.\n"),
              number_to_static_string(*secs));
  }
  return pause;
}

// What a step of an attempt decided: go on with the next step of the same
// attempt, start the next attempt (when tries remain), or end the loop.
enum class attempt_step { proceed, next_attempt, stop };

// The attempts for one URL: their shared state and the steps of each.
class http_attempts {
public:
  http_attempts(const url *u, const url *original, std::string *newloc, document_flags &doc,
                const url *proxy, iri *i)
      : u_(u), original_(original), newloc_(newloc), doc_(doc), proxy_(proxy), i_(i),
        hurl_(url_string(*u, url_auth_hide_password))
  {
  }
  http_fetch_state hs;

  bool choose_local_name();
  void prefer_extended_name();
  result_code run();

private:
  void begin_attempt();
  [[nodiscard]] attempt_outcome run_attempt(int attempt);
  attempt_step judge_exchange(result_code err);
  attempt_step judge_failed_answer();
  attempt_step judge_first_answer();
  bool timestamp_says_stop();
  bool spider_says_stop();
  attempt_step judge_transfer();
  void report_giving_up(const std::string &failure) const;
  bool complete() const
  {
    return hs.received_length == hs.expected_length ||
           (hs.read_result >= 0 && (hs.expected_length == -1 || hs.body_cut));
  }

  const url *u_;
  const url *original_;
  std::string *newloc_;
  document_flags &doc_;
  const url *proxy_;
  iri *i_;
  const std::string hurl_; // the URL for messages, password hidden
  std::string tms_;        // time stamp of the attempt's messages
  result_code ret_ = RC_TRIES_EXHAUSTED;
  int count_ = 0;          // the attempt's number
  bool uncounted_ = false;  // the next attempt costs no try
  bool from_first_ = false; // the next attempt counts as the first again
  bool force_full_ = opt.warcfile.has_value();
  bool got_head_ = false;
  bool time_from_head_ = false;
  bool head_fallback_ = false; // the HEAD was refused; the GET head is judged
  bool send_head_first_ = false;
  std::time_t tmr_ = -1; // the server's time stamp
  wgint kept_length_ = 0; // what earlier attempts left in the file
  std::optional<double> server_pause_; // the pause a retried answer asked for
};

// The local name when it is known before the first answer: the output
// document, or the URL's name unless Content-Disposition may choose one.
bool http_attempts::choose_local_name()
{
  if (opt.outputdocument) {
    hs.local_name = *opt.outputdocument;
    return true;
  }
  if (opt.contentdisposition)
    return false;
  const bool server_name = opt.trustservernames ? !hidden_server_name_p(*u_, *original_)
                                                : directory_slash_redirect_p(*u_, *original_);
  hs.local_name = url_file_name(server_name ? *u_ : *original_, std::nullopt, hs.mode.timestamping);
  prefer_extended_name();
  return true;
}

// -E saved an earlier run's copy under the name with ".html" or ".css"
// added: time-stamping, -c and -nc look at that copy, and the document
// keeps its name. (Numbered names give a new download a name of its own.)
void http_attempts::prefer_extended_name()
{
  if (!opt.adjustextension || numbered_names_mode(hs.mode) || file_exists_p(hs.local_name->c_str()))
    return;
  for (std::string_view ext : {std::string_view(".html"), std::string_view(".css")}) {
    if (has_extension_p(*hs.local_name, ext))
      continue;
    std::string extended = *hs.local_name + std::string(ext);
    if (file_non_directory_p(extended.c_str())) {
      hs.unextended_name = std::exchange(hs.local_name, std::move(extended));
      return;
    }
  }
}

result_code http_attempts::run()
{
  doc_ = {};
  bool local_exists = false;
  if (hs.mode.timestamping && !opt.contentdisposition && hs.local_name)
    local_exists = file_exists_p(hs.local_name->c_str());
  send_head_first_ = http_send_head_first(hs.mode.spider, opt.contentdisposition, opt.alwaysrest,
                                          hs.mode.timestamping, local_exists);
  const retry_loop_result result = run_attempts(
      [this](int attempt) { return run_attempt(attempt); },
      [this] { return std::exchange(server_pause_, std::nullopt); });
  return result.rc;
}

// One attempt: its announcement, the exchange and the judgement of the
// answer.
attempt_outcome http_attempts::run_attempt(int attempt)
{
  count_ = attempt;
  uncounted_ = false;
  from_first_ = false;
  begin_attempt();
  if (interrupt_requested_p())
    return {attempt_next::stop, RC_INTERRUPTED};
  hs.verdict_pending = head_fallback_ && !got_head_;
  kept_length_ = hs.received_length;
  result_code err = gethttp(*u_, hs, doc_, proxy_, i_, count_);
  report_attempt(hs);
  if (std::exchange(hs.segments_fallback, false))
    return {attempt_next::retry_uncounted, RC_TRIES_EXHAUSTED}; // the same try, one stream
  tms_ = datetime_str(std::time(nullptr));
  if (hs.new_location && newloc_)
    *newloc_ = *hs.new_location;
  // A retried failure is no outcome: when the attempts run out, the
  // result is the exhausted-tries code, whatever the last one was.
  ret_ = RC_TRIES_EXHAUSTED;
  attempt_step step = judge_exchange(err);
  if (step == attempt_step::proceed && !doc_.retrieved)
    step = judge_failed_answer();
  if (step == attempt_step::proceed && !got_head_)
    step = judge_first_answer();
  if (step == attempt_step::proceed)
    step = judge_transfer();
  if (step == attempt_step::stop)
    return {attempt_next::stop, ret_};
  if (interrupt_requested_p())
    return {attempt_next::stop, RC_INTERRUPTED};
  if (uncounted_)
    return {attempt_next::retry_uncounted, ret_};
  if (from_first_)
    return {attempt_next::retry_from_first, ret_};
  return {attempt_next::retry, ret_};
}

// The attempt's announcement and what its request asks for.
void http_attempts::begin_attempt()
{
  tms_ = datetime_str(std::time(nullptr));
  // The GET that follows a refused HEAD asks about the same file.
  if (hs.mode.spider && !got_head_ && !head_fallback_)
    logputs(log_detail, _("Spider mode enabled. Check if remote file exists.\n"));
  if (opt.verbose > 0) {
    if (count_ > 1) {
      char tmp[256];
      snprintf(tmp, sizeof tmp, _("(try:%2d)"), count_);
      logprintf(log_normal, "--%s--  %s  %s\n", tms_.c_str(), tmp, hurl_.c_str());
    } else {
      logprintf(log_normal, "--%s--  %s\n", tms_.c_str(), hurl_.c_str());
    }
  }
  doc_.head_only = send_head_first_ && !got_head_;
  hs.restart_offset = retry_restart_offset(
      {count_, hs.received_length, hs.local_name ? &*hs.local_name : nullptr, force_full_});
  // -c on a file whose segmented transfer was cut continues its ranges,
  // as does the next attempt after a segmented one failed.
  hs.segments_resume = !force_full_ && !opt.outputdocument && hs.local_name &&
                       !hs.segments_refused &&
                       (hs.segments_resume || (opt.alwaysrest && count_ == 1)) &&
                       segment_journal_exists(*hs.local_name);
  if (hs.segments_resume)
    hs.restart_offset = 0;
  // The offset -c takes from the file's size (only then are all three
  // settings so) counts body bytes only.
  if (opt.saveheaders && opt.alwaysrest && opt.startpos < 0 && !force_full_ && hs.local_name &&
      hs.restart_offset > 0)
    hs.restart_offset = continue_after_saved_head(*hs.local_name, hs.restart_offset);
  doc_.send_nocache = (proxy_ && count_ > 1) || !opt.cache;
}

// The exchange's result code: retried, final, a redirection, or an answer
// for the next steps to judge.
attempt_step http_attempts::judge_exchange(result_code err)
{
  switch (http_loop_action_for(err)) {
  case http_loop_action::retry:
    // Failed before any body arrived (a dropped connection, no answer):
    // what earlier attempts saved is still in the file, to be continued.
    if (hs.read_result < 0)
      hs.received_length = kept_length_;
    printwhat(count_, opt.tries);
    return attempt_step::next_attempt;
  case http_loop_action::report_return: {
    const char *msg = http_loop_failure_message(err);
    if (err != RC_TLS_CONNECT_FAILED)
      logputs(log_detail, "\n");
    if (err == RC_FILE_OPEN_FAILED || err == RC_FILE_WRITE_FAILED || err == RC_UNLINK_FAILED) {
      logprintf(log_normal, _(msg), quote(hs.local_name ? *hs.local_name : ""),
                strerror(hs.file_errno));
      report_error(std::string(hs.local_name ? *hs.local_name : "") + ": " +
                   strerror(hs.file_errno));
    } else if (err == RC_WARC_TEMP_OPEN_FAILED || err == RC_WARC_TEMP_WRITE_FAILED) {
      logprintf(log_normal, _(msg), strerror(hs.file_errno));
      report_error(std::string(_("Cannot write to temporary WARC file: ")) +
                   strerror(hs.file_errno));
    } else {
      logputs(log_normal, _(msg));
      report_error(_(msg));
    }
    ret_ = err;
    return attempt_step::stop;
  }
  case http_loop_action::return_code:
    ret_ = err;
    return attempt_step::stop;
  case http_loop_action::redirect:
    if (!hs.new_location) {
      logprintf(log_normal, _("ERROR: Redirection (%d) without location.\n"), hs.status_code);
      ret_ = RC_BAD_STATUS;
    } else {
      ret_ = err;
    }
    return attempt_step::stop;
  case http_loop_action::already_done:
    ret_ = RC_OK;
    return attempt_step::stop;
  case http_loop_action::finished:
    break;
  }
  return attempt_step::proceed;
}

// An answer that is not a success.
attempt_step http_attempts::judge_failed_answer()
{
  if (opt.verbose <= 0) {
    logprintf(log_terse, "%s:\n", hurl_.c_str());
    failure_note_url_named();
  }
  if (doc_.head_only && (hs.status_code == 500 || hs.status_code == 501)) {
    // The server does not do HEAD: ask with the real method, without using
    // up a try, and judge that answer's head instead.
    head_fallback_ = true;
    send_head_first_ = false;
    if (hs.mode.timestamping)
      force_full_ = true;
    uncounted_ = true;
    return attempt_step::next_attempt;
  }
  if (status_retried_after(hs.status_code, count_)) {
    // A transient refusal: what earlier attempts saved stays, to be
    // continued by the next one.
    logprintf(log_normal, _("%s ERROR %d: %s.\n"), tms_.c_str(), hs.status_code,
              escnonprint(hs.error_text ? hs.error_text->c_str() : ""));
    hs.received_length = kept_length_;
    if (url_report *r = report_current())
      r->retried_statuses.push_back(hs.status_code);
    server_pause_ = retry_after_pause(hs.retry_after);
    printwhat(count_, opt.tries);
    return attempt_step::next_attempt;
  }
  if (hs.mode.spider && !(i_ && i_->convert_to_utf8)) {
    if (spider_report_wanted_p())
      nonexisting_url(hurl_);
    logputs(log_normal, _("Remote file does not exist -- broken link!!!\n"));
  } else {
    logprintf(log_normal, _("%s ERROR %d: %s.\n"), tms_.c_str(), hs.status_code,
              escnonprint(hs.error_text ? hs.error_text->c_str() : ""));
  }
  report_error("ERROR " + std::to_string(hs.status_code) + ": " +
               (hs.error_text ? *hs.error_text : std::string()));
  logputs(log_detail, "\n");
  ret_ = RC_BAD_STATUS;
  return attempt_step::stop;
}

// The first successful answer: its time stamp, and after a HEAD (or the
// GET that stood in for a refused HEAD) the time-stamping and spider
// verdicts on whether the body is wanted at all.
attempt_step http_attempts::judge_first_answer()
{
  got_head_ = true;
  if (hs.mode.timestamping && !hs.last_modified) {
    logputs(log_normal, _("Last-modified header missing -- time-stamps turned off.\n"));
  } else if (hs.last_modified) {
    tmr_ = http_atotm(hs.last_modified->c_str());
    if (tmr_ == -1)
      logputs(log_detail, _("Last-modified header invalid -- time-stamp ignored.\n"));
    if (doc_.head_only)
      time_from_head_ = true;
  }
  if (!send_head_first_ && !head_fallback_)
    return attempt_step::proceed;

  const bool body_read = !doc_.head_only && !hs.body_skipped;
  // After a refused HEAD, a GET whose body was read is the retrieval
  // itself: no verdict is told after the fact.
  if (hs.mode.timestamping && !(head_fallback_ && body_read)) {
    if (timestamp_says_stop()) {
      ret_ = RC_OK;
      return attempt_step::stop;
    }
    hs.timestamp_compared = true;
  }
  if (hs.mode.spider && spider_says_stop()) {
    ret_ = RC_OK;
    return attempt_step::stop;
  }
  if (!body_read) {
    // The HEAD said yes: the GET follows as a fresh first attempt.
    doc_.head_only = false;
    from_first_ = true;
    hs.status_message.reset();
    hs.error_text.reset();
    return attempt_step::next_attempt;
  }
  return attempt_step::proceed;
}

// The time-stamping verdict with its messages; true when the local copy
// is current and nothing is fetched.
bool http_attempts::timestamp_says_stop()
{
  if (!hs.compare_file_name || !hs.last_modified || tmr_ == -1)
    return false;
  if (timestamp_says_current(hs, tmr_)) {
    logprintf(log_detail, _("Server file no newer than local file %s -- not retrieving.\n\n"),
              quote(*hs.compare_file_name));
    if (hs.local_name && download_registry_wanted_p())
      register_kept_file(hs.local_name->c_str(),
                         doc_.added_ext ? dl_extension_added : dl_plain);
    report_skipped("not-modified");
    return true;
  }
  if (!timestamp_compare(hs.compare_file_time, hs.compare_file_size, tmr_, hs.expected_length)
           .remote_newer) {
    logprintf(log_detail, _("The sizes do not match (local %s) -- retrieving.\n"),
              number_to_static_string(hs.compare_file_size));
  } else {
    force_full_ = true; // no resumption of an outdated file
    logputs(log_detail, _("Remote file is newer, retrieving.\n"));
  }
  logputs(log_detail, "\n");
  return false;
}

// The spider verdict with its messages; true when the body is not wanted.
bool http_attempts::spider_says_stop()
{
  const bool html = doc_.html;
  if (opt.recursive && html)
    logputs(log_detail, _("Remote file exists and could contain links to other "
                          "resources -- retrieving.\n\n"));
  else if (opt.recursive)
    logputs(log_detail, _("Remote file exists but does not contain any link -- "
                          "not retrieving.\n\n"));
  else if (html)
    logputs(log_detail, _("Remote file exists and could contain further links,\n"
                          "but recursion is disabled -- not retrieving.\n\n"));
  else
    logputs(log_detail, _("Remote file exists.\n\n"));
  if (spider_wants_body(doc_))
    return false;
  logprintf(log_terse, "%s URL: %s %2d %s\n", tms_.c_str(), hurl_.c_str(), hs.status_code,
            escnonprint(hs.status_message ? hs.status_message->c_str() : ""));
  return true;
}

// A body was read (or its answer had none): the file's time, the result
// lines, or what a short or broken transfer leaves for the next attempt.
// On the last try, the report's error is this try's failure as the log
// tells it.
void http_attempts::report_giving_up(const std::string &failure) const
{
  if (opt.tries != 0 && count_ >= opt.tries)
    report_final_error(concat_strings(failure, " ", _("Giving up.")));
}

attempt_step http_attempts::judge_transfer()
{
  if (hs.status_code == 204) {
    // No content: a success, but nothing was saved. It comes after the
    // first-answer verdicts so that a spider still reports it.
    logputs(log_detail, "\n");
    doc_.retrieved = false;
    hs.local_name.reset(); // no file was made
    ret_ = RC_OK;
    return attempt_step::stop;
  }
  if (opt.useservertimestamps && tmr_ != -1 && complete()) {
    // A time stamp from a HEAD gives way to the GET's own.
    if (time_from_head_ && hs.last_modified && !hs.last_modified->empty()) {
      std::time_t again = http_atotm(hs.last_modified->c_str());
      if (again != -1)
        tmr_ = again;
    }
    set_downloaded_file_time(hs.local_name ? &*hs.local_name : nullptr, tmr_);
  }

  const std::string rate = retr_rate(hs.bytes_read, hs.download_seconds);
  current_run().add_download_time(hs.download_seconds);
  if (complete()) {
    ret_ = report_saved(hs, doc_, tms_, hurl_, rate.c_str(), count_);
    return attempt_step::stop;
  }
  if (hs.read_result >= 0) {
    if (hs.received_length == hs.restart_offset && hs.received_length >= hs.expected_length) {
      ret_ = RC_OK; // the local file is longer than the server's document
      return attempt_step::stop;
    }
    logprintf(log_detail, _("%s (%s) - Connection closed at byte %s. "), tms_.c_str(),
              rate.c_str(), number_to_static_string(hs.received_length));
    report_giving_up(concat_strings(_("Connection closed at byte "),
                                    number_to_static_string(hs.received_length), "."));
    if (hs.received_length > hs.expected_length) {
      // More bytes than announced: the local copy cannot be trusted, so
      // the next attempt starts over.
      force_full_ = true;
      hs.received_length = 0;
    }
    printwhat(count_, opt.tries);
    return attempt_step::next_attempt;
  }
  if (hs.expected_length == -1)
    logprintf(log_detail, _("%s (%s) - Read error at byte %s (%s)."), tms_.c_str(), rate.c_str(),
              number_to_static_string(hs.received_length),
              hs.read_error_text ? hs.read_error_text->c_str() : "");
  else
    logprintf(log_detail, _("%s (%s) - Read error at byte %s/%s (%s). "), tms_.c_str(),
              rate.c_str(), number_to_static_string(hs.received_length),
              number_to_static_string(hs.expected_length),
              hs.read_error_text ? hs.read_error_text->c_str() : "");
  {
    std::string at = number_to_static_string(hs.received_length);
    if (hs.expected_length != -1)
      at = concat_strings(at, "/", number_to_static_string(hs.expected_length));
    report_giving_up(concat_strings(_("Read error at byte "), at, " (",
                                    hs.read_error_text ? *hs.read_error_text : "", ")."));
  }
  printwhat(count_, opt.tries);
  return attempt_step::next_attempt;
}

} // namespace

result_code http_loop(const url *u, const url *original_url, std::string *newloc,
                      std::string *local_file, const char *referer, document_flags &doc,
                      const url *proxy, iri *i, bool after_downgrade, const request_body &body,
                      const retrieval_mode &mode, const http_limits &limits,
                      http_answer *answer)
{
  // The kept-alive connection (and its TLS state) is closed when the run ends.
  static const bool cleanup_registered = (cleanup_hooks_add(http_cleanup), true);
  (void)cleanup_registered;

  if (!original_url)
    original_url = u;
  http_attempts attempts(u, original_url, newloc, doc, proxy, i);
  http_fetch_state &hs = attempts.hs;
  hs.referring_url = referer;
  hs.body = body;
  hs.origin_url = limits.credentials_origin ? limits.credentials_origin : original_url;
  hs.after_downgrade = after_downgrade;
  hs.mode = mode;
  hs.max_body = limits.max_body;
  hs.saved = limits.saved;

  if (local_file) {
    local_file->clear();
    if (opt.outputdocument && *opt.outputdocument != "-")
      *local_file = *opt.outputdocument;
  }
  if (newloc)
    newloc->clear();
  if (opt.cookies)
    load_cookies();
  if (opt.glob && has_wildcards_p(u->path.c_str()))
    logputs(log_detail, _("Warning: wildcards not supported in HTTP.\n"));

  result_code ret;
  const bool named = attempts.choose_local_name();
  if (named && !opt.outputdocument && (opt.alwaysrest || hs.mode.timestamping) &&
      symbolic_link_p(*hs.local_name)) {
    report_link_refused(*hs.local_name);
    ret = RC_FILE_OPEN_FAILED;
  } else if (named && opt.noclobber && !opt.outputdocument &&
             file_exists_p(hs.local_name->c_str())) {
    get_file_flags(*hs.local_name, doc);
    ret = RC_OK;
  } else {
    ret = attempts.run();
  }
  if (ret == RC_OK && local_file && hs.local_name)
    *local_file = *hs.local_name;
  if (answer) {
    answer->last_status = hs.status_code;
    answer->body_cut = hs.body_cut;
  }
  return ret;
}
