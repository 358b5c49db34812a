// A transport that serves bytes from memory, registered on a real (but
// unused) descriptor: the I/O layer then reads without touching the kernel,
// so a benchmark measures only the code above it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "connect.h"

struct memory_stream {
  std::string data;       // the pattern served, repeated
  std::size_t pos = 0;    // offset in data
  long long left = 0;     // bytes still to serve before end of stream
};

inline int memory_copy(memory_stream *s, char *buf, int bufsize, bool consume)
{
  long long n = std::min<long long>(bufsize, s->left);
  n = std::min<long long>(n, static_cast<long long>(s->data.size() - s->pos));
  std::memcpy(buf, s->data.data() + s->pos, static_cast<std::size_t>(n));
  if (consume) {
    s->pos = (s->pos + static_cast<std::size_t>(n)) % s->data.size();
    s->left -= n;
  }
  return static_cast<int>(n);
}

inline const transport memory_transport = {
    [](int, char *buf, int size, void *ctx) {
      return memory_copy(static_cast<memory_stream *>(ctx), buf, size, true);
    },
    [](int, const char *, int size, void *) { return size; },
    [](int, double, int, void *) { return 1; },
    [](int, char *buf, int size, void *ctx) {
      return memory_copy(static_cast<memory_stream *>(ctx), buf, size, false);
    },
    [](int, void *) -> const char * { return nullptr; },
    [](int fd, void *) { close(fd); },
    [](int, void *) { return true; }, // all of it is in memory
};

// Owns the placeholder descriptor and its registration.
class memory_connection {
public:
  explicit memory_connection(memory_stream *s) : fd_(open("/dev/null", O_RDONLY))
  {
    fd_register_transport(fd_, &memory_transport, s);
  }
  ~memory_connection() { fd_close(fd_); }
  memory_connection(const memory_connection &) = delete;
  memory_connection &operator=(const memory_connection &) = delete;
  [[nodiscard]] int fd() const { return fd_; }

private:
  int fd_;
};
