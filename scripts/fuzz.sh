#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (clang, ASan + UBSan).
#   scripts/fuzz.sh build        build every target of fuzz/CMakeLists.txt
#   scripts/fuzz.sh short [SEC]  run each target SEC seconds (default 60) from a
#                                scratch copy of its checked-in corpus; fails on any crash
#   scripts/fuzz.sh long [SEC]   run each target SEC seconds (default 600), keeping
#                                what it finds in build/fuzz/corpus/<target>
#   scripts/fuzz.sh merge        minimise the checked-in corpora together with
#                                what long runs found (libFuzzer -merge=1)
# FUZZ_TARGETS (space separated) limits the run to some targets; PYTHON is the
# interpreter CMake asks for the Boost headers and the one that runs the Python
# targets (fuzz/*.py, against this checkout's package); JOBS the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD:-build/fuzz}
python=${PYTHON:-$root/.venv/bin/python}
jobs=${JOBS:-$(nproc)}
max_len=${FUZZ_MAX_LEN:-131072}

configure_and_build() {
  CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build" -DPython_EXECUTABLE="$python" \
    -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_MODULE=OFF >/dev/null
  mkdir -p "$build"
  if ! cmake --build "$build" -j "$jobs" --target fuzz_all >"$build/build.log" 2>&1; then
    grep -E "error|Error" "$build/build.log" | head -30 >&2
    echo "fuzz build failed; log: $build/build.log" >&2
    return 1
  fi
}

# The Python targets: time-bounded scripts, not libFuzzer binaries.
py_targets="fuzz_sql_scanner"

targets() {
  if [ -n "${FUZZ_TARGETS:-}" ]; then
    for t in $FUZZ_TARGETS; do
      case " $py_targets " in *" $t "*) ;; *) echo "$t" ;; esac
    done
  else
    cat "$build/fuzz_targets.txt"
  fi
}

wanted_py_targets() {
  for t in $py_targets; do
    if [ -z "${FUZZ_TARGETS:-}" ]; then echo "$t"; else
      case " $FUZZ_TARGETS " in *" $t "*) echo "$t" ;; esac
    fi
  done
}

# run_py <target> <seconds>
run_py() {
  local t=$1 secs=$2
  local artifacts=$root/$build/artifacts/$t log=$root/$build/logs/$t.log
  mkdir -p "$artifacts" "$(dirname "$log")"
  if ! "$python" -c "import _kova_driver_py" 2>/dev/null; then
    echo "FAIL $t: the extension is not installed in $python (make build first)" >&2
    return 1
  fi
  if PYTHONPATH="$root/python:$root/tests/python${PYTHONPATH:+:$PYTHONPATH}" "$python" "fuzz/$t.py" --seconds "$secs" \
      --artifacts "$artifacts" >"$log" 2>&1; then
    echo "ok   $t: $(tail -1 "$log")"
  else
    echo "FAIL $t; log: $log" >&2
    tail -4 "$log" >&2
    return 1
  fi
}

# run <target> <seconds> <work corpus dir> [read-only corpus dirs...]
run() {
  local t=$1 secs=$2 work=$3
  shift 3
  local artifacts=$root/$build/artifacts/$t/ log=$root/$build/logs/$t.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local rc=0
  "$build/fuzz/$t" "$work" "$@" -max_total_time="$secs" -max_len="$max_len" -timeout=30 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1 || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $t (exit $rc) after ${execs:-?} executions; log: $log" >&2
    grep -E "^==[0-9]+==ERROR|SUMMARY|Test unit written to|deadly signal|runtime error" "$log" | head -20 >&2 || true
    return 1
  fi
  echo "ok   $t: ${execs:-?} executions in ${secs}s"
}

cmd=${1:-short}
case "$cmd" in
  build)
    configure_and_build
    ;;
  short)
    secs=${2:-${FUZZ_SHORT_SECONDS:-60}}
    configure_and_build
    failed=0
    for t in $(targets); do
      # A scratch copy, so the run never writes into the repository.
      scratch=$build/short/$t
      rm -rf "$scratch"
      mkdir -p "$scratch"
      if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$scratch/"; fi
      run "$t" "$secs" "$scratch" || failed=1
    done
    for t in $(wanted_py_targets); do run_py "$t" "$secs" || failed=1; done
    exit $failed
    ;;
  long)
    secs=${2:-${FUZZ_SECONDS:-600}}
    configure_and_build
    failed=0
    for t in $(targets); do
      seeds=()
      [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
      run "$t" "$secs" "$build/corpus/$t" "${seeds[@]}" || failed=1
    done
    for t in $(wanted_py_targets); do run_py "$t" "$secs" || failed=1; done
    exit $failed
    ;;
  merge)
    # The checked-in corpus stays small: inputs up to FUZZ_MERGE_MAX_LEN bytes,
    # plus the hand-written seeds (files not named by their hash), kept as they are.
    merge_len=${FUZZ_MERGE_MAX_LEN:-8192}
    configure_and_build
    mkdir -p "$build/logs"
    for t in $(targets); do
      merged=$build/merged/$t
      rm -rf "$merged"
      mkdir -p "$merged" "fuzz/corpus/$t" "$build/corpus/$t"
      "$build/fuzz/$t" -merge=1 -max_len="$merge_len" "$merged" "fuzz/corpus/$t" "$build/corpus/$t" \
        >"$build/logs/$t.merge.log" 2>&1
      find "fuzz/corpus/$t" -type f ! -regex '.*/[0-9a-f]\{40\}' -exec cp {} "$merged/" \;
      rm -rf "fuzz/corpus/$t"
      cp -R "$merged" "fuzz/corpus/$t"
      echo "$t: $(ls "fuzz/corpus/$t" | wc -l) files, $(cat "fuzz/corpus/$t"/* | wc -c) bytes"
    done
    ;;
  *)
    echo "usage: $0 build|short [SECONDS]|long [SECONDS]|merge" >&2
    exit 2
    ;;
esac
