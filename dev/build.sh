#!/usr/bin/env bash
# Incremental development build: compiles every extension module into python/orvane_libs/...
# so that `PYTHONPATH=python pytest tests` runs against the tree without installing.
#   PYTHON=/path/to/python dev/build.sh        (default: python3)
# ccache is used when it is installed; CCACHE_BASEDIR makes its entries shareable between
# checkouts of the tree in different folders. Development builds skip link-time optimisation
# (installed builds keep it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-python3}
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$here")}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$here/build/dev" -G Ninja -DORVANE_INPLACE=ON -DORVANE_TEST_MODULES=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF "${launcher[@]}" \
  -DPython_EXECUTABLE="$(command -v "$py")" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
ninja -C "$here/build/dev" "$@"
