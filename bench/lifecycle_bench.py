#!/usr/bin/env python3
"""Times of the tunnel's lifecycle in the namespaced test world.

  connect -> connected   from the "connect" command to the first View with
                         status "connected" (the node is a veth away)
  killed core -> connected   from SIGKILL of the core process to the first
                         View with status "connected" again (no command)

Each figure is printed as median and range over the runs, beside the goal.
Needs root; run after a build (QORV_BUILD_DIR, default build/release):

  sudo QORV_BUILD_DIR=build/release python3 bench/lifecycle_bench.py [--runs N] [--location ss-1]
"""

import argparse
import json
import os
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "testworld"))
os.environ.setdefault("QORV_BUILD_DIR", os.path.join(HERE, "..", "build", "release"))

import lifecycle_test as lt  # noqa: E402  (the world's session driver)


def figure(name, samples, goal_ms):
    ms = [x * 1000 for x in samples]
    if not ms:
        print("%-26s no samples" % name)
        return
    print("%-26s median %7.1f ms  (min %.1f, max %.1f, %d runs)  goal <= %d ms"
          % (name, statistics.median(ms), min(ms), max(ms), len(ms), goal_ms))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--location", default="")
    a = p.parse_args()
    if os.geteuid() != 0:
        print("needs root")
        return 1
    lt.QORVSCTL = os.path.join(os.environ["QORV_BUILD_DIR"], "tools", "qorvsctl")
    prefix = "qb" + os.urandom(3).hex()
    workdir = tempfile.mkdtemp(prefix="qorv-lifecycle-bench-")
    world_cmd = [os.path.join(HERE, "..", "tools", "testworld", "world")]
    s = None
    try:
        if lt.sh(world_cmd + ["up", "--dir", workdir, "--prefix", prefix], timeout=90).returncode != 0:
            print("world up failed")
            return 1
        world = json.load(open(os.path.join(workdir, "world.json")))
        location = a.location or world["locations"]["shadowsocks"]
        s = lt.Session(world, os.path.join(workdir, "client"))
        s.call("passwordLogin", {"email": world["account"]["email"], "password": world["account"]["password"]})
        s.call("acceptDisclosure")
        v = s.wait_view(lambda v: v.get("subscriptions") and not v.get("loading"))
        if not v.get("subscriptionId"):
            s.call("selectSubscription", {"id": v["subscriptions"][0]["id"]})
        s.wait_view(lambda v: any(l.get("id") == location for l in v.get("locations", [])))
        s.call("selectLocation", {"id": location})

        connects, recoveries = [], []
        for i in range(a.runs + 1):
            mark = s.mark()
            t0 = time.monotonic()
            s.call("connect")
            if s.wait_view(lt.status_is("connected"), since=mark) is None:
                print("run %d did not connect" % i)
                break
            if i > 0:  # the first run also fetches and caches the configuration
                connects.append(time.monotonic() - t0)
            s.call("disconnect")
        mark = s.mark()
        s.call("connect")
        s.wait_view(lt.status_is("connected"), since=mark)
        for i in range(a.runs):
            pids = lt.core_pids(s)
            if len(pids) != 1:
                print("expected one core, found %s" % pids)
                break
            mark = s.mark()
            t0 = time.monotonic()
            os.kill(pids[0], signal.SIGKILL)
            # The first View after the loss that shows the tunnel up again.
            lost = s.wait_view(lambda v: lt.tunnel(v).get("status") == "connecting", since=mark)
            if lost is None or s.wait_view(lt.status_is("connected"), since=s.views.index(lost)) is None:
                print("run %d did not recover" % i)
                break
            recoveries.append(time.monotonic() - t0)
        figure("connect -> connected", connects, 300)
        figure("killed core -> connected", recoveries, 1000)
    finally:
        if s is not None:
            s.close(timeout=10)
        lt.sh(world_cmd + ["down", "--dir", workdir, "--prefix", prefix], timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
