#include "warc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include "build_info.h"
#include "hash.h"
#include "host.h"
#include "init.h"
#include "log.h"
#include "openssl.h"
#include "url.h"
#include "version.h"
#include "warc-deflate.h"

namespace {

// Fresh names tried when the wanted WARC file name is taken.
constexpr int fresh_name_tries = 10000;
constexpr int gzip_level = 9;
// The gzip header up to and including the extra field (10 + 2 + 2 + 2 + 8).
constexpr std::size_t member_head_size = 24;
constexpr std::size_t member_subfield_offset = 12;
constexpr std::size_t sha1_size = 20;
// Blocks from this size on have their two digests computed side by side.
constexpr wgint parallel_digest_min = 4 * 1024 * 1024;

constexpr const char conforms_to[] =
    "http://bibnum.bnf.fr/WARC/WARC_ISO_28500_version1_latestdraft.pdf";
constexpr const char revisit_profile[] =
    "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest";
constexpr const char metadata_base[] = "metadata://kelm.invalid/software/kelm/warc/";

void put_le32(unsigned char *p, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Piece size for reading scratch files (digests and block copies) and for
// the output buffer: large enough that a gigabyte body costs few calls.
constexpr std::size_t copy_piece = 64 * 1024;

// Appends size bytes of in_fd from in_at to out_fd (at its position):
// inside the kernel where it can, else through a buffer. False with errno
// set.
bool copy_region(int in_fd, wgint in_at, wgint size, int out_fd)
{
  loff_t in_off = in_at;
  const loff_t end = in_at + size;
  while (in_off < end) {
    ssize_t n = copy_file_range(in_fd, &in_off, out_fd, nullptr,
                                static_cast<std::size_t>(end - in_off), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && in_off == in_at && (errno == EXDEV || errno == EINVAL || errno == ENOSYS))
      break; // the kernel cannot copy between these files
    if (n <= 0) {
      if (n == 0)
        errno = EIO; // the file ended early
      return false;
    }
  }
  std::vector<char> piece(in_off < end ? copy_piece : 0);
  while (in_off < end) {
    ssize_t n = pread(in_fd, piece.data(),
                      static_cast<std::size_t>(std::min<loff_t>(end - in_off, copy_piece)), in_off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return false;
    }
    if (!write_fully(out_fd, piece.data(), static_cast<std::size_t>(n)))
      return false;
    in_off += n;
  }
  return true;
}

// The WARC file: a descriptor with its own buffer, so that every failed
// write is seen (with its errno) and the offset of each record is known.
class warc_output {
public:
  warc_output() = default;
  warc_output(const warc_output &) = delete;
  warc_output &operator=(const warc_output &) = delete;
  ~warc_output() { close(); }

  void open(int fd)
  {
    close();
    fd_ = fd;
    offset_ = 0;
    buf_.clear();
    buf_.reserve(copy_piece);
  }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Bytes of the file including what is still buffered.
  [[nodiscard]] wgint offset() const { return offset_; }

  [[nodiscard]] bool write(const void *data, std::size_t size)
  {
    const char *p = static_cast<const char *>(data);
    offset_ += static_cast<wgint>(size);
    if (buf_.size() + size > copy_piece) {
      if (!flush())
        return false;
      if (size >= copy_piece)
        return write_all(p, size);
    }
    buf_.insert(buf_.end(), p, p + size);
    return true;
  }
  [[nodiscard]] bool flush()
  {
    bool ok = write_all(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }
  // Overwrites bytes written before: in the buffer while they are still
  // there (a small record's member is then written in one call), else in
  // the file.
  [[nodiscard]] bool patch(wgint at, const void *data, std::size_t size)
  {
    const char *p = static_cast<const char *>(data);
    const wgint buffered_from = offset_ - static_cast<wgint>(buf_.size());
    if (at + static_cast<wgint>(size) > buffered_from) {
      const std::size_t skip = at < buffered_from ? static_cast<std::size_t>(buffered_from - at) : 0;
      const auto into = static_cast<std::size_t>(at + static_cast<wgint>(skip) - buffered_from);
      std::memcpy(buf_.data() + into, p + skip, size - skip);
      size = skip;
    }
    return size == 0 || write_fully(fd_, p, size, at);
  }
  // Appends size bytes of the file in_fd from its start, inside the kernel
  // where it can (no copy through this process). False with errno set.
  [[nodiscard]] bool copy_from(int in_fd, wgint size)
  {
    if (!flush() || !copy_region(in_fd, 0, size, fd_))
      return false;
    offset_ += size;
    return true;
  }
  // The descriptor, for writers that place bytes with pwrite after the
  // flushed end (a block written as it arrives).
  [[nodiscard]] int fd() const { return fd_; }
  // Takes the end of what such a writer placed as the file's end; the
  // buffer is empty. False with errno set when the position cannot be set.
  [[nodiscard]] bool extend_to(wgint end)
  {
    if (lseek(fd_, end, SEEK_SET) != end)
      return false;
    offset_ = end;
    return true;
  }
  // Drops everything from at on (a record that could not be completed).
  void cut(wgint at)
  {
    buf_.clear();
    if (ftruncate(fd_, at) == 0 && lseek(fd_, at, SEEK_SET) == at)
      offset_ = at;
  }
  void close()
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  [[nodiscard]] bool write_all(const char *p, std::size_t size) { return write_fully(fd_, p, size); }

  int fd_ = -1;
  wgint offset_ = 0;
  std::vector<char> buf_;
};

md_ctx_ptr sha1_start()
{
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
    ctx.reset();
  return ctx;
}

std::optional<std::string> sha1_finish(EVP_MD_CTX *ctx)
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != sha1_size)
    return std::nullopt;
  return std::string(reinterpret_cast<char *>(md), len);
}

// A record's block held in memory while it is small (a request, a page):
// a scratch file costs a record a dozen system calls. Past
// scratch_memory_max, or when something must follow it through a
// descriptor, the block moves into a scratch file and goes on there. The
// stream over it (fopencookie) is written at its end only; ftello tells
// its size.
constexpr std::size_t scratch_memory_max = 1024 * 1024;

class scratch_block {
public:
  // The scratch file, null while the block is in memory.
  [[nodiscard]] FILE *file() const { return file_.get(); }
  [[nodiscard]] const std::string &memory() const { return memory_; }
  [[nodiscard]] wgint size() const { return size_; }

  // Moves the block into a scratch file; false with errno set.
  [[nodiscard]] bool spill()
  {
    if (file_)
      return true;
    file_ = warc_tempfile();
    if (!file_ || !write_fully(fileno(file_.get()), memory_.data(), memory_.size())) {
      file_.reset();
      return false;
    }
    memory_ = std::string();
    return true;
  }
  [[nodiscard]] bool append(const char *data, std::size_t n)
  {
    if (!file_ && memory_.size() + n > scratch_memory_max && !spill())
      return false;
    if (!file_)
      memory_.append(data, n);
    else if (!write_fully(fileno(file_.get()), data, n))
      return false;
    size_ += static_cast<wgint>(n);
    return true;
  }
  // Drops everything from size on; false with errno set.
  [[nodiscard]] bool cut(wgint size)
  {
    if (!file_)
      memory_.resize(static_cast<std::size_t>(size));
    else if (ftruncate(fileno(file_.get()), size) != 0)
      return false;
    size_ = size;
    return true;
  }

private:
  std::string memory_;
  file_ptr file_;
  wgint size_ = 0;
};

// The scratch streams open, by stream, so that the record writers find
// the block behind a stream they are handed.
struct scratch_streams {
  std::mutex lock;
  std::unordered_map<FILE *, std::unique_ptr<scratch_block>> blocks;
};

scratch_streams &open_scratch()
{
  static scratch_streams s;
  return s;
}

// The block behind a scratch stream; null for any other stream (a file of
// warc_tempfile). The block lives as long as the stream.
scratch_block *scratch_of(FILE *f)
{
  scratch_streams &s = open_scratch();
  const std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.blocks.find(f);
  return it == s.blocks.end() ? nullptr : it->second.get();
}

ssize_t scratch_write(void *cookie, const char *data, std::size_t size)
{
  // A short count (0) is the stream's error; errno tells why.
  return static_cast<scratch_block *>(cookie)->append(data, size) ? static_cast<ssize_t>(size) : 0;
}

int scratch_seek(void *cookie, off64_t *offset, int whence)
{
  // Only where the end is: the stream is never rewound.
  const wgint end = static_cast<scratch_block *>(cookie)->size();
  const wgint to = whence == SEEK_SET ? *offset : whence == SEEK_CUR || whence == SEEK_END ? end + *offset : -1;
  if (to != end) {
    errno = EINVAL;
    return -1;
  }
  *offset = end;
  return 0;
}

int scratch_close(void *cookie)
{
  scratch_streams &s = open_scratch();
  const std::lock_guard<std::mutex> guard(s.lock);
  for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it)
    if (it->second.get() == cookie) {
      s.blocks.erase(it);
      break;
    }
  return 0;
}

// The descriptor a block can be read from: its scratch file's, or f's own
// for a file of warc_tempfile; -1 for a block in memory.
int block_fd(FILE *f, const scratch_block *b)
{
  if (!b)
    return fileno(f);
  return b->file() ? fileno(b->file()) : -1;
}

struct digests {
  std::string block;   // 20 raw bytes
  std::string payload; // 20 raw bytes, empty without a payload
};

