// TCP connections (to a host name, trying each resolved address in turn, or
// to one address), listening sockets for active FTP, waits with time-outs,
// and the descriptor I/O layer: every protocol reads and writes through
// fd_read/fd_write, which dispatch to a registered transport (TLS) or to the
// plain socket calls.
// Owner: the transport table (descriptor -> transport); process-wide like
// the descriptors, thread-safe: its lock guards every registration, removal
// and look-up, and each thread keeps its own memo of recent look-ups and
// its own read batching. The bind address is resolved once, under its own
// lock.
//   connection_attempt c = connect_to_host("example.com", 80);
//   if (c.fd >= 0) { fd_write(c.fd, req, len, -1); ...; fd_close(c.fd); }
#pragma once

#include <string>
#include <utility>

#include "host.h"
#include "kelm.h"

// connect_to_host's result when the name did not resolve (-1 is any other
// failure, with errno set).
inline constexpr int e_host = -100;

enum wait_for_flags { wait_for_read = 1, wait_for_write = 2 };
enum socket_endpoint { endpoint_local = 0, endpoint_peer = 1 };

// Descriptors handed out by the functions below belong to the caller, who
// ends them with fd_close (or an fd_handle).

// What connect_to_host got: a descriptor or the failure. The failure is
// only logged here; the protocol code records `error` in its report.
struct connection_attempt {
  int fd = -1;       // the descriptor, -1 or e_host
  int err = 0;       // errno of the last failure when fd is -1
  // The first failure as the report words it; empty when none. An address
  // that failed before another connected leaves its text too.
  std::string error;
};

// Resolves host and connects to its addresses from the list's first
// non-faulty one (errno is left as in err). Messages name the host as passed.
[[nodiscard]] connection_attempt connect_to_host(const char *host, int port);
// One address; prints "Connecting to ..." unless print is null. Returns a
// descriptor or -1 with errno from the failing step (ETIMEDOUT when the
// connecttimeout setting ran out).
[[nodiscard]] int connect_to_ip(const ip_address &ip, int port, const char *print);
// A listening socket bound to ip and *port (0: any port, the chosen one is
// stored back), backlog 1; -1 on failure.
[[nodiscard]] int bind_local(const ip_address &ip, int *port);
// Accepts one client on a bind_local socket, waiting at most connecttimeout
// seconds (0: no limit; time-out gives -1 with ETIMEDOUT).
[[nodiscard]] int accept_connection(int local_sock);
// The local or peer address of a connected socket; false on failure.
[[nodiscard]] bool socket_ip_address(int sock, ip_address *ip, int endpoint);
// Address family of one end, or -1.
[[nodiscard]] int socket_family(int sock, int endpoint);
// Whether a failed connect with this errno is worth another try.
[[nodiscard]] bool retryable_socket_connect_error(int err);
// Waits until fd is ready for wait_for (wait_for_read | wait_for_write):
// positive when ready, 0 on time-out, negative on error. EINTR is retried.
[[nodiscard]] int select_fd(int fd, double maxtime, int wait_for);
// A body reader's promise that at least `bytes` more bytes are due on fd
// unless the peer fails; 0 withdraws it (and must follow the body). While a
// large promise holds, read waits on fd ask the kernel to wake the process
// only once a batch of data is there: on a fast link that spares the sender
// a wake-up and the reader a system call per segment. A batch that does not
// fill within a short while ends the batching until the promise is
// withdrawn, so a slow link sees that delay once at most, and time-outs
// keep their meaning.
void fd_expect(int fd, wgint bytes);
// True when the peer has neither sent anything nor closed (the connection
// may be reused).
[[nodiscard]] bool test_socket_open(int sock);

// Per-descriptor operations; an absent (null) slot means the plain socket
// behaviour. The context is owned by the transport and ended by `close`.
struct transport {
  // bytes read, 0 at end of stream, negative on error
  int (*read)(int fd, char *buf, int bufsize, void *ctx);
  // bytes written or negative
  int (*write)(int fd, const char *buf, int bufsize, void *ctx);
  // positive when ready, 0 on time-out, negative on error
  int (*poll)(int fd, double timeout, int wait_for, void *ctx);
  // bytes available without consuming them, negative on error
  int (*peek)(int fd, char *buf, int bufsize, void *ctx);
  // text of the last error, or null for the system error text
  const char *(*errstr)(int fd, void *ctx);
  // must close fd and release ctx
  void (*close)(int fd, void *ctx);
  // whether input is already buffered in the transport (null: never)
  bool (*pending)(int fd, void *ctx);
};

// Registers (or replaces) the transport of fd, which must be >= 0. The
// transport table must outlive the registration.
void fd_register_transport(int fd, const transport *t, void *ctx);
// The context registered with fd, or null.
[[nodiscard]] void *fd_transport_context(int fd);
// Whether fd has no registered transport (reads go straight to the kernel).
[[nodiscard]] bool fd_plain_p(int fd);

// The time-out argument is in seconds; -1 means the readtimeout setting and
// 0 means no waiting (the call is made directly).
// Bytes read, 0 at end, -1 on a failed wait (errno ETIMEDOUT on time-out) or
// the call's negative result.
[[nodiscard]] int fd_read(int fd, char *buf, int bufsize, double timeout);
// Like fd_read but leaves the bytes in the stream.
[[nodiscard]] int fd_peek(int fd, char *buf, int bufsize, double timeout);
// Writes all bufsize bytes: positive when complete, negative on failure
// (a write that makes no progress is a failure, with errno EPIPE).
[[nodiscard]] int fd_write(int fd, const char *buf, int bufsize, double timeout);
// Text of the last error on fd: the transport's, else strerror(errno).
// Valid until the next I/O on fd.
const char *fd_errstr(int fd);
// Whether a read on fd would find input (or the end, or an error) without
// waiting: data buffered in its transport or readable on the socket.
[[nodiscard]] bool fd_input_ready(int fd);
// Closes fd through its transport (or plainly) and forgets its registration.
// Negative descriptors are ignored.
void fd_close(int fd);

// Owns one descriptor and fd_closes it at the end of its life.
class fd_handle {
public:
  fd_handle() = default;
  explicit fd_handle(int fd) : fd_(fd) {}
  fd_handle(const fd_handle &) = delete;
  fd_handle &operator=(const fd_handle &) = delete;
  fd_handle(fd_handle &&other) noexcept : fd_(other.release()) {}
  fd_handle &operator=(fd_handle &&other) noexcept
  {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~fd_handle() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who then closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      fd_close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};
