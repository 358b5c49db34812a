// url_parse on the shapes met in input lists and documents.
#include <benchmark/benchmark.h>

#include "url.h"

namespace {

// BENCHMARK_CAPTURE passes text after the state; its second argument only labels the case. The
// result lives for one round, so destroying it is timed too.
void bm_url_parse(benchmark::State &state, const char *text)
{
  for (auto _ : state) {
    auto u = url_parse(text, nullptr, true).url;
    benchmark::DoNotOptimize(u);
  }
}

BENCHMARK_CAPTURE(bm_url_parse, short_http, "http://127.0.0.1:8080/small/f0001");
// Adds a ".." segment, an escape, a query and a fragment.
BENCHMARK_CAPTURE(bm_url_parse, query_fragment,
                  "https://www.example.com/a/b/../c/index.html?x=1&y=%20z#top");
BENCHMARK_CAPTURE(bm_url_parse, user_ipv6, "ftp://user:secret@[2001:db8::1]:2121/pub/file.tar.gz");
BENCHMARK_CAPTURE(bm_url_parse, no_scheme_refused, "example.com/dir/page with space.html");

} // namespace
