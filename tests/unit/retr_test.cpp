/*
 * Runs the body reader, the line and head readers, the proxy choice, the file helpers and the
 * whole retrieval driver against peers scripted inside the same process, and compares results,
 * files, logs and leftover bytes with tables. Low-level tests feed one end of a socket pair from a
 * thread, or put an in-memory transport over the descriptor; driver tests talk to a loopback
 * server that plays canned responses. Tests share the process-wide options, which the fixture
 * saves before a test and puts back after it. State outside the options, such as the progress
 * display, run counters, link registry and HTTP client, has to be reset by the test that changes
 * it.
 */
#include "retr.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "body.h"
#include "connect.h"
#include "convert.h"
#include "http.h"
#include "init.h"
#include "input-file.h"
#include "iri.h"
#include "log.h"
#include "spider.h"
#include "../tools/net_test_support.h"
#include "main.h"
#include "progress.h"
#include "ptimer.h"
#include "retry.h"
#include "runstate.h"
#include "url.h"

namespace {

using net_test::script_server;

// Resets the settings this file touches to a known state.
class RetrTest : public ::testing::Test {
protected:
  // The options are copied whole before anything is changed, so a test may set whichever it likes
  // without restoring it. A zero limit and time-out leave the reader unthrottled and waiting as
  // long as it takes; tests that need more set it themselves.
  void SetUp() override
  {
    saved_ = startup_options();
    startup_options().limitrate = 0;
    startup_options().readtimeout = 0;
    startup_options().showprogress = false;
    startup_options().reportspeed = false;
  }
  void TearDown() override { startup_options() = std::move(saved_); }

private:
  // Holds the options as they were before the test; TearDown moves them back, so it is good for
  // one restore only.
  options saved_;
};

struct file_deleter {
  void operator()(FILE *f) const
  {
    if (f)
      std::fclose(f);
  }
};
using file_ptr_t = std::unique_ptr<FILE, file_deleter>;

// Returns the whole stream from its start, whatever position it had, and leaves it at end of file.
// Null bytes survive, since the length comes from fread and not from a terminator.
std::string contents(FILE *f)
{
  // C wants a flush or a repositioning between writing and reading on one stream, and the flush
  // also pushes out data the code under test left buffered.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    s.append(buf, n);
  return s;
}

// The shared capture, with messages of every level shown.
class CapturedLog : public net_test::log_capture {
public:
  // Runs after the base has started capturing. It changes the shared options and does not restore
  // them, so it relies on the fixture's TearDown and belongs in tests built on RetrTest.
  CapturedLog()
  {
    startup_options().verbose = 1;
    startup_options().quiet = false;
  }
};

// One end for the code under test, the other fed by a thread that writes
// the scripted pieces (pausing after each as asked) and then closes, or with
// keep_open waits until the test is done; bodies larger than the socket
// buffer work too.
struct piece {
  std::string data;
  // Milliseconds to wait after this piece is written, before the next piece or the close; 0 means
  // no wait.
  int pause_ms;
};

class fed_socket {
public:
  // Shorthand for one piece without a pause, after which the far end closes, so the reader meets
  // end of stream right behind the data.
  explicit fed_socket(std::string data) : fed_socket(std::vector<piece>{{std::move(data), 0}}) {}
  // The object owns the reading end and the thread owns the writing one. Writing has to happen on
  // a thread, because a body larger than the socket buffer blocks the writer until the code under
  // test reads.
  fed_socket(std::vector<piece> pieces, bool keep_open = false)
  {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
      std::abort();
    reader_ = sv[0];
    writer_ = std::thread([fd = sv[1], pieces = std::move(pieces), keep_open] {
      for (const piece &p : pieces) {
        // A write may take only part of the data, so the loop goes on from off until the piece is
        // gone. An error ends this piece only; the loop over the pieces continues.
        size_t off = 0;
        while (off < p.data.size()) {
          ssize_t n = ::write(fd, p.data.data() + off, p.data.size() - off);
          if (n <= 0)
            break;
          off += static_cast<size_t>(n);
        }
        if (p.pause_ms)
          std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
      }
      if (keep_open) {
        // With the end kept open, this read blocks until the other side is closed and read returns
        // 0. Until then the code under test sees silence and no end of stream, which is what the
        // time-out cases need.
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
      }
      ::close(fd);
    });
  }
  // The reading end must be closed before the join: that wakes a writer that waits in read for
  // keep_open or is blocked in a full write. Joining first would wait for ever in those cases.
  ~fed_socket()
  {
    ::close(reader_);
    writer_.join();
  }
  // The descriptor stays owned by this object; callers must not close it for real.
  int fd() const { return reader_; }
  // Everything the code under test left unread.
  std::string rest()
  {
    // Reads up to end of stream, so it comes back only after the writer has closed. Calling it on
    // a socket made with keep_open would block.
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader_, buf, sizeof buf)) > 0)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }

private:
  int reader_;
  std::thread writer_;
};

// Makes repeatable text in which displaced data shows. Neighbours step by 7 letters, and each 251
// bytes add one more: index 0 gives 'a', 1 gives 'h', and 251 gives 'q' (1758 % 26 = 16) where the
// plain step would give 'p'. Being lower-case letters only, it never contains a line end that
// could pass for chunk framing.
std::string pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A marker in the result column, not a size to compare with: it means the result must be positive
// but its value is not fixed.
constexpr int any_size = 1 << 30;

// One body and what has to come of it. The table is used twice, without and with a copy stream, so
// the expectations must hold for both.
struct body_case {
  const char *name;
  std::string input; // what the peer sends before closing
  int flags;
  // Length the caller announces; -1 stands for unknown, as in chunked bodies and those that run to
  // the end of the stream.
  wgint length;
  // With body_skip_restart, the number of leading body bytes to read and count but not to write.
  wgint start;
  int expected_result;
  std::string expected_file;
  // Body bytes taken from the connection: skipped ones count, chunk framing does not. For
  // "abcdefgh" with start 3 this is 8 while the file gets the 5 bytes "defgh".
  wgint expected_read;
  std::string expected_rest; // left in the connection
};

