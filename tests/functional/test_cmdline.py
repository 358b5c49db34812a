"""Command line: parse errors, the -n letter group, conflicting settings and
the checks made before any retrieval. No case here reaches the network: the
URLs are either absent or of an unsupported scheme."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Regex, main  # noqa: E402

USAGE = "Usage: kelm [OPTION]... [URL]...\n"
TRY = "\nTry `kelm --help' for more options.\n"
# A URL that fails to parse: the run ends before any connection.
BAD_URL = "nosuch://x"
BAD_URL_MSG = "nosuch://x: Unsupported scheme 'nosuch'.\n"


def parse_error(name, args, parser_message):
    return Case(name, args, status=2, stdout="",
                stderr="kelm: " + parser_message + "\n" + USAGE + TRY, files={})


def conflict(name, args, message, files=None):
    return Case(name, args, status=1, stdout="", stderr=message + USAGE,
                files={} if files is None else files)


def refused(name, args, message):
    """Refused without the usage line."""
    return Case(name, args, status=1, stdout="", stderr=message, files={})


CASES = [
    Case("missing_url", [], status=1, stdout="",
         stderr="kelm: missing URL\n" + USAGE + TRY, files={}),
    Case("missing_url_after_options", ["-q", "--tries=3"], status=1,
         stderr="kelm: missing URL\n" + USAGE + TRY, files={}),
    Case("invalid_url_alone_gives_1", [BAD_URL], status=1, stdout="",
         stderr=BAD_URL_MSG, files={}),
    Case("invalid_url_message_hides_password", ["http://user:secret@/x"], status=1,
         stderr=[Contains("http://user:*****@/x: "), Absent("secret")], files={}),
    Case("invalid_urls_each_reported", [BAD_URL, "other://y"], status=1,
         stderr=BAD_URL_MSG + "other://y: Unsupported scheme 'other'.\n", files={}),
] + [
    # Each parse error of a command-line URL: its message, status 1, and no
    # connection attempted.
    Case("url_error_" + name, [text], status=1, stdout="", stderr=text + ": " + message + ".\n",
         files={})
    for name, text, message in [
        ("blank_in_host", "http://a b/", "Invalid host name"),
        ("escaped_slash_in_host", "http://a%2Fb/", "Invalid host name"),
        ("empty_host", "http:///x", "Invalid host name"),
        ("port_too_large", "http://x:99999/", "Bad port number"),
        ("port_not_numeric", "http://x:12a/", "Bad port number"),
        ("ipv6_unterminated", "http://[::1/", "Unterminated IPv6 numeric address"),
        ("ipv6_too_short", "http://[1:2:3]/", "Invalid IPv6 numeric address"),
        ("ipv6_not_hex", "http://[zz]/", "Invalid IPv6 numeric address"),
        ("unsupported_scheme", "gopher://x/", "Unsupported scheme 'gopher'"),
    ]
] + [

    # Parse errors: the parser's message, the usage line, status 2.
    parse_error("unknown_long_option", ["--frobnicate"], "unrecognized option '--frobnicate'"),
    parse_error("unknown_short_option", ["-j"], "invalid option -- 'j'"),
    parse_error("missing_long_argument", ["--tries"], "option '--tries' requires an argument"),
    parse_error("missing_short_argument", ["-t"], "option requires an argument -- 't'"),
    Case("ambiguous_abbreviation", ["--pr"], status=2,
         stderr=Regex(r"\Akelm: option '--pr' is ambiguous; possibilities: .*'--progress'.*\n"
                      + re.escape(USAGE + TRY) + r"\Z"), files={}),
    parse_error("argument_to_no_argument_option", ["--help=yes"],
                "option '--help' doesn't allow an argument"),
    parse_error("no_form_takes_no_argument", ["--no-verbose=1"],
                "option '--no-verbose' doesn't allow an argument"),
    Case("invalid_value_exits_2", ["--tries=abc"], status=2,
         stderr="kelm: --tries: Invalid number 'abc'.\n", files={}),
    Case("invalid_boolean_value_exits_2", ["--quiet=maybe"], status=2,
         stderr=Contains("--quiet: Invalid boolean 'maybe'"), files={}),
    Case("abbreviated_option_accepted", ["--tri=abc"], status=2,
         stderr="kelm: --tries: Invalid number 'abc'.\n", files={}),

    # The -n letter group.
    Case("n_letters_vc", ["-d", "-nvc"], status=1,
         stderr=["Setting --no (verbose) to 0\nSetting --no (noclobber) to 1\n"
                 "kelm: missing URL\n" + USAGE + TRY], files={}),
    Case("n_letters_all", ["-d", "-nvHdcp"], status=1,
         stderr=Contains("Setting --no (verbose) to 0\nSetting --no (addhostdir) to 0\n"
                         "Setting --no (dirstruct) to 0\nSetting --no (noclobber) to 1\n"
                         "Setting --no (noparent) to 1\n"), files={}),
    Case("n_letter_illegal", ["-nx"], status=1, stdout="",
         stderr="kelm: illegal option -- `-nx'\n" + USAGE + TRY, files={}),
    Case("n_letter_illegal_after_good_ones", ["-d", "-nvz"], status=1,
         stderr="Setting --no (verbose) to 0\nkelm: illegal option -- `-nz'\n" + USAGE + TRY,
         files={}),
    Case("n_letters_empty_does_nothing", ["-d", "--no="], status=1,
         stderr="kelm: missing URL\n" + USAGE + TRY, files={}),
    Case("n_letters_nc_with_timestamping", ["-nc", "-N"], status=1,
         stderr="Can't timestamp and not clobber old files at the same time.\n" + USAGE, files={}),

    # Booleans and their "no-" forms, checked through the conflicts they cause.
    conflict("verbose_and_quiet", ["-v", "-q"],
             "Can't be verbose and quiet at the same time.\n"),
    conflict("verbose_on_and_quiet", ["--verbose=on", "-q"],
             "Can't be verbose and quiet at the same time.\n"),
    Case("verbose_off_and_quiet_agree", ["--verbose=off", "-q"], status=1,
         stderr="kelm: missing URL\n" + USAGE + TRY, files={}),
    Case("no_verbose_after_verbose_wins", ["-v", "--no-verbose", "-q"], status=1,
         stderr="kelm: missing URL\n" + USAGE + TRY, files={}),
    Case("no_verbose_stores_0", ["-d", "--no-verbose"], status=1,
         stderr=Contains("Setting --no-verbose (verbose) to 0\n"), files={}),
    conflict("timestamping_and_no_clobber", ["-N", "--no-clobber"],
             "Can't timestamp and not clobber old files at the same time.\n"),
    conflict("clobber_no_means_no_clobber", ["-N", "--clobber=no"],
             "Can't timestamp and not clobber old files at the same time.\n"),
    conflict("clobber_off_means_no_clobber", ["-N", "--clobber=off"],
             "Can't timestamp and not clobber old files at the same time.\n"),
    Case("clobber_undoes_no_clobber", ["-nc", "--clobber", "-N"], status=1,
         stderr="kelm: missing URL\n" + USAGE + TRY, files={}),
    Case("clobber_on_undoes_no_clobber", ["-nc", "--clobber=On", "-N"], status=1,
         stderr="kelm: missing URL\n" + USAGE + TRY, files={}),
    Case("parent_switches_no_parent_off", ["-d", "-np", "--parent"], status=1,
         stderr=Contains("Setting --no (noparent) to 1\nSetting --parent (noparent) to 0\n"),
         files={}),
    Case("parent_no_switches_no_parent_on", ["-d", "--parent=no"], status=1,
         stderr=Contains("Setting --parent (noparent) to 1\n"), files={}),
    Case("dont_remove_listing", ["-d", "--dont-remove-listing"], status=1,
         stderr=Contains("Setting --dont-remove-listing (removelisting) to 0\n"), files={}),
    Case("short_boolean_takes_no_argument", ["-d", "-qv"], status=1,
         stderr=Contains("Setting --quiet (quiet) to 1\nSetting --verbose (verbose) to 1\n"),
         files={}),
    Case("later_option_overrides", ["-d", "--tries=3", "-t", "7"], status=1,
         stderr=Contains("Setting --tries (tries) to 3\nSetting --tries (tries) to 7\n"),
         files={}),
    Case("options_after_url_are_options", [BAD_URL, "-q"], status=1, stderr="", files={}),
    conflict("inet4_and_inet6", ["-4", "-6"],
             "Cannot specify both --inet4-only and --inet6-only.\n"),
    conflict("ask_password_and_password", ["--ask-password", "--password=x"],
             "Cannot specify both --ask-password and --password.\n"),

    # Settings resolved with a message, then the run goes on.
    Case("no_clobber_and_convert_links", ["-nc", "-k", BAD_URL], status=1,
         stderr="Both --no-clobber and --convert-links were specified, only --convert-links "
                "will be used.\n" + BAD_URL_MSG + "Converted 0 files in 0 seconds.\n", files={}),
    Case("start_pos_and_continue", ["--start-pos=5", "-c", BAD_URL], status=1,
         stderr="Specifying both --start-pos and --continue is not recommended; --continue "
                "will be disabled.\n" + BAD_URL_MSG, files={}),

    # The single output document.
    conflict("convert_links_output_document_two_urls",
             ["-k", "-O", "out", BAD_URL, "other://y"],
             "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
             "with -p or -r. See the manual for details.\n\n"),
    conflict("convert_links_output_document_recursive", ["-k", "-O", "out", "-r", BAD_URL],
             "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
             "with -p or -r. See the manual for details.\n\n"),
    conflict("convert_links_output_document_requisites", ["-k", "-O", "out", "-p", BAD_URL],
             "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
             "with -p or -r. See the manual for details.\n\n"),
    conflict("convert_links_output_to_stdout", ["-k", "-O", "-", BAD_URL],
             "-k can be used together with -O only if outputting to a regular file.\n"),
    Case("output_document_with_recursion_warns", ["-O", "out", "-r", BAD_URL], status=1,
         stderr="WARNING: combining -O with -r or -p will mean that all downloaded content\n"
                "will be placed in the single file you specified.\n\n" + BAD_URL_MSG,
         files={"out": ""}),
    Case("output_document_with_timestamping_warns", ["-O", "out", "-N", BAD_URL], status=1,
         stderr="WARNING: timestamping does nothing in combination with -O. See the manual\n"
                "for details.\n\n" + BAD_URL_MSG,
         files={"out": ""}),
    Case("output_document_quiet_warning_suppressed", ["-q", "-O", "out", "-N", BAD_URL],
         status=1, stderr="", files={"out": ""}),
    Case("output_document_exists_no_clobber", ["-O", "out", "-nc", BAD_URL], status=1,
         stderr="File `out' already there; not retrieving.\n", files={"out": "old"},
         files_before={"out": "old"}),
    Case("output_document_truncated", ["-O", "out", BAD_URL], status=1,
         stderr=BAD_URL_MSG, files={"out": ""}, files_before={"out": "old"}),
    Case("output_document_continue_appends", ["-c", "-O", "out", BAD_URL], status=1,
         stderr=BAD_URL_MSG, files={"out": "old"}, files_before={"out": "old"}),
    Case("output_document_unopenable", ["-O", "nodir/out", BAD_URL], status=1,
         stderr="nodir/out: No such file or directory\n", files={}),

    # WARC settings.
    refused("warc_with_spider", ["--warc-file=w", "--spider", BAD_URL],
            "WARC output does not work with --spider.\n"),
    Case("warc_disables_no_clobber", ["--warc-file=w", "-nc", BAD_URL], status=1,
         stderr=Contains("WARC output does not work with --no-clobber, --no-clobber will be "
                         "disabled.\n")),
    Case("warc_disables_timestamping", ["--warc-file=w", "-N", BAD_URL], status=1,
         stderr=Contains("WARC output does not work with timestamping, timestamping will be "
                         "disabled.\n")),
    Case("warc_disables_continue", ["--warc-file=w", "-c", BAD_URL], status=1,
         stderr=Contains("WARC output does not work with --continue or --start-pos, they will "
                         "be disabled.\n")),
    # The WARC check switches continuing off first, so the start-pos
    # message does not follow.
    Case("warc_disables_start_pos", ["--warc-file=w", "--start-pos=3", "-c", BAD_URL], status=1,
         stderr=[Contains("WARC output does not work with --continue or --start-pos"),
                 Absent("not recommended")]),
    Case("warc_dedup_without_digests_warns",
         ["--warc-file=w", "--warc-dedup=d.cdx", "--no-warc-digests", BAD_URL], status=1,
         stderr=Contains("Digests are disabled; WARC deduplication will not find duplicate "
                         "records.\n")),

    # Request-body settings.
    refused("post_data_and_post_file", ["--post-data=a", "--post-file=f", BAD_URL],
            "You cannot specify both --post-data and --post-file.\n"),
    refused("post_data_and_method", ["--post-data=a", "--method=PUT", BAD_URL],
            "You cannot use --post-data or --post-file along with --method. --method expects "
            "data through --body-data and --body-file options"),
    refused("body_data_without_method", ["--body-data=a", BAD_URL],
            "You must specify a method through --method=HTTPMethod to use with --body-data or "
            "--body-file.\n"),
    refused("body_data_and_body_file", ["--method=PUT", "--body-data=a", "--body-file=f",
                                        BAD_URL],
            "You cannot specify both --body-data and --body-file.\n"),
    # A HEAD method makes the run a spider run: with -r the broken-link
    # report appears at the end.
    Case("method_head_switches_spider_on", ["--method=head", "-r", BAD_URL], status=1,
         stderr=Contains("broken links")),
    Case("method_get_is_no_spider", ["--method=GET", "-r", BAD_URL], status=1,
         stderr=Absent("broken links")),

    # Regular expressions are compiled before anything is retrieved.
    Case("accept_regex_invalid", ["--accept-regex=(", BAD_URL], status=1,
         stderr=[Contains("("), Absent("Unsupported scheme")], files={}),
    Case("reject_regex_invalid_pcre", ["--regex-type=pcre", "--reject-regex=a(", BAD_URL],
         status=1, stderr=Absent("Unsupported scheme"), files={}),
    Case("accept_regex_valid", ["--accept-regex=^a.*$", BAD_URL], status=1,
         stderr=BAD_URL_MSG, files={}),

    # The log file.
    Case("output_file_receives_log", ["-o", "log", BAD_URL], status=1, stderr="",
         files={"log": BAD_URL_MSG}),
    Case("append_output_appends", ["-a", "log", BAD_URL], status=1, stderr="",
         files={"log": "earlier\n" + BAD_URL_MSG}, files_before={"log": "earlier\n"}),
    Case("output_file_truncates", ["-o", "log", BAD_URL], status=1, stderr="",
         files={"log": BAD_URL_MSG}, files_before={"log": "earlier\n"}),
    Case("output_file_unopenable", ["-o", "nodir/log", BAD_URL], status=1,
         stderr="kelm: nodir/log: No such file or directory\n", files={}),
    Case("append_output_unopenable", ["-a", "nodir/log", BAD_URL], status=1,
         stderr="kelm: nodir/log: No such file or directory\n", files={}),
    Case("debug_banner", ["-d", "-o", "log", BAD_URL], status=1,
         files={"log": Regex(r"^DEBUG output created by Kelm \S+ on \S+\.\n\n")}),
    Case("quiet_suppresses_url_error", ["-q", BAD_URL], status=1, stderr="", files={}),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
