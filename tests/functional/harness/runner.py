"""Case model, pinned environment, expectations and the suite driver.

A suite file (tests/functional/test_<suite>.py) is a list of Case records and
ends with `sys.exit(harness.main(CASES))`; CTest runs it as
`/usr/bin/python3 test_<suite>.py --kelm /path/to/kelm`.
"""

from __future__ import annotations

import argparse
import dataclasses
import difflib
import errno
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import traceback
from typing import Any, Callable, Optional, Union

# Bound on what one run may print; a runaway process is cut off here.
MAX_OUTPUT_BYTES = 16 * 1024 * 1024
DEFAULT_TIMEOUT = 30.0


# ---------------------------------------------------------------------------
# Expectations on texts (stdout, stderr, file contents).

class Matcher:
    """Something an actual text (bytes) is checked against. check() returns
    None when it holds, else a human-readable explanation."""

    def bind(self, subst: Callable[[str], str]) -> "Matcher":
        return self

    def check(self, actual: bytes) -> Optional[str]:
        raise NotImplementedError


def _as_bytes(text: Union[str, bytes]) -> bytes:
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def _diff(expected: bytes, actual: bytes) -> str:
    exp = expected.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    act = actual.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    lines = difflib.unified_diff(exp, act, "expected", "actual", lineterm="")
    out = []
    for line in lines:
        line = line if line.endswith("\n") else line + "\\ (no newline)\n"
        out.append("    " + line)
    return "".join(out) or "    (texts differ only in bytes not shown)\n"


class Exact(Matcher):
    """The whole text, byte for byte."""

    def __init__(self, text: Union[str, bytes]):
        self.text = text

    def bind(self, subst):
        return Exact(subst(self.text) if isinstance(self.text, str) else self.text)

    def check(self, actual):
        expected = _as_bytes(self.text)
        if actual == expected:
            return None
        return "text differs:\n" + _diff(expected, actual)


class Contains(Matcher):
    """The text contains this substring."""

    def __init__(self, text: Union[str, bytes]):
        self.text = text

    def bind(self, subst):
        return Contains(subst(self.text) if isinstance(self.text, str) else self.text)

    def check(self, actual):
        if _as_bytes(self.text) in actual:
            return None
        return "missing substring %r in:\n%s" % (self.text, _indent(actual))


class Absent(Matcher):
    """The text does not contain this substring."""

    def __init__(self, text: Union[str, bytes]):
        self.text = text

    def bind(self, subst):
        return Absent(subst(self.text) if isinstance(self.text, str) else self.text)

    def check(self, actual):
        if _as_bytes(self.text) not in actual:
            return None
        return "unexpected substring %r in:\n%s" % (self.text, _indent(actual))


class Regex(Matcher):
    """re.search over the text (decoded as UTF-8, MULTILINE). Placeholders
    inside the pattern are substituted with regex-escaped values."""

    def __init__(self, pattern: str, flags: int = re.MULTILINE):
        self.pattern = pattern
        self.flags = flags

    def bind(self, subst):
        return Regex(subst(self.pattern, re.escape), self.flags)

    def check(self, actual):
        text = actual.decode("utf-8", "surrogateescape")
        if re.search(self.pattern, text, self.flags):
            return None
        return "no match for /%s/ in:\n%s" % (self.pattern, _indent(actual))


class Lines(Matcher):
    """The text's lines include these lines in this order (other lines may
    come between)."""

    def __init__(self, *lines: str):
        self.lines = lines

    def bind(self, subst):
        return Lines(*[subst(line) for line in self.lines])

    def check(self, actual):
        have = actual.decode("utf-8", "surrogateescape").splitlines()
        pos = 0
        for want in self.lines:
            try:
                pos = have.index(want, pos) + 1
            except ValueError:
                return "line %r not found (in order) in:\n%s" % (want, _indent(actual))
        return None


class _Any(Matcher):
    def check(self, actual):
        return None

    def __repr__(self):
        return "ANY"


# The file must exist; its content does not matter.
ANY = _Any()

Expect = Union[None, str, bytes, Matcher, list]


