#include "decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#ifdef KELM_HAVE_ZSTD
#include <zstd.h>
#endif

#include <cerrno>
#include <string>
#include <vector>

#include "../tools/net_test_support.h"

namespace {

class string_sink final : public decode_sink {
public:
  bool put(const char *data, std::size_t n) override
  {
    out.append(data, n);
    return true;
  }
  std::string out;
};

// windowBits: 15 + 16 gzip, 15 zlib, -15 raw deflate.
std::string deflate_with(const std::string &text, int window_bits)
{
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string gzip(const std::string &t) { return deflate_with(t, 15 + 16); }

// A run of one byte decodes to far more than it takes.
std::string long_text(std::size_t n)
{
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "<p>line " + std::to_string(i % 97) + "</p>\n";
  s.resize(n);
  return s;
}

struct decoded {
  decode_status fed = decode_status::ok;
  decode_status finished = decode_status::ok;
  std::string out;
  bool passed_through = false;
};

// Feeds the body in pieces of step bytes (0: whole), passing a body that
// fails at once through as the HTTP client does.
decoded run(std::vector<content_coding> codings, const std::string &body, std::size_t step = 0,
            wgint bound = default_max_decoded_size)
{
  content_decoder dec(codings, bound);
  string_sink sink;
  decoded r;
  if (step == 0)
    step = body.size() ? body.size() : 1;
  for (std::size_t at = 0; at < body.size() && r.fed == decode_status::ok; at += step) {
    r.fed = dec.feed(body.data() + at, std::min(step, body.size() - at), sink);
    if (r.fed == decode_status::bad_data && dec.can_pass_through()) {
      r.passed_through = true;
      r.fed = dec.pass_through(sink);
    }
  }
  if (r.fed == decode_status::ok)
    r.finished = dec.finish();
  r.out = std::move(sink.out);
  return r;
}

const std::string text = long_text(300 * 1024);

TEST(ContentDecoder, GzipZlibAndRawDeflateInAnyPieces)
{
  struct item {
    const char *name;
    content_coding coding;
    std::string body;
  };
  const item items[] = {
      {"gzip", content_coding::gzip, gzip(text)},
      {"gzip_taking_zlib", content_coding::gzip, deflate_with(text, 15)},
      {"gzip_two_members", content_coding::gzip, gzip(text.substr(0, 1000)) + gzip(text.substr(1000))},
      {"deflate_zlib", content_coding::deflate, deflate_with(text, 15)},
      {"deflate_raw", content_coding::deflate, deflate_with(text, -15)},
  };
  for (const item &i : items) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(i.name) + " step " + std::to_string(step));
      decoded r = run({i.coding}, i.body, step);
      EXPECT_EQ(r.fed, decode_status::ok);
      EXPECT_EQ(r.finished, decode_status::ok);
      EXPECT_FALSE(r.passed_through);
      EXPECT_EQ(r.out == text, true);
    }
  }
}

TEST(ContentDecoder, CutShortBadAndBoundedBodies)
{
  const std::string z = gzip(text);
  // Cut short: everything decoded so far is a prefix of the document.
  decoded cut = run({content_coding::gzip}, z.substr(0, z.size() / 2));
  EXPECT_EQ(cut.finished, decode_status::truncated);
  EXPECT_EQ(text.compare(0, cut.out.size(), cut.out), 0);
  EXPECT_GT(cut.out.size(), 0u);

  // Corrupt after output began: an error, not a pass-through.
  std::string corrupt = z;
  for (std::size_t i = z.size() / 2; i < z.size() / 2 + 64; ++i)
    corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  decoded bad = run({content_coding::gzip}, corrupt);
  EXPECT_TRUE(bad.fed == decode_status::bad_data || bad.finished == decode_status::truncated);
  EXPECT_FALSE(bad.passed_through);

  // Labelled gzip, never encoded: handed on as it came.
  decoded lying = run({content_coding::gzip}, "<html>plain</html>\n", 3);
  EXPECT_TRUE(lying.passed_through);
  EXPECT_EQ(lying.out, "<html>plain</html>\n");
  EXPECT_EQ(lying.finished, decode_status::ok);

  // A bomb: 64 MiB of zeros from about 64 KiB, stopped at the bound.
  const std::string zeros(64 << 20, '\0');
  decoded bomb = run({content_coding::gzip}, gzip(zeros), 0, 1 << 20);
  EXPECT_EQ(bomb.fed, decode_status::too_large);
  EXPECT_LE(bomb.out.size(), std::size_t{1} << 20);
}

