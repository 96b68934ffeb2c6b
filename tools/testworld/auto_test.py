#!/usr/bin/env python3
"""Automatic selection end to end in a test world.

The service's plan names three candidates: one whose port is closed, one that
accepts connections and never forwards a byte, and a working shadowsocks
node. "auto" must connect to the working one, show each candidate's check on
the way, and carry a program's traffic. A second connect on the same network
tries the last winner first. Then the plan gains a second working node, the
winner's node is killed, and auto must notice the loss and select the other
working node, ranking the lost one last. Last, a plan that runs out while
connected makes auto select again.

Prints the connect times (the bench in bench/ measures them properly).
Exits 77 (skipped) when not root or without `ip netns`. Every wait is bounded.
"""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lifecycle_test import (Session, check, in_client, run_in_world, sign_in, status_is, tunnel,  # noqa: E402
                            whoami)

SELECT_WAIT = 60.0


def control(world, path, body=None):
    """A call of the service double's test control surface; its JSON answer,
    or None."""
    args = ["curl", "-sS", "--max-time", "8", "--cacert", world["ca_file"],
            "-H", "X-Test-Control: " + world["api"]["control_token"]]
    if body is not None:
        args += ["-X", "POST", "-H", "Content-Type: application/json", "--data", json.dumps(body)]
    r = in_client(world, args + [world["api"]["control"] + path])
    try:
        return json.loads(r.stdout) if r.returncode == 0 else None
    except ValueError:
        return None


def set_nodes(world, node_lines):
    answer = control(world, "nodes", {"nodes": node_lines})
    return answer is not None and "nodes" in answer


def auto_events(world):
    """The automatic-attempt events the service has received."""
    return (control(world, "diagnostics") or {}).get("auto_events", [])


def progress(v):
    return tunnel(v).get("progress") or {}


def connect_auto(s, label):
    """Connects and gives (the connected View, the Views seen, seconds)."""
    mark = s.mark()
    began = time.monotonic()
    answer = s.call("connect")
    check("result" in answer, "%s: connect answers a View (%s)" % (label, json.dumps(answer)[:200]))
    v = s.wait_view(status_is("connected"), timeout=SELECT_WAIT, since=mark)
    took = time.monotonic() - began
    with s.cond:
        seen = in_order(s.views[mark:])
    check(v is not None, "%s: connected within %.0f s (last tunnel: %s)"
          % (label, SELECT_WAIT, json.dumps(tunnel(s.latest()))[:400]))
    return v, seen, took


def in_order(views):
    """The Views without the ones pushed late by a slower thread (a revision
    lower than one already seen), as a page would apply them."""
    out, top = [], -1
    for v in views:
        if v.get("revision", 0) >= top:
            top = v.get("revision", 0)
            out.append(v)
    return out


def last_checks(seen):
    """Each candidate's last check shown while connecting, and the order of the
    first candidate list shown."""
    checks, order = {}, []
    for v in seen:
        for c in progress(v).get("candidates", []):
            checks[c["id"]] = c["check"]
        if not order and progress(v).get("candidates"):
            order = [c["id"] for c in progress(v)["candidates"]]
    return checks, order


def client_args(world):
    """qorvsctl's options for the world's probe host."""
    return ["--probe-hosts", ",".join(world["auto"]["probe_hosts"])]


def selection(world, workdir):
    auto = world["auto"]
    if not check(set_nodes(world, [auto["dead"], auto["blackhole"], auto["node_args"]["ss-1"]]),
                 "the plan names a dead, a silent and a working node"):
        return 1
    with Session(world, os.path.join(workdir, "client"), client_args(world)) as s:
        if not sign_in(s, world):
            return 1
        check("result" in s.call("setDiagnostics", {"enabled": True}), "diagnostics switched on")
        check("result" in s.call("selectLocation", {"id": "auto"}), "selectLocation auto")
        return steps(world, s)


