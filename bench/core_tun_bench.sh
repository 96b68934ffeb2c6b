#!/bin/bash
# TCP throughput through the TUN inbound with a freedom outbound, next to the
# plain veth path in the same run:
#
#   client namespace --(route via the "Qorv" adapter)--> core --freedom--> veth --> server namespace
#   client namespace ------------------------------------------------------ veth --> server namespace
#
# Prints MB/s of both paths, their ratio, the core's CPU seconds per GB
# (utime+stime of the core process from /proc/<pid>/stat) and, for one long
# bulk transfer through the tunnel, the slowest one-second interval (a stall
# shows as a near-zero minimum). Repeats and prints the median of each figure.
#
#   sudo bench/core_tun_bench.sh [build-dir] [seconds per run] [repeats] [bulk seconds]
#
# Runs by hand, not in CI. Needs root (namespaces, TUN), iproute2, iperf3, jq.
set -euo pipefail
build=${1:-build/rel}
secs=${2:-10}
repeats=${3:-3}
bulk=${4:-60}
case $build in /*) ;; *) build="$PWD/$build" ;; esac
core="$build/src/core/qorvs-core"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (network namespaces and a TUN adapter)"; exit 0; fi
for p in ip iperf3 jq; do command -v $p >/dev/null || { echo "skipped: needs $p"; exit 0; }; done
[ -e /dev/net/tun ] || { echo "skipped: no /dev/net/tun"; exit 0; }
[ -x "$core" ] || { echo "build qorvs-core first ($core)"; exit 1; }

id=$$
C=qvb-c-$id
S=qvb-s-$id
dir=$(mktemp -d /tmp/qorv-tunbench-XXXXXX)
server_pid=
core_pid=
cleanup() {
  [ -n "$core_pid" ] && { exec 8>&- 2>/dev/null || true; sleep 0.5; kill "$core_pid" 2>/dev/null || true; }
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$S" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$C"
ip netns add "$S"
ip link add qvb0 netns "$C" type veth peer name qvb1 netns "$S"
ip -n "$C" link set lo up
ip -n "$S" link set lo up
ip -n "$C" addr add 10.77.0.1/24 dev qvb0
ip -n "$S" addr add 10.77.0.2/24 dev qvb1
ip -n "$C" link set qvb0 up
ip -n "$S" link set qvb1 up
ip -n "$S" addr add 10.88.0.1/32 dev lo
ip -n "$C" route add default via 10.77.0.2

ip netns exec "$S" iperf3 -s -B 0.0.0.0 -p 5201 >/dev/null 2>&1 &
server_pid=$!

cat > "$dir/config.json" <<J
{"log":{"loglevel":"warning","error":"$dir/core.log"},"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"Qorv","mtu":1500,"gateway":["172.19.0.1/30"],"autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1"],"autoOutboundsInterface":"auto"},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}}],"outbounds":[{"tag":"direct","protocol":"freedom"}]}
J
mkfifo "$dir/in" "$dir/out"
ip netns exec "$C" "$core" --qorvs-core <"$dir/in" >"$dir/out" &
core_pid=$!
exec 8>"$dir/in"
tr -d '\n' <"$dir/config.json" >&8
echo >&8
read -r -t 10 answer <"$dir/out" || answer=""
[ "$answer" = ok ] || { echo "core did not start: $answer"; cat "$dir/core.log" 2>/dev/null; exit 1; }
sleep 1

hz=$(getconf CLK_TCK)
cpu() { awk '{print $14+$15}' /proc/"$core_pid"/stat; }
# iperf3 client in the client namespace; prints "bytes min-interval-bytes/s".
run() {  # target seconds
  ip netns exec "$C" iperf3 -c "$1" -p 5201 -t "$2" -i 1 -J > "$dir/r.json"
  jq -r '[.end.sum_received.bytes, ([.intervals[].sum.bits_per_second] | min / 8)] | @tsv' "$dir/r.json"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: > "$dir/veth"; : > "$dir/tun"; : > "$dir/ratio"; : > "$dir/cpu"
printf '%-4s %12s %12s %8s %12s\n' run "veth MB/s" "tun MB/s" ratio "CPU-s/GB"
for i in $(seq "$repeats"); do
  read -r vb _ < <(run 10.77.0.2 "$secs")
  c0=$(cpu)
  read -r tb _ < <(run 10.88.0.1 "$secs")
  c1=$(cpu)
  v=$(awk -v b="$vb" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')
  t=$(awk -v b="$tb" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')
  r=$(awk -v a="$t" -v b="$v" 'BEGIN {printf "%.3f", a / b}')
  g=$(awk -v c=$((c1 - c0)) -v hz="$hz" -v b="$tb" 'BEGIN {printf "%.3f", c / hz / (b / 1e9)}')
  printf '%-4s %12s %12s %8s %12s\n' "$i" "$v" "$t" "$r" "$g"
  echo "$v" >> "$dir/veth"; echo "$t" >> "$dir/tun"; echo "$r" >> "$dir/ratio"; echo "$g" >> "$dir/cpu"
done
printf '%-4s %12s %12s %8s %12s\n' median "$(median < "$dir/veth")" "$(median < "$dir/tun")" \
  "$(median < "$dir/ratio")" "$(median < "$dir/cpu")"

if [ "$bulk" -gt 0 ]; then
  c0=$(cpu)
  read -r bb bmin < <(run 10.88.0.1 "$bulk")
  c1=$(cpu)
  awk -v b="$bb" -v s="$bulk" -v m="$bmin" -v c=$((c1 - c0)) -v hz="$hz" 'BEGIN {
    printf "bulk %ds through the tunnel: %.1f MB/s, slowest 1 s interval %.1f MB/s, %.3f CPU-s/GB\n",
      s, b / s / 1e6, m / 1e6, c / hz / (b / 1e9) }'
  retr=$(jq -r '.end.sum_sent.retransmits // 0' "$dir/r.json")
  echo "bulk retransmits (client side): $retr"
fi
grep -i "warn\|error" "$dir/core.log" 2>/dev/null | head -5 || true
