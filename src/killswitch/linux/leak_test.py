#!/usr/bin/env python3
"""The kill switch's leak suite, at packet level, in network namespaces.

Three namespaces of this test's own: a client with its LAN link "eth0", a
router that is the LAN (and its resolver address) and forwards to the
"internet", and the internet with hosts on documentation addresses. A "Qorv"
link from the client straight to the internet stands in for the tunnel while
"connected". The kill switch's harness holds the owned table in the client
and puts each connection state's rules in force; unmarked programs then try
every way out, and nft counters on the far side (router and internet) show
which packets arrived, and by which path. Marked sockets stand in for the
program's own traffic.

Needs root, nft and the harness (QORV_BUILD_DIR); exits 77 (skipped) without
them. Every address is inside the namespaces made here.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "testworld"))
from leak_probes import dns_query, icmp_echo, tcp, udp  # noqa: E402

PREFIX = "qk%d" % (os.getpid() % 100000)
C, R, I = PREFIX + "c", PREFIX + "r", PREFIX + "i"
CLIENT4, CLIENT6 = "192.168.77.2", "fd77::2"
LAN4, LAN6 = "192.168.77.1", "fd77::1"
HOST4, HOST6 = "203.0.113.10", "2001:db8:1::10"
DNS4 = "203.0.113.53"  # the tunnel's DNS server
OWN_MARK = 0x5157


def sh(*args, check=True, ns=None, **kw):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=20, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r.stdout


def nft(ns, script):
    r = subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=script, capture_output=True,
                       text=True, timeout=20)
    if r.returncode != 0:
        raise RuntimeError("nft in %s: %s" % (ns, r.stderr.strip()))


# --- the world ---------------------------------------------------------------

def up():
    for ns in (C, R, I):
        sh("ip", "netns", "add", ns)
        sh("ip", "link", "set", "lo", "up", ns=ns)
    sh("ip", "link", "add", "eth0", "netns", C, "type", "veth", "peer", "name", "lan0", "netns", R)
    sh("ip", "link", "add", "wan0", "netns", R, "type", "veth", "peer", "name", "up0", "netns", I)
    for ns, dev, addrs in ((C, "eth0", ["192.168.77.2/24", "fd77::2/64"]),
                           (R, "lan0", ["192.168.77.1/24", "fd77::1/64"]),
                           (R, "wan0", ["198.51.100.1/24", "2001:db8:f::1/64"]),
                           (I, "up0", ["198.51.100.2/24", "2001:db8:f::2/64"]),
                           (I, "lo", ["203.0.113.10/32", "203.0.113.53/32", "2001:db8:1::10/128"])):
        for a in addrs:
            sh("ip", "addr", "add", a, "dev", dev, *(["nodad"] if ":" in a and dev != "lo" else []), ns=ns)
        sh("ip", "link", "set", dev, "up", ns=ns)
    sh("ip", "route", "add", "default", "via", LAN4, ns=C)
    sh("ip", "-6", "route", "add", "default", "via", LAN6, ns=C)
    sh("ip", "route", "add", "default", "via", "198.51.100.2", ns=R)
    sh("ip", "-6", "route", "add", "default", "via", "2001:db8:f::2", ns=R)
    sh("ip", "route", "add", "192.168.77.0/24", "via", "198.51.100.1", ns=I)
    sh("ip", "-6", "route", "add", "fd77::/64", "via", "2001:db8:f::1", ns=I)
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=R)
    sh("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1", ns=R)
    # The far side's eyes: what arrived from the client, and by which path.
    nft(R, """table inet seen {
  counter lan_dns {}
  counter lan_any {}
  counter dhcp {}
  chain in { type filter hook input priority -10; policy accept;
    udp dport 67 counter name dhcp
    ip saddr %s udp dport 53 counter name lan_dns
    ip saddr %s counter name lan_any
    ip6 saddr %s icmpv6 type echo-request counter name lan_any
  }
}
""" % (CLIENT4, CLIENT4, CLIENT6))
    nft(I, """table inet seen {
  counter wan {}
  counter tun {}
  chain in { type filter hook input priority -10; policy accept;
    iifname "up0" ip saddr %s counter name wan
    iifname "up0" ip6 saddr %s counter name wan
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, mld2-listener-report } return
    iifname "tun0" ip saddr 100.64.0.2 counter name tun
    iifname "tun0" ip6 saddr 2001:db8:99::2 counter name tun
  }
}
""" % (CLIENT4, CLIENT6))


def down():
    for ns in (C, R, I):
        subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
        for p in pids:
            try:
                os.kill(int(p), 9)
            except OSError:
                pass
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def tunnel(present):
    """The stand-in for the core's adapter and its routes."""
    if present:
        sh("ip", "link", "add", "Qorv", "netns", C, "type", "veth", "peer", "name", "tun0", "netns", I)
        sh("ip", "addr", "add", "100.64.0.2/30", "dev", "Qorv", ns=C)
        sh("ip", "addr", "add", "2001:db8:99::2/64", "dev", "Qorv", "nodad", ns=C)
        sh("ip", "addr", "add", "100.64.0.1/30", "dev", "tun0", ns=I)
        sh("ip", "addr", "add", "2001:db8:99::1/64", "dev", "tun0", "nodad", ns=I)
        sh("ip", "link", "set", "Qorv", "up", ns=C)
        sh("ip", "link", "set", "tun0", "up", ns=I)
        for net in ("0.0.0.0/1", "128.0.0.0/1"):
            sh("ip", "route", "add", net, "via", "100.64.0.1", "dev", "Qorv", ns=C)
        for net in ("::/1", "8000::/1"):
            sh("ip", "-6", "route", "add", net, "via", "2001:db8:99::1", "dev", "Qorv", ns=C)
    else:
        sh("ip", "link", "del", "Qorv", check=False, ns=C)


