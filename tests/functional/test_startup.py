"""Startup files and -e commands: which files are read, in which order,
what a bad line does, and how --config and --no-config interact."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, main  # noqa: E402

USAGE = "Usage: kelm [OPTION]... [URL]...\n"
MISSING_URL = "kelm: missing URL\n" + USAGE + "\nTry `kelm --help' for more options.\n"
BAD_URL = "nosuch://x"

CASES = [
    # The user file: a bad line is reported with its number, the lines
    # after it are still applied, and the program ends with status 2.
    Case("user_file_bad_then_good_lines", [], kelmrc="tries = bogus\ndebug = on\nquiet = on\n",
         status=2,
         stderr="kelm: tries: Invalid number 'bogus'.\n"
                "kelm: Error in {home}/.kelmrc at line 1.\n"
                "Setting quiet (quiet) to on\n", files={}),
    Case("user_file_good_line_before_bad", [], kelmrc="debug = on\n\n# note\ntries = 5 # x\n",
         status=2,
         stderr="Setting tries (tries) to 5 # x\n"
                "kelm: tries: Invalid number '5 # x'.\n"
                "kelm: Error in {home}/.kelmrc at line 4.\n", files={}),
    Case("user_file_unknown_command", [], kelmrc="frob = 1\n", status=2,
         stderr="kelm: Unknown command 'frob' in {home}/.kelmrc at line 1.\n", files={}),
    Case("user_file_syntax_error", [], kelmrc="\n   \ntries 5\n", status=2,
         stderr="kelm: Syntax error in {home}/.kelmrc at line 3.\n", files={}),
    Case("user_file_every_error_reported", [], kelmrc="frob = 1\ntries 5\nwait = inf\n",
         status=2,
         stderr=[Contains("Unknown command 'frob' in {home}/.kelmrc at line 1.\n"),
                 Contains("Syntax error in {home}/.kelmrc at line 2.\n"),
                 Contains("Error in {home}/.kelmrc at line 3.\n")], files={}),
    Case("user_file_good_lines_apply", [], kelmrc="verbose = on\nquiet = on\n", status=1,
         stderr="Can't be verbose and quiet at the same time.\n" + USAGE, files={}),
    Case("command_line_overrides_user_file", ["--verbose=off"],
         kelmrc="verbose = on\nquiet = on\n", status=1, stderr=MISSING_URL, files={}),
    Case("spellings_of_a_name", [], kelmrc="Dir_Prefix = a\ndebug=on\ndir-prefix = b\n",
         status=1, stderr=Contains("Setting dir-prefix (dirprefix) to b\n"), files={}),

    # KELMRC names the user file.
    Case("kelmrc_env_missing_file", [], env={"KELMRC": "{home}/nope"}, status=1,
         stderr="kelm: KELMRC points to {home}/nope, which doesn't exist.\n", files={}),
    Case("kelmrc_env_read_instead_of_home_file", [],
         env={"KELMRC": "{workdir}/rc"}, kelmrc="frob = 1\n",
         files_before={"rc": "verbose = on\nquiet = on\n"}, status=1,
         stderr="Can't be verbose and quiet at the same time.\n" + USAGE, files={"rc": "verbose = on\nquiet = on\n"}),
    Case("kelmrc_env_empty_means_home_file", [], env={"KELMRC": ""}, kelmrc="frob = 1\n",
         status=2, stderr="kelm: Unknown command 'frob' in {home}/.kelmrc at line 1.\n",
         files={}),

    # The system file comes first; the user file overrides it.
    Case("system_file_bad_line", [], system_kelmrc="tries = x\n", status=2,
         stderr=Contains("Parsing system kelmrc file (env SYSTEM_KELMRC) failed.  Please check\n"
                         "'"), files={}),
    Case("user_file_overrides_system_file", [], system_kelmrc="verbose = on\nquiet = on\n",
         kelmrc="verbose = off\n", status=1, stderr=MISSING_URL, files={}),
    Case("system_file_alone_applies", [], system_kelmrc="verbose = on\nquiet = on\n",
         status=1, stderr="Can't be verbose and quiet at the same time.\n" + USAGE, files={}),

    # --config and --no-config.
    Case("config_file_bad_line", ["--config={workdir}/rc"], files_before={"rc": "tries = x\n"},
         status=2,
         stderr="kelm: tries: Invalid number 'x'.\n"
                "kelm: Error in {workdir}/rc at line 1.\n"
                "Exiting due to error in {workdir}/rc\n", files={"rc": "tries = x\n"}),
    Case("config_file_replaces_startup_files", ["--config", "{workdir}/rc"],
         files_before={"rc": "tries = 3\n"}, kelmrc="frob = 1\n", system_kelmrc="frob = 2\n",
         status=1, stderr=MISSING_URL, files={"rc": "tries = 3\n"}),
    Case("config_then_no_config_reads_config", ["--config={workdir}/rc", "--no-config"],
         files_before={"rc": "frob = 1\n"}, status=2,
         stderr=Contains("Exiting due to error in {workdir}/rc\n"), files={"rc": "frob = 1\n"}),
    Case("no_config_then_config_reads_nothing", ["--no-config", "--config={workdir}/rc"],
         files_before={"rc": "frob = 1\n"}, kelmrc="frob = 1\n", status=1,
         stderr=MISSING_URL, files={"rc": "frob = 1\n"}),
    Case("no_config_skips_user_and_system_files", ["--no-config"], kelmrc="frob = 1\n",
         system_kelmrc="frob = 2\n", status=1, stderr=MISSING_URL, files={}),
    Case("config_unreadable_is_not_an_error", ["--config={workdir}/nope"], status=1,
         stderr="kelm: Cannot read {workdir}/nope (No such file or directory).\n" + MISSING_URL,
         files={}),
] + [
    # A directory where a startup file is named is told like a missing file.
    Case("startup_file_is_directory_" + name, args, env=env, status=1,
         files_before={"d/x": "", "h/.kelmrc/x": ""}, files={"d/x": "", "h/.kelmrc/x": ""},
         stderr="kelm: Cannot read %s (Is a directory).\n" % shown + MISSING_URL)
    for name, args, env, shown in [
        ("config", ["--config={workdir}/d"], {}, "{workdir}/d"),
        ("kelmrc_env", [], {"KELMRC": "{workdir}/d"}, "{workdir}/d"),
        ("system_env", [], {"SYSTEM_KELMRC": "{workdir}/d"}, "{workdir}/d"),
        ("user_file", [], {"HOME": "{workdir}/h"}, "{workdir}/h/.kelmrc"),
    ]
] + [

    # -e commands.
    Case("execute_unknown_command", ["-e", "frob=1"], status=2,
         stderr="kelm: Invalid --execute command 'frob=1'\n", files={}),
    Case("execute_syntax_error", ["-e", "tries 5"], status=2,
         stderr="kelm: Invalid --execute command 'tries 5'\n", files={}),
    Case("execute_bad_value", ["--execute=tries=x"], status=2,
         stderr="kelm: tries: Invalid number 'x'.\n", files={}),
    Case("execute_applies_in_order", ["-e", "quiet=on", "-e", "verbose = on"], status=1,
         stderr="Can't be verbose and quiet at the same time.\n" + USAGE, files={}),
    Case("execute_overrides_user_file", ["-e", "quiet=off"], kelmrc="verbose=on\nquiet=on\n",
         status=1, stderr=MISSING_URL, files={}),
    Case("execute_error_stops_before_later_options", ["-e", "frob=1", "--tries=x"], status=2,
         stderr=[Contains("Invalid --execute command"), Absent("Invalid number")], files={}),
    Case("execute_tilde_not_expanded", ["-d", "-e", "dirprefix=~/x", BAD_URL], status=1,
         stderr=Contains("Setting dirprefix (dirprefix) to ~/x\n"), files={}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