// Reads size bytes of f at offset (after its buffer was flushed) in pieces;
// false on a read error or an early end.
template <class Sink>
bool read_pieces(FILE *f, wgint size, Sink &&sink)
{
  const scratch_block *b = scratch_of(f);
  const int fd = block_fd(f, b);
  if (fd < 0) {
    if (size > b->size())
      return false;
    return size == 0 || sink(b->memory().data(), static_cast<std::size_t>(size), wgint{0});
  }
  std::vector<char> piece(copy_piece);
  wgint at = 0;
  while (at < size) {
    std::size_t want = static_cast<std::size_t>(std::min<wgint>(size - at, copy_piece));
    ssize_t n = pread(fd, piece.data(), want, at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    if (!sink(piece.data(), static_cast<std::size_t>(n), at))
      return false;
    at += n;
  }
  return true;
}

// The size of a scratch file, with its buffered bytes written out first.
wgint scratch_size(FILE *f)
{
  if (const scratch_block *b = scratch_of(f))
    return std::fflush(f) == 0 ? b->size() : -1;
  struct stat st;
  if (std::fflush(f) != 0 || fstat(fileno(f), &st) != 0)
    return -1;
  return st.st_size;
}

// Runs fn on a new thread with every signal blocked: signals stay with the
// main thread.
// Throws std::system_error when no thread can be started.
template <class Fn>
std::thread start_quiet_thread(Fn &&fn)
{
  signals_held held;
  return std::thread(std::forward<Fn>(fn));
}

// The SHA-1 of bytes [from, size) of the file; nullopt on a read error.
std::optional<std::string> sha1_of_range(FILE *f, wgint from, wgint size)
{
  md_ctx_ptr ctx = sha1_start();
  if (!ctx)
    return std::nullopt;
  bool ok = read_pieces(f, size, [&](const char *p, std::size_t n, wgint at) {
    if (at + static_cast<wgint>(n) <= from)
      return true;
    wgint skip = std::max<wgint>(0, from - at);
    return EVP_DigestUpdate(ctx.get(), p + skip, n - static_cast<std::size_t>(skip)) == 1;
  });
  return ok ? sha1_finish(ctx.get()) : std::nullopt;
}

// Block and payload digests in one pass over the file, the two side by side
// on a second thread for large blocks (each is as slow as the download);
// nullopt when the file cannot be read.
std::optional<digests> compute_digests(FILE *body, wgint payload_offset)
{
  wgint size = scratch_size(body);
  if (size < 0)
    return std::nullopt;
  std::optional<std::string> block, payload;
  if (payload_offset >= 0 && size >= parallel_digest_min) {
    std::thread worker;
    try {
      worker = start_quiet_thread([&] { block = sha1_of_range(body, 0, size); });
    } catch (const std::system_error &) {
      // No second thread: both on this one.
    }
    payload = sha1_of_range(body, payload_offset, size);
    if (worker.joinable())
      worker.join();
    else
      block = sha1_of_range(body, 0, size);
  } else {
    md_ctx_ptr b = sha1_start();
    md_ctx_ptr p = payload_offset >= 0 ? sha1_start() : nullptr;
    if (!b || (payload_offset >= 0 && !p))
      return std::nullopt;
    bool ok = read_pieces(body, size, [&](const char *data, std::size_t n, wgint at) {
      if (EVP_DigestUpdate(b.get(), data, n) != 1)
        return false;
      if (p && at + static_cast<wgint>(n) > payload_offset) {
        wgint skip = std::max<wgint>(0, payload_offset - at);
        if (EVP_DigestUpdate(p.get(), data + skip, n - static_cast<std::size_t>(skip)) != 1)
          return false;
      }
      return true;
    });
    if (!ok)
      return std::nullopt;
    block = sha1_finish(b.get());
    if (p)
      payload = sha1_finish(p.get());
  }
  if (!block || (payload_offset >= 0 && !payload))
    return std::nullopt;
  digests d;
  d.block = std::move(*block);
  if (payload)
    d.payload = std::move(*payload);
  return d;
}

using header = std::pair<std::string_view, std::string>;

} // namespace

warc_extra_subfield warc_member_extra_subfield(std::uint64_t member_size,
                                               std::uint64_t record_size)
{
  warc_extra_subfield f{};
  constexpr std::uint64_t field_max = 0xFFFFFFFFu;
  const bool fits = member_size <= field_max && record_size <= field_max;
  // A size the field cannot hold is left out, not wrapped: the subfield
  // then has an id of this program's own, which readers skip (they find
  // the member's end by inflating it).
  f[0] = fits ? 's' : 'K';
  f[1] = fits ? 'l' : 'p';
  f[2] = 8;
  if (fits) {
    put_le32(f.data() + 4, static_cast<std::uint32_t>(member_size));
    put_le32(f.data() + 8, static_cast<std::uint32_t>(record_size));
  }
  return f;
}

// Two threads that follow a growing block, one for the block digest and
// one for the payload's. The block starts at base in the file (a scratch
// file, or the archive for a record written as it arrives) and ends at the
// file's end until it is finished; each thread reads what has reached the
// descriptor, and waits briefly when it has caught up with the writer.
class warc_digest_job {
public:
  warc_digest_job(int fd, wgint base) : fd_(fd), base_(base) {}
  warc_digest_job(const warc_digest_job &) = delete;
  warc_digest_job &operator=(const warc_digest_job &) = delete;
  ~warc_digest_job() { finish(-1); }

  // Starts both threads; false, with none left running, when the system
  // refuses one.
  [[nodiscard]] bool start(wgint payload_offset)
  {
    try {
      block_ = start_quiet_thread([this] { block_digest_ = follow(0); });
      payload_ = start_quiet_thread(
          [this, payload_offset] { payload_digest_ = follow(payload_offset); });
    } catch (const std::system_error &) {
      finish(-1);
      return false;
    }
    return true;
  }

  // Waits for both digests of the first size bytes (-1: abandon them).
  void finish(wgint size)
  {
    if (done_.load())
      return;
    final_size_.store(size);
    done_.store(true);
    if (block_.joinable())
      block_.join();
    if (payload_.joinable())
      payload_.join();
  }
  // nullopt when a read failed or the file is not as long as announced.
  [[nodiscard]] std::optional<digests> result() const
  {
    if (!block_digest_ || !payload_digest_)
      return std::nullopt;
    return digests{*block_digest_, *payload_digest_};
  }

private:
  std::optional<std::string> follow(wgint from)
  {
    md_ctx_ptr ctx = sha1_start();
    if (!ctx)
      return std::nullopt;
    std::vector<char> piece(copy_piece);
    wgint at = 0;
    for (;;) {
      const bool done = done_.load();
      const wgint end = done ? final_size_.load() : -2;
      if (done && (end < 0 || at == end))
        break;
      std::size_t want = copy_piece;
      if (done)
        want = static_cast<std::size_t>(std::min<wgint>(end - at, copy_piece));
      ssize_t n = pread(fd_, piece.data(), want, base_ + at);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 || (n == 0 && done))
        return std::nullopt;
      if (n == 0) {
        std::this_thread::sleep_for(follow_pause);
        continue;
      }
      if (at + n > from) {
        wgint skip = std::max<wgint>(0, from - at);
        if (EVP_DigestUpdate(ctx.get(), piece.data() + skip,
                             static_cast<std::size_t>(n - skip)) != 1)
          return std::nullopt;
      }
      at += n;
    }
    if (final_size_.load() < 0)
      return std::nullopt;
    return sha1_finish(ctx.get());
  }

  static constexpr std::chrono::microseconds follow_pause{200};
  const int fd_;
  const wgint base_;
  std::atomic<bool> done_{false};
  std::atomic<wgint> final_size_{-1};
  std::optional<std::string> block_digest_, payload_digest_;
  std::thread block_, payload_;
};

void warc_digest_job_stop::operator()(warc_digest_job *job) const { delete job; }

namespace {

// A digest job on the block at base of fd; null when no threads can be had.
warc_digest_job_ptr start_digest_job(int fd, wgint base, wgint payload_offset)
{
  warc_digest_job_ptr job(new warc_digest_job(fd, base));
  if (!job->start(payload_offset))
    job.reset();
  return job;
}

} // namespace

