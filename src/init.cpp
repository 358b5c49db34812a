// The settings record, its command table with the value parsers, the
// startup-file reader and the end-of-run clean-up.
#include "init.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exits.h"
#include "log.h"
#include "runstate.h"
#include "utils.h"

namespace {
// Turns setting text into typed values held in one process-wide record. defaults() replaces the
// whole record, so it has to come before everything else; initialize() then reads the system
// start-up file and after it the user's, and setoptval() and run_command() apply single settings.
// These routes meet in setval_internal(), which takes a row of the sorted command table and lets
// run_handler() pick the parser by the row's kind. A parser gets the field its row points at, or
// writes the record itself, and reports a bad value by returning false; its caller decides whether
// to go on or exit. A later value replaces an earlier one, while comma lists and headers
// accumulate. At the end of a run cleanup() calls the registered hooks, then closes the log and
// the output stream.
options settings_record;
} // namespace

// The read-only view of the record. It is bound to an object of static storage, so it is usable
// even while other static objects are being initialised.
const options &opt = settings_record;

// Writable access for code that has to change settings without going through a command row; such
// writes skip the parsers and their range checks.
options &startup_options() { return settings_record; }

retrieval_mode settings_retrieval_mode()
{
  // The braces fill retrieval_mode by position, so these two must keep the order of its members.
  return {settings_record.timestamping, settings_record.spider};
}

namespace {

// Logging reads its level settings from the record from the start.
[[maybe_unused]] const bool log_levels_handed_over =
    (log_take_level_settings({&opt.verbose, &opt.quiet, &opt.showprogress, &opt.debug}), true);

} // namespace

