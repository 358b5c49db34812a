// Body reading and writing, the chunk decoder and the rate limiter.
#include "body.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connect.h"
#include "init.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "runstate.h"
#include "utils.h"

namespace {

// Without a rate limit, large reads keep the system-call count down on fast
// links; with one, reads stay small so the limiter acts in small steps.
constexpr int body_buffer_size_unlimited = 256 * 1024;
constexpr int body_buffer_size_limited = 8192;

// With an interactive display, reads wait at most this long so that the
// display is redrawn about once a second.
constexpr double interactive_read_timeout = 0.95;

// Sleeps shorter than this are merged into later ones: short sleeps are
// inaccurate and would make the limiter jitter.
constexpr double min_limiter_sleep = 0.2;
constexpr double max_sleep_correction = 0.5;

// Trailer lines accepted after the last chunk (each is bounded by
// fd_line_max_size).

const char *line_terminator(const char *, const char *peeked, int peeklen)
{
  const void *p = std::memchr(peeked, '\n', static_cast<std::size_t>(peeklen));
  return p ? static_cast<const char *>(p) + 1 : nullptr;
}

// The reason for a chunked body that does not follow the framing rules.
constexpr int bad_framing_errno = EPROTO;

// Writes to the stream's descriptor straight from the caller's buffer: the
// stream is flushed after every piece anyway, so its buffer would only add a
// copy and split large pieces into two writes. What the system refuses goes
// through the stream after all, which then records the error as usual.
void write_through(FILE *f, const char *data, std::size_t n)
{
  int fd = fileno(f);
  if (fd >= 0 && fflush(f) == 0) {
    const std::size_t written = write_prefix(fd, data, n);
    data += written;
    n -= written;
  }
  if (n > 0)
    fwrite(data, 1, n, f);
}

// The clock and display of one body, shared by both read loops.
struct body_clock {
  progress_state *progress = nullptr;
  ptimer *timer = nullptr;
  bool interactive = false;
  double last_successful_read = 0;

  // The time-out of the next wait; false (errno ETIMEDOUT) when the read
  // time-out has run out. With an interactive display the waits are short,
  // so that it is redrawn, but the read time-out still counts from the last
  // data.
  bool next_timeout(double *tmout) const
  {
    *tmout = opt.readtimeout;
    if (!interactive)
      return true;
    *tmout = interactive_read_timeout;
    if (opt.readtimeout > 0) {
      double waited = ptimer_read(timer) - last_successful_read;
      if (waited + *tmout > opt.readtimeout) {
        *tmout = opt.readtimeout - waited;
        if (*tmout <= 0) {
          errno = ETIMEDOUT;
          return false;
        }
      }
    }
    return true;
  }

  // After a read of n bytes (0: a wait that only gave a chance to redraw).
  void after_read(wgint n)
  {
    if (timer) {
      ptimer_measure(timer);
      if (n > 0)
        last_successful_read = ptimer_read(timer);
    }
  }
};

// ---- Large plain bodies: moved by the kernel, not through our buffer ----
// A body read from a plain socket into a regular file or /dev/null, with no
// copy stream, no rate limit and nothing to skip, goes socket -> pipe ->
// file. The file receives the same bytes at the same moments as with read
// and write (what the pipe holds is what our buffer would hold), the
// display and the counts see the same amounts.

constexpr int splice_pipe_size = 1024 * 1024;
// Below this a pipe costs more calls than it saves.
constexpr wgint splice_min_length = 1024 * 1024;

class splice_pipe {
public:
  splice_pipe()
  {
    if (pipe2(fds_, O_CLOEXEC) < 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Fewer calls with a larger pipe; the default size stays when refused.
    fcntl(fds_[1], F_SETPIPE_SZ, splice_pipe_size);
  }
  ~splice_pipe()
  {
    if (fds_[0] >= 0) {
      close(fds_[0]);
      close(fds_[1]);
    }
  }
  splice_pipe(const splice_pipe &) = delete;
  splice_pipe &operator=(const splice_pipe &) = delete;
  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int rd() const { return fds_[0]; }
  [[nodiscard]] int wr() const { return fds_[1]; }

private:
  int fds_[2];
};

// Whether fd and out suit the kernel path: a socket without a transport
// (TLS needs our reads), and a regular file or /dev/null not opened for
// appending (which splice refuses).
bool splice_target_p(int fd, FILE *out)
{
  if (!fd_plain_p(fd))
    return false;
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode))
    return false;
  int ofd = fileno(out);
  if (ofd < 0 || fstat(ofd, &st) < 0)
    return false;
  int fl = fcntl(ofd, F_GETFL);
  if (fl < 0 || (fl & O_APPEND))
    return false;
  return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
}

