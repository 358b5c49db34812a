// Fuzz target: the content decoder chain, fed a body in pieces.
//   byte 0, bits 0-1: piece size (1, 13, 4096 or everything at once)
//   byte 0, bits 2-3: number of codings (0 means round trip, below)
//   byte 1:           the codings, two bits each (gzip, deflate, br, zstd)
// The rest is the body. With no codings, the rest is gzipped here and must
// decode to itself. The decoded size must match what the sink got and stay
// within the bound; a body passed through must come out as it went in.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "decode.h"
#include "fuzz_support.h"

namespace {

constexpr wgint fuzz_decoded_bound = 4 << 20;

class collecting_sink final : public decode_sink {
public:
  bool put(const char *data, std::size_t n) override
  {
    out.append(data, n);
    return true;
  }
  std::string out;
};

std::string gzip_of(const std::string &text)
{
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("decode_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  static constexpr std::size_t pieces[] = {1, 13, 4096, 0};
  std::size_t piece = pieces[data[0] & 3];
  const unsigned count = (data[0] >> 2) & 3;
  std::vector<content_coding> codings;
  for (unsigned i = 0; i < count; ++i)
    codings.push_back(static_cast<content_coding>((data[1] >> (2 * i)) & 3));
  codings.erase(std::remove_if(codings.begin(), codings.end(),
                               [](content_coding c) { return !content_coding_built_in(c); }),
                codings.end());
  const bool round_trip = count == 0;
  std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
  const std::string original = body;
  if (round_trip) {
    codings = {content_coding::gzip};
    body = gzip_of(body);
    if (body.empty())
      return 0;
  }
  if (codings.empty())
    return 0;

  content_decoder dec(codings, fuzz_decoded_bound);
  collecting_sink sink;
  if (piece == 0)
    piece = body.size() ? body.size() : 1;
  decode_status st = decode_status::ok;
  bool passed = false;
  for (std::size_t at = 0; at < body.size() && st == decode_status::ok; at += piece) {
    st = dec.feed(body.data() + at, std::min(piece, body.size() - at), sink);
    if (st == decode_status::bad_data && dec.can_pass_through()) {
      passed = true;
      st = dec.pass_through(sink);
    }
  }
  const decode_status end = st == decode_status::ok ? dec.finish() : st;
  fuzz::check(sink.out.size() <= static_cast<std::size_t>(fuzz_decoded_bound) || passed,
              "decoded past the bound");
  if (passed)
    fuzz::check(sink.out == body, "a body passed through changed");
  else
    fuzz::check(static_cast<wgint>(sink.out.size()) == dec.decoded_size(),
                "decoded size differs from what the sink got");
  if (round_trip && original.size() <= static_cast<std::size_t>(fuzz_decoded_bound)) {
    fuzz::check(end == decode_status::ok, "a gzip body of ours does not decode");
    fuzz::check(sink.out == original, "a gzip body of ours decodes to something else");
  }
  return 0;
}
