#!/usr/bin/env python3
"""Automatic selection in the namespaced test world: how long "connect" takes
with location auto and three candidates of which only one works (one port is
closed, one accepts and never forwards), on a fresh client and again on the
same network (where the last winner races first), and the probe traffic each
attempt costs (from the attempt's diagnostics event as the service got it).

Needs root; run after a build (QORV_BUILD_DIR, default build/release):

  sudo QORV_BUILD_DIR=build/release python3 bench/auto_bench.py [--runs N]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "testworld"))
os.environ.setdefault("QORV_BUILD_DIR", os.path.join(HERE, "..", "build", "release"))

import auto_test as at  # noqa: E402
import lifecycle_test as lt  # noqa: E402


def figure(name, samples, unit, scale):
    if not samples:
        print("%-34s no samples" % name)
        return
    xs = [x * scale for x in samples]
    print("%-34s median %9.1f %s  (min %.1f, max %.1f, %d runs)"
          % (name, statistics.median(xs), unit, min(xs), max(xs), len(xs)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    if os.geteuid() != 0:
        print("needs root")
        return 1
    lt.QORVSCTL = os.path.join(os.environ["QORV_BUILD_DIR"], "tools", "qorvsctl")
    prefix = "qc" + os.urandom(3).hex()
    workdir = tempfile.mkdtemp(prefix="qorv-auto-bench-")
    world_cmd = [os.path.join(HERE, "..", "tools", "testworld", "world")]
    firsts, seconds, traffic_first, traffic_second = [], [], [], []
    try:
        if lt.sh(world_cmd + ["up", "--dir", workdir, "--prefix", prefix], timeout=90).returncode != 0:
            print("world up failed")
            return 1
        world = json.load(open(os.path.join(workdir, "world.json")))
        auto = world["auto"]
        at.set_nodes(world, [auto["dead"], auto["blackhole"], auto["node_args"]["ss-1"]])
        for run in range(a.runs):
            # A fresh client each run: nothing remembered, no plan held.
            with lt.Session(world, os.path.join(workdir, "client-%d" % run), at.client_args(world)) as s:
                if not lt.sign_in(s, world):
                    continue
                s.call("setDiagnostics", {"enabled": True})
                s.call("selectLocation", {"id": "auto"})
                for label, into, traffic in (("first", firsts, traffic_first), ("second", seconds, traffic_second)):
                    before = {e["event_id"] for e in at.auto_events(world)}
                    mark = s.mark()
                    began = time.monotonic()
                    s.call("connect")
                    if s.wait_view(lt.status_is("connected"), timeout=60, since=mark) is None:
                        print("run %d: %s connect did not finish" % (run, label))
                        continue
                    into.append(time.monotonic() - began)
                    mark = s.mark()
                    s.call("disconnect")
                    s.wait_view(lt.status_is("disconnected"), since=mark)
                    # The event is uploaded after the attempt; give it a moment.
                    for _ in range(20):
                        new = [e for e in at.auto_events(world) if e["event_id"] not in before]
                        if new:
                            traffic.append(new[-1].get("probe_traffic_bytes", 0))
                            break
                        time.sleep(0.25)
    finally:
        lt.sh(world_cmd + ["down", "--dir", workdir, "--prefix", prefix], timeout=60)
    figure("connect -> connected, fresh client", firsts, "ms", 1000)
    figure("connect -> connected, same network", seconds, "ms", 1000)
    figure("probe traffic, fresh client", traffic_first, "kB", 1 / 1000)
    figure("probe traffic, same network", traffic_second, "kB", 1 / 1000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
