// Elapsed-time measurement with the best clock the system offers (monotonic
// when available). Readings never go backwards, even when the clock does.
// The clock is chosen once per process, by the first timer of any thread;
// a timer itself belongs to one thread.
//   auto timer = ptimer_new();
//   ... double secs = ptimer_measure(timer.get());
#pragma once

#include <ctime>
#include <memory>

// Reads a clock into *now; tests inject one to step the clock back.
using ptimer_clock_fn = void (*)(struct timespec *now);

class ptimer {
public:
  // clock: null for the process clock chosen on first use.
  explicit ptimer(ptimer_clock_fn clock = nullptr);
  // Takes the base reading now; the elapsed time restarts at 0.
  void reset();
  // Seconds since the reset; never smaller than the previous measurement.
  double measure();
  // The value of the last measure(), without reading the clock.
  [[nodiscard]] double read() const { return last_reading_; }

private:
  void now(struct timespec *ts) const;

  ptimer_clock_fn clock_;
  struct timespec base_reading_ {};
  double last_reading_ = 0;
  double carried_seconds_ = 0;
};

using ptimer_ptr = std::unique_ptr<ptimer>;

// A new, reset timer (caller owns). The first call picks the clock.
[[nodiscard]] ptimer_ptr ptimer_new();
double ptimer_measure(ptimer *timer);
[[nodiscard]] double ptimer_read(const ptimer *timer);
// Resolution of the chosen clock in seconds (chooses it when not yet done).
[[nodiscard]] double ptimer_resolution();