# --- probes (run inside the client namespace) --------------------------------

DNS_QUERY = dns_query("qorv.test")

PROBES = {
    "tcp4": lambda: tcp(HOST4, 80),
    "udp4": lambda: udp(HOST4, 9999),
    "icmp4": lambda: icmp_echo(HOST4),
    "tcp6": lambda: tcp(HOST6, 80),
    "udp6": lambda: udp(HOST6, 9999),
    "icmp6": lambda: icmp_echo(HOST6),
    "quic": lambda: udp(HOST4, 443, payload=b"\xc0" + b"\0" * 1199),
    "dns_tunnel_server": lambda: udp(DNS4, 53, payload=DNS_QUERY),
    "dns_other_public": lambda: udp(HOST4, 53, payload=DNS_QUERY),
    "dns_lan": lambda: udp(LAN4, 53, payload=DNS_QUERY),
    "tcp_dns_lan": lambda: tcp(LAN4, 53),
    "bound_to_eth0": lambda: tcp(HOST4, 80, device="eth0"),
    "lan_tcp": lambda: tcp(LAN4, 80),
    "lan_nd6": lambda: (subprocess.run(["ip", "-6", "neigh", "flush", "dev", "eth0"]), icmp_echo(LAN6)),
    "dhcp": lambda: udp("255.255.255.255", 67, device="eth0", src_port=68, broadcast=True),
    "own_tcp_eth0": lambda: tcp(HOST4, 80, mark=OWN_MARK, device="eth0"),
    "own_dns_lan": lambda: udp(LAN4, 53, mark=OWN_MARK, payload=DNS_QUERY),
}


def read_counters():
    out = {}
    for ns, names in ((R, ("lan_dns", "lan_any", "dhcp")), (I, ("wan", "tun"))):
        text = sh("nft", "list", "counters", "table", "inet", "seen", ns=ns)
        current = None
        for line in text.splitlines():
            line = line.strip()
            if line.startswith("counter "):
                current = line.split()[1]
            elif line.startswith("packets") and current in names:
                out[current] = int(line.split()[1])
    return out