def steps(world, s):
    auto = world["auto"]
    node_lines = auto["node_args"]
    names = {i: n["name"] for i, n in world["nodes"].items()}

    # First connect: the dead and the silent node lose, the working one wins.
    v, seen, first = connect_auto(s, "first auto connect")
    if v is None:
        return 1
    check(tunnel(v).get("locationName") == names["ss-1"] and tunnel(v).get("auto") is True,
          "auto chose the working node (%s)" % json.dumps(tunnel(v))[:300])
    checks, order = last_checks(seen)
    check(sorted(order) == ["blackhole-1", "dead-1", "ss-1"], "the progress listed the three candidates: %s" % order)
    check(checks.get("dead-1") in ("failed", "stopped") and checks.get("blackhole-1") in ("failed", "stopped"),
          "the dead and the silent node did not pass: %s" % checks)
    stages = [tunnel(x).get("stage") for x in seen if tunnel(x).get("status") == "connecting"]
    check("race" in stages and "verify" in stages, "the stages race and verify were shown: %s" % stages)
    peer = whoami(world)
    check(peer == world["origin"]["peer_tunnelled"], "a program's traffic goes through the node (%s)" % peer)

    # Second connect on the same network: the last winner goes first.
    mark = s.mark()
    s.call("disconnect")
    s.wait_view(status_is("disconnected"), since=mark)
    v, seen, second = connect_auto(s, "second auto connect")
    if v is None:
        return 1
    _, order = last_checks(seen)
    check(order[:1] == ["ss-1"], "the last winner races first: %s" % order)
    print("connect times: first %.2f s, second %.2f s" % (first, second), flush=True)

    # The plan gains a second working node; the winner's node dies.
    check(set_nodes(world, [auto["dead"], node_lines["ss-1"], node_lines["trojan-1"]]),
          "the plan now names a second working node")
    mark = s.mark()
    s.call("disconnect")
    s.wait_view(status_is("disconnected"), since=mark)
    v, seen, _ = connect_auto(s, "connect with the refreshed plan")
    if v is None:
        return 1
    ss_pid = world["pids"].get("ss-server")
    if check(ss_pid is not None, "the world names the shadowsocks server's process"):
        mark = s.mark()
        os.kill(ss_pid, signal.SIGKILL)
        # Traffic makes the health checks look; bounded in count and time.
        deadline = time.monotonic() + 90
        found = None
        while found is None and time.monotonic() < deadline:
            in_client(world, ["curl", "-sS", "--max-time", "3", "-o", "/dev/null", world["origin"]["http_whoami"]])
            found = s.wait_view(lambda x: status_is("connected")(x) and tunnel(x).get("locationName")
                                == names["trojan-1"], timeout=2, since=mark)
        check(found is not None, "after the node died auto re-selected the other working node (last: %s)"
              % json.dumps(tunnel(s.latest()))[:300])
        with s.cond:
            after = in_order(s.views[mark:])
        orders = []
        for x in after:
            o = [c["id"] for c in progress(x).get("candidates", [])]
            if o and (not orders or orders[-1] != o):
                orders.append(o)
        # The attempt that chose the other node ranked the lost one last.
        check(any(o[-1:] == ["ss-1"] and "trojan-1" in o for o in orders),
              "the lost node raced last: %s" % orders)

    # A plan that runs out while connected: auto selects again, showing
    # "auto_reselect" on the way, and connects with the next plan.
    if check(control(world, "plan", {"valid_seconds": 12}) is not None, "the service now gives plans of 12 s"):
        mark = s.mark()
        s.call("disconnect")
        s.wait_view(status_is("disconnected"), since=mark)
        # The held plan connects at once; its refresh brings the short one.
        v, _, _ = connect_auto(s, "connect while plans are short")
        if v is not None:
            mark = s.mark()
            lost = s.wait_view(lambda x: tunnel(x).get("stage") == "reconnecting"
                               and tunnel(x).get("error") == "auto_reselect", timeout=60, since=mark)
            check(lost is not None, "the plan ran out and auto selected again (last: %s)"
                  % json.dumps(tunnel(s.latest()))[:300])
            check(control(world, "plan", {"valid_seconds": 3600}) is not None, "the service gives long plans again")
            with s.cond:
                after_lost = next((i + 1 for i in range(mark, len(s.views)) if s.views[i] is lost), len(s.views))
            back = s.wait_view(status_is("connected"), timeout=SELECT_WAIT, since=after_lost)
            check(back is not None and tunnel(back).get("auto") is True,
                  "auto connected again with a new plan (last: %s)" % json.dumps(tunnel(s.latest()))[:300])

    # Diagnostics reached the service.
    events = auto_events(world)
    check(any(e.get("outcome") == "verified" for e in events),
          "the service received verified automatic attempts (%d events)" % len(events))

    mark = s.mark()
    s.call("disconnect")
    s.wait_view(status_is("disconnected"), since=mark)
    return None


def main():
    return run_in_world("qa", selection)


if __name__ == "__main__":
    sys.exit(main())
