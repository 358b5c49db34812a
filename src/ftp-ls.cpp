// FTP listing parsers and the HTML index page.

#include "ftp-ls.h"

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "hash.h"
#include "init.h"
#include "log.h"
#include "runstate.h"
#include "url.h"
#include "utils.h"

namespace {

// The index is tm_mon, counted from 0. unix_line matches these names in a listing without regard
// to case and index_entry prints them, so order and spelling serve both directions.
const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A year in a listing beyond this is nonsense (and would overflow tm).
constexpr int max_listing_year = 9999;
// The time-zone differential of listings is at most a day either way.
constexpr long max_timezone_differential = 24 * 3600;

// Calls fn(line) for each cleaned line of text (trailing CR and LF removed,
// TAB as space), in order, without keeping them; over-long lines are
// dropped.
template <class Fn> void for_each_listing_line(std::string_view text, Fn &&fn)
{
  // One buffer serves all lines, so fn gets a reference that the next line overwrites and must
  // copy what it keeps. Empty lines are passed on too, because the VMS parser takes a blank line
  // as the end of the entries.
  std::string clean;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line is taken off text before it is examined, so the continue for an over-long line
    // cannot loop on it. A last line without a newline empties text and ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.remove_suffix(1);
    if (line.size() > ftp_listing_max_line) {
      DEBUGP(("Listing line of %zu bytes dropped.\n", line.size()));
      continue;
    }
    clean.assign(line);
    for (char &c : clean)
      if (c == '\t')
        c = ' ';
    fn(clean);
  }
}

// The cleaned lines of text, for the parser that looks ahead.
std::vector<std::string> listing_lines(std::string_view text)
{
  std::vector<std::string> lines;
  for_each_listing_line(text, [&lines](const std::string &line) { lines.push_back(line); });
  return lines;
}

// A word of a line with its byte offset there. The text is a view, so the line must outlive the
// token; start lets unix_line find where the name column begins in the uncut line.
struct token {
  std::size_t start;
  std::string_view text;
};

// Splits on runs of spaces only; TABs have become spaces by then. No token is ever empty, so
// callers may read text[0] of a token, but a blank line gives an empty vector and must be tested
// for first.
std::vector<token> tokenize(std::string_view line)
{
  std::vector<token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    if (i == line.size())
      break;
    std::size_t e = line.find(' ', i);
    if (e == std::string_view::npos)
      e = line.size();
    tokens.push_back({i, line.substr(i, e - i)});
    i = e;
  }
  return tokens;
}

// A non-negative decimal number filling text; 0 when it is too large,
// nullopt when text is not a number.
std::optional<wgint> decimal_or_zero(std::string_view text)
{
  if (text.empty())
    return std::nullopt;
  for (char c : text)
    if (!ascii::is_digit(c))
      return std::nullopt;
  wgint value = 0;
  // The digits were checked above, so the only failure left is a value too large for wgint. Such a
  // size counts as 0 instead of making the caller drop the line.
  std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() ? value : 0;
}

// Leading digits of text (at most max_digits) as a number, advancing pos.
std::optional<int> leading_number(std::string_view text, std::size_t *pos, int max_digits)
{
  int value = 0;
  int digits = 0;
  // Digits past max_digits are left unread at *pos, which also keeps value from overflowing. A
  // caller that then expects a separator finds a digit: "2024" with a limit of 2 stops at the
  // second "2", and number_until fails on it.
  while (*pos < text.size() && ascii::is_digit(text[*pos]) && digits < max_digits) {
    value = value * 10 + (text[*pos] - '0');
    ++*pos;
    ++digits;
  }
  if (digits == 0)
    return std::nullopt;
  return value;
}

// Turns the ten-character mode column into permission bits: "-rw-r--r--" gives 6, 4 and 4, so
// 0644. Character 0 is the file type and is skipped. A lower-case "s" counts as execute, while
// "S", "t" and "T" add nothing. A shorter column gives 0, which also keeps the substr calls in
// range.
int unix_perms(std::string_view mode)
{
  if (mode.size() < 10)
    return 0;
  int perms = 0;
  for (int group = 0; group < 3; ++group) {
    std::string_view g = mode.substr(1 + 3 * static_cast<std::size_t>(group), 3);
    int bits = 0;
    if (g[0] == 'r')
      bits += 4;
    if (g[1] == 'w')
      bits += 2;
    if (g[2] == 'x' || g[2] == 's')
      bits += 1;
    perms = (perms << 3) | bits;
  }
  return perms;
}

