#!/usr/bin/env bash
# Connect against its floor, side by side in one run. The client (serve mode) connects to the
# sandbox's line ROUNDS times; the floor is what a connect cannot avoid, measured the same way
# on the same machine: one lease request through the client's gateway, the core's configuration
# check, the core started until its port accepts (polled every millisecond) and one tunnel probe
# through it. Goal: median connect <= 1.3 x the floor.
#   bench/connect_bench.sh [BIN_DIR] [ROUNDS]     (BIN_DIR: build/release/bin by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release/bin}" && pwd)
rounds=${2:-15}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/tests/integration/sandbox_lib.sh"

start_sandbox "$bin/velmora-sandbox"
admin /__sandbox/grant '{}'
export XDG_CONFIG_HOME="$work/cfg"
data="$XDG_CONFIG_HOME/Velmora-New-Test"
mkdir -p "$data"
printf '{"ProxyEnable":0}' >"$data/internet-settings.json"
start_client "$bin/velmora"

python3 - "$port" "$token" "$bin/core/velmora-new-core" "$data/config.json" "$work/settings.json" "$ca" "$sport" "$rounds" <<'EOF'
import http.client, json, socket, ssl, statistics, subprocess, sys, time
port, token, core, config, settings, ca, sport, rounds = sys.argv[1:9]
rounds = int(rounds)

def call(obj, method, *args):
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    c.request("POST", "/bridge/call", json.dumps({"object": obj, "method": method, "args": list(args)}),
              {"X-Velmora-Token": token})
    d = json.loads(c.getresponse().read())
    c.close()
    if not d.get("ok"):
        raise SystemExit(f"{obj}.{method} failed: {d.get('error')}")
    return d.get("result")

def timed(f):
    t = time.perf_counter(); r = f(); return time.perf_counter() - t, r

def port_accepts():
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", 20880)); return True
    except OSError:
        return False
    finally:
        s.close()

check_url = json.load(open(settings))["tunnel_check_url"]
host = check_url.split("//", 1)[1].split("/", 1)[0]
name, _, hport = host.partition(":")
ctx = ssl.create_default_context(cafile=ca)

def probe():
    # One fetch through the core's HTTP proxy, as the client's tunnel check does.
    c = http.client.HTTPSConnection("127.0.0.1", 20880, timeout=10, context=ctx)
    c.set_tunnel(name, int(hport or 443))
    c.request("GET", "/generate_204")
    status = c.getresponse().status
    c.close()
    if status != 204:
        raise SystemExit(f"probe answered {status}")

tok = call("App", "Login", "demo@example.com", "demo-password-1")["token"]
body = json.dumps({"protocol": "reality", "node_id": "hk-1"})
call("App", "Connect", tok, "reality", "hk-1"); call("App", "Disconnect")  # warm-up

connect, lease, check, start, tunnel = [], [], [], [], []
for _ in range(rounds):
    t, r = timed(lambda: call("App", "Connect", tok, "reality", "hk-1"))
    if not str(r).startswith("已连接"):
        raise SystemExit(f"connect answered {r}")
    connect.append(t)
    call("App", "Disconnect")

    lease.append(timed(lambda: call("App", "Request", "connection", "POST", body, tok))[0])
    check.append(timed(lambda: subprocess.run([core, "check", "-c", config], check=True))[0])
    t0 = time.perf_counter()
    p = subprocess.Popen([core, "run", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not port_accepts():
        if time.perf_counter() - t0 > 5:
            raise SystemExit("core did not listen")
        time.sleep(0.001)
    start.append(time.perf_counter() - t0)
    tunnel.append(timed(probe)[0])
    p.terminate(); p.wait()

med = lambda xs: statistics.median(xs) * 1000
floor = med(lease) + med(check) + med(start) + med(tunnel)
print(f"rounds                       {rounds}")
print(f"connect to 已连接 (median)   {med(connect):8.1f} ms")
print(f"floor                        {floor:8.1f} ms")
print(f"  lease request              {med(lease):8.1f} ms")
print(f"  configuration check        {med(check):8.1f} ms")
print(f"  core start until listening {med(start):8.1f} ms")
print(f"  one tunnel probe           {med(tunnel):8.1f} ms")
ratio = med(connect) / floor
print(f"connect / floor              {ratio:8.2f} x   (goal <= 1.30: {'met' if ratio <= 1.3 else 'missed'})")
EOF
