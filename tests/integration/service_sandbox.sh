#!/usr/bin/env bash
# The client in serve mode against the sandbox provider, through the bridge as the page calls
# it: sign-in, a refused sign-in, a path off the allow-list, and failover to a healthy root.
set -euo pipefail
velmora="$1"; sandbox="$2"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

"$sandbox" --settings-out "$work/settings.json" --no-line >"$work/sandbox.out" 2>"$work/sandbox.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready ' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready https://127.0.0.1:' "$work/sandbox.out" || { echo "sandbox did not start"; cat "$work/sandbox.err"; exit 1; }
sport=$(sed -n 's/^ready https:\/\/127.0.0.1://p' "$work/sandbox.out")
ca=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['extra_ca_file'])" "$work/settings.json")

export XDG_CONFIG_HOME="$work/cfg"
"$velmora" --serve --port 0 --settings "$work/settings.json" >"$work/client.out" 2>"$work/client.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/client.out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/client.out")
port=$(sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#' <<<"$url"); token=${url##*token=}

call() { curl -sS --max-time 30 -H "X-Velmora-Token: $token" -d "$1" "http://127.0.0.1:$port/bridge/call"; }
admin() { curl -sS --max-time 10 --cacert "$ca" --connect-to "admin.velmora.test:443:127.0.0.1:$sport" -d "$2" "https://admin.velmora.test$1" >/dev/null; }
field() { python3 -c "import json,sys; d=json.load(sys.stdin); print(json.dumps(eval(sys.argv[1], {'d': d, 'json': json}), ensure_ascii=False))" "$1"; }
expect() { [ "$2" = "$3" ] || { echo "$1: expected $3, got $2"; exit 1; }; }

login=$(call '{"object":"App","method":"Login","args":["demo@example.com","demo-password-1"]}')
expect "login ok" "$(field 'd["ok"]' <<<"$login")" true
expect "login root" "$(field 'd["result"]["_api_root"]' <<<"$login")" '"https://api.velmora.test"'
expect "site sign-in" "$(field 'd["result"]["legacy_success"]' <<<"$login")" true
expect "token" "$(field 'len(d["result"]["token"]) > 0' <<<"$login")" true
tok=$(field 'd["result"]["token"]' <<<"$login" | tr -d '"')

bad=$(call '{"object":"App","method":"Login","args":["demo@example.com","wrong"]}')
expect "wrong password" "$(field 'd["error"]' <<<"$bad")" '"HTTP 401: 邮箱或密码错误"'

# Reserved quotes follow the state's anchors the way the page prices them.
for pair in "12 1000000" "36 2462800" "750 30000000"; do
  set -- $pair
  quote=$(call "{\"object\":\"App\",\"method\":\"Request\",\"args\":[\"quote\",\"POST\",\"{\\\"mode\\\":\\\"reserved\\\",\\\"hours\\\":$1}\",\"$tok\"]}")
  expect "quote for $1 h" "$(field 'json.loads(d["result"])["amount"]' <<<"$quote")" "$2"
done

off=$(call '{"object":"App","method":"Request","args":["admin/users","GET","",""]}')
expect "off the list" "$(field 'd["error"]' <<<"$off")" '"仅允许新服接口"'

admin /__sandbox/fault '{"host":"api.velmora.test","path":"/new-service/api/state","status":502}'
state=$(call "{\"object\":\"App\",\"method\":\"Request\",\"args\":[\"state\",\"GET\",\"\",\"$tok\"]}")
expect "failover ok" "$(field 'd["ok"]' <<<"$state")" true
expect "failover root" "$(field 'json.loads(d["result"])["_api_root"]' <<<"$state")" '"https://api2.velmora.test"'
expect "root moved" "$(field 'd["result"]' <<<"$(call '{"object":"App","method":"GetAPIRoot","args":[]}')")" '"https://api2.velmora.test"'
[ -s "$XDG_CONFIG_HOME/Velmora-New-Test/api-domains.json" ] || { echo "no candidate cache written"; exit 1; }

balance=$(call '{"object":"LegacyApp","method":"WebBalance","args":["ignored"]}')
expect "site session follows the root" "$(field 'd["result"]["success"]' <<<"$balance")" true
echo "service_sandbox: ok"
