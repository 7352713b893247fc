#!/usr/bin/env bash
# Builds the module and runs the peak demo on it with the Python 2.7 interpreter the build chose.
# Arguments go to the demo (see --help) and file names in them are taken from the current
# directory; the picture goes to build/demo/peaks.svg unless --svg names another place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

# The plain lane's preset (CMakePresets.json), which builds in build/plain.
(cd "$root" && cmake --preset plain >/dev/null && cmake --build --preset plain -j "$(nproc)")

python=$(sed -n 's/^Python2_EXECUTABLE:[A-Z]*=//p' "$root/build/plain/CMakeCache.txt")
if [ -z "$python" ]; then
  echo "demo: no Python2_EXECUTABLE in $root/build/plain/CMakeCache.txt" >&2
  exit 1
fi

# The default comes first: a --svg among the arguments is read later and wins.
mkdir -p "$root/build/demo"
PYTHONPATH="$root/build/plain/python" "$python" "$root/demo/peaks_demo.py" --svg "$root/build/demo/peaks.svg" "$@"
