// hash_table put and get with string keys, the shape of the visited-URL set
// and the download registry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hash.h"

namespace {

std::vector<std::string> make_keys(int n)
{
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    keys.push_back("http://127.0.0.1:8080/dir/page" + std::to_string(i) + ".html");
  return keys;
}

void bm_hash_put(benchmark::State &state)
{
  const int n = static_cast<int>(state.range(0));
  auto keys = make_keys(n);
  for (auto _ : state) {
    auto table = make_string_hash_table(0); // grows as it fills
    for (auto &k : keys)
      hash_table_put(table.get(), k.c_str(), k.data());
    benchmark::DoNotOptimize(hash_table_count(table.get()));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(bm_hash_put)->Arg(100)->Arg(10000);

void bm_hash_get(benchmark::State &state)
{
  const int n = static_cast<int>(state.range(0));
  auto keys = make_keys(n);
  auto misses = make_keys(2 * n);
  auto table = make_string_hash_table(n);
  for (auto &k : keys)
    hash_table_put(table.get(), k.c_str(), k.data());
  for (auto _ : state) {
    // Half hits, half misses (the second half of misses is not stored).
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(hash_table_get(table.get(), keys[static_cast<std::size_t>(i)].c_str()));
      benchmark::DoNotOptimize(
          hash_table_get(table.get(), misses[static_cast<std::size_t>(n + i)].c_str()));
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(bm_hash_get)->Arg(100)->Arg(10000);

} // namespace
