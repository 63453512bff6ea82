#!/usr/bin/env bash
# Runs the tests against a build of the modules instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC). CI runs it too; locally it reproduces a CI report.
#   PYTHON=/path/to/python dev/sanitize.sh                  (the whole suite: pytest -q tests)
#   PYTHON=/path/to/python dev/sanitize.sh tests/utils -x   (other pytest arguments)
# The instrumented modules go to build/san/python, a copy of the package tree of its own, which is
# the only orvane_libs on PYTHONPATH: neither the in-place development build (python/orvane_libs)
# nor an installed orvane_libs is touched or imported. Every sanitizer report of the pytest process
# and of the interpreters its tests start leaves a file in build/san/reports; the run fails when any
# exists, even if the process carrying it exited 0 or a test swallowed its output, and prints them
# (each names the source file and line). ccache is used when installed, except under CI=true.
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
# No link-time optimisation: it only slows the link of an instrumented build down.
cmake -S "$here" -B "$bdir" "${generator[@]}" "${launcher[@]}" -DORVANE_INPLACE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DCMAKE_CXX_FLAGS="$san_compile" \
  -DCMAKE_SHARED_LINKER_FLAGS="$san_link" -DCMAKE_MODULE_LINKER_FLAGS="$san_link" \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$bdir" --parallel "${JOBS:-$(nproc)}"

# The package tree without any built module, then the instrumented modules installed into it.
rm -rf "$stage"
mkdir -p "$stage"
tar -C "$here/python" --exclude='*.so' --exclude='*.pyd' --exclude=__pycache__ -cf - orvane_libs \
  | tar -C "$stage" -xf -
cmake --install "$bdir" --prefix "$stage" >/dev/null

# The sanitizer runtimes come from the compiler that built the modules. GCC keeps ASan and UBSan in
# two libraries that share the report machinery: UBSan is loaded first (ASan is told not to insist on
# coming first), so that both write to the report folder; libstdc++ is preloaded beside them,
# otherwise the first C++ exception aborts the process. UBSan reports land whole in the folder; of an
# ASan report the folder gets the SUMMARY line (kind, file:line, function) and stderr the stack.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$bdir/CMakeCache.txt")
preload=()
for name in libubsan.so libasan.so libstdc++.so; do
  lib=$("$cxx" -print-file-name=$name)
  [[ $lib == /* && -e $lib ]] || { echo "sanitize.sh: $cxx has no $name (GCC's sanitizers needed)" >&2; exit 2; }
  preload+=("$lib")
done

rm -rf "$reports"
mkdir -p "$reports"
# The environment is inherited by every interpreter the tests start. The interpreter's own
# allocations left at exit are not ours, hence no leak check.
export LD_PRELOAD="${preload[*]}${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:verify_asan_link_order=0:log_path=$reports/report"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/report"
export PYTHONMALLOC=malloc
export PYTHONPATH=$stage

# Every built module must come from the stage, not from another orvane_libs.
"$py" - "$stage" <<'EOF'
import importlib, os, sys
stage = os.path.realpath(sys.argv[1])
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
((${#args[@]})) || args=(-q tests)
status=0
(cd "$here" && "$py" -m pytest "${args[@]}") || status=$?

shopt -s nullglob
logs=("$reports"/*)
if ((${#logs[@]})); then
  echo "sanitize.sh: ${#logs[@]} sanitizer report(s) in $reports:" >&2
  for f in "${logs[@]}"; do
    echo "===== $f" >&2
    cat "$f" >&2
  done
  echo "sanitize.sh: in short:" >&2
  for f in "${logs[@]}"; do
    grep -h -m1 -E "runtime error|^SUMMARY" "$f" | sed 's#\.\./\.\./##' >&2 || true
  done
  exit 1
fi
exit "$status"