// Every case gets its own connection and file. Most inputs end in "NEXT" or have a tail named in
// expected_rest, so reading one byte too many or too few is noticed as well as a wrong file.
TEST_F(RetrTest, ReadBodyTable)
{
  const std::string big = pattern(300000);
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  // The chunk sizes are hexadecimal: 493E0 is 300000. 10000000000000000 is 2^64 and no longer fits
  // 64 bits, FFFFFFFFFFFFFFFF would turn negative in a signed 64-bit number, and 7FFFFFFFFFFFFFFF
  // is the largest that fits, so it is accepted and the body then ends early after "abc". Where a
  // chunk holds more than announced, " world" is eaten as the rest of the line that should have
  // been empty, which leaves "0\r\n\r\n".
  const body_case cases[] = {
      {"exact_zero_reads_nothing", "NEXT", body_exact, 0, 0, 0, "", 0, "NEXT"},
      {"exact_stops_at_length", "helloNEXT", body_exact, 5, 0, 5, "hello", 5, "NEXT"},
      {"exact_short_body_is_a_shortfall", "abc", body_exact, 10, 0, 0, "abc", 3, ""},
      {"to_end_of_stream", "hello world", 0, -1, 0, 0, "hello world", 11, ""},
      {"skip_restart_counts_but_does_not_write", "abcdefgh", body_skip_restart, -1, 3, 0,
       "defgh", 8, ""},
      {"skip_restart_across_reads", big, body_exact | body_skip_restart, 300000, 10000,
       any_size, big.substr(10000), 300000, ""},
      {"large_exact_body", big + "NEXT", body_exact, 300000, 0,
       any_size, big, 300000, "NEXT"},
      {"chunked_simple", chunked_hello + "NEXT", body_chunked, -1, 0, 0, "hello", 5, "NEXT"},
      {"chunked_extension_ignored", "5;name=val\r\nhello\r\n0\r\n\r\nNEXT", body_chunked, -1, 0,
       0, "hello", 5, "NEXT"},
      {"chunked_several_and_upper_hex",
       "3\r\nabc\r\nA\r\n0123456789\r\n1\r\nz\r\n0\r\n\r\nNEXT", body_chunked, -1, 0, 0,
       "abc0123456789z", 14, "NEXT"},
      {"chunked_lf_only_lines", "5\nhello\n0\n\nNEXT", body_chunked, -1, 0, 0, "hello", 5,
       "NEXT"},
      {"chunked_trailers_are_consumed", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\nNEXT",
       body_chunked, -1, 0, 0, "hello", 5, "NEXT"},
      {"chunked_large_chunk", "493E0\r\n" + big + "\r\n0\r\n\r\nNEXT", body_chunked, -1, 0, 0,
       big, 300000, "NEXT"},
      {"chunked_skip_restart", "8\r\nabcdefgh\r\n0\r\n\r\n", body_chunked | body_skip_restart,
       -1, 6, 0, "gh", 8, ""},
      {"chunked_size_without_digits_is_an_error", "zz\r\nhello\r\n0\r\n\r\n", body_chunked, -1,
       0, -1, "", 0, "hello\r\n0\r\n\r\n"},
      {"chunked_empty_size_line_is_an_error", "\r\nhello", body_chunked, -1, 0, -1, "", 0,
       "hello"},
      {"chunked_negative_size", "-5\r\nhello\r\n0\r\n\r\n", body_chunked, -1, 0, -1, "", 0,
       "hello\r\n0\r\n\r\n"},
      {"chunked_size_overflow", "10000000000000000\r\nx", body_chunked, -1, 0, -1, "", 0, "x"},
      {"chunked_size_overflow_sign_bit", "FFFFFFFFFFFFFFFF\r\nx", body_chunked, -1, 0, -1, "",
       0, "x"},
      {"chunked_huge_size_truncated", "7FFFFFFFFFFFFFFF\r\nabc", body_chunked, -1, 0, -1,
       "abc", 3, ""},
      {"chunked_longer_than_announced", "5\r\nhello world\r\n0\r\n\r\n", body_chunked, -1, 0,
       -1, "hello", 5, "0\r\n\r\n"},
      {"chunked_truncated_in_data", "5\r\nhel", body_chunked, -1, 0, -1, "hel", 3, ""},
      {"chunked_truncated_before_last_chunk", "5\r\nhello\r\n", body_chunked, -1, 0, -1,
       "hello", 5, ""},
      {"chunked_truncated_trailer", "5\r\nhello\r\n0\r\nX-A: 1\r\n", body_chunked, -1, 0, -1,
       "hello", 5, ""},
      {"chunked_trailer_line_too_long", "0\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       body_chunked, -1, 0, -1, "", 0, ""},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    fed_socket sock(c.input);
    file_ptr_t out(std::tmpfile());
    wgint rd = 0, wr = 0;
    // Starts negative so that the later check for at least 0 shows the reader stored an elapsed
    // time, even for a failed or empty body.
    double secs = -1;
    // A result above 0 is the size of the last read of a body that reached its exact length; 0
    // means end of stream or the last chunk, and also an exact body that fell short. Broken
    // chunking gives -1.
    int res = net_test::read_body("f", sock.fd(), out.get(), c.length, c.start, &rd, &wr, &secs,
                           c.flags, nullptr);
    if (c.expected_result == any_size) {
      EXPECT_GT(res, 0); // the size of the last read depends on the socket
    } else {
      EXPECT_EQ(res, c.expected_result);
    }
    EXPECT_EQ(contents(out.get()), c.expected_file);
    EXPECT_EQ(rd, c.expected_read);
    // The expected file is exactly what was written, because the stream starts empty, so its size
    // doubles as the expected written count.
    EXPECT_EQ(wr, static_cast<wgint>(c.expected_file.size()));
    EXPECT_GE(secs, 0);
    // For this case the table does not state how much of the over-long trailer is consumed, so the
    // remainder goes unchecked.
    if (c.name != std::string("chunked_trailer_line_too_long")) {
      EXPECT_EQ(sock.rest(), c.expected_rest);
    }
  }
  // With a copy stream (the WARC record) the file is the same, and the copy
  // holds everything the body took from the connection, framing and
  // skipped bytes included.
  for (const body_case &c : cases) {
    // Failed bodies are left out: the table has no expectation for what their copy holds.
    if (c.expected_result < 0)
      continue;
    SCOPED_TRACE(std::string(c.name) + " with a copy");
    fed_socket sock(c.input);
    file_ptr_t out(std::tmpfile());
    file_ptr_t copy(std::tmpfile());
    wgint rd = 0, wr = 0;
    int res = net_test::read_body("f", sock.fd(), out.get(), c.length, c.start, &rd, &wr,
                                  nullptr, c.flags, copy.get());
    EXPECT_GE(res, 0);
    EXPECT_EQ(contents(out.get()), c.expected_file);
    EXPECT_EQ(wr, static_cast<wgint>(c.expected_file.size()));
    // The copy is the input less what stayed in the connection. For chunked_simple that is 19
    // bytes sent, minus the 4 of "NEXT", giving the 15 bytes of framing and "hello", although the
    // file holds only 5.
    EXPECT_EQ(contents(copy.get()), c.input.substr(0, c.input.size() - c.expected_rest.size()));
    EXPECT_EQ(sock.rest(), c.expected_rest);
  }
}

// A caller's bound stops the reading there and leaves the rest unread; a
// body that ends within the bound is not cut.
TEST_F(RetrTest, BodyLimitStopsTheReading)
{
  struct limit_case {
    const char *name;
    std::string input;
    int flags;
    wgint length;
    // Most body bytes the caller wants, counted after chunk decoding; -1 sets no bound.
    wgint limit;
    std::string expected_file;
    // True only if body data was left behind because of the bound. A body whose announced length
    // equals the bound is complete and so not cut.
    bool cut;
    std::string expected_rest;
  };
  // In the chunked case the bound of 7 takes the 5 bytes of the first chunk and 2 of the second,
  // giving "hello w"; the connection is then left in the middle of a chunk, with "orld" next.
  const limit_case cases[] = {
      {"unknown_length_cut", "hello world", 0, -1, 5, "hello", true, " world"},
      {"exact_length_cut", "hello world", body_exact, 11, 5, "hello", true, " world"},
      {"exact_length_at_the_bound", "helloNEXT", body_exact, 5, 5, "hello", false, "NEXT"},
      {"ends_within_the_bound", "abc", 0, -1, 10, "abc", false, ""},
      {"chunked_cut_inside_a_chunk", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", body_chunked,
       -1, 7, "hello w", true, "orld\r\n0\r\n\r\n"},
      {"no_bound", "hello world", 0, -1, -1, "hello world", false, ""},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.name);
    fed_socket sock(c.input);
    file_ptr_t out(std::tmpfile());
    // The request is filled in directly because the bound goes in through it, and the cut flag
    // comes back in its result.
    body_read_request req;
    req.fd = sock.fd();
    req.out = out.get();
    req.length = c.length;
    req.flags = c.flags;
    req.limit = c.limit;
    const body_read_result got = fd_read_body(req);
    // Stopping at the bound is no error; the flag below is the one sign of it.
    EXPECT_GE(got.status, 0);
    EXPECT_EQ(got.cut, c.cut);
    EXPECT_EQ(contents(out.get()), c.expected_file);
    EXPECT_EQ(sock.rest(), c.expected_rest);
  }
}

// Random bodies in random chunkings decode exactly; the same encodings cut
// short or with one byte changed never crash and never report more than
// they read.
TEST_F(RetrTest, ChunkedRoundTripAndDamage)
{
  // The fixed seed makes each run produce the same rounds, so the round number in a failure's
  // trace is enough to find it again.
  std::mt19937 rng(20261220);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Up to 2999 bytes, and possibly none; then the loop below adds no chunk and the wire holds
    // the last chunk alone.
    std::string body = pattern(rng() % 3000);
    std::string wire;
    for (size_t off = 0; off < body.size();) {
      // Between 1 and 700 bytes, cut to what remains. It can never be 0, which matters because a
      // chunk of size 0 would end the body early.
      size_t n = std::min<size_t>(1 + rng() % 700, body.size() - off);
      char size_line[32];
      // The two formats mix lower-case and upper-case hex digits, and chunks with and without an
      // extension, within one body.
      std::snprintf(size_line, sizeof size_line, (rng() % 2) ? "%zx\r\n" : "%zX;e=1\r\n", n);
      wire += size_line + body.substr(off, n) + "\r\n";
      off += n;
    }
    wire += (rng() % 2) ? "0\r\n\r\n" : "0\r\nT: x\r\n\r\n";

    // Either cut to a shorter length, possibly 0, or given one random byte, which may happen to
    // equal the old one. The wire always has at least the 5 bytes of the last chunk, so the modulo
    // never divides by zero.
    std::string damaged = wire;
    if (rng() % 2)
      damaged.resize(rng() % wire.size());
    else
      damaged[rng() % wire.size()] = static_cast<char>(rng() % 256);

    for (const std::string *input : {&wire, &damaged}) {
      // "NEXT" follows the damaged input too, so a decoder that lost its place reads on into it
      // before it meets the end of the stream.
      fed_socket sock(*input + "NEXT");
      file_ptr_t out(std::tmpfile());
      wgint rd = 0, wr = 0;
      int res = net_test::read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, nullptr, body_chunked,
                             nullptr);
      // A damaged body may still decode, so both codes are allowed, but not the ones for local
      // write failures. Nothing is skipped here, so the two counts must agree even after an error.
      EXPECT_TRUE(res == 0 || res == -1) << res;
      EXPECT_EQ(rd, wr);
      // The address tells which input this is; only the intact one has a known body and remainder.
      if (input == &wire) {
        EXPECT_EQ(res, 0);
        EXPECT_EQ(contents(out.get()), body);
        EXPECT_EQ(sock.rest(), "NEXT");
      }
    }
  }
}

TEST_F(RetrTest, ChunkFramingGoesToTheCopyStream)
{
  // Has an extension and a trailer line, the parts of the framing that leave no trace in the
  // decoded file. The file gets 8 bytes while the copy must match this string byte for byte.
  const std::string input = "5\r\nhello\r\n3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n";
  fed_socket sock(input + "NEXT");
  file_ptr_t out(std::tmpfile()), copy(std::tmpfile());
  wgint rd = 0, wr = 0;
  int res = net_test::read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, nullptr, body_chunked,
                         copy.get());
  EXPECT_EQ(res, 0);
  EXPECT_EQ(contents(out.get()), "helloabc");
  EXPECT_EQ(contents(copy.get()), input);
  EXPECT_EQ(sock.rest(), "NEXT");
}

// The copy of a saved document that the crawler scans instead of the file:
// there only when the retrieval was given one, for a file opened empty and
// closed after a whole body that fitted the copy's bound, and only under
// that file's name.
struct saved_copy_case {
  // The file is always written as "f"; looked_up is the name the copy is asked for afterwards.
  const char *name;
  bool asked;        // the file is opened on the copy, which the body request carries
  std::size_t bound; // the copy's
  bool empty;        // the file starts empty
  std::string input;
  int flags;
  bool complete;     // the file was closed after the whole body
  const char *looked_up;
  // Points at one of the strings local to the test, which outlive the table.
  const std::string *expected; // null: no copy
};

