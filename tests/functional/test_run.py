"""The main flow of a run against a loopback server: the URL loop, the
input file, the single output document, delete-after, the summary and
quota lines, and moving the log into "kelm-log" on SIGHUP/SIGUSR1."""

import base64
import fcntl
import os
import re
import signal
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ANY, FIFO, Absent, Case, Contains, Regex, main  # noqa: E402
from harness.http_server import HttpServer, Recv, Reply, Send, Trickle  # noqa: E402

SUMMARY = Regex(r"^FINISHED --\d{4}-\d\d-\d\d \d\d:\d\d:\d\d--\n"
                r"Total wall clock time: \S+\n"
                r"Downloaded: %d files, %s in \S+ \([^)]+\)\n")


def web(**files):
    return {"web": HttpServer(files={"/" + k.replace("_", "."): v for k, v in files.items()})}


SLOW_BODY = b"x" * 12000


def slow_server():
    """Answers one request with a body trickled over about two seconds, so
    the bar is drawn many times."""
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(SLOW_BODY)
    return {"web": HttpServer(scripts=[[Recv(), Send(head), Trickle(SLOW_BODY, 600, 0.1)]])}


def bar_images(result):
    """The bar lines drawn in place: the pieces between carriage returns
    that hold a percentage (on a narrow terminal the bar itself, "[...]",
    is left out)."""
    text = result.tty.decode(errors="replace")
    lines = [p.split("\n")[0] for p in text.split("\r")]
    return [line for line in lines if re.search(r"\d%", line)]


def images_redrawn_to_100(result):
    images = bar_images(result)
    if len(images) < 3:
        return "expected several bar images, got %r" % images
    if "100%[" not in images[-1]:
        return "last image is not at 100%%: %r" % images[-1]
    return None


def resize_to(columns):
    def during(ctx):
        if not ctx.read_tty_until(b"%["):
            raise AssertionError("no bar image before the resize")
        fcntl.ioctl(ctx.tty_fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        ctx.proc.send_signal(signal.SIGWINCH)
    return during


def narrower_after_resize(columns):
    def check(result):
        images = bar_images(result)
        if not images or "100%" not in images[-1]:
            return "no final image: %r" % images
        if len(images[0]) < 70:
            return "first image not drawn for 80 columns: %r" % images[0]
        if len(images[-1]) >= columns:
            return "final image %d wide on a %d-column terminal: %r" % (
                len(images[-1]), columns, images[-1])
        return None
    return check


def summary(files, size):
    return Regex(SUMMARY.pattern % (files, size))


def redirected_by_signal(signame, sig, log_name="kelm-log"):
    """kelm fetches a.txt on a terminal, then blocks reading its input file
    (a FIFO); the signal arrives; b.txt from the input file is the first
    message after it."""
    def during(ctx):
        if not ctx.read_tty_until(b"'a.txt' saved"):
            raise AssertionError("first download not reported on the terminal")
        ctx.proc.send_signal(sig)
        if not ctx.feed_fifo("list", ("%s/b.txt\n" % ctx.servers["web"].url).encode()):
            raise AssertionError("kelm never opened its input file")
    return during


def wait_for_background_child(result, timeout=20.0):
    """The detached child names itself in the parent's output (standard
    error when the document goes to standard output); wait until it has
    gone (killing it if it outstays the timeout)."""
    m = re.search(rb"Continuing in background, pid (\d+)\.", result.stdout + result.stderr)
    if not m:
        return
    pid = int(m.group(1))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)


def signal_once_drawn(sig):
    """Sends sig once the bar has drawn a frame on the terminal."""
    def during(ctx):
        if not ctx.read_tty_until(b"%["):
            raise AssertionError("no bar on the terminal")
        ctx.proc.send_signal(sig)
    return during


def answer_prompt(prompt, answer):
    def during(ctx):
        if not ctx.read_tty_until(prompt):
            raise AssertionError("no prompt %r" % prompt)
        ctx.type_on_tty(answer)
    return during


