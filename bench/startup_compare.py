#!/usr/bin/env python3
"""Start-up to the first painted frame: lumorel-shell on an app package against a bare WebKitGTK
program opening the same page, alternated in one run so both meet the same machine load. Each
program prints the CLOCK_MONOTONIC time of its first painted frame after the page loaded; the
launch time is taken on the same clock just before the process starts."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def first_paint_ms(command, env):
    start = time.monotonic()
    out = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    for line in out.stdout.splitlines():
        if line.startswith("first-paint-monotonic-us "):
            return int(line.split()[1]) / 1000.0 - start * 1000.0
    sys.stderr.write(out.stderr[-2000:])
    raise SystemExit(f"no first-paint line from {command[0]} (exit {out.returncode})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    page = "file://" + os.path.abspath(os.path.join(args.app, "public", "index.html"))
    shell_times, bare_times = [], []
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, LUMOREL_REPORT_FIRST_PAINT="exit")
        # One warm-up each, so neither pays alone for cold font and shader caches.
        first_paint_ms([args.bare, page], env)
        first_paint_ms([args.shell, "--app", args.app, "--container", os.path.join(work, "c")], env)
        for i in range(args.runs):
            bare_times.append(first_paint_ms([args.bare, page], env))
            shell_times.append(first_paint_ms([args.shell, "--app", args.app, "--container",
                                               os.path.join(work, f"c{i}")], env))
    shell_median = statistics.median(shell_times)
    bare_median = statistics.median(bare_times)
    print(f"runs: {args.runs}")
    print("bare WebKitGTK  ms: " + " ".join(f"{t:.0f}" for t in bare_times) + f"  median {bare_median:.0f}")
    print("lumorel-shell   ms: " + " ".join(f"{t:.0f}" for t in shell_times) + f"  median {shell_median:.0f}")
    print(f"ratio shell / bare (medians): {shell_median / bare_median:.2f}")


if __name__ == "__main__":
    main()