// Follows the order a retrieval uses: open the copy on the file, read the body through it, close
// it saying whether the body was whole, and only then ask for it by name.
TEST_F(RetrTest, SavedCopyTable)
{
  const std::string hello = "hello";
  const std::string decoded = "helloabc";
  const std::string chunked = "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
  // One body of exactly the largest allowed size and one a byte longer, to check that the bound
  // itself is still included.
  const std::string fits = pattern(saved_copy_max);
  const std::string too_big = pattern(saved_copy_max + 1);
  // Wraps the data as a single chunk plus the last chunk. The framing makes the wire longer than
  // the data, so the case at the bound also shows that decoded bytes are what counts.
  const auto as_chunk = [](const std::string &data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n0\r\n\r\n";
  };
  constexpr std::size_t max = saved_copy_max;
  // "hello" is 5 bytes: a bound of 5 keeps the copy and a bound of 4 loses it. A lost copy is not
  // a failed download, since the body is read with a result of at least 0 in those cases too.
  const saved_copy_case cases[] = {
      {"whole_body", true, max, true, hello, 0, true, "f", &hello},
      {"chunked_body_decoded", true, max, true, chunked, body_chunked, true, "f", &decoded},
      {"at_the_bound", true, max, true, as_chunk(fits), body_chunked, true, "f", &fits},
      {"past_the_bound", true, max, true, as_chunk(too_big), body_chunked, true, "f", nullptr},
      {"at_a_bound_of_its_own", true, 5, true, hello, 0, true, "f", &hello},
      {"past_a_bound_of_its_own", true, 4, true, hello, 0, true, "f", nullptr},
      {"not_asked", false, max, true, hello, 0, true, "f", nullptr},
      {"file_continued", true, max, false, hello, 0, true, "f", nullptr},
      {"body_incomplete", true, max, true, hello, 0, false, "f", nullptr},
      {"another_name", true, max, true, hello, 0, true, "g", nullptr},
  };
  for (const saved_copy_case &c : cases) {
    SCOPED_TRACE(c.name);
    saved_copy copy(c.bound);
    // Null when no copy was asked for. The object still exists, so looking it up below must find
    // nothing in it.
    saved_copy *given = c.asked ? &copy : nullptr;
    fed_socket sock(c.input);
    file_ptr_t out(std::tmpfile());
    if (given)
      given->open(out.get(), "f", c.empty);
    wgint rd = 0, wr = 0;
    EXPECT_GE(net_test::read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, nullptr, c.flags,
                                  nullptr, given),
              0);
    if (given)
      given->close(out.get(), c.complete);
    // Null stands for no copy, whichever of the conditions was missing.
    const std::string *got = copy.of(c.looked_up);
    if (c.expected) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.expected);
      EXPECT_EQ(contents(out.get()), *c.expected); // the copy is what the file holds
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

// A page's copy is untouched by a retrieval made while it is open (the
// robots file of a redirection's host): that one writes its own copy or none.
TEST_F(RetrTest, SavedCopyKeptAcrossNestedRetrievals)
{
  // The page's copy stays open from here until both nested rounds are over, with one write before
  // them and one after. State shared between copies would mix the robots text into the page or end
  // its copy early.
  saved_copy page;
  file_ptr_t f(std::tmpfile());
  page.open(f.get(), "page", true);
  wgint skip = 0, written = 0;
  ASSERT_EQ(write_data(f.get(), nullptr, "<a>", 3, &skip, &written, &page), 0);
  for (const bool with_copy : {false, true}) {
    std::optional<saved_copy> robots_copy;
    if (with_copy)
      robots_copy.emplace();
    // Null in the first round, so the nested write goes to its file without a copy of its own.
    saved_copy *own = robots_copy ? &*robots_copy : nullptr;
    file_ptr_t robots(std::tmpfile());
    if (own)
      own->open(robots.get(), "robots.txt", true);
    wgint rskip = 0, rwritten = 0;
    ASSERT_EQ(write_data(robots.get(), nullptr, "User-agent: *", 13, &rskip, &rwritten, own), 0);
    if (own) {
      own->close(robots.get(), true);
      ASSERT_NE(own->of("robots.txt"), nullptr);
      EXPECT_EQ(*own->of("robots.txt"), "User-agent: *");
    }
  }
  // The same skip and written counters carry on from the first write, as within one body; the two
  // writes must join up to "<a></a>".
  ASSERT_EQ(write_data(f.get(), nullptr, "</a>", 4, &skip, &written, &page), 0);
  page.close(f.get(), true);
  ASSERT_NE(page.of("page"), nullptr);
  EXPECT_EQ(*page.of("page"), "<a></a>");
  EXPECT_EQ(page.of("robots.txt"), nullptr);
}

TEST_F(RetrTest, CountsAddToTheCallersTotals)
{
  // The counters start at 100 and 50 to show that the reader adds to them. Six bytes are read and
  // the first 2 skipped: 100 + 6 = 106 and 50 + 4 = 54.
  fed_socket sock("abcdef");
  file_ptr_t out(std::tmpfile());
  wgint rd = 100, wr = 50;
  int res = net_test::read_body("f", sock.fd(), out.get(), 6, 2, &rd, &wr, nullptr,
                         body_exact | body_skip_restart, nullptr);
  EXPECT_EQ(res, 6);
  EXPECT_EQ(rd, 106);
  EXPECT_EQ(wr, 54);
}

TEST_F(RetrTest, NoOutputStreamStillReadsTheBody)
{
  // Without a stream the bytes still have to leave the connection and be counted, or the next
  // response would start with them. The written count stays 0.
  fed_socket sock("helloNEXT");
  wgint rd = 0, wr = 0;
  EXPECT_EQ(net_test::read_body("f", sock.fd(), nullptr, 5, 0, &rd, &wr, nullptr, body_exact, nullptr),
            5);
  EXPECT_EQ(rd, 5);
  EXPECT_EQ(wr, 0);
  EXPECT_EQ(sock.rest(), "NEXT");
}

struct write_failure_case {
  const char *name;
  bool fail_file; // else the copy stream fails
  int flags;
  std::string input;
  // -2 stands for a failed write to the file and -3 for one to the copy; both differ from the -1
  // of a failed read.
  int expected;
};

// A full disk is a local failure: it must not be reported as a network one.
TEST_F(RetrTest, LocalWriteFailureKeepsItsCode)
{
  const write_failure_case cases[] = {
      {"file_to_end", true, 0, pattern(100000), -2},
      {"file_exact", true, body_exact, pattern(1000), -2},
      {"file_chunked", true, body_chunked, "5\r\nhello\r\n0\r\n\r\n", -2},
      {"copy_to_end", false, 0, pattern(1000), -3},
      {"copy_chunked", false, body_chunked, "5\r\nhello\r\n0\r\n\r\n", -3},
  };
  for (const write_failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    fed_socket sock(c.input);
    // Every write to this device fails with a full disk. The stream buffers, though, so a body of
    // 5 bytes fails only when it is flushed: the reader has to flush before it can report success.
    file_ptr_t full(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    file_ptr_t ok(std::tmpfile());
    wgint rd = 0, wr = 0;
    // One stream is broken at a time. When the copy is the broken one the file is an ordinary
    // temporary file, so the code returned must name the stream that failed.
    int res = net_test::read_body("f", sock.fd(), c.fail_file ? full.get() : ok.get(),
                           static_cast<wgint>(c.input.size()), 0, &rd, &wr, nullptr, c.flags,
                           c.fail_file ? nullptr : full.get());
    EXPECT_EQ(res, c.expected);
    EXPECT_GT(rd, 0); // partial counts are still reported
  }
}

TEST_F(RetrTest, RateLimitSlowsTheBody)
{
  // 12000 bytes at 4000 B/s: the limiter must hold the body back for well
  // over a second; only a loose lower bound is checked.
  startup_options().limitrate = 4000;
  fed_socket sock(pattern(12000));
  file_ptr_t out(std::tmpfile());
  wgint rd = 0, wr = 0;
  // Measured by the reader itself. At the full rate the body takes 12000 / 4000 = 3 seconds, well
  // above the bound checked, so a busy machine or a coarse limiter does not fail the test.
  double secs = 0;
  EXPECT_EQ(net_test::read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, &secs, 0, nullptr), 0);
  EXPECT_EQ(rd, 12000);
  EXPECT_GE(secs, 1.0);
}

// Records the largest read the body reader asks the transport for.
int largest_read = 0;
// Notes the size of the buffer offered, not the number of bytes received, then reads from the real
// descriptor.
int recording_read(int fd, char *buf, int bufsize, void *)
{
  largest_read = std::max(largest_read, bufsize);
  return static_cast<int>(::read(fd, buf, static_cast<size_t>(bufsize)));
}
// A close hook that closes nothing: fd_close then only drops the transport, and the descriptor is
// left for fed_socket's destructor. A real close here would make that a second close of the same
// number.
void leave_open(int, void *) {}
const transport recording_transport = {recording_read, nullptr, nullptr, nullptr, nullptr,
                                       leave_open, nullptr};

TEST_F(RetrTest, ReadSizeFollowsLimitAndDisplay)
{
  // max_read is the exact size of the largest request expected, not an upper bound.
  struct size_case {
    const char *name;
    wgint limitrate;
    const char *progress; // null: no display
    int max_read;
  };
  // A rate limit asks for its own value when that is small, 3000, and for 8192 when it is larger,
  // 100000. The dot display sets the request to 51200 by default, and without a limit or display
  // it is 256 * 1024 = 262144, which the giga style does not exceed.
  const size_case cases[] = {
      {"limit_below_buffer", 3000, nullptr, 3000},
      {"limit_above_small_buffer", 100000, nullptr, 8192},
      {"dot_rows", 0, "dot:default", 51200},
      {"dot_rows_larger_than_buffer", 0, "dot:giga", 256 * 1024},
      {"no_limit_no_display", 0, nullptr, 256 * 1024},
  };
  CapturedLog log;
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.name);
    startup_options().limitrate = c.limitrate;
    startup_options().showprogress = c.progress != nullptr;
    if (c.progress)
      set_progress_implementation(c.progress);
    // Smaller than most of the requests expected, which is fine because the request size is
    // recorded whatever arrives.
    fed_socket sock(pattern(4000));
    // Has to come after the socket exists and before the read; the record is then zeroed, as it is
    // shared by all cases.
    fd_register_transport(sock.fd(), &recording_transport, nullptr);
    largest_read = 0;
    file_ptr_t out(std::tmpfile());
    wgint rd = 0, wr = 0;
    int res = net_test::read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, nullptr, 0, nullptr);
    fd_close(sock.fd()); // forgets the transport; the socket stays open
    EXPECT_EQ(res, 0);
    EXPECT_EQ(rd, 4000);
    EXPECT_EQ(largest_read, c.max_read);
  }
  // The chosen display is kept outside the options, so the fixture would not put it back for later
  // tests.
  set_progress_implementation("dot:default");
}

// ---- Lines and hunks