def _to_matchers(expect: Expect) -> list[Matcher]:
    if expect is None:
        return []
    if isinstance(expect, (str, bytes)):
        return [Exact(expect)]
    if isinstance(expect, Matcher):
        return [expect]
    out = []
    for item in expect:
        out.extend(_to_matchers(item))
    return out


def _indent(data: bytes, limit: int = 4000) -> str:
    text = data.decode("utf-8", "backslashreplace")
    if len(text) > limit:
        text = text[:limit] + "\n... (%d more characters)" % (len(text) - limit)
    return "".join("    | " + line + "\n" for line in text.splitlines()) or "    | (empty)\n"


# ---------------------------------------------------------------------------
# Cases.

@dataclasses.dataclass
class Case:
    """One run of kelm and what must come out of it.

    args: the command line after the program name; placeholders {workdir},
      {home}, {NAME.port}, {NAME.host}, {NAME.url} (NAME a key of servers)
      are replaced before the run; other braces are left alone.
    status: expected exit status (None: not checked).
    stdout/stderr: a str/bytes (exact), a Matcher, or a list of matchers
      (all must hold); None: not checked.
    files: None, or the exact set of files under the work directory after
      the run (relative paths -> expected content: str/bytes exact, Matcher,
      or ANY). Files set up with files_before are part of this set too; an
      empty directory is an entry "name/" (content "(directory)").
    files_before: files written into the work directory before the run;
      relative paths -> str/bytes; a value of FIFO makes a named pipe,
      HardLink("other") another name of a file listed before it, and
      Symlink(target) a symbolic link.
    mtimes: relative paths of files_before -> modification time (epoch
      seconds) given to them before the run.
    wrapper: a command line put before the kelm path (placeholders as in
      args), e.g. a shell that mounts a small file system first and runs
      "$@".
    kelmrc: content of the user startup file $HOME/.kelmrc (None: none).
    system_kelmrc: content of the file SYSTEM_KELMRC names (empty default).
    env: extra environment; a value of None removes the variable.
    servers: NAME -> server object (protocol in tests/functional/README.md);
      started before the run and stopped after it.
    requests: NAME -> list of expected requests, in order and complete; each
      item is a str (the request line, e.g. "GET /a HTTP/1.1") or a callable
      taking the raw request bytes and returning None/True when it holds, or
      an error text / False. Or a callable(servers) -> None or error text.
    stdin: bytes fed to standard input (default: /dev/null).
    stdout_path: path standard output is opened on instead of a pipe (e.g.
      "/dev/full"); stdout is then not captured.
    tty: run with standard input, output and error on a pseudo-terminal;
      their merged output is Result.tty and is checked by `tty_output`.
    during: callable(RunContext) run while kelm runs (send signals, feed a
      FIFO, wait for output); the harness waits for the exit afterwards.
    check: callable(Result) -> None or an error text, for anything else.
    after_exit: callable(Result) run after kelm exited and before the checks
      (e.g. waiting for a detached child named in the output to finish).
    ignored_signals: signals kelm starts with ignored (as under nohup).
    timeout: seconds before the run is killed and the case fails.
    skip: a reason to skip the case (printed), or None.
    """

    name: str
    args: list
    status: Optional[int] = 0
    stdout: Expect = None
    stderr: Expect = None
    files: Optional[dict] = None
    files_before: dict = dataclasses.field(default_factory=dict)
    mtimes: dict = dataclasses.field(default_factory=dict)
    wrapper: list = dataclasses.field(default_factory=list)
    kelmrc: Optional[str] = None
    system_kelmrc: str = ""
    env: dict = dataclasses.field(default_factory=dict)
    servers: dict = dataclasses.field(default_factory=dict)
    requests: Any = None
    stdin: Optional[bytes] = None
    stdout_path: Optional[str] = None
    tty: bool = False
    tty_output: Expect = None
    during: Optional[Callable] = None
    check: Optional[Callable] = None
    after_exit: Optional[Callable] = None
    ignored_signals: list = dataclasses.field(default_factory=list)
    timeout: float = DEFAULT_TIMEOUT
    skip: Optional[str] = None


