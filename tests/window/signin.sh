#!/bin/bash
# Signs in through the real window the way a user does, then connects: the sandbox provider
# plays the service and the line, the keyboard and mouse come from xdotool under a virtual X
# server. Success is what the back end records (the service's login, the state load the page
# asks for after it, the finished connect), not anything the page says about itself.
#
# Usage: signin.sh PATH/TO/velmora ARTIFACTS_DIR   (velmora-sandbox must sit beside velmora,
# the core in core/ beside it). Connecting takes the fixed local port 20880: run it alone.
# Leaves signin-form.png, signin-done.png, signin-connected.png (the panel at the window's
# size with its message area), the programs' output and signin-events.jsonl in ARTIFACTS_DIR.
set -u

fail() {
  echo "signin.sh: FAIL: $*" >&2
  exit 1
}

app=${1:-}
artifacts=${2:-}
[ -n "$app" ] && [ -n "$artifacts" ] || { echo "usage: signin.sh PATH/TO/velmora ARTIFACTS_DIR" >&2; exit 2; }

if [ -z "${VLM_SIGNIN_DISPLAY:-}" ]; then
  [ -x "$app" ] || fail "$app is not an executable"
  [ -x "$(dirname "$app")/velmora-sandbox" ] || fail "no velmora-sandbox beside $app"
  [ -x "$(dirname "$app")/core/velmora-new-core" ] || fail "no core/velmora-new-core beside $app"
  for tool in xvfb-run import xdotool timeout curl; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
  done
  mkdir -p "$artifacts" || fail "cannot create $artifacts"
  app=$(cd "$(dirname "$app")" && pwd)/$(basename "$app")
  artifacts=$(cd "$artifacts" && pwd)
  timeout -k 5 300 xvfb-run -a -s "-screen 0 1280x800x24" \
    env VLM_SIGNIN_DISPLAY=1 "$0" "$app" "$artifacts"
  rc=$?
  [ "$rc" -eq 124 ] && fail "the whole run took longer than 300 s"
  exit "$rc"
fi

account=demo@example.com
password=demo-password-1

