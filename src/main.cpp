/*
 * Turns a command line into a finished run. The option table drives two getopt_long passes, one
 * that finds the startup file and one that sets commands, and the same table tells the masking
 * code which words hold secrets. The settings are then settled in a fixed order: conflicts,
 * regexes, request body, encodings, password, going to the background. After that the outputs are
 * opened, the URLs are handed to a batch or to the shared crawl, and the closing work and exit
 * status follow. Most steps talk to each other through the settings record, the run record and
 * getopt's optind, so their order is part of the design.
 */
#include "main.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "accept.h"
#include "batch.h"
#include "build_info.h"
#include "convert.h"
#include "mirror-registry.h"
#include "cookies.h"
#include "exits.h"
#include "frontier-crawl.h"
#include "ftp.h"
#include "http-header.h"
#include "init.h"
#include "input-file.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "recur.h"
#include "report.h"
#include "retr.h"
#include "retry.h"
#include "runstate.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "version.h"
#include "warc.h"

// Process-wide values (declared in kelm.h).
const char *exec_name = "kelm";
// Holds argv[0] as given, path included, while exec_name is its last path component. name_program
// sets both; messages printed before that show the defaults here.
const char *program_name = "kelm";
// Points into a static string owned by name_program, so it stays valid until the process ends. Its
// text has already been through the masking walk and can be written to records as it stands.
const char *program_argstring = "";

// The one run record of the process. It is built at the first call, which avoids depending on the
// order in which static objects of different sources are created; start_run empties it again, so a
// second kelm_main in the same process does not see old counters.
run_state &current_run()
{
  static run_state run;
  return run;
}

namespace {

// Marker added to a row index for the "no-" entry of a boolean option.
constexpr int no_prefix_marker = 1024;
// The long-option array never needs more than two entries per row plus the
// terminator.
constexpr std::size_t max_long_options = 293;
// Longest password line read from the terminal.
constexpr std::size_t max_password_length = 4096;

// The -n letters and the command each sets.
struct no_letter {
  // One letter after -n, as typed. A word may hold several of them: "-nvc" is read as v and then
  // c.
  char letter;
  const char *command;
  const char *value;
};
// The values differ because some commands are themselves negative. "-nv" must switch verbose off,
// so it gives "0", while "-nc" must switch noclobber on, so it gives "1". A new letter needs the
// value that makes its command mean "no".
constexpr no_letter no_letters[] = {
    {'v', "verbose", "0"},  {'H', "addhostdir", "0"}, {'d', "dirstruct", "0"},
    {'c', "noclobber", "1"}, {'p', "noparent", "1"},
};

// A row whose option must have a value: "--tries=3", "--tries 3", "-t3" and "-t 3" are all
// accepted, and the text goes to the command unchanged.
#define VAL(name, letter, command) \
  {name, letter, opt_kind_value, command, nullptr, opt_arg_required}
// A row whose value is optional, so it has to be joined with "=" ("--cookies=off"); a separate
// next word is not taken. For each of these rows init_switches also adds a "no-" name. The short
// letter accepts no value at all.
#define BOOL(name, letter, command) \
  {name, letter, opt_kind_boolean, command, nullptr, opt_arg_optional}

// Sorted by long name. A null command is the long name without hyphens.
const cmdline_option option_data[] = {
    VAL("accept", 'A', nullptr),
    VAL("accept-regex", 0, nullptr),
    BOOL("adjust-extension", 'E', nullptr),
    {"append-output", 'a', opt_kind_append_log, nullptr, nullptr, opt_arg_required},
    BOOL("ask-password", 0, nullptr),
    BOOL("auth-no-challenge", 0, nullptr),
    BOOL("background", 'b', nullptr),
    BOOL("backup-converted", 'K', nullptr),
    BOOL("backups", 0, nullptr),
    VAL("base", 'B', nullptr),
    VAL("bind-address", 0, nullptr),
    VAL("body-data", 0, nullptr),
    VAL("body-file", 0, nullptr),
    VAL("ca-certificate", 0, nullptr),
    VAL("ca-directory", 0, nullptr),
    BOOL("cache", 0, nullptr),
    VAL("certificate", 0, nullptr),
    VAL("certificate-type", 0, nullptr),
    BOOL("check-certificate", 0, nullptr),
    {"clobber", 0, opt_kind_clobber, nullptr, nullptr, opt_arg_optional},
    VAL("config", 0, "chooseconfig"),
    VAL("compression", 0, nullptr),
    VAL("connect-timeout", 0, nullptr),
    BOOL("content-disposition", 0, nullptr),
    BOOL("content-on-error", 0, nullptr),
    BOOL("continue", 'c', nullptr),
    BOOL("convert-links", 'k', nullptr),
    BOOL("cookies", 0, nullptr),
    VAL("cut-dirs", 0, nullptr),
    BOOL("debug", 'd', nullptr),
    VAL("default-page", 0, nullptr),
    BOOL("delete-after", 0, nullptr),
    VAL("directory-prefix", 'P', "dirprefix"),
    BOOL("directories", 0, "dirstruct"),
    BOOL("dns-cache", 0, nullptr),
    VAL("dns-timeout", 0, nullptr),
    VAL("domains", 'D', nullptr),
    {"dont-remove-listing", 0, opt_kind_keep_listing, nullptr, nullptr, opt_arg_none},
    VAL("dot-style", 0, nullptr),
    VAL("egd-file", 0, nullptr),
    VAL("exclude-directories", 'X', nullptr),
    VAL("exclude-domains", 0, nullptr),
    {"execute", 'e', opt_kind_execute, nullptr, nullptr, opt_arg_required},
    BOOL("follow-ftp", 0, nullptr),
    VAL("follow-tags", 0, nullptr),
    BOOL("force-directories", 'x', "dirstruct"),
    BOOL("force-html", 'F', nullptr),
    VAL("frontier", 0, nullptr),
    VAL("frontier-idle", 0, nullptr),
    VAL("frontier-lease", 0, nullptr),
    BOOL("frontier-status", 0, nullptr),
    VAL("ftp-password", 0, nullptr),
    VAL("ftp-user", 0, nullptr),
    BOOL("glob", 0, nullptr),
    VAL("header", 0, nullptr),
    {"help", 'h', opt_kind_call, nullptr, print_help, opt_arg_none},
    BOOL("host-directories", 0, "addhostdir"),
    BOOL("html-extension", 'E', "adjustextension"),
    BOOL("htmlify", 0, nullptr),
    BOOL("http-keep-alive", 0, nullptr),
    VAL("http-passwd", 0, "httppassword"),
    VAL("http-password", 0, nullptr),
    VAL("http-user", 0, nullptr),
    BOOL("https-only", 0, nullptr),
    BOOL("ignore-case", 0, nullptr),
    BOOL("ignore-length", 0, nullptr),
    VAL("ignore-tags", 0, nullptr),
    VAL("include-directories", 'I', nullptr),
    BOOL("inet4-only", '4', nullptr),
    BOOL("inet6-only", '6', nullptr),
    VAL("input-file", 'i', "input"),
    BOOL("iri", 0, nullptr),
    BOOL("keep-session-cookies", 0, nullptr),
    VAL("level", 'l', "reclevel"),
    VAL("limit-rate", 0, nullptr),
    VAL("load-cookies", 0, nullptr),
    VAL("local-encoding", 0, nullptr),
    VAL("max-decoded-size", 0, nullptr),
    VAL("max-redirect", 0, nullptr),
    VAL("max-retry-wait", 0, nullptr),
    VAL("method", 0, nullptr),
    BOOL("mirror", 'm', nullptr),
    {"no", 'n', opt_kind_no, nullptr, nullptr, opt_arg_required},
    BOOL("no-clobber", 0, nullptr),
    BOOL("no-config", 0, nullptr),
    BOOL("no-parent", 0, nullptr),
    VAL("output-document", 'O', nullptr),
    VAL("output-file", 'o', "logfile"),
    BOOL("page-requisites", 'p', nullptr),
    VAL("parallel", 0, nullptr),
    VAL("parallel-per-host", 0, nullptr),
    {"parent", 0, opt_kind_parent, nullptr, nullptr, opt_arg_optional},
    BOOL("passive-ftp", 0, nullptr),
    VAL("password", 0, nullptr),
    VAL("post-data", 0, nullptr),
    VAL("post-file", 0, nullptr),
    VAL("prefer-family", 0, nullptr),
    BOOL("preserve-permissions", 0, nullptr),
    VAL("private-key", 0, nullptr),
    VAL("private-key-type", 0, nullptr),
    VAL("progress", 0, nullptr),
    BOOL("protocol-directories", 0, nullptr),
    BOOL("proxy", 0, "useproxy"),
    VAL("proxy__compat", 'Y', "useproxy"),
    VAL("proxy-passwd", 0, "proxypassword"),
    VAL("proxy-password", 0, nullptr),
    VAL("proxy-user", 0, nullptr),
    BOOL("quiet", 'q', nullptr),
    VAL("quota", 'Q', nullptr),
    VAL("random-file", 0, nullptr),
    BOOL("random-wait", 0, nullptr),
    VAL("read-timeout", 0, nullptr),
    BOOL("recursive", 'r', nullptr),
    VAL("referer", 0, nullptr),
    VAL("regex-type", 0, nullptr),
    VAL("reject", 'R', nullptr),
    VAL("reject-regex", 0, nullptr),
    BOOL("relative", 'L', "relativeonly"),
    VAL("remote-encoding", 0, nullptr),
    BOOL("remove-listing", 0, nullptr),
    VAL("report", 0, nullptr),
    VAL("report-speed", 0, nullptr),
    VAL("restrict-file-names", 0, nullptr),
    BOOL("retr-symlinks", 0, nullptr),
    BOOL("retry-connrefused", 0, nullptr),
    VAL("retry-on-status", 0, nullptr),
    VAL("save-cookies", 0, nullptr),
    BOOL("save-headers", 0, nullptr),
    VAL("secure-protocol", 0, nullptr),
    VAL("segments", 0, nullptr),
    BOOL("server-response", 'S', nullptr),
    BOOL("show-progress", 0, nullptr),
    BOOL("span-hosts", 'H', nullptr),
    BOOL("spider", 0, nullptr),
    VAL("start-pos", 0, nullptr),
    BOOL("strict-comments", 0, nullptr),
    VAL("timeout", 'T', nullptr),
    BOOL("timestamping", 'N', nullptr),
    VAL("tries", 't', nullptr),
    BOOL("trust-server-names", 0, nullptr),
    BOOL("unlink", 0, nullptr),
    BOOL("use-server-timestamps", 0, nullptr),
    VAL("user", 0, nullptr),
    VAL("user-agent", 'U', nullptr),
    BOOL("verbose", 'v', nullptr),
    {"version", 'V', opt_kind_call, nullptr, print_version, opt_arg_none},
    VAL("wait", 'w', nullptr),
    VAL("waitretry", 0, nullptr),
    BOOL("warc-cdx", 0, nullptr),
    BOOL("warc-compression", 0, nullptr),
    VAL("warc-dedup", 0, "warccdxdedup"),
    BOOL("warc-digests", 0, nullptr),
    VAL("warc-file", 0, nullptr),
    VAL("warc-header", 0, nullptr),
    BOOL("warc-keep-log", 0, nullptr),
    VAL("warc-max-size", 0, nullptr),
    VAL("warc-tempdir", 0, nullptr),
};

#undef VAL
#undef BOOL

// The command a row sets: its own, or the long name without hyphens.
std::string row_command(const cmdline_option &row)
{
  // An explicit command is needed only where the long name does not lead to it, as with "level"
  // and "reclevel". Otherwise the hyphens are dropped: "accept-regex" becomes "acceptregex".
  if (row.command)
    return row.command;
  std::string out;
  for (const char *p = row.long_name; *p; ++p)
    if (*p != '-')
      out += *p;
  return out;
}

// The getopt_long tables built from option_data.
struct switches {
  // The entries of long_options point at the characters of these strings, so the strings must not
  // move once an entry refers to them.
  std::vector<std::string> names; // owns the "no-" names
  // Plain entries come first, in the order of option_data, so that entry i belongs to row i. The
  // "no-" entries follow, and a zeroed entry ends the list.
  std::vector<option> long_options;
  std::string short_options;
  // Filled from the plain entries alone, so a short letter cannot lead to a "no-" entry.
  int optmap[128]; // short letter -> long_options index, or -1
};

// Builds the getopt_long tables at the first call and returns the same object afterwards. Both the
// parser and the masking walk use it, which is what keeps their ideas of an option's name and
// argument alike.
switches &init_switches()
{
  static switches sw;
  static bool done = false;
  if (done)
    return sw;
  done = true;
  for (int &m : sw.optmap)
    m = -1;
  // Room for the largest possible number of names is taken beforehand. If the vector grew later,
  // it would move its strings, and the c_str pointers already stored in long_options would be left
  // dangling.
  sw.names.reserve(std::size(option_data));
  for (std::size_t i = 0; i < std::size(option_data); ++i) {
    const cmdline_option &row = option_data[i];
    // The last field carries the row index, which is how apply_option and find_long_option get
    // back from a parser entry to its row.
    sw.long_options.push_back({row.long_name, row.argtype, nullptr, static_cast<int>(i)});
    if (row.short_name) {
      sw.short_options += row.short_name;
      // A colon tells getopt that the letter takes a value: "accept" adds "A:", "adjust-extension"
      // just "E". Optional values get no colon, so in "-c off" the word "off" is left over as a
      // URL.
      if (row.argtype == opt_arg_required)
        sw.short_options += ':';
      // Where two rows share a letter, the later row stands. That is harmless for 'E', because
      // adjust-extension and html-extension both set "adjustextension"; a new shared letter needs
      // the same agreement.
      sw.optmap[static_cast<unsigned char>(row.short_name)] =
          static_cast<int>(sw.long_options.size() - 1);
    }
  }
  // A second loop, not part of the first, so that the plain entries keep the same index as their
  // rows.
  for (std::size_t i = 0; i < std::size(option_data); ++i) {
    const cmdline_option &row = option_data[i];
    if (row.kind != opt_kind_boolean)
      continue;
    sw.names.push_back(std::string("no-") + row.long_name);
    // The marker is a bit above every row index, so both can be read back from one number. Row 2,
    // "adjust-extension", gives "no-adjust-extension" the value 2 | 1024 = 1026; masking the bit
    // off returns 2. The entry limit checked below keeps row indexes well under 1024.
    sw.long_options.push_back({sw.names.back().c_str(), no_argument, nullptr,
                               static_cast<int>(i) | no_prefix_marker});
  }
  // getopt_long has no length parameter and stops at an entry made of zeros; find_long_option ends
  // its walk on the same entry.
  sw.long_options.push_back({nullptr, 0, nullptr, 0});
  // Adding rows to the table can trip this at the very start of each run. A boolean row counts
  // twice, once for its name and once for its "no-" form, and the closing entry counts too.
  if (sw.long_options.size() > max_long_options)
    abort(); // the table above grew past what the parser arrays allow
  return sw;
}

// A -e command "name = value" with its value masked as mask_setting does;
// the command is read by the startup-file grammar itself.
std::string mask_execute(std::string_view text)
{
  std::string name;
  std::string value;
  int index = -1;
  // Text the grammar does not accept has no known command to judge it by, so just a password
  // inside a URL is masked.
  if (parse_line(text, &name, &value, &index) != parse_ok)
    return mask_url_password(text);
  std::string_view trimmed = ascii::trim(text);
  // The value is taken to be the end of the trimmed text, so its start is found by counting back.
  // For "password = pw" the trimmed size is 13 and the value's size 2, which gives 0 + 13 - 2 = 11
  // and keeps "password = " as typed. Leading blanks are added through the distance between the
  // two data pointers.
  const std::size_t value_start =
      static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size() - value.size();
  return std::string(text.substr(0, value_start)) +
         mask_setting(command_table()[index].name, value);
}

// The masked form of an option's argument.
std::string mask_argument(const cmdline_option &row, std::string_view value)
{
  // The command inside -e decides what is secret, so it needs its own parse. A plain value is
  // judged by the command of its row. Other kinds carry a file name, a switch value or -n letters,
  // and these are shown unchanged.
  if (row.kind == opt_kind_execute)
    return mask_execute(value);
  if (row.kind == opt_kind_value)
    return mask_setting(row_command(row), value);
  return std::string(value);
}

// A row that stands for any password option: an abbreviation that could
// mean one is masked like one, even when the parser will refuse it.
const cmdline_option password_stand_in = {"password", 0, opt_kind_value, "password", nullptr,
                                          opt_arg_required};

// The option_data row a long option name (without "--") selects, by the
// parser's rule: an exact name, or an abbreviation of only one entry.
// An ambiguous abbreviation that could name a password option gives
// password_stand_in.
const cmdline_option *find_long_option(std::string_view name)
{
  const switches &sw = init_switches();
  if (name.empty())
    return nullptr;
  const option *found = nullptr;
  bool ambiguous = false;
  bool could_be_password = false;
  for (const option &o : sw.long_options) {
    if (!o.name)
      break;
    std::string_view candidate = o.name;
    if (candidate.substr(0, name.size()) != name)
      continue;
    // "no-" entries take no value, so there is nothing behind them to hide, even where the row's
    // name resembles a secret one.
    const bool takes_value = !(o.val & no_prefix_marker);
    if (takes_value && secret_setting_p(row_command(option_data[o.val])))
      could_be_password = true;
    if (candidate == name) {
      found = &o;
      ambiguous = false;
      // The exact name decides alone. What longer names sharing the same beginning suggested
      // earlier in the walk is thrown away here.
      could_be_password = takes_value && secret_setting_p(row_command(option_data[o.val]));
      break;
    }
    // The first match is kept, and a later one makes the name ambiguous unless both lead to the
    // same row in the same way, as getopt_long itself judges it.
    if (!found)
      found = &o;
    else if (found->val != o.val || found->has_arg != o.has_arg)
      ambiguous = true;
  }
  if (could_be_password)
    return &password_stand_in;
  if (!found || ambiguous || (found->val & no_prefix_marker))
    return nullptr; // "no-" entries take no argument
  return &option_data[found->val];
}

const cmdline_option *find_short_option(char letter)
{
  const switches &sw = init_switches();
  int index = sw.optmap[static_cast<unsigned char>(letter)];
  return index < 0 ? nullptr : &option_data[sw.long_options[index].val & ~no_prefix_marker];
}

// Each word ends with a blank, the last one too, so the recorded line for "kelm -q" is the word -q
// in quotation marks followed by one blank.
void append_quoted(std::string &out, std::string_view arg)
{
  out += '"';
  out += arg;
  out += "\" ";
}

} // namespace

