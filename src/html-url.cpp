// Link extraction from HTML documents and URL lists.
#include "html-url.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "css-url.h"
#include "exits.h"
#include "hash.h"
#include "html-parse.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------
// Tags and attributes that carry links

struct known_tag;
using tag_handler = void (*)(int tag_index, const html_tag *tag, html_link_context &ctx);

void tag_find_urls(int tag_index, const html_tag *tag, html_link_context &ctx);
void tag_handle_base(int tag_index, const html_tag *tag, html_link_context &ctx);
void tag_handle_form(int tag_index, const html_tag *tag, html_link_context &ctx);
void tag_handle_link(int tag_index, const html_tag *tag, html_link_context &ctx);
void tag_handle_meta(int tag_index, const html_tag *tag, html_link_context &ctx);

// The index is passed to the handler so that one function can serve many tags: tag_find_urls uses
// it to pick its rows of tag_url_attributes.
struct known_tag {
  int tag_index;
  const char *name;
  tag_handler handler;
};

// The values run from 0 without gaps and follow the order of known_tags, because first_rows is
// sized by that table and indexed by them. A new tag needs an entry in both places.
enum tag_index_t : int {
  tag_a, tag_applet, tag_area, tag_base, tag_bgsound, tag_body, tag_embed, tag_fig,
  tag_form, tag_frame, tag_iframe, tag_img, tag_input, tag_layer, tag_link, tag_meta,
  tag_object, tag_overlay, tag_script, tag_table, tag_td, tag_th, tag_video, tag_audio,
  tag_source,
};

// Names must be lower-case and begin with a letter, as tag_name_filter uses the first letter as an
// array index. The tag table stores pointers to these rows, so they need static storage.
constexpr known_tag known_tags[] = {
    {tag_a, "a", tag_find_urls},           {tag_applet, "applet", tag_find_urls},
    {tag_area, "area", tag_find_urls},     {tag_base, "base", tag_handle_base},
    {tag_bgsound, "bgsound", tag_find_urls}, {tag_body, "body", tag_find_urls},
    {tag_embed, "embed", tag_find_urls},   {tag_fig, "fig", tag_find_urls},
    {tag_form, "form", tag_handle_form},   {tag_frame, "frame", tag_find_urls},
    {tag_iframe, "iframe", tag_find_urls}, {tag_img, "img", tag_find_urls},
    {tag_input, "input", tag_find_urls},   {tag_layer, "layer", tag_find_urls},
    {tag_link, "link", tag_handle_link},   {tag_meta, "meta", tag_handle_meta},
    {tag_object, "object", tag_find_urls}, {tag_overlay, "overlay", tag_find_urls},
    {tag_script, "script", tag_find_urls}, {tag_table, "table", tag_find_urls},
    {tag_td, "td", tag_find_urls},         {tag_th, "th", tag_find_urls},
    {tag_video, "video", tag_find_urls},   {tag_audio, "audio", tag_find_urls},
    {tag_source, "source", tag_find_urls},
};

enum attr_flags : int {
  attr_inline = 1, // the link is a page requisite
  attr_html = 2,   // the target is expected to be HTML
  attr_srcset = 4, // a list of image candidates, each a link
};

// The attributes that carry links or that a handler reads. The attribute
// table maps each name to its entry of known_attrs, and the scanner hands
// that entry back with each attribute it records, so that handlers find
// attributes without comparing names.
enum class attr_id : int {
  href, src, code, background, lowsrc, data, poster, srcset, imagesrcset,
  rel, type, http_equiv, name, content, action, style,
};

// Indexed by attr_id.
const char *const known_attrs[] = {
    "href", "src", "code", "background", "lowsrc", "data",   "poster", "srcset", "imagesrcset",
    "rel",  "type", "http-equiv", "name", "content", "action", "style",
};
// Catches a name added to only one of the two lists, provided style stays the last enumerator. It
// can't catch a different order, which would make handlers read the wrong attributes.
static_assert(std::size(known_attrs) == static_cast<std::size_t>(attr_id::style) + 1);

// Rows of one tag must stay adjacent, since tag_find_urls starts at the tag's first row and stops
// at the first row of another tag.
struct tag_url_attribute {
  int tag_index;
  attr_id attr;
  int flags;
};

