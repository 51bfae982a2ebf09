#!/usr/bin/env bash
# Browser end-to-end tests of the page: the sandbox provider, the client in serve mode and
# Debian's chromium driven by playwright-core.
# Arguments: the directory of the built velmora program (with velmora-sandbox and
# core/velmora-new-core beside it), and a directory for screenshots and logs.
set -euo pipefail
bin=$(cd "$1" && pwd)
artifacts=$(mkdir -p "$2/e2e" && cd "$2/e2e" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

[ -x /usr/bin/chromium ] || { echo "e2e: /usr/bin/chromium is missing (scripts/setup installs it)"; exit 1; }
[ -d "$root/frontend/node_modules/playwright-core" ] || { echo "e2e: run npm ci in frontend/"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cp "$work"/*.err "$work"/*.out "$artifacts/" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/prog/core"
cp "$bin/velmora" "$work/prog/velmora"
if [ -x "$bin/core/velmora-new-core" ]; then
  ln -s "$bin/core/velmora-new-core" "$work/prog/core/velmora-new-core"
else
  ln -s "$root/tests/support/fake_core.py" "$work/prog/core/velmora-new-core"
fi

# The update is served signed by a publisher made here, whom the settings name as ours.
"$root/sandbox/signed-update" "$work/signed" >/dev/null
"$bin/velmora-sandbox" --settings-out "$work/settings.json" --signed-update "$work/signed" >"$work/sandbox.out" 2>"$work/sandbox.err" &
pids+=($!)
for _ in $(seq 150); do grep -q '^ready ' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready ' "$work/sandbox.out" || { echo "sandbox did not start"; cat "$work/sandbox.err"; exit 1; }
sport=$(sed -n 's/^ready https:\/\/127.0.0.1://p' "$work/sandbox.out")
ca=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['extra_ca_file'])" "$work/settings.json")
# Installers the page starts are recorded here instead of being run.
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); d['installer_record_file']=sys.argv[2]; json.dump(d, open(sys.argv[1], 'w'))" \
  "$work/settings.json" "$work/installer-starts.txt"

export XDG_CONFIG_HOME="$work/cfg"
mkdir -p "$XDG_CONFIG_HOME/Velmora-New-Test"
# Files the page saves for the user (the local diagnostic report) land here, not in the
# Downloads folder of whoever runs the tests.
mkdir -p "$work/downloads"
printf 'XDG_DOWNLOAD_DIR="%s"\n' "$work/downloads" >"$XDG_CONFIG_HOME/user-dirs.dirs"
# The client and the core it starts never hold CAP_NET_ADMIN here (even as root): with "proxy
# all applications" the core then refuses at once instead of making its interface on this
# machine, and the page shows the offer to grant the right, which the record file catches.
command -v setpriv >/dev/null || { echo "e2e: setpriv (util-linux) is missing"; exit 1; }
setpriv --bounding-set -net_admin --inh-caps -net_admin \
  "$work/prog/velmora" --serve --port 0 --settings "$work/settings.json" >"$work/client.out" 2>"$work/client.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/client.out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/client.out")
[[ "$url" == http://127.0.0.1:*#token=* ]] || { echo "client did not start: $url"; cat "$work/client.err"; exit 1; }

VLM_URL="$url" VLM_SANDBOX_PORT="$sport" VLM_SANDBOX_CA="$ca" VLM_ARTIFACTS="$artifacts" VLM_PROFILE="$work/profile" \
  VLM_INSTALLER_RECORD="$work/installer-starts.txt" VLM_DOWNLOADS="$work/downloads" \
  node "$here/page.spec.mjs"
