# Sourced by the benchmarks that download one file through several paths in turn. For each
# path it keeps the bytes, seconds and CPU seconds (of the processes doing the work: PID may
# list several, separated by spaces) in the arrays bytes, secs and cpu, and prints one row per
# download.
cpu_ticks() {
  local p t=0
  for p in $1; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
tick="$(getconf CLK_TCK)"
declare -A bytes secs cpu

# download_header FIRST_COLUMN SECOND_COLUMN
download_header() { printf '%-6s %-6s %10s %10s %10s\n' "$1" "$2" "MB/s" "CPU-s" "CPU-s/GiB"; }

# download ROUND NAME "PID..." WANTED_BYTES URL [CURL ARGUMENTS...]
download() {
  local round=$1 name=$2 pid=$3 want=$4 url=$5 before after size t used
  shift 5
  : "${bytes[$name]:=0}" "${secs[$name]:=0}" "${cpu[$name]:=0}"
  before="$(cpu_ticks "$pid")"
  read -r size t < <(curl -sS -o /dev/null "$@" -w '%{size_download} %{time_total}\n' "$url")
  after="$(cpu_ticks "$pid")"
  [[ "$size" == "$want" ]] || { echo "bench: $name downloaded $size bytes" >&2; exit 1; }
  used="$(python3 -c "print(($after - $before) / $tick)")"
  bytes[$name]=$(( ${bytes[$name]} + size ))
  secs[$name]="$(python3 -c "print(${secs[$name]} + $t)")"
  cpu[$name]="$(python3 -c "print(${cpu[$name]} + $used)")"
  python3 -c "s=$size; t=$t; c=$used; print(f'{$round:<6} {\"$name\":<6} {s/t/1e6:10.1f} {c:10.2f} {c/(s/2**30):10.2f}')"
}