namespace {

// Rows must stay in strictly ascending name order for the binary search, and names are lower-case
// letters and digits only, because command_by_spelling strips "-" and "_" before the lookup.
// Several names may share a field: "continue" and "alwaysrest" set the same flag, and "login" and
// "ftpuser" the same string. A row with {} has no field of its own; its parser writes the record
// directly, often several members at once. Adding a row also means raising the array size.
constexpr std::array<command, 162> commands{{
    {"accept", cmd_kind::vector, &options::accept},
    {"acceptregex", cmd_kind::string, &options::acceptregex},
    {"addhostdir", cmd_kind::boolean, &options::addhostdir},
    {"adjustextension", cmd_kind::boolean, &options::adjustextension},
    {"alwaysrest", cmd_kind::boolean, &options::alwaysrest},
    {"askpassword", cmd_kind::boolean, &options::askpassword},
    {"authnochallenge", cmd_kind::boolean, &options::authnochallenge},
    {"background", cmd_kind::boolean, &options::background},
    {"backupconverted", cmd_kind::boolean, &options::backupconverted},
    {"backups", cmd_kind::number, &options::backups},
    {"base", cmd_kind::string, &options::base},
    {"bindaddress", cmd_kind::string, &options::bindaddress},
    {"bodydata", cmd_kind::string, &options::bodydata},
    {"bodyfile", cmd_kind::string, &options::bodyfile},
    {"cacertificate", cmd_kind::file, &options::cacertificate},
    {"cache", cmd_kind::boolean, &options::cache},
    {"cadirectory", cmd_kind::directory, &options::cadirectory},
    {"certificate", cmd_kind::file, &options::certificate},
    {"certificatetype", cmd_kind::cert_type, &options::certificatetype},
    {"checkcertificate", cmd_kind::boolean, &options::checkcertificate},
    {"chooseconfig", cmd_kind::file, &options::chooseconfig},
    {"compression", cmd_kind::spec_compression, &options::compression},
    {"connecttimeout", cmd_kind::time, &options::connecttimeout},
    {"contentdisposition", cmd_kind::boolean, &options::contentdisposition},
    {"contentonerror", cmd_kind::boolean, &options::contentonerror},
    {"continue", cmd_kind::boolean, &options::alwaysrest},
    {"convertlinks", cmd_kind::boolean, &options::convertlinks},
    {"cookies", cmd_kind::boolean, &options::cookies},
    {"cutdirs", cmd_kind::number, &options::cutdirs},
    {"debug", cmd_kind::boolean, &options::debug},
    {"defaultpage", cmd_kind::string_nonempty, &options::defaultpage},
    {"deleteafter", cmd_kind::boolean, &options::deleteafter},
    {"dirprefix", cmd_kind::directory, &options::dirprefix},
    {"dirstruct", cmd_kind::spec_dirstruct, {}},
    {"dnscache", cmd_kind::boolean, &options::dnscache},
    {"dnstimeout", cmd_kind::time, &options::dnstimeout},
    {"domains", cmd_kind::vector, &options::domains},
    {"dotbytes", cmd_kind::bytes, &options::dotbytes},
    {"dotsinline", cmd_kind::number, &options::dotsinline},
    {"dotspacing", cmd_kind::number, &options::dotspacing},
    {"dotstyle", cmd_kind::string, &options::dotstyle},
    {"egdfile", cmd_kind::file, &options::egdfile},
    {"excludedirectories", cmd_kind::directory_vector, &options::excludedirectories},
    {"excludedomains", cmd_kind::vector, &options::excludedomains},
    {"followftp", cmd_kind::boolean, &options::followftp},
    {"followtags", cmd_kind::vector, &options::followtags},
    {"forcehtml", cmd_kind::boolean, &options::forcehtml},
    {"frontier", cmd_kind::string, &options::frontier},
    {"frontieridle", cmd_kind::time, &options::frontieridle},
    {"frontierlease", cmd_kind::time, &options::frontierlease},
    {"frontierstatus", cmd_kind::boolean, &options::frontierstatus},
    {"ftppasswd", cmd_kind::string, &options::ftppassword},
    {"ftppassword", cmd_kind::string, &options::ftppassword},
    {"ftpproxy", cmd_kind::string, &options::ftpproxy},
    {"ftpuser", cmd_kind::string, &options::ftpuser},
    {"glob", cmd_kind::boolean, &options::glob},
    {"header", cmd_kind::spec_header, {}},
    {"htmlextension", cmd_kind::boolean, &options::adjustextension},
    {"htmlify", cmd_kind::spec_htmlify, {}},
    {"httpkeepalive", cmd_kind::boolean, &options::httpkeepalive},
    {"httppasswd", cmd_kind::string, &options::httppassword},
    {"httppassword", cmd_kind::string, &options::httppassword},
    {"httpproxy", cmd_kind::string, &options::httpproxy},
    {"httpsonly", cmd_kind::boolean, &options::httpsonly},
    {"httpsproxy", cmd_kind::string, &options::httpsproxy},
    {"httpuser", cmd_kind::string, &options::httpuser},
    {"ignorecase", cmd_kind::boolean, &options::ignorecase},
    {"ignorelength", cmd_kind::boolean, &options::ignorelength},
    {"ignoretags", cmd_kind::vector, &options::ignoretags},
    {"includedirectories", cmd_kind::directory_vector, &options::includedirectories},
    {"inet4only", cmd_kind::boolean, &options::inet4only},
    {"inet6only", cmd_kind::boolean, &options::inet6only},
    {"input", cmd_kind::file, &options::input},
    {"iri", cmd_kind::boolean, &options::iri},
    {"keepsessioncookies", cmd_kind::boolean, &options::keepsessioncookies},
    {"limitrate", cmd_kind::bytes, &options::limitrate},
    {"loadcookies", cmd_kind::file, &options::loadcookies},
    {"localencoding", cmd_kind::string, &options::localencoding},
    {"logfile", cmd_kind::file, &options::logfile},
    {"login", cmd_kind::string, &options::ftpuser},
    {"maxdecodedsize", cmd_kind::bytes, &options::maxdecodedsize},
    {"maxredirect", cmd_kind::number, &options::maxredirect},
    {"maxretrywait", cmd_kind::time, &options::maxretrywait},
    {"method", cmd_kind::string_uppercase, &options::method},
    {"mirror", cmd_kind::spec_mirror, {}},
    {"netrc", cmd_kind::boolean, &options::netrc},
    {"noclobber", cmd_kind::boolean, &options::noclobber},
    {"noconfig", cmd_kind::boolean, &options::noconfig},
    {"noparent", cmd_kind::boolean, &options::noparent},
    {"noproxy", cmd_kind::vector, &options::noproxy},
    {"numtries", cmd_kind::number_inf, &options::tries},
    {"outputdocument", cmd_kind::file, &options::outputdocument},
    {"pagerequisites", cmd_kind::boolean, &options::pagerequisites},
    {"parallel", cmd_kind::parallel_count, &options::parallel},
    {"parallelperhost", cmd_kind::parallel_count, &options::parallelperhost},
    {"passiveftp", cmd_kind::boolean, &options::passiveftp},
    {"passwd", cmd_kind::string, &options::ftppassword},
    {"password", cmd_kind::string, &options::password},
    {"postdata", cmd_kind::string, &options::postdata},
    {"postfile", cmd_kind::file, &options::postfile},
    {"preferfamily", cmd_kind::spec_prefer_family, {}},
    {"preservepermissions", cmd_kind::boolean, &options::preservepermissions},
    {"privatekey", cmd_kind::file, &options::privatekey},
    {"privatekeytype", cmd_kind::cert_type, &options::privatekeytype},
    {"progress", cmd_kind::spec_progress, &options::progress},
    {"protocoldirectories", cmd_kind::boolean, &options::protocoldirectories},
    {"proxypasswd", cmd_kind::string, &options::proxypassword},
    {"proxypassword", cmd_kind::string, &options::proxypassword},
    {"proxyuser", cmd_kind::string, &options::proxyuser},
    {"quiet", cmd_kind::boolean, &options::quiet},
    {"quota", cmd_kind::bytes_sum, &options::quota},
    {"randomfile", cmd_kind::file, &options::randomfile},
    {"randomwait", cmd_kind::boolean, &options::randomwait},
    {"readtimeout", cmd_kind::time, &options::readtimeout},
    {"reclevel", cmd_kind::number_inf, &options::reclevel},
    {"recursive", cmd_kind::spec_recursive, {}},
    {"referer", cmd_kind::string, &options::referer},
    {"regextype", cmd_kind::spec_regex_type, &options::regextype},
    {"reject", cmd_kind::vector, &options::reject},
    {"rejectregex", cmd_kind::string, &options::rejectregex},
    {"relativeonly", cmd_kind::boolean, &options::relativeonly},
    {"remoteencoding", cmd_kind::string, &options::remoteencoding},
    {"removelisting", cmd_kind::boolean, &options::removelisting},
    {"report", cmd_kind::file, &options::report},
    {"reportspeed", cmd_kind::spec_report_speed, &options::reportspeed},
    {"restrictfilenames", cmd_kind::spec_restrict_file_names, {}},
    {"retrsymlinks", cmd_kind::boolean, &options::retrsymlinks},
    {"retryconnrefused", cmd_kind::boolean, &options::retryconnrefused},
    {"retryonstatus", cmd_kind::spec_retry_on_status, &options::retryonstatus},
    {"robots", cmd_kind::boolean, &options::robots},
    {"savecookies", cmd_kind::file, &options::savecookies},
    {"saveheaders", cmd_kind::boolean, &options::saveheaders},
    {"secureprotocol", cmd_kind::spec_secure_protocol, &options::secureprotocol},
    {"segments", cmd_kind::spec_segments, &options::segments},
    {"serverresponse", cmd_kind::boolean, &options::serverresponse},
    {"showalldnsentries", cmd_kind::boolean, &options::showalldnsentries},
    {"showprogress", cmd_kind::boolean, &options::showprogress},
    {"spanhosts", cmd_kind::boolean, &options::spanhosts},
    {"spider", cmd_kind::boolean, &options::spider},
    {"startpos", cmd_kind::bytes, &options::startpos},
    {"strictcomments", cmd_kind::boolean, &options::strictcomments},
    {"timeout", cmd_kind::spec_timeout, {}},
    {"timestamping", cmd_kind::boolean, &options::timestamping},
    {"tries", cmd_kind::number_inf, &options::tries},
    {"trustservernames", cmd_kind::boolean, &options::trustservernames},
    {"unlink", cmd_kind::boolean, &options::unlink},
    {"useproxy", cmd_kind::boolean, &options::useproxy},
    {"user", cmd_kind::string, &options::user},
    {"useragent", cmd_kind::spec_useragent, {}},
    {"useservertimestamps", cmd_kind::boolean, &options::useservertimestamps},
    {"verbose", cmd_kind::spec_verbose, {}},
    {"wait", cmd_kind::time, &options::wait},
    {"waitretry", cmd_kind::time, &options::waitretry},
    {"warccdx", cmd_kind::boolean, &options::warccdx},
    {"warccdxdedup", cmd_kind::file, &options::warccdxdedup},
    {"warccompression", cmd_kind::boolean, &options::warccompression},
    {"warcdigests", cmd_kind::boolean, &options::warcdigests},
    {"warcfile", cmd_kind::file, &options::warcfile},
    {"warcheader", cmd_kind::spec_warc_header, {}},
    {"warckeeplog", cmd_kind::boolean, &options::warckeeplog},
    {"warcmaxsize", cmd_kind::bytes, &options::warcmaxsize},
    {"warctempdir", cmd_kind::directory, &options::warctempdir},
}};

// Compares each row with the one before it. The strict "<" makes a duplicate name fail as well as
// a misplaced one, so a lookup can match one row at most.
constexpr bool commands_sorted() {
  for (std::size_t i = 1; i < commands.size(); ++i) {
    std::string_view prev = commands[i - 1].name;
    std::string_view cur = commands[i].name;
    if (!(prev < cur))
      return false;
  }
  return true;
}
static_assert(commands_sorted(), "command_by_name needs the table sorted");

// The field type each value parser works on, checked for the whole table
// at compile time so that a mistyped row cannot reach std::get.
constexpr std::size_t expected_field_index(cmd_kind kind) {
  // The numbers are positions in the variant that holds a row's member pointer: 1 bool, 2 int, 3
  // wgint, 4 double, 5 opt_string, 6 opt_list. They must agree with the type run_handler passes to
  // field_of for the same kind; reordering the variant means renumbering here.
  switch (kind) {
  case cmd_kind::boolean:
  case cmd_kind::spec_report_speed:
    return 1;
  case cmd_kind::number:
  case cmd_kind::number_inf:
  case cmd_kind::parallel_count:
  case cmd_kind::cert_type:
  case cmd_kind::spec_regex_type:
  case cmd_kind::spec_secure_protocol:
  case cmd_kind::spec_compression:
  case cmd_kind::spec_segments:
    return 2;
  case cmd_kind::bytes:
  case cmd_kind::bytes_sum:
    return 3;
  case cmd_kind::time:
    return 4;
  case cmd_kind::string:
  case cmd_kind::string_nonempty:
  case cmd_kind::string_uppercase:
  case cmd_kind::file:
  case cmd_kind::directory:
  case cmd_kind::spec_progress:
    return 5;
  case cmd_kind::vector:
  case cmd_kind::directory_vector:
  case cmd_kind::spec_retry_on_status:
    return 6;
  // Kinds whose parser takes no field, such as spec_mirror. Their rows hold {}, which is the
  // variant's first alternative, index 0. A new kind that does use a field fails the assertion
  // below until it is listed above.
  default:
    return 0;
  }
}

constexpr bool commands_typed() {
  for (const command &c : commands)
    if (c.field.index() != expected_field_index(c.kind))
      return false;
  return true;
}
static_assert(commands_typed(), "a command row names a field of the wrong type");

// Messages can be printed before exec_name is set, hence the fixed fallback.
const char *prog() { return exec_name ? exec_name : "kelm"; }


// The shared message for parsers with no wording of their own. com is the name as the user wrote
// it, so an option appears with its leading "--".
void invalid_value(const char *com, const char *val) {
  std::fprintf(stderr, _("%s: %s: Invalid value %s.\n"), prog(), com, quote(val));
}

// Value parsers. Each prints its own message (program name, the name as
// written, the value) and returns false on a bad value.

bool parse_boolean(std::string_view val, bool *result) {
  // Words match in any case. The result is written only on a match, so a caller's variable stays
  // uninitialised after false and must not be read.
  if (ascii::equal_nocase(val, "on") || ascii::equal_nocase(val, "yes") || val == "1") {
    *result = true;
    return true;
  }
  if (ascii::equal_nocase(val, "off") || ascii::equal_nocase(val, "no") || val == "0") {
    *result = false;
    return true;
  }
  return false;
}

// Adds the error message to parse_boolean. The parsers that derive several settings from one
// yes/no value call this one and then do their own assignments.
bool cmd_boolean_value(const char *com, const char *val, bool *result) {
  if (parse_boolean(val, result))
    return true;
  std::fprintf(stderr, _("%s: %s: Invalid boolean %s; use `on' or `off'.\n"), prog(), com,
               quote(val));
  return false;
}

// Parses into a local first, so a refused value leaves the setting as it was. The other
// single-field parsers that use a local follow the same rule.
bool cmd_boolean(const char *com, const char *val, bool &place) {
  bool value;
  if (!cmd_boolean_value(com, val, &value))
    return false;
  place = value;
  return true;
}

// Leading white space, an optional sign, digits and nothing else; the
// result must fit an int and not be negative.
bool parse_number(std::string_view s, int *result) {
  while (!s.empty() && ascii::is_space(s.front()))
    s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars would take a second sign ("--5") as part of the number.
  if (s.empty() || s.front() < '0' || s.front() > '9')
    return false;
  // A long long leaves room to read a number just above the int range and refuse it below:
  // 2147483648 is parsed, then fails the range test. Digits too long even for long long come back
  // as an error from from_chars.
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses trailing characters, so "12x" and "12 " both fail.
  if (ec != std::errc() || end != s.data() + s.size())
    return false;
  // Negation cannot overflow because the digits gave a value of zero or more. "-0" therefore
  // passes as 0, while "-5" is refused by the next test.
  if (negative)
    value = -value;
  if (value < 0 || value > std::numeric_limits<int>::max())
    return false;
  *result = static_cast<int>(value);
  return true;
}

// val must not be null, since it is turned into a string_view. The field changes only after the
// whole text has been accepted.
bool cmd_number(const char *com, const char *val, int &place) {
  int value;
  if (!parse_number(val, &value)) {
    std::fprintf(stderr, _("%s: %s: Invalid number %s.\n"), prog(), com, quote(val));
    return false;
  }
  place = value;
  return true;
}

// "inf" is stored as 0, so for these settings a typed 0 and "inf" end up as the same value.
// Everything else follows the rules of cmd_number.
bool cmd_number_inf(const char *com, const char *val, int &place) {
  if (ascii::equal_nocase(val, "inf")) {
    place = 0;
    return true;
  }
  return cmd_number(com, val, place);
}

// An optional sign and digits with at most one "." (at least one digit, no
// exponent); negative values are refused.
bool parse_decimal(std::string_view s, double *result) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int digits = 0;
  int dots = 0;
  // Checking the characters first keeps out forms a general number reader might take, such as
  // exponents, hexadecimal or "nan".
  for (char c : s) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++dots;
    else
      return false;
  }
  if (digits == 0 || dots > 1)
    return false;
  // The sign is already gone, so the reader sees only digits and a dot, and it must consume all of
  // them.
  double value = 0;
  if (ascii::read_number(s, &value) != s.size())
    return false;
  // A very long run of digits can overflow a double to infinity, which is refused. The sign is
  // tested against the value, so "-0" is accepted as 0 and "-0.5" is not.
  if (!std::isfinite(value) || (negative && value != 0))
    return false;
  *result = value;
  return true;
}