# Marker for files_before: create a named pipe.
FIFO = object()


class HardLink:
    """A files_before value: a hard link to an earlier entry (relative)."""

    def __init__(self, target: str):
        self.target = target


class Symlink:
    """A files_before value: a symbolic link to target (it shows as
    "-> target" in `files`)."""

    def __init__(self, target: str):
        self.target = target


@dataclasses.dataclass
class Result:
    status: Optional[int]
    stdout: bytes
    stderr: bytes
    tty: bytes
    workdir: str
    home: str
    servers: dict
    timed_out: bool


@dataclasses.dataclass
class RunContext:
    """Handed to Case.during while kelm runs."""

    proc: subprocess.Popen
    workdir: str
    home: str
    servers: dict
    tty_fd: Optional[int] = None
    tty_buffer: bytearray = dataclasses.field(default_factory=bytearray)

    def read_tty_until(self, needle: bytes, timeout: float = 20.0) -> bool:
        """Collects terminal output until it contains needle; False when the
        process ended or the timeout passed first."""
        deadline = time.monotonic() + timeout
        while needle not in self.tty_buffer:
            left = deadline - time.monotonic()
            if left <= 0 or self.tty_fd is None:
                return False
            ready, _, _ = select.select([self.tty_fd], [], [], min(left, 0.2))
            if ready:
                try:
                    chunk = os.read(self.tty_fd, 65536)
                except OSError:
                    return needle in self.tty_buffer
                if not chunk:
                    return needle in self.tty_buffer
                self.tty_buffer += chunk
            elif self.proc.poll() is not None:
                _read_what_is_left(self.tty_fd, self.tty_buffer)
                return needle in self.tty_buffer
        return True

    def type_on_tty(self, data: bytes) -> None:
        """Sends data as if typed at the terminal."""
        os.write(self.tty_fd, data)

    def feed_fifo(self, relpath: str, data: bytes, timeout: float = 20.0) -> bool:
        """Writes data into the named pipe once kelm has opened it for
        reading, then closes it; False when kelm ended or never opened it."""
        path = os.path.join(self.workdir, relpath)
        deadline = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        try:
            os.set_blocking(fd, True)
            os.write(fd, data)
        finally:
            os.close(fd)
        return True

    def wait_for_file(self, relpath: str, timeout: float = 20.0) -> bool:
        path = os.path.join(self.workdir, relpath)
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return os.path.exists(path)
            time.sleep(0.02)
        return True


# ---------------------------------------------------------------------------
# Running one case.

_PLACEHOLDER = re.compile(r"\{(workdir|home|[A-Za-z_][A-Za-z0-9_]*\.(?:port|host|url))\}")

# Variables passed through from the caller's environment: sanitizer and
# coverage settings only, nothing that changes kelm's behaviour.
_PASSTHROUGH = re.compile(r"^(ASAN|UBSAN|LSAN|MSAN|TSAN|LLVM_PROFILE|GCOV)_")


def _make_subst(workdir: str, home: str, servers: dict):
    def value_of(key: str) -> Optional[str]:
        if key == "workdir":
            return workdir
        if key == "home":
            return home
        name, attr = key.split(".")
        server = servers.get(name)
        if server is None:
            return None
        if attr == "url":
            url = getattr(server, "url", None)
            return url if url else "http://%s:%d" % (server.host, server.port)
        return str(getattr(server, attr))

    def subst(text, escape=lambda s: s):
        if not isinstance(text, str):
            return text

        def repl(m):
            v = value_of(m.group(1))
            return m.group(0) if v is None else escape(v)

        return _PLACEHOLDER.sub(repl, text)

    return subst


