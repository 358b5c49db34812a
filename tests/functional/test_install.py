"""The installed program: `cmake --install` into a DESTDIR lays out exactly
the expected files, the installed kelm runs, its manual page renders without
warnings and lists the same options as --help, the message template holds
every marked message, the sample catalogue translates under its language,
and the bash completion completes options and file names.

The build directory is the one holding the kelm under test."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C", "LANG": "C", "TZ": "UTC",
       "HOME": "/nonexistent", "SYSTEM_KELMRC": "/dev/null", "KELMRC": "/dev/null"}


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("%s not in CMakeCache.txt" % name)


class Installed:
    """One DESTDIR install of the build, shared by the checks."""

    def __init__(self, build):
        self.build = build
        self.prefix = cache_value(build, "CMAKE_INSTALL_PREFIX")
        self.destdir = tempfile.mkdtemp(prefix="kelm-install-")
        env = dict(os.environ, DESTDIR=self.destdir)
        run = subprocess.run(["cmake", "--install", build], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + run.stdout + run.stderr)
        self.root = self.destdir + self.prefix

    def path(self, relative):
        return os.path.join(self.root, relative)

    def files(self):
        found = []
        for top, _, names in os.walk(self.destdir):
            for name in names:
                found.append(os.path.relpath(os.path.join(top, name), self.root))
        return sorted(found)

    def remove(self):
        shutil.rmtree(self.destdir, ignore_errors=True)


def check_layout(inst):
    expected = sorted([
        "bin/kelm",
        "share/man/man1/kelm.1",
        "share/bash-completion/completions/kelm",
        "share/locale/de/LC_MESSAGES/kelm.mo",
    ])
    assert inst.files() == expected, "installed files %r, expected %r" % (inst.files(), expected)
    assert os.access(inst.path("bin/kelm"), os.X_OK)


def check_installed_program_runs(inst):
    run = subprocess.run([inst.path("bin/kelm"), "--version"], env=ENV, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    sysconf = cache_value(inst.build, "CMAKE_INSTALL_PREFIX")
    # The startup-file directory compiled in follows the prefix.
    want = "/etc/kelmrc" if sysconf == "/usr" else sysconf + "/etc/kelmrc"
    assert want in run.stdout, "version report does not name %s:\n%s" % (want, run.stdout)


def check_manual_renders(inst):
    page = inst.path("share/man/man1/kelm.1")
    groff = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8", page],
                           env=dict(ENV, LC_ALL="C.UTF-8"), capture_output=True, text=True)
    assert groff.returncode == 0 and groff.stderr == "", "groff -ww: " + groff.stderr
    man = subprocess.run(["man", "-l", page], env=dict(ENV, LC_ALL="C.UTF-8", MANWIDTH="80"),
                         capture_output=True, text=True)
    assert man.returncode == 0 and man.stderr == "", "man -l: " + man.stderr
    for heading in ("SYNOPSIS", "OPTIONS", "STARTUP FILES", "ENVIRONMENT", "EXIT STATUS", "SAFETY",
                    "EXAMPLES", "SIGNALS"):
        assert "\n" + heading + "\n" in man.stdout, "no %s section" % heading
    assert "/etc/kelmrc" in man.stdout and "@SYSCONFDIR@" not in man.stdout, "no startup file"
    help_text = subprocess.run([inst.path("bin/kelm"), "--help"], env=ENV, capture_output=True,
                               text=True).stdout
    features = re.search(r"Features of this build: (.*)\n", help_text).group(1)
    assert "This build has: %s." % features in " ".join(man.stdout.split()), "features differ"


HELP_ENTRY = re.compile(r"^  (?:-\S+, ?\s*|\s{4,5})(--[a-z0-9-]+)")
MAN_ENTRY = re.compile(r"\\fB(\\-\\-[a-z0-9\\-]+)\\fR")


def check_manual_matches_help(kelm, inst):
    help_text = subprocess.run([kelm, "--help"], env=ENV, capture_output=True, text=True).stdout
    in_help = {m.group(1) for m in map(HELP_ENTRY.match, help_text.split("\n")) if m}
    with open(os.path.join(SOURCE, "doc", "kelm.1.in")) as f:
        lines = f.read().split("\n")
    options = lines.index(".SH OPTIONS")
    end = next(i for i in range(options + 1, len(lines)) if lines[i].startswith(".SH "))
    in_man = set()
    for i in range(options, end):
        if lines[i] == ".TP":
            in_man.update(m.replace("\\-", "-") for m in MAN_ENTRY.findall(lines[i + 1]))
    assert len(in_help) > 100, "help listing not parsed: %d options" % len(in_help)
    assert in_help == in_man, "only in --help: %s; only in the manual: %s" % (
        sorted(in_help - in_man), sorted(in_man - in_help))


# The first string literal of each _("...") and N_("...") call.
MARKED = re.compile(r'(?<![A-Za-z0-9_])N?_\(\s*"((?:[^"\\]|\\.)*)"')
MSGID = re.compile(r'^msgid "((?:[^"\\]|\\.)*)"\n((?:"(?:[^"\\]|\\.)*"\n)*)', re.M)


def check_template_has_every_message(inst):
    with open(os.path.join(inst.build, "po", "kelm.pot")) as f:
        pot = f.read()
    msgids = set()
    for m in MSGID.finditer(pot):
        msgids.add(m.group(1) + "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))))
    missing = []
    src = os.path.join(SOURCE, "src")
    for name in sorted(os.listdir(src)):
        if not name.endswith((".cpp", ".h")):
            continue
        with open(os.path.join(src, name), encoding="utf-8") as f:
            text = f.read()
        for m in MARKED.finditer(text):
            first = m.group(1)
            if not any(msgid.startswith(first) for msgid in msgids):
                missing.append("%s: %r" % (name, first))
    assert len(msgids) > 100, "template has only %d messages" % len(msgids)
    assert not missing, "marked but not in kelm.pot:\n" + "\n".join(missing[:20])


def run_in_prefix(inst, argv, env):
    """Runs argv with the DESTDIR tree mounted over the real prefix in a
    private mount namespace, so that the installed program finds its
    catalogues where it was built to look. None where namespaces are not
    available to this user."""
    if not os.path.isdir(inst.prefix):
        return None
    flags = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
    probe = subprocess.run(["unshare"] + flags + ["true"], capture_output=True)
    if probe.returncode != 0:
        return None
    return subprocess.run(["unshare"] + flags + ["sh", "-c", script, "sh", inst.root, inst.prefix] + argv,
                          env=env, capture_output=True, text=True)


def check_catalogue_translates(inst):
    kelm = os.path.join(inst.prefix, "bin", "kelm")
    english = run_in_prefix(inst, [kelm], dict(ENV, LC_ALL="C.UTF-8"))
    if english is None:
        return "SKIP no mount namespace for this user"
    german = run_in_prefix(inst, [kelm], dict(ENV, LC_ALL="C.UTF-8", LANGUAGE="de"))
    assert english.returncode == 1 and german.returncode == 1, english.stderr + german.stderr
    assert "kelm: missing URL\n" in english.stderr, english.stderr
    assert "kelm: URL fehlt\n" in german.stderr, german.stderr
    assert "Aufruf: kelm [OPTION]... [URL]...\n" in german.stderr, german.stderr
    return None


def complete(inst, line, cwd):
    """COMPREPLY of the installed completion for the command line `line`,
    with the cursor at its end, as bash splits words for completion."""
    script = r'''
source "$1"
line=$2
COMP_LINE=$line
COMP_POINT=${#line}
read -r -a COMP_WORDS <<< "${line//=/ = }"
[[ $line == *[[:space:]] ]] && COMP_WORDS+=("")
[[ $line == *= ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_kelm
printf '%s\n' "${COMPREPLY[@]}"
'''
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash",
                          inst.path("share/bash-completion/completions/kelm"), line],
                         cwd=cwd, env=ENV, capture_output=True, text=True)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    return [w for w in run.stdout.split("\n") if w]


def check_completion(inst):
    cwd = tempfile.mkdtemp(prefix="kelm-complete-")
    try:
        open(os.path.join(cwd, "urls.txt"), "w").close()
        os.mkdir(os.path.join(cwd, "mirror"))
        cases = [
            ("kelm --limit-r", ["--limit-rate="]),
            ("kelm --no-check-cert", ["--no-check-certificate"]),
            ("kelm --input-file=ur", ["urls.txt"]),
            ("kelm -i ur", ["urls.txt"]),
            ("kelm --directory-prefix=m", ["mirror"]),
            ("kelm --user-agent=ur", []),
            ("kelm ur", []),
        ]
        for line, want in cases:
            got = complete(inst, line, cwd)
            assert got == want, "%r completes to %r, expected %r" % (line, got, want)
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kelm", required=True)
    parser.add_argument("-k", dest="pattern")
    parser.add_argument("-v", dest="verbose", action="store_true")
    opts = parser.parse_args(argv)
    kelm = os.path.abspath(opts.kelm)
    inst = Installed(os.path.dirname(kelm))
    checks = [
        ("layout", lambda: check_layout(inst)),
        ("installed_program_runs", lambda: check_installed_program_runs(inst)),
        ("manual_renders_without_warnings", lambda: check_manual_renders(inst)),
        ("manual_lists_the_options_of_help", lambda: check_manual_matches_help(kelm, inst)),
        ("template_has_every_marked_message", lambda: check_template_has_every_message(inst)),
        ("catalogue_translates_under_its_language", lambda: check_catalogue_translates(inst)),
        ("completion_of_options_and_file_names", lambda: check_completion(inst)),
    ]
    passed = failed = skipped = 0
    try:
        for name, check in checks:
            if opts.pattern and opts.pattern not in name:
                continue
            try:
                outcome = check()
            except AssertionError as e:
                failed += 1
                print("FAIL %s\n  %s" % (name, str(e).replace("\n", "\n  ")))
                continue
            if outcome:
                skipped += 1
                print("%s: %s" % (outcome, name))
            else:
                passed += 1
                if opts.verbose:
                    print("ok   %s" % name)
    finally:
        inst.remove()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
