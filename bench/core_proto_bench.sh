#!/bin/bash
# Loopback downloads through our core and through Debian's clients against
# the same servers, side by side in one run. Prints MB/s, the client's CPU
# seconds per GB (utime+stime from /proc) and the added time per new
# connection (median of 150 paired small fetches, through the client minus
# direct, curl's own start left out, taken in turns across all clients,
# with the quartiles beside it).
# Download figures are the median of three runs per client.
#   bench/core_proto_bench.sh [build-dir] [megabytes]
set -euo pipefail
build=${1:-build/dev}
mb=${2:-512}
core="$PWD/$build/src/core/qorvs-core"
# Hysteria 2 has no independent server in Debian: ours (tools/hysteria_server)
# stands in; it is a test server, so its own speed bounds the figure.
hyserver="$PWD/$build/tools/qorvs-hysteria-server"
for p in ss-server ss-local trojan v2ray socat curl openssl python3; do
  command -v $p >/dev/null || { echo "needs $p"; exit 1; }
done
[ -x "$core" ] || { echo "build qorvs-core first ($core)"; exit 1; }
dir=$(mktemp -d /tmp/qorv-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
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
if [ -x "$hyserver" ]; then
  "$hyserver" --listen 127.0.0.1:19015 --cert "$dir/srv.pem" --key "$dir/srv.key" --auth bench >/dev/null 2>&1 & pids+=($!)
fi
sleep 1.5

cpu() { awk '{print $14+$15}' /proc/$1/stat; }
names=() cpids=() ports=()
client() {  # name pid socks-port: a client that is up and waiting
  names+=("$1") cpids+=("$2") ports+=("$3")
}
core_n=0
ours() {  # name outbound-json
  local port=$((19100 + core_n)) fifo="fifo$core_n" fd
  core_n=$((core_n + 1))
  rm -f "$fifo"; mkfifo "$fifo"
  "$core" --qorvs-core < "$fifo" > "core$port.out" 2>&1 &
  local pid=$!
  pids+=($pid)
  exec {fd}>"$fifo"  # stays open: the core runs until its input closes
  echo "{\"inbounds\":[{\"protocol\":\"socks\",\"listen\":\"127.0.0.1\",\"port\":$port}],\"outbounds\":[$2]}" >&$fd
  client "$1" $pid $port
}
v2_n=0
v2_client() {  # name outbound-json
  local port=$((19200 + v2_n))
  v2_n=$((v2_n + 1))
  echo "{\"log\":{\"loglevel\":\"none\"},\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":$port,\"protocol\":\"socks\"}],\"outbounds\":[$2]}" > "v2c$port.json"
  SSL_CERT_FILE=$dir/ca.pem v2ray -config "v2c$port.json" >/dev/null 2>&1 &
  pids+=($!)
  client "$1" $! $port
}
ss_out() { echo "{\"protocol\":\"shadowsocks\",\"settings\":{\"servers\":[{\"address\":\"127.0.0.1\",\"port\":$1,\"method\":\"$2\",\"password\":\"bench\"}]}}"; }

ss_n=0
for m in "19011 aes-256-gcm" "19012 chacha20-ietf-poly1305"; do
  set -- $m
  ours "qorv shadowsocks $2" "$(ss_out $1 $2)"
  ss-local -s 127.0.0.1 -p $1 -l $((19300 + ss_n)) -k bench -m $2 >/dev/null 2>&1 &
  pids+=($!)
  client "ss-local $2" $! $((19300 + ss_n))
  ss_n=$((ss_n + 1))
  v2_client "v2ray shadowsocks $2" "$(ss_out $1 $2)"
done
tj='{"protocol":"trojan","settings":{"servers":[{"address":"localhost","port":19013,"password":"bench"}]},"streamSettings":{"security":"tls"}}'
ours "qorv trojan" "$tj"
cat > trojan-client.json <<J
{"run_type":"client","local_addr":"127.0.0.1","local_port":19310,"remote_addr":"localhost","remote_port":19013,"password":["bench"],"log_level":3,"ssl":{"verify":true,"cert":"$dir/ca.pem","sni":"localhost"}}
J
trojan -c trojan-client.json >/dev/null 2>&1 &
pids+=($!)
client "trojan client" $! 19310
v2_client "v2ray trojan" "$tj"
vl="{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"localhost\",\"port\":19014,\"users\":[{\"id\":\"$uuid\",\"encryption\":\"none\"}]}]},\"streamSettings\":{\"security\":\"tls\"}}"
ours "qorv vless+tls" "$vl"
v2_client "v2ray vless+tls" "$vl"
if [ -x "$hyserver" ]; then
  ours "qorv hysteria2 (our test server)" '{"protocol":"hysteria","settings":{"version":2,"address":"localhost","port":19015},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"bench"}}}'
else
  echo "no $hyserver: hysteria2 left out"
fi
sleep 1.5

# Downloads, one client at a time. Three per client; the median of each
# figure is printed, as one run on a shared machine can be off by a third.
declare -A rate cpus
for i in "${!names[@]}"; do
  rs="" cs=""
  for _ in 1 2 3; do
    c0=$(cpu ${cpids[$i]}); t0=$(date +%s%N)
    curl -s -x socks5h://127.0.0.1:${ports[$i]} http://127.0.0.1:19001/ -o /dev/null
    t1=$(date +%s%N); c1=$(cpu ${cpids[$i]})
    rs="$rs $(awk -v mb=$mb -v ns=$((t1 - t0)) 'BEGIN { printf "%.1f", mb / (ns / 1e9) }')"
    cs="$cs $(awk -v mb=$mb -v ticks=$((c1 - c0)) -v hz=$hz 'BEGIN { printf "%.3f", (ticks / hz) / (mb / 1024) }')"
  done
  median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | sed -n 2p; }
  rate[$i]=$(median "$rs") cpus[$i]=$(median "$cs")
done

# Time added per new connection: small fetches through every client in
# turn, each paired with a direct one, so slow and quiet moments of the
# machine fall on all clients alike. The turn starts one client later each
# round: a client that always followed the same one would always meet what
# that one leaves running (a runtime's background threads, closing
# connections), which moved a figure by up to 0.2 ms here. Median of 150
# pairs per client, curl's own start left out: with 60, two runs of the same
# build differed by up to 0.1 ms, as much as the gaps being judged. The
# quartiles show how far a difference between two clients stands out.
for round in $(seq 150); do
  for k in "${!names[@]}"; do
    i=$(((k + round) % ${#names[@]}))
    echo "$i $(curl -s -o /dev/null -w '%{time_total}' http://127.0.0.1:19002/) $(curl -s -x socks5h://127.0.0.1:${ports[$i]} -o /dev/null -w '%{time_total}' http://127.0.0.1:19002/)"
  done
done > added
printf '%-40s %9s %10s %14s %12s\n' client MB/s CPU-s/GB "+ms/connection" quartiles
for i in "${!names[@]}"; do
  add=$(awk -v i=$i '$1 == i { print ($3 - $2) * 1000 }' added | sort -g |
    awk '{ t[NR] = $1 } END { printf "%.2f %.2f-%.2f", t[int((NR + 1) / 2)], t[int((NR + 3) / 4)], t[int((3 * NR + 1) / 4)] }')
  awk -v n="${names[$i]}" -v r=${rate[$i]} -v c=${cpus[$i]} -v add="$add" \
    'BEGIN { split(add, a, " "); printf "%-40s %9.0f %10.2f %14.2f %12s\n", n, r, c, a[1], a[2] }'
done
