// FTP fetchers of a segmented transfer (see ftp-segments.h).

#include "ftp-segments.h"

#include <cerrno>
#include <cstring>

#include "connect.h"
#include "ftp-basic.h"

namespace {

class ftp_fetcher final : public segment_fetcher {
public:
  explicit ftp_fetcher(std::shared_ptr<const ftp_segment_target> target)
      : target_(std::move(target))
  {
  }
  segment_fetch_result fetch(const segment_range &range, segment_sink &sink) override;

private:
  // Logs in and goes to the file's directory; the file must still have
  // its size.
  [[nodiscard]] segment_fetch_result open();
  [[nodiscard]] segment_fetch_result start(const segment_range &range, fd_handle *data);

  std::shared_ptr<const ftp_segment_target> target_;
  fd_handle control_;
};

segment_fetch_result failed(std::string why)
{
  return {segment_fetch_status::failed, std::move(why)};
}

segment_fetch_result ftp_fetcher::open()
{
  const int fd = connect_to_ip(target_->peer, target_->port, nullptr);
  if (fd < 0)
    return failed(std::strerror(errno));
  control_.reset(fd);
  if (ftp_login(fd, target_->user.c_str(), target_->password.c_str()) != RC_FTP_OK)
    return failed("login failed");
  if (ftp_type(fd, 'I') != RC_FTP_OK)
    return failed("TYPE I failed");
  if (!target_->directory.empty() && ftp_cwd(fd, target_->directory.c_str()) != RC_FTP_OK)
    return failed("CWD failed");
  wgint size = 0;
  if (ftp_size(fd, target_->file.c_str(), &size) != RC_FTP_OK)
    return failed("SIZE failed");
  if (size != target_->length)
    return {segment_fetch_status::refused, "the file changed its size"};
  return {segment_fetch_status::done, {}};
}

// PASV, REST and RETR: the data connection of one range.
segment_fetch_result ftp_fetcher::start(const segment_range &range, fd_handle *data)
{
  ip_address announced;
  int port = 0;
  if (ftp_pasv(control_.get(), &announced, &port) != RC_FTP_OK)
    return failed("PASV failed");
  // The data comes from the server the control connection reaches,
  // whatever address the reply names.
  const int fd = connect_to_ip(target_->peer, port, nullptr);
  if (fd < 0)
    return failed(std::strerror(errno));
  data->reset(fd);
  const result_code rest = ftp_rest(control_.get(), range.start);
  if (rest == RC_FTP_REST_FAILED)
    return {segment_fetch_status::refused, "the server cannot restart a transfer"};
  if (rest != RC_FTP_OK)
    return failed("REST failed");
  if (ftp_retr(control_.get(), target_->file.c_str()) != RC_FTP_OK)
    return failed("RETR failed");
  return {segment_fetch_status::done, {}};
}

segment_fetch_result ftp_fetcher::fetch(const segment_range &range, segment_sink &sink)
{
  if (!control_) {
    segment_fetch_result r = open();
    if (r.status != segment_fetch_status::done) {
      control_.reset();
      return r;
    }
  }
  fd_handle data;
  segment_fetch_result r = start(range, &data);
  if (r.status != segment_fetch_status::done) {
    control_.reset();
    return r;
  }
  bool whole = false;
  r = segment_read_stream(data.get(), range, sink, &whole);
  data.reset(); // a range short of the file's end is cut here
  // The closing reply (226, or 426 for a cut transfer) readies the
  // control connection for the next range.
  std::string line;
  if (r.status != segment_fetch_status::done || ftp_response(control_.get(), &line) != RC_FTP_OK)
    control_.reset();
  return r;
}

} // namespace

segment_fetcher_factory ftp_segment_fetchers(std::shared_ptr<const ftp_segment_target> target)
{
  return [target = std::move(target)] { return std::make_unique<ftp_fetcher>(target); };
}
