#!/usr/bin/env bash
# Prints the absolute path of the PyPy 2.7 interpreter for the tests' PyPy lane, or nothing.
#   PYPY2=/path/to/pypy                    that interpreter
#   PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2  an archive of one (as PyPy's release script packs
#                                          it), unpacked under build/pypy-hosts/ on first use
#                                          and reused afterwards
# With neither, the archive beside the clone, ../shared/pypy/pypy2.7-*.tar.bz2 (where CI keeps
# it; the last by name when there are several), is taken as PYPY2_ARCHIVE.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${PYPY2:-}" ]; then
  command -v "$PYPY2" >/dev/null || { echo "PYPY2=$PYPY2 is not an interpreter" >&2; exit 1; }
  realpath "$(command -v "$PYPY2")"
  exit 0
fi
if [ -z "${PYPY2_ARCHIVE:-}" ]; then
  for archive in ../shared/pypy/pypy2.7-*.tar.bz2; do
    [ -f "$archive" ] && PYPY2_ARCHIVE=$(realpath "$archive")
  done
fi
[ -n "${PYPY2_ARCHIVE:-}" ] || exit 0
[ -f "$PYPY2_ARCHIVE" ] || { echo "PYPY2_ARCHIVE=$PYPY2_ARCHIVE is not a file" >&2; exit 1; }

# One directory per archive, named after it; unpacked beside it first and moved into place
# whole, so an interrupted run leaves nothing that a later run would take as complete.
name=$(basename "$PYPY2_ARCHIVE")
home="build/pypy-hosts/${name%%.tar*}"
if [ ! -d "$home" ]; then
  mkdir -p build/pypy-hosts
  partial=$(mktemp -d build/pypy-hosts/unpacking.XXXXXX)
  tar -xf "$PYPY2_ARCHIVE" -C "$partial"
  mv "$partial" "$home"
fi
interpreters=("$home"/*/bin/pypy)
[ -x "${interpreters[0]}" ] || { echo "$PYPY2_ARCHIVE holds no */bin/pypy" >&2; exit 1; }
realpath "${interpreters[0]}"
