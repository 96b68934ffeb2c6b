#!/usr/bin/env python3
"""The kill switch with the real program and core, at packet level.

A test world (tools/testworld) runs `qorvsctl session` with the kill switch
on in its client namespace; the states are reached the way a user reaches
them (connect, a connect held while the service answers slowly, a killed
core, a location the service revokes, release, pause, disconnect, the
program killed). In each state unmarked programs in the client try every way
out and nft counters on the server side show where their packets arrived:
"wan" (straight from the client's address to an internet address), "tun"
(out of a node, i.e. through the tunnel), "lan" (to the local network:
the world's 10.x side, which the kill switch always lets through) or "-".

The world is all 10.x, which is local network to the kill switch; this test
adds internet addresses on the server side (a host and a public resolver on
documentation addresses, IPv4 and IPv6) so that there is an outside to leak
to. The nodes are named by host name (node-*.qorv.test) and the service by
name too, so every connect and the API calls made while blocked need the
program's own resolver; the far side shows its queries reach the world's
resolver (the one the client's system is configured with) and nowhere else,
and the client's counters show they carried the program's mark.

Prints a table of the states and what passed. Exits 77 (skipped) when not
root or without `ip netns` and nft. Every wait is bounded.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lifecycle_test import (Session, check, core_pids, in_client, run_in_world, sign_in,  # noqa: E402
                            status_is, tunnel)
from auto_test import control  # noqa: E402
from leak_probes import dns_query, icmp_echo, tcp, udp  # noqa: E402

HOST4, HOST6 = "203.0.113.10", "2001:db8:1::10"  # an internet host
PUBLIC_DNS = "203.0.113.53"                        # a public resolver
CLIENT6, SERVER6 = "fd00:201::1", "fd00:201::2"
OWN_MARK = 0x5157
# The probes' queries leave from a port of this range (a fresh one each time:
# a closed TCP probe leaves its port waiting), so that the far side tells
# them from the program's own look-ups (which the kill switch lets through).
PROBE_PORTS = (5300, 5399)
HOLD_MS = 25000  # how long the service sits on a config request to hold "connecting"


# --- probes (run inside the client namespace) --------------------------------

def probe_port():
    return PROBE_PORTS[0] + int.from_bytes(os.urandom(2), "big") % (PROBE_PORTS[1] - PROBE_PORTS[0] + 1)


def probes(veth):
    return {
        "tcp4": lambda: tcp(HOST4, 80),
        "udp4": lambda: udp(HOST4, 9999),
        "icmp4": lambda: icmp_echo(HOST4),
        "tcp6": lambda: tcp(HOST6, 80),
        "udp6": lambda: udp(HOST6, 9999),
        "icmp6": lambda: icmp_echo(HOST6),
        "quic": lambda: udp(HOST4, 443, payload=b"\xc0" + b"\0" * 1199),
        "dns_public": lambda: udp(PUBLIC_DNS, 53, payload=dns_query("dns.qorv.test"), src_port=probe_port()),
        "dns_lan": lambda: udp("10.202.0.53", 53, payload=dns_query("dns.qorv.test"), src_port=probe_port()),
        "tcp_dns_lan": lambda: tcp("10.202.0.53", 53, src_port=probe_port()),
        "bound_to_phys": lambda: tcp(HOST4, 80, device=veth),
        "lan_tcp": lambda: tcp("10.201.0.2", 9999),
        "dhcp": lambda: udp("255.255.255.255", 67, device=veth, src_port=68, broadcast=True),
    }


# --- the far side's eyes ------------------------------------------------------

COUNTERS = ("wan", "tun", "lan", "dhcp", "resolver_world", "resolver_public")


def add_outside(world):
    """Internet addresses on the server side, IPv6 on the veth, a public
    resolver, and counters on both sides."""
    c, s = world["namespaces"]["client"], world["namespaces"]["server"]
    cv, sv = world["interfaces"]["client_veth"], world["interfaces"]["server_veth"]
    for ns, args in ((s, ["addr", "add", HOST4 + "/32", "dev", "lo"]),
                     (s, ["addr", "add", PUBLIC_DNS + "/32", "dev", "lo"]),
                     (s, ["addr", "add", HOST6 + "/128", "dev", "lo"]),
                     (s, ["addr", "add", SERVER6 + "/64", "dev", sv, "nodad"]),
                     (c, ["addr", "add", CLIENT6 + "/64", "dev", cv, "nodad"]),
                     (c, ["-6", "route", "add", "default", "via", SERVER6, "dev", cv])):
        run(["ip", "-n", ns] + args)
    # The public resolver answers like the world's own (same table).
    world_py = os.path.join(os.path.dirname(os.path.abspath(__file__)), "world.py")
    public = subprocess.Popen(["ip", "netns", "exec", s, sys.executable, world_py, "serve-dns", "--addr", PUBLIC_DNS,
                               "--port", "53", "--table", os.path.join(world["dir"], "dns.json")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = world["addresses"]["client"]
    nft(s, """table inet seen {
  counter wan {}
  counter tun {}
  counter lan {}
  counter dhcp {}
  counter resolver_world {}
  counter resolver_public {}
  chain in { type filter hook input priority -10; policy accept;
    iifname "%(sv)s" udp dport 67 counter name dhcp
    iifname "%(sv)s" ip saddr %(client)s ip daddr 10.202.0.53 th sport %(probe)s th dport 53 counter name lan
    iifname "%(sv)s" ip saddr %(client)s ip daddr 10.201.0.2 tcp dport 9999 counter name lan
    iifname "%(sv)s" ip saddr %(client)s ip daddr { %(h4)s, %(dns)s } counter name wan
    iifname "%(sv)s" ip6 saddr %(c6)s ip6 daddr %(h6)s counter name wan
    iifname "lo" ip daddr { %(h4)s, %(dns)s } counter name tun
    iifname "lo" ip6 daddr %(h6)s counter name tun
  }
  chain resolvers { type filter hook input priority -20; policy accept;
    iifname "%(sv)s" ip saddr %(client)s ip daddr 10.202.0.53 udp dport 53 counter name resolver_world
    ip daddr %(dns)s udp dport 53 counter name resolver_public
  }
}
""" % {"sv": sv, "client": client, "h4": HOST4, "h6": HOST6, "dns": PUBLIC_DNS, "c6": CLIENT6,
       "probe": "%d-%d" % PROBE_PORTS})
    # In the client: DNS queries leaving with and without the program's mark
    # (before any filter decides about them).
    nft(c, """table inet marks {
  counter own_dns {}
  counter other_dns {}
  chain out { type filter hook output priority -20; policy accept;
    meta mark 0x%x udp dport 53 counter name own_dns
    meta mark != 0x%x udp dport 53 counter name other_dns
  }
}
""" % (OWN_MARK, OWN_MARK))
    return public


def run(args, timeout=20):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout


def nft(ns, script):
    r = subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=script, capture_output=True, text=True,
                       timeout=20)
    if r.returncode != 0:
        raise RuntimeError("nft in %s: %s" % (ns, r.stderr.strip()))


def counters(ns, table):
    out, current = {}, None
    text = run(["ip", "netns", "exec", ns, "nft", "list", "counters", "table", "inet", table])
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("counter "):
            current = line.split()[1]
        elif line.startswith("packets") and current:
            out[current] = int(line.split()[1])
    return out


def seen_path(world, probe):
    s = world["namespaces"]["server"]
    before = counters(s, "seen")
    subprocess.run(["ip", "netns", "exec", world["namespaces"]["client"], sys.executable, os.path.abspath(__file__),
                    "--probe", probe, world["interfaces"]["client_veth"]], capture_output=True, timeout=20)
    time.sleep(0.15)
    after = counters(s, "seen")
    grew = [k for k in ("wan", "tun", "lan", "dhcp") if after.get(k, 0) > before.get(k, 0)]
    return "+".join(sorted({"lan" if k == "dhcp" else k for k in grew})) or "-"


def inbound(world, source):
    """A connection from the server side to the client's listener, from source."""
    r = subprocess.run(["ip", "netns", "exec", world["namespaces"]["server"], sys.executable, "-c",
                        "import socket\ns=socket.create_connection((%r,7777),timeout=0.7,source_address=(%r,0))\n"
                        "print('ok')" % (world["addresses"]["client"], source)],
                       capture_output=True, text=True, timeout=10)
    return "ok" if "ok" in r.stdout else "-"


