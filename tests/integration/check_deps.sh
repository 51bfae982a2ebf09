#!/usr/bin/env bash
# The package check must name a package that the list lacks, not pass because this machine
# happens to have it: drop entries the build surely uses and expect each to be named.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/check-deps" "$build"
# One run without all four: each must be named on its own.
dropped="libasio-dev publicsuffix v2ray fonts-noto-color-emoji"
if out=$("$root/scripts/check-deps" "$build" --without $dropped 2>&1); then
  echo "FAIL: check passed without $dropped"; exit 1
fi
for pkg in $dropped; do
  grep -q "package $pkg is used" <<<"$out" || { echo "FAIL: $pkg not named:"; echo "$out"; exit 1; }
done
echo "check_deps: ok"
