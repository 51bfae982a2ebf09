#!/usr/bin/env bash
# The client in serve mode against the sandbox provider, through the bridge as the page calls
# it: sign-in, a refused sign-in, a path off the allow-list, failover to a healthy root, and the
# account screens' site operations.
set -euo pipefail
velmora="$1"; sandbox="$2"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/sandbox_lib.sh"

start_sandbox "$sandbox" --no-line
export XDG_CONFIG_HOME="$work/cfg"
start_client "$velmora"
# Answers compared as JSON texts.
jfield() { python3 -c "import json,sys; d=json.load(sys.stdin); print(json.dumps(eval(sys.argv[1], {'d': d, 'json': json}), ensure_ascii=False))" "$1"; }
expect() { [ "$2" = "$3" ] || { echo "$1: expected $3, got $2"; exit 1; }; }

login=$(call '{"object":"App","method":"Login","args":["demo@example.com","demo-password-1"]}')
expect "login ok" "$(jfield 'd["ok"]' <<<"$login")" true
expect "login root" "$(jfield 'd["result"]["_api_root"]' <<<"$login")" '"https://api.velmora.test"'
expect "site sign-in" "$(jfield 'd["result"]["legacy_success"]' <<<"$login")" true
expect "token" "$(jfield 'len(d["result"]["token"]) > 0' <<<"$login")" true
tok=$(jfield 'd["result"]["token"]' <<<"$login" | tr -d '"')

bad=$(call '{"object":"App","method":"Login","args":["demo@example.com","wrong"]}')
expect "wrong password" "$(jfield 'd["error"]' <<<"$bad")" '"HTTP 401: 邮箱或密码错误"'

# Reserved quotes follow the state's anchors the way the page prices them.
for pair in "12 1000000" "36 2462800" "750 30000000"; do
  set -- $pair
  quote=$(call "{\"object\":\"App\",\"method\":\"Request\",\"args\":[\"quote\",\"POST\",\"{\\\"mode\\\":\\\"reserved\\\",\\\"hours\\\":$1}\",\"$tok\"]}")
  expect "quote for $1 h" "$(jfield 'json.loads(d["result"])["amount"]' <<<"$quote")" "$2"
done

off=$(call '{"object":"App","method":"Request","args":["admin/users","GET","",""]}')
expect "off the list" "$(jfield 'd["error"]' <<<"$off")" '"仅允许新服接口"'

admin /__sandbox/fault '{"host":"api.velmora.test","path":"/new-service/api/state","status":502}'
state=$(call "{\"object\":\"App\",\"method\":\"Request\",\"args\":[\"state\",\"GET\",\"\",\"$tok\"]}")
expect "failover ok" "$(jfield 'd["ok"]' <<<"$state")" true
expect "failover root" "$(jfield 'json.loads(d["result"])["_api_root"]' <<<"$state")" '"https://api2.velmora.test"'
expect "root moved" "$(jfield 'd["result"]' <<<"$(call '{"object":"App","method":"GetAPIRoot","args":[]}')")" '"https://api2.velmora.test"'
[ -s "$XDG_CONFIG_HOME/Velmora-New-Test/api-domains.json" ] || { echo "no candidate cache written"; exit 1; }

balance=$(call '{"object":"LegacyApp","method":"WebBalance","args":["ignored"]}')
expect "site session follows the root" "$(jfield 'd["result"]["success"]' <<<"$balance")" true

# The account screens: a ledger's last page, the recharge flavour, the chat, the notices.
web() { call "{\"object\":\"LegacyApp\",\"method\":\"$1\",\"args\":$2}"; }
charges=$(web WebBillingRecords '["",3,20,"new-service"]')
expect "last ledger page" "$(jfield '[d["result"]["total"], d["result"]["page"], len(d["result"]["records"])]' <<<"$charges")" '[41, 3, 1]'
expect "recharge ledger" "$(jfield 'd["result"]["success"]' <<<"$(web WebRechargeHistory '["",1,20]')")" true
# Paging past any end answers as a provider would (an empty page of at most 100), and the
# sandbox lives on.
max=9223372036854775807
far=$(web WebBillingRecords "[\"\",$max,$max,\"new-service\"]")
expect "page past the end" "$(jfield '[d["result"]["success"], d["result"]["page"], d["result"]["per_page"], d["result"]["records"]]' <<<"$far")" "[true, $max, 100, null]"
far=$(web WebRechargeHistory "[\"\",$max,$max]")
expect "recharge page past the end" "$(jfield '[d["result"]["success"], d["result"]["records"]]' <<<"$far")" "[true, null]"
expect "big page" "$(jfield '[len(d["result"]["records"]), d["result"]["per_page"]]' <<<"$(web WebBillingRecords '["",1,1000,"new-service"]')")" "[41, 100]"
expect "ledger after paging" "$(jfield 'd["result"]["total"]' <<<"$(web WebBillingRecords '["",1,20,"new-service"]')")" 41
admin /__sandbox/ledger '{"merged":false}'
expect "recharge flavour" "$(jfield 'd["result"]["message"]' <<<"$(web WebRechargeHistory '["",1,20]')")" '"当前服务暂不支持充值账单分页"'
chat=$(web WebSendSupportMessage '["","  我的线路连不上  "]')
expect "support answers" "$(jfield '[m["content"] for m in d["result"]["messages"]]' <<<"$chat")" '["我的线路连不上", "客服已收到：我的线路连不上"]'
expect "toolbar notice" "$(jfield 'd["result"]["content"]' <<<"$(web WebBackendNotice '[""]')")" '"沙盒公告：服务运行正常  欢迎使用 Velmora"'
plain=$(web WebNotice '["https://raw.velmora.test/velmora/client/raw/master/notice.txt"]')
expect "plain notice from the main host" "$(jfield 'd["result"]["content"]' <<<"$plain")" '"沙盒纯文本公告  第二行"'
shared=$(web WebSharedOverview '[""]')
expect "shared servers" "$(jfield '[s["default_ip_price_per_hour"] for s in d["result"]["servers"]]' <<<"$shared")" '[0.02, 0.05]'
echo "service_sandbox: ok"
