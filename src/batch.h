// The URLs of the command line and of -i lists: retrieved one after another
// as they come, or with the parallel setting above 1 side by side on a
// worker pool, at most parallelperhost at once against one host:port.
//   url_batch batch;
//   batch.run(*u, crawled_p(u), [=] { retrieve(...); });
//   batch.finish();
// A job that runs on the calling thread (a crawl, parallel inside) starts
// once every job before it has ended, so that it sees what they left. Two
// URLs that would be saved under one local name run in their order, one
// after the other: the second finds the first's file as it would one at a
// time (-nc, numbered names, backups); it waits aside while jobs of other
// names go on.
// Owner: whoever runs the URLs (the program entry, the input-file loop);
// run and finish are called from that one thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class worker_pool;
struct url;

class url_batch {
public:
  url_batch();
  ~url_batch(); // finish()
  url_batch(const url_batch &) = delete;
  url_batch &operator=(const url_batch &) = delete;

  // Runs job for u: at once on the calling thread when one at a time or
  // on_this_thread, else on the pool (returns once it is accepted). After
  // SIGINT or SIGTERM the job does not run.
  void run(const url &u, bool on_this_thread, std::function<void()> job);
  // Waits until every job has ended.
  void finish();
  // Whether jobs run on a pool.
  [[nodiscard]] bool parallel() const { return pool_ != nullptr; }

private:
  struct deferred_job {
    std::string name; // local_name_key
    std::string host; // pool_host_key
    std::function<void()> run;
  };
  // Jobs waiting aside for their local names, at most this many.
  static constexpr std::size_t max_deferred = 1024;

  [[nodiscard]] bool name_in_flight(const std::string &key);
  // Hands the pool the first waiting job of every name not in flight.
  void submit_free_names();
  void submit(deferred_job job);

  std::unique_ptr<worker_pool> pool_;
  // In the order the jobs came.
  std::deque<deferred_job> deferred_;
  std::mutex names_mutex_; // names_in_flight_ is updated by the workers
  std::unordered_map<std::string, int> names_in_flight_;
};

// Whether the run's URLs go side by side: the parallel setting is above 1
// and nothing forces one at a time.
[[nodiscard]] bool parallel_run_p();

// The part of u that decides its local name, as far as the URL alone tells
// (conservative: two URLs that might share a local file get one key).
[[nodiscard]] std::string local_name_key(const url &u);

// Why the run's URLs are retrieved one at a time whatever the parallel
// setting says, or null when nothing forces it.
[[nodiscard]] const char *sequential_reason();
