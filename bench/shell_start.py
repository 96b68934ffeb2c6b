#!/usr/bin/env python3
"""Start-up time and memory of the window program (run by hand, not in CI).

Starts `qorvsvpn` in GUI mode several times on a private virtual display
(src/shell/testing/with_display.sh), each time with a fresh data directory,
and measures:
  - the time from starting the process to the first View on screen in the
    real WebKitGTK window (the page reports it through the host's milestone
    hook, printed only when QORV_PAGE_MARKS is set);
  - the proportional set size (PSS, /proc/<pid>/smaps_rollup) of the program
    and every process below it (the WebKit web and network processes), one
    second after that first View.
Prints every run and the medians, and whether the goals (1.5 s, 250 MB) hold.

Usage: bench/shell_start.py PATH/TO/qorvsvpn [--runs N] [--settle S]
The service's address in that build should lead nowhere (a closed loopback
port), so no run waits on the network; a build for it:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON \\
        -DQORV_API_BASE=https://127.0.0.1:9/v1/mobile/ -DQORV_API_DIRECT=https://127.0.0.1:9/v1/mobile/
"""
import argparse
import os
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

GOAL_SECONDS = 1.5
GOAL_MB = 250.0
HERE = os.path.dirname(os.path.abspath(__file__))
WITH_DISPLAY = os.path.join(HERE, "..", "src", "shell", "testing", "with_display.sh")


def children_of(root):
    """Every process below root (any depth), found through their parents."""
    parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold spaces and brackets: the fields start after the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        parent[int(entry)] = int(fields[1])
    found, frontier = [], [root]
    while frontier:
        p = frontier.pop()
        kids = [c for c, pp in parent.items() if pp == p]
        found += kids
        frontier += kids
    return found


TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def stop(proc):
    proc.send_signal(signal.SIGTERM)  # the program's polite end, as the tray's quit
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def one_run(exe, settle, timeout):
    data = tempfile.mkdtemp(prefix="qorv-bench-data.")
    env = dict(os.environ, QORVS_DATA_DIR=data, QORV_PAGE_MARKS="1")
    try:
        t0 = time.monotonic()
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True)
        sel = selectors.DefaultSelector()
        sel.register(proc.stderr, selectors.EVENT_READ)
        buf, seen, cpu, cpu_parts = b"", None, 0.0, []
        deadline = t0 + timeout
        while seen is None and time.monotonic() < deadline and proc.poll() is None:
            if not sel.select(timeout=0.05):
                continue
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            if b"qorv-mark first-view" in buf:
                seen = time.monotonic() - t0
                # Processor time up to the first View: the figure a busy machine does not inflate.
                cpu_parts = [(comm(p), cpu_seconds(p)) for p in [proc.pid] + children_of(proc.pid)]
                cpu = sum(c for _, c in cpu_parts)
        if seen is None:
            tail = buf.decode(errors="replace")[-800:]
            if proc.poll() is None:
                stop(proc)
            raise RuntimeError(f"no first View within {timeout} s (exit {proc.returncode}); stderr:\n{tail}")
        # Keep draining stderr while memory settles, so the program never blocks on it.
        until = time.monotonic() + settle
        while time.monotonic() < until:
            if sel.select(timeout=0.05):
                if not os.read(proc.stderr.fileno(), 65536):
                    break
        pids = [proc.pid] + children_of(proc.pid)
        parts = [(comm(p), pss_kb(p)) for p in pids]
        stop(proc)
        sel.close()
        return seen, cpu, cpu_parts, parts
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds after the first View before measuring memory")
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)

    if "QORV_SCRATCH" not in os.environ:
        # Not yet on the private display: run again inside it.
        os.execvp("bash", ["bash", WITH_DISPLAY, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    if os.environ.get("QORV_NO_DISPLAY"):
        sys.exit("no display: " + os.environ["QORV_NO_DISPLAY"])

    times, cpus, totals = [], [], []
    for i in range(args.runs):
        seconds, cpu, cpu_parts, parts = one_run(exe, args.settle, args.timeout)
        total_mb = sum(kb for _, kb in parts) / 1024.0
        times.append(seconds)
        cpus.append(cpu)
        totals.append(total_mb)
        detail = ", ".join(f"{name} {kb / 1024.0:.1f}" for name, kb in parts)
        cpu_detail = ", ".join(f"{name} {c * 1000:.0f}" for name, c in cpu_parts)
        print(f"run {i + 1}: first View {seconds * 1000:.0f} ms (processor {cpu * 1000:.0f} ms: {cpu_detail}); "
              f"PSS {total_mb:.1f} MB ({detail})", flush=True)

    t, m = statistics.median(times), statistics.median(totals)
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = float("nan")
    print(f"load average while measuring: {load:.1f} on {os.cpu_count()} processors; "
          f"processor time to the first View, median: {statistics.median(cpus) * 1000:.0f} ms")
    print(f"median of {args.runs}: first View {t * 1000:.0f} ms (goal < {GOAL_SECONDS * 1000:.0f} ms: "
          f"{'met' if t < GOAL_SECONDS else 'MISSED'}); PSS {m:.1f} MB (goal < {GOAL_MB:.0f} MB: "
          f"{'met' if m < GOAL_MB else 'MISSED'})")
    sys.exit(0 if t < GOAL_SECONDS and m < GOAL_MB else 1)


if __name__ == "__main__":
    main()
