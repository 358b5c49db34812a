// The dot display (rows of dots in the log) and the bar (one terminal line
// redrawn in place), behind the generic interface the body reader drives.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "init.h"
#include "log.h"
#include "ptimer.h"
#include "utils.h"

namespace {

// Shows how a download is getting on, either as rows of dots or as one redrawn line, and can fold
// parallel transfers into a single shared line. A small table maps a style name to the functions
// that configure it and make its state; progress_create picks the entry, progress_update hands the
// state new bytes and then lets it draw, and progress_finish writes the closing line and destroys
// it. The chosen style, dot geometry and screen width are process-wide. Signal handlers only raise
// flags, which a later create or draw acts on. Both styles share the rate scaling and time
// formatting near the end.
struct progress_implementation;

// Every state handed out knows the implementation that made it, so a
// switch of implementation mid-download cannot mix them up.
class progress_base : public progress_state {
public:
  explicit progress_base(const progress_implementation *impl) : impl_(impl) {}
  // Takes the bytes that came since the previous call, not a running total, and the seconds since
  // the transfer began. draw then works from what update stored, so update has to come first.
  virtual void update(wgint bytes, double seconds) = 0;
  virtual void draw() = 0;
  virtual void finish(double seconds) = 0;
  [[nodiscard]] const progress_implementation *impl() const { return impl_; }

private:
  const progress_implementation *impl_;
};

// One row of the style table. create makes a state for one download, while set_params changes
// process-wide settings from the text after the colon in "name:params", or gets null when there is
// no colon.
struct progress_implementation {
  const char *name;
  bool interactive;
  progress_ptr (*create)(const char *file_name, wgint initial, wgint total);
  void (*set_params)(const char *params);
};

// Declared ahead because the table below needs their addresses, while their bodies need the
// classes defined further down.
progress_ptr dot_create(const char *file_name, wgint initial, wgint total);
void dot_set_params(const char *params);
progress_ptr bar_create(const char *file_name, wgint initial, wgint total);
void bar_set_params(const char *params);

// In the order of progress_implementation_names.
const progress_implementation implementations[] = {
    {progress_implementation_names[0], false, dot_create, dot_set_params},
    {progress_implementation_names[1], true, bar_create, bar_set_params},
};
static_assert(std::size(implementations) == std::size(progress_implementation_names));
// These addresses serve as type tags: progress_read_granularity compares impl() with dot_impl
// before it casts down to dot_progress.
const progress_implementation *const dot_impl = &implementations[0];
const progress_implementation *const bar_impl = &implementations[1];

// Null until a style is set; progress_create then falls back to dots.
const progress_implementation *current_impl = nullptr;
// Set by the bar's "force" parameter. It keeps the bar when stderr is not a terminal or the output
// is redirected later, and each set_progress_implementation call clears it before reading new
// parameters.
bool current_impl_locked = false;
// Set by signal handlers, read by every worker: lock-free atomics.
std::atomic<int> output_redirected{0};
std::atomic<int> received_sigwinch{0};
// Zero means not measured yet. The value is kept between downloads and measured again only after a
// window size signal.
int screen_width = 0;

// The dot display's geometry: the dotbytes, dotspacing and dotsinline
// settings until a style ("dot:binary", the dotstyle setting) replaces them.
std::optional<progress_dot_style> chosen_dot_style;
// The bar's "noscroll" parameter: long names are cut, not scrolled.
bool bar_noscroll = false;

constexpr int default_screen_width = 80;
// At 45 columns the line has 44 to fill, too few for a bar, so only the text fields are shown.
constexpr int minimum_screen_width = 45;
// Seconds between bar redraws.
constexpr double redraw_interval = 0.2;
// Estimates at or above this are not shown.
constexpr double eta_limit = INT_MAX - 1;

int decimals_for(double rate)
{
  // Keeps the number within four characters up to 9999. The limits sit where rounding would add a
  // digit: 9.99 prints as "9.99", 9.996 as "10.0" and 99.96 as "100".
  return rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Display columns of multibyte text (the current locale's LC_CTYPE). Bytes
// that do not decode count as one column each.

struct mb_char {
  std::size_t bytes;
  int cols;
};

// Decodes one character at pos and gives its length and width. The length is at least 1 even for
// bad, cut off or NUL bytes, so loops that add it to pos always end.
mb_char next_char(std::string_view s, std::size_t pos, std::mbstate_t &st)
{
  wchar_t wc = 0;
  std::size_t n = std::mbrtowc(&wc, s.data() + pos, s.size() - pos, &st);
  if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
    // After a decoding error the conversion state is unspecified, so it starts afresh before the
    // next byte.
    st = std::mbstate_t{};
    return {1, 1};
  }
  int w = ::wcwidth(wc);
  return {n, w < 0 ? 1 : w};
}

int count_cols(std::string_view s)
{
  std::mbstate_t st{};
  int cols = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    mb_char c = next_char(s, pos, st);
    cols += c.cols;
    pos += c.bytes;
  }
  return cols;
}

// The shown name: characters that are not printable (control characters,
// undecodable bytes) become octal escapes, so a server-chosen name cannot
// move the cursor or change the terminal's state.
std::string printable_name(const char *name)
{
  std::string out;
  // A null name is shown as an empty one.
  std::string_view s = name ? name : "";
  std::mbstate_t st{};
  for (std::size_t pos = 0; pos < s.size();) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, s.data() + pos, s.size() - pos, &st);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0 ||
        !std::iswprint(static_cast<wint_t>(wc))) {
      st = std::mbstate_t{};
      char esc[8];
      // Only one byte is escaped before decoding resumes at the next, so an unprintable multibyte
      // character becomes several escapes. The cast to unsigned char avoids sign extension: byte
      // 0xC3 gives "\303" and an escape character "\033".
      std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(s[pos]));
      out += esc;
      ++pos;
      continue;
    }
    out.append(s.substr(pos, n));
    pos += n;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Dots

