/*
 * Drives the connection layer over real loopback sockets, pipes and socket pairs, and checks
 * results, errno and the exact log text. The options and the host cache are process-wide, so the
 * conn fixture resets both around a test. The registry tests put a fake transport on a socket; its
 * slots count calls in a fake_state passed as the context, which shows whether the transport or
 * the plain socket served a call. Tests named shim_child_ depend on crafted resolver answers and
 * run in child processes that the connect_resolver test starts.
 */
#include "connect.h"

#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/net_test_support.h"
#include "init.h"
#include "kelm.h"
#include "ptimer.h"

namespace {

using net_test::listen_on;
using net_test::log_capture;
using net_test::loopback;
using net_test::sock;

class conn : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The reset comes first; the settings after it would be lost otherwise.
    startup_options() = options{};
    startup_options().verbose = 1;
    // Needed by the tests where a second connection to a host has to use the remembered address
    // without a new lookup.
    startup_options().dnscache = true;
    // The wait a time-out argument of -1 stands for. It is far longer than a test needs, so a test
    // about time-outs sets its own short value.
    startup_options().readtimeout = 900;
    // A name cached by an earlier test would be answered without a lookup, and the "Resolving"
    // line expected in the log would be missing.
    host_cleanup();
  }
  void TearDown() override
  {
    host_cleanup();
    startup_options() = options{};
  }
};

std::string port_text(int port) { return std::to_string(port); }

// Accepts one pending client of a listener.
sock accept_one(const net_test::listener &l)
{
  // Blocks until a client is queued, so connect first and accept afterwards. One thread can do
  // both, because the kernel completes a loopback connect as soon as the client is in the
  // listener's queue.
  return sock(accept(l.fd.get(), nullptr, nullptr));
}

// With -d too the line stays whole (regression:
// debug_trace_keeps_the_failed_connect_line_whole).
TEST_F(conn, refused_port_per_family)
{
  startup_options().debug = true;
  // Both families run because the log writes their addresses differently: an IPv6 address gets
  // brackets before the port.
  for (int family : {AF_INET, AF_INET6}) {
    log_capture log;
    const int port = net_test::closed_port(family);
    // Cleared so that a value left by the set-up cannot pass for the result of the connect.
    errno = 0;
    EXPECT_EQ(connect_to_ip(loopback(family), port, net_test::loopback_text(family)), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // A name equal to the address text is not printed twice. With port 4000 the IPv6 line reads
    // "Connecting to [::1]:4000... failed: Connection refused."
    const std::string shown = family == AF_INET ? "127.0.0.1:" : "[::1]:";
    EXPECT_EQ(log.text(), "Connecting to " + shown + port_text(port) +
                              "... failed: Connection refused.\n");
    // A refusal counts as final while retryconnrefused is off; the table in retryable_errors
    // covers the other setting.
    EXPECT_FALSE(retryable_socket_connect_error(ECONNREFUSED));
  }
}

// The name argument decides the form of the log line: a name unlike the address gives
// name|address|:port, and a null name gives no line at all.
TEST_F(conn, connects_with_name_and_address)
{
  log_capture log;
  net_test::listener l = listen_on(AF_INET);
  ASSERT_GE(l.fd.get(), 0);
  // The fd_handle owns the descriptor and closes it at the end of the test, also when an assertion
  // returns early.
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, "localhost"));
  ASSERT_TRUE(fd);
  EXPECT_EQ(log.text(), "Connecting to localhost|127.0.0.1|:" + port_text(l.port) +
                            "... connected.\n");
  // With iri on the decoded form comes first, even when it is the same.
  log.clear();
  startup_options().iri = true;
  fd_handle decorated(connect_to_ip(loopback(AF_INET), l.port, "localhost"));
  EXPECT_TRUE(decorated);
  EXPECT_EQ(log.text(), "Connecting to localhost (localhost)|127.0.0.1|:" + port_text(l.port) +
                            "... connected.\n");
  startup_options().iri = false;
  // No name: nothing printed (passive FTP data connections).
  log.clear();
  fd_handle quiet(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  EXPECT_TRUE(quiet);
  EXPECT_EQ(log.text(), "");
}

// A raw newline in a host name would let the name start a log line of its own. The test leaves
// open how the byte is escaped and checks that the raw form is gone.
TEST_F(conn, name_with_control_characters_is_escaped)
{
  log_capture log;
  const int port = net_test::closed_port(AF_INET);
  EXPECT_EQ(connect_to_ip(loopback(AF_INET), port, "evil\nname"), -1);
  std::string text = log.text();
  EXPECT_EQ(text.find("evil\nname"), std::string::npos) << text;
  // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("Connecting to evil", 0), 0u) << text;
}

