// Segmented transfer: the range table, the workers, the shared rate limit
// and the journal (see segments.h).

#include "segments.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include "connect.h"
#include "init.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "utils.h"

// ------------------------------------------------------------- journal

namespace {

constexpr std::string_view journal_magic = "kelm-segments 1";

// The next line of text (without its line feed); false at the end or for a
// line longer than the bound.
bool next_line(std::string_view *text, std::string_view *line)
{
  if (text->empty())
    return false;
  const std::size_t nl = text->find('\n');
  *line = text->substr(0, nl);
  *text = nl == std::string_view::npos ? std::string_view() : text->substr(nl + 1);
  return line->size() < segment_journal_max_line;
}

// "WORD REST": true when line starts with word and a blank; *rest is the rest.
bool keyword(std::string_view line, std::string_view word, std::string_view *rest)
{
  if (line.size() <= word.size() || !line.starts_with(word) || line[word.size()] != ' ')
    return false;
  *rest = line.substr(word.size() + 1);
  return true;
}

bool parse_count(std::string_view text, wgint *value)
{
  if (text.empty() || !ascii::is_digit(text.front()))
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::string segment_journal_name(std::string_view file)
{
  return std::string(file) + ".kelm-segments";
}

std::string segment_journal_format(const segment_journal &j)
{
  std::string out(journal_magic);
  out += "\nlength " + std::to_string(j.length) + "\n";
  out += "validator " + j.validator + "\n";
  for (const segment_range &r : j.missing)
    out += "missing " + std::to_string(r.start) + " " + std::to_string(r.end) + "\n";
  out += "end\n";
  return out;
}

std::optional<segment_journal> segment_journal_parse(std::string_view text)
{
  std::string_view line, rest;
  segment_journal j;
  if (!next_line(&text, &line) || line != journal_magic)
    return std::nullopt;
  if (!next_line(&text, &line) || !keyword(line, "length", &rest) || !parse_count(rest, &j.length))
    return std::nullopt;
  if (!next_line(&text, &line) || !line.starts_with("validator "))
    return std::nullopt;
  j.validator = std::string(line.substr(10));
  wgint covered = 0;
  while (next_line(&text, &line)) {
    if (line == "end")
      return text.empty() ? std::optional<segment_journal>(std::move(j)) : std::nullopt;
    if (!keyword(line, "missing", &rest) || j.missing.size() >= segment_journal_max_ranges)
      return std::nullopt;
    const std::size_t blank = rest.find(' ');
    segment_range r;
    if (blank == std::string_view::npos || !parse_count(rest.substr(0, blank), &r.start) ||
        !parse_count(rest.substr(blank + 1), &r.end))
      return std::nullopt;
    // Sorted, apart and within the document.
    if (r.start >= r.end || r.start < covered || r.end > j.length)
      return std::nullopt;
    covered = r.end;
    j.missing.push_back(r);
  }
  return std::nullopt; // no "end": cut short
}

bool segment_journal_exists(const std::string &file)
{
  return file_exists_p(segment_journal_name(file).c_str());
}

std::optional<segment_journal> segment_journal_read(const std::string &file)
{
  const std::string name = segment_journal_name(file);
  file_ptr in(std::fopen(name.c_str(), "rb"));
  if (!in)
    return std::nullopt;
  // The bound: a line per range and a few more.
  constexpr std::size_t max_size = (segment_journal_max_ranges + 8) * 48;
  std::string text(max_size + 1, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), in.get());
  if (got > max_size)
    return std::nullopt;
  text.resize(got);
  return segment_journal_parse(text);
}

bool segment_journal_write(const std::string &file, const segment_journal &j)
{
  const std::string name = segment_journal_name(file);
  const std::string temp = name + ".new";
  const std::string text = segment_journal_format(j);
  {
    file_ptr out(std::fopen(temp.c_str(), "wb"));
    if (!out)
      return false;
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() ||
        std::fflush(out.get()) != 0) {
      const int e = errno;
      out.reset();
      unlink(temp.c_str());
      errno = e;
      return false;
    }
    if (std::fclose(out.release()) != 0) {
      const int e = errno;
      unlink(temp.c_str());
      errno = e;
      return false;
    }
  }
  if (std::rename(temp.c_str(), name.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    errno = e;
    return false;
  }
  return true;
}

void segment_journal_remove(const std::string &file)
{
  unlink(segment_journal_name(file).c_str());
}

// --------------------------------------------------------- range table

segment_table::segment_table(std::vector<segment_range> missing, int pieces, wgint steal_min)
    : steal_min_(steal_min)
{
  wgint total = 0;
  for (const segment_range &r : missing)
    total += r.end - r.start;
  const wgint per = pieces > 0 ? std::max(segment_split_min, (total + pieces - 1) / pieces)
                               : total;
  for (const segment_range &r : missing) {
    const wgint len = r.end - r.start;
    if (len <= 0)
      continue;
    const wgint parts = std::max<wgint>(1, (len + per / 2) / std::max<wgint>(per, 1));
    for (wgint k = 0; k < parts; ++k) {
      const wgint a = r.start + len * k / parts;
      const wgint b = r.start + len * (k + 1) / parts;
      slots_.push_back({a, a, b});
    }
  }
}

std::size_t segment_table::add_claimed(const segment_range &range, int who)
{
  std::lock_guard<std::mutex> hold(lock_);
  slots_.push_back({range.start, range.start, range.end, who});
  new_claims_.push_back(range);
  return slots_.size() - 1;
}

std::optional<segment_range> segment_table::claim(int who, std::size_t *index)
{
  std::lock_guard<std::mutex> hold(lock_);
  std::size_t best = slots_.size();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const slot &s = slots_[i];
    if (s.worker == -1 && s.written < s.end &&
        (best == slots_.size() ||
         s.end - s.written > slots_[best].end - slots_[best].written))
      best = i;
  }
  if (best == slots_.size()) {
    // Nothing free: the upper half of the largest range in work.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const slot &s = slots_[i];
      if (s.worker != -1 && s.end - s.reserved >= 2 * steal_min_ &&
          (best == slots_.size() ||
           s.end - s.reserved > slots_[best].end - slots_[best].reserved))
        best = i;
    }
    if (best == slots_.size())
      return std::nullopt;
    slot &victim = slots_[best];
    const wgint mid = victim.reserved + (victim.end - victim.reserved) / 2;
    slots_.push_back({mid, mid, victim.end, who});
    slots_[best].end = mid; // victim may be invalid after push_back: index again
    best = slots_.size() - 1;
  } else {
    slots_[best].worker = who;
  }
  const slot &s = slots_[best];
  *index = best;
  new_claims_.push_back({s.written, s.end});
  return segment_range{s.written, s.end};
}