namespace {

// ------------------------------------------------------------ writer state

// Keyed by the payload digest's Base32 text, a space and the URL as CDX
// lines write it: two URLs with one payload are two entries.
struct dedup_index {
  std::optional<hash_map<std::string, cdx_record>> table;
};

std::string dedup_key(std::string_view digest, std::string_view cdx_url)
{
  return concat_strings(base32_encode(digest), " ", cdx_url);
}

// A request record kept back until its response record is ready, so that
// the two land side by side when retrievals run at once.
struct held_request {
  std::string url, date, record_id;
  std::optional<ip_address> ip;
  wgint payload_offset = -1;
  file_ptr body;
  std::optional<digests> d;
};

// The writer's state is reached only with `lock` held (the functions of
// this file below assume it; the interface functions take it), except
// write_ok, which may be read at any time.
struct writer_state {
  std::mutex lock;
  warc_output file;
  std::string filename;
  int file_number = -1;
  std::string warcinfo_id;
  std::atomic<bool> write_ok{true};
  // Retrievals run side by side: each thread's request record waits for
  // its response record (or its next record) and is written with it.
  bool hold_requests = false;
  std::unordered_map<std::thread::id, held_request> held;
  file_ptr manifest;
  file_ptr log_copy;
  file_ptr cdx;
  dedup_index dedup;
  // The record being written.
  wgint record_start = 0;
  // Deflates the member of a compressed record; its worker threads start
  // at the first record longer than a block and end with the writer.
  warc_deflater gz{gzip_level};
  // A response record being written as its block arrives (owned by the
  // caller); no other record starts until it ends.
  warc_direct_record *direct = nullptr;
  // A record written again the usual way after the direct attempt stays in
  // the file it was begun in: no rollover before it.
  bool keep_file = false;
};

writer_state &state()
{
  static writer_state s;
  return s;
}

using writer_guard = std::lock_guard<std::mutex>;

// Whether records can still go into the archive (not failed, not closed).
bool writable()
{
  const writer_state &w = state();
  return w.write_ok && w.file.is_open();
}

// The first failure ends WARC output for the run: the record being written
// is cut off, so the file ends with the last complete record.
void fail_write(const char *what)
{
  writer_state &w = state();
  int e = errno;
  if (w.write_ok)
    logprintf(log_normal, _("Error writing to WARC file %s (%s): %s.\n"), quote(w.filename),
              what, strerror(e));
  w.write_ok = false;
  w.gz.abandon();
  if (w.file.is_open())
    w.file.cut(w.record_start);
}

// Where the deflater's output goes: the WARC file, after the member's head.
bool deflate_sink(const unsigned char *data, std::size_t size)
{
  return state().file.write(data, size);
}

// A deflater failure ends archiving like any failed write.
bool deflate_ok(warc_deflate_status st)
{
  if (st == warc_deflate_status::ok)
    return true;
  if (st == warc_deflate_status::deflate_failed) {
    errno = EIO;
    fail_write("deflate");
  } else {
    fail_write("write");
  }
  return false;
}

// Every record byte goes through here: into the deflate stream when
// compressing, else straight into the file.
bool put(const void *data, std::size_t size)
{
  writer_state &w = state();
  if (!w.write_ok)
    return false;
  if (!w.gz.active()) {
    if (!w.file.write(data, size)) {
      fail_write("write");
      return false;
    }
    return true;
  }
  return deflate_ok(w.gz.write(data, size));
}

bool put(std::string_view text) { return put(text.data(), text.size()); }

bool start_new_file(bool meta);

// Rollover and the start of the gzip member (its deflate stream open,
// into sink).
bool begin_member(warc_deflater::sink_fn sink = deflate_sink)
{
  writer_state &w = state();
  if (!w.write_ok || !w.file.is_open())
    return false;
  if (!w.keep_file && opt.warcmaxsize > 0 && w.file.offset() >= opt.warcmaxsize &&
      !start_new_file(false))
    return false;
  w.record_start = w.file.offset();
  if (opt.warccompression) {
    unsigned char head[member_head_size] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 2, 3,
                                            12,   0,    's', 'l', 8, 0};
    if (!w.file.write(head, sizeof head)) {
      fail_write("write");
      return false;
    }
    if (!w.gz.begin(std::move(sink))) {
      logputs(log_normal, _("Error opening GZIP stream to WARC file.\n"));
      w.write_ok = false;
      w.file.cut(w.record_start);
      return false;
    }
  }
  return true;
}

bool begin_record() { return begin_member() && put("WARC/1.0\r\n"); }

// The member's trailer (crc and size: the CRC-32 and length of the
// record's bytes), then the two sizes in the extra field; flushed, so that a CDX line
// written next never points at bytes still in a buffer.
bool finish_member(std::uint32_t crc, std::uint64_t size)
{
  writer_state &w = state();
  unsigned char trailer[8];
  put_le32(trailer, crc);
  put_le32(trailer + 4, static_cast<std::uint32_t>(size));
  if (!w.file.write(trailer, sizeof trailer)) {
    fail_write("write");
    return false;
  }
  const warc_extra_subfield extra = warc_member_extra_subfield(
      static_cast<std::uint64_t>(w.file.offset() - w.record_start), size);
  if (!w.file.patch(w.record_start + member_subfield_offset, extra.data(), extra.size()) ||
      !w.file.flush()) {
    fail_write("write");
    return false;
  }
  return true;
}

// Ends the record: its end, then with compression the deflate tail and
// the member's trailer; flushed.
bool end_record()
{
  writer_state &w = state();
  if (!put("\r\n\r\n"))
    return false;
  if (w.gz.active())
    return deflate_ok(w.gz.finish()) && finish_member(w.gz.crc(), w.gz.size());
  if (!w.file.flush()) {
    fail_write("write");
    return false;
  }
  return true;
}

// The header lines, each "name: value" and CR LF; absent values leave
// their header out.
std::string header_text(const std::vector<header> &headers)
{
  std::string text;
  for (const header &h : headers)
    if (!h.second.empty())
      text += concat_strings(h.first, ": ", h.second, "\r\n");
  return text;
}

bool write_headers(const std::vector<header> &headers) { return put(header_text(headers)); }

// The Content-Length line, the size right-aligned in width columns (padded
// after the colon, where a header value may start with blanks).
std::string content_length_line(wgint size, std::size_t width)
{
  std::string digits = std::to_string(size);
  std::string pad(digits.size() < width ? width - digits.size() : 0, ' ');
  return concat_strings("Content-Length: ", pad, digits, "\r\n");
}

// Content-Length, the empty line and the block copied from the file.
bool write_block(FILE *body)
{
  wgint size = scratch_size(body);
  if (size < 0) {
    fail_write("scratch file");
    return false;
  }
  if (!put(content_length_line(size, 0) + "\r\n"))
    return false;
  writer_state &w = state();
  const scratch_block *b = scratch_of(body);
  const int fd = block_fd(body, b);
  if (!w.gz.active() && fd < 0)
    return put(b->memory().data(), static_cast<std::size_t>(size));
  if (!w.gz.active()) {
    if (w.file.copy_from(fd, size))
      return true;
    fail_write("write");
    return false;
  }
  bool ok = read_pieces(body, size, [](const char *p, std::size_t n, wgint) { return put(p, n); });
  if (!ok && state().write_ok) {
    if (errno == 0)
      errno = EIO;
    fail_write("scratch file");
  }
  return ok;
}

// One whole record; the headers' digest values are already filled in.
bool write_record(const std::vector<header> &headers, FILE *body)
{
  return write_headers(headers) && write_block(body) && end_record();
}

std::string digest_text(const std::optional<digests> &d, bool payload)
{
  if (!d)
    return {};
  const std::string &raw = payload ? d->payload : d->block;
  return raw.empty() ? std::string() : warc_base32_sha1_digest(raw);
}

std::optional<digests> digests_if_wanted(FILE *body, wgint payload_offset)
{
  if (!opt.warcdigests)
    return std::nullopt;
  return compute_digests(body, payload_offset);
}

std::string ip_text(const ip_address *ip) { return ip ? print_address(*ip) : std::string(); }

std::string date_or_now(std::string_view date)
{
  return date.empty() ? warc_timestamp() : std::string(date);
}

// ------------------------------------------------------------ files

