// Prints the (tag, attribute, value) of every link an HTML file yields
// through link extraction, for the pairs an independent parser is compared
// on: a href, img src, link href, script src, iframe src, form action. One
// line per link, in document order: tag TAB attribute TAB value, the value
// with bytes below 0x21, "%" and bytes above 0x7E written as %XX.
//   html_link_pairs page.html
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "html-parse.h"
#include "html-url.h"
#include "utils.h"

namespace {

bool compared_pair(std::string_view tag, std::string_view attr)
{
  return (tag == "a" && attr == "href") || (tag == "img" && attr == "src") ||
         (tag == "link" && attr == "href") || (tag == "script" && attr == "src") ||
         (tag == "iframe" && attr == "src") || (tag == "form" && attr == "action");
}

bool srcset_pair(std::string_view tag, std::string_view attr)
{
  return (tag == "img" || tag == "source") && attr == "srcset";
}

struct state {
  const char *text;
  std::set<int> link_positions;
  std::map<int, int> srcset_links; // position -> size of each candidate URL
};

void print_escaped(const char *s)
{
  for (; *s; ++s) {
    auto c = static_cast<unsigned char>(*s);
    if (c < 0x21 || c > 0x7e || c == '%')
      std::printf("%%%02X", c);
    else
      std::putchar(c);
  }
}

void on_tag(html_tag *tag, void *arg)
{
  auto &st = *static_cast<state *>(arg);
  for (int i = 0; i < tag->attr_count; ++i) {
    const html_attr &a = tag->attrs[i];
    if (srcset_pair(tag->name, a.name)) {
      // Each candidate found inside the raw value, as its decoded text.
      const int from = static_cast<int>(a.raw_start - st.text);
      for (auto it = st.srcset_links.lower_bound(from);
           it != st.srcset_links.end() && it->first < from + a.raw_size; ++it) {
        std::printf("%s\t%s\t", tag->name, a.name);
        print_escaped(html_decode_entities({st.text + it->first, static_cast<std::size_t>(it->second)}).c_str());
        std::putchar('\n');
      }
      continue;
    }
    if (!compared_pair(tag->name, a.name) ||
        !st.link_positions.count(static_cast<int>(a.raw_start - st.text)))
      continue;
    std::printf("%s\t%s\t", tag->name, a.name);
    print_escaped(a.value);
    std::putchar('\n');
  }
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: html_link_pairs FILE\n");
    return 2;
  }
  file_contents_ptr fc = kelm_read_file(argv[1]);
  if (!fc) {
    std::perror(argv[1]);
    return 1;
  }
  const int size = static_cast<int>(fc->length());
  // The links link extraction keeps (resolved against a base, so that none
  // is dropped for being relative) ...
  link_list links =
      get_urls_html_text(fc->content(), size, argv[1], "http://h.example/d/", nullptr, nullptr);
  state st{fc->content(), {}, {}};
  for (const urlpos *p = links.get(); p; p = p->next.get()) {
    if (p->from_srcset)
      st.srcset_links[p->pos] = p->size;
    else
      st.link_positions.insert(p->pos);
  }
  // ... named by the tag and attribute they were found in, with the value
  // the extraction resolved.
  map_html_tags(fc->content(), size, on_tag, &st, scan_trim_values, nullptr, nullptr);
  return 0;
}
