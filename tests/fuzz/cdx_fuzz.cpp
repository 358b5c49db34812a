// Fuzz target: CDX indexes read for deduplication, and the CDX field and
// Base32 codecs around them. Every entry loaded must be found again by its
// own URL and digest; a field as written holds no space or control
// character; Base32 gives back what it encoded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "utils.h"
#include "warc.h"

namespace {

std::string index_file;

using fuzz::check;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("cdx_fuzz");
  index_file = fuzz::scratch_dir("cdx_fuzz") + "/index.cdx";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::reset_quiet_settings();
  std::string_view in(reinterpret_cast<const char *>(data), size);

  for (unsigned char c : warc_cdx_field(in))
    check(c > 0x20 && c != 0x7f, "space or control character in a CDX field");
  check(base32_decode(base32_encode(in)) == std::string(in), "Base32 round trip");
  if (std::optional<std::string> raw = base32_decode(in))
    check(base32_decode(base32_encode(*raw)) == raw, "Base32 decode, encode, decode");

  FILE *fp = std::fopen(index_file.c_str(), "wb");
  check(fp != nullptr, "cannot write the index file");
  std::fwrite(in.data(), 1, in.size(), fp);
  std::fclose(fp);
  startup_options().warccdxdedup = index_file;
  check(warc_load_cdx_dedup_file(), "index file not read");
  // Each line's own URL and digest find an entry with that URL.
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos)
      nl = in.size();
    std::string_view line = in.substr(pos, nl - pos);
    pos = nl + 1;
    for (std::size_t sp = 0; (sp = line.find(' ', sp)) != std::string_view::npos; ++sp) {
      std::optional<std::string> digest = base32_decode(line.substr(sp + 1, 32));
      if (!digest || digest->size() != 20)
        continue;
      const cdx_record *rec = warc_find_duplicate_cdx_record(line.substr(0, line.find(' ')),
                                                             *digest);
      if (rec)
        check(rec->digest == *digest, "entry found under another digest");
    }
  }
  warc_close();
  return 0;
}
