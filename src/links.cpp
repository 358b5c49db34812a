// The link record and the shared extraction state.
#include "links.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "iri.h"
#include "log.h"

urlpos::~urlpos()
{
  std::unique_ptr<urlpos> rest = std::move(next);
  while (rest)
    rest = std::move(rest->next);
}

void *urlpos::operator new(std::size_t size)
{
  return pool_of<urlpos>().allocate(size);
}

void urlpos::operator delete(void *block) noexcept
{
  pool_of<urlpos>().release(block);
}

namespace {

// Marks a text kept as origin reference and rest: a control character, which
// no URL text holds (url_parse escapes them).
constexpr char origin_marker = '\x01';
constexpr std::size_t origin_ref_size = 1 + sizeof(const char *);

// "scheme://authority/" at the start of a URL text, or empty.
std::string_view origin_of(std::string_view text)
{
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos)
    return {};
  const std::size_t slash = text.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
}

} // namespace

char *text_arena::room(std::size_t need)
{
  if (need > left_) {
    // A text longer than a block gets a block of its own.
    const std::size_t next =
        blocks_.empty() ? first_block_size : std::min(2 * last_block_size_, max_block_size);
    const std::size_t size = std::max(need, next);
    last_block_size_ = size;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char *at = free_;
  free_ += need;
  left_ -= need;
  return at;
}

const char *text_arena::add(std::string_view text)
{
  bool shared = !origin_.empty() && text.size() >= origin_.size() &&
                std::memcmp(text.data(), origin_.data(), origin_.size()) == 0;
  if (!shared) {
    // A new origin is kept once when it is longer than a reference to it.
    const std::string_view origin = origin_of(text);
    if (origin.size() > origin_ref_size) {
      char *copy = room(origin.size() + 1);
      std::memcpy(copy, origin.data(), origin.size());
      copy[origin.size()] = '\0';
      origin_ = std::string_view(copy, origin.size());
      shared = true;
    }
  }
  if (!shared) {
    char *copy = room(text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
  }
  const std::size_t rest = text.size() - origin_.size();
  char *kept = room(origin_ref_size + rest + 1);
  kept[0] = origin_marker;
  const char *origin = origin_.data();
  std::memcpy(kept + 1, &origin, sizeof origin);
  std::memcpy(kept + origin_ref_size, text.data() + origin_.size(), rest);
  kept[origin_ref_size + rest] = '\0';
  return kept;
}

std::string text_arena::text_of(const char *data)
{
  if (!data)
    return {};
  if (data[0] != origin_marker)
    return data;
  const char *origin = nullptr;
  std::memcpy(&origin, data + 1, sizeof origin);
  std::string text = origin;
  text += data + origin_ref_size;
  return text;
}

std::string urlpos::url() const
{
  return text_arena::text_of(url_data);
}

namespace {

// Text with no byte above 0x7F and no escape has nothing for the charset
// record to convert or encode: parsing it with or without one gives the same
// URL. (The record also writes a debug line, so a trace keeps it.)
bool needs_charset_record(std::string_view text)
{
  if (debug_p())
    return true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%')
      return true;
  return false;
}

std::unique_ptr<url> parse_link(std::string_view text)
{
  if (!needs_charset_record(text))
    return url_parse(text, nullptr, false).url;
  std::unique_ptr<iri> i = iri_new();
  set_uri_encoding(*i, local_encoding(), true);
  i->convert_to_utf8 = true;
  return url_parse(text, i.get(), false).url;
}

} // namespace

namespace {

// The link merged with the base (when there is one) and parsed; null when
// that fails (logged as the case needs).
std::unique_ptr<url> resolve_general(std::string_view link_text, bool had_scheme,
                                     const char *base, const html_link_context &ctx)
{
  if (!base) {
    const std::string text(link_text);
    DEBUGP(("%s: no base, merge will use \"%s\".\n", ctx.document_file, text.c_str()));
    if (!had_scheme) {
      logprintf(log_normal, _("%s: Cannot resolve incomplete link %s.\n"), ctx.document_file,
                text.c_str());
      return nullptr;
    }
    std::unique_ptr<url> u = parse_link(text);
    if (!u)
      DEBUGP(("%s: link \"%s\" doesn't parse.\n", ctx.document_file, text.c_str()));
    return u;
  }
  std::string merged = uri_merge(base, link_text);
  DEBUGP(("%s: merge(%s, %s) -> %s\n", ctx.document_file, quote_n(0, shown_url(base)),
          quote_n(1, shown_url(link_text)), quote_n(2, shown_url(merged))));
  std::unique_ptr<url> u = parse_link(merged);
  if (!u)
    DEBUGP(("%s: merged link \"%s\" doesn't parse.\n", ctx.document_file,
            shown_url(merged).c_str()));
  return u;
}

// The common shapes of links resolved straight into a record; null for the
// others (and when tracing, as the general way writes the merge to the log).
std::unique_ptr<url> resolve_common(std::string_view link_text, bool had_scheme,
                                    const char *base, html_link_context &ctx)
{
  if (!base || debug_p())
    return nullptr;
  if (!ctx.resolver)
    ctx.resolver = std::make_unique<url_resolver>(base);
  return ctx.resolver->resolve(link_text, had_scheme);
}

} // namespace

urlpos *append_url(std::string_view link_text, int pos, int size, html_link_context &ctx)
{
  const bool had_scheme = url_has_scheme(link_text);
  const char *base = ctx.base ? ctx.base->c_str() : ctx.parent_base;
  std::unique_ptr<url> u = resolve_common(link_text, had_scheme, base, ctx);
  if (!u)
    u = resolve_general(link_text, had_scheme, base, ctx);
  if (!u)
    return nullptr;
  DEBUGP(("appending %s to urlpos.\n", quote(url_string(*u, url_auth_hide_password))));
  auto up = std::make_unique<urlpos>();
  up->url_data = ctx.link_texts.add(u->text);
  up->pos = pos;
  up->size = size;
  if (had_scheme)
    up->had_scheme = 1;
  else if (!link_text.starts_with('/'))
    up->was_relative = 1;
  urlpos *added = up.get();
  if (ctx.links_tail && ctx.links_tail->pos >= pos)
    ctx.links_rising = false;
  (ctx.links_tail ? ctx.links_tail->next : ctx.links) = std::move(up);
  ctx.links_tail = added;
  return added;
}

link_list take_links(html_link_context &ctx)
{
  std::unique_ptr<urlpos> head = std::move(ctx.links);
  ctx.links_tail = nullptr;
  const bool rising = ctx.links_rising;
  ctx.links_rising = true;
  text_arena texts = std::exchange(ctx.link_texts, text_arena());
  if (rising)
    return link_list(std::move(head), std::move(texts));
  // Found order reversed, then a stable sort by position: a later link
  // goes before an earlier one at the same position.
  std::vector<std::unique_ptr<urlpos>> v;
  while (head) {
    std::unique_ptr<urlpos> rest = std::move(head->next);
    v.push_back(std::move(head));
    head = std::move(rest);
  }
  std::reverse(v.begin(), v.end());
  std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a->pos < b->pos; });
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    (*it)->next = std::move(head);
    head = std::move(*it);
  }
  return link_list(std::move(head), std::move(texts));
}