std::span<const cmdline_option> option_table()
{
  return option_data;
}

namespace {

// Walks the command line as the parser reads it and hands each word to
// visit(word, shown): shown is the word with its secrets masked.
template <typename Visit> void for_each_masked_word(int argc, char *const *argv, Visit visit)
{
  // Follows the same rules as getopt_long, because a value that is attributed to the wrong option
  // would be masked wrongly. Words that are not options do not end the walk: the parser by default
  // also goes on to find options after a URL. The walk starts at 1, so the program's name is not
  // visited.
  const cmdline_option *pending = nullptr; // option whose value comes next
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Comes before the tests for a hyphen: the word after an option that needs a value is its
    // value whatever it looks like, so in "--password -x" the "-x" is the password.
    if (pending) {
      visit(argv[i], mask_argument(*pending, arg));
      pending = nullptr;
    } else if (options_ended || arg.size() < 2 || arg[0] != '-') {
      visit(argv[i], mask_url_password(arg));
    } else if (arg == "--") {
      options_ended = true;
      visit(argv[i], std::string(arg));
    } else if (arg.substr(0, 2) == "--") {
      std::string_view body = arg.substr(2);
      std::size_t eq = body.find('=');
      // Without "=" eq is npos, and substr then yields the whole body as the name.
      const cmdline_option *row = find_long_option(body.substr(0, eq));
      if (row && eq != std::string_view::npos) {
        // The 3 stands for the two hyphens and the "=". For "--password=pw" eq is 8, so the first
        // 11 characters, "--password=", are kept and only "pw" goes through the masking.
        visit(argv[i],
              std::string(arg.substr(0, 3 + eq)) + mask_argument(*row, body.substr(eq + 1)));
      } else {
        visit(argv[i], std::string(arg));
        // Only a required value may stand in the next word. An optional one has to be joined with
        // "=", so the next word is then judged afresh.
        if (row && row->argtype == opt_arg_required)
          pending = row;
      }
    } else {
      // A cluster of short letters; the first that takes an argument takes
      // the rest of the word or the next argument.
      std::string shown(arg);
      // In "-rehttp_password=pw" the letter r takes no value and e does, so "-re" is kept and the
      // rest is masked as an -e command. In "-re" alone the value is the next word, and pending
      // remembers it.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const cmdline_option *row = find_short_option(arg[k]);
        if (row && row->argtype == opt_arg_required) {
          if (k + 1 < arg.size())
            shown = std::string(arg.substr(0, k + 1)) + mask_argument(*row, arg.substr(k + 1));
          else
            pending = row;
          // What follows this letter is its value, not more letters, so looking on would misread
          // the value as options.
          break;
        }
      }
      visit(argv[i], shown);
    }
  }
}

} // namespace

