#!/usr/bin/env bash
# Makes sure the build and test tools are present. On Debian as root it installs what is
# missing with apt-get; elsewhere it names exactly what to install and fails.
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
command -v clang++ >/dev/null || missing+=(clang)  # the kernel's fuzz target (tests/fuzz)
compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' >/dev/null || missing+=(libclang-rt-14-dev)
if ! /usr/bin/python3 -c 'import numpy, scipy.ndimage, scipy.signal' >/dev/null 2>&1; then
  missing+=(python3-numpy python3-scipy)
fi
# peak_filter's dask road: its tests, the demo's --samples runs and the cluster benchmark.
if ! /usr/bin/python3 -c 'import dask.array, distributed' >/dev/null 2>&1; then
  missing+=(python3-dask python3-distributed)
fi
# peak_filter on DataArrays, zarr stores (the command reads one; the recipe's tests and benchmark),
# and the stubs' type check.
/usr/bin/python3 -c 'import xarray' >/dev/null 2>&1 || missing+=(python3-xarray)
/usr/bin/python3 -c 'import zarr' >/dev/null 2>&1 || missing+=(python3-zarr)
/usr/bin/python3 -m mypy --version >/dev/null 2>&1 || missing+=(python3-mypy)
# The Python 3 lane builds the module against the system's python3 (its headers and libpython3)
# and installs it there with pip.
if ! /usr/bin/python3 -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' >/dev/null 2>&1; then
  missing+=(python3-dev)
fi
if ! /usr/bin/python3 -c 'import setuptools, pip' >/dev/null 2>&1; then
  missing+=(python3-pip python3-setuptools)
fi

# The tests' PyPy lane unpacks its interpreter from a .tar.bz2 archive (PYPY2_ARCHIVE's, or the one
# that scripts/find-pypy.sh finds beside the clone).
if [ -z "${PYPY2:-}" ]; then
  command -v bzip2 >/dev/null || missing+=(bzip2)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing: ${missing[*]}" >&2
    echo "install them first, for example: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