std::string base_name(const std::string &path)
{
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string warcinfo_block()
{
  std::string b = concat_strings("software: Kelm/", version_string, " (", build_os_name(),
                                 ")\r\nformat: WARC File Format 1.0\r\nconformsTo: ",
                                 conforms_to, "\r\nrobots: ", opt.robots ? "classic" : "off",
                                 "\r\nkelm-arguments: ", program_argstring, "\r\n");
  // Archives are shared: say what was left out of the requests.
  b += concat_strings("description: The values of Authorization and Proxy-Authorization "
                      "headers in request records are replaced by \"",
                      secret_mask, "\".\r\n");
  for (const std::string &line : opt.warcheader)
    b += line + "\r\n";
  b += "\r\n";
  return b;
}

bool write_warcinfo_record()
{
  writer_state &w = state();
  w.warcinfo_id = warc_uuid_str();
  std::string date = warc_timestamp();
  file_ptr block = warc_scratch();
  if (!block)
    return false;
  std::string text = warcinfo_block();
  if (std::fwrite(text.data(), 1, text.size(), block.get()) != text.size()) {
    fail_write("scratch file");
    return false;
  }
  if (!begin_record())
    return false;
  std::optional<digests> d = digests_if_wanted(block.get(), -1);
  std::vector<header> headers = {
      {"WARC-Type", "warcinfo"},
      {"Content-Type", "application/warc-fields"},
      {"WARC-Date", date},
      {"WARC-Record-ID", w.warcinfo_id},
      {"WARC-Filename", base_name(w.filename)},
      {"WARC-Block-Digest", digest_text(d, false)},
  };
  if (!write_record(headers, block.get())) {
    logputs(log_normal, _("Error writing warcinfo record to WARC file.\n"));
    return false;
  }
  return true;
}

// "STEM.EXT", or "STEM.N.EXT" when that is taken: a run never truncates a
// WARC file that an index of an earlier run may still point into.
int create_fresh(const std::string &stem, const std::string &ext, std::string *chosen)
{
  for (int n = 0; n < fresh_name_tries; ++n) {
    std::string name = n == 0 ? concat_strings(stem, ".", ext)
                              : concat_strings(stem, ".", std::to_string(n), ".", ext);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (n > 0)
        logprintf(log_normal, _("WARC file %s already exists; writing %s instead.\n"),
                  quote_n(0, concat_strings(stem, ".", ext)), quote_n(1, name));
      *chosen = std::move(name);
      return fd;
    }
    if (errno != EEXIST) {
      *chosen = std::move(name);
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

bool start_new_file(bool meta)
{
  writer_state &w = state();
  w.file.close();
  w.filename.clear();
  w.warcinfo_id.clear();
  ++w.file_number;

  const std::string &base = *opt.warcfile;
  std::string ext = opt.warccompression ? "warc.gz" : "warc";
  std::string stem;
  if (meta) {
    stem = base + "-meta";
  } else if (opt.warcmaxsize > 0) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", w.file_number);
    stem = concat_strings(base, "-", number);
  } else {
    stem = base;
  }
  std::string name;
  int fd = create_fresh(stem, ext, &name);
  logprintf(log_detail, _("Opening WARC file %s.\n\n"), quote(name));
  if (fd < 0) {
    const int e = errno;
    logprintf(log_normal, _("Error opening WARC file %s: %s.\n"), quote(name), strerror(e));
    w.write_ok = false;
    return false;
  }
  w.file.open(fd);
  w.filename = std::move(name);
  if (!write_warcinfo_record())
    return false;
  if (w.manifest)
    std::fprintf(w.manifest.get(), "%s\n", w.warcinfo_id.c_str());
  return true;
}

[[noreturn]] void init_failure(const char *message)
{
  logputs(log_normal, message);
  std::exit(1);
}

// ------------------------------------------------------------ CDX

// The g column names the file alone: indexes move with their archives.
// The M column holds the reason a response's body was cut short, if it was.
bool write_cdx_line(std::string_view url, std::string_view date, const warc_response_info &info,
                    const std::string &payload_digest, wgint offset,
                    const std::string &record_id)
{
  writer_state &w = state();
  std::string digest = payload_digest.empty() ? "-" : payload_digest.substr(5);
  std::string line = concat_strings(
      warc_cdx_field(url), " ", warc_cdx_field(warc_cdx_date(date)), " ", warc_cdx_field(url),
      " ", warc_cdx_field(info.mime_type), " ",
      info.status_code > 0 ? std::to_string(info.status_code) : std::string("-"), " ", digest,
      " ", warc_cdx_field(shown_url(info.redirect_location)), " ",
      warc_cdx_field(info.truncated), " ", std::to_string(offset), " ",
      warc_cdx_field(base_name(w.filename)), " ", warc_cdx_field(record_id), "\n");
  // Written past the stream's buffer (empty since the header line was
  // flushed), so that a failed line can be taken back for good.
  const int fd = fileno(w.cdx.get());
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0;
  if (!write_fully(fd, line.data(), line.size())) {
    // The index would no longer match the archive: stop both, leaving
    // neither a part of this line nor the record it was for.
    fail_write("CDX index");
    if (sized && ftruncate(fileno(w.cdx.get()), st.st_size) != 0)
      logprintf(log_normal, _("Could not remove the unfinished line of the CDX index: %s.\n"),
                strerror(errno));
    return false;
  }
  return true;
}

bool start_cdx_file()
{
  writer_state &w = state();
  std::string name = *opt.warcfile + ".cdx";
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  w.cdx.reset(fdopen(fd, "a"));
  if (!w.cdx) {
    ::close(fd);
    return false;
  }
  // A later run's lines go under the header the index already has.
  if (st.st_size > 0)
    return true;
  return std::fputs(warc_cdx_header, w.cdx.get()) >= 0 && std::fflush(w.cdx.get()) == 0;
}

std::vector<std::string_view> split_fields(std::string_view line)
{
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t start = line.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos)
      break;
    std::size_t end = line.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos)
      end = line.size();
    fields.push_back(line.substr(start, end - start));
    i = end;
  }
  return fields;
}

struct cdx_columns {
  int url = -1, digest = -1, record_id = -1;
  int date = -1, mime = -1; // optional
};

cdx_columns read_cdx_header(std::string_view line)
{
  cdx_columns c;
  std::vector<std::string_view> f = split_fields(line);
  if (f.empty() || f[0] != "CDX")
    return c;
  for (std::size_t i = 1; i < f.size(); ++i) {
    int column = static_cast<int>(i - 1);
    switch (f[i][0]) {
    case 'a': c.url = column; break;
    case 'k': c.digest = column; break;
    case 'u': c.record_id = column; break;
    case 'b': c.date = column; break;
    case 'm': c.mime = column; break;
    default: break;
    }
  }
  return c;
}

// The WARC date of a CDX line's 14 digits; empty when they are not such.
std::string warc_date_of_cdx(std::string_view digits)
{
  if (digits.size() != 14 || !std::all_of(digits.begin(), digits.end(), ascii::is_digit))
    return {};
  return concat_strings(digits.substr(0, 4), "-", digits.substr(4, 2), "-", digits.substr(6, 2),
                        "T", digits.substr(8, 2), ":", digits.substr(10, 2), ":",
                        digits.substr(12, 2), "Z");
}

bool add_cdx_entry(dedup_index &index, std::string_view line, const cdx_columns &c)
{
  std::vector<std::string_view> f = split_fields(line);
  int needed = std::max({c.url, c.digest, c.record_id});
  if (static_cast<int>(f.size()) <= needed)
    return false;
  std::optional<std::string> digest = base32_decode(f[c.digest]);
  if (!digest || digest->size() != sha1_size)
    return false;
  const bool revisit = c.mime >= 0 && c.mime < static_cast<int>(f.size()) &&
                       f[c.mime] == warc_cdx_revisit_mime;
  std::string key = dedup_key(*digest, f[c.url]);
  // The later of two lines for one URL and payload wins, except that a
  // revisit never displaces the record that holds the payload.
  if (const cdx_record *had = index.table->get(key); had && revisit && !had->revisit)
    return true;
  cdx_record rec;
  rec.url = f[c.url];
  rec.record_id = f[c.record_id];
  rec.digest = std::move(*digest);
  if (c.date >= 0 && c.date < static_cast<int>(f.size()))
    rec.date = warc_date_of_cdx(f[c.date]);
  rec.revisit = revisit;
  index.table->put(std::move(key), std::move(rec));
  return true;
}

} // namespace

// ------------------------------------------------------------ interface

bool warc_active_p()
{
  const writer_guard guard(state().lock);
  return writable();
}

std::string warc_timestamp()
{
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string warc_uuid_str()
{
  // A random (version 4) id from the library's generator, which draws on
  // the system only to reseed: the system's generator behind
  // uuid_generate costs five system calls an id, two ids a URL.
  uuid_t id;
  if (RAND_bytes(id, sizeof id) == 1) {
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
  } else {
    uuid_generate(id);
  }
  char text[37];
  uuid_unparse(id, text);
  return concat_strings("<urn:uuid:", text, ">");
}

std::string warc_base32_sha1_digest(std::string_view digest)
{
  return "sha1:" + base32_encode(digest);
}

namespace {

// A new file in dir with no name, open for reading and writing; -1 with
// errno set. Made without a name where the file system can (scratch files
// of workers side by side then never wait on the directory), else named
// and unlinked at once.
int open_unnamed(const std::string &dir)
{
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return fd;
  std::string name = dir + "/kelmXXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0)
    unlink(name.c_str());
  return fd;
}

} // namespace

file_ptr warc_tempfile()
{
  const char *tmp = std::getenv("TMPDIR");
  const std::string system_dir = tmp && *tmp ? tmp : "/tmp";
  std::vector<std::string> dirs;
  if (opt.warctempdir && !opt.warctempdir->empty())
    dirs.push_back(*opt.warctempdir);
  dirs.push_back(system_dir);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    int fd = open_unnamed(dirs[i]);
    if (fd < 0) {
      const int e = errno;
      // Said once: every record of the run would say it again.
      static std::atomic<bool> told{false};
      if (i + 1 < dirs.size() && !told.exchange(true)) {
        logprintf(log_normal, _("Cannot use %s for temporary WARC files (%s); using %s.\n"),
                  quote_n(0, dirs[i]), strerror(e), quote_n(1, dirs[i + 1]));
      }
      errno = e;
      continue;
    }
    FILE *f = fdopen(fd, "w+b");
    if (!f) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return nullptr;
    }
    return file_ptr(f);
  }
  return nullptr;
}

file_ptr warc_scratch()
{
  auto block = std::make_unique<scratch_block>();
  FILE *f = fopencookie(block.get(), "w",
                        cookie_io_functions_t{nullptr, scratch_write, scratch_seek, scratch_close});
  if (!f)
    return nullptr;
  // Each write goes straight to the block: nothing waits in a buffer for
  // the record writers, which read the block itself.
  setvbuf(f, nullptr, _IONBF, 0);
  scratch_streams &s = open_scratch();
  const std::lock_guard<std::mutex> guard(s.lock);
  s.blocks[f] = std::move(block);
  return file_ptr(f);
}

