#!/usr/bin/env bash
# Soak (not in CI): connect, SIGKILL the client at a random moment (also in the middle of a
# connect), start it again, and check the user's proxy settings came back exactly. Repeats N
# times and reports every run that lost a setting or left a core behind.
#   tests/soak/kill_soak.sh BUILD_BIN_DIR [N] [CORE]
# CORE defaults to BUILD_BIN_DIR/core/velmora-new-core when present, else the test stand-in.
set -uo pipefail
bin="$1"; runs="${2:-50}"
[ -x "$bin/velmora" ] && [ -x "$bin/velmora-sandbox" ] || { echo "usage: $0 BUILD_BIN_DIR [N] [CORE] (e.g. build/debug/bin)"; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
core="${3:-}"
if [ -z "$core" ]; then
  if [ -x "$bin/core/velmora-new-core" ]; then core="$bin/core/velmora-new-core"; else core="$here/../support/fake_core.py"; fi
fi
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/prog/core"
cp "$bin/velmora" "$work/prog/velmora"
ln -s "$(readlink -f "$core")" "$work/prog/core/velmora-new-core"
. "$here/../integration/sandbox_lib.sh"
start_sandbox "$bin/velmora-sandbox"
admin /__sandbox/grant '{}'

export XDG_CONFIG_HOME="$work/cfg"
data="$XDG_CONFIG_HOME/Velmora-New-Test"
mkdir -p "$data"
store="$data/internet-settings.json"
norm() { python3 -c "import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))" "$store"; }

lost=0; orphans=0; connected=0
for i in $(seq "$runs"); do
  # A different prior setting each round, so a stale restore would show.
  printf '{"ProxyEnable":0,"ProxyServer":"10.0.%d.%d:3128"}' $((i / 250)) $((i % 250)) >"$store"
  before=$(norm)
  : >"$work/client.out"
  "$work/prog/velmora" --serve --port 0 --settings "$work/settings.json" >"$work/client.out" 2>/dev/null &
  client=$!
  for _ in $(seq 100); do [ -s "$work/client.out" ] && break; sleep 0.05; done
  url=$(head -n1 "$work/client.out"); port=$(sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#' <<<"$url"); token=${url##*token=}
  call() { curl -sS --max-time 30 -H "X-Velmora-Token: $token" -d "$1" "http://127.0.0.1:$port/bridge/call"; }
  tok=$(call '{"object":"App","method":"Login","args":["demo@example.com","demo-password-1"]}' |
        python3 -c "import json,sys; print(json.load(sys.stdin)['result']['token'])")
  call "{\"object\":\"App\",\"method\":\"Connect\",\"args\":[\"$tok\",\"reality\",\"hk-1\"]}" >"$work/connect.out" &
  caller=$!
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"   # 0 to 0.99 s: before, during or after the connect
  kill -9 "$client"; wait "$client" 2>/dev/null; wait "$caller" 2>/dev/null
  grep -q '"ok":true' "$work/connect.out" && connected=$((connected + 1))
  sleep 0.3
  if pgrep -f "[v]elmora-new-core run -c $data/config.json" >/dev/null; then
    orphans=$((orphans + 1)); pkill -9 -f "[v]elmora-new-core run -c $data/config.json"
  fi
  # The next start restores before anything else.
  : >"$work/client.out"
  "$work/prog/velmora" --serve --port 0 --settings "$work/settings.json" >"$work/client.out" 2>/dev/null &
  client=$!
  for _ in $(seq 100); do [ -s "$work/client.out" ] && break; sleep 0.05; done
  for _ in $(seq 60); do [ ! -e "$data/proxy-backup.json" ] && break; sleep 0.05; done
  after=$(norm)
  if [ "$after" != "$before" ] || [ -e "$data/proxy-backup.json" ]; then
    lost=$((lost + 1)); echo "run $i: expected $before, found $after"
  fi
  kill -TERM "$client"; wait "$client" 2>/dev/null
done
echo "kill soak: $runs runs, $connected killed after connecting, $lost lost settings, $orphans cores outlived their client"
[ "$lost" -eq 0 ] && [ "$orphans" -eq 0 ]
