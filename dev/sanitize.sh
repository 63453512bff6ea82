#!/usr/bin/env bash
# Runs the tests against a build of the modules instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC). CI runs it too; locally it reproduces a CI report.
#   PYTHON=/path/to/python dev/sanitize.sh                  (the whole suite, as CI runs it:
#                                                            pytest -q -n auto --dist loadfile tests)
#   PYTHON=/path/to/python dev/sanitize.sh tests/utils -x   (other pytest arguments)
# The instrumented modules go to build/san/python, a copy of the package tree of its own, which is
# the only orvane_libs on PYTHONPATH: neither the in-place development build (python/orvane_libs)
# nor an installed orvane_libs is touched or imported. Every sanitizer report of the pytest process
# (its pytest-xdist workers included) and of the interpreters its tests start leaves a file, named
# with the process id, in build/san/reports; the run fails when any exists, even if the process
# carrying it exited 0 or a test swallowed its output, and prints them (each names the source file
# and line). ccache is used when installed, except under CI=true.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
py=$(command -v "${PYTHON:-python3}")
bdir=$here/build/san
stage=$bdir/python
reports=$bdir/reports
san_compile="-fsanitize=address,undefined -fno-omit-frame-pointer -g"
san_link="-fsanitize=address,undefined"

launcher=()
if [[ ${CI:-} != true ]] && command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$here")}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
generator=()
ninja --version >/dev/null 2>&1 && generator=(-G Ninja)
# -O0 rather than RelWithDebInfo's -O2: an instrumented compile takes about 2.6 times as long at
# -O1 as at -O0 (and -O2 half as long again), for tests that spend their time in the interpreter;
# on a 2-core machine the instrumented build is the largest part of a CI run. No link-time
# optimisation either. Like every build of the tree it is a unity build (see CMakeLists.txt).
cmake -S "$here" -B "$bdir" "${generator[@]}" "${launcher[@]}" -DORVANE_INPLACE=OFF -DORVANE_TEST_MODULES=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g -DNDEBUG" \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DCMAKE_CXX_FLAGS="$san_compile" \
  -DCMAKE_SHARED_LINKER_FLAGS="$san_link" -DCMAKE_MODULE_LINKER_FLAGS="$san_link" \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
jobs=${JOBS:-$(nproc)}
cmake --build "$bdir" --parallel "$jobs"
echo "sanitize.sh: instrumented build took ${SECONDS}s with $jobs parallel jobs"

# The package tree without any built module, then the instrumented modules installed into it.
rm -rf "$stage"
mkdir -p "$stage"
tar -C "$here/python" --exclude='*.so' --exclude='*.pyd' --exclude=__pycache__ -cf - orvane_libs \
  | tar -C "$stage" -xf -
cmake --install "$bdir" --prefix "$stage" >/dev/null

# The sanitizer runtimes come from the compiler that built the modules. libasan must be the first
# library of the (uninstrumented) interpreter; libstdc++ is preloaded beside it, otherwise the first
# C++ exception aborts the process. GCC's UBSan runtime is a library of its own with its own report
# file: dev/sanitizer/sitecustomize.py points that one at the report folder in every interpreter.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$bdir/CMakeCache.txt")
declare -A rt
for name in libasan.so libubsan.so libstdc++.so; do
  rt[$name]=$("$cxx" -print-file-name=$name)
  [[ ${rt[$name]} == /* && -e ${rt[$name]} ]] ||
    { echo "sanitize.sh: $cxx has no $name (GCC's sanitizers needed)" >&2; exit 2; }
done

rm -rf "$reports"
mkdir -p "$reports"
# The environment is inherited by every interpreter the tests start. The interpreter's own
# allocations left at exit are not ours, hence no leak check.
export LD_PRELOAD="${rt[libasan.so]} ${rt[libstdc++.so]}${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ORVANE_SAN_UBSAN=${rt[libubsan.so]} ORVANE_SAN_REPORT_PREFIX=$reports/ubsan
export PYTHONMALLOC=malloc
export PYTHONPATH=$stage:$here/dev/sanitizer

# Every built module must come from the stage, not from another orvane_libs; UBSan must report to
# the folder.
"$py" - "$stage" "$here/dev/sanitizer" <<'EOF'
import importlib, os, sys
stage = os.path.realpath(sys.argv[1])
site = sys.modules.get("sitecustomize")
if site is None or os.path.dirname(os.path.realpath(site.__file__)) != os.path.realpath(sys.argv[2]):
    sys.exit("sanitize.sh: dev/sanitizer/sitecustomize.py was not loaded, UBSan reports would be lost")
found = 0
for root, _, files in os.walk(os.path.join(stage, "orvane_libs")):
    for f in files:
        if not f.endswith(".so"):
            continue
        path = os.path.join(root, f)
        name = os.path.relpath(path, stage).split(".")[0].replace(os.sep, ".")
        try:
            mod = importlib.import_module(name)
        except ImportError as e:
            if "xgboost" in str(e):     # optional extra
                continue
            raise
        if os.path.realpath(mod.__file__) != path:
            sys.exit(f"sanitize.sh: {name} was imported from {mod.__file__}, not {path}")
        found += 1
if not found:
    sys.exit("sanitize.sh: no module was built")
print(f"sanitize.sh: {found} instrumented modules from {stage}")
EOF

args=("$@")
((${#args[@]})) || args=(-q -n auto --dist loadfile tests)
status=0
tests_start=$SECONDS
(cd "$here" && "$py" -m pytest "${args[@]}") || status=$?
echo "sanitize.sh: tests took $((SECONDS - tests_start))s"

shopt -s nullglob
logs=("$reports"/*)
if ((${#logs[@]})); then
  echo "sanitize.sh: ${#logs[@]} sanitizer report(s) in $reports:" >&2
  for f in "${logs[@]}"; do
    echo "===== $f" >&2
    cat "$f" >&2
  done
  echo "sanitize.sh: in short:" >&2
  for f in "${logs[@]}"; do   # the kind, then the innermost frame in our own sources
    grep -h -m1 -E "runtime error|^SUMMARY" "$f" >&2 || true
    grep -h -m1 -E " \.\./\.\./(src|include)/" "$f" | sed 's#\.\./\.\./##' >&2 || true
  done
  exit 1
fi
exit "$status"
