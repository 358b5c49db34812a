// The command line's and the input lists' URLs, in order or on a pool.
#include "batch.h"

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
    pool_->wait_all();
    if (!interrupt_requested_p())
      job();
    return;
  }
  std::string key = local_name_key(u);
  wait_for_name(key);
  {
    std::lock_guard lock(names_mutex_);
    ++names_in_flight_[key];
  }
  const bool queued = pool_->submit(pool_host_key(u), [this, key, job = std::move(job)] {
    job();
    std::lock_guard lock(names_mutex_);
    if (--names_in_flight_[key] == 0)
      names_in_flight_.erase(key);
  });
  if (!queued) {
    std::lock_guard lock(names_mutex_);
    if (--names_in_flight_[key] == 0)
      names_in_flight_.erase(key);
  }
}

void url_batch::wait_for_name(const std::string &key)
{
  for (;;) {
    {
      std::lock_guard lock(names_mutex_);
      if (!names_in_flight_.contains(key))
        return;
    }
    // A task that ends removes its key before the pool counts it ended.
    if (!pool_->wait_some() || interrupt_requested_p())
      return;
  }
}

void url_batch::finish()
{
  if (pool_)
    pool_->wait_all();
}