CASES = [
    Case("one_url_no_summary", ["-nv", "{web.url}/a.txt"], servers=web(a_txt="A\n"),
         requests={"web": ["GET /a.txt HTTP/1.1"]},
         stderr=[Contains("-> \"a.txt\""), Absent("FINISHED")], files={"a.txt": "A\n"}),
    Case("two_urls_summary", ["-nv", "{web.url}/a.txt", "{web.url}/b.txt"],
         servers=web(a_txt="A\n", b_txt="BB\n"),
         requests={"web": ["GET /a.txt HTTP/1.1", "GET /b.txt HTTP/1.1"]},
         stderr=summary(2, "5"), files={"a.txt": "A\n", "b.txt": "BB\n"}),
    Case("same_url_twice_summary", ["-nv", "{web.url}/a.txt", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), stderr=summary(2, "4"),
         files={"a.txt": "A\n", "a.txt.1": "A\n"}),
    Case("two_urls_nothing_downloaded_no_summary", ["-nv", "{web.url}/x", "{web.url}/y"],
         servers=web(), status=8, stderr=Absent("FINISHED"), files={}),
    Case("failed_download_leaves_no_directory", ["-nv", "-x", "-P", "pre", "{web.url}/d/x"],
         servers=web(), status=8, files={}),
    Case("invalid_url_then_good_one", ["-nv", "nosuch://x", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), status=1,
         stderr=Contains("nosuch://x: Unsupported scheme 'nosuch'.\n"), files={"a.txt": "A\n"}),
    Case("input_file_summary", ["-nv", "-i", "list"], servers=web(a_txt="A\n"),
         files_before={"list": "{web.url}/a.txt\n"},
         requests={"web": ["GET /a.txt HTTP/1.1"]}, stderr=summary(1, "2"),
         files={"list": "{web.url}/a.txt\n", "a.txt": "A\n"}),
    Case("input_file_without_urls", ["-nv", "-i", "list"], files_before={"list": "\n"},
         status=None, stderr=Contains("No URLs found in list.\n"), files={"list": "\n"}),
    Case("input_file_missing_is_an_error", ["-nv", "-i", "nosuch"], status=3,
         stderr=[Contains("nosuch: No such file or directory\n"),
                 Contains("No URLs found in nosuch.\n")], files={}),
    Case("input_file_after_command_line_urls", ["-nv", "-i", "list", "{web.url}/a.txt"],
         servers=web(a_txt="A\n", b_txt="B\n"), files_before={"list": "{web.url}/b.txt\n"},
         requests={"web": ["GET /a.txt HTTP/1.1", "GET /b.txt HTTP/1.1"]},
         files={"list": "{web.url}/b.txt\n", "a.txt": "A\n", "b.txt": "B\n"}),
    Case("quota_exceeded_line", ["-nv", "--quota=3", "{web.url}/a.txt", "{web.url}/b.txt"],
         servers=web(a_txt="AAAA\n", b_txt="B\n"), status=None,
         stderr=Contains("Download quota of 3 EXCEEDED!\n")),
    Case("quota_not_reached_no_line", ["-nv", "--quota=1k", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), stderr=Absent("EXCEEDED"), files={"a.txt": "A\n"}),

    Case("output_document_collects_all", ["-nv", "-O", "all", "{web.url}/a.txt",
                                          "{web.url}/b.txt"],
         servers=web(a_txt="A\n", b_txt="B\n"), files={"all": "A\nB\n"}),
    Case("output_document_stdout", ["-q", "-O", "-", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), stdout="A\n", stderr="", files={}),
    Case("output_document_write_failure_exits_3", ["-q", "-O", "/dev/full", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), status=3, files={}),
    Case("output_document_stdout_full_exits_3", ["-q", "-O", "-", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), stdout_path="/dev/full", status=3, files={}),
    Case("delete_after", ["--delete-after", "{web.url}/a.txt"], servers=web(a_txt="A\n"),
         stderr=Contains("Removing a.txt.\n"), files={}),
    Case("delete_after_debug_message", ["-d", "--delete-after", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"),
         stderr=Contains("Removing file due to --delete-after in main():\nRemoving a.txt.\n"),
         files={}),

    # Cookies are saved once, after the last retrieval.
    Case("save_cookies_after_run", ["-nv", "--save-cookies=jar", "{web.url}/a", "{web.url}/b"],
         servers={"web": HttpServer(routes={
             "/a": Reply(200, headers=[("Set-Cookie",
                                        "one=1; Path=/; Expires=Wed, 01 Jan 2099 00:00:00 GMT")],
                         body="a"),
             "/b": Reply(200, headers=[("Set-Cookie",
                                        "two=2; Path=/; Expires=Wed, 01 Jan 2099 00:00:00 GMT")],
                         body="b")})},
         requests={"web": ["GET /a HTTP/1.1",
                           lambda raw: raw.startswith(b"GET /b ") and b"\r\nCookie: one=1\r\n" in raw]},
         files={"a": "a", "b": "b",
                "jar": [Regex(r"^127\.0\.0\.1(:\d+)?\tFALSE\t/\tFALSE\t4070908800\tone\t1$"),
                        Regex(r"\ttwo\t2$")]}),
    Case("no_save_cookies_no_file", ["-nv", "{web.url}/a"],
         servers={"web": HttpServer(routes={
             "/a": Reply(200, headers=[("Set-Cookie",
                                        "one=1; Path=/; Expires=Wed, 01 Jan 2099 00:00:00 GMT")],
                         body="a")})},
         files={"a": "a"}),

    # Request-body settings turned into method and body.
    Case("post_data_becomes_post", ["-q", "--post-data=x=1", "{web.url}/form"],
         servers={"web": HttpServer(routes={"/form": Reply(200, body="ok")})},
         requests={"web": [lambda raw: raw.startswith(b"POST /form HTTP/1.1\r\n")
                           and raw.endswith(b"\r\n\r\nx=1")
                           and b"\r\nContent-Length: 3\r\n" in raw]},
         files={"form": "ok"}),
    Case("post_file_becomes_post_with_file_body", ["-q", "--post-file=body", "{web.url}/form"],
         servers={"web": HttpServer(routes={"/form": Reply(200, body="ok")})},
         files_before={"body": "from file"},
         requests={"web": [lambda raw: raw.startswith(b"POST /form HTTP/1.1\r\n")
                           and raw.endswith(b"\r\n\r\nfrom file")]},
         files={"body": "from file", "form": "ok"}),
    Case("method_with_body_data", ["-q", "--method=put", "--body-data=abc", "{web.url}/r"],
         servers={"web": HttpServer(routes={"/r": Reply(200, body="ok")})},
         requests={"web": [lambda raw: raw.startswith(b"PUT /r HTTP/1.1\r\n")
                           and raw.endswith(b"\r\n\r\nabc")]},
         files={"r": "ok"}),
    Case("method_head_is_a_spider_run", ["-q", "--method=head", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), requests={"web": ["HEAD /a.txt HTTP/1.1"]}, files={}),

    # Progress display: on with verbose output, off with -nv and -q unless
    # asked for.
    # The bar on a terminal: images separated by carriage returns, the last
    # at 100%; after the window shrinks to 60 columns the images fit in it.
    Case("bar_redrawn_in_place_to_100", ["{web.url}/slow"], tty=True, servers=slow_server(),
         check=images_redrawn_to_100, files={"slow": SLOW_BODY}),
    Case("bar_follows_window_resize", ["{web.url}/slow"], tty=True, servers=slow_server(),
         during=resize_to(60), check=narrower_after_resize(60), files={"slow": SLOW_BODY}),
    # Into a log file the display is dots: a row of 3 dots (1 KiB each),
    # padded to 50 dots in clusters of 10, then the percentage and the rate.
    Case("dot_rows_in_log_file", ["-o", "log", "{web.url}/d.bin"], servers=web(d_bin="z" * 3072),
         check=lambda r: None if re.search(
             r"\n     0K \.\.\. {51}100% +[\d.]+[KMG]?=[\d.]+s\n\n",
             open(os.path.join(r.workdir, "log")).read()) else "no dot row in the log",
         files={"d.bin": "z" * 3072, "log": ANY}),
    Case("progress_shown_when_verbose", ["{web.url}/a.txt"], tty=True, servers=web(a_txt="A\n"),
         tty_output=Contains("100%["), files={"a.txt": "A\n"}),
    Case("quiet_prints_nothing", ["-q", "{web.url}/a.txt"], tty=True, servers=web(a_txt="A\n"),
         tty_output="", files={"a.txt": "A\n"}),
    Case("quiet_with_show_progress", ["-q", "--show-progress", "{web.url}/a.txt"], tty=True,
         servers=web(a_txt="A\n"), tty_output=[Contains("100%["), Absent("Saving to")],
         files={"a.txt": "A\n"}),
    Case("no_verbose_has_no_progress", ["-nv", "{web.url}/a.txt"], tty=True,
         servers=web(a_txt="A\n"), tty_output=[Absent("%["), Contains("-> \"a.txt\"")],
         files={"a.txt": "A\n"}),

    # Detaching: the parent reports the child and ends; the child's output
    # goes to "kelm-log".
    Case("background_logs_to_kelm_log", ["-b", "{web.url}/a.txt"], servers=web(a_txt="A\n"),
         stdout=Regex(r"\AContinuing in background, pid \d+\.\n"
                      r"Output will be written to 'kelm-log'\.\n\Z"),
         stderr="", after_exit=wait_for_background_child,
         files={"a.txt": "A\n", "kelm-log": Contains("'a.txt' saved [2/2]")}),
    Case("background_with_log_file", ["-b", "-o", "log", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"),
         stdout=Regex(r"\AContinuing in background, pid \d+\.\n\Z"),
         after_exit=wait_for_background_child,
         files={"a.txt": "A\n", "log": Contains("'a.txt' saved [2/2]")}),
    # The document written to standard output stays there; the parent's
    # words go to standard error, out of the document.
    Case("background_document_on_stdout", ["-b", "-O", "-", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), stdout="A\n",
         stderr=Regex(r"\AContinuing in background, pid \d+\.\n"
                      r"Output will be written to 'kelm-log'\.\n\Z"),
         after_exit=wait_for_background_child,
         files={"kelm-log": Contains("written to stdout")}),
    Case("background_quiet_writes_no_log", ["-b", "-q", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"),
         stdout=Regex(r"\AContinuing in background, pid \d+\.\n\Z"),
         after_exit=wait_for_background_child, files={"a.txt": "A\n"}),

    # The password prompt reads the terminal without echo.
    # The answer becomes the password setting: sent at once with
    # --auth-no-challenge.
    Case("ask_password_prompts_without_echo", ["--ask-password", "--user=bob", "-nv",
                                               "--auth-no-challenge", "{web.url}/a.txt"],
         tty=True, servers=web(a_txt="A\n"),
         during=answer_prompt(b"Password for user 'bob': ", b"s3cr3t\n"),
         requests={"web": [lambda raw: b"\r\nAuthorization: Basic "
                           + base64.b64encode(b"bob:s3cr3t") + b"\r\n" in raw]},
         tty_output=[Contains("Password for user 'bob': "), Absent("s3cr3t")],
         files={"a.txt": "A\n"}),
    Case("ask_password_without_user", ["--ask-password", "{web.url}/a.txt"], tty=True,
         servers=web(a_txt="A\n"), during=answer_prompt(b"Password: ", b"x\n"),
         tty_output=Contains("Password: "), files={"a.txt": "A\n"}),
    Case("ask_password_empty_answer_exits_1", ["--ask-password", "{web.url}/a.txt"], tty=True,
         servers=web(a_txt="A\n"), during=answer_prompt(b"Password: ", b"\n"), status=1,
         requests={"web": []}, files={}),
    Case("ask_password_without_terminal_exits_1", ["--ask-password", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), status=1, stderr="Password: \n", requests={"web": []},
         files={}),

    # Signals: the log moves into a file only while it goes to a terminal.
    Case("sighup_redirects_log_to_kelm_log", ["{web.url}/a.txt", "-i", "list"], tty=True,
         servers=web(a_txt="A\n", b_txt="B\n"), files_before={"list": FIFO},
         during=redirected_by_signal("SIGHUP", signal.SIGHUP),
         tty_output=[Contains("\nSIGHUP received, redirecting output to 'kelm-log'.\n"),
                     Absent("/b.txt")],
         files={"list": "(fifo)", "a.txt": "A\n", "b.txt": "B\n",
                "kelm-log": [Regex(r"\A--\S+ \S+--  http://127\.0\.0\.1:\d+/a\.txt\n"),
                             Contains("'a.txt' saved [2/2]\n"),
                             Contains("/b.txt\n"), Contains("'b.txt' saved [2/2]\n")]}),
    # A bar drawing when the signal comes stops drawing frames: the log
    # file gets its final line only, without carriage returns.
    Case("sighup_during_bar_leaves_no_frames_in_log", ["--progress=bar", "{web.url}/slow"],
         tty=True, env={"TERM": "xterm"},
         servers=slow_server(), during=signal_once_drawn(signal.SIGHUP),
         tty_output=Contains("\nSIGHUP received, redirecting output to 'kelm-log'.\n"),
         files={"slow": SLOW_BODY,
                "kelm-log": [Absent("\r"), Regex(r"\nslow +100%\[=+>\] +11\.72K"),
                             Contains("'slow' saved [12000/12000]")]}),
    Case("sigusr1_redirects_to_next_free_name", ["{web.url}/a.txt", "-i", "list"], tty=True,
         servers=web(a_txt="A\n", b_txt="B\n"),
         files_before={"list": FIFO, "kelm-log": "old\n"},
         during=redirected_by_signal("SIGUSR1", signal.SIGUSR1),
         tty_output=Contains("\nSIGUSR1 received, redirecting output to 'kelm-log.1'.\n"),
         files={"list": "(fifo)", "a.txt": "A\n", "b.txt": "B\n", "kelm-log": "old\n",
                "kelm-log.1": [Contains("'a.txt' saved"), Contains("'b.txt' saved")]}),
    Case("sighup_ignored_at_start_stays_ignored", ["{web.url}/a.txt", "-i", "list"], tty=True,
         servers=web(a_txt="A\n", b_txt="B\n"), files_before={"list": FIFO},
         ignored_signals=[signal.SIGHUP],
         during=redirected_by_signal("SIGHUP", signal.SIGHUP),
         tty_output=[Absent("received"), Contains("'b.txt' saved [2/2]")],
         files={"list": "(fifo)", "a.txt": "A\n", "b.txt": "B\n"}),
    Case("sighup_with_log_file_keeps_log_file", ["-o", "log", "{web.url}/a.txt", "-i", "list"],
         servers=web(a_txt="A\n", b_txt="B\n"), files_before={"list": FIFO},
         during=lambda ctx: (ctx.wait_for_file("a.txt"), ctx.proc.send_signal(signal.SIGHUP),
                             ctx.feed_fifo("list", ("%s/b.txt\n" % ctx.servers["web"].url)
                                           .encode())),
         stderr="",
         files={"list": "(fifo)", "a.txt": "A\n", "b.txt": "B\n",
                "log": [Contains("'a.txt' saved"), Contains("'b.txt' saved"),
                        Absent("redirecting")]}),

    # A log that cannot be written: said once on standard error, the file
    # is still saved, and the status tells of the lost log.
    Case("unwritable_log_reported_once", ["-o", "/dev/full", "{web.url}/a.txt", "{web.url}/a.txt"],
         servers=web(a_txt="A\n"), status=3, files={"a.txt": "A\n", "a.txt.1": "A\n"},
         stderr="kelm: cannot write to the log '/dev/full' (No space left on device).\n"),
    # An empty default page would fail only at the first file written.
    Case("empty_default_page_refused", ["--default-page=", "{web.url}/"], servers=web(),
         requests={"web": []}, status=2, files={},
         stderr="kelm: --default-page: Invalid value ''.\n"),
    Case("empty_default_page_in_kelmrc_refused", ["{web.url}/"], kelmrc="default_page =\n",
         servers=web(), requests={"web": []}, status=2, files={},
         stderr=Contains("kelm: default_page: Invalid value ''.\n")),
    # A charset iconv does not know: told once at the normal level, not at
    # every URL.
    Case("unknown_local_encoding_told_once",
         ["-nv", "--local-encoding=NOPE-42", "{web.url}/a.txt", "{web.url}/b.txt"],
         servers=web(a_txt="A\n", b_txt="B\n"), status=0,
         files={"a.txt": "A\n", "b.txt": "B\n"},
         stderr=[Regex(r"\AThe local encoding 'NOPE-42' is not known; URLs are used as written\.\n"
                       r"(?!.*not known)")]),

    # A URL that fails is fetched again in its own charset only when it was
    # converted to UTF-8 at all: an ASCII URL (command line, input file, or
    # the input file given as a URL) is asked for once.
    Case("failed_ascii_input_file_url_fetched_once", ["-d", "-i", "{web.url}/missing"],
         servers=web(), status=8, files={}, requests={"web": ["GET /missing HTTP/1.1"]},
         stderr=[Contains("ERROR 404: Not Found."), Absent("IRI fallbacking")]),
    Case("failed_ascii_listed_url_fetched_once", ["-d", "-i", "list"],
         servers=web(), files_before={"list": "{web.url}/gone\n"}, status=8,
         files={"list": "{web.url}/gone\n"}, requests={"web": ["GET /gone HTTP/1.1"]},
         stderr=Absent("IRI fallbacking")),
    Case("refused_ascii_input_file_url_tried_once",
         ["-d", "--tries=1", "-i", "http://127.0.0.1:%d/x" % HttpServer.unused_port()],
         status=4, files={},
         stderr=[Regex(r"\A(?s:(?!Connecting to).)*Connecting to (?s:(?!Connecting to).)*\Z"),
                 Absent("IRI fallbacking")]),
    # A converted URL still gets its one fallback to the form as written.
    Case("failed_converted_url_falls_back_once",
         ["-d", "--local-encoding=ISO-8859-1", "{web.url}/caf\udce9"],
         servers=web(), status=8, files={},
         requests={"web": ["GET /caf%C3%A9 HTTP/1.1", "GET /caf%E9 HTTP/1.1"]},
         stderr=Contains("[IRI fallbacking to non-utf8 for ")),
]

if __name__ == "__main__":
    sys.exit(main(CASES))
