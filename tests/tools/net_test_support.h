// Helpers shared by the host, connection and TLS tests: loopback listeners,
// a captured log, temporary directories, and re-running one test of the
// current binary in a child process (with the resolver shim preloaded).
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host.h"
#include "log.h"
#include "body.h"

namespace net_test {

// fd_read_body with the counts added to *rd and *wr and the time stored in
// *secs (each may be null), the way the body tables read them; saved: the
// in-memory copy the request carries.
inline int read_body(const char *name, int fd, FILE *out, wgint length, wgint start, wgint *rd,
                     wgint *wr, double *secs, int flags, FILE *copy,
                     saved_copy *saved = nullptr)
{
  body_read_request req;
  req.file_name = name;
  req.fd = fd;
  req.out = out;
  req.copy = copy;
  req.length = length;
  req.start = start;
  req.flags = flags;
  req.saved = saved;
  const body_read_result r = fd_read_body(req);
  if (rd)
    *rd += r.bytes_read;
  if (wr)
    *wr += r.bytes_written;
  if (secs)
    *secs = r.elapsed;
  return r.status;
}

// A descriptor closed at scope end (plain close: test-side sockets are not
// part of the transport registry).
class sock {
public:
  explicit sock(int fd = -1) : fd_(fd) {}
  sock(const sock &) = delete;
  sock &operator=(const sock &) = delete;
  sock(sock &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  sock &operator=(sock &&o) noexcept
  {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~sock() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

inline ip_address loopback(int family)
{
  ip_address ip;
  ip.family = family;
  if (family == AF_INET)
    inet_pton(AF_INET, "127.0.0.1", &ip.data.d4);
  else
    inet_pton(AF_INET6, "::1", &ip.data.d6);
  return ip;
}

inline const char *loopback_text(int family) { return family == AF_INET ? "127.0.0.1" : "::1"; }

// A listening socket on the loopback address of family; port 0 picks one.
struct listener {
  sock fd;
  int port = 0;
};

inline listener listen_on(int family, int port = 0, int backlog = 16)
{
  listener l;
  l.fd.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd.get() < 0)
    return l;
  int on = 1;
  setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6)
    setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
    len = sizeof *sin;
  } else {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::1", &sin6->sin6_addr);
    len = sizeof *sin6;
  }
  if (bind(l.fd.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0 ||
      listen(l.fd.get(), backlog) < 0) {
    l.fd.reset();
    return l;
  }
  len = sizeof ss;
  getsockname(l.fd.get(), reinterpret_cast<sockaddr *>(&ss), &len);
  l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  return l;
}

// A port on which nothing listens: bound, then released.
inline int closed_port(int family)
{
  listener l = listen_on(family);
  return l.port;
}

// A fresh directory removed at scope end.
class temp_dir {
public:
  temp_dir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelm-net-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr)
      path_ = tmpl;
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir()
  {
    std::error_code ec;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path &path() const { return path_; }
  std::string file(const char *name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

inline void write_file(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::string &path)
{
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends the log into a file for the test's lifetime, then back to standard
// error; text() is all that was logged since the last clear().
class log_capture {
public:
  log_capture()
  {
    log_init(file_.c_str(), false);
    log_set_flush(true);
  }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;
  ~log_capture() { log_init(nullptr, false); }
  std::string text()
  {
    logflush();
    return read_file(file_).substr(offset_);
  }
  void clear() { offset_ = read_file(file_).size(); }

private:
  temp_dir dir_;
  std::string file_ = dir_.file("log");
  std::size_t offset_ = 0;
};

// ---- child processes ----

// An HTTP server on 127.0.0.1 that answers each request head (and its
// Content-Length body) with the next scripted reply, on as many kept-alive
// connections as the client opens. A reply holding "\x01CLOSE" is cut there
// and the connection closed after it. Requests are recorded as (head, body).
class script_server {
public:
  using request = std::pair<std::string, std::string>;

  explicit script_server(std::vector<std::string> replies) : replies_(std::move(replies))
  {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_, 8) != 0)
      std::abort();
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~script_server()
  {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  script_server(const script_server &) = delete;
  script_server &operator=(const script_server &) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int connections() const { return connections_; }
  std::vector<request> requests()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::string> heads()
  {
    std::vector<std::string> out;
    for (const request &r : requests())
      out.push_back(r.first);
    return out;
  }

private:
  // Reads until pred(buf) or the end; false at the end or on stop.
  template <class Pred>
  bool fill(int c, std::string &buf, Pred pred)
  {
    while (!pred(buf)) {
      pollfd q{c, POLLIN, 0};
      if (stop_ || poll(&q, 1, 50) < 0)
        return false;
      if (!(q.revents & (POLLIN | POLLHUP)))
        continue;
      char tmp[4096];
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0)
        return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve()
  {
    std::size_t next = 0;
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0)
        continue;
      ++connections_;
      std::string buf;
      for (bool open = true; open;) {
        if (!fill(c, buf, [](const std::string &b) { return b.find("\r\n\r\n") != std::string::npos; }))
          break;
        std::size_t end = buf.find("\r\n\r\n") + 4;
        std::string head = buf.substr(0, end);
        buf.erase(0, end);
        std::size_t body_len = 0;
        if (std::size_t cl = head.find("\r\nContent-Length: "); cl != std::string::npos)
          body_len = std::stoul(head.substr(cl + 18));
        if (!fill(c, buf, [body_len](const std::string &b) { return b.size() >= body_len; }))
          break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.emplace_back(head, buf.substr(0, body_len));
        }
        buf.erase(0, body_len);
        std::string reply = next < replies_.size() ? replies_[next++]
                                                   : "HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n";
        if (std::size_t m = reply.find("\x01" "CLOSE"); m != std::string::npos) {
          reply.resize(m);
          open = false;
        }
        (void)!write(c, reply.data(), reply.size());
      }
      close(c);
    }
  }

  std::vector<std::string> replies_;
  std::vector<request> requests_;
  std::mutex mutex_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Environment variable that marks the re-run child.
inline constexpr const char child_marker[] = "KELM_NET_TEST_CHILD";

inline bool in_child() { return std::getenv(child_marker) != nullptr; }

// Whether the resolver shim is loaded (names it knows resolve nowhere else).
inline bool shim_loaded() { return dlsym(RTLD_DEFAULT, "kelm_gai_shim_active") != nullptr; }

struct child_result {
  int status = -1; // exit status, or -1 when the child did not exit
  std::string output;
};

// Runs this test binary again with only `test_name` selected, the shim
// preloaded (when shim is given), KELM_GAI_SHIM_HOSTS = hosts_file.
inline child_result run_child(const std::string &test_name, const char *shim,
                              const std::string &hosts_file)
{
  child_result r;
  int pipefd[2];
  if (pipe(pipefd) < 0)
    return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    setenv(child_marker, "1", 1);
    setenv("KELM_GAI_SHIM_HOSTS", hosts_file.c_str(), 1);
    if (shim) {
      setenv("LD_PRELOAD", shim, 1);
      // A sanitizer runtime must otherwise come first in the preload list.
      std::string asan = "verify_asan_link_order=0";
      if (const char *old = std::getenv("ASAN_OPTIONS"))
        asan = std::string(old) + ":" + asan;
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    std::string filter = "--gtest_filter=" + test_name;
    execl("/proc/self/exe", "child", filter.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      r.output.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
    ;
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  return r;
}

// Runs each named child test in its own process (each starts with a fresh
// cache and bind state) and expects it to pass; a filter that selected no
// test counts as a failure.
inline void expect_children_pass(const std::vector<std::string> &names, const char *shim)
{
  for (const std::string &name : names) {
    temp_dir dir;
    child_result r = run_child(name, shim, dir.file("hosts"));
    EXPECT_EQ(r.status, 0) << name << ":\n" << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << name << ":\n"
                                                                        << r.output;
  }
}

// In a child test: the file of crafted resolver answers.
inline std::string hosts_file() { return std::getenv("KELM_GAI_SHIM_HOSTS"); }

// First line of every child test: skipped in the parent run, and refuses to
// run without the shim (a crafted name must never reach a name server).
#define NET_TEST_CHILD_ONLY()                                   \
  do {                                                          \
    if (!net_test::in_child())                                  \
      GTEST_SKIP() << "runs as a child of another test";        \
    ASSERT_TRUE(net_test::shim_loaded()) << "resolver shim missing"; \
  } while (0)

} // namespace net_test
