// Link lists from HTML documents and URL lists.
#include "html-url.h"

#include <gtest/gtest.h>

namespace {

// A list as long as a large page's links is freed without recursing once per
// element (the default stack would not hold a million frames).
TEST(urlpos_list, long_list_is_freed_iteratively)
{
  std::unique_ptr<urlpos> head;
  for (int n = 0; n < 1000000; ++n) {
    auto p = std::make_unique<urlpos>();
    p->pos = n;
    p->next = std::move(head);
    head = std::move(p);
  }
  EXPECT_EQ(head->pos, 999999);
  free_urlpos(std::move(head));
  EXPECT_EQ(head, nullptr);
}

} // namespace
