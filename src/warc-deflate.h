// Deflating the records of a compressed WARC file on several cores. Each
// record is one gzip member; its bytes are cut into blocks that worker
// threads deflate side by side, each block primed with the 32 KiB of input
// before it and ended on a byte boundary (an empty stored block), so that
// the blocks joined in order are one deflate stream that any inflater
// reads as if it had been deflated in one go. A record shorter than a
// block is deflated on the caller's thread as one piece. The WARC writer
// owns one deflater, and the deflater owns its worker threads (started at
// the first full block, stopped when it is destroyed).
//   warc_deflater gz(9);
//   if (!gz.begin(sink)) ...;           // sink takes the deflate data
//   if (gz.write(p, n) != warc_deflate_status::ok) ...;
//   if (gz.finish() != warc_deflate_status::ok) ...;
//   trailer: gz.crc(), gz.size()
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

enum class warc_deflate_status {
  ok,
  deflate_failed, // the deflate library refused (out of memory)
  sink_failed,    // the sink returned false (errno as it left it)
};

class warc_deflater {
public:
  // Takes size bytes of deflate data, in stream order; false with errno
  // set stops the member.
  using sink_fn = std::function<bool(const unsigned char *data, std::size_t size)>;
  // Input bytes per block: large enough that priming each block with the
  // window before it costs little, small enough that a few megabytes keep
  // every core busy.
  static constexpr std::size_t default_block_size = 256 * 1024;
  // workers: threads to deflate on, 0 meaning one per core, none on a
  // single core (blocks are then deflated on the caller's thread).
  explicit warc_deflater(int level, std::size_t block_size = default_block_size,
                         unsigned workers = 0);
  warc_deflater(const warc_deflater &) = delete;
  warc_deflater &operator=(const warc_deflater &) = delete;
  // Drops a member still open and stops the workers.
  ~warc_deflater();

  // Starts a member's deflate stream (the raw stream: the gzip header and
  // trailer are the caller's). False when the deflate library could not be
  // set up; no member is open then.
  [[nodiscard]] bool begin(sink_fn sink);
  [[nodiscard]] bool active() const;
  // Adds bytes to the member; deflate data reaches the sink as blocks are
  // done. After a failure the member is dropped.
  [[nodiscard]] warc_deflate_status write(const void *data, std::size_t size);
  // Ends the stream: every block's data, in order, has reached the sink
  // when this returns ok. The member is closed either way.
  [[nodiscard]] warc_deflate_status finish();
  // Drops the open member: blocks waiting are discarded, nothing more
  // reaches the sink.
  void abandon();

  // CRC-32 and length (all 64 bits) of the member's input, for its
  // trailer: final once finish returned ok.
  [[nodiscard]] std::uint32_t crc() const;
  [[nodiscard]] std::uint64_t size() const;
  // The worker threads running (0 until the first full block).
  [[nodiscard]] unsigned threads() const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};
