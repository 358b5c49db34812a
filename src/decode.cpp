// The content decoders: zlib for gzip and deflate, libbrotli and libzstd
// when the build has them.
#include "decode.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#ifdef KELM_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef KELM_HAVE_ZSTD
#include <zstd.h>
#endif

#include "utils.h"

namespace {

#ifdef KELM_HAVE_BROTLI
constexpr bool brotli_built = true;
#else
constexpr bool brotli_built = false;
#endif
#ifdef KELM_HAVE_ZSTD
constexpr bool zstd_built = true;
#else
constexpr bool zstd_built = false;
#endif

// Each decoder hands on its output in pieces of this size.
constexpr std::size_t stage_out_size = 64 * 1024;

// The size must grow with the same macros as the list: a missing entry would leave a null name at
// the end, and one too many would not compile.
constexpr std::array<const char *, 2 + (brotli_built ? 1 : 0) + (zstd_built ? 1 : 0)>
    coding_names{{
        "gzip",
        "deflate",
#ifdef KELM_HAVE_BROTLI
        "br",
#endif
#ifdef KELM_HAVE_ZSTD
        "zstd",
#endif
    }};

} // namespace

// One decoder of the chain: put() takes encoded bytes and hands the decoded
// ones to the next receiver. A refusal keeps its reason in status(); one
// passed on from further down leaves it ok.
class decode_stage : public decode_sink {
public:
  explicit decode_stage(decode_sink *next) : next_(next) {}
  // Whether the stream reached its end mark.
  [[nodiscard]] virtual bool ended() const = 0;
  [[nodiscard]] decode_status status() const { return status_; }

protected:
  // Drops empty pieces, so a call that only read headers sends nothing on. bounded_sink relies on
  // this: it takes a put from the last stage as proof that something was decoded.
  bool emit(const char *out, std::size_t n) { return n == 0 || next_->put(out, n); }
  // Returns false so that put can record the reason and refuse in one expression. A false from
  // emit goes up without it, which keeps the blame on the receiver that set its own status.
  bool fail(decode_status s)
  {
    status_ = s;
    return false;
  }
  // Not owned: either the relay or the stage built just before this one. The stage destructors do
  // not touch it, so the order in which the chain is destroyed does not matter.
  decode_sink *next_;
  decode_status status_ = decode_status::ok;
  // Reused for each piece, so the next receiver has to be done with the bytes when its put
  // returns. Every stage has its own buffer, since a put runs nested inside the put of the stage
  // before it.
  std::array<char, stage_out_size> out_;
};

namespace {

// gzip (one member or several in a row; a zlib stream is taken too) and
// deflate (zlib framing or raw, as servers disagree).
class zlib_stage final : public decode_stage {
public:
  zlib_stage(decode_sink *next, bool gzip) : decode_stage(next), gzip_(gzip) {}
  ~zlib_stage() override
  {
    if (initialised_)
      inflateEnd(&z_);
  }
  // A copy would share the inflate state behind z_, and both destructors would call inflateEnd on
  // it.
  zlib_stage(const zlib_stage &) = delete;
  zlib_stage &operator=(const zlib_stage &) = delete;
  bool ended() const override { return ended_; }

  bool put(const char *data, std::size_t n) override
  {
    // Decoding starts once two bytes have been gathered, even if they come in separate calls.
    // Until then put succeeds without output, so a body of a single byte gets through feed and is
    // reported by finish as truncated.
    if (!initialised_) {
      // The first two bytes tell the framing of a deflate body.
      const std::size_t take = std::min(sizeof pending_ - pending_len_, n);
      std::memcpy(pending_ + pending_len_, data, take);
      pending_len_ += take;
      data += take;
      n -= take;
      if (pending_len_ < sizeof pending_)
        return true;
      // The gathered bytes are part of the stream and must be inflated before the rest of data;
      // start only looks at them.
      if (!start() || !inflate_some(pending_, pending_len_))
        return false;
    }
    return inflate_some(data, n);
  }

private:
  bool start()
  {
    int bits = 15 + 32; // gzip or zlib, told by the header
    // Only deflate needs the guess from pending_; for gzip, zlib reads the header itself during
    // inflate.
    if (!gzip_) {
      const unsigned cmf = static_cast<unsigned char>(pending_[0]);
      const unsigned flg = static_cast<unsigned char>(pending_[1]);
      // The zlib header test: method 8, a window code of at most 7, and both bytes as a big-endian
      // number divisible by 31. For 0x78 0x9c that number is 30876 = 31 * 996, so bits is 15. A
      // first byte of 0x4b has the low nibble 0xb, fails the test and gives -15, which is raw
      // deflate without header or checksum.
      const bool zlib_framed = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
      bits = zlib_framed ? 15 : -15;
    }
    if (inflateInit2(&z_, bits) != Z_OK)
      return fail(decode_status::no_memory);
    // Set only after inflateInit2 succeeded, because the destructor calls inflateEnd on the
    // strength of it.
    initialised_ = true;
    return true;
  }

