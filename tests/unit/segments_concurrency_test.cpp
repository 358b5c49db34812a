/*
 * Checks how the missing byte ranges of a download are shared out among workers and how they are
 * written down as text. A worker claims a range and gets its index, reserves bytes at a position
 * before writing them and commits them afterwards; releasing the index gives the rest to others.
 * The reserved part matters because an idle worker may take half of what another has not reserved
 * yet. The last test covers the journal, which keeps the missing ranges together with the length
 * and a validator.
 */
#include "segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using ranges = std::vector<segment_range>;

TEST(SegmentTable, SplitsTheMissingRangesIntoPieces)
{
  struct row {
    ranges missing;
    int pieces;
    ranges want;
  };
  // The sizes are built from the smallest piece m, so the rows hold whatever its value. Ranges are
  // half open: 4 * m bytes in 4 pieces give 0 to m, m to 2 * m and so on, with no byte in two
  // pieces.
  const wgint m = segment_split_min;
  const row rows[] = {
      {{{0, 4 * m}}, 4, {{0, m}, {m, 2 * m}, {2 * m, 3 * m}, {3 * m, 4 * m}}},
      {{{0, 3}}, 4, {{0, 3}}},                 // smaller than one piece
      {{{10, 10 + m}}, 1, {{10, 10 + m}}},     // one connection
      {{{0, m}, {5 * m, 6 * m}}, 2, {{0, m}, {5 * m, 6 * m}}}, // a journal's two holes
  };
  for (const row &r : rows) {
    segment_table t(r.missing, r.pieces, segment_steal_min);
    ranges got;
    std::size_t index = 0;
    // Asks more often than there are pieces. The surplus claims must come back empty, as an extra
    // range would make the result differ from the row.
    for (int who = 0; who < 16; ++who)
      if (std::optional<segment_range> c = t.claim(who, &index))
        got.push_back(*c);
    std::sort(got.begin(), got.end(),
              [](const segment_range &a, const segment_range &b) { return a.start < b.start; });
    EXPECT_EQ(got, r.want);
  }
}

TEST(SegmentTable, AnIdleWorkerTakesTheUpperHalfOfTheLargestRange)
{
  const wgint steal = 250;
  segment_table t({{0, 1000}}, 1, steal);
  std::size_t first = 0, second = 0;
  ASSERT_EQ(t.claim(0, &first), (segment_range{0, 1000}));
  // 200 bytes are being written: the half of what is not yet reserved.
  ASSERT_EQ(t.reserve(first, 0, 200), 200u);
  // 800 of the 1000 bytes are unreserved, from 200 on. Half of them is 400, so the second worker
  // gets 600 to 1000 and the first one's end drops to 600.
  ASSERT_EQ(t.claim(1, &second), (segment_range{600, 1000}));
  EXPECT_EQ(t.end_of(first), 600);
  t.commit(first, 0, 200);
  // The victim may write only up to its new end.
  EXPECT_EQ(t.reserve(first, 200, 1000), 400u);
  t.commit(first, 200, 400);
  EXPECT_EQ(t.missing(), (ranges{{600, 1000}}));
  // What is left is too small to split.
  std::size_t third = 0;
  // 400 bytes remain, and half of that is 200, below the steal limit of 250.
  EXPECT_FALSE(t.claim(2, &third));
}

TEST(SegmentTable, ARangeLeftByAFailedWorkerIsTakenFromWhereItStopped)
{
  segment_table t({{0, 1000}}, 1, segment_steal_min);
  std::size_t i = 0, j = 0;
  ASSERT_TRUE(t.claim(0, &i));
  ASSERT_EQ(t.reserve(i, 0, 300), 300u);
  t.commit(i, 0, 300);
  t.release(i);
  EXPECT_EQ(t.claim(1, &j), (segment_range{300, 1000}));
  // The range has a new owner but still counts as missing: bytes leave the count by commit, not by
  // claim.
  EXPECT_EQ(t.missing_bytes(), 700);
}

// Workers claiming, writing in small steps and stealing all at once: every
// byte is written exactly once and nothing is left missing.
TEST(SegmentTable, WorkersOnManyThreadsWriteEveryByteOnce)
{
  constexpr wgint size = 200000;
  segment_table t({{0, size}}, 4, 500);
  // One counter for each byte, atomic because two workers could meet on a byte if the table handed
  // it out twice.
  std::vector<std::atomic<int>> seen(size);
  std::vector<std::jthread> workers;
  for (int who = 0; who < 8; ++who)
    workers.emplace_back([&, who] {
      std::size_t index = 0;
      while (std::optional<segment_range> r = t.claim(who, &index)) {
        wgint pos = r->start;
        for (;;) {
          const std::size_t k = t.reserve(index, pos, 97);
          for (std::size_t n = 0; n < k; ++n)
            ++seen[static_cast<std::size_t>(pos) + n];
          t.commit(index, pos, k);
          pos += static_cast<wgint>(k);
          // Fewer than 97 bytes means the range ended here. The end is asked for again on each
          // round because another worker may have lowered it since the claim.
          if (k < 97 || pos >= t.end_of(index))
            break;
        }
      }
    });
  // Destroys the jthreads and so joins them before the results are read.
  workers.clear();
  EXPECT_TRUE(t.missing().empty());
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto &n) { return n == 1; }));
}

TEST(SegmentJournal, RoundTripsAndRefusesWhatCannotBeTrusted)
{
  // The validator holds a space and quotes, which the text form has to carry unchanged. The last
  // range ends exactly at the length, which is allowed.
  segment_journal j{5000, "etag \"abc\"", {{0, 10}, {100, 5000}}};
  std::optional<segment_journal> back = segment_journal_parse(segment_journal_format(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->length, 5000);
  EXPECT_EQ(back->validator, "etag \"abc\"");
  EXPECT_EQ(back->missing, j.missing);

  const std::string head = "kelm-segments 1\nlength 100\nvalidator x\n";
  for (const std::string &bad : {
           head + "missing 0 10\n",                   // cut short: no end line
           head + "missing 10 5\nend\n",              // reversed
           head + "missing 0 10\nmissing 5 20\nend\n", // overlapping
           head + "missing 0 101\nend\n",             // past the length
           head + "missing -1 5\nend\n",
           head + "missing 0 10\nend\nmore\n",
           std::string("kelm-segments 2\nlength 1\nvalidator x\nend\n"),
       })
    EXPECT_FALSE(segment_journal_parse(bad)) << bad;
  std::string many = "kelm-segments 1\nlength 100000\nvalidator x\n";
  // Runs up to and including the maximum, so there is one range too many. The ranges 0-1, 2-3, 4-5
  // are in order and apart, which leaves neither order nor overlap as a reason to refuse them.
  for (std::size_t i = 0; i <= segment_journal_max_ranges; ++i)
    many += "missing " + std::to_string(i * 2) + " " + std::to_string(i * 2 + 1) + "\n";
  EXPECT_FALSE(segment_journal_parse(many + "end\n"));
  EXPECT_EQ(segment_journal_name("dir/a.iso"), "dir/a.iso.kelm-segments");
}

} // namespace
