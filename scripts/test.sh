#!/usr/bin/env bash
# Builds and runs every test suite twice: once plain, once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Then builds the module for Python 3 and runs there every suite that
# runs on that host: against PYTHON3 (by default the system's /usr/bin/python3, which has scipy,
# so the module's own capsules also go through the real generic_filter in process), under the
# sanitizers and plain, and against PYTHON313 (by default pyenv's CPython 3.13), the newest line.
# Then builds the module against PyPy 2.7 and runs there every suite that runs on the host: PYPY2
# names the interpreter, else PYPY2_ARCHIVE names an archive of one, unpacked once under build/;
# with neither, that lane is skipped.
# Any failure stops with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/sanitize -DTALVOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/sanitize -j "$jobs"
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$jobs"

echo "== sanitizer build =="
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
echo "== plain build =="
ctest --test-dir build/plain --output-on-failure -j "$jobs"

# One more build dir for another host, with only the suites that run on that host; the host is
# named in the environment of the call (PYTHON2, or PYTHON3 with -DTALVOR_HOST_LINE=3).
host_lane() {
  local dir=$1 label=$2
  shift 2
  cmake -S . -B "$dir" -DTALVOR_HOST_SUITES_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $label =="
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

python3=${PYTHON3:-/usr/bin/python3}
python313=${PYTHON313:-${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13.0/bin/python3.13}
PYTHON3="$python3" host_lane build/py3-sanitize "Python 3 sanitizer build ($python3)" -DTALVOR_HOST_LINE=3 \
  -DTALVOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
PYTHON3="$python3" host_lane build/py3 "Python 3 build ($python3)" -DTALVOR_HOST_LINE=3
PYTHON3="$python313" host_lane build/py313 "Python 3.13 build ($python313)" -DTALVOR_HOST_LINE=3

pypy=$(bash scripts/find-pypy.sh)
if [ -z "$pypy" ]; then
  echo "== PyPy build skipped: set PYPY2=/path/to/pypy or PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2 =="
  exit 0
fi
PYTHON2="$pypy" host_lane build/pypy "PyPy build ($pypy)"
