#!/usr/bin/env python3
"""Start-up to the first painted frame: lumorel-shell on an app package against a bare WebKitGTK
program opening the same page, alternated in one run so both meet the same machine load. Each
program prints the CLOCK_MONOTONIC time of its first painted frame after the page loaded; the
launch time is taken on the same clock just before the process starts. Meanwhile the resident
memory of the program and every process below it (WebKit's web and network processes) is summed
every few milliseconds; the largest sum before the program exits at its first frame is its tree's
peak."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def tree_rss_kb(root):
    """The resident memory of `root` and all its descendants, in KiB (0 for those gone meanwhile)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, todo = 0, [root]
    page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * page_kb
        except OSError:
            pass
    return total


def first_paint_ms(command, env):
    """(milliseconds from launch to the first painted frame, peak KiB of the process tree)"""
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = 0
    while process.poll() is None:
        peak = max(peak, tree_rss_kb(process.pid))
        time.sleep(0.005)
    stdout, stderr = process.communicate(timeout=120)
    for line in stdout.splitlines():
        if line.startswith("first-paint-monotonic-us "):
            return int(line.split()[1]) / 1000.0 - start * 1000.0, peak
    sys.stderr.write(stderr[-2000:])
    raise SystemExit(f"no first-paint line from {command[0]} (exit {process.returncode})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    page = "file://" + os.path.abspath(os.path.join(args.app, "public", "index.html"))
    shell_times, bare_times, shell_rss, bare_rss = [], [], [], []
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, LUMOREL_REPORT_FIRST_PAINT="exit")
        # One warm-up each, so neither pays alone for cold font and shader caches.
        first_paint_ms([args.bare, page], env)
        first_paint_ms([args.shell, "--app", args.app, "--container", os.path.join(work, "c")], env)
        for i in range(args.runs):
            ms, kb = first_paint_ms([args.bare, page], env)
            bare_times.append(ms)
            bare_rss.append(kb)
            ms, kb = first_paint_ms([args.shell, "--app", args.app, "--container", os.path.join(work, f"c{i}")], env)
            shell_times.append(ms)
            shell_rss.append(kb)
    shell_median = statistics.median(shell_times)
    bare_median = statistics.median(bare_times)
    print(f"runs: {args.runs}")
    print("bare WebKitGTK  ms: " + " ".join(f"{t:.0f}" for t in bare_times) + f"  median {bare_median:.0f}")
    print("lumorel-shell   ms: " + " ".join(f"{t:.0f}" for t in shell_times) + f"  median {shell_median:.0f}")
    print(f"ratio shell / bare (medians): {shell_median / bare_median:.2f}")
    shell_mb = statistics.median(shell_rss) / 1024
    bare_mb = statistics.median(bare_rss) / 1024
    print("process tree peak resident memory to the first frame, MB: bare " +
          " ".join(f"{kb / 1024:.0f}" for kb in bare_rss) + f"  median {bare_mb:.0f}; shell " +
          " ".join(f"{kb / 1024:.0f}" for kb in shell_rss) + f"  median {shell_mb:.0f}")
    print(f"ratio shell / bare (medians): {shell_mb / bare_mb:.2f}")


if __name__ == "__main__":
    main()
