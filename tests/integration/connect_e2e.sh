#!/usr/bin/env bash
# Connect for real: the client in serve mode, the sandbox provider, our core and the v2ray line,
# then the same over the line's Hysteria 2 server (Go on quic-go).
# Traffic through 127.0.0.1:20880 must cross the line (velmora.test names resolve only there),
# the proxy store must point at the core while connected and be back exactly afterwards.
set -euo pipefail
bin="$1"   # folder holding velmora, velmora-sandbox and core/velmora-new-core
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$(dirname "$0")/sandbox_lib.sh"

start_sandbox "$bin/velmora-sandbox"
if grep -q 'line is unavailable' "$work/sandbox.err"; then echo "the v2ray line did not start"; cat "$work/sandbox.err"; exit 1; fi
admin /__sandbox/grant '{}'

export XDG_CONFIG_HOME="$work/cfg"
data="$XDG_CONFIG_HOME/Velmora-New-Test"
mkdir -p "$data"
store="$data/internet-settings.json"
printf '{"ProxyEnable":0,"ProxyServer":"10.0.0.9:3128"}' >"$store"
norm() { python3 -c "import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))" "$store"; }
before=$(norm)

start_client "$bin/velmora"

tok=$(call '{"object":"App","method":"Login","args":["demo@example.com","demo-password-1"]}' | field 'd["result"]["token"]')
answer=$(call "{\"object\":\"App\",\"method\":\"Connect\",\"args\":[\"$tok\",\"reality\",\"hk-1\"]}")
[ "$(field 'd.get("result")' <<<"$answer")" = "已连接 香港 01 · reality" ] || {
  echo "connect answered: $answer"; cat "$data/core.log" 2>/dev/null | tail -20; exit 1; }

# Connecting again while connected replaces the core at once (the old one frees the port).
for _ in 1 2 3; do
  again=$(call "{\"object\":\"App\",\"method\":\"Connect\",\"args\":[\"$tok\",\"reality\",\"jp-1\"]}")
  [ "$(field 'd.get("result")' <<<"$again")" = "已连接 日本 01 · reality" ] || { echo "reconnect answered: $again"; exit 1; }
done

want="api2.velmora.test|api3.velmora.test"
got=$(curl -sS --max-time 20 --socks5-hostname 127.0.0.1:20880 --cacert "$ca" "https://lists.velmora.test:$sport/roots/url.txt")
[ "$got" = "$want" ] || { echo "SOCKS5 through the core gave: $got"; tail -20 "$data/core.log"; exit 1; }
got=$(curl -sS --max-time 20 --proxy http://127.0.0.1:20880 --cacert "$ca" "https://lists.velmora.test:$sport/roots/url.txt")
[ "$got" = "$want" ] || { echo "HTTP CONNECT through the core gave: $got"; tail -20 "$data/core.log"; exit 1; }
grep -q 'outbound/vless\[proxy\]: outbound connection to lists.velmora.test' "$data/core.log" \
  || { echo "the core's log shows no proxied connection"; tail -20 "$data/core.log"; exit 1; }
[ "$(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d['ProxyServer'], d['ProxyEnable'])" "$store")" = "127.0.0.1:20880 1" ] \
  || { echo "the store does not point at the core: $(cat "$store")"; exit 1; }
probe=$(call '{"object":"App","method":"ProbeGoogle","args":[]}')
[ "$(field 'd["result"]["ok"]' <<<"$probe")" = True ] || { echo "probe answered: $probe"; exit 1; }

# The protocol switch: the same node over Hysteria 2, traffic again crossing the line.
answer=$(call "{\"object\":\"App\",\"method\":\"Connect\",\"args\":[\"$tok\",\"hysteria2\",\"hk-1\"]}")
[ "$(field 'd.get("result")' <<<"$answer")" = "已连接 香港 01 · hysteria2" ] || {
  echo "hysteria2 connect answered: $answer"; tail -20 "$data/core.log" 2>/dev/null; exit 1; }
got=$(curl -sS --max-time 20 --socks5-hostname 127.0.0.1:20880 --cacert "$ca" "https://lists.velmora.test:$sport/roots/url.txt")
[ "$got" = "$want" ] || { echo "SOCKS5 through the core over hysteria2 gave: $got"; tail -20 "$data/core.log"; exit 1; }
grep -q 'outbound/hysteria2\[proxy\]: outbound connection to lists.velmora.test' "$data/core.log" \
  || { echo "the core's log shows no connection through hysteria2"; tail -20 "$data/core.log"; exit 1; }

[ "$(field 'd["ok"]' <<<"$(call '{"object":"App","method":"Disconnect","args":[]}')")" = True ] || { echo "disconnect failed"; exit 1; }
[ "$(norm)" = "$before" ] || { echo "after disconnect the store is $(norm), expected $before"; exit 1; }
[ ! -e "$data/proxy-backup.json" ] || { echo "the backup was left behind"; exit 1; }
echo "connect_e2e: ok"
