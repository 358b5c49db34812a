// Link extraction throughput on one HTML file: the tag scanner alone (every
// tag, every attribute recorded) and the whole extraction (links resolved
// and parsed), each the median of several rounds over an exact-size copy in
// memory. The first extraction is given too: it finds the record pools
// empty, as a single run does, where later rounds find their memory mapped.
// Printed as one line of key=value figures for bench/html_links.py.
//   kelm_html_scan page.html [ROUNDS]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "html-parse.h"
#include "html-url.h"
#include "log.h"
#include "utils.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void count_attributes(html_tag *tag, void *arg)
{
  *static_cast<long *>(arg) += 1 + tag->attr_count;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelm_html_scan FILE [ROUNDS]\n");
    return 2;
  }
  int rounds = 7;
  if (argc > 2)
    std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), rounds);
  rounds = std::max(rounds, 1);
  file_contents_ptr fc = kelm_read_file(argv[1]);
  if (!fc) {
    std::perror(argv[1]);
    return 1;
  }
  const int size = static_cast<int>(fc->length());
  std::unique_ptr<char[]> text(new char[size]);
  std::memcpy(text.get(), fc->content(), static_cast<std::size_t>(size));
  log_init("/dev/null", false);

  std::vector<double> scan_times, extract_times;
  long items = 0;
  long links = 0;
  for (int r = 0; r < rounds; ++r) {
    items = 0;
    auto start = std::chrono::steady_clock::now();
    map_html_tags(text.get(), size, count_attributes, &items, scan_trim_values, nullptr, nullptr);
    scan_times.push_back(seconds_since(start));

    start = std::chrono::steady_clock::now();
    link_list list =
        get_urls_html_text(text.get(), size, argv[1], "http://bench.example/dir/", nullptr, nullptr);
    extract_times.push_back(seconds_since(start));
    links = 0;
    for (const urlpos *p = list.get(); p; p = p->next.get())
      ++links;
  }
  const double mb = size / 1e6;
  std::printf("bytes=%d tags_and_attrs=%ld links=%ld scan_s=%.6f scan_mbps=%.1f extract_s=%.6f "
              "extract_mbps=%.1f first_extract_mbps=%.1f\n",
              size, items, links, median(scan_times), mb / median(scan_times),
              median(extract_times), mb / median(extract_times), mb / extract_times.front());
  return 0;
}
