#!/usr/bin/env bash
# Side by side on loopback: Debian's v2ray as a VLESS + TLS server; client A = v2ray (socks
# inbound -> vless outbound), client B = velmora-new-core (mixed -> vless) with OpenSSL's TLS
# handshake (TLS 1.3 records then in our own layer),
# client U = the core with uTLS (our own TLS 1.3 client and record layer) against the same
# server, and client R = the core over Reality against the sandbox's line (OpenSSL's TLS 1.3
# server in front of v2ray; v2ray has no Reality client, so R has no counterpart), and client H
# = the core over Hysteria 2 (QUIC) against the sandbox's Go server on quic-go (v2ray 4.34 has
# no Hysteria 2 either, so H has no counterpart; its figures include QUIC's own work). The same
# file is downloaded through each in turn for several rounds. Prints throughput, client
# CPU-seconds per GiB, idle resident memory (RSS, PSS and private dirty pages), and the ratios
# to A, with the idle RSS of a program that does nothing but set up OpenSSL's client side as the
# floor any TLS client on OpenSSL stands on. Figures only; nothing here passes or fails.
# Given the Windows core too, each of the core's rows gets a twin (W...) with the same
# configuration run by the Windows core under Wine; its CPU includes the Wine server's (which
# carries every socket call of a Windows program there). Wine is not Windows: those rows say what
# the program costs under Wine on this machine, nothing about Windows itself.
#
#   bench/core_vs_v2ray.sh [CORE_BINARY] [MIB] [ROUNDS] [WINDOWS_CORE_EXE]
# Build the core and the sandbox in release mode first, e.g.
#   cmake -S . -B build/core-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_WINDOW=OFF \
#         -DVELMORA_BENCH=OFF -DBUILD_TESTING=OFF && \
#   cmake --build build/core-release --target velmora-new-core velmora-sandbox
# and for the Windows rows `scripts/build windows` (build/windows/bin/core/velmora-new-core.exe).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
core="${1:-$here/build/core-release/bin/core/velmora-new-core}"
mib="${2:-512}"
rounds="${3:-3}"
win_core="${4:-}"
[[ -x "$core" ]] || { echo "no core binary at $core" >&2; exit 2; }
[[ -z "$win_core" || -f "$win_core" ]] || { echo "no Windows core at $win_core" >&2; exit 2; }
# The bench works in a folder of its own: paths given relative to here must still find them.
core="$(readlink -f "$core")"
[[ -z "$win_core" ]] || win_core="$(readlink -f "$win_core")"
command -v v2ray >/dev/null || { echo "v2ray is not installed" >&2; exit 2; }

work="$(mktemp -d /tmp/vlm-core-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; return 1
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# PSS splits shared-library pages among the processes mapping them; Private_Dirty is memory the
# process alone has written (heap, stacks, relocated library data): its own cost.
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
own_kib() { awk '/^Private_Dirty:/ {print $2}' "/proc/$1/smaps_rollup"; }

# Test CA and a server certificate for the line.
cd "$work"
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:velmora.test,DNS:*.velmora.test\n' > server.ext
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $curve -days 2 -keyout ca.key -out ca.pem -subj '/CN=Bench CA' 2>/dev/null
openssl req $curve -keyout server.key -out server.csr -subj /CN=line.velmora.test 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem -extfile server.ext 2>/dev/null
uuid="$(python3 -c 'import uuid; print(uuid.uuid4())')"

# The file, and a web server that sends it with sendfile() on both loopbacks.
head -c "$((mib * 1024 * 1024))" /dev/zero > payload.bin
web_port="$(free_port)"
python3 "$here/bench/bulk_web.py" payload.bin :: "$web_port" & pids+=($!)

line_port="$(free_port)"
cat > line.json <<JSON
{"log": {"loglevel": "warning"},
 "dns": {"hosts": {"domain:velmora.test": "127.0.0.1"}},
 "inbounds": [{"listen": "127.0.0.1", "port": $line_port, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {"network": "tcp", "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$work/server.pem", "keyFile": "$work/server.key"}]}}}],
 "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}]}
