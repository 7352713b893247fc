#!/usr/bin/env bash
# Builds the native modules and runs the peak demo on them. The host is the system's Python 3
# (/usr/bin/python3, or PYTHON3), where peak_filter filters a numpy array; with --host python2 it
# is the Python 2.7 interpreter that the build chooses (PYTHON2 names one), with --host pypy the
# PyPy 2.7 that PYPY2 or PYPY2_ARCHIVE gives (see scripts/find-pypy.sh); without numpy there,
# peak_filter filters an array.array of doubles, on the same native road. The demo says which it
# took. The other arguments go to the demo (see --help, and --samples for the dask road) and file
# names in them are taken from the current directory; the picture goes to build/demo/peaks.svg
# unless --svg names another place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

host=python3
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host) [ $# -ge 2 ] || { echo "demo: --host needs python3, python2 or pypy" >&2; exit 2; }
            host=$2; shift 2 ;;
    --host=*) host=${1#--host=}; shift ;;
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
      echo "demo: --host pypy needs PYPY2=/path/to/pypy or PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2" >&2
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

# The default comes first: a --svg among the arguments is read later and wins.
mkdir -p "$root/build/demo"
PYTHONPATH="$build/python" "$python" "$root/demo/peaks_demo.py" --svg "$root/build/demo/peaks.svg" ${args[@]+"${args[@]}"}