std::string warc_cdx_field(std::string_view value)
{
  if (value.empty())
    return "-";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string warc_cdx_date(std::string_view date)
{
  // YYYY-MM-DDThh:mm:ssZ: the year, then two digits after each separator.
  if (date.size() != 20 || date[19] != 'Z')
    return {};
  std::string out(date.substr(0, 4));
  for (std::size_t at : {5u, 8u, 11u, 14u, 17u})
    out += date.substr(at, 2);
  for (char c : out)
    if (!ascii::is_digit(c))
      return {};
  return out;
}

bool warc_load_cdx_dedup_file()
{
  std::ifstream in(*opt.warccdxdedup, std::ios::binary);
  if (!in)
    return false;
  std::string line;
  bool overlong = false;
  cdx_columns c;
  if (read_bounded_line(in, line, warc_cdx_max_line, &overlong) && !overlong)
    c = read_cdx_header(line);
  if (c.url < 0)
    logputs(log_normal, _("CDX file does not list original urls. (Missing column 'a'.)\n"));
  if (c.digest < 0)
    logputs(log_normal, _("CDX file does not list checksums. (Missing column 'k'.)\n"));
  if (c.record_id < 0)
    logputs(log_normal, _("CDX file does not list record ids. (Missing column 'u'.)\n"));
  if (c.url < 0 || c.digest < 0 || c.record_id < 0)
    return true;

  dedup_index &index = state().dedup;
  index.table.emplace(1000);
  int malformed = 0;
  while (read_bounded_line(in, line, warc_cdx_max_line, &overlong)) {
    if (ascii::trim(line).empty())
      continue;
    if (overlong || !add_cdx_entry(index, line, c))
      ++malformed;
  }
  if (malformed > 0)
    logprintf(log_normal,
              ngettext("Skipped %d malformed line in CDX file %s.\n",
                       "Skipped %d malformed lines in CDX file %s.\n", malformed),
              malformed, quote(*opt.warccdxdedup));
  int count = index.table->count();
  logprintf(log_detail,
            ngettext("Loaded %d record from CDX.\n\n", "Loaded %d records from CDX.\n\n", count),
            count);
  return true;
}

const cdx_record *warc_find_duplicate_cdx_record(std::string_view url, std::string_view digest)
{
  const dedup_index &index = state().dedup;
  if (!index.table || digest.size() != sha1_size)
    return nullptr;
  // The index holds URLs as written into CDX lines.
  return index.table->get(dedup_key(digest, warc_cdx_field(url)));
}

void warc_init()
{
  writer_state &w = state();
  w.write_ok = true;
  if (!opt.warcfile)
    return;
  // Workers archive side by side: each pair is written whole, together.
  w.hold_requests = opt.parallel > 1;
  static const bool hook_added = (cleanup_hooks_add(warc_close), true);
  (void)hook_added;
  if (opt.warccdxdedup && !warc_load_cdx_dedup_file()) {
    logprintf(log_normal, _("Could not read CDX file %s for deduplication.\n"),
              quote(*opt.warccdxdedup));
    std::exit(1);
  }
  w.manifest = warc_tempfile();
  if (!w.manifest)
    init_failure(_("Could not open temporary WARC manifest file.\n"));
  if (opt.warckeeplog) {
    w.log_copy = warc_tempfile();
    if (!w.log_copy)
      init_failure(_("Could not open temporary WARC log file.\n"));
    log_set_warc_log_fp(w.log_copy.get());
  }
  w.file_number = -1;
  if (!start_new_file(false))
    init_failure(_("Could not open WARC file.\n"));
  if (opt.warccdx && !start_cdx_file())
    init_failure(_("Could not open CDX file for output.\n"));
}

namespace {

// No rollover while it lives: the next record stays in the file of the
// one before it (the second of a pair, a record written again).
class same_file_scope {
public:
  explicit same_file_scope(bool on) : was_(state().keep_file)
  {
    state().keep_file = was_ || on;
  }
  ~same_file_scope() { state().keep_file = was_; }
  same_file_scope(const same_file_scope &) = delete;
  same_file_scope &operator=(const same_file_scope &) = delete;

private:
  bool was_;
};

bool write_request(const warc_record &rec, FILE *body, const std::optional<digests> &d)
{
  writer_state &w = state();
  if (!begin_record())
    return false;
  std::vector<header> headers = {
      {"WARC-Type", "request"},
      {"WARC-Target-URI", std::string(rec.url)},
      {"Content-Type", "application/http;msgtype=request"},
      {"WARC-Date", date_or_now(rec.date)},
      {"WARC-Record-ID", std::string(rec.record_id)},
      {"WARC-IP-Address", ip_text(rec.ip)},
      {"WARC-Warcinfo-ID", w.warcinfo_id},
      {"WARC-Block-Digest", digest_text(d, false)},
      {"WARC-Payload-Digest", digest_text(d, true)},
  };
  return write_record(headers, body);
}

bool write_held(const held_request &h)
{
  warc_record rec;
  rec.url = h.url;
  rec.date = h.date;
  rec.record_id = h.record_id;
  rec.ip = h.ip ? &*h.ip : nullptr;
  rec.payload_offset = h.payload_offset;
  return write_request(rec, h.body.get(), h.d);
}

// Writes the request record this thread held back, if any; true when one
// was written.
bool write_held_request()
{
  writer_state &w = state();
  auto it = w.held.find(std::this_thread::get_id());
  if (it == w.held.end())
    return false;
  held_request h = std::move(it->second);
  w.held.erase(it);
  return write_held(h);
}

// Before a thread's next record: the request it held goes first, and the
// record after it into the same file, so that a pair is never split.
class after_held_request {
public:
  after_held_request() : same_file_(write_held_request()) {}

private:
  same_file_scope same_file_;
};

// Every request record still held (the run ends), each whole.
void write_every_held_request()
{
  writer_state &w = state();
  std::unordered_map<std::thread::id, held_request> held = std::move(w.held);
  w.held.clear();
  for (auto &entry : held)
    (void)write_held(entry.second);
}

void hold_request(const warc_record &rec, file_ptr body, std::optional<digests> d)
{
  held_request h;
  h.url = rec.url;
  h.date = date_or_now(rec.date);
  h.record_id = rec.record_id;
  if (rec.ip)
    h.ip = *rec.ip;
  h.payload_offset = rec.payload_offset;
  h.body = std::move(body);
  h.d = std::move(d);
  state().held[std::this_thread::get_id()] = std::move(h);
}

bool write_revisit(const warc_record &rec, const warc_response_info &info,
                   std::string_view payload_digest, const cdx_record &earlier, file_ptr body)
{
  writer_state &w = state();
  if (!writable() || !body)
    return false;
  std::optional<digests> d = compute_digests(body.get(), -1);
  if (!begin_record())
    return false;
  const wgint offset = w.record_start;
  const std::string id = rec.record_id.empty() ? warc_uuid_str() : std::string(rec.record_id);
  const std::string date = date_or_now(rec.date);
  // The earlier record is found by URL, so its target is this one's.
  std::vector<header> headers = {
      {"WARC-Type", "revisit"},
      {"WARC-Record-ID", id},
      {"WARC-Warcinfo-ID", w.warcinfo_id},
      {"WARC-Concurrent-To", std::string(rec.concurrent_to)},
      {"WARC-Refers-To", earlier.record_id},
      {"WARC-Refers-To-Target-URI", std::string(rec.url)},
      {"WARC-Refers-To-Date", earlier.date},
      {"WARC-Profile", revisit_profile},
      {"WARC-Truncated", "length"},
      {"WARC-Target-URI", std::string(rec.url)},
      {"WARC-Date", date},
      {"WARC-IP-Address", ip_text(rec.ip)},
      {"Content-Type", "application/http;msgtype=response"},
      {"WARC-Block-Digest", digest_text(d, false)},
      {"WARC-Payload-Digest", std::string(payload_digest)},
  };
  if (!write_record(headers, body.get()))
    return false;
  if (!w.cdx)
    return true;
  // Indexed too, so that the next run's deduplication finds the payload
  // through this run's index.
  warc_response_info line = info;
  line.mime_type = warc_cdx_revisit_mime;
  return write_cdx_line(rec.url, date, line, std::string(payload_digest), offset, id);
}

// Drops the bytes of a scratch stream or file from size on; false with
// errno set.
bool cut_block(FILE *f, wgint size)
{
  if (std::fflush(f) != 0)
    return false;
  if (scratch_block *b = scratch_of(f))
    return b->cut(size);
  return ftruncate(fileno(f), size) == 0;
}

// A response whose payload the deduplication index holds: only its head is
// kept, in a revisit record that refers to the archived one.
bool write_duplicate(const warc_record &rec, const warc_response_info &info, const digests &d,
                     const cdx_record &earlier, file_ptr body)
{
  logputs(log_detail, _("Found exact match in CDX file. Saving revisit record to WARC.\n"));
  if (rec.payload_offset > 0 && !cut_block(body.get(), rec.payload_offset)) {
    fail_write("scratch file");
    return false;
  }
  return write_revisit(rec, info, warc_base32_sha1_digest(d.payload), earlier, std::move(body));
}

// Resource and metadata records differ only in their type; d holds the
// block's digests (when wanted).
// indexed: the record gets a CDX line when the index is written (the
// captures; not the run's own metadata).
bool write_content_record(const char *type, const warc_record &rec, file_ptr body,
                          const std::optional<digests> &d, bool indexed)
{
  writer_state &w = state();
  if (!writable() || !body || !begin_record())
    return false;
  const wgint offset = w.record_start;
  const std::string id = rec.record_id.empty() ? warc_uuid_str() : std::string(rec.record_id);
  const std::string date = date_or_now(rec.date);
  const std::string content_type = rec.content_type.empty()
                                       ? std::string("application/octet-stream")
                                       : std::string(rec.content_type);
  std::vector<header> headers = {
      {"WARC-Type", type},
      {"WARC-Record-ID", id},
      {"WARC-Warcinfo-ID", w.warcinfo_id},
      {"WARC-Concurrent-To", std::string(rec.concurrent_to)},
      {"WARC-Target-URI", std::string(rec.url)},
      {"WARC-Date", date},
      {"WARC-IP-Address", ip_text(rec.ip)},
      {"WARC-Block-Digest", digest_text(d, false)},
      {"WARC-Payload-Digest", digest_text(d, true)},
      {"Content-Type", content_type},
  };
  if (!write_record(headers, body.get()))
    return false;
  if (!indexed || !w.cdx)
    return true;
  // No HTTP status; the digest is the payload's, else the block's (which
  // is the payload of a record without a head).
  warc_response_info info;
  info.mime_type = content_type;
  const std::string digest = d && !d->payload.empty() ? digest_text(d, true) : digest_text(d, false);
  return write_cdx_line(rec.url, date, info, digest, offset, id);
}

// A capture's resource or metadata record: the digests are computed before
// the writer's lock is taken, so that workers hash side by side.
bool write_captured_content(const char *type, const warc_record &rec, file_ptr body)
{
  if (!state().write_ok || !body)
    return false;
  const std::optional<digests> d = digests_if_wanted(body.get(), rec.payload_offset);
  const writer_guard guard(state().lock);
  const after_held_request after;
  return write_content_record(type, rec, std::move(body), d, true);
}

} // namespace

void warc_set_concurrent(bool on)
{
  const writer_guard guard(state().lock);
  state().hold_requests = on;
  if (!on)
    write_every_held_request();
}

bool warc_write_request_record(const warc_record &rec, file_ptr body)
{
  if (!state().write_ok || !body)
    return false;
  std::optional<digests> d = digests_if_wanted(body.get(), rec.payload_offset);
  const writer_guard guard(state().lock);
  if (!writable())
    return false;
  if (state().hold_requests) {
    // An earlier request of this thread got no response record: alone.
    (void)write_held_request();
    if (!writable())
      return false;
    hold_request(rec, std::move(body), std::move(d));
    return true;
  }
  return write_request(rec, body.get(), d);
}

bool warc_write_revisit_record(const warc_record &rec, const warc_response_info &info,
                               std::string_view payload_digest, const cdx_record &earlier,
                               file_ptr body)
{
  const writer_guard guard(state().lock);
  const after_held_request after;
  return write_revisit(rec, info, payload_digest, earlier, std::move(body));
}

warc_digest_job_ptr warc_digest_start(FILE *scratch, wgint payload_offset)
{
  if (!opt.warcdigests || !state().write_ok || !scratch || payload_offset < 0)
    return nullptr;
  // The job follows the block through a descriptor: a block in memory
  // moves into its scratch file now, before it grows.
  scratch_block *b = scratch_of(scratch);
  if (b && (std::fflush(scratch) != 0 || !b->spill()))
    return nullptr;
  return start_digest_job(block_fd(scratch, b), 0, payload_offset);
}

namespace {

std::vector<header> response_headers(const warc_record &rec, const std::string &id,
                                     const std::string &date, std::string block_digest,
                                     std::string payload_digest, std::string_view truncated)
{
  return {
      {"WARC-Type", "response"},
      {"WARC-Record-ID", id},
      {"WARC-Warcinfo-ID", state().warcinfo_id},
      {"WARC-Concurrent-To", std::string(rec.concurrent_to)},
      {"WARC-Target-URI", std::string(rec.url)},
      {"WARC-Date", date},
      {"WARC-IP-Address", ip_text(rec.ip)},
      {"WARC-Block-Digest", std::move(block_digest)},
      {"WARC-Payload-Digest", std::move(payload_digest)},
      {"WARC-Truncated", std::string(truncated)},
      {"Content-Type", "application/http;msgtype=response"},
  };
}

// The deduplication index's entry for this response, or null.
// A body cut short is archived as received: no revisit stands for it.
const cdx_record *earlier_copy(const warc_record &rec, const warc_response_info &info,
                               const std::optional<digests> &d)
{
  if (!d || d->payload.empty() || !info.truncated.empty())
    return nullptr;
  return warc_find_duplicate_cdx_record(rec.url, d->payload);
}

// The response record (or its revisit record) with the block's digests
// known, and its CDX line.
bool write_response(const warc_record &rec, const warc_response_info &info, file_ptr body,
                    const std::optional<digests> &d)
{
  writer_state &w = state();
  if (!writable() || !body)
    return false;
  if (const cdx_record *earlier = earlier_copy(rec, info, d))
    return write_duplicate(rec, info, *d, *earlier, std::move(body));
  std::string id = rec.record_id.empty() ? warc_uuid_str() : std::string(rec.record_id);
  std::string date = date_or_now(rec.date);
  if (!begin_record())
    return false;
  const wgint offset = w.record_start;
  if (!write_record(response_headers(rec, id, date, digest_text(d, false), digest_text(d, true),
                                     info.truncated),
                    body.get()))
    return false;
  if (w.cdx)
    return write_cdx_line(rec.url, date, info, digest_text(d, true), offset, id);
  return true;
}

} // namespace

bool warc_write_response_record(const warc_record &rec, const warc_response_info &info,
                                file_ptr body, warc_digest_job_ptr job)
{
  if (!state().write_ok || !body)
    return false;
  std::optional<digests> d;
  if (job) {
    job->finish(scratch_size(body.get()));
    d = job->result();
  } else {
    d = digests_if_wanted(body.get(), rec.payload_offset);
  }
  const writer_guard guard(state().lock);
  const after_held_request after;
  return write_response(rec, info, std::move(body), d);
}

bool warc_write_resource_record(const warc_record &rec, file_ptr body)
{
  return write_captured_content("resource", rec, std::move(body));
}

bool warc_write_metadata_record(const warc_record &rec, file_ptr body)
{
  return write_captured_content("metadata", rec, std::move(body));
}

// ------------------------------------------------------------ direct records

namespace {

// The block goes into the archive on a thread of its own, so that the
// archive's pages are filled while the caller writes the local file (on a
// fast link each costs about as long as the download). The ring's slots
// bound what is held.
constexpr std::size_t direct_slot_size = 1024 * 1024;
constexpr int direct_slot_count = 4;

// Where the writer thread places the next bytes of a block.
struct block_place {
  int fd;
  wgint at;
};

bool write_at_place(void *context, const char *data, std::size_t size)
{
  auto *place = static_cast<block_place *>(context);
  if (!write_fully(place->fd, data, size, place->at))
    return false;
  place->at += static_cast<wgint>(size);
  return true;
}

// What a digest header holds until the digest is known: as long as any
// "sha1:" text.
std::string digest_placeholder() { return "sha1:" + std::string(32, '-'); }

// Content-Length columns reserved for a block of unknown size: any size.
constexpr std::size_t unknown_size_width = 19;

ssize_t direct_stream_write(void *cookie, const char *data, std::size_t size)
{
  // A short count (0) is the stream's error; errno tells why.
  return static_cast<slot_writer *>(cookie)->append(data, size) ? static_cast<ssize_t>(size) : 0;
}

} // namespace

namespace {

// A response record written the usual way from copy, in place of a direct
// attempt: it stays in the file the attempt was begun in (no rollover
// before it). d: the block's digests when known.
bool rewrite_in_same_file(const warc_record &rec, const warc_response_info &info, file_ptr copy,
                          const std::optional<digests> &d)
{
  const same_file_scope same_file(true);
  const std::optional<digests> again = d ? d : digests_if_wanted(copy.get(), rec.payload_offset);
  return write_response(rec, info, std::move(copy), again);
}

// A response record written into a compressed archive as its block
// arrives, so that deflating overlaps the download and no scratch file
// holds the block. The gzip member begins with room for the record's
// header; the block is deflated on the writer's deflater after it (its
// first piece primed with nothing, so that it does not depend on the
// header), the deflater's readers take the two digests as the blocks pass,
// and at the end the header, now known, goes into the room as stored
// deflate blocks, the rest of the room filled with empty ones. The record
// inflates to the one the usual path writes. A revisit takes the member
// back and is written from the HTTP head kept aside.
class deflated_direct {
public:
  deflated_direct(const warc_record &rec, std::string id, std::string date)
      : rec_(rec), id_(std::move(id)), date_(std::move(date))
  {
  }
  deflated_direct(const deflated_direct &) = delete;
  deflated_direct &operator=(const deflated_direct &) = delete;
  ~deflated_direct() { abandon(); }

  // rec's views point into strings of the owner, which outlive this.
  // False, with nothing written, when the record cannot be started.
  [[nodiscard]] bool start();
  [[nodiscard]] FILE *stream() const { return stream_.get(); }
  [[nodiscard]] bool finish(const warc_response_info &info);
  void abandon();

private:
  [[nodiscard]] std::string header(const std::optional<digests> &d, wgint size,
                                   std::string_view truncated) const
  {
    return concat_strings("WARC/1.0\r\n",
                          header_text(response_headers(rec_, id_, date_, digest_text(d, false),
                                                       digest_text(d, true), truncated)),
                          content_length_line(size, 0), "\r\n");
  }
  [[nodiscard]] bool start_digests();
  [[nodiscard]] std::optional<digests> take_digests();
  [[nodiscard]] bool append(const char *data, std::size_t size);
  [[nodiscard]] bool deflated(warc_deflate_status st);
  [[nodiscard]] bool stop_writer();
  [[nodiscard]] bool write_revisit(const warc_response_info &info, const digests &d);
  [[nodiscard]] bool end_member(const std::string &text);
  static ssize_t stream_write(void *cookie, const char *data, std::size_t size)
  {
    // A short count (0) is the stream's error; errno tells why.
    return static_cast<deflated_direct *>(cookie)->append(data, size) ? static_cast<ssize_t>(size)
                                                                      : 0;
  }

  warc_record rec_;
  std::string id_, date_;
  wgint record_start_ = 0;
  std::size_t room_ = 0; // deflate bytes reserved for the header
  wgint written_ = 0;    // block bytes taken
  std::string head_;     // the block's first payload_offset bytes
  // The readers' own, until end_readers returns.
  md_ctx_ptr block_md_, payload_md_;
  wgint payload_skip_ = 0;
  bool digest_failed_ = false, payload_failed_ = false;
  bool open_ = false;
  file_ptr stream_;
  // The deflate data goes into the archive on a thread of its own, so that
  // the pages of the archive are filled while this one reads the next
  // piece.
  block_place place_{-1, 0};
  std::unique_ptr<slot_writer> writer_;
};

// The longest WARC-Truncated reason the room is made for.
constexpr std::size_t truncated_reason_max = 16;
// Room the header leaves at least: empty deflate blocks come in every
// length from 9 bytes on.
constexpr std::size_t filler_min = 13;
// A stored block's head.
constexpr std::size_t stored_head_size = 5;
// The longest stored block: a header longer than this leaves the record
// to the usual path.
constexpr std::size_t stored_block_max = 65535;

bool deflated_direct::start()
{
  writer_state &w = state();
  if (!writable() || w.direct || rec_.payload_offset < 0)
    return false;
  // The header at its longest: digests, a cut body's reason, a size of
  // any length.
  const std::string longest = concat_strings(
      "WARC/1.0\r\n",
      header_text(response_headers(rec_, id_, date_, digest_placeholder(), digest_placeholder(),
                                   std::string(truncated_reason_max, 'x'))),
      content_length_line(std::numeric_limits<wgint>::max(), 0), "\r\n");
  if (longest.size() > stored_block_max)
    return false;
  room_ = stored_head_size + longest.size() + filler_min;
  if (!begin_member([this](const unsigned char *p, std::size_t n) {
        return writer_->append(reinterpret_cast<const char *>(p), n);
      }))
    return false;
  record_start_ = w.record_start;
  const std::string room(room_, '\0');
  if (!w.file.write(room.data(), room.size()) || !w.file.flush()) {
    fail_write("write");
    return false;
  }
  place_ = {w.file.fd(), w.file.offset()};
  writer_ = std::make_unique<slot_writer>(write_at_place, &place_, direct_slot_size,
                                          direct_slot_count);
  stream_.reset(fopencookie(this, "w", cookie_io_functions_t{nullptr, stream_write, nullptr, nullptr}));
  if (!writer_->running() || !stream_ || (opt.warcdigests && !start_digests())) {
    stream_.reset();
    w.gz.abandon();
    writer_.reset();
    w.file.cut(record_start_);
    return false;
  }
  // Every piece goes straight to the deflater: the body reader flushes
  // after each anyway.
  setvbuf(stream_.get(), nullptr, _IONBF, 0);
  head_.reserve(static_cast<std::size_t>(rec_.payload_offset));
  open_ = true;
  return true;
}

// The block and payload digests, each on a reader of the deflater.
bool deflated_direct::start_digests()
{
  block_md_ = sha1_start();
  payload_md_ = sha1_start();
  payload_skip_ = rec_.payload_offset;
  if (!block_md_ || !payload_md_)
    return false;
  return state().gz.add_reader([this](const unsigned char *p, std::size_t n) {
           if (EVP_DigestUpdate(block_md_.get(), p, n) != 1)
             digest_failed_ = true;
         }) &&
         state().gz.add_reader([this](const unsigned char *p, std::size_t n) {
           const std::size_t skip = static_cast<std::size_t>(std::min<wgint>(payload_skip_, static_cast<wgint>(n)));
           payload_skip_ -= static_cast<wgint>(skip);
           if (n > skip && EVP_DigestUpdate(payload_md_.get(), p + skip, n - skip) != 1)
             payload_failed_ = true;
         });
}

bool deflated_direct::append(const char *data, std::size_t size)
{
  if (!open_ || !state().write_ok) {
    errno = EIO;
    return false;
  }
  if (written_ < rec_.payload_offset)
    head_.append(data, static_cast<std::size_t>(
                           std::min<wgint>(rec_.payload_offset - written_, static_cast<wgint>(size))));
  written_ += static_cast<wgint>(size);
  const warc_deflate_status st = state().gz.write(data, size);
  if (st == warc_deflate_status::ok)
    return true;
  const writer_guard guard(state().lock); // the failure ends archiving
  return deflated(st);
}

// Whether the deflater went on; on a failure the writer stops before the
// member is cut off.
bool deflated_direct::deflated(warc_deflate_status st)
{
  if (st == warc_deflate_status::ok)
    return true;
  const int e = errno;
  state().gz.abandon();
  writer_.reset();
  errno = e;
  return deflate_ok(st);
}

// Waits for the writer to place every byte; the archive's end is then
// after them. False (archiving stopped) when a write failed.
bool deflated_direct::stop_writer()
{
  writer_state &w = state();
  const bool written = writer_->finish();
  writer_.reset();
  if (!written || !w.file.extend_to(place_.at)) {
    fail_write("write");
    return false;
  }
  return true;
}

// Ends the readers: the digests of the block taken (nullopt without them).
std::optional<digests> deflated_direct::take_digests()
{
  state().gz.end_readers();
  if (!block_md_ || digest_failed_ || payload_failed_)
    return std::nullopt;
  std::optional<std::string> block = sha1_finish(block_md_.get());
  std::optional<std::string> payload = sha1_finish(payload_md_.get());
  if (!block || !payload)
    return std::nullopt;
  return digests{std::move(*block), std::move(*payload)};
}

bool deflated_direct::finish(const warc_response_info &info)
{
  writer_state &w = state();
  stream_.reset();
  if (!open_ || !w.write_ok) {
    abandon();
    return false;
  }
  if (info.truncated.size() > truncated_reason_max) {
    // More than the room was made for: a reason this writer does not know.
    abandon();
    errno = EINVAL;
    fail_write("record header");
    return false;
  }
  const std::optional<digests> d = take_digests();
  if (earlier_copy(rec_, info, d))
    return write_revisit(info, *d);
  const std::string text = header(d, written_, info.truncated);
  open_ = false;
  if (!deflated(w.gz.write("\r\n\r\n", 4)) || !deflated(w.gz.finish()) || !stop_writer())
    return false;
  return end_member(text) &&
         (!w.cdx || write_cdx_line(rec_.url, date_, info, digest_text(d, true), record_start_, id_));
}

// The header into the room, the trailer and the sizes.
bool deflated_direct::end_member(const std::string &text)
{
  writer_state &w = state();
  std::vector<unsigned char> room;
  room.reserve(room_);
  warc_deflate_stored(reinterpret_cast<const unsigned char *>(text.data()), text.size(), false,
                      room);
  const std::vector<unsigned char> filler = warc_deflate_filler(room_ - room.size());
  room.insert(room.end(), filler.begin(), filler.end());
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32_combine(
      crc32_z(0, reinterpret_cast<const unsigned char *>(text.data()), text.size()), w.gz.crc(),
      static_cast<z_off_t>(w.gz.size())));
  if (room.size() != room_ ||
      !w.file.patch(w.record_start + static_cast<wgint>(member_head_size), room.data(),
                    room.size())) {
    fail_write("write");
    return false;
  }
  return finish_member(crc, text.size() + w.gz.size());
}

// The member taken back, the revisit record written in its place.
bool deflated_direct::write_revisit(const warc_response_info &info, const digests &d)
{
  writer_state &w = state();
  w.gz.abandon();
  writer_.reset();
  w.file.cut(record_start_);
  open_ = false;
  file_ptr copy = warc_scratch();
  if (!copy || std::fwrite(head_.data(), 1, head_.size(), copy.get()) != head_.size()) {
    if (errno == 0)
      errno = EIO;
    fail_write("scratch file");
    return false;
  }
  return rewrite_in_same_file(rec_, info, std::move(copy), d);
}

void deflated_direct::abandon()
{
  if (!open_)
    return;
  open_ = false;
  stream_.reset();
  writer_state &w = state();
  w.gz.abandon();
  writer_.reset();
  if (w.write_ok)
    w.file.cut(record_start_);
}

} // namespace