// A number with an optional final unit letter from units ("k" and its
// factor...); trailing white space is ignored.
struct unit {
  // Must be lower case: the input letter is lowered before the comparison, so an upper-case entry
  // here would never match.
  char letter;
  double factor;
};

// Works from the end: strips white space, takes off at most one unit letter, then parses what
// remains and multiplies. For "1.5h" with time_units the letter gives 3600, the rest "1.5" gives
// 1.5, and the result is 5400. A letter that is not in the table stays in the text and makes
// parse_decimal fail.
template <std::size_t N>
bool parse_with_unit(std::string_view s, const std::array<unit, N> &units, double *result) {
  while (!s.empty() && ascii::is_space(s.back()))
    s.remove_suffix(1);
  // Without a letter the number counts as it stands, in bytes or seconds.
  double factor = 1;
  if (!s.empty()) {
    char last = ascii::to_lower(s.back());
    for (const unit &u : units) {
      if (u.letter == last) {
        factor = u.factor;
        s.remove_suffix(1);
        break;
      }
    }
  }
  // The trim allows a gap before the unit, so "10 k" works like "10k". A lone "k" leaves an empty
  // text, which parse_decimal refuses because it has no digit.
  double number;
  if (!parse_decimal(ascii::trim(s), &number))
    return false;
  *result = number * factor;
  return true;
}

// Powers of 1024, so "10k" is 10240 bytes. Note that "m" here means 1048576, while in time_units
// it means 60.
constexpr std::array<unit, 4> byte_units{{
    {'k', 1024.0},
    {'m', 1048576.0},
    {'g', 1073741824.0},
    {'t', 1099511627776.0},
}};

