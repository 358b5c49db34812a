// Fuzz target: FTP control replies as a server sends them, read and
// interpreted by the commands that parse their text (PASV, LPSV, EPSV, PWD,
// SIZE, SYST). The input is fed over a socket pair in one piece; results
// must respect the reply and port bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connect.h"
#include "ftp-basic.h"
#include "fuzz_support.h"
#include "host.h"
#include "body.h"

namespace {

using fuzz::check;

// Largest input fed: it must fit the socket buffer (no writer thread).
constexpr std::size_t max_input = 96 * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("ftp_reply_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0 || size > max_input)
    return 0;
  fuzz::reset_quiet_settings();
  startup_options().readtimeout = 0.01;
  int sv[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
  int bufsize = 256 * 1024;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  // The first byte picks the command; the rest is what the server says.
  unsigned which = data[0] % 6;
  check(write(sv[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1), "short write");
  shutdown(sv[1], SHUT_WR);
  ip_address addr;
  int port = -1;
  std::string dir;
  wgint bytes = -1;
  stype type;
  ustype flavour;
  result_code rc = RC_NONE;
  switch (which) {
  case 0: rc = ftp_pasv(sv[0], &addr, &port); break;
  case 1: rc = ftp_lpsv(sv[0], &addr, &port); break;
  case 2:
    addr.family = AF_INET;
    rc = ftp_epsv(sv[0], addr, &port);
    break;
  case 3: rc = ftp_pwd(sv[0], &dir); break;
  case 4: rc = ftp_size(sv[0], "f", &bytes); break;
  case 5: rc = ftp_syst(sv[0], &type, &flavour); break;
  }
  if (rc == RC_FTP_OK && which <= 2)
    check(port >= 0 && port <= 65535, "port out of range");
  if (which == 3 && rc == RC_FTP_OK)
    check(dir.size() < static_cast<std::size_t>(fd_line_max_size), "directory beyond the line");
  if (which == 4)
    check(bytes >= 0, "negative size");
  fd_close(sv[0]);
  close(sv[1]);
  return 0;
}
