// Content codings of HTTP bodies (gzip, deflate, Brotli, zstd): a chain of
// streaming decoders that turns the bytes of an encoded body, as they come,
// into the document, under a bound on the decoded size.
//   std::vector<content_coding> codings;
//   if (parse_content_codings("gzip, br", &codings) == coding_list::decodable)
//     content_decoder dec(codings, max_decoded_size(wire_length));
//   dec.feed(data, n, sink) ... dec.finish();
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm.h"

enum class content_coding { gzip, deflate, br, zstd };

// Whether this build decodes the coding (gzip and deflate always do).
[[nodiscard]] bool content_coding_built_in(content_coding c);

// The codings built in, by their HTTP names ("gzip", "deflate", "br",
// "zstd"), in that order; static storage.
[[nodiscard]] std::span<const char *const> built_in_coding_names();

// The Accept-Encoding value that asks for every coding built in, gzip first
// ("gzip, br, zstd"); deflate is decoded but not asked for (servers disagree
// on its framing).
[[nodiscard]] std::string accept_encoding_all();

// What a Content-Encoding value says about the body.
enum class coding_list {
  identity,   // no coding (absent, empty or "identity" only)
  decodable,  // every coding is built in
  unknown,    // a coding this build does not decode: the body is kept as it came
  too_long,   // more codings than max_content_codings
};
inline constexpr std::size_t max_content_codings = 4;

// The codings of a Content-Encoding value (its comma-separated items, in
// the order the server applied them; "identity" items skipped). *unknown
// gets the first unknown name.
[[nodiscard]] coding_list parse_content_codings(std::string_view value,
                                                std::vector<content_coding> *codings,
                                                std::string *unknown = nullptr);

// The bound on the decoded size of a body of wire_length bytes (-1 when
// unknown): the setting when given (more than 0), else the larger of
// default_max_decoded_size and decoded_ratio_bound times the wire length.
inline constexpr wgint default_max_decoded_size = wgint{1} << 30;
inline constexpr wgint decoded_ratio_bound = 200;
[[nodiscard]] wgint max_decoded_size(wgint setting, wgint wire_length);

enum class decode_status {
  ok,
  bad_data,    // the encoded stream is malformed
  truncated,   // finish: the encoded stream ended before its end mark
  too_large,   // the decoded size went past the bound
  sink_failed, // the receiver of the decoded bytes refused them
  no_memory,   // a decoder could not be set up
};

// A short text for messages ("malformed encoded data", ...).
[[nodiscard]] const char *decode_status_text(decode_status s);

// Where decoded bytes go: false refuses them (a write error).
class decode_sink {
public:
  virtual ~decode_sink() = default;
  [[nodiscard]] virtual bool put(const char *data, std::size_t n) = 0;
};

class decode_stage;

// The decoders of one body, innermost last: the server's last coding is
// undone first. A body that fails to decode before any decoded byte came
// out, within the first pass_through_window bytes, can be handed on as it
// came (pass_through): a server that names a coding it did not apply.
class content_decoder {
public:
  content_decoder(std::span<const content_coding> codings, wgint max_decoded);
  ~content_decoder();
  content_decoder(const content_decoder &) = delete;
  content_decoder &operator=(const content_decoder &) = delete;

  // Decodes n more bytes of the body into sink.
  [[nodiscard]] decode_status feed(const char *data, std::size_t n, decode_sink &sink);
  // The body ended: truncated unless every decoder reached its stream's end.
  [[nodiscard]] decode_status finish() const;

  // After a failure of feed: whether nothing was decoded yet and the whole
  // body so far is still held, so that it can be saved as it came.
  [[nodiscard]] bool can_pass_through() const;
  // Hands the held bytes to sink and makes every later feed a plain copy.
  [[nodiscard]] decode_status pass_through(decode_sink &sink);

  [[nodiscard]] wgint decoded_size() const { return decoded_; }

private:
  class bounded_sink;
  [[nodiscard]] decode_status chain_failure(const bounded_sink &bounded) const;

  std::vector<std::unique_ptr<decode_stage>> stages_; // outermost (first to run) first
  wgint max_decoded_;
  std::unique_ptr<struct content_decoder_relay> relay_;
  bool setup_failed_ = false;
  wgint decoded_ = 0;
  std::string held_; // the body's first bytes, until something is decoded
  bool holding_ = true;
  bool passing_ = false;
};

// Bytes of a body kept for pass_through.
inline constexpr std::size_t pass_through_window = 64 * 1024;

// Decodes the file at path, still in the coding chain codings, into *out
// (replaced), reading it a piece at a time; a body that is not in its
// coding at all is taken as it is (as the body reader does). *read_errno
// gets errno when the file cannot be read (status sink_failed).
inline constexpr std::size_t decode_file_piece = 64 * 1024;
[[nodiscard]] decode_status decode_file(const char *path, std::span<const content_coding> codings,
                                        wgint max_decoded, std::string *out, int *read_errno);

// Whether a file name ends in the extension of a compressed file format
// (".gz", ".tgz", ".bz2", ".xz", ".zst", ".br", ".zip", ".Z", ...): a
// server that labels such a file "Content-Encoding: gzip" usually means the
// file itself.
[[nodiscard]] bool compressed_file_name_p(std::string_view name);
