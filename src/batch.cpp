// The command line's and the input lists' URLs, in order or on a pool.
#include "batch.h"

#include <unordered_set>

#include "init.h"
#include "log.h"
#include "parallel.h"
#include "runstate.h"
#include "url.h"
#include "utils.h"

// The part of a URL that decides its local name, as far as the URL alone
// tells: the leaf (file and query), with the host and directories where
// they become directories. Conservative: two URLs that might share a local
// file get one key.
std::string local_name_key(const url &u)
{
  std::string key;
  if (opt.dirstruct && opt.addhostdir)
    key += pool_host_key(u);
  key += '/';
  if (opt.dirstruct && opt.cutdirs == 0)
    key += u.dir;
  key += '/';
  key += u.file;
  if (u.query) {
    key += '?';
    key += *u.query;
  }
  return key;
}

namespace {

// Said once per run, at the first batch that would have run in parallel.
void tell_sequential_once(const char *reason)
{
  static bool told = false;
  if (told)
    return;
  told = true;
  logprintf(log_detail, _("Retrieving one URL at a time: %s.\n"), reason);
}

} // namespace

const char *sequential_reason()
{
  if (opt.outputdocument)
    return _("-O writes every document into one file");
  if (current_run().body_spool)
    return _("the request body read from standard input is sent from one copy");
  return nullptr;
}

bool parallel_run_p() { return opt.parallel > 1 && !sequential_reason(); }

url_batch::url_batch()
{
  if (opt.parallel <= 1)
    return;
  if (const char *reason = sequential_reason()) {
    tell_sequential_once(reason);
    return;
  }
  pool_ = std::make_unique<worker_pool>(
      pool_limits{.workers = opt.parallel, .per_host = opt.parallelperhost});
}

url_batch::~url_batch() { finish(); }

void url_batch::run(const url &u, bool on_this_thread, std::function<void()> job)
{
  if (interrupt_requested_p())
    return;
  if (!pool_) {
    job();
    return;
  }
  if (on_this_thread) {
    finish();
    if (!interrupt_requested_p())
      job();
    return;
  }
  deferred_job next{local_name_key(u), pool_host_key(u), std::move(job)};
  if (deferred_.empty() && !name_in_flight(next.name)) {
    submit(std::move(next));
    return;
  }
  // Jobs held back for their names are bounded like the pool's queue.
  while (deferred_.size() >= max_deferred && !interrupt_requested_p()) {
    if (!pool_->wait_some())
      break;
    submit_free_names();
  }
  deferred_.push_back(std::move(next));
  submit_free_names();
}

bool url_batch::name_in_flight(const std::string &key)
{
  std::lock_guard lock(names_mutex_);
  return names_in_flight_.contains(key);
}

void url_batch::submit_free_names()
{
  // In the order they came; a job behind another of its name stays behind.
  std::unordered_set<std::string> held;
  for (auto it = deferred_.begin(); it != deferred_.end() && !interrupt_requested_p();) {
    if (held.contains(it->name) || name_in_flight(it->name)) {
      held.insert(it->name);
      ++it;
      continue;
    }
    deferred_job next = std::move(*it);
    it = deferred_.erase(it);
    held.insert(next.name);
    submit(std::move(next));
  }
}

void url_batch::submit(deferred_job job)
{
  {
    std::lock_guard lock(names_mutex_);
    ++names_in_flight_[job.name];
  }
  auto name_done = [this, key = job.name] {
    std::lock_guard lock(names_mutex_);
    if (--names_in_flight_[key] == 0)
      names_in_flight_.erase(key);
  };
  // The name is free again before the pool counts the task ended, so that
  // a wait_some that returns sees it free.
  if (!pool_->submit(std::move(job.host), [run = std::move(job.run), name_done] {
        run();
        name_done();
      }))
    name_done();
}

void url_batch::finish()
{
  if (!pool_)
    return;
  while (!deferred_.empty() && !interrupt_requested_p()) {
    submit_free_names();
    if (!deferred_.empty() && !pool_->wait_some())
      break;
  }
  pool_->wait_all();
}
