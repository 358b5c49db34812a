// The worker pool and the per-host pacing table.
#include "parallel.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "url.h"
#include "utils.h"

namespace {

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
  threads_.reserve(limits_.workers);
  for (int i = 0; i < limits_.workers; ++i)
    threads_.emplace_back([this](const std::stop_token &stop) { work(stop); });
}

worker_pool::~worker_pool()
{
  wait_all();
  for (std::jthread &t : threads_)
    t.request_stop();
  wake_workers_.notify_all();
  threads_.clear(); // joins
}

void worker_pool::submit(std::string host_key, std::function<void()> task)
{
  std::unique_lock lock(mutex_);
  wake_submitters_.wait(lock, [&] { return queue_.size() < limits_.max_pending; });
  queue_.push_back({std::move(host_key), std::move(task)});
  wake_workers_.notify_all();
}

void worker_pool::wait_all()
{
  std::unique_lock lock(mutex_);
  wake_submitters_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

bool worker_pool::wait_some()
{
  std::unique_lock lock(mutex_);
  if (queue_.empty() && running_ == 0)
    return false;
  const unsigned long seen = ended_;
  wake_submitters_.wait(lock, [&] { return ended_ != seen; });
  return true;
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
  std::unique_lock lock(mutex_);
  for (;;) {
    pending_task task;
    if (!wake_workers_.wait(lock, stop, [&] { return take_runnable(task); }))
      return;
    // A place in the queue is free for the submitter.
    wake_submitters_.notify_all();
    lock.unlock();
    task.run();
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
  if (wait > 0)
    xsleep(wait);
}

void host_pacer::note(const std::string &host_key)
{
  std::lock_guard lock(mutex_);
  last_[host_key] = monotonic_seconds();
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
