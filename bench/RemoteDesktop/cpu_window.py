#!/usr/bin/env python3
"""Runs one encoder command and measures it over a window that leaves out its start-up.

    cpu_window.py --warmup W --seconds S --progress FILE [--stop] -- COMMAND...

The command appends "frame=N" lines to FILE as it goes (ffmpeg's -progress, bench_rd_host's
--progress). W seconds after the start the process's CPU time (user and system, all its threads,
from /proc/PID/stat) and the last frame count are read, and again S seconds later; the figures are
the differences over that window. With --stop the command is then sent SIGINT (ffmpeg finishes
there); without, it is left to end by itself. Prints one line:

    frames=N window=S cpu=PERCENT fps=F

and passes the command's own output through.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
    return (int(fields[11]) + int(fields[12])) / TICKS


def last_frame(path):
    frame = 0
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("frame="):
                    try:
                        frame = int(line.split("=", 1)[1])
                    except ValueError:
                        pass
    except FileNotFoundError:
        pass
    return frame


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--progress", required=True)
    parser.add_argument("--stop", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command and args.command[0] == "--" else args.command
    if not command:
        parser.error("no command")

    child = subprocess.Popen(command)
    started = time.monotonic()
    time.sleep(max(0.0, started + args.warmup - time.monotonic()))
    cpu0, frames0, t0 = cpu_seconds(child.pid), last_frame(args.progress), time.monotonic()
    time.sleep(max(0.0, t0 + args.seconds - time.monotonic()))
    cpu1, frames1, t1 = cpu_seconds(child.pid), last_frame(args.progress), time.monotonic()
    if args.stop:
        child.send_signal(signal.SIGINT)
    try:
        child.wait(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    window = t1 - t0
    print(f"frames={frames1 - frames0} window={window:.2f} cpu={100 * (cpu1 - cpu0) / window:.1f} "
          f"fps={(frames1 - frames0) / window:.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
