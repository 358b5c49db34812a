// Program entry: the command line, the checks between settings and the
// main flow of a run (see kelm_main), plus the texts printed on request
// (usage line, help listing, version report).
//   int main(int argc, char **argv) { return kelm_main(argc, argv); }
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>

// Runs the program; returns the exit status (some paths exit directly).
int kelm_main(int argc, char **argv);

// How a command-line option is applied.
enum option_kind : int {
  opt_kind_value = 0,       // setoptval(command, argument)
  opt_kind_boolean = 1,     // optional argument; "no-" form stores "0"
  opt_kind_call = 2,        // help, version: print and exit
  opt_kind_append_log = 3,  // logfile, opened for appending
  opt_kind_clobber = 4,     // noclobber from the argument's negation
  opt_kind_keep_listing = 5,
  opt_kind_execute = 6,     // run_command(argument)
  opt_kind_no = 7,          // the -n letter group
  opt_kind_parent = 8,      // noparent from the argument's negation
};

// Argument requirements, as getopt_long counts them.
enum option_argtype : int { opt_arg_none = 0, opt_arg_required = 1, opt_arg_optional = 2 };

// One row of option_data: long name, short letter (0 for none), kind, the
// command it sets (null for the kinds that know their command), the
// function of opt_kind_call rows, and the argument requirement.
struct cmdline_option {
  const char *long_name;
  char short_name;
  option_kind kind;
  const char *command;
  void (*function)();
  option_argtype argtype;
};

// The option table (146 rows, in long-name order; static storage).
[[nodiscard]] std::span<const cmdline_option> option_table();

// The recorded command line: every argument after argv[0] in double
// quotes, each followed by a blank; password options, -e commands that set
// a password or a credential header, the Authorization, Proxy-Authorization
// and Cookie values of --header, and the password in a URL's user
// information are replaced by secret_mask.
[[nodiscard]] std::string build_program_argstring(int argc, char *const *argv);
// Overwrites in place, with "*", the secrets in the arguments (what the
// recorded command line masks), once the settings and URLs are copied out.
void hide_secret_arguments(int argc, char **argv);

// The lines of the help listing after the usage line, untranslated
// (static storage); the shell completion is generated from them and from
// option_table().
[[nodiscard]] std::span<const char *const> help_listing_lines();

// "Usage: %s [OPTION]... [URL]...\n" to standard error (to_error) or
// standard output.
void print_usage(bool to_error);
// Help listing / version report on standard output; exit 0, or 3 when a
// write fails. The version report exits 1 when KELMRC names a missing file.
[[noreturn]] void print_help();
[[noreturn]] void print_version();
// prefix, then the words of text wrapped at line_length (continuation
// lines indented by four blanks), then "\n", on standard output; -1 when a
// write fails, else 0.
[[nodiscard]] int format_and_print_line(const char *prefix, const char *text, int line_length);

// "1d 2h 3m 4s", "2h 0m 5s", "3m 4s" or "1.5s"; a static buffer, valid
// until the next call.
[[nodiscard]] const char *secs_to_human_time(double seconds);

// Asks on the terminal, without echo, for the password of the user setting;
// nullopt when no line could be read.
[[nodiscard]] std::optional<std::string> prompt_for_password();

// Detaches into the background (may choose "kelm-log" as opt.logfile);
// returns only in the child.
void fork_to_background();
