// Fuzz target: link extraction from an HTML document on an exact-size
// buffer. Byte 0 bit 0 turns on strict comments, bit 1 drops the document's
// URL (only absolute links resolve). Every link must cover bytes of the
// document (conversion writes there), in order of position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "html-url.h"
#include "iri.h"

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("html_links_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  fuzz::reset_quiet_settings();
  startup_options().strictcomments = data[0] & 1;
  const char *base = data[0] & 2 ? nullptr : "http://h.example/d/p.html";
  const std::size_t n = size - 1;
  std::unique_ptr<char[]> text = fuzz::exact_copy(data + 1, n);
  std::unique_ptr<iri> i = iri_new();
  bool nofollow = false;
  link_list links =
      get_urls_html_text(text.get(), static_cast<int>(n), "fuzz.html", base, &nofollow, i.get());
  fuzz::check_link_spans(links.get(), n);
  for (const urlpos *p = links.get(); p; p = p->next.get()) {
    check(p->url_data != nullptr, "link without a URL");
    check(url_parse(p->url(), nullptr, false).url != nullptr, "link whose URL does not parse");
    check(!(p->was_relative && p->had_scheme), "relative link with a scheme");
    check(!p->from_refresh || p->refresh_timeout >= 0, "negative refresh delay");
  }
  return 0;
}