TEST_F(RetrTest, ReadLineTable)
{
  struct line_case {
    const char *name;
    std::string input;
    bool ok;
    std::string line;
    std::string rest;
    // Expected errno when no line comes back: 0 for a plain end of stream, ENOMEM for a line past
    // the bound.
    int err;
  };
  // With its line feed this makes 4095 characters, the most a line may have. One more fails, and
  // by then 4095 characters have been consumed: the next case leaves just the "\n", and 20000
  // characters leave 15905.
  const std::string longest(4094, 'x');
  const line_case cases[] = {
      {"crlf_line_leaves_the_rest", "220 ready\r\nMORE", true, "220 ready\r\n", "MORE", 0},
      {"lf_line", "a\nb\n", true, "a\n", "b\n", 0},
      {"last_line_without_lf", "tail", true, "tail", "", 0},
      {"end_of_stream_first", "", false, "", "", 0},
      {"longest_line_fits", longest + "\nR", true, longest + "\n", "R", 0},
      {"line_too_long", std::string(4095, 'y') + "\n", false, "", "\n", ENOMEM},
      {"very_long_line", std::string(20000, 'z'), false, "", std::string(20000 - 4095, 'z'),
       ENOMEM},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.name);
    fed_socket sock(c.input);
    // An unlikely value, so that finding 0 after an end of stream proves the reader cleared errno
    // and did not merely leave it alone.
    errno = 12345;
    std::optional<std::string> line = fd_read_line(sock.fd());
    // Stops the test on a mismatch, because the line is dereferenced below.
    ASSERT_EQ(line.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*line, c.line);
    else
      EXPECT_EQ(errno, c.err);
    EXPECT_EQ(sock.rest(), c.rest);
  }
}

// The terminator search that fd_read_hunk calls on data it has peeked at. It returns the position
// just past the blank line, so the blank line belongs to the head and what follows stays unread,
// or null to ask for more. If "\r\n\r" came earlier and "\n" is new, looking back three bytes
// still finds the end.
const char *head_end(const char *start, const char *peeked, int peeklen)
{
  // The end may straddle earlier data: look back up to three bytes.
  const char *from = std::max(start, peeked - 3);
  // A view with an explicit length is used because the peeked data has no terminating null.
  std::string_view s(from, static_cast<size_t>(peeked + peeklen - from));
  size_t p = s.find("\r\n\r\n");
  return p == std::string_view::npos ? nullptr : from + p + 4;
}

TEST_F(RetrTest, ReadHunkStopsAtTerminatorAndBound)
{
  {
    fed_socket sock("HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY");
    // The head is 25 bytes, well past the 4 given as the starting size and below the bound of
    // 1000, so it must be found after the first few bytes were not enough.
    std::optional<std::string> head = fd_read_hunk(sock.fd(), head_end, 4, 1000);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    EXPECT_EQ(sock.rest(), "BODY");
  }
  {
    // The terminator comes only after 300 bytes, beyond the bound of 256, so the hunk is given up
    // with ENOMEM instead of growing further.
    fed_socket sock(std::string(300, 'h') + "\r\n\r\n");
    errno = 0;
    EXPECT_FALSE(fd_read_hunk(sock.fd(), head_end, 16, 256));
    EXPECT_EQ(errno, ENOMEM);
  }
}

// ---- Rates

TEST_F(RetrTest, RateTextTable)
{
  struct rate_case {
    wgint bytes;
    double secs;
    bool bits;
    const char *text;
  };
  // Bytes are scaled by 1024 and bits by 1000: 1536 bytes make 1.50 KB/s, while 1000 bytes are
  // 8000 bits and so 8.00 Kb/s. Scaled values keep three digits, as in 5.00, 10.0 and 100; an
  // unscaled rate has no decimals.
  const rate_case cases[] = {
      {1536, 1, false, "1.50 KB/s"},
      {102400, 1, false, "100 KB/s"},
      {1000, 1, true, "8.00 Kb/s"},
      {500, 1, false, "500 B/s"},
      {10240, 1, false, "10.0 KB/s"},
      {5 * 1024 * 1024, 1, false, "5.00 MB/s"},
      {3LL * 1024 * 1024 * 1024, 1, false, "3.00 GB/s"},
      {4096, 2, false, "2.00 KB/s"},
      {125000000, 1, true, "1.00 Gb/s"},
  };
  for (const rate_case &c : cases) {
    startup_options().reportspeed = c.bits;
    EXPECT_STREQ(retr_rate(c.bytes, c.secs), c.text) << c.bytes;
  }
  // Starts at -1 to show that the unit is set even when no bytes came in no time, which must give
  // 0 and not a division by zero.
  int unit = -1;
  double r = calc_rate(0, 0, &unit);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(unit, 0);
}

// ---- Proxies

struct env_guard {
  // Clears all three proxy variables before setting those given, so settings of the machine
  // running the tests cannot change a result. The strings need not outlive the call, as setenv
  // copies them.
  explicit env_guard(std::vector<std::pair<const char *, const char *>> vars)
  {
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"})
      unsetenv(name);
    for (auto &[name, value] : vars)
      setenv(name, value, 1);
  }
  // Leaves the variables unset, including those a test set by itself after the guard was made.
  ~env_guard()
  {
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"})
      unsetenv(name);
  }
};

TEST_F(RetrTest, ProxyChoiceTable)
{
  struct proxy_case {
    const char *name;
    const char *url;
    bool useproxy;
    // An unset value and an empty one differ: unset falls back to the environment, while an empty
    // string means no proxy even if the environment names one.
    opt_string httpproxy;
    opt_string httpsproxy;
    std::vector<std::pair<const char *, const char *>> env;
    std::vector<std::string> noproxy;
    std::optional<std::string> expected;
  };
  const proxy_case cases[] = {
      {"off", "http://h/", false, "http://p:1/", {}, {}, {}, std::nullopt},
      {"setting", "http://h/", true, "http://p:1/", {}, {}, {}, "http://p:1/"},
      {"setting_shorthand", "http://h/", true, "p:3128", {}, {}, {}, "http://p:3128"},
      {"env", "http://h/", true, std::nullopt, {}, {{"http_proxy", "http://e:2/"}}, {},
       "http://e:2/"},
      {"setting_beats_env", "http://h/", true, "http://p:1/", {}, {{"http_proxy", "http://e/"}},
       {}, "http://p:1/"},
      {"empty_setting_means_none", "http://h/", true, "", {}, {{"http_proxy", "http://e/"}},
       {}, std::nullopt},
      {"empty_env_means_none", "http://h/", true, std::nullopt, {}, {{"http_proxy", ""}}, {},
       std::nullopt},
      {"https_uses_its_own", "https://h/", true, "http://p:1/", std::nullopt,
       {{"https_proxy", "http://s:3/"}}, {}, "http://s:3/"},
      {"https_none", "https://h/", true, "http://p:1/", std::nullopt, {}, {}, std::nullopt},
      {"ftp_env", "ftp://h/f", true, std::nullopt, {}, {{"ftp_proxy", "http://f:4/"}}, {},
       "http://f:4/"},
      {"noproxy_domain", "http://www.example.com/", true, "http://p:1/", {}, {},
       {".example.com"}, std::nullopt},
      {"noproxy_other_domain", "http://www.example.org/", true, "http://p:1/", {}, {},
       {".example.com"}, "http://p:1/"},
      {"noproxy_is_a_plain_suffix", "http://example.com/", true, "http://p:1/", {}, {},
       {".example.com"}, "http://p:1/"},
      {"noproxy_case_blind", "http://WWW.Example.COM/", true, "http://p:1/", {}, {},
       {"example.com"}, std::nullopt},
  };
  for (const proxy_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in every round, so a variable from one case is gone before the next.
    env_guard env(c.env);
    startup_options().useproxy = c.useproxy;
    startup_options().httpproxy = c.httpproxy;
    startup_options().httpsproxy = c.httpsproxy;
    // The table has no column for this setting; clearing it makes the FTP case depend on the
    // environment alone.
    startup_options().ftpproxy.reset();
    startup_options().noproxy = c.noproxy;
    std::unique_ptr<url> u = url_parse(c.url, nullptr, true).url;
    ASSERT_TRUE(u);
    EXPECT_EQ(getproxy(u.get()), c.expected);
    // The yes-or-no question must agree with the actual choice for every case, since callers may
    // ask either.
    EXPECT_EQ(url_uses_proxy(u.get()), c.expected.has_value());
  }
  EXPECT_FALSE(url_uses_proxy(nullptr));
}

TEST(NoProxyMatch, Table)
{
  struct match_case {
    const char *host;
    std::vector<std::string> list;
    bool expected;
  };
  // The comparison is a plain suffix test without regard to case or to label borders: "com"
  // matches "telecom", and ".example.com" does not match "example.com" because of the dot. An
  // empty entry matches nothing, although an empty string is formally a suffix of any host.
  const match_case cases[] = {
      {"host.a", {"ost.a"}, true},
      {"www.example.com", {"foo.org", "example.com"}, true},
      {"example.com", {".example.com"}, false},
      {"telecom", {"com"}, true},
      {"anything", {}, false},
      {"anything", {""}, false},
      {"localhost", {"LOCALHOST"}, true},
  };
  for (const match_case &c : cases)
    EXPECT_EQ(no_proxy_match(c.host, c.list), c.expected) << c.host;
}

// ---- Driver failures that need no server