def pinned_environment(home: str, system_rc: str, extra: dict) -> dict:
    env = {k: v for k, v in os.environ.items() if _PASSTHROUGH.match(k)}
    env.update({
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "LC_ALL": "C",
        "LANG": "C",
        "TZ": "UTC",
        "HOME": home,
        "SYSTEM_KELMRC": system_rc,
    })
    # Absent by construction: KELMRC, the proxy variables in both cases,
    # TERM, KELM_TIMEZONE_DIFFERENTIAL.
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def _write(path: str, content) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if content is FIFO:
        os.mkfifo(path)
        return
    if isinstance(content, HardLink):
        os.link(os.path.join(os.path.dirname(path), content.target), path)
        return
    if isinstance(content, Symlink):
        os.symlink(content.target, path)
        return
    with open(path, "wb") as f:
        f.write(_as_bytes(content))


def _files_under(root: str) -> dict:
    """Every file, symbolic link and empty directory ("name/") under root."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath != root and not dirnames and not filenames:
            found[os.path.relpath(dirpath, root) + "/"] = dirpath
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            found[rel] = full
    return found


def _read_file(full: str) -> bytes:
    if os.path.isdir(full) and not os.path.islink(full):
        return b"(directory)"
    if os.path.islink(full):
        return b"-> " + os.readlink(full).encode()
    import stat as _stat
    if _stat.S_ISFIFO(os.lstat(full).st_mode):
        return b"(fifo)"
    with open(full, "rb") as f:
        return f.read(MAX_OUTPUT_BYTES)


def _kill_group(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _drain_pty(fd: int, buf: bytearray, proc: subprocess.Popen, deadline: float) -> bool:
    """Reads the terminal until the child closed it; False on timeout."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], min(left, 0.2))
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: every slave end closed
                return True
            if not chunk:
                return True
            if len(buf) < MAX_OUTPUT_BYTES:
                buf += chunk
        elif proc.poll() is not None:
            # Grandchildren may keep the slave open; the exit is what counts.
            _read_what_is_left(fd, buf)
            return True


def _read_what_is_left(fd: int, buf: bytearray) -> None:
    """Takes the terminal output already written when the process was seen
    to have ended: it may have written its last lines after the wait for
    output ran out and before its exit was noticed."""
    while select.select([fd], [], [], 0)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: every slave end closed
            return
        if not chunk:
            return
        if len(buf) < MAX_OUTPUT_BYTES:
            buf += chunk


