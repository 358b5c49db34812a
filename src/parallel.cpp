// The worker pool and the per-host pacing table.
#include "parallel.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <utility>

#include <pthread.h>

#include "log.h"
#include "url.h"
#include "utils.h"
#include "worker-connections.h"

namespace {

// How often a waiting thread looks whether SIGINT or SIGTERM came, and, once
// one did, how often the workers still running are woken to notice it.
constexpr auto interrupt_poll = std::chrono::milliseconds(100);

// The signal that wakes a worker out of a blocking call (poll, a sleep) so
// that it sees the interrupt. Ignored by default, so one sent from outside
// changes nothing either.
constexpr int wake_signal = SIGURG;

extern "C" void wake_signal_handler(int) {}

// The host of the calling thread's last turn, until a request claims it.
thread_local std::string turn_taken;

// Without SA_RESTART: the call the worker waits in returns EINTR.
void install_wake_handler()
{
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = wake_signal_handler;
    sigemptyset(&action.sa_mask);
    sigaction(wake_signal, &action, nullptr);
  });
}

// The signals the program's handlers take (interrupt, log redirection,
// window size) go to the main thread only; a worker takes just the wake.
void mask_worker_signals()
{
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGWINCH})
    sigaddset(&set, sig);
  pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

double monotonic_seconds()
{
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string pool_host_key(const url &u)
{
  return u.host + ":" + std::to_string(u.port);
}

worker_pool::worker_pool(pool_limits limits) : limits_(limits)
{
  limits_.workers = std::max(1, limits_.workers);
  limits_.per_host = std::clamp(limits_.per_host, 1, limits_.workers);
  if (limits_.max_pending == 0)
    limits_.max_pending = 2 * static_cast<std::size_t>(limits_.workers);
  install_wake_handler();
  threads_.reserve(limits_.workers);
  // Every signal is held while the threads start, so that none reaches one
  // before it has set its own mask.
  signals_held held;
  for (int i = 0; i < limits_.workers; ++i)
    threads_.emplace_back([this](const std::stop_token &stop) {
      mask_worker_signals();
      work(stop);
    });
}

worker_pool::~worker_pool()
{
  wait_all();
  for (std::jthread &t : threads_)
    t.request_stop();
  wake_workers_.notify_all();
  threads_.clear(); // joins
}

bool worker_pool::submit(std::string host_key, std::function<void()> task)
{
  std::unique_lock lock(mutex_);
  wait_unless_interrupted(lock, [&] { return queue_.size() < limits_.max_pending; });
  if (interrupt_requested_p())
    return false;
  queue_.push_back({std::move(host_key), std::move(task)});
  wake_workers_.notify_all();
  return true;
}

void worker_pool::wait_all()
{
  std::unique_lock lock(mutex_);
  wait_unless_interrupted(lock, [&] { return queue_.empty() && running_ == 0; });
  if (interrupt_requested_p())
    end_after_interrupt(lock);
}

bool worker_pool::wait_some()
{
  std::unique_lock lock(mutex_);
  if (queue_.empty() && running_ == 0)
    return false;
  // Counted from the last call, not this one: a task that ended between
  // the caller's look and this call still counts.
  wait_unless_interrupted(lock, [&] { return ended_ != ended_seen_; });
  ended_seen_ = ended_;
  if (interrupt_requested_p())
    end_after_interrupt(lock);
  return true;
}

template <typename Ready>
void worker_pool::wait_unless_interrupted(std::unique_lock<std::mutex> &lock, Ready ready)
{
  // The signal handler cannot notify a condition: look at the flag between
  // slices of the wait.
  while (!ready() && !interrupt_requested_p())
    wake_submitters_.wait_for(lock, interrupt_poll);
}

void worker_pool::end_after_interrupt(std::unique_lock<std::mutex> &lock)
{
  // No task starts after the signal; the ones running unwind as their
  // transfers notice it, woken from whatever they wait in.
  ended_ += queue_.size();
  queue_.clear();
  while (running_ > 0) {
    for (std::jthread &t : threads_)
      pthread_kill(t.native_handle(), wake_signal);
    wake_submitters_.wait_for(lock, interrupt_poll);
  }
}

bool worker_pool::take_runnable(pending_task &out)
{
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    int &busy = running_per_host_[it->host];
    if (busy >= limits_.per_host)
      continue;
    ++busy;
    ++running_;
    out = std::move(*it);
    queue_.erase(it);
    return true;
  }
  return false;
}

void worker_pool::work(const std::stop_token &stop)
{
  worker_connections &mine = current_connections();
  std::unique_lock lock(mutex_);
  for (;;) {
    pending_task task;
    if (!take_runnable(task)) {
      // An idle worker's kept connection would count against its host's
      // bound while others run that host's tasks.
      if (limits_.per_host < limits_.workers && !mine.task_host.empty()) {
        lock.unlock();
        mine.close_all();
        lock.lock();
        continue;
      }
      if (!wake_workers_.wait(lock, stop, [&] { return take_runnable(task); }))
        return;
    }
    // A place in the queue is free for the submitter.
    wake_submitters_.notify_all();
    lock.unlock();
    // A connection kept for another host is of no use to this task.
    if (mine.task_host != task.host) {
      mine.close_all();
      mine.task_host = task.host;
    }
    if (!interrupt_requested_p()) {
      host_pacer::forget_turn_taken();
      // The task's messages are written whole when it ends.
      log_block block;
      task.run();
    }
    lock.lock();
    if (--running_per_host_[task.host] == 0)
      running_per_host_.erase(task.host);
    --running_;
    ++ended_;
    wake_submitters_.notify_all();
    // A task held back by its host's bound may run now.
    wake_workers_.notify_all();
  }
}

void host_pacer::take_turn(const std::string &host_key, double pause)
{
  double wait = 0;
  {
    std::lock_guard lock(mutex_);
    const double now = monotonic_seconds();
    auto found = last_.find(host_key);
    double turn = now;
    if (found != last_.end() && pause > 0)
      turn = std::max(now, found->second + pause);
    last_[host_key] = turn;
    wait = turn - now;
  }
  turn_taken = host_key;
  if (wait > 0)
    xsleep(wait);
}

bool host_pacer::claim_turn_taken(const std::string &host_key)
{
  const bool taken = !turn_taken.empty() && turn_taken == host_key;
  turn_taken.clear();
  return taken;
}

void host_pacer::forget_turn_taken() { turn_taken.clear(); }

void host_pacer::note(const std::string &host_key)
{
  std::lock_guard lock(mutex_);
  // A turn another worker reserved ahead stays the host's last.
  double &last = last_.try_emplace(host_key, 0.0).first->second;
  last = std::max(last, monotonic_seconds());
}

double host_pacer::since_last(const std::string &host_key)
{
  std::lock_guard lock(mutex_);
  auto found = last_.find(host_key);
  return found == last_.end() ? -1 : monotonic_seconds() - found->second;
}

host_pacer &run_pacer()
{
  static host_pacer pacer;
  return pacer;
}
