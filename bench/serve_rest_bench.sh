#!/usr/bin/env bash
# Serve mode at rest: resident memory and threads of `velmora --serve` with no browser
# attached, after one bridge call so the back end is fully up. Goal: <= 25 MB resident.
#   bench/serve_rest_bench.sh [BIN_DIR]     (BIN_DIR: build/release/bin by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release/bin}" && pwd)
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/cfg"
"$bin/velmora" --serve --port 0 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/out"); port=$(sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#' <<<"$url"); token=${url##*token=}
curl -sS --max-time 10 -H "X-Velmora-Token: $token" -d '{"object":"LegacyApp","method":"LoadState","args":[]}' \
  "http://127.0.0.1:$port/bridge/call" >/dev/null
sleep 2
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
gui=$(grep -cE 'libgtk-3|libwebkit2gtk' "/proc/$pid/maps" || true)
awk -v rss="$rss" -v threads="$threads" -v gui="$gui" 'BEGIN {
  printf "serve mode at rest: %.1f MB resident (goal <= 25 MB: %s), %d threads, GUI library mappings: %d\n",
    rss / 1024, rss <= 25600 ? "met" : "missed", threads, gui }'
