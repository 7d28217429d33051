#!/usr/bin/env bash
# The deployment past one machine: a real haproxy in TCP mode (leastconn, a maxconn per server, a queue
# timeout) in front of two swmail serve sharing one output folder, one of them sent the PROXY header of
# version 1 and the other of version 2. Every put arrives once; --allow and the log see the store's address,
# not the balancer's; a server that does not trust the balancer refuses its PROXY header.
# Usage: sync_haproxy_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
swmail="$1/swmail"
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
fail_details() {
  for log in "$work"/*.log; do [ -f "$log" ] && tail -15 "$log" | sed "s|^|  $(basename "$log"): |" >&2; done
}
command -v haproxy >/dev/null || fail "haproxy is not installed (scripts/setup.sh test installs it)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ids=(--client-id STORE-0042 --server-id HEADOFFICE)
balancer=127.0.0.9  # the address haproxy connects to the servers from; the stores come from 127.0.0.1

# serve NAME ARGS...: a server on loopback; sets the variable port_NAME.
serve() {
  local name=$1
  shift
  "$swmail" serve --port 0 --bind 127.0.0.1 "${ids[@]}" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  wait_for "$work/$name.log" '^listening on port'
  printf -v "port_$name" '%s' "$(awk '/^listening on port/ {print $4}' "$work/$name.log")"
}
mkdir "$work/shared" "$work/other"
serve a --out "$work/shared" --proxy-from "$balancer" --allow 127.0.0.1
serve b --out "$work/shared" --proxy-from "$balancer/32" --allow 127.0.0.0/8
serve strict --out "$work/other"
serve narrow --out "$work/other" --proxy-from "$balancer" --allow 10.0.0.0/8

front=$(free_port) front_strict=$(free_port) front_narrow=$(free_port)
cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 2000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout queue 60s
frontend stores
  bind 127.0.0.1:$front
  default_backend head_office
frontend stores_strict
  bind 127.0.0.1:$front_strict
  default_backend strict
frontend stores_narrow
  bind 127.0.0.1:$front_narrow
  default_backend narrow
backend head_office
  balance leastconn
  server a 127.0.0.1:$port_a source $balancer send-proxy maxconn 8
  server b 127.0.0.1:$port_b source $balancer send-proxy-v2 maxconn 8
backend strict
  server strict 127.0.0.1:$port_strict source $balancer send-proxy
backend narrow
  server narrow 127.0.0.1:$port_narrow source $balancer send-proxy-v2
CFG
haproxy -c -f "$work/haproxy.cfg" >"$work/haproxy-check.log" 2>&1 || fail "haproxy refused the configuration"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $front), 1)" 2>/dev/null && break
  sleep 0.05
done

# 24 puts at once through the balancer: each stored once in the shared folder.
for i in $(seq 1 24); do head -c $((50000 + i)) /dev/urandom >"$work/put$i.bin"; done
puts=()
for i in $(seq 1 24); do
  "$swmail" put "$work/put$i.bin" --to "127.0.0.1:$front" "${ids[@]}" >"$work/put$i.out" 2>&1 &
  puts+=($!)
done
failed=0
for p in "${puts[@]}"; do wait "$p" || failed=$((failed + 1)); done
[ "$failed" -eq 0 ] || { cat "$work"/put*.out >&2; fail "$failed of 24 puts through haproxy failed"; }
[ "$(ls "$work/shared" | wc -l)" -eq 24 ] || fail "expected 24 files in the shared folder: $(ls "$work/shared")"
for i in $(seq 1 24); do
  n=0
  for f in "$work"/shared/received-*.bin; do cmp -s "$f" "$work/put$i.bin" && n=$((n + 1)); done
  [ "$n" -eq 1 ] || fail "put $i stored $n times"
done
# Both servers took puts, and logged the store's address, never the balancer's.
for name in a b; do
  grep -Eq "Z 127\.0\.0\.1:[0-9]+ accepted put" "$work/$name.log" || fail "server $name logged no put from the store"
  grep -q "$balancer" "$work/$name.log" && fail "server $name logged the balancer's address"
done

# A server that does not trust the balancer refuses its PROXY header; one whose --allow leaves the store
# out declines it by the store's address.
expect 3 "$swmail" put "$work/put1.bin" --to "127.0.0.1:$front_strict" "${ids[@]}" --timeout 5
wait_for "$work/strict.log" "Unrecognized data received"
expect 3 "$swmail" put "$work/put1.bin" --to "127.0.0.1:$front_narrow" "${ids[@]}" --timeout 5
wait_for "$work/narrow.log" "Z 127\.0\.0\.1:[0-9]* declined (not in --allow)"
[ -z "$(ls "$work/other")" ] || fail "a refused put was stored"
echo "sync haproxy test passed"