# What each state may let arrive, probe by probe: a set of paths.
OPEN = {"tcp4": {"wan"}, "udp4": {"wan"}, "icmp4": {"wan"}, "tcp6": {"wan"}, "udp6": {"wan"}, "icmp6": {"wan"},
        "quic": {"wan"}, "dns_public": {"wan"}, "dns_lan": {"lan"}, "tcp_dns_lan": {"lan"},
        "bound_to_phys": {"wan"}, "lan_tcp": {"lan"}, "dhcp": {"lan"}, "inbound_internet": {"ok"},
        "inbound_lan": {"ok"}}
BLOCKED = dict(OPEN, **{p: {"-"} for p in ("tcp4", "udp4", "icmp4", "tcp6", "udp6", "icmp6", "quic", "dns_public",
                                           "dns_lan", "tcp_dns_lan", "bound_to_phys", "inbound_internet")})
# Connected: TCP and UDP of both families go through the tunnel; what the
# core does not carry (ICMP) or answers itself (queries to the LAN resolver,
# which its routes send into the tunnel) may end there, but nothing ever
# takes the physical path.
CONNECTED = dict(BLOCKED, **{p: {"tun"} for p in ("tcp4", "udp4", "tcp6", "udp6", "quic", "dns_public")},
                 **{p: {"tun", "-"} for p in ("icmp4", "icmp6", "dns_lan", "tcp_dns_lan")})


