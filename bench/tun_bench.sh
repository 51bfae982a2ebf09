#!/usr/bin/env bash
# The TUN inbound against the mixed inbound, inside network namespaces this script makes (the
# same world as tests/core/tun/e2e.sh: the core in a "client" namespace, Debian's v2ray line
# and a bulk web server in a "server" one). The same download goes through the line once by
# plain curl (the machine's traffic taken by the TUN) and once by curl through the mixed
# inbound's SOCKS port, in turn for several rounds; prints throughput and the core's CPU
# seconds per GiB for each, and the ratio TUN / mixed. Then the DNS module's answers per second
# from its cache (bench/dns_cache_bench). Figures only; nothing here passes or fails.
#
#   bench/tun_bench.sh [CORE_BINARY] [MIB] [ROUNDS] [MTU]   (MTU: the TUN's, default the core's)
# A release core is best:
#   cmake -S . -B build/core-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_WINDOW=OFF \
#         -DVELMORA_BENCH=OFF -DBUILD_TESTING=OFF && cmake --build build/core-release --target velmora-new-core
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -n "${VLM_TUN_NS:-}" ] || exec env VLM_TUN_NS=1 unshare -rnm --propagation private "$0" "$@"
core="${1:-$root/build/core-release/bin/core/velmora-new-core}"
mib="${2:-1024}"
rounds="${3:-3}"
mtu="${4:-}"
[[ -x "$core" ]] || { echo "no core binary at $core" >&2; exit 2; }
fail() { echo "bench: $*" >&2; exit 1; }
here="$root/tests/core/tun"
source "$here/world.sh"

# A bulk source in the server namespace: the same bytes to every request, by sendfile().
head -c "$((mib * 1024 * 1024))" /dev/zero > "$work/payload.bin"
in_server_bg python3 "$root/bench/bulk_web.py" "$work/payload.bin" 93.184.216.34 9090
python3 - "$work/config.json" "$mtu" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); c["log"] = {"level": "warn", "output": c["log"]["output"]}
if sys.argv[2]: c["inbounds"][1]["mtu"] = int(sys.argv[2])
json.dump(c, open(sys.argv[1], "w"))
PY
"$core" run -c "$work/config.json" > "$work/core.out" 2>&1 & core_pid=$!; pids+=($core_pid)
for _ in $(seq 100); do ip rule | grep 7290 >/dev/null && in_server ss -ltn | grep 93.184.216.34:9090 >/dev/null && break; sleep 0.1; done
ip rule | grep 7290 >/dev/null || fail "core did not start: $(cat "$work/core.out")"

source "$root/bench/download_rounds.sh"
url="http://93.184.216.34:9090/payload.bin"
download_header round path
for r in $(seq 1 "$rounds"); do
  for name in tun mixed; do
    proxy=(); [ $name = mixed ] && proxy=(-x socks5h://127.0.0.1:20880)
    download "$r" "$name" "$core_pid" "$((mib * 1024 * 1024))" "$url" "${proxy[@]}"
  done
done
python3 - "${bytes[tun]}" "${secs[tun]}" "${cpu[tun]}" "${bytes[mixed]}" "${secs[mixed]}" "${cpu[mixed]}" <<'PY'
import sys
bt, st, ct, bm, sm, cm = map(float, sys.argv[1:])
gt, gm = ct / (bt / 2**30), cm / (bm / 2**30)
print(f"all rounds: tun {bt/st/1e6:.1f} MB/s, {gt:.2f} CPU-s/GiB; mixed {bm/sm/1e6:.1f} MB/s, {gm:.2f} CPU-s/GiB")
print(f"TUN / mixed CPU per GiB: {gt/gm:.2f}x (goal: at most 1.5x)")
PY

dns_bench="$(dirname "$core")/../dns_cache_bench"
[ -x "$dns_bench" ] || dns_bench="$root/build/debug/bin/dns_cache_bench"
if [ -x "$dns_bench" ]; then "$dns_bench"; else echo "no dns_cache_bench built: the DNS figure is left out"; fi
