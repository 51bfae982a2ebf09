#!/usr/bin/env bash
# The real program in serve mode: prints its address first, answers a bridge call, keeps a
# second start out, and ends cleanly on SIGTERM with the shutdown traced.
set -euo pipefail
velmora="$1"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/cfg"
out="$work/out"
"$velmora" --serve --port 0 >"$out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
url=$(head -n1 "$out")
[[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{32})$ ]] || { echo "bad first line: $url"; cat "$work/err"; exit 1; }
port=${BASH_REMATCH[1]}; token=${BASH_REMATCH[2]}

answer=$(curl -sS --max-time 10 -H "X-Velmora-Token: $token" -H 'Content-Type: application/json' \
  -d '{"object":"LegacyApp","method":"LoadState","args":[]}' "http://127.0.0.1:$port/bridge/call")
expected='{"ok":true,"result":{"direct_domains":"","entries":null,"mode":"rule_v4","proxy_all_apps":false,"proxy_domains":"","selected_entry_id":""}}'
[ "$answer" = "$expected" ] || { echo "LoadState answered: $answer"; exit 1; }

status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -d '{}' "http://127.0.0.1:$port/bridge/call")
[ "$status" = 403 ] || { echo "a call without the token got $status"; exit 1; }

curl -sS --max-time 10 "http://127.0.0.1:$port/" | grep '<title>Velmora</title>' >/dev/null || { echo "no page"; exit 1; }

second=$("$velmora" --serve --port 0)
[ "$second" = "$url" ] || { echo "a second start printed: $second"; exit 1; }

kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "still running 10 s after SIGTERM"; exit 1; fi
wait "$pid" || { echo "exit status $?"; exit 1; }
events="$XDG_CONFIG_HOME/Velmora-New-Test/events.jsonl"
grep -q '"event":"app.start"' "$events" && grep -q '"event":"app.shutdown"' "$events" || { echo "trace lacks start/shutdown"; cat "$events"; exit 1; }
echo "serve_cli: ok"