// Grouped by tag, in the order of known_tags.
constexpr tag_url_attribute tag_url_attributes[] = {
    {tag_a, attr_id::href, attr_html},
    {tag_applet, attr_id::code, attr_inline},
    {tag_area, attr_id::href, attr_html},
    {tag_bgsound, attr_id::src, attr_inline},
    {tag_body, attr_id::background, attr_inline},
    {tag_embed, attr_id::href, attr_html},
    {tag_embed, attr_id::src, attr_inline | attr_html},
    {tag_fig, attr_id::src, attr_inline},
    {tag_frame, attr_id::src, attr_inline | attr_html},
    {tag_iframe, attr_id::src, attr_inline | attr_html},
    {tag_img, attr_id::href, attr_inline},
    {tag_img, attr_id::lowsrc, attr_inline},
    {tag_img, attr_id::src, attr_inline},
    {tag_img, attr_id::srcset, attr_inline | attr_srcset},
    {tag_input, attr_id::src, attr_inline},
    {tag_layer, attr_id::src, attr_inline | attr_html},
    {tag_object, attr_id::data, attr_inline},
    {tag_overlay, attr_id::src, attr_inline | attr_html},
    {tag_script, attr_id::src, attr_inline},
    {tag_table, attr_id::background, attr_inline},
    {tag_td, attr_id::background, attr_inline},
    {tag_th, attr_id::background, attr_inline},
    {tag_video, attr_id::src, attr_inline},
    {tag_video, attr_id::poster, attr_inline},
    {tag_audio, attr_id::src, attr_inline},
    {tag_audio, attr_id::poster, attr_inline},
    {tag_source, attr_id::src, attr_inline},
    {tag_source, attr_id::srcset, attr_inline | attr_srcset},
};

// Built on the first extraction of the run (of any thread, once), from the
// settings of that time; only read afterwards.
std::once_flag interesting_built;
// Built on the first extraction of the run, from the settings of that time.
hash_table_ptr interesting_tags;       // name -> known_tags row
// The stored value is the address of the array element, not the string, so a pointer comparison
// identifies an attribute. Both tables are built together; extract_html tests only
// interesting_tags to see whether that has happened.
hash_table_ptr interesting_attributes; // name -> known_attrs entry

// Ignored tags are removed before the followed ones are picked out of what remains, so a tag named
// in both options is not followed.
void init_interesting()
{
  interesting_tags = make_nocase_string_hash_table(std::size(known_tags));
  for (const known_tag &t : known_tags)
    hash_table_put(interesting_tags.get(), t.name, const_cast<known_tag *>(&t));
  for (const std::string &name : opt.ignoretags)
    (void)hash_table_remove(interesting_tags.get(), name.c_str());
  if (!opt.followtags.empty()) {
    hash_table_ptr followed = make_nocase_string_hash_table(static_cast<int>(opt.followtags.size()));
    for (const std::string &name : opt.followtags) {
      void *orig_key = nullptr;
      void *row = nullptr;
      // Only names still in the table are carried over, so unknown or ignored names in followtags
      // add nothing. The key put in the new table is the one from known_tags, not the option's
      // spelling.
      if (hash_table_get_pair(interesting_tags.get(), name.c_str(), &orig_key, &row))
        hash_table_put(followed.get(), orig_key, row);
    }
    interesting_tags = std::move(followed);
  }
  interesting_attributes = make_nocase_string_hash_table(static_cast<int>(std::size(known_attrs)));
  // The loop variable must be a reference: &name is then the address of the element in
  // known_attrs, which find_attr and tag_find_urls compare against. A copy would store the address
  // of a local variable.
  for (const char *const &name : known_attrs)
    hash_table_put(interesting_attributes.get(), name, const_cast<const char **>(&name));
}

// The charset named by the content-type meta tag of the document being
// read.
thread_local std::optional<std::string> meta_charset;

// ---------------------------------------------------------------------------
// Handlers

// Whether the scanner's lower-cased NUL-terminated name is lowered.
bool name_is(const char *name, std::string_view lowered)
{
  // A shorter name stops the loop at its NUL, so nothing past it is read: "styl" fails where
  // "style" has its "e". A longer one such as "styles" passes the loop and fails the final test.
  for (char c : lowered)
    if (*name++ != c)
      return false;
  return *name == '\0';
}

// The first attribute of the tag that is which, or null.
const html_attr *find_attr(const html_tag *tag, attr_id which)
{
  // Compares entry addresses rather than names. When an attribute is repeated the first one wins,
  // whereas tag_find_urls takes each occurrence.
  const void *entry = &known_attrs[static_cast<int>(which)];
  for (int i = 0; i < tag->attr_count; ++i)
    if (tag->attrs[i].table_value == entry)
      return &tag->attrs[i];
  return nullptr;
}

