#include "parallel.h"

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "utils.h"

namespace {

TEST(WorkerPool, EveryTaskRunsOnceWithinTheBounds)
{
  struct row {
    int workers;
    int per_host;
    int hosts;
  };
  for (const row r : {row{1, 1, 1}, row{4, 1, 2}, row{8, 2, 3}, row{8, 8, 1}}) {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::mutex m;
    std::vector<int> per_host(r.hosts, 0);
    std::vector<int> host_peak(r.hosts, 0);
    std::multiset<int> ran;
    {
      worker_pool pool({.workers = r.workers, .per_host = r.per_host});
      for (int i = 0; i < 200; ++i) {
        const int host = i % r.hosts;
        pool.submit("h" + std::to_string(host), [&, i, host] {
          {
            std::lock_guard lock(m);
            host_peak[host] = std::max(host_peak[host], ++per_host[host]);
            ran.insert(i);
          }
          peak = std::max(peak.load(), ++running);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --running;
          std::lock_guard lock(m);
          --per_host[host];
        });
      }
      pool.wait_all();
      EXPECT_EQ(running.load(), 0);
    }
    EXPECT_EQ(ran.size(), 200u);
    for (int i = 0; i < 200; ++i)
      EXPECT_EQ(ran.count(i), 1u) << i;
    EXPECT_LE(peak.load(), r.workers);
    for (int h = 0; h < r.hosts; ++h)
      EXPECT_LE(host_peak[h], r.per_host) << "host " << h;
  }
}

TEST(WorkerPool, HostAtItsBoundLetsOtherHostsPass)
{
  worker_pool pool({.workers = 2, .per_host = 1});
  std::atomic<bool> release{false};
  std::atomic<bool> other_ran{false};
  pool.submit("slow", [&] {
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  pool.submit("slow", [] {});
  pool.submit("fast", [&] { other_ran = true; });
  while (!other_ran)
    ASSERT_TRUE(pool.wait_some());
  release = true;
  pool.wait_all();
  EXPECT_FALSE(pool.wait_some());
}

TEST(WorkerPool, AfterAnInterruptNothingStartsAndSleepersAreWoken)
{
  std::atomic<int> started{0};
  std::atomic<int> queued_ran{0};
  {
    worker_pool pool({.workers = 2, .per_host = 2});
    for (int i = 0; i < 2; ++i)
      pool.submit("h", [&] {
        ++started;
        xsleep(60); // returns early only when woken after the interrupt
      });
    for (int i = 0; i < 3; ++i)
      pool.submit("h", [&] { ++queued_ran; });
    while (started < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    interrupt_request(SIGINT);
    const auto before = std::chrono::steady_clock::now();
    pool.wait_all();
    // Far below the sleeps: the workers were woken, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_FALSE(pool.submit("h", [&] { ++queued_ran; }));
  }
  interrupt_request(0);
  EXPECT_EQ(queued_ran.load(), 0);
}

TEST(HostPacer, ATurnTakenBeforeARetrievalIsClaimedOnceByItsHost)
{
  host_pacer pacer;
  pacer.take_turn("a:80", 0);
  EXPECT_FALSE(pacer.claim_turn_taken("b:80")); // another host's request: no
  pacer.take_turn("a:80", 0);
  EXPECT_TRUE(pacer.claim_turn_taken("a:80"));
  EXPECT_FALSE(pacer.claim_turn_taken("a:80")); // claimed once
  pacer.take_turn("a:80", 0);
  host_pacer::forget_turn_taken();
  EXPECT_FALSE(pacer.claim_turn_taken("a:80"));
  // Another thread's turn is not this thread's.
  std::thread([&] { pacer.take_turn("a:80", 0); }).join();
  EXPECT_FALSE(pacer.claim_turn_taken("a:80"));
}

TEST(HostPacer, TurnsOfOneHostKeepThePause)
{
  host_pacer pacer;
  EXPECT_LT(pacer.since_last("a:80"), 0);
  std::vector<std::jthread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { pacer.take_turn("a:80", 0.02); });
  threads.clear();
  // Four turns with three pauses between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  pacer.take_turn("b:80", 5); // another host's first turn does not wait
  EXPECT_GE(pacer.since_last("b:80"), 0);
}

TEST(HostPacer, ANoteDoesNotMoveATurnReservedAheadBack)
{
  host_pacer pacer;
  const auto start = std::chrono::steady_clock::now();
  pacer.take_turn("h:80", 0.2); // now
  // The second turn is reserved 0.2 s ahead; while its worker sleeps, a
  // retry elsewhere notes a request to the host.
  std::jthread reserved([&] { pacer.take_turn("h:80", 0.2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pacer.note("h:80");
  reserved.join();
  pacer.take_turn("h:80", 0.2);
  // The third turn keeps the pause after the reserved one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

} // namespace
