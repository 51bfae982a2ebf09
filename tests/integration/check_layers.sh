#!/bin/bash
# scripts/check-layers on small trees of its own: an include down the written layers passes, one
# up, one into a folder LAYERS does not name, and a folder missing from LAYERS each fail naming
# the file and the include; the checkout itself passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

tree() {  # tree NAME: a client and a core, both in order
  local t="$work/$1"
  mkdir -p "$t/src/util" "$t/src/app" "$t/core/src/net" "$t/core/src/outbound"
  printf 'util:\napp: util\nmain: app util\n' > "$t/src/LAYERS"
  printf 'net:\noutbound: net\nmain: outbound net\n' > "$t/core/src/LAYERS"
  echo '#include "util/files.hpp"' > "$t/src/app/app.cpp"
  touch "$t/src/util/files.hpp" "$t/core/src/net/address.hpp"
  printf '#include "net/address.hpp"\n#include "generated.hpp"\n#include <vector>\n' > "$t/core/src/outbound/open.cpp"
  echo '#include "app/app.hpp"' > "$t/src/main.cpp"
  echo "$t"
}

t=$(tree good)
"$check" "$t" > "$work/out" || fail "a tree in order was refused: $(cat "$work/out")"

t=$(tree up)
echo '#include "outbound/open.hpp"' >> "$t/core/src/net/address.hpp"
set +e; "$check" "$t" > "$work/out"; status=$?; set -e
[ $status -eq 1 ] || fail "an upward include passed"
grep -F 'core/src/net/address.hpp: #include "outbound/open.hpp": net may not include outbound' "$work/out" >/dev/null || fail "unclear: $(cat "$work/out")"

t=$(tree unlisted)
mkdir -p "$t/src/extra" && touch "$t/src/extra/x.hpp"
echo '#include "extra/x.hpp"' >> "$t/src/app/app.cpp"
set +e; "$check" "$t" > "$work/out"; status=$?; set -e
[ $status -eq 1 ] || fail "a folder missing from LAYERS passed"
grep -F "src/extra/x.hpp: folder 'extra' is not in src/LAYERS" "$work/out" >/dev/null || fail "unclear: $(cat "$work/out")"
grep -F "src/app/app.cpp: #include \"extra/x.hpp\": folder 'extra' is not in src/LAYERS" "$work/out" >/dev/null || fail "unclear: $(cat "$work/out")"

"$check" > "$work/out" || fail "the checkout itself: $(cat "$work/out")"
echo "check-layers: all cases passed"
