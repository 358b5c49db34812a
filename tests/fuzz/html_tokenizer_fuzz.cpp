// Fuzz target: the HTML tag scanner on an exact-size buffer (no NUL after
// it, so any read past the end is an AddressSanitizer report). Byte 0 picks
// the scan flags (bits 0-1) and whether only some tags and attributes are
// allowed (bit 2). Every position handed out must lie inside the document,
// in order, and every string must be a lower-cased name or a value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "hash.h"
#include "html-parse.h"

namespace {

using fuzz::check;

struct document {
  const char *begin;
  const char *end;
  const char *last_start = nullptr;
};

bool inside(const document &d, const char *p)
{
  return p >= d.begin && p <= d.end;
}

void check_lower(const char *s)
{
  for (; *s; ++s)
    check(!(*s >= 'A' && *s <= 'Z'), "upper-case letter in a name");
}

void on_tag(html_tag *tag, void *arg)
{
  auto &d = *static_cast<document *>(arg);
  check(inside(d, tag->start) && inside(d, tag->end) && tag->start < tag->end, "tag range");
  check(*tag->start == '<', "tag does not start at '<'");
  check(!d.last_start || tag->start > d.last_start, "tags out of order");
  d.last_start = tag->start;
  check(tag->name[0] != '\0', "empty tag name");
  check(std::strlen(tag->name) == static_cast<std::size_t>(tag->name_size), "tag name size");
  check_lower(tag->name);
  check((tag->content_start == nullptr) == (tag->content_end == nullptr), "half content bounds");
  if (tag->content_start) {
    check(tag->end_tag == 1, "content bounds on a start tag");
    // A start tag closed by the "<" of its own end tag has its content
    // start one past that "<": the only way the start can pass the end.
    check(inside(d, tag->content_start) && tag->content_end == tag->start &&
              tag->content_start <= tag->content_end + 1,
          "content bounds");
  }
  check(tag->end_tag == 0 || tag->attr_count == 0, "end tag with attributes");
  for (int i = 0; i < tag->attr_count; ++i) {
    const html_attr &a = tag->attrs[i];
    check(a.raw_size >= 0 && inside(d, a.raw_start) && inside(d, a.raw_start + a.raw_size),
          "raw value range");
    check(a.raw_start > tag->start && a.raw_start + a.raw_size < tag->end, "raw value outside tag");
    check(a.name[0] != '\0', "empty attribute name");
    check_lower(a.name);
    check(std::strlen(a.value) <= static_cast<std::size_t>(a.raw_size), "value longer than raw");
  }
}

hash_table_ptr allowed_tags;
hash_table_ptr allowed_attrs;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("html_tokenizer_fuzz");
  allowed_tags = make_nocase_string_hash_table(0);
  for (const char *t : {"a", "img", "style", "p", "base"})
    hash_table_put(allowed_tags.get(), t, nullptr);
  allowed_attrs = make_nocase_string_hash_table(0);
  for (const char *a : {"href", "src", "style"})
    hash_table_put(allowed_attrs.get(), a, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  const int flags = data[0] & 3;
  const bool filtered = data[0] & 4;
  const std::size_t n = size - 1;
  std::unique_ptr<char[]> text = fuzz::exact_copy(data + 1, n);
  document d{text.get(), text.get() + n};
  map_html_tags(text.get(), static_cast<int>(n), on_tag, &d, flags,
                filtered ? allowed_tags.get() : nullptr, filtered ? allowed_attrs.get() : nullptr);
  return 0;
}