TEST_F(RetrTest, DriverRefusesBadProxiesAndKeepsBodySettings)
{
  struct driver_case {
    const char *name;
    const char *url;
    const char *proxy_setting; // for the URL's scheme
    result_code expected;
    // Text the log must contain. The one for a proxy that cannot be parsed ends at the colon, so
    // the parser's own reason is not pinned down.
    const char *message;
  };
  // An FTP URL goes to the FTP client, here refused by a closed port.
  const std::string refused_ftp =
      "ftp://127.0.0.1:" + std::to_string(net_test::closed_port(AF_INET)) + "/f";
  // The FTP case points into refused_ftp, which therefore has to outlive the table. The first two
  // cases fail on the proxy URL itself, before host "h" would need to be found.
  const driver_case cases[] = {
      {"ftp_proxy_for_http", "http://h/x", "ftp://p/", RC_PROXY_INVALID,
       "Error in proxy URL ftp://p/: Must be HTTP.\n"},
      {"unparsable_proxy", "http://h/x", "http://p:99999999/", RC_PROXY_INVALID,
       "Error parsing proxy URL http://p:99999999/: "},
      {"ftp_connection_refused", refused_ftp.c_str(), nullptr, RC_CONNECT_FATAL,
       "failed: Connection refused."},
  };
  for (const driver_case &c : cases) {
    SCOPED_TRACE(c.name);
    env_guard env({});
    CapturedLog log;
    startup_options().useproxy = true;
    startup_options().noproxy.clear();
    startup_options().httpproxy.reset();
    startup_options().ftpproxy.reset();
    if (c.proxy_setting)
      startup_options().httpproxy = c.proxy_setting;
    // Set in every round so that the checks at the end show a failed retrieval gives the method
    // and body back unchanged.
    startup_options().method = "POST";
    startup_options().bodydata = "a=b";
    startup_options().bodyfile.reset();
    std::unique_ptr<url> u = url_parse(c.url, nullptr, true).url;
    ASSERT_TRUE(u);
    std::unique_ptr<iri> i = std::make_unique<iri>();
    // The URL, text and charset are only lent to the call and stay owned here until the round
    // ends.
    const retrieval_result r = retrieve({.u = u.get(), .given_text = c.url, .charset = i.get()});
    EXPECT_EQ(r.status, c.expected);
    EXPECT_FALSE(r.file);
    EXPECT_FALSE(r.final_url);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    EXPECT_EQ(startup_options().method, "POST");
    EXPECT_EQ(startup_options().bodydata, "a=b");
  }
}

// ---- Small helpers

TEST_F(RetrTest, PrintwhatTable)
{
  CapturedLog log;
  // The arguments are the attempt just made and the number allowed: after 1 of 3 another follows,
  // after 3 of 3 none does.
  printwhat(1, 3);
  printwhat(3, 3);
  EXPECT_EQ(log.text(), "Retrying.\n\nGiving up.\n\n");
}

TEST_F(RetrTest, RotateBackupsShiftsNumberedCopies)
{
  namespace fs = std::filesystem;
  // The process id keeps test runs that happen at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("retr-backups-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the file is renamed or read.
  auto write = [](const fs::path &p, const char *text) { std::ofstream(p) << text; };
  auto read = [](const fs::path &p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
  };
  fs::path x = dir / "x";
  write(x, "new");
  write(dir / "x.1", "one");
  write(dir / "x.2", "two");
  write(dir / "x.3", "three");
  // With 3 copies allowed the oldest, "three", is dropped and the others move up by one: x.2 to
  // x.3, x.1 to x.2 and x to x.1. The shift has to start at the highest number, or each move would
  // overwrite the next copy.
  startup_options().backups = 3;
  rotate_backups(x.c_str());
  EXPECT_FALSE(fs::exists(x));
  EXPECT_EQ(read(dir / "x.1"), "new");
  EXPECT_EQ(read(dir / "x.2"), "one");
  EXPECT_EQ(read(dir / "x.3"), "two");
  EXPECT_FALSE(fs::exists(dir / "x.4"));

  // A directory is never rotated.
  fs::create_directories(dir / "d");
  rotate_backups((dir / "d").c_str());
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  EXPECT_FALSE(fs::exists(dir / "d.1"));
  fs::remove_all(dir);
}

TEST_F(RetrTest, SetLocalFileTable)
{
  struct local_case {
    opt_string outputdocument;
    bool regular;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // Without an output document the default name replaces the old one; a regular output document
  // gives its own name; output that is not a regular file leaves the name as it was.
  const local_case cases[] = {
      {std::nullopt, false, "old", "default"},
      {"out.html", true, "old", "out.html"},
      {"-", false, "old", "old"},
  };
  // This flag belongs to the run and not to the options, so the test must put it back itself.
  bool saved_regular = current_run().output_stream_regular;
  for (const local_case &c : cases) {
    startup_options().outputdocument = c.outputdocument;
    current_run().output_stream_regular = c.regular;
    std::optional<std::string> f = c.before;
    set_local_file(&f, "default");
    EXPECT_EQ(f, c.after);
  }
  current_run().output_stream_regular = saved_regular;
}

// A fresh directory (removed by the caller) holding the file name with text.
std::filesystem::path dir_with_file(const std::string &tag, const char *name, const char *text)
{
  namespace fs = std::filesystem;
  // The tag keeps the directories of different tests apart, the process id those of different
  // runs.
  fs::path dir = fs::temp_directory_path() / (tag + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / name) << text;
  return dir;
}

TEST_F(RetrTest, RestartOffsetTable)
{
  namespace fs = std::filesystem;
  // The file is 5 bytes long, which is where the offset 5 in the table comes from.
  const fs::path dir = dir_with_file("retr-restart", "partial", "12345");
  const std::string partial = (dir / "partial").string();
  const std::string missing = (dir / "missing").string();
  const std::string directory = dir.string();
  struct restart_case {
    const char *name;
    wgint startpos;
    bool alwaysrest;
    // By position: the attempt number, the bytes received by earlier attempts, the local file name
    // (which may be null) and whether a full download is forced.
    restart_request request;
    wgint offset;
  };
  // A forced full download looks only at what this run received, so 0 and then 3. Otherwise a
  // start position wins over the file size, until more has come in: 100 on a retry with nothing
  // received, 130 once that was reached. Continuing takes the size on disk, 5, even if 9 bytes
  // were counted, and falls back to the count when the name is not a regular file.
  const restart_case cases[] = {
      {"first_attempt", -1, false, {1, 0, &partial, false}, 0},
      {"later_attempt_continues", -1, false, {2, 7, &partial, false}, 7},
      {"continue_takes_file_size", -1, true, {1, 0, &partial, false}, 5},
      {"continue_on_later_attempt_too", -1, true, {3, 9, &partial, false}, 5},
      {"continue_without_file", -1, true, {1, 0, &missing, false}, 0},
      {"continue_not_a_regular_file", -1, true, {2, 4, &directory, false}, 4},
      {"continue_without_name", -1, true, {1, 0, nullptr, false}, 0},
      {"startpos_first", 100, true, {1, 0, &partial, false}, 100},
      {"startpos_later_nothing_received", 100, false, {2, 0, &partial, false}, 100},
      {"startpos_later_received", 100, false, {2, 130, &partial, false}, 130},
      {"force_full_ignores_file", 100, true, {1, 0, &partial, true}, 0},
      {"force_full_later", -1, true, {2, 3, &partial, true}, 3},
  };
  for (const restart_case &c : cases) {
    SCOPED_TRACE(c.name);
    startup_options().startpos = c.startpos;
    startup_options().alwaysrest = c.alwaysrest;
    EXPECT_EQ(retry_restart_offset(c.request), c.offset);
  }
  fs::remove_all(dir);
}

TEST(TimestampCompare, Table)
{
  struct compare_case {
    std::time_t local_time;
    wgint local_size;
    std::time_t remote_time;
    wgint remote_size;
    bool remote_newer;
    bool same_size;
  };
  // The remote file counts as newer only if its time is strictly later; equal times do not. The
  // two answers are independent, so the last case has a newer and different file at once.
  const compare_case cases[] = {
      {100, 5, 100, 5, false, true},   // same time and size: current
      {200, 5, 100, 5, false, true},   // local newer
      {100, 5, 100, -1, false, true},  // no remote size: counts as the same
      {100, 5, 100, 6, false, false},  // sizes differ
      {100, 5, 101, 5, true, true},    // remote newer
      {100, 5, 101, 9, true, false},
  };
  for (const compare_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.local_time << "/" << c.local_size << " vs "
                                    << c.remote_time << "/" << c.remote_size);
    timestamp_comparison r = timestamp_compare(c.local_time, c.local_size, c.remote_time,
                                               c.remote_size);
    EXPECT_EQ(r.remote_newer, c.remote_newer);
    EXPECT_EQ(r.same_size, c.same_size);
    EXPECT_EQ(r.current(), !c.remote_newer && c.same_size);
  }
}

TEST_F(RetrTest, DownloadedFileGetsTheServerTime)
{
  namespace fs = std::filesystem;
  const fs::path dir = dir_with_file("retr-touch", "f", "x");
  const std::string name = (dir / "f").string();
  // Asks the file system each time, because what matters is the time on disk and not what the
  // setter was told.
  auto mtime = [&] {
    struct stat st {};
    EXPECT_EQ(stat(name.c_str(), &st), 0);
    return st.st_mtime;
  };
  startup_options().outputdocument.reset();
  // A moment far in the past, so it cannot be mistaken for the time the file got when it was
  // created a moment ago.
  set_downloaded_file_time(&name, 1000000000);
  EXPECT_EQ(mtime(), 1000000000);
  set_downloaded_file_time(&name, -1); // no time known: left alone
  EXPECT_EQ(mtime(), 1000000000);
  // Standard output as the output document has no time to set.
  startup_options().outputdocument = "-";
  set_downloaded_file_time(&name, 1200000000);
  EXPECT_EQ(mtime(), 1000000000);
  startup_options().outputdocument.reset();
  fs::remove_all(dir);
}

TEST_F(RetrTest, SavedFileLineTable)
{
  struct saved_case {
    opt_string outputdocument;
    wgint bytes;
    wgint expected;
    const char *line;
  };
  // An expected size of -1 means unknown and drops the part after the slash. The counts are
  // printed as given, so 5 of 7 is still reported as saved.
  const saved_case cases[] = {
      {std::nullopt, 5, 5, "T (R) - 'f' saved [5/5]\n\n"},
      {std::nullopt, 5, -1, "T (R) - 'f' saved [5]\n\n"},
      {"-", 5, 7, "T (R) - written to stdout [5/7]\n\n"},
      {"-", 5, -1, "T (R) - written to stdout [5]\n\n"},
  };
  const std::string name = "f";
  for (const saved_case &c : cases) {
    SCOPED_TRACE(c.line);
    CapturedLog log;
    startup_options().outputdocument = c.outputdocument;
    // The fields are the time text, the rate text, the file name and the two sizes; short letters
    // stand in for the first two so the whole line can be compared.
    log_saved_file({"T", "R", &name, c.bytes, c.expected});
    EXPECT_EQ(log.text(), c.line);
  }
  startup_options().outputdocument.reset();
}

