#include "warc-deflate.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <zlib.h>

#include "utils.h" // signals_held

namespace {

// How far back deflate reaches: the priming of each block.
constexpr std::size_t window_size = 32 * 1024;
// Blocks queued or in work per worker: enough that no worker waits for
// the reader, few enough that a member in flight holds a few megabytes.
constexpr std::size_t blocks_per_worker = 2;
constexpr int mem_level = 8;
// Most workers a deflater starts, whatever the machine has.
constexpr unsigned max_workers = 64;

using bytes = std::vector<unsigned char>;

// One raw deflate stream, reset for every block.
class z_deflate {
public:
  explicit z_deflate(int level)
      : ok_(deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, mem_level, Z_DEFAULT_STRATEGY) ==
            Z_OK)
  {
  }
  z_deflate(const z_deflate &) = delete;
  z_deflate &operator=(const z_deflate &) = delete;
  ~z_deflate()
  {
    if (ok_)
      deflateEnd(&zs_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  // Deflates in, primed with dict, into out; flush is Z_SYNC_FLUSH for a
  // block that others follow (its end is byte-aligned and not final),
  // Z_FINISH for the last. False on a library error.
  [[nodiscard]] bool block(const bytes &dict, const bytes &in, int flush, bytes &out)
  {
    if (!ok_ || deflateReset(&zs_) != Z_OK)
      return false;
    if (!dict.empty() &&
        deflateSetDictionary(&zs_, dict.data(), static_cast<uInt>(dict.size())) != Z_OK)
      return false;
    // in is at most a block, far below the library's 32-bit counts.
    zs_.next_in = const_cast<Bytef *>(in.data());
    zs_.avail_in = static_cast<uInt>(in.size());
    out.resize(deflateBound(&zs_, static_cast<uLong>(in.size())) + 16);
    std::size_t have = 0;
    for (;;) {
      zs_.next_out = out.data() + have;
      zs_.avail_out = static_cast<uInt>(out.size() - have);
      int rc = deflate(&zs_, flush);
      have = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_ERROR)
        return false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0)
        break;
      out.resize(out.size() * 2); // more than the bound: give room and go on
    }
    out.resize(have);
    return true;
  }

private:
  z_stream zs_{};
  bool ok_;
};

// The cores this process may run on (a CPU set or a container's limit
// shows here, not in the count of cores the machine has).
unsigned usable_cores()
{
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

std::uint32_t crc_of(const bytes &in)
{
  return static_cast<std::uint32_t>(crc32_z(0, in.data(), in.size()));
}

// One block of a member. in and dict are set before the block is queued;
// out, crc and failed are the worker's until done is set (under the mutex).
struct deflate_job {
  bytes in;
  bytes dict;
  bytes out;
  std::uint32_t crc = 0;
  bool failed = false;
  bool done = false;
};

} // namespace

struct warc_deflater::impl {
  impl(int level_, std::size_t block_size_, unsigned workers_)
      : level(level_), block_size(std::max(block_size_, std::size_t{1})), want_workers(workers_)
  {
  }

  // Main thread only.
  int level;
  std::size_t block_size;
  unsigned want_workers;
  // Small members and every member's last block; made at the first
  // member, so that a run that writes none pays nothing.
  std::optional<z_deflate> own;
  sink_fn sink;
  bool open = false;
  bytes pending;                 // input of the block being filled
  bytes window;                  // the input just before it, at most 32 KiB
  std::uint32_t crc = 0;         // of the blocks handed to the sink
  std::uint64_t size = 0;        // input taken
  std::deque<std::shared_ptr<deflate_job>> order; // queued blocks, oldest first
  std::vector<bytes> spare;      // buffers of blocks done, used again
  bool pool_started = false;

  // Shared with the workers.
  std::mutex mu;
  std::condition_variable_any work_cv;
  std::condition_variable done_cv;
  std::deque<std::shared_ptr<deflate_job>> todo; // guarded by mu
  // Last, so that the workers stop before what they use goes.
  std::vector<std::jthread> workers;

  void run(std::stop_token stop)
  {
    z_deflate d(level);
    std::unique_lock lock(mu);
    for (;;) {
      if (!work_cv.wait(lock, stop, [this] { return !todo.empty(); }))
        return;
      std::shared_ptr<deflate_job> job = std::move(todo.front());
      todo.pop_front();
      lock.unlock();
      bool ok = d.block(job->dict, job->in, Z_SYNC_FLUSH, job->out);
      std::uint32_t crc_in = crc_of(job->in);
      lock.lock();
      job->failed = !ok;
      job->crc = crc_in;
      job->done = true;
      done_cv.notify_all();
    }
  }

  // One worker per core; none on one core, where the caller's thread is
  // as good. Those that cannot be started are done without.
  void start_pool()
  {
    pool_started = true;
    unsigned n = want_workers;
    if (n == 0) {
      unsigned cores = usable_cores();
      n = cores > 1 ? std::min(cores, max_workers) : 0;
    }
    signals_held held;
    try {
      while (workers.size() < n)
        workers.emplace_back([this](std::stop_token stop) { run(std::move(stop)); });
    } catch (const std::system_error &) {
    }
  }

