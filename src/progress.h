// Download progress display: the dot display and the bar, behind one
// interface driven by the body reader.
//   auto p = progress_create(name, restart_offset, expected_total);
//   progress_update(p.get(), bytes_read, elapsed); ...
//   progress_finish(std::move(p), elapsed);
#pragma once

#include <memory>
#include <string>

#include "kelm.h"

// State of one display; created by progress_create, ended by progress_finish.
class progress_state {
public:
  virtual ~progress_state() = default;
};
using progress_ptr = std::unique_ptr<progress_state>;

// Selects the implementation named before ":" (null: "bar") and passes the
// text after ":" to it as parameters. The name must have been validated.
void set_progress_implementation(const char *text);

// The dot display's geometry: bytes per dot, dots per cluster, dots per row.
struct progress_dot_style {
  wgint bytes;
  int spacing;
  int per_line;
};
// The geometry in use: the style the last "dot:STYLE" (or the dotstyle
// setting) chose, else the dotbytes, dotspacing and dotsinline settings.
[[nodiscard]] progress_dot_style progress_dot_geometry();

// With on, while URLs go side by side, the bar display becomes one line
// for the run (files done, in flight, bytes, rate) instead of a bar per
// file; off ends that line with its last image. The dot display is kept
// per file either way.
void progress_use_run_line(bool on);

// Signal-safe: the next display switches to its non-interactive form.
void progress_schedule_redirect();

// Starts a display for file_name (shown to the user), with initial bytes
// already present and total expected (0 or less when unknown).
[[nodiscard]] progress_ptr progress_create(const char *file_name, wgint initial, wgint total);

// Whether the display redraws in place (the body reader then reads in short
// intervals).
[[nodiscard]] bool progress_interactive_p(const progress_state *progress);

// The largest read that keeps the display's statistics meaningful (the dot
// display's row), or 0 for no limit.
[[nodiscard]] wgint progress_read_granularity(const progress_state *progress);

// bytes: newly read since the last call; seconds: elapsed since the start.
void progress_update(progress_state *progress, wgint bytes, double seconds);

// Final image and statistics; the state ends here.
void progress_finish(progress_ptr progress, double seconds);

// SIGWINCH handler: records that the terminal width changed.
void progress_handle_sigwinch(int signal);

// "%ds", "%dm %ds", "%dh %dm", "%dd %dh" or "%dd" (no blank when condensed);
// a static buffer, valid until the next call with other arguments.
[[nodiscard]] const char *eta_to_human_short(int seconds, bool condensed);

// The bar's image builder on its own, for a fixed screen width (at least 45
// columns) and with times given by the caller: nothing is shown. bar_feed
// counts bytes as an update does; bar_image builds the line (and advances
// the redraw count, as a redraw does).
[[nodiscard]] progress_ptr bar_create_for_width(const char *file_name, wgint initial,
                                                wgint total, int width);
void bar_feed(progress_state *bar, wgint bytes, double seconds);
[[nodiscard]] std::string bar_image(progress_state *bar, double seconds, bool done);

// Rate of bytes over seconds in the unit it chooses; *unit (may be null)
// receives 0..3 (B, KB, MB, GB per second; with reportspeed b, Kb, Mb, Gb).
[[nodiscard]] double calc_rate(wgint bytes, double seconds, int *unit);

// The rate as text ("1.50 KB/s"); a per-thread buffer overwritten by the
// thread's next call.
[[nodiscard]] const char *retr_rate(wgint bytes, double seconds);

// Columns of the terminal on standard error; 0 with a log file or when unknown.
[[nodiscard]] int determine_screen_width();

// n * 8 with opt.reportspeed, else n.
[[nodiscard]] wgint convert_to_bits(wgint n);
