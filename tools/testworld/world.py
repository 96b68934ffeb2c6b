#!/usr/bin/env python3
"""The Qorv test world: a client and a server network namespace.

    world up [--dir DIR] [--prefix qv]     build it (idempotent), write DIR/world.json
    world down [--dir DIR] [--prefix qv]   take it down (also after a crashed up)
    world status [--dir DIR] [--prefix qv] what runs and answers; exit 1 when not all

Two namespaces, <prefix>-client and <prefix>-server, joined by a veth pair
(10.201.0.1/24 and 10.201.0.2/24 + 10.201.0.3/24). The server namespace holds,
on its loopback, the origin (10.202.0.1) and the DNS server (10.202.0.53),
which the client reaches through its default route via 10.201.0.2, and on
10.201.0.2 the real proxy nodes (ss-server, trojan, v2ray as vless) and the
account-service double. See README.md next to this file.

Internal subcommands run inside the server namespace: serve-origin, serve-dns;
and probe (run inside the client namespace) checks that ports answer.

Only the Python standard library, iproute2, openssl and the Debian servers.
Nothing outside the two namespaces and /etc/netns/<namespace> is touched.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DOUBLE = os.path.join(HERE, "..", "service_double", "service_double.py")

CLIENT_ADDR = "10.201.0.1"
SERVER_ADDR = "10.201.0.2"     # nodes and the API's primary listener
DIRECT_ADDR = "10.201.0.3"     # the API's "direct" listener
ORIGIN_ADDR = "10.202.0.1"     # not on the veth: reached through the server's routing
DNS_ADDR = "10.202.0.53"
VETH_PREFIXLEN = 24

API_PORT = 9000
SS_PORT = 8388
TROJAN_PORT = 8443
VLESS_PORT = 9443
VLESS_WS_PORT = 9444
SS_METHOD = "chacha20-ietf-poly1305"
DOMAIN = "qorv.test"
ACCOUNT_EMAIL = "demo@qorv.test"

DNS_NAMES = {
    "origin." + DOMAIN: ORIGIN_ADDR,
    "api." + DOMAIN: SERVER_ADDR,
    "direct." + DOMAIN: DIRECT_ADDR,
    "node-ss." + DOMAIN: SERVER_ADDR,
    "node-trojan." + DOMAIN: SERVER_ADDR,
    "node-vless." + DOMAIN: SERVER_ADDR,
    "dns." + DOMAIN: DNS_ADDR,
    # The probe endpoint automatic selection checks nodes against.
    "probe." + DOMAIN: ORIGIN_ADDR,
}
PROBE_HOST = "probe." + DOMAIN
# Candidates for automatic selection that must lose: a port nobody listens
# on, and one that accepts connections and never forwards a byte.
DEAD_PORT = 8390
BLACKHOLE_PORT = 8391

READY_SECONDS = 10.0
SERVER_PROGRAMS = ("ss-server", "trojan", "v2ray", "openssl")


class WorldError(Exception):
    pass


def log(msg):
    sys.stderr.write("world: %s\n" % msg)
    sys.stderr.flush()


def run(args, check=True, quiet=True):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    if check and r.returncode != 0:
        raise WorldError("%s failed: %s" % (" ".join(args), (r.stderr or r.stdout).strip()))
    return r


# ------------------------------------------------------------------- layout

class Layout:
    """Names and paths of one world, from its prefix and directory."""

    def __init__(self, prefix, directory):
        if not re.fullmatch(r"[a-z][a-z0-9]{0,7}", prefix):
            raise WorldError("prefix must be 1-8 lower-case letters or digits, starting with a letter")
        self.prefix = prefix
        self.dir = os.path.abspath(directory or "/tmp/qorv-testworld-" + prefix)
        self.client_ns = prefix + "-client"
        self.server_ns = prefix + "-server"
        self.client_veth = prefix + "-c"
        self.server_veth = prefix + "-s"
        self.state_file = os.path.join(self.dir, "state.json")
        self.world_file = os.path.join(self.dir, "world.json")
        self.logs = os.path.join(self.dir, "logs")

    def netns_etc(self, ns):
        return os.path.join("/etc/netns", ns)


def load_state(lay):
    try:
        with open(lay.state_file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def save_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


# ------------------------------------------------------------- certificates

def make_certificates(lay):
    d = lay.dir
    ca_pem, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    crt, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
    csr, ext = os.path.join(d, "server.csr"), os.path.join(d, "server.ext")

    def ossl(*args):
        run(["openssl", *args])

    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Qorv test world CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=node." + DOMAIN)
    sans = ["DNS:" + n for n in sorted(DNS_NAMES)] + ["IP:" + a for a in (SERVER_ADDR, DIRECT_ADDR, ORIGIN_ADDR)]
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % ",".join(sans))
    ossl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", crt, "-days", "2", "-extfile", ext)
    for p in (ca_key, key):
        os.chmod(p, 0o600)
    return ca_pem, ca_key, crt, key


# ---------------------------------------------------------------- processes

def start(lay, state, name, argv):
    """Starts argv in the server namespace, its output in logs/<name>.log, and
    records its pid in state.json at once (so a crashed up leaves it known)."""
    out = open(os.path.join(lay.logs, name + ".log"), "ab")
    p = subprocess.Popen(["ip", "netns", "exec", lay.server_ns, *argv], stdin=subprocess.DEVNULL,
                         stdout=out, stderr=subprocess.STDOUT, close_fds=True, start_new_session=True)
    out.close()
    # "ip netns exec" execs the program: the pid is the program's.
    state["pids"][name] = {"pid": p.pid, "program": os.path.basename(argv[0])}
    save_json(lay.state_file, state)
    return p


def alive(entry):
    """The recorded process still runs and is still the program we started."""
    try:
        with open("/proc/%d/cmdline" % entry["pid"], "rb") as f:
            cmd = f.read().split(b"\0")
    except OSError:
        return False
    text = b" ".join(cmd).decode(errors="replace")
    return entry["program"] in text or "ip" == os.path.basename(cmd[0].decode(errors="replace"))


def stop_pid(pid, grace=3.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + grace
    while time.monotonic() < end:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return
        except ChildProcessError:
            pass
        if not os.path.exists("/proc/%d" % pid) or _zombie(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def tail(path, lines=8):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]).rstrip()
    except OSError:
        return ""


# ---------------------------------------------------------------- namespaces

def ns_exists(ns):
    return os.path.exists(os.path.join("/run/netns", ns))


def ns_pids(ns):
    if not ns_exists(ns):
        return []
    r = run(["ip", "netns", "pids", ns], check=False)
    return [int(x) for x in r.stdout.split() if x.isdigit()]


def build_network(lay):
    c, s = lay.client_ns, lay.server_ns
    for ns in (c, s):
        run(["ip", "netns", "add", ns])
    # The pair is made directly inside the two namespaces: it never appears
    # in the host's own namespace.
    run(["ip", "link", "add", lay.client_veth, "netns", c, "type", "veth",
         "peer", "name", lay.server_veth, "netns", s])
    ipc = ["ip", "-n", c]
    ips = ["ip", "-n", s]
    for cmd in (ipc + ["link", "set", "lo", "up"],
                ips + ["link", "set", "lo", "up"],
                ipc + ["addr", "add", "%s/%d" % (CLIENT_ADDR, VETH_PREFIXLEN), "dev", lay.client_veth],
                ips + ["addr", "add", "%s/%d" % (SERVER_ADDR, VETH_PREFIXLEN), "dev", lay.server_veth],
                ips + ["addr", "add", "%s/%d" % (DIRECT_ADDR, VETH_PREFIXLEN), "dev", lay.server_veth],
                ipc + ["link", "set", lay.client_veth, "up"],
                ips + ["link", "set", lay.server_veth, "up"],
                # The origin and the DNS server: off the veth subnet, on the
                # server's loopback (a dummy interface needs a kernel module
                # that containers often lack); local addresses of the server
                # namespace, so no forwarding is needed to reach them.
                ips + ["addr", "add", "%s/32" % ORIGIN_ADDR, "dev", "lo"],
                ips + ["addr", "add", "%s/32" % DNS_ADDR, "dev", "lo"],
                ipc + ["route", "add", "default", "via", SERVER_ADDR, "dev", lay.client_veth]):
        run(cmd)
    # resolv.conf for both namespaces ("ip netns exec" bind-mounts it): the
    # client's programs and the nodes (which resolve the names the client's
    # core sends) ask the world's DNS server.
    for ns in (c, s):
        os.makedirs(lay.netns_etc(ns), exist_ok=True)
        with open(os.path.join(lay.netns_etc(ns), "resolv.conf"), "w") as f:
            f.write("# Qorv test world (%s)\nnameserver %s\noptions timeout:2 attempts:2\n" % (lay.dir, DNS_ADDR))


# -------------------------------------------------------------------- up

def node_definitions():
    return [
        {"id": "ss-1", "protocol": "shadowsocks", "name": "Shadowsocks node", "code": "NL",
         "host": SERVER_ADDR, "port": SS_PORT, "method": SS_METHOD, "dns_name": "node-ss." + DOMAIN},
        {"id": "trojan-1", "protocol": "trojan", "name": "Trojan node", "code": "DE",
         "host": SERVER_ADDR, "port": TROJAN_PORT, "sni": "node-trojan." + DOMAIN,
         "dns_name": "node-trojan." + DOMAIN, "network": "tcp", "security": "tls"},
        {"id": "vless-1", "protocol": "vless", "name": "VLESS node", "code": "FI",
         "host": SERVER_ADDR, "port": VLESS_PORT, "sni": "node-vless." + DOMAIN,
         "dns_name": "node-vless." + DOMAIN, "network": "tcp", "security": "tls"},
        {"id": "vless-ws-1", "protocol": "vless", "name": "VLESS WebSocket node", "code": "SE",
         "host": SERVER_ADDR, "port": VLESS_WS_PORT, "sni": "node-vless." + DOMAIN,
         "dns_name": "node-vless." + DOMAIN, "network": "ws", "path": "/vl", "security": "tls"},
    ]


def node_arg(n):
    keys = ("id", "name", "code", "protocol", "host", "port", "method", "password", "uuid", "sni",
            "network", "path", "security")
    return ",".join("%s=%s" % (k, n[k]) for k in keys if n.get(k) not in (None, ""))


def up(lay, script):
    for prog in ("ip",) + SERVER_PROGRAMS:
        if shutil.which(prog) is None:
            raise WorldError("%s is not installed (scripts/packages.d/testworld.txt)" % prog)
    if os.path.exists(lay.world_file) and status(lay, quiet=True):
        log("already up: %s" % lay.world_file)
        return
    # Whatever is left of an earlier world with this prefix or directory goes.
    down(lay, quiet=True)
    os.makedirs(lay.logs, exist_ok=True)
    os.chmod(lay.dir, 0o755)
    state = {"prefix": lay.prefix, "dir": lay.dir, "client_ns": lay.client_ns, "server_ns": lay.server_ns,
             "pids": {}}
    save_json(lay.state_file, state)
    try:
        _up(lay, script, state)
    except BaseException as e:
        msg = str(e) if isinstance(e, WorldError) else "%s: %s" % (type(e).__name__, e)
        log("up failed: %s" % msg)
        log("tearing down what was started (logs stay in %s)" % lay.logs)
        down(lay, quiet=True)
        err = WorldError(msg)
        err.reported = True
        raise err


def _up(lay, script, state):
    build_network(lay)
    ca_pem, ca_key, crt, key = make_certificates(lay)
    secrets_ = {
        "account_password": "demo-" + secrets.token_hex(6),
        "ss_password": "ss-" + secrets.token_hex(8),
        "trojan_password": "trojan-" + secrets.token_hex(8),
        "uuid": str(_uuid4()),
    }
    nodes = node_definitions()
    for n in nodes:
        if n["protocol"] == "shadowsocks":
            n["password"] = secrets_["ss_password"]
        elif n["protocol"] == "trojan":
            n["password"] = secrets_["trojan_password"]
        else:
            n["uuid"] = secrets_["uuid"]

    with open(os.path.join(lay.dir, "dns.json"), "w") as f:
        json.dump(DNS_NAMES, f, indent=2)
    procs = {}
    py = sys.executable
    procs["dns"] = start(lay, state, "dns", [py, script, "serve-dns", "--addr", DNS_ADDR, "--port", "53",
                                             "--table", os.path.join(lay.dir, "dns.json")])
    procs["origin"] = start(lay, state, "origin", [py, script, "serve-origin", "--addr", ORIGIN_ADDR,
                                                   "--cert", crt, "--key", key,
                                                   "--blackhole", "%s:%d" % (SERVER_ADDR, BLACKHOLE_PORT)])
    procs["ss-server"] = start(lay, state, "ss-server", [
        "ss-server", "-s", SERVER_ADDR, "-p", str(SS_PORT), "-k", secrets_["ss_password"], "-m", SS_METHOD,
        "-u", "-t", "120", "-d", DNS_ADDR])

    trojan_conf = os.path.join(lay.dir, "trojan.json")
    save_json(trojan_conf, {
        "run_type": "server", "local_addr": SERVER_ADDR, "local_port": TROJAN_PORT,
        # Not trojan: the fallback is the origin's plain HTTP.
        "remote_addr": ORIGIN_ADDR, "remote_port": 80,
        "password": [secrets_["trojan_password"]], "log_level": 1,
        "ssl": {"cert": crt, "key": key, "alpn": ["http/1.1"]},
        "tcp": {"no_delay": True, "keep_alive": True}})
    procs["trojan"] = start(lay, state, "trojan", ["trojan", "-c", trojan_conf])

    v2ray_conf = os.path.join(lay.dir, "v2ray.json")
    tls = {"certificates": [{"certificateFile": crt, "keyFile": key}]}
    vless = {"clients": [{"id": secrets_["uuid"]}], "decryption": "none"}
    save_json(v2ray_conf, {
        "log": {"loglevel": "warning"},
        "inbounds": [
            {"listen": SERVER_ADDR, "port": VLESS_PORT, "protocol": "vless", "settings": vless,
             "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": tls}},
            {"listen": SERVER_ADDR, "port": VLESS_WS_PORT, "protocol": "vless", "settings": vless,
             "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": tls,
                                "wsSettings": {"path": "/vl"}}}],
        "outbounds": [{"protocol": "freedom"}]})
    procs["v2ray"] = start(lay, state, "v2ray", ["v2ray", "-config", v2ray_conf])

    api_dir = os.path.join(lay.dir, "api")
    os.makedirs(api_dir, exist_ok=True)
    ready_file = os.path.join(api_dir, "ready.json")
    argv = [py, os.path.abspath(SERVICE_DOUBLE), "--dir", api_dir, "--allow-non-loopback",
            "--host", SERVER_ADDR, "--port", str(API_PORT), "--direct-host", DIRECT_ADDR,
            "--direct-port", str(API_PORT), "--ca-cert", ca_pem, "--ca-key", ca_key,
            "--cert-name", "api." + DOMAIN, "--cert-name", "direct." + DOMAIN, "--core-dns", DNS_ADDR,
            "--account", "%s:%s" % (ACCOUNT_EMAIL, secrets_["account_password"]),
            "--probe-url", "https://%s/probe" % PROBE_HOST]
    for n in nodes:
        argv += ["--node", node_arg(n)]
    procs["service-double"] = start(lay, state, "service-double", argv)

    # Readiness: every server answers on its port, seen from the client
    # namespace (which proves the path too), within READY_SECONDS.
    targets = {"dns": "dns:%s:53" % DNS_ADDR,
               "origin": "tcp:%s:80,tcp:%s:443" % (ORIGIN_ADDR, ORIGIN_ADDR),
               "ss-server": "tcp:%s:%d" % (SERVER_ADDR, SS_PORT),
               "trojan": "tcp:%s:%d" % (SERVER_ADDR, TROJAN_PORT),
               "v2ray": "tcp:%s:%d,tcp:%s:%d" % (SERVER_ADDR, VLESS_PORT, SERVER_ADDR, VLESS_WS_PORT),
               "service-double": "tcp:%s:%d,tcp:%s:%d" % (SERVER_ADDR, API_PORT, DIRECT_ADDR, API_PORT)}
    failed = probe_from_client(lay, script, targets, READY_SECONDS)
    for name, p in procs.items():
        if p.poll() is not None and name not in failed:
            failed[name] = "exited"
    if failed:
        parts = []
        for name in sorted(failed):
            code = procs[name].poll()
            why = failed[name] + ("" if code is None else " (exited with %d)" % code)
            last = tail(os.path.join(lay.logs, name + ".log"), 4)
            parts.append("%s: %s%s" % (name, why, ("\n    " + last.replace("\n", "\n    ")) if last else ""))
        raise WorldError("did not come up within %.0f s:\n  %s" % (READY_SECONDS, "\n  ".join(parts)))
    deadline = time.monotonic() + READY_SECONDS
    while not os.path.exists(ready_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        with open(ready_file) as f:
            ready = json.load(f)
    except (OSError, ValueError):
        raise WorldError("service-double: no %s" % ready_file)

    base = "https://%s:%d/v1/mobile/" % (SERVER_ADDR, API_PORT)
    world = {
        "prefix": lay.prefix,
        "dir": lay.dir,
        "namespaces": {"client": lay.client_ns, "server": lay.server_ns},
        "interfaces": {"client_veth": lay.client_veth, "server_veth": lay.server_veth, "origin": "lo"},
        "addresses": {"client": CLIENT_ADDR, "server": SERVER_ADDR, "direct": DIRECT_ADDR,
                      "origin": ORIGIN_ADDR, "dns": DNS_ADDR, "veth_prefixlen": VETH_PREFIXLEN},
        "ca_file": ca_pem,
        "api": {
            "base": base,
            "direct": "https://%s:%d/v1/mobile/" % (DIRECT_ADDR, API_PORT),
            "base_by_name": "https://api.%s:%d/v1/mobile/" % (DOMAIN, API_PORT),
            "control": "https://%s:%d/__test/" % (SERVER_ADDR, API_PORT),
            "control_token": ready["control_token"],
            "ca_file": ca_pem,
            "speed_url": base + "speedtest",
            "probe_url": base,
        },
        "account": {"email": ACCOUNT_EMAIL, "password": secrets_["account_password"]},
        "locations": {n["protocol"] if n["id"] != "vless-ws-1" else "vless-ws": n["id"] for n in nodes},
        # Automatic selection: the probe host the client must allow, and node
        # arguments (for the service double's /__test/nodes) of every node and of
        # the two that must lose.
        "auto": {
            "probe_hosts": [PROBE_HOST],
            "node_args": {n["id"]: node_arg(n) for n in nodes},
            "dead": node_arg(dict(nodes[0], id="dead-1", name="Dead node", code="PL", port=DEAD_PORT)),
            "blackhole": node_arg(dict(nodes[0], id="blackhole-1", name="Silent node", code="CZ",
                                       port=BLACKHOLE_PORT)),
        },
        "nodes": [{k: n[k] for k in ("id", "name", "code", "protocol", "host", "port", "method", "password",
                                     "uuid", "sni", "network", "path", "security", "dns_name") if k in n}
                  for n in nodes],
        "origin": {
            "address": ORIGIN_ADDR,
            "name": "origin." + DOMAIN,
            "http_whoami": "http://%s/whoami" % ORIGIN_ADDR,
            "https_whoami": "https://%s/whoami" % ORIGIN_ADDR,
            "https_whoami_by_name": "https://origin.%s/whoami" % DOMAIN,
            "bytes": "http://%s/bytes?n=" % ORIGIN_ADDR,
            # What /whoami answers: the client's own address when it goes
            # directly; the origin's own address when the traffic comes out of
            # a node (the nodes run in the server namespace, where the origin's
            # address is local and the kernel takes it as the source).
            "peer_direct": CLIENT_ADDR,
            "peer_tunnelled": ORIGIN_ADDR,
        },
        "dns": {"server": DNS_ADDR, "names": DNS_NAMES},
        "client": {
            "exec": ["ip", "netns", "exec", lay.client_ns],
            "env": {"QORVS_CORE_EXTRA_CA_FILE": ca_pem},
            "qorvsctl_args": ["--api-base", base, "--api-direct", "https://%s:%d/v1/mobile/" % (DIRECT_ADDR, API_PORT),
                              "--ca-file", ca_pem],
            "resolv_conf": os.path.join(lay.netns_etc(lay.client_ns), "resolv.conf"),
            "note": "run the client inside the client namespace with QORVS_CORE_EXTRA_CA_FILE set to ca_file: "
                    "the core trusts the nodes' certificates only through it",
        },
        "pids": {name: e["pid"] for name, e in state["pids"].items()},
        "logs": lay.logs,
    }
    save_json(lay.world_file, world)
    log("up: %s" % lay.world_file)


def _uuid4():
    import uuid
    return uuid.uuid4()


def probe_from_client(lay, script, targets, seconds):
    """{name: "tcp:h:p,dns:h:53"} -> {name: reason} of those that did not answer."""
    args = [sys.executable, script, "probe", "--seconds", str(seconds)]
    for name, what in targets.items():
        args += ["--target", "%s=%s" % (name, what)]
    r = subprocess.run(["ip", "netns", "exec", lay.client_ns, *args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=seconds + 15)
    try:
        return json.loads(r.stdout)
    except ValueError:
        return {name: "probe failed: %s" % r.stderr.strip() for name in targets}


# ------------------------------------------------------------------ down

def down(lay, quiet=False):
    state = load_state(lay) or {}
    client_ns = state.get("client_ns", lay.client_ns)
    server_ns = state.get("server_ns", lay.server_ns)
    for name, entry in (state.get("pids") or {}).items():
        if alive(entry):
            stop_pid(entry["pid"])
    # Anything still running inside the world's namespaces (a client a test
    # started there, a child of a node) belongs to the world.
    for ns in (client_ns, server_ns):
        for pid in ns_pids(ns):
            stop_pid(pid, grace=1.0)
    for ns in (client_ns, server_ns):
        if ns_exists(ns):
            r = run(["ip", "netns", "del", ns], check=False)
            if r.returncode != 0 and not quiet:
                log("ip netns del %s: %s" % (ns, r.stderr.strip()))
        shutil.rmtree(os.path.join("/etc/netns", ns), ignore_errors=True)
    for p in (lay.world_file, lay.state_file):
        try:
            os.remove(p)
        except FileNotFoundError:
            pass
    if not quiet:
        log("down: %s, %s" % (client_ns, server_ns))


# ---------------------------------------------------------------- status

def status(lay, quiet=False):
    ok = True
    lines = []
    state = load_state(lay)
    for ns in (lay.client_ns, lay.server_ns):
        have = ns_exists(ns)
        ok &= have
        lines.append("namespace %-20s %s" % (ns, "present" if have else "missing"))
    if state is None:
        lines.append("no %s" % lay.state_file)
        ok = False
    else:
        for name, entry in sorted(state.get("pids", {}).items()):
            a = alive(entry)
            ok &= a
            lines.append("process   %-20s pid %-8d %s" % (name, entry["pid"], "running" if a else "gone"))
    if not os.path.exists(lay.world_file):
        lines.append("no %s" % lay.world_file)
        ok = False
    if ok:
        targets = {"dns": "dns:%s:53" % DNS_ADDR, "origin": "tcp:%s:80,tcp:%s:443" % (ORIGIN_ADDR, ORIGIN_ADDR),
                   "ss-server": "tcp:%s:%d" % (SERVER_ADDR, SS_PORT), "trojan": "tcp:%s:%d" % (SERVER_ADDR, TROJAN_PORT),
                   "v2ray": "tcp:%s:%d,tcp:%s:%d" % (SERVER_ADDR, VLESS_PORT, SERVER_ADDR, VLESS_WS_PORT),
                   "service-double": "tcp:%s:%d" % (SERVER_ADDR, API_PORT)}
        failed = probe_from_client(lay, os.path.abspath(__file__), targets, 2.0)
        for name in sorted(targets):
            lines.append("answers   %-20s %s" % (name, failed.get(name, "yes")))
        ok &= not failed
    if not quiet:
        print("\n".join(lines))
        print("world %s: %s" % (lay.prefix, "up" if ok else "NOT up"))
    return ok


# --------------------------------------------------------------- probe

def dns_query(name, qtype=1, qid=None):
    qid = secrets.randbelow(65536) if qid is None else qid
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", qtype, 1)


def probe_main(args):
    """Inside a namespace: waits (bounded) until every target answers; prints
    {name: reason} of those that did not."""
    deadline = time.monotonic() + args.seconds
    pending = {}
    for t in args.target:
        name, _, what = t.partition("=")
        pending[name] = what.split(",")
    failed = {}
    last = {}
    while pending:
        for name in list(pending):
            left = []
            for item in pending[name]:
                kind, host, port = item.split(":")
                try:
                    if kind == "tcp":
                        with socket.create_connection((host, int(port)), timeout=1.0):
                            pass
                    else:
                        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                            s.settimeout(0.5)
                            s.sendto(dns_query("dns." + DOMAIN), (host, int(port)))
                            s.recvfrom(512)
                except OSError as e:
                    left.append(item)
                    last[name] = "%s %s:%s: %s" % (kind, host, port, e.strerror or e)
            if left:
                pending[name] = left
            else:
                del pending[name]
        if not pending or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    for name in pending:
        failed[name] = "no answer (%s)" % last.get(name, "?")
    print(json.dumps(failed))
    return 0


# ---------------------------------------------------------------- origin

class OriginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QorvTestOrigin/1"
    sys_version = ""
    MAX_BYTES = 1 << 30

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.do_GET()

    def send_text(self, status, text, ctype="text/plain; charset=utf-8"):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/whoami":
            return self.send_text(200, self.client_address[0])
        if url.path in ("/bytes", "/speedtest"):
            n = query.get("n", query.get("bytes", ""))
            if not n.isdigit() or int(n) > self.MAX_BYTES:
                return self.send_text(400, "n must be 0..%d\n" % self.MAX_BYTES)
            left = int(n)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(left))
            self.end_headers()
            if self.command == "HEAD":
                return
            chunk = bytes(range(256)) * 256
            while left > 0:
                k = min(left, len(chunk))
                self.wfile.write(chunk[:k])
                left -= k
            return
        if url.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/":
            return self.send_text(200, "Qorv test world origin: /whoami, /bytes?n=N, /speedtest?bytes=N, "
                                       "/generate_204\n")
        return self.send_text(404, "not found\n")


def _probe_post(handler):
    """The selection probe endpoint: echoes the nonce and the upload's digest
    and sends download_bytes bytes with their digest."""
    import hashlib
    url = urllib.parse.urlsplit(handler.path)
    query = dict(urllib.parse.parse_qsl(url.query))
    length = handler.headers.get("Content-Length", "0")
    if not length.isdigit() or int(length) > (1 << 20):
        return handler.send_text(400, "bad length\n")
    body = handler.rfile.read(int(length))
    n = query.get("download_bytes", "")
    if not n.isdigit() or int(n) > (1 << 20):
        return handler.send_text(400, "download_bytes must be 0..1048576\n")
    data = (bytes(range(256)) * (int(n) // 256 + 1))[:int(n)]
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Cache-Control", "no-store")
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("X-Qorvs-Probe-Nonce", handler.headers.get("X-Qorvs-Probe-Nonce", ""))
    handler.send_header("X-Qorvs-Upload-Sha256", hashlib.sha256(body).hexdigest())
    handler.send_header("X-Qorvs-Download-Sha256", hashlib.sha256(data).hexdigest())
    handler.end_headers()
    handler.wfile.write(data)


OriginHandler.do_POST = lambda self: (_probe_post(self) if urllib.parse.urlsplit(self.path).path == "/probe"
                                      else self.send_text(404, "not found\n"))


def _blackhole(addr, port):
    """Accepts connections and reads them without ever answering."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((addr, port))
    lsock.listen(64)

    def drain(c):
        try:
            while c.recv(65536):
                pass
        except OSError:
            pass
        finally:
            c.close()

    def accept():
        while True:
            c, _ = lsock.accept()
            threading.Thread(target=drain, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


class OriginServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def origin_main(args):
    plain = OriginServer((args.addr, args.http_port), OriginHandler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    secure = OriginServer((args.addr, args.https_port), OriginHandler)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    if args.blackhole:
        host, _, port = args.blackhole.rpartition(":")
        _blackhole(host, int(port))
    sys.stderr.write("origin: http://%s:%d https://%s:%d\n" % (args.addr, args.http_port, args.addr, args.https_port))
    sys.stderr.flush()
    _sleep_until_signal()


def _sleep_until_signal():
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    while not done.wait(3600):
        pass


# ------------------------------------------------------------------- dns

def dns_answer(query, table):
    """The answer to one DNS message, or None for one not worth answering."""
    if len(query) < 12:
        return None
    qid, flags, qd, _an, _ns, _ar = struct.unpack("!HHHHHH", query[:12])
    if flags & 0x8000:
        return None  # an answer, not a question
    opcode = (flags >> 11) & 0xF
    rd = flags & 0x0100

    def reply(rcode, question=b"", answers=b"", count=0):
        return struct.pack("!HHHHHH", qid, 0x8000 | 0x0400 | rd | 0x0080 | rcode,
                           1 if question else 0, count, 0, 0) + question + answers

    if opcode != 0 or qd != 1:
        return reply(4)  # NOTIMP
    labels, i = [], 12
    try:
        while True:
            n = query[i]
            i += 1
            if n == 0:
                break
            if n & 0xC0:
                return reply(1)
            labels.append(query[i:i + n].decode("ascii").lower())
            i += n
        qtype, qclass = struct.unpack("!HH", query[i:i + 4])
    except (IndexError, UnicodeDecodeError, struct.error):
        return reply(1)  # FORMERR
    question = query[12:i + 4]
    name = ".".join(labels)
    addr = table.get(name)
    if addr is None:
        return reply(3, question)  # NXDOMAIN
    if qtype in (1, 255) and qclass == 1:
        rr = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
        return reply(0, question, rr, 1)
    return reply(0, question)  # the name exists, without records of that type


def dns_main(args):
    with open(args.table) as f:
        table = {k.lower().rstrip("."): v for k, v in json.load(f).items()}

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            out = dns_answer(data, table)
            if out:
                sock.sendto(out, self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            try:
                while True:
                    head = self._read(2)
                    if not head:
                        return
                    msg = self._read(struct.unpack("!H", head)[0])
                    if msg is None:
                        return
                    out = dns_answer(msg, table)
                    if out:
                        self.request.sendall(struct.pack("!H", len(out)) + out)
            except OSError:
                return

        def _read(self, n):
            buf = b""
            while len(buf) < n:
                chunk = self.request.recv(n - len(buf))
                if not chunk:
                    return None
                buf += chunk
            return buf

    class UdpServer(socketserver.ThreadingUDPServer):
        daemon_threads = True
        allow_reuse_address = True

    class TcpServer(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    u = UdpServer((args.addr, args.port), Udp)
    t = TcpServer((args.addr, args.port), Tcp)
    threading.Thread(target=u.serve_forever, daemon=True).start()
    threading.Thread(target=t.serve_forever, daemon=True).start()
    sys.stderr.write("dns: %s:%d, %d names\n" % (args.addr, args.port, len(table)))
    sys.stderr.flush()
    _sleep_until_signal()


# ------------------------------------------------------------------ main

def main():
    script = os.path.abspath(__file__)
    p = argparse.ArgumentParser(prog="world", description="The Qorv test world in network namespaces")
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("up", "down", "status"):
        s = sub.add_parser(name)
        s.add_argument("--dir", default=None, help="the world's folder (default /tmp/qorv-testworld-PREFIX)")
        s.add_argument("--prefix", default=None, help="namespace name prefix (default qv, or the one DIR records)")
    s = sub.add_parser("serve-origin")
    s.add_argument("--addr", required=True)
    s.add_argument("--http-port", type=int, default=80)
    s.add_argument("--https-port", type=int, default=443)
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--blackhole", default="", help="addr:port that accepts and never answers")
    s = sub.add_parser("serve-dns")
    s.add_argument("--addr", required=True)
    s.add_argument("--port", type=int, default=53)
    s.add_argument("--table", required=True)
    s = sub.add_parser("probe")
    s.add_argument("--seconds", type=float, default=10.0)
    s.add_argument("--target", action="append", default=[])
    args = p.parse_args()

    if args.cmd == "serve-origin":
        return origin_main(args)
    if args.cmd == "serve-dns":
        return dns_main(args)
    if args.cmd == "probe":
        return probe_main(args)

    prefix = args.prefix
    if prefix is None and args.dir:
        try:
            with open(os.path.join(args.dir, "state.json")) as f:
                prefix = json.load(f).get("prefix")
        except (OSError, ValueError):
            pass
    try:
        lay = Layout(prefix or "qv", args.dir)
        if os.geteuid() != 0:
            raise WorldError("must run as root (network namespaces)")
        if args.cmd == "up":
            up(lay, script)
        elif args.cmd == "down":
            down(lay)
        else:
            return 0 if status(lay) else 1
    except WorldError as e:
        if not getattr(e, "reported", False):
            log(str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