// Factors to seconds, up to a week of 604800.
constexpr std::array<unit, 5> time_units{{
    {'s', 1},
    {'m', 60},
    {'h', 3600},
    {'d', 86400},
    {'w', 604800},
}};

// Here "inf" must be lower case, and it is stored as 0. Fractions are allowed before the unit and
// the product is cut to a whole number: "1.5k" gives 1536 and "1.5" gives 1.
bool parse_bytes(std::string_view s, wgint *result) {
  if (s == "inf") {
    *result = 0;
    return true;
  }
  double value;
  if (!parse_with_unit(s, byte_units, &value))
    return false;
  // 2^63 itself does not fit: the cast would be undefined.
  if (!(value < 9223372036854775808.0))
    return false;
  *result = static_cast<wgint>(value);
  return true;
}

// Serves both the bytes and bytes_sum kinds. Negative sizes never reach the field, since
// parse_decimal refuses them.
bool cmd_bytes(const char *com, const char *val, wgint &place) {
  wgint value;
  if (!parse_bytes(val, &value)) {
    std::fprintf(stderr, _("%s: %s: Invalid byte value %s\n"), prog(), com, quote(val));
    return false;
  }
  place = value;
  return true;
}

// Keeps the fraction, unlike parse_bytes: "0.5" stays half a second and "2m" becomes 120.
bool parse_time(std::string_view s, double *result) {
  return parse_with_unit(s, time_units, result);
}

bool cmd_time(const char *com, const char *val, double &place) {
  double value;
  if (!parse_time(val, &value)) {
    std::fprintf(stderr, _("%s: %s: Invalid time period %s\n"), prog(), com, quote(val));
    return false;
  }
  place = value;
  return true;
}

// Takes every text, the empty one included, so it cannot fail. It keeps the parsers' signature,
// with the unused name left out, so that run_handler can treat all kinds alike.
bool cmd_string(const char *, const char *val, opt_string &place) {
  place = val;
  return true;
}

// A name that is used as it stands (a file name): an empty one would only
// fail later, when the first file is written.
bool cmd_string_nonempty(const char *com, const char *val, opt_string &place) {
  if (*val == '\0') {
    invalid_value(com, val);
    return false;
  }
  place = val;
  return true;
}

bool cmd_string_uppercase(const char *, const char *val, opt_string &place) {
  // ASCII rules: a method name must not change with the locale (the
  // Turkish dotless i).
  std::string upper = val;
  for (char &c : upper)
    c = ascii::to_upper(c);
  place = std::move(upper);
  return true;
}

// Trailing slashes go, but a root directory stays "/".
bool cmd_directory(const char *, const char *val, opt_string &place) {
  std::string dir = val;
  // The size test keeps the last character: "/tmp//" becomes "/tmp" and "//" becomes "/". An empty
  // value stays empty.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  place = std::move(dir);
  return true;
}

// Splits at commas, skipping white space after each comma.
void append_separated(std::string_view val, opt_list &list, bool strip_slash) {
  for (;;) {
    // With no comma left, find gives npos and substr takes the whole rest, which becomes the last
    // element. Empty elements are kept: "a, b,,c" appends "a", "b", "" and "c", and a trailing
    // comma appends one empty element.
    std::size_t comma = val.find(',');
    std::string element(val.substr(0, comma));
    // Removes one slash at most, so "/pub/" becomes "/pub" and a plain "/" survives.
    // cmd_directory, in contrast, removes all trailing slashes.
    if (strip_slash && element.size() > 1 && element.back() == '/')
      element.pop_back();
    list.push_back(std::move(element));
    if (comma == std::string_view::npos)
      break;
    // White space is skipped only after the comma; a blank before it remains part of the element.
    val.remove_prefix(comma + 1);
    while (!val.empty() && ascii::is_space(val.front()))
      val.remove_prefix(1);
  }
}

// Values add to what the list already holds, so a user's file extends the system file's list. An
// empty value is the way to drop the earlier entries. strip_slash is set for lists of directories.
bool cmd_vector(const char *, const char *val, opt_list &place, bool strip_slash) {
  if (!*val)
    place.clear();
  else
    append_separated(val, place, strip_slash);
  return true;
}

// Two spellings, "der" and "asn1", store the same constant. The field is left alone when the value
// is refused.
bool cmd_cert_type(const char *com, const char *val, int &place) {
  if (ascii::equal_nocase(val, "pem")) {
    place = keyfile_pem;
  } else if (ascii::equal_nocase(val, "der") || ascii::equal_nocase(val, "asn1")) {
    place = keyfile_asn1;
  } else {
    invalid_value(com, val);
    return false;
  }
  return true;
}

// Sets two flags because "no" has to be remembered: dirstruct_off stops cmd_spec_recursive and
// cmd_spec_mirror from turning dirstruct on later. With "dirstruct = no" followed by "recursive =
// yes", dirstruct stays false; a later "dirstruct = yes" lifts the block.
bool cmd_spec_dirstruct(const char *com, const char *val) {
  bool value;
  if (!cmd_boolean_value(com, val, &value))
    return false;
  settings_record.dirstruct = value;
  settings_record.dirstruct_off = !value;
  return true;
}

// A name of characters other than white space and ":", directly followed
// by ":", and no newline anywhere (it would start another header).
bool valid_header_line(std::string_view s) {
  if (s.find('\n') != std::string_view::npos)
    return false;
  // The scan stops at the first colon or white space, and only a colon after at least one
  // character counts. "Accept: a" passes, while ": a", "My Name: a" and "Accept : a" fail.
  std::size_t i = 0;
  while (i < s.size() && s[i] != ':' && !ascii::is_space(s[i]))
    ++i;
  return i > 0 && i < s.size() && s[i] == ':';
}

// An empty value empties the list; a valid line is appended.
bool header_list(const char *val, opt_list &list) {
  if (!*val) {
    list.clear();
    return true;
  }
  if (!valid_header_line(val))
    return false;
  list.emplace_back(val);
  return true;
}

// Headers accumulate across files and options, one per call, until an empty value clears them.
// header_list reports nothing itself, so that this parser and the WARC one can word their own
// messages.
bool cmd_spec_header(const char *com, const char *val) {
  if (header_list(val, settings_record.header))
    return true;
  std::fprintf(stderr, _("%s: %s: Invalid header %s.\n"), prog(), com, quote(val));
  return false;
}

// Same rules as cmd_spec_header, applied to the separate list for WARC.
bool cmd_spec_warc_header(const char *com, const char *val) {
  if (header_list(val, settings_record.warcheader))
    return true;
  std::fprintf(stderr, _("%s: %s: Invalid WARC header %s.\n"), prog(), com, quote(val));
  return false;
}

// "no" also turns off removelisting, but "yes" does not turn it back on. A removelisting setting
// given after this one wins.
bool cmd_spec_htmlify(const char *com, const char *val) {
  bool value;
  if (!cmd_boolean_value(com, val, &value))
    return false;
  settings_record.htmlify = value;
  if (!value)
    settings_record.removelisting = false;
  return true;
}

