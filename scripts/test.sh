#!/usr/bin/env bash
# Builds and runs every test suite twice: once plain, once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Any failure stops with a non-zero exit.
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
