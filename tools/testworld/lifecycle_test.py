#!/usr/bin/env python3
"""The tunnel's lifecycle end to end, driven as a user would drive it.

Brings up a test world (tools/testworld) with a unique prefix, runs
`qorvsctl session --watch` inside its client namespace and types commands:
sign in, accept the disclosure, pick a location, connect. Then checks what a
user and the network see: the View's stages and statuses, the origin seeing
the node's address rather than the client's, the adapter's counters and the
View's traffic, a killed core noticed and replaced without a command, a
location change while connected, every protocol once, pause, logout, and a
shut-down that leaves no core, adapter or policy rule behind.

Exits 77 (skipped) when not root or without `ip netns`. Every wait is bounded.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session as session_driver  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QORV_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "asan"))
QORVSCTL = os.path.join(BUILD, "tools", "qorvsctl")
WAIT = 30.0  # seconds any single expectation may take

failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def sh(args, timeout=15, check_rc=False):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check_rc and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stderr.strip()))
    return r


class Session(session_driver.Session):
    """The shared session driver on this build's qorvsctl, closed at the end of
    a with block and showing its stderr when a check failed."""

    def __init__(self, world, data_dir, extra=()):
        super().__init__(world, data_dir, QORVSCTL, extra=extra)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """Ends a session the body left running, and shows its stderr when a check failed."""
        if self.proc.poll() is None:
            self.close(timeout=10)
        if failures:
            sys.stdout.write("qorvsctl stderr:\n" + "".join(self.err[-40:]))
        return False


def tunnel(v):
    return v.get("tunnel", {})


def status_is(s):
    return lambda v: tunnel(v).get("status") == s


def core_pids(session):
    """The core processes that are children of the session's qorvsctl."""
    r = sh(["pgrep", "-f", "--", "--qorvs-core"])
    pids = [int(p) for p in r.stdout.split()]
    out = []
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                ppid = int([l for l in f if l.startswith("PPid:")][0].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        # qorvsctl runs under `ip netns exec`, which execs it: its pid is ours.
        if ppid == session.proc.pid:
            out.append(pid)
    return out


def in_client(world, args, timeout=15):
    return sh(["ip", "netns", "exec", world["namespaces"]["client"]] + args, timeout=timeout)


def whoami(world):
    r = in_client(world, ["curl", "-sS", "--max-time", "8", world["origin"]["http_whoami"]])
    return r.stdout.strip() if r.returncode == 0 else "curl failed: " + r.stderr.strip()


def connect_and_check(s, world, location, label):
    mark = s.mark()
    answer = s.call("selectLocation", {"id": location})
    check("result" in answer, "%s: selectLocation answers a View" % label)
    if tunnel(s.latest()).get("status") not in ("connected", "connecting"):
        answer = s.call("connect")
        check(tunnel(answer.get("result", {})).get("status") == "connecting",
              "%s: connect answers status connecting (%s)" % (label, json.dumps(answer)[:200]))
    v = s.wait_view(lambda v: status_is("connected")(v) and tunnel(v).get("locationName")
                    == world["nodes"][location]["name"], since=mark)
    if not check(v is not None, "%s: connected (last tunnel: %s)" % (label, json.dumps(tunnel(s.latest())))):
        return False
    peer = whoami(world)
    check(peer == world["origin"]["peer_tunnelled"],
          "%s: the origin sees the node's side (%s), not the client (%s): got %s"
          % (label, world["origin"]["peer_tunnelled"], world["origin"]["peer_direct"], peer))
    return True


def run_in_world(prefix_stem, body):
    """Brings up a test world with a unique prefix, runs body(world, workdir)
    and tears the world down; the process's exit code. body returns a code
    to end early with, or None. Skips (77) when not root or without ip netns."""
    if os.geteuid() != 0:
        print("SKIPPED: needs root (network namespaces, the adapter)")
        return 77
    if shutil.which("ip") is None or sh(["ip", "netns", "list"]).returncode != 0:
        print("SKIPPED: ip netns is not available")
        return 77
    if not os.access(QORVSCTL, os.X_OK):
        print("FAIL: %s is not built" % QORVSCTL)
        return 1

    prefix = prefix_stem + os.urandom(3).hex()
    workdir = tempfile.mkdtemp(prefix="qorv-%s-" % prefix_stem)
    world_cmd = [os.path.join(HERE, "world")]
    try:
        up = sh(world_cmd + ["up", "--dir", workdir, "--prefix", prefix], timeout=90)
        if up.returncode != 0:
            print("FAIL: world up: " + up.stdout + up.stderr)
            return 1
        with open(os.path.join(workdir, "world.json")) as f:
            world = json.load(f)
        world["nodes"] = {n["id"]: n for n in world["nodes"].values()} if isinstance(world["nodes"], dict) \
            else {n["id"]: n for n in world["nodes"]}
        rc = body(world, workdir)
        if rc is not None:
            return rc
    finally:
        sh(world_cmd + ["down", "--dir", workdir, "--prefix", prefix], timeout=60)
        shutil.rmtree(workdir, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def sign_in(s, world):
    """Signs in with the world's account, accepts the disclosure and waits for
    a selected subscription; False when the account did not load."""
    login = s.call("passwordLogin", {"email": world["account"]["email"], "password": world["account"]["password"]})
    check(login.get("result", {}).get("signedIn") is True, "passwordLogin answers a signed-in View")
    check("result" in s.call("acceptDisclosure"), "acceptDisclosure")
    v = s.wait_view(lambda v: v.get("subscriptions") and not v.get("loading"))
    if not check(v is not None, "the account's subscriptions load"):
        return False
    if not v.get("subscriptionId"):
        s.call("selectSubscription", {"id": v["subscriptions"][0]["id"]})
    return True


def lifecycle(world, workdir):
    check(whoami(world) == world["origin"]["peer_direct"], "before connecting the origin sees the client")
    with Session(world, os.path.join(workdir, "client")) as s:
        if not sign_in(s, world):
            return 1
        s.wait_view(lambda v: any(l.get("id") == world["locations"]["shadowsocks"] for l in v.get("locations", [])))

        # Connect to shadowsocks, watching the stages on the way.
        mark = s.mark()
        if not connect_and_check(s, world, world["locations"]["shadowsocks"], "shadowsocks"):
            return 1
        stages = [tunnel(x).get("stage") for x in s.views[mark:] if tunnel(x).get("status") == "connecting"]
        check("prepare" in stages and "start" in stages, "connecting showed the stages prepare and start: %s" % stages)
        check(tunnel(s.latest()).get("transport", "") != "", "the connected View names its transport")

        # Traffic: the adapter's counters and the View's live figures move.
        link = in_client(world, ["cat", "/sys/class/net/Qorv/statistics/rx_bytes"])
        check(link.returncode == 0, "the adapter Qorv exists in the client namespace")
        in_client(world, ["curl", "-sS", "--max-time", "10", "-o", "/dev/null", world["origin"]["bytes"] + "300000"])
        v = s.wait_view(lambda v: tunnel(v).get("rxBytes", 0) >= 300000)
        check(v is not None, "the View's received bytes grew past a 300 kB download")

        # The core dies: noticed at once, reconnected without a command.
        pids = core_pids(s)
        if check(len(pids) == 1, "one core process runs (%s)" % pids):
            mark = s.mark()
            os.kill(pids[0], signal.SIGKILL)
            v = s.wait_view(lambda v: tunnel(v).get("status") == "connecting"
                            and tunnel(v).get("stage") == "reconnecting"
                            and tunnel(v).get("error") == "core_stopped", since=mark)
            check(v is not None, "a killed core shows reconnecting with core_stopped")
            v = s.wait_view(status_is("connected"), since=mark + 1)
            check(v is not None, "connected again without a command")
            check(whoami(world) == world["origin"]["peer_tunnelled"], "traffic flows through the new core")
            new = core_pids(s)
            check(len(new) == 1 and new[0] != pids[0], "a new core replaced the killed one (%s)" % new)

        # Another location while connected reconnects there; every protocol once.
        for proto in ("trojan", "vless"):
            connect_and_check(s, world, world["locations"][proto], proto)

        # Pause: down with the pause in the View; cancelPause keeps it down.
        answer = s.call("pause", {"minutes": 5})
        t = tunnel(answer.get("result", {}))
        check(t.get("status") == "disconnected" and t.get("pausedUntil"), "pause disconnects and shows its end: %s" % t)
        check(not core_pids(s), "no core runs during a pause")
        t = tunnel(s.call("cancelPause").get("result", {}))
        check(t.get("status") == "disconnected" and not t.get("pausedUntil"), "cancelPause clears it: %s" % t)

        mark = s.mark()
        check(tunnel(s.call("connect").get("result", {})).get("status") == "connecting", "connect after the pause")
        check(s.wait_view(status_is("connected"), since=mark) is not None, "connected again")

        # Logout disconnects and removes the adapter, routes and rules.
        answer = s.call("logout")
        check(tunnel(answer.get("result", {})).get("status") == "disconnected", "logout answers disconnected")
        check(not core_pids(s), "logout leaves no core")
        check(in_client(world, ["ip", "link", "show", "Qorv"]).returncode != 0, "the adapter is gone")
        rules = in_client(world, ["ip", "rule", "show"]).stdout
        check("0x5156" not in rules and "suppress_prefixlength" not in rules, "the policy rules are gone:\n" + rules)
        check(whoami(world) == world["origin"]["peer_direct"], "traffic goes direct again")

        # Shut-down with a tunnel up leaves no core behind.
        mark = s.mark()
        s.call("passwordLogin", {"email": world["account"]["email"], "password": world["account"]["password"]})
        s.wait_view(lambda v: v.get("subscriptions") and not v.get("loading"), since=mark)
        mark = s.mark()
        s.call("connect")
        check(s.wait_view(status_is("connected"), since=mark) is not None, "connected before the shut-down")
        last = core_pids(s)
        rc = s.close()
        check(rc == 0, "the session ends cleanly at the end of input (rc %s)" % rc)
        check(last and not any(os.path.exists("/proc/%d" % p) for p in last), "shut-down leaves no core (%s)" % last)
        check(in_client(world, ["ip", "link", "show", "Qorv"]).returncode != 0, "shut-down leaves no adapter")
    return None


def main():
    return run_in_world("ql", lifecycle)


if __name__ == "__main__":
    sys.exit(main())
