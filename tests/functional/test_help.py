"""Help listing and version report: where they go, what they hold, and the
status when standard output cannot be written."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Absent, Case, Contains, Lines, Regex, main  # noqa: E402

# Every long option; all but the few unlisted ones must appear in the help,
# as "--name" or (for booleans shown by their negation) "--no-name".
ALL_OPTIONS = """
accept accept-regex adjust-extension append-output ask-password auth-no-challenge
background backup-converted backups base bind-address body-data body-file
ca-certificate ca-directory cache certificate certificate-type check-certificate
clobber config connect-timeout content-disposition content-on-error continue
convert-links cookies cut-dirs debug default-page delete-after directory-prefix
directories dns-cache dns-timeout domains dont-remove-listing dot-style egd-file
exclude-directories exclude-domains execute follow-ftp follow-tags
force-directories force-html ftp-password ftp-user glob header help
host-directories html-extension htmlify http-keep-alive http-passwd http-password
http-user https-only ignore-case ignore-length ignore-tags include-directories
inet4-only inet6-only input-file iri keep-session-cookies level limit-rate
load-cookies local-encoding max-redirect max-retry-wait method mirror no no-clobber no-config
no-parent output-document output-file page-requisites parent passive-ftp password
post-data post-file prefer-family preserve-permissions private-key
private-key-type progress protocol-directories proxy proxy__compat proxy-passwd
proxy-password proxy-user quiet quota random-file random-wait read-timeout
recursive referer regex-type reject reject-regex relative remote-encoding
remove-listing report report-speed restrict-file-names retr-symlinks retry-connrefused
retry-on-status save-cookies save-headers secure-protocol server-response show-progress span-hosts
spider start-pos strict-comments timeout timestamping tries trust-server-names
unlink use-server-timestamps user user-agent verbose version wait waitretry
warc-cdx warc-compression warc-dedup warc-digests warc-file warc-header
warc-keep-log warc-max-size warc-tempdir
""".split()
UNLISTED = {"dont-remove-listing", "dot-style", "html-extension", "htmlify", "http-passwd",
            "proxy__compat", "proxy-passwd", "no"}
SECTIONS = ["Startup:", "Logging and input file:", "Download:", "Directories:",
            "HTTP options:", "HTTPS (SSL/TLS) options:", "FTP options:", "WARC options:",
            "Recursive download:", "Recursive accept/reject:"]
ENTRY = re.compile(r"^  (-[A-Za-z0-9]{1,2}, ?|    ) ?(--\S+)")


def check_help(result):
    text = result.stdout.decode()
    lines = text.split("\n")
    problems = []
    listed = set()
    for line in lines:
        m = ENTRY.match(line)
        if not m:
            continue
        name = m.group(2).split("=")[0][2:]
        listed.add(name)
        if len(line) <= 35 or line[34] != " " or line[35] == " ":
            problems.append("description not in column 36: %r" % line)
    for name in ALL_OPTIONS:
        if name in UNLISTED:
            continue
        if name not in listed and "no-" + name not in listed:
            problems.append("option --%s not listed" % name)
    for name in UNLISTED - {"no"}:
        if name in listed:
            problems.append("option --%s is listed" % name)
    positions = [lines.index(s) if s in lines else -1 for s in SECTIONS]
    if -1 in positions or positions != sorted(positions):
        problems.append("sections missing or out of order: %s" % positions)
    for pos in positions[1:]:
        if pos > 0 and lines[pos - 1] != "":
            problems.append("no empty line before %r" % lines[pos])
    return "; ".join(problems) or None


HELP_HEAD = Regex(r"\AOrl Kelm \S+, a non-interactive network retriever\.\n"
                  r"Usage: kelm \[OPTION\]\.\.\. \[URL\]\.\.\.\n\n"
                  r"Mandatory arguments to long options are mandatory for short options too\.\n\n"
                  r"Startup:\n")
HELP_EXAMPLES = [
    Contains("\n  -V,  --version                   display the version of Kelm and exit.\n"),
    Contains("\n  -e,  --execute=COMMAND           execute a `.kelmrc'-style command.\n"),
    Contains("\n       --config=FILE               Specify config file to use.\n"),
]
VERSION_HEAD = Regex(r"\AOrl Kelm \S+ built on \S+\.\n\n\+digest \+https \+ipv6 \+iri ")
FEATURES = [Regex(r"\+large-file \+nls \+ntlm \+opie [+-]psl \n?\+ssl/openssl \n?"
                  r"\+gzip \n?[+-]br \n?[+-]zstd \n")]


def check_feature_lines(result):
    """Feature lines: words "%s " wrapped on a budget of 72."""
    text = result.stdout.decode()
    block = text.split("\n\n", 2)[1]
    for line in block.split("\n"):
        if not line.endswith(" ") or len(line) > 80:
            return "bad feature line %r" % line
    return None


CASES = [
    Case("help_to_stdout", ["--help"], status=0, stderr="",
         stdout=[HELP_HEAD] + HELP_EXAMPLES, check=check_help, files={}),
    Case("help_short_option", ["-h"], status=0, stderr="", stdout=HELP_HEAD, files={}),
    Case("help_ends_with_bug_address", ["--help"], status=0,
         stdout=Regex(r"\n\nMail bug reports and suggestions to <[^>]+>\.\n\Z")),
    Case("help_write_failure_exits_3", ["--help"], stdout_path="/dev/full", status=3, files={}),
    Case("help_before_later_bad_option", ["--help", "--tries=x"], status=0, stdout=HELP_HEAD),
    Case("bad_option_before_help", ["--tries=x", "--help"], status=2, stdout=""),

    Case("version_to_stdout", ["--version"], status=0, stderr="",
         stdout=[VERSION_HEAD] + FEATURES + [
             Lines("Kelmrc: ", "    /usr/local/etc/kelmrc (system)",
                   "Locale: ", "    /usr/local/share/locale "),
             Absent("(env)"), Absent("(user)")],
         check=check_feature_lines, files={}),
    Case("version_short_option", ["-V"], status=0, stdout=VERSION_HEAD),
    Case("version_write_failure_exits_3", ["--version"], stdout_path="/dev/full", status=3),
    Case("version_lists_env_and_user_files", ["--version"], kelmrc="",
         env={"KELMRC": "{workdir}/rc"}, files_before={"rc": ""}, status=0,
         stdout=Lines("Kelmrc: ", "    {workdir}/rc (env)", "    {home}/.kelmrc (user)",
                      "    /usr/local/etc/kelmrc (system)")),
    Case("version_kelmrc_missing_exits_1", ["--version"], env={"KELMRC": "{home}/nope"},
         status=1, stdout="",
         stderr="kelm: KELMRC points to {home}/nope, which doesn't exist.\n"),
    # Without startup files read first, the report itself finds the
    # missing file.
    Case("version_no_config_kelmrc_missing_exits_1", ["--no-config", "--version"],
         env={"KELMRC": "{home}/nope"}, status=1,
         stdout=[VERSION_HEAD, Absent("(system)")],
         stderr="kelm: KELMRC points to {home}/nope, which doesn't exist.\n"),
    Case("version_after_bad_startup_file", ["--version"], kelmrc="frob = 1\n", status=2,
         stdout=""),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