int dots_in_line()
{
  // This and the three helpers below raise each setting to at least 1, which keeps the divisions
  // and remainders by them defined and lets the loop in draw come to an end.
  return std::max(progress_dot_geometry().per_line, 1);
}
wgint row_bytes()
{
  return std::max<wgint>(progress_dot_geometry().bytes, 1) * dots_in_line();
}
int dot_spacing()
{
  return std::max(progress_dot_geometry().spacing, 1);
}
wgint dot_bytes()
{
  return std::max<wgint>(progress_dot_geometry().bytes, 1);
}

void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends formatted text of at most 255 bytes; anything longer is cut. vsnprintf returns the
// length the full text would have had, hence the limit on what is copied from buf.
void appendf(std::string &out, const char *format, ...)
{
  char buf[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0)
    out.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Rows are built as text and logged in one piece per call: a fast transfer
// makes thousands of dots a second.
class dot_progress final : public progress_base {
public:
  // For a resumed download, prints what was already there as commas. With 1024-byte dots and 50 to
  // a row (51200 bytes), a start at 60000 skips one row, shown as "skipping 50K", then opens the
  // row at 50K with 8 commas and leaves 608 bytes pending. A start at zero prints nothing; the
  // first draw opens the row.
  dot_progress(wgint initial, wgint total)
      : progress_base(dot_impl), start_bytes_(initial), expected_bytes_(total)
  {
    if (!start_bytes_)
      return;
    const wgint rb = row_bytes();
    wgint remainder = start_bytes_ % rb;
    wgint skipped = start_bytes_ - remainder;
    if (skipped) {
      wgint skipped_k = skipped / 1024;
      int width = std::max(numdigit(skipped_k), 6);
      // The indent of 2 + width puts the bracket under the first dot: a row label takes 7 columns
      // and a space follows it, which makes 8 for the smallest width of 6.
      appendf(out_, _("\n%*s[ skipping %sK ]"), 2 + width, "",
              number_to_static_string(skipped_k));
    }
    appendf(out_, "\n%6sK", number_to_static_string(skipped / 1024));
    row_open_ = true;
    // The remainder is less than a row, so these commas cannot complete one and no row statistics
    // are due here.
    for (; remainder >= dot_bytes(); remainder -= dot_bytes()) {
      if (row_dots_ % dot_spacing() == 0)
        out_ += ' ';
      out_ += ',';
      ++row_dots_;
    }
    pending_ = remainder;
    // Counts the skipped rows too, so row labels and the percentage refer to the whole file and
    // not to this session.
    row_count_ = skipped / rb;
    emit();
  }

  void update(wgint bytes, double seconds) override
  {
    // Only collects; bytes short of a full dot wait here for later calls, and finish counts what
    // is left.
    pending_ += bytes;
    elapsed_now_ = seconds;
  }

  void draw() override
  {
    const wgint rb = row_bytes();
    // Flushing is off while the rows are written and must be turned on again on the way out, as
    // finish also does.
    log_set_flush(false);
    while (pending_ >= dot_bytes()) {
      pending_ -= dot_bytes();
      // A row's label is printed with its first dot, not when the previous row ends, so a transfer
      // that stops on a row boundary leaves the next row unopened until finish.
      if (!row_open_) {
        appendf(out_, "\n%6sK", number_to_static_string(row_count_ * rb / 1024));
        row_open_ = true;
      }
      if (row_dots_ % dot_spacing() == 0)
        out_ += ' ';
      out_ += '.';
      ++row_dots_;
      if (row_dots_ >= dots_in_line()) {
        // The count goes up and the dots go to zero before the statistics are printed, because
        // print_row_stats adds both together; otherwise the finished row would be counted wrongly.
        ++row_count_;
        row_dots_ = 0;
        row_open_ = false;
        print_row_stats(elapsed_now_, false);
      }
    }
    emit();
    log_set_flush(true);
  }

  void finish(double seconds) override
  {
    const wgint rb = row_bytes();
    log_set_flush(false);
    if (!row_open_)
      appendf(out_, "\n%6sK", number_to_static_string(row_count_ * rb / 1024));
    // Fills the missing dots with blanks, with the same group spacing, so the last statistics line
    // up with those of the rows above.
    for (int i = row_dots_; i < dots_in_line(); ++i) {
      if (i % dot_spacing() == 0)
        out_ += ' ';
      out_ += ' ';
    }
    print_row_stats(seconds, true);
    emit();
    logputs(log_detail, "\n\n");
    log_set_flush(true);
  }

  // Bytes per row: reads no larger than this let every row have its own
  // time for the rate.
  [[nodiscard]] wgint granularity() const { return row_bytes(); }

private:
  void emit()
  {
    if (!out_.empty()) {
      logputs(log_progress, out_.c_str());
      out_.clear();
    }
  }

  // Appends the percentage, the rate of this row alone, and then the time left, or the total time
  // taken on the last call. It moves row_start_time_ on, so it must run once per row and in order.
  void print_row_stats(double seconds, bool last)
  {
    static const char unit_letters[] = {' ', 'K', 'M', 'G'};
    const wgint rb = row_bytes();
    wgint shown = row_count_ * rb + row_dots_ * dot_bytes();
    if (last)
      shown += pending_;
    if (expected_bytes_ > 0) {
      int percentage = static_cast<int>(100.0 * static_cast<double>(shown) /
                                        static_cast<double>(expected_bytes_));
      appendf(out_, "%3d%%", percentage);
    }

    wgint row = last ? row_dots_ * dot_bytes() + pending_ : rb;
    // The row being reported: the open one on the last call, else the one
    // just completed.
    wgint row_index = last ? row_count_ : row_count_ - 1;
    // The row where a resumed download began holds bytes from before this session, which must not
    // raise its rate. With the start at 60000 and rows of 51200, row 1 counts 51200 - 8800 = 42400
    // bytes.
    if (row_index == start_bytes_ / rb)
      row -= start_bytes_ % rb;
    int unit = 0;
    double rate = calc_rate(std::max<wgint>(row, 0), seconds - row_start_time_, &unit);
    appendf(out_, " %4.*f%c", decimals_for(rate), rate, unit_letters[unit]);
    row_start_time_ = seconds;

    if (!last) {
      if (expected_bytes_ > 0) {
        wgint remaining = expected_bytes_ - shown;
        wgint this_session = shown - start_bytes_;
        if (this_session > 0) {
          // Scales the time so far by what remains over what this session fetched: 102400 bytes in
          // 10 seconds with 204800 to go gives 20 seconds. A negative result, when more came than
          // was expected, is not shown.
          double eta = seconds * static_cast<double>(remaining) /
                       static_cast<double>(this_session);
          if (eta >= 0 && eta < eta_limit)
            appendf(out_, " %s", eta_to_human_short(static_cast<int>(eta + 0.5), true));
        }
      }
    } else if (seconds >= 10) {
      appendf(out_, "=%s", eta_to_human_short(static_cast<int>(seconds + 0.5), true));
    } else {
      appendf(out_, "=%ss", print_decimal(seconds));
    }
  }

  wgint start_bytes_;
  wgint expected_bytes_;
  wgint pending_ = 0;
  int row_dots_ = 0;
  bool row_open_ = false; // the current row has its start printed
  wgint row_count_ = 0;
  double elapsed_now_ = 0;
  double row_start_time_ = 0;
  std::string out_;
};

progress_ptr dot_create(const char *, wgint initial, wgint total)
{
  return std::make_unique<dot_progress>(initial, total);
}

void dot_set_params(const char *params)
{
  // Empty parameters fall back to the dotstyle setting. With neither, the geometry stays as it
  // was.
  if (!params || !*params)
    params = opt.dotstyle ? opt.dotstyle->c_str() : nullptr;
  if (!params)
    return;
  struct style {
    const char *name;
    wgint bytes;
    int spacing;
    int per_line;
  };
  static const style styles[] = {
      {"default", 1024, 10, 50},
      {"binary", 8192, 16, 48},
      {"mega", 65536, 8, 48},
      {"giga", 1048576, 8, 32},
  };
  for (const style &s : styles) {
    if (ascii::equal_nocase(params, s.name)) {
      // From here on progress_dot_geometry returns this style and no longer looks at the three
      // separate settings.
      chosen_dot_style = progress_dot_style{s.bytes, s.spacing, s.per_line};
      return;
    }
  }
  std::fprintf(stderr, _("Invalid dot style %s; leaving unchanged.\n"),
               quote(params));
}

// ---------------------------------------------------------------------------
// Bar

constexpr int speed_history_size = 20;
// Samples younger than this are merged into the next one.
constexpr double speed_sample_min = 0.15;
// No data for this long means the transfer has stalled.
constexpr double stall_start_time = 5;
// Columns of the line taken by everything except the name and the bar.
constexpr int bar_fixed_columns = 38;

int measured_screen_width()
{
  // An unknown width gives 80 columns and a narrow terminal is treated as 45, so later arithmetic
  // has a sensible lower bound.
  int w = determine_screen_width();
  if (w <= 0)
    return default_screen_width;
  return std::max(w, minimum_screen_width);
}

class bar_progress final : public progress_base {
public:
  // A total smaller than what is already there is raised to it, so the percentage cannot pass 100.
  // The line is one column shorter than the screen, since writing in the last column can make a
  // terminal wrap.
  bar_progress(const char *file_name, wgint initial, wgint total, int width)
      : progress_base(bar_impl), shown_name_(printable_name(file_name)),
        name_cols_(count_cols(shown_name_)), start_bytes_(initial),
        expected_bytes_(total > 0 && total < initial ? initial : total), line_width_(width - 1)
  {
  }

  // Shows the first image; not done for states made for tests.
  void show_first()
  {
    logputs(log_detail, "\n");
    make_image(0, false);
    display_image();
  }

  void update(wgint bytes, double seconds) override
  {
    elapsed_now_ = seconds;
    session_bytes_ += bytes;
    // The total is corrected before anything is drawn, so the percentage, bar and estimate all see
    // the same value.
    grow_total();
    update_speed_ring(bytes, seconds);
  }

  void draw() override
  {
    bool force = false;
    if (received_sigwinch) {
      // The flag is cleared before measuring, so a resize that arrives during the measurement
      // raises it again and is picked up by a later draw.
      received_sigwinch = 0;
      int old = screen_width;
      screen_width = measured_screen_width();
      if (screen_width != old) {
        line_width_ = screen_width - 1;
        force = true;
      }
    }
    // Frames closer together than the redraw interval are skipped, except after a change of width,
    // when the old frame no longer fits.
    if (elapsed_now_ - last_redraw_ < redraw_interval && !force)
      return;
    // Moved into a log file by a signal: no more frames for this download
    // (the next one uses dots), only the final line.
    if (redirected_midway())
      return;
    make_image(elapsed_now_, false);
    display_image();
    last_redraw_ = elapsed_now_;
  }

  void finish(double seconds) override
  {
    grow_total();
    make_image(seconds, true);
    if (redirected_midway())
      logputs(log_progress, image_.c_str()); // a plain line, no carriage return
    else
      display_image();
    logputs(log_detail, "\n");
    logputs(log_progress, "\n");
  }

  const std::string &make_image(double seconds, bool done);

private:
  void grow_total()
  {
    // When more arrives than was announced, the total follows it, which keeps the remaining size
    // from going negative. An unknown total, zero or less, is left alone.
    if (expected_bytes_ > 0 && start_bytes_ + session_bytes_ > expected_bytes_)
      expected_bytes_ = start_bytes_ + session_bytes_;
  }
  void update_speed_ring(wgint bytes, double seconds);
  static bool redirected_midway() { return output_redirected && !current_impl_locked; }
  void display_image()
  {
    // The log's save-context setting is off only for this frame and is then put back as it was
    // found. The carriage return moves to the line start without erasing, so the frame must cover
    // the previous one, which make_image ensures by padding.
    bool old = log_set_save_context(false);
    logputs(log_progress, "\r");
    logputs(log_progress, image_.c_str());
    log_set_save_context(old);
  }
  void append_name(bool done);
  void append_percentage(wgint size);
  void append_bar(wgint size, int bar_size);
  void append_rate(double seconds);
  void append_eta(double seconds, wgint size, bool done);

  std::string shown_name_;
  int name_cols_;
  wgint start_bytes_;
  wgint expected_bytes_;
  wgint session_bytes_ = 0;
  double last_redraw_ = 0;
  double elapsed_now_ = 0;
  int line_width_;
  std::string image_;
  int redraw_count_ = 0;

  // A ring of the last samples. The two totals are running sums of the slots and must change
  // together with them; pos is the oldest slot, the next to be replaced, and unused slots hold
  // zero.
  struct {
    int pos = 0;
    double times[speed_history_size] = {};
    wgint bytes[speed_history_size] = {};
    double total_time = 0;
    wgint total_bytes = 0;
  } hist_;
  // When the open sample began, and below it the bytes it holds so far. They are not in the ring
  // yet, but append_rate counts them.
  double sample_start_ = 0;
  wgint sample_bytes_ = 0;
  bool is_stalled_ = false;
  // The time of the last estimate and its value; a value of zero means there is none to hold.
  double eta_time_ = 0;
  int eta_value_ = 0;
};

// Feeds the ring that append_rate reads. Reads at 0.06, 0.12 and 0.18 seconds become one sample of
// 0.18, so a full ring of 20 covers at least about 3 seconds and tiny intervals do not make the
// rate jump.
void bar_progress::update_speed_ring(wgint bytes, double seconds)
{
  sample_bytes_ += bytes;
  double age = seconds - sample_start_;
  if (age < speed_sample_min)
    return;
  // A call without data leaves the sample open, so a short pause counts in the length of the next
  // sample. After 5 seconds the history is emptied and the rate shows as dashes until data comes
  // again.
  if (bytes == 0) {
    if (age >= stall_start_time) {
      is_stalled_ = true;
      hist_ = {};
      sample_bytes_ = 0;
    }
    return;
  }
  if (is_stalled_) {
    // Speed from before the stall would be meaningless; start from a
    // one-second sample.
    is_stalled_ = false;
    age = 1;
  }
  // The oldest sample leaves the sums before its slot is overwritten; the other order would
  // subtract the new values instead.
  hist_.total_time -= hist_.times[hist_.pos];
  hist_.total_bytes -= hist_.bytes[hist_.pos];
  hist_.times[hist_.pos] = age;
  hist_.bytes[hist_.pos] = sample_bytes_;
  hist_.total_time += age;
  hist_.total_bytes += sample_bytes_;
  sample_start_ = seconds;
  sample_bytes_ = 0;
  if (++hist_.pos == speed_history_size)
    hist_.pos = 0;
}

void bar_progress::append_name(bool done)
{
  // The name gets a quarter of the line plus one blank as separator: 19 + 1 columns on an
  // 80-column screen. Each path must fill exactly that many, or the fields after it would shift
  // from frame to frame.
  const int name_space = line_width_ / 4;
  if (name_cols_ <= name_space) {
    image_ += shown_name_;
    image_.append(static_cast<std::size_t>(name_space - name_cols_ + 1), ' ');
    return;
  }
  int offset = 0;
  // Moves on one column per frame and starts over at the end. The name is longer than its space
  // here, so the divisor is at least 1. The final image shows the name from its beginning.
  if (!bar_noscroll && !done)
    offset = redraw_count_ % (name_cols_ - name_space);

  std::string_view s = shown_name_;
  std::mbstate_t st{};
  std::size_t pos = 0;
  int col = 0;
  // Skip whole characters up to the offset column.
  while (pos < s.size() && col < offset) {
    mb_char c = next_char(s, pos, st);
    col += c.cols;
    pos += c.bytes;
  }
  int taken = 0;
  while (pos < s.size()) {
    std::mbstate_t probe = st;
    mb_char c = next_char(s, pos, probe);
    // A double-width character that would cross the edge is left out whole, and the padding below
    // fills the column it leaves.
    if (taken + c.cols > name_space)
      break;
    image_.append(s.substr(pos, c.bytes));
    st = probe;
    taken += c.cols;
    pos += c.bytes;
  }
  image_.append(static_cast<std::size_t>(name_space - taken + 1), ' ');
}

// "NN%" of the expected size, or blanks when it is unknown.
void bar_progress::append_percentage(wgint size)
{
  // Four blanks, as wide as "100%", keep the following fields in place.
  if (expected_bytes_ <= 0) {
    image_ += "    ";
    return;
  }
  char buf[16];
  // The cast cuts the fraction off, so 999 of 1000 bytes shows 99%; 100% appears only when the
  // size reaches the total.
  int percentage =
      static_cast<int>(100.0 * static_cast<double>(size) / static_cast<double>(expected_bytes_));
  if (percentage < 100)
    std::snprintf(buf, sizeof buf, "%3d%%", percentage);
  else
    std::snprintf(buf, sizeof buf, "100%%");
  image_ += buf;
}

// "[+++===>   ]": what was there before this session, what came since; or a
// "<=>" bouncing to and fro when the size is unknown.
void bar_progress::append_bar(wgint size, int bar_size)
{
  image_ += '[';
  std::string bar(static_cast<std::size_t>(bar_size), ' ');
  if (expected_bytes_ > 0) {
    // With 250 of 1000 bytes present before, 500 now and 22 columns, present is 5 and all is 11:
    // five '+', five '=' and a '>' in the eleventh column.
    int present = static_cast<int>(static_cast<double>(start_bytes_) /
                                   static_cast<double>(expected_bytes_) * bar_size);
    int all = static_cast<int>(static_cast<double>(size) / static_cast<double>(expected_bytes_) *
                               bar_size);
    present = std::clamp(present, 0, bar_size);
    // Keeping all at or above present guarantees that the fill ranges below do not run backwards.
    all = std::clamp(all, present, bar_size);
    std::fill(bar.begin(), bar.begin() + present, '+');
    if (all > present) {
      std::fill(bar.begin() + present, bar.begin() + all - 1, '=');
      bar[static_cast<std::size_t>(all - 1)] = '>';
    }
  } else {
    // One round trip of the three-character arrow. With 22 columns ind runs from 0 to 37: up to 19
    // the position climbs from 1 to 20, then it falls from 19 to 2 before starting over. The arrow
    // stays inside only because make_image calls this with at least 5 columns.
    int ind = redraw_count_ % (bar_size * 2 - 6);
    int pos = ind < bar_size - 2 ? ind + 1 : bar_size - (ind - bar_size + 5);
    bar[static_cast<std::size_t>(pos - 1)] = '<';
    bar[static_cast<std::size_t>(pos)] = '=';
    bar[static_cast<std::size_t>(pos + 1)] = '>';
  }
  image_ += bar;
  image_ += ']';
}

// The current rate over the kept history, or "--.-KB/s" before any.
void bar_progress::append_rate(double seconds)
{
  // Nine columns, the same as a normal rate, so the line does not move when the first rate
  // appears.
  if (!(hist_.total_time > 0 && hist_.total_bytes)) {
    image_ += " --.-KB/s";
    return;
  }
  static const char *const byte_units[] = {" B/s", "KB/s", "MB/s", "GB/s"};
  static const char *const bit_units[] = {" b/s", "Kb/s", "Mb/s", "Gb/s"};
  int unit = 0;
  // Adds the open sample and the time since it began, so the rate sinks during a pause instead of
  // freezing at the last full sample.
  double rate = calc_rate(hist_.total_bytes + sample_bytes_,
                          hist_.total_time + (seconds - sample_start_), &unit);
  char buf[32];
  std::snprintf(buf, sizeof buf, " %4.*f%s", decimals_for(rate), rate,
                opt.reportspeed ? bit_units[unit] : byte_units[unit]);
  image_ += buf;
}

// "   eta 1m 2s" while downloading (held for a second between estimates,
// blanks while there is none yet); "   in 12s" once done.
void bar_progress::append_eta(double seconds, wgint size, bool done)
{
  if (done) {
    image_ += _("   in ");
    if (seconds >= 10) {
      image_ += eta_to_human_short(static_cast<int>(seconds + 0.5), false);
    } else {
      image_ += print_decimal(seconds);
      image_ += 's';
    }
    return;
  }
  // No estimate in the first 3 seconds, nor before this session has received anything, which would
  // divide by zero.
  if (expected_bytes_ > 0 && session_bytes_ > 0 && seconds > 3) {
    int eta = 0;
    bool have = false;
    // Reuses the last estimate for just under a second so the figure can be read. Once the size
    // reaches the total it is worked out anew, which gives 0 at once.
    if (expected_bytes_ != size && eta_value_ != 0 && seconds - eta_time_ < 0.99) {
      eta = eta_value_;
      have = true;
    } else {
      // Uses the average of the whole session, not the ring: 2000 bytes in 10 seconds with 3000 to
      // go gives 15 seconds.
      double estimate = seconds * static_cast<double>(expected_bytes_ - size) /
                        static_cast<double>(session_bytes_);
      if (estimate < eta_limit) {
        eta = static_cast<int>(estimate + 0.5);
        eta_value_ = eta;
        eta_time_ = seconds;
        have = true;
      }
    }
    if (have) {
      char buf[64];
      std::snprintf(buf, sizeof buf, _("   eta %s"), eta_to_human_short(eta, false));
      image_ += buf;
      return;
    }
  }
  if (expected_bytes_ > 0)
    image_.append(13, ' ');
}

// Builds a whole frame in image_ and returns a reference to it, valid until the next call. It also
// advances redraw_count_, so calling it is not free of effects: the name and the bouncing arrow
// move on.
const std::string &bar_progress::make_image(double seconds, bool done)
{
  const int name_space = line_width_ / 4;
  const wgint size = start_bytes_ + session_bytes_;
  image_.clear();

  append_name(done);
  append_percentage(size);
  // The 38 fixed columns are the blank after the name (1), the percentage (4), the brackets (2),
  // the size (8), a blank (1), the rate (9) and the time (13). An 80-column screen has a line of
  // 79 and a name of 19, which leaves 22 for the bar.
  const int bar_size = line_width_ - (name_space + bar_fixed_columns);
  if (bar_size >= 5)
    append_bar(size, bar_size);
  ++redraw_count_;

  char buf[32];
  std::snprintf(buf, sizeof buf, " %7s", human_readable(size, 1000, 2));
  image_ += buf;
  image_ += ' ';
  append_rate(seconds);
  append_eta(seconds, size, done);

  // Pad by columns: the name and translated labels may be multibyte.
  int cols = count_cols(image_);
  if (cols < line_width_)
    image_.append(static_cast<std::size_t>(line_width_ - cols), ' ');
  // Without room for a bar the fixed fields can pass the width; dropping
  // the padding keeps the line from wrapping on the terminal.
  while (cols > line_width_ && !image_.empty() && image_.back() == ' ') {
    image_.pop_back();
    --cols;
  }
  return image_;
}

progress_ptr bar_create(const char *file_name, wgint initial, wgint total)
{
  // Measures on first use or after a resize; other downloads reuse the width.
  if (!screen_width || received_sigwinch) {
    received_sigwinch = 0;
    screen_width = measured_screen_width();
  }
  auto bar = std::make_unique<bar_progress>(file_name, initial, total, screen_width);
  bar->show_first();
  return bar;
}

void bar_set_params(const char *params)
{
  if (params) {
    // Reads parameters separated by colons, such as "force:noscroll", in any order, and ignores
    // words it does not know.
    std::string_view rest = params;
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string_view token = rest.substr(0, colon);
      if (token == "force")
        current_impl_locked = true;
      else if (token == "noscroll")
        bar_noscroll = true;
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  const char *term = std::getenv("TERM");
  // Changes to dots when the output is a log file, not a terminal, or an emacs terminal. "force"
  // has to be read before this test to prevent it.
  if (!current_impl_locked &&
      (opt.logfile || !isatty(fileno(stderr)) || (term && std::strcmp(term, "emacs") == 0)))
    set_progress_implementation("dot");
}

progress_base *base_of(progress_state *p)
{
  // The cast is unchecked: the pointer must be a state that this module made.
  return static_cast<progress_base *>(p);
}

// The run's line while URLs go side by side with the bar display: files
// done and in flight, the bytes and the rate of them all. Owner: this
// module; shared by every worker's transfers, thread-safe (its lock).
class run_line {
public:
  void begin()
  {
    std::lock_guard lock(mutex_);
    // The clock starts with the first transfer, so idle time before it does not lower the rate.
    if (!started_) {
      started_ = true;
      start_ = std::chrono::steady_clock::now();
    }
    ++in_flight_;
    draw(false);
  }
  void add(wgint bytes)
  {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    draw(false);
  }
  void end()
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    ++done_;
    // Forced, so the counts are right as soon as a file ends, even within the redraw interval.
    draw(true);
  }
  void close()
  {
    std::lock_guard lock(mutex_);
    if (started_)
      log_status_line(image(), true);
    started_ = false;
  }

private:
  double elapsed() const
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // Reads the counters without locking; the caller must hold mutex_, as for draw.
  std::string image() const
  {
    const double seconds = elapsed();
    std::string line;
    appendf(line, _("%d files done, %d in flight"), done_, in_flight_);
    appendf(line, "  %s  ", human_readable(bytes_, 1000, 2));
    // retr_rate returns a per-thread buffer, which is copied into the line here before it can be
    // reused.
    line += bytes_ > 0 && seconds > 0 ? retr_rate(bytes_, seconds) : "--.-KB/s";
    return line;
  }
  // At most every redraw interval, except when a file ends.
  void draw(bool force)
  {
    const double now = elapsed();
    if (!force && now - last_draw_ < redraw_interval)
      return;
    last_draw_ = now;
    log_status_line(image(), false);
  }

  std::mutex mutex_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  // Starts below zero so that the first draw passes the interval test: 0 - (-1) is more than 0.2.
  double last_draw_ = -1;
  int done_ = 0;
  int in_flight_ = 0;
  wgint bytes_ = 0;
};

run_line &the_run_line()
{
  static run_line line;
  return line;
}

// Looked at only when a display is created; one that exists already keeps its kind.
std::atomic<bool> run_line_mode{false};

// One transfer's part of the run line.
class run_line_member final : public progress_base {
public:
  // Tagged as the bar so that it reports itself as interactive, though it is not a bar_progress;
  // impl() equal to bar_impl therefore does not allow a cast to that class. The constructor counts
  // the transfer in and finish counts it out, so each state needs exactly one finish.
  run_line_member() : progress_base(bar_impl) { the_run_line().begin(); }
  void update(wgint bytes, double) override { the_run_line().add(bytes); }
  // Nothing to do: add has already redrawn the shared line under its lock.
  void draw() override {}
  void finish(double) override { the_run_line().end(); }
};

} // namespace