std::string build_program_argstring(int argc, char *const *argv)
{
  std::string out;
  for_each_masked_word(argc, argv, [&out](const char *, const std::string &shown) {
    append_quoted(out, shown);
  });
  return out;
}

// Overwrites secrets in the argument strings themselves, the memory that process listings show.
// The parser's copy of the array shares these strings, so whatever is still needed from them must
// have been copied before this call; command_line_urls does that for the URLs.
void hide_secret_arguments(int argc, char **argv)
{
  for_each_masked_word(argc, argv, [](char *word, const std::string &shown) {
    // What differs between the word and its masked form, between their
    // common beginning and end, is the secret.
    const std::size_t len = std::strlen(word);
    std::size_t head = 0;
    while (head < len && head < shown.size() && word[head] == shown[head])
      ++head;
    if (head == len && head == shown.size())
      return;
    std::size_t tail = 0;
    // Both lengths are reduced by head so that the common end cannot overlap the common beginning;
    // otherwise the length given to memset could fall below zero and wrap round.
    while (tail < len - head && tail < shown.size() - head &&
           word[len - 1 - tail] == shown[shown.size() - 1 - tail])
      ++tail;
    // The word keeps its length, since the masked form may be longer than the space the argument
    // has. With an empty secret, as in "--password=", the count is 0 and nothing is written.
    std::memset(word + head, '*', len - head - tail);
  });
}

// ---------------------------------------------------------------------------
// Usage line, help listing and version report.

namespace {

// Exits with status 3 when standard output has failed; every text printed
// on request ends here.
[[noreturn]] void finish_stdout()
{
  // Standard output is buffered, so a full disk or a closed pipe may show up no earlier than this
  // flush. ferror also catches failures of earlier writes whose results were not tested.
  if (fflush(stdout) != 0 || ferror(stdout))
    exit(3);
  exit(0);
}

void put_or_exit(const char *text)
{
  if (fputs(text, stdout) < 0)
    exit(3);
}

// N_ marks a text for translation without translating it, because the locale is not yet set when
// this table is created; print_help does the lookup as it prints. The last two entries must stay
// the blank line and the bug address, since print_help puts the features line before them by
// position.
const char *const help_lines[] = {
    "\n",
    N_("Mandatory arguments to long options are mandatory for short options too.\n\n"),
    N_("Startup:\n"),
    N_("  -V,  --version                   display the version of Kelm and exit.\n"),
    N_("  -h,  --help                      print this help and exit.\n"),
    N_("  -b,  --background                detach into the background after start-up.\n"),
    N_("  -e,  --execute=COMMAND           execute a `.kelmrc'-style command.\n"),
    "\n",
    N_("Logging and input file:\n"),
    N_("  -o,  --output-file=FILE          write log messages to FILE.\n"),
    N_("  -a,  --append-output=FILE        append log messages to FILE.\n"),
    N_("  -d,  --debug                     print debugging output.\n"),
    N_("  -q,  --quiet                     print nothing.\n"),
    N_("  -v,  --verbose                   print detailed messages (the default).\n"),
    N_("  -nv, --no-verbose                print only the essential messages, without\n                                   being quiet.\n"),
    N_("       --report-speed=TYPE         report speeds as TYPE; TYPE can be bits.\n"),
    N_("       --report=FILE               append a JSON line per URL to FILE (`-' for\n                                   standard output).\n"),
    N_("  -i,  --input-file=FILE           retrieve the URLs listed in FILE (a local\n                                   file or a URL).\n"),
    N_("  -F,  --force-html                read the input file as HTML.\n"),
    N_("  -B,  --base=URL                  resolve relative links of an HTML input file\n                                   (-i -F) against URL.\n"),
    N_("       --config=FILE               Specify config file to use.\n"),
    N_("       --no-config                 read no startup file.\n"),
    "\n",
    N_("Download:\n"),
    N_("  -t,  --tries=NUMBER              make NUMBER attempts per URL (0 means\n                                   unlimited).\n"),
    N_("       --retry-connrefused         retry also when the connection is refused.\n"),
    N_("       --retry-on-status=LIST      retry also answers with a status in LIST\n                                   (codes and classes: 429,503,5xx).\n"),
    N_("       --max-retry-wait=SECONDS    wait at most SECONDS when a server asks\n                                   for a pause before a retry (Retry-After).\n"),
    N_("  -O,  --output-document=FILE      write every document into FILE (`-' for\n                                   standard output).\n"),
    N_("  -nc, --no-clobber                skip downloads that would overwrite existing\n                                   files.\n"),
    N_("       --clobber                   overwrite existing files (the default).\n"),
    N_("  -c,  --continue                  resume a partially downloaded file.\n"),
    N_("       --start-pos=OFFSET          start every download at the zero-based byte\n                                   OFFSET.\n"),
    N_("       --progress=TYPE             choose the progress display: dot or bar.\n"),
    N_("       --show-progress             show the progress display at any verbosity.\n"),
    N_("  -N,  --timestamping              retrieve only files newer than the local\n                                   copy.\n"),
    N_("       --no-use-server-timestamps  do not give local files the server's time\n                                   stamp.\n"),
    N_("  -S,  --server-response           print the server's responses.\n"),
    N_("       --spider                    check that documents exist; save nothing.\n"),
    N_("  -T,  --timeout=SECONDS           set the lookup, connect and read time-outs\n                                   to SECONDS.\n"),
    N_("       --dns-timeout=SECS          set the name lookup time-out to SECS.\n"),
    N_("       --connect-timeout=SECS      set the connect time-out to SECS.\n"),
    N_("       --read-timeout=SECS         set the read (idle) time-out to SECS.\n"),
    N_("  -w,  --wait=SECONDS              pause SECONDS between retrievals.\n"),
    N_("       --waitretry=SECONDS         pause up to SECONDS between retries of one\n                                   URL.\n"),
    N_("       --random-wait               vary the pause between retrievals at random\n                                   (0.5 to 1.5 times WAIT).\n"),
    N_("       --no-proxy                  use no proxy.\n"),
    N_("       --proxy                     use proxies (the default).\n"),
    N_("  -Q,  --quota=NUMBER              start no new download after NUMBER bytes.\n"),
    N_("       --parallel=N                retrieve up to N URLs at once (1 to 64, the\n                                   default 1), each over its own connection.\n"),
    N_("       --parallel-per-host=M       at most M of them to one host and port (the\n                                   default N).\n"),
    N_("       --bind-address=ADDRESS      bind outgoing connections to ADDRESS (host\n                                   name or IP) of this host.\n"),
    N_("       --limit-rate=RATE           limit the download rate to RATE bytes per\n                                   second.\n"),
    N_("       --segments=K                fetch a large file as K ranges at once, over\n                                   K connections (1 to 16; default 1).\n"),
    N_("       --no-dns-cache              do not cache host name lookups.\n"),
    N_("       --restrict-file-names=OS    restrict characters in local file names to\n                                   those OS allows.\n"),
    N_("       --ignore-case               ignore case when matching file and directory\n                                   names.\n"),
    N_("  -4,  --inet4-only                connect to IPv4 addresses only.\n"),
    N_("  -6,  --inet6-only                connect to IPv6 addresses only.\n"),
    N_("       --prefer-family=FAMILY      try addresses of FAMILY first: IPv6, IPv4 or\n                                   none.\n"),
    N_("       --user=USER                 set the FTP and HTTP user name to USER.\n"),
    N_("       --password=PASS             set the FTP and HTTP password to PASS.\n"),
    N_("       --ask-password              ask for the password on the terminal.\n"),
    N_("       --no-iri                    switch off internationalised URL support.\n"),
    N_("       --local-encoding=ENC        take ENC as the local charset of URLs.\n"),
    N_("       --remote-encoding=ENC       take ENC as the default charset of remote\n                                   documents.\n"),
    N_("       --unlink                    remove an existing file before writing over\n                                   it.\n"),
    "\n",
    N_("Directories:\n"),
    N_("  -nd, --no-directories            create no directories.\n"),
    N_("  -x,  --force-directories         always create directories.\n"),
    N_("  -nH, --no-host-directories       create no directory per host.\n"),
    N_("       --protocol-directories      create a directory per protocol.\n"),
    N_("  -P,  --directory-prefix=PREFIX   save files under PREFIX/.\n"),
    N_("       --cut-dirs=NUMBER           drop NUMBER leading remote directory\n                                   components.\n"),
    "\n",
    N_("HTTP options:\n"),
    N_("       --http-user=USER            set the HTTP user name to USER.\n"),
    N_("       --http-password=PASS        set the HTTP password to PASS.\n"),
    N_("       --no-cache                  ask servers not to answer from caches.\n"),
    N_("       --default-page=NAME         local name for URLs that end in a slash\n                                   (default `index.html').\n"),
    N_("  -E,  --adjust-extension          give HTML and CSS documents a matching\n                                   extension.\n"),
    N_("       --ignore-length             ignore the Content-Length header.\n"),
    N_("       --compression=TYPE          ask for compressed answers and save them\n                                   decoded: auto (gzip, br, zstd; the\n                                   default), gzip or none.\n"),
    N_("       --max-decoded-size=SIZE     fail a compressed answer that decodes to more\n                                   than SIZE bytes.\n"),
    N_("       --header=STRING             add STRING to the request headers.\n"),
    N_("       --max-redirect=NUMBER       follow at most NUMBER redirections per URL.\n"),
    N_("       --proxy-user=USER           set the proxy user name to USER.\n"),
    N_("       --proxy-password=PASS       set the proxy password to PASS.\n"),
    N_("       --referer=URL               send `Referer: URL' with HTTP requests.\n"),
    N_("       --save-headers              save the HTTP response head before the body.\n"),
    N_("  -U,  --user-agent=AGENT          send AGENT as the User-Agent instead of\n                                   Kelm/VERSION.\n"),
    N_("       --no-http-keep-alive        open a new connection for every request.\n"),
    N_("       --no-cookies                use no cookies.\n"),
    N_("       --load-cookies=FILE         read cookies from FILE before the first\n                                   request.\n"),
    N_("       --save-cookies=FILE         write cookies to FILE at the end.\n"),
    N_("       --keep-session-cookies      load and save session cookies too.\n"),
    N_("       --post-data=STRING          send STRING with the POST method.\n"),
    N_("       --post-file=FILE            send the contents of FILE with the POST\n                                   method.\n"),
    N_("       --method=HTTPMethod         use HTTPMethod for requests.\n"),
    N_("       --body-data=STRING          send STRING as the request body (needs\n                                   --method).\n"),
    N_("       --body-file=FILE            send the contents of FILE as the request\n                                   body (needs --method).\n"),
    N_("       --content-disposition       name local files after the Content-\n                                   Disposition header.\n"),
    N_("       --content-on-error          save the body of error responses too.\n"),
    N_("       --auth-no-challenge         send Basic credentials without waiting for a\n                                   challenge.\n"),
    "\n",
    N_("HTTPS (SSL/TLS) options:\n"),
    N_("       --secure-protocol=PR        choose the TLS protocol: auto, TLSv1_2,\n                                   TLSv1_3 or PFS (older ones are refused).\n"),
    N_("       --https-only                follow only HTTPS links.\n"),
    N_("       --no-check-certificate      do not verify the server certificate.\n"),
    N_("       --certificate=FILE          read the client certificate from FILE.\n"),
    N_("       --certificate-type=TYPE     type of the client certificate: PEM or DER.\n"),
    N_("       --private-key=FILE          read the client private key from FILE.\n"),
    N_("       --private-key-type=TYPE     type of the private key: PEM or DER.\n"),
    N_("       --ca-certificate=FILE       trust the CA certificates bundled in FILE.\n"),
    N_("       --ca-directory=DIR          trust the hashed CA certificates in DIR.\n"),
    N_("       --random-file=FILE          seed the random generator from FILE.\n"),
    N_("       --egd-file=FILE             seed the random generator from the EGD\n                                   socket FILE.\n"),
    "\n",
    N_("FTP options:\n"),
    N_("       --ftp-user=USER             set the FTP user name to USER.\n"),
    N_("       --ftp-password=PASS         set the FTP password to PASS.\n"),
    N_("       --no-remove-listing         keep the `.listing' files.\n"),
    N_("       --remove-listing            remove `.listing' files after use (the\n                                   default).\n"),
    N_("       --no-glob                   do not expand FTP wildcards.\n"),
    N_("       --no-passive-ftp            use active FTP data connections.\n"),
    N_("       --preserve-permissions      copy the remote file permissions.\n"),
    N_("       --retr-symlinks             when recursing, retrieve the files symbolic\n                                   links point to.\n"),
    "\n",
    N_("WARC options:\n"),
    N_("       --warc-file=FILENAME        archive requests and responses in\n                                   FILENAME.warc.gz.\n"),
    N_("       --warc-header=STRING        add STRING to the warcinfo record.\n"),
    N_("       --warc-max-size=NUMBER      start a new WARC file after NUMBER bytes.\n"),
    N_("       --warc-cdx                  write a CDX index file.\n"),
    N_("       --warc-dedup=FILENAME       store no records that the CDX file FILENAME\n                                   lists.\n"),
    N_("       --no-warc-compression       write uncompressed WARC files.\n"),
    N_("       --no-warc-digests           compute no SHA-1 digests.\n"),
    N_("       --no-warc-keep-log          do not store the log in a WARC record.\n"),
    N_("       --warc-tempdir=DIRECTORY    put the WARC writer's temporary files in\n                                   DIRECTORY.\n"),
    "\n",
    N_("Recursive download:\n"),
    N_("  -r,  --recursive                 retrieve recursively.\n"),
    N_("  -l,  --level=NUMBER              descend at most NUMBER levels (inf or 0: no\n                                   limit).\n"),
    N_("       --delete-after              delete each file after downloading it.\n"),
    N_("  -k,  --convert-links             point the links of saved HTML and CSS at the\n                                   local copies.\n"),
    N_("       --backups=N                 keep up to N rotated copies of a file before\n                                   overwriting it.\n"),
    N_("  -K,  --backup-converted          keep each file as X.orig before converting\n                                   it.\n"),
    N_("  -m,  --mirror                    mirror a site: -N -r -l inf --no-remove-\n                                   listing.\n"),
    N_("  -p,  --page-requisites           also get what a page needs to display\n                                   (images, styles).\n"),
    N_("       --strict-comments           handle HTML comments strictly (SGML).\n"),
    "\n",
    N_("Recursive accept/reject:\n"),
    N_("  -A,  --accept=LIST               comma-separated list of accepted name\n                                   suffixes or patterns.\n"),
    N_("  -R,  --reject=LIST               comma-separated list of rejected name\n                                   suffixes or patterns.\n"),
    N_("       --accept-regex=REGEX        accept only URLs that match REGEX.\n"),
    N_("       --reject-regex=REGEX        reject URLs that match REGEX.\n"),
    N_("       --regex-type=TYPE           dialect of the regular expressions: posix or\n                                   pcre.\n"),
    N_("  -D,  --domains=LIST              comma-separated list of domains to follow.\n"),
    N_("       --exclude-domains=LIST      comma-separated list of domains not to\n                                   follow.\n"),
    N_("       --follow-ftp                follow FTP links from HTML documents.\n"),
    N_("       --follow-tags=LIST          comma-separated list of HTML tags whose\n                                   links are followed.\n"),
    N_("       --ignore-tags=LIST          comma-separated list of HTML tags whose\n                                   links are ignored.\n"),
    N_("  -H,  --span-hosts                follow links to other hosts.\n"),
    N_("  -L,  --relative                  follow relative links only.\n"),
    N_("  -I,  --include-directories=LIST  list of directories to follow.\n"),
    N_("       --trust-server-names        name files after the URL of the last\n                                   redirection.\n"),
    N_("  -X,  --exclude-directories=LIST  list of directories not to follow.\n"),
    N_("  -np, --no-parent                 never ascend to the parent directory.\n"),
    N_("       --parent                    allow ascending to the parent directory (the\n                                   default).\n"),
    "\n",
    N_("Crawling with many workers:\n"),
    N_("       --frontier=URL              share the crawl URL names with other workers\n                                   through Redis: redis://HOST:PORT/NAME\n                                   (rediss:// over TLS). With URLs, seed it;\n                                   without, work on it.\n"),
    N_("       --frontier-lease=SECONDS    hold a URL at most SECONDS before another\n                                   worker may take it (300).\n"),
    N_("       --frontier-idle=SECONDS     wait SECONDS for new seeds once the crawl is\n                                   done.\n"),
    N_("       --frontier-status           print the crawl's counters as JSON.\n"),
    "\n",
    N_("Mail bug reports and suggestions to <kelm-bugs@example.org>.\n"),
};

} // namespace