  bool inflate_some(const char *data, std::size_t n)
  {
    while (n > 0) {
      // ended_ outlasts the call, so a further member or the padding may just as well begin in a
      // later put.
      if (ended_) {
        // Another gzip member may follow; zero bytes after the end are
        // padding some servers add; anything else is not this stream.
        if (data[0] == '\0') {
          ++data;
          --n;
          continue;
        }
        // Only the first magic byte is checked here; inflate checks the rest of the member's
        // header after the reset.
        if (!gzip_ || static_cast<unsigned char>(data[0]) != 0x1f)
          return fail(decode_status::bad_data);
        if (inflateReset(&z_) != Z_OK)
          return fail(decode_status::no_memory);
        // The new member has to reach its own end mark, or finish reports the body as truncated.
        ended_ = false;
      }
      z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
      // avail_in is a uInt, which can be narrower than size_t. Input is given in slices of at most
      // 1 GiB, and the outer loop takes what remains.
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(n, std::size_t{1} << 30));
      const std::size_t given = z_.avail_in;
      int rc = Z_OK;
      do {
        z_.next_out = reinterpret_cast<Bytef *>(out_.data());
        z_.avail_out = static_cast<uInt>(out_.size());
        rc = inflate(&z_, Z_NO_FLUSH);
        // Z_BUF_ERROR is no failure here: it comes when the previous round filled out_ exactly and
        // the extra call finds nothing left to do. Z_NEED_DICT falls through to bad_data, as no
        // preset dictionary is available.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
          return fail(rc == Z_MEM_ERROR ? decode_status::no_memory : decode_status::bad_data);
        if (!emit(out_.data(), out_.size() - z_.avail_out))
          return false;
      } while (rc != Z_STREAM_END && (z_.avail_in > 0 || z_.avail_out == 0));
      // At Z_STREAM_END some input may be left over. It stays in data, and the next round of the
      // outer loop judges it as padding, another member or an error.
      const std::size_t used = given - z_.avail_in;
      if (used == 0 && rc != Z_STREAM_END)
        return fail(decode_status::bad_data); // no progress: never loop on it
      data += used;
      n -= used;
      if (rc == Z_STREAM_END)
        ended_ = true;
    }
    return true;
  }

  z_stream z_{};
  bool gzip_;
  bool initialised_ = false;
  bool ended_ = false;
  char pending_[2] = {};
  std::size_t pending_len_ = 0;
};

#ifdef KELM_HAVE_BROTLI
class brotli_stage final : public decode_stage {
public:
  explicit brotli_stage(decode_sink *next)
      : decode_stage(next), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
  {
  }
  ~brotli_stage() override
  {
    if (state_)
      BrotliDecoderDestroyInstance(state_);
  }
  bool ended() const override { return ended_; }

  bool put(const char *data, std::size_t n) override
  {
    if (!state_)
      return fail(decode_status::no_memory);
    // Unlike gzip, nothing may follow the end of a Brotli stream, zero padding included; only an
    // empty put is still accepted.
    if (ended_)
      return n == 0 || fail(decode_status::bad_data);
    const auto *in = reinterpret_cast<const uint8_t *>(data);
    std::size_t avail_in = n;
    // Without a success or an error, the loop goes on while the decoder asks for more output room,
    // each time with the whole of out_ free again. It leaves once all input is taken in and more
    // is needed.
    for (;;) {
      auto *out = reinterpret_cast<uint8_t *>(out_.data());
      std::size_t avail_out = out_.size();
      BrotliDecoderResult r =
          BrotliDecoderDecompressStream(state_, &avail_in, &in, &avail_out, &out, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR)
        return fail(decode_status::bad_data);
      if (!emit(out_.data(), out_.size() - avail_out))
        return false;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        // The decoded bytes have already been handed on when leftover input makes the call fail.
        return avail_in == 0 || fail(decode_status::bad_data);
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
        return true;
    }
  }

private:
  BrotliDecoderState *state_;
  bool ended_ = false;
};
#endif

