#include "progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "init.h"
#include "log.h"
#include "../tools/net_test_support.h"

namespace {

// Counts display columns, not bytes: a double-width character takes several bytes but two columns.
// Gives -1 when the bytes do not decode or a character is not printable. The result depends on the
// current locale, so it needs the one set by the fixture.
int cols(const std::string &s)
{
  // A string never decodes to more wide characters than it has bytes, so this leaves room for the
  // terminator too.
  std::vector<wchar_t> w(s.size() + 1);
  size_t n = std::mbstowcs(w.data(), s.c_str(), w.size());
  if (n == static_cast<size_t>(-1))
    return -1;
  return ::wcswidth(w.data(), n);
}

class ProgressTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = startup_options();
    ASSERT_TRUE(std::setlocale(LC_ALL, "C.UTF-8"));
    set_progress_implementation("dot"); // no bar parameters left from another test
    startup_options().reportspeed = false;
    startup_options().showprogress = true;
    startup_options().verbose = 1;
    startup_options().quiet = false;
    startup_options().logfile.reset();
    startup_options().dotstyle.reset();
  }
  void TearDown() override
  {
    std::setlocale(LC_ALL, "C");
    startup_options() = std::move(saved_);
  }

private:
  options saved_;
};

// The rows sit on both sides of each change of unit: seconds below 100, minutes below 6000 s (100
// min), hours below 172800 s (48 h), days with hours below 8640000 s (100 days), then days alone.
// Smaller remainders are dropped, not rounded: 7325 s is 2 h 2 min 5 s and prints "2h 2m".
// Condensed output leaves out the space between the two parts.
TEST(EtaToHumanShort, Table)
{
  struct eta_case {
    int secs;
    bool condensed;
    const char *text;
  };
  const eta_case cases[] = {
      {0, false, "0s"},          {59, false, "59s"},      {99, true, "99s"},
      {100, false, "1m 40s"},    {3725, false, "62m 5s"}, {3725, true, "62m5s"},
      {5999, true, "99m59s"},    {6000, false, "1h 40m"}, {7325, false, "2h 2m"},
      {172799, true, "47h59m"},  {172800, false, "2d 0h"}, {200000, false, "2d 7h"},
      {8639999, true, "99d23h"}, {8640000, false, "100d"},
  };
  for (const eta_case &c : cases)
    EXPECT_STREQ(eta_to_human_short(c.secs, c.condensed), c.text) << c.secs;
}

// An 80-column terminal gets a 79-column line. The name field takes 20 columns, the percentage 4
// and the inside of the bar 22. The final flag replaces the estimate with the time taken.
TEST_F(ProgressTest, BarCompleteDownloadAt80Columns)
{
  progress_ptr bar = bar_create_for_width("file.txt", 0, 1000, 80);
  bar_feed(bar.get(), 1000, 1.0);
  std::string image = bar_image(bar.get(), 1.0, true);
  EXPECT_EQ(image, "file.txt            100%[=====================>]    1000  1000 B/s   in 1.0s   ");
  EXPECT_EQ(cols(image), 79);
}

// The 500 bytes already present fill 11 of the 22 bar columns with plus signs. With 250 more, 75%
// of 22 gives 16 filled columns, so the new part is "====>". The speed counts only new bytes: 250
// in 0.5 s is 500 B/s.
TEST_F(ProgressTest, BarResumedDownloadShowsPlusPart)
{
  progress_ptr bar = bar_create_for_width("file.txt", 500, 1000, 80);
  bar_feed(bar.get(), 250, 0.5);
  std::string image = bar_image(bar.get(), 0.5, false);
  EXPECT_EQ(image, "file.txt             75%[+++++++++++====>      ]     750   500 B/s             ");
}

// The text ends at column 34 and ten blanks follow, which makes the returned image 44 columns long
// although the bar was created for 40. The length of an image is therefore no measure of the
// terminal's width here.
TEST_F(ProgressTest, BarNarrowTerminalHasNoBar)
{
  progress_ptr bar = bar_create_for_width("a.txt", 0, 2000, 40);
  bar_feed(bar.get(), 1000, 1.0);
  std::string image = bar_image(bar.get(), 1.0, false);
  // The line is cut back to the width where only padding overflows it.
  EXPECT_EQ(image, "a.txt" + std::string(8, ' ') + "50%    1000  1000 B/s" + std::string(10, ' '));
  EXPECT_EQ(cols(image), 44);
}

