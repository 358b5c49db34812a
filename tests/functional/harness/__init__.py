"""Functional test harness: runs the built kelm binary as a process in a
fresh directory with a pinned environment against loopback servers, and
compares what came out with what each case expects."""

from .runner import (  # noqa: F401
    ANY,
    Absent,
    Case,
    Contains,
    FIFO,
    HardLink,
    Exact,
    Lines,
    Regex,
    Result,
    RunContext,
    Symlink,
    all_checks,
    main,
    run_case,
)