TEST(CountRetrievedFile, AddsToTheRun)
{
  // Other tests in the process may have counted already, so only the difference is checked: 2
  // files and 12 + 30 = 42 bytes. The old counters are then put back.
  const run_counters before = current_run().counters();
  count_retrieved_file(12);
  count_retrieved_file(30);
  EXPECT_EQ(current_run().counters().numurls, before.numurls + 2);
  EXPECT_EQ(current_run().downloaded_bytes(), before.total_downloaded_bytes + 42);
  current_run().set_counters(before);
}

// The order of the calls matters: the first name with a scheme uses up the one true answer, and
// after it even the same URL gets false. Null and plain names give false without using it up.
TEST(InputFileUrl, TrueOnlyOnceForSchemedNames)
{
  EXPECT_FALSE(input_file_url(nullptr));
  EXPECT_FALSE(input_file_url("list.txt"));
  EXPECT_TRUE(input_file_url("http://h/list.txt"));
  EXPECT_FALSE(input_file_url("http://h/list.txt"));
  EXPECT_FALSE(input_file_url("ftp://h/other"));
}

// ---- Reads under an interactive display

TEST_F(RetrTest, ReadTimeoutTable)
{
  struct timeout_case {
    const char *name;
    bool interactive;
    // Seconds without new data before the read fails; 0 sets no time-out.
    double readtimeout;
    std::vector<piece> pieces;
    bool keep_open;
    int expected;
    int expected_errno;
    std::string expected_file;
  };
  // The pause of 1300 ms has to outlast the short reads of the interactive display while staying
  // under the 5 seconds allowed. In the two silent cases the far end is kept open, since a close
  // would end the body normally with 0.
  const timeout_case cases[] = {
      // The short interactive reads time out, only to redraw.
      {"interactive_pause_is_no_error", true, 0, {{"abc", 1300}, {"def", 0}}, false, 0, 0,
       "abcdef"},
      {"interactive_pause_under_read_timeout", true, 5, {{"abc", 1300}, {"def", 0}}, false, 0,
       0, "abcdef"},
      // ... but the read time-out still counts from the last data.
      {"interactive_silent_peer_times_out", true, 1.5, {{"abc", 0}}, true, -1, ETIMEDOUT,
       "abc"},
      {"plain_silent_peer_times_out", false, 0.5, {{"abc", 0}}, true, -1, ETIMEDOUT, "abc"},
  };
  // Takes in what the displays print; "bar:force" asks for the bar even though the output is no
  // terminal.
  CapturedLog log;
  for (const timeout_case &c : cases) {
    SCOPED_TRACE(c.name);
    startup_options().showprogress = true;
    startup_options().readtimeout = c.readtimeout;
    set_progress_implementation(c.interactive ? "bar:force" : "dot");
    fed_socket sock(c.pieces, c.keep_open);
    file_ptr_t out(std::tmpfile());
    wgint rd = 0, wr = 0;
    errno = 0;
    int res = net_test::read_body("f", sock.fd(), out.get(), -1, 0, &rd, &wr, nullptr, 0, nullptr);
    // Saved at once, before the checks and the file reading below can change errno.
    int err = errno;
    EXPECT_EQ(res, c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(err, c.expected_errno);
    }
    EXPECT_EQ(contents(out.get()), c.expected_file);
  }
  // The display is not part of the options, so the default style is set again by hand.
  set_progress_implementation("dot");
}

// ---- The driver against a loopback server

std::string redirect(int code, const std::string &location)
{
  // The explicit empty body marks where the response ends, so the connection can carry the next
  // request. The location goes in as given and may be relative.
  return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\n\r\n";
}

// Content-Length matches the 5 bytes of "hello"; anything that changes the body has to change it
// too.
const std::string html_hello =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello";

// Runs each test in a new temporary directory that is also the current one, because the driver
// saves files under relative names. The directory is per process, so these tests cannot share a
// process with threads that depend on it.
class DriverTest : public RetrTest {
protected:
  void SetUp() override
  {
    // The base must save the options before defaults() overwrites them, or TearDown would restore
    // the defaults instead of the earlier values.
    RetrTest::SetUp();
    defaults();
    startup_options().verbose = 1;
    startup_options().tries = 1;
    startup_options().noproxy.clear();
    // An array and not a literal, since mkdtemp writes the chosen name over the X characters.
    char tmpl[] = "/tmp/kelm-retr-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Starts with an empty link registry, which lives outside the options and could hold entries
    // from an earlier test.
    convert_cleanup();
  }
  void TearDown() override
  {
    http_cleanup();
    convert_cleanup();
    // The process has to leave the directory before it is removed, or it would be left with a
    // current directory that no longer exists.
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::filesystem::remove_all(dir_);
    RetrTest::TearDown();
  }

  // A copy of the result that stands on its own, since the URL and charset objects used for the
  // call are gone when fetch returns.
  struct outcome {
    result_code rc;
    std::optional<std::string> file, new_location;
    bool retrieved, html;
    int last_status;
    bool body_cut;
    std::optional<std::string> copy;
  };
  // rq's bounds and judge apply; its URL, text and charset are text's.
  outcome fetch(const std::string &text, retrieval_request rq = {})
  {
    std::unique_ptr<url> u = url_parse(text, nullptr, true).url;
    EXPECT_TRUE(u) << text;
    // The check above reports a bad URL but does not stop the test, so a null URL must not reach
    // retrieve.
    if (!u)
      return {RC_URL_INVALID, {}, {}, false, false, 0, false, {}};
    std::unique_ptr<iri> i = iri_new();
    // These three are borrowed for the call only. They overwrite whatever the caller put in rq,
    // while its other fields pass through.
    rq.u = u.get();
    rq.given_text = text.c_str();
    rq.charset = i.get();
    retrieval_result r = retrieve(rq);
    return {r.status,    std::move(r.file), std::move(r.final_url), r.retrieved, r.html,
            r.last_status, r.body_cut, std::move(r.copy)};
  }
  // A missing file reads as an empty string, so tests check that the result names a file first.
  static std::string read(const std::string &name)
  {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  // As a member it clears the proxy variables before SetUp and keeps them clear for the whole
  // test, so fetches go straight to the loopback server.
  env_guard env_{{}};
  std::string dir_;
  char old_cwd_[4096] = {};
};

TEST_F(DriverTest, RedirectionRegistersBothUrls)
{
  CapturedLog log;
  startup_options().convertlinks = true; // a run that reads the registry back
  script_server server({redirect(302, "/final"), html_hello});
  outcome o = fetch(server.base() + "/start");
  ASSERT_EQ(o.rc, RC_OK) << log.text();
  ASSERT_TRUE(o.file);
  EXPECT_EQ(read(*o.file), "hello");
  EXPECT_EQ(o.new_location, server.base() + "/final");
  EXPECT_TRUE(o.html);
  // Both the address asked for and the one it led to must point to the one saved file, since links
  // in other pages may use either.
  const char *by_start = registry_url_file((server.base() + "/start").c_str());
  const char *by_final = registry_url_file((server.base() + "/final").c_str());
  ASSERT_TRUE(by_start && by_final);
  EXPECT_EQ(std::string(by_start), *o.file);
  EXPECT_EQ(std::string(by_final), *o.file);
  EXPECT_TRUE(registry_html_p(o.file->c_str()));
}

TEST_F(DriverTest, NoRedirectionMeansNoNewLocation)
{
  CapturedLog log;
  startup_options().convertlinks = true;
  script_server server({html_hello});
  outcome o = fetch(server.base() + "/page");
  ASSERT_EQ(o.rc, RC_OK) << log.text();
  // The final URL is given only when it differs through a redirection; the page is still
  // registered under the address asked for.
  EXPECT_FALSE(o.new_location);
  EXPECT_TRUE(registry_url_file((server.base() + "/page").c_str()));
}

// What was saved where is kept only for the settings that read it back
// (conversion, recursion, page requisites): a long list fetched without
// them keeps nothing per URL.
TEST_F(DriverTest, RegistryKeptOnlyWhenSomethingReadsIt)
{
  struct registry_case {
    const char *name;
    bool convertlinks, recursive, pagerequisites;
    bool kept;
  };
  const registry_case cases[] = {
      {"plain_run", false, false, false, false},
      {"converting", true, false, false, true},
      {"recursive", false, true, false, true},
      {"page_requisites", false, false, true, true},
  };
  for (const registry_case &c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // The registry and the HTTP state outlast a round; without these calls an entry kept by one
    // case could show up in the next.
    http_cleanup();
    convert_cleanup();
    startup_options().convertlinks = c.convertlinks;
    startup_options().recursive = c.recursive;
    startup_options().pagerequisites = c.pagerequisites;
    script_server server({html_hello});
    // Each case saves under a name of its own, so the lookups cannot be answered by an earlier
    // case's file.
    const std::string page = server.base() + "/" + c.name + ".html";
    outcome o = fetch(page);
    ASSERT_EQ(o.rc, RC_OK) << log.text();
    ASSERT_TRUE(o.file);
    EXPECT_EQ(registry_url_file(page.c_str()) != nullptr, c.kept);
    EXPECT_EQ(registry_html_p(o.file->c_str()), c.kept);
    // dl_query only asks. The other values of that argument are not used here, so the question
    // itself should not add the file.
    EXPECT_EQ(downloaded_file(dl_query, o.file->c_str()) != dl_none, c.kept);
  }
}

// A broken link is kept for the spider report only where one is printed
// (a recursive spider run): a spider list keeps nothing per broken URL.
TEST_F(DriverTest, BrokenLinksKeptOnlyForTheSpiderReport)
{
  // The log must name the broken link in both rounds; only the recursive one may also store it,
  // which the count shows.
  for (const bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    CapturedLog log;
    http_cleanup();
    spider_cleanup();
    startup_options().spider = true;
    startup_options().recursive = recursive;
    startup_options().iri = false; // a URL converted to UTF-8 gets another try first
    script_server server({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    outcome o = fetch(server.base() + "/missing");
    EXPECT_NE(o.rc, RC_OK);
    EXPECT_NE(log.text().find("broken link"), std::string::npos) << log.text();
    EXPECT_EQ(broken_links_count(), recursive ? 1u : 0u);
  }
  // The stored link is dropped so that later tests start from a count of 0.
  spider_cleanup();
}

TEST_F(DriverTest, RequestBodyAcrossRedirections)
{
  struct body_case {
    const char *name;
    int code;
    const char *second_method;
    const char *second_body;
  };
  // After 302 and 303 a POST is repeated as a GET with no body; 307 repeats the method and the
  // body as they were.
  const body_case cases[] = {
      {"found_repeats_without_body", 302, "GET", ""},
      {"see_other_repeats_without_body", 303, "GET", ""},
      {"temporary_keeps_method_and_body", 307, "POST", "a=b"},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    http_cleanup();
    startup_options().method = "POST";
    startup_options().bodydata = "a=b";
    script_server server({redirect(c.code, "/final"), html_hello});
    outcome o = fetch(server.base() + "/form");
    EXPECT_EQ(o.rc, RC_OK) << log.text();
    // Each entry pairs a request's head with its body, in the order received.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].first.substr(0, 11), "POST /form ");
    EXPECT_EQ(reqs[0].second, "a=b");
    EXPECT_EQ(reqs[1].first.substr(0, reqs[1].first.find(' ')), c.second_method);
    EXPECT_EQ(reqs[1].second, c.second_body);
    // The settings are back for the next URL.
    EXPECT_EQ(startup_options().method, "POST");
    EXPECT_EQ(startup_options().bodydata, "a=b");
  }
}

TEST_F(DriverTest, RedirectionLimit)
{
  struct limit_case {
    int maxredirect;
    size_t requests;
    result_code rc;
  };
  // Following n redirections takes n + 1 requests: a limit of 2 stops after the third request, and
  // the page behind three redirections needs a limit of 3 and four requests.
  const limit_case cases[] = {{0, 1, RC_BAD_STATUS}, {2, 3, RC_BAD_STATUS}, {3, 4, RC_OK}};
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.maxredirect);
    CapturedLog log;
    http_cleanup();
    startup_options().maxredirect = c.maxredirect;
    // "c" is relative and has to be resolved against the address that sent it, here "/b", giving
    // "/c".
    script_server server(
        {redirect(301, "/b"), redirect(302, "c"), redirect(301, "/d"), html_hello});
    outcome o = fetch(server.base() + "/a");
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.rc == RC_BAD_STATUS) {
      EXPECT_NE(log.text().find(std::to_string(c.maxredirect) + " redirections exceeded.\n"),
                std::string::npos)
          << log.text();
    }
  }
}