// A shorthand that sets several members at once. "no" is checked for validity but undoes nothing.
// Because the members are plain settings, order matters: a reclevel given after mirror replaces
// the -1, one given before it is lost.
bool cmd_spec_mirror(const char *com, const char *val) {
  bool value;
  if (!cmd_boolean_value(com, val, &value))
    return false;
  if (value) {
    settings_record.recursive = true;
    // An explicit "dirstruct = no" given earlier is respected, as in cmd_spec_recursive.
    if (!settings_record.dirstruct_off)
      settings_record.dirstruct = true;
    settings_record.timestamping = true;
    // A negative level cannot be typed, since parse_number refuses it; "reclevel = inf" stores 0
    // instead.
    settings_record.reclevel = -1;
    settings_record.removelisting = false;
  }
  return true;
}

// A refused value also resets the preference to prefer_none instead of keeping the earlier one.
bool cmd_spec_prefer_family(const char *com, const char *val) {
  if (ascii::equal_nocase(val, "IPv4")) {
    settings_record.preferfamily = prefer_ipv4;
  } else if (ascii::equal_nocase(val, "IPv6")) {
    settings_record.preferfamily = prefer_ipv6;
  } else if (ascii::equal_nocase(val, "none")) {
    settings_record.preferfamily = prefer_none;
  } else {
    invalid_value(com, val);
    settings_record.preferfamily = prefer_none;
    return false;
  }
  return true;
}

} // namespace

// Judges only the part before the first colon, compared over that part's length, so a shortened
// name matches too. What follows the colon is not checked here.
bool valid_progress_implementation_p(const char *text)
{
  const char *colon = std::strchr(text, ':');
  std::size_t len = colon ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  for (const char *name : progress_implementation_names)
    if (std::strncmp(name, text, len) == 0)
      return true;
  return false;
}

namespace {

// Stores the full text, including anything after the colon, although only the name before it was
// checked.
bool cmd_spec_progress(const char *com, const char *val, opt_string &place) {
  if (!valid_progress_implementation_p(val)) {
    std::fprintf(stderr, _("%s: %s: Invalid progress type %s.\n"), prog(), com, quote(val));
    return false;
  }
  place = val;
  return true;
}

// Turning recursion on also turns on the directory structure unless dirstruct was explicitly
// refused. Turning it off leaves dirstruct as it is.
bool cmd_spec_recursive(const char *com, const char *val) {
  bool value;
  if (!cmd_boolean_value(com, val, &value))
    return false;
  settings_record.recursive = value;
  if (value && !settings_record.dirstruct_off)
    settings_record.dirstruct = true;
  return true;
}

// As with the address family, a refused value puts the field back to its default,
// regex_type_posix.
bool cmd_spec_regex_type(const char *com, const char *val, int &place) {
  if (ascii::equal_nocase(val, "posix")) {
    place = regex_type_posix;
  } else if (ascii::equal_nocase(val, "pcre")) {
    place = regex_type_pcre;
  } else {
    invalid_value(com, val);
    place = regex_type_posix;
    return false;
  }
  return true;
}

// The connections one file is fetched over at once: 1 to segments_max.
bool cmd_spec_segments(const char *com, const char *val, int &place) {
  int value = 0;
  // A text that is not a number has already been reported by cmd_number, so this path returns
  // without a second message. The local keeps an out-of-range number, such as 0, from reaching the
  // field.
  if (!cmd_number(com, val, value))
    return false;
  if (value < 1 || value > segments_max) {
    invalid_value(com, val);
    return false;
  }
  place = value;
  return true;
}

// "bits", in any case, is the only accepted word. The field doubles as the result: another word
// stores false, prints the message and returns false.
bool cmd_spec_report_speed(const char *com, const char *val, bool &place) {
  place = ascii::equal_nocase(val, "bits");
  if (!place)
    invalid_value(com, val);
  return place;
}

// One entry of a status list: a code 100-599 ("503") or a class ("5xx",
// any case); nullopt otherwise.
std::optional<std::string> retry_status_entry(std::string_view word) {
  // The length test comes first, so the three index accesses stay within the word. The first digit
  // limits the class to 1 through 5, which refuses "600" and "099".
  if (word.size() != 3 || word[0] < '1' || word[0] > '5')
    return std::nullopt;
  if (ascii::is_digit(word[1]) && ascii::is_digit(word[2]))
    return std::string(word);
  // Both places must be "x"; a mix such as "50x" is refused. The result is rewritten in lower
  // case, so "5XX" is stored as "5xx" and later comparisons need only one form.
  if (ascii::to_lower(word[1]) == 'x' && ascii::to_lower(word[2]) == 'x')
    return std::string(1, word[0]) + "xx";
  return std::nullopt;
}

// A comma-separated list of statuses; an empty value clears it. A bad
// entry leaves the list as it was.
bool cmd_spec_retry_on_status(const char *com, const char *val, opt_list &place) {
  // Entries are collected apart and moved into the setting at the end, which replaces the earlier
  // list instead of extending it as cmd_vector does. "503, 5XX" yields "503" and "5xx".
  opt_list parsed;
  std::string_view rest = val;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view word = ascii::trim(rest.substr(0, comma));
    std::optional<std::string> entry = retry_status_entry(word);
    if (!entry) {
      invalid_value(com, val);
      return false;
    }
    parsed.push_back(std::move(*entry));
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
    // The loop would end quietly on an empty rest, so a trailing comma as in "503," needs its own
    // test to be refused.
    if (rest.empty()) {
      invalid_value(com, val);
      return false;
    }
  }
  place = std::move(parsed);
  return true;
}