// A date's fields as mktime and timegm take them (years since 1900, months
// from 0).
struct tm broken_down(int year, int month, int day, int hour, int min, int sec)
{
  struct tm t {};
  t.tm_year = year;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// The local time of the broken-down date, DST left to the system.
time_t local_time_of(int year, int month, int day, int hour, int min, int sec)
{
  struct tm t = broken_down(year, month, day, hour, min, sec);
  // A negative tm_isdst makes mktime work out whether daylight saving time applied on that date.
  // The zero left by broken_down would claim standard time and shift summer dates by an hour in
  // zones that have it.
  t.tm_isdst = -1;
  return mktime(&t);
}

// The same date read as UTC: Unix servers list their times in UTC (as the
// file system keeps them), whatever the client's zone.
time_t utc_time_of(int year, int month, int day, int hour, int min, int sec)
{
  struct tm t = broken_down(year, month, day, hour, min, sec);
  return timegm(&t);
}

// Declared early because unix_line needs it and the definition stands with the VMS helpers.
long timezone_differential();

// The defaults stand for columns that were not given. A year of -1 makes unix_timestamp choose the
// year, and a missing time means midnight, with have_time lowering the precision to a day.
struct unix_time_fields {
  int month = -1;
  int day = 0;
  int year = -1; // -1: not given
  int hour = 0, min = 0, sec = 0;
  bool have_time = false;
};

// Reads the year-or-time token of a Unix listing line.
void unix_year_or_time(std::string_view tok, unix_time_fields *tf)
{
  std::size_t pos = 0;
  // Six digits fit an int, so a senseless year is still read whole and can be refused by unix_line
  // against max_listing_year. The same number turns out to be the hour when a colon follows.
  std::optional<int> n = leading_number(tok, &pos, 6);
  if (!n) {
    DEBUGP(("time: %02d:%02d:%02d (no yr); ", 0, 0, 0));
    return;
  }
  if (pos < tok.size() && tok[pos] == ':') {
    ++pos;
    tf->hour = *n;
    tf->min = leading_number(tok, &pos, 2).value_or(0);
    if (pos < tok.size() && tok[pos] == ':') {
      ++pos;
      tf->sec = leading_number(tok, &pos, 2).value_or(0);
    }
    tf->have_time = true;
    DEBUGP(("time: %02d:%02d:%02d (no yr); ", tf->hour, tf->min, tf->sec));
  } else {
    tf->year = *n;
    DEBUGP(("year: %d (no tm); ", tf->year));
  }
}

// The name part of a Unix listing line, from the name token on; false when
// the line is in error, *ignored for "." and "..".
bool unix_name(std::string_view rest, fileinfo *f, bool *ignored)
{
  // The target is cut off first, so the checks and the marker removal below see only the link's
  // own name. The first arrow splits the text: "a -> b -> c" is the link "a" to "b -> c".
  if (f->type == file_symlink) {
    std::size_t arrow = rest.find(" -> ");
    if (arrow == std::string_view::npos)
      return false;
    f->link_target = std::string(rest.substr(arrow + 4));
    DEBUGP(("link to: %s\n", f->link_target->c_str()));
    rest = rest.substr(0, arrow);
  }
  if (rest == "." || rest == "..") {
    DEBUGP(("\nIgnoring `.' and `..'; "));
    *ignored = true;
    return true;
  }
  if (rest.empty())
    return false;
  if (f->type == file_directory && rest.back() == '/') {
    rest.remove_suffix(1);
    DEBUGP(("trailing `/' on dir.\n"));
  } else if (f->type == file_symlink && rest.back() == '@') {
    rest.remove_suffix(1);
    // The "*" is taken as a marker only when an execute bit is set, otherwise it belongs to the
    // name. This is why unix_line sets type and perms before calling here; with fixed permissions
    // a plain file has 0644 and keeps its "*".
    DEBUGP(("trailing `@' on link.\n"));
  } else if (f->type == file_plain && rest.back() == '*' && (f->perms & 0111)) {
    rest.remove_suffix(1);
    DEBUGP(("trailing `*' on exec.\n"));
  }
  f->name = std::string(rest);
  return true;
}

// Fills in the year for lines that show a time instead. A month later than the current UTC month
// must lie in the past year: in March (tm_mon 2) a line with "Nov" (10) gets last year. A given
// year from 1900 on is reduced to tm_year's base, so 2023 becomes 123; a smaller one is used as
// tm_year directly.
time_t unix_timestamp(const unix_time_fields &tf)
{
  int year = tf.year;
  if (year < 0) {
    time_t now = time(nullptr);
    struct tm lt {};
    gmtime_r(&now, &lt);
    year = lt.tm_year;
    if (tf.month > lt.tm_mon)
      --year;
  } else if (year >= 1900) {
    year -= 1900;
  }
  return utc_time_of(year, tf.month, tf.day, tf.hour, tf.min, tf.sec);
}

// One line of a Unix listing; nullopt when it is dropped.
std::optional<fileinfo> unix_line(const std::string &line, bool fixed_perms)
{
  if (line.size() >= 5 && ascii::equal_nocase(std::string_view(line).substr(0, 5), "total"))
    return std::nullopt;
  std::vector<token> tokens = tokenize(line);
  if (tokens.empty())
    return std::nullopt;
  fileinfo f;
  switch (tokens[0].text[0]) {
  case '-': f.type = file_plain; DEBUGP(("PLAINFILE; ")); break;
  case 'd': f.type = file_directory; DEBUGP(("DIRECTORY; ")); break;
  case 'l': f.type = file_symlink; DEBUGP(("SYMLINK; ")); break;
  default: f.type = file_other; DEBUGP(("UNKNOWN; ")); break;
  }
  if (fixed_perms) {
    f.perms = f.type == file_directory ? 0755 : 0644;
    DEBUGP(("implicit perms %0o; ", static_cast<unsigned>(f.perms)));
  } else {
    f.perms = unix_perms(tokens[0].text);
    DEBUGP(("perms %0o; ", static_cast<unsigned>(f.perms)));
  }
  unix_time_fields tf;
  bool error = false, ignored = false, named = false;
  // Counts down the columns after the month and is negative until one is found. The month sets it
  // to 5, then the decrement at the top gives 4 for the day, 3 for the year or time and 2 for the
  // name. In "-rw-r--r-- 1 ftp ftp 1024 Nov 12 10:30 a b" the size is 1024, the token before
  // "Nov", and the name is "a b".
  int next = -1;
  for (std::size_t i = 1; i < tokens.size() && !error && !named; ++i) {
    std::string_view tok = tokens[i].text;
    --next;
    if (next < 0) {
      for (int m = 0; m < 12; ++m)
        if (ascii::equal_nocase(tok, months[m])) {
          // The month anchors the line because the number of columns before it varies. The token
          // just before it must be a number, and token 0 is the mode column, so a month at index 1
          // has no size and the line is dropped.
          std::optional<wgint> size = i > 1 ? decimal_or_zero(tokens[i - 1].text) : std::nullopt;
          if (!size) {
            error = true;
            break;
          }
          f.size = *size;
          DEBUGP(("size: %s; ", number_to_static_string(f.size)));
          tf.month = m;
          DEBUGP(("month: %s; ", months[m]));
          next = 5;
          break;
        }
    } else if (next == 4) {
      std::size_t pos = 0;
      std::optional<int> day = leading_number(tok, &pos, 2);
      if (!day || *day < 1 || *day > 31)
        error = true;
      else
        tf.day = *day;
      DEBUGP(("day: %d; ", tf.day));
    } else if (next == 3) {
      unix_year_or_time(tok, &tf);
    } else if (next == 2) {
      // The name starts after the one space that ends the year or time
      // column, so that a name's own leading spaces stay.
      std::size_t name_start = tokens[i - 1].start + tokens[i - 1].text.size() + 1;
      error = !unix_name(std::string_view(line).substr(name_start), &f, &ignored);
      named = true;
    }
  }
  // A line that ends before the name column, or has no month at all, is dropped here. From this
  // point on a month and day are set, which unix_timestamp relies on.
  if (!named)
    error = true;
  // The ranges are checked before the time is computed, since timegm would carry an hour of 30
  // into the next day instead of failing. Second 60 is allowed for a leap second.
  if (error || ignored || tf.year > max_listing_year || tf.hour > 23 || tf.min > 59 ||
      tf.sec > 60 || !ftp_safe_entry_name_p(f.name)) {
    DEBUGP(("Skipping.\n"));
    return std::nullopt;
  }
  DEBUGP(("%s\n", escnonprint(f.name.c_str())));
  // UTC, unless the user said the server lists its local time.
  f.timestamp = unix_timestamp(tf) + timezone_differential();
  f.time_precision = tf.have_time ? precision_minutes : precision_day;
  return f;
}

// Reads the number ending at the next stop character from pos.
std::optional<int> number_until(std::string_view s, std::size_t *pos, char stop, int max_digits)
{
  // Works on a copy of the position, so *pos stays put when the number or the stop character is
  // missing. On success it points just past the stop character.
  std::size_t p = *pos;
  std::optional<int> n = leading_number(s, &p, max_digits);
  if (!n || p >= s.size() || s[p] != stop)
    return std::nullopt;
  *pos = p + 1;
  return n;
}

// Reads a DOS-style line by fixed columns: date, time with AM or PM, then "<DIR>" or a size, then
// the name to the end of the line. In "11-12-23  10:30AM       <DIR>          pub" the name starts
// at column 39; a four-digit year moves it to 41. Taking the name by column keeps spaces inside
// it.
std::optional<fileinfo> winnt_line(const std::string &line)
{
  if (line.size() < 40)
    return std::nullopt;
  std::string_view s = line;
  std::size_t pos = 0;
  std::optional<int> month = number_until(s, &pos, '-', 2);
  std::optional<int> day = month ? number_until(s, &pos, '-', 2) : std::nullopt;
  std::size_t year_start = pos;
  std::optional<int> year = day ? number_until(s, &pos, ' ', 4) : std::nullopt;
  if (!year || *day < 1 || *day > 31)
    return std::nullopt;
  // number_until has moved pos one past the space, so pos - 1 - year_start is the number of year
  // digits. It is the width and not the value that shifts the name column.
  bool four_digit_year = pos - 1 - year_start == 4;
  // Converts to years since 1900. Two-digit years up to 70 belong to the 2000s and 71 to 99 to the
  // 1900s: 23 becomes 123 (2023), 99 stays 99 (1999), and 2024 becomes 124.
  int tm_year = *year <= 70 ? *year + 100 : (*year < 1900 ? *year : *year - 1900);
  std::size_t name_col = four_digit_year ? 41 : 39;
  if (name_col >= s.size())
    return std::nullopt;
  fileinfo f;
  f.name = std::string(s.substr(name_col));
  DEBUGP(("Name: '%s'\n", escnonprint(f.name.c_str())));
  while (pos < s.size() && s[pos] == ' ')
    ++pos;
  std::optional<int> hour = number_until(s, &pos, ':', 2);
  std::size_t min_start = pos;
  std::optional<int> min = hour ? leading_number(s, &pos, 2) : std::nullopt;
  if (!min || pos >= s.size() || pos + 1 >= s.size() || s[pos + 1] != 'M' ||
      (s[pos] != 'A' && s[pos] != 'P') || *hour > 12 || *min > 59 || min_start == pos)
    return std::nullopt;
  // On the 12-hour clock 12 stands for 0, so 12:30AM becomes 00:30 and 12:30PM becomes 12:30 once
  // the PM offset is added; 1:30PM becomes 13:30.
  int h = *hour == 12 ? 0 : *hour;
  if (s[pos] == 'P')
    h += 12;
  pos += 2;
  // Unlike the Unix times, this one is read in the client's own zone, and the user's time-zone
  // differential is not added.
  f.timestamp = local_time_of(tm_year, *month > 0 ? *month - 1 : 0, *day, h, *min, 0);
  f.time_precision = precision_minutes;
  DEBUGP(("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n", tm_year + 1900,
          *month > 0 ? *month : 1, *day, h, *min));
  DEBUGP(("Timestamp: %ld\n", static_cast<long>(f.timestamp)));
  while (pos < s.size() && s[pos] == ' ')
    ++pos;
  // The "<DIR>" or size has to start before the name column. Without this test, a line with that
  // column blank would have its name read as a size.
  if (pos >= s.size() || pos >= name_col)
    return std::nullopt;
  if (s[pos] == '<') {
    f.type = file_directory;
    f.perms = 0755;
    DEBUGP(("Directory\n"));
  } else {
    std::size_t e = s.find(' ', pos);
    std::optional<wgint> size = decimal_or_zero(s.substr(pos, e - pos));
    if (!size)
      return std::nullopt;
    f.type = file_plain;
    f.size = *size;
    f.perms = 0644;
    DEBUGP(("File, size %s bytes\n", number_to_static_string(f.size)));
  }
  if (!ftp_safe_entry_name_p(f.name))
    return std::nullopt;
  return f;
}

// True for an empty line as well as one of spaces only. Since tokenize splits on the same
// character, a line that fails this test has at least one token.
bool blank_line_p(const std::string &line)
{
  return line.find_first_not_of(' ') == std::string::npos;
}

// Decodes the caret escapes of a VMS file name.
std::string vms_unescape(std::string_view name)
{
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A caret at the very end has nothing to escape and is kept. Elsewhere two hex digits after it
    // give one byte, so "A^20B" becomes "A B", and other characters stand for themselves, as in
    // "^." for ".". A decoded "/" or NUL is possible; ftp_parse_vms_ls tests the name after
    // decoding.
    if (name[i] != '^' || i + 1 == name.size()) {
      out += name[i];
      continue;
    }
    char c = name[i + 1];
    if (ascii::is_hex(c) && i + 2 < name.size() && ascii::is_hex(name[i + 2])) {
      out += static_cast<char>(ascii::hex_value(c) * 16 + ascii::hex_value(name[i + 2]));
      i += 2;
    } else if (c == '_') {
      out += ' ';
      ++i;
    } else if (c == '/') {
      out += '?';
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Name, type and permissions of a VMS entry from its first token; returns
// the version number (-1 when the name carries none).
long vms_name(std::string_view tok, fileinfo *f)
{
  DEBUGP(("file name: '%.*s'\n", static_cast<int>(tok.size()), tok.data()));
  std::size_t semi = tok.rfind(';');
  long version = -1;
  // Only a semicolon followed by nothing but digits starts a version, and not one escaped by a
  // caret. "README.TXT;12" gives version 12 and the name "README.TXT". This has to come before
  // vms_unescape, which removes the carets that tell the two cases apart.
  if (semi != std::string_view::npos && semi + 1 < tok.size() &&
      tok.find_first_not_of("0123456789", semi + 1) == std::string_view::npos &&
      (semi == 0 || tok[semi - 1] != '^')) {
    std::string_view digits = tok.substr(semi + 1);
    // Versions run up to 32767; longer digit runs count as the largest.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), version).ec != std::errc())
      version = LONG_MAX;
    tok = tok.substr(0, semi);
  }
  std::string name = vms_unescape(tok);
  DEBUGP(("file name-^: '%s'\n", escnonprint(name.c_str())));
  auto ends_nocase = [&name](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           ascii::equal_nocase(std::string_view(name).substr(name.size() - suffix.size()), suffix);
  };
  if (ends_nocase(".DIR")) {
    name.resize(name.size() - 4);
    f->type = file_directory;
    f->perms = 0755;
    DEBUGP(("Directory (nv)\n"));
  } else if (ends_nocase(".DIR;1")) {
    name.resize(name.size() - 6);
    f->type = file_directory;
    f->perms = 0755;
    DEBUGP(("Directory (v)\n"));
  } else {
    f->type = file_plain;
    f->perms = 0644;
    DEBUGP(("File\n"));
  }
  f->name = std::move(name);
  DEBUGP(("Name: '%s'\n", escnonprint(f->name.c_str())));
  return version;
}

// The fields are system, owner, group and world, and Unix has no place for the first, so the first
// comma clears its bits. Later commas shift by one octal digit. "(RWED,RWED,RE,)" gives 7, cleared
// to 0, then 7, 070, 075 and finally 0750; parentheses are ignored.
int vms_protection(std::string_view tok)
{
  int perms = 0;
  bool system_field = true;
  for (char c : tok) {
    switch (c) {
    case 'R': perms |= 4; break;
    case 'W':
    case 'D': perms |= 2; break; // write and delete are one Unix bit
    case 'E': perms |= 1; break;
    case ',':
      if (system_field) {
        perms = 0;
        system_field = false;
      } else {
        perms <<= 3;
      }
      break;
    default: break;
    }
  }
  return perms;
}

// Tells the columns apart by their characters, not by position. A date replaces *date_time and a
// time is appended, so the date must come first, as in "12-NOV-2023 10:30:00". The length limit of
// 11 fits such dates and keeps longer tokens with a "-" or ":" from being taken for one. The size
// column is not stored.
void vms_attribute(std::string_view tok, fileinfo *f, std::string *date_time)
{
  DEBUGP(("Token: >%.*s<: ", static_cast<int>(tok.size()), tok.data()));
  constexpr std::size_t max_date_time = 31;
  if (tok.size() < 12 && tok.find('-') != std::string_view::npos) {
    *date_time = std::string(tok.substr(0, max_date_time - 1)) + " ";
    DEBUGP(("Date.\n"));
  } else if (tok.size() < 12 && tok.find(':') != std::string_view::npos) {
    // The std::min keeps the unsigned subtraction from wrapping when the string is already at or
    // above the limit.
    date_time->append(tok.substr(0, max_date_time - std::min(max_date_time, date_time->size())));
    DEBUGP(("Time. "));
    DEBUGP(("Date time: >%s<\n", date_time->c_str()));
  } else if (tok.find('[') != std::string_view::npos) {
    DEBUGP(("Owner.\n"));
  } else if (tok.find('(') != std::string_view::npos) {
    f->perms = vms_protection(tok);
    DEBUGP(("Prot. perms = %0o.\n", static_cast<unsigned>(f->perms)));
  } else {
    DEBUGP(("Ignored (size?).\n"));
  }
}

// Seconds to add to Unix and VMS times, from the environment. An unset, unreadable or out-of-range
// value means 0. A leading "+" or space is not accepted by from_chars, while text after the number
// is ignored, so "3600s" counts as 3600.
long timezone_differential()
{
  const char *env = getenv("KELM_TIMEZONE_DIFFERENTIAL");
  if (!env)
    return 0;
  long value = 0;
  std::from_chars_result r = std::from_chars(env, env + std::strlen(env), value);
  if (r.ec != std::errc() || value > max_timezone_differential ||
      value < -max_timezone_differential)
    return 0;
  DEBUGP(("Time differential = %ld.\n", value));
  return value;
}

// The fields start as the current local time, so an entry without a date gets the present moment.
// A date is read in the client's zone, then the differential is added.
time_t vms_timestamp(const std::string &date_time)
{
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  if (!date_time.empty())
    (void)strptime(date_time.c_str(), "%d-%b-%Y %H:%M:%S", &t);
  t.tm_isdst = -1;
  time_t stamp = mktime(&t) + timezone_differential();
  DEBUGP(("Timestamp: %ld\n", static_cast<long>(stamp)));
  return stamp;
}

// A dropped line (nullopt) takes no room in the list. *cut is set when an entry finds the list
// full and is never cleared here, so the caller must start it as false; it may be null.
void push_entry(fileinfo_list *list, std::optional<fileinfo> f, bool *cut)
{
  if (!f)
    return;
  if (list->size() < ftp_listing_max_entries)
    list->push_back(std::move(*f));
  else if (cut)
    *cut = true;
}

// The versions of the VMS files listed so far: of several versions of one
// file only the newest is kept, since it is the one RETR of the bare name
// returns (its date and size are the ones that count).
class vms_versions {
public:
  // Keeps one list entry per name. A higher version overwrites the entry in place, so it holds the
  // position of the first one seen: "A.TXT;3" followed by "A.TXT;5" leaves version 5 in the old
  // slot. Equal or lower versions are dropped, and a name without a version (-1) gives way to a
  // numbered one.
  void offer(fileinfo_list *list, fileinfo f, long version, bool *cut)
  {
    if (kept *k = seen_.get(f.name)) {
      if (version > k->version) {
        k->version = version;
        (*list)[k->index] = std::move(f);
      }
      return;
    }
    std::size_t index = list->size();
    std::string name = f.name;
    push_entry(list, std::move(f), cut);
    // The list does not grow when it is full. Recording the name anyway would store an index past
    // the end, which a later version would then write to.
    if (list->size() > index)
      seen_.put(std::move(name), kept{index, version});
  }

private:
  // The index stays valid because offer only appends to the list or overwrites in place. Nothing
  // may be erased or reordered while versions are still being offered.
  struct kept {
    std::size_t index;
    long version;
  };
  hash_map<std::string, kept> seen_;
};

// Repeats the name test on a whole list, so that whatever ftp_parse_ls returns has passed it,
// whichever parser ran. Callers of the single parsers rely on the tests made there line by line.
fileinfo_list escape_check(fileinfo_list list)
{
  std::erase_if(list, [](const fileinfo &f) { return !ftp_safe_entry_name_p(f.name); });
  return list;
}

} // namespace

// Accepts a name only if it is a single path component. A "/" or ".." would lead out of the listed
// directory, and a NUL would make C string functions see a shorter name than the one tested.
bool ftp_safe_entry_name_p(std::string_view name)
{
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

fileinfo_list ftp_parse_unix_ls(std::string_view text, bool fixed_perms, bool *cut)
{
  fileinfo_list list;
  for_each_listing_line(text, [&](const std::string &line) {
    push_entry(&list, unix_line(line, fixed_perms), cut);
  });
  return list;
}

fileinfo_list ftp_parse_winnt_ls(std::string_view text, bool *cut)
{
  fileinfo_list list;
  for_each_listing_line(text, [&](const std::string &line) {
    push_entry(&list, winnt_line(line), cut);
  });
  return list;
}

fileinfo_list ftp_parse_vms_ls(std::string_view text, bool *cut)
{
  fileinfo_list list;
  vms_versions newest;
  std::vector<std::string> lines = listing_lines(text);
  std::size_t i = 0;
  bool heading_seen = false;
  // Skips the blank lines and at most one heading that ends in "]", the directory specification. A
  // second such line is taken as an entry.
  while (i < lines.size() &&
         (blank_line_p(lines[i]) || (!heading_seen && !lines[i].empty() && lines[i].back() == ']'))) {
    if (!blank_line_p(lines[i]))
      heading_seen = true;
    ++i;
  }
  // A total right after the heading means the directory has no files. Otherwise the total is not
  // reached, since the loop below stops at the blank line before it.
  if (i < lines.size() && lines[i].rfind("Total of ", 0) == 0)
    return list;
  while (i < lines.size() && !blank_line_p(lines[i])) {
    std::vector<token> tokens = tokenize(lines[i]);
    fileinfo f;
    long version = vms_name(tokens[0].text, &f);
    ++i;
    std::vector<token> attrs(tokens.begin() + 1, tokens.end());
    // Declared outside the if because the tokens in attrs are views into it and are still read
    // after the block.
    std::string attr_line;
    if (attrs.empty()) {
      DEBUGP(("Getting additional line.\n"));
      if (i == lines.size()) {
        DEBUGP(("EOF. Leaving listing parser.\n"));
        break;
      }
      if (lines[i].empty()) {
        DEBUGP(("Blank line. Leaving listing parser.\n"));
        break;
      }
      if (lines[i][0] != ' ') {
        DEBUGP(("Non-blank in column 1. Must be a new file name?\n"));
        // The name just read had no attributes and is dropped. i already points at the new line,
        // so the loop handles that as the next entry.
        continue;
      }
      attr_line = lines[i++];
      attrs = tokenize(attr_line);
      if (attrs.empty()) {
        DEBUGP(("Null token. Leaving listing parser.\n"));
        break;
      }
    }
    std::string date_time;
    for (const token &t : attrs)
      vms_attribute(t.text, &f, &date_time);
    f.timestamp = vms_timestamp(date_time);
    f.time_precision = precision_minutes;
    if (ftp_safe_entry_name_p(f.name))
      newest.offer(&list, std::move(f), version, cut);
  }
  return list;
}

namespace {

// The parser for the system type, over the whole text.
fileinfo_list parse_listing_text(std::string_view text, stype system_type, bool *cut)
{
  switch (system_type) {
  case sys_unix: return escape_check(ftp_parse_unix_ls(text, false, cut));
  case sys_vms: return escape_check(ftp_parse_vms_ls(text, cut));
  case sys_winnt:
    // A listing that starts with a digit is in DOS style, where the date comes first. Other output
    // of such a server is read as Unix style, with permissions implied by the type rather than
    // read from the mode column.
    if (!text.empty() && ascii::is_digit(text[0]))
      return escape_check(ftp_parse_winnt_ls(text, cut));
    return escape_check(ftp_parse_unix_ls(text, true, cut));
  case sys_macos: return escape_check(ftp_parse_unix_ls(text, true, cut));
  case sys_os400:
  case sys_other:
    break;
  }
  logprintf(log_normal, _("Unsupported listing type, trying Unix listing parser.\n"));
  return escape_check(ftp_parse_unix_ls(text, false, cut));
}

} // namespace

// Reads a saved listing and parses it by system type. A file that cannot be read is logged and
// gives an empty list, the same as an empty directory. *cut is set when bytes or entries were left
// out and is otherwise untouched, so the caller initialises it.
fileinfo_list ftp_parse_ls(const char *file, stype system_type, bool *cut)
{
  file_contents_ptr fc = kelm_read_file(file);
  if (!fc) {
    logprintf(log_normal, "%s: %s\n", file, std::strerror(errno));
    return {};
  }
  std::string_view text = fc->view();
  bool bytes_cut = static_cast<wgint>(text.size()) > ftp_listing_max_bytes;
  if (bytes_cut) {
    logprintf(log_normal, _("%s: listing longer than %s bytes; the rest is ignored.\n"),
              quote(file), number_to_static_string(ftp_listing_max_bytes));
    text = text.substr(0, static_cast<std::size_t>(ftp_listing_max_bytes));
  }
  bool entries_cut = false;
  fileinfo_list list = parse_listing_text(text, system_type, &entries_cut);
  if (entries_cut)
    logprintf(log_normal, _("%s: listing of more than %s entries; the rest is ignored.\n"),
              quote(file), number_to_static_string(ftp_listing_max_entries));
  if (cut && (bytes_cut || entries_cut))
    *cut = true;
  return list;
}

namespace {

// HTML quoting for the index page: the conversion quoting plus the single
// quote, so that no listing name can open an attribute or a tag.
std::string index_quote(const std::string &text)
{
  std::string quoted = html_quote_string(text.c_str());
  // The single quotes are replaced in a second pass, so that the ampersand of the added entity is
  // not itself quoted again.
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '\'')
      out += "&#39;";
    else
      out += c;
  }
  return out;
}

// One line of the index: time, type, link and size or link target. The prefix, host and directory
// arrive already quoted for HTML, while the name and link target are raw and are quoted here.
std::string index_entry(const fileinfo &f, const std::string &prefix, const url &u,
                        const std::string &quoted_host, const std::string &quoted_dir)
{
  std::string line = "  ";
  struct tm t {};
  // mktime returns -1 for a time it cannot represent, so that value is shown as unknown.
  if (f.timestamp != -1 && localtime_r(&f.timestamp, &t)) {
    line += aprintf("%d %s %02d ", t.tm_year + 1900, months[t.tm_mon], t.tm_mday);
    if (f.time_precision == precision_minutes)
      line += aprintf("%02d:%02d  ", t.tm_hour, t.tm_min);
    else
      line += "       ";
  } else {
    line += _("time unknown       ");
  }
  switch (f.type) {
  case file_plain: line += _("File        "); break;
  case file_directory: line += _("Directory   "); break;
  case file_symlink: line += _("Link        "); break;
  case file_other: line += _("Not sure    "); break;
  }
  line += aprintf("<a href=\"ftp://%s%s:%d", prefix.c_str(), quoted_host.c_str(), u.port);
  // Puts exactly one slash between port and path and one before the name: "pub" gives
  // ":21/pub/name" and an empty directory gives ":21/name".
  if (quoted_dir.empty() || quoted_dir[0] != '/')
    line += '/';
  line += quoted_dir;
  if (!quoted_dir.empty())
    line += '/';
  // URL escaping comes first and HTML quoting second, because the browser undoes them in the
  // opposite order. The visible text below is quoted for HTML only, so it shows the name itself.
  line += index_quote(url_escape_unsafe_and_reserved(f.name));
  if (f.type == file_directory)
    line += '/';
  line += "\">" + index_quote(f.name);
  if (f.type == file_directory)
    line += '/';
  line += "</a> ";
  if (f.type == file_plain)
    line += aprintf(_(" (%s bytes)"), number_to_static_string(f.size));
  else if (f.type == file_symlink)
    line += "-> " + index_quote(f.link_target ? *f.link_target : std::string("(nil)"));
  line += '\n';
  return line;
}

} // namespace

std::string ftp_index_text(const url &u, const fileinfo_list &list)
{
  std::string prefix;
  if (u.user)
    prefix = index_quote(url_escape(*u.user)) + "@";
  std::string quoted_dir = index_quote(u.dir);
  std::string quoted_host = index_quote(u.host);
  std::string title = aprintf(_("Index of /%s on %s:%d"), quoted_dir.c_str(),
                               quoted_host.c_str(), u.port);
  std::string page = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n";
  page += "<html>\n<head>\n<title>" + title + "</title>\n</head>\n<body>\n<h1>" + title +
          "</h1>\n<hr>\n<pre>\n";
  // The directory is needed in two forms: quoted_dir for the title, and this one, escaped for a
  // URL before the HTML quoting, for the links.
  std::string dir_in_link = index_quote(url_escape(u.dir));
  for (const fileinfo &f : list)
    page += index_entry(f, prefix, u, quoted_host, dir_in_link);
  page += "</pre>\n</body>\n</html>\n";
  return page;
}

namespace {

// The index page could not be written whole: said, and the caller's code.
result_code index_write_failed(const char *file, int err)
{
  logprintf(log_normal, _("Cannot write to %s (%s).\n"), quote(file), std::strerror(err));
  return RC_FILE_WRITE_FAILED;
}

} // namespace

// Builds the whole page in memory, then writes it either to the run's shared output stream or to a
// file of its own. The shared stream is flushed but left open, since it is not owned here.
result_code ftp_index(const char *file, const url &u, const fileinfo_list &list)
{
  std::string page = ftp_index_text(u, list);
  if (FILE *out = current_run().output_stream; opt.outputdocument && out) {
    if (fwrite(page.data(), 1, page.size(), out) != page.size() || fflush(out) != 0)
      return index_write_failed(file, errno);
    return RC_FTP_OK;
  }
  int err = 0;
  file_ptr fp(open_local_file(file, false, false, &err));
  if (!fp) {
    logprintf(log_normal, "%s: %s\n", file, std::strerror(err));
    return RC_FILE_OPEN_FAILED;
  }
  if (fwrite(page.data(), 1, page.size(), fp.get()) != page.size() || fflush(fp.get()) != 0)
    return index_write_failed(file, errno);
  // Closing can report a write error that the earlier calls did not, so its result counts too.
  // release() gives up ownership first; otherwise file_ptr would close the same stream a second
  // time.
  if (fclose(fp.release()) != 0)
    return index_write_failed(file, errno);
  return RC_FTP_OK;
}