std::span<const char *const> help_listing_lines()
{
  return help_lines;
}

// The caller chooses the stream: requested help belongs on standard output, while a mistake on the
// command line is reported on standard error, where it cannot mix with a document sent to standard
// output. The write is not checked here.
void print_usage(bool to_error)
{
  fprintf(to_error ? stderr : stdout, _("Usage: %s [OPTION]... [URL]...\n"), exec_name);
}

// Does not return: it ends the process through finish_stdout, or with status 3 at the first failed
// write. An option that follows --help on the command line is therefore not applied.
void print_help()
{
  if (printf(_("Orl Kelm %s, a non-interactive network retriever.\n"), version_string) < 0)
    exit(3);
  print_usage(false);
  // print_usage does not report a failed write, so the stream's error flag is tested after it.
  if (ferror(stdout))
    exit(3);
  // The features line goes between the listing and the closing blank line
  // and bug address (the last two lines).
  std::span<const char *const> lines = help_lines;
  for (const char *line : lines.first(lines.size() - 2))
    put_or_exit(_(line));
  put_or_exit(_("\nFeatures of this build:"));
  for (const char *feature : compiled_features()) {
    put_or_exit(" ");
    put_or_exit(feature);
  }
  put_or_exit("\n");
  for (const char *line : lines.last(2))
    put_or_exit(_(line));
  finish_stdout();
}

// Prints the prefix on a line of its own, then the words of text wrapped at line_length and
// indented by four blanks. Returns -1 at the first failed write and 0 otherwise. Empty text gives
// just the prefix and a newline.
int format_and_print_line(const char *prefix, const char *text, int line_length)
{
  if (printf("%s", prefix) < 0)
    return -1;
  int remaining = 0;
  bool first = true;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t blank = rest.find(' ');
    std::string word(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    // Two blanks in a row produce an empty word between them; skipping it keeps the output at one
    // blank between words.
    if (word.empty())
      continue;
    int length = static_cast<int>(word.size());
    // A word fits only if there is room for its trailing blank as well. With a length of 72 a line
    // starts with 68 free columns; a word of 10 leaves 57. A word longer than the line is not cut:
    // it gets a line of its own, remaining goes negative, and the next word wraps.
    if (first || length >= remaining) {
      if (printf("\n%*c", 4, ' ') < 0)
        return -1;
      remaining = line_length - 4;
      first = false;
    }
    if (printf("%s ", word.c_str()) < 0)
      return -1;
    remaining -= length + 1;
  }
  if (printf("\n") < 0)
    return -1;
  return 0;
}