// Moves n bytes from the pipe into ofd; false on a failure (errno set).
bool drain_pipe(const splice_pipe &p, int ofd, std::size_t n)
{
  while (n > 0) {
    ssize_t w = splice(p.rd(), nullptr, ofd, nullptr, n, SPLICE_F_MOVE);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      if (w == 0)
        errno = EIO;
      return false;
    }
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Hands what the pipe holds to out through the stream, for a file that
// refused the kernel path after the socket had already given the data.
bool pipe_to_stream(const splice_pipe &p, FILE *out, std::size_t n)
{
  char buf[body_buffer_size_limited];
  while (n > 0) {
    ssize_t r = read(p.rd(), buf, std::min(n, sizeof buf));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    write_through(out, buf, static_cast<std::size_t>(r));
    n -= static_cast<std::size_t>(r);
  }
  return fflush(out) == 0 && !ferror(out);
}

enum class splice_outcome {
  done,    // the body ended or failed; *ret is fd_read_body's result
  refused, // nothing was lost: read the rest as usual
};

enum class splice_wait { ready, again, failed };

// Waits until fd has data under the read time-out (a blocking socket blocks
// splice whatever its flags say, so the time-out is kept by waiting first,
// as fd_read does). again: an interactive display was redrawn after a
// quiet spell; failed: errno tells (ETIMEDOUT for the time-out).
splice_wait wait_for_splice(int fd, body_clock &clock, bool must_wait)
{
  double tmout;
  if (!clock.next_timeout(&tmout))
    return splice_wait::failed;
  if (tmout == 0 && !must_wait)
    return splice_wait::ready;
  // A read time-out of 0 means none: wait as long as it takes.
  int ready = select_fd(fd, tmout == 0 ? -1 : tmout, wait_for_read);
  if (ready == 0) {
    errno = ETIMEDOUT;
    if (clock.interactive) {
      clock.after_read(0); // only a chance to redraw
      progress_update(clock.progress, 0, ptimer_read(clock.timer));
      return splice_wait::again;
    }
  }
  return ready > 0 ? splice_wait::ready : splice_wait::failed;
}

splice_outcome splice_body(int fd, FILE *out, wgint length, bool exact, wgint granularity,
                           body_clock &clock, wgint *sum_read, wgint *sum_written, int *ret)
{
  splice_pipe pipe;
  if (!pipe.ok() || fflush(out) != 0)
    return splice_outcome::refused;
  const int ofd = fileno(out);
  std::size_t piece = splice_pipe_size;
  if (granularity > 0)
    piece = static_cast<std::size_t>(std::min<wgint>(
        std::max<wgint>(granularity, body_buffer_size_limited), splice_pipe_size));
  *ret = 0;
  bool must_wait = false;
  while (!exact || *sum_read < length) {
    if (interrupt_requested_p()) {
      errno = EINTR;
      *ret = -1;
      return splice_outcome::done;
    }
    if (exact && !opt.limitrate)
      fd_expect(fd, length - *sum_read);
    const splice_wait waited = wait_for_splice(fd, clock, must_wait);
    if (waited == splice_wait::again)
      continue;
    if (waited == splice_wait::failed) {
      *ret = -1;
      return splice_outcome::done;
    }
    must_wait = false;
    std::size_t want = piece;
    if (exact)
      want = static_cast<std::size_t>(std::min<wgint>(length - *sum_read, want));
    ssize_t n = splice(fd, nullptr, pipe.wr(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      must_wait = true; // a non-blocking socket with nothing there yet
      continue;
    }
    if (n < 0 && *sum_read == 0 && (errno == EINVAL || errno == ENOSYS))
      return splice_outcome::refused;
    if (n <= 0) {
      *ret = static_cast<int>(n);
      return splice_outcome::done;
    }
    *ret = static_cast<int>(n);
    *sum_read += n;
    clock.after_read(n);
    if (!drain_pipe(pipe, ofd, static_cast<std::size_t>(n))) {
      // A file that takes no splice: what the pipe holds goes through the
      // stream, the rest of the body is read as usual.
      if (*sum_written == 0 && errno == EINVAL &&
          pipe_to_stream(pipe, out, static_cast<std::size_t>(n))) {
        *sum_written += n;
        if (clock.progress)
          progress_update(clock.progress, n, ptimer_read(clock.timer));
        return splice_outcome::refused;
      }
      *ret = body_write_error;
      return splice_outcome::done;
    }
    *sum_written += n;
    if (clock.progress)
      progress_update(clock.progress, n, ptimer_read(clock.timer));
  }
  return splice_outcome::done;
}

} // namespace

rate_limiter::rate_limiter(wgint rate) : rate_(rate) {}

void rate_limiter::account(wgint bytes)
{
  double slp = 0;
  {
    std::lock_guard held(lock_);
    pending_bytes_ += bytes;
    const double now = clock_.measure();
    const double window = now - window_start_;
    const double expected = static_cast<double>(pending_bytes_) / static_cast<double>(rate_);
    if (expected <= window) {
      pending_bytes_ = 0;
      window_start_ = now;
      return;
    }
    slp = expected - window + sleep_correction_;
    if (slp < min_limiter_sleep) {
      DEBUGP(("deferring a %.2f ms sleep (%s/%.2f).\n", slp * 1000,
              number_to_static_string(pending_bytes_), window));
      return;
    }
    DEBUGP(("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n", slp * 1000,
            number_to_static_string(pending_bytes_), sleep_correction_ * 1000));
    // These bytes are paid for by this sleep; others' reads meanwhile open
    // the next window.
    pending_bytes_ = 0;
  }
  ptimer sleep_timer;
  xsleep(slp);
  const double slept = sleep_timer.measure();
  std::lock_guard held(lock_);
  sleep_correction_ = std::clamp(slp - slept, -max_sleep_correction, max_sleep_correction);
  window_start_ = clock_.measure();
}

struct saved_copy_access {
  static void drop(saved_copy &c)
  {
    c.stream_ = nullptr;
    c.name_.clear();
    c.data_.clear();
    c.complete_ = false;
  }

  // The bytes that out got, when c (may be null) is copying out.
  static void append(saved_copy *c, FILE *out, const char *bytes, std::size_t n)
  {
    if (!c || out != c->stream_)
      return;
    if (c->data_.size() + n > c->max_)
      drop(*c);
    else
      c->data_.append(bytes, n);
  }

  // out got bytes past write_data: its copy (c may be null) is not whole.
  static void forget(saved_copy *c, FILE *out)
  {
    if (c && out == c->stream_)
      drop(*c);
  }
};

void saved_copy::open(FILE *file, const std::string &name, bool empty)
{
  saved_copy_access::drop(*this);
  if (!empty)
    return;
  stream_ = file;
  name_ = name;
}

void saved_copy::close(FILE *file, bool complete)
{
  if (!file || file != stream_)
    return;
  stream_ = nullptr;
  if (complete)
    complete_ = true;
  else
    saved_copy_access::drop(*this);
}

namespace {

// The copy stream gets data whole; 0 or body_copy_write_error.
int write_copy(FILE *out2, const char *data, int length)
{
  write_through(out2, data, static_cast<std::size_t>(length));
  fflush(out2);
  return ferror(out2) ? body_copy_write_error : 0;
}

// The file gets data past *skip (consumed), the saved copy too when there
// is one (null: none); 0 or body_write_error.
int write_file(FILE *out, const char *data, int length, wgint *skip, wgint *written,
               saved_copy *saved)
{
  if (*skip >= length) {
    *skip -= length;
    return 0;
  }
  data += *skip;
  length -= static_cast<int>(*skip);
  *skip = 0;
  *written += length;
  if (out) {
    saved_copy_access::append(saved, out, data, static_cast<std::size_t>(length));
    write_through(out, data, static_cast<std::size_t>(length));
    fflush(out);
    if (ferror(out))
      return body_write_error;
  }
  return 0;
}

} // namespace

int write_data(FILE *out, FILE *out2, const char *data, int length, wgint *skip,
               wgint *written, saved_copy *saved)
{
  if (!out && !out2)
    return 0;
  // Flushing at once makes a full disk show up at the read that caused it.
  // The copy (the WARC record) keeps the answer as it came: only the file
  // skips what it already holds.
  if (out2)
    if (int wr = write_copy(out2, data, length); wr < 0)
      return wr;
  return write_file(out, data, length, skip, written, saved);
}

namespace {

// Where a decoded body goes: the local file (past what it already holds)
// and the saved copy, or the saved copy alone.
class decoded_body_sink final : public decode_sink {
public:
  decoded_body_sink(FILE *out, wgint *skip, wgint *written, saved_copy *saved,
                    bool saved_copy_only)
      : out_(out), skip_(skip), written_(written), saved_(saved),
        saved_copy_only_(saved_copy_only)
  {
  }
  bool put(const char *data, std::size_t n) override
  {
    if (saved_copy_only_) {
      saved_copy_access::append(saved_, out_, data, n);
      return true;
    }
    while (n > 0) {
      const int piece = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
      if (write_file(out_, data, piece, skip_, written_, saved_) < 0)
        return false;
      data += piece;
      n -= static_cast<std::size_t>(piece);
    }
    return true;
  }

private:
  FILE *out_;
  wgint *skip_;
  wgint *written_;
  saved_copy *saved_;
  bool saved_copy_only_;
};

} // namespace

namespace {

// A body is written to its file on a second thread (a slot_writer), so
// that decrypting the next records and putting the last ones into the page
// cache overlap (each takes about as long as the other on a fast link).
// The reader hands each slot over when it is full or when the next read
// would wait, so the file lags the network only while data keeps coming;
// every slot handed over is written, also when the body ends in an error.
constexpr std::size_t threaded_slot_size = 128 * 1024;
constexpr int threaded_slot_count = 3;

bool write_to_stream(void *context, const char *data, std::size_t size)
{
  FILE *out = static_cast<FILE *>(context);
  write_through(out, data, size);
  // Flushing at once makes a full disk show up at the slot that caused it.
  return fflush(out) == 0 && !ferror(out);
}

// Bodies at least this long get the writing thread: below it the thread
// costs more than it saves.
constexpr wgint threaded_write_min = 1024 * 1024;

// Whether the rest of a body may go through the writing thread: a regular
// file, without a rate limit or bytes to skip, read through a transport or
// with a copy stream (the WARC record, written meanwhile by the reader);
// a plain socket into the file alone takes the kernel path.
bool threaded_write_p(int fd, FILE *out, FILE *out2, wgint skip)
{
  if (!out || skip != 0 || opt.limitrate || (fd_plain_p(fd) && !out2))
    return false;
  struct stat st;
  return fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

namespace {

// One body being read: the buffers, clocks and counters of fd_read_body,
// and the steps of its read loop.
class body_reader {
public:
  explicit body_reader(const body_read_request &req)
      : req_(req), exact_((req.flags & body_exact) != 0), chunked_((req.flags & body_chunked) != 0),
        skip_((req.flags & body_skip_restart) ? req.start : 0), chunks_(req.fd, req.copy)
  {
  }
  body_read_result run();

private:
  void set_up();
  bool read_piece();
  bool next_read_size(int *rdsize);
  bool at_limit();
  [[nodiscard]] int chunk_failure(chunk_status s) const;
  void consider_writer();
  [[nodiscard]] int store(const char *data, int n);
  [[nodiscard]] int store_decoded(const char *data, int n);
  void finish_decoding();

  const body_read_request &req_;
  const bool exact_;
  const bool chunked_;
  wgint skip_;
  chunk_decoder chunks_;
  progress_ptr progress_;
  ptimer_ptr timer_;
  std::unique_ptr<rate_limiter> limiter_; // with the limitrate setting
  body_clock clock_;
  int bufsize_ = 0;
  wgint granularity_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<slot_writer> writer_;
  bool writer_considered_ = false;
  int ret_ = 0;
  wgint sum_read_ = 0;
  wgint sum_written_ = 0;
  decode_status decode_ = decode_status::ok;
  wgint decoded_in_memory_ = 0; // decoded for the saved copy alone
  bool copy_decoding_failed_ = false;
  bool cut_ = false;
};

// The progress display, the rate limit and the size of the reads.
void body_reader::set_up()
{
  bool interactive = false;
  if (opt.showprogress) {
    wgint initial = (req_.flags & body_skip_restart) ? 0 : req_.start;
    // A negative length means the size is unknown; so is 0 unless exact.
    wgint total = (req_.length > 0 || (exact_ && req_.length == 0)) ? initial + req_.length : 0;
    progress_ = progress_create(req_.file_name, initial, total);
    interactive = progress_interactive_p(progress_.get());
  }
  if (opt.limitrate)
    limiter_ = std::make_unique<rate_limiter>(opt.limitrate);

  bufsize_ = opt.limitrate ? body_buffer_size_limited : body_buffer_size_unlimited;
  if (opt.limitrate && opt.limitrate < bufsize_)
    bufsize_ = static_cast<int>(opt.limitrate);
  granularity_ = std::max<wgint>(progress_read_granularity(progress_.get()), 0);
  if (granularity_ > 0 && granularity_ < bufsize_)
    bufsize_ = static_cast<int>(std::max<wgint>(granularity_, body_buffer_size_limited));
  // No read asks for more than the rest of an exact body: a small body needs
  // no large buffer.
  if (exact_ && req_.length >= 0 && req_.length < bufsize_)
    bufsize_ = static_cast<int>(std::max<wgint>(req_.length, 1));

  // The caller always learns the time spent, so the timer always runs.
  timer_ = ptimer_new();
  clock_ = body_clock{progress_.get(), timer_.get(), interactive};
}

// The body code for a chunk framing failure.
int body_reader::chunk_failure(chunk_status s) const
{
  if (s == chunk_status::copy_failed)
    return body_copy_write_error;
  if (!chunk_read_failure_p(s))
    errno = bad_framing_errno;
  return body_read_error;
}

// Past threaded_write_min bytes a plain file gets the writing thread.
void body_reader::consider_writer()
{
  if (writer_considered_ || sum_read_ < threaded_write_min || req_.decoder)
    return;
  writer_considered_ = true;
  if (threaded_write_p(req_.fd, req_.out, req_.copy, skip_) && fflush(req_.out) == 0) {
    saved_copy_access::forget(req_.saved, req_.out); // the writer goes past write_data
    writer_ = std::make_unique<slot_writer>(write_to_stream, req_.out, threaded_slot_size,
                                            threaded_slot_count);
    if (!writer_->running())
      writer_.reset();
  }
}

// The size of the next read: at most the buffer, and no more than is left
// of the current chunk (opening the next one) or of an exact-length body.
// False when the body ended at a chunk boundary or its framing failed (ret_
// says how).
bool body_reader::next_read_size(int *rdsize)
{
  *rdsize = bufsize_;
  if (chunked_) {
    chunk_status s = chunks_.open_chunk();
    if (s == chunk_status::end) {
      ret_ = 0;
      return false;
    }
    if (s != chunk_status::in_chunk) {
      ret_ = chunk_failure(s);
      return false;
    }
    *rdsize = static_cast<int>(std::min<wgint>(chunks_.remaining(), bufsize_));
  } else if (exact_) {
    *rdsize = static_cast<int>(std::min<wgint>(req_.length - sum_read_, bufsize_));
  }
  if (req_.limit >= 0)
    *rdsize = static_cast<int>(std::min<wgint>(req_.limit - sum_read_, *rdsize));
  return true;
}

// Whether the caller's bound was reached before the body's end.
bool body_reader::at_limit()
{
  if (req_.limit < 0 || sum_read_ < req_.limit || (exact_ && sum_read_ >= req_.length))
    return false;
  cut_ = true;
  return true;
}

// One read and what follows it; false when the body ended (ret_ says how).
bool body_reader::read_piece()
{
  consider_writer();
  if (interrupt_requested_p()) {
    errno = EINTR;
    ret_ = body_read_error;
    return false;
  }
  int rdsize = 0;
  if (!next_read_size(&rdsize))
    return false;

  double tmout;
  if (!clock_.next_timeout(&tmout)) {
    ret_ = body_read_error;
    return false;
  }
  if (!opt.limitrate) {
    if (chunked_)
      fd_expect(req_.fd, chunks_.remaining());
    else if (exact_)
      fd_expect(req_.fd, req_.length - sum_read_);
  }
  char *dest = buffer_.get();
  if (writer_) {
    std::size_t room = 0;
    dest = writer_->space(&room);
    if (dest == nullptr) {
      ret_ = body_write_error;
      return false;
    }
    rdsize = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(rdsize), room));
  }
  ret_ = fd_read(req_.fd, dest, rdsize, tmout);
  if (clock_.interactive && ret_ < 0 && errno == ETIMEDOUT) {
    ret_ = 0; // only a chance to redraw
    if (writer_)
      writer_->hand_over(); // and the link is idle
  } else if (ret_ <= 0) {
    if (ret_ == 0 && chunked_) {
      // End of stream inside a chunk: the body is incomplete.
      errno = bad_framing_errno;
      ret_ = body_read_error;
    }
    return false;
  }

  clock_.after_read(ret_);
  if (ret_ > 0) {
    sum_read_ += ret_;
    if (writer_) {
      // The copy stream is written here, from the slot the thread writes
      // to the file.
      wgint copied = 0;
      if (req_.copy) {
        if (int wr = write_data(nullptr, req_.copy, dest, ret_, &skip_, &copied); wr < 0) {
          ret_ = wr;
          return false;
        }
      }
      writer_->commit(static_cast<std::size_t>(ret_));
      if (!fd_input_ready(req_.fd))
        writer_->hand_over(); // the file is not left behind while we wait
    } else if (int wr = store(buffer_.get(), ret_); wr < 0) {
      ret_ = wr;
      return false;
    }
    if (chunked_) {
      if (chunk_status s = chunks_.consumed(ret_); s != chunk_status::in_chunk) {
        ret_ = chunk_failure(s);
        return false;
      }
    }
  }
  if (limiter_)
    limiter_->account(ret_);
  if (progress_)
    progress_update(progress_.get(), ret_, ptimer_read(timer_.get()));
  return true;
}

// The bytes of one read into the copy stream and the file, through the
// decoder when there is one; 0 or a body code.
int body_reader::store(const char *data, int n)
{
  if (!req_.decoder)
    return write_data(req_.out, req_.copy, data, n, &skip_, &sum_written_, req_.saved);
  if (req_.copy)
    if (int wr = write_copy(req_.copy, data, n); wr < 0)
      return wr;
  if (req_.decode_for_saved_copy_only) {
    if (int wr = write_file(req_.out, data, n, &skip_, &sum_written_, nullptr); wr < 0)
      return wr;
    // The file is whole whatever the decoder makes of it: a failure only
    // costs the crawler its copy.
    if (!copy_decoding_failed_ && store_decoded(data, n) < 0) {
      copy_decoding_failed_ = true;
      saved_copy_access::forget(req_.saved, req_.out);
    }
    return 0;
  }
  return store_decoded(data, n);
}

int body_reader::store_decoded(const char *data, int n)
{
  content_decoder &dec = *req_.decoder;
  wgint *written = req_.decode_for_saved_copy_only ? &decoded_in_memory_ : &sum_written_;
  decoded_body_sink sink(req_.out, &skip_, written, req_.saved,
                         req_.decode_for_saved_copy_only);
  decode_status ds = dec.feed(data, static_cast<std::size_t>(n), sink);
  if (ds == decode_status::bad_data && dec.can_pass_through()) {
    // A server that names a coding it did not apply: what came is the
    // document.
    logputs(log_normal, _("The body does not match its Content-Encoding: saved as it came.\n"));
    ds = dec.pass_through(sink);
  }
  if (ds == decode_status::ok)
    return 0;
  if (ds == decode_status::sink_failed)
    return body_write_error;
  decode_ = ds;
  return body_decode_error;
}

// The wire body ended well: the decoders must have reached their ends. An
// encoded stream cut short inside a complete wire body is the server's
// fault; one that ended with the connection may be the network's, which a
// retry can mend.
void body_reader::finish_decoding()
{
  if (!req_.decoder || ret_ < 0 || copy_decoding_failed_ || cut_)
    return;
  if (exact_ && sum_read_ < req_.length)
    return; // cut short: the caller sees the length
  const decode_status ds = req_.decoder->finish();
  if (ds == decode_status::ok)
    return;
  if (req_.decode_for_saved_copy_only) {
    saved_copy_access::forget(req_.saved, req_.out);
    return;
  }
  if (!exact_ && !chunked_) {
    errno = bad_framing_errno;
    ret_ = body_read_error;
    return;
  }
  decode_ = ds;
  ret_ = body_decode_error;
}

body_read_result body_reader::run()
{
  set_up();
  // Withdraws the promises made to the descriptor layer, whatever way the
  // body ends.
  struct promise_guard {
    int fd;
    ~promise_guard() { fd_expect(fd, 0); }
  } promises{req_.fd};

  bool body_done = false;
  if (req_.out && !req_.copy && !req_.decoder && !chunked_ && skip_ == 0 && !opt.limitrate &&
      req_.limit < 0 &&
      req_.length >= splice_min_length && splice_target_p(req_.fd, req_.out)) {
    saved_copy_access::forget(req_.saved, req_.out); // splicing goes past write_data
    body_done = splice_body(req_.fd, req_.out, req_.length, exact_, granularity_, clock_,
                            &sum_read_, &sum_written_, &ret_) == splice_outcome::done;
  }
  if (!body_done) {
    buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(bufsize_));
    while ((!exact_ || sum_read_ < req_.length) && !at_limit() && read_piece()) {
    }
  }

  if (writer_) {
    const int read_errno = errno;
    if (writer_->finish())
      errno = read_errno;
    else
      ret_ = body_write_error;
    sum_written_ += writer_->written();
  }
  finish_decoding();
  if (ret_ < body_copy_write_error && !(ret_ == body_decode_error && decode_ != decode_status::ok))
    ret_ = body_read_error;

  // The caller reads the cause of a body_read_error from errno: the display
  // must not change it.
  const int result_errno = errno;
  if (progress_)
    progress_finish(std::move(progress_), ptimer_read(timer_.get()));
  errno = result_errno;
  return {ret_, sum_read_, sum_written_, ptimer_read(timer_.get()), decode_, cut_};
}

} // namespace