TEST(ContentDecoder, ChainsUndoTheLastCodingFirst)
{
  // "Content-Encoding: deflate, gzip": deflated, then gzipped.
  decoded r = run({content_coding::deflate, content_coding::gzip},
                  gzip(deflate_with(text, -15)), 1000);
  EXPECT_EQ(r.fed, decode_status::ok);
  EXPECT_EQ(r.finished, decode_status::ok);
  EXPECT_EQ(r.out == text, true);
  // The inner stream cut short is cut short.
  decoded cut = run({content_coding::deflate, content_coding::gzip},
                    gzip(deflate_with(text, -15).substr(0, 100)));
  EXPECT_EQ(cut.finished, decode_status::truncated);
}

// A file saved as it was sent, decoded as it is read back.
TEST(DecodeFile, FileReadBackThroughTheChain)
{
  const std::string big = long_text(3 << 20); // several pieces of the file
  struct file_case {
    const char *what;
    std::vector<content_coding> codings;
    std::string file;
    wgint bound;
    decode_status status;
    std::string out;
  };
  const std::vector<file_case> cases = {
      {"gzip", {content_coding::gzip}, gzip(big), 8 << 20, decode_status::ok, big},
      {"chain", {content_coding::deflate, content_coding::gzip}, gzip(deflate_with(big, 15)),
       8 << 20, decode_status::ok, big},
      {"not encoded", {content_coding::gzip}, "<html>plain</html>\n", 8 << 20,
       decode_status::ok, "<html>plain</html>\n"},
      {"cut short", {content_coding::gzip}, gzip(big).substr(0, 1000), 8 << 20,
       decode_status::truncated, ""},
      {"bomb", {content_coding::gzip}, gzip(big), 1 << 20, decode_status::too_large, ""},
  };
  net_test::temp_dir dir;
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("page");
    net_test::write_file(path, c.file);
    std::string out = "old";
    int read_errno = -1;
    EXPECT_EQ(decode_file(path.c_str(), c.codings, c.bound, &out, &read_errno), c.status);
    EXPECT_EQ(read_errno, 0);
    if (c.status == decode_status::ok)
      EXPECT_EQ(out == c.out, true);
    else
      EXPECT_LE(out.size(), static_cast<std::size_t>(c.bound));
  }
  std::string out;
  int read_errno = 0;
  EXPECT_EQ(decode_file(dir.file("missing").c_str(), std::vector{content_coding::gzip}, 1 << 20,
                        &out, &read_errno),
            decode_status::sink_failed);
  EXPECT_EQ(read_errno, ENOENT);
}

