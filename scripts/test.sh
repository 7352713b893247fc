#!/usr/bin/env bash
# Builds and runs every test suite twice: once plain, once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Then builds the module a third time against PyPy 2.7 and runs there
# every suite that runs on the host: PYPY2 names the interpreter, else PYPY2_ARCHIVE names an
# archive of one, unpacked once under build/; with neither, that lane is skipped.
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

pypy=$(bash scripts/find-pypy.sh)
if [ -z "$pypy" ]; then
  echo "== PyPy build skipped: set PYPY2=/path/to/pypy or PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2 =="
  exit 0
fi
PYTHON2="$pypy" cmake -S . -B build/pypy -DTALVOR_HOST_SUITES_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/pypy -j "$jobs"
echo "== PyPy build ($pypy) =="
ctest --test-dir build/pypy --output-on-failure -j "$jobs"