body_read_result fd_read_body(const body_read_request &req)
{
  return body_reader(req).run();
}

std::optional<std::string> fd_read_hunk(int fd, hunk_terminator terminator, int size_hint,
                                        int max_size)
{
  if (max_size <= 0 || max_size > fd_hunk_hard_limit)
    max_size = fd_hunk_hard_limit;
  int bufsize = std::clamp(size_hint, 2, max_size);
  std::string hunk(static_cast<std::size_t>(bufsize), '\0');
  int tail = 0;

  for (;;) {
    int pklen = fd_peek(fd, hunk.data() + tail, bufsize - 1 - tail, -1);
    if (pklen < 0)
      return std::nullopt;
    const char *end = pklen > 0 ? terminator(hunk.data(), hunk.data() + tail, pklen) : nullptr;
    int remain;
    if (end) {
      remain = static_cast<int>(end - (hunk.data() + tail));
      if (remain == 0) {
        hunk.resize(static_cast<std::size_t>(tail));
        return hunk;
      }
    } else {
      remain = pklen;
    }

    int rdlen = remain > 0 ? fd_read(fd, hunk.data() + tail, remain, 0) : 0;
    if (rdlen < 0)
      return std::nullopt;
    tail += rdlen;
    if (rdlen == 0) {
      if (tail == 0) {
        errno = 0; // end of stream before any data
        return std::nullopt;
      }
      hunk.resize(static_cast<std::size_t>(tail));
      return hunk;
    }
    if (end && rdlen == remain) {
      hunk.resize(static_cast<std::size_t>(tail));
      return hunk;
    }

    if (tail == bufsize - 1) {
      if (bufsize >= max_size) {
        errno = ENOMEM;
        return std::nullopt;
      }
      bufsize = std::min(bufsize * 2, max_size);
      hunk.resize(static_cast<std::size_t>(bufsize));
    }
  }
}

