// The machine's own ceiling for a large download: a child process sends a
// file over a loopback TCP connection with sendfile, the parent reads it in
// large pieces into the destination. No HTTP, no TLS, nothing to parse.
//   tcpceiling SOURCE DESTINATION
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
#include <vector>

namespace {

constexpr size_t read_size = 256 * 1024;

int fail(const char *what)
{
  std::perror(what);
  return 1;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE DESTINATION\n", argv[0]);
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
  int dst = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (dst < 0)
    return fail(argv[2]);
  std::vector<char> buf(read_size);
  for (;;) {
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
