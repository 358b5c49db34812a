/*
 * Measures elapsed seconds as the difference between a stored base reading and the current one,
 * and keeps the results from ever decreasing between resets. Timers without a clock function of
 * their own share one system clock, picked on first need and then fixed for the process. Each
 * timer holds its own base and last reading, with no locking around them.
 */
#include "ptimer.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "kelm.h"
#include "log.h"

namespace {

// Chosen once for the process, by the first timer of any thread.
std::once_flag clock_chosen;
// Written only under the once flag; readers pass through choose_clock first, so they need no lock.
clockid_t posix_clock_id = CLOCK_REALTIME;
double posix_clock_resolution = 0.001;

// A clock that reports a resolution of 0 is taken to tick in milliseconds.
constexpr double fallback_resolution = 0.001;

void choose_clock_once()
{
  struct candidate {
    clockid_t id;
    bool needs_sysconf;
  };
  // In order of preference: the monotonic clock if sysconf confirms it, then the same clock on
  // clock_getres alone, then wall time.
  const candidate candidates[] = {
      {CLOCK_MONOTONIC, true},
      {CLOCK_MONOTONIC, false},
      {CLOCK_REALTIME, false},
  };
  for (const auto &c : candidates) {
#ifdef _SC_MONOTONIC_CLOCK
    if (c.needs_sysconf && sysconf(_SC_MONOTONIC_CLOCK) <= 0)
      continue;
#else
    if (c.needs_sysconf)
      continue;
#endif
    struct timespec res {};
    if (clock_getres(c.id, &res) == 0) {
      posix_clock_id = c.id;
      posix_clock_resolution = static_cast<double>(res.tv_sec) + res.tv_nsec / 1e9;
      if (posix_clock_resolution == 0)
        posix_clock_resolution = fallback_resolution;
      return;
    }
  }
  logprintf(log_normal, _("Cannot get REALTIME clock frequency: %s\n"), std::strerror(errno));
  posix_clock_id = CLOCK_REALTIME;
  posix_clock_resolution = fallback_resolution;
}

void choose_clock()
{
  std::call_once(clock_chosen, choose_clock_once);
}

} // namespace

ptimer::ptimer(ptimer_clock_fn clock) : clock_(clock)
{
  // Must precede reset, which already reads the chosen clock.
  if (!clock_)
    choose_clock();
  reset();
}

void ptimer::now(struct timespec *ts) const
{
  if (clock_)
    clock_(ts);
  else
    clock_gettime(posix_clock_id, ts);
}

void ptimer::reset()
{
  now(&base_reading_);
  last_reading_ = 0;
  carried_seconds_ = 0;
}

double ptimer::measure()
{
  struct timespec ts {};
  now(&ts);
  // The nanosecond difference may be negative: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
  double elapsed = carried_seconds_ + static_cast<double>(ts.tv_sec - base_reading_.tv_sec) +
                   static_cast<double>(ts.tv_nsec - base_reading_.tv_nsec) / 1e9;
  if (elapsed < last_reading_) {
    // The clock went back: restart from here, carrying what was measured.
    base_reading_ = ts;
    // After 5.0, a reading of 3.0 returns 5.0 again; two seconds later the result is 7.0.
    carried_seconds_ = last_reading_;
    elapsed = last_reading_;
  }
  last_reading_ = elapsed;
  return elapsed;
}

ptimer_ptr ptimer_new()
{
  return std::make_unique<ptimer>();
}

double ptimer_measure(ptimer *timer)
{
  return timer->measure();
}

double ptimer_read(const ptimer *timer)
{
  return timer->read();
}

double ptimer_resolution()
{
  // Makes the choice here if no timer has yet done so.
  choose_clock();
  return posix_clock_resolution;
}
