// HTTP fetchers of a segmented transfer (see http-segments.h).

#include "http-segments.h"

#include <algorithm>
#include <cstring>

#include "connect.h"
#include "kelm.h"
#include "openssl.h"
#include "utils.h"

std::string http_segment_validator(const response &resp)
{
  std::optional<std::string> etag = resp_header_strdup(resp, "ETag");
  if (etag && !etag->empty() && !etag->starts_with("W/"))
    return "etag " + *etag;
  std::optional<std::string> modified = resp_header_strdup(resp, "Last-Modified");
  if (modified && !modified->empty())
    return "last-modified " + *modified;
  return std::string();
}

namespace {

// The value an If-Range header carries for a validator.
std::string if_range_value(const std::string &validator)
{
  const std::size_t blank = validator.find(' ');
  return blank == std::string::npos ? std::string() : validator.substr(blank + 1);
}

class http_fetcher final : public segment_fetcher {
public:
  explicit http_fetcher(std::shared_ptr<const http_segment_target> target)
      : target_(std::move(target))
  {
  }
  segment_fetch_result fetch(const segment_range &range, segment_sink &sink) override;

private:
  [[nodiscard]] bool open(std::string *error);
  // Sends the request for range and reads the head of its answer; nullopt
  // (error set) when the connection failed.
  [[nodiscard]] response_ptr ask(const segment_range &range, std::string *error);
  [[nodiscard]] std::optional<std::string> check_answer(const response &resp,
                                                        const segment_range &range) const;
  [[nodiscard]] segment_fetch_result read_body(const segment_range &range, segment_sink &sink,
                                               bool keep);

  std::shared_ptr<const http_segment_target> target_;
  fd_handle conn_;
};

bool http_fetcher::open(std::string *error)
{
  const int fd = connect_to_ip(target_->peer, target_->port, nullptr);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (target_->tls) {
    tls_outcome hello = ssl_connect_kelm(fd, target_->tls_host.c_str());
    if (!hello.ok) {
      fd_close(fd);
      *error = hello.error.empty() ? std::string("TLS handshake failed") : hello.error;
      return false;
    }
    conn_.reset(fd);
    tls_outcome checked = ssl_check_certificate(fd, target_->tls_host.c_str());
    if (!checked.ok) {
      conn_.reset();
      *error = checked.error;
      return false;
    }
    return true;
  }
  conn_.reset(fd);
  return true;
}

response_ptr http_fetcher::ask(const segment_range &range, std::string *error)
{
  request req = target_->head;
  request_set_header(req, "Range",
                     "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1));
  if (std::string v = if_range_value(target_->validator); !v.empty())
    request_set_header(req, "If-Range", std::move(v));
  const std::string wire = request_serialize(req, head_copy::wire);
  // A kept connection the server has closed meanwhile gets one more go on
  // a new one.
  for (int round = 0; round < 2; ++round) {
    const bool reused = static_cast<bool>(conn_);
    if (!conn_ && !open(error))
      return nullptr;
    if (fd_write(conn_.get(), wire.data(), static_cast<int>(wire.size()), -1) >= 0) {
      std::optional<std::string> head = read_http_response_head(conn_.get());
      if (head && !head->empty())
        return resp_new(std::move(*head));
      *error = head ? std::string("not an HTTP answer")
                    : errno ? std::string(fd_errstr(conn_.get()))
                            : std::string("connection closed before the answer");
    } else {
      *error = fd_errstr(conn_.get());
    }
    conn_.reset();
    if (!reused)
      return nullptr;
  }
  return nullptr;
}

// Why an answer cannot be taken as the range of the first answer's
// document, or nullopt when it can.
std::optional<std::string> http_fetcher::check_answer(const response &resp,
                                                      const segment_range &range) const
{
  std::string_view value;
  wgint first = 0, last = 0, entity = 0;
  if (!resp_header_get(resp, "Content-Range", &value) ||
      !parse_content_range(value, &first, &last, &entity) || first != range.start ||
      last != range.end - 1 || entity != target_->length)
    return std::string("the answer is not the range asked for");
  if (http_segment_validator(resp) != target_->validator)
    return std::string("the document changed");
  if (resp_header_get(resp, "Transfer-Encoding", &value) ||
      resp_header_get(resp, "Content-Encoding", &value))
    return std::string("the range came encoded");
  if (resp_header_get(resp, "Content-Length", &value) &&
      value != std::to_string(range.end - range.start))
    return std::string("the range has another length");
  return std::nullopt;
}

segment_fetch_result http_fetcher::fetch(const segment_range &range, segment_sink &sink)
{
  std::string error;
  response_ptr resp = ask(range, &error);
  if (!resp)
    return {segment_fetch_status::failed, error};
  const int status = resp_status(*resp, nullptr);
  if (status != 206) {
    conn_.reset();
    // A busy server may answer later; anything else (the whole document, a
    // length that no longer holds, a refusal) leaves one stream from the
    // start as the safe answer.
    const std::string what = "status " + std::to_string(status) + " to a range request";
    if (status == 408 || status == 429 || status >= 500)
      return {segment_fetch_status::failed, what};
    return {segment_fetch_status::refused, what};
  }
  if (std::optional<std::string> why = check_answer(*resp, range)) {
    conn_.reset();
    return {segment_fetch_status::refused, *why};
  }
  std::string_view connection;
  const bool keep = resp->head.starts_with("HTTP/1.1") &&
                    !(resp_header_get(*resp, "Connection", &connection) &&
                      ascii::equal_nocase(connection, "close"));
  return read_body(range, sink, keep);
}

segment_fetch_result http_fetcher::read_body(const segment_range &range, segment_sink &sink,
                                             bool keep)
{
  bool whole = false;
  segment_fetch_result r = segment_read_stream(conn_.get(), range, sink, &whole);
  // The rest of a stolen range is still on the way: the connection cannot
  // carry the next request.
  if (!whole || !keep)
    conn_.reset();
  return r;
}

} // namespace

segment_fetcher_factory http_segment_fetchers(std::shared_ptr<const http_segment_target> target)
{
  return [target = std::move(target)] { return std::make_unique<http_fetcher>(target); };
}