JSON
v2ray -config line.json > line.log 2>&1 & pids+=($!)

a_port="$(free_port)"
cat > client-a.json <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $a_port, "protocol": "socks", "settings": {"auth": "noauth"}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $line_port, "users": [{"id": "$uuid", "encryption": "none"}]}]},
   "streamSettings": {"network": "tcp", "security": "tls",
     "tlsSettings": {"serverName": "line.velmora.test", "certificates": [{"usage": "verify", "certificateFile": "$work/ca.pem"}]}}}]}
JSON
b_port="$(free_port)"
python3 - "$b_port" "$line_port" "$uuid" > client-b.json <<'PY'
import json, sys
port, line, uuid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
pem = [l for l in open("ca.pem").read().splitlines() if l]
print(json.dumps({"log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": port}],
  "outbounds": [{"type": "vless", "tag": "proxy", "server": "127.0.0.1", "server_port": line, "uuid": uuid, "flow": "",
                 "tls": {"enabled": True, "server_name": "line.velmora.test", "insecure": False, "certificate": pem}}]}))
PY
"$core" check -c client-b.json
u_port="$(free_port)"
python3 - "$u_port" > client-u.json <<'PY'
import json, sys
c = json.load(open("client-b.json"))
c["inbounds"][0]["listen_port"] = int(sys.argv[1])
c["outbounds"][0]["tls"]["utls"] = {"enabled": True, "fingerprint": "chrome"}
print(json.dumps(c))
PY
"$core" check -c client-u.json

# The sandbox's Reality line, and client R pointed at it with the line's own key.
sandbox="$(dirname "$core")/../velmora-sandbox"
r_port="$(free_port)"
if [[ -x "$sandbox" ]]; then
  "$sandbox" --settings-out sandbox-settings.json > sandbox.out 2> sandbox.err & pids+=($!)
  for _ in $(seq 1 100); do grep -q '^ready ' sandbox.out 2>/dev/null && break; sleep 0.1; done
  api="$(sed -n 's#^ready https://127.0.0.1:##p' sandbox.out)"
  ca_file="$(python3 -c 'import json; print(json.load(open("sandbox-settings.json"))["extra_ca_file"])')"
  curl -sS --cacert "$ca_file" --resolve "admin.velmora.test:$api:127.0.0.1" -H 'Content-Type: application/json' \
    -d '{"fault":""}' "https://admin.velmora.test:$api/__sandbox/line-fault" > line-info.json
  python3 - "$r_port" > client-r.json <<'PY'
import json, sys
l = json.load(open("line-info.json"))
print(json.dumps({"log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": int(sys.argv[1])}],
  "outbounds": [{"type": "vless", "tag": "proxy", "server": "127.0.0.1", "server_port": l["port"], "uuid": l["uuid"], "flow": "",
                 "tls": {"enabled": True, "server_name": "line.velmora.test", "utls": {"enabled": True, "fingerprint": "chrome"},
                         "reality": {"enabled": True, "public_key": l["public_key"], "short_id": l["short_id"]}}}]}))
PY
  "$core" check -c client-r.json
  clients="A B U R"
else
  echo "no sandbox at $sandbox: the Reality row is left out" >&2
  clients="A B U"
fi

# The sandbox's Hysteria 2 server with the bench's certificate, and client H pointed at it.
hy2_server="$(dirname "$core")/../velmora-hy2-server"
h_port="$(free_port)"
if [[ -x "$hy2_server" ]]; then
  echo "bench-password" > hy2-passwords
  "$hy2_server" -listen 127.0.0.1:0 -cert server.pem -key server.key -passwords hy2-passwords \
    -map velmora.test=127.0.0.1 -ready hy2-ready > hy2.log 2>&1 & pids+=($!)
  for _ in $(seq 1 100); do [[ -s hy2-ready ]] && break; sleep 0.1; done
  hy2_port="$(sed -n 's/.*://p' hy2-ready)"
  python3 - "$h_port" "$hy2_port" > client-h.json <<'PY'
