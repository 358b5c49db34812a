/*
 * Keeps the run's totals behind one mutex, which each counter function takes for itself, and
 * beside them a lock-free byte count per thread.
 */
#include "runstate.h"

namespace {

thread_local wgint bytes_of_this_thread = 0;

} // namespace

wgint downloaded_bytes_of_this_thread()
{
  return bytes_of_this_thread;
}

void run_state::count_document(wgint bytes_read)
{
  bytes_of_this_thread += bytes_read;
  std::lock_guard lock(mutex_);
  ++counters_.numurls;
  counters_.total_downloaded_bytes += bytes_read;
}

void run_state::add_download_time(double seconds)
{
  std::lock_guard lock(mutex_);
  counters_.total_download_time += seconds;
}

wgint run_state::downloaded_bytes() const
{
  std::lock_guard lock(mutex_);
  return counters_.total_downloaded_bytes;
}

run_counters run_state::counters() const
{
  std::lock_guard lock(mutex_);
  return counters_;
}

void run_state::set_counters(const run_counters &counters)
{
  std::lock_guard lock(mutex_);
  counters_ = counters;
}

void run_state::reset()
{
  // Takes the lock itself, so it must not be called with mutex_ held. The fields below are written
  // without it.
  set_counters({});
  output_stream = nullptr;
  output_stream_regular = false;
  body_spool = nullptr;
}