// The caller's redirection limit holds over the setting, and its judge
// stops a chain before the target is asked for, as a decision, not a
// failure; the last status and a cut body are told.
TEST_F(DriverTest, CallerOptionsBoundTheChain)
{
  struct options_case {
    const char *name;
    // -1 gives no limit, so the maxredirect setting applies.
    int max_redirections;
    const char *refused; // the target path the judge refuses, or null
    size_t requests;
    result_code rc;
    int last_status;
    // How the final URL must end; empty where nothing is checked.
    std::optional<std::string> new_location_tail;
  };
  // With a limit of 1 the first redirection is followed and the second breaks it: 2 requests and a
  // failure. A refusal at "/c" also takes 2 requests but is no failure, and the final URL stays at
  // "/b", the last address really asked for.
  const options_case cases[] = {
      {"limit_over_the_setting", 1, nullptr, 2, RC_BAD_STATUS, 302, std::nullopt},
      {"setting_when_none_given", -1, nullptr, 4, RC_OK, 200, "/d"},
      {"judge_refuses_the_second_hop", -1, "/c", 2, RC_OK, 302, "/b"},
  };
  for (const options_case &c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    http_cleanup();
    // Far more than the chain needs, so only the caller's own limit or judge can stop it.
    startup_options().maxredirect = 20;
    script_server server(
        {redirect(301, "/b"), redirect(302, "/c"), redirect(301, "/d"), html_hello});
    std::vector<std::string> judged;
    outcome o = fetch(server.base() + "/a",
                      {.max_redirections = c.max_redirections,
                       .before_redirection = [&](const url &, const url &target) {
                         judged.push_back(target.path);
                         // The path in a parsed URL has no leading slash, so one is added before
                         // comparing. Returning false stops the chain before the target gets a
                         // request.
                         return !(c.refused && "/" + target.path == c.refused);
                       }});
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(o.last_status, c.last_status);
    EXPECT_FALSE(o.body_cut);
    if (c.new_location_tail) {
      ASSERT_TRUE(o.new_location.has_value());
      EXPECT_TRUE(o.new_location->ends_with(*c.new_location_tail)) << *o.new_location;
    }
    // A refusal gives RC_OK but saves nothing, so callers must look at retrieved or file and not
    // at the status alone.
    if (c.refused) {
      EXPECT_FALSE(o.file.has_value());
      EXPECT_FALSE(o.retrieved);
    }
  }
  // A body cut at the bound counts as retrieved, and the caller learns it.
  http_cleanup();
  script_server server({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 11\r\n\r\nhello world"});
  // The server announces and sends 11 bytes and the bound lets 5 through; the file keeps exactly
  // those.
  outcome o = fetch(server.base() + "/big.txt", {.max_body = 5});
  EXPECT_EQ(o.rc, RC_OK);
  EXPECT_TRUE(o.body_cut);
  EXPECT_EQ(o.last_status, 200);
  ASSERT_TRUE(o.file.has_value());
  EXPECT_EQ(read(*o.file), "hello");
}

// The saved copy is asked for by the request and comes back in the result,
// the caller's own; without the ask there is none.
TEST_F(DriverTest, SavedCopyComesBackInTheResult)
{
  const std::string page = "<html><a href=\"x\">x</a></html>";
  // The file must be the same in both rounds; only the presence of the copy follows the request.
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    CapturedLog log;
    http_cleanup();
    script_server server({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n" + page});
    outcome o = fetch(server.base() + (keep ? "/kept.html" : "/plain.html"),
                      {.keep_copy = keep});
    EXPECT_EQ(o.rc, RC_OK);
    ASSERT_TRUE(o.file.has_value());
    EXPECT_EQ(read(*o.file), page);
    if (keep) {
      ASSERT_TRUE(o.copy.has_value());
      EXPECT_EQ(*o.copy, page);
    } else {
      EXPECT_FALSE(o.copy.has_value());
    }
  }
}

TEST_F(DriverTest, ChunkedTrailerKeepsTheConnectionInStep)
{
  CapturedLog log;
  // The trailer line and the blank line after it must be consumed with the first body. Left over,
  // they would be read as the start of the second response on the shared connection.
  script_server server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nfirst\r\n0\r\nX-Check: 1\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"});
  outcome one = fetch(server.base() + "/one");
  outcome two = fetch(server.base() + "/two");
  ASSERT_EQ(one.rc, RC_OK) << log.text();
  ASSERT_EQ(two.rc, RC_OK) << log.text();
  EXPECT_EQ(read(*one.file), "first");
  EXPECT_EQ(read(*two.file), "second");
  // One connection for both fetches shows that the second really used the one the chunked body
  // came over.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(DriverTest, FailedUtf8UrlFallsBackToItsOwnCharset)
{
  CapturedLog log;
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  script_server server({not_found, html_hello});
  // Byte E9 is an accented e in ISO-8859-1 and becomes the two bytes C3 A9 in UTF-8. The first
  // request must send %C3%A9 and, after the 404, the second must send %E9.
  const std::string text = server.base() + "/caf\xe9";
  std::unique_ptr<iri> i = iri_new();
  i->uri_charset = "ISO-8859-1";
  i->convert_to_utf8 = true;
  std::unique_ptr<url> u = url_parse(text, i.get(), true).url;
  ASSERT_TRUE(u);
  // Called directly because fetch makes a charset object of its own, while this test has to pass
  // in the one prepared above.
  const retrieval_result r = retrieve({.u = u.get(), .given_text = text.c_str(), .charset = i.get()});
  EXPECT_EQ(r.status, RC_OK) << log.text();
  const std::optional<std::string> &newloc = r.final_url;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].first.substr(0, 15), "GET /caf%C3%A9 ");
  EXPECT_EQ(reqs[1].first.substr(0, 12), "GET /caf%E9 ");
  EXPECT_EQ(newloc, server.base() + "/caf%E9");
}

TEST_F(DriverTest, HttpProxyCarriesOtherSchemes)
{
  struct via_case {
    const char *name;
    const char *target;
    const char *env;
  };
  // The host names end in a domain reserved never to resolve, so a fetch can succeed only by way
  // of the proxy.
  const via_case cases[] = {
      {"http_through_proxy", "http://origin.invalid/a", "http_proxy"},
      {"ftp_through_http_proxy", "ftp://origin.invalid/pub/f.txt", "ftp_proxy"},
  };
  for (const via_case &c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    http_cleanup();
    script_server proxy({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    // Set after the fixture has cleared the variables, and removed again so the next case sees
    // just its own.
    setenv(c.env, proxy.base().c_str(), 1);
    outcome o = fetch(c.target);
    unsetenv(c.env);
    EXPECT_EQ(o.rc, RC_OK) << log.text();
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A proxy is sent the full URL in the request line where a server would get only the path; 4
    // is the length of "GET ".
    EXPECT_EQ(reqs[0].first.substr(0, 4 + std::strlen(c.target)), std::string("GET ") + c.target);
  }
}

TEST_F(DriverTest, InputFileListTable)
{
  struct list_case {
    const char *name;
    std::string list;
    // Entries that were tried; blank lines and URLs that do not parse are not counted.
    int expected_count;
    result_code expected;
    std::string message;
  };
  // Entries that fail at once: nothing listens on this port.
  const std::string dead = "ftp://127.0.0.1:" + std::to_string(net_test::closed_port(AF_INET));
  // The first list has a blank line, one of spaces, a broken URL and one of a tab before its
  // single good entry. The second mixes a CRLF ending with a last line that has none, and both
  // entries must be tried although the first fails.
  const list_case cases[] = {
      {"blank_and_bad_lines_are_skipped", "\n  \nhttp://[::1\n\t\n" + dead + "/x\n", 1,
       RC_CONNECT_FATAL, "list: Invalid URL http://[::1: "},
      {"every_entry_is_tried", dead + "/a\r\n" + dead + "/b", 2, RC_CONNECT_FATAL,
       dead + "/b\n"},
      {"empty_list", "", 0, RC_OK, ""},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    std::ofstream("list", std::ios::binary) << c.list;
    // Starts at -1 so that a count of 0 is known to have been stored.
    int count = -1;
    EXPECT_EQ(retrieve_from_file("list", false, &count), c.expected);
    EXPECT_EQ(count, c.expected_count);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
  }
}

TEST_F(DriverTest, InputFileStopsAtTheQuota)
{
  CapturedLog log;
  std::ofstream("list") << "ftp://127.0.0.1/a\n";
  startup_options().quota = 10;
  // One byte over the quota of 10, so the run must stop before the first entry is tried and the
  // count is 0. The counters belong to the run and are zeroed at the end.
  current_run().set_counters({.total_downloaded_bytes = 11});
  int count = -1;
  EXPECT_EQ(retrieve_from_file("list", false, &count), RC_QUOTA_EXCEEDED);
  EXPECT_EQ(count, 0);
  current_run().set_counters({});
}

TEST_F(DriverTest, InputFileOverHttpThenItsUrls)
{
  CapturedLog log;
  // The body is 7 bytes, "item" and three line ends. The empty lines add no entries, and fetching
  // the list itself is not counted, so the count is 1 though the server sees two requests.
  script_server server({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"
                        "item\n\n\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndata"});
  int count = -1;
  // The relative entry resolves against the list's own URL.
  EXPECT_EQ(retrieve_from_file((server.base() + "/dir/list.txt").c_str(), false, &count), RC_OK)
      << log.text();
  EXPECT_EQ(count, 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].first.substr(0, 19), "GET /dir/item HTTP/");
}

TEST_F(DriverTest, HtmlInputLinksNeedABase)
{
  CapturedLog log;
  // A local page without a base address gives nothing to resolve "x" against. The link is reported
  // and skipped, and the call still ends with RC_OK and a count of 0.
  std::ofstream("page.html") << "<a href=x>x</a><form action=f>";
  int count = -1;
  EXPECT_EQ(retrieve_from_file("page.html", true, &count), RC_OK);
  EXPECT_EQ(count, 0);
  EXPECT_NE(log.text().find("page.html: Cannot resolve incomplete link x.\n"), std::string::npos)
      << log.text();
}

} // namespace

// ---- Writing on a second thread

// A transport that serves a body from memory at most a TLS record per read
// and says every ninth read that nothing more is buffered (just after a slot
// has filled, with these sizes), while the socket under it stays empty: the
// writer gets full and partly filled slots in quick turns.
struct memory_stream {
  std::string data;
  // Advanced by reads only; a peek leaves it alone, so peeked bytes are delivered again by the
  // next read.
  size_t pos = 0;
  int calls = 0;
  // The default can never be reached, so such a stream does not fail.
  size_t fail_at = std::string::npos; // a reset once this much was read
};
// The failure is tested before the data is copied, so the last good read may go past fail_at. At
// the end of the data 0 bytes are copied and 0 is returned, which means end of stream.
int memory_read(int, char *buf, int bufsize, void *ctx)
{
  auto *m = static_cast<memory_stream *>(ctx);
  if (m->pos >= m->fail_at) {
    errno = ECONNRESET;
    return -1;
  }
  // 16377 bytes at most. The odd size keeps reads from lining up with buffers whose size is a
  // power of two, so some reads are split at their edges.
  size_t n = std::min({static_cast<size_t>(bufsize), size_t{16384 - 7}, m->data.size() - m->pos});
  std::memcpy(buf, m->data.data() + m->pos, n);
  m->pos += n;
  return static_cast<int>(n);
}
// Always ready: the real socket beneath never gets data, so waiting on it would hang or time out.
int memory_poll(int, double, int, void *) { return 1; }
// Gives the same bytes as the next read without advancing, which the reader needs to find the end
// of a chunk line without taking too much.
int memory_peek(int, char *buf, int bufsize, void *ctx)
{
  auto *m = static_cast<memory_stream *>(ctx);
  size_t n = std::min(static_cast<size_t>(bufsize), m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, n);
  return static_cast<int>(n);
}
bool memory_pending(int, void *ctx)
{
  auto *m = static_cast<memory_stream *>(ctx);
  return ++m->calls % 9 != 0;
}
// leave_open is used again so that fd_close forgets the stream without closing the socket.
const transport memory_transport = {memory_read, nullptr,    memory_poll,   memory_peek,
                                    nullptr,     leave_open, memory_pending};

// Repeatable from the seed, and without the short cycle of pattern(), which starts over after 251
// * 26 = 6526 bytes and could hide blocks written in the wrong order.
std::string random_bytes(size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(rng());
  return s;
}

std::string file_contents(FILE *f)
{
  std::string got;
  std::rewind(f);
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    got.append(chunk, n);
  return got;
}

// Long bodies through a transport are written on a second thread: every
// byte lands in order for sized, chunked and unsized bodies.
TEST_F(RetrTest, ThreadedWritingKeepsEveryByteInOrder)
{
  // A little over 5 MB, so the body passes through many buffers and ends inside one.
  const std::string body = random_bytes(5 * 1024 * 1024 + 12345, 7);
  struct body_case {
    const char *name;
    int flags;
    wgint length;
    std::string wire;
  };
  std::string chunked;
  for (size_t off = 0; off < body.size();) {
    // Chunk sizes vary with the position: the first is 100000 bytes, the next 100000 + 22223.
    // Their borders thus fall at changing places in the reader's buffers.
    size_t n = std::min<size_t>(body.size() - off, 100000 + off % 77777);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    chunked += size_line + body.substr(off, n) + "\r\n";
    off += n;
  }
  chunked += "0\r\n\r\n";
  const body_case cases[] = {
      {"sized", body_exact, static_cast<wgint>(body.size()), body},
      {"chunked", body_chunked, -1, chunked},
      {"to_end", 0, -1, body},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Sends nothing and stays open, so the descriptor is valid but silent and every byte must come
    // from the memory stream.
    fed_socket sock(std::vector<piece>{}, true);
    memory_stream stream{c.wire};
    // The transport keeps a pointer to the stream, so fd_close below has to forget it before the
    // stream goes away.
    fd_register_transport(sock.fd(), &memory_transport, &stream);
    file_ptr_t out(std::tmpfile());
    wgint rd = 0, wr = 0;
    int res = net_test::read_body("f", sock.fd(), out.get(), c.length, 0, &rd, &wr, nullptr, c.flags,
                           nullptr);
    fd_close(sock.fd());
    EXPECT_GE(res, 0);
    // The count is of decoded bytes; for the chunked case the wire is longer than this.
    EXPECT_EQ(rd, static_cast<wgint>(body.size()));
    EXPECT_EQ(wr, static_cast<wgint>(body.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(file_contents(out.get()) == body);
  }
}

// One sized body read from a memory stream into a temporary file.
struct memory_read_result {
  int res = 0;
  int err = 0;
  wgint rd = 0;
  wgint wr = 0;
  std::string file;
};
// Uses up the stream, whose position moves with the reads, so each call needs a new one. The
// length announced is the full size of the data, even if the stream is set to fail earlier.
memory_read_result read_sized_from_memory(memory_stream &stream)
{
  fed_socket sock(std::vector<piece>{}, true);
  fd_register_transport(sock.fd(), &memory_transport, &stream);
  file_ptr_t out(std::tmpfile());
  memory_read_result r;
  r.res = net_test::read_body("f", sock.fd(), out.get(), static_cast<wgint>(stream.data.size()), 0,
                       &r.rd, &r.wr, nullptr, body_exact, nullptr);
  // Taken before fd_close and the file reading, either of which could change errno.
  r.err = errno;
  fd_close(sock.fd());
  r.file = file_contents(out.get());
  return r;
}

// A failed read and a failed write both end the body, and neither loses what
// was read before: the file holds every byte up to the failure.
TEST_F(RetrTest, ThreadedWritingFailuresKeepThePrefix)
{
  const std::string body = random_bytes(6 * 1024 * 1024, 11);
  {
    memory_stream stream{body};
    // A little over half of the 6 MB, and not on a buffer border, so data is still waiting to be
    // written when the read fails.
    stream.fail_at = 3 * 1024 * 1024 + 5;
    memory_read_result r = read_sized_from_memory(stream);
    EXPECT_EQ(r.res, -1);
    EXPECT_EQ(r.err, ECONNRESET);
    EXPECT_EQ(r.wr, r.rd);
    // At least that much, since the read that crosses the mark is still delivered. Everything
    // counted as read must also have been written before the error is returned.
    EXPECT_GE(r.rd, static_cast<wgint>(stream.fail_at));
    EXPECT_TRUE(r.file == body.substr(0, static_cast<size_t>(r.rd)));
  }
  // The file size limit makes a write fail part way (in a child, so that
  // the limit stays there).
  const pid_t pid = fork();
  if (pid == 0) {
    // By default this signal kills the process. Ignored, the write over the limit fails with EFBIG
    // instead, which is the error to be tested.
    signal(SIGXFSZ, SIG_IGN);
    // The extra 777 bytes put the limit in the middle of a block, so that one write can succeed in
    // part before the next fails.
    const rlim_t limit = 2 * 1024 * 1024 + 777;
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    memory_stream stream{body};
    memory_read_result r = read_sized_from_memory(stream);
    // The child gathers its checks in one value, because failures recorded there would never reach
    // the parent. The read count below the full size shows that reading stopped once writing had
    // failed.
    const bool ok = r.res == body_write_error && r.err == EFBIG && r.file.size() <= limit &&
                    r.file == body.substr(0, r.file.size()) &&
                    r.wr <= static_cast<wgint>(limit) && r.rd < static_cast<wgint>(body.size());
    // Leaves without running exit handlers or flushing stdio buffers inherited from the parent,
    // which would print the parent's pending output twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so both parts are needed to tell a crash from a
  // pass.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
