# Shared steps of the scripts that run the client against the sandbox provider. Source it after
# setting `work` (a fresh folder) and `pids=()`; everything started is added to `pids`.

# start_sandbox SANDBOX [ARGS...]: starts it, waits for "ready", sets `sport` and `ca`.
start_sandbox() {
  local sandbox="$1"; shift
  "$sandbox" --settings-out "$work/settings.json" "$@" >"$work/sandbox.out" 2>"$work/sandbox.err" &
  pids+=($!)
  for _ in $(seq 150); do grep -q '^ready ' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready https://127.0.0.1:' "$work/sandbox.out" || { echo "sandbox did not start"; cat "$work/sandbox.err"; exit 1; }
  sport=$(sed -n 's/^ready https:\/\/127.0.0.1://p' "$work/sandbox.out")
  ca=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['extra_ca_file'])" "$work/settings.json")
}

# admin PATH BODY: one of the sandbox's fault switches.
admin() {
  curl -sS --max-time 10 --cacert "$ca" --connect-to "admin.velmora.test:443:127.0.0.1:$sport" -d "$2" \
    "https://admin.velmora.test$1" >/dev/null
}

# start_client VELMORA: serve mode against the sandbox; sets `client`, `port` and `token`.
start_client() {
  : >"$work/client.out"
  "$1" --serve --port 0 --settings "$work/settings.json" >"$work/client.out" 2>"$work/client.err" &
  client=$!
  pids+=($client)
  for _ in $(seq 100); do [ -s "$work/client.out" ] && break; sleep 0.1; done
  local url; url=$(head -n1 "$work/client.out")
  port=$(sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#' <<<"$url"); token=${url##*token=}
}

# call JSON: one bridge call; prints the answer.
call() { curl -sS --max-time 60 -H "X-Velmora-Token: $token" -d "$1" "http://127.0.0.1:$port/bridge/call"; }

# field EXPR: evaluates a Python expression over the JSON on standard input (`d`).
field() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {'d': d, 'json': json}))" "$1"; }