work=$(mktemp -d) || fail "cannot create a temporary folder"
pid=
spid=
cleanup() {
  for p in $pid $spid; do
    kill -TERM "$p" 2>/dev/null
  done
  for p in $pid $spid; do
    wait "$p" 2>/dev/null
  done
  [ -f "$events" ] && cp "$events" "$artifacts/signin-events.jsonl"
  cp "$work"/*.out "$work"/*.err "$artifacts/" 2>/dev/null
  rm -rf "$work"
}
events=$work/cfg/Velmora-New-Test/events.jsonl
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/cfg
export XDG_CACHE_HOME=$work/cfg/cache XDG_DATA_HOME=$work/cfg/share
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:use_tls=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Unlike the smoke test, this run makes many TLS handshakes at once (sign-in, update feeds,
# notices): with the slow unwinder on every allocation each one takes seconds under a sanitizer
# and the sign-in times out. The frame-pointer unwinder still reaches the library that
# allocated, which is what the suppressions name.
export ASAN_OPTIONS="fast_unwind_on_malloc=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

"$(dirname "$app")/velmora-sandbox" --settings-out "$work/settings.json" \
  >"$work/sandbox.out" 2>"$work/sandbox.err" &
spid=$!
for _ in $(seq 1 150); do
  grep -q '^ready ' "$work/sandbox.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready ' "$work/sandbox.out" || fail "the sandbox did not start (see $artifacts/sandbox.err)"
sport=$(sed -n 's/^ready https:\/\/127.0.0.1://p' "$work/sandbox.out")
ca=$(sed -n 's/.*"extra_ca_file": *"\([^"]*\)".*/\1/p' "$work/settings.json")
[ -n "$sport" ] && [ -f "$ca" ] || fail "cannot read the sandbox's port and CA"
admin() {
  curl -sS --max-time 10 --cacert "$ca" --connect-to "admin.velmora.test:443:127.0.0.1:$sport" -d "$2" \
    "https://admin.velmora.test$1" >/dev/null
}

mkdir -p "$work/prog/core" && cp "$app" "$(dirname "$app")/velmora-window.so" "$work/prog/" || fail "cannot copy $app"
ln -s "$(dirname "$app")/core/velmora-new-core" "$work/prog/core/velmora-new-core" || fail "cannot link the core"
"$work/prog/velmora" --settings "$work/settings.json" >"$work/velmora.out" 2>"$work/velmora.err" &
pid=$!

# The first bound call of the page's start-up writes this file: the page is live.
for _ in $(seq 1 300); do
  [ -s "$work/prog/client-config.json" ] && break
  kill -0 "$pid" 2>/dev/null || fail "velmora exited before the page loaded (see $artifacts/velmora.err)"
  sleep 0.1
done
[ -s "$work/prog/client-config.json" ] || fail "the page made no bound call within 30 s"

# GTK also maps a tiny leader window with the same class; the page lives in the big one.
win=
for _ in $(seq 1 50); do
  for w in $(xdotool search --onlyvisible --class VelmoraNewServiceWindow 2>/dev/null); do
    width=$(xdotool getwindowgeometry --shell "$w" | sed -n 's/^WIDTH=//p')
    [ "${width:-0}" -gt 300 ] && { win=$w; break; }
  done
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || fail "no visible VelmoraNewServiceWindow"
eval "$(xdotool getwindowgeometry --shell "$win")"
sleep 2

# The login card is centred; its account field sits this far below the window's top.
# Without a window manager the keyboard follows the pointer, so the click also gives focus.
# A loaded machine can drop keystrokes while the page is still settling, so the form is filled
# again (at most three times) when no sign-in follows.
signed=no
for attempt in 1 2 3; do
  xdotool mousemove --window "$win" $((WIDTH / 2)) 336 click 1
  sleep 0.3
  xdotool key ctrl+a
  xdotool type --delay 40 "$account"
  xdotool key Tab
  xdotool key ctrl+a
  xdotool type --delay 40 "$password"
  sleep 0.3
  import -window root "$artifacts/signin-form.png" || fail "the screenshot of the form could not be taken"
  # Tab moves to the sign-in button; Return presses it.
  xdotool key Tab
  xdotool key Return
  for _ in $(seq 1 200); do
    if grep -q '"event":"login.finish"' "$events" 2>/dev/null &&
      grep '"event":"api.request"' "$events" | grep -q '"path":"state".*"result":"ok"'; then
      signed=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || fail "velmora exited during the sign-in (see $artifacts/velmora.err)"
    sleep 0.1
  done
  [ "$signed" = yes ] && break
done
if [ "$signed" != yes ]; then
  import -window root "$artifacts/signin-done.png"
  if ! grep -q '"event":"login.finish"' "$events" 2>/dev/null; then
    grep '"event":"api.request"' "$events" 2>/dev/null | grep -q '"path":"login"' &&
      fail "the service refused the sign-in (typing may have garbled the fields; see signin-form.png)"
    fail "no sign-in reached the service within 60 s (typing may have missed the fields; see signin-form.png)"
  fi
  fail "signed in, but the page never loaded the service state"
fi
grep '"event":"login.finish"' "$events" | grep -q '"legacy_success":true' ||
  fail "the service login did not finish with legacy_success"
# Let the client screen render before the picture is taken.
sleep 2
import -window root "$artifacts/signin-done.png" || fail "the screenshot after sign-in could not be taken"

# Connect from the panel: usage time is granted on the service side, the page sees it at its
# next state load (every 10 s), then the connect button is clicked. Its circle sits at the top
# left of the content, beside the rail, under the toolbar and the message line.
state_loads() { grep '"event":"api.request"' "$events" | grep -c '"path":"state".*"result":"ok"'; }
before=$(state_loads)
admin /__sandbox/grant '{"email":"'"$account"'"}' || fail "the sandbox did not grant usage time"
for _ in $(seq 1 300); do
  [ "$(state_loads)" -gt "$before" ] && break
  sleep 0.1
done
[ "$(state_loads)" -gt "$before" ] || fail "the page did not load the state again within 30 s of the grant"
sleep 1
connected=no
# Under a leak-checking build on a busy machine the tunnel probe can miss its time limit; the
# panel then says so under the button, and a second click tries again.
for attempt in 1 2 3; do
  # A click that came too early opened the purchase dialog: Esc closes it.
  [ "$attempt" -gt 1 ] && xdotool key Escape
  xdotool mousemove --window "$win" 140 145 click 1
  for _ in $(seq 1 300); do
    if grep '"event":"connect.finish"' "$events" 2>/dev/null | grep -q '"result":"ok"'; then
      connected=yes
      break
    fi
    sleep 0.1
  done
  [ "$connected" = yes ] && break
done
sleep 2
# The window as the user sees it: the connect control, the status and the message area must
# all be inside it.
import -window "$win" "$artifacts/signin-connected.png" || fail "the screenshot of the connected panel could not be taken"
[ "$connected" = yes ] || fail "three clicks on the connect button did not connect (see signin-connected.png)"

# The password the user typed never rests in clear anywhere the program writes, in UTF-8 or
# in the UTF-16 that the web view's storage uses. The sandbox's own logs are the service side.
utf16=$(printf '%s' "$password" | sed 's/./&\\x00/g')
if grep -rlaP --exclude-dir=prog --exclude='sandbox.*' --exclude=leaks.txt -e "$password|$utf16" "$work" \
  >"$work/leaks.txt" 2>/dev/null; then
  fail "the password was written in clear to: $(tr '\n' ' ' <"$work/leaks.txt")"
fi

kill -TERM "$pid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "velmora was still running 10 s after SIGTERM"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "velmora exited with status $status after SIGTERM (see $artifacts/velmora.err)"

echo "signin.sh: passed; screenshots in $artifacts/signin-form.png, signin-done.png and signin-connected.png"