// With a total of 0 there is nothing to take a percentage of, so a three-column arrow moves one
// step per drawing, even when no time passes.
TEST_F(ProgressTest, BarUnknownSizeBounces)
{
  progress_ptr bar = bar_create_for_width("u", 0, 0, 80);
  const int bar_size = 22;
  // One trip there and back takes 2 * 22 - 6 = 38 drawings; the loop covers two of them and three
  // more, so both turning points are passed twice.
  for (int tick = 0; tick < 2 * (2 * bar_size - 6) + 3; ++tick) {
    std::string image = bar_image(bar.get(), 0.0, false);
    SCOPED_TRACE(image);
    // Fatal, because the fixed offsets used below need a line of this length.
    ASSERT_EQ(image.size(), 79u);
    EXPECT_EQ(image.substr(20, 4), "    "); // no percentage
    ASSERT_EQ(image[24], '[');
    ASSERT_EQ(image[24 + bar_size + 1], ']');
    std::string inside = image.substr(25, bar_size);
    int ind = tick % (2 * bar_size - 6);
    // Going right, the position equals ind, up to 19, where the arrow touches the right edge. From
    // 20 on the formula comes to 38 - ind: 18 at ind 20 and 1 at ind 37, after which the cycle
    // restarts at 0. Neither end position is drawn twice in a row.
    int left = ind < bar_size - 2 ? ind : bar_size - (ind - bar_size + 5) - 1;
    std::string expected(bar_size, ' ');
    expected.replace(static_cast<size_t>(left), 3, "<=>");
    EXPECT_EQ(inside, expected) << tick;
    EXPECT_NE(image.find(" --.-KB/s"), std::string::npos);
  }
}

TEST_F(ProgressTest, BarLongAsciiNameScrolls)
{
  const char *name = "abcdefghijklmnopqrstuvwxyz.txt"; // 30 columns, 19 shown
  progress_ptr bar = bar_create_for_width(name, 0, 100, 80);
  EXPECT_EQ(bar_image(bar.get(), 0, false).substr(0, 20), "abcdefghijklmnopqrs ");
  EXPECT_EQ(bar_image(bar.get(), 0, false).substr(0, 20), "bcdefghijklmnopqrst ");
  for (int i = 2; i < 11; ++i)
    (void)bar_image(bar.get(), 0, false);
  EXPECT_EQ(bar_image(bar.get(), 0, false).substr(0, 20), "abcdefghijklmnopqrs "); // wrapped
  EXPECT_EQ(bar_image(bar.get(), 0, false).substr(0, 20), "bcdefghijklmnopqrst ");
  EXPECT_EQ(bar_image(bar.get(), 0, true).substr(0, 20), "abcdefghijklmnopqrs "); // done

  set_progress_implementation("bar:force:noscroll");
  EXPECT_EQ(bar_image(bar.get(), 0, false).substr(0, 20), "abcdefghijklmnopqrs ");
  EXPECT_EQ(bar_image(bar.get(), 0, false).substr(0, 20), "abcdefghijklmnopqrs ");
}

// The offset counts columns, and 34 - 19 = 15 of them pass before the wrap at heads[15]. Nine
// double-width characters fill only 18 of the 19 columns, so a blank makes up the difference and
// the percentage stays where it is. At offset 14 seven characters are gone, and eight more plus
// ".tx" fill the field exactly.
TEST_F(ProgressTest, BarLongMultibyteNameIsCutAtCharacters)
{
  // 15 double-width characters and ".txt": 34 columns.
  const std::string name = "日本語のとても長いファイル名前.txt";
  progress_ptr bar = bar_create_for_width(name.c_str(), 0, 100, 80);
  std::vector<std::string> heads;
  for (int tick = 0; tick < 16; ++tick) {
    std::string image = bar_image(bar.get(), 0, false);
    EXPECT_EQ(cols(image), 79) << tick;
    heads.push_back(image);
  }
  auto starts = [](const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
  };
  const std::string pct = "  0%";
  EXPECT_TRUE(starts(heads[0], "日本語のとても長い  " + pct)) << heads[0];
  // Offset 1 falls inside the first character: it is skipped whole.
  EXPECT_TRUE(starts(heads[1], "本語のとても長いフ  " + pct)) << heads[1];
  EXPECT_TRUE(starts(heads[2], "本語のとても長いフ  " + pct)) << heads[2];
  EXPECT_TRUE(starts(heads[3], "語のとても長いファ  " + pct)) << heads[3];
  EXPECT_TRUE(starts(heads[14], "長いファイル名前.tx " + pct)) << heads[14];
  EXPECT_TRUE(starts(heads[15], "日本語のとても長い  " + pct)) << heads[15];
}