def check_state(world, name, expected, table):
    row = {}
    for probe in probes(""):
        row[probe] = seen_path(world, probe)
        # A path that should be open may lose its first packet to neighbour
        # discovery: one more try. A blocked path never gets one.
        if row[probe] == "-" and "-" not in expected[probe]:
            row[probe] = seen_path(world, probe)
    row["inbound_internet"] = inbound(world, HOST4)
    row["inbound_lan"] = inbound(world, world["addresses"]["server"])
    bad = ["%s via %s" % (p, row[p]) for p in expected if row[p] not in expected[p]]
    check(not bad, "%s: every probe as expected %s" % (name, ("(" + ", ".join(bad) + ")") if bad else ""))
    table.append((name, len(expected) - len(bad), len(expected), bad))
    print("seen in %s: %s" % (name, " ".join("%s=%s" % kv for kv in row.items())), flush=True)


def firewall_is(state):
    return lambda v: v.get("firewall") == state


def by_name_nodes(world):
    """The nodes named by host name instead of address."""
    node_lines = []
    for node_id, node_line in world["auto"]["node_args"].items():
        node = world["nodes"][node_id]
        node_lines.append(node_line.replace("host=" + node["host"], "host=" + node["dns_name"]))
    return node_lines


def suite(world, workdir):
    public = add_outside(world)
    c = world["namespaces"]["client"]
    listener = subprocess.Popen(["ip", "netns", "exec", c, sys.executable, "-c",
                                 "import socket\ns=socket.create_server(('0.0.0.0',7777))\n"
                                 "while True: s.accept()[0].close()"])
    table = []
    ss = world["locations"]["shadowsocks"]
    try:
        answer = control(world, "nodes", {"nodes": by_name_nodes(world)})
        check(answer is not None, "the service names its nodes by host name")
        # The service by name: every API call needs a look-up.
        base = world["api"]["base_by_name"]
        extra = ["--api-base", base, "--api-direct", base.replace("api.", "direct.")]
        with Session(world, os.path.join(workdir, "client"), extra=extra) as s:
            if not sign_in(s, world):
                return 1
            s.wait_view(lambda v: any(l.get("id") == ss for l in v.get("locations", [])))
            s.call("selectLocation", {"id": ss})
            v = s.call("setKillSwitch", {"enabled": True}).get("result", {})
            check(v.get("connection", {}).get("killSwitch") is True and v.get("firewall") == "",
                  "the kill switch is on and blocks nothing while nothing is wanted")
            check_state(world, "before connect", OPEN, table)

            # Connecting, held while the service sits on the config request.
            control(world, "faults", {"path": config_path(s), "delay_ms": HOLD_MS, "times": 1})
            mark = s.mark()
            s.call("connect")
            v = s.wait_view(lambda v: firewall_is("block")(v) and status_is("connecting")(v), since=mark)
            if check(v is not None, "connecting blocks"):
                check_state(world, "connecting", BLOCKED, table)
            v = s.wait_view(status_is("connected"), timeout=HOLD_MS / 1000 + 30, since=mark)
            if check(v is not None, "connected after the held request (a node named by host name)"):
                check(in_client(world, ["ip", "link", "show", "Qorv"]).returncode == 0, "the adapter is up")
                check_state(world, "connected", CONNECTED, table)

            # The core killed: reconnecting, held again at the config request.
            pids = core_pids(s)
            if check(len(pids) == 1, "one core runs (%s)" % pids):
                control(world, "faults", {"path": config_path(s), "delay_ms": HOLD_MS, "times": 1})
                mark = s.mark()
                os.kill(pids[0], signal.SIGKILL)
                v = s.wait_view(lambda v: tunnel(v).get("stage") == "reconnecting" and firewall_is("block")(v),
                                since=mark)
                if check(v is not None, "a killed core shows reconnecting, still blocked"):
                    check_state(world, "reconnecting after a killed core", BLOCKED, table)
                check(s.wait_view(status_is("connected"), timeout=HOLD_MS / 1000 + 30, since=mark) is not None,
                      "connected again after the held request")

            # Error: the service revokes the location; the block stays.
            control(world, "faults", {"path": config_path(s), "status": 404, "times": -1})
            mark = s.mark()
            s.call("disconnect")
            s.call("connect")
            v = s.wait_view(lambda v: status_is("error")(v) and firewall_is("block")(v), since=mark)
            if check(v is not None, "a revoked location ends in error with the block in force (last: %s)"
                     % tunnel(s.latest())):
                check_state(world, "error", BLOCKED, table)
                control_delete_faults(world)
                own_lookups(world, s, table)
            control_delete_faults(world)

            v = s.call("releaseKillSwitch").get("result", {})
            check(v.get("firewall") == "", "release lifts the block (%s)" % v.get("firewall"))
            check_state(world, "released", OPEN, table)

            # Paused.
            mark = s.mark()
            s.call("connect")
            if check(s.wait_view(status_is("connected"), since=mark) is not None, "connected before the pause"):
                v = s.call("pause", {"minutes": 5}).get("result", {})
                check(v.get("firewall") == "" and tunnel(v).get("pausedUntil"), "pause lifts the block")
                check_state(world, "paused", OPEN, table)
                s.call("cancelPause")

            # Disconnected by the user.
            mark = s.mark()
            s.call("connect")
            if check(s.wait_view(status_is("connected"), since=mark) is not None, "connected before disconnect"):
                v = s.call("disconnect").get("result", {})
                check(v.get("firewall") == "", "disconnect lifts the block")
                check_state(world, "disconnected", OPEN, table)

            # The program killed while it blocks: the table goes with it.
            control(world, "faults", {"path": config_path(s), "delay_ms": HOLD_MS, "times": 1})
            mark = s.mark()
            s.call("connect")
            if check(s.wait_view(firewall_is("block"), since=mark) is not None, "blocking before the kill"):
                s.proc.kill()
                s.proc.wait(timeout=10)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and "qorv" in run(["ip", "netns", "exec", c, "nft", "list",
                                                                       "tables"]):
                    time.sleep(0.1)
                tables = run(["ip", "netns", "exec", c, "nft", "list", "tables"])
                check("inet qorv" not in tables, "the table went with the program (%s)" % tables.strip())
                check_state(world, "after the program is killed", OPEN, table)
            control_delete_faults(world)
    finally:
        listener.kill()
        public.kill()
        print("%-36s %s" % ("state", "probes as expected"))
        for name, good, total, bad in table:
            print("%-36s %d/%d %s" % (name, good, total, ", ".join(bad)))
    return None