// Does not return. Each write is tested so that a report cut short by a failed output ends with
// status 3 instead of looking complete.
void print_version()
{
  if (printf(_("Orl Kelm %s built on %s.\n\n"), version_string, build_os_name()) < 0)
    exit(3);

  constexpr int features_line_budget = 72;
  std::span<const char *const> features = compiled_features();
  int budget = features_line_budget;
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (printf("%s ", features[i]) < 0)
      exit(3);
    // Each name is charged its length plus 2, one more than is printed. Names of 10 letters cost
    // 12 each, so the sixth uses up the 72 and ends the line, after 66 columns. The last name ends
    // its line whatever budget is left.
    budget -= static_cast<int>(strlen(features[i])) + 2;
    if (budget <= 0 || i + 1 == features.size()) {
      if (printf("\n") < 0)
        exit(3);
      budget = features_line_budget;
    }
  }

  if (printf("\n") < 0 || printf("%s\n", _("Kelmrc: ")) < 0)
    exit(3);
  // The file named by the environment is listed whether or not it exists. The user's file further
  // down is listed only if it is there.
  if (std::optional<std::string> env_file = kelmrc_env_file_name())
    if (printf(_("    %s (env)\n"), env_file->c_str()) < 0)
      exit(3);
  if (std::optional<std::string> user_file = kelmrc_user_file_name())
    if (file_exists_p(user_file->c_str()) && printf(_("    %s (user)\n"), user_file->c_str()) < 0)
      exit(3);
  if (printf(_("    %s (system)\n"), KELM_SYSCONFDIR "/kelmrc") < 0)
    exit(3);

  constexpr int info_line_length = 72;
  if (format_and_print_line(_("Locale: "), KELM_LOCALEDIR, info_line_length) < 0)
    exit(3);
  // Both build strings may be null, and their section is then left out of the report.
  if (compilation_string && format_and_print_line(_("Compile: "), compilation_string, info_line_length) < 0)
    exit(3);
  if (link_string && format_and_print_line(_("Link: "), link_string, info_line_length) < 0)
    exit(3);

  put_or_exit("\n");
  put_or_exit(_("Copyright (C) 2026 the Kelm authors.\n"));
  put_or_exit(_("License GPLv3+: GNU GPL version 3 or later\n"
                "<https://www.gnu.org/licenses/gpl.html>.\n"
                "This is free software: you are free to change and redistribute it.\n"
                "There is NO WARRANTY, to the extent permitted by law.\n"));
  put_or_exit(_("\nWritten by the Kelm developers.\n"));
  put_or_exit(_("Please send bug reports and questions to <kelm-bugs@example.org>.\n"));
  finish_stdout();
}

// ---------------------------------------------------------------------------
// Helpers of the main flow.

const char *secs_to_human_time(double seconds)
{
  // One buffer per thread, so workers do not disturb each other, but a second call on the same
  // thread overwrites the first result. A caller who needs two times at once must copy the first,
  // as print_summary does.
  static thread_local char buf[64];
  // Rounds to the nearest second before splitting, so that a carry reaches the larger units: 59.6
  // becomes 60 and prints as "1m 0s". 90061 seconds give "1d 1h 1m 1s".
  long long secs = static_cast<long long>(seconds + 0.5);
  long long days = secs / 86400;
  secs %= 86400;
  long long hours = secs / 3600;
  secs %= 3600;
  long long mins = secs / 60;
  secs %= 60;
  // The largest unit that is not zero chooses the form, and smaller ones are printed even when
  // zero. Below one minute the unrounded value is used, so fractions of a second stay visible.
  if (days)
    snprintf(buf, sizeof buf, "%lldd %lldh %lldm %llds", days, hours, mins, secs);
  else if (hours)
    snprintf(buf, sizeof buf, "%lldh %lldm %llds", hours, mins, secs);
  else if (mins)
    snprintf(buf, sizeof buf, "%lldm %llds", mins, secs);
  else
    snprintf(buf, sizeof buf, "%ss", print_decimal(seconds));
  return buf;
}

