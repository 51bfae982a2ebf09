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

# A flow to port 53 whose first datagram is no query: the good query after it still reaches
# the DNS module (its rules and cache), not the plain server behind the line
out=$(python3 -c '
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"", ("8.8.8.8", 53))
q = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + b"\x04late\x07velmora\x04test\x00" + struct.pack("!HH", 1, 1)
s.sendto(q, ("8.8.8.8", 53))
while True:
    r = s.recvfrom(512)[0]
    if r[:2] == b"\x42\x42": break
print(socket.inet_ntoa(r[-4:]))') || fail "no answer after an empty datagram"
[ "$out" = "198.51.100.8" ] || fail "wrong answer: $out"
grep "dns: lookup succeed for late.velmora.test: 198.51.100.8" "$work/core.log" >/dev/null || fail "the query after an empty datagram bypassed the DNS module"
pass "each datagram to port 53 is judged on its own"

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

# The listener that takes rewritten connections: a local program connecting to it from the
# port of a live translation entry must not be handed that entry's destination
python3 - <<'PY' || fail "the listener handed a translation entry to a local program"
import socket, subprocess, time
held = socket.create_connection(("93.184.216.34", 8080), timeout=5)  # a live entry through the TUN
time.sleep(0.3)
est = subprocess.run(["ss", "-Htn", "state", "established", "src", "172.29.0.1"], capture_output=True, text=True).stdout.split()
# local 172.29.0.1:LISTEN, peer 172.29.0.2:NATPORT
pairs = [(est[i], est[i + 1]) for i in range(0, len(est) - 1) if est[i].startswith("172.29.0.1:") and est[i + 1].startswith("172.29.0.2:")]
assert pairs, est
listen, nat = int(pairs[0][0].rsplit(":", 1)[1]), int(pairs[0][1].rsplit(":", 1)[1])
s = socket.socket()
s.settimeout(3)
s.bind(("172.29.0.1", nat))
try:
    s.connect(("172.29.0.1", listen))
    s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
    got = s.recv(200)
except OSError:
    got = b""
assert b"hello from" not in got, got
PY
pass "the listener takes only rewritten connections"

# Datagrams and connections to the interface's own networks (private, so routed direct) must
# not leave through a direct socket: through the main table they would come straight back in
# as new flows, again and again, until the core runs out of descriptors.
fds_before=$(ls /proc/$core_pid/fd | wc -l)
python3 -c '
import socket
for fam, addr in [(socket.AF_INET, "172.29.0.2"), (socket.AF_INET, "172.29.0.3"), (socket.AF_INET, "172.29.0.0"),
                  (socket.AF_INET6, "fdfe:dcba:9877::2"), (socket.AF_INET6, "fdfe:dcba:9877::3"), (socket.AF_INET6, "fdfe:dcba:9877::")]:
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.sendto(b"x", (addr, 5000))' || fail "could not send to the own networks"
curl -s --max-time 3 http://172.29.0.3:8080/ >/dev/null && fail "a connection to the interface's broadcast address was carried"
sleep 1
fds_after=$(ls /proc/$core_pid/fd | wc -l)
[ "$fds_after" -lt $((fds_before + 20)) ] || fail "descriptors grew from $fds_before to $fds_after: a flow loops through the interface"
grep "open packet connection to 172.29.0.2:5000 using outbound/direct\[direct\]: .*unreachable" "$work/core.log" >/dev/null || fail "the own address was not refused"
out=$(python3 -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(b"after", ("198.51.100.7", 9999)); print(s.recvfrom(100)[0].decode())') || fail "no UDP echo after the own-network datagrams"
[ "$out" = "echo:after" ] || fail "wrong echo: $out"
pass "nothing to the interface's own networks leaves directly, and the core carries on"

# The same address written as IPv4-mapped IPv6 (here in a SOCKS5 request to the mixed inbound)
# is the same place: refused alike, never dialled through the interface. (An address with a
# sniff rule is answered at once; the dial follows the first bytes.)
out=$(python3 -c '
import socket
s = socket.create_connection(("127.0.0.1", 20880), timeout=5)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x04" + socket.inet_pton(socket.AF_INET6, "::ffff:172.29.0.2") + (8080).to_bytes(2, "big"))
r = s.recv(22)
if len(r) < 2 or r[1] != 0:
    print("refused")
else:
    s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
    try:
        got = s.recv(200)
    except OSError:
        got = b""
    print("answered" if got else "closed")') || fail "no SOCKS5 answer for the mapped own address"
[ "$out" != "answered" ] || fail "a connection to ::ffff:172.29.0.2 was carried"
for i in $(seq 20); do
  grep "open connection to \[::ffff:172.29.0.2\]:8080 using outbound/direct\[direct\]: .*unreachable" "$work/core.log" >/dev/null && break
  sleep 0.1
done
grep "open connection to \[::ffff:172.29.0.2\]:8080 using outbound/direct\[direct\]: .*unreachable" "$work/core.log" >/dev/null \
  || fail "the mapped own address was not refused as unreachable"
pass "the own address written as IPv4-mapped IPv6 is refused too"

# Clean stop: every route and rule as it was
kill -TERM "$core_pid"; wait "$core_pid" || fail "core exit status $?"
for i in $(seq 20); do [ "$(snapshot)" = "$before" ] && break; sleep 0.1; done
[ "$(snapshot)" = "$before" ] || fail "routes after stop differ: $(diff <(echo "$before") <(snapshot))"
pass "stop leaves routes and rules as they were"

# Killed under strict routing: the block stays, nothing leaves unproxied, until the routes are
# released (as the client does when the user disconnects or connects again)
start_core
kill -KILL "$core_pid"; wait "$core_pid" 2>/dev/null || true
sleep 0.5
ip rule | grep "not from all fwmark 0x7290 lookup 7290" >/dev/null || fail "the block went with the killed core"
for try in 1 2 3; do
  curl -s --max-time 2 http://198.51.100.7:8080/ >/dev/null && fail "traffic left directly after the core was killed"
  python3 -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1)
try:
    s.sendto(b"leak", ("198.51.100.7", 9999)); s.recvfrom(100); raise SystemExit(1)
except OSError:
    pass' || fail "a datagram left directly after the core was killed"
done
"$core" release-routes || fail "release-routes failed"
[ "$(snapshot)" = "$before" ] || fail "routes after release differ: $(diff <(echo "$before") <(snapshot))"
"$core" release-routes || fail "a second release-routes failed"
pass "a killed core's block holds until the routes are released"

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