#ifdef KELM_HAVE_ZSTD
// One zstd frame or several in a row.
class zstd_stage final : public decode_stage {
public:
  explicit zstd_stage(decode_sink *next) : decode_stage(next), ds_(ZSTD_createDStream())
  {
    // Frames that need more than 128 MiB of window are refused: the window
    // is memory taken before a byte is decoded.
    if (ds_)
      ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, 27);
  }
  // ZSTD_freeDStream accepts null, so a failed creation needs no check here.
  ~zstd_stage() override { ZSTD_freeDStream(ds_); }
  bool ended() const override { return frame_done_; }

  bool put(const char *data, std::size_t n) override
  {
    if (!ds_)
      return fail(decode_status::no_memory);
    ZSTD_inBuffer in{data, n, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      std::size_t r = ZSTD_decompressStream(ds_, &out, &in);
      if (ZSTD_isError(r))
        return fail(decode_status::bad_data);
      if (!emit(out_.data(), out.pos))
        return false;
      frame_done_ = r == 0;
      // A full output buffer may hide more output for the same input.
      while (out.pos == out.size) {
        out = ZSTD_outBuffer{out_.data(), out_.size(), 0};
        r = ZSTD_decompressStream(ds_, &out, &in);
        if (ZSTD_isError(r))
          return fail(decode_status::bad_data);
        if (!emit(out_.data(), out.pos))
          return false;
        frame_done_ = r == 0;
      }
    }
    return true;
  }

private:
  ZSTD_DStream *ds_;
  bool frame_done_ = false;
};
#endif

// Null means that this build lacks the decoder; the constructor of content_decoder turns that into
// setup_failed_.
std::unique_ptr<decode_stage> make_stage(content_coding c, decode_sink *next)
{
  switch (c) {
  case content_coding::gzip:
    return std::make_unique<zlib_stage>(next, true);
  case content_coding::deflate:
    return std::make_unique<zlib_stage>(next, false);
  case content_coding::br:
#ifdef KELM_HAVE_BROTLI
    return std::make_unique<brotli_stage>(next);
#else
    return nullptr;
#endif
  case content_coding::zstd:
#ifdef KELM_HAVE_ZSTD
    return std::make_unique<zstd_stage>(next);
#else
    return nullptr;
#endif
  }
  return nullptr;
}

} // namespace

// The receiver at the end of the chain: counts the decoded bytes against
// the bound before the caller's sink sees them.
class content_decoder::bounded_sink final : public decode_sink {
public:
  bounded_sink(content_decoder &owner, decode_sink &sink) : owner_(owner), sink_(sink) {}
  bool put(const char *data, std::size_t n) override
  {
    // Written as a subtraction so that the sum cannot overflow. With a bound of 100 and 90 bytes
    // decoded, a piece of 10 passes and one of 11 is refused whole, with none of it reaching the
    // sink.
    if (static_cast<wgint>(n) > owner_.max_decoded_ - owner_.decoded_) {
      status = decode_status::too_large;
      return false;
    }
    owner_.decoded_ += static_cast<wgint>(n);
    if (owner_.holding_) {
      // Something decoded: the body is what it claimed to be.
      owner_.holding_ = false;
      // Assigning a new string gives the buffer back, where clear() would usually keep its
      // capacity.
      owner_.held_ = std::string();
    }
    if (!sink_.put(data, n)) {
      status = decode_status::sink_failed;
      return false;
    }
    return true;
  }
  decode_status status = decode_status::ok;

private:
  content_decoder &owner_;
  decode_sink &sink_;
};

namespace {

// Forwards to whichever receiver the chain's last stage feeds this time: the
// stages are built once, the caller's sink may differ from call to call.
class relay_sink final : public decode_sink {
public:
  bool put(const char *data, std::size_t n) override { return target->put(data, n); }
  // Points to the bounded_sink on the stack of the running feed, so it is valid only during that
  // call; feed sets it anew before it starts the chain.
  decode_sink *target = nullptr;
};

} // namespace

// The header declares this struct by name, so it cannot sit in the unnamed namespace itself; it
// wraps relay_sink, which does.
struct content_decoder_relay {
  relay_sink relay;
};

