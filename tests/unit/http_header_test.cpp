/*
 * Exercises the HTTP header layer over real sockets and temporary files: building and sending
 * requests, finding and reading response heads, parsing header values and dates, draining short
 * bodies, and reusing a kept connection. Many tests are tables run in a loop. The socket tests
 * play the server's side, call the function, and often read what is left in the socket to prove at
 * which byte it stopped. Options, log, locale and the kept connection belong to the whole process,
 * so the fixtures and tests set up the state they depend on.
 */
#include "http-header.h"
#include "body.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "init.h"
#include "log.h"
#include "worker-connections.h"

namespace {

// A connected pair of stream sockets: `ours` is read by the code under test,
// `theirs` plays the server.
struct socket_pair {
  // -1 marks an end that is not open; if socketpair fails both stay -1 and the destructor closes
  // nothing.
  int ours = -1;
  int theirs = -1;
  socket_pair()
  {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      ours = sv[0];
      theirs = sv[1];
    }
  }
  ~socket_pair()
  {
    if (ours >= 0)
      close(ours);
    if (theirs >= 0)
      close(theirs);
  }
  // A copy would close the same two descriptors a second time, so copying is ruled out.
  socket_pair(const socket_pair &) = delete;
  socket_pair &operator=(const socket_pair &) = delete;