def run_case(case: Case, kelm: str, keep: bool = False) -> tuple[Optional[Result], list[str], str]:
    """Runs one case; returns (result, failures, command text)."""
    root = tempfile.mkdtemp(prefix="kelm-ft-")
    workdir = os.path.join(root, "work")
    home = os.path.join(root, "home")
    os.makedirs(workdir)
    os.makedirs(home)
    system_rc = os.path.join(root, "system-kelmrc")
    _write(system_rc, case.system_kelmrc)
    if case.kelmrc is not None:
        _write(os.path.join(home, ".kelmrc"), case.kelmrc)

    failures: list[str] = []
    started = []
    command = ""
    result = None
    try:
        for server in case.servers.values():
            server.start()
            started.append(server)
        subst = _make_subst(workdir, home, case.servers)
        for rel, content in case.files_before.items():
            _write(os.path.join(workdir, subst(rel)),
                   content if content is FIFO or isinstance(content, (HardLink, Symlink))
                   else subst(content))
        for rel, mtime in case.mtimes.items():
            os.utime(os.path.join(workdir, subst(rel)), (mtime, mtime))
        args = [subst(w) for w in case.wrapper] + [kelm] + [subst(a) for a in case.args]
        env = pinned_environment(home, system_rc, {k: subst(v) for k, v in case.env.items()})
        extra_env = {k: v for k, v in env.items() if not _PASSTHROUGH.match(k)}
        command = "cd %s && env -i %s %s" % (
            shlex.quote(workdir),
            " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(extra_env.items())),
            " ".join(shlex.quote(a) for a in args))
        result = _execute(case, args, env, workdir, home, failures)
        if result is not None and case.after_exit is not None:
            case.after_exit(result)
        if result is not None:
            failures.extend(_check(case, result, subst))
    except Exception:
        failures.append("harness error:\n" + _indent(traceback.format_exc().encode()))
    finally:
        for server in reversed(started):
            try:
                server.stop()
            except Exception:
                failures.append("server stop failed:\n" + _indent(traceback.format_exc().encode()))
        if keep:
            print("  kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return result, failures, command


def _run_during(case, ctx, failures) -> None:
    """Runs the case's action; when it fails, kelm is stopped at once."""
    try:
        case.during(ctx)
    except Exception as e:
        failures.append("during: %s" % (e or type(e).__name__))
        _kill_group(ctx.proc)


def _execute(case, args, env, workdir, home, failures) -> Result:
    stdout_file = None
    master = None
    timed_out = False
    tty_buf = bytearray()
    try:
        if case.tty:
            master, slave = pty.openpty()
            # Output bytes as kelm wrote them: no "\n" -> "\r\n" mapping.
            attrs = termios.tcgetattr(slave)
            attrs[1] &= ~termios.OPOST
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            stdin = stdout = stderr = slave
        else:
            stdin = subprocess.PIPE if case.stdin is not None else subprocess.DEVNULL
            if case.stdout_path:
                stdout_file = open(case.stdout_path, "wb")
                stdout = stdout_file
            else:
                stdout = subprocess.PIPE
            stderr = subprocess.PIPE
        # A session of its own (so the whole group can be stopped); on a
        # terminal, with that terminal as its controlling terminal so that
        # /dev/tty (password prompts) works.
        def prepare_child():
            os.setsid()
            if case.tty:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            for sig in case.ignored_signals:
                signal.signal(sig, signal.SIG_IGN)
        proc = subprocess.Popen(args, cwd=workdir, env=env, stdin=stdin, stdout=stdout,
                                stderr=stderr, preexec_fn=prepare_child, close_fds=True)
        deadline = time.monotonic() + case.timeout
        out = err = b""
        try:
            if case.tty:
                os.close(slave)
                ctx = RunContext(proc, workdir, home, case.servers, master, tty_buf)
                if case.during:
                    _run_during(case, ctx, failures)
                if not _drain_pty(master, tty_buf, proc, deadline):
                    timed_out = True
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            elif case.during:
                # Output is collected by threads so the callable can take its time.
                import threading
                chunks = {"out": [], "err": []}

                def pump(stream, key):
                    if stream is not None:
                        chunks[key].append(stream.read())

                threads = [threading.Thread(target=pump, args=(proc.stdout, "out")),
                           threading.Thread(target=pump, args=(proc.stderr, "err"))]
                for t in threads:
                    t.daemon = True
                    t.start()
                if case.stdin is not None:
                    proc.stdin.write(case.stdin)
                    proc.stdin.close()
                _run_during(case, RunContext(proc, workdir, home, case.servers), failures)
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
                for t in threads:
                    t.join(timeout=5)
                out = b"".join(chunks["out"])
                err = b"".join(chunks["err"])
            else:
                out, err = proc.communicate(input=case.stdin,
                                            timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
        if timed_out:
            _kill_group(proc)
            try:
                o, e = proc.communicate(timeout=5)
                out, err = out or o or b"", err or e or b""
            except Exception:
                pass
            failures.append("timed out after %.0f s" % case.timeout)
        # Nothing the case started may outlive it.
        _kill_group(proc)
        return Result(proc.returncode, out or b"", err or b"", bytes(tty_buf), workdir, home,
                      case.servers, timed_out)
    finally:
        if stdout_file:
            stdout_file.close()
        if master is not None:
            os.close(master)


def _check(case: Case, result: Result, subst) -> list[str]:
    failures = []
    if case.status is not None and result.status != case.status:
        failures.append("exit status %s, expected %s" % (result.status, case.status))
    for label, expect, actual in (("stdout", case.stdout, result.stdout),
                                  ("stderr", case.stderr, result.stderr),
                                  ("terminal output", case.tty_output, result.tty)):
        for m in _to_matchers(expect):
            problem = m.bind(subst).check(actual)
            if problem:
                failures.append("%s: %s" % (label, problem))
    if case.files is not None:
        failures.extend(_check_files(case, result, subst))
    if case.requests is not None:
        failures.extend(_check_requests(case, result))
    if case.check is not None:
        problem = case.check(result)
        if problem:
            failures.append("check: %s" % problem)
    return failures


def _check_files(case, result, subst) -> list[str]:
    failures = []
    expected = {subst(k): v for k, v in case.files.items()}
    found = _files_under(result.workdir)
    missing = sorted(set(expected) - set(found))
    extra = sorted(set(found) - set(expected))
    if missing:
        failures.append("files missing: %s" % ", ".join(missing))
    if extra:
        failures.append("unexpected files: %s" % ", ".join(extra))
    for rel in sorted(set(expected) & set(found)):
        content = _read_file(found[rel])
        for m in _to_matchers(expected[rel]):
            problem = m.bind(subst).check(content)
            if problem:
                failures.append("file %s: %s" % (rel, problem))
    if missing or extra:
        failures.append("files present:\n" + "".join("    %s\n" % f for f in sorted(found)))
    return failures


def _request_line(raw: bytes) -> str:
    return raw.split(b"\r\n", 1)[0].split(b"\n", 1)[0].decode("latin-1")


def _check_requests(case, result) -> list[str]:
    if callable(case.requests):
        problem = case.requests(result.servers)
        return ["requests: %s" % problem] if problem else []
    failures = []
    for name, wanted in case.requests.items():
        seen = list(result.servers[name].requests)
        shown = "".join("    %d: %r\n" % (i, _request_line(r)) for i, r in enumerate(seen))
        if len(seen) != len(wanted):
            failures.append("server %s saw %d requests, expected %d:\n%s"
                            % (name, len(seen), len(wanted), shown))
        for i, (want, raw) in enumerate(zip(wanted, seen)):
            if isinstance(want, str):
                if _request_line(raw) != want:
                    failures.append("server %s request %d: %r, expected %r"
                                    % (name, i, _request_line(raw), want))
            else:
                verdict = want(raw)
                if verdict is False or isinstance(verdict, str):
                    failures.append("server %s request %d: %s\n%s"
                                    % (name, i, verdict or "check failed", _indent(raw)))
    return failures


# ---------------------------------------------------------------------------
# Suite driver.

def main(cases: list, argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(description="Run a functional suite against kelm.")
    parser.add_argument("--kelm", required=True, help="full path of the kelm binary under test")
    parser.add_argument("-k", dest="pattern", help="run only cases whose name contains this")
    parser.add_argument("--keep", action="store_true", help="keep each case's directory")
    parser.add_argument("-v", dest="verbose", action="store_true", help="print every case")
    opts = parser.parse_args(argv)
    kelm = os.path.abspath(opts.kelm)
    if not os.access(kelm, os.X_OK):
        print("kelm binary not executable: %s" % kelm)
        return 2

    names = [c.name for c in cases]
    dupes = sorted({n for n in names if names.count(n) > 1})
    if dupes:
        print("duplicate case names: %s" % ", ".join(dupes))
        return 2

    passed = failed = skipped = 0
    for case in cases:
        if opts.pattern and opts.pattern not in case.name:
            continue
        if case.skip:
            skipped += 1
            print("SKIP %s: %s" % (case.name, case.skip))
            continue
        result, failures, command = run_case(case, kelm, opts.keep)
        if failures:
            failed += 1
            print("FAIL %s" % case.name)
            print("  command: %s" % command)
            for f in failures:
                print("  " + f.rstrip("\n").replace("\n", "\n  "))
            if result is not None:
                print("  stdout:\n" + _indent(result.stdout))
                print("  stderr:\n" + _indent(result.stderr))
                if result.tty:
                    print("  terminal:\n" + _indent(result.tty))
        else:
            passed += 1
            if opts.verbose:
                print("ok   %s" % case.name)
        sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed or passed == 0 and skipped == 0 and not opts.pattern else 0


def all_checks(*checks):
    """A result check made of several: each runs, and their problems are
    joined (None when none has one)."""
    def check(result):
        return "\n".join(p for p in (c(result) for c in checks) if p) or None
    return check