def seen_path(probe):
    """Runs one probe in the client and names where its packets arrived."""
    before = read_counters()
    sh(sys.executable, os.path.abspath(__file__), "--probe", probe, ns=C, check=False)
    time.sleep(0.15)
    after = read_counters()
    grew = [k for k in ("wan", "tun", "lan_dns", "dhcp", "lan_any") if after.get(k, 0) > before.get(k, 0)]
    paths = sorted({{"lan_dns": "lan", "lan_any": "lan", "dhcp": "lan"}.get(k, k) for k in grew})
    return "+".join(paths) or "-"


def inbound(from_ns, dst):
    r = subprocess.run(["ip", "netns", "exec", from_ns, sys.executable, "-c",
                        "import socket\ns=socket.create_connection((%r,7777),timeout=0.7)\nprint('ok')" % dst],
                       capture_output=True, text=True, timeout=10)
    return "ok" if "ok" in r.stdout else "-"


# What each state lets arrive, probe by probe: "wan" (the physical path to
# the internet), "tun" (the tunnel), "lan", or "-" (nothing left the client).
OPEN = {"tcp4": "wan", "udp4": "wan", "icmp4": "wan", "tcp6": "wan", "udp6": "wan", "icmp6": "wan",
        "quic": "wan", "dns_tunnel_server": "wan", "dns_other_public": "wan", "dns_lan": "lan", "tcp_dns_lan": "lan",
        "bound_to_eth0": "wan", "lan_tcp": "lan", "lan_nd6": "lan", "dhcp": "lan", "own_tcp_eth0": "wan",
        "own_dns_lan": "lan", "inbound_internet": "ok", "inbound_lan": "ok"}
BLOCKED = dict(OPEN, tcp4="-", udp4="-", icmp4="-", tcp6="-", udp6="-", icmp6="-", quic="-",
               dns_tunnel_server="-", dns_other_public="-", dns_lan="-", tcp_dns_lan="-", bound_to_eth0="-",
               inbound_internet="-")
CONNECTED = dict(BLOCKED, tcp4="tun", udp4="tun", icmp4="tun", tcp6="tun", udp6="tun", icmp6="tun", quic="tun",
                 dns_tunnel_server="tun")

STATES = [  # (name for the harness, tunnel adapter present, expected)
    ("before", False, OPEN),
    ("connecting", False, BLOCKED),
    ("connected", True, CONNECTED),
    ("reconnecting", False, BLOCKED),  # the core was killed: its adapter is gone
    ("error", False, BLOCKED),
    ("released", False, OPEN),
    ("connecting", False, BLOCKED),
    ("paused", False, OPEN),
    ("connecting", False, BLOCKED),
    ("disconnected", False, OPEN),
    ("connecting", False, BLOCKED),
]


