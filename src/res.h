// Robots exclusion. For now the one piece the spider report needs: telling
// a site's robots file URL apart from other URLs.
#pragma once

#include <string_view>

// Whether url is its site's robots file ("/robots.txt" merged with url).
[[nodiscard]] bool is_robots_txt_url(std::string_view url);