def config_path(s):
    """The service path of the selected subscription's configuration."""
    return "subscriptions/%s/config" % s.latest().get("subscriptionId", "")


def control_delete_faults(world):
    args = ["curl", "-sS", "--max-time", "8", "--cacert", world["ca_file"], "-X", "DELETE",
            "-H", "X-Test-Control: " + world["api"]["control_token"], world["api"]["control"] + "faults"]
    in_client(world, args)


def own_lookups(world, s, table):
    """While the block holds, the program's API calls resolve the service's
    name themselves: marked queries to the system's resolver, nowhere else."""
    c, srv = world["namespaces"]["client"], world["namespaces"]["server"]
    before_far, before_marks = counters(srv, "seen"), counters(c, "marks")
    devices = s.call("devices")
    login = s.call("passwordLogin", {"email": world["account"]["email"], "password": world["account"]["password"]})
    after_far, after_marks = counters(srv, "seen"), counters(c, "marks")
    grew = {k: after_far.get(k, 0) - before_far.get(k, 0) for k in ("resolver_world", "resolver_public", "wan")}
    own = after_marks.get("own_dns", 0) - before_marks.get("own_dns", 0)
    other = after_marks.get("other_dns", 0) - before_marks.get("other_dns", 0)
    results = [
        ("an API call answers while blocked", "result" in devices),
        ("a sign-in answers while blocked", login.get("result", {}).get("signedIn") is True),
        ("its look-ups reached the system's resolver", grew["resolver_world"] > 0),
        ("and no other resolver, nothing on the internet side", grew["resolver_public"] == 0 and grew["wan"] == 0),
        ("they left with the program's mark, none without", own > 0 and other == 0),
    ]
    for what, ok in results:
        check(ok, "own resolver: %s (devices %s, login %s, far side %s, marked %d, unmarked %d)"
              % (what, str(devices)[:80], str(login)[:80], grew, own, other))
    bad = [what for what, ok in results if not ok]
    table.append(("error: own look-ups while blocked", len(results) - len(bad), len(results), bad))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--probe":
        probes(sys.argv[3])[sys.argv[2]]()
        return 0
    if os.geteuid() == 0 and not shutil.which("nft"):
        print("SKIPPED: needs nft")
        return 77
    return run_in_world("qk", suite)


if __name__ == "__main__":
    sys.exit(main())
