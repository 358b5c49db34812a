// Helpers shared by the host, connection and TLS tests: loopback listeners,
// a captured log, temporary directories, and re-running one test of the
// current binary in a child process (with the resolver shim preloaded).
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "log.h"

namespace net_test {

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