// Valid only for attributes of the document in ctx.text. The difference fits an int because the
// scanned size is an int too.
int raw_offset(const html_attr *a, const html_link_context &ctx)
{
  return static_cast<int>(a->raw_start - ctx.text);
}

// An attribute written without a value ("<a href>") names no link.
urlpos *append_attr(const html_attr *a, html_link_context &ctx)
{
  if (a->valueless)
    return nullptr;
  return append_url(a->value, raw_offset(a, ctx), a->raw_size, ctx);
}

// Each candidate URL of a srcset value ("a.png 1x, b.png 2x") as a
// requisite, its position that of the URL alone, so that conversion keeps
// the descriptors. Read from the raw value: line breaks there separate
// candidates, and positions must be the document's.
void append_srcset(const html_attr *a, html_link_context &ctx)
{
  if (a->valueless)
    return;
  int offset = raw_offset(a, ctx);
  std::string_view raw(a->raw_start, static_cast<std::size_t>(a->raw_size));
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    raw = raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0);
    ++offset;
  }
  const auto separator = [](char c) { return c == ',' || ascii::is_space(c); };
  std::size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && separator(raw[i]))
      ++i;
    const std::size_t start = i;
    while (i < raw.size() && !ascii::is_space(raw[i]))
      ++i;
    std::size_t end = i;
    const bool comma_ended = end > start && raw[end - 1] == ',';
    while (end > start && raw[end - 1] == ',')
      --end;
    if (end > start) {
      const std::string text = html_decode_entities(raw.substr(start, end - start));
      if (urlpos *up = append_url(text, offset + static_cast<int>(start),
                                  static_cast<int>(end - start), ctx)) {
        up->requisite = 1;
        up->from_srcset = 1;
      }
    }
    if (comma_ended)
      continue;
    // The descriptors, up to the comma that is not inside parentheses.
    int depth = 0;
    for (; i < raw.size(); ++i) {
      if (raw[i] == '(')
        ++depth;
      else if (raw[i] == ')' && depth > 0)
        --depth;
      else if (raw[i] == ',' && depth == 0)
        break;
    }
  }
}

// Later links resolve against base; the resolver made for the old one goes.
void set_base(html_link_context &ctx, std::string base)
{
  ctx.base = std::move(base);
  // resolve_common makes a resolver only when there is none, so one left in place would go on
  // resolving links against the old base.
  ctx.resolver.reset();
}

// For each tag index, its first row in tag_url_attributes (or the end).
struct first_rows_t {
  std::size_t v[std::size(known_tags)];
  constexpr first_rows_t() : v{}
  {
    // Worked out at compile time. tag_a gets 0, tag_applet 1 and tag_area 2; tag_base has no row
    // and gets 26, the table's size, which makes the row loop in tag_find_urls end at once.
    for (std::size_t t = 0; t < std::size(known_tags); ++t) {
      std::size_t r = 0;
      while (r < std::size(tag_url_attributes) &&
             tag_url_attributes[r].tag_index != static_cast<int>(t))
        ++r;
      v[t] = r;
    }
  }
};
constexpr first_rows_t first_rows;

void tag_find_urls(int tag_index, const html_tag *tag, html_link_context &ctx)
{
  const tag_url_attribute *first = tag_url_attributes + first_rows.v[tag_index];
  for (int i = 0; i < tag->attr_count; ++i) {
    const html_attr *a = &tag->attrs[i];
    for (const tag_url_attribute *r = first;
         r != std::end(tag_url_attributes) && r->tag_index == tag_index; ++r) {
      if (a->table_value != &known_attrs[static_cast<int>(r->attr)])
        continue;
      if (r->flags & attr_srcset) {
        append_srcset(a, ctx);
        continue;
      }
      if (urlpos *up = append_attr(a, ctx)) {
        if (r->flags & attr_inline)
          up->requisite = 1;
        if (r->flags & attr_html)
          up->expect_html = 1;
      }
    }
  }
}

