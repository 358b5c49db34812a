// Fuzz target: a server's reply as the client reads it off a connection.
// The reply arrives through an in-memory transport, in pieces of a size the
// first byte chooses, so that heads and chunk lines straddle reads.
//   byte 0, bits 0-1: piece size (1, 7, 512 or everything at once)
//   byte 0, bit 2:    the rest is a chunked body payload plan (see
//                     encode_plan): the decoder must give back the payload
//   byte 0, bit 3:    decode the body as chunked even without the header
//   byte 0, bit 4:    skip the body (as before reusing the connection)
//                     instead of reading it
// Otherwise the rest is a raw reply: head, accessors, then the body.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "connect.h"
#include "http-header.h"
#include "init.h"
#include "log.h"
#include "body.h"

namespace {

// A reply held in memory and the read position in it. The transport callbacks get it through ctx,
// and the checks compare pos with the data to see how much a reader consumed.
struct stream {
  std::string data;
  std::size_t pos = 0;
  std::size_t piece = 1;
};

int stream_read(int, char *buf, int size, void *ctx)
{
  auto *s = static_cast<stream *>(ctx);
  // The smallest of the caller's room, the piece size and what is left: with piece 7 and 6 bytes
  // left, a 512-byte request yields 6. Once the data is used up this is 0, which reads as end of
  // stream.
  std::size_t n = std::min({static_cast<std::size_t>(size), s->piece, s->data.size() - s->pos});
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

// Same bytes as stream_read would give, but pos stays put, so a later read returns them again.
int stream_peek(int, char *buf, int size, void *ctx)
{
  auto *s = static_cast<stream *>(ctx);
  std::size_t n = std::min({static_cast<std::size_t>(size), s->piece, s->data.size() - s->pos});
  std::memcpy(buf, s->data.data() + s->pos, n);
  return static_cast<int>(n);
}

// Reports readiness at once, so no reader waits on the descriptor behind the stream.
int stream_poll(int, double, int, void *) { return 1; }
int stream_write(int, const char *, int size, void *) { return size; }
const char *stream_errstr(int, void *) { return nullptr; }
void stream_close(int fd, void *) { close(fd); }

// The entries are positional, and read and peek share one signature: swapping them would still
// compile.
const transport memory_transport = {stream_read, stream_write, stream_poll,
                                    stream_peek, stream_errstr, stream_close, nullptr};

using fuzz::check;
using fuzz::fail;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Every accessor on every header name the head holds.
void exercise_head(const response &resp)
{
  std::string message;
  int status = resp_status(resp, &message);
  check(status == -1 || (status >= 0 && status <= 999), "status out of range");
  print_server_response(resp, "  ");
  if (resp.lines.empty())
    return;
  check(resp.lines.back() == std::string::npos, "line table not closed by npos");
  // Entry 0, the status line, is skipped. The last two entries serve only as ends: with 5 entries,
  // i takes 1 and 2, and lines[3] is the last offset used.
  for (std::size_t i = 1; i + 2 < resp.lines.size(); ++i) {
    std::size_t b = resp.lines[i];
    check(b < resp.head.size(), "line offset beyond the head");
    std::string_view line(resp.head.data() + b, resp.lines[i + 1] - b);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      continue;
    std::string_view name = line.substr(0, colon);
    int seen = 0;
    // Each search resumes one past the previous match, so repeated headers are all visited; seen
    // counts the matches.
    for (int at = 0;; ++seen) {
      std::string_view value;
      at = resp_header_locate(resp, name, at, &value);
      if (at < 0)
        break;
      // A locate that kept returning an earlier position would loop forever; a head cannot hold
      // more matches than lines.
      check(seen < static_cast<int>(resp.lines.size()), "header walk does not end");
      // The value must be a view into the head's own storage; ending exactly at its end is
      // allowed.
      check(value.empty() || (value.data() >= resp.head.data() &&
                              value.data() + value.size() <= resp.head.data() + resp.head.size()),
            "value outside the head");
      check(value.empty() || (!blank(value.front()) && !blank(value.back())),
            "value not trimmed");
      ++at;
    }
    // The name was cut from this very head, so at least one match must exist.
    check(seen > 0, "a header present in the head is not found");
    check(resp_header_copy(resp, name, nullptr, 0), "presence test misses the header");
    // Deliberately tiny, so that longer values have to be truncated and still leave room for the
    // terminator.
    char small[8];
    check(resp_header_copy(resp, name, small, sizeof small), "copy misses the header");
    check(std::strlen(small) < sizeof small, "copy not terminated");
    (void)resp_header_strdup(resp, name);
  }
}

// Runs the body reader on what is left of the stream.
int read_body(int fd, bool chunked, wgint length, std::string *out)
{
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  if (!fp)
    fail("open_memstream");
  body_read_request req;
  req.file_name = "fuzz";
  req.fd = fd;
  req.out = fp;
  // Chunked framing overrides a known length. With neither, length is -1 and no flag is set, so
  // the body runs to the end of the stream.
  req.length = chunked ? -1 : length;
  req.flags = chunked ? body_chunked : (length >= 0 ? body_exact : 0);
  const body_read_result got = fd_read_body(req);
  const int res = got.status;
  const wgint rd = got.bytes_read;
  const wgint wr = got.bytes_written;
  // Closing flushes the memory stream; buf and len are dependable only afterwards, and buf is then
  // ours to free.
  std::fclose(fp);
  out->assign(buf, len);
  std::free(buf);
  check(wr == static_cast<wgint>(out->size()), "written count differs from the output");
  // Chunk framing is read without being written, so the counts may differ in this direction only.
  check(rd >= wr, "more written than read");
  return res;
}

int open_stream(stream *s)
{
  // Transports are registered per descriptor, so a real one is needed, though the reply never
  // comes from it. The stream must outlive the descriptor, as only its address is registered.
  int fd = open("/dev/null", O_RDONLY);
  if (fd < 0)
    fail("open /dev/null");
  fd_register_transport(fd, &memory_transport, s);
  return fd;
}

// Reads the head, exercises its accessors, then skips or reads the body from the same stream,
// which continues wherever the head reader stopped.
void raw_reply(std::string_view in, std::size_t piece, bool force_chunked, bool skip)
{
  stream s{std::string(in), 0, piece};
  int fd = open_stream(&s);
  std::optional<std::string> head = read_http_response_head(fd);
  if (head) {
    check(head->size() <= static_cast<std::size_t>(http_response_head_max),
          "head beyond its bound");
    // A byte taken beyond the head would be lost to the body reader.
    check(s.pos == head->size(), "head read did not consume exactly the head");
    check(s.data.compare(0, head->size(), *head) == 0, "head is not the stream's start");
    response_ptr resp = resp_new(*head);
    exercise_head(*resp);
    std::string_view te;
    bool chunked = force_chunked ||
                   (resp_header_get(*resp, "Transfer-Encoding", &te) && te == "chunked");
    wgint length = -1;
    std::string_view cl;
    if (!chunked && resp_header_get(*resp, "Content-Length", &cl)) {
      wgint n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // The whole value must be a number from 0 to 1048575. "12x" stops before the end, so length
      // stays -1 and the body runs to the end of the stream.
      if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0 && n < (1 << 20))
        length = n;
    }
    if (skip) {
      std::size_t before = s.pos;
      bool usable = skip_short_body(fd, length, chunked);
      check(!usable || chunked || length >= 0, "a body ended by the close left the connection usable");
      check(!usable || chunked || s.pos - before == static_cast<std::size_t>(length),
            "skipping consumed other than the body");
      // A chunked body passes here trivially, since its length stays -1.
      check(!usable || length <= http_skip_threshold, "a long body was skipped");
      fd_close(fd);
      return;
    }
    std::string body;
    int res = read_body(fd, chunked, length, &body);
    std::size_t rest = s.data.size() - head->size();
    // A stream shorter than the declared length may yield only what is there: length 10 with 4
    // bytes left gives 4.
    if (res >= 0 && !chunked)
      check(body.size() == (length >= 0 ? std::min<std::size_t>(length, rest) : rest),
            "plain body lost bytes");
  } else {
    check(errno == 0 || errno == ENOMEM || errno == EPROTO, "unexpected head error");
  }
  fd_close(fd);
}

// Builds a well-formed chunked body from a plan: each step is a size byte
// and then that many payload bytes; size bytes with bit 7 set add a chunk
// extension, a zero size ends the body, the rest becomes a trailer line.
void encoded_reply(std::string_view plan, std::size_t piece, bool skip)
{
  std::string wire, payload;
  std::size_t i = 0;
  while (i < plan.size()) {
    unsigned char b = static_cast<unsigned char>(plan[i++]);
    // The low seven bits ask for up to 127 bytes, clipped to what the plan still holds. Byte 0x85
    // asks for 5, but with 3 left it makes a chunk of 3 with an extension. An exhausted plan gives
    // 0 and ends the loop.
    std::size_t n = std::min<std::size_t>(b & 0x7f, plan.size() - i);
    if (n == 0)
      break;
    char line[40];
    // Bit 0 is part of the size and also picks the case of the hex digits: byte 0x0b gives "B",
    // byte 0x0a gives "a".
    std::snprintf(line, sizeof line, (b & 1) ? "%zX" : "%zx", n);
    wire += line;
    if (b & 0x80)
      wire += ";name=\"v\"";
    wire += "\r\n";
    wire.append(plan.substr(i, n));
    payload.append(plan.substr(i, n));
    wire += "\r\n";
    i += n;
  }
  wire += "0\r\n";
  std::string trailer(plan.substr(i));
  // A line break inside the trailer would end it early and make the body malformed, so these bytes
  // are replaced.
  for (char &c : trailer)
    if (c == '\r' || c == '\n' || c == '\0')
      c = 'x';
  if (!trailer.empty())
    wire += "X-T: " + trailer.substr(0, 1000) + "\r\n";
  wire += "\r\n";
  // Stands for the start of a following reply, which must remain unread.
  wire += "NEXT";

  stream s{wire, 0, piece};
  int fd = open_stream(&s);
  if (skip) {
    bool usable = skip_short_body(fd, -1, true);
    // Above the threshold either answer is accepted, but a connection reported usable must still
    // stand exactly at the next reply.
    if (payload.size() <= static_cast<std::size_t>(http_skip_threshold))
      check(usable, "a short well-formed chunked body was not skipped");
    if (usable)
      check(s.data.compare(s.pos, std::string::npos, "NEXT") == 0,
            "skipping did not stop right after the trailer");
    fd_close(fd);
    return;
  }
  std::string body;
  int res = read_body(fd, true, -1, &body);
  check(res >= 0, "well-formed chunked body rejected");
  check(body == payload, "chunked body decoded wrongly");
  check(s.data.compare(s.pos, std::string::npos, "NEXT") == 0,
        "decoder did not stop right after the trailer");
  fd_close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("response_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  fuzz::reset_quiet_settings();
  // These must follow the reset, which replaces every option.
  startup_options().verbose = 0;
  startup_options().showprogress = false;
  startup_options().readtimeout = 0;
  static constexpr std::size_t pieces[] = {1, 7, 512, SIZE_MAX};
  std::uint8_t mode = data[0];
  std::size_t piece = pieces[mode & 3];
  std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
  // A plan is always chunked, so bit 3 has no effect in this branch.
  if (mode & 4)
    encoded_reply(in, piece, (mode & 16) != 0);
  else
    raw_reply(in, piece, (mode & 8) != 0, (mode & 16) != 0);
  return 0;
}
