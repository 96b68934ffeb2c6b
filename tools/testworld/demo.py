#!/usr/bin/env python3
"""The demo world: the test world as a place to use the real client.

    demo.py [--build DIR] [--prefix P] window [--screenshot PNG]
    demo.py [--build DIR] [--prefix P] serve [--port N]
    demo.py [--build DIR] [--prefix P] tour [--megabytes N]

`window` brings up a world and opens the window program (qorvsvpn) inside its
client namespace on the caller's display, with a trickle of traffic so the
home screen has live figures once connected; it prints the demo account to
sign in with. `serve` does the same with the pages served by `qorvsctl
serve-ui`, relayed to 127.0.0.1 of this machine for a browser. `tour` signs
in headless, connects to every location in turn, downloads a large file
through each and prints connect time and throughput.

Each one ends (Ctrl-C, the window closed, the tour done) by stopping what it
started, taking the world down and checking that no namespace, adapter or
process of it is left. The machine's own network is never touched: every
client runs in the world's client namespace.

Root only (network namespaces, the adapter). Exit 77 when that is missing.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
WORLD = os.path.join(HERE, "world")
SKIP = 77

sys.path.insert(0, HERE)
from session import Session  # noqa: E402
from world import _zombie  # noqa: E402


def say(text):
    print(text, flush=True)


def sh(args, timeout=15):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


class Demo:
    """One world and everything started in it, torn down exactly once."""

    def __init__(self, build, prefix):
        self.build = os.path.abspath(build)
        self.prefix = prefix
        self.work = tempfile.mkdtemp(prefix="qorv-demo-")  # 0700, an unguessable name
        self.dir = os.path.join(self.work, "world")
        self.world = None
        self.children = []  # (name, Popen), stopped in reverse order
        self.stop_event = threading.Event()
        self.torn_down = False

    def exe(self, rel):
        path = os.path.join(self.build, rel)
        if not os.access(path, os.X_OK):
            raise SystemExit("%s is not built (ninja -C %s %s)" % (path, self.build, os.path.basename(rel)))
        return path

    def up(self):
        say("Bringing up the demo world (namespaces %s-client and %s-server) ..." % (self.prefix, self.prefix))
        r = sh([WORLD, "up", "--dir", self.dir, "--prefix", self.prefix], timeout=120)
        if r.returncode != 0:
            raise SystemExit("the demo world did not come up:\n" + r.stderr.strip())
        with open(os.path.join(self.dir, "world.json")) as f:
            self.world = json.load(f)
        return self.world

    def in_client(self, args):
        return ["ip", "netns", "exec", self.world["namespaces"]["client"]] + args

    def client_env(self, extra=None):
        env = dict(os.environ)
        env.update(self.world["client"]["env"])
        env.update(extra or {})
        return env

    def service_args(self):
        return self.world["client"]["qorvsctl_args"]

    def start(self, name, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.children.append((name, p))
        return p

    def print_world(self):
        w = self.world
        say("")
        say("Demo world up. Sign in with:")
        say("  e-mail    %s" % w["account"]["email"])
        say("  password  %s" % w["account"]["password"])
        say("Locations (real servers in the server namespace):")
        for n in w["nodes"]:
            say("  %-22s %-11s %s:%s" % (n["name"], n["protocol"] + ("/ws" if n.get("network") == "ws" else ""),
                                         n["host"], n["port"]))
        say("Origin: %s (through the tunnel it sees %s, directly %s)"
            % (w["origin"]["http_whoami"], w["origin"]["peer_tunnelled"], w["origin"]["peer_direct"]))
        say("A command in the client namespace: sudo ip netns exec %s curl %s"
            % (w["namespaces"]["client"], w["origin"]["http_whoami"]))
        say("")

    def teardown(self):
        if self.torn_down:
            return True
        self.torn_down = True
        self.stop_event.set()
        for name, p in reversed(self.children):
            stop(p, program=name if name.startswith("qorvsvpn") else None)
        ok = True
        if self.world is not None:
            sh([WORLD, "down", "--dir", self.dir, "--prefix", self.prefix], timeout=90)
            ok = self.check_clean()
        shutil.rmtree(self.work, ignore_errors=True)
        return ok

    def check_clean(self):
        """What a user would look for after the demo: none of its namespaces,
        processes or adapters left on the machine."""
        left = []
        names = sh(["ip", "netns", "list"]).stdout
        for ns in self.world["namespaces"].values():
            if ns in names.split():
                left.append("namespace " + ns)
            if os.path.exists(os.path.join("/etc/netns", ns)):
                left.append("/etc/netns/" + ns)
        for name, p in self.children:
            if p.poll() is None:
                left.append("process %s (%d)" % (name, p.pid))
        for pid in self.world.get("pids", {}).values():
            if os.path.exists("/proc/%d" % pid) and not _zombie(pid):
                left.append("world process %d" % pid)
        links = sh(["ip", "-o", "link", "show"]).stdout
        for ifname in ("Qorv", self.world["interfaces"]["client_veth"], self.world["interfaces"]["server_veth"]):
            if (" %s:" % ifname) in links or (" %s@" % ifname) in links:
                left.append("interface " + ifname + " in this machine's own namespace")
        if left:
            say("NOT clean: " + ", ".join(left))
            return False
        say("Cleaned up: no namespace, adapter, rule or process of the demo is left.")
        return True

    def traffic(self, every=2.0, size=1 << 21):
        """A small download every few seconds from the client namespace, so a
        connected home screen shows live figures (through the tunnel when it
        is up, directly otherwise). Stops with the demo."""
        url = self.world["origin"]["bytes"] + str(size)

        def loop():
            while not self.stop_event.wait(every):
                try:
                    sh(self.in_client(["curl", "-s", "-o", "/dev/null", "--max-time", "5", "--limit-rate", "2M", url]),
                       timeout=10)
                except subprocess.TimeoutExpired:
                    pass

        threading.Thread(target=loop, daemon=True).start()


def descendants(root):
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [], [root]
    while frontier:
        kids = [c for c, pp in parent.items() if pp == frontier[-1]]
        frontier.pop()
        found += kids
        frontier += kids
    return found


def exe_name(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return ""


def stop(p, grace=15.0, program=None):
    """SIGTERM (the program's polite end: it disconnects and stops its core),
    then the whole process group after the grace period. With `program`, that
    program below p (under dbus-run-session, say) gets the SIGTERM first and
    its end is awaited, so no wrapper's death cuts its shut-down short."""
    if program and p.poll() is None:
        targets = [pid for pid in [p.pid] + descendants(p.pid) if exe_name(pid) == program]
        for pid in targets:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        wait_for(lambda: not any(os.path.exists("/proc/%d" % pid) and not _zombie(pid) for pid in targets), grace)
    if p.poll() is None:
        try:
            os.kill(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(p.pid, signal.SIGKILL)  # whatever it left in its group
    except (ProcessLookupError, PermissionError):
        pass
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


def wait_for(pred, seconds, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


# ------------------------------------------------------------------- window

def gui_scratch(demo):
    """Home, caches and runtime folder of the window's own: nothing of an
    installed copy (its lock, its data, its sealing key) is shared."""
    base = os.path.join(demo.work, "gui")
    env = {}
    for key, sub in (("HOME", "home"), ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(base, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[key] = path
    env["QORVS_DATA_DIR"] = os.path.join(demo.work, "client")
    env["NO_AT_BRIDGE"] = "1"
    env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
    return env


def pre_sign_in(demo, env, location):
    """What a user does first in the window, done through qorvsctl on the same
    data folder: sign in, accept the disclosure, pick a location. Connecting
    and the rest are the window's."""
    # The window's environment: the same data folder and sealing key.
    s = Session(demo.world, env["QORVS_DATA_DIR"], demo.exe("tools/qorvsctl"), env)
    try:
        acc = demo.world["account"]
        ok = s.call("passwordLogin", {"email": acc["email"], "password": acc["password"]}).get("result", {}) \
            .get("signedIn") is True
        ok = ok and "result" in s.call("acceptDisclosure")
        v = ok and s.wait_view(lambda v: any(l.get("id") == location for l in v.get("locations", [])))
        if v and not v.get("subscriptionId"):
            s.call("selectSubscription", {"id": v["subscriptions"][0]["id"]})
        ok = bool(v) and "result" in s.call("selectLocation", {"id": location})
    finally:
        rc = s.close()
    if not ok or rc != 0:
        raise SystemExit("signing in the demo account failed:\n" + "".join(s.err[-20:]))


def run_window(demo, args):
    env = demo.client_env(gui_scratch(demo))
    if args.screenshot:
        # The test build of the window with a user's script beside its pages:
        # it presses the power button and switches the language in the page.
        gui = demo.exe("src/shell/qorvsvpn_driven")
        env["QORV_PAGE_DRIVER"] = os.path.join(HERE, "window_drive.js")
        env["QORV_PAGE_REPORT"] = os.path.join(demo.work, "page-report.jsonl")
        pre_sign_in(demo, env, demo.world["locations"]["trojan"])
    else:
        gui = demo.exe("src/shell/qorvsvpn")
    demo.exe("src/core/qorvs-core")
    argv = [gui] + demo.service_args()
    if shutil.which("dbus-run-session"):
        # A bus of its own: the user's session bus does not take a root client.
        argv = ["dbus-run-session", "--"] + argv
    log = open(os.path.join(demo.work, "window.log"), "ab")
    p = demo.start(os.path.basename(gui), demo.in_client(argv), env=env, stdin=subprocess.DEVNULL, stdout=log,
                   stderr=log)
    log.close()
    demo.traffic()
    demo.print_world()
    say("The window is open on display %s. Close it or press Ctrl-C to end the demo." % env.get("DISPLAY"))
    if args.screenshot:
        return screenshot(demo, p, args.screenshot, env["QORV_PAGE_REPORT"])
    p.wait()
    say("The window closed (exit %s)." % p.returncode)
    return 0


def page_steps(path):
    steps = {}
    try:
        with open(path) as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    continue
                steps[entry.get("step")] = entry
    except OSError:
        pass
    return steps


def screenshot(demo, p, out, report):
    """Follows the page's script (bounded): the power button pressed in the
    page connects the window's tunnel, which carries the client's traffic;
    the language picked in the page changes the texts on screen. Then
    captures the display."""
    def failed(what):
        say("FAIL: " + what)
        say("page steps: " + json.dumps(page_steps(report))[:1500])
        with open(os.path.join(demo.work, "window.log"), errors="replace") as f:
            say(f.read()[-3000:])
        return 1

    steps = lambda: page_steps(report)
    if not wait_for(lambda: p.poll() is not None or "connected" in steps()
                    or any(not x.get("ok") for x in steps().values()), 90, 0.5) or "connected" not in steps():
        return failed("the page did not show the tunnel connected after its power button was pressed")
    home = steps().get("home", {})
    say("ok:   the power button pressed in the page (%s: \"%s\"); the page shows \"%s\""
        % (home.get("lang"), home.get("title"), steps()["connected"].get("title")))
    who = demo.in_client(["curl", "-s", "--max-time", "3", demo.world["origin"]["http_whoami"]])
    tunnelled = lambda: p.poll() is None and sh(who).stdout.strip() == demo.world["origin"]["peer_tunnelled"]
    if not wait_for(tunnelled, 30, 0.5):
        return failed("the window's tunnel does not carry the client's traffic")
    say("ok:   the window's tunnel carries the client's traffic: the origin sees %s"
        % demo.world["origin"]["peer_tunnelled"])
    if not wait_for(lambda: p.poll() is not None or "language" in steps(), 60, 0.5) \
            or not steps().get("language", {}).get("ok"):
        return failed("the language picked in the page did not change the texts on screen")
    lang = steps()["language"]
    say("ok:   language switched in the page: \"%s\" became \"%s\" (%s)" % (lang["before"], lang["after"], lang["lang"]))
    time.sleep(3)  # a few of the monitor's one-second updates, so the figures show
    r = sh(["/usr/bin/import", "-window", "root", out], timeout=30)
    if r.returncode != 0:
        return failed("screenshot: " + r.stderr.strip())
    say("ok:   screenshot of the connected home screen: " + out)
    return 0


# -------------------------------------------------------------------- serve

def run_serve(demo, args):
    ctl = demo.exe("tools/qorvsctl")
    demo.exe("src/core/qorvs-core")
    data = os.path.join(demo.work, "client")
    out = open(os.path.join(demo.work, "serve-ui.out"), "w+")
    p = demo.start("serve-ui", demo.in_client([ctl, "--data-dir", data] + demo.service_args()
                                              + ["serve-ui", "--port", str(args.port)]),
                   env=demo.client_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    if not wait_for(lambda: "token=" in open(out.name).read() or p.poll() is not None, 20):
        raise SystemExit("serve-ui printed no address")
    url = [line for line in open(out.name).read().split() if "token=" in line]
    if not url:
        raise SystemExit("serve-ui failed: " + open(out.name).read()[-600:])
    # The pages listen on 127.0.0.1 of the client namespace; a relay on this
    # machine's 127.0.0.1, same port (the server checks the Host header),
    # carries each browser connection into the namespace.
    inner = "EXEC:ip netns exec %s socat STDIO TCP\\:127.0.0.1\\:%d" % (demo.world["namespaces"]["client"], args.port)
    relay = demo.start("relay", ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % args.port, inner],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", args.port), timeout=1).close()
            return True
        except OSError:
            return False

    if not wait_for(lambda: relay.poll() is not None or listening(), 5) or relay.poll() is not None:
        raise SystemExit("cannot listen on 127.0.0.1:%d (%s)" % (args.port, relay.stderr.read().decode(
            errors="replace").strip()[-300:] if relay.poll() is not None else "no answer"))
    demo.traffic()
    demo.print_world()
    say("No display: the pages are served for a browser on this machine at")
    say("  " + url[0])
    say("Press Ctrl-C to end the demo.")
    p.wait()
    return 0


# --------------------------------------------------------------------- tour

def run_tour(demo, args):
    ctl = demo.exe("tools/qorvsctl")
    demo.exe("src/core/qorvs-core")
    w = demo.world
    failures = []

    def check(ok, what):
        say(("ok:   " if ok else "FAIL: ") + what)
        if not ok:
            failures.append(what)
        return ok

    def whoami():
        return sh(demo.in_client(["curl", "-s", "--max-time", "5", w["origin"]["http_whoami"]])).stdout.strip()

    # The world's probe host, which automatic selection checks nodes through.
    s = Session(w, os.path.join(demo.work, "client"), ctl, extra=["--probe-hosts", ",".join(w["auto"]["probe_hosts"])])
    demo.children.append(("qorvsctl", s.proc))
    rows = []
    try:
        acc = w["account"]
        login = s.call("passwordLogin", {"email": acc["email"], "password": acc["password"]})
        if not check(login.get("result", {}).get("signedIn") is True, "signed in as %s" % acc["email"]):
            return 1
        s.call("acceptDisclosure")
        v = s.wait_view(lambda v: v.get("subscriptions") and not v.get("loading"))
        if not check(v is not None, "the account's subscriptions load"):
            return 1
        if not v.get("subscriptionId"):
            s.call("selectSubscription", {"id": v["subscriptions"][0]["id"]})
        ids = [n["id"] for n in w["nodes"]]
        check(s.wait_view(lambda v: {l.get("id") for l in v.get("locations", [])} >= set(ids)) is not None,
              "the subscription lists every location: %s" % ", ".join(ids))

        size = args.megabytes << 20
        # Every location, then Auto: the program picks one of them itself.
        stops = w["nodes"] + [{"id": "auto", "name": "Auto", "protocol": "auto"}]
        for n in stops:
            label = "%s (%s)" % (n["name"], n["id"])
            s.call("selectLocation", {"id": n["id"]})
            mark = s.mark()
            t0 = time.monotonic()
            answer = s.call("connect")
            v = s.wait_view(lambda v: v.get("tunnel", {}).get("status") == "connected", since=mark)
            connect_s = time.monotonic() - t0
            if not check(v is not None, "%s: connected" % label):
                say("  connect answered %s; last tunnel View %s"
                    % (json.dumps(answer)[:300], json.dumps(s.latest().get("tunnel"))[:300]))
                continue
            if n["id"] == "auto":
                chosen = v["tunnel"].get("locationName")
                check(v["tunnel"].get("auto") is True and chosen in {x["name"] for x in w["nodes"]},
                      "%s: connected through automatic selection to %s" % (label, chosen))
                n = dict(n, protocol="auto: " + next((x["protocol"] for x in w["nodes"] if x["name"] == chosen), "?"))
            else:
                check(v["tunnel"].get("locationName") == n["name"], "%s: the View names the location" % label)
            check(whoami() == w["origin"]["peer_tunnelled"], "%s: the origin sees the node, not the client" % label)
            before_download = s.mark()
            r = sh(demo.in_client(["curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-w",
                                   "%{size_download} %{time_total}", w["origin"]["bytes"] + str(size)]), timeout=150)
            got, secs = (r.stdout.split() + ["0", "0"])[:2]
            if check(r.returncode == 0 and int(got) == size,
                     "%s: %d MiB downloaded through the tunnel (%s bytes) %s"
                     % (label, args.megabytes, got, r.stderr.strip())):
                rate = size / max(float(secs), 1e-6) / 1e6
                # The session's figures as the home screen shows them: a
                # download is received traffic; what is sent is its
                # acknowledgements, a small part of it.
                tv = s.wait_view(lambda v: v.get("tunnel", {}).get("rxBytes", 0) >= size, timeout=10,
                                 since=before_download)
                tn = (tv or s.latest()).get("tunnel", {})
                received, sent = tn.get("rxBytes", 0), tn.get("txBytes", 0)
                check(received >= size and sent < size // 4,
                      "%s: the View counts the download as received (%.1f MiB received, %.1f MiB sent)"
                      % (label, received / 1048576, sent / 1048576))
                rows.append((n["name"], n["protocol"], connect_s, rate, received, sent))
            mark = s.mark()
            d = s.call("disconnect")
            check(d.get("result", {}).get("tunnel", {}).get("status") == "disconnected"
                  or s.wait_view(lambda v: v.get("tunnel", {}).get("status") == "disconnected", since=mark)
                  is not None, "%s: disconnected" % label)
            check(whoami() == w["origin"]["peer_direct"], "%s: traffic goes directly again" % label)
        ns = w["namespaces"]["client"]
        check(sh(["ip", "-n", ns, "link", "show", "Qorv"]).returncode != 0, "no adapter after the last disconnect")
        rules = sh(["ip", "-n", ns, "rule", "show"]).stdout
        check("0x5156" not in rules and "suppress_prefixlength" not in rules, "no policy rule after it")
        rc = s.close()
        check(rc == 0, "the client ends cleanly (exit %s)" % rc)
        left = sh(["ip", "netns", "pids", ns]).stdout.split()
        check(not left, "nothing of the client runs on in its namespace (%s)" % " ".join(left))
    finally:
        if s.proc.poll() is None:
            s.close(timeout=10)
        if failures:
            say("qorvsctl's last words:\n" + "".join(s.err[-30:]))

    say("")
    say("%-22s %-18s %10s %16s %12s %10s" % ("location", "protocol", "connect", "download", "received", "sent"))
    for name, proto, c, rate, received, sent in rows:
        say("%-22s %-18s %7.0f ms %11.1f MB/s %8.1f MiB %6.0f KiB"
            % (name, proto, c * 1000, rate, received / 1048576, sent / 1024))
    say("(%d MiB from the origin through each location; connect: from the command to the connected View;"
        % args.megabytes)
    say(" received, sent: the session's traffic in the View when the download ended)")
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description="The Qorv demo world")
    ap.add_argument("--build", default=os.environ.get("QORV_BUILD_DIR", os.path.join(ROOT, "build", "release")))
    ap.add_argument("--prefix", default=None, help="namespace prefix (default qd; the tour a random one)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("window")
    w.add_argument("--screenshot", help="sign in, connect and switch the language through the page (a test build "
                   "of the window), capture the display to this PNG, end")
    s = sub.add_parser("serve")
    s.add_argument("--port", type=int, default=8731)
    t = sub.add_parser("tour")
    t.add_argument("--megabytes", type=int, default=32)
    args = ap.parse_args()

    if os.geteuid() != 0:
        say("SKIPPED: the demo world needs root (network namespaces, the adapter)")
        return SKIP
    if shutil.which("ip") is None or sh(["ip", "netns", "list"]).returncode != 0:
        say("SKIPPED: ip netns is not available")
        return SKIP
    if getattr(args, "screenshot", None) and os.environ.get("QORV_NO_DISPLAY"):
        say("SKIPPED: no display: " + os.environ["QORV_NO_DISPLAY"])
        return SKIP
    prefix = args.prefix or ("qt" + os.urandom(3).hex() if args.cmd == "tour" or getattr(args, "screenshot", None) else "qd")
    demo = Demo(args.build, prefix)
    # Ctrl-C and a polite kill end the demo the same way: through teardown.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    rc = 1
    try:
        demo.up()
        rc = {"window": run_window, "serve": run_serve, "tour": run_tour}[args.cmd](demo, args)
    except KeyboardInterrupt:
        say("\nEnding the demo ...")
        rc = 0
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the clean-up short
        if not demo.teardown():
            rc = 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
