#!/usr/bin/env bash
# The Windows program end to end under Wine: velmora.exe --serve with the Windows core, against
# the sandbox provider on Linux, driven by Debian's chromium at 896x590 (client_e2e.mjs): sign in,
# buy, connect (Wine's registry points at the core, a fetch crosses the tunnel), disconnect (the
# user's own values back exactly), the update to a next version's setup program (built here with
# the installer script) up to its elevated start. Then connected again and killed with SIGKILL: the core dies
# with it (job object), the registry is left pointing at it, and the next start puts the user's
# values back. Connected, it is ended by the end of the Windows session, by the next version's
# setup and by the uninstaller, each time with the user's values back and nothing left to
# restore. Started without --serve (no WebView2 runtime under Wine) it opens the page in the
# browser, and a second start brings it forward. A Wine prefix of its own, so the registry is
# this test's alone.
# Arguments: the Windows build's bin folder (velmora.exe, core/velmora-new-core.exe), the Linux
# velmora-sandbox, and a folder for screenshots and logs.
set -euo pipefail
win_bin=$(cd "$1" && pwd)
sandbox="$2"
artifacts=$(mkdir -p "$3/windows-e2e" && cd "$3/windows-e2e" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

[ -x /usr/bin/chromium ] || { echo "client_e2e: /usr/bin/chromium is missing (scripts/setup installs it)"; exit 1; }
[ -d "$root/frontend/node_modules/playwright-core" ] || { echo "client_e2e: run npm ci in frontend/"; exit 1; }
[ -x "$sandbox" ] || { echo "client_e2e: the Linux sandbox $sandbox is missing (build the debug preset first)"; exit 1; }
[ -f "$win_bin/velmora.exe" ] && [ -f "$win_bin/core/velmora-new-core.exe" ] || { echo "client_e2e: no Windows build in $win_bin"; exit 1; }

work=$(mktemp -d)
pids=()
export VELMORA_WINEPREFIX="$work/wine"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX="$work/wine" timeout 30 wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  cp "$work"/*.err "$work"/*.out "$artifacts/" 2>/dev/null || true
  cp "$work"/wine/drive_c/users/*/AppData/Local/Velmora-New-Test/{core.log,app.log} "$artifacts/" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/tests/integration/sandbox_lib.sh"

# The next version's setup program, for the update the page finds and starts.
next=$("$root/scripts/windows-installer" "$win_bin" "$work/next" 2.1.10)
# Served signed by a publisher made here (its signed copy of the program), whom the settings
# the sandbox writes name as ours: the update runs only if its signature is that publisher's.
"$root/sandbox/signed-update" "$work/signed" "$next" >/dev/null
cp -f "$work/signed/setup.ours.exe" "$next"
start_sandbox "$sandbox" --windows-installer "$next" --signed-update "$work/signed"
# Paths for the Windows program: Wine shows the machine's root as drive Z:.
python3 - "$work/settings.json" "$work/installer-starts.txt" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["extra_ca_file"] = "Z:" + d["extra_ca_file"]
d["installer_record_file"] = "Z:" + sys.argv[2]
d["system_proxy"] = "registry"
d.pop("system_proxy_file", None)
json.dump(d, open(sys.argv[1], "w"))
PY

mkdir -p "$work/prog/core"
cp "$win_bin/velmora.exe" "$work/prog/"
cp "$win_bin/core/velmora-new-core.exe" "$work/prog/core/"
wine_run() { "$root/scripts/wine-run" "$@"; }
# Wine's own programs (reg) by name, in the same prefix; wine-run makes the prefix first.
wine_tool() { WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 wine "$@"; }

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
# The values the client may touch or must leave alone, one "NAME TYPE VALUE" a line.
cat >"$work/read-registry" <<SH
#!/usr/bin/env bash
set -euo pipefail
WINEPREFIX='$work/wine' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEARCH=win64 wine reg query '$key' 2>/dev/null | tr -d '\r' |
  awk '\$1 ~ /^(ProxyEnable|ProxyServer|AutoConfigURL|ProxyOverride)\$/ { v=\$3; for (i = 4; i <= NF; i++) v = v " " \$i; print \$1, \$2, v }' | sort
SH
chmod +x "$work/read-registry"
echo "client_e2e: making the Wine prefix"
wine_run "$work/prog/core/velmora-new-core.exe" version >/dev/null
# The user's own settings: a proxy of theirs, switched off, with its bypass list.
wine_tool reg add "$key" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null
wine_tool reg add "$key" /v ProxyServer /t REG_SZ /d "10.0.0.9:3128" /f >/dev/null
wine_tool reg add "$key" /v ProxyOverride /t REG_SZ /d "<local>;*.corp.example" /f >/dev/null
before=$("$work/read-registry")
[ "$(grep -c . <<<"$before")" = 3 ] || { echo "client_e2e: could not set the user's values: $before"; exit 1; }

start_windows_client() {
  : >"$work/client.out"
  wine_run "$work/prog/velmora.exe" --serve --port 0 --settings "Z:$work/settings.json" >"$work/client.out" 2>>"$work/client.err" &
  pids+=($!)
  for _ in $(seq 600); do [ -s "$work/client.out" ] && break; sleep 0.1; done
  url=$(head -n1 "$work/client.out" | tr -d '\r')
  [[ "$url" == http://127.0.0.1:*#token=* ]] || { echo "client_e2e: the client did not start: $url"; cat "$work/client.err"; exit 1; }
}
start_windows_client

VLM_URL="$url" VLM_SANDBOX_PORT="$sport" VLM_SANDBOX_CA="$ca" VLM_ARTIFACTS="$artifacts" VLM_PROFILE="$work/profile" \
  VLM_READ_REGISTRY="$work/read-registry" VLM_REGISTRY_BEFORE="$before" VLM_INSTALLER_RECORD="$work/installer-starts.txt" \
  VLM_NEXT_INSTALLER="$next" VLM_DATA_DIR="$(echo "$work"/wine/drive_c/users/*/AppData/Local)/Velmora-New-Test" \
  node "$here/client_e2e.mjs"

# The crash: SIGKILL to the program's process, as a crash or the task manager would end it.
now=$("$work/read-registry")
grep -q '^ProxyServer REG_SZ 127.0.0.1:20880$' <<<"$now" || { echo "client_e2e: not connected before the kill: $now"; exit 1; }
client_pid() { pgrep -f "$work/prog/velmora.exe" | head -n1 || true; }
# Whether nothing listens on the core's port any more, within 15 s.
core_gone() {
  for _ in $(seq 150); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', 20880), 0.5)" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
# Whether the registry holds the user's own values again, within 30 s.
restored() {
  for _ in $(seq 300); do
    [ "$("$work/read-registry")" = "$before" ] && return 0
    sleep 0.1
  done
  return 1
}
pid=$(client_pid)
[ -n "$pid" ] || { echo "client_e2e: cannot find the client's process"; ps ax | grep -i velmora; exit 1; }
kill -9 "$pid"
core_gone || { echo "client_e2e: the core outlived the killed client"; exit 1; }
[ "$("$work/read-registry")" = "$now" ] || { echo "client_e2e: the registry changed without the client"; exit 1; }

start_windows_client
restored || { echo "client_e2e: the next start did not restore: $("$work/read-registry") expected $before"; exit 1; }
for b in "$work"/wine/drive_c/users/*/AppData/Roaming/Velmora-New-Test/proxy-backup.json; do
  [ ! -e "$b" ] || { echo "client_e2e: the backup was left behind: $b"; exit 1; }
done
# Killed at random moments of a connect (before, during or after the proxy is set): whatever
# the client had written to the registry is put back by the next start.
for round in 1 2 3; do
  port=$(sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#' <<<"$url"); token=${url##*token=}
  tok=$(call '{"object":"App","method":"Login","args":["demo@example.com","demo-password-1"]}' | field 'd["result"]["token"]')
  call "{\"object\":\"App\",\"method\":\"Connect\",\"args\":[\"$tok\",\"reality\",\"hk-1\"]}" >/dev/null 2>&1 &
  sleep "$(python3 -c 'import random; print(round(random.uniform(0.05, 3.0), 2))')"
  pid=$(client_pid)
  [ -n "$pid" ] || { echo "client_e2e: the client is gone before round $round's kill"; exit 1; }
  kill -9 "$pid"
  core_gone || true
  start_windows_client
  restored || { echo "client_e2e: round $round: not restored: $("$work/read-registry")"; exit 1; }
done

# Connects the running client through its bridge and checks the registry points at the core.
connect_now() {  # $1: what for, for the failure line
  port=$(sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#' <<<"$url"); token=${url##*token=}
  local tok answer
  tok=$(call '{"object":"App","method":"Login","args":["demo@example.com","demo-password-1"]}' | field 'd["result"]["token"]')
  answer=$(call "{\"object\":\"App\",\"method\":\"Connect\",\"args\":[\"$tok\",\"reality\",\"hk-1\"]}")
  grep -q '^ProxyServer REG_SZ 127.0.0.1:20880$' <<<"$("$work/read-registry")" || { echo "client_e2e: $1: not connected: $answer"; exit 1; }
}
# Whether the client's process has ended, within 60 s.
client_ended() {
  for _ in $(seq 600); do
    [ -z "$(client_pid)" ] && return 0
    sleep 0.1
  done
  return 1
}
# The ways Windows and the installer end a connected client, each of which must leave the
# user's own values behind with nothing left to restore later.
ended_cleanly() {  # $1: what ended it
  client_ended || { echo "client_e2e: $1: the client still runs"; exit 1; }
  core_gone || { echo "client_e2e: $1: the core still listens"; exit 1; }
  [ "$("$work/read-registry")" = "$before" ] || { echo "client_e2e: $1: the registry was not restored: $("$work/read-registry")"; exit 1; }
  for b in "$work"/wine/drive_c/users/*/AppData/Roaming/Velmora-New-Test/proxy-backup.json; do
    [ ! -e "$b" ] || { echo "client_e2e: $1: the backup was left behind: $b"; exit 1; }
  done
}
# Sign-out, restart or shutdown: a GUI program hears of it only as WM_QUERYENDSESSION and
# WM_ENDSESSION to its top-level windows, which Wine's end of session sends to every one.
connect_now "before the end of the session"
wine_tool wineboot --end-session >/dev/null 2>&1 || true
ended_cleanly "the end of the session"
# The installer over a connected client (the next version's setup), then the uninstaller: each
# asks the running copy to quit, and it disconnects and restores before it goes.
start_windows_client
connect_now "before installing"
timeout 300 "$root/scripts/wine-run" "$next" /S >"$work/install.out" 2>&1 || { echo "client_e2e: the setup failed: $(tail -n 3 "$work/install.out")"; exit 1; }
ended_cleanly "installing over a connected client"
[ -f "$work/wine/drive_c/Program Files/Velmora/velmora.exe" ] || { echo "client_e2e: the setup installed nothing"; exit 1; }
start_windows_client
connect_now "before uninstalling"
timeout 120 "$root/scripts/wine-run" "$work/wine/drive_c/Program Files/Velmora/uninstall.exe" /S >"$work/uninstall.out" 2>&1 \
  || { echo "client_e2e: the uninstaller failed: $(tail -n 3 "$work/uninstall.out")"; exit 1; }
ended_cleanly "uninstalling with a connected client"

# Without a WebView2 runtime (Wine has none) a start without --serve serves the page and opens it
# in the user's browser; a second start brings it up again through the first copy (the named
# mutex and its pipe). The browser here is a stand-in that notes what it was asked to open.
pkill -9 -f "$work/prog/velmora.exe" 2>/dev/null || true
mkdir -p "$work/browser"
printf '#!/bin/sh\necho "$@" >> "%s"\n' "$work/opened.txt" >"$work/browser/xdg-open"
chmod +x "$work/browser/xdg-open"
: >"$work/window.out"
PATH="$work/browser:$PATH" wine_run "$work/prog/velmora.exe" --settings "Z:$work/settings.json" >"$work/window.out" 2>>"$work/client.err" &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/opened.txt" ] && break; sleep 0.1; done
first=$(head -n1 "$work/window.out" | tr -d '\r')
[[ "$first" == http://127.0.0.1:*#token=* ]] || { echo "client_e2e: no page served without a window: $first"; cat "$work/client.err"; exit 1; }
[ "$(head -n1 "$work/opened.txt" 2>/dev/null)" = "$first" ] || { echo "client_e2e: the browser was not asked for $first: $(cat "$work/opened.txt" 2>/dev/null)"; exit 1; }
grep -q '未找到 Microsoft Edge WebView2 运行时，无法打开窗口; the page opens in your browser instead' "$work/client.err" \
  || { echo "client_e2e: the fallback was not said"; tail -3 "$work/client.err"; exit 1; }
second=$(PATH="$work/browser:$PATH" timeout 60 "$root/scripts/wine-run" "$work/prog/velmora.exe" --settings "Z:$work/settings.json" | tr -d '\r')
[ "$second" = "$first" ] || { echo "client_e2e: a second start answered '$second', expected the first copy's $first"; exit 1; }
for _ in $(seq 100); do [ "$(grep -c . "$work/opened.txt")" -ge 2 ] && break; sleep 0.1; done
[ "$(sed -n 2p "$work/opened.txt")" = "$first" ] || { echo "client_e2e: the second start did not bring the page up: $(cat "$work/opened.txt")"; exit 1; }
echo "client_e2e: ok"
