#include "warc-deflate.h"

#include <algorithm>
#include <array>
#include <cmath>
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

// Input that deflate cannot shrink (media already compressed, random
// bytes) costs level 9 its full time for nothing: such a block is stored
// as it is, as level 9 itself would end up storing it. Two slices of the
// block, each primed with the window before it (so that repeats within
// the window count), are deflated fast; when they gain less than a 64th,
// the whole block is stored.
constexpr std::size_t probe_slice = 8 * 1024;
constexpr std::size_t probe_min = 4 * probe_slice; // smaller inputs are deflated
constexpr int probe_level = 1;
// Whether coding the bytes' values alone (their entropy, as Huffman codes
// come close to) would save more than a 16th: true of text and most
// markup, which then need no probe.
bool literals_shrink(const unsigned char *data, std::size_t size)
{
  std::array<std::uint32_t, 256> count{};
  for (std::size_t i = 0; i < size; ++i)
    ++count[data[i]];
  double bits = 0;
  for (std::uint32_t c : count)
    if (c > 0)
      bits += c * std::log2(static_cast<double>(size) / c);
  return bits < static_cast<double>(size) * 8 * (1 - 1.0 / 16);
}

// The longest stored block deflate allows.
constexpr std::size_t stored_max = 65535;

void put_le16(bytes &out, std::size_t v)
{
  out.push_back(static_cast<unsigned char>(v & 0xff));
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}

} // namespace

void warc_deflate_stored(const unsigned char *data, std::size_t size, bool final,
                         std::vector<unsigned char> &out)
{
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(stored_max, size - at);
    const bool last = at + n == size;
    out.push_back(final && last ? 1 : 0); // BFINAL, BTYPE 00: stored
    put_le16(out, n);
    put_le16(out, ~n & 0xffff);
    out.insert(out.end(), data + at, data + at + n);
    at += n;
  } while (at < size);
}

std::vector<unsigned char> warc_deflate_filler(std::size_t size)
{
  // A group of f empty fixed-code blocks (10 bits each: BFINAL 0, BTYPE
  // 01, the 7-bit end code) and an empty stored block after them takes
  // ceil((10 f + 3) / 8) + 4 bytes: 5, 6, 7 or 9 for f = 0 to 3; any size
  // is 5s and the groups its remainder by 5 asks for.
  static constexpr int fixed_for_rest[5][2] = {{-1, -1}, {1, -1}, {2, -1}, {1, 2}, {3, -1}};
  const auto group_size = [](int f) { return static_cast<std::size_t>((10 * f + 3 + 7) / 8 + 4); };
  bytes out;
  std::size_t left = size;
  for (int f : fixed_for_rest[size % 5]) {
    if (f < 0)
      continue;
    if (left < group_size(f))
      return {};
    left -= group_size(f);
    // The fixed blocks' bits, low bit first: 0, 1, 0, then seven 0s.
    unsigned acc = 0;
    int bits = 0;
    for (int i = 0; i < f; ++i) {
      acc |= 1u << (bits + 1);
      for (bits += 10; bits >= 8; bits -= 8, acc >>= 8)
        out.push_back(static_cast<unsigned char>(acc & 0xff));
    }
    // The stored block's three 0 bits and the padding to the byte.
    out.push_back(static_cast<unsigned char>(acc & 0xff));
    if (bits + 3 > 8)
      out.push_back(0);
    put_le16(out, 0);
    put_le16(out, 0xffff);
  }
  for (; left > 0; left -= 5)
    warc_deflate_stored(nullptr, 0, false, out);
  return out;
}

