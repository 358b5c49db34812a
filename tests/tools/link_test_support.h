// Link lists written out for comparison in tests: one line per link,
//   URL pos:size flag flag ...
// with the flags named as in the record. Every link's range must lie in the
// document (checked here, since conversion writes at those bytes).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html-url.h"
#include "url.h"

namespace link_test {

inline std::vector<std::string> describe(const urlpos *list, std::size_t document_size)
{
  std::vector<std::string> out;
  int last_pos = -1;
  for (const urlpos *p = list; p; p = p->next.get()) {
    EXPECT_GE(p->pos, 0);
    EXPECT_GE(p->size, 0);
    EXPECT_LE(static_cast<std::size_t>(p->pos) + static_cast<std::size_t>(p->size), document_size);
    EXPECT_GE(p->pos, last_pos) << "not ordered by position";
    last_pos = p->pos;
    const std::string text = p->url();
    const std::unique_ptr<url> u = url_parse(text, nullptr, false).url;
    EXPECT_TRUE(u) << text;
    std::string line = (u ? url_string(*u, url_auth_show) : text) + " " +
                       std::to_string(p->pos) + ":" +
                       std::to_string(p->size);
    const std::pair<bool, const char *> flags[] = {
        {p->convert_only, "convert_only"}, {p->was_relative, "was_relative"},
        {p->had_scheme, "had_scheme"},     {p->from_base, "from_base"},
        {p->requisite, "requisite"},       {p->from_css, "from_css"},
        {p->expect_html, "expect_html"},   {p->expect_css, "expect_css"},
        {p->from_refresh, "from_refresh"}, {p->from_srcset, "from_srcset"},
    };
    for (const auto &[set, name] : flags)
      if (set)
        line += std::string(" ") + name;
    if (p->from_refresh)
      line += " " + std::to_string(p->refresh_timeout);
    out.push_back(line);
  }
  return out;
}

} // namespace link_test
