#include "res.h"

#include <string>

#include "url.h"

bool is_robots_txt_url(std::string_view url)
{
  const std::string robots = uri_merge(url, "/robots.txt");
  return are_urls_equal(url, robots);
}
