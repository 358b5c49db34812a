/*
 * Drives a timer with a clock whose readings are written out in the test, so elapsed times can be
 * checked without waiting. A test loads readings_ms, sets next_reading to zero and builds a
 * ptimer, which takes the first reading; each measurement then takes one more. The last test uses
 * the process's own clock and can check only bounds and order.
 */
#include "ptimer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// A scripted clock: each reading returns the next value (in milliseconds).
std::vector<long> readings_ms;
std::size_t next_reading = 0;

void scripted_clock(struct timespec *now)
{
  // at() throws once the script runs out, so an extra clock call fails the test.
  long ms = readings_ms.at(next_reading++);
  now->tv_sec = ms / 1000;
  now->tv_nsec = (ms % 1000) * 1000000L;
}

TEST(ptimer, readings_never_go_backwards)
{
  struct {
    const char *name;
    std::vector<long> clock_ms; // the first is taken by the reset
    // In step_back_repeats_value the fall to 100500 repeats 1.5 and becomes the new base, so
    // 101000 gives 1.5 + 0.5 = 2.0. In nanosecond_borrow the nanosecond parts alone differ by a
    // negative amount.
    std::vector<double> measured;
  } const cases[] = {
      {"steady", {100000, 101500, 103000}, {1.5, 3.0}},
      {"step_back_repeats_value", {100000, 101500, 100500, 101000, 103000}, {1.5, 1.5, 2.0, 4.0}},
      {"large_step_back", {5000000, 5002000, 1000, 1000, 1250}, {2.0, 2.0, 2.0, 2.25}},
      {"nanosecond_borrow", {100999, 101001}, {0.002}},
  };
  for (const auto &c : cases) {
    readings_ms = c.clock_ms;
    next_reading = 0;
    ptimer timer(scripted_clock);
    EXPECT_EQ(timer.read(), 0.0) << c.name;
    double previous = 0;
    for (std::size_t i = 0; i < c.measured.size(); ++i) {
      double value = timer.measure();
      EXPECT_NEAR(value, c.measured[i], 1e-9) << c.name << " #" << i;
      EXPECT_GE(value, previous) << c.name << " #" << i;
      EXPECT_EQ(timer.read(), value) << c.name;
      previous = value;
    }
  }
}

TEST(ptimer, reset_starts_again)
{
  // Taken in order by the constructor, two measurements, the reset and the last measurement: 1500
  // - 1000 ms gives 0.5.
  readings_ms = {0, 4000, 1000, 1000, 1500};
  next_reading = 0;
  ptimer timer(scripted_clock);
  EXPECT_NEAR(timer.measure(), 4.0, 1e-9);
  EXPECT_NEAR(timer.measure(), 4.0, 1e-9); // clock went back by 3 s
  timer.reset();                           // forgets what was carried
  EXPECT_EQ(timer.read(), 0.0);
  EXPECT_NEAR(timer.measure(), 0.5, 1e-9);
}

TEST(ptimer, process_clock)
{
  ptimer_ptr timer = ptimer_new();
  EXPECT_EQ(ptimer_read(timer.get()), 0.0);
  double first = ptimer_measure(timer.get());
  EXPECT_GE(first, 0.0);
  EXPECT_GE(ptimer_measure(timer.get()), first);
  EXPECT_EQ(ptimer_read(timer.get()), timer->read());
  timer->reset();
  EXPECT_EQ(ptimer_read(timer.get()), 0.0);
  double resolution = ptimer_resolution();
  EXPECT_GT(resolution, 0.0);
  EXPECT_LE(resolution, 0.001);
}

} // namespace
