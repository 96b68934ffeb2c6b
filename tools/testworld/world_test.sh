#!/usr/bin/env bash
# Smoke test of the test world (tools/testworld): brings a world up in a
# temporary folder with a unique prefix, checks from inside the client
# namespace that the service double, the origin, the DNS server and every node
# answer (and that each node really relays, with an independent client), then
# takes it down and checks that nothing is left. Exits 77 (skipped) when not
# root, without "ip netns", or without the servers. Every wait is bounded.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
world="$here/world"

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces)"
ip netns list >/dev/null 2>&1 || skip "ip netns is not available"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
for p in ss-server ss-local trojan v2ray openssl curl getent "$py"; do
  command -v "$p" >/dev/null 2>&1 || skip "$p is not installed (scripts/packages.d/testworld.txt)"
done

prefix="qw$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
dir="$(mktemp -d /tmp/qorv-world-test.XXXXXX)"
failures=0
client_pids=()

cleanup() {
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null; done
  "$world" down --dir "$dir" --prefix "$prefix" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check_eq() {  # name got want
  if [ "$2" = "$3" ]; then pass "$1 = $3"; else fail "$1: got '$2', want '$3'"; fi
}
# A field of world.json by a Python expression over w.
field() { "$py" -c "import json,sys; w=json.load(open('$dir/world.json')); print($1)"; }

echo "world: prefix $prefix, dir $dir"
if ! timeout 60 "$world" up --dir "$dir" --prefix "$prefix"; then
  echo "FAIL: world up"; for f in "$dir"/logs/*.log; do echo "== $f"; tail -n 5 "$f"; done; exit 1
fi
[ -f "$dir/world.json" ] || { echo "FAIL: no world.json"; exit 1; }

# Up again is a no-op on a healthy world.
out="$(timeout 30 "$world" up --dir "$dir" --prefix "$prefix" 2>&1)"
case "$out" in *"already up"*) pass "second up leaves the world as it is" ;; *) fail "second up: $out" ;; esac

eval "$(field "'\\n'.join('%s=%s' % (k, __import__('shlex').quote(str(v))) for k, v in dict(cns=w['namespaces']['client'], sns=w['namespaces']['server'],
  client_addr=w['addresses']['client'], server_addr=w['addresses']['server'], ca=w['ca_file'],
  base=w['api']['base'], direct=w['api']['direct'], by_name=w['api']['base_by_name'],
  http_whoami=w['origin']['http_whoami'], https_whoami=w['origin']['https_whoami'],
  https_whoami_by_name=w['origin']['https_whoami_by_name'], bytes_url=w['origin']['bytes'],
  origin_addr=w['origin']['address'], dns_server=w['dns']['server'], tunnelled=w['origin']['peer_tunnelled'],
  pids=' '.join(str(p) for p in w['pids'].values())).items())")"
in_client() { timeout 15 ip netns exec "$cns" "$@"; }
get() { in_client curl -sS --max-time 5 --cacert "$ca" "$@"; }

# The service double over HTTPS with the world's CA: primary, direct, by name.
for url in "$base" "$direct" "$by_name"; do
  body="$(get "${url}app/version?platform=linux")"
  case "$body" in *min_supported*) pass "GET ${url}app/version" ;; *) fail "GET ${url}app/version: $body" ;; esac
done
check_eq "speedtest?bytes=12345 size" "$(get -o /dev/null -w '%{size_download}' "${base}speedtest?bytes=12345")" 12345

# Sign in and read the locations' core_configs: one per protocol, pointing at the nodes.
locs="$(in_client "$py" - "$dir/world.json" <<'EOF'
import json, ssl, sys, urllib.request
w = json.load(open(sys.argv[1]))
ctx = ssl.create_default_context(cafile=w["ca_file"])
def call(path, body=None, token=None):
    req = urllib.request.Request(w["api"]["base"] + path, data=json.dumps(body).encode() if body else None,
                                 headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
        return json.load(r)
tok = call("auth/email/login", {"email": w["account"]["email"], "password": w["account"]["password"],
                                "installation_id": "world-test"})["access_token"]
sub = call("subscriptions", token=tok)["subscriptions"][0]["subscription_id"]
cfg = call("subscriptions/%s/config" % sub, token=tok)
nodes = {n["id"]: n for n in w["nodes"]}
out = []
for loc in cfg["locations"]:
    ob = json.loads(loc["core_config"])["outbounds"][0]
    s = ob["settings"]
    server = (s.get("servers") or s.get("vnext"))[0]
    n = nodes[loc["id"]]
    ok = ob["protocol"] == n["protocol"] and server["address"] == n["host"] and server["port"] == n["port"]
    if n["protocol"] in ("trojan", "vless"):
        ok = ok and ob["streamSettings"]["security"] == "tls" and \
            ob["streamSettings"]["tlsSettings"]["serverName"] == n["sni"]
    out.append("%s:%s:%s" % (loc["id"], ob["protocol"], "ok" if ok else "MISMATCH"))
print(" ".join(sorted(out)))
EOF
)"
check_eq "locations" "$locs" "ss-1:shadowsocks:ok trojan-1:trojan:ok vless-1:vless:ok vless-ws-1:vless:ok"

# The origin seen directly: it answers the client's own address.
check_eq "http whoami (direct)" "$(get "$http_whoami")" "$client_addr"
check_eq "https whoami (direct)" "$(get "$https_whoami")" "$client_addr"
check_eq "https whoami by name" "$(get "$https_whoami_by_name")" "$client_addr"
check_eq "bytes?n=100000 size" "$(get -o /dev/null -w '%{size_download}' "${bytes_url}100000")" 100000

# DNS: known names, NXDOMAIN otherwise, over UDP (getent) and TCP.
check_eq "DNS origin.qorv.test" "$(in_client getent ahostsv4 origin.qorv.test | awk 'NR==1{print $1}')"  "$origin_addr"
in_client getent hosts nowhere.qorv.test >/dev/null; check_eq "DNS nowhere.qorv.test (getent status)" "$?" 2
tcp_dns="$(in_client "$py" - "$dns_server" <<'EOF'
import socket, struct, sys
q = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x03api\x04qorv\x04test\x00" + struct.pack("!HH", 1, 1)
s = socket.create_connection((sys.argv[1], 53), timeout=5)
s.sendall(struct.pack("!H", len(q)) + q)
n = struct.unpack("!H", s.recv(2))[0]
a = b""
while len(a) < n:
    a += s.recv(n - len(a))
print(socket.inet_ntoa(a[-4:]))
EOF
)"
check_eq "DNS over TCP api.qorv.test" "$tcp_dns" "$server_addr"

# Every node accepts a connection on its port.
while read -r id host port; do
  if in_client bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; then pass "node $id accepts on $host:$port"
  else fail "node $id: no connection to $host:$port"; fi
done < <(field "'\n'.join('%s %s %s' % (n['id'], n['host'], n['port']) for n in w['nodes'])")

# Each node relays, with an independent client (SOCKS on 127.0.0.1 in the
# client namespace): the origin then sees the tunnelled address.
cl="$dir/clients"; mkdir -p "$cl"
"$py" - "$dir/world.json" "$cl" <<'EOF'
import json, sys
w, cl = json.load(open(sys.argv[1])), sys.argv[2]
n = {x["id"]: x for x in w["nodes"]}
s, t = n["ss-1"], n["trojan-1"]
open(cl + "/ss.args", "w").write("-s %s -p %d -k %s -m %s -l 11080 -b 127.0.0.1\n" %
                                 (s["host"], s["port"], s["password"], s["method"]))
json.dump({"run_type": "client", "local_addr": "127.0.0.1", "local_port": 11081, "remote_addr": t["host"],
           "remote_port": t["port"], "password": [t["password"]], "log_level": 2,
           "ssl": {"verify": True, "verify_hostname": True, "cert": w["ca_file"], "sni": t["sni"]}},
          open(cl + "/trojan.json", "w"))
def vless(x, tag):
    st = {"network": x["network"], "security": "tls", "tlsSettings": {"serverName": x["sni"]}}
    if x["network"] == "ws":
        st["wsSettings"] = {"path": x["path"]}
    return {"tag": tag, "protocol": "vless", "streamSettings": st, "settings": {"vnext": [
        {"address": x["host"], "port": x["port"], "users": [{"id": x["uuid"], "encryption": "none"}]}]}}
json.dump({"log": {"loglevel": "warning"},
           "inbounds": [{"listen": "127.0.0.1", "port": 11082, "protocol": "socks", "tag": "a"},
                        {"listen": "127.0.0.1", "port": 11083, "protocol": "socks", "tag": "b"}],
           "outbounds": [vless(n["vless-1"], "va"), vless(n["vless-ws-1"], "vb")],
           "routing": {"rules": [{"type": "field", "inboundTag": ["a"], "outboundTag": "va"},
                                 {"type": "field", "inboundTag": ["b"], "outboundTag": "vb"}]}},
          open(cl + "/v2ray.json", "w"))
EOF
# shellcheck disable=SC2046
ip netns exec "$cns" ss-local $(cat "$cl/ss.args") >"$cl/ss.log" 2>&1 & client_pids+=($!)
ip netns exec "$cns" trojan -c "$cl/trojan.json" >"$cl/trojan.log" 2>&1 & client_pids+=($!)
# v2ray checks the nodes' certificates against the system store: the world's
# CA is added through its own environment variable for this client only.
ip netns exec "$cns" env SSL_CERT_FILE="$ca" v2ray -config "$cl/v2ray.json" >"$cl/v2ray.log" 2>&1 & client_pids+=($!)
for entry in "ss-1 11080" "trojan-1 11081" "vless-1 11082" "vless-ws-1 11083"; do
  set -- $entry
  got=""
  for _ in $(seq 1 30); do  # at most ~6 s for the client to listen
    got="$(in_client curl -sS --max-time 5 --socks5-hostname "127.0.0.1:$2" --cacert "$ca" \
             "https://origin.qorv.test/whoami" 2>/dev/null)" && break
    sleep 0.2
  done
  check_eq "whoami through node $1" "$got" "$tunnelled"
done
for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null; done
for pid in "${client_pids[@]}"; do wait "$pid" 2>/dev/null; done
client_pids=()

"$world" status --dir "$dir" >/dev/null && pass "status says up" || fail "status says not up"

# Down: no namespace, no process, no /etc/netns entry, no interface on the host.
timeout 60 "$world" down --dir "$dir" --prefix "$prefix" || fail "world down"
for ns in "$cns" "$sns"; do
  if ip netns list | grep -qw "$ns"; then fail "namespace $ns is left"; else pass "namespace $ns is gone"; fi
  [ -e "/etc/netns/$ns" ] && fail "/etc/netns/$ns is left"
done
for pid in $pids; do
  [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && fail "process $pid is left"
done
pass "no recorded process is left"
ip link show "${prefix}-c" >/dev/null 2>&1 && fail "interface ${prefix}-c on the host"
ip link show "${prefix}-s" >/dev/null 2>&1 && fail "interface ${prefix}-s on the host"
timeout 30 "$world" down --dir "$dir" --prefix "$prefix" && pass "a second down is harmless" || fail "second down"
"$world" status --dir "$dir" --prefix "$prefix" >/dev/null && fail "status says up after down"

if [ "$failures" -gt 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