namespace {

// Restores the terminal's echo on every way out of the prompt.
class echo_guard {
public:
  // Switches echo off for a terminal. Where the descriptor is not a terminal or the change fails,
  // active_ stays false and the destructor leaves the device alone. TCSAFLUSH drops input typed
  // before the change, so keys pressed earlier do not become part of the password.
  explicit echo_guard(int fd) : fd_(fd)
  {
    if (tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      // Line mode is kept, so the erase key still works while typing. ECHONL goes off too, which
      // is why prompt_for_password prints the newline itself after the answer.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~echo_guard()
  {
    if (active_)
      tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  echo_guard(const echo_guard &) = delete;
  echo_guard &operator=(const echo_guard &) = delete;

private:
  int fd_;
  // The state found at the start, not a fixed default, is what gets restored: a terminal that
  // already had echo off keeps it off.
  termios saved_{};
  bool active_ = false;
};

// Owns a descriptor and closes it at the end of the scope. A negative number, the result of a
// failed open, is accepted and left alone. It cannot be copied, since two owners would close the
// same number twice.
class fd_guard {
public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

} // namespace

// Returns nothing when there is no terminal or when input ends before a character was typed. A
// bare Enter returns an empty string; settle_settings treats both cases as a refusal and exits.
std::optional<std::string> prompt_for_password()
{
  auto print_prompt = [] {
    if (opt.user)
      fprintf(stderr, _("Password for user %s: "), quote(*opt.user));
    else
      fprintf(stderr, _("Password: "));
    fflush(stderr);
  };

  // The terminal is opened directly, so the question still works when standard input is a pipe or
  // a file, perhaps one that carries the request body. The guard outlives the inner block, so the
  // descriptor is still open when echo is restored.
  fd_guard tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    print_prompt();
    fputc('\n', stderr);
    return std::nullopt;
  }
  std::string answer;
  bool got_line = false;
  {
    // Echo goes off before the prompt appears, so nothing typed in answer
    // to it is ever shown.
    echo_guard no_echo(tty.get());
    print_prompt();
    char c;
    for (;;) {
      // One byte at a time, so nothing beyond the end of the line is taken from the terminal. A
      // read interrupted by a signal is repeated; end of input and other errors end the loop.
      ssize_t n = read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      if (c == '\n') {
        got_line = true;
        break;
      }
      // Characters past the limit are read and dropped, so the rest of an overlong line is still
      // consumed up to its newline.
      if (answer.size() < max_password_length)
        answer += c;
    }
  }
  fputc('\n', stderr);
  // Input that ends without a newline still counts as an answer if something was typed; got_line
  // tells a bare Enter from no answer.
  if (!got_line && answer.empty())
    return std::nullopt;
  if (!answer.empty() && answer.back() == '\r')
    answer.pop_back();
  return answer;
}

// ---------------------------------------------------------------------------
// The main flow.

namespace {

// "Try `kelm --help'" after the usage line, for every command-line error.
void print_try_help()
{
  print_usage(true);
  fputs("\n", stderr);
  fprintf(stderr, _("Try `%s --help' for more options.\n"), exec_name);
}

[[noreturn]] void usage_exit(int status)
{
  print_usage(true);
  exit(status);
}

// True for the clobber and parent kinds: "1", y/Y, or "on" in any case.
bool reads_true(const char *arg)
{
  // An option written without a value, as in "--clobber", means yes.
  if (!arg)
    return true;
  if (arg[0] == '1' || arg[0] == 'y' || arg[0] == 'Y')
    return true;
  // Looks at the first two characters alone. An empty string fails at the first comparison, so the
  // second character is read only when there is one. "off", "0" and "no" come out false.
  return ascii::to_lower(arg[0]) == 'o' && ascii::to_lower(arg[1]) == 'n';
}

// Applies the letters from left to right, so "-nvc" sets verbose to "0" and then noclobber to "1".
// An unknown letter ends the program with status 1, unlike other option errors, which end with 2.
void apply_no_letters(const char *letters)
{
  for (const char *p = letters; *p; ++p) {
    const no_letter *hit = nullptr;
    for (const no_letter &n : no_letters)
      if (n.letter == *p)
        hit = &n;
    if (!hit) {
      fprintf(stderr, _("%s: illegal option -- `-n%c'\n"), exec_name, *p);
      print_try_help();
      exit(1);
    }
    setoptval(hit->command, hit->value, "no");
  }
}

// Set by -a and read once, when open_outputs opens the log. A later -o changes the file's name but
// does not clear this.
bool append_to_log = false;

// Applies one option of the second pass: long_index is its long_options
// entry.
void apply_option(const switches &sw, int long_index, const char *arg)
{
  // The index may belong to a plain or a "no-" entry. Clearing the marker gives the row, and the
  // marker itself tells which form was typed; shown keeps the typed form's full name for the
  // setting's messages.
  int val = sw.long_options[long_index].val;
  const cmdline_option &row = option_data[val & ~no_prefix_marker];
  const bool negated = (val & no_prefix_marker) != 0;
  const std::string command = row_command(row);
  const char *shown = sw.long_options[long_index].name;
  switch (row.kind) {
  case opt_kind_value:
    setoptval(command.c_str(), arg, shown);
    break;
  case opt_kind_boolean:
    // A value given with "=" wins: "--proxy=off" passes "off". Without one, the plain form gives
    // "1" and the "no-" form "0". The two cannot clash, because "no-" entries accept no value.
    setoptval(command.c_str(), arg ? arg : negated ? "0" : "1", shown);
    break;
  case opt_kind_call:
    // The functions in the table print and end the process, so the break is not reached for them.
    row.function();
    break;
  case opt_kind_append_log:
    // The same command that -o sets, so -a and -o share one file name; what differs is whether the
    // file is kept or truncated.
    setoptval("logfile", arg, shown);
    append_to_log = true;
    break;
  case opt_kind_clobber:
    // The option is the opposite of the command behind it, hence the swapped digits: "--clobber"
    // sets noclobber to "0" and "--clobber=off" sets it to "1". The parent option works the same
    // way on noparent.
    setoptval("noclobber", reads_true(arg) ? "0" : "1", shown);
    break;
  case opt_kind_parent:
    setoptval("noparent", reads_true(arg) ? "0" : "1", shown);
    break;
  case opt_kind_keep_listing:
    setoptval("removelisting", "0", shown);
    break;
  case opt_kind_execute:
    run_command(arg);
    break;
  case opt_kind_no:
    apply_no_letters(arg);
    break;
  }
}

// One call of getopt_long; returns the long_options index of the option
// met, -1 at the end, -2 on an error.
int next_option(int argc, char **argv, const switches &sw)
{
  // getopt_long sets this only for a long option, which is how the two kinds are told apart
  // afterwards.
  int long_index = -1;
  int c = getopt_long(argc, argv, sw.short_options.c_str(), sw.long_options.data(), &long_index);
  if (c == -1)
    return -1;
  // Must come before the tests on c. For a long option c is the row index stored in the table, and
  // a row index of 63 would look like '?'.
  if (long_index >= 0)
    return long_index;
  // The range is tested before optmap is read, as the map has 128 places.
  if (c == '?' || c == ':' || c < 0 || c >= 128 || sw.optmap[c] < 0)
    return -2;
  return sw.optmap[c];
}

// First pass: only --config and --no-config matter. Returns true when one
// of them was met (the usual startup files are then not read).
bool first_pass(int argc, char **argv, const switches &sw)
{
  // Zero, not 1, makes the GNU parser forget its earlier scan, including its place within a
  // cluster of letters. Both passes need it, since they read the same array.
  optind = 0;
  opterr = 1;
  for (;;) {
    int index = next_option(argc, argv, sw);
    if (index == -1)
      return false;
    // Errors do not stop this pass. The second one meets them again and ends the program; this one
    // only lets the parser print its message.
    if (index < 0)
      continue;
    int val = sw.long_options[index].val;
    // A "no-" entry cannot be one of the two options sought. Skipping it also means that val is a
    // plain row index from here on. "no-config" itself has a row of its own and so passes this
    // test.
    if (val & no_prefix_marker)
      continue;
    std::string_view name = option_data[val].long_name;
    if (name == "no-config")
      return true;
    if (name == "config") {
      // The chosen file is read on the spot, before the command line is applied, so it takes the
      // place of the usual startup files. The first of several --config options counts, because
      // the search ends here.
      if (!run_kelmrc(optarg)) {
        fprintf(stderr, _("Exiting due to error in %s\n"), optarg);
        exit(2);
      }
      return true;
    }
  }
}

void second_pass(int argc, char **argv, const switches &sw)
{
  // Starts over from the first word. When this pass ends, the parser has moved the options to the
  // front and optind is the index of the first URL; read_settings and command_line_urls depend on
  // that, so nothing may call getopt in between.
  optind = 0;
  // Silences the parser, which has already printed its complaint about a bad option during the
  // first pass.
  opterr = 0;
  for (;;) {
    int index = next_option(argc, argv, sw);
    if (index == -1)
      return;
    if (index == -2) {
      print_try_help();
      exit(2);
    }
    apply_option(sw, index, optarg);
  }
}

// Only records the request: the log moves at its next message. The
// handler stays installed (no SA_RESETHAND), so every later signal comes
// here too.
extern "C" void redirect_output_signal(int sig)
{
  // The names are string literals because log_request_redirect_output keeps the pointer and cannot
  // copy text inside a signal handler.
  const char *name = sig == SIGHUP ? "SIGHUP" : sig == SIGUSR1 ? "SIGUSR1" : "WTF?!";
  log_request_redirect_output(name);
  progress_schedule_redirect();
}

void set_handler(int sig, void (*handler)(int))
{
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // System calls that support it are resumed after the handler instead of failing with EINTR, so a
  // window resize or a log switch does not look like a network error.
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

// The first SIGINT or SIGTERM asks the run to end cleanly (the loops
// notice it); a second one ends the process at once, by the signal.
extern "C" void interrupt_run_signal(int sig)
{
  // Any request already made counts, whichever of the two signals caused it: a SIGTERM after a
  // SIGINT ends the process. Restoring the default action first lets the parent process see a
  // death by signal, not an ordinary exit.
  if (interrupt_requested_p()) {
    std::signal(sig, SIG_DFL);
    std::raise(sig); // delivered as the handler returns
    return;
  }
  interrupt_request(sig);
}

void install_signal_handlers()
{
  // A SIGHUP ignored by whoever started us (nohup) stays ignored.
  struct sigaction previous {};
  // With a null new action sigaction changes nothing and just reports the present one.
  sigaction(SIGHUP, nullptr, &previous);
  if (previous.sa_handler != SIG_IGN)
    set_handler(SIGHUP, redirect_output_signal);
  set_handler(SIGUSR1, redirect_output_signal);
  // Ignored by whoever started us (a background job of a script): stays so.
  for (int sig : {SIGINT, SIGTERM}) {
    sigaction(sig, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN)
      set_handler(sig, interrupt_run_signal);
  }
  // Writing to a connection the peer has closed then returns EPIPE, which the caller can handle,
  // where the default action would end the whole run.
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGWINCH, progress_handle_sigwinch);
}

void out_of_memory()
{
  // Size -3 selects the wording without a byte count, since a new-handler is not told how much was
  // asked for. memfatal does not return, so operator new does not try again.
  memfatal("new", -3);
}

// Settings that follow from others, and conflicts resolved in favour of
// one side.
void imply_settings()
{
  options &settings = startup_options();
  // Settled before refuse_conflicts runs. With -nc, -k and -N together, noclobber is already off
  // when the clash between timestamping and noclobber is tested, so the run goes on.
  if (settings.noclobber && settings.convertlinks) {
    fprintf(stderr, _("Both --no-clobber and --convert-links were specified, "
                      "only --convert-links will be used.\n"));
    settings.noclobber = false;
  }
  if (settings.reclevel == 0)
    settings.reclevel = -1; // 0 and "inf" both mean no depth limit
  if (settings.spider || settings.deleteafter)
    settings.dirstruct_off = true;
  // Has to follow the change of level 0 to -1 above; in the other order the 0 set here would turn
  // into "no limit". Directories are switched on unless the user, --spider or --delete-after has
  // switched them off.
  if (settings.pagerequisites && !settings.recursive) {
    settings.reclevel = 0;
    if (!settings.dirstruct_off)
      settings.dirstruct = true;
  }
  // -1 means that neither -v nor -nv was given. Quiet then gives 0, so -q alone passes the check
  // for verbose and quiet together, while -q with -v is still refused.
  if (settings.verbose == -1)
    settings.verbose = !settings.quiet;
  if (settings.verbose == 1)
    settings.showprogress = true;
}

// Pairs of settings that cannot go together end the start.
void refuse_conflicts()
{
  // Relies on imply_settings having replaced the undecided -1, which would count as true here and
  // refuse a plain -q.
  if (opt.verbose && opt.quiet) {
    fprintf(stderr, _("Can't be verbose and quiet at the same time.\n"));
    usage_exit(1);
  }
  if (opt.timestamping && opt.noclobber) {
    fprintf(stderr, _("Can't timestamp and not clobber old files at the same time.\n"));
    usage_exit(1);
  }
  if (opt.inet4only && opt.inet6only) {
    fprintf(stderr, _("Cannot specify both --inet4-only and --inet6-only.\n"));
    usage_exit(1);
  }
  // Each is allowed on standard output alone; together their bytes would be mixed in one stream.
  if (opt.report && *opt.report == "-" && opt.outputdocument && *opt.outputdocument == "-") {
    fprintf(stderr, _("Cannot write both the report and the document to standard output.\n"));
    usage_exit(1);
  }
}

// What a single output document rules out or makes pointless.
void check_output_document_settings(int nurl)
{
  // Called only when an output document is set, which is why it may be dereferenced without a
  // test. Link conversion is refused as soon as more than one document could land in the file,
  // while -r and -p without -k get a warning and go on.
  options &settings = startup_options();
  if (settings.convertlinks && (nurl > 1 || settings.pagerequisites || settings.recursive)) {
    fprintf(stderr, _("Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
                      "with -p or -r. See the manual for details.\n\n"));
    usage_exit(1);
  }
  if (settings.pagerequisites || settings.recursive)
    logprintf(log_normal, "%s",
              _("WARNING: combining -O with -r or -p will mean that all downloaded content\n"
                "will be placed in the single file you specified.\n\n"));
  if (settings.timestamping) {
    logprintf(log_normal, "%s",
              _("WARNING: timestamping does nothing in combination with -O. See the manual\n"
                "for details.\n\n"));
    settings.timestamping = false;
  }
  // Several documents share this file, so the existence test is made once for the whole run and
  // ends it with status 1.
  if (settings.noclobber && file_exists_p(settings.outputdocument->c_str())) {
    logprintf(log_detail, _("File `%s' already there; not retrieving.\n"),
              settings.outputdocument->c_str());
    exit(1);
  }
}

// What WARC output rules out or changes.
void check_warc_settings()
{
  // Settings that can be dropped are switched off with a message; --spider changes what the run is
  // for, so it ends the start instead.
  options &settings = startup_options();
  if (settings.noclobber) {
    fprintf(stderr, _("WARC output does not work with --no-clobber, "
                      "--no-clobber will be disabled.\n"));
    settings.noclobber = false;
  }
  if (settings.timestamping) {
    fprintf(stderr, _("WARC output does not work with timestamping, "
                      "timestamping will be disabled.\n"));
    settings.timestamping = false;
  }
  if (settings.spider) {
    fprintf(stderr, _("WARC output does not work with --spider.\n"));
    exit(1);
  }
  // A start position of -1 means none was given; 0 is a real request and is switched off too.
  if (settings.alwaysrest || settings.startpos >= 0) {
    fprintf(stderr, _("WARC output does not work with --continue or "
                      "--start-pos, they will be disabled.\n"));
    settings.alwaysrest = false;
    settings.startpos = -1;
  }
  if (settings.warccdxdedup && !settings.warcdigests)
    fprintf(stderr, _("Digests are disabled; WARC deduplication will "
                      "not find duplicate records.\n"));
  // Replaces a --progress choice. It takes effect because settle_settings picks the progress
  // display after these checks.
  if (settings.warckeeplog)
    settings.progress = "dot";
}

// An index with no archive to point into would be silently missing.
void refuse_warc_options_without_file()
{
  if (opt.warccdx) {
    fprintf(stderr, _("--warc-cdx needs --warc-file: the index lists the records of a WARC "
                      "file.\n"));
    exit(1);
  }
}

// The rest of the start's checks on the settings.
void check_password_restart_and_urls(int nurl)
{
  // The clash between --ask-password and --password has to be found here, before the prompt stores
  // its answer in the same password field.
  options &settings = startup_options();
  if (settings.askpassword && settings.password) {
    fprintf(stderr, _("Cannot specify both --ask-password and --password.\n"));
    usage_exit(1);
  }
  if (settings.startpos >= 0 && settings.alwaysrest) {
    fprintf(stderr, _("Specifying both --start-pos and --continue is not "
                      "recommended; --continue will be disabled.\n"));
    settings.alwaysrest = false;
  }
  // URLs can come from three places: the command line, an input file or a shared crawl. With none
  // of them there is nothing to do, and the start ends with status 1.
  if (nurl == 0 && !settings.input && !settings.frontier) {
    fprintf(stderr, _("%s: missing URL\n"), exec_name);
    print_try_help();
    exit(1);
  }
}

// Settings that conflict are resolved or refused, in this order.
void check_settings(int nurl)
{
  // Runs first so that the refusals below judge the resolved settings, not what was typed. Each
  // later check may in turn switch settings off that the next one reads.
  imply_settings();
  refuse_conflicts();
  if (opt.outputdocument)
    check_output_document_settings(nurl);
  if (opt.warcfile)
    check_warc_settings();
  else
    refuse_warc_options_without_file();
  check_password_restart_and_urls(nurl);
}

void compile_regexes()
{
  // Done after the whole command line has been read, so --regex-type may stand before or after the
  // patterns it applies to. Compiler and matcher are chosen as a pair, because a pattern compiled
  // by one library cannot be matched by the other.
  options &settings = startup_options();
  if (settings.regextype == regex_type_pcre) {
    settings.regex_compiler = compile_pcre_regex;
    settings.regex_matcher = match_pcre_regex;
  } else {
    settings.regex_compiler = compile_posix_regex;
    settings.regex_matcher = match_posix_regex;
  }
  // The compile function has printed why a pattern failed.
  if (settings.acceptregex) {
    settings.accept_regex = settings.regex_compiler(settings.acceptregex->c_str());
    if (!settings.accept_regex)
      exit(1);
  }
  if (settings.rejectregex) {
    settings.reject_regex = settings.regex_compiler(settings.rejectregex->c_str());
    if (!settings.reject_regex)
      exit(1);
  }
}

// A body file that cannot be read is refused before any connection: each
// request would fail the same way.
[[noreturn]] void body_file_unreadable(const std::string &name, int err)
{
  // The error number is a parameter because the caller's errno could be changed by the calls made
  // while the message is put together.
  fprintf(stderr, _("%s: Cannot read the request body file %s: %s.\n"), exec_name,
          name == "-" ? _("standard input") : quote(name), strerror(err));
  exit(ES_IO);
}

// Reads a body given as standard input ("-") or a pipe once, to its end,
// into an unlinked temporary file that every request of the run sends
// again; a regular file is checked now and read by name for each request.
void prepare_body_file(const std::string &name)
{
  // Static, so the temporary file stays open for the rest of the process; the run record merely
  // borrows the pointer. tmpfile's file disappears when it is closed.
  static file_ptr spool;
  file_ptr source_owned;
  FILE *source = stdin;
  if (name != "-") {
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
      body_file_unreadable(name, errno);
    // Opening a directory for reading can succeed and fail only at the first read, so it is
    // refused by its type.
    if (S_ISDIR(st.st_mode))
      body_file_unreadable(name, EISDIR);
    source_owned.reset(std::fopen(name.c_str(), "rb"));
    if (!source_owned)
      body_file_unreadable(name, errno);
    // The file was opened just to prove that it can be read; source_owned closes it on return, and
    // body_spool stays unset.
    if (S_ISREG(st.st_mode))
      return;
    source = source_owned.get();
  }
  // A pipe can be read once, while a redirect, a retry or a login may need the body sent again;
  // the copy makes that possible.
  spool.reset(std::tmpfile());
  if (!spool)
    body_file_unreadable(name, errno);
  char chunk[16384];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, source)) > 0)
    if (std::fwrite(chunk, 1, got, spool.get()) != got)
      body_file_unreadable(name, errno);
  // fread returns 0 both at the end and on an error, and only this test tells a complete body from
  // one cut short.
  if (std::ferror(source))
    body_file_unreadable(name, errno);
  // Pushes the last buffered bytes into the file, which also brings out a full disk before a
  // request is made.
  if (std::fflush(spool.get()) != 0)
    body_file_unreadable(name, errno);
  current_run().body_spool = spool.get();
}

void check_request_body()
{
  // Reduces the two ways of giving a body to one. The checks allow --post-* without --method and
  // --body-* with it; after them --post-* is rewritten as method POST with a body, so later code
  // needs to look at the method and body settings alone.
  options &settings = startup_options();
  if (settings.postdata || settings.postfile) {
    if (settings.postdata && settings.postfile) {
      fprintf(stderr, _("You cannot specify both --post-data and --post-file.\n"));
      exit(1);
    }
    if (settings.method) {
      fprintf(stderr, _("You cannot use --post-data or --post-file along with --method. "
                        "--method expects data through --body-data and --body-file options"));
      exit(1);
    }
  }
  if (settings.bodydata || settings.bodyfile) {
    if (!settings.method) {
      fprintf(stderr, _("You must specify a method through --method=HTTPMethod "
                        "to use with --body-data or --body-file.\n"));
      exit(1);
    }
    if (settings.bodydata && settings.bodyfile) {
      fprintf(stderr, _("You cannot specify both --body-data and --body-file.\n"));
      exit(1);
    }
  }
  // A HEAD request brings no document to save, so the run is treated as a spider run.
  if (settings.method && ascii::equal_nocase(*settings.method, "HEAD"))
    settings.spider = true;
  if (settings.postdata || settings.postfile) {
    // Must follow the checks above, which would take this method for one the user gave and refuse
    // it. They also guarantee that no --body-* value is present here to be overwritten.
    settings.method = "POST";
    if (settings.postdata)
      settings.bodydata = std::move(settings.postdata);
    else
      settings.bodyfile = std::move(settings.postfile);
    // Moving out of an optional leaves it holding an emptied string, not nothing, so a later test
    // would still see post data. The reset clears it.
    settings.postdata.reset();
    settings.postfile.reset();
  }
  if (settings.bodyfile)
    prepare_body_file(*settings.bodyfile);
}

void check_encodings()
{
  options &settings = startup_options();
  if (!settings.iri)
    return;
  // An unusable name is dropped, and the test further down then falls back to the locale's
  // encoding. A well-formed name that is not known is kept and earns the message instead.
  if (settings.localencoding && !check_encoding_name(*settings.localencoding))
    settings.localencoding.reset();
  // Every URL would fail its conversion, each time only at the detail
  // level: say it once, plainly.
  else if (settings.localencoding && !encoding_known_p(*settings.localencoding))
    logprintf(log_normal, _("The local encoding %s is not known; URLs are used as written.\n"),
              quote(*settings.localencoding));
  if (!settings.localencoding)
    settings.localencoding = find_locale();
  if (settings.remoteencoding && !check_encoding_name(*settings.remoteencoding))
    settings.remoteencoding.reset();
}

void open_output_document()
{
  const std::string &name = *opt.outputdocument;
  run_state &run = current_run();
  if (name == "-") {
    run.output_stream = stdout;
  } else {
    // --unlink: an existing file (or a symbolic link) is removed and made
    // anew, so other names of the same file keep their contents. Devices
    // and pipes such as /dev/null are written as they are.
    struct stat old {};
    // lstat looks at the link itself, not its target, so a symbolic link is removed and its target
    // stays whole. With --continue the old file is needed for resuming and is left in place.
    if (opt.unlink && !opt.alwaysrest && lstat(name.c_str(), &old) == 0 &&
        (S_ISREG(old.st_mode) || S_ISLNK(old.st_mode)) && unlink(name.c_str()) != 0) {
      perror(name.c_str());
      exit(1);
    }
    // Append mode keeps the bytes already there for --continue; otherwise the file is emptied at
    // once, before a request has been made.
    run.output_stream = fopen(name.c_str(), opt.alwaysrest ? "ab" : "wb");
    if (!run.output_stream) {
      perror(name.c_str());
      exit(1);
    }
  }
  struct stat st;
  // Asked of the open stream, not of the name, so standard output redirected into a file counts as
  // a regular file as well.
  if (fstat(fileno(run.output_stream), &st) == 0 && S_ISREG(st.st_mode))
    run.output_stream_regular = true;
  // Conversion rewrites the saved document afterwards, which a pipe or a terminal does not allow.
  if (!run.output_stream_regular && opt.convertlinks) {
    fprintf(stderr, _("-k can be used together with -O only if outputting to a regular file.\n"));
    usage_exit(1);
  }
}

// One URL of the command line, parsed here and retrieved through the batch
// (the crawler's when it recurses).
void retrieve_one(url_batch &batch, const std::string &text)
{
  std::shared_ptr<iri> i = iri_new();
  // Text typed on the command line is in the user's own encoding, not in that of a remote page.
  set_uri_encoding(*i, local_encoding(), true);
  url_parse_result parsed = url_parse(text, i.get(), true);
  if (!parsed.url) {
    // Not parsed, so not printable without its password by url_string.
    logprintf(log_normal, "%s: %s.\n", mask_url_password(text).c_str(),
              url_error(text, parsed.error).c_str());
    // Recorded rather than fatal: the remaining URLs are still tried, and the failure shows in the
    // exit status.
    inform_exit_status(RC_URL_INVALID);
    return;
  }
  std::shared_ptr<url> u = std::move(parsed.url);

  if (crawled_p(u.get())) {
    // This task refers to u and i of this call by reference, so it must not be kept beyond it. The
    // other task below holds its own copies, which keep the URL and its encoding alive for as long
    // as the task exists.
    batch.run(*u, true, [&] { (void)retrieve_tree(u.get(), i.get()); });
    return;
  }

  batch.run(*u, false, [u, i, text] {
    const retrieval_result r = retrieve({.u = u.get(),
                                         .given_text = text.c_str(),
                                         .recursive = opt.recursive,
                                         .charset = i.get(),
                                         .record_status = true});
    // The document may not have been saved at all, so both the name and the file are checked
    // before it is deleted.
    if (opt.deleteafter && r.file && file_exists_p(r.file->c_str()))
      delete_after_retrieval(*r.file, "main");
  });
}

void print_summary(int nurl, ptimer *timer)
{
  // A copy of the counters is taken once, so the totals and the rate in the message agree with
  // each other.
  const run_counters run = current_run().counters();
  // A single plain URL gets no summary, its own result line says enough; nor does a run that
  // downloaded nothing. The quota message below does not depend on this test.
  if ((opt.recursive || opt.pagerequisites || nurl > 1 || opt.input) &&
      run.total_downloaded_bytes != 0) {
    // secs_to_human_time and human_readable hand out static buffers.
    std::string wall = secs_to_human_time(ptimer_measure(timer));
    std::string size = human_readable(run.total_downloaded_bytes, 10, 1);
    std::string spent = secs_to_human_time(run.total_download_time);
    std::string when = datetime_str(time(nullptr));
    logprintf(log_normal,
              _("FINISHED --%s--\nTotal wall clock time: %s\n"
                "Downloaded: %d files, %s in %s (%s)\n"),
              when.c_str(), wall.c_str(), run.numurls, size.c_str(), spent.c_str(),
              retr_rate(run.total_downloaded_bytes, run.total_download_time));
  }
  if (quota_exceeded_p())
    logprintf(log_normal, _("Download quota of %s EXCEEDED!\n"), human_readable(opt.quota, 10, 1));
}

// The program's names, its message catalogue and the recorded command line.
void name_program(int argc, char **argv)
{
  // argv may be empty or start with null when the program is launched by another one, hence the
  // fallback name.
  program_name = argc > 0 && argv[0] ? argv[0] : "kelm";
  setlocale(LC_ALL, "");
  bindtextdomain("kelm", KELM_LOCALEDIR);
  textdomain("kelm");
  // "/usr/bin/kelm" gives "kelm"; a name without a slash is used whole.
  if (const char *slash = strrchr(program_name, '/'))
    exec_name = slash + 1;
  else
    exec_name = program_name;

  // Static because program_argstring keeps a pointer to its characters after this function
  // returns. It is built here, while the arguments still hold the words as typed.
  static std::string argstring;
  try {
    argstring = build_program_argstring(argc, argv);
  } catch (const std::bad_alloc &) {
    fputs(_("Memory allocation problem\n"), stderr);
    exit(2);
  }
  program_argstring = argstring.c_str();
}

// The settings from the defaults, the startup files and the command line
// (args, a copy of argv that the parser reorders); the number of URLs on
// the command line.
int read_settings(int argc, std::vector<char *> &args)
{
  // Later steps override earlier ones: built-in defaults, then the startup files or the one chosen
  // with --config, then the command line.
  defaults();
  const switches &sw = init_switches();
  // The parser names the program in its messages by argv[0]; it gets the
  // short name like every other start-up message.
  args.push_back(nullptr);
  // Replaces the pointer in the copy alone, so argv[0] of the process is untouched. The null
  // pushed before it closes the copied array in the way argv itself is closed.
  if (argc > 0)
    args[0] = const_cast<char *>(exec_name);
  if (!first_pass(argc, args.data(), sw))
    initialize();
  second_pass(argc, args.data(), sw);
  // The second pass has gathered the words that are not options at the end and left optind at the
  // first of them.
  return argc - optind;
}

// Checks and completes the settings, then asks for the password, detaches
// and chooses the progress display as they say.
// The per-host bound defaults to the number of workers and cannot pass it.
void settle_parallel(options &settings)
{
  settings.parallel = std::clamp(settings.parallel, 1, max_parallel);
  // With 8 workers, a per-host setting of 0 or 20 becomes 8, and 3 stays 3. The number of workers
  // has to be clamped first, since it is the upper bound here.
  if (settings.parallelperhost == 0 || settings.parallelperhost > settings.parallel)
    settings.parallelperhost = settings.parallel;
}

// The order matters. Faults in the settings are reported before the user is asked for a password,
// and both happen before the fork, while there is still a terminal to write to and read from. A
// body on standard input is also read before the fork, as the background process loses that
// stream.
void settle_settings(int nurl)
{
  options &settings = startup_options();
  check_settings(nurl);
  settle_parallel(settings);
  compile_regexes();
  check_request_body();
  check_encodings();

  if (settings.askpassword) {
    std::optional<std::string> answer = prompt_for_password();
    // Without a terminal, or with an empty answer, the start ends here instead of going on without
    // the password that was asked for.
    if (!answer || answer->empty())
      exit(1);
    settings.password = std::move(answer);
  }
  // The parent process ends inside this call; what follows runs in the child.
  if (settings.background)
    fork_to_background();
  if (settings.showprogress)
    set_progress_implementation(settings.progress ? settings.progress->c_str() : nullptr);
}

// The URLs of the command line, shorthands rewritten, copied out of the
// arguments before their secrets are hidden.
std::vector<std::string> command_line_urls(int argc, const std::vector<char *> &args, char **argv)
{
  std::vector<std::string> urls;
  // Depends on optind as the second pass left it, and on args, not argv, because only the copy has
  // been reordered. Text that is not a shorthand is taken over unchanged.
  for (int i = optind; i < argc; ++i) {
    std::optional<std::string> rewritten = rewrite_shorthand_url(args[i]);
    urls.push_back(rewritten ? std::move(*rewritten) : std::string(args[i]));
  }
  // The passwords in the arguments need not stay readable by others (ps,
  // /proc) for the whole run.
  hide_secret_arguments(argc, argv);
  return urls;
}

// The log, the WARC file, the output document and the report, then the
// signal handlers.
void open_outputs()
{
  // Opened first, since the steps after it write messages. It is also after the fork, so a
  // background run opens the log in the child, under the name fork_to_background may have chosen.
  log_init(opt.logfile ? opt.logfile->c_str() : nullptr, append_to_log);
  if (opt.warcfile)
    warc_init();
  DEBUGP(("DEBUG output created by Kelm %s on %s.\n\n", version_string, build_os_name()));

  if (opt.outputdocument)
    open_output_document();
  if (!report_open())
    exit(1);
  // Registered only once the report is open, so that cleanup at the end of the run closes it.
  cleanup_hooks_add(report_close);
  // Comes last: the handlers ask for a log switch or a clean stop, and both presuppose the log and
  // the run they act on.
  install_signal_handlers();
}

void retrieve_input_file()
{
  int count = 0;
  // The status is recorded even if no URL was found, so a list that cannot be read shows in the
  // exit status.
  result_code status = retrieve_from_file(opt.input->c_str(), opt.forcehtml, &count);
  inform_exit_status(status);
  if (!count)
    logprintf(log_normal, _("No URLs found in %s.\n"), opt.input->c_str());
}

// After the retrievals: the broken links, the summary, the cookies and the
// link conversion.
void finish_run(int nurl, ptimer *timer)
{
  if (spider_report_wanted_p())
    print_broken_links();

  print_summary(nurl, timer);

  if (opt.savecookies)
    save_cookies();
  // After every retrieval, so that each link is judged against the whole
  // set of downloaded files.
  if (opt.convertlinks && !opt.deleteafter) {
    convert_all_links();
    // What a later run needs to read the converted pages it keeps.
    write_mirror_registry();
  }
}

// A fresh run record. The connections a previous run in this process left
// on this thread are closed first, so that the new run starts with none.
void start_run()
{
  invalidate_persistent();
  ftp_cleanup();
  current_run().reset();
}

} // namespace

