#!/bin/bash
# Loopback downloads through our core and through Debian's clients against
# the same servers, side by side in one run. Prints MB/s, the client's CPU
# seconds per GB (utime+stime from /proc) and the added time per new
# connection (median of 60 paired small fetches, through the client minus
# direct, curl's own start left out).
# Download figures are the median of three runs per client.
#   bench/core_proto_bench.sh [build-dir] [megabytes]
set -euo pipefail
build=${1:-build/dev}
mb=${2:-512}
core="$PWD/$build/src/shell/qorvsvpn"
for p in ss-server ss-local trojan v2ray socat curl openssl python3; do
  command -v $p >/dev/null || { echo "needs $p"; exit 1; }
done
[ -x "$core" ] || { echo "build qorvsvpn first ($core)"; exit 1; }
dir=$(mktemp -d /tmp/qorv-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; exec 9>&- 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
cd "$dir"
hz=$(getconf CLK_TCK)
uuid=b831381d-6324-4d53-ad4f-8cda48b30811
{ printf 'HTTP/1.0 200 OK\r\n\r\n'; head -c $((mb << 20)) /dev/urandom; } > big
{ printf 'HTTP/1.0 200 OK\r\nContent-Length: 1024\r\n\r\n'; head -c 1024 /dev/urandom; } > small
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext 2>/dev/null
export QORVS_CORE_EXTRA_CA_FILE=$dir/ca.pem

socat TCP-LISTEN:19001,bind=127.0.0.1,fork,reuseaddr EXEC:"cat $dir/big" 2>/dev/null & pids+=($!)
# The small answers come from one process that never forks: a process
# started per connection would add more noise than the figure measured.
python3 -c '
import asyncio, sys
body = open(sys.argv[1], "rb").read()
async def answer(r, w):
    try:
        await r.readuntil(b"\r\n\r\n")
        w.write(body)
        await w.drain()
    finally:
        w.close()
async def main():
    server = await asyncio.start_server(answer, "127.0.0.1", 19002)
    await server.serve_forever()
asyncio.run(main())' "$dir/small" 2>/dev/null & pids+=($!)
ss-server -s 127.0.0.1 -p 19011 -k bench -m aes-256-gcm >/dev/null 2>&1 & pids+=($!)
ss-server -s 127.0.0.1 -p 19012 -k bench -m chacha20-ietf-poly1305 >/dev/null 2>&1 & pids+=($!)
cat > trojan-server.json <<J
{"run_type":"server","local_addr":"127.0.0.1","local_port":19013,"remote_addr":"127.0.0.1","remote_port":19002,"password":["bench"],"log_level":3,"ssl":{"cert":"$dir/srv.pem","key":"$dir/srv.key"}}
J
trojan -c trojan-server.json >/dev/null 2>&1 & pids+=($!)
cat > v2-server.json <<J
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":19014,"protocol":"vless","settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":"$dir/srv.pem","keyFile":"$dir/srv.key"}]}}}],"outbounds":[{"protocol":"freedom"}]}
J
v2ray -config v2-server.json >/dev/null 2>&1 & pids+=($!)
sleep 1.5

cpu() { awk '{print $14+$15}' /proc/$1/stat; }
added_ms() {  # median over 60 pairs of (fetch through the proxy - direct fetch), new connections, curl's start left out
  for _ in $(seq 60); do
    echo "$(curl -s -o /dev/null -w '%{time_total}' http://127.0.0.1:19002/) $(curl -s $1 -o /dev/null -w '%{time_total}' http://127.0.0.1:19002/)"
  done | awk '{ print ($2 - $1) * 1000 }' | sort -g | awk '{ t[NR] = $1 } END { printf "%.2f", t[int((NR + 1) / 2)] }'
}
printf '%-34s %9s %10s %14s\n' client MB/s CPU-s/GB "+ms/connection"
measure() {  # name pid socks-port
  # Three downloads per client; the median of each figure is printed, as one
  # run on a shared machine can be off by a third.
  local name=$1 pid=$2 port=$3 c0 c1 t0 t1 add rates="" cpus=""
  sleep 0.5
  for _ in 1 2 3; do
    c0=$(cpu $pid); t0=$(date +%s%N)
    curl -s -x socks5h://127.0.0.1:$port http://127.0.0.1:19001/ -o /dev/null
    t1=$(date +%s%N); c1=$(cpu $pid)
    rates="$rates $(awk -v mb=$mb -v ns=$((t1 - t0)) 'BEGIN { printf "%.1f", mb / (ns / 1e9) }')"
    cpus="$cpus $(awk -v mb=$mb -v ticks=$((c1 - c0)) -v hz=$hz 'BEGIN { printf "%.3f", (ticks / hz) / (mb / 1024) }')"
  done
  add=$(added_ms "-x socks5h://127.0.0.1:$port")
  median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | sed -n 2p; }
  awk -v n="$name" -v r=$(median "$rates") -v c=$(median "$cpus") -v add=$add \
    'BEGIN { printf "%-34s %9.0f %10.2f %14.2f\n", n, r, c, add }'
  kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true
}
ours() {  # name outbound-json
  rm -f fifo; mkfifo fifo
  "$core" --qorvs-core < fifo > core.out 2>&1 &
  local pid=$!
  exec 9>fifo
  echo "{\"inbounds\":[{\"protocol\":\"socks\",\"listen\":\"127.0.0.1\",\"port\":19100}],\"outbounds\":[$2]}" >&9
  measure "$1" $pid 19100
  exec 9>&-
}
ss_out() { echo "{\"protocol\":\"shadowsocks\",\"settings\":{\"servers\":[{\"address\":\"127.0.0.1\",\"port\":$1,\"method\":\"$2\",\"password\":\"bench\"}]}}"; }
v2_client() {  # name outbound-json
  echo "{\"log\":{\"loglevel\":\"none\"},\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":19101,\"protocol\":\"socks\"}],\"outbounds\":[$2]}" > v2c.json
  SSL_CERT_FILE=$dir/ca.pem v2ray -config v2c.json >/dev/null 2>&1 &
  measure "$1" $! 19101
}

for m in "19011 aes-256-gcm" "19012 chacha20-ietf-poly1305"; do
  set -- $m
  ours "qorv shadowsocks $2" "$(ss_out $1 $2)"
  ss-local -s 127.0.0.1 -p $1 -l 19102 -k bench -m $2 >/dev/null 2>&1 &
  measure "ss-local $2" $! 19102
  v2_client "v2ray shadowsocks $2" "$(ss_out $1 $2)"
done
tj='{"protocol":"trojan","settings":{"servers":[{"address":"localhost","port":19013,"password":"bench"}]},"streamSettings":{"security":"tls"}}'
ours "qorv trojan" "$tj"
cat > trojan-client.json <<J
{"run_type":"client","local_addr":"127.0.0.1","local_port":19103,"remote_addr":"localhost","remote_port":19013,"password":["bench"],"log_level":3,"ssl":{"verify":true,"cert":"$dir/ca.pem","sni":"localhost"}}
J
trojan -c trojan-client.json >/dev/null 2>&1 &
measure "trojan client" $! 19103
v2_client "v2ray trojan" "$tj"
vl="{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"localhost\",\"port\":19014,\"users\":[{\"id\":\"$uuid\",\"encryption\":\"none\"}]}]},\"streamSettings\":{\"security\":\"tls\"}}"
ours "qorv vless+tls" "$vl"
v2_client "v2ray vless+tls" "$vl"