  void send(std::string_view data) const
  {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished reader into an error return; a SIGPIPE would by default end
      // the whole test process. The call may take just part of the data, hence the loop.
      ssize_t n = ::send(theirs, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_theirs()
  {
    close(theirs);
    // Resetting to -1 keeps the destructor from closing the number again, when it may already
    // belong to another descriptor.
    theirs = -1;
  }
  // Everything still unread on our side, after their side has closed.
  std::string rest() const
  {
    std::string out;
    char buf[4096];
    ssize_t n;
    // The loop ends on end of stream or an error, so it blocks for as long as the peer can still
    // write.
    while ((n = read(ours, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

class HttpHeaderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    startup_options().readtimeout = 30;
    startup_options().debug = false;
  }
};

std::string file_contents(FILE *f)
{
  std::string out;
  // Rewinding lets the handle that was just written be read back, and is also the repositioning
  // that stdio demands between writing and reading.
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  return out;
}

// ---------------------------------------------------------------- requests

TEST_F(HttpHeaderTest, RequestSerialisesExactly)
{
  auto req = request_new("GET", "/");
  request_set_header(*req, "Host", "a");
  request_set_header(*req, "Accept", "*/*");
  EXPECT_EQ(request_serialize(*req, head_copy::wire), "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n");
  EXPECT_STREQ(request_method(*req), "GET");
}

// Names are matched without regard to case. A replacement keeps the old slot but brings its own
// spelling: the third User-Agent comes out as "user-agent: three", still ahead of Accept.
TEST_F(HttpHeaderTest, HeaderReplacementKeepsFirstPosition)
{
  auto req = request_new("GET", "/x");
  request_set_header(*req, "User-Agent", "one");
  request_set_header(*req, "Accept", "*/*");
  request_set_header(*req, "User-Agent", std::string("two"));
  request_set_user_header(*req, "user-agent: three");
  // A null pointer and an empty optional both mean no header at all, so no Referer shows up in the
  // expected text.
  request_set_header(*req, "Referer", static_cast<const char *>(nullptr));
  request_set_header(*req, "Referer", std::optional<std::string>());
  // A user header needs a colon: this line is dropped, while "X-Empty:" below is kept with an
  // empty value.
  request_set_user_header(*req, "NoColonHere");
  request_set_user_header(*req, "X-Empty:");
  // The first colon splits name from value, and blanks are stripped in front of the value but not
  // behind it: " \t  v: w " becomes "v: w ".
  request_set_user_header(*req, "X-Spaced: \t  v: w ");
  EXPECT_EQ(request_serialize(*req, head_copy::wire),
            "GET /x HTTP/1.1\r\nuser-agent: three\r\nAccept: */*\r\nX-Empty: \r\n"
            "X-Spaced: v: w \r\n\r\n");

  // The result tells whether something was removed: the first call matches Accept despite the
  // case, the second finds it gone.
  EXPECT_TRUE(request_remove_header(*req, "ACCEPT"));
  EXPECT_FALSE(request_remove_header(*req, "Accept"));
  // Changing the method and path must leave the remaining headers and their order alone.
  request_set_method(*req, "HEAD", "/y");
  EXPECT_EQ(request_serialize(*req, head_copy::wire),
            "HEAD /y HTTP/1.1\r\nuser-agent: three\r\nX-Empty: \r\nX-Spaced: v: w \r\n\r\n");
}

TEST_F(HttpHeaderTest, LineBreaksInValuesCannotStartNewHeaders)
{
  auto req = request_new("GET", "/");
  // CR and LF each turn into one space, which gives the two spaces after "a=1" and keeps the rest
  // inside the Cookie value.
  request_set_header(*req, "Cookie", "a=1\r\nX-Injected: yes");
  EXPECT_EQ(request_serialize(*req, head_copy::wire),
            "GET / HTTP/1.1\r\nCookie: a=1  X-Injected: yes\r\n\r\n");
}

TEST_F(HttpHeaderTest, CopiesMaskCredentialsAndTheLogCopyCookiesToo)
{
  auto req = request_new("GET", "/");
  request_set_header(*req, "Authorization", "Basic c2VjcmV0");
  request_set_header(*req, "Cookie", "sid=s3cret");
  request_set_header(*req, "Host", "a");
  const std::string m = secret_mask;
  EXPECT_EQ(request_serialize(*req, head_copy::wire),
            "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: sid=s3cret\r\nHost: a\r\n\r\n");
  // The archive copy masks Authorization but keeps the cookie, so it cannot stand in for the log
  // copy, which masks both.
  EXPECT_EQ(request_serialize(*req, head_copy::archive),
            "GET / HTTP/1.1\r\nAuthorization: " + m + "\r\nCookie: sid=s3cret\r\nHost: a\r\n\r\n");
  EXPECT_EQ(request_serialize(*req, head_copy::log),
            "GET / HTTP/1.1\r\nAuthorization: " + m + "\r\nCookie: " + m + "\r\nHost: a\r\n\r\n");
}

TEST_F(HttpHeaderTest, SendWritesCredentialsButCopiesThemMasked)
{
  socket_pair sp;
  auto req = request_new("GET", "/secret");
  request_set_header(*req, "Authorization", "Basic dTpw");
  // The lower-case name shows that masking, too, ignores case, while the spelling is passed on
  // unchanged.
  request_set_header(*req, "proxy-authorization", "Basic cDpx");
  request_set_header(*req, "Host", "h");
  FILE *copy = std::tmpfile();
  ASSERT_NE(copy, nullptr);
  EXPECT_GT(request_send(*req, sp.ours, copy), 0);
  std::string copied = file_contents(copy);
  std::fclose(copy);
  EXPECT_EQ(copied, std::string("GET /secret HTTP/1.1\r\nAuthorization: ") + secret_mask +
                        "\r\nproxy-authorization: " + secret_mask + "\r\nHost: h\r\n\r\n");
  // The peer gets the real credentials.
  std::swap(sp.ours, sp.theirs);
  // After the swap `theirs` is the end the request was written to. Closing it gives rest(), now
  // reading the server's end, its end of stream.
  sp.close_theirs();
  EXPECT_EQ(sp.rest(), "GET /secret HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
                       "proxy-authorization: Basic cDpx\r\nHost: h\r\n\r\n");
}

TEST_F(HttpHeaderTest, DebugLogShowsRequestWithoutCredentials)
{
  char path[] = "/tmp/kelm-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp serves just to obtain a unique name; the log is opened through the path.
  close(fd);
  log_init(path, false);
  startup_options().debug = true;
  {
    socket_pair sp;
    auto req = request_new("GET", "/");
    request_set_header(*req, "Authorization", "Digest username=\"joe\", response=\"s3cr3t\"");
    request_set_header(*req, "Proxy-Authorization", "Basic cHJveHk6cHc=");
    EXPECT_GT(request_send(*req, sp.ours, nullptr), 0);
  }
  startup_options().debug = false;
  // The log is closed before it is read back, so that text still buffered reaches the file first.
  log_close();
  FILE *f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::string logged = file_contents(f);
  std::fclose(f);
  unlink(path);
  EXPECT_NE(logged.find(std::string("---request begin---\nGET / HTTP/1.1\r\nAuthorization: ") +
                        secret_mask + "\r\nProxy-Authorization: " + secret_mask +
                        "\r\n\r\n---request end---\n"),
            std::string::npos)
      << logged;
  // These two searches cover the whole log, so a secret printed outside the request block would
  // fail the test as well.
  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logged.find("cHJveHk6cHc="), std::string::npos);
}

TEST_F(HttpHeaderTest, FullCopyFileIsReported)
{
  // On Linux /dev/full can be opened, but writes to it fail with ENOSPC. So the copy fails while
  // the socket itself works, which tells a copy error apart from a send error.
  FILE *full = std::fopen("/dev/full", "w");
  if (!full)
    GTEST_SKIP() << "no /dev/full";
  auto req = request_new("GET", "/");
  request_set_header(*req, "Host", "h");
  {
    socket_pair sp;
    EXPECT_EQ(request_send(*req, sp.ours, full), body_copy_write_error);
  }
  // The failed write leaves the stream's error flag set; clearing it makes the second check depend
  // on its own write.
  std::clearerr(full);
  char path[] = "/tmp/kelm-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  close(fd);
  {
    socket_pair sp;
    EXPECT_EQ(body_file_send(sp.ours, path, 10, full), body_copy_write_error);
  }
  std::fclose(full);
  unlink(path);
}

TEST_F(HttpHeaderTest, SendToClosedPeerFails)
{
  socket_pair sp;
  sp.close_theirs();
  // Without this, writing to the closed peer would raise SIGPIPE and end the process before
  // request_send could return its error.
  signal(SIGPIPE, SIG_IGN);
  auto req = request_new("GET", "/");
  EXPECT_LT(request_send(*req, sp.ours, nullptr), 0);
}

TEST_F(HttpHeaderTest, BodyFileSendsExactlySizeBytes)
{
  char path[] = "/tmp/kelm-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data(20000, 'b');
  // A distinct first byte makes a body sent from the wrong offset visible.
  data[0] = 'a';
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);

  struct body_case {
    wgint size;
    int result;
    std::size_t sent; // bytes on the wire
  };
  // The last row asks for one byte more than the file holds: the 20000 existing bytes still go out
  // and are copied, and then the call fails.
  const body_case cases[] = {
      {0, 0, 0}, {1, 0, 1}, {8193, 0, 8193}, {20000, 0, 20000}, {20001, body_write_error, 20000},
  };
  for (const auto &c : cases) {
    socket_pair sp;
    FILE *copy = std::tmpfile();
    std::string wire;
    // The socket has to be emptied while body_file_send is writing, or a body larger than the
    // socket buffer would block it forever.
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(sp.theirs, buf, sizeof buf)) > 0)
        wire.append(buf, static_cast<std::size_t>(n));
    });
    // Cleared so that an EINVAL seen afterwards must come from the call, and saved right after it
    // because shutdown and join may change errno.
    errno = 0;
    int r = body_file_send(sp.ours, path, c.size, copy);
    int err = errno;
    // Ending our writing side gives the reader its end of stream; without it join would wait
    // forever. After the join `wire` can be read without a lock.
    shutdown(sp.ours, SHUT_WR);
    reader.join();
    EXPECT_EQ(r, c.result) << c.size;
    if (c.result == body_write_error) { // the file is shorter than announced
      EXPECT_EQ(err, EINVAL);
    }
    EXPECT_EQ(wire, data.substr(0, c.sent)) << c.size;
    EXPECT_EQ(file_contents(copy), data.substr(0, c.sent)) << c.size;
    std::fclose(copy);
  }
  socket_pair sp;
  // A file that cannot be opened gives the same result as one that is too short.
  EXPECT_EQ(body_file_send(sp.ours, "/nonexistent/kelm-body", 5, nullptr), body_write_error);
  unlink(path);
}

