#!/usr/bin/env bash
# An update runs only if its publisher is ours: the client in serve mode against the sandbox
# serving a signed update (sandbox/signed-update makes the publishers and the package). Ours,
# through the code site's redirect for both the package and its signature, is downloaded and
# its private copy started; unsigned, signed by another key and a byte changed after signing are
# refused with "安装包签名无效" and nothing starts. Without a keyring the same package installs
# as before, from the downloaded file itself.
set -euo pipefail
velmora="$1"; sandbox="$2"
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/sandbox_lib.sh"
expect() { [ "$2" = "$3" ] || { echo "$1: expected $3, got $2"; exit 1; }; }

"$root/sandbox/signed-update" "$work/signed" >/dev/null
start_sandbox "$sandbox" --no-line --signed-update "$work/signed"
record=$work/installer-starts.txt
python3 - "$work/settings.json" "$record" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["installer_record_file"] = sys.argv[2]
json.dump(d, open(sys.argv[1], "w"))
PY
expect "keyring named" "$(field 'd["update_keyring"]' <"$work/settings.json")" "$work/signed/keyring.gpg"
export XDG_CONFIG_HOME="$work/cfg" XDG_DATA_HOME="$work/data"
start_client "$velmora"

site=https://api.velmora.test/apps/velmora-2.1.10-amd64.deb
code=https://code.velmora.test/velmora/client/releases/download/v1.0/velmora-2.1.10-amd64.deb
download() { call "{\"object\":\"LegacyApp\",\"method\":\"DownloadUpdate\",\"args\":[\"$1\"]}"; }
starts() { [ -f "$record" ] && grep -vc '^setcap ' "$record" || echo 0; }

for mode in none other tampered; do
  admin /__sandbox/update "{\"version\":\"2.1.10\",\"signature\":\"$mode\"}"
  d=$(download "$site")
  expect "$mode: refused" "$(field '[d["result"]["done"], d["result"]["message"]]' <<<"$d")" "[False, '安装包签名无效']"
done
expect "nothing started" "$(starts)" 0

admin /__sandbox/update '{"version":"2.1.10","signature":"ours"}'
d=$(download "$code")
expect "ours: downloaded" "$(field '[d["result"]["done"], d["result"]["message"]]' <<<"$d")" "[True, '']"
path=$(field 'd["result"]["file_path"]' <<<"$d")
[ -s "$path.sig" ] || { echo "no signature kept beside $path"; exit 1; }
r=$(call "{\"object\":\"LegacyApp\",\"method\":\"RunInstaller\",\"args\":[\"$path\"]}")
expect "ours: started" "$(field 'd["result"]' <<<"$r")" ""
expect "one start" "$(starts)" 1
ran=$(grep -v '^setcap ' "$record" | tail -n1)
case $ran in
  "$(dirname "$path")"/install-*/velmora-2.1.10-amd64.deb) ;;
  *) echo "started $ran, not a private copy beside $path"; exit 1 ;;
esac
cmp -s "$ran" "$work/signed/package.deb" || { echo "the copy started is not the signed package"; exit 1; }
expect "copy private" "$(stat -c %a "$(dirname "$ran")") $(stat -c %a "$ran")" "700 600"

# No keyring: the package needs no signature and runs from where it was downloaded.
kill "$client"; wait "$client" 2>/dev/null || true
python3 - "$work/settings.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["update_keyring"] = ""
json.dump(d, open(sys.argv[1], "w"))
PY
start_client "$velmora"
admin /__sandbox/update '{"version":"2.1.10","signature":"none"}'
d=$(download "$site")
expect "no keyring: downloaded" "$(field '[d["result"]["done"], d["result"]["message"]]' <<<"$d")" "[True, '']"
path=$(field 'd["result"]["file_path"]' <<<"$d")
r=$(call "{\"object\":\"LegacyApp\",\"method\":\"RunInstaller\",\"args\":[\"$path\"]}")
expect "no keyring: started" "$(field 'd["result"]' <<<"$r")" ""
expect "no keyring: from the download" "$(grep -v '^setcap ' "$record" | tail -n1)" "$path"
echo "signed_update: ok"
