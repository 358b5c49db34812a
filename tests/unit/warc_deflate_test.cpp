#include "warc-deflate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

using bytes = std::vector<unsigned char>;

// Text that repeats across block edges (so that blocks reach back into the
// window before them) with stretches of noise that do not compress.
bytes sample(std::size_t size)
{
  std::mt19937 rnd(7);
  const std::string words[] = {"archive ", "record ", "member ", "<a href=\"/x\">", "\r\n"};
  bytes out;
  out.reserve(size);
  while (out.size() < size) {
    if (rnd() % 8 == 0) {
      for (int i = 0; i < 300 && out.size() < size; ++i)
        out.push_back(static_cast<unsigned char>(rnd()));
    } else {
      const std::string &w = words[rnd() % 5];
      for (char c : w)
        if (out.size() < size)
          out.push_back(static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Inflates a raw deflate stream; false unless it ends once, at its end.
bool inflate_all(const bytes &deflated, bytes &out)
{
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
    return false;
  zs.next_in = const_cast<Bytef *>(deflated.data());
  zs.avail_in = static_cast<uInt>(deflated.size());
  unsigned char piece[65536];
  int rc;
  do {
    zs.next_out = piece;
    zs.avail_out = sizeof piece;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), piece, piece + (sizeof piece - zs.avail_out));
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0; // ends once, nothing after
  inflateEnd(&zs);
  return whole;
}

struct member {
  bytes deflated;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  unsigned threads = 0;
};

// Feeds input in pieces of piece bytes (odd, so that they straddle blocks).
member deflate_member(const bytes &input, std::size_t block, unsigned workers,
                      std::size_t piece = 10007)
{
  warc_deflater gz(9, block, workers);
  member m;
  EXPECT_TRUE(gz.begin([&m](const unsigned char *p, std::size_t n) {
    m.deflated.insert(m.deflated.end(), p, p + n);
    return true;
  }));
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::size_t n = std::min(piece, input.size() - at);
    EXPECT_EQ(gz.write(input.data() + at, n), warc_deflate_status::ok);
  }
  EXPECT_EQ(gz.finish(), warc_deflate_status::ok);
  EXPECT_FALSE(gz.active());
  m.crc = gz.crc();
  m.size = gz.size();
  m.threads = gz.threads();
  return m;
}

constexpr std::size_t block = 64 * 1024;       // above the 32 KiB window
constexpr std::size_t small_block = 5000;      // below it: the window spans blocks

struct size_case {
  const char *name;
  std::size_t block;
  std::size_t size;
};

const size_case size_cases[] = {
    {"empty", block, 0},
    {"one_byte", block, 1},
    {"block_less_one", block, block - 1},
    {"one_block", block, block},
    {"block_and_one", block, block + 1},
    {"several_blocks", block, 7 * block + 123},
    {"several_whole_blocks", block, 5 * block},
    {"blocks_below_window", small_block, 23 * small_block + 1},
};

// The member inflates to the input byte for byte, its CRC-32 and size are
// the input's, and the bytes do not depend on how many threads made them.
TEST(warc_deflater, member_inflates_to_input_at_block_edges)
{
  for (const size_case &c : size_cases) {
    SCOPED_TRACE(c.name);
    const bytes input = sample(c.size);
    const member serial = deflate_member(input, c.block, 1);
    for (unsigned workers : {1u, 3u, 8u}) {
      SCOPED_TRACE(workers);
      const member m = workers == 1 ? serial : deflate_member(input, c.block, workers);
      bytes back;
      ASSERT_TRUE(inflate_all(m.deflated, back));
      EXPECT_TRUE(back == input) << back.size() << " bytes back of " << input.size();
      EXPECT_EQ(m.crc, static_cast<std::uint32_t>(crc32_z(0, input.data(), input.size())));
      EXPECT_EQ(m.size, input.size());
      EXPECT_TRUE(m.deflated == serial.deflated);
      // Threads start only for a member longer than one block.
      EXPECT_EQ(m.threads, c.size > c.block ? workers : 0u);
    }
  }
}

// Priming each block with the window before it keeps the ratio of one
// stream: noise repeated at a distance below the window, which costs its
// full size again in every block deflated without it, costs once.
TEST(warc_deflater, blocks_reach_back_into_the_window)
{
  std::mt19937 rnd(3);
  bytes noise(20000);
  for (unsigned char &b : noise)
    b = static_cast<unsigned char>(rnd());
  bytes input;
  while (input.size() < 20 * block)
    input.insert(input.end(), noise.begin(), noise.end());
  const member m = deflate_member(input, block, 4);
  bytes back;
  ASSERT_TRUE(inflate_all(m.deflated, back));
  EXPECT_TRUE(back == input);

  uLongf one_size = compressBound(static_cast<uLong>(input.size()));
  bytes one(one_size);
  ASSERT_EQ(compress2(one.data(), &one_size, input.data(), static_cast<uLong>(input.size()), 9),
            Z_OK);
  // A few bytes per block for its byte-aligned end, no more.
  EXPECT_LT(m.deflated.size(), one_size + 21 * 64) << one_size;
}

// A sink that fails stops the member: the failure is reported, nothing
// more is written, and the deflater takes a new member afterwards.
TEST(warc_deflater, failing_sink_stops_the_member)
{
  const bytes input = sample(20 * block);
  warc_deflater gz(9, block, 3);
  int calls = 0;
  ASSERT_TRUE(gz.begin([&calls](const unsigned char *, std::size_t) {
    ++calls;
    errno = ENOSPC;
    return false;
  }));
  warc_deflate_status st = warc_deflate_status::ok;
  for (std::size_t at = 0; at < input.size() && st == warc_deflate_status::ok; at += block)
    st = gz.write(input.data() + at, block);
  if (st == warc_deflate_status::ok)
    st = gz.finish();
  EXPECT_EQ(st, warc_deflate_status::sink_failed);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gz.active());

  // The next member is whole, whatever the dropped one left in the queue.
  bytes deflated;
  ASSERT_TRUE(gz.begin([&deflated](const unsigned char *p, std::size_t n) {
    deflated.insert(deflated.end(), p, p + n);
    return true;
  }));
  ASSERT_EQ(gz.write(input.data(), input.size()), warc_deflate_status::ok);
  ASSERT_EQ(gz.finish(), warc_deflate_status::ok);
  bytes back;
  ASSERT_TRUE(inflate_all(deflated, back));
  EXPECT_TRUE(back == input);
}

// A member dropped half-way leaves the next one whole.
TEST(warc_deflater, abandoned_member_leaves_the_next_whole)
{
  const bytes input = sample(9 * block + 5);
  warc_deflater gz(9, block, 4);
  bytes first;
  ASSERT_TRUE(gz.begin([&first](const unsigned char *p, std::size_t n) {
    first.insert(first.end(), p, p + n);
    return true;
  }));
  ASSERT_EQ(gz.write(input.data(), input.size()), warc_deflate_status::ok);
  gz.abandon();
  EXPECT_FALSE(gz.active());
  const std::size_t dropped_at = first.size();

  bytes second;
  ASSERT_TRUE(gz.begin([&second](const unsigned char *p, std::size_t n) {
    second.insert(second.end(), p, p + n);
    return true;
  }));
  const bytes other = sample(3 * block);
  ASSERT_EQ(gz.write(other.data(), other.size()), warc_deflate_status::ok);
  ASSERT_EQ(gz.finish(), warc_deflate_status::ok);
  EXPECT_EQ(first.size(), dropped_at);
  bytes back;
  ASSERT_TRUE(inflate_all(second, back));
  EXPECT_TRUE(back == other);
  EXPECT_EQ(gz.crc(), static_cast<std::uint32_t>(crc32_z(0, other.data(), other.size())));
}

// Random bytes gain nothing from deflate: each block is stored as it is,
// in stored blocks that hold it whole, rather than run through level 9.
TEST(warc_deflater, incompressible_blocks_are_stored_as_they_are)
{
  std::mt19937 rnd(11);
  bytes input(5 * block + 777);
  for (unsigned char &b : input)
    b = static_cast<unsigned char>(rnd());
  bytes expected;
  for (std::size_t at = 0; at < input.size(); at += block) {
    const std::size_t n = std::min(block, input.size() - at);
    warc_deflate_stored(input.data() + at, n, at + n == input.size(), expected);
  }
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    const member m = deflate_member(input, block, workers);
    EXPECT_TRUE(m.deflated == expected) << m.deflated.size() << " bytes, not " << expected.size();
    bytes back;
    ASSERT_TRUE(inflate_all(m.deflated, back));
    EXPECT_TRUE(back == input);
  }
}