void tag_handle_base(int, const html_tag *tag, html_link_context &ctx)
{
  const html_attr *href = find_attr(tag, attr_id::href);
  if (!href)
    return;
  // The href is recorded before the base changes, so it is itself resolved against the base in
  // force until now. If that fails, the old base stays.
  urlpos *up = append_attr(href, ctx);
  if (!up)
    return;
  up->convert_only = 1;
  up->from_base = 1;
  // Merges with the document's own base, not with ctx.base, so a second base element does not
  // build on the first. With no parent base the href is taken as it stands; it had a scheme, or
  // append_attr would have failed.
  set_base(ctx, ctx.parent_base ? uri_merge(ctx.parent_base, href->value)
                                : std::string(href->value));
}

void tag_handle_form(int, const html_tag *tag, html_link_context &ctx)
{
  if (const html_attr *action = find_attr(tag, attr_id::action))
    if (urlpos *up = append_attr(action, ctx))
      up->convert_only = 1;
}

void tag_handle_link(int, const html_tag *tag, html_link_context &ctx)
{
  // A preloaded responsive image.
  if (const html_attr *images = find_attr(tag, attr_id::imagesrcset))
    append_srcset(images, ctx);
  const html_attr *href = find_attr(tag, attr_id::href);
  if (!href)
    return;
  urlpos *up = append_attr(href, ctx);
  const html_attr *rel = find_attr(tag, attr_id::rel);
  if (!up || !rel)
    return;
  if (ascii::equal_nocase(rel->value, "stylesheet")) {
    up->requisite = 1;
    up->expect_css = 1;
  } else if (ascii::equal_nocase(rel->value, "shortcut icon")) {
    up->requisite = 1;
  } else {
    const html_attr *type = find_attr(tag, attr_id::type);
    if (!type || ascii::equal_nocase(type->value, "text/html"))
      up->expect_html = 1;
  }
}

// Refresh delays beyond this many seconds are taken as this many.
constexpr int max_refresh_delay = INT_MAX;

// "5; URL=next.html": the delay and the link text, or false.
bool parse_refresh(std::string_view content, int *delay, std::string_view *link)
{
  // For "5; URL=next.html" the digits end at 1, the blank is skipped to 3, "URL=" matches there
  // and the link starts at 7. The outputs are written only on success.
  std::size_t i = 0;
  while (i < content.size() && ascii::is_digit(content[i]))
    ++i;
  long long value = 0;
  // Without digits the delay stays 0. A number too large for long long makes from_chars fail and
  // leave value unchanged, so the error must be tested as well as the limit; both cases give
  // max_refresh_delay.
  if (i > 0) {
    auto [ptr, ec] = std::from_chars(content.data(), content.data() + i, value);
    if (ec != std::errc() || value > max_refresh_delay)
      value = max_refresh_delay;
  }
  // A bare delay such as "5" has no link to report.
  if (i >= content.size() || content[i] != ';')
    return false;
  ++i;
  while (i < content.size() && ascii::is_space(content[i]))
    ++i;
  // i never exceeds the size, so the unsigned subtraction can't wrap, and the length test must
  // come first to keep the four reads in range.
  if (content.size() - i < 4 || ascii::to_lower(content[i]) != 'u' ||
      ascii::to_lower(content[i + 1]) != 'r' || ascii::to_lower(content[i + 2]) != 'l' ||
      content[i + 3] != '=')
    return false;
  i += 4;
  while (i < content.size() && ascii::is_space(content[i]))
    ++i;
  *delay = static_cast<int>(value);
  *link = content.substr(i);
  return true;
}

// Whether a robots meta content forbids following links.
bool robots_nofollow_p(std::string_view content)
{
  if (ascii::equal_nocase(content, "none"))
    return true;
  // A directive ends at a comma or blank, and the next one starts after the next comma. In
  // "noindex, nofollow" the first ends at 7, the search resumes at 8, and the blank is skipped to
  // find "nofollow" at 9. Each round moves past a comma, so the loop ends.
  constexpr std::string_view separators = ", \f\n\r\t\v";
  std::size_t i = 0;
  for (;;) {
    while (i < content.size() && ascii::is_space(content[i]))
      ++i;
    std::size_t end = content.find_first_of(separators, i);
    std::string_view directive =
        content.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (ascii::equal_nocase(directive, "nofollow"))
      return true;
    std::size_t comma = content.find(',', i);
    if (comma == std::string_view::npos)
      return false;
    i = comma + 1;
  }
}