void progress_use_run_line(bool on)
{
  // Switching off writes the line a last time, provided a transfer has started it.
  if (!on)
    the_run_line().close();
  run_line_mode = on;
}

void set_progress_implementation(const char *text)
{
  if (!text)
    text = "bar";
  const char *colon = std::strchr(text, ':');
  // Only the part before the colon is compared, and a prefix of a name is enough; the first match
  // in table order wins.
  std::size_t len = colon ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  for (const progress_implementation &pi : implementations) {
    if (std::strncmp(pi.name, text, len) == 0) {
      // The style and the cleared flags must be in place before set_params runs: the bar's
      // parameters may set the flags again, or call this function for "dot", and that inner choice
      // has to be the one that stays.
      current_impl = &pi;
      current_impl_locked = false;
      bar_noscroll = false;
      pi.set_params(colon ? colon + 1 : nullptr);
      return;
    }
  }
  std::abort(); // the name was validated by the caller
}

progress_dot_style progress_dot_geometry()
{
  if (chosen_dot_style)
    return *chosen_dot_style;
  return {opt.dotbytes, opt.dotspacing, opt.dotsinline};
}

void progress_schedule_redirect()
{
  // Only stores a flag, so a signal handler may call it. A running bar stops drawing frames when
  // it sees the flag, and the next progress_create changes the style.
  output_redirected = 1;
}

