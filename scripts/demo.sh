#!/usr/bin/env bash
# Builds the native modules and runs the package's command, python -m talvor.array.peaks, on
# them: on its built-in example signal unless a file is named, saying on standard error what it
# filtered and how, and drawing the picture into build/demo/peaks.svg unless --svg names another
# place (a --samples run draws none). The host is the system's Python 3 (/usr/bin/python3, or
# PYTHON3), where peak_filter filters a numpy array; with --host python2 it is the Python 2.7
# interpreter that the build chooses (PYTHON2 names one), with --host pypy the PyPy 2.7 that
# scripts/find-pypy.sh finds, as the tests' PyPy lane does; without numpy there, peak_filter
# filters an array.array of doubles, on the same native road. The other arguments go to the
# command (see --help), and file names in them are taken from the current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

host=python3
args=()
picture=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --host) [ $# -ge 2 ] || { echo "demo: --host needs python3, python2 or pypy" >&2; exit 2; }
            host=$2; shift 2 ;;
    --host=*) host=${1#--host=}; shift ;;
    --samples|--samples=*) picture=no; args+=("$1"); shift ;;
    -h|--help) echo "scripts/demo.sh [--host python3|python2|pypy] [OPTION...]: the command below, built for that host"
               args+=("$1"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

bash "$root/scripts/install-deps.sh"
# Each host builds with its lane's preset (CMakePresets.json), in build/<preset>.
case "$host" in
  python3) preset=py3 ;;
  python2) preset=plain ;;
  pypy)
    pypy=$(bash "$root/scripts/find-pypy.sh")
    if [ -z "$pypy" ]; then
      echo "demo: --host pypy found no PyPy: put its pypy2.7-*.tar.bz2 in ../shared/pypy/ beside the clone, or set" \
           "PYPY2=/path/to/pypy or PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2" >&2
      exit 2
    fi
    export PYPY2=$pypy
    preset=pypy ;;
  *)
    echo "demo: --host must be python3, python2 or pypy, not '$host'" >&2
    exit 2 ;;
esac
build="$root/build/$preset"
(cd "$root" && cmake --preset "$preset" >/dev/null &&
  cmake --build --preset "$preset" -j "$(nproc)" --target _kernels _arrays >/dev/null)
python=$(sed -n 's/^Python[23]_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -z "$python" ]; then
  echo "demo: no interpreter in $build/CMakeCache.txt" >&2
  exit 1
fi

# The defaults come first: a --svg among the arguments is read later and wins.
defaults=(--example --verbose)
if [ "$picture" = yes ]; then
  mkdir -p "$root/build/demo"
  defaults+=(--svg "$root/build/demo/peaks.svg")
fi
PYTHONPATH="$build/python" "$python" -m talvor.array.peaks "${defaults[@]}" ${args[@]+"${args[@]}"}