void tag_handle_meta(int, const html_tag *tag, html_link_context &ctx)
{
  const html_attr *name = find_attr(tag, attr_id::name);
  const html_attr *http_equiv = find_attr(tag, attr_id::http_equiv);
  const html_attr *content = find_attr(tag, attr_id::content);
  // http-equiv is tested before name, so a tag with a refresh or content-type is not also read as
  // a robots tag.
  if (http_equiv && ascii::equal_nocase(http_equiv->value, "refresh")) {
    int delay = 0;
    std::string_view link;
    if (!content || !parse_refresh(content->value, &delay, &link))
      return;
    // The recorded range is the whole content value, including the delay and "URL=", not just the
    // link. from_refresh marks this and refresh_timeout keeps the delay for whoever uses the
    // range.
    if (urlpos *up = append_url(link, raw_offset(content, ctx), content->raw_size, ctx)) {
      up->from_refresh = 1;
      up->refresh_timeout = delay;
      up->expect_html = 1;
    }
  } else if (http_equiv && ascii::equal_nocase(http_equiv->value, "content-type")) {
    // A later content-type tag that names a charset replaces an earlier one. The result waits in
    // meta_charset until extract_html reads it after the scan.
    if (content)
      if (std::optional<std::string> charset = parse_charset(content->value))
        meta_charset = std::move(charset);
  } else if (name && ascii::equal_nocase(name->value, "robots") && content) {
    // Set but never cleared here, so one forbidding tag holds for the whole document. Links go on
    // being collected; the caller gets the flag.
    if (robots_nofollow_p(content->value))
      ctx.nofollow = true;
  }
}

// The raw value of a style attribute, without its quotes, as CSS.
void check_style_attr(const html_tag *tag, html_link_context &ctx)
{
  const html_attr *style = find_attr(tag, attr_id::style);
  if (!style || style->valueless)
    return;
  int offset = raw_offset(style, ctx);
  int length = style->raw_size;
  if (length > 0 && (*style->raw_start == '\'' || *style->raw_start == '"')) {
    offset += 1;
    length -= 2;
  }
  if (length > 0)
    get_urls_css(ctx, offset, length);
}

// A first test of a lower-cased tag name against the names of known_tags,
// by its first letter, length and last letter: it rules out most other
// names (a document may use thousands) before the table is asked.
struct tag_name_filter {
  // One 64-bit set per first letter. For "img", 3 * 5 + 103 (the code of "g") is 118, and 118 & 63
  // is 54, so bit 54 of bits[8] is set. Different names may share a bit, so a hit still needs the
  // table, but a known name is never ruled out.
  std::uint64_t bits[26] = {};
  static constexpr unsigned bit(std::size_t size, char last)
  {
    return static_cast<unsigned>((size * 5 + static_cast<unsigned char>(last)) & 63);
  }
  constexpr tag_name_filter()
  {
    for (const known_tag &t : known_tags) {
      std::string_view name(t.name);
      bits[name[0] - 'a'] |= std::uint64_t{1} << bit(name.size(), name.back());
    }
  }
  bool may_hold(std::string_view name) const
  {
    // Keeps the array index in range, as a document's tag names need not begin with a letter from
    // a to z.
    if (name.empty() || name[0] < 'a' || name[0] > 'z')
      return false;
    return (bits[name[0] - 'a'] >> bit(name.size(), name.back())) & 1;
  }
};
constexpr tag_name_filter known_tag_names;

// What the tag callback works with.
struct scan_state {
  html_link_context &ctx;
  // Reads interesting_tags when the state is built, so init_interesting must have run. The memo
  // lasts for one document, and the table does not change during the scan.
  html_name_memo tags{interesting_tags.get()}; // name -> known_tags row
};

void collect_tags_mapper(html_tag *tag, void *arg)
{
  auto &state = *static_cast<scan_state *>(arg);
  html_link_context &ctx = state.ctx;
  if (tag->end_tag) {
    // The scanner gives end tags no attributes, so no handler finds
    // anything in one: only the content a style element closes may.
    if (name_is(tag->name, "style") && tag->content_start &&
        tag->content_start <= tag->content_end)
      get_urls_css(ctx, static_cast<int>(tag->content_start - ctx.text),
                   static_cast<int>(tag->content_end - tag->content_start));
    return;
  }
  void *row = nullptr;
  const std::string_view name(tag->name, static_cast<std::size_t>(tag->name_size));
  // The filter comes first because it is cheaper than the memo and the table. It knows nothing of
  // the options, so an ignored tag passes it and is turned down by find.
  if (known_tag_names.may_hold(name) && state.tags.find(name, &row)) {
    const auto *known = static_cast<const known_tag *>(row);
    known->handler(known->tag_index, tag, ctx);
  }
  // Done for each start tag, known or not, which is why extract_html lets the scanner report all
  // tag names. It runs after the handler, so a style attribute written before a link attribute can
  // add links out of order; take_links sorts those.
  check_style_attr(tag, ctx);
}

