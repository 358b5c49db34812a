// Link extraction from HTML documents and URL lists.
#include "html-url.h"

#include <utility>

urlpos::~urlpos()
{
  std::unique_ptr<urlpos> rest = std::move(next);
  while (rest)
    rest = std::move(rest->next);
}

void free_urlpos(std::unique_ptr<urlpos> list)
{
  list.reset();
}
