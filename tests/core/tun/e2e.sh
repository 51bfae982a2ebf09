#!/bin/bash
# The core's TUN inbound end to end, inside network namespaces this script makes: a "client"
# namespace (where the core runs and makes its interface) joined by a veth pair to a "server"
# namespace that holds the VLESS line (Debian's v2ray), the web sites, a UDP echo and the DNS
# servers, under the public addresses the configuration names. No packet leaves them.
# Usage: e2e.sh CORE_BINARY
set -euo pipefail
if [ -z "${VLM_TUN_NS:-}" ]; then
  exec env VLM_TUN_NS=1 unshare -rnm --propagation private "$0" "$@"
fi
core=$1
here=$(cd "$(dirname "$0")" && pwd)
# Pipes end in "grep PATTERN >/dev/null", never "grep -q": under pipefail, grep -q leaving at the
# first match can kill the writer with SIGPIPE and fail a check that matched.
fail() { echo "FAIL: $*"; [ -f "$work/core.log" ] && { echo "--- core log"; tail -40 "$work/core.log"; }; exit 1; }
pass() { echo "ok: $*"; }

source "$here/world.sh"

# Without CAP_NET_ADMIN: check passes, run fails at once with one line that says what to do
"$core" check -c "$work/config.json" || fail "check refused the configuration"
set +e
setpriv --bounding-set -net_admin --inh-caps -net_admin "$core" run -c "$work/config.json" > "$work/nocap.out" 2>&1
status=$?
set -e
[ $status -eq 1 ] || fail "run without the right: exit $status"
[ "$(wc -l < "$work/nocap.out")" -eq 1 ] || fail "more than one line: $(cat "$work/nocap.out")"
grep -q "^FATAL\[0000\] start inbound/tun\[tun-in\]: creating interface VelmoraNewTun needs the CAP_NET_ADMIN capability, which this process lacks; grant it once with: setcap cap_net_admin+ep /" "$work/nocap.out" \
  || fail "unclear message: $(cat "$work/nocap.out")"
ip link show VelmoraNewTun >/dev/null 2>&1 && fail "an interface was made without the right"
pass "a missing right is one clear line"

snapshot() { { ip rule; ip -6 rule; ip route show table all; ip -6 route show table all; } 2>&1 | grep -v "^local\|^broadcast\|fe80::\|multicast\|anycast" | sort; }
before=$(snapshot)
started_lines() { grep -c "inbound/tun\[tun-in\]: started at VelmoraNewTun" "$work/core.log" 2>/dev/null || true; }
# Up once this core has logged its own start (after its routes): an interface or rule of a
# core killed just before may still be there. Its process joins pids, so cleanup ends it.
start_core() {
  local seen
  seen=$(started_lines)
  "$core" run -c "$work/config.json" > "$work/core.out" 2>&1 & core_pid=$!; pids+=($core_pid)
  for i in $(seq 100); do
    [ "$(started_lines)" -gt "${seen:-0}" ] && ip link show VelmoraNewTun >/dev/null 2>&1 && ip rule | grep 7290 >/dev/null && return 0
    kill -0 "$core_pid" 2>/dev/null || fail "core exited: $(cat "$work/core.out")"
    sleep 0.1
  done
  fail "core did not bring its interface up: $(cat "$work/core.out")"
}
start_core
ip rule | grep "not from all fwmark 0x7290 lookup 7290" >/dev/null || fail "no routing rule: $(ip rule)"

