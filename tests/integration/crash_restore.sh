#!/usr/bin/env bash
# A connected client killed with SIGKILL: its core dies with it, and the next start puts the
# user's proxy settings back exactly from the backup before anything else.
# Arguments: velmora, velmora-sandbox, core program to place beside the copied client.
set -euo pipefail
velmora="$1"; sandbox="$2"; core="$3"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$(dirname "$0")/sandbox_lib.sh"

mkdir -p "$work/prog/core"
cp "$velmora" "$work/prog/velmora"
ln -s "$core" "$work/prog/core/velmora-new-core"

start_sandbox "$sandbox"
admin /__sandbox/grant '{}'

export XDG_CONFIG_HOME="$work/cfg"
data="$XDG_CONFIG_HOME/Velmora-New-Test"
mkdir -p "$data"
store="$data/internet-settings.json"
printf '{"ProxyEnable":0,"ProxyServer":"10.0.0.9:3128"}' >"$store"
before=$(python3 -c "import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))" "$store")

now() { python3 -c "import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))" "$store"; }

start_client "$work/prog/velmora"
tok=$(call '{"object":"App","method":"Login","args":["demo@example.com","demo-password-1"]}' | field 'd["result"]["token"]')
for _ in $(seq 50); do  # the granted entitlement becomes active at once; the line may still be starting
  answer=$(call "{\"object\":\"App\",\"method\":\"Connect\",\"args\":[\"$tok\",\"reality\",\"hk-1\"]}")
  [ "$(field 'd["ok"]' <<<"$answer")" = True ] && break
  sleep 0.2
done
[ "$(field 'd.get("result")' <<<"$answer")" = "已连接 香港 01 · reality" ] || { echo "connect answered: $answer"; exit 1; }
[ "$(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d['ProxyServer'], d['ProxyEnable'])" "$store")" = "127.0.0.1:20880 1" ] \
  || { echo "the store does not point at the core: $(cat "$store")"; exit 1; }
[ -s "$data/proxy-backup.json" ] || { echo "no backup"; exit 1; }
corepid=$(pgrep -f "[v]elmora-new-core run -c $data/config.json" | head -n1)
[ -n "$corepid" ] || { echo "no core running"; exit 1; }

kill -9 "$client"
wait "$client" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$corepid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$corepid" 2>/dev/null; then echo "the core outlived its client"; exit 1; fi
[ "$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['ProxyServer'])" "$store")" = "127.0.0.1:20880" ] \
  || { echo "the store changed before the restart"; exit 1; }

start_client "$work/prog/velmora"
for _ in $(seq 50); do [ ! -e "$data/proxy-backup.json" ] && break; sleep 0.1; done
[ "$(now)" = "$before" ] || { echo "after restart the store is $(now), expected $before"; exit 1; }
[ ! -e "$data/proxy-backup.json" ] || { echo "the backup was not removed"; exit 1; }
kill -TERM "$client"
wait "$client" || { echo "client exit status $?"; exit 1; }
echo "crash_restore: ok"
