// Fuzz target: the CSS tokenizer and link scanner on an exact-size buffer.
// The tokens must cover the text exactly, each at least one byte long; the
// links must cover bytes of the text, in order of position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "css-url.h"
#include "fuzz_support.h"

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("css_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::reset_quiet_settings();
  std::unique_ptr<char[]> text = fuzz::exact_copy(data, size);
  std::string_view all(text.get(), size);
  for (std::size_t pos = 0; pos < size;) {
    css_token t = css_next_token(all.substr(pos));
    check(t.kind != css_eof, "end of text reported early");
    check(t.length > 0 && static_cast<std::size_t>(t.length) <= size - pos, "token length");
    pos += static_cast<std::size_t>(t.length);
  }
  check(css_next_token(all.substr(size)).kind == css_eof, "no end of text");

  html_link_context ctx;
  ctx.text = text.get();
  ctx.size = static_cast<int>(size);
  ctx.parent_base = "http://h.example/s.css";
  ctx.document_file = "fuzz.css";
  get_urls_css(ctx, 0, ctx.size);
  link_list links = take_links(ctx);
  fuzz::check_link_spans(links.get(), size);
  for (const urlpos *p = links.get(); p; p = p->next.get())
    check(p->requisite && p->from_css, "CSS link without its kind");
  return 0;
}