namespace {

// One raw deflate stream, reset for every block, and the fast one that
// probes whether a block is worth it.
class z_deflate {
public:
  explicit z_deflate(int level)
      : ok_(deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, mem_level, Z_DEFAULT_STRATEGY) ==
            Z_OK),
        probe_ok_(deflateInit2(&probe_, probe_level, Z_DEFLATED, -MAX_WBITS, mem_level,
                               Z_DEFAULT_STRATEGY) == Z_OK)
  {
  }
  z_deflate(const z_deflate &) = delete;
  z_deflate &operator=(const z_deflate &) = delete;
  ~z_deflate()
  {
    if (ok_)
      deflateEnd(&zs_);
    if (probe_ok_)
      deflateEnd(&probe_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  // Deflates in, primed with dict, into out; flush is Z_SYNC_FLUSH for a
  // block that others follow (its end is byte-aligned and not final),
  // Z_FINISH for the last. False on a library error.
  [[nodiscard]] bool block(const bytes &dict, const bytes &in, int flush, bytes &out)
  {
    if (!ok_)
      return false;
    if (gains_little(dict, in)) {
      out.clear();
      warc_deflate_stored(in.data(), in.size(), flush == Z_FINISH, out);
      return true;
    }
    if (deflateReset(&zs_) != Z_OK)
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
  // Whether the probe's slices of in gain less than a 64th; false when in
  // is small or the probe fails (in is then simply deflated).
  [[nodiscard]] bool gains_little(const bytes &dict, const bytes &in)
  {
    if (!probe_ok_ || in.size() < probe_min || literals_shrink(in.data(), probe_slice))
      return false;
    std::size_t taken = 0, given = 0;
    for (std::size_t at : {std::size_t{0}, in.size() / 2}) {
      const unsigned char *before = at == 0 ? dict.data() : in.data() + at - std::min(at, window_size);
      const std::size_t before_size = at == 0 ? dict.size() : std::min(at, window_size);
      if (deflateReset(&probe_) != Z_OK ||
          (before_size > 0 &&
           deflateSetDictionary(&probe_, before, static_cast<uInt>(before_size)) != Z_OK))
        return false;
      probe_.next_in = const_cast<Bytef *>(in.data() + at);
      probe_.avail_in = static_cast<uInt>(probe_slice);
      probe_.next_out = probe_out_.data();
      probe_.avail_out = static_cast<uInt>(probe_out_.size());
      if (deflate(&probe_, Z_FINISH) != Z_STREAM_END)
        return false;
      taken += probe_slice;
      given += probe_out_.size() - probe_.avail_out;
    }
    return given + taken / 64 > taken;
  }

  z_stream zs_{};
  bool ok_;
  z_stream probe_{};
  bool probe_ok_;
  // Room for a slice deflated (a stored slice and the stream's end).
  std::array<unsigned char, probe_slice + 64> probe_out_{};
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
  int readers_left = 0; // readers that have yet to see in
};

// A reader of a member's input and the blocks it has yet to see (guarded
// by the deflater's mutex).
struct input_reader {
  explicit input_reader(warc_deflater::reader_fn fn_) : fn(std::move(fn_)) {}
  warc_deflater::reader_fn fn;
  std::deque<std::shared_ptr<deflate_job>> queue;
  std::jthread thread;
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
  std::condition_variable_any read_cv;
  // The member's readers; each thread stops before its record goes.
  std::vector<std::unique_ptr<input_reader>> readers;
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

  void read(input_reader &r, std::stop_token stop)
  {
    std::unique_lock lock(mu);
    for (;;) {
      if (!read_cv.wait(lock, stop, [&r] { return !r.queue.empty(); }))
        return;
      std::shared_ptr<deflate_job> job = std::move(r.queue.front());
      r.queue.pop_front();
      lock.unlock();
      r.fn(job->in.data(), job->in.size());
      lock.lock();
      --job->readers_left;
      done_cv.notify_all();
    }
  }

  // Waits until the readers have seen every queued block, then stops
  // them and shows them the pending bytes on this thread.
  void end_readers()
  {
    if (readers.empty())
      return;
    {
      std::unique_lock lock(mu);
      done_cv.wait(lock, [this] {
        return std::all_of(order.begin(), order.end(),
                           [](const auto &job) { return job->readers_left == 0; });
      });
    }
    stop_readers();
    for (auto &r : readers)
      r->fn(pending.data(), pending.size());
    readers.clear();
  }

  void stop_readers()
  {
    for (auto &r : readers) {
      r->thread.request_stop();
      if (r->thread.joinable())
        r->thread.join();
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
    if (!readers.empty()) {
      std::lock_guard lock(mu);
      job->readers_left = static_cast<int>(readers.size());
      for (auto &r : readers)
        r->queue.push_back(job);
      read_cv.notify_all();
    }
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
        const auto finished = [&job] { return job.done && job.readers_left == 0; };
        if (!finished()) {
          if (order.size() <= keep)
            break;
          done_cv.wait(lock, finished);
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
    stop_readers();
    readers.clear();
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
  m.end_readers();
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

bool warc_deflater::add_reader(reader_fn fn)
{
  impl &m = *impl_;
  if (!m.open || m.size != 0)
    return false;
  auto r = std::make_unique<input_reader>(std::move(fn));
  input_reader &ref = *r;
  m.readers.push_back(std::move(r));
  signals_held held;
  try {
    ref.thread = std::jthread([&m, &ref](std::stop_token stop) { m.read(ref, std::move(stop)); });
  } catch (const std::system_error &) {
    m.readers.pop_back();
    return false;
  }
  return true;
}

void warc_deflater::end_readers() { impl_->end_readers(); }

std::uint32_t warc_deflater::crc() const { return impl_->crc; }

std::uint64_t warc_deflater::size() const { return impl_->size; }

unsigned warc_deflater::threads() const { return static_cast<unsigned>(impl_->workers.size()); }
