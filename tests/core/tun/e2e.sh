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
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/core.log" ] && { echo "--- core log"; tail -40 "$work/core.log"; }; exit 1; }
pass() { echo "ok: $*"; }

# --- certificates: the line's, and the DNS-over-TLS server's (for its address)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=tun-test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
leaf() {  # name, subjectAltName
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=%s\n' "$2") -out "$work/$1.pem" 2>/dev/null
}
leaf line "DNS:line.velmora.test"
leaf dot "IP:8.8.8.8"

# --- namespaces
unshare -n sleep 600 & server=$!; pids+=($server)
sleep 0.2
in_server() { nsenter -t "$server" -n "$@"; }
ip link set lo up
ip link add vc type veth peer name vs netns "$server"
ip addr add 10.77.0.1/24 dev vc
ip link set vc up
ip route add default via 10.77.0.2
in_server ip link set lo up
in_server ip addr add 10.77.0.2/24 dev vs
in_server ip link set vs up
for a in 93.184.216.34 93.184.216.35 198.51.100.7 223.5.5.5 8.8.8.8; do in_server ip addr add "$a/32" dev lo; done
echo "nameserver 223.5.5.5" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
printf '127.0.0.1 localhost\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# --- the server namespace's hosts
in_server python3 "$here/peers.py" "$work/dot.pem" "$work/dot.key" > "$work/peers.log" 2>&1 & pids+=($!)
uuid=8f6a5c2e-1b3d-4e7f-9a0b-2c4d6e8f0a1b
cat > "$work/line.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"10.77.0.2","port":8443,"protocol":"vless",
   "settings":{"decryption":"none","clients":[{"id":"$uuid"}]},
   "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":"$work/line.pem","keyFile":"$work/line.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
in_server v2ray -config "$work/line.json" > "$work/line.log" 2>&1 & pids+=($!)
for i in $(seq 50); do
  grep -q ready "$work/peers.log" 2>/dev/null && in_server ss -ltn | grep -q 10.77.0.2:8443 && break
  sleep 0.1
done
in_server ss -ltn | grep -q 10.77.0.2:8443 || fail "v2ray did not listen: $(cat "$work/line.log")"

# --- the core, configured as the client configures it for "proxy all applications"
python3 - "$work" "$uuid" > "$work/config.json" <<'PY'
import json, sys
work, uuid = sys.argv[1], sys.argv[2]
print(json.dumps({
  "log": {"level": "debug", "timestamp": False, "output": work + "/core.log"},
  "dns": {"servers": [{"type": "udp", "tag": "local", "server": "223.5.5.5"},
                      {"type": "tls", "tag": "remote", "server": "8.8.8.8", "detour": "proxy"}],
          "rules": None, "strategy": "prefer_ipv4", "final": "remote", "independent_cache": True},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 20880},
               {"type": "tun", "tag": "tun-in", "interface_name": "VelmoraNewTun",
                "address": ["172.29.0.1/30", "fdfe:dcba:9877::1/126"],
                "auto_route": True, "strict_route": True, "stack": "mixed"}],
  "outbounds": [{"type": "vless", "tag": "proxy", "server": "10.77.0.2", "server_port": 8443, "uuid": uuid,
                 "tls": {"enabled": True, "server_name": "line.velmora.test",
                         "certificate": open(work + "/ca.pem").read().splitlines()}},
                {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
  "route": {"rules": [{"action": "sniff", "timeout": "300ms"},
                      {"protocol": "dns", "action": "hijack-dns"},
                      {"domain_suffix": ["direct.velmora.test"], "outbound": "direct"},
                      {"ip_cidr": ["198.51.100.0/24"], "outbound": "direct"},
                      {"ip_is_private": True, "outbound": "direct"}],
            "final": "proxy", "auto_detect_interface": True},
}))
PY
export SSL_CERT_FILE="$work/ca.pem"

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
start_core() {
  "$core" run -c "$work/config.json" > "$work/core.out" 2>&1 & core_pid=$!
  for i in $(seq 50); do ip link show VelmoraNewTun >/dev/null 2>&1 && ip rule | grep -q 7290 && return 0; sleep 0.1; done
  fail "core did not bring its interface up: $(cat "$work/core.out")"
}
start_core
ip rule | grep -q "not from all fwmark 0x7290 lookup 7290" || fail "no routing rule: $(ip rule)"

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
echo "all passed"