std::size_t segment_table::reserve(std::size_t index, wgint position, std::size_t n)
{
  std::lock_guard<std::mutex> hold(lock_);
  slot &s = slots_[index];
  const wgint room = std::max<wgint>(0, s.end - position);
  const std::size_t k = static_cast<std::size_t>(std::min<wgint>(room, static_cast<wgint>(n)));
  s.reserved = position + static_cast<wgint>(k);
  return k;
}

void segment_table::commit(std::size_t index, wgint position, std::size_t n)
{
  std::lock_guard<std::mutex> hold(lock_);
  slots_[index].written = position + static_cast<wgint>(n);
}

void segment_table::release(std::size_t index)
{
  std::lock_guard<std::mutex> hold(lock_);
  slot &s = slots_[index];
  s.worker = -1;
  s.reserved = s.written;
}

wgint segment_table::end_of(std::size_t index) const
{
  std::lock_guard<std::mutex> hold(lock_);
  return slots_[index].end;
}

std::vector<segment_range> segment_table::missing() const
{
  std::vector<segment_range> out;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const slot &s : slots_)
      if (s.written < s.end)
        out.push_back({s.written, s.end});
  }
  std::sort(out.begin(), out.end(),
            [](const segment_range &a, const segment_range &b) { return a.start < b.start; });
  std::vector<segment_range> merged;
  for (const segment_range &r : out) {
    if (!merged.empty() && merged.back().end >= r.start)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

wgint segment_table::missing_bytes() const
{
  std::lock_guard<std::mutex> hold(lock_);
  wgint n = 0;
  for (const slot &s : slots_)
    n += std::max<wgint>(0, s.end - s.written);
  return n;
}

std::vector<segment_range> segment_table::take_new_claims()
{
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(new_claims_, {});
}

// ------------------------------------------------------------- fetchers

namespace {
// Bytes asked of a connection at once.
constexpr std::size_t segment_read_buffer = 16 * 1024;
// A worker's wait for data is cut into slices this long, so that an
// interrupt (which wakes only the thread it lands on) stops a stalled
// connection at once; the read time-out counts the slices.
constexpr double read_slice = 0.25;

// fd_read under the readtimeout setting, given up early on an interrupt.
int read_interruptibly(int fd, char *buf, int n)
{
  double waited = 0;
  for (;;) {
    const double left = opt.readtimeout > 0 ? opt.readtimeout - waited : read_slice;
    const double slice = std::min(read_slice, left);
    const int got = fd_read(fd, buf, n, slice);
    if (got >= 0 || errno != ETIMEDOUT)
      return got;
    waited += slice;
    if (interrupt_requested_p() || (opt.readtimeout > 0 && waited >= opt.readtimeout)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}
} // namespace

segment_fetch_result segment_read_stream(int fd, const segment_range &range,
                                            segment_sink &sink, bool *whole)
{
  char buf[segment_read_buffer];
  wgint pos = range.start;
  *whole = false;
  for (;;) {
    const wgint end = sink.end();
    if (pos >= end)
      break;
    const std::size_t want =
        std::min<std::size_t>(sink.read_size(sizeof buf),
                              static_cast<std::size_t>(std::min<wgint>(end - pos, sizeof buf)));
    const int n = read_interruptibly(fd, buf, static_cast<int>(want));
    if (n <= 0) {
      std::string error = n == 0 ? "connection closed at byte " + std::to_string(pos)
                                 : std::string(fd_errstr(fd));
      return {segment_fetch_status::failed, error};
    }
    if (!sink.deliver(buf, static_cast<std::size_t>(n))) {
      // Short of the end only when told to stop; else a steal took the rest.
      return {sink.end() <= pos + n ? segment_fetch_status::done : segment_fetch_status::stopped,
              {}};
    }
    pos += n;
  }
  *whole = pos == range.end;
  return {segment_fetch_status::done, {}};
}

// ---------------------------------------------------------------- a run

namespace {

// One rate for the sum of all workers: a worker waits until the bytes
// received so far are due at the rate.
class shared_rate_limit {
public:
  explicit shared_rate_limit(wgint rate) : rate_(rate) { timer_.reset(); }

  [[nodiscard]] std::size_t read_size(std::size_t buffer)
  {
    if (rate_ <= 0)
      return buffer;
    double wait = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      wait = static_cast<double>(taken_) / static_cast<double>(rate_) - timer_.measure();
    }
    if (wait > 0)
      xsleep(wait);
    return std::min<std::size_t>(buffer, static_cast<std::size_t>(std::max<wgint>(1, rate_)));
  }
  void add(std::size_t n)
  {
    if (rate_ <= 0)
      return;
    std::lock_guard<std::mutex> hold(lock_);
    taken_ += static_cast<wgint>(n);
  }

private:
  std::mutex lock_;
  ptimer timer_;
  wgint rate_;
  wgint taken_ = 0;
};

// What the workers of one run share besides the table.
struct run_shared {
  run_shared(segment_table &t, wgint rate, int file) : table(t), limit(rate), fd(file) {}
  segment_table &table;
  shared_rate_limit limit;
  int fd;
  std::atomic<wgint> received{0}; // body bytes, for the progress display
  std::atomic<bool> refused{false};
  std::atomic<bool> write_failed{false};
  std::atomic<int> write_errno{0};
  std::atomic<int> used{0};
  std::mutex lock; // the fields below, and the wake-up of the main thread
  std::condition_variable wake;
  int running = 0;
  std::string error;
};

// pwrite of all n bytes at offset; false with errno on failure.
bool write_at(int fd, const char *data, std::size_t n, wgint offset)
{
  while (n > 0) {
    const ssize_t w = pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return true;
}

class table_sink final : public segment_sink {
public:
  table_sink(run_shared &shared, std::size_t index, wgint start)
      : shared_(shared), index_(index), position_(start)
  {
  }
  bool deliver(const char *data, std::size_t n) override
  {
    if (shared_.refused || shared_.write_failed || interrupt_requested_p())
      return false;
    shared_.limit.add(n);
    const std::size_t k = shared_.table.reserve(index_, position_, n);
    if (k > 0) {
      if (!write_at(shared_.fd, data, k, position_)) {
        shared_.write_errno = errno;
        shared_.write_failed = true;
        shared_.table.commit(index_, position_, 0);
        return false;
      }
      shared_.table.commit(index_, position_, k);
      position_ += static_cast<wgint>(k);
      shared_.received += static_cast<wgint>(k);
    }
    return k == n;
  }
  wgint end() const override { return shared_.table.end_of(index_); }
  std::size_t read_size(std::size_t buffer) const override
  {
    return shared_.limit.read_size(buffer);
  }

private:
  run_shared &shared_;
  std::size_t index_;
  wgint position_;
};

// One worker: ranges from the table until none is left or its connection
// fails.
// A range given to a worker before it starts, so that every connection
// gets one of the first pieces however the threads are scheduled.
struct first_claim {
  std::optional<segment_range> range;
  std::size_t index = 0;
};

void worker_main(run_shared &shared, const segment_fetcher_factory &make, int who,
                 first_claim first)
{
  std::unique_ptr<segment_fetcher> fetcher = make();
  bool counted = false;
  while (!shared.refused && !shared.write_failed && !interrupt_requested_p()) {
    std::size_t index = first.index;
    std::optional<segment_range> range =
        first.range ? std::exchange(first.range, std::nullopt) : shared.table.claim(who, &index);
    if (!range)
      break;
    if (!counted) {
      ++shared.used;
      counted = true;
    }
    table_sink sink(shared, index, range->start);
    const segment_fetch_result r = fetcher->fetch(*range, sink);
    if (r.status == segment_fetch_status::done)
      continue;
    shared.table.release(index);
    if (r.status == segment_fetch_status::refused)
      shared.refused = true;
    if (!r.error.empty()) {
      std::lock_guard<std::mutex> hold(shared.lock);
      shared.error = r.error;
    }
    break; // a failed connection ends its worker; the others take its rest
  }
  std::lock_guard<std::mutex> hold(shared.lock);
  --shared.running;
  shared.wake.notify_all();
}

// After an interrupt the main thread wakes the workers with this signal:
// a worker blocked in a wait (an answer's head, a connect, a reply) gets
// EINTR, which the descriptor layer then takes as the end of the wait.
// The signal's default is to be ignored, so that it would not wake anyone:
// a handler that does nothing is installed for it.
constexpr int wake_signal = SIGURG;

extern "C" void segments_wake(int) {}

void install_wake_handler()
{
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = segments_wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait is to end
    sigaction(wake_signal, &action, nullptr);
  });
}

// How often the main thread wakes to feed the progress display and to
// write the journal.
constexpr auto tick = std::chrono::milliseconds(200);
constexpr double journal_interval = 0.5;

void log_new_claims(segment_table &table)
{
  if (!opt.debug)
    return;
  for (const segment_range &r : table.take_new_claims())
    DEBUGP(("Segment: bytes %s-%s.\n", number_to_static_string(r.start),
            number_to_static_string(r.end - 1)));
}

} // namespace

segment_outcome segments_run(const segment_job &job)
{
  segment_outcome out;
  if (!segment_journal_write(job.file_name, job.journal)) {
    out.status = segment_status::journal_failed;
    out.write_errno = errno;
    return out;
  }
  // The first range is the main thread's; the workers share the rest.
  std::vector<segment_range> rest;
  for (const segment_range &r : job.journal.missing) {
    if (r.start < job.first.start)
      rest.push_back({r.start, std::min(r.end, job.first.start)});
    if (r.end > job.first.end)
      rest.push_back({std::max(r.start, job.first.end), r.end});
  }
  segment_table table(job.first.end > job.first.start ? rest : job.journal.missing,
                      job.connections, segment_steal_min);
  run_shared shared(table, job.rate_limit, job.fd);
  const wgint missing_at_start = table.missing_bytes();
  ptimer timer;
  progress_ptr progress =
      progress_create(job.file_name.c_str(), job.journal.length - missing_at_start,
                      job.journal.length);
  wgint shown = 0;
  double journal_written = 0;
  segment_journal journal = job.journal;
  {
    const int n = std::max(1, job.connections);
    install_wake_handler();
    shared.running = n;
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(n));
    for (int who = 0; who < n; ++who) {
      first_claim first;
      first.range = table.claim(who, &first.index);
      workers.emplace_back(worker_main, std::ref(shared), std::cref(job.make_fetcher), who,
                           first);
    }
    if (job.first.end > job.first.start && job.first_reader) {
      const std::size_t index = table.add_claimed(job.first, -2);
      table_sink sink(shared, index, job.first.start);
      const segment_fetch_result r = job.first_reader(job.first, sink);
      out.first_whole = r.status == segment_fetch_status::done &&
                        table.end_of(index) == job.first.end;
      if (r.status != segment_fetch_status::done)
        table.release(index); // a worker that runs out of work takes it
      if (r.status == segment_fetch_status::refused)
        shared.refused = true;
    }
    std::unique_lock<std::mutex> hold(shared.lock);
    while (shared.running > 0) {
      shared.wake.wait_for(hold, tick);
      hold.unlock();
      if (interrupt_requested_p())
        for (std::jthread &w : workers)
          pthread_kill(w.native_handle(), wake_signal);
      log_new_claims(table);
      const double now = timer.measure();
      const wgint got = shared.received;
      if (progress && got > shown) {
        progress_update(progress.get(), got - shown, now);
        shown = got;
      }
      if (now - journal_written >= journal_interval) {
        journal.missing = table.missing();
        (void)segment_journal_write(job.file_name, journal); // a later write may succeed
        journal_written = now;
      }
      hold.lock();
    }
  } // the workers are joined here
  log_new_claims(table);
  out.seconds = timer.measure();
  out.bytes_read = shared.received;
  out.connections_used = shared.used;
  out.error = shared.error;
  if (progress) {
    if (out.bytes_read > shown)
      progress_update(progress.get(), out.bytes_read - shown, out.seconds);
    progress_finish(std::move(progress), out.seconds);
  }
  if (shared.refused) {
    segment_journal_remove(job.file_name);
    out.status = segment_status::refused;
    return out;
  }
  journal.missing = table.missing();
  if (journal.missing.empty()) {
    segment_journal_remove(job.file_name);
    out.status = segment_status::complete;
    return out;
  }
  if (!segment_journal_write(job.file_name, journal) && !shared.write_failed) {
    out.status = segment_status::journal_failed;
    out.write_errno = errno;
    return out;
  }
  if (shared.write_failed) {
    out.status = segment_status::write_failed;
    out.write_errno = shared.write_errno;
  } else {
    out.status = interrupt_requested_p() ? segment_status::interrupted : segment_status::incomplete;
  }
  return out;
}