// --------------------------------------------------------- head terminator

// Feeds text to the terminator in two reads split at k, the way the hunk
// reader presents peeked data; returns the head length found or -1.
long terminate_split(const std::string &text, std::size_t k)
{
  const char *buf = text.data();
  // With k at 0 there is no first read to present, so the whole text goes through the second call.
  if (k > 0) {
    if (const char *end = response_head_terminator(buf, buf, static_cast<int>(k)))
      return end - buf;
  }
  // The call gets both the start of all data and the start of the new part, so an empty line cut
  // by the split, such as "\r\n\r" then "\n", can still be found.
  if (const char *end =
          response_head_terminator(buf, buf + k, static_cast<int>(text.size() - k)))
    return end - buf;
  return -1;
}

TEST(HeadTerminator, EverySplitFindsTheSameEnd)
{
  struct term_case {
    std::string head;
    std::string body;
  };
  // The bodies of the second and third rows begin with more line breaks, which must not move the
  // end: the first empty line counts. Lines may end in LF or CRLF, also mixed within one head.
  const term_case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "BODY"},
      {"HTTP/1.0 200 OK\nA: b\n\n", "\n\nrest"},
      {"HTTP/1.1 200 OK\nA: b\n\r\n", "\r\n"},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto &c : cases) {
    std::string text = c.head + c.body;
    // k includes both 0 and the full length, so each cut is tried, also those inside the empty
    // line and inside the body.
    for (std::size_t k = 0; k <= text.size(); ++k)
      EXPECT_EQ(terminate_split(text, k), static_cast<long>(c.head.size()))
          << "split at " << k << " of " << text;
  }
}

TEST(HeadTerminator, IncompleteAndOldStyleReplies)
{
  struct case_t {
    std::string data;
    long expected;
  };
  // The expected value is a head length: -1 asks for more data, 0 says there is no head. "\r\r\n"
  // is not an empty line, so that row still waits. "HTT" may yet grow into "HTTP", but "X" cannot,
  // so it is settled at once.
  const case_t cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n", -1},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r", -1},
      {"HTTP/1.1 200 OK\r\r\n", -1},
      {"<html>old server</html>\n\n", 0}, // HTTP/0.9: all of it is body
      {"HTT", -1},                        // could still become a head
      {"X", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(terminate_split(c.data, c.data.size()), c.expected) << c.data;
}

// --------------------------------------------------------- reading heads

TEST_F(HttpHeaderTest, HeadReaderLeavesBodyInTheConnection)
{
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  // The body opens with a line break of its own, so a reader that takes one too many leaves "BODY"
  // alone and fails the last check.
  const std::string body = "\r\nBODY";
  // The cuts fall before any data, after one byte, at several points in the closing empty line,
  // exactly at its end, and two bytes into the body.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, head.size() - 3, head.size() - 1,
                            head.size() - 2, head.size(), head.size() + 2}) {
    socket_pair sp;
    std::string text = head + body;
    // The second half comes while the reader waits (or already did: either
    // way the head must end at the same byte).
    std::thread server([&] {
      sp.send(text.substr(0, split));
      std::this_thread::yield();
      sp.send(text.substr(split));
      shutdown(sp.theirs, SHUT_WR);
    });
    auto got = read_http_response_head(sp.ours);
    // Joined before the assertion, because a failing ASSERT returns at once and destroying a
    // thread that is still joinable terminates the process.
    server.join();
    ASSERT_TRUE(got) << split;
    EXPECT_EQ(*got, head) << split;
    EXPECT_EQ(sp.rest(), body) << split;
  }
}