// A listener with backlog 0 that never accepts holds one queued client;
// further SYNs are dropped, so a connect can only end by its time-out.
TEST_F(conn, full_backlog_gives_connect_timeout)
{
  // Port 0 lets the kernel choose a free port; the last argument is the backlog.
  net_test::listener l = listen_on(AF_INET, 0, 0);
  ASSERT_GE(l.fd.get(), 0);
  // Kept short because a connect that finds the queue full waits this long before it fails.
  startup_options().connecttimeout = 0.3;
  // Holds the clients that got in, so their connections stay open while the later ones are tried.
  std::vector<fd_handle> fillers;
  bool timed_out = false;
  // How many clients fit despite the backlog of 0 is up to the kernel, so the loop connects until
  // one times out and gives up after 16. A failure with another errno does not count as a full
  // queue.
  for (int i = 0; i < 16 && !timed_out; ++i) {
    int fd = connect_to_ip(loopback(AF_INET), l.port, nullptr);
    if (fd >= 0)
      fillers.emplace_back(fd);
    else
      timed_out = errno == ETIMEDOUT;
  }
  ASSERT_TRUE(timed_out) << "the queue never filled";
  // Capturing starts after the queue is full, so the text compared below belongs to the last
  // connect.
  log_capture log;
  errno = 0;
  EXPECT_EQ(connect_to_ip(loopback(AF_INET), l.port, "127.0.0.1"), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(log.text(), "Connecting to 127.0.0.1:" + port_text(l.port) +
                            "... failed: Connection timed out.\n");
  EXPECT_TRUE(retryable_socket_connect_error(ETIMEDOUT));
}

TEST_F(conn, retryable_errors)
{
  // An error with the two expected answers: plain with retryconnrefused off, with_connrefused with
  // it on.
  struct retry_case {
    int err;
    bool plain;
    bool with_connrefused;
  };
  // Three groups show in the columns. Unsupported families, protocols and bad arguments are final
  // either way; a refusal or an unreachable network or host follows the setting; a time-out or a
  // reset is worth a retry either way.
  const retry_case cases[] = {
    {EAFNOSUPPORT, false, false}, {EPFNOSUPPORT, false, false},
    {ESOCKTNOSUPPORT, false, false}, {EPROTONOSUPPORT, false, false},
    {ENOPROTOOPT, false, false}, {EINVAL, false, false},
    {ECONNREFUSED, false, true}, {ENETUNREACH, false, true},
    {EHOSTUNREACH, false, true}, {ETIMEDOUT, true, true},
    {ECONNRESET, true, true}, {EADDRNOTAVAIL, false, false},
  };
  for (const auto &c : cases) {
    startup_options().retryconnrefused = false;
    EXPECT_EQ(retryable_socket_connect_error(c.err), c.plain) << std::strerror(c.err);
    // The setting is read at the time of the call, so switching it between two calls is enough to
    // test both columns.
    startup_options().retryconnrefused = true;
    EXPECT_EQ(retryable_socket_connect_error(c.err), c.with_connrefused) << std::strerror(c.err);
  }
}

TEST_F(conn, silent_server_gives_read_timeout)
{
  net_test::listener l = listen_on(AF_INET6);
  ASSERT_GE(l.fd.get(), 0);
  fd_handle fd(connect_to_ip(loopback(AF_INET6), l.port, nullptr));
  ASSERT_TRUE(fd);
  // The accepted end has to stay open and silent. If it were closed, the read would return 0 for
  // end of stream instead of timing out.
  sock server = accept_one(l);
  char buf[16];
  errno = 0;
  // An explicit time-out wins over the readtimeout of 900 set by the fixture.
  EXPECT_EQ(fd_read(fd.get(), buf, sizeof buf, 0.2), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // -1 stands for the readtimeout setting.
  startup_options().readtimeout = 0.2;
  errno = 0;
  EXPECT_EQ(fd_peek(fd.get(), buf, sizeof buf, -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // A plain descriptor has no error text of its own, so fd_errstr describes the current errno. The
  // failed peek must therefore have left ETIMEDOUT in place.
  EXPECT_STREQ(fd_errstr(fd.get()), std::strerror(ETIMEDOUT));
}

TEST_F(conn, read_peek_write_over_a_plain_socket)
{
  net_test::listener l = listen_on(AF_INET);
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  sock server = accept_one(l);
  ASSERT_EQ(write(server.get(), "hello", 5), 5);
  char buf[16] = {};
  // Peeking consumes nothing: the same five bytes are read afterwards as "he" and "llo".
  ASSERT_EQ(fd_peek(fd.get(), buf, sizeof buf, -1), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_EQ(fd_read(fd.get(), buf, 2, -1), 2);
  EXPECT_EQ(std::string(buf, 2), "he");
  // Time-out 0 reads without waiting first, which works here because the remaining three bytes
  // have already arrived.
  ASSERT_EQ(fd_read(fd.get(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "llo");

  // Larger than the socket buffers: fd_write must loop over partial
  // writes. A child process writes while this one drains.
  const std::string big(1 << 22, 'x');
  std::string got;
  int written = 0;
  {
    // The payload is 4 MiB, so writing and draining in one thread would block as soon as the
    // socket buffers are full. The child inherits the connected descriptor and does the writing.
    pid_t pid = fork();
    if (pid == 0) {
      // A success is tested as "greater than 0", not as the full size, because fd_write returns
      // the count of its last partial write.
      int r = fd_write(fd.get(), big.data(), static_cast<int>(big.size()), -1);
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // process.
      _exit(r > 0 ? 0 : 1);
    }
    char chunk[65536];
    while (got.size() < big.size()) {
      ssize_t n = read(server.get(), chunk, sizeof chunk);
      if (n <= 0)
        break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so WIFEXITED has to be checked before the code
    // is trusted.
    written = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), big.size());

  // Closing the server end turns the next read into end of stream, which is 0 and not an error.
  server.reset();
  EXPECT_EQ(fd_read(fd.get(), buf, sizeof buf, -1), 0) << "end of stream";
}

// Not every descriptor is a socket: the socket calls' ENOTSOCK falls back to
// plain read and write, with and without a wait.
TEST_F(conn, pipe_descriptors_take_the_plain_calls)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // From here the sock objects own the pipe ends and close them when the test returns.
  sock rd(fds[0]);
  sock wr(fds[1]);
  // The three kinds of wait: -1 takes the readtimeout setting, 0 skips the wait, and a positive
  // value waits up to that many seconds.
  for (double timeout : {-1.0, 0.0, 5.0}) {
    SCOPED_TRACE(timeout);
    // Four bytes fit into an empty pipe, so the write completes although nobody is reading yet.
    ASSERT_EQ(fd_write(wr.get(), "pipe", 4, timeout), 4);
    char buf[8] = {};
    ASSERT_EQ(fd_read(rd.get(), buf, sizeof buf, timeout), 4);
    EXPECT_EQ(std::string(buf, 4), "pipe");
  }
  // Lowered from 900 because the read below waits on an empty pipe for the whole time.
  startup_options().readtimeout = 0.2;
  char buf[1];
  errno = 0;
  EXPECT_EQ(fd_read(rd.get(), buf, 1, -1), -1) << "an empty pipe waits for the time-out";
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(conn, write_to_closed_peer_fails)
{
  net_test::listener l = listen_on(AF_INET);
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  sock server = accept_one(l);
  // Unread data makes the close send a reset.
  ASSERT_EQ(write(fd.get(), "x", 1), 1);
  char c;
  ASSERT_EQ(read(server.get(), &c, 1), 1);
  server.reset();
  const std::string chunk(65536, 'y');
  int res = 0;
  // The first writes can still succeed, since they merely fill the local socket buffer before the
  // peer's reset arrives. Up to 64 chunks of 64 KiB, 4 MiB together, give the failure time to
  // show.
  for (int i = 0; i < 64 && res >= 0; ++i)
    res = fd_write(fd.get(), chunk.data(), static_cast<int>(chunk.size()), -1);
  EXPECT_LT(res, 0) << "writing into a closed connection must fail, not hang or succeed";
}

// ---- the transport registry ----

struct fake_state {
  // The counters tell which registration a call reached; the fields after them steer what the fake
  // slots return.
  int reads = 0;
  int writes = 0;
  int closes = 0;
  int polls = 0;
  // The largest count one write call reports. A negative value is returned unchanged as the
  // transport's error.
  int write_result = 0;
  // 1 reports the descriptor ready, 0 a time-out.
  int poll_result = 1;
  // Null means the transport has no text to offer, and fd_errstr then falls back to the errno
  // message.
  const char *error = nullptr;
};

// The context given at registration comes back to the slots as an untyped pointer, so what is
// registered with these fakes must be a fake_state.
fake_state *state(void *ctx) { return static_cast<fake_state *>(ctx); }

// Answers 'T' without touching the descriptor. A 'T' in the buffer therefore proves that the
// transport was used, as no test writes that byte to a socket.
int fake_read(int, char *buf, int bufsize, void *ctx)
{
  ++state(ctx)->reads;
  if (bufsize > 0)
    buf[0] = 'T';
  return 1;
}
int fake_write(int, const char *, int bufsize, void *ctx)
{
  ++state(ctx)->writes;
  // With a write_result of 7, a request for 100 bytes reports 7 and one for the last 2 bytes
  // reports 2. A result of 0 stands for a write that makes no progress.
  return state(ctx)->write_result < 0 ? state(ctx)->write_result
                                      : std::min(bufsize, state(ctx)->write_result);
}
int fake_poll(int, double, int, void *ctx)
{
  ++state(ctx)->polls;
  return state(ctx)->poll_result;
}
const char *fake_errstr(int, void *ctx) { return state(ctx)->error; }
// A transport with a close slot has to close the descriptor itself; fd_close leaves that to it.
void fake_close(int fd, void *ctx)
{
  ++state(ctx)->closes;
  close(fd);
}

// The null after fake_poll is the peek slot, so peeks go to the real socket while reads go to
// fake_read.
const transport fake_transport = {fake_read, fake_write, fake_poll, nullptr, fake_errstr,
                                  fake_close, nullptr};
// Has nothing but a read slot, to show that closing still works and still removes the entry.
const transport read_only_transport = {fake_read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Two connected local sockets, each closed by its own sock. If socketpair fails, both members stay
// as constructed and the test's first use of them fails.
struct socket_pair {
  sock a;
  sock b;
  socket_pair()
  {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
};

// Follows one descriptor from plain use through two registrations to its close. Reads and writes
// remember the last lookup, so the order matters: there is a plain read before the first
// registration and a fake one before the second.
TEST_F(conn, registered_transport_gets_the_io)
{
  socket_pair p;
  fake_state st;
  const int fd = p.a.get();
  char buf[4] = {};
  ASSERT_EQ(write(p.b.get(), "P", 1), 1);
  EXPECT_EQ(fd_read(fd, buf, 1, -1), 1); // looked up before registration
  EXPECT_EQ(buf[0], 'P');
  EXPECT_TRUE(fd_plain_p(fd));
  fd_register_transport(fd, &fake_transport, &st);
  EXPECT_FALSE(fd_plain_p(fd));
  EXPECT_EQ(fd_transport_context(fd), &st);
  EXPECT_EQ(fd_read(fd, buf, 1, -1), 1);
  EXPECT_EQ(buf[0], 'T') << "registration must invalidate the remembered lookup";
  EXPECT_EQ(st.reads, 1);
  EXPECT_EQ(st.polls, 1);
  // The transport's poll decides readiness; 0 is a time-out.
  st.poll_result = 0;
  errno = 0;
  EXPECT_EQ(fd_read(fd, buf, 1, -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The count stands still because a time-out from the poll slot ends fd_read before the read slot
  // is called.
  EXPECT_EQ(st.reads, 1);
  // Time-out 0 skips the wait altogether.
  EXPECT_EQ(fd_read(fd, buf, 1, 0), 1);
  // Back to ready; otherwise the later reads with a wait would time out too.
  st.poll_result = 1;
  // Null peek slot: the plain socket call.
  ASSERT_EQ(write(p.b.get(), "Q", 1), 1);
  EXPECT_EQ(fd_peek(fd, buf, 1, -1), 1);
  EXPECT_EQ(buf[0], 'Q');

  st.error = "tls says no";
  EXPECT_STREQ(fd_errstr(fd), "tls says no");
  st.error = nullptr;
  errno = EPIPE;
  EXPECT_STREQ(fd_errstr(fd), std::strerror(EPIPE));

  // A second registration replaces the first, also for the remembered
  // lookups of read and write.
  const int earlier_reads = st.reads;
  fake_state replacement;
  // Above the one byte written below, so the fake reports it complete: min(1, 100) is 1.
  replacement.write_result = 100;
  fd_register_transport(fd, &fake_transport, &replacement);
  EXPECT_EQ(fd_transport_context(fd), &replacement);
  EXPECT_EQ(fd_read(fd, buf, 1, -1), 1);
  EXPECT_EQ(fd_write(fd, "W", 1, -1), 1);
  // The first context sees no more calls, which shows that the replacement is complete for reads
  // as well as writes.
  EXPECT_EQ(st.reads, earlier_reads);
  EXPECT_EQ(replacement.reads, 1);
  EXPECT_EQ(replacement.writes, 1);

  // release gives up ownership before fd_close closes the number. Without it the sock would close
  // the same number again later, when it may belong to another socket.
  fd_close(p.a.release());
  EXPECT_EQ(replacement.closes, 1);
  EXPECT_EQ(st.closes, 0);
  EXPECT_EQ(fd_transport_context(fd), nullptr);
  EXPECT_TRUE(fd_plain_p(fd));
}

// fd_write repeats the write slot until the data is out or a call returns 0 or less. Its result on
// success is the count of the last call, not the total.
TEST_F(conn, write_without_progress_is_a_failure)
{
  socket_pair p;
  fake_state st;
  const int fd = p.a.get();
  fd_register_transport(fd, &fake_transport, &st);
  struct write_case {
    int per_call;
    int expected;
  };
  // With 7 per call, 14 calls move 98 of the 100 bytes and the 15th moves 2, hence the expected 2.
  // A count of 0 becomes -1, as looping on it would not end.
  const write_case cases[] = {
    {100, 100}, // complete in one call
    {7, 2},     // complete in pieces; the last piece wrote 2
    {0, -1},    // no progress with bytes left
    {-3, -3},   // the transport's error passes through
  };
  const std::string data(100, 'd');
  for (const auto &c : cases) {
    st.write_result = c.per_call;
    EXPECT_EQ(fd_write(fd, data.data(), static_cast<int>(data.size()), -1), c.expected)
        << c.per_call;
  }
  fd_close(p.a.release());
}

TEST_F(conn, close_forgets_the_transport_of_a_reused_number)
{
  fake_state st;
  // Outlives the block below, so the closed number can be compared with those of the next pair.
  int number;
  {
    socket_pair p;
    number = p.a.get();
    fd_register_transport(number, &read_only_transport, &st);
    char buf[1];
    // Nothing was written to this pair and time-out 0 skips the wait, so the one byte can come
    // from fake_read alone.
    EXPECT_EQ(fd_read(number, buf, 1, 0), 1);
    // Null close slot: closed plainly, entry removed.
    fd_close(p.a.release());
  }
  // The same number again, now a plain socket.
  socket_pair q;
  // The kernel hands out the lowest free numbers, so the new pair gets the ones just closed.
  // Either end may have the old number, so the test finds out which and writes from the opposite
  // end.
  int fds[2] = {q.a.get(), q.b.get()};
  ASSERT_TRUE(fds[0] == number || fds[1] == number) << "descriptor number was not reused";
  const int reused = fds[0] == number ? fds[0] : fds[1];
  const int other = reused == fds[0] ? fds[1] : fds[0];
  ASSERT_EQ(write(other, "R", 1), 1);
  char buf[1] = {};
  EXPECT_EQ(fd_read(reused, buf, 1, -1), 1);
  EXPECT_EQ(buf[0], 'R');
  // An entry left behind would have sent the second read to fake_read, giving 'T' and a count of
  // 2.
  EXPECT_EQ(st.reads, 1);
}

TEST_F(conn, close_ignores_negative_descriptors)
{
  errno = 0;
  fd_close(-1);
  // A close(-1) would have set errno to EBADF; the zero shows that no such call was made.
  EXPECT_EQ(errno, 0);
  // Registering a negative descriptor ends the process, so EXPECT_DEATH runs it in a child.
  EXPECT_DEATH(fd_register_transport(-1, &fake_transport, nullptr), "");
}

// A connection counts as open while it is idle: unread data and a closed peer both make it
// readable, and test_socket_open then answers false.
TEST_F(conn, socket_open_test)
{
  net_test::listener l = listen_on(AF_INET);
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  sock server = accept_one(l);
  EXPECT_TRUE(test_socket_open(fd.get()));
  ASSERT_EQ(write(server.get(), "z", 1), 1);
  char c;
  // Waits until the byte has arrived; testing right after the write could still find the socket
  // idle.
  ASSERT_EQ(select_fd(fd.get(), 10, wait_for_read), 1);
  EXPECT_FALSE(test_socket_open(fd.get())) << "unread data";
  ASSERT_EQ(read(fd.get(), &c, 1), 1);
  EXPECT_TRUE(test_socket_open(fd.get()));
  server.reset();
  // The same wait for the peer's close, which also shows up as readable.
  ASSERT_EQ(select_fd(fd.get(), 10, wait_for_read), 1);
  EXPECT_FALSE(test_socket_open(fd.get())) << "peer closed";
  EXPECT_GT(select_fd(fd.get(), 0, wait_for_write), 0);
}

TEST_F(conn, bind_accept_and_addresses)
{
  for (int family : {AF_INET, AF_INET6}) {
    // 0 asks for a port chosen by the kernel. bind_local writes the choice back, and the client
    // below needs it.
    int port = 0;
    fd_handle listening(bind_local(loopback(family), &port));
    ASSERT_TRUE(listening);
    ASSERT_GT(port, 0) << "the chosen port is read back";
    EXPECT_EQ(socket_family(listening.get(), endpoint_local), family);

    // The wait for a client in accept_connection is limited by this setting too.
    startup_options().connecttimeout = 0.2;
    errno = 0;
    EXPECT_EQ(accept_connection(listening.get()), -1) << "nobody connected";
    EXPECT_EQ(errno, ETIMEDOUT);

    fd_handle client(connect_to_ip(loopback(family), port, nullptr));
    ASSERT_TRUE(client);
    fd_handle accepted(accept_connection(listening.get()));
    ASSERT_TRUE(accepted);
    ip_address peer;
    ip_address local;
    ASSERT_TRUE(socket_ip_address(accepted.get(), &peer, endpoint_peer));
    ASSERT_TRUE(socket_ip_address(client.get(), &local, endpoint_local));
    EXPECT_STREQ(print_address(peer), net_test::loopback_text(family));
    // The list is built by hand, so count has to be kept equal to the number of addresses. The
    // client's local address must be the one the accepting side sees as its peer.
    address_list al;
    al.addresses = {local};
    al.count = 1;
    EXPECT_TRUE(address_list_contains(al, peer));
    EXPECT_EQ(socket_family(client.get(), endpoint_peer), family);
  }
  // An invalid descriptor gives a plain failure value and does not end the process.
  EXPECT_EQ(socket_family(-1, endpoint_peer), -1);
  ip_address ip;
  EXPECT_FALSE(socket_ip_address(-1, &ip, endpoint_local));
}

TEST_F(conn, bind_local_to_a_busy_port_fails)
{
  net_test::listener l = listen_on(AF_INET);
  // A copy, because bind_local takes a pointer and may write the port back.
  int port = l.port;
  errno = 0;
  EXPECT_EQ(bind_local(loopback(AF_INET), &port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST_F(conn, rate_limit_sizes_the_receive_buffer)
{
  net_test::listener l = listen_on(AF_INET);
  // Connects under the given limit and returns the receive buffer size the kernel reports. The
  // client is accepted too, so the listener's queue does not fill up over the four calls.
  auto rcvbuf_for = [&](wgint limit) {
    startup_options().limitrate = limit;
    fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, &len);
    sock server = accept_one(l);
    return size;
  };
  // The system's own size serves as the baseline, since it differs between machines.
  const int unlimited = rcvbuf_for(0);
  // The kernel reports twice the size asked for.
  EXPECT_EQ(rcvbuf_for(5000), 10000);
  // The kernel raises very small requests to a minimum of its own, so an upper bound is checked
  // here and not an exact size.
  EXPECT_LT(rcvbuf_for(100), 5000);
  // At 8192 the limit leaves the buffer at the system's size.
  EXPECT_EQ(rcvbuf_for(8192), unlimited);
}

// ---- crafted resolver answers (run in a child with the shim) ----

void crafted(const std::string &lines) { net_test::write_file(net_test::hosts_file(), lines); }

TEST_F(conn, shim_child_dead_address_then_live_one)
{
  NET_TEST_CHILD_ONLY();
  struct order_case {
    int dead;
    int live;
  };
  // Both orders run, so the result cannot depend on a preference for one family.
  for (const order_case c : {order_case{AF_INET, AF_INET6}, order_case{AF_INET6, AF_INET}}) {
    // Both rounds use the same name, and a cached answer from the first would hide the new one.
    host_cleanup();
    // The port is open in the live family alone, so the same port on the dead address is refused.
    net_test::listener live = listen_on(c.live);
    ASSERT_GE(live.fd.get(), 0);
    const std::string port = port_text(live.port);
    const std::string dead_text = net_test::loopback_text(c.dead);
    const std::string live_text = net_test::loopback_text(c.live);
    crafted("two.invalid 0 " + dead_text + " " + live_text + "\n");
    log_capture log;
    fd_handle first(connect_to_host("two.invalid", live.port).fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(log.text(), "Resolving two.invalid... " + dead_text + ", " + live_text + "\n" +
                              "Connecting to two.invalid|" + dead_text + "|:" + port +
                              "... failed: Connection refused.\n" +
                              "Connecting to two.invalid|" + live_text + "|:" + port +
                              "... connected.\n");
    sock s1 = accept_one(live);
    log.clear();
    // The different case has to find the cached entry: the expected log has no "Resolving" line,
    // yet shows the name as it was passed.
    fd_handle second(connect_to_host("TWO.invalid", live.port).fd);
    ASSERT_TRUE(second);
    EXPECT_EQ(log.text(), "Connecting to TWO.invalid|" + live_text + "|:" + port +
                              "... connected.\n")
        << "a later connection starts at the address that worked";
  }
}

TEST_F(conn, shim_child_moved_host_is_resolved_again)
{
  NET_TEST_CHILD_ONLY();
  net_test::listener old_home = listen_on(AF_INET);
  ASSERT_GE(old_home.fd.get(), 0);
  const int port = old_home.port;
  crafted("moving.invalid 0 127.0.0.1\n");
  fd_handle first(connect_to_host("moving.invalid", port).fd);
  ASSERT_TRUE(first);

  // Takes the same port number in the other family, so the host can move while its port stays the
  // same.
  net_test::listener new_home = listen_on(AF_INET6, port);
  ASSERT_GE(new_home.fd.get(), 0) << "port " << port << " busy on ::1";
  old_home.fd.reset();
  crafted("moving.invalid 0 ::1\n");
  log_capture log;
  fd_handle second(connect_to_host("moving.invalid", port).fd);
  ASSERT_TRUE(second);
  const std::string p = port_text(port);
  // The cached address is tried first. Its failure leads to a new lookup because this host has
  // been reached before, unlike the one in the next test.
  EXPECT_EQ(log.text(), "Connecting to moving.invalid|127.0.0.1|:" + p +
                            "... failed: Connection refused.\n"
                            "Resolving moving.invalid... ::1\n"
                            "Connecting to moving.invalid|::1|:" + p + "... connected.\n");
}

TEST_F(conn, shim_child_never_connected_host_fails_without_second_lookup)
{
  NET_TEST_CHILD_ONLY();
  const int port = net_test::closed_port(AF_INET);
  crafted("dead.invalid 0 127.0.0.1\n");
  log_capture log;
  errno = 0;
  // The result repeats the cause in err and as text in error, so a caller does not depend on errno
  // alone.
  const connection_attempt dead = connect_to_host("dead.invalid", port);
  EXPECT_EQ(errno, ECONNREFUSED) << "errno of the last attempt survives the clean-up";
  EXPECT_EQ(dead.fd, -1);
  EXPECT_EQ(dead.err, ECONNREFUSED);
  EXPECT_EQ(dead.error, "Connecting failed: Connection refused");
  const std::string text = log.text();
  // Equal first and last positions mean that the word occurs once: one lookup and no second.
  EXPECT_EQ(text.find("Resolving"), text.rfind("Resolving")) << text;

  log.clear();
  const connection_attempt nowhere = connect_to_host("nowhere.invalid", port);
  // A failed lookup is told apart from a failed connect by e_host in place of -1.
  EXPECT_EQ(nowhere.fd, e_host);
  EXPECT_EQ(nowhere.error, "unable to resolve host address nowhere.invalid");
  EXPECT_EQ(log.text(), "Resolving nowhere.invalid... failed: Name or service not known.\n"
                        "kelm: unable to resolve host address 'nowhere.invalid'\n");
}

TEST_F(conn, shim_child_unresolvable_bind_address_is_reported_once)
{
  NET_TEST_CHILD_ONLY();
  crafted("");
  net_test::listener l = listen_on(AF_INET);
  startup_options().bindaddress = "nowhere.invalid";
  log_capture log;
  fd_handle a(connect_to_ip(loopback(AF_INET), l.port, "127.0.0.1"));
  // Connects again to show that the bind message does not come back; with a null name this call
  // adds no text of its own.
  fd_handle b(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  EXPECT_TRUE(a) << "connects without binding";
  EXPECT_TRUE(b);
  // The message comes before the Connecting line, not inside it.
  EXPECT_EQ(log.text(),
            "kelm: unable to resolve bind address 'nowhere.invalid'; disabling bind.\n"
            "Connecting to 127.0.0.1:" + port_text(l.port) + "... connected.\n");
}

TEST_F(conn, shim_child_bind_address_sets_the_local_end)
{
  NET_TEST_CHILD_ONLY();
  crafted("local-name.invalid 0 127.0.0.1\n");
  net_test::listener l = listen_on(AF_INET);
  startup_options().bindaddress = "local-name.invalid";
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  ip_address local;
  ASSERT_TRUE(socket_ip_address(fd.get(), &local, endpoint_local));
  EXPECT_STREQ(print_address(local), "127.0.0.1");
  // An address of the other family cannot be bound: a connect failure.
  fd_handle v6(connect_to_ip(loopback(AF_INET6), net_test::closed_port(AF_INET6), nullptr));
  EXPECT_FALSE(v6);
}

TEST(connect_resolver, crafted_answers_in_child_processes)
{
  // The children run this same test program, and without the skip they could start children in
  // turn.
  if (net_test::in_child())
    GTEST_SKIP() << "parent only";
  // The tests are named by text, so renaming one or adding another shim_child_ test means changing
  // this list too.
  net_test::expect_children_pass(
      {"conn.shim_child_dead_address_then_live_one",
       "conn.shim_child_moved_host_is_resolved_again",
       "conn.shim_child_never_connected_host_fails_without_second_lookup",
       "conn.shim_child_unresolvable_bind_address_is_reported_once",
       "conn.shim_child_bind_address_sets_the_local_end"},
      KELM_GAI_SHIM);
}

} // namespace

namespace {

// Returns how many bytes must be queued before a wait for reading wakes. A failed query gives -1,
// which cannot pass for the expected 1.
int receive_low_mark(int fd)
{
  int value = 0;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, &size) != 0)
    return -1;
  return value;
}

} // namespace

// A large promise makes waits wake per batch, yet a trickle below the batch
// still arrives, a silent peer times out after the caller's time and no
// sooner, and once the promise is withdrawn the socket wakes per byte again
// (the next head on a kept-alive connection must not wait for a batch).
TEST_F(conn, promised_bytes_batch_waits_without_changing_what_is_read)
{
  net_test::listener l = listen_on(AF_INET);
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  sock server = accept_one(l);
  char buf[64];

  // A promise of 64 MiB, none of which is sent yet.
  fd_expect(fd.get(), 64 << 20);
  ptimer timer;
  EXPECT_EQ(select_fd(fd.get(), 0.3, wait_for_read), 0);
  // Slightly under 0.3 to allow for timer granularity; it still catches a wait that gives up
  // early.
  EXPECT_GE(timer.measure(), 0.29);
  // A promise of 0 withdraws the earlier one and must put the mark back to a single byte.
  fd_expect(fd.get(), 0);
  EXPECT_EQ(receive_low_mark(fd.get()), 1);

  fd_expect(fd.get(), 64 << 20);
  // Three bytes of the 64 MiB promised: they must come within the 5 seconds though no batch is
  // complete.
  ASSERT_EQ(write(server.get(), "abc", 3), 3);
  ASSERT_EQ(fd_read(fd.get(), buf, sizeof buf, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  fd_expect(fd.get(), 0);

  // A writer that keeps the promise: every byte arrives (whether a wait
  // batches depends on timing).
  const std::string big(4 << 20, 'y');
  // 4 MiB do not fit into the socket buffers, so a child writes while this process reads.
  pid_t pid = fork();
  if (pid == 0) {
    std::size_t done = 0;
    while (done < big.size()) {
      ssize_t n = write(server.get(), big.data() + done, big.size() - done);
      if (n <= 0)
        _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  std::string got;
  std::vector<char> chunk(1 << 20);
  while (got.size() < big.size()) {
    // Renewed with what is still missing, so that a wait near the end does not ask for more than
    // will come. After the first 1 MiB the promise is 3145728 bytes.
    fd_expect(fd.get(), static_cast<wgint>(big.size() - got.size()));
    int n = fd_read(fd.get(), chunk.data(), static_cast<int>(chunk.size()), 5);
    if (n <= 0)
      break;
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  fd_expect(fd.get(), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, big);
  // Reads the mark directly, since the one-byte read below could also succeed by way of a slower
  // wake-up.
  EXPECT_EQ(receive_low_mark(fd.get()), 1);

  ASSERT_EQ(write(server.get(), "z", 1), 1);
  EXPECT_EQ(fd_read(fd.get(), buf, sizeof buf, 5), 1);
}