progress_ptr progress_create(const char *file_name, wgint initial, wgint total)
{
  const progress_implementation *impl;
  {
    // Workers create displays side by side.
    static std::mutex choice_mutex;
    // Covers the redirect flag and the choice of style together. The choice is copied to impl, so
    // the display itself is created without holding the lock.
    std::lock_guard lock(choice_mutex);
    if (output_redirected) {
      if (!current_impl_locked)
        set_progress_implementation("dot");
      output_redirected = 0;
    }
    if (!current_impl)
      current_impl = dot_impl;
    impl = current_impl;
  }
  // Only the bar is replaced by the shared line; dots keep one display per download.
  if (impl == bar_impl && run_line_mode)
    return std::make_unique<run_line_member>();
  return impl->create(file_name, initial, total);
}

wgint progress_read_granularity(const progress_state *progress)
{
  if (!progress)
    return 0;
  const progress_base *p = static_cast<const progress_base *>(progress);
  // Zero for a null state or a display other than dots. The test also makes the cast below valid.
  if (p->impl() != dot_impl)
    return 0;
  return static_cast<const dot_progress *>(p)->granularity();
}

bool progress_interactive_p(const progress_state *progress)
{
  if (!progress)
    return false;
  return static_cast<const progress_base *>(progress)->impl()->interactive;
}