content_decoder::content_decoder(std::span<const content_coding> codings, wgint max_decoded)
    : max_decoded_(max_decoded), relay_(std::make_unique<content_decoder_relay>())
{
  // The server applied the codings in the order listed: the last one is
  // undone first, and each stage feeds the one for the coding before it.
  decode_sink *next = &relay_->relay;
  std::vector<std::unique_ptr<decode_stage>> built;
  // For "gzip, br" the gzip stage is built first and feeds the relay, then the br stage is built
  // and feeds the gzip stage. Reversed below, stages_ is br, gzip, and feed puts the body into the
  // front one.
  for (content_coding c : codings) {
    std::unique_ptr<decode_stage> stage = make_stage(c, next);
    if (!stage) {
      // The stages built so far are kept, but feed refuses to run the incomplete chain.
      setup_failed_ = true;
      break;
    }
    next = stage.get();
    built.push_back(std::move(stage));
  }
  // Outermost (the last coding applied) first.
  for (auto it = built.rbegin(); it != built.rend(); ++it)
    stages_.push_back(std::move(*it));
}

// Defined here because the unique_ptr members need the complete types of the stages and the relay
// to delete them.
content_decoder::~content_decoder() = default;

// The bounded sink is asked first: when it refuses, the stages only pass the false up and their
// own status stays ok. Otherwise the stage that failed is the one with a status set.
decode_status content_decoder::chain_failure(const bounded_sink &bounded) const
{
  if (bounded.status != decode_status::ok)
    return bounded.status;
  for (const auto &stage : stages_)
    if (stage->status() != decode_status::ok)
      return stage->status();
  return decode_status::bad_data;
}

decode_status content_decoder::feed(const char *data, std::size_t n, decode_sink &sink)
{
  if (passing_)
    return sink.put(data, n) ? decode_status::ok : decode_status::sink_failed;
  // An empty list of codings is refused too, so a body without any coding must not be sent through
  // a decoder.
  if (setup_failed_ || stages_.empty())
    return decode_status::no_memory;
  if (holding_) {
    // The piece is held before it is decoded, so that a failure inside it still leaves the whole
    // body so far for pass_through. With 40000 bytes held, another 30000 would make 70000, over
    // the window of 65536, and the hold is given up for good.
    if (held_.size() + n <= pass_through_window) {
      held_.append(data, n);
    } else {
      holding_ = false; // too far in to take the body for something else
      held_ = std::string();
    }
  }
  bounded_sink bounded(*this, sink);
  relay_->relay.target = &bounded;
  if (!stages_.front()->put(data, n))
    return chain_failure(bounded);
  return decode_status::ok;
}

decode_status content_decoder::finish() const
{
  if (passing_)
    return decode_status::ok;
  // Checks every stage, because an inner stream can be cut short even though the outer one around
  // it is complete.
  for (const auto &stage : stages_)
    if (!stage->ended())
      return decode_status::truncated;
  return decode_status::ok;
}

bool content_decoder::can_pass_through() const
{
  // holding_ is cleared by the first decoded byte, by a body that outgrows the window and by
  // pass_through itself.
  return !passing_ && holding_ && decoded_ == 0;
}

decode_status content_decoder::pass_through(decode_sink &sink)
{
  // From here on feed bypasses the chain and finish returns ok, whatever state the stages were
  // left in. The bytes handed on are not counted in decoded_size().
  passing_ = true;
  std::string held = std::move(held_);
  held_ = std::string();
  holding_ = false;
  if (!held.empty() && !sink.put(held.data(), held.size()))
    return decode_status::sink_failed;
  return decode_status::ok;
}

bool content_coding_built_in(content_coding c)
{
  switch (c) {
  case content_coding::gzip:
  case content_coding::deflate:
    return true;
  case content_coding::br:
    return brotli_built;
  case content_coding::zstd:
    return zstd_built;
  }
  return false;
}

std::span<const char *const> built_in_coding_names()
{
  return coding_names;
}

std::string accept_encoding_all()
{
  std::string value = "gzip";
  if (content_coding_built_in(content_coding::br))
    value += ", br";
  if (content_coding_built_in(content_coding::zstd))
    value += ", zstd";
  return value;
}

