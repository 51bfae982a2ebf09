#!/bin/bash
# Starts the real program in its desktop window under a virtual X server and checks, from the
# outside, what a user would see: the page loads and completes a call to the back end, the
# window carries its class, a screenshot can be taken, and SIGTERM ends the program cleanly.
#
# Usage: smoke.sh PATH/TO/velmora ARTIFACTS_DIR
# Leaves window.png (the screenshot), the program's output and events.jsonl in ARTIFACTS_DIR.
set -u

fail() {
  echo "smoke.sh: FAIL: $*" >&2
  exit 1
}

app=${1:-}
artifacts=${2:-}
[ -n "$app" ] && [ -n "$artifacts" ] || { echo "usage: smoke.sh PATH/TO/velmora ARTIFACTS_DIR" >&2; exit 2; }

if [ -z "${VLM_SMOKE_DISPLAY:-}" ]; then
  [ -x "$app" ] || fail "$app is not an executable"
  for tool in xvfb-run import xwininfo timeout; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
  done
  mkdir -p "$artifacts" || fail "cannot create $artifacts"
  app=$(cd "$(dirname "$app")" && pwd)/$(basename "$app")
  artifacts=$(cd "$artifacts" && pwd)
  # Everything below runs inside the virtual display, so the screenshot and the window
  # lookup see the program's window. The outer limit catches a hang anywhere.
  timeout -k 5 120 xvfb-run -a -s "-screen 0 1280x800x24" \
    env VLM_SMOKE_DISPLAY=1 "$0" "$app" "$artifacts"
  rc=$?
  [ "$rc" -eq 124 ] && fail "the whole run took longer than 120 s"
  exit "$rc"
fi

config=$(mktemp -d) || fail "cannot create a temporary folder"
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  [ -f "$events" ] && cp "$events" "$artifacts/events.jsonl"
  rm -rf "$config"
}
events=$config/Velmora-New-Test/events.jsonl
trap cleanup EXIT

export XDG_CONFIG_HOME=$config
export XDG_CACHE_HOME=$config/cache XDG_DATA_HOME=$config/share
# No session bus here: GTK settings stay in memory and accessibility stays off.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# Sanitizer builds: allocations system libraries keep for the process's life are not leaks of
# ours; full stacks (those libraries lack frame pointers) let the suppressions match.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:use_tls=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# A copy of the program in a folder of its own: the page's start-up asks the back end for the
# client configuration, which writes client-config.json beside the program when it is missing.
mkdir -p "$config/prog" && cp "$app" "$(dirname "$app")/velmora-window.so" "$config/prog/" || fail "cannot copy $app"
"$config/prog/velmora" >"$artifacts/velmora.out" 2>"$artifacts/velmora.err" &
pid=$!

# That file, written by a bound method the page called, proves a full round trip.
loaded=no
for _ in $(seq 1 300); do
  if [ -s "$config/prog/client-config.json" ]; then loaded=yes; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$loaded" != yes ]; then
  if kill -0 "$pid" 2>/dev/null; then
    fail "the page made no bound call (no client-config.json) within 30 s (see $artifacts/velmora.err)"
  fi
  wait "$pid"
  fail "velmora exited (status $?) before the page loaded (see $artifacts/velmora.err)"
fi

# Let the first frames settle before the picture is taken.
sleep 1
import -window root "$artifacts/window.png" || fail "the screenshot could not be taken"

xwininfo -root -tree | grep -q '("VelmoraNewServiceWindow" "VelmoraNewServiceWindow")' ||
  fail "no window with WM_CLASS VelmoraNewServiceWindow"

kill -TERM "$pid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "velmora was still running 10 s after SIGTERM"
fi
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "velmora exited with status $status after SIGTERM (see $artifacts/velmora.err)"
grep -q '"app.shutdown"' "$events" || fail "no \"app.shutdown\" line in events.jsonl after SIGTERM"

echo "smoke.sh: passed; screenshot in $artifacts/window.png"
