// Body reading, rate limiting and the per-URL retrieval driver.
#include "retr.h"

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
#include "convert.h"
#include "ftp.h"
#include "host.h"
#include "html-url.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "recur.h"
#include "report.h"
#include "runstate.h"
#include "url.h"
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

struct limiter_state {
  wgint pending_bytes = 0;
  double window_start = 0;
  double sleep_correction = 0;
};
limiter_state limit_data;

void limit_bandwidth(wgint bytes, ptimer *timer)
{
  limit_data.pending_bytes += bytes;
  double window = ptimer_read(timer) - limit_data.window_start;
  double expected = static_cast<double>(limit_data.pending_bytes) /
                    static_cast<double>(opt.limitrate);
  if (expected > window) {
    double slp = expected - window + limit_data.sleep_correction;
    if (slp < min_limiter_sleep) {
      DEBUGP(("deferring a %.2f ms sleep (%s/%.2f).\n", slp * 1000,
              number_to_static_string(limit_data.pending_bytes), window));
      return;
    }
    DEBUGP(("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n", slp * 1000,
            number_to_static_string(limit_data.pending_bytes),
            limit_data.sleep_correction * 1000));
    double t0 = ptimer_read(timer);
    xsleep(slp);
    double t1 = ptimer_measure(timer);
    limit_data.sleep_correction =
        std::clamp(slp - (t1 - t0), -max_sleep_correction, max_sleep_correction);
  }
  limit_data.pending_bytes = 0;
  limit_data.window_start = ptimer_read(timer);
}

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
    // A blocking socket blocks splice whatever its flags say, so the read
    // time-out is kept by waiting first, as fd_read does.
    double tmout;
    if (!clock.next_timeout(&tmout)) {
      *ret = -1;
      return splice_outcome::done;
    }
    if (exact && !opt.limitrate)
      fd_expect(fd, length - *sum_read);
    if (tmout != 0 || must_wait) {
      // A read time-out of 0 means none: wait as long as it takes.
      int ready = select_fd(fd, tmout == 0 ? -1 : tmout, wait_for_read);
      if (ready == 0) {
        errno = ETIMEDOUT;
        if (clock.interactive) {
          clock.after_read(0); // only a chance to redraw
          progress_update(clock.progress, 0, ptimer_read(clock.timer));
          continue;
        }
      }
      if (ready <= 0) {
        *ret = -1;
        return splice_outcome::done;
      }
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

void limit_bandwidth_reset()
{
  limit_data = limiter_state{};
}

namespace {

// The copy of the retrieval in progress, set by its saved_copy_scope.
saved_copy *armed_copy = nullptr;

} // namespace

struct saved_copy_access {
  static void drop(saved_copy &c)
  {
    c.stream_ = nullptr;
    c.name_.clear();
    c.data_.clear();
    c.complete_ = false;
  }

  static void stop(saved_copy &c) { c.stream_ = nullptr; }

  static void append(FILE *out, const char *bytes, std::size_t n)
  {
    saved_copy *c = armed_copy;
    if (!c || out != c->stream_)
      return;
    if (c->data_.size() + n > saved_copy_max)
      drop(*c);
    else
      c->data_.append(bytes, n);
  }

  static void forget(FILE *out)
  {
    if (armed_copy && out == armed_copy->stream_)
      drop(*armed_copy);
  }

  static void open(FILE *file, const std::string &name, bool empty)
  {
    saved_copy *c = armed_copy;
    if (!c)
      return;
    drop(*c);
    if (!empty)
      return;
    c->stream_ = file;
    c->name_ = name;
  }

  static void close(FILE *file, bool complete)
  {
    saved_copy *c = armed_copy;
    if (!c || !file || file != c->stream_)
      return;
    c->stream_ = nullptr;
    if (complete)
      c->complete_ = true;
    else
      drop(*c);
  }
};

saved_copy_scope::saved_copy_scope(saved_copy *copy) : saved_(armed_copy)
{
  if (copy)
    saved_copy_access::drop(*copy);
  armed_copy = copy;
}

saved_copy_scope::~saved_copy_scope()
{
  if (armed_copy)
    saved_copy_access::stop(*armed_copy);
  armed_copy = saved_;
}

void saved_copy_open(FILE *file, const std::string &name, bool empty)
{
  saved_copy_access::open(file, name, empty);
}

void saved_copy_close(FILE *file, bool complete)
{
  saved_copy_access::close(file, complete);
}

int write_data(FILE *out, FILE *out2, const char *data, int length, wgint *skip,
               wgint *written)
{
  if (!out && !out2)
    return 0;
  // Flushing at once makes a full disk show up at the read that caused it.
  // The copy (the WARC record) keeps the answer as it came: only the file
  // skips what it already holds.
  if (out2) {
    write_through(out2, data, static_cast<std::size_t>(length));
    fflush(out2);
    if (ferror(out2))
      return body_copy_write_error;
  }
  if (*skip >= length) {
    *skip -= length;
    return 0;
  }
  data += *skip;
  length -= static_cast<int>(*skip);
  *skip = 0;
  *written += length;
  if (out) {
    saved_copy_access::append(out, data, static_cast<std::size_t>(length));
    write_through(out, data, static_cast<std::size_t>(length));
    fflush(out);
    if (ferror(out))
      return body_write_error;
  }
  return 0;
}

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
  [[nodiscard]] int chunk_failure(chunk_status s) const;
  void consider_writer();

  const body_read_request &req_;
  const bool exact_;
  const bool chunked_;
  wgint skip_;
  chunk_decoder chunks_;
  progress_ptr progress_;
  ptimer_ptr timer_;
  body_clock clock_;
  int bufsize_ = 0;
  wgint granularity_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<slot_writer> writer_;
  bool writer_considered_ = false;
  int ret_ = 0;
  wgint sum_read_ = 0;
  wgint sum_written_ = 0;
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
    limit_bandwidth_reset();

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
  if (writer_considered_ || sum_read_ < threaded_write_min)
    return;
  writer_considered_ = true;
  if (threaded_write_p(req_.fd, req_.out, req_.copy, skip_) && fflush(req_.out) == 0) {
    saved_copy_access::forget(req_.out); // the writer goes past write_data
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
    } else if (int wr = write_data(req_.out, req_.copy, buffer_.get(), ret_, &skip_,
                                   &sum_written_);
               wr < 0) {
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
  if (opt.limitrate)
    limit_bandwidth(ret_, timer_.get());
  if (progress_)
    progress_update(progress_.get(), ret_, ptimer_read(timer_.get()));
  return true;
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
  if (req_.out && !req_.copy && !chunked_ && skip_ == 0 && !opt.limitrate &&
      req_.length >= splice_min_length && splice_target_p(req_.fd, req_.out)) {
    saved_copy_access::forget(req_.out); // splicing goes past write_data
    body_done = splice_body(req_.fd, req_.out, req_.length, exact_, granularity_, clock_,
                            &sum_read_, &sum_written_, &ret_) == splice_outcome::done;
  }
  if (!body_done) {
    buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(bufsize_));
    while ((!exact_ || sum_read_ < req_.length) && read_piece()) {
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
  if (ret_ < body_copy_write_error)
    ret_ = body_read_error;

  // The caller reads the cause of a body_read_error from errno: the display
  // must not change it.
  const int result_errno = errno;
  if (progress_)
    progress_finish(std::move(progress_), ptimer_read(timer_.get()));
  errno = result_errno;
  return {ret_, sum_read_, sum_written_, ptimer_read(timer_.get())};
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

double calc_rate(wgint bytes, double seconds, int *unit)
{
  const double step = opt.reportspeed ? 1000.0 : 1024.0;
  if (seconds == 0)
    seconds = ptimer_resolution() / 2.0;
  if (seconds <= 0)
    seconds = 1e-9;
  double rate = static_cast<double>(convert_to_bits(bytes)) / seconds;
  int u = 0;
  if (rate < step) {
    u = 0;
  } else if (rate < step * step) {
    u = 1;
    rate /= step;
  } else if (rate < step * step * step) {
    u = 2;
    rate /= step * step;
  } else {
    u = 3;
    rate /= step * step * step;
  }
  if (unit)
    *unit = u;
  return rate;
}

const char *retr_rate(wgint bytes, double seconds)
{
  static const char *const byte_units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  static const char *const bit_units[] = {"b/s", "Kb/s", "Mb/s", "Gb/s"};
  static char res[20];
  int unit = 0;
  double rate = calc_rate(bytes, seconds, &unit);
  int decimals = rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
  std::snprintf(res, sizeof res, "%.*f %s", decimals, rate,
                opt.reportspeed ? bit_units[unit] : byte_units[unit]);
  return res;
}

// ---------------------------------------------------------------------------
// Small helpers of the protocol loops

void sleep_between_retrievals(int attempt, std::optional<double> server_pause)
{
  static bool first_retrieval = true;
  if (first_retrieval) {
    first_retrieval = false;
    return;
  }
  if (server_pause) {
    if (*server_pause > 0)
      xsleep(*server_pause);
    return;
  }
  if (opt.waitretry > 0 && attempt > 1) {
    if (attempt <= opt.waitretry)
      xsleep(attempt - 1);
    else
      xsleep(opt.waitretry);
  } else if (opt.wait > 0) {
    if (!opt.randomwait || attempt > 1) {
      xsleep(opt.wait);
    } else {
      double waitsecs = (0.5 + random_float()) * opt.wait;
      DEBUGP(("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, waitsecs));
      xsleep(waitsecs);
    }
  }
}

void printwhat(int attempt, int tries)
{
  logputs(log_detail, attempt == tries ? _("Giving up.\n\n") : _("Retrying.\n\n"));
}

wgint retry_restart_offset(const restart_request &r)
{
  if (r.force_full)
    return r.received;
  if (opt.startpos >= 0)
    return r.attempt > 1 && r.received > 0 ? r.received : opt.startpos;
  struct stat st {};
  if (opt.alwaysrest && r.local_name && stat(r.local_name->c_str(), &st) == 0 &&
      S_ISREG(st.st_mode))
    return st.st_size;
  return r.attempt > 1 ? r.received : 0;
}

timestamp_comparison timestamp_compare(std::time_t local_time, wgint local_size,
                                       std::time_t remote_time, wgint remote_size)
{
  timestamp_comparison c;
  c.remote_newer = remote_time > local_time;
  c.same_size = remote_size == -1 || local_size == remote_size;
  return c;
}

void set_downloaded_file_time(const std::string *local_name, std::time_t remote_time)
{
  if (remote_time == -1)
    return;
  std::optional<std::string> file;
  set_local_file(&file, local_name ? local_name->c_str() : nullptr);
  if (file && !file->empty() && *file != "-")
    touch(file->c_str(), remote_time);
}

void log_saved_file(const saved_file &f)
{
  const bool to_stdout = opt.outputdocument && *opt.outputdocument == "-";
  // The two numbers go through separate static buffers.
  const std::string got = number_to_static_string(f.bytes);
  const char *name = quote(f.name ? *f.name : std::string());
  if (f.expected != -1) {
    const std::string want = number_to_static_string(f.expected);
    if (to_stdout)
      logprintf(log_detail, _("%s (%s) - written to stdout %s[%s/%s]\n\n"), f.time_stamp, f.rate,
                "", got.c_str(), want.c_str());
    else
      logprintf(log_detail, _("%s (%s) - %s saved [%s/%s]\n\n"), f.time_stamp, f.rate, name,
                got.c_str(), want.c_str());
  } else if (to_stdout) {
    logprintf(log_detail, _("%s (%s) - written to stdout %s[%s]\n\n"), f.time_stamp, f.rate, "",
              got.c_str());
  } else {
    logprintf(log_detail, _("%s (%s) - %s saved [%s]\n\n"), f.time_stamp, f.rate, name,
              got.c_str());
  }
}

void count_retrieved_file(wgint bytes_read)
{
  run_state &run = current_run();
  ++run.numurls;
  run.total_downloaded_bytes += bytes_read;
}

void delete_after_retrieval(const std::string &file, const char *where)
{
  DEBUGP(("Removing file due to --delete-after in %s():\n", where));
  logprintf(log_detail, _("Removing %s.\n"), file.c_str());
  if (unlink(file.c_str()) != 0)
    logprintf(log_normal, "unlink: %s\n", std::strerror(errno));
}

void rotate_backups(const char *file_name)
{
  struct stat sb;
  if (stat(file_name, &sb) == 0 && !S_ISREG(sb.st_mode))
    return;
  for (int i = opt.backups; i > 1; --i) {
    std::string from = std::string(file_name) + "." + std::to_string(i - 1);
    std::string to = std::string(file_name) + "." + std::to_string(i);
    (void)std::rename(from.c_str(), to.c_str());
  }
  std::string first = std::string(file_name) + ".1";
  (void)std::rename(file_name, first.c_str());
}

void set_local_file(std::optional<std::string> *local_file, const char *default_name)
{
  if (opt.outputdocument) {
    if (current_run().output_stream_regular)
      *local_file = *opt.outputdocument;
  } else {
    *local_file = default_name ? std::optional<std::string>(default_name) : std::nullopt;
  }
}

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

bool input_file_url(const char *name)
{
  static bool first = true;
  if (!name || !url_has_scheme(name) || !first)
    return false;
  first = false;
  return true;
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
// URL, the redirection from the URL as given, and its kind.
void register_retrieved(const std::string &final_text, const char *given_text,
                        const std::string &url_text, const std::string &local_file, int dt,
                        bool redirected)
{
  register_download(final_text.c_str(), local_file.c_str());
  if (!opt.spider && redirected && url_text != given_text)
    register_redirection(given_text, url_text.c_str());
  if (dt & doc_text_html)
    register_html(local_file.c_str());
  if (dt & doc_text_css)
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
};

// One round: the protocol loop of c.u's scheme (or of its proxy's).
result_code run_protocol_loop(retrieval_chain &c, url *orig_parsed, url *proxy_url,
                              std::string *location, const char *referrer, int *dt,
                              bool recursive, iri *i)
{
  url *u = c.u;
  if (u->scheme == scheme_http || u->scheme == scheme_https ||
      (proxy_url && (proxy_url->scheme == scheme_http || proxy_url->scheme == scheme_https)))
    return http_loop(u, orig_parsed, location, &c.local_file, referrer, dt, proxy_url, i,
                     c.downgraded, c.body);
  if (u->scheme != scheme_ftp)
    return RC_NONE;
  // Patterns in a redirection's target are not the user's.
  bool glob = opt.glob && c.redirection_count == 0;
  result_code result = ftp_loop(u, &c.local_file, dt, proxy_url, recursive, glob);
  if (c.redirection_count && has_html_suffix_p(c.local_file.c_str()))
    *dt |= doc_text_html;
  return result;
}

// Moves the chain on to the target of a redirection; false when it ends
// there instead (*result says how when too many redirections were met).
bool follow_redirection(retrieval_chain &c, const std::string &location, iri *i,
                        result_code *result)
{
  std::unique_ptr<url> next = redirection_target(c.url_text, location, i);
  if (!next)
    return false;
  if (++c.redirection_count > opt.maxredirect) {
    // The hop is not taken: the report lists only locations requested.
    logprintf(log_normal, _("%d redirections exceeded.\n"), opt.maxredirect);
    if (std::optional<std::string> text = aprintf(_("%d redirections exceeded.\n"),
                                                  opt.maxredirect))
      report_error(*text);
    *result = RC_BAD_STATUS;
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
bool fall_back_to_unconverted(retrieval_chain &c, const char *given_text, int dt, iri *i)
{
  // Only a URL that was converted has another form to fall back to; a
  // pure ASCII one was never converted, whatever the flag says.
  if ((dt & doc_retrieved_ok) || !i->convert_to_utf8 || !i->unconverted_url)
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

} // namespace

result_code retrieve_url(url *orig_parsed, const char *given_text,
                         std::optional<std::string> *file,
                         std::optional<std::string> *new_location, const char *referrer,
                         int *flags, bool recursive, iri *i, bool record_status,
                         saved_copy *copy)
{
  const saved_copy_scope copy_scope(copy);
  int private_flags = 0;
  int *dt = flags ? flags : &private_flags;
  std::unique_ptr<iri> private_iri;
  if (!i) {
    private_iri = iri_new();
    i = private_iri.get();
  }
  if (!given_text)
    given_text = orig_parsed->text.c_str();
  retrieval_chain c;
  c.u = orig_parsed;
  c.url_text = given_text;
  c.body = request_body_from_settings();
  result_code result = RC_NONE;

  if (file)
    file->reset();
  if (new_location)
    new_location->reset();
  if (!referrer && opt.referer)
    referrer = opt.referer->c_str();
  report_scope report(given_text, opt.recursive || opt.pagerequisites ? referrer : nullptr, -1);
  failure_note_scope failure_note;

  for (;;) {
    // Only the loop of this round may say that the document was retrieved.
    *dt &= ~doc_retrieved_ok;
    c.local_file.clear();
    std::string location;
    std::unique_ptr<url> proxy_url;
    if (!choose_proxy(*c.u, &proxy_url)) {
      result = RC_PROXY_INVALID;
      break;
    }
    result = run_protocol_loop(c, orig_parsed, proxy_url.get(), &location, referrer, dt,
                               recursive, i);
    if (result == RC_REDIRECTED || result == RC_REDIRECTED_KEEP_METHOD) {
      if (!interrupt_requested_p() && follow_redirection(c, location, i, &result))
        continue;
      break;
    }
    if (result == RC_INTERRUPTED || !fall_back_to_unconverted(c, given_text, *dt, i))
      break;
  }

  if (!c.local_file.empty() && (*dt & doc_retrieved_ok))
    register_retrieved(c.u->text, given_text, c.url_text, c.local_file, *dt,
                       c.redirection_count > 0);

  if (url_report *r = report_current())
    r->final_url = url_string(*c.u, url_auth_hide_password);
  report.finish(result, (*dt & doc_retrieved_ok) ? &c.local_file : nullptr);
  if (file && !c.local_file.empty())
    *file = std::move(c.local_file);
  if (new_location && (c.redirection_count || c.iri_fallbacked))
    *new_location = c.url_text;

  // A retrieval whose outcome the caller judges (robots.txt) is no
  // failure of the run to tell.
  if (record_status) {
    log_url_failure(given_text, result);
    inform_exit_status(result);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Input files

namespace {

// An input file named by a URL is retrieved first, and its list is read
// from the saved copy (HTML when the server said so). False, with *status,
// when nothing was saved to read.
bool fetch_input_file(const char *file, iri &i, bool *html, std::string *input_file,
                      result_code *status)
{
  url_parse_result parsed = url_parse(file, &i, true);
  if (!parsed.url) {
    logprintf(log_normal, "%s: %s.\n", file, url_error(file, parsed.error).c_str());
    *status = RC_URL_INVALID;
    return false;
  }
  std::unique_ptr<url> u = std::move(parsed.url);
  if (!opt.base || opt.base->empty())
    opt.base = u->text;
  std::optional<std::string> downloaded;
  int dt = 0;
  *status = retrieve_url(u.get(), file, &downloaded, nullptr, nullptr, &dt, false, &i, true);
  if (*status != RC_OK || !downloaded)
    return false;
  if (dt & doc_text_html)
    *html = true;
  if (i.content_charset && i.uri_charset != i.content_charset)
    i.uri_charset = i.content_charset;
  i.convert_to_utf8 = opt.iri;
  i.unconverted_url.reset();
  *input_file = std::move(*downloaded);
  return true;
}

// One entry of an input list retrieved, through the crawler where the run
// recurses, and removed again with the deleteafter setting.
result_code retrieve_input_entry(const urlpos &entry, const iri &i)
{
  std::unique_ptr<iri> entry_iri = iri_dup(i);
  const std::string &text = entry.url->text;
  std::unique_ptr<url> parsed = url_parse(text, entry_iri.get(), true).url;
  url *target = parsed ? parsed.get() : entry.url.get();
  std::optional<std::string> filename;
  int dt = 0;
  result_code status;
  if (crawled_p(target)) {
    status = retrieve_tree_from(target, entry_iri.get());
  } else {
    status = retrieve_url(target, text.c_str(), &filename, nullptr, nullptr, &dt,
                          opt.recursive, entry_iri.get(), true);
  }
  if (opt.deleteafter && filename && file_exists_p(filename->c_str()))
    delete_after_retrieval(*filename, "retrieve_from_file");
  return status;
}

} // namespace

result_code retrieve_from_file(const char *file, bool html, int *count)
{
  std::unique_ptr<iri> i = iri_new();
  set_uri_encoding(*i, local_encoding(), true);
  set_content_encoding(*i, local_encoding());
  if (count)
    *count = 0;
  result_code status = RC_OK;

  std::string input_file = file;
  if (url_valid_scheme(file) && !fetch_input_file(file, *i, &html, &input_file, &status))
    return status;

  // A list is read whole before the first retrieval, so that every
  // invalid entry is reported first.
  bool unreadable = false;
  std::unique_ptr<urlpos> list =
      html || opt.forcehtml
          ? get_urls_html(input_file.c_str(), nullptr, nullptr, i.get(), &unreadable)
          : get_urls_file(input_file.c_str(), &unreadable);
  // An input file that cannot be read is a failure of the run, not an
  // empty list.
  if (unreadable)
    return RC_FILE_OPEN_FAILED;

  for (const urlpos *entry = list.get(); entry; entry = entry->next.get()) {
    // A base href or form action is counted but not fetched.
    if (!entry->convert_only) {
      if (opt.quota && current_run().total_downloaded_bytes > opt.quota) {
        status = RC_QUOTA_EXCEEDED;
        break;
      }
      if (interrupt_requested_p()) {
        status = RC_INTERRUPTED;
        break;
      }
      status = retrieve_input_entry(*entry, *i);
    }
    if (count)
      ++*count;
  }
  return status;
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
