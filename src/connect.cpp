#include "connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "hash.h"
#include "init.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "utils.h"
#include "ptimer.h"

namespace {

// A socket address for ip and port; returns its length.
socklen_t sockaddr_set_data(sockaddr_storage *ss, const ip_address &ip, int port)
{
  *ss = sockaddr_storage{};
  if (ip.family == AF_INET6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_addr = ip.data.d6;
    sin6->sin6_scope_id = static_cast<uint32_t>(ip.scope);
    return sizeof(sockaddr_in6);
  }
  auto *sin = reinterpret_cast<sockaddr_in *>(ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  sin->sin_addr = ip.data.d4;
  return sizeof(sockaddr_in);
}

// Fills ip (and *port) from a socket address; false for other families.
bool sockaddr_get_data(const sockaddr_storage &ss, ip_address *ip, int *port)
{
  if (ss.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    *ip = ip_address{};
    ip->family = AF_INET6;
    ip->data.d6 = sin6->sin6_addr;
    ip->scope = static_cast<int>(sin6->sin6_scope_id);
    if (port)
      *port = ntohs(sin6->sin6_port);
    return true;
  }
  if (ss.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    *ip = ip_address{};
    ip->family = AF_INET;
    ip->data.d4 = sin->sin_addr;
    if (port)
      *port = ntohs(sin->sin_port);
    return true;
  }
  return false;
}

// poll() on one descriptor; maxtime < 0 waits without limit. EINTR resumes
// the wait with the time that is left.
int poll_one(int fd, short events, double maxtime)
{
  ptimer timer;
  for (;;) {
    pollfd pfd{fd, events, 0};
    timespec ts{};
    timespec *tsp = nullptr;
    if (maxtime >= 0) {
      double left = std::max(0.0, maxtime - timer.measure());
      ts.tv_sec = static_cast<time_t>(left);
      ts.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
      tsp = &ts;
    }
    int res = ppoll(&pfd, 1, tsp, nullptr);
    if (res < 0 && errno == EINTR && !interrupt_requested_p())
      continue;
    if (res > 0 && (pfd.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    return res;
  }
}

// A receive buffer below this follows the rate limit; at or above it the
// kernel's own sizing is better.
constexpr wgint rcvbuf_rate_ceiling = 8192;
constexpr int rcvbuf_minimum = 512;

// Owner of the bind address, resolved once per run: a worker that comes
// while it is resolved waits for it (a local name, so quickly). Every field
// is read and written under the lock.
struct bind_state {
  std::mutex lock;
  bool resolved = false;
  bool failed = false;
  // Set when binding failed because the address is not one of this
  // machine's: every later connection would fail the same way.
  int unusable_errno = 0;
  bool unusable_reported = false;
  ip_address ip;
};

bind_state &bind_address_state()
{
  static bind_state state;
  return state;
}

// Fills ss with the bindaddress setting and port 0; false when it is unset
// or did not resolve (reported once).
bool resolve_bind_address(sockaddr_storage *ss, socklen_t *len)
{
  bind_state &st = bind_address_state();
  std::lock_guard held(st.lock);
  if (st.failed)
    return false;
  if (!st.resolved) {
    address_list_ptr al = lookup_host(opt.bindaddress->c_str(), lh_bind | lh_silent);
    if (!al) {
      logprintf(log_normal, _("%s: unable to resolve bind address %s; disabling bind.\n"),
                exec_name, quote(*opt.bindaddress));
      st.failed = true;
      return false;
    }
    st.ip = address_list_address_at(*al, 0);
    st.resolved = true;
    address_list_release(al);
  }
  *len = sockaddr_set_data(ss, st.ip, 0);
  return true;
}

// The errno that makes the bind address unusable, or 0.
int bind_unusable_errno()
{
  bind_state &st = bind_address_state();
  std::lock_guard held(st.lock);
  return st.unusable_errno;
}

void set_bind_unusable(int err)
{
  bind_state &st = bind_address_state();
  std::lock_guard held(st.lock);
  st.unusable_errno = err;
}

// The error that makes binding useless, the first time it is asked for;
// 0 otherwise (it is reported once per run).
int take_unreported_bind_error()
{
  bind_state &st = bind_address_state();
  std::lock_guard held(st.lock);
  if (!st.unusable_errno || st.unusable_reported)
    return 0;
  st.unusable_reported = true;
  return st.unusable_errno;
}

bool set_nonblocking(int fd, bool on)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0)
    return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// connect() bounded by timeout seconds (0: no bound) through a non-blocking
// socket and poll. Returns 0, or -1 with errno (ETIMEDOUT on time-out).
int connect_with_timeout(int fd, const sockaddr *addr, socklen_t addrlen, double timeout)
{
  if (!set_nonblocking(fd, true))
    return -1;
  int res = connect(fd, addr, addrlen);
  if (res < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    int ready = poll_one(fd, POLLOUT, timeout > 0 ? timeout : -1);
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (ready < 0)
      return -1;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0)
      return -1;
    if (soerr != 0) {
      errno = soerr;
      return -1;
    }
    res = 0;
  }
  if (res < 0)
    return -1;
  return set_nonblocking(fd, false) ? 0 : -1;
}

// "name|address" as shown while connecting.
std::string shown_connect_name(const char *name)
{
  if (opt.iri) {
    if (std::optional<std::string> decoded = idn_decode(name))
      return *decoded + " (" + name + ")";
  }
  return escnonprint(name);
}

// The "Connecting to" line, up to its outcome.
void log_connecting(const ip_address &ip, int port, const char *print)
{
  const std::string txt_addr = print_address(ip);
  if (txt_addr != print)
    logprintf(log_detail, _("Connecting to %s|%s|:%d... "), shown_connect_name(print).c_str(),
              txt_addr.c_str(), port);
  else if (ip.family == AF_INET)
    logprintf(log_detail, _("Connecting to %s:%d... "), txt_addr.c_str(), port);
  else
    logprintf(log_detail, _("Connecting to [%s]:%d... "), txt_addr.c_str(), port);
}

// A socket for ip's family with the settings' options, bound to the bind
// address when bss holds one, and connected to ip and port; -1 with errno.
int open_connected_socket(const ip_address &ip, int port, const sockaddr_storage *bss,
                          socklen_t blen)
{
  if (bss) {
    if (const int unusable = bind_unusable_errno()) {
      errno = unusable;
      return -1;
    }
  }
  fd_handle sock(socket(ip.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock)
    return -1;
  // Closed quietly: the debug trace of fd_close would split the
  // "Connecting to ... failed" line in two.
  auto fail = [&sock]() {
    const int saved = errno;
    close(sock.release());
    errno = saved;
    return -1;
  };
  if (opt.inet6only && ip.family == AF_INET6) {
    int on = 1;
    if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
      DEBUGP(("Failed setting IPV6_V6ONLY: %s", std::strerror(errno)));
  }
  if (opt.limitrate > 0 && opt.limitrate < rcvbuf_rate_ceiling) {
    int bufsize = std::max(static_cast<int>(opt.limitrate), rcvbuf_minimum);
    (void)setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  }
  if (bss && bind(sock.get(), reinterpret_cast<const sockaddr *>(bss), blen) < 0) {
    if (errno == EADDRNOTAVAIL)
      set_bind_unusable(errno);
    return fail();
  }
  sockaddr_storage ss{};
  const socklen_t sslen = sockaddr_set_data(&ss, ip, port);
  if (connect_with_timeout(sock.get(), reinterpret_cast<sockaddr *>(&ss), sslen,
                           opt.connecttimeout) < 0)
    return fail();
  return sock.release();
}

} // namespace

int connect_to_ip(const ip_address &ip, int port, const char *print)
{
  // Resolved before the "Connecting to" line: its failure message would
  // otherwise land in the middle of that line.
  sockaddr_storage bss{};
  socklen_t blen = 0;
  const bool bind_first = opt.bindaddress && resolve_bind_address(&bss, &blen);

  if (print != nullptr)
    log_connecting(ip, port, print);
  const int result = open_connected_socket(ip, port, bind_first ? &bss : nullptr, blen);
  if (result >= 0) {
    if (print != nullptr)
      logputs(log_detail, _("connected.\n"));
    DEBUGP(("Created socket %d.\n", result));
    return result;
  }
  const int saved = errno;
  if (print != nullptr) {
    logprintf(log_detail, _("failed: %s.\n"), std::strerror(saved));
  }
  if (const int unusable = take_unreported_bind_error())
    logprintf(log_normal, _("Cannot bind to %s: %s; no connection can be made.\n"),
              quote(*opt.bindaddress), std::strerror(unusable));
  errno = saved;
  return -1;
}

connection_attempt connect_to_host(const char *host, int port)
{
  connection_attempt attempt;
  bool search_again = false;
  for (;;) {
    address_list_ptr al = lookup_host(host, search_again ? lh_refresh : 0);
    if (!al) {
      logprintf(log_normal, _("%s: unable to resolve host address %s\n"), exec_name, quote(host));
      if (attempt.error.empty())
        attempt.error = std::string(_("unable to resolve host address ")) + host;
      attempt.fd = e_host;
      return attempt;
    }
    int start = 0;
    int end = 0;
    address_list_get_bounds(*al, &start, &end);
    for (int i = start; i < end; ++i) {
      const ip_address ip = address_list_address_at(*al, i);
      int sock = connect_to_ip(ip, port, host);
      if (sock >= 0) {
        address_list_set_connected(*al);
        address_list_release(al);
        attempt.fd = sock;
        return attempt;
      }
      attempt.err = errno;
      if (attempt.error.empty())
        attempt.error = std::string(_("Connecting failed: ")) + std::strerror(attempt.err);
      address_list_set_faulty(*al, i);
    }
    // Addresses that worked earlier in the run all fail now: the host may
    // have moved, so ask the resolver again (once).
    const bool worked_before = address_list_connected_p(*al);
    address_list_release(al);
    if (!worked_before || search_again) {
      attempt.fd = -1;
      errno = attempt.err;
      return attempt;
    }
    search_again = true;
  }
}

int bind_local(const ip_address &ip, int *port)
{
  fd_handle sock(socket(ip.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock)
    return -1;
  int on = 1;
  if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
    return -1;
  sockaddr_storage ss{};
  socklen_t sslen = sockaddr_set_data(&ss, ip, *port);
  if (bind(sock.get(), reinterpret_cast<sockaddr *>(&ss), sslen) < 0)
    return -1;
  DEBUGP(("Local socket fd %d bound.\n", sock.get()));
  if (*port == 0) {
    sslen = sizeof ss;
    if (getsockname(sock.get(), reinterpret_cast<sockaddr *>(&ss), &sslen) < 0)
      return -1;
    ip_address bound;
    if (!sockaddr_get_data(ss, &bound, port))
      return -1;
    DEBUGP(("binding to address %s using port %i.\n", print_address(bound), *port));
  }
  if (listen(sock.get(), 1) < 0)
    return -1;
  return sock.release();
}

int accept_connection(int local_sock)
{
  if (opt.connecttimeout > 0) {
    int ready = select_fd(local_sock, opt.connecttimeout, wait_for_read);
    if (ready == 0)
      errno = ETIMEDOUT;
    if (ready <= 0)
      return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int sock;
  do
    sock = accept4(local_sock, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
  while (sock < 0 && errno == EINTR);
  if (sock < 0)
    return sock;
  DEBUGP(("Accepted client at socket %d.\n", sock));
  return sock;
}

bool socket_ip_address(int sock, ip_address *ip, int endpoint)
{
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int ret = endpoint == endpoint_local ? getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len)
                                       : getpeername(sock, reinterpret_cast<sockaddr *>(&ss), &len);
  if (ret < 0 || !sockaddr_get_data(ss, ip, nullptr))
    return false;
  DEBUGP(("conaddr is: %s\n", print_address(*ip)));
  return true;
}

int socket_family(int sock, int endpoint)
{
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int ret = endpoint == endpoint_local ? getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len)
                                       : getpeername(sock, reinterpret_cast<sockaddr *>(&ss), &len);
  if (ret < 0)
    return -1;
  return ss.ss_family;
}

bool retryable_socket_connect_error(int err)
{
  switch (err) {
  case EAFNOSUPPORT:
  case EPFNOSUPPORT:
  case ESOCKTNOSUPPORT:
  case EPROTONOSUPPORT:
  case ENOPROTOOPT:
  case EINVAL:
  case EADDRNOTAVAIL: // the bind address is not this machine's: no try can succeed
    return false;
  case ECONNREFUSED:
  case ENETUNREACH:
  case EHOSTUNREACH:
    return opt.retryconnrefused;
  default:
    return true;
  }
}

namespace {

// Read batching (fd_expect). A thread reads one body at a time, so one
// state per thread.
struct read_batching {
  int fd = -1;
  wgint expected = 0;
  int lowat = 1; // what the socket is set to
  bool given_up = false;
};
thread_local read_batching batching;

// Large enough to cut the wake-ups to a few per millisecond on loopback,
// small next to the kernel's receive buffer.
constexpr int read_batch_size = 1024 * 1024;
// A transport may hold this much of the stream undecoded, so that much of
// the promise may never reach the socket again.
constexpr wgint transport_slack = 256 * 1024;
// How long a batch may take to fill before batching stops for this body.
constexpr double batch_patience = 0.05;

bool has_transport(int fd);

void set_lowat(int fd, int value)
{
  if (batching.lowat == value)
    return;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
    batching.lowat = value;
  else
    batching.given_up = true; // not a TCP socket, for one
}

int batch_wanted(int fd, double maxtime)
{
  if (batching.given_up || maxtime == 0)
    return 1;
  const wgint slack = has_transport(fd) ? transport_slack : 0;
  return batching.expected - slack >= read_batch_size ? read_batch_size : 1;
}

} // namespace

void fd_expect(int fd, wgint bytes)
{
  if (batching.fd != fd || bytes <= 0) {
    if (batching.fd >= 0)
      set_lowat(batching.fd, 1);
    batching = read_batching{};
    if (bytes <= 0)
      return;
    batching.fd = fd;
  }
  batching.expected = bytes;
}

int select_fd(int fd, double maxtime, int wait_for)
{
  short events = 0;
  if (wait_for & wait_for_read)
    events |= POLLIN;
  if (wait_for & wait_for_write)
    events |= POLLOUT;
  if (fd == batching.fd && (wait_for & wait_for_read) != 0) {
    set_lowat(fd, batch_wanted(fd, maxtime));
    if (batching.lowat > 1) {
      const double first = maxtime < 0 ? batch_patience : std::min(maxtime, batch_patience);
      int res = poll_one(fd, events, first);
      if (res != 0)
        return res;
      // Slow: whatever is there is wanted now, and the rest of the wait
      // follows the caller's time-out.
      batching.given_up = true;
      set_lowat(fd, 1);
      if (maxtime >= 0) {
        maxtime -= first;
        if (maxtime <= 0)
          return poll_one(fd, events, 0);
      }
    }
  }
  return poll_one(fd, events, maxtime);
}

bool test_socket_open(int sock)
{
  // No time-out at all: any wait sleeps until the timer fires.
  return select_fd(sock, 0, wait_for_read) == 0;
}

// ---- The descriptor I/O layer ----

namespace {

struct transport_entry {
  const transport *t = nullptr;
  void *ctx = nullptr;
};

// Owner of the transport table: descriptor -> its transport, for the whole
// run. Descriptors are process-wide, so is the table; its lock guards the
// map, and the tick (changed under the lock at every registration and
// removal) lets each thread trust its memo of a lookup without the lock.
struct transport_table {
  std::mutex lock;
  hash_map<int, transport_entry> map;
  std::atomic<int> modified_tick{0};
};

transport_table &transport_map()
{
  static transport_table table;
  return table;
}

// fd's entry, copied out of the table; none when fd has no transport.
std::optional<transport_entry> find_entry(int fd)
{
  if (fd < 0)
    return std::nullopt;
  transport_table &table = transport_map();
  std::lock_guard held(table.lock);
  if (const transport_entry *e = table.map.get(fd))
    return *e;
  return std::nullopt;
}

// One-entry memory of the last lookup of one I/O call on this thread; valid
// while the tick is unchanged.
struct lookup_memo {
  int fd = -1;
  int tick = -1;
  std::optional<transport_entry> entry;
};

// fd's entry through memo; null when fd has none. Points into memo.
const transport_entry *find_entry(int fd, lookup_memo &memo)
{
  transport_table &table = transport_map();
  if (memo.fd != fd || memo.tick != table.modified_tick.load(std::memory_order_acquire)) {
    std::lock_guard held(table.lock);
    memo.fd = fd;
    memo.tick = table.modified_tick.load(std::memory_order_relaxed);
    const transport_entry *e = fd < 0 ? nullptr : table.map.get(fd);
    memo.entry = e ? std::optional<transport_entry>(*e) : std::nullopt;
  }
  return memo.entry ? &*memo.entry : nullptr;
}

thread_local lookup_memo read_memo;
thread_local lookup_memo peek_memo;
thread_local lookup_memo write_memo;

// Waits until fd is ready; false (errno ETIMEDOUT on time-out) when it is not.
bool poll_internal(int fd, const transport_entry *e, int wait_for, double timeout)
{
  if (timeout == -1)
    timeout = opt.readtimeout;
  if (timeout == 0)
    return true;
  int res = (e != nullptr && e->t->poll != nullptr) ? e->t->poll(fd, timeout, wait_for, e->ctx)
                                                     : select_fd(fd, timeout, wait_for);
  if (res == 0)
    errno = ETIMEDOUT;
  return res > 0;
}

} // namespace

void fd_register_transport(int fd, const transport *t, void *ctx)
{
  if (fd < 0)
    internal_error("registering a transport for a negative descriptor");
  transport_table &table = transport_map();
  std::lock_guard held(table.lock);
  table.map.put(fd, transport_entry{t, ctx});
  table.modified_tick.fetch_add(1, std::memory_order_release);
}

bool fd_plain_p(int fd)
{
  return !find_entry(fd);
}

void *fd_transport_context(int fd)
{
  const std::optional<transport_entry> e = find_entry(fd);
  return e ? e->ctx : nullptr;
}

namespace {

// A plain socket is read without waiting first when data is already there:
// on a busy link that saves the poll before every read. -2: nothing there
// yet (or not a socket): wait as usual.
int try_plain_recv(int fd, char *buf, int bufsize, int flags)
{
  ssize_t res;
  do
    res = recv(fd, buf, static_cast<std::size_t>(bufsize), flags | MSG_DONTWAIT);
  while (res == -1 && errno == EINTR);
  if (res == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK))
    return -2;
  return static_cast<int>(res);
}

// fd_read and fd_peek: the same wait, then the transport's slot or the plain
// call (read, or recv with MSG_PEEK).
int read_or_peek(int fd, char *buf, int bufsize, double timeout, bool peek)
{
  const transport_entry *e = find_entry(fd, peek ? peek_memo : read_memo);
  if (e == nullptr && timeout != 0 && bufsize > 0) {
    int res = try_plain_recv(fd, buf, bufsize, peek ? MSG_PEEK : 0);
    if (res != -2)
      return res;
  }
  if (!poll_internal(fd, e, wait_for_read, timeout))
    return -1;
  if (e != nullptr) {
    if (auto op = peek ? e->t->peek : e->t->read)
      return op(fd, buf, bufsize, e->ctx);
  }
  ssize_t res;
  do
    res = peek ? recv(fd, buf, static_cast<std::size_t>(bufsize), MSG_PEEK)
               : read(fd, buf, static_cast<std::size_t>(bufsize));
  while (res == -1 && errno == EINTR);
  return static_cast<int>(res);
}

} // namespace

int fd_read(int fd, char *buf, int bufsize, double timeout)
{
  return read_or_peek(fd, buf, bufsize, timeout, false);
}

int fd_peek(int fd, char *buf, int bufsize, double timeout)
{
  return read_or_peek(fd, buf, bufsize, timeout, true);
}

namespace {

// Plain write; on a socket without SIGPIPE, so a closed peer is an error
// result rather than the end of the process.
ssize_t plain_write(int fd, const char *buf, std::size_t size)
{
  ssize_t res;
  do {
    res = send(fd, buf, size, MSG_NOSIGNAL);
    if (res < 0 && errno == ENOTSOCK)
      res = write(fd, buf, size);
  } while (res == -1 && errno == EINTR);
  return res;
}

} // namespace

int fd_write(int fd, const char *buf, int bufsize, double timeout)
{
  const transport_entry *e = find_entry(fd, write_memo);
  int res = 0;
  while (bufsize > 0) {
    // A plain socket with room in its buffer takes the data at once; wait
    // only when it has none.
    if (e == nullptr && timeout != 0) {
      ssize_t sent;
      do
        sent = send(fd, buf, static_cast<std::size_t>(bufsize), MSG_NOSIGNAL | MSG_DONTWAIT);
      while (sent == -1 && errno == EINTR);
      if (sent > 0) {
        res = static_cast<int>(sent);
        buf += res;
        bufsize -= res;
        continue;
      }
      if (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)
        return -1;
    }
    if (!poll_internal(fd, e, wait_for_write, timeout))
      return -1;
    if (e != nullptr && e->t->write != nullptr)
      res = e->t->write(fd, buf, bufsize, e->ctx);
    else
      res = static_cast<int>(plain_write(fd, buf, static_cast<std::size_t>(bufsize)));
    if (res <= 0)
      break;
    buf += res;
    bufsize -= res;
  }
  // A write that moved nothing with bytes left is a failure, not success.
  if (res == 0 && bufsize > 0) {
    errno = EPIPE;
    return -1;
  }
  return res;
}

const char *fd_errstr(int fd)
{
  const int saved = errno;
  const std::optional<transport_entry> e = find_entry(fd);
  if (e && e->t->errstr != nullptr) {
    if (const char *text = e->t->errstr(fd, e->ctx))
      return text;
  }
  return std::strerror(saved);
}

bool fd_input_ready(int fd)
{
  const std::optional<transport_entry> e = find_entry(fd);
  if (e && e->t->pending != nullptr && e->t->pending(fd, e->ctx))
    return true;
  // Bytes waiting count whatever the wake-up mark; poll would hide those
  // below it.
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) == 0)
    return waiting > 0;
  return poll_one(fd, POLLIN, 0) != 0;
}

void fd_close(int fd)
{
  if (fd < 0)
    return;
  if (fd == batching.fd)
    batching = read_batching{}; // the number may be reused
  // Out of the table before the descriptor closes: once closed, its number
  // may come back at once to another thread, which registers its own.
  std::optional<transport_entry> e;
  {
    transport_table &table = transport_map();
    std::lock_guard held(table.lock);
    if (const transport_entry *found = table.map.get(fd)) {
      e = *found;
      table.map.remove(fd);
    }
    table.modified_tick.fetch_add(1, std::memory_order_release);
  }
  if (e && e->t->close != nullptr) {
    e->t->close(fd, e->ctx);
  } else {
    close(fd);
    DEBUGP(("Closed fd %d\n", fd));
  }
}

namespace {

bool has_transport(int fd)
{
  return find_entry(fd).has_value();
}

} // namespace