// A response record written into an uncompressed archive as its block
// arrives: the header is reserved at the archive's end with every value
// known or of fixed width, the block goes through a writer thread after it,
// the digests follow it in the archive, and the header is filled in at the
// end. What would change the header's length, and a revisit, write the
// record again the usual way from a copy of the block.
class warc_direct_record {
public:
  explicit warc_direct_record(const warc_record &rec)
      : url_(rec.url), date_(date_or_now(rec.date)), concurrent_to_(rec.concurrent_to),
        id_(rec.record_id.empty() ? warc_uuid_str() : std::string(rec.record_id)),
        payload_offset_(rec.payload_offset)
  {
    if (rec.ip)
      ip_ = *rec.ip;
  }
  warc_direct_record(const warc_direct_record &) = delete;
  warc_direct_record &operator=(const warc_direct_record &) = delete;
  ~warc_direct_record()
  {
    const std::lock_guard<std::mutex> guard(state().lock);
    abandon();
  }

  [[nodiscard]] bool start(wgint block_size);
  [[nodiscard]] FILE *stream() const { return deflated_ ? deflated_->stream() : stream_.get(); }
  [[nodiscard]] bool finish(const warc_response_info &info);
  // Takes the record back: the archive ends where it began. A failed write
  // of the block ends archiving, as any failed write does.
  void abandon();

private:
  [[nodiscard]] warc_record record() const
  {
    warc_record rec;
    rec.url = url_;
    rec.date = date_;
    rec.record_id = id_;
    rec.concurrent_to = concurrent_to_;
    rec.ip = ip_ ? &*ip_ : nullptr;
    rec.payload_offset = payload_offset_;
    return rec;
  }
  [[nodiscard]] std::string header(const std::optional<digests> &d, wgint size,
                                   std::string_view truncated) const;
  [[nodiscard]] bool write_again(const warc_response_info &info, wgint size,
                                 const std::optional<digests> &d);