bool cmd_spec_restrict_file_names(const char *com, const char *val) {
  // Works on copies that start from the current values, so that a list with a bad word changes
  // nothing, and aspects the list does not mention keep their setting.
  int restrict_os = settings_record.restrict_os;
  int restrict_case = settings_record.restrict_case;
  bool restrict_control = settings_record.restrict_control;
  bool restrict_nonascii = settings_record.restrict_nonascii;
  std::string_view rest = val;
  for (;;) {
    std::size_t comma = rest.find(',');
    // Words are compared exactly: no white space is trimmed, case counts, and an empty word fails.
    // For "windows,lowercase" the first pass sets the system and the second the case. When two
    // words concern the same aspect, the later one wins.
    std::string_view word = rest.substr(0, comma);
    if (word == "unix") {
      restrict_os = restrict_unix;
    } else if (word == "windows") {
      restrict_os = restrict_windows;
    } else if (word == "lowercase") {
      restrict_case = restrict_lowercase;
    } else if (word == "uppercase") {
      restrict_case = restrict_uppercase;
    } else if (word == "nocontrol") {
      restrict_control = false;
    } else if (word == "ascii") {
      restrict_nonascii = true;
    } else {
      // Prints the rest of the list from the bad word on, which shows the user where reading
      // stopped.
      std::fprintf(stderr,
                   _("%s: %s: Invalid restriction %s,\n"
                     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
                   prog(), com, quote(rest));
      return false;
    }
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  // Reached only when every word was known; the four values are stored together.
  settings_record.restrict_os = restrict_os;
  settings_record.restrict_case = restrict_case;
  settings_record.restrict_control = restrict_control;
  settings_record.restrict_nonascii = restrict_nonascii;
  return true;
}

// Leaves the field untouched on a refused value.
bool cmd_spec_compression(const char *com, const char *val, int &place) {
  if (ascii::equal_nocase(val, "auto")) {
    place = compression_auto;
  } else if (ascii::equal_nocase(val, "gzip")) {
    place = compression_gzip;
  } else if (ascii::equal_nocase(val, "none")) {
    place = compression_none;
  } else {
    invalid_value(com, val);
    return false;
  }
  return true;
}

bool cmd_spec_secure_protocol(const char *com, const char *val, int &place) {
  struct choice {
    const char *name;
    secure_protocol_type value;
  };
  // Built at compile time and searched in order. The size is part of the type, so a new protocol
  // name needs a higher count as well as its row.
  static constexpr std::array<choice, 8> choices{{
      {"auto", secure_protocol_auto},
      {"sslv2", secure_protocol_sslv2},
      {"sslv3", secure_protocol_sslv3},
      {"tlsv1", secure_protocol_tlsv1},
      {"tlsv1_1", secure_protocol_tlsv1_1},
      {"tlsv1_2", secure_protocol_tlsv1_2},
      {"tlsv1_3", secure_protocol_tlsv1_3},
      {"pfs", secure_protocol_pfs},
  }};
  for (const choice &c : choices) {
    if (ascii::equal_nocase(val, c.name)) {
      place = c.value;
      return true;
    }
  }
  invalid_value(com, val);
  return false;
}

// Checks text and range in one condition and so prints the same message for "abc", "0" and a
// number above max_parallel. The range test reads value only after parse_number has filled it.
bool cmd_parallel_count(const char *com, const char *val, int &place) {
  int value;
  if (!parse_number(val, &value) || value < 1 || value > max_parallel) {
    invalid_value(com, val);
    return false;
  }
  place = value;
  return true;
}

// One value for three settings. A specific one such as readtimeout must come after it to differ;
// given before, it is overwritten.
bool cmd_spec_timeout(const char *com, const char *val) {
  double value;
  if (!cmd_time(com, val, value))
    return false;
  settings_record.dnstimeout = value;
  settings_record.connecttimeout = value;
  settings_record.readtimeout = value;
  return true;
}

// A newline would end the User-Agent header and start another.
bool cmd_spec_useragent(const char *com, const char *val) {
  if (std::strchr(val, '\n')) {
    invalid_value(com, val);
    return false;
  }
  settings_record.useragent = val;
  return true;
}

// verbose is an int with a third state: defaults() stores -1, and this parser stores only 0 or 1,
// so an explicit choice can be told from none.
bool cmd_spec_verbose(const char *com, const char *val) {
  bool value;
  if (!cmd_boolean_value(com, val, &value))
    return false;
  settings_record.verbose = value ? 1 : 0;
  return true;
}

// Returns the record's member that the row points at. std::get throws if T is not the type held,
// which the compile-time table check rules out as long as run_handler asks for the type listed in
// expected_field_index.
template <typename T> T &field_of(const command &c) {
  return settings_record.*std::get<T options::*>(c.field);
}

// The single place where a kind is tied to its parser and field type. There is no default label,
// so a compiler that warns about unhandled enumerators can point at a kind added without a case.
bool run_handler(const command &c, const char *com, const char *val) {
  switch (c.kind) {
  case cmd_kind::boolean:
    return cmd_boolean(com, val, field_of<bool>(c));
  case cmd_kind::number:
    return cmd_number(com, val, field_of<int>(c));
  case cmd_kind::number_inf:
    return cmd_number_inf(com, val, field_of<int>(c));
  case cmd_kind::parallel_count:
    return cmd_parallel_count(com, val, field_of<int>(c));
  case cmd_kind::bytes:
  case cmd_kind::bytes_sum:
    return cmd_bytes(com, val, field_of<wgint>(c));
  case cmd_kind::time:
    return cmd_time(com, val, field_of<double>(c));
  case cmd_kind::string:
  case cmd_kind::file:
    return cmd_string(com, val, field_of<opt_string>(c));
  case cmd_kind::string_nonempty:
    return cmd_string_nonempty(com, val, field_of<opt_string>(c));
  case cmd_kind::string_uppercase:
    return cmd_string_uppercase(com, val, field_of<opt_string>(c));
  case cmd_kind::directory:
    return cmd_directory(com, val, field_of<opt_string>(c));
  case cmd_kind::vector:
    return cmd_vector(com, val, field_of<opt_list>(c), false);
  // The last argument is the only difference from a plain vector: it removes the closing slash of
  // each element.
  case cmd_kind::directory_vector:
    return cmd_vector(com, val, field_of<opt_list>(c), true);
  case cmd_kind::cert_type:
    return cmd_cert_type(com, val, field_of<int>(c));
  case cmd_kind::spec_compression:
    return cmd_spec_compression(com, val, field_of<int>(c));
  case cmd_kind::spec_dirstruct:
    return cmd_spec_dirstruct(com, val);
  case cmd_kind::spec_header:
    return cmd_spec_header(com, val);
  case cmd_kind::spec_htmlify:
    return cmd_spec_htmlify(com, val);
  case cmd_kind::spec_mirror:
    return cmd_spec_mirror(com, val);
  case cmd_kind::spec_prefer_family:
    return cmd_spec_prefer_family(com, val);
  case cmd_kind::spec_progress:
    return cmd_spec_progress(com, val, field_of<opt_string>(c));
  case cmd_kind::spec_recursive:
    return cmd_spec_recursive(com, val);
  case cmd_kind::spec_regex_type:
    return cmd_spec_regex_type(com, val, field_of<int>(c));
  case cmd_kind::spec_report_speed:
    return cmd_spec_report_speed(com, val, field_of<bool>(c));
  case cmd_kind::spec_restrict_file_names:
    return cmd_spec_restrict_file_names(com, val);
  case cmd_kind::spec_retry_on_status:
    return cmd_spec_retry_on_status(com, val, field_of<opt_list>(c));
  case cmd_kind::spec_secure_protocol:
    return cmd_spec_secure_protocol(com, val, field_of<int>(c));
  case cmd_kind::spec_segments:
    return cmd_spec_segments(com, val, field_of<int>(c));
  case cmd_kind::spec_timeout:
    return cmd_spec_timeout(com, val);
  case cmd_kind::spec_useragent:
    return cmd_spec_useragent(com, val);
  case cmd_kind::spec_verbose:
    return cmd_spec_verbose(com, val);
  case cmd_kind::spec_warc_header:
    return cmd_spec_warc_header(com, val);
  }
  // Reached only for a kind outside the enumerators above; it counts as a refused value.
  return false;
}

// The hooks, added by the first retrieval of each protocol on any worker;
// under their lock.
std::mutex cleanup_hooks_lock;

// Built on first use, so it is ready whichever code registers first. The reference reaches the
// shared vector, so callers must hold cleanup_hooks_lock while they use it.
std::vector<cleanup_hook_fn> &cleanup_hook_list() {
  static std::vector<cleanup_hook_fn> hooks;
  return hooks;
}

std::string system_kelmrc_name() { return std::string(KELM_SYSCONFDIR) + "/kelmrc"; }

// dir_prefix, dir-prefix and DirPrefix all name dirprefix.
int command_by_spelling(std::string_view written) {
  // Letters keep their case here, since command_by_name ignores it. The position of the dashes is
  // irrelevant: "d-i-r_prefix" finds dirprefix as well.
  std::string stripped;
  for (char c : written)
    if (c != '-' && c != '_')
      stripped += c;
  return command_by_name(stripped);
}

} // namespace

std::span<const command> command_table() { return commands; }


// Binary search over the half-open range from lo to hi, at most 8 comparisons for 162 rows. It
// expects the name without "-" or "_" and returns the row's index, or -1 when the range is empty.
int command_by_name(std::string_view name) {
  std::size_t lo = 0;
  std::size_t hi = commands.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    std::string_view cand = commands[mid].name;
    // Ignoring case agrees with the byte order checked by commands_sorted only because the table's
    // names have no upper-case letters.
    int cmp = ascii::compare_nocase(name, cand);
    if (cmp == 0)
      return static_cast<int>(mid);
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

void defaults() {
  // Everything set earlier is lost here, lists included. Members not named below keep the initial
  // value the options type gives them.
  settings_record = options{};
  settings_record.addhostdir = true;
  settings_record.cache = true;
  settings_record.checkcertificate = true;
  settings_record.cookies = true;
  settings_record.dnscache = true;
  settings_record.dotbytes = 1024;
  settings_record.dotsinline = 50;
  settings_record.dotspacing = 10;
  settings_record.glob = true;
  settings_record.htmlify = true;
  settings_record.httpkeepalive = true;
  settings_record.iri = true;
  settings_record.maxredirect = 20;
  settings_record.segments = 1;
  settings_record.netrc = true;
  settings_record.parallel = 1;
  // A finite count; "inf" would store 0.
  settings_record.tries = 20;
  settings_record.passiveftp = true;
  settings_record.ftppassword = default_ftp_password;
  settings_record.preferfamily = prefer_none;
  settings_record.readtimeout = 900;
  settings_record.reclevel = 5;
  settings_record.regextype = regex_type_posix;
  settings_record.compression = compression_auto;
  settings_record.removelisting = true;
  settings_record.restrict_os = restrict_unix;
  settings_record.restrict_case = restrict_no_case_restriction;
  settings_record.restrict_control = true;
  settings_record.restrict_nonascii = false;
  settings_record.retrsymlinks = true;
  settings_record.robots = true;
  // parse_bytes refuses negative values, so -1 cannot come from the user and stays distinct from a
  // given position of 0.
  settings_record.startpos = -1;
  settings_record.useproxy = true;
  settings_record.useservertimestamps = true;
  // Neither on nor off; cmd_spec_verbose replaces it with 1 or 0.
  settings_record.verbose = -1;
  settings_record.waitretry = 10;
  settings_record.maxretrywait = 300;
  settings_record.frontierlease = 300;
  settings_record.warccompression = true;
  settings_record.warcdigests = true;
  settings_record.warckeeplog = true;
  // Taken before the start-up files are read, so a "noproxy" line there adds to these entries, and
  // an empty one removes them.
  if (const char *no_proxy = std::getenv("no_proxy"); no_proxy && *no_proxy)
    append_separated(no_proxy, settings_record.noproxy, false);
}

// Splits "name = value" without applying it. From "dir-prefix = /tmp/x" it takes the name
// "dir-prefix", skips to the "=", and leaves the value "/tmp/x". *name is also filled for an
// unknown name so that the caller can print it; *value and *index are set only with parse_ok.
parse_line_result parse_line(std::string_view line, std::string *name, std::string *value,
                             int *index) {
  // Removes the outer white space, so the value has none at its end. A "#" starts a comment only
  // as the first character; in "wait = 5 # x" it belongs to the value.
  line = ascii::trim(line);
  if (line.empty() || line.front() == '#')
    return parse_blank;
  std::size_t end = 0;
  while (end < line.size()) {
    char c = line[end];
    bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-';
    if (!name_char)
      break;
    ++end;
  }
  std::string_view written = line.substr(0, end);
  std::string_view rest = line.substr(end);
  while (!rest.empty() && ascii::is_space(rest.front()))
    rest.remove_prefix(1);
  // The syntax is judged before the name is looked up, so a line without "=" counts as bad syntax
  // even when its name is known. The outputs are untouched in that case.
  if (rest.empty() || rest.front() != '=')
    return parse_bad_syntax;
  rest.remove_prefix(1);
  while (!rest.empty() && ascii::is_space(rest.front()))
    rest.remove_prefix(1);

  // The value may be empty at this point, which clears a list setting.
  int found = command_by_spelling(written);
  *name = written;
  if (found == -1)
    return parse_unknown_name;
  *value = rest;
  *index = found;
  return parse_ok;
}

// name is the spelling used in messages; the table's own name is shown beside it in the debug
// line. The index comes from command_by_name or parse_line, and one outside the table, such as -1,
// returns false without a message.
bool setval_internal(int index, const char *name, const char *value) {
  if (index < 0 || static_cast<std::size_t>(index) >= commands.size())
    return false;
  const command &c = commands[static_cast<std::size_t>(index)];
  // Tested before the value is applied, so the line that turns debug on is not logged, while the
  // one that turns it off is. The value goes through mask_setting first and does not reach the log
  // directly.
  if (settings_record.debug)
    debug_logprintf(_("Setting %s (%s) to %s\n"), name, c.name, mask_setting(c.name, value).c_str());
  return run_handler(c, name, value);
}

// The variant for start-up files, where no shell has expanded "~/". It stores the value first and
// then rewrites the stored text. With the home "/home/u/" and the directory value "~/certs/",
// cmd_directory stores "~/certs", and the result is "/home/u/certs".
bool setval_internal_tilde(int index, const char *name, const char *value) {
  if (!setval_internal(index, name, value))
    return false;
  // The index needs no second check: setval_internal has already refused one outside the table.
  const command &c = commands[static_cast<std::size_t>(index)];
  if (c.kind != cmd_kind::file && c.kind != cmd_kind::directory)
    return true;
  // Only a leading "~/" is expanded; "~" alone and "~name/x" stay as written. The second character
  // is read only after a "~", so an empty value is not read past its end.
  if (value[0] != '~' || value[1] != '/')
    return true;
  opt_string &stored = field_of<opt_string>(c);
  std::optional<std::string> home = home_dir();
  // Without a known home directory the text stays as it is and the setting still counts as
  // accepted.
  if (!home || !stored || !stored->starts_with('~'))
    return true;
  // The home's own trailing slashes go and exactly one is added, so a home of "/" gives "/x"
  // instead of "//x".
  std::string expanded = *home;
  while (!expanded.empty() && expanded.back() == '/')
    expanded.pop_back();
  expanded += '/';
  // A directory value of "~/" has already lost its slash.
  std::string_view rest = std::string_view(*stored).substr(stored->size() > 1 ? 2 : 1);
  // Extra slashes after the tilde are dropped too: "~//x" expands like "~/x".
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  expanded += rest;
  // Needed for a directory given as "~/": the text is then the home plus a slash, and this
  // restores the form cmd_directory guarantees, with "/" kept for a root home.
  if (c.kind == cmd_kind::directory)
    while (expanded.size() > 1 && expanded.back() == '/')
      expanded.pop_back();
  stored = std::move(expanded);
  return true;
}

// Applies one command-line option. command_name selects the row and option_name is only for
// messages, where it gets its "--". A refused value has been reported by its parser, so the
// program just exits with status 2. "~/" is not expanded here.
void setoptval(const char *command_name, const char *value, const char *option_name) {
  int index = command_by_name(command_name);
  if (index == -1) {
    // Only the option table calls this, with names from the command table.
    std::fprintf(stderr, "%s: no command %s\n", prog(), command_name);
    std::abort();
  }
  std::string shown = std::string("--") + option_name;
  if (!setval_internal(index, shown.c_str(), value))
    std::exit(2);
}

// Takes one line in start-up file syntax, but every failure ends the program. A blank or comment
// text is refused as well, because only parse_ok is accepted.
void run_command(const char *text) {
  std::string name;
  std::string value;
  int index = -1;
  if (parse_line(text, &name, &value, &index) != parse_ok) {
    std::fprintf(stderr, _("%s: Invalid --execute command %s\n"), prog(), quote(text));
    std::exit(2);
  }
  if (!setval_internal(index, name.c_str(), value.c_str()))
    std::exit(2);
}

// Returns false only when at least one line was bad; a file that cannot be read prints a message
// and returns true, so start-up goes on. Reading continues after a bad line, which lets one run
// report all of them, and the good lines stay applied.
bool run_kelmrc(const char *file) {
  // A directory opens as a stream that reads nothing: say so, as for a
  // file that cannot be opened.
  struct stat st {};
  if (stat(file, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), prog(), file, std::strerror(EISDIR));
    return true;
  }
  // If stat failed above, opening the file fails or succeeds here on its own, and this is where
  // the reason is reported.
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), prog(), file, std::strerror(errno));
    return true;
  }
  std::string line;
  int line_number = 0;
  int errors = 0;
  while (std::getline(in, line)) {
    ++line_number;
    // Fresh variables for each line, so nothing of an earlier line can show up in a message or a
    // setting.
    std::string name;
    std::string value;
    int index = -1;
    switch (parse_line(line, &name, &value, &index)) {
    case parse_ok:
      // The parser has already printed what was wrong; this adds where.
      if (!setval_internal_tilde(index, name.c_str(), value.c_str())) {
        std::fprintf(stderr, _("%s: Error in %s at line %d.\n"), prog(), file, line_number);
        ++errors;
      }
      break;
    case parse_blank:
      break;
    case parse_bad_syntax:
      std::fprintf(stderr, _("%s: Syntax error in %s at line %d.\n"), prog(), file, line_number);
      ++errors;
      break;
    case parse_unknown_name:
      std::fprintf(stderr, _("%s: Unknown command %s in %s at line %d.\n"), prog(), quote(name),
                   file, line_number);
      ++errors;
      break;
    }
  }
  return errors == 0;
}