#ifdef KELM_HAVE_BROTLI
TEST(ContentDecoder, Brotli)
{
  // brotli -c of the text, and of its gzip form ("gzip, br").
  const unsigned char br[] = {0xa1, 0x30, 0x01, 0xc0, 0xef, 0x48, 0x9d, 0xfa, 0xdc, 0x85,
                              0x6b, 0xb1, 0x32, 0x34, 0x39, 0x09, 0xc2, 0x46, 0xd7, 0x0a,
                              0x69, 0x6c, 0x6f, 0x52, 0x11, 0x65, 0x06, 0xaa, 0x11, 0x5e,
                              0xda, 0xac, 0xf1, 0x67, 0x3b, 0x74, 0x00};
  const std::string body(reinterpret_cast<const char *>(br), sizeof br);
  for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
    decoded r = run({content_coding::br}, body, step);
    EXPECT_EQ(r.finished, decode_status::ok);
    EXPECT_EQ(r.out, "hello brotli world, hello brotli world\n");
  }
  const unsigned char gz_br[] = {0x0f, 0x0c, 0x80, 0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x03, 0xcb, 0xcc, 0xcb, 0x4b, 0x2d,
                                 0x02, 0x00, 0xc9, 0x0b, 0x31, 0x6d, 0x05, 0x00, 0x00,
                                 0x00, 0x03};
  decoded chain = run({content_coding::gzip, content_coding::br},
                      std::string(reinterpret_cast<const char *>(gz_br), sizeof gz_br));
  EXPECT_EQ(chain.finished, decode_status::ok);
  EXPECT_EQ(chain.out, "inner");
  decoded cut = run({content_coding::br}, body.substr(0, body.size() - 3));
  EXPECT_EQ(cut.finished, decode_status::truncated);
}
#endif

#ifdef KELM_HAVE_ZSTD
TEST(ContentDecoder, ZstdFramesInPieces)
{
  auto frame = [](const std::string &t) {
    std::string out(ZSTD_compressBound(t.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), t.data(), t.size(), 3));
    return out;
  };
  const std::string body = frame(text.substr(0, 5000)) + frame(text.substr(5000));
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{999}}) {
    decoded r = run({content_coding::zstd}, body, step);
    EXPECT_EQ(r.finished, decode_status::ok);
    EXPECT_EQ(r.out == text, true);
  }
  decoded cut = run({content_coding::zstd}, body.substr(0, body.size() - 10));
  EXPECT_EQ(cut.finished, decode_status::truncated);
}
#endif

TEST(ContentCodings, ParsedInOrderWithUnknownsAndBounds)
{
  struct item {
    const char *value;
    coding_list want;
    std::vector<content_coding> codings;
  };
  const item items[] = {
      {"", coding_list::identity, {}},
      {"identity", coding_list::identity, {}},
      {"GZIP", coding_list::decodable, {content_coding::gzip}},
      {"x-gzip", coding_list::decodable, {content_coding::gzip}},
      {" deflate , gzip ", coding_list::decodable, {content_coding::deflate, content_coding::gzip}},
      {"compress", coding_list::unknown, {}},
      {"gzip, gzip, gzip, gzip, gzip", coding_list::too_long, {}},
  };
  for (const item &i : items) {
    SCOPED_TRACE(i.value);
    std::vector<content_coding> got;
    std::string unknown;
    const coding_list r = parse_content_codings(i.value, &got, &unknown);
    EXPECT_EQ(r, i.want);
    if (r == coding_list::decodable) {
      EXPECT_EQ(got, i.codings);
    }
    if (r == coding_list::unknown) {
      EXPECT_EQ(unknown, "compress");
    }
  }
}

TEST(ContentCodings, DecodedSizeBoundAndCompressedNames)
{
  EXPECT_EQ(max_decoded_size(0, -1), default_max_decoded_size);
  EXPECT_EQ(max_decoded_size(0, 1000), default_max_decoded_size);
  EXPECT_EQ(max_decoded_size(0, wgint{10} << 30), (wgint{10} << 30) * decoded_ratio_bound);
  EXPECT_EQ(max_decoded_size(4096, wgint{10} << 30), 4096);
  for (const char *name : {"a.tar.gz", "a.TGZ", "x.bz2", "x.xz", "x.zst", "x.Z", "x.zip"})
    EXPECT_TRUE(compressed_file_name_p(name)) << name;
  for (const char *name : {"index.html", "gz", ".gz", "x.z", "a.gzip", ""})
    EXPECT_FALSE(compressed_file_name_p(name)) << name;
}

} // namespace