import json, sys
pem = [l for l in open("ca.pem").read().splitlines() if l]
print(json.dumps({"log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": int(sys.argv[1])}],
  "outbounds": [{"type": "hysteria2", "tag": "proxy", "server": "127.0.0.1", "server_port": int(sys.argv[2]),
                 "password": "bench-password", "down_mbps": 10000,
                 "tls": {"enabled": True, "server_name": "line.velmora.test", "certificate": pem}}]}))
PY
  "$core" check -c client-h.json
  clients="$clients H"
else
  echo "no Hysteria 2 server at $hy2_server: the Hysteria 2 row is left out" >&2
fi

# The Windows core's twins: the same configurations on ports of their own.
declare -A twin_of
if [[ -n $win_core ]]; then
  for name in $clients; do
    [[ $name == A ]] && continue
    lower="$(tr 'A-Z' 'a-z' <<<"$name")"
    port="$(free_port)"
    python3 - "$port" "client-$lower.json" > "client-w$lower.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[2]))
c["inbounds"][0]["listen_port"] = int(sys.argv[1])
print(json.dumps(c))
PY
    twin_of[$name]="W$name"
  done
fi

wait_port "$web_port"; wait_port "$line_port"
v2ray -config client-a.json > client-a.log 2>&1 & a_pid=$!; pids+=($a_pid)
"$core" run -c client-b.json > client-b.log 2>&1 & b_pid=$!; pids+=($b_pid)
"$core" run -c client-u.json > client-u.log 2>&1 & u_pid=$!; pids+=($u_pid)
r_pid=""
if [[ $clients == *R* ]]; then "$core" run -c client-r.json > client-r.log 2>&1 & r_pid=$!; pids+=($r_pid); fi
h_pid=""
if [[ $clients == *H* ]]; then "$core" run -c client-h.json > client-h.log 2>&1 & h_pid=$!; pids+=($h_pid); fi
wait_port "$a_port"; wait_port "$b_port"; wait_port "$u_port"
[[ -n $r_pid ]] && wait_port "$r_port"
[[ -n $h_pid ]] && wait_port "$h_port"
sleep 1
declare -A pid_of port_of rss rss_after pss own
pid_of=([A]=$a_pid [B]=$b_pid [U]=$u_pid [R]=$r_pid [H]=$h_pid)
port_of=([A]=$a_port [B]=$b_port [U]=$u_port [R]=$r_port [H]=$h_port)
if [[ -n $win_core ]]; then
  for name in "${!twin_of[@]}"; do
    twin=${twin_of[$name]}
    lower="$(tr 'A-Z' 'a-z' <<<"$twin")"
    port_of[$twin]="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["inbounds"][0]["listen_port"])' "client-$lower.json")"
    # wine-run and Wine's loader exec into the program, so this pid is the program's.
    "$here/scripts/wine-run" "$win_core" run -c "client-$lower.json" > "client-$lower.log" 2>&1 & pid_of[$twin]=$!; pids+=(${pid_of[$twin]})
  done
  for name in B U R H; do
    twin=${twin_of[$name]:-}
    [[ -n $twin ]] || continue
    wait_port "${port_of[$twin]}"
    clients="$clients $twin"
  done
  sleep 1
fi
for name in $clients; do
  pid=${pid_of[$name]}
  rss[$name]="$(rss_kib "$pid")"; pss[$name]="$(pss_kib "$pid")"; own[$name]="$(own_kib "$pid")"
done

source "$here/bench/download_rounds.sh"
url="http://bench.velmora.test:$web_port/payload.bin"
download_header round client
for r in $(seq 1 "$rounds"); do
  for name in $clients; do
    workers=${pid_of[$name]}
    # A Windows program's sockets go through the Wine server: its work counts as the program's.
    [[ $name == W* ]] && workers="$workers $({ pgrep -x 'wineserver(64)?' || true; } | tr '\n' ' ')"
    download "$r" "$name" "$workers" "$((mib * 1024 * 1024))" "$url" -x "socks5h://127.0.0.1:${port_of[$name]}"
  done