std::optional<std::string> home_dir() {
  // Looked up once per process, by whichever thread asks first.
  static const std::optional<std::string> cached = []() -> std::optional<std::string> {
    const char *home = std::getenv("HOME");
    // An empty HOME counts as unset and falls through to the user's entry in the password
    // database.
    if (home && *home)
      return home;
    if (const struct passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
      return pw->pw_dir;
    return std::nullopt;
  }();
  // Hands out a copy of the cached value. A change of HOME after the first call has no effect.
  return cached;
}

// A file named in KELMRC was asked for explicitly, so a missing one ends the program with status
// 1. An empty variable is treated as unset.
std::optional<std::string> kelmrc_env_file_name() {
  const char *env = std::getenv("KELMRC");
  if (!env || !*env)
    return std::nullopt;
  if (!file_exists_p(env)) {
    std::fprintf(stderr, _("%s: KELMRC points to %s, which doesn't exist.\n"), prog(), env);
    std::exit(1);
  }
  return std::string(env);
}

// Only builds the path; whether the file exists is checked by kelmrc_file_name.
std::optional<std::string> kelmrc_user_file_name() {
  std::optional<std::string> home = home_dir();
  if (!home)
    return std::nullopt;
  return *home + "/.kelmrc";
}

// KELMRC comes first and then hides the file in the home directory: at most one user file is read.
// A missing home file is normal and gives nullopt without a message.
std::optional<std::string> kelmrc_file_name() {
  if (std::optional<std::string> env = kelmrc_env_file_name())
    return env;
  std::optional<std::string> user = kelmrc_user_file_name();
  if (user && file_exists_p(user->c_str()))
    return user;
  return std::nullopt;
}

// The system file is read before the user's so that the user's values win. A bad line in either
// one ends the program with status 2, after the whole file has been read and its errors listed.
void initialize() {
  const std::string system_file = system_kelmrc_name();
  const char *env_system = std::getenv("SYSTEM_KELMRC");
  // An existing file named by SYSTEM_KELMRC replaces the built-in path. If the variable names a
  // file that does not exist, the built-in path is tried without a message.
  if (env_system && file_exists_p(env_system)) {
    if (!run_kelmrc(env_system)) {
      std::fprintf(stderr,
                   _("Parsing system kelmrc file (env SYSTEM_KELMRC) failed.  Please check\n"
                     "'%s',\nor specify a different file using --config.\n"),
                   env_system);
      std::exit(2);
    }
  } else if (file_exists_p(system_file.c_str())) {
    if (!run_kelmrc(system_file.c_str())) {
      std::fprintf(stderr,
                   _("Parsing system kelmrc file failed.  Please check\n"
                     "'%s',\nor specify a different file using --config.\n"),
                   system_file.c_str());
      std::exit(2);
    }
  }

  std::optional<std::string> user_file = kelmrc_file_name();
  if (!user_file)
    return;
  // The paths are compared as text. Applying one file twice would append its list and header
  // values a second time.
  if (*user_file == system_file) {
    std::fprintf(stderr, _("%s: Warning: Both system and user kelmrc point to %s.\n"), prog(),
                 quote(*user_file));
    return;
  }
  if (!run_kelmrc(user_file->c_str()))
    std::exit(2);
}

// May be called from several threads. Duplicates are not filtered: a hook added twice runs twice.
void cleanup_hooks_add(cleanup_hook_fn hook) {
  std::lock_guard held(cleanup_hooks_lock);
  cleanup_hook_list().push_back(hook);
}

// The order matters: hooks run while the log is still open, then the log is closed, then the
// output stream.
void cleanup() {
  std::vector<cleanup_hook_fn> hooks;
  {
    std::lock_guard held(cleanup_hooks_lock);
    // The hooks run from a copy, outside the lock, because std::mutex cannot be locked again by
    // its owner: a hook that called cleanup_hooks_add would otherwise block. A hook added after
    // the copy is not run in this pass.
    hooks = cleanup_hook_list();
  }
  for (cleanup_hook_fn hook : hooks)
    hook();
  log_close();
  if (current_run().output_stream) {
    FILE *stream = current_run().output_stream;
    // Cleared before closing, so nothing can pick up a pointer to a closed stream, and a second
    // call does not close it twice.
    current_run().output_stream = nullptr;
    // fclose writes out what is still buffered, so a full disk may show up only here; the failure
    // is passed on to the exit status.
    if (std::fclose(stream) == EOF)
      inform_exit_status(RC_CLOSE_FAILED);
  }
}