file_contents_ptr read_document(const char *file, bool *unreadable)
{
  file_contents_ptr fc = kelm_read_file(file);
  // Written on success as well as failure, so the caller need not set it beforehand.
  if (unreadable)
    *unreadable = !fc;
  if (!fc) {
    logprintf(log_normal, "%s: %s\n", file, std::strerror(errno));
    return nullptr;
  }
  log_loaded(file, fc->length());
  return fc;
}

// Positions in a document are ints.
constexpr long long max_scanned_document = INT_MAX;

void set_document(html_link_context &ctx, const char *file, const char *url, const char *text,
                  long long length)
{
  // ctx only borrows the text, the URL and the file name, so all of them must outlive its use.
  // Text beyond INT_MAX bytes is left unscanned. The document's URL takes precedence over the base
  // option.
  ctx.text = text;
  ctx.size = static_cast<int>(std::min<long long>(length, max_scanned_document));
  ctx.parent_base = url ? url : opt.base ? opt.base->c_str() : nullptr;
  ctx.document_file = file;
}

} // namespace

void log_loaded(const char *file, wgint length)
{
  DEBUGP(("Loaded %s (size %s).\n", file, number_to_static_string(length)));
}

file_contents_ptr open_link_document(const char *file, const char *url, html_link_context &ctx,
                                     bool *unreadable)
{
  // The returned contents own the bytes ctx.text points to, so the caller must keep them until
  // extraction is done. On failure ctx is left as it was.
  file_contents_ptr fc = read_document(file, unreadable);
  if (!fc)
    return nullptr;
  set_document(ctx, file, url, fc->content(), fc->length());
  return fc;
}

link_list get_urls_css_file(const char *file, const char *url)
{
  html_link_context ctx;
  file_contents_ptr fc = open_link_document(file, url, ctx, nullptr);
  if (!fc)
    return nullptr;
  get_urls_css(ctx, 0, ctx.size);
  return take_links(ctx);
}

link_list get_urls_css_saved(const char *file, std::string_view contents, const char *url)
{
  const auto length = static_cast<wgint>(contents.size());
  log_loaded(file, length);
  html_link_context ctx;
  set_document(ctx, file, url, contents.data(), length);
  get_urls_css(ctx, 0, ctx.size);
  return take_links(ctx);
}

namespace {

link_list extract_html(html_link_context &ctx, bool *nofollow_out, iri *i)
{
  std::call_once(interesting_built, init_interesting);
  // Each document passes on only the charset it names itself.
  meta_charset.reset();
  int flags = scan_trim_values | (opt.strictcomments ? scan_strict_comments : 0);
  scan_state state{ctx};
  map_html_tags(ctx.text, ctx.size, collect_tags_mapper, &state, flags, nullptr,
                interesting_attributes.get());
  if (i && !i->content_charset && meta_charset)
    set_content_encoding(*i, *meta_charset);
  DEBUGP(("no-follow in %s: %d\n", ctx.document_file, ctx.nofollow ? 1 : 0));
  if (nofollow_out)
    *nofollow_out = ctx.nofollow;
  return take_links(ctx);
}

} // namespace

link_list get_urls_html(const char *file, const char *url, bool *nofollow_out, iri *i,
                        bool *unreadable)
{
  html_link_context ctx;
  file_contents_ptr fc = open_link_document(file, url, ctx, unreadable);
  if (!fc)
    return nullptr;
  return extract_html(ctx, nofollow_out, i);
}

link_list get_urls_html_saved(const char *file, std::string_view contents, const char *url,
                              bool *nofollow_out, iri *i)
{
  const auto length = static_cast<wgint>(contents.size());
  log_loaded(file, length);
  html_link_context ctx;
  set_document(ctx, file, url, contents.data(), length);
  return extract_html(ctx, nofollow_out, i);
}

link_list get_urls_html_text(const char *text, int size, const char *document_file,
                             const char *url, bool *nofollow_out, iri *i)
{
  html_link_context ctx;
  ctx.text = text;
  ctx.size = size > 0 ? size : 0;
  ctx.parent_base = url ? url : opt.base ? opt.base->c_str() : nullptr;
  ctx.document_file = document_file;
  return extract_html(ctx, nofollow_out, i);
}