int kelm_main(int argc, char **argv)
{
  // Installed before the first allocation of the run, so lack of memory takes one path from the
  // start.
  std::set_new_handler(out_of_memory);
  start_run();
  ptimer_ptr timer = ptimer_new();
  name_program(argc, argv);

  // The option parser reorders the array, so it works on a copy.
  std::vector<char *> args(argv, argv + argc);
  const int nurl = read_settings(argc, args);
  settle_settings(nurl);
  // Copies the URLs and then overwrites the secrets in argv, so argv must not be read for its
  // values after this.
  const std::vector<std::string> urls = command_line_urls(argc, args, argv);
  if (opt.frontier)
    frontier_start();
  open_outputs();
  // Follows open_outputs and the settled worker count, and is switched off again before the
  // closing messages are written.
  progress_use_run_line(parallel_run_p());

  if (opt.frontier)
    frontier_work(urls);
  {
    // Ended before the input file: its list comes after every URL here.
    url_batch batch;
    for (const std::string &text : urls) {
      // Tested before each URL, so an interrupt keeps further ones from starting. With a shared
      // crawl the loop ends at once, because frontier_work has been given the same list.
      if (interrupt_requested_p() || opt.frontier)
        break;
      retrieve_one(batch, text);
    }
  }
  // A worker of a shared crawl took the input file's URLs as seeds.
  if (opt.input && !interrupt_requested_p() && !opt.frontier)
    retrieve_input_file();
  // The batch has ended by now, so the shared status line is finished before the summary is
  // logged.
  progress_use_run_line(false);
  if (interrupt_requested_p())
    logprintf(log_normal, _("\n%s received: stopped; what was whole is kept.\n"),
              interrupt_signal_name());
  finish_run(nurl, timer.get());

  // Runs before the exit status is read. An interrupted run reports the signal's status in place
  // of the one gathered from the retrievals.
  cleanup();
  return interrupt_requested_p() ? interrupted_exit_status(interrupt_signal())
                                 : get_exit_status();
}

