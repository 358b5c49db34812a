// Several retrievals at once: a pool of worker threads, each running one
// task (one whole retrieval) at a time, with a bound on the tasks that run
// against one host at once, and the per-host pacing of requests.
//   worker_pool pool({.workers = 8, .per_host = 2});
//   pool.submit(host_key(u), [&] { retrieve_one(text); });
//   pool.wait_all();
// Each task's log messages are collected and written whole when it ends
// (log_block), and each worker thread keeps its own connections between
// its tasks (worker-connections.h), closed when the pool ends. A worker
// keeps only the connections its last task's host left, and none while
// idle when per_host is below workers: so no more than per_host
// connections ever go to one host.
//
// After SIGINT or SIGTERM no task starts: submit refuses, queued tasks are
// dropped, and the waits wake the workers still running (with SIGURG, so
// that a poll or sleep returns) until their transfers have unwound. The
// program's own signals are taken by the main thread only.
//
// Owner: the pool is owned by whoever runs the batch (the program entry for
// the URLs of the command line and of -i lists, the crawler for its queue)
// and lives for that batch; it is thread-safe. host_pacer is the run's one
// pacing table, shared by every worker and thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct url;

// The key of the host a request goes to: "host:port".
[[nodiscard]] std::string pool_host_key(const url &u);

struct pool_limits {
  int workers = 1;  // threads, 1 to 64
  int per_host = 1; // tasks at once against one host key, 1 to workers
  // Tasks accepted but not started before submit waits: the source of the
  // tasks (a URL list) is read no faster than it is consumed.
  std::size_t max_pending = 0; // 0: twice the workers
};

class worker_pool {
public:
  explicit worker_pool(pool_limits limits);
  ~worker_pool(); // waits for every task, then joins the threads
  worker_pool(const worker_pool &) = delete;
  worker_pool &operator=(const worker_pool &) = delete;

  // Queues task for host_key and returns once it is accepted (it waits
  // while max_pending tasks are queued and not started). Tasks start in the
  // order they were submitted, except that a task whose host is at its
  // bound lets later tasks for other hosts pass it. False, with the task
  // not queued, once the run was interrupted.
  bool submit(std::string host_key, std::function<void()> task);

  // Waits until every submitted task has ended.
  void wait_all();

  // Waits until some task has ended since the previous call (at once when
  // one has), so that a caller feeding the pool from results (a crawl) can
  // look again; none is missed between a look and the call. Returns false
  // when nothing is queued or running.
  bool wait_some();

  [[nodiscard]] int workers() const { return limits_.workers; }

private:
  struct pending_task {
    std::string host;
    std::function<void()> run;
  };

  void work(const std::stop_token &stop);
  // Waits under lock until ready() or an interrupt of the run.
  template <typename Ready> void wait_unless_interrupted(std::unique_lock<std::mutex> &lock, Ready ready);
  // Drops the queue and waits for the running tasks, waking them.
  void end_after_interrupt(std::unique_lock<std::mutex> &lock);
  // The first queued task whose host is below its bound, taken out of the
  // queue and counted as running; false when there is none.
  bool take_runnable(pending_task &out);

  pool_limits limits_;
  std::mutex mutex_;
  std::condition_variable_any wake_workers_;
  std::condition_variable_any wake_submitters_;
  std::deque<pending_task> queue_;
  std::unordered_map<std::string, int> running_per_host_;
  int running_ = 0;
  unsigned long ended_ = 0;      // tasks ended since the pool began
  unsigned long ended_seen_ = 0; // ended_ when wait_some last returned
  std::vector<std::jthread> threads_;
};

// When each host may next be asked something. Before a request, a worker
// takes its turn: the call returns at once when the host's pause has passed
// (or it has none), else it sleeps for what is left, and the pause is
// counted from the moment the turn is taken, so two workers never ask one
// host closer together than the pause.
class host_pacer {
public:
  // Waits for host_key's turn with pause seconds between turns.
  void take_turn(const std::string &host_key, double pause);
  // Notes that host_key was asked something now, without waiting; a turn
  // reserved later than now stays the host's last.
  void note(const std::string &host_key);
  // Whether the calling thread's last take_turn was for host_key and has
  // not been claimed yet; claims it either way. A caller that takes a
  // host's turn before it retrieves (the crawler) so spares the retrieval
  // a second turn: its first request claims the one taken.
  [[nodiscard]] bool claim_turn_taken(const std::string &host_key);
  // Forgets the calling thread's unclaimed turn (a task starts afresh).
  static void forget_turn_taken();
  // Seconds since host_key's last turn, or a negative value if none.
  [[nodiscard]] double since_last(const std::string &host_key);

private:
  std::mutex mutex_;
  std::unordered_map<std::string, double> last_; // seconds of the monotonic clock
};

// The run's pacing table.
[[nodiscard]] host_pacer &run_pacer();
