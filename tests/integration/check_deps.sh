#!/usr/bin/env bash
# The package check must name a package that the list lacks, not pass because this machine
# happens to have it: drop entries the build surely uses and expect each to be named.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/check-deps" "$build"
# One run without all three: each must be named on its own.
if out=$("$root/scripts/check-deps" "$build" --without libasio-dev publicsuffix v2ray 2>&1); then
  echo "FAIL: check passed without libasio-dev, publicsuffix and v2ray"; exit 1
fi
for pkg in libasio-dev publicsuffix v2ray; do
  grep -q "package $pkg is used" <<<"$out" || { echo "FAIL: $pkg not named:"; echo "$out"; exit 1; }
done
echo "check_deps: ok"
