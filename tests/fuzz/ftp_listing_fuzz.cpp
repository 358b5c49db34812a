// Fuzz target: the three FTP listing parsers over one text, and the index
// page built from what they return. No entry may carry a name that could
// leave the download directory, and the index must never hold markup taken
// from the listing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp-ls.h"
#include "fuzz_support.h"
#include "url.h"

namespace {

using fuzz::check;

void check_list(const fileinfo_list &list)
{
  check(list.size() <= ftp_listing_max_entries, "more entries than the bound");
  for (const fileinfo &f : list) {
    check(ftp_safe_entry_name_p(f.name), "unsafe entry name");
    check(f.size >= 0, "negative size");
  }
}

std::unique_ptr<url> index_url;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("ftp_listing_fuzz");
  index_url = url_parse("ftp://u@h/d/", nullptr, true).url;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::reset_quiet_settings();
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (bool fixed : {false, true})
    check_list(ftp_parse_unix_ls(text, fixed));
  check_list(ftp_parse_winnt_ls(text));
  fileinfo_list vms = ftp_parse_vms_ls(text);
  check_list(vms);
  fileinfo_list all = ftp_parse_unix_ls(text, false);
  all.insert(all.end(), vms.begin(), vms.end());
  std::string page = ftp_index_text(*index_url, all);
  std::size_t pre = page.find("<pre>\n");
  std::size_t end = page.rfind("</pre>");
  check(pre != std::string::npos && end != std::string::npos, "index frame missing");
  std::string_view body = std::string_view(page).substr(pre + 6, end - pre - 6);
  // Inside the listing only the links themselves open tags.
  std::size_t tags = 0;
  for (std::size_t p = body.find('<'); p != std::string_view::npos; p = body.find('<', p + 1)) {
    check(body.compare(p, 9, "<a href=\"") == 0 || body.compare(p, 4, "</a>") == 0,
          "markup from the listing");
    ++tags;
  }
  check(tags == 2 * all.size(), "one link per entry");
  check(body.find('\'') == std::string_view::npos, "unquoted single quote");
  return 0;
}