void progress_update(progress_state *progress, wgint bytes, double seconds)
{
  progress_base *p = base_of(progress);
  // Call this with zero bytes too when nothing arrives: the bar notices a stall only through such
  // calls. Unlike the queries above and progress_finish, it needs a state that is not null.
  p->update(bytes, seconds);
  p->draw();
}

// Takes ownership, so the state is gone when this returns. Null is accepted and does nothing.
void progress_finish(progress_ptr progress, double seconds)
{
  if (progress)
    base_of(progress.get())->finish(seconds);
}

void progress_handle_sigwinch(int)
{
  received_sigwinch = 1;
  // Installs itself again because on some systems signal() resets the action to the default once a
  // signal is delivered.
  std::signal(SIGWINCH, progress_handle_sigwinch);
}

// Shows at most two units: 99 gives "99s", 125 "2m 5s", 7325 "2h 2m" and 172800 "2d 0h"; condensed
// leaves out the blank. The text is overwritten by the same thread's next call with other values.
const char *eta_to_human_short(int seconds, bool condensed)
{
  // Each worker's own text and memo: the caller prints it at once.
  static thread_local char buf[32];
  static thread_local int last_seconds = -1;
  static thread_local bool last_condensed = false;
  if (seconds == last_seconds && condensed == last_condensed)
    return buf;
  last_seconds = seconds;
  last_condensed = condensed;
  const char *sep = condensed ? "" : " ";
  if (seconds < 100)
    std::snprintf(buf, sizeof buf, "%ds", seconds);
  else if (seconds < 100 * 60)
    std::snprintf(buf, sizeof buf, "%dm%s%ds", seconds / 60, sep, seconds % 60);
  else if (seconds < 48 * 3600)
    std::snprintf(buf, sizeof buf, "%dh%s%dm", seconds / 3600, sep, (seconds / 60) % 60);
  else if (seconds < 100 * 86400)
    std::snprintf(buf, sizeof buf, "%dd%s%dh", seconds / 86400, sep, (seconds / 3600) % 24);
  else
    std::snprintf(buf, sizeof buf, "%dd", seconds / 86400);
  return buf;
}