# TCP to an address: through the line
out=$(curl -s --max-time 10 http://93.184.216.34:8080/) || fail "curl through the TUN"
[ "$out" = "hello from 93.184.216.34 for 93.184.216.34:8080" ] || fail "unexpected answer: $out"
grep -q "outbound/vless\[proxy\]: outbound connection to 93.184.216.34:8080" "$work/core.log" || fail "not through the line"
pass "tcp by address through the line"

# A direct-list address goes out directly
out=$(curl -s --max-time 10 http://198.51.100.7:8080/) || fail "curl direct"
grep -q "outbound/direct\[direct\]: outbound connection to 198.51.100.7:8080" "$work/core.log" || fail "not direct"
pass "direct address goes direct"

# A plain resolver call: answered by the DNS module through the line (DNS over TLS via proxy)
out=$(getent ahostsv4 site.velmora.test | head -1) || fail "no answer for site.velmora.test"
[ "${out%% *}" = "93.184.216.34" ] || fail "wrong answer: $out"
grep -q "dns: lookup succeed for site.velmora.test: 93.184.216.34" "$work/core.log" || fail "no DNS log line"
grep -q "outbound/vless\[proxy\]: outbound connection to 8.8.8.8:853" "$work/core.log" || fail "DNS did not go through the line"
pass "a resolver call is answered by remote DNS through the line"

# A name: resolved remotely, then fetched through the line
out=$(curl -s --max-time 10 http://site.velmora.test:8080/) || fail "curl by name"
[ "$out" = "hello from 93.184.216.34 for site.velmora.test:8080" ] || fail "unexpected answer: $out"
pass "tcp by name through the line"

# A direct-list name goes out directly, as the route log shows
out=$(curl -s --max-time 10 http://direct.velmora.test:8080/) || fail "curl direct by name"
[ "$out" = "hello from 198.51.100.7 for direct.velmora.test:8080" ] || fail "unexpected answer: $out"
grep -q "outbound/direct\[direct\]: outbound connection to 198.51.100.7:8080" "$work/core.log" || fail "direct name not direct"
pass "direct name goes direct"

# UDP through the line and back
out=$(python3 -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"ping", ("93.184.216.35", 9999)); print(s.recvfrom(100)[0].decode())
s.sendto(b"again", ("93.184.216.35", 9999)); print(s.recvfrom(100)[0].decode())') || fail "no UDP echo"
[ "$out" = $'echo:ping\necho:again' ] || fail "wrong echo: $out"
grep -q "outbound/vless\[proxy\]: outbound packet connection to 93.184.216.35:9999" "$work/core.log" || fail "UDP not through the line"
pass "udp echo crosses the line"

out=$(python3 -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"direct", ("198.51.100.7", 9999)); print(s.recvfrom(100)[0].decode())') || fail "no direct UDP echo"
[ "$out" = "echo:direct" ] || fail "wrong echo: $out"
grep -q "outbound/direct\[direct\]: outbound packet connection to 198.51.100.7:9999" "$work/core.log" || fail "UDP not direct"
pass "direct udp goes direct"

# Clean stop: every route and rule as it was
kill -TERM "$core_pid"; wait "$core_pid" || fail "core exit status $?"
for i in $(seq 20); do [ "$(snapshot)" = "$before" ] && break; sleep 0.1; done
[ "$(snapshot)" = "$before" ] || fail "routes after stop differ: $(diff <(echo "$before") <(snapshot))"
pass "stop leaves routes and rules as they were"

# Killed: the guard cleans up
start_core
kill -KILL "$core_pid"; wait "$core_pid" 2>/dev/null || true
for i in $(seq 30); do [ "$(snapshot)" = "$before" ] && break; sleep 0.1; done
[ "$(snapshot)" = "$before" ] || fail "routes after kill differ: $(diff <(echo "$before") <(snapshot))"
pass "kill leaves routes and rules as they were"

# A core started right after a killed one keeps its rules: the old guard cleans up first
start_core
kill -KILL "$core_pid"; wait "$core_pid" 2>/dev/null || true
start_core
sleep 1
ip rule | grep "not from all fwmark 0x7290 lookup 7290" >/dev/null || fail "the old guard removed the new core's rule"
out=$(curl -s --max-time 10 http://93.184.216.34:8080/) || fail "curl after a restart"
kill -TERM "$core_pid"; wait "$core_pid" || fail "core exit status $?"
for i in $(seq 20); do [ "$(snapshot)" = "$before" ] && break; sleep 0.1; done
[ "$(snapshot)" = "$before" ] || fail "routes after restart and stop differ: $(diff <(echo "$before") <(snapshot))"
pass "a restart right after a kill keeps the new core's routes"
echo "all passed"
