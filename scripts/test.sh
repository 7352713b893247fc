#!/usr/bin/env bash
# Runs every lane of CMakePresets.json in turn: configures, builds and tests each with its preset,
# in build/<preset>. The interpreters come from cmake/Interpreters.cmake, each overridable by the
# environment variable of its name (PYTHON2, PYTHON3, PYTHON313; PyPy: PYPY2 or PYPY2_ARCHIVE).
# Without a PyPy, that lane is skipped with one line saying so. Any failure stops with a non-zero
# exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
lane() {
  local preset=$1 label interpreter
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  label=$(cmake --list-presets=configure | sed -n "s/^  \"$preset\" *- //p")
  interpreter=$(sed -n 's/^Python[23]_EXECUTABLE:[A-Z]*=//p' "build/$preset/CMakeCache.txt")
  echo "== $label ($interpreter) =="
  ctest --preset "$preset" -j "$jobs"
}

lane sanitize
lane plain
lane py3-sanitize
lane py3
lane py313

pypy=$(bash scripts/find-pypy.sh)
if [ -z "$pypy" ]; then
  echo "== PyPy build skipped: set PYPY2=/path/to/pypy or PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2 =="
  exit 0
fi
PYPY2="$pypy" lane pypy