// Makes a bar of a given width without the first frame, so nothing goes to the log and the shared
// screen width is not touched.
progress_ptr bar_create_for_width(const char *file_name, wgint initial, wgint total,
                                  int width)
{
  return std::make_unique<bar_progress>(file_name, initial, total,
                                        std::max(width, minimum_screen_width));
}

void bar_feed(progress_state *bar, wgint bytes, double seconds)
{
  // Updates without drawing. The state must be a real bar_progress, not a member of the run line,
  // since the cast is not checked.
  static_cast<bar_progress *>(bar)->update(bytes, seconds);
}

std::string bar_image(progress_state *bar, double seconds, bool done)
{
  return static_cast<bar_progress *>(bar)->make_image(seconds, done);
}

wgint convert_to_bits(wgint n)
{
  return opt.reportspeed ? n * 8 : n;
}

int determine_screen_width()
{
  // Zero stands for unknown, here and when stderr is not a terminal; measured_screen_width turns
  // it into the default.
  if (opt.logfile)
    return 0;
  struct winsize wsz {};
  if (ioctl(fileno(stderr), TIOCGWINSZ, &wsz) < 0)
    return 0;
  return wsz.ws_col;
}

// Scales to the largest fitting unit and stores its index, 0 to 3, which the callers use in their
// four-entry unit tables. In bytes, 3145728 in 2 seconds is 1572864 a second, so index 2 and 1.5.
// Bits use steps of 1000 instead of 1024.
double calc_rate(wgint bytes, double seconds, int *unit)
{
  const double step = opt.reportspeed ? 1000.0 : 1024.0;
  // Two dot rows finished by one read have no time between them, so half the timer's resolution
  // stands in. The check after it catches results that are still zero or negative.
  if (seconds == 0)
    seconds = ptimer_resolution() / 2.0;
  if (seconds <= 0)
    seconds = 1e-9;
  double rate = static_cast<double>(convert_to_bits(bytes)) / seconds;
  int u = 0;
  if (rate < step) {
    u = 0;
  } else if (rate < step * step) {
    u = 1;
    rate /= step;
  } else if (rate < step * step * step) {
    u = 2;
    rate /= step * step;
  } else {
    u = 3;
    rate /= step * step * step;
  }
  if (unit)
    *unit = u;
  return rate;
}

const char *retr_rate(wgint bytes, double seconds)
{
  static const char *const byte_units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  static const char *const bit_units[] = {"b/s", "Kb/s", "Mb/s", "Gb/s"};
  // The returned text lasts until the same thread calls again, so a caller that keeps it must copy
  // it.
  static thread_local char res[20]; // each worker's own
  int unit = 0;
  double rate = calc_rate(bytes, seconds, &unit);
  int decimals = rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
  std::snprintf(res, sizeof res, "%.*f %s", decimals, rate,
                opt.reportspeed ? bit_units[unit] : byte_units[unit]);
  return res;
}