TEST_F(HttpHeaderTest, HeadReaderCornerCases)
{
  struct case_t {
    std::string sent;
    bool ok;
    std::string head; // or, when !ok, unused
    std::string rest;
    int error; // errno when !ok
  };
  // Text that does not begin like a status line gives an empty head and stays unread in the
  // socket. A connection that ends inside a head is an EPROTO failure, even after complete lines.
  const case_t cases[] = {
      {"<html>hi</html>", true, "", "<html>hi</html>", 0},
      {"HTTP/1.0 200 OK\n\nbody", true, "HTTP/1.0 200 OK\n\n", "body", 0},
      {"", false, "", "", 0}, // a peer that sent nothing is not a read error
      // Closed within the head: the missing lines may have held its length.
      {"HTTP/1.1 200 OK\r\nContent-Len", false, "", "", EPROTO},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", false, "", "", EPROTO},
      {"HTTP/1.1 200", false, "", "", EPROTO},
      {"HTT", false, "", "", EPROTO},
  };
  for (const auto &c : cases) {
    socket_pair sp;
    sp.send(c.sent);
    sp.close_theirs();
    // Preset to a value no row expects: the empty reply must report 0, so the reader has to set
    // errno itself rather than leave it as found.
    errno = EIO;
    auto got = read_http_response_head(sp.ours);
    int err = errno;
    ASSERT_EQ(bool(got), c.ok) << c.sent;
    if (got) {
      EXPECT_EQ(*got, c.head);
      EXPECT_EQ(sp.rest(), c.rest);
    } else {
      EXPECT_EQ(err, c.error) << c.sent;
    }
  }
}

TEST_F(HttpHeaderTest, HeadReaderBound)
{
  signal(SIGPIPE, SIG_IGN);
  {
    // A long but bounded head is read whole.
    socket_pair sp;
    std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(60000, 'a') + "\r\n\r\n";
    // Sent from a thread because 60000 bytes may not fit the socket buffer, and send would then
    // block before the reader starts.
    std::thread server([&] { sp.send(head + "tail"); });
    auto got = read_http_response_head(sp.ours);
    server.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), head.size());
  }
  {
    socket_pair sp;
    // The filler alone is as long as the limit, so with the text before it the head exceeds the
    // limit and has no empty line.
    std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(http_response_head_max, 'a');
    std::thread server([&] { sp.send(endless); });
    auto got = read_http_response_head(sp.ours);
    int err = errno;
    // The reader gave up with data still unread, so the sender may be blocked on a full buffer.
    // Shutting down our end releases it; otherwise join could hang.
    shutdown(sp.ours, SHUT_RDWR);
    server.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(err, ENOMEM);
  }
}

// ------------------------------------------------------------ response

TEST(Response, StatusLine)
{
  struct case_t {
    const char *head;
    int code;
    const char *message;
  };
  // The version number may be missing, but the code must be exactly three digits and "HTTP" in
  // capitals. The reason is trimmed, "  Busy  " giving "Busy", and may be absent. Wholly empty
  // text counts as an HTTP/0.9 reply with code 200, whereas a lone line break is an error.
  const case_t cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
      {"HTTP/1.0 404\r\n\r\n", 404, ""},
      {"HTTP 301 Moved Permanently\r\n\r\n", 301, "Moved Permanently"},
      {"HTTP/2 503   Busy  \r\n\r\n", 503, "Busy"},
      {"HTTP/1.1 20 OK\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1, nullptr},
      {"ICY 200 OK\r\n\r\n", -1, nullptr},
      {"http/1.1 200 OK\r\n\r\n", -1, nullptr},
      {"HTT\r\n\r\n", -1, nullptr},
      {"\r\n", -1, nullptr}, // ended before any status line
      {"", 200, "No headers, assuming HTTP/0.9"},
  };
  for (const auto &c : cases) {
    auto resp = resp_new(c.head);
    std::string message = "unset";
    EXPECT_EQ(resp_status(*resp, &message), c.code) << c.head;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.head;
    }
  }
}

