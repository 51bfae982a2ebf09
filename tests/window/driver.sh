#!/bin/bash
# Runs the window driver twice against one fresh folder under a virtual X server: the second
# run proves that what the page stored survived the first.
# Usage: driver.sh PATH/TO/vlm_window_driver
set -u
driver=${1:?usage: driver.sh PATH/TO/vlm_window_driver}
for tool in xvfb-run timeout; do
  command -v "$tool" >/dev/null || { echo "driver.sh: $tool is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The save dialog opens in the home folder: make that an empty one.
mkdir "$dir/home"
export HOME=$dir/home
# The file chooser writes GTK settings; without a session bus they stay in memory.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# Sanitizer builds: system libraries' own process-lifetime allocations are not our leaks.
# Full stacks (the system libraries have no frame pointers) let the suppressions match.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
for phase in first second; do
  timeout -k 5 100 xvfb-run -a -s "-screen 0 1280x800x24" "$driver" "$phase" "$dir"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "driver.sh: phase $phase failed (exit $rc)" >&2
    exit 1
  fi
done
echo "driver.sh: both phases passed"