  std::string url_, date_, concurrent_to_, id_;
  std::optional<ip_address> ip_;
  wgint payload_offset_;
  wgint record_start_ = 0; // where "WARC/1.0" begins
  wgint header_at_ = 0;    // the header lines after it
  wgint block_start_ = 0;
  std::size_t header_size_ = 0;
  std::size_t width_ = unknown_size_width;
  bool open_ = false;
  block_place place_{-1, 0}; // the writer's
  // Stopped in this order: the stream, the digests, the writer.
  std::unique_ptr<slot_writer> writer_;
  warc_digest_job_ptr job_;
  file_ptr stream_;
  // The record in a compressed archive, in place of all the above.
  std::unique_ptr<deflated_direct> deflated_;
};

std::string warc_direct_record::header(const std::optional<digests> &d, wgint size,
                                       std::string_view truncated) const
{
  std::string block_digest, payload_digest;
  if (d) {
    block_digest = digest_text(d, false);
    payload_digest = digest_text(d, true);
  } else if (opt.warcdigests) {
    block_digest = payload_digest = digest_placeholder();
  }
  return header_text(response_headers(record(), id_, date_, std::move(block_digest),
                                      std::move(payload_digest), truncated)) +
         content_length_line(size, width_) + "\r\n";
}

bool warc_direct_record::start(wgint block_size)
{
  writer_state &w = state();
  // Retrievals side by side each write their records whole in turn: none
  // may keep the archive's end for the length of a download.
  if (w.hold_requests)
    return false;
  if (opt.warccompression) {
    deflated_ = std::make_unique<deflated_direct>(record(), id_, date_);
    if (!deflated_->start()) {
      deflated_.reset();
      return false;
    }
    open_ = true;
    w.direct = this;
    return true;
  }
  if (!writable() || w.direct || payload_offset_ < 0)
    return false;
  if (block_size >= 0)
    width_ = static_cast<std::size_t>(numdigit(block_size));
  if (!begin_record())
    return false;
  record_start_ = w.record_start;
  header_at_ = w.file.offset();
  const std::string reserved = header(std::nullopt, std::max<wgint>(block_size, 0), {});
  header_size_ = reserved.size();
  if (!put(reserved))
    return false;
  if (!w.file.flush()) {
    fail_write("write");
    return false;
  }
  block_start_ = w.file.offset();
  place_ = {w.file.fd(), block_start_};
  writer_ = std::make_unique<slot_writer>(write_at_place, &place_, direct_slot_size,
                                          direct_slot_count);
  if (!writer_->running()) {
    writer_.reset();
    w.file.cut(record_start_);
    return false;
  }
  // Without digest threads (none could be started) the record is written
  // again at the end, with the digests of the copy.
  if (opt.warcdigests)
    job_ = start_digest_job(w.file.fd(), block_start_, payload_offset_);
  stream_.reset(fopencookie(writer_.get(), "w",
                            cookie_io_functions_t{nullptr, direct_stream_write, nullptr, nullptr}));
  if (!stream_) {
    job_.reset();
    writer_.reset();
    w.file.cut(record_start_);
    return false;
  }
  // Every piece goes straight to the writer: the body reader flushes
  // after each anyway.
  setvbuf(stream_.get(), nullptr, _IONBF, 0);
  open_ = true;
  w.direct = this;
  return true;
}