  bytes take_buffer()
  {
    if (spare.empty())
      return {};
    bytes b = std::move(spare.back());
    spare.pop_back();
    b.clear();
    return b;
  }

  void slide_window(const bytes &in)
  {
    if (in.size() >= window_size) {
      window.assign(in.end() - static_cast<std::ptrdiff_t>(window_size), in.end());
      return;
    }
    window.insert(window.end(), in.begin(), in.end());
    if (window.size() > window_size)
      window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(window_size));
  }

  // Queues the full pending block, primed with the window before it.
  warc_deflate_status submit()
  {
    if (!pool_started)
      start_pool();
    auto job = std::make_shared<deflate_job>();
    job->in = std::exchange(pending, take_buffer());
    pending.reserve(block_size);
    job->dict = window;
    slide_window(job->in);
    job->out = take_buffer();
    order.push_back(job);
    if (workers.empty()) {
      job->failed = !own->block(job->dict, job->in, Z_SYNC_FLUSH, job->out);
      job->crc = crc_of(job->in);
      job->done = true;
    } else {
      std::lock_guard lock(mu);
      todo.push_back(std::move(job));
      work_cv.notify_one();
    }
    return emit(std::max<std::size_t>(workers.size() * blocks_per_worker, 1));
  }

  // Hands the blocks done at the front of the order to the sink, waiting
  // while more than keep are queued.
  warc_deflate_status emit(std::size_t keep)
  {
    while (!order.empty()) {
      deflate_job &job = *order.front();
      {
        std::unique_lock lock(mu);
        if (!job.done) {
          if (order.size() <= keep)
            break;
          done_cv.wait(lock, [&job] { return job.done; });
        }
      }
      if (job.failed)
        return warc_deflate_status::deflate_failed;
      crc = static_cast<std::uint32_t>(
          crc32_combine(crc, job.crc, static_cast<z_off_t>(job.in.size())));
      if (!sink(job.out.data(), job.out.size()))
        return warc_deflate_status::sink_failed;
      spare.push_back(std::move(job.in));
      spare.push_back(std::move(job.out));
      order.pop_front();
    }
    return warc_deflate_status::ok;
  }

  void close()
  {
    {
      std::lock_guard lock(mu);
      todo.clear();
    }
    order.clear();
    spare = {}; // a large member's buffers are not held for the rest of the run
    pending.clear();
    window.clear();
    sink = nullptr;
    open = false;
  }
};

warc_deflater::warc_deflater(int level, std::size_t block_size, unsigned workers)
    : impl_(std::make_unique<impl>(level, block_size, workers))
{
}

warc_deflater::~warc_deflater() = default;

bool warc_deflater::begin(sink_fn sink)
{
  impl &m = *impl_;
  m.close();
  if (!m.own)
    m.own.emplace(m.level);
  if (!m.own->ok()) {
    m.own.reset(); // tried again at the next member
    return false;
  }
  m.sink = std::move(sink);
  m.open = true;
  m.crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  m.size = 0;
  m.pending.reserve(m.block_size);
  return true;
}

bool warc_deflater::active() const { return impl_->open; }

warc_deflate_status warc_deflater::write(const void *data, std::size_t size)
{
  impl &m = *impl_;
  if (!m.open)
    return warc_deflate_status::deflate_failed;
  const auto *p = static_cast<const unsigned char *>(data);
  m.size += size;
  while (size > 0) {
    // A full block goes only when more follows: a member that fits in one
    // block is deflated in one piece by finish.
    if (m.pending.size() == m.block_size) {
      warc_deflate_status st = m.submit();
      if (st != warc_deflate_status::ok) {
        m.close();
        return st;
      }
    }
    std::size_t n = std::min(size, m.block_size - m.pending.size());
    m.pending.insert(m.pending.end(), p, p + n);
    p += n;
    size -= n;
  }
  return warc_deflate_status::ok;
}

warc_deflate_status warc_deflater::finish()
{
  impl &m = *impl_;
  if (!m.open)
    return warc_deflate_status::deflate_failed;
  // The last block is deflated here while the workers end theirs.
  bytes out;
  warc_deflate_status st = m.own->block(m.window, m.pending, Z_FINISH, out)
                               ? m.emit(0)
                               : warc_deflate_status::deflate_failed;
  if (st == warc_deflate_status::ok) {
    m.crc = static_cast<std::uint32_t>(
        crc32_combine(m.crc, crc_of(m.pending), static_cast<z_off_t>(m.pending.size())));
    if (!m.sink(out.data(), out.size()))
      st = warc_deflate_status::sink_failed;
  }
  m.close();
  return st;
}

void warc_deflater::abandon() { impl_->close(); }

std::uint32_t warc_deflater::crc() const { return impl_->crc; }

std::uint64_t warc_deflater::size() const { return impl_->size; }

unsigned warc_deflater::threads() const { return static_cast<unsigned>(impl_->workers.size()); }