// Sent raw, ESC [2J would clear the terminal instead of showing a name. Each control byte becomes
// a four-character octal escape, and the field is measured after that: 12 characters and 8 blanks
// make 20.
TEST_F(ProgressTest, BarNameWithControlCharactersIsEscaped)
{
  progress_ptr bar = bar_create_for_width("a\x1b[2J\x07", 0, 100, 80);
  std::string image = bar_image(bar.get(), 0, false);
  EXPECT_EQ(image.substr(0, 20), "a\\033[2J\\007" + std::string(8, ' '));
  EXPECT_EQ(image.find('\x1b'), std::string::npos);
}

// The estimate is elapsed time * bytes left / bytes received. At 4.0 s that is 4 * 9000 / 1000 =
// 36 s. At 4.5 s a new calculation would give 18 s, but the old value is only half a second old
// and stays. At 5.5 s it is worked out again: 12.8, shown as 13 s.
TEST_F(ProgressTest, BarEstimateIsReusedForUnderASecond)
{
  progress_ptr bar = bar_create_for_width("f", 0, 10000, 80);
  bar_feed(bar.get(), 1000, 2.0);
  EXPECT_NE(bar_image(bar.get(), 2.0, false).find("        "), std::string::npos);
  std::string early = bar_image(bar.get(), 2.0, false);
  EXPECT_EQ(early.find("eta"), std::string::npos); // not before 3 seconds
  // The place of the estimate is filled with blanks, so the line keeps its length before one is
  // shown.
  EXPECT_EQ(early.substr(early.size() - 13), std::string(13, ' '));

  bar_feed(bar.get(), 0, 4.0);
  EXPECT_NE(bar_image(bar.get(), 4.0, false).find("   eta 36s"), std::string::npos);
  bar_feed(bar.get(), 1000, 4.5);
  EXPECT_NE(bar_image(bar.get(), 4.5, false).find("   eta 36s"), std::string::npos);
  bar_feed(bar.get(), 1000, 5.5);
  // 5.5 s * 7000 left / 3000 received.
  EXPECT_NE(bar_image(bar.get(), 5.5, false).find("   eta 13s"), std::string::npos);
}

// Six seconds without data make the speed unknown rather than slowly falling. The 500 bytes that
// follow come half a second after the previous feed, which would read as 1000 B/s if that interval
// were used.
TEST_F(ProgressTest, BarStallClearsTheSpeed)
{
  progress_ptr bar = bar_create_for_width("f", 0, 0, 80);
  bar_feed(bar.get(), 2048, 1.0);
  EXPECT_NE(bar_image(bar.get(), 1.0, false).find(" 2.00KB/s"), std::string::npos);
  bar_feed(bar.get(), 0, 7.0);
  EXPECT_NE(bar_image(bar.get(), 7.0, false).find(" --.-KB/s"), std::string::npos);
  // After the stall the first sample counts as one second.
  bar_feed(bar.get(), 500, 7.5);
  EXPECT_NE(bar_image(bar.get(), 7.5, false).find("  500 B/s"), std::string::npos);
}

// The announced size is only a starting value: 150 bytes against 100 must neither show 150% nor
// push the arrow past the bracket.
TEST_F(ProgressTest, BarTotalGrowsWhenMoreArrives)
{
  progress_ptr bar = bar_create_for_width("f", 0, 100, 80);
  bar_feed(bar.get(), 150, 1.0);
  std::string image = bar_image(bar.get(), 1.0, true);
  EXPECT_EQ(image.substr(20, 4), "100%");
  EXPECT_NE(image.find("=====================>]"), std::string::npos);
}

// Only the part before the first colon is judged, and it has to match in full: "bars" fails
// although it begins with a valid name. An empty name is accepted, with or without parameters
// after it.
TEST(ProgressImplementation, ValidNames)
{
  struct name_case {
    const char *text;
    bool valid;
  };
  const name_case cases[] = {
      {"", true},     {"b", true},          {"bar", true},    {"bar:force", true},
      {"d", true},    {"dot:mega", true},   {"x", false},     {"bars", false},
      {"barx:force", false}, {":noscroll", true},
  };
  for (const name_case &c : cases)
    EXPECT_EQ(valid_progress_implementation_p(c.text), c.valid) << c.text;
}

using CapturedLog = net_test::log_capture;