void warc_direct_record::abandon()
{
  if (!open_)
    return;
  open_ = false;
  writer_state &w = state();
  w.direct = nullptr;
  if (deflated_) {
    deflated_->abandon();
    return;
  }
  stream_.reset();
  job_.reset();
  const bool written = writer_->finish();
  writer_.reset();
  if (!written)
    fail_write("write"); // cuts the record off too
  else
    w.file.cut(record_start_);
}

bool warc_direct_record::finish(const warc_response_info &info)
{
  writer_state &w = state();
  if (deflated_) {
    open_ = false;
    w.direct = nullptr;
    return deflated_->finish(info);
  }
  stream_.reset();
  if (!writer_->finish()) {
    abandon();
    return false;
  }
  const wgint size = writer_->written();
  std::optional<digests> d;
  if (job_) {
    job_->finish(size);
    d = job_->result();
  }
  job_.reset();
  writer_.reset();
  open_ = false;
  w.direct = nullptr;
  const std::string text = header(d, size, info.truncated);
  if ((opt.warcdigests && !d) || earlier_copy(record(), info, d) || text.size() != header_size_)
    return write_again(info, size, d);
  if (!w.file.patch(header_at_, text.data(), text.size()) ||
      !w.file.extend_to(block_start_ + size)) {
    fail_write("write");
    return false;
  }
  if (!end_record())
    return false;
  if (w.cdx)
    return write_cdx_line(url_, date_, info, digest_text(d, true), record_start_, id_);
  return true;
}

// The record the usual way, from a copy of the block (of the HTTP head
// alone for a revisit), in place of the direct attempt.
bool warc_direct_record::write_again(const warc_response_info &info, wgint size,
                                     const std::optional<digests> &d)
{
  writer_state &w = state();
  const wgint kept = earlier_copy(record(), info, d) ? std::min(size, payload_offset_) : size;
  file_ptr copy = warc_tempfile();
  const bool copied = copy && copy_region(w.file.fd(), block_start_, kept, fileno(copy.get()));
  const int error = errno;
  w.file.cut(record_start_);
  if (!copied) {
    errno = error != 0 ? error : EIO;
    fail_write("scratch file");
    return false;
  }
  return rewrite_in_same_file(record(), info, std::move(copy), d);
}

void warc_direct_stop::operator()(warc_direct_record *rec) const { delete rec; }

warc_direct_ptr warc_direct_start(const warc_record &rec, wgint block_size)
{
  warc_direct_ptr direct(new warc_direct_record(rec));
  bool started;
  {
    const writer_guard guard(state().lock);
    started = direct->start(block_size);
  }
  if (!started)
    direct.reset();
  return direct;
}

FILE *warc_direct_stream(const warc_direct_record &rec) { return rec.stream(); }

bool warc_direct_finish(warc_direct_ptr rec, const warc_response_info &info)
{
  if (!rec)
    return false;
  const writer_guard guard(state().lock);
  return rec->finish(info);
}

namespace {

// The manifest, the arguments and the captured log, at the end of the run.
void write_run_metadata()
{
  writer_state &w = state();
  if (opt.warcmaxsize > 0 && w.write_ok)
    (void)start_new_file(true);
  std::string manifest_id = warc_uuid_str();
  std::string url = concat_strings(metadata_base, "MANIFEST.txt");
  if (w.manifest) {
    std::fflush(w.manifest.get());
    warc_record rec{.url = url, .record_id = manifest_id, .content_type = "text/plain"};
    const std::optional<digests> d = digests_if_wanted(w.manifest.get(), -1);
    (void)write_content_record("metadata", rec, std::move(w.manifest), d, false);
  }

  file_ptr args = warc_scratch();
  if (!args) {
    logputs(log_normal, _("Could not open temporary WARC file.\n"));
    std::exit(1);
  }
  std::fprintf(args.get(), "%s\n", program_argstring);
  url = concat_strings(metadata_base, "kelm_arguments.txt");
  const std::optional<digests> args_digests = digests_if_wanted(args.get(), -1);
  (void)write_content_record(
      "resource", {.url = url, .concurrent_to = manifest_id, .content_type = "text/plain"},
      std::move(args), args_digests, false);

  if (w.log_copy) {
    log_set_warc_log_fp(nullptr);
    url = concat_strings(metadata_base, "kelm.log");
    const std::optional<digests> log_digests = digests_if_wanted(w.log_copy.get(), -1);
    (void)write_content_record(
        "resource", {.url = url, .concurrent_to = manifest_id, .content_type = "text/plain"},
        std::move(w.log_copy), log_digests, false);
  }
}

} // namespace

void warc_close()
{
  writer_state &w = state();
  const writer_guard guard(w.lock);
  if (w.direct)
    w.direct->abandon(); // the run ends inside a body: the record is not whole
  // Requests whose retrievals ended without a response record (a failed
  // or interrupted read) are whole records: they stay, before the
  // metadata.
  write_every_held_request();
  if (w.file.is_open()) {
    write_run_metadata();
    w.warcinfo_id.clear();
    w.file.close();
  }
  w.cdx.reset();
  if (w.log_copy) {
    log_set_warc_log_fp(nullptr);
    w.log_copy.reset();
  }
  w.manifest.reset();
  w.dedup = dedup_index{};
  w.filename.clear();
  w.file_number = -1;
  w.held.clear();
  w.hold_requests = false;
}
