#!/usr/bin/env python3
"""Window memory and start-up time: corvane against a bare WebKitGTK window
loading the same embedded page, in one run under one Xvfb display.

Usage: bench/window_memory/run.py [build folder]   (default: build)
Memory is the summed PSS of the program and every process it started (the web
and network processes); time is from start to the page's load event (corvane:
its first "[DB] Found" line, which the page's start-up load of users prints)."""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 3
RUNS = 3


def descendants(pid):
    found, frontier = [pid], [pid]
    while frontier:
        parent = frontier.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        found += children
        frontier += children
    return found


def pss_kib(pid):
    total = 0
    for process in descendants(pid):
        try:
            with open(f"/proc/{process}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(argv, marker, env):
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        buffered = b""
        while marker not in buffered:
            ready, _, _ = select.select([child.stdout], [], [], 60)
            if not ready:
                raise RuntimeError(f"{argv[0]} never reached its load event")
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError(f"{argv[0]} ended early")
            buffered += chunk
        loaded_ms = (time.monotonic() - start) * 1000
        time.sleep(SETTLE_SECONDS)
        return loaded_ms, pss_kib(child.pid)
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    corvane = os.path.abspath(os.path.join(build, "bin", "corvane"))
    bare = os.path.abspath(os.path.join(build, "bin", "bare_window"))
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    home = tempfile.mkdtemp(prefix="corvane-bench-")
    env = dict(os.environ, DISPLAY=display, HOME=home, APPDATA=os.path.join(home, "roaming"),
               LOCALAPPDATA=os.path.join(home, "local"))
    try:
        results = {"corvane": [], "bare window": []}
        for _ in range(RUNS):
            results["corvane"].append(measure([corvane], b"[DB] Found", env))
            results["bare window"].append(measure([bare], b"loaded", env))
        medians = {}
        for name, runs in results.items():
            times = sorted(r[0] for r in runs)
            memory = sorted(r[1] for r in runs)
            medians[name] = (times[len(times) // 2], memory[len(memory) // 2])
            print(f"{name:12s} load {medians[name][0]:7.0f} ms   PSS {medians[name][1] / 1024:7.1f} MiB   (median of {RUNS})")
        print(f"ratio corvane / bare window: PSS {medians['corvane'][1] / medians['bare window'][1]:.2f}x "
              f"(goal <= 1.15x), load time {medians['corvane'][0] / medians['bare window'][0]:.2f}x")
    finally:
        xvfb.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