std::optional<std::string> fd_read_line(int fd)
{
  return fd_read_hunk(fd, line_terminator, fd_line_initial_size, fd_line_max_size);
}

std::optional<wgint> parse_chunk_size(std::string_view line)
{
  std::size_t pos = line.find_first_not_of(" \t");
  if (pos == std::string_view::npos)
    return std::nullopt;
  const char *first = line.data() + pos;
  const char *last = line.data() + line.size();
  wgint size = 0;
  auto [ptr, ec] = std::from_chars(first, last, size, 16);
  if (ec != std::errc() || ptr == first || size < 0)
    return std::nullopt;
  return size;
}

bool chunk_read_failure_p(chunk_status s)
{
  return s == chunk_status::size_line_missing || s == chunk_status::trailer_cut_short ||
         s == chunk_status::chunk_end_missing;
}

const char *chunk_status_text(chunk_status s)
{
  switch (s) {
  case chunk_status::in_chunk:
    return "in a chunk";
  case chunk_status::end:
    return "done";
  case chunk_status::size_line_missing:
    return "no chunk size";
  case chunk_status::bad_size:
    return "bad chunk size";
  case chunk_status::trailer_cut_short:
    return "trailer cut short";
  case chunk_status::trailer_too_long:
    return "trailer too long";
  case chunk_status::chunk_end_missing:
  case chunk_status::bad_chunk_end:
    return "chunk not followed by an empty line";
  case chunk_status::copy_failed:
    return "copy not written";
  }
  return "?";
}

