# Sourced by the TUN test and bench: builds the test's world inside the current (already
# unshared) network and mount namespaces. Needs $here (this folder) and a fail function; makes
# $work (removed at exit, with every process in the pids array). Afterwards: a "server" namespace ($server, reached with in_server) joined
# by a veth pair, holding the VLESS line (v2ray on 10.77.0.2:8443), the sites 93.184.216.34
# and 198.51.100.7 (web on 8080, UDP echo on 9999; 93.184.216.35 echo only), DNS at 223.5.5.5
# (udp) and 8.8.8.8 (DNS over TLS); this namespace resolving through 223.5.5.5; and
# $work/config.json, the core's configuration as the client writes it for "proxy all apps".

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
# In the background, as the program itself (nsenter execs it), so that cleanup reaches it: a
# process left in the server namespace would keep the namespace alive.
in_server_bg() { nsenter -t "$server" -n "$@" & pids+=($!); }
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
in_server_bg python3 "$here/peers.py" "$work/dot.pem" "$work/dot.key" > "$work/peers.log" 2>&1
uuid=8f6a5c2e-1b3d-4e7f-9a0b-2c4d6e8f0a1b
cat > "$work/line.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"10.77.0.2","port":8443,"protocol":"vless",
   "settings":{"decryption":"none","clients":[{"id":"$uuid"}]},
   "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":"$work/line.pem","keyFile":"$work/line.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
in_server_bg v2ray -config "$work/line.json" > "$work/line.log" 2>&1
for i in $(seq 50); do
  grep -q ready "$work/peers.log" 2>/dev/null && in_server ss -ltn | grep 10.77.0.2:8443 >/dev/null && break
  sleep 0.1
done
in_server ss -ltn | grep 10.77.0.2:8443 >/dev/null || fail "v2ray did not listen: $(cat "$work/line.log")"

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