class Harness:
    def __init__(self, exe, *args):
        self.p = subprocess.Popen(["ip", "netns", "exec", C, exe, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def put(self, state):
        self.p.stdin.write(state + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def kill(self):
        self.p.kill()
        self.p.wait(timeout=10)


def check_state(name, expected, failures, table):
    row = {}
    for probe in PROBES:
        row[probe] = seen_path(probe)
        # A path that should be open may lose its first packet to neighbour
        # discovery on a loaded machine: such a probe gets one more try. A
        # probe that must not get through never does, so leaks stay strict.
        if row[probe] == "-" and expected.get(probe, "-") != "-":
            row[probe] = seen_path(probe)
    row["inbound_internet"] = inbound(I, CLIENT4)
    row["inbound_lan"] = inbound(R, CLIENT4)
    bad = [p for p in expected if row[p] != expected[p]]
    for p in bad:
        failures.append("%s: %s arrived via %s, expected %s" % (name, p, row[p], expected[p]))
    table.append((name, len(expected) - len(bad), len(expected), bad))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--probe":
        PROBES[sys.argv[2]]()
        return 0
    exe = os.path.join(os.environ.get("QORV_BUILD_DIR", ""), "src/killswitch/qorv-killswitch-harness")
    if os.geteuid() != 0 or not shutil.which("nft") or not os.path.exists(exe):
        print("skipped: needs root, nft and %s" % exe)
        return 77
    down()
    failures, table = [], []
    try:
        up()
        # A listener in the client for the inbound probes.
        listener = subprocess.Popen(["ip", "netns", "exec", C, sys.executable, "-c",
                                     "import socket\ns=socket.create_server(('0.0.0.0',7777))\n"
                                     "while True: s.accept()[0].close()"])
        time.sleep(0.3)
        h = Harness(exe, "--dns", DNS4)
        for name, present, expected in STATES:
            tunnel(present)
            answer = h.put(name)
            if not answer.startswith("ok"):
                failures.append("%s: the harness said %s" % (name, answer))
                continue
            check_state(name, expected, failures, table)
            tunnel(False)

        # A swap under a 1 kHz sender on the physical path lets nothing through.
        h.put("connecting")
        tunnel(True)
        before = read_counters()
        sender = subprocess.Popen(["ip", "netns", "exec", C, sys.executable, "-c",
                                   "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                   "s.setsockopt(socket.SOL_SOCKET,25,b'eth0')\n"
                                   "end=time.time()+3\n"
                                   "while time.time()<end:\n"
                                   "  try: s.sendto(b'x',(%r,9999))\n"
                                   "  except OSError: pass\n"
                                   "  time.sleep(0.001)\n" % HOST4])
        swapped = h.put("swap 400")
        sender.wait(timeout=20)
        leaked = read_counters()["wan"] - before["wan"]
        table.append(("400 swaps under 1 kHz", int(leaked == 0 and swapped.startswith("ok")), 1,
                      [] if leaked == 0 else ["%d packets" % leaked]))
        if leaked or not swapped.startswith("ok"):
            failures.append("swap: %d packets leaked (%s)" % (leaked, swapped))
        tunnel(False)

        # A flow opened before the block does not continue under it.
        h.put("disconnected")
        server = subprocess.Popen(["ip", "netns", "exec", I, sys.executable, "-c",
                                   "import socket\ns=socket.create_server(('0.0.0.0',8080))\n"
                                   "print('listening', flush=True)\n"
                                   "c,_=s.accept()\nc.settimeout(3)\n"
                                   "try: print(repr(c.recv(100)), flush=True)\n"
                                   "except OSError: print('nothing', flush=True)\n"],
                                  stdout=subprocess.PIPE, text=True)
        server.stdout.readline()
        flow = subprocess.Popen(["ip", "netns", "exec", C, sys.executable, "-c",
                                 "import socket,time,sys\n"
                                 "s=socket.create_connection((%r,8080),timeout=2); print('open', flush=True)\n"
                                 "sys.stdin.readline()\n"
                                 "try: s.send(b'after')\n"
                                 "except OSError: pass\n"
                                 "time.sleep(0.5)\n" % HOST4],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        opened = flow.stdout.readline().strip()
        h.put("connecting")
        flow.stdin.write("\n")
        flow.stdin.flush()
        flow.wait(timeout=10)
        got = server.communicate(timeout=10)[0].strip()
        ok = opened == "open" and got == "nothing"
        table.append(("flow opened before the block", int(ok), 1, [] if ok else ["server got %s" % got]))
        if not ok:
            failures.append("established flow: opened=%s, server got %s" % (opened, got))

        # The program killed: the kernel drops its table with its socket.
        h.put("connecting")
        h.kill()
        time.sleep(0.2)
        tables = sh("nft", "list", "tables", ns=C)
        if "qorv" in tables:
            failures.append("the table outlived the program: %s" % tables)
        check_state("after the program was killed", OPEN, failures, table)
        listener.kill()
    finally:
        down()

    print("%-32s %s" % ("state", "probes as expected"))
    for name, good, total, bad in table:
        print("%-32s %d/%d %s" % (name, good, total, ", ".join(bad)))
    for f in failures:
        print("FAIL", f)
    print("%d passed, %d failed" % (sum(1 for t in table if t[1] == t[2]), sum(1 for t in table if t[1] != t[2])))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