TEST_F(ProgressTest, DotStylesTable)
{
  struct style_case {
    const char *setting;
    wgint bytes;
    int spacing;
    int per_line;
  };
  const style_case cases[] = {
      {"dot:default", 1024, 10, 50}, {"dot:binary", 8192, 16, 48}, {"dot:MEGA", 65536, 8, 48},
      {"dot:giga", 1048576, 8, 32},  {"dot:bogus", 1048576, 8, 32}, // left unchanged
  };
  for (const style_case &c : cases) {
    testing::internal::CaptureStderr();
    set_progress_implementation(c.setting);
    const std::string said = testing::internal::GetCapturedStderr();
    // The quotes around the name follow the locale.
    if (std::string_view(c.setting) == "dot:bogus")
      EXPECT_TRUE(said.starts_with("Invalid dot style ") && said.find("bogus") != std::string::npos &&
                  said.ends_with("; leaving unchanged.\n"))
          << said;
    else
      EXPECT_EQ(said, "") << c.setting;
    EXPECT_EQ(progress_dot_geometry().bytes, c.bytes) << c.setting;
    EXPECT_EQ(progress_dot_geometry().spacing, c.spacing) << c.setting;
    EXPECT_EQ(progress_dot_geometry().per_line, c.per_line) << c.setting;
  }
  startup_options().dotstyle = "binary";
  set_progress_implementation("dot");
  EXPECT_EQ(progress_dot_geometry().bytes, 8192);
}

// A dot stands for 1024 bytes, so 51200 bytes complete a row of 50 and it gets its figures at
// once: half of the total, 50.0K per second and 1 s to go. The last row covers only the time since
// then: 3172 bytes in one second are 3.10K. Its 51 blanks stand for 47 absent dots and 4 gaps.
TEST_F(ProgressTest, DotRowsWithStatistics)
{
  set_progress_implementation("dot:default");
  CapturedLog log;
  progress_ptr p = progress_create("f", 0, 102400);
  EXPECT_FALSE(progress_interactive_p(p.get()));
  progress_update(p.get(), 51200, 1.0);
  progress_update(p.get(), 1024 * 3 + 100, 1.5);
  progress_finish(std::move(p), 2.0);
  const std::string dots10(10, '.');
  std::string row1 = "\n     0K " + dots10 + " " + dots10 + " " + dots10 + " " + dots10 + " " +
                     dots10 + " 50% 50.0K 1s";
  // Last row: 3 dots and 100 pending bytes over one second.
  std::string row2 = "\n    50K ..." + std::string(51, ' ') + " 53% 3.10K=2.0s\n\n";
  EXPECT_EQ(log.text(), row1 + row2);
}

// A row holds 51200 bytes. Of 120000, two whole rows (102400 bytes, 100K) are summed up in the
// skipping line; the other 17600 give 17 commas, in groups of 10 and 7.
TEST_F(ProgressTest, DotResumeShowsSkippedPart)
{
  set_progress_implementation("dot:default");
  CapturedLog log;
  progress_ptr p = progress_create("f", 120000, 0);
  progress_finish(std::move(p), 12.0);
  std::string commas = " " + std::string(10, ',') + " " + std::string(7, ',');
  std::string text = log.text();
  EXPECT_EQ(text.substr(0, text.find("\n   100K")), "\n        [ skipping 100K ]");
  EXPECT_NE(text.find("\n   100K" + commas + "   "), std::string::npos) << text;
  EXPECT_NE(text.find("=12s\n\n"), std::string::npos) << text;
}

// 40960 bytes in 2 s are 20.0K; counting the resumed 10240 as well would give 25.0K.
TEST_F(ProgressTest, DotResumedRowRateCountsOnlyNewBytes)
{
  set_progress_implementation("dot:default");
  CapturedLog log;
  // Resumed 10 dots into the first row; the 40 new dots take 2 seconds.
  progress_ptr p = progress_create("f", 10240, 0);
  progress_update(p.get(), 40960, 2.0);
  progress_finish(std::move(p), 2.0);
  EXPECT_NE(log.text().find(std::string(10, '.') + " 20.0K"), std::string::npos) << log.text();
}