TEST(Response, HeaderLookup)
{
  // The first two headers are near misses, a longer name and a blank before the colon. Both must
  // be passed over, so Content-Length yields the trimmed "42" of the third and not 1 or 2.
  auto resp = resp_new("HTTP/1.1 200 OK\r\n"
                       "Content-Length-Extra: 1\r\n"
                       "Content-Length : 2\r\n"
                       "content-length:   42  \r\n"
                       "Set-Cookie: a=1\r\n"
                       "X-Folded: first\r\n"
                       "\tsecond\r\n"
                       "Set-Cookie: b=2\r\n"
                       "Empty:\r\n"
                       "\r\n");
  std::string_view v;
  ASSERT_TRUE(resp_header_get(*resp, "Content-Length", &v));
  EXPECT_EQ(v, "42");
  ASSERT_TRUE(resp_header_get(*resp, "X-Folded", &v));
  // A folded value comes back as it was sent, with the line break and tab still in it.
  EXPECT_EQ(v, "first\r\n\tsecond");
  ASSERT_TRUE(resp_header_get(*resp, "Empty", &v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(resp_header_get(*resp, "Content", &v));
  EXPECT_FALSE(resp_header_get(*resp, "HTTP/1.1 200 OK", nullptr)); // never the status line

  std::vector<std::string> cookies;
  // resp_header_locate returns the position of its match, or -1. The search resumes at i + 1,
  // since starting at i would find the same header again without end.
  for (int i = resp_header_locate(*resp, "set-cookie", 0, &v); i != -1;
       i = resp_header_locate(*resp, "set-cookie", i + 1, &v))
    cookies.emplace_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  char buf[4];
  EXPECT_TRUE(resp_header_copy(*resp, "Set-Cookie", buf, sizeof buf));
  EXPECT_STREQ(buf, "a=1");
  // A value that does not fit is cut and still reported as found: four bytes hold "fir" and the
  // terminating NUL.
  EXPECT_TRUE(resp_header_copy(*resp, "X-Folded", buf, sizeof buf));
  EXPECT_STREQ(buf, "fir");
  // A null buffer of size 0 makes the call a plain test for presence.
  EXPECT_TRUE(resp_header_copy(*resp, "Empty", nullptr, 0));
  EXPECT_FALSE(resp_header_copy(*resp, "Missing", buf, sizeof buf));
  EXPECT_EQ(resp_header_strdup(*resp, "content-length"), std::optional<std::string>("42"));
  EXPECT_EQ(resp_header_strdup(*resp, "Missing"), std::nullopt);

  // A head without headers, one without the final empty line, and none.
  EXPECT_FALSE(resp_header_get(*resp_new("HTTP/1.1 200 OK\r\n\r\n"), "HTTP/1.1 200 OK", &v));
  auto unterminated = resp_new("HTTP/1.1 200 OK\nA: b\nC: d");
  ASSERT_TRUE(resp_header_get(*unterminated, "A", &v));
  EXPECT_EQ(v, "b");
  ASSERT_TRUE(resp_header_get(*unterminated, "C", &v)); // the end of the text ends the head
  EXPECT_EQ(v, "d");
  EXPECT_FALSE(resp_header_get(*resp_new(""), "A", &v));
}

TEST(Response, PrintedHeadEscapesServerText)
{
  char path[] = "/tmp/kelm-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  log_init(path, false);
  // Printed lines go to the log, which is why a log file captures them. Each gets the indent,
  // loses its CR if it has one, and shows the bell as the two characters \a. The closing empty
  // line is not printed.
  print_server_response(*resp_new("HTTP/1.1 200 OK\r\nX-Bell: a\x07z\r\nB: c\n\r\n"), "  ");
  log_close();
  FILE *f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::string logged = file_contents(f);
  std::fclose(f);
  unlink(path);
  EXPECT_EQ(logged, "  HTTP/1.1 200 OK\n  X-Bell: a\\az\n  B: c\n");
}

// ---------------------------------------------------------- header values

TEST(ContentRange, Forms)
{
  struct case_t {
    const char *value;
    bool ok;
    wgint first, last, length;
  };
  // The unit, in either case, and a colon after it are optional, and "*" as length is reported as
  // -1. The last position is inclusive, so a length of 1000 allows 999 at most and "0-1000/1000"
  // fails. A number too large for the type is refused, not wrapped.
  const case_t cases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes: 100-199/1000", true, 100, 199, 1000},
      {"100-199/1000", true, 100, 199, 1000},
      {"BYTES 0-0/1", true, 0, 0, 1},
      {"bytes 100-199/*", true, 100, 199, -1},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes 100/1000", false, 0, 0, 0},
      {"bytes 100-199", false, 0, 0, 0},
      {"bytes ", false, 0, 0, 0},
      {"bytes -1-5/10", false, 0, 0, 0},
      {"bytes 200-100/1000", false, 0, 0, 0}, // inverted
      {"bytes 0-1000/1000", false, 0, 0, 0},  // past the end
      {"bytes 0-99999999999999999999/*", false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    // No row expects -7, so an output that the parser forgot to set would show up.
    wgint f = -7, l = -7, len = -7;
    EXPECT_EQ(parse_content_range(c.value, &f, &l, &len), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(f, c.first) << c.value;
      EXPECT_EQ(l, c.last) << c.value;
      EXPECT_EQ(len, c.length) << c.value;
    }
  }
}

TEST(ExtractParam, QuotingAndEncodings)
{
  // A semicolon inside quotes does not split, and the junk behind the closing quote is skipped.
  // "c*" loses its charset and language prefix but stays percent-encoded, with the flag telling
  // the caller to decode it. "d*0" is reported as plain "d".
  std::string_view cursor = "attachment; a=\"x;y\" junk; b = 2 ; c*=UTF-8'en'v%41; d*0=p; \"";
  std::string_view name;
  std::optional<std::string_view> value;
  // Starts as true so that the first step, which expects false, proves the flag is written for
  // plain parameters too.
  bool enc = true;
  struct step {
    const char *name;
    const char *value; // null: no value
    bool encoded;
  };
  const step steps[] = {
      {"attachment", nullptr, false},
      {"a", "x;y", false},
      {"b", "2", false},
      {"c", "v%41", true},
      {"d", "p", false},
  };
  for (const auto &s : steps) {
    // Each call moves the cursor past one parameter, so the steps have to follow the order of the
    // text.
    ASSERT_TRUE(extract_param(&cursor, &name, &value, ';', &enc)) << s.name;
    EXPECT_EQ(name, s.name);
    EXPECT_EQ(bool(value), s.value != nullptr) << s.name;
    if (s.value && value) {
      EXPECT_EQ(*value, s.value);
    }
    EXPECT_EQ(enc, s.encoded) << s.name;
  }
  // A stray quote is taken as a name without value, then the text is done.
  ASSERT_TRUE(extract_param(&cursor, &name, &value, ';', &enc));
  EXPECT_EQ(name, "\"");
  EXPECT_FALSE(value);
  EXPECT_FALSE(extract_param(&cursor, &name, &value, ';', &enc));

  std::string_view unclosed = "filename=\"abc; next=1";
  EXPECT_FALSE(extract_param(&unclosed, &name, &value, ';', &enc));
  std::string_view bad = "a b=1";
  // It is left open which of the two calls refuses "a b=1"; the requirement is that they do not
  // both succeed.
  EXPECT_FALSE(extract_param(&bad, &name, &value, ';', &enc) &&
               extract_param(&bad, &name, &value, ';', &enc));
  std::string_view empty = "   ";
  EXPECT_FALSE(extract_param(&empty, &name, &value, ';', &enc));
}

TEST(ParamNames, Rfc2231Kinds)
{
  struct case_t {
    const char *in;
    const char *out;
    rfc2231_kind kind;
  };
  // A closing star means an encoded value, a star with a number marks one piece of a split value,
  // and both can be combined: "filename*1*" is an encoded piece. The view is shortened in place to
  // the bare name.
  const case_t cases[] = {
      {"filename", "filename", rfc2231_none},   {"filename*", "filename", rfc2231_encoded},
      {"filename*0", "filename", rfc2231_plain}, {"filename*1*", "filename", rfc2231_encoded},
  };
  for (const auto &c : cases) {
    std::string_view n = c.in;
    EXPECT_EQ(modify_param_name(&n), c.kind) << c.in;
    EXPECT_EQ(n, c.out);
  }
}

TEST(ContentDisposition, Names)
{
  struct case_t {
    const char *value;
    const char *name; // null: no usable name
  };
  // Pieces are joined and escapes decoded before the directory part is cut off, so "..%2F..%2Fx"
  // and the pieces ".." and "/x" both end as "x". Backslash separates like slash. What remains
  // must not be empty, start with a dot or hold control characters such as an escaped line feed.
  const case_t cases[] = {
      {"attachment; filename=\"a/b\\c.txt\"", "c.txt"},
      {"attachment; filename=plain.bin", "plain.bin"},
      {"attachment; FileName=\"Up.txt\"", "Up.txt"},
      {"attachment; filename=\"\"", nullptr},
      {"attachment", nullptr},
      {"attachment; filename*=UTF-8''na%20me.txt", "na me.txt"},
      {"attachment; filename*0=a; filename*1=b.txt", "ab.txt"},
      {"attachment; filename*0=\"a\"; filename*1=\"b.txt\"", "ab.txt"},
      // The extended form wins over the plain one, in either order.
      {"attachment; filename=\"resume.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf",
       "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"attachment; filename*=UTF-8''new.pdf; filename=\"old.pdf\"", "new.pdf"},
      {"attachment; filename=old.txt; filename*0=a; filename*1*=UTF-8''b%2Etxt", "ab.txt"},
      {"attachment; filename=\"x.txt\" trailing; size=3", "x.txt"},
      {"attachment; filename=\"unclosed.txt", nullptr},
      // Names from hostile servers.
      {"attachment; filename=\"../../x\"", "x"},
      {"attachment; filename=\"/etc/passwd\"", "passwd"},
      {"attachment; filename*=UTF-8''..%2F..%2Fx", "x"},
      {"attachment; filename*=UTF-8''..%5C..%5Cy", "y"},
      {"attachment; filename*=UTF-8''%2E%2E", nullptr},
      {"attachment; filename=\".kelmrc\"", nullptr},
      {"attachment; filename=\"dir/.kelmrc\"", nullptr},
      {"attachment; filename=\"..\"", nullptr},
      {"attachment; filename=\".\"", nullptr},
      {"attachment; filename=\"a/\"", nullptr},
      {"attachment; filename*=UTF-8''a%0Ab", nullptr},
      {"attachment; filename=\"a\x1b[2Jb\"", nullptr},
      {"attachment; filename*0=\"..\"; filename*1=\"/x\"", "x"},
  };
  for (const auto &c : cases) {
    // A refusal must leave the caller's string as it was, which this marker makes visible.
    std::string name = "untouched";
    bool ok = parse_content_disposition(c.value, &name);
    EXPECT_EQ(ok, c.name != nullptr) << c.value;
    EXPECT_EQ(name, c.name ? c.name : "untouched") << c.value;
  }
  // An encoded NUL never reaches the name, whether left escaped or refused.
  std::string name;
  if (parse_content_disposition("attachment; filename*=UTF-8''a%00b", &name)) {
    EXPECT_EQ(name.find('\0'), std::string::npos);
  }
}

// ----------------------------------------------------------------- dates

TEST(HttpDate, FormsAndZones)
{
  const std::time_t t = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
  struct case_t {
    const char *text;
    std::time_t expected;
  };
  // Failure is -1, while 0 is the valid date at the start of 1970, so a result has to be compared
  // with -1 and not tested for zero. Two-digit years take the nearby century here: 94 is 1994 and
  // 25 is 2025. Trailing blanks are accepted, but a sign without digits is not, nor is hour 24.
  const case_t cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun, 06-Nov-1994 08:49:37 GMT", t},
      {"sun, 06 nov 1994 08:49:37 gmt", -1}, // the zone name is exact
      {"sun, 06 NOV 1994 08:49:37", t},
      {"Sun, 06 Nov 1994 08:49:37 +0200", t}, // zones are not applied
      {"Sun, 06 Nov 1994 08:49:37 -0500", t},
      {"Sun, 06 Nov 1994 08:49:37   ", t},
      {"Sun, 06 Nov 1994 08:49:37 PST", -1},
      {"Sun, 06 Nov 1994 08:49:37 +", -1},
      {"Sun, 06 Nov 1994 08:49", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-25 00:00:00 GMT", 1735689600},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"", -1},
      {"garbage", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(http_atotm(c.text), c.expected) << c.text;
}

// Day and month names are English whatever the locale. de_DE and the like
// are used when installed; C.UTF-8 is always there.
TEST(HttpDate, IndependentOfLocale)
{
  const char *saved = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the returned pointer
  // refers to.
  std::string restore = saved ? saved : "C";
  int tried = 0;
  for (const char *loc : {"de_DE.UTF-8", "fr_FR.UTF-8", "tr_TR.UTF-8", "C.UTF-8", "C"}) {
    if (!std::setlocale(LC_ALL, loc))
      continue;
    // Locales that are not installed are skipped, so the count guards against a pass in which
    // hardly anything was tried.
    ++tried;
    EXPECT_EQ(http_atotm("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777) << loc;
    EXPECT_EQ(http_atotm("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777) << loc;
    EXPECT_EQ(http_atotm("Sun Nov  6 08:49:37 1994"), 784111777) << loc;
    EXPECT_EQ(http_atotm("Sun, 06-Nov-1994 08:49:37 GMT"), 784111777) << loc;
    // "So" is the German short form of Sunday; it must fail even while a German locale is active.
    EXPECT_EQ(http_atotm("So, 06 Nov 1994 08:49:37 GMT"), -1) << loc;
    const char *now = std::setlocale(LC_TIME, nullptr);
    // LC_ALL gave both categories the same name, so a difference means that parsing switched the
    // time locale and did not switch it back.
    EXPECT_STREQ(now, std::setlocale(LC_CTYPE, nullptr)) << "the time locale was changed";
  }
  std::setlocale(LC_ALL, restore.c_str());
  EXPECT_GE(tried, 2);
}

TEST(HttpDate, TextIsRfc1123InEnglish)
{
  const struct {
    std::time_t t;
    const char *text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, ""}, // year 10000 has no four-digit form
  };
  const char *saved = std::setlocale(LC_ALL, nullptr);
  std::string restore = saved ? saved : "C";
  for (const char *loc : {"de_DE.UTF-8", "C"}) {
    if (!std::setlocale(LC_ALL, loc))
      continue;
    for (const auto &c : cases) {
      EXPECT_EQ(http_date_text(c.t), c.text) << c.t << " " << loc;
      // The text is parsed back to the same time, except where it is empty, for which http_atotm
      // returns -1.
      if (*c.text) {
        EXPECT_EQ(http_atotm(http_date_text(c.t).c_str()), c.t) << c.t;
      }
    }
  }
  std::setlocale(LC_ALL, restore.c_str());
}

// ------------------------------------------------------------ short bodies

TEST_F(HttpHeaderTest, SkipShortBody)
{
  struct case_t {
    const char *name;
    std::string sent;
    // -1 stands for a length that is not known. Without chunked coding such a body is refused
    // unread, so "rest" is still there.
    wgint length;
    bool chunked;
    bool usable;
    std::string left; // what the next reader finds
  };
  const std::string next = "HTTP/1.1 200 OK\r\n\r\n";
  // True means that the next response starts at the next unread byte. The bound of 4096 is
  // inclusive; 5000 is refused before any body byte is taken. Chunk sizes are hexadecimal: "A" is
  // 10 bytes and "2000" is 8192, refused right after its size line. The sum counts too: 0x800 +
  // 0x801 is 2048 + 2049 = 4097, one over, so the second chunk stays unread.
  const case_t cases[] = {
      {"too long", std::string(5000, 'x') + next, 5000, false, false, std::string(5000, 'x') + next},
      {"at the bound", std::string(4096, 'x') + next, 4096, false, true, next},
      {"empty", next, 0, false, true, next},
      {"unknown length", "rest", -1, false, false, "rest"},
      {"early end", "abc", 10, false, false, ""},
      {"chunked", "5\r\nhello\r\n0\r\n\r\n" + next, -1, true, true, next},
      {"chunked with extension", "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n" + next, -1, true,
       true, next},
      {"chunked too long", "2000\r\n" + std::string(200, 'x'), -1, true, false,
       std::string(200, 'x')},
      {"chunked sum too long",
       "800\r\n" + std::string(0x800, 'x') + "\r\n801\r\n" + std::string(0x801, 'y'), -1, true,
       false, std::string(0x801, 'y')},
      {"chunked negative", "-5\r\nhello", -1, true, false, "hello"},
      {"chunk cut short", "5\r\nhel", -1, true, false, ""},
      {"trailer fields skipped", "2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + next, -1, true,
       true, next},
      {"trailer cut short", "2\r\nok\r\n0\r\nX-A: 1\r\n", -1, true, false, ""},
      {"size line without digits", "zz\r\n" + next, -1, true, false, next},
      {"no empty line after data", "2\r\nokX\r\n" + next, -1, true, false, next},
      {"no chunk size at all", "", -1, true, false, ""},
  };
  for (const auto &c : cases) {
    socket_pair sp;
    std::thread server([&] {
      sp.send(c.sent);
      // The end of stream lets the rows that are cut short fail at once and not by the read
      // timeout, and it lets rest() finish.
      shutdown(sp.theirs, SHUT_WR);
    });
    EXPECT_EQ(skip_short_body(sp.ours, c.length, c.chunked), c.usable) << c.name;
    server.join();
    EXPECT_EQ(sp.rest(), c.left) << c.name;
  }
}

// -------------------------------------------------- persistent connection

// A listener on 127.0.0.1 and one accepted connection to it.
struct loopback_connection {
  int listener = -1;
  int client = -1;
  int server = -1;
  int port = 0;
  loopback_connection()
  {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address carries port 0, which makes the system pick a free port; getsockname then
    // reads back the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Any failure returns with `server` still -1, which the tests check before they use the
    // connection.
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The system completes the connection in the listener's queue, so connect can return before
    // accept is called and one thread can do both.
    if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      return;
    server = accept(listener, nullptr, nullptr);
  }
  // `client` is left out on purpose of ownership: the tests hand it to register_persistent, and it
  // is closed when the kept connection is dropped or replaced. Closing it here as well could hit a
  // reused number.
  ~loopback_connection()
  {
    if (server >= 0)
      close(server);
    if (listener >= 0)
      close(listener);
  }
  loopback_connection(const loopback_connection &) = delete;
  loopback_connection &operator=(const loopback_connection &) = delete;
};

// Asks for the descriptor's flags, which fails for a number that is not open. The answer means
// something only until a new descriptor takes the same number.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The kept connection outlives a test, so it is dropped both before and after each one.
class PersistentTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    startup_options().readtimeout = 30;
    invalidate_persistent();
  }
  void TearDown() override { invalidate_persistent(); }
};

TEST_F(PersistentTest, ReuseRules)
{
  struct case_t {
    const char *name;
    const char *host;
    int port_delta;
    bool ssl; // asked for; registered plain unless registered_ssl
    bool registered_ssl;
    bool authorized;
    bool available;
  };
  // On a plain connection without authorization another name is accepted if it leads to the same
  // address, as localhost does for 127.0.0.1. Over TLS, or once the connection is authorized, the
  // name itself must match, ignoring case. Port and TLS use must agree in any event.
  const case_t cases[] = {
      {"same host", "127.0.0.1", 0, false, false, false, true},
      {"same host other case", "LOCALHOST", 0, false, false, false, true},
      {"other port", "127.0.0.1", 1, false, false, false, false},
      {"tls asked, plain kept", "127.0.0.1", 0, true, false, false, false},
      {"plain asked, tls kept", "127.0.0.1", 0, false, true, false, false},
      {"other name same address", "localhost", 0, false, false, false, true},
      {"other name over tls", "localhost", 0, true, true, false, false},
      {"authorized connection, same name", "127.0.0.1", 0, false, false, true, true},
      {"authorized connection, other name", "localhost", 0, false, false, true, false},
  };
  for (const auto &c : cases) {
    loopback_connection lc;
    ASSERT_GE(lc.server, 0);
    // The case row needs "localhost" as the kept name, so that "LOCALHOST" differs from it in case
    // alone.
    const char *registered = std::strcmp(c.name, "same host other case") == 0 ? "localhost"
                                                                              : "127.0.0.1";
    register_persistent(registered, lc.port, lc.client, c.registered_ssl);
    // Set after registering, because registering a new socket clears the flag.
    current_connections().pconn.authorized = c.authorized;
    bool lookup_failed = false;
    EXPECT_EQ(persistent_available_p(c.host, lc.port + c.port_delta, c.ssl, &lookup_failed),
              c.available)
        << c.name;
    EXPECT_FALSE(lookup_failed) << c.name;
    EXPECT_TRUE(current_connections().pconn_active)
        << c.name << ": a refusal must not close a healthy connection";
    invalidate_persistent();
    EXPECT_FALSE(fd_open(lc.client)) << c.name;
  }
}

TEST_F(PersistentTest, DeadOrDirtyConnectionIsDropped)
{
  // Tries both ways an idle connection becomes useless: the peer has closed it, or it holds
  // unasked bytes that would be taken for the start of the next response.
  for (bool peer_closes : {true, false}) {
    loopback_connection lc;
    ASSERT_GE(lc.server, 0);
    register_persistent("127.0.0.1", lc.port, lc.client, false);
    if (peer_closes) {
      close(lc.server);
      // Marked as closed so that the destructor does not close the number again.
      lc.server = -1;
    } else {
      ASSERT_EQ(write(lc.server, "stale", 5), 5);
    }
    // Data or the end of stream must have arrived before the check.
    pollfd p{lc.client, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    bool lookup_failed = false;
    EXPECT_FALSE(persistent_available_p("127.0.0.1", lc.port, false, &lookup_failed));
    EXPECT_FALSE(current_connections().pconn_active);
    EXPECT_FALSE(fd_open(lc.client));
  }
}

TEST_F(PersistentTest, RegisteringReplacesOrKeeps)
{
  loopback_connection a, b;
  ASSERT_GE(a.server, 0);
  ASSERT_GE(b.server, 0);
  register_persistent("one", a.port, a.client, false);
  current_connections().pconn.authorized = true;
  // Host, port and TLS flag all differ here, yet the socket number alone decides: the entry stays
  // "one" and keeps its authorization.
  register_persistent("other", b.port, a.client, true); // same socket: unchanged
  EXPECT_EQ(current_connections().pconn.host, "one");
  EXPECT_TRUE(current_connections().pconn.authorized);
  // A different socket closes the old one and takes its place. The authorization went with the old
  // connection and must not pass to the new one.
  register_persistent("two", b.port, b.client, false);
  EXPECT_FALSE(fd_open(a.client));
  EXPECT_EQ(current_connections().pconn.host, "two");
  EXPECT_EQ(current_connections().pconn.socket, b.client);
  EXPECT_FALSE(current_connections().pconn.authorized);
  invalidate_persistent();
  EXPECT_FALSE(current_connections().pconn_active);
  EXPECT_EQ(current_connections().pconn.socket, -1);
  // An NTLM exchange is tied to its connection, so dropping the connection has to take the state
  // back to 0.
  EXPECT_EQ(current_connections().pconn.ntlm.state, 0);
}

} // namespace
