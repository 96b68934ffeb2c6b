#!/usr/bin/env python3
"""Throughput through the tunnel with the kill switch on and off (goal: no
measurable difference), in the namespaced test world.

One client connects to the shadowsocks location; then, alternating the kill
switch off and on while staying connected, a program in the client namespace
downloads the same body from the origin through the tunnel. Runs alternate so
that a machine whose load drifts affects both sides alike; the figures are
medians with the spread.

Needs root; run after a build (QORV_BUILD_DIR, default build/release):

  sudo QORV_BUILD_DIR=build/release python3 bench/killswitch_throughput.py [--runs N] [--mib M]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "testworld"))
os.environ.setdefault("QORV_BUILD_DIR", os.path.join(HERE, "..", "build", "release"))

import lifecycle_test as lt  # noqa: E402


def download(world, size):
    """MB/s of one download through the tunnel, as curl measured it."""
    r = lt.in_client(world, ["curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-w", "%{speed_download}",
                             world["origin"]["bytes"] + str(size)], timeout=130)
    if r.returncode != 0:
        return None
    return float(r.stdout.strip()) / 1e6


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--mib", type=int, default=64)
    a = p.parse_args()
    if os.geteuid() != 0:
        print("needs root")
        return 1
    lt.QORVSCTL = os.path.join(os.environ["QORV_BUILD_DIR"], "tools", "qorvsctl")
    prefix = "qt" + os.urandom(3).hex()
    workdir = tempfile.mkdtemp(prefix="qorv-ks-bench-")
    world_cmd = [os.path.join(HERE, "..", "tools", "testworld", "world")]
    figures = {False: [], True: []}
    try:
        if lt.sh(world_cmd + ["up", "--dir", workdir, "--prefix", prefix], timeout=90).returncode != 0:
            print("world up failed")
            return 1
        world = json.load(open(os.path.join(workdir, "world.json")))
        with lt.Session(world, os.path.join(workdir, "client")) as s:
            if not lt.sign_in(s, world):
                return 1
            s.call("selectLocation", {"id": world["locations"]["shadowsocks"]})
            mark = s.mark()
            s.call("connect")
            if s.wait_view(lt.status_is("connected"), since=mark) is None:
                print("did not connect")
                return 1
            download(world, 1 << 20)  # warm up the path
            for _ in range(a.runs):
                for on in (False, True):
                    v = s.call("setKillSwitch", {"enabled": on}).get("result", {})
                    if (v.get("firewall") == "block") != on:
                        print("kill switch %s: firewall %r" % ("on" if on else "off", v.get("firewall")))
                        return 1
                    speed = download(world, a.mib << 20)
                    if speed is not None:
                        figures[on].append(speed)
    finally:
        lt.sh(world_cmd + ["down", "--dir", workdir, "--prefix", prefix], timeout=60)
    print("download of %d MiB through the shadowsocks tunnel, %s build" % (a.mib, os.environ["QORV_BUILD_DIR"]))
    for on in (False, True):
        xs = figures[on]
        if xs:
            print("kill switch %-4s median %7.1f MB/s  (min %.1f, max %.1f, %d runs)"
                  % ("on" if on else "off", statistics.median(xs), min(xs), max(xs), len(xs)))
    if figures[False] and figures[True]:
        off, on = statistics.median(figures[False]), statistics.median(figures[True])
        print("difference of the medians: %+.1f %%" % (100.0 * (on - off) / off))
    return 0


if __name__ == "__main__":
    sys.exit(main())