TEST_F(ProgressTest, ForcedBarIsKeptWithoutTerminal)
{
  CapturedLog log;
  set_progress_implementation("bar");
  progress_ptr p = progress_create("f", 0, 10);
  EXPECT_FALSE(progress_interactive_p(p.get())); // standard error is no terminal here
  progress_finish(std::move(p), 0);

  set_progress_implementation("bar:force:noscroll");
  p = progress_create("f", 0, 10);
  EXPECT_TRUE(progress_interactive_p(p.get()));
  progress_finish(std::move(p), 0);

  // A forced bar survives a redirection of the output.
  progress_schedule_redirect();
  p = progress_create("f", 0, 10);
  EXPECT_TRUE(progress_interactive_p(p.get()));
  progress_finish(std::move(p), 0);
}

// Standard error on a pseudo-terminal for the life of the object.
class stderr_on_pty {
public:
  // Any failing step leaves ok_ false, and descriptors opened up to then are still closed by the
  // destructor. Callers have to ask ok() before relying on the terminal.
  stderr_on_pty()
  {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    saved_ = dup(2);
    if (slave_ >= 0 && saved_ >= 0)
      ok_ = dup2(slave_, 2) == 2;
  }
  ~stderr_on_pty()
  {
    // Standard error has to be put back before saved_, the only copy of the old one, is closed.
    if (ok_)
      dup2(saved_, 2);
    for (int fd : {saved_, slave_, master_})
      if (fd >= 0)
        close(fd);
  }
  bool ok() const { return ok_; }
  void set_columns(int columns)
  {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    // Descriptor 2 refers to the same terminal as slave_, so a size query on standard error sees
    // this value.
    ioctl(slave_, TIOCSWINSZ, &ws);
  }

private:
  int master_ = -1, slave_ = -1, saved_ = -1;
  bool ok_ = false;
};

// Shows three outcomes on a real terminal: a bar, dots because of the TERM value, and dots because
// a redirection was scheduled. The setting is applied again before each creation, so a switch to
// dots in one step cannot decide the next. The inner block gives standard error back before the
// test ends.
TEST_F(ProgressTest, RedirectionSwitchesTheBarToDots)
{
  CapturedLog log;
  {
    stderr_on_pty pty;
    if (!pty.ok())
      GTEST_SKIP() << "no pseudo-terminal";
    setenv("TERM", "xterm", 1);
    set_progress_implementation("bar");
    progress_ptr p = progress_create("f", 0, 10);
    EXPECT_TRUE(progress_interactive_p(p.get()));
    progress_finish(std::move(p), 0);

    setenv("TERM", "emacs", 1);
    set_progress_implementation("bar");
    p = progress_create("f", 0, 10);
    EXPECT_FALSE(progress_interactive_p(p.get()));
    progress_finish(std::move(p), 0);

    setenv("TERM", "xterm", 1);
    set_progress_implementation("bar");
    progress_schedule_redirect();
    p = progress_create("f", 0, 10);
    EXPECT_FALSE(progress_interactive_p(p.get()));
    progress_finish(std::move(p), 0);
  }
  unsetenv("TERM");
}

// The last image drawn into the log (images start with a carriage return).
std::string last_image(const std::string &log)
{
  // Earlier images stay in the log, so the search runs from the end. An image not yet followed by
  // a newline is taken up to the end of the log.
  size_t cr = log.rfind('\r');
  if (cr == std::string::npos)
    return "";
  std::string image = log.substr(cr + 1);
  return image.substr(0, image.find('\n'));
}

// Calls the signal handler directly, so the moment of the size change is fixed. The terminal size
// is set before each call. As in the other bar tests, the line is one column shorter than the
// terminal.
TEST_F(ProgressTest, WindowSizeSignalResizesTheBar)
{
  CapturedLog log;
  stderr_on_pty pty;
  if (!pty.ok())
    GTEST_SKIP() << "no pseudo-terminal";
  setenv("TERM", "xterm", 1);
  pty.set_columns(100);
  progress_handle_sigwinch(SIGWINCH); // the width is measured anew
  set_progress_implementation("bar");
  progress_ptr p = progress_create("f", 0, 1000);
  ASSERT_TRUE(progress_interactive_p(p.get()));
  // Creating the gauge already draws a first image, before any update.
  EXPECT_EQ(last_image(log.text()).size(), 99u);

  pty.set_columns(60);
  progress_handle_sigwinch(SIGWINCH);
  // Too soon for a redraw, but a new width forces one.
  progress_update(p.get(), 10, 0.01);
  EXPECT_EQ(last_image(log.text()).size(), 59u);
  // A further update and the final drawing must keep the new width.
  progress_update(p.get(), 10, 0.02);
  progress_finish(std::move(p), 0.03);
  EXPECT_EQ(last_image(log.text()).size(), 59u);
  unsetenv("TERM");
}

} // namespace