done
for name in $clients; do rss_after[$name]="$(rss_kib "${pid_of[$name]}")"; done

# The floor under the memory goal: a program that does nothing but make an OpenSSL client
# context and load the line's CA, linked as the core links OpenSSL (shared) and statically.
floor_rss=()
cat > floor.cpp <<'CPP'
#include <openssl/ssl.h>
#include <unistd.h>
#include <cstdio>
int main(int, char** argv) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr || SSL_CTX_load_verify_file(c, argv[1]) != 1) return 1;
  std::puts("ready");
  std::fflush(stdout);
  pause();
}
CPP
for kind in shared static; do
  flags=(); [[ $kind == static ]] && flags=(-static)
  if c++ -O2 -o "floor-$kind" floor.cpp "${flags[@]}" -lssl -lcrypto -lpthread 2>/dev/null; then
    "./floor-$kind" ca.pem > "floor-$kind.out" & fp=$!; pids+=($fp)
    for _ in $(seq 50); do grep -q ready "floor-$kind.out" && break; sleep 0.1; done
    floor_rss+=("$kind" "$(rss_kib "$fp")")
    kill "$fp" 2>/dev/null || true
  fi
done

args=()
for name in $clients; do args+=("$name" "${bytes[$name]}" "${secs[$name]}" "${cpu[$name]}" "${rss[$name]}" "${rss_after[$name]}" "${pss[$name]}" "${own[$name]}"); done
python3 - "${#floor_rss[@]}" "${floor_rss[@]}" "${args[@]}" <<'PY'
import sys
nfloor = int(sys.argv[1])
floor = sys.argv[2:2 + nfloor]
a = sys.argv[2 + nfloor:]
rows = {a[i]: tuple(map(float, a[i + 1:i + 8])) for i in range(0, len(a), 8)}
labels = {"A": "v2ray", "B": "core TLS", "U": "core uTLS", "R": "core Reality", "H": "core Hysteria2",
          "WB": "Win TLS", "WU": "Win uTLS", "WR": "Win Reality", "WH": "Win Hysteria2"}
def figures(r):
    b, s, c, rss, rss2, pss, own = r
    return b / s / 1e6, c / (b / 2**30), rss / 1024, rss2 / 1024, pss / 1024, own / 1024
base = figures(rows["A"])
print()
print(f"{'client':14} {'MB/s':>8} {'x A':>6} {'CPU-s/GiB':>10} {'x A':>6} {'idle RSS MB':>12} {'x A':>6}"
      f" {'idle PSS MB':>12} {'x A':>6} {'idle own MB':>12} {'x A':>6} {'RSS after MB':>13}")
for name, r in rows.items():
    t, g, m, m2, p, o = figures(r)
    print(f"{labels[name]:14} {t:8.1f} {t/base[0]:6.2f} {g:10.2f} {g/base[1]:6.2f} {m:12.1f} {m/base[2]:6.2f}"
          f" {p:12.1f} {p/base[4]:6.2f} {o:12.1f} {o/base[5]:6.2f} {m2:13.1f}")
for i in range(0, len(floor), 2):
    m = float(floor[i + 1]) / 1024
    print(f"{'floor ' + floor[i]:14} {'':>8} {'':>6} {'':>10} {'':>6} {m:12.1f} {m/base[2]:6.2f}")
print()
print("floor = a program that only makes an OpenSSL client context and loads a CA (shared or static OpenSSL)")
print("own = Private_Dirty: pages only this process has written; PSS shares library pages among their users")
if any(n.startswith("W") for n in rows):
    print("Win = the Windows core under Wine (Wine 8 on this machine, not Windows); its CPU includes the Wine server's")
print("goals for the core against v2ray: throughput >= 1.00 x, CPU per GiB <= 0.25 x, idle RSS <= 0.25 x")
PY
