// Deflating the records of a compressed WARC file on several cores. Each
// record is one gzip member; its bytes are cut into blocks that worker
// threads deflate side by side, each block primed with the 32 KiB of input
// before it and ended on a byte boundary (an empty stored block), so that
// the blocks joined in order are one deflate stream that any inflater
// reads as if it had been deflated in one go. A block that deflate would
// not shrink (a probe of it says so) is stored as it is. A record shorter
// than a block is deflated on the caller's thread as one piece. The WARC
// writer owns one deflater, and the deflater owns its worker threads
// (started at the first full block, stopped when it is destroyed) and the
// threads of a member's readers (the digests of a large record).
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
#include <vector>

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
  // Sees size bytes of the member's input, in order.
  using reader_fn = std::function<void(const unsigned char *data, std::size_t size)>;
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
  // Shows the open member's input to fn on a thread of its own, beside the
  // deflating, in pieces of up to a block; the blocks wait for their
  // readers. Only before the member's first write; false then, or when no
  // thread could be started (fn sees nothing).
  [[nodiscard]] bool add_reader(reader_fn fn);
  // Returns once the readers have seen every byte written so far, and ends
  // them: later bytes reach the deflate stream alone. finish and abandon
  // end them too.
  void end_readers();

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

// Appends the raw deflate stored blocks (as many as size needs; one empty
// block for size 0) that hold size bytes from data, the last one final
// when final is true. They start and end on a byte boundary.
void warc_deflate_stored(const unsigned char *data, std::size_t size, bool final,
                         std::vector<unsigned char> &out);
// size bytes of raw deflate data that inflate to nothing and end on a byte
// boundary (empty blocks, none final), for room reserved in a stream that
// its content did not fill. Sizes 1 to 4 and 8 have no such bytes: the
// result is then empty.
[[nodiscard]] std::vector<unsigned char> warc_deflate_filler(std::size_t size);
