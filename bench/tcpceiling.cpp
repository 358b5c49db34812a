// The machine's own ceiling for a large download: a child process sends a
// file over a loopback TCP connection with sendfile, the parent moves it into
// the destination as fast as the kernel allows: splice through a pipe (no
// copy through user space), or large reads and writes where splice does not
// apply. No HTTP, no TLS, nothing to parse.
//   tcpceiling [--copy] SOURCE DESTINATION
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t read_size = 1024 * 1024;
constexpr int pipe_size = 1024 * 1024;
constexpr int socket_buffer = 4 * 1024 * 1024;

// Moves everything from sock to dst through a pipe; 1 when splice is not
// possible here (nothing moved yet), -1 on a failure after that.
int splice_all(int sock, int dst)
{
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0)
    return 1;
  fcntl(p[1], F_SETPIPE_SZ, pipe_size);
  bool moved = false;
  for (;;) {
    ssize_t n = splice(sock, nullptr, p[1], nullptr, pipe_size, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0) {
      close(p[0]);
      close(p[1]);
      return moved ? -1 : 1;
    }
    if (n == 0)
      break;
    while (n > 0) {
      ssize_t w = splice(p[0], nullptr, dst, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (w <= 0) {
        close(p[0]);
        close(p[1]);
        return -1;
      }
      n -= w;
      moved = true;
    }
  }
  close(p[0]);
  close(p[1]);
  return 0;
}

int fail(const char *what)
{
  std::perror(what);
  return 1;
}

} // namespace

int main(int argc, char **argv)
{
  bool copy = argc == 4 && std::strcmp(argv[1], "--copy") == 0;
  if (copy) {
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--copy] SOURCE DESTINATION\n", argv[0]);
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0
      || listen(listener, 1) < 0
      || getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
    return fail("listen");

  pid_t child = fork();
  if (child < 0)
    return fail("fork");
  if (child == 0) {
    int conn = accept(listener, nullptr, nullptr);
    int src = open(argv[1], O_RDONLY);
    struct stat st{};
    if (conn < 0 || src < 0 || fstat(src, &st) < 0)
      _exit(1);
    setsockopt(conn, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    off_t offset = 0;
    while (offset < st.st_size)
      if (sendfile(conn, src, &offset, st.st_size - offset) <= 0)
        _exit(1);
    _exit(0);
  }
  close(listener);

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    return fail("connect");
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
  int dst = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (dst < 0)
    return fail(argv[2]);
  int spliced = copy ? 1 : splice_all(sock, dst);
  if (spliced < 0)
    return fail("splice");
  std::vector<char> buf(read_size);
  while (spliced != 0) {
    ssize_t n = read(sock, buf.data(), buf.size());
    if (n < 0)
      return fail("read");
    if (n == 0)
      break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(dst, buf.data() + done, n - done);
      if (w <= 0)
        return fail("write");
      done += w;
    }
  }
  close(dst);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