chunk_status chunk_decoder::read_line(std::string *line, chunk_status on_failure)
{
  std::optional<std::string> got = fd_read_line(fd_);
  if (!got)
    return on_failure;
  *line = std::move(*got);
  if (copy_) {
    fwrite(line->data(), 1, line->size(), copy_);
    if (ferror(copy_))
      return chunk_status::copy_failed;
  }
  return chunk_status::in_chunk;
}

chunk_status chunk_decoder::read_trailer()
{
  for (int lines = 0;;) {
    std::string line;
    if (chunk_status s = read_line(&line, chunk_status::trailer_cut_short);
        s != chunk_status::in_chunk)
      return s;
    if (empty_line_p(line))
      return chunk_status::end;
    if (++lines >= max_trailer_lines)
      return chunk_status::trailer_too_long;
  }
}

chunk_status chunk_decoder::open_chunk()
{
  if (remaining_ >= 0)
    return chunk_status::in_chunk;
  std::string line;
  if (chunk_status s = read_line(&line, chunk_status::size_line_missing);
      s != chunk_status::in_chunk)
    return s;
  std::optional<wgint> size = parse_chunk_size(line);
  if (!size)
    return chunk_status::bad_size;
  if (*size == 0)
    return read_trailer();
  remaining_ = *size;
  return chunk_status::in_chunk;
}

chunk_status chunk_decoder::consumed(wgint n)
{
  remaining_ -= n;
  if (remaining_ > 0)
    return chunk_status::in_chunk;
  remaining_ = -1;
  std::string line;
  if (chunk_status s = read_line(&line, chunk_status::chunk_end_missing);
      s != chunk_status::in_chunk)
    return s;
  // Anything but an empty line means the chunk was longer than announced:
  // the data cannot be trusted.
  return empty_line_p(line) ? chunk_status::in_chunk : chunk_status::bad_chunk_end;
}

bool empty_line_p(const std::string &line)
{
  return line == "\r\n" || line == "\n";
}
