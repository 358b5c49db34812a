// Runs one body on several threads at once, released together, for the
// tests that hammer a shared owner (the *_concurrency_test files, run under
// ThreadSanitizer by scripts/tsan.sh).
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace thread_hammer {

inline constexpr int workers = 8;

// Calls body(i) on `count` threads, i = 0 .. count - 1; every thread waits
// until all have started, so that their calls overlap.
inline void run(const std::function<void(int)> &body, int count = workers)
{
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < count)
        std::this_thread::yield();
      body(i);
    });
  for (std::thread &t : threads)
    t.join();
}

} // namespace thread_hammer