// Filler of every size that has one inflates to nothing between two
// stored pieces, and is as long as asked.
TEST(warc_deflate_filler, inflates_to_nothing_in_the_size_asked)
{
  const std::string a = "WARC/1.0\r\n", b = "block";
  for (std::size_t size = 0; size < 64; ++size) {
    SCOPED_TRACE(size);
    const bytes filler = warc_deflate_filler(size);
    if (size >= 1 && (size <= 4 || size == 8)) {
      EXPECT_TRUE(filler.empty());
      continue;
    }
    ASSERT_EQ(filler.size(), size);
    bytes stream;
    warc_deflate_stored(reinterpret_cast<const unsigned char *>(a.data()), a.size(), false, stream);
    stream.insert(stream.end(), filler.begin(), filler.end());
    warc_deflate_stored(reinterpret_cast<const unsigned char *>(b.data()), b.size(), true, stream);
    bytes back;
    ASSERT_TRUE(inflate_all(stream, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), a + b);
  }
}

// A reader sees every byte written, in order, up to end_readers, whatever
// the blocks and threads; the member is unchanged.
TEST(warc_deflater, readers_see_the_input_in_order)
{
  for (const size_case &c : size_cases) {
    SCOPED_TRACE(c.name);
    const bytes input = sample(c.size + 100);
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(workers);
      warc_deflater gz(9, c.block, workers);
      bytes deflated, seen_a, seen_b;
      ASSERT_TRUE(gz.begin([&deflated](const unsigned char *p, std::size_t n) {
        deflated.insert(deflated.end(), p, p + n);
        return true;
      }));
      for (bytes *seen : {&seen_a, &seen_b})
        ASSERT_TRUE(gz.add_reader([seen](const unsigned char *p, std::size_t n) {
          seen->insert(seen->end(), p, p + n);
        }));
      for (std::size_t at = 0; at < c.size; at += 10007)
        ASSERT_EQ(gz.write(input.data() + at, std::min<std::size_t>(10007, c.size - at)),
                  warc_deflate_status::ok);
      gz.end_readers();
      ASSERT_EQ(gz.write(input.data() + c.size, 100), warc_deflate_status::ok); // not seen
      EXPECT_FALSE(gz.add_reader([](const unsigned char *, std::size_t) {}));
      ASSERT_EQ(gz.finish(), warc_deflate_status::ok);
      const bytes want(input.begin(), input.begin() + static_cast<long>(c.size));
      EXPECT_TRUE(seen_a == want) << seen_a.size() << " bytes seen of " << want.size();
      EXPECT_TRUE(seen_b == want);
      bytes back;
      ASSERT_TRUE(inflate_all(deflated, back));
      EXPECT_TRUE(back == input);
    }
  }
}

} // namespace
