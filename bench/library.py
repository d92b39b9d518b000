#!/usr/bin/env python3
"""The library's scanners against the program, each a whole process on one CPU.

    bench/library.py BUILD_DIR FILE [--cpu N] [--reps R]

Runs, in turn and R times over (interleaved, so that a drift of the machine's speed touches
every command alike): the program in counts mode, and scan_file over the file in memory, over
a std::filebuf, and over both while it counts lines. Prints each command's median CPU time
(user + system, from the kernel's accounting of the finished child) and its ratio to the
program's; the ratios of the medians are the figures to quote. scan_file maps the file, or
opens it, before its scan; the program reads it.
"""
import argparse
import os
import statistics
import subprocess
import sys


def cpu_time(command):
    """Runs command with its output thrown away; returns its user + system seconds."""
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit("failed: " + " ".join(command))
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("file")
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--reps", type=int, default=9)
    args = parser.parse_args()
    pin = ["taskset", "-c", str(args.cpu)]
    scan = os.path.join(args.build, "bench", "scan_file")
    commands = [
        ("lexer, 1 core (counts)", pin + [os.path.join(args.build, "lexer"), args.file]),
        ("Scanner over the text", pin + [scan, "text", args.file]),
        ("Scanner over the text, lines", pin + [scan, "text-lines", args.file]),
        ("Scanner over a filebuf", pin + [scan, "stream", args.file]),
        ("Scanner over a filebuf, lines", pin + [scan, "stream-lines", args.file]),
    ]
    times = {name: [] for name, _ in commands}
    for _, command in commands:
        cpu_time(command)  # a warm-up each, so that the file is in the page cache
    for _ in range(args.reps):
        for name, command in commands:
            times[name].append(cpu_time(command))
    base = statistics.median(times[commands[0][0]])
    print(f"{'command':32} {'median CPU s':>12} {'/ lexer':>8}")
    for name, _ in commands:
        m = statistics.median(times[name])
        print(f"{name:32} {m:12.3f} {m / base:8.2f}")


if __name__ == "__main__":
    main()
