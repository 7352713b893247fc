#!/usr/bin/env bash
# Builds the module and runs the peak demo on it. The host is the system's Python 3
# (/usr/bin/python3, or PYTHON3), whose scipy does the filtering through peak_filter; with
# --host python2 it is the Python 2.7 interpreter that the build chooses (PYTHON2 names one), with
# --host pypy the PyPy 2.7 that PYPY2 or PYPY2_ARCHIVE gives (see scripts/find-pypy.sh); those
# filter with the project's stand-in for generic_filter where they have no scipy. The other
# arguments go to the demo (see --help, and --samples for the dask road) and file names in them are
# taken from the current directory; the picture goes to build/demo/peaks.svg unless --svg names
# another place.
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
case "$host" in
  python3)
    python=${PYTHON3:-/usr/bin/python3}
    build="$root/build/py3"
    PYTHON3="$python" cmake -S "$root" -B "$build" -DTALVOR_HOST_LINE=3 -DTALVOR_HOST_SUITES_ONLY=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  python2)
    build="$root/build/plain"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  pypy)
    pypy=$(bash "$root/scripts/find-pypy.sh")
    if [ -z "$pypy" ]; then
      echo "demo: --host pypy needs PYPY2=/path/to/pypy or PYPY2_ARCHIVE=/path/to/pypy2.7-*.tar.bz2" >&2
      exit 2
    fi
    python=$pypy
    build="$root/build/pypy"
    PYTHON2="$pypy" cmake -S "$root" -B "$build" -DTALVOR_HOST_SUITES_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  *)
    echo "demo: --host must be python3, python2 or pypy, not '$host'" >&2
    exit 2 ;;
esac
cmake --build "$build" -j "$(nproc)" --target _kernels window_filter >/dev/null
if [ "$host" = python2 ]; then
  python=$(sed -n 's/^Python2_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ -z "$python" ]; then
    echo "demo: no Python2_EXECUTABLE in $build/CMakeCache.txt" >&2
    exit 1
  fi
fi

# The default comes first: a --svg among the arguments is read later and wins.
mkdir -p "$root/build/demo"
PYTHONPATH="$build/python" "$python" "$root/demo/peaks_demo.py" --svg "$root/build/demo/peaks.svg" ${args[@]+"${args[@]}"}