// Returns in the child and ends the parent. fork copies just the calling thread, so this belongs
// to start-up, before a batch exists.
void fork_to_background()
{
  bool logfile_changed = false;
  // A background process has no terminal to show messages, so a log file is chosen if none was
  // named. A quiet run writes none and gets no file, unless server responses were asked for.
  if (!opt.logfile && (!opt.quiet || opt.serverresponse)) {
    std::string chosen;
    file_ptr fp = unique_create("kelm-log", false, &chosen);
    if (fp) {
      // The file was created to reserve its name and is closed again; open_outputs opens it by
      // that name in the child.
      fp.reset();
      startup_options().logfile = chosen; // still start-up: the run has not begun
      logfile_changed = true;
    }
  }

  // Pending output must not be written twice, by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  // With -O - the document goes to standard output: the child keeps it,
  // and the parent's words go to standard error, out of the document.
  const bool document_on_stdout = opt.outputdocument && *opt.outputdocument == "-";
  if (pid != 0) {
    FILE *say = document_on_stdout ? stderr : stdout;
    std::fprintf(say, _("Continuing in background, pid %d.\n"), static_cast<int>(pid));
    if (logfile_changed)
      std::fprintf(say, _("Output will be written to %s.\n"), quote(*opt.logfile));
    std::exit(0);
  }

  // Starts a new session without a controlling terminal, so closing the terminal does not hang up
  // the run.
  setsid();
  if (!std::freopen("/dev/null", "r", stdin))
    DEBUGP(("Failed to redirect stdin to /dev/null.\n"));
  // The streams are reopened on /dev/null, not closed, so that their descriptor numbers are not
  // handed to the next file or socket that is opened and then written to by mistake.
  if (!document_on_stdout && !std::freopen("/dev/null", "w", stdout))
    DEBUGP(("Failed to redirect stdout to /dev/null.\n"));
  if (!std::freopen("/dev/null", "w", stderr))
    DEBUGP(("Failed to redirect stderr to /dev/null.\n"));
}