coding_list parse_content_codings(std::string_view value, std::vector<content_coding> *codings,
                                  std::string *unknown)
{
  codings->clear();
  bool unknown_seen = false;
  std::size_t items = 0;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    item = ascii::trim(item);
    if (item.empty() || ascii::equal_nocase(item, "identity"))
      continue;
    // Unknown names count towards the limit, while empty and "identity" items do not. The fifth
    // counted item ends the parse at once, with *codings holding only what was read so far.
    if (++items > max_content_codings)
      return coding_list::too_long;
    std::optional<content_coding> c;
    if (ascii::equal_nocase(item, "gzip") || ascii::equal_nocase(item, "x-gzip"))
      c = content_coding::gzip;
    else if (ascii::equal_nocase(item, "deflate"))
      c = content_coding::deflate;
    else if (ascii::equal_nocase(item, "br"))
      c = content_coding::br;
    else if (ascii::equal_nocase(item, "zstd"))
      c = content_coding::zstd;
    if (!c || !content_coding_built_in(*c)) {
      if (!unknown_seen && unknown)
        *unknown = std::string(item);
      unknown_seen = true;
      // Parsing goes on after an unknown name, so a list that is also too long is reported as
      // too_long. On unknown, *codings holds just the known names and does not describe the whole
      // chain.
      continue;
    }
    codings->push_back(*c);
  }
  if (unknown_seen)
    return coding_list::unknown;
  return codings->empty() ? coding_list::identity : coding_list::decodable;
}

wgint max_decoded_size(wgint setting, wgint wire_length)
{
  if (setting > 0)
    return setting;
  wgint bound = default_max_decoded_size;
  // The division keeps the product from overflowing. A body of 1000000 bytes gives 200000000,
  // below the default of 1073741824, which then stands; one of 10000000 bytes gives 2000000000,
  // which becomes the bound.
  if (wire_length > 0 && wire_length <= std::numeric_limits<wgint>::max() / decoded_ratio_bound)
    bound = std::max(bound, wire_length * decoded_ratio_bound);
  return bound;
}

const char *decode_status_text(decode_status s)
{
  switch (s) {
  case decode_status::ok:
    return "ok";
  case decode_status::bad_data:
    return "malformed encoded data";
  case decode_status::truncated:
    return "encoded data cut short";
  case decode_status::too_large:
    return "decoded size over the bound";
  case decode_status::sink_failed:
    return "decoded data not written";
  case decode_status::no_memory:
    return "decoder not set up";
  }
  return "?";
}

namespace {

class string_sink final : public decode_sink {
public:
  explicit string_sink(std::string *out) : out_(out) {}
  // Never refuses, so in decode_file a sink_failed can only come from reading the file.
  bool put(const char *data, std::size_t n) override
  {
    out_->append(data, n);
    return true;
  }

private:
  std::string *out_;
};

} // namespace

decode_status decode_file(const char *path, std::span<const content_coding> codings,
                          wgint max_decoded, std::string *out, int *read_errno)
{
  out->clear();
  *read_errno = 0;
  const file_ptr in(fopen(path, "rb"));
  if (!in) {
    *read_errno = errno;
    return decode_status::sink_failed;
  }
  content_decoder dec(codings, max_decoded);
  string_sink sink(out);
  const std::unique_ptr<char[]> piece(new char[decode_file_piece]);
  for (;;) {
    const std::size_t n = fread(piece.get(), 1, decode_file_piece, in.get());
    if (n == 0)
      break;
    decode_status ds = dec.feed(piece.get(), n, sink);
    // The failing piece is already among the held bytes, so pass_through delivers it and the loop
    // goes on with the next one. Pieces are as large as the window: the first full one just fits,
    // and a second ends the chance to pass through.
    if (ds == decode_status::bad_data && dec.can_pass_through())
      ds = dec.pass_through(sink);
    if (ds != decode_status::ok)
      return ds;
  }
  // fread returns 0 both at the end of the file and on an error; only after ruling out the error
  // may finish judge whether the stream is complete.
  if (ferror(in.get())) {
    *read_errno = errno;
    return decode_status::sink_failed;
  }
  return dec.finish();
}

bool compressed_file_name_p(std::string_view name)
{
  static constexpr std::array<std::string_view, 14> extensions{{
      ".gz", ".tgz", ".bz2", ".tbz", ".tbz2", ".xz", ".txz", ".zst", ".tzst", ".br", ".zip",
      ".lz", ".lzma", ".Z",
  }};
  for (std::string_view ext : extensions) {
    // A name that is nothing but the extension, such as ".gz", does not count; this also keeps the
    // subtraction below from wrapping.
    if (name.size() <= ext.size())
      continue;
    std::string_view tail = name.substr(name.size() - ext.size());
    // ".Z" is compress's own, upper case only; the others in any case.
    if (ext == ".Z" ? tail == ext : ascii::equal_nocase(tail, ext))
      return true;
  }
  return false;
}
