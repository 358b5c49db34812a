/*
 * Checks two decisions that depend on the process-wide compression option: which Accept-Encoding
 * value a request offers, and how a reply body in a given coding is saved. Both tests walk a
 * table, store the row's mode in the shared options, call the function and compare the answer.
 * That setting outlives a test, so both put compression_auto back at their end.
 */
#include "http-coding.h"

#include <gtest/gtest.h>

#include "init.h"

namespace {

TEST(HttpCoding, AcceptEncodingBySettingAndRange)
{
  struct item {
    int compression;
    wgint restart;
    std::optional<std::string> want;
  };
  // A restart offset overrides the gzip modes: at 100 both expect "identity". With
  // compression_none there is no value at either offset.
  const item items[] = {
      {compression_auto, 0, accept_encoding_all()},
      {compression_gzip, 0, "gzip"},
      {compression_none, 0, std::nullopt},
      {compression_auto, 100, "identity"},
      {compression_gzip, 100, "identity"},
      {compression_none, 100, std::nullopt},
  };
  for (const item &i : items) {
    startup_options().compression = i.compression;
    EXPECT_EQ(accept_encoding(i.restart), i.want) << i.compression << " " << i.restart;
  }
  startup_options().compression = compression_auto;
}

TEST(HttpCoding, HowEachAnswerIsSaved)
{
  const std::optional<std::string> html = std::string("text/html");
  const std::optional<std::string> tgz = std::string("application/x-gzip");
  const std::optional<std::string> none;
  struct item {
    const char *name;
    int compression;
    const char *coding;
    const std::optional<std::string> *type;
    const char *file;
    bool links;
    body_decoding want;
  };
  // Type and file name decide together: gzip on a.tar.gz typed application/x-gzip stays
  // compressed, while gzip on a.html.gz typed text/html is decoded. A second coding, as in "gzip,
  // br", ends that exception. Under compression_none the links flag alone turns as_sent into
  // in_memory.
  const item items[] = {
      {"plain", compression_auto, "", &html, "a.html", false, body_decoding::as_sent},
      {"identity", compression_auto, "identity", &html, "a.html", true, body_decoding::as_sent},
      {"gzip", compression_auto, "gzip", &html, "a.html", false, body_decoding::to_file},
      {"gzip_asked_only", compression_gzip, "deflate", &html, "a.html", false,
       body_decoding::to_file},
      {"unknown", compression_auto, "compress", &html, "a.html", true,
       body_decoding::unknown_coding},
      {"too_many", compression_auto, "gzip,gzip,gzip,gzip,gzip", &html, "a", false,
       body_decoding::unknown_coding},
      {"tarball", compression_auto, "gzip", &tgz, "a.tar.gz", false,
       body_decoding::compressed_file},
      {"tarball_untyped", compression_auto, "x-gzip", &none, "a.tgz", false,
       body_decoding::compressed_file},
      {"text_gz_is_decoded", compression_auto, "gzip", &html, "a.html.gz", false,
       body_decoding::to_file},
      {"tarball_chained_is_decoded", compression_auto, "gzip, br", &tgz, "a.tar.gz", false,
       body_decoding::to_file},
      {"none_not_crawled", compression_none, "gzip", &html, "a.html", false,
       body_decoding::as_sent},
      {"none_crawled", compression_none, "gzip", &html, "a.html", true,
       body_decoding::in_memory},
  };
  for (const item &i : items) {
    startup_options().compression = i.compression;
    const decoding_choice c = choose_body_decoding({i.coding, i.type, i.file, i.links});
    EXPECT_EQ(c.how, i.want) << i.name;
  }
  startup_options().compression = compression_auto;
}

} // namespace
